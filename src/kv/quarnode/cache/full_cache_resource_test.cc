/*
 * Exercises the life of the per-slot full caches, from the collector that trims or deletes region
 * caches up to the owner that sets everything up from options. The first tests run the collector
 * over a counting pool that records each trim and deletion. The later ones mostly use real pools
 * under an allocator that can refuse a block size and count what is still live. Time is driven by
 * hand: the tests call Recycle() and TimerCheck() themselves instead of running an executor. A
 * resource goes back in a fixed order: release requested, caches collected by one pass, block and
 * memory pool recycled after that.
 */
#include "kv/quarnode/cache/full_cache_resource.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/buffer/aligned.h"
#include "common/executor/timed_executor.h"
#include "common/log_limit.h"
#include "kv/quarnode/cache/cache_allocator.h"
#include "kv/quarnode/cache/full_cache_overwrite.h"
#include "kv/quarnode/cache/full_cache_pool_builder.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/log_lines.h"
#include "kv/quarnode/testing/refusing_cache_allocator.h"

namespace zelbo::tolm::kv::qn::lbapage_cache {
namespace {

// Passed as the physical memory where a case must not be decided by how much memory there is.
constexpr uint64_t kNoMemoryLimit = std::numeric_limits<uint64_t>::max();

// ---- A slot pool whose region caches count what the collector does ----

class CountingPool;

// A region cache that stores nothing: writes are accepted, lookups miss and sizes are 0. Init,
// DeleteCache and TrimCache report to the pool instead, and are defined after CountingPool because
// they need its complete type.
class CountingRegion : public RegionFullCache {
 public:
  CountingRegion(RegionSN sn, CountingPool* pool) : RegionFullCache(sn), pool_(pool) {}
  bool Init() override;
  bool SetChunk(const PutEntry&, WriteBehavior) override { return true; }
  bool Find(uint32_t, CachedChunk*) const override { return false; }
  void Invalidate(const std::vector<uint32_t>&) override {}
  void DeleteCache() override;
  void TrimCache() override;
  uint64_t GetLbaTableSize() const override { return 0; }
  uint64_t GetLbaTableCap() const override { return 0; }
  uint64_t GetChunkTableSize() const override { return 0; }
  uint64_t GetChunkTableCap() const override { return 0; }
  uint64_t GetCacheCap() const override { return 0; }
  uint64_t GetCacheSize() const override { return 0; }

 private:
  CountingPool* pool_;
};

// Creates and deletes CountingRegion objects while keeping `available` and `used` in balance, so
// `used` is the number of region caches alive. The counters are plain ints without a lock, so
// regions have to be taken and given back on one thread.
class CountingPool : public SlotFullCacheMemPool {
 public:
  RegionFullCache* GetRegionInstance(RegionSN sn) override {
    // An empty pool answers null before it touches a counter, so a failed request leaves `used` as
    // it was.
    if (available == 0) return nullptr;
    --available;
    ++used;
    return new CountingRegion(sn, this);
  }
  // Takes ownership back: the region is destroyed here, and the caller's pointer is dead on
  // return.
  void DeleteRegionInstance(RegionFullCache* region) override {
    --used;
    ++available;
    delete region;
  }
  uint64_t GetRegionPUsedNum() const override { return static_cast<uint64_t>(used); }
  uint64_t GetDirTableUsedNum() const override { return 0; }
  uint64_t GetSubTableUsedNum() const override { return 0; }
  // Neither kind of reserve ever asks to be refilled, and Build() only counts its calls, which
  // lets a test see how often the pool was topped up.
  bool RegionNeedReserve() const override { return false; }
  bool TableNeedReserve() const override { return false; }
  void Build() override { ++builds; }
  void SetAllCap() override {}
  void SetUsedCap() override {}
  void SetCachedCap() override {}

  // 1 << 20 is 1048576 regions, far above the 4097 that the ring test takes, so the pool runs dry
  // only when a test sets this to 0.
  int available = 1 << 20;
  int used = 0;
  int builds = 0;
  bool init_result = true;
  // Counted per region rather than in total, so a cache deleted twice shows up as a 2 under its
  // own number.
  std::map<RegionSN, int> deleted;
  std::map<RegionSN, int> trimmed;
  // Runs inside a trim, which gives a test a way to act in the middle of a collector pass.
  std::function<void(RegionSN)> on_trim;
};

bool CountingRegion::Init() { return pool_->init_result; }

void CountingRegion::DeleteCache() {
  // Must come before the call below, which ends in `delete` on this very object; after that call
  // no member may be touched.
  ++pool_->deleted[region_sn_];
  slot_pool_->DeleteRegionInstance(this);
}

void CountingRegion::TrimCache() {
  ++pool_->trimmed[region_sn_];
  if (pool_->on_trim) pool_->on_trim(region_sn_);
}

class SlotFullCacheResourceTest : public testing::Test {
 protected:
  // Declared before resource_, which is built with its address. Members are destroyed in reverse
  // order, so the pool still exists while the resource is torn down.
  CountingPool pool_;
  SlotFullCacheResource resource_{&pool_, 7};
  GarbageCollector& gc() { return resource_.garbage_collector(); }
};

// Follows five caches through four passes. The exact maps matter: they show which caches a pass
// trimmed or deleted and that none was handled twice.
TEST_F(SlotFullCacheResourceTest, MarkedCachesAreDeletedOnceTheOthersTrimmedUntilTheSlotLetsGo) {
  std::map<RegionSN, RegionFullCache*> caches;
  for (RegionSN sn : {1, 2, 3, 4}) {
    caches[sn] = resource_.GetRegionInstance(sn);
    ASSERT_NE(caches[sn], nullptr);
  }
  EXPECT_EQ(pool_.used, 4);
  gc().Recycle();
  // The count is read after a pass. The trim counts of 1 show that this first pass reached all
  // four caches.
  EXPECT_EQ(gc().WatchedNum(), 4u);
  EXPECT_EQ(pool_.trimmed, (std::map<RegionSN, int>{{1, 1}, {2, 1}, {3, 1}, {4, 1}}));

  // 2 is deleted by the slot and 3 disabled; 1 and 4 stay and are trimmed.
  resource_.DeleteRegionCache(caches[2]);
  // Cache 3 is marked through its status alone, without DeleteRegionCache, and has to be collected
  // just like cache 2.
  caches[3]->ExchangeStatus(kRegionCacheDisabled);
  gc().Recycle();
  EXPECT_EQ(pool_.deleted, (std::map<RegionSN, int>{{2, 1}, {3, 1}}));
  // Counts for 2 and 3 stay at 1 because the second pass deleted them instead of trimming them; 1
  // and 4 go from 1 to 2.
  EXPECT_EQ(pool_.trimmed, (std::map<RegionSN, int>{{1, 2}, {2, 1}, {3, 1}, {4, 2}}));
  EXPECT_EQ(pool_.used, 2);
  EXPECT_EQ(gc().WatchedNum(), 2u);
  EXPECT_EQ(gc().state(), kSlotResourceInUse);

  // A cache taken after the last pass goes too when the slot lets go.
  ASSERT_NE(resource_.GetRegionInstance(5), nullptr);
  // The request alone deletes nothing; the next pass takes 1 and 4, which were being watched,
  // together with 5, which no pass has seen yet.
  resource_.RequestRelease();
  gc().Recycle();
  EXPECT_EQ(pool_.used, 0);
  EXPECT_EQ(pool_.deleted, (std::map<RegionSN, int>{{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}}));
  EXPECT_EQ(gc().WatchedNum(), 0u);
  EXPECT_EQ(gc().state(), kSlotResourceReleased);
  // One more pass after the release must find nothing to do. A repeated deletion would raise one
  // of the counts to 2 and destroy an object that is already gone.
  gc().Recycle();
  EXPECT_EQ(pool_.deleted, (std::map<RegionSN, int>{{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}}));
}

// A pass that began before the release request has to finish under the old state: the request is
// recorded, but caches 2 and 3, still to come in that pass, are not deleted either.
TEST_F(SlotFullCacheResourceTest, ReleaseDuringAPassIsLeftToTheNextPass) {
  for (RegionSN sn : {1, 2, 3}) ASSERT_NE(resource_.GetRegionInstance(sn), nullptr);
  // The slot lets go while the pass is at its first cache.
  pool_.on_trim = [this](RegionSN sn) {
    if (sn == 1) resource_.RequestRelease();
  };
  gc().Recycle();
  EXPECT_EQ(gc().state(), kSlotResourceReleaseRequested);
  EXPECT_EQ(pool_.used, 3);
  EXPECT_TRUE(pool_.deleted.empty());
  // Cleared so that nothing in the second pass can ask for the release again; that pass should act
  // on the first request alone.
  pool_.on_trim = nullptr;
  gc().Recycle();
  EXPECT_EQ(gc().state(), kSlotResourceReleased);
  EXPECT_EQ(pool_.used, 0);
  EXPECT_EQ(pool_.deleted, (std::map<RegionSN, int>{{1, 1}, {2, 1}, {3, 1}}));
}

TEST_F(SlotFullCacheResourceTest, FullRingGivesTheCacheBackAndAPassMakesRoom) {
  // Fills the collector's ring exactly, since no pass runs in between to drain it: regions 0 to
  // 4095 make 4096 entries, and region 4096 is the first that finds no room.
  for (int i = 0; i < 4096; ++i) ASSERT_NE(resource_.GetRegionInstance(i), nullptr) << i;
  EXPECT_EQ(pool_.used, 4096);
  test::LogCapture capture;
  EXPECT_EQ(resource_.GetRegionInstance(4096), nullptr);
  EXPECT_TRUE(test::HasRecord(capture.Take(), 1, "region: 4096 AddToGarBageCheck failed.")) << capture.Take();
  // Still 4096, not 4097: the cache already taken from the pool for region 4096 was given back
  // when the ring refused it.
  EXPECT_EQ(pool_.used, 4096);
  // The pass empties the ring but keeps the caches, so the retry succeeds and `used` rises to
  // 4097.
  gc().Recycle();
  EXPECT_NE(resource_.GetRegionInstance(4096), nullptr);
  EXPECT_EQ(pool_.used, 4097);
  resource_.RequestRelease();
  gc().Recycle();
  EXPECT_EQ(pool_.used, 0);
}

TEST_F(SlotFullCacheResourceTest, FailedInitOrEmptyPoolGivesNull) {
  // Makes CountingRegion::Init() return false, so the pool hands out a region but the caller still
  // gets null.
  pool_.init_result = false;
  {
    test::LogCapture capture;
    EXPECT_EQ(resource_.GetRegionInstance(5), nullptr);
    EXPECT_TRUE(test::HasRecord(capture.Take(), 1, "region: 5 region_cache init Failed."));
  }
  // The failed cache is not destroyed on the spot. It remains in use until the collector deletes
  // it, which the single entry for region 5 below confirms.
  EXPECT_EQ(pool_.used, 1);  // until the next pass
  gc().Recycle();
  EXPECT_EQ(pool_.used, 0);
  EXPECT_EQ(pool_.deleted, (std::map<RegionSN, int>{{5, 1}}));

  // Init would still fail here, but an empty pool ends the request earlier, and the different log
  // text shows which of the two steps failed.
  pool_.available = 0;
  test::LogCapture capture;
  EXPECT_EQ(resource_.GetRegionInstance(6), nullptr);
  EXPECT_TRUE(test::HasRecord(capture.Take(), 1, "region: 6 GetRegionInstance failed."));
}

// ---- Slot-resource blocks ----

TEST(SlotFullCacheResourceBuilderTest, FillsItsQueueOnceAndStopsWithoutMemory) {
  // Declared outside the inner scope so that live() can be read once the builder has been
  // destroyed; 0 then means that every counted block was returned.
  test::RefusingCacheAllocator allocator;
  {
    SlotFullCacheResourceBuilder builder(2);
    // Refuses by block size, so only the allocations of resource blocks fail.
    allocator.Refuse(sizeof(SlotFullCacheResource));
    builder.BuildSlotFullCacheResource();  // returns instead of asking forever
    EXPECT_TRUE(builder.need_reserve());
    allocator.Allow();
    allocator.Count(sizeof(SlotFullCacheResource));
    builder.BuildSlotFullCacheResource();
    EXPECT_EQ(allocator.Allocated(sizeof(SlotFullCacheResource)), 3);  // the third did not fit
    // Three blocks were asked for and two are live: the one that found the queue of 2 full was
    // freed at once.
    EXPECT_EQ(allocator.live(), 2);
    EXPECT_FALSE(builder.need_reserve());
    test::LogCapture capture;
    // With the queue full, a further build asks for no block at all, so the count below stays at
    // 3.
    builder.BuildSlotFullCacheResource();
    EXPECT_EQ(allocator.Allocated(sizeof(SlotFullCacheResource)), 3);
    EXPECT_TRUE(test::HasRecord(capture.Take(), 1, " slot_full_cache_resource_ Nnot need reserve."));
  }
  EXPECT_EQ(allocator.live(), 0);
}

// ---- The director and the manager over real pools ----

// The budget of scripts/run-server.sh, with S = 1.
FullCacheSizes SmallSizes(uint32_t slot_pool_num = 1) {
  FullCacheOptions o;
  o.region_num = 64;
  o.table_cap = 64 << 20;
  o.slot_pool_num = slot_pool_num;
  o.slot_region_reserve = 2;
  o.slot_table_reserve = 4;
  FullCacheSizes sizes;
  EXPECT_TRUE(MakeFullCacheSizes(o, kNoMemoryLimit, &sizes).ok());
  return sizes;
}

TEST(ResourceDirectorTest, ReleasedSlotIsCollectedThenRecycledOverTwoChecks) {
  test::RefusingCacheAllocator allocator;
  {
    ResourceDirector director(SmallSizes(), nullptr);
    // Declared after the director it points to, so it is destroyed first. Both get a null timer,
    // which leaves each check to be called by hand.
    SlotFullCacheResourceManager manager(&director, nullptr);
    {
      test::LogCapture capture;
      director.LoadResource();
      const std::string log = capture.Take();
      EXPECT_TRUE(test::HasRecord(log, 2, "LoadResource all done.")) << log;
      EXPECT_FALSE(test::HasRecord(log, 2, "table need load: ")) << log;
    }
    FullCacheMemPoolBuilder* pools = director.mem_pool_builder();
    // The reserve held by the queued memory pool before any slot uses it, kept to compare against
    // at the end.
    const uint64_t queued_reserve = pools->GetRegionPUsedNum();

    SlotFullCacheResource* resource = director.GetInstance(7);
    ASSERT_NE(resource, nullptr);
    EXPECT_EQ(resource->slot_sn(), 7);
    manager.AddCheckMem(resource);
    std::vector<RegionFullCache*> caches;
    // Three regions against a slot reserve of 2, so the slot has to go beyond its reserve. Each
    // region also holds one directory table, which is why the two counts move together.
    for (RegionSN sn : {1, 2, 3}) {
      caches.push_back(resource->GetRegionInstance(sn));
      ASSERT_NE(caches.back(), nullptr);
    }
    EXPECT_EQ(resource->GetRegionPUsedNum(), 3u);
    EXPECT_EQ(resource->GetDirTableUsedNum(), 3u);

    resource->DeleteRegionCache(caches[1]);
    // One check runs the collector for the watched resource: the deleted cache gives up its region
    // and directory table, so both counts drop from 3 to 2.
    manager.TimerCheck();
    EXPECT_EQ(manager.WatchedNum(), 1u);
    EXPECT_EQ(resource->GetRegionPUsedNum(), 2u);
    EXPECT_EQ(resource->GetDirTableUsedNum(), 2u);

    resource->RequestRelease();
    // The first check after the request only collects the caches. The resource is released but
    // still counts as used, because recycling it is left to the next check.
    manager.TimerCheck();
    EXPECT_EQ(resource->GetRegionPUsedNum(), 0u);
    EXPECT_EQ(resource->GetDirTableUsedNum(), 0u);
    EXPECT_EQ(resource->garbage_collector().state(), kSlotResourceReleased);
    EXPECT_EQ(director.resource_builder().GetResourceUsedNum(), 1u);

    test::LogCapture capture;
    // The second check finds the resource released, hands it back to the director and stops
    // watching it. From here `resource` may not be used unless it is lent again.
    manager.TimerCheck();
    EXPECT_TRUE(test::HasRecord(capture.Take(), 3, "FullCache SlotMemPool start Delete. slot_sn: 7"));
    EXPECT_EQ(manager.WatchedNum(), 0u);
    EXPECT_EQ(director.resource_builder().GetResourceUsedNum(), 0u);
    EXPECT_EQ(director.GetSlotFullCacheUsedNum(), 0u);
    // The memory pool is topped up and queued again; everything else went
    // back to the process-wide pools.
    EXPECT_EQ(pools->GetRegionPUsedNum(), queued_reserve);
    EXPECT_EQ(pools->GetDirTableUsedNum(), queued_reserve);

    // The block and the memory pool are handed out again.
    SlotFullCacheResource* again = director.GetInstance(8);
    // The same address comes back, so the serial number 8 and the in-use state below are what show
    // that the block was set up afresh.
    EXPECT_EQ(again, resource);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->slot_sn(), 8);
    EXPECT_EQ(again->garbage_collector().state(), kSlotResourceInUse);
    // This one was never given to the manager, so the test performs the manager's steps itself:
    // request, collect, and only then recycle.
    again->RequestRelease();
    again->garbage_collector().Recycle();
    director.RecycleSlotFullCacheResource(again);
  }
  EXPECT_EQ(allocator.live(), 0);
}

// Two resources are prebuilt and four are asked for, so at least two must be built on the spot.
// Asking twice for slot 3 shows that the director does not look up resources by slot.
TEST(ResourceDirectorTest, SlotsBeyondThePrebuiltOnesGetResourcesBuiltOnDemand) {
  test::RefusingCacheAllocator allocator;
  {
    ResourceDirector director(SmallSizes(2), nullptr);
    director.LoadResource();
    std::set<SlotFullCacheResource*> handed;
    for (int32_t slot : {1, 2, 3, 3}) {
      SlotFullCacheResource* r = director.GetInstance(slot);
      ASSERT_NE(r, nullptr) << slot;
      handed.insert(r);
    }
    // A set of pointers drops duplicates, so a size of 4 proves that no block was lent twice.
    EXPECT_EQ(handed.size(), 4u);  // the same slot twice gets two
    EXPECT_EQ(director.GetSlotFullCacheUsedNum(), 4u);
    for (SlotFullCacheResource* r : handed) {
      r->RequestRelease();
      r->garbage_collector().Recycle();
      director.RecycleSlotFullCacheResource(r);
    }
    EXPECT_EQ(director.resource_builder().GetResourceUsedNum(), 0u);
  }
  EXPECT_EQ(allocator.live(), 0);
}

TEST(ResourceDirectorTest, NoBlockGivesTheMemoryPoolBack) {
  test::RefusingCacheAllocator allocator;
  {
    ResourceDirector director(SmallSizes(0), nullptr);  // no block queued
    director.LoadResource();
    // With nothing queued and new blocks refused, GetInstance cannot finish. The zero counts that
    // follow show that it keeps neither a memory pool nor a block when it fails.
    allocator.Refuse(sizeof(SlotFullCacheResource));
    EXPECT_EQ(director.GetInstance(1), nullptr);
    EXPECT_EQ(director.mem_pool_builder()->GetSlotPollUsedNum(), 0u);
    EXPECT_EQ(director.resource_builder().GetResourceUsedNum(), 0u);
  }
  EXPECT_EQ(allocator.live(), 0);
}

TEST(ResourceDirectorTest, PassesPostTheNextOnlyWhileUnfinished) {
  test::RefusingCacheAllocator allocator;
  // Never started: what is posted stays scheduled and never runs.
  common::TimedExecutorImpl timer(nullptr);
  {
    ResourceDirector director(SmallSizes(), &timer);
    // Only the item tables fail, so the first pass reports 0 of 102 tables but all 64 regions: one
    // kind running out of memory does not stop the loading of the other.
    allocator.Refuse(sizeof(ItemTable<LbaOverWtItem>));
    test::LogCapture capture;
    director.LazyLoadCacheMemPool();
    EXPECT_TRUE(
        test::HasRecord(capture.Take(), 2, "table need load: 102 has loaded:0 region rs need load: 64 has loaded:64"));
    EXPECT_EQ(timer.ScheduledCount(), 1u);
    allocator.Allow();
    // Called directly, since the task posted by the first pass never runs. That task stays
    // scheduled, so a count that remains 1 means this pass posted nothing.
    director.LazyLoadCacheMemPool();
    EXPECT_TRUE(test::HasRecord(capture.Take(), 2, "LoadResource all done."));
    EXPECT_EQ(timer.ScheduledCount(), 1u);  // nothing more after the last pass

    SlotFullCacheResourceManager manager(&director, &timer);
    // Unlike loading, the manager's check posts its successor even with nothing to watch, which
    // takes the count from 1 to 2.
    manager.TimerCheck();
    EXPECT_EQ(timer.ScheduledCount(), 2u);
    // The timer outlives this scope while the director and manager do not, so it is shut down
    // while both still exist.
    timer.Shutdown();
  }
  EXPECT_EQ(allocator.live(), 0);
}

TEST(ResourceDirectorTest, ManagerWatchesEveryResourceHandedOutAtOnce) {
  // More than a ring of 1024 could take, from four threads in one period.
  constexpr int kThreads = 4;
  constexpr int kEach = 300;
  // Declared before the resources, which hold its address, and those before the manager, which is
  // given raw pointers to them; destruction then runs in the opposite order.
  CountingPool pool;
  std::vector<std::unique_ptr<SlotFullCacheResource>> resources;
  for (int i = 0; i < kThreads * kEach; ++i) resources.push_back(std::make_unique<SlotFullCacheResource>(&pool, i));
  // No director is needed, as none of these resources is released and so none has to be recycled.
  SlotFullCacheResourceManager manager(nullptr, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while threads are starting. Each thread
    // adds its own slice, so thread 2 covers resources 600 to 899 and no resource is added twice.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) manager.AddCheckMem(resources[t * kEach + i].get());
    });
  }
  // All additions have to be over before the check, otherwise the expected 1200 would depend on
  // timing.
  for (auto& th : threads) th.join();
  manager.TimerCheck();
  EXPECT_EQ(manager.WatchedNum(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(pool.builds, kThreads * kEach);  // each watched pool topped up
}

// ---- Settings ----

TEST(FullCacheSettingsTest, EachBadKeyIsRefusedByName) {
  // One setting changed from the defaults, the memory of the machine, and the key that the error
  // has to name.
  struct Case {
    const char* name;
    std::function<void(FullCacheOptions&)> change;
    uint64_t physical;
    const char* key;  // null: accepted
  };
  const uint64_t tib = uint64_t{1} << 40;
  // Most limits are tested on both sides. 65534 is accepted and 65535 refused for the region and
  // slot pool counts; 0 is allowed for slot pools but not for regions. The cases around 2^32
  // tables run without a memory limit, since the table count itself must be what decides.
  const Case cases[] = {
      {"defaults on 1 TiB", [](FullCacheOptions&) {}, tib, nullptr},
      {"R 0", [](FullCacheOptions& o) { o.region_num = 0; }, tib, "qn_full_cache_rs_region_num"},
      {"R -1", [](FullCacheOptions& o) { o.region_num = -1; }, tib, "qn_full_cache_rs_region_num"},
      {"R 65535", [](FullCacheOptions& o) { o.region_num = 65535; }, tib, "qn_full_cache_rs_region_num"},
      {"R 65534", [](FullCacheOptions& o) { o.region_num = 65534; }, tib, nullptr},
      {"S -1", [](FullCacheOptions& o) { o.slot_pool_num = -1; }, tib, "qn_full_cache_rs_slot_pool_num"},
      {"S 65535", [](FullCacheOptions& o) { o.slot_pool_num = 65535; }, tib, "qn_full_cache_rs_slot_pool_num"},
      {"S 0", [](FullCacheOptions& o) { o.slot_pool_num = 0; }, tib, nullptr},
      {"S 65534", [](FullCacheOptions& o) { o.slot_pool_num = 65534; }, tib, nullptr},
      {"C below one table", [](FullCacheOptions& o) { o.table_cap = 655359; }, tib, "qn_full_cache_rs_table_cap"},
      {"C negative", [](FullCacheOptions& o) { o.table_cap = -655360; }, tib, "qn_full_cache_rs_table_cap"},
      {"T 2^32", [](FullCacheOptions& o) { o.table_cap = int64_t{655360} << 32; }, kNoMemoryLimit,
       "qn_full_cache_rs_table_cap"},
      {"T 2^32 - 1", [](FullCacheOptions& o) { o.table_cap = (int64_t{655360} << 32) - 655360; }, kNoMemoryLimit,
       nullptr},
      {"region reserve -1", [](FullCacheOptions& o) { o.slot_region_reserve = -1; }, tib,
       "qn_slot_full_cache_rs_region_num"},
      {"region reserve above R",
       [](FullCacheOptions& o) {
         // The region count is lowered to 8 so that a reserve of 9 is exactly one too many; the
         // next case shows that 8 still passes.
         o.region_num = 8;
         o.slot_region_reserve = 9;
       },
       tib, "qn_slot_full_cache_rs_region_num"},
      {"region reserve R",
       [](FullCacheOptions& o) {
         o.region_num = 8;
         o.slot_region_reserve = 8;
       },
       tib, nullptr},
      {"table reserve -1", [](FullCacheOptions& o) { o.slot_table_reserve = -1; }, tib,
       "qn_slot_full_cache_rs_table_num"},
      {"table reserve above T",
       [](FullCacheOptions& o) {
         // A capacity of ten tables makes 11 the smallest reserve to be refused, and the case
         // after it accepts 10.
         o.table_cap = 10 * 655360;
         o.slot_table_reserve = 11;
       },
       tib, "qn_slot_full_cache_rs_table_num"},
      {"table reserve T",
       [](FullCacheOptions& o) {
         o.table_cap = 10 * 655360;
         o.slot_table_reserve = 10;
       },
       tib, nullptr},
      {"defaults on 16 GiB", [](FullCacheOptions&) {}, uint64_t{16} << 30, "qn_full_cache_rs_table_cap"},
      // 2 item tables and 2 directory tables, exactly.
      {"tables fill the memory",
       [](FullCacheOptions& o) {
         // Two item tables take 1310720 bytes and two directory tables 65536, together 1376256.
         // Memory of just that size is accepted, so the comparison includes equality.
         o.region_num = 2;
         o.table_cap = 2 * 655360;
         o.slot_region_reserve = 1;
         o.slot_table_reserve = 1;
       },
       2 * 655360 + 2 * 32768, nullptr},
      {"one byte short",
       [](FullCacheOptions& o) {
         // The same tables with 1376255 bytes. The error names the table capacity, although the
         // directory tables also count towards the sum.
         o.region_num = 2;
         o.table_cap = 2 * 655360;
         o.slot_region_reserve = 1;
         o.slot_table_reserve = 1;
       },
       2 * 655360 + 2 * 32768 - 1, "qn_full_cache_rs_table_cap"},
      {"dedup counts the chunk-id tables",
       [](FullCacheOptions& o) {
         // Deduplication uses item tables of 262144 bytes. The 589824 bytes given would hold two
         // of those and two directory tables, so the refusal shows that the chunk-id tables are
         // added to the sum.
         o.ck_deduplication = true;
         o.region_num = 2;
         o.table_cap = 2 * 262144;
         o.slot_region_reserve = 1;
         o.slot_table_reserve = 1;
       },
       2 * 262144 + 2 * 32768, "qn_full_cache_rs_table_cap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FullCacheOptions o;
    // Applied to fresh defaults for each case, so no change carries over to the next.
    c.change(o);
    FullCacheSizes sizes;
    const common::Error err = MakeFullCacheSizes(o, c.physical, &sizes);
    if (c.key == nullptr) {
      EXPECT_TRUE(err.ok()) << err.Message();
      continue;
    }
    EXPECT_EQ(err.Code(), -22);
    // rfind with position 0 can match only at the start, so the message has to begin with the key
    // rather than just contain it.
    EXPECT_EQ(std::string(err.Message()).rfind(c.key, 0), 0u) << err.Message();
  }
}

// Case is ignored but the rest of the name must match exactly: "2q " with a trailing space and
// "fullcache" without the underscore do not load.
TEST(FullCacheSettingsTest, OnlyTwoQAndFullCacheLoadInAnyCase) {
  for (const char* type : {"2q", "2Q", "full_cache", "FULL_CACHE", "Full_Cache"}) EXPECT_TRUE(LoadsFullCache(type));
  for (const char* type : {"lru", "LRU", "foo", "", "2q ", "fullcache"}) EXPECT_FALSE(LoadsFullCache(type)) << type;
}

// ---- The owner, one of its own per scenario ----

// Each scenario makes an owner of its own, as the server's first call of
// the process-wide one makes it.
FullCacheOptions SmallOptions(const std::string& type) {
  FullCacheOptions o;
  o.cache_type = type;
  o.region_num = 64;
  o.table_cap = 64 << 20;
  o.slot_pool_num = 2;
  o.slot_region_reserve = 2;
  o.slot_table_reserve = 4;
  return o;
}

// Gives back the resources the owner lent and checks until its manager
// watches none: the owner's end then frees everything.
void HandBack(FullCacheResource& resource, const std::set<SlotFullCacheResource*>& lent) {
  for (SlotFullCacheResource* r : lent) r->RequestRelease();
  for (int check = 0; check < 4 && resource.manager()->WatchedNum() > 0; ++check) resource.manager()->TimerCheck();
  EXPECT_EQ(resource.manager()->WatchedNum(), 0u);
}

// For a type that does not load, InitResource still reports success but leaves the director and
// manager null, and a slot that asks for a resource gets null and a log line.
TEST(FullCacheResourceInitTest, LruAndUnknownTypesLoadNothing) {
  for (const char* type : {"lru", "LRU", "foo"}) {
    SCOPED_TRACE(type);
    // The no-resource line's limit is the process's: each owner says it.
    common::ResetLogLimiters();
    test::LogCapture capture;
    FullCacheResource resource;
    EXPECT_TRUE(resource.InitResource(SmallOptions(type), nullptr).ok());
    EXPECT_EQ(resource.director(), nullptr);
    EXPECT_EQ(resource.manager(), nullptr);
    EXPECT_EQ(resource.GetSlotFullCacheResource(1), nullptr);
    // The first call decided: a type that loads comes too late.
    EXPECT_TRUE(resource.InitResource(SmallOptions("2q"), nullptr).ok());
    EXPECT_EQ(resource.director(), nullptr);
    const std::string log = capture.Take();
    // Both sides are booleans: the line must appear for "lru" and must be absent for "LRU" and
    // "foo".
    EXPECT_EQ(test::HasRecord(log, 2, "cache type: lru."), std::string(type) == "lru") << log;
    EXPECT_TRUE(test::HasRecord(log, 3, "slot: 1 gets no resource.")) << log;
    EXPECT_FALSE(test::HasRecord(log, 2, "FullCacheResource start load.")) << log;
  }
}

TEST(FullCacheResourceInitTest, SmallBudgetLoadsInOnePassAndLendsEverySlotAResource) {
  test::RefusingCacheAllocator allocator;
  // Read after the test allocator is in place, so the later comparison shows that loading did not
  // replace the pair.
  const CacheAllocator counting = GetCacheAllocator();
  {
    test::LogCapture capture;
    FullCacheResource resource;
    ASSERT_TRUE(resource.InitResource(SmallOptions("2Q"), nullptr).ok());
    const std::string log = capture.Take();
    // Comparing the whole list checks that the four steps are logged and that they come in this
    // order.
    EXPECT_EQ(test::Steps(log, {" FullCacheResource start LoadResource.", "FullCacheResource start load.",
                                "LoadResource all done.", " FullCacheResource LoadResource done."}),
              (std::vector<std::string>{" FullCacheResource start LoadResource.", "FullCacheResource start load.",
                                        "LoadResource all done.", " FullCacheResource LoadResource done."}))
        << log;
    ResourceDirector* director = resource.director();
    ASSERT_NE(director, nullptr);
    ASSERT_NE(resource.manager(), nullptr);
    EXPECT_EQ(director->mem_pool_builder()->NeedLoadSlotFullCacheNum(), 2u);
    EXPECT_EQ(GetCacheAllocator(), counting) << "the allocator stays without dont_dump";

    // S is 2: a third slot and a slot asking twice still get resources.
    std::set<SlotFullCacheResource*> handed;
    for (int32_t slot : {1, 2, 3, 3}) {
      SlotFullCacheResource* r = resource.GetSlotFullCacheResource(slot);
      ASSERT_NE(r, nullptr) << slot;
      EXPECT_EQ(r->slot_sn(), slot);
      handed.insert(r);
    }
    EXPECT_EQ(handed.size(), 4u);
    resource.manager()->TimerCheck();
    EXPECT_EQ(resource.manager()->WatchedNum(), 4u);

    // A second call does nothing, whatever it is given.
    FullCacheOptions other = SmallOptions("full_cache");
    // A region count of 0 would be refused by the settings check, so an ok result shows that the
    // second call does not even look at its options. The director and its 64 regions stay as they
    // were.
    other.region_num = 0;
    EXPECT_TRUE(resource.InitResource(other, nullptr).ok());
    EXPECT_EQ(resource.director(), director);
    EXPECT_EQ(director->mem_pool_builder()->NeedLoadRegionNum(), 64u);
    HandBack(resource, handed);
  }
  EXPECT_EQ(allocator.live(), 0);
}

TEST(FullCacheResourceInitTest, BadSettingFailsNamingItsKey) {
  test::RefusingCacheAllocator allocator;
  {
    test::LogCapture capture;
    FullCacheResource resource;
    FullCacheOptions bad = SmallOptions("2q");
    // One more than the 102 tables that fit, so only this setting is wrong.
    bad.slot_table_reserve = 103;  // above the 102 item tables of 64 MiB
    const common::Error err = resource.InitResource(bad, nullptr);
    EXPECT_EQ(err.Code(), -22);
    EXPECT_NE(std::string(err.Message()).find("qn_slot_full_cache_rs_table_num"), std::string::npos);
    EXPECT_EQ(resource.director(), nullptr);
    EXPECT_TRUE(test::HasRecord(capture.Take(), 4, "qn_slot_full_cache_rs_table_num = 103"));
    EXPECT_EQ(allocator.live(), 0) << "nothing was set up";
    // A start with good settings may follow.
    EXPECT_TRUE(resource.InitResource(SmallOptions("2q"), nullptr).ok());
    EXPECT_NE(resource.director(), nullptr);
  }
  EXPECT_EQ(allocator.live(), 0);
}

TEST(FullCacheResourceInitTest, DontDumpKeepsThePoolsOutOfCoreDumps) {
  // The pair is the process's: (malloc, free) again for the next case,
  // after the owner gave its memory back through the pair that took it.
  struct PlainAllocatorAfter {
    // plain_after is declared before the owner and so destroyed after it, also when an ASSERT
    // leaves the test early. The pair is therefore reset only once the owner has freed its memory.
    ~PlainAllocatorAfter() { ResetCacheAllocator(); }
  } plain_after;
  FullCacheResource resource;
  FullCacheOptions o = SmallOptions("full_cache");
  o.dont_dump = true;
  ASSERT_TRUE(resource.InitResource(o, nullptr).ok());
  EXPECT_EQ(GetCacheAllocator(), CacheAllocator(&AllocDontDumpMemory, &common::AlignedFree));
  SlotFullCacheResource* lent = resource.GetSlotFullCacheResource(1);
  ASSERT_NE(lent, nullptr);
  // The owner ends with this test, so the lent resource has to be back before that.
  HandBack(resource, {lent});
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::lbapage_cache
