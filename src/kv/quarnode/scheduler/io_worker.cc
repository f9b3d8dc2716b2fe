#include "kv/quarnode/scheduler/io_worker.h"

#include <fmt/format.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <boost/lockfree/queue.hpp>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "common/affinity_list.h"
#include "common/idle_sleep.h"
#include "common/perf_clock/perf_clock.h"
#include "kv/quarnode/conf.h"
#include "kv/quarnode/perf/thread_counters.h"
#include "kv/quarnode/worker_index.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::scheduler {

struct IoWorker::ActionQueue {
  explicit ActionQueue(uint32_t depth) : queue(depth) {}
  boost::lockfree::queue<IOAction*> queue;
};

namespace {
thread_local IoWorker* t_current_worker = nullptr;

// A phase runs its next action only while it is within this budget.
constexpr uint64_t kPhaseBudgetNs = 500000;
// Posted actions a turn runs at most.
constexpr int kActionsPerPhase = 2;
std::atomic<uint64_t> s_phase_budget_ns{kPhaseBudgetNs};
// Idle this long before an idle turn sleeps: a burst of calls, each in
// soon after the last one's reply, still meets a polling worker.
constexpr int64_t kIdleBeforeSleepUs = 1000;
constexpr int64_t kMaxIdleSpinUs = 1000000;
constexpr int64_t kMaxIdleSleepUs = 10000;
std::atomic<int64_t> s_idle_sleep_us{IoWorker::IdleSleepFromEnv(std::getenv("QUARNODE_IO_IDLE_SLEEP_US")).count()};
const int64_t s_idle_spin_ns{IoWorker::IdleSpinFromEnv(std::getenv("QUARNODE_IO_IDLE_SPIN_US")).count() * 1000};

inline uint64_t Now() { return common::PerfClock::FioNow(); }
inline uint64_t CoarseNow() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}
inline uint64_t PhaseBudgetNs() { return s_phase_budget_ns.load(std::memory_order_relaxed); }
}  // namespace

void IoWorker::SetPhaseBudgetForTest(std::chrono::nanoseconds budget) {
  s_phase_budget_ns.store(budget.count() > 0 ? static_cast<uint64_t>(budget.count()) : kPhaseBudgetNs);
}

std::chrono::microseconds IoWorker::SetIdleSleep(std::chrono::microseconds sleep) {
  return std::chrono::microseconds(s_idle_sleep_us.exchange(std::clamp<int64_t>(sleep.count(), 0, kMaxIdleSleepUs)));
}

std::chrono::nanoseconds IoWorker::IdleTurnSleep(std::chrono::microseconds base, std::chrono::nanoseconds idle) {
  return common::IdleTurnSleep(base, idle);
}

namespace {
// Decimal microseconds from 0 to `max_us`; anything else (or none) is
// `fallback_us`.
std::chrono::microseconds MicrosFromEnv(const char* value, int64_t max_us, int64_t fallback_us) {
  if (value == nullptr) return std::chrono::microseconds(fallback_us);
  int64_t us = 0;
  const char* end = value + std::strlen(value);
  auto [ptr, ec] = std::from_chars(value, end, us);
  if (ec != std::errc() || ptr != end || us < 0 || us > max_us) return std::chrono::microseconds(fallback_us);
  return std::chrono::microseconds(us);
}
}  // namespace

std::chrono::microseconds IoWorker::IdleSleepFromEnv(const char* value) {
  return MicrosFromEnv(value, kMaxIdleSleepUs, 0);
}

std::chrono::microseconds IoWorker::IdleSpinFromEnv(const char* value) {
  return MicrosFromEnv(value, kMaxIdleSpinUs, kIdleBeforeSleepUs);
}

IoWorker::IoWorker(uint32_t index, uint32_t queue_depth)
    : index_(index), actions_(std::make_unique<ActionQueue>(queue_depth)) {}

IoWorker::~IoWorker() {
  Stop();
  Join();
  routines_.clear();
  // A worker whose thread never ran still holds what was posted to it.
  DropQueued();
}

void IoWorker::DropQueued() {
  // A post that saw the worker running may still be pushing: wait for it,
  // so nothing lands in the queue after it was emptied.
  while (posting_.load() != 0) std::this_thread::yield();
  // Never run, but freed: the closures' captures are released here, and a
  // reply guard among them fails its call ("request dropped: server
  // stopping") instead of holding it until the process ends.
  IOAction* a = nullptr;
  while (actions_->queue.pop(a)) delete a;
  completions_.clear();
}

void IoWorker::AddRoutine(std::unique_ptr<Routine>&& routine) { routines_.push_back(std::move(routine)); }

common::Error IoWorker::Start(InitDone init_done) {
  if (started_) return common::Error::WithMessage(EALREADY, "Worker thread already started.");
  TOLM_ASSERT(init_done);
  thread_ = std::thread(&IoWorker::ThreadMain, this, std::move(init_done));
  started_ = true;
  return common::Error();
}

bool IoWorker::Schedule(std::string_view caller, int line, std::function<void()>&& closure) {
  bool _callable = static_cast<bool>(closure);
  TOLM_ASSERT(_callable);
  // Announced before the stop flag is read (both sequentially consistent):
  // a worker that has seen the flag then waits for this post to land.
  posting_.fetch_add(1);
  if (stop_.load()) {
    posting_.fetch_sub(1);
    std::function<void()> drop(std::move(closure));
    return false;
  }
  actions_->queue.push(new IOAction(caller, line, std::move(closure)));
  posting_.fetch_sub(1);
  return true;
}

bool IoWorker::ScheduleComplete(std::string_view caller, int line, std::function<void()>&& closure) {
  bool _callable = static_cast<bool>(closure);
  TOLM_ASSERT(_callable);
  if (stop_.load(std::memory_order_acquire)) return false;
  completions_.emplace_back(caller, line, std::move(closure));
  return true;
}

void IoWorker::Stop() { stop_.store(true); }

void IoWorker::Join() {
  Stop();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
  }
  thread_.join();
}

std::chrono::nanoseconds IoWorker::SinceLastTurn() const {
  const uint64_t turn = turn_ns_.load(std::memory_order_relaxed);
  if (turn == 0) return std::chrono::nanoseconds(0);
  const uint64_t now = CoarseNow();
  return std::chrono::nanoseconds(now > turn ? now - turn : 0);
}

std::string IoWorker::Name() const { return fmt::format("ioworker:{}", index_); }

IoWorker* IoWorker::GetTlsWorker() { return t_current_worker; }

int IoWorker::GetTlsIndex() { return CurrentWorkerIndex(); }

void IoWorker::ThreadMain(InitDone init_done) {
  t_current_worker = this;
  SetCurrentWorkerIndex(static_cast<int>(index_));
  SetThreadAttr();
  int rc = InitRoutines();
  init_done(index_, rc);
  if (rc == 0) {
    Run();
    DestroyRoutines();
  }
  // Queued work never runs once the loop has ended: free it now rather than
  // when the worker is deleted, so that calls waiting on it are answered
  // while the server stops.
  DropQueued();
}

void IoWorker::SetThreadAttr() {
  std::string name = Name();
  ::pthread_setname_np(::pthread_self(), name.c_str());
  // The next CPU of the process list, in the order workers get here; with
  // none left the worker keeps the CPUs it inherited (the list logs why).
  int cpu = common::affinity_list::SetSelfAffinity(false);
  if (cpu >= 0) TLOG_INFO(slot_logger, "set worker: \"{}\" affinity to cpu={}.", name, cpu);
}

int IoWorker::InitRoutines() {
  for (auto& r : routines_) {
    int rc = r->Init(static_cast<int>(index_));
    if (rc != 0) return rc;
  }
  return 0;
}

void IoWorker::Run() {
  perf::ThreadCounters* counters = perf::ThreadCounters::GetTlCounter();
  const auto idle_sleep = std::chrono::microseconds(s_idle_sleep_us.load());
  uint64_t last_work = Now();
  for (;;) {
    // The settings a turn reads are the ones published when it began.
    LiveSettings::TakeNewest();
    turn_ns_.store(CoarseNow(), std::memory_order_relaxed);
    uint64_t t0 = Now();
    int r = CycleRoutines();
    uint64_t t1 = Now();
    int c = ConsumeAction(kActionsPerPhase, t1);
    uint64_t t2 = Now();
    if (c > 0 && counters != nullptr) counters->consume_time_.Add(static_cast<long>(t2 - t1));
    // Every completion deferred before the phase, not two: each is a write
    // whose reply is due, and one left over waits a whole turn (a network
    // poll and the requests it brings) for nothing; under load they queued
    // up and a write's reply waited tens of microseconds there.
    int d = ResponseAction(static_cast<int>(completions_.size()), t2);
    if (d > 0 && counters != nullptr) counters->response_time_.Add(static_cast<long>(Now() - t2));
    if (r + c + d > 0 && counters != nullptr) counters->busy_time_.Add(static_cast<long>(Now() - t0));
    if (stop_.load()) break;
    if (r + c + d > 0) {
      last_work = t0;
    } else if (idle_sleep.count() > 0 && t0 > last_work + static_cast<uint64_t>(s_idle_spin_ns)) {
      std::this_thread::sleep_for(IdleTurnSleep(idle_sleep, std::chrono::nanoseconds(t0 - last_work)));
    } else {
      // A thread waiting on this CPU (a client on the server's host, the
      // server's own threads) runs now, not at the end of our time slice;
      // on a CPU of its own the worker goes on polling at once.
      std::this_thread::yield();
    }
  }
  // A worker that left its loop is stopping, not stalled.
  turn_ns_.store(0, std::memory_order_relaxed);
}

int IoWorker::CycleRoutines() {
  int work = 0;
  for (auto& r : routines_) {
    int n = r->CycleRun();
    if (n > 0) work += n;
  }
  return work;
}

int IoWorker::ConsumeAction(int max_actions, uint64_t start_ns) {
  int n = 0;
  IOAction* a = nullptr;
  while (n < max_actions && actions_->queue.pop(a)) {
    ++n;
    a->Do();
    delete a;
    // Once stopped, nothing more starts: what is still queued is dropped
    // when the loop ends.
    if (stop_.load(std::memory_order_relaxed) || Now() - start_ns > PhaseBudgetNs()) break;
  }
  return n;
}

int IoWorker::ResponseAction(int max_actions, uint64_t start_ns) {
  int n = 0;
  while (n < max_actions && !completions_.empty()) {
    // Moved out first: the step may schedule further completions.
    IOAction a = std::move(completions_.front());
    completions_.pop_front();
    ++n;
    a.Do();
    if (Now() - start_ns > PhaseBudgetNs()) break;
  }
  return n;
}

void IoWorker::DestroyRoutines() {
  for (auto it = routines_.rbegin(); it != routines_.rend(); ++it) (*it)->Destroy();
}

}  // namespace zelbo::tolm::kv::qn::scheduler
