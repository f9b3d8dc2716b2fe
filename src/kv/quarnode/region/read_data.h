// The result of one region read: the block pieces of the read window, what
// the index lookup found, and the views the doors answer with; the result
// of an index read.
#pragma once

#include <absl/container/btree_map.h>

#include <cstdint>
#include <set>

#include "common/buffer/ioslice.h"
#include "common/recycled.h"
#include "kv/quarnode/region/data_locaction.h"

namespace zelbo::tolm::kv::qn {

// An index entry: (version, block) per LBA, ascending.
using RegionIndexEntries = object::VersionBlocks;

// A read's pieces by first LBA; the nodes of the map are reused by the
// thread's next reads.
using ReadPieces = absl::btree_map<uint32_t, common::IOSlice, std::less<uint32_t>,
                                   common::RecycledAllocator<std::pair<const uint32_t, common::IOSlice>>>;

// The result of SlotService::ReadIndex and Region::ReadIndex: the asked LBA
// range [start_lba, end_lba) and the entries found for it. A refused read
// answers 0, 0 and no entries. The end of a whole region of 2^44 bytes is
// 2^32.
struct ReadIndexResult {
  uint32_t start_lba = 0;
  uint64_t end_lba = 0;
  RegionIndexEntries blocks;
};

// Bytes of the block-aligned window of a read of `length` bytes at `offset`
// (offset >= 0, length < 2^63). The views hold the window in 32 bits: a door
// refuses a read whose window is not below kMaxReadWindow.
uint64_t ReadWindowBytes(int64_t offset, uint64_t length);
inline constexpr uint64_t kMaxReadWindow = uint64_t{1} << 32;

// Zeroed with its request, given its window by Init, filled by the region's
// read on the region's I/O worker and read by the request's completion. One
// thread at a time. The views share the pieces' buffers: only holes are
// materialised, as zero bytes from the calling thread's block cache.
class ReadData {
 public:
  ReadData() = default;
  ReadData(const ReadData&) = default;
  ReadData(ReadData&&) = default;
  ReadData& operator=(const ReadData&) = default;
  ReadData& operator=(ReadData&&) = default;
  // Leaves the locations' chunk messages to the thread's next lookup.
  ~ReadData();

  // Sets the window; no validation.
  void Init(int64_t offset, uint64_t length);
  // Asserts the window's invariants (the region validated the request).
  void Check() const;

  // The requested bytes, zero bytes where nothing was read: length_ bytes,
  // fewer only when the zero fill could not get memory (callers check).
  common::IOSlice MergeFullData() const;
  // The pieces, whole blocks, concatenated in LBA order and not trimmed to
  // the request; clears _bm_bytes bytes of _bitmap and sets bit i (LSB
  // first) for every present window block i. The window must fit the bitmap.
  common::IOSlice GetSparseData(uint8_t* _bitmap, uint32_t _bm_bytes) const;
  // The pieces concatenated in LBA order; adds their absolute LBAs to
  // *valid_lbas, keeping what it holds.
  common::IOSlice GetValidData(std::set<int64_t>* valid_lbas) const;

  int64_t offset_ = 0;
  uint64_t length_ = 0;
  int64_t aligned_offset_ = 0;  // offset_ rounded down to a block
  int64_t aligned_end_ = 0;     // offset_ + length_ rounded up to a block
  uint32_t first_lba_ = 0;      // window: [first_lba_, last_lba_)
  uint32_t last_lba_ = 0;
  // One piece per located extent that produced data, keyed by its first LBA;
  // whole blocks, inside the window, not overlapping.
  ReadPieces blocks_;
  int64_t current_version_ = 0;
  // The lookup's summary: the count of locations_ and its first entry.
  int32_t location_count_ = 0;
  int32_t chunk_source_ = 0;
  int64_t index_version_ = 0;
  uint64_t chunk_id_ = 0;
  int32_t chunk_offset_ = 0;  // chunk_lba x 4096
  uint32_t index_length_ = 0;
  int64_t lsn_ = 0;  // reported by the object read
  // The extents found in the window at the read version, ascending.
  object::ReadLocations locations_;
};

}  // namespace zelbo::tolm::kv::qn
