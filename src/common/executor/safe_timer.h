// A timer thread that completes heap-allocated callback objects at given
// times. The thread pool's watchdog runs on one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "common/mutex.h"

// A callback object. Created with new and handed to a SafeTimer, which owns
// it from then on: it is either completed (Finish, then deleted) or deleted
// unrun when cancelled or when the timer shuts down.
class Context {
 public:
  virtual void Finish(int r) = 0;
  virtual ~Context() = default;
  // Runs Finish(r) and deletes this object.
  virtual void Complete(int r) {
    Finish(r);
    delete this;
  }
};

class SafeTimer {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the timer thread.
  SafeTimer();
  // Shuts the timer down if the owner has not done so.
  virtual ~SafeTimer();

  SafeTimer(const SafeTimer&) = delete;
  SafeTimer& operator=(const SafeTimer&) = delete;

  // Schedules `ctx` to complete at `when`; events with equal deadlines
  // complete in the order they were added. Returns `ctx`, or null after
  // ShutDown, in which case `ctx` has been deleted. A context may be pending
  // in one event at a time. Any thread may call it, also a Finish running on
  // the timer thread.
  Context* AddEventAt(Clock::time_point when, Context* ctx);
  // AddEventAt(now + delay_ms); a negative delay means "due now".
  Context* AddEventAfter(int delay_ms, Context* ctx);

  // True when `ctx` was pending: it is deleted and never finished. False when
  // it has been taken for completion, was cancelled, or was never added.
  bool CancelEvent(Context* ctx);

  // Deletes every pending context without finishing it.
  void CancelAllEvents();

  // Stops the timer thread, waits for it and deletes every context still
  // pending. Later AddEventAt calls delete their context. Idempotent. Called
  // from a Finish it does not wait (the thread ends after that Finish).
  void ShutDown();

  size_t PendingCount();

 private:
  void TimerThread();
  void CancelAllLocked() EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  using Schedule = std::multimap<Clock::time_point, Context*>;

  zelbo::tolm::common::Mutex mutex_;
  zelbo::tolm::common::CondVar cond_;
  zelbo::tolm::common::CondVar joined_cv_;
  bool stop_ GUARDED_BY(mutex_) = false;
  bool join_claimed_ GUARDED_BY(mutex_) = false;
  bool joined_ GUARDED_BY(mutex_) = false;
  std::thread thread_;        // joined by the caller that claimed the join
  std::thread::id timer_id_;  // set before any event can run
  Schedule schedule_ GUARDED_BY(mutex_);
  std::map<Context*, Schedule::iterator> events_ GUARDED_BY(mutex_);
};
