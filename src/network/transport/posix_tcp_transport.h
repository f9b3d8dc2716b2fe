// The kernel TCP transport (type 3): the transport's messages over ordinary
// non-blocking Linux TCP sockets, polled with epoll by the workers.
//
// The side that opened the control connection connects, from each of its
// workers and for each domain, one data channel to every listening worker
// of the peer: a full mesh of (local worker x remote worker) channels. The
// accepting side learns which endpoint an accepted channel belongs to from
// its first frame, and takes it only from an address of that endpoint's
// peer. Channels that close are re-made, no sooner than 1000 ms after the
// slot's last connect and at most 20 times; the 21st close hands the
// endpoint to its keep-alive check.
//
// Every worker listens (when it serves the server role) on each device
// address of the context, all on one port: the first free one of
// 65408..65535.
#pragma once

#include <cstdint>
#include <ctime>

#include "network/transport/tcp_data_path.h"
#include "network/transport/transport.h"

namespace zelbo::tolm::network::transport {

inline constexpr int kQxPrivKernelTcp = 3;
inline constexpr uint32_t kTcpLbMsgLen = 452;  // the handshake part: type, reserved, u16 len, then 448 bytes
inline constexpr uint32_t kTcpLbDevOff = 4;
inline constexpr uint32_t kTcpLbWorkerOff = 260;
inline constexpr uint32_t kTcpLbWorkerLen = 6;  // u16 listen port, u16 worker id, u16 service type
inline constexpr int kTcpGroupDevs = 16;
inline constexpr int kTcpGroupChannels = 128;
inline constexpr uint16_t kTcpMaxRetry = 20;
inline constexpr uint64_t kTcpReconnectMs = 1000;
inline constexpr uint16_t kTcpRetryPolls = 1000;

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

// A call run on a worker by PosixThreadMsgRunBatch.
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
};

const qx_transport_ops* get_posix_tcp_transport();
// Installs the table as transport type 3 and the transport's two pollers
// into the core's rows (after qx_install_transport_core).
void qx_install_posix_tcp_transport();

int PosixSendMessage(qx_ctx* ctx, qx_worker* worker, qx_channel* channel, qx_tx_desc* tx_desc, BufVectorT* bufs,
                     Mode* mode);
int PosixPollSockGroup(qx_ctx* ctx, qx_worker* worker, int domain, void* arg, int budget);
int PosixThreadMsgRunBatch(qx_ctx* ctx, qx_worker* worker, int domain, void* arg, int budget);
void PosixCloseChannel(qx_ctx* ctx, TcpChannel* ch);
void PosixAcceptChannel(qx_ctx* ctx, qx_worker* worker, TcpChannel* listen_ch, int domain);
void PosixDestroyChannel(qx_ctx* ctx, qx_channel* channel);
// 1 when a route of the route file (up, destination matching the address
// under its mask) leaves through `ifname`, or when `ifname` is a loopback
// interface and the address is in 127.0.0.0/8; else 0.
int PosixGetRouteOutIf(const char* ifname, uint32_t ip_be);
// 0, or -2 (no balancer record), -3 (no table), -4 (the device's 128 slots
// are taken).
int PosixLbCacheUpdate(TcpChannel* ch, int add);
qx_channel* PosixPickChannel(void* group);
int PosixSetupMsg(qx_ctx* ctx, int flag, void* out, void* target);
int PosixProcessMsg(qx_ctx* ctx, int flag, void* part, size_t len, void* target);
TcpChannel* PosixConnectChannel(qx_ctx* ctx, qx_device* dev, qx_ep* ep, int remote_idx, uint16_t local_wrk,
                                uint16_t retry, uint8_t domain, uint8_t primary);
// 1 posted, 0 the ring was full (the message is dropped).
int PosixPostThreadMsg(qx_worker* worker, void (*fn)(void*), void* arg);
// Queues `close` (its argument a new TcpConnReq_t naming the channel) to
// the channel's worker through `post`, the record held until it ran
// (TcpHoldForClose); when the post fails after the free was asked for,
// `destroy` deletes the record. post's result: 1 when queued.
int TcpPostClose(qx_ctx* ctx, TcpChannel* ch, int (*post)(qx_worker*, void (*)(void*), void*), void (*close)(void*),
                 void (*destroy)(TcpChannel*));

// Shared with the user-space transport. Runs a worker's thread messages
// (batches of 64): how many ran.
int PosixRunThreadMsgs(TcpWrkPriv_t* priv);
// The open server-side endpoint with `ep_id` whose peer has the address
// `peer_be` (its control address, or a device it announced); null if none.
qx_ep* PosixFindServerEp(qx_ctx* ctx, uint16_t ep_id, uint32_t peer_be);
// Marks the endpoint `ep` for its keep-alive check (a connection-thread call).
void PosixEnableEpCheckKeepalive(void* ep, uint8_t unused);

// Test hooks: the route file (null: "/proc/net/route"), the listen port
// range (0, 0: QX_TCP_LISTEN_PORTS, else 65408..65535) and the clock of connect times (null: the
// monotonic clock).
void PosixSetRouteFile(const char* path);
void PosixSetListenPortRange(uint16_t first, uint16_t last);
void PosixSetClock(void (*now)(timespec* out));

}  // namespace zelbo::tolm::network::transport
