// Packet memory from the DMA buffer allocator: its areas registered as the
// packet framework's external memory and mapped for the ports, packet pools
// whose objects lie in allocator buffers, and one free call that takes any
// address inside a packet of those pools (the zero-copy receive path gives
// payload back that way) or an allocator buffer.
#pragma once

#include <cstdint>

#include "network/ustk/wybuf/wybuf.h"

struct rte_mempool;
struct rte_mbuf;

namespace zelbo::tolm::network::ustk {

// The most DMA-backed pools; one more is refused.
inline constexpr int kWybufMaxPools = 256;

// The memory of one DMA-backed pool.
struct wybuf_pool_area {
  uint32_t length;
  uint32_t obj_size;  // object header + element + trailer
  uint32_t hdr_size;  // the mbuf starts this far into an object
  void* addr;
  uint32_t flags;
  char name[32];
};

// Sets the allocator up over `total` bytes with wytcp_wybuf_options over
// the system's files. 0 or -1.
int wytcp_wybuf_init(uint64_t total, const char* hugepage_dir);
// The allocator's options for `total` bytes into `out`, the system files
// taken from `base`, for the framework's I/O address mode `iova_va` (true:
// IOVA as VA): without a directory, no hugetlbfs in `base.mount_table` and
// IOVA as VA, the areas are memory files whose addresses are their virtual
// ones (virtual devices only, said once); otherwise hugepages. With IOVA as
// physical addresses the directory (null: "/dev/hugepages") must be on
// hugetlbfs, whose pages alone are as contiguous as the areas' addresses
// claim: otherwise a line names it and the answer is -1.
int wytcp_wybuf_options(uint64_t total, const char* hugepage_dir, const wybuf_options& base, bool iova_va,
                        wybuf_options* out);
// The same over explicit allocator options (tests).
int wytcp_wybuf_init_with(const wybuf_options& options);
// Tests only: no pool recorded and the memory-file notice not yet given, as
// in a process that never set the allocator up (wybuf_test_reset undoes the
// allocator itself).
void wytcp_wybuf_test_reset();
// Registers the areas as external memory, physically contiguous areas as one
// run, and maps each run for DMA on the ports whose device name `allow`
// holds (all ports when null). A port whose device does no DMA mapping is
// skipped with a notice. 0 or -1.
int wytcp_wybuf_post_init(const char* allow);

// A packet pool of n elements of `elt_size` bytes (mbuf header included)
// over one allocator buffer, every object at a multiple of its size. Null
// on failure, also when the pool table is full.
rte_mempool* wytcp_wybuf_mempool_create(const char* name, uint32_t n, uint32_t elt_size, uint32_t cache_size);
// Bytes of allocator memory such a pool takes.
uint64_t wytcp_wybuf_mempool_area_size(uint32_t n, uint32_t elt_size);
// 0, or -1 when the table is full.
int wybuf_mempool_add(void* addr, uint32_t length, uint32_t obj_size, uint32_t hdr_size, uint32_t flags,
                      const char* name);
rte_mbuf* wybuf_get_mbuf(const void* addr);
int wybuf_pool_area_count();
const wybuf_pool_area* wybuf_pool_area_at(int i);

void* wytcp_wybuf_malloc(uint32_t size);
// Frees the packet (its whole chain) holding `addr`, else the allocator
// buffer starting at `addr`.
void wytcp_wybuf_free(void* addr);

int wytcp_ext_buf_register(void* va, uint64_t size, uint64_t page_size);
int wytcp_ext_buf_unregister(void* va, uint64_t size);
int wytcp_ext_dma_map(void* va, uint64_t size, uint64_t iova, uint16_t port);
int wytcp_ext_dma_unmap(void* va, uint64_t size, uint64_t iova, uint16_t port);

}  // namespace zelbo::tolm::network::ustk
