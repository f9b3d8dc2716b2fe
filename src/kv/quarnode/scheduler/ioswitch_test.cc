/*
 * Drives the I/O switch against a real started scheduler and compares the process-wide state with
 * the copy each worker reports. The copies are thread-local, so a test reads them by posting a
 * probe to each worker behind the updates already queued there. The process-wide state outlives a
 * scheduler, so the fixture switches I/O back on after each test.
 */
#include "kv/quarnode/scheduler/ioswitch.h"

#include <gtest/gtest.h>

#include <future>
#include <random>
#include <thread>
#include <vector>

#include "kv/quarnode/scheduler/io_worker.h"
#include "kv/quarnode/scheduler/scheduler.h"

namespace zelbo::tolm::kv::qn::ioswitch {
namespace {

constexpr int kWorkers = 4;

// A started process-wide scheduler with four workers.
class IoSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With 16 hardware threads the cap is 8, so the request for 4 workers is granted on any
    // machine; with 5 or fewer the cap would be 2 and the assertion below would fail.
    scheduler::Scheduler::SetHardwareConcurrencyForTest(16);
    scheduler::InitializeScheduler();
    sched_ = scheduler::GetScheduler();
    ASSERT_EQ(sched_->SetWorkerCount(kWorkers), kWorkers);
    ASSERT_EQ(sched_->Start().Code(), 0);
  }
  void TearDown() override {
    // Has to come before the shutdown, because the call still uses sched_.
    SwitchOff(sched_, false);
    scheduler::ShutdownScheduler();
    scheduler::Scheduler::SetHardwareConcurrencyForTest(0);
  }

  // Each worker's copy, read after every action posted before this call has
  // run on that worker.
  std::vector<bool> WorkerStates() {
    std::vector<std::future<bool>> answers;
    for (int i = 0; i < kWorkers; ++i) {
      // std::function needs a copyable closure and a promise can only be moved, so the closure
      // shares it through a pointer.
      auto p = std::make_shared<std::promise<bool>>();
      answers.push_back(p->get_future());
      EXPECT_TRUE(sched_->Schedule(i, __FILE__, __LINE__, [p, i] {
        EXPECT_EQ(scheduler::IoWorker::GetTlsIndex(), i);
        p->set_value(IsThreadIOAllowed());
      }));
    }
    std::vector<bool> out;
    for (auto& a : answers) out.push_back(a.get());
    return out;
  }

  scheduler::Scheduler* sched_ = nullptr;
};

TEST_F(IoSwitchTest, SequencesReachEveryWorkerOncePerChange) {
  struct Case {
    std::vector<bool> calls;
    uint64_t updates;  // per worker
    bool allowed;
  };
  // In the last case the second false equals the current state and posts nothing: 3 updates per
  // worker, 12 over the four workers.
  const Case cases[] = {
      {{false}, 0, true},
      {{true}, 1, false},
      {{true, true}, 1, false},
      {{true, false}, 2, true},
      {{true, false, false, true}, 3, false},
  };
  for (const Case& c : cases) {
    SwitchOff(sched_, false);
    // Waits until the reset's own updates have been applied; otherwise they could be counted after
    // `before` is read.
    WorkerStates();
    const uint64_t before = AppliedUpdatesForTest();
    for (bool off : c.calls) SwitchOff(sched_, off);
    const std::vector<bool> states = WorkerStates();
    EXPECT_EQ(AppliedUpdatesForTest() - before, c.updates * kWorkers) << ::testing::PrintToString(c.calls);
    EXPECT_EQ(IsIOAllowed(), c.allowed) << ::testing::PrintToString(c.calls);
    EXPECT_EQ(states, std::vector<bool>(kWorkers, c.allowed)) << ::testing::PrintToString(c.calls);
  }
}

TEST_F(IoSwitchTest, ThreadsThatAreNotWorkersAlwaysAllowIo) {
  SwitchOff(sched_, true);
  EXPECT_EQ(WorkerStates(), std::vector<bool>(kWorkers, false));
  EXPECT_FALSE(IsIOAllowed());
  EXPECT_TRUE(IsThreadIOAllowed());
  SwitchOffThread(true);  // ignored off the workers
  EXPECT_TRUE(IsThreadIOAllowed());
  bool other = false;
  std::thread([&] { other = IsThreadIOAllowed(); }).join();
  EXPECT_TRUE(other);
}

TEST_F(IoSwitchTest, OppositeConcurrentChangesLeaveEveryWorkerInStep) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 40; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([this, round, t] {
        std::mt19937 rng(round * 100 + t);
        for (int i = 0; i < 200; ++i) SwitchOff(sched_, rng() % 2 == 0);
      });
    }
    for (auto& th : threads) th.join();
    // Read after the joins, when no thread switches any more, so the value is final for this
    // round.
    const bool allowed = IsIOAllowed();
    ASSERT_EQ(WorkerStates(), std::vector<bool>(kWorkers, allowed)) << "round " << round;
  }
}

TEST_F(IoSwitchTest, StoppedWorkersAreLeftAlone) {
  // Join clears the started flag, so the SwitchOff below changes the process-wide state and posts
  // nothing.
  scheduler::JoinScheduler();
  const uint64_t before = AppliedUpdatesForTest();
  SwitchOff(sched_, true);
  EXPECT_FALSE(IsIOAllowed());
  EXPECT_EQ(AppliedUpdatesForTest(), before);
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::ioswitch
