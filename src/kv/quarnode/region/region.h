// A region of a slot: its state and the operations the server frame calls.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "common/error.h"

namespace zelbo::tolm::kv::qn::region {

// One region's chunk count: the entries of its chunk list, its GC chunk list
// and its last-GC chunk list.
struct RegionChunkAmount {
  int32_t slot_sn = 0;
  int64_t region_sn = 0;
  uint64_t chunks = 0;
  int64_t gc_chunks = 0;
  int64_t last_gc_chunks = 0;
};

class Region {
 public:
  // Region states the server frame reads.
  static constexpr int kStateNotOpen = 0;
  static constexpr int kStatePartial = 1;
  static constexpr int kStateReady = 2;
  static constexpr int kStateClosed = 3;
  static constexpr int kStateDeleting = 4;

  // When the region is ready and has normal-GC state, starts that state's
  // statistics afresh; otherwise does nothing. On the region's I/O worker.
  void ClearStatistic();

  int64_t get_region_sn() const;
  int32_t get_slot_sn() const;
  // The region's state (kStateReady, kStateDeleting, ...).
  int state() const;
  // Whether the region's stored metadata carries the deleted state.
  bool IsMetaDeleted() const;
  // Scheduler key of the I/O worker that owns the region's slot.
  uint64_t worker_key() const;
  // Whether the region's GC garbage bitmap has been initialised; until it
  // is, a GC job of the region counts its garbage without it.
  bool GetBitmapInitStatus() const;

  // On the region's worker: closes the region, first flushing its block
  // index to the slot database when `flush_index` is set; `complete` runs
  // once when the close is over.
  void Close(std::function<void(const common::Error&)> complete, bool flush_index);
  // On the region's worker: the versions stored for the block at `offset`.
  void ListVersion(int64_t offset, const std::function<void(int, const std::vector<int64_t>&)>& callback);
  // On the region's worker: GC's last measure of the region's valid
  // capacity, with and without its snapshots.
  void SetValidCapacity(uint64_t capacity);
  void SetCapacityWithoutSnap(uint64_t capacity);

  // On the region's worker. The callback runs once, on that worker, with 0
  // or the code of a failed chunk-list read; a query younger than
  // ss_region_chunk_check_interval_sec answers from the cached result.
  void StartQueryChunkAmount(std::function<void(int, const RegionChunkAmount&)> callback);

  // When the region is ready and has normal-GC state: `*use_bitmap` is
  // whether its normal GC counts in bitmap mode and `*count` the bitmap's
  // I/O count in that mode (0 without a bitmap), else the total I/O count.
  // Otherwise both are left untouched. Any thread: the counters are read as
  // the region's worker last stored them.
  void GetGcIOCount(uint64_t* count, bool* use_bitmap);
};

}  // namespace zelbo::tolm::kv::qn::region
