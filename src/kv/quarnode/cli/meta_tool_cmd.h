// The console command "meta": inspection and repair of region metadata and
// block-index entries.
#pragma once

#include <chrono>
#include <string>

namespace cli {
class Command;
}

namespace zelbo::tolm::kv::qn {
class SlotService;
namespace scheduler {
class Scheduler;
}
enum ReadIndexType : int;
enum UpdateIndexType : int;
enum DeleteIndexType : int;
}  // namespace zelbo::tolm::kv::qn

namespace zelbo::tolm::kv::qn::cli {

// Holds no state: the console service makes one per command.
class MetaToolCmd {
 public:
  // How long a sub-command waits for its work: inside the 20 s the console
  // tool waits and past an index walk's 15 s (-13193), so that one held by a
  // store that is away answers -110 rather than holding every later command
  // (health too); the work goes on.
  static constexpr std::chrono::milliseconds kWorkWait{18000};

  // Works on `slots` (the server's, null: none yet), on the I/O workers of
  // `workers` (the server's scheduler); neither owned.
  MetaToolCmd(scheduler::Scheduler* workers, SlotService* slots, std::chrono::milliseconds wait = kWorkWait)
      : workers_(workers), slots_(slots), wait_(wait) {}

  // Runs the command on its options (`cmd.args()`), on the console receiver
  // thread. 0 and the output on success; 22 and the usage text on invalid
  // usage; otherwise the failing step's code.
  int Execute(const ::cli::Command& cmd, std::string* output);

  // The sub-commands, picked by Execute from their option keys. Each returns
  // 0 or a code, and either writes its answer or leaves the output empty for
  // Execute to render the code.
  int RegionVersion(const ::cli::Command& cmd, std::string* output);
  int RegionWrittenBytes(const ::cli::Command& cmd, std::string* output);
  int RegionOffset(const ::cli::Command& cmd, std::string* output);
  int RegionChunkList(const ::cli::Command& cmd, std::string* output);
  int RegionCapacity(const ::cli::Command& cmd, std::string* output);
  int RegionRangeIndex(const ::cli::Command& cmd, std::string* output);
  int RegionChunkMeta(const ::cli::Command& cmd, std::string* output);
  // The sub-commands not served yet: the usage text and 22.
  int Unavailable(const ::cli::Command& cmd, std::string* output);
  // Block-index entries: reads along a path, overwrites, deletes, adds
  // through the region index and drops the region's cached entries.
  int GetMeta(const ::cli::Command& cmd, std::string* output);
  int GetCacheMeta(const ::cli::Command& cmd, std::string* output);
  int GetDBMeta(const ::cli::Command& cmd, std::string* output);
  int SetMeta(const ::cli::Command& cmd, std::string* output);
  int SetCacheMeta(const ::cli::Command& cmd, std::string* output);
  int SetDBMeta(const ::cli::Command& cmd, std::string* output);
  int DelMeta(const ::cli::Command& cmd, std::string* output);
  int DelCacheMeta(const ::cli::Command& cmd, std::string* output);
  int DelDBMeta(const ::cli::Command& cmd, std::string* output);
  int AddMeta(const ::cli::Command& cmd, std::string* output);
  int InvalidCacheMeta(const ::cli::Command& cmd, std::string* output);
  int GetMetaInplace(const ::cli::Command& cmd, std::string* output, ReadIndexType type);
  int SetMetaInplace(const ::cli::Command& cmd, std::string* output, UpdateIndexType type);
  int DelInplace(const ::cli::Command& cmd, std::string* output, DeleteIndexType type);
  // The region's log checkpoint and its version.
  int GetCheckInfo(const ::cli::Command& cmd, std::string* output);
  int SetCheckInfo(const ::cli::Command& cmd, std::string* output);
  // Snapshot capacities, version differences and rollbacks.
  int GetSingleSnapshotCapacity(const ::cli::Command& cmd, std::string* output);
  int GetAllSnapshotCapacity(const ::cli::Command& cmd, std::string* output);
  int DiffSnapshot(const ::cli::Command& cmd, std::string* output);
  int RollbackVersion(const ::cli::Command& cmd, std::string* output);

 private:
  // slots_ (null before the server has one).
  SlotService* Slots() const;

  scheduler::Scheduler* workers_ = nullptr;
  SlotService* slots_ = nullptr;
  std::chrono::milliseconds wait_ = kWorkWait;
};

}  // namespace zelbo::tolm::kv::qn::cli
