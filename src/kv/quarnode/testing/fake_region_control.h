// Region loads for tests: regions made after Reset() hand each load's
// context to this object (through the default region environment) instead
// of region control, until the test ends it with region control's own
// ending (OpenRegionContext::Done). One process-wide instance; Reset()
// before a test, Uninstall() after it.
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
  // Forgets the loads not ended yet (their openers are never answered) and
  // installs the default region environment that holds new loads here.
  void Reset();
  // Forgets the loads not ended yet and puts the built-in region
  // environment back: regions made later load through region control.
  void Uninstall();

  // The loads started and not ended, oldest first.
  std::vector<region::ReloadContext> Pending();
  size_t Started();
  // Ends the oldest pending load with `err` on the calling thread (as the
  // executor that ran the load would); false when none is pending.
  bool CompleteNext(common::Error err);

  // Called for every load started.
  void Add(region::ReloadContext ctx);

 private:
  std::mutex mu_;
  std::vector<region::ReloadContext> pending_;  // guarded by mu_
  size_t started_ = 0;                          // guarded by mu_
};

}  // namespace zelbo::tolm::kv::qn::test
