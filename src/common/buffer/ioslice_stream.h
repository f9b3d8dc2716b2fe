// Writing straight into an IOSlice's blocks, and protobuf zero-copy streams
// over IOSlices.
//
// IOSliceArea hands out writable space at the end of an IOSlice and takes back
// what was not used. The reserved bytes count in the slice at once; write them
// before anybody reads the slice, and append nothing else to the slice between
// a reservation and the matching backup. An area takes and returns blocks
// through the calling thread's block cache: use it on the thread that made it.
//
// IOSliceAsZeroCopyOutputStream lets protobuf serialise into an IOSlice (each
// Next hands out the rest of the current block or a new 32 KiB block);
// IOSliceAsZeroCopyInputStream lets it parse from an IOSlice's pieces in place.
#pragma once

#include <google/protobuf/io/zero_copy_stream.h>

#include <cstdint>

#include "common/buffer/ioslice.h"

namespace zelbo::tolm::common {

class IOSliceArea {
 public:
  // The area appends to *slice, which must outlive it.
  explicit IOSliceArea(IOSlice* slice) : slice_(slice) {}
  // Releases the current block; the reserved bytes stay in the slice.
  ~IOSliceArea() { release_block(); }
  IOSliceArea(const IOSliceArea&) = delete;
  IOSliceArea& operator=(const IOSliceArea&) = delete;

  // Address of n writable bytes now at the end of the slice; null for n 0 or
  // when no block can be had (the slice is then unchanged). Reservations that
  // follow each other in one block grow one piece.
  void* reserve(uint64_t n);
  // Gives back the last n reserved bytes (at most what is reserved); the next
  // reservation reuses them.
  void backup(uint64_t n);
  // Lets go of the current block: a 32 KiB block goes back to the thread's
  // cache, others are released.
  void release_block();
  // Free bytes in the current block, 0 without one.
  uint64_t block_space() const;
  // Bytes reserved so far minus bytes given back.
  uint64_t reserved_size() const { return reserved_size_; }

 private:
  IOSlice* slice_;
  IOSlice::Block* cur_block_ = nullptr;  // one reference owned by the area
  uint64_t reserved_size_ = 0;
};

class IOSliceAsZeroCopyOutputStream : public google::protobuf::io::ZeroCopyOutputStream {
 public:
  explicit IOSliceAsZeroCopyOutputStream(IOSlice* slice) : area_(slice) {}

  bool Next(void** data, int* size) override;
  void BackUp(int count) override;
  int64_t ByteCount() const override { return static_cast<int64_t>(area_.reserved_size()); }

 private:
  IOSliceArea area_;
};

class IOSliceAsZeroCopyInputStream : public google::protobuf::io::ZeroCopyInputStream {
 public:
  // The slice must outlive the stream and stay unchanged while it is read.
  explicit IOSliceAsZeroCopyInputStream(const IOSlice& slice) : slice_(&slice) {}

  // Hands out the next piece (from where Skip or BackUp left it).
  bool Next(const void** data, int* size) override;
  // Only directly after Next, for no more than it handed out; before any Next
  // it does nothing.
  void BackUp(int _count) override;
  // False when the end is reached, also when the count ends exactly there.
  bool Skip(int count) override;
  int64_t ByteCount() const override { return byte_count_; }

 private:
  const IOSlice* slice_;
  int32_t piece_index_ = 0;
  int32_t piece_offset_ = 0;
  int64_t byte_count_ = 0;
};

}  // namespace zelbo::tolm::common
