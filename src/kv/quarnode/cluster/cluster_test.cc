#include "kv/quarnode/cluster/cluster.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/executor/timed_executor.h"
#include "common/testing/wait_until.h"
#include "kv/quarnode/cluster/mastercluster.h"
#include "kv/quarnode/testing/fake_cluster_lease.h"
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
  EXPECT_EQ(test::FakeClusterLease::KeepAlives().load(), 0);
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
  const int keepalives = test::FakeClusterLease::KeepAlives().load();
  ASSERT_EQ(cluster_.Open(Options("127.0.0.1:1;" + master.listen_address().as_str())).Code(), 0);
  // The unreachable master may be asked first: the open is then retried.
  EXPECT_TRUE(common::test::WaitUntil([&] {
    RunNext(*log_);
    return test::FakeClusterLease::KeepAlives().load() > keepalives;
  }));
  EXPECT_TRUE(cluster_.masters()->IsStreamValid());
  EXPECT_EQ(cluster_.masters()->GetLeaderAddr(), master.listen_address());
  EXPECT_EQ(master.CallCount("slotmasterpb.RegisterService.Register"), 1);
  cluster_.Close();
  master.Stop();
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn
