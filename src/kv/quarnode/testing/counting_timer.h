// A timer that records the delay of every closure armed on it and runs none.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/executor/timed_executor.h"

namespace zelbo::tolm::kv::qn::test {

class CountingTimer : public common::TimedExecutor {
 public:
  int Start() override { return 0; }
  void Stop() override {}
  void Join() override {}
  void Shutdown() override {}
  bool Cancel(uint64_t) override { return false; }
  uint64_t DoExecuteAt(const std::string_view&, int, std::chrono::steady_clock::time_point when,
                       std::function<void()>&&) override {
    std::lock_guard<std::mutex> l(mu_);
    delays_.push_back(when - std::chrono::steady_clock::now());
    return delays_.size();
  }
  // The delays from arming to the due time, in arming order.
  std::vector<std::chrono::steady_clock::duration> delays() {
    std::lock_guard<std::mutex> l(mu_);
    return delays_;
  }

 private:
  std::mutex mu_;
  std::vector<std::chrono::steady_clock::duration> delays_;  // guarded by mu_
};

}  // namespace zelbo::tolm::kv::qn::test
