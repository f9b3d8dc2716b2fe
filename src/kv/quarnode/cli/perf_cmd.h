// The console command "perf": performance dumps, latency counter reset, and
// the transport's own counting ("perf transport start", "perf transport stop").
#pragma once

#include <string>

namespace cli {
class Command;
}

namespace zelbo::tolm::kv::qn {
class SlotService;
class SpaceCache;
namespace scheduler {
class Scheduler;
}
}  // namespace zelbo::tolm::kv::qn

namespace zelbo::tolm::kv::qn::cli {

// Holds no state: the console service makes one per command.
class PerfCmd {
 public:
  // The dumps read the counters on the I/O workers of `workers` (the
  // server's scheduler, not owned); the slot dumps read `slots` (null: no
  // slots); "--store" reads `space` unless the chunks are in memory (all
  // the server's, not owned).
  PerfCmd(scheduler::Scheduler* workers, const SlotService* slots, const SpaceCache* space = nullptr)
      : workers_(workers), slots_(slots), space_(space) {}

  // Runs the command on its options (`cmd.args()`), on the console receiver
  // thread. 0 and the output on success; 22 and the usage text on invalid
  // usage; otherwise the failing step's code.
  int Execute(const ::cli::Command& cmd, std::string* output);

 private:
  [[maybe_unused]] scheduler::Scheduler* workers_ = nullptr;
  const SlotService* slots_ = nullptr;
  const SpaceCache* space_ = nullptr;
};

}  // namespace zelbo::tolm::kv::qn::cli
