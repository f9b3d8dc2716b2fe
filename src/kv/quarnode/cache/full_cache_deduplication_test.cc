/*
 * Checks the chunk-id table by itself, then the region cache built on it, then the slot pool that
 * supplies both. The table tests pin the order in which indexes are handed out and the two limits,
 * 65,535 ids and 32,768 references. The region tests write, overwrite and invalidate LBAs and
 * compare the reference counts with the LBAs that still name each chunk. The pool tests follow
 * ring sizes, hand-out counts and capacity figures from construction to destruction.
 */
#include "kv/quarnode/cache/full_cache_deduplication.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/testing/death.h"
#include "kv/quarnode/testing/full_cache_pools.h"
#include "kv/quarnode/testing/region_blocks.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::lbapage_cache {
namespace {

using slotdbpb::RegionBlock;

using test::ChunkBlock;

// Records below info off while it lives: the loops over every chunk index
// would write one record per step.
class QuietLog {
 public:
  QuietLog() { Logger::SetCoreSeverityLvl(logger::level::info); }
  ~QuietLog() { Logger::SetCoreSeverityLvl(level_); }

 private:
  // Initialized before the constructor body runs, so it holds the level from before the change.
  const int level_ = Logger::GetCoreSeverityLvl();
};

// ---- Chunk-id table ----

class ChunkIdTableTest : public testing::Test {
 protected:
  // Too large for the stack.
  std::unique_ptr<ChunkIdTable> table_ = std::make_unique<ChunkIdTable>();
};

TEST_F(ChunkIdTableTest, FreshTableHandsOutIndexesInOrder) {
  EXPECT_EQ(table_->GetLeftCkIdxNum(), 65535);
  // Index 0 counts as taken from the start, which is why 65,535 indexes are free and not 65,536.
  EXPECT_FALSE(table_->IsFree(0));
  for (ChunkIndex want = 1; want <= 3; ++want) {
    EXPECT_EQ(table_->AllocateChunkIndex(), want);
    EXPECT_EQ(table_->GetLeftCkIdxNum(), 65535 - want);
  }
}

TEST_F(ChunkIdTableTest, FreedIndexRestsUntilTheSearchWraps) {
  QuietLog quiet;
  for (int i = 1; i <= 10; ++i) ASSERT_EQ(table_->AllocateChunkIndex(), i);
  table_->ReleaseChunkIndex(4);
  EXPECT_TRUE(table_->IsFree(4));
  // The search starts above 10, the index handed out last, and so passes over the free 4.
  EXPECT_EQ(table_->AllocateChunkIndex(), 11);
  // Uses up everything above 11, so that the next request has to wrap and finds 4, the only index
  // left.
  for (uint32_t want = 12; want <= 65535; ++want) ASSERT_EQ(table_->AllocateChunkIndex(), want);
  EXPECT_EQ(table_->AllocateChunkIndex(), 4);
  EXPECT_EQ(table_->GetLeftCkIdxNum(), 0);
  // Full: nothing is handed out and nothing changes.
  EXPECT_EQ(table_->AllocateChunkIndex(), INVALID_CHUNK_ID_IDX);
  EXPECT_EQ(table_->GetLeftCkIdxNum(), 0);
  EXPECT_EQ(table_->hint(), 4);
}

TEST_F(ChunkIdTableTest, ReferencesAreCountedPerChunkIdUpTo32768) {
  QuietLog quiet;
  ChunkIndex idx = 0;
  ASSERT_TRUE(table_->SetChunkIdToTable(777, &idx));
  ASSERT_EQ(idx, 1);
  // The call above entered the id with one reference; these 32,767 calls bring the count to its
  // limit.
  for (int i = 2; i <= 32768; ++i) {
    ChunkIndex again = 0;
    ASSERT_TRUE(table_->SetChunkIdToTable(777, &again));
    ASSERT_EQ(again, 1);
  }
  EXPECT_EQ(table_->ItemAt(1).ref_count, 32768);
  // Starts at 9 so that the check below can tell that a refusal writes 0.
  ChunkIndex refused = 9;
  EXPECT_FALSE(table_->SetChunkIdToTable(777, &refused));
  EXPECT_EQ(refused, INVALID_CHUNK_ID_IDX);
  EXPECT_EQ(table_->ItemAt(1).ref_count, 32768);
  // The last release frees entry, mapping and index.
  for (int i = 0; i < 32768; ++i) table_->ReleaseChunkIdRef(1);
  EXPECT_EQ(table_->ItemAt(1).chunk_id, 0u);
  EXPECT_EQ(table_->GetChunkIndex(777), INVALID_CHUNK_ID_IDX);
  EXPECT_EQ(table_->MappedNum(), 0u);
  EXPECT_TRUE(table_->IsFree(1));
  EXPECT_EQ(table_->GetLeftCkIdxNum(), 65535);
  // Index 0 takes the early return. Were it counted as freed, the 16-bit free count would wrap
  // from 65,535 to 0.
  table_->ReleaseChunkIdRef(INVALID_CHUNK_ID_IDX);
  EXPECT_EQ(table_->GetLeftCkIdxNum(), 65535);
}

TEST(ChunkIdTableDeathTest, ReleasingAnIndexNotInUseEndsTheProcess) {
  auto table = std::make_unique<ChunkIdTable>();
  // Index 5 was not handed out, so its bit is still set and the second assertion fails.
  TOLM_EXPECT_ASSERTION_FAILS(table->ReleaseChunkIndex(5), "!used_slot_bit_.test\\(idx\\)");
  // Bit 0 is clear in a fresh table, so the bit check alone would let index 0 through; the first
  // assertion is the one that stops it.
  TOLM_EXPECT_ASSERTION_FAILS(table->ReleaseChunkIndex(0), "idx");
}

// ---- Region cache ----

class RegionDedupCacheTest : public testing::Test {
 protected:
  void SetUp() override {
    cache_ = pools_.NewRegion(3);
    ASSERT_NE(cache_, nullptr);
  }
  const ChunkIdTable& Table() const { return *cache_->chunk_ctl().table(); }
  uint16_t RefsOf(uint64_t chunk_id) const {
    const ChunkIndex idx = Table().GetChunkIndex(chunk_id);
    // 0 stands for an id that is not mapped, so an entry that was freed and one that was never
    // made look alike to the tests.
    return idx == INVALID_CHUNK_ID_IDX ? 0 : Table().ItemAt(idx).ref_count;
  }
  std::optional<uint64_t> ChunkOf(uint32_t lba) const {
    RegionBlock b;
    if (!cache_->Get(lba, &b)) return std::nullopt;
    return b.chunk().chunk_id();
  }

  // One item table covers 65,536 LBAs (262,144 bytes at 4 bytes an item). The tests on this
  // fixture stay within LBAs 0 to 65,535, so a region needs just one.
  test::FullCachePools<test::DedupKind> pools_{{.item_tables = 2}};
  RegionLbaCkDeduplicationCache* cache_ = nullptr;
};

TEST_F(RegionDedupCacheTest, ChunkIdEntriesFollowTheLbasThatNameThem) {
  const uint64_t x = 1000, y = 2000;
  // Each step and the references it leaves on x and y.
  struct Step {
    std::string name;
    uint32_t lba;
    std::optional<RegionBlock> block;  // nullopt: invalidate
    uint16_t want_x, want_y;
  };
  // The steps build on each other. x gets index 1 and y index 2; setting the same block again
  // takes x from 2 references to 3 and back to 2. Invalidating LBA 2 frees index 1, yet x comes
  // back under index 3, because the search goes on above 2. The last two steps cache nothing and
  // drop what their LBAs held.
  const std::vector<Step> steps = {
      {"first LBA of x", 1, ChunkBlock(x, 5), 1, 0},
      {"second LBA of x", 2, ChunkBlock(x, 6), 2, 0},
      {"same block again", 2, ChunkBlock(x, 6), 2, 0},
      {"other block of x over x", 2, ChunkBlock(x, 7), 2, 0},
      {"y over x", 1, ChunkBlock(y, 5), 1, 1},
      {"invalidate the last LBA of x", 2, std::nullopt, 0, 1},
      {"invalidate again", 2, std::nullopt, 0, 1},
      {"x again", 3, ChunkBlock(x, 8), 1, 1},
      {"block number 70,000 over x", 3, ChunkBlock(x, 70000), 0, 1},
      {"blank block over y", 1, RegionBlock(), 0, 0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.block) {
      EXPECT_TRUE(cache_->Set(s.lba, *s.block, WriteBehavior::kPut));
    } else {
      cache_->Invalidate({s.lba});
    }
    EXPECT_EQ(RefsOf(x), s.want_x);
    EXPECT_EQ(RefsOf(y), s.want_y);
    EXPECT_EQ(Table().MappedNum(), (s.want_x != 0 ? 1u : 0u) + (s.want_y != 0 ? 1u : 0u));
    // Each mapped id holds exactly one index, so the free count and the size of the map must move
    // together at every step.
    EXPECT_EQ(Table().GetLeftCkIdxNum(), 65535 - Table().MappedNum());
  }
  // x's first entry was freed on the way; the index it had rests.
  EXPECT_TRUE(Table().IsFree(1));
  EXPECT_EQ(ChunkOf(1), std::nullopt);
  EXPECT_EQ(ChunkOf(2), std::nullopt);
  EXPECT_EQ(ChunkOf(3), std::nullopt);
  // Not cached items are back at their default.
  const LbaCkDepItem item = cache_->lba_ctl().ItemOf(2);
  EXPECT_EQ(item.chunk_id_idx, INVALID_CHUNK_ID_IDX);
  EXPECT_EQ(item.chunk_lba, 0xFFFF);
}

TEST_F(RegionDedupCacheTest, GetAnswersTheTablesChunkIdAndTheItemsBlockNumber) {
  // The id needs more than 32 bits, and 65,535 is the largest block number that fits. It equals
  // the default in an empty item, so the hit has to come from the index.
  ASSERT_TRUE(cache_->Set(9, ChunkBlock(0xABCDEF0123ull, 65535), WriteBehavior::kInsertNew));
  RegionBlock b;
  b.mutable_blank()->set_byte(7);
  ASSERT_TRUE(cache_->Get(9, &b));
  ASSERT_TRUE(b.has_chunk());
  EXPECT_EQ(b.chunk().chunk_id(), 0xABCDEF0123ull);
  EXPECT_EQ(b.chunk().chunk_lba(), 65535u);
  RegionBlock untouched;
  // Filled beforehand so that a miss can be seen to leave the caller's block alone.
  untouched.mutable_blank()->set_byte(7);
  EXPECT_FALSE(cache_->Get(10, &untouched));
  EXPECT_EQ(untouched.blank().byte(), 7u);
}

TEST_F(RegionDedupCacheTest, The32769thReferenceIsRefusedAndItsLbaNotCached) {
  QuietLog quiet;
  const uint64_t x = 1000;
  // Gives LBA 40000 a location in another chunk, so that the refused write below has something to
  // lose.
  ASSERT_TRUE(cache_->Set(40000, ChunkBlock(2000, 1), WriteBehavior::kPut));
  for (uint32_t lba = 0; lba < 32768; ++lba) ASSERT_TRUE(cache_->Set(lba, ChunkBlock(x, lba), WriteBehavior::kPut));
  EXPECT_EQ(RefsOf(x), 32768);
  // The refused LBA loses its older location too.
  EXPECT_FALSE(cache_->Set(40000, ChunkBlock(x, 1), WriteBehavior::kPut));
  EXPECT_EQ(ChunkOf(40000), std::nullopt);
  EXPECT_EQ(RefsOf(2000), 0);
  EXPECT_EQ(RefsOf(x), 32768);
  EXPECT_EQ(ChunkOf(32767), x);
}

TEST_F(RegionDedupCacheTest, FullTableRefusesNewChunksAndTakesKnownOnes) {
  QuietLog quiet;
  for (uint32_t lba = 0; lba < 65535; ++lba) {
    // Every LBA brings a new chunk id, so LBA n gets index n + 1 and LBA 65,534 takes the last
    // one.
    ASSERT_TRUE(cache_->Set(lba, ChunkBlock(100000 + lba, 1), WriteBehavior::kPut));
  }
  EXPECT_EQ(Table().GetLeftCkIdxNum(), 0);
  EXPECT_FALSE(cache_->Set(65535, ChunkBlock(1, 1), WriteBehavior::kPut));
  EXPECT_EQ(ChunkOf(65535), std::nullopt);
  EXPECT_EQ(Table().GetChunkIndex(1), INVALID_CHUNK_ID_IDX);
  // Chunk 100000 is already mapped, so its count goes up and no free index is needed.
  EXPECT_TRUE(cache_->Set(65535, ChunkBlock(100000, 2), WriteBehavior::kPut));
  EXPECT_EQ(ChunkOf(65535), 100000u);
  EXPECT_EQ(RefsOf(100000), 2);
  // A refused LBA held a chunk of its own: that chunk's entry is freed, so
  // the next new chunk finds room.
  EXPECT_FALSE(cache_->Set(7, ChunkBlock(2, 1), WriteBehavior::kPut));
  EXPECT_EQ(ChunkOf(7), std::nullopt);
  EXPECT_EQ(Table().GetLeftCkIdxNum(), 1);
  // The search wraps and finds index 8, the one that chunk 100007 had held for LBA 7.
  EXPECT_TRUE(cache_->Set(7, ChunkBlock(2, 1), WriteBehavior::kPut));
  EXPECT_EQ(ChunkOf(7), 2u);
}

TEST_F(RegionDedupCacheTest, ChunkTableComesBackFreshAfterDeleteCache) {
  ASSERT_TRUE(cache_->Set(1, ChunkBlock(5, 1), WriteBehavior::kPut));
  pools_.DeleteRegion(cache_);
  // The new region may receive the very table the old one gave back, so the map, the free count
  // and the hint must all be as in a new table.
  cache_ = pools_.NewRegion(4);
  ASSERT_NE(cache_, nullptr);
  EXPECT_EQ(Table().MappedNum(), 0u);
  EXPECT_EQ(Table().GetLeftCkIdxNum(), 65535);
  EXPECT_EQ(Table().hint(), INVALID_CHUNK_ID_IDX);
  EXPECT_EQ(ChunkOf(1), std::nullopt);
}

// ---- Slot memory pool ----

// The process-wide pools well stocked for the default reserve of 3 region
// caches and 384 item tables.
struct DedupGlobalPools {
  DedupGlobalPools() {
    // EXPECT and not ASSERT, because ASSERT returns from the function and cannot be used in a
    // constructor. The pools are declared further down but are built before this body runs.
    EXPECT_TRUE(regions.Reserve(8));
    EXPECT_TRUE(dirs.Reserve(8));
    EXPECT_TRUE(items.Reserve(400));
    EXPECT_TRUE(cks.Reserve(8));
  }
  ObjectPrtPool<RegionLbaCkDeduplicationCache> regions{8};
  InstancePool<DirTable<LbaCkDepItem>> dirs{8};
  InstancePool<ItemTable<LbaCkDepItem>> items{400};
  InstancePool<ChunkIdTable> cks{8};
};

TEST(SlotCkDeduplicationMemPoolTest, FirstBuildFillsTheReserve) {
  DedupGlobalPools global;
  {
    // The inner scope ends the slot pool's life before the process-wide pools are checked, and
    // before they are destroyed.
    SlotCkDeduplicationMemPool pool(global.regions, global.dirs, global.items, global.cks, 3, 384);
    EXPECT_EQ(pool.GetRegionPUsedNum(), 0u);
    EXPECT_EQ(pool.GetDirTableUsedNum(), 0u);
    EXPECT_EQ(pool.GetSubTableUsedNum(), 0u);
    EXPECT_TRUE(pool.RegionNeedReserve());
    EXPECT_TRUE(pool.TableNeedReserve());
    EXPECT_EQ(global.items.used_num(), 0u);

    pool.Build();
    EXPECT_EQ(pool.region_pool().RingSize(), 3u);
    EXPECT_EQ(pool.dir_table_pool().RingSize(), 3u);
    EXPECT_EQ(pool.sub_table_pool().RingSize(), 384u);
    EXPECT_EQ(pool.ck_table_pool().RingSize(), 3u);
    EXPECT_FALSE(pool.RegionNeedReserve());
    EXPECT_FALSE(pool.TableNeedReserve());
    // Everything waiting in the rings counts toward the total, although nothing has been handed
    // out and used_cap is still 0.
    const uint64_t all = 3 * pool.region_size() + 3 * SlotCkDeduplicationMemPool::kDirTableSize +
                         384 * SlotCkDeduplicationMemPool::kSubTableSize + 3 * SlotCkDeduplicationMemPool::kCkTableSize;
    EXPECT_EQ(pool.all_cap(), all);
    EXPECT_EQ(pool.used_cap(), 0u);

    // A hand-out asks for a refill at once, with the ring not yet empty.
    RegionFullCache* region = pool.GetRegionInstance(1);
    ASSERT_NE(region, nullptr);
    EXPECT_TRUE(pool.RegionNeedReserve());
    EXPECT_EQ(pool.region_pool().RingSize(), 2u);
    EXPECT_EQ(pool.GetRegionPUsedNum(), 1u);
    // Given back, it goes to the process-wide pool, not into the ring.
    region->set_slot_pool(&pool);
    region->DeleteCache();
    EXPECT_EQ(pool.GetRegionPUsedNum(), 0u);
    EXPECT_EQ(pool.region_pool().RingSize(), 2u);
    // Three were taken for the ring and one has come back. The process-wide pool counts the two
    // still waiting in the ring as used.
    EXPECT_EQ(global.regions.used_num(), 2u);

    pool.Reset();
    EXPECT_EQ(pool.all_cap(), 0u);
    EXPECT_EQ(pool.used_cap(), 0u);
    EXPECT_EQ(pool.cached_cap(), 0u);
    pool.Recycle();
    // The region given back earlier left the ring at 2; it is expected to be full again here, with
    // the total that Reset had cleared restored.
    EXPECT_EQ(pool.region_pool().RingSize(), 3u);
    EXPECT_EQ(pool.all_cap(), all);
    EXPECT_EQ(pool.cached_cap(), 0u);
  }
  // Destroyed, the pool gives its rings back.
  EXPECT_EQ(global.regions.used_num(), 0u);
  EXPECT_EQ(global.dirs.used_num(), 0u);
  EXPECT_EQ(global.items.used_num(), 0u);
  EXPECT_EQ(global.cks.used_num(), 0u);
}

TEST(SlotCkDeduplicationMemPoolTest, UsedCapCountsWhatIsHandedOut) {
  test::FullCachePools<test::DedupKind> pools{{.regions = 3, .dir_tables = 3, .item_tables = 11, .chunk_tables = 3}};
  auto* a = pools.NewRegion(1);
  auto* b = pools.NewRegion(2);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Ten 65,536-LBA ranges written: ten item tables.
  for (uint32_t range = 0; range < 5; ++range) {
    // The shift gives the first LBA of each range: 0, 65,536 and so on up to 262,144. Both regions
    // use chunk id 1, but each counts it in its own chunk-id table.
    ASSERT_TRUE(a->Set(range << 16, ChunkBlock(1, 1), WriteBehavior::kPut));
    ASSERT_TRUE(b->Set(range << 16, ChunkBlock(1, 1), WriteBehavior::kPut));
  }
  EXPECT_EQ(pools.slot->GetRegionPUsedNum(), 2u);
  EXPECT_EQ(pools.slot->GetDirTableUsedNum(), 2u);
  EXPECT_EQ(pools.slot->GetSubTableUsedNum(), 10u);
  EXPECT_EQ(pools.slot->ck_table_pool().used_num(), 2u);
  // The hand-outs above do not refresh the figure, so it is computed here before it is read.
  pools.slot->SetUsedCap();
  // Two directory tables count 268,435,456 bytes, ten item tables 2,621,440 and two chunk-id
  // tables 1,048,576, together 272,105,472. The size of the region object is added by name, as it
  // depends on the build.
  EXPECT_EQ(pools.slot->used_cap(), 272105472u + 2 * pools.slot->region_size());
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::lbapage_cache
