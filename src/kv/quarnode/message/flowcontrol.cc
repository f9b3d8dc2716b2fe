#include "kv/quarnode/message/flowcontrol.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "common/perf_clock/perf_clock.h"
#include "kv/quarnode/conf.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::message::flowcontrol {

namespace {

TrafficCounters g_traffic_counters;
thread_local ThreadControl g_tls_control;
std::atomic<uint64_t (*)()> g_clock{nullptr};

// The global answer is kept this long before the totals are summed again.
constexpr int64_t kGlobalCheckUs = 1000;
constexpr int64_t kGlobalHoldUs = 3000;
// Shares are taken again from the peers' loads this often under control;
// idle peers leave the table this often.
constexpr int64_t kShareRefreshUs = 100;
constexpr int64_t kPruneUs = 1000000;

// The two lanes of a worker, for the requests it received: small ones in
// flight, large ones in flight that came through the gate (not an RDMA
// peer's, which it never holds), since when those have been (the lane
// busy) and until when they wait after the lane was last busy. Released
// from the completing thread.
struct alignas(64) WorkerLanes {
  std::atomic<int32_t> small{0};
  std::atomic<int32_t> large{0};
  std::atomic<int64_t> large_since_us{0};
  std::atomic<int64_t> large_until_us{0};
  std::atomic<int64_t> small_seen_us{0};  // a small request last charged or released
};
std::vector<WorkerLanes> g_lanes;
// A large lane busy longer than this waits no longer than this after it.
constexpr int64_t kMaxLargeWaitUs = 10000;
// The lanes hold this long after the last small request: a peer of small
// requests sends its next one when the last is answered, and meanwhile its
// requests must not queue behind large ones.
constexpr int64_t kSmallLingerUs = 20000;
// The lanes hold only while the worker's time is scarce: its cycles of
// kWorkCycleUs or more (cycles that did work) filled half of the last
// kBusyWindowUs, and until they fill less than a quarter. On a worker that
// waits for its store more than it computes, large requests go on in
// parallel beside small ones.
constexpr int64_t kWorkCycleUs = 20;
constexpr int64_t kBusyWindowUs = 5000;

// The receiving worker's peers, by connection, and the state of its gate.
struct PeerTable {
  absl::flat_hash_map<uint64_t, PeerRef> peers;
  std::vector<PeerLoad*> touched;  // with pending counts, reset at the next poll
  // Entries replaced since the last poll: `touched` may still point at them.
  std::vector<PeerRef> retired;
  bool control = false;   // this poll's IsControl answer
  bool shared = false;    // this poll holds peers at their shares
  int64_t mem_limit = 0;  // qn_fc_thread_inflight_mem (below 1: off)
  // The totals' charged and received bytes reach qn_fc_inflight_mem:
  // summed at most every kGlobalCheckUs.
  bool global_full = false;
  int64_t last_full_check_us = 0;
  int64_t share_mem = kNoShare;
  int64_t share_io = kNoShare;
  int64_t last_share_us = 0;
  int64_t last_prune_us = 0;
  // Requests up to this many bytes are small (0: none).
  int64_t small_limit = 0;
  // This poll holds large requests to the large lane's turn: the worker is
  // busy and has small ones in flight, or had within kSmallLingerUs.
  bool lanes = false;
  bool large_taken = false;  // a large request let through in this poll
  int64_t poll_us = 0;       // this poll's start
  bool busy = false;         // the worker's time is scarce
  int64_t window_us = 0;     // of the busy window so far
  int64_t window_busy_us = 0;
};
thread_local PeerTable t_peers;

TrafficCounters::ThreadCounter* ThreadEntry() {
  const int32_t i = g_tls_control.counter_index;
  if (i < 0 || static_cast<size_t>(i) >= g_traffic_counters.counters.size()) return nullptr;
  return &g_traffic_counters.counters[static_cast<size_t>(i)];
}

uint64_t NowNs() {
  uint64_t (*clock)() = g_clock.load(std::memory_order_relaxed);
  return clock != nullptr ? clock() : common::PerfClock::FioNow();
}

int64_t NowUs() { return static_cast<int64_t>(NowNs() / 1000); }

std::string ShareText(int64_t share) { return share == kNoShare ? "-" : std::to_string(share); }

// The shares from the worker's peers' loads: its own limits, or under the
// totals' control at most what it holds now (a worker holding nothing lets
// one request of each peer in).
void TakeShares(PeerTable& t, const LiveSettings* conf) {
  std::vector<int64_t> mem;
  std::vector<int64_t> io;
  int64_t total_mem = 0;
  int64_t total_io = 0;
  for (const auto& [conn, peer] : t.peers) {
    // What the transport holds of it counts as its load.
    const int64_t m = std::max<int64_t>(peer->inflight_mem.load(std::memory_order_relaxed), 0) + peer->held_mem;
    const int64_t n = std::max<int32_t>(peer->inflight_io.load(std::memory_order_relaxed), 0);
    if (n == 0 && m == 0) continue;
    mem.push_back(m);
    io.push_back(n);
    total_mem += m;
    total_io += n;
  }
  int64_t mem_limit = conf->qn_fc_thread_inflight_mem >= 1 ? conf->qn_fc_thread_inflight_mem : kNoShare;
  int64_t io_limit = conf->qn_fc_thread_inflight_io >= 1 ? conf->qn_fc_thread_inflight_io : kNoShare;
  const size_t peers = mem.size();
  if (g_tls_control.global_control) {
    mem_limit = std::min(mem_limit, total_mem);
    io_limit = std::min(io_limit, total_io);
  }
  t.share_mem = mem_limit == 0 ? 1 : mem_limit == kNoShare ? kNoShare : ShareLevel(std::move(mem), mem_limit);
  t.share_io = io_limit == 0 ? 1 : io_limit == kNoShare ? kNoShare : ShareLevel(std::move(io), io_limit);
  TLOG_LIMIT(slot_logger, info, 10, 1,
             "flow control: worker shares its limits between {} peers: at most {} bytes and {} requests each ({} "
             "bytes and {} requests in flight).",
             peers, ShareText(t.share_mem), ShareText(t.share_io), total_mem, total_io);
}

WorkerLanes* LanesOf(int32_t worker) {
  if (worker < 0 || static_cast<size_t>(worker) >= g_lanes.size()) return nullptr;
  return &g_lanes[static_cast<size_t>(worker)];
}

PeerRef NewPeer(const PeerTable& t) {
  auto p = std::make_shared<PeerLoad>();
  p->worker = g_tls_control.counter_index;
  p->small_limit = t.small_limit;
  return p;
}

void Prune(PeerTable& t) {
  absl::erase_if(t.peers, [](const auto& entry) {
    const PeerRef& p = entry.second;
    return p.use_count() == 1 && p->inflight_io.load(std::memory_order_relaxed) == 0 &&
           p->inflight_mem.load(std::memory_order_relaxed) == 0 && p->pending_io == 0 && p->held_mem == 0;
  });
}

// The worker's charged and received bytes reach its limit: it reads no
// further frame.
bool ThreadFull(const PeerTable& t, uint64_t received) {
  const TrafficCounters::ThreadCounter* c = ThreadEntry();
  if (c == nullptr || t.mem_limit < 1) return false;
  return c->inflight_mem.load(std::memory_order_relaxed) + static_cast<int64_t>(received) >= t.mem_limit;
}

// A message delivered: what the peer and the worker hold less it.
void Delivered(PeerLoad* p, uint32_t bytes, uint64_t worker_held) {
  if (p != nullptr) p->held_mem = std::max<int64_t>(p->held_mem - bytes, 0);
  SetThreadReceived(worker_held - std::min<uint64_t>(worker_held, bytes));
}

}  // namespace

void GlobalInit(uint32_t worker_count) {
  std::vector<WorkerLanes> lanes(worker_count);
  for (size_t i = 0; i < std::min<size_t>(worker_count, g_lanes.size()); ++i) {
    lanes[i].small.store(g_lanes[i].small.load());
    lanes[i].large.store(g_lanes[i].large.load());
  }
  g_lanes.swap(lanes);
  // Atomics do not move: a fresh vector, then the old entries' values.
  std::vector<TrafficCounters::ThreadCounter> grown(worker_count);
  const size_t keep = std::min<size_t>(worker_count, g_traffic_counters.counters.size());
  for (size_t i = 0; i < keep; ++i) {
    grown[i].inflight_mem.store(g_traffic_counters.counters[i].inflight_mem.load());
    grown[i].inflight_io.store(g_traffic_counters.counters[i].inflight_io.load());
    grown[i].received_mem.store(g_traffic_counters.counters[i].received_mem.load());
  }
  g_traffic_counters.counters.swap(grown);
}

ThreadControl* ThreadInit(uint32_t worker_index) {
  g_tls_control.counter_index = static_cast<int32_t>(worker_index);
  return &g_tls_control;
}

void AddThreadIO(uint32_t bytes) {
  if (TrafficCounters::ThreadCounter* c = ThreadEntry()) {
    c->inflight_mem.fetch_add(bytes);
    c->inflight_io.fetch_add(1);
  }
}

void SubThreadIO(uint32_t bytes) {
  if (TrafficCounters::ThreadCounter* c = ThreadEntry()) {
    c->inflight_io.fetch_sub(1);
    c->inflight_mem.fetch_sub(bytes);
  }
}

namespace {

// One field of the calling thread's entry (0 without one), and its sum
// over all entries.
template <typename T>
T ThreadValue(std::atomic<T> TrafficCounters::ThreadCounter::*field) {
  const TrafficCounters::ThreadCounter* c = ThreadEntry();
  return c != nullptr ? (c->*field).load(std::memory_order_relaxed) : 0;
}

template <typename T>
T TotalOf(std::atomic<T> TrafficCounters::ThreadCounter::*field) {
  T sum = 0;
  for (const auto& c : g_traffic_counters.counters) sum += (c.*field).load(std::memory_order_relaxed);
  return sum;
}

}  // namespace

int32_t GetThreadInflightIo() { return ThreadValue(&TrafficCounters::ThreadCounter::inflight_io); }
int64_t GetThreadInflightMem() { return ThreadValue(&TrafficCounters::ThreadCounter::inflight_mem); }
int32_t GetTotalInflight() { return TotalOf(&TrafficCounters::ThreadCounter::inflight_io); }
int64_t GetTotalInflightMem() { return TotalOf(&TrafficCounters::ThreadCounter::inflight_mem); }

void SetThreadReceived(uint64_t bytes) {
  if (TrafficCounters::ThreadCounter* c = ThreadEntry()) {
    c->received_mem.store(static_cast<int64_t>(bytes), std::memory_order_relaxed);
  }
}

int64_t GetThreadReceivedMem() { return ThreadValue(&TrafficCounters::ThreadCounter::received_mem); }
int64_t GetTotalReceivedMem() { return TotalOf(&TrafficCounters::ThreadCounter::received_mem); }

bool CheckThreadControl(const LiveSettings* conf) {
  const int64_t io_limit = conf->qn_fc_thread_inflight_io;
  const int64_t io = GetThreadInflightIo();
  if (io_limit >= 1 && io >= io_limit) {
    TLOG_LIMIT(slot_logger, info, 1, 1, "flow control: thread inflight io >= config ({} >= {}).", io, io_limit);
    return true;
  }
  const int64_t mem_limit = conf->qn_fc_thread_inflight_mem;
  if (mem_limit < 1) return false;
  const int64_t mem = GetThreadInflightMem();
  if (mem >= mem_limit) {
    TLOG_LIMIT(slot_logger, info, 1, 1, "flow control: thread inflight bytes >= config ({} >= {}).", mem, mem_limit);
    return true;
  }
  return false;
}

bool CheckGlobalControl(const LiveSettings* conf) {
  const int64_t io_limit = conf->qn_fc_inflight_io;
  const int64_t io = GetTotalInflight();
  if (io_limit >= 1 && io >= io_limit) {
    TLOG_LIMIT(slot_logger, info, 1, 1, "flow control: inflight io >= config ({} >= {}).", io, io_limit);
    return true;
  }
  const int64_t mem_limit = conf->qn_fc_inflight_mem;
  if (mem_limit < 1) return false;
  const int64_t mem = GetTotalInflightMem();
  if (mem >= mem_limit) {
    TLOG_LIMIT(slot_logger, info, 1, 1, "flow control: inflight bytes >= config ({} >= {}).", mem, mem_limit);
    return true;
  }
  return false;
}

bool IsControl() {
  const LiveSettings* conf = &LiveSettings::Get();
  if (CheckThreadControl(conf)) return true;
  ThreadControl& t = g_tls_control;
  const auto now_us = static_cast<int64_t>(NowNs() / 1000);
  const int64_t interval = t.global_control ? kGlobalHoldUs : kGlobalCheckUs;
  if (now_us - t.last_global_check_us <= interval) return t.global_control;
  t.global_control = CheckGlobalControl(conf);
  t.last_global_check_us = now_us;
  return t.global_control;
}

PeerRef AddPeerIO(uint64_t conn, uint32_t bytes, bool gated) {
  AddThreadIO(bytes);
  if (ThreadEntry() == nullptr) return nullptr;
  PeerTable& t = t_peers;
  PeerRef& peer = t.peers[conn];
  if (!peer) {
    peer = NewPeer(t);
  } else if (peer->small_limit != t.small_limit) {
    // qn_fc_small_io_bytes changed: what is in flight is released under the
    // limit it was charged with, through the old entry its requests hold;
    // the peer's next ones go to a new entry, so that a peer that always has
    // some in flight takes the change too (its load is short of the old
    // ones' until they are answered).
    PeerRef next = NewPeer(t);
    next->pending_mem = peer->pending_mem;
    next->pending_io = peer->pending_io;
    next->last_bytes = peer->last_bytes;
    next->held_mem = peer->held_mem;
    if (next->pending_io > 0) t.touched.push_back(next.get());
    t.retired.push_back(std::exchange(peer, std::move(next)));
  }
  peer->inflight_mem.fetch_add(bytes);
  peer->inflight_io.fetch_add(1);
  if (WorkerLanes* lanes = peer->small_limit >= 1 ? LanesOf(peer->worker) : nullptr) {
    if (bytes <= peer->small_limit) {
      lanes->small.fetch_add(1);
      lanes->small_seen_us.store(NowUs(), std::memory_order_relaxed);
    } else if (gated && lanes->large.fetch_add(1) == 0) {
      lanes->large_since_us.store(NowUs(), std::memory_order_relaxed);
    }
  }
  peer->last_bytes = bytes;
  peer->pending_mem = std::max<int64_t>(peer->pending_mem - bytes, 0);
  peer->pending_io = std::max<int32_t>(peer->pending_io - 1, 0);
  return peer;
}

void SubPeerIO(PeerLoad* peer, uint32_t bytes, bool gated) {
  if (!peer) return;  // nothing was charged
  // From the entry charged, not the completing worker's: released there, a
  // request that completes on the slot's worker would leave the receiving
  // worker's limits taken for good and the other's never reached.
  if (peer->worker >= 0 && static_cast<size_t>(peer->worker) < g_traffic_counters.counters.size()) {
    TrafficCounters::ThreadCounter& c = g_traffic_counters.counters[static_cast<size_t>(peer->worker)];
    c.inflight_io.fetch_sub(1);
    c.inflight_mem.fetch_sub(bytes);
  }
  if (WorkerLanes* lanes = peer->small_limit >= 1 ? LanesOf(peer->worker) : nullptr) {
    if (bytes <= peer->small_limit) {
      lanes->small.fetch_sub(1);
      lanes->small_seen_us.store(NowUs(), std::memory_order_relaxed);
    } else if (gated && lanes->large.fetch_sub(1) == 1) {
      // Its turn is over: large requests now wait as long as it lasted.
      const int64_t now = NowUs();
      const int64_t busy = now - lanes->large_since_us.load(std::memory_order_relaxed);
      lanes->large_until_us.store(now + std::clamp<int64_t>(busy, 0, kMaxLargeWaitUs), std::memory_order_relaxed);
    }
  }
  peer->inflight_io.fetch_sub(1);
  peer->inflight_mem.fetch_sub(bytes);
}

int64_t ShareLevel(std::vector<int64_t> loads, int64_t limit) {
  if (limit < 1) return kNoShare;
  int64_t sum = 0;
  for (int64_t& x : loads) {
    x = std::max<int64_t>(x, 0);
    sum += x;
  }
  if (sum < limit) return kNoShare;
  std::sort(loads.begin(), loads.end());
  int64_t rest = limit;
  for (size_t i = 0; i < loads.size(); ++i) {
    const int64_t level = rest / static_cast<int64_t>(loads.size() - i);
    if (loads[i] >= level) return std::max<int64_t>(level, 1);
    rest -= loads[i];
  }
  return std::max<int64_t>(rest, 1);
}

bool BeginPoll(bool control, bool gated) {
  PeerTable& t = t_peers;
  for (PeerLoad* p : t.touched) {
    p->pending_mem = 0;
    p->pending_io = 0;
  }
  t.touched.clear();
  t.retired.clear();
  const int64_t now_us = NowUs();
  if (now_us - t.last_prune_us >= kPruneUs) {
    Prune(t);
    t.last_prune_us = now_us;
  }
  if (t.poll_us > 0) {
    const int64_t cycle = now_us - t.poll_us;
    t.window_us += cycle;
    if (cycle >= kWorkCycleUs) t.window_busy_us += cycle;
    if (t.window_us >= kBusyWindowUs) {
      t.busy = t.window_busy_us * (t.busy ? 4 : 2) >= t.window_us;
      t.window_us = 0;
      t.window_busy_us = 0;
    }
  }
  t.poll_us = now_us;
  t.large_taken = false;
  const LiveSettings* conf = &LiveSettings::Get();
  t.small_limit = gated && conf->qn_fc_small_io_bytes >= 1 ? conf->qn_fc_small_io_bytes : 0;
  const WorkerLanes* lanes = LanesOf(g_tls_control.counter_index);
  t.lanes = t.small_limit >= 1 && lanes != nullptr && t.busy &&
            (lanes->small.load(std::memory_order_relaxed) > 0 ||
             now_us - lanes->small_seen_us.load(std::memory_order_relaxed) < kSmallLingerUs);
  const bool was_shared = t.shared;
  t.shared = false;
  t.control = control;
  t.mem_limit = conf->qn_fc_thread_inflight_mem;
  if (now_us - t.last_full_check_us > kGlobalCheckUs) {
    t.global_full =
        conf->qn_fc_inflight_mem >= 1 && GetTotalInflightMem() + GetTotalReceivedMem() >= conf->qn_fc_inflight_mem;
    t.last_full_check_us = now_us;
  }
  const bool sharing = gated && conf->qn_fc_peer_share;
  if (!control) {
    // Below its limits but full of frames read and not handed on (say,
    // large ones a lane holds back): the limit is shared for what is read,
    // so that a peer that holds none of them still gets its frames in.
    if (!sharing || !ThreadFull(t, static_cast<uint64_t>(std::max<int64_t>(GetThreadReceivedMem(), 0)))) return true;
  } else if (!sharing) {
    return false;
  }
  t.shared = true;
  if (!was_shared || now_us - t.last_share_us >= kShareRefreshUs) {
    TakeShares(t, conf);
    t.last_share_us = now_us;
  }
  return true;
}

bool PeerGate(void*, uint64_t conn, uint32_t bytes, bool deliver, uint64_t peer_held, uint64_t worker_held) {
  PeerTable& t = t_peers;
  auto it = t.peers.find(conn);
  PeerLoad* p = it != t.peers.end() ? it->second.get() : nullptr;
  const auto held = static_cast<int64_t>(peer_held);
  // Under shared control the frames a peer's channel holds count in the
  // shares: its entry is made at its first read.
  if (p == nullptr && t.shared && !deliver) p = (t.peers[conn] = NewPeer(t)).get();
  if (p != nullptr) p->held_mem = held;
  SetThreadReceived(worker_held);
  if (!deliver) {
    // Frames beyond what the worker may hold wait in the socket.
    if (t.control && !t.shared) return false;
    if (ThreadFull(t, worker_held) && !t.shared) return false;
    if (t.global_full) return false;
  }
  if (!t.shared && !t.lanes) {
    if (deliver) Delivered(p, bytes, worker_held);
    return true;
  }
  bool large = false;
  if (t.lanes) {
    // A peer is as large as its last request (a read's data comes with the
    // reply) or as the message at hand. One large request at a time, so
    // that no small one queues behind many; while small ones are in flight
    // each is followed by a wait as long as it took: beside small ones,
    // large ones get at most half of the worker. Nor is a large one read
    // (over RDMA: its data pulled) while the worker holds one not taken yet:
    // a pull is worker time too, and its data would only wait.
    large = (p != nullptr && p->last_bytes > t.small_limit) || bytes > t.small_limit;
    const WorkerLanes* lanes = LanesOf(g_tls_control.counter_index);
    if (large && (t.large_taken || lanes->large.load(std::memory_order_relaxed) > 0 ||
                  (!deliver && static_cast<int64_t>(worker_held) > t.small_limit) ||
                  (lanes->small.load(std::memory_order_relaxed) > 0 &&
                   t.poll_us < lanes->large_until_us.load(std::memory_order_relaxed)))) {
      return false;
    }
  }
  if (t.shared) {
    // A read counts what the peer's channel holds already; a delivery,
    // whose message is among that, only what was charged or let through.
    int64_t mem = p != nullptr ? p->inflight_mem.load(std::memory_order_relaxed) + p->pending_mem : 0;
    int64_t share_mem = t.share_mem;
    if (!deliver) {
      mem += held;
      // Shares taken before the channels' frames were heard of: while the
      // worker is full, an equal one.
      if (share_mem == kNoShare && ThreadFull(t, worker_held)) {
        share_mem = std::max<int64_t>(t.mem_limit / static_cast<int64_t>(t.peers.size() + 1), 1);
      }
    }
    const int64_t io = p != nullptr ? p->inflight_io.load(std::memory_order_relaxed) + p->pending_io : 0;
    if (mem >= share_mem || io >= t.share_io) return false;
  }
  if (deliver) {
    if (p == nullptr) p = (t.peers[conn] = NewPeer(t)).get();
    if (p->pending_io == 0) t.touched.push_back(p);
    p->pending_mem += bytes;
    p->pending_io += 1;
    t.large_taken = t.large_taken || large;
    Delivered(p, bytes, worker_held);
  }
  return true;
}

void SetClockForTest(uint64_t (*now_ns)()) { g_clock.store(now_ns); }

}  // namespace zelbo::tolm::kv::qn::message::flowcontrol
