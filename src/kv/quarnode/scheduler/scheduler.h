// The I/O scheduler: owns the I/O workers, builds each with one routine from
// every registered factory, starts them and routes posted work to them by
// key (worker = key modulo the worker count).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "kv/quarnode/scheduler/io_worker.h"

namespace zelbo::tolm::kv::qn::scheduler {

// What configures the scheduler; the server fills it from its snapshot. The
// defaults are the configuration's defaults.
struct SchedulerOptions {
  // qn_io_threads: the workers wanted when SetWorkerCount is not called (see
  // CalculateWorkerCount).
  long io_threads = 12;
  // qn_io_queue_depth: preallocated actions per worker; below 1 Start logs
  // an error and uses 8192.
  long queue_depth = 8192;
};

class Scheduler {
 public:
  using RoutineFactory = std::function<std::unique_ptr<Routine>()>;

  // Worker count from CalculateWorkerCount(0, options.io_threads).
  explicit Scheduler(const SchedulerOptions& options = SchedulerOptions());
  // Stops and joins every worker, then deletes them in index order.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // The number of workers for `wanted` (0 or less: the configured
  // `io_threads`), capped at half the hardware threads and at least 2; a
  // configured value of 0 or less picks a count from the hardware.
  static int CalculateWorkerCount(int wanted, long io_threads);
  // The same rule with the hardware-thread count given (`hw`, 0 unknown).
  static int CalculateWorkerCount(int wanted, unsigned hw, long io_threads);

  // The hardware-thread count CalculateWorkerCount(wanted, io_threads) uses:
  // the CPUs the process may run on (affinity_list::AllowedCpuCount).
  static unsigned HardwareThreads();
  // Tests: the hardware-thread count CalculateWorkerCount(wanted) uses;
  // 0 goes back to asking the system.
  static void SetHardwareConcurrencyForTest(unsigned hw);

  // Before Start only; 0 or less goes back to the configured count.
  int SetWorkerCount(int wanted);
  int WorkerCount() const { return worker_count_; }
  const SchedulerOptions& options() const { return options_; }
  // Before Start only; an empty factory fails the assertion "factor".
  void AddRoutineFactor(RoutineFactory&& factor);

  // Builds and starts every worker and waits until each has reported its
  // routines' initialisation. Returns the first non-zero report in worker
  // index order (all workers stay built; the caller stops them), or the
  // error of a worker that could not start (all workers deleted then).
  // A second call after success does nothing.
  common::Error Start();

  // Worker key % count; any thread while started. Fails the assertion
  // "!workers_.empty()" when there is no worker.
  IoWorker* GetWorker(size_t key) const;
  // Posts the closure to GetWorker(key); false before Start has succeeded,
  // after Join, or when that worker has been stopped (the closure is
  // destroyed unrun).
  bool Schedule(size_t key, std::string_view caller, int line, std::function<void()>&& closure);

  // Every worker leaves its loop after its current turn; returns at once.
  void Stop();
  // Stop, then wait for every worker; the workers are kept.
  void Join();

  bool started() const { return started_.load(std::memory_order_acquire); }

 private:
  const SchedulerOptions options_;
  // Set once every worker is in workers_; posts before that (or after Join)
  // are refused, so another thread never reads workers_ while Start fills it.
  std::atomic<bool> started_{false};
  int32_t worker_count_;
  std::vector<RoutineFactory> factories_;
  std::vector<std::unique_ptr<IoWorker>> workers_;
};

// The process-wide scheduler, created and destroyed on the control thread.
// A second InitializeScheduler keeps the first scheduler and its options.
void InitializeScheduler(const SchedulerOptions& options = SchedulerOptions());
Scheduler* GetScheduler();
void StopScheduler();
void JoinScheduler();
// Clears the process-wide pointer, then destroys the scheduler.
void ShutdownScheduler();

}  // namespace zelbo::tolm::kv::qn::scheduler
