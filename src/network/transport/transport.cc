/*
 * Starts and ends the transport core, keeps its table of memory regions, and carries messages
 * between callers and the installed transports. One context, published in g_qx_ctx, holds the
 * shared state. Transports and the core table are installed first, then init builds the context,
 * registered regions fill the work-request pools, and each worker thread binds itself before it
 * sends or polls. A send passes the balancer, flow control and a hook on its way to the transport;
 * a received message goes back through ReturnMem.
 */
#include "network/transport/transport.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#include "network/transport/base/log.h"
#include "network/transport/base/ring.h"
#include "network/transport/base/spin_guard.h"
#include "network/transport/buf.h"
#include "network/transport/connection.h"
#include "network/transport/door.h"
#include "network/transport/flow_control.h"
#include "network/transport/health.h"
#include "network/transport/hook.h"
#include "network/transport/load_balancer.h"
#include "network/transport/log_limit.h"
#include "network/transport/lpt_timer.h"
#include "network/transport/perf_clock.h"
#include "network/transport/rcu.h"
#include "network/transport/scheduler.h"

namespace zelbo::tolm::network::transport {
namespace {

// Stored with release as soon as the context is allocated and reset to null before it is freed.
// Readers load it with acquire and must treat null as not started.
std::atomic<qx_ctx*> g_qx_ctx{nullptr};
// The worker bound to each thread. The key outlives a failed start, so that
// repeated failures do not use up keys; exit deletes it.
pthread_key_t g_wrk_key;
// Tells whether g_wrk_key exists. It is set after the key is made and tested before the key is
// read, since using a key that was not created is undefined.
std::atomic<bool> g_wrk_key_valid{false};
// Indexed by transport type and independent of the context: a start copies the pointers of its
// enabled types from here, so entries must be installed before it.
const qx_transport_ops* g_transports_list[kQxMaxTransports] = {};

constexpr uint32_t kQxMinMrLen = 4096;
constexpr uint32_t kQxFixedRefillRing = 128;
constexpr int kQxWrDrainBatch = 256;

// The position is the code: entry i belongs to kQxErrInvalid - i, so -1700 is the first and -1743
// reads "failed to post send". A text put in the middle shifts all after it; the assertion below
// checks only the number of texts.
const char* const g_err_str[] = {
    "QxInit is not called or init failed",
    "failed to allocate memory",
    "failed to open socket",
    "failed to bind socket",
    "failed to connect peer",
    "failed to listen socket",
    "input conn is not a valid connection ID",
    "input sub_queue is invalid",
    "no MR for data buffer",
    "too many MR registered",
    "ibv register MR failed",
    "QxInit is called twice",
    "worker number is not in valid range",
    "failed to open ibv context",
    "failed to alloc protection domain",
    "failed to create epoll fd",
    "failed to create completion queue",
    "failed to create pthread",
    "failed to post receive buffer",
    "no available channel",
    "worker not initialized",
    "failed to create rte_ring",
    "failed to init poller",
    "transport not available",
    "failed to create QP",
    "failed to modify QP state",
    "failed to open xrcd",
    "failed to create srq",
    "failed to get srqn",
    "connection closed when send msg",
    "device number is not in valid range",
    "failed to refill rx buffer in XRC SRQ",
    "failed to refill rx buffer in RC RQ",
    "failed attach scheduler",
    "operation not support",
    "query info failed",
    "no ipaddr info in init option",
    "no io depth info in init option",
    "failed to create wr pool",
    "conn is in initialization",
    "conn is in error",
    "invalid param",
    "SQ is full when post send failed",
    "failed to post send",
    "exceed capability of device",
    "iov_num exceed max_send_sge",
    "wr is not enough for fill wr when create channel",
    "failed send message by hardware",
    "no flow control credit to send message to remote subqueue",
    "sub queue id is bigger than remote worker number",
    "flow control sync buffer is not enough",
};
static_assert(sizeof(g_err_str) / sizeof(g_err_str[0]) == 51, "texts of -1700 to -1750");

bool TransportUp(const qx_ctx* ctx, int type) { return ctx->transports[type] != nullptr; }

// Null for a type that is not up, which is how the loops over all types skip it. A table may also
// leave single callbacks null, so callers test those too.
const qx_transport_ops* Ops(const qx_ctx* ctx, int type) {
  return ctx->transports[type] != nullptr ? ctx->transports[type]->ops : nullptr;
}

// ---- Start ----

int qx_init_option_check(const InitOptions* o, unsigned mask) {
  constexpr unsigned kAddrBits = kQxOptIpAddrNum | kQxOptIpAddr;
  constexpr unsigned kKovuBits = kQxOptKovuCoreMask | kQxOptKovuDpdkInit;
  // Both bits must be present: the mask says which options the caller filled in, and a field
  // without its bit is not to be relied on.
  if ((mask & kAddrBits) != kAddrBits) {
    QX_LOG(kQxLogError, "ip address is not set.\n");
    return kQxErrNoIp;
  }
  if ((mask & kQxOptTransport) != 0 && (o->transport & (1u << kQxTransportKovu)) != 0 &&
      (mask & kKovuBits) != kKovuBits) {
    QX_LOG(kQxLogError, "Kovu tcp coremask or dpdk init flag may be not set.<0x%x>\n", mask);
    return kQxErrInvalid;
  }
  // The count is bounded before anything loops over or allocates by it. It becomes device_num, one
  // device per address.
  if (o->ip_addr_num < 1 || o->ip_addr_num > kQxMaxDevices) {
    QX_LOG(kQxLogError, "invalid ip address num, max ip address num is %d, options ip address num %d.\n", kQxMaxDevices,
           static_cast<int>(o->ip_addr_num));
    return kQxErrAddrNum;
  }
  if ((mask & kQxOptWorkerNum) == 0 || o->worker_num < 1 || o->worker_num > kQxMaxWorkers) {
    QX_LOG(kQxLogError, "invalid worker num, max worker num is %d options worker num is %d.\n", kQxMaxWorkers,
           static_cast<int>(o->worker_num));
    return kQxErrWorkerNum;
  }
  if ((mask & kQxOptDomainNum) == 0) {
    QX_LOG(kQxLogError, "domain num is not set.\n");
    return kQxErrInvalid;
  }
  if (o->domain_num < 1 || o->domain_num > kQxMaxDomains) {
    QX_LOG(kQxLogError, "domain number is valid, max domain num is %d, option domain num is %d.\n", kQxMaxDomains,
           static_cast<int>(o->domain_num));
    return kQxErrInvalid;
  }
  // The last 128 bytes of a meta block hold the send and receive descriptors, so a block must be
  // larger than that and keep them aligned to 8. The smallest size accepted is 136, which leaves 8
  // bytes for the caller.
  if ((mask & kQxOptMetaBlock) != 0 && (o->meta_block <= 128 || o->meta_block % 8 != 0)) {
    QX_LOG(kQxLogError, "meta block %d is invaild.\n", static_cast<int>(o->meta_block));
    return kQxErrInvalid;
  }
  return 0;
}

void LogOptions(const InitOptions* o, unsigned mask) {
  char text[1024];
  int n = std::snprintf(text, sizeof(text),
                        "QxInit option mask is %d, options is: domain_num %d, worker_num %d, dispatcher_cpu %d, "
                        "meta_block %d, raw_len %d, max_send_sge %d, max_recv_sge %d, transport %d, ",
                        static_cast<int>(mask), static_cast<int>(o->domain_num), static_cast<int>(o->worker_num),
                        static_cast<int>(o->dispatcher_cpu), static_cast<int>(o->meta_block),
                        static_cast<int>(o->raw_len), o->max_send_sge, o->max_recv_sge, o->transport);
  // snprintf answers the length it would have needed, so n can pass the buffer's end. Each further
  // piece is written only while n is still inside, which also keeps the remaining size from
  // wrapping below zero.
  auto room = [&n, size = sizeof(text)] { return n >= 0 && static_cast<size_t>(n) < size; };
  if (room()) {
    n += std::snprintf(text + n, sizeof(text) - n,
                       "sq_depth %d, rq_depth %d, tx_cq_depth %d, rx_cq_depth %d, max_io_per_batch %d, max_mr_num %d, "
                       "ip_addr_num %d, ",
                       o->sq_depth, o->rq_depth, o->tx_cq_depth, o->rx_cq_depth, o->max_io_per_batch, o->max_mr_num,
                       static_cast<int>(o->ip_addr_num));
  }
  for (uint32_t i = 0; i < o->ip_addr_num && i < kQxMaxDevices && room(); ++i) {
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, o->ip_addr[i], ip, sizeof(ip));
    n += std::snprintf(text + n, sizeof(text) - n, "ip_addr[%d] %s ", static_cast<int>(i), ip);
  }
  QX_LOG(kQxLogInfo, "%s\n", text);
}

int AllocCtx(const InitOptions* o, unsigned mask, qx_ctx** out) {
  uint32_t mr_num = (mask & kQxOptMaxMrNum) != 0 ? o->max_mr_num : 128;
  // Used for the log line alone; the arrays are allocated one by one below.
  size_t size = sizeof(qx_ctx) + o->worker_num * sizeof(qx_worker) + mr_num * sizeof(qx_mr) +
                o->ip_addr_num * sizeof(qx_device) + o->domain_num * sizeof(qx_domain_attr);
  auto* ctx = new (std::nothrow) qx_ctx;
  if (ctx != nullptr) {
    // Published before its arrays exist. From here on a failed start leaves the context in place
    // for the exit path to release, so exit has to cope with parts that were not built yet.
    g_qx_ctx.store(ctx, std::memory_order_release);
    ctx->workers = new (std::nothrow) qx_worker[o->worker_num];
    ctx->mrs = new (std::nothrow) qx_mr[mr_num];
    ctx->devices = new (std::nothrow) qx_device[o->ip_addr_num];
  }
  if (ctx == nullptr || ctx->workers == nullptr || ctx->mrs == nullptr || ctx->devices == nullptr) {
    QX_LOG(kQxLogError, "Failed to allocate QX transport context, alloc_size %d, errno %d.\n", static_cast<int>(size),
           errno);
    return kQxErrNoMemory;
  }
  ctx->worker_num = static_cast<uint8_t>(o->worker_num);
  ctx->domain_num = static_cast<uint8_t>(o->domain_num);
  ctx->max_mr_num = mr_num;
  ctx->meta_block = (mask & kQxOptMetaBlock) != 0 ? o->meta_block : 256;
  // With the default block of 256, the caller's part is bytes 0 to 127, the send descriptor starts
  // at 128 and the receive descriptor at 192. Code that finds a descriptor from a block's start
  // depends on these offsets.
  ctx->meta_len = ctx->meta_block - 128;
  ctx->tx_desc_off = static_cast<uint16_t>(ctx->meta_block - 128);
  ctx->rx_desc_off = static_cast<uint16_t>(ctx->meta_block - 64);
  ctx->raw_len = (mask & kQxOptRawLen) != 0 ? o->raw_len : 16896;
  // Without the option only RC is enabled. The bits are tested by type number here and in
  // qx_wr_total_num.
  ctx->enabled_transports = (mask & kQxOptTransport) != 0 ? o->transport : 1u << kQxTransportRc;
  ctx->max_send_sge = (mask & kQxOptMaxSendSge) != 0 ? o->max_send_sge : 6;
  ctx->max_recv_sge = (mask & kQxOptMaxRecvSge) != 0 ? o->max_recv_sge : 2;
  ctx->sq_depth = (mask & kQxOptSqDepth) != 0 ? o->sq_depth : 4096;
  ctx->tx_cq_depth = (mask & kQxOptTxCqDepth) != 0 ? o->tx_cq_depth : 65536;
  ctx->rx_cq_depth = (mask & kQxOptRxCqDepth) != 0 ? o->rx_cq_depth : 65536;
  ctx->refill_ring_size = kQxFixedRefillRing;
  ctx->dump_flags = GetNetLogLevels() < kQxLogInfo ? 0x1f : 0x10;
  ctx->flags.store((mask & kQxOptPerf) != 0 ? qx_ctx::kMeasurePollers : 0);
  ctx->cross_comm = (mask & kQxOptCrossComm) != 0 ? 1 : 0;
  ctx->kovu_opt = o->kovu_opt;
  ctx->cpu = o->cpu;
  *out = ctx;
  return 0;
}

// Each service type in use needs a domain of priority 0. As qx_domain_init lets no pair of
// priority and type repeat, counting is enough: a client domain at priority 0 with a server domain
// at priority 1 gives 1 normal against 2 types and is refused.
int qx_domain_check(const qx_ctx* ctx) {
  int normal = 0;
  uint8_t services = 0;
  for (int d = 0; d < ctx->domain_num; ++d) {
    normal += ctx->domains[d].priority == 0 ? 1 : 0;
    services |= ctx->domains[d].service_type;
  }
  int distinct = ((services & 1) != 0 ? 1 : 0) + ((services & 2) != 0 ? 1 : 0);
  if (normal < distinct) {
    QX_LOG(kQxLogError, "invalid domain attr, must set normal priority domain\n");
    return kQxErrNotInit;
  }
  return 0;
}

int qx_domain_init(qx_ctx* ctx, const InitOptions* o) {
  for (int d = 0; d < ctx->domain_num; ++d) {
    const qx_domain_attr& a = o->domain[d];
    QX_LOG(kQxLogInfo, "domain %d init, %s domain, io_depth %d, channel priority %d, fc_enable %d.\n", d,
           a.service_type == 2 ? "server" : "client", static_cast<int>(a.io_depth), a.priority, a.fc_enable);
    if (a.io_depth == 0) {
      QX_LOG(kQxLogError, "Failed to init domain %d, invalid io depth\n", d);
      return kQxErrNotInit;
    }
    if (a.priority > 1 || (a.service_type != 1 && a.service_type != 2)) {
      QX_LOG(kQxLogError, "Failed to init domain %d, invalid priority %d or service type %d.\n", d, a.priority,
             a.service_type);
      return kQxErrNotInit;
    }
    // PollCompletion finds a domain by this pair and takes the first match, so a second domain
    // with the same pair could not be reached. Only domains already accepted, those below d, are
    // compared.
    for (int e = 0; e < d; ++e) {
      if (ctx->domains[e].priority == a.priority && ctx->domains[e].service_type == a.service_type) {
        QX_LOG(kQxLogError, "Could not allowed to configure two domains with the same domain attr\n");
        return kQxErrNotInit;
      }
    }
    ctx->domains[d] = a;
  }
  int ret = qx_domain_check(ctx);
  if (ret != 0) {
    return ret;
  }
  // Runs after all attributes have passed, and before init_workers, which registers a reader per
  // worker in each of these domains.
  for (int d = 0; d < ctx->domain_num; ++d) {
    ret = rcu_init(ctx, d);
    if (ret != 0) {
      return ret;
    }
  }
  return 0;
}

int qx_dev_init(qx_ctx* ctx, const InitOptions* o) {
  ctx->device_num = static_cast<uint8_t>(o->ip_addr_num);
  // One device gives mode 2, two give mode 1 and more give mode 0. qx_wr_total_num turns the mode
  // into its allowance per device, so this must be set before the pools are sized.
  ctx->dev_mode = ctx->device_num == 1 ? 2 : ctx->device_num == 2 ? 1 : 0;
  for (int i = 0; i < ctx->device_num; ++i) {
    qx_device& dev = ctx->devices[i];
    dev.state = 0;
    dev.index = static_cast<uint8_t>(i);
    dev.dev_mode = ctx->dev_mode;
    std::memcpy(dev.addr, o->ip_addr[i], sizeof(dev.addr));
    // Copied byte by byte, so the address stays in network order, as inet_ntop reads it in
    // LogOptions.
    std::memcpy(&dev.ipv4, dev.addr, sizeof(dev.ipv4));
    // From calloc, and released with free at exit.
    dev.name = static_cast<char*>(std::calloc(1, 64));
    if (dev.name == nullptr) {
      QX_LOG(kQxLogError, "Failed to alloc memory for dev name, errno %d\n", errno);
      QX_LOG(kQxLogError, "Failed to init device.\n");
      return kQxErrNoMemory;
    }
  }
  return 0;
}

// All causes share one code; the line logged before it tells them apart.
int TransportInitFailed() {
  QX_LOG(kQxLogError, "Failed to init transport.\n");
  return kQxErrPolicy;
}

// Chooses the policies and binds the enabled transports but starts none of them: their init
// functions run later, once workers and connection state exist.
int qx_transport_init(qx_ctx* ctx) {
  constexpr uint32_t kRdma = (1u << kQxTransportRc) | (1u << kQxTransportXrc);
  // True only when both bits are set; either of the two alone passes.
  if ((ctx->enabled_transports & kRdma) == kRdma) {
    QX_LOG(kQxLogError, "RC and XRC transport could not be enabled together.\n");
    return TransportInitFailed();
  }
  ctx->health = get_health_policy(0);
  if (ctx->health == nullptr) {
    QX_LOG(kQxLogError, "Failed to get health policy.\n");
    return TransportInitFailed();
  }
  ctx->lb = get_load_balancer(0);
  if (ctx->lb == nullptr) {
    return TransportInitFailed();
  }
  // The scheduling policy depends on the enabled transports, unlike the others, which are asked
  // for by a fixed 0.
  ctx->sched_policy = get_sched_policy(qx_sched_policy_type(ctx->enabled_transports));
  if (ctx->sched_policy == nullptr) {
    return TransportInitFailed();
  }
  ctx->fc = get_flow_control(0);
  if (ctx->fc == nullptr) {
    QX_LOG(kQxLogError, "Failed to get flow control.\n");
    return TransportInitFailed();
  }
  for (int t = 0; t < kQxMaxTransports; ++t) {
    if ((ctx->enabled_transports & (1u << t)) == 0) {
      continue;
    }
    // An enabled type that nobody installed fails the whole start. Types not enabled keep a null
    // entry, which Ops reports as not up.
    if (g_transports_list[t] == nullptr) {
      QX_LOG(kQxLogError, "Transport %d is not available.\n", t);
      return TransportInitFailed();
    }
    ctx->transport_rec[t].type = static_cast<uint8_t>(t);
    ctx->transport_rec[t].ops = g_transports_list[t];
    ctx->transports[t] = &ctx->transport_rec[t];
  }
  return 0;
}

// Needs the domains' deferred-free state and the buffer domain ids to be set up already. On
// failure it returns midway, and destroy_worker sorts out how far it got.
int init_workers(qx_ctx* ctx) {
  for (int w = 0; w < ctx->worker_num; ++w) {
    qx_worker& worker = ctx->workers[w];
    worker.id = static_cast<uint16_t>(w);
    worker.buf_domain = qx_domain_id_alloc();
    for (int d = 0; d < ctx->domain_num; ++d) {
      worker.pending[d].lock.Reset();
      worker.pending[d].count.store(0, std::memory_order_relaxed);
      worker.pending[d].head = nullptr;
      // Sized by the domain's full work-request count, the same figure as its pool, so that events
      // for all of the pool's requests have room at once.
      worker.rx_event_ring[d] = qx_ring_create(qx_wr_total_num(ctx, d));
      if (worker.rx_event_ring[d] == nullptr) {
        QX_LOG(kQxLogError, "Failed to allocate rx event ring.\n");
        return kQxErrRing;
      }
      if (register_rcu_thread(ctx, d, &worker.rcu_readers[d]) != 0) {
        return kQxErrInvalid;
      }
    }
    worker.recv_cb = nullptr;
    worker.rx_ctx = nullptr;
  }
  return 0;
}

void destroy_worker(qx_ctx* ctx) {
  for (int w = 0; w < ctx->worker_num; ++w) {
    qx_worker& worker = ctx->workers[w];
    worker.id = 0;
    if (worker.buf_domain >= 0) {
      qx_domain_id_free(worker.buf_domain);
      worker.buf_domain = -1;
    }
    for (int d = 0; d < ctx->domain_num; ++d) {
      worker.pending[d].head = nullptr;
      worker.pending[d].count.store(0, std::memory_order_relaxed);
      // The ring doubles as the mark for the reader: init_workers registers a reader only after
      // its ring was made, so a worker without a ring has none to unregister.
      if (worker.rx_event_ring[d] != nullptr) {
        qx_ring_free(worker.rx_event_ring[d]);
        worker.rx_event_ring[d] = nullptr;
        unregister_rcu_thread(ctx, d, &worker.rcu_readers[d]);
      }
    }
  }
}

// The transports in type order; a failing user-space TCP transport is left
// out when the kernel TCP transport can carry on.
int InitTransports(qx_ctx* ctx, bool* kovu_dropped) {
  bool kovu_failed = false;
  for (int t = 0; t < kQxMaxTransports; ++t) {
    const qx_transport_ops* ops = Ops(ctx, t);
    if (ops == nullptr || ops->init_ctx == nullptr) {
      continue;
    }
    int ret = ops->init_ctx(ctx);
    if (ret != 0) {
      QX_LOG(kQxLogError, "Failed to init transport %d.\n", t);
      // Any other transport's failure ends the start at once. A Kovu failure is only noted, so the
      // remaining types still get their turn.
      if (t != kQxTransportKovu) {
        return ret;
      }
      kovu_failed = true;
    }
  }
  *kovu_dropped = false;
  if (kovu_failed) {
    if (!TransportUp(ctx, kQxTransportPosix)) {
      return kQxErrInvalid;
    }
    // Both marks must go: Ops looks at the pointer, while qx_wr_total_num and
    // QxSendNeedsRegistration look at the bits.
    ctx->enabled_transports &= ~(1u << kQxTransportKovu);
    ctx->transports[kQxTransportKovu] = nullptr;
    *kovu_dropped = true;
  }
  return 0;
}

// Builds the context in dependency order and returns at the first failure without undoing
// anything; qx_exit_internal releases what exists. A failure before AllocCtx leaves no context
// behind.
int qx_init_internal(InitOptions* opts, unsigned mask) {
  if (g_qx_ctx.load(std::memory_order_acquire) != nullptr) {
    QX_LOG(kQxLogError, "error: QX transport already initialized.\n");
    // Not -1700: the running transport must outlive a refused second start.
    return kQxErrAlreadyInit;
  }
  if (!g_wrk_key_valid.load(std::memory_order_acquire)) {
    if (pthread_key_create(&g_wrk_key, nullptr) != 0) {
      QX_LOG(kQxLogError, "Failed to create worker key, errno %d.\n", errno);
      return kQxErrNoMemory;
    }
    g_wrk_key_valid.store(true, std::memory_order_release);
  }
  int ret = qx_init_option_check(opts, mask);
  if (ret != 0) {
    return ret;
  }
  LogOptions(opts, mask);
  if ((mask & kQxOptMaxMrNum) != 0 && opts->max_mr_num > kQxMaxMrNum) {
    QX_LOG(kQxLogError, "mr num is bigger than 2048.\n");
    return kQxErrTooManyMr;
  }
  qx_ctx* ctx = nullptr;
  // The order of the chain counts: the hooks need the context, and the domain checks fill in what
  // the pools and workers are sized by.
  if ((ret = AllocCtx(opts, mask, &ctx)) != 0 || (ret = qx_hooks_init(ctx)) != 0 ||
      (ret = qx_domain_init(ctx, opts)) != 0) {
    return ret;
  }
  ctx->cb_lock.Reset();
  {
    QxSpinGuard lock(ctx->cb_lock);
    ctx->send_cb = nullptr;
    ctx->recv_cb = nullptr;
    ctx->rx_ctx = nullptr;
  }
  if (lpt_timer_init(ctx) != 0) {
    QX_LOG(kQxLogError, "Failed to init lpt timer.\n");
    return kQxErrInvalid;
  }
  if ((ret = qx_dev_init(ctx, opts)) != 0) {
    return ret;
  }
  // The pools start empty and fill when meta and raw regions are registered. Their size depends on
  // the domains' io depth, the device count and mode and the enabled transports, so this follows
  // qx_domain_init and qx_dev_init.
  for (int d = 0; d < ctx->domain_num; ++d) {
    ctx->wr_pool[d] = qx_wr_pool_create(qx_wr_total_num(ctx, d), nullptr);
    if (ctx->wr_pool[d] == nullptr) {
      QX_LOG(kQxLogError, "Failed to allocate shared wr pool.\n");
      return kQxErrNoMemory;
    }
  }
  // Sets the health, balancer, scheduling and flow-control pointers whose init functions are
  // called further down.
  if ((ret = qx_transport_init(ctx)) != 0) {
    return ret;
  }
  if (const char* row = qx_missing_core_row(); row != nullptr) {
    // A facility without its row would do nothing, silently.
    QX_LOG(kQxLogError, "The transport core has no row %s: the transport cannot start.\n", row);
    return kQxErrPolicy;
  }
  if (ctx->health->init(ctx, (mask & kQxOptHealthCb) != 0 ? opts->health_cb : nullptr) != 0) {
    QX_LOG(kQxLogError, "Failed to init health.\n");
    return kQxErrInvalid;
  }
  if (qx_buf_domain_init() != 0) {
    QX_LOG(kQxLogError, "Failed to init domain.\n");
    return kQxErrInvalid;
  }
  // The workers' rings and readers come before the connection state and the transports, whose init
  // functions may already look at the workers.
  if (init_workers(ctx) != 0) {
    QX_LOG(kQxLogError, "Failed to init workers.\n");
    return kQxErrInvalid;
  }
  if ((ret = qx_init_connection(ctx)) != 0) {
    QX_LOG(kQxLogError, "Failed to init connection.\n");
    return ret;
  }
  if ((ret = ctx->lb->init(ctx)) != 0) {
    QX_LOG(kQxLogError, "Failed to init load balance.\n");
    return ret;
  }
  bool kovu_dropped = false;
  // Transports start after the balancer and before scheduling and flow control, which can then go
  // by the transports that really came up.
  if ((ret = InitTransports(ctx, &kovu_dropped)) != 0) {
    return ret;
  }
  if ((ret = ctx->sched_policy->init(ctx)) != 0) {
    QX_LOG(kQxLogError, "Failed to init schedule.\n");
    return ret;
  }
  if ((ret = ctx->fc->fc_init(ctx)) != 0) {
    QX_LOG(kQxLogError, "Failed to init flow control.\n");
    return ret;
  }
  ret = qx_hook_run(QX_HOOK_TYPE_POST_INIT, ctx);
  // The only answer that lets the start go on is "not handled". Zero, a positive value or the
  // Kovu-dropped code from a hook is turned into kQxErrInvalid, since a caller could read those as
  // success.
  if (ret != QX_HOOK_NOT_HANDLED) {
    QX_LOG(kQxLogError, "Failed to run POST_INIT hook.\n");
    // A hook's answer must not read as a start that worked.
    return ret >= 0 || ret == kQxErrKovuDropped ? kQxErrInvalid : ret;
  }
  qx_perf_clock_init();
  // The dropped code is not a failure: the transport is running on kernel TCP, and a caller that
  // treats this value like the other errors would give up a working start.
  return kovu_dropped ? kQxErrKovuDropped : 0;
}

// ---- Exit ----

void qx_exit_internal() {
  qx_ctx* ctx = g_qx_ctx.load(std::memory_order_acquire);
  if (ctx == nullptr) {
    QX_LOG(kQxLogInfo, "Qx already exit.\n");
    return;
  }
  // The exchange lets only one caller delete the key. The next start makes a new one, and
  // get_wrk_idx answers "no worker" in between.
  if (g_wrk_key_valid.exchange(false)) {
    pthread_key_delete(g_wrk_key);
  }
  QX_LOG(kQxLogInfo, "Qx exit start.\n");
  // Connections go first, while the transports, the balancer and the workers they refer to still
  // exist.
  qx_destroy_connection(ctx);
  qx_hook_run(QX_HOOK_TYPE_PRE_EXIT, ctx);
  if (ctx->fc != nullptr) {
    ctx->fc->fc_clean(ctx);
    ctx->fc = nullptr;
  }
  if (ctx->sched_policy != nullptr) {
    ctx->sched_policy->destroy(ctx);
    ctx->sched_policy = nullptr;
  }
  // Regions still registered: the transports give back what they hold of
  // them (device registrations, their records) while their devices are
  // still open.
  for (uint32_t i = 0; ctx->mrs != nullptr && i < ctx->max_mr_num; ++i) {
    qx_mr* mr = &ctx->mrs[i];
    // A slot without an address or length is free. The test on mrs in the loop head covers a start
    // that failed to allocate the table.
    if (mr->addr == 0 || mr->len == 0) {
      continue;
    }
    for (int t = 0; t < kQxMaxTransports; ++t) {
      const qx_transport_ops* ops = Ops(ctx, t);
      if (ops != nullptr && ops->dereg_mr != nullptr) {
        ops->dereg_mr(ctx, mr);
      }
    }
  }
  for (int t = 0; t < kQxMaxTransports; ++t) {
    const qx_transport_ops* ops = Ops(ctx, t);
    if (ops != nullptr && ops->clean_ctx != nullptr) {
      ops->clean_ctx(ctx);
    }
    ctx->transports[t] = nullptr;
  }
  if (ctx->lb != nullptr) {
    ctx->lb->exit(ctx);
    ctx->lb = nullptr;
  }
  // Unregisters the workers' readers from the deferred-free domains, so it has to come before
  // those domains are destroyed.
  destroy_worker(ctx);
  for (int d = 0; d < ctx->domain_num; ++d) {
    if (ctx->rcu[d] != nullptr) {
      rcu_destroy(ctx, d);
    }
  }
  // A buffer area still registered must not leave the pool pointing into
  // this context's region slots.
  const qx_mr* area = qx_buf_area();
  // Only an area that lies in this context's own region table is given up here.
  if (area != nullptr && area >= ctx->mrs && area < ctx->mrs + ctx->max_mr_num) {
    qx_buf_uninit();
  }
  qx_buf_domain_uninit();
  for (int i = 0; i < ctx->device_num; ++i) {
    std::free(ctx->devices[i].name);
    ctx->devices[i].name = nullptr;
  }
  lpt_timer_clean(ctx);
  qx_hooks_clean(ctx);
  if (ctx->health != nullptr) {
    ctx->health->clean(ctx);
    ctx->health = nullptr;
  }
  // Goes through all possible domains and not just the configured ones; qx_wr_pool_destroy ignores
  // the null entries.
  for (int d = 0; d < kQxMaxDomains; ++d) {
    qx_wr_pool_destroy(ctx->wr_pool[d]);
    ctx->wr_pool[d] = nullptr;
  }
  // Cleared before the memory is freed, so that a lookup from here on gets null and not a dying
  // context. A pointer loaded earlier is not covered by this: callers must have stopped using the
  // transport.
  g_qx_ctx.store(nullptr, std::memory_order_release);
  delete[] ctx->workers;
  delete[] ctx->mrs;
  delete[] ctx->devices;
  delete ctx;
  QX_LOG(kQxLogInfo, "Qx exit over.\n");
}

// Stops the connection thread and waits for it; the thread ends the
// transport on its way out.
void StopConnectionThread() {
  qx_ctx* ctx = g_qx_ctx.load(std::memory_order_acquire);
  if (ctx == nullptr) {
    return;
  }
  // The thread frees the context once it sees the stop bit: read what the
  // join needs first.
  bool started = ctx->conn_thread_started;
  pthread_t thread = ctx->conn_thread;
  // Cleared before the stop bit is raised, as the context may be gone right after it. Without a
  // started thread only the bit is set, and QxExit ends the transport itself.
  ctx->conn_thread_started = false;
  ctx->conn_state.fetch_or(qx_ctx::kStopRequested);
  if (started) {
    pthread_join(thread, nullptr);
  }
}

// ---- Workers and settings ----

qx_worker* CheckedWorker(uint16_t worker, bool need_opts, const WorkerInitOptions* opts) {
  qx_ctx* ctx = g_qx_ctx.load(std::memory_order_acquire);
  // One check for start and exit of a worker. Options are demanded only when need_opts is set,
  // because the exit call has none to give.
  if (ctx == nullptr || ctx->workers == nullptr || worker >= ctx->worker_num || (need_opts && opts == nullptr)) {
    QX_LOG(kQxLogError, "Not initialized, or Wrong worker ID. worker id %d\n", worker);
    return nullptr;
  }
  return &ctx->workers[worker];
}

// Goes by joined_domains, so it must run before that mask is cleared; otherwise a reader would
// stay started and hold back deferred frees.
void LeaveDomains(qx_ctx* ctx, qx_worker* w) {
  for (int d = 0; d < ctx->domain_num; ++d) {
    if ((w->joined_domains & (1u << d)) != 0) {
      stop_rcu_thread(&w->rcu_readers[d]);
    }
  }
}

// Must run on the worker's own thread: the thread key and the tid stored below bind the calling
// thread to this worker. Repeating it rebuilds the domain mask from the new options.
int qx_worker_init_internal(uint16_t id, WorkerInitOptions* opts) {
  qx_worker* w = CheckedWorker(id, true, opts);
  if (w == nullptr) {
    return kQxErrNotInit;
  }
  qx_ctx* ctx = g_qx_ctx.load(std::memory_order_relaxed);
  w->service_type_mask = opts->service_type_mask;
  w->joined_domains = 0;
  for (int d = 0; d < ctx->domain_num; ++d) {
    // The masks overlap bit by bit. With a client domain 0 and a server domain 1, service mask 1
    // joins only domain 0 and mask 3 joins both.
    if ((ctx->domains[d].service_type & opts->service_type_mask) != 0) {
      w->joined_domains |= static_cast<uint8_t>(1u << d);
      start_rcu_thread(&w->rcu_readers[d]);
    }
  }
  // With two domains the full mask is (1 << 2) - 1 = 3; a worker that joined just domain 0 has 1
  // and loses the flag.
  if (w->joined_domains == (1u << ctx->domain_num) - 1) {
    w->flags.fetch_or(qx_worker::kServesAllDomains);
  } else {
    w->flags.fetch_and(~qx_worker::kServesAllDomains);
  }
  pthread_setspecific(g_wrk_key, w);
  for (int t = 0; t < kQxMaxTransports; ++t) {
    const qx_transport_ops* ops = Ops(ctx, t);
    if (ops == nullptr || ops->create_sock_ctx == nullptr || ops->create_sock_ctx(w, opts) == 0) {
      continue;
    }
    QX_LOG(kQxLogError, "Failed to start_listen for transport %d, work %u.\n", t, static_cast<unsigned>(id));
    // Counts down from the failing transport, itself included, so destroy_sock_ctx has to cope
    // with a context that was only partly made.
    for (int u = t; u >= 0; --u) {
      const qx_transport_ops* undo = Ops(ctx, u);
      if (undo != nullptr && undo->destroy_sock_ctx != nullptr) {
        undo->destroy_sock_ctx(w);
      }
    }
    // A worker left not ready holds back no deferred frees.
    LeaveDomains(ctx, w);
    w->joined_domains = 0;
    w->flags.fetch_and(~qx_worker::kServesAllDomains);
    pthread_setspecific(g_wrk_key, nullptr);
    return kQxErrStartListen;
  }
  // Set after all transports agreed: SendMessage refuses a worker without this flag, so none sends
  // through a half-started one.
  w->flags.fetch_or(qx_worker::kInitialised);
  // QxDumpWorkerStat finds the calling thread's worker by this number.
  w->tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
  QX_LOG(kQxLogInfo, "worker %d init, set service type 0x%x\n", id, w->service_type_mask);
  return 0;
}

// Closes the transports' socket contexts, then drops the initialised flag so that new sends are
// refused, then lets the scheduler reattach the worker's work. The readers stop last, after the
// callbacks that may still touch shared channels.
int qx_worker_exit_internal(uint16_t id) {
  qx_worker* w = CheckedWorker(id, false, nullptr);
  if (w == nullptr) {
    return kQxErrNotInit;
  }
  qx_ctx* ctx = g_qx_ctx.load(std::memory_order_relaxed);
  w->last_poll_us.store(0);
  w->poll_count.store(0);
  for (int t = 0; t < kQxMaxTransports; ++t) {
    const qx_transport_ops* ops = Ops(ctx, t);
    if (ops != nullptr && ops->destroy_sock_ctx != nullptr) {
      ops->destroy_sock_ctx(w);
    }
  }
  w->flags.fetch_and(~qx_worker::kInitialised);
  int ret = 0;
  const qx_sched_policy* policy = ctx->sched_policy;
  if (policy != nullptr && policy->reattach_refill != nullptr) {
    ret = policy->reattach_refill(ctx, w);
  }
  if (policy != nullptr && policy->reattach_txq != nullptr) {
    ret = policy->reattach_txq(ctx, w);
  }
  LeaveDomains(ctx, w);
  w->tid.store(0);
  QX_LOG(kQxLogInfo, "worker %d exit.\n", id);
  return ret;
}

int qx_set_internal(SetOptions* opts, unsigned mask) {
  qx_ctx* ctx = g_qx_ctx.load(std::memory_order_acquire);
  if (ctx == nullptr) {
    QX_LOG(kQxLogError, "Not initialized or already exited\n");
    return kQxErrNotInit;
  }
  // Bit 0 of the mask selects the one setting there is. With the bit clear or opts null the call
  // changes nothing and still answers 0.
  if ((mask & 0x1) != 0 && opts != nullptr) {
    if (opts->measure_pollers != 0) {
      ctx->flags.fetch_or(qx_ctx::kMeasurePollers);
    } else {
      ctx->flags.fetch_and(static_cast<uint8_t>(~qx_ctx::kMeasurePollers));
    }
  }
  return 0;
}

// ---- Memory registration ----

void LogMr(const char* func, int line, const qx_mr* mr) {
  NetLogRedirect(func, __FILE__, line, kQxLogInfo, "mr_id=%d start_addr=0x%lx len=%lu flags=0x%x.\n", mr->id,
                 static_cast<unsigned long>(mr->addr), static_cast<unsigned long>(mr->len), mr->flags);
}

// Carves work requests from registered memory, each made of one meta block and one raw buffer.
// Nothing happens until a region of both kinds has room, so registering one kind alone leaves the
// pool as it was.
void create_wr_pool(qx_ctx* ctx, int d) {
  qx_ring* ring = ctx->wr_pool[d]->ring;
  uint32_t total = qx_wr_total_num(ctx, d);
  uint32_t count = qx_ring_count(ring);
  uint32_t added = 0;
  qx_mr* meta = find_mr_item(ctx, kQxMrMetaRx, ctx->meta_block);
  qx_mr* raw = find_mr_item(ctx, kQxMrRawRx, ctx->raw_len);
  while (meta != nullptr && raw != nullptr && count < total) {
    auto* block = reinterpret_cast<uint8_t*>(meta->addr + meta->used);
    // The request is built inside the meta block itself, at offset 192 of a 256-byte block. It
    // therefore lives as long as the region and is not deleted, and ReturnMem can find it again
    // from the block's address.
    auto* wr = new (block + ctx->rx_desc_off) qx_wr;
    wr->channel = nullptr;
    wr->meta = block;
    wr->data = reinterpret_cast<void*>(raw->addr + raw->used);
    // The domain goes into the upper four bits, 0x10 for domain 1; the return path shifts it back
    // down to find the right pool.
    wr->kind = static_cast<uint8_t>(d << 4);
    // The break comes before used is advanced, so the block and buffer that found no place stay
    // available.
    if (qx_ring_enqueue(ring, wr) != 0) {
      QX_LOG(kQxLogError, "shared wr poll is full(%d).\n", static_cast<int>(count));
      break;
    }
    ++count;
    ++added;
    meta->used += ctx->meta_block;
    raw->used += ctx->raw_len;
    // Moves to another region when the rest is too short for one more block. In a region of 1000
    // bytes with 256-byte blocks, three are cut, 232 bytes remain unused, and the search goes on.
    if (meta->len - meta->used < ctx->meta_block) {
      meta = find_mr_item(ctx, kQxMrMetaRx, ctx->meta_block);
    }
    if (raw->len - raw->used < ctx->raw_len) {
      raw = find_mr_item(ctx, kQxMrRawRx, ctx->raw_len);
    }
  }
  if (added > 0) {
    QX_LOG(kQxLogInfo, "global wr num is %d, domain %d.\n", static_cast<int>(count), d);
  }
}

// Undoes a registration that failed before it was announced: the
// transports that took it give it back, and work requests carved from it
// leave the pools.
void ReleaseSlot(qx_ctx* ctx, qx_mr* mr, int registered_types) {
  // registered_types is an exclusive bound: a registration that failed at type t passes t, so only
  // the types before it are asked to give the region back.
  for (int t = 0; t < registered_types; ++t) {
    const qx_transport_ops* ops = Ops(ctx, t);
    if (ops != nullptr && ops->dereg_mr != nullptr) {
      ops->dereg_mr(ctx, mr);
    }
  }
  // A nonzero used means requests were cut from this region. The pools do not record which region
  // a request came from, so each domain's pool is emptied whole.
  if (mr->used > 0) {
    for (int d = 0; d < ctx->domain_num; ++d) {
      destroy_wr_pool(ctx, d);
    }
  }
  *mr = qx_mr{};
}

void unregister_mem_internal(int id);

// Registers a slot that is already filled in. It answers the slot's id or a negative code, or
// whatever a hook puts in its place. On a negative result the slot has been cleared, unless a hook
// on the unregister path took that over.
int register_mem(qx_ctx* ctx, int id) {
  qx_mr* mr = &ctx->mrs[id];
  // Clearing the slot on refusal makes it free again, since a zero address is what marks a slot as
  // unused. A length of 4095 is refused and 4096 passes.
  if (mr->addr == 0 || mr->len < kQxMinMrLen) {
    QX_LOG(kQxLogError, "Invalid argument: addr 0x%lx len %d, mr minimum is %d.\n",
           static_cast<unsigned long>(mr->addr), static_cast<int>(mr->len), static_cast<int>(kQxMinMrLen));
    *mr = qx_mr{};
    return kQxErrBadMr;
  }
  for (int t = 0; t < kQxMaxTransports; ++t) {
    const qx_transport_ops* ops = Ops(ctx, t);
    if (ops == nullptr || ops->reg_mr == nullptr || ops->reg_mr(ctx, mr) == 0) {
      continue;
    }
    QX_LOG(kQxLogError, "Not initialized, or transport is NULL \n");
    ReleaseSlot(ctx, mr, t);
    return kQxErrBadMr;
  }
  // A region of either kind may complete a pair with one registered before, so each domain tries
  // to fill its pool. Domain 0 goes first and gets the memory first when there is too little for
  // all.
  if ((mr->flags & (kQxMrMetaRx | kQxMrRawRx)) != 0) {
    for (int d = 0; d < ctx->domain_num; ++d) {
      create_wr_pool(ctx, d);
    }
  }
  if ((mr->flags & kQxMrBuffer) != 0) {
    int ret = qx_buf_init(mr);
    if (ret != 0) {
      QX_LOG(kQxLogError, "Buf init failed, mr_id=%d start_addr=0x%lx len=%lu flags=0x%x errno %d.\n", id,
             static_cast<unsigned long>(mr->addr), static_cast<unsigned long>(mr->len), mr->flags, -ret);
      // The caller gets no id to release the region with.
      ReleaseSlot(ctx, mr, kQxMaxTransports);
      return ret;
    }
  }
  LogMr(__func__, __LINE__, mr);
  // With no handler the id is the answer. A negative answer from a handler takes the registration
  // back; any other is passed to the caller in place of the id.
  int ret = qx_hook_run(QX_HOOK_TYPE_POST_REG_MEM, ctx, mr);
  if (ret == QX_HOOK_NOT_HANDLED) {
    return id;
  }
  if (ret < 0) {
    unregister_mem_internal(id);
  }
  return ret;
}

int register_mem_internal(void* addr, uint64_t len, int flags) {
  qx_ctx* ctx = g_qx_ctx.load(std::memory_order_acquire);
  if (ctx == nullptr) {
    QX_LOG(kQxLogError, "QX context not initialized or already exit.\n");
    return kQxErrInvalid;
  }
  uint32_t i = 0;
  // The first slot with address zero is taken, and its index becomes the id the caller releases
  // the region with. Ids are therefore reused after an unregister.
  while (i < ctx->max_mr_num && ctx->mrs[i].addr != 0) {
    ++i;
  }
  if (i == ctx->max_mr_num) {
    QX_LOG(kQxLogError, "Too many MR registered, idx %d, max num %d.\n", static_cast<int>(i),
           static_cast<int>(ctx->max_mr_num));
    return kQxErrTooManyMr;
  }
  qx_mr& mr = ctx->mrs[i];
  // Resets what an earlier region left in the slot, above all used, which would otherwise make the
  // new region look partly spent.
  mr = qx_mr{};
  mr.addr = reinterpret_cast<uint64_t>(addr);
  mr.len = len;
  mr.flags = static_cast<uint16_t>(flags);
  mr.id = static_cast<uint16_t>(i);
  return register_mem(ctx, static_cast<int>(i));
}

void unregister_mem_internal(int id) {
  qx_ctx* ctx = g_qx_ctx.load(std::memory_order_acquire);
  if (ctx == nullptr) {
    QX_LOG(kQxLogError, "QX context not initialized or already exit.\n");
    return;
  }
  if (id < 0 || static_cast<uint32_t>(id) >= ctx->max_mr_num) {
    QX_LOG(kQxLogWarn, "MR(%d) doesn't exists, max num.\n", id);
    return;
  }
  qx_mr* mr = &ctx->mrs[id];
  if (mr->addr == 0 || mr->len == 0) {
    QX_LOG(kQxLogWarn, "MR(%d) is an empty MR.\n", id);
    return;
  }
  // A hook that handles the call takes over entirely: the region then stays in the table and with
  // the transports.
  if (qx_hook_run(QX_HOOK_TYPE_PRE_UNREG_MEM, ctx, mr) != QX_HOOK_NOT_HANDLED) {
    return;
  }
  for (int t = 0; t < kQxMaxTransports; ++t) {
    const qx_transport_ops* ops = Ops(ctx, t);
    if (ops != nullptr && ops->dereg_mr != nullptr) {
      ops->dereg_mr(ctx, mr);
    }
  }
  // Only a buffer region leads to draining the pools, and the buffer allocator is shut down only
  // when this very region is its area.
  if ((mr->flags & kQxMrBuffer) != 0) {
    for (int d = 0; d < ctx->domain_num; ++d) {
      destroy_wr_pool(ctx, d);
    }
    if (qx_buf_area() == mr) {
      qx_buf_uninit();
    }
  }
  LogMr(__func__, __LINE__, mr);
  *mr = qx_mr{};
}

uint64_t WrTotal(const qx_ctx* ctx) {
  uint64_t w = 0;
  for (int d = 0; d < ctx->domain_num; ++d) {
    w += qx_wr_total_num(ctx, d);
  }
  return w;
}

// Splits one block of memory into meta, raw and buffer parts and registers them as three
// consecutive ids. The first two are sized to serve the work requests of all domains; the rest
// becomes the buffer area.
int register_mems_internal(void* addr, uint64_t size) {
  qx_ctx* ctx = g_qx_ctx.load(std::memory_order_acquire);
  if (ctx == nullptr) {
    QX_LOG(kQxLogError, "QX context not initialized or already exit.\n");
    return kQxErrInvalid;
  }
  uint64_t w = WrTotal(ctx);
  uint64_t meta = uint64_t{ctx->meta_block} * w;
  uint64_t raw = uint64_t{ctx->raw_len} * w;
  // Equality is refused too, as nothing would be left for buffers. With 256 requests and the
  // default sizes, meta takes 65536 bytes and raw 4325376, so size must exceed 4390912. The rest
  // must also reach the 4096 bytes that register_mem asks for.
  if (size <= meta + raw) {
    QX_LOG(kQxLogError, "Register memory failed cause of memory size(%lu) less than raw and meta(%lu).\n",
           static_cast<unsigned long>(size), static_cast<unsigned long>(meta + raw));
    return kQxErrInvalid;
  }
  int first = -1;
  // The three slots must be neighbours, because only the first id is returned and
  // unregister_mems_internal counts up from it.
  for (int i = 0; i + 2 < static_cast<int>(ctx->max_mr_num); ++i) {
    if (ctx->mrs[i].addr == 0 && ctx->mrs[i + 1].addr == 0 && ctx->mrs[i + 2].addr == 0) {
      first = i;
      break;
    }
  }
  if (first < 0) {
    QX_LOG(kQxLogError, "Too many MR registered,num %d, max num %d.\n", 3, static_cast<int>(ctx->max_mr_num));
    return kQxErrTooManyMr;
  }
  auto base = reinterpret_cast<uint64_t>(addr);
  const struct {
    uint64_t addr;
    uint64_t len;
    uint16_t flags;
  } parts[3] = {
      {base, meta, kQxMrMetaRx | kQxMrMetaPart},
      {base + meta, raw, kQxMrRawRx | kQxMrRawPart},
      {base + meta + raw, size - meta - raw, kQxMrBuffer},
  };
  // All three slots are filled in before any is registered. Registering the meta part already
  // fills the pools, and find_mr_item has to see the raw part by then.
  for (int k = 0; k < 3; ++k) {
    qx_mr& mr = ctx->mrs[first + k];
    mr = qx_mr{};
    mr.addr = parts[k].addr;
    mr.len = parts[k].len;
    mr.flags = parts[k].flags;
    mr.id = static_cast<uint16_t>(first + k);
  }
  for (int k = 0; k < 3; ++k) {
    if (register_mem(ctx, first + k) >= 0) {
      continue;
    }
    // The failed part left its slot already; the parts before it were
    // registered, those after it not yet.
    for (int j = 0; j < 3; ++j) {
      if (j < k && ctx->mrs[first + j].addr != 0) {
        unregister_mem_internal(first + j);
      }
      // Clears all three, which also frees the slots that were filled in but not yet registered.
      ctx->mrs[first + j] = qx_mr{};
    }
    // Work requests carved from the meta and raw parts must not outlive
    // them.
    for (int d = 0; d < ctx->domain_num; ++d) {
      destroy_wr_pool(ctx, d);
    }
    return kQxErrBadMr;
  }
  return first;
}

// Takes the id register_mems_internal returned. The pools are drained with the third part, the
// only one of the three flagged as a buffer region.
void unregister_mems_internal(int first) {
  for (int k = 0; k < 3; ++k) {
    unregister_mem_internal(first + k);
  }
}

}  // namespace

namespace {

// One message of SendMessage or of the core's own: `credit` takes a
// flow-control credit (the transport's own messages take none).
int SendOne(qx_ctx* ctx, qx_ep* ep, qx_worker* worker, BufVectorT* bufs, Mode* mode, const uint8_t* kind,
            void* user_ctx, bool credit);
// ReturnMem's work once the request is known good: the hooks, the
// transport's take-back and the endpoint's count.
int ReturnRx(qx_ctx* ctx, qx_worker* w, qx_wr* rx, BufVectorT* msg);

// ---- The rows flow control, link health and rendezvous transfers use ----

void CoreForEachEp(qx_ctx* ctx, void (*fn)(qx_ctx*, qx_ep*, void*), void* arg) {
  if (ctx == nullptr || ctx->conn == nullptr || fn == nullptr) {
    return;
  }
  // The list's guard keeps every endpoint of the walk linked, and so
  // unfreed; `fn` must not take it.
  QxSpinGuard lock(ctx->conn->ep_lock);
  for (qx_ep* ep = ctx->conn->ep_head; ep != nullptr; ep = ep->next) {
    fn(ctx, ep, arg);
  }
}

void CoreForEachChannel(qx_ep* ep, void (*fn)(qx_channel*, void*), void* arg) {
  if (ep == nullptr || fn == nullptr) {
    return;
  }
  // The guard keeps the channels linked during the walk. As with the endpoint walk, fn must not
  // take this lock itself.
  QxSpinGuard lock(ep->ch_lock);
  for (qx_channel* ch = ep->ch_head; ch != nullptr; ch = ch->ep_next) {
    fn(ch, arg);
  }
}

// Reads or raises one of an endpoint's counts: which is 0 for tx, 1 for tx_done, 2 for received
// and 3 for returned. With add 0 it only reads; otherwise it answers the new value, so adding 3 to
// 7 gives 10. Any argument out of range, or a domain without counts, answers 0.
uint64_t CoreEpCount(qx_ep* ep, int domain, int worker, int which, uint64_t add) {
  qx_ctx* ctx = g_qx_ctx.load(std::memory_order_acquire);
  if (ctx == nullptr || ep == nullptr || domain < 0 || domain >= kQxMaxDomains || ep->stats[domain] == nullptr ||
      worker < 0 || worker >= ctx->worker_num || which < 0 || which > 3) {
    return 0;
  }
  qx_ep_stat& s = ep->stats[domain][worker];
  std::atomic<uint64_t>* counts[] = {&s.tx, &s.tx_done, &s.received, &s.returned};
  std::atomic<uint64_t>* c = counts[which];
  return add != 0 ? c->fetch_add(add, std::memory_order_relaxed) + add : c->load(std::memory_order_relaxed);
}

// Sends a message of the core's own without taking a flow-control credit, so that flow control can
// still speak when the credits are used up. meta must point at a whole meta block, because SendOne
// writes the descriptor behind the part sent.
int CoreSendMessage(qx_ctx* ctx, qx_ep* ep, qx_worker* worker, void* meta, void* data, uint32_t length,
                    uint8_t priority, uint16_t remote_sub_queue, uint8_t kind) {
  if (ctx == nullptr || ep == nullptr || worker == nullptr || meta == nullptr || (length > 0 && data == nullptr)) {
    return kQxErrBadConn;
  }
  if (ep->state.load(std::memory_order_acquire) != kQxEpStateConnected ||
      (ep->flags.load(std::memory_order_acquire) & kQxEpAvailable) == 0) {
    return kQxErrConnInit;
  }
  // meta_len ends exactly where the send descriptor begins, at byte 128 of a 256-byte block, so
  // the descriptor is not sent. With no data the message has one piece.
  iovec pieces[2] = {{meta, ctx->meta_len}, {data, length}};
  BufVectorT bufs{pieces, length > 0 ? 2 : 1};
  Mode mode{0, priority, remote_sub_queue};
  return SendOne(ctx, ep, worker, &bufs, &mode, &kind, nullptr, false);
}

void CoreReturnMem(qx_ctx* ctx, qx_worker* worker, qx_wr* wr) {
  if (ctx == nullptr || worker == nullptr || wr == nullptr || wr->channel == nullptr) {
    return;
  }
  // Rebuilds the message from the request, which saves the region lookup ReturnMem has to do for a
  // caller's pointer.
  iovec meta{wr->meta, ctx->meta_block};
  BufVectorT msg{&meta, 1};
  ReturnRx(ctx, worker, wr, &msg);
}

}  // namespace

namespace {

struct CoreRow {
  bool filled;
  const char* name;
};

// Answers the first unfilled row in the order listed, or null when all are there, so only one
// missing row is named at a time.
const char* FirstMissing(std::initializer_list<CoreRow> rows) {
  for (const CoreRow& r : rows) {
    if (!r.filled) {
      return r.name;
    }
  }
  return nullptr;
}

}  // namespace

// The start calls this and refuses to go on unless it answers null. A facility that comes to
// depend on a further row needs a line here.
const char* qx_missing_core_row() {
  const QxCoreTable& t = qx_core();
  // Flow control and link health run in every context.
  return FirstMissing({
      {t.for_each_ep != nullptr, "for_each_ep (flow control, link health)"},
      {t.for_each_channel != nullptr, "for_each_channel (flow control)"},
      {t.ep_count != nullptr, "ep_count (flow control)"},
      {t.send_message != nullptr, "send_message (flow control)"},
      {t.return_mem != nullptr, "return_mem (flow control, rendezvous)"},
      {t.send_ep_keepalive != nullptr, "send_ep_keepalive (link health)"},
      {t.dump_worker_stat != nullptr, "dump_worker_stat (link health)"},
      {t.control.dump_stat != nullptr, "control.dump_stat (link health)"},
      {t.control.close_connection != nullptr, "control.close_connection (link health)"},
      {t.control.reset_connection != nullptr, "control.reset_connection (link health)"},
  });
}

// qx_install_transport_core fills return_mem but none of the other rows listed, so those have to
// be installed separately before this answers null.
const char* qx_missing_rndv_row() {
  const QxCoreTable& t = qx_core();
  return FirstMissing({
      {t.return_mem != nullptr, "return_mem"},
      {t.pending_add != nullptr, "pending_add"},
      {t.get_free_wr != nullptr, "get_free_wr"},
      {t.return_wr != nullptr, "return_wr"},
      {t.wr_pool_requeued != nullptr, "wr_pool_requeued"},
      {t.get_mr_key_by_range != nullptr, "get_mr_key_by_range"},
      {t.get_sgl_from_iovs != nullptr, "get_sgl_from_iovs"},
      {t.query_qp_state != nullptr, "query_qp_state"},
  });
}

void qx_install_transport_core() {
  // Starts from a copy of the current table, so rows installed by others survive; the finished
  // copy is then installed as a whole.
  QxCoreTable t = qx_core();
  t.for_each_ep = &CoreForEachEp;
  t.for_each_channel = &CoreForEachChannel;
  t.ep_count = &CoreEpCount;
  t.send_message = &CoreSendMessage;
  t.return_mem = &CoreReturnMem;
  t.send_ep_keepalive = &qx_send_ep_keepalive_msg;
  t.control.init = &qx_init_internal;
  t.control.exit = &qx_exit_internal;
  t.control.worker_init = &qx_worker_init_internal;
  t.control.worker_exit = &qx_worker_exit_internal;
  t.control.set = &qx_set_internal;
  t.control.register_mem = &register_mem_internal;
  t.control.unregister_mem = &unregister_mem_internal;
  t.control.register_mems = &register_mems_internal;
  t.control.unregister_mems = &unregister_mems_internal;
  t.control.start_server = &start_server_internal;
  t.control.stop_server = &stop_server_internal;
  t.control.open_connection = &open_connection_internal;
  t.control.close_connection = &close_connection_internal;
  t.control.reset_connection = &reset_connection_internal;
  t.control.proc_connection_event = &qx_proc_connection_event_internal;
  t.control.dump_stat = &qx_dump_stat_internal;
  t.dump_worker_stat = &dump_worker_stat;
  t.get_ctx = [] { return g_qx_ctx.load(std::memory_order_acquire); };
  t.exit_request = &StopConnectionThread;
  qx_install_core(&t);
}

// A null ops removes the entry, and a type out of range is ignored. A running context keeps the
// pointer it took at its start, so a change here counts from the next start.
void qx_install_transport(int type, const qx_transport_ops* ops) {
  if (type >= 0 && type < kQxMaxTransports) {
    g_transports_list[type] = ops;
  }
}

void QxExit() {
  qx_ctx* ctx = g_qx_ctx.load(std::memory_order_acquire);
  if (ctx == nullptr) {
    QX_LOG(kQxLogInfo, "Qx already exit.\n");
    return;
  }
  // Read before the stop, since the connection thread may free the context. With a thread, the
  // transport is ended on that thread; without one it has to be ended here.
  bool thread = ctx->conn_thread_started;
  StopConnectionThread();
  if (!thread) {
    qx_exit();
  }
}

// The number of the worker bound to the calling thread, or 0xffffffff when the thread ran no
// worker start or the key does not exist.
uint32_t get_wrk_idx() {
  if (!g_wrk_key_valid.load(std::memory_order_acquire)) {
    return 0xffffffffu;
  }
  auto* w = static_cast<qx_worker*>(pthread_getspecific(g_wrk_key));
  return w != nullptr ? w->id : 0xffffffffu;
}

int GetTransInfo(TransInfo* out) {
  qx_ctx* ctx = g_qx_ctx.load(std::memory_order_acquire);
  if (ctx == nullptr || out == nullptr) {
    return kQxErrInvalid;
  }
  out->max_send_sge = ctx->max_send_sge;
  out->raw_len = ctx->raw_len;
  // Whole entries that fit in a raw buffer after 88 bytes: the default 16896 gives 16808 / 160,
  // rounded down to 105.
  out->max_rndv_sge = static_cast<uint16_t>((ctx->raw_len - 88u) / 160u);
  return 0;
}

const char* TransportErrToStr(int code) {
  // Codes fall as the index grows, so the valid span is kQxErrInvalid down to kQxErrNoSyncBuf.
  // Code -1719 becomes index 19, "no available channel"; 0 and positive values count as unknown.
  if (code > kQxErrInvalid || code < kQxErrNoSyncBuf) {
    return "unknown transport error";
  }
  return g_err_str[kQxErrInvalid - code];
}

// ---- The data path ----

namespace {

constexpr int kQxMaxSendBatch = 64;
constexpr uint64_t kDataSecondUs = 1000000;
// Stands for "every sub-queue" in the registration calls. It is tested before the range check,
// which would otherwise refuse it.
constexpr uint16_t kAllSubQueues = 0xffff;

qx_ctx* DataCtx() { return g_qx_ctx.load(std::memory_order_acquire); }

// The registered region holding [addr, addr + len) with one of `flags`.
const qx_mr* RegionOf(const qx_ctx* ctx, const void* addr, uint64_t len, uint16_t flags) {
  auto a = reinterpret_cast<uint64_t>(addr);
  for (uint32_t i = 0; i < ctx->max_mr_num; ++i) {
    const qx_mr& mr = ctx->mrs[i];
    // Compares offsets and not end addresses, so no sum can wrap. For a region at 0x1000 of length
    // 0x1000, a range at 0x1f00 of length 0x200 has offset 0xf00 and only 0x100 left, and is
    // refused.
    if (mr.addr != 0 && (mr.flags & flags) != 0 && a >= mr.addr && a - mr.addr <= mr.len &&
        len <= mr.len - (a - mr.addr)) {
      return &mr;
    }
  }
  return nullptr;
}

// The endpoint's first channel connected a moment ago: the others (one set
// per worker, made on that worker) may still be on their way.
bool ChannelsComingUp(qx_ctx* ctx, const qx_ep* ep) {
  const uint8_t state = ep->state.load(std::memory_order_acquire);
  const uint64_t since = ep->available_us.load(std::memory_order_acquire);
  const uint64_t lost = ep->lost_us.load(std::memory_order_acquire);
  // Holds while the loss is recent, within the channel set-up time, and nobody is closing the
  // endpoint. Once that time is over, a send gets "no channel" and not "try again".
  const bool dialling_back = lost != 0 && (ep->flags.load(std::memory_order_acquire) & kQxEpClosing) == 0 &&
                             !is_state_timeout(ctx, lost, kQxChSetupMs);
  // A nonzero time means the endpoint is available now. It then counts as coming up for the set-up
  // time after that moment, or again after a later loss of a channel.
  if (since != 0) {
    // A channel the peer closed after the set-up dials back on its own,
    // the connection staying up: the same time to come back.
    return state == kQxEpStateConnected &&
           (!is_state_timeout(ctx, since, kQxChSetupMs) || (lost > since && dialling_back));
  }
  // An opened endpoint that lost its availability dials again (the peer's
  // idle close, a broken connection): a send meanwhile is told to try
  // again for the set-up time, as on the first dial, instead of failing
  // the request between the close and the redial.
  return dialling_back && state != kQxEpStateError && state != kQxEpStateWaiting;
}

}  // namespace

namespace {

// Picks a channel, takes a credit, fills in the descriptor and posts. The channel comes before the
// credit because credits are kept per domain, and the domain is the channel's. On 0 the message
// belongs to the transport; any other answer leaves it with the caller.
int SendOne(qx_ctx* ctx, qx_ep* ep, qx_worker* worker, BufVectorT* bufs, Mode* mode, const uint8_t* kind,
            void* user_ctx, bool credit) {
  if (bufs == nullptr || bufs->iov == nullptr || bufs->iov_num < 1) {
    return kQxErrBadConn;
  }
  // The descriptor lies inside the message's first piece, so that piece must be the start of a
  // full meta block. It is only an address here and is written further down, once a channel and
  // credit are there.
  auto* tx_desc = reinterpret_cast<qx_tx_desc*>(static_cast<uint8_t*>(bufs->iov[0].iov_base) + ctx->tx_desc_off);
  auto handle = static_cast<unsigned long>(ep->handle);
  // The remote sub-queue comes from the peer's requests: it must name one of
  // the peer's workers.
  uint32_t remote_workers = std::atomic_ref<uint8_t>(ep->remote_worker_num).load(std::memory_order_relaxed);
  // With 4 peer workers, sub-queues 0 to 3 pass; while the peer's number is still 0, all are
  // refused. The cap at kQxMaxWorkers bounds the index whatever number the peer gave.
  if (mode->remote_sub_queue >= (remote_workers < kQxMaxWorkers ? remote_workers : kQxMaxWorkers)) {
    QX_LOG_LIMITED(ctx, kDataSecondUs, kQxLogWarn, "ep 0x%lx remote sub queue %d out of peer worker num %d.\n", handle,
                   mode->remote_sub_queue, static_cast<int>(remote_workers));
    return kQxErrSubQueueRange;
  }
  qx_channel* ch = ctx->lb->select_channel(ctx, worker, ep, tx_desc, bufs, mode);
  // No channel is a passing state during set-up or a redial: the caller is told to try again and
  // no credit has been taken. Past this test it is a real failure.
  if (ch == nullptr && ChannelsComingUp(ctx, ep)) {
    QX_LOG_LIMITED(ctx, kDataSecondUs, kQxLogInfo, "ep 0x%lx channel of worker %d remote worker id %d not up yet.\n",
                   handle, worker->id, mode->remote_sub_queue);
    return kQxErrConnInit;
  }
  if (ch == nullptr || ch->transport == nullptr || ch->transport->ops->post_send == nullptr) {
    // Every send of a load fails so while the peer is down: a few lines per
    // ten seconds, each after some were left out with their count.
    QX_LOG_COUNTED(ctx, 10 * kDataSecondUs, 3, kQxLogWarn,
                   "ep 0x%lx No available channel, worker id %d channel priority %d remote worker id %d.\n", handle,
                   worker->id, mode->priority, mode->remote_sub_queue);
    return kQxErrNoChannel;
  }
  int domain = ch->domain_id;
  // Refused before the descriptor is touched, so a limited message can be sent again as it is.
  if (credit && ctx->fc != nullptr && ctx->fc->fc_acquire(ctx, ep, mode->remote_sub_queue, 1, domain) != 0) {
    QX_LOG_LIMITED(ctx, kDataSecondUs, kQxLogWarn,
                   "Send limit by flow control, ep 0x%lx, worker_id %d channel priority %d remote_sub_queue %d.\n",
                   handle, worker->id, mode->priority, mode->remote_sub_queue);
    return kQxErrFlowLimited;
  }
  // All fields are written again for each send, because the block may still carry the descriptor
  // of an earlier message.
  tx_desc->channel = ch;
  tx_desc->reserved0 = 0;
  tx_desc->user_ctx = user_ctx;
  tx_desc->reserved1 = 0;
  tx_desc->worker = static_cast<uint8_t>(worker->id);
  tx_desc->reserved2 = 0;
  // Only the lower four bits are kept, so 0x12 becomes 2. Ordinary messages pass no kind and get
  // 0.
  tx_desc->kind = kind != nullptr ? static_cast<uint8_t>(*kind & 0x0f) : 0;
  // A hook that answers takes the place of post_send: its 0 is counted as a sent message, and any
  // other value goes through the failure path below.
  int ret = qx_hook_run(QX_HOOK_TYPE_PRE_SEND, ctx, worker, tx_desc, bufs, mode);
  if (ret == QX_HOOK_NOT_HANDLED) {
    ret = ch->transport->ops->post_send(ctx, worker, ch, tx_desc, bufs, mode);
  }
  if (ret == 0) {
    if (domain < kQxMaxDomains && ep->stats[domain] != nullptr) {
      ep->stats[domain][worker->id].tx.fetch_add(1, std::memory_order_relaxed);
    }
    worker->domain_stat[domain % kQxMaxDomains].tx.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  // Nothing went out, so the credit goes back; otherwise each failed post would narrow the window
  // to that sub-queue for good.
  if (credit && ctx->fc != nullptr) {
    ctx->fc->fc_release(ctx, ep, mode->remote_sub_queue, 1, domain);
  }
  if (ret == kQxErrSendQueueFull) {
    // Back-pressure the caller retries: under a steady large-block load it
    // comes many times a second, so one line a second says it.
    QX_LOG_COUNTED(ctx, 1000000, 1, kQxLogWarn, "Send queue full, errno %d, ep = 0x%lx, ch = 0x%lx, worker id %d.\n",
                   ret, handle, reinterpret_cast<unsigned long>(ch), worker->id);
    return ret;
  }
  QX_LOG_LIMITED(ctx, 50000, kQxLogWarn, "Failed to post send, errno %d, ep = 0x%lx, ch = 0x%lx, worker id %d.\n", ret,
                 handle, reinterpret_cast<unsigned long>(ch), worker->id);
  return ret;
}

}  // namespace

int send_message_internal(qx_ctx* ctx, qx_ep* ep, qx_worker* worker, BufVectorT* bufs, Mode* mode, const uint8_t* kind,
                          void* user_ctx) {
  // Application messages take a credit, unlike the core's own in CoreSendMessage.
  return SendOne(ctx, ep, worker, bufs, mode, kind, user_ctx, true);
}

int SendMessage(unsigned long conn, uint16_t sub_queue, BufVectorT* msgs, int num, Mode* mode, void* user_ctx,
                int* sent) {
  // Set before any check can return, so the caller reads 0 and not an old value after a refusal.
  if (sent != nullptr) {
    *sent = 0;
  }
  qx_ctx* ctx = DataCtx();
  if (ctx == nullptr) {
    return kQxErrInvalid;
  }
  qx_worker* worker = sub_queue < ctx->worker_num ? &ctx->workers[sub_queue] : nullptr;
  qx_ep* ep = qx_ep_lookup(ctx, conn);
  // Null sent, an unknown connection, a sub-queue without a worker and a batch above 64 are all
  // refused with the same code. A batch of 0 is allowed and answers 0.
  if (sent == nullptr || ep == nullptr || worker == nullptr || num > kQxMaxSendBatch || num < 0 || mode == nullptr ||
      (num > 0 && msgs == nullptr)) {
    QX_LOG(kQxLogError, "Invalid param, ep->conn 0x%lx, conn 0x%lx num %d, max %d.\n",
           ep != nullptr ? static_cast<unsigned long>(ep->handle) : 0UL, conn, num, kQxMaxSendBatch);
    return kQxErrBadConn;
  }
  // The sub-queue names the sending worker, which must have finished its start; until then its
  // transports may have no sockets.
  if ((worker->flags.load(std::memory_order_acquire) & qx_worker::kInitialised) == 0) {
    QX_LOG(kQxLogError, "worker id %d is not valid\n", sub_queue);
    return kQxErrBadSubQueue;
  }
  // An endpoint in error does not come back, so this code means to open a new connection, while
  // the "in initialization" answer below means to try again.
  if (ep->state.load(std::memory_order_acquire) == kQxEpStateError) {
    QX_LOG_LIMITED(ctx, kDataSecondUs, kQxLogError, "ep 0x%lx is in error state, could never be recovered\n", conn);
    return kQxErrEpError;
  }
  uint32_t flags = ep->flags.load(std::memory_order_acquire);
  if ((flags & kQxEpAvailable) == 0) {
    QX_LOG_LIMITED(ctx, kDataSecondUs, kQxLogInfo, "ep 0x%lx is in initialization<flags:0x%x>\n", conn, flags);
    return kQxErrConnInit;
  }
  int ret = 0;
  int i = 0;
  for (; i < num; ++i) {
    // Stops at the first failure. If the third of five messages is refused, sent is 2 and the code
    // is the third's: the first two belong to the transport, and a retry has to begin at msgs[2].
    ret = send_message_internal(ctx, ep, worker, &msgs[i], mode, nullptr, user_ctx);
    if (ret != 0) {
      break;
    }
  }
  *sent = i;
  worker->stat_tx.fetch_add(static_cast<uint64_t>(i), std::memory_order_relaxed);
  return ret;
}

bool QxSendNeedsRegistration() {
  const qx_ctx* ctx = DataCtx();
  constexpr uint32_t kRdma = (1u << kQxTransportRc) | (1u << kQxTransportXrc);
  // True when RC or XRC is enabled; the TCP types alone do not ask for registered buffers. Without
  // a context the answer is false.
  return ctx != nullptr && (ctx->enabled_transports & kRdma) != 0;
}

bool QxRangeRegistered(const void* addr, uint64_t len) {
  const qx_ctx* ctx = DataCtx();
  if (ctx == nullptr || ctx->mrs == nullptr) {
    return false;
  }
  auto a = reinterpret_cast<uint64_t>(addr);
  for (uint32_t i = 0; i < ctx->max_mr_num; ++i) {
    const qx_mr& mr = ctx->mrs[i];
    // The same wrap-free test as RegionOf, without the flags. The range must lie in one region: a
    // range across two adjoining ones answers false.
    if (mr.addr != 0 && a >= mr.addr && a - mr.addr <= mr.len && len <= mr.len - (a - mr.addr)) {
      return true;
    }
  }
  return false;
}

int PollCompletion(uint16_t worker_id, int service_type, int priority, int budget) {
  qx_ctx* ctx = DataCtx();
  if (ctx == nullptr || ctx->workers == nullptr || ctx->sched_policy == nullptr || worker_id >= ctx->worker_num) {
    if (ctx != nullptr) {
      QX_LOG_LIMITED(ctx, kDataSecondUs, kQxLogError,
                     "Not initialized, or Wrong worker ID. worker id %d, worker num %d \n", worker_id, ctx->worker_num);
    }
    return 0;
  }
  int domain = -1;
  // The first domain with this pair is the only one, as qx_domain_init refuses duplicates. The
  // priority and type must match exactly, not as masks.
  for (int d = 0; d < ctx->domain_num; ++d) {
    if (ctx->domains[d].priority == priority && ctx->domains[d].service_type == service_type) {
      domain = d;
      break;
    }
  }
  if (domain < 0) {
    QX_LOG_LIMITED(ctx, kDataSecondUs, kQxLogError, "could not get domain id, service type %d, channel priority %d.\n",
                   service_type, priority);
    return 0;
  }
  qx_worker* w = &ctx->workers[worker_id];
  // Pollers share one budget: with 64, a poller that does 10 and another that does 4 leave 50, and
  // the call answers 14. The walk ends when the policy has no further poller, not when the budget
  // is used up, so a poller may be handed 0.
  int left = budget;
  for (int i = 0;; ++i) {
    qx_poller* p = ctx->sched_policy->next_poller(ctx, w, domain, i);
    if (p == nullptr) {
      break;
    }
    left -= qx_sched_run_poller(ctx, w, p, domain, left);
  }
  w->last_poll_us.store(get_current_time(ctx), std::memory_order_relaxed);
  w->poll_count.fetch_add(1, std::memory_order_relaxed);
  // Comes after the pollers, when this worker no longer uses channels it looked up. Deferred frees
  // of the domain wait for this, so a worker that joined a domain has to keep polling it.
  rcu_publish(ctx, domain, &w->rcu_readers[domain]);
  return budget - left;
}

int ReturnMem(BufVectorT* msg) {
  qx_ctx* ctx = DataCtx();
  if (ctx == nullptr) {
    QX_LOG(kQxLogError, "QX context not initialized or already exit.\n");
    return -1;
  }
  // The first piece must lie, for a full meta block, inside a region registered for receive meta
  // data. Only then is it sound to read a work request at the fixed offset.
  if (msg == nullptr || msg->iov == nullptr || msg->iov_num < 1 ||
      RegionOf(ctx, msg->iov[0].iov_base, ctx->meta_block, kQxMrMetaRx) == nullptr) {
    QX_LOG_LIMITED(ctx, kDataSecondUs, kQxLogError, "The first iov of message is not META_RX.\n");
    return -1;
  }
  auto* rx = reinterpret_cast<qx_wr*>(static_cast<uint8_t*>(msg->iov[0].iov_base) + ctx->rx_desc_off);
  // The counts go to the worker that received the message, whichever thread returns it. The index
  // comes from the request, so it is checked before use.
  if (rx->worker >= ctx->worker_num) {
    QX_LOG(kQxLogError, "Wrong worker id in rx WR, recv worker id is %d, worker_num is %d.\n", rx->worker,
           ctx->worker_num);
    return -1;
  }
  qx_channel* ch = rx->channel;
  if (ch == nullptr) {
    QX_LOG(kQxLogWarn, "No channel in rx WR.\n");
    return -1;
  }
  return ReturnRx(ctx, &ctx->workers[rx->worker], rx, msg);
}

namespace {

int ReturnRx(qx_ctx* ctx, qx_worker* w, qx_wr* rx, BufVectorT* msg) {
  // Read before the transport takes the request back, since from then on the request may already
  // serve another message.
  qx_channel* ch = rx->channel;
  w->stat_rx_done.fetch_add(1, std::memory_order_relaxed);
  int ret = qx_hook_run(QX_HOOK_TYPE_PRE_RETURN_MEM, ctx, w, rx);
  // A hook that handles the request takes over: its answer is returned, and neither the
  // transport's take-back nor the endpoint's count runs.
  if (ret != QX_HOOK_NOT_HANDLED) {
    return ret;
  }
  int domain = ch->domain_id % kQxMaxDomains;
  if (ch->transport != nullptr && ch->transport->ops->return_rx != nullptr) {
    ch->transport->ops->return_rx(ctx, w, rx, msg);
  }
  int d = (rx->kind >> 4) % kQxMaxDomains;
  uint64_t received = w->domain_stat[d].received.load(std::memory_order_relaxed);
  uint64_t returned = w->domain_stat[d].returned.load(std::memory_order_relaxed);
  // This function does not raise the worker's returned count itself; it checks what return_rx
  // left. Equal counts are the normal end state, when all received messages are back.
  if (returned > received) {
    // A message can be returned only once: its buffers may already be
    // someone else's.
    QX_LOG(kQxLogFatal, "worker %d domain %d returned %lu buffers, received %lu: a message was returned twice.\n",
           w->id, d, static_cast<unsigned long>(returned), static_cast<unsigned long>(received));
    std::fflush(nullptr);
    std::abort();
  }
  qx_ep* ep = ch->ep;
  // A channel that has left its endpoint, or a domain without counts, is passed over; the worker's
  // own counts are complete without it.
  if (ep != nullptr && ep->stats[domain] != nullptr) {
    ep->stats[domain][w->id].returned.fetch_add(1, std::memory_order_relaxed);
  }
  return 0;
}

}  // namespace

int RegisterConnStatusCallback(unsigned long conn, QxStatusCallback cb, void* cb_ctx) {
  qx_ctx* ctx = DataCtx();
  if (ctx == nullptr) {
    QX_LOG(kQxLogError, "QX transport not initialized or already exit.\n");
    return -1;
  }
  qx_ep* ep = qx_ep_lookup(ctx, conn);
  if (ep == nullptr) {
    QX_LOG(kQxLogError, "Wrong connection ID, conn 0x%lx.\n", conn);
    return -1;
  }
  // Also called from the accept callback, under the control lock: no lock
  // here.
  ep->cb_ctx.store(cb_ctx, std::memory_order_release);
  // Stored after its context, with release: a thread that loads the new callback with acquire also
  // sees the context that belongs to it.
  ep->status_cb.store(cb, std::memory_order_release);
  return 0;
}

namespace {

// The context and the registration target: the endpoint of `conn`, or
// null for conn 0 (the defaults). False (logged) without a context or for a
// handle that is not open.
bool RegistrationTarget(unsigned long conn, qx_ctx** ctx, qx_ep** ep) {
  *ctx = DataCtx();
  *ep = nullptr;
  if (*ctx == nullptr) {
    QX_LOG(kQxLogError, "QX transport not initialized or already exit.\n");
    return false;
  }
  // Connection 0 succeeds with a null endpoint, so callers must test ep to tell the defaults from
  // one connection.
  if (conn == 0) {
    return true;
  }
  *ep = qx_ep_lookup(*ctx, conn);
  if (*ep == nullptr) {
    QX_LOG(kQxLogError, "Wrong connection ID,ep conn is 0x%lx conn 0x%lx.\n", 0UL, conn);
    return false;
  }
  return true;
}

// The shared rule of receive callbacks and contexts: an entry that still
// holds the worker's default or the process-wide one (`global`) takes a
// registration for every sub-queue; one set for its own sub-queue keeps it.
template <typename T, typename WorkerField>
int RegisterPerWorker(unsigned long conn, uint16_t sub_queue, T value, T qx_ctx::*global, WorkerField worker_field,
                      std::atomic<T>* qx_ep::*ep_field) {
  qx_ctx* ctx = nullptr;
  qx_ep* ep = nullptr;
  if (!RegistrationTarget(conn, &ctx, &ep)) {
    return -1;
  }
  if (sub_queue != kAllSubQueues && sub_queue >= ctx->worker_num) {
    QX_LOG(kQxLogError, "Wrong sub_queue, sub_queue %d, worker_num is %d.\n", sub_queue, ctx->worker_num);
    return -1;
  }
  // Guards the process-wide and worker defaults, which are plain fields. The endpoint's entries
  // are atomics, so the data path can read them without this lock.
  QxSpinGuard lock(ctx->cb_lock);
  if (ep == nullptr) {
    (sub_queue == kAllSubQueues ? ctx->*global : ctx->workers[sub_queue].*worker_field) = value;
    return 0;
  }
  std::atomic<T>* entries = ep->*ep_field;
  // Naming a sub-queue overwrites its entry without looking at the old value.
  if (sub_queue != kAllSubQueues) {
    entries[sub_queue].store(value, std::memory_order_release);
    return 0;
  }
  for (int w = 0; w < ctx->worker_num; ++w) {
    T cur = entries[w].load(std::memory_order_relaxed);
    // Say worker 0's entry was set to A for itself and worker 1's still holds the default:
    // registering B for all changes worker 1 and leaves worker 0 on A. Only values are compared,
    // so an entry set explicitly to the default's value also counts as default.
    if (cur == T{} || cur == ctx->workers[w].*worker_field || cur == ctx->*global) {
      entries[w].store(value, std::memory_order_release);
    }
  }
  return 0;
}

}  // namespace

int RegisterSendCallback(unsigned long conn, QxSendCallback cb) {
  qx_ctx* ctx = nullptr;
  qx_ep* ep = nullptr;
  if (!RegistrationTarget(conn, &ctx, &ep)) {
    return -1;
  }
  // A connection has one send callback for all workers, so no sub-queue is asked for. Only the
  // process-wide default needs the lock.
  if (ep == nullptr) {
    QxSpinGuard lock(ctx->cb_lock);
    ctx->send_cb = cb;
  } else {
    ep->send_cb.store(cb, std::memory_order_release);
  }
  return 0;
}

int RegisterReceiveCallback(unsigned long conn, uint16_t sub_queue, QxRecvCallback cb) {
  // The member pointers pick the process-wide, worker and endpoint fields the shared rule works
  // on; the receive context below does the same with its own three.
  return RegisterPerWorker<QxRecvCallback>(conn, sub_queue, cb, &qx_ctx::recv_cb, &qx_worker::recv_cb, &qx_ep::recv_cb);
}

int RegisterConnectionRxContext(unsigned long conn, uint16_t sub_queue, void* rx_ctx) {
  return RegisterPerWorker<void*>(conn, sub_queue, rx_ctx, &qx_ctx::rx_ctx, &qx_worker::rx_ctx, &qx_ep::rx_ctx);
}

int GetConnInfo(unsigned long conn, ConnInfo* out) {
  qx_ctx* ctx = DataCtx();
  qx_ep* ep = ctx != nullptr ? qx_ep_lookup(ctx, conn) : nullptr;
  // The lookup is tried only with a context, so a missing context and an unknown connection both
  // end here, with out untouched.
  if (ep == nullptr || out == nullptr) {
    QX_LOG(kQxLogError, "Wrong connection ID,ep conn is 0x%lx conn 0x%lx.\n", 0UL, conn);
    return -1;
  }
  *out = ConnInfo{};
  const sockaddr_in remote = ep->remote_sin.Load();
  const sockaddr_in local = ep->local_sin.Load();
  std::memcpy(out->remote.addr, &remote.sin_addr.s_addr, 4);
  // The ports stay in network byte order, as they stand in the socket address; a caller that
  // prints them has to convert.
  out->remote.port = remote.sin_port;
  std::memcpy(out->local.addr, &local.sin_addr.s_addr, 4);
  out->local.port = local.sin_port;
  return 0;
}

// The number of work requests a domain may need; it sizes the pools, the workers' event rings and
// the parts of register_mems_internal. With one worker, one device, an io depth of 100 and RC
// only, it is 256 + 256 * 3 * 1 * 128 = 98560; with kernel TCP only it is 256.
uint32_t qx_wr_total_num(const qx_ctx* ctx, int d) {
  uint64_t per_dev = ctx->dev_mode == 2 ? 256 : ctx->dev_mode == 1 ? 192 : 80;
  uint64_t workers = ctx->worker_num;
  // A floor of 256: smaller io depths do not shrink the pool.
  uint64_t depth = ctx->domains[d].io_depth > 256 ? ctx->domains[d].io_depth : 256;
  uint64_t n = depth * workers;
  // XRC needs grow with the number of workers, while those of RC below use a fixed factor of 128.
  if ((ctx->enabled_transports & (1u << kQxTransportXrc)) != 0) {
    n += per_dev * 3 * ctx->device_num * workers;
  }
  if ((ctx->enabled_transports & (1u << kQxTransportRc)) != 0) {
    n += per_dev * 3 * ctx->device_num * 128;
  }
  // Only domains of priority 0 get the extra share for Kovu, 256 per worker.
  if (ctx->domains[d].priority == 0 && (ctx->enabled_transports & (1u << kQxTransportKovu)) != 0) {
    n += workers * 256;
  }
  // The sum is made in 64 bits and capped, so large settings give the largest count and do not
  // wrap to a small one.
  return n < UINT32_MAX ? static_cast<uint32_t>(n) : UINT32_MAX;
}

// Answers a pool with its ring or null, with nothing left allocated. The pool starts empty.
qx_wr_pool* qx_wr_pool_create(uint32_t count, void* owner) {
  auto* pool = new (std::nothrow) qx_wr_pool;
  if (pool == nullptr) {
    return nullptr;
  }
  pool->ring = qx_ring_create(count);
  if (pool->ring == nullptr) {
    delete pool;
    return nullptr;
  }
  pool->owner = owner;
  return pool;
}

void qx_wr_pool_destroy(qx_wr_pool* pool) {
  if (pool == nullptr) {
    return;
  }
  // Frees the ring but not the requests in it, which lie in registered meta memory.
  qx_ring_free(pool->ring);
  delete pool;
}

// Empties the pool but keeps it and its ring, so a later registration can fill it again. Requests
// still in use elsewhere are not reached.
void destroy_wr_pool(qx_ctx* ctx, int d) {
  qx_wr_pool* pool = ctx->wr_pool[d];
  if (pool == nullptr) {
    return;
  }
  void* batch[kQxWrDrainBatch];
  // The call in the condition does the work: a pool of 600 goes in batches of 256, 256 and 88, and
  // the next answer of 0 ends the loop.
  while (qx_ring_dequeue_burst(pool->ring, batch, kQxWrDrainBatch) != 0) {
  }
  QX_LOG(kQxLogInfo, "clear global wr pool, domain %d.\n", d);
}

qx_mr* find_mr_item(qx_ctx* ctx, uint16_t mask, uint64_t need) {
  for (uint32_t i = 0; i < ctx->max_mr_num; ++i) {
    qx_mr* mr = &ctx->mrs[i];
    // Any flag in common with the mask is enough, and the first region with room wins. The
    // subtraction cannot wrap as long as used stays within len, which create_wr_pool keeps by
    // taking only blocks that fit.
    if (mr->addr != 0 && mr->len != 0 && (mr->flags & mask) != 0 && mr->len - mr->used >= need) {
      return mr;
    }
  }
  return nullptr;
}

// ---- Statistics dumps ----

namespace {

// Lines printed one after the other into the caller's buffer. Once the
// position reaches the length nothing more is written and the dump answers
// the length.
class QxDumpText {
 public:
  QxDumpText(char* buf, int len) : buf_(buf), len_(len) {}

  bool Full() const { return pos_ >= len_; }
  // The position can pass the end, so the length is answered in that case and not the position.
  int Result() const { return Full() ? len_ : pos_; }

  bool Line(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (Full()) {
      return false;
    }
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buf_ + pos_, static_cast<size_t>(len_ - pos_), format, args);
    va_end(args);
    // vsnprintf answers the length the line needed. At position 90 of 100, a line of 25 moves the
    // position to 115: the text is cut but still ended with a null, and Full stops all later
    // lines. An error counts as full as well.
    pos_ = n < 0 ? len_ : pos_ + n;
    return !Full();
  }

  // The dump hooks of a type append at the position, within the room left,
  // and advance it.
  void Hooks(int type, void* object) {
    if (Full()) {
      return;
    }
    int room = len_ - pos_;
    // The hooks get the room and the position by pointer and advance the position themselves; the
    // room is worked out anew for each call.
    qx_hook_run(type, object, buf_ + pos_, &room, &pos_);
  }

  // A writer that answers the bytes it wrote, or the room it was given
  // when that was not enough.
  template <typename Fn>
  void Append(Fn&& fn) {
    if (!Full()) {
      // A writer that ran out of room answers the room itself, which brings the position to the
      // length and so ends the dump.
      pos_ += fn(buf_ + pos_, len_ - pos_);
    }
  }

 private:
  char* buf_;
  int len_;
  int pos_ = 0;
};

// The counts are read one by one without ordering, so a dump taken under load may show sums that
// do not match exactly.
unsigned long long DumpLoad(const std::atomic<uint64_t>& v) { return v.load(std::memory_order_relaxed); }

uint32_t PendingSends(const qx_worker* w, int d) { return w->pending[d].count.load(std::memory_order_relaxed); }

// The worker's lines: totals, one line per traffic domain, the transports'
// hooks. The worker's own dump writes its domain line in a form of its own.
void WorkerLines(QxDumpText* text, qx_ctx* ctx, qx_worker* w, bool own) {
  text->Line("=== worker %d ===\n", w->id);
  text->Line("stat_tx = %llu stat_tx_done = %llu stat_rx = %llu stat_rx_done = %llu\n", DumpLoad(w->stat_tx),
             DumpLoad(w->stat_tx_done), DumpLoad(w->stat_rx), DumpLoad(w->stat_rx_done));
  for (int d = 0; d < ctx->domain_num && !text->Full(); ++d) {
    const qx_worker_domain_stat& st = w->domain_stat[d];
    const unsigned long long pending = PendingSends(w, d);
    // The ring is null when the worker's set-up did not get that far, and such a domain shows 0
    // events.
    const unsigned rx_events = w->rx_event_ring[d] != nullptr ? qx_ring_count(w->rx_event_ring[d]) : 0u;
    // The two forms carry the same numbers and differ only in the equals signs after received and
    // returned.
    if (own) {
      text->Line("domain %d stat_tx = %llu stat_tx_done = %llu received %llu returned %llu tx_evq %llu rx_evq %u\n", d,
                 DumpLoad(st.tx), DumpLoad(st.tx_done), DumpLoad(st.received), DumpLoad(st.returned), pending,
                 rx_events);
    } else {
      text->Line("domain %d stat_tx = %llu stat_tx_done = %llu received = %llu returned = %llu tx_evq %llu rx_evq %u\n",
                 d, DumpLoad(st.tx), DumpLoad(st.tx_done), DumpLoad(st.received), DumpLoad(st.returned), pending,
                 rx_events);
    }
  }
  text->Hooks(QX_HOOK_TYPE_DUMP_WORKER_STAT, w);
}

void EpLines(QxDumpText* text, qx_ctx* ctx, qx_ep* ep) {
  const EpAddressText a = EpAddresses(ep);
  text->Line("=== ep 0x%lx: local %s:%d  remote %s:%d ===\n", static_cast<unsigned long>(ep->handle), a.local,
             a.local_port, a.remote, a.remote_port);
  for (int d = 0; d < ctx->domain_num && !text->Full(); ++d) {
    // Skips domains the endpoint does not take part in, or for which it has no counts.
    if ((ep->domain_mask & (1u << d)) == 0 || ep->stats[d] == nullptr) {
      continue;
    }
    for (int w = 0; w < ctx->worker_num && !text->Full(); ++w) {
      const qx_ep_stat& st = ep->stats[d][w];
      text->Line("domain %d worker %d tx = %llu tx_done = %llu received = %llu returned = %llu.\n", d, w,
                 DumpLoad(st.tx), DumpLoad(st.tx_done), DumpLoad(st.received), DumpLoad(st.returned));
    }
  }
  text->Hooks(QX_HOOK_TYPE_DUMP_EP_STAT, ep);
}

}  // namespace

int dump_worker_stat(qx_ctx* ctx, qx_worker* worker, char* buf, int len) {
  // Bad arguments answer 0, which reads as an empty dump and not as an error.
  if (ctx == nullptr || worker == nullptr || buf == nullptr || len <= 0) {
    return 0;
  }
  QxDumpText text(buf, len);
  WorkerLines(&text, ctx, worker, false);
  return text.Result();
}

int qx_dump_stat_internal(char* buf, int len) {
  qx_ctx* ctx = g_qx_ctx.load(std::memory_order_acquire);
  if (ctx == nullptr || ctx->workers == nullptr) {
    QX_LOG(kQxLogError, "QX transport not initialized or already exit.\n");
    return 0;
  }
  if (buf == nullptr || len <= 0) {
    return 0;
  }
  QxDumpText text(buf, len);
  // Workers come first, so a short buffer loses endpoint lines before it loses worker lines.
  for (int w = 0; w < ctx->worker_num && !text.Full(); ++w) {
    WorkerLines(&text, ctx, &ctx->workers[w], false);
  }
  // Runs under the shared side of the control lock: no endpoint comes or
  // goes meanwhile; the list's own guard orders the walk with its writers.
  if (ctx->conn != nullptr && !text.Full()) {
    QxSpinGuard lock(ctx->conn->ep_lock);
    for (qx_ep* ep = ctx->conn->ep_head; ep != nullptr && !text.Full(); ep = ep->next) {
      EpLines(&text, ctx, ep);
    }
  }
  return text.Result();
}

int QxDumpWorkerStat(char* buf, int len) {
  qx_ctx* ctx = g_qx_ctx.load(std::memory_order_acquire);
  if (len < 1 || buf == nullptr || ctx == nullptr || ctx->workers == nullptr) {
    QX_LOG(kQxLogError, "QX transport not initialized or already exit or worker.\n");
    return 0;
  }
  const auto tid = static_cast<pid_t>(syscall(SYS_gettid));
  qx_worker* worker = nullptr;
  for (int w = 0; w < ctx->worker_num; ++w) {
    // Works only on a thread that ran the worker start. Exit resets the tid to 0, which is no
    // thread's number, so a worker that has ended is not found.
    if (ctx->workers[w].tid.load(std::memory_order_relaxed) == tid) {
      worker = &ctx->workers[w];
      break;
    }
  }
  if (worker == nullptr) {
    QX_LOG(kQxLogError, "Could't get the target worker, cur tid %d.\n", static_cast<int>(tid));
    return 0;
  }
  QxDumpText text(buf, len);
  WorkerLines(&text, ctx, worker, true);
  const qx_sched_policy* policy = ctx->sched_policy;
  // Poller figures are added only while measuring is on, by the start option or by
  // qx_set_internal, and only if the policy can report them.
  if ((ctx->flags.load(std::memory_order_relaxed) & qx_ctx::kMeasurePollers) != 0 && policy != nullptr &&
      policy->query_poller_stats != nullptr) {
    text.Append([&](char* at, int room) { return policy->query_poller_stats(ctx, worker, at, room); });
  }
  return text.Result();
}

}  // namespace zelbo::tolm::network::transport
