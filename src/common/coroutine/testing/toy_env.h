// A coroutine environment for tests: a closure queue and a timer on a
// manual clock, both driven by the test's thread. Closures may be queued
// from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "common/coroutine/coroutine.h"

namespace zelbo::tolm::common::coroutine::test {

class ToyEnv : public CoroutineEnv {
 public:
  static constexpr int kBusy = 12530;

  int AddTimer(std::function<void()>&& fn, uint32_t ms) override {
    std::lock_guard<std::mutex> l(mu_);
    timers_.emplace(now_ms_ + ms, std::move(fn));
    return 0;
  }
  int Run(std::function<void()>&& fn) override {
    std::lock_guard<std::mutex> l(mu_);
    if (refuse_runs_ > 0) {
      --refuse_runs_;
      return kBusy;
    }
    queue_.push_back(std::move(fn));
    return 0;
  }
  void RunResume(std::function<void()>&& fn) override {
    std::lock_guard<std::mutex> l(mu_);
    queue_.push_back(std::move(fn));
  }

  // The next `n` Run calls are refused with 12530.
  void RefuseRuns(int n) {
    std::lock_guard<std::mutex> l(mu_);
    refuse_runs_ = n;
  }
  // Runs queued closures (also those they queue) until none is left; the
  // number run. An exception from a closure reaches the caller, the closure
  // already removed.
  int Drain() {
    int n = 0;
    while (RunOne()) ++n;
    return n;
  }
  bool RunOne() {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (queue_.empty()) return false;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
    return true;
  }
  // Throws the queued closures away unrun.
  void DropQueued() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard<std::mutex> l(mu_);
      dropped.swap(queue_);
    }
  }
  // Moves the clock on, firing (and then destroying) each timer due, in
  // deadline order, and draining the queue after each.
  void Advance(uint64_t ms) {
    uint64_t until;
    {
      std::lock_guard<std::mutex> l(mu_);
      until = now_ms_ + ms;
    }
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> l(mu_);
        auto it = timers_.begin();
        if (it == timers_.end() || it->first > until) {
          now_ms_ = until;
          return;
        }
        now_ms_ = it->first;
        fn = std::move(it->second);
        timers_.erase(it);
      }
      fn();
      fn = nullptr;
      Drain();
    }
  }
  size_t Queued() {
    std::lock_guard<std::mutex> l(mu_);
    return queue_.size();
  }
  // Deadlines of the pending timers, soonest first.
  std::vector<uint64_t> TimerDeadlines() {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<uint64_t> out;
    for (const auto& [at, fn] : timers_) out.push_back(at);
    return out;
  }
  uint64_t NowMs() {
    std::lock_guard<std::mutex> l(mu_);
    return now_ms_;
  }

 private:
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  std::multimap<uint64_t, std::function<void()>> timers_;
  uint64_t now_ms_ = 0;
  int refuse_runs_ = 0;
};

}  // namespace zelbo::tolm::common::coroutine::test
