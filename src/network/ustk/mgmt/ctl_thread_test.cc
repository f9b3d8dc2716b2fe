// The control thread on its own: the ring's limit, tasks it does not know,
// its stop, and the hand-over of work to a core that never takes it.
#include "network/ustk/mgmt/ctl_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "network/ustk/base/testing/log_capture.h"
#include "network/ustk/core.h"
#include "network/ustk/ip/neighbour.h"
#include "network/ustk/testing/eal.h"

namespace zelbo::tolm::network::ustk {
namespace {

std::atomic<bool> g_entered{false};
std::atomic<bool> g_release{false};
std::atomic<int> g_ctl_calls{0};

// Holds the control thread until the test lets it go.
void Hold(ctl_task*) {
  g_entered = true;
  while (!g_release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
void Count(ctl_task*) { ++g_ctl_calls; }

template <typename Pred>
bool WaitFor(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class ControlThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::StartEal());
    g_entered = false;
    g_release = false;
    g_ctl_calls = 0;
    ASSERT_EQ(create_ctl_thread(), 0);
  }
  void TearDown() override {
    g_release = true;
    kill_ctl_thread();
  }
};

TEST_F(ControlThreadTest, TheRingHolds127WaitingTasksAndRefusesTheNext) {
  ASSERT_EQ(send_ctl_cmd(alloc_ctl_call(nullptr, Hold)), 0);
  ASSERT_TRUE(WaitFor([] { return g_entered.load(); }));
  for (int i = 0; i < 127; ++i) ASSERT_EQ(send_ctl_cmd(alloc_ctl_call(nullptr, Count)), 0) << i;
  ctl_task* extra = alloc_ctl_call(nullptr, Count);
  {
    test::LogLines log;
    EXPECT_EQ(send_ctl_cmd(extra), -1);
    EXPECT_EQ(log.Count("ctl msg ring dequeue error"), 1u);
  }
  // Refused: the task is still ours.
  free_ctl_task(extra);
  EXPECT_EQ(send_ctl_cmd(nullptr), -1);
  g_release = true;
  EXPECT_TRUE(WaitFor([] { return g_ctl_calls.load() == 127; }));
}

TEST_F(ControlThreadTest, UnknownTypesAreFreedUnansweredAndTheThreadGoesOn) {
  // Type 9 with no request, then a task that shows the thread still serves.
  ASSERT_EQ(send_ctl_cmd(alloc_and_init_ctl_task(9, nullptr)), 0);
  ASSERT_EQ(send_ctl_cmd(alloc_ctl_call(nullptr, Count)), 0);
  EXPECT_TRUE(WaitFor([] { return g_ctl_calls.load() == 1; }));
}

TEST_F(ControlThreadTest, StoppingWhileItSleepsOrHoldsQueuedTasksReturns) {
  // Asleep on an empty ring.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto start = std::chrono::steady_clock::now();
  kill_ctl_thread();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(send_ctl_cmd(nullptr), -1);
  ctl_task* late = alloc_ctl_call(nullptr, Count);
  {
    test::LogLines log;
    EXPECT_EQ(send_ctl_cmd(late), -1);
    EXPECT_EQ(log.Count("ctl msg ring not initalized"), 1u);
  }
  free_ctl_task(late);
  // Busy with one task, more queued: the stop frees what waits.
  ASSERT_EQ(create_ctl_thread(), 0);
  ASSERT_EQ(send_ctl_cmd(alloc_ctl_call(nullptr, Hold)), 0);
  ASSERT_TRUE(WaitFor([] { return g_entered.load(); }));
  for (int i = 0; i < 5; ++i) ASSERT_EQ(send_ctl_cmd(alloc_ctl_call(nullptr, Count)), 0);
  std::thread release([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    g_release = true;
  });
  kill_ctl_thread();
  release.join();
  EXPECT_LE(g_ctl_calls.load(), 5);
  ASSERT_EQ(create_ctl_thread(), 0);
}

TEST_F(ControlThreadTest, WorkForACoreThatNeverTakesItIsWithdrawn) {
  // A core that is ready but whose loop does not turn.
  static ustk_manager core{};
  core.ready = 1;
  core.dp_cmd.store(kDpCmdIdle);
  const int cpu = 200;
  g_ustk[cpu] = &core;
  bool ran = false;
  auto fn = [](ustk_manager*, void* arg) { *static_cast<bool*>(arg) = true; };
  EXPECT_FALSE(ctl_run_on_core(cpu, fn, &ran, 50));
  // Withdrawn: a loop turn now finds nothing to run.
  EXPECT_EQ(core.dp_cmd.load(), kDpCmdIdle);
  // The same core turning its loop meanwhile runs it.
  std::atomic<bool> stop{false};
  std::thread loop([&] {
    while (!stop) {
      uint8_t cmd = core.dp_cmd.load();
      if (cmd != kDpCmdIdle && cmd != kDpCmdTaken && core.dp_cmd.compare_exchange_strong(cmd, kDpCmdTaken)) {
        pal_dpcmd_process(&core, cmd, core.dp_cmd_arg);
      }
    }
  });
  EXPECT_TRUE(ctl_run_on_core(cpu, fn, &ran, 5000));
  stop = true;
  loop.join();
  EXPECT_TRUE(ran);
  g_ustk[cpu] = nullptr;
  EXPECT_FALSE(ctl_run_on_core(cpu, fn, &ran));
}

}  // namespace
}  // namespace zelbo::tolm::network::ustk
