/*
 * Rounds a requested byte window out to whole blocks, lays the received pieces over it to produce
 * the window's bytes, and checks the blocks of a chunk read against their metas. Init has to come
 * first, since the merge and the bounds checks work from the values it derives. VerifyIO uses none
 * of that state: it judges one read by its arguments alone, so a caller can run it before storing
 * the piece.
 */
#include "kv/communal/region_chunk/read_region_data.h"

#include "common/block_size.h"
#include "common/buffer/checksum.h"
#include "common/buffer/io_meta.h"
#include "common/error.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::communal::regionchunk {

namespace {

using common::BLOCK_SIZE;

// Made from a signed value: a mask made from the unsigned 32-bit block size
// would be zero-extended and clear bits 32-63 of the offset.
constexpr int64_t kBlockMask = -int64_t{BLOCK_SIZE};
constexpr uint64_t kMetaSize = 64;

}  // namespace

void ReadRegionData::Init(int64_t offset, uint64_t length) {
  offset_ = offset;
  length_ = length;
  // With 4096-byte blocks, offset 5000 and length 4096: the start rounds down to 4096 and the end,
  // 9096, rounds up to 12288, so the window covers blocks 1 and 2 and last_lba_ is 3.
  aligned_offset_ = offset & kBlockMask;
  // Unsigned arithmetic: wraps instead of overflowing; Check rejects the
  // windows where that matters.
  aligned_end_ = static_cast<int64_t>((static_cast<uint64_t>(offset) + length + BLOCK_SIZE - 1) &
                                      static_cast<uint64_t>(kBlockMask));
  first_lba_ = static_cast<uint32_t>(aligned_offset_ / BLOCK_SIZE);
  last_lba_ = static_cast<uint32_t>(aligned_end_ / BLOCK_SIZE);
}

bool ReadRegionData::IsAligned() const {
  return offset_ == aligned_offset_ && static_cast<uint64_t>(offset_) + length_ == static_cast<uint64_t>(aligned_end_);
}

void ReadRegionData::Check() const {
  TOLM_ASSERT(offset_ >= 0 && length_ > 0);
  TOLM_ASSERT(aligned_offset_ >= 0);
  TOLM_ASSERT(first_lba_ < last_lba_);
}

uint64_t ReadRegionData::aligned_size() const {
  // The comparison keeps an inverted window at 0; the unsigned subtraction would otherwise turn it
  // into a huge size.
  return first_lba_ < last_lba_ ? uint64_t{last_lba_ - first_lba_} * BLOCK_SIZE : 0;
}

common::IOSlice ReadRegionData::MergeData() const {
  TOLM_ASSERT(first_lba_ < last_lba_);
  const uint64_t expected_size = aligned_size();
  common::IOSlice merged;
  for (const auto& [lba, piece] : block_pieces_) {
    TOLM_ASSERT(lba >= first_lba_ && lba < last_lba_);
    // Zero bytes for blocks that no piece covers; cuts the overhang of an
    // earlier, longer piece.
    merged.resize(uint64_t{lba - first_lba_} * BLOCK_SIZE);
    merged.append(piece);
    TOLM_ASSERT(merged.size() <= expected_size);
  }
  merged.resize(expected_size);
  // A window that fills its blocks needs no cut. For offset 5000 and length 100, the 4096-byte
  // image loses 904 bytes at the front and then shrinks to 100; the front must go first because
  // resize keeps the leading bytes.
  if (length_ < merged.size()) {
    if (aligned_offset_ < offset_) merged.pop_front(static_cast<uint64_t>(offset_ - aligned_offset_));
    merged.resize(length_);
  }
  return merged;
}

int VerifyIO(uint32_t lba, uint32_t lba_count, const common::IOSlice& data, const common::IOSlice& meta,
             bool verify_crc) {
  if (data.empty()) {
    TLOG_ERROR(kv_logger, "empty data.");
    return -error::kErrorSSReadZeroLength;
  }
  if (meta.empty()) {
    TLOG_ERROR(kv_logger, "empty metadata.");
    return -error::kErrorSSReadIncorrectMeta;
  }
  if (meta.size() % kMetaSize != 0) {
    TLOG_ERROR(kv_logger, "metadata size: {} not aligned to {}.", meta.size(), kMetaSize);
    return -error::kErrorSSReadIncorrectMeta;
  }
  const uint64_t block_count = (data.size() + BLOCK_SIZE - 1) / BLOCK_SIZE;
  const uint64_t meta_count = meta.size() / kMetaSize;
  if (lba_count != block_count || block_count != meta_count) {
    TLOG_ERROR(kv_logger, "block_count: {} not match to lba_count: {} or meta_count: {}.", block_count, lba_count,
               meta_count);
    return -error::kErrorSSReadIncorrectMeta;
  }
  for (uint32_t i = 0; i < lba_count; ++i) {
    const uint64_t meta_pos = uint64_t{i} * kMetaSize;
    uint32_t meta_lba = 0;
    int ret = common::ReadIOMetaLBA(meta, meta_pos, &meta_lba);
    TOLM_ASSERT(ret == 0);
    // Position is settled before content: a block with both a wrong LBA and a wrong CRC is
    // reported for its LBA.
    if (meta_lba != lba + i) {
      TLOG_ERROR(kv_logger, "data lba: {} not match to meta lba: {}.", lba + i, meta_lba);
      return -error::kErrorSSReadIncorrectLba;
    }
    if (verify_crc) {
      uint32_t stored = 0;
      ret = common::ReadIOMetaCRC32(meta, meta_pos, &stored);
      TOLM_ASSERT(ret == 0);
      // A short last block is hashed over the bytes it has, such as 1 byte for the second block of
      // 4097.
      const uint32_t crc = common::crc32v(data, uint64_t{i} * BLOCK_SIZE, BLOCK_SIZE);
      if (crc != stored) {
        TLOG_ERROR(kv_logger, "data crc32: {} not match to meta crc32: {}.", crc, stored);
        return -error::kErrorSSReadIncorrectCrc;
      }
    }
  }
  return 0;
}

}  // namespace zelbo::tolm::kv::communal::regionchunk
