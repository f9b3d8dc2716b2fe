// What a GC job reads of one region in its slot's database: the block-index
// entries, the log chunk lists, the GC chunk lists and the chunks GC already
// released. The database is the storage server's own; it is opened
// read-only (a RocksDB read-only view of what the server has written, its
// write-ahead log included) and closed again before anything is changed.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "slotdbpb.pb.h"

namespace zelbo::tolm::tools::gcserver {

// Big-endian fields of `bytes` bytes, as the slot database's keys and the
// stream helper's answers hold them.
void PutBe(std::string* out, uint64_t v, int bytes);
uint64_t GetBe(std::string_view s, size_t at, int bytes);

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

// What the slot's other regions say of chunks. One chunk can sit in two
// regions' records (a copy, a move or a repair of the index can put it
// there); deleting it while a live region names it would lose that region's
// blocks, so a delete first asks here.
struct OtherRegions {
  // Regions whose stored metadata is marked deleted: their names do not
  // count. A region without stored metadata counts as live.
  std::set<int64_t> deleted;
  // Per chunk, the other regions whose block index or chunk lists name it.
  std::map<uint64_t, std::set<int64_t>> names;
  // The lowest live region naming `chunk`; 0 when none does.
  int64_t LiveNamer(uint64_t chunk) const;
  // Adds what another slot's database says.
  void Merge(const OtherRegions& more);
};

// The record kinds read of the other regions, in the order they are read.
inline constexpr char kOtherRegionKinds[] = {'@', 'D', 'G', 'H', 'J', 'I'};

// Adds one record of a region other than `region_sn` (its key starts with
// one of kOtherRegionKinds). "" or why it does not parse; a record of
// `region_sn` itself is refused.
std::string AddOtherRegionRecord(int64_t region_sn, std::string_view key, std::string_view value, OtherRegions* out);

// Reads the records of every region but `region_sn` from the database in
// `dir` (read-only, as ReadRegionRecords). "" or why not.
std::string ReadOtherRegions(const std::string& dir, int64_t region_sn, OtherRegions* out);

// The other slots' databases beside the one in `dir` (the "index-<N>"
// directories of the same pool and file system), in slot order: a chunk
// can also be named by a region of another slot of the node.
std::vector<std::string> SiblingSlotDbs(const std::string& dir);

// Key helpers (big-endian, the slot database's layout), for tests.
std::string RegionPrefix(char kind, int64_t region_sn);
std::string DataIndexKey(int64_t region_sn, uint32_t lba, int64_t version, bool deletion);
std::string ChunkListKey(int64_t region_sn, int32_t kind, int64_t seq);
std::string ChunkIdKey(char kind, int64_t region_sn, uint64_t first_id);

}  // namespace zelbo::tolm::tools::gcserver
