#include "network/transport/kovu_tcp_transport/kovu_tcp_transport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <rte_eal.h>
#include <rte_errno.h>
#include <rte_lcore.h>
#include <rte_vfio.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "network/transport/connection.h"
#include "network/transport/hook.h"
#include "network/transport/load_balancer.h"
#include "network/transport/log.h"
#include "network/transport/log_limit.h"
#include "network/transport/posix_tcp_transport.h"
#include "network/transport/rcu.h"
#include "network/transport/ring.h"
#include "network/ustk/base/sock.h"
#include "network/ustk/config.h"
#include "network/ustk/eventpoll.h"
#include "network/ustk/ustk_wybuf.h"

namespace zelbo::tolm::network::transport {
namespace kovu_tcp {

namespace us = zelbo::tolm::network::ustk;

constexpr int kPollEvents = 128;
constexpr uint32_t kMsgRing = 4096;
constexpr int kServerBit = 2;
constexpr int kCpuBits = 1024;
constexpr uint32_t kReserveWrs = 256;
constexpr int kLeakVisits = 1002;
constexpr uint64_t kWybufPerPort = 0x80000000ull;
constexpr int kIommuPaBelow = 48;  // units up to 47 bits need physical addresses

static_assert(sizeof(us::stack_epoll_event) == 12, "the socket group writes packed 12-byte events");

// ---- Settings and test hooks ----

std::mutex g_hooks_mu;  // the hooks are set by tests between contexts
std::string g_conf_dir = "/etc/tolm/kovu";
std::string g_sys_root = "/sys";
std::string g_proc_root = "/proc";
std::string g_impl_name = "wytcp";
void (*g_clock)(timespec*) = nullptr;
KovuPlatform g_platform;
std::vector<std::string> g_last_eal;

void Now(timespec* t) {
  if (g_clock != nullptr) {
    g_clock(t);
  } else {
    clock_gettime(CLOCK_MONOTONIC, t);
  }
}

uint64_t MsSince(const timespec& since) {
  timespec now;
  Now(&now);
  int64_t ms = (now.tv_sec - since.tv_sec) * 1000 + (now.tv_nsec - since.tv_nsec) / 1000000;
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

int EalInit(int argc, char** argv) {
  return g_platform.eal_init != nullptr ? g_platform.eal_init(argc, argv) : rte_eal_init(argc, argv);
}
int EalErrno() { return g_platform.eal_errno != nullptr ? g_platform.eal_errno() : rte_errno; }
int VfioNoIommu() {
  return g_platform.vfio_noiommu != nullptr ? g_platform.vfio_noiommu() : rte_vfio_noiommu_is_enabled();
}
int ProcessType() {
  return g_platform.process_type != nullptr ? g_platform.process_type() : static_cast<int>(rte_eal_process_type());
}
int WybufInit(uint64_t total) {
  return g_platform.wybuf_init != nullptr ? g_platform.wybuf_init(total) : us::wytcp_wybuf_init(total, nullptr);
}
int WybufPostInit(const char* allow) {
  return g_platform.wybuf_post_init != nullptr ? g_platform.wybuf_post_init(allow) : us::wytcp_wybuf_post_init(allow);
}

// ---- Records ----

struct KovuChannel;

// A channel's link on its worker's pending list.
struct PendingLink : TcpLink {
  KovuChannel* ch = nullptr;
};

struct KovuChannel : TcpChannel {
  PendingLink pending;
  timespec closed_at{};  // when the connection thread set it closed
  KovuChannel() { pending.ch = this; }
};

struct KovuWrkPriv : TcpWrkPriv_t {
  void* sock_ctx = nullptr;
  us::net_impl* sock_lib = nullptr;
  const char* allow_list = nullptr;
  us::sock_group* sock_group[kQxMaxDomains] = {};
  uint16_t bound_cpu = kKovuNoCpu;
  cpu_set_t cpu_set{};
  TcpLink pending_list;
  uint16_t worker_id = 0;
};

struct KovuCtxPriv {
  uint8_t rr_dev = 0;
  KovuWrkPriv* wrk = nullptr;
  int worker_num = 0;
  std::string allow;
  us::net_impl* lib = nullptr;
  std::string conf_dir;  // the options record points into it
};

KovuCtxPriv* CtxPriv(qx_ctx* ctx) {
  qx_transport* t = ctx != nullptr ? ctx->transports[kQxTransportKovu] : nullptr;
  return t != nullptr ? static_cast<KovuCtxPriv*>(t->priv) : nullptr;
}

KovuWrkPriv* Priv(const qx_worker* w) {
  return w != nullptr ? static_cast<KovuWrkPriv*>(w->priv[kQxPrivKovuTcp]) : nullptr;
}

bool Started(const qx_worker* w) { return (w->flags.load(std::memory_order_acquire) & qx_worker::kInitialised) != 0; }
bool EpClosing(const qx_ep* ep) { return (ep->flags.load(std::memory_order_acquire) & kQxEpClosing) != 0; }
bool ServerSide(const qx_ep* ep) { return ep->listener != nullptr; }
bool EpAlive(qx_ctx* ctx, qx_ep* ep) {
  return ctx != nullptr && ep != nullptr && qx_ep_lookup(ctx, reinterpret_cast<uint64_t>(ep)) == ep && !EpClosing(ep);
}
bool ForcedExit(qx_ctx* ctx) {
  return ctx == nullptr || (ctx->conn_state.load(std::memory_order_acquire) &
                            (qx_ctx::kStopRequested | qx_ctx::kConnectionsDestroyed)) != 0;
}
bool HasStack(const KovuWrkPriv* p) {
  return p != nullptr && p->sock_ctx != nullptr && p->sock_lib != nullptr && p->bound_cpu != kKovuNoCpu;
}

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

uint8_t* RemotePart(qx_ep* ep, int slot) {
  return std::atomic_ref<uint8_t*>(ep->tcp_info[slot]).load(std::memory_order_acquire);
}
// The user-space part when the peer sent one, else its kernel part.
uint8_t* ChosenPart(qx_ep* ep) {
  uint8_t* p = RemotePart(ep, 0);
  return p != nullptr ? p : RemotePart(ep, 1);
}

// The stack's calls for a worker run with the thread's lcore id set to
// the worker's CPU.
class LcoreScope {
 public:
  explicit LcoreScope(const KovuWrkPriv* p) : saved_(RTE_PER_LCORE(_lcore_id)) {
    if (p != nullptr && p->bound_cpu != kKovuNoCpu) {
      RTE_PER_LCORE(_lcore_id) = p->bound_cpu;
    }
  }
  ~LcoreScope() { RTE_PER_LCORE(_lcore_id) = saved_; }
  LcoreScope(const LcoreScope&) = delete;
  LcoreScope& operator=(const LcoreScope&) = delete;

 private:
  unsigned saved_;
};

void RunStackOnce(KovuWrkPriv* p) {
  if (HasStack(p)) {
    us::sock_run_stack(p->sock_lib, p->sock_ctx);
  }
}

void SetState(TcpChannel* ch, uint8_t to) {
  ch->state.store(to, std::memory_order_release);
  ch->state_since_us = 0;
}

void MarkConnected(KovuChannel* ch, bool unlink) {
  uint8_t init = kQxChStateInit;
  ch->state.compare_exchange_strong(init, kQxChStateConnected);
  ch->tcp_flags |= kTcpConnected;
  if (unlink) {
    TcpListUnlink(&ch->pending);
  }
  print_ep_ip(ch->ep, "kovu ch %p,ep: %p for lwrk %u rwrk %u from init to connected.\n", static_cast<void*>(ch),
              static_cast<void*>(ch->ep), ch->local_wrk, ch->remote_wrk);
}

// ---- Socket calls of the data path ----

ssize_t StackWritev(TcpChannel* ch, const iovec* iov, int count) {
  return us::sock_writev(static_cast<us::sock*>(ch->sock), iov, count);
}
ssize_t StackRecv(TcpChannel* ch, void* buf, size_t len) {
  return us::sock_recv(static_cast<us::sock*>(ch->sock), buf, len, 0);
}
ssize_t StackReadv(TcpChannel* ch, const iovec* iov, int count) {
  return us::sock_readv(static_cast<us::sock*>(ch->sock), iov, count);
}
int BindFirst(qx_ctx* ctx, qx_worker* worker, TcpWrkPriv_t* priv, TcpChannel* ch, const TcpFrameHdr_t* hdr);
void CloseFromDataPath(qx_ctx* ctx, TcpChannel* ch) { KovuCloseChannel(ctx, ch); }

const TcpSockOps kSockOps = {&StackWritev, &StackRecv,     &StackReadv, &CloseFromDataPath,
                             &BindFirst,   kQxPrivKovuTcp, "kovu"};

us::sock_group* GroupOf(KovuWrkPriv* p, int domain) {
  if (p->sock_group[domain] == nullptr && HasStack(p)) {
    p->sock_group[domain] = us::sock_group_create(p->sock_lib, p->sock_ctx);
  }
  return p->sock_group[domain];
}

void SetAppArg(void* sock, void* value) {
  void** slot = us::sock_get_app_argaddr(static_cast<us::sock*>(sock));
  if (slot != nullptr) {
    *slot = value;
  }
}

// ---- The connection thread's side of a channel ----

void DeleteChannel(KovuChannel* ch) {
  delete[] ch->rx_iov;
  delete[] ch->rx_iov_orig;
  ch->rx_iov = ch->rx_iov_orig = nullptr;
  delete ch;
}

// Or by the last close still queued to the worker (TcpHoldForClose).
void FreeChannel(KovuChannel* ch) {
  if (TcpAskFree(ch)) {
    DeleteChannel(ch);
  }
}

void DelayFreeCh(void* arg) {
  auto* ch = static_cast<KovuChannel*>(arg);
  qx_ctx* ctx = get_qx_ctx();
  uint64_t recv = ch->recv_io.load(std::memory_order_acquire);
  uint64_t ret = ch->return_io.load(std::memory_order_acquire);
  bool forced = ForcedExit(ctx);
  if (!forced && (recv != ret || MsSince(ch->closed_at) < kKovuFreeDelayMs)) {
    if (recv != ret && (ch->tcp_flags & kTcpFreeLogged) == 0) {
      ch->tcp_flags |= kTcpFreeLogged;
      QX_LOG(kQxLogWarn, "ep 0x%lx kovu channel %p recycle wr is not completed, received %llu returned %llu.\n",
             ch->ep != nullptr ? static_cast<unsigned long>(ch->ep->handle) : 0UL, static_cast<void*>(ch),
             static_cast<unsigned long long>(recv), static_cast<unsigned long long>(ret));
    }
    if (rcu_postpone(ctx, ch->domain_id, &DelayFreeCh, ch) == 0) {
      return;
    }
  }
  if (ch->on_ep_list != 0 && ch->ep != nullptr) {
    qx_ep_remove_channel(ch->ep, ch);
    ch->on_ep_list = 0;
    if (ctx != nullptr && ctx->lb != nullptr) {
      ctx->lb->attach_channel(ctx, ch, 0);
    }
    QX_LOG(kQxLogInfo, "ep 0x%lx kovu channel %p totally free.<recv:%u,return:%u,force_exit:%u>\n",
           static_cast<unsigned long>(ch->ep->handle), static_cast<void*>(ch), static_cast<unsigned>(recv),
           static_cast<unsigned>(ret), forced ? 1u : 0u);
  }
  FreeChannel(ch);
}

void AsyncClose(void* arg) {
  auto* req = static_cast<TcpConnReq_t*>(arg);
  if (req == nullptr) {
    QX_LOG(kQxLogError, "Invalid entry parameter.\n");
    return;
  }
  auto* ch = static_cast<KovuChannel*>(req->ch);
  // A close queued before its endpoint was retired (the endpoint without
  // channels, freed after the grace period) runs after that: the channel
  // closes without the endpoint, whose memory may be gone.
  if (ch->ep != nullptr && qx_ep_lookup(req->ctx, reinterpret_cast<uint64_t>(ch->ep)) != ch->ep) {
    ch->ep = nullptr;
  }
  // A channel closed meanwhile is closed or disconnected: this returns.
  KovuCloseChannel(req->ctx, ch);
  delete req;
  if (TcpDropCloseHold(ch)) {
    DeleteChannel(ch);
  }
}

void DeleteTcpChannel(TcpChannel* ch) { DeleteChannel(static_cast<KovuChannel*>(ch)); }

// Hands the close to the channel's worker: 1 when it was queued.
int PostClose(qx_ctx* ctx, KovuChannel* ch) {
  return TcpPostClose(ctx, ch, &KovuPostThreadMsg, &AsyncClose, &DeleteTcpChannel);
}

void ChAddOrDelList(void* arg, uint8_t add) {
  auto* ch = static_cast<KovuChannel*>(arg);
  qx_ctx* ctx = get_qx_ctx();
  if (add != 0) {
    if (ch->ep != nullptr && !EpClosing(ch->ep) && ch->state.load() != kQxChStateClosed &&
        qx_ep_add_channel(ch->ep, ch) == 0) {
      ch->on_ep_list = 1;
      if (ctx != nullptr && ctx->lb != nullptr) {
        ctx->lb->attach_channel(ctx, ch, 1);
      }
      return;
    }
    if (ch->state.load() != kQxChStateClosed && ch->state.load() != kQxChStateDisconnected) {
      std::atomic_ref<uint8_t>(ch->destroyed).store(1, std::memory_order_relaxed);
      if (ctx != nullptr) {
        PostClose(ctx, ch);
      }
    }
    return;
  }
  SetState(ch, kQxChStateClosed);
  Now(&ch->closed_at);
  if (ctx == nullptr || rcu_postpone(ctx, ch->domain_id, &DelayFreeCh, ch) != 0) {
    DelayFreeCh(ch);
  }
}

void PostChList(qx_ctx* ctx, KovuChannel* ch, uint8_t add) {
  if (ctx != nullptr && qx_post_call(ctx, &ChAddOrDelList, ch, add) == 0) {
    return;
  }
  if (add != 0) {
    return;  // never listed; the close that follows frees it
  }
  KovuWrkPriv* priv = ctx != nullptr && ch->local_wrk < ctx->worker_num ? Priv(&ctx->workers[ch->local_wrk]) : nullptr;
  if (priv == nullptr) {
    ChAddOrDelList(ch, 0);
    return;
  }
  ch->free_next = priv->free_pending;
  priv->free_pending = ch;
}

void RetryPendingFrees(qx_ctx* ctx, TcpWrkPriv_t* priv) {
  TcpChannel* left = nullptr;
  for (TcpChannel* ch = priv->free_pending; ch != nullptr;) {
    TcpChannel* next = ch->free_next;
    if (qx_post_call(ctx, &ChAddOrDelList, ch, 0) != 0) {
      ch->free_next = left;
      left = ch;
    }
    ch = next;
  }
  priv->free_pending = left;
}

void FreePendingNow(TcpWrkPriv_t* priv) {
  for (TcpChannel* ch = priv->free_pending; ch != nullptr;) {
    TcpChannel* next = ch->free_next;
    if (ch->on_ep_list != 0 && ch->ep != nullptr) {
      qx_ep_remove_channel(ch->ep, ch);
    }
    FreeChannel(static_cast<KovuChannel*>(ch));
    ch = next;
  }
  priv->free_pending = nullptr;
}

// ---- Connecting ----

const qx_device* FindValidSrcIp(qx_ctx* ctx, KovuWrkPriv* p, const qx_device* dev) {
  if (dev != nullptr && us::sock_check_port_link_status(p->sock_lib, dev->ipv4)) {
    return dev;
  }
  KovuCtxPriv* cp = CtxPriv(ctx);
  if (cp == nullptr || ctx->device_num == 0) {
    QX_LOG(kQxLogError, "kovu, no link eth port to find.\n");
    return nullptr;
  }
  const qx_device* pick = nullptr;
  for (int tries = 0; tries < ctx->device_num; ++tries) {
    pick = &ctx->devices[cp->rr_dev % ctx->device_num];
    if (ctx->device_num > 1) {
      cp->rr_dev = static_cast<uint8_t>(cp->rr_dev + 1);
    }
    if (us::sock_check_port_link_status(p->sock_lib, pick->ipv4)) {
      break;
    }
  }
  return pick;
}

// One channel to remote worker entry `remote_idx`, on the calling worker.
KovuChannel* ConnectChannel(qx_ctx* ctx, qx_device* dev, qx_ep* ep, int remote_idx, uint16_t local_wrk, uint16_t retry,
                            uint8_t domain, uint8_t primary) {
  if (ctx == nullptr || ep == nullptr || local_wrk >= ctx->worker_num || EpClosing(ep) || remote_idx < 0 ||
      remote_idx >= kQxMaxWorkers) {
    return nullptr;
  }
  KovuWrkPriv* p = Priv(&ctx->workers[local_wrk]);
  const uint8_t* part = ChosenPart(ep);
  if (!HasStack(p) || part == nullptr) {
    return nullptr;
  }
  LcoreScope lcore(p);
  const qx_device* src = FindValidSrcIp(ctx, p, dev);
  if (src == nullptr) {
    return nullptr;
  }
  uint32_t remote_ip = 0;
  int devs = ep->remote_dev_num < kQxMaxDevices ? ep->remote_dev_num : kQxMaxDevices;
  for (int d = 0; d < devs && remote_ip == 0; ++d) {
    uint32_t a = 0;
    std::memcpy(&a, part + (kTcpLbDevOff - 4) + d * 16, 4);
    int gw = 0;
    uint32_t hop = 0;
    if (a != 0 && us::sock_get_route_outif(p->sock_lib, a, src->ipv4, &gw, &hop) >= 0) {
      remote_ip = a;
    }
  }
  if (remote_ip == 0) {
    QX_LOG(kQxLogError, "kovu, no vaild server ip to find.\n");
    return nullptr;
  }
  char ip[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &remote_ip, ip, sizeof(ip)) == nullptr) {
    QX_LOG(kQxLogError, "failed to conversion server ip from net to string.\n");
    return nullptr;
  }
  const uint8_t* entry = part + (kTcpLbWorkerOff - 4) + remote_idx * kTcpLbWorkerLen;
  uint16_t port = Le16(entry);
  auto* ch = new (std::nothrow) KovuChannel;
  if (ch == nullptr) {
    QX_LOG(kQxLogError, "failed to calloc memory for kovu sock.\n");
    return nullptr;
  }
  ch->dev = const_cast<qx_device*>(src);
  ch->device = src->index;
  ch->kind = kTcpKindKovu;
  ch->ep = ep;
  ch->domain_id = domain;
  ch->transport = ctx->transports[kQxTransportKovu];
  ch->transport_type = kQxTransportKovu;
  ch->primary = primary;
  ch->local_wrk = local_wrk;
  ch->remote_wrk = Le16(entry + 2);
  ch->tcp_flags = kTcpInLbCache;
  ch->retry = retry;
  ch->hdr_wptr = ch->hdr_buf;
  char local[INET_ADDRSTRLEN] = {};
  const char* local_text = inet_ntop(AF_INET, &src->ipv4, local, sizeof(local));
  auto* s = us::sock_connect(p->sock_lib, ip, port, local_text, p->sock_ctx);
  if (s == nullptr) {
    QX_LOG(kQxLogError, "client kovu connect sock allocation failed<%s:%u>.\n", ip, port);
    QX_LOG(kQxLogError, "kovu failed to connect the server.<%s:%u>\n", ip, port);
    delete ch;
    return nullptr;
  }
  ch->sock = s;
  us::sock_group* g = GroupOf(p, domain);
  ch->sock_group = g;
  if (g != nullptr) {
    us::sock_group_add_sock(g, s);
  }
  SetAppArg(s, ch);
  print_ep_ip(ep,
              "[KovuConnectChannel]kovu lwrk%d rwrk%d io ch<%p epoll[%u]:%p> connecting remote node %s:%u "
              "successfully.\n",
              local_wrk, ch->remote_wrk, static_cast<void*>(ch), domain, static_cast<void*>(g), ip, port);
  int ret = PosixLbCacheUpdate(ch, 1);
  if (ret != 0) {
    if (g != nullptr) {
      us::sock_group_remove_sock(g, s);
    }
    us::sock_close(s);
    delete ch;
    QX_LOG(kQxLogError, "kovu io channel can't update lb cache,ret:%d.\n", ret);
    return nullptr;
  }
  PostChList(ctx, ch, 1);
  Now(&ch->conn_start);
  p->tcp_flow_cnt.fetch_add(1, std::memory_order_relaxed);
  TcpListAppend(&p->pending_list, &ch->pending);
  return ch;
}

void ConnectIoChannel(void* arg) {
  auto* req = static_cast<TcpConnReq_t*>(arg);
  if (EpAlive(req->ctx, req->ep)) {
    ConnectChannel(req->ctx, req->dev, req->ep, req->remote_wrk, req->local_wrk, req->retry, req->domain, req->primary);
  }
  delete req;
}

// On the local worker: one connect per listening remote worker.
void EachWrkCreatFullConnCh(void* arg) {
  auto* req = static_cast<TcpConnReq_t*>(arg);
  if (EpAlive(req->ctx, req->ep)) {
    qx_ep* ep = req->ep;
    const uint8_t* part = ChosenPart(ep);
    int remote = ep->remote_worker_num < kQxMaxWorkers ? ep->remote_worker_num : kQxMaxWorkers;
    for (int i = 0; i < remote; ++i) {
      const uint8_t* e = part != nullptr ? part + (kTcpLbWorkerOff - 4) + i * kTcpLbWorkerLen : nullptr;
      if (e != nullptr && (Le16(e + 4) & kServerBit) == 0) {
        continue;
      }
      if (ConnectChannel(req->ctx, nullptr, ep, i, req->local_wrk, 0, req->domain, req->primary) == nullptr) {
        print_ep_ip(ep, "kovu lwrk%u rwrk%d domain %u failed to create channel.\n", req->local_wrk, i, req->domain);
      }
    }
  }
  delete req;
}

void PostFullConn(TcpConnReq_t* req);

void DelayCreateFullConnCh(void* arg) {
  auto* req = static_cast<TcpConnReq_t*>(arg);
  if (ForcedExit(req->ctx) || !EpAlive(req->ctx, req->ep)) {
    delete req;
    return;
  }
  PostFullConn(req);
}

void PostFullConn(TcpConnReq_t* req) {
  qx_worker* w = &req->ctx->workers[req->local_wrk];
  if (Started(w)) {
    if (KovuPostThreadMsg(w, &EachWrkCreatFullConnCh, req) != 1) {
      delete req;
    }
    return;
  }
  if (rcu_postpone(req->ctx, req->domain, &DelayCreateFullConnCh, req) != 0) {
    delete req;
  }
}

// ---- Accepted channels ----

int BindFirst(qx_ctx* ctx, qx_worker*, TcpWrkPriv_t*, TcpChannel* ch, const TcpFrameHdr_t* hdr) {
  if (hdr->src_worker >= kQxMaxWorkers) {
    return -1;
  }
  char self[INET_ADDRSTRLEN] = {};
  char peer[INET_ADDRSTRLEN] = {};
  uint16_t sport = 0;
  uint16_t cport = 0;
  uint32_t peer_be = 0;
  if (us::sock_getaddr(static_cast<us::sock*>(ch->sock), self, sizeof(self), &sport, peer, sizeof(peer), &cport) != 0 ||
      inet_pton(AF_INET, peer, &peer_be) != 1) {
    return -1;
  }
  qx_ep* ep = PosixFindServerEp(ctx, hdr->ep_id, peer_be);
  if (ep == nullptr) {
    return -1;
  }
  ch->remote_wrk = hdr->src_worker;
  ch->ep = ep;
  ch->primary = hdr->primary != 0 ? 1 : 0;
  int ret = PosixLbCacheUpdate(ch, 1);
  if (ret != 0) {
    ch->ep = nullptr;
    return ret;
  }
  PostChList(ctx, static_cast<KovuChannel*>(ch), 1);
  QX_LOG(kQxLogInfo, "kovu sock ch %p belong to ep %p dev %p.\n", static_cast<void*>(ch), static_cast<void*>(ep),
         static_cast<void*>(ch->dev));
  return 0;
}

void AcceptChannel(qx_ctx* ctx, qx_worker* worker, KovuWrkPriv* p, TcpChannel* listen_ch, int domain) {
  for (;;) {
    us::sock* s = us::sock_accept(static_cast<us::sock*>(listen_ch->sock));
    if (s == nullptr) {
      return;
    }
    auto* ch = new (std::nothrow) KovuChannel;
    if (ch == nullptr) {
      us::sock_close(s);
      QX_LOG(kQxLogError, "new client sock calloc failed on worker%u.\n", worker->id);
      return;
    }
    ch->kind = kTcpKindKovu;
    ch->dev = listen_ch->dev;
    ch->device = listen_ch->device;
    ch->sock_group = listen_ch->sock_group;
    ch->transport = ctx->transports[kQxTransportKovu];
    ch->transport_type = kQxTransportKovu;
    ch->sock = s;
    ch->domain_id = static_cast<uint8_t>(domain);
    ch->remote_wrk = 0xFFFF;
    ch->local_wrk = worker->id;
    ch->tcp_flags = kTcpInLbCache;
    ch->hdr_wptr = ch->hdr_buf;
    if (ch->sock_group != nullptr) {
      us::sock_group_add_sock(static_cast<us::sock_group*>(ch->sock_group), s);
    }
    SetAppArg(s, ch);
    p->tcp_flow_cnt.fetch_add(1, std::memory_order_relaxed);
    Now(&ch->conn_start);
    TcpListAppend(&p->pending_list, &ch->pending);
    QX_LOG_COUNTED(
        ctx, kTcpLogWindowUs, kTcpLogLines, kQxLogInfo,
        "kovu sock ch %p is accepted successfully, new ch<%p,epoll:%p> is created for local wrk %u.<listen_ch:%p>\n",
        static_cast<void*>(s), static_cast<void*>(ch), ch->sock_group, worker->id, static_cast<void*>(listen_ch));
  }
}

// ---- Listening ----

void CloseListeners(KovuWrkPriv* p) {
  for (TcpChannel*& l : p->listen_chs) {
    if (l == nullptr) {
      continue;
    }
    if (l->sock_group != nullptr) {
      us::sock_group_remove_sock(static_cast<us::sock_group*>(l->sock_group), static_cast<us::sock*>(l->sock));
    }
    us::sock_close(static_cast<us::sock*>(l->sock));
    delete static_cast<KovuChannel*>(l);
    l = nullptr;
  }
  p->listen_ch = nullptr;
}

int CreateListen(qx_ctx* ctx, qx_worker* worker, KovuWrkPriv* p) {
  uint16_t port = 0;
  if (us::sock_check_and_get_tport(p->sock_lib, p->sock_ctx, &port) != 0) {
    QX_LOG(kQxLogError, "failed to get valid tcp listen port<%u>.\n", port);
    return kQxErrKovuNoPort;
  }
  int ret = 0;
  for (int i = 0; i < ctx->device_num && ret == 0; ++i) {
    char ip[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &ctx->devices[i].ipv4, ip, sizeof(ip)) == nullptr) {
      QX_LOG(kQxLogError, "failed to conversion server ip from net to string.\n");
      ret = kQxErrStartListen;
      break;
    }
    us::sock* s = us::sock_listen(p->sock_lib, ip, port, p->sock_ctx);
    if (s == nullptr) {
      QX_LOG(kQxLogError, "server wytcp listen sock allocation failed.<%s:%u>\n", ip, port);
      ret = kQxErrListen;
      break;
    }
    us::sock_group* g = GroupOf(p, p->srv_domain);
    auto* l = g != nullptr ? new (std::nothrow) KovuChannel : nullptr;
    if (l == nullptr || us::sock_group_add_sock(g, s) != 0) {
      QX_LOG(kQxLogError, "failed to calloc memory for kovu listen sock.\n");
      delete l;
      us::sock_close(s);
      ret = kQxErrNoMemory;
      break;
    }
    l->sock = s;
    l->sock_group = g;
    l->local_wrk = worker->id;
    l->dev = &ctx->devices[i];
    l->device = i;
    l->kind = kTcpKindKovu;
    l->tcp_flags = kTcpListening;
    l->remote_wrk = 0xFFFF;
    l->listen_dev = static_cast<uint8_t>(i);
    l->domain_id = p->srv_domain;
    l->transport = ctx->transports[kQxTransportKovu];
    l->transport_type = kQxTransportKovu;
    p->listen_chs[i] = l;
    SetAppArg(s, l);
    QX_LOG(kQxLogInfo, "kovu sock %p<%p> successful listening on wrk%u, %s:%u<%u><kovu_wrk_priv:%p>.\n",
           static_cast<void*>(s), static_cast<void*>(l), worker->id, ip, port, port, static_cast<void*>(p));
  }
  if (ret != 0) {
    us::sock_release_tcp_port(p->sock_lib, p->sock_ctx, port);
    CloseListeners(p);
    return ret;
  }
  p->listen_ch = p->listen_chs[0];
  p->listen_port = port;
  return 0;
}

uint32_t ReserveCount(const TcpWrkPriv_t* priv) {
  uint32_t n = 0;
  for (const TcpLocalPool& pool : priv->local_pool) {
    n += pool.count;
  }
  return n;
}

// Up to 256 descriptors of a normal domain's shared pool go to the worker
// now, so the first frames need no borrowing.
void Reserve(qx_ctx* ctx, TcpWrkPriv_t* priv, int d) {
  if (ctx->wr_pool[d] == nullptr) {
    return;
  }
  void* batch[kReserveWrs];
  uint32_t n = qx_ring_dequeue_burst(ctx->wr_pool[d]->ring, batch, kReserveWrs);
  for (uint32_t i = 0; i < n; ++i) {
    auto* w = static_cast<qx_wr*>(batch[i]);
    TcpRxExt* ext = new (static_cast<uint8_t*>(w->meta) + ctx->tx_desc_off) TcpRxExt;
    ext->wr = w;
    TcpListAppend(&priv->local_pool[d].list, &ext->link);
    ++priv->local_pool[d].count;
  }
}

// ---- Core list, DPDK arguments and the allow list ----

bool AllHex(const std::string& s) {
  if (s.empty()) {
    return false;
  }
  for (char c : s) {
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) {
      return false;
    }
  }
  return true;
}

bool ParseList(const std::string& s, std::vector<int>* cpus) {
  if (s.empty()) {
    return false;
  }
  int cur = -1;
  for (size_t i = 0; i <= s.size(); ++i) {
    char c = i < s.size() ? s[i] : ',';
    if (c >= '0' && c <= '9') {
      cur = (cur < 0 ? 0 : cur) * 10 + (c - '0');
      if (cur >= kCpuBits) {
        return false;
      }
    } else if (c == ',') {
      if (cur < 0) {
        return false;
      }
      cpus->push_back(cur);
      cur = -1;
    } else {
      return false;
    }
  }
  return true;
}

// ---- Hooks ----

int DumpWorkerStat(void* a1, void* a2, void* a3, void* a4, void*) {
  auto* worker = static_cast<qx_worker*>(a1);
  auto* out = static_cast<char*>(a2);
  auto* room = static_cast<int*>(a3);
  auto* used = static_cast<int*>(a4);
  KovuWrkPriv* priv = Priv(worker);
  if (priv == nullptr || out == nullptr || room == nullptr || *room <= 2) {
    return QX_HOOK_NOT_HANDLED;
  }
  // The shared text starts with a newline; this transport's does not.
  int n = TcpDumpWorker(worker, priv, "kovu", out, *room);
  if (n > 0 && out[0] == '\n') {
    std::memmove(out, out + 1, static_cast<size_t>(n));
    --n;
  }
  *room -= n;
  if (used != nullptr) {
    *used += n;
  }
  return QX_HOOK_NOT_HANDLED;
}

const qx_hook kDumpHook = {&DumpWorkerStat, QX_HOOK_TYPE_DUMP_WORKER_STAT, 2};

// ---- Table slots ----

void ExitCtx(qx_ctx* ctx);

int StartDpdk(qx_ctx* ctx, const std::string& allow) {
  std::vector<std::string> args;
  if (!KovuEalArgs(ctx->cpu, allow, VfioNoIommu() != 0, static_cast<int>(getpid()), &args)) {
    QX_LOG(kQxLogError, "kovu core list \"%s\" refused: only [list] or a hex mask.\n", ctx->cpu);
    return kQxErrNotInit;
  }
  {
    std::lock_guard<std::mutex> lock(g_hooks_mu);
    g_last_eal = args;
  }
  std::string line;
  for (const std::string& a : args) {
    line += " " + a;
  }
  QX_LOG(kQxLogInfo, "[DPDK EAL parameters: %s]\n", line.c_str());
  std::vector<char*> argv;
  for (std::string& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  int ret = EalInit(static_cast<int>(args.size()), argv.data());
  if (ret < 0) {
    int e = EalErrno();
    if (e == EALREADY) {
      QX_LOG(kQxLogInfo, "DPDK already initialized\n");
      return 0;
    }
    QX_LOG(kQxLogError, "Failed to initialize DPDK\n");
    return -e;
  }
  return 0;
}

void FreeCtxPriv(qx_ctx* ctx, KovuCtxPriv* cp) {
  delete cp;
  ctx->transports[kQxTransportKovu]->priv = nullptr;
}

int InitCtx(qx_ctx* ctx) {
  if (ctx == nullptr) {
    QX_LOG(kQxLogError, "Invalid entry parameter.<ctx:%p>\n", static_cast<void*>(ctx));
    return kQxErrNotInit;
  }
  cpu_set_t saved;
  CPU_ZERO(&saved);
  if (sched_getaffinity(0, sizeof(saved), &saved) != 0) {
    QX_LOG(kQxLogError, "failed to get the main thread cpu affinity.<errno:%u>\n", static_cast<unsigned>(errno));
    return kQxErrInvalid;
  }
  if (ctx->cpu == nullptr) {
    QX_LOG(kQxLogError, "Invalid entry parameter.<corelist:%p>\n", static_cast<const void*>(ctx->cpu));
    return kQxErrNotInit;
  }
  // DPDK's start pins this thread: a start that fails later gives the
  // affinity back too.
  struct AffinityBack {
    const cpu_set_t* saved;
    bool armed = true;
    ~AffinityBack() {
      if (armed) {
        sched_setaffinity(0, sizeof(*saved), saved);
      }
    }
  } affinity_back{&saved};
  // Refused before anything starts: the list reaches DPDK's command line.
  std::vector<std::string> core_opt;
  std::vector<int> cpus;
  if (!KovuCoreOption(ctx->cpu, &core_opt, &cpus)) {
    QX_LOG(kQxLogError, "kovu core list \"%s\" refused: only [list] or a hex mask.\n", ctx->cpu);
    return kQxErrNotInit;
  }
  auto* cp = new (std::nothrow) KovuCtxPriv;
  if (cp == nullptr) {
    QX_LOG(kQxLogError, "kovu failed to calloc ctx_priv.\n");
    return kQxErrNoMemory;
  }
  std::vector<uint32_t> ips;
  for (int d = 0; d < ctx->device_num; ++d) {
    ips.push_back(ctx->devices[d].ipv4);
  }
  cp->allow = KovuGetBdfByIp(ips);
  int n = 0;
  for (char c : cp->allow) {
    n += c == ',' ? 1 : 0;
  }
  if (n == 0) {
    n = ctx->device_num;
  }
  std::string conf_dir;
  std::string impl_name;
  {
    std::lock_guard<std::mutex> lock(g_hooks_mu);
    conf_dir = g_conf_dir;
    impl_name = g_impl_name;
  }
  if (ctx->kovu_opt != 0) {
    int ret = StartDpdk(ctx, cp->allow);
    if (ret != 0) {
      delete cp;
      return ret;
    }
  }
  if (WybufInit(static_cast<uint64_t>(n) * kWybufPerPort) < 0) {
    QX_LOG(kQxLogError, "Error initializing wybuf.\n");
    delete cp;
    return kQxErrInvalid;
  }
  if (ProcessType() == 0 && WybufPostInit(cp->allow.empty() ? nullptr : cp->allow.c_str()) < 0) {
    QX_LOG(kQxLogError, "Error post initializing wybuf.\n");
    delete cp;
    return kQxErrInvalid;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) {
    CPU_SET(c, &set);
  }
  struct stat st {};
  if (::stat((conf_dir + "/wytcp.conf").c_str(), &st) != 0) {
    QX_LOG(kQxLogError, "The configuration file of kovu is missing.\n");
    delete cp;
    return kQxErrNotInit;
  }
  cp->conf_dir = conf_dir;
  us::ustk_init_params params{};
  params.conf_dir = cp->conf_dir.c_str();
  params.cpus = set;
  params.dev_list = cp->allow.empty() ? nullptr : cp->allow.c_str();
  cp->lib = us::sock_library_init(impl_name.c_str(), &params);
  if (cp->lib == nullptr) {
    QX_LOG(kQxLogError, "Failed to initialize wytcp lib.\n");
    delete cp;
    return kQxErrInvalid;
  }
  cp->wrk = new (std::nothrow) KovuWrkPriv[ctx->worker_num];
  if (cp->wrk == nullptr) {
    QX_LOG(kQxLogError, "Failed to calloc TcpWrkPriv_t array.\n");
    us::sock_library_fini(cp->lib);
    delete cp;
    return kQxErrNoMemory;
  }
  cp->worker_num = ctx->worker_num;
  ctx->transports[kQxTransportKovu]->priv = cp;
  for (int w = 0; w < ctx->worker_num; ++w) {
    KovuWrkPriv* p = &cp->wrk[w];
    TcpPrivInit(p);
    TcpListInit(&p->pending_list);
    p->sock_lib = cp->lib;
    p->allow_list = cp->allow.empty() ? nullptr : cp->allow.c_str();
    p->cpu_set = set;
    p->bound_cpu = kKovuNoCpu;
    p->worker_id = static_cast<uint16_t>(w);
    p->msg_ring = qx_ring_create(kMsgRing);
    ctx->workers[w].priv[kQxPrivKovuTcp] = p;
    if (p->msg_ring == nullptr) {
      QX_LOG(kQxLogError, "failed to create msg queue for each work%u.\n", static_cast<unsigned>(w));
      ExitCtx(ctx);
      return kQxErrInvalid;
    }
  }
  TcpSetSockOps(kTcpKindKovu, &kSockOps);
  qx_hooks_register(&kDumpHook, 1);
  affinity_back.armed = false;
  if (sched_setaffinity(0, sizeof(saved), &saved) != 0) {
    QX_LOG(kQxLogError, "failed to recover the main thread cpu affinity.<errno:%u>\n", static_cast<unsigned>(errno));
    ExitCtx(ctx);
    return kQxErrInvalid;
  }
  QX_LOG(kQxLogInfo, "kovu context init successfully.<kovu_wrk_priv:%p>\n", static_cast<void*>(cp->wrk));
  return 0;
}

void ExitCtx(qx_ctx* ctx) {
  KovuCtxPriv* cp = CtxPriv(ctx);
  if (cp == nullptr) {
    return;
  }
  for (int w = 0; w < cp->worker_num; ++w) {
    KovuWrkPriv* p = &cp->wrk[w];
    PosixRunThreadMsgs(p);
    FreePendingNow(p);
    qx_ring_free(p->msg_ring);
    p->msg_ring = nullptr;
    for (TcpLink* l = p->retry_list.next; l != &p->retry_list;) {
      auto* req = reinterpret_cast<TcpConnReq_t*>(l);
      l = l->next;
      delete req;
    }
    TcpListInit(&p->retry_list);
    if (p->sock_ctx != nullptr) {
      LcoreScope lcore(p);
      RunStackOnce(p);
    }
  }
  // The stack lets go of a context's streams over some runs.
  int left = 0;
  for (int w = 0; w < cp->worker_num; ++w) {
    left += cp->wrk[w].sock_ctx != nullptr ? 1 : 0;
  }
  for (int visits = 0; left > 0 && visits < kLeakVisits;) {
    for (int w = 0; w < cp->worker_num && visits < kLeakVisits; ++w) {
      KovuWrkPriv* p = &cp->wrk[w];
      if (p->sock_ctx == nullptr) {
        continue;
      }
      ++visits;
      LcoreScope lcore(p);
      us::sock_run_stack(p->sock_lib, p->sock_ctx);
      if (us::check_sock_res_leak(p->sock_lib, p->sock_ctx) == 0) {
        us::destroy_sock_context(p->sock_lib, p->sock_ctx);
        p->sock_ctx = nullptr;
        --left;
      }
    }
  }
  for (int w = 0; w < cp->worker_num; ++w) {
    ctx->workers[w].priv[kQxPrivKovuTcp] = nullptr;
  }
  us::sock_library_fini(cp->lib);
  delete[] cp->wrk;
  qx_hooks_deregister(&kDumpHook, 1);
  FreeCtxPriv(ctx, cp);
  QX_LOG(kQxLogInfo, "kovu context exit successfully.\n");
}

int CreateSockCtx(qx_worker* worker, WorkerInitOptions* opts) {
  qx_ctx* ctx = get_qx_ctx();
  KovuWrkPriv* p = Priv(worker);
  if (ctx == nullptr || p == nullptr || opts == nullptr) {
    QX_LOG(kQxLogError, "Invalid entry parameter.<%p,%p>\n", static_cast<void*>(worker), static_cast<void*>(opts));
    return kQxErrNotInit;
  }
  cpu_set_t aff;
  CPU_ZERO(&aff);
  int cpu = -1;
  if (sched_getaffinity(0, sizeof(aff), &aff) == 0) {
    for (int c = 0; c < kCpuBits && cpu < 0; ++c) {
      cpu = CPU_ISSET(c, &aff) ? c : -1;
    }
  }
  unsigned origin = RTE_PER_LCORE(_lcore_id);
  if (cpu < 0) {
    QX_LOG(kQxLogError, "kovu work id %u doesn't bind any core.\n", worker->id);
    return 0;
  }
  if (!CPU_ISSET(cpu, &p->cpu_set)) {
    QX_LOG(kQxLogError, "kovu work id %u isn't bind the valid core <%u>.\n", worker->id, static_cast<unsigned>(cpu));
    return 0;
  }
  p->bound_cpu = static_cast<uint16_t>(cpu);
  RTE_PER_LCORE(_lcore_id) = static_cast<unsigned>(cpu);
  // A worker started again after a failed start keeps the context it has:
  // the stack takes one per CPU.
  if (p->sock_ctx == nullptr) {
    p->sock_ctx = us::create_sock_context(p->sock_lib, cpu);
  }
  if (p->sock_ctx == nullptr) {
    QX_LOG(kQxLogError, "Failed to create kovu mctx for wrk %u cpu %u.\n", worker->id, static_cast<unsigned>(cpu));
    p->bound_cpu = kKovuNoCpu;
    RTE_PER_LCORE(_lcore_id) = origin;
    return kQxErrStartListen;
  }
  for (int d = 0; d < ctx->domain_num; ++d) {
    if (ctx->domains[d].priority == 0 && ctx->domains[d].service_type == 2) {
      p->srv_domain = static_cast<uint8_t>(d);
    }
    if (ctx->domains[d].priority == 0 && ctx->domains[d].service_type == 1) {
      p->cli_domain = static_cast<uint8_t>(d);
    }
    if (ctx->domains[d].priority == 0) {
      Reserve(ctx, p, d);
    }
  }
  QX_LOG(kQxLogInfo, "kovu wrk %u cpu %u<origin_cpu:%u> context create ok, reserve %d wrs.\n", worker->id,
         static_cast<unsigned>(p->bound_cpu), origin, static_cast<int>(ReserveCount(p)));
  if ((opts->service_type_mask & kServerBit) == 0) {
    return 0;
  }
  int ret = CreateListen(ctx, worker, p);
  if (ret != 0) {
    TcpReleaseDescriptors(ctx, p);
  }
  return ret;
}

void DestroySockCtx(qx_worker* worker) {
  qx_ctx* ctx = get_qx_ctx();
  KovuWrkPriv* p = Priv(worker);
  if (ctx == nullptr || p == nullptr) {
    QX_LOG(kQxLogError, "Invalid entry parameter.<%p>\n", static_cast<void*>(worker));
    return;
  }
  LcoreScope lcore(p);
  PosixRunThreadMsgs(p);
  RunStackOnce(p);
  CloseListeners(p);
  if (p->listen_port != 0) {
    us::sock_release_tcp_port(p->sock_lib, p->sock_ctx, p->listen_port);
    p->listen_port = 0;
  }
  for (int d = 0; d < kQxMaxDomains; ++d) {
    if (p->sock_group[d] != nullptr) {
      KovuPollSockGroup(ctx, worker, d, nullptr, kPollEvents);
      us::sock_group_close(p->sock_group[d]);
      p->sock_group[d] = nullptr;
    }
  }
  QX_LOG(kQxLogInfo, "kovu wrk %u inflight %d wrs,drop them.\n", worker->id, static_cast<int>(p->inflight_cnt.load()));
  TcpReleaseDescriptors(ctx, p);
}

void* CreateChannel(qx_ctx* ctx, qx_device*, qx_ep* ep, int domain, int primary) {
  if (ctx == nullptr || ep == nullptr) {
    QX_LOG(kQxLogError, "Invalid entry parameter.<%p,%p>\n", static_cast<void*>(ctx), static_cast<void*>(ep));
    return nullptr;
  }
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  int ret = ServerSide(ep) ? ::getpeername(ep->fd, reinterpret_cast<sockaddr*>(&a), &len)
                           : ::getsockname(ep->fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (ret != 0) {
    QX_LOG(kQxLogError, "failed to get the ep %p ctrl conn source port.<ret=%d,errno=%d>\n", static_cast<void*>(ep),
           ret, errno);
    return nullptr;
  }
  std::atomic_ref<uint16_t>(ep->ep_id).store(ntohs(a.sin_port), std::memory_order_release);
  if (ServerSide(ep)) {
    return ep;
  }
  if (EpClosing(ep)) {
    return nullptr;
  }
  for (int w = 0; w < ctx->worker_num; ++w) {
    auto* req = new (std::nothrow) TcpConnReq_t;
    if (req == nullptr) {
      QX_LOG(kQxLogError, "failed to alloc msg memory.\n");
      return nullptr;
    }
    req->ctx = ctx;
    req->ep = ep;
    req->local_wrk = static_cast<uint16_t>(w);
    req->domain = static_cast<uint8_t>(domain);
    req->primary = static_cast<uint8_t>(primary);
    PostFullConn(req);
  }
  return ep;
}

void DestroyChannelSlot(qx_ctx* ctx, qx_channel* channel) { KovuDestroyChannel(ctx, channel); }

// The reconnect of a closed client channel: now when its last connect is
// a second old, else from the retry list.
void Reconnect(qx_ctx* ctx, KovuWrkPriv* p, TcpChannel* ch) {
  qx_ep* ep = ch->ep;
  uint16_t before = ch->retry;
  if (before >= kTcpMaxRetry) {
    if (qx_post_call(ctx, &PosixEnableEpCheckKeepalive, ep, 0) != 0) {
      PosixEnableEpCheckKeepalive(ep, 0);
    }
    return;
  }
  auto* req = new (std::nothrow) TcpConnReq_t;
  if (req == nullptr) {
    return;
  }
  req->ctx = ctx;
  req->ep = ep;
  req->dev = ch->dev;
  req->conn_start = ch->conn_start;
  req->retry = static_cast<uint16_t>(before + 1);
  req->local_wrk = ch->local_wrk;
  req->domain = ch->domain_id;
  req->primary = ch->primary;
  // The entry index of the remote worker: its id in the peer's part.
  req->remote_wrk = ch->remote_wrk;
  if (MsSince(ch->conn_start) >= kTcpReconnectMs) {
    ConnectIoChannel(req);
    return;
  }
  TcpListAppend(&p->retry_list, &req->link);
}

}  // namespace kovu_tcp

using namespace kovu_tcp;  // NOLINT: this file's helpers

int KovuSendMessage(qx_ctx* ctx, qx_worker* worker, qx_channel* channel, qx_tx_desc* tx_desc, BufVectorT* bufs,
                    Mode* mode) {
  if (ctx == nullptr || channel == nullptr || bufs == nullptr) {
    QX_LOG(kQxLogError, "Invalid entry parameter.<%p,%p,%p,%p>\n", static_cast<void*>(ctx), static_cast<void*>(worker),
           static_cast<void*>(channel), static_cast<void*>(bufs));
    return kQxErrNotInit;
  }
  auto* ch = static_cast<KovuChannel*>(channel);
  if ((ch->tcp_flags & kTcpClosing) != 0) {
    return kQxErrChClosing;
  }
  KovuWrkPriv* p = Priv(worker);
  if (p == nullptr) {
    return kQxErrNotInit;
  }
  LcoreScope lcore(p);
  if ((ch->tcp_flags & kTcpConnected) == 0 && ch->sock != nullptr) {
    RunStackOnce(p);
    if (us::sock_is_connected(static_cast<us::sock*>(ch->sock))) {
      MarkConnected(ch, false);
    }
  }
  if (ch->tx_pending > kTcpMaxPending) {
    TcpFlushSend(ctx, p);
    return kQxErrKovuSendFull;
  }
  if (mode == nullptr) {
    QX_LOG(kQxLogError, "kovu build send msg failed.\n");
    return kQxErrKovuSendFull;
  }
  return TcpPostSend(ctx, worker, channel, tx_desc, bufs, mode);
}

int KovuRunStack(qx_ctx* ctx, qx_worker* worker, int, void*, int) {
  KovuWrkPriv* p = Priv(worker);
  if (ctx == nullptr || !HasStack(p)) {
    return 0;
  }
  LcoreScope lcore(p);
  for (TcpLink* l = p->retry_list.next; l != &p->retry_list;) {
    auto* req = reinterpret_cast<TcpConnReq_t*>(l);
    l = l->next;
    if (req->poll_count++ <= kTcpRetryPolls) {
      continue;
    }
    if (MsSince(req->conn_start) < kTcpReconnectMs) {
      req->poll_count = 0;
      continue;
    }
    TcpListUnlink(&req->link);
    ConnectIoChannel(req);
  }
  us::sock_run_stack(p->sock_lib, p->sock_ctx);
  for (TcpLink* l = p->pending_list.next; l != &p->pending_list;) {
    KovuChannel* ch = static_cast<PendingLink*>(l)->ch;
    l = l->next;
    if ((ch->tcp_flags & kTcpConnected) != 0) {
      continue;
    }
    if (us::sock_is_connected(static_cast<us::sock*>(ch->sock))) {
      MarkConnected(ch, true);
    }
  }
  if (p->free_pending != nullptr) {
    RetryPendingFrees(ctx, p);
  }
  return 0;
}

int KovuThreadMsgRunBatch(qx_ctx* ctx, qx_worker* worker, int, void*, int) {
  KovuWrkPriv* p = Priv(worker);
  if (ctx == nullptr || p == nullptr) {
    return kQxErrNotInit;
  }
  LcoreScope lcore(p);
  PosixRunThreadMsgs(p);
  return 0;
}

int KovuPollSockGroup(qx_ctx* ctx, qx_worker* worker, int domain, void*, int budget) {
  if (ctx == nullptr || worker == nullptr || domain < 0 || domain >= kQxMaxDomains ||
      ctx->domains[domain].priority == 1) {
    return 0;
  }
  KovuWrkPriv* p = Priv(worker);
  if (!HasStack(p) || p->sock_group[domain] == nullptr) {
    return 0;
  }
  LcoreScope lcore(p);
  TcpFlushSend(ctx, p);
  TcpSendDone(ctx, worker, p);
  us::stack_epoll_event events[kPollEvents];
  int n = us::sock_group_impl_poll(p->sock_group[domain], kPollEvents, events);
  for (int i = 0; i < n; ++i) {
    auto* s = reinterpret_cast<us::sock*>(static_cast<uintptr_t>(events[i].data));
    void** slot = us::sock_get_app_argaddr(s);
    auto* ch = slot != nullptr ? static_cast<TcpChannel*>(*slot) : nullptr;
    if (ch == nullptr) {
      continue;
    }
    uint32_t ev = events[i].events;
    bool listening = (ch->tcp_flags & kTcpListening) != 0;
    if (!listening && (ch->sock == nullptr || (ch->tcp_flags & kTcpClosing) != 0)) {
      continue;  // closed by an earlier event of this batch
    }
    if ((ev & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) != 0) {
      if (listening) {
        QX_LOG(kQxLogError, "listen kovu sock detect error.<events[%d].events:0x%x>\n", i, ev);
        continue;
      }
      // What is still readable goes to the endpoint first.
      if ((ev & EPOLLIN) != 0) {
        TcpReadSockData(ctx, worker, p, ch, domain);
        if (ch->sock == nullptr || (ch->tcp_flags & kTcpClosing) != 0) {
          continue;
        }
      }
      if ((ch->tcp_flags & kTcpCloseLogged) == 0) {
        ch->tcp_flags |= kTcpCloseLogged;
        print_ep_ip(ch->ep, "kovu io sock %p:%p,need to close.<events[%d].events:0x%x>\n", static_cast<void*>(ch),
                    ch->sock, i, ev);
      }
      KovuCloseChannel(ctx, ch);
    } else if (listening) {
      AcceptChannel(ctx, worker, p, ch, domain);
    } else if ((ev & EPOLLIN) != 0) {
      TcpReadSockData(ctx, worker, p, ch, domain);
    } else {
      QX_LOG(kQxLogDebug, "other msg detected,num_events:%d, idx:%d, sock:%p\n", n, i, static_cast<void*>(s));
    }
  }
  return TcpDeliverReady(ctx, worker, p, domain, budget);
}

void KovuCloseChannel(qx_ctx* ctx, TcpChannel* tch) {
  auto* ch = static_cast<KovuChannel*>(tch);
  KovuWrkPriv* p = ctx != nullptr && ch->local_wrk < ctx->worker_num ? Priv(&ctx->workers[ch->local_wrk]) : nullptr;
  uint8_t st = ch->state.load(std::memory_order_acquire);
  if (st == kQxChStateDisconnected || st == kQxChStateClosed || (ch->tcp_flags & kTcpClosing) != 0 || p == nullptr) {
    if (p != nullptr) {
      LcoreScope lcore(p);
      RunStackOnce(p);
    }
    return;
  }
  qx_worker* worker = &ctx->workers[ch->local_wrk];
  ch->tcp_flags |= kTcpClosing;
  LcoreScope lcore(p);
  TcpListUnlink(&ch->pending);
  SetState(ch, kQxChStateDisconnected);
  qx_ep* ep = ch->ep;
  bool may_reconnect = false;
  if (ep != nullptr) {
    may_reconnect = !EpClosing(ep) && std::atomic_ref<uint8_t>(ch->destroyed).load(std::memory_order_relaxed) == 0;
    if (ch->sock != nullptr && (ch->tcp_flags & kTcpInLbCache) != 0) {
      PosixLbCacheUpdate(ch, 0);
      ch->tcp_flags &= static_cast<uint16_t>(~kTcpInLbCache);
    }
  }
  TcpDrainChannel(ctx, worker, p, ch);
  if (may_reconnect && ch->dev != nullptr && !ServerSide(ep) &&
      ep->state.load(std::memory_order_acquire) == kQxEpStateConnected) {
    Reconnect(ctx, p, ch);
  }
  if (ch->sock != nullptr) {
    p->tcp_flow_cnt.fetch_sub(1, std::memory_order_relaxed);
    if (p->sock_group[ch->domain_id % kQxMaxDomains] != nullptr) {
      us::sock_group_remove_sock(p->sock_group[ch->domain_id % kQxMaxDomains], static_cast<us::sock*>(ch->sock));
    }
    us::sock_close(static_cast<us::sock*>(ch->sock));
    ch->sock = nullptr;
    delete[] ch->rx_iov;
    delete[] ch->rx_iov_orig;
    ch->rx_iov = ch->rx_iov_orig = nullptr;
  }
  RunStackOnce(p);
  QX_LOG_COUNTED(ctx, kTcpLogWindowUs, kTcpLogLines, kQxLogInfo,
                 "kovu ch %p in lwrk %u rwork %u is closed.<ep:%p,snd_error_cnt:%u;recvIO:%u,returnIO %u,sndIO:%u,"
                 "tcp_flow_cnt:%u,borrow wr:%u,inflight wr:%u>\n",
                 static_cast<void*>(ch), ch->local_wrk, ch->remote_wrk, static_cast<void*>(ep), ch->snd_error_cnt,
                 static_cast<unsigned>(ch->recv_io.load()), static_cast<unsigned>(ch->return_io.load()),
                 static_cast<unsigned>(ch->snd_io), p->tcp_flow_cnt.load(), p->borrow_wr_cnt.load(),
                 static_cast<unsigned>(p->inflight_cnt.load()));
  PostChList(ctx, ch, 0);
}

int KovuDestroyChannel(qx_ctx* ctx, qx_channel* channel) {
  if (channel == nullptr) {
    return kQxErrNotInit;
  }
  auto* ch = static_cast<KovuChannel*>(channel);
  uint8_t st = ch->state.load(std::memory_order_acquire);
  if (st == kQxChStateDisconnected || st == kQxChStateClosed) {
    return 0;
  }
  std::atomic_ref<uint8_t>(ch->destroyed).store(1, std::memory_order_relaxed);
  if (ctx == nullptr || ch->local_wrk >= ctx->worker_num || Priv(&ctx->workers[ch->local_wrk]) == nullptr) {
    QX_LOG(kQxLogError, "failed to close kovu ch(%p), cur wrk:%u, sock wrk:%p.\n", static_cast<void*>(ch),
           get_wrk_idx(), static_cast<void*>(nullptr));
    return kQxErrKovuNoWorker;
  }
  qx_worker* w = &ctx->workers[ch->local_wrk];
  if (Started(w) && get_wrk_idx() != ch->local_wrk) {
    return PostClose(ctx, ch);
  }
  KovuCloseChannel(ctx, ch);
  return 0;
}

int KovuSetupMsg(qx_ctx* ctx, int flag, void* out, void* target) {
  if (out == nullptr || target == nullptr || ctx == nullptr) {
    QX_LOG(kQxLogError, "Invalid entry parameter.<%p,%p>\n", out, target);
    return kQxErrNotInit;
  }
  if (flag != 0) {
    return 0;
  }
  auto* ep = static_cast<qx_ep*>(target);
  if (!ServerSide(ep) && (ep->flags.load(std::memory_order_acquire) & kQxEpSameIp) != 0) {
    // A peer on this host is reached through the kernel.
    ep->transport_type = kQxTransportPosix;
    return 0;
  }
  // Both sides announce: the accepting side checks accepted channels
  // against the device addresses the opener lists.
  auto* msg = static_cast<uint8_t*>(out);
  std::memset(msg, 0, kTcpLbMsgLen);
  msg[0] = ep->transport_type;
  PutLe16(msg + 2, static_cast<uint16_t>(kTcpLbMsgLen));
  for (int d = 0; d < ctx->device_num && d < kQxMaxDevices; ++d) {
    std::memcpy(msg + kTcpLbDevOff + d * 16, ctx->devices[d].addr, 16);
  }
  for (int w = 0; w < ctx->worker_num && w < kQxMaxWorkers; ++w) {
    uint8_t* e = msg + kTcpLbWorkerOff + w * kTcpLbWorkerLen;
    KovuWrkPriv* p = Priv(&ctx->workers[w]);
    PutLe16(e, p != nullptr ? p->listen_port : 0);
    PutLe16(e + 2, static_cast<uint16_t>(w));
    // A worker without listener takes no connects.
    uint16_t service = ctx->workers[w].service_type_mask;
    if (p == nullptr || p->listen_port == 0) {
      service = static_cast<uint16_t>(service & ~kServerBit);
    }
    PutLe16(e + 4, service);
  }
  return static_cast<int>(kTcpLbMsgLen);
}

int KovuPostThreadMsg(qx_worker* worker, void (*fn)(void*), void* arg) {
  KovuWrkPriv* p = Priv(worker);
  if (p == nullptr) {
    return kQxErrNotInit;
  }
  if (p->msg_ring == nullptr) {
    return -1;
  }
  auto* m = new (std::nothrow) TcpThreadMsg_t{fn, arg};
  if (m == nullptr) {
    return kQxErrNoMemory;
  }
  if (qx_ring_enqueue(p->msg_ring, m) != 0) {
    delete m;
    return 0;
  }
  return 1;
}

bool KovuCoreOption(const char* corelist, std::vector<std::string>* args, std::vector<int>* cpus) {
  if (corelist == nullptr) {
    return false;
  }
  std::string text = corelist;
  std::vector<int> found;
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    std::string list = text.substr(1, text.size() - 2);
    if (!ParseList(list, &found)) {
      return false;
    }
    args->push_back("-l");
    args->push_back(list);
  } else {
    std::string digits =
        text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? text.substr(2) : text;
    if (!AllHex(digits)) {
      return false;
    }
    // The mask names the CPUs of its set bits, lowest digit last.
    int bit = 0;
    for (size_t i = digits.size(); i-- > 0;) {
      int v = std::isdigit(static_cast<unsigned char>(digits[i])) != 0
                  ? digits[i] - '0'
                  : std::tolower(static_cast<unsigned char>(digits[i])) - 'a' + 10;
      for (int b = 0; b < 4; ++b, ++bit) {
        if ((v & (1 << b)) != 0) {
          if (bit >= kCpuBits) {
            return false;
          }
          found.push_back(bit);
        }
      }
    }
    if (found.empty()) {
      return false;
    }
    args->push_back("-c");
    args->push_back(text);
  }
  *cpus = found;
  return true;
}

int KovuMinIommuWidth() {
  std::string root;
  {
    std::lock_guard<std::mutex> lock(g_hooks_mu);
    root = g_sys_root + "/devices/virtual/iommu";
  }
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) {
    return 0;
  }
  int min = 0;
  while (dirent* e = ::readdir(dir)) {
    if (std::strncmp(e->d_name, "dmar", 4) != 0) {
      continue;
    }
    std::ifstream in(root + "/" + e->d_name + "/intel-iommu/cap");
    std::string line;
    if (!std::getline(in, line)) {
      continue;
    }
    uint64_t cap = std::strtoull(line.c_str(), nullptr, 16);
    int width = static_cast<int>(((cap >> 16) & 0x3f) + 1);
    min = min == 0 || width < min ? width : min;
  }
  ::closedir(dir);
  return min;
}

bool KovuEalArgs(const char* corelist, const std::string& allow, bool noiommu, int pid, std::vector<std::string>* out) {
  std::vector<std::string> core;
  std::vector<int> cpus;
  if (!KovuCoreOption(corelist, &core, &cpus)) {
    return false;
  }
  out->clear();
  out->push_back("kovu");
  out->push_back("--no-shconf");
  out->insert(out->end(), core.begin(), core.end());
  size_t at = 0;
  while (at < allow.size()) {
    size_t comma = allow.find(',', at);
    std::string entry = allow.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    if (!entry.empty()) {
      out->push_back("--allow=" + entry);
    }
    if (comma == std::string::npos) {
      break;
    }
    at = comma + 1;
  }
  out->push_back("--log-level=lib.eal:6");
  out->push_back("--log-level=lib.cryptodev:5");
  out->push_back("--log-level=user1:6");
  if (noiommu) {
    out->push_back("--iova-mode=pa");
  }
  int width = KovuMinIommuWidth();
  if (width < kIommuPaBelow) {
    out->push_back("--iova-mode=pa");
  }
  char base[32];
  std::snprintf(base, sizeof(base), "--base-virtaddr=0x%lx", 0x2000000000UL);
  out->push_back(base);
  out->push_back("--match-allocations");
  out->push_back("--file-prefix=kovu_pid" + std::to_string(pid));
  return true;
}

namespace kovu_tcp {

bool RealBusInfo(const char* ifname, char* bus, int len) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  ethtool_drvinfo info{};
  info.cmd = ETHTOOL_GDRVINFO;
  ifreq req{};
  std::snprintf(req.ifr_name, sizeof(req.ifr_name), "%s", ifname);
  req.ifr_data = reinterpret_cast<char*>(&info);
  bool ok = ::ioctl(fd, SIOCETHTOOL, &req) == 0;
  ::close(fd);
  if (ok) {
    std::snprintf(bus, static_cast<size_t>(len), "%s", info.bus_info);
  }
  return ok;
}

bool BusInfo(const char* ifname, std::string* out) {
  char bus[64] = {};
  bool ok = g_platform.if_bus_info != nullptr ? g_platform.if_bus_info(ifname, bus, sizeof(bus))
                                              : RealBusInfo(ifname, bus, sizeof(bus));
  *out = ok ? bus : "";
  return ok;
}

// Interfaces holding an address, by name (a VLAN interface stands for its
// parent), with their flags.
std::vector<std::pair<std::string, short>> InterfacesOf(uint32_t ip) {
  std::vector<std::pair<std::string, short>> found;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return found;
  }
  ifreq reqs[32];
  ifconf conf{};
  conf.ifc_len = sizeof(reqs);
  conf.ifc_req = reqs;
  if (::ioctl(fd, SIOCGIFCONF, &conf) != 0) {
    QX_LOG(kQxLogError, "failed to set SIOCGIFCONF by ioctl.\n");
    ::close(fd);
    return found;
  }
  int n = conf.ifc_len / static_cast<int>(sizeof(ifreq));
  for (int i = 0; i < n; ++i) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&reqs[i].ifr_addr);
    if (sin->sin_addr.s_addr != ip) {
      continue;
    }
    std::string name = reqs[i].ifr_name;
    name = name.substr(0, name.find('.'));
    ifreq fr{};
    std::snprintf(fr.ifr_name, sizeof(fr.ifr_name), "%s", name.c_str());
    short flags = ::ioctl(fd, SIOCGIFFLAGS, &fr) == 0 ? fr.ifr_flags : 0;
    found.emplace_back(name, flags);
  }
  ::close(fd);
  return found;
}

std::vector<std::string> RdmaPciAddrs(const std::string& sys) {
  std::vector<std::string> out;
  std::string root = sys + "/class/infiniband";
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) {
    return out;
  }
  while (dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) {
      continue;
    }
    char link[1024] = {};
    ssize_t n = ::readlink((root + "/" + e->d_name + "/device").c_str(), link, sizeof(link) - 1);
    if (n <= 0) {
      continue;
    }
    // The device's own name is its PCI address (the link's last part:
    // the parts before may hold "0000:" of a bridge).
    const char* slash = std::strrchr(link, '/');
    const char* at = std::strstr(slash != nullptr ? slash : link, "0000:");
    if (at != nullptr && std::find(out.begin(), out.end(), at) == out.end()) {
      out.emplace_back(at);
    }
  }
  ::closedir(dir);
  return out;
}

// The slaves a bonding master lists, at most 16; false without its file.
bool BondSlaves(const std::string& proc, const std::string& master, std::vector<std::string>* slaves) {
  std::ifstream in(proc + "/net/bonding/" + master);
  if (!in) {
    QX_LOG(kQxLogError, "failed to open the file about bond configure.<%s>\n", master.c_str());
    return false;
  }
  std::string line;
  while (std::getline(in, line) && slaves->size() < 16) {
    size_t at = line.find("Interface:");
    if (at == std::string::npos) {
      continue;
    }
    std::string name = line.substr(at + 10);
    name.erase(0, name.find_first_not_of(" \t"));
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r' || name.back() == ' ')) {
      name.pop_back();
    }
    if (!name.empty()) {
      slaves->push_back(name);
    }
  }
  return true;
}

}  // namespace kovu_tcp

std::string KovuGetBdfByIp(const std::vector<uint32_t>& ips) {
  std::string sys;
  std::string proc;
  {
    std::lock_guard<std::mutex> lock(g_hooks_mu);
    sys = g_sys_root;
    proc = g_proc_root;
  }
  std::vector<std::string> rdma = RdmaPciAddrs(sys);
  std::vector<std::string> list;
  // The list holds at most 33 characters a device, less one.
  const size_t room = ips.size() * 33 - (ips.empty() ? 0 : 1);
  size_t used = 0;
  auto append = [&](const std::string& bus) {
    // An interface without bus information has nothing to allow.
    if (bus.empty() || bus == "N/A" || std::find(list.begin(), list.end(), bus) != list.end() ||
        used + bus.size() + 1 > room) {
      return;
    }
    list.push_back(bus);
    used += bus.size() + 1;
  };
  for (uint32_t ip : ips) {
    auto ifs = g_platform.if_of_ip != nullptr ? g_platform.if_of_ip(ip) : InterfacesOf(ip);
    for (const auto& [name, flags] : ifs) {
      if ((flags & IFF_MASTER) != 0) {
        std::vector<std::string> slaves;
        if (!BondSlaves(proc, name, &slaves)) {
          break;
        }
        for (const std::string& s : slaves) {
          std::string bus;
          if (BusInfo(s.c_str(), &bus) && std::find(rdma.begin(), rdma.end(), bus) != rdma.end()) {
            append(bus);
          }
        }
        continue;
      }
      std::string bus;
      if (BusInfo(name.c_str(), &bus)) {
        append(bus);
      }
    }
  }
  std::string out;
  for (const std::string& b : list) {
    out += b + ",";
  }
  return out;
}

void KovuSetPlatform(const KovuPlatform* platform) { g_platform = platform != nullptr ? *platform : KovuPlatform{}; }

void KovuSetConfDir(const char* dir) {
  std::lock_guard<std::mutex> lock(g_hooks_mu);
  g_conf_dir = dir != nullptr ? dir : "/etc/tolm/kovu";
}

void KovuSetSysRoots(const char* sys, const char* proc) {
  std::lock_guard<std::mutex> lock(g_hooks_mu);
  g_sys_root = sys != nullptr ? sys : "/sys";
  g_proc_root = proc != nullptr ? proc : "/proc";
}

void KovuSetSockImpl(const char* name) {
  std::lock_guard<std::mutex> lock(g_hooks_mu);
  g_impl_name = name != nullptr ? name : "wytcp";
}

void KovuSetClock(void (*now)(timespec* out)) { g_clock = now; }

TcpChannel* KovuNewChannel(qx_ctx* ctx, uint16_t worker) {
  auto* ch = new KovuChannel;
  ch->kind = kTcpKindKovu;
  ch->local_wrk = worker;
  ch->transport = ctx->transports[kQxTransportKovu];
  ch->transport_type = kQxTransportKovu;
  ch->hdr_wptr = ch->hdr_buf;
  return ch;
}

std::vector<std::string> KovuLastEalArgs() {
  std::lock_guard<std::mutex> lock(g_hooks_mu);
  return g_last_eal;
}

namespace kovu_tcp {

const qx_transport_ops kKovuOps = [] {
  qx_transport_ops t;
  t.type = kQxTransportKovu;
  t.post_send = &KovuSendMessage;
  t.return_rx = &TcpReturnRx;
  t.create_channel = &CreateChannel;
  t.destroy_channel = &DestroyChannelSlot;
  t.setup_msg = &KovuSetupMsg;
  t.process_msg = &PosixProcessMsg;
  t.init_ctx = &InitCtx;
  t.clean_ctx = &ExitCtx;
  t.reg_mr = [](qx_ctx*, qx_mr*) { return 0; };
  t.dereg_mr = [](qx_ctx*, qx_mr*) {};
  // The kernel transport's states: the same moves.
  t.transfer_ch_state = [](qx_channel* channel, int event, void* arg) {
    return get_posix_tcp_transport()->transfer_ch_state(channel, event, arg);
  };
  t.create_sock_ctx = &CreateSockCtx;
  t.destroy_sock_ctx = &DestroySockCtx;
  t.pick_channel = &PosixPickChannel;
  return t;
}();

}  // namespace kovu_tcp

const qx_transport_ops* get_kovu_tcp_transport() { return &kovu_tcp::kKovuOps; }

void qx_install_kovu_tcp_transport() {
  qx_install_transport(kQxTransportKovu, &kovu_tcp::kKovuOps);
  QxCoreTable core = qx_core();
  core.kovu_run_stack = &KovuRunStack;
  core.kovu_poll_sock_group = &KovuPollSockGroup;
  core.kovu_thread_msg_run_batch = &KovuThreadMsgRunBatch;
  qx_install_core(&core);
}

}  // namespace zelbo::tolm::network::transport
