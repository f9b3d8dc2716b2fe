// The cluster client's GC entry points, its peer stubs and the LBAs of clone
// sources.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kv/quarnode/cluster/cluster.h"
#include "kv/quarnode/cluster/mastercluster.h"
#include "kv/quarnode/gc/gc_client.h"
#include "kv/quarnode/region/normal_gc.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/rpcclient/testing/index_peer.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/slot/slot_service.h"
#include "kv/quarnode/space/space_cache.h"
#include "kv/quarnode/testing/cluster_options.h"
#include "kv/quarnode/testing/fake_gc.h"
#include "kv/quarnode/testing/fake_index_backend.h"
#include "kv/quarnode/testing/fake_region.h"
#include "kv/quarnode/testing/process_executors.h"
#include "kv/quarnode/testing/region_peer.h"
#include "kv/quarnode/testing/slot_tables.h"
#include "kv/quarnode/testing/test_workers.h"
namespace zelbo::tolm::kv::qn {
namespace {

// ---- GC entry points ----

// The GC entry points over a slot service holding slot 1 on worker 0 and the
// GC manager fake.
class ClusterGcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::FakeGc::Get().Reset();
    test::FakeRegions::Get().Reset();
    workers_.Install();
    ASSERT_EQ(1, scheduler::GetScheduler()->SetWorkerCount(1));
    ASSERT_EQ(0, scheduler::GetScheduler()->Start().Code());
    slots_.Open(test::WithProcessThreads(SlotService::OpenOptions{}));
    test::SlotTables::AddSlot(slots_, 1, 0);
    cluster_.set_slot_service(owned_slots_);
  }
  void TearDown() override { workers_.Shutdown(); }

  void AddRegion(int64_t region_sn, int state, bool bitmap_init = true, bool meta_deleted = false) {
    std::shared_ptr<region::Region> r = test::FakeRegions::Get().Make(1, region_sn, state, meta_deleted);
    // A fresh bitmap waits for the GC server's; without one there is nothing
    // to wait for.
    if (!bitmap_init) (void)r->normal_gc()->Init(0, 1 << 20);
    test::SlotTables::AddRegion(slots_, 1, region_sn, std::move(r), 0);
  }
  template <class Fn>
  static void WithGc(Fn fn) {
    std::lock_guard<std::mutex> l(test::FakeGc::Get().mu);
    fn(test::FakeGc::Get());
  }

  // Runs `fn` on worker 0, after what was posted to it before.
  template <class Fn>
  static auto OnWorker(Fn fn) {
    std::promise<decltype(fn())> p;
    EXPECT_TRUE(scheduler::GetScheduler()->Schedule(0, __FILE__, __LINE__, [&] { p.set_value(fn()); }));
    return p.get_future().get();
  }

  std::shared_ptr<SlotService> owned_slots_ = std::make_shared<SlotService>();
  SlotService& slots_ = *owned_slots_;
  Cluster cluster_;  // destroyed before the slot service
  test::TestWorkers workers_;
};

TEST_F(ClusterGcTest, StartGcLevelFollowsTheRegionsBitmap) {
  AddRegion(10, region::Region::kStateReady, /*bitmap_init=*/false);
  AddRegion(11, region::Region::kStateReady, /*bitmap_init=*/true);
  struct Case {
    int64_t region_sn;
    slotserverpb::GcLevel level, want;
  };
  const Case cases[] = {
      {10, slotserverpb::kIdle, slotserverpb::kIdleBitmap},
      {10, slotserverpb::kNormal, slotserverpb::kNormalBitmap},
      {10, slotserverpb::kDeep, slotserverpb::kDeep},
      {10, slotserverpb::kDelete, slotserverpb::kDelete},
      {10, slotserverpb::kIdleBitmap, slotserverpb::kIdleBitmap},
      {10, slotserverpb::kNormalBitmap, slotserverpb::kNormalBitmap},
      {11, slotserverpb::kIdle, slotserverpb::kIdle},
      {11, slotserverpb::kNormal, slotserverpb::kNormal},
      {11, slotserverpb::kDeep, slotserverpb::kDeep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.region_sn << " level " << c.level);
    WithGc([](test::FakeGc& g) { g.gc_starts.clear(); });
    // Idle GC, normal GC and the deleted-region clean-up start with no GC
    // server: the GC manager asks the master for one.
    EXPECT_TRUE(cluster_.StartGc(3, 1, c.region_sn, c.level, "").ok());
    WithGc([&](test::FakeGc& g) {
      ASSERT_EQ(g.gc_starts.size(), 1u);
      EXPECT_EQ(g.gc_starts[0].pool_id, 3);
      EXPECT_EQ(g.gc_starts[0].slot_sn, 1);
      EXPECT_EQ(g.gc_starts[0].region_sn, c.region_sn);
      EXPECT_EQ(g.gc_starts[0].level, c.want);
      EXPECT_EQ(g.gc_starts[0].gc_host, "");
      EXPECT_FALSE(g.gc_starts[0].force);
    });
  }
  // A named GC server is handed on as it is.
  WithGc([](test::FakeGc& g) { g.gc_starts.clear(); });
  EXPECT_TRUE(cluster_.StartGc(3, 1, 11, slotserverpb::kIdle, "127.0.0.1:7000").ok());
  WithGc([](test::FakeGc& g) { EXPECT_EQ(g.gc_starts.at(0).gc_host, "127.0.0.1:7000"); });
}

TEST_F(ClusterGcTest, StartGcOnlyForAFoundRegion) {
  AddRegion(20, region::Region::kStateReady);
  AddRegion(21, region::Region::kStateDeleting);
  AddRegion(22, region::Region::kStateReady, true, /*meta_deleted=*/true);
  AddRegion(23, region::Region::kStatePartial);
  struct Case {
    const char* name;
    int32_t slot_sn;
    int64_t region_sn;
    int gc_code;  // what the GC manager answers
    int want;
    bool starts;
  };
  const Case cases[] = {
      {"ready", 1, 20, 0, 0, true},
      {"being deleted", 1, 21, 0, 0, true},
      {"deleted in its metadata", 1, 22, 0, 0, true},
      {"the GC manager's error", 1, 20, -13001, -13001, true},
      {"not ready", 1, 23, 0, -13155, false},
      {"not in the slot service", 1, 24, 0, -13153, false},
      {"slot not held", 2, 20, 0, -13151, false},
      {"region below 1", 1, 0, 0, -13000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WithGc([&](test::FakeGc& g) {
      g.gc_starts.clear();
      g.start_gc_code = c.gc_code;
    });
    EXPECT_EQ(cluster_.StartGc(1, c.slot_sn, c.region_sn, slotserverpb::kDelete, "").Code(), c.want);
    WithGc([&](test::FakeGc& g) { EXPECT_EQ(g.gc_starts.size(), c.starts ? 1u : 0u); });
  }
}

TEST(ClusterGcStateTest, StartGcWithoutSlotServiceStartsNothing) {
  test::FakeGc::Get().Reset();
  Cluster cluster;
  EXPECT_EQ(cluster.StartGc(1, 1, 1, slotserverpb::kIdle, "").Code(), -13001);
  std::lock_guard<std::mutex> l(test::FakeGc::Get().mu);
  EXPECT_TRUE(test::FakeGc::Get().gc_starts.empty());
}

TEST_F(ClusterGcTest, ForwardersReachTheGcManagerAndIdleGc) {
  WithGc([](test::FakeGc& g) {
    g.last_info.set_host("last");
    g.cur_info.set_host("current");
    g.region_size = 4096;
  });
  slotserverpb::GcInfo last, current;
  int64_t size = 0;
  ASSERT_TRUE(cluster_.GetGcInfo(&last, &current, 1, 1, 20, &size).ok());
  EXPECT_EQ(last.host(), "last");
  EXPECT_EQ(current.host(), "current");
  EXPECT_EQ(size, 4096);
  WithGc([](test::FakeGc& g) {
    g.gc_info_code = -13153;
    g.db_load_code = -13112;
  });
  EXPECT_EQ(cluster_.GetGcInfo(&last, &current, 1, 1, 20, &size).Code(), -13153);
  EXPECT_EQ(cluster_.GetGcInfoFromDb(1, 7).Code(), -13112);

  cluster_.CmdStartGc(slotserverpb::kDeep);
  cluster_.ScheduleNextIdleGc();
  cluster_.DelGcInfo({});  // nothing to drop: the GC manager is not asked
  cluster_.DelGcInfo({4, 5});
  WithGc([](test::FakeGc& g) {
    EXPECT_EQ(g.db_loads, (std::vector<std::pair<int, int>>{{1, 7}}));
    EXPECT_EQ(g.full_gcs, (std::vector<std::pair<uint32_t, int>>{{500u, slotserverpb::kDeep}}));
    EXPECT_EQ(g.next_region_calls, 1);
    EXPECT_EQ(g.dropped_gc_info, (std::vector<std::vector<int64_t>>{{4, 5}}));
  });
}

// The join hands the GC manager and idle GC what they reach through the
// client: its GC start (with the bitmap rule), the space cache, the slot
// service and the stop of the client or of the server.
TEST_F(ClusterGcTest, OpenHandsGcTheClientsCallsAndState) {
  AddRegion(10, region::Region::kStateReady, /*bitmap_init=*/false);
  auto cache = std::make_shared<SpaceCache>();
  slotmasterpb::SpaceConfig config;
  config.set_meta_pool_id(12);
  cache->set_space_config(config);
  cluster_.set_space_cache(cache);
  ASSERT_EQ(cluster_.Open(test::LoopbackMasterOptions("")).Code(), 0);
  gc::GcManager::Env env;
  gc::IdleGcScheduler::Env idle;
  WithGc([&](test::FakeGc& g) {
    EXPECT_EQ(g.gc_env_calls, 1);
    EXPECT_EQ(g.idle_env_calls, 1);
    env = g.gc_env;
    idle = g.idle_env;
  });
  ASSERT_TRUE(env.meta_pool && idle.meta_pool && idle.start_gc && idle.space_capacity && idle.is_stopped &&
              idle.gc_under_way);
  ASSERT_TRUE(env.update_regions_version && env.get_reap_node);
  EXPECT_EQ(env.meta_pool(), 12);
  EXPECT_EQ(idle.meta_pool(), 12);
  EXPECT_EQ(idle.slots.lock(), owned_slots_);
  // A full GC asks the manager whether the region's GC is under way.
  WithGc([](test::FakeGc& g) { g.gc_under_way = {10}; });
  EXPECT_TRUE(idle.gc_under_way(10));
  EXPECT_FALSE(idle.gc_under_way(11));

  // Idle GC starts through the client: a missing region starts nothing, an
  // uninitialised bitmap turns kIdle into kIdleBitmap.
  EXPECT_EQ(idle.start_gc(12, 1, 99, slotserverpb::kIdle, "").Code(), -13153);
  EXPECT_TRUE(idle.start_gc(12, 1, 10, slotserverpb::kIdle, "").ok());
  WithGc([](test::FakeGc& g) {
    ASSERT_EQ(g.gc_starts.size(), 1u);
    EXPECT_EQ(g.gc_starts[0].region_sn, 10);
    EXPECT_EQ(g.gc_starts[0].pool_id, 12);
    EXPECT_EQ(g.gc_starts[0].level, slotserverpb::kIdleBitmap);
  });

  slotmasterpb::SpaceCapacityInfo capacity;
  EXPECT_FALSE(idle.space_capacity(&capacity));  // none stored yet
  slotmasterpb::SpaceCapacityInfo stored;
  stored.set_total_capacity(1000);
  stored.set_available_capacity(65);
  cache->SetSpaceCapacity(stored);
  ASSERT_TRUE(idle.space_capacity(&capacity));
  EXPECT_EQ(capacity.available_capacity(), 65);
  EXPECT_EQ(capacity.total_capacity(), 1000);

  // The GC records read the region's size and post its capacities to it.
  std::shared_ptr<region::Region> region;
  ASSERT_EQ(slots_.GetRegion(10, 1, &region), 0);
  int64_t bytes = -1;
  EXPECT_EQ(env.info_env.region_size(99, 1, &bytes), -13153);
  EXPECT_EQ(bytes, -1);
  EXPECT_EQ(env.info_env.region_size(10, 1, &bytes), 0);
  EXPECT_EQ(bytes, region->get_region_size());
  env.info_env.set_capacity(1, 10, 300);
  env.info_env.set_capacity_without_snap(1, 10, 200);
  EXPECT_EQ(OnWorker([&] { return test::RegionTestPeer::ValidCapacity(region.get()); }), 300u);
  EXPECT_EQ(OnWorker([&] { return test::RegionTestPeer::CapacityWithoutSnap(region.get()); }), 200u);

  // A stopping server stops idle GC before the client closes.
  EXPECT_FALSE(idle.is_stopped());
  gc::GcJobEnv stopping;
  stopping.is_stopped = [] { return true; };
  gc::SetGcJobEnv(stopping);
  EXPECT_TRUE(idle.is_stopped());
  gc::SetGcJobEnv(gc::GcJobEnv());
  EXPECT_FALSE(idle.is_stopped());
  cluster_.Close();
  EXPECT_TRUE(idle.is_stopped());
}

// ---- peer stubs ----

TEST(PeerStubTest, OneStubPerPeerUntilRemoved) {
  Cluster cluster;
  SlotServerOptions peer;
  peer.address = common::ServerAddress("127.0.0.1:19050");
  std::shared_ptr<SlotServerStub> first, again;
  ASSERT_TRUE(cluster.CreateSlotServerStub(peer, &first).ok());
  ASSERT_TRUE(cluster.CreateSlotServerStub(peer, &again).ok());
  EXPECT_EQ(first, again);
  EXPECT_EQ(cluster.slot_server_stubs().stubs_built(), 1u);  // the second built nothing

  EXPECT_TRUE(cluster.RemoveSlotServerStub(peer.address));
  EXPECT_FALSE(cluster.RemoveSlotServerStub(peer.address));
  std::shared_ptr<SlotServerStub> fresh;
  ASSERT_TRUE(cluster.CreateSlotServerStub(peer, &fresh).ok());
  EXPECT_NE(fresh, first);
  EXPECT_NE(first->stub(), nullptr);  // the holder's stub keeps its channel

  // A peer without a usable address: nothing registered, *stub untouched.
  SlotServerOptions bad;
  std::shared_ptr<SlotServerStub> out = fresh;
  EXPECT_FALSE(cluster.CreateSlotServerStub(bad, &out).ok());
  EXPECT_EQ(out, fresh);
  EXPECT_EQ(cluster.slot_server_stubs().size(), 1u);
}

// ---- clone sources' LBAs ----

// A clone region's index reading its base LBAs from the stand-in source
// server on 127.0.0.1 through the cluster's peer stubs.
class ClusterIndexLbaReaderTest : public ::testing::Test {
 protected:
  ClusterIndexLbaReaderTest() {
    peer_.service().SetChunkLbas({4, 9, 2048});
    index_ = std::make_shared<region::RegionIndex>(test::FakeIndexBackend::Make(7, &backend_),
                                                   test::WithProcessThreads(region::RegionIndexOptions()));
    backend_->SetCapacityCount(2);
    auto env = std::make_shared<region::RegionEnv>(region::RegionEnv::Builtin(test::ProcessThreadsCell()));
    env->read_remote_index_lba = [this](const std::string& address, int32_t slot_sn, int64_t region_sn, int64_t version,
                                        int64_t offset, int64_t length, std::set<uint32_t>* lbas) {
      return ClusterIndexLbaReader([this] { return &cluster_; }, "127.0.0.1/24", timeout_ms_)(
          address, slot_sn, region_sn, version, offset, length, lbas);
    };
    index_->set_env(env);
  }

  common::Error Compute(const std::string& address) {
    region::VersionCapacityComputerOptions options;
    options.versions = {3};
    options.clone = true;
    options.remote_slot_addr = address;
    options.clone_slot_sn = 4;
    options.clone_region_sn = 41;
    options.clone_version = 6;
    int64_t count = 0;
    return index_->ComputerVersionCapacityWithBaseLba(options, &count);
  }

  test::IndexPeer peer_;
  Cluster cluster_;
  // Held calls time out after this; others answer well within it.
  int64_t timeout_ms_ = 60000;
  test::FakeIndexBackend* backend_ = nullptr;
  std::shared_ptr<region::RegionIndex> index_;
};

TEST_F(ClusterIndexLbaReaderTest, OneFetchFromTheSourceIsStored) {
  ASSERT_TRUE(Compute(peer_.address_text()).ok());
  ASSERT_TRUE(Compute(peer_.address_text()).ok());
  const auto asks = peer_.service().lba_asks();
  ASSERT_EQ(asks.size(), 1u) << "the second computation reads the stored set";
  EXPECT_EQ(asks[0].slot_sn(), 4);
  EXPECT_EQ(asks[0].region_sn(), 41);
  EXPECT_EQ(asks[0].version(), 6);
  EXPECT_EQ(asks[0].offset(), 0);
  EXPECT_EQ(asks[0].length(), 0);
  EXPECT_EQ(backend_->BaseLbas(), (std::set<uint32_t>{4, 9, 2048}));
  EXPECT_EQ(backend_->BaseLbaRequests(), (std::vector<std::set<uint32_t>>(2, {4, 9, 2048})));
  EXPECT_EQ(cluster_.slot_server_stubs().size(), 1u);
}

// A failed fetch fails the computation and stores nothing; the cached stub
// goes only after a failed call that was not a time-out.
TEST_F(ClusterIndexLbaReaderTest, FailedFetchesAndTheCachedStub) {
  test::IndexPeer gone;
  const std::string gone_address = gone.address_text();
  gone.Stop();
  struct Case {
    std::string name;
    std::string address;
    std::function<void()> arrange;
    int32_t want_code;  // 0: any failure but a time-out
    size_t want_stubs;
  };
  const Case cases[] = {
      {"reply header error", peer_.address_text(), [this] { peer_.service().SetHeaderError(-13153); }, -13153, 1},
      {"time-out", peer_.address_text(),
       [this] {
         peer_.service().SetHold(true);
         timeout_ms_ = 200;
       },
       -1008, 1},
      {"peer refuses the connection", gone_address, [] {}, 0, 1},
      {"outside the cluster network", "10.1.2.3:7000", [] {}, -13000, 1},
  };
  // A stub for the live peer first: the failures show on it.
  ASSERT_TRUE(Compute(peer_.address_text()).ok());
  backend_->SetBaseLbas(std::nullopt);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const common::Error err = Compute(c.address);
    if (c.want_code != 0) {
      EXPECT_EQ(err.Code(), c.want_code) << err;
    } else {
      EXPECT_FALSE(err.ok());
      EXPECT_NE(err.Code(), -1008) << err;
    }
    EXPECT_EQ(cluster_.slot_server_stubs().size(), c.want_stubs);
    EXPECT_EQ(backend_->BaseLbas(), std::nullopt);
    peer_.service().SetHeaderError(0);
    peer_.service().ReleaseHeld();
    timeout_ms_ = 60000;
  }
  EXPECT_EQ(cluster_.slot_server_stubs().stubs_built(), 2u) << "the refused peer's stub was built and dropped";
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn
