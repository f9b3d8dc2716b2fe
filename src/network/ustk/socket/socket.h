// The socket table of a core: a fixed array of max_concurrency entries with
// a FIFO free list (taken at the head, returned at the tail). An entry with
// events still queued in an epoll is not reused until a wait drops them.
#pragma once

#include "network/ustk/core.h"

namespace zelbo::tolm::network::ustk {

// Null after logging when no clean free entry is left. The table is the
// core's: only its own thread (where the socket API runs) calls these.
stack_socket* AllocateSocket(ustk_context* mctx, int type);
void FreeSocket(ustk_context* mctx, int id);
// Null with errno EBADF for an id out of range.
stack_socket* GetSocket(ustk_context* mctx, int id);
// The core's manager; null with errno EINVAL (no handle, core out of range,
// no core) or EPERM (core torn down).
ustk_manager* GetUSTKManager(const ustk_context* mctx);

}  // namespace zelbo::tolm::network::ustk
