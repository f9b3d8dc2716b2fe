// What the core and the network layer ask of the TCP engine: the steps of
// the run loop that only a core with streams or queued segments needs, and
// the input of a received segment. Declared below the layers that call it
// (ip/, the run loop) and the one that fills it (tcp/tcp_engine.cc); a core
// without streams never calls the stream steps.
#pragma once

#include <cstdint>

#include "network/ustk/core.h"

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

// The table in use (tcp/tcp_engine.cc's); tests put their own.
extern const tcp_engine_ops* current_tcp_engine;

}  // namespace zelbo::tolm::network::ustk
