// The map refresh of a mounted file system: shared requests, waiters that
// want newer maps, refused and late answers, pacing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/testing/log_capture.h"
#include "common/testing/wait_until.h"
#include "config/configs.h"
#include "master_client.pb.h"
#include "vantrel/client/client/client_configs.h"
#include "vantrel/client/client/work_queue.h"
#include "vantrel/client/filesystem.h"
#include "vantrel/client/testing/fs_rig.h"

namespace zelbo::tolm::vantrel::client {
namespace {

using test::CountLogged;
using test::kFsVer;
using test::Map;
using test::MapCall;
using test::MapOf;
using test::MapWaiters;

using VtlMapRefresh = test::FsRig;

// No map is queued beforehand, so the master holds the first request open until ReleaseHeld
// answers it. That leaves time to look at the queue while the refresh is still running.
TEST_F(VtlMapRefresh, ConcurrentWaitersShareOneRequestAndWakeInQueueOrder) {
  // The waiters want versions 0, 3 and 9. Map 9 satisfies all of them at once, while map 8 would
  // satisfy the first two and still wake nobody.
  MapWaiters w({0, 3, 9});
  ASSERT_EQ(Loop([&] {
              int r = 0;
              for (auto& ctx : w.ctxs) r |= fs_->UpdateMapAsync(&ctx);
              return r;
            }),
            0);
  ASSERT_TRUE(master_.WaitHeld(1));
  // These values hold only between the start and the answer, so they are read before the release.
  // The checks run through Loop because the file system's state has no lock apart from the map's
  // own.
  EXPECT_TRUE(Loop([&] { return fs_->is_updating_map() && fs_->map_waiters() == 3; }));
  ASSERT_TRUE(master_.ReleaseHeld(0, Map(9)));
  ASSERT_TRUE(Eventually([&] { return w.Called() == 3; }));
  EXPECT_EQ(master_.MapRequests(), 1u);
  EXPECT_EQ(master_.MapRequestFsIds(), std::vector<uint32_t>{1});
  Loop([&] {
    EXPECT_EQ(w.order, (std::vector<int>{0, 1, 2}));
    // Each waiter gets the version that was installed, 9, not the one it asked for.
    for (const auto& c : w.calls) EXPECT_EQ(c, (std::vector<MapCall>{{0, 9, kFsVer}}));
    EXPECT_FALSE(fs_->is_updating_map());
    EXPECT_EQ(fs_->GetFsMapVersion(), 9u);
    PathInfo info;
    EXPECT_TRUE(fs_->PathMapping("fs1/x", info));
    EXPECT_EQ(info.addr, "127.0.0.1:7003");
    return 0;
  });
}

TEST_F(VtlMapRefresh, AWaiterWantingANewerMapHoldsEveryoneAndAsksAgainAtOnce) {
  test::ScopedLogLevel debug(1);
  tolm::test::ScopedCapture capture;
  master_.QueueMap(Map(6));
  master_.QueueMap(Map(7));
  // Map 6 would do for the first waiter but not for the second, so it wakes neither and a second
  // request follows. Map 7 then wakes both, which is why the first waiter also sees 7 and never 6.
  MapWaiters w({0, 7});
  ASSERT_EQ(Loop([&] { return fs_->UpdateMapAsync(&w.ctxs[0]) | fs_->UpdateMapAsync(&w.ctxs[1]); }), 0);
  ASSERT_TRUE(Eventually([&] { return w.Called() == 2; }));
  EXPECT_EQ(master_.MapRequests(), 2u);
  Loop([&] {
    EXPECT_EQ(w.calls[0], (std::vector<MapCall>{{0, 7, kFsVer}}));
    EXPECT_EQ(w.calls[1], (std::vector<MapCall>{{0, 7, kFsVer}}));
    EXPECT_EQ(fs_->GetFsMapVersion(), 7u);
    return 0;
  });
  EXPECT_EQ(CountLogged(capture, "A Newer version of fsmap for fs with id:1 found. We need retry update fsmap."), 1);
  // One useless answer stays below the pacing limit, so the retry is immediate and no warning is
  // logged.
  EXPECT_EQ(CountLogged(capture, "served no waiter"), 0);
}

TEST_F(VtlMapRefresh, AFailedOrRefusedAnswerFailsTheWaitersAndKeepsTheMap) {
  // Version 5 is installed first so that the failures below have a cached map to preserve.
  master_.QueueMap(Map(5));
  MapWaiters first({0});
  ASSERT_EQ(Loop([&] { return fs_->UpdateMapAsync(&first.ctxs[0]); }), 0);
  ASSERT_TRUE(Eventually([&] { return first.Called() == 1; }));

  ::vantrel::GetFsMapResponse busy = Map(8);
  // The answer carries a valid, newer map next to its error code. The code alone must keep map 8
  // out, and the waiters must receive that code unchanged.
  busy.set_r(12657);
  auto unix_target = Map(8);
  // Here the answer reports success but one address is not acceptable, so the map check fails the
  // whole refresh with 12526.
  unix_target.mutable_fsmap_info()->mutable_mds_addr_list(1)->set_addr("unix:/run/mds.sock");
  const std::pair<::vantrel::GetFsMapResponse, int> answers[] = {{busy, 12657}, {unix_target, 12526}};
  for (const auto& [answer, expected] : answers) {
    // A lambda cannot capture a structured binding in C++17, so the expected code is copied into a
    // plain variable for the checks on the loop.
    const int code = expected;
    master_.QueueMap(answer);
    MapWaiters w({0, 0});
    ASSERT_EQ(Loop([&] { return fs_->UpdateMapAsync(&w.ctxs[0]) | fs_->UpdateMapAsync(&w.ctxs[1]); }), 0);
    ASSERT_TRUE(Eventually([&] { return w.Called() == 2; }));
    Loop([&] {
      // A failed refresh reports 0 for both versions, even though version 5 is still cached.
      for (const auto& c : w.calls) EXPECT_EQ(c, (std::vector<MapCall>{{code, 0, 0}}));
      EXPECT_EQ(fs_->GetFsMapVersion(), 5u);
      PathInfo info;
      EXPECT_TRUE(fs_->PathMapping("fs1/h", info));
      EXPECT_EQ(info.addr, "127.0.0.1:7002");
      // The flag must be down again, or the next row's waiters would queue behind a refresh that
      // has already ended.
      EXPECT_FALSE(fs_->is_updating_map());
      return 0;
    });
  }
}

TEST_F(VtlMapRefresh, ALateOlderAnswerDoesNotTakeTheMapBack) {
  test::ScopedLogLevel debug(1);
  tolm::test::ScopedCapture capture;
  MapWaiters w({0});
  ASSERT_EQ(Loop([&] { return fs_->UpdateMapAsync(&w.ctxs[0]); }), 0);
  ASSERT_TRUE(master_.WaitHeld(1));
  // The heartbeat's refresh runs beside the one in flight.
  ASSERT_EQ(Loop([&] { return fs_->SubmitUpdateMapAsync(); }), 0);
  ASSERT_TRUE(master_.WaitHeld(2));
  // The second request is answered first: version 8 is installed and wakes the waiter while the
  // first request is still held.
  ASSERT_TRUE(master_.ReleaseHeld(1, Map(8)));
  ASSERT_TRUE(Eventually([&] { return w.Called() == 1; }));
  EXPECT_TRUE(Loop([&] { return w.calls[0] == std::vector<MapCall>{{0, 8, kFsVer}}; }));
  // One shard owned by server 1 covers every path. Had this map been installed, fs1/x would route
  // to server 1 instead of 3.
  auto older = MapOf(7, {{"", "", 1}});
  ASSERT_TRUE(master_.ReleaseHeld(0, older));
  ASSERT_TRUE(Eventually([&] { return !fs_->is_updating_map(); }));
  // The log line shows that the late answer was handled. Without this wait the checks below could
  // pass simply because it had not arrived yet.
  ASSERT_TRUE(
      common::test::WaitUntil([&] { return CountLogged(capture, "is older than the cached 8; not installed.") == 1; }));
  Loop([&] {
    EXPECT_EQ(fs_->GetFsMapVersion(), 8u);
    PathInfo info;
    EXPECT_TRUE(fs_->PathMapping("fs1/x", info));
    EXPECT_EQ(info.mds_id, 3u);
    EXPECT_EQ(w.Called(), 1u);
    return 0;
  });
}

TEST_F(VtlMapRefresh, TheFourthUselessAnswerInARowWaitsTheRetryPeriod) {
  configs_->vtl_client_op_retry_period_ms = 400;
  tolm::test::ScopedCapture capture;
  // The waiter wants 7, so four answers with map 6 serve nobody. The first three are each followed
  // by a request at once, and the fourth delays request number five, which is times[4].
  for (int i = 0; i < 4; ++i) master_.QueueMap(Map(6));
  master_.QueueMap(Map(7));
  MapWaiters w({7});
  ASSERT_EQ(Loop([&] { return fs_->UpdateMapAsync(&w.ctxs[0]); }), 0);
  ASSERT_TRUE(Eventually([&] { return w.Called() == 1; }));
  EXPECT_TRUE(Loop([&] { return w.calls[0] == std::vector<MapCall>{{0, 7, kFsVer}}; }));
  const auto times = master_.MapRequestTimes();
  ASSERT_EQ(times.size(), 5u);
  EXPECT_GE(times[4] - times[3], std::chrono::milliseconds(400));
  // The first three were asked again at once: only the fourth is warned of.
  EXPECT_EQ(
      CountLogged(capture, "4 answers in a row for fs with id:1 served no waiter (fsmap); asking again in 400 ms."), 1);
  EXPECT_EQ(CountLogged(capture, "served no waiter"), 1);
}

// A waiter that asks again from inside its callback (as a retrying
// operation does) is queued for a later answer, not dropped with the
// queue it was woken from.
TEST_F(VtlMapRefresh, AWaiterQueuedFromACallbackIsServedByTheNextAnswer) {
  master_.QueueMap(Map(5));
  master_.QueueMap(Map(6));
  MapWaiters w({0, 6});
  // This callback replaces the recording one, so it stores its own call; otherwise Called() would
  // not reach 2.
  w.ctxs[0].cb = [&](int r, uint64_t m, uint64_t f) {
    w.calls[0].emplace_back(r, m, f);
    // The answer being delivered is map 5 and the nested request wants 6, so it can only be served
    // by a second refresh.
    EXPECT_EQ(fs_->UpdateMapAsync(&w.ctxs[1]), 0);
  };
  ASSERT_EQ(Loop([&] { return fs_->UpdateMapAsync(&w.ctxs[0]); }), 0);
  ASSERT_TRUE(Eventually([&] { return w.Called() == 2; }));
  EXPECT_EQ(master_.MapRequests(), 2u);
  EXPECT_TRUE(Loop([&] { return w.calls[1] == std::vector<MapCall>{{0, 6, kFsVer}} && fs_->map_waiters() == 0; }));
}

TEST_F(VtlMapRefresh, ARefusedStartLeavesNothingInFlight) {
  MapWaiters w({0});
  FileSystem::WaitChunkAllocCtx alloc;
  alloc.need_num = 1;
  alloc.cb = [](int) { ADD_FAILURE() << "a refused request was called"; };
  const auto results = Loop([&] {
    // A full queue refuses every start until the loop drains it.
    while (client_->work_queue()->SubmitJob([] {}, kJobPrio0)) {
    }
    return std::make_pair(fs_->UpdateMapAsync(&w.ctxs[0]), fs_->AllocChunkAsync(&alloc));
  });
  EXPECT_EQ(results.first, 12530);
  EXPECT_EQ(results.second, 12530);
  // A flag left set after a refused start would make later requests queue behind a call that was
  // never sent.
  EXPECT_TRUE(Loop([&] {
    return !fs_->is_updating_map() && !fs_->is_allocing() && fs_->map_waiters() == 0 && fs_->alloc_waiters() == 0;
  }));
  // Once drained, the next request starts a refresh of its own.
  master_.QueueMap(Map(3));
  // The context may be used again because the refusal did not queue it. The single recorded call
  // below comes from this request.
  ASSERT_EQ(Loop([&] { return fs_->UpdateMapAsync(&w.ctxs[0]); }), 0);
  ASSERT_TRUE(Eventually([&] { return w.Called() == 1; }));
  EXPECT_EQ(master_.MapRequests(), 1u);
}

}  // namespace
}  // namespace zelbo::tolm::vantrel::client
