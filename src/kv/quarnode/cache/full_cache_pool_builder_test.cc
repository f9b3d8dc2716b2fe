/*
 * Runs both pool builders through their common interface: sizing from a budget, loading in passes,
 * circulation of slot pools and the used counts. MakeFullCacheSizes turns options into limits, and
 * CreatePoolBuilder makes the builder from those. The tests that load pools set up a
 * RefusingCacheAllocator, which can turn down requests of one size and tells how many blocks are
 * live. It is declared ahead of the builder, so the builder is destroyed first, while the
 * allocator is still in place.
 */
#include "kv/quarnode/cache/full_cache_pool_builder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>

#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/log_lines.h"
#include "kv/quarnode/testing/refusing_cache_allocator.h"

namespace zelbo::tolm::kv::qn::lbapage_cache {
namespace {

// Switches off the physical-memory check, so that the 160 GiB default budget passes on a machine
// of any size.
constexpr uint64_t kUnlimitedMemory = std::numeric_limits<uint64_t>::max();

// EXPECT does not stop the helper: with rejected options the test fails but goes on with sizes
// that were never filled in.
FullCacheSizes SizesOf(const FullCacheOptions& options) {
  FullCacheSizes sizes;
  const common::Error err = MakeFullCacheSizes(options, kUnlimitedMemory, &sizes);
  EXPECT_TRUE(err.ok()) << err.Message();
  return sizes;
}

// The budget of scripts/run-server.sh.
FullCacheOptions SmallBudget(bool dedup) {
  // 64 MiB make 102 overwrite item tables (67,108,864 / 655,360, rounded down) or 256 of the
  // deduplicating kind. The four slot pools together reserve 8 region caches and 16 item tables,
  // well within that.
  FullCacheOptions o;
  o.ck_deduplication = dedup;
  o.region_num = 64;
  o.table_cap = 64 << 20;
  o.slot_pool_num = 4;
  o.slot_region_reserve = 2;
  o.slot_table_reserve = 4;
  return o;
}

TEST(MemPoolBuilderTest, SizesComeFromTheBudgetAndNothingIsReservedYet) {
  struct Case {
    const char* name;
    bool dedup;
    int64_t table_cap;
    uint64_t tables;
  };
  // 171,798,691,840 bytes are exactly 262,144 tables of 655,360 bytes, or 655,360 tables of
  // 262,144 bytes. One byte more buys no further table; one byte less costs one.
  const Case cases[] = {
      {"overwrite defaults", false, 171798691840, 262144},        {"dedup defaults", true, 171798691840, 655360},
      {"overwrite budget + 1 byte", false, 171798691841, 262144}, {"dedup budget + 1 byte", true, 171798691841, 655360},
      {"overwrite budget - 1 byte", false, 171798691839, 262143},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FullCacheOptions o;
    o.ck_deduplication = c.dedup;
    o.table_cap = c.table_cap;
    const FullCacheSizes sizes = SizesOf(o);
    EXPECT_EQ(sizes.table_num, c.tables);
    EXPECT_EQ(sizes.region_num, 32768u);
    EXPECT_EQ(sizes.slot_pool_num, 48u);
    EXPECT_EQ(sizes.slot_region_reserve, 3u);
    EXPECT_EQ(sizes.slot_table_reserve, 384u);
    const std::unique_ptr<FullCacheMemPoolBuilder> builder = FullCacheMemPoolBuilder::CreatePoolBuilder(sizes);
    EXPECT_EQ(dynamic_cast<CkDepMemPoolBuilder*>(builder.get()) != nullptr, c.dedup);
    EXPECT_EQ(builder->NeedLoadTableNum(), c.tables);
    EXPECT_EQ(builder->NeedLoadRegionNum(), 32768u);
    // The capacity is fixed from the start, while the allocated count stays 0 until slot pools are
    // built.
    EXPECT_EQ(builder->LoadedSlotFullCacheNum(), 48u);
    EXPECT_EQ(builder->NeedLoadSlotFullCacheNum(), 0u);
    EXPECT_EQ(builder->GetRegionPAllocNum(), 0u);
    EXPECT_EQ(builder->GetDirTableAllocNum(), 0u);
    EXPECT_EQ(builder->GetSubTableAllocNum(), 0u);
    EXPECT_EQ(builder->LoadedRegionNum(), 0u);
  }
}

TEST(MemPoolBuilderTest, SmallBudgetLoadsInOnePassAndPrebuildsTheSlotPools) {
  for (const bool dedup : {false, true}) {
    SCOPED_TRACE(dedup ? "dedup" : "overwrite");
    test::RefusingCacheAllocator allocator;
    {
      const FullCacheSizes sizes = SizesOf(SmallBudget(dedup));
      EXPECT_EQ(sizes.table_num, dedup ? 256u : 102u);
      const auto builder = FullCacheMemPoolBuilder::CreatePoolBuilder(sizes);
      // These pools are small enough for one batch each, so a single pass fills them.
      EXPECT_TRUE(builder->BuildFullCacheMemPool());
      EXPECT_EQ(builder->LoadedRegionNum(), 64u);
      EXPECT_EQ(builder->GetSubTableAllocNum(), sizes.table_num);
      EXPECT_TRUE(builder->BuildFullCacheMemPool());  // nothing more to do
      EXPECT_EQ(builder->GetSubTableAllocNum(), sizes.table_num);

      // One call fills all four places of the queue, and none of the pools counts as used before
      // it is taken out.
      builder->BuildSlotFullCachePool();
      EXPECT_EQ(builder->NeedLoadSlotFullCacheNum(), 4u);
      EXPECT_EQ(builder->GetSlotPollUsedNum(), 0u);
    }
    // The queued slot pools gave their reserves back before the pools went.
    EXPECT_EQ(allocator.live(), 0);
  }
}

TEST(MemPoolBuilderTest, EveryStepRunsInAPassWhoseFirstStepFalls) {
  for (const bool dedup : {false, true}) {
    SCOPED_TRACE(dedup ? "dedup" : "overwrite");
    test::RefusingCacheAllocator allocator;
    FullCacheOptions o;
    o.ck_deduplication = dedup;
    o.region_num = 3;
    // Exactly four item tables, whichever size the kind uses.
    o.table_cap = 4 * (dedup ? CkDepMemPoolBuilder::GetSubTableSize() : CkOverWtMemPoolBuilder::GetSubTableSize());
    o.slot_pool_num = 1;
    o.slot_region_reserve = 1;
    o.slot_table_reserve = 1;
    const auto builder = FullCacheMemPoolBuilder::CreatePoolBuilder(SizesOf(o));
    // Refusal goes by size, so only the region caches, the first step, fail; the table pools still
    // fill up in the same pass.
    allocator.Refuse(dedup ? sizeof(RegionLbaCkDeduplicationCache) : sizeof(RegionLbaCkOverWriteCache));
    EXPECT_FALSE(builder->BuildFullCacheMemPool());
    EXPECT_EQ(builder->GetRegionPAllocNum(), 0u);
    EXPECT_EQ(builder->GetDirTableAllocNum(), 3u);
    EXPECT_EQ(builder->GetSubTableAllocNum(), 4u);
    if (auto* dep = dynamic_cast<CkDepMemPoolBuilder*>(builder.get())) {
      EXPECT_EQ(dep->GetCkTableAllocNum(), 3u);
    }
    // The minimum over the pools: three directory tables are worth nothing without a region cache.
    EXPECT_EQ(builder->LoadedRegionNum(), 0u);
    allocator.Allow();
    // Only the three region caches are left for this pass to add.
    EXPECT_TRUE(builder->BuildFullCacheMemPool());
    EXPECT_EQ(builder->LoadedRegionNum(), 3u);
  }
}

TEST(MemPoolBuilderTest, SlotPoolsCirculateAndOnesBuiltFreshAreDestroyedWhenTheQueueIsFull) {
  test::RefusingCacheAllocator allocator;
  FullCacheOptions o = SmallBudget(false);
  o.slot_pool_num = 1;
  const auto builder = FullCacheMemPoolBuilder::CreatePoolBuilder(SizesOf(o));
  ASSERT_TRUE(builder->BuildFullCacheMemPool());
  builder->BuildSlotFullCachePool();
  // The queued pool's reserve counts as used although no slot has the pool yet.
  const uint64_t one_reserve = builder->GetRegionPUsedNum();
  EXPECT_EQ(one_reserve, 2u);
  {
    test::LogCapture capture;
    builder->BuildSlotFullCachePool();  // full already
    EXPECT_TRUE(test::HasRecord(capture.Take(), 1, " slot_mem_pool_ins_ Nnot need reserve."));
  }

  SlotFullCacheMemPool* queued = builder->GetSlotFullCachePool();
  // The queue is empty by now, so this pool is built on the spot with a reserve of its own, which
  // doubles the region caches in use.
  SlotFullCacheMemPool* fresh = builder->GetSlotFullCachePool();
  ASSERT_NE(queued, nullptr);
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(queued, fresh);
  EXPECT_EQ(builder->GetSlotPollUsedNum(), 2u);
  EXPECT_EQ(builder->GetRegionPUsedNum(), 2 * one_reserve);
  EXPECT_TRUE(dynamic_cast<CkOverWtMemPoolBuilder*>(builder.get())->slot_pools_need_reserve());

  // The order decides which pool survives: `queued` takes the only place, and `fresh` finds the
  // queue full.
  builder->RecycleMemPool(queued);
  builder->RecycleMemPool(fresh);  // no room: destroyed, its reserve given back
  EXPECT_EQ(builder->GetSlotPollUsedNum(), 0u);
  EXPECT_EQ(builder->NeedLoadSlotFullCacheNum(), 0u);
  EXPECT_EQ(builder->GetRegionPUsedNum(), one_reserve);
  // The 0 from NeedLoadSlotFullCacheNum above does not mean an empty queue: the recycled pool
  // comes out again.
  EXPECT_EQ(builder->GetSlotFullCachePool(), queued);
  builder->RecycleMemPool(queued);

  // No pool queued and no memory for a fresh one.
  allocator.Refuse(sizeof(SlotOverWriteMemPool));
  // Taking a queued pool allocates nothing, so the refusal shows only in the next call, which
  // leaves the used count at 1.
  SlotFullCacheMemPool* again = builder->GetSlotFullCachePool();
  EXPECT_EQ(again, queued);
  EXPECT_EQ(builder->GetSlotFullCachePool(), nullptr);
  EXPECT_EQ(builder->GetSlotPollUsedNum(), 1u);
  allocator.Allow();
  builder->RecycleMemPool(again);
}

TEST(MemPoolBuilderTest, RegionPoolUsedNumLogsOnlyWhenDirectoriesDiffer) {
  test::RefusingCacheAllocator allocator;
  FullCacheOptions o = SmallBudget(false);
  o.slot_pool_num = 1;
  const auto builder = FullCacheMemPoolBuilder::CreatePoolBuilder(SizesOf(o));
  ASSERT_TRUE(builder->BuildFullCacheMemPool());
  // Nothing was queued, so the pool is built here, with two region caches and two directory
  // tables: the counts agree.
  SlotFullCacheMemPool* pool = builder->GetSlotFullCachePool();
  ASSERT_NE(pool, nullptr);
  {
    test::LogCapture capture;
    EXPECT_EQ(builder->GetRegionPoolUsedNum(), 2u);
    EXPECT_EQ(capture.Take().find("region_ins_used_num"), std::string::npos);
  }
  // A region cache handed out before it takes its directory table.
  RegionFullCache* region = pool->GetRegionInstance(5);
  ASSERT_NE(region, nullptr);
  // The hand-out left the region ring one short. Refilling it makes 3 region caches against 2
  // directory tables.
  pool->Build();  // one more region cache, no directory table yet
  {
    test::LogCapture capture;
    builder->GetRegionPoolUsedNum();
    EXPECT_TRUE(test::HasRecord(capture.Take(), 1, " FullCachePool region_ins_used_num:3dir_table_used_numc : 2"));
  }
  // SlotFullCacheResource::GetRegionInstance normally sets this; the cache came straight from the
  // pool here, so the test does it before DeleteCache.
  region->set_slot_pool(pool);
  region->DeleteCache();
  builder->RecycleMemPool(pool);
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::lbapage_cache
