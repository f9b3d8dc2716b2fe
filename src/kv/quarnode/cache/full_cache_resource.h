// The memory of the full block-index cache, reserved once at server start,
// and the per-slot memory pools it is lent out through.
#pragma once

#include <cstdint>

#include "kv/quarnode/cache/full_cache_ctl.h"

namespace zelbo::tolm::kv::qn::lbapage_cache {

class FullCacheResource {
 public:
  // The process-wide instance, made on first use.
  static FullCacheResource* GetInstance();
  // Prepares the memory pools of the full index cache (only logs when the
  // index cache type is "lru"). Once, at server start.
  void InitResource();

 private:
  FullCacheResource() = default;
};

// A slot's private reserve of region caches and tables in front of the
// process-wide pools. The slot's I/O worker takes from it (GetRegionInstance
// and the region caches' table hand-outs); the resource manager's check
// tops it up (Build) and deletes region caches (DeleteRegionInstance, through
// RegionFullCache::DeleteCache).
class SlotFullCacheMemPool {
 public:
  SlotFullCacheMemPool() = default;
  virtual ~SlotFullCacheMemPool() = default;
  SlotFullCacheMemPool(const SlotFullCacheMemPool&) = delete;
  SlotFullCacheMemPool& operator=(const SlotFullCacheMemPool&) = delete;

  // A region cache constructed for `region_sn` over this pool's sub-pools,
  // or null when no region-cache object can be had. The caller sets its
  // slot pool and calls its Init.
  virtual RegionFullCache* GetRegionInstance(RegionSN region_sn) = 0;
  // Takes back a region cache of this pool's kind that it handed out, whose
  // tables have been given back; destroys it and returns its storage to the
  // process-wide pool.
  virtual void DeleteRegionInstance(RegionFullCache* region) = 0;
  // Region caches, directory tables and item tables handed out and not
  // given back.
  virtual uint64_t GetRegionPUsedNum() const = 0;
  virtual uint64_t GetDirTableUsedNum() const = 0;
  virtual uint64_t GetSubTableUsedNum() const = 0;
  // A region-level reserve (region caches, directory tables, chunk-id
  // tables) needs topping up.
  virtual bool RegionNeedReserve() const = 0;
  // The item-table reserve needs topping up.
  virtual bool TableNeedReserve() const = 0;
  // Tops the reserves up and recomputes the capacity figures.
  virtual void Build() = 0;
  virtual void SetAllCap() = 0;
  virtual void SetUsedCap() = 0;
  virtual void SetCachedCap() = 0;

  // The three figures back to 0 until the next Build.
  void Reset() {
    all_cap_ = 0;
    used_cap_ = 0;
    cached_cap_ = 0;
  }
  // Before the pool is queued for another slot: its reserves topped up.
  void Recycle() {
    Reset();
    Build();
  }

  // Bytes counted for what the sub-pools hold (ring and handed out).
  uint64_t all_cap() const { return all_cap_; }
  // Bytes counted for what is handed out.
  uint64_t used_cap() const { return used_cap_; }
  uint64_t cached_cap() const { return cached_cap_; }

 protected:
  // Written on the resource manager's side only.
  uint64_t all_cap_ = 0;
  uint64_t used_cap_ = 0;
  uint64_t cached_cap_ = 0;
};

}  // namespace zelbo::tolm::kv::qn::lbapage_cache
