/*
 * Checks the page heap on a simulated physical layout whose three groups have sizes picked to give
 * distinct free lists. The fixture builds a fresh allocator for each case, and the cases take
 * spans, put them back and compare list contents, page-to-span links and the free page count. One
 * case goes through the central cache to see a span return when its last element does, and one
 * makes a record allocation fail. Cases end by checking literal page numbers, which depend on the
 * layout in SetUp.
 */
#include <gtest/gtest.h>

#include <vector>

#include "network/ustk/wybuf/testing/wybuf_env.h"
#include "network/ustk/wybuf/wybuf_internal.h"

namespace zelbo::tolm::network::ustk {
namespace {

constexpr uint64_t k2M = 2ULL << 20;

// 2 GiB of 2 MiB areas in three physically contiguous groups: A of 20000
// pages, B of 320 and C of 12448, laid out in that order.
class WybufPageHeapTest : public ::testing::Test {
 protected:
  // 2 GiB in 2 MiB areas makes 1024 memory files, and the limit of 1200 leaves some for the
  // process itself.
  void SetUp() override {
    if (!test::RaiseFileLimit(1200)) GTEST_SKIP() << "needs 1200 open files (one memory file per area)";
    wybuf_options o = scratch_.Options(2 * kWybufGiB);
    o.hugepage_dir = scratch_.dir().c_str();
    // Has to follow Options, which writes an empty mount table.
    scratch_.Mount2M(scratch_.dir());
    o.addresses = WybufAddressSource::kTable;
    for (uint64_t i = 0; i < 1024; ++i) {
      // At 32 pages an area, areas 0 to 624 give 20000 pages, 625 to 634 give 320 and 635 to 1023
      // give 12448.
      const uint64_t gap = i < 625 ? 0 : (i < 635 ? 64 : 128);  // GiB between the groups
      o.phys_table.push_back((gap << 30) + i * k2M);
    }
    ASSERT_EQ(wybuf_init_with(o), 0);
  }

  // Spans of the heap list of `length` pages, by start page.
  static std::vector<uint32_t> Starts(uint32_t length) {
    // The walk takes no lock, so it suits a single thread. Sorting removes the dependence on
    // insertion at the head of the list.
    std::vector<uint32_t> starts;
    for (wybuf_list* n = __g_cache_map->lists[length].next; n != &__g_cache_map->lists[length]; n = n->next) {
      starts.push_back(reinterpret_cast<wybuf_span*>(reinterpret_cast<char*>(n) - offsetof(wybuf_span, node))->start);
    }
    std::sort(starts.begin(), starts.end());
    return starts;
  }
  // The size written back by the heap is dropped here; the tests look at span->length instead.
  static wybuf_span* Get(uint32_t pages) {
    uint32_t size = pages << kWybufPageShift;
    return wybuf_page_heap_get(&size);
  }

  test::WybufScratch scratch_;
};

// A is 3616 + 8192 + 8192 pages, B is 320 alone, and C is 4256 + 8192 starting at 20320, which
// puts its full span at 24576.
TEST_F(WybufPageHeapTest, GroupsAreCutFromTheirOddRemainderUp) {
  EXPECT_EQ(g_hp_conf.mem_cnt, 1024);
  EXPECT_EQ(g_hp_conf.len, k2M);
  EXPECT_EQ(Starts(3616), (std::vector<uint32_t>{0}));
  EXPECT_EQ(Starts(8192), (std::vector<uint32_t>{3616, 11808, 24576}));
  EXPECT_EQ(Starts(320), (std::vector<uint32_t>{20000}));
  EXPECT_EQ(Starts(4256), (std::vector<uint32_t>{20320}));
  EXPECT_EQ(__g_cache_map->pages[19999]->span->group, 0u);
  EXPECT_EQ(__g_cache_map->pages[20000]->span->group, 1u);
  EXPECT_EQ(__g_cache_map->pages[20320]->span->group, 2u);
  EXPECT_EQ(__g_cache_map->free_pages, 32768u);
}

TEST_F(WybufPageHeapTest, WholeSpansComeOnlyFromExactLists) {
  std::vector<wybuf_span*> taken;
  for (int i = 0; i < 3; ++i) {
    wybuf_span* span = Get(kWybufMaxSpanPages);
    ASSERT_NE(span, nullptr);
    EXPECT_EQ(span->length, kWybufMaxSpanPages);
    EXPECT_EQ(span->status, SPAN_IN_USE);
    taken.push_back(span);
  }
  // 8192 pages are still free (3616 + 320 + 4256), but in no span of that length.
  EXPECT_EQ(__g_cache_map->free_pages, 8192u);
  EXPECT_EQ(Get(kWybufMaxSpanPages), nullptr);
  // 8193 pages still fit in 32 bits as a byte count, so this tests the span limit and not a
  // wrapped size.
  uint32_t too_big = (kWybufMaxSpanPages + 1) << kWybufPageShift;
  EXPECT_EQ(wybuf_page_heap_get(&too_big), nullptr);
  // A span of 8192 pages is already at the maximum, so the three come back without joining a
  // neighbour.
  for (wybuf_span* s : taken) wybuf_page_heap_put(s);
  EXPECT_EQ(Starts(8192).size(), 3u);
  EXPECT_EQ(__g_cache_map->free_pages, 32768u);
}

TEST_F(WybufPageHeapTest, FreedSpansMergeWithinTheirGroupOnly) {
  // Group B (320 pages at 20000) touches group C's first span (4256 pages):
  // together they would fit one span, but they are not contiguous memory.
  wybuf_span* b = Get(320);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->start, 20000u);
  wybuf_page_heap_put(b);
  EXPECT_EQ(Starts(320), (std::vector<uint32_t>{20000}));
  EXPECT_EQ(Starts(4256), (std::vector<uint32_t>{20320}));

  // Three one-page spans cut from B, then freed ends first, middle last.
  wybuf_span* x = Get(1);
  wybuf_span* y = Get(1);
  wybuf_span* z = Get(1);
  ASSERT_TRUE(x && y && z);
  // B's 320 pages are the shortest span that fits, and the remainders of 319 and 318 stay the
  // shortest after that, so the three pages come out side by side.
  EXPECT_EQ(x->start, 20000u);
  EXPECT_EQ(y->start, 20001u);
  EXPECT_EQ(z->start, 20002u);
  EXPECT_EQ(Starts(317), (std::vector<uint32_t>{20003}));
  wybuf_page_heap_put(x);
  EXPECT_EQ(Starts(1), (std::vector<uint32_t>{20000})) << "its neighbours are in use or of group A";
  // The page at 20002 joins the 317 free pages to its right, while its left neighbour y is still
  // in use.
  wybuf_page_heap_put(z);
  EXPECT_EQ(Starts(318), (std::vector<uint32_t>{20002}));
  wybuf_page_heap_put(y);
  EXPECT_EQ(Starts(320), (std::vector<uint32_t>{20000})) << "the middle one joins both sides";
  EXPECT_TRUE(Starts(1).empty());
  // The first and last page of B name the same record, so the merges repointed the pages and not
  // just the length.
  EXPECT_EQ(__g_cache_map->pages[20319]->span, __g_cache_map->pages[20000]->span);
  EXPECT_EQ(__g_cache_map->free_pages, 32768u);
}

TEST_F(WybufPageHeapTest, LastElementBackReturnsTheSpan) {
  const int cls = static_cast<int>(wybuf_size_class(65536));  // 4-page spans of 4 elements
  void* first = nullptr;
  void* last = nullptr;
  ASSERT_EQ(wybuf_cc_remove_range(cls, &first, &last, 4), 4);
  wybuf_span* span = wybuf_page_get(first)->span;
  EXPECT_EQ(span->status, SPAN_IN_CENTRAL_CACHE);
  EXPECT_EQ(g_central_cache[cls].span_cnt, 1);
  EXPECT_EQ(g_central_cache[cls].elem_free, 0);
  // The count is left raised on purpose, to show below that it does not outlive the span.
  EXPECT_EQ(wybuf_add_refcnt(first), 1u);
  EXPECT_EQ(__g_cache_map->free_pages, 32768u - 4);

  // Asking again carves a second span: the first has nothing left.
  void* more = nullptr;
  void* more_last = nullptr;
  ASSERT_EQ(wybuf_cc_remove_range(cls, &more, &more_last, 32), 4) << "one span's worth, not 32";
  EXPECT_EQ(g_central_cache[cls].span_cnt, 2);

  // The chain goes back by its head alone; with all 4 elements home the span leaves the central
  // cache for the heap.
  wybuf_cc_insert_range(cls, first);
  wybuf_cc_insert_range(cls, more);
  EXPECT_EQ(g_central_cache[cls].span_cnt, 0);
  EXPECT_EQ(g_central_cache[cls].elem_cnt, 0);
  EXPECT_EQ(g_central_cache[cls].elem_free, 0);
  EXPECT_EQ(__g_cache_map->free_pages, 32768u);
  EXPECT_EQ(wybuf_page_get(first)->span->status, SPAN_IN_PAGE_HEAP);
  EXPECT_EQ(wybuf_get_refcnt(first), UINT32_MAX) << "the counters went with the span";
}

TEST_F(WybufPageHeapTest, MissingRemainderRecordFailsOnlyThatRequest) {
  // Get(5) would cut the 320-page span and needs a record for the other 315 pages, which is the
  // allocation that fails.
  wybuf_test_fail_allocs_after(0);
  EXPECT_EQ(Get(5), nullptr);
  wybuf_test_fail_allocs_after(-1);
  EXPECT_EQ(Starts(320), (std::vector<uint32_t>{20000})) << "the span went back whole";
  EXPECT_EQ(__g_cache_map->free_pages, 32768u);
  wybuf_span* span = Get(5);
  ASSERT_NE(span, nullptr);
  EXPECT_EQ(Starts(315), (std::vector<uint32_t>{20005}));
}

}  // namespace
}  // namespace zelbo::tolm::network::ustk
