#include "kv/quarnode/cache/full_cache_ctl.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "kv/quarnode/cache/index_cache.h"
#include "kv/quarnode/testing/full_cache_pools.h"

namespace zelbo::tolm::kv::qn::lbapage_cache {
namespace {

using slotdbpb::RegionBlock;
using Source = slotdbpb::RegionBlock::Chunk::Source;

RegionBlock ChunkBlock(uint64_t chunk_id, uint32_t chunk_lba, uint32_t crc32 = 0,
                       Source source = slotdbpb::RegionBlock::Chunk::REGION) {
  RegionBlock b;
  auto* c = b.mutable_chunk();
  c->set_chunk_id(chunk_id);
  c->set_chunk_lba(chunk_lba);
  c->set_crc32(crc32);
  c->set_source(source);
  return b;
}

RegionBlock BlankBlock() {
  RegionBlock b;
  b.mutable_blank()->set_byte(0);
  return b;
}

struct Loc {
  uint64_t chunk_id;
  uint32_t chunk_lba;
  bool operator==(const Loc&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Loc& l) {
  return os << "(" << l.chunk_id << ", " << l.chunk_lba << ")";
}

// Where the cache says `lba` lives; nullopt when it is not cached.
std::optional<Loc> Cached(const RegionFullCache& cache, uint32_t lba) {
  RegionBlock b;
  if (!cache.Get(lba, &b)) return std::nullopt;
  return Loc{b.chunk().chunk_id(), b.chunk().chunk_lba()};
}

// Three 65,536-LBA ranges. The slot has two item tables, which
// TakeBothTables gives to ranges 0 and 2: range 1 then finds none.
constexpr uint32_t kRange0 = 0;
constexpr uint32_t kRange1 = 65536;
constexpr uint32_t kRange2 = 2 * 65536;

template <typename Kind>
class RegionFullCacheTest : public testing::Test {
 protected:
  void SetUp() override {
    cache_ = pools_.NewRegion(7);
    ASSERT_NE(cache_, nullptr);
  }

  // Ranges 0 and 2 get the slot's two item tables.
  void TakeBothTables() {
    ASSERT_TRUE(cache_->Set(kRange0, ChunkBlock(1, 1), WriteBehavior::kPut));
    ASSERT_TRUE(cache_->Set(kRange2, ChunkBlock(1, 2), WriteBehavior::kPut));
  }

  test::FullCachePools<Kind> pools_{{.regions = 2, .dir_tables = 2, .item_tables = 2, .chunk_tables = 2}};
  RegionFullCache* cache_ = nullptr;
};

using Kinds = testing::Types<test::OverWriteKind, test::DedupKind>;
TYPED_TEST_SUITE(RegionFullCacheTest, Kinds);

TYPED_TEST(RegionFullCacheTest, RangeGetAnswersTheCachedLbasAtTheAskedVersion) {
  ASSERT_TRUE(this->cache_->Set(1, ChunkBlock(100, 11), WriteBehavior::kPut));
  ASSERT_TRUE(this->cache_->Set(2, ChunkBlock(200, 22), WriteBehavior::kPut));
  struct Case {
    std::string name;
    uint32_t start, end;
    int32_t status;
    int32_t want;
    std::vector<uint32_t> want_lbas;
  };
  const std::vector<Case> cases = {
      {"empty range", 3, 3, kRegionCacheInUse, 0, {}},
      {"inverted range", 10, 9, kRegionCacheInUse, -1, {}},
      {"delete requested", 0, 4, kRegionCacheDeleteRequested, 0, {}},
      {"disabled", 0, 4, kRegionCacheDisabled, 0, {}},
      {"hits only", 0, 4, kRegionCacheInUse, 2, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    this->cache_->ExchangeStatus(c.status);
    object::VersionBlocks out;
    out[99] = {3, ChunkBlock(9, 9)};
    EXPECT_EQ(this->cache_->RangeGet(c.start, c.end, 7, &out), c.want);
    std::vector<uint32_t> lbas;
    for (const auto& [lba, vb] : out) {
      lbas.push_back(lba);
      EXPECT_EQ(vb.first, 7);
      const Loc got{vb.second.chunk().chunk_id(), vb.second.chunk().chunk_lba()};
      EXPECT_EQ(got, (lba == 1 ? Loc{100, 11} : Loc{200, 22}));
    }
    EXPECT_EQ(lbas, c.want_lbas);
  }
}

TYPED_TEST(RegionFullCacheTest, UpdateReplacesOnlyThePreviousLocation) {
  struct Case {
    std::string name;
    std::optional<RegionBlock> cached;
    RegionBlock prev;
    std::optional<Loc> want;
  };
  const std::vector<Case> cases = {
      {"previous differs in crc32 and source only", ChunkBlock(100, 5),
       ChunkBlock(100, 5, 0xABCD, slotdbpb::RegionBlock::Chunk::GC), Loc{300, 9}},
      {"previous in another chunk", ChunkBlock(100, 5), ChunkBlock(101, 5), Loc{100, 5}},
      {"previous at another block", ChunkBlock(100, 5), ChunkBlock(100, 6), Loc{100, 5}},
      {"not cached", std::nullopt, ChunkBlock(100, 5), std::nullopt},
  };
  uint32_t lba = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++lba;
    if (c.cached) {
      ASSERT_TRUE(this->cache_->Set(lba, *c.cached, WriteBehavior::kPut));
    }
    EXPECT_TRUE(this->cache_->Update(lba, c.prev, ChunkBlock(300, 9), WriteBehavior::kUpdate));
    EXPECT_EQ(Cached(*this->cache_, lba), c.want);
  }
}

TYPED_TEST(RegionFullCacheTest, RangeUpdateMovesFromThePreviousBlockToTheNewOne) {
  const RegionBlock a = ChunkBlock(100, 5), b = ChunkBlock(200, 6);
  ASSERT_TRUE(this->cache_->Set(1, a, WriteBehavior::kPut));
  ASSERT_TRUE(this->cache_->Set(2, a, WriteBehavior::kPut));
  // Both relocations are (LBA, version, new block, previous block): LBA 1
  // moves from a to b; LBA 2 is not at b, so its "move" from b to a is a
  // stale plan and it stays where it is either way.
  const std::vector<indexcache::BlockChange> changes = {{1, 4, b, a}, {2, 4, a, b}, {3, 4, b, a}};
  EXPECT_TRUE(this->cache_->RangeUpdate(changes, WriteBehavior::kUpdate));
  EXPECT_EQ(Cached(*this->cache_, 1), (Loc{200, 6}));
  EXPECT_EQ(Cached(*this->cache_, 2), (Loc{100, 5}));
  EXPECT_EQ(Cached(*this->cache_, 3), std::nullopt);
}

TYPED_TEST(RegionFullCacheTest, RangePutStoresTheOthersPastAFailedEntry) {
  this->TakeBothTables();
  indexcache::BlockByLbaVersion entries;
  entries[{kRange0 + 5, 1}] = ChunkBlock(100, 1);
  entries[{kRange1 + 5, 1}] = ChunkBlock(100, 2);
  entries[{kRange2 + 5, 1}] = ChunkBlock(100, 3);
  // Of one LBA's versions the highest is left.
  entries[{kRange0 + 6, 2}] = ChunkBlock(200, 2);
  entries[{kRange0 + 6, 1}] = ChunkBlock(200, 1);
  EXPECT_FALSE(this->cache_->RangePut(entries));
  EXPECT_EQ(Cached(*this->cache_, kRange0 + 5), (Loc{100, 1}));
  EXPECT_EQ(Cached(*this->cache_, kRange1 + 5), std::nullopt);
  EXPECT_EQ(Cached(*this->cache_, kRange2 + 5), (Loc{100, 3}));
  EXPECT_EQ(Cached(*this->cache_, kRange0 + 6), (Loc{200, 2}));
  EXPECT_TRUE(this->cache_->RangePut(indexcache::BlockByLbaVersion{}));
}

TYPED_TEST(RegionFullCacheTest, RangeInsertNewKeepsCachedLbasAndStopsAtAFailure) {
  this->TakeBothTables();
  ASSERT_TRUE(this->cache_->Set(5, ChunkBlock(100, 5), WriteBehavior::kPut));
  object::VersionBlocks loaded;
  loaded[5] = {3, ChunkBlock(900, 1)};
  loaded[6] = {3, ChunkBlock(900, 2)};
  EXPECT_TRUE(this->cache_->RangeInsertNew(7, loaded));
  EXPECT_EQ(Cached(*this->cache_, 5), (Loc{100, 5}));
  EXPECT_EQ(Cached(*this->cache_, 6), (Loc{900, 2}));

  // Range 1 has no item table: the entries after it are not stored.
  object::VersionBlocks past;
  past[kRange1 + 1] = {3, ChunkBlock(901, 1)};
  past[kRange2 + 1] = {3, ChunkBlock(901, 2)};
  EXPECT_FALSE(this->cache_->RangeInsertNew(7, past));
  EXPECT_EQ(Cached(*this->cache_, kRange1 + 1), std::nullopt);
  EXPECT_EQ(Cached(*this->cache_, kRange2 + 1), std::nullopt);
  EXPECT_TRUE(this->cache_->RangeInsertNew(7, object::VersionBlocks{}));
}

TYPED_TEST(RegionFullCacheTest, BlocksWithoutACacheableLocationLeaveTheLbaNotCached) {
  struct Case {
    std::string name;
    RegionBlock block;
    std::optional<Loc> want;
  };
  const std::vector<Case> cases = {
      // The item keeps 16 bits of the block number; the low 16 bits of
      // 70,000 would name block 4,464.
      {"block number 70,000", ChunkBlock(100, 70000), std::nullopt},
      {"block number 65,536", ChunkBlock(100, 65536), std::nullopt},
      {"blank block", BlankBlock(), std::nullopt},
      {"block with no variant", RegionBlock(), std::nullopt},
      {"highest block number kept", ChunkBlock(100, 65535), Loc{100, 65535}},
  };
  uint32_t lba = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++lba;
    // Over an earlier location, and on an LBA never cached.
    ASSERT_TRUE(this->cache_->Set(lba, ChunkBlock(50, 3), WriteBehavior::kPut));
    EXPECT_TRUE(this->cache_->Set(lba, c.block, WriteBehavior::kPut));
    EXPECT_EQ(Cached(*this->cache_, lba), c.want);
    EXPECT_TRUE(this->cache_->Set(lba + 1000, c.block, WriteBehavior::kInsertNew));
    EXPECT_EQ(Cached(*this->cache_, lba + 1000), c.want);
  }
}

TYPED_TEST(RegionFullCacheTest, InvalidatedLbasReadAsNotCached) {
  ASSERT_TRUE(this->cache_->Set(1, ChunkBlock(100, 1), WriteBehavior::kPut));
  ASSERT_TRUE(this->cache_->Set(2, ChunkBlock(100, 2), WriteBehavior::kPut));
  this->cache_->Invalidate({1, 1, 3});
  EXPECT_EQ(Cached(*this->cache_, 1), std::nullopt);
  EXPECT_EQ(Cached(*this->cache_, 2), (Loc{100, 2}));
  EXPECT_EQ(Cached(*this->cache_, 3), std::nullopt);
  // An LBA in a range without an item table gets one and stays not cached.
  EXPECT_EQ(this->pools_.slot->GetSubTableUsedNum(), 1u);
  this->cache_->Invalidate({kRange1 + 1});
  EXPECT_EQ(this->pools_.slot->GetSubTableUsedNum(), 2u);
  EXPECT_EQ(Cached(*this->cache_, kRange1 + 1), std::nullopt);
  // With no table left the LBA is skipped.
  this->cache_->Invalidate({kRange2 + 1, 4});
  EXPECT_EQ(Cached(*this->cache_, kRange2 + 1), std::nullopt);
}

TYPED_TEST(RegionFullCacheTest, LbasBeyondTheDirectoryAreNeverCached) {
  const uint32_t beyond = (1u << 28) + 5;
  ASSERT_TRUE(this->cache_->Set(5, ChunkBlock(100, 5), WriteBehavior::kPut));
  EXPECT_FALSE(this->cache_->Set(beyond, ChunkBlock(200, 6), WriteBehavior::kPut));
  EXPECT_EQ(Cached(*this->cache_, beyond), std::nullopt);
  EXPECT_EQ(Cached(*this->cache_, 5), (Loc{100, 5}));
}

TYPED_TEST(RegionFullCacheTest, DeleteCacheGivesEveryTableAndTheInstanceBack) {
  auto& pools = this->pools_;
  ASSERT_TRUE(this->cache_->Set(1, ChunkBlock(100, 1), WriteBehavior::kPut));
  ASSERT_TRUE(this->cache_->Set(kRange2, ChunkBlock(100, 2), WriteBehavior::kPut));
  EXPECT_EQ(pools.slot->GetRegionPUsedNum(), 1u);
  EXPECT_EQ(pools.slot->GetDirTableUsedNum(), 1u);
  EXPECT_EQ(pools.slot->GetSubTableUsedNum(), 2u);
  pools.DeleteRegion(static_cast<typename TypeParam::Cache*>(this->cache_));
  this->cache_ = nullptr;
  EXPECT_EQ(pools.slot->GetRegionPUsedNum(), 0u);
  EXPECT_EQ(pools.slot->GetDirTableUsedNum(), 0u);
  EXPECT_EQ(pools.slot->GetSubTableUsedNum(), 0u);
  // Back in the process-wide pools: only the slot's rings are out.
  EXPECT_EQ(pools.regions.used_num(), pools.slot->region_pool().RingSize());
  EXPECT_EQ(pools.dirs.used_num(), pools.slot->dir_table_pool().RingSize());
  EXPECT_EQ(pools.items.used_num(), pools.slot->sub_table_pool().RingSize());
  if constexpr (test::FullCachePools<TypeParam>::kDedup) {
    EXPECT_EQ(pools.slot->ck_table_pool().used_num(), 0u);
    EXPECT_EQ(pools.chunk_tables.used_num(), pools.slot->ck_table_pool().RingSize());
  }
}

TYPED_TEST(RegionFullCacheTest, InitFailsWithoutADirectoryTable) {
  test::FullCachePools<TypeParam> empty{{.regions = 1, .dir_tables = 0, .item_tables = 0, .chunk_tables = 1}};
  EXPECT_EQ(empty.NewRegion(9), nullptr);
  EXPECT_EQ(empty.slot->GetRegionPUsedNum(), 0u);
  EXPECT_EQ(empty.regions.used_num(), empty.slot->region_pool().RingSize());
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::lbapage_cache
