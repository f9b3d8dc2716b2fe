#include "kv/quarnode/cluster/cluster.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "common/executor/timed_executor.h"
#include "common/log_limit.h"
#include "common/testing/wait_until.h"
#include "kv/quarnode/cluster/cluster_util.h"
#include "kv/quarnode/cluster/mastercluster.h"
#include "kv/quarnode/cluster/masterstreamhandler.h"
#include "kv/quarnode/region/normal_gc.h"
#include "kv/quarnode/scheduler/ioswitch.h"
#include "kv/quarnode/slot/slot_service.h"
#include "kv/quarnode/space/space_cache.h"
#include "kv/quarnode/testing/cluster_options.h"
#include "kv/quarnode/testing/fake_gc.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/log_lines.h"
#include "tools/quarhead_standin/standin_master.h"
namespace zelbo::tolm::kv::qn {
namespace {

using Clock = std::chrono::steady_clock;

// A timer that runs nothing by itself: it records each task with its wait
// and the test runs them one by one. Like the real one, it takes no task
// once stopped.
class RecordingTimer : public common::TimedExecutor {
 public:
  struct Log {
    std::mutex mu;
    std::vector<int64_t> waits_ms;              // guarded by mu
    std::deque<std::function<void()>> pending;  // guarded by mu
    bool stopped = false;                       // guarded by mu
    int starts = 0;                             // guarded by mu
  };
  explicit RecordingTimer(std::shared_ptr<Log> log) : log_(std::move(log)) {}

  int Start() override {
    std::lock_guard<std::mutex> l(log_->mu);
    ++log_->starts;
    return 0;
  }
  void Stop() override {
    std::lock_guard<std::mutex> l(log_->mu);
    log_->stopped = true;
  }
  void Join() override { Stop(); }
  void Shutdown() override { Stop(); }
  bool Cancel(uint64_t) override { return false; }
  uint64_t DoExecuteAt(const std::string_view&, int, Clock::time_point when, std::function<void()>&& fn) override {
    // Rounded to whole ms: the due time was computed a moment ago.
    const int64_t wait_us = std::chrono::duration_cast<std::chrono::microseconds>(when - Clock::now()).count();
    std::lock_guard<std::mutex> l(log_->mu);
    if (log_->stopped) return 0;
    log_->waits_ms.push_back((wait_us + 999) / 1000);
    log_->pending.push_back(std::move(fn));
    return log_->pending.size();
  }

 private:
  std::shared_ptr<Log> log_;
};

// Runs the oldest pending task; false when there is none.
bool RunNext(RecordingTimer::Log& log) {
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> l(log.mu);
    if (log.pending.empty()) return false;
    fn = std::move(log.pending.front());
    log.pending.pop_front();
  }
  fn();
  return true;
}
class ClusterClientTest : public ::testing::Test {
 protected:
  void SetUp() override { test::FakeGc::Get().Reset(); }
  std::shared_ptr<RecordingTimer::Log> log_ = std::make_shared<RecordingTimer::Log>();
  Cluster cluster_{std::make_unique<RecordingTimer>(log_)};
};

TEST_F(ClusterClientTest, StateTable) {
  EXPECT_EQ(cluster_.state(), Cluster::Initial);
  ASSERT_EQ(cluster_.Open(test::LoopbackMasterOptions("")).Code(), 0);
  EXPECT_EQ(cluster_.state(), Cluster::Started);
  const std::shared_ptr<MasterCluster> first = cluster_.masters();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(cluster_.Open(test::LoopbackMasterOptions("")).Code(), -13002);
  EXPECT_EQ(cluster_.masters(), first);  // no second master client
  {
    test::FakeGc& gc = test::FakeGc::Get();
    std::lock_guard<std::mutex> l(gc.mu);
    EXPECT_EQ(gc.init_local_addrs, std::vector<std::string>{"127.0.0.1:9050"});
    EXPECT_EQ(gc.init_names, std::vector<std::string>{"quarnode.t"});
    EXPECT_EQ(gc.idle_start_calls, 1);
  }
  cluster_.Close();
  EXPECT_TRUE(cluster_.IsStopped());
  cluster_.Close();  // harmless
  EXPECT_EQ(cluster_.Open(test::LoopbackMasterOptions("")).Code(), -13003);
  std::lock_guard<std::mutex> l(test::FakeGc::Get().mu);
  EXPECT_EQ(test::FakeGc::Get().close_calls, 1);
}

TEST(ClusterClientStateTest, CloseBeforeOpenIsFinal) {
  Cluster cluster;
  cluster.Close();
  EXPECT_EQ(cluster.state(), Cluster::Stopped);
  EXPECT_EQ(cluster.masters(), nullptr);
  EXPECT_EQ(cluster.Open(test::LoopbackMasterOptions("127.0.0.1:9001")).Code(), -13003);
  EXPECT_EQ(cluster.masters(), nullptr);
}

// Without a local address in the cluster network the server would register
// as 0.0.0.0:0: the join refuses and starts nothing.
TEST_F(ClusterClientTest, NoControlAddressJoinsNothing) {
  MasterClusterOptions o = test::LoopbackMasterOptions("127.0.0.1:9001");
  o.local_addr = common::ServerAddress();
  test::LogCapture capture;
  EXPECT_EQ(cluster_.Open(o).Code(), -13000);
  EXPECT_EQ(cluster_.masters(), nullptr);
  EXPECT_TRUE(test::HasRecord(capture.Take(), 4, "joins no cluster: no local address lies in the cluster network"));
  std::lock_guard<std::mutex> l(log_->mu);
  EXPECT_EQ(log_->starts, 0);
  EXPECT_TRUE(log_->pending.empty());
}

TEST_F(ClusterClientTest, FailedOpensAreRetriedOnTheBackOffScheduleUntilClose) {
  // No master address at all: every open fails at once.
  ASSERT_EQ(cluster_.Open(test::LoopbackMasterOptions("")).Code(), 0);  // the join does not wait
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(RunNext(*log_));
  {
    std::lock_guard<std::mutex> l(log_->mu);
    EXPECT_EQ(log_->waits_ms, (std::vector<int64_t>{0, 11, 22, 44, 88, 176, 352, 704, 1408, 1408}));
  }
  // A failed renewal is tried again after 97 ms.
  cluster_.RenewMaster();
  {
    std::lock_guard<std::mutex> l(log_->mu);
    EXPECT_EQ(log_->waits_ms.back(), 97);
  }
  cluster_.Close();
  while (RunNext(*log_)) {
  }
  std::lock_guard<std::mutex> l(log_->mu);
  EXPECT_EQ(log_->waits_ms.size(), 11u);  // nothing after Close
}

// The join through the configuration: the master list from the
// configuration file, the control address from the snapshot.
TEST_F(ClusterClientTest, JoinRegistersWithTheLeaderAndStartsTheLease) {
  tools::standin::StandinOptions so;
  so.listen = "127.0.0.1:0";
  so.slots = {1, 2};
  so.log = [](std::string_view) {};
  tools::standin::StandinMaster master(so);
  ASSERT_EQ("", master.Start());
  ASSERT_EQ(cluster_.Open(test::LoopbackMasterOptions("127.0.0.1:1;" + master.listen_address().as_str())).Code(), 0);
  // The unreachable master may be asked first: the open is then retried.
  EXPECT_TRUE(common::test::WaitUntil([&] {
    RunNext(*log_);
    return master.CallCount("slotmasterpb.RegisterService.KeepAlive") > 0;
  }));
  EXPECT_TRUE(cluster_.masters()->IsStreamValid());
  EXPECT_EQ(cluster_.masters()->GetLeaderAddr(), master.listen_address());
  EXPECT_EQ(master.CallCount("slotmasterpb.RegisterService.Register"), 1);
  cluster_.Close();
  master.Stop();
}

// The slot stream's handler runs its batches on an RPC thread and may still
// be inside one after the client closed the stream. The batch reaches the
// server's slot service (here: the stream server's hook, which holds the
// batch), and the server's owner tears that down right after the client:
// the client's destruction waits for the handler to be gone.
TEST(ClusterStreamTeardownTest, DestroyingAClosedClientWaitsForTheStreamsLastBatch) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool armed = false;    // guarded by mu
    bool entered = false;  // guarded by mu
    bool open = false;     // guarded by mu
  };
  auto gate = std::make_shared<Gate>();
  auto view = std::make_shared<StreamServer>();
  view->is_stopped = [] { return false; };
  view->slot_service = [gate]() -> std::shared_ptr<SlotService> {
    std::unique_lock<std::mutex> l(gate->mu);
    if (gate->armed) {
      gate->armed = false;
      gate->entered = true;
      gate->cv.notify_all();
      gate->cv.wait(l, [&] { return gate->open; });
    }
    return nullptr;
  };
  SetStreamServer(view);
  tools::standin::StandinOptions so;
  so.listen = "127.0.0.1:0";
  so.slots = {1};
  so.log = [](std::string_view) {};
  tools::standin::StandinMaster master(so);
  ASSERT_EQ("", master.Start());
  // A long lease: no life check nor idle tick of the handler reads the
  // stream server while the test holds it.
  MasterClusterOptions options = test::LoopbackMasterOptions(master.listen_address().as_str());
  options.ttl_ms = 600000;
  auto cluster = std::make_unique<Cluster>();
  ASSERT_EQ(cluster->Open(options).Code(), 0);
  const common::ServerAddress host = options.local_addr;
  ASSERT_TRUE(common::test::WaitUntil([&] {
    return master.StreamOpen(host) && cluster->masters()->IsStreamValid() &&
           master.CallCount("slotmasterpb.RegisterService.KeepAlive") > 0;
  }));
  {
    std::lock_guard<std::mutex> l(gate->mu);
    gate->armed = true;
  }
  ASSERT_NE(master.PushGetSlotStatus(host, {1}), 0u);
  {
    std::unique_lock<std::mutex> l(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(l, std::chrono::seconds(10), [&] { return gate->entered; }));
  }
  cluster->Close();
  std::atomic<bool> released{false};
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    released = true;
    std::lock_guard<std::mutex> l(gate->mu);
    gate->open = true;
    gate->cv.notify_all();
  });
  cluster.reset();
  EXPECT_TRUE(released.load()) << "the client went while its stream's handler was inside a batch";
  opener.join();
  EXPECT_TRUE(MasterStreamHandler::WaitAllDeleted(std::chrono::milliseconds(0)));
  master.Stop();
  SetStreamServer(nullptr);
}

TEST(ClusterClientStateTest, ReportsWithoutMasterClientSendNothing) {
  Cluster cluster;
  slotmasterpb::ReportPerformanceRequest perf;
  EXPECT_EQ(cluster.ReportPerf(perf), 0u);
  EXPECT_EQ(cluster.ReportConn(slotmasterpb::ReportConnectionsRequest()), 0u);
  EXPECT_EQ(cluster.ReportSlotStatus(1, SlotStatus_State_READY).Code(), -13001);
  EXPECT_FALSE(perf.has_host());  // the caller's request is never changed
}

TEST(AmendTTLFromMasterTest, LatencyTable) {
  struct Case {
    int64_t ttl_ms, lat_us, want;
  } cases[] = {
      {5000, 2500000, 2500}, {8000, 999, 7999}, {5000, 5000000, -1}, {5000, 6000000, -1}, {0, 10, 0},
      {-3, 0, -3},           {12000, 0, 12000}, {1, 999, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AmendTTLFromMaster(c.ttl_ms, c.lat_us), c.want) << c.ttl_ms << " " << c.lat_us;
  }
}

// The lease judged by a moved clock: no master is configured, so every
// keep-alive fails its leader search and changes nothing.
class MasterLeaseTest : public ClusterClientTest {
 protected:
  void SetUp() override {
    ClusterClientTest::SetUp();
    ASSERT_EQ(cluster_.Open(test::LoopbackMasterOptions("")).Code(), 0);
    masters_ = cluster_.masters();
    masters_->set_ttl_ms(12000);
    masters_->UpdateAlive();
    cluster_.set_clock([this] { return masters_->LastAlive() + age_ms_ * 1000000; });
    std::lock_guard<std::mutex> l(log_->mu);
    log_->waits_ms.clear();
    log_->pending.clear();
  }
  void TearDown() override { cluster_.Close(); }
  int64_t LastWait() {
    std::lock_guard<std::mutex> l(log_->mu);
    return log_->waits_ms.empty() ? -1 : log_->waits_ms.back();
  }
  void ClearPending() {
    std::lock_guard<std::mutex> l(log_->mu);
    log_->pending.clear();
  }

  std::shared_ptr<MasterCluster> masters_;
  std::atomic<int64_t> age_ms_{0};
};

TEST_F(MasterLeaseTest, NextCheckComesAfterTtlOver11ThenOver77) {
  cluster_.ScheduleNextLifeCheck();
  cluster_.ScheduleNextLifeCheck();  // one pending check at a time
  cluster_.KeepAlive();              // nor does a keep-alive add one
  EXPECT_EQ(LastWait(), 1090);
  struct Case {
    int64_t age_ms, wait_ms;
  } cases[] = {{1089, 1090}, {1090, 155}, {0, 1090}, {5000, 155}};
  for (const Case& c : cases) {
    age_ms_ = c.age_ms;
    // The task clears the flag before the check, whose keep-alive schedules
    // the next one from the age it sees.
    ASSERT_TRUE(RunNext(*log_));
    EXPECT_EQ(LastWait(), c.wait_ms) << c.age_ms;
    std::lock_guard<std::mutex> l(log_->mu);
    EXPECT_EQ(log_->pending.size(), 1u) << c.age_ms;
  }
}

TEST_F(MasterLeaseTest, HalfALeaseResetsTheMastersAtEveryCheck) {
  test::LogCapture capture;
  age_ms_ = 5999;
  cluster_.LifeCheck();
  EXPECT_FALSE(cluster_.half_dead());
  age_ms_ = 6000;  // exactly half is already late
  cluster_.LifeCheck();
  EXPECT_TRUE(cluster_.half_dead());
  age_ms_ = 11999;
  cluster_.LifeCheck();
  EXPECT_TRUE(cluster_.half_dead());
  std::string records = capture.Take();
  EXPECT_TRUE(test::HasRecord(records, 3, "half dead. time since: 6000 ms"));
  EXPECT_TRUE(test::HasRecord(records, 2, "by \"LifeCheck half dead\""));
  EXPECT_TRUE(test::HasRecord(records, 3, "nearly dead. time since: 11999 ms"));
  EXPECT_TRUE(test::HasRecord(records, 2, "by \"LifeCheck nearly dead\""));
  // A check below half clears the flag; the next late one is "half dead" again.
  age_ms_ = 100;
  cluster_.LifeCheck();
  EXPECT_FALSE(cluster_.half_dead());
  age_ms_ = 7000;
  cluster_.LifeCheck();
  EXPECT_TRUE(test::HasRecord(capture.Take(), 3, "half dead. time since: 7000 ms"));
}

// The child writes its stdout to stderr, where the death test reads it.
void StdoutToStderr() { ::dup2(2, 1); }

TEST_F(MasterLeaseTest, WholeLeaseKillsProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  age_ms_ = 12000;
  EXPECT_EXIT((StdoutToStderr(), cluster_.LifeCheck()), ::testing::KilledBySignal(SIGKILL),
              "tolm fatal `heartbeat lost for: 12000 ms, server suicide killed.' failed at");
}

TEST_F(MasterLeaseTest, ZeroTtlReplyKillsProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  slotmasterpb::KeepAliveResponse reply;
  reply.set_registered(true);
  for (int64_t ttl : {0, -1}) {
    reply.set_ttl_ms(ttl);
    EXPECT_EXIT((StdoutToStderr(), cluster_.OnKeepAlive(common::Error::NoError(), reply)),
                ::testing::KilledBySignal(SIGKILL), "heartbeat lost for: ");
  }
}

constexpr const char* kKeepAlive = "slotmasterpb.RegisterService.KeepAlive";
constexpr const char* kRegister = "slotmasterpb.RegisterService.Register";
constexpr const char* kQueryLeader = "slotmasterpb.QHClusterService.QueryLeader";
const common::ServerAddress kLocal("127.0.0.1:9050");

// Two stand-in masters, A and M, each naming itself the leader; M declines
// leader queries, so that the join and every renewal land at A (a test
// lifts that when it wants M). Life checks stay on the recording timer, and
// A refuses every keep-alive with an error that changes nothing, so that no
// keep-alive the client starts by itself (after the join, after a renewal)
// acts while a test runs; a test lifts the refusal when it needs A's
// replies.
class KeepAliveOutcomeTest : public ClusterClientTest {
 protected:
  void SetUp() override {
    ClusterClientTest::SetUp();
    a_ = StartMaster();
    m_ = StartMaster();
    m_->InjectReply(kQueryLeader, 13242, {}, 1000);
    a_->InjectReply(kKeepAlive, 13000, {}, 1000);
    ASSERT_EQ(cluster_.Open(test::LoopbackMasterOptions(A().as_str() + ";" + M().as_str())).Code(), 0);
    masters_ = cluster_.masters();
    ASSERT_TRUE(common::test::WaitUntil([&] { return a_->CallCount(kKeepAlive) >= 1 && a_->StreamOpen(kLocal); }));
    ASSERT_EQ(masters_->GetLeaderAddr(), A());
    ASSERT_TRUE(masters_->IsStreamValid());
    // The join puts its first life check on the timer just after sending
    // that keep-alive; no other follows until it runs, so a test that clears
    // the timer after this point runs no life check.
    ASSERT_TRUE(common::test::WaitUntil([&] {
      std::lock_guard<std::mutex> l(log_->mu);
      return !log_->pending.empty();
    }));
  }
  void TearDown() override {
    cluster_.Close();
    a_->Stop();
    m_->Stop();
  }
  static std::unique_ptr<tools::standin::StandinMaster> StartMaster() {
    tools::standin::StandinOptions so;
    so.listen = "127.0.0.1:0";
    so.slots = {1};
    so.log = [](std::string_view) {};
    auto m = std::make_unique<tools::standin::StandinMaster>(so);
    EXPECT_EQ("", m->Start());
    return m;
  }
  common::ServerAddress A() const { return a_->listen_address(); }
  common::ServerAddress M() const { return m_->listen_address(); }
  // Back at A with a registration and a slot stream.
  bool EstablishedAtA() const {
    return masters_->GetLeaderAddr() == A() && masters_->GetLeaderState() == MasterCluster::Established &&
           masters_->IsStreamValid() && a_->StreamOpen(kLocal);
  }

  std::unique_ptr<tools::standin::StandinMaster> a_, m_;
  std::shared_ptr<MasterCluster> masters_;
};

// The leader names another configured master: the client follows it and
// reopens the master connection there (leader query, registration, slot
// stream, then the lease goes on with M).
TEST_F(KeepAliveOutcomeTest, NotLeaderNamingAMasterIsFollowedAndRenewed) {
  m_->InjectReply(kQueryLeader, 0, {}, 0);
  a_->InjectReply(kKeepAlive, 13212, M(), 1);       // in place of the refusal
  a_->InjectReply(kQueryLeader, 13212, M(), 1000);  // deposed: no longer names itself
  cluster_.KeepAlive();
  ASSERT_TRUE(common::test::WaitUntil(
      [&] { return m_->CallCount(kKeepAlive) >= 1 && m_->StreamOpen(kLocal) && masters_->IsStreamValid(); }));
  EXPECT_EQ(masters_->GetLeaderAddr(), M());
  EXPECT_EQ(masters_->GetLeaderState(), MasterCluster::Established);
  EXPECT_TRUE(m_->Registered(kLocal));
  EXPECT_EQ(m_->CallCount(kRegister), 1);
  EXPECT_EQ(a_->CallCount(kRegister), 1);  // the join's only
}

// The master no longer knows the server (here: unregistered by another
// client of the same host): the next keep-alive reopens the connection,
// which registers and subscribes again.
TEST_F(KeepAliveOutcomeTest, UnregisteredServerRegistersAgain) {
  MasterClusterOptions o = test::LoopbackMasterOptions(A().as_str());
  auto other = std::make_shared<MasterCluster>(o);
  other->SetNewLeader(A(), "test");
  ASSERT_TRUE(other->Unregister().ok());
  ASSERT_FALSE(a_->Registered(kLocal));
  a_->InjectReply(kKeepAlive, 0, {}, 0);
  test::LogCapture capture;
  cluster_.KeepAlive();
  ASSERT_TRUE(common::test::WaitUntil([&] { return a_->CallCount(kRegister) == 2 && EstablishedAtA(); }));
  EXPECT_TRUE(a_->Registered(kLocal));
  EXPECT_EQ(a_->CallCount("slotmasterpb.RegisterService.ExchangeSlots"), 2);
  EXPECT_TRUE(test::HasRecord(capture.Take(), 2, "unregistered."));
}

// The completion of one keep-alive as the RPC thread runs it: the master
// client applies the reply, then the cluster client decides. A renewal
// starts with the master client's reset by "Open" before the call returns.
// Only a healthy reply moves the end of the lease the slot service serves by.
TEST_F(KeepAliveOutcomeTest, ReplyTable) {
  struct Case {
    const char* name;
    common::Error err;
    bool registered;
    bool drop_stream;  // the stub lost its slot stream
    bool renews;
    common::ServerAddress leader_after;  // once the master client applied the reply
    const char* record;                  // info record, "" for none
    bool extends_lease;                  // the slot service serves until the new deadline
  };
  const common::Error not_leader(error::kErrorQhNotLeader);
  const Case cases[] = {
      {"healthy", common::Error::NoError(), true, false, false, A(), "", true},
      {"other error", common::Error(error::kErrorKvInvalidParameters), true, false, false, A(), "", false},
      {"not connected", common::Error(EHOSTDOWN), true, false, false, {}, "by \"KeepAlive not connected\"", false},
      {"not leader naming M", not_leader, true, false, true, M(), "by \"KeepAlive not leader\"", false},
      {"unregistered", common::Error::NoError(), false, false, true, A(), "unregistered.", false},
      {"no stream", common::Error::NoError(), true, true, true, A(), "invalid streaming.", false},
  };
  SlotService slots;
  cluster_.set_slot_service(&slots);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr int64_t kEarlier = 1;
    slots.set_lease_end_ns(kEarlier);
    if (c.drop_stream) masters_->GetMasterStub(A())->Reset();
    slotmasterpb::KeepAliveResponse reply;
    reply.set_ttl_ms(12000);
    reply.set_registered(c.registered);
    *reply.mutable_header()->mutable_new_leader() = AddressToPbHost(M());
    test::LogCapture capture;
    // Sent a second ago: the lease is counted from the send.
    const int64_t sent = common::context::Context::NowNs() - 1000000000;
    masters_->HandleKeepAlive(c.err, reply, sent);
    EXPECT_EQ(masters_->GetLeaderAddr(), c.leader_after);
    cluster_.OnKeepAlive(c.err, reply);
    EXPECT_EQ(slots.lease_end_ns(), c.extends_lease ? sent + 12000 * int64_t{1000000} : kEarlier);
    const std::string records = capture.Take();
    EXPECT_EQ(test::HasRecord(records, 2, "by \"Open\""), c.renews) << records;
    if (c.record[0] != '\0') {
      EXPECT_TRUE(test::HasRecord(records, 2, c.record)) << records;
    }
    // Undo a reset, so that the next row starts established at A (and with
    // no renewal left under way, which would take the next row's).
    if (!c.renews && !EstablishedAtA()) cluster_.RenewMaster();
    ASSERT_TRUE(common::test::WaitUntil([&] { return EstablishedAtA() && !cluster_.renewing(); }));
  }
  cluster_.set_slot_service(static_cast<SlotService*>(nullptr));
}

// The master counts the lease from its own receipt of the keep-alive, no
// earlier than the send. A reply handled late (here 5 s after the master
// had the call, as when the RPC threads are busy) must not carry the end of
// the lease the slot service serves by past the send plus the lease.
TEST_F(KeepAliveOutcomeTest, ServedLeaseCountsFromTheSend) {
  constexpr int64_t kBaseNs = 1000LL * 1000000000;
  constexpr int64_t kLateNs = 5LL * 1000000000;
  constexpr int64_t kTtlNs = 12000LL * 1000000;  // the stand-in's lease
  SlotService slots;
  cluster_.set_slot_service(&slots);
  slots.set_lease_end_ns(1);
  const int64_t calls = a_->CallCount(kKeepAlive);
  masters_->set_clock([&] { return kBaseNs + (a_->CallCount(kKeepAlive) > calls ? kLateNs : 0); });
  a_->InjectReply(kKeepAlive, 0, {}, 0);
  cluster_.KeepAlive();
  ASSERT_TRUE(common::test::WaitUntil([&] { return slots.lease_end_ns() != 1; }));
  EXPECT_LE(slots.lease_end_ns(), kBaseNs + kTtlNs)
      << "ms past the send plus the lease: " << (slots.lease_end_ns() - kBaseNs - kTtlNs) / 1000000;
  EXPECT_GT(slots.lease_end_ns(), kBaseNs + kTtlNs - 1000LL * 1000000);  // short by a round trip at most
  // The self-termination still counts from the receipt.
  EXPECT_EQ(masters_->LastAlive(), kBaseNs + kLateNs);
  masters_->set_clock(&common::context::Context::NowNs);
  cluster_.set_slot_service(static_cast<SlotService*>(nullptr));
}

// After an outage the keep-alives of every life check during it come back
// together, each asking for a renewal: one renewal runs, and when its
// registration fails, one retry follows on the timer, never one per reply.
TEST_F(KeepAliveOutcomeTest, BurstOfRenewalRequestsRegistersOneAtATime) {
  a_->InjectReply(kRegister, 13000, {}, 2);
  const int64_t registered_before = a_->CallCount(kRegister);
  {
    std::lock_guard<std::mutex> l(log_->mu);
    log_->pending.clear();
    log_->waits_ms.clear();
  }
  slotmasterpb::KeepAliveResponse reply;
  reply.set_ttl_ms(12000);
  reply.set_registered(false);
  for (int i = 0; i < 20; ++i) cluster_.OnKeepAlive(common::Error::NoError(), reply);
  // The failed renewal has put its retry on the timer.
  auto retry_waiting = [&] {
    std::lock_guard<std::mutex> l(log_->mu);
    return std::count(log_->waits_ms.begin(), log_->waits_ms.end(), 97) == 1;
  };
  ASSERT_TRUE(common::test::WaitUntil(retry_waiting));
  EXPECT_EQ(a_->CallCount(kRegister), registered_before + 1);
  EXPECT_TRUE(cluster_.renewing());
  // The retries, one at a time, until the registration passes. Nothing
  // else may be on the timer: a life check's keep-alive, sent while a retry
  // has the leader forgotten, asks for the leader itself, and its answer may
  // come after the handshake and record A as a new leader again.
  ASSERT_TRUE(common::test::WaitUntil([&] {
    RunNext(*log_);
    return EstablishedAtA() && !cluster_.renewing();
  }));
  EXPECT_EQ(a_->CallCount(kRegister), registered_before + 3);
  std::lock_guard<std::mutex> l(log_->mu);
  EXPECT_EQ(log_->waits_ms, (std::vector<int64_t>{97, 97}));
}

slotmasterpb::SpaceConfig SpaceConf(int64_t version, uint32_t space_id, const std::string& name = "space") {
  slotmasterpb::SpaceConfig c;
  c.set_version(version);
  c.set_space_id(space_id);
  c.set_space_name(name);
  c.set_meta_pool_id(1);
  c.set_meta_fs("meta");
  return c;
}

// The space configuration asked for before the close may be answered after
// it; the answer wakes the slot openings waiting for it, which reach the
// slot service, so the client's destruction waits for the answer.
TEST(ClusterStreamTeardownTest, DestroyingAClosedClientWaitsForASpaceAnswer) {
  tools::standin::StandinOptions so;
  so.listen = "127.0.0.1:0";
  so.slots = {1};
  so.space_config = SpaceConf(5, 7);
  so.log = [](std::string_view) {};
  tools::standin::StandinMaster master(so);
  ASSERT_EQ("", master.Start());
  const std::string kConfig = "slotmasterpb.QHClusterService.GetSpaceConfig";
  master.DelayReply(kConfig, 400);
  auto cache = std::make_shared<SpaceCache>();
  // Life checks stay on the recording timer: only the open's keep-alive asks.
  auto cluster = std::make_unique<Cluster>(std::make_unique<RecordingTimer>(std::make_shared<RecordingTimer::Log>()));
  cluster->set_space_cache(cache);
  ASSERT_EQ(cluster->Open(test::LoopbackMasterOptions(master.listen_address().as_str())).Code(), 0);
  ASSERT_TRUE(common::test::WaitUntil([&] { return master.CallCount(kConfig) > 0; }));
  cluster->Close();
  cluster.reset();
  const int64_t at_destruction = cache->space_config_version();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(cache->space_config_version(), at_destruction) << "the answer landed after the client was gone";
  EXPECT_EQ(at_destruction, 5);
  master.Stop();
}

// The keep-alive follow-ups against the stand-in, with the cache's clock
// moved by the test.
class SpaceFollowUpTest : public ClusterClientTest {
 protected:
  void SetUp() override {
    ClusterClientTest::SetUp();
    tools::standin::StandinOptions so;
    so.listen = "127.0.0.1:0";
    so.slots = {1};
    so.space_config = SpaceConf(5, 7);
    so.log = [](std::string_view) {};
    master_ = std::make_unique<tools::standin::StandinMaster>(so);
    ASSERT_EQ("", master_->Start());
    SpaceCache::Hooks hooks;
    hooks.now_ms = [this] {
      if (watch_clock_ && std::this_thread::get_id() == test_thread_) {
        std::lock_guard<std::mutex> l(clock_mu_);
        io_allowed_at_clock_.push_back(ioswitch::IsIOAllowed());
      }
      return now_ms_.load();
    };
    hooks.post = [](size_t, std::function<void()> fn) {
      fn();
      return true;
    };
    cache_ = std::make_shared<SpaceCache>(hooks);
    cluster_.set_space_cache(cache_);
    // The open's first keep-alive is the first contact: its healthy reply
    // fetches the configuration only. The capacity check right after the
    // fetch reads the cache as it was; the stand-in answers the fetch late,
    // so that it cannot land in between. The life checks after it stay on
    // the recording timer, so nothing else reaches the stand-in.
    master_->DelayReply("slotmasterpb.QHClusterService.GetSpaceConfig", 300);
    ASSERT_EQ(cluster_.Open(test::LoopbackMasterOptions(master_->listen_address().as_str())).Code(), 0);
    ASSERT_TRUE(common::test::WaitUntil([&] { return cache_->space_config_version() == 5; }));
    master_->DelayReply("slotmasterpb.QHClusterService.GetSpaceConfig", 0);
    EXPECT_EQ(Calls("RegionService.GetSpacesCapacityInfo"), 0);
  }
  void TearDown() override {
    cluster_.Close();
    master_->Stop();
  }
  int64_t Calls(const std::string& method) { return master_->CallCount("slotmasterpb." + method); }
  void Check(int64_t version) { cluster_.CheckSpaceConfigUpdate(version); }

  std::unique_ptr<tools::standin::StandinMaster> master_;
  std::shared_ptr<SpaceCache> cache_;
  std::atomic<int64_t> now_ms_{1000000};
  // While set, each read of the cache's clock on the test's thread records
  // whether I/O was allowed then.
  std::atomic<bool> watch_clock_{false};
  const std::thread::id test_thread_ = std::this_thread::get_id();
  std::mutex clock_mu_;
  std::vector<bool> io_allowed_at_clock_;  // guarded by clock_mu_
};

TEST_F(SpaceFollowUpTest, FetchesOnAChangedVersionAndRefreshesTheCapacity) {
  const std::string kConfig = "QHClusterService.GetSpaceConfig", kCapacity = "RegionService.GetSpacesCapacityInfo";
  EXPECT_EQ(cache_->space_config().space_id(), 7u);
  // Same version: the capacity of the cached space, once.
  Check(5);
  ASSERT_TRUE(common::test::WaitUntil([&] {
    slotmasterpb::SpaceCapacityInfo info;
    return cache_->GetSpaceCapacity(&info) && info.space_id() == 7;
  }));
  EXPECT_EQ(Calls(kConfig), 1);
  EXPECT_EQ(Calls(kCapacity), 1);
  // Fresh capacity: nothing; a third of qn_gc_query_capacity_period (10 s)
  // later it is asked again.
  now_ms_ += 9 * 1000;
  Check(5);
  now_ms_ += 1000;
  Check(5);
  ASSERT_TRUE(common::test::WaitUntil([&] { return Calls(kCapacity) == 2; }));
  // Versions <= 0 do nothing at all, not even with a stale capacity (counted
  // while no call is under way).
  now_ms_ += 3600 * 1000;
  Check(0);
  Check(-1);
  EXPECT_EQ(Calls(kConfig), 1);
  EXPECT_EQ(Calls(kCapacity), 2);
  // A lower version fetches too.
  master_->SetSpaceConfig(SpaceConf(3, 7));
  Check(3);
  ASSERT_TRUE(common::test::WaitUntil([&] { return cache_->space_config_version() == 3; }));
  EXPECT_EQ(Calls(kConfig), 2);
}

TEST_F(SpaceFollowUpTest, InvalidOrRefusedConfigurationKeepsTheCache) {
  cache_->set_space_config(SpaceConf(5, 7));
  master_->SetSpaceConfig(SpaceConf(6, 7, ""));  // no name: invalid
  common::ResetLogLimiters();                    // the line is limited process-wide
  test::LogCapture capture;
  Check(6);
  std::string seen;
  ASSERT_TRUE(common::test::WaitUntil([&] {
    seen += capture.Take();
    return seen.find("invalid space_config ignored") != std::string::npos;
  }));
  EXPECT_EQ(cache_->space_config_version(), 5);
  master_->SetSpaceConfig(SpaceConf(6, 7));
  master_->InjectReply("slotmasterpb.QHClusterService.GetSpaceConfig", 13000, {}, 1);
  Check(6);
  ASSERT_TRUE(common::test::WaitUntil([&] { return Calls("QHClusterService.GetSpaceConfig") == 3; }));
  EXPECT_EQ(cache_->space_config_version(), 5);
  Check(6);  // the next keep-alive fetches again
  ASSERT_TRUE(common::test::WaitUntil([&] { return cache_->space_config_version() == 6; }));
}

// A healthy reply: the space check (which reads the cache's clock to judge
// the capacity's age) runs before the master's I/O switch is applied.
TEST_F(SpaceFollowUpTest, HealthyReplyChecksTheSpaceBeforeTheIoSwitch) {
  slotmasterpb::SpaceCapacityInfo fresh;
  fresh.set_space_id(7);
  cache_->SetSpaceCapacity(fresh);
  ioswitch::SwitchOff(nullptr, false);
  slotmasterpb::KeepAliveResponse reply;
  reply.set_ttl_ms(12000);
  reply.set_registered(true);
  reply.set_space_config_version(5);
  reply.set_io_switch_off(true);
  watch_clock_ = true;
  cluster_.OnKeepAlive(common::Error::NoError(), reply);
  watch_clock_ = false;
  EXPECT_FALSE(ioswitch::IsIOAllowed());
  ioswitch::SwitchOff(nullptr, false);
  std::lock_guard<std::mutex> l(clock_mu_);
  EXPECT_EQ(io_allowed_at_clock_, std::vector<bool>{true});
}

TEST_F(SpaceFollowUpTest, StoppedClientAppliesOnlyTheIoSwitch) {
  const int64_t calls = Calls("QHClusterService.GetSpaceConfig");
  cluster_.Close();
  cluster_.CheckSpaceConfigUpdate(9);
  cluster_.UpdateIOSwitch(true);
  EXPECT_FALSE(ioswitch::IsIOAllowed());
  cluster_.UpdateIOSwitch(false);
  EXPECT_EQ(Calls("QHClusterService.GetSpaceConfig"), calls);
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn
