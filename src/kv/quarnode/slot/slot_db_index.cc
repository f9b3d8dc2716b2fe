// SlotDB: the block index ('D'): range reads, writes and clears.
//
// Every version of one LBA sits next to the others, oldest first, so a
// forward scan that keeps the last entry it accepts per LBA ends with the
// newest visible one; no read looks anything up per entry.
#include <rocksdb/write_batch.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "kv/communal/db/slot_catalog.h"
#include "kv/quarnode/slot/db_instance.h"
#include "kv/quarnode/slot/slot_db.h"
#include "kv/quarnode/slot/slot_db_util.h"
#include "kv/tolmdb/db/db.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn {

namespace catalog = communal::db;
using slotdb_util::DecodeIndexKey;
using slotdb_util::IndexKey;
using slotdb_util::kInvalidArgument;
using slotdb_util::kNotFound;
using slotdb_util::NextRegionKey;
using slotdb_util::ParseBlock;

namespace {

// A block with no case set is stored as an empty value, which every later
// read of its range refuses: such a block is not written at all.
bool RefuseCaselessBlock(const char* op, int64_t region_sn, uint32_t lba, int64_t version,
                         const slotdbpb::RegionBlock& block) {
  if (block.block_case() != slotdbpb::RegionBlock::BLOCK_NOT_SET) return false;
  TLOG_WARN(slot_logger, "{} region={} lba={} version={}: block without case refused", op, region_sn, lba, version);
  return true;
}

// Adds the caller's missing LBAs from what a read found.
void MergeFound(int64_t region_sn, object::VersionBlocks&& found, object::VersionBlocks* blocks) {
  // try_emplace leaves an LBA the caller already holds as it is, whatever its version: a caller
  // holding LBA 5 at version 9 keeps it though the scan found version 4. Only LBAs really added
  // are logged.
  for (auto& [lba, entry] : found) {
    auto [it, inserted] = blocks->try_emplace(lba, std::move(entry));
    if (!inserted) continue;
    const auto& [version, block] = it->second;
    if (block.has_chunk()) {
      TLOG_DEBUG(slot_logger, "index in db region={} lba={} version={} chunk={{id: {}, lba: {}}}", region_sn, lba,
                 version, block.chunk().chunk_id(), block.chunk().chunk_lba());
    } else {
      TLOG_DEBUG(slot_logger, "index in db region={} lba={} version={} block case={}", region_sn, lba, version,
                 static_cast<int>(block.block_case()));
    }
  }
}

// The end of a read: a broken entry wins over the iterator's status;
// NotFound found nothing; only success delivers.
common::Error FinishRead(int64_t region_sn, const common::Error& scan_error, const common::Error& status,
                         object::VersionBlocks&& found, object::VersionBlocks* blocks) {
  // The scan callbacks return nothing, so a broken entry gets out only through scan_error, while
  // Iterate's own status may still say success. That is why it is tested first.
  if (!scan_error.ok()) {
    TLOG_ERROR(slot_logger, "kv err={}", scan_error);
    return scan_error;
  }
  if (status.Is(kNotFound)) return common::Error::NoError();
  if (!status.ok()) return status;
  MergeFound(region_sn, std::move(found), blocks);
  return common::Error::NoError();
}

// Only queues the deletes; nothing goes until the caller writes the batch. The index entries leave
// together with the region's version, checkpoint, copied-above and GC version records, so none of
// these is left describing entries that are gone.
void AddDataIndexClear(int64_t region_sn, kv::db::WriteBatch* batch) {
  // DeleteRange excludes its end key, so the end is the first key past this region and the
  // region's last LBA is still covered.
  rocksdb::Status status = batch->DeleteRange(catalog::RegionKey(catalog::kRegionDataIndexPrefix, region_sn),
                                              NextRegionKey(catalog::kRegionDataIndexPrefix, region_sn));
  TOLM_ASSERT(status.ok());
  status = batch->Delete(catalog::RegionVersionKey(region_sn));
  TOLM_ASSERT(status.ok());
  status = batch->Delete(catalog::RegionCheckPointKey(region_sn));
  TOLM_ASSERT(status.ok());
  status = batch->Delete(catalog::RegionCopiedAboveKey(region_sn));
  TOLM_ASSERT(status.ok());
  status = batch->DeleteRange(catalog::RegionKey(catalog::kRegionGcVersionPrefix, region_sn),
                              NextRegionKey(catalog::kRegionGcVersionPrefix, region_sn));
  TOLM_ASSERT(status.ok());
}

void AddRangeClear(char prefix, int64_t region_sn, kv::db::WriteBatch* batch) {
  rocksdb::Status status = batch->DeleteRange(catalog::RegionKey(prefix, region_sn), NextRegionKey(prefix, region_sn));
  TOLM_ASSERT(status.ok());
}

using slotdb_util::ChunkId;
using slotdb_util::ChunkLba;

}  // namespace

// ------------------------------------------------------------- reads

common::Error SlotDB::ReadBlockIndex(int64_t region_sn, uint32_t lba, int64_t version, uint32_t count,
                                     const VersionFilter& filter, VersionBlocks* blocks, int64_t* newest) {
  if (region_sn < 1 || count == 0 || blocks == nullptr) return common::Error(kInvalidArgument);
  constexpr uint64_t kLbaSpace = uint64_t{1} << 32;
  // The sum needs 64 bits. LBA 6 with count 4294967290 ends exactly at 2^32 and is allowed, as
  // that range includes the last LBA; LBA 5 with count 4294967295 ends at 2^32 + 4 and is refused.
  const uint64_t end_lba = uint64_t{lba} + count;
  // A 32-bit end would wrap below the start and read nothing as success.
  if (end_lba > kLbaSpace) return common::Error(kInvalidArgument);

  const std::string start = catalog::RegionDataIndexVersionKey(region_sn, lba, 1, kv::db::kKeyTypeValue);
  // Exclusive end: version 0 of the first LBA past the range, which sorts before that LBA's
  // versions from 1 up. When the range ends at 2^32 the cast would give LBA 0, a key before the
  // start, so the next region's key serves instead.
  const std::string end =
      end_lba == kLbaSpace
          ? NextRegionKey(catalog::kRegionDataIndexPrefix, region_sn)
          : catalog::RegionDataIndexVersionKey(region_sn, static_cast<uint32_t>(end_lba), 0, kv::db::kKeyTypeValue);
  rocksdb::Slice upper_bound(end);  // outlives the iterator
  rocksdb::ReadOptions ro = ReadOpts();
  ro.iterate_upper_bound = &upper_bound;

  common::Error scan_error;
  VersionBlocks found;
  int64_t newest_seen = 0;
  // Iterate hands over an iterator already placed at start; the callback only walks forward. A
  // plain return ends the scan, and it counts as a failure only if scan_error was set first.
  common::Error status = db_instance_->Iterate(ro, start, [&](rocksdb::Iterator* it) {
    for (; it->Valid(); it->Next()) {
      IndexKey key;
      if (!DecodeIndexKey(it->key(), &key)) {
        scan_error = common::Error(error::kErrorSSBadRegionIndexKey);
        return;
      }
      // Tested before the value is parsed: an entry of another type may carry an empty value,
      // which ParseBlock would refuse and so fail the whole read.
      if (key.type != kv::db::kKeyTypeValue) continue;
      // A filtered version is as good as absent: its value is not parsed and it does not count for
      // newest. With versions 2, 4 and 7 stored and 7 filtered, newest is 4.
      if (filter.contains(key.version)) continue;
      TOLM_ASSERT(key.region == region_sn);
      TOLM_ASSERT(key.lba >= lba);
      if (key.lba >= end_lba) return;
      // Taken before the comparison with version, so the caller learns of entries above its read
      // version: reading at version 5 over 2, 4 and 7 yields the block of 4 and a newest of 7.
      newest_seen = std::max(newest_seen, key.version);
      slotdbpb::RegionBlock block;
      if (!ParseBlock(it->value(), &block)) {
        scan_error = common::Error(error::kErrorSSBadRegionIndexValue);
        return;
      }
      if (block.has_chunk() && block.chunk().chunk_id() == 0) {
        TLOG_WARN(slot_logger, "region={} index_source={}", region_sn,
                  slotdbpb::RegionBlock::Chunk::Source_Name(block.chunk().source()));
      }
      if (key.version <= version) found[key.lba] = std::make_pair(key.version, std::move(block));
    }
  });
  common::Error err = FinishRead(region_sn, scan_error, status, std::move(found), blocks);
  // newest is 0 when the scan saw no unfiltered entry in the range, and keeps its old value after
  // an error.
  if (err.ok() && newest != nullptr) *newest = newest_seen;
  return err;
}

common::Error SlotDB::ReadBlockIndexLimit(int64_t region_sn, uint32_t lba, int64_t version, int64_t limit,
                                          const VersionFilter& filter, VersionBlocks* blocks) {
  // limit counts LBAs found in the database, not versions and not what the caller's map already
  // holds. A caller can page on by starting again past the last LBA it got.
  if (region_sn < 1 || limit < 1 || blocks == nullptr) return common::Error(kInvalidArgument);
  const std::string start = catalog::RegionDataIndexVersionKey(region_sn, lba, 1, kv::db::kKeyTypeValue);
  // No end LBA is known here, so no upper bound is set; the prefix test in the loop is what keeps
  // the scan from running into the next region.
  const std::string prefix = catalog::RegionKey(catalog::kRegionDataIndexPrefix, region_sn);
  rocksdb::ReadOptions ro = ReadOpts();

  common::Error scan_error;
  VersionBlocks found;
  common::Error status = db_instance_->Iterate(ro, start, [&](rocksdb::Iterator* it) {
    // The starting 0 is never compared: the stop test below needs a non-empty found, and by then
    // an accepted entry has set last_lba.
    uint32_t last_lba = 0;
    for (; it->Valid() && it->key().starts_with(prefix); it->Next()) {
      IndexKey key;
      if (!DecodeIndexKey(it->key(), &key)) {
        scan_error = common::Error(error::kErrorSSBadRegionIndexKey);
        return;
      }
      if (key.type != kv::db::kKeyTypeValue) continue;
      if (filter.contains(key.version)) continue;
      TOLM_ASSERT(key.region == region_sn);
      TOLM_ASSERT(key.lba >= lba);
      slotdbpb::RegionBlock block;
      if (!ParseBlock(it->value(), &block)) {
        scan_error = common::Error(error::kErrorSSBadRegionIndexValue);
        return;
      }
      if (!block.has_chunk() || block.chunk().chunk_id() == 0) {
        TLOG_DEBUG(slot_logger, "index in db is invalid region={} lba={}", region_sn, key.lba);
      }
      // Whole LBAs only: a full batch ends at the next LBA.
      if (static_cast<int64_t>(found.size()) >= limit && key.lba > last_lba) return;
      // An LBA whose versions are all too new adds nothing and does not use up the limit. With a
      // limit of 1 at version 4, an LBA holding just version 9 is passed and the scan goes on to
      // the next one.
      if (key.version <= version) found[key.lba] = std::make_pair(key.version, std::move(block));
      last_lba = key.lba;
    }
  });
  return FinishRead(region_sn, scan_error, status, std::move(found), blocks);
}

// ------------------------------------------------------------ writes

common::Error SlotDB::WriteDataIndex(int64_t region_sn, const indexcache::BlockByLbaVersion& entries, int64_t version,
                                     uint64_t chunk_id, int64_t lsn) {
  return WriteDataIndex(
      region_sn, entries.size(),
      [&entries](IndexEntryFn each) {
        for (const auto& [key, block] : entries) each(key.first, key.second, block);
      },
      version, chunk_id, lsn);
}

// Stores the entries and, for a positive version, the region's version record in one batch; the
// checkpoint follows in a write of its own. count must be nonzero exactly when walk delivers
// entries: 0 returns before walk runs, without version record or checkpoint.
common::Error SlotDB::WriteDataIndex(int64_t region_sn, size_t count, absl::FunctionRef<void(IndexEntryFn)> walk,
                                     int64_t version, uint64_t chunk_id, int64_t lsn) {
  if (region_sn < 1) return common::Error(kInvalidArgument);
  TLOG_DEBUG(slot_logger, "write region={} index: {} lba", region_sn, count);
  if (count == 0) return common::Error::NoError();

  kv::db::WriteBatch index_updates;
  // One buffer each for every entry's key and record: the batch copies them.
  std::string key;
  std::string value;
  // walk has no way to stop early. Once the flag is set the remaining entries fall through, so the
  // first refused block is the only one logged.
  bool refused = false;
  walk([&](uint32_t lba, int64_t entry_version, const slotdbpb::RegionBlock& block) {
    // The batch is dropped unwritten: nothing of it is stored.
    if (refused || RefuseCaselessBlock("write index", region_sn, lba, entry_version, block)) {
      refused = true;
      return;
    }
    catalog::RegionDataIndexVersionKeyInto(region_sn, lba, entry_version, kv::db::kKeyTypeValue, &key);
    block.SerializeToString(&value);
    rocksdb::Status status = index_updates.Put(key, value);
    TOLM_ASSERT(status.ok());
    if (block.has_chunk()) {
      TLOG_DEBUG(slot_logger, "region={} lba={} version={} block={{id: {}, lba: {}}}", region_sn, lba, entry_version,
                 block.chunk().chunk_id(), block.chunk().chunk_lba());
    } else {
      TLOG_DEBUG(slot_logger, "region={} lba={} version={} block case={}", region_sn, lba, entry_version,
                 static_cast<int>(block.block_case()));
    }
  });
  if (refused) return common::Error(kInvalidArgument);
  TOLM_ASSERT(index_updates.Count() > 0);
  // The record joins the same batch, so the version and its entries are stored or fail together.
  // Version 0 leaves the record alone.
  if (version > 0) {
    common::Error err = RaiseRegionVersionRecord(region_sn, version, &index_updates);
    if (!err.ok()) {
      TLOG_WARN(slot_logger, "write region={} index failed: read version record: err={}", region_sn, err);
      return err;
    }
  }

  common::Error err = db_instance_->Write(kv::db::kDefaultWriteOptions, &index_updates);
  if (!err.ok()) {
    TLOG_WARN(slot_logger, "write region={} index failed: lba count={} lsn={}, object chunk: {}, err={}", region_sn,
              count, lsn, chunk_id, err);
    return err;
  }
  TLOG_DEBUG(slot_logger, "write region={} index done: lba count={} lsn={}, object chunk: {}", region_sn, count, lsn,
             chunk_id);

  // Written after the entries so that a checkpoint is not stored for a batch that failed. If this
  // Put fails, the caller gets its error although the entries are already stored. Both a positive
  // LSN and a chunk id are needed; otherwise the old checkpoint stays.
  if (lsn > 0 && chunk_id != 0) {
    slotdbpb::CheckPoint checkpoint;
    checkpoint.set_chunk_id(chunk_id);
    checkpoint.set_lsn(lsn);
    return db_instance_->Put(kv::db::kDefaultWriteOptions, catalog::RegionCheckPointKey(region_sn),
                             checkpoint.SerializeAsString());
  }
  return common::Error::NoError();
}

// Every block is stored under the version argument; the version inside each map entry is ignored.
// Blocks held at 3, 5 and 8 and written with version 9 all become version 9 entries.
common::Error SlotDB::WriteRegionVersionBlocks(int64_t region_sn, int64_t version, const VersionBlocks& blocks) {
  TOLM_ASSERT(region_sn > 0);
  for (const auto& [lba, entry] : blocks) {
    if (RefuseCaselessBlock("write version blocks", region_sn, lba, version, entry.second)) {
      return common::Error(kInvalidArgument);
    }
  }
  kv::db::WriteBatch batch;
  // Entries above the region's version stay above blocks it writes below
  // them later: the region must know of them again after a restart, when
  // the copy's log records may lie before its checkpoint.
  int64_t region_version = 0;
  int64_t copied_above = 0;
  if (common::Error err = ReadRegionVersion(region_sn, &region_version); !err.ok()) return err;
  if (common::Error err = ReadRegionCopiedAbove(region_sn, &copied_above); !err.ok()) return err;
  // The record only rises. With the region at version 5 and the record at 9, a write at 7 leaves
  // it and one at 12 raises it to 12. It shares the batch with the blocks, so neither is stored
  // without the other.
  if (version > region_version && version > copied_above) {
    slotdbpb::CheckPointVersion record;
    record.set_version(version);
    rocksdb::Status status = batch.Put(catalog::RegionCopiedAboveKey(region_sn), record.SerializeAsString());
    TOLM_ASSERT(status.ok());
  }
  for (const auto& [lba, entry] : blocks) {
    const slotdbpb::RegionBlock& block = entry.second;
    TLOG_DEBUG(slot_logger, "region_sn={}, lba={}, version={}, chunk_id={}, chunk_lba={}, source={}", region_sn, lba,
               version, ChunkId(block), ChunkLba(block),
               block.has_chunk() ? static_cast<int>(block.chunk().source()) : 0);
    rocksdb::Status status = batch.Put(
        catalog::RegionDataIndexVersionKey(region_sn, lba, version, kv::db::kKeyTypeValue), block.SerializeAsString());
    TOLM_ASSERT(status.ok());
  }
  return db_instance_->Write(kv::db::kDefaultWriteOptions, &batch);
}

// Stores blocks as WriteRegionVersionBlocks does, all under the version argument, but neither
// reads nor raises the copied-above record.
common::Error SlotDB::WriteRegionRollbackVersionData(int64_t region_sn, int64_t version, const VersionBlocks& blocks) {
  TLOG_TRACE(slot_logger, "WriteRegionRollbackVersionData version_block.size={}", blocks.size());
  for (const auto& [lba, entry] : blocks) {
    if (RefuseCaselessBlock("write rollback data", region_sn, lba, version, entry.second)) {
      return common::Error(kInvalidArgument);
    }
  }
  TLOG_DEBUG(slot_logger, "WriteRegionRollbackVersionData version_block. start serialize data,  region={}, size={}",
             region_sn, blocks.size());
  kv::db::WriteBatch batch;
  for (const auto& [lba, entry] : blocks) {
    const slotdbpb::RegionBlock& block = entry.second;
    TLOG_DEBUG(slot_logger, "region_sn={}, lba={}, version={}, chunk_id={}, chunk_lba={}", region_sn, lba, version,
               ChunkId(block), ChunkLba(block));
    rocksdb::Status status = batch.Put(
        catalog::RegionDataIndexVersionKey(region_sn, lba, version, kv::db::kKeyTypeValue), block.SerializeAsString());
    TOLM_ASSERT(status.ok());
  }
  TLOG_DEBUG(slot_logger, "WriteRegionRollbackVersionData version_block, start write rollback db, region={}, size={}",
             region_sn, blocks.size());
  common::Error err = db_instance_->Write(kv::db::kDefaultWriteOptions, &batch);
  TLOG_DEBUG(slot_logger, "WriteRegionRollbackVersionData version_block, write rollback finish, region={}, size={}",
             region_sn, blocks.size());
  return err;
}

// Points index entries at their moved blocks by writing over the same (LBA, version) key.
// old_block is not compared with what is stored, and an entry that does not exist yet is created.
common::Error SlotDB::ModifyDataIndex(int64_t region_sn, const std::vector<IndexRelocation>& relocations) {
  if (region_sn < 1) return common::Error(kInvalidArgument);
  for (const auto& [lba, version, block, old_block] : relocations) {
    // The list comes from the GC server: a negative version would stop the
    // process in the key builder.
    if (version < 0) {
      TLOG_WARN(slot_logger, "modify index region={} lba={} version={}: negative version refused", region_sn, lba,
                version);
      return common::Error(kInvalidArgument);
    }
    if (RefuseCaselessBlock("modify index", region_sn, lba, version, block)) return common::Error(kInvalidArgument);
  }
  kv::db::WriteBatch batch;
  for (const auto& [lba, version, block, old_block] : relocations) {
    slotdbpb::RegionBlock moved = block;
    // The has_chunk test matters: mutable_chunk on a blank block would switch it to an empty chunk
    // and lose its content.
    if (moved.has_chunk()) moved.mutable_chunk()->set_source(slotdbpb::RegionBlock::Chunk::GC);
    rocksdb::Status status = batch.Put(
        catalog::RegionDataIndexVersionKey(region_sn, lba, version, kv::db::kKeyTypeValue), moved.SerializeAsString());
    TOLM_ASSERT(status.ok());
  }
  return db_instance_->Write(kv::db::kDefaultWriteOptions, &batch);
}

common::Error SlotDB::UpdateDataIndex(int64_t region_sn, uint32_t lba, int64_t version, uint64_t chunk_id,
                                      uint32_t chunk_lba) {
  // Reached from the console: a negative version would stop the process in
  // the key builder.
  if (version < 0) {
    TLOG_ERROR(slot_logger, "update index, bad version. region={},lba={},version={},chunk_id={},chunk_lba={}",
               region_sn, lba, version, chunk_id, chunk_lba);
    return common::Error(kInvalidArgument);
  }
  const std::string key = catalog::RegionDataIndexVersionKey(region_sn, lba, version, kv::db::kKeyTypeValue);
  std::string value;
  // Read only to make sure that the entry exists, so a mistyped LBA or version gets the Get error
  // instead of a new entry. The old value is not used.
  common::Error err = db_instance_->Get(ReadOpts(), key, &value);
  if (!err.ok()) {
    TLOG_ERROR(slot_logger, "update index, get err, region={},lba={},version={},chunk_id={},chunk_lba={},err={}",
               region_sn, lba, version, chunk_id, chunk_lba, err);
    return err;
  }
  // Built from nothing rather than from the stored block, so the old CRC and source do not survive
  // to describe another chunk.
  slotdbpb::RegionBlock block;
  block.mutable_chunk()->set_chunk_id(chunk_id);
  block.mutable_chunk()->set_chunk_lba(chunk_lba);
  block.mutable_chunk()->set_source(slotdbpb::RegionBlock::Chunk::REGION);
  err = db_instance_->Put(kv::db::kDefaultWriteOptions, key, block.SerializeAsString());
  if (!err.ok()) {
    TLOG_ERROR(slot_logger, "update index, put err. region={},lba={},version={},chunk_id={},chunk_lba={},err={}",
               region_sn, lba, version, chunk_id, chunk_lba, err);
  }
  return err;
}

// ------------------------------------------------------------ clears

common::Error SlotDB::ClearDataIndex(int64_t region_sn) {
  if (region_sn < 1) return common::Error(kInvalidArgument);
  kv::db::WriteBatch batch;
  AddDataIndexClear(region_sn, &batch);
  return db_instance_->Write(kv::db::kDefaultWriteOptions, &batch);
}

common::Error SlotDB::ClearRegionDataIndex(const std::vector<int64_t>& region_sns) {
  kv::db::WriteBatch batch;
  for (int64_t region_sn : region_sns) {
    // Region numbers below 1 are skipped, not refused: {5, -1, 0, 7} clears 5 and 7 in one batch
    // and succeeds.
    if (region_sn <= 0) continue;
    AddDataIndexClear(region_sn, &batch);
  }
  // Runs for an empty batch too, so even an empty list reports the error of a database that takes
  // no writes.
  return db_instance_->Write(kv::db::kDefaultWriteOptions, &batch);
}

// Leaves the block index and its version and checkpoint records alone; those go with
// ClearDataIndex, in a separate write.
common::Error SlotDB::ClearRegion(int64_t region_sn) {
  if (region_sn < 1) return common::Error(kInvalidArgument);
  kv::db::WriteBatch batch;
  rocksdb::Status status = batch.Delete(catalog::RegionMetaKey(region_sn));
  TOLM_ASSERT(status.ok());
  status = batch.Delete(catalog::RegionKey(catalog::kRegionQPrefix, region_sn));
  TOLM_ASSERT(status.ok());
  AddRangeClear(catalog::kRegionChunkListPrefix, region_sn, &batch);
  AddRangeClear(catalog::kRegionGcChunkListPrefix, region_sn, &batch);
  AddRangeClear(catalog::kRegionGcReleasedChunkListPrefix, region_sn, &batch);
  AddRangeClear(catalog::kRegionGcCheckPrefix, region_sn, &batch);
  status = batch.Delete(catalog::RegionGcInfoKey(region_sn));
  TOLM_ASSERT(status.ok());
  return db_instance_->Write(kv::db::kDefaultWriteOptions, &batch);
}

}  // namespace zelbo::tolm::kv::qn
