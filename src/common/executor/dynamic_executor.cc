/*
 * Runs posted closures on a pool of threads that can grow for a while under load. DoExecute fills
 * a reusable Task record and ProduceOne queues it; on a worker, ConsumeOne pops the record, runs
 * and times the closure, and puts the record back on the free list. When the bounds differ, one of
 * the minimum threads is a manager that runs tasks too, starts spares and joins them once they
 * report their ids through retired_spares_. Stopping relies on stop_ and producers_ together:
 * workers leave only after no producer can still add a task and the queue is empty. The queues are
 * created by Start and must outlive the threads, so Shutdown joins before releasing them.
 */
#include "common/executor/dynamic_executor.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/lockfree/queue.hpp>
#include <boost/stacktrace.hpp>
#include <chrono>
#include <map>

#include "common/executor/os_thread.h"
#include "common/perf_clock/perf_clock.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::common {

namespace {
constexpr uint32_t kMaxThreadCap = 64;
constexpr uint64_t kSlowTaskMs = 800;
// The number of nodes allocated up front, not a limit: the queue allocates further nodes when
// these run out.
constexpr size_t kReservedTasks = 1024;
constexpr size_t kReservedIds = 128;
}  // namespace

// Records are recycled, so PutTask has to blank each field. The site is a view, so the characters
// behind it must stay valid until the task has run and any slow-task report is written.
struct DynamicExecutor::Task {
  std::function<void()> fn;
  std::string_view site;
  int32_t line = 0;
  std::unique_ptr<boost::stacktrace::stacktrace> stack;
};

// Holds raw pointers because boost::lockfree::queue needs trivially destructible elements.
// Destroying the queue does not delete the records, so they have to be popped and deleted first.
struct DynamicExecutor::TaskQueue : boost::lockfree::queue<Task*> {
  TaskQueue() : boost::lockfree::queue<Task*>(kReservedTasks) {}
};

struct DynamicExecutor::IdQueue : boost::lockfree::queue<std::thread::id> {
  IdQueue() : boost::lockfree::queue<std::thread::id>(kReservedIds) {}
};

// The manager's registry of spare threads; joins what is left when it goes.
class DynamicExecutor::SpareLifeCycle {
 public:
  // Destroying a std::thread that is still joinable ends the process, so each remaining one is
  // joined here.
  ~SpareLifeCycle() {
    for (auto& [id, th] : spares_) {
      th.join();
    }
  }
  void Add(std::thread th) {
    // The id has to be read before the move, since a moved-from thread no longer has it.
    auto id = th.get_id();
    spares_.emplace(id, std::move(th));
  }
  // Joins and forgets a retired spare; false for an unknown id.
  bool Reap(std::thread::id id) {
    auto it = spares_.find(id);
    if (it == spares_.end()) {
      return false;
    }
    // The spare announces its id just before it ends, so this waits only for its last few steps.
    it->second.join();
    spares_.erase(it);
    return true;
  }
  size_t size() const { return spares_.size(); }

 private:
  std::map<std::thread::id, std::thread> spares_;
};

std::atomic<uint32_t> DynamicExecutor::s_index_{0};

// --- options ----------------------------------------------------------------

void NormalizeDynamicExecutorOptions(DynamicExecutorOptions* _options, uint32_t hardware_threads) {
  TOLM_ASSERT(_options);
  // With 8 hardware threads, {0, 0} becomes {2, 8}, {3, 2} becomes {3, 3} and {100, 4} becomes {2,
  // 4}.
  const uint32_t cap = std::min(hardware_threads, kMaxThreadCap);
  if (_options->min_threads == 0 || _options->min_threads > cap) {
    _options->min_threads = 2;
  }
  if (_options->max_threads == 0 || _options->max_threads > cap) {
    _options->max_threads = cap;
  }
  // Has to come last, since both bounds may just have been replaced. With one hardware thread, {0,
  // 0} gives a minimum of 2 and a maximum of 1, which is raised to 2 here.
  if (_options->max_threads < _options->min_threads) {
    _options->max_threads = _options->min_threads;
  }
}

void NormalizeDynamicExecutorOptions(DynamicExecutorOptions* _options) {
  // hardware_concurrency may return 0 when the number is unknown; both bounds then end up as 2.
  NormalizeDynamicExecutorOptions(_options, std::thread::hardware_concurrency());
}

DynamicExecutorOptions DefaultDynamicExecutorOptions() { return MinMaxDynamicExecutorOptions(0, 0); }

DynamicExecutorOptions FixedSizeExecutorOptions(uint32_t n) { return MinMaxDynamicExecutorOptions(n, n); }

DynamicExecutorOptions MinMaxDynamicExecutorOptions(uint32_t min, uint32_t max) {
  DynamicExecutorOptions o{min, max};
  NormalizeDynamicExecutorOptions(&o);
  return o;
}

std::unique_ptr<DynamicExecutor> NewDefaultExecutor() {
  return std::make_unique<DynamicExecutor>(DefaultDynamicExecutorOptions());
}

std::unique_ptr<DynamicExecutor> NewFixedSizeExecutor(uint32_t n) {
  return std::make_unique<DynamicExecutor>(FixedSizeExecutorOptions(n));
}

std::unique_ptr<DynamicExecutor> NewDynamicExecutor(uint32_t min, uint32_t max) {
  return std::make_unique<DynamicExecutor>(MinMaxDynamicExecutorOptions(min, max));
}

// --- life -------------------------------------------------------------------

DynamicExecutor::DynamicExecutor(const DynamicExecutorOptions& options)
    : options_(options), retired_spares_(std::make_unique<IdQueue>()), clock_(&PerfClock::FioNow) {}

DynamicExecutor::~DynamicExecutor() { Shutdown(); }

int DynamicExecutor::Start() {
  if (shutdown_) {
    return -1;
  }
  if (task_queue_) {
    return 0;  // only the first call starts threads
  }
  TOLM_ASSERT(consumer_count_.load(std::memory_order_relaxed) == 0);
  // The queues have to exist before started_ is set, because DoExecute uses them as soon as it
  // sees the flag.
  task_queue_ = std::make_unique<TaskQueue>();
  free_tasks_ = std::make_unique<TaskQueue>();
  started_.store(true);
  // The manager counts towards the minimum: with {2, 8} one manager and one consumer start, with
  // {2, 2} two consumers and no manager.
  if (options_.min_threads < options_.max_threads) {
    threads_.emplace_back([this] { ManageRoutine(); });
    for (uint32_t i = 1; i < options_.min_threads; ++i) {
      threads_.emplace_back([this] { ConsumeRoutine(); });
    }
  } else {
    for (uint32_t i = 0; i < options_.min_threads; ++i) {
      threads_.emplace_back([this] { ConsumeRoutine(); });
    }
  }
  return 0;
}

void DynamicExecutor::Stop() {
  // The exclusive hold waits for workers that have checked the flag but are not yet waiting.
  // Without it, one of them could miss the notification and sleep on.
  std::unique_lock<SharedSpinLock> lk(lock_);
  stop_.store(true);
  cond_.notify_all();
}

void DynamicExecutor::Join() {
  Stop();
  // Checks all threads before joining the first, so a refusal leaves threads_ intact. Stop has
  // already taken effect by then.
  for (auto& th : threads_) {
    if (th.get_id() == std::this_thread::get_id()) {
      TLOG_ERROR(common_logger, "executor joined from its own thread, refused");
      return;
    }
  }
  for (auto& th : threads_) {
    th.join();
  }
  // Lets a later Join, such as the destructor's, pass through with nothing to wait for.
  threads_.clear();
  consumer_count_.store(0);
  spare_count_.store(0);
  if (task_queue_) {
    // Producers may still be leaving DoExecute after a Join with no thread.
    while (producers_.load() != 0) {
      std::this_thread::yield();
    }
    size_t dropped = 0;
    Task* t = nullptr;
    while (task_queue_->pop(t)) {
      --pending_count_;
      ++dropped;
      delete t;  // the closure dies unrun
    }
    if (dropped != 0) {
      TLOG_WARN(common_logger, "executor joined with {} queued tasks, dropped unrun", dropped);
    }
  }
  FreeRecords();
}

void DynamicExecutor::Shutdown() {
  // Threads must be gone before the queues are released. stop_ stays set, so DoExecute refuses
  // without touching a queue.
  Join();
  shutdown_ = true;
  task_queue_.reset();
  free_tasks_.reset();
  started_.store(false);
}

void DynamicExecutor::FreeRecords() {
  if (!free_tasks_) {
    return;
  }
  Task* t = nullptr;
  while (free_tasks_->pop(t)) {
    delete t;
  }
}

// --- producing --------------------------------------------------------------

DynamicExecutor::Task* DynamicExecutor::GetTask() {
  Task* t = nullptr;
  // A recycled record was already blanked by PutTask.
  if (free_tasks_->pop(t)) {
    return t;
  }
  return new Task();
}

void DynamicExecutor::PutTask(Task* task) {
  TOLM_ASSERT(task);
  task->fn = nullptr;  // the callable is destroyed here, on the worker
  task->stack.reset();
  task->site = {};
  task->line = 0;
  // If the free list cannot take the record, nobody else owns it, so it is deleted here.
  if (!free_tasks_->push(task)) {
    delete task;
  }
}

bool DynamicExecutor::DoExecute(const std::string_view& site, int line, std::function<void()>&& fn) {
  // Counted before stop_ is read: Stop's drain waits for every producer
  // that could still queue, so an accepted closure is never left behind.
  producers_.fetch_add(1);
  // On this refusal fn has not been moved from, so the caller still has its closure.
  if (!started_.load() || stop_.load()) {
    producers_.fetch_sub(1);
    return false;
  }
  Task* t = GetTask();
  t->fn = std::move(fn);
  t->site = site;
  t->line = line;
  if (site.empty()) {
    // The stack has to be captured here, on the posting thread; the worker's own stack would not
    // show who posted the task.
    t->stack = std::make_unique<boost::stacktrace::stacktrace>();
  }
  bool ok = ProduceOne(t);
  // Lowered only after the push, so a drain that reads zero finds the task in the queue.
  producers_.fetch_sub(1);
  return ok;
}

bool DynamicExecutor::ProduceOne(Task* task) {
  if (!task_queue_->push(task)) {
    PutTask(task);
    return false;
  }
  pending_count_.fetch_add(1);
  // Workers count themselves as sleepers before they look at the queue, so
  // either the worker sees this task or we see the worker. The exclusive hold
  // waits until every worker that looked is inside its wait, so the wake-up
  // cannot be lost. With nobody asleep, a busy worker finds the task when it
  // looks at the queue again, and nothing is locked.
  if (sleeping_.load() != 0) {
    std::unique_lock<SharedSpinLock> lk(lock_);
    // One task needs one thread, and any sleeper will do: manager, consumers and spares all run
    // tasks.
    cond_.notify_one();
  }
  return true;
}

// --- consuming --------------------------------------------------------------

bool DynamicExecutor::ConsumeOne() {
  Task* t = nullptr;
  if (!task_queue_->pop(t)) {
    return false;
  }
  pending_count_.fetch_sub(1);
  uint64_t t0 = clock_();
  t->fn();
  uint64_t t1 = clock_();
  // Each reading is cut to whole milliseconds before subtracting. From 900000 ns to 801000000 ns
  // gives 801 - 0 = 801, which is reported although the task ran for 800.1 ms.
  uint64_t cost = t1 / 1000000 - t0 / 1000000;
  if (cost > kSlowTaskMs) {
    // Must come before PutTask, which clears the site and the stack.
    ReportSlowTask(cost, *t);
  }
  PutTask(t);
  return true;
}

void DynamicExecutor::ReportSlowTask(uint64_t cost_ms, const Task& task) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("task cost {}ms!", cost_ms));
  if (!task.site.empty()) {
    lines.push_back(fmt::format("source: {}:{}", os_thread::BaseName(task.site), task.line));
  } else if (task.stack) {
    lines.push_back("stack:\n" + boost::stacktrace::to_string(*task.stack));
  }
  for (const auto& l : lines) {
    TLOG_WARN(common_logger, "{}", l);
    if (slow_task_observer_) {
      // Called on the thread that ran the task, so several workers may call it at the same time.
      slow_task_observer_(l);
    }
  }
}

void DynamicExecutor::DrainAfterStop() {
  // With stop_ set, a producer that arrives later is refused. Once the count has been zero,
  // nothing more can be queued, and an empty queue is final.
  while (producers_.load() != 0) {
    std::this_thread::yield();
  }
  while (ConsumeOne()) {
  }
}

void DynamicExecutor::ConsumeRoutine() {
  int32_t n = consumer_count_.fetch_add(1) + 1;
  uint32_t k = s_index_.fetch_add(1) + 1;
  std::string name = fmt::format("exec-{}:{}", n, k);
  os_thread::SetSelfName(name);
  TLOG_INFO(common_logger, "{} start", name);
  for (;;) {
    {
      // The hold is shared, so many workers can check and wait side by side; only a waker takes
      // the lock exclusively.
      SharedLock hold(lock_);
      sleeping_.fetch_add(1);
      cond_.wait(hold, [&] { return !task_queue_->empty() || stop_.load(); });
      sleeping_.fetch_sub(1);
    }
    while (ConsumeOne()) {
    }
    // Looked at only after the queue has been emptied, so stopping does not skip accepted tasks.
    if (stop_.load()) {
      break;
    }
  }
  DrainAfterStop();
  consumer_count_.fetch_sub(1);
}

void DynamicExecutor::ManageRoutine() {
  uint32_t k = s_index_.fetch_add(1) + 1;
  std::string name = fmt::format("exec-mgr:{}", k);
  os_thread::SetSelfName(name);
  TLOG_INFO(common_logger, "{} start", name);
  // Lives on the manager's stack, so spares are joined before the manager ends, and joining the
  // manager covers them too. Only this thread uses it, so it needs no lock.
  SpareLifeCycle spares;
  consumer_count_.fetch_add(1);
  auto reap = [&] {
    std::thread::id id;
    while (retired_spares_->pop(id)) {
      if (spares.Reap(id)) {
        live_spares_.fetch_sub(1);
      }
    }
  };
  for (;;) {
    {
      SharedLock hold(lock_);
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      sleeping_.fetch_add(1);
      cond_.wait_until(hold, deadline,
                       [&] { return !retired_spares_->empty() || !task_queue_->empty() || stop_.load(); });
      sleeping_.fetch_sub(1);
    }
    while (ConsumeOne()) {
      // Checked after each task the manager has run, so one round adds at most one spare. With {2,
      // 4} there is room for two spares, and one starts when at least three tasks are still
      // pending.
      if (static_cast<uint32_t>(consumer_count_.load() + spare_count_.load()) < options_.max_threads &&
          pending_count_.load() > options_.min_threads) {
        // Counted before it runs, so the next check sees it.
        spare_count_.fetch_add(1);
        live_spares_.fetch_add(1);
        spares.Add(std::thread([this] { SpareRoutine(); }));
      }
    }
    // Runs without lock_: a retiring spare takes that lock exclusively at its end, so joining it
    // while holding the lock would block both.
    reap();
    if (stop_.load()) {
      break;
    }
  }
  DrainAfterStop();
  // The manager counted itself as a consumer and has to leave the count before the loop, which
  // waits for zero.
  consumer_count_.fetch_sub(1);
  while (spare_count_.load() != 0 || consumer_count_.load() != 0) {
    cond_.notify_all();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A spare lowers spare_count_ before it queues its id, so some ids may not have arrived yet;
  // those threads are left to the destructor of spares.
  reap();
  live_spares_.store(0);
  // ~SpareLifeCycle joins whatever is still registered.
}

void DynamicExecutor::SpareRoutine() {
  // spare_count_ was raised by the manager when it started this thread.
  int32_t n = spare_count_.load();
  uint32_t k = s_index_.fetch_add(1) + 1;
  std::string name = fmt::format("exec-spare{}:{}", n, k);
  os_thread::SetSelfName(name);
  TLOG_INFO(common_logger, "{} start", name);
  const auto idle = std::chrono::milliseconds(options_.spare_idle_ms);
  for (;;) {
    {
      SharedLock hold(lock_);
      auto deadline = std::chrono::steady_clock::now() + idle;
      sleeping_.fetch_add(1);
      // False means that the time ran out with an empty queue and no stop. The idle time starts
      // afresh after each burst of work.
      bool woke = cond_.wait_until(hold, deadline, [&] { return !task_queue_->empty() || stop_.load(); });
      sleeping_.fetch_sub(1);
      if (!woke) {
        break;  // no work for the whole idle time
      }
    }
    while (ConsumeOne()) {
    }
    if (stop_.load()) {
      break;
    }
  }
  // Makes room for a new spare at once, while live_spares_ still counts this thread until the
  // manager joins it.
  spare_count_.fetch_sub(1);
  retired_spares_->push(std::this_thread::get_id());
  // Lets the manager join this thread now rather than at its next tick.
  std::unique_lock<SharedSpinLock> lk(lock_);
  // Consumers wait on the same condition, so waking a single thread might miss the manager.
  cond_.notify_all();
}

}  // namespace zelbo::tolm::common
