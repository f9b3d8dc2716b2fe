/*
 * Runs the four fs-master coroutines against a fake master and compares what it received, what the
 * caller got back and what was logged. In the fixture tests a reply is set on the fake, one
 * coroutine runs to its end on a fresh thread, and the request the fake kept is read afterwards.
 * The heartbeat recovery test works without the fixture because it has to decide when the server
 * starts. The text test builds coroutines but runs none, so it needs no server.
 */
#include "vantrel/client/coroutines/co_master.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/coroutine/testing/toy_env.h"
#include "common/rpc/server.h"
#include "common/testing/held_port.h"
#include "common/testing/log_capture.h"
#include "vantrel/client/testing/rpc_fakes.h"

namespace zelbo::tolm::vantrel::client {
namespace {

using common::coroutine::test::ToyEnv;
using test::CountRecords;
using test::FakeMaster;
using test::FakeServer;
using test::OnFreshThread;
using test::RunToEnd;
using test::ScopedLogLevel;
using ::zelbo::tolm::test::ScopedCapture;

// The fake and its server are members, and googletest builds a new fixture object for each test,
// so replies set by one test do not reach the next.
class VtlRpcMaster : public ::testing::Test {
 protected:
  void SetUp() override {
    test::UseSettings("");
    // A fatal failure in SetUp makes googletest skip the test body, so addr() is not used with a
    // server that failed to start.
    ASSERT_EQ(0, server_.Start({&master_}));
  }
  // Runs `co` to its end on a thread of its own.
  int Run(std::shared_ptr<common::coroutine::CoroutineBase> co) {
    // No test expects -1, so a run that never assigned r cannot pass as a result.
    int r = -1;
    // The lambda refers to r and co on this stack, so the thread must be finished before Run
    // returns. A new thread also means a new per-thread heartbeat channel cache.
    OnFreshThread([&] {
      ToyEnv env;
      r = RunToEnd(env, std::move(co));
    });
    return r;
  }
  const std::string& addr() const { return server_.addr(); }

  // Members are destroyed in reverse order: server_ goes first, while the service it was given by
  // address still exists.
  FakeMaster master_;
  FakeServer server_;
};

// The request keeps the fs ids in order and the id's low 32 bits; the reply's
// versions are merged in reply order without overwriting, whatever r is.
TEST_F(VtlRpcMaster, HeartbeatSendsItsListInOrderAndMergesVersions) {
  using Versions = std::map<uint32_t, uint64_t>;
  // Row one repeats id 3 in the reply, and the first version, 10, stays. In row two the caller
  // already holds 3 at 9, so 10 is dropped and just id 1 is added. Row three merges despite code
  // 11002.
  const struct {
    uint64_t client_id;
    Versions before;
    int r;
    std::vector<std::pair<uint32_t, uint64_t>> reply;
    Versions after;
  } cases[] = {
      {5, {}, 0, {{3, 10}, {3, 11}}, {{3, 10}}},
      {5, {{3, 9}}, 0, {{3, 10}, {1, 4}}, {{1, 4}, {3, 9}}},
      {(1ull << 32) | 5, {}, 11002, {{3, 10}, {3, 11}}, {{3, 10}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.r);
    ::vantrel::ClientHeartbeatResponse reply;
    reply.set_r(c.r);
    for (const auto& [id, version] : c.reply) {
      auto* v = reply.add_fsversion_list();
      v->set_fs_id(id);
      v->set_version(version);
    }
    master_.heartbeat.Reply(reply);
    // The coroutine writes into this map through its address, so each case works on a copy of its
    // starting versions.
    Versions versions = c.before;
    EXPECT_EQ(c.r, Run(std::make_shared<CoDealClientHeartbeat_Master>(addr(), c.client_id, std::vector<uint32_t>{3, 1},
                                                                      versions)));
    EXPECT_EQ(c.after, versions);
    // The fake lives through the whole loop and its requests pile up, so the current case's
    // request is the last one.
    const auto sent = master_.heartbeat.Requests().back();
    // This holds for the third row too: 2^32 + 5 cut to 32 bits is 5.
    EXPECT_EQ(5u, sent.client_id());
    EXPECT_EQ((std::vector<uint32_t>{3, 1}), std::vector<uint32_t>(sent.fsid_list().begin(), sent.fsid_list().end()));
  }
}

// A heartbeat allows no retry: the one after a heartbeat that found no fs
// master reaches one started on that port since at once, on the same cached
// channel, rather than failing until the channel's reconnect back-off (3 s)
// is over.
TEST(VtlRpcMasterBack, AHeartbeatReachesAnFsMasterStartedAgainAtOnce) {
  test::UseSettings("");
  ::zelbo::tolm::test::HeldPort port;
  // The address is needed before anything listens on it: the first heartbeat must fail there and
  // the server must start there later.
  ASSERT_TRUE(port.ok());
  FakeMaster master;
  common::rpc::Server server;
  ASSERT_EQ(0, server.AddService(&master));
  // Both codes begin at values the checks below reject. took begins at zero and would pass by
  // itself, so it is back that exposes a run cut short.
  int down = 0;
  int back = -1;
  std::chrono::steady_clock::duration took{};
  // Both heartbeats share this thread on purpose. The channel cache belongs to the calling thread,
  // so a second thread would get a fresh channel and miss the case under test.
  OnFreshThread([&] {
    ToyEnv env;
    std::map<uint32_t, uint64_t> versions;
    const auto heartbeat = [&] {
      return RunToEnd(
          env, std::make_shared<CoDealClientHeartbeat_Master>(port.address(), 5, std::vector<uint32_t>{1}, versions));
    };
    down = heartbeat();
    // Returning here leaves back at -1, which fails the test below.
    if (server.Start(port.address(), nullptr) != 0) return;
    // The clock starts once the server is up, so its start-up time is not counted.
    const auto up = std::chrono::steady_clock::now();
    back = heartbeat();
    took = std::chrono::steady_clock::now() - up;
  });
  EXPECT_EQ(error::kErrorChunkClientConnectFail, down);
  EXPECT_EQ(0, back);
  // One second is well under the 3 s back-off. A heartbeat that waits it out fails here; one that
  // gives up early fails on back.
  EXPECT_LT(took, std::chrono::seconds(1));
  // The server is stopped and joined before it and the service it points to leave scope.
  server.Stop(0);
  server.Join();
}

// The grant is copied out only with r = 0 and only when asked for.
TEST_F(VtlRpcMaster, ApplyCopiesTheGrantOnlyOnSuccess) {
  // The braces give the lease length first: {30, 7} is a length of 30 and client id 7, as in the
  // reply. The third row passes no output pointer, so the lease keeps {2, 1} even with code 0.
  const struct {
    int r;
    bool want;
    ClientLeaseInfo after;
  } cases[] = {{0, true, {30, 7}}, {12345, true, {2, 1}}, {0, false, {2, 1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.r);
    ::vantrel::ApplyClientIDResponse reply;
    reply.set_r(c.r);
    reply.set_client_id(7);
    reply.set_lease_length(30);
    reply.set_wwn("ignored");
    master_.apply.Reply(reply);
    ClientLeaseInfo lease{2, 1};
    EXPECT_EQ(c.r, Run(std::make_shared<CoDealApplyClientID_Master>(addr(), "host_1_2", c.want ? &lease : nullptr)));
    EXPECT_EQ(c.after.client_id, lease.client_id);
    EXPECT_EQ(c.after.lease_length, lease.lease_length);
    EXPECT_EQ("host_1_2", master_.apply.Requests().back().wwn());
  }
}

// A description with r = 0 replaces all six fields, the name included; with
// r != 0 nothing.
TEST_F(VtlRpcMaster, FsInfoOverwritesAllSixFieldsOnSuccess) {
  ::vantrel::GetFSInfoResponse reply;
  // The answer's name differs from the fsA asked for, which shows that the name comes from the
  // reply. The numbers all differ, so two swapped fields would be noticed.
  reply.set_fs_name("fsB");
  reply.set_fs_id(4);
  reply.set_data_pool_id(5);
  reply.set_meta_pool_id(6);
  reply.set_fs_version(7);
  reply.set_map_version(8);
  for (int r : {0, 11002}) {
    SCOPED_TRACE(r);
    // Just the code changes between the rounds; the failing reply still carries a full
    // description, so r alone decides the copy.
    reply.set_r(r);
    master_.info.Reply(reply);
    FsInfo info{"old", 40, 50, 60, 70, 80};
    EXPECT_EQ(r, Run(std::make_shared<CoDealGetFSInfo_Master>(addr(), "fsA", &info)));
    const FsInfo want = r == 0 ? FsInfo{"fsB", 4, 5, 6, 7, 8} : FsInfo{"old", 40, 50, 60, 70, 80};
    EXPECT_EQ(want.name, info.name);
    EXPECT_EQ(want.fsid, info.fsid);
    EXPECT_EQ(want.data_pool, info.data_pool);
    EXPECT_EQ(want.meta_pool, info.meta_pool);
    EXPECT_EQ(want.fs_ver, info.fs_ver);
    EXPECT_EQ(want.map_ver, info.map_ver);
    EXPECT_EQ("fsA", master_.info.Requests().back().fs_name());
  }
  reply.set_r(0);
  master_.info.Reply(reply);
  EXPECT_EQ(0, Run(std::make_shared<CoDealGetFSInfo_Master>(addr(), "fsA", nullptr))) << "no place for the answer";
}

// The map is left in the coroutine's response for its owner.
TEST_F(VtlRpcMaster, MapReplyStaysInTheResponse) {
  ::vantrel::GetFsMapResponse reply;
  reply.mutable_fsmap_info()->set_fs_name("fs1");
  reply.mutable_fsmap_info()->set_map_version(7);
  for (int r : {0, 12613}) {
    reply.set_r(r);
    master_.map.Reply(reply);
    // Run receives a copy of this pointer, which keeps the coroutine and its response alive for
    // the checks.
    auto co = std::make_shared<CoDealGetFSMap_Master>(addr(), 9);
    EXPECT_EQ(r, Run(co));
    // The map is there for 12613 as well, so finding one in the response does not mean the call
    // succeeded.
    EXPECT_EQ("fs1", co->response().fsmap_info().fs_name());
    EXPECT_EQ(7u, co->response().fsmap_info().map_version());
    EXPECT_EQ(9u, master_.map.Requests().back().fs_id());
    EXPECT_EQ(co->log_id(), master_.map.LogIds().back()) << "the log id travels with the call";
  }
}

// The argument text is built only for a line that is written: the trace
// line before the call, the warning after a failed one.
TEST_F(VtlRpcMaster, LogLinesAndTheirArgumentsFollowTheLevel) {
  // The log frame calls LogArguments virtually, so this override counts how often a text is really
  // built.
  class CountingMapQuery : public CoDealGetFSMap_Master {
   public:
    using CoDealGetFSMap_Master::CoDealGetFSMap_Master;
    std::string LogArguments() override {
      ++calls;
      return CoDealGetFSMap_Master::LogArguments();
    }
    int calls = 0;
  };
  const std::string start = "Call Master interface 'DealGetFSMap' on host:'" + addr() + "'. (args: fsid=9)";
  const std::string failed =
      "Call Master interface 'DealGetFSMap' on host:'" + addr() + "' failed with r=12613.(args: fsid=9)";
  // At level 0 a failed call writes both lines and builds the text twice. Level 1 drops the trace
  // line, so a successful call builds none; level 4 drops the warning too.
  const struct {
    int level, r;
    int arguments, start_lines, failed_lines;
  } cases[] = {
      {0, 0, 1, 1, 0}, {0, 12613, 2, 1, 1}, {1, 0, 0, 0, 0}, {1, 12613, 1, 0, 1}, {4, 12613, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "level " << c.level << " r " << c.r);
    ::vantrel::GetFsMapResponse reply;
    reply.set_r(c.r);
    master_.map.Reply(reply);
    ScopedCapture capture;
    auto co = std::make_shared<CountingMapQuery>(addr(), 9);
    {
      ScopedLogLevel level(c.level);
      EXPECT_EQ(c.r, Run(co));
    }
    EXPECT_EQ(c.arguments, co->calls);
    EXPECT_EQ(c.start_lines, CountRecords(capture, start, 0));
    EXPECT_EQ(c.failed_lines, CountRecords(capture, failed, 3));
  }
}

// The argument texts of the four calls.
TEST(VtlRpcMasterText, ArgumentTexts) {
  std::map<uint32_t, uint64_t> versions;
  EXPECT_EQ("wwn=host_1_2", CoDealApplyClientID_Master("1.2.3.4:5", "host_1_2", nullptr).LogArguments());
  // The log text shows the full 64-bit id, 4294967301, although the request carries just 5.
  EXPECT_EQ("client_id=4294967301",
            CoDealClientHeartbeat_Master("1.2.3.4:5", (1ull << 32) | 5, {}, versions).LogArguments());
  EXPECT_EQ("fs_name=fs1", CoDealGetFSInfo_Master("1.2.3.4:5", "fs1", nullptr).LogArguments());
  EXPECT_EQ("fsid=9", CoDealGetFSMap_Master("1.2.3.4:5", 9).LogArguments());
  CoDealGetFSMap_Master map("1.2.3.4:5", 9);
  EXPECT_EQ("DealGetFSMap", map.method_name());
  EXPECT_EQ("1.2.3.4:5", map.host());
  EXPECT_EQ("1.2.3.4:5", map.addr());
  // The master frame hands its base no counter name, unlike the metadata-server frame.
  EXPECT_FALSE(map.perf_enabled()) << "master calls record no latency";
}

}  // namespace
}  // namespace zelbo::tolm::vantrel::client
