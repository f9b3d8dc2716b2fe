// The stand-in master with several servers: slots dealt by count, a slot
// moved through the scale-migration pushes on an operator's command, the
// slots of a server whose lease ended taken over, and the local tree's
// refusals. The servers are SimServer: states only, no slots of substance.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "common/rpc/controller.h"
#include "tools/quarhead_standin/probe.h"
#include "tools/quarhead_standin/standin_master.h"
#include "tools/quarhead_standin/testing/fake_server.h"

namespace zelbo::tolm::tools::standin {
namespace {

namespace rpc = common::rpc;
using common::ServerAddress;
using P = slotmasterpb::ExchangeSlotsResponse;
using State = slotmasterpb::SlotStatus::State;
using test::SimServer;
using namespace std::chrono_literals;

constexpr auto kWait = 10s;
constexpr State kReady = slotmasterpb::SlotStatus::READY;

class StandinClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/standin_cluster_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override {
    servers_.clear();
    master_.reset();
    std::filesystem::remove_all(dir_);
  }
  // No master, no server, no state: for the next case of a table.
  void Forget() {
    servers_.clear();
    master_.reset();
    std::filesystem::remove_all(dir_ + "/state");
  }
  StandinOptions Options(const std::string& db_fs) {
    StandinOptions o = test::TestOptions(lines_);
    o.db_fs = db_fs;
    o.state_dir = dir_ + "/state";
    o.stream_keepalive_ms = 50;
    return o;
  }
  void StartMaster(const StandinOptions& o) {
    master_ = std::make_unique<StandinMaster>(o);
    ASSERT_EQ("", master_->Start());
  }
  // Two servers on the stream file system, slot 1 READY at the first and
  // slot 2 at the second.
  StandinOptions TwoOptions() {
    StandinOptions o = Options("stream");
    o.slots = {1, 2};
    o.expect_servers = 2;
    return o;
  }
  void StartTwo() {
    StartMaster(TwoOptions());
    SimServer& a = AddServer(0);
    SimServer& b = AddServer(1);
    ASSERT_TRUE(a.WaitSlots(AllReady({1}), kWait));
    ASSERT_TRUE(b.WaitSlots(AllReady({2}), kWait));
  }
  // Three servers on the stream file system, slot K READY at the K-th.
  StandinOptions ThreeOptions() {
    StandinOptions o = Options("stream");
    o.slots = {1, 2, 3};
    o.expect_servers = 3;
    return o;
  }
  void StartThree(const StandinOptions& o) {
    StartMaster(o);
    for (int n = 0; n < 3; ++n) AddServer(n);
    for (int n = 0; n < 3; ++n) ASSERT_TRUE(servers_[n]->WaitSlots(AllReady({n + 1}), kWait)) << n;
  }
  SimServer& AddServer(int n) {
    servers_.push_back(std::make_unique<SimServer>(master_->listen_address(), ServerAddress("127.0.0.1", 9050 + n)));
    servers_.back()->Start();
    return *servers_.back();
  }
  // The admin command through the master's admin service: "" and *out, or
  // the error.
  std::string Admin(const std::string& command, std::string* out = nullptr) {
    std::string message;
    const std::string why = RunAdmin(master_->listen_address().as_str(), command, 60s, &message);
    if (out != nullptr) *out = message;
    return why;
  }
  std::map<int32_t, State> AllReady(const std::vector<int32_t>& slots) {
    std::map<int32_t, State> m;
    for (int32_t s : slots) m[s] = kReady;
    return m;
  }
  ServerAddress Owner(int32_t slot) {
    slotmasterpb::GetSingleSlotViewRequest req;
    req.set_slot_sn(slot);
    slotmasterpb::GetSingleSlotViewResponse resp;
    rpc::Controller cntl;
    slotmasterpb::DiscoveryService_Stub(&servers_.front()->fake.channel())
        .GetSingleSlotView(&cntl, &req, &resp, nullptr);
    EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
    if (resp.header().err().code() != 0) return ServerAddress();
    ServerAddress a;
    a.set_n_ip(resp.slotserver().addr());
    a.set_port(static_cast<uint16_t>(resp.slotserver().port()));
    return a;
  }

  std::shared_ptr<test::LogLines> lines_ = std::make_shared<test::LogLines>();
  std::string dir_;
  std::unique_ptr<StandinMaster> master_;
  std::vector<std::unique_ptr<SimServer>> servers_;
};

TEST_F(StandinClusterTest, SlotsAreDealtByCountOnceTheExpectedServersRegistered) {
  StandinOptions o = Options("local");
  o.slots = {1, 2, 3, 4, 5, 6, 7};
  o.expect_servers = 3;
  StartMaster(o);
  SimServer& a = AddServer(0);
  SimServer& b = AddServer(1);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(a.Slots().empty()) << "dealt before the third server came";
  EXPECT_TRUE(master_->AssignedSlots(b.host).empty());
  SimServer& c = AddServer(2);
  std::set<int32_t> all;
  std::vector<size_t> counts;
  for (SimServer* s : {&a, &b, &c}) {
    const std::vector<int32_t> mine = master_->AssignedSlots(s->host);
    ASSERT_TRUE(s->WaitSlots(AllReady(mine), kWait)) << s->host.as_str();
    counts.push_back(mine.size());
    for (int32_t slot : mine) {
      EXPECT_TRUE(all.insert(slot).second) << "slot " << slot << " dealt twice";
      EXPECT_EQ(s->host, Owner(slot)) << slot;
    }
  }
  EXPECT_EQ((std::set<int32_t>{1, 2, 3, 4, 5, 6, 7}), all);
  std::sort(counts.begin(), counts.end());
  EXPECT_EQ((std::vector<size_t>{2, 2, 3}), counts);
  // A later server finds every slot dealt.
  SimServer& d = AddServer(3);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(d.Slots().empty());
  EXPECT_EQ(ServerAddress(), Owner(8));
}

TEST_F(StandinClusterTest, MoveRunsTheFourPushesInOrderAndIsKeptAcrossARestart) {
  ASSERT_NO_FATAL_FAILURE(StartTwo());
  SimServer& a = *servers_[0];
  SimServer& b = *servers_[1];
  const size_t a_seen = a.Seen().size();
  const size_t b_seen = b.Seen().size();

  std::string out;
  ASSERT_EQ("", Admin("move 1 " + b.host.as_str(), &out));
  EXPECT_NE(std::string::npos, out.find("moved slot 1 from 127.0.0.1:9050 to 127.0.0.1:9051 in ")) << out;
  EXPECT_EQ(AllReady({1, 2}), b.Slots());
  EXPECT_TRUE(a.Slots().empty());
  EXPECT_EQ(b.host, Owner(1));
  EXPECT_EQ((std::vector<int32_t>{1, 2}), master_->AssignedSlots(b.host));

  // Out-prepare at the old owner, in at the new one, out, in-final; then
  // each its view. Call ids rise across the master's streams.
  std::vector<std::pair<uint64_t, std::string>> order;
  const auto a_pushes = a.Seen();
  const auto b_pushes = b.Seen();
  for (size_t i = a_seen; i < a_pushes.size(); ++i)
    order.emplace_back(a_pushes[i].first, "a" + std::to_string(a_pushes[i].second));
  for (size_t i = b_seen; i < b_pushes.size(); ++i)
    order.emplace_back(b_pushes[i].first, "b" + std::to_string(b_pushes[i].second));
  std::sort(order.begin(), order.end());
  std::vector<std::string> kinds;
  for (const auto& e : order) kinds.push_back(e.second);
  const auto a_ = [](int c) { return "a" + std::to_string(c); };
  const auto b_ = [](int c) { return "b" + std::to_string(c); };
  ASSERT_GE(kinds.size(), 4u);
  EXPECT_EQ((std::vector<std::string>{a_(P::kScaleMigrateOutPrepare), b_(P::kScaleMigrateIn), a_(P::kScaleMigrateOut),
                                      b_(P::kScaleMigrateInFinal)}),
            std::vector<std::string>(kinds.begin(), kinds.begin() + 4));
  EXPECT_TRUE(lines_->Contains("standin: move slot=1 from=127.0.0.1:9050 to=127.0.0.1:9051 recorded view_version="));

  // The move is in the state: a restarted master gives slot 1 to b.
  const int64_t version = master_->ViewVersion();
  servers_.clear();
  master_.reset();
  StartMaster(TwoOptions());
  EXPECT_EQ(version, master_->ViewVersion());
  SimServer& b2 = AddServer(1);
  EXPECT_TRUE(b2.WaitSlots(AllReady({1, 2}), kWait));

  // Bad commands and moves that cannot be are refused, naming why.
  struct Case {
    std::string command;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"move 9 auto", "slot 9 is held by no server"},
           {"move 1 127.0.0.1:9051", "is at 127.0.0.1:9051 already"},
           {"move 1 127.0.0.1:9999", "127.0.0.1:9999 is not a registered server with a slot stream"},
           {"move 1 auto", "no live server but 127.0.0.1:9051"},
           {"move one auto", "is no slot"},
       }) {
    EXPECT_NE(std::string::npos, Admin(c.command).find(c.error)) << c.command << ": " << Admin(c.command);
  }
  ASSERT_EQ("", Admin("view", &out));
  EXPECT_NE(std::string::npos, out.find("host=127.0.0.1:9051 live=yes stream=open keepalive=")) << out;
  EXPECT_NE(std::string::npos, out.find(" slots=1:READY,2:READY\n")) << out;
}

TEST_F(StandinClusterTest, AFailedStepLeavesTheSlotWithOneOwner) {
  struct Case {
    const char* what;
    bool at_new;  // the failing push goes to the new owner
    int payload;
    State reported;
    bool moved;  // the slot is the new owner's after the failure
  };
  const Case cases[] = {
      {"prepare fails", false, P::kScaleMigrateOutPrepare, slotmasterpb::SlotStatus::DOWN, false},
      {"open at the new owner fails", true, P::kScaleMigrateIn, slotmasterpb::SlotStatus::UNDEFINED, false},
      {"final open fails", true, P::kScaleMigrateInFinal, slotmasterpb::SlotStatus::UNDEFINED, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Forget();
    ASSERT_NO_FATAL_FAILURE(StartTwo());
    SimServer& a = *servers_[0];
    SimServer& b = *servers_[1];
    (c.at_new ? b : a).Fail(c.payload, -13152, c.reported);
    const std::string why = Admin("move 1 " + b.host.as_str());
    EXPECT_NE(std::string::npos, why.find("error -13152 (slot server slot already open)")) << why;
    SimServer& owner = c.moved ? b : a;
    SimServer& other = c.moved ? a : b;
    // The owner opens it again (its view, or the keep-alives' check after
    // it), the other holds nothing of it.
    EXPECT_TRUE(owner.WaitSlots(AllReady(c.moved ? std::vector<int32_t>{1, 2} : std::vector<int32_t>{1}), kWait))
        << owner.host.as_str();
    EXPECT_TRUE(other.WaitSlots(AllReady(c.moved ? std::vector<int32_t>{} : std::vector<int32_t>{2}), kWait))
        << other.host.as_str();
    EXPECT_EQ(owner.host, Owner(1));
  }
}

TEST_F(StandinClusterTest, ADeadServersSlotsAreTakenOverOnTheStreamFileSystemOnly) {
  for (const std::string db_fs : {"stream", "local"}) {
    SCOPED_TRACE(db_fs);
    Forget();
    StandinOptions o = Options(db_fs);
    o.slots = {1, 2, 3, 4, 5, 6};
    o.expect_servers = 3;
    o.ttl_ms = 600;
    StartMaster(o);
    SimServer& a = AddServer(0);
    SimServer& b = AddServer(1);
    SimServer& c = AddServer(2);
    const std::vector<int32_t> dead = master_->AssignedSlots(a.host);
    ASSERT_EQ(2u, dead.size());
    ASSERT_TRUE(a.WaitSlots(AllReady(dead), kWait));
    a.Die();
    ASSERT_TRUE(lines_->WaitFor("standin: expire host=127.0.0.1:9050", kWait));
    if (db_fs == "stream") {
      // One each: the live servers held two each.
      std::set<int32_t> got;
      for (SimServer* s : {&b, &c}) {
        const std::vector<int32_t> mine = master_->AssignedSlots(s->host);
        EXPECT_EQ(3u, mine.size()) << s->host.as_str();
        EXPECT_TRUE(s->WaitSlots(AllReady(mine), kWait)) << s->host.as_str();
        got.insert(mine.begin(), mine.end());
      }
      EXPECT_EQ((std::set<int32_t>{1, 2, 3, 4, 5, 6}), got);
      for (int32_t s : dead) EXPECT_NE(a.host, Owner(s));
      EXPECT_TRUE(master_->AssignedSlots(a.host).empty());
    } else {
      ASSERT_TRUE(lines_->WaitFor("standin: takeover host=127.0.0.1:9050 slots=", kWait));
      EXPECT_TRUE(lines_->Contains("refused: the slot databases are on each server's local tree"));
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(dead, master_->AssignedSlots(a.host));
      for (SimServer* s : {&b, &c}) EXPECT_EQ(2u, s->Slots().size()) << s->host.as_str();
      const std::string why = Admin("move " + std::to_string(master_->AssignedSlots(b.host).front()) + " auto");
      EXPECT_NE(std::string::npos, why.find("refused: the slot databases are on each server's local tree")) << why;
      EXPECT_NE(std::string::npos, Admin("balance").find("balance refused"));
    }
  }
}

TEST_F(StandinClusterTest, BalanceMovesSlotsToALaterServerAndViewsAreReconciled) {
  StandinOptions o = Options("stream");
  o.slots = {1, 2, 3, 4, 5};
  o.balance_moves = 0;  // the command's moves alone
  StartMaster(o);
  SimServer& a = AddServer(0);
  ASSERT_TRUE(a.WaitSlots(AllReady({1, 2, 3, 4, 5}), kWait));
  SimServer& b = AddServer(1);
  std::string out;
  ASSERT_EQ("", Admin("balance", &out)) << out;
  EXPECT_NE(std::string::npos, out.find("balanced: 2 moves")) << out;
  EXPECT_EQ(3u, a.Slots().size());
  EXPECT_EQ(2u, b.Slots().size());

  // A server that lost a slot (its open failed) gets its view again once
  // its keep-alives show it; so does one holding a slot it should not.
  const std::vector<int32_t> mine = master_->AssignedSlots(b.host);
  // Every view pushed to b so far has reached it first: one arriving after
  // the drop would open the slot again, and nothing would differ.
  size_t views = 0;
  {
    std::lock_guard<std::mutex> l(lines_->mu);
    for (const auto& line : lines_->lines) views += line.rfind("standin: assign host=127.0.0.1:9051 ", 0) == 0;
  }
  const auto seen_views = [&] {
    size_t n = 0;
    for (const auto& [call, payload] : b.Seen()) n += payload == P::kUpdateSlotView;
    return n;
  };
  for (const auto deadline = std::chrono::steady_clock::now() + kWait;
       seen_views() < views && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(seen_views(), views);
  b.Drop(mine.front());
  ASSERT_TRUE(lines_->WaitFor(
      "standin: reconcile host=127.0.0.1:9051 missing=" + std::to_string(mine.front()) + " extra=-", kWait));
  EXPECT_TRUE(b.WaitSlots(AllReady(mine), kWait));
}

// A master started after a move's read-only switch knows no move of the
// slot: the old owner, which keeps it read-only for the next step, gets its
// view again, closes the slot and opens it anew, well before its own
// time-out for a step that never comes.
TEST_F(StandinClusterTest, ASlotLeftReadOnlyByAMoveNoMasterRunsIsOpenedAgain) {
  StartTwo();
  SimServer& a = *servers_[0];
  a.SetState(1, slotmasterpb::SlotStatus::READ_ONLY_DB);
  ASSERT_TRUE(lines_->WaitFor("standin: reconcile host=127.0.0.1:9050 missing=- extra=- read_only=1", kWait));
  EXPECT_TRUE(a.WaitSlots(AllReady({1}), kWait));
  EXPECT_TRUE(servers_[1]->WaitSlots(AllReady({2}), kWait));
}

// A server killed in the middle of a move: the step waiting for it ends
// as its stream closes, not at the step's time-out, and the slot ends READY
// at the survivor: at once when the old owner died after its read-only
// switch (the new owner finishes the move), else once the dead server's
// lease ended (its takeover). A server that goes silent with its stream
// still open ends the step when its lease ends and the master drops it.
TEST_F(StandinClusterTest, AServerKilledMidMoveEndsItsStepAtOnce) {
  struct Case {
    const char* what;
    bool kill_new;  // the new owner dies, else the old one
    int payload;
    bool move_done;  // the command reports the move done
    bool silent;     // no answer and no keep-alive, the stream left open
  };
  const Case cases[] = {
      {"old owner at prepare", false, P::kScaleMigrateOutPrepare, false, false},
      {"new owner at in", true, P::kScaleMigrateIn, false, false},
      {"old owner at out, after its read-only switch", false, P::kScaleMigrateOut, true, false},
      {"new owner at in-final", true, P::kScaleMigrateInFinal, false, false},
      {"old owner silent at prepare, its stream open", false, P::kScaleMigrateOutPrepare, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Forget();
    StandinOptions o = TwoOptions();
    o.ttl_ms = 1000;
    o.move_step_timeout_ms = 120000;
    StartMaster(o);
    SimServer& a = AddServer(0);
    SimServer& b = AddServer(1);
    ASSERT_TRUE(a.WaitSlots(AllReady({1}), kWait));
    ASSERT_TRUE(b.WaitSlots(AllReady({2}), kWait));
    SimServer& dead = c.kill_new ? b : a;
    SimServer& survivor = c.kill_new ? a : b;
    std::string out;
    std::string why;
    const auto t0 = std::chrono::steady_clock::now();
    if (c.silent) {
      dead.Hold(c.payload);
      std::thread mover([&] { why = Admin("move 1 " + b.host.as_str(), &out); });
      const auto pushed = [&] {
        for (const auto& [call, payload] : dead.Seen())
          if (payload == c.payload) return true;
        return false;
      };
      for (const auto deadline = t0 + kWait; !pushed() && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(10ms);
      EXPECT_TRUE(pushed());
      dead.Die();
      mover.join();
    } else {
      dead.KillAt(c.payload);
      why = Admin("move 1 " + b.host.as_str(), &out);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s) << "the step waited for a server that is gone";
    if (c.move_done) {
      EXPECT_EQ("", why);
      EXPECT_NE(std::string::npos, out.find("finished at the new owner")) << out;
      EXPECT_EQ(b.host, Owner(1));
    } else {
      EXPECT_NE(std::string::npos, why.find("slot stream closed before its report")) << why;
    }
    EXPECT_TRUE(survivor.WaitSlots(AllReady({1, 2}), kWait)) << survivor.host.as_str();
    EXPECT_EQ(survivor.host, Owner(1));
    EXPECT_EQ(survivor.host, Owner(2));
  }
}

// A master restarted on its state directory keeps the slots of the servers
// it knew for one lease: one that comes back keeps its own, the slots of
// one that does not go to the live servers.
TEST_F(StandinClusterTest, ARestartedMasterTakesOverTheSlotsOfAServerThatDidNotComeBack) {
  StandinOptions o = TwoOptions();
  o.ttl_ms = 800;
  StartMaster(o);
  SimServer& a0 = AddServer(0);
  SimServer& b0 = AddServer(1);
  ASSERT_TRUE(a0.WaitSlots(AllReady({1}), kWait));
  ASSERT_TRUE(b0.WaitSlots(AllReady({2}), kWait));
  servers_.clear();
  master_.reset();
  StartMaster(o);
  std::string out;
  ASSERT_EQ("", Admin("view", &out));
  EXPECT_NE(std::string::npos, out.find("host=127.0.0.1:9050 live=unknown stream=none")) << out;
  SimServer& b = AddServer(1);
  ASSERT_TRUE(lines_->WaitFor("standin: expire host=127.0.0.1:9050 (not back since the master's start)", kWait));
  EXPECT_TRUE(b.WaitSlots(AllReady({1, 2}), kWait));
  EXPECT_EQ(b.host, Owner(1));
}

// A server that registers later gets slots without a command, one move at
// a time and never to a layout worse than before; "move S auto" refuses a
// move that would make it worse.
TEST_F(StandinClusterTest, AServerThatRegistersGetsSlotsByTheBalanceRuleOnItsOwn) {
  StandinOptions o = Options("stream");
  o.slots = {1, 2, 3, 4, 5};
  o.balance_moves = 1;
  o.balance_delay_ms = 50;
  o.move_interval_ms = 0;
  StartMaster(o);
  SimServer& a = AddServer(0);
  ASSERT_TRUE(a.WaitSlots(AllReady({1, 2, 3, 4, 5}), kWait));
  SimServer& b = AddServer(1);
  SimServer& c = AddServer(2);
  const auto counts = [&] {
    std::vector<size_t> n;
    for (SimServer* s : {&a, &b, &c}) n.push_back(master_->AssignedSlots(s->host).size());
    std::sort(n.begin(), n.end());
    return n;
  };
  for (const auto deadline = std::chrono::steady_clock::now() + kWait;
       counts() != std::vector<size_t>{1, 2, 2} && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ((std::vector<size_t>{1, 2, 2}), counts());
  for (SimServer* s : {&a, &b, &c}) {
    EXPECT_TRUE(s->WaitSlots(AllReady(master_->AssignedSlots(s->host)), kWait)) << s->host.as_str();
  }
  EXPECT_TRUE(lines_->Contains("standin: balance slot="));
  EXPECT_FALSE(lines_->Contains("not done"));
  // The server holding one slot: moving it "auto" would leave 0, 2 and 3.
  SimServer* least = &a;
  for (SimServer* s : {&a, &b, &c}) {
    if (master_->AssignedSlots(s->host).size() == 1) least = s;
  }
  const int32_t slot = master_->AssignedSlots(least->host).front();
  const std::string why = Admin("move " + std::to_string(slot) + " auto");
  EXPECT_NE(std::string::npos, why.find("no live server holds fewer slots than its 1")) << why;
  EXPECT_EQ(least->host, Owner(slot));
}

// An operator's move and the master's balancer: while the move runs it
// fills the balancer's one move at once, and once it ended the balancer
// evens the spread with another slot, leaving the moved one where the
// operator put it.
TEST_F(StandinClusterTest, TheBalancerLeavesAnOperatorsMoveAlone) {
  struct Case {
    const char* what;
    bool done;  // the move ends done, else its open at the new owner hangs
  };
  for (const Case& c : {Case{"a move that fails", false}, Case{"a move done", true}}) {
    SCOPED_TRACE(c.what);
    Forget();
    StandinOptions o = ThreeOptions();
    o.balance_moves = 1;
    o.balance_delay_ms = 300;
    o.move_interval_ms = 0;
    o.move_step_timeout_ms = 1500;
    ASSERT_NO_FATAL_FAILURE(StartThree(o));
    SimServer& a = *servers_[0];
    SimServer& z = *servers_[2];
    // Past the registrations' balance delay: the balancer may act.
    std::this_thread::sleep_for(2 * std::chrono::milliseconds(o.balance_delay_ms));
    size_t lines_before = 0;
    {
      std::lock_guard<std::mutex> l(lines_->mu);
      lines_before = lines_->lines.size();
    }
    const auto balanced_since = [&](const std::string& what) {
      std::lock_guard<std::mutex> l(lines_->mu);
      for (size_t i = lines_before; i < lines_->lines.size(); ++i) {
        if (lines_->lines[i].find(what) != std::string::npos) return true;
      }
      return false;
    };
    // A balance move begun before the operator's ended (once it ended the
    // balancer may act at once: on a slow host the move outlasts the delay).
    const auto balanced_during_move = [&] {
      std::lock_guard<std::mutex> l(lines_->mu);
      for (size_t i = lines_before; i < lines_->lines.size(); ++i) {
        const std::string& line = lines_->lines[i];
        if (line.find("standin: move slot=3 ") != std::string::npos &&
            (line.find(" done in ") != std::string::npos || line.find(" failed: ") != std::string::npos)) {
          return false;
        }
        if (line.find("standin: balance slot=") != std::string::npos) return true;
      }
      return false;
    };
    if (!c.done) a.Hold(P::kScaleMigrateIn);
    const std::string why = Admin("move 3 " + a.host.as_str());
    EXPECT_FALSE(balanced_during_move()) << "a balance move began beside the operator's";
    if (!c.done) {
      EXPECT_NE(std::string::npos, why.find("no report within 1500 ms")) << why;
      EXPECT_TRUE(z.WaitSlots(AllReady({3}), kWait));
      EXPECT_FALSE(balanced_since("standin: balance slot="));
      continue;
    }
    ASSERT_EQ("", why);
    for (const auto deadline = std::chrono::steady_clock::now() + kWait;
         master_->AssignedSlots(z.host).empty() && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(a.host, Owner(3));
    EXPECT_EQ((std::vector<int32_t>{3}), master_->AssignedSlots(a.host));
    EXPECT_EQ((std::vector<int32_t>{1}), master_->AssignedSlots(z.host));
    EXPECT_TRUE(z.WaitSlots(AllReady({1}), kWait));
    EXPECT_FALSE(balanced_since("not done"));
  }
}

// A view reaching a server in the middle of a move would close the slot it
// holds read-only (the old owner) or half-open (the new one): a takeover's
// view for the old owner waits for the move's end.
TEST_F(StandinClusterTest, AViewForAServerInAMoveWaitsForTheMovesEnd) {
  StandinOptions o = ThreeOptions();
  o.balance_moves = 0;
  o.ttl_ms = 600;
  ASSERT_NO_FATAL_FAILURE(StartThree(o));
  SimServer& a = *servers_[0];
  SimServer& b = *servers_[1];
  SimServer& z = *servers_[2];
  b.Pause(P::kScaleMigrateIn);
  auto moved = std::async(std::launch::async, [&] { return Admin("move 1 " + b.host.as_str()); });
  for (const auto deadline = std::chrono::steady_clock::now() + kWait;
       !b.Paused() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(b.Paused());
  const size_t a_seen = a.Seen().size();
  // The third server dies: its slot goes to the one holding fewest once
  // the move's slot counts as the new owner's, the old owner.
  z.Die();
  ASSERT_TRUE(lines_->WaitFor("standin: takeover slot=3 from=127.0.0.1:9052 to=127.0.0.1:9050", kWait));
  ASSERT_TRUE(lines_->WaitFor("standin: view for host=127.0.0.1:9050 held until its move ended", kWait));
  const auto seen = a.Seen();
  for (size_t i = a_seen; i < seen.size(); ++i) EXPECT_NE(P::kUpdateSlotView, seen[i].second) << "a view mid-move";
  EXPECT_EQ(slotmasterpb::SlotStatus::READ_ONLY_DB, a.Slots()[1]);
  b.Resume();
  EXPECT_EQ("", moved.get());
  EXPECT_TRUE(a.WaitSlots(AllReady({3}), kWait));
  EXPECT_TRUE(b.WaitSlots(AllReady({1, 2}), kWait));
  EXPECT_EQ(a.host, Owner(3));
  EXPECT_EQ(b.host, Owner(1));
}

// What would only wait is refused at once: a slot moved a moment ago, a
// move of a slot queued already, a full queue; a long command gets a short
// answer. A stuck server's move holds the mover meanwhile.
TEST_F(StandinClusterTest, AdminRefusesAtOnceWhatWouldOnlyWait) {
  StandinOptions o = TwoOptions();
  o.slots = {1, 2, 3, 4};
  o.balance_moves = 0;
  o.move_interval_ms = 60000;
  o.max_queued_moves = 1;
  o.move_step_timeout_ms = 1500;
  StartMaster(o);
  SimServer& a = AddServer(0);
  SimServer& b = AddServer(1);
  const std::vector<int32_t> at_a = master_->AssignedSlots(a.host);
  ASSERT_EQ(2u, at_a.size());
  ASSERT_TRUE(a.WaitSlots(AllReady(at_a), kWait));
  const std::string first = std::to_string(at_a[0]);
  const std::string second = std::to_string(at_a[1]);
  ASSERT_EQ("", Admin("move " + first + " " + b.host.as_str()));
  std::string why = Admin("move " + first + " " + a.host.as_str());
  EXPECT_NE(std::string::npos, why.find("slot " + first + " began to move ")) << why;

  // One move stuck at its prepare, one queued behind it: more are refused.
  a.Hold(P::kScaleMigrateOutPrepare);
  auto stuck = std::async(std::launch::async, [&] { return Admin("move " + second + " " + b.host.as_str()); });
  ASSERT_TRUE(lines_->WaitFor("standin: move slot=" + second + " from=", kWait));
  auto queued = std::async(std::launch::async, [&] { return Admin("balance"); });
  ASSERT_TRUE(lines_->WaitFor("standin: admin queued balance (1 waiting)", kWait));
  const auto t0 = std::chrono::steady_clock::now();
  why = Admin("move " + std::to_string(master_->AssignedSlots(b.host).front()) + " auto");
  EXPECT_NE(std::string::npos, why.find("busy: 1 commands wait")) << why;
  why = Admin(std::string(1 << 20, 'x'));
  EXPECT_LT(why.size(), 1024u);
  EXPECT_NE(std::string::npos, why.find("bytes is none")) << why.substr(0, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << "refusals waited behind the stuck move";
  EXPECT_NE(std::string::npos, stuck.get().find("no report within 1500 ms"));
  queued.get();
}

// The view tells a live server from a dead one: each server's last
// keep-alive, and a dead server's slots as served by nobody.
TEST_F(StandinClusterTest, ViewShowsKeepaliveAgesAndADeadServersSlotsAsUnserved) {
  StandinOptions o = TwoOptions();
  o.ttl_ms = 600;
  o.balance_moves = 0;
  o.db_fs = "local";  // no takeover: the slot stays the dead server's
  StartMaster(o);
  SimServer& a = AddServer(0);
  SimServer& b = AddServer(1);
  ASSERT_TRUE(a.WaitSlots(AllReady({1}), kWait));
  ASSERT_TRUE(b.WaitSlots(AllReady({2}), kWait));
  // The servers hold their slots READY before their reports reached the
  // master: its view is asked until it shows them.
  std::string out;
  const auto both_ready = [&] {
    return Admin("view", &out).empty() && out.find("slots=1:READY\n") != std::string::npos &&
           out.find("slots=2:READY\n") != std::string::npos;
  };
  for (const auto until = std::chrono::steady_clock::now() + kWait;
       !both_ready() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(std::string::npos, out.find("host=127.0.0.1:9050 live=yes stream=open keepalive=0.")) << out;
  EXPECT_NE(std::string::npos, out.find("slots=1:READY\n")) << out;
  a.Die();
  ASSERT_TRUE(lines_->WaitFor("standin: expire host=127.0.0.1:9050", kWait));
  ASSERT_EQ("", Admin("view", &out));
  EXPECT_NE(std::string::npos, out.find("host=127.0.0.1:9050 live=no stream=none keepalive=")) << out;
  EXPECT_NE(std::string::npos, out.find("slots=1:UNSERVED(last READY)")) << out;
  EXPECT_NE(std::string::npos, out.find("host=127.0.0.1:9051 live=yes stream=open keepalive=0.")) << out;
}

}  // namespace
}  // namespace zelbo::tolm::tools::standin
