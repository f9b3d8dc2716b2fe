// The full cache of one region: the latest chunk location of every cached
// LBA, no versions. RegionFullCache writes the range operations once over
// the per-LBA Set and Get of the two kinds (chunk-deduplicating and
// overwrite); instances come from the slot's memory pool and go back to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <tuple>
#include <vector>

#include "kv/quarnode/log_limits.h"
#include "kv/quarnode/region/data_locaction.h"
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
  virtual bool Set(uint32_t lba, const slotdbpb::RegionBlock& block, WriteBehavior behavior) = 0;
  // True, and the block's chunk variant filled with the cached chunk id and
  // block number, when `lba` is cached; false and `block` untouched if not.
  virtual bool Get(uint32_t lba, slotdbpb::RegionBlock* block) const = 0;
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
  int32_t RangeGet(uint32_t start, uint32_t end, int64_t version, object::VersionBlocks* out) const;

  RegionSN region_sn() const { return region_sn_; }
  int32_t status() const { return status_.load(); }
  // The previous status.
  int32_t ExchangeStatus(int32_t status) { return status_.exchange(status); }
  SlotFullCacheMemPool* slot_pool() const { return slot_pool_; }
  void set_slot_pool(SlotFullCacheMemPool* pool) { slot_pool_ = pool; }

 protected:
  RegionSN region_sn_;
  // Read by the garbage collector on the server timer.
  std::atomic<int32_t> status_{kRegionCacheInUse};
  // The pool that handed the instance out; not owned.
  SlotFullCacheMemPool* slot_pool_ = nullptr;
};

template <typename Map>
bool RegionFullCache::RangePut(const Map& entries) {
  bool result = true;
  for (const auto& [key, block] : entries) {
    const uint32_t lba = key.first;
    const auto& chunk = block.chunk();
    if (!Set(lba, block, WriteBehavior::kPut)) {
      result = false;
      TLOG_LIMIT(slot_logger, warning, kRegionWarnLogLimit.interval_s, kRegionWarnLogLimit.max,
                 "region: {} lba: {}, chunk_id: {} chunk_lba: {} failed. no memory.", region_sn_, lba, chunk.chunk_id(),
                 chunk.chunk_lba());
      continue;
    }
    TLOG_LIMIT(slot_logger, debug, kEverySecondLogLimit.interval_s, kEverySecondLogLimit.max,
               "region: {} lba: {}, chunk_id: {} chunk_lba: {}", region_sn_, lba, chunk.chunk_id(), chunk.chunk_lba());
  }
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

}  // namespace zelbo::tolm::kv::qn::lbapage_cache
