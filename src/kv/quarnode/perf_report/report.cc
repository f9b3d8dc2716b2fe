/*
 * Sends the performance counters to the slot master in repeating cycles, with one cycle armed at a
 * time. A timer starts a task's Report, which posts one collecting step to every worker and one
 * per slot to that slot's I/O worker. Those steps copy and reset the live counters on the thread
 * that owns them, then hand the copy to the general executor, which fills the request and reports
 * it. Each step is bracketed by Opening and Closure on a shared count, and the Closure that brings
 * it to 0 arms the next cycle with a new task. The stop flag, the claim on the single cycle and
 * the times the console asks for are process-wide.
 */
#include "kv/quarnode/perf_report/report.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <mutex>
#include <utility>
#include <vector>

#include "common/executor/executor.h"
#include "common/executor/timed_executor.h"
#include "common/mutex.h"
#include "common/perf_clock/perf_clock.h"
#include "kv/communal/chunk/chunk_client.h"
#include "kv/quarnode/conf.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/slot/slot_service.h"
#include "kv/quarnode/wal/wal.h"
#include "network/network.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::perf {

std::atomic<bool> ReportTask::s_stop_{false};
// 0 or 1: the claim on the one cycle that may be armed or running, taken by compare-and-swap in
// ScheduleOne.
std::atomic<uint32_t> ReportTask::s_scheduled_{0};

namespace {

constexpr uint32_t kDefaultSeconds = 60;
constexpr int64_t kSlowMs = 10;

common::Mutex g_options_mu;
// Replaced whole and never edited in place. Readers take a reference under the lock and use it
// after unlocking, so a cycle under way keeps its options when ReleaseReport drops this one.
std::shared_ptr<const ReportOptions> g_options GUARDED_BY(g_options_mu);

// Steady-clock milliseconds of the report's start and of the last cycle that
// reset the slots' counters (0: none yet), and the delay armed last.
std::atomic<int64_t> g_started_ms{0};
std::atomic<int64_t> g_reset_ms{0};
std::atomic<uint32_t> g_every_s{0};

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::shared_ptr<const ReportOptions> Options() {
  common::MutexLock l(g_options_mu);
  return g_options;
}

// Milliseconds of the performance clock, used only for differences between two readings; the
// console's window uses SteadyMs instead, and the two must not be mixed.
int64_t ReportNowMs() { return static_cast<int64_t>(common::PerfClock::FioNow() / 1000000); }

// Logs a slow step when it took kSlowMs or more and longer than any earlier
// one of its kind on this thread (`worst` is that thread's maximum).
#define QN_REPORT_SLOW(worst, start_ms, text)              \
  do {                                                     \
    const int64_t _ms = ReportNowMs() - (start_ms);        \
    if (_ms >= kSlowMs && _ms > (worst)) {                 \
      (worst) = _ms;                                       \
      TLOG_LIMIT(slot_logger, warning, 600, 1, text, _ms); \
    }                                                      \
  } while (0)

// One maximum for each kind of step, so a slow copy does not silence a slow post. They never go
// down: after a 50 ms step, a 40 ms one on the same thread logs nothing.
thread_local int64_t t_worst_worker_copy = 0;
thread_local int64_t t_worst_worker_post = 0;
thread_local int64_t t_worst_slot_copy = 0;
thread_local int64_t t_worst_slot_post = 0;

// A live logger takes the report's small-I/O threshold.
void AdoptThreshold(common::PerfLogger* logger, uint64_t threshold) {
  // The logger takes an int, so a larger setting is capped rather than wrapped to a negative
  // threshold.
  const int bytes = static_cast<int>(std::min<uint64_t>(threshold, INT_MAX));
  if (bytes != logger->small_threshold()) logger->SetSmallThreshold(bytes);
}

// Leaves `out` untouched for a null point. Times are divided by 1000 and truncated, so 2500
// becomes 2.
void FillLatency(const common::PerfPoint* point, slotmasterpb::Latency* out) {
  if (point == nullptr) return;
  common::PerfStat stat;
  point->GetPerfStat(stat);
  out->set_count(stat.count_out);
  // A reset between a start and its completion can leave more completions than starts; 3 in and 5
  // out gives 0 instead of a wrapped difference.
  out->set_inflight(stat.count_in > stat.count_out ? stat.count_in - stat.count_out : 0);
  out->set_avg(stat.avg_time / 1000);
  out->set_max(stat.max_time / 1000);
  out->set_p50(stat.percents[0] / 1000);
  out->set_p90(stat.percents[1] / 1000);
  out->set_p99(stat.percents[2] / 1000);
  out->set_p999(stat.percents[3] / 1000);
  out->set_p9999(stat.percents[4] / 1000);
}

// The small point while the logger keeps small points, else the main one.
const common::PerfPoint* SmallOrMain(const common::PerfLogger& logger, int id) {
  return logger.small_threshold() != 0 ? logger.SmallPoint(id) : logger.Point(id);
}

}  // namespace

// Busy nanoseconds per second as a whole percentage: 10000000 ns is 1 %, so 250000000 gives 25. A
// reading of 1500000000 would be 150 and is clamped to 100.
uint32_t CpuRate(long busy_ns_per_second) {
  return static_cast<uint32_t>(std::clamp<long>(busy_ns_per_second / 10000000, 0, 100));
}

// The callbacks hold the cells, not the objects inside, and load them on every call. An executor
// or scheduler that is absent at that moment makes the post return false, which the callers treat
// as a dropped step.
ReportOptions ServerReportOptions(std::shared_ptr<const scheduler::SchedulerCell> workers,
                                  std::shared_ptr<const executor::ThreadsCell> threads) {
  ReportOptions o;
  o.post_at = [threads](std::chrono::seconds delay, std::function<void()>&& fn) {
    common::TimedExecutor* timer = executor::Load(threads).timer;
    return timer != nullptr &&
           timer->DoExecuteAt(__FILE__, __LINE__, std::chrono::steady_clock::now() + delay, std::move(fn)) != 0;
  };
  o.post_general = [threads](std::function<void()>&& fn) {
    common::Executor* e = executor::Load(threads).general;
    return e != nullptr && e->DoExecute(__FILE__, __LINE__, std::move(fn));
  };
  o.post_worker = [workers](size_t worker, std::function<void()>&& fn) {
    scheduler::Scheduler* s = scheduler::Load(workers);
    return s != nullptr && s->started() && s->Schedule(worker, __FILE__, __LINE__, std::move(fn));
  };
  o.worker_count = [workers] {
    scheduler::Scheduler* s = scheduler::Load(workers);
    return s != nullptr ? s->WorkerCount() : 0;
  };
  return o;
}

// While no report runs, the other fields keep their defaults. Seconds count from the last cycle
// that reset the slots, or from the start if there was none yet, and are truncated: 42900 ms gives
// 42.
CounterWindow SlotCounterWindow() {
  CounterWindow w;
  const int64_t started = g_started_ms.load();
  w.running = started != 0 && !ReportTask::IsStopped();
  if (!w.running) return w;
  const int64_t reset = g_reset_ms.load();
  w.reset = reset != 0;
  w.seconds = (SteadyMs() - (w.reset ? reset : started)) / 1000;
  w.every_s = g_every_s.load();
  return w;
}

// The options must be in place before ScheduleOne, which arms nothing without them. The stop flag
// is not cleared here, so after StopReport a new start arms nothing until ReleaseReport has run.
void StartReport(ReportOptions options) {
  {
    common::MutexLock l(g_options_mu);
    g_options = std::make_shared<const ReportOptions>(std::move(options));
  }
  g_reset_ms.store(0);
  g_started_ms.store(SteadyMs());
  ReportTask::ScheduleOne(kDefaultSeconds);
}

void StopReport() { ReportTask::StopAll(); }

// Only raises the flag: it neither cancels an armed timer nor waits for steps already posted.
// Those still run to their Closure, where ScheduleOne then declines to arm another cycle.
void ReportTask::StopAll() { s_stop_.store(true); }

void ReportTask::ResetForTest() { ReleaseReport(); }

// Returns the process-wide state to that before StartReport. With the options gone, a Closure that
// still comes in arms no further cycle.
void ReleaseReport() {
  {
    common::MutexLock l(g_options_mu);
    g_options.reset();
  }
  ReportTask::s_scheduled_.store(0);
  ReportTask::s_stop_.store(false);
  g_started_ms.store(0);
  g_reset_ms.store(0);
  g_every_s.store(0);
}

bool ReportTask::IsScheduled() { return s_scheduled_.load() != 0; }

bool ReportTask::IsStopped() { return s_stop_.load(); }

void ReportTask::ScheduleOne(uint32_t seconds) {
  if (s_stop_.load()) return;
  uint32_t idle = 0;
  // Of several concurrent callers one wins the swap and the others leave. Every later exit that
  // arms no timer has to put the 0 back, or no cycle could be armed again.
  if (!s_scheduled_.compare_exchange_strong(idle, 1)) return;
  std::shared_ptr<const ReportOptions> options = Options();
  if (!options || !options->post_at) {
    s_scheduled_.store(0);
    return;
  }
  // A new task for each cycle; the closures' shared pointers keep it alive until its last step has
  // ended.
  auto task = std::make_shared<ReportTask>(options);
  g_every_s.store(seconds);
  if (!options->post_at(std::chrono::seconds(seconds), [task] { task->Report(); })) {
    // No timer to run it (the server is stopping): nothing is scheduled.
    s_scheduled_.store(0);
  }
}

void ReportTask::Report() {
  if (s_stop_.load()) return;
  // Report holds a count of its own while it posts. Without it, a first worker finishing early
  // could bring the count to 0 and arm the next cycle while later steps are still being posted.
  Opening();
  const uint64_t threshold = LiveSettings::Get().ss_perf_small_threshold;
  const int workers = options_->worker_count ? options_->worker_count() : 0;
  for (int i = 0; i < workers; ++i) ReportWorker(i, threshold);
  if (options_->slots != nullptr) {
    // The console's window of the slots' counters starts here.
    g_reset_ms.store(SteadyMs());
    for (int sn : options_->slots->ListSlot()) ReportSlot(sn, threshold);
  }
  ReportNetworkGlobal();
  Closure(0);
}

void ReportTask::ReportWorker(int worker, uint64_t small_threshold) {
  if (s_stop_.load()) return;
  // Counted before the post, since the step may run and close on another thread before post_worker
  // returns.
  Opening();
  auto self = shared_from_this();
  if (!options_->post_worker(static_cast<size_t>(worker), [self, worker, small_threshold] {
        self->CollectWorkerOnWorker(worker, small_threshold);
      })) {
    // A dropped step must still end, or the report would stop for good.
    Closure(0);
  }
}

void ReportTask::CollectWorkerOnWorker(int worker, uint64_t small_threshold) {
  std::shared_ptr<WorkerPerf> perf = CollectWorker(small_threshold);
  const int64_t start = ReportNowMs();
  auto self = shared_from_this();
  // Filling and sending the request happen off the worker, so a slow receiver does not hold up its
  // I/O. The result of report_perf is the wanted delay in seconds before the next cycle, 0 for no
  // wish.
  const bool posted = options_->post_general([self, worker, perf] {
    slotmasterpb::ReportPerformanceRequest request;
    DumpWorker(worker, *perf, &request);
    self->Closure(self->options_->report_perf ? self->options_->report_perf(request) : 0);
  });
  QN_REPORT_SLOW(t_worst_worker_post, start, "slow worker perf tp: {} ms.");
  // The live points are already reset here, so what this copy counted is not reported.
  if (!posted) Closure(0);
}

void ReportTask::ReportSlot(int slot_sn, uint64_t small_threshold) {
  if (s_stop_.load()) return;
  std::shared_ptr<Slot> slot;
  // These exits come before Opening and so need no Closure. A slot may have gone since ListSlot.
  if (options_->slots == nullptr || options_->slots->GetSlot(slot_sn, &slot) != 0 || !slot->counters) return;
  Opening();
  auto self = shared_from_this();
  const size_t worker = slot->io_worker();
  // The closure's reference keeps the slot and its counters alive until the worker has copied
  // them.
  if (!options_->post_worker(worker, [self, slot_sn, slot, small_threshold] {
        self->CollectSlotOnWorker(slot_sn, slot, small_threshold);
      })) {
    Closure(0);
  }
}

void ReportTask::CollectSlotOnWorker(int slot_sn, const std::shared_ptr<Slot>& slot, uint64_t small_threshold) {
  std::shared_ptr<SlotCounters> copy = CollectSlot(*slot->counters, small_threshold);
  const int64_t start = ReportNowMs();
  auto self = shared_from_this();
  const bool posted = options_->post_general([self, slot_sn, copy] {
    slotmasterpb::ReportPerformanceRequest request;
    DumpSlot(slot_sn, *copy, &request);
    self->Closure(self->options_->report_perf ? self->options_->report_perf(request) : 0);
  });
  QN_REPORT_SLOW(t_worst_slot_post, start, "slow slot perf tp: {} ms.");
  if (!posted) Closure(0);
}

// Runs inline in Report, with no post to a worker; report_conn may also name the next delay.
void ReportTask::ReportNetworkGlobal() {
  if (s_stop_.load()) return;
  Opening();
  slotmasterpb::ReportConnectionsRequest request;
  request.set_net_global_stat(network::GlobalDumpStat());
  std::vector<network::ConnDetail> conns;
  network::GlobalDumpConnDetail(&conns);
  for (const network::ConnDetail& c : conns) {
    slotmasterpb::NetworkConnection* conn = request.add_connections();
    conn->set_conn_id(c.conn_id);
    conn->mutable_local()->set_addr(c.local_addr);
    conn->mutable_local()->set_port(c.local_port);
    conn->mutable_peer()->set_addr(c.peer_addr);
    conn->mutable_peer()->set_port(c.peer_port);
  }
  Closure(options_->report_conn ? options_->report_conn(request) : 0);
}

// Must run on the worker itself, as the counters, chunk client and network statistics are
// thread-local. Without a bucket, the counters stay at their defaults.
std::shared_ptr<ReportTask::WorkerPerf> ReportTask::CollectWorker(uint64_t small_threshold) {
  const int64_t start = ReportNowMs();
  auto perf = std::make_shared<WorkerPerf>();
  if (ThreadCounters* bucket = ThreadCounters::GetTlCounter()) {
    perf->counters = *bucket;
    // Only the latency points restart. The windowed rates, bytes and busy time go on, because they
    // expire by their own seconds.
    bucket->logger_.ResetPoints();
    // Set after the copy and the reset: the copy still carries the threshold its small points were
    // gathered under, and the new window starts with the new one.
    AdoptThreshold(&bucket->logger_, small_threshold);
  }
  if (std::shared_ptr<communal::chunk::ChunkClient> client = communal::chunk::GetTlsClient()) {
    client->GetLatencies(&perf->latencies);
  }
  perf->transport_stat = network::TlsDumpStat();
  network::TlsResetPerf();
  QN_REPORT_SLOW(t_worst_worker_copy, start, "slow worker perf copy: {} ms.");
  return perf;
}

// Unlike a worker's, a slot's read and log counters are cleared too, so the console sees them only
// since the last cycle.
std::shared_ptr<SlotCounters> ReportTask::CollectSlot(SlotCounters& live, uint64_t small_threshold) {
  const int64_t start = ReportNowMs();
  auto copy = std::make_shared<SlotCounters>(live);
  for (common::PerfLogger* logger : {&live.read_logger, &live.write_logger, &live.wal.perf_logger}) {
    logger->ResetPoints();
  }
  ReadCounters& r = live.read_counters;
  r.buffer_hits.Reset();
  r.cache_hits.Reset();
  r.cache_misses.Reset();
  r.normal_read.Reset();
  r.direct_read.Reset();
  live.wal.append_bytes.Reset();
  live.wal.appends.Reset();
  live.wal.largest_append.Reset();
  for (common::PerfLogger* logger : {&live.read_logger, &live.write_logger, &live.wal.perf_logger}) {
    AdoptThreshold(logger, small_threshold);
  }
  QN_REPORT_SLOW(t_worst_slot_copy, start, "slow slot perf copy: {} ms.");
  return copy;
}

void ReportTask::DumpWorker(int worker, const WorkerPerf& perf, slotmasterpb::ReportPerformanceRequest* request) {
  const ThreadCounters& c = perf.counters;
  // The rates are read at the second of the dump, which can be later than the copy if the general
  // executor is behind.
  const int64_t now = NowSecond();
  slotmasterpb::ServerThreadStat* stat = request->add_thread_stat();
  stat->set_worker_index(worker);
  stat->set_cpu_rate(CpuRate(c.busy_time_.PerElapsedSecond(now)));
  FillLatency(c.logger_.Point(ThreadCounters::kDoorRead), stat->mutable_read_lat());
  // With a small-I/O threshold of 0 there are no small points, and the small fields repeat the
  // main ones.
  FillLatency(SmallOrMain(c.logger_, ThreadCounters::kDoorRead), stat->mutable_small_read_lat());
  stat->set_read_iops(static_cast<uint32_t>(c.read_latency_.count().PerSecond(now)));
  stat->set_read_bandwidth_bytes(static_cast<uint64_t>(c.read_bytes_.PerSecond(now)));
  stat->set_read_chunk_call_lat_us(perf.latencies.send_read_req_lat);
  FillLatency(c.logger_.Point(ThreadCounters::kDoorWrite), stat->mutable_write_lat());
  FillLatency(SmallOrMain(c.logger_, ThreadCounters::kDoorWrite), stat->mutable_small_write_lat());
  stat->set_write_iops(static_cast<uint32_t>(c.write_latency_.count().PerSecond(now)));
  stat->set_write_bandwidth_bytes(static_cast<uint64_t>(c.write_bytes_.PerSecond(now)));
  stat->set_write_chunk_call_lat_us(perf.latencies.send_append_req_lat);
  stat->set_small_io_size(static_cast<uint32_t>(c.logger_.small_threshold()));
  slotmasterpb::NetworkStat* net = request->add_net_stat();
  net->set_worker_index(worker);
  net->set_stat_dump(perf.transport_stat);
}

void ReportTask::DumpSlot(int slot_sn, const SlotCounters& counters, slotmasterpb::ReportPerformanceRequest* request) {
  slotmasterpb::SlotStat* stat = request->add_slot_stat();
  stat->set_slot_sn(slot_sn);
  stat->set_small_io_size(static_cast<uint32_t>(counters.read_logger.small_threshold()));
  const common::PerfLogger& read = counters.read_logger;
  FillLatency(read.Point(0), stat->mutable_read_region_lat());
  FillLatency(read.Point(kReadPointDb), stat->mutable_read_db_lat());
  FillLatency(read.Point(kReadPointChunkRtt), stat->mutable_read_chunk_lat());
  FillLatency(SmallOrMain(read, kReadPointChunkRtt), stat->mutable_small_read_chunk_lat());
  FillLatency(counters.write_logger.Point(0), stat->mutable_write_region_lat());
  FillLatency(counters.write_logger.Point(kWritePointWal), stat->mutable_write_wal_lat());
  // The write path's chunk latency comes from the log's logger, not from the slot's write logger.
  FillLatency(counters.wal.perf_logger.Point(wal::kPointChunkRtt), stat->mutable_write_chunk_lat());
  FillLatency(SmallOrMain(counters.wal.perf_logger, wal::kPointChunkRtt), stat->mutable_small_write_chunk_lat());
}

void ReportTask::Opening() { pending_.fetch_add(1); }

void ReportTask::Closure(uint32_t seconds) {
  // The delay is stored before the count drops; otherwise the last closer could arm the next cycle
  // without seeing it.
  SetSecondsLater(seconds);
  // fetch_sub returns the value before the subtraction, so 1 marks the last step.
  if (pending_.fetch_sub(1) != 1) return;
  // The claim must be released first, or the swap in ScheduleOne would fail and reporting would
  // end.
  s_scheduled_.store(0);
  ScheduleOne(GetSecondsLater());
}

void ReportTask::SetSecondsLater(uint32_t seconds) {
  // When several replies name a delay, the last one stored wins; a 0 leaves an earlier wish in
  // place.
  if (seconds != 0) seconds_later_.store(seconds);
}

uint32_t ReportTask::GetSecondsLater() const {
  const uint32_t s = seconds_later_.load();
  return s != 0 ? s : kDefaultSeconds;
}

}  // namespace zelbo::tolm::kv::qn::perf
