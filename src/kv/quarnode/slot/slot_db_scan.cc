// SlotDB: read-only analysis scans of the block index ('D'): location and
// chunk queries, version diff, rollback image and capacity counts.
//
// Every version of one LBA sits next to the others, oldest first: a forward
// scan settles an LBA when the next one begins, and a backward scan meets the
// newest version of the highest LBA first.
#include <string>
#include <utility>

#include "kv/communal/db/slot_catalog.h"
#include "kv/quarnode/conf.h"
#include "kv/quarnode/log_limits.h"
#include "kv/quarnode/slot/db_instance.h"
#include "kv/quarnode/slot/slot_db.h"
#include "kv/quarnode/slot/slot_db_util.h"
#include "kv/quarnode/slot/snapshot_helper.h"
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
using Block = slotdbpb::RegionBlock;

namespace {

// One past the highest 32-bit LBA. It needs 64 bits: 2^32 cast to uint32_t would be 0.
constexpr uint64_t kLbaSpace = uint64_t{1} << 32;

// Also used to build seek and end keys for which no entry need exist: version 0 or 1 marks the
// place where an LBA's versions begin.
std::string IndexKeyOf(int64_t region_sn, uint32_t lba, int64_t version) {
  return catalog::RegionDataIndexVersionKey(region_sn, lba, version, kv::db::kKeyTypeValue);
}

// The first key of the next region, computed unsigned (no overflow at
// region 2^63 - 1).
std::string NextRegionIndexKey(int64_t region_sn) {
  return IndexKeyOf(static_cast<int64_t>(static_cast<uint64_t>(region_sn) + 1), 0, 0);
}

// Stricter than has_chunk(): a chunk with id 0 counts as no location. The diffs, the rollback
// image and the capacity counts test has_chunk() alone, so the two tests cannot be swapped freely.
bool IsLocated(const Block& block) { return block.has_chunk() && block.chunk().chunk_id() != 0; }

using slotdb_util::ChunkId;
using slotdb_util::ChunkLba;

// Callers must rule out an empty value first: protobuf reads zero bytes as a message with no field
// set, which would pass here as a block without a chunk. Parsing clears the old contents, so a
// caller may reuse one Block for many entries.
bool ParseNonEmpty(const rocksdb::Slice& value, Block* block) {
  return block->ParseFromArray(value.data(), static_cast<int>(value.size()));
}

// The min queries walk forward and the max queries backward. The Single forms want exactly the
// given version, the others take versions at or below it.
enum class LocationQuery { kMin, kMinSingle, kMax, kMaxSingle };

// The exclusive end key of the window [lba, lba + count); false when the
// window runs past the last LBA.
bool WindowEnd(int64_t region_sn, uint32_t lba, uint32_t count, uint64_t* end_lba, std::string* end_key) {
  *end_lba = uint64_t{lba} + count;
  // With lba 4294967295, count 1 gives an end of 2^32, which is allowed, and count 2 gives 2^32 +
  // 1, which is refused. The end 2^32 itself has no 32-bit LBA to build a key from, so the next
  // region's first key stands in for it.
  if (*end_lba > kLbaSpace) return false;
  *end_key = *end_lba == kLbaSpace ? NextRegionKey(catalog::kRegionDataIndexPrefix, region_sn)
                                   : IndexKeyOf(region_sn, static_cast<uint32_t>(*end_lba), 0);
  return true;
}

// The capacity scans: every value entry of the region with a version of 1 or
// more and a non-empty value, in key order; entries whose key is too short
// are passed over. `step` returns false to end the scan. *ran: the scan
// reached the database (the outputs may be written).
template <typename Step>
common::Error ScanCountedEntries(DBInstance* db, rocksdb::ReadOptions ro, int64_t region_sn, bool* ran, Step&& step) {
  // Serves both as the seek key and as the test that ends the walk at the region's last entry.
  const std::string prefix = catalog::RegionKey(catalog::kRegionDataIndexPrefix, region_sn);
  return db->Iterate(ro, prefix, [&](rocksdb::Iterator* it) {
    *ran = true;
    for (; it->Valid() && it->key().starts_with(prefix); it->Next()) {
      if (it->value().empty()) continue;
      IndexKey key;
      if (!DecodeIndexKey(it->key(), &key)) continue;
      if (key.type != kv::db::kKeyTypeValue || key.version <= 0) continue;
      TOLM_ASSERT(key.region == region_sn);
      // Ending early does not show in the status that Iterate returns. A step that stops because
      // of an error has to leave that error in a variable of its caller.
      if (!step(key, it->value())) return;
    }
  });
}

// The LBAs counted once each. The scans see a region's keys in LBA order, all
// versions of an LBA together: a set of a million LBAs cost a tree node per
// LBA, and most of a capacity scan's time.
class DistinctLbas {
 public:
  // Compares with the previous LBA alone, so the input must be in LBA order: 5, 5, 7 counts 2, but
  // 5, 7, 5 would count 3.
  void Add(uint32_t lba) {
    // The count_ test lets LBA 0 be counted when it comes first, since last_ also starts at 0.
    if (count_ > 0 && lba == last_) return;
    last_ = lba;
    ++count_;
  }
  int64_t count() const { return count_; }

 private:
  uint32_t last_ = 0;
  int64_t count_ = 0;
};

// Parses a counted entry's value; a value that does not parse fails the
// count instead of stopping the process.
bool ParseCounted(const char* op, int64_t region_sn, const IndexKey& key, const rocksdb::Slice& value, Block* block,
                  common::Error* error) {
  if (ParseNonEmpty(value, block)) return true;
  *error = common::Error(error::kErrorSSBadRegionIndexValue);
  TLOG_ERROR(slot_logger, "{} region={} lba={} version={}: err={}", op, region_sn, key.lba, key.version, *error);
  // The step passes this false on to end the scan, and the caller then returns *error ahead of the
  // scan's own status.
  return false;
}

}  // namespace

// ------------------------------------------------------ location queries

namespace {

// Shared body of the location queries: picks a start key and a direction, then walks until an
// entry passes the version test and has a located block. *location is written at that moment, so a
// min query that meets a broken entry later returns an error with *location already filled. A max
// query that finds nothing leaves *location untouched and returns the status of the iteration.
common::Error QueryLocation(DBInstance* db, rocksdb::ReadOptions ro, LocationQuery query, int64_t region_sn,
                            int64_t version, object::DataLocation* location) {
  const bool is_min = query == LocationQuery::kMin || query == LocationQuery::kMinSingle;
  const bool single = query == LocationQuery::kMinSingle || query == LocationQuery::kMaxSingle;
  // The single queries have no "no limit" form: a version of 0 or less stops here instead of
  // matching nothing.
  if (single) TOLM_ASSERT(version > 0);
  const std::string prefix = catalog::RegionKey(catalog::kRegionDataIndexPrefix, region_sn);
  std::string seek;
  DBInstance::Position position = DBInstance::Position::kSeek;
  switch (query) {
    case LocationQuery::kMin:
      seek = IndexKeyOf(region_sn, 0, 0);
      break;
    case LocationQuery::kMinSingle:
      // Skips the versions of LBA 0 below the wanted one. Later LBAs still bring their older
      // versions, which the version test in the loop drops.
      seek = IndexKeyOf(region_sn, 0, version);
      break;
    case LocationQuery::kMax:
    case LocationQuery::kMaxSingle:
      // Lands on the region's last entry, or outside the region when it has
      // none.
      seek = NextRegionIndexKey(region_sn);
      position = DBInstance::Position::kSeekForPrev;
      break;
  }
  const bool backward = position == DBInstance::Position::kSeekForPrev;

  // "None" for a min query; it stays the answer when the database fails.
  common::Error result = is_min ? common::Error(kNotFound) : common::Error::NoError();
  bool recorded = false;
  common::Error status = db->Iterate(
      ro, seek,
      [&](rocksdb::Iterator* it) {
        for (; it->Valid(); backward ? it->Prev() : it->Next()) {
          // Needed in both directions: a backward walk runs into the region before this one, a
          // forward walk into the one after.
          if (!it->key().starts_with(prefix)) return;
          IndexKey key;
          if (!DecodeIndexKey(it->key(), &key)) {
            result = common::Error(error::kErrorSSBadRegionIndexKey);
            return;
          }
          // Tested before the key type, so an empty value ends the query even on an entry that the
          // type test would have passed over.
          if (it->value().empty()) {
            result = common::Error(error::kErrorSSBadRegionIndexValue);
            return;
          }
          if (key.type != kv::db::kKeyTypeValue) continue;
          // For version 5, a single query takes 5 alone, while the others take 5 and below. A
          // version of 0 or less lifts the limit for the others.
          const bool passes = single ? key.version == version : (version <= 0 || key.version <= version);
          if (!passes) {
            // Versions rise within an LBA, so once a location is recorded, an entry above the
            // limit means that the rest of that LBA is above it too, or that a later LBA has
            // begun. Nothing more can change the answer.
            if (query == LocationQuery::kMin && recorded) return;
            continue;
          }
          // The min query reads the rest of its LBA, so that a broken entry
          // there is still reported.
          if (query == LocationQuery::kMin && recorded && key.lba > location->lba) return;
          Block block;
          if (!ParseNonEmpty(it->value(), &block)) {
            result = common::Error(error::kErrorSSBadRegionIndexValue);
            return;
          }
          // A block without a location does not end the search. In a backward walk, an older
          // version of the same LBA can therefore still be the answer.
          if (!IsLocated(block)) continue;
          // Keeps the first hit, the oldest located version of the lowest LBA; the entries after
          // it are parsed just to find broken ones.
          if (query == LocationQuery::kMin && recorded) continue;
          location->lba = key.lba;
          location->version = key.version;
          location->block = std::move(block);
          result = common::Error::NoError();
          recorded = true;
          if (query != LocationQuery::kMin) return;
        }
      },
      position);
  // An error found while reading entries outranks the database's status, which counts only when
  // the scan itself ended well.
  if (result.ok()) result = status;
  // kNotFound is an ordinary answer, for instance for a region without chunks, and is returned
  // without a log line.
  if (!result.ok() && !result.Is(kNotFound)) {
    if (query == LocationQuery::kMin) {
      TLOG_LIMIT(slot_logger, error, kBurstLogLimit.interval_s, kBurstLogLimit.max, "kv err={}", result);
    } else {
      TLOG_LIMIT(slot_logger, error, kBurstLogLimit.interval_s, kBurstLogLimit.max, "err={}", result);
    }
  }
  return result;
}

}  // namespace

// Answers with the lowest LBA that has a located block at or below `version`, and with the oldest
// such version of it. With LBA 3 located at versions 2 and 4 and a limit of 5, the answer is LBA
// 3, version 2. kNotFound when there is none.
common::Error SlotDB::QueryRegionMinLocation(int64_t region_sn, int64_t version, object::DataLocation* location) {
  return QueryLocation(db_instance_.get(), ReadOpts(), LocationQuery::kMin, region_sn, version, location);
}

// Lowest LBA with a located block written at exactly `version`, which must be above 0.
common::Error SlotDB::QueryRegionMinLocationSingleVersion(int64_t region_sn, int64_t version,
                                                          object::DataLocation* location) {
  return QueryLocation(db_instance_.get(), ReadOpts(), LocationQuery::kMinSingle, region_sn, version, location);
}

// Highest LBA with a located block at or below `version`, in its newest such version. If LBA 7 has
// a chunk at version 2 and a blank at version 5, a limit of 5 passes over the blank and answers
// LBA 7, version 2.
common::Error SlotDB::QueryRegionMaxLocation(int64_t region_sn, int64_t version, object::DataLocation* location) {
  return QueryLocation(db_instance_.get(), ReadOpts(), LocationQuery::kMax, region_sn, version, location);
}

// Highest LBA with a located block at exactly `version`. Walks back over the other versions on its
// way, so an early version of a large region can take a long scan.
common::Error SlotDB::QueryRegionMaxLocationSingleVersion(int64_t region_sn, int64_t version,
                                                          object::DataLocation* location) {
  return QueryLocation(db_instance_.get(), ReadOpts(), LocationQuery::kMaxSingle, region_sn, version, location);
}

// Groups the located LBAs by the version that wrote them. An LBA with chunks at versions 2 and 5
// appears in both sets, and a later blank removes it from neither. Results are added to the
// caller's map, which is not cleared first and keeps what was read before an error.
common::Error SlotDB::CountRegionLBAs(int64_t region_sn, int64_t version,
                                      std::map<int64_t, std::set<uint32_t>>* version_lba_set) {
  TOLM_ASSERT(version_lba_set);
  const std::string prefix = catalog::RegionKey(catalog::kRegionDataIndexPrefix, region_sn);
  common::Error result;
  common::Error status = db_instance_->Iterate(ReadOpts(), prefix, [&](rocksdb::Iterator* it) {
    for (; it->Valid() && it->key().starts_with(prefix); it->Next()) {
      IndexKey key;
      if (!DecodeIndexKey(it->key(), &key)) {
        result = common::Error(error::kErrorSSBadRegionIndexKey);
        return;
      }
      if (it->value().empty()) {
        result = common::Error(error::kErrorSSBadRegionIndexValue);
        return;
      }
      if (key.type != kv::db::kKeyTypeValue) continue;
      // `continue` and not `return`: the next LBA starts again from its oldest version.
      if (version > 0 && key.version > version) continue;
      Block block;
      if (!ParseNonEmpty(it->value(), &block)) {
        result = common::Error(error::kErrorSSBadRegionIndexValue);
        return;
      }
      // operator[] runs only for a located block, so a version that wrote nothing but blanks adds
      // no empty set to the map.
      if (IsLocated(block)) (*version_lba_set)[key.version].insert(key.lba);
    }
  });
  if (result.ok()) result = status;
  if (!result.ok() && !result.Is(kNotFound)) {
    TLOG_LIMIT(slot_logger, error, kBurstLogLimit.interval_s, kBurstLogLimit.max, "err={}", result);
  }
  return result;
}

// Appends all entries that point into the chunk, superseded versions included, by LBA and then by
// version. Locations found before an error stay in the caller's list.
common::Error SlotDB::QueryRegionIndexByChunk(int64_t region_sn, uint64_t chunk_id, object::Locations* locations) {
  const std::string prefix = catalog::RegionKey(catalog::kRegionDataIndexPrefix, region_sn);
  // As the upper bound, this keeps the iterator from reading on into the next region's entries.
  // RocksDB holds a pointer to the Slice, and the Slice points into this string, so both must live
  // until the scan is over.
  const std::string upper = NextRegionIndexKey(region_sn);
  rocksdb::Slice upper_bound(upper);  // outlives the iterator
  rocksdb::ReadOptions ro = ReadOpts();
  ro.iterate_upper_bound = &upper_bound;
  common::Error result;
  common::Error status = db_instance_->Iterate(ro, IndexKeyOf(region_sn, 0, 1), [&](rocksdb::Iterator* it) {
    for (; it->Valid() && it->key().starts_with(prefix); it->Next()) {
      IndexKey key;
      if (!DecodeIndexKey(it->key(), &key)) {
        result = common::Error(error::kErrorSSBadRegionIndexKey);
        return;
      }
      if (key.type != kv::db::kKeyTypeValue) continue;
      Block block;
      if (!ParseBlock(it->value(), &block)) {
        result = common::Error(error::kErrorSSBadRegionIndexValue);
        return;
      }
      // The IsLocated test means that a query for chunk id 0 matches nothing, even where a block
      // stores that id.
      if (IsLocated(block) && block.chunk().chunk_id() == chunk_id) {
        locations->push_back(object::DataLocation{key.lba, 0, key.version, std::move(block)});
      }
    }
  });
  if (result.ok()) result = status;
  if (!result.ok() && !result.Is(kNotFound)) {
    TLOG_LIMIT(slot_logger, error, kBurstLogLimit.interval_s, kBurstLogLimit.max, "err={}", result);
  }
  return result;
}

// ------------------------------------------------- version diff, rollback

namespace {

// A diff's answer is one 8-byte offset per LBA: a whole region's would be
// 32 GiB. True once `lbas` holds more than the index read bound.
bool PastDiffBound(int64_t region_sn, const std::set<uint32_t>& lbas, common::Error* scan_error) {
  // Read on each call, not once per scan, so a changed setting can take effect while a scan is
  // running.
  const int64_t bound = LiveSettings::Get().qn_read_index_max_entries;
  // The bound itself is still allowed: with 1000, a set of 1000 passes and one of 1001 is refused.
  // A bound of 0 or less turns the check off.
  if (bound <= 0 || lbas.size() <= static_cast<uint64_t>(bound)) return false;
  TLOG_LIMIT(slot_logger, warning, 1, 1, "region={} diff refused: more than qn_read_index_max_entries={} LBAs",
             region_sn, bound);
  *scan_error = common::Error(error::kErrorSSIndexAnswerTooLarge);
  return true;
}

}  // namespace

// Collects the LBAs of the window that are in a chunk as of `version`. It replays each LBA's
// entries from oldest to newest: a chunk inserts the LBA, a block without one erases it, so the
// last entry at or below `version` decides. Chunk at 2, blank at 4: the LBA is in the answer for
// version 3 and out for version 5. The caller's set is not cleared first, and its contents count
// towards the bound.
common::Error SlotDB::ReadRegionValidOffset(int64_t region_sn, int64_t version, uint32_t lba, uint32_t count,
                                            std::set<uint32_t>* lbas) {
  uint64_t end_lba = 0;
  std::string end;
  // A 32-bit end would wrap below the start.
  if (lbas == nullptr || !WindowEnd(region_sn, lba, count, &end_lba, &end)) return common::Error(kInvalidArgument);
  rocksdb::Slice upper_bound(end);  // outlives the iterator
  rocksdb::ReadOptions ro = ReadOpts();
  ro.iterate_upper_bound = &upper_bound;

  common::Error scan_error;
  // No 32-bit LBA equals 2^32, so the first entry counts as a new LBA even when it is LBA 0.
  uint64_t last_lba = uint64_t{1} << 32;
  common::Error status = db_instance_->Iterate(ro, IndexKeyOf(region_sn, lba, 1), [&](rocksdb::Iterator* it) {
    for (; it->Valid(); it->Next()) {
      IndexKey key;
      if (!DecodeIndexKey(it->key(), &key)) {
        scan_error = common::Error(error::kErrorSSBadRegionIndexKey);
        return;
      }
      // Newer entries are dropped before the parse, so a broken value above `version` does not
      // fail the read.
      if (key.type != kv::db::kKeyTypeValue || key.version > version) continue;
      TOLM_ASSERT(key.region == region_sn);
      TOLM_ASSERT(key.lba >= lba && key.lba <= end_lba);
      // An LBA's entries are adjacent: the ones before it are settled.
      if (key.lba != last_lba && PastDiffBound(region_sn, *lbas, &scan_error)) return;
      last_lba = key.lba;
      Block block;
      if (!ParseBlock(it->value(), &block)) {
        scan_error = common::Error(error::kErrorSSBadRegionIndexValue);
        return;
      }
      if (block.has_chunk()) {
        TLOG_DEBUG(slot_logger,
                   "read diff block iter, region={}, key_lba={}, key_version={}, chunk_id={}, chunk_lba={}, "
                   "target_version={}",
                   region_sn, key.lba, key.version, block.chunk().chunk_id(), block.chunk().chunk_lba(), version);
        lbas->insert(key.lba);
      } else if (lbas->erase(key.lba) > 0) {
        TLOG_DEBUG(slot_logger,
                   "read diff block iter, region={}, key_lba={}, key_version={}, chunk_id={}, chunk_lba={}, "
                   "target_version={}",
                   region_sn, key.lba, key.version, 0, 0, version);
      }
    }
  });
  // The loop checks the bound when a new LBA begins, because a later blank may still erase the
  // current one. The last LBA has no successor and is checked here: with a bound of 2 and chunks
  // at LBAs 1, 2 and 3, the loop sees a size of 2 at LBA 3, and this call sees 3 and refuses.
  if (scan_error.ok() && status.ok()) PastDiffBound(region_sn, *lbas, &scan_error);
  // Code() gives the negated constant. The set is emptied so that a cut-off answer cannot be taken
  // for a complete one.
  if (scan_error.Code() == -error::kErrorSSIndexAnswerTooLarge) {
    lbas->clear();
    return scan_error;
  }
  if (!scan_error.ok()) {
    TLOG_ERROR(slot_logger, "iter decode key err,err={}", scan_error);
    return scan_error;
  }
  return status;
}

// Keeps, for the current LBA, the block in force at each of the two versions, and compares the
// pair once the LBA is complete. With source 3, target 5 and entries at 2 and 4, the entry at 2
// first fills both slots, then the one at 4 replaces the target's, so the comparison is between 2
// and 4. An entry at 6 touches neither slot.
common::Error SlotDB::DiffRegionVersion(int64_t region_sn, int64_t source_version, int64_t target_version, uint32_t lba,
                                        uint32_t count, std::set<uint32_t>* lbas) {
  // Against the empty version 0 every LBA in a chunk differs.
  if (source_version == 0) return ReadRegionValidOffset(region_sn, target_version, lba, count, lbas);
  uint64_t end_lba = 0;
  std::string end;
  if (lbas == nullptr || !WindowEnd(region_sn, lba, count, &end_lba, &end)) return common::Error(kInvalidArgument);
  rocksdb::Slice upper_bound(end);  // outlives the iterator
  rocksdb::ReadOptions ro = ReadOpts();
  ro.iterate_upper_bound = &upper_bound;

  // The newest block of the current LBA at or below each of the two versions.
  object::LbaVersionBlocks lba_blocks;
  uint32_t current_lba = 0;
  auto settle = [&] {
    // Empty when the LBA has no entries, or just ones newer than both versions; such an LBA is no
    // difference.
    if (lba_blocks.empty()) return;
    uint32_t differing = 0;
    if (!object::LbaBlockVersionEqual(lba_blocks, source_version, target_version, &differing)) {
      lbas->insert(differing);
    }
    // Without this, an LBA that fills one slot would be compared against the previous LBA's block
    // in the other.
    lba_blocks.clear();
  };
  common::Error scan_error;
  common::Error status = db_instance_->Iterate(ro, IndexKeyOf(region_sn, lba, 1), [&](rocksdb::Iterator* it) {
    for (; it->Valid(); it->Next()) {
      IndexKey key;
      if (!DecodeIndexKey(it->key(), &key)) {
        scan_error = common::Error(error::kErrorSSBadRegionIndexKey);
        return;
      }
      if (key.type != kv::db::kKeyTypeValue) continue;
      TOLM_ASSERT(key.region == region_sn);
      TOLM_ASSERT(key.lba >= lba);
      // Settles the previous LBA before the new one's first block is stored. For LBA 0 the test is
      // false, which loses nothing because no LBA came before it.
      if (current_lba < key.lba) {
        settle();
        if (PastDiffBound(region_sn, *lbas, &scan_error)) return;
        current_lba = key.lba;
      }
      Block block;
      if (!ParseBlock(it->value(), &block)) {
        scan_error = common::Error(error::kErrorSSBadRegionIndexValue);
        return;
      }
      TLOG_DEBUG(slot_logger,
                 "read diff block iter, region={}, key_lba={}, key_version={}, chunk_id={}, chunk_lba={}, "
                 "source_version={}, target_version={}",
                 region_sn, key.lba, key.version, ChunkId(block), ChunkLba(block), source_version, target_version);
      // Copies the block, since the next line may still need it. The move has to stay last.
      if (source_version >= key.version) lba_blocks[source_version] = std::make_pair(key.lba, block);
      if (target_version >= key.version) lba_blocks[target_version] = std::make_pair(key.lba, std::move(block));
    }
  });
  // The last LBA has no successor to settle it. After a scan error its entries may be incomplete,
  // so it is left out.
  if (scan_error.ok()) {
    settle();
    PastDiffBound(region_sn, *lbas, &scan_error);
  }
  if (scan_error.Code() == -error::kErrorSSIndexAnswerTooLarge) {
    lbas->clear();
    return scan_error;
  }
  if (!scan_error.ok()) {
    TLOG_ERROR(slot_logger, "iter decode key err,err={}", scan_error);
    return scan_error;
  }
  return status;
}

// Builds what must be written to bring the region back to `version`, covering the LBAs changed
// since then. For version 3: an LBA with entries at 2 and 5 yields (2, its block of version 2),
// one with an entry at 4 alone yields (0, blank), and one whose newest entry is 3 is already right
// and left out.
common::Error SlotDB::ReadRegionRollbackVersionBlocks(int64_t region_sn, int64_t version, const VersionFilter& filter,
                                                      VersionBlocks* blocks) {
  TOLM_ASSERT(region_sn > 0);
  // Below 0 every block would turn blank, as for version 0; a caller never
  // means that.
  if (version < 0 || blocks == nullptr) return common::Error(kInvalidArgument);
  const std::string prefix = catalog::RegionKey(catalog::kRegionDataIndexPrefix, region_sn);

  // Stands for an LBA that had no data at `version`; stored with version 0, which no real entry
  // here can have, as versions below 1 are skipped.
  Block blank;
  blank.mutable_blank()->set_byte(0);
  // Built apart and stored over the caller's entries only when every entry
  // could be read: the image is written back as a new version, and a missed
  // entry would turn an older block into a blank one.
  VersionBlocks image;
  uint32_t current_lba = 0;
  // Starting at 0 makes store() do nothing before the first entry is read and for an empty region,
  // because `version` is at least 0 by the check above.
  int64_t newest_version = 0;
  Block rollback_block;
  int64_t rollback_version = 0;  // 0: the current LBA has none at or below `version`
  int64_t rollback_count = 0;
  int64_t blank_count = 0;
  auto store = [&](bool at_end) {
    // Nothing newer than `version` was written to this LBA, so its current block already is the
    // wanted one.
    if (version >= newest_version) return;
    if (rollback_version > 0) {
      image[current_lba] = std::make_pair(rollback_version, rollback_block);
      ++rollback_count;
      TLOG_DEBUG(slot_logger,
                 "read rollback block, insert data, rollback_block_lba={}, rollback_block_version={}, chunk_id={}, "
                 "chunk_lba={}, size={}",
                 current_lba, rollback_version, ChunkId(rollback_block), ChunkLba(rollback_block), image.size());
    } else {
      image[current_lba] = std::make_pair(0, blank);
      ++blank_count;
      if (at_end) {
        TLOG_DEBUG(slot_logger,
                   "read rollback block, insert data, rollback_block_lba={}, rollback_block_version={}, chunk_id={}, "
                   "chunk_offset={}, size={}",
                   current_lba, 0, 0, 0, image.size());
      } else {
        TLOG_DEBUG(slot_logger,
                   "read rollback block, insert data, rollback_block_lba={}, rollback_block_version={}, chunk_id={}, "
                   "chunk_lba={}, size={}",
                   current_lba, 0, 0, 0, image.size());
      }
    }
  };

  common::Error scan_error;
  common::Error status = db_instance_->Iterate(ReadOpts(), prefix, [&](rocksdb::Iterator* it) {
    for (; it->Valid() && it->key().starts_with(prefix); it->Next()) {
      IndexKey key;
      if (!DecodeIndexKey(it->key(), &key)) {
        scan_error = common::Error(error::kErrorSSBadRegionIndexKey);
        TLOG_ERROR(slot_logger, "read rollback block, region={} key={}: err={}", region_sn,
                   slotdb_util::ToHex(it->key().ToString()), scan_error);
        return;
      }
      // Filtered versions are treated as if they did not exist. With version 3 and 5 in the
      // filter, an LBA holding 2 and 5 has 2 as its newest version and is left out of the image.
      if (key.type != kv::db::kKeyTypeValue || key.version < 1 || filter.contains(key.version)) continue;
      TOLM_ASSERT(key.region == region_sn);
      Block block;
      if (!ParseBlock(it->value(), &block)) {
        scan_error = common::Error(error::kErrorSSBadRegionIndexValue);
        TLOG_ERROR(slot_logger, "read rollback block, region={} lba={} version={}: err={}", region_sn, key.lba,
                   key.version, scan_error);
        return;
      }
      if (block.has_chunk()) {
        TLOG_DEBUG(slot_logger,
                   "read rollback block iter, region={}, lba={}, block_version={}, chunk_id: {}, chunk_lba: {}, "
                   "size={}",
                   region_sn, key.lba, key.version, block.chunk().chunk_id(), block.chunk().chunk_lba(), image.size());
      } else {
        TLOG_DEBUG(slot_logger,
                   "read rollback block iter, region={}, lba={}, block_version={}, chunk_id: {}, chunk_lba: {}, "
                   "size: {}",
                   region_sn, key.lba, key.version, 0, 0, image.size());
      }
      // The previous LBA must be stored before its state is overwritten. Resetting
      // rollback_version then keeps its block from being stored under an LBA that has none at or
      // below `version`.
      if (current_lba < key.lba) {
        store(false);
        rollback_version = 0;
      }
      current_lba = key.lba;
      newest_version = key.version;
      // Versions arrive oldest first, so each match replaces the one before and the newest at or
      // below `version` remains.
      if (key.version <= version) {
        // Marks the in-memory copy that goes into the image; the stored entry is not changed here.
        if (block.has_chunk()) block.mutable_chunk()->set_source(slotdbpb::RegionBlock::Chunk::ROLLBACK);
        rollback_block = std::move(block);
        rollback_version = key.version;
      }
    }
  });
  // Returns before the copy below, so an unreadable entry leaves the caller's map as it was.
  if (!scan_error.ok()) return scan_error;
  // Settles the last LBA, which no later key does.
  store(true);
  // What the walk settled stays even when the iterator failed later.
  for (auto& [lba, entry] : image) (*blocks)[lba] = std::move(entry);
  // kNotFound counts as success here.
  if (!status.ok() && !status.Is(kNotFound)) {
    TLOG_ERROR(slot_logger, "db err={}", status);
    return status;
  }
  // max_lba is the last LBA the walk took in, and it need not be part of the image.
  TLOG_INFO(slot_logger, "inset rollback_lba_num={}, max_lba={}, blank_lba_num={}", rollback_count, current_lba,
            blank_count);
  return common::Error::NoError();
}

// ------------------------------------------------------------ capacities

common::Error SlotDB::ComputerVersionCapacityWithBaseLba(int64_t region_sn, const std::set<int64_t>& versions,
                                                         const std::set<uint32_t>& base_lbas, int64_t* capacity) {
  if (region_sn < 1 || capacity == nullptr) return common::Error(kInvalidArgument);
  VersionRangeValid4MLbaHelper helper;
  helper.Init(region_sn, versions, base_lbas);
  bool ran = false;
  Block block;
  common::Error status =
      ScanCountedEntries(db_instance_.get(), ReadOpts(), region_sn, &ran, [&](const IndexKey& key, rocksdb::Slice v) {
        // Range 0 means that the version belongs to none of the ranges asked for; such an entry is
        // dropped before its value is parsed.
        const int64_t range = helper.RangeOf(key.version);
        if (range == 0) return true;
        // A value that does not parse is passed over, not counted.
        if (!ParseNonEmpty(v, &block)) return true;
        if (block.has_chunk()) helper.AddExtent(range, key.lba);
        return true;
      });
  // The scan never reached the database, so *capacity keeps the caller's value. Once it ran,
  // *capacity is written even if the status returned below is an error.
  if (!ran) return status;
  *capacity = helper.Capacity();
  return slotdb_util::ScanResult(status);
}

// The same count with no base LBAs.
common::Error SlotDB::ComputerVersionCapacity(int64_t region_sn, const std::set<int64_t>& versions, int64_t* capacity) {
  return ComputerVersionCapacityWithBaseLba(region_sn, versions, {}, capacity);
}

// *versions is input and output: its entries set up the ranges, and the counts per range replace
// them after the scan. Chunks whose version falls in no range go to *current.
common::Error SlotDB::ComputerVersionRangeValidLba(int64_t region_sn, std::map<int64_t, int64_t>* versions,
                                                   int64_t* current) {
  if (region_sn < 1 || versions == nullptr || current == nullptr) return common::Error(kInvalidArgument);
  VersionRangeValidLbaHelper helper(*versions);
  DistinctLbas current_lbas;
  common::Error bad;
  bool ran = false;
  Block block;  // reused: one allocation per scan, not per entry
  common::Error status =
      ScanCountedEntries(db_instance_.get(), ReadOpts(), region_sn, &ran, [&](const IndexKey& key, rocksdb::Slice v) {
        // Called for each counted entry, blank ones too, and before RangeOf and Hit, so the helper
        // knows which LBA a hit belongs to.
        helper.BeginLba(key.lba);
        if (!ParseCounted("valid lba count", region_sn, key, v, &block, &bad)) return false;
        if (!block.has_chunk()) return true;
        const int64_t range = helper.RangeOf(key.version);
        if (range == 0) {
          // An LBA with several chunk versions outside the ranges is counted once.
          current_lbas.Add(key.lba);
        } else {
          helper.Hit(range);
        }
        return true;
      });
  if (!ran) return status;
  // Checked before the outputs are written: a broken value leaves *versions and *current as they
  // were.
  if (!bad.ok()) return bad;
  // Must run after the last entry and before the counts are read, as no further BeginLba follows
  // to close the last LBA.
  helper.Finish();
  *versions = helper.range_lba_counts();
  *current = current_lbas.count();
  return slotdb_util::ScanResult(status);
}

// Counts the LBAs with a chunk written in [start_version, end_version], both ends included. Chunks
// at versions 2 and 4 of one LBA count once for [2, 4], and a later blank takes nothing away. A
// start above the end gives 0.
common::Error SlotDB::ComputerVersionRangeValidLba(int64_t region_sn, int64_t start_version, int64_t end_version,
                                                   int64_t* count) {
  if (region_sn < 1 || count == nullptr) return common::Error(kInvalidArgument);
  DistinctLbas lbas;
  common::Error bad;
  bool ran = false;
  Block block;
  common::Error status =
      ScanCountedEntries(db_instance_.get(), ReadOpts(), region_sn, &ran, [&](const IndexKey& key, rocksdb::Slice v) {
        // Parsed before the range test, so a broken value outside the range fails the count as
        // well.
        if (!ParseCounted("range lba count", region_sn, key, v, &block, &bad)) return false;
        if (start_version <= key.version && key.version <= end_version && block.has_chunk()) lbas.Add(key.lba);
        return true;
      });
  if (!bad.ok()) return bad;
  status = slotdb_util::ScanResult(status);
  // Unlike the count per range above, this one leaves the output alone unless the whole scan
  // succeeded.
  if (status.ok()) *count = lbas.count();
  return status;
}

// Counts entries, not distinct LBAs: an LBA with chunks at versions 2 and 5 adds 2 to the total.
// Blank entries add nothing.
common::Error SlotDB::ComputerRegionTotalLba(int64_t region_sn, int64_t* count) {
  if (region_sn < 1 || count == nullptr) return common::Error(kInvalidArgument);
  int64_t total = 0;
  common::Error bad;
  bool ran = false;
  Block block;
  common::Error status =
      ScanCountedEntries(db_instance_.get(), ReadOpts(), region_sn, &ran, [&](const IndexKey& key, rocksdb::Slice v) {
        if (!ParseCounted("total lba count", region_sn, key, v, &block, &bad)) return false;
        if (block.has_chunk()) ++total;
        return true;
      });
  // A broken value ends the scan early while the status may still be fine, so this check must come
  // first or a partial total would be returned.
  if (!bad.ok()) return bad;
  status = slotdb_util::ScanResult(status);
  if (status.ok()) *count = total;
  return status;
}

}  // namespace zelbo::tolm::kv::qn
