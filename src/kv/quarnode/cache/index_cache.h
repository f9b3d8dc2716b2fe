// The slot's block-index cache as the slot database sees it: the operations
// it forwards, their default bodies and the factory. The cache types derive
// from it: LruCacheProxy ("lru", the multi-version LRU cache),
// FullCacheProxy ("full_cache", the latest location of each LBA only) and
// TwoQCache ("2q", the default: the full cache at and above a region's
// latest version, the LRU cache for the rest).
#pragma once

#include <absl/container/btree_map.h>
#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/multiversion_lru.h"
#include "common/mutex.h"
#include "common/shared_spin_lock.h"
#include "kv/quarnode/cache/full_cache_ctl.h"
#include "kv/quarnode/cache/index_cache_types.h"
#include "kv/quarnode/region/data_locaction.h"
#include "slotdbpb.pb.h"

namespace zelbo::tolm::kv::qn::indexcache {

class IndexCache {
 public:
  using Factory = std::function<std::shared_ptr<IndexCache>(unsigned capacity)>;

  IndexCache() = default;
  virtual ~IndexCache() = default;
  IndexCache(const IndexCache&) = delete;
  IndexCache& operator=(const IndexCache&) = delete;

  // A new cache of the type `options` names (any letter case; an unknown
  // name gives the LRU form) holding up to `capacity` LRU entries; the
  // full-cache form has none. The full cache's qn_slot_full_cache_disable_all
  // is the live one at the call. A test's factory comes first.
  static std::shared_ptr<IndexCache> CreateInstance(unsigned capacity, const IndexCacheOptions& options);
  // Replaces the cache type (an empty function restores the default).
  static void SetFactory(Factory factory);

  // The slot's full-cache resources; the LRU form has none.
  virtual void InitCacheResource(int /*slot*/) {}
  virtual void ReleaseCacheResource() {}
  // A flush batch written at `version`, already in the slot database.
  virtual int Put(int64_t region, int64_t version, const BlockByLbaVersion& blocks) = 0;
  // Blocks of [lba, end_lba) visible at `version`, into `out`; the number
  // found. A cache that looks empties `out` first; one that does not (an
  // empty LRU, a region the full cache lacks, a released full cache)
  // leaves it as it was. -1 when lba > end_lba, and from the full-cache
  // form once released. `need_version`: the caller needs each block's
  // writing version, which the full cache does not keep.
  virtual int Get(int64_t region, int64_t version, uint32_t lba, uint64_t end_lba, VersionBlockByLba* out,
                  bool is_latest_version, bool need_version) = 0;
  // A flush batch written at `version` whose blocks entries stored from
  // `hidden_from` on may hide (a version copied in above the region's
  // own): each stands for the versions below `hidden_from` only, and none
  // is the region's latest block. The default drops the LBAs.
  virtual int PutHidden(int64_t region, int64_t version, int64_t hidden_from, const BlockByLbaVersion& blocks);
  // Relocated blocks: afterwards no listed (LBA, version) is answered with
  // its previous block.
  virtual int Update(int64_t region, const std::vector<BlockChange>& changes) = 0;
  // Blocks a read at `version` found in the slot database, each with its
  // writing version; valid up to `version`, and at every later version too
  // only with `is_latest_version`: the full-cache forms store nothing
  // without it.
  virtual int InsertNew(int64_t region, int64_t version, const VersionBlockByLba& blocks, bool is_latest_version) = 0;
  // InsertNew of a read whose slot-database part saw `newest_stored` as the
  // newest version stored for its LBAs (0: nothing read). The full cache
  // answers every version from the region's latest on, but an entry stored
  // above it that no flush brought (a version copied in) hides the blocks
  // there: they are the latest only when nothing newer is stored. A block
  // above the latest version that the database part did not see came from
  // the write buffer: cached, it would answer the versions below its own,
  // so such a read is not kept.
  int InsertRead(int64_t region, int64_t version, const VersionBlockByLba& blocks, int64_t newest_stored) {
    const int64_t latest = GetRegionLatestVersion(region);
    if (newest_stored > latest) return InsertNew(region, version, blocks, false);
    for (const auto& [lba, entry] : blocks) {
      if (entry.first > latest) return 0;
    }
    return InsertNew(region, version, blocks, true);
  }
  // Everything the full cache holds for the region.
  virtual int DeleteRegionCache(int64_t /*region*/) { return 0; }
  // Exactly the listed (LBA, version) entries.
  virtual void Invalidate(int64_t /*region*/, const std::multimap<uint32_t, int64_t>& /*entries*/) {}
  // The latest-version entries of the listed LBAs (full cache).
  virtual void InvalidateCurrent(int64_t /*region*/, const std::vector<uint32_t>& /*lbas*/) {}
  // Entries of versions [from, to); only `from` when from == to; nothing when
  // from > to.
  virtual void InvalidateVersion(int64_t /*region*/, int64_t /*from*/, int64_t /*to*/) {}
  virtual void SetLruCapacity(unsigned /*capacity*/) {}

  // Capacities and fill levels; what a form does not keep reads 0. The LRU
  // ones may run on any thread, the full-cache ones on the slot's worker.
  virtual uint64_t GetFullCacheCap() const { return 0; }
  virtual uint64_t GetLruCacheCap() const { return 0; }
  virtual uint64_t GetFullCacheSize() const { return 0; }
  virtual uint64_t GetLruCacheSize() const { return 0; }
  virtual uint64_t GetRegionFullCacheCapacity(int64_t /*region*/) const { return 0; }
  virtual uint64_t GetRegionFullCacheSize(int64_t /*region*/) const { return 0; }
  virtual uint64_t GetRegionLruCacheCapacity(int64_t /*region*/) const { return 0; }
  virtual uint64_t GetRegionLruCacheSize(int64_t /*region*/) const { return 0; }
  virtual uint64_t GetRegionLbaTableSize(int64_t /*region*/) const { return 0; }
  virtual uint64_t GetRegionLbaTableCap(int64_t /*region*/) const { return 0; }
  virtual uint64_t GetRegionChunkTableSize(int64_t /*region*/) const { return 0; }
  virtual uint64_t GetRegionChunkTableCap(int64_t /*region*/) const { return 0; }

  // The newest version of each region, as the slot database last set it. A
  // region never set reads 0 (and the bool form answers false).
  void SetRegionLatestVersion(int64_t region, int64_t version) {
    common::MutexLock g(latest_mu_);
    region_latest_version_[region] = version;
  }
  int64_t GetRegionLatestVersion(int64_t region) const {
    common::MutexLock g(latest_mu_);
    auto it = region_latest_version_.find(region);
    return it == region_latest_version_.end() ? 0 : it->second;
  }
  bool GetRegionLatestVersion(int64_t region, int64_t* version) const {
    common::MutexLock g(latest_mu_);
    auto it = region_latest_version_.find(region);
    *version = it == region_latest_version_.end() ? 0 : it->second;
    return it != region_latest_version_.end();
  }

 private:
  mutable common::Mutex latest_mu_;
  absl::flat_hash_map<int64_t, int64_t> region_latest_version_ GUARDED_BY(latest_mu_);
};

using LruCache =
    common::multiversion_lru::Cache<int64_t, int64_t, uint32_t, slotdbpb::RegionBlock, common::SharedSpinLock>;
static_assert(std::is_same_v<LruCache::Blocks, VersionBlockByLba>);
static_assert(std::is_same_v<LruCache::BlocksByLbaVersion, BlockByLbaVersion>);

// The multi-version LRU cache behind the interface. Relocated blocks are
// dropped rather than rewritten; the full-cache hooks do nothing. Safe from
// any thread: the cache carries its own lock.
class LruCacheProxy : public IndexCache {
 public:
  explicit LruCacheProxy(unsigned capacity) : cache_(std::make_shared<LruCache>(capacity)) {}

  int Put(int64_t region, int64_t version, const BlockByLbaVersion& blocks) override;
  int PutHidden(int64_t region, int64_t version, int64_t hidden_from, const BlockByLbaVersion& blocks) override;
  int Get(int64_t region, int64_t version, uint32_t lba, uint64_t end_lba, VersionBlockByLba* out,
          bool is_latest_version, bool need_version) override;
  int Update(int64_t region, const std::vector<BlockChange>& changes) override;
  int InsertNew(int64_t region, int64_t version, const VersionBlockByLba& blocks, bool is_latest_version) override;
  void Invalidate(int64_t region, const std::multimap<uint32_t, int64_t>& entries) override;
  void InvalidateVersion(int64_t region, int64_t from, int64_t to) override;
  void SetLruCapacity(unsigned capacity) override;
  uint64_t GetLruCacheCap() const override;
  uint64_t GetLruCacheSize() const override;

 private:
  std::shared_ptr<LruCache> cache_;
};

// The full cache alone: reads and writes at or above the region's latest
// version; everything older is left to the slot database. After the slot's
// release Get answers -1 and nothing is stored. The slot's I/O worker only.
class FullCacheProxy : public IndexCache {
 public:
  explicit FullCacheProxy(std::shared_ptr<lbapage_cache::SlotFullCache> full_cache)
      : full_cache_(std::move(full_cache)) {}

  void InitCacheResource(int slot) override { full_cache_->InitCacheResource(slot); }
  void ReleaseCacheResource() override { full_cache_->ReleaseCacheResource(); }
  int Put(int64_t region, int64_t version, const BlockByLbaVersion& blocks) override;
  int PutHidden(int64_t region, int64_t version, int64_t hidden_from, const BlockByLbaVersion& blocks) override;
  int Get(int64_t region, int64_t version, uint32_t lba, uint64_t end_lba, VersionBlockByLba* out,
          bool is_latest_version, bool need_version) override;
  int Update(int64_t region, const std::vector<BlockChange>& changes) override;
  int InsertNew(int64_t region, int64_t version, const VersionBlockByLba& blocks, bool is_latest_version) override;
  int DeleteRegionCache(int64_t region) override;
  void InvalidateCurrent(int64_t region, const std::vector<uint32_t>& lbas) override;
  uint64_t GetFullCacheCap() const override { return full_cache_->GetSlotCacheCap(); }
  uint64_t GetFullCacheSize() const override { return full_cache_->GetSlotCacheSize(); }
  uint64_t GetRegionFullCacheCapacity(int64_t region) const override { return full_cache_->GetRegionCacheCap(region); }
  uint64_t GetRegionFullCacheSize(int64_t region) const override { return full_cache_->GetRegionCacheSize(region); }
  uint64_t GetRegionLbaTableSize(int64_t region) const override { return full_cache_->GetRegionLbaTableSize(region); }
  uint64_t GetRegionLbaTableCap(int64_t region) const override { return full_cache_->GetRegionLbaTableCap(region); }
  uint64_t GetRegionChunkTableSize(int64_t region) const override {
    return full_cache_->GetRegionChunkTableSize(region);
  }
  uint64_t GetRegionChunkTableCap(int64_t region) const override { return full_cache_->GetRegionChunkTableCap(region); }

  const std::shared_ptr<lbapage_cache::SlotFullCache>& full_cache() const { return full_cache_; }

 private:
  std::shared_ptr<lbapage_cache::SlotFullCache> full_cache_;
};

// Both caches: the full cache for reads and writes at or above the region's
// latest version, the LRU cache for older versions, for reads that need the
// writing versions and for everything once the slot's full cache is
// released. A region the full cache took is read from it alone, even where
// it could not store an LBA.
class TwoQCache : public IndexCache {
 public:
  TwoQCache(unsigned capacity, bool ck_deduplication, bool disable_all)
      : lru_cache_(std::make_shared<LruCache>(capacity)),
        full_cache_(std::make_shared<lbapage_cache::SlotFullCache>(ck_deduplication, disable_all)) {}

  void InitCacheResource(int slot) override { full_cache_->InitCacheResource(slot); }
  void ReleaseCacheResource() override { full_cache_->ReleaseCacheResource(); }
  int Put(int64_t region, int64_t version, const BlockByLbaVersion& blocks) override;
  int PutHidden(int64_t region, int64_t version, int64_t hidden_from, const BlockByLbaVersion& blocks) override;
  int Get(int64_t region, int64_t version, uint32_t lba, uint64_t end_lba, VersionBlockByLba* out,
          bool is_latest_version, bool need_version) override;
  int Update(int64_t region, const std::vector<BlockChange>& changes) override;
  int InsertNew(int64_t region, int64_t version, const VersionBlockByLba& blocks, bool is_latest_version) override;
  // The full cache's entries only; the LRU cache's age out.
  int DeleteRegionCache(int64_t region) override;
  void Invalidate(int64_t region, const std::multimap<uint32_t, int64_t>& entries) override;
  void InvalidateCurrent(int64_t region, const std::vector<uint32_t>& lbas) override;
  void InvalidateVersion(int64_t region, int64_t from, int64_t to) override;
  void SetLruCapacity(unsigned capacity) override { lru_cache_->SetCapacity(capacity); }
  uint64_t GetFullCacheCap() const override { return full_cache_->GetSlotCacheCap(); }
  uint64_t GetLruCacheCap() const override { return lru_cache_->capacity(); }
  uint64_t GetFullCacheSize() const override { return full_cache_->GetSlotCacheSize(); }
  uint64_t GetLruCacheSize() const override { return lru_cache_->size(); }
  uint64_t GetRegionFullCacheCapacity(int64_t region) const override { return full_cache_->GetRegionCacheCap(region); }
  uint64_t GetRegionFullCacheSize(int64_t region) const override { return full_cache_->GetRegionCacheSize(region); }
  uint64_t GetRegionLbaTableSize(int64_t region) const override { return full_cache_->GetRegionLbaTableSize(region); }
  uint64_t GetRegionLbaTableCap(int64_t region) const override { return full_cache_->GetRegionLbaTableCap(region); }
  uint64_t GetRegionChunkTableSize(int64_t region) const override {
    return full_cache_->GetRegionChunkTableSize(region);
  }
  uint64_t GetRegionChunkTableCap(int64_t region) const override { return full_cache_->GetRegionChunkTableCap(region); }

  const std::shared_ptr<lbapage_cache::SlotFullCache>& full_cache() const { return full_cache_; }

 private:
  // Declared first: the full cache goes first on destruction.
  std::shared_ptr<LruCache> lru_cache_;
  std::shared_ptr<lbapage_cache::SlotFullCache> full_cache_;
};

}  // namespace zelbo::tolm::kv::qn::indexcache
