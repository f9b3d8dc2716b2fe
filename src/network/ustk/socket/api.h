// The stack's socket API: numbered sockets of one core's table, bind,
// listen, accept, connect, copy and zero-copy reads and writes, options.
// Calls run on the thread that runs the core's loop (a blocking connect or
// accept needs the loop on another thread); they change stream and socket
// state, queue streams for the loop and set its wakeup flag; the loop does
// the packet work. Results: -1 (or a negative count) with errno on failure.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>

#include "network/ustk/core.h"

namespace zelbo::tolm::network::ustk {

// Socket types of ustk_socket: a stream, or one with the zero-copy flag.
enum : int {
  USTK_SOCK_TYPE_STREAM = 1,
  USTK_SOCK_TYPE_ZEROCOPY = 4,
};
// opts bits.
enum : uint32_t {
  USTK_OPT_NONBLOCK = 0x1,
  USTK_OPT_BOUND = 0x2,
  USTK_OPT_ZEROCOPY = 0x4,
};
// Level SOL_SOCKET, a 32-byte value: two words, the release function and
// its argument.
constexpr int USTK_SO_RELEASE_CB = 0x4000;

int ustk_socket(ustk_context* mctx, int domain, int type, int protocol);
int ustk_bind(ustk_context* mctx, int id, const sockaddr* addr, socklen_t addrlen);
int ustk_listen(ustk_context* mctx, int id, int backlog);
int ustk_accept(ustk_context* mctx, int id, sockaddr* addr, socklen_t* addrlen);
int ustk_connect(ustk_context* mctx, int id, const sockaddr* addr, socklen_t addrlen);
// 1 established, 0 not (or no stream), -1 with errno.
int ustk_sock_is_connected(ustk_context* mctx, int id);
int ustk_getsockname(ustk_context* mctx, int id, sockaddr* addr, socklen_t* addrlen);
int ustk_getpeername(ustk_context* mctx, int id, sockaddr* addr, socklen_t* addrlen);
int ustk_setsock_nonblock(ustk_context* mctx, int id);
int ustk_setsock_zerocopy(ustk_context* mctx, int id);
int ustk_socket_ioctl(ustk_context* mctx, int id, unsigned long request, void* argp);
int ustk_getsockopt(ustk_context* mctx, int id, int level, int name, void* value, socklen_t* length);
int ustk_setsockopt(ustk_context* mctx, int id, int level, int name, const void* value, socklen_t length);

// Flags 0 or MSG_PEEK.
ssize_t ustk_recv(ustk_context* mctx, int id, void* buf, size_t len, int flags);
// Bytes, or for a zero-copy socket the iovecs filled (the caller frees each
// buffer with wytcp_wybuf_free).
int ustk_readv(ustk_context* mctx, int id, const iovec* iov, int iovcnt);
ssize_t ustk_write(ustk_context* mctx, int id, const void* buf, size_t len);
// Bytes, or for a zero-copy socket the iovecs queued.
int ustk_writev(ustk_context* mctx, int id, const iovec* iov, int iovcnt);

// Runs `hook` at each poll of a blocking connect's wait, before it reads
// the stream; null removes it.
void SetConnectPollHookForTest(void (*hook)());

int ustk_check_and_get_tport(ustk_context* mctx, uint16_t* port);
void ustk_put_tport(ustk_context* mctx, uint16_t port);
int ustk_get_tport_cfg_range(ustk_context* mctx, uint16_t* first, uint16_t* last);
int ustk_check_res_leak(ustk_context* mctx);
// A count of the core that moves whenever send-queue space is freed (an
// ACK, a stream's end); 0 for a null or unknown context.
uint64_t ustk_send_space_freed(ustk_context* mctx);
// Whether a write on the socket would find room in its send queue; true too
// where the write itself has more to say (no open stream, a zero-copy
// socket, an unknown id), so that a caller waiting on this never waits on
// a socket whose write would fail.
bool ustk_send_room(ustk_context* mctx, int id);
int ustk_check_port_link_status(uint32_t local_ip);
int ustk_get_out_if(uint32_t daddr, uint32_t saddr, int* gateway, uint32_t* nexthop);

}  // namespace zelbo::tolm::network::ustk
