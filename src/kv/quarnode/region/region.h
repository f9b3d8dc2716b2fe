// A region of a slot: its state and the operations the server frame calls.
#pragma once

namespace zelbo::tolm::kv::qn::region {

class Region {
 public:
  // Region states the server frame reads.
  static constexpr int kStateReady = 2;
  static constexpr int kStateDeleting = 4;

  // When the region is ready and has normal-GC state, starts that state's
  // statistics afresh; otherwise does nothing. On the region's I/O worker.
  void ClearStatistic();
};

}  // namespace zelbo::tolm::kv::qn::region
