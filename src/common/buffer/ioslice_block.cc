// Block allocation, block release and the per-thread block cache.
#include <algorithm>
#include <cstdlib>

#include "common/buffer/ioslice.h"
#include "common/buffer/ioslice_counters.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::common {

namespace {

std::atomic<int64_t> g_block_count{0};
std::atomic<int64_t> g_block_memory{0};
std::atomic<int64_t> g_new_bigview_count{0};
std::atomic<int64_t> g_hit_tls_threshold{0};

void* HeapAlloc(size_t n) { return std::malloc(n); }
void HeapFree(void* p) { std::free(p); }

using ioslice::BlockAllocator;
BlockAllocator g_block_allocator{HeapAlloc, HeapFree, nullptr};

// The calling thread's cache of partly filled blocks, linked through
// Block::cache_next. The cache owns one reference on each block.
struct TlsBlock {
  IOSlice::Block* block_head;
  int num_blocks;
  bool registered;
};
thread_local TlsBlock g_tls_block{nullptr, 0, false};

// The calling thread's open AllocFailureScopes, and the blocks refused
// under them.
thread_local int g_tolerated_depth = 0;
// Never reset: each scope subtracts the value it saw at its start, so nested scopes count on their
// own. One refusal in an outer scope and then two in an inner one read as 3 and 2.
thread_local uint64_t g_tolerated_failures = 0;

struct TlsCacheReleaser {
  ~TlsCacheReleaser() { ioslice::remove_tls_block_chain(); }
};

// Makes sure the thread's cache is released when the thread exits.
void RegisterTlsRelease() {
  if (g_tls_block.registered) return;
  g_tls_block.registered = true;
  // Built when control first reaches this line on a thread, so a thread that never gets here has
  // no destructor to run at exit.
  static thread_local TlsCacheReleaser releaser;
  (void)releaser;
}

}  // namespace

namespace ioslice::detail {
void CountBlockCreated(uint32_t capacity) {
  g_block_count.fetch_add(1);
  g_block_memory.fetch_add(capacity);
}
void CountBlockFreed(uint32_t capacity) {
  g_block_count.fetch_sub(1);
  g_block_memory.fetch_sub(capacity);
}
void CountNewBigview() { g_new_bigview_count.fetch_add(1); }
void CountTlsThresholdHit() { g_hit_tls_threshold.fetch_add(1); }
}  // namespace ioslice::detail

int64_t IOSlice::block_count() { return g_block_count.load(std::memory_order_relaxed); }
int64_t IOSlice::block_memory() { return g_block_memory.load(std::memory_order_relaxed); }
int64_t IOSlice::new_bigview_count() { return g_new_bigview_count.load(std::memory_order_relaxed); }
int64_t IOSlice::block_count_hit_tls_threshold() { return g_hit_tls_threshold.load(std::memory_order_relaxed); }

void IOSlice::Block::dec_ref() {
  // fetch_sub returns the count before the subtraction, so 1 marks the last holder; the others
  // must not touch the block again.
  if (nshared.fetch_sub(1) != 1) return;
  if (flags == kBlockUserHeader) {
    // The deleter may free the memory this header lies in.
    deleter(deleter_arg);
    // Going on would read a header that may already be gone, and `delete this` would free memory
    // that belongs to the caller.
    return;
  }
  if (flags != kBlockUserData) ioslice::detail::CountBlockFreed(capacity);
  // Blocks from the plain allocator have a null deleter_arg, so the release function gets the
  // memory itself; blocks from the handle allocator pass their handle.
  if (deleter != nullptr) deleter(deleter_arg != nullptr ? deleter_arg : data);
  delete this;
}

uint32_t IOSlice::Block::left_space() const {
  // Both fields are unsigned: a size above capacity would wrap to a huge free space.
  TOLM_ASSERT(capacity >= size);
  return capacity - size;
}

namespace ioslice {

// Replaces the whole setting, which also clears a handle allocator. The global is a plain struct,
// so it must not change while another thread creates blocks.
void set_block_allocator(AllocFn alloc, FreeFn free_fn) { g_block_allocator = BlockAllocator{alloc, free_fn, nullptr}; }

void set_handle_allocator(HandleAllocFn alloc, FreeFn free_fn) {
  g_block_allocator = BlockAllocator{nullptr, free_fn, alloc};
}

void reset_block_allocator() { g_block_allocator = BlockAllocator{HeapAlloc, HeapFree, nullptr}; }

BlockAllocator get_block_allocator() { return g_block_allocator; }

void restore_block_allocator(const BlockAllocator& setting) { g_block_allocator = setting; }

IOSlice::Block* create_block(size_t _n) {
  TOLM_ASSERT(_n > 0);
  TOLM_ASSERT(_n <= UINT32_MAX);
  // Piece offsets must stay below 2^31: the first word's sign marks the view.
  TOLM_ASSERT(_n <= INT32_MAX);
  if (_n == 0 || _n > INT32_MAX) return nullptr;

  const BlockAllocator a = g_block_allocator;
  void* handle = nullptr;
  void* mem = nullptr;
  uint32_t flags = IOSlice::kBlockOrdinary;
  if (a.handle_alloc_fn != nullptr) {
    mem = a.handle_alloc_fn(_n, &handle);
    flags = IOSlice::kBlockHandle;
  } else if (a.alloc_fn != nullptr) {
    mem = a.alloc_fn(_n);
  }
  // Tested before the assertion, so an open scope turns the refusal into a null result. Outside a
  // scope nothing is counted.
  if (mem == nullptr && g_tolerated_depth > 0) {
    ++g_tolerated_failures;
    TLOG_LIMIT(common_logger, warning, 1, 1, "block of {} bytes not allocated: the caller fails its request", _n);
    return nullptr;
  }
  TOLM_ASSERT(mem != nullptr && "allocate memory failed!");
  if (mem == nullptr) return nullptr;

  auto* b = new IOSlice::Block;
  b->flags = flags;
  b->capacity = static_cast<uint32_t>(_n);
  b->data = static_cast<char*>(mem);
  // The block carries its own release function, so after a change of allocator it is still freed
  // by the partner of the function that made it.
  b->deleter = a.free_fn;
  b->deleter_arg = handle;
  detail::CountBlockCreated(b->capacity);
  return b;
}

AllocFailureScope::AllocFailureScope() : failures_at_start_(g_tolerated_failures) { ++g_tolerated_depth; }

AllocFailureScope::~AllocFailureScope() { --g_tolerated_depth; }

uint64_t AllocFailureScope::failures() const { return g_tolerated_failures - failures_at_start_; }

// Drops full blocks from the head until one with room turns up; full blocks behind that one stay
// cached. No reference is added for the caller, so keeping the block longer than the cache does
// takes an inc_ref.
IOSlice::Block* share_tls_block() {
  TlsBlock& tls = g_tls_block;
  IOSlice::Block* b = tls.block_head;
  while (b != nullptr && b->full()) {
    IOSlice::Block* next = b->cache_next;
    b->cache_next = nullptr;
    b->dec_ref();
    --tls.num_blocks;
    b = next;
  }
  tls.block_head = b;
  if (b != nullptr) return b;
  RegisterTlsRelease();
  b = create_block(kDefaultBlockSize);
  if (b != nullptr) {
    tls.block_head = b;
    ++tls.num_blocks;
  }
  return b;
}

// Unlinks before testing, so the cache's reference either passes to the caller or is dropped with
// a full block. A new block stays out of the cache until release_tls_block gets it.
IOSlice::Block* acquire_tls_block() {
  TlsBlock& tls = g_tls_block;
  while (IOSlice::Block* b = tls.block_head) {
    tls.block_head = b->cache_next;
    b->cache_next = nullptr;
    --tls.num_blocks;
    if (!b->full()) return b;
    b->dec_ref();
  }
  return create_block(kDefaultBlockSize);
}

// First fit from the head, in one pass that also removes the full blocks it meets; blocks with too
// little room stay in place.
IOSlice::Block* acquire_tls_block(size_t n) {
  if (n == 0) n = 1;  // a block with room, never a full one
  TlsBlock& tls = g_tls_block;
  IOSlice::Block* prev = nullptr;
  IOSlice::Block* b = tls.block_head;
  while (b != nullptr) {
    IOSlice::Block* next = b->cache_next;
    const bool fits = b->left_space() >= n;
    if (fits || b->full()) {
      if (prev == nullptr) {
        tls.block_head = next;
      } else {
        prev->cache_next = next;
      }
      b->cache_next = nullptr;
      --tls.num_blocks;
      if (fits) return b;
      b->dec_ref();
    } else {
      prev = b;
    }
    b = next;
  }
  return create_block(std::max<size_t>(n, kDefaultBlockSize));
}

void release_tls_block(IOSlice::Block* b) {
  if (b == nullptr) return;
  TlsBlock& tls = g_tls_block;
  if (b->full()) {
    b->dec_ref();
    return;
  }
  // At the limit the reference is dropped whether or not b is already cached, so the search below
  // is not needed. Full blocks have left above and do not count as a hit.
  if (tls.num_blocks >= kMaxTlsBlocks) {
    b->dec_ref();
    detail::CountTlsThresholdHit();
    return;
  }
  // Linking a cached block again would make a cycle: with b at the head, b->cache_next would point
  // to b itself.
  for (IOSlice::Block* p = tls.block_head; p != nullptr; p = p->cache_next) {
    if (p == b) {
      // The cache keeps the reference it already holds; the one handed back
      // here is surplus.
      b->dec_ref();
      return;
    }
  }
  b->cache_next = tls.block_head;
  tls.block_head = b;
  ++tls.num_blocks;
  // A block from acquire_tls_block can be the first one this thread caches, without
  // share_tls_block having registered the cleanup.
  RegisterTlsRelease();
}

void remove_tls_block_chain() {
  TlsBlock& tls = g_tls_block;
  IOSlice::Block* b = tls.block_head;
  if (b == nullptr) return;
  tls.block_head = nullptr;
  int n = 0;
  while (b != nullptr) {
    // Read before dec_ref, which may delete b together with its link.
    IOSlice::Block* next = b->cache_next;
    b->cache_next = nullptr;
    b->dec_ref();
    ++n;
    b = next;
  }
  TOLM_ASSERT(n == g_tls_block.num_blocks);
  tls.num_blocks = 0;
}

IOSlice::Block* get_tls_block_head() { return g_tls_block.block_head; }
int get_tls_block_num() { return g_tls_block.num_blocks; }

int32_t block_ref_count(const IOSlice::Block* b) { return b != nullptr ? b->ref_count() : 0; }
bool block_full(const IOSlice::Block* b) { return b == nullptr || b->full(); }
uint32_t block_left_space(const IOSlice::Block* b) { return b != nullptr ? b->left_space() : 0; }

}  // namespace ioslice
}  // namespace zelbo::tolm::common
