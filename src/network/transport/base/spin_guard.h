// A spin flag the lock check follows, and its scoped hold: for the
// few-instruction critical sections of the transport's control side.
#pragma once

#include <atomic>

#include "common/thread_annotations.h"

namespace zelbo::tolm::network::transport {

// An atomic_flag as a capability: no syscall, one word, clear when
// zero-filled like the flag it replaces.
class LOCKABLE QxSpinFlag {
 public:
  QxSpinFlag() = default;
  QxSpinFlag(const QxSpinFlag&) = delete;
  QxSpinFlag& operator=(const QxSpinFlag&) = delete;

  void lock() EXCLUSIVE_LOCK_FUNCTION() {
    while (flag_.test_and_set(std::memory_order_acquire)) {
      __builtin_ia32_pause();
    }
  }
  bool try_lock() EXCLUSIVE_TRYLOCK_FUNCTION(true) { return !flag_.test_and_set(std::memory_order_acquire); }
  void unlock() UNLOCK_FUNCTION() { flag_.clear(std::memory_order_release); }

  void AssertHeld() const ASSERT_EXCLUSIVE_LOCK() {}
  // Clears it while setting up its record, when no thread can hold it yet.
  void Reset() { flag_.clear(); }

 private:
  std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

class SCOPED_LOCKABLE QxSpinGuard {
 public:
  explicit QxSpinGuard(QxSpinFlag& flag) EXCLUSIVE_LOCK_FUNCTION(flag) : flag_(flag) { flag_.lock(); }
  ~QxSpinGuard() UNLOCK_FUNCTION() { flag_.unlock(); }
  QxSpinGuard(const QxSpinGuard&) = delete;
  QxSpinGuard& operator=(const QxSpinGuard&) = delete;

 private:
  QxSpinFlag& flag_;
};

}  // namespace zelbo::tolm::network::transport
