/*
 * Adapts the user-space stack's calls to the socket layer's table of functions, g_wytcp, which a
 * static object registers at program start. Connect, Listen and Accept obtain a stack socket id
 * and wrap it in a ustk_sock through Record; the per-socket functions turn the layer's pointer
 * back into that record and pass its context and id to the stack. Groups do the same with an epoll
 * id, and hand back sock pointers stored as event data. Release callbacks take a detour through a
 * process-wide list of bindings under a lock, because the layer and the stack order the arguments
 * differently.
 */
#include "network/ustk/socket/sock_ustk.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/mutex.h"
#include "network/ustk/base/log.h"
#include "network/ustk/config.h"
#include "network/ustk/socket/api.h"
#include "network/ustk/socket/eventpoll.h"
#include "network/ustk/tcp/tcp_engine.h"

// Linking tolm_ustk asks for this symbol, so that the implementation below
// registers itself in every program that links the stack.
extern "C" {
// C linkage keeps the symbol name unmangled, so a linker option can name it as written; a rename
// here must be matched in the build rules.
int zelbo_ustk_wytcp_anchor = 0;
}

namespace zelbo::tolm::network::ustk {

namespace {

constexpr const char* kSrc = "sock_ustk";

// Logs at error level whatever the cause. The function name is passed in as text and differs from
// the name of the C++ function that logs, so search the log for the text.
#define SOCK_LOG(func, ...) ustk_log(kUstkLogError, kSrc, __LINE__, func, __VA_ARGS__)

// The cast works because head is the first member of ustk_sock, so both pointers have the same
// address. A member placed before head would break each call that goes through here. GroupOf
// relies on the same rule for ustk_sock_group.
ustk_sock* Of(sock* s) { return reinterpret_cast<ustk_sock*>(s); }
ustk_sock_group* GroupOf(sock_group* g) { return reinterpret_cast<ustk_sock_group*>(g); }
ustk_context* Ctx(void* ctx) { return static_cast<ustk_context*>(ctx); }

// The layer passes start-up parameters untyped: arg must point to a ustk_init_params. A null one
// makes ustk_init return -1.
int Init(void* arg) { return ustk_init(static_cast<const ustk_init_params*>(arg)); }
void Fini(net_impl*) { ustk_destroy(); }
void* CreateContext(int core) { return ustk_create_context(core); }
void DestroyContext(void* ctx) { ustk_destroy_context(Ctx(ctx)); }
int RunStack(void* ctx) { return wytcp_run_stack(Ctx(ctx)); }

// A non-blocking stream socket; -1 after logging, nothing left allocated.
int CreateSocket(ustk_context* mctx, const char* ip) {
  // The address is only tested for null here; parsing it is left to the caller, which may then
  // pass it to inet_pton without a check of its own.
  if (ip == nullptr) return -1;
  const int fd = ustk_socket(mctx, AF_INET, USTK_SOCK_TYPE_STREAM, 0);
  if (fd < 0) {
    SOCK_LOG("ustk_sock_create", "can't create socket\n");
    return -1;
  }
  const int one = 1;
  if (ustk_setsockopt(mctx, fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
    ustk_close(mctx, fd);
    SOCK_LOG("ustk_sock_create", "can't set so reuse addr\n");
    return -1;
  }
  if (ustk_setsockopt(mctx, fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) {
    ustk_close(mctx, fd);
    SOCK_LOG("ustk_sock_create", "can't set tcp no delay\n");
    return -1;
  }
  // Connect depends on this mode: its ustk_connect is expected to answer EINPROGRESS rather than
  // wait for the handshake.
  if (ustk_setsock_nonblock(mctx, fd) != 0) {
    // Saved before the close, which may set errno itself, so that the log shows why the mode could
    // not be set.
    const int err = errno;
    ustk_close(mctx, fd);
    SOCK_LOG("ustk_sock_create", "fcntl can't set nonblocking mode for socket, fd: %d (%d)\n", fd, err);
    return -1;
  }
  return fd;
}

// Takes over fd: on success the record holds it, on a failed allocation it is closed here, so
// callers have nothing to clean up after a null. calloc leaves head all zero, and this function
// fills in no part of it.
sock* Record(ustk_context* mctx, int fd, const char* func) {
  auto* s = static_cast<ustk_sock*>(calloc(1, sizeof(ustk_sock)));
  if (s == nullptr) {
    SOCK_LOG(func, "sock allocation failed\n");
    ustk_close(mctx, fd);
    return nullptr;
  }
  s->fd = fd;
  s->mctx = mctx;
  return &s->head;
}

// ip is already in network byte order, as inet_pton writes it, while port is in host order and is
// swapped here. Swapping either one again at a call site would give a wrong address.
sockaddr_in Addr(uint32_t ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = ip;
  a.sin_port = htons(port);
  return a;
}

sock* Connect(const char* peer_ip, uint16_t port, const char* local_ip, void* ctx) {
  ustk_context* mctx = Ctx(ctx);
  const int fd = CreateSocket(mctx, peer_ip);
  if (fd < 0) return nullptr;
  if (local_ip != nullptr) {
    in_addr local{};
    int rc = -1;
    if (inet_pton(AF_INET, local_ip, &local) == 1) {
      // Port 0 asks for the address alone and names no local port.
      const sockaddr_in a = Addr(local.s_addr, 0);
      rc = ustk_bind(mctx, fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a));
    } else {
      errno = EINVAL;
    }
    if (rc != 0) SOCK_LOG("ustk_sock_connect", "client failed to bond ip %s, errno=%d.<rc:%d>\n", local_ip, errno, rc);
  }
  in_addr peer{};
  if (inet_pton(AF_INET, peer_ip, &peer) != 1) {
    SOCK_LOG("ustk_sock_connect", "connect() failed, errno = %d\n", EINVAL);
    ustk_close(mctx, fd);
    return nullptr;
  }
  const sockaddr_in a = Addr(peer.s_addr, port);
  // EINPROGRESS is the normal answer of a non-blocking connect, so a returned sock may still be in
  // its handshake; IsConnected tells when it is done.
  if (ustk_connect(mctx, fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0 && errno != EINPROGRESS) {
    SOCK_LOG("ustk_sock_connect", "connect() failed, errno = %d\n", errno);
    ustk_close(mctx, fd);
    return nullptr;
  }
  return Record(mctx, fd, "ustk_sock_connect");
}

sock* Listen(const char* local_ip, uint16_t port, void* ctx) {
  ustk_context* mctx = Ctx(ctx);
  // mctx is checked here because the port range is read from it below, before any stack call could
  // reject a null context.
  if (local_ip == nullptr || mctx == nullptr) return nullptr;
  // The range first: a misconfigured port never reaches the listener table.
  if (port < mctx->port_min || port > mctx->port_max) {
    // Both ends of the range are allowed: with 30720-32767, port 30720 listens and port 80 ends
    // here before any socket exists.
    SOCK_LOG("ustk_sock_listen", "tcp port %d is not in the range %u-%u of cpu%d\n", port, mctx->port_min,
             mctx->port_max, mctx->cpu);
    return nullptr;
  }
  const int fd = CreateSocket(mctx, local_ip);
  if (fd < 0) return nullptr;
  in_addr local{};
  // An address that doesn't parse goes on as INADDR_NONE instead of being turned away here. The
  // conditional runs inet_pton before it reads local, so local is filled in by then.
  const sockaddr_in a = Addr(inet_pton(AF_INET, local_ip, &local) == 1 ? local.s_addr : INADDR_NONE, port);
  if (ustk_bind(mctx, fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) {
    // Kept in a variable because the log call may change errno, and the value is compared once
    // more below.
    const int err = errno;
    SOCK_LOG("ustk_sock_listen", "bind() failed, errno = %d\n", err);
    if (err == EADDRNOTAVAIL) {
      SOCK_LOG("ustk_sock_listen",
               "IP address %s not available. Verify IP address in config file and make sure setup script is run "
               "before starting ustk app.\n",
               local_ip);
    }
    ustk_close(mctx, fd);
    return nullptr;
  }
  // A backlog of 512, within what the socket table can hold.
  ustk_conf conf{};
  ustk_getconf(&conf);
  // The inner max keeps the backlog at 1 or more, the outer min at 512 or less: a max_concurrency
  // of 100 gives 100, 10000 gives 512 and 0 gives 1.
  if (ustk_listen(mctx, fd, std::min(512, std::max(1, conf.max_concurrency))) != 0) {
    SOCK_LOG("ustk_sock_listen", "listen() failed, errno = %d\n", errno);
    ustk_close(mctx, fd);
    return nullptr;
  }
  return Record(mctx, fd, "ustk_sock_listen");
}

// Null has two meanings: no connection was taken, with errno from the stack (EAGAIN when none is
// waiting), or the record could not be allocated, in which case Record has closed the accepted
// socket.
sock* Accept(sock* listener) {
  ustk_sock* l = Of(listener);
  sockaddr_storage addr{};
  // 128 is the size of sockaddr_storage on Linux. The peer's address is not kept; GetAddr asks the
  // stack for it when needed.
  socklen_t len = 128;
  const int fd = ustk_accept(l->mctx, l->fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (fd < 0) return nullptr;
  return Record(l->mctx, fd, "ustk_sock_accept");
}

// A socket id the stack rejects is not connected (errno kept).
bool IsConnected(sock* s) { return ustk_sock_is_connected(Of(s)->mctx, Of(s)->fd) == 1; }
// Ends the stack socket only; the ustk_sock record is not freed by this function.
int Close(sock* s) { return ustk_close(Of(s)->mctx, Of(s)->fd); }
int GetFd(sock* s) { return Of(s)->fd; }
ssize_t Recv(sock* s, void* buf, size_t len, int flags) { return ustk_recv(Of(s)->mctx, Of(s)->fd, buf, len, flags); }
ssize_t Send(sock* s, const void* buf, size_t len) { return ustk_write(Of(s)->mctx, Of(s)->fd, buf, len); }
ssize_t Readv(sock* s, const iovec* iov, int count) { return ustk_readv(Of(s)->mctx, Of(s)->fd, iov, count); }
ssize_t Writev(sock* s, const iovec* iov, int count) { return ustk_writev(Of(s)->mctx, Of(s)->fd, iov, count); }
int GetSockOpt(sock* s, int level, int name, void* value, socklen_t* length) {
  return ustk_getsockopt(Of(s)->mctx, Of(s)->fd, level, name, value, length);
}
int SetSockOpt(sock* s, int level, int name, const void* value, socklen_t length) {
  return ustk_setsockopt(Of(s)->mctx, Of(s)->fd, level, name, value, length);
}
// bytes is a by-value parameter, so its address is good for this call only, and the length passed
// is that of an int.
int SetInt(sock* s, int name, int bytes) {
  return ustk_setsockopt(Of(s)->mctx, Of(s)->fd, SOL_SOCKET, name, &bytes, sizeof(bytes));
}
// Unlike the two buffer setters, any failure is folded into -1 here; those return the stack's own
// result.
int SetRecvLowat(sock* s, int bytes) { return SetInt(s, SO_RCVLOWAT, bytes) == 0 ? 0 : -1; }
int SetRecvBuf(sock* s, int bytes) { return SetInt(s, SO_RCVBUF, bytes); }
int SetSendBuf(sock* s, int bytes) { return SetInt(s, SO_SNDBUF, bytes); }
int SetZeroCopy(sock* s) { return ustk_setsock_zerocopy(Of(s)->mctx, Of(s)->fd); }

// The layer's callback takes (arg, buffer), the stack's (buffer, kind,
// arg): the stack calls an adapter with a binding of the pair. Bindings are
// shared by equal pairs and live for the process (a transport uses a few),
// since buffers may come back after their socket is closed.
struct ReleaseBinding {
  sock_release_fn fn;
  void* arg;
  ReleaseBinding* next;
};
common::Mutex g_bindings_lock;
ReleaseBinding* g_bindings GUARDED_BY(g_bindings_lock) = nullptr;

// Finds or adds the binding for a pair. The search and the insertion share one lock hold, so two
// threads that set the same pair can't add it twice. Entries are never removed or changed, which
// is why the returned pointer may be used after the lock is gone.
ReleaseBinding* Bind(sock_release_fn fn, void* arg) {
  common::MutexLock guard(g_bindings_lock);
  for (ReleaseBinding* b = g_bindings; b != nullptr; b = b->next) {
    if (b->fn == fn && b->arg == arg) return b;
  }
  // The present head is read as the new entry's next, and g_bindings moves only when the
  // allocation worked, so a failure leaves the list as it was.
  auto* b = new (std::nothrow) ReleaseBinding{fn, arg, g_bindings};
  if (b != nullptr) g_bindings = b;
  return b;
}

void ReleaseAdapter(void* buffer, int /*kind*/, void* arg) {
  const auto* b = static_cast<const ReleaseBinding*>(arg);
  // A null fn is accepted by Bind like any other value; the buffer's return then calls nothing.
  if (b->fn != nullptr) b->fn(b->arg, buffer);
}

// On failure returns -1, with errno ENOMEM when no binding could be made. A binding made for an
// option the stack then refuses stays in the list and serves the next equal pair.
int SetCb(sock* s, uint64_t first, uint64_t second, sock_release_fn fn, void* arg) {
  ustk_sock* us = Of(s);
  ReleaseBinding* binding = Bind(fn, arg);
  if (binding == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  // The option takes four 64-bit words, with second ahead of first: first = 1 and second = 2 give
  // {2, 1, adapter, binding}. The binding's address is what ReleaseAdapter later gets back as its
  // arg.
  const uint64_t words[4] = {second, first, reinterpret_cast<uint64_t>(&ReleaseAdapter),
                             reinterpret_cast<uint64_t>(binding)};
  return ustk_setsockopt(us->mctx, us->fd, SOL_SOCKET, USTK_SO_RELEASE_CB, words, sizeof(words));
}

// A failed lookup gives false for whichever family is asked, so IsIpv4 and IsIpv6 can both be
// false; one being false doesn't prove the other true.
bool Family(sock* s, int family, const char* func) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  if (ustk_getsockname(Of(s)->mctx, Of(s)->fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    SOCK_LOG(func, "ustk_getsockname() failed (errno=%d)\n", errno);
    return false;
  }
  return a.sin_family == family;
}
bool IsIpv4(sock* s) { return Family(s, AF_INET, "ustk_sock_is_ipv4"); }
bool IsIpv6(sock* s) { return Family(s, AF_INET6, "ustk_sock_is_ipv6"); }

// Fills the local end first and the peer's second. When the peer lookup fails, it returns -1 with
// saddr and sport already written, so use the outputs only after a 0. Both text buffers are
// required, both port pointers may be null, and ports come out in host byte order.
int GetAddr(sock* s, char* saddr, int slen, uint16_t* sport, char* caddr, int clen, uint16_t* cport) {
  ustk_sock* us = Of(s);
  sockaddr_storage local{};
  socklen_t len = 128;
  if (ustk_getsockname(us->mctx, us->fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    SOCK_LOG("ustk_sock_getaddr", "ustk_getsockname() failed (errno=%d)\n", errno);
    return -1;
  }
  if (local.ss_family != AF_INET) return -1;
  const auto* l4 = reinterpret_cast<const sockaddr_in*>(&local);
  // inet_ntop fails when the buffer is too short; 16 bytes hold any IPv4 address with its
  // terminator.
  if (saddr == nullptr || inet_ntop(AF_INET, &l4->sin_addr, saddr, static_cast<socklen_t>(slen)) == nullptr) {
    SOCK_LOG("ustk_sock_getaddr", "getnameinfo() failed (errno=%d)\n", errno);
    return -1;
  }
  if (sport != nullptr) *sport = ntohs(l4->sin_port);
  sockaddr_storage peer{};
  // The length is an in-out argument, so it is set again in case the first call changed it.
  len = 128;
  if (ustk_getpeername(us->mctx, us->fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
    SOCK_LOG("ustk_sock_getaddr", "ustk_getpeername() failed (errno=%d)\n", errno);
    return -1;
  }
  const auto* p4 = reinterpret_cast<const sockaddr_in*>(&peer);
  if (caddr == nullptr || peer.ss_family != AF_INET ||
      inet_ntop(AF_INET, &p4->sin_addr, caddr, static_cast<socklen_t>(clen)) == nullptr) {
    SOCK_LOG("ustk_sock_getaddr", "getnameinfo() failed (errno=%d)\n", errno);
    return -1;
  }
  if (cport != nullptr) *cport = ntohs(p4->sin_port);
  return 0;
}

int EpollCreate(void* ctx, int size) { return ustk_epoll_create(Ctx(ctx), size); }
int EpollCreate1(void* ctx, int flags) { return ustk_epoll_create1(Ctx(ctx), flags); }
// The cast hands the caller's event to the stack without conversion, here and in EpollWait, so
// epoll_event and stack_epoll_event have to keep the same layout.
int EpollCtl(void* ctx, int epid, int op, int fd, epoll_event* event) {
  return ustk_epoll_ctl(Ctx(ctx), epid, op, fd, reinterpret_cast<stack_epoll_event*>(event));
}
int EpollWait(void* ctx, int epid, epoll_event* events, int max, int timeout) {
  return ustk_epoll_wait(Ctx(ctx), epid, reinterpret_cast<stack_epoll_event*>(events), max, timeout);
}

// The epoll instance comes first and is closed again when the record can't be allocated, so null
// leaves nothing behind.
sock_group* GroupCreate(void* ctx) {
  ustk_context* mctx = Ctx(ctx);
  const int epid = ustk_epoll_create1(mctx, 0);
  if (epid < 0) return nullptr;
  auto* g = static_cast<ustk_sock_group*>(calloc(1, sizeof(ustk_sock_group)));
  if (g == nullptr) {
    SOCK_LOG("ustk_sock_group_impl_create", "group_impl allocation failed\n");
    ustk_close(mctx, epid);
    return nullptr;
  }
  g->fd = epid;
  g->mctx = mctx;
  return &g->head;
}
int GroupAdd(sock_group* group, sock* s) {
  // The sock pointer itself travels as the event's data, and GroupPoll's caller casts it back. The
  // record must therefore stay allocated while it is in the group.
  stack_epoll_event ev{USTK_EPOLLIN, reinterpret_cast<uint64_t>(s)};
  return ustk_epoll_ctl(GroupOf(group)->mctx, GroupOf(group)->fd, USTK_EPOLL_CTL_ADD, Of(s)->fd, &ev);
}
int GroupRemove(sock_group* group, sock* s) {
  return ustk_epoll_ctl(GroupOf(group)->mctx, GroupOf(group)->fd, USTK_EPOLL_CTL_DEL, Of(s)->fd, nullptr);
}
int GroupPoll(sock_group* group, int max, void* out) {
  // The timeout of 0 makes this return at once, with 0 when nothing is ready. out must have room
  // for max entries of stack_epoll_event, though its type doesn't say so.
  return ustk_epoll_wait(GroupOf(group)->mctx, GroupOf(group)->fd, static_cast<stack_epoll_event*>(out), max, 0);
}
int GroupClose(sock_group* group) { return ustk_close(GroupOf(group)->mctx, GroupOf(group)->fd); }

int CheckAndGetTport(void* ctx, uint16_t* port) {
  if (ctx == nullptr || port == nullptr) return -1;
  return ustk_check_and_get_tport(Ctx(ctx), port);
}
int ReleaseTcpPort(void* ctx, uint16_t port) {
  if (ctx == nullptr) return -1;
  ustk_put_tport(Ctx(ctx), port);
  return 0;
}
int GetTportRange(void* ctx, uint16_t* first, uint16_t* last) {
  if (ctx == nullptr || first == nullptr || last == nullptr) return -1;
  return ustk_get_tport_cfg_range(Ctx(ctx), first, last);
}
int CheckResLeak(void* ctx) { return ustk_check_res_leak(Ctx(ctx)); }
bool CheckLink(uint32_t ip) { return ustk_check_port_link_status(ip) != 0; }
int RouteOutIf(uint32_t daddr, uint32_t saddr, int* gateway, uint32_t* nexthop) {
  return ustk_get_out_if(daddr, saddr, gateway, nexthop);
}

// The entries are matched to net_impl's members by position. Neighbours with the same signature,
// such as SetRecvBuf and SetSendBuf or IsIpv6 and IsIpv4, could be swapped without a compile
// error.
net_impl g_wytcp = {
    "wytcp",        GetAddr,       GetFd,        Init,         Fini,        CreateContext,
    DestroyContext, RunStack,      Connect,      Listen,       Accept,      IsConnected,
    Close,          Recv,          Send,         Readv,        Writev,      GetSockOpt,
    SetSockOpt,     SetRecvLowat,  SetRecvBuf,   SetSendBuf,   SetZeroCopy, SetCb,
    IsIpv6,         IsIpv4,        EpollCreate,  EpollCreate1, EpollCtl,    EpollWait,
    GroupCreate,    GroupAdd,      GroupRemove,  GroupPoll,    GroupClose,  CheckAndGetTport,
    ReleaseTcpPort, GetTportRange, CheckResLeak, CheckLink,    RouteOutIf,  nullptr,
};

}  // namespace

// A null socket counts as having room, so a caller without one isn't held back.
bool wytcp_sock_send_room(sock* s) { return s == nullptr || ustk_send_room(Of(s)->mctx, Of(s)->fd); }

namespace {

struct Registration {
  Registration() { net_impl_register(&g_wytcp); }
};
// Its constructor runs during static initialization, before main. The layer is given the address
// of g_wytcp, not a copy, so that table has to be a static object.
Registration g_registration;

}  // namespace

net_impl* wytcp_net_impl() { return &g_wytcp; }

}  // namespace zelbo::tolm::network::ustk
