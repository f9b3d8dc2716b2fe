// IOSlice: the zero-copy byte sequence of the data path.
//
// An IOSlice never owns bytes directly: it holds an ordered list of pieces, each
// a byte range inside a reference-counted block. Copying, cutting and appending
// IOSlices moves or shares pieces; bytes are copied only when they enter from
// raw memory (into the calling thread's current block) or leave into raw memory.
// Pass IOSlices by value or move them freely: that costs reference counts, not
// bytes.
//
// Storage: up to two pieces live inline (small view); from the third piece on
// they live in a heap ring of 32 entries that doubles (big view). The two forms
// are told apart by the sign of the first 32-bit word, so every block is at most
// INT32_MAX bytes (create_block and append_user_data refuse larger ones).
//
// Threads: an IOSlice object is used by one thread at a time. Copies may be used
// on other threads at once: block reference counts are atomic and bytes below a
// block's write position never change while referenced. A block is freed (its
// deleter run) on whichever thread drops its last reference.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelbo::tolm::common {

// Read-only view of contiguous bytes; owns nothing.
class IOPiece {
 public:
  constexpr IOPiece() = default;
  constexpr IOPiece(const void* data, uint64_t size) : data_(static_cast<const char*>(data)), size_(size) {}
  IOPiece(const std::string& s) : data_(s.data()), size_(s.size()) {}          // NOLINT: implicit on purpose
  constexpr IOPiece(std::string_view s) : data_(s.data()), size_(s.size()) {}  // NOLINT

  const char* data() const { return data_; }
  uint64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  const char* data_ = nullptr;
  uint64_t size_ = 0;
};

class IOSliceArea;

class IOSlice {
 public:
  // Block flags.
  static constexpr uint32_t kBlockOrdinary = 0;
  static constexpr uint32_t kBlockHandle = 1;    // memory from the handle allocator
  static constexpr uint32_t kBlockUserData = 2;  // caller memory; not counted
  // Caller memory under a header the caller owns too (append_user_block):
  // the last reference runs the deleter, which frees both.
  static constexpr uint32_t kBlockUserHeader = 3;

  // Header of one block; the memory is a separate allocation. Born with one
  // reference held by its maker.
  struct Block {
    Block* cache_next = nullptr;  // link in the owning thread's block cache
    uint32_t flags = kBlockOrdinary;
    std::atomic<int32_t> nshared{1};
    uint32_t size = 0;      // write position; bytes below it belong to pieces
    uint32_t capacity = 0;  // bytes of memory
    char* data = nullptr;
    void (*deleter)(void*) = nullptr;  // may be null
    void* deleter_arg = nullptr;       // passed to deleter; `data` when null

    void inc_ref() { nshared.fetch_add(1); }
    // Drops one reference; the last one runs the deleter and frees the header.
    void dec_ref();
    int32_t ref_count() const { return nshared.load(); }
    uint32_t left_space() const;
    bool full() const { return size >= capacity; }
  };

  // A byte range of a block. Every piece held by an IOSlice owns one reference
  // on its block. An empty slot is {0, 0, null}.
  struct BlockPiece {
    uint32_t offset;
    uint32_t length;
    Block* block;
  };

  IOSlice() { reset(); }
  IOSlice(const IOSlice& other);
  IOSlice(IOSlice&& other) noexcept : rep_(other.rep_) { other.reset(); }
  IOSlice& operator=(const IOSlice& other);
  IOSlice& operator=(IOSlice&& other) noexcept;
  ~IOSlice() { clear(); }

  // Copy bytes in: clear, then append.
  IOSlice& operator=(const IOPiece& piece);
  IOSlice& operator=(const std::string& s);
  IOSlice& operator=(const char* text);

  void swap(IOSlice& other) noexcept;
  // Releases every piece.
  void clear();
  // Forgets the pieces without releasing them (their references were handed on).
  void reset();

  // ---- Queries ----
  uint64_t size() const;
  bool empty() const;
  // First byte, or null when empty.
  const char* fetch1() const;
  // Pointer to the first n bytes: into the data when the first piece holds
  // them, otherwise copied into `buffer`. Null when n exceeds the size or the
  // slice is empty.
  const void* fetch(void* buffer, uint64_t n) const;
  // {address, length} of piece i; {null, 0} past the end.
  IOPiece backing_block(uint32_t i) const;
  uint32_t backing_block_num() const { return piece_count(); }
  // All non-empty pieces follow each other in memory (true when empty).
  bool contiguous() const;
  // Same bytes, whatever the piece boundaries.
  bool equals(const IOSlice& other) const;
  bool equals(const IOPiece& piece) const;
  std::string to_string() const;

  // ---- Appending (0 or -1; bytes appended before a failure stay) ----
  // Copies into the calling thread's current block; -1 when data is null or no
  // block can be had.
  int append(const void* data, uint64_t n);
  int append(const char* text);
  int append(const std::string& s) { return append(s.data(), s.size()); }
  int append(const IOPiece& piece) { return append(piece.data(), piece.size()); }
  int push_back(char c);
  // One piece per block touched, whatever the number of vector entries.
  int appendv(const iovec* vec, size_t count);
  // Shares other's pieces (a slice may be appended to itself).
  void append(const IOSlice& other);
  // Takes other's pieces over; other ends empty.
  void append(IOSlice&& other);
  // Drops bytes from the back, or appends `fill` bytes.
  int resize(uint64_t n, char fill = 0);

  // ---- Removing (counts are bytes actually removed) ----
  uint64_t pop_front(uint64_t n);
  uint64_t pop_back(uint64_t n);
  // Copies min(n, size) bytes out and removes them.
  uint64_t cutn(void* buffer, uint64_t n);
  // Appends min(n, size) bytes to *s and removes them; 0 and s untouched for n 0.
  uint64_t cutn(std::string* s, uint64_t n);
  // Moves min(n, size) bytes to the end of *out without copying.
  uint64_t cutn(IOSlice* out, uint64_t n);
  uint64_t cut1(void* byte);

  // ---- Copying out (the object is unchanged) ----
  // Each copies min(n, size - pos) bytes starting at pos; 0 when pos >= size.
  uint64_t copy_to(void* buffer, uint64_t n, uint64_t pos = 0) const;
  // Replaces *s's content (s untouched when pos >= size).
  uint64_t copy_to(std::string* s, uint64_t n, uint64_t pos = 0) const;
  // Extends *s.
  uint64_t append_to(std::string* s, uint64_t n, uint64_t pos = 0) const;
  // Appends the range to *out by copying bytes.
  uint64_t copy_to(IOSlice* out, uint64_t n, uint64_t pos = 0) const;
  // Appends the range to *out by sharing pieces (no byte copy).
  uint64_t append_to(IOSlice* out, uint64_t n, uint64_t pos = 0) const;

  // ---- Piece level ----
  // Appends p taking a new reference, or grows the last piece when p continues
  // it in the same block.
  void push_back_piece(const BlockPiece& p) { add_back_piece(p, false); }
  // Same, but p's reference is handed over (released when p is merged).
  void move_back_piece(const BlockPiece& p) { add_back_piece(p, true); }
  // Remove the first/last piece, 0; -1 when empty. moveout_front_piece keeps
  // the reference (the caller has handed it on).
  int pop_front_piece() { return remove_front_piece(true); }
  int moveout_front_piece() { return remove_front_piece(false); }
  int pop_back_piece();
  // First/last piece; only when not empty.
  BlockPiece& front_piece() { return piece_at(0); }
  const BlockPiece& front_piece() const { return piece_at(0); }
  BlockPiece& back_piece() { return piece_at(piece_count() - 1); }
  const BlockPiece& back_piece() const { return piece_at(piece_count() - 1); }
  uint32_t piece_count() const;
  // No range test.
  BlockPiece& piece_at(uint32_t i);
  const BlockPiece& piece_at(uint32_t i) const;
  // Null past the end.
  const BlockPiece* piece_ptr(uint32_t i) const { return i < piece_count() ? &piece_at(i) : nullptr; }
  // Appends caller memory as one piece of a user-data block. When the last
  // reference goes, deleter(deleter_arg, or data when that is null) runs on
  // that thread; a null deleter leaves the memory to the caller. size must be
  // at most INT32_MAX.
  int append_user_data(void* data, uint64_t size, void (*deleter)(void*), void* deleter_arg = nullptr);
  // The same over a header of the caller's (`header`, unused until then):
  // nothing is allocated, and the last reference runs deleter(deleter_arg),
  // which must not be null, and leaves the header to it.
  int append_user_block(Block* header, void* data, uint64_t size, void (*deleter)(void*), void* deleter_arg);

  // ---- Process-wide counters ----
  // Blocks made by create_block and not yet freed, and their capacity in bytes
  // (user-data blocks are not counted).
  static int64_t block_count();
  static int64_t block_memory();
  // Piece arrays ever allocated.
  static int64_t new_bigview_count();
  // Releases to a full thread block cache.
  static int64_t block_count_hit_tls_threshold();

  // True in the big view (testing and statistics).
  bool is_bigview() const { return rep_.bv.marker < 0; }
  // Ring capacity of the big view, 0 in the small view.
  uint32_t ring_capacity() const { return is_bigview() ? rep_.bv.index_mask + 1 : 0; }

 private:
  friend class IOSliceArea;

  struct SmallView {
    BlockPiece refs[2];
  };
  struct BigView {
    int32_t marker;  // -1
    uint32_t first_index;
    BlockPiece* refs;
    uint32_t ring_count;
    uint32_t index_mask;
    uint64_t total_bytes;
  };
  union Rep {
    SmallView sv;
    BigView bv;
  };
  static_assert(sizeof(SmallView) == sizeof(BigView));

  void add_back_piece(const BlockPiece& p, bool handed_over);
  int remove_front_piece(bool release);
  void copy_from(const IOSlice& other);
  // Shortens the last piece by n bytes (n below its length).
  void shorten_back_piece(uint32_t n);
  void shorten_front_piece(uint32_t n);

  Rep rep_;
};

using IoSlice = IOSlice;

// Sets *p to {0, 0, null}.
void reset_block_piece(IOSlice::BlockPiece* p);

// Block allocation and the per-thread block cache.
namespace ioslice {

// Standard block size, and the most blocks a thread cache holds.
constexpr uint32_t kDefaultBlockSize = 32768;
constexpr int kMaxTlsBlocks = 8;

using AllocFn = void* (*)(size_t size);
using HandleAllocFn = void* (*)(size_t size, void** handle);
using FreeFn = void (*)(void* addr_or_handle);

// Installs the allocator of block memory. Call during start-up before other
// threads make blocks; blocks made earlier keep their release function.
void set_block_allocator(AllocFn alloc, FreeFn free_fn);
// The handle allocator stores a handle that the release function receives.
void set_handle_allocator(HandleAllocFn alloc, FreeFn free_fn);
void reset_block_allocator();
// The setting in force (at most one of the two allocation functions set),
// to be put back after a change.
struct BlockAllocator {
  AllocFn alloc_fn;
  FreeFn free_fn;
  HandleAllocFn handle_alloc_fn;
};
BlockAllocator get_block_allocator();
void restore_block_allocator(const BlockAllocator& setting);

// New block of n bytes (0 < n <= INT32_MAX) with one reference, or null when
// memory is not available (after a failed assertion; inside an
// AllocFailureScope of the calling thread, without one).
IOSlice::Block* create_block(size_t _n);

// While one lives on a thread, block memory that the allocator cannot give
// makes create_block return null (logged, rate-limited) instead of failing
// its assertion, so the appends of that thread fail (-1, short results).
// For callers that check what they got and then fail one request, not the
// process: the data path's replies and sends, where the allocator hands out
// the transport's buffers and a peer's request decides their size. Scopes
// nest; use on one thread.
class AllocFailureScope {
 public:
  AllocFailureScope();
  ~AllocFailureScope();
  AllocFailureScope(const AllocFailureScope&) = delete;
  AllocFailureScope& operator=(const AllocFailureScope&) = delete;
  // Blocks refused on this thread since this scope began.
  uint64_t failures() const;

 private:
  uint64_t failures_at_start_;
};

// The thread's current block for appends; the cache keeps its reference.
IOSlice::Block* share_tls_block();
// A not-full block taken out of the cache (or a new one); the caller owns the
// reference the cache held.
IOSlice::Block* acquire_tls_block();
// A block with at least n free bytes, taken out of the cache or made (at least
// kDefaultBlockSize bytes).
IOSlice::Block* acquire_tls_block(size_t n);
// Hands a block and one reference back to the thread cache. Full blocks, blocks
// beyond the cache limit and blocks already cached are released instead.
void release_tls_block(IOSlice::Block* b);
// Releases every block of the calling thread's cache (also at thread exit).
void remove_tls_block_chain();
IOSlice::Block* get_tls_block_head();
int get_tls_block_num();

// Null-tolerant block queries.
int32_t block_ref_count(const IOSlice::Block* b);
bool block_full(const IOSlice::Block* b);
uint32_t block_left_space(const IOSlice::Block* b);

}  // namespace ioslice

}  // namespace zelbo::tolm::common

#include "common/buffer/checksum.h"  // IWYU pragma: export
