// The console command "mem": the allocator's statistics, memory release and
// the heap profiler.
#pragma once

#include <string>
#include <string_view>

namespace cli {
class Command;
}

namespace zelbo::tolm::kv::qn::cli {

// Holds no state: the console service makes one per command.
class MemCmd {
 public:
  // Runs the command on its options (`cmd.args()`), on the console receiver
  // thread. 0 and the output on success; 22 and the usage text on invalid
  // usage; otherwise the failing step's code.
  int Execute(const ::cli::Command& cmd, std::string* output);
};

// Where the heap profiler writes: "quarnode-<pid>" in `log_dir` (joined with
// one "/"), or in the working directory when `log_dir` is empty.
std::string HeapProfilePrefix(std::string_view log_dir, long pid);

}  // namespace zelbo::tolm::kv::qn::cli
