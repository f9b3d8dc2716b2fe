// The transport's records: the process-wide context, its workers, devices,
// traffic domains, memory regions and shared work-request pools, the
// options of the control calls, and the table of operations each transport
// type fills; with the tables through which the facilities (control door,
// hooks, rings, timers, epoch frees, poller scheduler) reach the core.
//
// The facilities never call a core function by name: the core installs its
// rows with qx_install_core at start, and a row left out fails when used
// (-1700, or a null handle) instead of answering 0.
#pragma once

#include <netinet/in.h>
#include <pthread.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "network/transport/base/spin_guard.h"

struct epoll_event;
struct ibv_qp;
struct ibv_sge;
struct iovec;

namespace zelbo::tolm::network::transport {

// The transport's result codes (negative; 0 is success). TransportErrToStr
// gives the texts of -1700 to -1750.
inline constexpr int kQxErrInvalid = -1700;  // not initialised, init failed, invalid argument
inline constexpr int kQxErrNoMemory = -1701;
inline constexpr int kQxErrSocket = -1702;
inline constexpr int kQxErrBind = -1703;
inline constexpr int kQxErrConnect = -1704;
inline constexpr int kQxErrListen = -1705;
inline constexpr int kQxErrBadConn = -1706;
inline constexpr int kQxErrBadSubQueue = -1707;
inline constexpr int kQxErrTooManyMr = -1709;
inline constexpr int kQxErrBadMr = -1710;
inline constexpr int kQxErrAlreadyInit = -1711;
inline constexpr int kQxErrWorkerNum = -1712;
inline constexpr int kQxErrCreateCq = -1716;
inline constexpr int kQxErrThread = -1717;
inline constexpr int kQxErrNoChannel = -1719;
inline constexpr int kQxErrWorkerNotInit = -1720;
inline constexpr int kQxErrRing = -1721;
inline constexpr int kQxErrPoller = -1722;
inline constexpr int kQxErrPolicy = -1723;  // missing policy or transport, RC with XRC
inline constexpr int kQxErrAddrNum = -1730;
inline constexpr int kQxErrTimer = -1734;  // bad time-out, type or callback; operation not supported
inline constexpr int kQxErrNoIp = -1736;
inline constexpr int kQxErrConnInit = -1739;       // the connection has not become available yet
inline constexpr int kQxErrNotInit = -1741;        // invalid parameter: not initialised, bad worker or domain
inline constexpr int kQxErrSendQueueFull = -1742;  // the channel's send queue is full: the caller retries
inline constexpr int kQxErrFlowLimited = -1748;
inline constexpr int kQxErrSubQueueRange = -1749;  // remote sub-queue beyond the peer's workers
inline constexpr int kQxErrNoSyncBuf = -1750;
inline constexpr int kQxErrEpError = -1751;  // the connection is in the error state
inline constexpr int kQxErrSgl = -1752;
inline constexpr int kQxErrStartListen = -1754;
inline constexpr int kQxErrBuildChannels = -1757;
inline constexpr int kQxErrKovuDropped = -1759;  // up, without the user-space TCP transport

inline constexpr int kQxMaxWorkers = 32;
inline constexpr int kQxMaxDomains = 4;
inline constexpr int kQxMaxDevices = 16;
inline constexpr int kQxMaxTransports = 4;
inline constexpr int kQxMaxMrNum = 2048;

// Transport types, also the slots of the transport table and the bits of the
// enabled-transport flags.
inline constexpr int kQxTransportRc = 0;
inline constexpr int kQxTransportXrc = 1;
inline constexpr int kQxTransportKovu = 2;
inline constexpr int kQxTransportPosix = 3;

struct qx_ctx;
struct qx_worker;
struct qx_ep;
struct qx_channel;
struct qx_cq;
struct qx_ring;
struct qx_mr;
struct qx_wr;
struct lpt_clock;
struct qx_rcu_domain;
struct qx_hook_table;
struct qx_sched_policy;
struct qx_sched_ctx;
struct qx_sched_worker;
struct qx_lb_ops;
struct qx_fc_policy;
struct qx_health_policy;
struct qx_tx_desc;
struct BufVectorT;
struct Mode;
struct ConnOptions;
struct EntityAddrT;
struct qx_gen_table;
struct qx_conn_ctx;

// The application's fatal-condition callback: (report value, null).
using qx_health_cb = void (*)(int event, void* arg);

// One traffic domain: a (priority, service type) pair, no two alike.
struct qx_domain_attr {
  uint8_t priority = 0;  // 0 normal, 1 high
  uint8_t fc_enable = 0;
  uint8_t service_type = 0;  // 1 client, 2 server
  uint32_t io_depth = 0;     // not 0
};

// QxInit's options: a field counts only when its mask bit is set; the
// mask bits are the kQxOpt* values.
inline constexpr unsigned kQxOptWorkerNum = 0x1;  // required
inline constexpr unsigned kQxOptDomainNum = 0x2;  // required, with the domain entries
inline constexpr unsigned kQxOptMetaBlock = 0x4;
inline constexpr unsigned kQxOptRawLen = 0x8;
inline constexpr unsigned kQxOptTransport = 0x10;
inline constexpr unsigned kQxOptMaxSendSge = 0x20;
inline constexpr unsigned kQxOptMaxRecvSge = 0x40;
inline constexpr unsigned kQxOptMaxIoPerBatch = 0x80;
inline constexpr unsigned kQxOptMaxMrNum = 0x100;
inline constexpr unsigned kQxOptIpAddrNum = 0x200;  // required with kQxOptIpAddr
inline constexpr unsigned kQxOptIpAddr = 0x400;
inline constexpr unsigned kQxOptHealthCb = 0x800;
inline constexpr unsigned kQxOptPerf = 0x1000;  // latency collection on at start
inline constexpr unsigned kQxOptDispatcherCpu = 0x2000;
inline constexpr unsigned kQxOptSqDepth = 0x4000;
inline constexpr unsigned kQxOptRqDepth = 0x8000;
inline constexpr unsigned kQxOptTxCqDepth = 0x10000;
inline constexpr unsigned kQxOptRxCqDepth = 0x20000;
inline constexpr unsigned kQxOptKovuCoreMask = 0x80000;  // both required with the user-space TCP transport
inline constexpr unsigned kQxOptKovuDpdkInit = 0x100000;
inline constexpr unsigned kQxOptCrossComm = 0x200000;  // TCP cross communication

struct InitOptions {
  uint32_t worker_num = 0;   // 1..32
  uint32_t domain_num = 0;   // 1..4
  uint32_t meta_block = 0;   // above 128, a multiple of 8; default 256
  uint32_t raw_len = 0;      // default 16896
  uint8_t transport = 0;     // bit per transport type; default RC only
  uint8_t max_send_sge = 0;  // default 6
  uint8_t max_recv_sge = 0;  // default 2
  uint16_t max_io_per_batch = 0;
  uint16_t max_mr_num = 0;                  // at most 2048; default 128
  uint32_t ip_addr_num = 0;                 // 1..16
  uint8_t ip_addr[kQxMaxDevices][16] = {};  // IPv4 in network order in the first 4 bytes
  qx_domain_attr domain[kQxMaxDomains];
  qx_health_cb health_cb = nullptr;
  uint32_t dispatcher_cpu = 0;
  uint16_t sq_depth = 0;  // default 4096
  uint16_t rq_depth = 0;
  uint16_t tx_cq_depth = 0;   // default 65536
  uint16_t rx_cq_depth = 0;   // default 65536
  uint8_t kovu_opt = 0;       // always copied: the user-space TCP transport's option byte
  const char* cpu = nullptr;  // always copied: its CPU list
};

struct WorkerInitOptions {
  uint16_t service_type_mask = 0;  // 1 client, 2 server
};
struct SetOptions {
  int32_t measure_pollers = 0;  // mask bit 0: non-zero times every poller call
};
struct TransInfo {
  uint16_t max_send_sge = 0;
  uint16_t max_rndv_sge = 0;
  uint32_t raw_len = 0;
};

// A peer's or local address: IPv4 in network order in the first 4 bytes,
// then the port in network order.
struct EntityAddrT {
  uint8_t addr[16] = {};
  uint16_t port = 0;
};
static_assert(sizeof(EntityAddrT) == 18, "an address entry has 18 bytes");

struct ConnOptions {
  uint16_t shared = 0;     // 1: share an open connection to the same peer
  uint16_t transport = 0;  // the one transport type bit to use
};

// GetConnInfo's answer.
struct ConnInfo {
  EntityAddrT remote;
  EntityAddrT local;
};

// One message: the first piece is its meta block (from a region registered
// for meta data), the others carry the data.
struct BufVectorT {
  iovec* iov = nullptr;
  int iov_num = 0;
};

// How one send call goes.
struct Mode {
  uint8_t reserved = 0;
  uint8_t priority = 0;  // channel priority: 0 normal, 1 high
  uint16_t remote_sub_queue = 0;
};

// The send descriptor at tx_desc_off of a message's meta block: the core
// fills the first fields before handing the message to the transport, which
// owns the rest.
struct qx_tx_desc {
  qx_channel* channel;
  uint64_t reserved0;
  void* user_ctx;
  uint32_t reserved1;
  uint8_t worker;
  uint8_t reserved2;
  uint8_t kind;  // low 4 bits: the message class (0 ordinary sends)
  uint8_t transport[33];
};
static_assert(sizeof(qx_tx_desc) == 64, "a send descriptor has 64 bytes");

using QxAcceptCallback = int (*)(uint64_t handle, void* ctx, int status, void* arg);
using QxStatusCallback = int (*)(void* ctx, uint64_t handle, int status);
using QxSendCallback = void (*)(unsigned long conn, void* user_ctx, unsigned status);
using QxRecvCallback = void (*)(unsigned long conn, uint16_t sub_queue, uint8_t priority, BufVectorT* msgs, int num,
                                void* rx_ctx);

// A poller: called as op(context, worker, domain id, argument, budget),
// returns the work it did.
using qx_poller_op = int (*)(qx_ctx* ctx, qx_worker* worker, int domain_id, void* arg, int budget);

// Run-time statistics are written by the polling worker and read by dumps on
// other threads.
struct qx_poller {
  static constexpr int kBuckets = 5;  // (50,100] (100,200] (200,1000] (1000,10000] >10000 ns
  qx_poller_op op = nullptr;
  void* arg = nullptr;
  std::atomic<uint64_t> total_ns{0};
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> max_ns{0};
  std::atomic<uint64_t> buckets[kBuckets] = {};
};

// One reader of a traffic domain's epochs (one per worker and domain). Seen
// epoch 0: the worker does not take part.
struct qx_rcu_reader {
  qx_rcu_reader* next = nullptr;
  qx_rcu_reader* prev = nullptr;
  std::atomic<uint64_t> seen_epoch{0};
};

// One local address. The RDMA transports fill the name and their part.
struct qx_device {
  uint8_t state = 0;  // 0: an RDMA device the scheduler counts
  uint8_t index = 0;
  uint8_t dev_mode = 0;  // as the context's
  void* priv = nullptr;  // the RDMA transport's
  uint8_t addr[16] = {};
  uint32_t ipv4 = 0;     // network order, the first 4 bytes of addr
  char* name = nullptr;  // 64 bytes
};

// A memory-region slot; its index is the region id. Free while addr is 0.
inline constexpr uint16_t kQxMrMetaRx = 0x1;     // meta blocks of receive work requests
inline constexpr uint16_t kQxMrMetaPart = 0x2;   // RegisterMems' meta part
inline constexpr uint16_t kQxMrRawRx = 0x4;      // raw receive buffers
inline constexpr uint16_t kQxMrRawPart = 0x8;    // RegisterMems' raw part
inline constexpr uint16_t kQxMrBuffer = 0x10;    // the buffers of qx_buf_get
inline constexpr uint16_t kQxMrOnDemand = 0x20;  // registered in 4 GiB segments by the RDMA transports

struct qx_mr {
  uint64_t addr = 0;
  uint64_t len = 0;
  uint64_t used = 0;  // bytes carved into receive work requests
  uint16_t flags = 0;
  uint16_t id = 0;
  uint32_t sub_mr_id = 0;  // the on-demand segment to register next
  void* keys = nullptr;    // the RDMA transports' registrations
};

// A work request: the receive descriptor at rx_desc_off of a receive meta
// block, and the send descriptor at tx_desc_off of a message's meta block
// (a receive request's send slot serves the transport's own sends for it).
// 64 bytes; the first fields sit where the send path writes them, the
// transports own what follows `kind`.
struct qx_wr {
  qx_channel* channel = nullptr;  // null while pooled
  void* meta = nullptr;           // the meta block itself
  void* data = nullptr;           // its raw buffer, or a send's user context
  uint32_t length = 0;
  uint8_t worker = 0;
  uint8_t done_count = 0;  // completions seen; the pending list delivers at 1
  uint8_t kind = 0;        // class: low 4 bits message kind, high 4 bits domain
  uint8_t reserved = 0;
  int32_t status = 0;  // of the completion: 0, or the transport's code
};
static_assert(sizeof(qx_wr) <= 64, "a work request has 64 bytes");

// One domain's shared pool of receive work requests.
struct qx_wr_pool {
  qx_ring* ring = nullptr;
  void* owner = nullptr;
};

// Operations of a transport type, in table order; "-" slots of a type are
// null and every caller of an optional slot tests it.
struct qx_transport_ops {
  uint64_t type = 0;  // the transport type in the low byte
  int (*post_send)(qx_ctx* ctx, qx_worker* worker, qx_channel* channel, qx_tx_desc* tx_desc, BufVectorT* bufs,
                   Mode* mode) = nullptr;
  int (*dispatch_tx_done)(qx_ctx* ctx, qx_worker* worker, qx_cq* tx_cq) = nullptr;
  int (*refill_rx_buffer)(qx_ctx* ctx, void* poller_arg, qx_channel* channel) = nullptr;
  int (*dispatch_rx_done)(qx_ctx* ctx, qx_worker* worker, qx_cq* rx_cq) = nullptr;
  int (*return_rx)(qx_ctx* ctx, qx_worker* worker, qx_wr* rx_desc, BufVectorT* bufs) = nullptr;
  // RDMA: the channel or null; TCP: non-null when the channel started.
  void* (*create_channel)(qx_ctx* ctx, qx_device* dev, qx_ep* ep, int domain, int primary) = nullptr;
  void* reserved = nullptr;
  void (*destroy_channel)(qx_ctx* ctx, qx_channel* channel) = nullptr;
  qx_cq* (*create_tx_cq)(qx_ctx* ctx, int device) = nullptr;
  void (*destroy_tx_cq)(qx_ctx* ctx, qx_cq* cq) = nullptr;
  qx_cq* (*create_rx_cq)(qx_ctx* ctx, int device) = nullptr;
  void (*destroy_rx_cq)(qx_ctx* ctx, qx_cq* cq) = nullptr;
  int (*setup_msg)(qx_ctx* ctx, int kind, void* out, void* target) = nullptr;
  // `len`: the bytes of `part` that lie inside the received message; a
  // channel message too short for its kind is refused with kQxErrNotInit,
  // which puts the endpoint in error.
  int (*process_msg)(qx_ctx* ctx, int kind, void* part, size_t len, void* target) = nullptr;
  int (*init_ctx)(qx_ctx* ctx) = nullptr;
  void (*clean_ctx)(qx_ctx* ctx) = nullptr;
  int (*reg_mr)(qx_ctx* ctx, qx_mr* mr) = nullptr;
  void (*dereg_mr)(qx_ctx* ctx, qx_mr* mr) = nullptr;
  int (*transfer_ch_state)(qx_channel* channel, int event, void* arg) = nullptr;
  // (context, what, object, output): 0 the worker a channel belongs to (a
  // u16), 1 its queue pairs, 2 receive resources left, 4 receive accounting,
  // 5 status; -1734 for anything else.
  int (*query_channel)(qx_ctx* ctx, int what, void* object, void* out) = nullptr;
  int (*create_sock_ctx)(qx_worker* worker, WorkerInitOptions* opts) = nullptr;
  void (*destroy_sock_ctx)(qx_worker* worker) = nullptr;
  qx_channel* (*pick_channel)(void* group) = nullptr;
};

// An enabled transport of a context: its table and its private record.
struct qx_transport {
  uint8_t type = 0;
  const qx_transport_ops* ops = nullptr;
  void* priv = nullptr;
};

struct qx_cq {
  static constexpr uint32_t kInTxRing = 1u << 0;

  int device = 0;
  qx_transport* transport = nullptr;
  std::atomic<uint32_t> attached_channels{0};
  std::atomic<uint32_t> flags{0};  // bit 0: in a worker's TX ring
  uint16_t domain_id = 0;
  // Guards the channel list: the completion pollers walk it.
  QxSpinFlag lock;
  uint64_t channel_count GUARDED_BY(lock) = 0;
  qx_channel* channel_head GUARDED_BY(lock) = nullptr;
  qx_channel* channel_tail GUARDED_BY(lock) = nullptr;
};

struct qx_channel {
  static constexpr uint32_t kRefillDetached = 1u << 2;

  uint64_t handle = 0;
  int device = 0;
  std::atomic<uint32_t> flags{0};  // bit 2: refill detached
  uint8_t domain_id = 0;
  std::atomic<uint8_t> state{0};  // 0 init, 1 connected, 2 disconnected, 3 closed; read by senders
  uint8_t transport_type = 0;
  qx_transport* transport = nullptr;
  qx_cq* tx_cq = nullptr;
  qx_cq* rx_cq = nullptr;
  void* refill_poller = nullptr;
  qx_channel* tx_next = nullptr;
  qx_channel* rx_next = nullptr;
  // Its endpoint's part (connection.h).
  qx_ep* ep = nullptr;
  uint8_t kind = 0;  // 0 XRC data, 1 XRC shared receive, 2 RC, 3 user-space TCP, 4 kernel TCP
  uint8_t id = 0;    // from the endpoint's next_channel_id
  uint8_t primary = 0;
  std::atomic<uint64_t> abnormal_since{0};  // coarse clock; 0 while healthy
  uint64_t state_since_us = 0;              // coarse clock
  uint64_t state_since_s = 0;
  qx_channel* ep_next = nullptr;  // the endpoint's channel list
  qx_channel* ep_prev = nullptr;
};

// Messages of one worker on one endpoint in one traffic domain.
struct qx_ep_stat {
  std::atomic<uint64_t> tx{0};
  std::atomic<uint64_t> tx_done{0};
  std::atomic<uint64_t> received{0};
  std::atomic<uint64_t> returned{0};
};

// An IPv4 address and port held in one atomic word. The connection thread
// rewrites an endpoint's local address on every (re)connect while dumps,
// connection queries and the accepting workers' peer check read it without
// the control lock: each read gets one whole address, never half of an old
// and half of a new one.
class QxSinWord {
 public:
  void Store(const sockaddr_in& sin) noexcept {
    word_.store(static_cast<uint64_t>(sin.sin_addr.s_addr) | static_cast<uint64_t>(sin.sin_port) << 32,
                std::memory_order_release);
  }
  sockaddr_in Load() const noexcept {
    const uint64_t w = word_.load(std::memory_order_acquire);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = static_cast<uint32_t>(w);
    sin.sin_port = static_cast<uint16_t>(w >> 32);
    return sin;
  }
  uint32_t Addr() const noexcept { return static_cast<uint32_t>(word_.load(std::memory_order_acquire)); }

 private:
  std::atomic<uint64_t> word_{0};
};

// An endpoint: one connection to a peer, its control socket and its
// channels. The handle handed out is the record's address; connection.h
// has the flags and the life of the record.
struct qx_ep {
  uint64_t handle = 0;
  // Set by the control side (the open, the handshake) while workers read it
  // (sends, the flow-control timer): an atomic the writer stores plainly.
  std::atomic<uint8_t> transport_type{0};
  uint16_t domain_mask = 0;
  std::atomic<uint8_t> state{0};  // 0 init, 1 error, 2 connected, 3 disconnected, 4 waiting
  uint64_t state_since_s = 0;
  std::atomic<uint32_t> flags{0};  // bit 10 secondary channels, bit 11 keep-alive requested
  void* listener = nullptr;
  void* fc_data = nullptr;
  void* lb_priv = nullptr;
  // The control connection's part (connection.h).
  qx_ep* next = nullptr;  // the context's endpoint list
  qx_ep* prev = nullptr;
  int fd = -1;
  uint16_t ep_id = 0;
  uint16_t open_count = 0;
  uint16_t rx_len = 0;
  uint8_t remote_dev_num = 0;
  uint8_t remote_worker_num = 0;
  uint8_t next_channel_id = 0;
  uint8_t remote_type = 0;
  uint8_t secondary = 0;  // secondary kernel TCP channels are used
  uint16_t remote_mask = 0;
  uint16_t opener_worker = 0;
  qx_ep_stat* stats[kQxMaxDomains] = {};  // per domain of domain_mask: one entry per worker
  // Per worker, coarse clock: when a send first found no primary channel,
  // and when a secondary channel last carried one (load balancer).
  std::atomic<uint64_t>* primary_lost = nullptr;
  std::atomic<uint64_t>* secondary_used = nullptr;
  // The channel list. Written under the exclusive door and the flag (link
  // and unlink in connection.cc); read under the flag, and walks that call
  // out go through qx_ep_for_each_channel. `ch_changes` counts the links
  // and unlinks, so such a walk sees whether its next pointer still holds.
  QxSpinFlag ch_lock;
  uint64_t channel_num GUARDED_BY(ch_lock) = 0;
  qx_channel* ch_head GUARDED_BY(ch_lock) = nullptr;
  qx_channel* ch_tail GUARDED_BY(ch_lock) = nullptr;
  uint64_t ch_changes GUARDED_BY(ch_lock) = 0;
  qx_gen_table* ch_reg = nullptr;  // qx_ch_registry_size channels
  QxSinWord local_sin;             // the port in network order, as in sockaddr_in
  QxSinWord remote_sin;
  uint64_t state_since_us = 0;  // coarse clock
  uint64_t down_time_us = 0;    // created, or availability last lost
  // Coarse clock: when its first channel connected (0: never). Sends read it.
  std::atomic<uint64_t> available_us{0};
  // Coarse clock: when its availability, or a channel, was last lost (0:
  // never). Sends read it while the endpoint or the channel dials again.
  std::atomic<uint64_t> lost_us{0};
  std::atomic<QxStatusCallback> status_cb{nullptr};
  std::atomic<void*> cb_ctx{nullptr};
  std::atomic<QxSendCallback> send_cb{nullptr};
  uint8_t* rx_buf = nullptr;  // 8192 bytes: a control message being reassembled
  uint8_t* tcp_info[2] = {};  // opened endpoints: the peer's user-space and kernel TCP parts, 448 bytes each
  std::atomic<QxRecvCallback>* recv_cb = nullptr;  // per worker
  std::atomic<void*>* rx_ctx = nullptr;            // per worker
};

// Messages of one worker in one traffic domain. Written by the worker,
// read by dumps on other threads.
struct qx_worker_domain_stat {
  std::atomic<uint64_t> tx{0};
  std::atomic<uint64_t> tx_done{0};
  std::atomic<uint64_t> received{0};
  std::atomic<uint64_t> returned{0};
};

// A counter one thread writes and others read: the writer's plain add,
// published for the readers without a locked instruction on the data path.
template <typename T>
inline void QxOwnerAdd(std::atomic<T>& counter, std::type_identity_t<T> n) {
  counter.store(static_cast<T>(counter.load(std::memory_order_relaxed) + n), std::memory_order_relaxed);
}

// A worker's sends of one traffic domain, posted and not yet delivered, in
// posting order (the head's prev is the tail). Only the owning worker
// touches the list (the sender appends, the tx-done poller removes), so
// nothing takes `lock`: held per send it would cost a locked instruction on
// the data path. Dumps on other threads read the count, which the owner
// publishes with a plain store.
struct qx_worker_pending {
  QxSpinFlag lock;  // the record's; taken nowhere (see above)
  qx_wr* head = nullptr;
  std::atomic<uint32_t> count{0};

  void Count(int delta) { QxOwnerAdd(count, static_cast<uint32_t>(delta)); }
};

// One worker, that is one receive sub-queue, bound to the thread that ran
// QxWorkerInit for it.
struct qx_worker {
  static constexpr uint32_t kServesAllDomains = 1u << 0;
  static constexpr uint32_t kInitialised = 1u << 1;

  uint16_t id = 0;
  std::atomic<uint32_t> flags{0};
  uint16_t service_type_mask = 0;
  uint8_t joined_domains = 0;  // bit per traffic domain served
  std::atomic<uint64_t> stat_tx{0};
  std::atomic<uint64_t> stat_tx_done{0};
  std::atomic<uint64_t> stat_rx{0};
  std::atomic<uint64_t> stat_rx_done{0};
  int32_t buf_domain = -1;  // its buffer domain (rendezvous and TCP receive buffers)
  qx_rcu_reader rcu_readers[kQxMaxDomains];
  qx_worker_pending pending[kQxMaxDomains];
  qx_ring* rx_event_ring[kQxMaxDomains] = {};  // qx_wr_total_num entries
  qx_worker_domain_stat domain_stat[kQxMaxDomains];
  qx_sched_worker* sched = nullptr;
  std::atomic<pid_t> tid{0};
  std::atomic<uint64_t> poll_count{0};
  std::atomic<uint64_t> last_poll_us{0};
  QxRecvCallback recv_cb = nullptr;
  void* rx_ctx = nullptr;
  void* priv[kQxMaxTransports] = {};  // RC and XRC share entry 0
  uint32_t flag_word = 0;
  void* fc_data = nullptr;
};

// The process's one transport context, built by QxInit.
struct qx_ctx {
  static constexpr uint8_t kMeasurePollers = 1u << 0;
  static constexpr uint8_t kStopRequested = 1u << 0;  // conn_state
  static constexpr uint8_t kConnectionsDestroyed = 1u << 1;

  qx_worker* workers = nullptr;
  qx_mr* mrs = nullptr;
  qx_device* devices = nullptr;
  uint8_t worker_num = 0;
  uint8_t domain_num = 0;
  uint8_t device_num = 0;
  uint8_t dev_mode = 0;    // 2 one device, 1 two, 0 more
  uint8_t dump_flags = 0;  // bit 0 per-buffer send dumps, bit 4 colour logging
  qx_domain_attr domains[kQxMaxDomains];
  lpt_clock* clock = nullptr;
  qx_wr_pool* wr_pool[kQxMaxDomains] = {};
  std::atomic<uint32_t> channel_count[kQxMaxTransports] = {};
  qx_rcu_domain* rcu[kQxMaxDomains] = {};
  qx_hook_table* hooks = nullptr;
  // The connection thread.
  std::atomic<uint8_t> conn_state{0};
  bool conn_thread_started = false;
  pthread_t conn_thread{};
  // Policies.
  const qx_lb_ops* lb = nullptr;
  const qx_sched_policy* sched_policy = nullptr;
  qx_sched_ctx* sched_ctx = nullptr;
  const qx_fc_policy* fc = nullptr;
  const qx_health_policy* health = nullptr;
  void* fc_data = nullptr;      // the flow-control policy's
  void* health_data = nullptr;  // the health policy's
  // The enabled transports; null for a disabled type.
  uint32_t enabled_transports = 0;  // bit per transport type
  qx_transport* transports[kQxMaxTransports] = {};
  qx_transport transport_rec[kQxMaxTransports];
  // Defaults of the endpoints' callbacks.
  QxSpinFlag cb_lock;
  QxSendCallback send_cb GUARDED_BY(cb_lock) = nullptr;
  QxRecvCallback recv_cb GUARDED_BY(cb_lock) = nullptr;
  void* rx_ctx GUARDED_BY(cb_lock) = nullptr;
  std::atomic<uint8_t> flags{0};
  uint8_t max_send_sge = 6;
  uint8_t max_recv_sge = 2;
  uint32_t max_mr_num = 128;
  uint32_t rx_cq_depth = 65536;
  uint32_t tx_cq_depth = 65536;
  uint16_t sq_depth = 4096;
  uint32_t refill_ring_size = 128;
  uint32_t meta_len = 128;  // the caller's bytes of a meta block
  uint32_t raw_len = 16896;
  uint32_t meta_block = 256;
  uint16_t tx_desc_off = 128;
  uint16_t rx_desc_off = 192;
  uint8_t kovu_opt = 0;
  const char* cpu = nullptr;
  uint8_t cross_comm = 0;
  // The connection thread's state: sockets, endpoints and listeners
  // (connection.h).
  qx_conn_ctx* conn = nullptr;
};

// The control functions behind the door, in the door's entry order.
struct QxControlTable {
  int (*dump_stat)(char* buffer, int length) = nullptr;
  int (*init)(InitOptions* options, unsigned mask) = nullptr;
  void (*exit)() = nullptr;
  int (*worker_init)(uint16_t worker, WorkerInitOptions* options) = nullptr;
  int (*worker_exit)(uint16_t worker) = nullptr;
  int (*set)(SetOptions* options, unsigned mask) = nullptr;
  int (*register_mem)(void* start, uint64_t length, int flags) = nullptr;
  void (*unregister_mem)(int id) = nullptr;
  int (*register_mems)(void* start, uint64_t length) = nullptr;
  void (*unregister_mems)(int first_id) = nullptr;
  int (*start_server)(EntityAddrT* addr, int workers, QxAcceptCallback cb, void* ctx) = nullptr;
  void (*stop_server)(EntityAddrT* addr) = nullptr;
  uint64_t (*open_connection)(EntityAddrT* addr, ConnOptions* options, QxStatusCallback cb, void* ctx) = nullptr;
  void (*close_connection)(uint64_t handle) = nullptr;
  void (*reset_connection)(uint64_t handle) = nullptr;
  void (*proc_connection_event)(qx_ctx* ctx, epoll_event* events, int count) = nullptr;
};

// Everything else of the core that these facilities call.
struct QxCoreTable {
  QxControlTable control;
  qx_ctx* (*get_ctx)() = nullptr;
  // Stops and joins the connection thread (QxInit's clean-up after a
  // failed start; qx_exit follows).
  void (*exit_request)() = nullptr;
  // What flow control, link health and rendezvous transfers use of the core.
  // Every endpoint of the context, every channel of an endpoint, under the
  // lists' own guards: flow control walks them from the worker that runs
  // the timers, link health from the connection thread.
  void (*for_each_ep)(qx_ctx* ctx, void (*fn)(qx_ctx* ctx, qx_ep* ep, void* arg), void* arg) = nullptr;
  void (*for_each_channel)(qx_ep* ep, void (*fn)(qx_channel* channel, void* arg), void* arg) = nullptr;
  // An endpoint's count of one worker's messages in one domain (0 sent, 1
  // send completions, 2 received, 3 returned) after adding `add`.
  uint64_t (*ep_count)(qx_ep* ep, int domain, int worker, int which, uint64_t add) = nullptr;
  // Sends one of the transport's own messages of class `kind` from `worker`
  // without a flow-control credit: the meta block `meta` (its send
  // descriptor at tx_desc_off) and `length` data bytes at `data`. 0 or a
  // code; the completion comes through the worker's pending list.
  int (*send_message)(qx_ctx* ctx, qx_ep* ep, qx_worker* worker, void* meta, void* data, uint32_t length,
                      uint8_t priority, uint16_t remote_sub_queue, uint8_t kind) = nullptr;
  // ReturnMem of a received request a hook keeps from the application.
  void (*return_mem)(qx_ctx* ctx, qx_worker* worker, qx_wr* wr) = nullptr;
  // The worker's statistics text; the bytes written.
  int (*dump_worker_stat)(qx_ctx* ctx, qx_worker* worker, char* buffer, int size) = nullptr;
  // One keep-alive frame on the endpoint's control socket: 0 or -1.
  int (*send_ep_keepalive)(qx_ep* ep) = nullptr;
  // Puts a sent request on the worker's pending list of the domain.
  void (*pending_add)(qx_ctx* ctx, qx_worker* worker, int domain, qx_wr* wr) = nullptr;
  // A channel's pool of work requests: up to n taken (the count), n given
  // back; `requeued`: one of its requests waits in a receive event ring
  // again.
  uint32_t (*get_free_wr)(void* pool, uint32_t n, qx_wr** out) = nullptr;
  void (*return_wr)(void* pool, uint32_t n, qx_wr** wrs) = nullptr;
  void (*wr_pool_requeued)(void* pool) = nullptr;
  // The memory key (remote 0 local, 1 remote) of the registered region that
  // covers the range on a device for a transport type; 0 for none.
  uint32_t (*get_mr_key_by_range)(qx_ctx* ctx, uint64_t addr, uint64_t length, int device, int transport,
                                  int remote) = nullptr;
  // The scatter list (local or remote keys) of I/O vectors: the entries
  // written (a vector over two registered sub-regions gives two; `out` has
  // room for 2 x count), or -1752 when a vector is not registered.
  int (*get_sgl_from_iovs)(qx_ctx* ctx, ibv_sge* out, const iovec* iovs, int count, int device, int transport,
                           int remote) = nullptr;
  // The queue pair's verbs state, -1 when it cannot be read.
  int (*query_qp_state)(ibv_qp* qp) = nullptr;
  // Poller operations.
  qx_poller_op refill_rx_buffer = nullptr;
  qx_poller_op refill_rx_buffer_slowpath = nullptr;
  qx_poller_op poll_tx_cq = nullptr;
  qx_poller_op process_tx_done = nullptr;
  qx_poller_op poll_rx_cq = nullptr;
  qx_poller_op process_rx_done = nullptr;
  qx_poller_op kovu_run_stack = nullptr;
  qx_poller_op kovu_poll_sock_group = nullptr;
  qx_poller_op kovu_thread_msg_run_batch = nullptr;
  qx_poller_op posix_poll_sock_group = nullptr;
  qx_poller_op posix_thread_msg_run_batch = nullptr;
};

// Installs the core's table (copied; null uninstalls everything).
void qx_install_core(const QxCoreTable* table);
// The installed table; every row null before qx_install_core.
const QxCoreTable& qx_core();
// The process's transport context, or null (no core or not initialised).
qx_ctx* get_qx_ctx();

}  // namespace zelbo::tolm::network::transport

namespace zelbo::tolm::network::transport {

// ---- The core ----

// Installs the core's control functions (start and exit, workers, settings,
// memory registration), its context and the rows flow control, link health
// and rendezvous transfers walk and send through into the facilities'
// table; rows others installed (the transports' pollers) stay. Call once
// before QxInit.
void qx_install_transport_core();
// The first core row flow control or link health needs and the table
// lacks, named with the facility ("send_message (flow control)"), or null.
// QxInit refuses to start without one (-1723, logged): a facility without
// its row would do nothing, silently.
const char* qx_missing_core_row();
// The same for rendezvous transfers, whose rndv_init (from the RDMA
// transports' start) refuses without one.
const char* qx_missing_rndv_row();
// Sets the operations table of a transport type (0..3); QxInit enables
// the tables of the types in its transport mask, and an enabled type
// without one fails the start (-1723). Null removes it.
void qx_install_transport(int type, const qx_transport_ops* ops);

// Stops the transport: the connection thread ends it, or, without one, the
// caller's thread. Without a context it only logs "Qx already exit.".
void QxExit();
// The calling thread's worker id, or 0xffffffff for a thread that did not
// run QxWorkerInit.
uint32_t get_wrk_idx();
// 0, or -1700 without a context.
int GetTransInfo(TransInfo* out);
// The text of a code from -1700 to -1750; "unknown transport error" for
// any other.
const char* TransportErrToStr(int code);

// ---- Statistics dumps ----
//
// Texts of the counters, written line by line into the caller's buffer of
// `len` bytes; the bytes written, or `len` once the buffer is full (the last
// line then cut). Figures are read while workers count: a snapshot without
// consistency between counters.

// One worker: its totals, a line per traffic domain (counters, pending sends,
// receive events waiting) and what the transports' worker hooks add. 0 for a
// length below 1.
int dump_worker_stat(qx_ctx* ctx, qx_worker* worker, char* buf, int len);
// Every worker, then every endpoint with its counters per domain and worker
// and what the transports' endpoint hooks add. QxDumpStat runs it under the
// shared side of the control lock. 0, logged, without a context.
int qx_dump_stat_internal(char* buf, int len);
// The calling thread's worker (found by its thread id), with the poller
// latencies when latency collection is on. No lock: call it on the worker's
// own thread. 0, logged with the thread id, from a thread that is no worker.
int QxDumpWorkerStat(char* buf, int len);

// ---- The data path: no lock; each worker thread sends and polls through
// its own worker only. ----

// Sends `num` (at most 64) messages on the connection from worker
// `sub_queue`; `sent` gets the number accepted. 0 when all were accepted,
// else the first failure: -1700 before QxInit, -1706 a bad argument or
// handle, -1707 the worker is not ready, -1751 the connection is in error,
// -1739 not available yet (try later), -1749 a remote sub-queue beyond the
// peer's workers, -1719 no channel, -1748 no flow-control credit, or the
// transport's refusal.
int SendMessage(unsigned long conn, uint16_t sub_queue, BufVectorT* msgs, int num, Mode* mode, void* user_ctx,
                int* sent);
// One message, for the core and flow control (`kind` null: class 0).
int send_message_internal(qx_ctx* ctx, qx_ep* ep, qx_worker* worker, BufVectorT* bufs, Mode* mode, const uint8_t* kind,
                          void* user_ctx);
// True when an enabled transport sends only from registered memory (the
// RDMA ones); false without a context.
bool QxSendNeedsRegistration();
// True when one registered region holds [addr, addr + len). No lock: the
// regions are registered at start.
bool QxRangeRegistered(const void* addr, uint64_t len);
// Runs the worker's pollers of the domain of (service type, channel
// priority) with `budget`; returns the work done (0 before QxInit, for a
// bad worker or a pair that names no domain).
int PollCompletion(uint16_t worker, int service_type, int priority, int budget);
// Gives a delivered message's buffers back, on the worker that received
// it. Returning one message twice ends the process.
int ReturnMem(BufVectorT* msg);
// 0 or -1. Connection 0 sets the defaults that connections opened or
// accepted later copy; sub-queue 0xffff means every worker.
int RegisterConnStatusCallback(unsigned long conn, QxStatusCallback cb, void* cb_ctx);
int RegisterSendCallback(unsigned long conn, QxSendCallback cb);
int RegisterReceiveCallback(unsigned long conn, uint16_t sub_queue, QxRecvCallback cb);
int RegisterConnectionRxContext(unsigned long conn, uint16_t sub_queue, void* rx_ctx);
int GetConnInfo(unsigned long conn, ConnInfo* out);

// Receive work requests one traffic domain needs: the size of its shared
// pool and of every worker's receive event ring.
uint32_t qx_wr_total_num(const qx_ctx* ctx, int domain);
// A pool of `count` entries, or null.
qx_wr_pool* qx_wr_pool_create(uint32_t count, void* owner);
void qx_wr_pool_destroy(qx_wr_pool* pool);
// Drops every entry of the domain's pool (their memory is the regions').
void destroy_wr_pool(qx_ctx* ctx, int domain);
// The first registered region in id order with a flag of `mask` and at
// least `need` bytes not yet carved, or null.
qx_mr* find_mr_item(qx_ctx* ctx, uint16_t mask, uint64_t need);

}  // namespace zelbo::tolm::network::transport
