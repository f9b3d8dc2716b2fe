// The "wytcp" implementation of the socket layer over the user-space
// stack: its sockets are stack socket ids of one core, its per-worker
// context that core's ustk_context, its groups stack epoll instances polled
// without blocking, and run_stack one turn of the core's loop. Registered
// with the layer at start-up (linking tolm_ustk brings it).
#pragma once

#include "network/ustk/base/sock.h"
#include "network/ustk/core.h"

namespace zelbo::tolm::network::ustk {

net_impl* wytcp_net_impl();
// ustk_send_room of a socket this implementation made.
bool wytcp_sock_send_room(sock* s);

// The implementation's own parts of the layer's records.
struct ustk_sock {
  sock head;
  int fd;
  ustk_context* mctx;
};
struct ustk_sock_group {
  sock_group head;
  int fd;  // the stack epoll id
  ustk_context* mctx;
};

}  // namespace zelbo::tolm::network::ustk
