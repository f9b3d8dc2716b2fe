// SlotDB: chunk lists ('G' region lists, 'H' GC lists, 'J' last GC list).
#include <rocksdb/write_batch.h>

#include "kv/communal/db/slot_catalog.h"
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

// Ids keep the given order and any duplicates. AppendListIds parses the same ChunkList message
// back, so a change to this encoding must keep stored lists readable.
std::string ChunkListValue(const std::vector<uint64_t>& chunk_ids) {
  slotdbpb::ChunkList list;
  list.mutable_chunk_id()->Reserve(static_cast<int>(chunk_ids.size()));
  for (uint64_t id : chunk_ids) list.add_chunk_id(id);
  return list.SerializeAsString();
}

// A list that does not parse would lose chunks if skipped: the whole read
// fails instead, and the caller decides.
bool AppendListIds(const rocksdb::Slice& key, const rocksdb::Slice& value, std::vector<uint64_t>* chunk_ids) {
  slotdbpb::ChunkList list;
  if (!list.ParseFromArray(value.data(), static_cast<int>(value.size()))) {
    TLOG_ERROR(slot_logger, "parse chunk list failed: key='{}' value='{}'", ToHex(key.ToString()),
               ToHex(value.ToString()));
    return false;
  }
  // Reached only once the whole value has parsed, so a damaged value adds none of its ids. New ids
  // go behind those of the keys read before.
  chunk_ids->insert(chunk_ids->end(), list.chunk_id().begin(), list.chunk_id().end());
  return true;
}

}  // namespace

// Appending means storing one more record, not rewriting an old one: the key is made of region,
// kind and seq. A second call with the same three replaces the first list, so the caller has to
// supply a fresh seq for each list it wants kept.
common::Error SlotDB::AppendChunkList(int64_t region_sn, int32_t kind, int64_t seq,
                                      const std::vector<uint64_t>& chunk_ids) {
  // Tested before the region number, so an empty list succeeds even for region 0.
  if (chunk_ids.empty()) return common::Error::NoError();
  if (region_sn < 1) return common::Error(kInvalidArgument);
  // The log's writes in these chunks may be acknowledged once this returns,
  // and replay finds a chunk only through its list: synced.
  return db_instance_->Put(kv::db::kSyncWriteOptions, catalog::RegionChunkListKey(region_sn, kind, seq),
                           ChunkListValue(chunk_ids));
}

common::Error SlotDB::AppendChunkList(int64_t seq, const std::map<int64_t, std::vector<uint64_t>>& lists) {
  if (lists.empty()) return common::Error::NoError();
  kv::db::WriteBatch batch;
  for (const auto& [region_sn, chunk_ids] : lists) {
    if (chunk_ids.empty()) continue;
    // Returns before the Write below, so one bad region drops the whole batch: {0: [7], 5: [8]}
    // stores nothing for region 5 either. An empty list is skipped first and is not refused,
    // whatever its region.
    if (region_sn < 1) return common::Error(kInvalidArgument);
    // A plain put: the key carries no version suffix.
    batch.Put(catalog::RegionChunkListKey(region_sn, 0, seq), ChunkListValue(chunk_ids)).PermitUncheckedError();
  }
  return db_instance_->Write(kv::db::kSyncWriteOptions, &batch);
}

// Ids are gathered in a local vector and handed over at the end, so on failure the caller's vector
// is unchanged and *max_seq stays 0.
common::Error SlotDB::ReadChunkList(int64_t region_sn, int32_t kind, std::vector<uint64_t>* chunk_ids,
                                    int64_t* max_seq) {
  *max_seq = 0;
  const std::string prefix = catalog::RegionChunkListPrefix(region_sn, kind);
  rocksdb::ReadOptions ro = ReadOpts();
  ro.prefix_same_as_start = true;
  int64_t highest = 0;
  bool parsed = true;
  std::vector<uint64_t> found;
  common::Error err = db_instance_->Iterate(ro, prefix, [&](rocksdb::Iterator* it) {
    for (; it->Valid(); it->Next()) {
      const rocksdb::Slice key = it->key();
      // Keys come in sorted order, so the first one outside this region and kind ends the scan.
      if (key.size() < catalog::kChunkListKindPrefixBytes || !key.starts_with(prefix)) break;
      kv::db::StringReader reader(key.data(), key.size());
      int64_t region = 0;
      int32_t key_kind = 0;
      int64_t seq = 0;
      // Skips the one-byte key type, then reads region, kind and seq in key order; only seq is
      // used further on.
      if (!reader.Seekg(1) || !reader.Read(&region) || !reader.Read(&key_kind) || !reader.Read(&seq)) continue;
      if (!AppendListIds(key, it->value(), &found)) {
        // The callback returns nothing, so a parse failure leaves through this flag. It is tested
        // ahead of the iteration's own result, which need not show the failure.
        parsed = false;
        return;
      }
      // Lists with seq 3 and 8 give 8, the value reported through *max_seq.
      if (highest <= 0 || highest < seq) highest = seq;
    }
  });
  if (!parsed) return common::Error(error::kErrorKvParseMessageFailed);
  err = slotdb_util::ScanResult(err);
  if (!err.ok()) return err;
  chunk_ids->insert(chunk_ids->end(), found.begin(), found.end());
  *max_seq = highest;
  return err;
}

// Works as ReadChunkList does, but the prefix covers the region's GC lists as a whole and no key
// is decoded, so no sequence number is reported.
common::Error SlotDB::ReadGCChunkList(int64_t region_sn, std::vector<uint64_t>* chunk_ids) {
  const std::string prefix = catalog::RegionKey(catalog::kRegionGcChunkListPrefix, region_sn);
  rocksdb::ReadOptions ro = ReadOpts();
  ro.prefix_same_as_start = true;
  bool parsed = true;
  std::vector<uint64_t> found;
  common::Error err = db_instance_->Iterate(ro, prefix, [&](rocksdb::Iterator* it) {
    for (; it->Valid() && it->key().starts_with(prefix); it->Next()) {
      if (!AppendListIds(it->key(), it->value(), &found)) {
        parsed = false;
        return;
      }
    }
  });
  if (!parsed) return common::Error(error::kErrorKvParseMessageFailed);
  err = slotdb_util::ScanResult(err);
  if (!err.ok()) return err;
  chunk_ids->insert(chunk_ids->end(), found.begin(), found.end());
  return err;
}

common::Error SlotDB::ReadLastGCChunkList(int64_t region_sn, std::vector<uint64_t>* chunk_ids) {
  std::string value;
  common::Error err =
      db_instance_->Get(kv::db::kDefaultReadOptions, catalog::RegionLastGcChunkListKey(region_sn), &value);
  // No record counts as success and leaves *chunk_ids as it was, so the caller cannot tell it from
  // a stored empty list.
  if (err.Code() == kNotFound) return common::Error::NoError();
  if (err.Code() != 0) return err;
  slotdbpb::ChunkList list;
  if (!list.ParseFromString(value)) {
    TLOG_ERROR(slot_logger, "parse region={} last gc chunk list failed: value='{}'", region_sn, ToHex(value));
    return common::Error(error::kErrorKvParseMessageFailed);
  }
  for (uint64_t id : list.chunk_id()) TLOG_DEBUG(gc_logger, "{}", id);
  chunk_ids->insert(chunk_ids->end(), list.chunk_id().begin(), list.chunk_id().end());
  return common::Error::NoError();
}

}  // namespace zelbo::tolm::kv::qn
