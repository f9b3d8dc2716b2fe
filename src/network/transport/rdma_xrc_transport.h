// The XRC transport (type 1): every worker owns one shared receive queue
// per device slot and domain; every channel owns an XRC send queue pair,
// which can deliver into any of the peer's shared receive queues, and an
// XRC receive queue pair that takes the peer's sends into ours. A message
// is addressed to the receiving worker's queue by its number, so it lands
// in that worker's completion queue; the channel of a completion is found
// by its receive queue pair's number through a per-worker cache of 8 and
// the endpoint registries.
#pragma once

#include <atomic>
#include <cstdint>

#include "network/transport/rdma_rc_transport.h"

namespace zelbo::tolm::network::transport {

inline constexpr int kQxErrOpenXrcd = -1726;
inline constexpr int kQxErrCreateSrq = -1727;
inline constexpr int kQxErrFillWr = -1746;
inline constexpr uint32_t kQxChBuilding = 0x40;  // its queue pairs are being made with the lock released
inline constexpr int kQxXrcMaxWorkers = 32;
inline constexpr int kQxXrcCacheSize = 8;

struct qx_xrc_dev : qx_rdma_dev {
  ibv_xrcd* xrcd = nullptr;
  std::atomic<uint32_t> qp_init_turn{0};
  uint32_t srq_tab[kQxMaxDomains][kQxXrcMaxWorkers] = {};
  uint32_t srq_count[kQxMaxDomains] = {};
};

struct qx_xrc_srq_channel : qx_rdma_channel {
  ibv_srq* srq = nullptr;
  rx_info rx;
  uint16_t worker = 0;
};

struct qx_xrc_cache_entry {
  uint64_t key = 0;
  qx_channel* channel = nullptr;
};
struct qx_xrc_cache {
  uint32_t capacity = kQxXrcCacheSize;
  uint32_t count = 0;
  uint32_t victim = 0;
  qx_xrc_cache_entry entries[kQxXrcCacheSize];
};

struct qx_xrc_worker {
  qx_temp_buf_t* tmp = nullptr;
  qx_xrc_srq_channel* srq_chan[kQxMaxDevices * kQxMaxDomains] = {};
  qx_xrc_cache* qpn_cache = nullptr;
  std::atomic<uint32_t> cache_gen{0};
  uint32_t cache_seen = 0;
  void (*cache_flush)(qx_xrc_cache* cache) = nullptr;
  QxSpinFlag lock;  // orders cache flushes when flush_locked; guards no member
  uint8_t flush_locked = 0;
};

struct qx_xrc_channel : qx_rdma_link {
  uint32_t peer_workers = 0;
  uint32_t remote_srqn[kQxXrcMaxWorkers] = {};
};

const qx_transport_ops* get_rdma_xrc_transport();
// Installs the XRC table and the RDMA poller rows of the core.
void qx_install_rdma_xrc_transport();

int qx_rdma_xrc_init_ctx(qx_ctx* ctx);
void qx_rdma_xrc_clean_ctx(qx_ctx* ctx);
int xrc_setup_msg(qx_ctx* ctx, int type, void* out, void* target);
int qx_rdma_xrc_process_msg(qx_ctx* ctx, int type, void* payload, size_t len, void* target);
int xrc_transfer_ch_state(qx_channel* channel, int event, void* arg);
int xrc_query_channel(qx_ctx* ctx, int what, void* object, void* out);
// The channel of a receive queue pair on a device slot, or null.
qx_channel* xrc_find_channel(qx_ctx* ctx, qx_xrc_worker* xw, uint32_t qpn, int device);
// The peer's queue a send to its sub-queue goes to.
uint32_t xrc_remote_srqn(const qx_xrc_channel* channel, uint16_t sub_queue);
bool xrc_rx_recycle_check(qx_xrc_channel* channel);

}  // namespace zelbo::tolm::network::transport
