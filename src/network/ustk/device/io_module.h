// Per-core packet I/O over the packet framework: each stack core keeps its
// own tables of the last receive burst and of pre-allocated transmit
// buffers per (port, queue), so that output only takes the next buffer and
// the end of a run-loop iteration flushes each table in one burst; dev_ctl
// hands checksums and segmentation to the port when it offers them.
#pragma once

#include <atomic>
#include <cstdint>

#include "network/ustk/config.h"
#include "network/ustk/core.h"

struct rte_mbuf;

namespace zelbo::tolm::network::ustk {

constexpr int kIoMaxQueues = 128;
constexpr int kIoBurst = 512;

struct pkt_mbuf_table {
  uint16_t len;
  // Transmit tables: slots below it may be empty (a refill ran short); the
  // next send fills them again. A slot never keeps a buffer once sent.
  uint16_t empty_to;
  uint8_t refill_short;  // the last refill ran short (logged once)
  rte_mbuf* m_table[kIoBurst];
};

struct dpdk_io_context {
  pkt_mbuf_table rmbuf[kUstkMaxPorts][kIoMaxQueues];
  pkt_mbuf_table wmbuf[kUstkMaxPorts][kIoMaxQueues];
  rte_mbuf* rx_burst[kIoBurst];
};

enum : int {
  DEV_CTL_TX_IP_CSUM = 1,
  DEV_CTL_TX_TCP_CSUM = 2,
  DEV_CTL_TX_TCPIP_CSUM = 4,
  DEV_CTL_RX_IP_CSUM = 5,
  DEV_CTL_RX_TCP_CSUM = 6,
  DEV_CTL_TX_IP_CSUM_SW = 7,
  DEV_CTL_DRIVER_NAME = 8,
};

int dpdk_init_handle(thread_context* ctx);
int dpdk_attach_devices(thread_context* ctx);
// The next transmit buffer of (port, queue) with `len` bytes of frame, or
// null when 512 are reserved or a refill left the slot empty. Frames longer
// than a header buffer holds get a buffer of the core's data pool (of the
// pair's receive pool with zero-copy transmission); null when it is empty.
rte_mbuf* dpdk_get_tx_buf(thread_context* ctx, int port, int queue, uint16_t len);
// Flushes the table; returns the packets the port took. A port that takes
// nothing for a while (a memif without peer) gets the rest dropped and
// counted in tx_dropped instead of stalling the core.
int dpdk_send_pkts(thread_context* ctx, int port, int queue);
rte_mbuf* dpdk_get_rx_buf(thread_context* ctx, int port, int index, int queue);
// Frees the previous burst of the pair first.
int dpdk_receive_pkts(thread_context* ctx, int port, int queue);
int dpdk_select(thread_context* ctx);
void dpdk_release_handle(thread_context* ctx);
int dpdk_dev_ctl(thread_context* ctx, int port, int queue, int cmd, void* arg);
int dpdk_port_link_status(uint32_t ip);

// The hardware queue the stack chose for a packet (its first dynamic field).
uint32_t* ustk_mbuf_queue(rte_mbuf* m);
// The queue a packet with RSS hash `hash` reaches, of the core's own unless
// every core shares the hash ("s_hash", "vorun_hash"); replies leave by it.
int ustk_hash_queue(const thread_context* ctx, uint32_t hash);

// Frames dropped per port because the port stopped taking them.
extern std::atomic<uint64_t> tx_dropped[kUstkMaxPorts];
// Tests only: the drop counts and their once-a-second log back to none, as
// for ports a process never had (a later test's port takes a freed id).
void io_module_test_reset();
// Tries without progress before the rest of a burst is dropped.
inline constexpr int kTxStallTries = 1024;

// Packet capture's tap (0 transmit, 1 receive); no-op until capture exists.
void capture_pkt(uint16_t port, uint16_t queue, rte_mbuf** pkts, uint16_t n, int direction);

}  // namespace zelbo::tolm::network::ustk
