// The console command "mem": the allocator's statistics, memory release and
// the heap profiler.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace cli {
class Command;
}

namespace zelbo::tolm::kv::qn::cli {

// The console service makes one per command.
class MemCmd {
 public:
  // The heap profiler writes into `log_dir` (the server's log_dir).
  explicit MemCmd(std::string log_dir) : log_dir_(std::move(log_dir)) {}

  // Runs the command on its options (`cmd.args()`), on the console receiver
  // thread. 0 and the output on success; 22 and the usage text on invalid
  // usage; otherwise the failing step's code.
  int Execute(const ::cli::Command& cmd, std::string* output);

 private:
  const std::string log_dir_;
};

// Where the heap profiler writes: "quarnode-<pid>" in `log_dir` (joined with
// one "/"), or in the working directory when `log_dir` is empty.
std::string HeapProfilePrefix(std::string_view log_dir, long pid);

}  // namespace zelbo::tolm::kv::qn::cli
