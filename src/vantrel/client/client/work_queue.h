// The client's job queues: bounded, preallocated lock-free queues, one per
// priority, drained by the event loop; an unbounded list for resumptions,
// which must never be refused; and timers on the calling thread's
// LocalTimer. Boost.Lockfree stays in the source.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace zelbo::tolm::vantrel::client {

enum JobPrio : uint32_t {
  kJobPrio0 = 0,  // the client's own work: coroutine starts and resumptions
  kJobPrio1 = 1,  // jobs of the blocked callers
  kJobPrioNum = 2,
};

class WorkQueue {
 public:
  // Jobs each priority holds while nobody drains it.
  static uint32_t Capacity(JobPrio prio);

  WorkQueue();
  // Jobs still queued are destroyed unrun.
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Any thread. Queues a heap copy of `job` without allocating a queue
  // node; false (the copy destroyed) when the priority is unknown or full.
  bool SubmitJob(const std::function<void()>& job, JobPrio prio);
  bool SubmitJob(std::function<void()>&& job, JobPrio prio);
  // Any thread. A resumption: into the priority-0 queue, or when that is
  // full onto an unbounded list; it runs in its turn, right after the jobs
  // queued before it, however often the queue fills again meanwhile.
  void SubmitResume(std::function<void()>&& job);

  // The loop thread: arms a timer (a TimerCtx, which frees itself when
  // fired or cancelled) on this thread's LocalTimer; its id.
  uint64_t AddTimer(uint64_t ms, const std::function<void()>& fn);

  // The thread that armed them: frees this queue's pending timers of that
  // thread unfired (a stopped loop abandons its timers).
  void CancelTimers();

  // The loop thread: fires due timers, then makes n attempts, each running
  // one job of priority 0 (the queue and the overflow list in arrival
  // order) or, with none, of priority 1. Returns the timers fired plus the jobs run.
  uint64_t Process(uint64_t n);
  // The loop thread, once the loop has stopped: up to n jobs of priority 0
  // (in the same order) and nothing else, no timer and no
  // caller's job. Returns the jobs run.
  uint64_t ProcessOwn(uint64_t n);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelbo::tolm::vantrel::client
