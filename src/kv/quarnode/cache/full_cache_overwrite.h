// The overwrite kind of region cache: per LBA the chunk id itself and the
// block's number in the chunk, 10 bytes, written over whatever the LBA held.
// No chunk-id table and no reference counts. With its per-slot pool.
#pragma once

#include <cstdint>
#include <vector>

#include "kv/quarnode/cache/full_cache_ctl.h"
#include "kv/quarnode/cache/full_cache_multilevelarray.h"
#include "kv/quarnode/cache/full_cache_resource.h"

namespace zelbo::tolm::kv::qn::lbapage_cache {

// Packed: the item tables hold 65,536 of them back to back. Never bind a
// reference to a field; copy the fields out and in.
#pragma pack(push, 1)
struct LbaOverWtItem {
  uint64_t chunk_id = 0;        // 0: nothing cached for the LBA
  uint16_t chunk_lba = 0xFFFF;  // the block's number in its chunk
};
#pragma pack(pop)
static_assert(sizeof(LbaOverWtItem) == 10);
static_assert(sizeof(DirTable<LbaOverWtItem>) == 32768);
static_assert(sizeof(ItemTable<LbaOverWtItem>) == 655360);

class RegionLbaCkOverWriteCache : public RegionFullCache {
 public:
  using LbaTable = TwoLevelArray<LbaOverWtItem, unsigned int>;

  RegionLbaCkOverWriteCache(RegionSN region_sn, SubInstancePool<DirTable<LbaOverWtItem>>* dir_table_pool,
                            SubInstancePool<ItemTable<LbaOverWtItem>>* item_table_pool)
      : RegionFullCache(region_sn), lba_table_(dir_table_pool, item_table_pool) {}

  // Takes the directory table.
  bool Init() override;
  bool SetChunk(const PutEntry& entry, WriteBehavior behavior) override;
  void Prefetch(uint32_t lba) const override { lba_table_.Prefetch(lba); }
  bool Find(uint32_t lba, CachedChunk* chunk) const override;
  // Zeroes the chunk id; the block number stays. Attaches the item table
  // of an LBA's range when it is missing.
  void Invalidate(const std::vector<uint32_t>& lbas) override;
  void DeleteCache() override;
  uint64_t GetLbaTableSize() const override { return 0; }
  uint64_t GetLbaTableCap() const override { return 0; }
  uint64_t GetChunkTableSize() const override { return 0; }
  uint64_t GetChunkTableCap() const override { return 0; }
  uint64_t GetCacheCap() const override { return 0; }
  uint64_t GetCacheSize() const override { return 0; }

  // The item of `lba` as the read lookup finds it.
  LbaOverWtItem ItemOf(uint32_t lba) const { return lba_table_[lba]; }
  const LbaTable& lba_table() const { return lba_table_; }

 private:
  // Drops what `lba` holds without taking an item table.
  void ResetNotCached(uint32_t lba);

  LbaTable lba_table_;
};

class SlotOverWriteMemPool : public SlotFullCacheMemPool {
 public:
  using RegionPool = SubObjectPrtPool<RegionLbaCkOverWriteCache>;
  using DirPool = SubInstancePool<DirTable<LbaOverWtItem>>;
  using SubTablePool = SubInstancePool<ItemTable<LbaOverWtItem>>;

  static constexpr uint64_t kSubTableSize = 655360;
  static constexpr uint64_t kDirTableSize = 65536;

  // Keeps up to `n` region caches and directory tables and `m` item tables
  // in reserve, filled from the process-wide pools at once. Throws
  // std::bad_alloc when a ring's storage cannot be had.
  SlotOverWriteMemPool(ObjectPrtPool<RegionLbaCkOverWriteCache>& region_pool,
                       InstancePool<DirTable<LbaOverWtItem>>& dir_table_pool,
                       InstancePool<ItemTable<LbaOverWtItem>>& sub_table_pool, uint32_t n, uint32_t m);

  RegionFullCache* GetRegionInstance(RegionSN region_sn) override;
  void DeleteRegionInstance(RegionFullCache* region) override;
  uint64_t GetRegionPUsedNum() const override { return region_pool_.used_num(); }
  uint64_t GetDirTableUsedNum() const override { return dir_table_pool_.used_num(); }
  uint64_t GetSubTableUsedNum() const override { return sub_table_pool_.used_num(); }
  bool RegionNeedReserve() const override { return region_pool_.need_reserve() || dir_table_pool_.need_reserve(); }
  bool TableNeedReserve() const override { return sub_table_pool_.need_reserve(); }
  void Build() override;
  void SetAllCap() override;
  void SetUsedCap() override;
  void SetCachedCap() override { cached_cap_ = 0; }

  const RegionPool& region_pool() const { return region_pool_; }
  const DirPool& dir_table_pool() const { return dir_table_pool_; }
  const SubTablePool& sub_table_pool() const { return sub_table_pool_; }
  uint64_t region_size() const { return region_size_; }

 private:
  RegionPool region_pool_;
  DirPool dir_table_pool_;
  SubTablePool sub_table_pool_;
  // Bytes each item counts for in the capacity figures.
  const uint64_t region_size_ = sizeof(RegionLbaCkOverWriteCache);
  const uint64_t sub_table_size_ = kSubTableSize;
  const uint64_t dir_table_size_ = kDirTableSize;
};

}  // namespace zelbo::tolm::kv::qn::lbapage_cache
