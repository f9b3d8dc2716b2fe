// A region's write-ahead log: the replayed op record, the region interface
// the log reaches its region through, the log's latency point names, and the
// front end that numbers ops, builds their block metas and hands them to the
// appender.
//
// Everything of a region's log runs on the region's I/O worker; steps that
// finish elsewhere are posted back with the worker key from
// WALMeta::io_worker.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "common/buffer/ioslice.h"
#include "common/error.h"
#include "kv/quarnode/wal/types.h"

namespace zelbo::tolm::common {
class Executor;
class PerfLogger;
class TimedExecutor;
}  // namespace zelbo::tolm::common

namespace zelbo::tolm::kv::qn::scheduler {
class Scheduler;
}  // namespace zelbo::tolm::kv::qn::scheduler

namespace zelbo::tolm::kv::qn::wal {

// The I/O workers the logs post back to: the server installs its own at
// start and null at its stop (null: no workers to post to).
// Any thread; WorkerScheduler is called at each post, never kept.
void SetWorkerScheduler(scheduler::Scheduler* scheduler);
scheduler::Scheduler* WorkerScheduler();

class AppendWAL;

// One replayed op: the fields of Op, then its (empty) data.
struct OpMeta {
  int32_t cookie = 0;
  int32_t op = kOpNone;
  int64_t version = 0;
  uint8_t flags = 0;  // the op's kOpFlag* as logged
  uint32_t lba = 0;
  uint32_t count = 0;
  int64_t lsn = 0;
  uint32_t chunk_lba = 0;
  uint32_t length = 0;
  int64_t start_ns = 0;
  common::IOSlice data;
};

// The log's view of its region.
class WALMeta {
 public:
  virtual ~WALMeta() = default;

  // done(error, pool id): the data pool new log chunks come from; the pool
  // id is valid only with error 0.
  virtual void GetDataPool(std::function<void(int, int)> done) = 0;
  // Key of the region's I/O worker for Scheduler::Schedule.
  virtual uint64_t io_worker() const = 0;
  // The region's tag: its serial number.
  virtual WALTagMeta* user_tag() = 0;
  // The checkpoint: chunk id of its record and the region's apply LSN.
  virtual int GetCheckPoint(uint64_t* chunk_id, int64_t* lsn) = 0;
  virtual int InitChunkListSeq(int64_t seq) = 0;
  // Every committed log chunk id, oldest first.
  virtual int LoadChunkList(std::vector<uint64_t>* ids) = 0;
  // Stores the ids durably as the region's next chunk-list record; done
  // runs on the region's I/O worker.
  virtual void AppendChunkList(std::vector<uint64_t> ids, std::function<void(int)> done) = 0;
  // The timer of the log's retries and the executor its replay loads on,
  // as the region was built with them; null: none (a retry is dropped or
  // goes at once, a replay fails).
  virtual common::TimedExecutor* timer() const { return nullptr; }
  virtual common::Executor* general_executor() const { return nullptr; }
};

// Latency points of the log's PerfLogger.
enum WALPoint : int {
  kPointEncode = 0,
  kPointCrc32 = 1,
  kPointEnqueue = 2,
  kPointQueuing = 3,
  kPointDequeue = 4,
  kPointChunkRtt = 5,
  kPointChunkApi = 6,
  kPointSelect = 7,
  kPointAlloc = 8,
  kPointCommit = 9,
};
inline constexpr std::array<std::string_view, 10> kWALPointNames = {
    "encode", " crc32", "enqueue", "queuing", "dequeue", "chk rtt", "chk api", " select", "  alloc", " commit",
};

// The front end of a region's log. Made with std::make_shared; called only
// on the region's I/O worker.
class WAL {
 public:
  using AppendDone = wal::AppendDone;
  using DiscardDone = std::function<void(int, const Op&)>;

  // Largest op: a block meta counts the op's remaining blocks in 16 bits.
  static constexpr uint32_t kMaxOpBlocks = 65536;

  // `lsn`: the last LSN handed out (0 for a new region, the highest
  // replayed one after a replay).
  WAL(int64_t lsn, std::shared_ptr<AppendWAL> append);

  // Hands a new region's preallocated chunk ids to the appender. Always 0.
  int Load(const std::vector<uint64_t>& ids);
  // Gives the op the next LSN and, while the logger is enabled, its start
  // time.
  void InitOp(Op& op);
  // Appends one 64-byte IO block meta per 4096 bytes of data to *metas.
  void EncodeWriteMeta(const Op& op, const common::IOSlice& data, common::IOSlice* metas);
  // Appends a write. done runs exactly once: with the chunk and the op's
  // place in it, or with an error. Refusals (bad shape: -kErrorChunkClientWrongParameters; too many
  // waiting: -kErrorSSWriteBufferFull) are answered before the call returns, without an LSN.
  // Op kind, empty data and an empty done are fatal.
  void Append(Op& op, const common::IOSlice& data, AppendDone done);
  // Appends a discard of op.count blocks at op.lba: one zero block whose
  // meta holds the range. done(result, op).
  void Discard(Op& op, DiscardDone done);
  void Close();
  common::PerfLogger* GetPerfLogger() const;

  int64_t lsn() const { return lsn_; }
  const std::shared_ptr<AppendWAL>& append() const { return append_; }

 private:
  // False when the op's range is empty or runs past the last LBA a block
  // meta can hold; `end_stored`: the meta holds lba + count as well.
  static bool ValidRange(const Op& op, bool end_stored);

  int64_t lsn_;
  std::shared_ptr<AppendWAL> append_;
};

}  // namespace zelbo::tolm::kv::qn::wal
