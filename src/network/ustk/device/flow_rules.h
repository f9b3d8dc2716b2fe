// Flow rules in the adapter: each destination port range steered to the
// queues of the core that owns it, the port isolated so that all other
// traffic stays with the kernel.
#pragma once

#include <cstdint>

struct rte_flow;
struct rte_flow_attr;
struct rte_flow_item;
struct rte_flow_action;
struct rte_flow_error;
struct rte_eth_rss_conf;

namespace zelbo::tolm::network::ustk {

// The driver calls the rules go through; tests put their own.
struct flow_driver_ops {
  bool (*supported)(uint16_t port);
  int (*isolate)(uint16_t port, int set, rte_flow_error* error);
  int (*flush)(uint16_t port, rte_flow_error* error);
  rte_flow* (*create)(uint16_t port, const rte_flow_attr* attr, const rte_flow_item pattern[],
                      const rte_flow_action actions[], rte_flow_error* error);
  int (*rss_hash_conf_get)(uint16_t port, rte_eth_rss_conf* conf);
};
// Null restores the packet framework's calls.
void flow_set_driver_ops(const flow_driver_ops* ops);

// Whether the port takes flow rules; never with the rte_flow setting off.
bool port_has_rte_flow(uint16_t port);

int port_flow_isolate(uint16_t port);
int port_flow_flush(uint16_t port);
// TCP destination ports low..high spread over queues 0..n-1.
int port_flow_tcp_add_dst(uint16_t port, uint16_t n, uint16_t low, uint16_t high);
int per_cpu_port_flow_tcp_add_dst(uint16_t port, const uint16_t* queues, uint16_t n, uint16_t low, uint16_t high);
int port_flow_tcp_add_src(uint16_t port, uint16_t n, uint16_t sport);

}  // namespace zelbo::tolm::network::ustk
