/*
 * Moves blocks between the allocator, the thread cache and slices, and checks reference counts,
 * cache length and the process-wide counters along the way. The expected counts are exact, so a
 * case has to account for each holder: the cache, a piece or a local pointer. The cache belongs to
 * one thread, while allocator settings are process-wide, so the case that changes them ends with
 * the heap functions in force.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "common/buffer/ioslice.h"
#include "common/testing/block_leak_check.h"
#include "common/testing/death.h"
#include "common/testing/no_block_memory.h"

namespace zelbo::tolm::common {
namespace {

using Block = IOSlice::Block;

int CacheListLength() {
  int n = 0;
  for (Block* b = ioslice::get_tls_block_head(); b != nullptr; b = b->cache_next) ++n;
  return n;
}

class BlockCacheTest : public test::BlockLeakCheck {};

TEST_F(BlockCacheTest, ExactFillMovesToAFreshBlock) {
  IOSlice s;
  // Exactly one block's worth: the 32768 bytes make a single piece only if the thread's current
  // block is still unused.
  const std::string bytes(ioslice::kDefaultBlockSize, 'a');
  ASSERT_EQ(s.append(bytes), 0);
  ASSERT_EQ(s.piece_count(), 1u);
  Block* first = s.front_piece().block;
  EXPECT_TRUE(first->full());
  EXPECT_EQ(ioslice::get_tls_block_head(), first);
  EXPECT_EQ(first->ref_count(), 2);  // the cache and the piece

  Block* next = ioslice::share_tls_block();
  EXPECT_NE(next, first);
  EXPECT_EQ(ioslice::get_tls_block_num(), 1);
  EXPECT_EQ(first->ref_count(), 1) << "the cache let go of the full block";
  EXPECT_EQ(s.to_string(), bytes);
}

TEST_F(BlockCacheTest, CacheHoldsAtMostEightBlocks) {
  std::vector<Block*> blocks;
  for (int i = 0; i < ioslice::kMaxTlsBlocks + 1; ++i) blocks.push_back(ioslice::acquire_tls_block());
  EXPECT_EQ(ioslice::get_tls_block_num(), 0);
  const int64_t hits = IOSlice::block_count_hit_tls_threshold();
  // The first eight are cached; the ninth meets the limit, loses its reference and raises the hit
  // counter by one.
  for (Block* b : blocks) ioslice::release_tls_block(b);
  EXPECT_EQ(ioslice::get_tls_block_num(), ioslice::kMaxTlsBlocks);
  EXPECT_EQ(CacheListLength(), ioslice::kMaxTlsBlocks);
  EXPECT_EQ(IOSlice::block_count_hit_tls_threshold(), hits + 1);
  // Acquiring hands out the cached ones first.
  Block* b = ioslice::acquire_tls_block();
  // Each release puts its block at the head, so the last one accepted, blocks[7], comes out first.
  // blocks[8] was turned away and its pointer must not be used any more.
  EXPECT_EQ(b, blocks[ioslice::kMaxTlsBlocks - 1]);
  EXPECT_EQ(ioslice::get_tls_block_num(), ioslice::kMaxTlsBlocks - 1);
  ioslice::release_tls_block(b);
}

TEST_F(BlockCacheTest, ReleasingAnAlreadyCachedBlockDropsTheSurplusReference) {
  Block* b = ioslice::acquire_tls_block();
  ioslice::release_tls_block(b);
  ASSERT_EQ(ioslice::get_tls_block_head(), b);
  ASSERT_EQ(b->ref_count(), 1);
  IOSlice s;
  // The count is 1 for the cache, 2 with this piece, 3 after inc_ref, and 2 again once the surplus
  // is dropped. The piece holds its reference although it covers no bytes.
  s.push_back_piece({0, 0, b});  // a second holder
  b->inc_ref();                  // ... and a reference handed back to the cache
  ioslice::release_tls_block(b);
  EXPECT_EQ(ioslice::get_tls_block_num(), 1);
  EXPECT_EQ(b->ref_count(), 2);
  s.clear();
  // The leak check of the fixture sees the block freed with the cache.
}

TEST_F(BlockCacheTest, AcquireBySize) {
  struct Case {
    size_t n;
    uint32_t capacity;
  };
  for (const Case& c : {Case{10, ioslice::kDefaultBlockSize}, Case{100000, 100000},
                        Case{ioslice::kDefaultBlockSize, ioslice::kDefaultBlockSize}}) {
    // Otherwise the 100000-byte block put back by the second round would serve the third, whose
    // capacity must be 32768.
    ioslice::remove_tls_block_chain();  // no cached block has room
    Block* b = ioslice::acquire_tls_block(c.n);
    EXPECT_EQ(b->capacity, c.capacity) << c.n;
    EXPECT_EQ(b->size, 0u);
    EXPECT_EQ(b->ref_count(), 1);
    ioslice::release_tls_block(b);
  }
  ioslice::remove_tls_block_chain();
  EXPECT_EQ(ioslice::get_tls_block_num(), 0);
}

TEST_F(BlockCacheTest, SearchKeepsRoomyBlocksAndDropsFullOnes) {
  // Cache, head first: A (10 bytes free), B (full), C (plenty of room).
  Block* c = ioslice::create_block(ioslice::kDefaultBlockSize);
  Block* b = ioslice::create_block(ioslice::kDefaultBlockSize);
  Block* a = ioslice::create_block(ioslice::kDefaultBlockSize);
  c->size = 100;
  ioslice::release_tls_block(c);
  ioslice::release_tls_block(b);
  ioslice::release_tls_block(a);
  // The sizes change only after the releases, because release_tls_block would drop a full b
  // instead of caching it. Releasing c first and a last puts a at the head.
  a->size = a->capacity - 10;
  b->size = b->capacity;
  b->inc_ref();  // watch it being dropped
  ASSERT_EQ(ioslice::get_tls_block_num(), 3);

  Block* got = ioslice::acquire_tls_block(1000);
  // a has too little room and stays, b is full and is unlinked, c fits and is handed out, so a's
  // link goes from b to c to null.
  EXPECT_EQ(got, c);
  EXPECT_EQ(b->ref_count(), 1) << "the full block left the cache";
  EXPECT_EQ(ioslice::get_tls_block_head(), a);
  EXPECT_EQ(a->cache_next, nullptr);
  EXPECT_EQ(ioslice::get_tls_block_num(), 1);
  EXPECT_EQ(CacheListLength(), ioslice::get_tls_block_num());
  b->dec_ref();
  got->dec_ref();
}

TEST_F(BlockCacheTest, ThreadExitReleasesItsCache) {
  const int64_t blocks = IOSlice::block_count();
  std::thread t([] {
    IOSlice s;
    s.append(std::string(100, 'x'));
    // The block used by the append holds 32768 bytes, so 50000 needs a new one, and its release
    // makes two cached blocks.
    ioslice::release_tls_block(ioslice::acquire_tls_block(50000));
    EXPECT_EQ(ioslice::get_tls_block_num(), 2);
  });
  // Thread-local destructors have finished when join returns, so the count can be compared at
  // once.
  t.join();
  EXPECT_EQ(IOSlice::block_count(), blocks);
}

// A stand-in for registered network memory: the handle records the memory.
struct FakeHandle {
  void* mem;
  size_t size;
};
int g_handle_frees = 0;
// Returns the memory and, through `handle`, the record needed to free it; create_block keeps that
// record as deleter_arg.
void* HandleAlloc(size_t n, void** handle) {
  auto* h = new FakeHandle{std::malloc(n), n};
  *handle = h;
  return h->mem;
}
void HandleFree(void* handle) {
  auto* h = static_cast<FakeHandle*>(handle);
  std::free(h->mem);
  delete h;
  ++g_handle_frees;
}
int g_plain_allocs = 0;
void* CountingAlloc(size_t n) {
  ++g_plain_allocs;
  return std::malloc(n);
}

TEST_F(BlockCacheTest, AllocatorsAreReplaceable) {
  g_plain_allocs = 0;                         // counted from this run of the case
  Block* before = ioslice::create_block(64);  // keeps the heap's release function
  ioslice::set_handle_allocator(HandleAlloc, HandleFree);
  Block* h = ioslice::create_block(128);
  EXPECT_EQ(h->flags, IOSlice::kBlockHandle);
  ASSERT_NE(h->deleter_arg, nullptr);
  EXPECT_EQ(static_cast<FakeHandle*>(h->deleter_arg)->mem, h->data);
  EXPECT_EQ(static_cast<FakeHandle*>(h->deleter_arg)->size, 128u);

  ioslice::set_block_allocator(CountingAlloc, std::free);
  Block* p = ioslice::create_block(32);
  EXPECT_EQ(p->flags, IOSlice::kBlockOrdinary);
  EXPECT_EQ(g_plain_allocs, 1);
  // The heap functions are in force from here on, yet h still goes back through HandleFree and p
  // through the function installed with CountingAlloc.
  ioslice::reset_block_allocator();
  Block* r = ioslice::create_block(32);
  EXPECT_EQ(g_plain_allocs, 1);
  EXPECT_EQ(r->deleter_arg, nullptr);

  const int frees = g_handle_frees;
  h->dec_ref();
  EXPECT_EQ(g_handle_frees, frees + 1);
  before->dec_ref();
  p->dec_ref();
  r->dec_ref();
  EXPECT_EQ(g_handle_frees, frees + 1);
}

TEST_F(BlockCacheTest, CountersTrackCreatedBlocksOnly) {
  const int64_t blocks = IOSlice::block_count();
  const int64_t memory = IOSlice::block_memory();
  Block* b = ioslice::create_block(1000);
  EXPECT_EQ(IOSlice::block_count(), blocks + 1);
  EXPECT_EQ(IOSlice::block_memory(), memory + 1000);
  static char user[8];
  {
    IOSlice s;
    s.append_user_data(user, sizeof(user), nullptr);
    EXPECT_EQ(IOSlice::block_count(), blocks + 1);
  }
  b->dec_ref();
  EXPECT_EQ(IOSlice::block_count(), blocks);
  EXPECT_EQ(IOSlice::block_memory(), memory);
  EXPECT_EQ(ioslice::block_ref_count(nullptr), 0);
  EXPECT_TRUE(ioslice::block_full(nullptr));
  EXPECT_EQ(ioslice::block_left_space(nullptr), 0u);
}

// Memory the allocator cannot give is a failed assertion, except inside an
// AllocFailureScope of the calling thread: there the block is null, the
// appends fail, and the scope counts what was refused. Scopes nest; the
// assertion holds again once the last one ends.
TEST_F(BlockCacheTest, AScopeTurnsAFailedAllocationIntoAFailedAppend) {
  test::NoBlockMemory none;
  {
    ioslice::AllocFailureScope outer;
    EXPECT_EQ(ioslice::create_block(4096), nullptr);
    {
      ioslice::AllocFailureScope inner;
      IOSlice s;
      // Needs an empty thread cache: a cached block with room would take the 100 bytes without
      // asking the allocator.
      EXPECT_EQ(s.append(std::string(100, 'x')), -1);
      EXPECT_TRUE(s.empty());
      EXPECT_EQ(s.resize(8192), -1);
      // One refusal for the append and one for the resize; outer also counts the one before this
      // scope and reaches 3.
      EXPECT_EQ(inner.failures(), 2u);
    }
    EXPECT_EQ(outer.failures(), 3u);
    std::thread([] {
      // Another thread's scope is its own.
      ioslice::AllocFailureScope other;
      EXPECT_EQ(other.failures(), 0u);
    }).join();
  }
  // Both scopes have ended, so the depth is back at 0 and the refusal reaches the assertion.
  TOLM_EXPECT_ASSERTION_FAILS(ioslice::create_block(4096), ".*allocate memory failed!.*");
}

}  // namespace
}  // namespace zelbo::tolm::common
