// The rings through which streams pass between the socket API and a core's
// run loop, and the accept queues of listeners.
//
// stream_queue: single producer, single consumer, no lock; the producer
// fills a slot before it publishes the tail, the consumer reads a slot
// before it publishes the head. It holds `size` streams in size + 1 slots.
// internal_stream_queue: used by the run loop alone; exactly `size` slots.
#pragma once

#include <cstdint>

#include "network/ustk/core.h"

namespace zelbo::tolm::network::ustk {

struct stream_queue {
  int size;
  uint32_t head;  // next to dequeue
  uint32_t tail;  // next to fill
  tcp_stream** slots;
};

struct internal_stream_queue {
  tcp_stream** slots;
  int size;
  int head;
  int tail;
  int count;
};

// On the caller's NUMA socket; null when there is no memory.
stream_queue* CreateStreamQueue(int size);
// Null accepted.
void DestroyStreamQueue(stream_queue* queue);
// 0, or -1 after logging when the queue holds `size` streams already.
int StreamEnqueue(stream_queue* queue, tcp_stream* stream);
// Null when empty.
tcp_stream* StreamDequeue(stream_queue* queue);
bool StreamQueueIsEmpty(const stream_queue* queue);
// Takes `stream` out wherever it waits, keeping the others in order; 1 when
// it was there, else 0. Only while nothing dequeues concurrently: the
// accept queues, whose both ends run on the core's thread.
int StreamQueueRemove(stream_queue* queue, tcp_stream* stream);

internal_stream_queue* CreateInternalStreamQueue(int size);
void DestroyInternalStreamQueue(internal_stream_queue* queue);
int StreamInternalEnqueue(internal_stream_queue* queue, tcp_stream* stream);
tcp_stream* StreamInternalDequeue(internal_stream_queue* queue);

}  // namespace zelbo::tolm::network::ustk
