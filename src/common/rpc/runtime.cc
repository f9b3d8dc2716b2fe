/*
 * Provides the process-wide services under the RPC layer: a pool of detached worker threads, a
 * timer thread, named settings and call counters. Settings live in atomics; SetFlag checks and
 * stores a value, then pushes some changes on to the pool, the counter dump or the queue pollers.
 * The dump is a timer task that logs the counters and schedules its own successor. Submitted
 * closures pass through a locked queue to the workers, while timed ones run on the timer's own
 * thread. The polling engine is chosen through the environment, which has to happen before gRPC
 * starts.
 */
#include "common/rpc/runtime.h"

#include <absl/synchronization/mutex.h>
#include <grpc/grpc.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "common/mutex.h"
#include "common/rpc/log.h"
#include "common/rpc/queue.h"
#include "common/rpc/quit.h"
#include "common/rpc/settings.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::common::rpc {

namespace internal {
namespace {

// hardware_concurrency() may return 0 when the count is unknown; the floor of 8 covers that too.
std::atomic<int64_t> g_concurrency{std::max<int64_t>(8, std::thread::hardware_concurrency())};
std::atomic<int64_t> g_max_unwritten{64LL << 20};
std::atomic<int64_t> g_health_check_interval{3};
std::atomic<int64_t> g_queue_pollers{1};
std::atomic<bool> g_queue_follow_load{true};
std::atomic<int64_t> g_reply_spin_us{0};
std::atomic<int64_t> g_dump_interval{0};
// Lets SetFlag find out whether the pool exists without creating it through Instance().
std::atomic<bool> g_workers_made{false};
std::atomic<uint64_t> g_dump_generation{0};

// Each run schedules the next, so one chain lives per generation. If the interval goes from 60 to
// 10, RestartDump moves the generation from 1 to 2; the task still pending for 1 then finds 2 and
// ends without logging, leaving only the new chain.
void DumpCounters(uint64_t generation) {
  if (generation != g_dump_generation.load()) return;
  const int64_t every = g_dump_interval.load();
  if (every <= 0) return;
  const Counters c = GetCounters();
  RPC_LOG(BLOG_INFO,
          "rpc counters: client_calls={} client_failures={} client_retries={} server_calls={} "
          "server_failures={} server_replies_queued={} server_reply_wakes={} server_reply_spins={} "
          "stream_messages_sent={} stream_messages_received={}",
          c.client_calls, c.client_failures, c.client_retries, c.server_calls, c.server_failures,
          c.server_replies_queued, c.server_reply_wakes, c.server_reply_spins, c.stream_messages_sent,
          c.stream_messages_received);
  Timer::Instance().Schedule(Timer::Clock::now() + std::chrono::seconds(every),
                             [generation] { DumpCounters(generation); });
}

void RestartDump() {
  const uint64_t gen = ++g_dump_generation;
  const int64_t every = g_dump_interval.load();
  if (every <= 0) return;
  Timer::Instance().Schedule(Timer::Clock::now() + std::chrono::seconds(every), [gen] { DumpCounters(gen); });
}

}  // namespace

AtomicCounters& Stats() {
  static AtomicCounters* c = new AtomicCounters;
  return *c;
}

// Leaked on purpose, like the timer: closures may still be submitted while
// static objects of gRPC are torn down.
Workers& Workers::Instance() {
  static Workers* w = [] {
    auto* p = new Workers;
    g_workers_made = true;
    return p;
  }();
  return *w;
}

Workers::Workers() { Grow(static_cast<int>(std::min<int64_t>(g_concurrency.load(), 1024))); }

// Only ever adds threads: with 16 running, Grow(8) does nothing and Grow(20) starts 4. They are
// detached and their loop has no exit, so the pool must outlive them.
void Workers::Grow(int n) {
  common::MutexLock l(mu_);
  while (threads_ < n) {
    std::thread([this] { Loop(); }).detach();
    ++threads_;
  }
}

void Workers::Submit(std::function<void()> fn) {
  bool wake;
  {
    common::MutexLock l(mu_);
    q_.push_back(std::move(fn));
    // Mirrors the queue's length so that spinning workers can watch for work without taking the
    // mutex. It changes only under the lock, together with the queue.
    pending_.fetch_add(1, std::memory_order_release);
    // A spinning worker will take it; a sleeping one must be woken.
    wake = spinners_ == 0 && sleepers_ > 0;
  }
  if (wake) cv_.notify_one();
}

namespace {
constexpr int kMaxSpinners = 2;
constexpr auto kSpinTime = std::chrono::microseconds(50);
}  // namespace

// Blocks until there is a closure to hand out, oldest first. An idle worker first spins briefly,
// which avoids the cost of a sleep and wake-up when work follows closely; at most kMaxSpinners do
// so at once, and the others go straight to sleep.
std::function<void()> Workers::Next() {
  common::MutexLock l(mu_);
  for (;;) {
    if (!q_.empty()) {
      std::function<void()> fn = std::move(q_.front());
      q_.pop_front();
      pending_.fetch_sub(1, std::memory_order_relaxed);
      return fn;
    }
    if (spinners_ < kMaxSpinners) {
      ++spinners_;
      l.unlock();
      const auto until = std::chrono::steady_clock::now() + kSpinTime;
      int n = 0;
      while (pending_.load(std::memory_order_acquire) == 0) {
        // The clock is read only on every 64th turn, which keeps the loop cheap, so the spin can
        // overrun its limit slightly.
        if ((++n & 63) == 0 && std::chrono::steady_clock::now() >= until) break;
        __builtin_ia32_pause();
      }
      l.lock();
      --spinners_;
      // Another worker may have emptied the queue before the lock was retaken; this one then
      // sleeps rather than spinning again.
      if (!q_.empty()) continue;
    }
    // Checked under the lock: a Submit that saw this thread spinning pushed
    // before we took the lock, so the queue is not empty then.
    ++sleepers_;
    // No predicate is needed: after any wake-up, spurious ones included, the loop looks at the
    // queue again.
    cv_.wait(l);
    --sleepers_;
  }
}

void Workers::Loop() {
  for (;;) {
    std::function<void()> fn = Next();
    // Runs without the pool's lock, so a closure may itself call Submit. It must not throw, as an
    // exception leaving a thread function terminates the process.
    fn();
  }
}

Timer& Timer::Instance() {
  static Timer* t = new Timer;
  return *t;
}

Timer::Timer() {
  std::thread([this] { Loop(); }).detach();
}

// The task goes into two indexes under one lock: by time for the loop, by id for Unschedule. The
// thread is woken only if its current wait would be too long: when it sleeps until second 10, a
// task for second 3 wakes it and one for second 12 does not.
uint64_t Timer::Schedule(Clock::time_point when, std::function<void()> fn) {
  uint64_t id;
  bool earliest;
  {
    common::MutexLock l(mu_);
    id = next_id_++;
    earliest = by_time_.empty() || when < by_time_.begin()->first;
    by_time_.emplace(when, id);
    tasks_.emplace(id, std::make_pair(when, std::move(fn)));
  }
  if (earliest) cv_.notify_one();
  return id;
}

// Returns true only if the task was removed before it began. False covers an unknown id, a
// finished task and one running right now, and the call does not wait for the latter.
bool Timer::Unschedule(uint64_t id) {
  // Declared before the lock guard and therefore destroyed after it, so captured objects may use
  // the timer in their destructors.
  std::function<void()> drop;  // destroyed outside the lock
  common::MutexLock l(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return false;
  auto range = by_time_.equal_range(it->second.first);
  // Several tasks can share a time, so the id picks out the right entry.
  for (auto r = range.first; r != range.second; ++r) {
    if (r->second == id) {
      by_time_.erase(r);
      break;
    }
  }
  drop = std::move(it->second.second);
  tasks_.erase(it);
  return true;
}

// Tasks run one after another on this thread, so a slow closure delays all that are due after it.
void Timer::Loop() {
  common::MutexLock l(mu_);
  for (;;) {
    if (by_time_.empty()) {
      cv_.wait(l);
      continue;
    }
    auto first = by_time_.begin();
    const Clock::time_point when = first->first;
    if (when > Clock::now()) {
      cv_.wait_until(l, when);
      continue;
    }
    const uint64_t id = first->second;
    by_time_.erase(first);
    // The lookup cannot miss, since both indexes change together under the lock.
    auto it = tasks_.find(id);
    std::function<void()> fn = std::move(it->second.second);
    tasks_.erase(it);
    l.unlock();
    fn();
    // Releases the captures while the lock is still free, as their destructors may call Schedule
    // or Unschedule.
    fn = nullptr;
    l.lock();
  }
}

}  // namespace internal

namespace {

// Accepts only a complete decimal number: "10" passes, while "", "10s", "+10" and values beyond
// int64_t fail.
bool ParseInt(const std::string& text, int64_t* out) {
  const char* b = text.data();
  const char* e = b + text.size();
  auto [p, ec] = std::from_chars(b, e, *out);
  return ec == std::errc() && p == e;
}

struct FlagDef {
  const char* name;
  std::atomic<int64_t>* value;
  int64_t min;
};

// Boolean settings: the first is kept by the quit indication.
constexpr const char* kGracefulQuitFlag = "graceful_quit_on_sigterm";
constexpr const char* kFollowLoadFlag = "rpc_queue_pollers_follow_load";

bool ParseBool(const std::string& text, bool* out) {
  if (text != "true" && text != "false" && text != "1" && text != "0") return false;
  *out = text == "true" || text == "1";
  return true;
}

const FlagDef kFlags[] = {
    {"bthread_concurrency", &internal::g_concurrency, 1},
    {"socket_max_unwritten_bytes", &internal::g_max_unwritten, 1},
    {"health_check_interval", &internal::g_health_check_interval, 1},
    {"bvar_dump_interval", &internal::g_dump_interval, 0},
    {"rpc_queue_pollers", &internal::g_queue_pollers, 1},
    {"rpc_queue_reply_spin_us", &internal::g_reply_spin_us, 0},
};

}  // namespace

bool SetFlag(const std::string& name, const std::string& value) {
  bool on = false;
  if (name == kGracefulQuitFlag) {
    if (!ParseBool(value, &on)) return false;
    SetGracefulQuitOnSigterm(on);
    return true;
  }
  if (name == kFollowLoadFlag) {
    if (!ParseBool(value, &on)) return false;
    internal::g_queue_follow_load.store(on);
    internal::ApplyQueuePollers();
    return true;
  }
  for (const auto& f : kFlags) {
    if (name != f.name) continue;
    int64_t v = 0;
    if (!ParseInt(value, &v) || v < f.min) return false;
    // Stored before the follow-up calls, because RestartDump reads the interval back from the
    // atomic.
    f.value->store(v);
    // A pool not yet made needs no call, as its constructor reads the setting. Lowering the value
    // leaves the running threads as they are.
    if (f.value == &internal::g_concurrency && internal::g_workers_made.load()) {
      internal::Workers::Instance().Grow(static_cast<int>(std::min<int64_t>(v, 1024)));
    }
    if (f.value == &internal::g_dump_interval) internal::RestartDump();
    if (f.value == &internal::g_queue_pollers) internal::ApplyQueuePollers();
    return true;
  }
  return false;
}

// For an unknown name it returns false and leaves *value untouched.
bool GetFlag(const std::string& name, std::string* value) {
  if (name == kGracefulQuitFlag) {
    *value = GracefulQuitOnSigterm() ? "true" : "false";
    return true;
  }
  if (name == kFollowLoadFlag) {
    *value = internal::g_queue_follow_load.load() ? "true" : "false";
    return true;
  }
  for (const auto& f : kFlags) {
    if (name == f.name) {
      *value = std::to_string(f.value->load());
      return true;
    }
  }
  return false;
}

int64_t FlagBthreadConcurrency() { return internal::g_concurrency.load(); }
int64_t FlagSocketMaxUnwrittenBytes() { return internal::g_max_unwritten.load(); }
int64_t FlagHealthCheckInterval() { return internal::g_health_check_interval.load(); }
int64_t FlagBvarDumpInterval() { return internal::g_dump_interval.load(); }
int64_t FlagRpcQueuePollers() { return internal::g_queue_pollers.load(); }
bool FlagRpcQueuePollersFollowLoad() { return internal::g_queue_follow_load.load(); }
// The cap applies on reading, so GetFlag still reports the larger number that was set.
int64_t FlagRpcQueueReplySpinUs() {
  return std::min<int64_t>(internal::g_reply_spin_us.load(std::memory_order_relaxed), kMaxReplySpinUs);
}

// The counters are loaded one by one while calls go on, so the copy is not a snapshot of a single
// moment.
Counters GetCounters() {
  auto& s = internal::Stats();
  Counters c;
  c.client_calls = s.client_calls.load();
  c.client_failures = s.client_failures.load();
  c.client_retries = s.client_retries.load();
  c.server_calls = s.server_calls.load();
  c.server_failures = s.server_failures.load();
  c.server_replies_queued = s.server_replies_queued.load();
  c.server_reply_wakes = s.server_reply_wakes.load();
  c.server_reply_spins = s.server_reply_spins.load();
  c.stream_messages_sent = s.stream_messages_sent.load();
  c.stream_messages_received = s.stream_messages_received.load();
  return c;
}

void DisableMutexDeadlockDetection() { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); }

namespace internal {

// gRPC reads the engine from the environment as it starts; the layer sets
// it only before then, so the environment tells which engine runs.
bool PollEngineInUse() {
  const char* v = std::getenv(kPollStrategyVar);
  if (v == nullptr) return false;
  const std::string_view list(v);
  // Only the first entry counts: "poll,epoll1" gives true and "epoll1,poll" false. Without a comma
  // the whole string is compared.
  return list.substr(0, list.find(',')) == "poll";
}

}  // namespace internal

bool UsePollEngine() {
  // Guards no variable of ours: callers' look at the environment and its
  // change come one at a time.
  static common::Mutex mu;
  common::MutexLock l(mu);
  // A value already in the environment wins, and once gRPC is initialized a change would come too
  // late. The result therefore reports what is in use, not whether this call set it.
  if (!grpc_is_initialized() && std::getenv(internal::kPollStrategyVar) == nullptr) {
    ::setenv(internal::kPollStrategyVar, "poll", 0);
  }
  return internal::PollEngineInUse();
}

}  // namespace zelbo::tolm::common::rpc
