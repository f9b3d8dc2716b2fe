// The allocator's front end: set-up, allocation and free, reference
// counters, physical addresses and range tests.
#include "network/ustk/wybuf/wybuf.h"

#include <atomic>
#include <cstring>

#include "network/ustk/wybuf/wybuf_internal.h"

namespace zelbo::tolm::network::ustk {

uint64_t DEFAULT_HP_SIZE_TOTAL = 0;
wybuf_page_heap* __g_cache_map = nullptr;

namespace {

// Successes left before wybuf_book_alloc starts to fail; a negative value means no limit.
std::atomic<int64_t> g_allocs_before_failure{-1};
// Set as the last step of set-up; until then wybuf_malloc_flags returns null.
bool g_initialised = false;
// One block with the records of all pages. The heap's pages array points into it, so a single free
// releases them all.
wybuf_page* g_page_records = nullptr;

// Undoes a failed set-up, so that nothing stays half built.
void TearDown() {
  // Also runs when the first allocation failed and __g_cache_map is still null, so each step has
  // to accept state that was never built. Resetting the pointers lets a later call run again
  // without a double free.
  wybuf_span_release_all();
  free(g_page_records);
  g_page_records = nullptr;
  free(__g_cache_map);
  __g_cache_map = nullptr;
  wybuf_phys_release();
  DEFAULT_HP_SIZE_TOTAL = 0;
}

int wybuf_page_init() {
  // Reads g_hp_conf, so wybuf_phys_init must have run. Pages are numbered through the areas in
  // order: with 1 GiB areas per_area is 16384, and page 5 of area 1 gets index 16389.
  const uint32_t per_area = static_cast<uint32_t>(g_hp_conf.len >> kWybufPageShift);
  const uint32_t total = per_area * g_hp_conf.mem_cnt;
  g_page_records = static_cast<wybuf_page*>(wybuf_book_alloc(sizeof(wybuf_page) * total));
  if (g_page_records == nullptr) return -1;
  for (uint32_t a = 0; a < g_hp_conf.mem_cnt; ++a) {
    const wybuf_hp_area& area = g_hp_conf.areas[a];
    for (uint32_t p = 0; p < per_area; ++p) {
      const uint32_t index = a * per_area + p;
      // The block is raw malloc memory; constructing each record here clears its span pointer and
      // unlocks its spinlock.
      wybuf_page* page = new (&g_page_records[index]) wybuf_page{};
      page->index = index;
      page->virt = area.virt + static_cast<uint64_t>(p) * kWybufPageSize;
      page->phys = area.phys + static_cast<uint64_t>(p) * kWybufPageSize;
      __g_cache_map->pages[index] = page;
    }
  }
  __g_cache_map->total_pages = total;
  __g_cache_map->free_pages = total;
  return 0;
}

// The span and counter of the element holding `addr`, or null.
uint32_t* Counter(const void* addr) {
  wybuf_page* page = wybuf_page_get(addr);
  if (page == nullptr) return nullptr;
  wybuf_span* span = page->span;
  // Spans in the page heap or in the busy state have no live buffer, so their addresses get no
  // counter.
  if (span == nullptr || (span->status != SPAN_IN_USE && span->status != SPAN_IN_CENTRAL_CACHE) ||
      span->elem_size == 0 || span->count == 0 || span->refcnt == nullptr) {
    return nullptr;
  }
  // With 64-byte elements, an address 130 bytes into the span gives k = 2. The check against count
  // rejects the tail of a span that is too short for another element.
  const uint64_t k = (reinterpret_cast<uint64_t>(addr) - wybuf_span_base(span)) / span->elem_size;
  return k < span->count ? &span->refcnt[k] : nullptr;
}

}  // namespace

void* wybuf_book_alloc(size_t bytes) {
  // After a limit of 2 the counter goes 2, 1, 0 and then stays at 0, so every later call fails.
  // The memory comes back uninitialised; callers clear or construct it.
  int64_t left = g_allocs_before_failure.load(std::memory_order_relaxed);
  while (left >= 0) {
    if (left == 0) return nullptr;
    // A failed exchange reloads left, so the loop tests the new value for 0 before trying again.
    if (g_allocs_before_failure.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) break;
  }
  return malloc(bytes);
}

void wybuf_test_fail_allocs_after(int64_t n) { g_allocs_before_failure.store(n, std::memory_order_relaxed); }

void wybuf_test_reset() {
  // A set-up that failed has already torn itself down, so these two steps apply only after a
  // completed one.
  if (g_initialised) {
    wybuf_tc_forget_all();
    wybuf_span_forget_all();
  }
  TearDown();
  g_initialised = false;
  g_allocs_before_failure.store(-1, std::memory_order_relaxed);
}

int wybuf_init(int mode, uint64_t total, const char* hugepage_dir) {
  wybuf_options options;
  options.mode = mode;
  options.total = total;
  options.hugepage_dir = hugepage_dir;
  return wybuf_init_with(options);
}

int wybuf_init_with(const wybuf_options& options) {
  if (options.total == 0 || options.total % kWybufGiB != 0) return -1;
  // A second set-up is refused before anything is touched, so the running allocator stays as it
  // is. A bad total is reported first, even then.
  if (g_initialised) return -2;
  DEFAULT_HP_SIZE_TOTAL = options.total;
  const uint64_t max_pages = options.total >> kWybufPageShift;
  // The header and the page pointer array share one block: 1 GiB needs 16384 pointers. Freeing
  // __g_cache_map therefore frees both.
  const size_t block = sizeof(wybuf_page_heap) + sizeof(wybuf_page*) * max_pages;
  __g_cache_map = static_cast<wybuf_page_heap*>(wybuf_book_alloc(block));
  if (__g_cache_map == nullptr) {
    TearDown();
    return -2;
  }
  memset(static_cast<void*>(__g_cache_map), 0, block);
  __g_cache_map->pages = reinterpret_cast<wybuf_page**>(__g_cache_map + 1);
  // Zeroed memory already means unlocked for the spinlocks, but an empty list must point to
  // itself, so each head needs its own set-up.
  for (auto& list : __g_cache_map->lists) wybuf_list_init(&list);
  // The order matters, as the page records are built from the area table that wybuf_phys_init
  // fills. A failure skips the steps after it.
  if (wybuf_phys_init(options) < 0 || wybuf_page_init() < 0 || wybuf_span_init() < 0) {
    TearDown();
    return -2;
  }
  wybuf_size_map_init();
  wybuf_central_cache_init();
  wybuf_thread_cache_stats_init();
  g_initialised = true;
  return 0;
}

void* wybuf_malloc(uint32_t size) { return wybuf_malloc_flags(size, 0); }

void* wybuf_malloc_flags(uint32_t size, uint32_t flags) {
  if (!g_initialised || size == 0 || size > kWybufMaxSize || (flags != 0 && flags != WYBUF_F_NOFREE)) return nullptr;
  if (size <= kWybufMaxSmall) {
    // Flags are kept per span, and a small buffer shares its span with others, so it cannot carry
    // one of its own.
    if (flags != 0) return nullptr;
    return wybuf_tc_alloc(size);
  }
  uint32_t bytes = size;
  // Passed by address: elem_size below takes the value that comes back, not the size requested.
  wybuf_span* span = wybuf_page_heap_get(&bytes);
  if (span == nullptr) return nullptr;
  // Uses calloc directly, so it starts at 0 and does not count towards the failures that tests
  // inject.
  span->refcnt = static_cast<uint32_t*>(calloc(1, sizeof(uint32_t)));
  if (span->refcnt == nullptr) {
    wybuf_page_heap_put(span);
    return nullptr;
  }
  span->flags = flags;
  span->elem_size = bytes;
  span->count = 1;
  span->free = 1;
  return reinterpret_cast<void*>(wybuf_span_base(span));
}

void wybuf_free(void* addr) {
  wybuf_page* page = wybuf_page_get(addr);
  WYBUF_CHECK(page != NULL);
  wybuf_span* span = page->span;
  WYBUF_CHECK(span != NULL);
  // A span back in the page heap has already been freed, so a second free of a large buffer aborts
  // here.
  WYBUF_CHECK(span->status != SPAN_IN_PAGE_HEAP);
  if (span->status == SPAN_IN_CENTRAL_CACHE) {
    WYBUF_CHECK(span->flags == 0);
    wybuf_tc_free(addr, span);
    return;
  }
  const uint64_t start = wybuf_span_base(span);
  // Large buffers are freed only by their first byte; an inner address aborts, even for a
  // WYBUF_F_NOFREE buffer, which otherwise just stays allocated.
  WYBUF_CHECK((uint64_t)addr == start);
  if (span->flags & WYBUF_F_NOFREE) return;
  wybuf_page_heap_put(span);
}

uint32_t wybuf_get_refcnt(const void* addr) {
  const uint32_t* c = Counter(addr);
  return c == nullptr ? UINT32_MAX : *c;
}

uint32_t wybuf_add_refcnt(const void* addr) {
  uint32_t* c = Counter(addr);
  // The counter stops at 0xFFFFFFFE, so UINT32_MAX is never a real count and can stand for
  // failure.
  if (c == nullptr || *c >= 0xFFFFFFFEu) return UINT32_MAX;
  return ++*c;
}

uint32_t wybuf_dec_refcnt(const void* addr) {
  uint32_t* c = Counter(addr);
  if (c == nullptr || *c == 0) return UINT32_MAX;
  return --*c;
}

uint64_t wybuf_get_phy(const void* addr) {
  wybuf_page* page = wybuf_page_get(addr);
  if (page == nullptr) return 0;
  return page->phys + (reinterpret_cast<uint64_t>(addr) - page->virt);
}

void* wybuf_addr_aligned(const void* addr) {
  wybuf_page* page = wybuf_page_get(addr);
  if (page == nullptr || page->span == nullptr || page->span->elem_size == 0) return nullptr;
  const wybuf_span* span = page->span;
  const uint64_t base = wybuf_span_base(span);
  // The division drops the remainder: 130 bytes into a span of 64-byte elements becomes 2 * 64 =
  // 128.
  return reinterpret_cast<void*>(base + (reinterpret_cast<uint64_t>(addr) - base) / span->elem_size * span->elem_size);
}

// Inside the final window, wherever it landed: its usual place may be taken
// (by another mapping, or by ThreadSanitizer's shadow), and then the window
// lies elsewhere, a run of adjacent areas at a time.
bool is_wybuf_mem(const void* addr, uint64_t len) {
  if (addr == nullptr || len == 0) return false;
  const uint64_t a = reinterpret_cast<uint64_t>(addr);
  const uint64_t area_len = g_hp_conf.len;
  for (uint32_t i = 0; i < g_hp_conf.mem_cnt; ++i) {
    const uint64_t virt = g_hp_conf.areas[i].virt;
    // Testing a < virt first keeps the unsigned subtraction from wrapping.
    if (a < virt || a - virt >= area_len) continue;
    // Measured from addr, so that no length wraps the sum round the window.
    uint64_t room = virt + area_len - a;
    // For an address 4 KiB before the end of its area and a length of 8 KiB, room starts at 4 KiB
    // and grows by a whole area if the next one adjoins. At a gap the loop stops and the range is
    // refused.
    for (uint32_t j = i + 1; room < len && j < g_hp_conf.mem_cnt; ++j) {
      if (g_hp_conf.areas[j].virt != g_hp_conf.areas[j - 1].virt + area_len) break;
      room += area_len;
    }
    return len <= room;
  }
  return false;
}

uint16_t wybuf_get_mem_cnt() { return g_hp_conf.mem_cnt; }

int wybuf_get_mem_layout(wybuf_mem_layout* out, uint32_t n, uint64_t* area_size) {
  // An n below the area count is allowed and gives the first n areas; on -1 nothing is written.
  if (n == 0 || out == nullptr || area_size == nullptr || n > g_hp_conf.mem_cnt) return -1;
  for (uint32_t i = 0; i < n; ++i) out[i] = {g_hp_conf.areas[i].virt, g_hp_conf.areas[i].phys};
  *area_size = g_hp_conf.len;
  return 0;
}

}  // namespace zelbo::tolm::network::ustk
