#include "kv/quarnode/slot/slot_service.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/testing/wait_until.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/space/space_cache.h"
#include "kv/quarnode/testing/fake_region.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/log_lines.h"
#include "kv/quarnode/testing/region_peer.h"
#include "kv/quarnode/testing/slot_service_fixture.h"
#include "kv/quarnode/testing/slot_tables.h"

namespace zelbo::tolm::kv::qn {
namespace {

using test::FakeRegions;
using test::SlotServiceTest;
using test::SlotTables;

TEST_F(SlotServiceTest, OpenSizesOneRegionMapPerWorker) {
  EXPECT_EQ(static_cast<size_t>(kWorkers), SlotTables::SubMapCount(*service_));
  // Worker indexes wrap around the maps.
  EXPECT_EQ(service_->GetIoWorkerSubMap(1), service_->GetIoWorkerSubMap(1 + kWorkers));
  EXPECT_NE(service_->GetIoWorkerSubMap(0), service_->GetIoWorkerSubMap(1));
}

TEST_F(SlotServiceTest, RegionLookupCodes) {
  SlotTables::AddSlot(*service_, 1, 1);
  SlotTables::AddSlot(*service_, 2, std::nullopt);  // in the table, unknown to the balancer
  SlotTables::AddSlot(*service_, 4, 1);             // beside slot 1 on its worker
  AddRegion(1, 10, 1);
  AddRegion(1, 11, 1, region::Region::kStatePartial);
  AddRegion(1, 12, 1, region::Region::kStateReady, /*meta_deleted=*/true);
  AddRegion(1, 13, 1, region::Region::kStateDeleting);
  AddRegion(1, 14, 1, region::Region::kStateClosed);
  AddRegion(2, 20, 0);
  // A slot closing: its regions left the worker's map before the slot left
  // the table.
  SlotTables::AddSlot(*service_, 5, 1);
  std::shared_ptr<Slot> closing;
  ASSERT_EQ(0, service_->GetSlot(5, &closing));
  closing->state = SlotStatus_State_CLOSING;
  // A slot still opening (a restart replaying it): its regions are not in
  // the map yet, and are not missing either.
  SlotTables::AddSlot(*service_, 6, 1, SlotStatus_State_UP);
  struct Case {
    int slot;
    int64_t region;
    int code;
    bool handed_out;
  };
  // The last three name slot 1's regions under slot 4 of the same worker.
  const Case cases[] = {
      {1, 0, -13000, false},  {1, -5, -13000, false}, {1, 99, -13153, false}, {1, 10, 0, true},
      {1, 11, -13155, true},  {1, 12, -13157, true},  {1, 13, -13157, true},  {1, 14, -13155, true},
      {2, 20, -13151, false}, {7, 10, -13151, false}, {4, 10, -13153, false}, {4, 11, -13153, false},
      {4, 13, -13153, false}, {5, 50, -13119, false}, {5, 10, -13119, false}, {6, 60, -13118, false},
      {6, 10, -13118, false},
  };
  auto sentinel = std::make_shared<region::Region>(999, 9);
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("slot={} region={}", c.slot, c.region));
    std::shared_ptr<region::Region> out = sentinel;
    EXPECT_EQ(c.code, service_->GetRegion(c.region, c.slot, &out));
    if (c.handed_out) {
      EXPECT_NE(sentinel, out);
      EXPECT_EQ(c.region, FakeRegions::Get().infos[out.get()].region_sn);
    } else {
      EXPECT_EQ(sentinel, out);  // untouched
    }
  }
  // The slot the balancer does not know is still in the table.
  std::shared_ptr<Slot> slot;
  EXPECT_EQ(0, service_->GetSlot(2, &slot));
  EXPECT_EQ(2, slot->slot_sn);
  std::shared_ptr<SlotDB> db;
  EXPECT_EQ(0, service_->GetSlotDB(2, &db));
  EXPECT_EQ(slot->db, db);
  EXPECT_EQ(-13151, service_->GetSlotDB(3, &db));
  EXPECT_EQ(slot->db, db);
  EXPECT_EQ(-13151, OnWorker(0, [&] { return service_->CheckSlotWorker(2); }));
  // Which slot holds a region.
  EXPECT_EQ(1, service_->GetRegionSlot(13));
  EXPECT_EQ(2, service_->GetRegionSlot(20));
  EXPECT_EQ(0, service_->GetRegionSlot(99));
}

TEST_F(SlotServiceTest, RegionIndexBackendOnlyForAHeldSlot) {
  EXPECT_EQ(nullptr, service_->NewRegionIndexBackend(4, 9));
  auto slot = SlotTables::AddSlot(*service_, 4, 0);
  const long before = slot->db.use_count();
  std::unique_ptr<region::IndexBackend> backend = service_->NewRegionIndexBackend(4, 9);
  ASSERT_NE(nullptr, backend);
  EXPECT_EQ(9, backend->RegionSn());
  EXPECT_EQ(before + 1, slot->db.use_count());  // the backend keeps the database
}

TEST_F(SlotServiceTest, CheckSlotWorkerWarnsOncePerCallOnAnotherWorker) {
  SlotTables::AddSlot(*service_, 3, 1);
  SlotTables::AddSlot(*service_, 4, 0);
  {
    std::lock_guard<std::mutex> l(mu_);
    sub_queues_ = {{0, 7}};  // worker 1 has none
  }
  EXPECT_EQ(0, OnWorker(1, [&] { return service_->CheckSlotWorker(3); }));
  test::LogCapture capture;
  EXPECT_EQ(-13103, OnWorker(0, [&] { return service_->CheckSlotWorker(3); }));
  EXPECT_EQ(-13103, OnWorker(1, [&] { return service_->CheckSlotWorker(4); }));
  const std::string log = capture.Take();
  EXPECT_EQ(1, test::CountOf(log, "slot=3: {worker: 1, subqueue: -1} != current: {worker: 0, subqueue: ")) << log;
  EXPECT_EQ(1, test::CountOf(log, "slot=4: {worker: 0, subqueue: 7} != current: {worker: 1, subqueue: ")) << log;
}

TEST_F(SlotServiceTest, DataPoolIsTheFirstPositiveOne) {
  const std::vector<std::pair<std::vector<int32_t>, int32_t>> cases = {
      {{0, -1, 7, 9}, 7}, {{}, 0}, {{0, -3}, 0}, {{4}, 4}};
  for (const auto& [pools, want] : cases) {
    slotmasterpb::SpaceConfig config;
    for (int32_t p : pools) config.add_data_pools(p);
    space_.set_space_config(config);
    EXPECT_EQ(want, service_->data_pool_id()) << fmt::format("{}", fmt::join(pools, ","));
  }
}

TEST_F(SlotServiceTest, Listings) {
  SlotTables::AddSlot(*service_, 3, 0, SlotStatus_State_READY);
  SlotTables::AddSlot(*service_, 5, 1, SlotStatus_State_PRE_READY);
  SlotTables::AddSlot(*service_, 6, std::nullopt, SlotStatus_State_UP);
  AddRegion(3, 30, 0);
  AddRegion(3, 31, 0);
  AddRegion(5, 50, 1);
  AddRegion(6, 60, 0);  // a slot the balancer does not know, regions still mapped
  {
    std::lock_guard<std::mutex> l(mu_);
    sub_queues_ = {{0, 11}};
  }

  std::vector<int> slots = service_->ListSlot();
  std::sort(slots.begin(), slots.end());
  EXPECT_EQ((std::vector<int>{3, 5, 6}), slots);

  EXPECT_EQ(3u, service_->ListSlotStatus({}).size());
  const auto statuses = service_->ListSlotStatus({5, 99, 3});
  ASSERT_EQ(2u, statuses.size());
  EXPECT_EQ(5, statuses[0].slot_sn());
  EXPECT_EQ(slotmasterpb::SlotStatus_State_PRE_READY, statuses[0].state());
  EXPECT_EQ(3, statuses[1].slot_sn());
  EXPECT_EQ(slotmasterpb::SlotStatus_State_READY, statuses[1].state());

  std::vector<int64_t> regions = {1};
  EXPECT_FALSE(service_->ListSlotRegion(99, &regions));
  EXPECT_EQ((std::vector<int64_t>{1}), regions);
  EXPECT_TRUE(service_->ListSlotRegion(3, &regions));
  std::sort(regions.begin() + 1, regions.end());
  EXPECT_EQ((std::vector<int64_t>{1, 30, 31}), regions);

  EXPECT_EQ(4u, service_->ListRegion().size());
  EXPECT_EQ(2u, service_->ListRegion(3).size());
  EXPECT_EQ(1u, service_->ListRegion(5).size());
  EXPECT_TRUE(service_->ListRegion(6).empty());
  auto sns = service_->ListRegionSn();
  std::sort(sns.begin(), sns.end());
  EXPECT_EQ((std::vector<std::pair<int, int64_t>>{{3, 30}, {3, 31}, {5, 50}, {6, 60}}), sns);

  // Slot 5's worker has no sub-queue; slot 6 has no worker.
  std::vector<std::pair<int, int>> queues;
  service_->ListSlotSubQueue(&queues);
  EXPECT_EQ((std::vector<std::pair<int, int>>{{3, 11}}), queues);
  std::vector<std::pair<int, size_t>> workers;
  service_->ListSlotWorker(&workers);
  std::sort(workers.begin(), workers.end());
  EXPECT_EQ((std::vector<std::pair<int, size_t>>{{3, 0}, {5, 1}}), workers);
}

TEST_F(SlotServiceTest, RegionSettingsRunOnTheSlotsWorker) {
  SlotTables::AddSlot(*service_, 3, 1);
  auto ready = AddRegion(3, 30, 1);
  auto partial = AddRegion(3, 31, 1, region::Region::kStatePartial);

  // Unassigned slot: answered before the call returns.
  int code = 1;
  service_->ListVersion(30, 8, 4096, [&code](int c, const std::vector<int64_t>& v) {
    code = c;
    EXPECT_TRUE(v.empty());
  });
  EXPECT_EQ(-13151, code);

  // The region itself refuses a partial block, on its slot's worker; the
  // service refuses a region that is not ready.
  std::promise<std::pair<int, int>> listed, refused;
  service_->ListVersion(30, 3, 8191, [&listed](int c, const std::vector<int64_t>& v) {
    EXPECT_TRUE(v.empty());
    listed.set_value({c, scheduler::IoWorker::GetTlsIndex()});
  });
  service_->ListVersion(31, 3, 0, [&refused](int c, const std::vector<int64_t>& v) {
    EXPECT_TRUE(v.empty());
    refused.set_value({c, scheduler::IoWorker::GetTlsIndex()});
  });
  EXPECT_EQ((std::pair<int, int>{-13160, 1}), listed.get_future().get());
  EXPECT_EQ((std::pair<int, int>{-13155, 1}), refused.get_future().get());

  service_->SetRegionCapacity(3, 30, 100);
  service_->SetRegionCapacityWithoutSnap(3, 30, 60);
  service_->SetRegionCapacity(3, 31, 1);  // not ready: dropped
  service_->SetRegionCapacity(8, 30, 1);  // no worker: dropped
  SlotTables::AddSlot(*service_, 4, 1);
  service_->SetRegionCapacity(4, 30, 1);  // another slot's region: dropped
  std::promise<int> other;
  service_->ListVersion(30, 4, 0, [&other](int c, const std::vector<int64_t>&) { other.set_value(c); });
  EXPECT_EQ(-13153, other.get_future().get());
  // Read on the worker, after what was posted before.
  EXPECT_EQ(100u, OnWorker(1, [&ready] { return test::RegionTestPeer::ValidCapacity(ready.get()); }));
  EXPECT_EQ(60u, OnWorker(1, [&ready] { return test::RegionTestPeer::CapacityWithoutSnap(ready.get()); }));
  EXPECT_EQ(0u, OnWorker(1, [&partial] { return test::RegionTestPeer::ValidCapacity(partial.get()); }));
}

// What each routed request was answered: the code and the worker it ran
// on (-1 off the workers), once per request.

}  // namespace
}  // namespace zelbo::tolm::kv::qn
