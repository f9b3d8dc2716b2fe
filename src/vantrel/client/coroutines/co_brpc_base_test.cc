/*
 * Runs real call coroutines against fake servers and checks three things: the result and log
 * records of each outcome, the settings a channel is made with, and when a channel is reused.
 * Channel caches are per thread, so the tests make their calls inside OnFreshThread and look at
 * the caches there, before that thread ends. Log records are counted through a ScopedCapture,
 * which stands in for a direct view of channel creation and cache hits.
 */
#include "vantrel/client/coroutines/co_brpc_base.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/coroutine/testing/toy_env.h"
#include "common/testing/log_capture.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "vantrel/client/client/client_configs.h"
#include "vantrel/client/coroutines/co_master.h"
#include "vantrel/client/testing/rpc_fakes.h"

namespace zelbo::tolm::vantrel::client {
namespace {

using common::coroutine::CoroutineBase;
using common::coroutine::test::ToyEnv;
using test::ApplyOnlyMaster;
using test::CountRecords;
using test::FakeMaster;
using test::FakeMds;
using test::FakeServer;
using test::OnFreshThread;
using test::RunToEnd;
using test::ScopedLogLevel;
using ::zelbo::tolm::test::ScopedCapture;

// The level of the TLOG_TRACE records. The cache tests lower the log level to it, because they
// count channel creations and cache matches by those records.
constexpr int kTrace = 0;

::vantrel::GetFSInfoResponse InfoReply(int r) {
  ::vantrel::GetFSInfoResponse reply;
  // Only r varies. The name and id are fixed, and OutcomeTable compares them with info after its
  // last row.
  reply.set_r(r);
  reply.set_fs_name("fs1");
  reply.set_fs_id(3);
  return reply;
}

std::shared_ptr<CoDealClientHeartbeat_Master> Heartbeat(const std::string& addr, std::map<uint32_t, uint64_t>& out) {
  return std::make_shared<CoDealClientHeartbeat_Master>(addr, 5, std::vector<uint32_t>{1}, out);
}

// What a call ends with, and what it logs, by outcome.
TEST(VtlRpcCall, OutcomeTable) {
  test::UseSettings("");
  FakeMaster master;
  FakeServer master_server;
  ASSERT_EQ(0, master_server.Start({&master}));
  ApplyOnlyMaster apply_only;
  FakeServer apply_only_server;
  ASSERT_EQ(0, apply_only_server.Start({&apply_only}));
  FakeMds mds;
  FakeServer mds_server;
  ASSERT_EQ(0, mds_server.Start({&mds}));
  std::map<uint32_t, uint64_t> versions;
  FsInfo info;

  // make runs inside the loop, right before its call, so a row can script the fake server for
  // itself. What it scripts stays set for the rows after it.
  struct Row {
    const char* name;
    std::function<std::shared_ptr<CoroutineBase>()> make;
    int result;
    int failed_records;      // "Send BRPC Request failed!"
    int no_channel_records;  // "Failed to get BRPC Channel"
  };
  // A missing channel, an unserved service, a time-out and a reply that does not parse all end in
  // 12308, while an unserved method gives 11301. A nonzero r in a good reply is passed through as
  // the result and logs no failure.
  const Row rows[] = {
      {"no channel, quiet",
       [&] {
         // The quiet flag changes only the log: the next row makes the same call without it and
         // expects the same 12308 plus one record.
         auto co = std::make_shared<CoDealGetFSInfo_Master>("h:1", "fs1", &info);
         co->set_quiet_channel(true);
         return co;
       },
       12308, 0, 0},
      {"no channel", [&] { return std::make_shared<CoDealGetFSInfo_Master>("h:1", "fs1", &info); }, 12308, 0, 1},
      {"method not served", [&] { return Heartbeat(apply_only_server.addr(), versions); }, 11301, 1, 0},
      {"the served method of that service",
       [&] { return std::make_shared<CoDealApplyClientID_Master>(apply_only_server.addr(), "w", nullptr); }, 0, 0, 0},
      {"service not served", [&] { return std::make_shared<CoDealGetFSInfo_Master>(mds_server.addr(), "fs1", &info); },
       12308, 1, 0},
      {"server sleeps past the time-out",
       [&] {
         // No later row sends a heartbeat, so the delay touches this row alone.
         master.heartbeat.Delay(1300);  // the heartbeat's time-out is 1000 ms
         return Heartbeat(master_server.addr(), versions);
       },
       12308, 1, 0},
      {"reply r = 12613",
       [&] {
         master.info.Reply(InfoReply(12613));
         return std::make_shared<CoDealGetFSInfo_Master>(master_server.addr(), "fs1", &info);
       },
       12613, 0, 0},
      {"reply that does not parse",
       [&] {
         master.info.Reply(InfoReply(0));
         master.info.Garble(2);
         return std::make_shared<CoDealGetFSInfo_Master>(master_server.addr(), "fs1", &info);
       },
       12308, 1, 0},
      {"r = 0",
       [&] {
         // Only the garbling is undone here. The reply with r = 0 is the one the row before has
         // set, so these two rows must keep their order.
         master.info.Garble(0);
         return std::make_shared<CoDealGetFSInfo_Master>(master_server.addr(), "fs1", &info);
       },
       0, 0, 0},
  };
  OnFreshThread([&] {
    {
      // The heartbeat's channel (cached per thread) is connected first, so
      // that its 1000 ms time-out covers only the call on a loaded machine.
      ScopedCapture warm_up;
      // A result of 11301 shows that the server has answered, so the channel is connected and the
      // loop can stop. This has to happen on the thread that runs the rows, since another thread
      // would fill a cache of its own.
      for (int i = 0; i < 20; ++i) {
        ToyEnv env;
        if (RunToEnd(env, Heartbeat(apply_only_server.addr(), versions)) == 11301) break;
      }
    }
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      ScopedCapture capture;
      ToyEnv env;
      EXPECT_EQ(row.result, RunToEnd(env, row.make()));
      EXPECT_EQ(row.failed_records, CountRecords(capture, "Send BRPC Request failed! err=", 4));
      EXPECT_EQ(row.no_channel_records, CountRecords(capture, "Failed to get BRPC Channel for addr=h:1.", 3));
    }
  });
  // These values come from the replies served in the table; the last row is a success and leaves
  // them in info.
  EXPECT_EQ("fs1", info.name);
  EXPECT_EQ(3u, info.fsid);
}

// The field order is that of the braced expectations and of Describe: {10000, 1000, 0} is a 10000
// ms time-out, a 1000 ms connect time-out and no retries, printed as "10000/1000/0".
struct ChannelSettings {
  int32_t timeout_ms, connect_timeout_ms, max_retry;
  friend bool operator==(const ChannelSettings&, const ChannelSettings&) = default;
};

ChannelSettings Of(const common::rpc::Channel& channel) {
  return {channel.options().timeout_ms, channel.options().connect_timeout_ms, channel.options().max_retry};
}

std::string Describe(const ChannelSettings& s) {
  return std::to_string(s.timeout_ms) + "/" + std::to_string(s.connect_timeout_ms) + "/" + std::to_string(s.max_retry);
}

// A heartbeat and a map query to one master, from one thread: "" when each
// went through a channel of its own cache with the given settings.
std::string TwoChannelsToOneMaster(const ClientSettings& settings, const ChannelSettings& general,
                                   const ChannelSettings& heartbeat) {
  FakeMaster master;
  FakeServer server;
  if (server.Start({&master}) != 0) return "no server";
  // Mismatches are gathered as text on the fresh thread and handed back, so the caller can compare
  // with "" and see every difference in one message.
  std::string what;
  OnFreshThread([&] {
    test::SettingsEnv env(settings);
    std::map<uint32_t, uint64_t> versions;
    // Kept in a variable because its ChanelCache() is asked for after the run; the map query uses
    // the shared cache and needs no such handle.
    auto hb = Heartbeat(server.addr(), versions);
    if (RunToEnd(env, hb) != 0) what += "heartbeat failed; ";
    if (RunToEnd(env, std::make_shared<CoDealGetFSMap_Master>(server.addr(), 1)) != 0) what += "map query failed; ";
    ChannelCache& shared = GetChanelCache();
    ChannelCache& own = hb->ChanelCache();
    // Both entries must be known to exist before the lines below use operator[], which would
    // insert an empty pointer for a missing address and then dereference it.
    if (shared.size() != 1 || own.size() != 1 || !shared.count(server.addr()) || !own.count(server.addr())) {
      what += "not one channel in each cache; ";
      return;
    }
    if (shared[server.addr()] == own[server.addr()]) what += "one channel for both; ";
    if (!(Of(*shared[server.addr()]) == general)) what += "general " + Describe(Of(*shared[server.addr()])) + "; ";
    if (!(Of(*own[server.addr()]) == heartbeat)) what += "heartbeat " + Describe(Of(*own[server.addr()])) + "; ";
  });
  return what;
}

TEST(VtlRpcChannel, HeartbeatsHaveTheirOwnChannelAndSettings) {
  EXPECT_EQ("", TwoChannelsToOneMaster(test::SettingsFromText(""), {10000, 1000, 0}, {1000, 1000, 0})) << "defaults";
}

// The settings as the channels get them: a general time-out key of 0 falls
// back on the chunk masters' time-out, a heartbeat key of 0 stays 0.
TEST(VtlRpcChannel, SettingsReachTheChannels) {
  // In the second case the nonzero keys win over 4321. In the third, 99999999999 is more than an
  // int holds, so the channel gets INT_MAX, while the keys left out keep 1000 and 0.
  const struct {
    const char* text;
    int64_t cm_rpc_timeout_ms;
    ChannelSettings general, heartbeat;
  } cases[] = {
      {"vtl_client_brpc_timeout_ms = 0\nvtl_client_brpc_connect_timeout_ms = 0\nvtl_client_brpc_max_retry = 2\n"
       "vtl_client_heartbeat_timeout_ms = 0\nvtl_client_heartbeat_connect_timeout_ms = 0\n"
       "vtl_client_heartbeat_max_retry = 1\n",
       4321,
       {4321, 4321, 2},
       {0, 0, 1}},
      {"vtl_client_brpc_timeout_ms = 3000\nvtl_client_brpc_connect_timeout_ms = 700\n"
       "vtl_client_heartbeat_timeout_ms = 400\nvtl_client_heartbeat_connect_timeout_ms = 300\n",
       4321,
       {3000, 700, 0},
       {400, 300, 0}},
      {"vtl_client_brpc_timeout_ms = 99999999999\n", 10000, {INT_MAX, 1000, 0}, {1000, 1000, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ClientSettings settings = test::SettingsFromText(std::string("[vantrel_client]\n") + c.text);
    // Set on the parsed settings directly, as it is an option and not one of the keys in the text.
    settings.options.cm_rpc_timeout_ms = c.cm_rpc_timeout_ms;
    EXPECT_EQ("", TwoChannelsToOneMaster(settings, c.general, c.heartbeat));
  }
}

// One channel per thread and address text: the second call finds it.
TEST(VtlRpcChannel, CacheKeepsOneChannelPerThreadAndAddress) {
  test::UseSettings("");
  ScopedLogLevel level(kTrace);
  FakeMaster master;
  FakeServer server;
  ASSERT_EQ(0, server.Start({&master}));
  const std::string& addr = server.addr();
  // Holds the first thread's channel beyond that thread's end. Otherwise its memory could be
  // reused for the second thread's channel, and the comparison of the two pointers would prove
  // nothing.
  std::shared_ptr<common::rpc::Channel> first_thread;
  OnFreshThread([&] {
    ScopedCapture capture;
    ToyEnv env;
    EXPECT_EQ(0, RunToEnd(env, std::make_shared<CoDealGetFSMap_Master>(addr, 1)));
    // Checked with count first, since operator[] on a missing address would add an empty entry.
    ASSERT_EQ(1u, GetChanelCache().count(addr));
    first_thread = GetChanelCache()[addr];
    EXPECT_EQ(0, RunToEnd(env, std::make_shared<CoDealGetFSInfo_Master>(addr, "fs1", nullptr)));
    EXPECT_EQ(1u, GetChanelCache().size());
    EXPECT_EQ(first_thread, GetChanelCache()[addr]) << "another method to the same server shares the channel";
    // Two calls were made: the first creates the channel and the second finds it, hence one record
    // of each kind.
    EXPECT_EQ(1, CountRecords(capture, "Create new BRPC Channel. addr='" + addr + "'", 0));
    EXPECT_EQ(1, CountRecords(capture, "BRPC Channel cache matched. addr='" + addr + "'", 0));
  });
  OnFreshThread([&] {
    ToyEnv env;
    EXPECT_EQ(0, RunToEnd(env, std::make_shared<CoDealGetFSMap_Master>(addr, 1)));
    ASSERT_EQ(1u, GetChanelCache().count(addr));
    EXPECT_NE(first_thread, GetChanelCache()[addr]) << "each thread has channels of its own";
  });
}

// Only "a.b.c.d:port" texts get a channel; any other fails the call with
// 12308, is not cached, and is tried again by the next call.
TEST(VtlRpcChannel, RefusedAddressesGetNoChannel) {
  test::UseSettings("");
  const char* refused[] = {"unix:/tmp/s", "dns:///h:1",  "h:1",         "1.2.3.4:0",   "1.2.3.4:70000", "",
                           "1.2.3.4",     "1.2.3.4:080", " 1.2.3.4:80", "1.2.3.4:80 ", "1.2.3:80",      "[::1]:80",
                           "1.2.3.4:-1"};
  OnFreshThread([&] {
    for (const char* addr : refused) {
      SCOPED_TRACE(addr);
      ScopedCapture capture;
      ToyEnv env;
      for (int call = 0; call < 2; ++call) {
        auto co = std::make_shared<CoDealGetFSMap_Master>(addr, 1);
        // Silences the record about the missing channel; the warning from CreateNewChanel is still
        // written and is counted below.
        co->set_quiet_channel(true);
        EXPECT_EQ(12308, RunToEnd(env, co));
        EXPECT_EQ(0u, GetChanelCache().count(addr));
      }
      // Two records for two calls show that the refusal itself is not remembered.
      EXPECT_EQ(2, CountRecords(capture, "Init BRPC channel failed with r=-1. server_addr=" + std::string(addr), 3))
          << "each call tries again";
    }
    EXPECT_TRUE(GetChanelCache().empty());
  });
}

// With the cache off every call makes, uses and drops a channel of its own.
TEST(VtlRpcChannel, CacheOffMakesAChannelPerCall) {
  const ClientSettings settings =
      test::SettingsFromText("[vantrel_client]\nvtl_client_enable_brpc_channel_cache = false\n");
  ScopedLogLevel level(kTrace);
  FakeMaster master;
  FakeServer server;
  ASSERT_EQ(server.Start({&master}), 0);
  std::string what;
  OnFreshThread([&] {
    ScopedCapture capture;
    test::SettingsEnv env(settings);
    std::map<uint32_t, uint64_t> versions;
    // One heartbeat and two map queries follow, so both the heartbeat's own cache and the shared
    // one are put to the test.
    auto hb = Heartbeat(server.addr(), versions);
    for (int i = 0; i < 2; ++i) {
      if (RunToEnd(env, std::make_shared<CoDealGetFSMap_Master>(server.addr(), 1)) != 0) what += "call failed; ";
    }
    if (RunToEnd(env, hb) != 0) what += "heartbeat failed; ";
    if (!GetChanelCache().empty() || !hb->ChanelCache().empty()) what += "a cache holds a channel; ";
    // Three calls to one address make three channels: two for the map queries and one for the
    // heartbeat. With caching on it would be two, one in each cache.
    if (CountRecords(capture, "Create new BRPC Channel. addr='" + server.addr() + "'", 0) != 3)
      what += "not one new channel per call; ";
    if (CountRecords(capture, "BRPC Channel cache matched.", 0) != 0) what += "a cache was used; ";
  });
  EXPECT_EQ(what, "");
}

}  // namespace
}  // namespace zelbo::tolm::vantrel::client
