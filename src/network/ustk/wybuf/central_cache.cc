// Size classes of small buffers and the central cache: spans carved into
// elements of one class, moved to and from the thread caches in batches.
#include <cstring>

#include "network/ustk/wybuf/wybuf_internal.h"

namespace zelbo::tolm::network::ustk {

// Slot 0 is reserved, so a usable class has an id from 1 to num_classes - 1.
wybuf_size_map g_size_map;
// Indexed by class id. A span sits on `nonempty` while it has a free element and on `empty` once
// its last one is handed out.
wybuf_central_list g_central_cache[CLASS_MAX];

namespace {

// Step from size s to the next candidate. From 128 up it is an eighth of the largest power of two
// not above s: 288 gives 256 / 8 = 32, so 320 follows.
uint32_t Alignment(uint32_t s) {
  if (s < 16) return 8;
  if (s < 128) return 16;
  return (1u << (31 - __builtin_clz(s))) / 8;
}

// Only for a node inside a span: on an empty list head->next is the head itself, which belongs to
// none.
wybuf_span* SpanOfNode(wybuf_list* node) {
  return reinterpret_cast<wybuf_span*>(reinterpret_cast<char*>(node) - offsetof(wybuf_span, node));
}

void MoveToHead(wybuf_list* head, wybuf_span* span) {
  wybuf_list_del(&span->node);
  wybuf_list_add_head(head, &span->node);
}

}  // namespace

void wybuf_size_map_init() {
  memset(&g_size_map, 0, sizeof(g_size_map));
  // sc: entries of the table so far, class 0 (reserved) included.
  int sc = 1;
  for (uint32_t size = 8; size <= kWybufMaxSmall; size += Alignment(size)) {
    const uint32_t alignment = Alignment(size);
    WYBUF_CHECK((size % alignment) == 0);
    // With 64 KiB pages a size of 4096 gives a batch of 16, while 512 gives 128, cut to 32.
    uint32_t batch = static_cast<uint32_t>(kWybufPageSize) / size;
    batch = batch < 4 ? 4 : (batch > 32 ? 32 : batch);
    // The span grows by whole pages until its unused tail is at most an eighth of it and it holds
    // a full batch. For 28672 bytes and 64 KiB pages, one page passes the tail test but holds 2
    // elements; two pages hold the 4 needed.
    uint64_t p = 0;
    do {
      p += kWybufPageSize;
      while (p % size > p / 8) p += kWybufPageSize;
    } while (p / size < batch);
    const uint32_t pages = static_cast<uint32_t>(p >> kWybufPageShift);
    // A size that yields as many elements from as many pages as the class before it costs no extra
    // memory, so that class is widened instead. Its batch stays, and still fits in a span because
    // the element count is unchanged.
    if (sc > 1 && g_size_map.pages[sc - 1] == pages && p / size == p / g_size_map.sizes[sc - 1]) {
      g_size_map.sizes[sc - 1] = size;
      continue;
    }
    ++sc;
    WYBUF_CHECK(sc <= CLASS_MAX);
    g_size_map.pages[sc - 1] = pages;
    g_size_map.sizes[sc - 1] = size;
    g_size_map.move_num[sc - 1] = batch;
  }
  g_size_map.num_classes = sc;
  uint32_t next = 0;
  for (int c = 1; c < sc; ++c) {
    // Requests map to the smallest class that holds them: each class covers the 8-byte steps above
    // its predecessor's size, up to its own.
    for (uint32_t t = next; t <= g_size_map.sizes[c]; t += 8) g_size_map.class_array[wybuf_class_index(t)] = c;
    next = g_size_map.sizes[c] + 8;
  }
}

// Needs wybuf_size_map_init to have run, since sizes and page counts are copied here. Unused ids
// get zeros.
void wybuf_central_cache_init() {
  for (int id = 0; id < CLASS_MAX; ++id) {
    wybuf_central_list& list = g_central_cache[id];
    wybuf_list_init(&list.empty);
    wybuf_list_init(&list.nonempty);
    list.span_cnt = list.elem_cnt = list.elem_free = 0;
    list.size = static_cast<int32_t>(g_size_map.sizes[id]);
    list.page_cnt = static_cast<int32_t>(g_size_map.pages[id]);
    list.lock.unlock();
  }
}

// The caller holds list->lock. Only the first nonempty span is used, so fewer than n may come
// back: with A, B, C, D free and n = 3, the chain is A to C and D becomes span->elem.
int wybuf_cc_fetch_from_span(wybuf_central_list* list, void** first, void** last, int n) {
  WYBUF_CHECK(n != 0);
  if (wybuf_list_empty(&list->nonempty)) return 0;
  wybuf_span* span = SpanOfNode(list->nonempty.next);
  void* cur = span->elem;
  WYBUF_CHECK(cur != NULL);
  *first = cur;
  int taken = 1;
  while (taken < n && wybuf_next(cur) != nullptr) {
    cur = wybuf_next(cur);
    ++taken;
  }
  *last = cur;
  span->elem = wybuf_next(cur);
  wybuf_next(cur) = nullptr;
  span->free -= taken;
  list->elem_free -= taken;
  if (span->elem == nullptr) {
    WYBUF_CHECK(span->free == 0);
    MoveToHead(&list->empty, span);
  }
  return taken;
}

int wybuf_cc_remove_range(int cls, void** first, void** last, int n) {
  wybuf_central_list* list = &g_central_cache[cls];
  *first = *last = nullptr;
  list->lock.lock();
  int taken = wybuf_cc_fetch_from_span(list, first, last, n);
  if (taken == 0) {
    // The page heap is asked without the list lock, so other threads can change the list
    // meanwhile; the fetch is therefore repeated after relocking.
    list->lock.unlock();
    uint32_t psize = static_cast<uint32_t>(list->page_cnt) << kWybufPageShift;
    const uint32_t psize_bak = psize;
    wybuf_span* span = wybuf_page_heap_get(&psize);
    list->lock.lock();
    if (span != nullptr) {
      WYBUF_CHECK(psize == psize_bak);
      // Carving comes first because the counters below read the span's count and free.
      wybuf_span_carve_elem(span, static_cast<uint32_t>(list->size));
      span->lock.lock();
      span->status = SPAN_IN_CENTRAL_CACHE;
      span->lock.unlock();
      span->list = list;
      wybuf_list_add_head(&list->nonempty, &span->node);
      list->span_cnt += 1;
      list->elem_cnt += static_cast<int32_t>(span->count);
      list->elem_free += static_cast<int32_t>(span->free);
      taken = wybuf_cc_fetch_from_span(list, first, last, n);
    }
  }
  // Tops up from further spans by putting their chains in front, so *last stays valid: A, B
  // followed by C, D becomes C, D, A, B.
  while (taken > 0 && taken < n) {
    void* more_first = nullptr;
    void* more_last = nullptr;
    const int got = wybuf_cc_fetch_from_span(list, &more_first, &more_last, n - taken);
    if (got == 0) break;
    wybuf_next(more_last) = *first;
    *first = more_first;
    taken += got;
  }
  list->lock.unlock();
  if (taken == 0) *first = *last = nullptr;
  return taken;
}

void wybuf_cc_insert_range(int cls, void* first) {
  wybuf_central_list* list = &g_central_cache[cls];
  list->lock.lock();
  for (void* elem = first; elem != nullptr;) {
    // Read before the element's link is overwritten to join the span's free chain.
    void* next = wybuf_next(elem);
    wybuf_page* page = wybuf_page_get(elem);
    WYBUF_CHECK(page != NULL);
    wybuf_span* span = page->span;
    WYBUF_CHECK(span != NULL);
    WYBUF_CHECK(span->status != SPAN_IN_PAGE_HEAP);
    WYBUF_CHECK(span->list == list);
    if (span->elem == nullptr) {
      WYBUF_CHECK(span->free == 0);
      MoveToHead(&list->nonempty, span);
    }
    wybuf_next(elem) = span->elem;
    span->elem = elem;
    span->free += 1;
    list->elem_free += 1;
    // For a span of 4, the fourth free element gets here. The span is unlinked and its counters
    // removed before the lock is dropped, so no other thread can fetch from it.
    if (span->free == span->count) {
      // Wholly free: the span goes back to the page heap.
      list->elem_cnt -= static_cast<int32_t>(span->count);
      list->span_cnt -= 1;
      list->elem_free -= static_cast<int32_t>(span->count);
      wybuf_list_del(&span->node);
      span->elem = nullptr;
      span->list = nullptr;
      span->count = span->free = span->elem_size = 0;
      list->lock.unlock();
      wybuf_page_heap_put(span);
      list->lock.lock();
    }
    elem = next;
  }
  list->lock.unlock();
}

void wybuf_central_cache_dump(FILE* out) {
  if (out == nullptr) out = stderr;
  fprintf(out, "%s\n", __func__);
  int pages = 0;
  for (int id = 0; id < g_size_map.num_classes; ++id) {
    wybuf_central_list& l = g_central_cache[id];
    // Locks are taken one class at a time, so the sum is no single snapshot.
    l.lock.lock();
    fprintf(out, "class id(%d) span_cnt(%d) page_cnt(%d) elem_cnt(%d) elem_free(%d) size(%d)\n", id, l.span_cnt,
            l.page_cnt, l.elem_cnt, l.elem_free, l.size);
    pages += l.span_cnt * l.page_cnt;
    l.lock.unlock();
  }
  fprintf(out, "cenral cache page cnt sum(%d)\n", pages);
}

void wybuf_central_cache_dump_n(int class_id, FILE* out) {
  if (out == nullptr) out = stderr;
  fprintf(out, "%s\n", __func__);
  if (class_id < 0 || class_id >= CLASS_MAX) return;
  wybuf_central_list& l = g_central_cache[class_id];
  l.lock.lock();
  fprintf(out, "class id[%d] size(%d) span_cnt(%d) elem_cnt(%d) elem_free(%d) page_cnt(%d)\n", class_id, l.size,
          l.span_cnt, l.elem_cnt, l.elem_free, l.page_cnt);
  for (wybuf_list* head : {&l.empty, &l.nonempty}) {
    fprintf(out, head == &l.empty ? "empty span\n" : "nonempty span\n");
    int i = 0;
    for (wybuf_list* node = head->next; node != head; node = node->next) {
      const wybuf_span* span = SpanOfNode(node);
      fprintf(out, "span cnt(%d) free(%d) size(%d)\t", span->count, span->free, span->elem_size);
      if (++i % 3 == 0) fprintf(out, "\n");
    }
    fprintf(out, "\n");
  }
  l.lock.unlock();
}

void wybuf_size_map_dump(FILE* out) {
  if (out == nullptr) out = stderr;
  fprintf(out, "%s\n", __func__);
  for (int id = 0; id < g_size_map.num_classes; ++id) {
    fprintf(out, "class id[%d] page(%d) size(%d) move_num(%d)\n", id, g_size_map.pages[id], g_size_map.sizes[id],
            g_size_map.move_num[id]);
  }
}

}  // namespace zelbo::tolm::network::ustk
