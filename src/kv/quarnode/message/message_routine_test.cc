/*
 * Drives the routine against a fake transport, from plain threads and from a started worker. The
 * fixture builds one front end with the high-priority channel off, so a turn makes a single poll.
 * The cases cover attaching, the timing of polls with and without performance counters, the
 * release of per-thread state, and the assertions that follow Destroy.
 */
#include "kv/quarnode/message/message_routine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "common/buffer/ioslice.h"
#include "common/perf_clock/perf_clock.h"
#include "kv/quarnode/message/io_message.h"
#include "kv/quarnode/perf/thread_counters.h"
#include "kv/quarnode/scheduler/io_worker.h"
#include "kv/quarnode/testing/fake_network.h"
#include "kv/quarnode/testing/fake_services.h"
#include "kv/quarnode/testing/published_conf.h"

namespace zelbo::tolm::kv::qn {
namespace {

using test::FakeNetwork;

class MessageRoutineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeNetwork::Get().Reset();
    test::FakeServices::Get().Reset();
    test::PublishConf({{"enable_high_priority_channel", "false"}});
    ASSERT_EQ(io_.Initialize(1), 0);
  }
  void TearDown() override { FakeNetwork::Get().Reset(); }

  // Runs fn on a started worker 0 that has performance counters.
  template <typename Fn>
  void OnWorker(Fn&& fn) {
    // The buckets must exist before the worker starts, and they go only after the inner scope has
    // destroyed the worker that uses them.
    perf::ThreadCounters::InitBuckets(1);
    {
      scheduler::IoWorker worker(0, 64);
      std::promise<void> started;
      ASSERT_EQ(worker.Start([&](uint32_t, int) { started.set_value(); }).Code(), 0);
      started.get_future().wait();
      std::promise<void> done;
      // An ASSERT that fails inside fn returns from fn alone, so done is still set and the wait
      // below ends.
      worker.Schedule(__FILE__, __LINE__, [&] {
        fn();
        done.set_value();
      });
      done.get_future().wait();
    }
    perf::ThreadCounters::DestroyBuckets();
  }

  IoMessage io_{MakeIoMessageOptions(
      *test::MakeConf({{"enable_high_priority_channel", "false"}, {"qn_data_network_type", "kernel-tcp"}}))};
};

TEST_F(MessageRoutineTest, InitAttachesTheWorkerThread) {
  MessageRoutine routine(&io_);
  int rc = -1;
  int sub = -1;
  std::thread t([&] {
    rc = routine.Init(5);
    sub = network::GetTlsSubQueueId();
  });
  t.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ListWorkerSubQueue(), (WorkerSubQueueMap{{5, sub}}));

  // From here on the transport refuses every attachment, so worker 6 gets an error and must stay
  // out of the map.
  FakeNetwork::Get().transport()->RefuseWorkers([](uint16_t) { return true; });
  MessageRoutine failing(&io_);
  std::thread t2([&] { rc = failing.Init(6); });
  t2.join();
  EXPECT_EQ(rc, -1741);
  EXPECT_EQ(ListWorkerSubQueue().count(6), 0u);
}

TEST_F(MessageRoutineTest, EveryPollIsTimedOnAWorker) {
  OnWorker([&] {
    MessageRoutine routine(&io_);
    perf::ThreadCounters* counters = perf::ThreadCounters::GetTlCounter();
    ASSERT_NE(counters, nullptr);
    auto& count = counters->network_completion_time_.count();
    // Start right after a second boundary so that both polls share it.
    const int64_t s0 = perf::NowSecond();
    while (perf::NowSecond() == s0) {
    }
    const int64_t s1 = perf::NowSecond();
    EXPECT_EQ(routine.CycleRun(), 0);  // nothing handled, still sampled
    EXPECT_EQ(routine.CycleRun(), 0);
    // The counter is a ring indexed by second modulo its size: with 10 slots, second 1234 would
    // use slot 4. SecondAt tells which second a slot holds.
    const size_t slot1 = static_cast<size_t>(s1) % count.Size();
    // Checked only if the second has not rolled over meanwhile, as the two samples could then lie
    // in different slots.
    if (perf::NowSecond() == s1) {
      EXPECT_EQ(count.SecondAt(slot1), s1);
      EXPECT_EQ(count.ValueAt(slot1), 2);
    }
    while (perf::NowSecond() == s1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int64_t s2 = perf::NowSecond();
    EXPECT_EQ(routine.CycleRun(), 0);
    const size_t slot2 = static_cast<size_t>(s2) % count.Size();
    EXPECT_EQ(count.SecondAt(slot2), s2);
    // The new second starts its own count, so this is 1 and not 3.
    EXPECT_EQ(count.ValueAt(slot2), 1);
    EXPECT_GE(counters->network_completion_time_.sum().ValueAt(slot2), 0);
  });
  EXPECT_EQ(FakeNetwork::Get().Polls().size(), 3u);
}

TEST_F(MessageRoutineTest, PollsWithoutCountersAreNotTimed) {
  // The scripted 7 shows that CycleRun returns Completion's count even when nothing is timed.
  FakeNetwork::Get().transport()->ScriptPolls({7});
  perf::ThreadCounters::InitBuckets(1);
  MessageRoutine routine(&io_);
  // The test thread is no worker: it has no counters.
  ASSERT_EQ(perf::ThreadCounters::GetTlCounter(), nullptr);
  EXPECT_EQ(routine.CycleRun(), 7);
  const auto& count = perf::ThreadCounters::GetCounter(0)->network_completion_time_.count();
  // A slot that was never written holds second -1, so this shows that the untimed poll left worker
  // 0's counters alone.
  for (size_t i = 0; i < count.Size(); ++i) EXPECT_EQ(count.SecondAt(i), -1) << i;
  perf::ThreadCounters::DestroyBuckets();
}

TEST_F(MessageRoutineTest, DestroyReleasesTheThreadState) {
  MessageRoutine routine(&io_);
  int blocks_before = -1;
  int blocks_after = -1;
  std::thread t([&] {
    ASSERT_EQ(routine.Init(0), 0);
    common::IOSlice slice;
    slice.append("data", 4);  // leaves a partly used block in the thread's cache
    blocks_before = common::ioslice::get_tls_block_num();
    routine.Destroy();
    blocks_after = common::ioslice::get_tls_block_num();
  });
  t.join();
  EXPECT_GT(blocks_before, 0);
  EXPECT_EQ(blocks_after, 0);
  // Clearing the thread's network context reaches the transport as one worker exit.
  EXPECT_EQ(FakeNetwork::Get().record().WorkerExits().size(), 1u);
}

TEST_F(MessageRoutineTest, NoFrontEndDies) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  MessageRoutine routine(&io_);
  // Destroy nulls the pointer, which both death statements rely on. In the threadsafe style each
  // child runs this case again from its start, so it repeats this call too.
  routine.Destroy();
  // The failed assertion's text goes to stdout: send it where the check looks.
  EXPECT_DEATH(
      {
        dup2(2, 1);
        routine.CycleRun();
      },
      "`io_message_' failed at message_routine.cc");
  EXPECT_DEATH(
      {
        dup2(2, 1);
        routine.Init(0);
      },
      "`io_message_' failed at message_routine.cc");
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn
