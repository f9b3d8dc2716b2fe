// The console command "gc": the garbage-collection state of one region.
#pragma once

#include <string>

namespace cli {
class Command;
}

namespace zelbo::tolm::kv::qn::cli {

// Holds no state: the console service makes one per command.
class GcCmd {
 public:
  // Runs the command on its options (`cmd.args()`), on the console receiver
  // thread. 0 and the output on success; 22 and the usage text on invalid
  // usage; otherwise the failing step's code.
  int Execute(const ::cli::Command& cmd, std::string* output);
};

}  // namespace zelbo::tolm::kv::qn::cli
