#include "kv/quarnode/cluster/mastercluster.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/log_limit.h"
#include "common/testing/refusing_port.h"
#include "common/testing/wait_until.h"
#include "kv/quarnode/cluster/cluster_util.h"
#include "kv/quarnode/scheduler/ioswitch.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/log_lines.h"
#include "tools/quarhead_standin/standin_master.h"

namespace zelbo::tolm::kv::qn {
namespace {

using tools::standin::StandinMaster;
using tools::standin::StandinOptions;
using Context = common::context::Context;

constexpr const char* kQueryLeader = "slotmasterpb.QHClusterService.QueryLeader";
constexpr const char* kRegister = "slotmasterpb.RegisterService.Register";
constexpr const char* kExchangeSlots = "slotmasterpb.RegisterService.ExchangeSlots";

const common::ServerAddress kLocal("127.0.0.1:9050");

// Stand-in masters on loopback and a master client over them.
class MasterClusterTest : public ::testing::Test {
 protected:
  // Some lines checked here are limited process-wide: another case may have
  // just used up their interval.
  void SetUp() override { common::ResetLogLimiters(); }
  void TearDown() override {
    if (cluster_) cluster_->Close();
    for (auto& m : masters_) m->Stop();
  }

  // A stand-in; `leader` makes it a follower naming that address.
  StandinMaster& Start(const std::string& leader = "", uint32_t report_interval_sec = 0,
                       const std::string& reap_node = "") {
    StandinOptions o;
    o.listen = "127.0.0.1:0";
    o.slots = {1, 2};
    o.leader = leader;
    if (report_interval_sec != 0) o.report_interval_sec = report_interval_sec;
    o.reap_node = reap_node;
    o.log = [](std::string_view) {};
    masters_.push_back(std::make_unique<StandinMaster>(std::move(o)));
    EXPECT_EQ("", masters_.back()->Start());
    return *masters_.back();
  }

  std::shared_ptr<MasterCluster> Make(const std::vector<common::ServerAddress>& addrs) {
    MasterClusterOptions o;
    o.connect_timeout_ms = 500;
    o.request_timeout_ms = 3000;
    for (const auto& a : addrs) o.addr_list += (o.addr_list.empty() ? "" : ",") + a.as_str();
    o.local_addr = kLocal;
    o.server_name = "quarnode.t";
    cluster_ = std::make_shared<MasterCluster>(o);
    return cluster_;
  }

  // Runs a query over `addrs` (asked last first) and waits for its answer.
  common::ServerAddress Query(const std::shared_ptr<Context>& ctx, std::vector<common::ServerAddress> addrs) {
    std::promise<common::ServerAddress> got;
    cluster_->QueryLeader(ctx, std::move(addrs), [&](common::ServerAddress a) { got.set_value(a); });
    return got.get_future().get();
  }

  std::pair<common::Error, common::ServerAddress> Switch(const common::ServerAddress& to) {
    std::promise<std::pair<common::Error, common::ServerAddress>> got;
    cluster_->SwitchLeader(to, [&](common::Error err, common::ServerAddress a) { got.set_value({err, a}); });
    return got.get_future().get();
  }

  std::pair<common::Error, common::ServerAddress> HandShake(const common::ServerAddress& with) {
    std::promise<std::pair<common::Error, common::ServerAddress>> got;
    cluster_->HandShakeWithMaster(cluster_->GetMasterStub(with), [&](common::Error err, common::ServerAddress a) {
      got.set_value({err, a});
    });
    return got.get_future().get();
  }

  std::vector<std::unique_ptr<StandinMaster>> masters_;
  std::shared_ptr<MasterCluster> cluster_;
};

TEST_F(MasterClusterTest, AddressListKeepsEachRealMasterOnce) {
  std::vector<common::ServerAddress> split = SplitAddress("10.0.0.1:9001,10.0.0.2:9001;10.0.0.3:9001;");
  EXPECT_EQ(split.size(), 4u);  // the trailing separator gives an empty piece
  std::set<std::string> texts;
  for (const auto& a : split) texts.insert(a.as_str());
  EXPECT_EQ(texts, (std::set<std::string>{"0.0.0.0:0", "10.0.0.1:9001", "10.0.0.2:9001", "10.0.0.3:9001"}));

  test::LogCapture capture;
  MasterClusterOptions o;
  o.addr_list = "10.0.0.1:9001,,10.0.0.1:9001;10.0.0.2:9001;bogus";
  MasterCluster m(o);
  std::set<std::string> masters;
  for (const auto& a : m.GetMasterAddrs()) masters.insert(a.as_str());
  EXPECT_EQ(masters, (std::set<std::string>{"10.0.0.1:9001", "10.0.0.2:9001"}));
  EXPECT_FALSE(m.IsMasterAddr(common::ServerAddress()));
  const std::string log = capture.Take();
  EXPECT_EQ(test::CountOf(log, "is no master address"), 2) << log;

  test::LogCapture none;
  MasterCluster empty(MasterClusterOptions{});
  EXPECT_TRUE(empty.GetMasterAddrs().empty());
  EXPECT_TRUE(test::HasRecord(none.Take(), 4, "no valid master address in qh_addr_list")) << log;
}

TEST_F(MasterClusterTest, StubsAreMadeOncePerAddressAndClosedWithTheCluster) {
  Make({common::ServerAddress("127.0.0.1:9001")});
  auto a = cluster_->GetMasterStub(common::ServerAddress("127.0.0.1:9001"));
  EXPECT_EQ(a, cluster_->GetMasterStub(AddressToPbHost(common::ServerAddress("127.0.0.1:9001"))));
  EXPECT_EQ(cluster_->FindMasterStub(common::ServerAddress("127.0.0.1:9002")), nullptr);
  cluster_->Close();
  EXPECT_TRUE(a->closed());
  EXPECT_EQ(cluster_->FindMasterStub(common::ServerAddress("127.0.0.1:9001")), nullptr);
}

TEST_F(MasterClusterTest, LeaderSearchAsksFromTheBackUntilOneNamesTheLeader) {
  StandinMaster& leader = Start();
  StandinMaster& a = Start();
  StandinMaster& b = Start(leader.listen_address().as_str());
  StandinMaster& c = Start();
  const common::ServerAddress L = leader.listen_address();
  Make({L, a.listen_address(), b.listen_address(), c.listen_address()});

  // c (asked first) fails, b names L.
  c.InjectReply(kQueryLeader, 13242, common::ServerAddress(), 1);
  test::LogCapture capture;
  auto ctx = std::make_shared<Context>();
  EXPECT_EQ(Query(ctx, {a.listen_address(), b.listen_address(), c.listen_address()}), L);
  EXPECT_TRUE(ctx->error().ok()) << ctx->error();
  EXPECT_EQ(c.CallCount(kQueryLeader) + b.CallCount(kQueryLeader) + a.CallCount(kQueryLeader), 2);
  EXPECT_EQ(a.CallCount(kQueryLeader), 0);
  EXPECT_EQ(cluster_->GetLeaderAddr(), L);
  EXPECT_EQ(cluster_->GetLeaderState(), MasterCluster::NewLeader);
  EXPECT_TRUE(test::HasRecord(capture.Take(), 2, "by \"WhosLeader callback\"."));

  // All three fail: the context keeps the last master's error.
  cluster_->Reset("test");
  a.InjectReply(kQueryLeader, 13228, common::ServerAddress(), 1);
  b.InjectReply(kQueryLeader, 13151, common::ServerAddress(), 1);
  c.InjectReply(kQueryLeader, 13242, common::ServerAddress(), 1);
  ctx = std::make_shared<Context>();
  EXPECT_EQ(Query(ctx, {a.listen_address(), b.listen_address(), c.listen_address()}), common::ServerAddress());
  EXPECT_EQ(ctx->error().Code(), -13228);
  EXPECT_EQ(a.CallCount(kQueryLeader), 1);

  // Nobody to ask.
  ctx = std::make_shared<Context>();
  EXPECT_EQ(Query(ctx, {}), common::ServerAddress());
  EXPECT_EQ(ctx->error().Code(), -13101);
}

TEST_F(MasterClusterTest, LeaderOutsideTheAddressListIsNeverCalled) {
  StandinMaster& outsider = Start();
  StandinMaster& liar = Start(outsider.listen_address().as_str());
  StandinMaster& honest = Start();
  Make({liar.listen_address(), honest.listen_address()});
  test::LogCapture capture;
  auto ctx = std::make_shared<Context>();
  // The liar (asked first) names a host outside qh_addr_list: a failed
  // answer; the next master names itself.
  EXPECT_EQ(Query(ctx, {honest.listen_address(), liar.listen_address()}), honest.listen_address());
  EXPECT_TRUE(ctx->error().ok());
  EXPECT_EQ(outsider.CallCount(kQueryLeader) + outsider.CallCount(kRegister), 0);
  const std::string log = capture.Take();
  EXPECT_NE(log.find(outsider.listen_address().as_str() + "\", which is not a master of qh_addr_list"),
            std::string::npos)
      << log;

  // Asked alone, the liar's answer fails the query.
  ctx = std::make_shared<Context>();
  EXPECT_EQ(Query(ctx, {liar.listen_address()}), common::ServerAddress());
  EXPECT_EQ(ctx->error().Code(), -13101);

  // A refusal naming the outsider is not followed either.
  honest.InjectReply(kRegister, 13212, outsider.listen_address(), 1);
  auto [err, named] = Switch(honest.listen_address());
  EXPECT_EQ(err.Code(), -13212);
  EXPECT_EQ(named, common::ServerAddress());
  EXPECT_EQ(cluster_->GetLeaderAddr(), common::ServerAddress());
  EXPECT_EQ(outsider.CallCount(kRegister), 0);
}

TEST_F(MasterClusterTest, SynchronousGetLeaderWithoutMastersLeavesThePointer) {
  Make({});
  auto sentinel = std::make_shared<MasterStub>(MasterStubOptions{});
  MasterCluster::StubPointer out = sentinel;
  EXPECT_EQ(cluster_->GetLeader(&out).Code(), -13101);
  EXPECT_EQ(out, sentinel);
}

TEST_F(MasterClusterTest, SwitchLeaderOutcomes) {
  StandinMaster& one = Start();
  StandinMaster& other = Start();
  const common::ServerAddress A = one.listen_address(), M = other.listen_address();
  Make({A, M});

  // Refused naming M: M is the new leader and handed on.
  one.InjectReply(kRegister, 13212, M, 1);
  auto [err, to] = Switch(A);
  EXPECT_EQ(err.Code(), -13212);
  EXPECT_EQ(to, M);
  EXPECT_EQ(cluster_->GetLeaderAddr(), M);
  EXPECT_EQ(cluster_->GetLeaderState(), MasterCluster::NewLeader);

  // Another error: the switched-to address stays, not established.
  one.InjectReply(kRegister, 13242, common::ServerAddress(), 1);
  std::tie(err, to) = Switch(A);
  EXPECT_EQ(err.Code(), -13242);
  EXPECT_EQ(cluster_->GetLeaderAddr(), A);
  EXPECT_EQ(cluster_->GetLeaderState(), MasterCluster::NewLeader);

  // Success: established.
  std::tie(err, to) = Switch(A);
  EXPECT_TRUE(err.ok()) << err;
  EXPECT_EQ(cluster_->GetLeaderAddr(), A);
  EXPECT_EQ(cluster_->GetLeaderState(), MasterCluster::Established);
  EXPECT_TRUE(cluster_->IsStreamValid());

  // The same address again: no change, no record, no reset.
  test::LogCapture capture;
  EXPECT_FALSE(cluster_->SetNewLeader(A, "again"));
  EXPECT_EQ(cluster_->GetLeaderState(), MasterCluster::NewLeader);
  EXPECT_TRUE(cluster_->IsStreamValid());
  EXPECT_EQ(capture.Take().find("leader"), std::string::npos);
  // ResetLeader of another or an unset address changes nothing.
  cluster_->ResetLeader(M, "other");
  cluster_->ResetLeader(common::ServerAddress(), "unset");
  EXPECT_EQ(cluster_->GetLeaderAddr(), A);
  EXPECT_EQ(MasterCluster::LeaderStateToString(static_cast<MasterCluster::LeaderState>(3)), "NoLeader");
}

TEST_F(MasterClusterTest, HandshakeGate) {
  StandinMaster& m = Start();
  const common::ServerAddress A = m.listen_address();
  Make({A});

  // Registration passes, subscription fails: the next handshake does not
  // register again.
  m.InjectReply(kExchangeSlots, 13242, common::ServerAddress(), 1);
  auto [err, addr] = HandShake(A);
  EXPECT_EQ(err.Code(), -13242);
  EXPECT_FALSE(cluster_->GetMasterStub(A)->IsStreamValid());
  std::tie(err, addr) = HandShake(A);
  EXPECT_TRUE(err.ok()) << err;
  EXPECT_EQ(m.CallCount(kRegister), 1);
  EXPECT_EQ(m.CallCount(kExchangeSlots), 2);
  EXPECT_TRUE(cluster_->GetMasterStub(A)->IsStreamValid());

  // Both done: no call at all, and the contact is refreshed twice.
  const int64_t before = cluster_->LastAlive();
  std::tie(err, addr) = HandShake(A);
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(m.CallCount(kRegister), 1);
  EXPECT_EQ(m.CallCount(kExchangeSlots), 2);
  EXPECT_GT(cluster_->LastAlive(), before);

  // The stream's handler gives the stream up after a third of the lease
  // without a push from the master, and the stub forgets the stream.
  m.PauseStreamKeepalive(true);
  cluster_->set_ttl_ms(3000);
  cluster_->GetMasterStub(A)->Reset();
  std::tie(err, addr) = HandShake(A);
  ASSERT_TRUE(err.ok()) << err;
  EXPECT_TRUE(common::test::WaitUntil([&] { return !cluster_->GetMasterStub(A)->IsStreamValid(); }));
}

TEST_F(MasterClusterTest, NotLeaderWithoutANamedLeaderGivesTheEmptyAddress) {
  StandinMaster& m = Start();
  Make({m.listen_address()});
  m.InjectReply(kRegister, 13212, common::ServerAddress(), 1);
  auto [err, addr] = HandShake(m.listen_address());
  EXPECT_EQ(err.Code(), -13212);
  EXPECT_EQ(addr, common::ServerAddress());
  EXPECT_EQ(cluster_->GetMasterStub(m.listen_address())->register_state(), MasterStub::Failed);
}

TEST_F(MasterClusterTest, RegistrationAppliesTheIoSwitchBeforeSubscribing) {
  StandinMaster& m = Start();
  Make({m.listen_address()});
  m.SetIoSwitchOff(true);
  auto [err, addr] = HandShake(m.listen_address());
  ASSERT_TRUE(err.ok()) << err;
  EXPECT_FALSE(ioswitch::IsIOAllowed());
  cluster_->Reset("again");
  m.SetIoSwitchOff(false);
  std::tie(err, addr) = HandShake(m.listen_address());
  ASSERT_TRUE(err.ok()) << err;
  EXPECT_TRUE(ioswitch::IsIOAllowed());
}

// A follower names the leader: the open ends established at the leader,
// which saw one registration and one slot stream.
TEST_F(MasterClusterTest, OpenThroughAFollowerEstablishesTheLeader) {
  StandinMaster& leader = Start();
  StandinMaster& follower = Start(leader.listen_address().as_str());
  Make({follower.listen_address(), leader.listen_address()});
  // Ask the follower first.
  leader.InjectReply(kQueryLeader, 13242, common::ServerAddress(), 1);
  auto ctx = std::make_shared<Context>();
  std::promise<void> done;
  cluster_->Open(ctx, [&] { done.set_value(); });
  done.get_future().get();
  EXPECT_TRUE(ctx->error().ok()) << ctx->error();
  EXPECT_EQ(cluster_->GetLeaderAddr(), leader.listen_address());
  EXPECT_EQ(cluster_->GetLeaderState(), MasterCluster::Established);
  EXPECT_EQ(leader.CallCount(kRegister), 1);
  EXPECT_EQ(leader.CallCount(kExchangeSlots), 1);
  EXPECT_EQ(follower.CallCount(kRegister), 0);
  EXPECT_TRUE(cluster_->IsStreamValid());
  EXPECT_TRUE(leader.Registered(kLocal));
  EXPECT_TRUE(common::test::WaitUntil([&] { return leader.StreamOpen(kLocal); }));
  EXPECT_GT(cluster_->Deadline(), cluster_->LastAlive());
  EXPECT_EQ(cluster_->Deadline() - cluster_->LastAlive(), 12000 * int64_t{1000000});
}

// What a keep-alive reply does to the master client itself. Slots are
// served until the send of the last-sent call with a healthy reply plus its
// lease.
TEST_F(MasterClusterTest, KeepAliveRepliesSteerTheLeaderAndTheLease) {
  const common::ServerAddress m1("127.0.0.1:19101"), m2("127.0.0.1:19102"), stranger("127.0.0.1:19999");
  Make({m1, m2});
  cluster_->set_ttl_ms(12000);
  constexpr int64_t kS = 1000000000;
  constexpr int64_t kMs = 1000000;
  struct Case {
    const char* name;
    common::Error err;
    common::ServerAddress named;
    int64_t ttl;
    int64_t sent;
    common::ServerAddress want_leader;
    int64_t want_ttl;
    int64_t want_serve;
  } cases[] = {
      {"not leader naming a master", common::Error(error::kErrorQhNotLeader), m2, 0, 10 * kS, m2, 12000, 0},
      {"not leader naming a stranger", common::Error(error::kErrorQhNotLeader), stranger, 0, 10 * kS, {}, 12000, 0},
      {"no connection", common::Error(EHOSTDOWN), m1, 0, 10 * kS, {}, 12000, 0},
      {"other error", common::Error(error::kErrorKvInvalidParameters), m1, 7999, 10 * kS, m1, 12000, 0},
      {"success", common::Error::NoError(), {}, 7999, 20 * kS, m1, 7999, 20 * kS + 7999 * kMs},
      {"success without lease", common::Error::NoError(), {}, -1, 30 * kS, m1, -1, 20 * kS + 7999 * kMs},
      {"older call's reply last", common::Error::NoError(), {}, 9000, 15 * kS, m1, 9000, 20 * kS + 7999 * kMs},
      {"newer call", common::Error::NoError(), {}, 9000, 25 * kS, m1, 9000, 25 * kS + 9000 * kMs},
  };
  for (const Case& c : cases) {
    cluster_->set_ttl_ms(12000);
    cluster_->SetNewLeader(m1, "test");
    const int64_t last = cluster_->LastAlive();
    slotmasterpb::KeepAliveResponse reply;
    reply.set_ttl_ms(c.ttl);
    *reply.mutable_header()->mutable_new_leader() = AddressToPbHost(c.named);
    cluster_->HandleKeepAlive(c.err, reply, c.sent);
    EXPECT_EQ(cluster_->GetLeaderAddr(), c.want_leader) << c.name;
    EXPECT_EQ(cluster_->ttl_ms(), c.want_ttl) << c.name;
    EXPECT_EQ(cluster_->ServeDeadline(), c.want_serve) << c.name;
    if (c.err.ok() && c.ttl > 0) {
      EXPECT_GT(cluster_->LastAlive(), last) << c.name;
    } else {
      EXPECT_EQ(cluster_->LastAlive(), last) << c.name;
    }
  }
}

// A keep-alive through the stand-in: the lease it grants, less the latency.
TEST_F(MasterClusterTest, KeepAliveThroughTheLeaderRefreshesTheLease) {
  StandinMaster& m = Start();
  Make({m.listen_address()});
  cluster_->SetNewLeader(m.listen_address(), "test");
  std::promise<std::pair<common::Error, int64_t>> got;
  cluster_->KeepAlive([&](common::Error err, const slotmasterpb::KeepAliveResponse& reply) {
    got.set_value({err, reply.ttl_ms()});
  });
  const auto [err, ttl] = got.get_future().get();
  ASSERT_TRUE(err.ok()) << err;
  EXPECT_GT(ttl, 0);
  EXPECT_EQ(cluster_->ttl_ms(), ttl);
  EXPECT_GT(cluster_->LastAlive(), 0);
  EXPECT_EQ(m.CallCount("slotmasterpb.RegisterService.KeepAlive"), 1);
}

// A keep-alive that fails is noted at once, with its error; the next
// renewal makes it old news.
TEST_F(MasterClusterTest, AFailedKeepAliveIsNotedUntilTheNextRenewal) {
  const ::zelbo::tolm::test::RefusingPort refusing;
  ASSERT_NE(0, refusing.port());
  StandinMaster& m = Start();
  Make({common::ServerAddress(refusing.address()), m.listen_address()});
  EXPECT_EQ(0, cluster_->LastKeepAliveFailure().at_ns);
  auto keep_alive = [&] {
    std::promise<common::Error> got;
    cluster_->KeepAlive([&](common::Error err, const slotmasterpb::KeepAliveResponse&) { got.set_value(err); });
    return got.get_future().get();
  };
  cluster_->SetNewLeader(common::ServerAddress(refusing.address()), "test");
  const int64_t before = Context::NowNs();
  ASSERT_FALSE(keep_alive().ok());
  const MasterCluster::KeepAliveFailure failed = cluster_->LastKeepAliveFailure();
  EXPECT_GE(failed.at_ns, before);
  EXPECT_GT(failed.at_ns, cluster_->LastAlive());
  EXPECT_FALSE(failed.error.empty());

  cluster_->SetNewLeader(m.listen_address(), "test");
  ASSERT_TRUE(keep_alive().ok());
  EXPECT_EQ(failed.at_ns, cluster_->LastKeepAliveFailure().at_ns);
  EXPECT_GT(cluster_->LastAlive(), failed.at_ns);
}

// A refused report follows the named master once; its reply decides.
TEST_F(MasterClusterTest, ReportRefusedByAFollowerGoesToTheNamedLeader) {
  StandinMaster& first = Start("", 11);
  StandinMaster& second = Start("", 22);
  Make({first.listen_address(), second.listen_address()});
  cluster_->SetNewLeader(first.listen_address(), "test");
  first.InjectReply("slotmasterpb.RegisterService.ReportPerformance", 13212, second.listen_address(), 1);
  slotmasterpb::ReportPerformanceRequest request;
  request.mutable_host()->set_port(1);
  uint32_t interval = 0;
  ASSERT_TRUE(cluster_->ReportPerformance(request, &interval).ok());
  EXPECT_EQ(interval, 22u);
  EXPECT_EQ(cluster_->GetLeaderAddr(), second.listen_address());
  EXPECT_EQ(first.CallCount("slotmasterpb.RegisterService.ReportPerformance"), 1);
  EXPECT_EQ(second.CallCount("slotmasterpb.RegisterService.ReportPerformance"), 1);
  ASSERT_TRUE(second.LastPerformanceReport().has_value());
  EXPECT_EQ(PbHostToAddress(second.LastPerformanceReport()->host()), kLocal);
  // Refused twice: two calls, -13212, the out parameter untouched.
  interval = 5;
  second.InjectReply("slotmasterpb.RegisterService.ReportPerformance", 13212, second.listen_address(), 2);
  EXPECT_TRUE(cluster_->ReportPerformance(request, &interval).Is(error::kErrorQhNotLeader));
  EXPECT_EQ(interval, 5u);
  EXPECT_EQ(second.CallCount("slotmasterpb.RegisterService.ReportPerformance"), 3);
}

TEST_F(MasterClusterTest, UnregisterClosesTheStubOnlyOnSuccess) {
  StandinMaster& m = Start();
  Make({m.listen_address()});
  cluster_->SetNewLeader(m.listen_address(), "test");
  MasterCluster::StubPointer stub = cluster_->GetMasterStub(m.listen_address());
  m.InjectReply("slotmasterpb.RegisterService.Unregister", 13000, {}, 1);
  EXPECT_FALSE(cluster_->Unregister().ok());
  EXPECT_FALSE(stub->closed());
  EXPECT_TRUE(cluster_->Unregister().ok());
  EXPECT_TRUE(stub->closed());
  // Close unregisters again and closes every stub whatever the outcome.
  m.InjectReply("slotmasterpb.RegisterService.Unregister", 13000, {}, 1);
  cluster_->Close();
  EXPECT_EQ(m.CallCount("slotmasterpb.RegisterService.Unregister"), 3);
  EXPECT_EQ(cluster_->FindMasterStub(m.listen_address()), nullptr);
}

TEST_F(MasterClusterTest, GetReapNodeRetriesOnceAfterForgettingTheRefusingLeader) {
  StandinMaster& m = Start("", 0, "127.0.0.1:7077");
  Make({m.listen_address()});
  std::string endpoint = "untouched";
  int64_t task_id = -1;
  ASSERT_TRUE(cluster_->GetReapNode(42, &endpoint, &task_id).ok());
  EXPECT_EQ(endpoint, "127.0.0.1:7077");
  EXPECT_GT(task_id, 0);
  // Refused twice: two calls, each forgetting the leader, and the out
  // parameters stay as they were.
  endpoint = "untouched";
  m.InjectReply("slotmasterpb.ReapNodeDiscovery.GetReapNodeInfo", 13212, {}, 2);
  test::LogCapture capture;
  EXPECT_TRUE(cluster_->GetReapNode(42, &endpoint, &task_id).Is(error::kErrorQhNotLeader));
  EXPECT_EQ(endpoint, "untouched");
  EXPECT_EQ(m.CallCount("slotmasterpb.ReapNodeDiscovery.GetReapNodeInfo"), 3);
  const std::string records = capture.Take();
  size_t resets = 0;
  for (size_t at = records.find("by \"GetReapNode\""); at != std::string::npos;
       at = records.find("by \"GetReapNode\"", at + 1)) {
    ++resets;
  }
  EXPECT_EQ(resets, 2u);
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn
