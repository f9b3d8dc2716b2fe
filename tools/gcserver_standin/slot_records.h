// What a GC job reads of one region in its slot's database: the block-index
// entries, the log chunk lists, the GC chunk lists and the chunks GC already
// released. The database is the storage server's own; it is opened
// read-only (a RocksDB read-only view of what the server has written, its
// write-ahead log included) and closed again before anything is changed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "slotdbpb.pb.h"

namespace zelbo::tolm::tools::gcserver {

struct IndexEntry {
  uint32_t lba = 0;
  int64_t version = 0;
  bool deletion = false;  // a deletion marker: the LBA has no value from here on
  slotdbpb::RegionBlock block;
};

struct RegionRecords {
  // In key order: LBA ascending, then version ascending.
  std::vector<IndexEntry> entries;
  // The log chunk lists (kind 0), by sequence number ascending.
  std::vector<std::pair<int64_t, std::vector<uint64_t>>> wal_lists;
  // Chunks of the other chunk-list kinds: never touched.
  std::vector<uint64_t> other_lists;
  // GC chunk lists appended since the last finished job, and that job's list.
  std::vector<uint64_t> gc_appended;
  std::vector<uint64_t> gc_last;
  // Chunks an earlier job released (to delete from the chunk store).
  std::vector<uint64_t> released;
};

// The directory of slot `slot`'s database below `root` (the server's
// "tolm_db_local_fs" tree: pool-<P>/<fs>/index-<slot>). "" and *why when
// there is none or more than one.
std::string FindSlotDb(const std::string& root, int32_t slot, std::string* why);

// Reads region `region_sn` from the database in `dir`. "" or why not.
std::string ReadRegionRecords(const std::string& dir, int64_t region_sn, RegionRecords* out);

// The record kinds a job reads, in the order it reads them; each kind's
// records of a region sit under RegionPrefix(kind, region).
inline constexpr char kRegionRecordKinds[] = {'D', 'G', 'H', 'J', 'I'};

// Adds one record of region `region_sn` (its key starts with one of those
// prefixes; records come kind by kind, each kind in key order). "" or why
// it does not parse.
std::string AddRegionRecord(int64_t region_sn, std::string_view key, std::string_view value, RegionRecords* out);

// Key helpers (big-endian, the slot database's layout), for tests.
std::string RegionPrefix(char kind, int64_t region_sn);
std::string DataIndexKey(int64_t region_sn, uint32_t lba, int64_t version, bool deletion);
std::string ChunkListKey(int64_t region_sn, int32_t kind, int64_t seq);
std::string ChunkIdKey(char kind, int64_t region_sn, uint64_t first_id);

}  // namespace zelbo::tolm::tools::gcserver
