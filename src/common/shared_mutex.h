// A sleeping reader / upgrader / writer lock whose waiting writers hold new
// readers back (Boost.Thread's shared_mutex underneath), behind a header
// that does not pull Boost.Thread into its includers: the lock of the slot
// databases and file systems, included by most of the server.
//
// The method names follow the standard Lockable, TimedLockable and
// SharedLockable concepts (std::unique_lock, std::shared_lock) and Boost's
// upgrade concept (boost::upgrade_lock, boost::upgrade_to_unique_lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "common/thread_annotations.h"

namespace zelbo::tolm::common {

class LOCKABLE SharedMutex {
 public:
  SharedMutex();
  ~SharedMutex();
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() EXCLUSIVE_LOCK_FUNCTION();
  bool try_lock() EXCLUSIVE_TRYLOCK_FUNCTION(true);
  void unlock() UNLOCK_FUNCTION();
  template <class Clock, class Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) EXCLUSIVE_TRYLOCK_FUNCTION(true) {
    return TryLockForMs(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count());
  }
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& timeout) EXCLUSIVE_TRYLOCK_FUNCTION(true) {
    return TryLockForMs(std::chrono::ceil<std::chrono::milliseconds>(timeout).count());
  }

  void lock_shared() SHARED_LOCK_FUNCTION();
  bool try_lock_shared() SHARED_TRYLOCK_FUNCTION(true);
  void unlock_shared() UNLOCK_FUNCTION();

  void lock_upgrade() SHARED_LOCK_FUNCTION();
  bool try_lock_upgrade() SHARED_TRYLOCK_FUNCTION(true);
  void unlock_upgrade() UNLOCK_FUNCTION();
  void unlock_upgrade_and_lock() UNLOCK_FUNCTION() EXCLUSIVE_LOCK_FUNCTION();
  void unlock_and_lock_upgrade() UNLOCK_FUNCTION() SHARED_LOCK_FUNCTION();

  // Tells the analysis that the caller holds the lock exclusively where it
  // cannot see it (a std::unique_lock filled elsewhere).
  void AssertHeld() const ASSERT_EXCLUSIVE_LOCK() {}

 private:
  bool TryLockForMs(int64_t ms);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelbo::tolm::common
