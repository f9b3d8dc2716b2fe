/*
 * Forwards one region's index operations to the slot database, putting region_sn_ in front of the
 * caller's arguments; WriteRegionMeta differs, as its record names the region itself. Stored reads
 * and writes hand back the slot database's error unchanged, while the cache changes discard its
 * result and answer 0. The two layer writes do more than forward: they store the index entries,
 * then the GC check records, and stop at the first error. Nothing here ties a database write to
 * the matching cache update, so their order is up to the caller.
 */
#include "kv/quarnode/slot/region_db.h"

#include <utility>

#include "kv/quarnode/region/region_index_put_entry.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn {

RegionDB::RegionDB(int64_t region_sn, std::shared_ptr<SlotDB> db) : region_sn_(region_sn), db_(std::move(db)) {}

// Reads one flag of the slot database, which MakeUnwritable turns. With no lock the answer may be
// out of date on return, so true does not promise that the next write succeeds.
bool RegionDB::TakesWrites() const {
  // Frozen by a move, never writable again on this server; a closed one is
  // the region's close to stop. Asked by every write: no lock.
  return !db_->IsFrozen();
}

// The sn in the record is not compared with region_sn_: a backend of region 7 given a record of
// region 8 writes region 8's metadata.
common::Error RegionDB::WriteRegionMeta(const slotdbpb::RegionMeta& meta) {
  TOLM_ASSERT(db_);
  return db_->WriteRegionMeta(meta);
}

common::Error RegionDB::ReadRegionMeta(slotdbpb::RegionMeta* meta) {
  TOLM_ASSERT(db_);
  return db_->ReadRegionMeta(region_sn_, meta);
}

// A region without a stored version is not an error: the tests get code 0 and version 0 for it.
common::Error RegionDB::ReadRegionVersion(int64_t* version) {
  TOLM_ASSERT(db_);
  return db_->ReadRegionVersion(region_sn_, version);
}

common::Error RegionDB::WriteRegionVersion(int64_t version) {
  TOLM_ASSERT(db_);
  return db_->WriteRegionVersion(region_sn_, version);
}

common::Error RegionDB::ReadCheckPoint(slotdbpb::CheckPoint* checkpoint) {
  TOLM_ASSERT(db_);
  return db_->ReadCheckPoint(region_sn_, checkpoint);
}

common::Error RegionDB::WriteCheckPoint(const slotdbpb::CheckPoint& checkpoint) {
  TOLM_ASSERT(db_);
  return db_->WriteCheckPoint(region_sn_, checkpoint);
}

// The checkpoint and the version go down in one call, not as a WriteCheckPoint followed by a
// WriteRegionVersion.
common::Error RegionDB::WriteCheckInfo(const slotdbpb::CheckPoint& checkpoint, int64_t version) {
  TOLM_ASSERT(db_);
  return db_->WriteCheckInfo(region_sn_, checkpoint, version);
}

// With chunk 5 in a list of kind 1 and chunk 6 in a list of kind 0 with sequence 2, this yields
// {6} and a max_seq of 2.
common::Error RegionDB::ReadChunkList(std::vector<uint64_t>* chunk_ids, int64_t* max_seq) {
  TOLM_ASSERT(db_);
  // Kind 0: the lists of the region's log.
  return db_->ReadChunkList(region_sn_, 0, chunk_ids, max_seq);
}

common::Error RegionDB::ReadGCChunkList(std::vector<uint64_t>* chunk_ids) {
  TOLM_ASSERT(db_);
  return db_->ReadGCChunkList(region_sn_, chunk_ids);
}

common::Error RegionDB::ReadLastGCChunkList(std::vector<uint64_t>* chunk_ids) {
  TOLM_ASSERT(db_);
  return db_->ReadLastGCChunkList(region_sn_, chunk_ids);
}

common::Error RegionDB::WriteRegionVersionBlocks(int64_t version, const object::VersionBlocks& blocks) {
  TOLM_ASSERT(db_);
  return db_->WriteRegionVersionBlocks(region_sn_, version, blocks);
}

// The point supplies the version, chunk, LSN and GC contexts, but its own blocks are not read
// here: entries must be the messages made from the same layer, or the index and the GC records
// would speak of different blocks.
common::Error RegionDB::WriteBlockIndex(const Point& point, const region::PointBlocks& entries) {
  TOLM_ASSERT(point);
  TOLM_ASSERT(db_);
  common::Error err = db_->WriteDataIndex(region_sn_, entries, point->max_version, point->chunk_id, point->max_lsn);
  // A GC check record says its chunks' entries are durable: never before
  // they are.
  if (!err.ok() || point->gc_check_contexts.empty()) return err;
  // A layer with GC contexts but no entries gets here too, since an empty index write answers ok.
  // After a failed one the contexts' callbacks are not called; the returned error is the answer.
  return db_->WriteGCCheckInfoAndFlush(point->gc_check_contexts);
}

// Stores the same records as WriteBlockIndex given ToPointBlocks of the layer, but builds the
// messages one at a time while the slot database takes them, so no second map of the whole layer
// is made.
common::Error RegionDB::WriteLayerIndex(const Point& point) {
  TOLM_ASSERT(point);
  TOLM_ASSERT(db_);
  const region::LayerBlocks& blocks = point->blocks;
  // The size passed must equal the number of calls to each; it does because both come from the
  // same map, which must not change during the write.
  common::Error err = db_->WriteDataIndex(
      region_sn_, blocks.size(),
      [&blocks](SlotDB::IndexEntryFn each) {
        // Overwritten for the next block, so each has to be done with the message when it returns,
        // and ToBlock has to leave nothing of the previous block in it.
        slotdbpb::RegionBlock message;
        for (const auto& [key, block] : blocks) {
          block.ToBlock(&message);
          each(key.first, key.second, message);
        }
      },
      point->max_version, point->chunk_id, point->max_lsn);
  // The same order as in WriteBlockIndex. A block without a case makes the index write answer -22,
  // and the GC record is then not stored.
  if (!err.ok() || point->gc_check_contexts.empty()) return err;
  return db_->WriteGCCheckInfoAndFlush(point->gc_check_contexts);
}

// The 0 says nothing about whether the blocks were cached, here and in the other cache changes
// below; a caller that must know has to query the cache.
int RegionDB::InsertNewCache(int64_t version, const object::VersionBlocks& blocks, int64_t newest_stored) {
  (void)db_->InsertNewCache(region_sn_, version, blocks, newest_stored);
  return 0;
}

int RegionDB::UpdateCache(int64_t version, const region::PointBlocks& blocks) {
  (void)db_->UpdateCache(region_sn_, version, blocks);
  return 0;
}

int RegionDB::UpdateCacheBelowCopy(int64_t version, const region::PointBlocks& current,
                                   const region::PointBlocks& hidden, int64_t hidden_from) {
  (void)db_->UpdateCacheBelowCopy(region_sn_, version, current, hidden, hidden_from);
  return 0;
}

// Both arguments must describe the same blocks: caches that take the entries' form use entries,
// the others call the lambda for messages. The lambda refers to layer, so it must not be kept
// beyond the life of the caller's object.
int RegionDB::UpdateCacheFromLayer(int64_t version, const region::BlockIndexPoint& layer,
                                   const std::vector<lbapage_cache::PutEntry>& entries) {
  (void)db_->UpdateCache(region_sn_, version, entries, [&layer] { return region::ToPointBlocks(layer.blocks); });
  return 0;
}

int RegionDB::DeleteRegionCache() {
  (void)db_->DeleteRegionCache(region_sn_);
  return 0;
}

int RegionDB::InvalidateCache(const std::multimap<uint32_t, int64_t>& entries) {
  (void)db_->InvalidateCache(region_sn_, entries);
  return 0;
}

int RegionDB::InvalidateCacheVersion(int64_t first_version, int64_t end_version) {
  (void)db_->InvalidateCacheVersion(region_sn_, first_version, end_version);
  return 0;
}

// Unlike the cache changes, this passes the cache's answer on. A count of 0 or a null out answers
// 0 without a lookup; LBA 1 with count 2 asks for the range from 1 up to, not including, 3.
int RegionDB::QueryCacheBlockIndex(uint32_t lba, int64_t version, uint32_t count, object::VersionBlocks* out) {
  TOLM_ASSERT(db_);
  return db_->QueryCacheBlockIndex(region_sn_, lba, version, count, out);
}

common::Error RegionDB::ReadBlockIndex(uint32_t lba, int64_t version, uint32_t count, const VersionFilter& filter,
                                       object::VersionBlocks* out, int64_t* newest) {
  return db_->ReadBlockIndex(region_sn_, lba, version, count, filter, out, newest);
}

common::Error RegionDB::ReadBlockIndexLimit(uint32_t lba, int64_t version, int64_t limit, const VersionFilter& filter,
                                            object::VersionBlocks* out) {
  return db_->ReadBlockIndexLimit(region_sn_, lba, version, limit, filter, out);
}

// The entries are moved down because the deletion goes on in executor jobs after this returns.
// 4001 entries run as batches of 2000, 2000 and 1 with one callback at the end. An empty set is
// answered before the call returns, so the caller must not hold a lock that its callback takes.
void RegionDB::DeleteDataIndex(uint64_t io_worker, std::multimap<uint32_t, int64_t> entries,
                               std::function<void(const common::Error&)> callback) {
  db_->DeleteDataIndex(region_sn_, io_worker, std::move(entries), std::move(callback));
}

// No old location is passed, unlike in ModifyDataIndex, whose relocations name both the new and
// the old block.
common::Error RegionDB::UpdateDataIndex(uint32_t lba, int64_t version, uint64_t chunk_id, uint32_t chunk_lba) {
  return db_->UpdateDataIndex(region_sn_, lba, version, chunk_id, chunk_lba);
}

common::Error RegionDB::ListVersion(uint32_t lba, const VersionFilter& filter, std::vector<int64_t>* versions) {
  return db_->ListVersion(region_sn_, lba, filter, versions);
}

common::Error RegionDB::RecoveryVersion(int64_t recovery_version, int64_t* lba_num, int64_t* valid_version) {
  return db_->RecoveryVersion(region_sn_, recovery_version, lba_num, valid_version);
}

common::Error RegionDB::ModifyDataIndex(const std::vector<IndexRelocation>& relocations) {
  return db_->ModifyDataIndex(region_sn_, relocations);
}

// Changes the cached copy, apart from ModifyDataIndex on the stored one. A full cache holding
// another block than the relocation's old one keeps what it has, so a late relocation cannot
// overwrite a newer entry.
int RegionDB::ModifyCache(const std::vector<IndexRelocation>& relocations) {
  (void)db_->ModifyCache(region_sn_, relocations);
  return 0;
}

// Needs stored metadata: without it the answer is -13153 and no record is made. Marking a deleted
// region again answers 0.
common::Error RegionDB::MarkDeleted() {
  TOLM_ASSERT(db_);
  return db_->WriteRegionMetaDeleted(region_sn_);
}

// Reaches the cache alone; the version that ReadRegionVersion returns stays as it was.
void RegionDB::SetLatestVersionToCache(int64_t version) { db_->SetRegionLatestVersionToCache(region_sn_, version); }

common::Error RegionDB::ReadVersionCapacity(qnslotdbpb::VersionCapacity* capacity) {
  TOLM_ASSERT(db_);
  return db_->ReadVersionCapacity(region_sn_, capacity);
}

common::Error RegionDB::WriteVersionCapacity(const qnslotdbpb::VersionCapacity& capacity) {
  TOLM_ASSERT(db_);
  return db_->WriteVersionCapacity(region_sn_, capacity);
}

common::Error RegionDB::ReadBaseLbas(std::set<uint32_t>* lbas) {
  TOLM_ASSERT(db_);
  return db_->ReadBaseLbas(region_sn_, lbas);
}

common::Error RegionDB::WriteBaseLbas(const std::set<uint32_t>& lbas) {
  TOLM_ASSERT(db_);
  return db_->WriteBaseLbas(region_sn_, lbas);
}

common::Error RegionDB::ComputerVersionCapacity(const std::set<int64_t>& versions, int64_t* count) {
  TOLM_ASSERT(db_);
  return db_->ComputerVersionCapacity(region_sn_, versions, count);
}

common::Error RegionDB::ComputerVersionCapacityWithBaseLba(const std::set<int64_t>& versions,
                                                           const std::set<uint32_t>& base_lbas, int64_t* count) {
  TOLM_ASSERT(db_);
  return db_->ComputerVersionCapacityWithBaseLba(region_sn_, versions, base_lbas, count);
}

common::Error RegionDB::ComputerVersionRangeValidLba(std::map<int64_t, int64_t>* version_counts, int64_t* count) {
  TOLM_ASSERT(db_);
  return db_->ComputerVersionRangeValidLba(region_sn_, version_counts, count);
}

common::Error RegionDB::ComputerVersionRangeValidLba(int64_t start_version, int64_t end_version, int64_t* count) {
  TOLM_ASSERT(db_);
  return db_->ComputerVersionRangeValidLba(region_sn_, start_version, end_version, count);
}

common::Error RegionDB::ComputerTotalLba(int64_t* count) {
  TOLM_ASSERT(db_);
  return db_->ComputerRegionTotalLba(region_sn_, count);
}

common::Error RegionDB::ReadRegionRollbackVersionBlocks(int64_t rollback_version, const VersionFilter& filter,
                                                        object::VersionBlocks* out) {
  TOLM_ASSERT(db_);
  return db_->ReadRegionRollbackVersionBlocks(region_sn_, rollback_version, filter, out);
}

common::Error RegionDB::WriteRegionRollbackVersionData(int64_t new_version, const object::VersionBlocks& blocks) {
  TOLM_ASSERT(db_);
  return db_->WriteRegionRollbackVersionData(region_sn_, new_version, blocks);
}

common::Error RegionDB::RegionCompactVersion(int64_t first_version, int64_t last_version, int32_t* count) {
  TOLM_ASSERT(db_);
  return db_->RegionCompactVersion(region_sn_, first_version, last_version, count);
}

common::Error RegionDB::DiffRegionVersion(int64_t source_version, int64_t target_version, uint32_t lba, uint32_t count,
                                          std::set<uint32_t>* lbas) {
  TOLM_ASSERT(db_);
  return db_->DiffRegionVersion(region_sn_, source_version, target_version, lba, count, lbas);
}

common::Error RegionDB::QueryIndexByChunk(uint64_t chunk_id, object::Locations* locations) {
  return db_->QueryRegionIndexByChunk(region_sn_, chunk_id, locations);
}

common::Error RegionDB::QueryMinLocation(int64_t version, object::DataLocation* location) {
  return db_->QueryRegionMinLocation(region_sn_, version, location);
}

common::Error RegionDB::QuerySingleVersionMinLocation(int64_t version, object::DataLocation* location) {
  return db_->QueryRegionMinLocationSingleVersion(region_sn_, version, location);
}

common::Error RegionDB::QueryMaxLocation(int64_t version, object::DataLocation* location) {
  return db_->QueryRegionMaxLocation(region_sn_, version, location);
}

common::Error RegionDB::QuerySingleVersionMaxLocation(int64_t version, object::DataLocation* location) {
  return db_->QueryRegionMaxLocationSingleVersion(region_sn_, version, location);
}

common::Error RegionDB::CountLBAs(int64_t version, std::map<int64_t, std::set<uint32_t>>* version_lbas) {
  return db_->CountRegionLBAs(region_sn_, version, version_lbas);
}

common::Error RegionDB::ReadRollbackInfo(qnslotdbpb::RollbackInfo* info) {
  return db_->ReadRegionRollbackInfo(region_sn_, info);
}

common::Error RegionDB::WriteRollbackInfo(const qnslotdbpb::RollbackInfo& info) {
  return db_->WriteRegionRollbackInfo(region_sn_, info);
}

}  // namespace zelbo::tolm::kv::qn
