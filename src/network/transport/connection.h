// Endpoints, channels and the connection thread.
//
// An endpoint is one TCP control connection to a peer process plus the data
// channels the load balancer builds on it once the two sides have exchanged
// their handshake. One connection thread per process drives every control
// socket; each batch of its events runs under the exclusive side of the
// control lock, like the control calls, so the two never overlap. Worker
// threads only read what is published here (handles through the registry,
// flags, states) and post their events through the event ring.
//
// Endpoint and channel records are freed after a reclamation grace period,
// so a worker that found one just before it went away still reads valid
// memory.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "network/transport/transport.h"

struct epoll_event;

namespace zelbo::tolm::network::transport {

// ---- The generation-stamped registry ----
//
// Readers on worker threads look keys up without a lock; the control side
// inserts and removes. An entry is current while its stamp is at least the
// registry's generation; a removed entry stays readable for 15 more
// generations before it is reused, so a reader that found it just before
// still sees its value.
struct qx_gen_entry {
  std::atomic<uint64_t> stamp{0};
  std::atomic<uint64_t> key{0};
  std::atomic<void*> value{nullptr};
};

struct qx_gen_table {
  std::atomic<uint64_t> generation{1};
  uint32_t capacity = 0;
  std::atomic<uint32_t> live{0};
  qx_gen_entry* entries = nullptr;
};

// A registry of `capacity` entries, or null.
qx_gen_table* qx_gen_table_create(uint32_t capacity);
void qx_gen_table_destroy(qx_gen_table* table);
// 0, or -1 when no entry is free.
int qx_gen_table_insert(qx_gen_table* table, uint64_t key, void* value);
// Retires the entry holding `value`; nothing when there is none.
void qx_gen_table_remove(qx_gen_table* table, void* value);
// The current value of `key`, or null. Any thread.
void* qx_gen_table_lookup(const qx_gen_table* table, uint64_t key);

// ---- Endpoints ----

inline constexpr uint32_t kQxEpSocketOpen = 0x1;
inline constexpr uint32_t kQxEpInEpoll = 0x2;
inline constexpr uint32_t kQxEpListening = 0x4;
inline constexpr uint32_t kQxEpConnecting = 0x8;
inline constexpr uint32_t kQxEpExclusive = 0x10;
inline constexpr uint32_t kQxEpShared = 0x20;
inline constexpr uint32_t kQxEpAvailable = 0x40;  // a channel connected once; sends need it
inline constexpr uint32_t kQxEpToldAvailable = 0x80;
inline constexpr uint32_t kQxEpClosing = 0x100;
inline constexpr uint32_t kQxEpSameIp = 0x200;
inline constexpr uint32_t kQxEpSecondary = 0x400;
inline constexpr uint32_t kQxEpKeepaliveCheck = 0x800;
// The peer closes this opened connection for its idle limit: its TCP
// channels take no new send (-1739, the sender tries again) until what they
// carry has been answered, and then it is dialled again (kQxIdleNotice).
inline constexpr uint32_t kQxEpPeerIdle = 0x1000;

enum QxEpState : uint8_t {
  kQxEpStateInit = 0,
  kQxEpStateError = 1,
  kQxEpStateConnected = 2,
  kQxEpStateDisconnected = 3,
  kQxEpStateWaiting = 4,  // closed, waiting for its channels to go
};

enum QxChState : uint8_t {
  kQxChStateInit = 0,
  kQxChStateConnected = 1,
  kQxChStateDisconnected = 2,
  kQxChStateClosed = 3,
};

enum QxEpEvent : int {
  kQxEpEvStart = 0,
  kQxEpEvClose = 1,
  kQxEpEvReset = 2,
  kQxEpEvConnected = 3,
  kQxEpEvTick = 4,
  kQxEpEvError = 5,
};

// What the status callback is told.
inline constexpr int kQxStatusAvailable = 0;
inline constexpr int kQxStatusDown = 1;
inline constexpr int kQxStatusError = 2;
inline constexpr int kQxStatusClosed = 3;  // an accepted connection is being closed
// An opened connection's channel to the peer's worker `status & 0xFF` was
// closed by its peer, or broke: told on the channel's own worker (the
// sub-queue whose messages it carried) as the channel closes, the rest of
// the connection staying up. What was sent on it gets no answer.
inline constexpr int kQxStatusChannelLost = 0x100;

inline constexpr uint32_t kQxEpRegistrySize = 4096;
// The smallest channel registry of an endpoint.
inline constexpr uint32_t kQxChRegistrySize = 32;
// The channel registry of an endpoint of a context of `local_workers`
// workers: a channel for each pair of a local worker and a peer's worker
// (the peer may have kQxMaxWorkers), primary and secondary, and room for the
// entries a reconnect leaves waiting out their reuse delay. A channel the
// registry cannot take is closed, and its worker's sends find no channel
// until an opened connection's reconnect of it (as of a broken channel) is
// taken.
uint32_t qx_ch_registry_size(int local_workers);
inline constexpr uint64_t kQxEpRetryMs = 1000;  // an opened endpoint's connect retry
// Channels of one endpoint come up one by one, each on its own worker: for
// this long after the first one connected, or after an opened endpoint lost
// its availability or a channel and dials again, a send that finds no
// channel for its worker is told to try again (-1739) instead of failing
// (-1719).
inline constexpr uint64_t kQxChSetupMs = 3000;
inline constexpr size_t kQxTcpInfoLen = 448;

// A listening socket of StartServer.
struct qx_listener {
  qx_listener* next = nullptr;
  qx_listener* prev = nullptr;
  int fd = -1;
  uint32_t flags = 0;
  sockaddr_in addr{};
  QxAcceptCallback accept_cb = nullptr;
  void* accept_ctx = nullptr;
};

// A descriptor a transport watches through the connection thread (its
// asynchronous device events): `handle` runs on the connection thread under
// the control lock when the descriptor is readable.
struct qx_async_fd {
  void (*handle)(qx_ctx* ctx, qx_async_fd* self) = nullptr;
};

// Records on the event ring, from any thread; the connection thread frees
// them (they are taken with new).
struct qx_conn_event {
  uint32_t kind = 0;  // 0
  qx_channel* channel = nullptr;
  uint32_t code = 0;  // 5: the channel failed; 6: call fn(arg, value)
  void (*fn)(void* arg, uint8_t value) = nullptr;
  void* arg = nullptr;
  uint8_t value = 0;
};
struct qx_mr_notice {
  uint32_t kind = 1;
  qx_mr* mr = nullptr;
  uint8_t transport = 0;
  uint8_t seg_count = 0;
  uint16_t first_seg = 0;
};
inline constexpr uint32_t kQxChannelFailed = 5;
inline constexpr uint32_t kQxCallOnThread = 6;

// ---- Limits of accepted connections ----
//
// One set of limits for the connections of every listener (0 turns a limit
// off): a connection whose peer has not sent a valid handshake message
// (nor connected a channel) handshake_ms after the accept is closed; one
// that carries no message either way for idle_ms after that is closed
// (control messages and TCP keepalives are not messages); a new connection from an
// address that already has per_peer open is refused at accept, and so is one
// while max_open are open in all unless one of them makes room: with
// evict_idle_ms, the connection longest without a message (and without a
// request unanswered), once for at least that long, is closed for it. A
// refused connection is told why in a refusal message before it is closed,
// and nothing it sent is taken. Each limit that acts logs (rate-limited) with
// the peer.
//
// The workers' own data ports (the TCP transports' listeners) take the same
// handshake and per-peer limits for the channels accepted there: a channel
// that has not named its connection (its first frame) handshake_ms after its
// accept is closed unless its peer holds a connection here that finished
// its handshake (a client's channels send nothing before its first request);
// one with per_peer unnamed channels open at the worker is refused the next,
// unless such a connection of its own vouches for it (then per_peer for each
// of its 32 possible workers). A named channel lives and goes with its
// connection, whose idle limit covers it.
struct QxAcceptLimits {
  uint64_t handshake_ms = 0;
  uint64_t idle_ms = 0;
  uint32_t per_peer = 0;
  uint32_t max_open = 0;
  uint64_t evict_idle_ms = 0;
};

// What the limits saw since the process started; `open` is the accepted
// connections open now.
struct QxAcceptStats {
  uint64_t open = 0;
  uint64_t accepted = 0;
  uint64_t refused_per_peer = 0;
  uint64_t refused_full = 0;
  uint64_t closed_handshake = 0;
  uint64_t closed_idle = 0;
  uint64_t evicted_idle = 0;  // closed to admit another at max_open
  // CLOCK_MONOTONIC microseconds of the last refusal for max_open; 0 never.
  uint64_t last_full_us = 0;
  uint32_t max_open = 0;       // the limit in force
  uint64_t evict_idle_ms = 0;  // the limit in force
  // The channels accepted at the workers' data ports: open now (named or
  // not), refused at accept for their peer's cap, closed unnamed at the
  // handshake limit.
  uint64_t channels_open = 0;
  uint64_t channels_refused = 0;
  uint64_t channels_closed_handshake = 0;
};

// Any thread, no lock: the next accept and the next sweep of the
// connection thread (ten a second) take them.
void qx_set_accept_limits(const QxAcceptLimits& limits);
QxAcceptLimits qx_get_accept_limits();
QxAcceptStats qx_get_accept_stats();
// The workers' counts of the channels accepted at their data ports
// (channels_open, channels_refused, channels_closed_handshake): any thread.
void qx_count_accepted_channels(int64_t open, uint64_t refused, uint64_t closed_handshake);

// The connection thread's records of accepted connections (connection.cc).
struct qx_accept_state;

// The context's connection state.
struct qx_conn_ctx {
  int epoll_fd = -1;
  qx_gen_table* registry = nullptr;  // endpoints by handle
  // The endpoint list: linked and unlinked under the exclusive door and
  // ep_lock, and unlinked only by the connection thread's ticks (and the
  // exit). Threads outside the door (the flow-control timer on the workers)
  // walk it under the flag; a door holder walks it from qx_door_ep_head.
  QxSpinFlag ep_lock;
  uint64_t ep_num GUARDED_BY(ep_lock) = 0;
  qx_ep* ep_head GUARDED_BY(ep_lock) = nullptr;
  qx_ep* ep_tail GUARDED_BY(ep_lock) = nullptr;
  // The listeners: every access under the flag; a stop unlinks under it and
  // closes after it.
  QxSpinFlag listener_lock;
  uint64_t listener_num GUARDED_BY(listener_lock) = 0;
  qx_listener* listener_head GUARDED_BY(listener_lock) = nullptr;
  qx_listener* listener_tail GUARDED_BY(listener_lock) = nullptr;
  // Stopped listeners, linked through next: a batch of events taken from
  // epoll before the stop may still name them. Freed after the next batch.
  // Only door holders touch it.
  qx_listener* retired_listeners = nullptr;
  int event_fd = -1;
  uint64_t event_buf = 0;
  qx_ring* event_ring = nullptr;
  std::atomic<uint64_t> passes{0};  // event batches run
  qx_accept_state* accept = nullptr;
};

// 0, -1700 or -1717 (no thread). Starts the connection thread.
int qx_init_connection(qx_ctx* ctx);
// Closes listeners and endpoints and frees the connection state; sets
// kConnectionsDestroyed. Runs on the connection thread's way out (or
// without one).
void qx_destroy_connection(qx_ctx* ctx);
void* qx_transport_connection_main(void* ctx);
// One batch of epoll events, then the endpoints' ticks, the clock, the
// health run and the deferred frees.
void qx_proc_connection_event_internal(qx_ctx* ctx, epoll_event* events, int count);

// The source address of the control connections this process opens
// (IPv4, network order; 0: the kernel's choice). A peer on the same host
// tells endpoints apart by that address (the user-space TCP transport takes
// one whose two ends share it for a local one). Set before connections
// are opened.
void qx_set_ctrl_source(uint32_t ipv4);

// The control calls' bodies (run through the door).
int start_server_internal(EntityAddrT* addr, int workers, QxAcceptCallback cb, void* accept_ctx);
void stop_server_internal(EntityAddrT* addr);
// The handle, or 0 on any failure (logged with its code).
uint64_t open_connection_internal(EntityAddrT* peer, ConnOptions* opts, QxStatusCallback cb, void* cb_ctx);
void close_connection_internal(uint64_t conn);
void reset_connection_internal(uint64_t conn);

// The registered endpoint of `conn`, or null. Any thread, no lock.
qx_ep* qx_ep_lookup(qx_ctx* ctx, uint64_t conn);

// The first endpoint, for a walk by a holder of the door's exclusive side
// (control calls, the connection thread's batches): every writer of the
// list holds that side too, so the walk needs no flag. Only the ticks
// unlink, and no walk off the connection thread opens the door, so a
// walk's next endpoint stays linked (and unfreed) across its calls. The
// lock check cannot see the door: hence no analysis here.
inline qx_ep* qx_door_ep_head(const qx_conn_ctx* cc) NO_THREAD_SAFETY_ANALYSIS { return cc->ep_head; }

// The traffic domain whose grace period the endpoint's records wait for:
// its first domain of normal priority (0 when none).
int qx_ep_rcu_domain(const qx_ctx* ctx, const qx_ep* ep);

// The state machine.
void ep_run(qx_ctx* ctx, qx_ep* ep, int event);
// 0, or -1 for a state above 4 (3 for channels).
int ep_enter_state(qx_ep* ep, int state);
int channel_enter_state(qx_channel* channel, int state);
// The transports' report after a channel changed state.
void channel_notify_state_change(qx_channel* channel, int old_state, int new_state);
// The channel's transport part of a state change.
int channel_transfer_state(qx_channel* channel, int event, void* arg);
void qx_ep_state_timeout_proc(qx_ctx* ctx);
// True once `ms` milliseconds of the coarse clock have passed since `since_us`.
bool is_state_timeout(qx_ctx* ctx, uint64_t since_us, uint64_t ms);

void add_ep_to_epoll(qx_ctx* ctx, qx_ep* ep, bool readable);
void modify_ep_in_epoll(qx_ctx* ctx, qx_ep* ep);
void del_ep_from_epoll(qx_ctx* ctx, qx_ep* ep);
// 0 or -1.
int add_asyncfd_to_epoll(qx_ctx* ctx, int fd, qx_async_fd* handler);
void del_asyncfd_from_epoll(qx_ctx* ctx, int fd);

// "ep 0x... local: a:p, remote: a:p. <text>" at info level.
void print_ep_ip(const qx_ep* ep, const char* format, ...) __attribute__((format(printf, 2, 3)));

// An endpoint's channels, for the transports (control side): links the
// channel and registers it under its own address (0, or -1 when the
// registry is full); unlinks and retires it; finds one by id and kind.
int qx_ep_add_channel(qx_ep* ep, qx_channel* channel);
void qx_ep_remove_channel(qx_ep* ep, qx_channel* channel);
qx_channel* qx_ep_find_channel(qx_ep* ep, uint8_t id, uint8_t kind);
// Links without registering (XRC channels register under their queue pair).
void qx_ep_link_channel(qx_ep* ep, qx_channel* channel);
uint64_t qx_ep_channel_count(qx_ep* ep);

// Calls `fn(channel, arg)` once for each channel linked to the endpoint,
// until it answers false, for a door holder whose calls may change the
// list: a destroy unlinks at once, and a build lets other control calls in
// around its device calls (rpc_write_unlock), which may unlink any channel.
// The next channel is taken under the flag; after a change to the list the
// walk starts over and skips the channels it already called, so it never
// follows a channel that was unlinked meanwhile.
void qx_ep_for_each_channel(qx_ep* ep, bool (*fn)(qx_channel* channel, void* arg), void* arg);
template <typename Fn>
void qx_ep_for_each_channel(qx_ep* ep, Fn fn) {
  qx_ep_for_each_channel(
      ep, [](qx_channel* ch, void* f) { return (*static_cast<Fn*>(f))(ch); }, &fn);
}

// From any thread: queue an event for the connection thread and wake it.
// 0, or -1 (no memory, the ring is full or the transport is gone).
int qx_post_channel_error(qx_ctx* ctx, qx_channel* channel);
int qx_post_call(qx_ctx* ctx, void (*fn)(void* arg, uint8_t value), void* arg, uint8_t value);
int qx_post_mr_notice(qx_ctx* ctx, qx_mr* mr, uint8_t transport, uint16_t first_seg, uint8_t seg_count);

// ---- Control messages ----
//
// Header (little-endian): 8 bytes of check text, u32 type, u32 total length
// (header included, at most 8192); all but the keepalive go on with a u16
// extension length at 16, their payload starting at 16 plus it.

inline constexpr char kQxCtrlCheck[8] = "QXCTRL1";
inline constexpr size_t kQxCtrlHeaderLen = 16;
inline constexpr size_t kQxCtrlMaxLen = 8192;
inline constexpr uint32_t kQxMsgLb = 0;
inline constexpr uint32_t kQxMsgSecondary = 1;
inline constexpr uint32_t kQxMsgUnknownChannel = 4;
inline constexpr uint32_t kQxMsgKeepalive = 7;
// An accepting side that refuses a connection at accept tells it why
// before it closes it: a keepalive whose text after the header is the
// reason (every peer takes a keepalive of any length; the opening side
// logs this one's text).
inline constexpr size_t kQxRefusedTextMax = 200;
// The same way an accepting side tells an idle connection that it closes it:
// the text begins with this. The opening side then drains the connection
// (kQxEpPeerIdle) and dials again itself, so that no request it has in
// flight or sends meanwhile is cut; the accepting side closes it only after
// kQxIdleGraceMs (a peer that does not drain), and not at all if it carried
// messages meanwhile.
inline constexpr char kQxIdleNotice[] = "idle: ";
inline constexpr uint64_t kQxIdleGraceMs = 5000;
// The longest an opened connection drains before it is dialled again.
inline constexpr uint64_t kQxIdleDrainMs = 3000;
// transfer_ch_state's event for a channel of a draining connection: the
// transport tells the connection thread (qx_channel_drained) once the
// channel carries nothing in flight, or closes.
inline constexpr int kQxChEvDrain = 6;
// From any thread: a channel of the draining endpoint `ep` carries nothing
// more. 0, or -1 when the connection thread cannot take it.
int qx_channel_drained(qx_ctx* ctx, qx_ep* ep);
inline constexpr size_t kQxLbMsgLen = 24;  // before the transport parts
inline constexpr size_t kQxSecondaryMsgLen = 20;
inline constexpr size_t kQxChannelMsgLen = 24;  // before the payload

// 0, or -1 (not connected, or the write failed: the endpoint then goes to
// error).
int qx_ep_send(qx_ep* ep, const uint8_t* msg);
int qx_send_lb_msg(qx_ctx* ctx, qx_ep* ep);
int qx_send_lb_sec_channel_msg(qx_ctx* ctx, qx_ep* ep, int opcode);
int qx_send_ep_keepalive_msg(qx_ep* ep);
int qx_send_channel_msg(qx_ctx* ctx, qx_channel* channel, uint32_t type);
// Takes bytes read from the endpoint's control socket: reassembles and
// dispatches the messages in order; a malformed one puts the endpoint in
// error and drops the rest. Control side only.
void qx_ep_process_ctrl(qx_ctx* ctx, qx_ep* ep, const uint8_t* data, size_t len);

// An endpoint's two addresses as text, with their ports in host order.
struct EpAddressText {
  char local[16] = {};
  char remote[16] = {};
  int local_port = 0;
  int remote_port = 0;
};
EpAddressText EpAddresses(const qx_ep* ep);

}  // namespace zelbo::tolm::network::transport
