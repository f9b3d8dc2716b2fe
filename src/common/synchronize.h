// One-shot hand-off of a value from a producer (a posted closure, an RPC
// callback) to one waiting thread.
//
//   auto sync = std::make_shared<common::Synchronize<int>>();
//   executor->DoExecute(__FILE__, __LINE__, [sync] { sync->SetValue(42); });
//   std::optional<int> v = sync->WaitValue();
#pragma once

#include <chrono>
#include <optional>
#include <tuple>
#include <utility>

#include "common/mutex.h"

namespace zelbo::tolm::common {

template <typename T>
class Synchronize {
 public:
  Synchronize() = default;
  Synchronize(const Synchronize&) = delete;
  Synchronize& operator=(const Synchronize&) = delete;

  // Never waits: a producer that was dropped without handing anything over
  // (its closure destroyed unrun) must not block whoever drops the last
  // reference.
  ~Synchronize() = default;

  // Hands over `value`; only the first hand-over counts, later ones are
  // dropped.
  void SetValue(T value) {
    MutexLock lk(mutex_);
    if (ready_) {
      return;
    }
    value_.emplace(std::move(value));
    ready_ = true;
    cond_.notify_one();
  }

  // Hands over "no value": the work failed before producing one.
  void SetValue() {
    MutexLock lk(mutex_);
    if (ready_) {
      return;
    }
    ready_ = true;
    cond_.notify_one();
  }

  // Ends every wait, present or future, without a value.
  void Stop() {
    MutexLock lk(mutex_);
    stopped_ = true;
    cond_.notify_all();
  }

  // Blocks until the hand-over (or Stop); returns the value moved out, or
  // empty after a no-value hand-over or Stop.
  std::optional<T> WaitValue() {
    MutexLock lk(mutex_);
    cond_.wait(lk, [this]() EXCLUSIVE_LOCKS_REQUIRED(mutex_) { return ready_ || stopped_; });
    return TakeLocked();
  }

  // Like WaitValue but gives up after `limit`. Returns (value or empty,
  // timed_out): (value, false) after a hand-over, (empty, false) after a
  // no-value hand-over or Stop, (empty, true) when the limit passed first.
  template <typename Rep, typename Period>
  std::tuple<std::optional<T>, bool> WaitForValue(std::chrono::duration<Rep, Period> limit) {
    MutexLock lk(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool done =
        cond_.wait_until(lk, deadline, [this]() EXCLUSIVE_LOCKS_REQUIRED(mutex_) { return ready_ || stopped_; });
    if (!done) {
      return {std::nullopt, true};
    }
    return {TakeLocked(), false};
  }

 private:
  std::optional<T> TakeLocked() EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    if (stopped_ || !value_.has_value()) {
      return std::nullopt;
    }
    return std::optional<T>(std::move(*value_));
  }

  Mutex mutex_;
  CondVar cond_;
  std::optional<T> value_ GUARDED_BY(mutex_);
  bool stopped_ GUARDED_BY(mutex_) = false;
  bool ready_ GUARDED_BY(mutex_) = false;
};

}  // namespace zelbo::tolm::common
