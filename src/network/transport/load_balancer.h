// The load balancer: which channels an endpoint has and which channel
// carries each message. The context takes it at start with
// get_load_balancer(0).
//
// Least form for now: no endpoint gets channels, so nothing is selected;
// channel counts per transport type are kept.
#pragma once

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
  int (*create_secondary_channels)(qx_ctx* ctx, qx_ep* ep);
  int (*destroy_secondary_channels)(qx_ctx* ctx, qx_ep* ep);
  // add 1: a transport's new channel; 0: a channel it releases.
  int (*attach_channel)(qx_ctx* ctx, qx_channel* channel, int add);
  int (*init)(qx_ctx* ctx);
  void (*exit)(qx_ctx* ctx);
};

// The balancer of type 0, or null (logged) for any other type.
const qx_lb_ops* get_load_balancer(int type);

}  // namespace zelbo::tolm::network::transport
