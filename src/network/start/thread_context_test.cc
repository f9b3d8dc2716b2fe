/*
 * Checks attach, polling and detach of network threads over a fake transport. Most cases start the
 * library through the fixture and then run their steps on long-lived worker threads, because the
 * attach flag, the sub-queue id and the poll times belong to a thread. What reached the transport
 * is read from record_, which the fake writes to and which is still there after the fake is
 * deleted. The hook case swaps process-wide function pointers and has to put them back before it
 * ends.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/executor/local_timer.h"
#include "network/counter/perf.h"
#include "network/mempool/block_pool.h"
#include "network/network.h"
#include "network/protocol/env.h"
#include "network/testing/fake_network_start.h"
#include "network/testing/test_workers.h"
#include "network/transport/transport.h"

namespace zelbo::tolm::network {
namespace {

using test::FakeOp;
using test::FakeTransport;
using test::NetStartFixture;
using test::SmallNetOptions;
using test::TestWorkers;

// The cases rely on an index reaching the same thread each time, and on Run returning after fn is
// done, since fn captures locals by reference.
void OnWorker(int i, const std::function<void()>& fn) { TestWorkers::Get().Run(i, fn); }

class NetThreadLocal : public NetStartFixture {};

// Workers 0 to 2 must have taken their ids one after another from the shared counter. The masks
// follow from the type lists: 1 | 2 is 3, {1} is 1, and no type is 0.
TEST_F(NetThreadLocal, IdsAndMasksPerWorker) {
  Start();
  uint32_t ids[3] = {};
  const std::vector<uint8_t> types[3] = {{1, 2}, {1}, {}};
  for (int i = 0; i < 3; ++i) {
    OnWorker(i, [&, i] {
      ids[i] = GetTlsSubQueueId();
      ThreadInitNetOption opt{ids[i], types[i]};
      ASSERT_TRUE(ThreadLocalInit(opt).ok());
      ThreadLocalClear();
    });
  }
  EXPECT_EQ(ids[1], ids[0] + 1);
  EXPECT_EQ(ids[2], ids[1] + 1);
  EXPECT_EQ(record_.WorkerInits(), (std::vector<uint16_t>{static_cast<uint16_t>(ids[0]), static_cast<uint16_t>(ids[1]),
                                                          static_cast<uint16_t>(ids[2])}));
  EXPECT_EQ(record_.WorkerMasks(), (std::vector<uint16_t>{3, 1, 0}));
  EXPECT_EQ(record_.WorkerExits(), record_.WorkerInits());
}

TEST_F(NetThreadLocal, ReattachKeepsTheIdAcrossClearAndRestart) {
  FakeTransport* fake = Start();
  uint32_t id = 0;
  // Read on the worker itself: the same call on the test's thread would return that thread's id
  // and could use up a new one.
  OnWorker(0, [&] { id = GetTlsSubQueueId(); });
  ThreadInitNetOption opt{id, {1, 2}};
  OnWorker(0, [&] { ASSERT_TRUE(ThreadLocalInit(opt).ok()); });
  OnWorker(0, [&] {
    EXPECT_TRUE(ThreadLocalInit(opt).ok()) << "a second attach is a no-op";
    // The second attach returned at the thread_inited check, so the transport saw just the first.
    EXPECT_EQ(fake->calls(FakeOp::kQxWorkerInit), 1);
    EXPECT_TRUE(mempool::BlockPool::GetHeadPool()->inited());
    EXPECT_TRUE(mempool::BlockPool::GetDataPool()->inited());
    ThreadLocalClear();
    EXPECT_FALSE(mempool::BlockPool::GetHeadPool()->inited());
    EXPECT_FALSE(mempool::BlockPool::GetDataPool()->inited());
    ThreadLocalClear();  // detached: only logged
  });
  EXPECT_EQ(fake->calls(FakeOp::kQxWorkerExit), 1);

  // Deletes the first fake, so `fake` must not be used below this line.
  GlobalClear();
  // A local record, while TearDown runs after the body has ended: the clear at the end of the case
  // must come before it goes out of scope, as the fake's destructor still writes to it.
  test::FakeTransportRecord again;
  test::InstallFakeTransport(&again);
  ASSERT_TRUE(GlobalInit(SmallNetOptions()).ok());
  OnWorker(0, [&] {
    EXPECT_EQ(GetTlsSubQueueId(), id);
    ASSERT_TRUE(ThreadLocalInit({GetTlsSubQueueId(), {1}}).ok());
    ThreadLocalClear();
  });
  EXPECT_EQ(again.WorkerInits(), std::vector<uint16_t>{static_cast<uint16_t>(id)});
  GlobalClear();  // the fake reports into `again`
}

TEST_F(NetThreadLocal, RefusedWorkerStaysDetached) {
  // The transport takes worker 0 only; worker 1 has a higher id.
  Start(SmallNetOptions(1));
  ASSERT_GE(TestWorkers::Get().id(1), 1u);
  OnWorker(1, [] {
    const uint32_t id = GetTlsSubQueueId();
    EXPECT_EQ(ThreadLocalInit({id, {1}}).Code(), transport::kQxErrNotInit);
    EXPECT_TRUE(mempool::BlockPool::GetHeadPool()->inited()) << "the pools stay set up";
    EXPECT_EQ(ThreadLocalInit({id, {1}}).Code(), transport::kQxErrNotInit) << "not attached: tried again";
    ThreadLocalClear();  // detached: no worker exit
    // ThreadLocalClear returned at its flag check and left the pools alone, so they are cleared by
    // hand to leave the worker as other cases expect it.
    mempool::BlockPool::GetDataPool()->Clear();
    mempool::BlockPool::GetHeadPool()->Clear();
  });
  EXPECT_TRUE(record_.WorkerExits().empty());
  // The fake records a worker after accepting it, so the two refused attempts leave no entry.
  EXPECT_EQ(record_.WorkerInits().size(), 0u);
}

TEST_F(NetThreadLocal, AnyWorkerSettingTakesIdsPastTheCount) {
  // Programs whose cases start new threads set it; the id still reaches the
  // transport as it is.
  FakeTransport* fake = Start(SmallNetOptions(1));
  fake->AcceptAnyWorker();
  uint32_t id = 0;
  OnWorker(1, [&] {
    id = GetTlsSubQueueId();
    ASSERT_TRUE(ThreadLocalInit({id, {2}}).ok());
    ThreadLocalClear();
  });
  ASSERT_GE(id, 1u);
  EXPECT_EQ(record_.WorkerInits(), std::vector<uint16_t>{static_cast<uint16_t>(id)});
  EXPECT_EQ(record_.WorkerExits(), record_.WorkerInits());
}

// Start() is not called. The attach returns a pool's error code before it gets to the transport
// pointer.
TEST_F(NetThreadLocal, WithoutTransportThePoolsRefuse) {
  EXPECT_EQ(ThreadLocalInit({GetTlsSubQueueId(), {1}}).Code(), -11839);
}

// The order of the buffer environment's hooks around the transport calls.
std::vector<std::string>* g_steps = nullptr;
// The hooks are plain function pointers and cannot capture, so they reach the case's objects
// through these globals, which are valid only while HookOrderAndPolling runs.
test::FakeTransportRecord* g_record = nullptr;
FakeTransport* g_fake = nullptr;

void InitHook() {
  g_steps->push_back("init: pools " + std::to_string(mempool::BlockPool::GetDataPool()->inited()) + ", workers " +
                     std::to_string(g_record->WorkerInits().size()));
}
// The fake notes a poll before it returns, so the count includes the poll the hook belongs to and
// starts at 1.
void PollHook() { g_steps->push_back("poll after " + std::to_string(g_fake->Polls().size()) + " transport polls"); }
void ShutHook() {
  g_steps->push_back("shut: pools " + std::to_string(mempool::BlockPool::GetHeadPool()->inited()) + ", exits " +
                     std::to_string(g_record->WorkerExits().size()));
}

class CountingTimer : public common::LocalTimerContext {
 public:
  void Run(uint64_t) override { g_steps->push_back("timer"); }
  void Cancel(uint64_t) override {}
};

TEST_F(NetThreadLocal, HookOrderAndPolling) {
  FakeTransport* fake = Start();
  std::vector<std::string> steps;
  g_steps = &steps;
  g_record = &record_;
  g_fake = fake;
  // Set before the attach, which is where g_env_init is called.
  g_env_init = &InitHook;
  g_env_poll = &PollHook;
  g_env_shut = &ShutHook;

  const uint16_t sub = static_cast<uint16_t>(TestWorkers::Get().id(2));
  CountingTimer timer;
  OnWorker(2, [&] {
    ASSERT_TRUE(ThreadLocalInit({GetTlsSubQueueId(), {1, 2}}).ok());
    // One result for each of the three polls below, handed out in this order.
    fake->ScriptPolls({0, -5, 7});
    // With a delay of 0 the timer is due in the first poll and fires once, so "timer" appears a
    // single time in the steps.
    common::LocalTimer::GetInstance()->StartTimer(0, &timer);
    fake->QueuePollWork([&] { steps.push_back("transport work"); });
    EXPECT_EQ(PollCompletion(sub, 2, 1, 24), 0);
    EXPECT_EQ(PollCompletion(sub, 2, 0, 12), -5) << "the transport's count, negative too";
    EXPECT_EQ(PollCompletion(sub, 1, 0, 0), 7);
    ThreadLocalClear();
  });

  // The hooks are process-wide and the test's own ones write into `steps`, which ends with this
  // case. A failed ASSERT inside the worker's lambda leaves just the lambda, so these lines still
  // run.
  g_env_init = &protocol::ThreadInitialize;
  g_env_poll = &protocol::ThreadPoll;
  g_env_shut = &protocol::ThreadShutdown;
  // "exits 0" shows that the shutdown hook ran before the worker's exit, "workers 1" that the init
  // hook ran after its start.
  EXPECT_EQ(steps, (std::vector<std::string>{"init: pools 1, workers 1", "transport work", "timer",
                                             "poll after 1 transport polls", "poll after 2 transport polls",
                                             "poll after 3 transport polls", "shut: pools 1, exits 0"}));
  const auto polls = fake->Polls();
  ASSERT_EQ(polls.size(), 3u);
  EXPECT_EQ(polls[0].worker, sub);
  EXPECT_EQ(polls[0].service_type, 2);
  EXPECT_EQ(polls[0].channel_priority, 1);
  EXPECT_EQ(polls[0].budget, 24);
  EXPECT_EQ(polls[2].budget, 0);
}

TEST_F(NetThreadLocal, PollPointsOnlyWhileCollecting) {
  FakeTransport* fake = Start();
  // A fresh thread: the logger is the thread's own and keeps its points.
  std::thread([] {
    // A fresh thread records from its start: the first poll has no
    // previous one to measure the interval from.
    PollCompletion(0, 2, 0, 1);
    ASSERT_NE(perf_logger.Point(kNetPollApi), nullptr);
    EXPECT_EQ(perf_logger.Point(kNetPollApi)->count_out, 1u);
    // The interval has a sample from the first poll on, since PollCompletion sets last_poll_end to
    // the current time before it measures.
    EXPECT_EQ(perf_logger.Point(kNetPollInterval)->count_out, 1u);
    perf_logger.set_enabled(false);
    PollCompletion(0, 2, 0, 1);
    EXPECT_EQ(perf_logger.Point(kNetPollApi)->count_out, 1u);
    perf_logger.set_enabled(true);
    PollCompletion(0, 2, 0, 1);
    PollCompletion(0, 2, 0, 1);
    // Four polls, one of them while disabled: 1, still 1, then 2 and 3.
    EXPECT_EQ(perf_logger.Point(kNetPollApi)->count_out, 3u);
    EXPECT_EQ(perf_logger.Point(kNetPollInterval)->count_out, 3u);
  }).join();
  // Disabling the logger stops the samples, not the polling, so the transport counts all four.
  EXPECT_EQ(fake->calls(FakeOp::kPollCompletion), 4);
  EXPECT_STREQ(PointName(kNetClientSendApi), "net client send api");
  EXPECT_STREQ(PointName(kNetPollInterval), "net poll interval");
}

// Both edges are covered from each side: 4 and 10 give channel 0, 5 and 9 give channel 1, and
// values outside the usual range, such as -1 and 255, fall back to 0.
TEST(NetChannelPriority, HighForFiveToNine) {
  const struct {
    int priority;
    int channel;
  } cases[] = {{-1, 0}, {0, 0}, {4, 0}, {5, 1}, {7, 1}, {9, 1}, {10, 0}, {255, 0}};
  for (const auto& c : cases) EXPECT_EQ(GetChannelPriority(c.priority), c.channel) << c.priority;
}

}  // namespace
}  // namespace zelbo::tolm::network
