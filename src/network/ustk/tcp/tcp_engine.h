// The TCP engine: the stream queues of a core, its stream manager and
// timers, and the table of run-loop steps (tcp_engine_ops.h) it fills
// (tcp_engine.cc).
#pragma once

#include <cstdint>

#include "network/ustk/core.h"
#include "network/ustk/tcp/tcp_stream_queue.h"
#include "network/ustk/tcp_engine_ops.h"

namespace zelbo::tolm::network::ustk {

extern const tcp_engine_ops tcp_engine_func;

// The stream side of a core's set-up and tear-down.
int InitializeTCPStreamManager(ustk_manager* ustk);
rto_hashstore* InitRTOHashstore();
void DestroyRTOHashstore(rto_hashstore* store);
// Destroys the streams a core still holds at its tear-down; -1 without a
// manager.
int DestroyResidueFlows(ustk_manager* ustk);
// Closes a socket of the core's table.
int ustk_close(ustk_context* mctx, int sockid);
// The state's name, for logs.
const char* TCPStateToString(const tcp_stream* stream);

// A stream leaves the sender lists and the timers when it is destroyed;
// each does nothing for a stream that is not there.
tcp_sender* RemoveFromControlList(ustk_manager* ustk, tcp_stream* stream);
tcp_sender* RemoveFromSendList(ustk_manager* ustk, tcp_stream* stream);
tcp_sender* RemoveFromACKList(ustk_manager* ustk, tcp_stream* stream);
void RemoveFromRTOList(ustk_manager* ustk, tcp_stream* stream);
void RemoveFromTimewaitList(ustk_manager* ustk, tcp_stream* stream);
void RemoveFromTimeoutList(ustk_manager* ustk, tcp_stream* stream);

// Moves events of the core's epoll instances to their users (the socket
// API's; nothing until it exists).
void FlushEpollEvents(ustk_manager* ustk, uint32_t cur_ts);
// Takes over what socket API callers queued on the core's stream queues.
void HandleApplicationCalls(ustk_manager* ustk, uint32_t cur_ts);

// Queues `events` of `socket` on queue `queue` of the epoll instance `ep`
// (0 user, 1 shadow, 2 stack). 0 or -1.
int AddEpollEvent(ustk_epoll* ep, int queue, stack_socket* socket, uint32_t events);

}  // namespace zelbo::tolm::network::ustk
