// The writing half of a region's log: queues the ops the front end numbered,
// batches them into chunk appends (a header stripe first in every new
// chunk), rotates and preallocates chunks, retries failed appends and fails
// everything once closed. A failed append goes on in the next chunk after a
// back-off (one the store refused for space, in the same chunk: the list
// must not grow while the store is full); its IOs fail only once appends
// and refills have kept failing for the log's time-out
// (qn_wal_io_timeout_ms) since the first failure, a full store's with the
// IOs queued behind them; a batch the store refuses for space again soon
// after fails at its first refusal.
//
// One appender per region, made with std::make_shared together with the
// region's WAL; callbacks in flight hold a strong reference (the append in
// flight through the appender's own record of it: the chunk client runs
// every callback it accepted). Touched only on the region's I/O worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/trace_point.h"
#include "kv/quarnode/wal/chunk.h"
#include "kv/quarnode/wal/chunklist.h"
#include "kv/quarnode/wal/iosequence.h"
#include "kv/quarnode/wal/wal.h"

namespace zelbo::tolm::kv::qn::wal {

struct Counters;

// Appends (and chunk refills) of every region's log the chunk store refused
// for want of space (-12107, "chunk disk is full"; each try counts), since the process
// started. Any thread. The free-space check reads it: a store can refuse
// appends while its space as a whole still looks free (one full disk).
uint64_t StoreFullAppends();

class AppendWAL : public std::enable_shared_from_this<AppendWAL> {
 public:
  explicit AppendWAL(std::shared_ptr<WALMeta> meta);
  ~AppendWAL();
  AppendWAL(const AppendWAL&) = delete;
  AppendWAL& operator=(const AppendWAL&) = delete;

  // Adds a new region's preallocated ids to the chunk list, in order.
  void InitChunkList(const std::vector<uint64_t>& ids);
  // Marks the log closed and closes the allocation; returns at once.
  void Close();
  // Too many IOs wait (the batch in flight does not count): at least
  // qn_wal_buffer_full, both read as unsigned 32-bit numbers.
  bool IsBufferFull() const;
  // The region serial number, for log lines.
  int64_t get_region_sn() const;

  // Queues one numbered op with its data and block metas; done runs once.
  void AppendIO(const Op& op, const common::IOSlice& data, const common::IOSlice& metas, AppendDone done);

  // The append cycle, chunk rotation and failure handling.
  void StartAppend();
  uint32_t PrepareData(common::IOSlice* data, common::IOSlice* metas, uint32_t* option);
  void HandleAppendDone(int error, int64_t _from_lsn, int64_t _to_lsn, uint32_t write_length, uint64_t chunk_id,
                        uint32_t chunk_length);
  static void CheckAppendCallback(int64_t region_sn, uint64_t chunk_id, uint32_t data_length, uint32_t expected_length,
                                  uint32_t chunk_length);
  void Closure();
  bool PrepareChunk();
  bool MoveNextChunk();
  bool SealChunkMoveNext(uint64_t* chunk_id);
  void SealChunk();
  void AllocateChunk(bool waiting);
  void HandleAllocated(int result, const std::vector<uint64_t>& ids);
  void InspectRetryBackoff(int error);
  static void CountStoreFull(int error);

  // Attaches the slot's log counters; their logger becomes the log's.
  void set_counters(std::shared_ptr<Counters> counters);

  const std::shared_ptr<WALMeta>& meta() const { return meta_; }
  const std::shared_ptr<chunk::Allocation>& allocation() const { return allocation_; }
  append::IOSequence& io_sequence() { return io_sequence_; }
  const ChunkList& chunk_list() const { return chunk_list_; }
  bool closed() const { return closed_; }
  // The current chunk; null between chunks.
  const ChunkAppender* appender() const { return appender_.get(); }
  int64_t appending_lsn() const { return appending_lsn_; }
  int64_t appended_lsn() const { return appended_lsn_; }
  int32_t retry_backoff_ms() const { return retry_backoff_ms_; }
  bool waiting_for_chunk() const { return waiting_for_chunk_; }

 private:
  // The completion of the append in flight: its record's timing, then
  // HandleAppendDone.
  void HandleAppended(int error, unsigned int length);
  // The failure branch of HandleAppendDone.
  void HandleAppendFailed(int error, int64_t from_lsn, int64_t to_lsn, uint32_t write_length, uint64_t chunk_id,
                          uint32_t chunk_length);
  // After writes failed for good: a writable chunk holding records is
  // sealed, so that later records do not follow the failed LSNs in it.
  void LeaveChunkWithRecords();
  // The delayed retry of a failed batch, on the worker.
  void RetryAppend(int64_t from_lsn, int64_t to_lsn, uint64_t worker);
  // Counts a failure of the store (an append or a refill) into the current
  // run of failures; true while the run is shorter than the log's time-out.
  // `waited_since_ns`: when the failed append was sent; health counts a run
  // from there (a hung store's append failed only at the client's time-out).
  bool WithinTimeout(int64_t waited_since_ns = 0);
  // The run of failures reached the time-out: the next failure starts
  // another time-out (for health, the run lingers).
  void EndFailingRun();
  // An append landed, or the log closed: off health's list.
  void LeaveFailingList();
  // While a cycle waits for a refill during a run of failures, the run's
  // time-out is checked on a timer: nothing else answers the writes while
  // the refill (its record in the slot database) hangs.
  void ArmWaitTimeout();
  void CheckWaitTimeout();
  // Runs `fn` on the worker after retry_backoff_ms_, or here at once when 0.
  void RunLater(std::function<void()> fn);
  // Makes the next chunk from the list current until one reports a stripe
  // length; false when the list ran dry (an allocation is waited for).
  bool MoveToUsableChunk();
  // Answers the batch, and when `waiting_too` the waiting IOs, with `error`.
  // IOs their callbacks log meanwhile only queue.
  void FailIOs(int error, bool waiting_too);
  void UpdateCounters(uint32_t write_length);

  std::shared_ptr<WALMeta> meta_;
  append::IOSequence io_sequence_;
  std::unique_ptr<ChunkAppender> appender_;
  ChunkList chunk_list_;
  std::shared_ptr<chunk::Allocation> allocation_;
  int64_t appending_lsn_ = 0;
  int64_t appended_lsn_ = 0;
  int32_t retry_backoff_ms_ = 0;
  // When the store began failing this log's appends or refills (the perf
  // clock's ns); 0 since the last append that landed.
  int64_t failing_since_ns_ = 0;
  // On the list of failing logs (failing_appends.h) since a failure, also
  // while a run its time-out ended lingers there.
  bool failing_listed_ = false;
  // When the append in flight was sent (the perf clock's ns), 0 without
  // one; health reads it from another thread (failing_appends.h).
  std::atomic<int64_t> append_sent_ns_{0};
  // The last failed append's and refill's answers since an append landed
  // (0: none).
  int run_append_error_ = 0;
  int run_refill_error_ = 0;
  // When the store's last refusal for space failed writes (the perf clock's
  // ns); 0 since an append landed.
  int64_t full_refused_ns_ = 0;
  bool wait_timeout_armed_ = false;
  // When the append answered last was sent (0: none was).
  int64_t answered_sent_ns_ = 0;
  bool closed_ = false;
  bool waiting_for_chunk_ = false;
  std::shared_ptr<Counters> counters_;
  // The append in flight; there is one at most, as the chunk's appender
  // takes one at a time. Kept here, its completion captures only `this` and
  // fits std::function's inline storage: no allocation per append. `self`
  // holds the log until the completion ran.
  struct InFlight {
    std::shared_ptr<AppendWAL> self;
    int64_t start = 0;  // the perf clock's ns, 0 when untimed
    int64_t sn = 0;
    uint64_t chunk_id = 0;
    int64_t from = 0;
    int64_t to = 0;
    uint32_t payload = 0;
  };
  InFlight in_flight_;
  common::trace::TraceStack trace_{10};
};

}  // namespace zelbo::tolm::kv::qn::wal
