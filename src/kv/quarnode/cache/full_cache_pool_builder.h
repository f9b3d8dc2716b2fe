// The two pool builders, one per region-cache kind: the process-wide pools
// of region caches and tables, and the queue of ready per-slot memory pools
// over them.
#pragma once

#include <cstdint>

#include "kv/quarnode/cache/full_cache_deduplication.h"
#include "kv/quarnode/cache/full_cache_multilevelarray.h"
#include "kv/quarnode/cache/full_cache_overwrite.h"
#include "kv/quarnode/cache/full_cache_resource.h"

namespace zelbo::tolm::kv::qn::lbapage_cache {

// The overwrite kind.
class CkOverWtMemPoolBuilder final : public FullCacheMemPoolBuilder {
 public:
  // Bytes of one item table, 655,360 here. Static because MakeFullCacheSizes divides the table
  // budget by it before any builder exists.
  static constexpr uint32_t GetSubTableSize() { return sizeof(ItemTable<LbaOverWtItem>); }

  // R region caches and directory tables, T item tables, S memory pools of
  // the per-slot reserves given; all empty until loaded.
  CkOverWtMemPoolBuilder(uint32_t region_num, uint32_t table_num, uint32_t slot_pool_num, uint32_t slot_region_reserve,
                         uint32_t slot_table_reserve);
  // The queued memory pools go first, while the pools they hold from exist.
  ~CkOverWtMemPoolBuilder() override { slot_mem_pool_ins_.DestroyQueued(); }

  // One reservation step each; true when that pool is full.
  bool BuildRegionCachePtr() { return region_cache_pool_.Reserve(kReserveBatch); }
  // The limit is region_num, as for the region caches: one directory table per region.
  bool BuildDirTableIns();
  bool BuildSubTableIns();

  void RecycleMemPool(SlotFullCacheMemPool* pool) override;
  // The caller holds the returned pool until it passes it to RecycleMemPool. Returns nullptr when
  // the queue is empty and a new pool cannot be allocated.
  SlotFullCacheMemPool* GetSlotFullCachePool() override;
  void BuildSlotFullCachePool() override;
  // Gives the queue's alloc_num, and the next method its capacity: with 48 slot pools configured
  // and none built, that is 0 and 48.
  uint64_t NeedLoadSlotFullCacheNum() const override { return slot_mem_pool_ins_.alloc_num(); }
  uint64_t LoadedSlotFullCacheNum() const override { return slot_mem_pool_ins_.capacity(); }
  bool BuildFullCacheMemPool() override;
  uint64_t GetRegionPoolUsedNum() const override;
  // max_alloc is the limit and alloc_num what has been loaded so far; ResourceDirector logs the
  // two side by side after a pass that did not finish.
  uint64_t NeedLoadTableNum() const override { return sub_table_pool_.max_alloc(); }
  uint64_t NeedLoadRegionNum() const override { return region_cache_pool_.max_alloc(); }
  uint64_t LoadedRegionNum() const override;
  uint64_t GetRegionPAllocNum() const override { return region_cache_pool_.alloc_num(); }
  uint64_t GetDirTableAllocNum() const override { return dir_table_pool_.alloc_num(); }
  uint64_t GetSubTableAllocNum() const override { return sub_table_pool_.alloc_num(); }
  // Used means taken out of the process-wide pool, whether a slot pool still keeps the object in
  // reserve or has handed it on. One fresh slot pool with a reserve of 2 makes this 2.
  uint64_t GetRegionPUsedNum() const override { return region_cache_pool_.used_num(); }
  uint64_t GetDirTableUsedNum() const override { return dir_table_pool_.used_num(); }
  uint64_t GetSubTableUsedNum() const override { return sub_table_pool_.used_num(); }
  // Slot pools that are out with a slot; those waiting in the queue do not count.
  uint64_t GetSlotPollUsedNum() const override { return slot_mem_pool_ins_.used_num(); }

  bool slot_pools_need_reserve() const { return slot_mem_pool_ins_.need_reserve(); }

 private:
  // Given to every slot pool built, so queued pools tie up their share as well: four pools with
  // reserves of 2 and 4 hold 8 region caches and 16 item tables.
  uint32_t slot_region_reserve_num_;
  uint32_t slot_table_reserve_num_;
  // Declared ahead of the pools below, so on its own it would be destroyed after them, since C++
  // destroys members in reverse order. That is why the destructor empties the queue explicitly;
  // keep the call if members are moved or added.
  InstancePoolBsQueue<SlotOverWriteMemPool> slot_mem_pool_ins_;
  ObjectPrtPool<RegionLbaCkOverWriteCache> region_cache_pool_;
  InstancePool<DirTable<LbaOverWtItem>> dir_table_pool_;
  // Limited by table_num. The regions share these and take one for each range of 65,536 LBAs they
  // touch.
  InstancePool<ItemTable<LbaOverWtItem>> sub_table_pool_;
};

// The chunk-deduplicating kind: one chunk-id table more per region.
class CkDepMemPoolBuilder final : public FullCacheMemPoolBuilder {
 public:
  // 262,144 bytes against 655,360 for the overwrite kind, so the same budget yields 2.5 times as
  // many item tables.
  static constexpr uint32_t GetSubTableSize() { return sizeof(ItemTable<LbaCkDepItem>); }

  CkDepMemPoolBuilder(uint32_t region_num, uint32_t table_num, uint32_t slot_pool_num, uint32_t slot_region_reserve,
                      uint32_t slot_table_reserve);
  // Needed for the same reason as in CkOverWtMemPoolBuilder: the queue is declared before the
  // pools.
  ~CkDepMemPoolBuilder() override { slot_mem_pool_ins_.DestroyQueued(); }

  bool BuildRegionCachePtr() { return region_cache_pool_.Reserve(kReserveBatch); }
  bool BuildDirTableIns();
  bool BuildSubTableIns();
  // The step the overwrite kind lacks. Its limit is region_num, as each region has one chunk-id
  // table.
  bool BuildCkTableIns() { return ck_table_pool_.Reserve(kReserveBatch); }

  void RecycleMemPool(SlotFullCacheMemPool* pool) override;
  SlotFullCacheMemPool* GetSlotFullCachePool() override;
  void BuildSlotFullCachePool() override;
  uint64_t NeedLoadSlotFullCacheNum() const override { return slot_mem_pool_ins_.alloc_num(); }
  uint64_t LoadedSlotFullCacheNum() const override { return slot_mem_pool_ins_.capacity(); }
  bool BuildFullCacheMemPool() override;
  uint64_t GetRegionPoolUsedNum() const override;
  uint64_t NeedLoadTableNum() const override { return sub_table_pool_.max_alloc(); }
  uint64_t NeedLoadRegionNum() const override { return region_cache_pool_.max_alloc(); }
  uint64_t LoadedRegionNum() const override;
  uint64_t GetRegionPAllocNum() const override { return region_cache_pool_.alloc_num(); }
  uint64_t GetDirTableAllocNum() const override { return dir_table_pool_.alloc_num(); }
  uint64_t GetSubTableAllocNum() const override { return sub_table_pool_.alloc_num(); }
  uint64_t GetRegionPUsedNum() const override { return region_cache_pool_.used_num(); }
  uint64_t GetDirTableUsedNum() const override { return dir_table_pool_.used_num(); }
  uint64_t GetSubTableUsedNum() const override { return sub_table_pool_.used_num(); }
  uint64_t GetSlotPollUsedNum() const override { return slot_mem_pool_ins_.used_num(); }

  // Not an override, so a caller needs the concrete builder type, as for slot_pools_need_reserve.
  uint64_t GetCkTableAllocNum() const { return ck_table_pool_.alloc_num(); }
  bool slot_pools_need_reserve() const { return slot_mem_pool_ins_.need_reserve(); }

 private:
  uint32_t slot_region_reserve_num_;
  uint32_t slot_table_reserve_num_;
  InstancePoolBsQueue<SlotCkDeduplicationMemPool> slot_mem_pool_ins_;
  ObjectPrtPool<RegionLbaCkDeduplicationCache> region_cache_pool_;
  InstancePool<DirTable<LbaCkDepItem>> dir_table_pool_;
  InstancePool<ChunkIdTable> ck_table_pool_;
  InstancePool<ItemTable<LbaCkDepItem>> sub_table_pool_;
};

}  // namespace zelbo::tolm::kv::qn::lbapage_cache
