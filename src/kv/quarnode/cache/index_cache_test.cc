#include "kv/quarnode/cache/index_cache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace zelbo::tolm::kv::qn::indexcache {
namespace {

constexpr int64_t kRegion = 4;

slotdbpb::RegionBlock Block(uint64_t chunk, uint32_t chunk_lba) {
  slotdbpb::RegionBlock b;
  b.mutable_chunk()->set_chunk_id(chunk);
  b.mutable_chunk()->set_chunk_lba(chunk_lba);
  return b;
}

class LruCacheProxyTest : public ::testing::Test {
 protected:
  // Writing versions of [lba, end) visible at `version`, 0 where none.
  std::vector<int64_t> Versions(int64_t version, uint32_t lba, uint32_t end) {
    VersionBlockByLba out;
    cache_->Get(kRegion, version, lba, end, &out, true, false);
    std::vector<int64_t> versions;
    for (uint32_t l = lba; l < end; ++l) versions.push_back(out.count(l) ? out.at(l).first : 0);
    return versions;
  }

  std::shared_ptr<IndexCache> cache_ = IndexCache::CreateInstance(1000);
};

TEST_F(LruCacheProxyTest, DefaultInstanceIsTheLruCache) {
  auto cache = IndexCache::CreateInstance(5113056);
  ASSERT_NE(dynamic_cast<LruCacheProxy*>(cache.get()), nullptr);
  EXPECT_EQ(cache->GetLruCacheCap(), 5113056u);
  EXPECT_EQ(cache->GetLruCacheSize(), 0u);
  cache->InitCacheResource(3);
  cache->InsertNew(kRegion, 2, {{1, {2, Block(9, 1)}}}, true);
  cache->ReleaseCacheResource();
  EXPECT_EQ(cache->GetLruCacheSize(), 1u);
  // Nothing of the full cache.
  for (uint64_t v : {cache->GetFullCacheCap(), cache->GetFullCacheSize(), cache->GetRegionFullCacheCapacity(kRegion),
                     cache->GetRegionFullCacheSize(kRegion), cache->GetRegionLruCacheCapacity(kRegion),
                     cache->GetRegionLruCacheSize(kRegion), cache->GetRegionLbaTableSize(kRegion),
                     cache->GetRegionLbaTableCap(kRegion), cache->GetRegionChunkTableSize(kRegion),
                     cache->GetRegionChunkTableCap(kRegion)}) {
    EXPECT_EQ(v, 0u);
  }

  // A test's factory takes over and can be withdrawn.
  IndexCache::SetFactory([](unsigned capacity) { return std::make_shared<LruCacheProxy>(capacity / 2); });
  EXPECT_EQ(IndexCache::CreateInstance(10)->GetLruCacheCap(), 5u);
  IndexCache::SetFactory(nullptr);
  EXPECT_EQ(IndexCache::CreateInstance(10)->GetLruCacheCap(), 10u);
}

TEST_F(LruCacheProxyTest, PutThenGetAnswersWithTheWritingVersion) {
  cache_->Put(kRegion, 6, {{{1, 3}, Block(7, 1)}, {{1, 6}, Block(8, 1)}, {{2, 6}, Block(8, 2)}});
  for (bool need_version : {false, true}) {
    VersionBlockByLba out;
    ASSERT_EQ(cache_->Get(kRegion, 5, 0, 4, &out, need_version, need_version), 1);
    EXPECT_EQ(out.at(1).first, 3);
    EXPECT_EQ(out.at(1).second.chunk().chunk_id(), 7u);
  }
  EXPECT_EQ(Versions(6, 0, 4), (std::vector<int64_t>{0, 6, 6, 0}));
  VersionBlockByLba out;
  EXPECT_EQ(cache_->Get(kRegion, 6, 3, 2, &out, true, false), -1);
}

TEST_F(LruCacheProxyTest, RelocationDropsTheListedPairs) {
  cache_->Put(kRegion, 6, {{{1, 3}, Block(7, 1)}, {{1, 6}, Block(8, 1)}, {{2, 6}, Block(8, 2)}});
  cache_->Update(kRegion, {BlockChange{1, 6, Block(20, 1), Block(8, 1)}, BlockChange{2, 5, Block(20, 2), Block(8, 2)}});
  // (1, 6) is gone, not rewritten; (2, 5) was never cached, (2, 6) stays.
  EXPECT_EQ(Versions(6, 1, 3), (std::vector<int64_t>{0, 6}));
  EXPECT_EQ(Versions(4, 1, 3), (std::vector<int64_t>{3, 0}));
  EXPECT_EQ(cache_->GetLruCacheSize(), 2u);
}

TEST_F(LruCacheProxyTest, FullCacheHooksLeaveTheCacheAsItIs) {
  cache_->Put(kRegion, 6, {{{1, 6}, Block(8, 1)}, {{2, 6}, Block(8, 2)}});
  EXPECT_EQ(cache_->DeleteRegionCache(kRegion), 0);
  cache_->InvalidateCurrent(kRegion, {1, 2});
  EXPECT_EQ(Versions(6, 1, 3), (std::vector<int64_t>{6, 6}));
  cache_->Invalidate(kRegion, {{2, 6}});
  EXPECT_EQ(Versions(6, 1, 3), (std::vector<int64_t>{6, 0}));
  cache_->InvalidateVersion(kRegion, 6, 7);
  EXPECT_EQ(Versions(6, 1, 3), (std::vector<int64_t>{0, 0}));
  EXPECT_EQ(cache_->GetLruCacheSize(), 1u);  // unindexed, counted until evicted
}

TEST_F(LruCacheProxyTest, LoweredCapacityEvictsOnlyFromItsMark) {
  for (uint32_t lba = 0; lba < 300; ++lba) cache_->InsertNew(kRegion, 1, {{lba, {1, Block(1, lba)}}}, true);
  struct Step {
    unsigned capacity;
    uint64_t size;
  };
  // 300 < 200 + 128 keeps all; 300 >= 172 + 128 evicts down to 172.
  for (const Step& s : {Step{200, 300}, Step{173, 300}, Step{172, 172}, Step{1000, 172}}) {
    cache_->SetLruCapacity(s.capacity);
    EXPECT_EQ(cache_->GetLruCacheCap(), s.capacity);
    EXPECT_EQ(cache_->GetLruCacheSize(), s.size) << "capacity " << s.capacity;
  }
  EXPECT_EQ(Versions(1, 127, 129), (std::vector<int64_t>{0, 1}));
}

TEST(IndexCacheTest, RegionLatestVersionReadsZeroUntilSet) {
  auto cache = IndexCache::CreateInstance(0);
  int64_t version = 99;
  EXPECT_FALSE(cache->GetRegionLatestVersion(kRegion, &version));
  EXPECT_EQ(version, 0);
  EXPECT_EQ(cache->GetRegionLatestVersion(kRegion), 0);
  // The console reads it from another thread.
  std::thread setter([&] { cache->SetRegionLatestVersion(kRegion, 12); });
  setter.join();
  EXPECT_TRUE(cache->GetRegionLatestVersion(kRegion, &version));
  EXPECT_EQ(version, 12);
  EXPECT_EQ(cache->GetRegionLatestVersion(kRegion), 12);
  EXPECT_EQ(cache->GetRegionLatestVersion(kRegion + 1), 0);
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::indexcache
