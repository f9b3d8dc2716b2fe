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

namespace zelbo::tolm::common {

class SharedMutex {
 public:
  SharedMutex();
  ~SharedMutex();
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  template <class Clock, class Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) {
    return TryLockForMs(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count());
  }
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& timeout) {
    return TryLockForMs(std::chrono::ceil<std::chrono::milliseconds>(timeout).count());
  }

  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

  void lock_upgrade();
  bool try_lock_upgrade();
  void unlock_upgrade();
  void unlock_upgrade_and_lock();
  void unlock_and_lock_upgrade();

 private:
  bool TryLockForMs(int64_t ms);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelbo::tolm::common
