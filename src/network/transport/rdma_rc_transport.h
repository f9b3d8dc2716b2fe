// The RC transport (type 0): one reliable-connected queue pair per
// channel, with a receive queue of its own fed from the channel's receive
// accounting. The queue pair is brought up by a handshake over the
// endpoint's control connection (the client sends its connection data
// first and repeats it every second while the channel is in init; the
// accepting side connects and answers), torn down on errors and rebuilt on
// a new queue pair once every receive descriptor of the old one is back.
// The destination worker of a message travels in its immediate data.
#pragma once

#include <cerrno>
#include <cstdint>
#include <new>

#include "network/transport/rcu.h"
#include "network/transport/rdma_internal.h"
#include "network/transport/rndv.h"
#include "network/transport/table_rows.h"

namespace zelbo::tolm::network::transport {

// Channel flags of the RDMA transports (beside kRefillDetached).
inline constexpr uint32_t kQxChNoNego = 0x02;          // the peer knows no such channel: no more handshakes
inline constexpr uint32_t kQxChDestroying = 0x08;      // freed after the drain instead of restarted
inline constexpr uint32_t kQxChInitFailed = 0x20;      // XRC: a queue pair did not reach INIT
inline constexpr uint32_t kQxChRxUnregistered = 0x80;  // RC: its receive memory went; the drain drops the record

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

// The part of an RC or XRC channel the channel life both share reads: its
// context, both sides' connection data and the path MTU.
struct qx_rdma_link : qx_rdma_channel {
  qx_ctx* ctx = nullptr;
  qx_rdma_conn_data local;
  qx_rdma_conn_data remote;
  uint32_t mtu = 0;
  uint64_t drain_log_s = 0;  // the drain wait's log budget: 8 lines a second
  uint32_t drain_log_n = 0;
};

struct qx_rc_channel : qx_rdma_link {
  uint32_t destroy_tries = 0;
  rx_info* rx = nullptr;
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

// ---- What the RC and XRC channel lives share (rdma_transport.cc) ----

// The device record of `transport` (kQxTransportRc or kQxTransportXrc) on
// slot `device`, or null.
qx_rdma_dev* qx_rdma_dev_of(qx_ctx* ctx, int device, int transport);
// Opens the device of `slot` into `dev` (found by the slot's address, then
// opened and checked against what the context needs): 0, or the failing
// step's code (logged; `say_init_failed`: an open that failed says so too).
int qx_rdma_open_dev(qx_ctx* ctx, qx_device* slot, qx_rdma_dev* dev, bool say_init_failed);
// Microseconds of the steady clock (how long verbs calls take, in logs).
uint64_t qx_rdma_now_us();

// The device record a new channel of `transport` on `slot` uses: null
// (logged) when the slot has none.
const qx_rdma_dev* qx_rdma_channel_dev(qx_ctx* ctx, const qx_device* slot, int transport);
void qx_rdma_link_fields(qx_rdma_link* ch, qx_ctx* ctx, uint8_t kind, int transport, int device, qx_ep* ep, int domain,
                         uint32_t mtu);
// A new channel record of `kind` on `slot` of the endpoint, in `domain`, at
// the device's MTU (its id the endpoint's next one), not linked anywhere
// yet; null (logged) without device or memory.
template <typename Channel>
Channel* qx_rdma_new_link(qx_ctx* ctx, uint8_t kind, int transport, const qx_device* slot, qx_ep* ep, int domain) {
  const qx_rdma_dev* dev = qx_rdma_channel_dev(ctx, slot, transport);
  if (dev == nullptr) {
    return nullptr;
  }
  auto* ch = new (std::nothrow) Channel;
  if (ch == nullptr) {
    QX_LOG(kQxLogError, "Failed to allocate channel, errno %d.\n", errno);
    return nullptr;
  }
  qx_rdma_link_fields(ch, ctx, kind, transport, slot->index, ep, domain, dev->active_mtu);
  return ch;
}
// The channel joins the load balancer (if the context has one).
void qx_rdma_link_attach(qx_rdma_link* ch);
// Runs `fn` on the channel after a grace period of its endpoint's domain;
// now when none can be waited for, rather than lose the channel.
void qx_rdma_postpone(qx_rdma_link* ch, qx_rcu_release_fn fn);
// Enters `state`, telling the core when it changes.
void qx_rdma_enter(qx_channel* ch, int state);
// Event 9 (a grace period after the channel went down): it closes.
void qx_rdma_closed(void* ch);
// One look at a closed channel's drain, a grace period after the last:
// while receive descriptors are still out (`drained` false and the context
// staying), `again` looks after the next one; then `drop` lets go of the
// receive side (may be null) and the channel starts again (event 10) unless
// it or its endpoint goes, when `gone` frees it.
void qx_rdma_drain_step(qx_rdma_link* ch, bool drained, qx_rcu_release_fn again, void (*drop)(qx_rdma_link*),
                        void (*gone)(qx_rdma_link*));

// The local side's connection data of a new queue pair (`qpn2` the
// receive queue pair's number; a random 24-bit PSN).
qx_rdma_conn_data qx_rdma_local_conn(const qx_rdma_dev* dev, uint32_t qpn, uint32_t qpn2);
inline constexpr int kQxRdmaQpAccess = IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ;
// Queue pair moves: to INIT on the device's port; to RTR towards the peer's
// `dest_qpn` from `psn` (the address vector from `remote`); to RTS with
// the local `psn`. Each the verbs call's result, `a` kept for the caller's
// log line.
int qx_rdma_qp_to_init(ibv_qp* qp, const qx_rdma_dev* dev, ibv_qp_attr* a);
int qx_rdma_qp_to_rtr(qx_ctx* ctx, const qx_rdma_dev* dev, const qx_rdma_link* ch, ibv_qp* qp, ibv_qp_attr* a);
int qx_rdma_qp_to_rts(ibv_qp* qp, uint32_t psn, ibv_qp_attr* a);

// The channel events both state machines take; what differs is given as
// `moves` (`reinit` null: always; `destroy_in_init` the destroy event in
// init).
struct qx_rdma_moves {
  void (*build)(qx_rdma_link* ch) = nullptr;
  void (*disconnect)(qx_rdma_link* ch) = nullptr;
  qx_rcu_release_fn start_drain = nullptr;
  bool (*reinit)(qx_rdma_link* ch) = nullptr;
  void (*destroy_in_init)(qx_rdma_link* ch) = nullptr;
  int (*transfer)(qx_channel* channel, int event, void* arg) = nullptr;
};
int qx_rdma_transfer_ch_state(qx_rdma_link* ch, int event, const qx_rdma_moves& moves);
// The control messages of a channel both take (3 reset, 4 the peer knows no
// such channel, others logged at `wrong_level`): 1 for the handshake (type
// 2), which the caller goes on with, else 0.
int qx_rdma_control_msg(qx_rdma_link* ch, int type, int wrong_level, const qx_rdma_moves& moves);
// The handshake's end: a connected channel is up (the accepting side
// answers with its own connection data); one that failed goes down (the
// opener tells the peer to reset).
void qx_rdma_nego_done(qx_rdma_link* ch, bool connected, const qx_rdma_moves& moves);
// A refreshed local address after the device's GID changed: 0 or the
// refresh's code (logged).
int qx_rdma_refresh_gid(qx_ctx* ctx, qx_rdma_link* ch, qx_rdma_dev* dev);
// Takes the peer's connection data and the smaller of both MTUs from a
// handshake payload.
void qx_rdma_take_remote(qx_rdma_link* ch, const uint8_t* payload);

// The hooks' shared first steps: the context (null logged with the hook's
// name), and whether a memory region holds buffers.
qx_ctx* qx_rdma_hook_ctx(void* ctx_arg, const char* hook);
bool qx_rdma_buffer_mr(void* mr_arg);
// A dump hook's output (its position, room and used length).
struct qx_rdma_dump_out {
  char* pos = nullptr;
  int* room = nullptr;
  int* used = nullptr;
  int at = 0;
  bool ok() const { return pos != nullptr && room != nullptr; }
  bool room_left() const { return *room > 0; }
};
qx_rdma_dump_out qx_rdma_dump_out_of(void* pos_arg, void* room_arg, void* used_arg);

// A transport's table from the rows that are its own; the shared rows
// (tx completions, completion queues, memory registration) filled for its
// type.
qx_transport_ops qx_rdma_transport_ops(const qx_own_rows& own);

}  // namespace zelbo::tolm::network::transport
