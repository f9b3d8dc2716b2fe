// Rendezvous transfers over RDMA. A message whose data does not fit a
// receive buffer (more than the raw length, 16896 bytes by default) goes in
// three steps instead of one send: the sender sends a request-to-send (RTS)
// naming where its data lies, the receiver pulls the data with a chain of
// RDMA READs into one buffer of the message's size and answers with an
// acknowledge-to-send (ATS), and only then does the sender's send complete.
// The whole protocol lives in hooks on the core's paths (send, send
// completion, receive, buffer return, worker statistics); the RC and XRC
// transports enable it for their channels with rndv_init.
//
// What the peer sends is checked: an RTS whose list is longer than a
// receive request can hold, shorter than it says, or whose entries do not
// add up to its length is dropped before anything is read; an ATS counts
// only for a rendezvous send of that worker and channel that is still
// outstanding. Drops are counted and logged at most 8 lines a second.
//
// Everything runs on the worker that owns the channel's completions, inside
// its pollers and send calls; rndv_init and rndv_uninit run at transport
// start and exit under the exclusive side of the control lock.
//
// Wire formats (host byte order): RTS = the message's header area (the
// context's header length), then {orig_wr u64, rts_wr u64 (0),
// local_sub_queue u32, remote_sub_queue u32, length u32, num_sge u32}, then
// num_sge verbs scatter entries {address u64, length u32, key u32} with the
// remote keys of the data; ATS = {orig_wr u64, status u32 (0), length u32}.
// The immediate data carries the message kind in its low 4 bits (2 RTS, 4
// ATS); the transport's set_dest adds its addressing.
#pragma once

#include <cstdint>

#include "network/transport/transport.h"

struct ibv_send_wr;
struct ibv_qp;

namespace zelbo::tolm::network::transport {

inline constexpr int kQxErrPostSend = -1743;

// Work-request kinds of the protocol (low 4 bits of the kind byte).
inline constexpr uint8_t kQxWrRndvData = 1;  // pulled data, ready for delivery
inline constexpr uint8_t kQxWrRts = 2;
inline constexpr uint8_t kQxWrAts = 4;
inline constexpr uint8_t kQxWrReadChain = 6;  // the placeholder of a READ chain

// The wire formats.
struct qx_rndv_rts {
  uint64_t orig_wr;  // the sender's handle of its send request
  uint64_t rts_wr;   // 0
  uint32_t local_sub_queue;
  uint32_t remote_sub_queue;
  uint32_t length;  // bytes of data
  uint32_t num_sge;
};
struct qx_rndv_ats {
  uint64_t orig_wr;
  uint32_t status;  // 0
  uint32_t length;
};
static_assert(sizeof(qx_rndv_rts) == 32 && sizeof(qx_rndv_ats) == 16, "the wire formats' sizes");

// A transport's rendezvous operations.
struct qx_rndv_ops {
  int transport = 0;  // 0 RC, 1 XRC
  // Addresses a prepared send work request of the channel to a sub-queue
  // (worker) of the peer.
  void (*set_dest)(qx_channel* channel, ibv_send_wr* wr, uint16_t sub_queue) = nullptr;
  // The channel's work-request pool for a worker (the core's get_free_wr
  // and return_wr take it).
  void* (*wr_pool)(qx_channel* channel, uint16_t worker) = nullptr;
  ibv_qp* (*qp)(qx_channel* channel) = nullptr;
};

// 0; -22 for a transport above 1, a missing operation or a missing core
// row (qx_missing_rndv_row, logged); -12 without memory; the hooks'
// refusal. The first transport registers the hooks.
int rndv_init(const qx_rndv_ops* ops);
// Forgets the transport's operations; the last one removes the hooks. An
// unknown or unset transport is ignored.
void rndv_uninit(int transport);
// Whether the worker is pulling (or delivering) the data of the rendezvous
// request received in `q`.
bool qx_rndv_pulling(const qx_worker* w, const qx_wr* q);

// A worker's counters.
struct qx_rndv_stats {
  uint32_t send_rts, send_ats, send_rdma_read;
  uint32_t recv_rts, recv_ats, recv_rdma_read;
  uint32_t comp_rts, comp_ats, comp_rdma_read;
  uint32_t rts_dropped;  // RTS refused: malformed, too long, channel down, not retried
  uint32_t ats_dropped;  // ATS naming no outstanding send of the worker and channel
  uint32_t read_failed;  // READ chains that failed
  uint32_t rx_full;      // pulled data the worker's event ring had no room for
};
// A copy of the worker's counters (zeros before rndv_init).
qx_rndv_stats qx_rndv_worker_stats(int worker);

}  // namespace zelbo::tolm::network::transport
