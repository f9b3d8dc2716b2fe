// The per-core stack records and the division of hardware queues and TCP
// port ranges among the stack cores. The records carry what the port set-up,
// the flow tables and the port pool use; the run loop and the TCP engine add
// their state beside it.
#pragma once

#include <atomic>
#include <cstdint>

struct rte_hash;
struct rte_mempool;

namespace zelbo::tolm::network::ustk {

constexpr int kUstkMaxCores = 256;

// One stack core's share, in context creation order.
struct nic_q_tcp_layout {
  uint16_t* queues;  // hardware queue ids
  uint16_t cpu;      // written by the context creation
  uint16_t queue_cnt;
  uint16_t port_min;  // the core's ephemeral TCP port range
  uint16_t port_max;
};

struct ephemeral_port_pool;

struct thread_context {
  int cpu;
  uint16_t* queues;
  uint16_t queue_cnt;
  uint16_t port_min;
  uint16_t port_max;
  struct ustk_manager* ustk;
  void* io_private_context;
};

// A connection's addresses; network order.
struct tcp_stream {
  uint32_t saddr;
  uint32_t daddr;
  uint16_t sport;
  uint16_t dport;
};

// A listening socket's bound address; network order, address 0 for any.
struct stack_listener {
  uint32_t saddr;
  uint16_t sport;
};

struct ustk_manager {
  rte_mempool* flow_pool;
  rte_mempool* rv_pool;
  rte_mempool* sv_pool;
  rte_hash* tcp_flow_table;
  ephemeral_port_pool* ephemeral_ports;
  int flow_cnt;
  thread_context* thread_ctx;
  rte_hash* listeners;
  uint8_t ready;                // 1 once the context is complete
  std::atomic<uint8_t> dp_cmd;  // pending data-plane command; 64: none
  void* dp_cmd_arg;
};

// Deals hwq_num queues round-robin over num_cores cores and cuts the port
// range into power-of-two blocks (the whole range each with s_hash or
// vorun_hash) into CONFIG.layout, replacing an earlier layout. 0, or -1
// after logging (fewer queues than cores, no memory).
int ustk_hwq_and_tcp_port_assign();
void ustk_free_layout();
nic_q_tcp_layout* ustk_layout();

}  // namespace zelbo::tolm::network::ustk
