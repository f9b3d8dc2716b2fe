#include "kv/quarnode/scheduler/io_worker.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/affinity_list.h"
#include "common/perf_clock/perf_clock.h"
#include "common/testing/wait_until.h"
#include "kv/quarnode/conf.h"
#include "kv/quarnode/perf/thread_counters.h"
#include "kv/quarnode/testing/log_capture.h"

namespace zelbo::tolm::kv::qn::scheduler {
namespace {

void BusyFor(std::chrono::microseconds d) {
  uint64_t end = common::PerfClock::FioNow() + static_cast<uint64_t>(d.count()) * 1000;
  while (common::PerfClock::FioNow() < end) {
  }
}

// Waits (bounded) until `pred` holds.
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Counts loop turns and records what the worker did with it.
struct Journal {
  std::mutex mu;
  std::vector<std::string> events;
  std::atomic<int> turns{0};
  void Add(std::string e) {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mu);
    return events;
  }
};

class RecordingRoutine : public Routine {
 public:
  RecordingRoutine(Journal* j, std::string name, int init_rc = 0, int cycle_rc = 0)
      : j_(j), name_(std::move(name)), init_rc_(init_rc), cycle_rc_(cycle_rc) {}
  int Init(int index) override {
    j_->Add(name_ + ".Init(" + std::to_string(index) + ")");
    return init_rc_;
  }
  int CycleRun() override {
    j_->turns.fetch_add(1);
    return cycle_rc_;
  }
  void Destroy() override { j_->Add(name_ + ".Destroy"); }

 private:
  Journal* j_;
  std::string name_;
  int init_rc_;
  int cycle_rc_;
};

// Starts a worker and waits for its init report.
int StartAndWait(IoWorker& w) {
  std::promise<int> p;
  auto f = p.get_future();
  common::Error err = w.Start([&p](uint32_t, int rc) { p.set_value(rc); });
  EXPECT_EQ(err.Code(), 0);
  return f.get();
}

TEST(IoWorker, TlsIndexAndWorker) {
  EXPECT_EQ(IoWorker::GetTlsIndex(), -1);
  EXPECT_EQ(IoWorker::GetTlsWorker(), nullptr);
  IoWorker w(3, 16);
  ASSERT_EQ(StartAndWait(w), 0);
  std::promise<std::pair<int, IoWorker*>> p;
  ASSERT_TRUE(w.Schedule(__FILE__, __LINE__, [&p] {
    p.set_value({IoWorker::GetTlsIndex(), IoWorker::GetTlsWorker()});
  }));
  auto [index, worker] = p.get_future().get();
  EXPECT_EQ(index, 3);
  EXPECT_EQ(worker, &w);
}

// The time since a worker's last turn, read from another thread: growing
// while a task holds the worker, small while it polls, zero when no loop runs.
TEST(IoWorker, SinceLastTurnGrowsOnlyWhileATaskHoldsTheWorker) {
  using std::chrono::milliseconds;
  IoWorker held(0, 16);
  IoWorker idle(1, 16);
  EXPECT_EQ(held.SinceLastTurn().count(), 0);
  EXPECT_EQ(held.Name(), "ioworker:0");
  ASSERT_EQ(StartAndWait(held), 0);
  ASSERT_EQ(StartAndWait(idle), 0);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(held.Schedule(__FILE__, __LINE__, [released] { released.wait(); }));
  EXPECT_TRUE(common::test::WaitUntil([&] { return held.SinceLastTurn() >= milliseconds(300); }));
  // An idle turn sleeps 80 ms at most.
  EXPECT_LT(idle.SinceLastTurn(), milliseconds(200));
  release.set_value();
  EXPECT_TRUE(common::test::WaitUntil([&] { return held.SinceLastTurn() < milliseconds(200); }));
  held.Join();
  EXPECT_EQ(held.SinceLastTurn().count(), 0);
}

// Workers take the entries of the process CPU list in the order they start;
// once it is used up they keep the CPUs they inherited.
TEST(IoWorker, NamedAndPinnedFromTheCpuList) {
  cpu_set_t mine;
  ::pthread_getaffinity_np(::pthread_self(), sizeof(mine), &mine);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &mine)) ++cpu;  // the first CPU this process may use
  common::affinity_list::ResetCPUs();
  common::affinity_list::InitCPUs(std::vector<int>{cpu});
  struct Seen {
    std::string name;
    cpu_set_t set;
  };
  auto probe = [](IoWorker& w) {
    std::promise<Seen> p;
    w.Schedule(__FILE__, __LINE__, [&p] {
      Seen s;
      char buf[16] = {0};
      ::pthread_getname_np(::pthread_self(), buf, sizeof(buf));
      s.name = buf;
      CPU_ZERO(&s.set);
      ::pthread_getaffinity_np(::pthread_self(), sizeof(s.set), &s.set);
      p.set_value(s);
    });
    return p.get_future().get();
  };
  test::LogCapture cap;
  IoWorker first(4, 16);
  ASSERT_EQ(StartAndWait(first), 0);
  Seen a = probe(first);
  IoWorker second(5, 16);
  ASSERT_EQ(StartAndWait(second), 0);
  Seen b = probe(second);
  std::string log = cap.Take();
  common::affinity_list::ResetCPUs();
  EXPECT_EQ(a.name, "ioworker:4");
  EXPECT_EQ(CPU_COUNT(&a.set), 1);
  EXPECT_TRUE(CPU_ISSET(cpu, &a.set));
  EXPECT_EQ(b.name, "ioworker:5");
  EXPECT_TRUE(CPU_EQUAL(&b.set, &mine));
  EXPECT_NE(log.find("] set worker: \"ioworker:4\" affinity to cpu=" + std::to_string(cpu) + ".\n"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("ioworker:5"), std::string::npos) << log;
}

// Sets the phase budget for one test and restores the default after it.
class PhaseBudget {
 public:
  explicit PhaseBudget(std::chrono::nanoseconds budget) { IoWorker::SetPhaseBudgetForTest(budget); }
  ~PhaseBudget() { IoWorker::SetPhaseBudgetForTest(std::chrono::nanoseconds(0)); }
};

// A budget that no preemption on a loaded host reaches.
constexpr std::chrono::hours kNoTimeLimit(1);

// The turn budget: at most two actions per phase, and a second one only when
// the first ended within the phase's time budget (500 us in the server).
TEST(IoWorker, TurnBudgetTable) {
  struct Case {
    const char* what;
    std::chrono::nanoseconds budget;
    std::vector<std::chrono::microseconds> actions;
    std::vector<int> turn_offsets;  // turn of each action relative to the first
  };
  using us = std::chrono::microseconds;
  const Case cases[] = {
      {"three quick actions", kNoTimeLimit, {us(0), us(0), us(0)}, {0, 0, 1}},
      {"first over the budget", std::chrono::milliseconds(20), {us(30000), us(0)}, {0, 1}},
  };
  for (const Case& c : cases) {
    PhaseBudget budget(c.budget);
    Journal j;
    IoWorker w(0, 16);
    w.AddRoutine(std::make_unique<RecordingRoutine>(&j, "r"));
    std::vector<int> seen(c.actions.size(), -1);
    std::atomic<size_t> done{0};
    for (size_t i = 0; i < c.actions.size(); ++i) {  // all queued before the first turn
      w.Schedule(__FILE__, __LINE__, [&, i] {
        seen[i] = j.turns.load();
        BusyFor(c.actions[i]);
        done.fetch_add(1);
      });
    }
    ASSERT_EQ(StartAndWait(w), 0);
    ASSERT_TRUE(WaitFor([&] { return done.load() == c.actions.size(); }));
    w.Join();
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i] - seen[0], c.turn_offsets[i]) << c.what << " #" << i;
  }
}

// Completions run after the posted actions of their turn: all of those
// deferred before the phase, however many (a write's reply waits for no
// later turn), and one deferred by a completion in the next turn; the time
// budget still ends the phase early.
TEST(IoWorker, CompletionsDeferredBeforeThePhaseAllRunInIt) {
  struct Case {
    const char* what;
    std::chrono::nanoseconds budget;
    std::chrono::microseconds first;  // the first completion's run time
    std::vector<std::string> order;   // @0: the posting turn, @1: the next
  };
  using us = std::chrono::microseconds;
  const Case cases[] = {
      {"within the budget", kNoTimeLimit, us(0), {"a@0", "b@0", "c0@0", "c1@0", "c2@0", "c3@0", "c4@0", "n@1"}},
      {"first over the budget",
       std::chrono::milliseconds(20),
       us(30000),
       {"a@0", "b@0", "c0@0", "c1@1", "c2@1", "c3@1", "c4@1", "n@2"}},
  };
  for (const Case& c : cases) {
    PhaseBudget budget(c.budget);
    Journal j;
    IoWorker w(0, 16);
    w.AddRoutine(std::make_unique<RecordingRoutine>(&j, "r"));
    std::atomic<bool> done{false};
    std::atomic<int> first_turn{-1};
    std::vector<std::string> order;  // touched on the worker only
    auto at = [&](const std::string& what) { order.push_back(what + "@" + std::to_string(j.turns - first_turn)); };
    w.Schedule(__FILE__, __LINE__, [&] {
      first_turn = j.turns.load();
      IoWorker* self = IoWorker::GetTlsWorker();
      for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(self->ScheduleComplete(__FILE__, __LINE__, [&, i, self] {
          at("c" + std::to_string(i));
          if (i == 0) BusyFor(c.first);
          if (i == 4) ASSERT_TRUE(self->ScheduleComplete(__FILE__, __LINE__, [&] { at("n"); }));
        }));
      }
      at("a");
    });
    w.Schedule(__FILE__, __LINE__, [&] { at("b"); });
    ASSERT_EQ(StartAndWait(w), 0);
    ASSERT_TRUE(WaitFor([&] { return first_turn.load() >= 0 && j.turns.load() > first_turn.load() + 5; }));
    w.Schedule(__FILE__, __LINE__, [&] { done = true; });
    ASSERT_TRUE(WaitFor([&] { return done.load(); }));
    w.Join();
    EXPECT_EQ(order, c.order) << c.what;
  }
}

TEST(IoWorker, InitFailureStopsAtTheFailingRoutine) {
  Journal j;
  IoWorker w(2, 16);
  w.AddRoutine(std::make_unique<RecordingRoutine>(&j, "first"));
  w.AddRoutine(std::make_unique<RecordingRoutine>(&j, "second", -13000));
  w.AddRoutine(std::make_unique<RecordingRoutine>(&j, "third"));
  std::promise<std::pair<uint32_t, int>> p;
  std::thread::id caller = std::this_thread::get_id();
  std::thread::id reporter;
  ASSERT_EQ(w.Start([&](uint32_t index, int rc) {
               reporter = std::this_thread::get_id();
               p.set_value({index, rc});
             }).Code(),
            0);
  auto [index, rc] = p.get_future().get();
  w.Join();
  EXPECT_EQ(index, 2u);
  EXPECT_EQ(rc, -13000);
  EXPECT_NE(reporter, caller);
  EXPECT_EQ(j.turns.load(), 0);                                                          // the loop never ran
  EXPECT_EQ(j.Events(), (std::vector<std::string>{"first.Init(2)", "second.Init(2)"}));  // no Destroy
}

TEST(IoWorker, StopFinishesTheTurnThenDestroysInReverseOrder) {
  Journal j;
  IoWorker w(0, 16);
  w.AddRoutine(std::make_unique<RecordingRoutine>(&j, "a"));
  w.AddRoutine(std::make_unique<RecordingRoutine>(&j, "b", 0, -5));  // negative: no work, loop goes on
  w.AddRoutine(std::make_unique<RecordingRoutine>(&j, "c"));
  ASSERT_EQ(StartAndWait(w), 0);
  ASSERT_TRUE(WaitFor([&] { return j.turns.load() > 30; }));
  w.Stop();
  w.Join();
  EXPECT_EQ(j.Events(),
            (std::vector<std::string>{"a.Init(0)", "b.Init(0)", "c.Init(0)", "c.Destroy", "b.Destroy", "a.Destroy"}));
  EXPECT_EQ(j.turns.load() % 3, 0);  // every turn polled all three routines
}

// Turn counters: a routine returning -5 is no work, so idle turns add no busy
// time; an action adds action-phase time and busy time.
TEST(IoWorker, IdleTurnsAddNoBusyTime) {
  perf::ThreadCounters::InitBuckets(1);
  {
    Journal j;
    IoWorker w(0, 16);
    w.AddRoutine(std::make_unique<RecordingRoutine>(&j, "idle", 0, -5));
    ASSERT_EQ(StartAndWait(w), 0);
    ASSERT_TRUE(WaitFor([&] { return j.turns.load() > 1000; }));
    perf::ThreadCounters* c = perf::ThreadCounters::GetCounter(0);
    EXPECT_EQ(c->busy_time_.Used(), 0);
    EXPECT_EQ(c->consume_time_.count().Used(), 0);
    std::atomic<bool> ran{false};
    w.Schedule(__FILE__, __LINE__, [&] { ran = true; });
    ASSERT_TRUE(WaitFor([&] { return ran.load(); }));
    w.Join();  // the counters are read after the worker's last write
    EXPECT_EQ(c->consume_time_.count().WindowSum(), 1);
    EXPECT_EQ(c->response_time_.count().WindowSum(), 0);
    EXPECT_GT(c->busy_time_.WindowSum(), 0);
  }
  perf::ThreadCounters::DestroyBuckets();
}

TEST(IoWorker, IdleSleepFromEnvTable) {
  struct Case {
    const char* value;
    int64_t us;
  } cases[] = {{nullptr, 0}, {"", 0},   {"0", 0},    {"200", 200}, {"10000", 10000},           {"10001", 0},
               {"-1", 0},    {"2x", 0}, {" 200", 0}, {"200 ", 0},  {"99999999999999999999", 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(IoWorker::IdleSleepFromEnv(c.value).count(), c.us) << (c.value == nullptr ? "(unset)" : c.value);
  }
}

TEST(IoWorker, IdleSpinFromEnvTable) {
  struct Case {
    const char* value;
    int64_t us;
  } cases[] = {{nullptr, 1000},   {"", 1000},   {"0", 0},     {"50", 50},    {"1000000", 1000000},
               {"1000001", 1000}, {"-1", 1000}, {"5x", 1000}, {" 50", 1000}, {"99999999999999999999", 1000}};
  for (const Case& c : cases) {
    EXPECT_EQ(IoWorker::IdleSpinFromEnv(c.value).count(), c.us) << (c.value == nullptr ? "(unset)" : c.value);
  }
}

TEST(IoWorker, IdleTurnSleepGrowsWithTheQuietUpToEightTimesTheBase) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  struct Case {
    microseconds base;
    nanoseconds idle;
    nanoseconds sleep;
  } cases[] = {
      {microseconds(200), milliseconds(1), microseconds(200)},       // just past the idle threshold
      {microseconds(200), microseconds(1600), microseconds(200)},    // an eighth reaches the base
      {microseconds(200), milliseconds(4), microseconds(500)},       // an eighth of the quiet
      {microseconds(200), microseconds(12800), microseconds(1600)},  // the top
      {microseconds(200), std::chrono::seconds(60), microseconds(1600)},
      {microseconds(10000), std::chrono::seconds(60), milliseconds(80)},
      {microseconds(0), std::chrono::seconds(60), nanoseconds(0)},  // busy-polling stays so
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IoWorker::IdleTurnSleep(c.base, c.idle), c.sleep)
        << c.base.count() << " us after " << c.idle.count() << " ns";
  }
}

// A busy-polling worker and a thread waiting on it that share a CPU (a
// client on the server's host): each idle turn lets the waiting thread run,
// so a call's answer is seen a few turns after it, not after the worker's
// whole time slice of idle polling (a 45x slower server).
TEST(IoWorker, AnIdleWorkerLetsAThreadOnItsCpuRun) {
  cpu_set_t mine;
  ::pthread_getaffinity_np(::pthread_self(), sizeof(mine), &mine);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &mine)) ++cpu;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof(one), &one), 0);
  common::affinity_list::ResetCPUs();
  common::affinity_list::InitCPUs(std::vector<int>{cpu});
  const auto before = IoWorker::SetIdleSleep(std::chrono::microseconds(0));  // the server's busy-polling
  constexpr int kCalls = 200;
  Journal j;
  int turns = 0;
  {
    IoWorker w(0, 16);
    w.AddRoutine(std::make_unique<RecordingRoutine>(&j, "idle", 0, 0));
    ASSERT_EQ(StartAndWait(w), 0);
    const int from = j.turns.load();
    for (int i = 0; i < kCalls; ++i) {
      std::atomic<bool> ran{false};
      ASSERT_TRUE(w.Schedule(__FILE__, __LINE__, [&ran] { ran = true; }));
      while (!ran.load()) std::this_thread::yield();
    }
    turns = j.turns.load() - from;
  }
  IoWorker::SetIdleSleep(before);
  common::affinity_list::ResetCPUs();
  ::pthread_setaffinity_np(::pthread_self(), sizeof(mine), &mine);
  EXPECT_LT(turns, kCalls * 50) << turns << " turns for " << kCalls << " calls on CPU " << cpu;
}

// A worker that sleeps while idle still polls its routines and runs what is
// posted to it, each time after it has slept.
TEST(IoWorker, AnIdleSleepingWorkerStillPollsAndRunsPosts) {
  const auto before = IoWorker::SetIdleSleep(std::chrono::microseconds(2000));
  Journal j;
  {
    IoWorker w(0, 16);
    w.AddRoutine(std::make_unique<RecordingRoutine>(&j, "idle", 0, 0));
    ASSERT_EQ(StartAndWait(w), 0);
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // idle past the 1 ms
      const int turns = j.turns.load();
      std::atomic<bool> ran{false};
      ASSERT_TRUE(w.Schedule(__FILE__, __LINE__, [&] { ran = true; }));
      ASSERT_TRUE(WaitFor([&] { return ran.load() && j.turns.load() > turns + 1; })) << "post " << i;
    }
  }
  IoWorker::SetIdleSleep(before);
}

TEST(IoWorker, PostingAfterStopIsRefusedAndTheClosureDestroyed) {
  IoWorker w(0, 16);
  ASSERT_EQ(StartAndWait(w), 0);
  w.Stop();
  auto guard = std::make_shared<int>(0);
  bool ran = false;
  EXPECT_FALSE(w.Schedule(__FILE__, __LINE__, [guard, &ran] { ran = true; }));
  EXPECT_EQ(guard.use_count(), 1);
  EXPECT_FALSE(ran);
  w.Join();
  EXPECT_FALSE(w.Schedule(__FILE__, __LINE__, [] {}));
}

TEST(IoWorker, ScheduleCompleteAfterStopIsRefused) {
  IoWorker w(0, 16);
  ASSERT_EQ(StartAndWait(w), 0);
  std::promise<bool> p;
  w.Schedule(__FILE__, __LINE__, [&] {
    IoWorker::GetTlsWorker()->Stop();
    p.set_value(IoWorker::GetTlsWorker()->ScheduleComplete(__FILE__, __LINE__, [] {}));
  });
  EXPECT_FALSE(p.get_future().get());
}

TEST(IoWorker, MorePostsThanTheQueueDepthAllRun) {
  IoWorker w(0, 4);
  std::atomic<int> ran{0};
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(w.Schedule(__FILE__, __LINE__, [&] { ran.fetch_add(1); }));
  ASSERT_EQ(StartAndWait(w), 0);
  EXPECT_TRUE(WaitFor([&] { return ran.load() == 100; }));
}

// Actions left in either queue at destruction never run, but their closures
// are released.
TEST(IoWorker, QueuedActionsAreFreedUnrunOnDestruction) {
  auto guard = std::make_shared<int>(0);
  std::atomic<int> ran{0};
  {
    IoWorker never_started(0, 4);
    for (int i = 0; i < 10; ++i) never_started.Schedule(__FILE__, __LINE__, [guard, &ran] { ran.fetch_add(1); });
    EXPECT_EQ(guard.use_count(), 11);
  }
  EXPECT_EQ(guard.use_count(), 1);
  EXPECT_EQ(ran.load(), 0);

  std::atomic<int> completions{0};
  {
    IoWorker w(0, 4);
    ASSERT_EQ(StartAndWait(w), 0);
    // Three completions deferred in the last turn, the first over the
    // phase's budget: it runs, the other two are left.
    PhaseBudget budget(std::chrono::milliseconds(20));
    std::promise<void> stopped;
    w.Schedule(__FILE__, __LINE__, [&, guard] {
      for (int i = 0; i < 3; ++i) {
        IoWorker::GetTlsWorker()->ScheduleComplete(__FILE__, __LINE__, [i, guard, &completions] {
          if (i == 0) BusyFor(std::chrono::milliseconds(30));
          completions++;
        });
      }
      IoWorker::GetTlsWorker()->Stop();
      stopped.set_value();
    });
    stopped.get_future().get();
    w.Join();
  }
  EXPECT_EQ(completions.load(), 1);
  EXPECT_EQ(guard.use_count(), 1);
}

// A stopped worker frees what is still queued when its loop ends, not when
// the worker object goes: the server's RPC door waits for every reply guard
// among those closures before the workers are deleted.
TEST(IoWorker, QueuedActionsAreFreedWhenTheLoopEnds) {
  IoWorker w(0, 16);
  ASSERT_EQ(StartAndWait(w), 0);
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  w.Schedule(__FILE__, __LINE__, [&entered, released] {
    entered.set_value();
    released.wait();
  });
  entered.get_future().wait();
  auto guard = std::make_shared<int>(0);
  std::atomic<int> ran{0};
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(w.Schedule(__FILE__, __LINE__, [guard, &ran] { ran.fetch_add(1); }));
  w.Stop();
  release.set_value();
  w.Join();
  EXPECT_EQ(guard.use_count(), 1);
  EXPECT_EQ(ran.load(), 0);
}

// Posts racing with the stop either are refused (closure destroyed at once)
// or land before the loop's last sweep: none stays queued after Join.
TEST(IoWorker, PostsRacingTheStopNeverStayQueued) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    IoWorker w(0, 16);
    ASSERT_EQ(StartAndWait(w), 0);
    auto guard = std::make_shared<int>(0);
    std::atomic<bool> go{false};
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
      posters.emplace_back([&w, &go, guard] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 500; ++i) w.Schedule(__FILE__, __LINE__, [guard] {});
      });
    }
    go.store(true);
    w.Stop();
    w.Join();
    for (auto& t : posters) t.join();
    EXPECT_EQ(guard.use_count(), 1);
  }
}

TEST(IoWorker, SecondStartFails) {
  IoWorker w(0, 4);
  ASSERT_EQ(StartAndWait(w), 0);
  common::Error err = w.Start([](uint32_t, int) {});
  EXPECT_EQ(err.Code(), -114);
  EXPECT_STREQ(err.Message(), "Worker thread already started.");
}

TEST(IoWorker, JoinOnTheWorkerItselfRaises) {
  IoWorker w(0, 4);
  ASSERT_EQ(StartAndWait(w), 0);
  std::promise<bool> p;
  w.Schedule(__FILE__, __LINE__, [&] {
    try {
      IoWorker::GetTlsWorker()->Join();
      p.set_value(false);
    } catch (const std::system_error& e) {
      p.set_value(e.code() == std::errc::resource_deadlock_would_occur);
    }
  });
  EXPECT_TRUE(p.get_future().get());
}

TEST(IoWorkerDeathTest, EmptyClosureOrInitDone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ::dup2(2, 1);
        IoWorker w(0, 4);
        w.Schedule(__FILE__, __LINE__, std::function<void()>());
      },
      "_callable");
  EXPECT_DEATH(
      {
        ::dup2(2, 1);
        IoWorker w(0, 4);
        w.Start(IoWorker::InitDone());
      },
      "init_done");
}

// Slow-action warnings: the threshold is the larger of 1 ms and
// ss_io_action_slow_ms, read through the thread's snapshot; the cost is cut to
// whole milliseconds and the caller shown by its base name.
TEST(IoWorker, SlowActionWarningTable) {
  struct Case {
    long slow_ms;
    uint64_t elapsed_ns;
    const char* caller;
    const char* warning;  // null: none
  };
  const Case cases[] = {
      {50, 900000, "a/b.cc", nullptr},
      {0, 900000, "a/b.cc", nullptr},
      {50, 49900000, "a/b.cc", nullptr},
      // Warnings (severity 3) carry the limiter's prefix: at most 1 a second.
      {50, 50000000, "/src/kv/quarnode/region/region.cc", "[1/1:1] slow action by \"region.cc:321\" cost 50 ms.\n"},
      {50, 50700000, "/src/kv/quarnode/region/region.cc", "[1/1:1] slow action by \"region.cc:321\" cost 50 ms.\n"},
      {0, 1000000, "plain.cc", "[1/1:1] slow action by \"plain.cc:321\" cost 1 ms.\n"},
      {-3, 1999999, "dir/", "[1/1:1] slow action by \":321\" cost 1 ms.\n"},
  };
  for (const Case& c : cases) {
    auto conf = std::make_shared<Conf>("quarnode");
    conf->ss_io_action_slow_ms = c.slow_ms;
    Conf::UpdateConf(std::move(conf));
    std::string log;
    std::thread t([&] {  // a fresh thread: a fresh snapshot copy (the capture: fresh limiters)
      test::LogCapture cap;
      IOAction::WarnIfSlow(c.caller, 321, c.elapsed_ns);
      log = cap.Take();
    });
    t.join();
    std::string what = std::to_string(c.slow_ms) + " ms / " + std::to_string(c.elapsed_ns) + " ns: " + log;
    if (c.warning != nullptr) {
      EXPECT_EQ(test::CountOf(log, "\n"), 1) << what;
      EXPECT_EQ(log.substr(0, 2), "3 ") << what;
      EXPECT_NE(log.find(std::string("] ") + c.warning), std::string::npos) << what;
    } else {
      EXPECT_EQ(log.find("slow action"), std::string::npos) << what;
    }
  }
}

// Do times the closure itself.
TEST(IoWorker, SlowClosureIsReported) {
  auto conf = std::make_shared<Conf>("quarnode");
  conf->ss_io_action_slow_ms = 0;
  Conf::UpdateConf(std::move(conf));
  std::string log;
  std::thread t([&] {
    test::LogCapture cap;
    IOAction a("x/y/slow.cc", 9, [] { BusyFor(std::chrono::microseconds(1500)); });
    a.Do();
    log = cap.Take();
  });
  t.join();
  EXPECT_NE(log.find("slow action by \"slow.cc:9\" cost "), std::string::npos) << log;
}

TEST(IoWorker, OneSlowActionWarningPerSecondAndThread) {
  auto conf = std::make_shared<Conf>("quarnode");
  conf->ss_io_action_slow_ms = 0;
  Conf::UpdateConf(std::move(conf));
  std::string log;
  std::thread t([&] {
    test::LogCapture cap;
    for (int i = 0; i < 2; ++i) IOAction::WarnIfSlow("worker.cc", 7, 1200000);
    log = cap.Take();
  });
  t.join();
  EXPECT_EQ(test::CountOf(log, "slow action by \"worker.cc:7\""), 1) << log;
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::scheduler
