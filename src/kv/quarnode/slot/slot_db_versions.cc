// SlotDB: GC version marks ('B'), per-LBA versions and recovery of the
// block index ('D'), GC check records ('L'). None of these is in a region's
// log: the removal of marks and the recovery are synced, the check records
// are answered only after a flush.
#include <rocksdb/write_batch.h>

#include <algorithm>
#include <limits>
#include <map>

#include "kv/communal/db/slot_catalog.h"
#include "kv/quarnode/metaindex/meta_runtime.h"
#include "kv/quarnode/slot/db_instance.h"
#include "kv/quarnode/slot/slot_db.h"
#include "kv/quarnode/slot/slot_db_util.h"
#include "kv/tolmdb/db/db.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn {

namespace catalog = communal::db;
using slotdb_util::kInvalidArgument;

namespace {

// Region and LBA of a block-index user key.
bool ReadIndexUserKey(const rocksdb::Slice& user_key, int64_t* region, uint32_t* lba) {
  kv::db::StringReader reader(user_key.data(), user_key.size());
  return reader.Seekg(1) && reader.Read(region) && reader.Read(lba);
}

// A block-index entry of a region as the version scans take it.
struct IndexEntry {
  uint32_t lba = 0;
  int64_t version = 0;
};

enum class EntryRead { kTake, kSkip, kFailed };

// Reads the entry under `it` into *entry. kSkip for a deletion marker or a
// version `skip` holds (null: none); kFailed, with *error set, for a key that
// is not a block's or a value entry without value.
EntryRead ReadIndexEntry(const rocksdb::Iterator* it, int64_t region_sn, const VersionFilter* skip, IndexEntry* entry,
                         common::Error* error) {
  rocksdb::Slice user_key;
  uint64_t version = 0;
  kv::db::KeyType type;
  kv::db::VersionedSliceDecode(it->key(), &user_key, &version, &type);
  int64_t key_region = 0;
  if (!ReadIndexUserKey(user_key, &key_region, &entry->lba)) {
    *error = common::Error(error::kErrorSSBadRegionIndexKey);
    return EntryRead::kFailed;
  }
  if (type != kv::db::kKeyTypeValue) return EntryRead::kSkip;
  entry->version = static_cast<int64_t>(version);
  if (skip != nullptr && skip->contains(entry->version)) return EntryRead::kSkip;
  if (it->value().empty()) {
    *error = common::Error(error::kErrorSSBadRegionIndexValue);
    return EntryRead::kFailed;
  }
  TOLM_ASSERT(key_region == region_sn);
  return EntryRead::kTake;
}

}  // namespace

// ------------------------------------------------------- GC version marks

common::Error SlotDB::ListRegionGcVersion(int64_t region_sn, std::vector<int64_t>* versions) {
  const std::string prefix = catalog::RegionKey(catalog::kRegionGcVersionPrefix, region_sn);
  rocksdb::ReadOptions ro = ReadOpts();
  ro.prefix_same_as_start = true;
  common::Error err = db_instance_->Iterate(ro, prefix, [&](rocksdb::Iterator* it) {
    for (; it->Valid() && it->key().starts_with(prefix); it->Next()) {
      kv::db::StringReader reader(it->key().data(), it->key().size());
      int64_t region = 0;
      int64_t version = 0;
      if (reader.Seekg(1) && reader.Read(&region) && reader.Read(&version)) versions->push_back(version);
    }
  });
  return slotdb_util::ScanResult(err);
}

common::Error SlotDB::DeleteGcVersionRange(int64_t region_sn, int64_t from, int64_t to) {
  if (region_sn < 1) return common::Error(kInvalidArgument);
  const std::string begin = catalog::RegionGcVersionKey(region_sn, from);
  const std::string end = catalog::RegionGcVersionKey(region_sn, to);
  rocksdb::WriteBatch batch;
  rocksdb::Status status = batch.DeleteRange(begin, end);
  TOLM_ASSERT(status.ok());
  // Not in the log: synced, which takes the compaction of the marked versions
  // written before it to the disk as well; a lost removal would only repeat
  // that compaction, a removal kept without the compaction would skip it.
  return db_instance_->Write(kv::db::kSyncWriteOptions, &batch);
}

// ------------------------------------------------------------ versions

common::Error SlotDB::ListVersion(int64_t region_sn, uint32_t lba, const VersionFilter& filter,
                                  std::vector<int64_t>* versions) {
  const std::string start = catalog::RegionDataIndexVersionKey(region_sn, lba, 1, kv::db::kKeyTypeValue);
  // The last LBA's bound would wrap to LBA 0 of the same region: bound it by
  // the next region's range instead.
  const std::string upper = lba == std::numeric_limits<uint32_t>::max()
                                ? catalog::RegionKey(catalog::kRegionDataIndexPrefix,
                                                     static_cast<int64_t>(static_cast<uint64_t>(region_sn) + 1))
                                : catalog::RegionDataIndexVersionKey(region_sn, lba + 1, 0, kv::db::kKeyTypeValue);
  rocksdb::Slice upper_bound(upper);  // outlives the iterator
  rocksdb::ReadOptions ro = ReadOpts();
  ro.iterate_upper_bound = &upper_bound;

  common::Error error;
  common::Error err = db_instance_->Iterate(ro, start, [&](rocksdb::Iterator* it) {
    for (; it->Valid(); it->Next()) {
      IndexEntry entry;
      const EntryRead read = ReadIndexEntry(it, region_sn, &filter, &entry, &error);
      if (read == EntryRead::kFailed) return;
      if (read == EntryRead::kSkip) continue;
      if (entry.lba != lba) return;
      versions->push_back(entry.version);
    }
  });
  if (error.Code() != 0) {
    TLOG_ERROR(slot_logger, "kv err={}", error);
    return error;
  }
  return slotdb_util::ScanResult(err);
}

// ------------------------------------------------------------ recovery

void SlotDB::RecoveryVersionScan(rocksdb::Iterator* it, const std::string& prefix, common::Error* error,
                                 int64_t region_sn, int64_t recovery_version, kv::db::WriteBatch* batch,
                                 VersionBlocks* version_blocks, int64_t* valid_version) {
  for (; it->Valid() && it->key().starts_with(prefix); it->Next()) {
    IndexEntry entry;
    const EntryRead read = ReadIndexEntry(it, region_sn, nullptr, &entry, error);
    if (read == EntryRead::kFailed) return;
    if (read == EntryRead::kSkip) continue;
    const uint32_t lba = entry.lba;
    const int64_t version = entry.version;
    if (version <= recovery_version) {
      if (version > *valid_version) *valid_version = version;
      continue;
    }
    rocksdb::Status status = batch->Delete(it->key());
    TOLM_ASSERT(status.ok());
    slotdbpb::RegionBlock block;
    if (!block.ParseFromArray(it->value().data(), static_cast<int>(it->value().size()))) {
      // A corrupt record fails the recovery, which then writes nothing.
      *error = common::Error(error::kErrorSSBadRegionIndexValue);
      TLOG_ERROR(slot_logger, "RecoveryVersion bad value, region_sn={}, lba={}, version={}, err={}", region_sn, lba,
                 version, *error);
      return;
    }
    (*version_blocks)[lba] = std::make_pair(version, std::move(block));
  }
}

common::Error SlotDB::RecoveryVersion(int64_t region_sn, int64_t recovery_version, int64_t* lba_count,
                                      int64_t* valid_version) {
  if (region_sn < 1) return common::Error(kInvalidArgument);
  kv::db::WriteBatch batch;
  VersionBlocks version_blocks;
  common::Error scan_error;
  // The newest entry at or below the recovery version; 0: none.
  int64_t valid = 0;
  const std::string prefix = catalog::RegionKey(catalog::kRegionDataIndexPrefix, region_sn);
  rocksdb::ReadOptions ro = ReadOpts();
  ro.prefix_same_as_start = true;
  common::Error err = db_instance_->Iterate(ro, prefix, [&](rocksdb::Iterator* it) {
    RecoveryVersionScan(it, prefix, &scan_error, region_sn, recovery_version, &batch, &version_blocks, &valid);
  });
  if (valid > *valid_version) *valid_version = valid;
  if (scan_error.Code() != 0) {
    TLOG_ERROR(slot_logger, "RecoveryVersion error, region_sn={}, recovery_version={}, err={}", region_sn,
               recovery_version, scan_error);
    return scan_error;
  }
  err = slotdb_util::ScanResult(err);
  if (err.Code() != 0) {
    TLOG_ERROR(slot_logger, "RecoveryVersion iter error, region_sn={}, recovery_version={}, err={}", region_sn,
               recovery_version, err);
    return err;
  }
  if (valid < 1 && !version_blocks.empty()) {
    // Nothing to recover to: rewriting the newer blocks at version 0 would
    // hide them from every reader and lose the region's data. A region
    // without entries has nothing to lose and goes on.
    TLOG_WARN(slot_logger, "RecoveryVersion: region_sn={}, recovery_version={} has no entry at or below it", region_sn,
              recovery_version);
    return common::Error(kInvalidArgument);
  }
  if (recovery_scanned_) recovery_scanned_();
  if (version_blocks.empty()) {
    TLOG_WARN(slot_logger, "RecoveryVersion write: region_sn={}, recovery_version={} version_blocks empty", region_sn,
              recovery_version);
  }
  for (const auto& [lba, entry] : version_blocks) {
    const auto& [old_version, block] = entry;
    if (block.has_chunk()) {
      TLOG_INFO(slot_logger, "region_sn={}, lba={}, old_version={}, new_version={}, chunk_id={}, chunk_lba={}",
                region_sn, lba, old_version, valid, block.chunk().chunk_id(), block.chunk().chunk_lba());
    } else {
      TLOG_INFO(slot_logger, "region_sn={}, lba={}, version={}, new_version={}, chunk_id={}, chunk_lba={}", region_sn,
                lba, old_version, valid, 0, 0);
    }
    // Already-encoded key: the plain put, not the versioned one.
    rocksdb::Status status = batch.Put(catalog::RegionDataIndexVersionKey(region_sn, lba, valid, kv::db::kKeyTypeValue),
                                       block.SerializeAsString());
    TOLM_ASSERT(status.ok());
    ++*lba_count;
  }
  slotdbpb::CheckPointVersion record;
  record.set_version(recovery_version);
  rocksdb::Status status = batch.Put(catalog::RegionVersionKey(region_sn), record.SerializeAsString());
  TOLM_ASSERT(status.ok());

  TLOG_INFO(slot_logger, "RecoveryVersion write: region_sn={}, recovery_version={}, valid_version={}, lba_count={}",
            region_sn, recovery_version, valid, version_blocks.size());
  // The log still holds the entries removed here: replay would bring them
  // back, not the recovery. Synced before the console hears of it.
  err = db_instance_->Write(kv::db::kSyncWriteOptions, &batch);
  if (err.Code() != 0) {
    TLOG_ERROR(slot_logger, "RecoveryVersion write error, region_sn={}, recovery_version={}, err={}", region_sn,
               recovery_version, err);
  }
  return err;
}

// ------------------------------------------------------ GC check records

common::Error SlotDB::WriteGCCheckInfoAndFlush(const std::vector<GcCheckContext>& contexts) {
  kv::db::WriteBatch batch;
  auto callbacks = std::make_shared<std::vector<std::function<void(int32_t)>>>();
  std::map<int64_t, int64_t> raised;  // region -> version
  for (const auto& ctx : contexts) {
    if (ctx.region_sn < 1) return common::Error(kInvalidArgument);
    int64_t& version = raised[ctx.region_sn];
    version = std::max(version, ctx.region_version);
    slotdbpb::GcCheckInfo info;
    info.set_gc_level(ctx.job_level);
    info.set_slot_sn(ctx.slot);
    info.set_region_sn(ctx.region_sn);
    info.set_version(ctx.version);
    for (uint64_t id : ctx.chunk_ids) info.add_current_chunk_id(id);
    TLOG_INFO(slot_logger, "WriteGcCheckInfo slot={} region={} version={} job_level={}.", ctx.slot, ctx.region_sn,
              ctx.version, ctx.job_level);
    rocksdb::Status status = batch.Put(catalog::RegionGcCheckKey(ctx.region_sn, ctx.version), info.SerializeAsString());
    TOLM_ASSERT(status.ok());
    callbacks->push_back(ctx.callback);
  }
  for (const auto& [region_sn, version] : raised) {
    if (version < 1) continue;
    if (common::Error err = RaiseRegionVersionRecord(region_sn, version, &batch); !err.ok()) {
      TLOG_WARN(slot_logger, "WriteGcCheckInfo region={}: read version record: err={}", region_sn, err);
      return err;
    }
  }
  // Not synced: no callback runs before the forced flush below has put the
  // records (and the raised version) into the database's files.
  common::Error err = db_instance_->Write(kv::db::kDefaultWriteOptions, &batch);
  if (err.Code() != 0) return err;

  const int32_t slot = db_instance_->slot_sn();
  // A weak reference: the slot may close before the task runs.
  std::weak_ptr<SlotDB> weak = weak_from_this();
  auto task = [weak, slot, callbacks]() {
    std::shared_ptr<SlotDB> self = weak.lock();
    if (!self) {
      TLOG_WARN(slot_logger, "maybe flush slot={} failed: err={}", slot,
                common::Error(error::kErrorSSSlotAlreadyClosed));
      for (auto& cb : *callbacks) {
        if (cb) cb(-error::kErrorSSSlotAlreadyClosed);
      }
      return;
    }
    common::Error flush = self->MaybeFlush(true, false);
    if (flush.Code() != 0) {
      TLOG_WARN(slot_logger, "maybe flush slot={} failed: err={}", slot, flush);
      return;
    }
    for (auto& cb : *callbacks) {
      if (cb) cb(0);
    }
  };
  meta_runtime::Task t(std::move(task));
  if (!meta_runtime::PostSlotFlush(std::move(t))) {
    TLOG_ERROR(slot_logger, "execute flush callback failed");
    // The jobs must learn that their records are not known durable.
    for (auto& cb : *callbacks) {
      if (cb) cb(-error::kErrorSSSlotUnwritable);
    }
  }
  return err;
}

}  // namespace zelbo::tolm::kv::qn
