/*
 * Drives the allocator's per-thread caches with real 64-byte allocations and compares the internal
 * counters before and after. Several cases write fields such as max_size or max_length by hand, so
 * that a chosen free lands exactly on a limit or just over it. They follow elements between a
 * thread's free list and the central cache, and budget bytes between a cache's max_size and the
 * shared unclaimed room. The expected numbers count on a newly set-up allocator, with no cache
 * left from an earlier case.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "network/ustk/wybuf/testing/wybuf_env.h"
#include "network/ustk/wybuf/wybuf_internal.h"

namespace zelbo::tolm::network::ustk {
namespace {

constexpr uint32_t kSmall = 64;  // a class with batches of 32

// The shared budget as it stands, read under its lock.
struct Budget {
  int32_t tnum;
  int64_t overall;
  int64_t unclaimed;
  wybuf_list* cursor;
};
Budget ReadBudget() {
  // One lock covers all four reads, so the values belong to the same moment. The cursor is copied
  // as a pointer for comparison and is not followed here.
  common::MutexLock lock(g_tc_stats.mutex);
  return {g_tc_stats.tnum, g_tc_stats.overall_thread_cache_size, g_tc_stats.unclaimed_cache_space,
          g_tc_stats.steal_cursor};
}

class WybufThreadCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(wybuf_init_with(scratch_.Options(kWybufGiB)), 0);
    cls_ = static_cast<int>(wybuf_size_class(kSmall));
    // The lengths and limits expected below are worked out from batches of 32, so another size map
    // stops the case here.
    ASSERT_EQ(g_size_map.move_num[cls_], 32u);
  }
  // Goes through wybuf_tc_local, so it gives the calling thread's list, not one shared by the
  // fixture.
  wybuf_free_list& List() { return wybuf_tc_local()->lists[cls_]; }

  test::WybufScratch scratch_;
  int cls_ = 0;
};

TEST_F(WybufThreadCacheTest, RefillsGrowFromOneToTheBatch) {
  std::vector<void*> held;
  for (uint32_t expected = 1; expected <= 34; ++expected) {
    ASSERT_EQ(List().length, 0u);
    const int32_t central_free = g_central_cache[cls_].elem_free;
    held.push_back(wybuf_malloc(kSmall));
    const uint32_t asked = expected < 32 ? expected : 32;
    // A new span of 1024 elements is carved when the central cache runs dry.
    const int32_t took = central_free - g_central_cache[cls_].elem_free;
    // Carving adds 1024 to elem_free before the batch leaves. The first refill asks for 1 and
    // takes the count from 0 to 1023, so took is -1023, which is 1 - 1024. All refills together
    // ask for 592 elements, fewer than one span holds.
    EXPECT_TRUE(took == static_cast<int32_t>(asked) || took == static_cast<int32_t>(asked) - 1024) << expected;
    EXPECT_EQ(List().length, asked - 1) << expected;
    while (List().length > 0) held.push_back(wybuf_malloc(kSmall));
  }
  EXPECT_EQ(List().max_length, 128u) << "past the batch size it grows by whole batches";
  for (void* p : held) wybuf_free(p);
}

TEST_F(WybufThreadCacheTest, OverlongListsShrinkAfterThreeOverages) {
  std::vector<void*> held;
  for (int i = 0; i < 200; ++i) held.push_back(wybuf_malloc(kSmall));
  wybuf_thread_cache* tc = wybuf_tc_local();
  tc->max_size = INT64_MAX / 2;  // keep scavenging out of it
  wybuf_free_list& list = List();
  // Empty the list into `held` so the frees below are the only pushes.
  while (list.length > 0) held.push_back(wybuf_malloc(kSmall));
  // With the limit at 64 and the list empty, the first overage comes on the 65th free. Each later
  // one starts from 33 and needs 32 more, so four events use 65 + 3 * 32 = 161 of the held
  // buffers.
  list.max_length = 64;
  list.length_overages = 0;
  size_t next = 0;
  for (int event = 1; event <= 4; ++event) {
    uint32_t before = 0;
    do {
      ASSERT_LT(next, held.size());
      before = list.length;
      wybuf_free(held[next++]);
    } while (list.length == before + 1);
    // The list passed 64: one batch of 32 went back.
    EXPECT_EQ(list.length, 33u) << event;
    if (event < 4) {
      EXPECT_EQ(list.max_length, 64u) << event;
      EXPECT_EQ(list.length_overages, static_cast<uint32_t>(event));
    }
  }
  EXPECT_EQ(list.max_length, 32u) << "the fourth overage takes one batch off";
  EXPECT_EQ(list.length_overages, 0u);
  while (next < held.size()) wybuf_free(held[next++]);
}

TEST_F(WybufThreadCacheTest, ScavengesOnlyAboveItsMaximum) {
  void* a = wybuf_malloc(kSmall);
  void* b = wybuf_malloc(kSmall);
  void* c = wybuf_malloc(kSmall);
  wybuf_thread_cache* tc = wybuf_tc_local();
  const int64_t unclaimed = ReadBudget().unclaimed;

  tc->max_size = tc->size + kSmall;  // after the next free: exactly the maximum
  const int64_t max_before = tc->max_size;
  wybuf_free(a);
  EXPECT_EQ(ReadBudget().unclaimed, unclaimed) << "at the maximum: no scavenge, no claim";
  EXPECT_EQ(tc->max_size, max_before);

  // The list holds no more than two elements at this point, so 7 cannot equal its length by
  // chance.
  List().lowater = 7;  // a scavenge would reset it to the length
  tc->max_size = tc->size + kSmall - 1;
  wybuf_free(b);
  EXPECT_EQ(List().lowater, List().length);
  EXPECT_EQ(ReadBudget().unclaimed, unclaimed - (64 << 10)) << "one byte over: scavenge, then claim";
  wybuf_free(c);
}

TEST_F(WybufThreadCacheTest, StealingSkipsFloorCachesAndMovesTheCursor) {
  constexpr int kOthers = 12;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int ready = 0;
  std::vector<std::thread> others;
  for (int i = 0; i < kOthers; ++i) {
    others.emplace_back([&] {
      // Gives this thread a cache of its own; the wait below keeps the thread, and so its cache,
      // alive while the main thread inspects the list.
      wybuf_free(wybuf_malloc(kSmall));
      std::unique_lock<std::mutex> lock(mu);
      ++ready;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    });
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return ready == kOthers; });
  }
  void* mine = wybuf_malloc(kSmall);
  wybuf_thread_cache* tc = wybuf_tc_local();
  ASSERT_EQ(ReadBudget().tnum, kOthers + 1);

  // No unclaimed room and every other cache at the floor: nothing to steal.
  wybuf_list* caches = nullptr;
  wybuf_list* expected = nullptr;
  {
    common::MutexLock lock(g_tc_stats.mutex);
    g_tc_stats.unclaimed_cache_space = 0;
    // The ring has 13 caches and the head, so ten steps from the head end at the tenth cache
    // without coming round to the start.
    caches = expected = g_tc_stats.steal_cursor = &g_tc_stats.caches;
    for (int i = 0; i < 10; ++i) expected = expected->next;
  }
  // One byte less than the size after the next free, so that free goes over and has to look for
  // room while the unclaimed pool is empty.
  const int64_t limit = tc->max_size = tc->size + kSmall - 1;
  wybuf_free(mine);
  EXPECT_EQ(ReadBudget().cursor, expected) << "ten entries looked at";
  EXPECT_EQ(tc->max_size, limit) << "nothing gained";

  // A cache above the floor among the next ten gives up 64 KiB.
  wybuf_list* victim = expected->next == caches ? expected->next->next : expected->next;
  // The list links the node member, so the cache's own address is found by subtracting that
  // member's offset.
  auto* rich =
      reinterpret_cast<wybuf_thread_cache*>(reinterpret_cast<char*>(victim) - offsetof(wybuf_thread_cache, node));
  ASSERT_NE(rich, tc);
  // Exactly one 64 KiB step above the floor, so a single theft leaves the victim at the floor. Its
  // own thread is blocked in the wait and does not use the cache meanwhile.
  rich->max_size = kMinThreadCacheSize + (64 << 10);
  mine = wybuf_malloc(kSmall);
  const int64_t before = tc->max_size = tc->size + kSmall - 1;
  wybuf_free(mine);
  EXPECT_EQ(rich->max_size, kMinThreadCacheSize);
  EXPECT_EQ(tc->max_size, before + (64 << 10));
  EXPECT_EQ(ReadBudget().cursor, victim->next) << "one past the robbed cache";

  {
    std::lock_guard<std::mutex> lock(mu);
    // Changed under mu, so a thread between testing the predicate and going to sleep cannot miss
    // the wake-up.
    release = true;
  }
  cv.notify_all();
  for (auto& t : others) t.join();
  EXPECT_EQ(ReadBudget().tnum, 1);
}

TEST_F(WybufThreadCacheTest, ExitingThreadReturnsElementsAndRoom) {
  const int64_t unclaimed = ReadBudget().unclaimed;
  std::thread([&] {
    std::vector<void*> held;
    for (int i = 0; i < 500; ++i) held.push_back(wybuf_malloc(kSmall));
    for (void* p : held) wybuf_free(p);
    EXPECT_GT(wybuf_tc_local()->lists[cls_].length, 0u);
  }).join();
  // The main thread allocates nothing in this case, so the exited thread's cache was the only one.
  EXPECT_EQ(ReadBudget().tnum, 0);
  EXPECT_EQ(ReadBudget().unclaimed, unclaimed) << "its room is unclaimed again";
  EXPECT_EQ(g_central_cache[cls_].elem_free, g_central_cache[cls_].elem_cnt);
  EXPECT_EQ(g_central_cache[cls_].span_cnt, 0) << "the emptied span went back to the page heap";
}

// A plain TEST, because the fixture's SetUp would set the allocator up before the variables are in
// place.
TEST(WybufThreadCacheBudget, SettingsComeFromTheEnvironment) {
  // Gone with the case: later set-ups in the process take the defaults.
  struct Settings {
    Settings() {
      setenv("WYBUF_OVERALL_THREAD_CACHE_SIZE", "8", 1);
      setenv("WYBUF_MIN_THREAD_CACHE_SIZE", "128", 1);
    }
    ~Settings() {
      unsetenv("WYBUF_OVERALL_THREAD_CACHE_SIZE");
      unsetenv("WYBUF_MIN_THREAD_CACHE_SIZE");
    }
  } settings;
  test::WybufScratch scratch;
  ASSERT_EQ(wybuf_init_with(scratch.Options(kWybufGiB)), 0);
  EXPECT_EQ(ReadBudget().overall, 8 << 20);
  EXPECT_EQ(kMinThreadCacheSize, 128 << 10);
  wybuf_free(wybuf_malloc(kSmall));
  EXPECT_EQ(wybuf_tc_local()->max_size, 128 << 10);
  // The first cache claims its starting maximum from the pool: 8388608 - 131072 = 8257536 bytes
  // stay unclaimed.
  EXPECT_EQ(ReadBudget().unclaimed, (8 << 20) - (128 << 10));
}

}  // namespace
}  // namespace zelbo::tolm::network::ustk
