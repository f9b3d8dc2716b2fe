/*
 * Checks the run loop from two sides: which steps an iteration takes, and how busy time is
 * measured and reported. The step test swaps the TCP engine for a table of recording functions and
 * fakes streams by setting counters on the core's manager. The usage cases feed made-up TSC values
 * straight into the accounting functions, so they need no stack. The last test puts the real
 * engine back, runs a core on a thread of its own and lets a peer send it echo requests while the
 * test thread asks for usage and a grace period.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "network/ustk/core.h"
#include "network/ustk/ip/neighbour.h"
#include "network/ustk/tcp/lport.h"
#include "network/ustk/tcp/tcp_engine.h"
#include "network/ustk/testing/core_thread.h"
#include "network/ustk/testing/frames.h"
#include "network/ustk/testing/stack.h"

namespace zelbo::tolm::network::ustk {
namespace {

// Records which TCP steps the loop takes and at which loop time.
struct EngineCalls {
  // One entry for each call, holding the loop time passed in, so the size of a vector is the
  // number of calls.
  std::vector<uint32_t> rtm, timewait, connection_timeout, app_calls, epoll, control_list;
  int sessions = 0;
};
// The engine table holds plain function pointers, whose lambdas cannot capture, so they reach the
// running test's record through this global.
EngineCalls* g_calls = nullptr;

// The entries are matched by position and must follow the member order of tcp_engine_ops. The
// writers of the ACK and data lists record nothing.
const tcp_engine_ops kCountingEngine = {
    [](ustk_manager*, uint32_t ts, int) { g_calls->rtm.push_back(ts); },
    [](ustk_manager*, uint32_t ts, int) { g_calls->timewait.push_back(ts); },
    [](ustk_manager*, uint32_t ts, int) { g_calls->connection_timeout.push_back(ts); },
    [](ustk_manager*, uint32_t ts) { g_calls->app_calls.push_back(ts); },
    [](ustk_manager*, uint32_t ts) { g_calls->epoll.push_back(ts); },
    [](ustk_manager*, tcp_sender*, uint32_t ts, int) { g_calls->control_list.push_back(ts); },
    [](ustk_manager*, tcp_sender*, uint32_t, int) {},
    [](ustk_manager*, tcp_sender*, uint32_t, int) {},
    [](ustk_manager*) { ++g_calls->sessions; },
    [](ustk_manager*, uint32_t, int, rte_mbuf*, const rte_ipv4_hdr*, int) { return 0; },
};

class RunLoopTest : public test::StackTest {
 protected:
  // The engine is replaced after the base set-up has run, and left alone when the test is skipped.
  void SetUp() override {
    StackTest::SetUp();
    if (IsSkipped()) return;
    g_calls = &calls_;
    current_tcp_engine = &kCountingEngine;
  }
  // The stream count was set by hand with no stream behind it, so it goes back to zero before the
  // base class takes the stack down. The record is detached last, so an engine call during that
  // teardown still finds it.
  void TearDown() override {
    if (ctx_ != nullptr && Core() != nullptr) Core()->flow_cnt = 0;
    StackTest::TearDown();
    g_calls = nullptr;
  }
  EngineCalls calls_;
};

TEST_F(RunLoopTest, ACoreWithoutStreamsTakesNoTcpStep) {
  if (IsSkipped()) return;
  // Four iterations for each call give the expected counts below. The timeout is switched on so
  // that the missing timeout calls can only come from the stream count being zero.
  Configure({{"ring_a", "10.66.0.1", 24, 1}}, "cycle_num = 4; tcp_timeout = 1;");
  Start();
  ustk_manager* core = Core();
  EXPECT_EQ(wytcp_run_stack(ctx_), 0);
  EXPECT_EQ(core->loop_cnt, 4u);
  EXPECT_EQ(core->process_cnt, 4u);
  EXPECT_EQ(core->rx_poll_cnt, 4u) << "one port, one queue";
  EXPECT_TRUE(calls_.rtm.empty());
  EXPECT_TRUE(calls_.timewait.empty());
  EXPECT_TRUE(calls_.connection_timeout.empty());
  EXPECT_TRUE(calls_.app_calls.empty());
  EXPECT_EQ(calls_.epoll.size(), 4u);
  EXPECT_EQ(calls_.sessions, 4);
  EXPECT_TRUE(calls_.control_list.empty()) << "empty lists are not written";

  // One stream: every iteration runs the timers and the application's
  // requests; the idle timeout runs once per loop millisecond.
  core->flow_cnt = 1;
  core->wakeup_flag = 1;
  // Only the counter is set, nothing is queued. The recording engine never lowers it, so the list
  // is written in all four iterations, and the test has to reset it afterwards.
  core->senders[1]->control_list_cnt = 1;
  EXPECT_EQ(wytcp_run_stack(ctx_), 1);
  core->senders[1]->control_list_cnt = 0;
  EXPECT_EQ(calls_.rtm.size(), 4u);
  EXPECT_EQ(calls_.timewait.size(), 4u);
  EXPECT_EQ(calls_.app_calls.size(), 4u);
  EXPECT_EQ(calls_.control_list.size(), 4u);
  EXPECT_EQ(core->wakeup_flag, 0);
  // Iterations within one millisecond share a loop time, so the number of distinct times varies
  // from run to run. Equal sets and equal sizes together prove one timeout check for each time:
  // timer calls at 7, 7, 8, 8 need timeout checks at 7 and 8.
  const std::set<uint32_t> loop_ms(calls_.rtm.begin(), calls_.rtm.end());
  EXPECT_EQ(std::set<uint32_t>(calls_.connection_timeout.begin(), calls_.connection_timeout.end()), loop_ms);
  EXPECT_EQ(calls_.connection_timeout.size(), loop_ms.size());
}

struct UsageCase {
  const char* name;
  // Busy from begin to end (TSC units), then a sample at `sample`.
  uint64_t begin, end, sample;
  // When set, the busy span is left open at the sample and `end` is not used.
  bool still_busy;
  // Expected share in hundredths of a percent.
  uint32_t usage;
};
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class CpuUsageTest : public ::testing::TestWithParam<UsageCase> {};

TEST_P(CpuUsageTest, IsTheBusyShareSinceTheLastSample) {
  const UsageCase& c = GetParam();
  ustk_manager core{};
  core.last_tsc = 1000;
  ustk_busy_begin(&core, c.begin);
  // Were this second call counted, the busy span would start one unit late and the share would
  // change.
  ustk_busy_begin(&core, c.begin + 1) /* counting already */;
  if (!c.still_busy) ustk_busy_end(&core, c.end);
  EXPECT_EQ(ustk_cpu_usage_sample(&core, c.sample), c.usage);
  EXPECT_EQ(core.busy_cycles, 0u);
  EXPECT_EQ(core.idle_cycles, 0u);
  EXPECT_EQ(core.last_tsc, c.sample) << "the next sample starts here";
}

// In AQuarterThenIdle the busy span is 1000 to 1500 and the open idle span 1500 to 3000, so 500 *
// 10000 / 2000 gives 2500. NoTimePassed has a total of zero and covers the guard against dividing
// by it.
INSTANTIATE_TEST_SUITE_P(Samples, CpuUsageTest,
                         ::testing::Values(UsageCase{"HalfBusy", 2000, 3000, 3000, false, 5000},
                                           UsageCase{"BusyAtTheEnd", 2000, 0, 3000, true, 5000},
                                           UsageCase{"AQuarterThenIdle", 1000, 1500, 3000, false, 2500},
                                           UsageCase{"AllBusy", 1000, 0, 5000, true, 10000},
                                           UsageCase{"NoTimePassed", 1000, 1000, 1000, false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunLoopTest, TheContextsCoreMeasuresItsCpuUsageAndPassesGracePeriodsOnItsOwnThread) {
  if (IsSkipped()) return;
  current_tcp_engine = &tcp_engine_func;
  Configure({{"ring_a", "10.66.0.1", 24, 1, 3}});
  WriteArpConf("{ ip = \"10.66.0.2\"; prefix = 32; mac = \"02:11:22:33:44:55\"; }");
  ASSERT_EQ(Init(3), 0);
  // The core's thread is not the lcore its context is named after (a
  // registered thread takes the lowest free lcore id, below Cpu(2)).
  test::CoreThread thread;
  ustk_context* core = nullptr;
  thread.Call([&] { core = ustk_create_context(Cpu(2)); });
  ASSERT_NE(core, nullptr);
  // Without this difference the test could not tell a lookup by the context's core from one by the
  // thread's lcore id.
  ASSERT_NE(thread.lcore(), static_cast<unsigned>(Cpu(2)));
  const uint16_t queue = core->queues[0];
  thread.Loop([&] { wytcp_run_stack(core); });
  uint32_t usage[kUstkMaxCores];
  // The figures are thrown away; the call matters because sampling resets the counters, which
  // leaves start-up time out of the next result.
  pal_get_cpu_usage(usage);  // a fresh sample starts

  // Work on the core's queue, answered by the core.
  const test::Mac peer = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  test::Ipv4Fields ip;
  ip.src = test::Ip("10.66.0.2");
  ip.dst = test::Ip("10.66.0.1");
  const test::Bytes echo = test::EthernetFrame(Peer().mac(), peer, test::kTypeIpv4,
                                               test::Ipv4Packet(ip, test::IcmpEcho(8, 1, 1, test::Data(56))));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(Peer().Send(echo, queue));
  size_t answered = 0;
  // Waits at least two seconds in total, 20000 pauses of 100 microseconds, before giving up on
  // missing replies.
  for (int spin = 0; answered < 100 && spin < 20000; ++spin) {
    answered += Peer().Receive(queue).size();
    usleep(100);
  }
  EXPECT_EQ(answered, 100u);

  // A marker above the largest possible usage of 10000, so an entry that was not written can be
  // recognised.
  for (uint32_t& u : usage) u = 12345;
  EXPECT_EQ(pal_get_cpu_usage(usage), 0);
  EXPECT_GT(usage[Cpu(2)], 0u);
  EXPECT_LE(usage[Cpu(2)], 10000u);
  EXPECT_EQ(usage[Cpu(0)], 12345u) << "a core without context is not asked";
  EXPECT_EQ(usage[thread.lcore()], 12345u);
  EXPECT_EQ(g_ustk[Cpu(2)]->dp_cmd.load(), kDpCmdIdle);
  // The core ends its iterations at a quiescent point: a grace period ends
  // (a core that never got there would stop the process).
  EXPECT_EQ(pal_rcu_wait(&g_worker_rcu_lock), 0);
  // The loop has to end before the context it runs on is destroyed, and the destruction happens on
  // the thread that created it.
  thread.Stop();
  thread.Call([&] { ustk_destroy_context(core); });
}

}  // namespace
}  // namespace zelbo::tolm::network::ustk
