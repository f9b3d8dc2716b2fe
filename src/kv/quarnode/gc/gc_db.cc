/*
 * Stores and reads the garbage-collection records of a slot's regions as keys in its metadata
 * database. Chunk lists are serialized by one helper and keyed by region plus, where a region may
 * hold several, the list's first chunk id. Writes that must change several records together go
 * through a write batch, and the chunk-list writes share one mapping from status to answer code.
 * The delete-list read and the read of all GC information share one prefix scan and differ only in
 * the visitor that parses each entry.
 */
#include "kv/quarnode/gc/gc_db.h"

#include <rocksdb/iterator.h>

#include <string>
#include <utility>

#include "common/error.h"
#include "kv/communal/db/slot_catalog.h"
#include "kv/tolmdb/db/db.h"
#include "kv/tolmdb/db/versioned_key.h"
#include "slotdbpb.pb.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::gc {

namespace catalog = kv::communal::db;

namespace {

// Keeps the ids in the given order. An empty vector serializes to an empty string, which is still
// stored as a value, so a present but empty list differs from an absent key.
std::string ChunkListValue(const std::vector<uint64_t>& ids) {
  slotdbpb::ChunkList list;
  list.mutable_chunk_id()->Add(ids.begin(), ids.end());
  return list.SerializeAsString();
}

std::string UpperHex(const rocksdb::Slice& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Without the unsigned cast a byte from 0x80 up could be negative where char is signed and
    // index before the table. Byte 0x1E gives '1' then 'E'.
    auto c = static_cast<unsigned char>(bytes[i]);
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

// No GC record is in the region's log, so replay rebuilds none of them, and
// the GC server acts on each answer (moves on, deletes chunks): every write
// here is synced. They come a few per job.
const rocksdb::WriteOptions& kGcRecordWrite = kv::db::kSyncWriteOptions;

// A write's status as the GC server is answered with it: a slot moved away
// or closing has a closed or read-only handle here, any other failure is the
// record's (its text is in the log line).
int WriteResult(const rocksdb::Status& s, error::ErrorCode failed, const char* what, int64_t region_sn) {
  if (s.ok()) return 0;
  TLOG_ERROR(gc_logger, "{} failed: region={} status={}", what, region_sn, s.ToString());
  if (s.IsShutdownInProgress()) return -error::kErrorSSSlotAlreadyClosed;
  if (s.IsNotSupported()) return -error::kErrorSSSlotUnwritable;
  return -failed;
}

}  // namespace

// Failures skip WriteResult, so there is no log line, and apart from the closed database the
// caller gets the positive RocksDB code, for example 5 for an I/O error.
int GcDB::WriteGcInfo(int64_t region_sn, const slotserverpb::GcInfo& info) {
  rocksdb::Status s =
      meta_index_db_->Put(kGcRecordWrite, catalog::RegionGcInfoKey(region_sn), info.SerializeAsString());
  if (s.IsShutdownInProgress()) return -error::kErrorSSSlotAlreadyClosed;
  return static_cast<int>(s.code());
}

int GcDB::ReadGcInfo(int64_t region_sn, slotserverpb::GcInfo* info) {
  std::string value;
  rocksdb::Status s = meta_index_db_->Get(kv::db::kDefaultReadOptions, catalog::RegionGcInfoKey(region_sn), &value);
  // Tested before the parse because an absent record also leaves the value empty, and parsing that
  // would clear the caller's message.
  if (s.IsNotFound()) {
    TLOG_DEBUG(gc_logger, "gc info not find, region={}", region_sn);
    return kNotFound;
  }
  // After a failed read the value is empty, so the message ends cleared.
  if (s.IsShutdownInProgress()) return -error::kErrorSSSlotAlreadyClosed;
  if (!info->ParseFromString(value)) {
    TLOG_ERROR(gc_logger, "parse msg failed: region={}", region_sn);
    return error::kErrorKvParseMessageFailed;
  }
  // Other read failures surface only here: their empty value parses without error, so an I/O error
  // passes the check above and returns 5.
  return static_cast<int>(s.code());
}

int GcDB::AppendGcChunkList(int64_t region_sn, const std::vector<uint64_t>& chunk_ids) {
  if (region_sn <= 0 || chunk_ids.empty()) return 0;
  // The key takes the first id, not the smallest: {30, 10, 20} is stored under 30. A later list of
  // the region with the same first id overwrites this one.
  rocksdb::Status s = meta_index_db_->Put(kGcRecordWrite, catalog::RegionGcChunkListKey(region_sn, chunk_ids.front()),
                                          ChunkListValue(chunk_ids));
  return WriteResult(s, error::kErrorSSRecordGcChunkListFailed, "append gc chunk list", region_sn);
}

int GcDB::WriteGcLastChunkList(int64_t region_sn, const std::vector<uint64_t>& last_chunk_ids,
                               const std::vector<uint64_t>& delete_chunk_ids,
                               const std::vector<int32_t>& wal_list_seqs) {
  if (region_sn < 1) return kInvalidRegion;
  TLOG_INFO(gc_logger, "write GcLast chunkList size: {},region:{}", last_chunk_ids.size(), region_sn);
  kv::db::WriteBatch batch;
  batch.Put(catalog::RegionLastGcChunkListKey(region_sn), ChunkListValue(last_chunk_ids));
  if (!delete_chunk_ids.empty()) {
    batch.Put(catalog::RegionGcReleasedChunkListKey(region_sn, delete_chunk_ids.front()),
              ChunkListValue(delete_chunk_ids));
  }
  // The end key is exclusive and region numbers are stored big-endian, so for region 7 the range
  // runs up to the first possible key of region 8 and leaves that region alone.
  batch.DeleteRange(catalog::RegionKey(catalog::kRegionGcChunkListPrefix, region_sn),
                    catalog::RegionKey(catalog::kRegionGcChunkListPrefix, region_sn + 1));
  // The index is the log kind and the value the first sequence number to keep: {5, 0, 3} removes 0
  // to 4 of kind 0, nothing of kind 1 and 0 to 2 of kind 2.
  for (size_t k = 0; k < wal_list_seqs.size(); ++k) {
    // An empty or inverted range removes nothing; never hand one to the
    // database.
    if (wal_list_seqs[k] <= 0) continue;
    const auto kind = static_cast<int32_t>(k);
    batch.DeleteRange(catalog::RegionChunkListKey(region_sn, kind, 0),
                      catalog::RegionChunkListKey(region_sn, kind, static_cast<int64_t>(wal_list_seqs[k])));
  }
  rocksdb::Status s = meta_index_db_->Write(kGcRecordWrite, static_cast<rocksdb::WriteBatch*>(&batch));
  return WriteResult(s, error::kErrorSSRecordGcDeleteChunkListFailed, "write last gc chunk list", region_sn);
}

int GcDB::WriteDelChunkLegacy(int64_t region_sn, std::vector<uint64_t> chunk_ids) {
  if (region_sn < 1) return kInvalidRegion;
  TLOG_INFO(gc_logger, "write delete chunk legacy size: {}region:{}", chunk_ids.size(), region_sn);
  kv::db::WriteBatch batch;
  // Must come before the Put: a batch applies its operations in order, and the new list's key lies
  // inside this range, so the reverse order would delete it too.
  batch.DeleteRange(catalog::RegionKey(catalog::kRegionGcReleasedChunkListPrefix, region_sn),
                    catalog::RegionKey(catalog::kRegionGcReleasedChunkListPrefix, region_sn + 1));
  if (!chunk_ids.empty()) {
    batch.Put(catalog::RegionGcReleasedChunkListKey(region_sn, chunk_ids.front()), ChunkListValue(chunk_ids));
  }
  rocksdb::Status s = meta_index_db_->Write(kGcRecordWrite, static_cast<rocksdb::WriteBatch*>(&batch));
  return WriteResult(s, error::kErrorSSRecordGcDeleteChunkListFailed, "write delete chunk legacy", region_sn);
}

// Defined here rather than in the header, which works because the callers that instantiate it are
// in this file. The visitor cannot stop the scan, and its slices hold only until the iterator
// moves, so it must parse or copy what it keeps.
template <typename Visit>
int GcDB::ScanPrefix(const std::string& prefix, Visit&& visit) {
  rocksdb::ReadOptions ro = kv::db::kDefaultReadOptions;
  // The slot database extracts the first key byte as the prefix; the loop
  // below also checks the whole prefix.
  ro.prefix_same_as_start = true;
  rocksdb::Status s = meta_index_db_->SafeOp([&](kv::db::DB* db) {
    std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(ro, db->DefaultColumnFamily()));
    for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) visit(it->key(), it->value());
    // Valid() turns false at the end and on an error alike; only the status tells them apart.
    // Entries visited before an error stay in the caller's output.
    return it->status();
  });
  if (s.ok() || s.IsNotFound()) return 0;
  TLOG_ERROR(gc_logger, "status code={}, text={}", static_cast<int>(s.code()), s.ToString());
  if (s.IsShutdownInProgress()) return -error::kErrorSSSlotAlreadyClosed;
  return -static_cast<int>(s.code());
}

int GcDB::ReadGcDeleteChunkList(int64_t region_sn, std::vector<uint64_t>* chunk_ids) {
  const std::string prefix = catalog::RegionKey(catalog::kRegionGcReleasedChunkListPrefix, region_sn);
  // The visitor returns nothing, so it reports damage through this flag while the scan goes on to
  // the remaining lists.
  bool corrupt = false;
  int rc = ScanPrefix(prefix, [&](const rocksdb::Slice& key, const rocksdb::Slice& value) {
    kv::db::StringReader reader(key.data(), key.size());
    int64_t sn = 0;
    uint64_t first_id = 0;
    // Steps over the record-type byte, then reads region and first id. The id serves only the
    // error line; a key too short for both is skipped without counting as damage.
    if (!reader.Seekg(1) || !reader.Read(&sn) || !reader.Read(&first_id)) return;
    slotdbpb::ChunkList list;
    // A damaged record fails this read only; it must not stop the server.
    if (!list.ParseFromArray(value.data(), static_cast<int>(value.size()))) {
      TLOG_ERROR(gc_logger, "parse ChunkList error: region={} first chunk={}", region_sn, first_id);
      corrupt = true;
      return;
    }
    chunk_ids->insert(chunk_ids->end(), list.chunk_id().begin(), list.chunk_id().end());
  });
  // A failed scan keeps its own code; corruption is reported only when the scan itself succeeded.
  if (rc == 0 && corrupt) return -static_cast<int>(rocksdb::Status::kCorruption);
  return rc;
}

int GcDB::ReadAllGcInfo(std::vector<slotserverpb::GcInfo>* infos) {
  TLOG_INFO(gc_logger, "");
  // The type byte alone spans all regions of the slot, and the results arrive in region order.
  const std::string prefix(1, catalog::kRegionGcInfoPrefix);
  return ScanPrefix(prefix, [&](const rocksdb::Slice& key, const rocksdb::Slice& value) {
    // Only the 9-byte per-region records are GC information.
    if (key.size() != catalog::kRegionKeyBytes) return;
    // An empty value would parse as a message with region 0, so it is dropped here. Unlike in the
    // delete-list read, a record that fails to parse does not change the result either.
    if (value.empty()) {
      TLOG_DEBUG(gc_logger, "iter key={} value empty.", UpperHex(key));
      return;
    }
    slotserverpb::GcInfo info;
    if (!info.ParseFromArray(value.data(), static_cast<int>(value.size()))) {
      TLOG_ERROR(gc_logger, "iter key={} parse chunk list from value failed", UpperHex(key));
      return;
    }
    TLOG_DEBUG(gc_logger, "slot={}, region={}", info.slot_sn(), info.region_sn());
    infos->push_back(std::move(info));
  });
}

}  // namespace zelbo::tolm::kv::qn::gc
