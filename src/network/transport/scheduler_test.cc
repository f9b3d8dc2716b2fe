/*
 * Runs the poller scheduler against a simulated context: each test describes transports, devices
 * and workers in FakeCoreOptions, builds a FakeCore, starts the scheduler and calls Poll(worker,
 * domain). What a call did is then read from the trace of poller kinds, from the fill of the token
 * and receive-queue rings and from captured log lines. Two tests poll from several threads at once
 * and check the rings only after joining them. The policy table and the time buckets are tested
 * without a FakeCore.
 */
#include "network/transport/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "network/transport/base/ring.h"
#include "network/transport/hook.h"
#include "network/transport/lpt_timer.h"
#include "network/transport/testing/fake_core.h"
#include "network/transport/testing/net_log_lines.h"

namespace zelbo::tolm::network::transport {
namespace sched_test {

using test::FakeCore;
using test::FakeCoreOptions;
using Trace = std::vector<int>;

// One bit per transport type, the form in which qx_sched_policy_type takes the enabled transports.
constexpr uint32_t kRc = 1u << kQxTransportRc;
constexpr uint32_t kXrc = 1u << kQxTransportXrc;
constexpr uint32_t kKovu = 1u << kQxTransportKovu;
constexpr uint32_t kPosix = 1u << kQxTransportPosix;

// Short names for the expected traces. R, T, D, X, XD, TM is the rotation order of an RDMA set,
// the same as in QxRdmaPoller.
constexpr int R = test::kFakeRefill;
constexpr int T = test::kFakePollTxCq;
constexpr int D = test::kFakeTxDone;
constexpr int X = test::kFakePollRxCq;
constexpr int XD = test::kFakeRxDone;
constexpr int TM = test::kFakeTimer;
constexpr int KR = test::kFakeKovuRun;
constexpr int KP = test::kFakeKovuPoll;
constexpr int KM = test::kFakeKovuMsg;
constexpr int PP = test::kFakePosixPoll;
constexpr int PM = test::kFakePosixMsg;

TEST(SchedPolicyTest, EnabledTransportsChooseThePolicy) {
  struct Case {
    uint32_t enabled;
    int type;
  };
  // RC gives 5 and XRC gives 4 whether one or both TCP transports join it, while the two TCP
  // transports alone give 6. An empty mask falls to type 0, and RC with XRC is an error even when
  // a TCP transport is present.
  const Case cases[] = {
      {0, 0},
      {kRc, 1},
      {kXrc, 0},
      {kKovu, 2},
      {kPosix, 3},
      {kRc | kKovu, 5},
      {kRc | kPosix, 5},
      {kRc | kKovu | kPosix, 5},
      {kXrc | kKovu, 4},
      {kXrc | kPosix, 4},
      {kXrc | kKovu | kPosix, 4},
      {kKovu | kPosix, 6},
      {kRc | kXrc, kQxErrPolicy},
      {kRc | kXrc | kPosix, kQxErrPolicy},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qx_sched_policy_type(c.enabled), c.type) << c.enabled;
  }
  const qx_next_poller_fn next[kQxSchedPolicyTypes] = {
      &qx_sched_xrc_next_poller_for_worker,      &qx_sched_rc_distributed_next_poller_for_worker,
      &qx_sched_kovu_tcp_next_poller_for_worker, &qx_sched_posix_tcp_next_poller_for_worker,
      &qx_sched_xrc_tcp_next_poller_for_worker,  &qx_sched_rc_tcp_next_poller_for_worker,
      &qx_sched_tcp_next_poller_for_worker,
  };
  for (int type = 0; type < kQxSchedPolicyTypes; ++type) {
    const qx_sched_policy* p = get_sched_policy(type);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->type, static_cast<uint64_t>(type));
    EXPECT_EQ(p->next_poller, next[type]) << type;
    // Types 0 to 3 hold null here, so a caller must check the pointer before it enables or
    // disables pollers.
    EXPECT_EQ(p->enable_pollers != nullptr, type >= 4) << type;
    EXPECT_EQ(p->disable_pollers != nullptr, type >= 4) << type;
    EXPECT_EQ(p->init, &qx_sched_init);
    EXPECT_EQ(p->destroy, &qx_sched_destroy);
    EXPECT_EQ(p->query_poller_stats, &qx_sched_query_poller_stats);
  }
  test::NetLogLines lines;
  EXPECT_EQ(get_sched_policy(7), nullptr);
  EXPECT_EQ(get_sched_policy(-1), nullptr);
  EXPECT_EQ(lines.Count("Schedule type 7 is invaild.\n", kQxLogError), 1);
}

// The limit of six pollers a call holds even when the timer poller is
// skipped: the rotation then reaches the first pollers of the next round.
TEST(SchedRotationTest, LimitSixCarriesTheRotationOn) {
  struct Case {
    bool all_domains;
    Trace first;
    Trace second;
  };
  // With the timer skipped a round has only five pollers, so the sixth slot of the first call goes
  // to R of the next round and the second call starts at T. With the timer included six slots make
  // one full round, and both calls look the same.
  const Case cases[] = {
      {true, {R, T, D, X, XD, TM}, {R, T, D, X, XD, TM}},
      {false, {R, T, D, X, XD, R}, {T, D, X, XD, R, T}},
  };
  for (const Case& c : cases) {
    FakeCoreOptions o;
    o.transports = kXrc;
    o.devices = 1;
    o.all_domains = c.all_domains;
    FakeCore core(o);
    ASSERT_EQ(core.InitScheduler(), 0);
    core.Poll(0, 0);
    EXPECT_EQ(core.TakeTrace(0), c.first);
    core.Poll(0, 0);
    EXPECT_EQ(core.TakeTrace(0), c.second);
    // The token must be back after a call that ran the timer and also after one that skipped it; a
    // lost token would stop the timers for every worker.
    EXPECT_EQ(qx_ring_count(core.ctx()->sched_ctx->timer_ring), 1u);
  }
}

TEST(SchedRotationTest, TcpPoliciesRotateWithoutTheTimer) {
  struct Case {
    uint32_t transports;
    std::vector<int> enable;
    Trace first;
    Trace second;
  };
  // Each limit equals the number of pollers in rotation (3, 2 and 3 + 2), so a call covers one
  // full round and the next one starts at the same poller. A single TCP set starts at its second
  // poller and ends with its first, while the mixed policy starts at the head of its active list.
  const Case cases[] = {
      {kKovu, {}, {KP, KM, KR}, {KP, KM, KR}},
      {kPosix, {}, {PM, PP}, {PM, PP}},
      {kKovu | kPosix, {kQxTransportKovu, kQxTransportPosix}, {KR, KP, KM, PP, PM}, {KR, KP, KM, PP, PM}},
  };
  for (const Case& c : cases) {
    FakeCoreOptions o;
    o.transports = c.transports;
    FakeCore core(o);
    ASSERT_EQ(core.InitScheduler(), 0);
    // Only the mixed case lists transports: its active list is empty until they are enabled,
    // whereas the single policies have a null enable_pollers.
    for (int t : c.enable) {
      core.policy()->enable_pollers(core.ctx(), t);
    }
    core.Poll(0, 0);
    EXPECT_EQ(core.TakeTrace(0), c.first) << c.transports;
    core.Poll(0, 0);
    EXPECT_EQ(core.TakeTrace(0), c.second) << c.transports;
  }
}

// Overlap detection: a PRE_POLL hook counts timer pollers entering, a
// POST_POLL hook running before the scheduler's (which hands the token back)
// counts them leaving.
std::atomic<int> g_timer_holders{0};
std::atomic<int> g_timer_overlaps{0};
std::atomic<int> g_timer_runs{0};
int TimerEnter(void*, void*, void* p, void*, void*) {
  if (FakeCore::Kind(static_cast<qx_poller*>(p)) == test::kFakeTimer) {
    // fetch_add returns the count before the addition, so a nonzero value means another worker is
    // still between its two hooks.
    if (g_timer_holders.fetch_add(1) != 0) {
      g_timer_overlaps.fetch_add(1);
    }
    g_timer_runs.fetch_add(1);
  }
  return QX_HOOK_NOT_HANDLED;
}
int TimerLeave(void*, void*, void* p, void*, void*) {
  if (FakeCore::Kind(static_cast<qx_poller*>(p)) == test::kFakeTimer) {
    g_timer_holders.fetch_sub(1);
  }
  return QX_HOOK_NOT_HANDLED;
}

TEST(SchedTimerTokenTest, XrcWorkersOfOneDomainNeverHoldTheTokenTogether) {
  FakeCoreOptions o;
  o.transports = kXrc;
  o.devices = 2;
  o.workers = 4;
  FakeCore core(o);
  ASSERT_EQ(core.InitScheduler(), 0);
  // Priority 200 puts TimerLeave ahead of the scheduler's POST_POLL hooks at 0 and 1. If it ran
  // after them, another worker could take the returned token and enter while the count still stood
  // at 1, which would be reported as a false overlap.
  const qx_hook probes[] = {{&TimerEnter, QX_HOOK_TYPE_PRE_POLL, 0}, {&TimerLeave, QX_HOOK_TYPE_POST_POLL, 200}};
  ASSERT_EQ(qx_hooks_register(probes, 2), 0);
  std::vector<std::thread> workers;
  for (int w = 0; w < o.workers; ++w) {
    workers.emplace_back([&core, w] {
      for (int i = 0; i < 20000; ++i) {
        core.Poll(w, 0);
      }
    });
  }
  for (std::thread& t : workers) {
    t.join();
  }
  EXPECT_EQ(g_timer_overlaps.load(), 0);
  // Without at least one timer run, the zero overlaps above would prove nothing.
  EXPECT_GT(g_timer_runs.load(), 0);
  EXPECT_EQ(qx_ring_count(core.ctx()->sched_ctx->timer_ring), 1u);
  // Hooks are registered without a context, so they would otherwise stay in place for later tests
  // in the process.
  qx_hooks_deregister(probes, 2);
}

// Body of the death test. The log goes to stderr because that is where EXPECT_EXIT looks for the
// message. If the scheduler fails to start, the function returns normally, and the test fails
// because the process did not die.
void DieOnWrongToken() {
  SetNetLogHandler([](const char*, const char*, int, int, const char* format, va_list args) {
    return std::vfprintf(stderr, format, args);
  });
  FakeCoreOptions o;
  o.transports = kXrc;
  o.devices = 1;
  FakeCore core(o);
  if (core.InitScheduler() != 0) {
    return;
  }
  void* token = nullptr;
  qx_ring_dequeue(core.ctx()->sched_ctx->timer_ring, &token);
  static int not_a_clock;
  // The ring again holds one entry, but it is the address of an unrelated object instead of the
  // context's clock. The six pollers of the next call include the timer, which takes this entry.
  qx_ring_enqueue(core.ctx()->sched_ctx->timer_ring, &not_a_clock);
  core.Poll(0, 0);
}

TEST(SchedTimerTokenTest, WrongTokenAborts) {
  // The threadsafe style runs the test binary anew for the child, so threads started by earlier
  // tests cannot disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(DieOnWrongToken(), ::testing::KilledBySignal(SIGABRT), "dequeue invalid clock, dequeue clock = ");
}

TEST(SchedRcTest, APollBorrowsAtMostOneQueuePerDeviceAndReturnsThem) {
  FakeCoreOptions o;
  o.transports = kRc;
  o.devices = 2;
  o.workers = 4;
  o.domains = 2;
  FakeCore core(o);
  ASSERT_EQ(core.InitScheduler(), 0);
  qx_sched_rdma_ctx* rc = core.ctx()->sched_ctx->rc;
  // Per device a TX and an RX queue for every worker and domain.
  EXPECT_EQ(core.live_cqs(), 2 * 4 * 2 * 2);
  for (int d = 0; d < 2; ++d) {
    // Two devices times four workers give 8 receive queues per domain. Both domains together hold
    // 16, and the 16 TX queues make up the rest of the 32 counted above.
    EXPECT_EQ(qx_ring_count(rc->rx_rings[d]), 8u);
  }
  core.Poll(0, 1);
  // One call took one queue from each of the two devices, and the next line shows that both are
  // back in the ring.
  EXPECT_EQ(core.TakeRxBorrowed(0), (std::vector<uint32_t>{2}));
  EXPECT_EQ(qx_ring_count(rc->rx_rings[1]), 8u);

  std::vector<std::thread> workers;
  std::atomic<int> over{0};
  std::atomic<int> lent{0};
  for (int w = 0; w < o.workers; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 5000; ++i) {
        // Alternating domains makes all workers compete for both rings.
        core.Poll(w, i % 2);
      }
      for (uint32_t n : core.TakeRxBorrowed(w)) {
        // Each entry is the number of queues borrowed; with two devices more than 2 means a device
        // lent twice to the same call. A smaller number is allowed, since other workers may hold
        // the queues.
        over.fetch_add(n > 2 ? 1 : 0);
        lent.fetch_add(static_cast<int>(n));
      }
    });
  }
  for (std::thread& t : workers) {
    t.join();
  }
  EXPECT_EQ(over.load(), 0);
  EXPECT_GT(lent.load(), 0);
  for (int d = 0; d < 2; ++d) {
    EXPECT_EQ(qx_ring_count(rc->rx_rings[d]), 8u);
  }
  qx_sched_destroy(core.ctx());
  // The scheduler owns the completion queues it created, so destroying it must bring the count to
  // zero.
  EXPECT_EQ(core.live_cqs(), 0);
}

TEST(SchedMixedTest, EnabledPollersJoinAtEachWorkersNextCall) {
  test::NetLogLines lines;
  FakeCoreOptions o;
  o.transports = kRc | kPosix;
  o.devices = 1;
  o.workers = 2;
  FakeCore core(o);
  ASSERT_EQ(core.policy()->type, 5u);
  ASSERT_EQ(core.InitScheduler(), 0);
  // Nothing is active before the load balancer enables a transport.
  EXPECT_EQ(core.Poll(0, 0), 0);
  core.policy()->enable_pollers(core.ctx(), kQxTransportRc);
  core.Poll(0, 0);
  core.Poll(1, 0);
  EXPECT_EQ(core.TakeTrace(0), (Trace{R, T, D, X, XD, TM}));
  EXPECT_EQ(core.TakeTrace(1), (Trace{R, T, D, X, XD, TM}));

  core.policy()->enable_pollers(core.ctx(), kQxTransportPosix);
  // Worker 1 has not called yet: its list is still the RC pollers.
  EXPECT_EQ(core.worker(1)->sched->active_num, 6u);
  core.Poll(0, 0);
  // Eight pollers run in one call, so the limit grows with the active transports (6 for RC plus 2
  // for kernel TCP). The newly enabled pollers follow those already active.
  EXPECT_EQ(core.TakeTrace(0), (Trace{R, T, D, X, XD, TM, PP, PM}));
  EXPECT_EQ(core.worker(1)->sched->active_num, 6u);
  core.Poll(1, 0);
  EXPECT_EQ(core.TakeTrace(1), (Trace{R, T, D, X, XD, TM, PP, PM}));
  EXPECT_EQ(lines.Count("worker 1 reload transport type 3 poller.\n", kQxLogInfo), 1);
  EXPECT_EQ(lines.Count("worker 1 active pollers num 8.\n", kQxLogInfo), 1);

  core.policy()->disable_pollers(core.ctx(), kQxTransportRc);
  core.Poll(0, 0);
  EXPECT_EQ(core.TakeTrace(0), (Trace{PP, PM}));
  EXPECT_EQ(qx_ring_count(core.ctx()->sched_ctx->timer_ring), 1u);
  // One device and two workers make two receive queues. Both are in the ring, so switching RC off
  // left none lent out, just as the token stayed in its ring.
  EXPECT_EQ(qx_ring_count(core.ctx()->sched_ctx->rc->rx_rings[0]), 2u);
}

TEST(SchedInitTest, FailuresLeaveNoSchedulerBehind) {
  struct Case {
    const char* name;
    uint32_t transports;
    int fail_cq_at;
    bool poller_rows;
    bool drop_transport;
    int result;
    const char* message;
    const char* part;
  };
  // A fail_cq_at of -1 lets every creation succeed. The RC values 5 and 8 differ so that one
  // failure hits a TX queue and the other a receive queue, both after some queues already exist;
  // these must be released again.
  const Case cases[] = {
      {"rc missing", kRc, -1, true, true, kQxErrPolicy, "Rc transport not available.\n",
       "sched rc distributed init failed.\n"},
      {"kovu missing", kKovu, -1, true, true, kQxErrPolicy, "Kovu tcp transport not available.\n",
       "sched kouv tcp init failed.\n"},
      {"rc cq", kRc, 5, true, false, kQxErrCreateCq, "Failed to create dev tx_cq.\n",
       "sched rc distributed init failed.\n"},
      {"rc rx cq", kRc, 8, true, false, kQxErrCreateCq, "Failed to create dev rx_cq.\n",
       "sched rc distributed init failed.\n"},
      {"xrc rx cq", kXrc, 3, true, false, kQxErrCreateCq, "Failed to create rx_cq.\n", "sched xrc failed.\n"},
      {"xrc pollers", kXrc, -1, false, false, kQxErrPoller, "Failed to init poller (type 0).\n", "sched xrc failed.\n"},
      {"posix pollers", kPosix, -1, false, false, kQxErrPoller, "Failed to init poller (type 0).\n",
       "sched posix tcp init failed.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::NetLogLines lines;
    FakeCoreOptions o;
    o.transports = c.transports;
    o.devices = 2;
    o.workers = 3;
    o.fail_cq_at = c.fail_cq_at;
    o.poller_rows = c.poller_rows;
    FakeCore core(o);
    if (c.drop_transport) {
      // Only the transport pointers are cleared, after the FakeCore is built, so init runs for an
      // enabled transport that it cannot find. The loop variable is a reference to change the
      // context's own array.
      for (qx_transport*& t : core.ctx()->transports) {
        t = nullptr;
      }
    }
    EXPECT_EQ(core.InitScheduler(), c.result);
    // A failure logs twice: first its cause, then the part of the scheduler that could not be set
    // up.
    EXPECT_EQ(lines.Count(c.message, kQxLogError), 1);
    EXPECT_EQ(lines.Count(c.part, kQxLogError), 1);
    EXPECT_EQ(core.ctx()->sched_ctx, nullptr);
    EXPECT_EQ(core.worker(0)->sched, nullptr);
    EXPECT_EQ(core.live_cqs(), 0);
    // The hooks went with it.
    int domain = 0;
    qx_poller timer_like;
    // Looks like a timer poller that has just run and still carries a token in arg. A scheduler
    // hook left registered would act on it, so both the hook result and the unchanged arg are
    // checked.
    timer_like.op = &qx_poller_run_timer;
    timer_like.arg = &timer_like;
    EXPECT_EQ(qx_hook_run(QX_HOOK_TYPE_POST_POLL, core.ctx(), core.worker(0), &timer_like, &domain),
              QX_HOOK_NOT_HANDLED);
    EXPECT_EQ(timer_like.arg, &timer_like);
  }
}

TEST(SchedInitTest, SecondInitKeepsTheRunningScheduler) {
  FakeCoreOptions o;
  o.transports = kXrc;
  o.devices = 1;
  FakeCore core(o);
  ASSERT_EQ(core.InitScheduler(), 0);
  test::NetLogLines lines;
  EXPECT_EQ(core.InitScheduler(), kQxErrAlreadyInit);
  EXPECT_EQ(lines.Count("xrc scheduler already initialized.\n", kQxLogError), 1);
  // Unlike a failed first init, the rejected second one must not tear anything down; the poll
  // below shows that the running scheduler still works.
  ASSERT_NE(core.ctx()->sched_ctx, nullptr);
  core.Poll(0, 0);
  EXPECT_EQ(core.TakeTrace(0), (Trace{R, T, D, X, XD, TM}));
}

// Each call lands in exactly one bucket by its time; the edges belong to
// the lower bucket.
TEST(SchedStatsTest, PollerTimesFallIntoTheirBuckets) {
  struct Case {
    uint64_t ns;
    int bucket;  // -1: none
  };
  const Case cases[] = {
      {0, -1},  {50, -1},  {51, 0},   {100, 0},   {101, 1},   {200, 1},
      {201, 2}, {1000, 2}, {1001, 3}, {10000, 3}, {10001, 4}, {UINT32_MAX, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ns);
    qx_poller p;
    // A first call of 7 ns raises no bucket, yet it counts in calls, total and maximum. With c.ns
    // = 0 the maximum must therefore stay at 7.
    qx_sched_account_poller_time(&p, 7);
    qx_sched_account_poller_time(&p, c.ns);
    EXPECT_EQ(p.calls.load(), 2u);
    // For UINT32_MAX the sum is 4294967302, which only fits a total wider than 32 bits.
    EXPECT_EQ(p.total_ns.load(), 7 + c.ns);
    EXPECT_EQ(p.max_ns.load(), std::max<uint64_t>(7, c.ns));
    for (int b = 0; b < qx_poller::kBuckets; ++b) {
      EXPECT_EQ(p.buckets[b].load(), b == c.bucket ? 1u : 0u) << b;
    }
  }
}

TEST(SchedStatsTest, MeasuredPollersAreReportedAndTheTextFitsTheBuffer) {
  FakeCoreOptions o;
  o.transports = kXrc;
  o.devices = 1;
  FakeCore core(o);
  ASSERT_EQ(core.InitScheduler(), 0);
  char buf[4096];
  std::memset(buf, 'x', sizeof(buf));
  core.Poll(0, 0);
  EXPECT_EQ(qx_sched_query_poller_stats(core.ctx(), core.worker(0), buf, sizeof(buf)), 0);
  // With measurement off, the query returns 0 and must leave the buffer untouched.
  EXPECT_EQ(buf[0], 'x');

  core.ctx()->flags.fetch_or(qx_ctx::kMeasurePollers);
  for (int i = 0; i < 10; ++i) {
    core.Poll(0, 0);
  }
  qx_poller& first = core.worker(0)->sched->sets[kQxTransportXrc]->pollers[0];
  // The poll made before the flag was set is not counted. Each later call is one full round and
  // runs the first poller once.
  EXPECT_EQ(first.calls.load(), 10u);
  uint64_t bucketed = 0;
  for (auto& b : first.buckets) {
    bucketed += b.load();
  }
  // Calls of 50 ns or less are in no bucket, so the bucket sum may be below the number of calls.
  EXPECT_LE(bucketed, 10u);
  EXPECT_GE(first.max_ns.load() * 10, first.total_ns.load());

  int n = qx_sched_query_poller_stats(core.ctx(), core.worker(0), buf, sizeof(buf));
  std::string text(buf, n);
  const std::string header = "--XRC pollers stat--\n";
  ASSERT_EQ(text.rfind(header, 0), 0u) << text;
  // Seven lines: the column titles and six pollers. Each line has nine fields of 22 characters (20
  // padded, then two separators), which gives 198.
  EXPECT_EQ(static_cast<size_t>(n), header.size() + 7 * 198);
  EXPECT_EQ(text.substr(header.size(), 9), "poller id");
  EXPECT_EQ(text.substr(header.size() + 198, 22), "0                   \t ");
  EXPECT_EQ(text.substr(header.size() + 198 + 22, 22), "10                  \t ");

  // A poller with known times: calls, average, maximum, then the buckets.
  qx_poller& second = core.worker(0)->sched->sets[kQxTransportXrc]->pollers[1];
  // The polls above were measured too, so the statistics are cleared before known times go in.
  second.total_ns.store(0);
  second.calls.store(0);
  second.max_ns.store(0);
  for (auto& b : second.buckets) {
    b.store(0);
  }
  // 60 goes to bucket 0, 150 to bucket 1 and 20000 to bucket 4. The total is 20210, and divided by
  // 3 calls it gives the average 6736, rounded down.
  for (uint64_t ns : {60, 150, 20000}) {
    qx_sched_account_poller_time(&second, ns);
  }
  n = qx_sched_query_poller_stats(core.ctx(), core.worker(0), buf, sizeof(buf));
  text.assign(buf, n);
  char want[256];
  std::snprintf(want, sizeof(want),
                "%-20d\t %-20llu\t %-20llu\t %-20llu\t %-20llu\t %-20llu\t %-20llu\t %-20llu\t %-20llu\t\n", 1, 3ULL,
                6736ULL, 20000ULL, 1ULL, 1ULL, 0ULL, 0ULL, 1ULL);
  // Two lines of 198 are skipped, the column titles and poller 0.
  EXPECT_EQ(text.substr(header.size() + 2 * 198, 198), want);
  // Room for the column line and two pollers: the whole length is used up.
  int small = static_cast<int>(header.size()) + 3 * 198 + 10;
  // The third poller's line needs 198 characters but only 10 are left. The result is capped at the
  // given length and does not report the size the full text would need.
  EXPECT_EQ(qx_sched_query_poller_stats(core.ctx(), core.worker(0), buf, small), small);
  EXPECT_EQ(qx_sched_query_poller_stats(core.ctx(), core.worker(0), buf, 0), 0);
}

}  // namespace sched_test
}  // namespace zelbo::tolm::network::transport
