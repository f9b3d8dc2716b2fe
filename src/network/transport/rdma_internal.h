// What the RC and XRC transports share: the RDMA part of a device slot, the
// opened device, completion queues, registrations of memory regions, the
// framing of a message (header slot and immediate data), the receive
// descriptor's RDMA fields, a channel's log budget, and the receive
// accounting of a receive queue. Includes the verbs header: only RDMA
// sources include it.
#pragma once

#include <atomic>
#include <cstdint>

#include "network/transport/base/log.h"
#include "network/transport/base/spin_guard.h"
#include "network/transport/connection.h"
#include "network/transport/transport.h"
#include "network/transport/verbs_shim.h"

namespace zelbo::tolm::network::transport {

inline constexpr int kQxErrReadyDev = kQxErrInvalid;  // port, GID or epoll failure opening a device
inline constexpr int kQxErrNoMr = -1708;
inline constexpr int kQxErrOpenDev = -1713;
inline constexpr int kQxErrAllocPd = -1714;
inline constexpr int kQxErrPostRecvXrc = -1731;
inline constexpr int kQxErrPostRecvRc = -1732;
inline constexpr int kQxErrRxPool = -1738;
inline constexpr int kQxErrDevCap = -1744;
inline constexpr int kQxErrSendSge = -1745;
inline constexpr int kQxErrOnDemand = -1753;

// Send statuses the send callback sees (positive).
inline constexpr uint32_t kQxSendClosed = 1729;    // connection closed when send msg
inline constexpr uint32_t kQxSendHwFailed = 1747;  // failed send message by hardware

// Device slot flags.
inline constexpr uint32_t kQxDevFatal = 1u << 0;
inline constexpr uint32_t kQxDevGidChanged = 1u << 1;
inline constexpr uint32_t kQxDevCqError = 1u << 2;

inline constexpr uint64_t kQxSegShift = 32;  // on-demand segments of 4 GiB
inline constexpr int kQxTempSge = 64;        // scratch scatter entries of a worker

struct qx_rdma_dev;

// The RDMA part of a device slot (qx_device::priv).
struct qx_rdma_slot {
  std::atomic<uint32_t> flags{0};
  qx_rdma_dev* rc_dev = nullptr;
  qx_rdma_dev* xrc_dev = nullptr;
};

// One opened device of one RDMA transport.
struct qx_rdma_dev {
  qx_async_fd async;  // first: the connection thread hands back its address
  qx_device* dev_slot = nullptr;
  uint32_t ib_port = 0;
  uint32_t gid_idx = 0;
  ibv_context* ib_ctx = nullptr;
  ibv_pd* pd = nullptr;
  uint8_t gid[16] = {};
  uint32_t lid = 0;
  uint32_t active_mtu = 0;
  bool async_in_epoll = false;
};

// A completion queue of a device.
struct qx_rdma_cq : qx_cq {
  qx_device* dev_slot = nullptr;
  ibv_cq* cq = nullptr;
  // Counts the channels that let go of this queue as their send queue; the
  // count a pass that drained the queue began with: while they differ, a
  // completion may name a queue pair no channel sends on, and each new one
  // is looked up before its descriptor is read.
  std::atomic<uint32_t> released{0};
  std::atomic<uint32_t> drained{0};
};
// A channel lets go of `cq` as its send queue (before it detaches).
inline void qx_rdma_cq_released(qx_cq* cq) {
  if (cq != nullptr) static_cast<qx_rdma_cq*>(cq)->released.fetch_add(1, std::memory_order_release);
}

// One on-demand segment (or a whole region's one entry). Workers read it
// without locks: the key is written before the region pointer.
struct qx_rdma_seg {
  std::atomic<ibv_mr*> mr{nullptr};
  uint32_t lkey = 0;
  uint32_t rkey = 0;
};
struct qx_rdma_dev_segs {
  uint32_t count = 0;
  qx_rdma_seg* segs = nullptr;
};
// A region's registrations for one transport: one entry per device slot.
struct qx_rdma_mr_set {
  uint32_t dev_num = 0;
  qx_rdma_dev_segs* devs = nullptr;
};
// qx_mr::keys: the RC (0) and XRC (1) sets.
struct qx_rdma_mr_keys {
  std::atomic<qx_rdma_mr_set*> set[2] = {};
};

// The RDMA fields of a receive (and send) work request, after the core's.
struct qx_rdma_wr : qx_wr {
  uint16_t hdr_len = 0;
  uint32_t imm = 0;  // host order
  qx_rdma_wr* next = nullptr;
  qx_rdma_wr* prev = nullptr;
};
static_assert(sizeof(qx_rdma_wr) <= 64, "an RDMA work request fits the 64-byte descriptor");

// A worker's scratch space for building one send without allocating.
struct qx_temp_buf_t {
  ibv_sge sge[kQxTempSge];
  ibv_send_wr wr;
};

// The part of an RC or XRC channel the shared code reads.
struct qx_rdma_channel : qx_channel {
  static constexpr int32_t kLogBudget = 100;
  std::atomic<int32_t> log_budget{kLogBudget};  // restored on every connect
  std::atomic<uint32_t> failed_sends{0};        // since the last connect
  ibv_qp* qp = nullptr;                         // RC: its queue pair; XRC: the send queue pair
  ibv_qp* qp2 = nullptr;                        // XRC: the receive queue pair
  // The number of the queue pair whose sends complete on tx_cq, kept while
  // the channel is attached there (after that queue pair is gone too): a
  // completion naming no attached channel's number is dropped unread.
  std::atomic<uint32_t> tx_qpn{0};
};

// A channel-scoped line: always while connected, otherwise within the
// channel's budget.
bool qx_rdma_ch_log_pass(qx_channel* channel);
// A failed send of the channel counted; whether its line is logged: the
// first since the channel connected, then the 2nd, 4th, 8th, ... (a queue
// pair in error fails every send it holds); *nth is its number.
bool qx_rdma_ch_failed_send_log_pass(qx_channel* channel, uint32_t* nth);
#define QX_RDMA_CH_LOG(channel, level, ...)                                \
  do {                                                                     \
    if (::zelbo::tolm::network::transport::qx_rdma_ch_log_pass(channel)) { \
      QX_LOG((level), __VA_ARGS__);                                        \
    }                                                                      \
  } while (0)

// ---- Framing ----

// Bytes of a meta block that every send carries and every receive takes
// first: the meta block less its last 128 bytes.
inline uint32_t qx_rdma_hdr_slot(const qx_ctx* ctx) { return ctx->meta_block - 128; }
// The immediate of a message (host order): the tag, the header length (4
// to 128 in steps of 4) and, for RC, the destination worker.
inline uint32_t qx_rdma_imm_encode(uint8_t tag, uint32_t hdr_len, uint16_t worker) {
  return (tag & 0xfu) | ((((hdr_len - 4) / 4) & 0x1fu) << 4) | ((static_cast<uint32_t>(worker) & 0xffu) << 9);
}
inline uint32_t qx_rdma_imm_hdr_len(uint32_t imm) { return ((imm >> 4) & 0x1fu) * 4 + 4; }
inline uint16_t qx_rdma_imm_worker(uint32_t imm) { return static_cast<uint16_t>((imm >> 9) & 0xffu); }
inline uint8_t qx_rdma_imm_tag(uint32_t imm) { return static_cast<uint8_t>(imm & 0xfu); }
// Decodes a receive completion into the descriptor (imm in network order):
// false for a byte count below the header slot, which no peer of ours
// sends (the caller gives the descriptor back undelivered).
bool qx_rdma_decode_recv(const qx_ctx* ctx, qx_rdma_wr* wr, int opcode, uint32_t byte_len, uint32_t imm_be);

// ---- Devices ----

// Test support: the directory that stands for "/sys/class/infiniband"
// (null: that one).
void qx_rdma_set_sysfs_root(const char* root);
const char* qx_rdma_sysfs_root();

int count_sysfs_entries(const char* path);
int get_gid(const char* dev_name, int port, int index, uint8_t* gid_out);
int get_gid_idx_by_ip_addr(const char* dev_name, uint32_t* port_out, uint32_t* gid_idx_out, const uint8_t* ip_addr);
int get_ib_device_by_ip_addr(char* name_out, uint32_t* port_out, uint32_t* gid_idx_out, const uint8_t* ip_addr);

// The slot's RDMA part, made on first use; null without memory.
qx_rdma_slot* qx_rdma_slot_of(qx_device* dev);
void qx_rdma_slots_clean(qx_ctx* ctx);

// Opens the device into `dev` (dev_slot, ib_port and gid_idx set): 0, -1713,
// -1714 or -1700.
int qx_rdma_init_dev(qx_ctx* ctx, const char* dev_name, qx_rdma_dev* dev);
void qx_rdma_clean_dev(qx_ctx* ctx, qx_rdma_dev* dev);
int qx_rdma_check_dev_cap(qx_ctx* ctx, ibv_context* ib_ctx);
int rdma_update_local_ibv_info(qx_rdma_dev* dev);
int query_qp_state(ibv_qp* qp);

qx_rdma_cq* qx_rdma_create_tx_cq(qx_ctx* ctx, qx_rdma_dev* dev);
qx_rdma_cq* qx_rdma_create_rx_cq(qx_ctx* ctx, qx_rdma_dev* dev);
void qx_rdma_destroy_tx_cq(qx_rdma_cq* cq);
void qx_rdma_destroy_rx_cq(qx_rdma_cq* cq);

// ---- Memory ----

int rdma_reg_mr(qx_ctx* ctx, qx_mr* mr, int transport);
void rdma_dereg_mr(qx_ctx* ctx, qx_mr* mr, int transport);
qx_mr* get_mr_by_range(qx_ctx* ctx, uint64_t addr, uint64_t len);
// Segments the range spans (1 or 2), `out` at the first; -1708 or -1753.
int get_sub_mr(qx_ctx* ctx, uint64_t addr, uint64_t len, int dev_id, int transport, qx_rdma_seg** out);
uint32_t get_mr_key_by_range(qx_ctx* ctx, uint64_t addr, uint64_t len, int dev_id, int transport, int want_rkey);
// Entries written into `sge` (room for `room`), or -1708, -1752, -1753;
// -1745 when the entries would not fit.
int get_sgl_from_iovs(qx_ctx* ctx, ibv_sge* sge, int room, const iovec* iov, int iov_num, int dev_id, int transport,
                      int want_rkey = 0);

// ---- Events ----

int qx_internal_channel_msg_notify(qx_ctx* ctx, qx_channel* channel, uint32_t code);
int qx_internal_mr_msg_notify(qx_ctx* ctx, qx_mr* mr, int transport, uint16_t first_seg, uint8_t seg_count);
void qx_proc_async_event(qx_ctx* ctx, ibv_context* ib_ctx);

// Health metrics of the RDMA devices, channels and queues.
void qx_rdma_health_check_init(qx_ctx* ctx);
void qx_rdma_health_check_clean(qx_ctx* ctx);
void rdma_device_state_metric(qx_ctx* ctx, void* values, void*, void*);
void rdma_cq_error_metric(qx_ctx* ctx, void* values, void*, void*);
void rdma_channel_state_metric(qx_ctx* ctx, void* values, void* ep, void*);
void rdma_tx_backlog_metric(qx_ctx* ctx, void* values, void* worker, void*);
void rdma_rx_backlog_metric(qx_ctx* ctx, void* values, void* worker, void*);

// ---- Receive accounting ----

struct qx_rx_pool {
  qx_ring* ring = nullptr;
  uint32_t high_wm = 0;
  uint32_t low_wm = 0;
  qx_wr_pool* parent = nullptr;
};

struct rx_info {
  // Written by the polling worker only (QxOwnerAdd); the control side
  // reads them for its logs while the worker may still poll.
  std::atomic<uint64_t> posted_total{0};
  std::atomic<uint64_t> completed_total{0};
  uint16_t max_rx_depth = 0;
  uint16_t init_rx_depth = 0;
  std::atomic<uint16_t> virt_rx_depth{0};  // written by the polling worker only (its balance), read by dumps
  uint16_t idle_calls = 0;
  uint16_t wr_batch = 0;
  uint64_t fc_tick = 0;
  uint32_t last_completed = 0;
  std::atomic<uint32_t> rx_buf_hunger{0};  // as virt_rx_depth
  uint32_t rx = 0;
  uint32_t rx_return = 0;
  qx_rx_pool free_rx_wr_pool;
  // The owned list changes on the control side (fill, recycle) and on the
  // polling worker (its balance borrows and gives back), so both take the
  // flag, and so do the dumps that read the count (qx_rdma_owned).
  mutable QxSpinFlag lock;
  uint64_t all GUARDED_BY(lock) = 0;
  qx_rdma_wr* owned_head GUARDED_BY(lock) = nullptr;
  qx_rdma_wr* owned_tail GUARDED_BY(lock) = nullptr;
  // Requests in a worker's receive queue, and requests taken from it and
  // not given back yet (with the application, or for a moment with
  // rendezvous or flow control).
  std::atomic<uint32_t> received{0};
  std::atomic<uint32_t> app_hold{0};
  uint64_t window_start = 0;
  uint16_t changes = 0;
  uint16_t max = 0;
  uint16_t min = 0;
  uint16_t orig = 0;
  uint16_t rqe_used_up = 0;
  uint32_t borrowed = 0;
  uint32_t returned = 0;
  uint32_t last_received = 0;
  uint32_t last_app_hold = 0;
};

// A request the worker took from its receive queue (the first hook of
// every one it takes).
inline void qx_rdma_rx_taken(rx_info* rx) {
  rx->received.fetch_sub(1, std::memory_order_relaxed);
  rx->app_hold.fetch_add(1, std::memory_order_relaxed);
}

// The descriptors the record owns (free, posted or out with the
// application), read under its flag.
inline uint64_t qx_rdma_owned(const rx_info* rx) {
  QxSpinGuard lock(rx->lock);
  return rx->all;
}

inline constexpr uint16_t kQxMaxRxDepth = 4096;
// The initial depth of a receive queue by memory level.
inline uint16_t qx_rdma_init_depth(uint8_t mem_level) { return mem_level == 2 ? 256 : mem_level == 1 ? 192 : 80; }

int init_rdma_rx_info(qx_ctx* ctx, rx_info* rx, int domain, uint16_t depth);
void clean_rdma_rx_info(qx_ctx* ctx, rx_info* rx);
// As clean_rdma_rx_info, but the descriptors leave circulation: the memory
// they point into was unregistered, so none goes back to the shared pool.
void drop_rdma_rx_info(rx_info* rx);
uint32_t fill_wr(qx_ctx* ctx, rx_info* rx, uint32_t num);
uint32_t get_free_wr(rx_info* rx, uint32_t n, qx_rdma_wr** out);
uint32_t return_wr(rx_info* rx, uint32_t n, qx_rdma_wr** wrs);
void recycle_wr(qx_ctx* ctx, rx_info* rx);
void balance_shared_pool(qx_ctx* ctx, rx_info* rx, qx_channel* channel);
// The refill of one receive queue: posts up to the depth through `post`
// (a queue pair's or a shared receive queue's), 0 or `fail_code`.
using qx_rdma_post_recv_fn = int (*)(void* queue, ibv_recv_wr* wr, ibv_recv_wr** bad);
int qx_rdma_refill(qx_ctx* ctx, rx_info* rx, qx_channel* channel, int dev_id, int transport, void* queue,
                   qx_rdma_post_recv_fn post, int fail_code);

// ---- Pollers ----

// Appends a posted send to the worker's pending list of the domain.
void qx_rdma_pending_add(qx_ctx* ctx, qx_worker* worker, int domain, qx_wr* wr);
// What a transport's dispatch_rx_done does with one receive completion
// once it has found the queue's accounting record, the channel and the
// receiving worker: counts it, decodes it and queues it for the worker, or
// gives the descriptor back (errors, odd opcodes, short byte counts, a full
// queue). 0 when queued.
int qx_rdma_rx_complete(qx_ctx* ctx, rx_info* rx, qx_channel* channel, uint16_t worker_id, const ibv_wc& wc);
// Finds the record, channel and worker of a completion; false drops it.
using qx_rdma_rx_resolve_fn = bool (*)(qx_ctx* ctx, void* arg, const ibv_wc& wc, rx_info** rx, qx_channel** channel,
                                       uint16_t* worker_id);
// Polls 64 at a time while polls come back full, at most 256 per call;
// returns the completions handled.
int qx_rdma_poll_rx_cq(qx_ctx* ctx, qx_rdma_cq* cq, void* arg, qx_rdma_rx_resolve_fn resolve);

int qx_poller_poll_tx_cq(qx_ctx* ctx, qx_worker* worker, int domain, void* tx_rings, int budget);
int qx_poller_process_tx_done(qx_ctx* ctx, qx_worker* worker, int domain, void* owner, int budget);
int qx_poller_poll_rx_cq(qx_ctx* ctx, qx_worker* worker, int domain, void* rx_cq_table, int budget);
int qx_poller_process_rx_done(qx_ctx* ctx, qx_worker* worker, int domain, void* owner, int budget);
int qx_poller_refill_rx_buffer(qx_ctx* ctx, qx_worker* worker, int domain, void* refill_poller, int budget);
int qx_poller_refill_rx_buffer_slowpath(qx_ctx* ctx, qx_worker* worker, int domain, void* refill_poller, int budget);
int qx_rdma_dispatch_tx_done(qx_ctx* ctx, qx_worker* worker, qx_cq* tx_cq);
// A leaving worker's sends still in the device: answered before it goes
// (the destroy_sock_ctx row of both RDMA transports).
void qx_rdma_worker_finish_sends(qx_worker* worker);
// Test support: how long a leaving worker waits for its sends before it
// fails their queue pairs, and as long again for the flushes (µs; 0: the
// default).
void qx_rdma_set_leave_wait_us(uint64_t us);
// Sets the RDMA poller rows of the core table (the rest stay).
void qx_rdma_install_pollers();

}  // namespace zelbo::tolm::network::transport
