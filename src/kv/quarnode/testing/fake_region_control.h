// Region control for tests: OpenRegionControl keeps each load's context
// until the test ends it; ending a load moves the region's state as the
// real one does and answers the opener. One process-wide instance; Reset()
// between tests.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "common/error.h"
#include "kv/quarnode/slot/control.h"

namespace zelbo::tolm::kv::qn::test {

class FakeRegionControl {
 public:
  static FakeRegionControl& Get();
  // Forgets the loads not ended yet (their openers are never answered).
  void Reset();

  // The loads started and not ended, oldest first.
  std::vector<region::ReloadContext> Pending();
  size_t Started();
  // Ends the oldest pending load with `err` on the calling thread (as the
  // executor that ran the load would); false when none is pending.
  bool CompleteNext(common::Error err);

  // Called by OpenRegionControl.
  void Add(region::ReloadContext ctx);

 private:
  std::mutex mu_;
  std::vector<region::ReloadContext> pending_;  // guarded by mu_
  size_t started_ = 0;                          // guarded by mu_
};

}  // namespace zelbo::tolm::kv::qn::test
