// The RC transport (type 0): one reliable-connected queue pair per
// channel, with a receive queue of its own fed from the channel's receive
// accounting. The queue pair is brought up by a handshake over the
// endpoint's control connection (the client sends its connection data
// first and repeats it every second while the channel is in init; the
// accepting side connects and answers), torn down on errors and rebuilt on
// a new queue pair once every receive descriptor of the old one is back.
// The destination worker of a message travels in its immediate data.
#pragma once

#include <cstdint>

#include "network/transport/rdma_internal.h"
#include "network/transport/rndv.h"

namespace zelbo::tolm::network::transport {

// Channel flags of the RDMA transports (beside kRefillDetached).
inline constexpr uint32_t kQxChNoNego = 0x02;      // the peer knows no such channel: no more handshakes
inline constexpr uint32_t kQxChDestroying = 0x08;  // freed after the drain instead of restarted
inline constexpr uint32_t kQxChInitFailed = 0x20;  // XRC: a queue pair did not reach INIT

inline constexpr uint8_t kQxChIdDestroyed = 255;
inline constexpr int kQxErrConnectQp = -1725;
inline constexpr int kQxErrNotSupported = -1734;
inline constexpr uint64_t kQxChTickMs = 1000;
inline constexpr int kQxQpDestroyTries = 10;

// One side's connection data, as it travels in the handshake.
struct qx_rdma_conn_data {
  uint32_t lid = 0;
  uint32_t qpn = 0;
  uint32_t qpn2 = 0;  // RC: the same number; XRC: the receive queue pair's
  uint32_t psn = 0;   // 24 bits
  uint8_t zero[8] = {};
  uint8_t gid[16] = {};
};
static_assert(sizeof(qx_rdma_conn_data) == 40, "connection data has 40 bytes");
inline constexpr int kQxRcNegoLen = 48;

struct qx_rc_channel : qx_rdma_channel {
  qx_ctx* ctx = nullptr;
  qx_rdma_conn_data local;
  qx_rdma_conn_data remote;
  uint32_t mtu = 0;
  uint32_t destroy_tries = 0;
  rx_info* rx = nullptr;
  uint64_t drain_log_s = 0;  // the drain wait's log budget: 8 lines a second
  uint32_t drain_log_n = 0;
};

// The RC operations table and its installation (with the RDMA poller rows
// of the core).
const qx_transport_ops* get_rdma_rc_transport();
void qx_install_rdma_rc_transport();

int qx_rdma_rc_init_ctx(qx_ctx* ctx);
void rc_clean_ctx(qx_ctx* ctx);
void* qx_rdma_rc_create_channel(qx_ctx* ctx, qx_device* dev, qx_ep* ep, int domain, int primary);
void rc_destroy_channel(qx_ctx* ctx, qx_channel* channel);
int rc_transfer_ch_state(qx_channel* channel, int event, void* arg);
int rc_setup_msg(qx_ctx* ctx, int type, void* out, void* target);
int qx_rdma_rc_process_msg(qx_ctx* ctx, int type, void* payload, size_t len, void* target);
int qx_rdma_rc_post_send(qx_ctx* ctx, qx_worker* worker, qx_channel* channel, qx_tx_desc* desc, BufVectorT* bufs,
                         Mode* mode);
int qx_rdma_rc_refill_rx_buffer(qx_ctx* ctx, void* poller_arg, qx_channel* channel);
int qx_rdma_rc_dispatch_rx_done(qx_ctx* ctx, qx_worker* worker, qx_cq* cq);
int rc_return_rx_wr(qx_ctx* ctx, qx_worker* worker, qx_wr* wr, BufVectorT* bufs);
int rc_query_channel(qx_ctx* ctx, int what, void* object, void* out);
bool rc_rx_recycle_check(qx_rc_channel* channel);
// The worker a received immediate (network order) names; worker 0 for a
// number not below the worker count.
uint16_t qx_rdma_rc_rx_worker(const qx_ctx* ctx, uint32_t imm_be);
// Test support: how a channel's receive record is allocated (null: new).
void qx_rdma_rc_set_rx_alloc(rx_info* (*alloc)());

// Shared with the XRC transport.
//
// A send's errno as the caller's code.
int qx_rdma_post_send_code(int err);
// The header length the immediate carries, or -1741 when it cannot carry
// it (0, not a multiple of 4, beyond the header slot or 128 bytes).
int qx_rdma_check_hdr_len(const qx_ctx* ctx, uint32_t hdr_len);
// The address vector of a peer: LID only, with a global route when the
// peer's GID has interface bytes (8-15).
void qx_rdma_fill_ah(const qx_ctx* ctx, const qx_rdma_dev* dev, int domain, const qx_rdma_conn_data& remote,
                     ibv_ah_attr* ah);
// A send of the message in the worker's scratch space: the scatter list
// and the work request (immediate with `imm_worker`), or the refusal
// (-1745, -1741, the scatter list's codes) before anything is posted.
int qx_rdma_prepare_send(qx_ctx* ctx, qx_temp_buf_t* tmp, qx_channel* channel, qx_tx_desc* desc, BufVectorT* bufs,
                         int transport, uint16_t imm_worker);
// Posts the prepared send on `qp` and puts it on the worker's pending
// list: 0, or the failure's code (logged).
int qx_rdma_post_prepared(qx_ctx* ctx, qx_worker* worker, qx_channel* channel, ibv_qp* qp, qx_temp_buf_t* tmp,
                          qx_tx_desc* desc);
// Appends a receive record's statistics line at `pos + *at` within
// `*room` bytes (both advanced, `*used` raised); false on a format error.
bool qx_rdma_append_rx_stat(const rx_info* rx, char* pos, int* at, int* room, int* used);
// Whether the context is going away (drain waits stop waiting).
bool qx_rdma_ctx_destroying(const qx_ctx* ctx);
// At most 8 lines a second per (second, count) pair.
bool qx_rdma_rate_pass(qx_ctx* ctx, uint64_t* second, uint32_t* count);

}  // namespace zelbo::tolm::network::transport
