#include "network/transport/base/ring.h"

#include <cstdio>
#include <cstdlib>
#include <new>

namespace zelbo::tolm::network::transport {
namespace {

uint32_t RingSizeFor(unsigned count) {
  // All bits up to count's highest set bit, plus one: strictly above count.
  uint32_t v = count;
  v |= v >> 1;
  v |= v >> 2;
  v |= v >> 4;
  v |= v >> 8;
  v |= v >> 16;
  return v + 1;
}

}  // namespace

void* qx_alloc_ring_aligned(uint64_t size, unsigned alignment) {
  if (alignment != 0 && (alignment & (alignment - 1)) != 0) {
    std::printf("%s(): Invalid alignment: %u\n", __func__, alignment);
    return nullptr;
  }
  if (size > UINT64_MAX - 64) {
    return nullptr;
  }
  uint64_t rounded = size == 0 ? 64 : (size + 63) & ~uint64_t{63};
  // The ring's header keeps its index pairs on 128-byte lines of their own.
  size_t align = alignof(qx_ring) > alignment ? alignof(qx_ring) : alignment;
  rounded = (rounded + align - 1) & ~uint64_t{align - 1};
  return std::aligned_alloc(align, rounded);
}

void qx_ring_init(qx_ring* ring, unsigned count) {
  uint32_t size = RingSizeFor(count);
  ring->flags = 0;
  ring->size = size;
  ring->mask = size - 1;
  ring->capacity = count;
  ring->prod_head.store(0, std::memory_order_relaxed);
  ring->prod_tail.store(0, std::memory_order_relaxed);
  ring->cons_head.store(0, std::memory_order_relaxed);
  ring->cons_tail.store(0, std::memory_order_relaxed);
}

qx_ring* qx_ring_create(unsigned count) {
  // Counts of 2^31 and more have no power of two above them in 32 bits.
  if (count >= (1u << 31)) {
    std::printf("Cannot reserve memory\n");
    return nullptr;
  }
  uint64_t bytes = sizeof(qx_ring) + uint64_t{RingSizeFor(count)} * sizeof(void*);
  void* mem = qx_alloc_ring_aligned(bytes, 64);
  if (mem == nullptr) {
    std::printf("Cannot reserve memory\n");
    return nullptr;
  }
  auto* ring = new (mem) qx_ring;
  qx_ring_init(ring, count);
  return ring;
}

void qx_ring_free(qx_ring* ring) {
  if (ring == nullptr) {
    return;
  }
  ring->~qx_ring();
  std::free(ring);
}

}  // namespace zelbo::tolm::network::transport
