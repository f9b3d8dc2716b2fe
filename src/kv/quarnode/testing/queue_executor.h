// An executor whose closures queue until the test runs them on its own
// thread; it refuses new ones on request.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <utility>

#include "common/executor/executor.h"

namespace zelbo::tolm::kv::qn::test {

class QueueExecutor : public common::Executor {
 public:
  int Start() override { return 0; }
  void Stop() override {}
  void Join() override {}
  void Shutdown() override {}
  bool DoExecute(const std::string_view&, int, std::function<void()>&& fn) override {
    std::lock_guard<std::mutex> l(mu_);
    if (refuse_) return false;
    queue_.push_back(std::move(fn));
    return true;
  }

  // Runs the oldest queued closure; false when none.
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
  // Runs what is queued and what that queues; how many ran.
  size_t Drain() {
    size_t ran = 0;
    while (RunOne()) ++ran;
    return ran;
  }
  size_t pending() {
    std::lock_guard<std::mutex> l(mu_);
    return queue_.size();
  }
  void set_refuse(bool refuse) {
    std::lock_guard<std::mutex> l(mu_);
    refuse_ = refuse;
  }

 private:
  std::mutex mu_;
  bool refuse_ = false;                      // guarded by mu_
  std::deque<std::function<void()>> queue_;  // guarded by mu_
};

}  // namespace zelbo::tolm::kv::qn::test
