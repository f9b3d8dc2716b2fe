// The full cache of one region: the latest chunk location of every cached
// LBA, no versions. RegionFullCache writes the range operations once over
// the per-LBA Set and Get of the two kinds (chunk-deduplicating and
// overwrite); instances come from the slot's memory pool and go back to it.
// SlotFullCache keeps one slot's region caches over the resource the slot
// was lent.
#pragma once

#include <atomic>
#include <cstdint>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "kv/quarnode/log_limits.h"
#include "kv/quarnode/region/data_locaction.h"
#include "kv/quarnode/region/region_index_put_entry.h"
#include "slotdbpb.pb.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::lbapage_cache {

// The region serial number keying the full cache's tables.
using RegionSN = int64_t;

// Why a location is stored. Both kinds store it the same way whatever it is.
enum class WriteBehavior : uint8_t {
  kPut = 0,        // a flushed write
  kInsertNew = 1,  // loaded from the slot database
  kUpdate = 2,     // relocated by garbage collection
};

// Values of RegionFullCache::status_.
inline constexpr int32_t kRegionCacheInUse = 0;
inline constexpr int32_t kRegionCacheDisabled = 1;
inline constexpr int32_t kRegionCacheDeleteRequested = 2;

// The highest block number the 16-bit item field holds; a block further
// into its chunk is not cached.
inline constexpr uint32_t kMaxCachedChunkLba = 0xFFFF;

class SlotFullCacheMemPool;
class SlotFullCacheResource;

class RegionFullCache {
 public:
  explicit RegionFullCache(RegionSN region_sn) : region_sn_(region_sn) {}
  virtual ~RegionFullCache() = default;
  RegionFullCache(const RegionFullCache&) = delete;
  RegionFullCache& operator=(const RegionFullCache&) = delete;

  // Takes the tables needed before the first use from the slot pool; false
  // when the pool has none (the caller then deletes the instance).
  virtual bool Init() = 0;
  // Stores the block's chunk location for `lba`, replacing what was cached.
  // False when the memory for it cannot be had; `lba` then reads as not
  // cached. A block the cache cannot hold leaves `lba` not cached too.
  bool Set(uint32_t lba, const slotdbpb::RegionBlock& block, WriteBehavior behavior) {
    return SetChunk(PutEntry::Of(lba, block), behavior);
  }
  // Set, from the location alone; chunk id 0 is a block in no chunk.
  virtual bool SetChunk(const PutEntry& entry, WriteBehavior behavior) = 0;
  // A hint that `lba` is set soon; nothing changes.
  virtual void Prefetch(uint32_t /*lba*/) const {}
  // A cached LBA's location: its chunk id and block number in the chunk.
  struct CachedChunk {
    uint64_t chunk_id = 0;
    uint32_t chunk_lba = 0;
  };
  // True, and *chunk filled, when `lba` is cached; false and *chunk
  // untouched if not. Makes no message: a lookup that only compares costs
  // no allocation.
  virtual bool Find(uint32_t lba, CachedChunk* chunk) const = 0;
  // Find, into the block's chunk variant (its other fields untouched).
  bool Get(uint32_t lba, slotdbpb::RegionBlock* block) const;
  // Each LBA reads as not cached afterwards.
  virtual void Invalidate(const std::vector<uint32_t>& lbas) = 0;
  // Gives the tables and the instance itself back to the pools; by the
  // garbage collector only, after which the instance must not be touched.
  virtual void DeleteCache() = 0;
  // Called by the garbage collector on live caches from its own thread, so
  // it must not touch the tables.
  virtual void TrimCache() {}
  virtual uint64_t GetLbaTableSize() const = 0;
  virtual uint64_t GetLbaTableCap() const = 0;
  virtual uint64_t GetChunkTableSize() const = 0;
  virtual uint64_t GetChunkTableCap() const = 0;
  virtual uint64_t GetCacheCap() const = 0;
  virtual uint64_t GetCacheSize() const = 0;

  // Stores a flush batch ((LBA, version) -> block, by LBA then version, so
  // the highest version of an LBA is left cached). Goes on past a failed
  // entry; false when any failed.
  template <typename Map>
  bool RangePut(const Map& entries);
  // The same batch already in the cache's form.
  bool RangePut(const PutEntries& entries);
  // Stores blocks loaded from the slot database, keeping LBAs already
  // cached. Stops at the first failure and returns false.
  bool RangeInsertNew(RegionSN sn, const object::VersionBlocks& entries);
  // Relocations (LBA, version, new block, previous block): each LBA still
  // at its previous block moves to the new one. False when any could not
  // be stored.
  template <typename Vec>
  bool RangeUpdate(const Vec& updates, WriteBehavior behavior);
  // Compare-and-set: replaces the cached location with `next` only while
  // it equals `prev` in chunk id and block number. A mismatch or an LBA not
  // cached changes nothing and is a success.
  bool Update(uint32_t lba, const slotdbpb::RegionBlock& prev, const slotdbpb::RegionBlock& next,
              WriteBehavior behavior);
  // The cached LBAs of [start, end) into `out` (emptied first), each tagged
  // with `version`; the number of hits, 0 while the cache is disabled or
  // being deleted, -1 when start > end.
  int32_t RangeGet(uint32_t start, uint64_t end, int64_t version, object::VersionBlocks* out) const;

  RegionSN region_sn() const { return region_sn_; }
  int32_t status() const { return status_.load(); }
  // The previous status.
  int32_t ExchangeStatus(int32_t status) { return status_.exchange(status); }
  SlotFullCacheMemPool* slot_pool() const { return slot_pool_; }
  void set_slot_pool(SlotFullCacheMemPool* pool) { slot_pool_ = pool; }

 protected:
  // One entry of a flush batch, its failure logged.
  bool PutOne(const PutEntry& entry);

  RegionSN region_sn_;
  // Read by the garbage collector on the server timer.
  std::atomic<int32_t> status_{kRegionCacheInUse};
  // The pool that handed the instance out; not owned.
  SlotFullCacheMemPool* slot_pool_ = nullptr;
};

template <typename Map>
bool RegionFullCache::RangePut(const Map& entries) {
  bool result = true;
  for (const auto& [key, block] : entries) result &= PutOne(PutEntry::Of(key.first, block));
  return result;
}

template <typename Vec>
bool RegionFullCache::RangeUpdate(const Vec& updates, WriteBehavior behavior) {
  bool result = true;
  for (const auto& update : updates) {
    // (LBA, version, new block, previous block): compare with the previous
    // one, store the new one.
    if (!Update(std::get<0>(update), std::get<3>(update), std::get<2>(update), behavior)) {
      result = false;
      TLOG_LIMIT(slot_logger, warning, kRegionWarnLogLimit.interval_s, kRegionWarnLogLimit.max,
                 "region: {} InValinCache, no memory.", region_sn_);
    }
  }
  return result;
}

// Values of SlotFullCache's status.
inline constexpr int32_t kSlotCacheRunning = 0;
inline constexpr int32_t kSlotCacheDisabled = 1;

// One slot's full cache: a region cache per region, created by the first
// write (or load) of the region from the resource the slot was lent. Used
// only by the slot's I/O worker and takes no lock; the resource manager
// meets it through the atomic states of the resource and the region caches.
//
// Trouble inside (no resource, no region cache, no memory) is logged and
// the entries concerned are simply not found later: Put, InsertNew and
// Update then still answer true. After ReleaseCacheResource the cache is
// disabled for good: they answer false and Get -1.
class SlotFullCache {
 public:
  // The two flags are kept as configured; nothing acts on them.
  SlotFullCache(bool ck_deduplication, bool disable_all)
      : ck_deduplication_(ck_deduplication), disable_all_(disable_all) {}
  // Lets go of the resource when the owner did not.
  ~SlotFullCache();
  SlotFullCache(const SlotFullCache&) = delete;
  SlotFullCache& operator=(const SlotFullCache&) = delete;

  // Binds the cache to the slot and asks for the slot's resource; without
  // one the next region write asks again.
  void InitCacheResource(int32_t slot_sn);
  // Disables the cache for good and hands every region cache and the
  // resource back to the resource manager. Only the first call acts: the
  // resource may be lent to another slot afterwards.
  void ReleaseCacheResource();

  // The region's cache, created on first use; null when none can be had.
  RegionFullCache* GetOrCreateRegionCacheInstance(RegionSN sn);

  // A flush batch ((LBA, version) -> block). False when empty or disabled.
  template <typename Map>
  bool Put(RegionSN sn, const Map& entries);
  // Blocks loaded from the slot database; never replaces a cached LBA.
  // False when disabled. An empty map still creates the region's cache.
  bool InsertNew(RegionSN sn, const object::VersionBlocks& entries);
  // Relocations (LBA, version, new block, previous block) of a region
  // already cached; never creates a region cache. False when disabled or the
  // region has no cache.
  template <typename Vec>
  bool Update(RegionSN sn, const Vec& updates, WriteBehavior behavior);
  // The cached LBAs of [start, end), tagged with `version`: -1 when
  // disabled, 0 when the region has no cache (`out` untouched in both), else
  // the region cache's answer.
  int32_t Get(RegionSN sn, int64_t version, uint32_t start, uint64_t end, object::VersionBlocks* out) const;
  // The listed LBAs read as not cached afterwards.
  void Invalidate(RegionSN sn, const std::vector<uint32_t>& lbas);
  // Hands the region's cache to the resource manager for deletion.
  void DeleteRegionCache(RegionSN sn);
  // Hands every region cache and the resource back to the resource
  // manager; a later write asks for a new resource.
  void DeleteAllRegionCache();

  // 0 when disabled or the region has no cache.
  uint64_t GetSlotCacheCap() const;
  uint64_t GetSlotCacheSize() const;
  uint64_t GetRegionCacheCap(RegionSN sn) const;
  uint64_t GetRegionCacheSize(RegionSN sn) const;
  uint64_t GetRegionLbaTableSize(RegionSN sn) const;
  uint64_t GetRegionLbaTableCap(RegionSN sn) const;
  uint64_t GetRegionChunkTableSize(RegionSN sn) const;
  uint64_t GetRegionChunkTableCap(RegionSN sn) const;

  int32_t slot_sn() const { return slot_sn_; }
  bool disabled() const { return status_.load() == kSlotCacheDisabled; }
  // Null until a resource is had, and again once it went back.
  SlotFullCacheResource* resource() const { return resource_manager_; }
  size_t RegionCacheNum() const { return region_caches_.size(); }
  bool ck_deduplication() const { return ck_deduplication_; }
  bool disable_all() const { return disable_all_; }

 private:
  // Asks for the slot's resource. `retry`: from a write, where every record
  // is rate-limited.
  void AcquireResource(int32_t slot_sn, bool retry);
  // Empties the map and marks the resource released, if one is held; false
  // when none was.
  bool GiveBackAll();
  // The region's cache, or null; creates nothing.
  RegionFullCache* FindRegionCache(RegionSN sn) const;
  // A region getter: 0 when disabled or not cached.
  template <typename Getter>
  uint64_t RegionValue(RegionSN sn, Getter getter) const;

  std::atomic<int32_t> status_{kSlotCacheRunning};
  int32_t slot_sn_ = 0;
  // Null until a resource is had, and again once it went back.
  SlotFullCacheResource* resource_manager_ = nullptr;
  std::unordered_map<RegionSN, RegionFullCache*> region_caches_;
  const bool ck_deduplication_;
  const bool disable_all_;
};

template <typename Map>
bool SlotFullCache::Put(RegionSN sn, const Map& entries) {
  if (entries.empty()) return false;
  if (disabled()) {
    TLOG_LIMIT(slot_logger, warning, kRegionWarnLogLimit.interval_s, kRegionWarnLogLimit.max,
               "region: {} FullCache disabled.", sn);
    return false;
  }
  RegionFullCache* cache = GetOrCreateRegionCacheInstance(sn);
  if (cache == nullptr) {
    TLOG_LIMIT(slot_logger, warning, kRegionWarnLogLimit.interval_s, kRegionWarnLogLimit.max,
               "region: {} Create RegionInstance Failed.", sn);
    return true;
  }
  if (!cache->RangePut(entries)) {
    TLOG_LIMIT(slot_logger, warning, kRegionWarnLogLimit.interval_s, kRegionWarnLogLimit.max, "region: {} no memory.",
               sn);
  }
  return true;
}

template <typename Vec>
bool SlotFullCache::Update(RegionSN sn, const Vec& updates, WriteBehavior behavior) {
  if (disabled()) {
    TLOG_LIMIT(slot_logger, warning, kRegionWarnLogLimit.interval_s, kRegionWarnLogLimit.max,
               "region: {} FullCache disabled.", sn);
    return false;
  }
  RegionFullCache* cache = FindRegionCache(sn);
  if (cache == nullptr) {
    TLOG_LIMIT(slot_logger, info, kRegionWarnLogLimit.interval_s, kRegionWarnLogLimit.max,
               "region: {} never been written.", sn);
    return false;
  }
  if (!cache->RangeUpdate(updates, behavior)) {
    TLOG_LIMIT(slot_logger, warning, kRegionWarnLogLimit.interval_s, kRegionWarnLogLimit.max, "region: {} no memory.",
               sn);
  }
  return true;
}

}  // namespace zelbo::tolm::kv::qn::lbapage_cache
