/*
 * Translates virtual addresses to the addresses devices use, through two-level tables with one
 * entry per 2 MiB page. One map counts the registrations of each page; maps with a callback are
 * told when a page gets its first registration or loses its last. Registrations come from the
 * start-up walk, from memory events or from callers, and change the counts under the list lock,
 * while lookups take no lock. wytcp_mem_map_init has to run before wytcp_vtophys_init, because
 * nothing can be registered without the counting map. Where both are needed, the list lock is
 * taken before a map's mutex.
 */
#include "network/ustk/device/ustk_vtophys.h"

#include <pthread.h>
#include <rte_eal.h>
#include <rte_errno.h>
#include <sys/queue.h>

#include <cstdlib>
#include <new>

#include "common/mutex.h"
#include "network/ustk/base/log.h"

namespace zelbo::tolm::network::ustk {

namespace {

constexpr int kTopShift = 30;  // one top entry per GiB
constexpr int kPageShift = 21;
constexpr uint64_t kTopEntries = kUstkMemUserLimit >> kTopShift;
// 30 - 21 leaves 9 bits, so a table has 512 entries, which together cover one GiB.
constexpr uint64_t kEntriesPerTable = 1ULL << (kTopShift - kPageShift);

}  // namespace

// A sparse table with a default for pages never set. Second-level tables appear on the first write
// and stay until the map is freed, so a pointer loaded without a lock is good for as long as the
// map lives.
struct ustk_mem_map {
  // Published with release once filled; read without lock, so the mutex
  // that serialises their creation guards no member.
  uint64_t* top[kTopEntries];
  common::Mutex mutex;
  uint64_t default_translation;
  // Null for a map that only stores values; such a map is never listed. It is called with
  // g_mem_map_list_lock held, so it must not register memory or create or free a map.
  ustk_mem_map_notify_cb notify;
  void* ctx;
  TAILQ_ENTRY(ustk_mem_map) link;
};

namespace {

// Set once at start-up, before any registration.
ustk_mem_map* g_registration_map = nullptr;
ustk_mem_map* g_vtophys_xlat_map = nullptr;
// The maps told of registrations; registrations change under it too.
common::Mutex g_mem_map_list_lock;
TAILQ_HEAD(, ustk_mem_map) g_mem_map_list GUARDED_BY(g_mem_map_list_lock) = TAILQ_HEAD_INITIALIZER(g_mem_map_list);

uint64_t FrameworkVirt2Phy(const void* addr) {
  // Devices use virtual addresses then; physical ones may not be visible.
  if (rte_eal_iova_mode() == RTE_IOVA_VA) return reinterpret_cast<uint64_t>(addr);
  return rte_mem_virt2phy(addr);
}
ustk_virt2phy_fn g_virt2phy = FrameworkVirt2Phy;

// The acquire pairs with the release store in ustk_mem_map_get_map_1gb: whoever sees the table
// also sees its default entries. The address must be below kUstkMemUserLimit, or the index leaves
// the array.
uint64_t* TableOf(const ustk_mem_map* map, uint64_t vaddr) {
  return __atomic_load_n(&map->top[vaddr >> kTopShift], __ATOMIC_ACQUIRE);
}
// The page within its GiB: 0x40200000 is page 513 overall, which is entry 1 of the table at top
// index 1.
uint64_t IndexOf(uint64_t vaddr) { return (vaddr >> kPageShift) & (kEntriesPerTable - 1); }
bool PageAligned(uint64_t v) { return (v & (kUstkMemPage - 1)) == 0; }

// The second-level table of `vaddr`, created filled with the default.
uint64_t* ustk_mem_map_get_map_1gb(ustk_mem_map* map, uint64_t vaddr) {
  uint64_t* table = TableOf(map, vaddr);
  if (table != nullptr) return table;
  common::MutexLock lock(map->mutex);
  // Looked up again, as another thread may have created the table while this one waited for the
  // mutex.
  table = map->top[vaddr >> kTopShift];
  if (table == nullptr) {
    table = static_cast<uint64_t*>(malloc(kEntriesPerTable * sizeof(uint64_t)));
    if (table == nullptr) {
      USTK_LOG(kUstkLogError, "allocation failed\n");
    } else {
      // Every entry is filled before the pointer is published, or a reader without the lock could
      // see uninitialised values.
      for (uint64_t i = 0; i < kEntriesPerTable; ++i) table[i] = map->default_translation;
      __atomic_store_n(&map->top[vaddr >> kTopShift], table, __ATOMIC_RELEASE);
    }
  }
  return table;
}

// Writes the pages of [vaddr, vaddr + len); `step` advances the value.
int SetPages(ustk_mem_map* map, uint64_t vaddr, uint64_t len, uint64_t value, uint64_t step) {
  // Translations grow with the address and use a step of one page; counts and defaults use 0. When
  // a table cannot be allocated the result is -12, and the pages before it keep their new value.
  for (uint64_t page = vaddr; page < vaddr + len; page += kUstkMemPage, value += step) {
    uint64_t* table = ustk_mem_map_get_map_1gb(map, page);
    if (table == nullptr) {
      USTK_LOG(kUstkLogError, "could not get %p map\n", reinterpret_cast<void*>(page));
      return -12;
    }
    __atomic_store_n(&table[IndexOf(page)], value, __ATOMIC_RELAXED);
  }
  return 0;
}

// The argument checks of setting and clearing; `op` names the operation.
bool MapRangeValid(const char* op, uint64_t vaddr, uint64_t len) {
  if (vaddr >= kUstkMemUserLimit) {
    USTK_LOG(kUstkLogError, "invalid usermode virtual address %lu\n", vaddr);
    return false;
  }
  // A length of 0 counts as aligned and passes; the loop in SetPages then writes nothing.
  if (!PageAligned(vaddr) || !PageAligned(len)) {
    USTK_LOG(kUstkLogError, "invalid %s parameters, vaddr=%lu len=%ju\n", op, vaddr, static_cast<uintmax_t>(len));
    return false;
  }
  return true;
}

// The same for registration, whose lines print the address as a pointer.
bool RegisterRangeValid(const char* op, const void* vaddr, size_t len) {
  const auto v = reinterpret_cast<uint64_t>(vaddr);
  if (v >= kUstkMemUserLimit) {
    USTK_LOG(kUstkLogError, "invalid usermode virtual address %p\n", vaddr);
    return false;
  }
  if (!PageAligned(v) || !PageAligned(len)) {
    USTK_LOG(kUstkLogError, "invalid %s parameters, vaddr=%p len=%ju\n", op, vaddr, static_cast<uintmax_t>(len));
    return false;
  }
  return true;
}

// Replays the registered runs to `map` (under the registration map's mutex).
void ustk_mem_map_notify_walk(ustk_mem_map* map, ustk_mem_map_notify_action action)
    EXCLUSIVE_LOCKS_REQUIRED(g_mem_map_list_lock) {
  ustk_mem_map* reg = g_registration_map;
  if (reg == nullptr) return;
  // Keeps new tables out of the registration map during the walk. The callback may still create
  // tables, since it takes the mutex of its own map and not this one.
  common::MutexLock lock(reg->mutex);
  uint64_t run_start = 0;
  uint64_t run_len = 0;
  // Reports the current run, if there is one. The page size is given as 0 because the counts do
  // not tell with which size a page was registered.
  auto flush = [&] {
    if (run_len != 0) map->notify(map->ctx, map, action, reinterpret_cast<void*>(run_start), run_len, 0);
    run_len = 0;
  };
  // Only a gap ends a run, so one that fills the end of a table goes on into the next GiB.
  for (uint64_t t = 0; t < kTopEntries; ++t) {
    const uint64_t* table = reg->top[t];
    if (table == nullptr) {
      flush();
      continue;
    }
    for (uint64_t i = 0; i < kEntriesPerTable; ++i) {
      if (table[i] == 0) {
        flush();
        continue;
      }
      if (run_len == 0) run_start = (t << kTopShift) | (i << kPageShift);
      run_len += kUstkMemPage;
    }
  }
  flush();
}

// Tells every listed map about a run; the first failure's result.
int NotifyAll(ustk_mem_map_notify_action action, uint64_t start, uint64_t len, uint64_t page_size)
    EXCLUSIVE_LOCKS_REQUIRED(g_mem_map_list_lock) {
  if (len == 0) return 0;
  ustk_mem_map* map;
  TAILQ_FOREACH(map, &g_mem_map_list, link) {
    const int rc = map->notify(map->ctx, map, action, reinterpret_cast<void*>(start), len, page_size);
    if (rc != 0) return rc;
  }
  return 0;
}

// Raises (`delta` 1) or lowers (-1) the count of each page; pages whose
// registration changes form runs, which the listed maps are told.
int ChangeRegistration(uint64_t vaddr, uint64_t len, uint64_t page_size, int delta)
    EXCLUSIVE_LOCKS_REQUIRED(g_mem_map_list_lock) {
  const ustk_mem_map_notify_action action = delta > 0 ? USTK_MEM_MAP_NOTIFY_REGISTER : USTK_MEM_MAP_NOTIFY_UNREGISTER;
  // A page changes its registration when its count goes from 0 or to 0.
  const uint64_t edge = delta > 0 ? 0 : 1;
  uint64_t run_start = vaddr;
  uint64_t run_len = 0;
  // Registering three pages with counts 0, 1 and 0 makes them 1, 2 and 1 and reports two runs, the
  // first page and the third. The middle page was registered before, so it only splits them.
  for (uint64_t page = vaddr; page < vaddr + len; page += kUstkMemPage) {
    const uint64_t count = ustk_mem_map_translate(g_registration_map, page);
    // The -1 becomes the largest unsigned value, and adding it wraps round to count - 1.
    // wytcp_mem_unregister has made sure that no count is 0.
    if (SetPages(g_registration_map, page, kUstkMemPage, count + static_cast<uint64_t>(delta), 0) != 0) return -12;
    if (count == edge) {
      run_len += kUstkMemPage;
      continue;
    }
    const int rc = NotifyAll(action, run_start, run_len, page_size);
    if (rc != 0) return rc;
    run_start = page + kUstkMemPage;
    run_len = 0;
  }
  return NotifyAll(action, run_start, run_len, page_size);
}

}  // namespace

ustk_mem_map* ustk_mem_map_alloc(uint64_t default_translation, ustk_mem_map_notify_cb notify, void* ctx) {
  // The parentheses zero the object, so all top entries start as null.
  auto* map = new (std::nothrow) ustk_mem_map();
  if (map == nullptr) return nullptr;
  map->default_translation = default_translation;
  map->notify = notify;
  map->ctx = ctx;
  // Held across both the replay and the listing: a registration in between would otherwise be
  // missed by the new map or reported to it twice.
  common::MutexLock lock(g_mem_map_list_lock);
  if (notify != nullptr) {
    ustk_mem_map_notify_walk(map, USTK_MEM_MAP_NOTIFY_REGISTER);
    TAILQ_INSERT_TAIL(&g_mem_map_list, map, link);
  }
  return map;
}

void ustk_mem_map_free(ustk_mem_map** pmap) {
  if (pmap == nullptr || *pmap == nullptr) return;
  ustk_mem_map* map = *pmap;
  {
    common::MutexLock lock(g_mem_map_list_lock);
    if (map->notify != nullptr) {
      // The callback hears that each registered run is gone while the map can still be used; after
      // the removal it gets no more calls.
      ustk_mem_map_notify_walk(map, USTK_MEM_MAP_NOTIFY_UNREGISTER);
      TAILQ_REMOVE(&g_mem_map_list, map, link);
    }
  }
  // Lookups take no lock, so no other thread may still be using the map here.
  for (uint64_t t = 0; t < kTopEntries; ++t) free(map->top[t]);
  delete map;
  *pmap = nullptr;
}

int ustk_mem_map_set_translation(ustk_mem_map* map, uint64_t vaddr, uint64_t len, uint64_t translation) {
  if (map == nullptr || !MapRangeValid(__func__, vaddr, len)) return -22;
  return SetPages(map, vaddr, len, translation, kUstkMemPage);
}

int ustk_mem_map_clear_translation(ustk_mem_map* map, uint64_t vaddr, uint64_t len) {
  if (map == nullptr || !MapRangeValid(__func__, vaddr, len)) return -22;
  return SetPages(map, vaddr, len, map->default_translation, 0);
}

uint64_t ustk_mem_map_translate(const ustk_mem_map* map, uint64_t vaddr) {
  if (vaddr >= kUstkMemUserLimit) {
    USTK_LOG(kUstkLogError, "invalid usermode virtual address %p\n", reinterpret_cast<void*>(vaddr));
    return map->default_translation;
  }
  const uint64_t* table = TableOf(map, vaddr);
  if (table == nullptr) return map->default_translation;
  return __atomic_load_n(&table[IndexOf(vaddr)], __ATOMIC_RELAXED);
}

int wytcp_mem_register(void* vaddr, size_t len, uint64_t page_size) {
  if (!RegisterRangeValid(__func__, vaddr, len)) return -22;
  common::MutexLock lock(g_mem_map_list_lock);
  return g_registration_map == nullptr ? -22 : ChangeRegistration(reinterpret_cast<uint64_t>(vaddr), len, page_size, 1);
}

int wytcp_mem_unregister(void* vaddr, size_t len, uint64_t page_size) {
  if (!RegisterRangeValid(__func__, vaddr, len)) return -22;
  const auto start = reinterpret_cast<uint64_t>(vaddr);
  common::MutexLock lock(g_mem_map_list_lock);
  int rc = g_registration_map == nullptr ? -22 : 0;
  // All pages are checked before any count changes, so a range with one unregistered page is
  // refused as a whole.
  for (uint64_t page = start; rc == 0 && page < start + len; page += kUstkMemPage) {
    if (ustk_mem_map_translate(g_registration_map, page) == 0) rc = -22;
  }
  if (rc == 0) rc = ChangeRegistration(start, len, page_size, -1);
  return rc;
}

// Keeps a translation map in step with the registrations. A page size of 0 means that the sender
// does not know it; each 2 MiB page is then looked up on its own.
int wytcp_vtophys_notify(void*, ustk_mem_map* map, ustk_mem_map_notify_action action, void* vaddr, size_t len,
                         uint64_t page_size) {
  const auto start = reinterpret_cast<uint64_t>(vaddr);
  if (start >= kUstkMemUserLimit) {
    USTK_LOG(kUstkLogError, "invalid usermode virtual address %p\n", vaddr);
    return -22;
  }
  USTK_LOG(kUstkLogWarning, "vaddr %lx \tlen %lu \tpage_size 0x%lx \thugepage_sz 0x%lx\n", start, len, page_size,
           page_size != 0 ? page_size : kUstkMemPage);
  if (page_size == 0) page_size = kUstkMemPage;
  if (page_size % kUstkMemPage != 0) {
    USTK_LOG(kUstkLogError, "invalid %s page size for vaddr=%p len=%ju page_size=0x%lx\n", __func__, vaddr,
             static_cast<uintmax_t>(len), page_size);
    return -22;
  }
  if (start % page_size != 0 || len % page_size != 0) {
    USTK_LOG(kUstkLogError, "invalid %s parameters, vaddr=%p len=%ju\n", __func__, vaddr, static_cast<uintmax_t>(len));
    return -22;
  }
  // One lookup serves a whole page of the given size: for a 1 GiB page a single physical address
  // fills 512 entries.
  for (uint64_t page = start; page < start + len; page += page_size) {
    if (action == USTK_MEM_MAP_NOTIFY_UNREGISTER) {
      const int rc = ustk_mem_map_clear_translation(map, page, page_size);
      if (rc != 0) return rc;
      continue;
    }
    if (action != USTK_MEM_MAP_NOTIFY_REGISTER) continue;
    auto* p = reinterpret_cast<void*>(page);
    uint64_t phys = g_virt2phy(p);
    if (phys == 0) {
      // Not faulted in yet: touch it and ask again.
      (void)*static_cast<volatile const uint8_t*>(p);
      phys = g_virt2phy(p);
    }
    if (phys == kUstkTranslationUnknown) {
      USTK_LOG(kUstkLogError, "could not get phys addr for %p\n", p);
      return -14;
    }
    // The entries within a larger page are counted up from its first address, and wytcp_vtophys
    // adds the offset within 2 MiB, so both addresses have to start on a page boundary.
    if (phys % page_size != 0) {
      USTK_LOG(kUstkLogError, "invalid paddr 0x%lx - must be %lx aligned\n", phys, page_size - 1);
      return -22;
    }
    const int rc = ustk_mem_map_set_translation(map, page, page_size, phys);
    if (rc != 0) return rc;
  }
  return 0;
}

uint64_t wytcp_vtophys(const void* addr) {
  const ustk_mem_map* map = __atomic_load_n(&g_vtophys_xlat_map, __ATOMIC_ACQUIRE);
  const auto v = reinterpret_cast<uint64_t>(addr);
  const uint64_t t = map != nullptr ? ustk_mem_map_translate(map, v) : kUstkTranslationUnknown;
  // Entries hold the start of a page: for 0x40201234 the entry of 0x40200000 is read and 0x1234
  // added.
  if (t != kUstkTranslationUnknown) return t + (v & (kUstkMemPage - 1));
  // When devices use virtual addresses, framework memory needs no entry. This also answers for
  // segments left out of the walk because their pages are too small.
  if (v < kUstkMemUserLimit && rte_eal_iova_mode() == RTE_IOVA_VA && rte_mem_virt2memseg(addr, nullptr) != nullptr) {
    return v;
  }
  return kUstkTranslationUnknown;
}

int wytcp_mem_map_init() {
  if (g_registration_map != nullptr) return 0;
  // The default 0 means not registered. Without a callback the map is not listed, so it is not
  // told of the changes it records itself.
  g_registration_map = ustk_mem_map_alloc(0, nullptr, nullptr);
  if (g_registration_map == nullptr) {
    USTK_LOG(kUstkLogError, "memory registration map allocation failed\n");
    return -1;
  }
  return 0;
}

// A result of 0 lets the walk go on and any other ends it, so segments with small pages are
// counted and passed over rather than reported as errors.
int wytcp_memseg_register_cb(const rte_memseg_list* msl, const rte_memseg* ms, void* arg) {
  if (msl->page_sz < kUstkMemPage) {
    if (arg != nullptr) ++*static_cast<unsigned*>(arg);
    return 0;
  }
  return wytcp_mem_register(ms->addr, ms->len, msl->page_sz);
}

void wytcp_mem_event_cb(rte_mem_event event, const void* addr, size_t len, void*) {
  void* start = const_cast<void*>(addr);
  if (event == RTE_MEM_EVENT_ALLOC) {
    const rte_memseg_list* msl = rte_mem_virt2memseg_list(addr);
    if (msl == nullptr || msl->page_sz < kUstkMemPage) return;
    wytcp_mem_register(start, len, 0);
    // Registered memory stays: the framework must not hand it back.
    const auto* end = static_cast<const char*>(addr) + len;
    // The flag belongs to a segment, so the step is the framework's page size, which may be more
    // than 2 MiB.
    for (const char* p = static_cast<const char*>(addr); p < end; p += msl->page_sz) {
      rte_memseg* ms = rte_mem_virt2memseg(p, msl);
      if (ms != nullptr) ms->flags |= RTE_MEMSEG_FLAG_DO_NOT_FREE;
    }
  } else if (event == RTE_MEM_EVENT_FREE) {
    wytcp_mem_unregister(start, len, 0);
  }
}

int wytcp_vtophys_init() {
  if (__atomic_load_n(&g_vtophys_xlat_map, __ATOMIC_ACQUIRE) != nullptr) return 0;
  ustk_mem_map* map = ustk_mem_map_alloc(kUstkTranslationUnknown, wytcp_vtophys_notify, nullptr);
  if (map == nullptr) {
    USTK_LOG(kUstkLogError, "vtophys map allocation failed\n");
    return -1;
  }
  __atomic_store_n(&g_vtophys_xlat_map, map, __ATOMIC_RELEASE);
  // Registered before the walk, so memory that arrives once the walk has passed is not missed. The
  // framework answers ENOTSUP when its memory is fixed at start-up and EEXIST when the callback is
  // already there; neither is worth an error line.
  if (rte_mem_event_callback_register("wytcp", wytcp_mem_event_cb, nullptr) != 0 && rte_errno != ENOTSUP &&
      rte_errno != EEXIST) {
    USTK_LOG(kUstkLogError, "failed to register memory event callback, errno %d\n", rte_errno);
  }
  unsigned skipped = 0;
  rte_memseg_walk(wytcp_memseg_register_cb, &skipped);
  if (skipped != 0) {
    USTK_LOG(kUstkLogNotice, "vtophys: %u memory segments with pages below 2 MiB left out\n", skipped);
  }
  return 0;
}

// Pages keep the translation they got when registered, so a new function only counts for later
// registrations. Null brings back the framework's lookup.
void wytcp_vtophys_set_virt2phy(ustk_virt2phy_fn fn) { g_virt2phy = fn != nullptr ? fn : FrameworkVirt2Phy; }

void wytcp_vtophys_test_reset() {
  // Taken out first, so that no memory event reaches the maps while they are being freed.
  rte_mem_event_callback_unregister("wytcp", nullptr);
  ustk_mem_map* xlat = __atomic_exchange_n(&g_vtophys_xlat_map, nullptr, __ATOMIC_ACQ_REL);
  // Dropped without the unregistration walk: the registrations go with it.
  if (xlat != nullptr) {
    {
      common::MutexLock lock(g_mem_map_list_lock);
      TAILQ_REMOVE(&g_mem_map_list, xlat, link);
    }
    for (uint64_t t = 0; t < kTopEntries; ++t) free(xlat->top[t]);
    delete xlat;
  }
  // This map has no callback and goes without a walk. The pointer becomes null, so the next
  // wytcp_mem_map_init starts with fresh counts.
  ustk_mem_map_free(&g_registration_map);
  g_virt2phy = FrameworkVirt2Phy;
}

}  // namespace zelbo::tolm::network::ustk
