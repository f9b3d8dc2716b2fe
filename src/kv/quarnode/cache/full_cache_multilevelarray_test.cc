/*
 * Exercises the cache's memory pools and the two-level LBA array that draws its tables from them.
 * Storage moves from the cache allocator into a global pool through Reserve, from there into a
 * sub-pool's ring, and out through NewObject; DeleteObject sends it back to the global pool. Most
 * pool tests swap in an allocator that records its allocations, so they can check hand-out order,
 * simulate running out of memory and count what is still live after the pools are gone. The array
 * tests use the same pools to see which lookups attach an item table and what a release gives
 * back.
 */
#include "kv/quarnode/cache/full_cache_multilevelarray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/death.h"
#include "kv/quarnode/cache/cache_allocator.h"

namespace zelbo::tolm::kv::qn::lbapage_cache {
namespace {

// The shapes of the cache's two items: 4 bytes, and 10 bytes packed.
struct SmallItem {
  uint16_t chunk_id_idx = 0;
  uint16_t chunk_lba = 0xFFFF;
};
#pragma pack(push, 1)
// Packing keeps the item at 10 bytes; natural alignment of the 8-byte id would pad it to 16.
struct WideItem {
  uint64_t chunk_id = 0;
  uint16_t chunk_lba = 0xFFFF;
};
#pragma pack(pop)

// A directory holds 4096 pointers of 8 bytes, so its size is the same for both item types.
static_assert(sizeof(DirTable<SmallItem>) == 32768);
static_assert(sizeof(DirTable<WideItem>) == 32768);
// An item table holds 65536 items inline: 65536 * 4 = 262144 bytes here, and 65536 * 10 = 655360
// for the packed item.
static_assert(sizeof(ItemTable<SmallItem>) == 262144);
static_assert(sizeof(ItemTable<WideItem>) == 655360);

// A table that owns heap memory once used, as the chunk-id table does.
struct MapTable {
  std::map<int, int> index;
  // Starts at a value other than zero, so a clean-up that merely zeroed the memory would be
  // noticed.
  int free_count = 65535;
};

// A region cache: constructed with arguments, owns heap memory.
struct Region {
  // There is no default constructor, so a pool of regions can only hold raw storage and must
  // construct the object when it is handed out.
  explicit Region(int64_t region_sn) : sn(region_sn) {}
  int64_t sn;
  std::map<int, int> blocks;
};

// The cache allocator for the pool tests: malloc and free that record each
// allocation in order and can run out of memory.
struct AllocLog {
  std::vector<void*> allocated;
  // Allocations not yet freed. Signed, so one free too many shows as -1 instead of a huge number.
  int64_t live = 0;
  int fail_after = -1;  // successful allocations left; -1: never fail
};
// The allocator hooks are plain function pointers and carry no state, so they reach the log
// through this global. It is set only while a LoggedAllocator exists, and two of them must not
// overlap because the first to go clears it.
AllocLog* g_alloc_log = nullptr;

// With fail_after 3 the count runs 3, 2, 1, 0 over three successful calls and the fourth returns
// null; -1 passes both checks and is never decremented. Failed calls are not recorded. The log has
// no lock, so allocations must not run concurrently.
void* LoggedAlloc(size_t size) {
  if (g_alloc_log->fail_after == 0) return nullptr;
  if (g_alloc_log->fail_after > 0) --g_alloc_log->fail_after;
  void* p = std::malloc(size);
  g_alloc_log->allocated.push_back(p);
  ++g_alloc_log->live;
  return p;
}

void LoggedFree(void* p) {
  --g_alloc_log->live;
  std::free(p);
}

// Installs the logged allocator for its lifetime; declare it before the
// pools, so that they release through it.
class LoggedAllocator {
 public:
  LoggedAllocator() {
    // The log has to be in place before the hooks are installed, since both hooks dereference it.
    g_alloc_log = &log_;
    SetCacheAllocator(&LoggedAlloc, &LoggedFree);
  }
  ~LoggedAllocator() {
    // The reverse order of the constructor: the hooks are taken out first, then the log they use.
    ResetCacheAllocator();
    g_alloc_log = nullptr;
  }
  AllocLog& log() { return log_; }

 private:
  AllocLog log_;
};

// ---- Global pools ----

struct ReserveCase {
  // Zero means different things to the two pools: no maximum for InstancePool, room for nothing in
  // ObjectPrtPool.
  uint32_t max;
  uint32_t n;
  std::vector<bool> results;        // of consecutive Reserve(n) calls
  std::vector<uint64_t> allocated;  // alloc_num after each call
};

// Reserve returns true once the maximum is reached. With maximum 10 and batches of 4 the totals
// are 4, 8 and 10, the last call creating just the missing 2. A batch of 0 creates nothing and so
// cannot complete the pool.
TEST(InstancePoolTest, ReserveCreatesInBatchesUpToTheMaximum) {
  const std::vector<ReserveCase> cases = {
      {5, 10000, {true, true}, {5, 5}},
      {10, 4, {false, false, true}, {4, 8, 10}},
      {0, 3, {false, false, false}, {3, 6, 9}},  // no maximum: never complete
      {10, 0, {false}, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "max " << c.max << " n " << c.n);
    LoggedAllocator alloc;
    {
      InstancePool<MapTable> pool(c.max);
      for (size_t i = 0; i < c.results.size(); ++i) {
        EXPECT_EQ(pool.Reserve(c.n), c.results[i]) << "call " << i;
        EXPECT_EQ(pool.alloc_num(), c.allocated[i]) << "call " << i;
        // Each instance costs exactly one allocation; the objects' own heap use does not pass
        // through the logged hooks.
        EXPECT_EQ(alloc.log().live, static_cast<int64_t>(c.allocated[i])) << "call " << i;
        EXPECT_EQ(pool.used_num(), 0u);
      }
    }
    // Checked after the inner scope, because the pool frees its instances in its destructor.
    EXPECT_EQ(alloc.log().live, 0);
  }
}

// Capacity 32768 in batches of 10000 takes four calls: 10000, 20000, 30000, then the remaining
// 2768. A further call on a full pool returns true and leaves the count as it was.
TEST(ObjectPrtPoolTest, ReserveAllocatesInBatchesUpToTheCapacity) {
  const std::vector<ReserveCase> cases = {
      {5, 3, {false, true, true}, {3, 5, 5}},
      {32768, 10000, {false, false, false, true, true}, {10000, 20000, 30000, 32768, 32768}},
      // Capacity 0 holds nothing: each call gives its one storage back.
      {0, 5, {true, true}, {0, 0}},
      {4, 0, {false}, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.max << " n " << c.n);
    LoggedAllocator alloc;
    {
      ObjectPrtPool<Region> pool(c.max);
      for (size_t i = 0; i < c.results.size(); ++i) {
        EXPECT_EQ(pool.Reserve(c.n), c.results[i]) << "call " << i;
        EXPECT_EQ(pool.alloc_num(), c.allocated[i]) << "call " << i;
        EXPECT_EQ(alloc.log().live, static_cast<int64_t>(c.allocated[i])) << "call " << i;
      }
    }
    EXPECT_EQ(alloc.log().live, 0);
  }
}

// The lock-free queue needs one node more than its capacity, so 65534 uses the full 65535 nodes
// and 65535 is refused in the constructor.
TEST(ObjectPrtPoolTest, FreeListHoldsAtMost65534) {
  EXPECT_NO_THROW(ObjectPrtPool<Region> pool(65534));
  try {
    ObjectPrtPool<Region> pool(65535);
    ADD_FAILURE() << "capacity 65535 accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "boost.lockfree: freelist size is limited to a maximum of 65535 objects");
  }
}

TEST(ObjectPrtPoolTest, PopAndPushCountUse) {
  LoggedAllocator alloc;
  ObjectPrtPool<Region> pool(2);
  // A pool that has not been reserved gives null and does not count the attempt as use.
  EXPECT_EQ(pool.PopObjectPtr(), nullptr);
  EXPECT_EQ(pool.used_num(), 0u);
  ASSERT_TRUE(pool.Reserve(10));
  Region* a = pool.PopObjectPtr();
  Region* b = pool.PopObjectPtr();
  // FIFO: storages leave in the order they were allocated.
  EXPECT_EQ(static_cast<void*>(a), alloc.log().allocated[0]);
  EXPECT_EQ(static_cast<void*>(b), alloc.log().allocated[1]);
  EXPECT_EQ(pool.PopObjectPtr(), nullptr);
  EXPECT_EQ(pool.used_num(), 2u);
  // Pushing back lowers the used count only; the storage stays allocated for the next pop.
  pool.PushObjectPtr(a);
  pool.PushObjectPtr(b);
  EXPECT_EQ(pool.used_num(), 0u);
  EXPECT_EQ(pool.alloc_num(), 2u);
}

// Runs out of memory after 3 allocations, then gets memory again.
template <typename Pool>
void ExpectReserveStopsWhenMemoryRunsOut() {
  LoggedAllocator alloc;
  {
    Pool pool(10);
    alloc.log().fail_after = 3;
    EXPECT_FALSE(pool.Reserve(10000));
    EXPECT_EQ(pool.alloc_num(), 3u);
    // A pool that ran dry must not look finished, or nobody would ask it for the missing 7
    // instances.
    EXPECT_FALSE(pool.is_done());
    EXPECT_FALSE(pool.Reserve(10000));  // still none
    EXPECT_EQ(pool.alloc_num(), 3u);
    alloc.log().fail_after = -1;
    // Memory is back: this call adds the 7 still missing, which the live count of 10 confirms.
    EXPECT_TRUE(pool.Reserve(10000));
    EXPECT_EQ(pool.alloc_num(), 10u);
    EXPECT_EQ(alloc.log().live, 10);
  }
  EXPECT_EQ(alloc.log().live, 0);
}

TEST(InstancePoolTest, ReserveStopsWhenTheAllocatorHasNoMemory) {
  ExpectReserveStopsWhenMemoryRunsOut<InstancePool<MapTable>>();
}

TEST(ObjectPrtPoolTest, ReserveStopsWhenTheAllocatorHasNoMemory) {
  ExpectReserveStopsWhenMemoryRunsOut<ObjectPrtPool<Region>>();
}

TEST(InstancePoolTest, TableGivenBackComesOutClean) {
  LoggedAllocator alloc;
  {
    // With a single table in each pool, the second NewObject can only return the one just given
    // back, so any leftover content would be seen.
    InstancePool<ItemTable<WideItem>> items(1);
    InstancePool<MapTable> maps(1);
    ASSERT_TRUE(items.Reserve(1));
    ASSERT_TRUE(maps.Reserve(1));
    SubInstancePool<ItemTable<WideItem>> item_sub(items, 1);
    SubInstancePool<MapTable> map_sub(maps, 1);

    ItemTable<WideItem>* table = item_sub.NewObject();
    ASSERT_NE(table, nullptr);
    // Writes 16 items spread over the table, at indexes 0, 4099 and so on up to 61485; the table's
    // last item is written separately.
    for (uint32_t i = 0; i < kItemTableItems; i += 4099) (*table)[i] = WideItem{i + 1, 7};
    (*table)[kItemTableItems - 1] = WideItem{1, 1};
    item_sub.DeleteObject(table);
    ASSERT_EQ(item_sub.NewObject(), table);  // the only one
    int dirty = 0;
    // Scans the whole table, counting instead of asserting per item so that a failure gives one
    // message and not thousands.
    for (uint32_t i = 0; i < kItemTableItems; ++i) {
      const WideItem item = (*table)[i];
      if (item.chunk_id != 0 || item.chunk_lba != 0xFFFF) ++dirty;
    }
    EXPECT_EQ(dirty, 0);
    item_sub.DeleteObject(table);

    MapTable* map = map_sub.NewObject();
    ASSERT_NE(map, nullptr);
    for (int i = 0; i < 100; ++i) map->index[i] = i;
    map->free_count = 3;
    map_sub.DeleteObject(map);
    ASSERT_EQ(map_sub.NewObject(), map);
    EXPECT_TRUE(map->index.empty());
    // The default member value is back too, so the table was returned to its initial state and not
    // just emptied.
    EXPECT_EQ(map->free_count, 65535);
    map_sub.DeleteObject(map);
    EXPECT_EQ(maps.used_num(), 0u);
  }
  // The map's nodes went with the clean-up, the tables with the pools.
  EXPECT_EQ(alloc.log().live, 0);
}

// ---- Sub-pools, over both kinds ----

// A global pool reserved with `free` and a sub-pool of `n` over it, alike
// for both kinds.
template <typename Global, typename Sub, typename T>
struct Pools {
  using Object = T;
  using SubPool = Sub;
  Pools(uint32_t free, uint32_t n) : global(free), sub(global, n) {
    // Skipped for 0, because an instance pool without a maximum never reports itself complete and
    // the expectation would fail.
    if (free > 0) {
      EXPECT_TRUE(global.Reserve(free));
    }
  }
  // Objects waiting in a sub-pool's ring count as used here, since they have left the global pool.
  uint64_t GlobalFree() const { return global.alloc_num() - global.used_num(); }

  // Must stay declared before the sub-pool, which refers to it and gives its ring back to it when
  // destroyed.
  Global global;
  Sub sub;
};

struct TablePools : Pools<InstancePool<MapTable>, SubInstancePool<MapTable>, MapTable> {
  using Pools::Pools;
  // The static form lets a test take from a sub-pool other than the fixture's own; the member form
  // below uses that one.
  static MapTable* New(SubPool& s) { return s.NewObject(); }
  MapTable* New() { return New(sub); }
};

struct ObjectPools : Pools<ObjectPrtPool<Region>, SubObjectPrtPool<Region>, Region> {
  using Pools::Pools;
  static Region* New(SubPool& s) {
    // Region storage is constructed at hand-out, so this also checks that the argument reaches the
    // constructor. Null is passed on for tests that expect an empty pool.
    Region* r = s.NewObject(int64_t{42});
    if (r != nullptr) {
      EXPECT_EQ(r->sn, 42);
    }
    return r;
  }
  Region* New() { return New(sub); }
};

template <typename P>
class SubPoolTest : public testing::Test {
 protected:
  // A fixture member, so it outlives the pools, which are locals of the test bodies and free
  // through it.
  LoggedAllocator alloc_;
};

using PoolKinds = testing::Types<TablePools, ObjectPools>;
TYPED_TEST_SUITE(SubPoolTest, PoolKinds);

TYPED_TEST(SubPoolTest, ReserveFillsTheRingFromTheGlobalPool) {
  struct Case {
    uint32_t n;
    uint32_t global;
    size_t ring;
    uint64_t global_free;
    bool need_reserve;
  };
  const std::vector<Case> cases = {
      {3, 10, 3, 7, false},
      {3, 2, 2, 0, true},  // the global pool ran dry first
      {0, 10, 0, 10, false},
      {3, 0, 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "n " << c.n << " over " << c.global);
    TypeParam p(c.global, c.n);
    // Holds for every case, even a ring of size 0: the flag starts raised and only Reserve can
    // clear it.
    EXPECT_TRUE(p.sub.need_reserve());
    p.sub.Reserve();
    EXPECT_EQ(p.sub.RingSize(), c.ring);
    EXPECT_EQ(p.GlobalFree(), c.global_free);
    // What sits in the ring is used from the global pool's view, but the sub-pool below counts it
    // as allocated and not used.
    EXPECT_EQ(p.global.used_num(), c.ring);
    // Stays raised when the ring could not be filled: with 3 wanted and 2 available, a later
    // Reserve has to try again.
    EXPECT_EQ(p.sub.need_reserve(), c.need_reserve);
    EXPECT_EQ(p.sub.alloc_num(), c.ring);
    EXPECT_EQ(p.sub.used_num(), 0u);
  }
}

TYPED_TEST(SubPoolTest, NewObjectTakesTheRingOldestFirstThenTheGlobalPool) {
  const auto& allocated = this->alloc_.log().allocated;
  TypeParam p(10, 3);
  // Moves storages 0, 1 and 2 into the ring. Storage 3 goes back to the end of the global queue,
  // which then runs 4 to 9 followed by 3, so the fourth and fifth takes get 4 and 5.
  p.sub.Reserve();
  std::vector<typename TypeParam::Object*> taken;
  for (int i = 0; i < 5; ++i) {
    taken.push_back(p.New());
    // Raised after every take, whether it came from the ring or from the global pool.
    EXPECT_TRUE(p.sub.need_reserve());
  }
  // The global pool hands out in allocation order, the ring oldest first;
  // the refill found the ring full with the fourth and queued it again.
  const std::vector<void*> expected = {allocated[0], allocated[1], allocated[2], allocated[4], allocated[5]};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(static_cast<void*>(taken[i]), expected[i]) << i;
  EXPECT_EQ(p.sub.RingSize(), 0u);
  EXPECT_EQ(p.sub.used_num(), 5u);
  EXPECT_EQ(p.global.used_num(), 5u);
  EXPECT_EQ(p.sub.alloc_num(), 5u);

  // Returned objects bypass the ring and go to the global pool, so the sub-pool's allocated count
  // falls with its used count, from 5 to 3.
  p.sub.DeleteObject(taken[0]);
  p.sub.DeleteObject(taken[1]);
  EXPECT_EQ(p.sub.used_num(), 3u);
  EXPECT_EQ(p.global.used_num(), 3u);
  EXPECT_EQ(p.sub.alloc_num(), 3u);
  p.sub.Reserve();  // refills the ring: what it holds is ring plus handed out
  EXPECT_EQ(p.sub.RingSize(), 3u);
  // Three in the ring plus three still handed out; the global pool of 10 is left with 4.
  EXPECT_EQ(p.sub.alloc_num(), 6u);
  EXPECT_EQ(p.global.used_num(), 6u);
  EXPECT_EQ(p.GlobalFree(), 4u);
  for (int i = 2; i < 5; ++i) p.sub.DeleteObject(taken[i]);
}

TYPED_TEST(SubPoolTest, WithoutRingEveryObjectComesFromTheGlobalPool) {
  TypeParam p(4, 0);
  p.sub.Reserve();
  EXPECT_FALSE(p.sub.need_reserve());
  EXPECT_EQ(p.global.used_num(), 0u);
  auto* a = p.New();
  auto* b = p.New();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Both objects came straight from the global pool, 4 - 2 = 2, and the sub-pool still counts them
  // as used.
  EXPECT_EQ(p.GlobalFree(), 2u);
  EXPECT_EQ(p.sub.used_num(), 2u);
  EXPECT_EQ(p.sub.RingSize(), 0u);
  p.sub.DeleteObject(a);
  p.sub.DeleteObject(b);
  EXPECT_EQ(p.GlobalFree(), 4u);
}

TYPED_TEST(SubPoolTest, NothingToHaveGivesNullAndCountsNothing) {
  TypeParam p(1, 1);
  // The ring has not been filled yet, so this takes the global pool's single object directly.
  auto* only = p.New();
  ASSERT_NE(only, nullptr);
  p.sub.Reserve();  // nothing left to move
  EXPECT_EQ(p.New(), nullptr);
  EXPECT_EQ(p.sub.used_num(), 1u);
  EXPECT_EQ(p.sub.alloc_num(), 1u);
  EXPECT_EQ(p.global.used_num(), 1u);
  // A Reserve that found nothing leaves the request standing, so the ring can be filled once the
  // object returns.
  EXPECT_TRUE(p.sub.need_reserve());
  p.sub.DeleteObject(only);
}

TYPED_TEST(SubPoolTest, DestroyingGivesTheRingBack) {
  TypeParam p(10, 0);
  {
    // A second sub-pool over the same global pool; the fixture's own has no ring and so does not
    // disturb the counts.
    typename TypeParam::SubPool other(p.global, 3);
    other.Reserve();
    auto* kept = TypeParam::New(other);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(other.RingSize(), 2u);
    EXPECT_EQ(p.global.used_num(), 3u);
    // Handed-out objects are not tracked for return, so this one goes back by hand. The two left
    // in the ring are what the destructor gives back.
    other.DeleteObject(kept);
    EXPECT_EQ(p.global.used_num(), 2u);
  }
  EXPECT_EQ(p.global.used_num(), 0u);
  EXPECT_EQ(p.GlobalFree(), 10u);
}

// The ring between a filling thread and a taking thread: every object is
// handed out to one taker at a time and all come back.
TYPED_TEST(SubPoolTest, FillerAndTakerOnTwoThreads) {
  constexpr int kTakes = 20000;
  TypeParam p(16, 4);
  std::atomic<bool> stop{false};
  // Reserves without pause while this thread takes, so the ring is filled and drained at the same
  // time. It uses locals by reference and must be joined before they go.
  std::thread filler([&] {
    while (!stop.load()) p.sub.Reserve();
  });
  std::set<void*> live;
  std::vector<typename TypeParam::Object*> held;
  int duplicates = 0;
  for (int i = 0; i < kTakes; ++i) {
    typename TypeParam::Object* o = nullptr;
    while ((o = p.New()) == nullptr) std::this_thread::yield();
    // The set holds what is currently handed out, so a failed insert means an object was given out
    // twice.
    if (!live.insert(o).second) ++duplicates;
    held.push_back(o);
    if (held.size() == 3) {
      for (auto* h : held) {
        live.erase(h);
        p.sub.DeleteObject(h);
      }
      held.clear();
    }
  }
  stop.store(true);
  // The counts below are only stable once the filler has stopped moving objects into the ring.
  filler.join();
  // 20000 takes returned in threes leave 2 still held at the end.
  for (auto* h : held) p.sub.DeleteObject(h);
  EXPECT_EQ(duplicates, 0);
  EXPECT_EQ(p.sub.used_num(), 0u);
  // With nothing handed out, whatever has left the global pool must be in the ring.
  EXPECT_EQ(p.global.used_num(), p.sub.RingSize());
  EXPECT_EQ(p.sub.alloc_num(), p.sub.RingSize());
  EXPECT_EQ(p.global.alloc_num(), 16u);
}

// ---- Two-level array ----

// ---- Pool queues ----

// A memory pool stand-in: counts what is built and what still exists.
struct PoolCounts {
  int built = 0;
  int live = 0;
};
struct CountedPool {
  CountedPool(PoolCounts& counts, int tag) : counts(&counts), tag(tag) {
    ++counts.built;
    ++counts.live;
  }
  ~CountedPool() { --counts->live; }
  // Points at the test's counters, which must outlive every pool because the destructor writes to
  // them.
  PoolCounts* counts;
  int tag;
};

TEST(PoolQueueTest, CapacityTwoQueuesTwoAndDestroysWhatDoesNotFit) {
  LoggedAllocator allocator;
  PoolCounts counts;
  {
    InstancePoolBsQueue<CountedPool> queue(2);
    EXPECT_TRUE(queue.need_reserve());
    // The arguments are forwarded to the constructor of each pool built. Reserve stops when a push
    // fails, so capacity 2 costs a third construction.
    queue.Reserve(counts, 1);
    EXPECT_EQ(counts.built, 3);  // the third did not fit and is gone again
    EXPECT_EQ(counts.live, 2);
    EXPECT_EQ(queue.alloc_num(), 2u);
    EXPECT_EQ(queue.used_num(), 0u);
    EXPECT_FALSE(queue.need_reserve());

    std::set<CountedPool*> taken;
    for (int i = 0; i < 3; ++i) {
      // The first two come from the queue and were built with tag 1; only the third is built with
      // these arguments.
      CountedPool* p = queue.PopObject(counts, 2);
      ASSERT_NE(p, nullptr);
      taken.insert(p);
    }
    EXPECT_EQ(taken.size(), 3u);
    EXPECT_EQ(counts.built, 4);  // the list ran dry: one built fresh
    EXPECT_EQ(queue.used_num(), 3u);
    EXPECT_EQ(queue.alloc_num(), 2u);  // a fresh one is not counted
    EXPECT_TRUE(queue.need_reserve());

    // Three come back to a queue for two, so two are kept and the third is destroyed.
    for (CountedPool* p : taken) queue.PushObject(p);
    EXPECT_EQ(queue.used_num(), 0u);
    EXPECT_EQ(queue.alloc_num(), 1u);
    EXPECT_EQ(counts.live, 2);
    queue.DestroyQueued();
    EXPECT_EQ(counts.live, 0);
  }
  EXPECT_EQ(allocator.log().live, 0);
}

TEST(PoolQueueTest, NoMemoryStopsReserveStillNeedingItAndPopFindsNothing) {
  LoggedAllocator allocator;
  PoolCounts counts;
  InstancePoolBsQueue<CountedPool> queue(3);
  // The first allocation succeeds and the second returns null, which must end the loop inside
  // Reserve.
  allocator.log().fail_after = 1;
  queue.Reserve(counts, 1);  // returns instead of asking again forever
  EXPECT_EQ(queue.alloc_num(), 1u);
  EXPECT_TRUE(queue.need_reserve());
  CountedPool* first = queue.PopObject(counts, 1);
  ASSERT_NE(first, nullptr);
  // The queue is empty and nothing can be built, so null comes back and the used count stays at 1.
  EXPECT_EQ(queue.PopObject(counts, 1), nullptr);
  EXPECT_EQ(queue.used_num(), 1u);

  allocator.log().fail_after = -1;
  queue.PushObject(first);
  // The returned pool fills one place, so just two more are built to reach 3.
  queue.Reserve(counts, 1);  // tops up to the capacity
  EXPECT_EQ(queue.alloc_num(), 3u);
  EXPECT_FALSE(queue.need_reserve());
  EXPECT_EQ(counts.live, 3);
  queue.DestroyQueued();
  EXPECT_EQ(counts.live, 0);
}

TEST(PoolQueueTest, CapacityAbove65534IsRefused) {
  { InstancePoolBsQueue<CountedPool> accepted(65534); }
  { ObjectPoolBsQueue<CountedPool> accepted(65534); }
  try {
    InstancePoolBsQueue<CountedPool> refused(65535);
    ADD_FAILURE() << "capacity 65535 accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "boost.lockfree: freelist size is limited to a maximum of 65535 objects");
  }
  EXPECT_THROW(ObjectPoolBsQueue<CountedPool>(65535), std::runtime_error);
}

TEST(PoolQueueTest, StorageQueueHoldsItsCapacityAndFreesWhatItHolds) {
  LoggedAllocator allocator;
  {
    ObjectPoolBsQueue<CountedPool> queue(2);
    EXPECT_EQ(queue.Pop(), nullptr);
    // Raw storage from the allocator: no constructor runs, since this queue handles addresses and
    // frees them without destroying objects.
    auto* a = static_cast<CountedPool*>(GetCacheAllocator().first(sizeof(CountedPool)));
    auto* b = static_cast<CountedPool*>(GetCacheAllocator().first(sizeof(CountedPool)));
    auto* c = static_cast<CountedPool*>(GetCacheAllocator().first(sizeof(CountedPool)));
    EXPECT_TRUE(queue.Push(a));
    EXPECT_TRUE(queue.Push(b));
    EXPECT_FALSE(queue.Push(c));  // left with the caller
    GetCacheAllocator().second(c);
    EXPECT_EQ(queue.Pop(), a);
    // Puts the storage back so that the queue owns both again and frees them in its destructor.
    EXPECT_TRUE(queue.Push(a));
  }
  EXPECT_EQ(allocator.log().live, 0);
}

class TwoLevelArrayTest : public testing::Test {
 protected:
  // Item tables taken from the pools so far.
  uint64_t ItemTablesTaken() const { return items_.used_num(); }
  // Looks into the directory directly, since a writable lookup would attach the very table being
  // checked for.
  ItemTable<WideItem>* TableOf(uint32_t dir_idx) { return (*array_.dir_table())[dir_idx].item_table; }

  // The order of these members matters: sub-pools refer to the global pools and the array to the
  // sub-pools, so they are destroyed in reverse.
  InstancePool<DirTable<WideItem>> dirs_{1};
  InstancePool<ItemTable<WideItem>> items_{4};
  SubInstancePool<DirTable<WideItem>> dir_sub_{dirs_, 1};
  SubInstancePool<ItemTable<WideItem>> item_sub_{items_, 1};
  TwoLevelArray<WideItem, unsigned int> array_{&dir_sub_, &item_sub_};
  // Selects the const lookup, which returns a default item where no table is attached.
  const TwoLevelArray<WideItem, unsigned int>& read_ = array_;

  // The global pools are reserved first, because the directory is taken from them; the rings are
  // left empty here.
  void SetUp() override {
    ASSERT_TRUE(dirs_.Reserve(10000));
    ASSERT_TRUE(items_.Reserve(10000));
    array_.InitDirTable();
    ASSERT_NE(array_.dir_table(), nullptr);
  }
  // Tables must go back while the pools still exist.
  void TearDown() override { array_.ReleaseTables(); }
};

bool IsDefault(const WideItem& item) { return item.chunk_id == 0 && item.chunk_lba == 0xFFFF; }

// The upper bits, lba / 65536, pick the directory slot and the low 16 bits the item. 65536 gives
// slot 1, item 0; the last valid LBA, 268435455, gives slot 4095, item 65535.
TEST_F(TwoLevelArrayTest, LbaPicksDirectorySlotAndItem) {
  struct Case {
    uint32_t lba;
    uint32_t dir_idx;
    uint32_t item_idx;
  };
  const std::vector<Case> cases = {
      {0, 0, 0},
      {65535, 0, 65535},
      {65536, 1, 0},
      {(1u << 28) - 1, 4095, 65535},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lba);
    WideItem& item = array_[c.lba];
    ASSERT_NE(TableOf(c.dir_idx), nullptr);
    EXPECT_EQ(&item, &(*TableOf(c.dir_idx))[c.item_idx]);
    item = WideItem{c.lba + 1u, 3};
    EXPECT_EQ(uint64_t{read_[c.lba].chunk_id}, c.lba + 1u);  // copied: the field is packed
  }
  // Four LBAs but three ranges: 0 and 65535 share the first table.
  EXPECT_EQ(ItemTablesTaken(), 3u);
}

TEST_F(TwoLevelArrayTest, ReadsNeverAttachWritesAttachOneTablePerRange) {
  // 70000 - 65536 = 4464, an item well inside the second table.
  constexpr uint32_t kLba = 70000;  // range 1
  EXPECT_TRUE(IsDefault(read_[kLba]));
  EXPECT_EQ(TableOf(1), nullptr);
  EXPECT_EQ(ItemTablesTaken(), 0u);

  array_[kLba] = WideItem{9, 4};
  ASSERT_NE(TableOf(1), nullptr);
  EXPECT_EQ(ItemTablesTaken(), 1u);
  // The rest of the new table holds the default item.
  EXPECT_TRUE(IsDefault(read_[kLba + 1]));
  // Once a table is attached, a const lookup refers to the item in the table itself, not to a
  // shared default.
  EXPECT_EQ(&read_[kLba + 1], &(*TableOf(1))[kLba + 1 - 65536]);

  array_[2 * 65536 - 1].chunk_id = 5;  // same range: nothing more taken
  EXPECT_EQ(ItemTablesTaken(), 1u);
  EXPECT_EQ(uint64_t{read_[kLba].chunk_id}, 9u);
  EXPECT_EQ(uint16_t{read_[kLba].chunk_lba}, 4u);

  // Back to the default, the table stays.
  array_[kLba] = WideItem{};
  array_[2 * 65536 - 1] = WideItem{};
  // Tables are not detached when their items become empty; only ReleaseTables gives them back.
  EXPECT_NE(TableOf(1), nullptr);
  EXPECT_EQ(ItemTablesTaken(), 1u);
}

TEST_F(TwoLevelArrayTest, NoTableToHaveThrowsBadAllocAndChangesNothing) {
  // Four tables exist: use them all up.
  for (uint32_t r = 0; r < 4; ++r) array_[r * 65536] = WideItem{r + 1, 0};
  // The fifth range needs a fifth table. The directory slot must stay null, so that later reads
  // still see the range as not cached.
  EXPECT_THROW(array_[4 * 65536 + 7], BadAlloc);
  EXPECT_EQ(TableOf(4), nullptr);
  EXPECT_TRUE(IsDefault(read_[4 * 65536 + 7]));
  EXPECT_EQ(item_sub_.used_num(), 4u);
}

TEST_F(TwoLevelArrayTest, LbaBeyondTheDirectoryIsNeverCached) {
  // LBA 5 is where the larger LBAs below would land if the directory index wrapped: (1 << 28) + 5
  // gives slot 4096, which is 0 modulo 4096.
  array_[5] = WideItem{55, 5};
  for (uint32_t lba : {(1u << 28) + 5, 1u << 28, (2u << 28) + 5, 0xFFFFFFFFu}) {
    SCOPED_TRACE(lba);
    EXPECT_TRUE(IsDefault(read_[lba]));
    // The same exception as for exhausted memory, so a caller needs one handler for both.
    EXPECT_THROW(array_[lba], BadAlloc);
  }
  EXPECT_EQ(uint64_t{read_[5].chunk_id}, 55u);
  EXPECT_EQ(uint16_t{read_[5].chunk_lba}, 5u);
  EXPECT_EQ(ItemTablesTaken(), 1u);
}

TEST_F(TwoLevelArrayTest, ReleaseGivesEveryTableBackClean) {
  // Touches directory slots 0, 7 and 4095, so the release has to cover both ends of the directory.
  for (uint32_t lba : {3u, 65536u * 7, 65536u * 4095 + 1}) array_[lba] = WideItem{lba + 1, 1};
  EXPECT_EQ(ItemTablesTaken(), 3u);
  array_.ReleaseTables();
  EXPECT_EQ(array_.dir_table(), nullptr);
  EXPECT_EQ(items_.used_num(), 0u);
  EXPECT_EQ(dirs_.used_num(), 0u);
  EXPECT_EQ(item_sub_.used_num(), 0u);

  // Taken again, the directory and the tables are clean.
  array_.InitDirTable();
  ASSERT_NE(array_.dir_table(), nullptr);
  int attached = 0;
  for (uint32_t i = 0; i < kDirTableEntries; ++i) attached += TableOf(i) != nullptr;
  EXPECT_EQ(attached, 0);
  // Writable lookups attach tables again. Only four exist and three were written before, so at
  // least two of these three are reused ones.
  for (uint32_t lba : {3u, 65536u * 7, 65536u * 4095 + 1}) EXPECT_TRUE(IsDefault(array_[lba]));
}

TEST(TwoLevelArrayDeathTest, TableIndexOutOfRangeEndsTheProcess) {
  // Kept on the heap because the tables are large: 32 KB and 256 KB.
  auto dir = std::make_unique<DirTable<SmallItem>>();
  auto items = std::make_unique<ItemTable<SmallItem>>();
  // 4096 is the first index past the end. The check ends the process instead of throwing, so it
  // needs a death test.
  TOLM_EXPECT_DEATH_OUTPUT((*dir)[4096],
                           "`idx < sizeof\\(dir_table_\\) / sizeof\\(\\*dir_table_\\)' \\(4096 vs 4096\\)");
  TOLM_EXPECT_DEATH_OUTPUT((*items)[65536],
                           "`idx < sizeof\\(item_table_\\) / sizeof\\(\\*item_table_\\)' \\(65536 vs 65536\\)");
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::lbapage_cache
