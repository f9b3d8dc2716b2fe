/*
 * Runs the transport's control connections: it listens and dials over TCP, exchanges the messages
 * that set up channels, and moves each endpoint through its states. The connection thread waits on
 * epoll, hands sockets to the accept or read path, and reassembled messages go through Dispatch to
 * a handler that builds or feeds channels. After each batch it ticks all endpoints, which drives
 * retries and frees closed ones, and then enforces the accept limits. Other threads reach it by
 * records on an event ring, paired with an eventfd. Handles are looked up in a table read without
 * a lock, so an endpoint leaves the table and the list before its record is released through RCU.
 */
#include "network/transport/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "network/transport/base/log.h"
#include "network/transport/base/ring.h"
#include "network/transport/base/spin_guard.h"
#include "network/transport/door.h"
#include "network/transport/flow_control.h"
#include "network/transport/health.h"
#include "network/transport/load_balancer.h"
#include "network/transport/log_limit.h"
#include "network/transport/lpt_timer.h"
#include "network/transport/qx_eventfd.h"
#include "network/transport/rcu.h"

namespace zelbo::tolm::network::transport {

// ---- The registry ----

namespace {

// Table changes that must pass before a removed entry's slot is written again: stamped 10, it is
// free at generation 26, as 10 + 15 < 26. A lookup that began with an older generation still
// accepts the old stamp, and a slot rewritten at once could hand it another key's value.
constexpr uint64_t kQxGenReuseDelay = 15;

// Where the probing for a key begins. Insert and lookup must agree on it to find entries quickly,
// though both go round the whole table.
uint32_t GenStart(const qx_gen_table* t, uint64_t key) {
  // Handles and channels are heap addresses: drop the alignment bits.
  uint64_t h = (key >> 4) * 0x9E3779B97F4A7C15ull;
  // The upper half is used because the multiplication carries differences upwards. The capacity is
  // never 0, which qx_gen_table_create refuses.
  return static_cast<uint32_t>((h >> 32) % t->capacity);
}

}  // namespace

// Null for a capacity of 0 or without memory; a half-made table is not left behind.
qx_gen_table* qx_gen_table_create(uint32_t capacity) {
  if (capacity == 0) {
    return nullptr;
  }
  auto* t = new (std::nothrow) qx_gen_table;
  if (t == nullptr) {
    return nullptr;
  }
  t->entries = new (std::nothrow) qx_gen_entry[capacity];
  if (t->entries == nullptr) {
    delete t;
    return nullptr;
  }
  t->capacity = capacity;
  return t;
}

// Frees the table but not the values, which belong to whoever inserted them. Null is accepted, as
// FreeEpRecord relies on for a half-built endpoint.
void qx_gen_table_destroy(qx_gen_table* t) {
  if (t != nullptr) {
    delete[] t->entries;
    delete t;
  }
}

// Adds an entry while lookups go on without a lock. An entry is live when its stamp is at least
// the generation, so a change restamps the live ones with the next generation and publishes that
// generation last. Changes themselves must not overlap, because the generation is loaded and
// stored, not incremented atomically. A key already present is not noticed, and -1 means no free
// slot; the live entries stay valid either way.
int qx_gen_table_insert(qx_gen_table* t, uint64_t key, void* value) {
  uint64_t gen = t->generation.load(std::memory_order_relaxed);
  qx_gen_entry* slot = nullptr;
  uint32_t start = GenStart(t, key);
  // The walk does not stop at a free slot, since the live entries behind it need their new stamp
  // too.
  for (uint32_t i = 0; i < t->capacity; ++i) {
    qx_gen_entry& e = t->entries[(start + i) % t->capacity];
    uint64_t stamp = e.stamp.load(std::memory_order_relaxed);
    if (stamp == gen) {
      // At generation 7 this writes 8: a reader that loaded 7 and one that will load 8 both accept
      // the entry.
      e.stamp.store(gen + 1, std::memory_order_release);
    } else if (slot == nullptr && (stamp == 0 || stamp + kQxGenReuseDelay < gen)) {
      slot = &e;
    }
  }
  if (slot != nullptr) {
    // Key and value go before the stamp with release, so a reader that acquires the new stamp sees
    // both.
    slot->key.store(key, std::memory_order_relaxed);
    slot->value.store(value, std::memory_order_relaxed);
    slot->stamp.store(gen + 1, std::memory_order_release);
    t->live.fetch_add(1, std::memory_order_relaxed);
  }
  // Stored last: a reader that sees the new generation finds the live entries already carrying it.
  t->generation.store(gen + 1, std::memory_order_release);
  return slot != nullptr ? 0 : -1;
}

// Removes by value, not by key, and only the first match. It restamps all live entries except the
// one to go, which falls behind as the generation moves on. A value that is not in the table
// changes nothing but the generation. As with insert, one change at a time.
void qx_gen_table_remove(qx_gen_table* t, void* value) {
  uint64_t gen = t->generation.load(std::memory_order_relaxed);
  bool found = false;
  for (uint32_t i = 0; i < t->capacity; ++i) {
    qx_gen_entry& e = t->entries[i];
    if (e.stamp.load(std::memory_order_relaxed) != gen) {
      continue;
    }
    if (!found && e.value.load(std::memory_order_relaxed) == value) {
      found = true;  // left behind: stale from the next generation on
      continue;
    }
    e.stamp.store(gen + 1, std::memory_order_release);
  }
  if (found) {
    t->live.fetch_sub(1, std::memory_order_relaxed);
  }
  t->generation.store(gen + 1, std::memory_order_release);
}

// Finds a key without a lock, null when absent or without a table. A lookup that loaded its
// generation just before a removal can still return the removed value, so the owner must keep that
// object alive for a while, as RetireEp does through RCU.
void* qx_gen_table_lookup(const qx_gen_table* t, uint64_t key) {
  if (t == nullptr) {
    return nullptr;
  }
  uint64_t gen = t->generation.load(std::memory_order_acquire);
  uint32_t start = GenStart(t, key);
  // Goes on past free slots, because a removal leaves gaps that do not end a key's probe path; a
  // miss costs the full table.
  for (uint32_t i = 0; i < t->capacity; ++i) {
    const qx_gen_entry& e = t->entries[(start + i) % t->capacity];
    if (e.stamp.load(std::memory_order_acquire) >= gen && e.key.load(std::memory_order_relaxed) == key) {
      return e.value.load(std::memory_order_relaxed);
    }
  }
  return nullptr;
}

// ---- Limits of accepted connections: the settings and what they did ----

struct qx_accept_state {
  // A record outlives its socket: AcceptedGone clears `open` when the socket closes, which frees
  // its place under the limits, while AcceptedForget removes the record when the endpoint is
  // retired.
  struct Rec {
    uint64_t accepted_us = 0;  // coarse clock
    uint64_t active_us = 0;    // the last look that found messages, or the handshake's end
    uint64_t seen = 0;         // the endpoint's messages at that look
    uint32_t ip = 0;           // the peer's, network order
    bool handshaken = false;
    bool open = true;           // counted against the limits
    uint64_t idle_told_us = 0;  // when it was told it closes for its idle limit; 0 not told
  };
  std::unordered_map<qx_ep*, Rec> eps;  // accepted endpoints not yet retired
  // Open connections by peer address. An entry is erased when it falls to 0, so the map holds only
  // the addresses connected now.
  std::unordered_map<uint32_t, uint32_t> per_peer;
  // Opened endpoints draining for their peer's idle close: the channels
  // still carrying requests, and since when.
  struct Drain {
    uint32_t pending = 0;
    uint64_t since_us = 0;
  };
  std::unordered_map<qx_ep*, Drain> drains;
  // Times on the coarse clock before which AcceptSweep does nothing; starting at 0, the first
  // sweep is due at once.
  uint64_t next_sweep_us = 0;
  uint64_t next_idle_look_us = 0;
};

namespace {

// A limit of 0 is switched off. The words are read one by one at every accept or sweep, so a
// change also reaches connections already open.
struct AcceptLimitWords {
  std::atomic<uint64_t> handshake_ms{0};
  std::atomic<uint64_t> idle_ms{0};
  std::atomic<uint32_t> per_peer{0};
  std::atomic<uint32_t> max_open{0};
  std::atomic<uint64_t> evict_idle_ms{0};
};

// Counted for the process, not for one context, so a context that goes away has to take its open
// connections out again, as qx_destroy_connection does.
struct AcceptStatWords {
  std::atomic<uint64_t> open{0};
  std::atomic<uint64_t> accepted{0};
  std::atomic<uint64_t> refused_per_peer{0};
  std::atomic<uint64_t> refused_full{0};
  std::atomic<uint64_t> closed_handshake{0};
  std::atomic<uint64_t> closed_idle{0};
  std::atomic<uint64_t> evicted_idle{0};
  std::atomic<uint64_t> last_full_us{0};
  std::atomic<int64_t> channels_open{0};
  std::atomic<uint64_t> channels_refused{0};
  std::atomic<uint64_t> channels_closed_handshake{0};
};

AcceptLimitWords g_accept_limits;
AcceptStatWords g_accept_stats;

}  // namespace

// Stores one word after the other: a sweep running meanwhile may see some new limits beside old
// ones and catches up on its next run.
void qx_set_accept_limits(const QxAcceptLimits& limits) {
  g_accept_limits.handshake_ms.store(limits.handshake_ms, std::memory_order_relaxed);
  g_accept_limits.idle_ms.store(limits.idle_ms, std::memory_order_relaxed);
  g_accept_limits.per_peer.store(limits.per_peer, std::memory_order_relaxed);
  g_accept_limits.max_open.store(limits.max_open, std::memory_order_relaxed);
  g_accept_limits.evict_idle_ms.store(limits.evict_idle_ms, std::memory_order_relaxed);
}

QxAcceptLimits qx_get_accept_limits() {
  QxAcceptLimits l;
  l.handshake_ms = g_accept_limits.handshake_ms.load(std::memory_order_relaxed);
  l.idle_ms = g_accept_limits.idle_ms.load(std::memory_order_relaxed);
  l.per_peer = g_accept_limits.per_peer.load(std::memory_order_relaxed);
  l.max_open = g_accept_limits.max_open.load(std::memory_order_relaxed);
  l.evict_idle_ms = g_accept_limits.evict_idle_ms.load(std::memory_order_relaxed);
  return l;
}

// A snapshot whose numbers are loaded separately, so they need not add up exactly while
// connections come and go. The two limits are included so that a reader can set the counts against
// them.
QxAcceptStats qx_get_accept_stats() {
  QxAcceptStats st;
  st.open = g_accept_stats.open.load(std::memory_order_relaxed);
  st.accepted = g_accept_stats.accepted.load(std::memory_order_relaxed);
  st.refused_per_peer = g_accept_stats.refused_per_peer.load(std::memory_order_relaxed);
  st.refused_full = g_accept_stats.refused_full.load(std::memory_order_relaxed);
  st.closed_handshake = g_accept_stats.closed_handshake.load(std::memory_order_relaxed);
  st.closed_idle = g_accept_stats.closed_idle.load(std::memory_order_relaxed);
  st.evicted_idle = g_accept_stats.evicted_idle.load(std::memory_order_relaxed);
  st.last_full_us = g_accept_stats.last_full_us.load(std::memory_order_relaxed);
  st.max_open = g_accept_limits.max_open.load(std::memory_order_relaxed);
  st.evict_idle_ms = g_accept_limits.evict_idle_ms.load(std::memory_order_relaxed);
  const int64_t channels = g_accept_stats.channels_open.load(std::memory_order_relaxed);
  // The count is built from signed changes, so a sum below 0 is reported as none instead of
  // wrapping to a huge number.
  st.channels_open = channels > 0 ? static_cast<uint64_t>(channels) : 0;
  st.channels_refused = g_accept_stats.channels_refused.load(std::memory_order_relaxed);
  st.channels_closed_handshake = g_accept_stats.channels_closed_handshake.load(std::memory_order_relaxed);
  return st;
}

// `open` is a change, negative when channels close; the other two are amounts to add.
void qx_count_accepted_channels(int64_t open, uint64_t refused, uint64_t closed_handshake) {
  if (open != 0) g_accept_stats.channels_open.fetch_add(open, std::memory_order_relaxed);
  if (refused != 0) g_accept_stats.channels_refused.fetch_add(refused, std::memory_order_relaxed);
  if (closed_handshake != 0) {
    g_accept_stats.channels_closed_handshake.fetch_add(closed_handshake, std::memory_order_relaxed);
  }
}

// Returns the texts by value, so there is no shared buffer for threads to overwrite. Ports are
// turned to host order here, addresses to dotted form.
EpAddressText EpAddresses(const qx_ep* ep) {
  static_assert(sizeof(EpAddressText::local) >= INET_ADDRSTRLEN);
  EpAddressText t;
  const sockaddr_in local_sin = ep->local_sin.Load();
  const sockaddr_in remote_sin = ep->remote_sin.Load();
  inet_ntop(AF_INET, &local_sin.sin_addr, t.local, sizeof(t.local));
  inet_ntop(AF_INET, &remote_sin.sin_addr, t.remote, sizeof(t.remote));
  t.local_port = ntohs(local_sin.sin_port);
  t.remote_port = ntohs(remote_sin.sin_port);
  return t;
}

namespace {

// ---- Small helpers ----

constexpr uint64_t kTagShift = 56;
// The kind of an epoll registration sits in the top byte of its 64-bit data and the pointer in the
// 56 bits below. Endpoints have kind 0, so their data is the bare pointer.
constexpr uint64_t kTagEventFd = 1;
constexpr uint64_t kTagAsync = 2;
constexpr uint64_t kTagListener = 3;
constexpr uint64_t kTagMask = 0xffull << kTagShift;
constexpr int kEpollBatch = 16;
// Also bounds how late the timed work runs on a quiet system: retries, limits and the look at the
// stop request come after each wait.
constexpr int kEpollWaitMs = 5;
// Connections waiting for their accept: a burst of clients (or a storm of
// bare connections) is queued rather than made to resend its SYN a second
// later (the kernel caps it at somaxconn).
constexpr int kListenBacklog = 1024;
// Accepts per readable listener and event batch: other events wait less.
constexpr int kAcceptBatch = 64;
constexpr int kHealthEpKeepalive = 5;
constexpr int kHealthWorkerPoll = 8;

// Indexed by state number, so both lists must keep the order of the state constants.
const char* const kEpStateNames[] = {"init", "error", "connected", "disconnected", "waiting"};
const char* const kChStateNames[] = {"init", "connected", "disconnected", "closed"};

const char* EpStateName(int s) { return s >= 0 && s <= 4 ? kEpStateNames[s] : "invalid"; }
const char* ChStateName(int s) { return s >= 0 && s <= 3 ? kChStateNames[s] : "invalid"; }

// The coarse clock in microseconds, or 0 without a context or clock. Times may therefore seem to
// run backwards, which is why the timeouts here compare before they subtract unsigned values.
uint64_t Now(qx_ctx* ctx) { return ctx != nullptr && ctx->clock != nullptr ? get_current_time(ctx) : 0; }

// Control messages are little-endian. Writing byte by byte keeps that on any host and needs no
// alignment: 0x1234 becomes 34 12.
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// The start of every control message: the check bytes, the type at 8 and the length at 12. The
// length covers the whole message with this header, and qx_ep_send goes by it, so it must be right
// before sending.
void PutHeader(uint8_t* msg, uint32_t type, uint32_t len) {
  std::memcpy(msg, kQxCtrlCheck, sizeof(kQxCtrlCheck));
  Put32(msg + 8, type);
  Put32(msg + 12, len);
}

int PopCount(uint32_t v) { return __builtin_popcount(v); }

// Copies address and port as they are, so the caller passes both in network order.
sockaddr_in ToSin(const EntityAddrT* a) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  std::memcpy(&sin.sin_addr.s_addr, a->addr, 4);
  sin.sin_port = a->port;
  return sin;
}

// Compares address and port only; family and padding do not matter.
bool SameSin(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

void MarkSameIp(qx_ep* ep) {
  if (ep->local_sin.Addr() == ep->remote_sin.Addr()) {
    ep->flags.fetch_or(kQxEpSameIp);
  }
}

// Called once connect has been issued, since the kernel picks the local address and port there. If
// the query fails, the address stays as it was.
void ReadLocalSin(qx_ep* ep) {
  sockaddr_in local{};
  socklen_t len = sizeof(local);
  if (::getsockname(ep->fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    ep->local_sin.Store(local);
    MarkSameIp(ep);
  }
}

// The listener pointer tells the two sides apart: opened endpoints have none. It is compared but
// not followed, because a stopped listener is freed while its endpoints may still be closing.
bool IsAccepted(const qx_ep* ep) { return ep->listener != nullptr; }

qx_conn_ctx* Conn(qx_ctx* ctx) { return ctx != nullptr ? ctx->conn : nullptr; }

// Text beyond 511 characters is cut off. `left_out` is how many lines of the same kind the limit
// dropped before this one.
void PrintEpIpV(const qx_ep* ep, uint32_t left_out, const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof(text), format, args);
  const EpAddressText a = EpAddresses(ep);
  if (left_out != 0) {
    QX_LOG(kQxLogInfo, "[%u like this left out] ep 0x%lx local: %s:%d, remote: %s:%d. %s", left_out,
           static_cast<unsigned long>(ep->handle), a.local, a.local_port, a.remote, a.remote_port, text);
    return;
  }
  QX_LOG(kQxLogInfo, "ep 0x%lx local: %s:%d, remote: %s:%d. %s", static_cast<unsigned long>(ep->handle), a.local,
         a.local_port, a.remote, a.remote_port, text);
}

void PrintEpIpCounted(const qx_ep* ep, uint32_t left_out, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// The counted form: EP_LOG_COUNTED passes what the limiter returned minus one, so 0 prints the
// plain line.
void PrintEpIpCounted(const qx_ep* ep, uint32_t left_out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  PrintEpIpV(ep, left_out, format, args);
  va_end(args);
}

// print_ep_ip for a line that any peer causes once per connection it
// opens (accept, close, free): at most 8 a second from the call site.
#define EP_LOG_COUNTED(ctx, ep, ...)                                                                    \
  do {                                                                                                  \
    static QxLogLimit ep_log_limit_;                                                                    \
    const uint32_t ep_log_pass_ = qx_log_limit_take(&ep_log_limit_, qx_log_limit_now(ctx), 1000000, 8); \
    if (ep_log_pass_ != 0 && (ep) != nullptr) PrintEpIpCounted((ep), ep_log_pass_ - 1, __VA_ARGS__);    \
  } while (0)

// ---- Accepted connections and their limits ----

qx_accept_state* AcceptState(qx_ctx* ctx) {
  return ctx != nullptr && ctx->conn != nullptr ? ctx->conn->accept : nullptr;
}

// Called when nothing can fail any more for the connection, so that each count taken here is given
// back exactly once through AcceptedGone.
void AcceptedAdd(qx_ctx* ctx, qx_ep* ep, const sockaddr_in& peer) {
  qx_accept_state* st = AcceptState(ctx);
  if (st == nullptr) {
    return;
  }
  qx_accept_state::Rec rec;
  // The handshake limit runs from this moment.
  rec.accepted_us = Now(ctx);
  rec.ip = peer.sin_addr.s_addr;
  st->eps[ep] = rec;
  ++st->per_peer[rec.ip];
  g_accept_stats.open.fetch_add(1, std::memory_order_relaxed);
  g_accept_stats.accepted.fetch_add(1, std::memory_order_relaxed);
}

// The endpoint's socket is closing: it no longer counts against the limits.
void AcceptedGone(qx_ctx* ctx, qx_ep* ep) {
  qx_accept_state* st = AcceptState(ctx);
  if (st == nullptr) {
    return;
  }
  auto it = st->eps.find(ep);
  // Both the socket's closing and the later retirement come here; the cleared flag makes the
  // second call do nothing, so no count is taken off twice.
  if (it == st->eps.end() || !it->second.open) {
    return;
  }
  it->second.open = false;
  auto p = st->per_peer.find(it->second.ip);
  if (p != st->per_peer.end() && --p->second == 0) {
    st->per_peer.erase(p);
  }
  g_accept_stats.open.fetch_sub(1, std::memory_order_relaxed);
}

// Must run before the record is freed: the maps are keyed by address, and a new endpoint may be
// allocated at the same one.
void AcceptedForget(qx_ctx* ctx, qx_ep* ep) {
  AcceptedGone(ctx, ep);
  if (qx_accept_state* st = AcceptState(ctx); st != nullptr) {
    st->eps.erase(ep);
    st->drains.erase(ep);
  }
}

// An opened endpoint's socket closes: a drain for its peer's idle close is
// over.
void DrainOver(qx_ctx* ctx, qx_ep* ep) {
  // With the entry gone, a drained report still waiting in the event ring finds nothing and is
  // dropped. Clearing the flag lets the next connection of this endpoint be drained in turn.
  if (qx_accept_state* st = AcceptState(ctx); st != nullptr) {
    st->drains.erase(ep);
  }
  ep->flags.fetch_and(~kQxEpPeerIdle);
}

// ---- Endpoint records ----

void FreeEpRecord(qx_ep* ep) {
  // Also takes a half-built record from AllocEp: parts never allocated are null, which delete[]
  // accepts. It closes no socket and unlinks nothing; the callers have done that.
  qx_gen_table_destroy(ep->ch_reg);
  for (qx_ep_stat*& s : ep->stats) {
    delete[] s;
    s = nullptr;
  }
  delete[] ep->primary_lost;
  delete[] ep->secondary_used;
  delete[] ep->rx_buf;
  delete[] ep->tcp_info[0];
  delete[] ep->tcp_info[1];
  delete[] ep->recv_cb;
  delete[] ep->rx_ctx;
  delete ep;
}

// Builds a record with its per-worker arrays, or returns null with everything freed again.
// `opened` adds the two buffers that only the dialling side gets. The record is in no list or
// registry yet.
qx_ep* AllocEp(qx_ctx* ctx, bool opened) {
  auto* ep = new (std::nothrow) qx_ep;
  if (ep == nullptr) {
    return nullptr;
  }
  int n = ctx->worker_num;
  ep->recv_cb = new (std::nothrow) std::atomic<QxRecvCallback>[n];
  ep->rx_ctx = new (std::nothrow) std::atomic<void*>[n];
  ep->primary_lost = new (std::nothrow) std::atomic<uint64_t>[n];
  ep->secondary_used = new (std::nothrow) std::atomic<uint64_t>[n];
  ep->rx_buf = new (std::nothrow) uint8_t[kQxCtrlMaxLen];
  // Sized for the channels that the local workers can have, so a full table is not to be expected
  // in normal use.
  ep->ch_reg = qx_gen_table_create(qx_ch_registry_size(n));
  bool ok = ep->recv_cb != nullptr && ep->rx_ctx != nullptr && ep->primary_lost != nullptr &&
            ep->secondary_used != nullptr && ep->rx_buf != nullptr && ep->ch_reg != nullptr;
  if (ok && opened) {
    ep->tcp_info[0] = new (std::nothrow) uint8_t[kQxTcpInfoLen]();
    ep->tcp_info[1] = new (std::nothrow) uint8_t[kQxTcpInfoLen]();
    ok = ep->tcp_info[0] != nullptr && ep->tcp_info[1] != nullptr;
  }
  if (!ok) {
    FreeEpRecord(ep);
    return nullptr;
  }
  // Explicit start values, because readers load these without asking whether anyone has stored to
  // them.
  for (int w = 0; w < n; ++w) {
    ep->recv_cb[w].store(nullptr, std::memory_order_relaxed);
    ep->rx_ctx[w].store(nullptr, std::memory_order_relaxed);
    ep->primary_lost[w].store(0, std::memory_order_relaxed);
    ep->secondary_used[w].store(0, std::memory_order_relaxed);
  }
  // The handle is the record's address, thus never 0, which leaves 0 free to mean no connection.
  // Callers give it back as a number, and qx_ep_lookup checks it in the registry before following
  // it.
  ep->handle = reinterpret_cast<uint64_t>(ep);
  return ep;
}

// The domains whose service type is the endpoint's side, each with its
// per-worker counters. False (logged) when there is none.
bool TakeDomains(qx_ctx* ctx, qx_ep* ep, uint8_t service_type) {
  // Callers pass 1 for opened and 2 for accepted endpoints.
  for (int d = 0; d < ctx->domain_num; ++d) {
    if (ctx->domains[d].service_type != service_type) {
      continue;
    }
    ep->stats[d] = new (std::nothrow) qx_ep_stat[ctx->worker_num];
    if (ep->stats[d] == nullptr) {
      // Running out of memory ends the search but keeps the domains taken so far; only an endpoint
      // with none at all is refused.
      break;
    }
    // The bit is set after the counters exist, so a domain in the mask always has its counters.
    ep->domain_mask = static_cast<uint16_t>(ep->domain_mask | (1u << d));
  }
  if (ep->domain_mask == 0) {
    QX_LOG(kQxLogError, "Failed to get valid domain for ep.\n");
    return false;
  }
  return true;
}

// New endpoints take the defaults of the moment.
void CopyCallbacks(qx_ctx* ctx, qx_ep* ep) {
  // The lock keeps the defaults from changing halfway through the copy.
  QxSpinGuard lock(ctx->cb_lock);
  ep->send_cb.store(ctx->send_cb, std::memory_order_relaxed);
  for (int w = 0; w < ctx->worker_num; ++w) {
    const qx_worker& worker = ctx->workers[w];
    // A worker's own callback goes before the context's default. The argument below is chosen in
    // the same way but separately.
    ep->recv_cb[w].store(worker.recv_cb != nullptr ? worker.recv_cb : ctx->recv_cb, std::memory_order_relaxed);
    ep->rx_ctx[w].store(worker.rx_ctx != nullptr ? worker.rx_ctx : ctx->rx_ctx, std::memory_order_relaxed);
  }
}

// Appends at the tail. Only linked endpoints get ticks, so a connection that must be retried or
// freed later has to be linked.
void LinkEp(qx_conn_ctx* cc, qx_ep* ep) {
  QxSpinGuard lock(cc->ep_lock);
  ep->next = nullptr;
  ep->prev = cc->ep_tail;
  (cc->ep_tail != nullptr ? cc->ep_tail->next : cc->ep_head) = ep;
  cc->ep_tail = ep;
  ++cc->ep_num;
}

// Clears the links of the endpoint, so a walk that may retire it has to read `next` beforehand.
void UnlinkEp(qx_conn_ctx* cc, qx_ep* ep) {
  QxSpinGuard lock(cc->ep_lock);
  (ep->prev != nullptr ? ep->prev->next : cc->ep_head) = ep->next;
  (ep->next != nullptr ? ep->next->prev : cc->ep_tail) = ep->prev;
  ep->next = nullptr;
  ep->prev = nullptr;
  --cc->ep_num;
}

// The end of an endpoint, called back by RCU and possibly long after the retirement. The context
// is therefore looked up anew and may be absent.
void ReleaseEp(void* arg) {
  auto* ep = static_cast<qx_ep*>(arg);
  qx_ctx* ctx = get_qx_ctx();
  if (ctx != nullptr && ctx->fc != nullptr) {
    ctx->fc->fc_free_ep(ctx, ep);
  }
  if (IsAccepted(ep)) {
    EP_LOG_COUNTED(ctx, ep, "totally free ep\n");
  } else {
    print_ep_ip(ep, "totally free ep\n");
  }
  FreeEpRecord(ep);
}

// Unlinks a closed endpoint without channels and frees it once no worker
// can still hold it.
void RetireEp(qx_ctx* ctx, qx_ep* ep) {
  // First everything that can lead to the endpoint is taken away: the limit records, the list and
  // the registry. Only then is the release postponed, so that no new reader can find the record
  // while the old ones finish.
  AcceptedForget(ctx, ep);
  UnlinkEp(ctx->conn, ep);
  qx_gen_table_remove(ctx->conn->registry, ep);
  if (rcu_postpone(ctx, qx_ep_rcu_domain(ctx, ep), &ReleaseEp, ep) != 0) {
    ReleaseEp(ep);
  }
}

// Runs the owner's callback on the calling thread; an endpoint without one is skipped.
void StatusCallback(qx_ep* ep, int status) {
  QxStatusCallback cb = ep->status_cb.load(std::memory_order_acquire);
  if (cb != nullptr) {
    cb(ep->cb_ctx.load(std::memory_order_acquire), ep->handle, status);
  }
}

// ---- Sockets ----

void CloseSocket(qx_ctx* ctx, qx_ep* ep) {
  // Leaves epoll before the close, while the descriptor still names this socket; afterwards its
  // number may belong to another. A second call finds the flags cleared and does nothing.
  del_ep_from_epoll(ctx, ep);
  if ((ep->flags.load() & kQxEpSocketOpen) != 0 && ep->fd >= 0) {
    ::close(ep->fd);
  }
  ep->fd = -1;
  // Without the open flag the next EpConnect makes a new socket; without the connecting flag it
  // does not wait for an old dial.
  ep->flags.fetch_and(~(kQxEpSocketOpen | kQxEpConnecting));
}

// A silent peer is probed after 60 seconds, then 6 times 10 seconds apart, so a dead one is
// noticed after about two minutes. The first option that fails ends the attempt; the connection
// goes on without.
void EnableKeepalive(const qx_ep* ep) {
  struct Opt {
    int level;
    int name;
    int value;
    const char* text;
  };
  const Opt opts[] = {
      {SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"},
      {IPPROTO_TCP, TCP_KEEPIDLE, 60, "TCP_KEEPIDLE"},
      {IPPROTO_TCP, TCP_KEEPINTVL, 10, "TCP_KEEPINTVL"},
      {IPPROTO_TCP, TCP_KEEPCNT, 6, "TCP_KEEPCNT"},
  };
  for (const Opt& o : opts) {
    if (::setsockopt(ep->fd, o.level, o.name, &o.value, sizeof(o.value)) != 0) {
      QX_LOG(kQxLogInfo, "sockfd %d setsockopt %s failed.\n", ep->fd, o.text);
      QX_LOG(kQxLogInfo, "failed to enable the keepalive for fd %d\n", ep->fd);
      return;
    }
  }
}

// ---- The state machine ----

void ChannelsEvent(qx_ep* ep, int event) {
  // The walk holds no lock during the call, so a transport may unlink the channel while handling
  // the event.
  qx_ep_for_each_channel(ep, [event](qx_channel* ch) {
    channel_transfer_state(ch, event, nullptr);
    return true;
  });
}

// Follows the change to connected, because qx_ep_send refuses to send in any other state. The
// opened side speaks first; the accepted one answers in ProcLbMsg when it has its channels.
void EpSetUp(qx_ctx* ctx, qx_ep* ep) {
  EnableKeepalive(ep);
  if (!IsAccepted(ep)) {
    qx_send_lb_msg(ctx, ep);
  }
  ChannelsEvent(ep, 4);
}

// Source address for dialled control sockets in network order; 0 leaves the choice to the kernel.
std::atomic<uint32_t> g_ctrl_source{0};

// Starts or continues a dial without blocking. connect can succeed at once, go on in the
// background or fail. A failure leaves the endpoint in the init state, where a later tick tries
// again.
void EpConnect(qx_ctx* ctx, qx_ep* ep) {
  if ((ep->flags.load() & kQxEpSocketOpen) == 0) {
    ep->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (ep->fd < 0) {
      QX_LOG(kQxLogError, "Failed to create client socket, errno %d.\n", errno);
      ep->fd = -1;
      return;
    }
    if (uint32_t src = g_ctrl_source.load(std::memory_order_relaxed); src != 0) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr.s_addr = src;
      // The dial goes on when this fails, from an address the kernel chooses.
      if (::bind(ep->fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
        QX_LOG(kQxLogWarn, "Failed to bind the control socket to its source address, errno %d.\n", errno);
      }
    }
    ep->flags.fetch_or(kQxEpSocketOpen);
  }
  // Retry ticks keep coming while a dial is under way; they must not start a second one on the
  // same socket.
  if ((ep->flags.load() & kQxEpConnecting) != 0) {
    print_ep_ip(ep, "client ep is already connecting to server, waiting reply\n");
    return;
  }
  const sockaddr_in remote = ep->remote_sin.Load();
  int r = ::connect(ep->fd, reinterpret_cast<const sockaddr*>(&remote), sizeof(remote));
  if (r == 0) {
    print_ep_ip(ep, "[connect] client ep connect to server successfully\n");
    // Connected at once, so epoll waits for data; the writable event that reports the end of a
    // pending connect is not needed.
    add_ep_to_epoll(ctx, ep, true);
    ReadLocalSin(ep);
    ep_enter_state(ep, kQxEpStateConnected);
    EpSetUp(ctx, ep);
    return;
  }
  // An interrupted connect goes on in the kernel, so EINTR is treated like a pending one. Epoll
  // then waits for the socket to become writable, which marks its end.
  if (errno == EINPROGRESS || errno == EINTR) {
    print_ep_ip(ep, "[connect] client ep is connecting to server\n");
    ep->flags.fetch_or(kQxEpConnecting);
    add_ep_to_epoll(ctx, ep, false);
    ReadLocalSin(ep);
    return;
  }
  print_ep_ip(ep, "[connect] client ep connect to server failed\n");
  // The retry starts from a fresh socket.
  CloseSocket(ctx, ep);
}

// An opened endpoint dials again at once when `dial_now`, else at its
// retry tick.
void EpCleanUp(qx_ctx* ctx, qx_ep* ep, bool dial_now = true) {
  // The socket is about to close, so the limits or a running drain let go of the endpoint first.
  if (IsAccepted(ep)) {
    AcceptedGone(ctx, ep);
  } else {
    DrainOver(ctx, ep);
  }
  CloseSocket(ctx, ep);
  // Bytes of a message half received belong to the old stream and would break the framing of the
  // next.
  ep->rx_len = 0;
  for (int w = 0; w < ctx->worker_num; ++w) {
    ep->primary_lost[w].store(0, std::memory_order_relaxed);
    ep->secondary_used[w].store(0, std::memory_order_relaxed);
  }
  // Closing was asked for: no new dial, just the wait until the channels are gone and a tick frees
  // the record.
  if ((ep->flags.load() & kQxEpClosing) != 0) {
    ep_enter_state(ep, kQxEpStateWaiting);
    return;
  }
  if (IsAccepted(ep)) {
    // An accepted connection cannot be dialled again: a reset closes it.
    ep->open_count = 0;
    EP_LOG_COUNTED(ctx, ep, "close connection\n");
    StatusCallback(ep, kQxStatusClosed);
    // Closing is marked here as well, since a reset gets this far without EpCloseInternal.
    ep->flags.fetch_or(kQxEpClosing);
    ep_enter_state(ep, kQxEpStateWaiting);
    return;
  }
  // Entering the state restarts its clock, so without dial_now the next attempt comes kQxEpRetryMs
  // from here.
  ep_enter_state(ep, kQxEpStateInit);
  if (dial_now) {
    EpConnect(ctx, ep);
  }
}

// Leaving connected: availability ends.
void EpDown(qx_ctx* ctx, qx_ep* ep, int status, bool unless_closing) {
  // The flag falls first, so the next channel that connects reports availability again. The loss
  // time is at least 1, because 0 stands for no time at all.
  ep->flags.fetch_and(~kQxEpToldAvailable);
  ep->down_time_us = Now(ctx);
  // Before the availability goes: a sender that sees it gone sees when.
  ep->lost_us.store(std::max<uint64_t>(ep->down_time_us, 1), std::memory_order_release);
  ep->available_us.store(0, std::memory_order_release);  // the next first channel starts a new set-up
  if (ctx->lb != nullptr && ctx->lb->channel_state_changed != nullptr) {
    ctx->lb->channel_state_changed(ctx, ep, nullptr);
  }
  // On a close the owner has already been told kQxStatusClosed, so a down report after it would be
  // wrong; an error is reported in any case.
  if (!unless_closing || (ep->flags.load() & kQxEpClosing) == 0) {
    StatusCallback(ep, status);
  }
}

// Channels hold a pointer to the endpoint, so it stays until the last one is removed; each tick
// asks again.
void EpFreeIfIdle(qx_ctx* ctx, qx_ep* ep) {
  if (qx_ep_channel_count(ep) == 0) {
    RetireEp(ctx, ep);
  }
}

// open_count has reached 0 (or is forced there).
void EpCloseInternal(qx_ctx* ctx, qx_ep* ep) {
  // The closing flag must be set before the event, or EpCleanUp would dial an opened endpoint
  // again. The record is still there on return: it is retired by a later tick, once its channels
  // are gone. A caller walking the list can go on from it.
  ep->open_count = 0;
  if (IsAccepted(ep)) {
    EP_LOG_COUNTED(ctx, ep, "close connection\n");
    StatusCallback(ep, kQxStatusClosed);
  } else {
    print_ep_ip(ep, "close connection\n");
  }
  ep->flags.fetch_or(kQxEpClosing);
  ep_run(ctx, ep, kQxEpEvClose);
  if (ctx->lb != nullptr) {
    ctx->lb->destroy_channels(ctx, ep);
  }
}

// The same teardown without the closing flag: an opened endpoint goes back to init and dials
// again, while an accepted one ends closed, since only its peer can dial. The channels go either
// way, as they belong to the old connection.
void EpResetInternal(qx_ctx* ctx, qx_ep* ep) {
  print_ep_ip(ep, "reset connection\n");
  ep_run(ctx, ep, kQxEpEvReset);
  if (ctx->lb != nullptr) {
    ctx->lb->destroy_channels(ctx, ep);
  }
  if (ctx->fc != nullptr) {
    ctx->fc->fc_reset_ep(ctx, ep);
  }
}

// ---- Control messages: receiving ----

void EpError(qx_ctx* ctx, qx_ep* ep) { ep_run(ctx, ep, kQxEpEvError); }

// The least a message of each type must have, so that its fixed fields can be read without further
// checks. Types not known here need the longest form, because they are handled as channel
// messages.
size_t MinLen(uint32_t type) {
  switch (type) {
    case kQxMsgKeepalive:
      return kQxCtrlHeaderLen;
    case kQxMsgSecondary:
      return kQxSecondaryMsgLen;
    default:
      return kQxLbMsgLen;  // handshake, unknown-channel reply and channel messages
  }
}

// The peer's bytes, printable.
void Printable(const uint8_t* in, size_t n, char* out) {
  // Turns everything outside 0x20 to 0x7e into a dot, so a peer cannot write control characters
  // into the log. `out` needs room for n + 1 bytes.
  for (size_t i = 0; i < n; ++i) {
    out[i] = in[i] >= 0x20 && in[i] < 0x7f ? static_cast<char>(in[i]) : '.';
  }
  out[n] = '\0';
}

// Rate-limited: a peer that sends garbage on every new connection does not
// fill the log.
bool CheckHeader(qx_ctx* ctx, qx_ep* ep) {
  // Needs the complete header in rx_buf; later steps trust the length it approves.
  const uint8_t* h = ep->rx_buf;
  if (std::memcmp(h, kQxCtrlCheck, sizeof(kQxCtrlCheck)) != 0) {
    char got[9];
    Printable(h, 8, got);
    QX_LOG_LIMITED(ctx, 1000000, kQxLogError, "ep 0x%lx received wrong check data msg %s, expected check data %s.\n",
                   static_cast<unsigned long>(ep->handle), got, kQxCtrlCheck);
    return false;
  }
  uint32_t type = Get32(h + 8);
  uint32_t len = Get32(h + 12);
  // The upper bound keeps the reassembly inside rx_buf. The lower one covers the type's fixed
  // fields, and also keeps `total - rx_len` from wrapping.
  if (len > kQxCtrlMaxLen || len < MinLen(type)) {
    QX_LOG_LIMITED(ctx, 1000000, kQxLogError, "ep 0x%lx received wrong length msg, msg type %u len %u.\n",
                   static_cast<unsigned long>(ep->handle), type, len);
    return false;
  }
  return true;
}

// The RDMA types are taken as the peer asks, and so are all others while cross_comm is 0.
// Otherwise both TCP types may meet: the accepted side uses kQxTransportKovu when it is enabled
// and kQxTransportPosix if not, whichever of them the peer named.
uint8_t ChooseAcceptedType(qx_ctx* ctx, uint8_t peer_type) {
  if (peer_type <= kQxTransportXrc || ctx->cross_comm == 0) {
    return peer_type;
  }
  return (ctx->enabled_transports & (1u << kQxTransportKovu)) != 0 ? kQxTransportKovu : kQxTransportPosix;
}

// Every part of the handshake from `at` on: at least 4 bytes, within the
// message.
bool PartsInBounds(qx_ep* ep, const uint8_t* msg, size_t at, size_t total) {
  while (at < total) {
    // A part states its length at offset 2, its own first 4 bytes included. Fewer than 4 bytes
    // left count as length 0 and are refused. A length of 0 let through would keep ProcessParts on
    // the same part for ever.
    size_t len = total - at >= 4 ? Get16(msg + at + 2) : 0;
    if (len < 4 || len > total - at) {
      QX_LOG(kQxLogWarn, "ep 0x%lx recv wrong lb message, transport part at %zu len %zu, msg len %zu\n",
             static_cast<unsigned long>(ep->handle), at, len, total);
      return false;
    }
    at += len;
  }
  return true;
}

// Hands each part to the transport it names. PartsInBounds must have accepted the message, as the
// lengths are not checked again.
void ProcessParts(qx_ctx* ctx, qx_ep* ep, uint8_t* msg, size_t at, size_t total) {
  while (at < total) {
    uint8_t type = msg[at];
    size_t len = Get16(msg + at + 2);
    const qx_transport_ops* ops = nullptr;
    if (type <= kQxTransportPosix && ctx->transports[type] != nullptr) {
      // A part for a TCP transport that does not run here goes to the endpoint's own TCP
      // transport, so the two kinds can read each other's part. Parts that nobody takes are
      // skipped.
      ops = ctx->transports[type]->ops;
    } else if ((type == kQxTransportKovu || type == kQxTransportPosix) &&
               (ep->transport_type == kQxTransportKovu || ep->transport_type == kQxTransportPosix) &&
               ctx->transports[ep->transport_type] != nullptr) {
      ops = ctx->transports[ep->transport_type]->ops;
    }
    if (ops != nullptr && ops->process_msg != nullptr) {
      ops->process_msg(ctx, 0, msg + at, len, ep);
    }
    at += len;
  }
}

// Takes the peer's handshake. All checks come before the first store into the endpoint, so a
// refused message leaves its fields as they were; each refusal puts the endpoint in error.
void ProcLbMsg(qx_ctx* ctx, qx_ep* ep, uint8_t* msg, size_t payload, size_t total) {
  auto handle = static_cast<unsigned long>(ep->handle);
  // The offsets mirror qx_send_lb_msg: transport mask at 18, then one byte each for type, domains,
  // devices and workers.
  uint16_t mask = Get16(msg + 18);
  uint8_t peer_type = msg[20];
  uint8_t domains = msg[21];
  uint8_t devs = msg[22];
  uint8_t workers = msg[23];
  // The type is used as an index into the transports and the names below, so its range comes
  // first.
  if (devs < 1 || devs > kQxMaxDevices || peer_type > kQxTransportPosix) {
    QX_LOG(kQxLogWarn, "ep 0x%lx recv wrong lb message, dev num %d\n", handle, devs);
    EpError(ctx, ep);
    return;
  }
  if (workers > kQxMaxWorkers) {
    QX_LOG(kQxLogWarn, "ep 0x%lx recv wrong lb message, worker num %d\n", handle, workers);
    EpError(ctx, ep);
    return;
  }
  if (ep->lb_priv != nullptr) {
    // Channels are built once per control connection.
    QX_LOG(kQxLogWarn, "ep 0x%lx recv lb message again, channels exist\n", handle);
    EpError(ctx, ep);
    return;
  }
  // Only the accepted side adapts to the other; an opened endpoint keeps the transport it was
  // opened with.
  uint8_t type = IsAccepted(ep) ? ChooseAcceptedType(ctx, peer_type) : ep->transport_type.load();
  if (ctx->transports[type] == nullptr) {
    // Named with the peer: a client on a transport this side does not run
    // waits for its connection until its calls time out.
    static constexpr const char* kNames[] = {"rdma (rc)", "rdma (xrc)", "kovu-dpdk", "kernel-tcp"};
    const EpAddressText a = EpAddresses(ep);
    QX_LOG(kQxLogError, "ep 0x%lx: %s:%d asks for transport %s, which is not running here: refused\n", handle, a.remote,
           a.remote_port, kNames[type]);
    EpError(ctx, ep);
    return;
  }
  int local_domains = PopCount(ep->domain_mask);
  // Both sides must have the same number of domains, or the handshake fails.
  if (domains != local_domains) {
    QX_LOG(kQxLogError, "ep 0x%lx unsupport domain num %d, local domain num %d\n", handle, domains, local_domains);
    EpError(ctx, ep);
    return;
  }
  if (!PartsInBounds(ep, msg, payload, total)) {
    EpError(ctx, ep);
    return;
  }
  ep->transport_type.store(type, std::memory_order_relaxed);
  ep->remote_dev_num = devs;
  // A plain byte stored atomically, so that a thread reading it meanwhile the same way gets a
  // whole value.
  std::atomic_ref<uint8_t>(ep->remote_worker_num).store(workers);
  ep->remote_type = peer_type;
  ep->remote_mask = mask;
  print_ep_ip(ep,
              "recv lb msg, remote dev num %d, remote work num %d, remote transport_type %d, remote domain num %d, "
              "remote transport_mask %d.\n",
              devs, workers, peer_type, domains, mask);
  constexpr uint32_t kPosixBit = 1u << kQxTransportPosix;
  // Kernel TCP serves as the second way when both sides run it and it is not already the first way
  // for both.
  if ((mask & kPosixBit) != 0 && (ctx->enabled_transports & kPosixBit) != 0 &&
      !(type == kQxTransportPosix && peer_type == kQxTransportPosix)) {
    ep->secondary = 1;
  }
  // The parts go to the transports before the channels are created.
  ProcessParts(ctx, ep, msg, payload, total);
  if (ctx->lb->create_channels(ctx, ep) != 0) {
    EpError(ctx, ep);
    return;
  }
  // The answer goes out only after the channels exist here, so a failed set-up sends an error's
  // silence and not a promise.
  if (IsAccepted(ep)) {
    qx_send_lb_msg(ctx, ep);
  }
}

// The opcode at offset 18 is 0 for create and 1 for destroy. Another value is logged and changes
// nothing, and either hook may be absent.
void ProcSecondaryMsg(qx_ctx* ctx, qx_ep* ep, const uint8_t* msg) {
  auto handle = static_cast<unsigned long>(ep->handle);
  uint16_t opcode = Get16(msg + 18);
  if (opcode == 0) {
    QX_LOG(kQxLogInfo, "ep 0x%lx recv lb secondary channel message, create secondary channels.\n", handle);
    if (ctx->lb->create_secondary_channels != nullptr) {
      ctx->lb->create_secondary_channels(ctx, ep);
    }
  } else if (opcode == 1) {
    QX_LOG(kQxLogInfo, "ep 0x%lx recv lb secondary channel message, destroy secondary channels.\n", handle);
    if (ctx->lb->destroy_secondary_channels != nullptr) {
      ctx->lb->destroy_secondary_channels(ctx, ep);
    }
  } else {
    QX_LOG(kQxLogWarn, "ep 0x%lx recv wrong lb backup message, opcode %d.\n", handle, opcode);
  }
}

// A channel is named by the id at offset 19 together with the kind at 20. Only kQxErrNotInit from
// the transport puts the endpoint in error; other results are left to the transport.
void ProcChannelMsg(qx_ctx* ctx, qx_ep* ep, uint8_t* msg, uint32_t type, size_t payload, size_t total) {
  uint8_t id = msg[19];
  uint8_t kind = msg[20];
  qx_channel* ch = qx_ep_find_channel(ep, id, kind);
  if (ch != nullptr) {
    // The transport reads only the payload's own bytes: the reassembly
    // buffer behind it holds older messages or nothing of this peer's.
    if (ch->transport != nullptr && ch->transport->ops->process_msg != nullptr &&
        ch->transport->ops->process_msg(ctx, static_cast<int>(type), msg + payload, total - payload, ch) ==
            kQxErrNotInit) {
      EpError(ctx, ep);
    }
    return;
  }
  QX_LOG(kQxLogWarn, "ep 0x%lx, could not find channel channel type %d, channel_id %d.\n",
         static_cast<unsigned long>(ep->handle), kind, id);
  // A reply about an unknown channel is not answered: two peers that both
  // lack the channel would otherwise echo it forever.
  if (type == kQxMsgUnknownChannel) {
    return;
  }
  uint8_t reply[kQxChannelMsgLen];
  // The reply keeps the peer's own id and kind and changes only the header, so the peer can tell
  // which of its channels is meant.
  std::memcpy(reply, msg, sizeof(reply));
  PutHeader(reply, kQxMsgUnknownChannel, sizeof(reply));
  qx_ep_send(ep, reply);
}

// The server refused this connection at accept and closes it next: its
// reason goes to the log (the dial that follows comes at the retry pace).
void ProcRefusedMsg(qx_ctx* ctx, qx_ep* ep, const uint8_t* msg, size_t total) {
  // One byte more than the longest text, for the terminator that Printable adds.
  char why[kQxRefusedTextMax + 1];
  const size_t n = std::min(total - kQxCtrlHeaderLen, kQxRefusedTextMax);
  Printable(msg + kQxCtrlHeaderLen, n, why);
  const EpAddressText a = EpAddresses(ep);
  QX_LOG_COUNTED(ctx, 1000000, 8, kQxLogWarn, "ep 0x%lx: %s:%d refused the connection: %s.\n",
                 static_cast<unsigned long>(ep->handle), a.remote, a.remote_port, why);
}

// The drained endpoint is dialled again (its resets closes its channels).
void DialAfterDrain(qx_ctx* ctx, qx_ep* ep, const char* why) {
  print_ep_ip(ep, "the peer closes the connection for its idle limit: %s, dial again\n", why);
  EpResetInternal(ctx, ep);
}

// The peer told this opened connection that it closes it for its idle
// limit. Its TCP channels take no new send and, once what each carries has
// been answered, the connection dials again: nothing in flight is cut.
void StartIdleDrain(qx_ctx* ctx, qx_ep* ep) {
  // Setting the flag and testing its old value in one step makes a repeated notice do nothing
  // while a drain is on.
  qx_accept_state* st = AcceptState(ctx);
  if (st == nullptr || (ep->flags.fetch_or(kQxEpPeerIdle) & kQxEpPeerIdle) != 0) {
    return;
  }
  uint32_t pending = 0;
  // Counts and marks in one walk. Drained reports come through the event ring, so none is handled
  // before the entry with the full count is stored below, even when a channel has nothing to wait
  // for.
  qx_ep_for_each_channel(ep, [&](qx_channel* ch) {
    if (ch->transport_type == kQxTransportPosix || ch->transport_type == kQxTransportKovu) {
      ++pending;
      channel_transfer_state(ch, kQxChEvDrain, nullptr);
    }
    return true;
  });
  if (pending == 0) {
    DialAfterDrain(ctx, ep, "nothing to drain");
    return;
  }
  st->drains[ep] = qx_accept_state::Drain{pending, Now(ctx)};
}

// Runs on the connection thread, once for each channel that finished. The endpoint pointer serves
// only as a key until the entry is found, since the endpoint may be gone by now.
void ChannelDrained(void* arg, uint8_t) {
  qx_ctx* ctx = get_qx_ctx();
  qx_accept_state* st = AcceptState(ctx);
  if (st == nullptr) {
    return;
  }
  auto* ep = static_cast<qx_ep*>(arg);
  auto it = st->drains.find(ep);
  if (it == st->drains.end()) {
    return;  // dialled again already
  }
  if (--it->second.pending == 0) {
    // Erased before the dial, because the reset erases by key on its way through DrainOver and
    // would leave this iterator dangling.
    st->drains.erase(it);
    DialAfterDrain(ctx, ep, "its requests answered");
  }
}

// Drains that outlast kQxIdleDrainMs (a request that gets no answer) end.
void DrainSweep(qx_ctx* ctx) {
  qx_accept_state* st = AcceptState(ctx);
  if (st == nullptr || st->drains.empty()) {
    return;
  }
  const uint64_t now = Now(ctx);
  // Collected first: the dial erases from the same map, which must not happen during the walk.
  std::vector<qx_ep*> late;
  for (const auto& [ep, d] : st->drains) {
    if (now >= d.since_us && now - d.since_us >= kQxIdleDrainMs * 1000) {
      late.push_back(ep);
    }
  }
  for (qx_ep* ep : late) {
    st->drains.erase(ep);
    DialAfterDrain(ctx, ep, "requests still unanswered");
  }
}

// Handles one complete message. Keepalives have no extension and are finished first; for the rest,
// the 16-bit extension length at offset 16 gives the place where the transport payload begins.
void Dispatch(qx_ctx* ctx, qx_ep* ep, uint8_t* msg, size_t total) {
  uint32_t type = Get32(msg + 8);
  if (type == kQxMsgKeepalive) {
    // A peer may send keepalives as fast as it likes: counted, not one a message.
    EP_LOG_COUNTED(ctx, ep, "ep 0x%lx recv keepalive msg<fd:%d len:%d>.\n", static_cast<unsigned long>(ep->handle),
                   ep->fd, static_cast<int>(total));
    if (IsAccepted(ep)) {
      // Sent back as it came, since the header still holds its length.
      qx_ep_send(ep, msg);
    } else if (total >= kQxCtrlHeaderLen + sizeof(kQxIdleNotice) - 1 &&
               std::memcmp(msg + kQxCtrlHeaderLen, kQxIdleNotice, sizeof(kQxIdleNotice) - 1) == 0) {
      StartIdleDrain(ctx, ep);
    } else if (total > kQxCtrlHeaderLen) {
      // Any other text on a keepalive is a refusal. A bare keepalive, such as the echo of an own
      // one, needs no action.
      ProcRefusedMsg(ctx, ep, msg, total);
    }
    return;
  }
  size_t payload = kQxCtrlHeaderLen + Get16(msg + 16);
  // The extension must end within the message and still cover the fixed fields of its type; the
  // handlers below read those without asking again.
  if (payload > total || payload < MinLen(type)) {
    // Any peer can send one on every connection it opens: counted.
    QX_LOG_COUNTED(ctx, 1000000, 8, kQxLogError, "ep 0x%lx received wrong extension length %zu, msg type %u len %zu.\n",
                   static_cast<unsigned long>(ep->handle), payload - kQxCtrlHeaderLen, type, total);
    EpError(ctx, ep);
    return;
  }
  switch (type) {
    case kQxMsgLb:
      ProcLbMsg(ctx, ep, msg, payload, total);
      break;
    case kQxMsgSecondary:
      ProcSecondaryMsg(ctx, ep, msg);
      break;
    default:
      ProcChannelMsg(ctx, ep, msg, type, payload, total);
      break;
  }
}

void ReadCtrl(qx_ctx* ctx, qx_ep* ep) {
  // An earlier event of the same batch may have closed the socket.
  if ((ep->flags.load() & kQxEpSocketOpen) == 0) {
    return;
  }
  uint8_t buf[kQxCtrlMaxLen];
  // One read for each event is enough: epoll is level-triggered here, so unread bytes bring the
  // next event.
  ssize_t n = ::recv(ep->fd, buf, sizeof(buf), 0);
  if (n > 0) {
    qx_ep_process_ctrl(ctx, ep, buf, static_cast<size_t>(n));
    return;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    return;
  }
  // From here on the stream has ended, with 0 bytes, or failed. The accepted side closes for good,
  // while the opened side resets and dials again.
  if (IsAccepted(ep)) {
    if (n < 0) {
      EP_LOG_COUNTED(ctx, ep, "read failed errno %d\n", errno);
    }
    EP_LOG_COUNTED(ctx, ep, "peer close, server ep close connection\n");
    // A close already under way has reported its status and only the socket is left to close.
    if (ep->open_count > 0) {
      EpCloseInternal(ctx, ep);
    } else {
      CloseSocket(ctx, ep);
    }
  } else {
    if (n < 0) {
      print_ep_ip(ep, "read failed errno %d\n", errno);
    }
    print_ep_ip(ep, "peer close, client ep reset connection\n");
    EpResetInternal(ctx, ep);
  }
}

// ---- Accepting ----

// The messages an endpoint carried either way, over all its domains and
// workers; *unanswered the requests it took beyond the replies it sent.
uint64_t MessagesOf(const qx_ctx* ctx, const qx_ep* ep, uint64_t* unanswered = nullptr) {
  // The sum matters only by its change between two looks. With 10 received and 8 replies sent, 2
  // are unanswered; the counters are loaded at slightly different moments, so a negative
  // difference is taken as 0.
  uint64_t n = 0;
  uint64_t received = 0;
  uint64_t answered = 0;
  for (const qx_ep_stat* s : ep->stats) {
    if (s == nullptr) {
      continue;
    }
    for (int w = 0; w < ctx->worker_num; ++w) {
      const uint64_t in = s[w].received.load(std::memory_order_relaxed);
      const uint64_t done = s[w].tx_done.load(std::memory_order_relaxed);
      n += in + s[w].tx.load(std::memory_order_relaxed) + done;
      received += in;
      answered += done;
    }
  }
  if (unanswered != nullptr) {
    *unanswered = received > answered ? received - answered : 0;
  }
  return n;
}

// A full door makes room: the open connection longest without a message and
// without a request unanswered, once so for at least evict_idle_ms (one
// that never finished its handshake since its accept), is closed. True when
// one was.
bool EvictIdle(qx_ctx* ctx, const char* admitting, int admitting_port) {
  qx_accept_state* st = AcceptState(ctx);
  // An eviction time of 0 means a full server refuses instead of making room.
  const uint64_t evict_us = g_accept_limits.evict_idle_ms.load(std::memory_order_relaxed) * 1000;
  if (st == nullptr || evict_us == 0) {
    return false;
  }
  const uint64_t now = Now(ctx);
  qx_ep* victim = nullptr;
  uint64_t victim_since = 0;
  for (auto& [ep, rec] : st->eps) {
    // Connections already closing free their place by themselves.
    if (!rec.open || ep->open_count == 0 || (ep->flags.load() & kQxEpClosing) != 0) {
      continue;
    }
    uint64_t since = rec.accepted_us;
    if (rec.handshaken) {
      uint64_t unanswered = 0;
      const uint64_t seen = MessagesOf(ctx, ep, &unanswered);
      // The sweep's last look may be up to a second old, so the counters are compared afresh;
      // traffic since then rules the connection out and renews its record.
      if (seen != rec.seen) {
        // Busy since the last look: not idle at all.
        rec.seen = seen;
        rec.active_us = now;
        continue;
      }
      if (unanswered != 0) {
        continue;
      }
      since = rec.active_us;
    }
    if (now < since || now - since < evict_us) {
      continue;
    }
    // The earliest start of idleness wins: idle since 100 goes before idle since 300.
    if (victim == nullptr || since < victim_since) {
      victim = ep;
      victim_since = since;
    }
  }
  if (victim == nullptr) {
    return false;
  }
  g_accept_stats.evicted_idle.fetch_add(1, std::memory_order_relaxed);
  const sockaddr_in remote = victim->remote_sin.Load();
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &remote.sin_addr, ip, sizeof(ip));
  QX_LOG_COUNTED(ctx, 1000000, 8, kQxLogWarn,
                 "accept full (%u connections open): closed ep 0x%lx of %s:%d, without a message for %lu ms, to "
                 "admit %s:%d.\n",
                 g_accept_limits.max_open.load(std::memory_order_relaxed), static_cast<unsigned long>(victim->handle),
                 ip, ntohs(remote.sin_port), static_cast<unsigned long>((now - victim_since) / 1000), admitting,
                 admitting_port);
  // Comes after the walk over the records. The socket closes here, which lowers the open count
  // that the caller then checks again.
  EpCloseInternal(ctx, victim);
  return true;
}

// True (counted and logged, the reason in `why`) when the limits refuse a
// new connection from `peer`: too many open from its address, or in all
// with none idle long enough to make room.
bool RefuseAccept(qx_ctx* ctx, const sockaddr_in& peer, char* why, size_t why_len) {
  // Answers whether the limits refuse the peer, and may close an idle connection to avoid it. Only
  // the open count is changed by that; the new connection itself is counted later, by AcceptedAdd.
  qx_accept_state* st = AcceptState(ctx);
  const uint32_t max_open = g_accept_limits.max_open.load(std::memory_order_relaxed);
  const uint32_t per_peer = g_accept_limits.per_peer.load(std::memory_order_relaxed);
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof(ip));
  uint32_t from_peer = 0;
  if (st != nullptr) {
    auto it = st->per_peer.find(peer.sin_addr.s_addr);
    from_peer = it != st->per_peer.end() ? it->second : 0;
  }
  const bool peer_full = per_peer != 0 && st != nullptr && from_peer >= per_peer;
  // Asked again after the eviction, hence a lambda and not a value. With a limit of 100, the
  // connection that finds 100 open is one too many.
  auto total_full = [&] { return max_open != 0 && g_accept_stats.open.load(std::memory_order_relaxed) >= max_open; };
  // Idle connections make room rather than shut a caller out.
  if (total_full() && !peer_full) {
    // A peer already at its own limit gets here no eviction: nobody else is closed for a
    // connection that is refused anyway.
    EvictIdle(ctx, ip, ntohs(peer.sin_port));
  }
  if (total_full()) {
    const uint64_t open = g_accept_stats.open.load(std::memory_order_relaxed);
    g_accept_stats.refused_full.fetch_add(1, std::memory_order_relaxed);
    // On the monotonic clock, not the context's coarse one, so that readers need no context to
    // tell its age.
    g_accept_stats.last_full_us.store(qx_monotonic_us(), std::memory_order_relaxed);
    QX_LOG_COUNTED(ctx, 1000000, 8, kQxLogWarn,
                   "accept refused: %lu connections open, at most %u; the connection of %s:%d is closed.\n",
                   static_cast<unsigned long>(open), max_open, ip, ntohs(peer.sin_port));
    std::snprintf(why, why_len, "the server is full: %lu connections open, at most %u, none idle to make room",
                  static_cast<unsigned long>(open), max_open);
    return true;
  }
  if (peer_full) {
    g_accept_stats.refused_per_peer.fetch_add(1, std::memory_order_relaxed);
    QX_LOG_COUNTED(ctx, 1000000, 8, kQxLogWarn,
                   "accept refused: %s has %u connections open, at most %u; its connection from port %d is "
                   "closed.\n",
                   ip, from_peer, per_peer, ntohs(peer.sin_port));
    std::snprintf(why, why_len, "%s has %u connections open to this server, at most %u", ip, from_peer, per_peer);
    return true;
  }
  return false;
}

// Tells a refused connection why, then closes it. The bytes it sent are
// read and dropped first, so that the close ends it with a FIN its peer
// reads after the refusal, not a reset that may overtake it.
void Refuse(int fd, const char* why) {
  uint8_t msg[kQxCtrlHeaderLen + kQxRefusedTextMax] = {};
  // The reason is cut to what the fixed buffer can take after the header.
  const size_t text = std::min(std::strlen(why), kQxRefusedTextMax);
  const auto total = static_cast<uint32_t>(kQxCtrlHeaderLen + text);
  // The refusal travels as a keepalive with text behind the header, which the dialling side
  // recognises in Dispatch and logs.
  PutHeader(msg, kQxMsgKeepalive, total);
  std::memcpy(msg + kQxCtrlHeaderLen, why, text);
  (void)::send(fd, msg, total, MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  uint8_t drop[kQxCtrlMaxLen];
  // At most four reads that do not wait, so a peer that keeps sending cannot hold the thread.
  for (int i = 0; i < 4 && ::recv(fd, drop, sizeof(drop), MSG_DONTWAIT) > 0; ++i) {
  }
  ::close(fd);
}

// In microseconds: sweeps at most ten times a second, looks at the message counters normally once
// a second.
constexpr uint64_t kAcceptSweepUs = 100000;
constexpr uint64_t kIdleLookUs = 1000000;

// An idle connection is told first that it closes (kQxIdleNotice): a peer
// that drains dials again itself, before the close cuts anything it sent.
void TellIdle(qx_ctx* ctx, qx_ep* ep, uint64_t idle_us) {
  // Idle closes are counted when they are announced, so AcceptSweep does not count them again when
  // it closes the connection.
  g_accept_stats.closed_idle.fetch_add(1, std::memory_order_relaxed);
  char text[96];
  const int n = std::snprintf(text, sizeof(text), "%scarried no message for %lu ms", kQxIdleNotice,
                              static_cast<unsigned long>(idle_us / 1000));
  uint8_t msg[kQxCtrlHeaderLen + sizeof(text)] = {};
  // snprintf returns the length it wanted; the cap of 95 keeps to what the buffer really holds.
  const auto total = static_cast<uint32_t>(kQxCtrlHeaderLen + std::min<size_t>(n, sizeof(text) - 1));
  // The text begins with kQxIdleNotice, by which the peer tells this message from a refusal.
  PutHeader(msg, kQxMsgKeepalive, total);
  std::memcpy(msg + kQxCtrlHeaderLen, text, total - kQxCtrlHeaderLen);
  const sockaddr_in remote = ep->remote_sin.Load();
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &remote.sin_addr, ip, sizeof(ip));
  QX_LOG_COUNTED(ctx, 1000000, 8, kQxLogWarn, "ep 0x%lx of %s:%d carried no message for %lu ms: told it closes.\n",
                 static_cast<unsigned long>(ep->handle), ip, ntohs(remote.sin_port),
                 static_cast<unsigned long>(idle_us / 1000));
  qx_ep_send(ep, msg);
}

// Closes the accepted connections whose handshake or idle limit has run
// out; ten times a second at most. The looks at their messages, which the
// idle limit and a full door's choice of whom to close go by, come once a
// second (or at a quarter of the idle limit, or half the eviction's, when
// that is shorter).
void AcceptSweep(qx_ctx* ctx) {
  qx_accept_state* st = AcceptState(ctx);
  if (st == nullptr || st->eps.empty()) {
    return;
  }
  const uint64_t now = Now(ctx);
  // The thread comes by after each epoll batch; the walk over all connections is done only when
  // due.
  if (now < st->next_sweep_us) {
    return;
  }
  st->next_sweep_us = now + kAcceptSweepUs;
  const uint64_t handshake_us = g_accept_limits.handshake_ms.load(std::memory_order_relaxed) * 1000;
  const uint64_t idle_us = g_accept_limits.idle_ms.load(std::memory_order_relaxed) * 1000;
  const uint64_t evict_us = g_accept_limits.evict_idle_ms.load(std::memory_order_relaxed) * 1000;
  const bool idle_look = (idle_us != 0 || evict_us != 0) && now >= st->next_idle_look_us;
  if (idle_look) {
    // A short limit needs closer looks: an idle limit of 2 s asks for every 500 ms and an eviction
    // time of 400 ms for every 200, so 200 is used. The clamp keeps the result between the sweep
    // interval and a second.
    const uint64_t every =
        std::min(idle_us != 0 ? idle_us / 4 : kIdleLookUs, evict_us != 0 ? evict_us / 2 : kIdleLookUs);
    st->next_idle_look_us = now + std::clamp<uint64_t>(every, kAcceptSweepUs, kIdleLookUs);
  }
  // Closed after the walk, since closing runs callbacks and changes the records. A second value of
  // 0 marks the handshake limit.
  std::vector<std::pair<qx_ep*, uint64_t>> expired;  // and the limit that ran out
  for (auto& [ep, rec] : st->eps) {
    if (!rec.open || ep->open_count == 0) {
      continue;
    }
    if (!rec.handshaken) {
      // The handshake message taken (its channels built, which a TCP
      // client connects only when it first sends), or a channel connected.
      if (ep->lb_priv != nullptr || ep->available_us.load(std::memory_order_relaxed) != 0 ||
          (ep->flags.load() & kQxEpToldAvailable) != 0) {
        // From now on the idle limit applies, counted from this sweep and not from the accept.
        rec.handshaken = true;
        rec.active_us = now;
        rec.seen = MessagesOf(ctx, ep);
      } else if (handshake_us != 0 && now >= rec.accepted_us && now - rec.accepted_us >= handshake_us) {
        expired.emplace_back(ep, 0);
      }
      continue;
    }
    if (!idle_look) {
      continue;
    }
    uint64_t unanswered = 0;
    const uint64_t seen = MessagesOf(ctx, ep, &unanswered);
    if (seen != rec.seen) {
      // Busy again, told or not: a peer that drains closes it itself.
      rec.seen = seen;
      rec.active_us = now;
      rec.idle_told_us = 0;
    } else if (idle_us != 0 && now >= rec.active_us && now - rec.active_us >= idle_us && rec.idle_told_us == 0) {
      TellIdle(ctx, ep, idle_us);
      rec.idle_told_us = std::max<uint64_t>(now, 1);
    } else if (rec.idle_told_us != 0 && now - rec.idle_told_us >= kQxIdleGraceMs * 1000 && unanswered == 0) {
      expired.emplace_back(ep, idle_us);
    }
  }
  for (const auto& [ep, idle] : expired) {
    const sockaddr_in remote = ep->remote_sin.Load();
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &remote.sin_addr, ip, sizeof(ip));
    // Only the handshake closes are counted here.
    if (idle == 0) {
      g_accept_stats.closed_handshake.fetch_add(1, std::memory_order_relaxed);
      QX_LOG_COUNTED(ctx, 1000000, 8, kQxLogWarn,
                     "ep 0x%lx of %s:%d has not finished its handshake within %lu ms: closed.\n",
                     static_cast<unsigned long>(ep->handle), ip, ntohs(remote.sin_port),
                     static_cast<unsigned long>(handshake_us / 1000));
    } else {
      QX_LOG_COUNTED(ctx, 1000000, 8, kQxLogWarn, "ep 0x%lx of %s:%d carried no message for %lu ms: closed.\n",
                     static_cast<unsigned long>(ep->handle), ip, ntohs(remote.sin_port),
                     static_cast<unsigned long>(idle / 1000));
    }
    EpCloseInternal(ctx, ep);
  }
}

// Takes one connection off the listener's queue: false when none was
// there (or accept failed).
bool AcceptNewConnection(qx_ctx* ctx, qx_listener* l) {
  qx_conn_ctx* cc = ctx->conn;
  sockaddr_in peer{};
  socklen_t len = sizeof(peer);
  // A non-blocking listener, so an empty queue returns EAGAIN and ends the caller's loop. The new
  // socket gets its flags in the same call.
  int fd = ::accept4(l->fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      QX_LOG_COUNTED(ctx, 1000000, 8, kQxLogError, "Failed to accept new connection from ep 0x%lx, errno %d.\n",
                     reinterpret_cast<unsigned long>(l), errno);
    }
    return false;
  }
  char why[kQxRefusedTextMax] = {};
  // The limits come before any allocation, so a refused connection costs little. It still returns
  // true: more may be waiting in the queue.
  if (RefuseAccept(ctx, peer, why, sizeof(why))) {
    Refuse(fd, why);
    return true;
  }
  qx_ep* ep = AllocEp(ctx, false);
  if (ep == nullptr) {
    QX_LOG(kQxLogError, "Failed to allocate server endpoint, worker num %d errno %d.\n", ctx->worker_num, errno);
    ::close(fd);
    return true;
  }
  ep->flags.store(kQxEpSocketOpen | kQxEpAvailable);
  ep->listener = l;
  ep->fd = fd;
  // The accept itself holds one opening, which the first close gives up.
  ep->open_count = 1;
  ep->local_sin.Store(l->addr);
  ep->remote_sin.Store(peer);
  ep->down_time_us = Now(ctx);
  MarkSameIp(ep);
  // From here a failure only clears `domains`, and one place below undoes the rest.
  bool domains = TakeDomains(ctx, ep, 2);
  if (domains) {
    CopyCallbacks(ctx, ep);
  }
  if (domains && ctx->fc != nullptr && ctx->fc->fc_new_ep(ctx, ep) != 0) {
    QX_LOG(kQxLogError, "Failed to initialize flow control for ep.\n");
    domains = false;
  }
  if (domains && qx_gen_table_insert(cc->registry, ep->handle, ep) != 0) {
    QX_LOG_COUNTED(ctx, 1000000, 8, kQxLogError, "Failed to insert ep array, ep 0x%lx.\n",
                   static_cast<unsigned long>(ep->handle));
    // The insert is the last step that can fail, and fc_new_ep has succeeded before it, so that is
    // undone here.
    if (ctx->fc != nullptr) {
      ctx->fc->fc_free_ep(ctx, ep);
    }
    domains = false;
  }
  if (!domains) {
    ::close(fd);
    FreeEpRecord(ep);
    return true;
  }
  // Counted only now that the connection stays.
  AcceptedAdd(ctx, ep, peer);
  // The callback may register the connection's callbacks: the handle is
  // valid from here on, and nothing is read before it returns.
  int adopted = l->accept_cb != nullptr ? l->accept_cb(ep->handle, nullptr, 0, l->accept_ctx) : 0;
  ep_run(ctx, ep, kQxEpEvConnected);
  EP_LOG_COUNTED(ctx, ep, "accept new connection\n");
  // Watched only after the callback has returned, so no message can arrive before its callbacks
  // are in place.
  add_ep_to_epoll(ctx, ep, true);
  LinkEp(cc, ep);
  // Closed after linking: the tick that frees a closed endpoint reaches only linked ones.
  if (adopted != 0) {
    print_ep_ip(ep, "accept callback failed, ret %d, close the connection\n", adopted);
    EpCloseInternal(ctx, ep);
  }
  return true;
}

// ---- Events from other threads ----

void ProcMrNotice(qx_ctx* ctx, qx_mr_notice* n) {
  // Registers each segment in turn: first 4 and count 3 gives 4, 5 and 6. The 32-bit counter
  // cannot wrap at the end of the 16-bit range.
  for (uint32_t seg = n->first_seg; seg < uint32_t{n->first_seg} + n->seg_count; ++seg) {
    qx_transport* t = n->transport < kQxMaxTransports ? ctx->transports[n->transport] : nullptr;
    if (t == nullptr || t->ops == nullptr || t->ops->reg_mr == nullptr) {
      QX_LOG(kQxLogError, "Not initialized, or transport is NULL.\n");
      return;
    }
    // The segment number is passed in the shared record itself, so it must be set before each
    // call. The first failure ends the notice.
    n->mr->sub_mr_id = seg;
    if (t->ops->reg_mr(ctx, n->mr) != 0) {
      QX_LOG(kQxLogError, "Not initialized, or transport is NULL.\n");
      return;
    }
  }
}

void ProcEventRing(qx_ctx* ctx) {
  qx_conn_ctx* cc = ctx->conn;
  // The eventfd is read before the ring, which clears its count: a record queued after this read
  // signals again and is not left lying.
  int n = qx_eventfd_wait(cc->event_fd, &cc->event_buf);
  if (n != static_cast<int>(sizeof(cc->event_buf))) {
    QX_LOG(kQxLogError, "eventfd read error, n %d, errno %d.\n", n, errno);
  }
  // Takes only what is there now, so busy producers cannot keep the thread from its sockets; later
  // records have their own signal.
  uint32_t count = qx_ring_count(cc->event_ring);
  for (uint32_t i = 0; i < count; ++i) {
    void* rec = nullptr;
    if (qx_ring_dequeue(cc->event_ring, &rec) != 0) {
      break;
    }
    // Both record types start with a 32-bit kind, read before the type is known. 1 is a
    // qx_mr_notice, everything else a qx_conn_event.
    uint32_t kind;
    std::memcpy(&kind, rec, sizeof(kind));
    if (kind == 1) {
      auto* notice = static_cast<qx_mr_notice*>(rec);
      ProcMrNotice(ctx, notice);
      // Records are allocated by the posting thread and owned by this one once queued.
      delete notice;
      continue;
    }
    auto* ev = static_cast<qx_conn_event*>(rec);
    if (ev->code == kQxChannelFailed && ev->channel != nullptr) {
      // Every failed send of a queue pair in error reports it: the first
      // moves the channel, the rest find it moved.
      if (ev->channel->state.load() == kQxChStateConnected) {
        print_ep_ip(ev->channel->ep, "channel 0x%lx occur ep error, need to reset QP\n",
                    reinterpret_cast<unsigned long>(ev->channel));
      }
      // Sent for repeated reports too; the transport finds the channel already moved.
      channel_transfer_state(ev->channel, 3, nullptr);
    } else if (ev->code == kQxCallOnThread && ev->fn != nullptr) {
      ev->fn(ev->arg, ev->value);
    }
    delete ev;
  }
}

}  // namespace

// Tells the connection thread that one channel of a draining endpoint has finished, from whichever
// thread noticed. If the record cannot be queued, the drain does not hang: DrainSweep ends it
// after kQxIdleDrainMs.
int qx_channel_drained(qx_ctx* ctx, qx_ep* ep) { return qx_post_call(ctx, &ChannelDrained, ep, 0); }

namespace {

// Queues first and signals second, so the thread that wakes finds the record. On -1 the record
// still belongs to the caller.
int PostRecord(qx_ctx* ctx, void* rec) {
  qx_conn_ctx* cc = Conn(ctx);
  if (cc == nullptr || cc->event_ring == nullptr || qx_ring_enqueue(cc->event_ring, rec) != 0) {
    return -1;
  }
  qx_eventfd_notify(cc->event_fd);
  return 0;
}

// Frees what is queued without running it, for a teardown in which nobody will handle it any more.
void DrainEventRing(qx_conn_ctx* cc) {
  void* rec = nullptr;
  while (qx_ring_dequeue(cc->event_ring, &rec) == 0) {
    uint32_t kind;
    std::memcpy(&kind, rec, sizeof(kind));
    if (kind == 1) {
      delete static_cast<qx_mr_notice*>(rec);
    } else {
      delete static_cast<qx_conn_event*>(rec);
    }
  }
}

// The age of a worker's last poll, for the health checks.
void WorkerPollAge(qx_ctx* ctx, void* state, void* object, void*) {
  auto* w = static_cast<qx_worker*>(object);
  uint64_t last = w->last_poll_us.load(std::memory_order_relaxed);
  uint64_t now = Now(ctx);
  // 0 for a worker that has not polled yet. The worker's time and this clock can be out of step,
  // so the difference is taken in whichever direction is positive. `state` must hold 8 bytes.
  uint64_t age = last == 0 ? 0 : (now > last ? now - last : last - now);
  std::memcpy(state, &age, sizeof(age));
}

// Clears `next`, so the walk in UnlinkListeners reads it beforehand.
void UnlinkListener(qx_conn_ctx* cc, qx_listener* l) EXCLUSIVE_LOCKS_REQUIRED(cc->listener_lock) {
  (l->prev != nullptr ? l->prev->next : cc->listener_head) = l->next;
  (l->next != nullptr ? l->next->prev : cc->listener_tail) = l->prev;
  --cc->listener_num;
  l->prev = nullptr;
  l->next = nullptr;
}

// Unlinks the listeners on `addr` (all for null) and chains them through
// next, in their order.
qx_listener* UnlinkListeners(qx_conn_ctx* cc, const sockaddr_in* addr) {
  // Only pointers move under the spin lock; the system calls and callbacks of closing come later,
  // in StopListeners.
  qx_listener* out = nullptr;
  qx_listener* out_tail = nullptr;
  QxSpinGuard lock(cc->listener_lock);
  for (qx_listener* l = cc->listener_head; l != nullptr;) {
    qx_listener* next = l->next;
    if (addr == nullptr || SameSin(l->addr, *addr)) {
      UnlinkListener(cc, l);
      (out_tail != nullptr ? out_tail->next : out) = l;
      out_tail = l;
    }
    l = next;
  }
  return out;
}

// Closes the unlinked listeners chained through next, and the connections
// accepted on them: the closes run after the flag, which they cannot hold.
void StopListeners(qx_ctx* ctx, qx_listener* stopped) {
  qx_conn_ctx* cc = ctx->conn;
  while (qx_listener* l = stopped) {
    // Read before anything else, because `next` is used again below to chain the retired
    // listeners.
    stopped = l->next;
    ::epoll_ctl(cc->epoll_fd, EPOLL_CTL_DEL, l->fd, nullptr);
    ::close(l->fd);
    for (qx_ep* ep = qx_door_ep_head(cc); ep != nullptr;) {
      qx_ep* next = ep->next;
      // Only those still open: the others are closing and would report their status twice.
      if (ep->listener == l && ep->open_count > 0) {
        EpCloseInternal(ctx, ep);
      }
      ep = next;
    }
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &l->addr.sin_addr, ip, sizeof(ip));
    QX_LOG(kQxLogInfo, "stop server %s:%d\n", ip, ntohs(l->addr.sin_port));
    // The connection thread may hold an event of it, taken before the stop.
    l->fd = -1;
    l->flags = 0;
    // Not deleted here, since an event already fetched from epoll may still point to it.
    l->next = cc->retired_listeners;
    cc->retired_listeners = l;
  }
}

// May run only when no fetched event can be looked at any more: after a batch, or once the thread
// has ended.
void FreeRetiredListeners(qx_conn_ctx* cc) {
  while (qx_listener* l = cc->retired_listeners) {
    cc->retired_listeners = l->next;
    delete l;
  }
}

}  // namespace

// ---- Public: the thread, the batch, start and end ----

void* qx_transport_connection_main(void* arg) {
  // Waits and hands over batches until a stop is requested, which it notices within one wait of 5
  // ms.
  auto* ctx = static_cast<qx_ctx*>(arg);
  int epfd = ctx->conn->epoll_fd;
  pthread_setname_np(pthread_self(), "qx_conn");
  epoll_event events[kEpollBatch];
  while ((ctx->conn_state.load() & qx_ctx::kStopRequested) == 0) {
    int n = ::epoll_wait(epfd, events, kEpollBatch, kEpollWaitMs);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      QX_LOG(kQxLogFatal, "epoll_wait wrong, errno %d.\n", errno);
      break;
    }
    // Also called with 0 events, because the timed work hangs on the batch.
    qx_proc_connection_event(ctx, events, n);
  }
  // Runs on this thread, after the loop has let go of all events.
  qx_exit();
  return nullptr;
}

void qx_proc_connection_event_internal(qx_ctx* ctx, epoll_event* events, int count) {
  qx_conn_ctx* cc = Conn(ctx);
  if (cc == nullptr) {
    return;
  }
  for (int i = 0; i < count; ++i) {
    // The data was written at registration: the kind in the top byte, a pointer below.
    uint64_t data = events[i].data.u64;
    uint32_t what = events[i].events;
    if (data == 0) {
      continue;
    }
    uint64_t tag = data >> kTagShift;
    void* ptr = reinterpret_cast<void*>(data & ~kTagMask);
    if (tag == kTagEventFd) {
      ProcEventRing(ctx);
    } else if (tag == kTagAsync) {
      auto* h = static_cast<qx_async_fd*>(ptr);
      if (h->handle != nullptr) {
        h->handle(ctx, h);
      }
    } else if (tag == kTagListener) {
      auto* l = static_cast<qx_listener*>(ptr);
      // The descriptor is checked each time round: a listener stopped meanwhile has -1 there. What
      // remains in the queue after 64 accepts brings the next event.
      for (int k = 0; k < kAcceptBatch && (what & EPOLLIN) != 0 && l->fd >= 0; ++k) {
        if (!AcceptNewConnection(ctx, l)) {
          break;
        }
      }
    } else {
      auto* ep = static_cast<qx_ep*>(ptr);
      // In the init state the socket is still dialling, so an error there means a failed dial and
      // not a lost connection.
      bool init = ep->state.load() == kQxEpStateInit;
      if ((what & EPOLLIN) != 0 || (!init && (what & (EPOLLERR | EPOLLHUP)) != 0)) {
        // An error or hang-up of a connected socket shows in the read.
        ReadCtrl(ctx, ep);
      } else if (init && (what & EPOLLERR) != 0) {
        print_ep_ip(ep, "[epoll] client ep connect to server failed\n");
        ep->flags.fetch_and(~kQxEpConnecting);
        // Nothing more is done here: the endpoint stays in init and its retry tick starts a fresh
        // socket.
        CloseSocket(ctx, ep);
      } else if ((what & EPOLLOUT) != 0) {
        // Switches to waiting for input, as a connected socket is nearly always writable and would
        // wake the thread without end.
        modify_ep_in_epoll(ctx, ep);
        ep->flags.fetch_and(~kQxEpConnecting);
        print_ep_ip(ep, "[epoll] client ep connect to server success\n");
        ep_run(ctx, ep, kQxEpEvConnected);
      }
    }
  }
  // Ticks come after the whole batch: they retire closed endpoints, and events handled above still
  // point at endpoints.
  qx_ep_state_timeout_proc(ctx);
  AcceptSweep(ctx);
  DrainSweep(ctx);
  update_clock(ctx);
  if (ctx->health != nullptr && ctx->health->checkpoint_run != nullptr) {
    ctx->health->checkpoint_run(ctx);
  }
  for (int d = 0; d < ctx->domain_num; ++d) {
    // Frees what was postponed as soon as the readers of that domain are through.
    rcu_try_free(ctx, d, 0);
  }
  // Stopped before or during this batch: the next one's events come from
  // an epoll_wait after their removal from epoll.
  FreeRetiredListeners(cc);
  // The number of finished batches; a thread that sees it grow also sees what the batch did.
  cc->passes.fetch_add(1, std::memory_order_release);
}

// Builds the event machinery and starts the thread. An early return undoes nothing, but ctx->conn
// is set first and qx_destroy_connection checks each part for its presence, so it can take down a
// half-built state.
int qx_init_connection(qx_ctx* ctx) {
  auto* cc = new (std::nothrow) qx_conn_ctx;
  if (cc == nullptr) {
    return kQxErrNoMemory;
  }
  ctx->conn = cc;
  cc->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (cc->epoll_fd < 0) {
    QX_LOG(kQxLogError, "Failed to create epoll fd, errno %d\n", errno);
    return kQxErrInvalid;
  }
  cc->registry = qx_gen_table_create(kQxEpRegistrySize);
  cc->event_ring = qx_ring_create(4096);
  cc->accept = new (std::nothrow) qx_accept_state;
  if (cc->registry == nullptr || cc->event_ring == nullptr || cc->accept == nullptr) {
    return kQxErrInvalid;
  }
  cc->event_fd = qx_eventfd_init();
  if (cc->event_fd < 0) {
    QX_LOG(kQxLogError, "Failed to create eventfd, errno %d.\n", errno);
    return kQxErrInvalid;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  // The kind alone, without a pointer: the handler needs only the context.
  ev.data.u64 = kTagEventFd << kTagShift;
  if (::epoll_ctl(cc->epoll_fd, EPOLL_CTL_ADD, cc->event_fd, &ev) != 0) {
    QX_LOG(kQxLogError, "Failed to add notify fd, errno %d\n", errno);
    return kQxErrInvalid;
  }
  if (ctx->health != nullptr) {
    ctx->health->checkpoint_register(ctx, kHealthEpKeepalive, nullptr);
    ctx->health->checkpoint_register(ctx, kHealthWorkerPoll, &WorkerPollAge);
  }
  // Comes last, because the thread uses all of the above from its first moment. pthread_create
  // returns its error instead of setting errno.
  int r = pthread_create(&ctx->conn_thread, nullptr, &qx_transport_connection_main, ctx);
  if (r != 0) {
    QX_LOG(kQxLogError, "Failed to create connection thread,errno %d\n", r);
    return kQxErrThread;
  }
  ctx->conn_thread_started = true;
  return 0;
}

// Takes everything down in order: listeners, queued records, endpoints, registry, then epoll. The
// connection thread must have ended, as nothing here is guarded against it.
void qx_destroy_connection(qx_ctx* ctx) {
  qx_conn_ctx* cc = ctx->conn;
  if (cc == nullptr) {
    ctx->conn_state.fetch_or(qx_ctx::kConnectionsDestroyed);
    return;
  }
  StopListeners(ctx, UnlinkListeners(cc, nullptr));
  // No batch runs any more, so the retired listeners can go at once.
  FreeRetiredListeners(cc);
  if (cc->event_ring != nullptr) {
    // Queued records are dropped unhandled. With the ring null, PostRecord refuses later ones.
    DrainEventRing(cc);
    qx_ring_free(cc->event_ring);
    cc->event_ring = nullptr;
  }
  if (cc->event_fd >= 0) {
    ::epoll_ctl(cc->epoll_fd, EPOLL_CTL_DEL, cc->event_fd, nullptr);
    qx_eventfd_close(cc->event_fd);
    cc->event_fd = -1;
  }
  // The next pointer is read before the close, as in the other walks.
  for (qx_ep* ep = qx_door_ep_head(cc); ep != nullptr;) {
    qx_ep* next = ep->next;
    if (ep->open_count > 0) {
      EpCloseInternal(ctx, ep);
    }
    ep = next;
  }
  ctx->conn_state.fetch_or(qx_ctx::kConnectionsDestroyed);
  for (int d = 0; d < ctx->domain_num; ++d) {
    rcu_clean(ctx, d);
  }
  // Closed endpoints leave the list only on a tick, so one is given here; the second clean-up then
  // frees the records that it postponed.
  if (qx_door_ep_head(cc) != nullptr) {
    qx_ep_state_timeout_proc(ctx);
    for (int d = 0; d < ctx->domain_num; ++d) {
      rcu_clean(ctx, d);
    }
  }
  for (qx_ep* ep = qx_door_ep_head(cc); ep != nullptr; ep = ep->next) {
    // Its transport still holds channels of it: the record stays.
    QX_LOG(kQxLogWarn, "ep 0x%lx still has %lu channels at exit.\n", static_cast<unsigned long>(ep->handle),
           static_cast<unsigned long>(qx_ep_channel_count(ep)));
  }
  // After the last retirement, which still removes its endpoint from the registry.
  qx_gen_table_destroy(cc->registry);
  if (cc->accept != nullptr) {
    // Endpoints that outlive the context (their transport still holds
    // channels) count no more.
    for (auto& [ep, rec] : cc->accept->eps) {
      // The counter belongs to the process and would stay too high for good.
      if (rec.open) {
        g_accept_stats.open.fetch_sub(1, std::memory_order_relaxed);
      }
    }
    delete cc->accept;
    cc->accept = nullptr;
  }
  if (cc->epoll_fd >= 0) {
    ::close(cc->epoll_fd);
  }
  if (ctx->health != nullptr) {
    ctx->health->checkpoint_unregister(ctx, kHealthEpKeepalive, nullptr);
    ctx->health->checkpoint_unregister(ctx, kHealthWorkerPoll, &WorkerPollAge);
  }
  delete cc;
  ctx->conn = nullptr;
}

// ---- Servers and connections ----

int start_server_internal(EntityAddrT* addr, int n, QxAcceptCallback cb, void* accept_ctx) {
  // Starts one listener; 0 or an error code, with nothing left over on failure.
  qx_ctx* ctx = get_qx_ctx();
  qx_conn_ctx* cc = Conn(ctx);
  if (cc == nullptr || addr == nullptr) {
    QX_LOG(kQxLogError, "QX transport not initialized or already exit.\n");
    return kQxErrInvalid;
  }
  int ready = 0;
  // Counts the workers that are initialised and serve the accepting side. The number must equal n
  // exactly, so that no connection is accepted before its workers can take it.
  for (int w = 0; w < ctx->worker_num; ++w) {
    const qx_worker& worker = ctx->workers[w];
    if ((worker.flags.load() & qx_worker::kInitialised) != 0 && (worker.service_type_mask & 2) != 0) {
      ++ready;
    }
  }
  if (n != ready) {
    QX_LOG(kQxLogError, "Exist server worker not init, server worker num %d init worker num %d.\n", n, ready);
    return kQxErrInvalid;
  }
  auto* l = new (std::nothrow) qx_listener;
  if (l == nullptr) {
    QX_LOG(kQxLogError, "Failed to server endpoint, errno %d.\n", errno);
    return kQxErrNoMemory;
  }
  l->addr = ToSin(addr);
  int ret = 0;
  l->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l->fd < 0) {
    QX_LOG(kQxLogError, "Failed to create server socket, errno %d.\n", errno);
    ret = kQxErrSocket;
  }
  int one = 1;
  // Each step runs only when the ones before it succeeded, and one place below cleans up.
  // SO_REUSEADDR lets a restarted server bind while old connections linger in TIME_WAIT.
  if (ret == 0) {
    ::setsockopt(l->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    int r = ::bind(l->fd, reinterpret_cast<const sockaddr*>(&l->addr), sizeof(l->addr));
    if (r != 0) {
      QX_LOG(kQxLogError, "Failed to bind socket, ret %d, errno %d.\n", r, errno);
      ret = kQxErrBind;
    }
  }
  if (ret == 0) {
    ::fcntl(l->fd, F_SETFL, ::fcntl(l->fd, F_GETFL) | O_NONBLOCK);
    // Non-blocking by now, which the accept loop needs to find the end of the queue.
    int r = ::listen(l->fd, kListenBacklog);
    if (r != 0) {
      QX_LOG(kQxLogError, "Failed to listen on socket, ret %d, errno %d.\n", r, errno);
      ret = kQxErrListen;
    }
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = (kTagListener << kTagShift) | reinterpret_cast<uint64_t>(l);
  if (ret == 0 && ::epoll_ctl(cc->epoll_fd, EPOLL_CTL_ADD, l->fd, &ev) != 0) {
    QX_LOG(kQxLogError, "Failed to add server socket to epoll, errno %d.\n", errno);
    ret = kQxErrInvalid;
  }
  // The descriptor leaves epoll by being closed, as it was not duplicated.
  if (ret != 0) {
    if (l->fd >= 0) {
      ::close(l->fd);
    }
    delete l;
    return ret;
  }
  l->flags = kQxEpSocketOpen | kQxEpListening;
  l->accept_cb = cb;
  l->accept_ctx = accept_ctx;
  {
    // From here on stop_server_internal can find the listener.
    QxSpinGuard lock(cc->listener_lock);
    l->prev = cc->listener_tail;
    (cc->listener_tail != nullptr ? cc->listener_tail->next : cc->listener_head) = l;
    cc->listener_tail = l;
    ++cc->listener_num;
  }
  return 0;
}

void stop_server_internal(EntityAddrT* addr) {
  qx_ctx* ctx = get_qx_ctx();
  qx_conn_ctx* cc = Conn(ctx);
  if (cc == nullptr || addr == nullptr) {
    QX_LOG(kQxLogError, "QX transport not initialized or already exit.\n");
    return;
  }
  // Address and port must match exactly. The connections accepted on the listener are closed too.
  const sockaddr_in want = ToSin(addr);
  StopListeners(ctx, UnlinkListeners(cc, &want));
}

// Returns a handle as soon as the dial is under way, or 0. The handle does not mean connected: the
// status callback reports when the first channel is there.
uint64_t open_connection_internal(EntityAddrT* peer, ConnOptions* opts, QxStatusCallback cb, void* cb_ctx) {
  qx_ctx* ctx = get_qx_ctx();
  qx_conn_ctx* cc = Conn(ctx);
  if (cc == nullptr || peer == nullptr || opts == nullptr) {
    QX_LOG(kQxLogError, "QX transport not initialized or already exit.\n");
    return 0;
  }
  sockaddr_in remote = ToSin(peer);
  if (opts->shared == 1) {
    for (qx_ep* ep = qx_door_ep_head(cc); ep != nullptr; ep = ep->next) {
      // Only an endpoint that was itself opened as shared is handed out again.
      if (!SameSin(ep->remote_sin.Load(), remote) || (ep->flags.load() & kQxEpShared) == 0) {
        continue;
      }
      if (ep->open_count == 0) {
        // Callers try again until the close is through (it lasts while the
        // peer is away): counted, not a line a try.
        QX_LOG_COUNTED(ctx, 1000000, 8, kQxLogError, "Shared connection %p can not open while it is closing.\n",
                       static_cast<void*>(ep));
        return 0;
      }
      // Each open needs its own close. The callback of the first opener stays in place; the one
      // given here is not stored.
      ++ep->open_count;
      QX_LOG(kQxLogInfo, "Shared connection %p reopend.\n", static_cast<void*>(ep));
      return ep->handle;
    }
  }
  // The transport: exactly one enabled type; user-space TCP falls back to
  // kernel TCP when it is not enabled.
  uint32_t want = opts->transport;
  if (want == (1u << kQxTransportKovu) && (ctx->enabled_transports & want) == 0) {
    want = 1u << kQxTransportPosix;
  }
  // want & (want - 1) drops the lowest set bit, so it is 0 only for a single type: 8 passes, while
  // 12 leaves 8 and is refused.
  if (want == 0 || (want & (want - 1)) != 0 || (ctx->enabled_transports & want) == 0) {
    QX_LOG(kQxLogError, "Failed to get transport type for ep, transport mask %d.\n", opts->transport);
    QX_LOG(kQxLogError, "open connection failed, ret %d\n", kQxErrInvalid);
    return 0;
  }
  qx_ep* ep = AllocEp(ctx, true);
  if (ep == nullptr) {
    QX_LOG(kQxLogError, "open connection failed, ret %d\n", kQxErrNoMemory);
    return 0;
  }
  ep->remote_sin.Store(remote);
  // The position of the single bit is the type number: 8 gives 3.
  ep->transport_type.store(static_cast<uint8_t>(__builtin_ctz(want)), std::memory_order_relaxed);
  ep->flags.store(opts->shared == 1 ? kQxEpShared : kQxEpExclusive);
  ep->status_cb.store(cb);
  ep->cb_ctx.store(cb_ctx);
  ep->down_time_us = Now(ctx);
  ep->open_count = 1;
  ep->opener_worker = static_cast<uint16_t>(get_wrk_idx());
  // Service type 1, the opening side.
  int ret = TakeDomains(ctx, ep, 1) ? 0 : kQxErrInvalid;
  if (ret == 0) {
    CopyCallbacks(ctx, ep);
    if (ctx->fc != nullptr && ctx->fc->fc_new_ep(ctx, ep) != 0) {
      QX_LOG(kQxLogError, "Failed to initialize flow control for ep.\n");
      ret = kQxErrInvalid;
    } else if (qx_gen_table_insert(cc->registry, ep->handle, ep) != 0) {
      QX_LOG(kQxLogError, "Failed to insert ep array, ep 0x%lx.\n", static_cast<unsigned long>(ep->handle));
      // Undoes fc_new_ep, which succeeded just before; FreeEpRecord below does not know of it.
      if (ctx->fc != nullptr) {
        ctx->fc->fc_free_ep(ctx, ep);
      }
      ret = kQxErrInvalid;
    }
  }
  if (ret != 0) {
    QX_LOG(kQxLogError, "open connection failed, ret %d\n", ret);
    FreeEpRecord(ep);
    return 0;
  }
  // Starts the dial. If it fails at once the open still succeeds, and the ticks that come with
  // linking try again.
  ep_run(ctx, ep, kQxEpEvStart);
  print_ep_ip(ep, "open connection success\n");
  LinkEp(cc, ep);
  return ep->handle;
}

// Gives up one opening; the last one closes. Stale handles and those already closing are only
// logged.
void close_connection_internal(uint64_t conn) {
  qx_ctx* ctx = get_qx_ctx();
  if (Conn(ctx) == nullptr) {
    QX_LOG(kQxLogWarn, "QX transport not initialized or already exit.\n");
    return;
  }
  // The number is looked up, not followed, so a handle whose endpoint is gone gives null.
  qx_ep* ep = qx_ep_lookup(ctx, conn);
  if (ep == nullptr) {
    QX_LOG(kQxLogWarn, "Wrong connection ID, conn 0x%lx.\n", static_cast<unsigned long>(conn));
    return;
  }
  if (ep->open_count == 0) {
    QX_LOG(kQxLogWarn, "Connection 0x%lx is already closed.\n", static_cast<unsigned long>(conn));
    return;
  }
  if (--ep->open_count == 0) {
    EpCloseInternal(ctx, ep);
  }
}

// Drops the connection and its channels but keeps the handle of an opened endpoint, which dials
// again. This is also the way out of the error state.
void reset_connection_internal(uint64_t conn) {
  qx_ctx* ctx = get_qx_ctx();
  if (Conn(ctx) == nullptr) {
    QX_LOG(kQxLogWarn, "QX transport not initialized or already exit.\n");
    return;
  }
  qx_ep* ep = qx_ep_lookup(ctx, conn);
  if (ep == nullptr || ep->open_count == 0) {
    QX_LOG(kQxLogWarn, "Wrong connection ID, conn 0x%lx.\n", static_cast<unsigned long>(conn));
    return;
  }
  EpResetInternal(ctx, ep);
}

// The first of the endpoint's domains with priority 0, or domain 0 when it has none. RetireEp
// postpones the release on it.
int qx_ep_rcu_domain(const qx_ctx* ctx, const qx_ep* ep) {
  for (int d = 0; d < ctx->domain_num; ++d) {
    if ((ep->domain_mask & (1u << d)) != 0 && ctx->domains[d].priority == 0) {
      return d;
    }
  }
  return 0;
}

qx_ep* qx_ep_lookup(qx_ctx* ctx, uint64_t conn) {
  qx_conn_ctx* cc = Conn(ctx);
  if (cc == nullptr || conn == 0) {
    return nullptr;
  }
  auto* ep = static_cast<qx_ep*>(qx_gen_table_lookup(cc->registry, conn));
  // Compared once more with the record itself, in case the entry changed during the lookup.
  return ep != nullptr && ep->handle == conn ? ep : nullptr;
}

// ---- States ----

void ep_run(qx_ctx* ctx, qx_ep* ep, int event) {
  // Init dials and waits, connected serves, error waits for a close or reset, and waiting lasts
  // until the channels are gone. Disconnected has no case because it is only passed through:
  // EpCleanUp goes on to init or waiting within the same call. Events a state does not name are
  // ignored.
  switch (ep->state.load()) {
    case kQxEpStateInit:
      if (event == kQxEpEvStart || (event == kQxEpEvTick && is_state_timeout(ctx, ep->state_since_us, kQxEpRetryMs))) {
        // Entered anew to restart the retry clock; otherwise every tick after the first timeout
        // would dial.
        ep_enter_state(ep, kQxEpStateInit);
        EpConnect(ctx, ep);
      } else if (event == kQxEpEvClose || event == kQxEpEvReset) {
        ep_enter_state(ep, kQxEpStateDisconnected);
        EpCleanUp(ctx, ep);
      } else if (event == kQxEpEvConnected) {
        ep_enter_state(ep, kQxEpStateConnected);
        EpSetUp(ctx, ep);
      }
      break;
    case kQxEpStateError:
      // Ticks do nothing here, so an endpoint in error is not dialled again by itself.
      if (event == kQxEpEvClose || event == kQxEpEvReset) {
        ep_enter_state(ep, kQxEpStateDisconnected);
        EpCleanUp(ctx, ep);
      } else if (event == kQxEpEvError) {
        ep->rx_len = 0;
      }
      break;
    case kQxEpStateConnected:
      if (event == kQxEpEvStart || event == kQxEpEvConnected || event == kQxEpEvTick) {
        // Repeated on every tick, so the channels get this event for as long as the endpoint is
        // connected.
        ChannelsEvent(ep, 4);
      } else if (event == kQxEpEvClose || event == kQxEpEvReset) {
        // A connection the peer drops before it was ever available (a
        // server at its connection limits refuses it at accept) is dialled
        // again at the retry pace, not at once and for ever.
        const bool was_available = ep->available_us.load(std::memory_order_relaxed) != 0;
        ep_enter_state(ep, kQxEpStateDisconnected);
        // Zeroes available_us, which is why was_available is read before.
        EpDown(ctx, ep, kQxStatusDown, true);
        EpCleanUp(ctx, ep, was_available);
      } else if (event == kQxEpEvError) {
        ep_enter_state(ep, kQxEpStateError);
        EpDown(ctx, ep, kQxStatusError, false);
        ep->rx_len = 0;
      }
      break;
    case kQxEpStateWaiting:
      // Each tick asks whether the last channel has gone, and retires the endpoint then.
      if (event == kQxEpEvTick) {
        EpFreeIfIdle(ctx, ep);
      }
      break;
    default:
      break;
  }
}

// Sets the state and its clock without judging the transition, which is up to ep_run; only numbers
// out of range are refused. Accepted endpoints log through the limiter, since any peer can cause
// these lines.
int ep_enter_state(qx_ep* ep, int state) {
  if (state < 0 || state > kQxEpStateWaiting) {
    return -1;
  }
  qx_ctx* ctx = get_qx_ctx();
  if (IsAccepted(ep)) {
    EP_LOG_COUNTED(ctx, ep, "ep change state from %s to %s\n", EpStateName(ep->state.load()), EpStateName(state));
  } else {
    print_ep_ip(ep, "ep change state from %s to %s\n", EpStateName(ep->state.load()), EpStateName(state));
  }
  ep->state_since_us = Now(ctx);
  ep->state_since_s = ep->state_since_us / 1000000;
  // Stored last, after the times that belong to it.
  ep->state.store(static_cast<uint8_t>(state));
  return 0;
}

// The channel's counterpart to ep_enter_state. It tells nobody; channel_notify_state_change does
// that.
int channel_enter_state(qx_channel* ch, int state) {
  if (state < 0 || state > kQxChStateClosed) {
    return -1;
  }
  print_ep_ip(ch->ep, "channel 0x%lx change state from %s to %s\n", reinterpret_cast<unsigned long>(ch),
              ChStateName(ch->state.load()), ChStateName(state));
  qx_ctx* ctx = get_qx_ctx();
  ch->state_since_us = Now(ctx);
  ch->state_since_s = ch->state_since_us / 1000000;
  ch->state.store(static_cast<uint8_t>(state));
  return 0;
}

// Turns the states of single channels into the availability of the endpoint: the first to connect
// makes it available, the last to go ends that. Only init to connected and connected to
// disconnected count; all other changes return without effect.
void channel_notify_state_change(qx_channel* ch, int old_state, int new_state) {
  qx_ctx* ctx = get_qx_ctx();
  qx_ep* ep = ch->ep;
  if (old_state == kQxChStateInit && new_state == kQxChStateConnected) {
    // The time goes first: a sender that sees the flag sees it too.
    uint64_t never = 0;
    // Exchanged only while it is 0, so the first channel's time stands and later ones leave it
    // alone.
    ep->available_us.compare_exchange_strong(never, std::max<uint64_t>(Now(ctx), 1), std::memory_order_release,
                                             std::memory_order_relaxed);
    ep->flags.fetch_or(kQxEpAvailable);
    // Of several channels connecting together, only the one that finds the flag clear tells the
    // owner.
    if ((ep->flags.fetch_or(kQxEpToldAvailable) & kQxEpToldAvailable) == 0) {
      print_ep_ip(ep, "conn enter available status, total cost %llu us.\n",
                  static_cast<unsigned long long>(Now(ctx) - ep->down_time_us));
      StatusCallback(ep, kQxStatusAvailable);
    }
    ch->abnormal_since.store(0, std::memory_order_relaxed);
  } else if (old_state == kQxChStateConnected && new_state == kQxChStateDisconnected) {
    bool other = false;
    {
      // The lock keeps the list still while the other channels are looked at.
      QxSpinGuard lock(ep->ch_lock);
      for (qx_channel* c = ep->ch_head; c != nullptr; c = c->ep_next) {
        other = other || (c != ch && c->state.load() == kQxChStateConnected);
      }
    }
    // Reported once and only if availability had been reported before, because the flag is cleared
    // and tested in one step.
    if (!other && (ep->flags.fetch_and(~kQxEpToldAvailable) & kQxEpToldAvailable) != 0) {
      ep->down_time_us = Now(ctx);
      StatusCallback(ep, kQxStatusDown);
    }
    ch->abnormal_since.store(Now(ctx), std::memory_order_relaxed);
  } else {
    return;
  }
  if (ctx != nullptr && ctx->lb != nullptr && ctx->lb->channel_state_changed != nullptr) {
    ctx->lb->channel_state_changed(ctx, nullptr, ch);
  }
}

// The transport decides what an event means for its channel; without such a function the event is
// dropped and 0 returned.
int channel_transfer_state(qx_channel* ch, int event, void* arg) {
  if (ch->transport == nullptr || ch->transport->ops == nullptr || ch->transport->ops->transfer_ch_state == nullptr) {
    return 0;
  }
  return ch->transport->ops->transfer_ch_state(ch, event, arg);
}

void qx_ep_state_timeout_proc(qx_ctx* ctx) {
  qx_conn_ctx* cc = Conn(ctx);
  if (cc == nullptr) {
    return;
  }
  for (qx_ep* ep = qx_door_ep_head(cc); ep != nullptr;) {
    // Read before the tick, which may unlink and free the endpoint.
    qx_ep* next = ep->next;
    ep_run(ctx, ep, kQxEpEvTick);
    ep = next;
  }
}

bool is_state_timeout(qx_ctx* ctx, uint64_t since_us, uint64_t ms) {
  uint64_t now = Now(ctx);
  // The first comparison protects the unsigned subtraction when the clock reads 0 or lies behind.
  // Since 5000000 with 1000 ms, the answer turns true at 6000000.
  return now >= since_us && now - since_us >= ms * 1000;
}

// ---- epoll ----

void add_ep_to_epoll(qx_ctx* ctx, qx_ep* ep, bool readable) {
  // Needs an open socket that is not registered yet; a second call does nothing.
  uint32_t f = ep->flags.load();
  if ((f & kQxEpSocketOpen) == 0 || (f & kQxEpInEpoll) != 0) {
    return;
  }
  epoll_event ev{};
  ev.events = readable ? EPOLLIN : (EPOLLOUT | EPOLLERR);
  // The bare pointer, which the event loop reads as kind 0.
  ev.data.u64 = reinterpret_cast<uint64_t>(ep);
  if (::epoll_ctl(ctx->conn->epoll_fd, EPOLL_CTL_ADD, ep->fd, &ev) != 0) {
    QX_LOG(kQxLogError, "Failed to add ep 0x%lx to epoll, errno %d.\n", static_cast<unsigned long>(ep->handle), errno);
    return;
  }
  // Set only on success, so that a later removal knows whether there is anything to remove.
  ep->flags.fetch_or(kQxEpInEpoll);
}

// Moves a socket from waiting for its connect to waiting for input.
void modify_ep_in_epoll(qx_ctx* ctx, qx_ep* ep) {
  uint32_t f = ep->flags.load();
  if ((f & kQxEpSocketOpen) == 0 || (f & kQxEpInEpoll) == 0) {
    return;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = reinterpret_cast<uint64_t>(ep);
  ::epoll_ctl(ctx->conn->epoll_fd, EPOLL_CTL_MOD, ep->fd, &ev);
}

void del_ep_from_epoll(qx_ctx* ctx, qx_ep* ep) {
  // Depends on the flag, not on the descriptor, so CloseSocket can call it at any time.
  if ((ep->flags.load() & kQxEpInEpoll) == 0) {
    return;
  }
  ::epoll_ctl(ctx->conn->epoll_fd, EPOLL_CTL_DEL, ep->fd, nullptr);
  ep->flags.fetch_and(~kQxEpInEpoll);
}

// Makes the descriptor non-blocking and watches it for input. epoll keeps only the handler's
// address, so the handler must stay alive until del_asyncfd_from_epoll and the end of the batch
// then running.
int add_asyncfd_to_epoll(qx_ctx* ctx, int fd, qx_async_fd* handler) {
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    QX_LOG(kQxLogError, "Failed to set async fd to non-blocking: %d.\n", errno);
    return -1;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = (kTagAsync << kTagShift) | reinterpret_cast<uint64_t>(handler);
  if (::epoll_ctl(ctx->conn->epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    QX_LOG(kQxLogError, "Failed to add async to epoll: %d.\n", errno);
    return -1;
  }
  return 0;
}

void del_asyncfd_from_epoll(qx_ctx* ctx, int fd) { ::epoll_ctl(ctx->conn->epoll_fd, EPOLL_CTL_DEL, fd, nullptr); }

void print_ep_ip(const qx_ep* ep, const char* format, ...) {
  if (ep == nullptr) {
    return;
  }
  va_list args;
  va_start(args, format);
  PrintEpIpV(ep, 0, format, args);
  va_end(args);
}

// ---- Channels of an endpoint ----

void qx_ep_link_channel(qx_ep* ep, qx_channel* ch) {
  // Changes to the list happen under ch_lock and raise ch_changes, by which a walk in progress
  // notices that its position may be gone.
  QxSpinGuard lock(ep->ch_lock);
  // A TCP channel's worker already reads the endpoint it was bound to.
  if (ch->ep != ep) {
    ch->ep = ep;
  }
  ch->ep_next = nullptr;
  ch->ep_prev = ep->ch_tail;
  (ep->ch_tail != nullptr ? ep->ch_tail->ep_next : ep->ch_head) = ch;
  ep->ch_tail = ch;
  ++ep->channel_num;
  ++ep->ch_changes;
}

// Room for every pairing of a local worker with kQxMaxWorkers remote ones, twice over. A removed
// entry blocks its slot for 15 changes, and a change leaves at most one behind, so 16 more slots
// keep an insert from failing for that reason.
uint32_t qx_ch_registry_size(int local_workers) {
  const auto pairs = static_cast<uint32_t>(std::clamp(local_workers, 1, kQxMaxWorkers) * kQxMaxWorkers);
  return std::max<uint32_t>(kQxChRegistrySize, 2 * pairs + static_cast<uint32_t>(kQxGenReuseDelay) + 1);
}

// The registry goes first: when it is full, -1 is returned and the list has not been touched.
int qx_ep_add_channel(qx_ep* ep, qx_channel* ch) {
  if (qx_gen_table_insert(ep->ch_reg, reinterpret_cast<uint64_t>(ch), ch) != 0) {
    return -1;
  }
  qx_ep_link_channel(ep, ch);
  return 0;
}

// Leaves the registry first and the list second. The channel itself is not freed, and its `ep`
// still points to the endpoint.
void qx_ep_remove_channel(qx_ep* ep, qx_channel* ch) {
  qx_gen_table_remove(ep->ch_reg, ch);
  QxSpinGuard lock(ep->ch_lock);
  (ch->ep_prev != nullptr ? ch->ep_prev->ep_next : ep->ch_head) = ch->ep_next;
  (ch->ep_next != nullptr ? ch->ep_next->ep_prev : ep->ch_tail) = ch->ep_prev;
  ch->ep_next = nullptr;
  ch->ep_prev = nullptr;
  --ep->channel_num;
  ++ep->ch_changes;
}

uint64_t qx_ep_channel_count(qx_ep* ep) {
  QxSpinGuard lock(ep->ch_lock);
  return ep->channel_num;
}

// Calls fn for each channel without holding the lock, so fn may unlink channels, its own included.
// When the list changed during a call, the walk starts again at the head and skips the addresses
// already called: with A, B, C and A unlinked by its call, B is next. Returning false ends the
// walk.
void qx_ep_for_each_channel(qx_ep* ep, bool (*fn)(qx_channel* channel, void* arg), void* arg) {
  // The channels called so far, compared only as addresses (one unlinked
  // meanwhile may be gone); on the stack for the usual few.
  constexpr size_t kOnStack = 64;
  const qx_channel* first[kOnStack];
  std::vector<const qx_channel*> more;
  size_t count = 0;
  auto remember = [&](const qx_channel* c) {
    if (count < kOnStack) {
      first[count] = c;
    } else {
      more.push_back(c);
    }
    ++count;
  };
  auto was_called = [&](const qx_channel* c) {
    const qx_channel* const* begin = first;
    const qx_channel* const* end = begin + std::min(count, kOnStack);
    // A linear search, run only after a change to the list.
    return std::find(begin, end, c) != end || std::find(more.begin(), more.end(), c) != more.end();
  };
  qx_channel* ch = nullptr;
  uint64_t changes = 0;
  {
    QxSpinGuard lock(ep->ch_lock);
    ch = ep->ch_head;
    changes = ep->ch_changes;
  }
  while (ch != nullptr) {
    remember(ch);
    if (!fn(ch, arg)) {
      return;
    }
    QxSpinGuard lock(ep->ch_lock);
    // Unchanged means the channel is still linked, so its next pointer may be read; otherwise it
    // may not even exist any more.
    if (ep->ch_changes == changes) {
      ch = ch->ep_next;
      continue;
    }
    changes = ep->ch_changes;
    ch = ep->ch_head;
    while (ch != nullptr && was_called(ch)) {
      ch = ch->ep_next;
    }
  }
}

// The id alone is not enough: channels of different kinds can share one, so both must match.
qx_channel* qx_ep_find_channel(qx_ep* ep, uint8_t id, uint8_t kind) {
  QxSpinGuard lock(ep->ch_lock);
  for (qx_channel* ch = ep->ch_head; ch != nullptr; ch = ch->ep_next) {
    if (ch->id == id && ch->kind == kind) {
      return ch;
    }
  }
  return nullptr;
}

namespace {

// Queues a record made with new; it is freed when it cannot be queued.
template <typename T>
int PostNew(qx_ctx* ctx, T* rec) {
  // Null is accepted so that the posting functions can leave a failed allocation to this check.
  if (rec == nullptr) {
    return -1;
  }
  if (PostRecord(ctx, rec) != 0) {
    delete rec;
    return -1;
  }
  return 0;
}

}  // namespace

// Reports a failed channel from any thread; the connection thread then moves its state. The
// channel must still exist when the record is handled, because its state is read there.
int qx_post_channel_error(qx_ctx* ctx, qx_channel* ch) {
  auto* ev = new (std::nothrow) qx_conn_event;
  if (ev != nullptr) {
    ev->channel = ch;
    ev->code = kQxChannelFailed;
  }
  return PostNew(ctx, ev);
}

// Runs fn on the connection thread, in the order of posting. A call still queued at teardown is
// freed without being run, so `arg` must not depend on fn to release it.
int qx_post_call(qx_ctx* ctx, void (*fn)(void* arg, uint8_t value), void* arg, uint8_t value) {
  auto* ev = new (std::nothrow) qx_conn_event;
  if (ev != nullptr) {
    ev->code = kQxCallOnThread;
    ev->fn = fn;
    ev->arg = arg;
    ev->value = value;
  }
  return PostNew(ctx, ev);
}

// Asks the connection thread to register segments of a memory region with one transport. The
// region is written to there, so it must outlive the record.
int qx_post_mr_notice(qx_ctx* ctx, qx_mr* mr, uint8_t transport, uint16_t first_seg, uint8_t seg_count) {
  auto* n = new (std::nothrow) qx_mr_notice;
  if (n != nullptr) {
    n->mr = mr;
    n->transport = transport;
    n->first_seg = first_seg;
    n->seg_count = seg_count;
  }
  return PostNew(ctx, n);
}

// ---- Control messages: sending and the receive entry ----

int qx_ep_send(qx_ep* ep, const uint8_t* msg) {
  // Sends one complete message, whose length is taken from its header. It does not wait, and
  // without MSG_NOSIGNAL a closed peer would raise SIGPIPE.
  if (ep->state.load() != kQxEpStateConnected) {
    return -1;
  }
  uint32_t type = Get32(msg + 8);
  uint32_t len = Get32(msg + 12);
  ssize_t n = ::send(ep->fd, msg, len, MSG_NOSIGNAL | MSG_DONTWAIT);
  // A message sent in part counts as a failure as well: the peer would read the next one as its
  // remainder. The endpoint goes to error at once, so callers must not expect it to be connected
  // afterwards.
  if (n != static_cast<ssize_t>(len)) {
    QX_LOG(kQxLogError, "ep 0x%lx failed to send message to peer, msg type %d, errno %d, ret %d, len %d\n",
           static_cast<unsigned long>(ep->handle), static_cast<int>(type), errno, static_cast<int>(n),
           static_cast<int>(len));
    qx_ctx* ctx = get_qx_ctx();
    if (ctx != nullptr) {
      EpError(ctx, ep);
    }
    return -1;
  }
  return 0;
}

// Builds the handshake that ProcLbMsg reads on the other side, from the fixed fields and one part
// for each transport that has something to tell.
int qx_send_lb_msg(qx_ctx* ctx, qx_ep* ep) {
  auto* msg = new (std::nothrow) uint8_t[kQxCtrlMaxLen]();
  if (msg == nullptr) {
    QX_LOG(kQxLogError, "no memory, send lb msg failed\n");
    return -1;
  }
  // Only domains that exist in the context are counted: with two domains the mask is 3.
  int domains = PopCount(ep->domain_mask & ((1u << ctx->domain_num) - 1));
  // The extension is 8 bytes long with its own length field, offsets 16 to 23; the parts begin
  // right behind it.
  Put16(msg + 16, 8);
  Put16(msg + 18, static_cast<uint16_t>(ctx->enabled_transports));
  msg[20] = ep->transport_type;
  msg[21] = static_cast<uint8_t>(domains);
  msg[22] = ctx->device_num;
  msg[23] = ctx->worker_num;
  size_t len = kQxLbMsgLen;
  auto append = [&](int type) {
    const qx_transport_ops* ops = ctx->transports[type] != nullptr ? ctx->transports[type]->ops : nullptr;
    if (ops != nullptr && ops->setup_msg != nullptr) {
      // The transport writes its part at the end so far and returns its size; 0 or less adds
      // nothing.
      int n = ops->setup_msg(ctx, 0, msg + len, ep);
      len += n > 0 ? static_cast<size_t>(n) : 0;
    }
  };
  append(ep->transport_type);
  // Kernel TCP is described in addition, which lets the peer set it up as the second way.
  if (ep->transport_type != kQxTransportPosix) {
    append(kQxTransportPosix);
  }
  // Written last, when the length is known.
  PutHeader(msg, kQxMsgLb, static_cast<uint32_t>(len));
  print_ep_ip(ep,
              "send lb msg, local dev num %d, local work num %d, local transport_type %d, domain num %d, local "
              "transport_mask %d.\n",
              ctx->device_num, ctx->worker_num, ep->transport_type.load(), domains,
              static_cast<int>(ctx->enabled_transports));
  int ret = len <= kQxCtrlMaxLen ? qx_ep_send(ep, msg) : -1;
  delete[] msg;
  return ret;
}

int qx_send_lb_sec_channel_msg(qx_ctx*, qx_ep* ep, int opcode) {
  uint8_t msg[kQxSecondaryMsgLen] = {};
  PutHeader(msg, kQxMsgSecondary, sizeof(msg));
  // The extension holds its length field and the opcode, 2 bytes each.
  Put16(msg + 16, 4);
  Put16(msg + 18, static_cast<uint16_t>(opcode));
  int ret = qx_ep_send(ep, msg);
  QX_LOG(kQxLogInfo, "ep 0x%lx send lb secondary channel message, inform peer %s secondary channel.\n",
         static_cast<unsigned long>(ep->handle), opcode == 0 ? "create" : "destroy");
  return ret;
}

// Just the header. The accepted side echoes it, and the dialling side ignores an echo without
// text.
int qx_send_ep_keepalive_msg(qx_ep* ep) {
  uint8_t msg[kQxCtrlHeaderLen];
  PutHeader(msg, kQxMsgKeepalive, sizeof(msg));
  return qx_ep_send(ep, msg);
}

int qx_send_channel_msg(qx_ctx* ctx, qx_channel* ch, uint32_t type) {
  qx_ep* ep = ch->ep;
  // Asked before building, so the transport is not made to fill in a message that cannot be sent.
  if (ep->state.load() != kQxEpStateConnected) {
    QX_LOG(kQxLogError, "ep 0x%lx state is disconnected, Failed to send init nego message to peer\n",
           static_cast<unsigned long>(ep->handle));
    return -1;
  }
  auto* msg = new (std::nothrow) uint8_t[kQxCtrlMaxLen]();
  if (msg == nullptr) {
    QX_LOG(kQxLogError, "no memory, send channel msg failed\n");
    return -1;
  }
  Put16(msg + 16, 8);
  // The same places ProcChannelMsg reads: id at 19, kind at 20, the transport's payload behind the
  // fixed part.
  msg[19] = ch->id;
  msg[20] = ch->kind;
  size_t len = kQxChannelMsgLen;
  const qx_transport_ops* ops = ch->transport != nullptr ? ch->transport->ops : nullptr;
  if (ops != nullptr && ops->setup_msg != nullptr) {
    int n = ops->setup_msg(ctx, static_cast<int>(type), msg + len, ch);
    len += n > 0 ? static_cast<size_t>(n) : 0;
  }
  PutHeader(msg, type, static_cast<uint32_t>(len));
  // Longer messages would be refused by the peer's header check and are not sent.
  int ret = len <= kQxCtrlMaxLen ? qx_ep_send(ep, msg) : -1;
  delete[] msg;
  return ret;
}

// Reassembles messages from a stream that may be cut anywhere: first the header, then the rest up
// to the stated length. If a 16-byte keepalive arrives with 10 bytes of the next message, the
// first is dispatched and the 10 wait in rx_buf for the next read.
void qx_ep_process_ctrl(qx_ctx* ctx, qx_ep* ep, const uint8_t* data, size_t len) {
  size_t pos = 0;
  // The state is checked again for each message, since handling one can close or reset the
  // endpoint; what follows belongs to the old connection and is dropped.
  while (pos < len && ep->state.load() == kQxEpStateConnected) {
    if (ep->rx_len < kQxCtrlHeaderLen) {
      size_t take = std::min(kQxCtrlHeaderLen - ep->rx_len, len - pos);
      std::memcpy(ep->rx_buf + ep->rx_len, data + pos, take);
      ep->rx_len = static_cast<uint16_t>(ep->rx_len + take);
      pos += take;
      if (ep->rx_len < kQxCtrlHeaderLen) {
        return;
      }
      if (!CheckHeader(ctx, ep)) {
        EpError(ctx, ep);
        ep->rx_len = 0;
        // The control stream lost its framing: nothing after it can be
        // read soundly. An accepted connection cannot be dialled again, so
        // it is closed and its peer sees that at once; an opened one stays
        // in error for its owner to reset.
        if (IsAccepted(ep) && ep->open_count > 0) {
          EP_LOG_COUNTED(ctx, ep, "control stream lost its framing, server ep close connection\n");
          EpCloseInternal(ctx, ep);
        }
        return;
      }
    }
    // The header has passed CheckHeader, now or in an earlier call, so the length fits the buffer
    // and is at least what has been read.
    size_t total = Get32(ep->rx_buf + 12);
    size_t take = std::min(total - ep->rx_len, len - pos);
    std::memcpy(ep->rx_buf + ep->rx_len, data + pos, take);
    ep->rx_len = static_cast<uint16_t>(ep->rx_len + take);
    pos += take;
    if (ep->rx_len < total) {
      return;
    }
    // Cleared before the handler runs, so a reset inside it starts from a clean buffer; the bytes
    // themselves stay in place until the next message is copied in.
    ep->rx_len = 0;
    Dispatch(ctx, ep, ep->rx_buf, total);
  }
}

// In network order, 0 for the kernel's choice. It applies to control sockets made from now on;
// those already open keep their address.
void qx_set_ctrl_source(uint32_t ipv4) { g_ctrl_source.store(ipv4, std::memory_order_relaxed); }

}  // namespace zelbo::tolm::network::transport
