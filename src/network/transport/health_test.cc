// Link health checkpoints over the fake link, on a driven clock.
#include "network/transport/health.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "network/transport/lpt_timer.h"
#include "network/transport/testing/fake_link.h"
#include "network/transport/testing/net_log_lines.h"

namespace zelbo::tolm::network::transport {
namespace health_test {

using test::FakeLink;
using test::FakeLinkOptions;

constexpr uint64_t kSec = 1000000;

// What the test collectors write, per worker or endpoint.
std::vector<std::string> g_order;
uint64_t g_red_since[kQxMaxWorkers];   // checkpoint 3: 0 while Green
uint64_t g_values[kQxMaxWorkers * 2];  // checkpoints 6 to 10, copied as they are
uint32_t g_device_flags[2 * kQxMaxDevices];
std::vector<qx_health_channel_entry> g_channels;

void CollectRed(qx_ctx* ctx, void* state, void* object, void*) {
  auto* w = static_cast<qx_worker*>(object);
  auto* v = static_cast<uint64_t*>(state);
  uint64_t since = g_red_since[w->id];
  v[0] = since == 0 ? 0 : get_current_time(ctx) - since;
}

void CollectIdle(qx_ctx* ctx, void* state, void* object, void*) {
  auto* w = static_cast<qx_worker*>(object);
  *static_cast<uint64_t*>(state) = get_current_time(ctx) - w->last_poll_us.load();
}

void CollectValues(qx_ctx*, void* state, void*, void*) { std::memcpy(state, g_values, sizeof(g_values)); }

void CollectDevices(qx_ctx*, void* state, void*, void*) { std::memcpy(state, g_device_flags, sizeof(g_device_flags)); }

void CollectChannels(qx_ctx*, void* state, void*, void*) {
  auto* s = static_cast<qx_health_channel_state*>(state);
  s->count = static_cast<uint8_t>(g_channels.size());
  for (size_t i = 0; i < g_channels.size(); ++i) {
    s->entries[i] = g_channels[i];
  }
}

template <char Tag>
void Order(qx_ctx*, void* state, void* object, void*) {
  // The state arrives zeroed.
  for (uint32_t i = 0; i < kQxHealthStateLen; ++i) {
    if (static_cast<uint8_t*>(state)[i] != 0) {
      g_order.push_back("dirty");
    }
  }
  std::memset(state, 0xff, kQxHealthStateLen);
  g_order.push_back(std::string(1, Tag) + (object != nullptr ? "+" : ""));
}

class QxHealth : public testing::Test {
 protected:
  void SetUp() override {
    g_order.clear();
    std::memset(g_red_since, 0, sizeof(g_red_since));
    std::memset(g_values, 0, sizeof(g_values));
    std::memset(g_device_flags, 0, sizeof(g_device_flags));
    g_channels.clear();
    Start(FakeLinkOptions{});
  }
  void TearDown() override { Stop(); }

  void Start(const FakeLinkOptions& o, qx_health_cb report = &FakeLink::Report) {
    link_ = std::make_unique<FakeLink>(o);
    ASSERT_EQ(policy()->init(ctx(), report), 0);
  }
  void Stop() {
    if (link_ != nullptr) {
      policy()->clean(ctx());
      link_.reset();
    }
  }
  const qx_health_policy* policy() { return get_health_policy(0); }
  qx_ctx* ctx() { return link_->ctx(); }
  void Run() { policy()->checkpoint_run(ctx()); }
  // Worker w polls now.
  void Poll(int w) {
    link_->worker(w)->poll_count.fetch_add(1);
    link_->worker(w)->last_poll_us.store(link_->now());
  }
  // Runs every 5 ms for `us`.
  void RunFor(uint64_t us) {
    for (uint64_t t = 0; t < us; t += 5000) {
      link_->Advance(5000);
      Run();
    }
  }

  std::unique_ptr<FakeLink> link_;
};

TEST_F(QxHealth, CheckpointsRunByIdThenRegistrationOrderWithAZeroedState) {
  EXPECT_EQ(get_health_policy(1), nullptr);
  ASSERT_NE(policy(), nullptr);
  EXPECT_EQ(policy()->checkpoints[kQxHealthEp].report_value, 2u);
  EXPECT_EQ(policy()->checkpoints[kQxHealthSecIdle].action, uint32_t{kQxHealthDestroySec});
  qx_health_checkpoint_desc ids[kQxHealthCheckpoints];
  std::memcpy(ids, policy()->checkpoints, sizeof(ids));
  for (int i = 0; i < kQxHealthCheckpoints; ++i) {
    EXPECT_EQ(ids[i].id, static_cast<uint32_t>(i));
  }

  ASSERT_EQ(policy()->checkpoint_register(ctx(), 6, &Order<'a'>), 0);
  ASSERT_EQ(policy()->checkpoint_register(ctx(), 2, &Order<'b'>), 0);
  ASSERT_EQ(policy()->checkpoint_register(ctx(), 6, &Order<'c'>), 0);
  ASSERT_EQ(policy()->checkpoint_register(ctx(), 2, &Order<'d'>), 0);
  ASSERT_EQ(policy()->checkpoint_register(ctx(), 10, &Order<'e'>), 0);
  link_->AddEp(kQxTransportRc, false);
  test::NetLogLines lines;
  EXPECT_EQ(policy()->checkpoint_register(ctx(), 11, &Order<'x'>), kQxErrNotInit);
  EXPECT_EQ(policy()->checkpoint_register(ctx(), -1, &Order<'x'>), kQxErrNotInit);
  EXPECT_EQ(lines.Count("Reg is invaild.\n", kQxLogError), 2);

  Run();  // two workers, one endpoint
  EXPECT_EQ(g_order, (std::vector<std::string>{"b", "d", "a+", "a+", "c+", "c+", "e+"}));

  // The first registration of the id and collector goes.
  policy()->checkpoint_unregister(ctx(), 6, &Order<'c'>);
  policy()->checkpoint_unregister(ctx(), 6, &Order<'b'>);  // not registered under 6
  g_order.clear();
  Run();
  EXPECT_EQ(g_order, (std::vector<std::string>{"b", "d", "a+", "a+", "e+"}));

  // Without health data nothing registers or runs.
  policy()->clean(ctx());
  EXPECT_EQ(policy()->checkpoint_register(ctx(), 3, &Order<'x'>), kQxErrNotInit);
  Run();
  policy()->checkpoint_unregister(ctx(), 3, &Order<'x'>);
  EXPECT_EQ(lines.Count("Health is not init or already free.\n", kQxLogError), 3);
  ASSERT_EQ(policy()->init(ctx(), &FakeLink::Report), 0);
}

// One domain Red past 30 s: at most 8 lines a second and one dump per
// episode; a Green run ends the episode. A worker held Red still polls: its
// backlog is no reason to end the process (a stopped worker is checkpoint
// 8's).
TEST_F(QxHealth, AWorkerRedPastThirtySecondsIsDumpedOncePerEpisodeAndNotReported) {
  ASSERT_EQ(policy()->checkpoint_register(ctx(), kQxHealthWorkerFc, &CollectRed), 0);
  test::NetLogLines lines;
  for (int episode = 1; episode <= 2; ++episode) {
    SCOPED_TRACE(episode);
    g_red_since[0] = link_->now();
    link_->Advance(30 * kSec);
    Run();  // exactly 30 s: not yet
    EXPECT_EQ(lines.Count("has been in flow control for"), (episode - 1) * 24);
    EXPECT_EQ(link_->worker_dumps, episode - 1);
    // Three seconds of runs every 5 ms, a second at a time.
    for (int s = 0; s < 3; ++s) {
      int before = lines.Count("Worker 0 domain 0 has been in flow control for ");
      RunFor(kSec + 5000);
      int logged = lines.Count("Worker 0 domain 0 has been in flow control for ") - before;
      EXPECT_GE(logged, 1);
      EXPECT_LE(logged, 8);
    }
    EXPECT_EQ(link_->worker_dumps, episode);
    EXPECT_TRUE(link_->reports.empty());
    EXPECT_EQ(lines.Count("Dump worker stat\n=== worker 0 ===\n", kQxLogError), episode);
    EXPECT_EQ(lines.Count("Worker 1 "), 0);
    // Green for one run.
    g_red_since[0] = 0;
    link_->Advance(5000);
    Run();
    EXPECT_EQ(link_->worker(0)->flag_word & kQxWorkerHealthDumped, 0u);
  }
  EXPECT_EQ(lines.Count("Health event occurs"), 0);
}

TEST_F(QxHealth, AWorkerThatStopsPollingIsSilentAt40MsAndReportedAfter31s) {
  ASSERT_EQ(policy()->checkpoint_register(ctx(), kQxHealthWorkerPoll, &CollectIdle), 0);
  test::NetLogLines lines;
  Poll(0);
  Poll(1);
  for (int i = 0; i < 8; ++i) {  // worker 1 stops; worker 0 goes on
    link_->Advance(5000);
    Poll(0);
    Run();
  }
  EXPECT_EQ(lines.Count("no call func:PollCompletion"), 0);
  link_->Advance(20000);  // 60 ms
  Run();
  EXPECT_EQ(lines.Count("Subqueue 1 tid 0 has been more than 60ms(", kQxLogWarn), 1);
  EXPECT_EQ(lines.Count("-60000) no call func:PollCompletion.\n", kQxLogWarn), 1);
  EXPECT_TRUE(link_->reports.empty());
  // A worker whose count grew by a poll per 50 ms since the last check is
  // busy, not stuck.
  link_->worker(0)->last_poll_us.store(link_->now() - 200000);
  link_->worker(0)->poll_count.fetch_add(4);
  Run();
  EXPECT_EQ(lines.Count("Subqueue 0 "), 0);
  link_->Advance(29440000);
  Poll(0);
  Run();  // 29.5 s: logged, not yet reported
  EXPECT_TRUE(link_->reports.empty());
  EXPECT_EQ(lines.Count("Subqueue 1 tid 0 has been more than 29500ms(", kQxLogWarn), 1);
  link_->Advance(1500000);
  Poll(0);
  Run();  // 31 s
  EXPECT_EQ(link_->reports, (std::vector<int>{0}));
  EXPECT_EQ(lines.Count("Subqueue 1 tid 0 has been more than 31000ms(", kQxLogWarn), 1);
  EXPECT_EQ(lines.Count("Subqueue 0 "), 0);
}

// A process stopped (SIGSTOP, a paused machine) for longer than the limit
// resumes with every worker's last poll that old: the check, held as long,
// blames no worker for it; one that stays silent after is reported.
TEST_F(QxHealth, AStopOfTheWholeProcessIsNoWorkerStoppingPolling) {
  ASSERT_EQ(policy()->checkpoint_register(ctx(), kQxHealthWorkerPoll, &CollectIdle), 0);
  test::NetLogLines lines;
  Poll(0);
  Poll(1);
  Run();
  link_->Advance(40 * kSec);  // stopped: neither the check nor a worker ran
  Run();
  EXPECT_TRUE(link_->reports.empty());
  for (int i = 0; i < 10; ++i) {  // worker 0 resumes; worker 1 stays silent
    link_->Advance(5000);
    Poll(0);
    Run();
  }
  EXPECT_TRUE(link_->reports.empty());
  for (int s = 0; s < 29; ++s) {  // 29.05 s watched: not yet
    link_->Advance(kSec);
    Poll(0);
    Run();
  }
  EXPECT_TRUE(link_->reports.empty());
  link_->Advance(kSec);
  Poll(0);
  Run();
  EXPECT_EQ(link_->reports, (std::vector<int>{0}));
  EXPECT_EQ(lines.Count("Subqueue 0 "), 0);
}

TEST_F(QxHealth, DevicesReportWhenAllFailWithoutKernelTcpOrOneRecovers) {
  constexpr uint32_t kRcPosix = (1u << kQxTransportRc) | (1u << kQxTransportPosix);
  struct Case {
    const char* name;
    uint32_t transports;
    uint8_t second_state;  // 0 RDMA, 1 another kind
    uint32_t fatal;        // bit per device
    uint32_t recovered;
    bool report;
    int fatal_lines;
  };
  const Case cases[] = {
      {"both fatal", 1u << kQxTransportRc, 0, 0x3, 0, true, 1},
      {"one of two fatal", 1u << kQxTransportRc, 0, 0x1, 0, false, 1},
      {"both fatal, kernel TCP carries on", kRcPosix, 0, 0x3, 0, false, 1},
      {"a device recovered", kRcPosix, 0, 0, 0x2, true, 0},
      {"only RDMA devices count", 1u << kQxTransportRc, 1, 0x1, 0, true, 1},
      {"a failed non-RDMA device", 1u << kQxTransportRc, 1, 0x2, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stop();
    FakeLinkOptions o;
    o.devices = 2;
    o.transports = c.transports;
    Start(o);
    link_->ctx()->devices[1].state = c.second_state;
    ASSERT_EQ(policy()->checkpoint_register(ctx(), kQxHealthDevice, &CollectDevices), 0);
    std::memset(g_device_flags, 0, sizeof(g_device_flags));
    for (int i = 0; i < 2; ++i) {
      g_device_flags[i] = (c.fatal >> i) & 1u;
      g_device_flags[2 + i] = (c.recovered >> i) & 1u;
    }
    test::NetLogLines lines;
    Run();
    EXPECT_EQ(link_->reports, c.report ? std::vector<int>{0} : std::vector<int>{});
    // One line a second for the fatal ones.
    EXPECT_EQ(lines.Count(" have fatal errors, IP: 10.0.0.", kQxLogError), c.fatal_lines);
    if (c.fatal_lines > 0) {
      EXPECT_EQ(lines.Count("Devices mlx5_0 have fatal errors, IP: 10.0.0.1, device type: 0.\n"), 1);
    }
    EXPECT_EQ(lines.Count("Devices mlx5_1 have been recovery success, IP: 10.0.0.2, device type: 0.\n", kQxLogInfo),
              c.recovered != 0 ? 1 : 0);
  }
}

// Checked once the second in which the endpoint failed is over: accepted
// endpoints close, opened ones reset.
TEST_F(QxHealth, AnEndpointInErrorIsHandledInTheNextSecond) {
  ASSERT_EQ(policy()->checkpoint_register(ctx(), kQxHealthEp, nullptr), 0);
  link_->SetNow(2000 * kSec + 300000);
  qx_ep* opened = link_->AddEp(kQxTransportRc, false);
  qx_ep* accepted = link_->AddEp(kQxTransportRc, true);
  qx_ep* healthy = link_->AddEp(kQxTransportRc, true);
  for (qx_ep* ep : {opened, accepted}) {
    ep->state = 1;
    ep->state_since_s = 2000;
  }
  healthy->flags |= kQxEpKeepaliveRequested;
  link_->keepalive_result = -1;
  test::NetLogLines lines;
  link_->SetNow(2000 * kSec + 999999);
  Run();
  EXPECT_TRUE(link_->closed.empty());
  EXPECT_TRUE(link_->reset.empty());
  EXPECT_EQ(link_->keepalives, (std::vector<uint64_t>{healthy->handle}));
  EXPECT_EQ(healthy->flags & kQxEpKeepaliveRequested, 0u);
  EXPECT_EQ(lines.Count("failed to send keepalive msg.<ret:-1>\n", kQxLogError), 1);
  link_->SetNow(2001 * kSec);
  Run();
  EXPECT_EQ(link_->closed, (std::vector<uint64_t>{accepted->handle}));
  EXPECT_EQ(link_->reset, (std::vector<uint64_t>{opened->handle}));
  EXPECT_EQ(lines.Count(" has been in error state for 1s.\n", kQxLogError), 2);
  EXPECT_EQ(link_->keepalives.size(), 1u);  // asked once
  EXPECT_TRUE(link_->reports.empty());      // report value 2 is not a report action
}

// A priority-0 channel abnormal past 15 s is dumped when its transport or
// its mark asks; once every counted channel is dumped, a connected
// endpoint without secondary channels is closed (accepted) or reset
// (opened), as one in error is: its peer is gone or broken, which is no
// reason to end the process.
TEST_F(QxHealth, ChannelsStuckPastFifteenSeconds) {
  struct Case {
    const char* name;
    uint64_t abnormal_us;
    uint8_t channel_state;
    uint64_t closed_for_s;
    bool dump_at_once;  // the transport's answer to query 5
    uint32_t marks;     // channel flags set before
    uint32_t ep_flags;
    bool accepted;
    int dumps;
    bool acts;  // the endpoint closed or reset
    const char* line;
  };
  const Case cases[] = {
      {"closed 15 s, dump at once", 15 * kSec + 1, 3, 15, true, 0, 0, false, 1, true,
       " in using priority 0 has been in"},
      {"closed 14 s", 15 * kSec + 1, 3, 14, true, 0, 0, false, 0, false, " in using priority 0 has been in"},
      {"transport keeps it", 16 * kSec, 3, 20, false, 0, 0, false, 0, false, "abnormal state for 16000000 us"},
      {"dump requested", 16 * kSec, 1, 0, false, kQxChDumpRequested, 0, false, 1, true, "abnormal state"},
      {"accepted", 16 * kSec, 1, 0, false, kQxChDumpRequested, 0, true, 1, true, "abnormal state"},
      {"with secondary channels", 16 * kSec, 1, 0, false, kQxChDumpRequested, kQxEpHasSecondary, false, 1, false,
       "abnormal state"},
      {"to be destroyed", 16 * kSec, 1, 0, false, kQxChDumpRequested | kQxChToBeDestroyed, 0, false, 1, false,
       " to be destroyed priority 0 "},
      {"reported before", 16 * kSec, 3, 20, true, kQxChHealthReported, 0, false, 0, true, "abnormal state"},
      {"15 s clears the mark", 15 * kSec, 3, 20, true, kQxChHealthReported, 0, false, 0, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stop();
    Start(FakeLinkOptions{});
    ASSERT_EQ(policy()->checkpoint_register(ctx(), kQxHealthChannel, &CollectChannels), 0);
    qx_ep* ep = link_->AddEp(kQxTransportRc, c.accepted);
    ep->flags |= c.ep_flags;
    test::FakeRdmaChannel* ch = link_->channel(ep);
    ch->state = c.channel_state;
    ch->state_since_s = link_->now() / kSec - c.closed_for_s;
    ch->dump_at_once = c.dump_at_once;
    ch->flags.fetch_or(c.marks);
    g_channels = {{ch, c.abnormal_us}};
    test::NetLogLines lines;
    Run();
    EXPECT_EQ(link_->global_dumps, c.dumps);
    EXPECT_EQ(lines.Count("Dump all worker and ep stat\n=== all ===\n"), c.dumps);
    const std::vector<uint64_t> acted = c.acts ? std::vector<uint64_t>{ep->handle} : std::vector<uint64_t>{};
    EXPECT_EQ(link_->closed, c.accepted ? acted : std::vector<uint64_t>{});
    EXPECT_EQ(link_->reset, c.accepted ? std::vector<uint64_t>{} : acted);
    EXPECT_TRUE(link_->reports.empty());
    if (c.line != nullptr) {
      EXPECT_EQ(lines.Count(c.line, kQxLogError), 1);
    } else {
      EXPECT_EQ(lines.Count("abnormal state"), 0);
      EXPECT_EQ(ch->flags.load() & kQxChHealthReported, 0u);
    }
    // Closed or reset, it is no longer connected: once per episode.
    ep->state = 0;
    Run();
    EXPECT_EQ(link_->closed.size() + link_->reset.size(), acted.size());
  }
}

TEST_F(QxHealth, PendingEventsAndSecondaryChannels) {
  Stop();
  FakeLinkOptions o;
  o.io_depth = 10;
  Start(o);
  for (int id : {kQxHealthTxIo, kQxHealthRxIo, kQxHealthSecNeed, kQxHealthSecIdle}) {
    ASSERT_EQ(policy()->checkpoint_register(ctx(), id, &CollectValues), 0);
  }
  qx_ep* ep = link_->AddEp(kQxTransportRc, false);
  // The values: checkpoints 6 and 7 read the first (one domain) for each
  // worker, 9 one per worker, 10 two per worker.
  struct Case {
    const char* name;
    uint64_t values[4];
    uint32_t ep_flags;
    int tx_lines;
    int rx_lines;
    int created;
    int destroyed;
  };
  const Case cases[] = {
      {"below the limits", {9, 0, 0, 0}, 0, 0, 0, 0, 0},
      {"sends at io depth", {10, 0, 0, 0}, 0, 2, 0, 0, 0},
      {"receives at twice io depth", {20, 0, 0, 0}, kQxEpHasSecondary, 2, 2, 0, 0},
      {"no RDMA channel for 50 ms", {0, 50000, 0, 0}, 0, 0, 0, 1, 0},
      {"no RDMA channel for 49999 us", {0, 49999, 0, 0}, 0, 0, 0, 0, 0},
      {"secondary channels exist", {0, 50000, 0, 0}, kQxEpHasSecondary, 0, 0, 0, 0},
      {"idle secondary channels", {0, 0, 10 * kSec, 10 * kSec}, kQxEpHasSecondary, 0, 0, 0, 1},
      {"secondary used lately", {0, 0, 10 * kSec, 9 * kSec}, kQxEpHasSecondary, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    link_->secondary_created.clear();
    link_->secondary_destroyed.clear();
    link_->Advance(20 * kSec);  // fresh log budgets
    ep->flags = c.ep_flags;
    std::memcpy(g_values, c.values, sizeof(c.values));
    test::NetLogLines lines;
    Run();
    EXPECT_EQ(lines.Count("necessary to call func PollCompletion for process tx(domain 0) event(", kQxLogWarn),
              c.tx_lines);
    EXPECT_EQ(lines.Count("necessary to call func PollCompletion for process rx(domain 0) event(20).\n", kQxLogWarn),
              c.rx_lines);
    EXPECT_EQ(static_cast<int>(link_->secondary_created.size()), c.created);
    EXPECT_EQ(lines.Count("need create secondary channels.\n", kQxLogInfo), c.created);
    EXPECT_EQ(static_cast<int>(link_->secondary_destroyed.size()), c.destroyed);
    EXPECT_EQ(lines.Count("need destroy these secondary channels.\n", kQxLogInfo), c.destroyed);
    EXPECT_TRUE(link_->reports.empty());
  }
}

TEST_F(QxHealth, AnOverrunQueueIsReportedOnlyWithACallback) {
  for (bool callback : {true, false}) {
    SCOPED_TRACE(callback);
    Stop();
    Start(FakeLinkOptions{}, callback ? &FakeLink::Report : nullptr);
    ASSERT_EQ(policy()->checkpoint_register(ctx(), kQxHealthCq, &CollectValues), 0);
    g_values[0] = 0;
    test::NetLogLines lines;
    Run();
    g_values[0] = 1;
    Run();
    EXPECT_EQ(lines.Count("cq overrun error.\n", kQxLogError), 1);
    EXPECT_EQ(lines.Count("Health event occurs, need report to upper application.\n"), callback ? 1 : 0);
    EXPECT_EQ(link_->reports, callback ? std::vector<int>{0} : std::vector<int>{});
  }
}

}  // namespace health_test
}  // namespace zelbo::tolm::network::transport
