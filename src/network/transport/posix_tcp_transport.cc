/*
 * Carries the transport's channels over kernel TCP: it opens, accepts, polls and closes
 * non-blocking sockets and leaves sending, reading and endpoint binding to the shared Tcp
 * functions, which get the socket calls through kSockOps. InitCtx builds the per-worker state,
 * CreateSockCtx opens a worker's listeners, and PosixPollSockGroup then accepts, reads and
 * finishes connects from one epoll descriptor per worker and domain. Epoll events carry a raw
 * TcpChannel pointer, so a channel must leave epoll before it is freed. PosixThreadMsgRunBatch
 * does the upkeep apart from the polling.
 */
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
#include "network/transport/base/log.h"
#include "network/transport/base/ring.h"
#include "network/transport/connection.h"
#include "network/transport/hook.h"
#include "network/transport/load_balancer.h"
#include "network/transport/log_limit.h"
#include "network/transport/rcu.h"

namespace zelbo::tolm::network::transport {
namespace posix_tcp {

// Both bounds are inclusive: 65408 to 65535 gives 128 ports to try.
constexpr uint16_t kDefaultFirstPort = 65408;
constexpr uint16_t kDefaultLastPort = 65535;
// Caps the events taken in one poll; the rest stay pending for the next one, as epoll is
// level-triggered here.
constexpr int kEpollEvents = 128;

std::string g_route_file = "/proc/net/route";
uint16_t g_first_port = kDefaultFirstPort;
uint16_t g_last_port = kDefaultLastPort;
bool g_ports_set = false;  // by PosixSetListenPortRange: the setting is not read

// The context's part: the cursor over the source devices.
struct PosixCtxPriv {
  // Passed by address to TcpStartConnect, so one cursor serves the connects of the whole context.
  uint8_t rr_dev = 0;
  // Owned array of worker_num entries. The workers' priv slots point into it, so ExitCtx has to
  // clear them along with freeing it.
  TcpWrkPriv_t* wrk = nullptr;
};

// Null until InitCtx has finished and again after ExitCtx, which makes a second ExitCtx return
// early.
PosixCtxPriv* CtxPriv(qx_ctx* ctx) {
  qx_transport* t = ctx != nullptr ? ctx->transports[kQxTransportPosix] : nullptr;
  return t != nullptr ? static_cast<PosixCtxPriv*>(t->priv) : nullptr;
}

TcpWrkPriv_t* Priv(const qx_worker* w) {
  return w != nullptr ? static_cast<TcpWrkPriv_t*>(w->priv[kQxPrivKernelTcp]) : nullptr;
}

const char* Err(int e) { return std::strerror(e); }

// The peer part a channel of the endpoint uses.
const uint8_t* ChosenPart(qx_ep* ep, uint8_t primary) {
  // Part 0 goes with a primary channel to an endpoint whose remote_type is kQxTransportKovu; the
  // other combinations use part 1.
  return TcpRemotePart(ep, primary != 0 && ep->remote_type == kQxTransportKovu ? 0 : 1);
}

// Goes through sendmsg because writev takes no flags. The const is cast away for msghdr's field
// type; sending does not write to the vector.
ssize_t SysWritev(TcpChannel* ch, const iovec* iov, int count) {
  msghdr m{};
  m.msg_iov = const_cast<iovec*>(iov);
  m.msg_iovlen = static_cast<size_t>(count);
  // No SIGPIPE from a peer that went away: the error closes the channel.
  return ::sendmsg(ch->fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
}
ssize_t SysRecv(TcpChannel* ch, void* buf, size_t len) { return ::recv(ch->fd, buf, len, 0); }
ssize_t SysReadv(TcpChannel* ch, const iovec* iov, int count) { return ::readv(ch->fd, iov, count); }

// Declared ahead because kSockOps stores the address before the body appears.
int BindFirst(qx_ctx* ctx, qx_worker* worker, TcpWrkPriv_t* priv, TcpChannel* ch, const TcpFrameHdr_t* hdr);
void CloseFromDataPath(qx_ctx* ctx, TcpChannel* ch) { PosixCloseChannel(ctx, ch); }
bool WaitWritable(TcpChannel* ch);

// Drops the epoll registration while the descriptor is still valid, then marks the channel with fd
// -1. The mark makes a second call return early and lets the poll loop skip events of the same
// batch that still point at this channel.
void Shut(TcpWrkPriv_t*, TcpChannel* ch) {
  if (ch->fd < 0) {
    return;
  }
  if (ch->epoll_fd > 0) {
    ::epoll_ctl(ch->epoll_fd, EPOLL_CTL_DEL, ch->fd, nullptr);
  }
  ::close(ch->fd);
  ch->fd = -1;
}

// The close line (TcpSockOps::closed_line).
constexpr char kClosedLine[] =
    "posix ch %p in lwrk %u rwrk %u is closed.<ep:%p,snd_error_cnt:%u;recvIO:%u,returnIO %u,sndIO:%u,"
    "tcp_flow_cnt:%u, borrow wr:%u,inflight wr:%u>\n";

// Replies due in one poll leave in one write per channel, and one read
// takes every frame the socket holds: the socket calls are most of a small
// request's cost.
const TcpSockOps kSockOps = [] {
  // Filled by position, so the entries must follow the field order of TcpSockOps; two more fields
  // are set by name below.
  TcpSockOps ops = {&SysWritev, &SysRecv,   &SysReadv, &CloseFromDataPath,   &BindFirst,  kQxPrivKernelTcp,
                    "posix",    IOV_MAX,    true,      &PosixConnectChannel, &ChosenPart, &Shut,
                    0,          kClosedLine};
  ops.short_read_drains = true;  // epoll, level-triggered
  ops.wait_writable = &WaitWritable;
  return ops;
}();

// Creates the descriptor on first use, so a domain without sockets has none and PosixPollSockGroup
// passes it by. The size must be positive but is otherwise ignored by Linux. A failed create
// returns a negative value, and the next call tries again.
int EpollOf(TcpWrkPriv_t* priv, int domain) {
  if (priv->epoll_fd[domain] <= 0) {
    priv->epoll_fd[domain] = ::epoll_create(kEpollEvents);
    if (priv->epoll_fd[domain] < 0) {
      QX_LOG(kQxLogError, "posix failed to create epoll, errno %d.\n", errno);
    }
  }
  return priv->epoll_fd[domain];
}

bool EpollSet(TcpChannel* ch, int op, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  // PosixPollSockGroup casts this pointer back, so the channel must stay allocated while it is
  // registered.
  ev.data.ptr = ch;
  return ::epoll_ctl(ch->epoll_fd, op, ch->fd, &ev) == 0;
}

// A connected channel's events; EPOLLOUT only while a refused write waits
// (level-triggered: room freed before the change is still reported).
constexpr uint32_t kConnectedEvents = EPOLLIN | EPOLLERR | EPOLLRDHUP;
bool WaitWritable(TcpChannel* ch) { return EpollSet(ch, EPOLL_CTL_MOD, kConnectedEvents | EPOLLOUT); }

// SO_REUSEADDR counts at bind time, so a socket that is going to be bound needs this call first.
// TCP_NODELAY sends small frames at once instead of holding them back for earlier
// acknowledgements.
void SetSockOpts(int fd) {
  timeval tv{10, 0};
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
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
    // Copied out before freeifaddrs, because found points into the list; name must have room for
    // IF_NAMESIZE bytes.
    std::snprintf(name, IF_NAMESIZE, "%s", found->ifa_name);
    *up = (found->ifa_flags & IFF_UP) != 0;
  }
  ::freeifaddrs(list);
  return found != nullptr;
}

// Answers false when the interface list cannot be read, which sends PosixGetRouteOutIf on to the
// route file.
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

// Usable as a source: its interface is up (its name into `ifname`).
bool InterfaceUp(void* ifname, const qx_device* dev) {
  bool up = false;
  // Emptied first, so a failed lookup leaves no earlier name behind; PosixGetRouteOutIf answers 0
  // for an empty one.
  static_cast<char*>(ifname)[0] = '\0';
  return InterfaceOf(dev->ipv4, static_cast<char*>(ifname), &up) && up;
}

// The peer's address is reached through the source's interface.
bool RoutedThrough(void* ifname, const qx_device*, uint32_t ip_be) {
  // Depends on the name InterfaceUp left in the same buffer, so that check has to come first for a
  // device.
  return PosixGetRouteOutIf(static_cast<char*>(ifname), ip_be) != 0;
}

// ---- Accepted channels ----

int BindFirst(qx_ctx* ctx, qx_worker*, TcpWrkPriv_t*, TcpChannel* ch, const TcpFrameHdr_t* hdr) {
  // The address comes from the kernel's view of the connection, not from the frame, and goes to
  // TcpBindAccepted together with the header.
  sockaddr_in peer{};
  socklen_t len = sizeof(peer);
  if (::getpeername(ch->fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
    return -1;
  }
  return TcpBindAccepted(ctx, ch, hdr, peer.sin_addr.s_addr);
}

// ---- Listening ----

void CloseListeners(TcpWrkPriv_t* priv) {
  // Iterates by reference so that the slots themselves become null and a second call finds nothing
  // to close.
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
  // Points at one of the entries just deleted, so it is cleared and not deleted again.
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
  // A range set through PosixSetListenPortRange hides the environment setting, even a malformed
  // one.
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

// Looks for one port that can be bound on the addresses of all devices present on this host, so
// that a single listen_port describes the worker. If 65408 is free on the first address but taken
// on the second, the first socket is closed and both addresses are tried again on 65409. Listener
// channels are created after the port is settled, so failed rounds leave nothing in priv.
int CreateListen(qx_ctx* ctx, qx_worker* worker, TcpWrkPriv_t* priv) {
  int fds[kQxMaxDevices];
  int n = ctx->device_num;
  uint16_t port = 0;
  uint16_t first_port = 0;
  uint16_t last_port = 0;
  if (!ListenPorts(&first_port, &last_port)) {
    return kQxErrListen;
  }
  // p has 32 bits because a 16-bit counter would wrap from 65535 to 0 and never pass last_port.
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
        // Entry k is open at this point, unlike after a failed socket call, so the loop includes
        // it.
        for (int j = 0; j <= k; ++j) {
          ::close(fds[j]);
        }
        return kQxErrListen;
      }
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = ctx->devices[k].ipv4;
      a.sin_port = htons(static_cast<uint16_t>(p));
      // As the door's: a burst of channels (or a storm of bare connections)
      // waits in the queue for the worker rather than resend its SYN a
      // second later, and the port's limits meet it at once.
      if (::bind(fds[k], reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fds[k], 1024) != 0) {
        // Saved before close, which can overwrite errno.
        const int e = errno;
        ::close(fds[k]);
        if (e == EADDRNOTAVAIL) {
          // No interface of this host has it (the user-space stack's, beside
          // this transport): the other addresses are listened on.
          fds[k] = -1;
          // Skipping still advances k, so a port can be settled with some entries at -1.
          continue;
        }
        // Leaves k below n, so the sockets of this round are closed and the next port is tried.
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
  // When bind reports EADDRNOTAVAIL for all the addresses, k still reaches n and a port is settled
  // with no socket behind it; this catches that case.
  if (std::count_if(fds, fds + n, [](int fd) { return fd >= 0; }) == 0) {
    QX_LOG(kQxLogError, "posix wrk %u: no data network address is on an interface of this host.\n", worker->id);
    return kQxErrBind;
  }
  int ep_fd = EpollOf(priv, priv->srv_domain);
  for (int k = 0; k < n; ++k) {
    if (fds[k] < 0) {
      char ip[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &ctx->devices[k].ipv4, ip, sizeof(ip));
      // The device addresses belong to the context and are the same for its workers, so worker 0
      // alone reports them.
      if (worker->id == 0) {
        QX_LOG(kQxLogInfo, "posix: %s is on no interface of this host: not listened on.\n", ip);
      }
      continue;
    }
    TcpChannel* l = TcpNewListener(ctx, kTcpKindPosix, k, priv->srv_domain, worker->id);
    if (l == nullptr || ep_fd < 0) {
      int e = errno;
      QX_LOG(kQxLogError, "failed to calloc memory for kovu listen sock.<,errno:%s, errno:%u>\n", Err(e),
             static_cast<unsigned>(e));
      // l can exist here when the epoll descriptor is what failed. Sockets from k on are still
      // bare descriptors and are closed here; earlier ones belong to listeners, which
      // CloseListeners closes.
      delete l;
      for (int j = k; j < n; ++j) {
        ::close(fds[j]);
      }
      CloseListeners(priv);
      return kQxErrNoMemory;
    }
    l->fd = fds[k];
    l->epoll_fd = ep_fd;
    priv->listen_chs[k] = l;
    // On a listening socket EPOLLIN means that a connection waits to be accepted.
    EpollSet(l, EPOLL_CTL_ADD, EPOLLIN);
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &ctx->devices[k].ipv4, ip, sizeof(ip));
    QX_LOG(kQxLogInfo, "posix sock fd %d<%p> epoll[%d]:%d,successful listening on wrk%u, %s:%u<posix_wrk_priv:%p>.\n",
           l->fd, static_cast<void*>(l), priv->srv_domain, ep_fd, worker->id, ip, port, static_cast<void*>(priv));
  }
  // The count above guarantees a socket, and the loop gave it a listener, so find_if does not
  // reach the end.
  priv->listen_ch = *std::find_if(priv->listen_chs, priv->listen_chs + n, [](TcpChannel* l) { return l != nullptr; });
  priv->listen_port = port;
  return 0;
}

int DumpWorkerStat(void* a1, void* a2, void* a3, void* a4, void*) {
  return TcpDumpWorkerStat(kTcpKindPosix, a1, a2, a3, a4);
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
    p->msg_ring = qx_ring_create(kTcpMsgRing);
    if (p->msg_ring == nullptr) {
      QX_LOG(kQxLogError, "failed to create msg queue for each work%u.\n", static_cast<unsigned>(w));
      // Undoes the workers before w; the slot of worker w itself has not been set yet.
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
  // Set after the steps that can fail, so a failed start leaves no pointer to the freed state
  // here.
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
    // Works on the entry itself, so it has to run before the array is deleted.
    TcpPrivExit(&cp->wrk[w]);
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
  TcpFindDomains(ctx, priv);
  // Without the server bit the worker gets no listeners; it can still connect out, and
  // PosixConnectChannel creates the epoll descriptor it needs.
  if (opts == nullptr || (opts->service_type_mask & kTcpServerBit) == 0) {
    QX_LOG(kQxLogInfo, "posix wrk %u context create ok, reserve %d wrs.\n", worker->id,
           static_cast<int>(TcpReserveCount(priv)));
    return 0;
  }
  int ret = CreateListen(ctx, worker, priv);
  if (ret != 0) {
    QX_LOG(kQxLogError, "posix wrk %u context create failed, reserve %d wrs.\n", worker->id,
           static_cast<int>(TcpReserveCount(priv)));
    TcpReleaseDescriptors(ctx, priv);
    return ret;
  }
  QX_LOG(kQxLogInfo, "posix wrk %u context create ok, reserve %d wrs.\n", worker->id,
         static_cast<int>(TcpReserveCount(priv)));
  return 0;
}

// The order matters: queued thread messages run first, then the listeners close, so the last poll
// of a domain has no new connections to accept. Descriptors are released after that poll, and the
// epoll descriptors close at the end.
void DestroySockCtx(qx_worker* worker) {
  qx_ctx* ctx = get_qx_ctx();
  TcpWrkPriv_t* priv = Priv(worker);
  if (ctx == nullptr || priv == nullptr) {
    return;
  }
  TcpRunThreadMsgs(priv);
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
    // Makes EpollOf create a new descriptor if the worker is set up again.
    priv->epoll_fd[d] = -1;
  }
}

void* CreateChannel(qx_ctx* ctx, qx_device*, qx_ep* ep, int domain, int primary) {
  return TcpCreateChannel(ctx, ep, domain, primary, kTcpKindPosix, false);
}

const qx_transport_ops kPosixOps =
    TcpTransportOps({kQxTransportPosix, &PosixSendMessage, &CreateChannel, &PosixDestroyChannel, &PosixSetupMsg,
                     &InitCtx, &ExitCtx, &CreateSockCtx, &DestroySockCtx});

}  // namespace posix_tcp

int PosixSendMessage(qx_ctx* ctx, qx_worker* worker, qx_channel* channel, qx_tx_desc* tx_desc, BufVectorT* bufs,
                     Mode* mode) {
  return TcpPostSend(ctx, worker, channel, tx_desc, bufs, mode);
}

int PosixPostThreadMsg(qx_worker* worker, void (*fn)(void*), void* arg) {
  // Folds the shared function's result to 1 or 0, so its other values do not reach the caller.
  return TcpPostThreadMsg(posix_tcp::Priv(worker), fn, arg) == 1 ? 1 : 0;
}

// Returns 1 when a route that is up leads to the address through the named interface, else 0. A
// route file that cannot be opened also gives 0, with a log line, so the caller cannot tell the
// two apart.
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
  // The first line holds the column titles and is dropped.
  if (std::fgets(line, sizeof(line), f) != nullptr) {
    while (found == 0 && std::fgets(line, sizeof(line), f) != nullptr) {
      char name[64] = {};
      unsigned dest = 0;
      unsigned gw = 0;
      // Bit 0 marks a route that is up; the other routes are passed over.
      unsigned flags = 0;
      int ref = 0;
      int use = 0;
      int metric = 0;
      unsigned mask = 0;
      const char* p = line;
      while (*p == ' ' || *p == '\t') {
        ++p;
      }
      // The width 63 leaves room for the terminator in name, and a line that does not yield all
      // eight fields is skipped.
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

// Starts a non-blocking connect and returns the channel before the handshake is done;
// PosixPollSockGroup completes it once the socket turns writable. The result is null for bad
// arguments, a closing endpoint or a failed step.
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
  if (part == nullptr || TcpEpClosing(ep) || remote_idx < 0 || remote_idx >= kQxMaxWorkers) {
    return nullptr;
  }
  PosixCtxPriv* cp = CtxPriv(ctx);
  if (cp == nullptr) {
    QX_LOG(kQxLogError, "Invalid entry parameter.ctx->priv[QX_PRIV_KERNEL_TCP] is null.\n");
  }
  char ifname[IF_NAMESIZE] = {};
  // Request and result in one: TcpStartConnect gets it by address, and the socket calls below read
  // src, remote_ip, port and ip from it.
  TcpConnectPlan to{dev, ep, remote_idx, local_wrk, retry, domain, primary};
  // InterfaceUp writes ifname and RoutedThrough reads it, so the two checks share this call's
  // buffer.
  TcpChannel* ch = TcpStartConnect(ctx, kTcpKindPosix, part, cp != nullptr ? &cp->rr_dev : nullptr,
                                   {&InterfaceUp, &RoutedThrough, ifname}, &to);
  if (ch == nullptr) {
    return nullptr;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    int e = errno;
    QX_LOG(kQxLogError, "posix connect sock create failed.<%d, errno:%s, errno:%u>\n", fd, Err(e),
           static_cast<unsigned>(e));
    if (fd >= 0) {
      ::close(fd);
    }
    // The channel does not hold the descriptor until ch->fd is set below, so up to then the two
    // are released separately.
    delete ch;
    return nullptr;
  }
  SetSockOpts(fd);
  // The port stays 0, which lets the kernel pick one; the bind fixes just the source address.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = to.src->ipv4;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    // Not fatal: on an unbound socket, connect lets the kernel choose the source address.
    QX_LOG(kQxLogWarn, "client failed to bond sorce ip.\n");
  }
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = to.remote_ip;
  peer.sin_port = htons(to.port);
  // EINPROGRESS is the usual answer of a non-blocking connect and means that the handshake is
  // under way.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) != 0 && errno != EINPROGRESS) {
    int e = errno;
    QX_LOG(kQxLogError, "posix sock connect %s:%u failed.<fd%d, errno:%s, errno:%u>\n", to.ip, to.port, fd, Err(e),
           static_cast<unsigned>(e));
    ::close(fd);
    delete ch;
    return nullptr;
  }
  ch->fd = fd;
  ch->epoll_fd = EpollOf(priv, domain);
  // EPOLLOUT is asked for during the handshake: its first report on a channel without
  // kTcpConnected is taken as the end of the connect.
  EpollSet(ch, EPOLL_CTL_ADD, EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLRDHUP);
  int ret = TcpJoinEndpoint(ctx, priv, ch);
  if (ret != 0) {
    QX_LOG(kQxLogError, "posix io channel can't update lb cache, ret:%d.\n", ret);
    return nullptr;
  }
  QX_LOG(kQxLogInfo,
         "[PosixConnectChannel]posix lwrk%d rwrk%d io ch<%p,conn fd:%d,epoll[%u]:%d> connecting remote node %s:%u "
         "successfully.\n",
         local_wrk, ch->remote_wrk, static_cast<void*>(ch), fd, domain, ch->epoll_fd, to.ip, to.port);
  return ch;
}

// Accepts waiting connections until the queue is empty, which accept4 reports as EAGAIN. A
// connection that is refused or matches no device is closed and the loop goes on, so it does not
// hold up the ones behind it. New channels are tied to an endpoint later, through BindFirst.
void PosixAcceptChannel(qx_ctx* ctx, qx_worker* worker, TcpChannel* listen_ch, int domain) {
  using namespace posix_tcp;  // NOLINT: this file's helpers, in this body only
  TcpWrkPriv_t* priv = Priv(worker);
  for (;;) {
    sockaddr_in from{};
    socklen_t from_len = sizeof(from);
    // Both flags are asked for here because on Linux an accepted socket does not inherit
    // O_NONBLOCK from its listener.
    int fd = ::accept4(listen_ch->fd, reinterpret_cast<sockaddr*>(&from), &from_len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int e = errno;
      if (e != EAGAIN && e != EWOULDBLOCK) {
        QX_LOG(kQxLogError, "posix on worker%u listen fd %d accept4 failed.<errno:%s; errno:%u>\n", worker->id,
               listen_ch->fd, Err(e), static_cast<unsigned>(e));
      }
      return;
    }
    // Asked before a channel is allocated, so a refusal has just the descriptor to undo.
    if (!TcpAdmitAccepted(ctx, priv, from.sin_addr.s_addr, ntohs(from.sin_port))) {
      ::close(fd);
      continue;
    }
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    // Gives the local address the peer connected to, which selects the device below.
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
    TcpChannel* ch = TcpNewChannel(ctx, kTcpKindPosix, dev, static_cast<uint8_t>(domain), worker->id);
    if (ch == nullptr) {
      QX_LOG(kQxLogError, "new client sock calloc failed on worker%u.\n", worker->id);
      ::close(fd);
      // Ends the loop, since the next connection would need memory too; those left in the queue
      // are reported again by the level-triggered epoll.
      return;
    }
    SetSockOpts(fd);
    ch->fd = fd;
    ch->epoll_fd = listen_ch->epoll_fd;
    TcpChannelOpened(priv, ch);
    TcpAcceptedOpened(priv, ch, from.sin_addr.s_addr, ntohs(from.sin_port));
    // A freshly accepted socket normally has buffer room, so a following poll reports EPOLLOUT and
    // marks the channel connected on the same path as an outgoing one.
    EpollSet(ch, EPOLL_CTL_ADD, EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLRDHUP);
    QX_LOG_COUNTED(
        ctx, kTcpLogWindowUs, kTcpLogLines, kQxLogInfo,
        "posix sock fd %d is accepted successfully, new ch<%p,epoll:%d> is created for local wrk %u.<listen_ch:%p, "
        "dev:%p>.\n",
        fd, static_cast<void*>(ch), ch->epoll_fd, worker->id, static_cast<void*>(listen_ch), static_cast<void*>(dev));
  }
}

// Makes one pass over a worker's sockets in a domain: the shared send and parked-read steps, a
// batch of epoll events, then delivery. budget goes to TcpDeliverReady alone; the events are
// capped by kEpollEvents. A domain with priority 1 or without an epoll descriptor returns 0 before
// any of this.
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
  // The time-out of 0 makes this return at once. On an error n is -1, so the loop is skipped and
  // delivery still runs.
  int n = ::epoll_wait(priv->epoll_fd[domain], events, posix_tcp::kEpollEvents, 0);
  for (int i = 0; i < n; ++i) {
    auto* ch = static_cast<TcpChannel*>(events[i].data.ptr);
    uint32_t ev = events[i].events;
    // Listeners share the epoll descriptor with the channels, so they are sorted out before
    // anything is read.
    if ((ch->tcp_flags & kTcpListening) != 0) {
      PosixAcceptChannel(ctx, worker, ch, domain);
      continue;
    }
    if (ch->fd < 0 || (ch->tcp_flags & kTcpClosing) != 0) {
      continue;  // closed by an earlier event of this batch
    }
    // Reading comes before the error and hang-up test, so bytes a peer sent just before closing
    // are still taken. The read may itself close the channel, hence the second check.
    if ((ev & EPOLLIN) != 0) {
      TcpReadSockData(ctx, worker, priv, ch, domain);
      if (ch->fd < 0 || (ch->tcp_flags & kTcpClosing) != 0) {
        continue;
      }
    }
    if ((ev & (EPOLLERR | EPOLLRDHUP)) != 0) {
      // The flag keeps this to one line per channel.
      if ((ch->tcp_flags & kTcpCloseLogged) == 0) {
        ch->tcp_flags |= kTcpCloseLogged;
        print_ep_ip(ch->ep, "posix ch %p,ep: %p for lwrk %u rwrk %u need to close.<events:0x%x>\n",
                    static_cast<void*>(ch), static_cast<void*>(ch->ep), ch->local_wrk, ch->remote_wrk, ev);
      }
      PosixCloseChannel(ctx, ch);
      continue;
    }
    // A failed connect also reports EPOLLERR and was closed above, so writability here means the
    // connect succeeded. EPOLLOUT is then dropped, because a level-triggered epoll would report it
    // in poll after poll while the socket has room.
    if ((ev & EPOLLOUT) != 0 && (ch->tcp_flags & kTcpConnected) == 0) {
      posix_tcp::EpollSet(ch, EPOLL_CTL_MOD, posix_tcp::kConnectedEvents);
      TcpMarkConnected(ch);
    } else if ((ev & EPOLLOUT) != 0 && (ch->tcp_flags & kTcpWaitWritable) != 0) {
      // Switched off before TcpChannelWritable, so a write refused after this point can ask for
      // EPOLLOUT anew without having it undone here.
      posix_tcp::EpollSet(ch, EPOLL_CTL_MOD, posix_tcp::kConnectedEvents);
      TcpChannelWritable(ch);
    }
  }
  return TcpDeliverReady(ctx, worker, priv, domain, budget);
}

// Runs the worker's queued thread messages first, then the shared upkeep steps, without polling a
// socket. What the steps return is not passed on: the result is 0 unless the arguments or the
// worker's state are missing.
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
  TcpRunThreadMsgs(priv);
  TcpRetryPendingFrees(ctx, priv);
  TcpRunRetries(priv);
  TcpCheckAccepted(ctx, priv, kTcpKindPosix);
  TcpCheckDrains(ctx, priv);
  return 0;
}

// Checks that the owning worker still has its state before TcpCloseChannel runs; once ExitCtx has
// cleared the slots, a late close is logged and dropped.
void PosixCloseChannel(qx_ctx* ctx, TcpChannel* ch) {
  if (ctx == nullptr || ch == nullptr) {
    QX_LOG(kQxLogError, "Invalid entry parameter.<%p,%p>\n", static_cast<void*>(ctx), static_cast<void*>(ch));
    return;
  }
  if (ch->local_wrk >= ctx->worker_num) {
    QX_LOG(kQxLogError, "Invalid entry parameter.sock->worker is null\n");
    return;
  }
  if (posix_tcp::Priv(&ctx->workers[ch->local_wrk]) == nullptr) {
    QX_LOG(kQxLogError, "Invalid entry parameter.worker->priv[QX_PRIV_KERNEL_TCP] is null\n");
    return;
  }
  TcpCloseChannel(ctx, ch);
}

void PosixDestroyChannel(qx_ctx* ctx, qx_channel* channel) {
  if (channel == nullptr) {
    QX_LOG(kQxLogError, "failed to close posix ch is null.\n");
    return;
  }
  // The cast is valid because this transport's channels are created as TcpChannel.
  auto* ch = static_cast<TcpChannel*>(channel);
  if (ctx == nullptr || ch->local_wrk >= ctx->worker_num) {
    QX_LOG(kQxLogError, "failed to close posix ch(%p), cur wrk:%u, sock wrk:%p.\n", static_cast<void*>(ch),
           get_wrk_idx(), static_cast<void*>(nullptr));
    return;
  }
  TcpDestroyChannel(ctx, ch);
}

int PosixSetupMsg(qx_ctx* ctx, int flag, void* out, void* target) {
  // Tested before flag, so null pointers are refused even for a flag that writes nothing.
  if (out == nullptr || target == nullptr) {
    QX_LOG(kQxLogError, "Invalid entry parameter.<%p,%p>\n", out, target);
    return kQxErrNotInit;
  }
  if (flag != 0) {
    return 0;
  }
  // Both sides announce: the accepting side checks accepted channels
  // against the device addresses the opener lists.
  return TcpWritePart(ctx, static_cast<uint8_t*>(out), kQxTransportPosix, kQxPrivKernelTcp, false);
}

int PosixProcessMsg(qx_ctx* ctx, int flag, void* part, size_t avail, void* target) {
  return TcpReadPart(ctx, flag, part, avail, target);
}

int PosixRunThreadMsgs(TcpWrkPriv_t* priv) { return TcpRunThreadMsgs(priv); }

void PosixEnableEpCheckKeepalive(void* ep, uint8_t unused) { TcpEnableEpCheckKeepalive(ep, unused); }

// Null restores the default path.
void PosixSetRouteFile(const char* path) { posix_tcp::g_route_file = path != nullptr ? path : "/proc/net/route"; }

// Counts from the next CreateListen on. A first port of 0, or a last one below the first, restores
// 65408 to 65535 and lets QX_TCP_LISTEN_PORTS be read again; 5000 and 5000 is a valid range of one
// port.
void PosixSetListenPortRange(uint16_t first, uint16_t last) {
  bool reset = first == 0 || last < first;
  posix_tcp::g_first_port = reset ? posix_tcp::kDefaultFirstPort : first;
  posix_tcp::g_last_port = reset ? posix_tcp::kDefaultLastPort : last;
  posix_tcp::g_ports_set = !reset;
}

void PosixSetClock(void (*now)(timespec* out)) { TcpSetClock(kTcpKindPosix, now); }

const qx_transport_ops* get_posix_tcp_transport() { return &posix_tcp::kPosixOps; }

// The lambda fills the core table's entries for socket polling and upkeep, which are not among the
// functions given to kPosixOps.
void qx_install_posix_tcp_transport() {
  TcpInstallTransport(kQxTransportPosix, &posix_tcp::kPosixOps, [](QxCoreTable* core) {
    core->posix_poll_sock_group = &PosixPollSockGroup;
    core->posix_thread_msg_run_batch = &PosixThreadMsgRunBatch;
  });
}

}  // namespace zelbo::tolm::network::transport
