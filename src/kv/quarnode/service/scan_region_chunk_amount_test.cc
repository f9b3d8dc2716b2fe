// The region chunk-amount scan over fake slots and regions, walked on real
// I/O workers; its two calls through the real RPC layer on 127.0.0.1.
#include "kv/quarnode/service/scan_region_chunk_amount.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/rpc/controller.h"
#include "common/testing/wait_until.h"
#include "kv/quarnode/service/region_service_impl.h"
#include "kv/quarnode/testing/counting_closure.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/rpc_door_fixture.h"
#include "kv/quarnode/testing/wait_record.h"

namespace zelbo::tolm::kv::qn::scanregionchunkamount {
namespace {

using common::rpc::Controller;
using test::CountingClosure;
using test::CountOf;
using test::FakeSlotIo;
using test::FakeVersionOps;
using test::HasRecord;
using test::LogCapture;
using test::WaitForRecord;

class ScanRegionChunkAmountTest : public test::RpcDoorTest {
 protected:
  ScanRegionChunkAmountTest() : RpcDoorTest(kVersionDoor) {}
  void SetUp() override {
    RpcDoorTest::SetUp();
    // Back-to-back scans; the spacing has a case of its own.
    region_service_->set_scan_spacing(std::chrono::milliseconds(0));
  }

 protected:
  slotserverpb::StartScanRegionChunkAmountResponse Start(int64_t limit) {
    slotserverpb::RegionService_Stub stub(&channel_);
    slotserverpb::StartScanRegionChunkAmountRequest req;
    req.set_region_chunk_limit(limit);
    slotserverpb::StartScanRegionChunkAmountResponse resp;
    Controller cntl;
    stub.StartScanRegionChunkAmount(&cntl, &req, &resp, nullptr);
    EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
    return resp;
  }
  slotserverpb::GetResultOfRegionChunkAmountResponse Result() {
    slotserverpb::RegionService_Stub stub(&channel_);
    slotserverpb::GetResultOfRegionChunkAmountRequest req;
    slotserverpb::GetResultOfRegionChunkAmountResponse resp;
    Controller cntl;
    stub.GetRegionChunkAmount(&cntl, &req, &resp, nullptr);
    EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
    return resp;
  }
  // Polls until the scan has ended (FINISHED or FAILED).
  slotserverpb::GetResultOfRegionChunkAmountResponse WaitEnded() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
      auto r = Result();
      if (r.state() == slotserverpb::SCAN_STATE_FINISHED || r.state() == slotserverpb::SCAN_STATE_FAILED) return r;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "scan did not end, state " << r.state();
        return r;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  static std::vector<int64_t> Regions(const slotserverpb::GetResultOfRegionChunkAmountResponse& r) {
    std::vector<int64_t> out;
    for (const auto& a : r.amount()) out.push_back(a.region_sn());
    return out;
  }
  static int Queries(const std::shared_ptr<region::Region>& r) {
    std::lock_guard<std::mutex> l(FakeVersionOps::Get().mu);
    return FakeVersionOps::Get().region_infos[r.get()].queries;
  }
  FakeVersionOps& ops() { return FakeVersionOps::Get(); }
  static bool WaitUntilEnded(const ScanRegionChunkAmount& scan) {
    return common::test::WaitUntil([&scan] {
      return scan.state() == slotserverpb::SCAN_STATE_FINISHED || scan.state() == slotserverpb::SCAN_STATE_FAILED;
    });
  }
};

TEST_F(ScanRegionChunkAmountTest, ResultBeforeAnyStartIsEmpty) {
  const auto r = Result();
  EXPECT_FALSE(r.has_header());
  EXPECT_EQ(slotserverpb::SCAN_STATE_NONE, r.state());
  EXPECT_EQ(0, r.amount_size());
}

// 0 asks for the configured limit; a negative one is refused and starts
// nothing.
TEST_F(ScanRegionChunkAmountTest, NegativeLimitIsRefusedAndStartsNoScan) {
  HoldSlot(1, 0);
  auto region = ops().AddRegion(1, 11, 0, 100);
  LogCapture cap;
  const auto refused = Start(-1);
  EXPECT_EQ(-13000, refused.header().err().code());
  EXPECT_EQ(slotserverpb::SCAN_STATE_NONE, refused.state());
  const std::string logs = cap.Take();
  EXPECT_TRUE(HasRecord(logs, 4, "refused region chunk amount scan: region_chunk_limit=-1")) << logs;
  EXPECT_EQ(slotserverpb::SCAN_STATE_NONE, Result().state());
  EXPECT_EQ(0, Queries(region));
  const auto started = Start(0);
  EXPECT_FALSE(started.has_header());
  EXPECT_EQ(slotserverpb::SCAN_STATE_FINISHED, WaitEnded().state());
}

TEST_F(ScanRegionChunkAmountTest, LimitBoundaryAndAmountsAscendingAcrossSlots) {
  HoldSlot(1, 0);
  HoldSlot(2, 1);
  ops().AddRegion(1, 30, 0, 4, 3, 3);  // total 10 == limit: reported
  ops().AddRegion(1, 10, 0, 20);
  ops().AddRegion(2, 20, 1, 1, 10, 0);
  ops().AddRegion(2, 40, 1, 4, 3, 2);  // total 9: only logged
  LogCapture cap;
  const auto started = Start(10);
  const auto r = WaitEnded();
  const std::string logs = WaitForRecord(cap, "finish scan");
  EXPECT_NE(slotserverpb::SCAN_STATE_ARRANGED, started.state());
  EXPECT_EQ(slotserverpb::SCAN_STATE_FINISHED, r.state());
  EXPECT_FALSE(r.has_header());
  EXPECT_EQ((std::vector<int64_t>{10, 20, 30}), Regions(r));
  EXPECT_EQ(1, r.amount(0).slot_sn());
  EXPECT_EQ(2, r.amount(1).slot_sn());
  EXPECT_EQ(1, r.amount(1).chunk_amount());
  EXPECT_EQ(10, r.amount(1).gc_chunk_amount());
  EXPECT_EQ(4, r.amount(2).chunk_amount());
  EXPECT_EQ(6, r.amount(2).gc_chunk_amount());  // GC and last-GC chunks
  EXPECT_TRUE(HasRecord(logs, 2, "slot=2 region=40 chunks=4 gc_chunks=5.")) << logs;
  EXPECT_TRUE(HasRecord(logs, 2, "start scan slots=2")) << logs;
  EXPECT_TRUE(HasRecord(logs, 2, "finish scan slots=2 state=SCAN_STATE_FINISHED.")) << logs;
}

TEST_F(ScanRegionChunkAmountTest, QueriesRunOnTheRegionsWorkerAndSkipDeletedRegions) {
  HoldSlot(1, 2);
  auto live = ops().AddRegion(1, 5, 2, 50);
  auto deleting = ops().AddRegion(1, 6, 2, 50, 0, 0, region::Region::kStateDeleting);
  auto marked = ops().AddRegion(1, 7, 2, 50, 0, 0, region::Region::kStateReady, true);
  Start(1);
  const auto r = WaitEnded();
  EXPECT_EQ(slotserverpb::SCAN_STATE_FINISHED, r.state());
  EXPECT_EQ((std::vector<int64_t>{5}), Regions(r));
  EXPECT_EQ(0, Queries(deleting));
  EXPECT_EQ(0, Queries(marked));
  EXPECT_EQ(1, Queries(live));
}

TEST_F(ScanRegionChunkAmountTest, NotReadyRegionFailsTheScanButKeepsWhatWasFound) {
  HoldSlot(1, 0);
  HoldSlot(2, 1);
  ops().AddRegion(1, 11, 0, 100);
  ops().AddRegion(1, 12, 0, 100);
  ops().AddRegion(2, 21, 1, 100);
  ops().AddRegion(2, 22, 1, 100);
  // The slot's regions are walked in the order of its worker's map: the
  // first one is still opening.
  const auto walk = slots_.ListRegion(2);
  ASSERT_EQ(2u, walk.size());
  const std::shared_ptr<region::Region> opening = walk[0];
  const std::shared_ptr<region::Region> after = walk[1];
  ops().SetState(opening.get(), region::Region::kStatePartial);
  LogCapture cap;
  Start(1);
  const auto r = WaitEnded();
  EXPECT_EQ(slotserverpb::SCAN_STATE_FAILED, r.state());
  EXPECT_EQ(-13155, r.header().err().code());
  EXPECT_EQ((std::vector<int64_t>{11, 12}), Regions(r));
  EXPECT_EQ(0, Queries(after));  // the slot's walk stopped at the failing region
  EXPECT_TRUE(HasRecord(WaitForRecord(cap, "finish scan"), 2, "state=SCAN_STATE_FAILED."));

  // The next scan clears the error.
  ops().SetState(opening.get(), region::Region::kStateReady);
  Start(1);
  const auto again = WaitEnded();
  EXPECT_EQ(slotserverpb::SCAN_STATE_FINISHED, again.state());
  EXPECT_FALSE(again.has_header());
  EXPECT_EQ((std::vector<int64_t>{11, 12, 21, 22}), Regions(again));
}

TEST_F(ScanRegionChunkAmountTest, RunningScanOverridesAndNoSlotStartDropsTheResult) {
  HoldSlot(1, 0);
  ops().AddRegion(1, 11, 0, 100);
  ops().AddRegion(1, 12, 0, 100);
  Start(1);
  ASSERT_EQ(slotserverpb::SCAN_STATE_FINISHED, WaitEnded().state());

  // Second scan: the region walked first now counts 200; the query of the
  // one walked second waits. The walk follows the worker's map, not the
  // region numbers.
  const auto walk = slots_.ListRegion(1);
  ASSERT_EQ(2u, walk.size());
  const int64_t counted = walk[0]->get_region_sn();
  const int64_t blocked = walk[1]->get_region_sn();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> reached;
  {
    std::lock_guard<std::mutex> l(ops().mu);
    for (auto& [ptr, info] : ops().region_infos) {
      if (info.region_sn == counted) info.amount.chunk_num = 200;
    }
    ops().on_query = [released, &reached, blocked](const FakeVersionOps::RegionInfo& info) {
      if (info.region_sn != blocked) return;
      reached.set_value();
      released.wait();
    };
  }
  const auto started = Start(1);
  EXPECT_EQ(slotserverpb::SCAN_STATE_SCANNING, started.state());
  reached.get_future().wait();
  const auto during = Result();
  EXPECT_EQ(slotserverpb::SCAN_STATE_SCANNING, during.state());
  ASSERT_EQ((std::vector<int64_t>{11, 12}), Regions(during));
  for (const auto& a : during.amount()) {
    if (a.region_sn() == counted) {
      EXPECT_EQ(200, a.chunk_amount());  // the running scan's entry wins
    } else {
      EXPECT_EQ(100, a.chunk_amount());  // the last finished scan's
    }
  }

  // A start while scanning changes nothing, its limit included.
  const auto refused = Start(1000000);
  EXPECT_EQ(slotserverpb::SCAN_STATE_SCANNING, refused.state());
  release.set_value();
  const auto done = WaitEnded();
  EXPECT_EQ(slotserverpb::SCAN_STATE_FINISHED, done.state());
  EXPECT_EQ((std::vector<int64_t>{11, 12}), Regions(done));

  // No slot at all: finished at once, and the old result is gone.
  DropSlots();
  const auto empty_start = Start(1);
  EXPECT_EQ(slotserverpb::SCAN_STATE_FINISHED, empty_start.state());
  const auto empty = Result();
  EXPECT_EQ(0, empty.amount_size());
  EXPECT_FALSE(empty.has_header());
}

TEST_F(ScanRegionChunkAmountTest, LimitNeverBelowOne) {
  struct Case {
    int64_t request;
    long configured;
    int64_t want;
    bool warns;
  };
  const Case cases[] = {
      {5, 7, 5, false}, {0, 7, 7, false}, {-3, 7, 7, false}, {0, 0, 25600, true}, {-1, -9, 25600, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.request) + "/" + std::to_string(c.configured));
    PublishConf({.chunk_limit = c.configured});
    ScanRegionChunkAmount scan(&slots_, scheduler::GetScheduler());
    LogCapture cap;
    scan.SetRegionChunkAmountLimit(c.request);
    EXPECT_EQ(c.want, scan.chunk_limit());
    EXPECT_EQ(c.warns, HasRecord(cap.Take(), 3, "ss_region_chunk_limit"));
  }
}

// A walk step whose post is refused (the worker has stopped) ends its slot
// with -13151 instead of leaving the scan SCANNING for ever.
TEST_F(ScanRegionChunkAmountTest, RefusedPostEndsTheScan) {
  HoldSlot(1, 0);
  ops().AddRegion(1, 3, 0, 100);
  scheduler::GetScheduler()->Join();
  auto scan = std::make_shared<ScanRegionChunkAmount>(&slots_, scheduler::GetScheduler());
  slotserverpb::StartScanRegionChunkAmountRequest req;
  req.set_region_chunk_limit(1);
  slotserverpb::StartScanRegionChunkAmountResponse resp;
  scan->TryStartScan(req, &resp);
  EXPECT_EQ(slotserverpb::SCAN_STATE_FAILED, resp.state());
  EXPECT_EQ(-13151, scan->GetErr().Code());
}

TEST_F(ScanRegionChunkAmountTest, SlotCountedOnce) {
  ScanRegionChunkAmount scan(&slots_, scheduler::GetScheduler());
  LogCapture cap;
  scan.SetSlots({1, 2});
  scan.SlotDone(1, common::Error(-13153));
  scan.SlotDone(1, common::Error(0));
  EXPECT_EQ(0, CountOf(cap.Take(), "finish scan"));
  scan.SlotDone(2, common::Error(0));
  scan.SlotDone(2, common::Error(0));
  EXPECT_EQ(1, CountOf(cap.Take(), "finish scan"));
  EXPECT_EQ(slotserverpb::SCAN_STATE_FAILED, scan.state());  // slot 1's error stays recorded
}

TEST_F(ScanRegionChunkAmountTest, SimultaneousFirstStartsMakeOneScan) {
  HoldSlot(1, 0);
  HoldSlot(2, 1);
  auto r1 = ops().AddRegion(1, 1, 0, 100);
  auto r2 = ops().AddRegion(2, 2, 1, 100);
  // Hold the queries until every start has returned, so that no start can
  // begin a second scan after the first ended.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  {
    std::lock_guard<std::mutex> l(ops().mu);
    ops().on_query = [released](const FakeVersionOps::RegionInfo&) { released.wait(); };
  }
  LogCapture cap;
  constexpr int kStarts = 8;
  std::vector<std::thread> threads;
  std::vector<int> states(kStarts);
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  for (int i = 0; i < kStarts; ++i) {
    threads.emplace_back([&, i]() {
      gate.wait();
      slotserverpb::StartScanRegionChunkAmountRequest req;
      req.set_region_chunk_limit(1);
      slotserverpb::StartScanRegionChunkAmountResponse resp;
      Controller cntl;
      CountingClosure done;
      region_service_->StartScanRegionChunkAmount(&cntl, &req, &resp, &done);
      EXPECT_EQ(1, done.runs.load());
      states[i] = resp.state();
    });
  }
  go.set_value();
  for (auto& t : threads) t.join();
  release.set_value();
  const auto r = WaitEnded();
  EXPECT_EQ(slotserverpb::SCAN_STATE_FINISHED, r.state());
  EXPECT_EQ(1, CountOf(WaitForRecord(cap, "finish scan"), "start scan slots="));
  EXPECT_EQ(1, Queries(r1));
  EXPECT_EQ(1, Queries(r2));
  for (int s : states) {
    EXPECT_TRUE(s == slotserverpb::SCAN_STATE_ARRANGED || s == slotserverpb::SCAN_STATE_SCANNING) << s;
  }
}

// A peer repeating the start: one walk of the slots for all the starts
// within the spacing, each of which answers the scan's state; a start after
// the spacing walks again.
TEST_F(ScanRegionChunkAmountTest, StartsWithinTheSpacingJoinTheLastScan) {
  constexpr int kSlots = 4;
  std::vector<std::shared_ptr<region::Region>> regions;
  for (int s = 1; s <= kSlots; ++s) {
    HoldSlot(s, s % door_.workers);
    regions.push_back(ops().AddRegion(s, s * 10, s % door_.workers, 5));
  }
  auto starts = [](ScanRegionChunkAmount& scan, int threads, int each) {
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
      running.emplace_back([&scan, each] {
        for (int i = 0; i < each; ++i) {
          slotserverpb::StartScanRegionChunkAmountRequest req;  // empty: every slot, the configured limit
          slotserverpb::StartScanRegionChunkAmountResponse resp;
          scan.TryStartScan(req, &resp);
          EXPECT_NE(slotserverpb::SCAN_STATE_NONE, resp.state());
        }
      });
    }
    for (auto& t : running) t.join();
  };
  {
    auto scan = std::make_shared<ScanRegionChunkAmount>(&slots_, scheduler::GetScheduler(), std::chrono::minutes(10));
    LogCapture cap;
    starts(*scan, 4, 125);
    ASSERT_TRUE(WaitUntilEnded(*scan));
    EXPECT_EQ(499u, scan->joined());
    for (const auto& r : regions) EXPECT_EQ(1, Queries(r));
    EXPECT_EQ(1, CountOf(cap.Take(), "start scan slots=4"));
  }
  // A short spacing: the start after it walks again.
  auto scan =
      std::make_shared<ScanRegionChunkAmount>(&slots_, scheduler::GetScheduler(), std::chrono::milliseconds(50));
  starts(*scan, 1, 1);
  ASSERT_TRUE(WaitUntilEnded(*scan));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  starts(*scan, 1, 1);
  ASSERT_TRUE(WaitUntilEnded(*scan));
  EXPECT_EQ(0u, scan->joined());
  for (const auto& r : regions) EXPECT_EQ(3, Queries(r));
}

TEST_F(ScanRegionChunkAmountTest, FinishRunsOnceUnderManyWorkers) {
  constexpr int kSlots = 48;
  constexpr int kRegionsPerSlot = 4;
  int reported = 0;
  for (int s = 1; s <= kSlots; ++s) {
    HoldSlot(s, s % door_.workers);
    for (int i = 0; i < kRegionsPerSlot; ++i) {
      // Every other region over the limit.
      ops().AddRegion(s, s * 100 + i, s % door_.workers, i % 2 ? 50 : 5);
      reported += i % 2;
    }
  }
  // The first slots' last region in walk order is still opening.
  for (int s = 1; s <= 2; ++s) {
    const auto walk = slots_.ListRegion(s);
    ASSERT_EQ(static_cast<size_t>(kRegionsPerSlot), walk.size());
    ops().SetState(walk.back().get(), region::Region::kStatePartial);
    reported -= static_cast<int>(walk.back()->get_region_sn() % 2);
  }
  // Rounds alternate between a limit that reports half the regions and one
  // that reports none: an answer that mixed the last round's results with
  // this one's would show in the count.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const bool reports = round % 2 == 0;
    LogCapture cap;
    Start(reports ? 10 : 1000);
    const auto r = WaitEnded();
    EXPECT_EQ(slotserverpb::SCAN_STATE_FAILED, r.state());
    EXPECT_EQ(-13155, r.header().err().code());
    EXPECT_EQ(reports ? reported : 0, r.amount_size());
    const std::string logs = WaitForRecord(cap, "finish scan");
    EXPECT_EQ(1, CountOf(logs, "finish scan slots=48 state=SCAN_STATE_FAILED."));
  }
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::scanregionchunkamount
