/*
 * Caches, for one region, which chunk and which block of it hold each LBA, and manages the pooled
 * memory of such caches for a slot. Setting, finding and invalidating all go through one two-level
 * array, where chunk id 0 means not cached. The slot pool creates region caches and hands them its
 * table sub-pools, so it must outlive them; DeleteCache returns the tables first and then the
 * cache object itself. Build refills the sub-pools and then updates the capacity figures.
 */
#include "kv/quarnode/cache/full_cache_overwrite.h"

namespace zelbo::tolm::kv::qn::lbapage_cache {

// ------------------------------------------------ RegionLbaCkOverWriteCache

bool RegionLbaCkOverWriteCache::Init() {
  // The directory comes from a pool that may be empty, so its absence is reported as failure.
  lba_table_.InitDirTable();
  return lba_table_.dir_table() != nullptr;
}

// False means only that no item table could be had. An entry whose block number is too large
// returns true, as leaving it out is a complete result.
bool RegionLbaCkOverWriteCache::SetChunk(const PutEntry& entry, WriteBehavior /*behavior*/) {
  const uint32_t lba = entry.lba;
  if (entry.chunk_lba > kMaxCachedChunkLba) {
    // Keeping the low 16 bits would answer with another block of the chunk.
    TLOG_LIMIT(slot_logger, warning, kRegionWarnLogLimit.interval_s, kRegionWarnLogLimit.max,
               " FullCache region:{} lba: {} chunk_id: {} chunk_lba: {} beyond the cached block numbers, not cached.",
               region_sn_, lba, entry.chunk_id, entry.chunk_lba);
    // An older entry for this LBA would otherwise survive and Find would return the chunk from
    // before this write.
    ResetNotCached(lba);
    return true;
  }
  try {
    // The writable lookup attaches the range's table if needed. When it throws, the range had no
    // table, so no older entry is left behind.
    LbaOverWtItem& item = lba_table_[lba];
    item.chunk_id = entry.chunk_id;
    item.chunk_lba = static_cast<uint16_t>(entry.chunk_lba);
  } catch (const BadAlloc&) {
    TLOG_LIMIT(slot_logger, warning, kRegionWarnLogLimit.interval_s, kRegionWarnLogLimit.max,
               " FullCache region:{} lba: {} alloc Item error. no memory", region_sn_, lba);
    return false;
  }
  return true;
}

bool RegionLbaCkOverWriteCache::Find(uint32_t lba, CachedChunk* chunk) const {
  // The const lookup attaches nothing, so a miss costs no memory. On a miss the caller's chunk is
  // left unchanged.
  const LbaOverWtItem item = lba_table_[lba];
  const uint64_t chunk_id = item.chunk_id;
  const uint16_t chunk_lba = item.chunk_lba;
  if (chunk_id == 0) {
    TLOG_DEBUG(slot_logger, " FullCache  lba: {} Get Item is nullptr. no cache.", lba);
    return false;
  }
  chunk->chunk_id = chunk_id;
  chunk->chunk_lba = chunk_lba;
  return true;
}

void RegionLbaCkOverWriteCache::Invalidate(const std::vector<uint32_t>& lbas) {
  for (const uint32_t lba : lbas) {
    // Caught per LBA, so one failure does not keep the rest from being invalidated. The LBA that
    // failed has no table and hence nothing cached.
    try {
      LbaOverWtItem& item = lba_table_[lba];
      // Clearing the id is enough, since Find ignores the block number when the id is 0.
      if (item.chunk_id != 0) item.chunk_id = 0;
    } catch (const BadAlloc&) {
      TLOG_LIMIT(slot_logger, warning, kRegionWarnLogLimit.interval_s, kRegionWarnLogLimit.max,
                 " FullCache region:{} lba: {} alloc Item error. no memory", region_sn_, lba);
    }
  }
}

void RegionLbaCkOverWriteCache::ResetNotCached(uint32_t lba) {
  // Reading through a const reference avoids attaching a table just to clear an entry that does
  // not exist.
  const LbaTable& read = lba_table_;
  if (LbaOverWtItem{read[lba]}.chunk_id == 0) return;
  // The range has its item table, so the writable lookup cannot fail.
  try {
    lba_table_[lba].chunk_id = 0;
  } catch (const BadAlloc&) {
  }
}

void RegionLbaCkOverWriteCache::DeleteCache() {
  lba_table_.ReleaseTables();
  // Copied because the next call destroys this object; after it no member may be touched, and the
  // log line uses the copy.
  const RegionSN region_sn = region_sn_;
  TOLM_ASSERT(slot_pool_ != nullptr);
  slot_pool_->DeleteRegionInstance(this);
  TLOG_INFO(slot_logger, "region: {} cache deleted.", region_sn);
}

// ----------------------------------------------------- SlotOverWriteMemPool

SlotOverWriteMemPool::SlotOverWriteMemPool(ObjectPrtPool<RegionLbaCkOverWriteCache>& region_pool,
                                           InstancePool<DirTable<LbaOverWtItem>>& dir_table_pool,
                                           InstancePool<ItemTable<LbaOverWtItem>>& sub_table_pool, uint32_t n,
                                           uint32_t m)
    : region_pool_(region_pool, n), dir_table_pool_(dir_table_pool, n), sub_table_pool_(sub_table_pool, m) {
  // Fills the rings up front. If a global pool has too little, the sub-pool keeps asking and Build
  // tries again.
  region_pool_.Reserve();
  dir_table_pool_.Reserve();
  sub_table_pool_.Reserve();
}

RegionFullCache* SlotOverWriteMemPool::GetRegionInstance(RegionSN region_sn) {
  // Gives null when neither the ring nor the global pool has storage. The directory is not taken
  // until Init.
  return region_pool_.NewObject(region_sn, &dir_table_pool_, &sub_table_pool_);
}

void SlotOverWriteMemPool::DeleteRegionInstance(RegionFullCache* region) {
  // Gives null for any other kind of region cache, whose storage must not enter this pool.
  auto* cache = dynamic_cast<RegionLbaCkOverWriteCache*>(region);
  TOLM_ASSERT(cache != nullptr);
  // Its storage goes to the process-wide pool, not into the ring.
  region_pool_.DeleteObject(cache);
}

void SlotOverWriteMemPool::Build() {
  if (sub_table_pool_.need_reserve()) sub_table_pool_.Reserve();
  if (region_pool_.need_reserve()) region_pool_.Reserve();
  if (dir_table_pool_.need_reserve()) dir_table_pool_.Reserve();
  // Computed after the refills, so that the figures include what was just moved into the rings.
  SetAllCap();
  SetUsedCap();
  TLOG_LIMIT(slot_logger, debug, kEverySecondLogLimit.interval_s, kEverySecondLogLimit.max,
             " FullCache Reserved queue, region_pool_ :  alloc num {} used num {} cached num {} , dir_table_pool_ : "
             "alloc num {} used num {} ,sub_table_pool_ : alloc num {} used num {}",
             region_pool_.alloc_num(), region_pool_.used_num(), 0, dir_table_pool_.alloc_num(),
             dir_table_pool_.used_num(), sub_table_pool_.alloc_num(), sub_table_pool_.used_num());
}

void SlotOverWriteMemPool::SetAllCap() {
  // Counts ring contents plus what is handed out, while the used figure below leaves the rings
  // out; the difference is memory held ready.
  all_cap_ = region_pool_.alloc_num() * region_size_ + dir_table_pool_.alloc_num() * dir_table_size_ +
             sub_table_pool_.alloc_num() * sub_table_size_;
}

void SlotOverWriteMemPool::SetUsedCap() {
  used_cap_ = region_pool_.used_num() * region_size_ + dir_table_pool_.used_num() * dir_table_size_ +
              sub_table_pool_.used_num() * sub_table_size_;
}

}  // namespace zelbo::tolm::kv::qn::lbapage_cache
