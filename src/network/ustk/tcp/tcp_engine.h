// What the core and the network layer ask of the TCP engine: the stream
// queues of a core, its stream manager and timers, and the steps of the run
// loop that only a core with streams or queued segments needs. The loop
// reaches the steps through one table (tcp_engine.cc); a core without
// streams never calls the stream steps.
#pragma once

#include <cstdint>

#include "network/ustk/core.h"
#include "network/ustk/tcp/tcp_stream_queue.h"

struct rte_mbuf;
struct rte_ipv4_hdr;

namespace zelbo::tolm::network::ustk {

struct tcp_engine_ops {
  // Run-loop steps (only while the core has streams).
  void (*check_rtm_timeout)(ustk_manager* ustk, uint32_t cur_ts, int thresh);
  void (*check_timewait_expire)(ustk_manager* ustk, uint32_t cur_ts, int thresh);
  void (*check_connection_timeout)(ustk_manager* ustk, uint32_t cur_ts, int thresh);
  void (*handle_application_calls)(ustk_manager* ustk, uint32_t cur_ts);
  // Moves events of the core's epoll instances to their users and wakes them.
  void (*flush_epoll_events)(ustk_manager* ustk, uint32_t cur_ts);
  // Writes a sender's lists (called when the list holds streams).
  void (*write_control_list)(ustk_manager* ustk, tcp_sender* sender, uint32_t cur_ts, int thresh);
  void (*write_ack_list)(ustk_manager* ustk, tcp_sender* sender, uint32_t cur_ts, int thresh);
  void (*write_data_list)(ustk_manager* ustk, tcp_sender* sender, uint32_t cur_ts, int thresh);
  // Releases the resources of sessions whose sent buffers came back.
  void (*free_session_resource)(ustk_manager* ustk);
  // TCP input of one received segment.
  int (*process_tcp_packet)(ustk_manager* ustk, uint32_t cur_ts, int ifidx, rte_mbuf* pkt, const rte_ipv4_hdr* iph,
                            int ip_len);
};

extern const tcp_engine_ops tcp_engine_func;
// The table in use; tests put their own.
extern const tcp_engine_ops* current_tcp_engine;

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
