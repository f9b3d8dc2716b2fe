// SlotDB: region records ('@', 'A', 'E', 'O', 'P', 'R'), region listings,
// compaction and deletion of block-index entries.
#include <rocksdb/write_batch.h>

#include "kv/communal/db/slot_catalog.h"
#include "kv/quarnode/cache/index_cache.h"
#include "kv/quarnode/log_limits.h"
#include "kv/quarnode/metaindex/meta_runtime.h"
#include "kv/quarnode/slot/data_index_batch.h"
#include "kv/quarnode/slot/db_instance.h"
#include "kv/quarnode/slot/slot_db.h"
#include "kv/quarnode/slot/slot_db_util.h"
#include "kv/tolmdb/db/db.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn {

namespace catalog = communal::db;
using slotdb_util::kInvalidArgument;
using slotdb_util::kNotFound;
using slotdb_util::ToHex;

namespace {

// Marks a meta deleted: an existing deleted state keeps its place, any
// other state is replaced.
void MarkDeleted(slotdbpb::RegionMeta* meta) { meta->mutable_deleted()->set_deleted(true); }

// A region's records are not in its log, so replay cannot rebuild them:
// each is on the disk before the write returns. They are few and rare.
const rocksdb::WriteOptions& kRecordWrite = kv::db::kSyncWriteOptions;

// The record goes in whole and replaces what the key held, so callers must pass a complete
// message. The key arrives already built, which is why each writer checks region_sn before
// calling.
template <typename Record>
common::Error PutRecord(DBInstance* db, const std::string& key, const Record& record) {
  return db->Put(kRecordWrite, key, record.SerializeAsString());
}

// A version kept as a CheckPointVersion record under `key`; 0 when there is
// none. `what` names it in the log line of a record that does not parse.
common::Error ReadVersionRecord(DBInstance* db, const rocksdb::ReadOptions& ro, const std::string& key,
                                const char* what, int64_t region_sn, int64_t* version) {
  *version = 0;
  std::string value;
  common::Error err = db->Get(ro, key, &value);
  // No record counts as success with version 0, so a caller cannot tell a missing record from a
  // stored 0.
  if (err.Code() == kNotFound) return common::Error::NoError();
  if (err.Code() != 0) return common::Error(err.Code());
  slotdbpb::CheckPointVersion record;
  // `*version` is assigned only after a good parse, so on any error it still holds the 0 set at
  // the top.
  if (!record.ParseFromString(value)) {
    TLOG_ERROR(slot_logger, "parse region {} failed: region={}, value='{}", what, region_sn, ToHex(value));
    return common::Error(error::kErrorKvParseMessageFailed);
  }
  *version = record.version();
  return common::Error::NoError();
}

}  // namespace

// --------------------------------------------------------------- writes

common::Error SlotDB::WriteRegionMeta(const slotdbpb::RegionMeta& meta) {
  // Region numbers start at 1. Zero and negative values are refused before a key is built from
  // them.
  if (meta.region_sn() < 1) return common::Error(kInvalidArgument);
  return PutRecord(db_instance_.get(), catalog::RegionMetaKey(meta.region_sn()), meta);
}

common::Error SlotDB::WriteRegionsMeta(const std::vector<slotdbpb::RegionMeta>& metas) {
  return WriteRegionsMeta(metas, {});
}

// Puts the metas and any raised version records into one batch, so a region's new meta and its
// version reach the disk together or not at all. `versions` pairs with `metas` by index; when it
// is empty, no version record is read or written.
common::Error SlotDB::WriteRegionsMeta(const std::vector<slotdbpb::RegionMeta>& metas,
                                       const std::vector<int64_t>& versions) {
  if (metas.empty()) return common::Error::NoError();
  // The loop below walks `versions` but indexes `metas`, so a longer `versions` would read past
  // the end of `metas`.
  TOLM_ASSERT(versions.empty() || versions.size() == metas.size());
  kv::db::WriteBatch batch;
  for (size_t i = 0; i < versions.size(); ++i) {
    // Checked here because the version record is read next, and again in the second loop because
    // this one does not run when `versions` is empty.
    if (metas[i].region_sn() < 1) return common::Error(kInvalidArgument);
    if (common::Error err = RaiseRegionVersionRecord(metas[i].region_sn(), versions[i], &batch); !err.ok()) {
      TLOG_ERROR(slot_logger, "region={}: read version record: err={}", metas[i].region_sn(), err);
      // Returning here leaves the database untouched: the batch is only in memory until the Write
      // at the end.
      return err;
    }
  }
  for (const auto& meta : metas) {
    if (meta.region_sn() < 1) return common::Error(kInvalidArgument);
    rocksdb::Status s = batch.Put(catalog::RegionMetaKey(meta.region_sn()), meta.SerializeAsString());
    if (!s.ok()) {
      common::Error err = common::Error::WithMessage(static_cast<int>(s.code()), s.ToString().c_str());
      TLOG_ERROR(slot_logger, "db err={}", err);
      return err;
    }
  }
  return db_instance_->Write(kRecordWrite, &batch);
}

// Marks the caller's own metas, so they stay marked even if the write fails. The records are kept
// with a deleted state; removing a key is DeleteRegionMeta's work.
common::Error SlotDB::WriteRegionsMetaDeleted(std::vector<slotdbpb::RegionMeta>& metas) {
  for (auto& meta : metas) MarkDeleted(&meta);
  return WriteRegionsMeta(metas);
}

common::Error SlotDB::WriteRegionMetaDeleted(slotdbpb::RegionMeta& meta) {
  // Works on a copy, so the caller's meta keeps its state, unlike the vector form above.
  slotdbpb::RegionMeta copy = meta;
  MarkDeleted(&copy);
  return WriteRegionMeta(copy);
}

// Reads the stored meta first so that the deleted record keeps its other fields. A region without
// a meta gives kErrorSSRegionNotFound, and no record is created for it.
common::Error SlotDB::WriteRegionMetaDeleted(int64_t region_sn) {
  slotdbpb::RegionMeta meta;
  common::Error err = ReadRegionMeta(region_sn, &meta);
  if (err.Code() != 0) {
    TLOG_ERROR(slot_logger, "Read RegionMeta err={}", err);
    return err;
  }
  // Already marked: repeating the call succeeds and saves a synced write.
  if (meta.state_case() == slotdbpb::RegionMeta::kDeleted) return common::Error::NoError();
  return WriteRegionMetaDeleted(meta);
}

// Removes the meta key alone. The region's version, checkpoint, capacity, rollback and base LBA
// records have keys of their own and stay.
common::Error SlotDB::DeleteRegionMeta(int64_t region_sn) {
  if (region_sn < 1) return common::Error(kInvalidArgument);
  return db_instance_->Delete(kRecordWrite, catalog::RegionMetaKey(region_sn));
}

// Stores the version as given, even when it is lower than the stored one. RaiseRegionVersionRecord
// is the form that only moves it up.
common::Error SlotDB::WriteRegionVersion(int64_t region_sn, int64_t version) {
  if (region_sn < 1) return common::Error(kInvalidArgument);
  slotdbpb::CheckPointVersion record;
  record.set_version(version);
  return PutRecord(db_instance_.get(), catalog::RegionVersionKey(region_sn), record);
}

// Adds a put to `batch` only if `version` is above the stored one. With 5 stored, 7 is added while
// 5 and 3 add nothing; with no record the stored value reads as 0, so 1 is the lowest version
// added. The comparison is with the database, not with puts already waiting in the batch. The
// caller checks region_sn and writes the batch.
common::Error SlotDB::RaiseRegionVersionRecord(int64_t region_sn, int64_t version, kv::db::WriteBatch* batch) {
  int64_t stored = 0;
  common::Error err = ReadRegionVersion(region_sn, &stored);
  // One exit for two cases: a failed read returns its error, and a version that is not higher
  // returns `err`, which is then a success.
  if (!err.ok() || version <= stored) return err;
  slotdbpb::CheckPointVersion record;
  record.set_version(version);
  rocksdb::Status status = batch->Put(catalog::RegionVersionKey(region_sn), record.SerializeAsString());
  TOLM_ASSERT(status.ok());
  return err;
}

common::Error SlotDB::WriteCheckPoint(int64_t region_sn, const slotdbpb::CheckPoint& checkpoint) {
  if (region_sn < 1) return common::Error(kInvalidArgument);
  return PutRecord(db_instance_.get(), catalog::RegionCheckPointKey(region_sn), checkpoint);
}

// The checkpoint and its version go in one batch, so a crash cannot leave one new and the other
// old. Two separate puts would allow that. The version is set as given, without comparing it to
// the stored one.
common::Error SlotDB::WriteCheckInfo(int64_t region_sn, const slotdbpb::CheckPoint& checkpoint, int64_t version) {
  if (region_sn < 1) return common::Error(kInvalidArgument);
  slotdbpb::CheckPointVersion record;
  record.set_version(version);
  rocksdb::WriteBatch batch;
  // The put statuses are dropped on purpose; PermitUncheckedError keeps RocksDB builds that assert
  // on unread statuses from failing here.
  batch.Put(catalog::RegionCheckPointKey(region_sn), checkpoint.SerializeAsString()).PermitUncheckedError();
  batch.Put(catalog::RegionVersionKey(region_sn), record.SerializeAsString()).PermitUncheckedError();
  return db_instance_->Write(kRecordWrite, &batch);
}

common::Error SlotDB::WriteVersionCapacity(int64_t region_sn, const qnslotdbpb::VersionCapacity& capacity) {
  if (region_sn < 1) return common::Error(kInvalidArgument);
  return PutRecord(db_instance_.get(), catalog::RegionVersionCapacityKey(region_sn), capacity);
}

common::Error SlotDB::WriteRegionRollbackInfo(int64_t region_sn, const qnslotdbpb::RollbackInfo& info) {
  if (region_sn < 1) return common::Error(kInvalidArgument);
  return PutRecord(db_instance_.get(), catalog::RegionRollbackKey(region_sn), info);
}

// Replaces the whole stored set rather than adding to it. The LBAs are stored in ascending order,
// as std::set yields them, and an empty set still writes a record.
common::Error SlotDB::WriteBaseLbas(int64_t region_sn, const std::set<uint32_t>& lbas) {
  if (region_sn < 1) return common::Error(kInvalidArgument);
  slotdbpb::BaseLba record;
  record.mutable_lbas()->Reserve(static_cast<int>(lbas.size()));
  for (uint32_t lba : lbas) record.add_lbas(lba);
  return PutRecord(db_instance_.get(), catalog::RegionBaseLbaKey(region_sn), record);
}

// ---------------------------------------------------------------- reads

common::Error SlotDB::ReadRegionMeta(int64_t region_sn, slotdbpb::RegionMeta* meta) {
  const std::string key = catalog::RegionMetaKey(region_sn);
  // Rate limited, since this read can be called in bursts.
  TLOG_LIMIT(slot_logger, info, kBurstLogLimit.interval_s, kBurstLogLimit.max, "region={} key='{}'", region_sn,
             ToHex(key));
  std::string value;
  common::Error err = db_instance_->Get(ReadOpts(), key, &value);
  // A missing meta means the region is unknown, so the plain not-found code becomes a region error
  // that callers can act on.
  if (err.Code() == kNotFound) return common::Error(error::kErrorSSRegionNotFound);
  if (err.Code() != 0) return err;
  // After a failed parse `meta` may be partly filled, so use it only when the call succeeds.
  if (!meta->ParseFromString(value)) {
    TLOG_ERROR(slot_logger, "parse region={} meta failed: value='{}", region_sn, ToHex(value));
    return common::Error(error::kErrorKvParseMessageFailed);
  }
  return common::Error::NoError();
}

// Returns 0 with success for a region that has no version record, which RaiseRegionVersionRecord
// relies on to write the first one.
common::Error SlotDB::ReadRegionVersion(int64_t region_sn, int64_t* version) {
  return ReadVersionRecord(db_instance_.get(), ReadOpts(), catalog::RegionVersionKey(region_sn), "version", region_sn,
                           version);
}

common::Error SlotDB::ReadRegionCopiedAbove(int64_t region_sn, int64_t* version) {
  return ReadVersionRecord(db_instance_.get(), ReadOpts(), catalog::RegionCopiedAboveKey(region_sn), "copied version",
                           region_sn, version);
}

common::Error SlotDB::ReadCheckPoint(int64_t region_sn, slotdbpb::CheckPoint* checkpoint) {
  std::string value;
  common::Error err = db_instance_->Get(ReadOpts(), catalog::RegionCheckPointKey(region_sn), &value);
  if (err.Code() == kNotFound) {
    // A region without a checkpoint is normal and reads as an empty one. The clear matters when
    // the caller passes in a message that was used before.
    checkpoint->Clear();
    return common::Error::NoError();
  }
  if (err.Code() != 0) return common::Error(err.Code());
  if (!checkpoint->ParseFromString(value)) {
    TLOG_ERROR(slot_logger, "parse checkpoint failed: region={}, value='{}", region_sn, ToHex(value));
    return common::Error(error::kErrorKvParseMessageFailed);
  }
  return common::Error::NoError();
}

common::Error SlotDB::ReadVersionCapacity(int64_t region_sn, qnslotdbpb::VersionCapacity* capacity) {
  std::string value;
  common::Error err = db_instance_->Get(ReadOpts(), catalog::RegionVersionCapacityKey(region_sn), &value);
  // Unlike a checkpoint, a missing capacity record is an error, and is reported as a missing
  // region.
  if (err.Code() == kNotFound) return common::Error(error::kErrorSSRegionNotFound);
  if (err.Code() != 0) return err;
  if (!capacity->ParseFromString(value)) {
    TLOG_ERROR(slot_logger, "parse version capacity failed: region={}, value='{}", region_sn, ToHex(value));
    return common::Error(error::kErrorKvParseMessageFailed);
  }
  return common::Error::NoError();
}

common::Error SlotDB::ReadRegionRollbackInfo(int64_t region_sn, qnslotdbpb::RollbackInfo* info) {
  std::string value;
  common::Error err = db_instance_->Get(ReadOpts(), catalog::RegionRollbackKey(region_sn), &value);
  // Not-found is passed on unchanged here, so the caller can tell "no rollback record" from other
  // failures.
  if (err.Code() != 0) return err;
  if (!info->ParseFromString(value)) {
    TLOG_ERROR(slot_logger, "parse region rollback info failed: region={}, value='{}", region_sn, ToHex(value));
    return common::Error(error::kErrorKvParseMessageFailed);
  }
  return common::Error::NoError();
}

common::Error SlotDB::ReadBaseLbas(int64_t region_sn, std::set<uint32_t>* lbas) {
  std::string value;
  common::Error err = db_instance_->Get(ReadOpts(), catalog::RegionBaseLbaKey(region_sn), &value);
  if (err.Code() != 0) return err;
  slotdbpb::BaseLba record;
  if (!record.ParseFromString(value)) {
    TLOG_ERROR(slot_logger, "parse BaseLba failed: region={}, value='{}", region_sn, ToHex(value));
    return common::Error(error::kErrorKvParseMessageFailed);
  }
  // Adds to the caller's set without clearing it: entries already there stay and duplicates merge.
  // Pass an empty set to get just the stored LBAs.
  lbas->insert(record.lbas().begin(), record.lbas().end());
  return common::Error::NoError();
}

// ------------------------------------------------------------- listings

namespace {

const std::string& RegionMetaScanPrefix() {
  // Built once and kept for the life of the program, so both scans can hold a reference to it.
  static const std::string prefix(1, catalog::kRegionMetaPrefix);
  return prefix;
}

bool ReadRegionOfKey(const rocksdb::Slice& key, int64_t* region_sn) {
  kv::db::StringReader reader(key.data(), key.size());
  // Skips the one-byte prefix and decodes the region number behind it. Returns false if the key is
  // too short for either step.
  return reader.Seekg(1) && reader.Read(region_sn);
}

}  // namespace

// Takes the numbers from the keys without looking at the values, so regions marked deleted are
// listed too, as are those whose meta does not parse. Results are appended, and those gathered
// before a failed scan stay in the vector.
common::Error SlotDB::ListRegion(std::vector<int64_t>* regions) {
  rocksdb::ReadOptions ro = ReadOpts();
  ro.prefix_same_as_start = true;
  const std::string& prefix = RegionMetaScanPrefix();
  common::Error err = db_instance_->Iterate(ro, prefix, [&](rocksdb::Iterator* it) {
    // The callback never seeks, so it counts on Iterate having placed the iterator at `prefix`.
    // The starts_with test ends the scan at the first key of another record kind.
    for (; it->Valid() && it->key().starts_with(prefix); it->Next()) {
      int64_t region_sn = 0;
      if (ReadRegionOfKey(it->key(), &region_sn)) regions->push_back(region_sn);
    }
  });
  return slotdb_util::ScanResult(err);
}

// A damaged record is logged and skipped so that it does not hide the other regions. The list can
// therefore be shorter than ListRegion's even when the call succeeds. Metas marked deleted are
// included.
common::Error SlotDB::ListRegionMeta(std::vector<slotdbpb::RegionMeta>* metas) {
  rocksdb::ReadOptions ro = ReadOpts();
  ro.prefix_same_as_start = true;
  const std::string& prefix = RegionMetaScanPrefix();
  common::Error err = db_instance_->Iterate(ro, prefix, [&](rocksdb::Iterator* it) {
    for (; it->Valid() && it->key().starts_with(prefix); it->Next()) {
      int64_t region_sn = 0;
      if (!ReadRegionOfKey(it->key(), &region_sn)) {
        TLOG_WARN(slot_logger, "read region_sn from iter key='{}' failed", ToHex(it->key().ToString()));
        continue;
      }
      // Zero bytes are a valid encoding of a default protobuf message, so without this test an
      // empty value could parse and add a blank meta.
      if (it->value().empty()) {
        TLOG_WARN(slot_logger, "region={} meta value empty.", region_sn);
        continue;
      }
      slotdbpb::RegionMeta meta;
      // Parses straight from the iterator's memory, which is valid only until the next step, so
      // the meta must be complete before Next() runs.
      if (!meta.ParseFromArray(it->value().data(), static_cast<int>(it->value().size()))) {
        TLOG_WARN(slot_logger, "parse region={} meta failed", region_sn);
        continue;
      }
      metas->push_back(std::move(meta));
    }
  });
  return slotdb_util::ScanResult(err);
}

// ---------------------------------------------------------- block index

common::Error SlotDB::RegionCompactVersion(int64_t region_sn, int64_t version_begin, int64_t version_end, int* count) {
  if (region_sn < 1) return common::Error(kInvalidArgument);
  const std::string prefix = catalog::RegionKey(catalog::kRegionDataIndexPrefix, region_sn);
  // The slice points into `prefix` and does not own the bytes, so the string has to outlive the
  // compaction call.
  rocksdb::Slice p(prefix);
  return db_instance_->CompactVersionRange(&p, version_begin, version_end, count);
}

// Hands the deletion to the general executor and reports through `callback`. Bad or empty input,
// and a refused post, are handled on the calling thread before this returns, so the caller must
// not hold a lock that `callback` takes.
void SlotDB::DeleteDataIndex(int64_t region_sn, uint64_t io_worker, std::multimap<uint32_t, int64_t> entries,
                             std::function<void(const common::Error&)> callback) {
  if (region_sn < 1) {
    callback(common::Error(kInvalidArgument));
    return;
  }
  if (entries.empty()) {
    callback(common::Error::NoError());
    return;
  }
  // The task holds its own copies of the database and cache handles instead of `this`, so it does
  // not touch the SlotDB when it runs later. It is mutable because it moves `entries` and
  // `callback` out, which also means it can run only once.
  auto task = [region_sn, io_worker, entries = std::move(entries), callback, db = db_instance_,
               cache = index_cache_]() mutable {
    DeleteDataIndexBatch(region_sn, io_worker, std::move(entries), std::move(callback), 0, db, cache);
  };
  meta_runtime::Task t(std::move(task));
  // `t` is run below if the post is refused, so PostGeneral has to leave it intact whenever it
  // returns false.
  if (!meta_runtime::PostGeneral(std::move(t))) {
    // The deletion is owed its outcome: run it here rather than drop it.
    TLOG_WARN(slot_logger, "region={} index deletion runs inline: executor refused it", region_sn);
    t();
  }
}

}  // namespace zelbo::tolm::kv::qn
