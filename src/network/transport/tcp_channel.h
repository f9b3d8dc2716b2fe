// The life cycle of a channel, which both TCP transports share: making the
// channel record, the connects of an endpoint and their retries, the
// reconnect of a closed client channel, the close on the channel's worker,
// the endpoint-list changes and the delayed free on the connection thread,
// closes handed to the worker from other threads, the worker's thread
// messages, the binding of an accepted channel to its endpoint, the channel
// groups the load balancer picks from, and the handshake part both announce.
//
// A transport gives its socket calls, and what else differs, as the
// TcpSockOps table of its channel kind (tcp_data_path.h); everything here
// finds the table by the channel's kind.
#pragma once

#include <cstdint>
#include <ctime>

#include "network/transport/table_rows.h"
#include "network/transport/tcp_data_path.h"
#include "network/transport/transport.h"

namespace zelbo::tolm::network::transport {

// The handshake part: type, reserved, u16 length, then 448 bytes: the
// device addresses (16 bytes each) and, per worker, u16 listen port, u16
// worker id, u16 service type mask.
inline constexpr uint32_t kTcpLbMsgLen = 452;
inline constexpr uint32_t kTcpLbDevOff = 4;
inline constexpr uint32_t kTcpLbWorkerOff = 260;
inline constexpr uint32_t kTcpLbWorkerLen = 6;
inline constexpr uint16_t kTcpServerBit = 2;  // service type mask: the worker listens
inline constexpr int kTcpGroupDevs = 16;
inline constexpr int kTcpGroupChannels = 128;
inline constexpr uint16_t kTcpMaxRetry = 20;
inline constexpr uint64_t kTcpReconnectMs = 1000;
inline constexpr uint16_t kTcpRetryPolls = 1000;
inline constexpr uint32_t kTcpMsgRing = 4096;  // a worker's thread messages

// A channel group of one (local worker, remote worker) pair.
struct TcpLbGroup_t {
  uint32_t policy;  // 0 none, 1 single channel, 2 one per device, 3 one device, 4 several devices, 5 scan
  uint16_t rr_dev;
  uint16_t ndev;
  uint32_t dev_mask;
  uint16_t dev_list[kTcpGroupDevs];
  uint16_t rr[kTcpGroupDevs];
  uint16_t count[kTcpGroupDevs];
  qx_channel* ch[kTcpGroupDevs][kTcpGroupChannels];
};

// A call run on a worker by its thread-message poller.
struct TcpThreadMsg_t {
  void (*fn)(void* arg);
  void* arg;
};

// A deferred connect, or an asynchronous close.
struct TcpConnReq_t {
  TcpLink link;
  qx_ctx* ctx = nullptr;
  TcpChannel* ch = nullptr;
  qx_ep* ep = nullptr;
  qx_device* dev = nullptr;
  timespec conn_start{};
  uint16_t retry = 0;
  uint16_t local_wrk = 0;
  uint16_t remote_wrk = 0;
  uint16_t poll_count = 0;
  uint8_t domain = 0;
  uint8_t primary = 0;
  uint8_t kind = 0;  // of the channels a connect makes
};

// ---- Small reads of the shared records ----

bool TcpWorkerStarted(const qx_worker* w);
bool TcpEpClosing(const qx_ep* ep);
bool TcpServerSide(const qx_ep* ep);
// Deferred work holds bare endpoint pointers: the registry says whether the
// endpoint is still there (it reads no endpoint memory) before it is looked at.
bool TcpEpAlive(qx_ctx* ctx, qx_ep* ep);
// The context stops, or is gone: frees wait for nothing.
bool TcpForcedExit(qx_ctx* ctx);
uint16_t TcpLe16(const uint8_t* p);
void TcpPutLe16(uint8_t* p, uint16_t v);
// The peer's part of slot 0 (user-space) or 1 (kernel), once published.
uint8_t* TcpRemotePart(qx_ep* ep, int slot);
// The peer's listening worker entry `i` of a part (null part: null).
const uint8_t* TcpWorkerEntry(const uint8_t* part, int i);
// The peer's device address `d` of a part (network order).
uint32_t TcpPartAddr(const uint8_t* part, int d);

// The clock of connect and close times of a channel kind (tests drive it;
// null: the monotonic clock).
void TcpSetClock(uint8_t kind, void (*now)(timespec* out));
void TcpNow(uint8_t kind, timespec* out);
uint64_t TcpMsSince(uint8_t kind, const timespec& since);

// ---- Worker records ----

// Which domains serve the server and the client role (priority 0).
void TcpFindDomains(const qx_ctx* ctx, TcpWrkPriv_t* priv);
// Receive descriptors in the worker's local pools.
uint32_t TcpReserveCount(const TcpWrkPriv_t* priv);
// A worker's end with the context's: its thread messages run, the frees
// left pending done at once, its ring and its queued reconnects freed.
void TcpPrivExit(TcpWrkPriv_t* priv);
// The worker-stat dump hook of channel kind `kind` (the hook's arguments):
// the worker's text appended, the room and the used length moved on.
int TcpDumpWorkerStat(uint8_t kind, void* worker, void* out, void* room, void* used);

// Writes the handshake part (kTcpLbMsgLen bytes) of transport `type`: the
// context's devices and, per worker, the listen port of its record in
// `priv_slot`; `listeners_only`: a worker without listener takes no
// connects. The part's length.
int TcpWritePart(qx_ctx* ctx, uint8_t* out, uint8_t type, int priv_slot, bool listeners_only);

// Reads the peer's handshake part into the endpoint (process_msg of both
// transports): 0, or -1 for a part of another length or too many devices
// or workers.
int TcpReadPart(qx_ctx* ctx, int flag, void* part, size_t avail, void* target);
// transfer_ch_state of both transports.
int TcpTransferChState(qx_channel* channel, int event, void* arg);

// A TCP transport's table: its own slots, the shared data path's return_rx,
// the handshake reader, the channel states and the group pick; memory
// registration does nothing.
qx_transport_ops TcpTransportOps(const qx_own_rows& own);
// Installs the table as transport `type` and, through `pollers`, the
// transport's pollers into the core's rows (after qx_install_transport_core).
void TcpInstallTransport(uint8_t type, const qx_transport_ops* ops, void (*pollers)(QxCoreTable* core));

// ---- Thread messages ----

// 1 posted, 0 the ring was full (dropped), -1 no ring, -1701 no memory,
// -1741 no record.
int TcpPostThreadMsg(TcpWrkPriv_t* priv, void (*fn)(void*), void* arg);
// Runs the worker's thread messages (batches of 64): how many ran.
int TcpRunThreadMsgs(TcpWrkPriv_t* priv);
// Hands the connection thread again the frees it could not take before.
void TcpRetryPendingFrees(qx_ctx* ctx, TcpWrkPriv_t* priv);

// ---- Channels ----

// A new channel record of `kind` on worker `local_wrk` (init state, in the
// group cache), or null without memory.
TcpChannel* TcpNewChannel(qx_ctx* ctx, uint8_t kind, qx_device* dev, uint8_t domain, uint16_t local_wrk);
// A listening channel of device `dev_index`, or null without memory.
TcpChannel* TcpNewListener(qx_ctx* ctx, uint8_t kind, int dev_index, uint8_t domain, uint16_t local_wrk);
// The socket layer's checks of a connect, given `arg`: whether a device may
// be the source (its link is up) and whether the peer's address is reached
// from the source.
struct TcpLinkChecks {
  bool (*usable)(void* arg, const qx_device* dev) = nullptr;
  bool (*routes)(void* arg, const qx_device* src, uint32_t ip_be) = nullptr;
  void* arg = nullptr;
};
// A connect: what it is asked for (TcpSockOps::connect's arguments), then
// where it goes.
struct TcpConnectPlan {
  qx_device* dev = nullptr;  // the source asked for, or null
  qx_ep* ep = nullptr;
  int remote_idx = 0;  // the peer's worker entry
  uint16_t local_wrk = 0;
  uint16_t retry = 0;
  uint8_t domain = 0;
  uint8_t primary = 0;
  qx_device* src = nullptr;
  uint32_t remote_ip = 0;  // network order
  char ip[16] = {};        // its text
  uint16_t port = 0;
};
// Plans a connect to the peer's worker entry of `part` and makes its
// channel record: the source device (the one asked for when usable, else
// the first usable one round the context's devices from the cursor `*rr`,
// the last one tried when none is), the first of the peer's announced
// addresses the source reaches, and the entry's port and worker id. The
// channel, or null (logged) without devices, cursor, address or memory.
TcpChannel* TcpStartConnect(qx_ctx* ctx, uint8_t kind, const uint8_t* part, uint8_t* rr, const TcpLinkChecks& checks,
                            TcpConnectPlan* plan);
// A channel's socket is open.
bool TcpSocketOpen(const TcpChannel* ch);
// A connected or accepted channel counts as a flow from now on.
void TcpChannelOpened(TcpWrkPriv_t* priv, TcpChannel* ch);
// A connected channel joins its group and its endpoint's list: 0, or the
// group's refusal (PosixLbCacheUpdate), after which the channel is gone.
int TcpJoinEndpoint(qx_ctx* ctx, TcpWrkPriv_t* priv, TcpChannel* ch);
// Init to connected, told once (endpoint-prefixed).
void TcpMarkConnected(TcpChannel* ch);
// Binds an accepted channel to the open server-side endpoint its first
// frame names, taken only from that endpoint's peer `peer_be`: 0, or a
// negative code (the channel is then closed by the data path).
int TcpBindAccepted(qx_ctx* ctx, TcpChannel* ch, const TcpFrameHdr_t* hdr, uint32_t peer_be);
// The open server-side endpoint with `ep_id` whose peer has the address
// `peer_be` (its control address, or a device it announced); null if none.
qx_ep* TcpFindServerEp(qx_ctx* ctx, uint16_t ep_id, uint32_t peer_be);

// ---- Channels accepted at a worker's data port ----
//
// The door's limits (qx_get_accept_limits) reach the workers' own ports:
// a channel that has not named its connection (its first frame) is counted
// against its peer's cap and, past the handshake limit, kept only while
// its peer holds a connection of the door that finished its handshake (a
// client's channels stay quiet until its first request; a bare connection
// has no such connection behind it). Everything here runs on the worker.

// Whether the worker takes another channel from `peer_be` (network order):
// below the cap of unnamed channels per peer, or below it for each worker
// the peer may have while a handshaken connection of its own vouches for it.
// False is counted and logged; the caller closes the socket.
bool TcpAdmitAccepted(qx_ctx* ctx, TcpWrkPriv_t* priv, uint32_t peer_be, uint16_t peer_port);
// An accepted channel (opened on its worker) joins the unnamed ones.
void TcpAcceptedOpened(TcpWrkPriv_t* priv, TcpChannel* ch, uint32_t peer_be, uint16_t peer_port);
// The worker's look at its unnamed channels, ten a second: those past the
// handshake limit that no handshaken connection of their peer vouches for
// are closed (counted, logged).
void TcpCheckAccepted(qx_ctx* ctx, TcpWrkPriv_t* priv, uint8_t kind);
// The worker's look at its channels of draining endpoints (kQxChEvDrain):
// each that carries nothing in flight any more is told to the connection
// thread.
void TcpCheckDrains(qx_ctx* ctx, TcpWrkPriv_t* priv);

// Whether an open server-side endpoint that finished its handshake has
// `peer_be` as its peer (its control address, or a device it announced).
bool TcpPeerVouched(qx_ctx* ctx, uint32_t peer_be);

// The channel group of the channel's (local, remote) worker pair: add or
// remove it. 0, or -2 (no balancer record), -3 (no table), -4 (the
// device's 128 slots are taken).
int PosixLbCacheUpdate(TcpChannel* ch, int add);
qx_channel* PosixPickChannel(void* group);

// ---- Connects ----

// create_channel of both transports: the endpoint's id from its control
// connection; a client-side endpoint then gets, from each local worker, a
// channel to every listening remote worker (posted to the workers). The
// endpoint, or null; `refuse_closing`: a closing endpoint fails.
void* TcpCreateChannel(qx_ctx* ctx, qx_ep* ep, int domain, int primary, uint8_t kind, bool refuse_closing);
// Runs the worker's queued reconnects whose time has come (checked on
// every 1002nd call).
void TcpRunRetries(TcpWrkPriv_t* priv);

// ---- Closes and frees ----

// The close of a channel on its worker: its data path drained, a client
// channel reconnected (now, later from the retry list, or handed to the
// endpoint's keep-alive check after 20), its socket closed (TcpSockOps::
// shut), its free posted to the connection thread. False when the channel
// was closed or closing already, or its worker has no record.
bool TcpCloseChannel(qx_ctx* ctx, TcpChannel* ch);
// destroy_channel from any thread: the channel closes now on its own worker
// (or one not started), else the close is handed to its worker. 0 closed
// or nothing to do, else TcpPostClose's result.
int TcpDestroyChannel(qx_ctx* ctx, TcpChannel* ch);
// Queues the close of the channel to its worker, the record held until it
// ran (TcpHoldForClose): TcpPostThreadMsg's result.
int TcpPostClose(qx_ctx* ctx, TcpChannel* ch);
// From a worker: the channel joins (add) or leaves its endpoint's list on
// the connection thread, whose leaving frees it after a grace period, all
// its received messages returned and the transport's free delay.
void TcpPostChList(qx_ctx* ctx, TcpChannel* ch, uint8_t add);
// Sets the endpoint's keep-alive-check flag (a connection-thread call).
void TcpEnableEpCheckKeepalive(void* ep, uint8_t unused);
// Deletes a record that no close and no free holds any more.
void TcpDeleteChannel(TcpChannel* ch);

}  // namespace zelbo::tolm::network::transport
