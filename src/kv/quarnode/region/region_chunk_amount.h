// The chunk-amount check of a region: how many chunks the region holds in the
// chunk store under its chunk list, its GC chunk list and its last-GC chunk
// list, counted at most once per interval off the I/O worker, and compared on
// every write against the configured warning and limit.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <utility>

namespace zelbo::tolm::kv::qn::region {

class RegionIndex;

// One region's chunk counts; copied by value.
struct RegionChunkAmount {
  int32_t slot_sn = 0;
  int64_t region_sn = 0;
  int64_t chunk_num = 0;          // entries of the chunk list
  int64_t gc_chunk_num = 0;       // entries of the GC chunk list
  int64_t last_gc_chunk_num = 0;  // entries of the last-GC chunk list
};

// One per region, made by the region on first use; every member but
// FinishQuery runs on the region's I/O worker.
class CheckRegionChunkAmount : public std::enable_shared_from_this<CheckRegionChunkAmount> {
 public:
  using Callback = std::function<void(int, const RegionChunkAmount&)>;

  CheckRegionChunkAmount(int32_t slot_sn, int64_t region_sn, std::shared_ptr<RegionIndex> index)
      : index_(std::move(index)) {
    amount_.slot_sn = slot_sn;
    amount_.region_sn = region_sn;
  }
  CheckRegionChunkAmount(const CheckRegionChunkAmount&) = delete;
  CheckRegionChunkAmount& operator=(const CheckRegionChunkAmount&) = delete;

  // Forgets the counts.
  void Reset();
  // Starts a count when none was made yet or the last one is older than
  // `interval_s` seconds; a set `callback` gets (0 or the code of a failed
  // read, the counts) now or when the count in flight ends.
  void MaybeStartQuery(int interval_s, Callback callback);
  // 0, or kErrorSSWriteChunkLimit (positive) while the counts reach the
  // limit; may start a count.
  int Estimate();
  // The count's end, on an executor thread; hands it to the worker.
  void FinishQuery(int code, const RegionChunkAmount& amount);
  // Stores the count's result and answers the waiters, on the worker.
  void WorkerFinishQuery(int code, const RegionChunkAmount& amount);

  const RegionChunkAmount& amount() const { return amount_; }
  bool querying() const { return querying_; }

  // The monotonic clock in whole seconds the interval is measured on; null
  // puts the steady clock back. Process-wide, for tests.
  using ClockFn = int64_t (*)();
  static void SetClockForTest(ClockFn clock);

 private:
  std::shared_ptr<RegionIndex> index_;
  RegionChunkAmount amount_;
  // Monotonic seconds of the last count (or Reset); none yet: the first
  // check counts at once, however young the clock (it starts near 0 at boot).
  std::optional<int64_t> last_query_s_;
  int32_t last_err_ = 0;
  bool querying_ = false;
  std::list<Callback> waiters_;
};

// One count of a region's three chunk lists: each read is a step of its own
// on the slot I/O pool, submitted by the one before, so they never overlap.
// Each step holds the query.
class QueryRegionChunkAmount : public std::enable_shared_from_this<QueryRegionChunkAmount> {
 public:
  using Callback = CheckRegionChunkAmount::Callback;

  QueryRegionChunkAmount(const RegionChunkAmount& amount, std::shared_ptr<RegionIndex> index)
      : amount_(amount), index_(std::move(index)) {}

  // Takes the completion and submits the first read. `done` runs exactly
  // once: with 0 and the three counts, with the code of the first failed
  // read and the counts reached, or with -kErrorKvShutdown when the pool
  // refuses a step.
  void Start(Callback done);

  void ReadRegionChunks();
  void SubmitReadGCChunks();
  void ReadGCChunks();
  void SubmitReadLastGCChunks();
  void ReadLastGCChunks();

 private:
  void Submit(void (QueryRegionChunkAmount::*step)());
  void Done(int code);

  RegionChunkAmount amount_;
  std::shared_ptr<RegionIndex> index_;
  Callback done_;
};

}  // namespace zelbo::tolm::kv::qn::region
