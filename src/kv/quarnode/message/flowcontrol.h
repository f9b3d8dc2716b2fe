// Flow control of the data door: per-worker and process-wide limits on the
// region I/O requests and bytes accepted and not yet answered. The
// dispatcher charges a request on the worker that accepts it and releases
// it from that worker's entry when it completes, on whichever worker; each
// worker asks IsControl before it polls its network sub-queue. Nothing is
// ever rejected.
//
// While the answer is yes the worker shares its limits between the peers
// (connections) it serves: each peer's requests are counted too, and a peer
// whose load reaches its share (the limit split max-min over the peers'
// loads, ShareLevel) is held back in the transport (PeerGate) while the
// others, below theirs, are still taken. One peer alone is held at the
// limit, as without sharing; without sharing (qn_fc_peer_share false, or a
// transport that cannot hold a peer back) the worker takes nothing.
//
// Frames the transport read into its buffers and has not handed to the
// worker yet (received) count too: a worker reads no further frame while
// its charged and received bytes reach its limit, or those of all workers
// the total limit (PeerGate), so what the peers send beyond the limits
// waits in their sockets, not in the buffers every request and reply
// shares.
//
// Requests up to qn_fc_small_io_bytes are small. While a worker whose time
// is scarce (its cycles that did work fill half of the last 5 ms) has small
// requests in flight, or had within 20 ms, it takes large ones one at a
// time, and while small ones are in flight each large one is followed by a
// wait as long as it took: beside small requests large ones get at most
// half of the worker, and no small one queues behind many large ones. Only
// the large requests that came through the gate take those turns: those of
// a transport without it are never held, and counted they would keep the
// gated peers' large ones out for as long as they come. Over RDMA the gate
// is asked before a rendezvous request's data is pulled (as before a TCP
// frame is read) and before each delivery.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace zelbo::tolm::kv::qn {
class Conf;
struct LiveSettings;
}  // namespace zelbo::tolm::kv::qn

namespace zelbo::tolm::kv::qn::message::flowcontrol {

// One entry per I/O worker. Through AddThreadIO and SubThreadIO a request
// charged on one worker and released on another leaves one entry above and
// the other below zero (only the sums are exact); the dispatcher's
// AddPeerIO and SubPeerIO keep each entry exact.
struct TrafficCounters {
  struct alignas(64) ThreadCounter {
    std::atomic<int64_t> inflight_mem{0};
    std::atomic<int32_t> inflight_io{0};
    // The worker's own: bytes of the frames it received, not yet charged.
    std::atomic<int64_t> received_mem{0};
  };
  static_assert(sizeof(ThreadCounter) == 64, "one cache line per worker");
  std::vector<ThreadCounter> counters;
};

// The calling thread's state.
struct ThreadControl {
  int32_t counter_index = -1;   // -1: not an I/O worker
  bool global_control = false;  // the last answer of the global check
  int64_t last_global_check_us = 0;
};

// Sizes the entries to `worker_count` (new ones zero); before the workers
// start, never while they run.
void GlobalInit(uint32_t worker_count);
// The calling worker's entry index; after its network attach succeeded.
ThreadControl* ThreadInit(uint32_t worker_index);

// One request of `bytes` on the calling thread's entry, charged or
// released; nothing on a thread without a valid entry.
void AddThreadIO(uint32_t bytes);
void SubThreadIO(uint32_t bytes);

// The calling thread's entry (0 without one), and the sums over all.
int32_t GetThreadInflightIo();
int64_t GetThreadInflightMem();
int32_t GetTotalInflight();
int64_t GetTotalInflightMem();

// The bytes of frames the calling worker received and has not charged yet
// (the transport's count, given before each poll and by PeerGate); the
// calling worker's, and the sum over all.
void SetThreadReceived(uint64_t bytes);
int64_t GetThreadReceivedMem();
int64_t GetTotalReceivedMem();

// The limit checks against `conf` (a limit below 1 is off; the limit
// reached is a yes). Each yes logs at info level, once a second per check
// and thread.
bool CheckThreadControl(const LiveSettings* conf);
bool CheckGlobalControl(const LiveSettings* conf);

// True while the calling worker must take no new request: its own limits,
// checked on every call, or the totals, checked at most once a millisecond
// (every 3 ms while they hold it back), against the turn's live settings.
bool IsControl();

// One peer's requests received on a worker and not yet answered; released
// from any thread, so only the receiving worker's table holds it by
// connection.
struct PeerLoad {
  std::atomic<int64_t> inflight_mem{0};
  std::atomic<int32_t> inflight_io{0};
  // The receiving worker's: let through by the gate in this poll, not yet
  // charged; the size of the last request charged.
  int64_t pending_mem = 0;
  int32_t pending_io = 0;
  uint32_t last_bytes = 0;
  // The receiving worker's: bytes of its frames received and not yet
  // delivered, as the gate last heard.
  int64_t held_mem = 0;
  // Fixed at creation: the receiving worker, and the size up to which a
  // request is small (qn_fc_small_io_bytes; 0: none); a peer whose limit
  // changed gets a new entry at its next request.
  int32_t worker = -1;
  int64_t small_limit = 0;
};
using PeerRef = std::shared_ptr<PeerLoad>;

// AddThreadIO, and the request charged to connection `conn` on the calling
// worker; what SubPeerIO releases. `gated`: the request came through the
// gate (PeerGate), which could have held it; a large one that did not is no
// turn of the large lane. Null (nothing per peer) on a thread without a
// valid entry.
PeerRef AddPeerIO(uint64_t conn, uint32_t bytes, bool gated = true);
// Releases what AddPeerIO charged (the same `bytes` and `gated`), from the
// same worker's entry (on any thread; nothing for null).
void SubPeerIO(PeerLoad* peer, uint32_t bytes, bool gated = true);
inline void SubPeerIO(const PeerRef& peer, uint32_t bytes, bool gated = true) { SubPeerIO(peer.get(), bytes, gated); }

// No share: the loads do not fill the limit, or it is off.
inline constexpr int64_t kNoShare = std::numeric_limits<int64_t>::max();

// The share of each peer in `limit` given the peers' loads: the level at
// which the loads, each counted up to it, fill the limit (max-min fair: a
// peer below it keeps its load, the others split the rest). At least 1, so
// that a peer with nothing in flight is always below it; kNoShare when the
// loads stay under the limit or the limit is below 1.
int64_t ShareLevel(std::vector<int64_t> loads, int64_t limit);

// Once per poll, after IsControl's answer `control`; `gated` tells that the
// transport honours PeerGate. True: the worker polls with its budget (no
// control, or control shared between the peers); false: with a budget of 0.
// Under shared control the shares are taken from the peers' loads (at most
// every 100 us) and logged at info, once every 10 s per worker. Measures the
// worker's cycles (the time from one call to the next) for the lanes.
bool BeginPoll(bool control, bool gated);

// The data door's receive gate (tcp_data_path's TcpRecvGate): whether the
// peer on connection `conn` may have a message of `bytes` delivered
// (`deliver`, counted as pending until it is charged) or its next frame read
// now. `peer_held` and `worker_held` are the received bytes not delivered
// yet of the peer's channel and of the worker (a delivery's among them).
// Under shared control only while the peer's load (with its received
// bytes, for a read) stays below both shares; a large request only in its
// lane's turn; a frame is read only while the worker's charged and received
// bytes stay below its limit and the totals below theirs, and under
// unshared control none.
bool PeerGate(void* arg, uint64_t conn, uint32_t bytes, bool deliver, uint64_t peer_held, uint64_t worker_held);

// Tests: the clock IsControl reads, in nanoseconds (null: the performance
// clock).
void SetClockForTest(uint64_t (*now_ns)());

}  // namespace zelbo::tolm::kv::qn::message::flowcontrol
