// The chunk-deduplicating kind of region cache: each distinct chunk id of a
// region is kept once, with a reference count, in the region's chunk-id
// table; an LBA holds a 16-bit index into that table and the 16-bit block
// number, 4 bytes instead of 10. The price: 65,535 chunk ids per region and
// 32,768 references per chunk id. With its per-slot pool.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kv/quarnode/cache/full_cache_ctl.h"
#include "kv/quarnode/cache/full_cache_multilevelarray.h"
#include "kv/quarnode/cache/full_cache_resource.h"

namespace zelbo::tolm::kv::qn::lbapage_cache {

// Index into a chunk-id table; 0 is never handed out and means "none".
using ChunkIndex = uint16_t;
inline constexpr ChunkIndex INVALID_CHUNK_ID_IDX = 0;
inline constexpr uint32_t kChunkIdTableEntries = 65536;

struct LbaCkDepItem {
  ChunkIndex chunk_id_idx = INVALID_CHUNK_ID_IDX;  // 0: nothing cached for the LBA
  uint16_t chunk_lba = 0xFFFF;                     // the block's number in its chunk
};
static_assert(sizeof(LbaCkDepItem) == 4);
static_assert(sizeof(DirTable<LbaCkDepItem>) == 32768);
static_assert(sizeof(ItemTable<LbaCkDepItem>) == 262144);

// Packed: never bind a reference to a field.
#pragma pack(push, 1)
struct ChunkItem {
  uint64_t chunk_id = 0;   // 0 in a free entry
  uint16_t ref_count = 0;  // LBA items naming the entry
};
#pragma pack(pop)
static_assert(sizeof(ChunkItem) == 10);

// One bit per chunk index, in 64-bit words; a set bit marks a free index.
class ChunkIndexBits {
 public:
  static constexpr uint32_t kWords = kChunkIdTableEntries / 64;

  bool test(uint32_t idx) const { return ((words_[idx / 64] >> (idx % 64)) & 1) != 0; }
  void set(uint32_t idx) { words_[idx / 64] |= uint64_t{1} << (idx % 64); }
  void reset(uint32_t idx) { words_[idx / 64] &= ~(uint64_t{1} << (idx % 64)); }
  uint64_t word(uint32_t w) const { return words_[w]; }

 private:
  uint64_t words_[kWords];
};

// A region's chunk ids with their reference counts. Made in its initial
// state by its pool (every index but 0 free, nothing mapped) and reset by it
// when given back.
class ChunkIdTable {
 public:
  ChunkIdTable();
  ChunkIdTable(const ChunkIdTable&) = delete;
  ChunkIdTable& operator=(const ChunkIdTable&) = delete;

  // The index mapped to `chunk_id`, or 0.
  ChunkIndex GetInUsedChunkIndex(uint64_t chunk_id) const;
  ChunkIndex GetChunkIndex(uint64_t chunk_id) const { return GetInUsedChunkIndex(chunk_id); }
  // Takes a free index: the next one above the one handed out last, else
  // from the start. 0 when none is free.
  ChunkIndex AllocateChunkIndex();
  // Entry `idx` holds `chunk_id` with one reference; an id already mapped
  // keeps its old mapping.
  void CreateChunkItem(ChunkIndex idx, uint64_t chunk_id);
  // Takes one reference on `chunk_id`, entering it when new; writes its
  // index to `idx` (0 on failure). False when the table is full or the id
  // has 32,768 references.
  bool SetChunkIdToTable(uint64_t chunk_id, ChunkIndex* idx);
  // Drops one reference; the last frees the entry and its index. Index 0 is
  // ignored.
  void ReleaseChunkIdRef(ChunkIndex idx);
  // Unmaps the entry's chunk id and empties the entry.
  void ClearChunkItem(ChunkIndex idx);
  // Marks an index in use as free.
  void ReleaseChunkIndex(ChunkIndex idx);
  uint16_t GetLeftCkIdxNum() const { return left_idx_num_; }

  // A copy of entry `idx`.
  ChunkItem ItemAt(ChunkIndex idx) const { return chunk_items_[idx]; }
  uint64_t ChunkIdAt(ChunkIndex idx) const { return ChunkItem{chunk_items_[idx]}.chunk_id; }
  bool IsFree(ChunkIndex idx) const { return used_slot_bit_.test(idx); }
  size_t MappedNum() const { return chunk_index_map_.size(); }
  ChunkIndex hint() const { return hint_; }

 private:
  ChunkItem chunk_items_[kChunkIdTableEntries];
  absl::flat_hash_map<uint64_t, ChunkIndex> chunk_index_map_;
  ChunkIndexBits used_slot_bit_;
  // The index handed out last.
  ChunkIndex hint_ = INVALID_CHUNK_ID_IDX;
  uint16_t left_idx_num_ = kChunkIdTableEntries - 1;
};

// The region's LBA items.
class LbaTableCtl {
 public:
  using LbaTable = TwoLevelArray<LbaCkDepItem, unsigned int>;

  LbaTableCtl(RegionSN region_sn, SubInstancePool<DirTable<LbaCkDepItem>>* dir_table_pool,
              SubInstancePool<ItemTable<LbaCkDepItem>>* item_table_pool)
      : region_sn_(region_sn), lba_table_(dir_table_pool, item_table_pool) {}

  // Takes the directory table.
  bool Init();
  // True, with `idx` and `chunk_lba` set, when `lba` is cached.
  bool Get(uint32_t lba, uint32_t* chunk_lba, ChunkIndex* idx) const;
  // Writes (`idx`, `chunk_lba`) into the item, or the default item when
  // `idx` is 0; the item's previous index goes to `old_idx`. False when no
  // item table can be had: the item is unchanged and `old_idx` is `idx`,
  // so the caller's release drops the reference it took for it.
  bool Set(uint32_t lba, uint16_t chunk_lba, ChunkIndex idx, ChunkIndex* old_idx);
  // Gives the item tables, then the directory table, back.
  void Delete() { lba_table_.ReleaseTables(); }

  LbaCkDepItem ItemOf(uint32_t lba) const { return lba_table_[lba]; }
  const LbaTable& lba_table() const { return lba_table_; }

 private:
  RegionSN region_sn_;
  LbaTable lba_table_;
};

// The region's chunk-id table and where it came from.
class ChunkTableCtl {
 public:
  ChunkTableCtl(RegionSN region_sn, SubInstancePool<ChunkIdTable>* chunk_table_pool)
      : region_sn_(region_sn), chunk_table_pool_(chunk_table_pool) {}

  bool Init();
  // Gives the table back (its pool resets it); nothing when it has none.
  void Delete();
  // 8 bytes per chunk id in the table.
  uint64_t GetTableSize() const;

  ChunkIdTable* table() const { return chunk_table_; }
  RegionSN region_sn() const { return region_sn_; }

 private:
  RegionSN region_sn_;
  ChunkIdTable* chunk_table_ = nullptr;
  SubInstancePool<ChunkIdTable>* chunk_table_pool_;  // not owned
};

class RegionLbaCkDeduplicationCache : public RegionFullCache {
 public:
  RegionLbaCkDeduplicationCache(RegionSN region_sn, SubInstancePool<DirTable<LbaCkDepItem>>* dir_table_pool,
                                SubInstancePool<ItemTable<LbaCkDepItem>>* item_table_pool,
                                SubInstancePool<ChunkIdTable>* chunk_table_pool)
      : RegionFullCache(region_sn),
        lba_ctl_(region_sn, dir_table_pool, item_table_pool),
        chunk_ctl_(region_sn, chunk_table_pool) {}

  // Takes the directory table, then the chunk-id table.
  bool Init() override;
  bool SetChunk(const PutEntry& entry, WriteBehavior behavior) override;
  void Prefetch(uint32_t lba) const override { lba_ctl_.lba_table().Prefetch(lba); }
  bool Find(uint32_t lba, CachedChunk* chunk) const override;
  // Items back to their default, references released. Attaches the item
  // table of an LBA's range when it is missing.
  void Invalidate(const std::vector<uint32_t>& lbas) override;
  void DeleteCache() override;
  void TrimCache() override {}
  uint64_t GetLbaTableSize() const override { return 0; }
  uint64_t GetLbaTableCap() const override { return 0; }
  uint64_t GetChunkTableSize() const override { return 0; }
  uint64_t GetChunkTableCap() const override { return 0; }
  uint64_t GetCacheCap() const override { return 0; }
  uint64_t GetCacheSize() const override { return 0; }

  const LbaTableCtl& lba_ctl() const { return lba_ctl_; }
  const ChunkTableCtl& chunk_ctl() const { return chunk_ctl_; }

 private:
  // Drops what `lba` holds, and its reference, without taking an item
  // table.
  void ResetNotCached(uint32_t lba);

  LbaTableCtl lba_ctl_;
  ChunkTableCtl chunk_ctl_;
};

class SlotCkDeduplicationMemPool : public SlotFullCacheMemPool {
 public:
  using RegionPool = SubObjectPrtPool<RegionLbaCkDeduplicationCache>;
  using DirPool = SubInstancePool<DirTable<LbaCkDepItem>>;
  using SubTablePool = SubInstancePool<ItemTable<LbaCkDepItem>>;
  using CkTablePool = SubInstancePool<ChunkIdTable>;

  static constexpr uint64_t kDirTableSize = 134217728;
  static constexpr uint64_t kSubTableSize = 262144;
  static constexpr uint64_t kCkTableSize = 524288;

  // Keeps up to `n` region caches, directory tables and chunk-id tables and
  // `m` item tables in reserve; takes nothing now (the first Build fills the
  // rings). Throws std::bad_alloc when a ring's storage cannot be had.
  SlotCkDeduplicationMemPool(ObjectPrtPool<RegionLbaCkDeduplicationCache>& region_pool,
                             InstancePool<DirTable<LbaCkDepItem>>& dir_table_pool,
                             InstancePool<ItemTable<LbaCkDepItem>>& sub_table_pool,
                             InstancePool<ChunkIdTable>& ck_table_pool, uint32_t n, uint32_t m);

  RegionFullCache* GetRegionInstance(RegionSN region_sn) override;
  void DeleteRegionInstance(RegionFullCache* region) override;
  uint64_t GetRegionPUsedNum() const override { return region_pool_.used_num(); }
  uint64_t GetDirTableUsedNum() const override { return dir_table_pool_.used_num(); }
  uint64_t GetSubTableUsedNum() const override { return sub_table_pool_.used_num(); }
  bool RegionNeedReserve() const override {
    return region_pool_.need_reserve() || dir_table_pool_.need_reserve() || ck_table_pool_.need_reserve();
  }
  bool TableNeedReserve() const override { return sub_table_pool_.need_reserve(); }
  void Build() override;
  void SetAllCap() override;
  void SetUsedCap() override;
  void SetCachedCap() override { cached_cap_ = 0; }

  const RegionPool& region_pool() const { return region_pool_; }
  const DirPool& dir_table_pool() const { return dir_table_pool_; }
  const SubTablePool& sub_table_pool() const { return sub_table_pool_; }
  const CkTablePool& ck_table_pool() const { return ck_table_pool_; }
  uint64_t region_size() const { return region_size_; }

 private:
  RegionPool region_pool_;
  DirPool dir_table_pool_;
  SubTablePool sub_table_pool_;
  CkTablePool ck_table_pool_;
  // Bytes each item counts for in the capacity figures.
  const uint64_t region_size_ = sizeof(RegionLbaCkDeduplicationCache);
  const uint64_t dir_table_size_ = kDirTableSize;
  const uint64_t sub_table_size_ = kSubTableSize;
  const uint64_t ck_table_size_ = kCkTableSize;
};

}  // namespace zelbo::tolm::kv::qn::lbapage_cache
