// A region of a slot: its state and the operations the server frame calls.
#pragma once

#include <cstdint>

namespace zelbo::tolm::kv::qn::region {

class Region {
 public:
  // Region states the server frame reads.
  static constexpr int kStateReady = 2;
  static constexpr int kStateDeleting = 4;

  // When the region is ready and has normal-GC state, starts that state's
  // statistics afresh; otherwise does nothing. On the region's I/O worker.
  void ClearStatistic();
  // When the region is ready and has normal-GC state: `*use_bitmap` is
  // whether its normal GC counts in bitmap mode and `*count` the bitmap's
  // I/O count in that mode (0 without a bitmap), else the total I/O count.
  // Otherwise both are left untouched. Any thread: the counters are read as
  // the region's worker last stored them.
  void GetGcIOCount(uint64_t* count, bool* use_bitmap);
};

}  // namespace zelbo::tolm::kv::qn::region
