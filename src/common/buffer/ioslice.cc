/*
 * Keeps a byte sequence as a list of pieces, where a piece is an offset and a length inside a
 * reference-counted block. Up to two pieces sit inline; a third moves the list to a heap ring, and
 * removal down to two brings it back. Bytes from plain memory are copied into the block that
 * share_tls_block gives, while slices pass pieces to one another by sharing blocks.
 * add_back_piece, remove_front_piece and pop_back_piece change the list and keep reference counts,
 * ring and byte total in step.
 */
#include "common/buffer/ioslice.h"

#include <algorithm>
#include <cstring>

#include "common/buffer/ioslice_counters.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::common {

namespace {

// Must be a power of two: positions wrap with index_mask, which is the capacity minus one.
// Doubling on growth keeps this true.
constexpr uint32_t kInitialRing = 32;

// Neighbours in memory from different blocks do not count, since a piece refers to one block.
// Offset 100 with length 20 is continued by offset 120.
inline bool Continues(const IOSlice::BlockPiece& q, const IOSlice::BlockPiece& p) {
  return q.block == p.block && q.offset + q.length == p.offset;
}

inline const char* PieceData(const IOSlice::BlockPiece& p) { return p.block->data + p.offset; }

}  // namespace

// Empties the entry without dropping its reference, which callers have released or copied
// elsewhere first. A null block marks an inline entry as unused.
void reset_block_piece(IOSlice::BlockPiece* p) {
  TOLM_ASSERT(p);
  if (p == nullptr) return;
  *p = IOSlice::BlockPiece{0, 0, nullptr};
}

// ---------------------------------------------------------------------------
// Representation

void IOSlice::reset() {
  // Drops no reference and frees no ring, so these must have been released or passed on before.
  // Overwriting the first word with 0 also switches back to the inline view.
  rep_.sv.refs[0] = BlockPiece{0, 0, nullptr};
  rep_.sv.refs[1] = BlockPiece{0, 0, nullptr};
}

uint32_t IOSlice::piece_count() const {
  if (is_bigview()) return rep_.bv.ring_count;
  return (rep_.sv.refs[0].block != nullptr) + (rep_.sv.refs[1].block != nullptr);
}

IOSlice::BlockPiece& IOSlice::piece_at(uint32_t i) {
  // i counts from the front and must be below piece_count(). With first_index 30 and a mask of 31,
  // piece 3 is at 33 & 31 = 1.
  if (is_bigview()) return rep_.bv.refs[(rep_.bv.first_index + i) & rep_.bv.index_mask];
  return rep_.sv.refs[i];
}

const IOSlice::BlockPiece& IOSlice::piece_at(uint32_t i) const {
  if (is_bigview()) return rep_.bv.refs[(rep_.bv.first_index + i) & rep_.bv.index_mask];
  return rep_.sv.refs[i];
}

uint64_t IOSlice::size() const {
  if (is_bigview()) return rep_.bv.total_bytes;
  return uint64_t{rep_.sv.refs[0].length} + rep_.sv.refs[1].length;
}

bool IOSlice::empty() const {
  // By size, as in the big view: pieces of zero bytes hold nothing.
  if (is_bigview()) return rep_.bv.total_bytes == 0;
  return rep_.sv.refs[0].length == 0 && rep_.sv.refs[1].length == 0;
}

// Adds a piece at the end: merged into the last one if it continues it, else in a free inline
// entry, else in the ring. With handed_over the slice takes over the caller's reference; without
// it the slice adds its own.
void IOSlice::add_back_piece(const BlockPiece& piece, bool handed_over) {
  const BlockPiece p = piece;  // may alias our own storage
  if (!is_bigview()) {
    BlockPiece* r = rep_.sv.refs;
    if (r[0].block == nullptr) {
      r[0] = p;
      if (!handed_over) p.block->inc_ref();
      return;
    }
    BlockPiece& last = r[1].block != nullptr ? r[1] : r[0];
    if (Continues(last, p)) {
      last.length += p.length;
      // The merged piece already holds a reference on this block, so the one handed over is
      // surplus.
      if (handed_over) p.block->dec_ref();
      return;
    }
    if (r[1].block == nullptr) {
      r[1] = p;
      if (!handed_over) p.block->inc_ref();
      return;
    }
    auto* ring = new BlockPiece[kInitialRing];
    ring[0] = r[0];
    ring[1] = r[1];
    ring[2] = p;
    // r points into rep_, which the BigView assignment overwrites, so the pieces are copied out
    // and the total is summed first.
    const uint64_t total = uint64_t{r[0].length} + r[1].length + p.length;
    rep_.bv = BigView{-1, 0, ring, 3, kInitialRing - 1, total};
    ioslice::detail::CountNewBigview();
    if (!handed_over) p.block->inc_ref();
    return;
  }
  BigView& bv = rep_.bv;
  BlockPiece& last = bv.refs[(bv.first_index + bv.ring_count - 1) & bv.index_mask];
  if (Continues(last, p)) {
    last.length += p.length;
    bv.total_bytes += p.length;
    if (handed_over) p.block->dec_ref();
    return;
  }
  // A full ring is copied in logical order from index 0, because wrapped positions depend on the
  // mask: 32 pieces under mask 31 become 32 of 64 entries under mask 63.
  if (bv.ring_count == bv.index_mask + 1) {
    const uint32_t cap = (bv.index_mask + 1) * 2;
    auto* ring = new BlockPiece[cap];
    for (uint32_t i = 0; i < bv.ring_count; ++i) ring[i] = bv.refs[(bv.first_index + i) & bv.index_mask];
    delete[] bv.refs;
    bv.refs = ring;
    bv.first_index = 0;
    bv.index_mask = cap - 1;
    ioslice::detail::CountNewBigview();
  }
  bv.refs[(bv.first_index + bv.ring_count) & bv.index_mask] = p;
  ++bv.ring_count;
  bv.total_bytes += p.length;
  if (!handed_over) p.block->inc_ref();
}

// Removes the front piece, or returns -1 if there is none. With release false the reference is
// left alone, for a caller that has already passed it to another slice.
int IOSlice::remove_front_piece(bool release) {
  if (!is_bigview()) {
    BlockPiece* r = rep_.sv.refs;
    if (r[0].block == nullptr) return -1;
    if (release) r[0].block->dec_ref();
    r[0] = r[1];
    reset_block_piece(&r[1]);
    return 0;
  }
  BigView& bv = rep_.bv;
  const BlockPiece front = bv.refs[bv.first_index];
  if (release) front.block->dec_ref();
  // A ring holds at least three pieces. At two they return to the inline view, where size() adds
  // up the lengths and needs no stored total.
  if (--bv.ring_count > 2) {
    bv.first_index = (bv.first_index + 1) & bv.index_mask;
    bv.total_bytes -= front.length;
    return 0;
  }
  BlockPiece* ring = bv.refs;
  // first_index still points at the removed piece, so the survivors are at +1 and +2. They are
  // copied out before the ring is freed and the inline entries overwrite bv.
  const BlockPiece a = ring[(bv.first_index + 1) & bv.index_mask];
  const BlockPiece b = ring[(bv.first_index + 2) & bv.index_mask];
  delete[] ring;
  rep_.sv.refs[0] = a;
  rep_.sv.refs[1] = b;
  return 0;
}

int IOSlice::pop_back_piece() {
  if (!is_bigview()) {
    BlockPiece* r = rep_.sv.refs;
    if (r[1].block != nullptr) {
      r[1].block->dec_ref();
      reset_block_piece(&r[1]);
    } else if (r[0].block != nullptr) {
      r[0].block->dec_ref();
      reset_block_piece(&r[0]);
    } else {
      return -1;
    }
    return 0;
  }
  BigView& bv = rep_.bv;
  const BlockPiece back = bv.refs[(bv.first_index + bv.ring_count - 1) & bv.index_mask];
  back.block->dec_ref();
  if (--bv.ring_count > 2) {
    bv.total_bytes -= back.length;
    return 0;
  }
  BlockPiece* ring = bv.refs;
  const BlockPiece a = ring[bv.first_index];
  const BlockPiece b = ring[(bv.first_index + 1) & bv.index_mask];
  delete[] ring;
  rep_.sv.refs[0] = a;
  rep_.sv.refs[1] = b;
  return 0;
}

void IOSlice::shorten_front_piece(uint32_t n) {
  BlockPiece& f = front_piece();
  f.offset += n;
  f.length -= n;
  if (is_bigview()) rep_.bv.total_bytes -= n;
}

void IOSlice::shorten_back_piece(uint32_t n) {
  back_piece().length -= n;
  if (is_bigview()) rep_.bv.total_bytes -= n;
}

int IOSlice::append_user_data(void* data, uint64_t size, void (*deleter)(void*), void* deleter_arg) {
  TOLM_ASSERT(size <= UINT32_MAX - 100);
  // Piece offsets must stay below 2^31: the first word's sign marks the view.
  TOLM_ASSERT(size <= INT32_MAX);
  if (size > INT32_MAX) return -1;
  auto* b = new Block;
  b->flags = kBlockUserData;
  b->size = static_cast<uint32_t>(size);
  b->capacity = static_cast<uint32_t>(size);
  b->data = static_cast<char*>(data);
  b->deleter = deleter;
  b->deleter_arg = deleter_arg;
  move_back_piece(BlockPiece{0, static_cast<uint32_t>(size), b});
  return 0;
}

int IOSlice::append_user_block(Block* header, void* data, uint64_t size, void (*deleter)(void*), void* deleter_arg) {
  TOLM_ASSERT(size <= INT32_MAX);
  TOLM_ASSERT(deleter != nullptr);
  if (size > INT32_MAX || deleter == nullptr) return -1;
  header->cache_next = nullptr;
  header->flags = kBlockUserHeader;
  // This count of 1 is the reference that move_back_piece hands to the slice, so it must be set
  // before that call.
  header->nshared.store(1, std::memory_order_relaxed);
  header->size = static_cast<uint32_t>(size);
  header->capacity = static_cast<uint32_t>(size);
  header->data = static_cast<char*>(data);
  header->deleter = deleter;
  header->deleter_arg = deleter_arg;
  move_back_piece(BlockPiece{0, static_cast<uint32_t>(size), header});
  return 0;
}

// ---------------------------------------------------------------------------
// Life cycle

void IOSlice::copy_from(const IOSlice& other) {
  // Expects this slice to hold nothing, since rep_ is overwritten without a release. Blocks are
  // shared by count, but a ring belongs to one slice, so a new array is filled from index 0.
  if (!other.is_bigview()) {
    rep_.sv = other.rep_.sv;
    for (const BlockPiece& p : rep_.sv.refs) {
      if (p.block != nullptr) p.block->inc_ref();
    }
    return;
  }
  const BigView& o = other.rep_.bv;
  auto* ring = new BlockPiece[o.index_mask + 1];
  for (uint32_t i = 0; i < o.ring_count; ++i) {
    ring[i] = o.refs[(o.first_index + i) & o.index_mask];
    ring[i].block->inc_ref();
  }
  rep_.bv = BigView{-1, 0, ring, o.ring_count, o.index_mask, o.total_bytes};
  ioslice::detail::CountNewBigview();
}

IOSlice::IOSlice(const IOSlice& other) { copy_from(other); }

IOSlice& IOSlice::operator=(const IOSlice& other) {
  if (this == &other) return *this;
  // Equal capacity lets the ring array be reused. Dropping our references first cannot free a
  // block that other also uses, as other still holds its own.
  if (is_bigview() && other.is_bigview() && rep_.bv.index_mask == other.rep_.bv.index_mask) {
    BigView& bv = rep_.bv;
    const BigView& o = other.rep_.bv;
    for (uint32_t i = 0; i < bv.ring_count; ++i) bv.refs[(bv.first_index + i) & bv.index_mask].block->dec_ref();
    for (uint32_t i = 0; i < o.ring_count; ++i) {
      bv.refs[i] = o.refs[(o.first_index + i) & o.index_mask];
      bv.refs[i].block->inc_ref();
    }
    bv.first_index = 0;
    bv.ring_count = o.ring_count;
    bv.total_bytes = o.total_bytes;
    return *this;
  }
  clear();
  copy_from(other);
  return *this;
}

IOSlice& IOSlice::operator=(IOSlice&& other) noexcept {
  if (this != &other) {
    clear();
    // The references move along with the representation, so other is reset rather than cleared;
    // clearing would drop references that this slice now owns.
    rep_ = other.rep_;
    other.reset();
  }
  return *this;
}

IOSlice& IOSlice::operator=(const IOPiece& piece) {
  clear();
  append(piece);
  return *this;
}

IOSlice& IOSlice::operator=(const std::string& s) {
  clear();
  append(s);
  return *this;
}

IOSlice& IOSlice::operator=(const char* text) {
  clear();
  append(text);
  return *this;
}

void IOSlice::swap(IOSlice& other) noexcept {
  const Rep tmp = rep_;
  rep_ = other.rep_;
  other.rep_ = tmp;
}

void IOSlice::clear() {
  if (!is_bigview()) {
    for (const BlockPiece& p : rep_.sv.refs) {
      if (p.block != nullptr) p.block->dec_ref();
    }
  } else {
    BigView& bv = rep_.bv;
    for (uint32_t i = 0; i < bv.ring_count; ++i) bv.refs[(bv.first_index + i) & bv.index_mask].block->dec_ref();
    delete[] bv.refs;
  }
  reset();
}

// ---------------------------------------------------------------------------
// Queries

const char* IOSlice::fetch1() const {
  if (empty()) return nullptr;
  return PieceData(front_piece());
}

// Gives a pointer straight into the front piece when that holds all n bytes, and fills buffer
// otherwise. With pieces of 4 and 6 bytes, fetching 3 copies nothing and fetching 7 uses buffer.
const void* IOSlice::fetch(void* buffer, uint64_t n) const {
  if (n > size() || empty()) return nullptr;
  const BlockPiece& f = front_piece();
  if (f.length >= n) return PieceData(f);
  copy_to(buffer, n, 0);
  return buffer;
}

IOPiece IOSlice::backing_block(uint32_t i) const {
  if (i >= piece_count()) return IOPiece();
  const BlockPiece& p = piece_at(i);
  return IOPiece(PieceData(p), p.length);
}

// Compares addresses rather than blocks, so pieces of different blocks pass if their memory
// adjoins. An empty slice counts as contiguous.
bool IOSlice::contiguous() const {
  const uint32_t n = piece_count();
  const char* end = nullptr;
  for (uint32_t i = 0; i < n; ++i) {
    const BlockPiece& p = piece_at(i);
    if (p.length == 0) continue;
    if (end != nullptr && PieceData(p) != end) return false;
    end = PieceData(p) + p.length;
  }
  return true;
}

bool IOSlice::equals(const IOSlice& other) const {
  if (this == &other) return true;
  if (size() != other.size()) return false;
  if (empty()) return true;
  const uint32_t na = piece_count();
  const uint32_t nb = other.piece_count();
  uint32_t ia = 0, ib = 0, offa = 0, offb = 0;
  while (ia < na && ib < nb) {
    const BlockPiece& a = piece_at(ia);
    const BlockPiece& b = other.piece_at(ib);
    // The run ends at the nearer piece end. Pieces of 3 and 5 bytes against 4 and 4 are compared
    // in runs of 3, 1 and 4; a zero-length piece gives a run of 0 and is stepped over.
    const uint32_t n = std::min(a.length - offa, b.length - offb);
    if (n > 0 && std::memcmp(PieceData(a) + offa, PieceData(b) + offb, n) != 0) return false;
    offa += n;
    offb += n;
    if (offa == a.length) {
      ++ia;
      offa = 0;
    }
    if (offb == b.length) {
      ++ib;
      offb = 0;
    }
  }
  return true;
}

bool IOSlice::equals(const IOPiece& piece) const {
  if (size() != piece.size()) return false;
  const char* q = piece.data();
  const uint32_t n = piece_count();
  for (uint32_t i = 0; i < n; ++i) {
    const BlockPiece& p = piece_at(i);
    if (p.length > 0 && std::memcmp(PieceData(p), q, p.length) != 0) return false;
    q += p.length;
  }
  return true;
}

std::string IOSlice::to_string() const {
  std::string s;
  s.resize(size());
  copy_to(s.data(), s.size(), 0);
  return s;
}

// ---------------------------------------------------------------------------
// Appending

int IOSlice::append(const void* data, uint64_t n) {
  if (data == nullptr) return -1;
  if (n == 1) return push_back(*static_cast<const char*>(data));
  const char* src = static_cast<const char*>(data);
  while (n > 0) {
    Block* b = ioslice::share_tls_block();
    if (b == nullptr) return -1;
    const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(b->left_space(), n));
    std::memcpy(b->data + b->size, src, take);
    // The piece starts at the old b->size, so size moves on after the push. If no further block
    // can be had, the pieces already added stay.
    push_back_piece(BlockPiece{b->size, take, b});
    b->size += take;
    src += take;
    n -= take;
  }
  return 0;
}

int IOSlice::append(const char* text) {
  if (text == nullptr) return -1;
  return append(text, std::strlen(text));
}

int IOSlice::push_back(char c) {
  Block* b = ioslice::share_tls_block();
  if (b == nullptr) return -1;
  b->data[b->size] = c;
  push_back_piece(BlockPiece{b->size, 1, b});
  b->size += 1;
  return 0;
}

int IOSlice::appendv(const iovec* vec, size_t count) {
  size_t entry = 0;
  size_t entry_off = 0;
  // Passes over used-up and empty entries.
  auto settle = [&] {
    while (entry < count && entry_off >= vec[entry].iov_len) {
      ++entry;
      entry_off = 0;
    }
  };
  settle();
  while (entry < count) {
    Block* b = ioslice::share_tls_block();
    if (b == nullptr) return -1;
    const uint32_t room = b->left_space();
    uint32_t written = 0;
    // Gathers several entries before adding a piece: entries of 3, 0 and 5 bytes with room for 8
    // make a single 8-byte piece.
    while (written < room && entry < count) {
      const size_t take = std::min<size_t>(room - written, vec[entry].iov_len - entry_off);
      std::memcpy(b->data + b->size + written, static_cast<const char*>(vec[entry].iov_base) + entry_off, take);
      written += static_cast<uint32_t>(take);
      entry_off += take;
      settle();
    }
    push_back_piece(BlockPiece{b->size, written, b});
    b->size += written;
  }
  return 0;
}

void IOSlice::append(const IOSlice& other) {
  if (&other == this) {
    // Walking our own ring while it grows would read freed memory.
    IOSlice copy(other);
    append(std::move(copy));
    return;
  }
  const uint32_t n = other.piece_count();
  for (uint32_t i = 0; i < n; ++i) push_back_piece(other.piece_at(i));
}

void IOSlice::append(IOSlice&& other) {
  if (&other == this) {
    append(static_cast<const IOSlice&>(other));
    return;
  }
  // empty() goes by size, so this slice may still hold zero-length pieces; the swap puts them in
  // other, where clear releases them.
  if (empty()) {
    swap(other);
    other.clear();
    return;
  }
  const uint32_t n = other.piece_count();
  for (uint32_t i = 0; i < n; ++i) move_back_piece(other.piece_at(i));
  // The references have been handed over, so just the ring array is freed; clear would drop them
  // again.
  if (other.is_bigview()) delete[] other.rep_.bv.refs;
  other.reset();
}

int IOSlice::resize(uint64_t n, char fill) {
  const uint64_t sz = size();
  if (n < sz) {
    pop_back(sz - n);
    return 0;
  }
  uint64_t left = n - sz;
  while (left > 0) {
    Block* b = ioslice::share_tls_block();
    if (b == nullptr) return -1;
    const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(b->left_space(), left));
    std::memset(b->data + b->size, fill, take);
    push_back_piece(BlockPiece{b->size, take, b});
    b->size += take;
    left -= take;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Removing

uint64_t IOSlice::pop_front(uint64_t n) {
  const uint64_t sz = size();
  if (n >= sz) {
    clear();
    return sz;
  }
  uint64_t left = n;
  while (left > 0) {
    const BlockPiece& f = front_piece();
    // Whole pieces go first, then the rest is trimmed: from pieces of 4, 6 and 10 bytes,
    // pop_front(7) drops the first and leaves 3 bytes of the second. left is reduced before the
    // pop because f refers to storage that the pop changes.
    if (f.length <= left) {
      left -= f.length;
      pop_front_piece();
    } else {
      shorten_front_piece(static_cast<uint32_t>(left));
      left = 0;
    }
  }
  return n;
}

uint64_t IOSlice::pop_back(uint64_t n) {
  const uint64_t sz = size();
  if (n >= sz) {
    clear();
    return sz;
  }
  uint64_t left = n;
  while (left > 0) {
    const BlockPiece& b = back_piece();
    if (b.length <= left) {
      left -= b.length;
      pop_back_piece();
    } else {
      shorten_back_piece(static_cast<uint32_t>(left));
      left = 0;
    }
  }
  return n;
}

uint64_t IOSlice::cutn(void* buffer, uint64_t n) {
  const uint64_t m = std::min(n, size());
  copy_to(buffer, m, 0);
  pop_front(m);
  return m;
}

uint64_t IOSlice::cutn(std::string* s, uint64_t n) {
  if (n == 0) return 0;
  const uint64_t m = std::min(n, size());
  const size_t old = s->size();
  // Grows s by m rather than n, so no filler is left when the slice is shorter than asked.
  s->resize(old + m);
  return cutn(s->data() + old, m);
}

uint64_t IOSlice::cutn(IOSlice* out, uint64_t n) {
  const uint64_t m = std::min(n, size());
  uint64_t left = m;
  while (left > 0) {
    const BlockPiece f = front_piece();
    if (f.length > left) {
      // A split piece is held by both slices, so out needs its own reference. Cutting 7 bytes from
      // pieces of 4 and 6 moves the first whole and shares the second's block, 3 bytes to each
      // slice.
      out->push_back_piece(BlockPiece{f.offset, static_cast<uint32_t>(left), f.block});
      shorten_front_piece(static_cast<uint32_t>(left));
      break;
    }
    left -= f.length;
    // The reference travels with f, so the front entry is then removed without a release.
    out->move_back_piece(f);
    moveout_front_piece();
  }
  return m;
}

uint64_t IOSlice::cut1(void* byte) {
  if (empty()) return 0;
  return cutn(byte, 1);
}

// ---------------------------------------------------------------------------
// Copying out

namespace {

// Calls fn(piece, offset inside the piece, length) for each run of the byte
// range [pos, pos + n); returns the bytes covered.
template <typename Fn>
uint64_t ForEachRun(const IOSlice& s, uint64_t pos, uint64_t n, Fn&& fn) {
  const uint32_t count = s.piece_count();
  uint32_t i = 0;
  for (; i < count; ++i) {
    const IOSlice::BlockPiece& p = s.piece_at(i);
    // Finds the piece that contains pos and leaves pos relative to it. With three 6-byte pieces,
    // pos 8 and n 7 give runs of 4 bytes from offset 2 and 3 bytes from offset 0.
    if (pos < p.length) break;
    pos -= p.length;
  }
  if (n == 0 || i == count) return 0;
  uint64_t done = 0;
  for (; i < count && done < n; ++i) {
    const IOSlice::BlockPiece& p = s.piece_at(i);
    const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(p.length - pos, n - done));
    fn(p, static_cast<uint32_t>(pos), take);
    done += take;
    pos = 0;
  }
  return done;
}

}  // namespace

// Stops at the end of the slice, so a result below n tells the caller that the range was not fully
// there; the IO meta readers depend on this.
uint64_t IOSlice::copy_to(void* buffer, uint64_t n, uint64_t pos) const {
  char* dst = static_cast<char*>(buffer);
  return ForEachRun(*this, pos, n, [&](const BlockPiece& p, uint32_t off, uint32_t len) {
    std::memcpy(dst, PieceData(p) + off, len);
    dst += len;
  });
}

uint64_t IOSlice::copy_to(std::string* s, uint64_t n, uint64_t pos) const {
  const uint64_t sz = size();
  // A start at or past the end returns before s is resized, so s keeps its old contents.
  if (pos >= sz) return 0;
  const uint64_t m = std::min(n, sz - pos);
  s->resize(m);
  return copy_to(s->data(), m, pos);
}

uint64_t IOSlice::append_to(std::string* s, uint64_t n, uint64_t pos) const {
  const uint64_t sz = size();
  if (pos >= sz) return 0;
  const uint64_t m = std::min(n, sz - pos);
  const size_t old = s->size();
  s->resize(old + m);
  return copy_to(s->data() + old, m, pos);
}

uint64_t IOSlice::copy_to(IOSlice* out, uint64_t n, uint64_t pos) const {
  // Appending to the slice being walked would change the piece list under ForEachRun, so the
  // result is built in tmp first.
  if (out == this) {
    IOSlice tmp;
    const uint64_t m = copy_to(&tmp, n, pos);
    out->append(std::move(tmp));
    return m;
  }
  return ForEachRun(*this, pos, n,
                    [&](const BlockPiece& p, uint32_t off, uint32_t len) { out->append(PieceData(p) + off, len); });
}

uint64_t IOSlice::append_to(IOSlice* out, uint64_t n, uint64_t pos) const {
  if (out == this) {
    IOSlice tmp;
    const uint64_t m = append_to(&tmp, n, pos);
    out->append(std::move(tmp));
    return m;
  }
  return ForEachRun(*this, pos, n, [&](const BlockPiece& p, uint32_t off, uint32_t len) {
    // off is relative to the piece, while a new piece needs an offset within the block: off 2 in a
    // piece at 100 gives 102.
    out->push_back_piece(BlockPiece{p.offset + off, len, p.block});
  });
}

}  // namespace zelbo::tolm::common
