/*
 * Two fixed-capacity rings of stream pointers, each a zeroed DPDK allocation for the record and
 * another for its slots. The lock-free ring tells full from empty by leaving one slot unused:
 * enqueue writes only the tail, dequeue only the head, and each reads the other's index with
 * acquire to match its release store. The run-loop ring keeps a plain count instead, so it needs
 * no spare slot but must stay on one thread. Neither ring looks behind the pointers or owns the
 * streams, so destroying a queue leaves the streams still in it alone.
 */
#include "network/ustk/tcp/tcp_stream_queue.h"

#include <rte_lcore.h>
#include <rte_malloc.h>

#include "network/ustk/base/log.h"

namespace zelbo::tolm::network::ustk {

namespace {

// The slot after `i` of a ring of size + 1 slots.
uint32_t RingNext(const stream_queue* q, uint32_t i) { return i == static_cast<uint32_t>(q->size) ? 0 : i + 1; }

// A zeroed record of `Ring` named `name` with `slots` zeroed slots (their
// allocation named `slots_name`) on the caller's NUMA socket, or null.
template <typename Ring>
Ring* NewRing(const char* name, const char* slots_name, int size, size_t slots) {
  // The callers have already turned size into a slot count, so zero and negatives are refused
  // here, before that count reaches the allocator.
  if (size <= 0) return nullptr;
  const int socket = static_cast<int>(rte_socket_id());
  auto* q = static_cast<Ring*>(rte_zmalloc_socket(name, sizeof(Ring), 0, socket));
  if (q == nullptr) return nullptr;
  q->slots = static_cast<tcp_stream**>(rte_zmalloc_socket(slots_name, sizeof(tcp_stream*) * slots, 0, socket));
  if (q->slots == nullptr) {
    rte_free(q);
    return nullptr;
  }
  q->size = size;
  return q;
}

template <typename Ring>
void FreeRing(Ring* q) {
  if (q == nullptr) return;
  rte_free(q->slots);
  rte_free(q);
}

}  // namespace

stream_queue* CreateStreamQueue(int size) {
  // With size 3 the slots are 0 to 3 and the ring is full at three entries, which leaves head ==
  // tail to mean empty and nothing else.
  return NewRing<stream_queue>("sq", "sq", size, static_cast<size_t>(size) + 1);
}

void DestroyStreamQueue(stream_queue* queue) { FreeRing(queue); }

int StreamEnqueue(stream_queue* queue, tcp_stream* stream) {
  const uint32_t tail = queue->tail;
  const uint32_t next = RingNext(queue, tail);
  if (next == __atomic_load_n(&queue->head, __ATOMIC_ACQUIRE)) {
    USTK_LOG(kUstkLogError, "Exceed capacity of stream queue!\n");
    return -1;
  }
  queue->slots[tail] = stream;
  // Release order makes the slot's content visible to a consumer that sees the new tail; published
  // earlier, the consumer could read a stale pointer.
  __atomic_store_n(&queue->tail, next, __ATOMIC_RELEASE);
  return 0;
}

tcp_stream* StreamDequeue(stream_queue* queue) {
  const uint32_t head = queue->head;
  if (head == __atomic_load_n(&queue->tail, __ATOMIC_ACQUIRE)) return nullptr;
  tcp_stream* stream = queue->slots[head];
  __atomic_store_n(&queue->head, RingNext(queue, head), __ATOMIC_RELEASE);
  return stream;
}

bool StreamQueueIsEmpty(const stream_queue* queue) {
  return __atomic_load_n(&queue->head, __ATOMIC_ACQUIRE) == __atomic_load_n(&queue->tail, __ATOMIC_ACQUIRE);
}

int StreamQueueRemove(stream_queue* queue, tcp_stream* stream) {
  if (queue == nullptr) return 0;
  const uint32_t tail = queue->tail;
  uint32_t i = queue->head;
  while (i != tail && queue->slots[i] != stream) i = RingNext(queue, i);
  if (i == tail) return 0;
  // Close the gap: every later entry moves one slot towards the head.
  for (uint32_t next = RingNext(queue, i); next != tail; i = next, next = RingNext(queue, next)) {
    queue->slots[i] = queue->slots[next];
  }
  // The loop leaves i on the slot the last entry vacated. With a, b, c in slots 0 to 2 and tail 3,
  // removing a moves b to 0 and c to 1, and the tail becomes 2.
  __atomic_store_n(&queue->tail, i, __ATOMIC_RELEASE);
  return 1;
}

internal_stream_queue* CreateInternalStreamQueue(int size) {
  return NewRing<internal_stream_queue>("sq_int", nullptr, size, static_cast<size_t>(size));
}

void DestroyInternalStreamQueue(internal_stream_queue* queue) { FreeRing(queue); }

int StreamInternalEnqueue(internal_stream_queue* queue, tcp_stream* stream) {
  if (queue->count >= queue->size) {
    USTK_LOG(kUstkLogError, "[WARNING] Queue overflow. Set larger queue size! count: %d, size: %d\n", queue->count,
             queue->size);
    return -1;
  }
  queue->slots[queue->tail] = stream;
  queue->tail = queue->tail + 1 == queue->size ? 0 : queue->tail + 1;
  ++queue->count;
  return 0;
}

tcp_stream* StreamInternalDequeue(internal_stream_queue* queue) {
  if (queue->count <= 0) return nullptr;
  tcp_stream* stream = queue->slots[queue->head];
  queue->head = queue->head + 1 == queue->size ? 0 : queue->head + 1;
  --queue->count;
  return stream;
}

}  // namespace zelbo::tolm::network::ustk
