// Pages, spans and the page heap: runs of 64 KiB pages in free lists by
// length, never crossing a physically contiguous group, coalesced when
// they come back.
#include <atomic>
#include <cstring>
#include <unordered_set>

#include "network/ustk/wybuf/wybuf_internal.h"

namespace zelbo::tolm::network::ustk {

namespace {

// Spans on their way between lists (taken but not yet cut, or being
// coalesced), and the number of insertions into the lists. A search that
// found nothing looks again while a span is on its way or when one was
// inserted meanwhile (perhaps into a list it had already passed): the pages
// exist, they were only out of its sight.
std::atomic<int> g_spans_in_flight{0};
std::atomic<uint64_t> g_span_inserts{0};

// The zeroed record starts with no elements, counters or flags, and its self-linked node reads as
// empty, which Merge checks for. Records are later given to free(), so the allocation must be one
// that free() accepts. Null means no memory, and nothing has changed.
wybuf_span* NewSpan(uint8_t status, uint32_t group, uint32_t start, uint32_t length) {
  auto* span = static_cast<wybuf_span*>(wybuf_book_alloc(sizeof(wybuf_span)));
  if (span == nullptr) return nullptr;
  memset(static_cast<void*>(span), 0, sizeof(*span));
  span->status = status;
  span->group = group;
  span->start = start;
  span->length = length;
  wybuf_list_init(&span->node);
  return span;
}

// The node must be one embedded in a span; a list head passed here would yield a bogus record.
wybuf_span* SpanOf(wybuf_list* node) {
  return reinterpret_cast<wybuf_span*>(reinterpret_cast<char*>(node) - offsetof(wybuf_span, node));
}

// The page lock is what TakeNeighbour holds while it follows page->span, so once this loop is done
// no lookup through these pages can still be using the span they named before.
void PointPages(wybuf_span* span, uint32_t start, uint32_t length) {
  for (uint32_t p = start; p < start + length; ++p) {
    wybuf_page* page = __g_cache_map->pages[p];
    page->lock.lock();
    page->span = span;
    page->lock.unlock();
  }
}

// The span is linked first and marked free second. Marked first, it could be claimed by
// TakeNeighbour and unlinked before it was in a list. A search that meets it in between sees
// SPAN_BUSY and passes over it.
void InsertFree(wybuf_span* span) {
  wybuf_page_heap* heap = __g_cache_map;
  heap->list_locks[span->length].lock();
  wybuf_list_add_head(&heap->lists[span->length], &span->node);
  heap->list_locks[span->length].unlock();
  span->lock.lock();
  span->status = SPAN_IN_PAGE_HEAP;
  span->lock.unlock();
  // Counted last, so a search that passed the span while it was still BUSY finds the number
  // changed and goes round again.
  g_span_inserts.fetch_add(1);
}

// The length selects both the list and its lock, so this has to run before anything changes
// span->length.
void Unlink(wybuf_span* span) {
  wybuf_page_heap* heap = __g_cache_map;
  heap->list_locks[span->length].lock();
  wybuf_list_del(&span->node);
  heap->list_locks[span->length].unlock();
}

int wybuf_span_can_free(const wybuf_span* span) {
  return span->status == SPAN_IN_PAGE_HEAP || span->status == SPAN_BUSY;
}

// `span_y` (right of `span_x`) joins `span_x`; the record of `span_y` is freed.
void Merge(wybuf_span* span_x, wybuf_span* span_y) {
  // The caller owns both spans: they are BUSY and in no list, so their lengths can change here
  // without a lock.
  WYBUF_CHECK(wybuf_span_can_free(span_x) != 0 && wybuf_span_can_free(span_y) != 0);
  WYBUF_CHECK(span_x->start + span_x->length == span_y->start);
  span_x->length += span_y->length;
  // The pages are repointed before the record goes, as a page must not name a freed span. With
  // span_x at 20000 and span_y at 20001, one page each, span_x ends with length 2 and page 20001
  // names it.
  PointPages(span_x, span_y->start, span_y->length);
  wybuf_span* span = span_y;  // the record that goes
  WYBUF_CHECK(wybuf_list_empty(&span->node));
  WYBUF_CHECK(span->elem == NULL);
  free(span);
}

// Takes the free neighbour that owns page `index` when it may join `span`
// (same group, at most 8192 pages together); it is then BUSY and unlinked.
wybuf_span* TakeNeighbour(const wybuf_span* span, uint32_t index) {
  wybuf_page* page = __g_cache_map->pages[index];
  if (page == nullptr) return nullptr;
  // Holding the page lock until the status is settled keeps the span record from being merged away
  // between reading the pointer and locking it.
  page->lock.lock();
  wybuf_span* other = page->span;
  bool take = false;
  if (other != nullptr) {
    other->lock.lock();
    // A neighbour of 4256 pages can join a span of 3936, making exactly 8192, but not one of 3937.
    // Only a span marked free qualifies, so one in use or being coalesced elsewhere is left alone.
    take = other->status == SPAN_IN_PAGE_HEAP && other->length + span->length <= kWybufMaxSpanPages &&
           other->group == span->group;
    if (take) other->status = SPAN_BUSY;
    other->lock.unlock();
  }
  page->lock.unlock();
  if (!take) return nullptr;
  // The list lock is taken after the span lock is dropped, because the search in
  // wybuf_page_heap_get locks list first and span second; nesting them the other way round could
  // deadlock. Until then BUSY keeps others off the span.
  Unlink(other);
  return other;
}

}  // namespace

// Finds the page by masking the address down to its area, which needs the area length to be a
// power of two, and then scanning the areas. With 2 MiB areas of 32 pages, an address 0x30000 into
// area 5 gives page 5 * 32 + 3 = 163. An address outside the areas gives null.
wybuf_page* wybuf_page_get(const void* addr) {
  if (g_hp_conf.mem_cnt == 0 || g_hp_conf.areas == nullptr || __g_cache_map == nullptr) return nullptr;
  const uint64_t a = reinterpret_cast<uint64_t>(addr);
  const uint64_t base = a & ~(g_hp_conf.len - 1);
  for (uint32_t i = 0; i < g_hp_conf.mem_cnt; ++i) {
    if (g_hp_conf.areas[i].virt != base) continue;
    const uint64_t index = i * (g_hp_conf.len >> kWybufPageShift) + ((a - base) >> kWybufPageShift);
    return __g_cache_map->pages[index];
  }
  return nullptr;
}

// Needs the page table filled in, since PointPages dereferences each page. On failure it returns
// -1 and leaves the spans made so far in their lists.
int wybuf_span_init() {
  const uint32_t pages_per_area = static_cast<uint32_t>(g_hp_conf.len >> kWybufPageShift);
  uint32_t group = 0;
  uint32_t i = 0;
  while (i < g_hp_conf.mem_cnt) {
    uint32_t run = 1;
    // A run goes on while the next area starts physically where the last one ends; each run
    // becomes one group.
    while (i + run < g_hp_conf.mem_cnt &&
           g_hp_conf.areas[i + run - 1].phys + g_hp_conf.len == g_hp_conf.areas[i + run].phys) {
      ++run;
    }
    uint32_t start = i * pages_per_area;
    uint32_t left = run * pages_per_area;
    while (left > 0) {
      // The odd remainder is cut first and full spans follow: 20000 pages become 3616, 8192 and
      // 8192.
      const uint32_t length = left % kWybufMaxSpanPages != 0 ? left % kWybufMaxSpanPages : kWybufMaxSpanPages;
      wybuf_span* span = NewSpan(SPAN_IN_PAGE_HEAP, group, start, length);
      if (span == nullptr) return -1;
      PointPages(span, start, length);
      __g_cache_map->list_locks[length].lock();
      wybuf_list_add_head(&__g_cache_map->lists[length], &span->node);
      __g_cache_map->list_locks[length].unlock();
      start += length;
      left -= length;
    }
    i += run;
    ++group;
  }
  return 0;
}

// Frees just the records that sit in the free lists; spans handed out are not reached. No lock is
// taken, so no other thread may be using the heap.
void wybuf_span_release_all() {
  if (__g_cache_map == nullptr) return;
  for (uint32_t n = 1; n <= kWybufMaxSpanPages; ++n) {
    wybuf_list* head = &__g_cache_map->lists[n];
    while (!wybuf_list_empty(head)) {
      wybuf_span* span = SpanOf(head->next);
      wybuf_list_del(&span->node);
      free(span);
    }
  }
}

void wybuf_span_forget_all() {
  if (__g_cache_map == nullptr) return;
  // Every page names its span, wherever the span is.
  std::unordered_set<wybuf_span*> spans;
  for (uint32_t p = 0; p < __g_cache_map->total_pages; ++p) {
    // Many pages name the same span, so the set makes sure that each record is freed once.
    if (__g_cache_map->pages[p] != nullptr && __g_cache_map->pages[p]->span != nullptr) {
      spans.insert(__g_cache_map->pages[p]->span);
    }
  }
  for (wybuf_span* span : spans) {
    free(span->refcnt);
    free(span);
  }
  // The heads still point at nodes inside the freed records and have to be reset before the lists
  // are used again.
  for (auto& list : __g_cache_map->lists) wybuf_list_init(&list);
  g_spans_in_flight.store(0);
  g_span_inserts.store(0);
}

// Takes the first free span from the shortest list that fits, cuts it to size and writes the
// rounded size back: 100000 bytes become 2 pages, 131072 bytes. Zero, more than 8192 pages or an
// exhausted heap give null and leave *size as it was.
wybuf_span* wybuf_page_heap_get(uint32_t* size) {
  // The sum is done in 64 bits, as a size close to 4 GiB would wrap in 32 and look like a tiny
  // request.
  const uint64_t pages = (static_cast<uint64_t>(*size) + kWybufPageSize - 1) >> kWybufPageShift;
  if (pages == 0 || pages > kWybufMaxSpanPages) return nullptr;
  wybuf_page_heap* heap = __g_cache_map;
  wybuf_span* span = nullptr;
  for (;;) {
    // Read before the walk, so that an insertion into a list already passed shows up in the
    // comparison at the end of the round.
    const uint64_t inserts = g_span_inserts.load();
    for (uint32_t n = static_cast<uint32_t>(pages); n <= kWybufMaxSpanPages && span == nullptr; ++n) {
      // This look without the lock spares locking thousands of empty lists.
      if (wybuf_list_looks_empty(&heap->lists[n])) continue;
      heap->list_locks[n].lock();
      for (wybuf_list* node = heap->lists[n].next; node != &heap->lists[n]; node = node->next) {
        wybuf_span* candidate = SpanOf(node);
        candidate->lock.lock();
        if (candidate->status == SPAN_IN_PAGE_HEAP) {
          candidate->status = SPAN_IN_USE;
          // Raised while the span lock is still held, so another search that finds this span taken
          // also finds it counted as on its way.
          g_spans_in_flight.fetch_add(1);
          span = candidate;
        }
        candidate->lock.unlock();
        if (span != nullptr) break;
      }
      heap->list_locks[n].unlock();
    }
    if (span != nullptr) break;
    // The in-flight count is read first. InsertFree bumps the insertion count before its caller
    // lowers the in-flight count, so a zero here means those insertions already show in the second
    // load.
    if (g_spans_in_flight.load() == 0 && g_span_inserts.load() == inserts) return nullptr;
    _mm_pause();
  }
  WYBUF_CHECK(span->flags == 0);
  const bool cut = wybuf_span_fetch(span, static_cast<uint32_t>(pages));
  if (!cut) {
    // No record for the remainder: the span goes back whole and this request fails.
    span->lock.lock();
    // The span is still linked, because wybuf_span_fetch makes the new record before it unlinks
    // anything; restoring the status is enough.
    span->status = SPAN_IN_PAGE_HEAP;
    span->lock.unlock();
  }
  g_spans_in_flight.fetch_sub(1);
  if (!cut) return nullptr;
  *size = static_cast<uint32_t>(pages << kWybufPageShift);
  heap->lock.lock();
  heap->free_pages -= pages;
  heap->lock.unlock();
  return span;
}

// Keeps the first page_cnt pages and lists the rest as a span of its own: 320 pages at 20000 cut
// to 5 leave 315 at 20005. False means that there was no record for the rest and the span is
// untouched.
bool wybuf_span_fetch(wybuf_span* span, uint32_t page_cnt) {
  WYBUF_CHECK(span->length >= page_cnt);
  wybuf_span* rest = nullptr;
  if (span->length > page_cnt) {
    rest = NewSpan(SPAN_BUSY, span->group, span->start + page_cnt, span->length - page_cnt);
    if (rest == nullptr) return false;
  }
  Unlink(span);
  if (rest != nullptr) {
    // The pages must name the new span before InsertFree makes it available to other threads.
    PointPages(rest, rest->start, rest->length);
    InsertFree(rest);
    span->length = page_cnt;
  }
  span->count = span->free = span->elem_size = 0;
  span->list = nullptr;
  span->elem = nullptr;
  return true;
}

void wybuf_page_heap_put(wybuf_span* span) { wybuf_span_reclaim(span); }

// Puts a span back, joined with a free neighbour on either side. Two neighbours returning at the
// same moment are both BUSY, so neither takes the other and they are listed apart.
void wybuf_span_reclaim(wybuf_span* span) {
  wybuf_page_heap* heap = __g_cache_map;
  // Noted before any merge, as the pages of a free neighbour are already in free_pages.
  const uint32_t freed = span->length;
  g_spans_in_flight.fetch_add(1);
  span->count = span->free = span->elem_size = 0;
  span->elem = nullptr;
  span->list = nullptr;
  span->flags = 0;
  span->lock.lock();
  span->status = SPAN_BUSY;
  span->lock.unlock();
  free(span->refcnt);
  span->refcnt = nullptr;

  if (span->start > 0) {
    if (wybuf_span* left = TakeNeighbour(span, span->start - 1)) {
      Merge(left, span);
      // Merge has freed the record of the returned span, so the left one stands for both from here
      // on, and the right side is looked up from its new end.
      span = left;
    }
  }
  if (span->start + span->length < heap->total_pages) {
    if (wybuf_span* right = TakeNeighbour(span, span->start + span->length)) Merge(span, right);
  }
  InsertFree(span);
  g_spans_in_flight.fetch_sub(1);
  heap->lock.lock();
  heap->free_pages += freed;
  heap->lock.unlock();
}

// Links the elements through their own memory, so the last one heads the list and size must have
// room for a pointer. Any tail too short for an element stays unused: one page of 12288-byte
// elements holds 5 and leaves 4096 bytes.
void wybuf_span_carve_elem(wybuf_span* span, uint32_t size) {
  const uint32_t count = static_cast<uint32_t>((static_cast<uint64_t>(span->length) << kWybufPageShift) / size);
  const uint64_t base = wybuf_span_base(span);
  span->elem = nullptr;
  for (uint32_t k = 0; k < count; ++k) {
    void* elem = reinterpret_cast<void*>(base + static_cast<uint64_t>(k) * size);
    wybuf_next(elem) = span->elem;
    span->elem = elem;
  }
  span->count = span->free = count;
  span->elem_size = size;
  span->refcnt = static_cast<uint32_t*>(calloc(count, sizeof(uint32_t)));
  if (span->refcnt == nullptr) {
    WYBUF_PANIC_LINE();
    fprintf(stderr, "alloc elem refcnt failed\n");
    abort();
  }
}

// Reads without locks, so the free count is a momentary value while other threads allocate.
void wybuf_page_info_dump(FILE* out) {
  if (out == nullptr) out = stderr;
  fprintf(out, "%s\n", __func__);
  if (__g_cache_map == nullptr) return;
  for (uint32_t i = 0; i < __g_cache_map->total_pages; ++i) {
    const wybuf_page* p = __g_cache_map->pages[i];
    fprintf(out, "page[%d] phys addr: 0x%lx virt addr: 0x%lx\n", i, static_cast<unsigned long>(p->phys),
            static_cast<unsigned long>(p->virt));
  }
  fprintf(out, "total page cnt: %lu, free: %lu\n", static_cast<unsigned long>(__g_cache_map->total_pages),
          static_cast<unsigned long>(__g_cache_map->free_pages));
}

void wybuf_page_heap_dump(FILE* out) {
  if (out == nullptr) out = stderr;
  fprintf(out, "%s\n", __func__);
  if (__g_cache_map == nullptr) return;
  for (uint32_t n = 1; n <= kWybufMaxSpanPages; ++n) {
    // The lock keeps nodes from being unlinked during the walk. The status is read without the
    // span lock and may show a span that is just being taken.
    __g_cache_map->list_locks[n].lock();
    int i = 0;
    for (wybuf_list* node = __g_cache_map->lists[n].next; node != &__g_cache_map->lists[n]; node = node->next) {
      const wybuf_span* span = SpanOf(node);
      fprintf(out, "i:%d span start %u, length: %u status:%u\n", i++, span->start, span->length, span->status);
    }
    __g_cache_map->list_locks[n].unlock();
  }
}

}  // namespace zelbo::tolm::network::ustk
