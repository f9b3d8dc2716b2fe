// The allocator of registered message buffers. Once the transport has
// started, every IOSlice block is a transport buffer (network/transport/
// buf.h), taken without locks from a buffer domain of the calling thread's
// own: only a domain's owner may take from it or put back into it.
//
// Every thread that allocates owns a domain id: a network thread from its
// attach (alloc::ThreadInitialize), any other thread from its first
// allocation (with a warning). Each id has one return queue for the life of
// the process. A buffer freed on a thread that does not own its domain (any
// thread: one with another id, one without any, one shut down) is pushed to
// that queue; the owner puts it back when it next polls or allocates. A
// thread taking an id first puts back what earlier owners of the id left in
// its queue (those of the present pool only: see BufQueue). A thread
// gives its id back when it detaches (ThreadShutdown) or exits, whichever
// comes first; after that it allocates nothing.
//
// The buffers reach the transport only through BufInterface; while none is
// installed, frees wait in the owners' queues and allocations fail.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
struct qx_buf_t;
struct qx_buf_stats_t;
}

namespace zelbo::tolm::network::protocol {

// The IOSlice handle allocator: the buffer's data address, with the
// qx_buf_t in *handle; null (handle untouched) when the thread has no
// domain or its domain has no room. size: 1 to UINT32_MAX - 1.
void* AllocateBuf(size_t size, void** handle);
// A handle from AllocateBuf, on any thread; null is ignored.
void FreeBuf(void* handle);
// The transport's buffer statistics into *stats (its chunk bitmap and usage
// are logged); the form without a record only logs.
void DumpBuf(qx_buf_stats_t* stats);
void DumpBuf();

namespace alloc {

struct BufQueue;

// One per thread. Trivially destructible on purpose: IOSlice blocks are
// still freed by other thread-local destructors at thread exit, after any
// destructor of this record would have run.
struct TlsRdma {
  int domain_id = -1;       // -1 none yet, the id owned, -2 shut down (final for that start)
  uint64_t shut_start = 0;  // the library start the thread shut down under
  bool exited = false;      // shut down by the thread's exit: final for good
  BufQueue* q = nullptr;    // the owned id's return queue (kept by the queue map)
  int64_t used_bytes = 0;   // bytes of this owner's buffers not yet put back
  uint32_t generation = 0;  // this ownership of the id, in each buffer's tag

  qx_buf_t* alloc_buf(size_t size);
  void free_buf(qx_buf_t* buf);
  void free_local_buf(qx_buf_t* buf);
  // Pushes the buffer to the return queue of `domain`.
  static void free_domain_buf(int domain, qx_buf_t* buf);
};
// Local-exec, as perf_logger (network/counter/perf.h).
extern thread_local TlsRdma tls_rdma [[gnu::tls_model("local-exec")]];

// Takes a domain for the calling network thread: 0, or -1 (it has one
// already, has shut down under the current start of the library or by its
// exit, or no id is left). A lazy taker's first allocation follows the
// same rule.
int ThreadInitialize();
// A new start of the library: threads shut down under an earlier one may
// attach again.
void NewStart();
// Puts back the buffers other threads returned to this one.
void ThreadTick();
// Drops the thread's IOSlice block cache, puts back what is queued, gives
// the id back; the thread is shut down.
void ThreadShutdown();
// Takes a domain id and the id's queue: 0, or -1 as ThreadInitialize.
// io_thread: the caller is a network thread attaching.
int init_tls_domain_id(bool io_thread);

// Buffers waiting in the return queue of `domain` (statistics, tests); -1
// when the id never had a queue.
int64_t QueuedBufs(int domain);
// Buffers the queue of `domain` dropped because the pool they came from was
// torn down before they were put back; -1 when the id never had a queue.
int64_t DroppedBufs(int domain);

}  // namespace alloc
}  // namespace zelbo::tolm::network::protocol
