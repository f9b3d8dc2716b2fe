// OffsetSliceList: assembles a byte range of a larger address space (say a
// region's byte offsets) from pieces that arrive separately, without copying.
//
// Pieces are kept in ascending offset order and never overlap; adjacent pieces
// are not merged. `overwrite` adds data that wins over older bytes (a write);
// `fill_pad` adds data only where the list has none (pad read around a write).
// The queries tell whether a range is covered and join the covering pieces into
// one OffsetSlice by reference. One thread at a time.
#pragma once

#include <cstdint>
#include <list>
#include <utility>
#include <vector>

#include "common/block_size.h"
#include "common/buffer/ioslice.h"

namespace zelbo::tolm::common {

class OffsetSlice {
 public:
  OffsetSlice() = default;
  OffsetSlice(int64_t offset, IOSlice data) : offset_(offset), data_(std::move(data)) {}

  int64_t offset() const { return offset_; }
  // One past the last byte.
  int64_t offset_end() const { return offset_ + static_cast<int64_t>(data_.size()); }
  // Both ends fall on block boundaries.
  bool is_aligned() const { return IsAlignedBlock(offset_) && IsAlignedBlock(offset_end()); }
  void set_offset(int64_t offset) { offset_ = offset; }
  IOSlice& data() { return data_; }
  const IOSlice& data() const { return data_; }

 private:
  int64_t offset_ = 0;
  IOSlice data_;
};

class OffsetSliceList {
 public:
  void clear() { sl_.clear(); }
  size_t size() const { return sl_.size(); }
  bool empty() const { return sl_.empty(); }

  // (offset, size) per piece in list order; sizes cut to 32 bits.
  std::vector<std::pair<int64_t, uint32_t>> dump_info() const;

  // Adds only the bytes of s that fall into holes; bytes already in the list
  // keep their values.
  void fill_pad(OffsetSlice s);
  // Adds s; its bytes replace whatever the list held there.
  void overwrite(OffsetSlice s);

  // [begin, end) is covered without a gap (always true for begin == end).
  bool is_complete(int64_t _offset, int64_t _end) const;
  // On true, *out holds offset begin and the end - begin bytes of the range,
  // sharing the list's blocks. On false, *out has offset begin and no data.
  bool complete_slice(int64_t _offset, int64_t _end, OffsetSlice* _slice) const;

 private:
  std::list<OffsetSlice> sl_;
};

}  // namespace zelbo::tolm::common
