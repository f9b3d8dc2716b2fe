// The console command "region": list, create, delete, read, write and
// repair the regions of this server.
#pragma once

#include <boost/json/array.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace cli {
class Command;
}

namespace zelbo::tolm::kv::qn {
class SlotService;
namespace scheduler {
class Scheduler;
}
}  // namespace zelbo::tolm::kv::qn

namespace zelbo::tolm::kv::qn::cli {

// The write statistics of one region over the reducers' window.
struct RegionCounter {
  int64_t region_sn = 0;
  int64_t total_bytes = 0;
  int64_t count = 0;
  int64_t average_bytes = 0;
  int64_t maximum_bytes = 0;
  uint64_t cache_layers = 0;
};

// (I/O worker, region sn, slot sn, ready, deleted): rows sort worker first.
using RegionListRow = std::tuple<uint32_t, int64_t, int, bool, bool>;

// One object per row: "region_sn", "slot_sn", "ready", "deleted" (the
// worker is not shown); counts the ready and the deleted rows.
boost::json::array RegionListToJson(const std::vector<RegionListRow>& rows, size_t* ready, size_t* deleted);
// One object per row: "region_sn", "count", "total_bytes", "average_bytes",
// "maximum_bytes", "cache_layers".
boost::json::array RegionCounterListToJson(const std::vector<RegionCounter>& rows);

// Holds no state between commands: the console service makes one per
// command.
class RegionCmd {
 public:
  // How long read, write and list-version wait for the slot service.
  static constexpr std::chrono::milliseconds kDataWait{2000};
  // How long recovery, create and delete wait for the slot service: well
  // inside the 20 s the console tool waits for the command, so that one held
  // by a store that is away does not hold every later command (health too).
  static constexpr std::chrono::milliseconds kRecoveryWait{10000};

  // Works on `slots` (the server's, null: none yet), on the I/O workers of
  // `workers` (the server's scheduler), neither owned; the data
  // sub-commands wait `data_wait`, recovery, create and delete
  // `recovery_wait`.
  RegionCmd(scheduler::Scheduler* workers, SlotService* slots, std::chrono::milliseconds data_wait = kDataWait,
            std::chrono::milliseconds recovery_wait = kRecoveryWait)
      : workers_(workers), slots_(slots), data_wait_(data_wait), recovery_wait_(recovery_wait) {}

  // Runs the command on its options (`cmd.args()`), on the console receiver
  // thread. 0 and the output on success; 22 and the usage text on invalid
  // usage; otherwise the failing step's code.
  int Execute(const ::cli::Command& cmd, std::string* output);

  // The sub-commands, picked by Execute from their option keys; each
  // replaces the whole output.
  int List(const ::cli::Command& cmd, std::string* output);
  int Create(const ::cli::Command& cmd, std::string* output);
  int Delete(const ::cli::Command& cmd, std::string* output);
  int Read(const ::cli::Command& cmd, std::string* output);
  int Write(const ::cli::Command& cmd, std::string* output);
  int Counter(const ::cli::Command& cmd, std::string* output);
  int ListVersion(const ::cli::Command& cmd, std::string* output);
  int RecoveryVersion(const ::cli::Command& cmd, std::string* output);
  int RemoveLimit(const ::cli::Command& cmd, std::string* output);

 private:
  // slots_ (null before the server has one).
  SlotService* Slots() const;

  scheduler::Scheduler* workers_ = nullptr;
  SlotService* slots_ = nullptr;
  std::chrono::milliseconds data_wait_ = kDataWait;
  std::chrono::milliseconds recovery_wait_ = kRecoveryWait;
};

}  // namespace zelbo::tolm::kv::qn::cli
