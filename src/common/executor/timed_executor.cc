#include "common/executor/timed_executor.h"

#include <fmt/format.h>

#include <vector>

#include "common/executor/os_thread.h"
#include "common/mutex.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::common {

std::atomic<uint32_t> TimedExecutorImpl::s_index_{0};

TimedExecutorImpl::TimedExecutorImpl(Executor* executor) : executor_(executor) {}

TimedExecutorImpl::~TimedExecutorImpl() { Join(); }

int TimedExecutorImpl::Start() {
  MutexLock lk(mutex_);
  if (shutdown_) {
    return -1;
  }
  if (!thread_.joinable()) {
    thread_ = std::thread([this] { Routine(); });
  }
  return 0;
}

void TimedExecutorImpl::Stop() {
  MutexLock lk(mutex_);
  stop_.store(true);
  cond_.notify_all();
}

void TimedExecutorImpl::Join() {
  Stop();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      // A closure on the timer thread cannot wait for its own thread.
      return;
    }
    thread_.join();
  }
  std::multimap<Clock::time_point, Task> dropped;
  {
    MutexLock lk(mutex_);
    dropped.swap(tasks_);
    task_deadlines_.clear();
    stop_.store(false);
  }
  if (!dropped.empty()) {
    TLOG_INFO(common_logger, "timer joined, {} scheduled tasks dropped", dropped.size());
  }
  // The closures are destroyed here, without the lock.
}

void TimedExecutorImpl::Shutdown() {
  {
    MutexLock lk(mutex_);
    shutdown_ = true;
  }
  Join();
}

bool TimedExecutorImpl::Cancel(uint64_t id) {
  std::function<void()> victim;
  {
    MutexLock lk(mutex_);
    auto dit = task_deadlines_.find(id);
    if (dit == task_deadlines_.end()) {
      return false;
    }
    const Clock::time_point task_tp = dit->second;
    task_deadlines_.erase(dit);
    auto range = tasks_.equal_range(task_tp);
    for (auto it = range.first; it != range.second; ++it) {
      const Clock::time_point task_time_point = it->first;
      TOLM_ASSERT(task_tp == task_time_point);
      if (it->second.id == id) {
        victim = std::move(it->second.fn);
        tasks_.erase(it);
        break;
      }
    }
    if (!victim) {
      return false;
    }
  }
  // Destroyed here, unrun and without the lock.
  return true;
}

uint64_t TimedExecutorImpl::DoExecuteAt(const std::string_view& site, int line, Clock::time_point when,
                                        std::function<void()>&& fn) {
  MutexLock lk(mutex_);
  if (stop_.load() || shutdown_) {
    return 0;
  }
  uint64_t id = ++last_id_;
  task_deadlines_.emplace(id, when);
  auto it = tasks_.emplace_hint(tasks_.upper_bound(when), when, Task{id, std::move(fn), site, line});
  if (it == tasks_.begin()) {
    // A new earliest deadline: the thread starts a new wait.
    cond_.notify_one();
  }
  return id;
}

size_t TimedExecutorImpl::ScheduledCount() {
  MutexLock lk(mutex_);
  return tasks_.size();
}

void TimedExecutorImpl::Dispatch(Task& task) {
  if (executor_ == nullptr) {
    task.fn();
    return;
  }
  std::string_view site = task.site;
  int line = task.line;
  bool queued = executor_->DoExecute(site, line, [fn = std::move(task.fn)]() { fn(); });
  if (!queued) {
    TLOG_LIMIT(common_logger, warning, 60, 10, "executor stopped, due task of {}:{} dropped", os_thread::BaseName(site),
               line);
  }
}

void TimedExecutorImpl::Routine() {
  os_thread::SetSelfName(fmt::format("exec-timer:{}", s_index_.fetch_add(1) + 1));
  MutexLock lk(mutex_);
  for (;;) {
    // Sleep until the earliest closure is due, a new earliest one arrives,
    // or Stop.
    while (!stop_.load()) {
      if (tasks_.empty()) {
        cond_.wait(lk);
        continue;
      }
      Clock::time_point first = tasks_.begin()->first;
      if (first <= Clock::now()) {
        break;
      }
      cond_.wait_until(lk, first);
    }
    // Take one due closure at a time, so a closure running on this thread
    // can still cancel another one that is due as well.
    if (tasks_.empty() || tasks_.begin()->first > Clock::now()) {
      if (stop_.load()) {
        return;
      }
      continue;
    }
    auto node = tasks_.extract(tasks_.begin());
    task_deadlines_.erase(node.mapped().id);
    lk.unlock();
    Dispatch(node.mapped());
    node = {};  // the closure dies before the lock is retaken
    lk.lock();
  }
}

std::unique_ptr<TimedExecutor> NewTimer(Executor* executor) { return std::make_unique<TimedExecutorImpl>(executor); }

std::unique_ptr<TimedExecutor> NewTimer() { return std::make_unique<TimedExecutorImpl>(nullptr); }

}  // namespace zelbo::tolm::common
