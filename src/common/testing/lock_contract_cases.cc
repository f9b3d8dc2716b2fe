// Misuses of the checked lock types, one per case (-DCASE_<name>); the build
// runs clang's -Wthread-safety -Werror over each and expects the error the
// case names (common/CMakeLists.txt). Without a case, every use is correct
// and the file must compile cleanly.
#include "common/mutex.h"
#include "common/shared_mutex.h"
#include "common/shared_spin_lock.h"

namespace zelbo::tolm::common {

class Account {
 public:
  int Read() {
#ifdef CASE_read_without_lock
    return balance_;
#else
    MutexLock lk(mu_);
    return balance_;
#endif
  }

  void Deposit(int n) {
    MutexLock lk(mu_);
#ifdef CASE_write_after_unlock
    lk.unlock();
#endif
    AddLocked(n);
    cv_.notify_all();
  }

  void WaitFor(int n) {
    MutexLock lk(mu_);
#ifdef CASE_unannotated_predicate
    cv_.wait(lk, [&] { return balance_ >= n; });
#else
    cv_.wait(lk, [&]() EXCLUSIVE_LOCKS_REQUIRED(mu_) { return balance_ >= n; });
#endif
  }

  void Reset() {
#ifdef CASE_helper_without_lock
    AddLocked(-1);
#else
    MutexLock lk(mu_);
    AddLocked(-1);
#endif
  }

  int Peek() {
#ifdef CASE_std_lock_guard
    std::lock_guard lk(mu_);
    return balance_;
#else
    return Read();
#endif
  }

 private:
  void AddLocked(int n) EXCLUSIVE_LOCKS_REQUIRED(mu_) { balance_ += n; }

  Mutex mu_;
  CondVar cv_;
  int balance_ GUARDED_BY(mu_) = 0;
};

class Table {
 public:
  int Get() {
    ReaderMutexLock lk(rw_);
    return rows_;
  }
  void Set(int n) {
#ifdef CASE_write_under_reader_lock
    ReaderMutexLock lk(rw_);
#else
    MutexLock lk(rw_);
#endif
    rows_ = n;
  }
  // The spin lock: read shared, raise to exclusive before writing.
  void Bump() {
    UpgradeLock lk(spin_);
    if (hits_ > 100) return;
#ifndef CASE_write_before_upgrade
    lk.upgrade();
#endif
    hits_++;
  }
  int Hits() {
    SharedLock lk(spin_);
    return hits_;
  }
  int Files() {
    ReaderMutexLock lk(files_mu_);
    return files_;
  }
  // The recursive lock and the plain spin lock are capabilities like Mutex.
  void Add() {
#ifndef CASE_recursive_without_lock
    MutexLock lk(rmu_);
#endif
    calls_++;
  }
  int Hot() {
#ifndef CASE_spin_without_lock
    MutexLock lk(hot_mu_);
#endif
    return hot_;
  }

 private:
  RwMutex rw_;
  int rows_ GUARDED_BY(rw_) = 0;
  SharedSpinLock spin_;
  int hits_ GUARDED_BY(spin_) = 0;
  SharedMutex files_mu_;
  int files_ GUARDED_BY(files_mu_) = 0;
  RecursiveMutex rmu_;
  int calls_ GUARDED_BY(rmu_) = 0;
  SpinLock hot_mu_;
  int hot_ GUARDED_BY(hot_mu_) = 0;
};

int Use() {
  Account a;
  a.Deposit(1);
  a.WaitFor(1);
  a.Reset();
  Table t;
  t.Set(1);
  t.Bump();
  t.Add();
  return a.Peek() + t.Get() + t.Hits() + t.Files() + t.Hot();
}

}  // namespace zelbo::tolm::common
