#include "network/transport/posix_tcp_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "common/server_address.h"
#include "network/transport/connection.h"
#include "network/transport/hook.h"
#include "network/transport/load_balancer.h"
#include "network/transport/log.h"
#include "network/transport/log_limit.h"
#include "network/transport/rcu.h"
#include "network/transport/ring.h"

namespace zelbo::tolm::network::transport {
namespace posix_tcp {

constexpr uint16_t kDefaultFirstPort = 65408;
constexpr uint16_t kDefaultLastPort = 65535;
constexpr int kEpollEvents = 128;
constexpr uint32_t kMsgRing = 4096;
constexpr int kMsgBatch = 64;
constexpr int kServerBit = 2;

std::string g_route_file = "/proc/net/route";
uint16_t g_first_port = kDefaultFirstPort;
uint16_t g_last_port = kDefaultLastPort;
bool g_ports_set = false;  // by PosixSetListenPortRange: the setting is not read
void (*g_clock)(timespec*) = nullptr;

// The context's part: the cursor over the source devices.
struct PosixCtxPriv {
  uint8_t rr_dev = 0;
  TcpWrkPriv_t* wrk = nullptr;
};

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

PosixCtxPriv* CtxPriv(qx_ctx* ctx) {
  qx_transport* t = ctx != nullptr ? ctx->transports[kQxTransportPosix] : nullptr;
  return t != nullptr ? static_cast<PosixCtxPriv*>(t->priv) : nullptr;
}

TcpWrkPriv_t* Priv(const qx_worker* w) {
  return w != nullptr ? static_cast<TcpWrkPriv_t*>(w->priv[kQxPrivKernelTcp]) : nullptr;
}

bool Started(const qx_worker* w) { return (w->flags.load(std::memory_order_acquire) & qx_worker::kInitialised) != 0; }

bool EpClosing(const qx_ep* ep) { return (ep->flags.load(std::memory_order_acquire) & kQxEpClosing) != 0; }

bool ServerSide(const qx_ep* ep) { return ep->listener != nullptr; }

// Deferred work holds bare endpoint pointers: the registry says whether
// the endpoint is still there (it reads no endpoint memory) before it is
// looked at.
bool EpAlive(qx_ctx* ctx, qx_ep* ep) {
  return ctx != nullptr && ep != nullptr && qx_ep_lookup(ctx, reinterpret_cast<uint64_t>(ep)) == ep && !EpClosing(ep);
}

const char* Err(int e) { return std::strerror(e); }

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

uint8_t* RemotePart(qx_ep* ep, int slot) {
  return std::atomic_ref<uint8_t*>(ep->tcp_info[slot]).load(std::memory_order_acquire);
}

// The peer part a channel of the endpoint uses.
uint8_t* ChosenPart(qx_ep* ep, uint8_t primary) {
  return RemotePart(ep, primary != 0 && ep->remote_type == kQxTransportKovu ? 0 : 1);
}

ssize_t SysWritev(TcpChannel* ch, const iovec* iov, int count) {
  msghdr m{};
  m.msg_iov = const_cast<iovec*>(iov);
  m.msg_iovlen = static_cast<size_t>(count);
  // No SIGPIPE from a peer that went away: the error closes the channel.
  return ::sendmsg(ch->fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
}
ssize_t SysRecv(TcpChannel* ch, void* buf, size_t len) { return ::recv(ch->fd, buf, len, 0); }
ssize_t SysReadv(TcpChannel* ch, const iovec* iov, int count) { return ::readv(ch->fd, iov, count); }

int BindFirst(qx_ctx* ctx, qx_worker* worker, TcpWrkPriv_t* priv, TcpChannel* ch, const TcpFrameHdr_t* hdr);
void CloseFromDataPath(qx_ctx* ctx, TcpChannel* ch) { PosixCloseChannel(ctx, ch); }

// Replies due in one poll leave in one write per channel, and one read
// takes every frame the socket holds: the socket calls are most of a small
// request's cost.
const TcpSockOps kSockOps = {&SysWritev, &SysRecv, &SysReadv, &CloseFromDataPath, &BindFirst, kQxPrivKernelTcp,
                             "posix",    IOV_MAX,  true};

int EpollOf(TcpWrkPriv_t* priv, int domain) {
  if (priv->epoll_fd[domain] <= 0) {
    priv->epoll_fd[domain] = ::epoll_create(kEpollEvents);
    if (priv->epoll_fd[domain] < 0) {
      QX_LOG(kQxLogError, "posix failed to create epoll, errno %d.\n", errno);
    }
  }
  return priv->epoll_fd[domain];
}

void EpollSet(TcpChannel* ch, int op, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = ch;
  ::epoll_ctl(ch->epoll_fd, op, ch->fd, &ev);
}

void SetSockOpts(int fd) {
  timeval tv{10, 0};
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

void SetState(TcpChannel* ch, uint8_t to) {
  uint8_t cur = ch->state.load(std::memory_order_acquire);
  while (!ch->state.compare_exchange_weak(cur, to, std::memory_order_acq_rel)) {
  }
  ch->state_since_us = 0;
}

int RunThreadMsgs(TcpWrkPriv_t* priv) {
  if (priv->msg_ring == nullptr) {
    return 0;
  }
  int ran = 0;
  void* batch[kMsgBatch];
  uint32_t n = 0;
  while ((n = qx_ring_dequeue_burst(priv->msg_ring, batch, kMsgBatch)) != 0) {
    for (uint32_t i = 0; i < n; ++i) {
      auto* m = static_cast<TcpThreadMsg_t*>(batch[i]);
      m->fn(m->arg);
      delete m;
      ++ran;
    }
  }
  return ran;
}

// ---- Groups ----

void RebuildDevList(TcpLbGroup_t* g) {
  int k = 0;
  for (int d = 0; d < kTcpGroupDevs; ++d) {
    if ((g->dev_mask & (1u << d)) != 0) {
      g->dev_list[k++] = static_cast<uint16_t>(d);
    }
  }
  for (; k < kTcpGroupDevs; ++k) {
    g->dev_list[k] = 0;
  }
}

// ---- Connection thread side ----

void ChAddOrDelList(void* arg, uint8_t add);

void DeleteChannel(TcpChannel* ch) {
  delete[] ch->rx_iov;
  delete[] ch->rx_iov_orig;
  delete ch;
}

// Or by the last close still queued to the worker (TcpHoldForClose).
void FreeChannel(TcpChannel* ch) {
  if (TcpAskFree(ch)) {
    DeleteChannel(ch);
  }
}

void ReleaseQueuedClose(TcpChannel* ch) {
  if (TcpDropCloseHold(ch)) {
    DeleteChannel(ch);
  }
}

bool ForcedExit(qx_ctx* ctx) {
  return ctx == nullptr || (ctx->conn_state.load(std::memory_order_acquire) &
                            (qx_ctx::kStopRequested | qx_ctx::kConnectionsDestroyed)) != 0;
}

void DelayFreeCh(void* arg) {
  auto* ch = static_cast<TcpChannel*>(arg);
  qx_ctx* ctx = get_qx_ctx();
  uint64_t recv = ch->recv_io.load(std::memory_order_acquire);
  uint64_t ret = ch->return_io.load(std::memory_order_acquire);
  bool forced = ForcedExit(ctx);
  if (recv != ret && !forced) {
    if ((ch->tcp_flags & kTcpFreeLogged) == 0) {
      ch->tcp_flags |= kTcpFreeLogged;
      QX_LOG(kQxLogWarn, "ep 0x%lx posix channel %p recycle wr is not completed, received %llu returned %llu.\n",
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
    QX_LOG(kQxLogInfo, "ep 0x%lx posix channel %p totally free.<recv:%u,return:%u,force_exit:%u>\n",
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
  TcpChannel* ch = req->ch;
  // A close queued before its endpoint was retired (the endpoint without
  // channels, freed after the grace period) runs after that: the channel
  // closes without the endpoint, whose memory may be gone.
  if (ch->ep != nullptr && qx_ep_lookup(req->ctx, reinterpret_cast<uint64_t>(ch->ep)) != ch->ep) {
    ch->ep = nullptr;
  }
  // A channel closed meanwhile is closed or disconnected: this returns.
  PosixCloseChannel(req->ctx, ch);
  delete req;
  ReleaseQueuedClose(ch);
}

void PostClose(qx_ctx* ctx, TcpChannel* ch) { TcpPostClose(ctx, ch, &PosixPostThreadMsg, &AsyncClose, &DeleteChannel); }

void ChAddOrDelList(void* arg, uint8_t add) {
  auto* ch = static_cast<TcpChannel*>(arg);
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
  if (ctx == nullptr || rcu_postpone(ctx, ch->domain_id, &DelayFreeCh, ch) != 0) {
    DelayFreeCh(ch);
  }
}

// From a worker: runs on the connection thread, or here when the thread
// cannot take it (at exit).
void PostChList(qx_ctx* ctx, TcpChannel* ch, uint8_t add) {
  if (ctx != nullptr && qx_post_call(ctx, &ChAddOrDelList, ch, add) == 0) {
    return;
  }
  if (add != 0) {
    return;  // never listed; the close that follows frees it
  }
  // The deferred frees are the connection thread's: try again from the
  // owner's next batch (or at the context's exit).
  TcpWrkPriv_t* priv = ctx != nullptr && ch->local_wrk < ctx->worker_num ? Priv(&ctx->workers[ch->local_wrk]) : nullptr;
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

// At the context's exit, with the connection thread gone.
void FreePendingNow(TcpWrkPriv_t* priv) {
  for (TcpChannel* ch = priv->free_pending; ch != nullptr;) {
    TcpChannel* next = ch->free_next;
    if (ch->on_ep_list != 0 && ch->ep != nullptr) {
      qx_ep_remove_channel(ch->ep, ch);
    }
    FreeChannel(ch);
    ch = next;
  }
  priv->free_pending = nullptr;
}

void EnableKeepaliveCheck(void* arg, uint8_t) {
  auto* ep = static_cast<qx_ep*>(arg);
  if (ep == nullptr) {
    QX_LOG(kQxLogError, "Invalid entry parameter.ep is null\n");
    return;
  }
  ep->flags.fetch_or(kQxEpKeepaliveCheck);
}

// ---- Connecting ----

// The interface holding the address: exact, else a loopback interface
// whose network holds it (127.0.0.2 is local without being listed).
bool InterfaceOf(uint32_t ip_be, char* name, bool* up) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return false;
  }
  const ifaddrs* found = nullptr;
  for (int pass = 0; pass < 2 && found == nullptr; ++pass) {
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) {
        continue;
      }
      uint32_t a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
      uint32_t m =
          i->ifa_netmask != nullptr ? reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr : 0;
      bool hit = pass == 0 ? a == ip_be : (i->ifa_flags & IFF_LOOPBACK) != 0 && (a & m) == (ip_be & m);
      if (hit) {
        found = i;
        break;
      }
    }
  }
  if (found != nullptr) {
    std::snprintf(name, IF_NAMESIZE, "%s", found->ifa_name);
    *up = (found->ifa_flags & IFF_UP) != 0;
  }
  ::freeifaddrs(list);
  return found != nullptr;
}

bool IsLoopbackIf(const char* ifname) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return false;
  }
  bool lo = false;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (std::strcmp(i->ifa_name, ifname) == 0 && (i->ifa_flags & IFF_LOOPBACK) != 0) {
      lo = true;
      break;
    }
  }
  ::freeifaddrs(list);
  return lo;
}

qx_device* FindValidSrcIp(qx_ctx* ctx, qx_device* dev, char* ifname) {
  bool up = false;
  if (dev != nullptr && InterfaceOf(dev->ipv4, ifname, &up) && up) {
    return dev;
  }
  PosixCtxPriv* cp = CtxPriv(ctx);
  if (cp == nullptr) {
    QX_LOG(kQxLogError, "Invalid entry parameter.ctx->priv[QX_PRIV_KERNEL_TCP] is null.\n");
    QX_LOG(kQxLogError, "posix, no link eth port to find.\n");
    return nullptr;
  }
  if (ctx->device_num == 0) {
    QX_LOG(kQxLogError, "posix, no link eth port to find.\n");
    return nullptr;
  }
  qx_device* pick = nullptr;
  for (int tries = 0; tries < ctx->device_num; ++tries) {
    pick = &ctx->devices[cp->rr_dev % ctx->device_num];
    if (ctx->device_num > 1) {
      cp->rr_dev = static_cast<uint8_t>(cp->rr_dev + 1);
    }
    ifname[0] = '\0';
    if (InterfaceOf(pick->ipv4, ifname, &up) && up) {
      break;
    }
  }
  return pick;
}

void EachWrkCreateFullConnCh(qx_ctx* ctx, qx_ep* ep, uint16_t local_wrk, uint8_t domain, uint8_t primary) {
  if (ep == nullptr || EpClosing(ep)) {
    QX_LOG(kQxLogError, "Invalid entry parameter.<%p>\n", static_cast<void*>(ep));
    return;
  }
  const uint8_t* part = ChosenPart(ep, primary);
  int remote = ep->remote_worker_num < kQxMaxWorkers ? ep->remote_worker_num : kQxMaxWorkers;
  for (int i = 0; i < remote; ++i) {
    const uint8_t* e = part != nullptr ? part + (kTcpLbWorkerOff - 4) + i * kTcpLbWorkerLen : nullptr;
    if (e != nullptr && (Le16(e + 4) & kServerBit) == 0) {
      continue;
    }
    if (PosixConnectChannel(ctx, nullptr, ep, i, local_wrk, 0, domain, primary) == nullptr) {
      print_ep_ip(ep, "posix lwrk%u rwrk%d domain %u failed to create channel.\n", local_wrk, i, domain);
    }
  }
}

// Connects run on the worker that will own the channels.
void ConnectOnWorker(void* arg) {
  auto* req = static_cast<TcpConnReq_t*>(arg);
  if (EpAlive(req->ctx, req->ep)) {
    EachWrkCreateFullConnCh(req->ctx, req->ep, req->local_wrk, req->domain, req->primary);
  }
  delete req;
}

void PostFullConn(TcpConnReq_t* req);

void DelayCreateFullConnCh(void* arg) {
  auto* req = static_cast<TcpConnReq_t*>(arg);
  if (req == nullptr) {
    QX_LOG(kQxLogError, "Invalid entry parameter.msg_ctx is null.\n");
    return;
  }
  if (ForcedExit(req->ctx) || !EpAlive(req->ctx, req->ep)) {
    delete req;
    return;
  }
  PostFullConn(req);
}

void PostFullConn(TcpConnReq_t* req) {
  qx_worker* w = &req->ctx->workers[req->local_wrk];
  if (Started(w)) {
    if (PosixPostThreadMsg(w, &ConnectOnWorker, req) == 0) {
      delete req;
    }
    return;
  }
  if (rcu_postpone(req->ctx, req->domain, &DelayCreateFullConnCh, req) != 0) {
    delete req;
  }
}

// ---- Accepted channels ----

// The peer's addresses: its control address and the devices it announced
// in either part (a user-space opener lists its stack addresses). Runs on a
// worker beside the connection thread: the control address is read whole,
// and the device count only once a part is published (the handshake writes
// the count before its parts).
bool PeerAllowed(qx_ep* ep, uint32_t peer_be) {
  if (ep->remote_sin.Addr() == peer_be) {
    return true;
  }
  for (int slot = 0; slot < 2; ++slot) {
    const uint8_t* part = RemotePart(ep, slot);
    if (part == nullptr) {
      continue;
    }
    const int devs = ep->remote_dev_num < kQxMaxDevices ? ep->remote_dev_num : kQxMaxDevices;
    for (int d = 0; d < devs; ++d) {
      uint32_t a = 0;
      std::memcpy(&a, part + (kTcpLbDevOff - 4) + d * 16, 4);
      if (a != 0 && a == peer_be) {
        return true;
      }
    }
  }
  return false;
}

qx_ep* FindServerEp(qx_ctx* ctx, uint16_t ep_id, uint32_t peer_be) {
  qx_conn_ctx* cc = ctx->conn;
  qx_gen_table* t = cc != nullptr ? cc->registry : nullptr;
  if (t == nullptr) {
    return nullptr;
  }
  uint64_t gen = t->generation.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < t->capacity; ++i) {
    const qx_gen_entry& e = t->entries[i];
    if (e.stamp.load(std::memory_order_acquire) < gen) {
      continue;
    }
    auto* ep = static_cast<qx_ep*>(e.value.load(std::memory_order_acquire));
    if (ep == nullptr || !ServerSide(ep) || EpClosing(ep) ||
        std::atomic_ref<uint16_t>(ep->ep_id).load(std::memory_order_relaxed) != ep_id) {
      continue;
    }
    // The port is guessable: only the endpoint's own peer may join it.
    if (PeerAllowed(ep, peer_be)) {
      return ep;
    }
  }
  return nullptr;
}

int BindFirst(qx_ctx* ctx, qx_worker*, TcpWrkPriv_t*, TcpChannel* ch, const TcpFrameHdr_t* hdr) {
  if (hdr->src_worker >= kQxMaxWorkers) {
    return -1;
  }
  sockaddr_in peer{};
  socklen_t len = sizeof(peer);
  if (::getpeername(ch->fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
    return -1;
  }
  qx_ep* ep = FindServerEp(ctx, hdr->ep_id, peer.sin_addr.s_addr);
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
  PostChList(ctx, ch, 1);
  QX_LOG(kQxLogInfo, "posix sock ch %p belong to ep %p dev %p.\n", static_cast<void*>(ch), static_cast<void*>(ep),
         static_cast<void*>(ch->dev));
  return 0;
}

// ---- Listening ----

void CloseListeners(TcpWrkPriv_t* priv) {
  for (TcpChannel*& l : priv->listen_chs) {
    if (l == nullptr) {
      continue;
    }
    if (l->epoll_fd > 0) {
      ::epoll_ctl(l->epoll_fd, EPOLL_CTL_DEL, l->fd, nullptr);
    }
    ::close(l->fd);
    delete l;
    l = nullptr;
  }
  priv->listen_ch = nullptr;
  priv->listen_port = 0;
}

// The ports a listener tries in turn: QX_TCP_LISTEN_PORTS ("FIRST-LAST",
// decimal, 1 to 65535), so that servers sharing an address take ranges of
// their own; without it 65408..65535. False (logged) for a setting that is
// no such range.
bool ListenPorts(uint16_t* first, uint16_t* last) {
  *first = g_first_port;
  *last = g_last_port;
  const char* text = g_ports_set ? nullptr : std::getenv("QX_TCP_LISTEN_PORTS");
  if (text == nullptr) {
    return true;
  }
  if (!common::ParsePortRange(text, first, last)) {
    QX_LOG(kQxLogError, "QX_TCP_LISTEN_PORTS %s is invalid: FIRST-LAST, two port numbers of 1 to 65535.\n", text);
    return false;
  }
  return true;
}

int CreateListen(qx_ctx* ctx, qx_worker* worker, TcpWrkPriv_t* priv) {
  int fds[kQxMaxDevices];
  int n = ctx->device_num;
  uint16_t port = 0;
  uint16_t first_port = 0;
  uint16_t last_port = 0;
  if (!ListenPorts(&first_port, &last_port)) {
    return kQxErrListen;
  }
  for (uint32_t p = first_port; p <= last_port && port == 0; ++p) {
    int k = 0;
    for (; k < n; ++k) {
      fds[k] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fds[k] < 0) {
        int e = errno;
        QX_LOG(kQxLogError, "posix sock create failed.<%d, errno:%s, errno:%u>\n", fds[k], Err(e),
               static_cast<unsigned>(e));
        for (int j = 0; j < k; ++j) {
          ::close(fds[j]);
        }
        return kQxErrListen;
      }
      int one = 1;
      if (::fcntl(fds[k], F_SETFL, ::fcntl(fds[k], F_GETFL) | O_NONBLOCK) != 0 ||
          ::setsockopt(fds[k], SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
        int e = errno;
        QX_LOG(kQxLogError, "failed to set sock O_NONBLOCK mode.<%d, errno:%s, errno:%u>\n", fds[k], Err(e),
               static_cast<unsigned>(e));
        for (int j = 0; j <= k; ++j) {
          ::close(fds[j]);
        }
        return kQxErrListen;
      }
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = ctx->devices[k].ipv4;
      a.sin_port = htons(static_cast<uint16_t>(p));
      if (::bind(fds[k], reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fds[k], 32) != 0) {
        const int e = errno;
        ::close(fds[k]);
        if (e == EADDRNOTAVAIL) {
          // No interface of this host has it (the user-space stack's, beside
          // this transport): the other addresses are listened on.
          fds[k] = -1;
          continue;
        }
        break;
      }
    }
    if (k == n) {
      port = static_cast<uint16_t>(p);
    } else {
      for (int j = 0; j < k; ++j) {
        ::close(fds[j]);
      }
    }
  }
  if (port == 0) {
    int e = errno;
    QX_LOG(kQxLogError, "failed to bind sock because of the listen port exceed range.<port:%d, errno:%s, errno:%u>\n",
           static_cast<int>(last_port) + 1, Err(e), static_cast<unsigned>(e));
    return kQxErrBind;
  }
  if (std::count_if(fds, fds + n, [](int fd) { return fd >= 0; }) == 0) {
    QX_LOG(kQxLogError, "posix wrk %u: no data network address is on an interface of this host.\n", worker->id);
    return kQxErrBind;
  }
  int ep_fd = EpollOf(priv, priv->srv_domain);
  for (int k = 0; k < n; ++k) {
    if (fds[k] < 0) {
      char ip[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &ctx->devices[k].ipv4, ip, sizeof(ip));
      if (worker->id == 0) {
        QX_LOG(kQxLogInfo, "posix: %s is on no interface of this host: not listened on.\n", ip);
      }
      continue;
    }
    auto* l = new (std::nothrow) TcpChannel;
    if (l == nullptr || ep_fd < 0) {
      int e = errno;
      QX_LOG(kQxLogError, "failed to calloc memory for kovu listen sock.<,errno:%s, errno:%u>\n", Err(e),
             static_cast<unsigned>(e));
      delete l;
      for (int j = k; j < n; ++j) {
        ::close(fds[j]);
      }
      CloseListeners(priv);
      return kQxErrNoMemory;
    }
    l->fd = fds[k];
    l->epoll_fd = ep_fd;
    l->domain_id = priv->srv_domain;
    l->local_wrk = worker->id;
    l->kind = kTcpKindPosix;
    l->tcp_flags = kTcpListening;
    l->listen_dev = static_cast<uint8_t>(k);
    l->transport = ctx->transports[kQxTransportPosix];
    l->transport_type = kQxTransportPosix;
    priv->listen_chs[k] = l;
    EpollSet(l, EPOLL_CTL_ADD, EPOLLIN);
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &ctx->devices[k].ipv4, ip, sizeof(ip));
    QX_LOG(kQxLogInfo, "posix sock fd %d<%p> epoll[%d]:%d,successful listening on wrk%u, %s:%u<posix_wrk_priv:%p>.\n",
           l->fd, static_cast<void*>(l), priv->srv_domain, ep_fd, worker->id, ip, port, static_cast<void*>(priv));
  }
  priv->listen_ch = *std::find_if(priv->listen_chs, priv->listen_chs + n, [](TcpChannel* l) { return l != nullptr; });
  priv->listen_port = port;
  return 0;
}

uint32_t ReserveCount(const TcpWrkPriv_t* priv) {
  uint32_t n = 0;
  for (const TcpLocalPool& p : priv->local_pool) {
    n += p.count;
  }
  return n;
}

int DumpWorkerStat(void* a1, void* a2, void* a3, void* a4, void*) {
  auto* worker = static_cast<qx_worker*>(a1);
  auto* out = static_cast<char*>(a2);
  auto* room = static_cast<int*>(a3);
  auto* used = static_cast<int*>(a4);
  TcpWrkPriv_t* priv = Priv(worker);
  if (priv == nullptr || out == nullptr || room == nullptr || *room <= 1) {
    return QX_HOOK_NOT_HANDLED;
  }
  int n = TcpDumpWorker(worker, priv, "posix", out, *room);
  *room -= n;
  if (used != nullptr) {
    *used += n;
  }
  return QX_HOOK_NOT_HANDLED;
}

const qx_hook kDumpHook = {&DumpWorkerStat, QX_HOOK_TYPE_DUMP_WORKER_STAT, 3};

// ---- Table slots ----

int InitCtx(qx_ctx* ctx) {
  auto* cp = new (std::nothrow) PosixCtxPriv;
  if (cp == nullptr) {
    QX_LOG(kQxLogError, "posix failed to calloc ctx_priv.\n");
    return kQxErrNoMemory;
  }
  cp->wrk = new (std::nothrow) TcpWrkPriv_t[ctx->worker_num];
  if (cp->wrk == nullptr) {
    QX_LOG(kQxLogError, "Failed to calloc TcpWrkPriv_t array.\n");
    delete cp;
    return kQxErrNoMemory;
  }
  for (int w = 0; w < ctx->worker_num; ++w) {
    TcpWrkPriv_t* p = &cp->wrk[w];
    TcpPrivInit(p);
    p->msg_ring = qx_ring_create(kMsgRing);
    if (p->msg_ring == nullptr) {
      QX_LOG(kQxLogError, "failed to create msg queue for each work%u.\n", static_cast<unsigned>(w));
      for (int j = 0; j < w; ++j) {
        qx_ring_free(cp->wrk[j].msg_ring);
        ctx->workers[j].priv[kQxPrivKernelTcp] = nullptr;
      }
      delete[] cp->wrk;
      delete cp;
      return kQxErrRing;
    }
    ctx->workers[w].priv[kQxPrivKernelTcp] = p;
  }
  TcpSetSockOps(kTcpKindPosix, &kSockOps);
  qx_hooks_register(&kDumpHook, 1);
  ctx->transports[kQxTransportPosix]->priv = cp;
  QX_LOG(kQxLogInfo, "posix context init successfully.<posix_wrk_priv:%p>\n", static_cast<void*>(cp->wrk));
  return 0;
}

void ExitCtx(qx_ctx* ctx) {
  PosixCtxPriv* cp = CtxPriv(ctx);
  if (cp == nullptr) {
    return;
  }
  for (int w = 0; w < ctx->worker_num; ++w) {
    TcpWrkPriv_t* p = &cp->wrk[w];
    RunThreadMsgs(p);
    FreePendingNow(p);
    qx_ring_free(p->msg_ring);
    p->msg_ring = nullptr;
    for (TcpLink* l = p->retry_list.next; l != &p->retry_list;) {
      auto* req = reinterpret_cast<TcpConnReq_t*>(l);
      l = l->next;
      delete req;
    }
    TcpListInit(&p->retry_list);
    ctx->workers[w].priv[kQxPrivKernelTcp] = nullptr;
  }
  delete[] cp->wrk;
  qx_hooks_deregister(&kDumpHook, 1);
  delete cp;
  ctx->transports[kQxTransportPosix]->priv = nullptr;
  QX_LOG(kQxLogInfo, "posix context exit successfully.\n");
}

int CreateSockCtx(qx_worker* worker, WorkerInitOptions* opts) {
  qx_ctx* ctx = get_qx_ctx();
  TcpWrkPriv_t* priv = Priv(worker);
  if (ctx == nullptr || priv == nullptr) {
    QX_LOG(kQxLogError, "Invalid entry parameter.worker->priv[QX_PRIV_KERNEL_TCP] is null. \n");
    return kQxErrNotInit;
  }
  for (int d = 0; d < ctx->domain_num; ++d) {
    if (ctx->domains[d].priority == 0 && ctx->domains[d].service_type == 2) {
      priv->srv_domain = static_cast<uint8_t>(d);
    }
    if (ctx->domains[d].priority == 0 && ctx->domains[d].service_type == 1) {
      priv->cli_domain = static_cast<uint8_t>(d);
    }
  }
  if (opts == nullptr || (opts->service_type_mask & kServerBit) == 0) {
    QX_LOG(kQxLogInfo, "posix wrk %u context create ok, reserve %d wrs.\n", worker->id,
           static_cast<int>(ReserveCount(priv)));
    return 0;
  }
  int ret = CreateListen(ctx, worker, priv);
  if (ret != 0) {
    QX_LOG(kQxLogError, "posix wrk %u context create failed, reserve %d wrs.\n", worker->id,
           static_cast<int>(ReserveCount(priv)));
    TcpReleaseDescriptors(ctx, priv);
    return ret;
  }
  QX_LOG(kQxLogInfo, "posix wrk %u context create ok, reserve %d wrs.\n", worker->id,
         static_cast<int>(ReserveCount(priv)));
  return 0;
}

void DestroySockCtx(qx_worker* worker) {
  qx_ctx* ctx = get_qx_ctx();
  TcpWrkPriv_t* priv = Priv(worker);
  if (ctx == nullptr || priv == nullptr) {
    return;
  }
  RunThreadMsgs(priv);
  CloseListeners(priv);
  for (int d = 0; d < ctx->domain_num; ++d) {
    if (priv->epoll_fd[d] > 0) {
      PosixPollSockGroup(ctx, worker, d, nullptr, kEpollEvents);
    }
  }
  QX_LOG(kQxLogInfo, "posix wrk %u inflight %d wrs,drop them.\n", worker->id,
         static_cast<int>(priv->inflight_cnt.load()));
  TcpReleaseDescriptors(ctx, priv);
  for (int d = 0; d < kQxMaxDomains; ++d) {
    if (priv->epoll_fd[d] > 0) {
      ::close(priv->epoll_fd[d]);
    }
    priv->epoll_fd[d] = -1;
  }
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
    return ep;  // the client makes the channels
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

int TransferChState(qx_channel* channel, int event, void*) {
  qx_ctx* ctx = get_qx_ctx();
  if (channel == nullptr || ctx == nullptr) {
    QX_LOG(kQxLogError, "Invalid entry parameter.<%p,%p>\n", static_cast<void*>(channel), static_cast<void*>(ctx));
    return kQxErrNotInit;
  }
  auto* ch = static_cast<TcpChannel*>(channel);
  switch (ch->state.load(std::memory_order_acquire)) {
    case kQxChStateDisconnected:
      if (ch->down_told == 0) {
        ch->down_told = 1;
        channel_notify_state_change(ch, kQxChStateConnected, kQxChStateDisconnected);
      }
      break;
    case kQxChStateConnected:
      if (ch->ep != nullptr && (ch->ep->flags.load() & (kQxEpToldAvailable | kQxEpClosing)) == 0) {
        channel_notify_state_change(ch, kQxChStateInit, kQxChStateConnected);
      }
      break;
    case kQxChStateInit:
      if (event == 1 || event == 2) {
        uint8_t init = kQxChStateInit;
        if (ch->state.compare_exchange_strong(init, kQxChStateDisconnected)) {
          QX_LOG(kQxLogInfo, "channel %p<%p> for local work %u remote work %u is seted disconnected.\n",
                 static_cast<void*>(ch), static_cast<void*>(ch->ep), ch->local_wrk, ch->remote_wrk);
        }
      }
      break;
    default:
      break;
  }
  return 0;
}

}  // namespace posix_tcp

int PosixSendMessage(qx_ctx* ctx, qx_worker* worker, qx_channel* channel, qx_tx_desc* tx_desc, BufVectorT* bufs,
                     Mode* mode) {
  return TcpPostSend(ctx, worker, channel, tx_desc, bufs, mode);
}

int PosixPostThreadMsg(qx_worker* worker, void (*fn)(void*), void* arg) {
  TcpWrkPriv_t* priv = posix_tcp::Priv(worker);
  if (priv == nullptr || priv->msg_ring == nullptr) {
    return 0;
  }
  auto* m = new (std::nothrow) TcpThreadMsg_t{fn, arg};
  if (m == nullptr) {
    return 0;
  }
  if (qx_ring_enqueue(priv->msg_ring, m) != 0) {
    delete m;
    return 0;
  }
  return 1;
}

int TcpPostClose(qx_ctx* ctx, TcpChannel* ch, int (*post)(qx_worker*, void (*)(void*), void*), void (*close)(void*),
                 void (*destroy)(TcpChannel*)) {
  auto* req = new (std::nothrow) TcpConnReq_t;
  if (req == nullptr) {
    return kQxErrNoMemory;
  }
  req->ctx = ctx;
  req->ch = ch;
  TcpHoldForClose(ch);
  int ret = post(&ctx->workers[ch->local_wrk], close, req);
  if (ret != 1) {
    delete req;
    if (TcpDropCloseHold(ch)) {
      destroy(ch);
    }
  }
  return ret;
}

int PosixLbCacheUpdate(TcpChannel* ch, int add) {
  qx_lb_ep* lb = ch->ep != nullptr ? qx_lb_of(ch->ep) : nullptr;
  if (lb == nullptr) {
    return -2;
  }
  qx_lb_tcp_table* t = (ch->primary != 0 ? lb->tcp : lb->secondary).load(std::memory_order_acquire);
  if (t == nullptr || ch->local_wrk >= kQxLbTcpDim || ch->remote_wrk >= kQxLbTcpDim) {
    return -3;
  }
  std::atomic<void*>& slot = t->groups[ch->local_wrk * kQxLbTcpDim + ch->remote_wrk];
  auto* g = static_cast<TcpLbGroup_t*>(slot.load(std::memory_order_acquire));
  int d = ch->dev != nullptr ? ch->dev->index % kTcpGroupDevs : 0;
  if (add != 0) {
    if (g == nullptr) {
      g = static_cast<TcpLbGroup_t*>(std::calloc(1, sizeof(TcpLbGroup_t)));
      if (g == nullptr) {
        return 0;
      }
      g->ch[d][0] = ch;
      g->count[d] = 1;
      g->dev_mask = 1u << d;
      g->ndev = 1;
      g->policy = 1;
      posix_tcp::RebuildDevList(g);
      slot.store(g, std::memory_order_release);
      return 0;
    }
    int k = 0;
    while (k < kTcpGroupChannels && g->ch[d][k] != nullptr) {
      ++k;
    }
    if (k == kTcpGroupChannels) {
      return -4;
    }
    g->ch[d][k] = ch;
    g->count[d] = static_cast<uint16_t>(g->count[d] + 1);
    if ((g->dev_mask & (1u << d)) == 0) {
      g->dev_mask |= 1u << d;
      ++g->ndev;
    }
    g->policy = g->ndev > 1 ? 4 : 3;
  } else {
    if (g == nullptr) {
      return 0;
    }
    int k = 0;
    while (k < kTcpGroupChannels && g->ch[d][k] != ch) {
      ++k;
    }
    if (k == kTcpGroupChannels) {
      return 0;
    }
    for (; k + 1 < kTcpGroupChannels; ++k) {
      g->ch[d][k] = g->ch[d][k + 1];
    }
    g->ch[d][kTcpGroupChannels - 1] = nullptr;
    g->count[d] = static_cast<uint16_t>(g->count[d] - 1);
    if (g->count[d] == 0) {
      g->dev_mask &= ~(1u << d);
      --g->ndev;
    }
    // One device left still carries: 1 or 3 by its channels, 0 only
    // when none is left.
    if (g->ndev >= 2) {
      g->policy = 5;
    } else if (g->ndev == 1) {
      int left = __builtin_ctz(g->dev_mask);
      g->policy = g->count[left] > 1 ? 3 : 1;
    } else {
      g->policy = 0;
    }
  }
  posix_tcp::RebuildDevList(g);
  return 0;
}

qx_channel* PosixPickChannel(void* group) {
  auto* g = static_cast<TcpLbGroup_t*>(group);
  if (g == nullptr) {
    return nullptr;
  }
  switch (g->policy) {
    case 1:
      return g->ch[g->dev_list[0]][0];
    case 2:
      if (g->ndev == 0) {
        return nullptr;
      }
      ++g->rr_dev;
      return g->ch[g->dev_list[g->rr_dev % g->ndev]][0];
    case 3: {
      uint16_t d = g->dev_list[0];
      if (g->count[d] == 0) {
        return nullptr;
      }
      ++g->rr[0];
      return g->ch[d][g->rr[0] % g->count[d]];
    }
    case 4: {
      if (g->ndev == 0) {
        return nullptr;
      }
      ++g->rr_dev;
      int p = g->rr_dev % g->ndev;
      uint16_t d = g->dev_list[p];
      if (g->count[d] == 0) {
        return nullptr;
      }
      ++g->rr[p];
      return g->ch[d][g->rr[p] % g->count[d]];
    }
    case 5:
      for (int d = 0; d < kTcpGroupDevs; ++d) {
        if (g->count[d] == 0) {
          continue;
        }
        if (g->count[d] == 1) {
          return g->ch[d][0];
        }
        ++g->rr[d];
        return g->ch[d][g->rr[d] % g->count[d]];
      }
      return nullptr;
    default:
      return nullptr;
  }
}

int PosixGetRouteOutIf(const char* ifname, uint32_t ip_be) {
  if (ifname == nullptr || ifname[0] == '\0') {
    return 0;
  }
  // The route file never lists the local table.
  if ((ntohl(ip_be) >> 24) == 127 && posix_tcp::IsLoopbackIf(ifname)) {
    return 1;
  }
  FILE* f = std::fopen(posix_tcp::g_route_file.c_str(), "r");
  if (f == nullptr) {
    QX_LOG(kQxLogError, "posix failed to open the proc/net/route file.\n");
    return 0;
  }
  char line[512];
  int found = 0;
  if (std::fgets(line, sizeof(line), f) != nullptr) {
    while (found == 0 && std::fgets(line, sizeof(line), f) != nullptr) {
      char name[64] = {};
      unsigned dest = 0;
      unsigned gw = 0;
      unsigned flags = 0;
      int ref = 0;
      int use = 0;
      int metric = 0;
      unsigned mask = 0;
      const char* p = line;
      while (*p == ' ' || *p == '\t') {
        ++p;
      }
      if (std::sscanf(p, "%63s%x%x%x%d%d%d%x", name, &dest, &gw, &flags, &ref, &use, &metric, &mask) != 8) {
        continue;
      }
      // The whole name: the route of "eth1" is not one of "eth10".
      if ((flags & 1u) != 0 && (ip_be & mask) == dest && std::strcmp(name, ifname) == 0) {
        found = 1;
      }
    }
  }
  std::fclose(f);
  return found;
}

TcpChannel* PosixConnectChannel(qx_ctx* ctx, qx_device* dev, qx_ep* ep, int remote_idx, uint16_t local_wrk,
                                uint16_t retry, uint8_t domain, uint8_t primary) {
  using namespace posix_tcp;  // NOLINT: this file's helpers, in this body only
  if (ctx == nullptr || ep == nullptr) {
    QX_LOG(kQxLogError, "Invalid entry parameter.<%p,%p>\n", static_cast<void*>(ctx), static_cast<void*>(ep));
    return nullptr;
  }
  if (local_wrk >= ctx->worker_num) {
    QX_LOG(kQxLogError, "Invalid entry parameter.ctx->workers[local_wrk_id] is null.\n");
    return nullptr;
  }
  qx_worker* worker = &ctx->workers[local_wrk];
  TcpWrkPriv_t* priv = Priv(worker);
  if (priv == nullptr) {
    QX_LOG(kQxLogError, "Invalid entry parameter.worker->priv[QX_PRIV_KERNEL_TCP] is null.\n");
    return nullptr;
  }
  const uint8_t* part = ChosenPart(ep, primary);
  if (part == nullptr || EpClosing(ep) || remote_idx < 0 || remote_idx >= kQxMaxWorkers) {
    return nullptr;
  }
  char ifname[IF_NAMESIZE] = {};
  qx_device* src = FindValidSrcIp(ctx, dev, ifname);
  if (src == nullptr) {
    return nullptr;
  }
  uint32_t remote_ip = 0;
  int devs = ep->remote_dev_num < kQxMaxDevices ? ep->remote_dev_num : kQxMaxDevices;
  for (int d = 0; d < devs && remote_ip == 0; ++d) {
    uint32_t a = 0;
    std::memcpy(&a, part + (kTcpLbDevOff - 4) + d * 16, 4);
    if (a != 0 && PosixGetRouteOutIf(ifname, a) != 0) {
      remote_ip = a;
    }
  }
  if (remote_ip == 0) {
    QX_LOG(kQxLogError, "posix, no vaild server ip to find.\n");
    return nullptr;
  }
  const uint8_t* entry = part + (kTcpLbWorkerOff - 4) + remote_idx * kTcpLbWorkerLen;
  uint16_t port = Le16(entry);
  auto* ch = new (std::nothrow) TcpChannel;
  if (ch == nullptr) {
    QX_LOG(kQxLogError, "failed to calloc memory for kovu sock.\n");
    return nullptr;
  }
  ch->dev = src;
  ch->device = src->index;
  ch->kind = kTcpKindPosix;
  ch->ep = ep;
  ch->domain_id = domain;
  ch->transport = ctx->transports[kQxTransportPosix];
  ch->transport_type = kQxTransportPosix;
  ch->primary = primary;
  ch->local_wrk = local_wrk;
  ch->remote_wrk = Le16(entry + 2);
  ch->tcp_flags = kTcpInLbCache;
  ch->retry = retry;
  ch->hdr_wptr = ch->hdr_buf;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    int e = errno;
    QX_LOG(kQxLogError, "posix connect sock create failed.<%d, errno:%s, errno:%u>\n", fd, Err(e),
           static_cast<unsigned>(e));
    if (fd >= 0) {
      ::close(fd);
    }
    delete ch;
    return nullptr;
  }
  SetSockOpts(fd);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = src->ipv4;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    QX_LOG(kQxLogWarn, "client failed to bond sorce ip.\n");
  }
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = remote_ip;
  peer.sin_port = htons(port);
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &remote_ip, ip, sizeof(ip));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) != 0 && errno != EINPROGRESS) {
    int e = errno;
    QX_LOG(kQxLogError, "posix sock connect %s:%u failed.<fd%d, errno:%s, errno:%u>\n", ip, port, fd, Err(e),
           static_cast<unsigned>(e));
    ::close(fd);
    delete ch;
    return nullptr;
  }
  ch->fd = fd;
  ch->epoll_fd = EpollOf(priv, domain);
  EpollSet(ch, EPOLL_CTL_ADD, EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLRDHUP);
  int ret = PosixLbCacheUpdate(ch, 1);
  if (ret != 0) {
    ::epoll_ctl(ch->epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    delete ch;
    QX_LOG(kQxLogError, "posix io channel can't update lb cache, ret:%d.\n", ret);
    return nullptr;
  }
  PostChList(ctx, ch, 1);
  Now(&ch->conn_start);
  priv->tcp_flow_cnt.fetch_add(1, std::memory_order_relaxed);
  QX_LOG(kQxLogInfo,
         "[PosixConnectChannel]posix lwrk%d rwrk%d io ch<%p,conn fd:%d,epoll[%u]:%d> connecting remote node %s:%u "
         "successfully.\n",
         local_wrk, ch->remote_wrk, static_cast<void*>(ch), fd, domain, ch->epoll_fd, ip, port);
  return ch;
}

void PosixAcceptChannel(qx_ctx* ctx, qx_worker* worker, TcpChannel* listen_ch, int domain) {
  using namespace posix_tcp;  // NOLINT: this file's helpers, in this body only
  TcpWrkPriv_t* priv = Priv(worker);
  for (;;) {
    int fd = ::accept4(listen_ch->fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int e = errno;
      if (e != EAGAIN && e != EWOULDBLOCK) {
        QX_LOG(kQxLogError, "posix on worker%u listen fd %d accept4 failed.<errno:%s; errno:%u>\n", worker->id,
               listen_ch->fd, Err(e), static_cast<unsigned>(e));
      }
      return;
    }
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    int ret = ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    if (ret != 0) {
      QX_LOG(kQxLogError, "failed to get the sock fd %d addr info.<ret=%d,errno=%d>\n", fd, ret, errno);
      ::close(fd);
      continue;
    }
    qx_device* dev = nullptr;
    for (int d = 0; d < ctx->device_num && dev == nullptr; ++d) {
      dev = ctx->devices[d].ipv4 == a.sin_addr.s_addr ? &ctx->devices[d] : nullptr;
    }
    if (dev == nullptr) {
      QX_LOG(kQxLogError, "failed to get dev for accept new sock fd %d.<ret=%d,errno=%d>\n", fd, ret, errno);
      ::close(fd);
      continue;
    }
    auto* ch = new (std::nothrow) TcpChannel;
    if (ch == nullptr) {
      QX_LOG(kQxLogError, "new client sock calloc failed on worker%u.\n", worker->id);
      ::close(fd);
      return;
    }
    SetSockOpts(fd);
    ch->dev = dev;
    ch->device = dev->index;
    ch->kind = kTcpKindPosix;
    ch->transport = ctx->transports[kQxTransportPosix];
    ch->transport_type = kQxTransportPosix;
    ch->fd = fd;
    ch->domain_id = static_cast<uint8_t>(domain);
    ch->remote_wrk = 0xFFFF;
    ch->local_wrk = worker->id;
    ch->tcp_flags = kTcpInLbCache;
    ch->epoll_fd = listen_ch->epoll_fd;
    ch->hdr_wptr = ch->hdr_buf;
    priv->tcp_flow_cnt.fetch_add(1, std::memory_order_relaxed);
    Now(&ch->conn_start);
    EpollSet(ch, EPOLL_CTL_ADD, EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLRDHUP);
    QX_LOG_COUNTED(
        ctx, kTcpLogWindowUs, kTcpLogLines, kQxLogInfo,
        "posix sock fd %d is accepted successfully, new ch<%p,epoll:%d> is created for local wrk %u.<listen_ch:%p, "
        "dev:%p>.\n",
        fd, static_cast<void*>(ch), ch->epoll_fd, worker->id, static_cast<void*>(listen_ch), static_cast<void*>(dev));
  }
}

int PosixPollSockGroup(qx_ctx* ctx, qx_worker* worker, int domain, void*, int budget) {
  if (ctx == nullptr || worker == nullptr || domain < 0 || domain >= kQxMaxDomains) {
    return 0;
  }
  if (ctx->domains[domain].priority == 1) {
    return 0;
  }
  TcpWrkPriv_t* priv = posix_tcp::Priv(worker);
  if (priv == nullptr) {
    QX_LOG(kQxLogError, "Invalid entry parameter.worker->priv[QX_PRIV_KERNEL_TCP] is null.\n");
    return kQxErrNotInit;
  }
  if (priv->epoll_fd[domain] <= 0) {
    return 0;
  }
  TcpFlushSend(ctx, priv);
  TcpSendDone(ctx, worker, priv);
  TcpReadParked(ctx, worker, priv, domain);
  epoll_event events[posix_tcp::kEpollEvents];
  int n = ::epoll_wait(priv->epoll_fd[domain], events, posix_tcp::kEpollEvents, 0);
  for (int i = 0; i < n; ++i) {
    auto* ch = static_cast<TcpChannel*>(events[i].data.ptr);
    uint32_t ev = events[i].events;
    if ((ch->tcp_flags & kTcpListening) != 0) {
      PosixAcceptChannel(ctx, worker, ch, domain);
      continue;
    }
    if (ch->fd < 0 || (ch->tcp_flags & kTcpClosing) != 0) {
      continue;  // closed by an earlier event of this batch
    }
    if ((ev & EPOLLIN) != 0) {
      TcpReadSockData(ctx, worker, priv, ch, domain);
      if (ch->fd < 0 || (ch->tcp_flags & kTcpClosing) != 0) {
        continue;
      }
    }
    if ((ev & (EPOLLERR | EPOLLRDHUP)) != 0) {
      if ((ch->tcp_flags & kTcpCloseLogged) == 0) {
        ch->tcp_flags |= kTcpCloseLogged;
        print_ep_ip(ch->ep, "posix ch %p,ep: %p for lwrk %u rwrk %u need to close.<events:0x%x>\n",
                    static_cast<void*>(ch), static_cast<void*>(ch->ep), ch->local_wrk, ch->remote_wrk, ev);
      }
      PosixCloseChannel(ctx, ch);
      continue;
    }
    if ((ev & EPOLLOUT) != 0 && (ch->tcp_flags & kTcpConnected) == 0) {
      ch->tcp_flags |= kTcpConnected;
      uint8_t init = kQxChStateInit;
      ch->state.compare_exchange_strong(init, kQxChStateConnected);
      posix_tcp::EpollSet(ch, EPOLL_CTL_MOD, EPOLLIN | EPOLLERR | EPOLLRDHUP);
      print_ep_ip(ch->ep, "posix ch %p,ep: %p for lwrk %u rwrk %u from init to connected.\n", static_cast<void*>(ch),
                  static_cast<void*>(ch->ep), ch->local_wrk, ch->remote_wrk);
    }
  }
  return TcpDeliverReady(ctx, worker, priv, domain, budget);
}

int PosixThreadMsgRunBatch(qx_ctx* ctx, qx_worker* worker, int, void*, int) {
  if (ctx == nullptr || worker == nullptr) {
    QX_LOG(kQxLogError, "Invalid entry parameter.<%p,%p>\n", static_cast<void*>(ctx), static_cast<void*>(worker));
    return kQxErrNotInit;
  }
  TcpWrkPriv_t* priv = posix_tcp::Priv(worker);
  if (priv == nullptr) {
    QX_LOG(kQxLogError, "Invalid entry parameter.worker->priv[QX_PRIV_KERNEL_TCP] is null.\n");
    return kQxErrNotInit;
  }
  posix_tcp::RunThreadMsgs(priv);
  if (priv->free_pending != nullptr) {
    posix_tcp::RetryPendingFrees(ctx, priv);
  }
  for (TcpLink* l = priv->retry_list.next; l != &priv->retry_list;) {
    auto* req = reinterpret_cast<TcpConnReq_t*>(l);
    l = l->next;
    if (req->poll_count++ <= kTcpRetryPolls) {
      continue;
    }
    if (posix_tcp::MsSince(req->conn_start) < kTcpReconnectMs) {
      req->poll_count = 0;
      continue;
    }
    TcpListUnlink(&req->link);
    if (posix_tcp::EpAlive(req->ctx, req->ep)) {
      PosixConnectChannel(req->ctx, req->dev, req->ep, req->remote_wrk, req->local_wrk, req->retry, req->domain,
                          req->primary);
    }
    delete req;
  }
  return 0;
}

void PosixCloseChannel(qx_ctx* ctx, TcpChannel* ch) {
  using namespace posix_tcp;  // NOLINT: this file's helpers, in this body only
  if (ctx == nullptr || ch == nullptr) {
    QX_LOG(kQxLogError, "Invalid entry parameter.<%p,%p>\n", static_cast<void*>(ctx), static_cast<void*>(ch));
    return;
  }
  uint8_t st = ch->state.load(std::memory_order_acquire);
  if (st == kQxChStateDisconnected || st == kQxChStateClosed || (ch->tcp_flags & kTcpClosing) != 0) {
    return;
  }
  ch->tcp_flags |= kTcpClosing;
  SetState(ch, kQxChStateDisconnected);
  if (ch->local_wrk >= ctx->worker_num) {
    QX_LOG(kQxLogError, "Invalid entry parameter.sock->worker is null\n");
    return;
  }
  qx_worker* worker = &ctx->workers[ch->local_wrk];
  TcpWrkPriv_t* priv = Priv(worker);
  if (priv == nullptr) {
    QX_LOG(kQxLogError, "Invalid entry parameter.worker->priv[QX_PRIV_KERNEL_TCP] is null\n");
    return;
  }
  qx_ep* ep = ch->ep;
  bool may_reconnect = false;
  if (ep != nullptr && !EpClosing(ep)) {
    may_reconnect = std::atomic_ref<uint8_t>(ch->destroyed).load(std::memory_order_relaxed) == 0;
    if (ch->fd >= 0 && (ch->tcp_flags & kTcpInLbCache) != 0) {
      PosixLbCacheUpdate(ch, 0);
      ch->tcp_flags &= static_cast<uint16_t>(~kTcpInLbCache);
    }
  } else if (ep != nullptr && ch->fd >= 0 && (ch->tcp_flags & kTcpInLbCache) != 0) {
    // A closing endpoint's groups still point at the channel.
    PosixLbCacheUpdate(ch, 0);
    ch->tcp_flags &= static_cast<uint16_t>(~kTcpInLbCache);
  }
  TcpDrainChannel(ctx, worker, priv, ch);
  if (may_reconnect && ch->dev != nullptr && !ServerSide(ep) &&
      ep->state.load(std::memory_order_acquire) == kQxEpStateConnected) {
    uint16_t before = ch->retry;
    uint16_t retry = static_cast<uint16_t>(before + 1);
    if (before >= kTcpMaxRetry) {
      if (qx_post_call(ctx, &EnableKeepaliveCheck, ep, 0) != 0) {
        EnableKeepaliveCheck(ep, 0);
      }
    } else if (MsSince(ch->conn_start) >= kTcpReconnectMs) {
      PosixConnectChannel(ctx, ch->dev, ep, ch->remote_wrk, ch->local_wrk, retry, ch->domain_id, ch->primary);
    } else if (auto* req = new (std::nothrow) TcpConnReq_t) {
      req->ctx = ctx;
      req->ep = ep;
      req->dev = ch->dev;
      req->conn_start = ch->conn_start;
      req->retry = retry;
      req->local_wrk = ch->local_wrk;
      req->remote_wrk = ch->remote_wrk;
      req->domain = ch->domain_id;
      req->primary = ch->primary;
      TcpListAppend(&priv->retry_list, &req->link);
    }
  }
  if (ch->fd >= 0) {
    priv->tcp_flow_cnt.fetch_sub(1, std::memory_order_relaxed);
    if (ch->epoll_fd > 0) {
      ::epoll_ctl(ch->epoll_fd, EPOLL_CTL_DEL, ch->fd, nullptr);
    }
    ::close(ch->fd);
    ch->fd = -1;
  }
  QX_LOG_COUNTED(ctx, kTcpLogWindowUs, kTcpLogLines, kQxLogInfo,
                 "posix ch %p in lwrk %u rwrk %u is closed.<ep:%p,snd_error_cnt:%u;recvIO:%u,returnIO %u,sndIO:%u,"
                 "tcp_flow_cnt:%u, borrow wr:%u,inflight wr:%u>\n",
                 static_cast<void*>(ch), ch->local_wrk, ch->remote_wrk, static_cast<void*>(ep), ch->snd_error_cnt,
                 static_cast<unsigned>(ch->recv_io.load()), static_cast<unsigned>(ch->return_io.load()),
                 static_cast<unsigned>(ch->snd_io), priv->tcp_flow_cnt.load(), priv->borrow_wr_cnt.load(),
                 static_cast<unsigned>(priv->inflight_cnt.load()));
  // The free waits for a grace period; its list belongs to the connection
  // thread (an unbound channel has no endpoint to leave, the same way).
  PostChList(ctx, ch, 0);
}

void PosixDestroyChannel(qx_ctx* ctx, qx_channel* channel) {
  if (channel == nullptr) {
    QX_LOG(kQxLogError, "failed to close posix ch is null.\n");
    return;
  }
  auto* ch = static_cast<TcpChannel*>(channel);
  if (ctx == nullptr || ch->local_wrk >= ctx->worker_num) {
    QX_LOG(kQxLogError, "failed to close posix ch(%p), cur wrk:%u, sock wrk:%p.\n", static_cast<void*>(ch),
           get_wrk_idx(), static_cast<void*>(nullptr));
    return;
  }
  uint8_t st = ch->state.load(std::memory_order_acquire);
  if (st == kQxChStateDisconnected || st == kQxChStateClosed) {
    return;
  }
  std::atomic_ref<uint8_t>(ch->destroyed).store(1, std::memory_order_relaxed);
  qx_worker* w = &ctx->workers[ch->local_wrk];
  if (!posix_tcp::Started(w) || get_wrk_idx() == ch->local_wrk) {
    PosixCloseChannel(ctx, ch);
    return;
  }
  posix_tcp::PostClose(ctx, ch);
}

int PosixSetupMsg(qx_ctx* ctx, int flag, void* out, void* target) {
  if (out == nullptr || target == nullptr) {
    QX_LOG(kQxLogError, "Invalid entry parameter.<%p,%p>\n", out, target);
    return kQxErrNotInit;
  }
  if (flag != 0) {
    return 0;
  }
  // Both sides announce: the accepting side checks accepted channels
  // against the device addresses the opener lists.
  auto* p = static_cast<uint8_t*>(out);
  std::memset(p, 0, kTcpLbMsgLen);
  p[0] = kQxTransportPosix;
  posix_tcp::PutLe16(p + 2, static_cast<uint16_t>(kTcpLbMsgLen));
  for (int d = 0; d < ctx->device_num && d < kQxMaxDevices; ++d) {
    std::memcpy(p + kTcpLbDevOff + d * 16, ctx->devices[d].addr, 16);
  }
  for (int w = 0; w < ctx->worker_num && w < kQxMaxWorkers; ++w) {
    uint8_t* e = p + kTcpLbWorkerOff + w * kTcpLbWorkerLen;
    TcpWrkPriv_t* priv = posix_tcp::Priv(&ctx->workers[w]);
    posix_tcp::PutLe16(e, priv != nullptr ? priv->listen_port : 0);
    posix_tcp::PutLe16(e + 2, static_cast<uint16_t>(w));
    posix_tcp::PutLe16(e + 4, ctx->workers[w].service_type_mask);
  }
  return static_cast<int>(kTcpLbMsgLen);
}

int PosixProcessMsg(qx_ctx*, int flag, void* part, size_t avail, void* target) {
  if (flag != 0 || part == nullptr || target == nullptr) {
    return 0;
  }
  auto* p = static_cast<const uint8_t*>(part);
  auto* ep = static_cast<qx_ep*>(target);
  uint16_t len = avail >= 4 ? posix_tcp::Le16(p + 2) : 0;
  if (len != kTcpLbMsgLen || avail < kTcpLbMsgLen) {
    QX_LOG(kQxLogError, "Kovu tcp receive wrong lb msg, expected msg len %d, actually msg len %d.",
           static_cast<int>(kTcpLbMsgLen), static_cast<int>(len));
    return -1;
  }
  if (ep->remote_dev_num > kQxMaxDevices || ep->remote_worker_num > kQxMaxWorkers) {
    QX_LOG(kQxLogError, "posix lb msg announces %d devices and %d workers, at most %d and %d.\n", ep->remote_dev_num,
           ep->remote_worker_num, kQxMaxDevices, kQxMaxWorkers);
    return -1;
  }
  int slot = p[0] == kQxTransportKovu ? 0 : 1;
  uint8_t* dst = std::atomic_ref<uint8_t*>(ep->tcp_info[slot]).load(std::memory_order_acquire);
  if (dst == nullptr) {
    // Accepted endpoints keep the opener's part for the address check.
    dst = new (std::nothrow) uint8_t[kQxTcpInfoLen]();
    if (dst == nullptr) {
      return -1;
    }
    std::memcpy(dst, p + 4, kQxTcpInfoLen);
    std::atomic_ref<uint8_t*>(ep->tcp_info[slot]).store(dst, std::memory_order_release);
    return 0;
  }
  std::memcpy(dst, p + 4, kQxTcpInfoLen);
  return 0;
}

int PosixRunThreadMsgs(TcpWrkPriv_t* priv) { return posix_tcp::RunThreadMsgs(priv); }

qx_ep* PosixFindServerEp(qx_ctx* ctx, uint16_t ep_id, uint32_t peer_be) {
  return posix_tcp::FindServerEp(ctx, ep_id, peer_be);
}

void PosixEnableEpCheckKeepalive(void* ep, uint8_t unused) { posix_tcp::EnableKeepaliveCheck(ep, unused); }

void PosixSetRouteFile(const char* path) { posix_tcp::g_route_file = path != nullptr ? path : "/proc/net/route"; }

void PosixSetListenPortRange(uint16_t first, uint16_t last) {
  bool reset = first == 0 || last < first;
  posix_tcp::g_first_port = reset ? posix_tcp::kDefaultFirstPort : first;
  posix_tcp::g_last_port = reset ? posix_tcp::kDefaultLastPort : last;
  posix_tcp::g_ports_set = !reset;
}

void PosixSetClock(void (*now)(timespec* out)) { posix_tcp::g_clock = now; }

namespace posix_tcp {

const qx_transport_ops kPosixOps = [] {
  qx_transport_ops t;
  t.type = kQxTransportPosix;
  t.post_send = &PosixSendMessage;
  t.return_rx = &TcpReturnRx;
  t.create_channel = &CreateChannel;
  t.destroy_channel = &PosixDestroyChannel;
  t.setup_msg = &PosixSetupMsg;
  t.process_msg = &PosixProcessMsg;
  t.init_ctx = &InitCtx;
  t.clean_ctx = &ExitCtx;
  t.reg_mr = [](qx_ctx*, qx_mr*) { return 0; };
  t.dereg_mr = [](qx_ctx*, qx_mr*) {};
  t.transfer_ch_state = &TransferChState;
  t.create_sock_ctx = &CreateSockCtx;
  t.destroy_sock_ctx = &DestroySockCtx;
  t.pick_channel = &PosixPickChannel;
  return t;
}();

}  // namespace posix_tcp

const qx_transport_ops* get_posix_tcp_transport() { return &posix_tcp::kPosixOps; }

void qx_install_posix_tcp_transport() {
  qx_install_transport(kQxTransportPosix, &posix_tcp::kPosixOps);
  QxCoreTable core = qx_core();
  core.posix_poll_sock_group = &PosixPollSockGroup;
  core.posix_thread_msg_run_batch = &PosixThreadMsgRunBatch;
  qx_install_core(&core);
}

}  // namespace zelbo::tolm::network::transport
