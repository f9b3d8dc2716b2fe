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

#include "network/transport/tcp_channel.h"
#include "network/transport/transport.h"

namespace zelbo::tolm::network::transport {

inline constexpr int kQxPrivKernelTcp = 3;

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
int PosixSetupMsg(qx_ctx* ctx, int flag, void* out, void* target);
int PosixProcessMsg(qx_ctx* ctx, int flag, void* part, size_t len, void* target);
TcpChannel* PosixConnectChannel(qx_ctx* ctx, qx_device* dev, qx_ep* ep, int remote_idx, uint16_t local_wrk,
                                uint16_t retry, uint8_t domain, uint8_t primary);
// 1 posted, 0 the ring was full (the message is dropped).
int PosixPostThreadMsg(qx_worker* worker, void (*fn)(void*), void* arg);
// Runs a worker's thread messages (TcpRunThreadMsgs): how many ran.
int PosixRunThreadMsgs(TcpWrkPriv_t* priv);
// Marks the endpoint `ep` for its keep-alive check (a connection-thread call).
void PosixEnableEpCheckKeepalive(void* ep, uint8_t unused);

// Test hooks: the route file (null: "/proc/net/route"), the listen port
// range (0, 0: QX_TCP_LISTEN_PORTS, else 65408..65535) and the clock of connect times (null: the
// monotonic clock).
void PosixSetRouteFile(const char* path);
void PosixSetListenPortRange(uint16_t first, uint16_t last);
void PosixSetClock(void (*now)(timespec* out));

}  // namespace zelbo::tolm::network::transport
