// Timed executor: one timer thread keeps closures in deadline order and, when
// each is due, hands it to an executor or runs it itself.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "common/executor/executor.h"
#include "common/executor/thread_owner.h"
#include "common/mutex.h"

namespace zelbo::tolm::common {

class TimedExecutor : public ThreadOwner {
 public:
  ~TimedExecutor() override = default;

  // True when the closure `id` was removed before it was taken for running:
  // it will never run. False for 0, for ids that ran, are running, are about
  // to run, were cancelled or discarded. Never waits.
  virtual bool Cancel(uint64_t id) = 0;

  // Schedules `fn` to run once at `when` or as soon as possible after it.
  // Closures with equal deadlines run in the order they were scheduled.
  // Returns the closure's id (from 1 upwards), or 0 when the timer is stopped
  // or shut down; `fn` is then left untouched with the caller.
  virtual uint64_t DoExecuteAt(const std::string_view& site, int line, std::chrono::steady_clock::time_point when,
                               std::function<void()>&& fn) = 0;
};

// Closures go to `executor_` when it is set (it must outlive the timer's
// thread), else they run on the timer thread. The timer thread is named
// "exec-timer:<k>".
class TimedExecutorImpl : public TimedExecutor {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TimedExecutorImpl(Executor* executor);
  // Join, dropping what is still scheduled.
  ~TimedExecutorImpl() override;

  TimedExecutorImpl(const TimedExecutorImpl&) = delete;
  TimedExecutorImpl& operator=(const TimedExecutorImpl&) = delete;

  // Starts the timer thread; 0, also when it runs already. -1 after
  // Shutdown. A joined timer can be started again.
  int Start() override;
  // Sets the stop flag and wakes the thread. Closures already due when the
  // thread wakes still run or are handed over; later ones wait for Join.
  void Stop() override;
  // Stop, wait for the thread, clear the stop flag and discard every closure
  // still scheduled, unrun.
  void Join() override;
  // Join; afterwards nothing is accepted and Start fails.
  void Shutdown() override;

  bool Cancel(uint64_t id) override;
  uint64_t DoExecuteAt(const std::string_view& site, int line, Clock::time_point when,
                       std::function<void()>&& fn) override;

  // Closures scheduled and not yet taken.
  size_t ScheduledCount();

 private:
  struct Task {
    uint64_t id;
    std::function<void()> fn;
    std::string_view site;
    int32_t line;
  };

  void Routine();
  void Dispatch(Task& task);

  Executor* executor_;
  Mutex mutex_;
  CondVar cond_;
  uint64_t last_id_ GUARDED_BY(mutex_) = 0;
  std::multimap<Clock::time_point, Task> tasks_ GUARDED_BY(mutex_);
  absl::flat_hash_map<uint64_t, Clock::time_point> task_deadlines_ GUARDED_BY(mutex_);
  std::thread thread_;
  std::atomic<bool> stop_{false};  // written under mutex_
  bool shutdown_ GUARDED_BY(mutex_) = false;

  static std::atomic<uint32_t> s_index_;
};

// A timer whose due closures go to `executor`; not started.
std::unique_ptr<TimedExecutor> NewTimer(Executor* executor);
// A timer whose due closures run on its own thread; not started.
std::unique_ptr<TimedExecutor> NewTimer();

}  // namespace zelbo::tolm::common
