// The region's apply LSN: the highest LSN up to which every write has
// completed, although writes complete in any order.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "common/shared_spin_lock.h"

namespace zelbo::tolm::kv::qn::region {

// Shared by the region and its log metadata; any thread.
class ConsistentLsn {
 public:
  ConsistentLsn() = default;
  ConsistentLsn(const ConsistentLsn&) = delete;
  ConsistentLsn& operator=(const ConsistentLsn&) = delete;

  // Records that `lsn` completed; returns the apply LSN after the update.
  // Before anything is applied (apply LSN 0 or less) the first LSN is taken
  // as it stands, gap or not.
  int64_t AdvanceApplyLsn(int64_t lsn);
  int64_t GetApplyLsn() const;
  // Raises the apply LSN to `lsn` (never lowers it; negative is ignored).
  // Parked LSNs the new value covers are dropped so they cannot block the
  // drain.
  void StoreApplyLsn(int64_t lsn);
  // Tests: the LSNs waiting for a gap to close, ascending.
  std::vector<int64_t> parked() const;

 private:
  // Applies the parked LSNs that continue the apply LSN; lock_ held
  // exclusively.
  void unsafe_go_ahead() EXCLUSIVE_LOCKS_REQUIRED(lock_);

  mutable common::SharedSpinLock lock_;
  int64_t apply_lsn_ GUARDED_BY(lock_) = -1;
  std::set<int64_t> parked_ GUARDED_BY(lock_);
};

}  // namespace zelbo::tolm::kv::qn::region
