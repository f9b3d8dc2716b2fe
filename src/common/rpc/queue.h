// The process's completion queue and its threads: every server's calls and
// every asynchronous client call (unary calls, the calls under streams) of
// the process complete on one queue, polled by one set of threads.
//
// Why one: the transport hands the polling of all its sockets to whichever
// thread waits on any queue. With a second set of threads waiting elsewhere
// (gRPC's callback threads, or a queue per server), those read the server's
// calls and wake a server thread for each: one thread hop per call. With a
// single set, the thread that reads a call gets its events and runs its
// handler in place. The queue is never shut down, so a client call does not
// depend on the life of any server: calls outstanding when a server stops
// complete as they would have.
#pragma once

#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/mutex.h"

namespace zelbo::tolm::common::rpc::internal {

// Completion-queue events of the layer's calls.
class CqTag {
 public:
  virtual ~CqTag() = default;
  virtual void Proceed(bool ok) = 0;
};

// Work a queue thread runs between two events (a server's queued replies).
class Deferred {
 public:
  virtual ~Deferred() = default;
  virtual void RunDeferred() = 0;
};

// Whether this thread polls a completion queue of the layer: a reply
// completed here is sent at once, elsewhere it waits in its server's reply
// queue. Local-exec, as the network library's counters: with initial-exec
// GCC 12's sanitizer null check reads the flags of an add the linker turns
// into a lea.
extern thread_local bool t_polls_server_queue [[gnu::tls_model("local-exec")]];

// Sets t_polls_server_queue for a scope.
class PollingScope {
 public:
  PollingScope() : was_(t_polls_server_queue) { t_polls_server_queue = true; }
  ~PollingScope() { t_polls_server_queue = was_; }
  PollingScope(const PollingScope&) = delete;
  PollingScope& operator=(const PollingScope&) = delete;

 private:
  const bool was_;
};

// The threads of a completion queue. Up to `pollers` of them at a time have
// a turn: each polls the queue and runs its events in place (a call's
// handler, a client call's completion), so a steady flow of calls costs no
// thread hand-off: the thread that reads a call from a socket gets its event
// itself. More than one turn lets the reading of several connections (and
// the calls of one) run on several cores at once; the threads without a turn
// wait. A handler that keeps its turn for kHandOffUs loses it: the watchdog
// gives it to a waiting thread, so a blocking handler holds up no other
// call; at most as many handlers as threads block at once.
//
// Following the load, the turns beyond the first open only while every
// holder keeps finding events waiting each time it looks (for kBusyUs): a
// second turn costs a thread wake-up now and then per call, worth it only
// once one turn cannot keep up. A turn beyond the first is given back once
// its holder waited kIdleMs without an event.
//
// While replies are due (handlers returned before answering: an I/O worker
// answers, in some microseconds), a holder that finds the queue empty looks
// again without waiting, for up to rpc_queue_reply_spin_us, running each
// reply as it is queued: the reply then costs no thread wake-up, which on a
// host slow to wake a halted CPU is most of a call's time. A look that
// ends without any reply kSpinMisses times in a row stops the looking but
// every kSpinRetryEvery-th time, until replies come within it again.
class QueueThreads {
 public:
  static constexpr int64_t kHandOffUs = 1000;
  // Checks in a row without a running event before the watchdog sleeps
  // until the next event starts.
  static constexpr int kQuietChecks = 100;
  static constexpr int64_t kBusyUs = 2000;
  static constexpr int kIdleMs = 1;
  static constexpr int kSpinMisses = 4;
  static constexpr uint32_t kSpinRetryEvery = 64;
  // How often the watchdog looks for a holder that keeps a CPU busy inside
  // the queue's wait (below), also while the queue is idle.
  static constexpr int64_t kBusyWaitCheckUs = 50000;

  QueueThreads(grpc::CompletionQueue* cq, int threads, int pollers, bool follow_load = false);
  // After the queue was shut down: the threads drain it and end.
  void Join();

  // Runs `d` on a queue thread soon, items in the order deferred. A thread
  // with a turn runs what is deferred each time it comes back from the
  // queue, before it polls again: deferred while one of them is out of the
  // queue's Next, an item costs no wake-up; otherwise a queue event is
  // raised (at most one at a time). An item is deferred again only once it
  // began to run, so it never runs on two threads at once.
  void Defer(Deferred* d);

  // Lets up to `pollers` threads (1 to the thread count) hold a turn: more
  // take one at once; with fewer, holders give theirs back after their next
  // event.
  void SetPollers(int pollers);
  // Whether the turns follow the load (above) or all `pollers` are held.
  void SetFollowLoad(bool on);
  // Threads holding a turn now.
  int holders() const;

  // A reply of this queue's calls is due (its handler returned before it
  // answered), and it came (queued or sent).
  void ReplyDue() { due_.fetch_add(1, std::memory_order_relaxed); }
  void ReplyCame() { due_.fetch_sub(1, std::memory_order_relaxed); }
  // Threads blocked in the queue's wait now.
  int waiting() const { return waiting_.load(std::memory_order_acquire); }
  // The look for due replies of this queue, in microseconds, unbounded; -1
  // (the default): rpc_queue_reply_spin_us.
  void SetReplySpinUs(int64_t us) { spin_us_.store(us, std::memory_order_relaxed); }

 private:
  struct WakeEvent;

  void Run(size_t self);
  // The next event for `self`: 1 with one, 0 once the queue is drained, -1
  // when `self` gave its turn back, idle.
  int NextEvent(size_t self, void** tag, bool* ok);
  // The queue's blocking wait, counted in waiting_.
  bool Wait(void** tag, bool* ok);
  // Under mu_: whether holders look before they wait (turns may open).
  void UpdateProbeLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Runs what is deferred until nothing is; then marks that `self` is not
  // about to look.
  void RunDeferred(size_t self, std::vector<Deferred*>* batch);
  // Runs what is deferred until nothing is, `self` still about to look;
  // whether it ran any.
  bool RunDeferredLooking(std::vector<Deferred*>* batch);
  // While replies are due: looks at the queue without waiting (above). 1
  // with an event, 0 once the queue is drained, kNoEvent otherwise.
  static constexpr int kNoEvent = 2;
  int SpinForReplies(size_t self, std::vector<Deferred*>* batch, void** tag, bool* ok);
  // Marks `self` as about to look (it came back from the queue).
  void Looking(size_t self);
  // Under defer_mu_: `self` no longer about to look.
  void NotLookingLocked(size_t self);
  // Raises the queue event for the deferred; with wake_out_ set under
  // defer_mu_ by the caller.
  void RaiseWake();
  void Watch();
  void WakeWatch();
  // One more turn (up to one beyond the setting) when a holder stayed
  // inside one call of the queue's wait since the last look and kept its
  // CPU busy for a tenth of that time or more.
  void OpenTurnForBusyWaiter(int64_t now_us) EXCLUSIVE_LOCKS_REQUIRED(mu_);

  grpc::CompletionQueue* const cq_;
  std::vector<std::thread> threads_;
  std::thread watchdog_;
  // Per thread: when the event it runs began; 0 while it runs none.
  std::unique_ptr<std::atomic<int64_t>[]> busy_since_;
  // Per thread: whether it has a turn; guarded by mu_.
  std::unique_ptr<bool[]> holding_;
  // Per thread: it leaves its polling loop after the event it runs (the
  // watchdog took its turn, or there were more holders than turns); set
  // under mu_.
  std::unique_ptr<std::atomic<bool>[]> leave_;
  mutable common::Mutex mu_;
  common::CondVar turn_cv_;
  common::CondVar watch_cv_;
  int pollers_ GUARDED_BY(mu_);      // turns at most
  int turns_ GUARDED_BY(mu_);        // turns open now, 1..pollers_
  bool follow_ GUARDED_BY(mu_);      // turns follow the load
  int holders_ GUARDED_BY(mu_) = 0;  // threads with a turn
  // Holders look at the queue without waiting first, to tell whether they
  // keep finding events: only while the load may open more turns.
  std::atomic<bool> probe_{false};
  // Per thread: when it last stopped waiting on an empty queue (or took its
  // turn); -1 while it waits.
  std::unique_ptr<std::atomic<int64_t>[]> found_empty_us_;
  // Per thread: its waits for a next event entered and left (odd while
  // in one); the watchdog tells one long wait from many short ones by it.
  std::unique_ptr<std::atomic<uint64_t>[]> next_waits_;
  // Per thread, for OpenTurnForBusyWaiter: its CPU clock, and the wall
  // clock (us, 0 for none) and CPU time (ns) of the last look; the
  // watchdog's own.
  std::vector<clockid_t> cpu_clocks_;
  std::vector<int64_t> busy_wait_wall_us_;
  std::vector<int64_t> busy_wait_cpu_ns_;
  std::vector<uint64_t> busy_wait_seen_;  // the next_waits_ seen; 0: none
  int64_t busy_wait_checked_us_ = 0;
  // Until then the turns stay open: no holder gives its turn back idle.
  std::atomic<int64_t> busy_wait_turn_until_us_{0};
  bool down_ GUARDED_BY(mu_) = false;    // the queue is shut down and drained
  std::atomic<bool> watch_idle_{false};  // the watchdog sleeps until an event starts; written under mu_

  common::Mutex defer_mu_;
  std::vector<Deferred*> deferred_ GUARDED_BY(defer_mu_);
  // Whether deferred_ holds any, written under defer_mu_: a thread back
  // from an event reads it without the lock and takes the lock only when
  // it is set (a set flag missed there is seen by the locked run that
  // precedes every wait).
  std::atomic<bool> any_deferred_{false};
  bool wake_out_ GUARDED_BY(defer_mu_) = false;  // a queue event for the deferred is raised
  // Per thread: it came back from the queue and runs the deferred before it
  // polls again. Set by that thread as it comes back; cleared under
  // defer_mu_ once nothing is deferred (by it), or by the watchdog when it
  // takes the thread's turn. looking_count_ counts the set ones; read under
  // defer_mu_ (a Defer that finds none raises an event).
  std::unique_ptr<std::atomic<bool>[]> looking_;
  std::atomic<int> looking_count_{0};

  std::atomic<int> due_{0};  // replies due (ReplyDue less ReplyCame)
  std::atomic<int64_t> spin_us_{-1};
  // Looks for replies in a row that saw none come, and the looks skipped
  // since.
  std::atomic<int> spin_misses_{0};
  std::atomic<uint32_t> spin_skips_{0};
  std::atomic<int> waiting_{0};
};

// The process's queue threads (made at the first use).
QueueThreads* ProcessQueueThreads();

// The process's queue, made with its threads (bthread_concurrency of them,
// rpc_queue_pollers of them polling at once) at the first use and kept for
// the life of the process.
grpc::ServerCompletionQueue* ProcessQueue();

// Applies rpc_queue_pollers and rpc_queue_pollers_follow_load to the
// process's queue threads once they exist (they read them when made): as
// many turns, but no more than the servers of the process have connections
// open (at least one). The calls of one
// connection are read by one thread at a time, so a second turn among
// fewer connections only costs hand-overs.
void ApplyQueuePollers();
// Counts connections the process's servers admitted (+) or saw closed (-).
void CountServerConnections(int delta);
// The turns the process's queue threads hold now (0 before the queue is
// made).
int ProcessQueueTurns();

// Registers the process's queue with the server the builder is about to
// build, so that the server's calls may be requested on it.
void ServeOnProcessQueue(grpc::ServerBuilder* builder);

// The environment variable gRPC picks its polling engine by.
inline constexpr const char* kPollStrategyVar = "GRPC_POLL_STRATEGY";
// Whether gRPC polls each queue's connections on that queue's threads (see
// UsePollEngine).
bool PollEngineInUse();

}  // namespace zelbo::tolm::common::rpc::internal
