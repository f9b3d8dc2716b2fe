/*
 * Reserves and returns bytes at the tail of a slice, and adapts that to protobuf's stream calls. A
 * reservation raises the block's used size and appends a matching piece; a backup lowers both
 * again, so the last piece ends where the block's used part ends. The output stream passes its
 * calls on to an area, while the input stream walks the pieces with an index and an offset and
 * changes nothing in the slice.
 */
#include "common/buffer/ioslice_stream.h"

#include <sys/types.h>

#include <algorithm>

#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::common {

// ---------------------------------------------------------------------------
// IOSliceArea

void* IOSliceArea::reserve(uint64_t n) {
  if (n == 0) return nullptr;
  if (cur_block_ == nullptr || cur_block_->left_space() < n) {
    release_block();
    cur_block_ = ioslice::acquire_tls_block(n);
    if (cur_block_ == nullptr) return nullptr;
  }
  // The piece starts at the old used size, so it touches the previous reservation in this block
  // and merges with it. With 100 bytes used, reserving 50 gives offset 100 and a piece of 150.
  const uint32_t off = cur_block_->size;
  cur_block_->size += static_cast<uint32_t>(n);
  slice_->push_back_piece(IOSlice::BlockPiece{off, static_cast<uint32_t>(n), cur_block_});
  reserved_size_ += n;
  return cur_block_->data + off;
}

namespace {

bool InThreadCache(const IOSlice::Block* b) {
  for (const IOSlice::Block* c = ioslice::get_tls_block_head(); c != nullptr; c = c->cache_next) {
    if (c == b) return true;
  }
  return false;
}

}  // namespace

void IOSliceArea::backup(uint64_t n) {
  n = std::min(n, reserved_size_);
  while (n > 0 && !slice_->empty()) {
    IOSlice::BlockPiece& p = slice_->back_piece();
    if (cur_block_ != nullptr) {
      TOLM_ASSERT(p.block == cur_block_);
      TOLM_ASSERT(p.offset + p.length == cur_block_->size);
    }
    // The bytes may go back to the block only when nothing but this piece,
    // the area and the thread cache holds it: a copy of the slice still reads
    // them, and the next reservation would overwrite them.
    const int32_t known = 1 + (p.block == cur_block_ ? 1 : 0) + (InThreadCache(p.block) ? 1 : 0);
    const bool at_block_end = p.offset + p.length == p.block->size;
    // Lowering the size would be wrong here. As it stays, even the same block coming back from the
    // cache continues behind these bytes.
    if (!at_block_end || p.block->ref_count() > known) {
      // Drop the bytes from the slice only; the block keeps them as used.
      if (p.block == cur_block_) release_block();
      reserved_size_ -= slice_->pop_back(n);
      return;
    }
    if (cur_block_ == nullptr) {
      // An earlier reservation's block: take it back to return its bytes.
      cur_block_ = p.block;
      // This is the area's own reference, which release_block() later gives up; the piece keeps
      // its separate one.
      cur_block_->inc_ref();
    }
    if (n < p.length) {
      slice_->shorten_back_piece(static_cast<uint32_t>(n));
      cur_block_->size -= static_cast<uint32_t>(n);
      reserved_size_ -= n;
      return;
    }
    // Copied because p refers into the slice and is invalid once the piece is popped.
    const uint32_t len = p.length;
    cur_block_->size -= len;
    reserved_size_ -= len;
    n -= len;
    slice_->pop_back_piece();
    release_block();
  }
}

void IOSliceArea::release_block() {
  if (cur_block_ == nullptr) return;
  // Either branch uses up the area's reference, so the pointer is cleared afterwards and a second
  // call does nothing.
  if (cur_block_->capacity == ioslice::kDefaultBlockSize) {
    ioslice::release_tls_block(cur_block_);
  } else {
    cur_block_->dec_ref();
  }
  cur_block_ = nullptr;
}

uint64_t IOSliceArea::block_space() const { return cur_block_ != nullptr ? cur_block_->left_space() : 0; }

// ---------------------------------------------------------------------------
// Output stream

bool IOSliceAsZeroCopyOutputStream::Next(void** data, int* size) {
  uint64_t n = area_.block_space();
  // Zero means no block or a full one, so a successful Next never hands out an empty buffer.
  if (n == 0) n = ioslice::kDefaultBlockSize;
  void* p = area_.reserve(n);
  if (p == nullptr) return false;
  *data = p;
  *size = static_cast<int>(n);
  return true;
}

void IOSliceAsZeroCopyOutputStream::BackUp(int count) { area_.backup(static_cast<uint64_t>(int64_t{count})); }

// ---------------------------------------------------------------------------
// Input stream

bool IOSliceAsZeroCopyInputStream::Next(const void** data, int* size) {
  const IOSlice::BlockPiece* p = slice_->piece_ptr(static_cast<uint32_t>(piece_index_));
  if (p == nullptr) return false;
  *data = p->block->data + p->offset + piece_offset_;
  *size = static_cast<int>(p->length) - piece_offset_;
  byte_count_ += *size;
  ++piece_index_;
  piece_offset_ = 0;
  return true;
}

void IOSliceAsZeroCopyInputStream::BackUp(int _count) {
  if (piece_index_ <= 0) return;
  // Next has already moved on, so step back to the piece it handed out. The offset counts from
  // that piece's end: length 100 and count 30 resume at 70.
  --piece_index_;
  const IOSlice::BlockPiece* p = slice_->piece_ptr(static_cast<uint32_t>(piece_index_));
  TOLM_ASSERT(piece_offset_ == 0 && p->length >= static_cast<uint>(_count));
  piece_offset_ = static_cast<int32_t>(p->length) - _count;
  byte_count_ -= _count;
}

bool IOSliceAsZeroCopyInputStream::Skip(int count) {
  for (;;) {
    const IOSlice::BlockPiece* p = slice_->piece_ptr(static_cast<uint32_t>(piece_index_));
    if (p == nullptr) return false;
    const int left = static_cast<int>(p->length) - piece_offset_;
    // Strictly less: a count that uses up the piece moves on with 0 left, and the next round
    // returns true only if another piece follows.
    if (count < left) {
      piece_offset_ += count;
      byte_count_ += count;
      return true;
    }
    // Bytes passed over count even when the skip then fails: skipping 11 of 10 bytes returns false
    // with a byte count of 10.
    byte_count_ += left;
    count -= left;
    piece_offset_ = 0;
    ++piece_index_;
  }
}

}  // namespace zelbo::tolm::common
