// Log chunks ready for use, and their preallocation.
//
// A region's log keeps a queue of chunk ids that are already allocated in
// the chunk store and already recorded in the region's metadata, and refills
// it in the background: pool choice, allocation, commit of the ids to the
// region's chunk-list records, and only then hand-over. Every chunk the log
// writes into is therefore listed before the first append reaches it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "common/error.h"
#include "kv/quarnode/wal/wal.h"

namespace zelbo::tolm::common {
class PerfLogger;
}

namespace zelbo::tolm::kv::qn::wal {

struct Counters;

// The current chunk and the queue behind it. Chunk ids are never 0.
class ChunkList {
 public:
  // Takes the front of the queue as the current chunk. With an empty queue
  // the current chunk and *chunk_id become 0 and the result is false.
  bool Next(uint64_t* chunk_id);
  // The current chunk when there is one, else Next.
  bool GetChunk(uint64_t* chunk_id);
  // Appends the ids to the queue in their order.
  void AddChunk(const std::vector<uint64_t>& ids);

  uint64_t current() const { return current_; }
  const std::deque<uint64_t>& queue() const { return queue_; }
  size_t size() const { return queue_.size(); }

 private:
  uint64_t current_ = 0;
  std::deque<uint64_t> queue_;
};

namespace chunk {

// One refill at a time of a region's chunk queue. Runs on the region's I/O
// worker; the pool answer, the commit answer and delayed retries are posted
// back there. Made with std::make_shared; deferred steps hold a reference.
class Allocation : public std::enable_shared_from_this<Allocation> {
 public:
  // (result, ids): 0 and the committed ids, or an error and the ids of the
  // refill so far.
  using Done = std::function<void(int, std::vector<uint64_t>)>;

  // Delay of the one retry of a failed allocation or commit.
  static constexpr uint32_t kRetryDelayMs = 101;
  // Steps slower than this are reported.
  static constexpr int64_t kSlowStepMs = 3000;

  explicit Allocation(std::shared_ptr<WALMeta> wal_meta);

  // Starts a refill; done runs exactly once. While a refill runs the call
  // is dropped and its done never runs.
  void Apply(Done done);
  void Allocate(int pool_id, uint32_t retry);
  void Commit(int retry);
  void HandleAllocated(int pool_id, int result, std::vector<uint64_t> ids, uint32_t retry, int64_t start);
  void HandleCommitted(int result, int retry, int64_t start);
  void DoneSuccess() { DoneFailed(0); }
  // Ends the refill with `result` and the ids gathered so far.
  void DoneFailed(int result);
  // The running refill ends at its next step with -kErrorSSRegionClosed.
  void Close() { closed_ = true; }

  // The counters' logger when attached, else a disabled per-thread one.
  common::PerfLogger* perf_logger() const;
  void set_counters(std::shared_ptr<Counters> counters) { perf_ = std::move(counters); }

  // Chunks per refill: qn_alloc_chunk_list_num, 3 when 0 or negative.
  static int GetAllocNum();
  // The queue length at or below which a refill starts: drawn uniformly
  // from [n / 4 (at least 1), that + 2] for n = GetAllocNum(), anew on
  // every call.
  static int GetAllocThreshold();

  bool running() const { return static_cast<bool>(done_); }
  bool closed() const { return closed_; }

 private:
  // The pool answer, on the region's worker.
  void HandlePool(int error, int pool_id);
  // Runs `step` on the region's worker `delay_ms` from now; false (nothing
  // scheduled) when the timer refused.
  bool RetryLater(std::function<void(Allocation*)> step);
  // Posts `step` to the region's worker. When the worker (or the whole
  // scheduler) is gone, the refill ends with -kErrorKvShutdown here and now.
  void PostToWorker(std::function<void(Allocation*)> step);

  std::shared_ptr<WALMeta> wal_meta_;
  int64_t start_ns_ = 0;
  Done done_;
  std::vector<uint64_t> chunk_list_;
  std::shared_ptr<Counters> perf_;
  bool closed_ = false;
};

}  // namespace chunk
}  // namespace zelbo::tolm::kv::qn::wal
