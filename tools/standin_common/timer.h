// Runs tasks at their due time on a thread of its own. Once stopped, tasks
// still pending and tasks scheduled later run at once on the caller's
// thread, so that no delayed reply is left without its answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "common/mutex.h"

namespace zelbo::tolm::tools::standin_common {

class Timer {
 public:
  Timer() = default;
  ~Timer();  // Stop()
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Starts the thread; tasks scheduled before wait for it.
  void Start();
  // Runs `task` once `delay` has passed (tasks due at the same time in the
  // order scheduled).
  void Schedule(std::chrono::milliseconds delay, std::function<void()> task);
  // Joins the thread, then runs what is still pending in due order.
  // Repeatable.
  void Stop();
  // Tasks scheduled and not yet begun.
  size_t pending() const;

 private:
  using Clock = std::chrono::steady_clock;
  void Loop();

  mutable common::Mutex mu_;
  common::CondVar cv_;
  std::multimap<Clock::time_point, std::function<void()>> tasks_ GUARDED_BY(mu_);
  std::thread thread_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace zelbo::tolm::tools::standin_common
