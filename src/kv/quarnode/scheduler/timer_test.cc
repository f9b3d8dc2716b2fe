#include "kv/quarnode/scheduler/timer.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include "common/executor/dynamic_executor.h"

namespace zelbo::tolm::kv::qn::timer {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

std::string ThreadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

class ServerTimerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(executor_->Start(), 0); }
  void TearDown() override {
    StopTimer();
    JoinTimer();
    ShutdownTimer();
    executor_->Join();
  }

  std::unique_ptr<common::DynamicExecutor> executor_ = common::NewFixedSizeExecutor(2);
};

TEST_F(ServerTimerTest, WithoutATimerEverythingIsANoOp) {
  EXPECT_EQ(GetTimer(), nullptr);
  StopTimer();
  JoinTimer();
  ShutdownTimer();
  EXPECT_EQ(GetTimer(), nullptr);
}

TEST_F(ServerTimerTest, DueClosuresRunOnTheExecutorOfTheFirstInitialisation) {
  ASSERT_EQ(InitializeTimer(executor_.get()), 0);
  common::TimedExecutor* const first = GetTimer();
  ASSERT_NE(first, nullptr);
  // A second initialisation keeps the first timer and its executor; this one
  // is never started, so a closure handed to it would never run.
  auto unused = common::NewFixedSizeExecutor(1);
  EXPECT_EQ(InitializeTimer(unused.get()), 0);
  EXPECT_EQ(GetTimer(), first);

  ASSERT_EQ(GetTimer()->Start(), 0);
  std::promise<std::string> ran;
  ASSERT_NE(GetTimer()->DoExecuteAt(__FILE__, __LINE__, steady_clock::now() + milliseconds(2),
                                    [&] { ran.set_value(ThreadName()); }),
            0u);
  const std::string name = ran.get_future().get();
  EXPECT_EQ(name.rfind("exec-", 0), 0u) << name;
  EXPECT_NE(name.rfind("exec-timer:", 0), 0u) << name;
}

TEST_F(ServerTimerTest, PendingClosureNeverRunsAfterShutdown) {
  ASSERT_EQ(InitializeTimer(executor_.get()), 0);
  ASSERT_EQ(GetTimer()->Start(), 0);
  auto ran = std::make_shared<std::atomic<bool>>(false);
  const auto due = steady_clock::now() + milliseconds(200);
  ASSERT_NE(GetTimer()->DoExecuteAt(__FILE__, __LINE__, due, [ran] { ran->store(true); }), 0u);
  StopTimer();
  JoinTimer();
  ShutdownTimer();
  EXPECT_EQ(GetTimer(), nullptr);
  // On a machine too loaded to shut down before the due time the closure may
  // rightly have run; the case proves nothing then.
  if (steady_clock::now() >= due) GTEST_SKIP() << "shutdown took longer than the timer's delay";
  std::this_thread::sleep_until(due + milliseconds(50));
  EXPECT_FALSE(ran->load());

  // After a shutdown the holder can be filled again.
  ASSERT_EQ(InitializeTimer(executor_.get()), 0);
  EXPECT_NE(GetTimer(), nullptr);
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::timer
