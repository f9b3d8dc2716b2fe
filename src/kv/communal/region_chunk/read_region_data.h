// The result of a region read assembled from chunks, and the check of one
// chunk read against the block metas that came with it.
//
// A ReadRegionData holds the requested byte window of the region, its
// block-aligned bounds and the pieces of block data that have arrived, keyed
// by the LBA they start at. MergeData lays the pieces out over the aligned
// window (zero bytes where none arrived) and cuts out exactly the window.
// Pieces share their bytes with the slices they came from.
#pragma once

#include <cstdint>
#include <map>

#include "common/buffer/ioslice.h"

namespace zelbo::tolm::kv::communal::regionchunk {

class ReadRegionData {
 public:
  // Sets the window and its aligned bounds; leaves the pieces alone.
  void Init(int64_t offset, uint64_t length);
  // Whether the window starts and ends on block boundaries.
  bool IsAligned() const;
  // Asserts the window: offset >= 0, length > 0, at least one block. These
  // are preconditions of whoever asks for the read.
  void Check() const;
  // Exactly length() bytes: the window of the block image. A piece may run
  // on over the following blocks; a piece stored at a later LBA overrides
  // that overhang. Pieces must lie inside the window (asserted).
  common::IOSlice MergeData() const;

  // Stores or replaces the piece that starts at block `lba`.
  void PutPiece(uint32_t lba, common::IOSlice data) { block_pieces_[lba] = std::move(data); }

  int64_t offset() const { return offset_; }
  uint64_t length() const { return length_; }
  int64_t aligned_offset() const { return aligned_offset_; }
  int64_t aligned_end() const { return aligned_end_; }
  uint32_t first_lba() const { return first_lba_; }
  uint32_t last_lba() const { return last_lba_; }
  // Bytes of the aligned window.
  uint64_t aligned_size() const;
  const std::map<uint32_t, common::IOSlice>& block_pieces() const { return block_pieces_; }

 private:
  int64_t offset_ = 0;
  uint64_t length_ = 0;
  int64_t aligned_offset_ = 0;  // offset_ rounded down to a block
  int64_t aligned_end_ = 0;     // offset_ + length_ rounded up to a block
  uint32_t first_lba_ = 0;      // first block of the window
  uint32_t last_lba_ = 0;       // one past the last block
  std::map<uint32_t, common::IOSlice> block_pieces_;
};

// Checks the blocks of one chunk read against their 64-byte metas: `data`
// must hold `lba_count` blocks (a short last block counts as one), `meta`
// one meta per block, and block i's meta must carry LBA `lba` + i and, with
// `verify_crc`, the block's CRC. Returns 0, or -kErrorSSReadZeroLength
// (empty data), -kErrorSSReadIncorrectMeta (missing or misshapen metas, or
// counts that disagree), -kErrorSSReadIncorrectLba or
// -kErrorSSReadIncorrectCrc for the first failing block; logs each failure.
int VerifyIO(uint32_t lba, uint32_t lba_count, const common::IOSlice& data, const common::IOSlice& meta,
             bool verify_crc);

}  // namespace zelbo::tolm::kv::communal::regionchunk
