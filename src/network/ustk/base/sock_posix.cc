// The "posix" socket implementation: kernel TCP sockets and kernel epoll. No
// start-up, no per-worker context, no stack of its own; the operations of
// the user-space stack (zero-copy, release callbacks, ports, routes, links)
// stay empty.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "network/ustk/base/log.h"
#include "network/ustk/base/sock.h"

namespace zelbo::tolm::network::ustk {

namespace {

struct posix_sock {
  sock head;
  int fd;
};

struct posix_sock_group {
  sock_group head;
  int fd;
};

constexpr int kPosixListenBacklog = 512;
constexpr int kPosixPollBatch = 32;
// Callers treat a null context as failure; nothing reads this one.
constexpr uintptr_t kPosixContext = 0x78901234;

int FdOf(sock* s) { return reinterpret_cast<posix_sock*>(s)->fd; }
int FdOf(sock_group* g) { return reinterpret_cast<posix_sock_group*>(g)->fd; }

sock* WrapFd(int fd) {
  auto* ps = static_cast<posix_sock*>(calloc(1, sizeof(posix_sock)));
  if (ps == nullptr) return nullptr;
  ps->fd = fd;
  return &ps->head;
}

bool ParseIpv4(const char* text, uint16_t port, sockaddr_in* out) {
  *out = {};
  out->sin_family = AF_INET;
  out->sin_port = htons(port);
  return inet_pton(AF_INET, text, &out->sin_addr) == 1;
}

// A non-blocking kernel TCP socket for `ip`:`port` (written to `addr`), or -1.
int posix_sock_create(const char* ip, uint16_t port, sockaddr_in* addr) {
  if (ip == nullptr) return -1;
  if (!ParseIpv4(ip, port, addr)) {
    errno = EINVAL;
    return -1;
  }
  const int fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (fd < 0) return -1;
  const int one = 1;
  const int flags = fcntl(fd, F_GETFL, 0);
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0 || flags < 0 ||
      fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

sock* posix_sock_connect(const char* peer_ip, uint16_t port, const char* local_ip, void* /*ctx*/) {
  sockaddr_in peer{};
  const int fd = posix_sock_create(peer_ip, port, &peer);
  if (fd < 0) return nullptr;
  if (local_ip != nullptr) {
    sockaddr_in local{};
    int rc = -1;
    if (ParseIpv4(local_ip, 0, &local)) rc = bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    if (rc != 0) USTK_LOG(kUstkLogError, "client failed to bond ip %s, errno=%d.<rc:%d>\n", local_ip, errno, rc);
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) != 0 && errno != EAGAIN && errno != EINPROGRESS) {
    close(fd);
    return nullptr;
  }
  sock* s = WrapFd(fd);
  if (s == nullptr) close(fd);
  return s;
}

sock* posix_sock_listen(const char* local_ip, uint16_t port, void* /*ctx*/) {
  sockaddr_in local{};
  const int fd = posix_sock_create(local_ip, port, &local);
  if (fd < 0) return nullptr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    if (errno == EADDRNOTAVAIL) {
      USTK_LOG(kUstkLogError,
               "IP address %s not available. Verify IP address in config file and make sure setup script is run "
               "before starting ustk app.\n",
               local_ip);
    }
    close(fd);
    return nullptr;
  }
  if (listen(fd, kPosixListenBacklog) != 0) {
    close(fd);
    return nullptr;
  }
  sock* s = WrapFd(fd);
  if (s == nullptr) close(fd);
  return s;
}

sock* posix_sock_accept(sock* listener) {
  sockaddr_storage peer{};
  socklen_t len = sizeof(peer);
  // Non-blocking: the worker that writes to it busy-polls and must never stall in the kernel.
  const int fd = accept4(FdOf(listener), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return nullptr;
  sock* s = WrapFd(fd);
  if (s == nullptr) {
    USTK_LOG(kUstkLogError, "sock allocation failed\n");
    close(fd);
  }
  return s;
}

bool AddressText(const sockaddr_storage& addr, socklen_t len, char* out, int out_len) {
  if (out == nullptr || out_len <= 0) return false;
  return getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, out, static_cast<socklen_t>(out_len), nullptr, 0,
                     NI_NUMERICHOST) == 0;
}

int posix_sock_getaddr(sock* s, char* saddr, int slen, uint16_t* /*sport*/, char* caddr, int clen,
                       uint16_t* /*cport*/) {
  sockaddr_storage local{};
  socklen_t len = sizeof(local);
  if (getsockname(FdOf(s), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    USTK_LOG(kUstkLogError, "getsockname() failed (errno=%d)\n", errno);
    return -1;
  }
  if (local.ss_family == AF_UNIX) return 0;
  if (local.ss_family != AF_INET && local.ss_family != AF_INET6) return -1;
  if (!AddressText(local, len, saddr, slen)) {
    USTK_LOG(kUstkLogError, "getnameinfo() failed (errno=%d)\n", errno);
    return -1;
  }
  sockaddr_storage peer{};
  len = sizeof(peer);
  if (getpeername(FdOf(s), reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
    USTK_LOG(kUstkLogError, "getpeername() failed (errno=%d)\n", errno);
    return -1;
  }
  if ((peer.ss_family != AF_INET && peer.ss_family != AF_INET6) || !AddressText(peer, len, caddr, clen)) {
    USTK_LOG(kUstkLogError, "getnameinfo() failed (errno=%d)\n", errno);
    return -1;
  }
  return 0;
}

int posix_sock_get_fd(sock* s) { return FdOf(s); }

void* posix_sock_create_context(int /*core*/) { return reinterpret_cast<void*>(kPosixContext); }

int posix_sock_run_stack(void* /*ctx*/) { return 0; }

int posix_sock_close(sock* s) { return close(FdOf(s)); }

ssize_t posix_sock_recv(sock* s, void* buf, size_t len, int /*flags*/) { return recv(FdOf(s), buf, len, MSG_DONTWAIT); }

ssize_t posix_sock_writev(sock* s, const struct iovec* iov, int count) { return writev(FdOf(s), iov, count); }

int posix_sock_getsockopt(sock* s, int level, int name, void* value, socklen_t* length) {
  return getsockopt(FdOf(s), level, name, value, length);
}

int posix_sock_setsockopt(sock* s, int level, int name, const void* value, socklen_t length) {
  return setsockopt(FdOf(s), level, name, value, length);
}

int posix_sock_set_recvlowat(sock* s, int bytes) {
  return setsockopt(FdOf(s), SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof(bytes)) == 0 ? 0 : -1;
}

int posix_sock_set_recvbuf(sock* s, int bytes) {
  return setsockopt(FdOf(s), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
}

int posix_sock_set_sendbuf(sock* s, int bytes) {
  return setsockopt(FdOf(s), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
}

int posix_sock_set_zerocopy(sock* /*s*/) { return -EOPNOTSUPP; }

int SocketFamily(sock* s) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (getsockname(FdOf(s), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  return addr.ss_family;
}

bool posix_sock_is_ipv6(sock* s) {
  const int family = SocketFamily(s);
  if (family < 0) USTK_LOG(kUstkLogError, "getsockname() failed (errno=%d)\n", errno);
  return family == AF_INET6;
}

bool posix_sock_is_ipv4(sock* s) {
  const int family = SocketFamily(s);
  if (family < 0) USTK_LOG(kUstkLogError, "getsockname() failed (errno=%d)\n", errno);
  return family == AF_INET;
}

int posix_sock_epoll_create(void* /*ctx*/, int size) { return epoll_create(size); }
int posix_sock_epoll_create1(void* /*ctx*/, int flags) { return epoll_create1(flags); }
int posix_sock_epoll_ctl(void* /*ctx*/, int epoll_id, int op, int fd, struct epoll_event* event) {
  return epoll_ctl(epoll_id, op, fd, event);
}
int posix_sock_epoll_wait(void* /*ctx*/, int epoll_id, struct epoll_event* events, int max, int timeout) {
  return epoll_wait(epoll_id, events, max, timeout);
}

sock_group* posix_sock_group_impl_create(void* /*ctx*/) {
  const int fd = epoll_create1(0);
  if (fd < 0) return nullptr;
  auto* g = static_cast<posix_sock_group*>(calloc(1, sizeof(posix_sock_group)));
  if (g == nullptr) {
    USTK_LOG(kUstkLogError, "group_impl allocation failed\n");
    close(fd);
    return nullptr;
  }
  g->fd = fd;
  return &g->head;
}

int posix_sock_group_impl_add_sock(sock_group* group, sock* s) {
  struct epoll_event event {};
  event.events = EPOLLIN;
  event.data.ptr = s;
  return epoll_ctl(FdOf(group), EPOLL_CTL_ADD, FdOf(s), &event);
}

int posix_sock_group_impl_remove_sock(sock_group* group, sock* s) {
  return epoll_ctl(FdOf(group), EPOLL_CTL_DEL, FdOf(s), nullptr);
}

// Writes bare sock handles, not events.
int posix_sock_group_impl_poll(sock_group* group, int max, void* out) {
  struct epoll_event events[kPosixPollBatch];
  const int n = epoll_wait(FdOf(group), events, std::min(max, kPosixPollBatch), 0);
  auto** handles = static_cast<sock**>(out);
  for (int i = 0; i < n; ++i) handles[i] = static_cast<sock*>(events[i].data.ptr);
  return n;
}

int posix_sock_group_impl_close(sock_group* group) { return close(FdOf(group)); }

net_impl MakePosixNetImpl() {
  net_impl impl{};
  impl.name = "posix";
  impl.getaddr = posix_sock_getaddr;
  impl.get_fd = posix_sock_get_fd;
  impl.create_context = posix_sock_create_context;
  impl.run_stack = posix_sock_run_stack;
  impl.connect = posix_sock_connect;
  impl.listen = posix_sock_listen;
  impl.accept = posix_sock_accept;
  impl.close = posix_sock_close;
  impl.recv = posix_sock_recv;
  impl.writev = posix_sock_writev;
  impl.getsockopt = posix_sock_getsockopt;
  impl.setsockopt = posix_sock_setsockopt;
  impl.set_recvlowat = posix_sock_set_recvlowat;
  impl.set_recvbuf = posix_sock_set_recvbuf;
  impl.set_sendbuf = posix_sock_set_sendbuf;
  impl.set_zerocopy = posix_sock_set_zerocopy;
  impl.is_ipv6 = posix_sock_is_ipv6;
  impl.is_ipv4 = posix_sock_is_ipv4;
  impl.epoll_create = posix_sock_epoll_create;
  impl.epoll_create1 = posix_sock_epoll_create1;
  impl.epoll_ctl = posix_sock_epoll_ctl;
  impl.epoll_wait = posix_sock_epoll_wait;
  impl.group_impl_create = posix_sock_group_impl_create;
  impl.group_impl_add_sock = posix_sock_group_impl_add_sock;
  impl.group_impl_remove_sock = posix_sock_group_impl_remove_sock;
  impl.group_impl_poll = posix_sock_group_impl_poll;
  impl.group_impl_close = posix_sock_group_impl_close;
  return impl;
}

}  // namespace

net_impl* posix_net_impl() {
  // Built on first use: the registry may ask during another file's static initialisation.
  static net_impl impl = MakePosixNetImpl();
  return &impl;
}

}  // namespace zelbo::tolm::network::ustk
