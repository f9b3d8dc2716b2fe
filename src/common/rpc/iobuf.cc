/*
 * Implements the buffer as a list of gRPC slices stored bitwise in Blocks, each entry owning one
 * slice reference. Blocks have no destructor, so every path that discards one calls Unref and
 * every path that duplicates one takes a reference first; moves copy the bits and forget the
 * source. Cutting and sharing work by walking the blocks and splitting the one a range ends in.
 * size_ is kept equal to the sum of the block lengths, and the range functions clamp against it
 * before they walk.
 */
#include "common/rpc/iobuf.h"

#include <grpc/slice.h>

#include <algorithm>
#include <cstring>

#include "common/rpc/tsan_handoff.h"

namespace zelbo::tolm::common::rpc {

// Blocks are read in place as grpc_slice, so a gRPC whose slice differs in size or needs stricter
// alignment must fail to compile.
static_assert(sizeof(IOBuf::Block) == sizeof(grpc_slice));
static_assert(alignof(IOBuf::Block) >= alignof(grpc_slice));

namespace {

const grpc_slice& S(const IOBuf::Block& b) { return *reinterpret_cast<const grpc_slice*>(b.raw); }

// A bitwise copy that leaves the count alone: the reference held by s now belongs to the Block.
IOBuf::Block B(const grpc_slice& s) {
  IOBuf::Block b;
  std::memcpy(b.raw, &s, sizeof(s));
  return b;
}

size_t Len(const IOBuf::Block& b) { return GRPC_SLICE_LENGTH(S(b)); }
const char* Ptr(const IOBuf::Block& b) { return reinterpret_cast<const char*>(GRPC_SLICE_START_PTR(S(b))); }

// Block [begin, end) of b as a new reference. Never inlined, so the bytes stay
// where they are.
IOBuf::Block Sub(const IOBuf::Block& b, size_t begin, size_t end) {
  // The no_ref cut points into the parent's bytes even for a short range; the added reference then
  // lets the part outlive b.
  return B(grpc_slice_ref(grpc_slice_sub_no_ref(S(b), begin, end)));
}

void DeleteString(void* p) { delete static_cast<std::string*>(p); }

// Drops one reference. A block may be shared with buffers on other threads
// (gRPC cuts the replies of several calls on one connection from the same
// received buffer), and the last drop frees it inside gRPC, after the other
// holders' reads by gRPC's reference count, which TSan cannot see: that free
// is gRPC's own, as it is when gRPC drops the last reference itself.
void Unref(const IOBuf::Block& b) {
  internal::InsideGrpc inside;
  grpc_slice_unref(S(b));
}

#if defined(QN_TSAN)
// A caller's deleter may run inside Unref's drop: its accesses are ours.
struct UserDeleter {
  void (*deleter)(void*);
  void* data;
};
// gRPC hands back a single pointer, so the caller's deleter and data travel in a heap UserDeleter,
// freed once the deleter has returned.
void RunUserDeleter(void* p) {
  auto* d = static_cast<UserDeleter*>(p);
  {
    internal::OurCallback ours;
    d->deleter(d->data);
  }
  delete d;
}
#endif

}  // namespace

IOBuf::IOBuf(const IOBuf& other) : size_(other.size_) {
  blocks_.reserve(other.blocks_.size());
  for (const auto& b : other.blocks_) blocks_.push_back(B(grpc_slice_ref(S(b))));
}

IOBuf::IOBuf(IOBuf&& other) noexcept : blocks_(std::move(other.blocks_)), size_(other.size_) {
  // Without this the source could still list blocks whose references moved, and its destructor
  // would drop them a second time.
  other.blocks_.clear();
  other.size_ = 0;
}

IOBuf& IOBuf::operator=(const IOBuf& other) {
  if (this != &other) {
    // References to the new blocks are taken before the old ones are dropped, when copy goes out
    // of scope holding them.
    IOBuf copy(other);
    swap(copy);
  }
  return *this;
}

IOBuf& IOBuf::operator=(IOBuf&& other) noexcept {
  if (this != &other) {
    clear();
    swap(other);
  }
  return *this;
}

IOBuf::~IOBuf() { clear(); }

void IOBuf::clear() {
  // The vector's clear would discard the entries without dropping their references.
  for (auto& b : blocks_) Unref(b);
  blocks_.clear();
  size_ = 0;
}

void IOBuf::swap(IOBuf& other) noexcept {
  blocks_.swap(other.blocks_);
  std::swap(size_, other.size_);
}

void IOBuf::AdoptBlock(const Block& b) {
  const size_t n = Len(b);
  // An empty slice is not stored, but the reference passed in is still used up.
  if (n == 0) {
    Unref(b);
    return;
  }
  if (S(b).refcount == nullptr) {
    // Inlined slice: its bytes live inside the slice value and would move
    // with it. Give them a block of their own.
    grpc_slice s = grpc_slice_malloc_large(n);
    // An inlined slice has no count, so nothing needs dropping after the copy.
    std::memcpy(GRPC_SLICE_START_PTR(s), Ptr(b), n);
    blocks_.push_back(B(s));
  } else {
    blocks_.push_back(b);
  }
  size_ += n;
}

void IOBuf::PushRef(const Block& b) {
  blocks_.push_back(B(grpc_slice_ref(S(b))));
  size_ += Len(b);
}

int IOBuf::append(const void* data, size_t n) {
  if (n == 0) return 0;
  if (data == nullptr) return -1;
  // The large variant allocates a counted block even for a few bytes, where grpc_slice_malloc may
  // inline them and lose the stable address.
  grpc_slice s = grpc_slice_malloc_large(n);
  std::memcpy(GRPC_SLICE_START_PTR(s), data, n);
  blocks_.push_back(B(s));
  size_ += n;
  return 0;
}

int IOBuf::append(std::string&& s) {
  if (s.empty()) return 0;
  // 64 bytes are copied, 65 are adopted.
  if (s.size() <= 64) return append(s.data(), s.size());  // SSO: copy is cheaper
  // The string moves to the heap before data() is read, so the slice points at its final place;
  // DeleteString frees it with the last reference.
  auto* owned = new std::string(std::move(s));
  blocks_.push_back(B(grpc_slice_new_with_user_data(owned->data(), owned->size(), &DeleteString, owned)));
  size_ += owned->size();
  return 0;
}

namespace {
void NoDelete(void*) {}
}  // namespace

int IOBuf::append_user_data(void* data, size_t n, void (*deleter)(void*)) {
  if (n == 0) {
    // No block will exist to release the memory later, so the deleter runs now.
    if (deleter != nullptr) deleter(data);
    return 0;
  }
  // On this failure the deleter is not run.
  if (data == nullptr) return -1;
#if defined(QN_TSAN)
  if (deleter != nullptr) {
    blocks_.push_back(B(grpc_slice_new_with_user_data(data, n, &RunUserDeleter, new UserDeleter{deleter, data})));
    size_ += n;
    return 0;
  }
#endif
  blocks_.push_back(B(grpc_slice_new_with_user_data(data, n, deleter != nullptr ? deleter : &NoDelete, data)));
  size_ += n;
  return 0;
}

void IOBuf::append(const IOBuf& other) {
  if (&other == this) {
    // Self-append goes through a copy, so the loop below never reads the vector it is growing.
    IOBuf copy(other);
    append(std::move(copy));
    return;
  }
  blocks_.reserve(blocks_.size() + other.blocks_.size());
  for (const auto& b : other.blocks_) PushRef(b);
}

void IOBuf::append(IOBuf&& other) {
  if (&other == this) {
    IOBuf copy(other);
    append(std::move(copy));
    return;
  }
  // An empty target takes over the whole block list, and the swap leaves other empty.
  if (blocks_.empty()) {
    swap(other);
    return;
  }
  blocks_.insert(blocks_.end(), other.blocks_.begin(), other.blocks_.end());
  size_ += other.size_;
  other.blocks_.clear();  // references moved
  other.size_ = 0;
}

size_t IOBuf::append_to(IOBuf* out, size_t n, size_t pos) const {
  if (pos >= size_ || n == 0) return 0;
  // Comparing with size_ - pos rather than adding pos + n keeps npos from overflowing.
  n = std::min(n, size_ - pos);
  size_t left = n;
  for (const auto& b : blocks_) {
    const size_t len = Len(b);
    // Blocks before the range use up pos. With blocks of 4 and 6 bytes, pos 5 and n 3, the first
    // is skipped, pos becomes 1, and the second gives its bytes [1, 4).
    if (pos >= len) {
      pos -= len;
      continue;
    }
    const size_t take = std::min(len - pos, left);
    if (pos == 0 && take == len) {
      out->PushRef(b);
    } else {
      out->blocks_.push_back(Sub(b, pos, pos + take));
      out->size_ += take;
    }
    left -= take;
    pos = 0;
    if (left == 0) break;
  }
  return n;
}

size_t IOBuf::cutn(IOBuf* out, size_t n) {
  n = std::min(n, size_);
  if (n == 0) return 0;
  size_t left = n, i = 0;
  while (left > 0) {
    Block& b = blocks_[i];
    const size_t len = Len(b);
    // With blocks of 4 and 6 bytes and n = 7, the first block moves whole, leaving 3; the second
    // is split into [0, 3) for out and [3, 6), which stays.
    if (len <= left) {
      out->blocks_.push_back(b);  // reference moves
      out->size_ += len;
      left -= len;
      ++i;
    } else {
      out->blocks_.push_back(Sub(b, 0, left));
      out->size_ += left;
      // The remainder takes its reference before b's is dropped; in the other order the bytes
      // could be freed in between.
      Block rest = Sub(b, left, len);
      Unref(b);
      b = rest;
      left = 0;
    }
  }
  // The first i entries are erased without Unref, because out now owns their references. A split
  // block sits at index i and stays.
  blocks_.erase(blocks_.begin(), blocks_.begin() + i);
  size_ -= n;
  return n;
}

size_t IOBuf::cutn(void* out, size_t n) {
  n = copy_to(out, n, 0);
  // Pops the count actually copied, which is smaller than the request when the buffer runs short.
  pop_front(n);
  return n;
}

size_t IOBuf::cutn(std::string* out, size_t n) {
  n = append_to(out, n, 0);
  pop_front(n);
  return n;
}

size_t IOBuf::pop_front(size_t n) {
  n = std::min(n, size_);
  if (n == 0) return 0;
  size_t left = n, i = 0;
  while (left > 0) {
    Block& b = blocks_[i];
    const size_t len = Len(b);
    if (len <= left) {
      // Same walk as cutn, but the references are dropped instead of moved.
      Unref(b);
      left -= len;
      ++i;
    } else {
      Block rest = Sub(b, left, len);
      Unref(b);
      b = rest;
      left = 0;
    }
  }
  blocks_.erase(blocks_.begin(), blocks_.begin() + i);
  size_ -= n;
  return n;
}

size_t IOBuf::pop_back(size_t n) {
  // The clamp also covers an empty buffer: n becomes 0 and back() is never reached.
  n = std::min(n, size_);
  size_t left = n;
  while (left > 0) {
    Block& b = blocks_.back();
    const size_t len = Len(b);
    if (len <= left) {
      Unref(b);
      blocks_.pop_back();
      left -= len;
    } else {
      // Dropping 3 bytes from a 10-byte last block keeps [0, 7).
      Block rest = Sub(b, 0, len - left);
      Unref(b);
      b = rest;
      left = 0;
    }
  }
  size_ -= n;
  return n;
}

std::string_view IOBuf::backing_block(size_t i) const {
  if (i >= blocks_.size()) return std::string_view();
  return std::string_view(Ptr(blocks_[i]), Len(blocks_[i]));
}

const void* IOBuf::fetch1() const { return blocks_.empty() ? nullptr : Ptr(blocks_[0]); }

size_t IOBuf::copy_to(void* dst, size_t n, size_t pos) const {
  if (pos >= size_) return 0;
  n = std::min(n, size_ - pos);
  char* d = static_cast<char*>(dst);
  size_t copied = 0;
  for (const auto& b : blocks_) {
    if (copied == n) break;
    const size_t len = Len(b);
    if (pos >= len) {
      pos -= len;
      continue;
    }
    const size_t take = std::min(len - pos, n - copied);
    std::memcpy(d + copied, Ptr(b) + pos, take);
    copied += take;
    pos = 0;
  }
  return copied;
}

size_t IOBuf::copy_to(std::string* out, size_t n, size_t pos) const {
  // Cleared first, so a position past the end leaves an empty string, not the old text.
  out->clear();
  return append_to(out, n, pos);
}

size_t IOBuf::append_to(std::string* out, size_t n, size_t pos) const {
  if (pos >= size_) return 0;
  n = std::min(n, size_ - pos);
  const size_t old = out->size();
  out->resize(old + n);
  // The pointer is taken after the resize, which may have moved the string's memory.
  return copy_to(out->data() + old, n, pos);
}

std::string IOBuf::to_string() const {
  std::string s;
  append_to(&s);
  return s;
}

bool IOBuf::equals(std::string_view bytes) const {
  // Equal sizes keep each memcmp below inside bytes.
  if (bytes.size() != size_) return false;
  const char* p = bytes.data();
  for (const auto& b : blocks_) {
    const size_t len = Len(b);
    if (std::memcmp(p, Ptr(b), len) != 0) return false;
    p += len;
  }
  return true;
}

bool operator==(const IOBuf& a, const IOBuf& b) {
  if (a.size() != b.size()) return false;
  size_t i = 0, j = 0, pi = 0, pj = 0;
  while (i < a.backing_block_num() && j < b.backing_block_num()) {
    const std::string_view x = a.backing_block(i), y = b.backing_block(j);
    // Compares up to the nearer block end. Blocks of 3 and 5 bytes against one of 8 take two
    // steps, 3 then 5, with pj at 3 in between.
    const size_t take = std::min(x.size() - pi, y.size() - pj);
    if (std::memcmp(x.data() + pi, y.data() + pj, take) != 0) return false;
    pi += take;
    pj += take;
    if (pi == x.size()) ++i, pi = 0;
    if (pj == y.size()) ++j, pj = 0;
  }
  // The sizes matched, so both sides run out together and no tail is left uncompared.
  return true;
}

}  // namespace zelbo::tolm::common::rpc
