// Reader / upgrader / writer spin lock in one 32-bit word, for critical
// sections of a few instructions (shard locks of the parallel maps, small
// shared tables).
//
// Nothing here sleeps: a holder must never block or wait while holding it.
// Writers are preferred: once a writer has announced itself, new shared and
// upgrade holders wait until it has released. The lock is not recursive in
// any mode.
//
// The method names follow the standard Lockable / SharedLockable concepts, so
// std::unique_lock, std::shared_lock and std::scoped_lock work with it; the
// members it guards are checked when it is held through common::MutexLock
// (common/mutex.h), SharedLock or UpgradeLock.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/thread_annotations.h"

namespace zelbo::tolm::common {

class LOCKABLE SharedSpinLock {
 public:
  // State word layout.
  static constexpr uint32_t kHolderMask = 0x7FFF;        // shared + upgrade holders
  static constexpr uint32_t kUpgradeBit = 0x8000;        // an upgrade holder exists
  static constexpr uint32_t kWriterUnit = 0x10000;       // one announced writer
  static constexpr uint32_t kWriterMask = 0x7FFF0000;    // announced writers
  static constexpr uint32_t kExclusiveBit = 0x80000000;  // a writer holds the lock

  SharedSpinLock() = default;
  SharedSpinLock(const SharedSpinLock&) = delete;
  SharedSpinLock& operator=(const SharedSpinLock&) = delete;

  // Exclusive mode: announces a writer, then waits until no holder is left.
  void lock() EXCLUSIVE_LOCK_FUNCTION() {
    state_.fetch_add(kWriterUnit, std::memory_order_relaxed);
    for (;;) {
      uint32_t expected = state_.load(std::memory_order_relaxed) & kWriterMask;
      if (state_.compare_exchange_weak(expected, expected + kExclusiveBit, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        break;
      }
    }
    SetOwner();
  }
  // Takes the exclusive mode only when nobody holds the lock in any mode.
  bool try_lock() EXCLUSIVE_TRYLOCK_FUNCTION(true) {
    uint32_t expected = state_.load(std::memory_order_relaxed) & kWriterMask;
    if (!state_.compare_exchange_strong(expected, expected + kWriterUnit + kExclusiveBit, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
      return false;
    }
    SetOwner();
    return true;
  }
  // Clears the exclusive bit and withdraws the writer's announcement in one
  // step (adding 0x7FFF0000 modulo 2^32). Also releases an upgraded hold.
  void unlock() UNLOCK_FUNCTION() { state_.fetch_add(kWriterMask, std::memory_order_release); }

  // Shared mode: waits while any writer is announced or holds the lock.
  void lock_shared() SHARED_LOCK_FUNCTION() {
    for (;;) {
      uint32_t expected = state_.load(std::memory_order_relaxed) & 0xFFFF;
      if (state_.compare_exchange_weak(expected, expected + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
        return;
      }
    }
  }
  bool try_lock_shared() SHARED_TRYLOCK_FUNCTION(true) {
    uint32_t cur = state_.load(std::memory_order_relaxed);
    while ((cur & 0xFFFF0000) == 0) {
      if (state_.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }
  void unlock_shared() UNLOCK_FUNCTION() { state_.fetch_sub(1, std::memory_order_release); }

  // Upgrade mode: one upgrade holder at a time, shared holders may still
  // enter; it can later be raised to exclusive without letting another
  // writer in between.
  void lock_upgrade() SHARED_LOCK_FUNCTION() {
    for (;;) {
      uint32_t expected = state_.load(std::memory_order_relaxed) & kHolderMask;
      if (state_.compare_exchange_weak(expected, expected + kUpgradeBit + 1, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return;
      }
    }
  }
  bool try_lock_upgrade() SHARED_TRYLOCK_FUNCTION(true) {
    uint32_t cur = state_.load(std::memory_order_relaxed);
    while ((cur & ~kHolderMask) == 0) {
      if (state_.compare_exchange_weak(cur, cur + kUpgradeBit + 1, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }
  void unlock_upgrade() UNLOCK_FUNCTION() { state_.fetch_sub(kUpgradeBit + 1, std::memory_order_release); }

  // Raises the caller's upgrade hold to exclusive: announces a writer (which
  // keeps new holders out) and waits until the caller is the only holder.
  void unlock_upgrade_and_lock() UNLOCK_FUNCTION() EXCLUSIVE_LOCK_FUNCTION() {
    state_.fetch_add(kWriterUnit, std::memory_order_relaxed);
    for (;;) {
      uint32_t w = state_.load(std::memory_order_relaxed) & kWriterMask;
      uint32_t expected = w | kUpgradeBit | 1;
      if (state_.compare_exchange_weak(expected, w | kExclusiveBit, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        break;
      }
    }
    SetOwner();
  }
  // Lowers the caller's exclusive hold to upgrade mode in one step: drops the
  // exclusive bit and the caller's writer announcement and takes the upgrade
  // bit with one holder. Shared holders may enter again unless another writer
  // is announced; no writer gets in between.
  void unlock_and_lock_upgrade() UNLOCK_FUNCTION() SHARED_LOCK_FUNCTION() {
    state_.fetch_add(kUpgradeBit + 1 - kExclusiveBit - kWriterUnit, std::memory_order_release);
  }

  // Diagnosis: the raw state word and the kernel thread id of the last
  // exclusive holder (never cleared).
  uint32_t state() const { return state_.load(std::memory_order_relaxed); }
  int32_t owner() const { return owner_.load(std::memory_order_relaxed); }

  // The calling thread's kernel thread id, cached per thread.
  static int32_t GetTid();

 private:
  void SetOwner() { owner_.store(GetTid(), std::memory_order_relaxed); }

  std::atomic<uint32_t> state_{0};
  std::atomic<int32_t> owner_{0};
};

// Holds a SharedSpinLock in shared mode. lock()/unlock() retake and release
// it, so a condition variable (boost::condition_variable_any) can drop the
// hold while it waits.
class SCOPED_LOCKABLE SharedLock {
 public:
  explicit SharedLock(SharedSpinLock& lock) SHARED_LOCK_FUNCTION(lock) : lock_(&lock) { this->lock(); }
  ~SharedLock() UNLOCK_FUNCTION() {
    if (owns_) lock_->unlock_shared();
  }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

  void lock() SHARED_LOCK_FUNCTION() {
    lock_->lock_shared();
    owns_ = true;
  }
  void unlock() UNLOCK_FUNCTION() {
    lock_->unlock_shared();
    owns_ = false;
  }
  bool owns_lock() const { return owns_; }
  SharedSpinLock* mutex() const { return lock_; }

 private:
  SharedSpinLock* lock_;
  bool owns_ = false;
};

// Holds a SharedSpinLock in upgrade mode and can raise the hold to
// exclusive and lower it back.
class SCOPED_LOCKABLE UpgradeLock {
 public:
  explicit UpgradeLock(SharedSpinLock& lock) SHARED_LOCK_FUNCTION(lock) : lock_(&lock) {
    lock_->lock_upgrade();
    owns_ = true;
  }
  ~UpgradeLock() UNLOCK_FUNCTION() {
    if (owns_) unlock();
  }
  UpgradeLock(const UpgradeLock&) = delete;
  UpgradeLock& operator=(const UpgradeLock&) = delete;

  // Raises the held upgrade mode to exclusive; does nothing when the lock is
  // not held or already exclusive.
  void upgrade() UNLOCK_FUNCTION() EXCLUSIVE_LOCK_FUNCTION() {
    if (!owns_ || exclusive_) return;
    lock_->unlock_upgrade_and_lock();
    exclusive_ = true;
  }
  // Lowers an exclusive hold back to upgrade mode; does nothing otherwise.
  void downgrade() UNLOCK_FUNCTION() SHARED_LOCK_FUNCTION() {
    if (!owns_ || !exclusive_) return;
    lock_->unlock_and_lock_upgrade();
    exclusive_ = false;
  }
  // Releases whichever mode is held.
  void unlock() UNLOCK_FUNCTION() {
    if (!owns_) return;
    if (exclusive_) {
      lock_->unlock();
    } else {
      lock_->unlock_upgrade();
    }
    owns_ = false;
    exclusive_ = false;
  }
  bool owns_lock() const { return owns_; }
  bool exclusive() const { return exclusive_; }

 private:
  SharedSpinLock* lock_;
  bool owns_ = false;
  bool exclusive_ = false;
};

}  // namespace zelbo::tolm::common
