// Misuses of the transport's spin flag, one per case (-DCASE_<name>); the
// build runs clang's -Wthread-safety -Werror over each and expects the error
// the case names (network/transport/CMakeLists.txt). Without a case, every
// use is correct and the file must compile cleanly.
#include <cstdint>

#include "network/transport/base/spin_guard.h"

namespace zelbo::tolm::network::transport {

class SpinContractList {
 public:
  uint64_t Count() {
#ifdef CASE_spin_read_without_flag
    return count_;
#else
    QxSpinGuard lock(flag_);
    return count_;
#endif
  }

  void Add() {
    {
      QxSpinGuard lock(flag_);
      AddLocked();
    }
#ifdef CASE_spin_write_after_guard
    ++count_;
#endif
  }

  void AddUnlocked() {
#ifdef CASE_spin_helper_without_flag
    AddLocked();
#else
    if (flag_.try_lock()) {
      AddLocked();
      flag_.unlock();
    }
#endif
  }

 private:
  void AddLocked() EXCLUSIVE_LOCKS_REQUIRED(flag_) { ++count_; }

  QxSpinFlag flag_;
  uint64_t count_ GUARDED_BY(flag_) = 0;
};

}  // namespace zelbo::tolm::network::transport
