/*
 * Caches, for one region, which chunk and block each LBA maps to, storing a chunk id once however
 * many LBAs name it. A write takes a reference in the chunk-id table, puts the resulting index
 * into the LBA's item and then releases the index the item held before; a lookup goes from item to
 * index to chunk id. An entry's reference count has to equal the number of items naming it, so a
 * change to an item's index is paired with a release of the old one. The slot pool supplies the
 * region caches and the three kinds of table they use.
 */
#include "kv/quarnode/cache/full_cache_deduplication.h"

namespace zelbo::tolm::kv::qn::lbapage_cache {

// -------------------------------------------------------------- ChunkIdTable

ChunkIdTable::ChunkIdTable() {
  for (uint32_t i = 1; i < kChunkIdTableEntries; ++i) used_slot_bit_.set(i);
  // Bit 0 has to stay clear: AllocateChunkIndex takes a set bit for a free index, and 0 is the
  // value that means none.
  used_slot_bit_.reset(INVALID_CHUNK_ID_IDX);
}

ChunkIndex ChunkIdTable::GetInUsedChunkIndex(uint64_t chunk_id) const {
  auto it = chunk_index_map_.find(chunk_id);
  return it == chunk_index_map_.end() ? INVALID_CHUNK_ID_IDX : it->second;
}

// Looks at the bitmap one 64-bit word at a time and takes the lowest set bit of the first word
// that has one. The entry and the id mapping are not touched here; CreateChunkItem fills both.
ChunkIndex ChunkIdTable::AllocateChunkIndex() {
  ChunkIndex next = INVALID_CHUNK_ID_IDX;
  bool found = false;
  // Next fit: above the index handed out last, so that a freed index rests
  // until the search wraps around.
  if (hint_ < 0xFFFF) {
    // With hint_ at 0xFFFF the start would be 65,536, in word 1,024, one past the last word, so
    // that case goes straight to the second pass.
    const uint32_t from = uint32_t{hint_} + 1;
    uint32_t w = from / 64;
    // The mask hides the bits below the start in its word. With hint_ at 70 the start is 71, word
    // 1 bit 7, so indexes 64 to 70 can be reached only by the second pass.
    uint64_t bits = used_slot_bit_.word(w) & (~uint64_t{0} << (from % 64));
    for (;;) {
      if (bits != 0) {
        next = static_cast<ChunkIndex>(w * 64 + static_cast<uint32_t>(__builtin_ctzll(bits)));
        found = true;
        break;
      }
      if (++w == ChunkIndexBits::kWords) break;
      bits = used_slot_bit_.word(w);
    }
  }
  if (!found) {
    // Nothing is free above hint_ at this point, so the pass needs no mask: whatever it finds is
    // at or below hint_, which the assertion further down checks.
    for (uint32_t w = 0; w < ChunkIndexBits::kWords; ++w) {
      const uint64_t bits = used_slot_bit_.word(w);
      if (bits != 0) {
        next = static_cast<ChunkIndex>(w * 64 + static_cast<uint32_t>(__builtin_ctzll(bits)));
        found = true;
        break;
      }
    }
    if (!found) return INVALID_CHUNK_ID_IDX;
    TOLM_ASSERT(next != INVALID_CHUNK_ID_IDX);
    TOLM_ASSERT(next <= hint_);
  }
  hint_ = next;
  used_slot_bit_.reset(next);
  if (left_idx_num_ != 0) --left_idx_num_;
  return next;
}

void ChunkIdTable::CreateChunkItem(ChunkIndex idx, uint64_t chunk_id) {
  chunk_items_[idx].chunk_id = chunk_id;
  chunk_items_[idx].ref_count = 1;
  chunk_index_map_.emplace(chunk_id, idx);
}

bool ChunkIdTable::SetChunkIdToTable(uint64_t chunk_id, ChunkIndex* idx) {
  ChunkIndex i = GetInUsedChunkIndex(chunk_id);
  *idx = i;
  if (i != INVALID_CHUNK_ID_IDX) {
    const uint16_t ref_count = ChunkItem{chunk_items_[i]}.ref_count;
    // The sign bit of the 16-bit count is the limit. A count of 32,767 still passes and becomes
    // 32,768 (0x8000), which reads as negative and refuses the next reference; a refusal leaves
    // the stored count as it is.
    if (static_cast<int16_t>(ref_count) < 0) {
      TLOG_LIMIT(slot_logger, warning, kRegionWarnLogLimit.interval_s, kRegionWarnLogLimit.max,
                 "chunk table Item ref Out of limit. chunk_id:{} chunk_index: {}  ref_count: {}", chunk_id, i,
                 ref_count);
      *idx = INVALID_CHUNK_ID_IDX;
      return false;
    }
    chunk_items_[i].ref_count = static_cast<uint16_t>(ref_count + 1);
    return true;
  }
  i = AllocateChunkIndex();
  *idx = i;
  if (i == INVALID_CHUNK_ID_IDX) {
    TLOG_LIMIT(slot_logger, warning, kRegionWarnLogLimit.interval_s, kRegionWarnLogLimit.max,
               "alloc chunkid slot error. no memory");
    return false;
  }
  CreateChunkItem(i, chunk_id);
  return true;
}

void ChunkIdTable::ReleaseChunkIdRef(ChunkIndex idx) {
  if (idx == INVALID_CHUNK_ID_IDX) return;
  const uint16_t ref_count = ChunkItem{chunk_items_[idx]}.ref_count;
  chunk_items_[idx].ref_count = static_cast<uint16_t>(ref_count - 1);
  // The count from before the decrement decides: 1 means the last reference has gone. The entry is
  // cleared first, as its chunk id is needed to find the mapping, and then the index is marked
  // free. The caller must hold a reference, because a count of 0 would wrap to 65,535 and free
  // nothing.
  if (ref_count == 1) {
    ClearChunkItem(idx);
    ReleaseChunkIndex(idx);
  }
}

void ChunkIdTable::ClearChunkItem(ChunkIndex idx) {
  const uint64_t chunk_id = ChunkItem{chunk_items_[idx]}.chunk_id;
  auto it = chunk_index_map_.find(chunk_id);
  // Erased only when the mapping leads to this entry: CreateChunkItem does not replace an existing
  // mapping, so the id may belong to another index.
  if (it != chunk_index_map_.end() && it->second == idx) chunk_index_map_.erase(it);
  chunk_items_[idx] = ChunkItem{0, 0};
}

void ChunkIdTable::ReleaseChunkIndex(ChunkIndex idx) {
  TOLM_ASSERT(idx);
  // Stops a second release of the same index, which would raise left_idx_num_ above the number of
  // free bits.
  TOLM_ASSERT(!used_slot_bit_.test(idx));
  used_slot_bit_.set(idx);
  ++left_idx_num_;
  TLOG_DEBUG(slot_logger, " ReleaseChunkIdIdx{}", idx);
}

// --------------------------------------------------------------- LbaTableCtl

bool LbaTableCtl::Init() {
  lba_table_.InitDirTable();
  return lba_table_.dir_table() != nullptr;
}

bool LbaTableCtl::Get(uint32_t lba, uint32_t* chunk_lba, ChunkIndex* idx) const {
  const LbaCkDepItem item = lba_table_[lba];
  // The index alone decides a hit, since 0xFFFF is both the default block number and one that can
  // be cached. On a miss neither output is written.
  if (item.chunk_id_idx == INVALID_CHUNK_ID_IDX) {
    TLOG_DEBUG(slot_logger, " FullCache  lba: {} LbaTable Get Item is nullptr. no cache.", lba);
    return false;
  }
  *idx = item.chunk_id_idx;
  *chunk_lba = item.chunk_lba;
  return true;
}

bool LbaTableCtl::Set(uint32_t lba, uint16_t chunk_lba, ChunkIndex idx, ChunkIndex* old_idx) {
  if (idx == INVALID_CHUNK_ID_IDX) {
    TLOG_DEBUG(slot_logger,
               " FullCache region:{} lba: {} not get ck_table space. start set:  chunk_id_idx:{} chunk_lba: {}",
               region_sn_, lba, 0, 65535);
    chunk_lba = 0xFFFF;
  }
  try {
    // This access attaches the item table of the LBA's range when it is missing, which is where
    // BadAlloc can come from. It runs before the writes, so a failure leaves no half-written item.
    LbaCkDepItem& item = lba_table_[lba];
    *old_idx = item.chunk_id_idx;
    item.chunk_id_idx = idx;
    item.chunk_lba = chunk_lba;
  } catch (const BadAlloc&) {
    // The caller releases what it took for the new index.
    *old_idx = idx;
    TLOG_LIMIT(slot_logger, warning, kRegionWarnLogLimit.interval_s, kRegionWarnLogLimit.max,
               " FullCache region:{} lba: {} alloc Item error. no memory", region_sn_, lba);
    return false;
  }
  TLOG_DEBUG(slot_logger,
             " FullCache region:{} lba: {} chunk_id_idx:{} chunk_lba: {} old_chunk_id_idx: {} set lbatable success.",
             region_sn_, lba, idx, chunk_lba, *old_idx);
  return true;
}

// ------------------------------------------------------------- ChunkTableCtl

bool ChunkTableCtl::Init() {
  chunk_table_ = chunk_table_pool_->NewObject();
  return chunk_table_ != nullptr;
}

void ChunkTableCtl::Delete() {
  if (chunk_table_ == nullptr) return;
  chunk_table_pool_->DeleteObject(chunk_table_);
  chunk_table_ = nullptr;
}

uint64_t ChunkTableCtl::GetTableSize() const {
  if (chunk_table_ == nullptr) return 0;
  uint64_t n = 0;
  for (uint32_t i = 1; i < kChunkIdTableEntries; ++i) {
    // A chunk id of 0 marks a free entry, which works because SetChunk turns id 0 away before it
    // reaches the table. Three ids in use give a result of 24.
    if (chunk_table_->ChunkIdAt(static_cast<ChunkIndex>(i)) != 0) ++n;
  }
  return n * 8;
}

// -------------------------------------------- RegionLbaCkDeduplicationCache

bool RegionLbaCkDeduplicationCache::Init() { return lba_ctl_.Init() && chunk_ctl_.Init(); }

// True also covers a block that is deliberately not cached; false means that the chunk-id table
// refused the reference or that the item could not be written.
bool RegionLbaCkDeduplicationCache::SetChunk(const PutEntry& entry, WriteBehavior /*behavior*/) {
  const uint32_t lba = entry.lba;
  const uint64_t chunk_id = entry.chunk_id;
  if (chunk_id == 0) {
    // A block in no chunk has no location to cache; the LBA's older one
    // must not stay.
    TLOG_LIMIT(slot_logger, warning, kRegionWarnLogLimit.interval_s, kRegionWarnLogLimit.max,
               "FullCache region:{} lba: {} block without chunk location, not cached.", region_sn_, lba);
    ResetNotCached(lba);
    return true;
  }
  // Block 70,000, for example, would be stored as 4,464.
  if (entry.chunk_lba > kMaxCachedChunkLba) {
    // Keeping the low 16 bits would answer with another block of the chunk.
    TLOG_LIMIT(slot_logger, warning, kRegionWarnLogLimit.interval_s, kRegionWarnLogLimit.max,
               "FullCache region:{} lba: {} chunk_id: {} chunk_lba: {} beyond the cached block numbers, not cached.",
               region_sn_, lba, chunk_id, entry.chunk_lba);
    ResetNotCached(lba);
    return true;
  }
  ChunkIdTable* table = chunk_ctl_.table();
  ChunkIndex idx = INVALID_CHUNK_ID_IDX;
  // The new reference first, so that a block set again over itself keeps
  // its entry.
  const bool got = table->SetChunkIdToTable(chunk_id, &idx);
  TLOG_DEBUG(slot_logger,
             "FullCache region:{} lba: {} chunk_id: {} get chunk_id_idx from chunk table: {} has got space ? : {}",
             region_sn_, lba, chunk_id, idx, got ? 1 : 0);
  // With index 0 (refused) the item goes back to not cached.
  ChunkIndex old = INVALID_CHUNK_ID_IDX;
  const bool set = lba_ctl_.Set(lba, static_cast<uint16_t>(entry.chunk_lba), idx, &old);
  // The value of old fits each outcome. After a replacement it is the index the item held; for the
  // same chunk set again, the count has gone from 1 to 2 and returns to 1 here. If the item could
  // not be written, old equals idx and the reference just taken is dropped. If the LBA held
  // nothing, it is 0 and ignored.
  table->ReleaseChunkIdRef(old);
  return got && set;
}

bool RegionLbaCkDeduplicationCache::Find(uint32_t lba, CachedChunk* chunk) const {
  ChunkIndex idx = INVALID_CHUNK_ID_IDX;
  uint32_t chunk_lba = 0;
  if (!lba_ctl_.Get(lba, &chunk_lba, &idx)) return false;
  // The item's own reference keeps the entry from being freed and its index from being reused, so
  // the index still leads to the right id.
  const uint64_t chunk_id = chunk_ctl_.table()->ChunkIdAt(idx);
  chunk->chunk_id = chunk_id;
  chunk->chunk_lba = chunk_lba;
  TLOG_DEBUG(slot_logger, " FullCache region: {} lba: {} ChunkTable Get chunk_id is: {}", region_sn_, lba, chunk_id);
  return true;
}

void RegionLbaCkDeduplicationCache::Invalidate(const std::vector<uint32_t>& lbas) {
  for (const uint32_t lba : lbas) {
    ChunkIndex old = INVALID_CHUNK_ID_IDX;
    // If the item table cannot be attached, Set reports the index it was given, here 0, and
    // nothing is released. An LBA listed twice also gives 0 the second time, so its reference is
    // dropped once.
    lba_ctl_.Set(lba, 0xFFFF, INVALID_CHUNK_ID_IDX, &old);
    if (old != INVALID_CHUNK_ID_IDX) chunk_ctl_.table()->ReleaseChunkIdRef(old);
  }
}

void RegionLbaCkDeduplicationCache::ResetNotCached(uint32_t lba) {
  // Looking first keeps a block that cannot be cached from costing a 262,144-byte item table for
  // an LBA that holds nothing.
  if (lba_ctl_.ItemOf(lba).chunk_id_idx == INVALID_CHUNK_ID_IDX) return;
  // The range has its item table, so this cannot fail.
  ChunkIndex old = INVALID_CHUNK_ID_IDX;
  lba_ctl_.Set(lba, 0xFFFF, INVALID_CHUNK_ID_IDX, &old);
  if (old != INVALID_CHUNK_ID_IDX) chunk_ctl_.table()->ReleaseChunkIdRef(old);
}

// Gives back whole tables instead of dropping references one by one, as the pool resets the
// chunk-id table. The region object goes last, and no member may be used after that call.
// slot_pool_ must have been set before.
void RegionLbaCkDeduplicationCache::DeleteCache() {
  lba_ctl_.Delete();
  chunk_ctl_.Delete();
  TOLM_ASSERT(slot_pool_ != nullptr);
  slot_pool_->DeleteRegionInstance(this);
}

// ----------------------------------------------- SlotCkDeduplicationMemPool

SlotCkDeduplicationMemPool::SlotCkDeduplicationMemPool(ObjectPrtPool<RegionLbaCkDeduplicationCache>& region_pool,
                                                       InstancePool<DirTable<LbaCkDepItem>>& dir_table_pool,
                                                       InstancePool<ItemTable<LbaCkDepItem>>& sub_table_pool,
                                                       InstancePool<ChunkIdTable>& ck_table_pool, uint32_t n,
                                                       uint32_t m)
    : region_pool_(region_pool, n),
      dir_table_pool_(dir_table_pool, n),
      sub_table_pool_(sub_table_pool, m),
      ck_table_pool_(ck_table_pool, n) {}

// The region keeps pointers to these three table pools and gives its tables back through them, so
// this object must outlive the regions it hands out.
RegionFullCache* SlotCkDeduplicationMemPool::GetRegionInstance(RegionSN region_sn) {
  return region_pool_.NewObject(region_sn, &dir_table_pool_, &sub_table_pool_, &ck_table_pool_);
}

void SlotCkDeduplicationMemPool::DeleteRegionInstance(RegionFullCache* region) {
  // The interface takes the base type; a region cache of another kind gives null here and trips
  // the assertion instead of entering the wrong pool.
  auto* cache = dynamic_cast<RegionLbaCkDeduplicationCache*>(region);
  TOLM_ASSERT(cache != nullptr);
  // Its storage goes to the process-wide pool, not into the ring.
  region_pool_.DeleteObject(cache);
}

void SlotCkDeduplicationMemPool::Build() {
  if (sub_table_pool_.need_reserve()) sub_table_pool_.Reserve();
  if (region_pool_.need_reserve()) region_pool_.Reserve();
  if (dir_table_pool_.need_reserve()) dir_table_pool_.Reserve();
  if (ck_table_pool_.need_reserve()) ck_table_pool_.Reserve();
  // Computed after the refills, because all_cap_ is made from the alloc_num values that Reserve
  // changes.
  SetAllCap();
  SetUsedCap();
  TLOG_TRACE(slot_logger,
             " FullCache Reserved queue, region_pool_:  alloc num: {} used num {} ,dir_table_pool_ : alloc num {} "
             "used num {}, sub_table_pool_ : alloc num {} used num {} ,ck_table_pool_ : alloc num {} used num {}",
             region_pool_.alloc_num(), region_pool_.used_num(), dir_table_pool_.alloc_num(), dir_table_pool_.used_num(),
             sub_table_pool_.alloc_num(), sub_table_pool_.used_num(), ck_table_pool_.alloc_num(),
             ck_table_pool_.used_num());
}

void SlotCkDeduplicationMemPool::SetAllCap() {
  all_cap_ = region_pool_.alloc_num() * region_size_ + dir_table_pool_.alloc_num() * dir_table_size_ +
             sub_table_pool_.alloc_num() * sub_table_size_ + ck_table_pool_.alloc_num() * ck_table_size_;
}

// A snapshot: handing out a region or taking one back does not update used_cap_, so it is as old
// as the last call.
void SlotCkDeduplicationMemPool::SetUsedCap() {
  used_cap_ = region_pool_.used_num() * region_size_ + dir_table_pool_.used_num() * dir_table_size_ +
              sub_table_pool_.used_num() * sub_table_size_ + ck_table_pool_.used_num() * ck_table_size_;
}

}  // namespace zelbo::tolm::kv::qn::lbapage_cache
