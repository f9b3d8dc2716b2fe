#include "kv/quarnode/service/rpc_frame.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/rpc/controller.h"
#include "common/rpc/errno.h"
#include "kv/quarnode/conf.h"
#include "kv/quarnode/peer_allowlist.h"

namespace zelbo::tolm::kv::qn::service {
namespace {

struct CountingDone : google::protobuf::Closure {
  void Run() override {
    ++runs;
    failed_when_run = cntl != nullptr && cntl->Failed();
  }
  common::rpc::Controller* cntl = nullptr;
  int runs = 0;
  bool failed_when_run = false;
};

TEST(ReplyGuard, RunsDoneExactlyOnce) {
  // Completed: done once, the call not failed, later Runs and the
  // destruction do nothing.
  {
    common::rpc::Controller cntl;
    CountingDone done;
    done.cntl = &cntl;
    {
      auto guard = std::make_shared<ReplyGuard>(&done, &cntl);
      auto copy = guard;
      copy->Run();
      EXPECT_FALSE(guard->holds_done());
      guard->Run();
    }
    EXPECT_EQ(1, done.runs);
    EXPECT_FALSE(cntl.Failed());
  }
  // Dropped: the last reference goes while done is held. The call fails
  // before done runs, so the reply is an RPC error.
  {
    common::rpc::Controller cntl;
    CountingDone done;
    done.cntl = &cntl;
    {
      auto guard = std::make_shared<ReplyGuard>(&done, &cntl);
      std::function<void()> posted = [guard] { guard->Run(); };
      guard.reset();
      posted = nullptr;  // destroyed unrun
    }
    EXPECT_EQ(1, done.runs);
    EXPECT_TRUE(done.failed_when_run);
    EXPECT_EQ(common::rpc::ELOGOFF, cntl.ErrorCode());
    EXPECT_EQ("request dropped: server stopping", cntl.ErrorText());
  }
  // Two threads racing to complete one call: done still runs once.
  for (int round = 0; round < 50; ++round) {
    common::rpc::Controller cntl;
    CountingDone done;
    {
      auto guard = std::make_shared<ReplyGuard>(&done, &cntl);
      std::thread a([guard] { guard->Run(); });
      std::thread b([guard] { guard->Run(); });
      a.join();
      b.join();
    }
    ASSERT_EQ(1, done.runs);
    ASSERT_FALSE(cntl.Failed());
  }
}

// The trail of one method and peer is bounded per window and says how many
// calls it left out; other peers and methods keep their own lines.
TEST(CallAudit, BoundsEachPeersLinesAndCountsTheRest) {
  CallAudit audit(CallAudit::Limits{10'000, 3, 2});
  const int a_method = 0;
  const int b_method = 0;
  const void* m = &a_method;
  const void* other_method = &b_method;
  using V = CallAudit::Verdict;
  struct Step {
    const void* method;
    uint32_t ip;
    int64_t now_ms;
    V verdict;
    uint64_t unlogged;
    bool last;
  };
  const Step steps[] = {
      {m, 1, 0, V::kLog, 0, false},
      {m, 1, 1, V::kLog, 0, false},
      {m, 1, 2, V::kLog, 0, true},  // the window's last line says so
      {m, 1, 3, V::kSkip, 0, false},
      {m, 1, 9999, V::kSkip, 0, false},
      {m, 2, 50, V::kLog, 0, false},                   // another peer: its own lines
      {other_method, 1, 60, V::kUntracked, 0, false},  // a third pair while both windows run
      {m, 1, 10'000, V::kLog, 2, false},               // a new window names the calls left out
      {other_method, 1, 20'050, V::kLog, 0, false},    // both windows over: the table makes room
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.now_ms);
    const CallAudit::Answer a = audit.Check(st.method, st.ip, st.now_ms);
    EXPECT_EQ(st.verdict, a.verdict);
    EXPECT_EQ(st.unlogged, a.unlogged);
    EXPECT_EQ(st.last, a.last);
  }
}

TEST(PeerAllowList, ParseTable) {
  auto ip = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; };
  struct Case {
    const char* text;
    bool active;
    std::vector<std::string> bad;
    std::vector<uint32_t> allowed;
    std::vector<uint32_t> refused;
  };
  const Case cases[] = {
      {"", false, {}, {ip(1, 2, 3, 4), ip(127, 0, 0, 1)}, {}},
      {" ,; \t", false, {}, {ip(9, 9, 9, 9)}, {}},
      {"10.0.0.0/8", true, {}, {ip(10, 255, 1, 2)}, {ip(11, 0, 0, 1), ip(127, 0, 0, 1)}},
      {"10.1.2.3/8", true, {}, {ip(10, 0, 0, 0)}, {ip(9, 255, 255, 255)}},  // host bits ignored
      {"192.168.1.7", true, {}, {ip(192, 168, 1, 7)}, {ip(192, 168, 1, 8)}},
      {"0.0.0.0/0", true, {}, {ip(1, 1, 1, 1), ip(255, 255, 255, 255)}, {}},
      {"10.0.0.0/8,127.0.0.1/32 ; 172.16.0.0/12",
       true,
       {},
       {ip(127, 0, 0, 1), ip(172, 31, 0, 1)},
       {ip(127, 0, 0, 2), ip(172, 32, 0, 1)}},
      // Malformed entries are left out; a list of nothing valid refuses all.
      {"10.0.0.0/33", true, {"10.0.0.0/33"}, {}, {ip(10, 0, 0, 1)}},
      {"host.example", true, {"host.example"}, {}, {ip(127, 0, 0, 1)}},
      {"10.0.0.0/ 127.0.0.1", true, {"10.0.0.0/"}, {ip(127, 0, 0, 1)}, {ip(10, 0, 0, 1)}},
      {"1.2.3/24,1.2.3.4/-1,1.2.3.4/8x", true, {"1.2.3/24", "1.2.3.4/-1", "1.2.3.4/8x"}, {}, {ip(1, 2, 3, 4)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> bad;
    PeerAllowList list = PeerAllowList::Parse(c.text, &bad);
    EXPECT_EQ(c.active, list.active());
    EXPECT_EQ(c.bad, bad);
    EXPECT_EQ(c.text, list.text());
    for (uint32_t a : c.allowed) EXPECT_TRUE(list.Allows(a)) << std::hex << a;
    for (uint32_t a : c.refused) EXPECT_FALSE(list.Allows(a)) << std::hex << a;
  }
  EXPECT_TRUE(PeerAllowList().Allows(0));
}

// The list comes from the environment when the snapshot is built, and every
// clone keeps it.
TEST(PeerAllowList, SnapshotReadsTheEnvironment) {
  Conf::SetConfigFileOverrideForTest("/nonexistent/quarnode-test.conf");
  ASSERT_EQ(0, setenv("QUARNODE_RPC_ALLOWED_PEERS", "10.0.0.0/8 bogus", 1));
  Conf::InitConf("quarnode");
  std::shared_ptr<Conf> clone = Conf::CloneConf();
  ASSERT_TRUE(clone);
  EXPECT_TRUE(clone->rpc_allowed_peers.active());
  EXPECT_EQ("10.0.0.0/8 bogus", clone->rpc_allowed_peers.text());
  EXPECT_TRUE(clone->rpc_allowed_peers.Allows(0x0A010203u));
  EXPECT_FALSE(clone->rpc_allowed_peers.Allows(0x7F000001u));
  ASSERT_EQ(0, unsetenv("QUARNODE_RPC_ALLOWED_PEERS"));
  Conf::InitConf("quarnode");
  EXPECT_FALSE(Conf::CloneConf()->rpc_allowed_peers.active());
  Conf::SetConfigFileOverrideForTest("");
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::service
