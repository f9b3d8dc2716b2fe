// A region environment for tests: master version queries that wait until
// the test answers them, a clock the test moves, delayed work that runs
// only when the test fires it, and the peers version copies pull from. Any
// thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/error.h"
#include "kv/quarnode/region/region_env.h"

namespace zelbo::tolm::kv::qn::test {

class FakeRegionEnv {
 public:
  FakeRegionEnv() : state_(std::make_shared<State>()) {
    auto env = std::make_shared<region::RegionEnv>();
    std::shared_ptr<State> st = state_;
    env->query_region_version = [st](int64_t region_sn, region::RegionEnv::VersionReply reply) {
      std::lock_guard<std::mutex> l(st->mu);
      st->queried.push_back(region_sn);
      st->queries.push_back(std::move(reply));
      st->cv.notify_all();
    };
    env->now_us = [st] {
      std::lock_guard<std::mutex> l(st->mu);
      return st->now_us;
    };
    env->run_after = [st](int64_t delay_ms, std::function<void()> fn) {
      std::lock_guard<std::mutex> l(st->mu);
      st->delays.push_back(delay_ms);
      st->timers.push_back(std::move(fn));
      return true;
    };
    env->copy_pull = [st] {
      std::lock_guard<std::mutex> l(st->mu);
      return st->copy_pull;
    };
    env_ = std::move(env);
  }

  const std::shared_ptr<const region::RegionEnv>& env() const { return env_; }

  // Waits (up to 10 s) until `n` queries were asked in all: they are asked
  // from an executor thread. False when they were not.
  bool WaitQueried(size_t n) const {
    std::unique_lock<std::mutex> l(state_->mu);
    return state_->cv.wait_for(l, std::chrono::seconds(10), [&] { return state_->queried.size() >= n; });
  }
  // The regions of every query asked so far, in order.
  std::vector<int64_t> Queried() const {
    std::lock_guard<std::mutex> l(state_->mu);
    return state_->queried;
  }
  size_t PendingQueries() const {
    std::lock_guard<std::mutex> l(state_->mu);
    return state_->queries.size();
  }
  // Answers the oldest unanswered query on the calling thread, waiting up
  // to 10 s for one to be asked; false when none was.
  bool Answer(common::Error err, int64_t version) {
    region::RegionEnv::VersionReply reply;
    {
      std::unique_lock<std::mutex> l(state_->mu);
      if (!state_->cv.wait_for(l, std::chrono::seconds(10), [&] { return !state_->queries.empty(); })) return false;
      reply = std::move(state_->queries.front());
      state_->queries.pop_front();
    }
    reply(err, version);
    return true;
  }

  void AdvanceUs(int64_t us) {
    std::lock_guard<std::mutex> l(state_->mu);
    state_->now_us += us;
  }

  // What the index pulls of version copies use from now on (no peer stubs
  // until set).
  void SetCopyPull(region::CopyPullSettings pull) {
    std::lock_guard<std::mutex> l(state_->mu);
    state_->copy_pull = std::move(pull);
  }

  // The delay of every closure handed over, in order.
  std::vector<int64_t> Delays() const {
    std::lock_guard<std::mutex> l(state_->mu);
    return state_->delays;
  }
  size_t PendingTimers() const {
    std::lock_guard<std::mutex> l(state_->mu);
    return state_->timers.size();
  }
  // Runs the oldest closure not run yet on the calling thread; false when
  // none is waiting.
  bool Fire() {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> l(state_->mu);
      if (state_->timers.empty()) return false;
      fn = std::move(state_->timers.front());
      state_->timers.pop_front();
    }
    fn();
    return true;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int64_t> queried;                         // guarded by mu
    std::deque<region::RegionEnv::VersionReply> queries;  // guarded by mu
    int64_t now_us = 1000000000;                          // guarded by mu
    std::vector<int64_t> delays;                          // guarded by mu
    std::deque<std::function<void()>> timers;             // guarded by mu
    region::CopyPullSettings copy_pull;                   // guarded by mu
  };

  std::shared_ptr<State> state_;
  std::shared_ptr<const region::RegionEnv> env_;
};

}  // namespace zelbo::tolm::kv::qn::test
