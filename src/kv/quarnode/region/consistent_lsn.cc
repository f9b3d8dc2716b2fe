/*
 * Moves an applied LSN forward one step at a time and parks LSNs that arrive ahead of a gap, all
 * under lock_. With 5 applied and 7 parked, 6 moves it to 7.
 */
#include "kv/quarnode/region/consistent_lsn.h"

#include <mutex>
#include <shared_mutex>

#include "common/mutex.h"

namespace zelbo::tolm::kv::qn::region {

int64_t ConsistentLsn::AdvanceApplyLsn(int64_t lsn) {
  common::MutexLock l(lock_);
  if (lsn <= apply_lsn_ || lsn < 0) return apply_lsn_;
  if (lsn == apply_lsn_ + 1) {
    apply_lsn_ = lsn;
    unsafe_go_ahead();
  } else if (apply_lsn_ <= 0) {
    // Nothing above 0 is applied yet, so the first LSN becomes the starting point whatever gap it
    // leaves.
    apply_lsn_ = lsn;
    parked_.clear();
  } else {
    parked_.insert(lsn);
    if (parked_.size() > 1) unsafe_go_ahead();
  }
  return apply_lsn_;
}

int64_t ConsistentLsn::GetApplyLsn() const {
  common::ReaderMutexLock l(lock_);
  return apply_lsn_;
}

void ConsistentLsn::StoreApplyLsn(int64_t lsn) {
  if (lsn < 0) return;
  common::MutexLock l(lock_);
  if (lsn > apply_lsn_) apply_lsn_ = lsn;
  // Parked LSNs the jump has covered must go first; one left at the front would stop
  // unsafe_go_ahead for good.
  parked_.erase(parked_.begin(), parked_.upper_bound(apply_lsn_));
  unsafe_go_ahead();
}

std::vector<int64_t> ConsistentLsn::parked() const {
  common::ReaderMutexLock l(lock_);
  return {parked_.begin(), parked_.end()};
}

// The caller holds lock_ exclusively.
void ConsistentLsn::unsafe_go_ahead() {
  while (!parked_.empty() && *parked_.begin() == apply_lsn_ + 1) {
    apply_lsn_ = *parked_.begin();
    parked_.erase(parked_.begin());
  }
}

}  // namespace zelbo::tolm::kv::qn::region
