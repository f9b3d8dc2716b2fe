// The dynamic executor: a minimum of worker threads, optionally growing by
// short-lived spare threads while work piles up. Tasks travel through a
// lock-free queue; a lock is taken only to wake a sleeping thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/executor/executor.h"
#include "common/shared_spin_lock.h"

namespace zelbo::tolm::common {

struct DynamicExecutorOptions {
  uint32_t min_threads;  // started by Start and kept for the executor's life
  uint32_t max_threads;  // bound including spare threads; == min for fixed size
  // A spare thread retires after this long without work.
  uint32_t spare_idle_ms = 60000;
};

// Clamps the bounds, with cap = min(hardware threads, 64): a minimum of 0 or
// above the cap becomes 2; a maximum of 0 or above the cap becomes the cap; a
// maximum below the minimum is raised to it.
void NormalizeDynamicExecutorOptions(DynamicExecutorOptions* _options);
// The same with a given number of hardware threads.
void NormalizeDynamicExecutorOptions(DynamicExecutorOptions* _options, uint32_t hardware_threads);

DynamicExecutorOptions DefaultDynamicExecutorOptions();
DynamicExecutorOptions FixedSizeExecutorOptions(uint32_t n);
DynamicExecutorOptions MinMaxDynamicExecutorOptions(uint32_t min, uint32_t max);

// Threads are named "exec-<n>:<k>" (consumers), "exec-mgr:<k>" (the manager,
// present when min < max) and "exec-spare<n>:<k>", with one process-wide
// counter k. A task that runs longer than 800 ms is reported at warning
// level with its call site (or, for an empty site, the poster's stack).
class DynamicExecutor : public Executor {
 public:
  using ClockFn = uint64_t (*)();  // nanoseconds

  // Keeps `options` as given (the factories normalise them).
  explicit DynamicExecutor(const DynamicExecutorOptions& options);
  // Shutdown.
  ~DynamicExecutor() override;

  DynamicExecutor(const DynamicExecutor&) = delete;
  DynamicExecutor& operator=(const DynamicExecutor&) = delete;

  // Creates the queues and the threads; only the first call acts. 0, or -1
  // after Shutdown.
  int Start() override;
  // Refuses new work and wakes every thread; the threads run every closure
  // accepted so far, then end. Never waits.
  void Stop() override;
  // Stop, then wait for every thread. Every closure that DoExecute accepted
  // has run when Join returns. The executor is not started again.
  void Join() override;
  // Join and release the queues.
  void Shutdown() override;

  bool DoExecute(const std::string_view& site, int line, std::function<void()>&& fn) override;

  const DynamicExecutorOptions& options() const { return options_; }
  uint32_t pending_count() const { return pending_count_.load(); }
  int32_t consumer_count() const { return consumer_count_.load(); }
  int32_t spare_count() const { return spare_count_.load(); }
  // Spare threads started and not yet joined by the manager.
  uint32_t live_spares() const { return live_spares_.load(); }

  // Test seams: the clock that times tasks, and a copy of every line of the
  // slow-task report. Set before Start.
  void SetClockForTest(ClockFn clock) { clock_ = clock; }
  void SetSlowTaskObserverForTest(std::function<void(const std::string&)> observer) {
    slow_task_observer_ = std::move(observer);
  }

 private:
  struct Task;
  struct TaskQueue;
  struct IdQueue;
  class SpareLifeCycle;

  void PutTask(Task* task);
  Task* GetTask();
  bool ProduceOne(Task* task);
  bool ConsumeOne();
  // After Stop: waits for producers still inside DoExecute, then runs what
  // they queued.
  void DrainAfterStop();
  void ReportSlowTask(uint64_t cost_ms, const Task& task);
  void FreeRecords();

  void ManageRoutine();
  void ConsumeRoutine();
  void SpareRoutine();

  DynamicExecutorOptions options_;
  std::unique_ptr<TaskQueue> task_queue_;
  std::unique_ptr<TaskQueue> free_tasks_;
  std::atomic<bool> started_{false};  // the queues exist
  std::atomic<bool> stop_{false};
  bool shutdown_ = false;
  std::atomic<int32_t> producers_{0};  // threads inside DoExecute
  // Guards no data: taken around cond_'s waits and wake-ups so that no
  // wake-up is lost.
  SharedSpinLock lock_;
  std::condition_variable_any cond_;
  std::vector<std::thread> threads_;
  std::atomic<uint32_t> pending_count_{0};
  std::atomic<uint32_t> sleeping_{0};  // threads in (or about to enter) a wait
  std::atomic<int32_t> consumer_count_{0};
  std::atomic<int32_t> spare_count_{0};
  std::atomic<uint32_t> live_spares_{0};
  std::unique_ptr<IdQueue> retired_spares_;

  ClockFn clock_;
  std::function<void(const std::string&)> slow_task_observer_;

  static std::atomic<uint32_t> s_index_;
};

std::unique_ptr<DynamicExecutor> NewDefaultExecutor();
std::unique_ptr<DynamicExecutor> NewFixedSizeExecutor(uint32_t n);
std::unique_ptr<DynamicExecutor> NewDynamicExecutor(uint32_t min, uint32_t max);

}  // namespace zelbo::tolm::common
