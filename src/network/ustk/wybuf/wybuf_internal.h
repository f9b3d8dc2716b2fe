// The allocator's layers, shared by its sources and its tests: the area
// table, pages and spans, the page heap, the size map, the central cache
// and the thread caches.
#pragma once

#include <pthread.h>
#include <xmmintrin.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "common/mutex.h"
#include "network/ustk/wybuf/wybuf.h"

// A broken internal invariant ends the process, naming the condition.
#define WYBUF_PANIC_LINE() fprintf(stderr, "PANIC: %s: %d: ", __FILE_NAME__, __LINE__)
#define WYBUF_CHECK(cond)                                                              \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      WYBUF_PANIC_LINE();                                                              \
      fprintf(stderr, "assertion failed %s:%d: %s\n", __FILE_NAME__, __LINE__, #cond); \
      abort();                                                                         \
    }                                                                                  \
  } while (0)

namespace zelbo::tolm::network::ustk {

inline constexpr uint32_t kWybufPageShift = 16;
inline constexpr uint64_t kWybufPageSize = 1ULL << kWybufPageShift;  // 64 KiB
inline constexpr uint32_t kWybufMaxSmall = 0x200000;                 // 2 MiB
inline constexpr uint32_t kWybufMaxSize = 0x20000000;                // 512 MiB
inline constexpr uint32_t kWybufMaxSpanPages = 8192;
inline constexpr int CLASS_MAX = 128;
inline constexpr int kWybufClassArraySize = 16505;
inline constexpr uint64_t kWybufAreaDefault = 1ULL << 30;
inline constexpr uint64_t kWybufArea2M = 1ULL << 21;
inline constexpr int kWybufAttachMaxAreas = 16;
inline constexpr int kWybufPathLen = 32;

// A test-and-set word that spins with a pause.
struct wybuf_spinlock {
  std::atomic<uint32_t> word{0};
  void lock() {
    while (word.exchange(1, std::memory_order_acquire) != 0) {
      while (word.load(std::memory_order_relaxed) != 0) _mm_pause();
    }
  }
  void unlock() { word.store(0, std::memory_order_release); }
};

// Intrusive circular list; a node linked to itself is in no list.
struct wybuf_list {
  wybuf_list* prev;
  wybuf_list* next;
};
inline void wybuf_list_init(wybuf_list* l) { l->prev = l->next = l; }
inline bool wybuf_list_empty(const wybuf_list* l) { return l->next == l; }
// The emptiness test made without the list's lock (re-checked under it).
inline bool wybuf_list_looks_empty(wybuf_list* l) { return __atomic_load_n(&l->next, __ATOMIC_RELAXED) == l; }
inline void wybuf_list_add_head(wybuf_list* head, wybuf_list* n) {
  n->next = head->next;
  n->prev = head;
  head->next->prev = n;
  __atomic_store_n(&head->next, n, __ATOMIC_RELAXED);
}
inline void wybuf_list_del(wybuf_list* n) {
  __atomic_store_n(&n->prev->next, n->next, __ATOMIC_RELAXED);
  n->next->prev = n->prev;
  wybuf_list_init(n);
}

// One area of the window, also the area file's 64-byte descriptor body.
struct wybuf_hp_area {
  uint16_t index;
  uint64_t virt;
  uint64_t phys;
  uint64_t first;  // first-pass mapping during set-up, 0 afterwards
  char path[kWybufPathLen];
};

struct wybuf_hp_conf {
  uint16_t mem_cnt;
  uint16_t node;  // 0xFFFF: unknown
  uint64_t len;   // area size
  wybuf_hp_area* areas;
};

enum : uint8_t {
  SPAN_IN_PAGE_HEAP = 0,
  SPAN_IN_USE = 1,
  SPAN_IN_CENTRAL_CACHE = 2,
  SPAN_BUSY = 3,
};

struct wybuf_central_list;

struct wybuf_span {
  uint8_t status;
  uint32_t group;
  uint32_t start;
  uint32_t length;
  uint32_t count;
  uint32_t free;
  uint32_t elem_size;
  wybuf_list node;
  void* elem;
  wybuf_spinlock lock;
  wybuf_central_list* list;
  uint32_t* refcnt;
  uint32_t flags;
};

struct wybuf_page {
  uint32_t index;
  uint64_t virt;
  uint64_t phys;
  wybuf_span* span;
  wybuf_spinlock lock;
};

struct wybuf_page_heap {
  uint32_t total_pages;
  uint64_t free_pages;
  wybuf_spinlock lock;
  wybuf_list lists[kWybufMaxSpanPages + 1];
  wybuf_spinlock list_locks[kWybufMaxSpanPages + 1];
  wybuf_page** pages;  // one per page, in the same block after the header
};

struct wybuf_size_map {
  int32_t num_classes;
  uint32_t pages[CLASS_MAX];
  uint32_t sizes[CLASS_MAX];
  uint32_t move_num[CLASS_MAX];
  uint32_t class_array[kWybufClassArraySize];
};

struct wybuf_central_list {
  wybuf_list empty;
  wybuf_list nonempty;
  int32_t span_cnt;
  int32_t elem_cnt;
  int32_t elem_free;
  int32_t size;
  int32_t page_cnt;
  wybuf_spinlock lock;
};

struct wybuf_free_list {
  void* elem;
  uint32_t length;
  uint32_t max_length;
  uint32_t lowater;
  uint32_t length_overages;
  uint32_t size;
};

enum : uint8_t { TC_STATUS_UNINIT = 0, TC_STATUS_INIT = 1 };

struct wybuf_thread_cache {
  int64_t tid;
  int64_t size;
  int64_t max_size;
  wybuf_list node;
  wybuf_free_list lists[CLASS_MAX];
  uint8_t status;
};

// The thread caches' shared budget and their list. A cache's own lists and
// size are its thread's; another thread only lowers its max_size (atomics).
struct wybuf_tc_stats {
  pthread_key_t key;
  common::Mutex mutex;
  int32_t tnum GUARDED_BY(mutex);
  int64_t overall_thread_cache_size GUARDED_BY(mutex);
  int64_t unclaimed_cache_space GUARDED_BY(mutex);
  wybuf_list caches GUARDED_BY(mutex);
  wybuf_list* steal_cursor GUARDED_BY(mutex);
};

// Process-wide state.
extern wybuf_hp_conf g_hp_conf;
extern uint64_t DEFAULT_HP_SIZE_TOTAL;
extern wybuf_page_heap* __g_cache_map;
extern wybuf_size_map g_size_map;
extern wybuf_central_list g_central_cache[CLASS_MAX];
extern wybuf_tc_stats g_tc_stats;
extern int64_t kMinThreadCacheSize;

// Bookkeeping records come from here, so that tests can make the n-th
// fail: after `n` more successes every allocation fails (n < 0: never).
void* wybuf_book_alloc(size_t bytes);
void wybuf_test_fail_allocs_after(int64_t n);
// Undoes wybuf_init, as in a process that never set the allocator up, so
// that one test process sets it up case by case: every buffer and every
// thread's cache go. No other thread may call the allocator meanwhile, nor
// later before the next set-up.
void wybuf_test_reset();

// Hugepage physical map.
int wybuf_phys_init(const wybuf_options& options);
void wybuf_phys_release();  // unmaps the areas and frees the table (failed set-up)
uint64_t wybuf_virt2phys(const void* addr);

// Pages and the page heap.
wybuf_page* wybuf_page_get(const void* addr);
inline uint64_t wybuf_span_base(const wybuf_span* span) { return __g_cache_map->pages[span->start]->virt; }
wybuf_span* wybuf_page_heap_get(uint32_t* size);
void wybuf_page_heap_put(wybuf_span* span);
bool wybuf_span_fetch(wybuf_span* span, uint32_t page_cnt);
void wybuf_span_reclaim(wybuf_span* span);
int wybuf_span_init();
void wybuf_span_release_all();
// Frees every span record, whoever holds the span (wybuf_test_reset).
void wybuf_span_forget_all();
void wybuf_span_carve_elem(wybuf_span* span, uint32_t size);

// Size classes and the central cache.
void wybuf_size_map_init();
inline uint32_t wybuf_class_index(uint32_t s) { return s <= 1024 ? (s + 7) >> 3 : (s + 127 + 120 * 128) >> 7; }
inline uint32_t wybuf_size_class(uint32_t s) { return g_size_map.class_array[wybuf_class_index(s)]; }
void wybuf_central_cache_init();
int wybuf_cc_remove_range(int cls, void** first, void** last, int n);
void wybuf_cc_insert_range(int cls, void* first);
int wybuf_cc_fetch_from_span(wybuf_central_list* list, void** first, void** last, int n);

// Thread caches and free lists.
inline void*& wybuf_next(void* elem) { return *static_cast<void**>(elem); }
void wybuf_thread_cache_stats_init();
wybuf_thread_cache* wybuf_tc_local();
void* wybuf_tc_alloc(uint32_t size);
void wybuf_tc_free(void* elem, wybuf_span* span);
void wybuf_tc_destroy(wybuf_thread_cache* tc);
// Drops every thread's cache, its buffers unreturned, and the cache key
// (wybuf_test_reset).
void wybuf_tc_forget_all();
void wybuf_free_list_init(wybuf_free_list* list, uint32_t size);
void wybuf_free_list_push(wybuf_free_list* list, void* elem);
void* wybuf_free_list_pop(wybuf_free_list* list);
void wybuf_free_list_push_range(wybuf_free_list* list, void* first, void* last, uint32_t n);
void wybuf_free_list_pop_range(wybuf_free_list* list, void** first, void** last, uint32_t n);
void wybuf_free_list_clear_lowwater_mark(wybuf_free_list* list);

}  // namespace zelbo::tolm::network::ustk
