/*
 * Checks the overwrite region cache and its per-slot pool against the process-wide pools behind
 * them. The fixture takes one region cache from a slot pool and reads the stored items back
 * directly; the pool tests watch how many objects sit in the rings, are handed out, or count as
 * used process-wide. An object waiting in a ring already counts as used in the process-wide pool,
 * and several expected numbers rest on that.
 */
#include "kv/quarnode/cache/full_cache_overwrite.h"

#include <gtest/gtest.h>

#include "kv/quarnode/testing/full_cache_pools.h"
#include "kv/quarnode/testing/region_blocks.h"

namespace zelbo::tolm::kv::qn::lbapage_cache {
namespace {

using slotdbpb::RegionBlock;

using test::ChunkBlock;

class RegionOverWriteCacheTest : public testing::Test {
 protected:
  void SetUp() override {
    cache_ = pools_.NewRegion(3);
    ASSERT_NE(cache_, nullptr);
  }

  test::FullCachePools<test::OverWriteKind> pools_{};
  RegionLbaCkOverWriteCache* cache_ = nullptr;
};

TEST_F(RegionOverWriteCacheTest, ItemsHoldTheChunkIdAndInvalidateZeroesOnlyIt) {
  ASSERT_TRUE(cache_->Set(4, ChunkBlock(0x1122334455667788ull, 300), WriteBehavior::kPut));
  LbaOverWtItem item = cache_->ItemOf(4);
  EXPECT_EQ(item.chunk_id, 0x1122334455667788ull);
  EXPECT_EQ(item.chunk_lba, 300);
  ASSERT_TRUE(cache_->Set(4, ChunkBlock(9, 301), WriteBehavior::kUpdate));
  item = cache_->ItemOf(4);
  EXPECT_EQ(item.chunk_id, 9u);
  EXPECT_EQ(item.chunk_lba, 301);
  // The second round invalidates an LBA that is already empty: the chunk id stays 0 and the block
  // number still reads 301.
  for (int i = 0; i < 2; ++i) {
    cache_->Invalidate({4});
    item = cache_->ItemOf(4);
    EXPECT_EQ(item.chunk_id, 0u);
    EXPECT_EQ(item.chunk_lba, 301);
  }
  RegionBlock b;
  EXPECT_FALSE(cache_->Get(4, &b));
  EXPECT_FALSE(b.has_chunk());
}

TEST(SlotOverWriteMemPoolTest, ArrivesWithItsReserveAndCountsWhatIsHandedOut) {
  test::FullCachePools<test::OverWriteKind> pools{
      {.regions = 3, .dir_tables = 3, .item_tables = 12, .chunk_tables = 0, .n = 1, .m = 1}};
  SlotOverWriteMemPool& pool = *pools.slot;
  EXPECT_EQ(pool.region_pool().RingSize(), 1u);
  EXPECT_EQ(pool.dir_table_pool().RingSize(), 1u);
  EXPECT_EQ(pool.sub_table_pool().RingSize(), 1u);
  EXPECT_FALSE(pool.RegionNeedReserve());
  EXPECT_FALSE(pool.TableNeedReserve());

  auto* a = pools.NewRegion(1);
  ASSERT_NE(a, nullptr);
  // The ring held one region cache, so a single hand-out leaves it short of its reserve.
  EXPECT_TRUE(pool.RegionNeedReserve());
  auto* b = pools.NewRegion(2);
  ASSERT_NE(b, nullptr);
  // An item table covers 65,536 LBAs, so `range << 16` starts a new table each time: five per
  // region cache, ten in all.
  for (uint32_t range = 0; range < 5; ++range) {
    ASSERT_TRUE(a->Set(range << 16, ChunkBlock(1, 1), WriteBehavior::kPut));
    ASSERT_TRUE(b->Set(range << 16, ChunkBlock(1, 1), WriteBehavior::kPut));
  }
  EXPECT_EQ(pool.GetRegionPUsedNum(), 2u);
  EXPECT_EQ(pool.GetDirTableUsedNum(), 2u);
  EXPECT_EQ(pool.GetSubTableUsedNum(), 10u);
  pool.SetUsedCap();
  // 10 item tables x 655,360 + 2 directory tables x 65,536 = 6,684,672, plus the two region
  // caches.
  EXPECT_EQ(pool.used_cap(), 6684672u + 2 * pool.region_size());

  pool.Build();
  EXPECT_EQ(pool.region_pool().RingSize(), 1u);
  // Given back, a region cache goes to the process-wide pool, not into the
  // ring.
  pools.DeleteRegion(a);
  EXPECT_EQ(pool.GetRegionPUsedNum(), 1u);
  EXPECT_EQ(pool.region_pool().RingSize(), 1u);
  // `b` and the one cache waiting in the ring.
  EXPECT_EQ(pools.regions.used_num(), 2u);
  EXPECT_EQ(pool.GetSubTableUsedNum(), 5u);
}

TEST(SlotOverWriteMemPoolTest, DestroyedPoolGivesItsRingsBack) {
  ObjectPrtPool<RegionLbaCkOverWriteCache> regions{4};
  InstancePool<DirTable<LbaOverWtItem>> dirs{4};
  InstancePool<ItemTable<LbaOverWtItem>> items{4};
  ASSERT_TRUE(regions.Reserve(4));
  ASSERT_TRUE(dirs.Reserve(4));
  ASSERT_TRUE(items.Reserve(4));
  {
    SlotOverWriteMemPool pool(regions, dirs, items, 2, 3);
    // The constructor has already filled the rings, so the process-wide counts rise before
    // anything is handed out.
    EXPECT_EQ(regions.used_num(), 2u);
    EXPECT_EQ(dirs.used_num(), 2u);
    EXPECT_EQ(items.used_num(), 3u);
    pool.SetAllCap();
    EXPECT_EQ(pool.all_cap(), 2 * pool.region_size() + 2 * SlotOverWriteMemPool::kDirTableSize +
                                  3 * SlotOverWriteMemPool::kSubTableSize);
  }
  EXPECT_EQ(regions.used_num(), 0u);
  EXPECT_EQ(dirs.used_num(), 0u);
  EXPECT_EQ(items.used_num(), 0u);
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::lbapage_cache
