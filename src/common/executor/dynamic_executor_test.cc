/*
 * Runs the executors on real threads and checks when work is accepted, which thread runs it, how
 * often it runs and what is reported about it. Tasks write to atomics or mutex-guarded locals
 * captured by reference, so those locals must outlive the tasks. The tests steer the threads with
 * promises, flags and WaitUntil polling, and read the results once Join, or a wait on the last
 * write, has settled them.
 */
#include "common/executor/dynamic_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/executor/os_thread.h"
#include "common/executor/timed_executor.h"
#include "common/testing/wait_until.h"

namespace zelbo::tolm::common {
namespace {

using std::chrono::milliseconds;
using test::WaitUntil;

TEST(DynamicExecutorOptionsTest, NormalisationTable) {
  struct Case {
    uint32_t hw, min, max;
    uint32_t want_min, want_max;
  };
  // The hardware count is passed in, so the rows do not depend on the machine. With 128 threads
  // and 100 for both bounds, the minimum lies above the cap of 64 and falls back to 2 while the
  // maximum is clamped to 64, so a fixed-size request comes out dynamic.
  const Case cases[] = {
      {16, 0, 0, 2, 16},                        // default
      {16, 4, 4, 4, 4},                         // fixed 4
      {16, 0, 0, 2, 16},                        // fixed 0 becomes a dynamic executor
      {16, 3, 100, 3, 16},                      // max clamped to the cap
      {16, 8, 4, 8, 8},                         // max raised to min
      {16, 17, 17, 2, 16},                      // min above the cap becomes 2, not the cap
      {128, 100, 100, 2, 64},                   // the cap is 64 however many threads exist
      {128, 64, 64, 64, 64},  {0, 4, 4, 2, 2},  // no hardware threads reported
      {0, 0, 0, 2, 2},        {1, 1, 1, 1, 1},
  };
  for (const auto& c : cases) {
    DynamicExecutorOptions o{c.min, c.max};
    NormalizeDynamicExecutorOptions(&o, c.hw);
    EXPECT_EQ(o.min_threads, c.want_min) << c.hw << " " << c.min << " " << c.max;
    EXPECT_EQ(o.max_threads, c.want_max) << c.hw << " " << c.min << " " << c.max;
  }
  EXPECT_EQ(FixedSizeExecutorOptions(1).max_threads, 1u);
  EXPECT_EQ(FixedSizeExecutorOptions(1).spare_idle_ms, 60000u);
}

TEST(DynamicExecutorTest, RefusesWorkBeforeStartAndAfterStopKeepingTheClosure) {
  auto exec = NewFixedSizeExecutor(2);
  int runs = 0;
  std::function<void()> fn = [&runs] { ++runs; };
  // DoExecute takes an rvalue reference, so std::move is just a cast here: a refusal that leaves
  // the closure alone lets the same fn be offered again below.
  EXPECT_FALSE(exec->DoExecute(__FILE__, __LINE__, std::move(fn)));
  ASSERT_TRUE(static_cast<bool>(fn));
  ASSERT_EQ(exec->Start(), 0);
  EXPECT_EQ(exec->Start(), 0);  // a second Start starts nothing
  ASSERT_TRUE(WaitUntil([&] { return exec->consumer_count() == 2; }));
  exec->Stop();
  EXPECT_FALSE(exec->DoExecute(__FILE__, __LINE__, std::move(fn)));
  ASSERT_TRUE(static_cast<bool>(fn));
  // Calling fn by hand shows that it still holds the original closure, and a count of exactly 1
  // shows that neither refused post ran it.
  fn();
  EXPECT_EQ(runs, 1);
  exec->Join();
  EXPECT_EQ(exec->consumer_count(), 0);
  EXPECT_FALSE(exec->DoExecute(__FILE__, __LINE__, std::move(fn)));  // joined: closed
  exec->Shutdown();
  EXPECT_EQ(exec->Start(), -1);
}

TEST(DynamicExecutorTest, ManyProducersEveryClosureRunsExactlyOnce) {
  constexpr int kProducers = 8, kPerProducer = 10000;
  for (auto [min, max] : {std::pair{4u, 4u}, std::pair{1u, 4u}}) {
    auto exec = NewDynamicExecutor(min, max);
    ASSERT_EQ(exec->Start(), 0);
    std::vector<std::atomic<uint8_t>> runs(kProducers * kPerProducer);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i) {
          // Each closure has its own slot: producer 2 with i = 5 writes slot 20005. A lost closure
          // leaves 0 and a repeated one leaves 2, errors that could cancel out in a single total.
          int slot = p * kPerProducer + i;
          ASSERT_TRUE(exec->DoExecute(__FILE__, __LINE__, [&runs, slot] { runs[slot].fetch_add(1); }));
        }
      });
    }
    for (auto& t : producers) {
      t.join();
    }
    ASSERT_TRUE(WaitUntil([&] { return exec->pending_count() == 0; }));
    // An empty queue does not prove that the last tasks have finished; Join does, so the slots are
    // read after it.
    exec->Join();
    int wrong = 0;
    for (auto& r : runs) {
      wrong += r.load() != 1;
    }
    EXPECT_EQ(wrong, 0) << "min " << min << " max " << max;
  }
}

TEST(DynamicExecutorTest, EveryAcceptedClosureRunsEvenWhenStopRacesProducers) {
  for (int round = 0; round < 20; ++round) {
    auto exec = NewFixedSizeExecutor(2);
    ASSERT_EQ(exec->Start(), 0);
    std::atomic<int> accepted{0}, ran{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([&] {
        while (!go.load()) {
        }
        // A producer leaves this loop on its first refusal, which comes once Join below closes the
        // executor; joining the producers before that would wait forever. accepted is raised after
        // DoExecute returns, so ran can briefly be ahead of it.
        while (exec->DoExecute(__FILE__, __LINE__, [&ran] { ran.fetch_add(1); })) {
          accepted.fetch_add(1);
        }
      });
    }
    go = true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    exec->Join();
    for (auto& t : producers) {
      t.join();
    }
    ASSERT_EQ(ran.load(), accepted.load()) << "round " << round;
  }
}

// A task posted while one thread is busy and another sleeps must wake the
// sleeper, not wait for the busy thread: here the busy task waits for it.
TEST(DynamicExecutorTest, ASleepingThreadTakesATaskWhileAnotherIsBusy) {
  auto exec = NewFixedSizeExecutor(2);
  ASSERT_EQ(exec->Start(), 0);
  ASSERT_TRUE(WaitUntil([&] { return exec->consumer_count() == 2; }));
  // The pause before the second post grows by 50 us a round, from 0 to 950, so the post meets the
  // other thread at different points on its way into the wait.
  for (int round = 0; round < 20; ++round) {
    std::atomic<bool> busy{false}, helped{false}, saw_help{false};
    ASSERT_TRUE(exec->DoExecute(__FILE__, __LINE__, [&] {
      busy = true;
      // The 3000 ms limit turns a missed wake-up into a failure instead of a hang: the busy task
      // gives up with saw_help false, and its thread can then take the helper task. The outer wait
      // is longer, so the saw_help check catches this.
      saw_help = WaitUntil([&] { return helped.load(); }, std::chrono::milliseconds(3000));
    }));
    ASSERT_TRUE(WaitUntil([&] { return busy.load(); }));
    // Let the other thread settle into its wait.
    std::this_thread::sleep_for(std::chrono::microseconds(round * 50));
    ASSERT_TRUE(exec->DoExecute(__FILE__, __LINE__, [&] { helped = true; }));
    ASSERT_TRUE(
        WaitUntil([&] { return exec->pending_count() == 0 && helped.load(); }, std::chrono::milliseconds(5000)));
    // Waiting for this last write also keeps the round's locals alive until the busy task has
    // finished with them.
    ASSERT_TRUE(WaitUntil([&] { return saw_help.load(); }));
  }
  exec->Join();
}

TEST(DynamicExecutorTest, ThreadsAreNamedAndFixedSizeStaysFixed) {
  auto exec = NewFixedSizeExecutor(3);
  ASSERT_EQ(exec->Start(), 0);
  std::mutex mu;
  std::set<std::string> names;
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<int> entered{0};
  for (int i = 0; i < 3; ++i) {
    // Each task holds its thread at the gate, so three entries mean three different threads. The
    // gate is captured by value, giving each closure its own shared_future.
    exec->DoExecute(__FILE__, __LINE__, [&, gate] {
      {
        std::lock_guard lk(mu);
        names.insert(os_thread::GetSelfName());
      }
      ++entered;
      gate.wait();
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return entered == 3; }));
  release.set_value();
  exec->Join();
  EXPECT_EQ(names.size(), 3u);
  const std::regex pattern("exec-[123]:[0-9]+");
  for (const auto& n : names) {
    EXPECT_TRUE(std::regex_match(n, pattern)) << n;
  }
  EXPECT_EQ(exec->spare_count(), 0);
}

// A scripted clock: each reading takes the next value. With one worker the
// readings come in pairs around each task, in posting order.
std::mutex g_clock_mu;
std::vector<uint64_t> g_readings;
size_t g_next_reading = 0;
uint64_t ScriptedNow() {
  std::lock_guard lk(g_clock_mu);
  return g_next_reading < g_readings.size() ? g_readings[g_next_reading++] : 0;
}

TEST(DynamicExecutorTest, SlowTasksAreReportedAbove800WholeMilliseconds) {
  struct Case {
    const char* site;
    int line;
    uint64_t t0, t1;  // clock readings around the task, in ns
    std::vector<std::string> want;
  };
  // Each reading is cut to whole milliseconds before the subtraction, and the difference must
  // exceed 800. In the third row 999999 ns becomes 0 and 801000000 ns becomes 801, a report after
  // just 800000001 ns; in the fourth, 1 and 801 give 800, which is quiet after 800999999 ns. The
  // row with the empty site must stay last, because its stack is taken from the end of the
  // collected lines.
  const Case cases[] = {
      {"dir/sub/name.cc", 117, 0, 801000000, {"task cost 801ms!", "source: name.cc:117"}},
      {"dir/sub/name.cc", 118, 0, 800999999, {}},                                    // 800 whole ms: quiet
      {"name.cc", 5, 999999, 801000000, {"task cost 801ms!", "source: name.cc:5"}},  // each reading truncated
      {"a/b.cc", 9, 1000000, 801999999, {}},
      {"plain", 3, 0, 5000000000, {"task cost 5000ms!", "source: plain:3"}},  // no '/': printed whole
      {"", 0, 0, 900000000, {"task cost 900ms!"}},                            // empty site: the poster's stack follows
  };
  std::vector<std::string> want;
  {
    std::lock_guard lk(g_clock_mu);
    g_readings.clear();
    g_next_reading = 0;
    for (const auto& c : cases) {
      g_readings.push_back(c.t0);
      g_readings.push_back(c.t1);
      want.insert(want.end(), c.want.begin(), c.want.end());
    }
  }
  auto exec = NewFixedSizeExecutor(1);
  exec->SetClockForTest(&ScriptedNow);
  std::vector<std::string> lines;  // written by the worker only, read after Join
  exec->SetSlowTaskObserverForTest([&](const std::string& l) { lines.push_back(l); });
  ASSERT_EQ(exec->Start(), 0);
  for (const auto& c : cases) {
    ASSERT_TRUE(exec->DoExecute(c.site, c.line, [] {}));
  }
  exec->Join();
  ASSERT_EQ(lines.size(), want.size() + 1);
  const std::string stack = lines.back();
  lines.pop_back();
  EXPECT_EQ(lines, want);
  EXPECT_EQ(stack.rfind("stack:\n", 0), 0u) << stack;
  // The test's own name appears in the stack of the thread that posted the task, not in that of
  // the worker that ran it.
  EXPECT_NE(stack.find("SlowTasksAreReported"), std::string::npos) << stack;
}

TEST(DynamicExecutorTest, SpareThreadsGrowUnderBacklogRetireWhenIdleAndAreJoined) {
  DynamicExecutorOptions o = MinMaxDynamicExecutorOptions(1, 4);
  if (o.max_threads < 4) {
    GTEST_SKIP() << "needs 4 hardware threads";
  }
  o.spare_idle_ms = 50;
  DynamicExecutor exec(o);
  ASSERT_EQ(exec.Start(), 0);
  ASSERT_TRUE(WaitUntil([&] { return exec.consumer_count() == 1; }));
  EXPECT_EQ(exec.spare_count(), 0);  // only the manager at first

  // Hold the manager in a first task while a backlog builds up behind it.
  std::promise<void> release_first;
  auto first_gate = release_first.get_future().share();
  std::atomic<bool> first_entered{false};
  exec.DoExecute(__FILE__, __LINE__, [&, first_gate] {
    first_entered = true;
    first_gate.wait();
  });
  ASSERT_TRUE(WaitUntil([&] { return first_entered.load(); }));

  std::promise<void> release_rest;
  auto rest_gate = release_rest.get_future().share();
  std::mutex mu;
  std::set<std::thread::id> workers;
  std::atomic<int> max_threads_seen{0}, done{0};
  constexpr int kBacklog = 12;
  for (int i = 0; i < kBacklog; ++i) {
    exec.DoExecute(__FILE__, __LINE__, [&, rest_gate] {
      int now = exec.consumer_count() + exec.spare_count();
      int prev = max_threads_seen.load();
      // A failed exchange reloads prev, so the loop ends when this sample is stored or another
      // task has recorded one at least as high.
      while (now > prev && !max_threads_seen.compare_exchange_weak(prev, now)) {
      }
      {
        std::lock_guard lk(mu);
        workers.insert(std::this_thread::get_id());
      }
      // Blocked tasks keep their threads busy, so with 12 tasks and at most 4 threads the backlog
      // cannot drain before the gate opens.
      rest_gate.wait();
      ++done;
    });
  }
  release_first.set_value();  // the manager finishes a task with a backlog: a spare starts
  ASSERT_TRUE(WaitUntil([&] { return exec.spare_count() >= 1; }));
  // Besides the manager (held in the backlog's first task), a spare takes
  // tasks from the backlog.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lk(mu);
    return workers.size() >= 2;
  }));
  release_rest.set_value();
  ASSERT_TRUE(WaitUntil([&] { return done == kBacklog; }));
  EXPECT_LE(max_threads_seen.load(), 4);
  // Idle spares retire after 50 ms and the manager joins them.
  ASSERT_TRUE(WaitUntil([&] { return exec.spare_count() == 0 && exec.live_spares() == 0; }));
  EXPECT_EQ(exec.consumer_count(), 1);
  exec.Join();
}

TEST(DynamicExecutorTest, ATimerFeedingTheExecutorStopsFirst) {
  auto exec = NewFixedSizeExecutor(2);
  auto timer = NewTimer(exec.get());
  ThreadOwnerGroup group;
  // The adding order matters: the executor goes in before the timer that feeds it, so that the
  // timer can be stopped ahead of it.
  group.Add(exec.get());
  group.Add(timer.get());
  ASSERT_EQ(group.StartAll(), 0);
  std::promise<std::string> ran_on;
  timer->DoExecuteAt(__FILE__, __LINE__, std::chrono::steady_clock::now(),
                     [&ran_on] { ran_on.set_value(os_thread::GetSelfName()); });
  std::string name = ran_on.get_future().get();
  EXPECT_EQ(name.rfind("exec-", 0), 0u) << name;
  // A name starting with exec-timer would also pass the prefix check above, so it is ruled out
  // separately.
  EXPECT_NE(name.rfind("exec-timer", 0), 0u) << name;
  group.StopAll();
  // The timer refuses first; the executor is stopped behind it.
  EXPECT_EQ(timer->DoExecuteAt(__FILE__, __LINE__, std::chrono::steady_clock::now(), [] {}), 0u);
  group.JoinAll();
  group.ShutdownAll();
}

}  // namespace
}  // namespace zelbo::tolm::common
