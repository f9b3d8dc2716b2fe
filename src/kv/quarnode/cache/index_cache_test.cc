/*
 * Checks the three cache forms through the calls the slot database makes, from a bare LRU cache to
 * a slot whose full cache is bound, filled, released and recycled. Results alone often do not show
 * which cache answered, so several tests capture the log and look for routing records, which makes
 * the wording of those records part of what is checked. Routing follows the region's latest
 * version, so the order of Put, InsertNew and SetRegionLatestVersion within a test decides where
 * an entry lands. The full-cache pools, the live settings and the test factory outlive a single
 * test, so whoever changes them has to put them back.
 */
#include "kv/quarnode/cache/index_cache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/log_limit.h"
#include "config/configs.h"
#include "kv/quarnode/conf.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/log_lines.h"
#include "kv/quarnode/testing/small_full_cache.h"

namespace zelbo::tolm::kv::qn::indexcache {
namespace {

// Expected log records below spell this region out as "region : 4", so the two must change
// together.
constexpr int64_t kRegion = 4;

// Only the chunk id and the LBA inside the chunk are set. Each test gives blocks of different
// origin different chunk ids, so that an answer shows which write it came from.
slotdbpb::RegionBlock Block(uint64_t chunk, uint32_t chunk_lba) {
  slotdbpb::RegionBlock b;
  b.mutable_chunk()->set_chunk_id(chunk);
  b.mutable_chunk()->set_chunk_lba(chunk_lba);
  return b;
}

// The cache is held through the base interface, so hooks the LRU form does not override run their
// default bodies here. A capacity of 1000 is more than any of these tests stores, so entries leave
// only when a test removes them or lowers the capacity.
class LruCacheProxyTest : public ::testing::Test {
 protected:
  // Writing versions of [lba, end) visible at `version`, 0 where none.
  std::vector<int64_t> Versions(int64_t version, uint32_t lba, uint32_t end) {
    // A fresh map for each call, since an empty LRU returns without clearing it. The hit count is
    // dropped: a missing LBA shows up as 0, so tests using this helper must write at versions
    // above 0.
    VersionBlockByLba out;
    cache_->Get(kRegion, version, lba, end, &out, true, false);
    std::vector<int64_t> versions;
    for (uint32_t l = lba; l < end; ++l) versions.push_back(out.count(l) ? out.at(l).first : 0);
    return versions;
  }

  std::shared_ptr<IndexCache> cache_ = std::make_shared<LruCacheProxy>(1000);
};

TEST_F(LruCacheProxyTest, HasNoFullCache) {
  // The capacity is the one DefaultsGiveTheTwoQCacheOfTheSlotBudget works out from the default
  // configuration.
  auto cache = std::make_shared<LruCacheProxy>(5113056);
  EXPECT_EQ(cache->GetLruCacheCap(), 5113056u);
  EXPECT_EQ(cache->GetLruCacheSize(), 0u);
  cache->InitCacheResource(3);
  cache->InsertNew(kRegion, 2, {{1, {2, Block(9, 1)}}}, true);
  cache->ReleaseCacheResource();
  // The entry went in between the bind and the release and is still counted: both calls are empty
  // default bodies for this form.
  EXPECT_EQ(cache->GetLruCacheSize(), 1u);
  // Nothing of the full cache.
  for (uint64_t v : {cache->GetFullCacheCap(), cache->GetFullCacheSize(), cache->GetRegionFullCacheCapacity(kRegion),
                     cache->GetRegionFullCacheSize(kRegion), cache->GetRegionLruCacheCapacity(kRegion),
                     cache->GetRegionLruCacheSize(kRegion), cache->GetRegionLbaTableSize(kRegion),
                     cache->GetRegionLbaTableCap(kRegion), cache->GetRegionChunkTableSize(kRegion),
                     cache->GetRegionChunkTableCap(kRegion)}) {
    EXPECT_EQ(v, 0u);
  }
}

TEST_F(LruCacheProxyTest, PutThenGetAnswersWithTheWritingVersion) {
  // One batch may carry several versions of an LBA. A read at 5 sees LBA 1 as written at 3, while
  // the blocks written at 6 are not visible yet, hence a single hit.
  cache_->Put(kRegion, 6, {{{1, 3}, Block(7, 1)}, {{1, 6}, Block(8, 1)}, {{2, 6}, Block(8, 2)}});
  // Both flags follow the loop variable: the LRU keeps writing versions anyway, so neither flag
  // may change its answer.
  for (bool need_version : {false, true}) {
    VersionBlockByLba out;
    ASSERT_EQ(cache_->Get(kRegion, 5, 0, 4, &out, need_version, need_version), 1);
    EXPECT_EQ(out.at(1).first, 3);
    EXPECT_EQ(out.at(1).second.chunk().chunk_id(), 7u);
  }
  EXPECT_EQ(Versions(6, 0, 4), (std::vector<int64_t>{0, 6, 6, 0}));
  VersionBlockByLba out;
  // Here lba 3 lies above end_lba 2. That is an error, -1, and not an empty range with 0 hits.
  EXPECT_EQ(cache_->Get(kRegion, 6, 3, 2, &out, true, false), -1);
}

TEST_F(LruCacheProxyTest, RelocationDropsTheListedPairs) {
  cache_->Put(kRegion, 6, {{{1, 3}, Block(7, 1)}, {{1, 6}, Block(8, 1)}, {{2, 6}, Block(8, 2)}});
  // The LRU finds a relocated entry by its (LBA, version) pair. The second change names version 5
  // of LBA 2, which is not stored, so it must not touch the entry of version 6.
  cache_->Update(kRegion, {BlockChange{1, 6, Block(20, 1), Block(8, 1)}, BlockChange{2, 5, Block(20, 2), Block(8, 2)}});
  // (1, 6) is gone, not rewritten; (2, 5) was never cached, (2, 6) stays.
  EXPECT_EQ(Versions(6, 1, 3), (std::vector<int64_t>{0, 6}));
  // The block written at 3 still answers a read at 4, yet the read at 6 above missed. Dropping (1,
  // 6) must leave a gap and not uncover the older block, which was already overwritten at 6.
  EXPECT_EQ(Versions(4, 1, 3), (std::vector<int64_t>{3, 0}));
  EXPECT_EQ(cache_->GetLruCacheSize(), 2u);
}

TEST_F(LruCacheProxyTest, FullCacheHooksLeaveTheCacheAsItIs) {
  cache_->Put(kRegion, 6, {{{1, 6}, Block(8, 1)}, {{2, 6}, Block(8, 2)}});
  EXPECT_EQ(cache_->DeleteRegionCache(kRegion), 0);
  cache_->InvalidateCurrent(kRegion, {1, 2});
  EXPECT_EQ(Versions(6, 1, 3), (std::vector<int64_t>{6, 6}));
  // Unlike the two hooks before it, this one is overridden by the LRU form and erases exactly the
  // pair (2, 6), taking the size from 2 to 1.
  cache_->Invalidate(kRegion, {{2, 6}});
  EXPECT_EQ(Versions(6, 1, 3), (std::vector<int64_t>{6, 0}));
  // The range is half open, so [6, 7) covers version 6 alone.
  cache_->InvalidateVersion(kRegion, 6, 7);
  EXPECT_EQ(Versions(6, 1, 3), (std::vector<int64_t>{0, 0}));
  EXPECT_EQ(cache_->GetLruCacheSize(), 1u);  // unindexed, counted until evicted
}

TEST_F(LruCacheProxyTest, LoweredCapacityEvictsOnlyFromItsMark) {
  // One insert per LBA makes LBA 0 the oldest entry and LBA 299 the newest, which fixes the order
  // of eviction checked at the end.
  for (uint32_t lba = 0; lba < 300; ++lba) cache_->InsertNew(kRegion, 1, {{lba, {1, Block(1, lba)}}}, true);
  struct Step {
    unsigned capacity;
    uint64_t size;
  };
  // 300 < 200 + 128 keeps all; 300 >= 172 + 128 evicts down to 172.
  for (const Step& s : {Step{200, 300}, Step{173, 300}, Step{172, 172}, Step{1000, 172}}) {
    // The steps act on one cache in sequence, so each starts from the size the last one left.
    // Raising the capacity to 1000 brings nothing back: the size stays at 172.
    cache_->SetLruCapacity(s.capacity);
    EXPECT_EQ(cache_->GetLruCacheCap(), s.capacity);
    EXPECT_EQ(cache_->GetLruCacheSize(), s.size) << "capacity " << s.capacity;
  }
  // Going from 300 to 172 evicted the 128 oldest entries, LBAs 0 to 127. LBA 127 is therefore the
  // last one gone and LBA 128 the first one kept.
  EXPECT_EQ(Versions(1, 127, 129), (std::vector<int64_t>{0, 1}));
}

TEST(IndexCacheTest, RegionLatestVersionReadsZeroUntilSet) {
  // Capacity 0 does not matter here: latest versions live in the base class, apart from the cached
  // entries.
  auto cache = std::make_shared<LruCacheProxy>(0);
  // A value other than 0, to show that a failed lookup still overwrites the output.
  int64_t version = 99;
  EXPECT_FALSE(cache->GetRegionLatestVersion(kRegion, &version));
  EXPECT_EQ(version, 0);
  EXPECT_EQ(cache->GetRegionLatestVersion(kRegion), 0);
  // The console reads it from another thread.
  std::thread setter([&] { cache->SetRegionLatestVersion(kRegion, 12); });
  // Joining before the reads fixes the order, so 12 is the only valid answer.
  setter.join();
  EXPECT_TRUE(cache->GetRegionLatestVersion(kRegion, &version));
  EXPECT_EQ(version, 12);
  EXPECT_EQ(cache->GetRegionLatestVersion(kRegion), 12);
  EXPECT_EQ(cache->GetRegionLatestVersion(kRegion + 1), 0);
}

// ---- The two forms over the full cache ----

constexpr uint32_t kLba = 3;

// (writing version, chunk id) of each LBA of a result.
std::map<uint32_t, std::pair<int64_t, uint64_t>> Answer(const VersionBlockByLba& out) {
  // Reduced to plain integers so that whole results can be compared with ==. The chunk LBA and the
  // checksum are left out, so a mismatch there goes unnoticed.
  std::map<uint32_t, std::pair<int64_t, uint64_t>> answer;
  for (const auto& [lba, vb] : out) answer[lba] = {vb.first, vb.second.chunk().chunk_id()};
  return answer;
}

// Which cache a Get went to, from its debug record.
enum class Route { kFull, kLru, kNone };

// The full cache is tested first, so a Get that tried it and then fell through to the LRU reads as
// kFull. Tests of that fall-through must search the log themselves. An empty LRU writes no record
// of its own.
Route RouteOf(const std::string& log) {
  if (test::HasRecord(log, 1, " go to Full Cache get hit_count: ")) return Route::kFull;
  if (test::HasRecord(log, 1, " go to lru cache.")) return Route::kLru;
  return Route::kNone;
}

// Over the small pools of the local run; the slot is bound as the slot
// database binds it.
class TwoQCacheTest : public ::testing::Test {
 protected:
  // The pools must be loaded before the slot is bound, because binding borrows the slot's resource
  // from them.
  void SetUp() override {
    common::ResetLogLimiters();
    test::LoadSmallFullCache();
    cache_.InitCacheResource(3);
    // Stops here when no resource was lent, since the tests would otherwise not exercise the full
    // cache.
    ASSERT_NE(cache_.full_cache()->resource(), nullptr);
  }
  // The release has to come first: recycling returns only what a slot has given up. The pools are
  // shared by the whole process, so anything left out would be missing for later tests.
  void TearDown() override {
    cache_.ReleaseCacheResource();
    test::RecycleReleasedFullCaches();
  }

  // Reads the single LBA kLba and reports the route beside the hit count. The capture spans this
  // one call, so records of earlier writes cannot be taken for its route.
  int Get(int64_t region, int64_t version, bool need_version, VersionBlockByLba* out, Route* route) {
    test::LogCapture capture;
    const int hits = cache_.Get(region, version, kLba, kLba + 1, out, true, need_version);
    *route = RouteOf(capture.Take());
    return hits;
  }

  // An LRU capacity of 1000, with deduplication off and disable_all on, the same two values the
  // default configuration gives.
  TwoQCache cache_{1000, false, true};
};

TEST_F(TwoQCacheTest, ReadsRouteByTheRegionsLatestVersion) {
  // Region 4: latest version 10, LBA 3 flushed at 10 to the full cache and
  // loaded at 9 (written at 6) into the LRU cache.
  cache_.Put(kRegion, 10, {{{kLba, 10}, Block(100, 1)}});
  // Must follow the Put. With the latest version at 10 a read at 9 is older and goes to the LRU,
  // whatever the last argument says; with the latest version still at 0 it would count as current
  // and go to the full cache.
  cache_.InsertNew(kRegion, 9, {{kLba, {6, Block(60, 1)}}}, true);
  ASSERT_EQ(cache_.GetRegionLatestVersion(kRegion), 10);
  // One entry, from InsertNew: the Put at 10 left no copy in the LRU.
  ASSERT_EQ(cache_.GetLruCacheSize(), 1u);
  struct Case {
    std::string name;
    int64_t region;
    int64_t version;
    bool need_version;
    Route route;
    std::map<uint32_t, std::pair<int64_t, uint64_t>> want;
  };
  // The two caches report versions differently. A full-cache hit carries the version of the read,
  // so the block written at 10 comes back as 12 when read at 12. An LRU hit carries the writing
  // version, 6 for the read at 9.
  const std::vector<Case> cases = {
      {"older version", kRegion, 9, false, Route::kLru, {{kLba, {6, 60}}}},
      {"latest version", kRegion, 10, false, Route::kFull, {{kLba, {10, 100}}}},
      {"newer version", kRegion, 12, false, Route::kFull, {{kLba, {12, 100}}}},
      // The LRU entry is valid up to 9 only.
      {"writing versions needed", kRegion, 12, true, Route::kLru, {}},
      {"writing versions needed, older", kRegion, 9, true, Route::kLru, {{kLba, {6, 60}}}},
      // Latest version 0: the full cache first, which has no cache for it.
      {"region never flushed", kRegion + 1, 1, false, Route::kFull, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VersionBlockByLba out;
    Route route = Route::kNone;
    // A case with an empty result thus expects 0 hits, not the -1 of a released full cache.
    EXPECT_EQ(Get(c.region, c.version, c.need_version, &out, &route), static_cast<int>(c.want.size()));
    EXPECT_EQ(route, c.route);
    EXPECT_EQ(Answer(out), c.want);
  }
}

TEST_F(TwoQCacheTest, OnlyAReleasedFullCacheFallsThroughToTheLru) {
  // The LRU cache holds LBA 3 at 9 for a region the full cache never got.
  cache_.SetRegionLatestVersion(kRegion, 10);
  cache_.InsertNew(kRegion, 9, {{kLba, {6, Block(60, 1)}}}, true);
  // Latest version 10 sent the insert at 9 to the LRU. Lowering it to 5 makes the read at 9
  // current, so it goes to the full cache although only the LRU has the block.
  cache_.SetRegionLatestVersion(kRegion, 5);
  VersionBlockByLba out;
  Route route = Route::kNone;
  // The full cache's 0 is the answer.
  EXPECT_EQ(Get(kRegion, 9, false, &out, &route), 0);
  EXPECT_EQ(route, Route::kFull);

  cache_.ReleaseCacheResource();
  {
    test::LogCapture capture;
    // The same read as before, now with one hit: the released full cache answers -1, and only that
    // value, not 0, lets the LRU be asked. The log must show both attempts.
    EXPECT_EQ(cache_.Get(kRegion, 9, kLba, kLba + 1, &out, true, false), 1);
    const std::string log = capture.Take();
    EXPECT_TRUE(test::HasRecord(log, 1, " go to Full Cache get hit_count: -1")) << log;
    EXPECT_TRUE(test::HasRecord(log, 1, " go to lru cache.")) << log;
  }
  EXPECT_EQ(Answer(out), (std::map<uint32_t, std::pair<int64_t, uint64_t>>{{kLba, {6, 60}}}));

  // Writes now go to the LRU cache and still move the latest version.
  cache_.Put(kRegion, 15, {{{kLba, 15}, Block(150, 1)}});
  EXPECT_EQ(cache_.GetRegionLatestVersion(kRegion), 15);
  EXPECT_EQ(cache_.Get(kRegion, 15, kLba, kLba + 1, &out, true, false), 1);
  EXPECT_EQ(Answer(out), (std::map<uint32_t, std::pair<int64_t, uint64_t>>{{kLba, {15, 150}}}));
  cache_.InsertNew(kRegion + 1, 20, {{kLba, {18, Block(180, 1)}}}, true);
  // LBA 3 as written at 6 and at 15, plus the other region's block written at 18. That last insert
  // would have been current for its region, whose latest version is 0, but a released full cache
  // takes nothing.
  EXPECT_EQ(cache_.GetLruCacheSize(), 3u);
}

TEST_F(TwoQCacheTest, EmptyLruAnswersZeroWithoutARecord) {
  cache_.ReleaseCacheResource();
  // Filled beforehand with an LBA outside the range read, so that clearing would show. A caller
  // that reuses its map cannot take the contents for the answer when the count is 0.
  VersionBlockByLba out{{9, {1, Block(1, 1)}}};
  test::LogCapture capture;
  EXPECT_EQ(cache_.Get(kRegion, 1, 0, 8, &out, true, false), 0);
  EXPECT_FALSE(test::HasRecord(capture.Take(), 1, "go to lru cache."));
  EXPECT_EQ(out.size(), 1u);  // untouched
}

TEST_F(TwoQCacheTest, RelocationDropsTheLruPairsAndMovesOnlyMatchingFullEntries) {
  cache_.Put(kRegion, 10, {{{1, 10}, Block(100, 1)}, {{2, 10}, Block(100, 2)}});
  cache_.InsertNew(kRegion, 9, {{1, {5, Block(50, 1)}}, {2, {5, Block(50, 2)}}}, true);
  VersionBlockByLba before;
  ASSERT_EQ(cache_.Get(kRegion, 9, 1, 3, &before, true, false), 2);
  // LBA 1 moves away from its cached block, LBA 2's plan names another.
  cache_.Update(kRegion,
                {BlockChange{1, 5, Block(300, 1), Block(100, 1)}, BlockChange{2, 5, Block(300, 2), Block(7, 7)}});
  VersionBlockByLba out;
  EXPECT_EQ(cache_.Get(kRegion, 9, 1, 3, &out, true, false), 0);
  EXPECT_EQ(cache_.Get(kRegion, 10, 1, 3, &out, true, false), 2);
  EXPECT_EQ(Answer(out), (std::map<uint32_t, std::pair<int64_t, uint64_t>>{{1, {10, 300}}, {2, {10, 100}}}));
}

// A read above the latest flushed version may hold blocks still in the
// write buffer: cached, they answered reads at the latest version, below
// the version that wrote them.
TEST_F(TwoQCacheTest, ReadHoldingBlocksAboveTheLatestVersionIsNotCached) {
  cache_.Put(kRegion, 10, {{{kLba, 10}, Block(100, 1)}});
  struct Case {
    std::string name;
    int64_t written;  // the block's writing version, read at 12
    int hits_at_10;
  };
  const std::vector<Case> cases = {
      {"written above the latest version", 12, 0},
      {"written at the latest version", 10, 1},
      {"written below it", 9, 1},
  };
  uint32_t lba = kLba;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case takes an LBA of its own, 4, 5 and 6, so a block kept by one case cannot answer for
    // another.
    ++lba;
    // With 0 as the newest stored version only the block's own version decides. Written at 12,
    // above the latest version 10, the read is not kept; written at 10 or 9, it is stored as the
    // latest block and also answers the read at 10.
    cache_.InsertRead(kRegion, 12, {{lba, {c.written, Block(200, lba)}}}, 0);
    VersionBlockByLba out;
    EXPECT_EQ(cache_.Get(kRegion, 10, lba, lba + 1, &out, true, false), c.hits_at_10);
  }
}

// The full cache alone.
class FullCacheProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    common::ResetLogLimiters();
    test::LoadSmallFullCache();
    cache_.InitCacheResource(3);
  }
  void TearDown() override {
    cache_.ReleaseCacheResource();
    test::RecycleReleasedFullCaches();
  }

  FullCacheProxy cache_{std::make_shared<lbapage_cache::SlotFullCache>(false, true)};
};

TEST_F(FullCacheProxyTest, BelowTheLatestVersionNothingIsReadOrStored) {
  cache_.Put(kRegion, 10, {{{1, 10}, Block(100, 1)}});
  EXPECT_EQ(cache_.GetRegionLatestVersion(kRegion), 10);
  VersionBlockByLba out{{9, {1, Block(1, 1)}}};
  {
    test::LogCapture capture;
    EXPECT_EQ(cache_.Get(kRegion, 9, 1, 2, &out, true, false), 0);
    EXPECT_TRUE(test::HasRecord(capture.Take(), 1,
                                " region : 4 lba: 1 count: 2 version: 9 need_version: 0 is_latest_version: 1 "
                                "GetRegionCurrentVersion: 10 can not go to Full Cache "));
  }
  // Version 12 is current, but the caller wants writing versions, which the full cache cannot
  // give. The answer is 0 and not -1, because the cache has not been released.
  EXPECT_EQ(cache_.Get(kRegion, 12, 1, 2, &out, true, true), 0);
  EXPECT_EQ(Answer(out), (std::map<uint32_t, std::pair<int64_t, uint64_t>>{{9, {1, 1}}}));  // untouched

  // Dropped, since 9 is below the latest version 10. The next insert, at 10, is stored.
  cache_.InsertNew(kRegion, 9, {{2, {5, Block(50, 2)}}}, true);
  cache_.InsertNew(kRegion, 10, {{3, {5, Block(50, 3)}}}, true);
  // LBAs 1 and 3 are found and LBA 2 is not. This read does look into the cache, so the old entry
  // for LBA 9 is cleared from the map. LBA 3, written at 5, comes back with the read's version 10.
  EXPECT_EQ(cache_.Get(kRegion, 10, 1, 4, &out, true, false), 2);
  EXPECT_EQ(Answer(out), (std::map<uint32_t, std::pair<int64_t, uint64_t>>{{1, {10, 100}}, {3, {10, 50}}}));
}

TEST_F(FullCacheProxyTest, LatestVersionMovesOnlyWithAcceptedBatches) {
  cache_.Put(kRegion, 10, {{{1, 10}, Block(100, 1)}});
  cache_.Put(kRegion, 11, {});  // refused: empty
  EXPECT_EQ(cache_.GetRegionLatestVersion(kRegion), 10);
  cache_.ReleaseCacheResource();
  {
    test::LogCapture capture;
    cache_.Put(kRegion, 12, {{{1, 12}, Block(120, 1)}});
    EXPECT_TRUE(test::HasRecord(capture.Take(), 1,
                                " region : 4 lba: 1 count: 1 version: 12 can not write. full cache released."));
  }
  // The refused write at 12 leaves the latest version alone. TwoQCache differs: after a release
  // its LRU takes the batch, and the latest version moves with it.
  EXPECT_EQ(cache_.GetRegionLatestVersion(kRegion), 10);
  VersionBlockByLba out;
  // The code -1 sets a released cache apart from a plain miss, which gives 0.
  EXPECT_EQ(cache_.Get(kRegion, 12, 1, 2, &out, true, false), -1);
}

// ---- The factory ----

class IndexCacheFactoryTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Live settings are shared by the process. Publishing the defaults again undoes the
    // disable_all value from UseType, which DefaultsGiveTheTwoQCacheOfTheSlotBudget depends on.
    LiveSettings::Publish(Configs("quarnode"));
    test::RecycleReleasedFullCaches();
  }

  // The fixed keys go in the options, the live one is published.
  void UseType(const std::string& type) {
    // Both flags are set opposite to their defaults, so a cache that shows them must have taken
    // them from this configuration. The disable_all flag is not part of the options;
    // CreateInstance reads it from the published settings.
    Configs conf("quarnode");
    conf.qn_slot_index_cache_type = type;
    conf.qn_slot_full_cache_type_ckdeduplication = true;
    conf.qn_slot_full_cache_disable_all = false;
    options_ = IndexCacheOptions::FromConf(conf);
    LiveSettings::Publish(conf);
  }

  IndexCacheOptions options_;
};

TEST_F(IndexCacheFactoryTest, TypeNameSelectsTheFormInAnyCase) {
  enum class Form { kLru, kFull, kTwoQ };
  struct Case {
    std::string type;
    Form form;
    bool warned;
  };
  // Letter case is ignored but blanks are not trimmed: "lru " is an unknown name that happens to
  // end up as the same form.
  const std::vector<Case> cases = {
      {"lru", Form::kLru, false}, {"LRU", Form::kLru, false},         {"2q", Form::kTwoQ, false},
      {"2Q", Form::kTwoQ, false}, {"full_cache", Form::kFull, false}, {"Full_Cache", Form::kFull, false},
      {"", Form::kLru, true},     {"lru ", Form::kLru, true},         {"foo", Form::kLru, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("type '" + c.type + "'");
    UseType(c.type);
    test::LogCapture capture;
    std::shared_ptr<IndexCache> cache = IndexCache::CreateInstance(77, options_);
    const std::string log = capture.Take();
    EXPECT_TRUE(test::HasRecord(log, 2, "IndexCache type: " + c.type + ".")) << log;
    // For unknown names the resulting form equals that of "lru", so the warning is all that tells
    // the two apart. It must also be absent for known names.
    EXPECT_EQ(test::HasRecord(log, 3, "unrecognized cache type: " + c.type + ", initialize as lru."), c.warned) << log;
    // Points at the cache's own member and stays null for the LRU form, which has no full cache to
    // check.
    const std::shared_ptr<lbapage_cache::SlotFullCache>* full = nullptr;
    switch (c.form) {
      case Form::kLru:
        EXPECT_NE(dynamic_cast<LruCacheProxy*>(cache.get()), nullptr);
        EXPECT_EQ(cache->GetLruCacheCap(), 77u);
        break;
      case Form::kTwoQ: {
        auto* two_q = dynamic_cast<TwoQCache*>(cache.get());
        ASSERT_NE(two_q, nullptr);
        EXPECT_EQ(cache->GetLruCacheCap(), 77u);
        full = &two_q->full_cache();
        break;
      }
      case Form::kFull: {
        auto* proxy = dynamic_cast<FullCacheProxy*>(cache.get());
        ASSERT_NE(proxy, nullptr);
        // The capacity 77 counts LRU entries, so the full-cache form ignores it.
        EXPECT_EQ(cache->GetLruCacheCap(), 0u);
        full = &proxy->full_cache();
        break;
      }
    }
    if (full != nullptr) {
      EXPECT_TRUE((*full)->ck_deduplication());
      EXPECT_FALSE((*full)->disable_all());
      EXPECT_EQ((*full)->resource(), nullptr);  // until InitCacheResource
    }
  }
}

TEST_F(IndexCacheFactoryTest, DefaultsGiveTheTwoQCacheOfTheSlotBudget) {
  const Configs defaults("quarnode");
  // The divisor is the reckoned bytes per LRU entry, the figure the benchmark reports beside its
  // measurement. The division rounds down.
  const auto capacity = static_cast<unsigned>(defaults.qn_slot_lru_size / 105);
  std::shared_ptr<IndexCache> cache = IndexCache::CreateInstance(capacity, IndexCacheOptions{});
  auto* two_q = dynamic_cast<TwoQCache*>(cache.get());
  ASSERT_NE(two_q, nullptr);
  EXPECT_EQ(cache->GetLruCacheCap(), 5113056u);
  EXPECT_FALSE(two_q->full_cache()->ck_deduplication());
  EXPECT_TRUE(two_q->full_cache()->disable_all());
  EXPECT_EQ(two_q->full_cache()->resource(), nullptr);
}

// Each fixed key of the configuration reaches the options, and the options'
// own defaults are the configuration's.
TEST(IndexCacheOptions, FromConfCopiesEachFixedKey) {
  struct Case {
    const char* name;
    std::function<void(Configs*)> change;
    IndexCacheOptions want;
  };
  // Each row changes one key of a fresh configuration and compares both option fields, so a key
  // copied into the wrong field fails as well.
  const std::vector<Case> cases = {
      {"defaults", [](Configs*) {}, IndexCacheOptions{}},
      {"type", [](Configs* c) { c->qn_slot_index_cache_type = "full_cache"; }, {"full_cache", false}},
      {"deduplication", [](Configs* c) { c->qn_slot_full_cache_type_ckdeduplication = true; }, {"2q", true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configs conf("quarnode");
    c.change(&conf);
    const IndexCacheOptions got = IndexCacheOptions::FromConf(conf);
    EXPECT_EQ(got.type, c.want.type);
    EXPECT_EQ(got.ck_deduplication, c.want.ck_deduplication);
  }
}

TEST_F(IndexCacheFactoryTest, TestFactoryComesFirstAndCanBeWithdrawn) {
  // A type other than the one the test factory builds, so that an LRU cache can only have come
  // from that factory.
  UseType("full_cache");
  // Halving the capacity leaves a mark: 10 becomes 5 only when the factory ran and was given the
  // caller's value.
  IndexCache::SetFactory([](unsigned capacity) { return std::make_shared<LruCacheProxy>(capacity / 2); });
  EXPECT_EQ(IndexCache::CreateInstance(10, options_)->GetLruCacheCap(), 5u);
  // TearDown does not withdraw the factory, so without this line it would stay in force for the
  // tests that follow.
  IndexCache::SetFactory(nullptr);
  EXPECT_NE(dynamic_cast<FullCacheProxy*>(IndexCache::CreateInstance(10, options_).get()), nullptr);
}

// From the start of the pools to the recycling of a released slot's
// resource, as the server and the slot database drive it.
TEST_F(IndexCacheFactoryTest, TwoQSlotLifeOverTheSmallPools) {
  lbapage_cache::FullCacheResource* pools = test::LoadSmallFullCache();
  const lbapage_cache::ResourceDirector* director = pools->director();
  ASSERT_NE(director, nullptr);
  // The pools are the process's: what earlier cases released goes back
  // first, and what they still hold is counted from here.
  test::RecycleReleasedFullCaches();
  // Later checks compare with these starting counts and not with 0, as the pools may already have
  // objects lent out.
  const uint64_t regions_out = director->GetFullCacheRegionPUsedNum();
  const uint64_t resources_out = director->resource_builder().GetResourceUsedNum();
  const uint64_t slots_out = director->GetSlotFullCacheUsedNum();
  UseType("2q");
  std::shared_ptr<IndexCache> cache = IndexCache::CreateInstance(1000, options_);
  cache->InitCacheResource(6);
  // Binding the slot borrows exactly one resource, before anything is written.
  EXPECT_EQ(director->resource_builder().GetResourceUsedNum(), resources_out + 1);

  cache->Put(kRegion, 3, {{{1, 3}, Block(30, 1)}, {{2, 3}, Block(30, 2)}});
  VersionBlockByLba out;
  test::LogCapture capture;
  EXPECT_EQ(cache->Get(kRegion, 3, 0, 4, &out, true, false), 2);
  EXPECT_TRUE(
      test::HasRecord(capture.Take(), 1, " region : 4 lba: 0 count: 4 version: 3 go to Full Cache get hit_count: 2"));
  EXPECT_EQ(Answer(out), (std::map<uint32_t, std::pair<int64_t, uint64_t>>{{1, {3, 30}}, {2, {3, 30}}}));
  // The flush and the read were both current, so the LRU was never filled.
  EXPECT_EQ(cache->GetLruCacheSize(), 0u);
  auto* two_q = dynamic_cast<TwoQCache*>(cache.get());
  ASSERT_NE(two_q, nullptr);
  // Taken before the release, so that the slot's region count can still be read while its resource
  // waits to be recycled.
  const lbapage_cache::SlotFullCacheResource* lent = two_q->full_cache()->resource();
  ASSERT_NE(lent, nullptr);
  EXPECT_EQ(lent->GetRegionPUsedNum(), 1u);

  cache->ReleaseCacheResource();
  // Recycling takes two checks. The first returns the region caches of the released slot, and only
  // the second returns the emptied resource itself, so the assertions between the steps depend on
  // this order.
  test::StepFullCacheCheck();
  EXPECT_EQ(lent->GetRegionPUsedNum(), 0u);
  test::StepFullCacheCheck();
  EXPECT_EQ(director->resource_builder().GetResourceUsedNum(), resources_out);
  EXPECT_EQ(director->GetSlotFullCacheUsedNum(), slots_out);
  EXPECT_EQ(director->GetFullCacheRegionPUsedNum(), regions_out);
  // The manager must also stop tracking the slot once its resource is back.
  EXPECT_EQ(pools->manager()->WatchedNum(), 0u);
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::indexcache
