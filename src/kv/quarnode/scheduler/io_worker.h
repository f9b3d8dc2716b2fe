// The I/O worker: one CPU-pinned thread that busy-polls its routines and
// runs the actions posted to it. All slot and region state bound to a worker
// is touched only on that worker's thread, so it needs no lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "kv/quarnode/scheduler/ioaction.h"

namespace zelbo::tolm::kv::qn::scheduler {

// What a worker polls in every turn of its loop. Every call runs on the
// worker's thread.
class Routine {
 public:
  virtual ~Routine() = default;
  // Once, before the loop; anything but 0 fails the worker's start.
  virtual int Init(int /*worker_index*/) { return 0; }
  // Once per turn; the number of items of work handled (0 or less: none).
  virtual int CycleRun() = 0;
  // Once, after the loop, in reverse registration order. Not called when
  // any routine's Init failed.
  virtual void Destroy() {}
};

class IoWorker {
 public:
  // Called once, on the worker thread, with the index and the first
  // non-zero Init result of the routines (0 when all succeeded).
  using InitDone = std::function<void(uint32_t, int)>;

  // `queue_depth` nodes of the action queue are preallocated; the queue
  // grows past them when needed, so posting never fails for want of room.
  IoWorker(uint32_t index, uint32_t queue_depth);
  // Stops and joins the thread, deletes the routines in registration order
  // and frees every action still queued without running it (its closure is
  // destroyed).
  ~IoWorker();
  IoWorker(const IoWorker&) = delete;
  IoWorker& operator=(const IoWorker&) = delete;

  // Before Start, on the starting thread.
  void AddRoutine(std::unique_ptr<Routine>&& routine);
  // Launches the thread and returns without waiting for it. A second call
  // returns error 114 "Worker thread already started.". An empty `init_done`
  // fails the assertion "init_done".
  common::Error Start(InitDone init_done);

  // Posts an action; any thread. False when the worker has been stopped:
  // the closure is then destroyed without running. An empty closure fails
  // the assertion "_callable". Actions posted by one thread run in order.
  bool Schedule(std::string_view caller, int line, std::function<void()>&& closure);
  // Defers an action into the worker's own completion queue, run after the
  // posted actions of a turn: every one deferred before that phase began, in
  // order, while the phase is within its time budget (one deferred by a
  // completion waits for the next turn). Worker thread only. False (nothing
  // queued) once stopped.
  bool ScheduleComplete(std::string_view caller, int line, std::function<void()>&& closure);

  // Asks the loop to leave after its current turn; any thread. Once the
  // loop has left, the worker's thread frees every action still queued
  // without running it (its closure is destroyed).
  void Stop();
  // Stop, then wait for the thread. On the worker's own thread it raises the
  // resource-deadlock error instead.
  void Join();

  uint32_t index() const { return index_; }
  // How long since the loop last began a turn, read from the time each turn
  // publishes (never by posting to the worker, which a held worker would
  // not run); zero while the loop does not run. Any thread; a few ms coarse.
  std::chrono::nanoseconds SinceLastTurn() const;
  // The thread's name, "ioworker:<index>".
  std::string Name() const;

  // The worker whose thread calls, or null.
  // The time a phase may take before its next action waits for the next
  // turn (500 us); 0 or less restores it. Tests of the turn order use a
  // budget no preemption of a loaded host reaches.
  static void SetPhaseBudgetForTest(std::chrono::nanoseconds budget);
  // How long a worker that has had nothing to do for the idle spin
  // (IdleSpinFromEnv, 1 ms by default) sleeps each turn after, at first
  // (IdleTurnSleep): 0 (the default) busy-polls. Servers of the
  // test suite, many on a few cores, set it (QUARNODE_IO_IDLE_SLEEP_US), so
  // that their idle workers leave the CPUs to the rest. Read by a worker
  // when its loop starts; returns the sleep before.
  static std::chrono::microseconds SetIdleSleep(std::chrono::microseconds sleep);
  // The sleep QUARNODE_IO_IDLE_SLEEP_US asks: microseconds, 0..10000; any
  // other value (or none) is 0.
  static std::chrono::microseconds IdleSleepFromEnv(const char* value);
  // How long a worker finds nothing to do before its idle sleeps begin
  // (with an idle sleep set): QUARNODE_IO_IDLE_SPIN_US, microseconds,
  // 0..1000000; any other value (or none) is the 1 ms default. Servers of
  // the test suite, whose light loads leave gaps of a fraction of that
  // between calls, sleep sooner.
  static std::chrono::microseconds IdleSpinFromEnv(const char* value);
  // The sleep of one idle turn, `idle` after the last work, with the idle
  // sleep `base`: the base at first, then an eighth of the quiet so far, at
  // most eight times the base. A worker idle for long wakes far less often,
  // and what is posted to it waits at most an eighth of the quiet before it.
  static std::chrono::nanoseconds IdleTurnSleep(std::chrono::microseconds base, std::chrono::nanoseconds idle);

  static IoWorker* GetTlsWorker();
  // That worker's index, -1 on any other thread.
  static int GetTlsIndex();

 private:
  void ThreadMain(InitDone init_done);
  void SetThreadAttr();
  int InitRoutines();
  void Run();
  int CycleRoutines();
  int ConsumeAction(int max_actions, uint64_t start_ns);
  int ResponseAction(int max_actions, uint64_t start_ns);
  void DestroyRoutines();
  // Frees every queued action without running it.
  void DropQueued();

  uint32_t index_;
  std::atomic<bool> stop_{false};
  // CLOCK_MONOTONIC_COARSE at the start of the loop's latest turn; 0 while
  // the loop does not run. The coarse clock costs a turn a few ns.
  std::atomic<uint64_t> turn_ns_{0};
  std::atomic<int> posting_{0};  // Schedule calls between their flag check and their push
  bool started_ = false;         // Start launched the thread (once per worker)
  std::thread thread_;
  // The posted actions: a lock-free queue, defined in the .cc so that the
  // users of this header do not parse Boost.Lockfree.
  struct ActionQueue;
  std::unique_ptr<ActionQueue> actions_;
  // Held by value: a write's completion step costs no allocation of its own.
  std::deque<IOAction> completions_;
  std::vector<std::unique_ptr<Routine>> routines_;
};

}  // namespace zelbo::tolm::kv::qn::scheduler
