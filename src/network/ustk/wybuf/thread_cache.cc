// Per-thread caches of small buffers: one free list per size class, filled
// from and drained to the central cache in batches, within a shared budget
// from which caches claim and steal room in 64 KiB steps.
#include <cstdlib>
#include <cstring>

#include "network/ustk/wybuf/wybuf_internal.h"

namespace zelbo::tolm::network::ustk {

namespace {
constexpr int64_t kDefaultMinThreadCacheSize = 64 << 10;
}  // namespace

wybuf_tc_stats g_tc_stats;
// May be replaced from the environment by wybuf_thread_cache_stats_init; wybuf_tc_forget_all puts
// the default back.
int64_t kMinThreadCacheSize = kDefaultMinThreadCacheSize;

namespace {

constexpr int64_t kStealStep = 64 << 10;
constexpr int kStealExamined = 10;
constexpr uint32_t kMaxOverages = 3;
constexpr uint32_t kMaxListLength = 8192;

// Lives in the thread's own storage while other threads reach it through the shared list, so it
// has to leave that list before the thread is gone.
thread_local wybuf_thread_cache __per_cpu_tc;

wybuf_thread_cache* CacheOf(wybuf_list* node) {
  return reinterpret_cast<wybuf_thread_cache*>(reinterpret_cast<char*>(node) - offsetof(wybuf_thread_cache, node));
}

// Run by pthread at thread exit for a thread that stored its cache under the key.
void KeyDestructor(void* tc) { wybuf_tc_destroy(static_cast<wybuf_thread_cache*>(tc)); }

// n must be from 1 to the list's length, as the pop takes at least one element. The popped chain
// ends in null, so its head is all the central cache needs.
void ReleaseToCentral(wybuf_thread_cache* tc, int cls, uint32_t n) {
  wybuf_free_list* list = &tc->lists[cls];
  void* first = nullptr;
  void* last = nullptr;
  wybuf_free_list_pop_range(list, &first, &last, n);
  wybuf_cc_insert_range(cls, first);
  tc->size -= static_cast<int64_t>(n) * list->size;
}

// Gives back up to one batch and adapts the limit. Below a batch the limit grows by one: with
// batch 4 and limit 1, a second element sends both back and the limit becomes 2. Above a batch,
// the fourth overage lowers it by a batch, which cannot go below zero there.
void ListTooLong(wybuf_thread_cache* tc, int cls) {
  wybuf_free_list* list = &tc->lists[cls];
  const uint32_t batch = g_size_map.move_num[cls];
  ReleaseToCentral(tc, cls, batch < list->length ? batch : list->length);
  if (list->max_length < batch) {
    list->max_length += 1;
  } else if (list->max_length > batch) {
    list->length_overages += 1;
    if (list->length_overages > kMaxOverages) {
      list->max_length -= batch;
      list->length_overages = 0;
    }
  }
}

// The low-water mark is the least length since the last pass, so that many elements went unused.
// Half of them go back, at least one: a mark of 9 releases 4, a mark of 1 releases 1.
void Scavenge(wybuf_thread_cache* tc) {
  for (int cls = 0; cls < g_size_map.num_classes; ++cls) {
    wybuf_free_list* list = &tc->lists[cls];
    if (list->lowater > 0) {
      uint32_t drop = list->lowater / 2;
      if (drop < 1) drop = 1;
      if (drop > list->length) drop = list->length;
      if (drop > 0) ReleaseToCentral(tc, cls, drop);
      const uint32_t batch = g_size_map.move_num[cls];
      // Shrinks by a batch but not below one: with batch 32, a limit of 100 becomes 68 and a limit
      // of 40 becomes 32.
      if (list->max_length > batch)
        list->max_length = list->max_length - batch > batch ? list->max_length - batch : batch;
    }
    // The next period starts from the current length, and pops lower the mark from there.
    list->lowater = list->length;
  }
}

void ClaimRoom(wybuf_thread_cache* tc) {
  common::MutexLock lock(g_tc_stats.mutex);
  // Any positive amount grants a full step, so the unclaimed space can drop below zero; after
  // that, room has to come from other caches.
  if (g_tc_stats.unclaimed_cache_space > 0) {
    g_tc_stats.unclaimed_cache_space -= kStealStep;
    __atomic_fetch_add(&tc->max_size, kStealStep, __ATOMIC_RELAXED);
  } else {
    for (int i = 0; i < kStealExamined; ++i) {
      // The cursor is shared and keeps its place between calls, so the stealing moves round the
      // caches. The list head and the caller's own cache use up a turn as well.
      wybuf_list* at = g_tc_stats.steal_cursor;
      g_tc_stats.steal_cursor = at->next;
      if (at == &g_tc_stats.caches || at == &tc->node) continue;
      wybuf_thread_cache* other = CacheOf(at);
      // Another thread compares its own max_size without the mutex.
      if (__atomic_load_n(&other->max_size, __ATOMIC_RELAXED) > kMinThreadCacheSize) {
        __atomic_fetch_sub(&other->max_size, kStealStep, __ATOMIC_RELAXED);
        __atomic_fetch_add(&tc->max_size, kStealStep, __ATOMIC_RELAXED);
        break;
      }
    }
  }
}

}  // namespace

void wybuf_free_list_init(wybuf_free_list* list, uint32_t size) {
  list->elem = nullptr;
  list->length = 0;
  // A list starts with room for one element and earns more through use.
  list->max_length = 1;
  list->lowater = 0;
  list->length_overages = 0;
  list->size = size;
}

// The link is written into the element itself, overwriting the start of the freed buffer.
void wybuf_free_list_push(wybuf_free_list* list, void* elem) {
  wybuf_next(elem) = list->elem;
  list->elem = elem;
  list->length += 1;
}

// The list must not be empty, as the head is dereferenced unchecked.
void* wybuf_free_list_pop(wybuf_free_list* list) {
  void* elem = list->elem;
  list->elem = wybuf_next(elem);
  list->length -= 1;
  if (list->length < list->lowater) list->lowater = list->length;
  return elem;
}

// first to last must already be linked and hold exactly n elements; a null first goes with n = 0.
void wybuf_free_list_push_range(wybuf_free_list* list, void* first, void* last, uint32_t n) {
  if (first != nullptr) {
    wybuf_next(last) = list->elem;
    list->elem = first;
  }
  list->length += n;
}

void wybuf_free_list_pop_range(wybuf_free_list* list, void** first, void** last, uint32_t n) {
  WYBUF_CHECK(n <= list->length);
  *first = list->elem;
  void* cur = list->elem;
  for (uint32_t i = 1; i < n; ++i) cur = wybuf_next(cur);
  *last = cur;
  list->elem = wybuf_next(cur);
  // Cuts the chain off from the elements that stay, so that it can be passed on by its head.
  wybuf_next(cur) = nullptr;
  list->length -= n;
  if (list->length < list->lowater) list->lowater = list->length;
}

void wybuf_free_list_clear_lowwater_mark(wybuf_free_list* list) { list->lowater = list->length; }

// Must run before the first cache is made, since it sets up the list and the key. The overall size
// is read in MiB and the minimum in KiB, so "200" gives 209715200 bytes of budget. Text without a
// number counts as 0.
void wybuf_thread_cache_stats_init() {
  int64_t budget = 100LL << 20;
  if (const char* v = getenv("WYBUF_OVERALL_THREAD_CACHE_SIZE")) budget = strtoll(v, nullptr, 10) << 20;
  if (const char* v = getenv("WYBUF_MIN_THREAD_CACHE_SIZE")) kMinThreadCacheSize = strtoll(v, nullptr, 10) << 10;
  const int ret = pthread_key_create(&g_tc_stats.key, KeyDestructor);
  WYBUF_CHECK(ret == 0);
  common::MutexLock lock(g_tc_stats.mutex);
  g_tc_stats.tnum = 0;
  g_tc_stats.steal_cursor = nullptr;
  g_tc_stats.overall_thread_cache_size = g_tc_stats.unclaimed_cache_space = budget;
  wybuf_list_init(&g_tc_stats.caches);
}

wybuf_thread_cache* wybuf_tc_local() {
  wybuf_thread_cache* tc = &__per_cpu_tc;
  if (tc->status == TC_STATUS_INIT) return tc;
  int old_state = 0;
  // Cancellation waits until the set-up is complete; otherwise a thread could end with its cache
  // listed but no destructor registered to take it out.
  int ret = pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_state);
  WYBUF_CHECK(ret == 0);
  for (int cls = 0; cls < g_size_map.num_classes; ++cls) wybuf_free_list_init(&tc->lists[cls], g_size_map.sizes[cls]);
  tc->size = 0;
  tc->status = TC_STATUS_INIT;
  tc->tid = -1;
  wybuf_list_init(&tc->node);
  {
    common::MutexLock lock(g_tc_stats.mutex);
    if (g_tc_stats.steal_cursor == nullptr) g_tc_stats.steal_cursor = &g_tc_stats.caches;
    // The number is the count of live caches at this moment, so it can recur after threads have
    // exited.
    tc->tid = g_tc_stats.tnum++;
    wybuf_list_add_head(&g_tc_stats.caches, &tc->node);
    tc->max_size = kMinThreadCacheSize;
    // Taken without looking at what is left, so many threads can push the unclaimed space below
    // zero.
    g_tc_stats.unclaimed_cache_space -= kMinThreadCacheSize;
    // A non-null value under the key is what makes pthread call the destructor for this thread.
    pthread_setspecific(g_tc_stats.key, tc);
  }
  ret = pthread_setcancelstate(old_state, nullptr);
  WYBUF_CHECK(ret == 0);
  return tc;
}

// Serves from the thread's list and refills it from the central cache when empty. Null means that
// the central cache had nothing to give.
void* wybuf_tc_alloc(uint32_t size) {
  wybuf_thread_cache* tc = wybuf_tc_local();
  const int cls = static_cast<int>(wybuf_size_class(size));
  wybuf_free_list* list = &tc->lists[cls];
  if (list->elem == nullptr) {
    WYBUF_CHECK(list->length == 0);
    const uint32_t batch = g_size_map.move_num[cls];
    // The refill starts small: with batch 4, successive misses ask for 1, 2, 3 and 4 elements.
    // After that the limit grows by a batch each time, but a request stays at one batch.
    const int n = static_cast<int>(batch < list->max_length ? batch : list->max_length);
    void* start = nullptr;
    void* end = nullptr;
    const int got = wybuf_cc_remove_range(cls, &start, &end, n);
    if (got > 0) {
      WYBUF_CHECK(start != NULL);
      tc->size += static_cast<int64_t>(got) * list->size;
      wybuf_free_list_push_range(list, start, end, static_cast<uint32_t>(got));
      if (list->max_length < batch) {
        list->max_length += 1;
      } else {
        list->max_length = list->max_length + batch < kMaxListLength ? list->max_length + batch : kMaxListLength;
      }
    } else {
      WYBUF_CHECK(start == NULL);
    }
  }
  if (list->elem == nullptr) return nullptr;
  tc->size -= list->size;
  return wybuf_free_list_pop(list);
}

void wybuf_tc_free(void* elem, wybuf_span* span) {
  wybuf_thread_cache* tc = wybuf_tc_local();
  // The class comes from the span, so the caller need not know the size first asked for.
  const int cls = static_cast<int>(wybuf_size_class(span->elem_size));
  wybuf_free_list* list = &tc->lists[cls];
  wybuf_free_list_push(list, elem);
  tc->size += list->size;
  if (list->length > list->max_length) ListTooLong(tc, cls);
  // Too many bytes in the cache first trims idle lists, then asks for a higher limit. The load is
  // atomic because another thread may be stealing from it.
  if (tc->size > __atomic_load_n(&tc->max_size, __ATOMIC_RELAXED)) {
    Scavenge(tc);
    ClaimRoom(tc);
  }
}

// Returns all elements before leaving the shared list; the byte count must then be exactly zero,
// which checks the bookkeeping of every path that changed it.
void wybuf_tc_destroy(wybuf_thread_cache* tc) {
  WYBUF_CHECK(tc->status == TC_STATUS_INIT);
  for (int cls = 0; cls < g_size_map.num_classes; ++cls) {
    wybuf_free_list* list = &tc->lists[cls];
    if (list->length > 0) ReleaseToCentral(tc, cls, list->length);
    WYBUF_CHECK(list->elem == NULL);
    WYBUF_CHECK(list->length == 0);
  }
  WYBUF_CHECK(tc->size == 0);
  {
    common::MutexLock lock(g_tc_stats.mutex);
    g_tc_stats.tnum -= 1;
    // The cursor steps off this node before it is unlinked, or the next steal would start from a
    // cache that is gone.
    if (g_tc_stats.steal_cursor == &tc->node) g_tc_stats.steal_cursor = tc->node.next;
    wybuf_list_del(&tc->node);
    // Gives back the whole current limit, including room claimed or stolen since the start.
    g_tc_stats.unclaimed_cache_space += tc->max_size;
  }
  // A later call of wybuf_tc_local on this thread sets the cache up anew.
  tc->status = TC_STATUS_UNINIT;
  tc->tid = -1;
}

// Drops the caches without returning their elements, unlike wybuf_tc_destroy. It writes to other
// threads' caches, so those threads must not be allocating or freeing meanwhile.
void wybuf_tc_forget_all() {
  {
    common::MutexLock lock(g_tc_stats.mutex);
    while (!wybuf_list_empty(&g_tc_stats.caches)) {
      wybuf_thread_cache* tc = CacheOf(g_tc_stats.caches.next);
      wybuf_list_del(&tc->node);
      tc->status = TC_STATUS_UNINIT;
      tc->tid = -1;
    }
    g_tc_stats.tnum = 0;
    g_tc_stats.steal_cursor = nullptr;
  }
  // Threads still alive run no destructor over a cache that is gone.
  pthread_key_delete(g_tc_stats.key);
  kMinThreadCacheSize = kDefaultMinThreadCacheSize;
}

void wybuf_tc_stats_dump(int flag, FILE* out) {
  if (out == nullptr) out = stderr;
  // The mutex keeps caches from joining or leaving during the walk, but their owners change sizes
  // and lengths without it, so the figures are approximate.
  common::MutexLock lock(g_tc_stats.mutex);
  fprintf(out, "%s tnum(%d)\n", __func__, g_tc_stats.tnum);
  fprintf(out, "overall_thread_cache_size(%ld) unclaimed_cache_space(%ld)\n",
          static_cast<long>(g_tc_stats.overall_thread_cache_size), static_cast<long>(g_tc_stats.unclaimed_cache_space));
  fprintf(out, "kMinThreadCacheSize(%ld)\n", static_cast<long>(kMinThreadCacheSize));
  for (wybuf_list* node = g_tc_stats.caches.next; node != &g_tc_stats.caches; node = node->next) {
    const wybuf_thread_cache* tc = CacheOf(node);
    WYBUF_CHECK(tc->status == TC_STATUS_INIT);
    fprintf(out, "thread cache tid(%d) size(%d) max_size(%d)\n", static_cast<int>(tc->tid), static_cast<int>(tc->size),
            static_cast<int>(tc->max_size));
    // A non-zero flag keeps the output to one line per cache.
    if (flag != 0) continue;
    for (int cls = 0; cls < g_size_map.num_classes; ++cls) {
      const wybuf_free_list& l = tc->lists[cls];
      fprintf(out, "class id (%d) length(%d) lowater(%d) max_length(%d) length_overages(%d)\n", cls, l.length,
              l.lowater, l.max_length, l.length_overages);
    }
  }
}

}  // namespace zelbo::tolm::network::ustk
