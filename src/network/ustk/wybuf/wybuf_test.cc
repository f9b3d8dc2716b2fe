/*
 * Exercises the wybuf allocator through its public calls and its internal structures: start-up and
 * its failures, the address window, size rules, reference counters, aborts on misuse, dump texts
 * and concurrent use. The fixture sets up 1 GiB before a test body runs, while the init tests call
 * wybuf_init_with themselves. State is read straight from globals such as __g_cache_map to see
 * which layer holds the memory. Expected numbers follow from 64 KiB pages: 1 GiB is 16384 pages,
 * held at first as two free spans of 8192. Requests up to kWybufMaxSmall come from size-class
 * spans, larger ones take whole pages.
 */
#include "network/ustk/wybuf/wybuf.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "network/ustk/wybuf/testing/wybuf_env.h"
#include "network/ustk/wybuf/wybuf_internal.h"

namespace zelbo::tolm::network::ustk {
namespace {

// What `dump` writes.
std::string Dumped(const std::function<void(FILE*)>& dump) {
  char* text = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&text, &len);
  dump(out);
  // The stream sets text and len for good only when flushed or closed, so the close must come
  // before the string is built. The buffer was allocated by the stream and is the caller's to
  // free.
  fclose(out);
  std::string s(text, len);
  free(text);
  return s;
}

// Gives addresses the form the dumps print. At most "0x", 16 digits and the terminator are
// written, 19 bytes of the 32.
std::string Hex(uint64_t v) {
  char b[32];
  snprintf(b, sizeof(b), "0x%lx", static_cast<unsigned long>(v));
  return b;
}

// 1 GiB of memory files, physical = virtual.
class WybufTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests need not check that the
  // allocator is up.
  void SetUp() override { ASSERT_EQ(wybuf_init_with(scratch_.Options(kWybufGiB)), 0); }
  test::WybufScratch scratch_;
};

TEST(WybufInit, TotalMustBeWholeGiB) {
  test::WybufScratch scratch;
  // The 1.5 GiB case shows that a total is refused and not rounded down to the whole GiB it
  // contains.
  for (uint64_t total : {uint64_t{0}, kWybufGiB / 2, kWybufGiB * 3 / 2}) {
    EXPECT_EQ(wybuf_init_with(scratch.Options(total)), -1) << total;
  }
}

TEST(WybufInit, FailedBookkeepingLeavesNothingBehind) {
  WYBUF_SKIP_WITHOUT_WINDOW();
  test::WybufScratch scratch;
  // The page-map block, the area table, the page records, then span records.
  for (int64_t allowed : {0, 1, 2, 3}) {
    SCOPED_TRACE(allowed);
    // Lets this many bookkeeping allocations succeed and fails the next, so each round stops the
    // init one step later than the round before.
    wybuf_test_fail_allocs_after(allowed);
    EXPECT_EQ(wybuf_init_with(scratch.Options(kWybufGiB)), -2);
    // A failed init must leave the allocator as if never started: no areas counted, and a request
    // answered with null instead of a crash on half-built tables.
    EXPECT_EQ(wybuf_get_mem_cnt(), 0);
    EXPECT_EQ(wybuf_malloc(64), nullptr);
  }
  // A negative count ends the forced failures. The init below then succeeds in the same process,
  // which it could not do at the expected place if a failed round had kept the address window.
  wybuf_test_fail_allocs_after(-1);
  ASSERT_EQ(wybuf_init_with(scratch.Options(kWybufGiB)), 0) << "the window was given back";
  void* p = wybuf_malloc(64);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(is_wybuf_mem(p, 64));
  wybuf_free(p);
}

// The window's usual place may be taken (here by a page of the test's; in a
// ThreadSanitizer build by the sanitizer's shadow) and the window then lands
// elsewhere: the allocator's buffers are still its memory, so that zero-copy
// sends give them back whole (once) and not as foreign memory, a piece per
// segment.
TEST(WybufInit, TheWindowIsTheAllocatorsMemoryWhereverItLands) {
  test::WybufScratch scratch;
  void* const usual = reinterpret_cast<void*>(WYBUF_VA_BASE + kWybufGiB);
  // MAP_FIXED_NOREPLACE refuses to map over something already there. A failed mmap is therefore
  // fine too: the place is then taken by someone else, and the test goes on without a page of its
  // own.
  void* blocker = mmap(usual, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  ASSERT_EQ(wybuf_init_with(scratch.Options(kWybufGiB)), 0);
  wybuf_mem_layout layout[1];
  uint64_t area = 0;
  ASSERT_EQ(wybuf_get_mem_layout(layout, 1, &area), 0);
  // From here on the bounds are taken from the reported layout, since the window's address is no
  // longer known beforehand.
  const uint64_t first = layout[0].virt;
  EXPECT_NE(first, WYBUF_VA_BASE + kWybufGiB) << "the usual place is taken";
  void* p = wybuf_malloc(kWybufMaxSmall + 1);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(is_wybuf_mem(p, kWybufMaxSmall + 1));
  EXPECT_TRUE(is_wybuf_mem(reinterpret_cast<const void*>(first), 1));
  // The two edges: one byte before the window is outside it, and a range that starts at its first
  // byte may be 1 GiB long but not one byte more.
  EXPECT_FALSE(is_wybuf_mem(reinterpret_cast<const void*>(first - 1), 1));
  EXPECT_FALSE(is_wybuf_mem(reinterpret_cast<const void*>(first), kWybufGiB + 1)) << "past the window's end";
  // The usual place must not count as allocator memory when the window is elsewhere, which a check
  // against fixed addresses would get wrong.
  EXPECT_FALSE(is_wybuf_mem(usual, 1));
  int local = 0;
  EXPECT_FALSE(is_wybuf_mem(&local, sizeof(local)));
  wybuf_free(p);
  // Unmaps only a page this test mapped itself; after MAP_FAILED the place belongs to someone
  // else.
  if (blocker != MAP_FAILED) munmap(blocker, 4096);
}

TEST_F(WybufTest, RequestsOutsideTheRulesGetNothing) {
  struct Case {
    uint32_t size;
    uint32_t flags;
  };
  // In order: an empty request, one byte too many, an unknown flag, WYBUF_F_NOFREE on a size
  // served from a class, and a large size with an unknown flag bit set. NoFreeBuffersStay gets its
  // buffer with the same flag at kWybufMaxSmall + 1, so the limit for it lies exactly there.
  for (const Case& c : {Case{0, 0}, Case{kWybufMaxSize + 1, 0}, Case{64, 2}, Case{kWybufMaxSmall, WYBUF_F_NOFREE},
                        Case{kWybufMaxSmall + 1, 3}}) {
    EXPECT_EQ(wybuf_malloc_flags(c.size, c.flags), nullptr) << c.size << " flags " << c.flags;
  }
  // The largest legal size needs a whole 8192-page span, so it succeeds only while one of the two
  // is uncut.
  void* whole = wybuf_malloc(kWybufMaxSize);
  ASSERT_NE(whole, nullptr) << "512 MiB from a free span of 8192 pages";
  wybuf_free(whole);
}

TEST_F(WybufTest, SmallAndLargeBuffers) {
  // These two sizes are one byte apart and sit on either side of the border between size classes
  // and whole-page spans.
  void* small = wybuf_malloc(kWybufMaxSmall);
  void* large = wybuf_malloc(kWybufMaxSmall + 1);
  ASSERT_NE(small, nullptr);
  ASSERT_NE(large, nullptr);
  const wybuf_span* s = wybuf_page_get(small)->span;
  EXPECT_EQ(s->status, SPAN_IN_CENTRAL_CACHE);
  // The 2 MiB class cuts spans of 128 pages, 8 MiB, into 4 elements.
  EXPECT_EQ(s->length, 128u);
  EXPECT_EQ(s->count, 4u);
  const wybuf_span* l = wybuf_page_get(large)->span;
  EXPECT_EQ(l->status, SPAN_IN_USE);
  // 2 MiB is 32 pages, and the one extra byte takes a 33rd. The element size of a large span is
  // its full page length, not the size asked for.
  EXPECT_EQ(l->length, 33u);
  EXPECT_EQ(l->elem_size, 33u << kWybufPageShift);
  memset(large, 0xA5, kWybufMaxSmall + 1);
  // The offset into the buffer must survive the translation, not just the page's address.
  EXPECT_EQ(wybuf_get_phy(static_cast<char*>(large) + 12345), reinterpret_cast<uint64_t>(large) + 12345);
  wybuf_free(small);
  wybuf_free(large);
}

TEST_F(WybufTest, CountersAddressesAndWindow) {
  WYBUF_SKIP_WITHOUT_WINDOW();
  void* buf = wybuf_malloc(1000);  // the 1024-byte class
  ASSERT_NE(buf, nullptr);
  char* inside = static_cast<char*>(buf) + 700;
  EXPECT_EQ(wybuf_get_refcnt(inside), 0u);
  // UINT32_MAX is the error answer. The counter itself stays at 0, as the add that follows returns
  // 1.
  EXPECT_EQ(wybuf_dec_refcnt(buf), UINT32_MAX) << "not below 0";
  EXPECT_EQ(wybuf_add_refcnt(inside), 1u) << "an inner address reaches the buffer's counter";
  EXPECT_EQ(wybuf_add_refcnt(buf), 2u);
  EXPECT_EQ(wybuf_dec_refcnt(inside), 1u);
  EXPECT_EQ(wybuf_addr_aligned(inside), buf);

  uint32_t* counter = &wybuf_page_get(buf)->span->refcnt[0];
  // A span keeps one counter per element, indexed by the buffer's distance from the span's base: a
  // buffer 3072 bytes in has counter 3.
  const uint64_t k = (reinterpret_cast<uint64_t>(buf) - wybuf_span_base(wybuf_page_get(buf)->span)) / 1024;
  counter += k;
  *counter = 0xFFFFFFFE;
  // One more would make the count equal to the error value, so the add is refused at 0xFFFFFFFE
  // and the counter keeps its value.
  EXPECT_EQ(wybuf_add_refcnt(buf), UINT32_MAX);
  EXPECT_EQ(*counter, 0xFFFFFFFEu) << "left alone";
  *counter = 0;

  // Memory in the page heap holds no buffer.
  void* large = wybuf_malloc(4 << 20);
  ASSERT_NE(large, nullptr);
  wybuf_free(large);
  // Once freed, the 64 pages are back in the page heap. Their address is still inside the window,
  // yet the lookups must treat it as no buffer.
  EXPECT_EQ(wybuf_get_refcnt(large), UINT32_MAX);
  EXPECT_EQ(wybuf_addr_aligned(large), nullptr);

  // With its usual place free, the window is the second GiB after WYBUF_VA_BASE. The 16 bytes
  // before its end fit exactly; 17 run over.
  const uint64_t end = WYBUF_VA_BASE + 2 * kWybufGiB;
  const auto* last = reinterpret_cast<const void*>(end - 16);
  EXPECT_TRUE(is_wybuf_mem(last, 16));
  EXPECT_FALSE(is_wybuf_mem(last, 17));
  EXPECT_FALSE(is_wybuf_mem(reinterpret_cast<const void*>(WYBUF_VA_BASE + kWybufGiB - 1), 1));
  // Address plus length wraps to one byte below buf here, so comparing only the computed end with
  // the window's end would accept it.
  EXPECT_FALSE(is_wybuf_mem(buf, UINT64_MAX)) << "a length that wraps round the address space";
  EXPECT_FALSE(is_wybuf_mem(nullptr, 1));
  EXPECT_FALSE(is_wybuf_mem(buf, 0));
  int local = 0;
  // A foreign address has physical address 0, while the counter calls answer UINT32_MAX, because 0
  // is a valid count.
  EXPECT_EQ(wybuf_get_phy(&local), 0u);
  EXPECT_EQ(wybuf_get_refcnt(&local), UINT32_MAX);

  wybuf_mem_layout layout[2];
  uint64_t area = 0;
  // The array length has to match the number of areas, 1 here: 0 and 2 are both refused, and so is
  // a null pointer for either result.
  EXPECT_EQ(wybuf_get_mem_layout(layout, 0, &area), -1);
  EXPECT_EQ(wybuf_get_mem_layout(layout, 2, &area), -1);
  EXPECT_EQ(wybuf_get_mem_layout(nullptr, 1, &area), -1);
  EXPECT_EQ(wybuf_get_mem_layout(layout, 1, nullptr), -1);
  ASSERT_EQ(wybuf_get_mem_layout(layout, 1, &area), 0);
  EXPECT_EQ(area, kWybufGiB);
  EXPECT_EQ(layout[0].virt, WYBUF_VA_BASE + kWybufGiB);
  EXPECT_EQ(layout[0].phys, layout[0].virt);
  wybuf_free(buf);
}

TEST_F(WybufTest, NoFreeBuffersStay) {
  void* keep = wybuf_malloc_flags(kWybufMaxSmall + 1, WYBUF_F_NOFREE);
  ASSERT_NE(keep, nullptr);
  // Read after the allocation, so an unchanged value below means the buffer's 33 pages did not go
  // back.
  const uint64_t free_pages = __g_cache_map->free_pages;
  // Freed twice on purpose: for such a buffer a free has no effect, so the second one does not
  // abort either.
  wybuf_free(keep);
  wybuf_free(keep);
  EXPECT_EQ(__g_cache_map->free_pages, free_pages);
  EXPECT_EQ(wybuf_get_refcnt(keep), 0u) << "still allocated";
}

using WybufDeathTest = WybufTest;

TEST_F(WybufDeathTest, FreeingWhatIsNotAllocatedAborts) {
  // This style runs the test again from its start in a new process for each death check instead of
  // continuing in a plain fork, so set-up and the allocations above are repeated there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  void* large = wybuf_malloc(4 << 20);
  ASSERT_NE(large, nullptr);
  // The address lies inside a live buffer but is not its start. The free happens in the child
  // process only, so the parent still owns the buffer and frees it properly below.
  EXPECT_DEATH(wybuf_free(static_cast<char*>(large) + 8),
               "PANIC: wybuf.cc: [0-9]+: assertion failed wybuf.cc:[0-9]+: \\(uint64_t\\)addr == start");
  wybuf_free(large);
  // Now the parent has freed it too, so the child's call is a double free, seen from the span's
  // status.
  EXPECT_DEATH(wybuf_free(large), "assertion failed .*span->status != SPAN_IN_PAGE_HEAP");
  int local = 0;
  // A stack address has no page record, which is caught before any span is looked at.
  EXPECT_DEATH(wybuf_free(&local), "assertion failed .*page != NULL");
}

TEST_F(WybufDeathTest, BrokenListsAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  void* small = wybuf_malloc(64);
  ASSERT_NE(small, nullptr);
  // Ends the chain at this element, as the insert below is handed only its first element.
  wybuf_next(small) = nullptr;
  const int other_class = static_cast<int>(wybuf_size_class(128));
  struct Case {
    const char* what;
    std::function<void()> run;
    const char* says;
  };
  const Case cases[] = {
      {"more taken from a list than it holds",
       [] {
         // The list is fresh and holds 0 elements, so taking even 1 breaks n <= length.
         wybuf_free_list list;
         wybuf_free_list_init(&list, 64);
         void* first = nullptr;
         void* last = nullptr;
         wybuf_free_list_pop_range(&list, &first, &last, 1);
       },
       "PANIC: thread_cache.cc: [0-9]+: assertion failed thread_cache.cc:[0-9]+: n <= list->length"},
      {"an element given to another class", [&] { wybuf_cc_insert_range(other_class, small); },
       "assertion failed central_cache.cc:[0-9]+: span->list == list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case runs in the child, so small is still a valid allocation of the parent when it is
    // freed after the loop.
    EXPECT_DEATH(c.run(), c.says);
  }
  wybuf_free(small);
}

// The dumps' texts, over a heap that served one 64-byte buffer.
TEST_F(WybufTest, DumpsSayWhatTheyHold) {
  // One buffer makes the figures below predictable: a 64 KiB page cut into 64-byte elements gives
  // 1024, of which 1023 stay free.
  void* buf = wybuf_malloc(64);
  ASSERT_NE(buf, nullptr);
  const int cls = static_cast<int>(wybuf_size_class(64));
  const std::string c = std::to_string(cls);
  const wybuf_hp_area& area = g_hp_conf.areas[0];

  EXPECT_EQ(Dumped([](FILE* f) { wybuf_hp_info_dump(f); }),
            "wybuf_hp_info_dump\nhugepage size: 1073741824, cnt: 1, node: 65535\nhugepage[0]:\n\tvirt addr: " +
                Hex(area.virt) + "\n\tphys addr: " + Hex(area.phys) + "\n\tfile path: \n");
  // The one page taken came from the head of the 8192-page list.
  EXPECT_EQ(Dumped([](FILE* f) { wybuf_page_heap_dump(f); }),
            "wybuf_page_heap_dump\ni:0 span start 8193, length: 8191 status:0\n"
            "i:0 span start 0, length: 8192 status:0\n");
  const std::string pages = Dumped([](FILE* f) { wybuf_page_info_dump(f); });
  // Searching backwards from position 0 can only match at the start, so comparing with 0 is a test
  // for a prefix.
  EXPECT_EQ(pages.rfind("wybuf_page_info_dump\npage[0] phys addr: " + Hex(area.phys) + " virt addr: " + Hex(area.virt) +
                            "\npage[1] phys addr: " + Hex(area.phys + 65536),
                        0),
            0u);
  EXPECT_NE(pages.find("\ntotal page cnt: 16384, free: 16383\n"), std::string::npos);

  const std::string central = Dumped([](FILE* f) { wybuf_central_cache_dump(f); });
  EXPECT_EQ(central.rfind(
                "wybuf_central_cache_dump\nclass id(0) span_cnt(0) page_cnt(0) elem_cnt(0) elem_free(0) size(0)\n", 0),
            0u);
  EXPECT_NE(central.find("\nclass id(" + c + ") span_cnt(1) page_cnt(1) elem_cnt(1024) elem_free(1023) size(64)\n"),
            std::string::npos);
  EXPECT_NE(central.find("\ncenral cache page cnt sum(1)\n"), std::string::npos);
  // The span is listed as nonempty because it still has free elements to give.
  EXPECT_EQ(Dumped([cls](FILE* f) { wybuf_central_cache_dump_n(cls, f); }),
            "wybuf_central_cache_dump_n\nclass id[" + c +
                "] size(64) span_cnt(1) elem_cnt(1024) elem_free(1023) page_cnt(1)\nempty span\n\n"
                "nonempty span\nspan cnt(1024) free(1023) size(64)\t\n");

  const std::string sizes = Dumped([](FILE* f) { wybuf_size_map_dump(f); });
  EXPECT_EQ(sizes.rfind("wybuf_size_map_dump\nclass id[0] page(0) size(0) move_num(0)\n"
                        "class id[1] page(1) size(8) move_num(32)\n",
                        0),
            0u);
  EXPECT_NE(sizes.find("\nclass id[108] page(128) size(2097152) move_num(4)\n"), std::string::npos);

  // The unclaimed space is the overall size less the one cache's first allowance: 104857600 -
  // 65536 = 104792064. The cache's own size is 0, as the one element fetched went straight to the
  // caller.
  const std::string head =
      "wybuf_tc_stats_dump tnum(1)\noverall_thread_cache_size(104857600) unclaimed_cache_space(104792064)\n"
      "kMinThreadCacheSize(65536)\nthread cache tid(0) size(0) max_size(65536)\n";
  EXPECT_EQ(Dumped([](FILE* f) { wybuf_tc_stats_dump(1, f); }), head);
  // Argument 0 adds a line per size class after the same head that argument 1 prints alone.
  const std::string lists = Dumped([](FILE* f) { wybuf_tc_stats_dump(0, f); });
  EXPECT_EQ(lists.rfind(head + "class id (0) length(0) lowater(0) max_length(1) length_overages(0)\n", 0), 0u);
  // The list's max_length has grown from 1 to 2 with that refill, while a class not used, like
  // class 0 above, still shows 1.
  EXPECT_NE(lists.find("\nclass id (" + c + ") length(0) lowater(0) max_length(2) length_overages(0)\n"),
            std::string::npos)
      << "one refill of one element";
  wybuf_free(buf);
}

// Spans being cut or coalesced by other threads are out of the lists for a
// moment: a request meanwhile must wait for them, not report a shortage.
TEST_F(WybufTest, ConcurrentRequestsSeeNoFalseShortage) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 100;
  // One request is 1600 pages. Five take 8000 of a span's 8192 and the 192 left over serve none,
  // so a null can only mean that a span was missed while another thread was cutting it.
  constexpr uint32_t kBytes = 100 << 20;  // eight fit: five in each of the two 512 MiB spans
  std::atomic<int> failures{0};
  // Counts arrivals at both meeting points of each round and is not reset: with 8 threads round 0
  // waits for 8 and then 16, round 1 for 24 and 32. The waits use < because a quick thread may
  // already have added its next arrival.
  std::atomic<int> arrived{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        // All threads start the round together.
        arrived.fetch_add(1);
        while (arrived.load() < kThreads * (2 * round + 1)) std::this_thread::yield();
        void* p = wybuf_malloc(kBytes);
        // A thread without a buffer still goes on to the second meeting point; if it left early,
        // the others would wait forever.
        if (p == nullptr) {
          failures.fetch_add(1);
        }
        // Everyone has allocated before anyone frees.
        arrived.fetch_add(1);
        while (arrived.load() < kThreads * (2 * round + 2)) std::this_thread::yield();
        if (p != nullptr) wybuf_free(p);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // These buffers are whole spans and pass no thread cache, so the pages must be back as soon as
  // the threads are joined.
  EXPECT_EQ(__g_cache_map->free_pages, __g_cache_map->total_pages);
}

// Threads allocate and free mixed sizes at once; once they have exited,
// every element of every class is back in the central cache.
TEST_F(WybufTest, ConcurrentThreadsGiveEverythingBack) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Fixed seeds, one per thread, give each thread the same sequence of choices in every run.
      std::mt19937 rng(static_cast<unsigned>(t + 1));
      const uint32_t sizes[] = {8, 64, 1000, 4096, 11000, 65536, 300000, 3 << 20};
      std::vector<void*> held;
      for (int i = 0; i < kRounds; ++i) {
        // Two rounds in three allocate, so the held buffers grow until the 1 GiB runs short. A
        // null is then expected, and the round is skipped.
        if (held.empty() || rng() % 3 != 0) {
          const uint32_t size = sizes[rng() % (sizeof(sizes) / sizeof(sizes[0]))];
          void* p = wybuf_malloc(size);
          if (p == nullptr) continue;
          // Marks the buffer with the thread's number; 8 bytes fit even the smallest size. Had two
          // threads been given the same memory, one would find the other's mark.
          memset(p, t, 8);
          held.push_back(p);
        } else {
          const size_t k = rng() % held.size();
          // Checked before the free, after which the memory may belong to another thread.
          ASSERT_EQ(*static_cast<unsigned char*>(held[k]), static_cast<unsigned char>(t));
          wybuf_free(held[k]);
          // Fills the gap with the last entry, so removal moves nothing else; the order of held
          // does not matter.
          held[k] = held.back();
          held.pop_back();
        }
      }
      for (void* p : held) wybuf_free(p);
    });
  }
  for (auto& th : threads) th.join();

  std::istringstream lines(Dumped([](FILE* f) { wybuf_central_cache_dump(f); }));
  std::string line;
  int classes = 0;
  while (std::getline(lines, line)) {
    int id, spans, pages, cnt, free_cnt, size;
    // Only class lines give all six numbers, so the title and the closing sum are skipped.
    if (sscanf(line.c_str(), "class id(%d) span_cnt(%d) page_cnt(%d) elem_cnt(%d) elem_free(%d) size(%d)", &id, &spans,
               &pages, &cnt, &free_cnt, &size) != 6) {
      continue;
    }
    ++classes;
    // An element still held by a thread cache would be missing from the free count.
    EXPECT_EQ(free_cnt, cnt) << line;
  }
  // Ids 0 to 108; this also shows that the loop above did compare something.
  EXPECT_EQ(classes, 109);
  common::MutexLock lock(g_tc_stats.mutex);
  // The main thread allocates nothing in this test, so it adds no cache of its own.
  EXPECT_EQ(g_tc_stats.tnum, 0) << "every thread cache was dissolved";
}

}  // namespace
}  // namespace zelbo::tolm::network::ustk
