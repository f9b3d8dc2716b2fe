/*
 * Builds the I/O workers, waits for their initialisation reports and hands posted closures to them
 * by key. Worker count and factories must be set first, since Start reads both while it fills
 * workers_. Only when every report is zero does Start set started_, the flag Schedule checks
 * before it touches workers_. The free functions at the end manage one process-wide instance
 * through an atomic pointer.
 */
#include "kv/quarnode/scheduler/scheduler.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "common/affinity_list.h"
#include "common/mutex.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::scheduler {

namespace {

constexpr long kDefaultQueueDepth = 8192;

// Start barrier: every worker reports its init result once.
struct WaitWorkerInitDone {
  explicit WaitWorkerInitDone(uint32_t n) : nworkers(n) {}

  void Report(uint32_t index, int rc) {
    common::MutexLock lock(mu);
    init_map.emplace(index, rc);  // a second report of an index is ignored
    if (init_map.size() >= nworkers) cond.notify_all();
  }

  // The first non-zero result in ascending worker index, else 0.
  int Wait() {
    common::MutexLock lock(mu);
    // The predicate looks at the map itself, so reports that arrive before Wait is called are not
    // missed.
    cond.wait(lock, [this]() EXCLUSIVE_LOCKS_REQUIRED(mu) { return init_map.size() >= nworkers; });
    TOLM_ASSERT(init_map.size() == nworkers);
    for (const auto& [index, rc] : init_map) {
      if (rc != 0) return rc;
    }
    return 0;
  }

  const uint32_t nworkers;
  common::Mutex mu;
  common::CondVar cond;
  std::map<uint32_t, int> init_map GUARDED_BY(mu);
};

std::atomic<Scheduler*> s_scheduler{nullptr};
std::atomic<unsigned> s_hw_for_test{0};

}  // namespace

Scheduler::Scheduler(const SchedulerOptions& options)
    : options_(options), worker_count_(CalculateWorkerCount(0, options.io_threads)) {}

Scheduler::~Scheduler() {
  Stop();
  // The worker threads must have ended before the workers and their routines are deleted below.
  Join();
  workers_.clear();
  factories_.clear();
}

unsigned Scheduler::HardwareThreads() {
  const unsigned hw = s_hw_for_test.load();
  if (hw != 0) return hw;
  // Workers beyond the CPUs the process may run on only take turns there.
  const unsigned allowed = common::affinity_list::AllowedCpuCount();
  // hardware_concurrency may return 0 as well; CalculateWorkerCount then works with a cap of 2.
  return allowed != 0 ? allowed : std::thread::hardware_concurrency();
}

int Scheduler::CalculateWorkerCount(int wanted, long io_threads) {
  return CalculateWorkerCount(wanted, HardwareThreads(), io_threads);
}

void Scheduler::SetHardwareConcurrencyForTest(unsigned hw) { s_hw_for_test.store(hw); }

int Scheduler::CalculateWorkerCount(int wanted, unsigned hw, long io_threads) {
  // Integer division: 5 threads give a cap of 2, 7 give 3 and 16 give 8.
  int cap = hw <= 5 ? 2 : static_cast<int>(hw / 2);
  // With 16 threads, a wanted 4 stays 4 and a wanted 12 becomes 8; the configured count is not
  // looked at.
  if (wanted > 0) return wanted < cap ? wanted : cap;
  int32_t k = static_cast<int32_t>(io_threads);
  if (k > cap) return cap;
  if (k > 0) return k;
  // Reached only when neither count is positive: 64 threads or more give 8 workers, 40 give 5 and
  // 15 or fewer give 2.
  if (hw >= 64) return 8;
  if (hw <= 15) return 2;
  return static_cast<int>(hw / 8);
}

int Scheduler::SetWorkerCount(int wanted) {
  worker_count_ = CalculateWorkerCount(wanted, options_.io_threads);
  return worker_count_;
}

void Scheduler::AddRoutineFactor(RoutineFactory&& factor) {
  TOLM_ASSERT(factor);
  factories_.push_back(std::move(factor));
}

common::Error Scheduler::Start() {
  if (started()) return common::Error();
  long depth = options_.queue_depth;
  if (depth < 1) {
    TLOG_ERROR(slot_logger, "qn_io_queue_depth={} is below 1, using {}", depth, kDefaultQueueDepth);
    depth = kDefaultQueueDepth;
  }
  // Shared with each worker's callback, so the barrier outlives an early return from Start while a
  // worker may still report.
  auto barrier = std::make_shared<WaitWorkerInitDone>(static_cast<uint32_t>(worker_count_));
  TOLM_ASSERT(workers_.empty());
  for (int32_t i = 0; i < worker_count_; ++i) {
    auto worker = std::make_unique<IoWorker>(static_cast<uint32_t>(i), static_cast<uint32_t>(depth));
    // Every worker gets its own routine from each factory, in the order the factories were
    // registered.
    for (auto& factory : factories_) worker->AddRoutine(factory());
    common::Error err = worker->Start([barrier](uint32_t index, int rc) { barrier->Report(index, rc); });
    if (err.Code() != 0) {
      // Leaves workers_ empty again, which the assertion above requires of another Start.
      workers_.clear();
      worker.reset();
      return err;
    }
    workers_.push_back(std::move(worker));
  }
  int rc = barrier->Wait();
  // The release store pairs with the acquire load in started(): a thread that sees true also sees
  // the filled workers_.
  if (rc == 0) started_.store(true, std::memory_order_release);
  return common::Error(rc);
}

IoWorker* Scheduler::GetWorker(size_t key) const {
  TOLM_ASSERT(!workers_.empty());
  return workers_[static_cast<uint64_t>(key) % static_cast<uint64_t>(workers_.size())].get();
}

bool Scheduler::Schedule(size_t key, std::string_view caller, int line, std::function<void()>&& closure) {
  bool _callable = static_cast<bool>(closure);
  // Checked before the started test, so an empty closure fails the assertion even when the post
  // would be refused.
  TOLM_ASSERT(_callable);
  if (!started()) return false;
  return GetWorker(key)->Schedule(caller, line, std::move(closure));
}

void Scheduler::Stop() {
  for (auto& w : workers_) w->Stop();
}

void Scheduler::Join() {
  // All workers are told to leave their loops before the first wait, so they wind down in
  // parallel.
  Stop();
  for (auto& w : workers_) w->Join();
  started_.store(false, std::memory_order_release);
}

void InitializeScheduler(const SchedulerOptions& options) {
  if (s_scheduler.load() != nullptr) return;
  s_scheduler.store(new Scheduler(options));
}

Scheduler* GetScheduler() { return s_scheduler.load(std::memory_order_acquire); }

void StopScheduler() {
  if (Scheduler* s = GetScheduler()) s->Stop();
}

void JoinScheduler() {
  if (Scheduler* s = GetScheduler()) s->Join();
}

void ShutdownScheduler() {
  // The pointer is cleared first, so GetScheduler returns null while the destructor is still
  // joining workers. A second call deletes null, which does nothing.
  Scheduler* s = s_scheduler.exchange(nullptr);
  delete s;
}

}  // namespace zelbo::tolm::kv::qn::scheduler
