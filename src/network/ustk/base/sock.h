// The socket layer: the one door through which the transport reaches a TCP
// stack. Implementations ("wytcp" over the user-space stack, "posix" over
// kernel sockets) fill a table of operations and register it by name; every
// socket and group carries the implementation that made it, so calls
// dispatch on the handle alone.
//
// The layer takes no locks: the registry is written before any worker runs,
// and a context with its groups and sockets belongs to one worker thread.
// Results: -1 with errno EBADF for a null socket or epoll handle, EINVAL for
// a null group in add, remove and poll; a slot the implementation leaves
// empty answers -1 (null, false) with errno EOPNOTSUPP unless noted.
#pragma once

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>

namespace zelbo::tolm::network::ustk {

struct net_impl;

// The head of every socket record. The implementation allocates the record
// zero-filled with calloc (its own fields follow the head); the layer frees
// it in sock_close.
struct sock {
  net_impl* impl;
  void* app_arg;     // the caller's
  sock* group_next;  // member list of the socket's group
  sock** group_prev_next;
};

// The head of every group record (allocated like a socket, freed by
// sock_group_close).
struct sock_group {
  net_impl* impl;
  sock* first;  // null: no members
  sock** last_next;
};

// Filled by the caller of the epoll pass-through functions.
struct sock_epoll {
  net_impl* impl;
  void* ctx;
  int epoll_id;
};

using sock_release_fn = void (*)(void* arg, void* buffer);

// Forty operations in a fixed order, then the registry link.
struct net_impl {
  const char* name;
  int (*getaddr)(sock* s, char* saddr, int slen, uint16_t* sport, char* caddr, int clen, uint16_t* cport);
  int (*get_fd)(sock* s);
  int (*init)(void* arg);
  void (*fini)(net_impl* impl);
  void* (*create_context)(int core);
  void (*destroy_context)(void* ctx);
  int (*run_stack)(void* ctx);
  sock* (*connect)(const char* peer_ip, uint16_t port, const char* local_ip, void* ctx);
  sock* (*listen)(const char* local_ip, uint16_t port, void* ctx);
  sock* (*accept)(sock* listener);
  bool (*is_connected)(sock* s);
  int (*close)(sock* s);
  ssize_t (*recv)(sock* s, void* buf, size_t len, int flags);
  ssize_t (*send)(sock* s, const void* buf, size_t len);
  ssize_t (*readv)(sock* s, const struct iovec* iov, int count);
  ssize_t (*writev)(sock* s, const struct iovec* iov, int count);
  int (*getsockopt)(sock* s, int level, int name, void* value, socklen_t* length);
  int (*setsockopt)(sock* s, int level, int name, const void* value, socklen_t length);
  int (*set_recvlowat)(sock* s, int bytes);
  int (*set_recvbuf)(sock* s, int bytes);
  int (*set_sendbuf)(sock* s, int bytes);
  int (*set_zerocopy)(sock* s);
  int (*set_cb)(sock* s, uint64_t first, uint64_t second, sock_release_fn fn, void* arg);
  bool (*is_ipv6)(sock* s);
  bool (*is_ipv4)(sock* s);
  int (*epoll_create)(void* ctx, int size);
  int (*epoll_create1)(void* ctx, int flags);
  int (*epoll_ctl)(void* ctx, int epoll_id, int op, int fd, struct epoll_event* event);
  int (*epoll_wait)(void* ctx, int epoll_id, struct epoll_event* events, int max, int timeout);
  sock_group* (*group_impl_create)(void* ctx);
  int (*group_impl_add_sock)(sock_group* group, sock* s);
  int (*group_impl_remove_sock)(sock_group* group, sock* s);
  int (*group_impl_poll)(sock_group* group, int max, void* out);
  int (*group_impl_close)(sock_group* group);
  int (*check_and_get_tport)(void* ctx, uint16_t* port);
  int (*release_tcp_port)(void* ctx, uint16_t port);
  int (*get_tport_range)(void* ctx, uint16_t* first, uint16_t* last);
  int (*check_res_leak)(void* ctx);
  bool (*check_port_link_status)(uint32_t local_ip);
  int (*get_route_outif)(uint32_t daddr, uint32_t saddr, int* gateway, uint32_t* nexthop);
  net_impl* next;
};

// Appends `impl` to the registry (start-up only).
void net_impl_register(net_impl* impl);
// The first registered implementation named exactly `name`, after its init
// (a negative init result gives null). Null name: null without a log line.
net_impl* sock_library_init(const char* name, void* arg);
int sock_library_fini(net_impl* impl);

void* create_sock_context(net_impl* impl, int core);
void destroy_sock_context(net_impl* impl, void* ctx);
int sock_run_stack(net_impl* impl, void* ctx);
int check_sock_res_leak(net_impl* impl, void* ctx);

sock* sock_connect(net_impl* impl, const char* peer_ip, uint16_t port, const char* local_ip, void* ctx);
sock* sock_listen(net_impl* impl, const char* local_ip, uint16_t port, void* ctx);
sock* sock_accept(sock* listener);
// Releases the record whatever the implementation's close returned.
int sock_close(sock* s);
bool sock_is_connected(sock* s);
ssize_t sock_recv(sock* s, void* buf, size_t len, int flags);
ssize_t sock_send(sock* s, const void* buf, size_t len);
ssize_t sock_readv(sock* s, const struct iovec* iov, int count);
ssize_t sock_writev(sock* s, const struct iovec* iov, int count);
int sock_getaddr(sock* s, char* saddr, int slen, uint16_t* sport, char* caddr, int clen, uint16_t* cport);
int sock_get_fd(sock* s);
int sock_set_recvlowat(sock* s, int bytes);
int sock_set_recvbuf(sock* s, int bytes);
int sock_set_sendbuf(sock* s, int bytes);
int sock_set_zerocopy(sock* s);
int sock_set_cb(sock* s, uint64_t first, uint64_t second, sock_release_fn fn, void* arg);
bool sock_is_ipv6(sock* s);
bool sock_is_ipv4(sock* s);
void** sock_get_app_argaddr(sock* s);

sock_group* sock_group_create(net_impl* impl, void* ctx);
// The implementation first; only on 0 is the member list changed.
int sock_group_add_sock(sock_group* group, sock* s);
int sock_group_remove_sock(sock_group* group, sock* s);
// 0 at once for a group without members; else what the implementation wrote.
int sock_group_impl_poll(sock_group* group, int max, void* out);
// Frees the group whatever the implementation's close returned; members stay.
int sock_group_close(sock_group* group);

int sock_epoll_create(sock_epoll* ep, int size);
int sock_epoll_create1(sock_epoll* ep, int flags);
int sock_epoll_ctl(sock_epoll* ep, int op, sock* s, struct epoll_event* event);
int sock_epoll_wait(sock_epoll* ep, struct epoll_event* events, int max, int timeout);

// Null impl: -1 (check_port_link_status: 1); an empty slot: 0 (check_res_leak: -1).
int sock_check_and_get_tport(net_impl* impl, void* ctx, uint16_t* port);
int sock_release_tcp_port(net_impl* impl, void* ctx, uint16_t port);
int sock_get_tport_range(net_impl* impl, void* ctx, uint16_t* first, uint16_t* last);
int sock_get_route_outif(net_impl* impl, uint32_t daddr, uint32_t saddr, int* gateway, uint32_t* nexthop);
bool sock_check_port_link_status(net_impl* impl, uint32_t local_ip);

// The kernel-socket implementation, registered as "posix".
net_impl* posix_net_impl();

}  // namespace zelbo::tolm::network::ustk
