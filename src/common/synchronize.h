// One-shot hand-off of a value from a producer (a posted closure, an RPC
// callback) to one waiting thread.
//
//   auto sync = std::make_shared<common::Synchronize<int>>();
//   executor->DoExecute(__FILE__, __LINE__, [sync] { sync->SetValue(42); });
//   std::optional<int> v = sync->WaitValue();
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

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
    std::lock_guard lk(mutex_);
    if (ready_) {
      return;
    }
    value_.emplace(std::move(value));
    ready_ = true;
    cond_.notify_one();
  }

  // Hands over "no value": the work failed before producing one.
  void SetValue() {
    std::lock_guard lk(mutex_);
    if (ready_) {
      return;
    }
    ready_ = true;
    cond_.notify_one();
  }

  // Ends every wait, present or future, without a value.
  void Stop() {
    std::lock_guard lk(mutex_);
    stopped_ = true;
    cond_.notify_all();
  }

  // Blocks until the hand-over (or Stop); returns the value moved out, or
  // empty after a no-value hand-over or Stop.
  std::optional<T> WaitValue() {
    std::unique_lock lk(mutex_);
    cond_.wait(lk, [this] { return ready_ || stopped_; });
    return TakeLocked();
  }

  // Like WaitValue but gives up after `limit`. Returns (value or empty,
  // timed_out): (value, false) after a hand-over, (empty, false) after a
  // no-value hand-over or Stop, (empty, true) when the limit passed first.
  template <typename Rep, typename Period>
  std::tuple<std::optional<T>, bool> WaitForValue(std::chrono::duration<Rep, Period> limit) {
    std::unique_lock lk(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool done = cond_.wait_until(lk, deadline, [this] { return ready_ || stopped_; });
    if (!done) {
      return {std::nullopt, true};
    }
    return {TakeLocked(), false};
  }

 private:
  std::optional<T> TakeLocked() {
    if (stopped_ || !value_.has_value()) {
      return std::nullopt;
    }
    return std::optional<T>(std::move(*value_));
  }

  std::mutex mutex_;
  std::condition_variable cond_;
  std::optional<T> value_;  // guarded by mutex_
  bool stopped_ = false;    // guarded by mutex_
  bool ready_ = false;      // guarded by mutex_
};

}  // namespace zelbo::tolm::common
