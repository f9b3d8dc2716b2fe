// How one GC job of a region is planned, from what the slot database holds
// and what the chunk store says of each chunk. Pure: no I/O.
//
// Only entries at or below the job's version are looked at: the server
// writes every later block above it, so nothing the job changes can race a
// write. Per LBA the newest such entry is live and stays readable; the
// older ones are superseded (versions raised by GC are no snapshots) and
// are dropped from the index unless the job keeps versions. A chunk may be
// collected when it lies before the server's current log chunks (or is a GC
// chunk), no entry above the job's version points into it, and its garbage
// share reaches the job level's rate; its live blocks are copied to new
// chunks, and then it is deleted.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tools/gcserver_standin/slot_records.h"

namespace zelbo::tolm::tools::gcserver {

inline constexpr uint32_t kBlockBytes = 4096;
inline constexpr uint32_t kMetaBytes = 64;

struct PlanParams {
  int64_t job_version = 0;
  std::vector<uint64_t> current_chunks;
  // Garbage share (0 to 1) from which a chunk is collected.
  double rate = 0.5;
  bool keep_versions = false;
  // Chunks a live region of the slot also names: never touched.
  std::set<uint64_t> shared;
};

// Chunks the job may look at: log chunks listed before the first current
// chunk (none when no current chunk is in the log lists), and GC chunks;
// never a current chunk, one of another list kind, one already released or
// one another live region names.
std::vector<uint64_t> Candidates(const RegionRecords& records, const PlanParams& params);

// What the chunk store says of a candidate.
struct ChunkState {
  bool gone = false;    // deleted or never written
  uint32_t blocks = 0;  // 4096-byte blocks it holds
};

struct Move {
  uint32_t lba = 0;
  int64_t version = 0;
  slotdbpb::RegionBlock old_block;  // a chunk block of a collected chunk
};

struct Plan {
  // Chunks to collect, ascending; their live blocks move, then they go.
  std::vector<uint64_t> collect;
  // Candidates found gone with no live block: dropped from the lists.
  std::vector<uint64_t> gone;
  // Live blocks to copy, grouped by old chunk, the chunks with the largest
  // share of garbage first, each chunk's in its order.
  std::vector<Move> moves;
  // Superseded entries to drop from the index.
  std::vector<std::pair<uint32_t, int64_t>> drops;
  // The region's GC chunk list once the job is done, before the new chunks.
  std::vector<uint64_t> gc_list_after;
  // Log chunk-list records below this sequence name only collected or gone
  // chunks and may be trimmed; 0: none.
  int64_t wal_trim_seq = 0;
  // Live blocks and blocks of every candidate, for the submitted counts.
  int64_t live_blocks = 0;
  int64_t live_blocks_all = 0;
  std::string why_not;  // a candidate that must not be touched, and why
};

Plan MakePlan(const RegionRecords& records, const PlanParams& params,
              const std::map<uint64_t, ChunkState>& chunk_states);

}  // namespace zelbo::tolm::tools::gcserver
