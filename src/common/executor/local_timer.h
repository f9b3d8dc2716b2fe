// A per-thread timer list driven by its owner's polling loop: timers fire on
// the owning thread when it calls Process. No thread, no lock.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <map>
#include <utility>

namespace zelbo::tolm::common {

// Callback of a local timer; one context may serve several timers and tells
// them apart by id. The timer never owns or deletes a context.
class LocalTimerContext {
 public:
  virtual ~LocalTimerContext() = default;
  // The timer `id` expired.
  virtual void Run(uint64_t id) = 0;
  // The timer `id` was cancelled with CancelTimer.
  virtual void Cancel(uint64_t id) = 0;
};

// Deadlines are nanoseconds of the process clock (PerfClock::FioNow). Every member acts on the
// instance it is called on, which must be the calling thread's own.
class LocalTimer {
 public:
  // The calling thread's instance, created on first use.
  static LocalTimer* GetInstance();
  // Deletes the calling thread's instance; pending timers are dropped without
  // calling their contexts. A later GetInstance starts afresh (ids from 1).
  static void Destroy();

  LocalTimer() = default;
  LocalTimer(const LocalTimer&) = delete;
  LocalTimer& operator=(const LocalTimer&) = delete;

  // Each returns the new timer's id (ids start at 1, never reused by one
  // instance). A deadline already taken by a pending timer is moved 1 ns
  // later, so timers asking for the same instant fire in start order.
  uint64_t StartTimer(uint64_t delay_ms, LocalTimerContext* ctx);
  uint64_t StartTimerUs(uint64_t delay_us, LocalTimerContext* ctx);
  uint64_t StartTimerAt(uint64_t at_ms, LocalTimerContext* ctx);
  uint64_t StartTimerAtUs(uint64_t at_us, LocalTimerContext* ctx);
  uint64_t StartTimerAtInternal(uint64_t at_ns, LocalTimerContext* ctx);
  uint64_t StartTimerInternal(uint64_t deadline_ns, LocalTimerContext* ctx);

  // Removes a pending timer and then calls its context's Cancel. Nothing when
  // the id is not pending.
  void CancelTimer(uint64_t id);

  // True while the timer is pending (started, not fired or cancelled).
  bool Exist(uint64_t id) const;
  // The pending timer's deadline in ns, or 0.
  uint64_t GetTimestampNs(uint64_t id) const;

  // Fires, in deadline order, every timer that was pending when the pass
  // began and whose deadline has passed. Each timer is removed just before
  // its Run, so a Run may cancel a later timer of the same pass (it then
  // gets Cancel, never Run). Timers started by a Run wait for the next pass.
  void Process();

  // Current time on the timers' clock, in nanoseconds.
  static uint64_t NowNs();

  size_t size() const { return timers_.size(); }

 private:
  struct Pending {
    uint64_t id;
    LocalTimerContext* ctx;
  };

  absl::flat_hash_map<uint64_t, uint64_t> timer_deadlines_;  // id -> deadline
  std::map<uint64_t, Pending> timers_;                       // deadline -> timer
  uint64_t next_id_ = 1;

  static thread_local LocalTimer* p_instance;
};

}  // namespace zelbo::tolm::common
