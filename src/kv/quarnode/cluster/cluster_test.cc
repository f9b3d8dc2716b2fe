#include "kv/quarnode/cluster/cluster.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/executor/timed_executor.h"
#include "common/testing/wait_until.h"
#include "kv/quarnode/cluster/cluster_util.h"
#include "kv/quarnode/cluster/mastercluster.h"
#include "kv/quarnode/scheduler/ioswitch.h"
#include "kv/quarnode/space/space_cache.h"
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

MasterClusterOptions Options(const std::string& addr_list) {
  MasterClusterOptions o;
  o.connect_timeout_ms = 500;
  o.request_timeout_ms = 2000;
  o.addr_list = addr_list;
  o.local_addr = common::ServerAddress("127.0.0.1:9050");
  o.server_name = "quarnode.t";
  return o;
}

class ClusterClientTest : public ::testing::Test {
 protected:
  void SetUp() override { test::FakeGc::Get().Reset(); }
  std::shared_ptr<RecordingTimer::Log> log_ = std::make_shared<RecordingTimer::Log>();
  Cluster cluster_{std::make_unique<RecordingTimer>(log_)};
};

TEST_F(ClusterClientTest, StateTable) {
  EXPECT_EQ(cluster_.state(), Cluster::Initial);
  ASSERT_EQ(cluster_.Open(Options("")).Code(), 0);
  EXPECT_EQ(cluster_.state(), Cluster::Started);
  const std::shared_ptr<MasterCluster> first = cluster_.masters();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(cluster_.Open(Options("")).Code(), -13002);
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
  EXPECT_EQ(cluster_.Open(Options("")).Code(), -13003);
  std::lock_guard<std::mutex> l(test::FakeGc::Get().mu);
  EXPECT_EQ(test::FakeGc::Get().close_calls, 1);
}

TEST(ClusterClientStateTest, CloseBeforeOpenIsFinal) {
  Cluster cluster;
  cluster.Close();
  EXPECT_EQ(cluster.state(), Cluster::Stopped);
  EXPECT_EQ(cluster.masters(), nullptr);
  EXPECT_EQ(cluster.Open(Options("127.0.0.1:9001")).Code(), -13003);
  EXPECT_EQ(cluster.masters(), nullptr);
}

// Without a local address in the cluster network the server would register
// as 0.0.0.0:0: the join refuses and starts nothing.
TEST_F(ClusterClientTest, NoControlAddressJoinsNothing) {
  MasterClusterOptions o = Options("127.0.0.1:9001");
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
  ASSERT_EQ(cluster_.Open(Options("")).Code(), 0);  // the join does not wait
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
  ASSERT_EQ(cluster_.Open(Options("127.0.0.1:1;" + master.listen_address().as_str())).Code(), 0);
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
    ASSERT_EQ(cluster_.Open(Options("")).Code(), 0);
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

slotmasterpb::SpaceConfig SpaceConf(int64_t version, uint32_t space_id, const std::string& name = "space") {
  slotmasterpb::SpaceConfig c;
  c.set_version(version);
  c.set_space_id(space_id);
  c.set_space_name(name);
  c.set_meta_pool_id(1);
  c.set_meta_fs("meta");
  return c;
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
    hooks.now_ms = [this] { return now_ms_.load(); };
    hooks.post = [](size_t, std::function<void()> fn) {
      fn();
      return true;
    };
    cache_ = std::make_shared<SpaceCache>(hooks);
    cluster_.set_space_cache(cache_);
    // The open's first keep-alive is the first contact: its healthy reply
    // fetches the configuration only. The life checks after it stay on the
    // recording timer, so nothing else reaches the stand-in.
    ASSERT_EQ(cluster_.Open(Options(master_->listen_address().as_str())).Code(), 0);
    ASSERT_TRUE(common::test::WaitUntil([&] { return cache_->space_config_version() == 5; }));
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
  // Fresh capacity: nothing; 600 s later it is asked again.
  now_ms_ += 599 * 1000;
  Check(5);
  now_ms_ += 1000;
  Check(5);
  ASSERT_TRUE(common::test::WaitUntil([&] { return Calls(kCapacity) == 2; }));
  // A lower version fetches too; versions <= 0 do nothing at all.
  master_->SetSpaceConfig(SpaceConf(3, 7));
  Check(3);
  ASSERT_TRUE(common::test::WaitUntil([&] { return cache_->space_config_version() == 3; }));
  now_ms_ += 3600 * 1000;
  const int64_t config_calls = Calls(kConfig), capacity_calls = Calls(kCapacity);
  Check(0);
  Check(-1);
  EXPECT_EQ(Calls(kConfig), config_calls);
  EXPECT_EQ(Calls(kCapacity), capacity_calls);
}

TEST_F(SpaceFollowUpTest, InvalidOrRefusedConfigurationKeepsTheCache) {
  cache_->set_space_config(SpaceConf(5, 7));
  master_->SetSpaceConfig(SpaceConf(6, 7, ""));  // no name: invalid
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
