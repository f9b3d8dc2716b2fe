// The periodic performance report of the server to the master: one
// performance request per I/O worker and per open slot, one connection
// report, every cycle. Each cycle copies and resets the live counters on the
// workers that own them; the master's replies set the delay to the next
// cycle (60 s while none gave one). At most one cycle is scheduled or
// running at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kv/quarnode/perf/counter.h"
#include "kv/quarnode/perf/thread_counters.h"
#include "kv/quarnode/scheduler/scheduler_cell.h"
#include "kv/quarnode/scheduler/threads.h"
#include "slotmasterrpc.pb.h"
#include "store/client/common/cc_types.h"

namespace zelbo::tolm::kv::qn {
class SlotService;
struct Slot;
namespace scheduler {
class Scheduler;
}
}  // namespace zelbo::tolm::kv::qn

namespace zelbo::tolm::kv::qn::perf {

// Where a report cycle runs and whom it reports to. Every post answers
// false when refused; the closure is then dropped unrun.
struct ReportOptions {
  // Runs fn `delay` from now (the server timer).
  std::function<bool(std::chrono::seconds delay, std::function<void()>&& fn)> post_at;
  // Runs fn on the general executor, where requests are built and sent.
  std::function<bool(std::function<void()>&& fn)> post_general;
  // Runs fn on I/O worker `worker`.
  std::function<bool(size_t worker, std::function<void()>&& fn)> post_worker;
  std::function<int()> worker_count;
  // The server's slots; null: none is reported.
  const SlotService* slots = nullptr;
  // The master calls; each answers the seconds to the next report, 0 when
  // the call failed. Unset: 0.
  std::function<uint32_t(const slotmasterpb::ReportPerformanceRequest&)> report_perf;
  std::function<uint32_t(const slotmasterpb::ReportConnectionsRequest&)> report_conn;
};

// A worker's busy nanoseconds per second as a per-cent figure, at most 100.
uint32_t CpuRate(long busy_ns_per_second);

// The server's `workers`, its I/O scheduler, and the timer and general
// executor of `threads`, read at each use (the options outlive them: once
// the server cleared the cells nothing is posted and no worker is counted);
// no slot and no master until the caller sets them.
ReportOptions ServerReportOptions(std::shared_ptr<const scheduler::SchedulerCell> workers,
                                  std::shared_ptr<const executor::ThreadsCell> threads);

// What the slots' counters cover now: each cycle copies and resets them
// (ReportTask::CollectSlot), so a console reading shows the time since the
// last cycle, or since the report started before the first one. A slot
// opened later counts from its opening.
struct CounterWindow {
  bool running = false;  // a report was started (and not stopped)
  bool reset = false;    // a cycle has reset the counters
  int64_t seconds = 0;   // since that, or since the start
  uint32_t every_s = 0;  // the delay of the cycle armed last
};
CounterWindow SlotCounterWindow();

// Keeps the options and schedules the first cycle 60 seconds from now.
void StartReport(ReportOptions options);
// Stops the periodic report for good: cycles and steps that start later
// return at once; steps already under way finish.
void StopReport();
// Once no cycle or step can run any more (the timer, the workers and the
// executors are gone): forgets the options, the stop and the scheduled
// cycle, so that the next server in the process starts its report anew.
void ReleaseReport();

class ReportTask : public std::enable_shared_from_this<ReportTask> {
 public:
  // One worker's copied counters, chunk-client latencies and transport
  // statistics text.
  struct alignas(64) WorkerPerf {
    ThreadCounters counters;
    store::cc::ChunkClientLatencies latencies{};
    std::string transport_stat;
  };

  explicit ReportTask(std::shared_ptr<const ReportOptions> options) : options_(std::move(options)) {}

  // Arms one cycle `seconds` from now, unless the report stopped or a cycle
  // is scheduled or running already.
  static void ScheduleOne(uint32_t seconds);
  static void StopAll();
  // Forgets the options, the stop and the scheduled cycle, as in a process
  // that never started the report (tests, between cases, once no cycle or
  // step can run any more).
  static void ResetForTest();
  // Whether a cycle is scheduled or running; whether StopAll was called.
  static bool IsScheduled();
  static bool IsStopped();

  // One cycle: a step per worker, per slot and for the connections.
  void Report();
  void ReportWorker(int worker, uint64_t small_threshold);
  void ReportSlot(int slot_sn, uint64_t small_threshold);
  void ReportNetworkGlobal();

  // On a worker: a copy of its bucket taken before the bucket's points are
  // reset and it adopts the threshold (so a new threshold shows one cycle
  // later); reducers are copied, not reset. Also the chunk client's
  // latencies and the transport's text, whose table is reset.
  static std::shared_ptr<WorkerPerf> CollectWorker(uint64_t small_threshold);
  // On the slot's worker: a deep copy of the slot's counters; the live
  // loggers' points and every reducer start afresh, and the loggers adopt
  // the threshold.
  static std::shared_ptr<SlotCounters> CollectSlot(SlotCounters& live, uint64_t small_threshold);
  static void DumpWorker(int worker, const WorkerPerf& perf, slotmasterpb::ReportPerformanceRequest* request);
  static void DumpSlot(int slot_sn, const SlotCounters& counters, slotmasterpb::ReportPerformanceRequest* request);

  // A step of the cycle begins / ends with the seconds its reply carried.
  // The last end schedules the next cycle.
  void Opening();
  void Closure(uint32_t seconds);
  // A non-zero value is kept; 0 is ignored.
  void SetSecondsLater(uint32_t seconds);
  // The kept value, 60 while none was kept.
  uint32_t GetSecondsLater() const;

 private:
  void CollectWorkerOnWorker(int worker, uint64_t small_threshold);
  void CollectSlotOnWorker(int slot_sn, const std::shared_ptr<Slot>& slot, uint64_t small_threshold);

  const std::shared_ptr<const ReportOptions> options_;
  std::atomic<int> pending_{0};
  std::atomic<uint32_t> seconds_later_{0};

  friend void ReleaseReport();
  static std::atomic<bool> s_stop_;
  static std::atomic<uint32_t> s_scheduled_;
};

}  // namespace zelbo::tolm::kv::qn::perf
