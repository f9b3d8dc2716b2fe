/*
 * Checks posting through installed executors, refusal after shutdown, and the fallbacks used when
 * nothing is installed. The installed functions are process-wide, so the first test clears the
 * three it set, and the second depends on that when both run in one process.
 */
#include "kv/quarnode/metaindex/meta_runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "common/executor/dynamic_executor.h"
#include "common/executor/timed_executor.h"

namespace zelbo::tolm::kv::qn::meta_runtime {
namespace {

TEST(MetaRuntime, ServerExecutorsRunTasksAndRefusalsStayWithTheCaller) {
  common::DynamicExecutor general(common::FixedSizeExecutorOptions(1));
  common::DynamicExecutor flusher(common::FixedSizeExecutorOptions(1));
  ASSERT_EQ(general.Start(), 0);
  ASSERT_EQ(flusher.Start(), 0);
  std::unique_ptr<common::TimedExecutor> timer = common::NewTimer(&general);
  ASSERT_EQ(timer->Start(), 0);
  meta_runtime::UseExecutors(&general, &flusher, timer.get());

  std::promise<void> ran_general, ran_flush, ran_timer;
  EXPECT_TRUE(meta_runtime::PostGeneral([&] { ran_general.set_value(); }));
  EXPECT_TRUE(meta_runtime::PostSlotFlush([&] { ran_flush.set_value(); }));
  const auto when = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
  EXPECT_TRUE(meta_runtime::PostAt(when, [&] { ran_timer.set_value(); }));
  // The ten-second limit turns a lost task into a failure instead of a hang.
  for (auto* p : {&ran_general, &ran_flush, &ran_timer}) {
    EXPECT_EQ(p->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  // The deadline was 5 ms ahead, so once the timer task has run the clock must have reached it.
  EXPECT_GE(std::chrono::steady_clock::now(), when);

  // The timer was built on the general executor, so it stops while that one is still running.
  timer->Shutdown();
  flusher.Shutdown();
  int ran = 0;
  meta_runtime::Task task = [&ran] { ++ran; };
  EXPECT_FALSE(meta_runtime::PostSlotFlush(std::move(task)));
  ASSERT_TRUE(task);  // still the caller's to run
  task();
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(meta_runtime::PostAt(when, [] {}));

  // The installed lambdas hold raw pointers to this test's local executors, so they must go before
  // the scope ends.
  meta_runtime::SetGeneralExecutor(nullptr);
  meta_runtime::SetSlotFlusher(nullptr);
  meta_runtime::SetTimer(nullptr);
  general.Shutdown();
}

TEST(MetaRuntime, DefaultsStandInUntilTheServerInstallsItsOwn) {
  std::promise<void> ran;
  EXPECT_TRUE(meta_runtime::PostGeneral([&] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto conf = meta_runtime::GetConf();
  ASSERT_TRUE(conf);
  EXPECT_EQ(conf->qn_slot_lru_size, 536870912);
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::meta_runtime
