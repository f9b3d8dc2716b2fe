/*
 * Copies packets from the cores' bursts into per-session rings and writes them to pcap files from
 * one dumper thread. create_pcap_session builds a session and publishes it in g_points, where
 * capture_pkt finds it by direction and the dumper finds it by sweeping the slots.
 * destroy_pcap_session just sets a mark; the dumper then unpublishes the session, waits until no
 * core can hold it, drains the ring once more and frees it. g_pcap_lock ties the session count to
 * the dumper's start and exit, while the packet path takes no lock. init_pcap must run before the
 * first session, and fini_pcap after the cores have stopped.
 */
#include "network/ustk/capture/pkt_capture.h"

#include <fcntl.h>
#include <pcap/pcap.h>
#include <pthread.h>
#include <rte_cycles.h>
#include <rte_lcore.h>
#include <rte_malloc.h>
#include <rte_mbuf.h>
#include <rte_mempool.h>
#include <rte_pdump.h>
#include <rte_ring.h>
#include <sched.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "common/mutex.h"
#include "network/ustk/base/log.h"
#include "network/ustk/config.h"
#include "network/ustk/device/io_module.h"
#include "network/ustk/tcp/lport.h"

namespace zelbo::tolm::network::ustk {

namespace {

// Also the size of the dumper's linear buffer, so the length check in FinishPcap is what keeps its
// copies in bounds.
constexpr uint32_t kPcapSnapLen = 65535;
// A ring size must be a power of two, and a ring made this way holds one entry less: 32767 copies.
constexpr unsigned kPcapRingSize = 32768;
constexpr unsigned kDrainBurst = 32;
// Bounds the array of copies in CaptureBurst; capture_pkt cuts longer bursts to this size.
constexpr unsigned kCaptureBurst = 64;

struct CapturePoint {
  const char* name;
  const char* help;
};
// The index is the capture point number. Slots from 2 to 63 are accepted too, but carry an empty
// name.
constexpr CapturePoint kPoints[] = {
    {"PKT_CAPTURE_DRIVER_TX", "capture pkts at dpdk driver tx side"},
    {"PKT_CAPTURE_DRIVER_RX", "capture pkts at dpdk driver rx side"},
};

// Built by create_pcap_session, filled by the cores and freed by the dumper or by fini_pcap. The
// counters are atomic because several cores may add to them at once.
struct pcap_session {
  rte_mempool* pool;
  rte_ring* ring;
  pcap_t* pcap;
  pcap_dumper_t* dumper;
  uint32_t id;
  // Set by destroy_pcap_session; the dumper acts on it at its next sweep.
  std::atomic<uint32_t> to_destroy;
  pcap_filter filter;
  std::atomic<uint64_t> taken;  // the filter block's count toward the limit
  const char* point_name;
  // Set after pcap_compile succeeds, so bpf_prog is used and freed only when it holds a program.
  uint8_t bpf_on;
  bpf_program bpf_prog;
  std::atomic<uint64_t> captured;
  // Packets that could not be copied, plus copies that found the ring full.
  std::atomic<uint64_t> dropped;
  // Copies taken off the ring but too long for a record. They were already counted in captured
  // when they were queued.
  std::atomic<uint64_t> dropped_ring;
  std::atomic<uint64_t> skipped;
};

// The cores read the points without locks; a session is published whole
// and freed only after a grace period of the cores.
std::atomic<pcap_session*> g_points[kPcapPoints];
std::atomic<uint32_t> g_next_session_id{0};  // never reset: ids over the process's life
// The session count and the dumper's start and end are decided together.
common::Mutex g_pcap_lock;
uint32_t g_session_count GUARDED_BY(g_pcap_lock) = 0;
bool g_dumper_running GUARDED_BY(g_pcap_lock) = false;
bool g_dumper_joinable GUARDED_BY(g_pcap_lock) = false;
// Asks the dumper to exit even though sessions remain; fini_pcap then finishes those itself.
bool g_dumper_stop GUARDED_BY(g_pcap_lock) = false;
// Set under the lock with g_dumper_joinable; who clears that joins the
// thread, outside the lock.
pthread_t g_dumper_tid;
// Wall clock and TSC read together in init_pcap. Packet times are computed from this pair, which
// spares the cores a clock call per packet.
timeval g_start_tv{};
uint64_t g_tsc_hz = 1;
uint64_t g_start_tsc = 0;

// The copy's TSC, in the private area of the session's buffers.
uint64_t* CopyTsc(rte_mbuf* m) { return static_cast<uint64_t*>(rte_mbuf_to_priv(m)); }

// Also undoes a half-built session: members not reached yet are null, and the ring and pool frees
// accept null. The caller must make sure that no core or dumper still uses it.
void ReleaseSession(pcap_session* s) {
  if (s->bpf_on) pcap_freecode(&s->bpf_prog);
  if (s->ring != nullptr) {
    // Queued copies belong to the session's pool, so they go back before the pool is freed.
    void* obj = nullptr;
    while (rte_ring_dequeue(s->ring, &obj) == 0) rte_pktmbuf_free(static_cast<rte_mbuf*>(obj));
  }
  if (s->dumper != nullptr) pcap_dump_close(s->dumper);
  if (s->pcap != nullptr) pcap_close(s->pcap);
  rte_ring_free(s->ring);
  rte_mempool_free(s->pool);
  // The session was placed in rte_zmalloc memory, so it needs an explicit destructor call and
  // rte_free instead of delete.
  s->~pcap_session();
  rte_free(s);
}

// Whether m is an IPv4 TCP packet, not a fragment, whose addresses and
// ports match. Read in place: the packet is never changed.
bool MatchTuple(const rte_mbuf* m, const pcap_filter& f) {
  const uint32_t len = rte_pktmbuf_data_len(m);
  // 14 bytes of Ethernet and 20 of IPv4 make 34, the least needed to read both addresses; 33 is
  // one short.
  if (len <= 33) return false;
  const auto* p = rte_pktmbuf_mtod(m, const uint8_t*);
  // The EtherType must follow the two MAC addresses directly, so a frame with a VLAN tag still in
  // its data does not match.
  if (p[12] != 0x08 || p[13] != 0x00) return false;
  const uint8_t* ip = p + 14;
  // The header length counts 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes, 0x46 gives
  // 24.
  const uint32_t ihl = (ip[0] & 0x0F) * 4u;
  if (ip[9] != 6) return false;
  uint16_t frag = 0;
  memcpy(&frag, ip + 6, 2);
  // The mask covers the more-fragments bit (0x2000) and the 13-bit offset (0x1FFF). Don't-fragment
  // (0x4000) lies outside it, so such packets pass.
  if ((rte_be_to_cpu_16(frag) & 0x3FFF) != 0) return false;
  // The ports too must lie in the first segment.
  if (len - 14 < ihl + 4) return false;
  uint32_t src = 0, dst = 0;
  uint16_t sport = 0, dport = 0;
  // memcpy because the fields may be unaligned. The values stay in network order, as the filter's
  // are.
  memcpy(&src, ip + 12, 4);
  memcpy(&dst, ip + 16, 4);
  memcpy(&sport, ip + ihl, 2);
  memcpy(&dport, ip + ihl + 2, 2);
  return (f.src_ip == 0 || f.src_ip == src) && (f.dst_ip == 0 || f.dst_ip == dst) &&
         (f.src_port == 0 || f.src_port == sport) && (f.dst_port == 0 || f.dst_port == dport);
}

// A copy of m in the pool's buffers, segment by segment; null on failure.
rte_mbuf* CopyPacket(rte_mempool* pool, const rte_mbuf* m) {
  // Until the end, first owns the chain built so far, so one free of it undoes a partial copy.
  rte_mbuf* first = nullptr;
  rte_mbuf* last = nullptr;
  for (const rte_mbuf* seg = m; seg != nullptr; seg = seg->next) {
    rte_mbuf* c = rte_pktmbuf_alloc(pool);
    if (c == nullptr) {
      rte_pktmbuf_free(first);
      return nullptr;
    }
    const uint32_t room = rte_pktmbuf_tailroom(c);
    // The pool's data room is configurable, so a segment may be larger than a buffer; the whole
    // packet is then given up.
    if (seg->data_len > room) {
      USTK_LOG(kUstkLogError, "User mempool: insufficient data_len of mbuf: %u, %u\n", room, seg->data_len);
      rte_pktmbuf_free(c);
      rte_pktmbuf_free(first);
      return nullptr;
    }
    c->port = seg->port;
    c->vlan_tci = seg->vlan_tci;
    c->vlan_tci_outer = seg->vlan_tci_outer;
    c->hash = seg->hash;
    c->tx_offload = seg->tx_offload;
    // The bytes now lie in the copy's own buffer. With the external flag kept, freeing the copy
    // would try to detach a buffer it never had.
    c->ol_flags = seg->ol_flags & ~RTE_MBUF_F_EXTERNAL;
    c->packet_type = seg->packet_type;
    c->data_len = seg->data_len;
    c->pkt_len = seg->data_len;
    memcpy(rte_pktmbuf_mtod(c, void*), rte_pktmbuf_mtod(seg, const void*), seg->data_len);
    if (first == nullptr) {
      first = c;
    } else {
      last->next = c;
    }
    last = c;
  }
  if (first != nullptr) {
    // The loop gave each copy the lengths of its own segment; the head must describe the whole
    // chain, since the dumper reads pkt_len and nb_segs from it.
    first->nb_segs = m->nb_segs;
    first->pkt_len = m->pkt_len;
  }
  return first;
}

// Writes what the cores queued.
void FinishPcap(pcap_session* s) {
  // Static per thread because 64 KiB is a lot for a stack. Both the dumper and the thread running
  // fini_pcap get here.
  static thread_local uint8_t linear[kPcapSnapLen];
  rte_mbuf* burst[kDrainBurst];
  while (!rte_ring_empty(s->ring)) {
    // The single-consumer dequeue is allowed because fini_pcap joins the dumper before it drains a
    // ring itself.
    const unsigned n = rte_ring_sc_dequeue_burst(s->ring, reinterpret_cast<void**>(burst), kDrainBurst, nullptr);
    for (unsigned i = 0; i < n; ++i) {
      rte_mbuf* c = burst[i];
      if (c->pkt_len > kPcapSnapLen) {
        USTK_LOG(kUstkLogError, "mbuf %u len exceeds the maximum len\n", c->pkt_len);
        rte_pktmbuf_free(c);
        s->dropped_ring.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      const uint8_t* bytes = rte_pktmbuf_mtod(c, const uint8_t*);
      // A pcap record needs contiguous bytes, so chained segments are joined first; a single
      // segment is written from where it lies.
      if (c->nb_segs > 1) {
        uint32_t at = 0;
        for (const rte_mbuf* seg = c; seg != nullptr; seg = seg->next) {
          memcpy(linear + at, rte_pktmbuf_mtod(seg, const void*), seg->data_len);
          at += seg->data_len;
        }
        bytes = linear;
      }
      pcap_pkthdr hdr{};
      hdr.caplen = c->pkt_len;
      hdr.len = c->pkt_len;
      // Cycles since init_pcap become whole seconds plus a rest in microseconds. With a start of
      // 10 s 700000 us and d worth 2.5 s, this gives 12 s and 1200000 us, which the carry below
      // turns into 13 s 200000 us.
      const uint64_t d = *CopyTsc(c) - g_start_tsc;
      hdr.ts.tv_sec = g_start_tv.tv_sec + static_cast<time_t>(d / g_tsc_hz);
      hdr.ts.tv_usec = g_start_tv.tv_usec + static_cast<suseconds_t>(static_cast<double>(d % g_tsc_hz) * 1000000.0 /
                                                                     static_cast<double>(g_tsc_hz));
      if (hdr.ts.tv_usec > 999999) {
        hdr.ts.tv_sec += 1;
        hdr.ts.tv_usec -= 1000000;
      }
      pcap_dump(reinterpret_cast<u_char*>(s->dumper), &hdr, bytes);
      rte_pktmbuf_free(c);
    }
    // Flushed once per burst of up to 32 records, so the file on disk keeps close to the capture.
    pcap_dump_flush(s->dumper);
  }
}

// Pins the calling thread, so it has to run on the dumper itself. Failure, including the -1 of a
// caller with no preference, is logged and the thread runs unpinned.
void BindCpu(int32_t cpu) {
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (cpu < 0 || cpu >= online) {
    USTK_LOG(kUstkLogError, "cpu number %d exceeds %zu\n", cpu, static_cast<size_t>(online));
    USTK_LOG(kUstkLogWarning, "failed to bind dumper to cpu %d, performance may be degraded\n", cpu);
    return;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (pthread_setaffinity_np(pthread_self(), sizeof(set), &set) != 0) {
    USTK_LOG(kUstkLogWarning, "failed to bind dumper to cpu %d, performance may be degraded\n", cpu);
  }
}

void* DumperThread(void* arg) {
  {
    // create_pcap_session holds this lock while it starts the thread. Waiting here means the new
    // session is already counted, so the exit test below cannot see zero too early.
    common::MutexLock lock(g_pcap_lock);
    USTK_LOG(kUstkLogNotice, "pkt capture thread running, number sessions:%u\n", g_session_count);
  }
  BindCpu(static_cast<int32_t>(reinterpret_cast<intptr_t>(arg)));
  for (;;) {
    for (int point = 0; point < kPcapPoints; ++point) {
      pcap_session* s = g_points[point].load(std::memory_order_acquire);
      if (s != nullptr) {
        // Drains at each sweep, marked for destruction or not; the cores go on queuing meanwhile.
        FinishPcap(s);
        if (s->to_destroy.load(std::memory_order_acquire) != 0) {
          // Unpublish first, then wait: after this store no core can pick the session up, and the
          // wait covers those that already had.
          g_points[point].store(nullptr, std::memory_order_release);
          USTK_LOG(kUstkLogNotice, "pcap: captured:%lu dropped:%lu for session:%d\n",
                   static_cast<unsigned long>(s->captured.load()),
                   static_cast<unsigned long>(s->dropped.load() + s->dropped_ring.load()), static_cast<int>(s->id));
          // No core reads the session once each has ended a loop turn.
          pal_rcu_wait(&g_worker_rcu_lock);
          // Cores may have queued copies between the first drain and the end of the wait; without
          // this pass they would be missing from the file.
          FinishPcap(s);
          USTK_LOG(kUstkLogNotice, "destory session ps:%p\n", static_cast<void*>(s));
          ReleaseSession(s);
          common::MutexLock lock(g_pcap_lock);
          // Counted down after the release, so once the count reaches zero the file is already
          // closed.
          --g_session_count;
        }
      }
      common::MutexLock lock(g_pcap_lock);
      if (g_session_count == 0 || g_dumper_stop) {
        // Cleared under the same lock as the count was read, so a concurrent create either is
        // counted before this test or sees false and starts a new thread.
        g_dumper_running = false;
        lock.unlock();
        USTK_LOG(kUstkLogNotice, "no pcap sessions, exit...\n");
        return nullptr;
      }
    }
    // There is no wake-up from the cores: the thread polls and merely gives way between sweeps.
    sched_yield();
  }
}

}  // namespace

int init_pcap() {
  for (auto& p : g_points) p.store(nullptr, std::memory_order_relaxed);
  {
    common::MutexLock lock(g_pcap_lock);
    g_session_count = 0;
    g_dumper_stop = false;
  }
  gettimeofday(&g_start_tv, nullptr);
  g_start_tsc = rte_get_tsc_cycles();
  // At least 1, since FinishPcap divides by it.
  g_tsc_hz = std::max<uint64_t>(rte_get_tsc_hz(), 1);
  if (rte_pdump_init() < 0) {
    USTK_LOG(kUstkLogError, "failed to init pdump\n");
    return -1;
  }
  return 0;
}

void fini_pcap() {
  bool join = false;
  {
    common::MutexLock lock(g_pcap_lock);
    // The lock is given up again before the join, because the dumper needs it to read the flag.
    g_dumper_stop = true;
    join = g_dumper_joinable;
    g_dumper_joinable = false;
  }
  if (join) pthread_join(g_dumper_tid, nullptr);
  // The cores no longer run: the sessions go without a grace period, each
  // file written to its end.
  for (auto& p : g_points) {
    pcap_session* s = p.exchange(nullptr);
    if (s == nullptr) continue;
    // Also writes what was still queued when the dumper stopped; sessions never marked by destroy
    // end here too.
    FinishPcap(s);
    ReleaseSession(s);
  }
  common::MutexLock lock(g_pcap_lock);
  g_session_count = 0;
  rte_pdump_uninit();
}

// Builds the session in private, publishes it last and starts the dumper if none runs. The slot is
// checked here but filled at the end, so calls must come one at a time from the control thread.
int32_t create_pcap_session(uint32_t point, const char* file, const pcap_filter* filter, int32_t cpu,
                            const char* bpf_text) {
  if (file == nullptr || file[0] == '\0' || point >= kPcapPoints || filter == nullptr) {
    USTK_LOG(kUstkLogError, "invalid argument\n");
    return -1;
  }
  if (g_points[point].load(std::memory_order_acquire) != nullptr) {
    USTK_LOG(kUstkLogError, "capture point %d already active\n", static_cast<int>(point));
    return -1;
  }
  void* mem = rte_zmalloc("pcap_session", sizeof(pcap_session), 0);
  if (mem == nullptr) {
    USTK_LOG(kUstkLogError, "failed to allocate session\n");
    return -1;
  }
  // Starts with null pointers and zero counters, which lets ReleaseSession clean up after a
  // failure at any step below.
  auto* s = new (mem) pcap_session();
  bool ok = false;
  do {
    s->pcap = pcap_open_dead(DLT_EN10MB, kPcapSnapLen);
    if (s->pcap == nullptr) {
      USTK_LOG(kUstkLogError, "failed to create pcap context\n");
      break;
    }
    // Never an existing file, nor through a symbolic link; only we read it.
    const int fd = open(file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    FILE* fp = fd >= 0 ? fdopen(fd, "w") : nullptr;
    // When fdopen fails the descriptor is still ours to close.
    if (fp == nullptr && fd >= 0) close(fd);
    s->dumper = fp != nullptr ? pcap_dump_fopen(s->pcap, fp) : nullptr;
    if (s->dumper == nullptr) {
      if (fp != nullptr) fclose(fp);
      USTK_LOG(kUstkLogError, "failed to create pcap dumper\n");
      break;
    }
    // Named by the session id: the pool's ring adds a prefix of its own, and
    // both names are short (an address of framework memory above 2^44, as
    // under some address layouts, made them too long).
    s->id = g_next_session_id.fetch_add(1);
    char name[32];
    snprintf(name, sizeof(name), "pcap-session-%u", static_cast<unsigned>(s->id));
    const auto count = static_cast<unsigned>(CONFIG.pcap_pool_size);
    // A mempool wants its cache to be at most 512 and clearly smaller than the pool: 512 buffers
    // get a cache of 256. The 8 private bytes per buffer hold the time that CopyTsc points at.
    s->pool = rte_pktmbuf_pool_create(name, count, std::min(512u, count / 2), sizeof(uint64_t),
                                      static_cast<uint16_t>(CONFIG.pcap_data_room), static_cast<int>(rte_socket_id()));
    if (s->pool == nullptr) {
      USTK_LOG(kUstkLogError, "failed to create pcap mbuf pool\n");
      break;
    }
    // Several cores may enqueue at once, but one thread at a time dequeues.
    s->ring = rte_ring_create(name, kPcapRingSize, static_cast<int>(rte_socket_id()), RING_F_SC_DEQ);
    if (s->ring == nullptr) {
      USTK_LOG(kUstkLogError, "failed to create pcap ring buffer\n");
      break;
    }
    s->filter = *filter;
    s->taken.store(0);
    s->point_name = point < std::size(kPoints) ? kPoints[point].name : "";
    if (bpf_text != nullptr) {
      if (pcap_compile(s->pcap, &s->bpf_prog, bpf_text, 1, 0) != 0) {
        USTK_LOG(kUstkLogError, "failed to compile tcpdump str\n");
        break;
      }
      s->bpf_on = 1;
    }
    ok = true;
  } while (false);
  if (!ok) {
    ReleaseSession(s);
    return -1;
  }
  // Taken before publishing, as the session then becomes the dumper's to free.
  const int32_t id = static_cast<int32_t>(s->id);
  common::MutexLock lock(g_pcap_lock);
  g_points[point].store(s, std::memory_order_release);
  if (!g_dumper_running) {
    // The old thread may have decided to exit without being joined yet. Joining under the lock
    // cannot deadlock: it cleared g_dumper_running and released the lock for the last time before
    // we got here.
    if (g_dumper_joinable) pthread_join(g_dumper_tid, nullptr);
    g_dumper_joinable = false;
    g_dumper_stop = false;
    const int err = pthread_create(&g_dumper_tid, nullptr, DumperThread, reinterpret_cast<void*>(intptr_t{cpu}));
    if (err != 0) {
      USTK_LOG(kUstkLogError, "failed to create dumper thread\n");
      // Cores may have seen the session since it was published, so the same order applies as in
      // the dumper: unpublish, wait, release.
      g_points[point].store(nullptr, std::memory_order_release);
      pal_rcu_wait(&g_worker_rcu_lock);
      ReleaseSession(s);
      return -1;
    }
    pthread_setname_np(g_dumper_tid, "ustk_pcap_dump");
    g_dumper_running = true;
    g_dumper_joinable = true;
  }
  // Still under the lock, so a running dumper cannot test the count between the publishing and
  // this step.
  ++g_session_count;
  return id;
}

// Returns before the file is complete: the dumper still has to drain and close it. Points are
// searched by session id, not by point number.
int32_t destroy_pcap_session(int32_t id) {
  if (id < 0) {
    USTK_LOG(kUstkLogError, "invalid session id:%d\n", id);
    return -1;
  }
  for (auto& p : g_points) {
    pcap_session* s = p.load(std::memory_order_acquire);
    if (s != nullptr && s->id == static_cast<uint32_t>(id)) {
      s->to_destroy.store(1, std::memory_order_release);
      return 0;
    }
  }
  USTK_LOG(kUstkLogError, "session %d not found\n", id);
  return -1;
}

namespace {

// One burst's copies, queued in one ring burst.
void CaptureBurst(pcap_session* s, rte_mbuf** pkts, unsigned n) {
  rte_mbuf* copies[kCaptureBurst];
  unsigned k = 0;
  const pcap_filter& f = s->filter;
  for (unsigned i = 0; i < n; ++i) {
    rte_mbuf* m = pkts[i];
    // A cheap early exit before the filters run; the reservation below is what enforces the limit.
    if (f.count_limited && s->taken.load(std::memory_order_relaxed) >= f.count) continue;
    if (f.tuple_filter && !MatchTuple(m, f)) continue;
    if (s->bpf_on) {
      pcap_pkthdr hdr{};
      hdr.caplen = rte_pktmbuf_data_len(m);
      hdr.len = hdr.caplen;
      if (pcap_offline_filter(&s->bpf_prog, &hdr, rte_pktmbuf_mtod(m, const u_char*)) == 0) continue;
    }
    // Several cores may fill one session: a place under the limit is
    // reserved before the copy.
    if (f.count_limited) {
      uint64_t t = s->taken.load(std::memory_order_relaxed);
      // With a limit of 10 and taken at 9, two cores may both read 9. One moves it to 10; the
      // other's exchange fails and reloads t as 10, so it skips the packet.
      while (t < f.count && !s->taken.compare_exchange_weak(t, t + 1, std::memory_order_relaxed)) {
      }
      if (t >= f.count) continue;
    } else {
      s->taken.fetch_add(1, std::memory_order_relaxed);
    }
    rte_mbuf* c = CopyPacket(s->pool, m);
    if (c == nullptr) {
      // Gives the reserved place back, so a later packet can still fill the limit.
      if (f.count_limited) s->taken.fetch_sub(1, std::memory_order_relaxed);
      s->dropped.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    *CopyTsc(c) = rte_get_tsc_cycles();
    copies[k++] = c;
  }
  if (k == 0) return;
  // May take fewer than k when the ring is nearly full. The rest are freed here, as the ring now
  // owns just the first queued.
  const unsigned queued = rte_ring_mp_enqueue_burst(s->ring, reinterpret_cast<void**>(copies), k, nullptr);
  s->captured.fetch_add(queued, std::memory_order_relaxed);
  for (unsigned i = queued; i < k; ++i) rte_pktmbuf_free(copies[i]);
  if (queued < k) s->dropped.fetch_add(k - queued, std::memory_order_relaxed);
}

}  // namespace

// The session pointer is loaded once and not kept after the return, which is what the dumper's
// grace period relies on.
void capture_pkt(uint16_t, uint16_t, rte_mbuf** pkts, uint16_t n, int direction) {
  if (direction < 0 || direction >= kPcapPoints) return;
  pcap_session* s = g_points[direction].load(std::memory_order_acquire);
  if (s == nullptr) return;
  // A burst of 150 goes out as 64, 64 and 22. The index is wider than n, so it cannot wrap near
  // 65535.
  for (unsigned at = 0; at < n; at += kCaptureBurst)
    CaptureBurst(s, pkts + at, std::min<unsigned>(kCaptureBurst, n - at));
}

void list_all_caps(ustk_jsonrpc_request* request) {
  ustk_json_write_ctx* w = ustk_jsonrpc_begin_result(request);
  if (w == nullptr) {
    USTK_LOG(kUstkLogError, "failed to get json object\n");
    return;
  }
  ustk_json_write_array_begin(w);
  // The id reported is the point number that create_pcap_session accepts.
  for (size_t i = 0; i < std::size(kPoints); ++i) {
    ustk_json_write_object_begin(w);
    ustk_json_write_named_int32(w, "id", static_cast<int32_t>(i));
    ustk_json_write_named_string(w, "name", kPoints[i].name);
    ustk_json_write_named_string(w, "help", kPoints[i].help);
    ustk_json_write_object_end(w);
  }
  ustk_json_write_array_end(w);
  ustk_jsonrpc_end_result(request, w);
}

void list_all_sessions(ustk_jsonrpc_request* request) {
  ustk_json_write_ctx* w = ustk_jsonrpc_begin_result(request);
  if (w == nullptr) {
    USTK_LOG(kUstkLogError, "failed to get json object\n");
    return;
  }
  ustk_json_write_array_begin(w);
  for (auto& p : g_points) {
    const pcap_session* s = p.load(std::memory_order_acquire);
    if (s == nullptr) continue;
    ustk_json_write_object_begin(w);
    ustk_json_write_named_uint32(w, "id", s->id);
    ustk_json_write_named_string(w, "capture point", s->point_name);
    // Read one by one while the cores keep adding, so the numbers of one reply need not add up
    // exactly.
    ustk_json_write_named_uint64(w, "captured", s->captured.load());
    ustk_json_write_named_uint64(w, "dropped", s->dropped.load());
    ustk_json_write_named_uint64(w, "dropped ring", s->dropped_ring.load());
    ustk_json_write_named_uint64(w, "skipped", s->skipped.load());
    ustk_json_write_object_end(w);
  }
  ustk_json_write_array_end(w);
  ustk_jsonrpc_end_result(request, w);
}

// False also means that the files of destroyed sessions are closed, since the dumper exits after
// releasing them.
bool pcap_dumper_running() {
  common::MutexLock lock(g_pcap_lock);
  return g_dumper_running;
}

}  // namespace zelbo::tolm::network::ustk
