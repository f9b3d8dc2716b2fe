// The load balancer: which channels an endpoint has and which channel
// carries each message. The context takes it at start with
// get_load_balancer(0).
//
// Once an endpoint's handshake is done the balancer builds its channels: for
// RDMA one channel per device pair and priority, spread over the local
// devices; for TCP a table of channel groups per (local worker, remote
// worker) that the TCP transport fills. Every send picks the channel for the
// sending worker, the priority and the remote sub-queue, falling back to
// secondary kernel TCP channels when the endpoint has them.
//
// select_channel and channel_state_changed run on any thread; the other
// slots on the control side. Records a sender may still hold are freed after
// a reclamation grace period.
#pragma once

#include <atomic>
#include <cstdint>

#include "network/transport/transport.h"

namespace zelbo::tolm::network::transport {

struct qx_lb_ops {
  uint64_t type;
  qx_channel* (*select_channel)(qx_ctx* ctx, qx_worker* worker, qx_ep* ep, qx_tx_desc* tx_desc, BufVectorT* bufs,
                                Mode* mode);
  int (*channel_state_changed)(qx_ctx* ctx, qx_ep* ep, qx_channel* channel);
  // 0, -1701 or -1757.
  int (*create_channels)(qx_ctx* ctx, qx_ep* ep);
  void (*destroy_channels)(qx_ctx* ctx, qx_ep* ep);
  // 0, -1706 or -1757.
  int (*create_secondary_channels)(qx_ctx* ctx, qx_ep* ep);
  // 0 or -1741.
  int (*destroy_secondary_channels)(qx_ctx* ctx, qx_ep* ep);
  // add 1: a transport's new channel; 0: a channel it releases.
  int (*attach_channel)(qx_ctx* ctx, qx_channel* channel, int add);
  int (*init)(qx_ctx* ctx);
  void (*exit)(qx_ctx* ctx);
};

inline constexpr int kQxLbPriorities = 2;
inline constexpr int kQxLbMaxChannels = 16;  // per priority
inline constexpr int kQxLbTcpDim = 32;       // local workers x remote sub-queues

// An RDMA endpoint's channels.
struct qx_lb_rdma {
  std::atomic<uint32_t> version{0};  // raised by every channel or endpoint change
  std::atomic<uint32_t> applied{0};  // the version `active` was built for
  void (*rebuild)(qx_ctx* ctx, qx_ep* ep, qx_lb_rdma* record) = nullptr;
  QxSpinFlag lock;  // orders rebuilds of `active` (atomic); guards no member
  uint8_t use_lock = 0;
  // Per priority and local worker: the channel it uses.
  std::atomic<qx_channel*> active[kQxLbPriorities][kQxMaxWorkers] = {};
  // Per priority, in creation order.
  qx_channel* channels[kQxLbPriorities][kQxLbMaxChannels] = {};
  uint32_t channel_num[kQxLbPriorities] = {};
};

// A TCP endpoint's channel groups, by local worker x 32 + remote sub-queue.
// The TCP transports allocate the groups (with malloc) and fill the
// entries; a group's first u32 names its policy. The table frees the groups
// it still holds.
struct qx_lb_tcp_table {
  std::atomic<void*> groups[kQxLbTcpDim * kQxLbTcpDim] = {};
};

// The endpoint's balancer record (its lb_priv).
struct qx_lb_ep {
  std::atomic<qx_lb_rdma*> rdma{nullptr};
  std::atomic<qx_lb_tcp_table*> tcp{nullptr};        // primary table of a TCP endpoint
  std::atomic<qx_lb_tcp_table*> secondary{nullptr};  // secondary kernel TCP channels
};

// The balancer of type 0, or null (logged) for any other type.
const qx_lb_ops* get_load_balancer(int type);
// The endpoint's balancer record (acquire), or null.
qx_lb_ep* qx_lb_of(qx_ep* ep);

}  // namespace zelbo::tolm::network::transport
