// The transport core's records, as far as the control door, hooks, rings,
// timers, epoch frees, the CPU clock and the poller scheduler touch them, and
// the tables through which those facilities reach the core.
//
// The facilities never call a core function by name: the core installs its
// rows with qx_install_core at start, and a row left out fails when used
// (-1700, or a null handle) instead of answering 0.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>

struct epoll_event;

namespace zelbo::tolm::network::transport {

// The transport's result codes (negative; 0 is success).
inline constexpr int kQxErrInvalid = -1700;  // not initialised, invalid argument
inline constexpr int kQxErrNoMemory = -1701;
inline constexpr int kQxErrSocket = -1702;
inline constexpr int kQxErrBind = -1703;
inline constexpr int kQxErrListen = -1705;
inline constexpr int kQxErrTooManyMr = -1709;
inline constexpr int kQxErrBadMr = -1710;
inline constexpr int kQxErrAlreadyInit = -1711;
inline constexpr int kQxErrWorkerNum = -1712;
inline constexpr int kQxErrCreateCq = -1716;
inline constexpr int kQxErrRing = -1721;
inline constexpr int kQxErrPoller = -1722;
inline constexpr int kQxErrPolicy = -1723;  // missing policy or transport, RC with XRC
inline constexpr int kQxErrAddrNum = -1730;
inline constexpr int kQxErrTimer = -1734;  // bad time-out, type or callback
inline constexpr int kQxErrNoIp = -1736;
inline constexpr int kQxErrNotInit = -1741;  // not initialised, bad worker or domain
inline constexpr int kQxErrFlowLimited = -1748;
inline constexpr int kQxErrSgl = -1752;
inline constexpr int kQxErrStartListen = -1754;
inline constexpr int kQxErrKovuDropped = -1759;  // up, without the user-space TCP transport

inline constexpr int kQxMaxDomains = 4;
inline constexpr int kQxMaxTransports = 4;

// Transport types, also the slots of the transport table and the bits of the
// enabled-transport flags.
inline constexpr int kQxTransportRc = 0;
inline constexpr int kQxTransportXrc = 1;
inline constexpr int kQxTransportKovu = 2;
inline constexpr int kQxTransportPosix = 3;

struct qx_ctx;
struct qx_worker;
struct qx_channel;
struct qx_cq;
struct qx_ring;
struct lpt_clock;
struct qx_rcu_domain;
struct qx_hook_table;
struct qx_sched_policy;
struct qx_sched_ctx;
struct qx_sched_worker;

// Options of the control functions. The core defines InitOptions,
// ConnOptions and EntityAddrT; the door only passes pointers on.
struct InitOptions;
struct ConnOptions;
struct EntityAddrT;
struct WorkerInitOptions {
  uint16_t service_type_mask = 0;
};
struct SetOptions {
  int32_t measure_pollers = 0;  // mask bit 0: non-zero times every poller call
};
using QxAcceptCallback = int (*)(uint64_t handle, void* ctx, int status, void* arg);
using QxStatusCallback = int (*)(void* ctx, uint64_t handle, int status);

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

// One reader of a buffer domain's epochs (one per worker and domain). Seen
// epoch 0: the worker does not take part.
struct qx_rcu_reader {
  qx_rcu_reader* next = nullptr;
  qx_rcu_reader* prev = nullptr;
  std::atomic<uint64_t> seen_epoch{0};
};

struct qx_domain {
  uint8_t priority = 0;      // channel priority
  uint8_t service_type = 0;  // 1 client, 2 server
  uint8_t fc_enable = 0;
  uint32_t io_depth = 0;
};

struct qx_device {
  uint8_t state = 0;  // 0: an RDMA device the scheduler counts
  uint32_t ipv4 = 0;
  char name[32] = {};
};

// Operations of a transport. The RDMA transports fill the completion-queue
// and affinity rows; a missing row is a failure where it is needed.
struct qx_transport_ops {
  qx_cq* (*create_tx_cq)(qx_ctx* ctx, int device) = nullptr;
  qx_cq* (*create_rx_cq)(qx_ctx* ctx, int device) = nullptr;
  void (*destroy_tx_cq)(qx_ctx* ctx, qx_cq* cq) = nullptr;
  void (*destroy_rx_cq)(qx_ctx* ctx, qx_cq* cq) = nullptr;
  // (context, 0, channel, output worker id) -> 0 on success.
  int (*worker_affinity)(qx_ctx* ctx, int flags, qx_channel* channel, uint16_t* worker) = nullptr;
  // (context, command, object, in/out argument) -> 0 on success.
  int (*query)(qx_ctx* ctx, int command, void* object, uint64_t* arg) = nullptr;
};

struct qx_transport {
  uint8_t type = 0;
  const qx_transport_ops* ops = nullptr;
  void* priv = nullptr;
};

struct qx_cq {
  int device = 0;
  qx_transport* transport = nullptr;
  std::atomic<uint32_t> attached_channels{0};
  uint32_t flags = 0;  // bit 0: in a worker's TX ring
  uint16_t domain_id = 0;
  uint64_t channel_count = 0;
  qx_channel* channel_head = nullptr;
  qx_channel* channel_tail = nullptr;
};

struct qx_channel {
  uint64_t handle = 0;
  int device = 0;
  uint32_t flags = 0;  // bit 2: refill detached
  uint8_t domain_id = 0;
  uint8_t state = 0;  // 0 init, 1 connected, 2 disconnected, 3 closed
  uint8_t transport_type = 0;
  qx_transport* transport = nullptr;
  qx_cq* tx_cq = nullptr;
  qx_cq* rx_cq = nullptr;
  void* refill_poller = nullptr;
  qx_channel* tx_next = nullptr;
  qx_channel* rx_next = nullptr;
};

struct qx_ep {
  uint64_t handle = 0;
  uint8_t transport_type = 0;
  uint16_t domain_mask = 0;
  uint8_t state = 0;  // 0 init, 1 error, 2 connected, 3 disconnected, 4 waiting
  uint64_t state_since_s = 0;
  uint32_t flags = 0;  // bit 10 secondary channels, bit 11 keep-alive requested
  void* listener = nullptr;
  void* fc_data = nullptr;
};

struct qx_wr {
  uint8_t kind = 0;  // low 4 bits message kind, high 4 bits domain
  uint8_t done_count = 0;
  qx_channel* channel = nullptr;
  void* data = nullptr;
  uint32_t length = 0;
};

struct qx_worker {
  static constexpr uint32_t kServesAllDomains = 1u << 0;
  static constexpr uint32_t kInitialised = 1u << 1;

  uint16_t id = 0;
  std::atomic<uint32_t> flags{0};
  uint16_t service_type_mask = 0;
  uint8_t joined_domains = 0;
  qx_rcu_reader rcu_readers[kQxMaxDomains];
  uint32_t pending_count[kQxMaxDomains] = {};
  qx_ring* rx_event_ring[kQxMaxDomains] = {};
  uint8_t rndv_domain = 0;
  qx_sched_worker* sched = nullptr;
  std::atomic<pid_t> tid{0};
  std::atomic<uint64_t> poll_count{0};
  std::atomic<uint64_t> last_poll_us{0};
  uint32_t flag_word = 0;
  void* fc_data = nullptr;
};

struct qx_ctx {
  static constexpr uint8_t kMeasurePollers = 1u << 0;

  qx_worker* workers = nullptr;
  uint8_t worker_num = 0;
  uint8_t domain_num = 0;
  qx_domain domains[kQxMaxDomains];
  qx_device* devices = nullptr;
  uint8_t device_num = 0;
  uint32_t enabled_transports = 0;  // bit per transport type
  qx_transport* transports[kQxMaxTransports] = {};
  const qx_sched_policy* sched_policy = nullptr;
  qx_sched_ctx* sched_ctx = nullptr;
  lpt_clock* clock = nullptr;
  qx_rcu_domain* rcu[kQxMaxDomains] = {};
  qx_hook_table* hooks = nullptr;
  std::atomic<uint8_t> flags{0};
  uint32_t meta_block_size = 256;
  uint32_t header_len = 128;
  uint32_t raw_len = 16896;
  uint32_t refill_ring_size = 128;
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
  // QxExit: sets the exit flag and joins the connection thread.
  void (*exit_request)() = nullptr;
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
