/*
 * Loads the process-wide pools of region caches and tables step by step and hands out per-slot
 * memory pools that draw on them. CreatePoolBuilder picks one of two kinds; the deduplicating one
 * adds a pool of chunk-id tables. BuildFullCacheMemPool is repeated until it reports every pool
 * full. BuildSlotFullCachePool queues slot pools ahead of need, GetSlotFullCachePool takes one out
 * and RecycleMemPool brings it back.
 */
#include "kv/quarnode/cache/full_cache_pool_builder.h"

#include <algorithm>
#include <memory>

#include "kv/quarnode/log_limits.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::lbapage_cache {

std::unique_ptr<FullCacheMemPoolBuilder> FullCacheMemPoolBuilder::CreatePoolBuilder(const FullCacheSizes& sizes) {
  // Either builder starts with empty pools; the numbers passed in are limits until
  // BuildFullCacheMemPool runs.
  if (sizes.ck_deduplication) {
    auto builder = std::make_unique<CkDepMemPoolBuilder>(sizes.region_num, sizes.table_num, sizes.slot_pool_num,
                                                         sizes.slot_region_reserve, sizes.slot_table_reserve);
    TLOG_INFO(slot_logger, " FullCacheResource start type RegionLbaCkDeduplicationCache. reserve_cap : {}",
              sizes.table_cap);
    return builder;
  }
  auto builder = std::make_unique<CkOverWtMemPoolBuilder>(sizes.region_num, sizes.table_num, sizes.slot_pool_num,
                                                          sizes.slot_region_reserve, sizes.slot_table_reserve);
  TLOG_INFO(slot_logger, " FullCacheResource start type RegionLbaCkOverWriteCache. reserve_cap : {}", sizes.table_cap);
  return builder;
}

// ------------------------------------------------- CkOverWtMemPoolBuilder

CkOverWtMemPoolBuilder::CkOverWtMemPoolBuilder(uint32_t region_num, uint32_t table_num, uint32_t slot_pool_num,
                                               uint32_t slot_region_reserve, uint32_t slot_table_reserve)
    : slot_region_reserve_num_(slot_region_reserve),
      slot_table_reserve_num_(slot_table_reserve),
      slot_mem_pool_ins_(slot_pool_num),
      region_cache_pool_(region_num),
      dir_table_pool_(region_num),
      sub_table_pool_(table_num) {}

// Asks for one batch per call, so a large pool needs several calls. False means only that the pool
// is not full yet, and the caller tries again later.
bool CkOverWtMemPoolBuilder::BuildDirTableIns() {
  const bool done = dir_table_pool_.Reserve(kReserveBatch);
  TLOG_DEBUG(slot_logger, " FullCacheResource BuildDirTableIns, is_done: {} MaxAlloc : {} AllocNum : {}", done ? 1 : 0,
             dir_table_pool_.max_alloc(), dir_table_pool_.alloc_num());
  return done;
}

bool CkOverWtMemPoolBuilder::BuildSubTableIns() {
  const bool done = sub_table_pool_.Reserve(kReserveBatch);
  TLOG_DEBUG(slot_logger, " FullCacheResource BuildSubTableIns, is_done: {} MaxAlloc : {} AllocNum : {}", done ? 1 : 0,
             sub_table_pool_.max_alloc(), sub_table_pool_.alloc_num());
  return done;
}

// Each result goes into a variable of its own: with the calls joined by &&, a region pool that
// falls short would keep both table pools from loading in that pass.
bool CkOverWtMemPoolBuilder::BuildFullCacheMemPool() {
  const bool regions = BuildRegionCachePtr();
  TLOG_DEBUG(slot_logger, " FullCacheResource start BuildDirTableIns");
  const bool dirs = BuildDirTableIns();
  TLOG_DEBUG(slot_logger, " FullCacheResource start BuildSubTableIns");
  const bool tables = BuildSubTableIns();
  return regions && dirs && tables;
}

// Hands over the constructor arguments of a SlotOverWriteMemPool because an empty queue makes
// PopObject build a new one on the spot. Returns nullptr when there is no memory for it.
SlotFullCacheMemPool* CkOverWtMemPoolBuilder::GetSlotFullCachePool() {
  return slot_mem_pool_ins_.PopObject(region_cache_pool_, dir_table_pool_, sub_table_pool_, slot_region_reserve_num_,
                                      slot_table_reserve_num_);
}

// The check keeps a full queue from being offered more pools, each of which would draw its own
// reserve from the process-wide pools.
void CkOverWtMemPoolBuilder::BuildSlotFullCachePool() {
  if (!slot_mem_pool_ins_.need_reserve()) {
    TLOG_DEBUG(slot_logger, " slot_mem_pool_ins_ Nnot need reserve.");
    return;
  }
  slot_mem_pool_ins_.Reserve(region_cache_pool_, dir_table_pool_, sub_table_pool_, slot_region_reserve_num_,
                             slot_table_reserve_num_);
}

// The pool has to come from this builder, as the cast to the overwrite kind is unchecked. Recycle
// runs first, while the pool is still the caller's: after PushObject it may belong to another slot
// or, if the queue was full, be destroyed.
void CkOverWtMemPoolBuilder::RecycleMemPool(SlotFullCacheMemPool* pool) {
  pool->Recycle();
  slot_mem_pool_ins_.PushObject(static_cast<SlotOverWriteMemPool*>(pool));
}

// A region needs both a cache and a directory table, so the scarcer one decides: 0 region caches
// and 3 directory tables give 0.
uint64_t CkOverWtMemPoolBuilder::LoadedRegionNum() const {
  return std::min(region_cache_pool_.alloc_num(), dir_table_pool_.alloc_num());
}

// The counts can differ for a while: a slot pool may refill its region ring after handing out a
// cache that has not taken its directory table yet, which gives 3 against 2. The difference is
// logged and the region count returned.
uint64_t CkOverWtMemPoolBuilder::GetRegionPoolUsedNum() const {
  const uint64_t regions = GetRegionPUsedNum();
  const uint64_t dirs = GetDirTableUsedNum();
  if (regions != dirs) {
    TLOG_DEBUG(slot_logger, " FullCachePool region_ins_used_num:{}dir_table_used_numc : {}", regions, dirs);
  }
  return regions;
}

// ---------------------------------------------------- CkDepMemPoolBuilder

CkDepMemPoolBuilder::CkDepMemPoolBuilder(uint32_t region_num, uint32_t table_num, uint32_t slot_pool_num,
                                         uint32_t slot_region_reserve, uint32_t slot_table_reserve)
    : slot_region_reserve_num_(slot_region_reserve),
      slot_table_reserve_num_(slot_table_reserve),
      slot_mem_pool_ins_(slot_pool_num),
      region_cache_pool_(region_num),
      dir_table_pool_(region_num),
      ck_table_pool_(region_num),
      sub_table_pool_(table_num) {}

bool CkDepMemPoolBuilder::BuildDirTableIns() {
  const bool done = dir_table_pool_.Reserve(kReserveBatch);
  TLOG_TRACE(slot_logger, " FullCacheResource BuildDirTableIns, is_done: {} MaxAlloc : {} AllocNum : {}", done ? 1 : 0,
             dir_table_pool_.max_alloc(), dir_table_pool_.alloc_num());
  return done;
}

bool CkDepMemPoolBuilder::BuildSubTableIns() {
  const bool done = sub_table_pool_.Reserve(kReserveBatch);
  TLOG_DEBUG(slot_logger, " FullCacheResource BuildSubTableIns, is_done: {} MaxAlloc : {} AllocNum : {}", done ? 1 : 0,
             sub_table_pool_.max_alloc(), sub_table_pool_.alloc_num());
  return done;
}

bool CkDepMemPoolBuilder::BuildFullCacheMemPool() {
  // Every step runs whatever the ones before it reported.
  const bool regions = BuildRegionCachePtr();
  const bool dirs = BuildDirTableIns();
  const bool tables = BuildSubTableIns();
  const bool chunk_tables = BuildCkTableIns();
  return regions && dirs && tables && chunk_tables;
}

SlotFullCacheMemPool* CkDepMemPoolBuilder::GetSlotFullCachePool() {
  // The argument order is not the member order: the chunk-id tables are declared before the item
  // tables but passed after them.
  return slot_mem_pool_ins_.PopObject(region_cache_pool_, dir_table_pool_, sub_table_pool_, ck_table_pool_,
                                      slot_region_reserve_num_, slot_table_reserve_num_);
}

void CkDepMemPoolBuilder::BuildSlotFullCachePool() {
  if (!slot_mem_pool_ins_.need_reserve()) return;
  slot_mem_pool_ins_.Reserve(region_cache_pool_, dir_table_pool_, sub_table_pool_, ck_table_pool_,
                             slot_region_reserve_num_, slot_table_reserve_num_);
}

// Takes only pools of the deduplicating kind; the cast is unchecked here too.
void CkDepMemPoolBuilder::RecycleMemPool(SlotFullCacheMemPool* pool) {
  pool->Recycle();
  slot_mem_pool_ins_.PushObject(static_cast<SlotCkDeduplicationMemPool*>(pool));
}

// Item tables stay out of the minimum because regions take them per LBA range, not one each.
uint64_t CkDepMemPoolBuilder::LoadedRegionNum() const {
  return std::min({region_cache_pool_.alloc_num(), dir_table_pool_.alloc_num(), ck_table_pool_.alloc_num()});
}

// Only region caches and directory tables are compared; a differing number of chunk-id tables is
// not logged.
uint64_t CkDepMemPoolBuilder::GetRegionPoolUsedNum() const {
  const uint64_t regions = GetRegionPUsedNum();
  const uint64_t dirs = GetDirTableUsedNum();
  if (regions != dirs) {
    TLOG_DEBUG(slot_logger, " FullCachePool region_ins_used_num:{}dir_table_used_numc : {}", regions, dirs);
  }
  return regions;
}

}  // namespace zelbo::tolm::kv::qn::lbapage_cache
