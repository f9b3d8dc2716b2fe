/*
 * Exercises the scheduler's worker sizing, start-up failures, key routing, refusal of work outside
 * the running state, process-wide holder and fatal checks, mostly on real worker threads. Tests on
 * the fixture pin the hardware count, so the expected worker counts do not depend on the machine.
 * Worker counts and routine factories are set before Start, and results come back from the workers
 * through promises or atomics, which the test waits on or reads once Start or the shutdown has
 * returned.
 */
#include "kv/quarnode/scheduler/scheduler.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "common/testing/wait_until.h"
#include "kv/quarnode/conf.h"
#include "kv/quarnode/testing/log_capture.h"

namespace zelbo::tolm::kv::qn::scheduler {
namespace {

SchedulerOptions Options(long io_threads, long queue_depth = 8192) {
  SchedulerOptions o;
  o.io_threads = io_threads;
  o.queue_depth = queue_depth;
  return o;
}

// With 16 hardware threads pinned, a request is capped at 8 workers and a negative io_threads
// gives 2. The override is static state of Scheduler, so TearDown sets it back to 0; otherwise it
// would reach tests that compare with the real affinity mask.
class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override { Scheduler::SetHardwareConcurrencyForTest(16); }
  void TearDown() override { Scheduler::SetHardwareConcurrencyForTest(0); }
};

TEST(Scheduler, CalculateWorkerCountTable) {
  struct Case {
    unsigned hw;
    int wanted;
    long io_threads;
    int count;
  };
  // The rows fit one rule. A positive wanted beats io_threads, and the request is capped at half
  // of hw, with the cap itself no lower than 2: {16, 20, 12} gives 8 and {0, 0, 12} gives 2. With
  // neither positive, the count is hw / 8 held between 2 and 8: 48 gives 6, 6 gives 2, 128 gives
  // 8. An explicit 1 stays 1.
  const Case cases[] = {
      {96, 0, 12, 12},
      {16, 0, 12, 8},
      {16, 0, 0, 2},
      {48, 0, 0, 6},
      {128, 0, 0, 8},
      {4, 0, 12, 2},
      {16, 20, 12, 8},
      {16, 3, 12, 3},
      {16, 0, -1, 2},
      {5, 0, 1, 1},
      {6, 0, 0, 2},
      {0, 0, 12, 2},
      {0, 0, 0, 2},
      {64, 0, -7, 8},
      {40, 0, 0, 5},
      // qn_io_threads is taken as a 32-bit value: 2^32 + 3 is 3.
      {16, 0, (1L << 32) + 3, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Scheduler::CalculateWorkerCount(c.wanted, c.hw, c.io_threads), c.count)
        << "hw=" << c.hw << " wanted=" << c.wanted << " qn_io_threads=" << c.io_threads;
  }
}

// Under taskset or a cgroup's cpuset the workers are sized by the CPUs the
// process may run on, not the machine's: 100000 asked for on one CPU started
// half the machine's count of busy-polling workers there.
TEST(Scheduler, HardwareThreadsAreTheCpusTheProcessMayRunOn) {
  // The affinity mask belongs to the calling thread, so narrowing it on a thread that ends here
  // leaves the test runner's own mask as it was.
  std::thread([] {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
    EXPECT_EQ(Scheduler::HardwareThreads(), static_cast<unsigned>(CPU_COUNT(&all)));
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);  // this thread only
    EXPECT_EQ(Scheduler::HardwareThreads(), 1u);
    // Half of one CPU rounds down to 0, so the floor of 2 decides, whether 100000 workers are
    // asked for or none.
    EXPECT_EQ(Scheduler::CalculateWorkerCount(0, 100000), 2);
    EXPECT_EQ(Scheduler::CalculateWorkerCount(0, 0), 2);
  }).join();
}

TEST_F(SchedulerTest, WorkerCountFollowsTheOptions) {
  EXPECT_EQ(Scheduler::CalculateWorkerCount(0, 12), 8);
  EXPECT_EQ(Scheduler::CalculateWorkerCount(0, -1), 2);
  EXPECT_EQ(Scheduler(Options(-1)).WorkerCount(), 2);
  EXPECT_EQ(Scheduler(Options(3)).WorkerCount(), 3);
  Scheduler s(Options(3));
  ASSERT_EQ(s.SetWorkerCount(5), 5);
  EXPECT_EQ(s.SetWorkerCount(0), 3);  // back to the configured count
  // A scheduler made after this sees 4 hardware threads, so its 12 requested workers are capped at
  // 2.
  Scheduler::SetHardwareConcurrencyForTest(4);
  EXPECT_EQ(Scheduler(Options(12)).WorkerCount(), 2);
}

// A scheduler made without a server uses the configuration's defaults.
TEST_F(SchedulerTest, DefaultOptionsAreTheConfigurationDefaults) {
  const SchedulerOptions o;
  EXPECT_EQ(o.io_threads, Conf::Defaults().qn_io_threads);
  EXPECT_EQ(o.queue_depth, Conf::Defaults().qn_io_queue_depth);
  EXPECT_EQ(Scheduler().WorkerCount(), 8);
}

// Reports a per-index Init result and counts the reports.
class IndexedInitRoutine : public Routine {
 public:
  IndexedInitRoutine(std::map<int, int> rc_by_index, std::atomic<int>* inits)
      : rc_(std::move(rc_by_index)), inits_(inits) {}
  // Counts the call before looking up the result, so failing workers are counted too. An index
  // absent from the map succeeds with 0.
  int Init(int index) override {
    inits_->fetch_add(1);
    auto it = rc_.find(index);
    return it == rc_.end() ? 0 : it->second;
  }
  int CycleRun() override { return 0; }

 private:
  std::map<int, int> rc_;
  std::atomic<int>* inits_;
};

TEST_F(SchedulerTest, FailedStartReturnsTheLowestIndexCode) {
  struct Case {
    std::map<int, int> failures;
    int code;
  };
  // In the second row workers 1 and 2 both fail and worker 1's code is expected. In the third,
  // worker 0 reports a positive 5, which Start is expected to return negated, as -5.
  const Case cases[] = {
      {{{3, -13000}}, -13000},
      {{{2, -7}, {1, -13000}}, -13000},
      {{{0, 5}, {3, -13000}}, -5},
  };
  for (const Case& c : cases) {
    // Declared before the scheduler, so it is destroyed after it; the routines keep a raw pointer
    // to it.
    std::atomic<int> inits{0};
    Scheduler s;
    ASSERT_EQ(s.SetWorkerCount(4), 4);
    s.AddRoutineFactor([&] { return std::make_unique<IndexedInitRoutine>(c.failures, &inits); });
    common::Error err = s.Start();
    EXPECT_EQ(err.Code(), c.code);
    EXPECT_EQ(inits.load(), 4);  // every worker reported first
    EXPECT_FALSE(s.started());
  }
}

TEST_F(SchedulerTest, ScheduleRoutesByKeyModuloWorkerCount) {
  Scheduler s;
  ASSERT_EQ(s.SetWorkerCount(4), 4);
  ASSERT_EQ(s.Start().Code(), 0);  // no factory: workers run posted actions only
  EXPECT_TRUE(s.started());
  // With 4 workers, key 13 lands on 13 % 4 = 1, and SIZE_MAX on 3, since it is one less than a
  // multiple of 4. The largest key also shows that the modulo is taken on the unsigned value.
  for (auto [key, index] : std::vector<std::pair<size_t, int>>{{13, 1}, {4, 0}, {0, 0}, {7, 3}, {SIZE_MAX, 3}}) {
    std::promise<int> p;
    ASSERT_TRUE(s.Schedule(key, __FILE__, __LINE__, [&p] { p.set_value(IoWorker::GetTlsIndex()); }));
    EXPECT_EQ(p.get_future().get(), index) << key;
    EXPECT_EQ(s.GetWorker(key)->index(), static_cast<uint32_t>(index));
  }
  // Posting to one's own worker works.
  std::promise<int> p;
  s.Schedule(2, __FILE__, __LINE__, [&] {
    GetScheduler();  // any thread may ask
    // Keys 2 and 6 both select worker 2, so this action is queued by the very thread that must run
    // it. Only the test thread waits for the result; waiting inside the outer action would block
    // the worker for good.
    s.Schedule(6, __FILE__, __LINE__, [&p] { p.set_value(IoWorker::GetTlsIndex()); });
  });
  EXPECT_EQ(p.get_future().get(), 2);
}

TEST_F(SchedulerTest, SecondStartBuildsNothing) {
  Scheduler s;
  s.SetWorkerCount(2);
  ASSERT_EQ(s.Start().Code(), 0);
  IoWorker* w0 = s.GetWorker(0);
  IoWorker* w1 = s.GetWorker(1);
  ASSERT_EQ(s.Start().Code(), 0);
  EXPECT_EQ(s.GetWorker(0), w0);
  EXPECT_EQ(s.GetWorker(1), w1);
}

TEST_F(SchedulerTest, StoppedWorkerRefusesWork) {
  Scheduler s;
  s.SetWorkerCount(2);
  ASSERT_EQ(s.Start().Code(), 0);
  s.Join();
  EXPECT_FALSE(s.started());
  auto guard = std::make_shared<int>(0);
  EXPECT_FALSE(s.Schedule(1, __FILE__, __LINE__, [guard] {}));
  // A count of 1 shows that the refused closure was destroyed along with its copy of guard, not
  // left in a queue.
  EXPECT_EQ(guard.use_count(), 1);
}

// A timer or executor thread may post while the control thread is still
// starting the workers: refused until every worker exists, then run.
TEST_F(SchedulerTest, PostsBeforeStartAreRefusedThenRun) {
  Scheduler s;
  s.SetWorkerCount(2);
  auto guard = std::make_shared<int>(0);
  EXPECT_FALSE(s.Schedule(0, __FILE__, __LINE__, [guard] {}));
  EXPECT_EQ(guard.use_count(), 1);

  std::atomic<bool> stop{false};
  std::atomic<int> accepted{0}, ran{0};
  // Posts without pause from before Start until after it, so that some calls overlap the building
  // of the workers.
  std::thread poster([&] {
    for (size_t key = 0; !stop.load(); ++key) {
      if (s.Schedule(key, __FILE__, __LINE__, [&ran] { ran.fetch_add(1); })) accepted.fetch_add(1);
    }
  });
  ASSERT_EQ(s.Start().Code(), 0);
  ASSERT_TRUE(common::test::WaitUntil([&] { return accepted.load() > 0; }));
  stop.store(true);
  poster.join();
  // The accepted count is final only once the poster has been joined; before that, an action may
  // run before its post is counted.
  ASSERT_TRUE(common::test::WaitUntil([&] { return ran.load() == accepted.load(); }));
}

TEST_F(SchedulerTest, QueueDepthBelowOneFallsBackToTheDefault) {
  Scheduler s(Options(12, 0));
  s.SetWorkerCount(1);
  test::LogCapture cap;
  ASSERT_EQ(s.Start().Code(), 0);
  std::string log = cap.Take();
  EXPECT_EQ(log.substr(0, 2), "4 ") << log;
  EXPECT_NE(log.find("] qn_io_queue_depth=0 is below 1, using 8192"), std::string::npos) << log;
  // The warning alone would not show a usable queue, so one action is sent through the worker as
  // well.
  std::promise<void> p;
  s.Schedule(0, __FILE__, __LINE__, [&p] { p.set_value(); });
  p.get_future().get();
}

class ShutdownProbe : public Routine {
 public:
  explicit ShutdownProbe(std::atomic<int>* seen) : seen_(seen) {}
  int CycleRun() override { return 0; }
  // Leaves 1 when the process-wide pointer is already null and 2 when it is still set; a value
  // still at 0 would mean Destroy was not called.
  void Destroy() override { seen_->store(GetScheduler() == nullptr ? 1 : 2); }

 private:
  std::atomic<int>* seen_;
};

TEST_F(SchedulerTest, ProcessWideLifecycle) {
  ASSERT_EQ(GetScheduler(), nullptr);
  StopScheduler();  // nothing to do without a scheduler
  JoinScheduler();
  ShutdownScheduler();
  InitializeScheduler();
  Scheduler* s = GetScheduler();
  ASSERT_NE(s, nullptr);
  // A second initialisation must keep the existing scheduler, or pointers already handed out would
  // no longer match the holder.
  InitializeScheduler();
  EXPECT_EQ(GetScheduler(), s);
  s->SetWorkerCount(2);
  std::atomic<int> seen{0};
  s->AddRoutineFactor([&] { return std::make_unique<ShutdownProbe>(&seen); });
  ASSERT_EQ(s->Start().Code(), 0);
  // The routines end when the scheduler is destroyed, after the global
  // pointer was cleared.
  ShutdownScheduler();
  EXPECT_EQ(GetScheduler(), nullptr);
  EXPECT_EQ(seen.load(), 1);
}

TEST_F(SchedulerTest, DeathOnMisuse) {
  // This style runs the child from a fresh start of the test binary, which avoids forking while
  // other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // EXPECT_DEATH matches against stderr only, so each child first points stdout there to have text
  // printed to either stream seen.
  EXPECT_DEATH(
      {
        ::dup2(2, 1);
        Scheduler s;
        s.GetWorker(0);
      },
      "!workers_.empty\\(\\)");
  EXPECT_DEATH(
      {
        ::dup2(2, 1);
        Scheduler s;
        s.AddRoutineFactor(Scheduler::RoutineFactory());
      },
      "factor");
  // Unlike a second Start on a running scheduler, which changes nothing, a Start after Join is
  // fatal: the joined workers are still held, so a scheduler cannot be restarted.
  EXPECT_DEATH(
      {
        ::dup2(2, 1);
        Scheduler s;
        s.SetWorkerCount(1);
        s.Start();
        s.Join();
        s.Start();
      },
      "workers_.empty\\(\\)");
  EXPECT_DEATH(
      {
        ::dup2(2, 1);
        Scheduler s;
        s.SetWorkerCount(1);
        s.Start();
        s.Schedule(0, __FILE__, __LINE__, std::function<void()>());
      },
      "_callable");
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::scheduler
