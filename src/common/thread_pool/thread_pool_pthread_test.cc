/*
 * Tests the two bounded work queues, the log rate limiter, the pool and its watchdog, often by
 * looking at what tasks saw of the thread they ran on. Gate parks a pool thread inside a task, so
 * that a test can fill queues or read heartbeats in a known state, and Recorder collects results
 * under its mutex. The fixture destroys the current pool after the test body, when the body's
 * locals are already gone. Tests that push a watchdog towards its threshold run in child
 * processes, since a hit kills the process.
 */
#include "common/thread_pool/thread_pool_pthread.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/executor/os_thread.h"
#include "common/sysutils.h"
#include "common/testing/wait_until.h"

namespace zelbo::tolm::common {
namespace {

using test::WaitUntil;

// --- queues -----------------------------------------------------------------

template <typename Q>
class WorkQueueTest : public ::testing::Test {};
using QueueKinds = ::testing::Types<ThreadWorkFifo, ThreadWorkCASQueue>;
TYPED_TEST_SUITE(WorkQueueTest, QueueKinds);

// The entries carry a null function because nothing runs them; arg holds the push number, which
// shows on Pop that the order is first in, first out. The queue must take exactly kCapacity
// entries: one more Push returns -2 and leaves the count alone.
TYPED_TEST(WorkQueueTest, BoundedFifo) {
  auto q = std::make_unique<TypeParam>();
  ThreadWorkerEntryT out{};
  EXPECT_EQ(q->Pop(&out), -2);
  for (intptr_t i = 0; i < ThreadWorkQueue::kCapacity; ++i) {
    ASSERT_EQ(q->Push({nullptr, reinterpret_cast<void*>(i)}), 0) << i;
  }
  EXPECT_EQ(q->Push({nullptr, nullptr}), -2);
  EXPECT_EQ(q->GetShardCnt(), ThreadWorkQueue::kCapacity);
  for (intptr_t i = 0; i < 3; ++i) {
    ASSERT_EQ(q->Pop(&out), 0);
    EXPECT_EQ(out.arg, reinterpret_cast<void*>(i));
  }
  EXPECT_EQ(q->GetShardCnt(), ThreadWorkQueue::kCapacity - 3);
}

TEST(ThreadWorkFifoTest, ResetEmpties) {
  ThreadWorkFifo q;
  q.Push({nullptr, nullptr});
  q.reset();
  ThreadWorkerEntryT out{};
  EXPECT_EQ(q.Pop(&out), -2);
  EXPECT_EQ(q.GetShardCnt(), 0);
}

// The nodes are made by the first push, once, however many producers race
// on it; a queue that never gets a task never makes them.
TEST(ThreadWorkCASQueueTest, FirstPushesRacingMakeOneSetOfNodes) {
  for (int round = 0; round < 20; ++round) {
    ThreadWorkCASQueue q;
    ThreadWorkerEntryT out{};
    EXPECT_EQ(q.Pop(&out), -2);
    EXPECT_FALSE(q.HasNodes());
    constexpr intptr_t kProducers = 4;
    constexpr intptr_t kEach = 1000;
    std::atomic<bool> go{false};
    std::vector<std::thread> producers;
    // Four producers push 1000 distinct numbers each: entry 5 of producer 2 is 2 * 1000 + 5 =
    // 2005. The spin on go releases them together, so that several can find the queue without
    // nodes.
    for (intptr_t p = 0; p < kProducers; ++p) {
      producers.emplace_back([&q, &go, p] {
        while (!go.load()) {
        }
        for (intptr_t i = 0; i < kEach; ++i) {
          ASSERT_EQ(q.Push({nullptr, reinterpret_cast<void*>(p * kEach + i)}), 0);
        }
      });
    }
    go.store(true);
    for (auto& t : producers) t.join();
    ASSERT_TRUE(q.HasNodes());
    // Each number must turn up exactly once. An entry pushed into a set of nodes that lost the
    // race would leave a zero here.
    std::vector<int> seen(kProducers * kEach, 0);
    while (q.Pop(&out) == 0) ++seen[static_cast<size_t>(reinterpret_cast<intptr_t>(out.arg))];
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kProducers * kEach) << "round " << round;
    EXPECT_EQ(q.GetShardCnt(), 0);
  }
}

// With one message per 60 seconds, the window opened at 100 still holds at 160 (160 - 60 - 100 =
// 0) and gives way at 161, where the difference is 1. The next window starts at 161, the time of
// that call, so 222 is the first second past it.
TEST(RatelimitTest, OneMessagePerWindowAndCountsTheRest) {
  RatelimitState rs(60, 1);
  struct Step {
    int64_t now;
    bool allowed;
    int32_t suppressed_after;
  };
  const Step steps[] = {
      {100, true, 0},  {110, false, 1}, {160, false, 2},  // window [100, 160] inclusive
      {161, true, 0},                                     // new window, the 2 refused are reported
      {200, false, 1}, {222, true, 0},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(RatelimitRSAt(&rs, "ThreadProcess", 198, s.now), s.allowed) << s.now;
    MutexLock lock(rs.lock);
    EXPECT_EQ(rs.suppressed, s.suppressed_after) << s.now;
  }
  // Interval 0 turns the limiter off, even with a burst of 0; a burst of 0 with a real interval
  // refuses every call.
  RatelimitState off(0, 0);
  EXPECT_TRUE(RatelimitRSAt(&off, "f", 1, 5));
  EXPECT_TRUE(RatelimitRSAt(&off, "f", 1, 5));
  RatelimitState none(60, 0);
  EXPECT_FALSE(RatelimitRSAt(&none, "f", 1, 5));
}

// --- pool -------------------------------------------------------------------

// What a task saw of the thread it ran on.
struct Seen {
  int tid = 0;
  std::string name;
  std::vector<int> cpus;
};

struct Recorder {
  std::mutex mu;
  std::vector<Seen> seen;
  std::vector<int> tags;
};

// RecordTag gets this by pointer, so it has to stay in place until the task has run.
struct TaggedArg {
  Recorder* rec;
  int tag;
};

// With who at 0 the kernel answers for the calling thread, which inside a task is the pool thread.
// A failed query gives an empty list, which cannot match the one CPU expected of a pinned thread.
std::vector<int> AllowedCpus(pid_t who = 0) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(who, sizeof(set), &set) != 0) {
    return cpus;
  }
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) {
      cpus.push_back(c);
    }
  }
  return cpus;
}

void RecordThread(void* arg) {
  auto* rec = static_cast<Recorder*>(arg);
  Seen s{sysutils::GetTid(), os_thread::GetSelfName(), AllowedCpus()};
  std::lock_guard lk(rec->mu);
  rec->seen.push_back(std::move(s));
}

void RecordTag(void* arg) {
  auto* t = static_cast<TaggedArg*>(arg);
  std::lock_guard lk(t->rec->mu);
  t->rec->tags.push_back(t->tag);
}

void Noop(void*) {}

// Holds a pool thread until released.
struct Gate {
  std::atomic<bool> entered{false};
  std::promise<void> release;
  // Built from release, so it has to be declared after it: members are initialised in declaration
  // order.
  std::shared_future<void> opened = release.get_future().share();
  static void Hold(void* arg) {
    auto* g = static_cast<Gate*>(arg);
    // Set before the wait: once a test sees entered, the task has left its queue and the thread
    // stays inside it until release is fulfilled.
    g->entered = true;
    g->opened.wait();
  }
};

class ThreadPoolTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The pool's destructor calls TPStop again, which finds that each started thread has quit and
    // does not wait a second time. pool_ is null when the body made no pool or tore it down
    // itself.
    if (pool_ != nullptr) {
      pool_->TPStop();
      ThreadPool::ThreadPoolDestroy(pool_);
    }
  }
  ThreadPoolPthread* NewPool() {
    // The factory makes a ThreadPoolPthread, so the downcast holds. pool_ is overwritten without
    // being freed: a test that needs a second pool tears the first one down beforehand.
    pool_ = static_cast<ThreadPoolPthread*>(ThreadPool::TreadPoolFactory());
    return pool_;
  }
  // TPInit returns once the threads are created, but each thread stores its own id when it starts
  // to run, so pid() can still read 0 for a while.
  bool WaitForPids(ThreadPoolPthread* p) {
    return WaitUntil([&] {
      for (uint32_t i = 0; i < p->thread_cnt(); ++i) {
        if (p->thread(i)->pid() == 0) {
          return false;
        }
      }
      return true;
    });
  }
  ThreadPoolPthread* pool_ = nullptr;
  Recorder rec_;
};

TEST_F(ThreadPoolTest, RefusesBadInitAndSubmissionsBeforeInit) {
  ThreadPoolPthread* p = NewPool();
  EXPECT_EQ(p->TPSubmitAsync(&Noop, nullptr), -4);
  EXPECT_EQ(p->TPSubmitAsyncHighPri(&Noop, nullptr), -4);
  EXPECT_EQ(p->TPSubmitAsync(0, &Noop, nullptr), -4);
  EXPECT_FALSE(p->TPInit(0, 0, 0, false));
  // The refused TPInit returns before it allocates threads, so TPStop has nothing to loop over and
  // returns its initial 0.
  EXPECT_EQ(p->thread_cnt(), 0u);
  EXPECT_EQ(p->TPStop(), 0);
}

TEST_F(ThreadPoolTest, ZeroTimeoutTakesTheConfiguredThreshold) {
  if (access("/etc/tolm/tolm.conf", F_OK) == 0) {
    GTEST_SKIP() << "a configuration file exists on this host";
  }
  ThreadPoolPthread* p = NewPool();
  // The three-argument overload passes a timeout of 0, which sends TPInit to the configuration.
  // Had it not looked there, the threshold would read 0 or the pool's initial 120.
  ASSERT_TRUE(p->TPInit(1, 0, false));
  EXPECT_EQ(p->thread_timeout_secs(), 20u);
}

TEST_F(ThreadPoolTest, UnboundThreadsAreNamedAndRoundRobinWraps) {
  ThreadPoolPthread* p = NewPool();
  ASSERT_TRUE(p->TPInit(3, 0, 60, false));
  ASSERT_TRUE(WaitForPids(p));
  // Refused by index without touching the round-robin counter, so the loop below still starts at
  // thread 0.
  EXPECT_EQ(p->TPSubmitAsync(3, &Noop, nullptr), -4);
  EXPECT_EQ(p->TPSubmitAsyncHighPri(7, &Noop, nullptr), -4);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(p->TPSubmitAsync(&RecordThread, &rec_), 0);
    // One at a time, so the order of the records is the order of submission.
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard lk(rec_.mu);
      return rec_.seen.size() == static_cast<size_t>(i + 1);
    }));
  }
  std::vector<int> expected;
  // Five submissions over three threads: counter values 0 to 4 modulo 3 give 0, 1, 2, 0, 1.
  for (uint32_t i : {0u, 1u, 2u, 0u, 1u}) {
    expected.push_back(static_cast<int>(p->thread(i)->pid()));
  }
  std::vector<int> got;
  for (const auto& s : rec_.seen) {
    got.push_back(s.tid);
    EXPECT_EQ(s.name, "tolm_t_all");
  }
  EXPECT_EQ(got, expected);
}

TEST_F(ThreadPoolTest, FullNormalQueueRefusesWhileHighPriorityStillQueues) {
  ThreadPoolPthread* p = NewPool();
  ASSERT_TRUE(p->TPInit(1, 0, 60, false));
  Gate gate;
  ASSERT_EQ(p->TPSubmitAsync(0, &Gate::Hold, &gate), 0);
  ASSERT_TRUE(WaitUntil([&] { return gate.entered.load(); }));
  // The gate task has been popped already, so the normal queue is empty and takes the full
  // kCapacity. With a single thread, round-robin lands on the same full queue and gets -2 as well.
  for (int i = 0; i < ThreadWorkQueue::kCapacity; ++i) {
    ASSERT_EQ(p->TPSubmitAsync(0, &Noop, nullptr), 0) << i;
  }
  EXPECT_EQ(p->TPSubmitAsync(0, &Noop, nullptr), -2);
  EXPECT_EQ(p->TPSubmitAsync(&Noop, nullptr), -2);
  EXPECT_EQ(p->TPSubmitAsyncHighPri(0, &Noop, nullptr), 0);
  EXPECT_EQ(p->thread(0)->GetTaskCnt(), ThreadWorkQueue::kCapacity + 1);
  gate.release.set_value();
  ASSERT_TRUE(WaitUntil([&] { return p->thread(0)->GetTaskCnt() == 0; }));
  p->TPStop();  // the gate must outlive the task that waits on it
}

TEST_F(ThreadPoolTest, HighPriorityIsServedFifteenToOne) {
  for (bool use_fifo : {false, true}) {
    SCOPED_TRACE(use_fifo ? "fifo" : "cas");
    ThreadPoolPthread* p = NewPool();
    ASSERT_TRUE(p->TPInit(1, 0, 60, use_fifo));
    Gate gate;
    ASSERT_EQ(p->TPSubmitAsync(0, &Gate::Hold, &gate), 0);  // dequeue #1
    ASSERT_TRUE(WaitUntil([&] { return gate.entered.load(); }));
    Recorder rec;
    constexpr int kHigh = 40, kNormal = 10;
    std::vector<TaggedArg> args;
    // Queued tasks point at elements of args; without the reserve a later push_back could
    // reallocate and leave those pointers dangling.
    args.reserve(kHigh + kNormal);
    for (int i = 0; i < kHigh; ++i) {
      args.push_back({&rec, 1000 + i});
      ASSERT_EQ(p->TPSubmitAsyncHighPri(0, &RecordTag, &args.back()), 0);
    }
    for (int i = 0; i < kNormal; ++i) {
      args.push_back({&rec, i});
      ASSERT_EQ(p->TPSubmitAsync(0, &RecordTag, &args.back()), 0);
    }
    gate.release.set_value();
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard lk(rec.mu);
      return rec.tags.size() == kHigh + kNormal;
    }));
    // Every 16th dequeue (counting the gate as the first) prefers the normal
    // queue; all others prefer the high-priority queue.
    std::vector<int> expected;
    int h = 0, n = 0;
    // k numbers the dequeues. 2 to 15 give 14 high tags, 16 gives normal tag 0 at index 14, 17 to
    // 31 give 15 more high ones, and 32 puts normal tag 1 at index 30. Once the 40 high tasks are
    // used up, the normal ones take every turn.
    for (int k = 2; h < kHigh || n < kNormal; ++k) {
      bool normal_first = k % 16 == 0;
      if ((normal_first && n < kNormal) || h == kHigh) {
        expected.push_back(n++);
      } else {
        expected.push_back(1000 + h++);
      }
    }
    EXPECT_EQ(rec.tags, expected);
    // Spot-check the shape: 14 high ones, then the first normal one.
    EXPECT_EQ(rec.tags[14], 0);
    EXPECT_EQ(rec.tags[30], 1);
    // The pool has to go while gate and rec still exist, and the next round needs a fresh one.
    // Clearing pool_ keeps the fixture's own TearDown from destroying it twice.
    TearDown();
    pool_ = nullptr;
  }
}

TEST_F(ThreadPoolTest, PinnedThreadsLandOnTheirCpus) {
  std::vector<int> allowed = AllowedCpus();
  std::vector<int> usable;
  for (int c : allowed) {
    // The mask passed to TPInit has 64 bits, one for each CPU from 0 to 63.
    if (c < 64) {
      usable.push_back(c);
    }
  }
  if (usable.size() < 2) {
    GTEST_SKIP() << "needs two allowed CPUs below 64";
  }
  int a = usable.front(), b = usable.back();
  uint64_t mask = (1ULL << a) | (1ULL << b);
  ThreadPoolPthread* p = NewPool();
  ASSERT_TRUE(p->TPInit(7, mask, 5, false));  // the count is ignored
  ASSERT_EQ(p->thread_cnt(), 2u);
  // TPInit hands out the mask's bits from the lowest up, and a is smaller than b, so thread 0 gets
  // a.
  EXPECT_EQ(p->thread(0)->cpu_idx(), a);
  EXPECT_EQ(p->thread(1)->cpu_idx(), b);
  ASSERT_EQ(p->TPSubmitAsync(0, &RecordThread, &rec_), 0);
  ASSERT_EQ(p->TPSubmitAsync(1, &RecordThread, &rec_), 0);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lk(rec_.mu);
    return rec_.seen.size() == 2;
  }));
  ASSERT_TRUE(WaitForPids(p));
  // Both tasks have run by now, and a thread binds itself before it takes work, so the affinity
  // read from outside is already the pinned one.
  for (uint32_t i = 0; i < 2; ++i) {
    int cpu = p->thread(i)->cpu_idx();
    int tid = static_cast<int>(p->thread(i)->pid());
    // Seen from outside the thread, too.
    EXPECT_EQ(AllowedCpus(tid), std::vector<int>{cpu});
    bool found = false;
    for (const auto& s : rec_.seen) {
      if (s.tid == tid) {
        found = true;
        EXPECT_EQ(s.cpus, std::vector<int>{cpu});
        EXPECT_EQ(s.name, "tolm_t_" + std::to_string(cpu));
      }
    }
    EXPECT_TRUE(found) << "no task ran on thread " << i;
  }
}

TEST_F(ThreadPoolTest, StopDoesNotWaitForAThreadThatCouldNotBindItsCpu) {
  int nprocs = get_nprocs_conf();
  if (nprocs >= 64) {
    GTEST_SKIP() << "no CPU number below 64 is missing here";
  }
  ThreadPoolPthread* p = NewPool();
  // Bit 63 names a CPU the host does not have. Creating the thread still works, so TPInit returns
  // true; the binding then fails inside the thread, which posts its quit semaphore as it ends, and
  // that post lets TPStop return.
  ASSERT_TRUE(p->TPInit(1, 1ULL << 63, 60, false));
  ASSERT_TRUE(WaitUntil([&] { return !p->thread(0)->running(); }));
  EXPECT_EQ(p->TPStop(), 0);
  EXPECT_EQ(p->TPStop(), 0);  // again: returns at once
}

TEST(ThreadStopTest, AThreadThatNeverStartedDoesNotHoldStopUp) {
  Thread never;
  EXPECT_EQ(never.Stop(), 0);
  EXPECT_FALSE(never.running());
}

TEST_F(ThreadPoolTest, WatchdogPassesKeepIdleThreadsFresh) {
  ThreadPoolPthread* p = NewPool();
  ASSERT_TRUE(p->TPInit(2, 0, 60, false));
  timespec before{};
  p->thread(1)->last_running_time(&before);
  // The next pass (about a second away) wakes the idle thread, which stamps
  // its heartbeat.
  ASSERT_TRUE(WaitUntil(
      [&] {
        timespec now{};
        p->thread(1)->last_running_time(&now);
        return now.tv_sec != before.tv_sec || now.tv_nsec != before.tv_nsec;
      },
      std::chrono::milliseconds(3000)));
}

// An idle thread whose wake-up comes late (a loaded host) still has a stale
// heartbeat; it sleeps for work, so the watchdog must not take it for stuck.
TEST_F(ThreadPoolTest, AThreadAsleepForWorkIsNeverSignalled) {
  ThreadPoolPthread* p = NewPool();
  ASSERT_TRUE(p->TPInit(1, 0, 60, false));
  Thread* t = p->thread(0);
  ASSERT_TRUE(WaitUntil([&] { return t->waiting(); }));
  timespec last{};
  // The heartbeat is handed back unchanged and the thread is running, so the waiting flag is what
  // refuses the signal.
  t->last_running_time(&last);
  // SIGURG is ignored by default: were it sent, nothing would die.
  EXPECT_FALSE(t->SignalIfStuck(SIGURG, last));

  Gate gate;
  ASSERT_EQ(p->TPSubmitAsync(0, &Gate::Hold, &gate), 0);
  ASSERT_TRUE(WaitUntil([&] { return gate.entered.load(); }));
  // The loop clears the flag and stamps the heartbeat before it takes the task, so both stay put
  // while the gate is shut.
  EXPECT_FALSE(t->waiting());
  t->last_running_time(&last);
  EXPECT_TRUE(t->SignalIfStuck(SIGURG, last));
  gate.release.set_value();
  p->TPStop();  // the gate must outlive the task that waits on it
}

// --- watchdog (child processes) --------------------------------------------

void BlockFor(void* arg) { std::this_thread::sleep_for(std::chrono::seconds(reinterpret_cast<intptr_t>(arg))); }

TEST(ThreadPoolWatchdogDeathTest, AbortsWhenAThreadStaysInOneTask) {
  // The threadsafe style starts the test binary afresh for the child instead of going on from a
  // bare fork. Threshold 2 fires once the task has lasted two whole seconds, long before the
  // 30-second sleeps end, and the SIGABRT sent to one thread ends the whole process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Before Logger::Init records go to stdout; the matcher reads stderr.
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        auto* p = ThreadPool::TreadPoolFactory();
        p->TPInit(2, 0, 2, false);
        p->TPSubmitAsync(1, &BlockFor, reinterpret_cast<void*>(30));
        std::this_thread::sleep_for(std::chrono::seconds(30));
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGABRT), "block for [0-9]+ secs");
}

TEST(ThreadPoolWatchdogDeathTest, NeverSignalsIdleOrStoppedThreadsOrWithThresholdZero) {
  // The three pools share one child, so a false alarm from any of them would end it by SIGABRT
  // instead of exit code 0. Sleeping 3.5 seconds leaves room for about three watchdog passes and
  // goes beyond the two-second threshold.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Threshold 0 never fires, even for a thread stuck in a task. (TPInit
        // with 0 would take the configured threshold instead.)
        auto* never = static_cast<ThreadPoolPthread*>(ThreadPool::TreadPoolFactory());
        never->TPInit(1, 0, 2, false);
        never->set_thread_timeout_secs(0);
        never->TPSubmitAsync(&BlockFor, reinterpret_cast<void*>(30));
        // A stopped pool whose heartbeats go stale past its threshold.
        auto* stopped = ThreadPool::TreadPoolFactory();
        stopped->TPInit(2, 0, 2, false);
        stopped->TPStop();
        // An idle pool at the smallest threshold that idle threads can meet:
        // each pass wakes them about a second after the last one.
        auto* idle = ThreadPool::TreadPoolFactory();
        idle->TPInit(4, 0, 2, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(3500));
        std::fprintf(stderr, "no watchdog fired\n");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "no watchdog fired");
}

}  // namespace
}  // namespace zelbo::tolm::common
