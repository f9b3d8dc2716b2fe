// The GC records of regions in a slot's metadata database: GC information
// ('K'), GC chunk lists ('H'), the last GC chunk list ('J') and the delete
// chunk lists ('I'), plus range deletions of the write-ahead-log chunk lists
// ('G'). Holds nothing but the database reference, so several objects may
// stand for one slot database; takes no lock of its own.
//
// The chunk-list writes answer the GC server: their failures are named
// codes, negative (-13122 the slot's database closed, -13123 read-only: a
// slot moved away or closing; else -13172 for the GC chunk list, -13173 for
// the last and delete lists). The other results are RocksDB status codes,
// the GC information's positive, the scans' negative, with -13122 for a
// closed database; callers test only for nonzero.
//
// Every write is synced: the region's log rebuilds none of these records,
// and the GC server goes on once a write is answered (the information record
// alone only feeds gc --info and the region's capacity; it is synced too,
// being a few writes a job).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kv/quarnode/metaindex/meta_index.h"
#include "slotserverrpc.pb.h"

namespace zelbo::tolm::kv::qn::gc {

class GcDB {
 public:
  // Returned by the batch writes for a region sn below 1.
  static constexpr int kInvalidRegion = 22;
  // Returned by ReadGcInfo when the record is absent.
  static constexpr int kNotFound = 1;

  explicit GcDB(std::shared_ptr<MetaIndexDB> meta_index_db) : meta_index_db_(std::move(meta_index_db)) {}

  int WriteGcInfo(int64_t region_sn, const slotserverpb::GcInfo& info);
  // Absent: kNotFound and `info` untouched. A value that does not parse:
  // the parse-failure catalogue code (positive).
  int ReadGcInfo(int64_t region_sn, slotserverpb::GcInfo* info);
  // Nothing happens for a region sn below 1 or an empty list.
  int AppendGcChunkList(int64_t region_sn, const std::vector<uint64_t>& chunk_ids);
  // One atomic batch: the last list ('J', also when empty), the delete list
  // ('I', when not empty), removal of every GC chunk list of the region and
  // of the log chunk lists of kind k below wal_list_seqs[k].
  int WriteGcLastChunkList(int64_t region_sn, const std::vector<uint64_t>& last_chunk_ids,
                           const std::vector<uint64_t>& delete_chunk_ids, const std::vector<int32_t>& wal_list_seqs);
  // Appends the ids of every delete list of the region, lists in the order of
  // their first ids. A list that does not parse is skipped after an error
  // line and the result is -2 (corruption).
  int ReadGcDeleteChunkList(int64_t region_sn, std::vector<uint64_t>* chunk_ids);
  // Replaces every delete list of the region by one list (none when empty).
  int WriteDelChunkLegacy(int64_t region_sn, std::vector<uint64_t> chunk_ids);
  // Appends every GC information record of the slot.
  int ReadAllGcInfo(std::vector<slotserverpb::GcInfo>* infos);

 private:
  // Runs `visit` on each key starting with `prefix`; 0 for OK or NotFound,
  // otherwise minus the status code after an error line.
  template <typename Visit>
  int ScanPrefix(const std::string& prefix, Visit&& visit);

  std::shared_ptr<MetaIndexDB> meta_index_db_;
};

}  // namespace zelbo::tolm::kv::qn::gc
