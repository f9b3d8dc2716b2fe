// Virtual-to-physical translation for memory outside the DMA allocator.
//
// A translation map (ustk_mem_map) maps each 2 MiB page of the 48-bit user
// address space to a 64-bit value through sparse two-level tables. Memory
// registration counts, per 2 MiB page, how often a page was registered;
// whenever pages become registered or unregistered, every map that has a
// callback is told, one call per run of consecutive pages. The vtophys map
// is such a map whose callback stores physical addresses; it is fed from
// the packet framework's memory segments and memory events.
//
// Map creation, teardown, registration and unregistration are serialised by
// one process-wide lock; lookups take no lock and may run on any thread.
#pragma once

#include <rte_memory.h>

#include <cstddef>
#include <cstdint>

namespace zelbo::tolm::network::ustk {

inline constexpr uint64_t kUstkMemPage = 1ULL << 21;       // 2 MiB
inline constexpr uint64_t kUstkMemUserLimit = 1ULL << 48;  // first address refused
inline constexpr uint64_t kUstkTranslationUnknown = ~0ULL;

enum ustk_mem_map_notify_action : int {
  USTK_MEM_MAP_NOTIFY_REGISTER = 0,
  USTK_MEM_MAP_NOTIFY_UNREGISTER = 1,
};

struct ustk_mem_map;

// A non-zero result reports failure. `page_size` 0 means 2 MiB.
using ustk_mem_map_notify_cb = int (*)(void* ctx, ustk_mem_map* map, ustk_mem_map_notify_action action, void* vaddr,
                                       size_t len, uint64_t page_size);

// A map whose unset entries read `default_translation`. With a callback it
// first receives a REGISTER call per run of pages registered so far. Null
// when there is no memory.
ustk_mem_map* ustk_mem_map_alloc(uint64_t default_translation, ustk_mem_map_notify_cb notify, void* ctx);
// A map with a callback receives an UNREGISTER call per registered run
// first; *map becomes null. Null pointers are accepted.
void ustk_mem_map_free(ustk_mem_map** map);
// Address and length in whole 2 MiB pages; the translation advances by
// 2 MiB from page to page. 0; -22 for bad arguments; -12 when a table cannot
// be allocated (pages set before stay set).
int ustk_mem_map_set_translation(ustk_mem_map* map, uint64_t vaddr, uint64_t len, uint64_t translation);
int ustk_mem_map_clear_translation(ustk_mem_map* map, uint64_t vaddr, uint64_t len);
// The entry of the address's 2 MiB page, or the default.
uint64_t ustk_mem_map_translate(const ustk_mem_map* map, uint64_t vaddr);

// Address and length in whole 2 MiB pages. 0; -22 for bad arguments (for an
// unregistration also when a page of the range is not registered, with
// nothing changed); else the first non-zero callback result, which ends the
// call with the counts changed so far kept.
int wytcp_mem_register(void* vaddr, size_t len, uint64_t page_size);
int wytcp_mem_unregister(void* vaddr, size_t len, uint64_t page_size);

// The vtophys map's callback. 0; -22 bad arguments; -14 an unknown physical
// address; -12 no memory.
int wytcp_vtophys_notify(void* ctx, ustk_mem_map* map, ustk_mem_map_notify_action action, void* vaddr, size_t len,
                         uint64_t page_size);
// The physical address of `addr`, or all ones when it is not known. Memory
// of the packet framework that is not in the map answers its own address
// while the framework uses virtual addresses for I/O.
uint64_t wytcp_vtophys(const void* addr);

// Once, in this order, after the packet framework's environment is up; the
// maps live for the process. 0, or -1 after logging. Each returns 0 at
// once when its map exists already.
int wytcp_mem_map_init();
int wytcp_vtophys_init();
// Registers one memory segment; segments with pages below 2 MiB are
// skipped (counted in *(unsigned*)arg when arg is set).
int wytcp_memseg_register_cb(const rte_memseg_list* msl, const rte_memseg* ms, void* arg);
void wytcp_mem_event_cb(rte_mem_event event, const void* addr, size_t len, void* arg);

// Where the vtophys callback learns a page's physical address; null
// restores the framework's lookup (tests give their own).
using ustk_virt2phy_fn = uint64_t (*)(const void* addr);
void wytcp_vtophys_set_virt2phy(ustk_virt2phy_fn fn);

// Tests only: undoes both inits as in a process that never made them (the
// maps, every registration and the memory event callback go; the
// framework's lookup is back), so that one test process starts the stack
// case by case. No other thread may use the maps meanwhile.
void wytcp_vtophys_test_reset();

}  // namespace zelbo::tolm::network::ustk
