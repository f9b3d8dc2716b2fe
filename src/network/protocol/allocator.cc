#include "network/protocol/allocator.h"

#include <atomic>
#include <boost/lockfree/queue.hpp>
#include <climits>
#include <libcuckoo/cuckoohash_map.hh>
#include <memory>

#include "common/buffer/ioslice.h"
#include "network/interface.h"
#include "network/transport/buf.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::network::protocol {

namespace alloc {

namespace {
constexpr size_t kQueueNodes = 1024;
}  // namespace

// Lock-free for any number of pushing threads; only the id's owner pops.
// Grows by a node per push once the preallocated ones are used up.
//
// A queue outlives the pool its buffers came from: a buffer parked for an
// id nobody owns waits for the id's next owner, and the transport may have
// torn the pool down and set it up again meanwhile (a stop and a start of
// the library in one process). Such a buffer's chunk belongs to the new
// pool, maybe lent anew, and its descriptor may describe another buffer
// now: each entry keeps the pool generation it was parked under, and one
// of an earlier generation is dropped, never put back.
struct BufQueue {
  struct Entry {
    qx_buf_t* buf;
    uint64_t pool_generation;
  };

  BufQueue() : bufs(kQueueNodes) {}

  void Push(qx_buf_t* buf) {
    queued.fetch_add(1);
    bufs.push(Entry{buf, qx_buf_pool_generation()});
  }
  // The next buffer of the present pool; entries of earlier pools are
  // dropped on the way.
  qx_buf_t* Pop() {
    Entry e{};
    while (bufs.pop(e)) {
      queued.fetch_sub(1);
      if (e.pool_generation == qx_buf_pool_generation()) return e.buf;
      dropped.fetch_add(1);
    }
    return nullptr;
  }

  boost::lockfree::queue<Entry> bufs;
  // Entries dropped because their pool was gone (statistics, tests).
  std::atomic<int64_t> dropped{0};
  std::atomic<int64_t> queued{0};  // never below what the queue holds
  // Raised by every new owner of the id: buffers of an earlier ownership
  // are told apart by their tag when they come back.
  // Written by the owner only, under the id's ownership; read by an earlier
  // owner to learn that the id went on (see Stale).
  std::atomic<uint32_t> generation{0};
};

namespace {

using BufQueueMap = libcuckoo::cuckoohash_map<int, std::shared_ptr<BufQueue>>;

// Never destroyed: blocks are still freed while the process ends.
BufQueueMap& g_rdma_buf_map() {
  static auto* map = new BufQueueMap();
  return *map;
}

// Starts of the library in this process; a shut-down thread is kept out
// for the rest of its start only.
std::atomic<uint64_t> g_starts{0};

uint64_t Tag(uint32_t generation, int domain) { return (uint64_t{generation} << 32) | static_cast<uint32_t>(domain); }
int TagDomain(uint64_t tag) { return static_cast<int>(static_cast<uint32_t>(tag)); }
uint32_t TagGeneration(uint64_t tag) { return static_cast<uint32_t>(tag >> 32); }

// Runs the shut-down steps when a thread that took a domain exits, so that
// ids do not run out as threads come and go.
struct ExitGuard {
  bool armed = false;
  ~ExitGuard() {
    if (!armed) return;
    ThreadShutdown();
    // Blocks freed by later thread-local destructors must not take an id
    // that nothing would give back, whatever start comes meanwhile.
    tls_rdma.exited = true;
  }
};
thread_local ExitGuard exit_guard;

// Puts back everything in the queue.
void Drain(TlsRdma& t) {
  while (qx_buf_t* b = t.q->Pop()) t.free_local_buf(b);
}

// The domain table was made anew since the thread took its id (the
// transport stopped and started, or the process's own buffer area was set
// up again) and another thread took the same id: it is no longer this
// thread's. It is forgotten, not given back (the new owner holds it); the
// thread's buffers of it go to the id's queue like any foreign one.
void ForgetIfStale(TlsRdma& t) {
  if (t.domain_id < 0 || t.q == nullptr || t.q->generation.load(std::memory_order_acquire) == t.generation) return;
  t.domain_id = -1;
  t.q = nullptr;
  t.used_bytes = 0;
}

}  // namespace

thread_local TlsRdma tls_rdma;

qx_buf_t* TlsRdma::alloc_buf(size_t size) {
  TOLM_ASSERT(domain_id >= 0);
  BufInterface* bufs = BufInterface::Get();
  if (domain_id < 0 || bufs == nullptr) return nullptr;
  const uint64_t user_tag = Tag(generation, domain_id);
  qx_buf_t* buf = bufs->GetBuf(domain_id, static_cast<uint32_t>(size), user_tag);
  if (buf != nullptr) {
    TOLM_ASSERT(buf->len >= size);
    TOLM_ASSERT(buf->user_tag == user_tag);
    used_bytes += buf->len;
  }
  return buf;
}

void TlsRdma::free_buf(qx_buf_t* buf) {
  const int buf_domain = TagDomain(buf->user_tag);
  TOLM_ASSERT(buf_domain >= 0);
  if (buf_domain < 0) return;
  // Without a buffer interface nothing can be put back now: the owner's
  // queue keeps it, also when the owner is this thread.
  if (buf_domain == domain_id && BufInterface::Get() != nullptr) {
    free_local_buf(buf);
    return;
  }
  // Another thread's, or an id this thread no longer owns (shut down, or
  // never had one): the owner puts it back.
  free_domain_buf(buf_domain, buf);
}

void TlsRdma::free_local_buf(qx_buf_t* buf) {
  TOLM_ASSERT(buf);
  if (buf == nullptr) return;
  const uint32_t n = buf->len;
  const bool ours = TagGeneration(buf->user_tag) == generation;
  BufInterface::Get()->PutBuf(buf);
  // A buffer an earlier owner of the id left behind was never counted here.
  if (ours) used_bytes -= n;
}

void TlsRdma::free_domain_buf(int domain, qx_buf_t* buf) {
  std::shared_ptr<BufQueue> buf_q;
  const bool found = g_rdma_buf_map().find(domain, buf_q);
  TOLM_ASSERT(found && "Invalid domain");
  TOLM_ASSERT(buf_q);
  if (buf_q == nullptr) return;
  buf_q->Push(buf);
}

int init_tls_domain_id(bool io_thread) {
  TlsRdma& t = tls_rdma;
  ForgetIfStale(t);
  if (t.domain_id >= 0) return -1;
  // Shut down is final within a start (a new start may attach the thread
  // again, or see it allocate lazily), and for good once the thread exits.
  if (t.domain_id == -2 && (t.exited || t.shut_start == g_starts.load(std::memory_order_acquire))) return -1;
  BufInterface* bufs = BufInterface::Get();
  if (bufs == nullptr) return -1;
  const int id = bufs->AllocDomainId();
  if (id < 0) return -1;
  if (io_thread) TOLM_ASSERT(tls_rdma.q == nullptr);
  t.domain_id = id;
  // Only the id's owner adds its queue, so find-then-insert does not race.
  std::shared_ptr<BufQueue> q;
  if (!g_rdma_buf_map().find(id, q)) {
    q = std::make_shared<BufQueue>();
    g_rdma_buf_map().insert(id, q);
  }
  t.q = q.get();  // the map keeps it
  t.generation = q->generation.fetch_add(1) + 1;
  t.used_bytes = 0;
  // Earlier owners' buffers carry the same id: putting them back is ours now.
  Drain(t);
  exit_guard.armed = true;
  return 0;
}

int ThreadInitialize() { return init_tls_domain_id(true); }

void NewStart() { g_starts.fetch_add(1, std::memory_order_acq_rel); }

void ThreadTick() {
  TlsRdma& t = tls_rdma;
  ForgetIfStale(t);
  if (t.used_bytes <= 0) return;
  if (t.q == nullptr || BufInterface::Get() == nullptr) return;
  Drain(t);
}

void ThreadShutdown() {
  TlsRdma& t = tls_rdma;
  ForgetIfStale(t);
  if (t.domain_id < 0) return;
  // The thread's cached blocks are its own buffers: they go back while the
  // domain is still its own and the buffer memory is still there (it goes
  // with the library's stop, which follows the threads' detach).
  common::ioslice::remove_tls_block_chain();
  BufInterface* bufs = BufInterface::Get();
  if (bufs != nullptr) {
    if (t.q != nullptr) Drain(t);
    bufs->FreeDomainId(t.domain_id);
  }
  // The queue stays in the map: later frees of this thread's buffers still
  // find it, and the id's next owner puts them back.
  t.q = nullptr;
  t.domain_id = -2;
  t.shut_start = g_starts.load(std::memory_order_acquire);
}

int64_t QueuedBufs(int domain) {
  std::shared_ptr<BufQueue> q;
  if (!g_rdma_buf_map().find(domain, q)) return -1;
  return q->queued.load();
}

int64_t DroppedBufs(int domain) {
  std::shared_ptr<BufQueue> q;
  if (!g_rdma_buf_map().find(domain, q)) return -1;
  return q->dropped.load();
}

}  // namespace alloc

void* AllocateBuf(size_t size, void** handle) {
  TOLM_ASSERT(size > 0);
  TOLM_ASSERT(size < UINT32_MAX);
  if (size == 0 || size >= UINT32_MAX) return nullptr;
  alloc::TlsRdma& t = alloc::tls_rdma;
  alloc::ForgetIfStale(t);
  if (t.domain_id < 0) {
    if (alloc::init_tls_domain_id(false) != 0) {
      TLOG_ERROR(network_logger, "failed to init tls domain id: {}", t.domain_id);
      return nullptr;
    }
    TOLM_ASSERT(t.domain_id >= 0);
    TLOG_WARN(network_logger, "alloc buf in non-io thread, domain id: {}", t.domain_id);
  } else {
    alloc::ThreadTick();
  }
  qx_buf_t* buf = t.alloc_buf(size);
  *handle = buf;
  return buf != nullptr ? buf->addr : nullptr;
}

void FreeBuf(void* handle) {
  if (handle == nullptr) return;
  alloc::ForgetIfStale(alloc::tls_rdma);
  alloc::tls_rdma.free_buf(static_cast<qx_buf_t*>(handle));
}

void DumpBuf(qx_buf_stats_t* stats) {
  if (BufInterface* bufs = BufInterface::Get(); bufs != nullptr) bufs->DumpBuf(stats);
}

void DumpBuf() {
  qx_buf_stats_t stats{};
  DumpBuf(&stats);
}

}  // namespace zelbo::tolm::network::protocol
