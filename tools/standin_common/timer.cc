/*
 * Keeps tasks in a multimap sorted by due time, so the loop looks only at the first entry.
 * Schedule and Stop wake the loop through cv_. mu_ is released around each task call, so a task
 * may itself call Schedule.
 */
#include "tools/standin_common/timer.h"

#include <utility>

#include "common/mutex.h"

namespace zelbo::tolm::tools::standin_common {

Timer::~Timer() { Stop(); }

void Timer::Start() {
  common::MutexLock l(mu_);
  thread_ = std::thread([this] { Loop(); });
}

void Timer::Schedule(std::chrono::milliseconds delay, std::function<void()> task) {
  {
    common::MutexLock l(mu_);
    if (!stopped_) {
      tasks_.emplace(Clock::now() + delay, std::move(task));
      cv_.notify_all();
      return;
    }
  }
  task();
}

void Timer::Stop() {
  std::multimap<Clock::time_point, std::function<void()>> left;
  std::thread t;
  {
    common::MutexLock l(mu_);
    if (stopped_) return;
    stopped_ = true;
    cv_.notify_all();
    t = std::move(thread_);
  }
  // Joined without the lock, which Loop needs to see stopped_ and leave.
  if (t.joinable()) t.join();
  {
    common::MutexLock l(mu_);
    left.swap(tasks_);
  }
  for (auto& [due, task] : left) task();
}

size_t Timer::pending() const {
  common::MutexLock l(mu_);
  return tasks_.size();
}

void Timer::Loop() {
  common::MutexLock l(mu_);
  while (!stopped_) {
    if (tasks_.empty()) {
      cv_.wait(l);
      continue;
    }
    auto first = tasks_.begin();
    if (first->first > Clock::now()) {
      // The loop starts over after waking, as an earlier task may have come in.
      cv_.wait_until(l, first->first);
      continue;
    }
    std::function<void()> task = std::move(first->second);
    tasks_.erase(first);
    l.unlock();
    task();
    l.lock();
  }
}

}  // namespace zelbo::tolm::tools::standin_common
