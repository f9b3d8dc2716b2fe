#include "kv/quarnode/region/read_data.h"

#include <cstring>

#include "common/block_size.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn {

uint64_t ReadWindowBytes(int64_t offset, uint64_t length) {
  const uint64_t begin = TOLM_ALIGN_DOWN(static_cast<uint64_t>(offset), TOLM_BLOCK_SIZE);
  const uint64_t end = TOLM_ALIGN_UP(static_cast<uint64_t>(offset) + length, TOLM_BLOCK_SIZE);
  return end - begin;
}

ReadData::~ReadData() { object::KeepChunks(&locations_); }

void ReadData::Init(int64_t offset, uint64_t length) {
  offset_ = offset;
  length_ = length;
  aligned_offset_ = TOLM_ALIGN_DOWN(offset, TOLM_BLOCK_SIZE);
  // Unsigned: no overflow for any input; the window checks catch nonsense.
  aligned_end_ = static_cast<int64_t>(TOLM_ALIGN_UP(static_cast<uint64_t>(offset) + length, TOLM_BLOCK_SIZE));
  first_lba_ = static_cast<uint32_t>(aligned_offset_ / TOLM_BLOCK_SIZE);
  last_lba_ = static_cast<uint32_t>(aligned_end_ / TOLM_BLOCK_SIZE);
}

void ReadData::Check() const {
  TOLM_ASSERT(offset_ >= 0 && length_ != 0);
  TOLM_ASSERT(aligned_offset_ >= 0);
  TOLM_ASSERT(first_lba_ < last_lba_);
}

common::IOSlice ReadData::MergeFullData() const {
  TOLM_ASSERT(first_lba_ < last_lba_);
  const uint64_t expected_size = uint64_t{last_lba_ - first_lba_} * TOLM_BLOCK_SIZE;
  // The zero fill takes buffers the doors share, which a long read can
  // outgrow: the answer is then empty (callers refuse it), not a stop, and
  // never a piece out of place behind a hole filled short.
  common::ioslice::AllocFailureScope tolerate;
  common::IOSlice full_data;
  for (const auto& [lba, piece] : blocks_) {
    TOLM_ASSERT(lba >= first_lba_ && lba < last_lba_);
    // Zeros for the hole in front of the piece.
    full_data.resize(uint64_t{lba - first_lba_} * TOLM_BLOCK_SIZE);
    if (tolerate.failures() != 0) return {};
    full_data.append(piece);
    TOLM_ASSERT(full_data.size() <= expected_size);
  }
  full_data.resize(expected_size);
  if (tolerate.failures() != 0) return {};
  if (length_ < full_data.size()) {
    if (aligned_offset_ < offset_) full_data.pop_front(static_cast<uint64_t>(offset_ - aligned_offset_));
    full_data.resize(length_);
  }
  return full_data;
}

common::IOSlice ReadData::GetSparseData(uint8_t* _bitmap, uint32_t _bm_bytes) const {
  TOLM_ASSERT(_bitmap != nullptr);
  // Cleared before any other check: the caller's reply carries it whatever
  // follows.
  std::memset(_bitmap, 0, _bm_bytes);
  TOLM_ASSERT(first_lba_ < last_lba_);
  TOLM_ASSERT(last_lba_ - first_lba_ <= _bm_bytes * 8);
  common::IOSlice result;
  for (const auto& [lba, piece] : blocks_) {
    TOLM_ASSERT(lba >= first_lba_ && lba < last_lba_);
    const uint32_t index = lba - first_lba_;
    const uint32_t index_end = index + static_cast<uint32_t>(piece.size() / TOLM_BLOCK_SIZE);
    TOLM_ASSERT(first_lba_ + index_end <= last_lba_);
    result.append(piece);
    for (uint32_t i = index; i < index_end; ++i) _bitmap[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
  return result;
}

common::IOSlice ReadData::GetValidData(std::set<int64_t>* valid_lbas) const {
  common::IOSlice result;
  TOLM_ASSERT(valid_lbas != nullptr);
  for (const auto& [lba, piece] : blocks_) {
    const uint64_t slice_size = piece.size();
    TOLM_CHECK_GT(slice_size, 0u);
    TOLM_CHECK_EQ(slice_size % TOLM_BLOCK_SIZE, 0u);
    for (uint64_t i = 0; i < slice_size / TOLM_BLOCK_SIZE; ++i) valid_lbas->insert(static_cast<int64_t>(lba + i));
    result.append(piece);
  }
  return result;
}

}  // namespace zelbo::tolm::kv::qn
