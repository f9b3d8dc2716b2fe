// The packet I/O module over the packet framework: its table of operations,
// the port records that start-up fills from each port, and the load that
// creates every packet pool, configures and starts the active ports,
// installs their flow rules and waits for their links. All of it runs once
// on the initialising thread before any stack core; afterwards the tables
// are only read.
#pragma once

#include <rte_ethdev.h>

#include <cstdint>

#include "network/ustk/config.h"
#include "network/ustk/core.h"

struct rte_mempool;
struct rte_mbuf;

namespace zelbo::tolm::network::ustk {

constexpr int kUstkMaxQueues = 256;
constexpr uint32_t kRxElementSize = 2304;       // mtu up to 1500
constexpr uint32_t kJumboRxElementSize = 9472;  // larger mtu
constexpr uint32_t kTxHdrElementSize = 330;
constexpr uint16_t kTxDataRoom = 9216;
constexpr uint16_t kTxDataPriv = 128;
constexpr uint32_t kSegRecordSize = 48;

struct io_module_ops {
  int (*load_module)();
  int (*init_handle)(thread_context* ctx);
  int (*attach)(thread_context* ctx);
  rte_mbuf* (*get_tx_buf)(thread_context* ctx, int port, int queue, uint16_t len);
  int (*send_pkts)(thread_context* ctx, int port, int queue);
  rte_mbuf* (*get_rx_buf)(thread_context* ctx, int port, int index, int queue);
  int (*recv_pkts)(thread_context* ctx, int port, int queue);
  int (*select)(thread_context* ctx);
  void (*release_handle)(thread_context* ctx);
  int (*dev_ctl)(thread_context* ctx, int port, int queue, int cmd, void* arg);
  int (*link_status)(uint32_t ip);
};

// The load here, the per-core operations in io_module.h.
extern io_module_ops dpdk_module_func;
extern io_module_ops* current_iomodule_func;

extern rte_eth_dev_info port_dev_info[kUstkMaxPorts];
extern rte_mempool* pktmbuf_rx_pool[kUstkMaxPorts][kUstkMaxQueues];
extern rte_mempool* pktmbuf_tx_hdr_pool[kUstkMaxCores];
extern rte_mempool* pktmbuf_tx_data_pool[kUstkMaxCores];
extern rte_mempool* pktmbuf_tx_payload_pool[kUstkMaxCores];
extern rte_mempool* pktmbuf_tx_snd_seg_pool[kUstkMaxCores];
extern rte_mempool* pktmbuf_rx_rcv_seg_pool[kUstkMaxCores];

// Records the port in CONFIG.eths; a port without a MAC is skipped (0).
// Ports of drivers that share the adapter with the kernel take address,
// netmask, name and mtu from the kernel interface with the same MAC.
int setup_dpdk_device(uint16_t port, bool active, const rte_eth_dev_info* dev_info);
// 0 once every active port runs; -1 after the first failure, with every
// pool freed and every port this load started stopped again.
int dpdk_load_module();
// Frees every pool that exists; safe on a partial set-up.
void free_rxtx_queues();
// Undoes a load: stops the active ports, then frees the pools they
// received into.
void dpdk_unload_module();

// What the tests replace: the driver test for kernel-shared ports, the link
// query and the link wait (passes of `link_wait_us`).
struct dpdk_module_hooks {
  bool (*kernel_shared)(const rte_eth_dev_info* info);
  int (*link_get)(uint16_t port, rte_eth_link* link);
  int link_passes;
  unsigned link_wait_us;
};
// Null (or a null member) restores the defaults: "mlx" drivers, the
// framework's link, 90 x 100 ms.
void dpdk_module_set_hooks(const dpdk_module_hooks* hooks);
// Bounds the load's wait for the links to `ms` (passes of 10 ms, 0: no
// wait; the other hooks stay), for a process whose peer connects only
// after it runs, as a memif server's does.
void dpdk_module_set_link_wait_ms(int ms);

}  // namespace zelbo::tolm::network::ustk
