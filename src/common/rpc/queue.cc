#include "common/rpc/queue.h"

#include <grpc/grpc.h>
#include <grpc/support/time.h>
#include <grpcpp/alarm.h>
#include <grpcpp/impl/server_builder_option.h>
#include <grpcpp/impl/server_builder_plugin.h>
#include <grpcpp/impl/server_initializer.h>
#include <grpcpp/server.h>
#include <pthread.h>

#include <algorithm>
#include <type_traits>

#include "common/mutex.h"
#include "common/rpc/log.h"
#include "common/rpc/runtime.h"
#include "common/rpc/settings.h"
#include "common/rpc/tsan_handoff.h"

namespace zelbo::tolm::common::rpc::internal {

thread_local bool t_polls_server_queue = false;

namespace {
// found_empty_us_ of a thread that waits for an event.
constexpr int64_t kWaiting = -1;
}  // namespace

QueueThreads::QueueThreads(grpc::CompletionQueue* cq, int threads, int pollers, bool follow_load)
    : cq_(cq),
      busy_since_(new std::atomic<int64_t>[static_cast<size_t>(threads)]),
      holding_(new bool[static_cast<size_t>(threads)]),
      leave_(new std::atomic<bool>[static_cast<size_t>(threads)]),
      pollers_(std::clamp(pollers, 1, threads)),
      turns_(follow_load ? 1 : pollers_),
      follow_(follow_load),
      found_empty_us_(new std::atomic<int64_t>[static_cast<size_t>(threads)]),
      next_waits_(new std::atomic<uint64_t>[static_cast<size_t>(threads)]),
      looking_(new std::atomic<bool>[static_cast<size_t>(threads)]) {
  for (size_t i = 0; i < static_cast<size_t>(threads); ++i) {
    busy_since_[i].store(0);
    holding_[i] = false;
    leave_[i].store(false);
    found_empty_us_[i].store(0);
    next_waits_[i].store(0);
    looking_[i].store(false);
  }
  {
    common::MutexLock l(mu_);
    UpdateProbeLocked();
  }
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([this, i] {
      pthread_setname_np(pthread_self(), "rpc-queue");
      Run(static_cast<size_t>(i));
    });
  }
  watchdog_ = std::thread([this] { Watch(); });
}

void QueueThreads::SetPollers(int pollers) {
  common::MutexLock l(mu_);
  pollers_ = std::clamp(pollers, 1, std::max(1, static_cast<int>(threads_.size())));
  turns_ = follow_ ? std::min(turns_, pollers_) : pollers_;
  UpdateProbeLocked();
  // One holder too many: every holder looks at its own flag after each
  // event, so the next one back gives its turn up; no flag of all of them
  // is read per event.
  if (holders_ > turns_) {
    for (size_t i = 0; i < threads_.size(); ++i) {
      if (holding_[i]) leave_[i].store(true, std::memory_order_relaxed);
    }
  }
  turn_cv_.notify_all();
}

void QueueThreads::SetFollowLoad(bool on) {
  common::MutexLock l(mu_);
  follow_ = on;
  // Turned on, the turns held beyond the first go as they idle.
  if (!on) turns_ = pollers_;
  UpdateProbeLocked();
  turn_cv_.notify_all();
}

void QueueThreads::UpdateProbeLocked() { probe_.store(follow_ && pollers_ > 1, std::memory_order_relaxed); }

int QueueThreads::holders() const {
  common::MutexLock l(mu_);
  return holders_;
}

void QueueThreads::Join() {
  for (auto& t : threads_) t.join();
  watchdog_.join();
  threads_.clear();
}

// Raised for what was deferred while no thread was about to look: the
// thread that gets it runs the deferred after it.
struct QueueThreads::WakeEvent final : CqTag {
  explicit WakeEvent(QueueThreads* q) : threads(q) {}
  void Proceed(bool) override {
    {
      common::MutexLock l(threads->defer_mu_);
      threads->wake_out_ = false;
    }
    delete this;
  }
  QueueThreads* const threads;
  grpc::Alarm alarm;
};

void QueueThreads::Defer(Deferred* d) {
  {
    common::MutexLock l(defer_mu_);
    deferred_.push_back(d);
    any_deferred_.store(true, std::memory_order_release);
    if (looking_count_.load(std::memory_order_relaxed) > 0 || wake_out_) return;
    wake_out_ = true;
  }
  RaiseWake();
}

void QueueThreads::RaiseWake() {
  Stats().server_reply_wakes.fetch_add(1, std::memory_order_relaxed);
  auto* wake = new WakeEvent(this);
  HandOffToGrpc(wake);
  InsideGrpc grpc_code;
  // A due time already past: the event is queued at once, on this thread.
  // "Now" would not do: the transport rounds a due time up to the next
  // millisecond and leaves it to its timer thread.
  wake->alarm.Set(cq_, gpr_inf_past(GPR_CLOCK_MONOTONIC), wake);
}

void QueueThreads::Looking(size_t self) {
  if (!looking_[self].exchange(true, std::memory_order_relaxed)) {
    looking_count_.fetch_add(1, std::memory_order_relaxed);
  }
}

void QueueThreads::NotLookingLocked(size_t self) {
  if (looking_[self].exchange(false, std::memory_order_relaxed)) {
    looking_count_.fetch_sub(1, std::memory_order_relaxed);
  }
}

void QueueThreads::RunDeferred(size_t self, std::vector<Deferred*>* batch) {
  for (;;) {
    {
      common::MutexLock l(defer_mu_);
      if (deferred_.empty()) {
        NotLookingLocked(self);
        return;
      }
      batch->swap(deferred_);
      any_deferred_.store(false, std::memory_order_relaxed);
    }
    for (Deferred* d : *batch) d->RunDeferred();
    batch->clear();
  }
}

bool QueueThreads::RunDeferredLooking(std::vector<Deferred*>* batch) {
  bool ran = false;
  // Every event of every call passes here: nothing deferred costs no lock.
  while (any_deferred_.load(std::memory_order_acquire)) {
    {
      common::MutexLock l(defer_mu_);
      if (deferred_.empty()) return ran;
      batch->swap(deferred_);
      any_deferred_.store(false, std::memory_order_relaxed);
    }
    for (Deferred* d : *batch) d->RunDeferred();
    batch->clear();
    ran = true;
  }
  return ran;
}

int QueueThreads::SpinForReplies(size_t self, std::vector<Deferred*>* batch, void** tag, bool* ok) {
  const int64_t own = spin_us_.load(std::memory_order_relaxed);
  const int64_t budget_us = own >= 0 ? own : FlagRpcQueueReplySpinUs();
  if (budget_us <= 0 || due_.load(std::memory_order_relaxed) <= 0 ||
      (spin_misses_.load(std::memory_order_relaxed) >= kSpinMisses &&
       spin_skips_.fetch_add(1, std::memory_order_relaxed) % kSpinRetryEvery != 0)) {
    RunDeferred(self, batch);
    return kNoEvent;
  }
  Stats().server_reply_spins.fetch_add(1, std::memory_order_relaxed);
  // Marked (still, after an event), a reply queued from now on waits for
  // this thread: no wake-up.
  Looking(self);
  const int64_t start = NowUs();
  bool came = false;
  using Status = grpc::CompletionQueue::NextStatus;
  for (;;) {
    Status st;
    {
      InsideGrpc grpc_code;
      st = cq_->AsyncNext(tag, ok, gpr_inf_past(GPR_CLOCK_MONOTONIC));
    }
    if (st == Status::GOT_EVENT) {
      spin_misses_.store(0, std::memory_order_relaxed);
      return 1;
    }
    if (st == Status::SHUTDOWN) {
      RunDeferred(self, batch);
      return 0;
    }
    const int64_t now = NowUs();
    // Found the queue empty: not a holder that keeps finding events.
    found_empty_us_[self].store(now, std::memory_order_relaxed);
    came = RunDeferredLooking(batch) || came;
    if (due_.load(std::memory_order_relaxed) <= 0 || leave_[self].load(std::memory_order_relaxed) ||
        now - start >= budget_us) {
      break;
    }
  }
  if (came) {
    spin_misses_.store(0, std::memory_order_relaxed);
  } else {
    // Past kSpinMisses the next look is the kSpinRetryEvery-th from here.
    spin_misses_.fetch_add(1, std::memory_order_relaxed);
    spin_skips_.store(1, std::memory_order_relaxed);
  }
  RunDeferred(self, batch);
  return kNoEvent;
}

void QueueThreads::Run(size_t self) {
  std::vector<Deferred*> batch;
  common::MutexLock l(mu_);
  for (;;) {
    if (!holding_[self]) {
      turn_cv_.wait(l, [this]() EXCLUSIVE_LOCKS_REQUIRED(mu_) { return holders_ < turns_ || down_; });
      if (down_) return;
      ++holders_;
      holding_[self] = true;
      leave_[self].store(false, std::memory_order_relaxed);
      // A new holder has yet to show that it keeps finding events.
      found_empty_us_[self].store(NowUs(), std::memory_order_relaxed);
    }
    l.unlock();
    PollingScope polling;
    bool drained = false;
    // What was deferred while a turn passed (from a thread blocked in a
    // handler, which counted as about to look until the watchdog took its
    // turn).
    RunDeferred(self, &batch);
    do {
      void* tag = nullptr;
      bool ok = false;
      int got = SpinForReplies(self, &batch, &tag, &ok);
      if (got == kNoEvent) got = NextEvent(self, &tag, &ok);
      if (got == 0) {
        drained = true;
        break;
      }
      if (got < 0) break;
      // Deferred from here on, an item waits for this thread: no wake-up.
      // Marked before the event's start, which the watchdog reads first.
      Looking(self);
      TakeBackFromGrpc(tag);
      busy_since_[self].store(NowUs(), std::memory_order_seq_cst);
      // Only the first event after a quiet spell finds the watchdog asleep.
      if (watch_idle_.load(std::memory_order_seq_cst)) WakeWatch();
      static_cast<CqTag*>(tag)->Proceed(ok);
      // Still about to look: the look for replies or the wait that follows
      // ends that (a mark cleared here and set again there would let a reply
      // queued in between raise a queue event).
      RunDeferredLooking(&batch);
      busy_since_[self].store(0, std::memory_order_relaxed);
    } while (!leave_[self].load(std::memory_order_relaxed));
    RunDeferred(self, &batch);
    l.lock();
    if (drained) {
      down_ = true;
      turn_cv_.notify_all();
      watch_cv_.notify_all();
      return;
    }
    // Unless the watchdog took the turn (and counted it off) while the event
    // ran: one holder too many gives it up (nothing it deferred waits: it ran
    // all and stopped looking after the event), the others go on.
    if (holding_[self]) {
      if (holders_ > turns_) {
        holding_[self] = false;
        --holders_;
      } else {
        leave_[self].store(false, std::memory_order_relaxed);
      }
    }
  }
}

bool QueueThreads::Wait(void** tag, bool* ok) {
  waiting_.fetch_add(1, std::memory_order_release);
  const bool got = cq_->Next(tag, ok);
  waiting_.fetch_sub(1, std::memory_order_relaxed);
  return got;
}

int QueueThreads::NextEvent(size_t self, void** tag, bool* ok) {
  InsideGrpc grpc_code;
  // From here to an event (or a turn given back) this thread is the
  // transport's: see OpenTurnForBusyWaiter. Odd inside; only this thread
  // writes it, so no clock read and no locked add on the way.
  std::atomic<uint64_t>* const waits = &next_waits_[self];
  waits->store(waits->load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  struct Out {
    std::atomic<uint64_t>* waits;
    ~Out() { waits->store(waits->load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
  } out{waits};
  if (!probe_.load(std::memory_order_relaxed)) return Wait(tag, ok) ? 1 : 0;
  using Status = grpc::CompletionQueue::NextStatus;
  for (;;) {
    Status st = cq_->AsyncNext(tag, ok, gpr_inf_past(GPR_CLOCK_MONOTONIC));
    if (st != Status::TIMEOUT) return st == Status::GOT_EVENT ? 1 : 0;
    // Waiting, it is not busy however long it waits.
    found_empty_us_[self].store(kWaiting, std::memory_order_relaxed);
    bool extra = false;
    {
      common::MutexLock l(mu_);
      extra = follow_ && holders_ > 1 && NowUs() >= busy_wait_turn_until_us_.load(std::memory_order_relaxed);
    }
    if (!extra) {
      // The last holder waits as long as it takes: an idle process wakes no
      // thread.
      const bool got = Wait(tag, ok);
      found_empty_us_[self].store(NowUs(), std::memory_order_relaxed);
      return got ? 1 : 0;
    }
    const gpr_timespec until = gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_millis(kIdleMs, GPR_TIMESPAN));
    st = cq_->AsyncNext(tag, ok, until);
    found_empty_us_[self].store(NowUs(), std::memory_order_relaxed);
    if (st != Status::TIMEOUT) return st == Status::GOT_EVENT ? 1 : 0;
    common::MutexLock l(mu_);
    if (follow_ && holders_ > 1 && holding_[self]) {
      holding_[self] = false;
      --holders_;
      turns_ = std::max(1, turns_ - 1);
      return -1;
    }
  }
}

void QueueThreads::WakeWatch() {
  common::MutexLock l(mu_);
  watch_idle_.store(false, std::memory_order_seq_cst);
  watch_cv_.notify_all();
}

// A holder in the queue's wait is not always waiting: the transport runs
// the reading of connections there, and a peer that keeps one connection
// full of frames that make no call (calls opened and reset at once) keeps
// that thread in the wait for as long as it sends. No event comes back to
// show the load, so its turn stays the only one and every other
// connection, the process's own calls among them, waits behind it: the
// CPU time the thread spends says what the wait does not.
void QueueThreads::OpenTurnForBusyWaiter(int64_t now_us) {
  busy_wait_checked_us_ = now_us;
  bool busy = false;
  for (size_t i = 0; i < cpu_clocks_.size(); ++i) {
    timespec ts{};
    const uint64_t wait = next_waits_[i].load(std::memory_order_relaxed);
    if (!holding_[i] || wait % 2 == 0 || ::clock_gettime(cpu_clocks_[i], &ts) != 0) {
      busy_wait_seen_[i] = 0;
      continue;
    }
    const int64_t cpu_ns = int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
    // Still in the one call seen at the last look, and working for a tenth
    // of the time since: a waiting thread takes no CPU, and one that reads
    // an ordinary load comes back with its events.
    if (busy_wait_seen_[i] == wait && (cpu_ns - busy_wait_cpu_ns_[i]) / 1000 * 10 >= now_us - busy_wait_wall_us_[i]) {
      busy = true;
    }
    busy_wait_seen_[i] = wait;
    busy_wait_wall_us_[i] = now_us;
    busy_wait_cpu_ns_[i] = cpu_ns;
  }
  if (!busy) return;
  // Kept while the holder stays busy so (each look extends it): a turn
  // that came and went every look would leave the others waiting between.
  busy_wait_turn_until_us_.store(now_us + 2 * kBusyWaitCheckUs, std::memory_order_relaxed);
  // One beyond the setting if need be: the turns follow the servers'
  // connections, and the process's own calls (a master's lease among them)
  // come on connections that do not count there.
  if (turns_ <= pollers_ && holders_ == turns_ && static_cast<size_t>(turns_) < threads_.size()) {
    ++turns_;
    turn_cv_.notify_one();
    RPC_LOG_LIMIT(BLOG_WARNING, 10, 5,
                  "rpc queue: a thread busy in the transport's reading for {} ms: {} threads poll the queue now",
                  kBusyWaitCheckUs / 1000, turns_);
  }
}

void QueueThreads::Watch() {
  const size_t n = threads_.size();
  cpu_clocks_.resize(n);
  busy_wait_wall_us_.assign(n, 0);
  busy_wait_seen_.assign(n, 0);
  busy_wait_cpu_ns_.assign(n, 0);
  for (size_t i = 0; i < n; ++i) {
    if (pthread_getcpuclockid(threads_[i].native_handle(), &cpu_clocks_[i]) != 0) cpu_clocks_[i] = CLOCK_MONOTONIC;
  }
  common::MutexLock l(mu_);
  int quiet = 0;  // checks in a row that found no holder in an event
  while (!down_) {
    if (quiet >= kQuietChecks && holders_ > 0) {
      // Asleep until an event starts: an idle process wakes no thread but
      // the watchdog's looks below.
      // The flag is set before the holders' slots are read again and a
      // slot is set before the flag is read, so one side sees the other.
      watch_idle_.store(true, std::memory_order_seq_cst);
      bool busy = false;
      for (size_t i = 0; i < n && !busy; ++i) {
        busy = holding_[i] && busy_since_[i].load(std::memory_order_seq_cst) != 0;
      }
      // Asleep but for a look at the holders' CPU time now and then.
      while (!busy && watch_idle_.load(std::memory_order_seq_cst) && !down_) {
        (void)watch_cv_.wait_for(l, std::chrono::microseconds(kBusyWaitCheckUs));
        OpenTurnForBusyWaiter(NowUs());
      }
      watch_idle_.store(false, std::memory_order_seq_cst);
      quiet = 0;
      continue;
    }
    watch_cv_.wait_for(l, std::chrono::microseconds(kHandOffUs));
    if (down_ || holders_ == 0) continue;
    bool any_busy = false;
    const int64_t now = NowUs();
    for (size_t i = 0; i < n; ++i) {
      if (!holding_[i]) continue;
      // Acquire: the thread's mark that it was about to look is seen below.
      const int64_t since = busy_since_[i].load(std::memory_order_acquire);
      if (since == 0) continue;
      any_busy = true;
      if (now - since < kHandOffUs) continue;
      // Blocked in a handler: its turn goes to a waiting thread, and it no
      // longer counts as about to look, so what is deferred from now on
      // (or was since it blocked) raises an event for the other holders.
      holding_[i] = false;
      leave_[i].store(true, std::memory_order_relaxed);
      --holders_;
      turn_cv_.notify_one();
      bool wake = false;
      {
        common::MutexLock d(defer_mu_);
        NotLookingLocked(i);
        wake = !deferred_.empty() && looking_count_.load(std::memory_order_relaxed) == 0 && !wake_out_;
        if (wake) wake_out_ = true;
      }
      if (wake) RaiseWake();
    }
    quiet = any_busy ? 0 : quiet + 1;
    if (now - busy_wait_checked_us_ >= kBusyWaitCheckUs) OpenTurnForBusyWaiter(now);
    // Every turn open is held, and each holder kept finding events waiting:
    // one more turn.
    if (follow_ && turns_ < pollers_ && holders_ == turns_) {
      bool all_busy = true;
      for (size_t i = 0; i < n && all_busy; ++i) {
        const int64_t empty = found_empty_us_[i].load(std::memory_order_relaxed);
        all_busy = !holding_[i] || (empty != kWaiting && now - empty >= kBusyUs);
      }
      if (all_busy) {
        ++turns_;
        turn_cv_.notify_one();
      }
    }
  }
}

namespace {

struct Process {
  std::unique_ptr<grpc::ServerCompletionQueue> cq;
  std::unique_ptr<QueueThreads> threads;
};

// The process's queue threads once made (for the setting's changes).
std::atomic<QueueThreads*> s_threads{nullptr};
std::atomic<int> s_server_connections{0};
// Orders the turns' changes: the last one applied reads the newest counts.
common::Mutex s_apply_mu;

int TurnsWanted() {
  const int setting = static_cast<int>(std::clamp<int64_t>(FlagRpcQueuePollers(), 1, 256));
  return std::min(setting, std::max(1, s_server_connections.load()));
}

// Leaked on purpose, like the worker pool: events may still come while
// static objects are torn down at exit.
Process& TheProcess() {
  static Process* p = [] {
    EnsureInit();
    auto* made = new Process;
    // A queue that servers can request calls on; only a builder makes one.
    // The builder is never built: the queue is registered with each server
    // by ServeOnProcessQueue instead.
    grpc::ServerBuilder maker;
    made->cq = maker.AddCompletionQueue(/*is_frequently_polled=*/true);
    made->threads = std::make_unique<QueueThreads>(
        made->cq.get(), static_cast<int>(std::clamp<int64_t>(FlagBthreadConcurrency(), 1, 256)), TurnsWanted(),
        FlagRpcQueuePollersFollowLoad());
    // A change since the turns were read above is applied here or by
    // ApplyQueuePollers, which sees the threads from now on.
    s_threads.store(made->threads.get());
    ApplyQueuePollers();
    return made;
  }();
  return *p;
}

// The builder takes only queues it makes itself; the C core takes any queue
// registered before the server starts, which a plugin's InitServer is.
class RegisterQueuePlugin final : public grpc::ServerBuilderPlugin {
 public:
  explicit RegisterQueuePlugin(grpc_completion_queue* cq) : cq_(cq) {}
  std::string name() override { return "zelbo.rpc.process_queue"; }
  void InitServer(grpc::ServerInitializer* si) override {
    // The initializer's first member is the server it initializes; it has
    // no accessor for it.
    static_assert(std::is_standard_layout_v<grpc::ServerInitializer>);
    grpc::Server* server = *reinterpret_cast<grpc::Server**>(si);
    grpc_server_register_completion_queue(server->c_server(), cq_, nullptr);
  }
  void Finish(grpc::ServerInitializer*) override {}
  void ChangeArguments(const std::string&, void*) override {}

 private:
  grpc_completion_queue* const cq_;
};

class RegisterQueueOption final : public grpc::ServerBuilderOption {
 public:
  explicit RegisterQueueOption(grpc_completion_queue* cq) : cq_(cq) {}
  void UpdateArguments(grpc::ChannelArguments*) override {}
  void UpdatePlugins(std::vector<std::unique_ptr<grpc::ServerBuilderPlugin>>* plugins) override {
    plugins->push_back(std::make_unique<RegisterQueuePlugin>(cq_));
  }

 private:
  grpc_completion_queue* const cq_;
};

}  // namespace

grpc::ServerCompletionQueue* ProcessQueue() { return TheProcess().cq.get(); }

QueueThreads* ProcessQueueThreads() { return TheProcess().threads.get(); }

void ApplyQueuePollers() {
  common::MutexLock l(s_apply_mu);
  if (QueueThreads* t = s_threads.load()) {
    t->SetFollowLoad(FlagRpcQueuePollersFollowLoad());
    t->SetPollers(TurnsWanted());
  }
}

void CountServerConnections(int delta) {
  if (delta == 0) return;
  s_server_connections.fetch_add(delta);
  ApplyQueuePollers();
}

int ProcessQueueTurns() {
  QueueThreads* t = s_threads.load();
  return t != nullptr ? t->holders() : 0;
}

void ServeOnProcessQueue(grpc::ServerBuilder* builder) {
  builder->SetOption(std::make_unique<RegisterQueueOption>(ProcessQueue()->cq()));
}

}  // namespace zelbo::tolm::common::rpc::internal
