// The stand-in master over the real RPC layer on 127.0.0.1, driven through
// the generated stubs as a server drives it.
#include "tools/quarhead_standin/standin_master.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "common/error.h"
#include "common/rpc/closure.h"
#include "common/rpc/controller.h"
#include "common/testing/refusing_port.h"
#include "tools/chunkstore_standin/pool_map.h"
#include "tools/chunkstore_standin/shard_core.h"
#include "tools/chunkstore_standin/standin_chunk_store.h"
#include "tools/quarhead_standin/standin_state.h"
#include "tools/quarhead_standin/testing/fake_server.h"

namespace zelbo::tolm::tools::standin {
namespace {

namespace rpc = common::rpc;
namespace pb = google::protobuf;
using common::ServerAddress;
using test::FakeServer;
using namespace std::chrono_literals;

// Upper bound for the waits on pushes, answers and polled replies below. The polling loops leave
// as soon as their condition holds, so the full ten seconds pass where a condition stays false.
constexpr auto kPushWait = 10s;

// Tells a view from the other payloads that share the stream, such as keepalives and status
// questions, which arrive in between.
bool IsView(const slotmasterpb::ExchangeSlotsResponse& p) { return p.has_update_slot_view(); }

// The views among `pushes`: a log's, under its lock (in a wait's predicate)
// or copied out with Pushes(), since the stream's thread keeps appending.
std::vector<slotmasterpb::ExchangeSlotsResponse> Views(const std::vector<slotmasterpb::ExchangeSlotsResponse>& pushes) {
  // Holds copies, so the result stays usable after the log's lock is released. Arrival order is
  // kept: front() is the first view of the stream and back() the latest.
  std::vector<slotmasterpb::ExchangeSlotsResponse> out;
  for (const auto& p : pushes) {
    if (IsView(p)) out.push_back(p);
  }
  return out;
}

// Keeps the order in which the master sent the slots, so comparing with a literal such as {2, 5}
// checks their sorting as well as their membership.
std::vector<int32_t> SlotsOf(const slotmasterpb::UpdateSlotView& v) { return {v.slot_sn().begin(), v.slot_sn().end()}; }

// Runs one master and one fake server that talks to it as host_. Tests that need special options
// build them from TestOptions(lines_) and pass them to StartMaster; the others use the overload
// without arguments. server_ is declared after master_ and so is destroyed first.
class StandinMasterTest : public ::testing::Test {
 protected:
  // Returns void because ASSERT_EQ needs that. The fake server is built after Start(), since the
  // real port is not known before then when the master listens on port 0. Calling this again
  // replaces the running master and its client.
  void StartMaster(StandinOptions o) {
    master_ = std::make_unique<StandinMaster>(std::move(o));
    ASSERT_EQ("", master_->Start());
    server_ = std::make_unique<FakeServer>(master_->listen_address(), host_);
  }
  void StartMaster() { StartMaster(test::TestOptions(lines_)); }

  // Collects the log lines of the masters started with it; tests look for register, stream, assign
  // and expire lines here.
  std::shared_ptr<test::LogLines> lines_ = std::make_shared<test::LogLines>();
  // The address the fake server registers under, and the key for the master's lookups. Tests that
  // send another host change server_->pb_host, not this.
  const ServerAddress host_{"127.0.0.1", 9050};
  std::unique_ptr<StandinMaster> master_;
  std::unique_ptr<FakeServer> server_;
};

// Walks the order a server follows: ask for the leader, register, then open the slot stream. The
// view has to be the first push on that stream, before a keepalive.
TEST_F(StandinMasterTest, HandshakeEndsWithTheViewAsFirstPush) {
  StandinOptions o = test::TestOptions(lines_);
  // These two values must come back as meta_pool and meta_fs in the pushed view, which shows that
  // the view is filled from the space configuration.
  o.space_config.set_meta_pool_id(7);
  o.space_config.set_meta_fs("meta7");
  StartMaster(o);

  slotmasterpb::QueryLeaderRequest lreq;
  lreq.set_role(slotmasterpb::slot_server);
  slotmasterpb::QueryLeaderResponse lresp;
  rpc::Controller cntl;
  // With a null closure the call is synchronous, so the controller and the response can be read on
  // the following lines.
  slotmasterpb::QHClusterService_Stub(&server_->channel()).QueryLeader(&cntl, &lreq, &lresp, nullptr);
  ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
  EXPECT_EQ(0, lresp.header().err().code());
  EXPECT_EQ(master_->listen_address().n_ip(), lresp.qh_leader().addr());
  EXPECT_EQ(master_->listen_address().port(), lresp.qh_leader().port());
  // The comparison above would also hold if both sides still carried an unresolved port 0, so zero
  // is ruled out separately.
  EXPECT_NE(0, lresp.qh_leader().port());

  // The slot states sent with the registration are recorded at once, before a stream exists, and
  // the answer carries the current view version.
  const auto reg = server_->Register({{1, slotmasterpb::SlotStatus::DOWN}});
  EXPECT_EQ(0, reg.header().err().code());
  EXPECT_EQ(master_->ViewVersion(), reg.view_version());
  EXPECT_EQ((std::map<int32_t, int32_t>{{1, slotmasterpb::SlotStatus::DOWN}}), master_->SlotStates(host_));

  auto log = server_->Subscribe();
  // Waits for a push of whatever kind instead of for a view, so that the check on the first entry
  // can catch something else arriving ahead of it. The predicate runs with the log's mutex held,
  // as the lock annotation states.
  ASSERT_TRUE(log->WaitFor([](PushLog& l) EXCLUSIVE_LOCKS_REQUIRED(l.mu) { return !l.pushes.empty(); }, kPushWait));
  const auto first = log->Pushes().front();
  ASSERT_TRUE(IsView(first)) << first.ShortDebugString();
  EXPECT_EQ(0, first.header().err().code());
  // Zero is what the Push methods return when a server has no stream, so a real push must carry
  // another id.
  EXPECT_NE(0u, first.call_id());
  const auto& view = first.update_slot_view();
  EXPECT_GE(view.view_version(), 1);
  EXPECT_EQ(master_->ViewVersion(), view.view_version());
  EXPECT_EQ(7, view.meta_pool());
  EXPECT_EQ("meta7", view.meta_fs());
  // The server reported slot 1 alone, so the four slots here come from the master's own assignment
  // and not from the report.
  EXPECT_EQ((std::vector<int32_t>{1, 2, 3, 4}), SlotsOf(view));
  EXPECT_TRUE(master_->StreamOpen(host_));
  EXPECT_TRUE(lines_->Contains("standin: register host=127.0.0.1:9050"));
  EXPECT_TRUE(lines_->Contains("standin: stream host=127.0.0.1:9050 open"));
  EXPECT_TRUE(lines_->Contains(
      "standin: assign host=127.0.0.1:9050 view_version=" + std::to_string(view.view_version()) + " slots=1,2,3,4"));
  EXPECT_TRUE(lines_->Contains("standin: slot_state host=127.0.0.1:9050 slot=1 state=DOWN(1)"));

  // A second server finds every slot taken.
  FakeServer other(master_->listen_address(), ServerAddress("127.0.0.1", 9051));
  other.Register();
  EXPECT_TRUE(master_->AssignedSlots(ServerAddress("127.0.0.1", 9051)).empty());
}

// Covers both directions of the stream: keepalives and commands going to the server, and reports
// coming back either with the call id of a question or without one.
TEST_F(StandinMasterTest, KeepalivePushesAndAnswersMatchedByCallId) {
  StandinOptions o = test::TestOptions(lines_);
  // A short interval, so that the three keepalives waited for below arrive quickly.
  o.stream_keepalive_ms = 20;
  StartMaster(o);
  server_->Register();
  slotmasterpb::ExchangeSlotsResponse reply;
  rpc::StreamId sid;
  auto log = server_->Subscribe(&reply, &sid);
  ASSERT_EQ(0, reply.header().err().code());

  auto keepalives = [](const std::vector<slotmasterpb::ExchangeSlotsResponse>& pushes) {
    return std::count_if(pushes.begin(), pushes.end(), [](const auto& p) { return p.has_keepalive(); });
  };
  ASSERT_TRUE(
      log->WaitFor([&](PushLog& l) EXCLUSIVE_LOCKS_REQUIRED(l.mu) { return keepalives(l.pushes) >= 3; }, kPushWait));
  // Starting at zero makes the first comparison also prove that the first id is not zero. The view
  // and the keepalives are checked as one sequence, since they draw on the same ids.
  uint64_t last_id = 0;
  for (const auto& p : log->Pushes()) {
    // One payload per push, call ids unique and rising.
    EXPECT_NE(slotmasterpb::ExchangeSlotsResponse::PAYLOAD_NOT_SET, p.payload_case());
    EXPECT_GT(p.call_id(), last_id);
    last_id = p.call_id();
    if (p.has_keepalive()) {
      // This test leaves the lease time alone, so 12000 comes from the options it started with.
      // The push carries the lease the server is held to.
      EXPECT_EQ(12000, p.keepalive().ttl_ms());
      EXPECT_EQ(0, p.keepalive().header().err().code());
    }
  }

  // The server's idle keep-alive, a report without call id, and garbage:
  // states are recorded, garbage is skipped, and the stream stays.
  slotmasterpb::ExchangeSlotsRequest idle;
  // Slot states reach the master in two places: nested in the keepalive payload, as here for slot
  // 4, and in the top-level slot_status list, as below for slot 3. Both have to be recorded.
  auto* st = idle.mutable_keepalive()->add_server_slot_status();
  st->set_slot_sn(4);
  st->set_state(slotmasterpb::SlotStatus::PRE_READY);
  ASSERT_EQ(0, test::WriteMessage(sid, idle));
  // In protobuf's varint encoding each of these bytes says that another follows, and the message
  // ends before one does, so parsing fails. The explicit length gives the 3 bytes that the log
  // line below reports.
  ASSERT_EQ(0, test::WriteBytes(sid, std::string("\xff\xff\xff", 3)));
  slotmasterpb::ExchangeSlotsRequest report;
  report.set_role(slotmasterpb::slot_server);
  st = report.add_slot_status();
  st->set_slot_sn(3);
  st->set_state(slotmasterpb::SlotStatus::READY);
  *st->mutable_host() = test::PbHost(ServerAddress("10.9.9.9", 1));  // never another server's record
  ASSERT_EQ(0, test::WriteMessage(sid, report));

  // get_slot_status, answered with its call id.
  const uint64_t id = master_->PushGetSlotStatus(host_, {1, 2});
  ASSERT_NE(0u, id);
  // Keepalives go on every 20 ms, so the command is searched for by its id; the last entry of the
  // log may well be something else.
  ASSERT_TRUE(log->WaitFor(
      [&](PushLog& l) EXCLUSIVE_LOCKS_REQUIRED(l.mu) {
        return std::any_of(l.pushes.begin(), l.pushes.end(), [&](const auto& p) { return p.call_id() == id; });
      },
      kPushWait));
  const auto pushes = log->Pushes();
  // The iterator can be dereferenced without a check, because the wait above has already seen this
  // id and the log just grows.
  const auto ask = *std::find_if(pushes.begin(), pushes.end(), [&](const auto& p) { return p.call_id() == id; });
  ASSERT_TRUE(ask.has_get_slot_status());
  EXPECT_EQ((std::vector<int32_t>{1, 2}),
            std::vector<int32_t>(ask.get_slot_status().slot_sn().begin(), ask.get_slot_status().slot_sn().end()));
  slotmasterpb::ExchangeSlotsRequest answer;
  answer.set_call_id(id);
  answer.set_role(slotmasterpb::slot_server);
  // The first element spells out std::pair, which fixes the element type of the list; the second
  // can then be a bare brace pair.
  for (auto [slot, state] : {std::pair{1, slotmasterpb::SlotStatus::READY}, {2, slotmasterpb::SlotStatus::UP}}) {
    auto* s = answer.add_slot_status();
    s->set_slot_sn(slot);
    s->set_state(state);
    *s->mutable_host() = server_->pb_host;
  }
  ASSERT_EQ(0, test::WriteMessage(sid, answer));
  slotmasterpb::ExchangeSlotsRequest got;
  // WaitAnswer() hands back the message stored under this id. Comparing serialized bytes shows
  // that it was kept whole, including fields that the master does not use.
  ASSERT_TRUE(master_->WaitAnswer(id, kPushWait, &got));
  EXPECT_EQ(answer.SerializeAsString(), got.SerializeAsString());
  // States are merged slot by slot: 1 and 2 come from the answer, 3 from the report without a call
  // id and 4 from the keepalive. An answer naming two slots must not erase the others. It was
  // written last, so once it is back the earlier messages on the stream have been handled.
  EXPECT_EQ((std::map<int32_t, int32_t>{{1, slotmasterpb::SlotStatus::READY},
                                        {2, slotmasterpb::SlotStatus::UP},
                                        {3, slotmasterpb::SlotStatus::READY},
                                        {4, slotmasterpb::SlotStatus::PRE_READY}}),
            master_->SlotStates(host_));
  EXPECT_TRUE(master_->StreamOpen(host_));
  EXPECT_TRUE(lines_->Contains("undecodable message of 3 bytes ignored"));
  EXPECT_TRUE(master_->SlotStates(ServerAddress("10.9.9.9", 1)).empty());
  EXPECT_EQ(1u, master_->HostCount());

  // The wait itself is the check: one push has to carry both this id and the close command.
  const uint64_t close_id = master_->PushCloseAllSlots(host_);
  ASSERT_TRUE(log->WaitFor(
      [&](PushLog& l) EXCLUSIVE_LOCKS_REQUIRED(l.mu) {
        return std::any_of(l.pushes.begin(), l.pushes.end(),
                           [&](const auto& p) { return p.call_id() == close_id && p.has_close_all_slots(); });
      },
      kPushWait));
}

// First a table of registration changes, then the loss of a silent server, then settings changed
// while the master runs.
TEST_F(StandinMasterTest, KeepAliveAnswersTrackRegistrationAndKnobs) {
  StandinOptions o = test::TestOptions(lines_);
  o.ttl_ms = 600;
  o.stream_keepalive_ms = 20;
  StartMaster(o);

  // The steps build on each other and must run in this order. "Unregister again", for example,
  // tests a repeated call because the step before it has already removed the registration.
  struct Step {
    const char* what;
    std::function<void()> act;
    bool registered;
  };
  const std::vector<Step> steps = {
      {"before Register", [] {}, false},
      {"after Register", [&] { server_->Register(); }, true},
      {"after Unregister", [&] { EXPECT_EQ(0, server_->Unregister().header().err().code()); }, false},
      {"Unregister again", [&] { EXPECT_EQ(0, server_->Unregister().header().err().code()); }, false},
      {"registered again", [&] { server_->Register(); }, true},
  };
  for (const Step& s : steps) {
    s.act();
    // An unknown server gets a normal answer with code 0; whether it is registered is told by the
    // flag alone. The lease, the configuration version and the switch are filled in either way.
    const auto ka = server_->KeepAlive();
    EXPECT_EQ(0, ka.header().err().code()) << s.what;
    EXPECT_EQ(s.registered, ka.registered()) << s.what;
    EXPECT_EQ(600, ka.ttl_ms()) << s.what;
    EXPECT_EQ(1, ka.space_config_version()) << s.what;
    EXPECT_FALSE(ka.io_switch_off()) << s.what;
  }

  // A server that stops sending keep-alives is dropped, stream and all. It
  // subscribes under a lease that cannot lapse on a slow machine (600 ms
  // could pass since the table's last keep-alive), then the short one holds.
  master_->SetTtl(60000);
  // The table's last registration may already have lapsed under the 600 ms lease, and a
  // subscription needs a registered host, so the server registers anew under the long one.
  server_->Register();
  auto log = server_->Subscribe();
  ASSERT_TRUE(log->WaitFor([](PushLog& l) EXCLUSIVE_LOCKS_REQUIRED(l.mu) { return !l.pushes.empty(); }, kPushWait));
  master_->SetTtl(600);
  // The shorter lease has to apply to the registration already made. If that one kept its 60000
  // ms, the stream would still be open when the ten-second wait ends.
  ASSERT_TRUE(log->WaitFor([](PushLog& l) EXCLUSIVE_LOCKS_REQUIRED(l.mu) { return l.closed; }, kPushWait));
  EXPECT_FALSE(master_->Registered(host_));
  EXPECT_FALSE(master_->StreamOpen(host_));
  // A keep-alive does not bring an expired server back; that takes a new Register, as done below.
  EXPECT_FALSE(server_->KeepAlive().registered());
  EXPECT_TRUE(lines_->Contains("standin: expire host=127.0.0.1:9050"));

  // The knobs reach the next answers.
  master_->SetTtl(5000);
  master_->SetIoSwitchOff(true);
  slotmasterpb::SpaceConfig sc = DefaultSpaceConfig();
  // Differs from the version 1 seen in the table above, so the keep-alive answer shows that the
  // new configuration is in use.
  sc.set_version(7);
  master_->SetSpaceConfig(sc);
  EXPECT_TRUE(server_->Register().io_switch_off());
  const auto ka = server_->KeepAlive();
  EXPECT_TRUE(ka.registered());
  EXPECT_EQ(5000, ka.ttl_ms());
  EXPECT_EQ(7, ka.space_config_version());
  EXPECT_TRUE(ka.io_switch_off());
}

// Follows the view version through a change of stream, which keeps it, and through changes of
// slots, which raise it.
TEST_F(StandinMasterTest, ResubscriptionReplacesTheStreamAndReassignmentRaisesTheVersion) {
  StartMaster();
  server_->Register();
  auto first = server_->Subscribe();
  ASSERT_TRUE(
      first->WaitFor([](PushLog& l) EXCLUSIVE_LOCKS_REQUIRED(l.mu) { return !Views(l.pushes).empty(); }, kPushWait));
  const int64_t v1 = Views(first->Pushes()).front().update_slot_view().view_version();

  auto second = server_->Subscribe();
  // A server has one stream at a time: accepting the second subscription closes the first. The new
  // stream then begins with the current view under its old version, since no slot moved.
  ASSERT_TRUE(first->WaitFor([](PushLog& l) EXCLUSIVE_LOCKS_REQUIRED(l.mu) { return l.closed; }, kPushWait));
  ASSERT_TRUE(
      second->WaitFor([](PushLog& l) EXCLUSIVE_LOCKS_REQUIRED(l.mu) { return !Views(l.pushes).empty(); }, kPushWait));
  EXPECT_EQ(v1, Views(second->Pushes()).front().update_slot_view().view_version());
  EXPECT_EQ((std::vector<int32_t>{1, 2, 3, 4}), SlotsOf(Views(second->Pushes()).front().update_slot_view()));
  EXPECT_TRUE(master_->StreamOpen(host_));

  // The same slots again change nothing; new ones give a higher version.
  EXPECT_EQ(v1, master_->AssignSlots(host_, {4, 3, 2, 1, 1}));
  const int64_t v2 = master_->AssignSlots(host_, {5, 2, 2});
  EXPECT_GT(v2, v1);
  // Two views are expected: the one that opened the stream and the one for slots 2 and 5. An extra
  // push for the unchanged assignment could leave v1 as the last entry and fail the checks below.
  ASSERT_TRUE(second->WaitFor([](PushLog& l) EXCLUSIVE_LOCKS_REQUIRED(l.mu) { return Views(l.pushes).size() >= 2; },
                              kPushWait));
  const auto view = Views(second->Pushes()).back().update_slot_view();
  EXPECT_EQ(v2, view.view_version());
  EXPECT_EQ((std::vector<int32_t>{2, 5}), SlotsOf(view));

  // Slots given to another server leave this one with a new view.
  const int64_t v3 = master_->AssignSlots(ServerAddress("127.0.0.1", 9051), {5});
  EXPECT_GT(v3, v2);
  ASSERT_TRUE(second->WaitFor([](PushLog& l) EXCLUSIVE_LOCKS_REQUIRED(l.mu) { return Views(l.pushes).size() >= 3; },
                              kPushWait));
  EXPECT_EQ((std::vector<int32_t>{2}), SlotsOf(Views(second->Pushes()).back().update_slot_view()));
  EXPECT_EQ(v3, Views(second->Pushes()).back().update_slot_view().view_version());
}

// Refusals arrive as code -13000 in the response header while the RPC itself succeeds. A refused
// host must leave no record behind.
TEST_F(StandinMasterTest, UnsetOrUnregisteredHostIsRefusedAndNothingIsKept) {
  StartMaster();
  struct Case {
    const char* what;
    uint32_t addr;
    int32_t port;
  };
  // Lends its valid IP to the cases in which the port is at fault, and serves as the valid but
  // unregistered host afterwards.
  const ServerAddress good("127.0.0.1", 9050);
  const std::vector<Case> cases = {
      {"no address", 0, 9050},
      {"no port", good.n_ip(), 0},
      {"port out of range", good.n_ip(), 70000},
      {"negative port", good.n_ip(), -1},
  };
  for (const Case& c : cases) {
    // The fake server's calls carry pb_host, so changing it here changes the host in the register,
    // keep-alive, unregister and subscribe requests below.
    server_->pb_host.set_addr(c.addr);
    server_->pb_host.set_port(c.port);
    EXPECT_EQ(-13000, server_->Register().header().err().code()) << c.what;
    EXPECT_EQ(-13000, server_->KeepAlive().header().err().code()) << c.what;
    EXPECT_EQ(-13000, server_->Unregister().header().err().code()) << c.what;
    slotmasterpb::ExchangeSlotsResponse reply;
    rpc::StreamId sid;
    auto log = server_->Subscribe(&reply, &sid);
    EXPECT_EQ(-13000, reply.header().err().code()) << c.what;
    // A refused subscription also has its stream closed, so the server is not left holding one
    // that will carry no pushes.
    EXPECT_TRUE(log->WaitFor([](PushLog& l) EXCLUSIVE_LOCKS_REQUIRED(l.mu) { return l.closed; }, kPushWait)) << c.what;
  }
  EXPECT_EQ(0u, master_->HostCount());

  // A valid host that never registered gets no stream either.
  server_->pb_host = test::PbHost(good);
  slotmasterpb::ExchangeSlotsResponse reply;
  rpc::StreamId sid;
  auto log = server_->Subscribe(&reply, &sid);
  EXPECT_EQ(-13000, reply.header().err().code());
  EXPECT_TRUE(log->WaitFor([](PushLog& l) EXCLUSIVE_LOCKS_REQUIRED(l.mu) { return l.closed; }, kPushWait));
  EXPECT_EQ(0u, master_->HostCount());

  // Registered, but the call carries no stream.
  server_->Register();
  // Built by hand because Subscribe() would attach a stream. The host is registered by now, so the
  // missing stream is the one remaining reason for the refusal.
  slotmasterpb::ExchangeSlotsRequest req;
  *req.add_slot_status()->mutable_host() = server_->pb_host;
  slotmasterpb::ExchangeSlotsResponse resp;
  rpc::Controller cntl;
  slotmasterpb::RegisterService_Stub(&server_->channel()).ExchangeSlots(&cntl, &req, &resp, nullptr);
  ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
  EXPECT_EQ(-13000, resp.header().err().code());
  EXPECT_FALSE(master_->StreamOpen(host_));
}

// Every method of every service, called without a stream.
void CallEveryMethod(rpc::Channel* channel,
                     const std::function<void(const pb::MethodDescriptor*, const slotmasterpb::ResponseHeader&,
                                              const pb::Message&, const rpc::Controller&)>& check) {
  // Goes through the descriptors of the proto file that defines RegisterService, so a method added
  // there is called without a change to this helper.
  const pb::FileDescriptor* file = slotmasterpb::RegisterService::descriptor()->file();
  for (int s = 0; s < file->service_count(); ++s) {
    const pb::ServiceDescriptor* service = file->service(s);
    for (int m = 0; m < service->method_count(); ++m) {
      const pb::MethodDescriptor* method = service->method(m);
      // Creates the request and response from their descriptors at run time, which works for
      // message types compiled into the program. The requests stay empty.
      auto* factory = pb::MessageFactory::generated_factory();
      std::unique_ptr<pb::Message> req(factory->GetPrototype(method->input_type())->New());
      std::unique_ptr<pb::Message> resp(factory->GetPrototype(method->output_type())->New());
      rpc::Controller cntl;
      channel->CallMethod(method, &cntl, req.get(), resp.get(), nullptr);
      const pb::FieldDescriptor* f = resp->GetDescriptor()->FindFieldByName("header");
      // A response without a header field ends the whole walk, as ASSERT returns from this
      // function. The caller's count of calls then comes out too low as well.
      ASSERT_NE(nullptr, f) << method->full_name();
      slotmasterpb::ResponseHeader header;
      // The header is read by reflection because the response type is known here just as a generic
      // Message. If the server left the field unset, this yields an empty header with code 0.
      header.CopyFrom(resp->GetReflection()->GetMessage(*resp, f));
      check(method, header, *resp, cntl);
    }
  }
}

// Shows that the leader check comes before everything else: even methods the master does not
// model, which otherwise fail as not implemented, give the header error here and name the leader.
TEST_F(StandinMasterTest, FollowerRefusesEverythingButTheLeaderQuery) {
  StandinOptions o = test::TestOptions(lines_);
  // Naming another address as leader is what makes this master a follower. The calls below go to
  // the follower itself, which merely passes the address on.
  o.leader = "127.0.0.1:9999";
  StartMaster(o);
  int calls = 0;
  CallEveryMethod(&server_->channel(), [&](const pb::MethodDescriptor* method, const slotmasterpb::ResponseHeader& h,
                                           const pb::Message& resp, const rpc::Controller& cntl) {
    ++calls;
    ASSERT_FALSE(cntl.Failed()) << method->full_name() << ": " << cntl.ErrorText();
    if (method->name() == "QueryLeader") {
      const auto& r = dynamic_cast<const slotmasterpb::QueryLeaderResponse&>(resp);
      EXPECT_EQ(0, h.err().code());
      EXPECT_EQ(ServerAddress("127.0.0.1", 9999).n_ip(), r.qh_leader().addr());
      EXPECT_EQ(9999, r.qh_leader().port());
      return;
    }
    EXPECT_EQ(-13212, h.err().code()) << method->full_name();
    EXPECT_EQ("current quarhead is not leader", h.err().msg()) << method->full_name();
    EXPECT_EQ(ServerAddress("127.0.0.1", 9999).n_ip(), h.new_leader().addr()) << method->full_name();
    EXPECT_EQ(9999, h.new_leader().port()) << method->full_name();
  });
  // The number of methods in the proto file, to be adjusted when one is added or removed. It also
  // proves that the walk did not stop early.
  EXPECT_EQ(52, calls);
  EXPECT_EQ(0u, master_->HostCount());
  // Two services have a method named Register. Counting by full name keeps them apart, so each
  // shows one call, and refused calls are counted too.
  EXPECT_EQ(1, master_->CallCount("slotmasterpb.RegisterService.Register"));
  EXPECT_EQ(1, master_->CallCount("slotmasterpb.ReapNodeService.Register"));

  // A probe pointed at the follower registers with the leader it names.
  StandinMaster leader(test::TestOptions(lines_));
  // The leader has to be started first, because the follower's options need the address it is
  // bound to.
  ASSERT_EQ("", leader.Start());
  StandinOptions fo = test::TestOptions(lines_);
  fo.leader = leader.listen_address().as_str();
  StandinMaster follower(fo);
  ASSERT_EQ("", follower.Start());
  slotmasterpb::ExchangeSlotsResponse push;
  // RunProbe() returns an empty string on success and hands out a push it received. The counts
  // below show that it asked the follower for the leader but did not try to register there.
  ASSERT_EQ("", RunProbe(follower.listen_address().as_str(), "127.0.0.1:9050", 10s, &push));
  ASSERT_TRUE(push.has_update_slot_view()) << push.ShortDebugString();
  EXPECT_EQ((std::vector<int32_t>{1, 2, 3, 4}), SlotsOf(push.update_slot_view()));
  EXPECT_EQ(1, leader.CallCount("slotmasterpb.RegisterService.Register"));
  EXPECT_EQ(0, follower.CallCount("slotmasterpb.RegisterService.Register"));
  // The probe leaves again.
  EXPECT_FALSE(leader.Registered(host_));
}

// Here the RPC itself fails, unlike the refusals elsewhere, which travel in the header of a
// successful call. The call is counted all the same.
TEST_F(StandinMasterTest, UnmodelledMethodsKeepTheGeneratedFailure) {
  StartMaster();
  rpc::Controller cntl;
  slotmasterpb::GetImageRequest req;
  slotmasterpb::GetImageResponse resp;
  slotmasterpb::RegionService_Stub(&server_->channel()).GetImage(&cntl, &req, &resp, nullptr);
  ASSERT_TRUE(cntl.Failed());
  EXPECT_NE(std::string::npos, cntl.ErrorText().find("Method GetImage() not implemented.")) << cntl.ErrorText();
  EXPECT_EQ(1, master_->CallCount("slotmasterpb.RegionService.GetImage"));
}

TEST_F(StandinMasterTest, RegionVersionsGcServerCapacityAndInjectedErrors) {
  StandinOptions o = test::TestOptions(lines_);
  // A default other than 1 makes it visible that regions without a stored version answer with the
  // configured number.
  o.region_version_default = 5;
  StartMaster(o);
  slotmasterpb::RegionService_Stub region(&server_->channel());
  auto query = [&](int64_t sn) {
    slotmasterpb::QueryRegionSnVersionRequest req;
    req.set_pool_id(1);
    req.set_region_sn(sn);
    slotmasterpb::QueryRegionSnVersionResponse resp;
    rpc::Controller cntl;
    region.QueryRegionSnVersion(&cntl, &req, &resp, nullptr);
    EXPECT_FALSE(cntl.Failed());
    return resp;
  };
  auto update = [&](int64_t sn) {
    slotmasterpb::UpdateRegionVersionForGcRequest req;
    req.set_pool_id(1);
    req.set_region_sn(sn);
    slotmasterpb::UpdateRegionVersionForGcResponse resp;
    rpc::Controller cntl;
    region.UpdateRegionVersionForGc(&cntl, &req, &resp, nullptr);
    EXPECT_FALSE(cntl.Failed());
    return resp;
  };
  // The first query finds nothing stored for region 17 and answers 5. Each update adds one and
  // returns the result, so 6 and then 7; a query changes nothing, and region 18 keeps its own
  // value of 5.
  EXPECT_EQ(5, query(17).region_version());
  EXPECT_EQ(6, update(17).region_version());
  EXPECT_EQ(7, update(17).region_version());
  EXPECT_EQ(7, query(17).region_version());
  EXPECT_EQ(5, query(18).region_version());

  // An injected refusal answers the next calls only, with its text and leader.
  master_->InjectReply("slotmasterpb.RegionService.UpdateRegionVersionForGc", 13228, ServerAddress("127.0.0.1", 9002),
                       1);
  // The code injected as 13228 comes back negated. The refused update must not touch the region:
  // the query after it still gives 7, and the next update, with the single injection used up,
  // gives 8.
  const auto refused = update(17);
  EXPECT_EQ(-13228, refused.header().err().code());
  EXPECT_EQ("quarhead is doing UpdateRegionsVersion", refused.header().err().msg());
  EXPECT_EQ(9002, refused.header().new_leader().port());
  EXPECT_EQ(7, query(17).region_version());
  EXPECT_EQ(8, update(17).region_version());

  // GC server: none configured is an error, not an empty host.
  slotmasterpb::GetReapNodeInfoRequest greq;
  greq.set_region_sn(17);
  slotmasterpb::GetReapNodeInfoResponse gresp;
  rpc::Controller gcntl;
  slotmasterpb::ReapNodeDiscovery_Stub(&server_->channel()).GetReapNodeInfo(&gcntl, &greq, &gresp, nullptr);
  EXPECT_EQ(-13000, gresp.header().err().code());
  EXPECT_EQ("no GC server configured", gresp.header().err().msg());
  EXPECT_FALSE(gresp.has_reap_node());

  // Capacity: only the configured space is answered.
  master_->SetCapacity(100, 300);
  slotmasterpb::GetSpacesCapacityInfoRequest creq;
  // Ids 5 and -1 get neither an entry nor an error, so the answer can be shorter than the request.
  // Entries have to be matched by space_id and not by position.
  for (int32_t id : {5, 1, -1}) creq.add_space_ids(id);
  slotmasterpb::GetSpacesCapacityInfoResponse cresp;
  rpc::Controller ccntl;
  region.GetSpacesCapacityInfo(&ccntl, &creq, &cresp, nullptr);
  ASSERT_EQ(1, cresp.infos_size());
  EXPECT_EQ(1, cresp.infos(0).space_id());
  EXPECT_EQ(100, cresp.infos(0).available_capacity());
  EXPECT_EQ(300, cresp.infos(0).total_capacity());

  slotmasterpb::GetSpaceConfigRequest sreq;
  slotmasterpb::GetSpaceConfigResponse sresp;
  rpc::Controller scntl;
  slotmasterpb::QHClusterService_Stub(&server_->channel()).GetSpaceConfig(&scntl, &sreq, &sresp, nullptr);
  // Comparing serialized bytes covers the whole configuration, including fields that this test
  // does not name.
  EXPECT_EQ(DefaultSpaceConfig().SerializeAsString(), sresp.space_conf().SerializeAsString());
}

// With a chunk store named, the capacity answered is the store's: the room
// of the space's data pool and what is free of it, polled (the cluster's is
// its raw space); until the store answers, capacity requests fail, so that a
// server keeps asking.
TEST_F(StandinMasterTest, CapacityComesFromTheChunkStore) {
  chunkstore::StandinOptions so;
  so.listen = "127.0.0.1:0";
  so.disk_bytes = uint64_t{64} << 20;
  so.log = [](std::string_view) {};
  chunkstore::StandinChunkStore store(so);
  ASSERT_EQ("", store.Start());
  // A port nobody listens on, held for the whole case.
  const zelbo::tolm::test::RefusingPort gone;
  // Port 0 would mean that no refusing port was obtained, and the first case would then test
  // something else.
  ASSERT_NE(gone.port(), 0);
  const std::string gone_address = gone.address();

  struct Case {
    std::string store;
    bool answers;
  };
  // The order matters: the second case stops the store at its end, so it has to be the last one.
  const Case cases[] = {{gone_address, false}, {store.master_address().as_str(), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.store);
    StandinOptions o = test::TestOptions(lines_);
    o.chunkstore = c.store;
    // Polls often, so that the first answer comes soon and the store's absence is noticed within
    // the short sleep below.
    o.capacity_poll_ms = 20;
    StartMaster(o);
    slotmasterpb::RegionService_Stub region(&server_->channel());
    auto ask = [&] {
      slotmasterpb::GetSpacesCapacityInfoRequest req;
      req.add_space_ids(1);
      slotmasterpb::GetSpacesCapacityInfoResponse resp;
      rpc::Controller cntl;
      region.GetSpacesCapacityInfo(&cntl, &req, &resp, nullptr);
      EXPECT_FALSE(cntl.Failed());
      return resp;
    };
    slotmasterpb::GetSpacesCapacityInfoResponse resp = ask();
    // Leaves early on a successful answer alone, so the case with the unreachable store uses the
    // full ten seconds to show that no answer turns up.
    for (auto deadline = std::chrono::steady_clock::now() + kPushWait;
         resp.header().err().code() != 0 && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(20ms);
      resp = ask();
    }
    if (!c.answers) {
      EXPECT_NE(0, resp.header().err().code());
      EXPECT_EQ(0, resp.infos_size());
      master_->Stop();
      continue;
    }
    ASSERT_EQ(0, resp.header().err().code()) << resp.header().err().msg();
    ASSERT_EQ(1, resp.infos_size());
    // Pool 2, erasure-coded 2 + 1 over three vdisks: two thirds of the raw
    // space hold data.
    constexpr int64_t kPool2 = int64_t{256 * 2 / 3} << 20;
    // The product is divided as an integer before the shift: 512 / 3 gives 170, so the pool has
    // 170 MiB. Nothing has been written to the store, so the available figure equals the total.
    EXPECT_EQ(kPool2, resp.infos(0).total_capacity());
    EXPECT_EQ(kPool2, resp.infos(0).available_capacity());
    // The cluster figure is the raw space, 256 MiB, without a deduction for parity.
    EXPECT_EQ(int64_t{256} << 20, resp.cluster_total_capacity());
    // The store gone later: the last answer stays.
    store.Stop();
    // Spans about five poll intervals of 20 ms, so polls have had time to fail before the capacity
    // is asked for again.
    std::this_thread::sleep_for(100ms);
    resp = ask();
    EXPECT_EQ(0, resp.header().err().code());
    EXPECT_EQ(kPool2, resp.infos(0).total_capacity());
  }
}

// The space's capacity is its data pool's room: with the meta pool given a
// room of its own, a data pool filled to the brim shows (nearly) no free
// space, though half of every vdisk is still free for the meta pool. The
// cluster figures stay the store's raw ones.
TEST_F(StandinMasterTest, SpaceCapacityIsTheDataPoolsRoom) {
  chunkstore::StandinOptions so;
  so.listen = "127.0.0.1:0";
  so.disk_bytes = uint64_t{64} << 20;
  // The index is one below the pool number: pools[0] describes pool 1. Its reserved half is what
  // must still show as free in the cluster figures once the data pool is full.
  so.pools[0].room_percent = 50;  // pool 1, the space's meta pool
  so.log = [](std::string_view) {};
  chunkstore::StandinChunkStore store(so);
  ASSERT_EQ("", store.Start());
  // Fill the data pool (2) on every vdisk until its appends are refused.
  const std::string data(1 << 20, 'd'), metas(data.size() / 64, 'm');
  int refused = 0;
  // Runs until 64 appends have been refused, so that one full vdisk does not end the filling while
  // others still have room. The limit on seq keeps the loop finite if refusals fail to come.
  for (uint64_t seq = 1; seq < 1024 && refused < 64; ++seq) {
    // The pool number sits in the top byte and the sequence number below it, so pool 2 with
    // sequence 1 gives 0x0200000000000001. A new sequence number makes a new chunk.
    const uint64_t chunk = uint64_t{2} << 56 | seq;
    chunkstore::ShardPlace place;
    // This lookup is used for the group of shards. The one inside the loop repeats it for a given
    // vdisk, to get that shard's generation and position for the request.
    ASSERT_TRUE(chunkstore::FindShard(*store.maps(), chunk, 0, &place));
    for (const auto& shard : place.group->init_set()) {
      ::store::ChunkIORequest req;
      req.set_chunk_id(chunk);
      req.set_type(::store::WRITE);
      req.set_disk_id(shard.vdisk_id());
      req.set_is_client(true);
      chunkstore::ShardPlace at;
      ASSERT_TRUE(chunkstore::FindShard(*store.maps(), chunk, shard.vdisk_id(), &at));
      req.set_shard_ver(at.shard_gen);
      req.mutable_lc()->set_shard_idx(at.position);
      req.mutable_lc()->set_chunk_size(64u << 20);
      if (at.code_shard()) {
        // Parity only, no stripe left open.
        req.mutable_tx()->set_chunk_offset(0);
        req.mutable_tx()->set_length(0);
      }
      req.set_data_length(static_cast<uint32_t>(data.size()));
      req.set_meta_length(static_cast<uint32_t>(metas.size()));
      ::store::ChunkIOResponse resp;
      std::string reply;
      // Calls the store's core directly, without the RPC layer. Data and metadata travel in one
      // buffer, data first, and the two lengths set above tell the core where to split it.
      store.core().Serve(shard.vdisk_id(), req, data + metas, &resp, &reply);
      // A full disk is the one refusal expected; another error code fails the test. A refusal on
      // one vdisk does not stop the writes to the rest of the group.
      if (resp.r() == error::kErrorChunkDiskFull) {
        ++refused;
      } else {
        ASSERT_EQ(0, resp.r());
      }
    }
  }
  // The loop could also have ended at its limit on seq, with room left in the pool, and the
  // figures below would then prove nothing.
  ASSERT_GE(refused, 64);

  StandinOptions o = test::TestOptions(lines_);
  o.chunkstore = store.master_address().as_str();
  o.capacity_poll_ms = 20;
  StartMaster(o);
  slotmasterpb::RegionService_Stub region(&server_->channel());
  slotmasterpb::GetSpacesCapacityInfoResponse resp;
  for (auto deadline = std::chrono::steady_clock::now() + kPushWait; std::chrono::steady_clock::now() < deadline;) {
    slotmasterpb::GetSpacesCapacityInfoRequest req;
    req.add_space_ids(1);
    // The response object is reused for each try, so it is emptied to keep an earlier refusal out
    // of the next reading.
    resp.Clear();
    rpc::Controller cntl;
    region.GetSpacesCapacityInfo(&cntl, &req, &resp, nullptr);
    ASSERT_FALSE(cntl.Failed());
    if (resp.header().err().code() == 0) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(0, resp.header().err().code()) << resp.header().err().msg();
  ASSERT_EQ(1, resp.infos_size());
  const auto& space = resp.infos(0);
  // Guards the division in the next check, and also rejects an answer that reports no capacity at
  // all.
  ASSERT_GT(space.total_capacity(), 0);
  // Less than one append's worth per vdisk is left of the data pool's room.
  EXPECT_LT(space.available_capacity() * 100 / space.total_capacity(), 5)
      << space.available_capacity() << " of " << space.total_capacity();
  EXPECT_EQ(int64_t{256} << 20, resp.cluster_total_capacity());
  // About half of the raw space is still kept for the meta pool, so close to 50 percent should be
  // free; 45 leaves some slack.
  EXPECT_GE(resp.cluster_available_capacity() * 100 / resp.cluster_total_capacity(), 45);
}

// The request names no region and still gets the configured server. Since last starts at zero, the
// first task id has to be positive and the second larger than the first.
TEST_F(StandinMasterTest, GcServerNamedWithRisingTaskIds) {
  StandinOptions o = test::TestOptions(lines_);
  o.reap_node = "127.0.0.1:9300";
  StartMaster(o);
  int64_t last = 0;
  for (int i = 0; i < 2; ++i) {
    slotmasterpb::GetReapNodeInfoRequest req;
    slotmasterpb::GetReapNodeInfoResponse resp;
    rpc::Controller cntl;
    slotmasterpb::ReapNodeDiscovery_Stub(&server_->channel()).GetReapNodeInfo(&cntl, &req, &resp, nullptr);
    EXPECT_EQ(0, resp.header().err().code());
    EXPECT_EQ(ServerAddress("127.0.0.1", 9300).n_ip(), resp.reap_node().addr());
    EXPECT_EQ(9300, resp.reap_node().port());
    EXPECT_GT(resp.task_id(), last);
    last = resp.task_id();
  }
}

// Checks that views wait in the master when the stream has no room, and that they are neither lost
// nor merged into a newer one.
TEST_F(StandinMasterTest, FullStreamHoldsViewPushesBackWithoutDroppingOne) {
  StandinOptions o = test::TestOptions(lines_);
  // Small enough that a few views of 20 slots fill the stream while the server is not reading.
  o.stream_max_buf_size = 256;
  StartMaster(o);
  // Leaves the stream's room to the views, since keepalives would otherwise take up part of it.
  master_->PauseStreamKeepalive(true);
  server_->Register();
  slotmasterpb::ExchangeSlotsResponse reply;
  rpc::StreamId sid;
  // The server's handler sits on its first push until every view is queued.
  std::promise<void> release;
  // A shared future lets the handler wait on it at each push: the first wait blocks, and after the
  // release later ones return at once. The handler captures its own copy.
  std::shared_future<void> gate = release.get_future().share();
  auto log = std::make_shared<PushLog>();
  log->on_push = [gate](rpc::StreamId, const slotmasterpb::ExchangeSlotsResponse&) { gate.wait(); };
  {
    // The stream is opened by hand because on_push has to be set before the first push can arrive.
    // StreamCreate() ties the stream to the controller, and the ExchangeSlots call made with that
    // controller offers it to the master.
    rpc::StreamOptions so;
    so.handler = NewPushHandler(log);
    rpc::Controller cntl;
    ASSERT_EQ(0, rpc::StreamCreate(&sid, cntl, &so));
    slotmasterpb::ExchangeSlotsRequest req;
    *req.add_slot_status()->mutable_host() = server_->pb_host;
    slotmasterpb::RegisterService_Stub(&server_->channel()).ExchangeSlots(&cntl, &req, &reply, nullptr);
    ASSERT_FALSE(cntl.Failed());
    ASSERT_EQ(0, reply.header().err().code());
  }
  std::vector<int64_t> versions;
  // The rounds alternate between slots 1 to 20 and slots 2 to 21. Repeating the same slots would
  // keep the version and push nothing, so the shift makes each round queue a new view.
  for (int i = 0; i < 60; ++i) {
    std::vector<int32_t> slots;
    for (int s = 1; s <= 20; ++s) slots.push_back(s + i % 2);
    versions.push_back(master_->AssignSlots(host_, slots));
  }
  // Released after the last assignment, so AssignSlots() has to return without waiting for the
  // server to read.
  release.set_value();
  // Every view arrives, in order. The stream's first view may follow the
  // early reassignments: it carries the view current when it was sent.
  ASSERT_TRUE(log->WaitFor(
      [&](PushLog& l) EXCLUSIVE_LOCKS_REQUIRED(l.mu) {
        const auto views = Views(l.pushes);
        // The newest version marks the end of the queue, and the count of views is left open
        // because the first view may repeat a version.
        return !views.empty() && views.back().update_slot_view().view_version() == versions.back();
      },
      kPushWait));
  std::vector<int64_t> got;
  for (const auto& v : Views(log->Pushes())) got.push_back(v.update_slot_view().view_version());
  // Equal neighbours pass this check, which allows for such a repeat. The loop below then asks for
  // each returned version by itself, so a view replaced by a newer one in the queue would be
  // noticed.
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  for (int64_t v : versions) EXPECT_TRUE(std::find(got.begin(), got.end(), v) != got.end()) << v;
}

TEST_F(StandinMasterTest, StopAnswersDelayedCalls) {
  StartMaster();
  // Ten minutes, far beyond the wait at the end, so an answer within that wait can come from
  // Stop() alone.
  master_->DelayReply("slotmasterpb.QHClusterService.QueryLeader", 600000);
  slotmasterpb::QueryLeaderRequest req;
  slotmasterpb::QueryLeaderResponse resp;
  rpc::Controller cntl;
  std::promise<void> done;
  // The closure makes this call asynchronous, so the request, response, controller and promise
  // must live until it has run. The plus sign turns the lambda into a plain function pointer,
  // which NewCallback can take.
  slotmasterpb::QHClusterService_Stub(&server_->channel())
      .QueryLeader(&cntl, &req, &resp,
                   rpc::NewCallback(
                       +[](std::promise<void>* p) { p->set_value(); }, &done));
  const auto deadline = std::chrono::steady_clock::now() + kPushWait;
  // Stop() must find the call already waiting in the master, otherwise the test would check
  // nothing. The count goes up when a call is received, before its delayed answer.
  while (master_->CallCount("slotmasterpb.QHClusterService.QueryLeader") == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(1, master_->CallCount("slotmasterpb.QHClusterService.QueryLeader"));
  master_->Stop();
  // Checks that the call is completed, whatever its outcome; the response is not looked at.
  EXPECT_EQ(std::future_status::ready, done.get_future().wait_for(kPushWait));
}

// Adds a temporary directory of its own to each test, for masters that keep their state on disk.
class StandinStateDirTest : public StandinMasterTest {
 protected:
  void SetUp() override {
    // mkdtemp() replaces the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/standin_state_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

// Shows what survives a restart (slots, view version, region versions) and what does not
// (registrations).
TEST_F(StandinStateDirTest, RestartKeepsSlotsViewVersionAndRegionVersions) {
  StandinOptions o = test::TestOptions(lines_);
  // A subdirectory that does not exist yet, so the master has to create it.
  o.state_dir = dir_ + "/state";
  StartMaster(o);
  server_->Register();
  auto log = server_->Subscribe();
  ASSERT_TRUE(
      log->WaitFor([](PushLog& l) EXCLUSIVE_LOCKS_REQUIRED(l.mu) { return !Views(l.pushes).empty(); }, kPushWait));
  const auto before = Views(log->Pushes()).front().update_slot_view();
  slotmasterpb::UpdateRegionVersionForGcRequest ureq;
  ureq.set_region_sn(42);
  // Three updates take region 42 from its default of 1 to 4, the value expected after the restart.
  // Region 43 is not updated and stays at 1.
  for (int i = 0; i < 3; ++i) {
    slotmasterpb::UpdateRegionVersionForGcResponse uresp;
    rpc::Controller cntl;
    slotmasterpb::RegionService_Stub(&server_->channel()).UpdateRegionVersionForGc(&cntl, &ureq, &uresp, nullptr);
    ASSERT_EQ(0, uresp.header().err().code());
  }
  master_->Stop();
  // With the client and the master both gone, whatever the second master knows must have come from
  // the state directory.
  server_.reset();
  master_.reset();

  struct stat st {};
  ASSERT_EQ(0, ::stat(StateFilePath(o.state_dir).c_str(), &st));
  // Readable and writable by the owner alone; the mask removes the file type bits from st_mode.
  EXPECT_EQ(0600u, st.st_mode & 0777);

  // Other slots on the command line do not override what was handed out;
  // a slot new there is dealt, at the next view version.
  o.slots = {1, 9};
  StartMaster(o);
  // Starting does not deal slot 9 yet, so the version is still the old one. It goes up by exactly
  // one when the server registers below.
  EXPECT_EQ(before.view_version(), master_->ViewVersion());
  EXPECT_FALSE(server_->KeepAlive().registered());  // registrations are not kept
  EXPECT_FALSE(master_->Registered(host_));
  EXPECT_EQ(1u, master_->HostCount()) << "known from the state: its slots wait one lease for it";
  server_->Register();
  auto again = server_->Subscribe();
  ASSERT_TRUE(
      again->WaitFor([](PushLog& l) EXCLUSIVE_LOCKS_REQUIRED(l.mu) { return !Views(l.pushes).empty(); }, kPushWait));
  const auto after = Views(again->Pushes()).front().update_slot_view();
  EXPECT_EQ(before.view_version() + 1, after.view_version());
  EXPECT_EQ((std::vector<int32_t>{1, 2, 3, 4, 9}), SlotsOf(after));
  EXPECT_EQ(4, master_->RegionVersion(42));
  EXPECT_EQ(1, master_->RegionVersion(43));
}

TEST_F(StandinStateDirTest, StateThatCannotBeKeptFailsTheVersionUpdate) {
  StandinOptions o = test::TestOptions(lines_);
  o.state_dir = dir_ + "/state";
  StartMaster(o);
  // A directory in the way of the new file: the update is refused, not forgotten.
  ASSERT_EQ(0, ::mkdir((StateFilePath(o.state_dir) + ".tmp").c_str(), 0700));
  slotmasterpb::UpdateRegionVersionForGcRequest req;
  req.set_region_sn(42);
  slotmasterpb::UpdateRegionVersionForGcResponse resp;
  rpc::Controller cntl;
  slotmasterpb::RegionService_Stub(&server_->channel()).UpdateRegionVersionForGc(&cntl, &req, &resp, nullptr);
  // A separate code from the -13000 used for bad requests. The version read afterwards is still 1,
  // so an increase that could not be saved is not visible in memory either.
  EXPECT_EQ(-13005, resp.header().err().code());
  EXPECT_EQ(1, master_->RegionVersion(42));
}

TEST_F(StandinStateDirTest, StartRefusesWhatCannotServe) {
  ASSERT_EQ(0, ::mkdir((dir_ + "/bad").c_str(), 0700));
  {
    std::ofstream f(StateFilePath(dir_ + "/bad"));
    f << "quarhead_standin state 1\nview_version 5\nhost nowhere 1\n";
  }
  struct Case {
    const char* what;
    // Edits a fresh set of options, so a case differs from a working setup in one respect and does
    // not affect the next one.
    std::function<void(StandinOptions&)> edit;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"corrupt state", [&](StandinOptions& o) { o.state_dir = dir_ + "/bad"; },
       "/bad/standin.state: line 3: bad host"},
      {"remote listen", [](StandinOptions& o) { o.listen = "10.1.2.3:0"; }, "not a loopback address"},
      {"slot 0",
       [](StandinOptions& o) {
         o.slots = {0, 1};
       },
       "slots start at 1"},
  };
  for (const Case& c : cases) {
    StandinOptions o = test::TestOptions(lines_);
    c.edit(o);
    // Uses a master of its own because StartMaster() asserts that starting succeeds.
    StandinMaster m(o);
    const std::string why = m.Start();
    // Looks for part of the message, since the full text contains the temporary path. An empty
    // string, meaning a successful start, fails this check too.
    EXPECT_NE(std::string::npos, why.find(c.reason)) << c.what << ": " << why;
  }
}

}  // namespace
}  // namespace zelbo::tolm::tools::standin
