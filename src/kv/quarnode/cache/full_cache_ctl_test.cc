/*
 * Checks what a region's full cache, and the slot cache that hands out such region caches, leave
 * readable after writes, loads, relocations, invalidations and release. The typed fixture runs its
 * cases for both cache kinds over small private pools, so that running out of tables is easy to
 * provoke. The slot fixture works on pools shared by the whole process, so its cases reset the log
 * limiters, recycle what was released and compare against counts taken beforehand. Nearly every
 * case follows one path: store ChunkBlock messages, apply the operation, then read the location
 * back through Cached or At. Return values are checked apart from the locations, because an
 * operation may succeed and still store nothing.
 */
#include "kv/quarnode/cache/full_cache_ctl.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/log_limit.h"
#include "kv/quarnode/cache/full_cache_resource.h"
#include "kv/quarnode/cache/index_cache.h"
#include "kv/quarnode/testing/full_cache_pools.h"
#include "kv/quarnode/testing/kept_chunks.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/log_lines.h"
#include "kv/quarnode/testing/region_blocks.h"
#include "kv/quarnode/testing/small_full_cache.h"

namespace zelbo::tolm::kv::qn::lbapage_cache {
namespace {

using slotdbpb::RegionBlock;
using Source = slotdbpb::RegionBlock::Chunk::Source;

using test::ChunkBlock;

// A block with its blank variant set and so no chunk location. The cases use it as valid input
// that must leave its LBA not cached.
RegionBlock BlankBlock() {
  RegionBlock b;
  b.mutable_blank()->set_byte(0);
  return b;
}

// The part of a cached block that the cases compare. crc32 and source are left out, so two blocks
// that differ only in those give equal values.
struct Loc {
  uint64_t chunk_id;
  uint32_t chunk_lba;
  bool operator==(const Loc&) const = default;
};

// Lets gtest print a failed comparison as, for example, (100, 5) instead of raw bytes.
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

// Each case runs once per Kind on fresh pools, with cache_ pointing at a region cache taken from
// pools_. A case that deletes the region must clear cache_, as the pointer no longer belongs to
// it.
template <typename Kind>
class RegionFullCacheTest : public testing::Test {
 protected:
  // A fatal failure here keeps gtest from running the case body, so the bodies use cache_ without
  // a null check.
  void SetUp() override {
    cache_ = pools_.NewRegion(7);
    ASSERT_NE(cache_, nullptr);
  }

  // Ranges 0 and 2 get the slot's two item tables.
  void TakeBothTables() {
    // One stored LBA is enough to take the item table for its whole range. The order between the
    // two ranges does not matter, only that both come before any write to range 1.
    ASSERT_TRUE(cache_->Set(kRange0, ChunkBlock(1, 1), WriteBehavior::kPut));
    ASSERT_TRUE(cache_->Set(kRange2, ChunkBlock(1, 2), WriteBehavior::kPut));
  }

  // The tables are shared by the slot's regions, not owned per region. Two regions allow a second
  // cache beside cache_, and with two item tables each of them can still hold one range.
  test::FullCachePools<Kind> pools_{{.regions = 2, .dir_tables = 2, .item_tables = 2, .chunk_tables = 2}};
  RegionFullCache* cache_ = nullptr;
};

using Kinds = testing::Types<test::OverWriteKind, test::DedupKind>;
TYPED_TEST_SUITE(RegionFullCacheTest, Kinds);

// Set takes no version, so the version in each answer can only be the one passed to RangeGet. The
// cases also separate the results: 0 for an empty range or a cache not in use, -1 for an inverted
// range, otherwise the number of hits.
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
  // LBAs 1 and 2 stay cached throughout, so the 0 for the delete-requested and disabled cases
  // comes from the status alone. The last case puts the status back in use and finds both again.
  const std::vector<Case> cases = {
      {"empty range", 3, 3, kRegionCacheInUse, 0, {}},
      {"inverted range", 10, 9, kRegionCacheInUse, -1, {}},
      {"delete requested", 0, 4, kRegionCacheDeleteRequested, 0, {}},
      {"disabled", 0, 4, kRegionCacheDisabled, 0, {}},
      {"hits only", 0, 4, kRegionCacheInUse, 2, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before every lookup so that no case inherits the status of the one before it.
    this->cache_->ExchangeStatus(c.status);
    // A finished read left chunk messages with every field set on the
    // thread: the lookup's entries carry none of them.
    object::ReadLocations finished(2);
    for (auto& l : finished) {
      l.block = ChunkBlock(9, 9, 0xDEADBEEF, slotdbpb::RegionBlock::Chunk::COPY);
      // MergeFromString adds to the message without clearing it, so the fields set by ChunkBlock
      // stay in place next to the merged one.
      ASSERT_TRUE(l.block.mutable_chunk()->MergeFromString(std::string("\x48\x01", 2)));
    }
    test::DrainKeptChunks();
    object::KeepChunks(&finished);
    object::VersionBlocks out;
    // LBA 99 is in no expected list. RangeGet must therefore empty the map in every case, also
    // when it answers -1 or finds the cache disabled.
    out[99] = {3, ChunkBlock(9, 9)};
    EXPECT_EQ(this->cache_->RangeGet(c.start, c.end, 7, &out), c.want);
    std::vector<uint32_t> lbas;
    for (const auto& [lba, vb] : out) {
      lbas.push_back(lba);
      EXPECT_EQ(vb.first, 7);
      RegionBlock alone;
      ASSERT_TRUE(this->cache_->Get(lba, &alone));
      // Comparing the serialized bytes shows any extra field left set in the message, which a
      // comparison of chunk id and block number would miss.
      EXPECT_EQ(vb.second.SerializeAsString(), alone.SerializeAsString());
      EXPECT_EQ(vb.second.SerializeAsString(),
                ChunkBlock(lba == 1 ? 100 : 200, lba == 1 ? 11 : 22).SerializeAsString());
    }
    EXPECT_EQ(lbas, c.want_lbas);
  }
}

// Update works as a compare and replace: the new location is stored only when the cached chunk id
// and block number equal those of the previous block. Checksum and source take no part in that
// match.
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
    // A fresh LBA per case, so the location stored by one case cannot satisfy the next.
    ++lba;
    if (c.cached) {
      ASSERT_TRUE(this->cache_->Set(lba, *c.cached, WriteBehavior::kPut));
    }
    // The result is true even when nothing moved. A caller cannot tell a stale or uncached
    // relocation from an applied one by it.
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
  // Only the first of the three changes applies, yet the call succeeds: a stale change and one for
  // an LBA never cached are not failures. LBA 3 must not gain an entry from it.
  EXPECT_TRUE(this->cache_->RangeUpdate(changes, WriteBehavior::kUpdate));
  EXPECT_EQ(Cached(*this->cache_, 1), (Loc{200, 6}));
  EXPECT_EQ(Cached(*this->cache_, 2), (Loc{100, 5}));
  EXPECT_EQ(Cached(*this->cache_, 3), std::nullopt);
}

// One entry that finds no item table makes the whole call return false, but the remaining entries
// are still stored. RangeInsertNew differs: it stops at the first failure.
TYPED_TEST(RegionFullCacheTest, RangePutStoresTheOthersPastAFailedEntry) {
  this->TakeBothTables();
  indexcache::BlockByLbaVersion entries;
  entries[{kRange0 + 5, 1}] = ChunkBlock(100, 1);
  entries[{kRange1 + 5, 1}] = ChunkBlock(100, 2);
  entries[{kRange2 + 5, 1}] = ChunkBlock(100, 3);
  // Of one LBA's versions the highest is left.
  entries[{kRange0 + 6, 2}] = ChunkBlock(200, 2);
  // Written after version 2 on purpose: the result must follow the version in the key, not the
  // order of insertion here.
  entries[{kRange0 + 6, 1}] = ChunkBlock(200, 1);
  EXPECT_FALSE(this->cache_->RangePut(entries));
  EXPECT_EQ(Cached(*this->cache_, kRange0 + 5), (Loc{100, 1}));
  EXPECT_EQ(Cached(*this->cache_, kRange1 + 5), std::nullopt);
  EXPECT_EQ(Cached(*this->cache_, kRange2 + 5), (Loc{100, 3}));
  EXPECT_EQ(Cached(*this->cache_, kRange0 + 6), (Loc{200, 2}));
  // An empty batch succeeds at this level, while SlotFullCache::Put answers false for one.
  EXPECT_TRUE(this->cache_->RangePut(indexcache::BlockByLbaVersion{}));
}

// A flush batch stored from its entries' form leaves every LBA as storing
// it from the messages does, over LBAs cached before: the newest version of
// an LBA wins, a block the cache cannot hold drops what was cached.
TYPED_TEST(RegionFullCacheTest, RangePutOfEntriesLeavesWhatTheMessagesLeave) {
  // The second region draws on the same slot pools. All LBAs used lie in range 0, so each cache
  // needs one item table and the two tables suffice.
  RegionFullCache* from_entries = this->pools_.NewRegion(8);
  ASSERT_NE(from_entries, nullptr);
  RegionBlock repeated;
  repeated.mutable_repeated()->set_sequence("ab");
  RegionBlock no_chunk_id = ChunkBlock(0, 5);
  indexcache::BlockByLbaVersion batch;
  batch[{1, 1}] = ChunkBlock(100, 1);
  batch[{2, 1}] = ChunkBlock(100, 2, 0xABCD, slotdbpb::RegionBlock::Chunk::GC);
  batch[{2, 2}] = ChunkBlock(101, 3);
  batch[{3, 2}] = ChunkBlock(101, 4);
  batch[{3, 1}] = ChunkBlock(102, 9);
  batch[{4, 1}] = BlankBlock();
  batch[{5, 1}] = repeated;
  // One past the highest block number the cache can hold, followed by the highest itself, so both
  // sides of the limit are compared.
  batch[{6, 1}] = ChunkBlock(100, kMaxCachedChunkLba + 1);
  batch[{7, 1}] = ChunkBlock(100, kMaxCachedChunkLba);
  batch[{8, 1}] = no_chunk_id;
  batch[{9, 1}] = RegionBlock();
  // LBAs 0 to 10 are filled beforehand, but the batch names only 1 to 9. The two outer ones show
  // that neighbours of a batch stay as they were.
  constexpr uint32_t kLbas = 11;
  for (RegionFullCache* cache : {this->cache_, from_entries}) {
    for (uint32_t lba = 0; lba < kLbas; ++lba) ASSERT_TRUE(cache->Set(lba, ChunkBlock(9, lba), WriteBehavior::kPut));
  }
  PutEntries entries;
  // Only the LBA and the block are passed on, not the version. The order of the list is then what
  // tells an older entry from a newer one, so it must keep the order of the batch.
  for (const auto& [key, block] : batch) entries.push_back(PutEntry::Of(key.first, block));
  // The two results are compared with each other, not with a fixed value: this case asks for equal
  // behaviour of both forms.
  EXPECT_EQ(this->cache_->RangePut(batch), from_entries->RangePut(entries));
  for (uint32_t lba = 0; lba < kLbas; ++lba) {
    SCOPED_TRACE(lba);
    EXPECT_EQ(Cached(*from_entries, lba), Cached(*this->cache_, lba));
  }
  // Fixed expectations on top of the comparison, since two caches that were wrong in the same way
  // would still agree. LBA 3 must show version 2, (101, 4), although version 1 was added to the
  // batch last.
  EXPECT_EQ(Cached(*from_entries, 2), (Loc{101, 3}));
  EXPECT_EQ(Cached(*from_entries, 3), (Loc{101, 4}));
  EXPECT_EQ(Cached(*from_entries, 4), std::nullopt);
  EXPECT_EQ(Cached(*from_entries, 6), std::nullopt);
  EXPECT_EQ(Cached(*from_entries, 10), (Loc{9, 10}));
}

// A load must not overwrite what is cached already: LBA 5 keeps (100, 5) while LBA 6, not cached
// before, takes the loaded block. Keeping an entry counts as success.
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
  // Range 2 does have an item table, so if this LBA is missing afterwards, the reason is that the
  // load stopped at range 1 and not a lack of space.
  past[kRange2 + 1] = {3, ChunkBlock(901, 2)};
  EXPECT_FALSE(this->cache_->RangeInsertNew(7, past));
  EXPECT_EQ(Cached(*this->cache_, kRange1 + 1), std::nullopt);
  EXPECT_EQ(Cached(*this->cache_, kRange2 + 1), std::nullopt);
  EXPECT_TRUE(this->cache_->RangeInsertNew(7, object::VersionBlocks{}));
}

// A block that cannot be held must also remove the older location, or a reader would be sent to
// data that has been replaced.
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
  // The cases use LBAs 11 to 15 and, for inserts, 1011 to 1015. The two groups never meet, and all
  // lie in range 0, so one item table serves them.
  uint32_t lba = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++lba;
    // Over an earlier location, and on an LBA never cached.
    ASSERT_TRUE(this->cache_->Set(lba, ChunkBlock(50, 3), WriteBehavior::kPut));
    // Success although nothing may be stored: dropping the old location is the complete handling
    // of such a block. False is what Set answers when it has no place for the LBA at all.
    EXPECT_TRUE(this->cache_->Set(lba, c.block, WriteBehavior::kPut));
    EXPECT_EQ(Cached(*this->cache_, lba), c.want);
    EXPECT_TRUE(this->cache_->Set(lba + 1000, c.block, WriteBehavior::kInsertNew));
    EXPECT_EQ(Cached(*this->cache_, lba + 1000), c.want);
  }
}

TYPED_TEST(RegionFullCacheTest, InvalidatedLbasReadAsNotCached) {
  ASSERT_TRUE(this->cache_->Set(1, ChunkBlock(100, 1), WriteBehavior::kPut));
  ASSERT_TRUE(this->cache_->Set(2, ChunkBlock(100, 2), WriteBehavior::kPut));
  // Names LBA 1 twice and LBA 3, which was never cached. Neither may disturb LBA 2.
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
  // The low 28 bits of this LBA equal 5, the LBA cached below. Were the upper bits dropped when
  // indexing, the write would land on LBA 5 and change its location.
  const uint32_t beyond = (1u << 28) + 5;
  ASSERT_TRUE(this->cache_->Set(5, ChunkBlock(100, 5), WriteBehavior::kPut));
  EXPECT_FALSE(this->cache_->Set(beyond, ChunkBlock(200, 6), WriteBehavior::kPut));
  EXPECT_EQ(Cached(*this->cache_, beyond), std::nullopt);
  EXPECT_EQ(Cached(*this->cache_, 5), (Loc{100, 5}));
}

// Counts are checked at two levels, the slot's own pools and the process-wide pools behind them,
// as a table could return to one and still be missing from the other.
TYPED_TEST(RegionFullCacheTest, DeleteCacheGivesEveryTableAndTheInstanceBack) {
  auto& pools = this->pools_;
  ASSERT_TRUE(this->cache_->Set(1, ChunkBlock(100, 1), WriteBehavior::kPut));
  // A second range, so that the region holds two item tables under one directory table and
  // deletion has more than one to return.
  ASSERT_TRUE(this->cache_->Set(kRange2, ChunkBlock(100, 2), WriteBehavior::kPut));
  EXPECT_EQ(pools.slot->GetRegionPUsedNum(), 1u);
  EXPECT_EQ(pools.slot->GetDirTableUsedNum(), 1u);
  EXPECT_EQ(pools.slot->GetSubTableUsedNum(), 2u);
  pools.DeleteRegion(static_cast<typename TypeParam::Cache*>(this->cache_));
  // The instance is back in its pool, so the fixture's pointer must not be used again.
  this->cache_ = nullptr;
  EXPECT_EQ(pools.slot->GetRegionPUsedNum(), 0u);
  EXPECT_EQ(pools.slot->GetDirTableUsedNum(), 0u);
  EXPECT_EQ(pools.slot->GetSubTableUsedNum(), 0u);
  // Back in the process-wide pools: only the slot's rings are out.
  EXPECT_EQ(pools.regions.used_num(), pools.slot->region_pool().RingSize());
  EXPECT_EQ(pools.dirs.used_num(), pools.slot->dir_table_pool().RingSize());
  EXPECT_EQ(pools.items.used_num(), pools.slot->sub_table_pool().RingSize());
  // Chunk tables are checked for the dedup kind only. The branch is chosen at compile time.
  if constexpr (test::FullCachePools<TypeParam>::kDedup) {
    EXPECT_EQ(pools.slot->ck_table_pool().used_num(), 0u);
    EXPECT_EQ(pools.chunk_tables.used_num(), pools.slot->ck_table_pool().RingSize());
  }
}

TYPED_TEST(RegionFullCacheTest, InitFailsWithoutADirectoryTable) {
  // There is one region instance but no directory table, so creation fails after an instance was
  // available. The counts below require that the instance does not stay taken.
  test::FullCachePools<TypeParam> empty{{.regions = 1, .dir_tables = 0, .item_tables = 0, .chunk_tables = 1}};
  EXPECT_EQ(empty.NewRegion(9), nullptr);
  EXPECT_EQ(empty.slot->GetRegionPUsedNum(), 0u);
  EXPECT_EQ(empty.regions.used_num(), empty.slot->region_pool().RingSize());
}

// ---- The slot full cache over the process-wide pools ----

// A case that needs the pools loads them.
class SlotFullCacheTest : public testing::Test {
 protected:
  // The limiters keep their state between cases. Without the reset, a record written by an earlier
  // case could suppress the one a later case looks for.
  void SetUp() override { common::ResetLogLimiters(); }
  // Release comes first, since only released caches can be recycled. This returns the resource to
  // the shared pools for the next case.
  void TearDown() override {
    cache_.ReleaseCacheResource();
    test::RecycleReleasedFullCaches();
  }

  // The location the slot cache answers for `lba` of `region`.
  std::optional<Loc> At(RegionSN region, uint32_t lba, int64_t version = 1) {
    // Asks for the half-open range of one LBA. Zero hits give nullopt, and a negative answer, the
    // one a released cache gives, also fails the case. The version found must be the one asked
    // for.
    object::VersionBlocks out;
    const int32_t hits = cache_.Get(region, version, lba, lba + 1, &out);
    EXPECT_GE(hits, 0);
    if (hits <= 0) return std::nullopt;
    EXPECT_EQ(out.at(lba).first, version);
    return Loc{out.at(lba).second.chunk().chunk_id(), out.at(lba).second.chunk().chunk_lba()};
  }

  SlotFullCache cache_{false, true};
};

// With no slot bound, Put reports success and stores nothing, so a writer is not failed by a
// missing cache. No resource is asked for either, as the absent start record shows.
TEST_F(SlotFullCacheTest, WritesBeforeTheSlotIsBoundAreTakenAndDropped) {
  test::LogCapture capture;
  EXPECT_TRUE(cache_.Put(5, indexcache::BlockByLbaVersion{{{1, 1}, ChunkBlock(10, 1)}}));
  const std::string log = capture.Take();
  EXPECT_TRUE(test::HasRecord(log, 3, " region's slot not init, region_sn: 5")) << log;
  EXPECT_TRUE(test::HasRecord(log, 3, "region: 5 Create RegionInstance Failed.")) << log;
  EXPECT_FALSE(test::HasRecord(log, 2, "Init resource_manager start.")) << log;
  EXPECT_EQ(cache_.RegionCacheNum(), 0u);
  // Filled before the call to show that Get leaves the map alone when the region has no cache,
  // whereas RegionFullCache::RangeGet empties it.
  object::VersionBlocks out{{1, {3, ChunkBlock(9, 9)}}};
  EXPECT_EQ(cache_.Get(5, 1, 0, 4, &out), 0);
  EXPECT_EQ(out.size(), 1u);  // untouched
}

TEST_F(SlotFullCacheTest, WhatEachOperationLeavesCached) {
  test::LoadSmallFullCache();
  // The pools must be loaded before this call, or the slot gets no resource.
  cache_.InitCacheResource(3);
  ASSERT_NE(cache_.resource(), nullptr);
  using Batch = indexcache::BlockByLbaVersion;
  struct Step {
    std::string name;
    std::function<bool(SlotFullCache&)> op;
    bool result;
    std::optional<Loc> want;  // LBA 7 of region 1 afterwards
  };
  // The steps form one sequence on LBA 7 and must keep their order: each expected location depends
  // on what the previous step left, as in (90, 9), then (30, 3), then (40, 4).
  const std::vector<Step> steps = {
      {"highest version of a batch wins",
       [](SlotFullCache& c) {
         return c.Put(1, Batch{{{7, 9}, ChunkBlock(90, 9)}, {{7, 5}, ChunkBlock(50, 5)}});
       },
       true, Loc{90, 9}},
      {"a later lower version replaces it",
       [](SlotFullCache& c) {
         // Versions are compared only within one batch. The cached entry keeps no say from version
         // 9, so version 3 in a later batch replaces it.
         return c.Put(1, Batch{{{7, 3}, ChunkBlock(30, 3)}});
       },
       true, Loc{30, 3}},
      {"a load keeps the cached location",
       [](SlotFullCache& c) {
         return c.InsertNew(1, object::VersionBlocks{{7, {2, ChunkBlock(20, 2)}}});
       },
       true, Loc{30, 3}},
      {"a relocation from another block is stale",
       [](SlotFullCache& c) {
         // The last member is the previous block. It names chunk 31 while chunk 30 is cached, so
         // the change is skipped and the call still returns true.
         return c.Update(1, std::vector<indexcache::BlockChange>{{7, 3, ChunkBlock(40, 4), ChunkBlock(31, 3)}},
                         WriteBehavior::kUpdate);
       },
       true, Loc{30, 3}},
      {"a relocation from the cached block moves it",
       [](SlotFullCache& c) {
         return c.Update(1, std::vector<indexcache::BlockChange>{{7, 3, ChunkBlock(40, 4), ChunkBlock(30, 3)}},
                         WriteBehavior::kUpdate);
       },
       true, Loc{40, 4}},
      {"an empty batch is refused", [](SlotFullCache& c) { return c.Put(1, Batch{}); }, false, Loc{40, 4}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.op(cache_), s.result);
    EXPECT_EQ(At(1, 7), s.want);
  }
  cache_.Invalidate(1, {7});
  EXPECT_EQ(At(1, 7), std::nullopt);
  // Invalidating the region's only cached LBA does not remove the region cache itself.
  EXPECT_EQ(cache_.RegionCacheNum(), 1u);
}

// The result and the creation of a region cache are checked separately. An empty load creates one
// even though it brings no entry, while an empty batch is turned away before that point.
TEST_F(SlotFullCacheTest, OnlyWritesAndLoadsCreateARegionCache) {
  test::LoadSmallFullCache();
  cache_.InitCacheResource(3);
  struct Case {
    std::string name;
    std::function<bool(SlotFullCache&, RegionSN)> op;
    bool result;
    bool creates;
  };
  const std::vector<Case> cases = {
      {"relocation of a region never written",
       [](SlotFullCache& c, RegionSN r) {
         return c.Update(r, std::vector<indexcache::BlockChange>{{1, 1, ChunkBlock(2, 2), ChunkBlock(1, 1)}},
                         WriteBehavior::kUpdate);
       },
       false, false},
      {"empty batch", [](SlotFullCache& c, RegionSN r) { return c.Put(r, indexcache::BlockByLbaVersion{}); }, false,
       false},
      {"empty load", [](SlotFullCache& c, RegionSN r) { return c.InsertNew(r, object::VersionBlocks{}); }, true, true},
      {"batch",
       [](SlotFullCache& c, RegionSN r) {
         return c.Put(r, indexcache::BlockByLbaVersion{{{1, 1}, ChunkBlock(1, 1)}});
       },
       true, true},
  };
  RegionSN region = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a region number not used before, 11 to 14, so an existing cache cannot hide
    // whether the operation created one.
    ++region;
    // Two of the cases expect the same kind of record. The reset keeps the first from suppressing
    // the second.
    common::ResetLogLimiters();
    test::LogCapture capture;
    const size_t before = cache_.RegionCacheNum();
    EXPECT_EQ(c.op(cache_, region), c.result);
    EXPECT_EQ(cache_.RegionCacheNum(), before + (c.creates ? 1 : 0));
    object::VersionBlocks out;
    // A region without a cache answers 0 and says so.
    if (!c.creates) {
      EXPECT_EQ(cache_.Get(region, 1, 0, 2, &out), 0);
      EXPECT_TRUE(test::HasRecord(capture.Take(), 3, "Region no cache. slot: 3 region: " + std::to_string(region)));
    }
  }
}

TEST_F(SlotFullCacheTest, ReleaseDisablesTheCacheAndGivesTheResourceBackOnce) {
  lbapage_cache::FullCacheResource* pools = test::LoadSmallFullCache();
  const ResourceDirector* director = pools->director();
  ASSERT_NE(director, nullptr);
  // The pools are the process's: what earlier cases released goes back
  // first, or the checks below would recycle it too.
  test::RecycleReleasedFullCaches();
  // Taken as a baseline and not assumed to be 0, because the pools serve the whole process.
  const uint64_t regions_out = director->GetFullCacheRegionPUsedNum();
  cache_.InitCacheResource(3);
  // Kept aside because the cache forgets its pointer on release. The state of the resource
  // afterwards can only be followed through this copy.
  SlotFullCacheResource* lent = cache_.resource();
  ASSERT_NE(lent, nullptr);
  for (RegionSN r : {1, 2, 3}) ASSERT_TRUE(cache_.Put(r, indexcache::BlockByLbaVersion{{{7, 1}, ChunkBlock(r, 7)}}));
  EXPECT_EQ(lent->GetRegionPUsedNum(), 3u);
  cache_.DeleteRegionCache(3);
  EXPECT_EQ(cache_.RegionCacheNum(), 2u);

  {
    test::LogCapture capture;
    cache_.ReleaseCacheResource();
    EXPECT_TRUE(test::HasRecord(capture.Take(), 3, "Cache resource mark delete done. slot: 3"));
  }
  EXPECT_EQ(cache_.resource(), nullptr);
  EXPECT_EQ(lent->garbage_collector().state(), kSlotResourceReleaseRequested);
  object::VersionBlocks out{{1, {3, ChunkBlock(9, 9)}}};
  // A released cache answers -1, unlike the 0 given for a region that merely has no cache.
  EXPECT_EQ(cache_.Get(1, 1, 0, 8, &out), -1);
  EXPECT_EQ(out.size(), 1u);  // untouched
  EXPECT_FALSE(cache_.Put(1, indexcache::BlockByLbaVersion{{{7, 1}, ChunkBlock(1, 7)}}));
  EXPECT_FALSE(cache_.InsertNew(1, object::VersionBlocks{{7, {1, ChunkBlock(1, 7)}}}));
  // Even an update with no changes is refused, so the answer comes from the released state and not
  // from the content.
  EXPECT_FALSE(cache_.Update(1, std::vector<indexcache::BlockChange>{}, WriteBehavior::kUpdate));
  cache_.DeleteRegionCache(1);  // nothing left to hand back
  for (uint64_t v : {cache_.GetSlotCacheCap(), cache_.GetSlotCacheSize(), cache_.GetRegionCacheCap(1),
                     cache_.GetRegionCacheSize(1), cache_.GetRegionLbaTableSize(1), cache_.GetRegionLbaTableCap(1),
                     cache_.GetRegionChunkTableSize(1), cache_.GetRegionChunkTableCap(1)}) {
    EXPECT_EQ(v, 0u);
  }
  // Nor may a late bind take a resource that nothing would give back.
  cache_.InitCacheResource(3);
  EXPECT_EQ(cache_.resource(), nullptr);

  // Two checks: the region caches go, then the resource is recycled.
  test::StepFullCacheCheck();
  EXPECT_EQ(lent->GetRegionPUsedNum(), 0u);
  test::StepFullCacheCheck();
  // Zero is expected only after the second check. The resource must outlast the region caches that
  // were drawn from it.
  EXPECT_EQ(director->resource_builder().GetResourceUsedNum(), 0u);
  EXPECT_EQ(director->GetFullCacheRegionPUsedNum(), regions_out);

  // The one resource block goes to the next slot. A second release of the
  // first cache must leave it alone.
  SlotFullCache next(false, true);
  next.InitCacheResource(4);
  // The same address now belongs to slot 4. A pointer or mark still held by the first cache would
  // act on the new owner's resource.
  ASSERT_EQ(next.resource(), lent);
  ASSERT_TRUE(next.Put(1, indexcache::BlockByLbaVersion{{{7, 1}, ChunkBlock(44, 7)}}));
  cache_.ReleaseCacheResource();
  cache_.DeleteAllRegionCache();
  EXPECT_EQ(lent->garbage_collector().state(), kSlotResourceInUse);
  // Two checks are what it took to recycle a released resource above. If the second release had
  // marked this one, slot 4 would have lost its entries by now.
  test::StepFullCacheCheck();
  test::StepFullCacheCheck();
  object::VersionBlocks got;
  EXPECT_EQ(next.Get(1, 1, 7, 8, &got), 1);
  EXPECT_EQ(got.at(7).second.chunk().chunk_id(), 44u);
}

TEST_F(SlotFullCacheTest, ReleaseWithoutAResourceMarksNothing) {
  test::LoadSmallFullCache();
  test::RecycleReleasedFullCaches();
  // Resources other slots of the process still hold.
  const uint64_t resources_out = test::FullCacheResourcesOut();
  {
    test::LogCapture capture;
    cache_.ReleaseCacheResource();
    cache_.ReleaseCacheResource();
    const std::string log = capture.Take();
    // Two releases, one record. A cache that was never bound reports slot 0.
    EXPECT_EQ(test::CountOf(log, "Cache resource nothing to mark: no resource. slot: 0"), 1) << log;
    EXPECT_FALSE(test::HasRecord(log, 3, "mark delete done")) << log;
  }
  // Release disables the cache even when there was no resource to give back.
  EXPECT_TRUE(cache_.disabled());
  EXPECT_EQ(test::FullCacheResourcesOut(), resources_out);
}

TEST_F(SlotFullCacheTest, MissingResourceIsAskedForAgainByTheNextWriteWithLimitedRecords) {
  // Pools loaded by an earlier case stay loaded, and the failed first bind could then not be
  // produced.
  if (lbapage_cache::FullCacheResource::GetInstance()->director() != nullptr) {
    GTEST_SKIP() << "needs a process whose pools are not loaded yet";
  }
  test::LogCapture capture;
  cache_.InitCacheResource(5);
  EXPECT_EQ(cache_.resource(), nullptr);
  // Every write of a region without a cache asks again; its records come
  // once per 10 s.
  for (RegionSN r : {1, 2, 3}) {
    // The write succeeds although no resource could be had, as it does before a slot is bound: the
    // blocks are simply not cached.
    EXPECT_TRUE(cache_.Put(r, indexcache::BlockByLbaVersion{{{1, 1}, ChunkBlock(1, 1)}}));
  }
  std::string log = capture.Take();
  // Four attempts leave two records: one from the explicit bind and one from the first of the
  // three writes. The other two writes fall within the limiter's interval.
  EXPECT_EQ(test::CountOf(log, "Init resource_manager failed. slot: 5"), 2) << log;
  EXPECT_EQ(test::CountOf(log, "Init resource_manager start. slot: 5"), 2) << log;
  EXPECT_EQ(test::CountOf(log, "previous initialization of resource manager failed, try init agagin. 5"), 1) << log;
  EXPECT_EQ(test::CountOf(log, "resource_manager init failed before. no resource. 5"), 1) << log;
  EXPECT_EQ(cache_.RegionCacheNum(), 0u);

  test::LoadSmallFullCache();
  // Once the pools exist, a single write both obtains the resource and stores its block. No second
  // call to InitCacheResource is needed.
  EXPECT_TRUE(cache_.Put(4, indexcache::BlockByLbaVersion{{{1, 1}, ChunkBlock(4, 1)}}));
  EXPECT_NE(cache_.resource(), nullptr);
  EXPECT_EQ(At(4, 1), (Loc{4, 1}));
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::lbapage_cache
