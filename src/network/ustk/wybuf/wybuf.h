// wybuf: the allocator of memory that network adapters read and write
// directly. Every buffer lies in a fixed virtual window over large areas
// (hugepages, or memfd files for virtual devices), is physically contiguous
// from its first to its last byte, and has a physical address known at
// once. Buffers of up to 2 MiB come from per-thread caches over a central
// cache of size classes; larger ones (up to 512 MiB) are whole runs of
// 64 KiB pages.
//
// wybuf_init runs once, before any other call; afterwards every call may
// come from any thread. There is no teardown (tests have one:
// wybuf_test_reset).
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

namespace zelbo::tolm::network::ustk {

inline constexpr uint64_t WYBUF_VA_BASE = 0x666600000000ULL;
inline constexpr uint32_t WYBUF_F_NOFREE = 1;
inline constexpr uint64_t kWybufGiB = 1ULL << 30;

// Where the areas come from.
enum class WybufAreaSource {
  kHugetlbfs,  // files "<dir>/wybuf_<i>" in the hugepage directory
  kMemfd,      // anonymous memory files, mapped lazily; never attachable
};

// How an area's physical address is learnt.
enum class WybufAddressSource {
  kPagemap,   // the kernel's page map (needs the right to see frame numbers)
  kIdentity,  // physical = virtual: for devices that use virtual addresses
  kTable,     // `phys_table` below, by area in creation order (tests)
};

struct wybuf_options {
  int mode = 0;                        // bit 0: attach to the areas another process set up
  uint64_t total = 0;                  // bytes; a non-zero multiple of 1 GiB
  const char* hugepage_dir = nullptr;  // null: "/dev/hugepages"
  WybufAreaSource areas = WybufAreaSource::kHugetlbfs;
  WybufAddressSource addresses = WybufAddressSource::kPagemap;
  std::vector<uint64_t> phys_table;
  // Map the areas populated (hugetlbfs only; memfd areas never are).
  bool populate = true;
  // Test hooks; the defaults are the system's files.
  const char* mount_table = "/proc/mounts";
  const char* numa_file = "/sys/class/net/eth1/device/numa_node";
  const char* area_file = "/var/run/dpdk/wybuf_conf";
  const char* pagemap = "/proc/self/pagemap";
};

// 0; -1 for a total of 0 or not a multiple of 1 GiB; -2 when the areas or
// the bookkeeping cannot be set up (nothing stays half built).
int wybuf_init(int mode, uint64_t total, const char* hugepage_dir);
int wybuf_init_with(const wybuf_options& options);

// NULL for a size of 0 or above 512 MiB, flags other than 0 and
// WYBUF_F_NOFREE, WYBUF_F_NOFREE on a buffer of 2 MiB or less, or when the
// memory is used up.
void* wybuf_malloc(uint32_t size);
void* wybuf_malloc_flags(uint32_t size, uint32_t flags);
// `addr` must be a buffer's start; freeing what is not allocated aborts.
void wybuf_free(void* addr);

// Reference counters, one per buffer, plain (the stack thread that owns a
// connection takes and drops every reference to its buffers). Any address
// inside a buffer reaches its counter; -1 (all ones) for addresses outside
// allocated buffers, an add at 0xFFFFFFFE or a dec at 0.
uint32_t wybuf_get_refcnt(const void* addr);
uint32_t wybuf_add_refcnt(const void* addr);
uint32_t wybuf_dec_refcnt(const void* addr);

// 0 outside the allocator.
uint64_t wybuf_get_phy(const void* addr);
// Start of the buffer holding `addr`, or NULL.
void* wybuf_addr_aligned(const void* addr);
// Whether [addr, addr + len) lies in the final window.
bool is_wybuf_mem(const void* addr, uint64_t len);

struct wybuf_mem_layout {
  uint64_t virt;
  uint64_t phys;
};
uint16_t wybuf_get_mem_cnt();
// 0, or -1 for n 0, null outputs or n above the area count.
int wybuf_get_mem_layout(wybuf_mem_layout* out, uint32_t n, uint64_t* area_size);

// Dumps to `out` (standard error when null).
void wybuf_hp_info_dump(FILE* out = nullptr);
void wybuf_page_info_dump(FILE* out = nullptr);
void wybuf_page_heap_dump(FILE* out = nullptr);
void wybuf_central_cache_dump(FILE* out = nullptr);
void wybuf_central_cache_dump_n(int class_id, FILE* out = nullptr);
void wybuf_size_map_dump(FILE* out = nullptr);
void wybuf_tc_stats_dump(int flag, FILE* out = nullptr);

}  // namespace zelbo::tolm::network::ustk
