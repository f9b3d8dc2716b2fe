// Where the blocks of a region live: one block's record, runs of blocks of one
// version and kind, and the conversions between the per-block and per-run
// forms. Every function works on its caller's data on the caller's thread;
// the only state is the few chunk messages a thread keeps (KeepChunks).
#pragma once

#include <absl/container/btree_map.h>
#include <absl/container/inlined_vector.h>

#include <boost/json/fwd.hpp>
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/multiversion_lru_blocks.h"
#include "slotdbpb.pb.h"

namespace zelbo::tolm::kv::qn::object {

// A run of length / 4096 consecutive blocks from `lba`, all of one version
// and one kind. `block` describes the first one: for a chunk block, block
// lba + i sits at chunk_lba + i of the same chunk; blank and repeated blocks
// share the description.
struct DataLocation {
  uint32_t lba = 0;
  uint32_t length = 0;  // bytes, a multiple of 4096
  int64_t version = -1;
  slotdbpb::RegionBlock block;
};

// Ascending by lba when made here.
using Locations = std::vector<DataLocation>;
// A read's: nearly always one run, held in place.
using ReadLocations = absl::InlinedVector<DataLocation, 1>;

// One entry per 4096-byte block: LBA -> (version, block). The block-index
// cache's result type; a read's map takes recycled nodes.
using VersionBlocks = common::multiversion_lru::BlocksMap<uint32_t, int64_t, slotdbpb::RegionBlock>;

// The entries of one LBA in several versions: version -> (LBA, block).
using LbaVersionBlocks = std::unordered_map<int64_t, std::pair<uint32_t, slotdbpb::RegionBlock>>;

// One GC relocation: (LBA, version, new block, old block).
using IndexRelocation = std::tuple<uint32_t, int64_t, slotdbpb::RegionBlock, slotdbpb::RegionBlock>;

// Two blocks are the same block when they have the same kind and the same
// chunk id and chunk LBA (chunk), sequence (repeated) or fill byte (blank);
// crc32 and source never take part. Different kinds order by case number
// (unset, blank, repeated, chunk).
bool operator<(const slotdbpb::RegionBlock& a, const slotdbpb::RegionBlock& b);
bool operator==(const slotdbpb::RegionBlock& a, const slotdbpb::RegionBlock& b);

// Order: lba, then block, then length. Equality: lba, length and block.
// The version takes part in neither.
bool operator<(const DataLocation& a, const DataLocation& b);
bool operator==(const DataLocation& a, const DataLocation& b);

// {"lba", "length", "version", then the members of the block's JSON form
// (proto field names, defaults left out)}.
boost::json::object ToJSON(const DataLocation& location);

// The part of [lba, lba + count) still to read once `blocks` were found:
// found blocks are dropped only from the two ends. Sets *read_lba and returns
// the count; (0, 0) when nothing is left. `blocks` must not hold more than
// `count` entries.
uint32_t CalcToReadBack(uint32_t lba, uint32_t count, const VersionBlocks& blocks, uint32_t* read_lba);

// Whether the LBA whose entries `blocks` holds has the same block in both
// versions. A missing entry equals a blank one or an empty repeated one; a
// repeated block with a sequence equals nothing; a blank source equals an
// empty repeated target, but not the other way round. On false *lba is the
// source entry's LBA (the target's when the source is missing); on true it
// is left untouched.
bool LbaBlockVersionEqual(const LbaVersionBlocks& blocks, int64_t source_version, int64_t target_version,
                          uint32_t* lba);

// Merges the blocks into runs (see DataLocation); *locations is cleared
// first. Blank blocks join a run whatever their fill byte: the run keeps the
// first one's.
void ToVersionDataLocations(const VersionBlocks& blocks, Locations* locations);
void ToVersionDataLocations(const VersionBlocks& blocks, ReadLocations* locations);
// The same, moving each run's first block out of `blocks` instead of copying
// it (a chunk block's copy is an allocation): the blocks moved from are left
// empty, the LBAs and versions as they were.
void ToVersionDataLocations(VersionBlocks&& blocks, ReadLocations* locations);

// Makes *block a chunk block of (chunk_id, chunk_lba), no CRC nor source.
// A heap block that holds no chunk message takes one the thread kept (see
// KeepChunks) rather than allocate it: a read's lookup makes one per read.
void SetChunk(slotdbpb::RegionBlock* block, uint64_t chunk_id, uint32_t chunk_lba);
// Keeps the chunk messages of the locations' blocks, up to
// kKeptChunksPerThread, for the thread's next SetChunk (the last kept first);
// the blocks they leave are unset.
void KeepChunks(ReadLocations* locations);
// Enough for the reads one I/O worker has in flight, few enough that a wide
// read leaves no lasting memory behind.
inline constexpr size_t kKeptChunksPerThread = 64;

// Adds one entry per block of every location (a partial block counts as a
// block) to *version_blocks, keeping LBAs already there. Returns the sum of
// the locations' lengths.
int32_t DataToVersionBlockLocations(const Locations& locations, VersionBlocks* version_blocks);

}  // namespace zelbo::tolm::kv::qn::object
