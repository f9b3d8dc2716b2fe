// The lock types the compiler checks (see common/thread_annotations.h):
//
//   Mutex          a std::mutex marked as a capability
//   RecursiveMutex a std::recursive_mutex, for the few locks re-entered on
//                  purpose (a callback run under the lock takes it again)
//   RwMutex        a std::shared_mutex marked as a capability
//   SpinLock       a pthread spin lock, for sections of a few instructions
//   MutexLock      holds any of them (or a SharedSpinLock) exclusively for a
//                  scope; unlock() and lock() drop and retake it
//   ReaderMutexLock  holds an RwMutex (or a SharedSpinLock) in shared mode
//   UpgradeMutexLock holds a SharedMutex in upgrade mode
//   CondVar        a std::condition_variable that waits on a MutexLock
//
// This header and common/thread_annotations.h are a layer of their own
// below the common foundation (tolm_sync), so that the user-space stack,
// which sits on no other module, holds the same checked locks.
//
//   common::Mutex mu_;
//   common::CondVar cv_;
//   bool ready_ GUARDED_BY(mu_) = false;
//
//   common::MutexLock lk(mu_);
//   cv_.wait(lk, [this]() EXCLUSIVE_LOCKS_REQUIRED(mu_) { return ready_; });
//
// The analysis sees a lambda as a function of its own: a predicate that reads
// guarded members says which lock it runs under, as above.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "common/thread_annotations.h"

namespace zelbo::tolm::common {

// Mutex (over std::mutex) and RecursiveMutex (over std::recursive_mutex).
// To the analysis a recursive lock is a lock like any other: it is for locks
// retaken through a call the analysis cannot see (a callback run under the
// lock calls back in); taking it twice where the analysis sees both is
// refused as for Mutex.
template <class Std>
class LOCKABLE BasicMutex {
 public:
  BasicMutex() = default;
  BasicMutex(const BasicMutex&) = delete;
  BasicMutex& operator=(const BasicMutex&) = delete;

  void lock() EXCLUSIVE_LOCK_FUNCTION() { mu_.lock(); }
  bool try_lock() EXCLUSIVE_TRYLOCK_FUNCTION(true) { return mu_.try_lock(); }
  void unlock() UNLOCK_FUNCTION() { mu_.unlock(); }

  // Tells the analysis that the caller holds the lock where it cannot see
  // it (a callback run under a lock its caller took).
  void AssertHeld() const ASSERT_EXCLUSIVE_LOCK() {}

 private:
  friend class CondVar;
  Std mu_;
};
using Mutex = BasicMutex<std::mutex>;
using RecursiveMutex = BasicMutex<std::recursive_mutex>;

// A busy-waiting lock for sections of a few instructions; held through
// MutexLock like the others.
class LOCKABLE SpinLock {
 public:
  SpinLock() { pthread_spin_init(&lock_, PTHREAD_PROCESS_PRIVATE); }
  ~SpinLock() { pthread_spin_destroy(&lock_); }
  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;

  void lock() EXCLUSIVE_LOCK_FUNCTION() { pthread_spin_lock(&lock_); }
  bool try_lock() EXCLUSIVE_TRYLOCK_FUNCTION(true) { return pthread_spin_trylock(&lock_) == 0; }
  void unlock() UNLOCK_FUNCTION() { pthread_spin_unlock(&lock_); }

  void AssertHeld() const ASSERT_EXCLUSIVE_LOCK() {}

 private:
  pthread_spinlock_t lock_;
};

class LOCKABLE RwMutex {
 public:
  RwMutex() = default;
  RwMutex(const RwMutex&) = delete;
  RwMutex& operator=(const RwMutex&) = delete;

  void lock() EXCLUSIVE_LOCK_FUNCTION() { mu_.lock(); }
  bool try_lock() EXCLUSIVE_TRYLOCK_FUNCTION(true) { return mu_.try_lock(); }
  void unlock() UNLOCK_FUNCTION() { mu_.unlock(); }
  void lock_shared() SHARED_LOCK_FUNCTION() { mu_.lock_shared(); }
  bool try_lock_shared() SHARED_TRYLOCK_FUNCTION(true) { return mu_.try_lock_shared(); }
  void unlock_shared() UNLOCK_FUNCTION() { mu_.unlock_shared(); }

  void AssertHeld() const ASSERT_EXCLUSIVE_LOCK() {}
  void AssertReaderHeld() const ASSERT_SHARED_LOCK() {}

 private:
  std::shared_mutex mu_;
};

// Exclusive hold of `M` (any lock above, SharedSpinLock, SharedMutex) for a
// scope. unlock() and lock() drop and retake it (the destructor releases only
// what is held).
template <class M>
class SCOPED_LOCKABLE MutexLock {
 public:
  explicit MutexLock(M& mu) EXCLUSIVE_LOCK_FUNCTION(mu) : mu_(&mu) { mu_->lock(); }
  // Takes over the exclusive hold the caller has.
  MutexLock(M& mu, std::adopt_lock_t) EXCLUSIVE_LOCKS_REQUIRED(mu) : mu_(&mu) {}
  ~MutexLock() UNLOCK_FUNCTION() {
    if (owns_) mu_->unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() EXCLUSIVE_LOCK_FUNCTION() {
    mu_->lock();
    owns_ = true;
  }
  void unlock() UNLOCK_FUNCTION() {
    mu_->unlock();
    owns_ = false;
  }
  bool owns_lock() const { return owns_; }
  M* mutex() const { return mu_; }

 private:
  M* mu_;
  bool owns_ = true;
};
template <class M>
MutexLock(M&) -> MutexLock<M>;

// Shared hold of `M` (RwMutex, SharedMutex) for a scope.
template <class M>
class SCOPED_LOCKABLE ReaderMutexLock {
 public:
  explicit ReaderMutexLock(M& mu) SHARED_LOCK_FUNCTION(mu) : mu_(&mu) { mu_->lock_shared(); }
  ~ReaderMutexLock() UNLOCK_FUNCTION() {
    if (owns_) mu_->unlock_shared();
  }
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

  void lock() SHARED_LOCK_FUNCTION() {
    mu_->lock_shared();
    owns_ = true;
  }
  void unlock() UNLOCK_FUNCTION() {
    mu_->unlock_shared();
    owns_ = false;
  }

 private:
  M* mu_;
  bool owns_ = true;
};
template <class M>
ReaderMutexLock(M&) -> ReaderMutexLock<M>;

// Upgrade hold of `M` (SharedMutex): one upgrader at a time beside shared
// holders. upgrade() raises it to exclusive without letting another writer
// in between; downgrade() lowers it back. To the analysis the upgrade hold
// is a shared one: what only upgraders write needs the raise first, or stays
// unannotated with a comment saying so.
template <class M>
class SCOPED_LOCKABLE UpgradeMutexLock {
 public:
  explicit UpgradeMutexLock(M& mu) SHARED_LOCK_FUNCTION(mu) : mu_(&mu) { mu_->lock_upgrade(); }
  // Takes over the upgrade hold the caller has (after a try_lock_upgrade).
  UpgradeMutexLock(M& mu, std::adopt_lock_t) SHARED_LOCKS_REQUIRED(mu) : mu_(&mu) {}
  ~UpgradeMutexLock() UNLOCK_FUNCTION() {
    if (exclusive_) {
      mu_->unlock();
    } else {
      mu_->unlock_upgrade();
    }
  }
  UpgradeMutexLock(const UpgradeMutexLock&) = delete;
  UpgradeMutexLock& operator=(const UpgradeMutexLock&) = delete;

  void upgrade() UNLOCK_FUNCTION() EXCLUSIVE_LOCK_FUNCTION() {
    if (exclusive_) return;
    mu_->unlock_upgrade_and_lock();
    exclusive_ = true;
  }
  void downgrade() UNLOCK_FUNCTION() SHARED_LOCK_FUNCTION() {
    if (!exclusive_) return;
    mu_->unlock_and_lock_upgrade();
    exclusive_ = false;
  }

 private:
  M* mu_;
  bool exclusive_ = false;
};
template <class M>
UpgradeMutexLock(M&) -> UpgradeMutexLock<M>;

// A condition variable whose waits take the MutexLock of a Mutex. The wait
// drops and retakes the lock as std::condition_variable does; to the
// analysis the lock stays held throughout.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  void wait(MutexLock<Mutex>& lk) {
    Adopted a(lk);
    cv_.wait(a.lock);
  }
  template <class Pred>
  void wait(MutexLock<Mutex>& lk, Pred pred) {
    Adopted a(lk);
    cv_.wait(a.lock, std::move(pred));
  }
  template <class Rep, class Period>
  std::cv_status wait_for(MutexLock<Mutex>& lk, const std::chrono::duration<Rep, Period>& d) {
    Adopted a(lk);
    return cv_.wait_for(a.lock, d);
  }
  template <class Rep, class Period, class Pred>
  bool wait_for(MutexLock<Mutex>& lk, const std::chrono::duration<Rep, Period>& d, Pred pred) {
    Adopted a(lk);
    return cv_.wait_for(a.lock, d, std::move(pred));
  }
  template <class Clock, class Duration>
  std::cv_status wait_until(MutexLock<Mutex>& lk, const std::chrono::time_point<Clock, Duration>& t) {
    Adopted a(lk);
    return cv_.wait_until(a.lock, t);
  }
  template <class Clock, class Duration, class Pred>
  bool wait_until(MutexLock<Mutex>& lk, const std::chrono::time_point<Clock, Duration>& t, Pred pred) {
    Adopted a(lk);
    return cv_.wait_until(a.lock, t, std::move(pred));
  }

 private:
  // The held std::mutex as the std::unique_lock the standard wait takes,
  // handed back (still held) at the end of the wait, even when the
  // predicate throws.
  struct Adopted {
    explicit Adopted(MutexLock<Mutex>& lk) : lock(lk.mutex()->mu_, std::adopt_lock) {}
    ~Adopted() { lock.release(); }
    std::unique_lock<std::mutex> lock;
  };

  std::condition_variable cv_;
};

}  // namespace zelbo::tolm::common
