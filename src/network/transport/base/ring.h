// qx_ring: a bounded lock-free ring of pointers for any number of producers
// and consumers. Indices run freely and are reduced with the mask; the
// producer pair and the consumer pair sit on cache lines of their own.
//
// Enqueue: single, or bulk of exactly n (all or none). Dequeue: single, or
// bulk of up to n (as many as are there). Nothing blocks: a full or empty
// ring is reported by the call. A producer waits only for producers that
// reserved earlier slots to publish, a consumer likewise.
#pragma once

#include <sched.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zelbo::tolm::network::transport {

struct qx_ring {
  uint32_t flags = 0;
  uint32_t size = 0;      // a power of two
  uint32_t mask = 0;      // size - 1
  uint32_t capacity = 0;  // entries it may hold
  alignas(128) std::atomic<uint32_t> prod_head{0};
  std::atomic<uint32_t> prod_tail{0};
  alignas(128) std::atomic<uint32_t> cons_head{0};
  std::atomic<uint32_t> cons_tail{0};

  // The slots follow the header.
  void** slots() { return reinterpret_cast<void**>(this + 1); }
};

// A ring for `count` entries (size: the smallest power of two above count),
// or null after printing "Cannot reserve memory".
qx_ring* qx_ring_create(unsigned count);
void qx_ring_init(qx_ring* ring, unsigned count);
void qx_ring_free(qx_ring* ring);
// `size` bytes rounded up to 64; null for an alignment that is neither 0
// nor a power of two (printed) or an oversized request.
void* qx_alloc_ring_aligned(uint64_t size, unsigned alignment);

inline uint32_t qx_ring_count(const qx_ring* r) {
  uint32_t n = (r->prod_tail.load(std::memory_order_acquire) - r->cons_tail.load(std::memory_order_acquire)) & r->mask;
  return n < r->capacity ? n : r->capacity;
}

inline uint32_t qx_ring_free_count(const qx_ring* r) {
  return r->capacity + r->cons_tail.load(std::memory_order_acquire) - r->prod_head.load(std::memory_order_acquire);
}

namespace ring_internal {

inline void Pause() { __builtin_ia32_pause(); }

// Reserves exactly n (fixed) or up to n slots of one side; `room` gives
// what that side may take from a head value. Returns the count reserved.
template <typename Room>
inline uint32_t Reserve(std::atomic<uint32_t>& head, uint32_t n, bool fixed, uint32_t* from, Room room) {
  uint32_t h = head.load(std::memory_order_relaxed);
  for (;;) {
    uint32_t avail = room(h);
    uint32_t k = n;
    if (avail < n) {
      if (fixed || avail == 0) {
        return 0;
      }
      k = avail;
    }
    if (head.compare_exchange_weak(h, h + k, std::memory_order_acquire, std::memory_order_relaxed)) {
      *from = h;
      return k;
    }
  }
}

inline uint32_t ReserveProd(qx_ring* r, uint32_t n, bool fixed, uint32_t* head) {
  return Reserve(r->prod_head, n, fixed, head,
                 [r](uint32_t h) { return r->capacity + r->cons_tail.load(std::memory_order_acquire) - h; });
}

inline uint32_t ReserveCons(qx_ring* r, uint32_t n, bool fixed, uint32_t* head) {
  return Reserve(r->cons_head, n, fixed, head,
                 [r](uint32_t c) { return r->prod_tail.load(std::memory_order_acquire) - c; });
}

// Waits for the earlier reservers of this side to publish; the acquire makes
// their slot accesses part of what this publication releases. A reserver that
// lost its CPU holds everyone behind it: past a few hundred pauses the
// waiter yields, so that it can run again.
inline void Publish(std::atomic<uint32_t>& tail, uint32_t from, uint32_t to) {
  for (uint32_t spins = 0; tail.load(std::memory_order_acquire) != from; ++spins) {
    if (spins < 256) {
      Pause();
    } else {
      sched_yield();
    }
  }
  tail.store(to, std::memory_order_release);
}

}  // namespace ring_internal

// 0, or -1 when the ring is full.
inline int qx_ring_enqueue(qx_ring* r, void* obj) {
  uint32_t h;
  if (ring_internal::ReserveProd(r, 1, true, &h) == 0) {
    return -1;
  }
  r->slots()[h & r->mask] = obj;
  ring_internal::Publish(r->prod_tail, h, h + 1);
  return 0;
}

// n when all were enqueued, 0 when they do not all fit (nothing enqueued).
inline uint32_t qx_ring_enqueue_bulk(qx_ring* r, void* const* objs, uint32_t n) {
  uint32_t h;
  if (n == 0 || ring_internal::ReserveProd(r, n, true, &h) == 0) {
    return 0;
  }
  void** slots = r->slots();
  for (uint32_t i = 0; i < n; ++i) {
    slots[(h + i) & r->mask] = objs[i];
  }
  ring_internal::Publish(r->prod_tail, h, h + n);
  return n;
}

// 0, or -1 when the ring is empty.
inline int qx_ring_dequeue(qx_ring* r, void** obj) {
  uint32_t c;
  if (ring_internal::ReserveCons(r, 1, true, &c) == 0) {
    return -1;
  }
  *obj = r->slots()[c & r->mask];
  ring_internal::Publish(r->cons_tail, c, c + 1);
  return 0;
}

// Up to n entries; the number taken (0 from an empty ring).
inline uint32_t qx_ring_dequeue_burst(qx_ring* r, void** objs, uint32_t n) {
  uint32_t c;
  uint32_t k = n == 0 ? 0 : ring_internal::ReserveCons(r, n, false, &c);
  if (k == 0) {
    return 0;
  }
  void** slots = r->slots();
  for (uint32_t i = 0; i < k; ++i) {
    objs[i] = slots[(c + i) & r->mask];
  }
  ring_internal::Publish(r->cons_tail, c, c + k);
  return k;
}

}  // namespace zelbo::tolm::network::transport
