// The process-wide pools of one region-cache kind, sized for a test, and a
// slot pool over them, with region caches handed out as the slot full cache
// does.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "kv/quarnode/cache/full_cache_deduplication.h"
#include "kv/quarnode/cache/full_cache_overwrite.h"

namespace zelbo::tolm::kv::qn::test {

struct OverWriteKind {
  using Cache = lbapage_cache::RegionLbaCkOverWriteCache;
  using Item = lbapage_cache::LbaOverWtItem;
  using SlotPool = lbapage_cache::SlotOverWriteMemPool;
};

struct DedupKind {
  using Cache = lbapage_cache::RegionLbaCkDeduplicationCache;
  using Item = lbapage_cache::LbaCkDepItem;
  using SlotPool = lbapage_cache::SlotCkDeduplicationMemPool;
};

// How much the process-wide pools hold, and the slot's reserve levels.
struct FullCachePoolSizes {
  uint32_t regions = 4;
  uint32_t dir_tables = 4;
  uint32_t item_tables = 4;
  uint32_t chunk_tables = 4;  // the deduplicating kind only
  uint32_t n = 1;             // the slot's reserve of region caches and region-level tables
  uint32_t m = 1;             // the slot's reserve of item tables
};

template <typename Kind>
class FullCachePools {
 public:
  using Cache = typename Kind::Cache;
  using Item = typename Kind::Item;
  static constexpr bool kDedup = std::is_same_v<Kind, DedupKind>;

  // Fills the process-wide pools completely, then makes the slot pool and
  // builds its reserve.
  explicit FullCachePools(const FullCachePoolSizes& sizes = {})
      : regions(sizes.regions),
        dirs(sizes.dir_tables),
        items(sizes.item_tables),
        chunk_tables(kDedup ? sizes.chunk_tables : 0) {
    Fill(regions, sizes.regions);
    Fill(dirs, sizes.dir_tables);
    Fill(items, sizes.item_tables);
    if constexpr (kDedup) Fill(chunk_tables, sizes.chunk_tables);
    if constexpr (kDedup) {
      slot = std::make_unique<typename Kind::SlotPool>(regions, dirs, items, chunk_tables, sizes.n, sizes.m);
    } else {
      slot = std::make_unique<typename Kind::SlotPool>(regions, dirs, items, sizes.n, sizes.m);
    }
    slot->Build();
  }
  // Deletes the region caches still out, then the slot pool before the
  // process-wide pools.
  ~FullCachePools() {
    for (auto* cache : live_) cache->DeleteCache();
    slot.reset();
  }

  // A region cache handed out and initialised as the slot full cache does;
  // null when either fails.
  Cache* NewRegion(lbapage_cache::RegionSN sn) {
    auto* cache = static_cast<Cache*>(slot->GetRegionInstance(sn));
    if (cache == nullptr) return nullptr;
    cache->set_slot_pool(slot.get());
    if (!cache->Init()) {
      cache->DeleteCache();
      return nullptr;
    }
    live_.push_back(cache);
    return cache;
  }
  // Deletes one region cache handed out by NewRegion.
  void DeleteRegion(Cache* cache) {
    std::erase(live_, cache);
    cache->DeleteCache();
  }

  lbapage_cache::ObjectPrtPool<Cache> regions;
  lbapage_cache::InstancePool<lbapage_cache::DirTable<Item>> dirs;
  lbapage_cache::InstancePool<lbapage_cache::ItemTable<Item>> items;
  lbapage_cache::InstancePool<lbapage_cache::ChunkIdTable> chunk_tables;
  std::unique_ptr<typename Kind::SlotPool> slot;

 private:
  template <typename Pool>
  static void Fill(Pool& pool, uint32_t n) {
    if (n != 0) {
      EXPECT_TRUE(pool.Reserve(n));
    }
  }

  std::vector<Cache*> live_;
};

}  // namespace zelbo::tolm::kv::qn::test
