#include "common/executor/safe_timer.h"

#include <vector>

#include "common/mutex.h"

SafeTimer::SafeTimer() {
  // Started in the body: every member must exist before the thread runs.
  thread_ = std::thread([this] { TimerThread(); });
  timer_id_ = thread_.get_id();
}

SafeTimer::~SafeTimer() { ShutDown(); }

Context* SafeTimer::AddEventAt(Clock::time_point when, Context* ctx) {
  if (ctx == nullptr) {
    return nullptr;
  }
  zelbo::tolm::common::MutexLock lk(mutex_);
  if (stop_) {
    lk.unlock();
    delete ctx;
    return nullptr;
  }
  // upper_bound keeps events with the same deadline in insertion order.
  auto it = schedule_.insert(schedule_.upper_bound(when), {when, ctx});
  events_[ctx] = it;
  if (it == schedule_.begin()) {
    cond_.notify_all();
  }
  return ctx;
}

Context* SafeTimer::AddEventAfter(int delay_ms, Context* ctx) {
  return AddEventAt(Clock::now() + std::chrono::milliseconds(delay_ms), ctx);
}

bool SafeTimer::CancelEvent(Context* ctx) {
  Context* victim = nullptr;
  {
    zelbo::tolm::common::MutexLock lk(mutex_);
    auto it = events_.find(ctx);
    if (it == events_.end()) {
      return false;
    }
    schedule_.erase(it->second);
    victim = it->first;
    events_.erase(it);
  }
  delete victim;
  return true;
}

void SafeTimer::CancelAllLocked() {
  std::vector<Context*> victims;
  victims.reserve(events_.size());
  for (auto& [ctx, pos] : events_) {
    victims.push_back(ctx);
  }
  events_.clear();
  schedule_.clear();
  // Destructors run without the lock: they may call back into the timer.
  mutex_.unlock();
  for (Context* ctx : victims) {
    delete ctx;
  }
  mutex_.lock();
}

void SafeTimer::CancelAllEvents() {
  zelbo::tolm::common::MutexLock lk(mutex_);
  CancelAllLocked();
}

void SafeTimer::ShutDown() {
  zelbo::tolm::common::MutexLock lk(mutex_);
  stop_ = true;
  cond_.notify_all();
  if (timer_id_ == std::this_thread::get_id()) {
    // Called from a Finish: the thread ends once that Finish returns and is
    // joined by another caller or the destructor.
    CancelAllLocked();
    return;
  }
  // One caller joins; the others wait for it. No lock is held across the join:
  // a Finish still running may call ShutDown (or anything else) itself.
  if (join_claimed_) {
    joined_cv_.wait(lk, [this]() EXCLUSIVE_LOCKS_REQUIRED(mutex_) { return joined_; });
  } else {
    join_claimed_ = true;
    lk.unlock();
    if (thread_.joinable()) thread_.join();
    lk.lock();
    joined_ = true;
    joined_cv_.notify_all();
  }
  // Nothing can be added any more: whatever a Finish re-armed before the
  // thread ended is deleted here.
  CancelAllLocked();
}

size_t SafeTimer::PendingCount() {
  zelbo::tolm::common::MutexLock lk(mutex_);
  return events_.size();
}

void SafeTimer::TimerThread() {
  zelbo::tolm::common::MutexLock lk(mutex_);
  while (!stop_) {
    if (schedule_.empty()) {
      cond_.wait(lk);
      continue;
    }
    auto first = schedule_.begin();
    if (first->first > Clock::now()) {
      // Woken early by a new first event or by ShutDown. The deadline is a
      // copy: wait_until reads it again after waking, and a cancel may have
      // freed the event's node meanwhile.
      const Clock::time_point when = first->first;
      cond_.wait_until(lk, when);
      continue;
    }
    Context* ctx = first->second;
    schedule_.erase(first);
    events_.erase(ctx);
    // Completed without the lock, so that Finish may add or cancel events.
    lk.unlock();
    ctx->Complete(0);
    lk.lock();
  }
}
