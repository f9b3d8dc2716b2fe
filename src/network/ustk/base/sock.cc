#include "network/ustk/base/sock.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "network/ustk/base/log.h"

namespace zelbo::tolm::network::ustk {

namespace {

struct Registry {
  net_impl* head = nullptr;
  net_impl** tail = &head;
  Registry() {
    // "posix" registers itself here so that linking the layer always brings it.
    Append(posix_net_impl());
  }
  void Append(net_impl* impl) {
    impl->next = nullptr;
    *tail = impl;
    tail = &impl->next;
  }
};

Registry& Impls() {
  static Registry registry;
  return registry;
}

template <typename T>
T Fail(int err, T result) {
  errno = err;
  return result;
}

}  // namespace

void net_impl_register(net_impl* impl) {
  if (impl != nullptr) Impls().Append(impl);
}

net_impl* sock_library_init(const char* name, void* arg) {
  if (name == nullptr) return nullptr;
  for (net_impl* impl = Impls().head; impl != nullptr; impl = impl->next) {
    if (strcmp(impl->name, name) != 0) continue;
    if (impl->init != nullptr && impl->init(arg) < 0) return nullptr;
    return impl;
  }
  USTK_LOG(kUstkLogError, "sock impl %s not found\n", name);
  return nullptr;
}

int sock_library_fini(net_impl* impl) {
  if (impl == nullptr) return -1;
  if (impl->fini != nullptr) impl->fini(impl);
  return 0;
}

void* create_sock_context(net_impl* impl, int core) {
  if (impl == nullptr || impl->create_context == nullptr) return nullptr;
  return impl->create_context(core);
}

void destroy_sock_context(net_impl* impl, void* ctx) {
  if (impl != nullptr && impl->destroy_context != nullptr) impl->destroy_context(ctx);
}

int sock_run_stack(net_impl* impl, void* ctx) {
  if (impl == nullptr || impl->run_stack == nullptr) return -1;
  return impl->run_stack(ctx);
}

int check_sock_res_leak(net_impl* impl, void* ctx) {
  if (impl == nullptr || impl->check_res_leak == nullptr) return -1;
  return impl->check_res_leak(ctx);
}

sock* sock_connect(net_impl* impl, const char* peer_ip, uint16_t port, const char* local_ip, void* ctx) {
  if (impl == nullptr) return nullptr;
  if (impl->connect == nullptr) return Fail<sock*>(EOPNOTSUPP, nullptr);
  sock* s = impl->connect(peer_ip, port, local_ip, ctx);
  if (s != nullptr) s->impl = impl;
  return s;
}

sock* sock_listen(net_impl* impl, const char* local_ip, uint16_t port, void* ctx) {
  if (impl == nullptr) return nullptr;
  if (impl->listen == nullptr) return Fail<sock*>(EOPNOTSUPP, nullptr);
  sock* s = impl->listen(local_ip, port, ctx);
  if (s != nullptr) s->impl = impl;
  return s;
}

sock* sock_accept(sock* listener) {
  if (listener == nullptr) return Fail<sock*>(EBADF, nullptr);
  if (listener->impl->accept == nullptr) return Fail<sock*>(EOPNOTSUPP, nullptr);
  sock* s = listener->impl->accept(listener);
  if (s != nullptr) s->impl = listener->impl;
  return s;
}

int sock_close(sock* s) {
  if (s == nullptr) return Fail(EBADF, -1);
  const int rc = s->impl->close != nullptr ? s->impl->close(s) : Fail(EOPNOTSUPP, -1);
  free(s);
  return rc;
}

// The operations that answer `on_null` with EBADF for a null socket and
// -1/EOPNOTSUPP (or false) when the implementation has no such slot.
#define USTK_SOCK_DISPATCH(slot, on_null, on_empty, ...)           \
  if (s == nullptr) return Fail(EBADF, on_null);                   \
  if (s->impl->slot == nullptr) return Fail(EOPNOTSUPP, on_empty); \
  return s->impl->slot(__VA_ARGS__)

bool sock_is_connected(sock* s) { USTK_SOCK_DISPATCH(is_connected, true, false, s); }
ssize_t sock_recv(sock* s, void* buf, size_t len, int flags) {
  USTK_SOCK_DISPATCH(recv, ssize_t{-1}, ssize_t{-1}, s, buf, len, flags);
}
ssize_t sock_send(sock* s, const void* buf, size_t len) {
  USTK_SOCK_DISPATCH(send, ssize_t{-1}, ssize_t{-1}, s, buf, len);
}
ssize_t sock_readv(sock* s, const struct iovec* iov, int count) {
  USTK_SOCK_DISPATCH(readv, ssize_t{-1}, ssize_t{-1}, s, iov, count);
}
ssize_t sock_writev(sock* s, const struct iovec* iov, int count) {
  USTK_SOCK_DISPATCH(writev, ssize_t{-1}, ssize_t{-1}, s, iov, count);
}
int sock_getaddr(sock* s, char* saddr, int slen, uint16_t* sport, char* caddr, int clen, uint16_t* cport) {
  USTK_SOCK_DISPATCH(getaddr, -1, -1, s, saddr, slen, sport, caddr, clen, cport);
}
int sock_set_recvlowat(sock* s, int bytes) { USTK_SOCK_DISPATCH(set_recvlowat, -1, -1, s, bytes); }
int sock_set_recvbuf(sock* s, int bytes) { USTK_SOCK_DISPATCH(set_recvbuf, -1, -1, s, bytes); }
int sock_set_sendbuf(sock* s, int bytes) { USTK_SOCK_DISPATCH(set_sendbuf, -1, -1, s, bytes); }
int sock_set_zerocopy(sock* s) { USTK_SOCK_DISPATCH(set_zerocopy, -1, -1, s); }
int sock_set_cb(sock* s, uint64_t first, uint64_t second, sock_release_fn fn, void* arg) {
  USTK_SOCK_DISPATCH(set_cb, -1, -1, s, first, second, fn, arg);
}
bool sock_is_ipv6(sock* s) { USTK_SOCK_DISPATCH(is_ipv6, true, false, s); }
bool sock_is_ipv4(sock* s) { USTK_SOCK_DISPATCH(is_ipv4, true, false, s); }

#undef USTK_SOCK_DISPATCH

int sock_get_fd(sock* s) {
  if (s == nullptr) return Fail(EBADF, -1);
  return s->impl->get_fd != nullptr ? s->impl->get_fd(s) : 0;
}

void** sock_get_app_argaddr(sock* s) {
  if (s == nullptr) return Fail<void**>(EBADF, nullptr);
  return &s->app_arg;
}

sock_group* sock_group_create(net_impl* impl, void* ctx) {
  if (impl == nullptr) return nullptr;
  if (impl->group_impl_create == nullptr) return Fail<sock_group*>(EOPNOTSUPP, nullptr);
  sock_group* group = impl->group_impl_create(ctx);
  if (group == nullptr) return nullptr;
  group->impl = impl;
  group->first = nullptr;
  group->last_next = &group->first;
  return group;
}

int sock_group_add_sock(sock_group* group, sock* s) {
  if (group == nullptr) return Fail(EINVAL, -1);
  if (s == nullptr) return Fail(EBADF, -1);
  if (group->impl->group_impl_add_sock == nullptr) return Fail(EOPNOTSUPP, -1);
  const int rc = group->impl->group_impl_add_sock(group, s);
  if (rc != 0) return rc;
  s->group_next = nullptr;
  s->group_prev_next = group->last_next;
  *group->last_next = s;
  group->last_next = &s->group_next;
  return 0;
}

int sock_group_remove_sock(sock_group* group, sock* s) {
  if (group == nullptr) return Fail(EINVAL, -1);
  if (s == nullptr) return Fail(EBADF, -1);
  if (group->impl->group_impl_remove_sock == nullptr) return Fail(EOPNOTSUPP, -1);
  const int rc = group->impl->group_impl_remove_sock(group, s);
  if (rc != 0) return rc;
  if (s->group_prev_next != nullptr) {
    if (s->group_next != nullptr) {
      s->group_next->group_prev_next = s->group_prev_next;
    } else {
      group->last_next = s->group_prev_next;
    }
    *s->group_prev_next = s->group_next;
    s->group_next = nullptr;
    s->group_prev_next = nullptr;
  }
  return 0;
}

int sock_group_impl_poll(sock_group* group, int max, void* out) {
  if (group == nullptr) return Fail(EINVAL, -1);
  if (group->first == nullptr) return 0;
  if (group->impl->group_impl_poll == nullptr) return Fail(EOPNOTSUPP, -1);
  return group->impl->group_impl_poll(group, max, out);
}

int sock_group_close(sock_group* group) {
  if (group == nullptr) return Fail(EBADF, -1);
  net_impl* impl = group->impl;
  if (impl->group_impl_close != nullptr && impl->group_impl_close(group) != 0) {
    USTK_LOG(kUstkLogError, "group_impl_close for net(%s) failed.\n", impl->name);
  }
  free(group);
  return 0;
}

int sock_epoll_create(sock_epoll* ep, int size) {
  if (ep == nullptr || ep->impl == nullptr) return Fail(EBADF, -1);
  if (ep->impl->epoll_create == nullptr) return Fail(EOPNOTSUPP, -1);
  return ep->impl->epoll_create(ep->ctx, size);
}

int sock_epoll_create1(sock_epoll* ep, int flags) {
  if (ep == nullptr || ep->impl == nullptr) return Fail(EBADF, -1);
  if (ep->impl->epoll_create1 == nullptr) return Fail(EOPNOTSUPP, -1);
  return ep->impl->epoll_create1(ep->ctx, flags);
}

int sock_epoll_ctl(sock_epoll* ep, int op, sock* s, struct epoll_event* event) {
  if (ep == nullptr || ep->impl == nullptr || s == nullptr) return Fail(EBADF, -1);
  if (ep->impl->epoll_ctl == nullptr) return Fail(EOPNOTSUPP, -1);
  return ep->impl->epoll_ctl(ep->ctx, ep->epoll_id, op, sock_get_fd(s), event);
}

int sock_epoll_wait(sock_epoll* ep, struct epoll_event* events, int max, int timeout) {
  if (ep == nullptr || ep->impl == nullptr) return Fail(EBADF, -1);
  if (ep->impl->epoll_wait == nullptr) return Fail(EOPNOTSUPP, -1);
  return ep->impl->epoll_wait(ep->ctx, ep->epoll_id, events, max, timeout);
}

int sock_check_and_get_tport(net_impl* impl, void* ctx, uint16_t* port) {
  if (impl == nullptr) return -1;
  return impl->check_and_get_tport != nullptr ? impl->check_and_get_tport(ctx, port) : 0;
}

int sock_release_tcp_port(net_impl* impl, void* ctx, uint16_t port) {
  if (impl == nullptr) return -1;
  return impl->release_tcp_port != nullptr ? impl->release_tcp_port(ctx, port) : 0;
}

int sock_get_tport_range(net_impl* impl, void* ctx, uint16_t* first, uint16_t* last) {
  if (impl == nullptr) return -1;
  return impl->get_tport_range != nullptr ? impl->get_tport_range(ctx, first, last) : 0;
}

int sock_get_route_outif(net_impl* impl, uint32_t daddr, uint32_t saddr, int* gateway, uint32_t* nexthop) {
  if (impl == nullptr) return -1;
  return impl->get_route_outif != nullptr ? impl->get_route_outif(daddr, saddr, gateway, nexthop) : 0;
}

bool sock_check_port_link_status(net_impl* impl, uint32_t local_ip) {
  if (impl == nullptr) return true;
  return impl->check_port_link_status != nullptr ? impl->check_port_link_status(local_ip) : false;
}

}  // namespace zelbo::tolm::network::ustk
