// The socket API's side until it exists: epoll events go nowhere and a
// socket close does nothing.
#include "network/ustk/tcp_engine.h"

namespace zelbo::tolm::network::ustk {

void FlushEpollEvents(ustk_manager*, uint32_t) {}

int ustk_close(ustk_context*, int) { return 0; }
int AddEpollEvent(ustk_epoll*, int, stack_socket*, uint32_t) { return 0; }

}  // namespace zelbo::tolm::network::ustk
