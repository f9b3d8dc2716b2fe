#include "store/client/common/chunkmasterclient/chunk_master_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "chunk_master.pb.h"
#include "common/error.h"
#include "common/testing/log_capture.h"
#include "common/testing/wait_until.h"
#include "store/client/chunkclient/testing/client_test_util.h"
#include "store/client/common/chunk_client_options.h"
#include "store/client/common/chunkmasterclient/testing/scripted_chunk_master.h"
#include "store/client/common/inflight_calls.h"
#include "tools/chunkstore_standin/store_client/testing/start_standin.h"

namespace zelbo::tolm::store::cc {
namespace {

using test::Delivered;
using test::LinesWith;
using test::ScriptedChunkMaster;
using test::StartStandin;
using test::TestOptions;
using zelbo::tolm::test::ScopedCapture;

// The client returns error codes as negative integers, so the constants are negated once here. The
// log checks further down tie kNotLeader to -12204.
constexpr int kConnectFail = -error::kErrorChunkClientConnectFail;
constexpr int kNotLeader = -error::kErrorCmNotLeader;

TEST(ChunkMasterClientInit, TakesOnlyLiteralAddresses) {
  const struct {
    std::vector<std::string> masters;
    int ret;
  } cases[] = {
      {{"127.0.0.1:7000", "127.0.0.2:7001"}, 0},
      {{}, -error::kErrorChunkClientWrongParameters},
      {{"127.0.0.1:7000", "dns:localhost:7000"}, kConnectFail},
      {{"unix:/tmp/chunkmaster.sock"}, kConnectFail},
      {{"localhost:7000"}, kConnectFail},
      {{"127.0.0.1"}, kConnectFail},
      {{" 127.0.0.1:7000"}, kConnectFail},
      {{"0.0.0.0:7000"}, kConnectFail},
  };
  // Client and capture are made anew for each row, so neither an address nor a log line of one row
  // can count in the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.masters));
    ScopedCapture capture;
    ChunkMasterClient client;
    ChunkClientOptions options = TestOptions(c.masters);
    EXPECT_EQ(client.Init(&options), c.ret);
    EXPECT_EQ(client.inited(), c.ret == 0);
    if (c.ret == 0) {
      EXPECT_EQ(client.master_addrs(), c.masters);
    } else {
      EXPECT_TRUE(client.master_addrs().empty());
      EXPECT_TRUE(client.ProbeOrder().empty());
    }
    if (c.ret == kConnectFail) {
      EXPECT_EQ(LinesWith(capture, "cm_clientimpl_init : chunkmasterclientimpl init failed").size(), 1u);
    }
    // The empty list has a message of its own and another code, so this line is expected once for
    // that row and not at all for the others.
    EXPECT_EQ(LinesWith(capture, "empty master list").size(), c.masters.empty() ? 1u : 0u);
  }
}

TEST(ChunkMasterClientInit, SecondInitChangesNothingButAnEmptyListIsStillRefused) {
  ChunkMasterClient client;
  ChunkClientOptions first = TestOptions({"127.0.0.1:7000"});
  ASSERT_EQ(client.Init(&first), 0);

  // The capture starts after the first Init, so the counts below cover just the two repeated ones.
  ScopedCapture capture;
  ChunkClientOptions other = TestOptions({"127.0.0.2:7000", "127.0.0.3:7000"});
  EXPECT_EQ(client.Init(&other), 0);
  EXPECT_EQ(LinesWith(capture, "cm_clientimpl already init ").size(), 1u);
  EXPECT_EQ(client.master_addrs(), std::vector<std::string>{"127.0.0.1:7000"});

  // The check for an empty list comes before the check for an earlier Init: an initialised client
  // refuses the empty list, where it answered 0 to a list with addresses. It stays initialised
  // with its first master.
  ChunkClientOptions empty = TestOptions({});
  EXPECT_EQ(client.Init(&empty), -error::kErrorChunkClientWrongParameters);
  EXPECT_EQ(LinesWith(capture, "empty master list").size(), 1u);
  EXPECT_TRUE(client.inited());
}

TEST(ChunkMasterClientLeader, ProbesInAddressOrderAndStopsAtTheFirstLeader) {
  auto store = StartStandin(/*followers=*/1);
  const std::string e0 = store->master_addresses()[0].as_str();
  const std::string e1 = store->master_addresses()[1].as_str();
  // Which of the two endpoints sorts first is not known beforehand, so the test sorts them as
  // strings, the order in which ProbeOrder() is expected to walk.
  const std::string low = std::min(e0, e1);
  const std::string high = std::max(e0, e1);
  // The lower-sorting endpoint leads; it is configured second.
  ASSERT_EQ(store->MoveLeader(low == e0 ? 0 : 1), "");
  // The counter object is shared with the client, so that the test can see below when the
  // completions of the asynchronous probe have ended.
  auto calls = std::make_shared<InflightCalls>();
  ChunkMasterClient client(calls);
  ChunkClientOptions options = TestOptions({high, low});
  ASSERT_EQ(client.Init(&options), 0);
  EXPECT_EQ(client.master_addrs(), (std::vector<std::string>{high, low}));
  // Two orders live side by side. master_addrs() keeps the configured one, and cur_master() is an
  // index into it, so `high` is 0 and `low` is 1. ProbeOrder() is sorted and decides just who is
  // asked first.
  EXPECT_EQ(client.ProbeOrder(), (std::vector<std::string>{low, high}));

  // Before any probe the calls go to the first configured master, which
  // follows: its answer passes through, and the current master stays.
  ::store::PoolListResponse pools;
  EXPECT_EQ(client.ListPoolsInfo(&pools), kNotLeader);
  EXPECT_EQ(client.cur_master(), 0u);

  ScopedCapture capture;
  client.AskChunkMasterSync();
  EXPECT_EQ(store->CallCount("ask"), 1);  // the leader came first; the follower was not asked
  EXPECT_EQ(client.cur_master(), 1u);
  EXPECT_EQ(LinesWith(capture, " Leader ChunkMaster Address=" + low).size(), 1u);
  // The response was already used for the refused call above, so it is emptied before it takes the
  // leader's pools.
  pools.Clear();
  EXPECT_EQ(client.ListPoolsInfo(&pools), 0);
  EXPECT_EQ(pools.pool_infos_size(), 2);

  // Now the higher one leads: the walk asks the lower first, in vain.
  ASSERT_EQ(store->MoveLeader(low == e0 ? 1 : 0), "");
  client.AskChunkMasterSync();
  // The count runs on over the whole test: 1 from the first walk, plus one for the follower `low`
  // and one for the leader `high`, makes 3.
  EXPECT_EQ(store->CallCount("ask"), 3);
  EXPECT_EQ(client.cur_master(), 0u);
  EXPECT_EQ(LinesWith(capture, " Ask leader Failed, Reason= address=" + low).size(), 1u);
  // A probe call that fails is passed over the same way, with its reason.
  store->SetReplyCode("ask", error::kErrorCmNotLeader, 1);
  // The prepared code meets the first ask of this walk, the one to `low`. The second ask reaches
  // the leader `high` as usual, so the count goes from 3 to 5 and the current master stays at
  // index 0.
  client.AskChunkMasterSync();
  EXPECT_EQ(store->CallCount("ask"), 5);
  EXPECT_EQ(client.cur_master(), 0u);
  EXPECT_EQ(LinesWith(capture, " Ask leader Failed, Reason=chunkmaster is not leader address=" + low).size(), 1u);

  // The asynchronous probe asks both and reports the leader only.
  Delivered<std::string> leaders;
  // The callback owns the response and has to delete it. It captures `leaders` by reference, which
  // is why the test waits below for both completions before it ends.
  client.AskChunkMaster([&](::store::AskChunkMasterResponse* rsp, std::string addr) {
    EXPECT_TRUE(rsp->success());
    delete rsp;
    leaders.Set(addr);
  });
  EXPECT_EQ(leaders.Wait(), high);
  // Both completions ran; the follower's answer was dropped.
  ASSERT_TRUE(common::test::WaitUntil([&] { return calls->started() == 2 && calls->in_flight() == 0; }));
  // Both masters were asked, 5 + 2 = 7. The count and the list of leaders are read after
  // in_flight() fell to 0, so a late second callback could not slip past the checks.
  EXPECT_EQ(store->CallCount("ask"), 7);
  EXPECT_EQ(leaders.All(), std::vector<std::string>{high});
}

TEST(ChunkMasterClientLeader, NoLeaderKeepsTheFirstMaster) {
  ScriptedChunkMaster follower;
  follower.SetLeader(false);
  test::DeadAddresses dead(2);
  // This is a reference into `dead`, which therefore has to live as long as the table and the loop
  // that use it.
  const std::vector<std::string>& gone = dead.addresses();
  const struct {
    const char* name;
    std::vector<std::string> masters;
  } cases[] = {
      {"none reachable", gone},
      {"a follower and one gone", {follower.address(), gone[0]}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkMasterClient client;
    ChunkClientOptions options = TestOptions(c.masters, 300);
    ASSERT_EQ(client.Init(&options), 0);
    ScopedCapture capture;
    client.AskChunkMasterSync();
    EXPECT_EQ(client.cur_master(), 0u);
    // One line per master, naming it, then the warning.
    EXPECT_EQ(LinesWith(capture, " Ask leader Failed, Reason=").size(), 2u);
    for (const std::string& m : c.masters) EXPECT_EQ(LinesWith(capture, " address=" + m).size(), 1u) << m;
    const auto records = capture.Records();
    // back() on an empty list is undefined, so the test stops here if nothing was logged. The
    // warning has to be the last record, after the lines of the single masters.
    ASSERT_FALSE(records.empty());
    EXPECT_NE(records.back().message.find(" No leader ChunkMaster Found"), std::string::npos);
    EXPECT_EQ(records.back().severity, 3);
  }
  // A follower's answer is no failed call: its reason is empty.
  ChunkMasterClient client;
  ChunkClientOptions options = TestOptions({follower.address()});
  ASSERT_EQ(client.Init(&options), 0);
  ScopedCapture capture;
  client.AskChunkMasterSync();
  EXPECT_EQ(LinesWith(capture, " Ask leader Failed, Reason= address=" + follower.address()).size(), 1u);
}

// The steps share one client and build on each other, so their order matters: each starts from the
// current master and the address list that the step before left. The client begins at index 0,
// which is `a`.
TEST(ChunkMasterClientLeader, SetCurrentMasterTable) {
  const std::string a = "127.0.0.1:7001";
  const std::string b = "127.0.0.1:7002";
  const std::string c = "127.0.0.1:7003";
  ChunkMasterClient client;
  // `a` twice: two channels, one probe.
  ChunkClientOptions options = TestOptions({a, b, a});
  ASSERT_EQ(client.Init(&options), 0);
  EXPECT_EQ(client.ProbeOrder(), (std::vector<std::string>{a, b}));

  const struct {
    std::string addr;
    // 1 means the address is now the current master, even when it was so before. 0 means it was
    // refused.
    int ret;
    // Index into master_addrs() after the step. For the repeated `a`, held at 0 and 2, the lower
    // index is expected; `c` is appended behind three entries and so gets 3.
    uint32_t cur;
    size_t masters;
    // A line is logged when the current master moves. Naming the current one again and naming a
    // refused address both stay silent.
    bool logs_update;
  } steps[] = {
      {a, 1, 0, 3, false},                     // the current one
      {b, 1, 1, 3, true},                      // a known one
      {a, 1, 0, 3, true},                      // the first of a repeated address
      {c, 1, 3, 4, true},                      // a new one is appended
      {"dns:cm.example:7004", 0, 3, 4, true},  // no literal address: nothing changes
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.addr);
    ScopedCapture capture;
    EXPECT_EQ(client.SetCMCurMaster(s.addr), s.ret);
    EXPECT_EQ(client.cur_master(), s.cur);
    EXPECT_EQ(client.master_addrs().size(), s.masters);
    EXPECT_EQ(LinesWith(capture, " chunkmaster addr update, new_addr=" + s.addr).size(), s.logs_update ? 1u : 0u);
  }
  EXPECT_EQ(client.GetCMChannelFIP(3), c);
  // Four channels give three probes, since the second `a` is still left out after `c` was
  // appended.
  EXPECT_EQ(client.ProbeOrder(), (std::vector<std::string>{a, b, c}));
}

// Each data call once, synchronous or asynchronous; `done` gets the result
// and whether the callback saw the caller's response.
using DataCall = std::function<void(ChunkMasterClient&, Delivered<std::pair<int, bool>>&)>;

// Builds the callback for the asynchronous entries of the table. It holds `done` by reference, so
// `done` must live until the callback has run, and `mine` is the pointer that was handed to the
// call.
template <typename Rsp>
auto Reply(Delivered<std::pair<int, bool>>& done, Rsp* mine) {
  return [&done, mine](int ret, Rsp* rsp, void* ctx) {
    // The pointers are compared before the delete, while `rsp` still is a valid pointer. The flag
    // is true just when both the caller's response and its user pointer came back. After Set the
    // waiter may go on and drop `done`, and the lambda touches it no more.
    done.Set({ret, rsp == mine && ctx == &done});
    delete rsp;
  };
}

// The table is a function-local static, built at the first call and shared by the tests that walk
// it. The entries keep no state of their own; client and `done` are passed in.
const std::vector<std::pair<std::string, DataCall>>& DataCalls() {
  static const std::vector<std::pair<std::string, DataCall>> calls = {
      {"ListPoolsInfo",
       [](ChunkMasterClient& c, auto& done) {
         ::store::PoolListResponse rsp;
         // A synchronous call has no callback to check, so the flag is simply true and the result
         // is there before the entry returns.
         done.Set({c.ListPoolsInfo(&rsp), true});
       }},
      {"GetCapicityInfo",
       [](ChunkMasterClient& c, auto& done) {
         ::store::PoolCapacityResponse rsp;
         done.Set({c.GetCapicityInfo({1, 2}, &rsp), true});
       }},
      {"AllocChunk",
       [](ChunkMasterClient& c, auto& done) {
         ::store::ChunkAllocResponse rsp;
         done.Set({c.AllocChunk(1, 1, 2, &rsp), true});
       }},
      {"GetCDMAP",
       [](ChunkMasterClient& c, auto& done) {
         ::store::ChunkDistributionMapResponse rsp;
         done.Set({c.GetCDMAP(0, 1, &rsp), true});
       }},
      {"AioListPoolsInfo",
       [](ChunkMasterClient& c, auto& done) {
         auto* rsp = new ::store::PoolListResponse;
         // The 0 says just that the call was started. Its result comes through Reply, which also
         // frees the response, hence the allocation with new.
         EXPECT_EQ(c.AioListPoolsInfo(rsp, Reply(done, rsp), &done), 0);
       }},
      {"AioGetPoolsCap",
       [](ChunkMasterClient& c, auto& done) {
         auto* rsp = new ::store::PoolCapacityResponse;
         EXPECT_EQ(c.AioGetPoolsCap({1}, rsp, Reply(done, rsp), &done), 0);
       }},
      {"AioAllocChunk",
       [](ChunkMasterClient& c, auto& done) {
         auto* rsp = new ::store::ChunkAllocResponse;
         EXPECT_EQ(c.AioAllocChunk(1, 1, 2, rsp, Reply(done, rsp), &done), 0);
       }},
      {"AioGetCDMAP",
       [](ChunkMasterClient& c, auto& done) {
         auto* rsp = new ::store::ChunkDistributionMapResponse;
         EXPECT_EQ(c.AioGetCDMAP(0, 1, rsp, Reply(done, rsp), &done), 0);
       }},
      {"AioGetClusterInfo",
       [](ChunkMasterClient& c, auto& done) {
         auto* rsp = new ::store::ClusterInfoResponse;
         EXPECT_EQ(c.AioGetClusterInfo(rsp, Reply(done, rsp), &done), 0);
       }},
  };
  return calls;
}

// Every data call ends with `ret` and hands the callback the caller's
// response.
void ExpectEveryCall(ChunkMasterClient& client, int ret) {
  for (const auto& [name, call] : DataCalls()) {
    SCOPED_TRACE(name);
    // A new Delivered for each entry keeps the answer of one call from being taken for that of the
    // next. Wait makes synchronous and asynchronous entries look alike here.
    Delivered<std::pair<int, bool>> done;
    call(client, done);
    EXPECT_EQ(done.Wait(), std::make_pair(ret, true));
  }
}

TEST(ChunkMasterClientCalls, AMastersCodeComesBackNegated) {
  // Calls go to the current master only: here a follower, which answers
  // every data call with 12204.
  auto store = StartStandin(/*followers=*/1);
  ChunkMasterClient client;
  // The follower, index 1 of the store's masters, is the one address configured. The client has no
  // leader to turn to, and the current master stays at index 0.
  ChunkClientOptions options = TestOptions({store->master_addresses()[1].as_str()});
  ASSERT_EQ(client.Init(&options), 0);
  ScopedCapture capture;
  ExpectEveryCall(client, kNotLeader);
  EXPECT_EQ(client.cur_master(), 0u);
  EXPECT_EQ(LinesWith(capture, "cm_clientimpl_listpool :listpool failed, errorcode= -12204").size(), 1u);
  // The synchronous and the asynchronous map query log the same text, hence 2. The other texts
  // here belong to one form of their query and are expected once.
  EXPECT_EQ(LinesWith(capture, "cm_clientimpl_getcdmap :getcdmap failed, errorcode= -12204").size(), 2u);
  EXPECT_EQ(LinesWith(capture, "get pools capacity info failed, ret=-12204").size(), 1u);
  EXPECT_EQ(LinesWith(capture, "get cluster info failed, ret=-12204").size(), 1u);
  // The synchronous capacity query returns the code without a log.
  EXPECT_EQ(LinesWith(capture, "capacity").size(), 1u);
}

TEST(ChunkMasterClientCalls, TheLeaderAnswers) {
  auto store = StartStandin();
  ChunkMasterClient client;
  ChunkClientOptions options = TestOptions({store->master_address().as_str()});
  ASSERT_EQ(client.Init(&options), 0);
  ExpectEveryCall(client, 0);
  ::store::ChunkDistributionMapResponse map;
  // The arguments are the map version held and the pool id, so this asks for the map of pool 2
  // while holding version 0.
  ASSERT_EQ(client.GetCDMAP(0, 2, &map), 0);
  EXPECT_EQ(map.cdmap().pool().pool_id(), 2u);
  EXPECT_NE(map.cdmap().cdmap_ver(), 0u);
}

TEST(ChunkMasterClientCalls, AStoppedMasterFailsEveryCallWithConnectFail) {
  test::DeadAddresses gone(1);
  ChunkMasterClient client;
  ChunkClientOptions options = TestOptions(gone.addresses(), 300);
  ASSERT_EQ(client.Init(&options), 0);
  ScopedCapture capture;
  ExpectEveryCall(client, kConnectFail);
  EXPECT_EQ(LinesWith(capture, "cm_clientimpl_listpool :Fail to send PoolListRequest ").size(), 1u);
  EXPECT_EQ(LinesWith(capture, "cm_clientimpl_getcdmap :Fail to send CDMAPRequest, ").size(), 1u);
  EXPECT_EQ(LinesWith(capture, "Fail to send ClusterInfoRequest, ").size(), 1u);
}

// A callback that frees the response and reports the result.
auto Freeing(Delivered<int>& done) {
  // The response type is left open with auto*, so one helper serves the map and the alloc calls.
  // The response is freed before Set, so it is gone when the waiter wakes up.
  return [&done](int ret, auto* rsp, void*) {
    delete rsp;
    done.Set(ret);
  };
}

TEST(ChunkMasterClientCalls, RequestsCarryTheirFieldsAndLogIds) {
  ScriptedChunkMaster master;
  // A thread of its own: its log ids start at 0.
  std::thread([&] {
    ChunkMasterClient client;
    ChunkClientOptions options = TestOptions({master.address()});
    // An ASSERT leaves just the function it stands in, here the lambda. The test body goes on
    // after the join and then fails on the list of recorded calls.
    ASSERT_EQ(client.Init(&options), 0);
    // Starts one asynchronous call and waits for its answer before the next begins. Without the
    // wait, the order of the recorded calls and of their log ids would be open.
    auto wait_async = [](auto start) {
      Delivered<int> done;
      start(done);
      EXPECT_EQ(done.Wait(), 0);
    };
    client.AskChunkMasterSync();
    wait_async([&](Delivered<int>& done) {
      auto* rsp = new ::store::ChunkDistributionMapResponse;
      client.AioGetCDMAP(7, 3, rsp, Freeing(done), nullptr);
    });
    ::store::ChunkDistributionMapResponse map;
    EXPECT_EQ(client.GetCDMAP(7, 3, &map), 0);
    wait_async([&](Delivered<int>& done) {
      client.AskChunkMaster([&done](::store::AskChunkMasterResponse* rsp, std::string) {
        delete rsp;
        done.Set(0);
      });
    });
    ::store::ChunkAllocResponse alloc;
    EXPECT_EQ(client.AllocChunk(5, 3, 4, &alloc), 0);
    wait_async([&](Delivered<int>& done) {
      auto* rsp = new ::store::ChunkAllocResponse;
      client.AioAllocChunk(6, 3, 2, rsp, Freeing(done), nullptr);
    });
    ::store::PoolCapacityResponse cap;
    EXPECT_EQ(client.GetCapicityInfo({4, 1}, &cap), 0);
  }).join();

  // The calls are read after the join, so the list is complete.
  const auto calls = master.Calls();
  std::vector<std::string> methods;
  std::vector<uint64_t> data_log_ids;
  for (const auto& c : calls) {
    methods.push_back(c.method);
    if (c.method != "ask") data_log_ids.push_back(c.log_id);
  }
  EXPECT_EQ(methods, (std::vector<std::string>{"ask", "map", "map", "ask", "alloc", "alloc", "pool_cap"}));
  // Synchronous and asynchronous data calls draw from one counter: the two map queries take 0 and
  // 1, the two allocations 2 and 3, the capacity query 4. The leader probes in between take no
  // number and carry 0.
  EXPECT_EQ(data_log_ids, (std::vector<uint64_t>{0, 1, 2, 3, 4}));
  for (const auto& c : master.Calls("ask")) EXPECT_EQ(c.log_id, 0u);

  const auto maps = master.Calls("map");
  ASSERT_EQ(maps.size(), 2u);
  ::store::ChunkDistributionMapRequest async_map;
  ::store::ChunkDistributionMapRequest sync_map;
  ASSERT_TRUE(async_map.ParseFromString(maps[0].request));
  ASSERT_TRUE(sync_map.ParseFromString(maps[1].request));
  EXPECT_EQ(async_map.pool_id(), 3u);
  // Both queries were given version 7. The asynchronous one is expected to send 0 and the
  // synchronous one to send the 7.
  EXPECT_EQ(async_map.pool_cdmap_ver(), 0u);
  EXPECT_EQ(sync_map.pool_id(), 3u);
  EXPECT_EQ(sync_map.pool_cdmap_ver(), 7u);

  const auto allocs = master.Calls("alloc");
  ASSERT_EQ(allocs.size(), 2u);
  // The order is map version, pool id, chunk count, as in the argument lists: AllocChunk(5, 3, 4)
  // first, then AioAllocChunk(6, 3, 2).
  const std::tuple<uint64_t, uint32_t, uint32_t> want[] = {{5, 3, 4}, {6, 3, 2}};
  for (size_t i = 0; i < 2; ++i) {
    ::store::ChunkAllocRequest req;
    ASSERT_TRUE(req.ParseFromString(allocs[i].request));
    EXPECT_EQ(std::make_tuple(req.pool_cdmap_ver(), req.pool_id(), req.chunk_cnt()), want[i]);
  }
  ::store::PoolCapacityRequest cap;
  ASSERT_TRUE(cap.ParseFromString(master.Calls("pool_cap").at(0).request));
  // The pool ids go out in the caller's order: {4, 1} is not sorted on the way.
  EXPECT_EQ(std::vector<uint32_t>(cap.pool_ids().begin(), cap.pool_ids().end()), (std::vector<uint32_t>{4, 1}));
}

}  // namespace
}  // namespace zelbo::tolm::store::cc
