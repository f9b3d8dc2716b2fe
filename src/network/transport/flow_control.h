// Flow control: keeps a sender from flooding a receiving worker that cannot
// keep up. The context takes the policy at start with get_flow_control(0)
// and asks it for a credit before every send.
//
// Least form for now: every credit is granted and no endpoint is tracked.
#pragma once

#include <cstdint>

#include "network/transport/transport.h"

namespace zelbo::tolm::network::transport {

struct qx_fc_policy {
  uint64_t reserved;
  // 0, or -1748 when the remote worker takes no more messages.
  int (*fc_acquire)(qx_ctx* ctx, qx_ep* ep, uint16_t remote_worker, uint32_t count, int domain);
  // Gives back the credit of a send that failed.
  void (*fc_release)(qx_ctx* ctx, qx_ep* ep, uint16_t remote_worker, uint32_t count, int domain);
  void (*fc_force_run)(qx_ctx* ctx);
  int (*fc_new_ep)(qx_ctx* ctx, qx_ep* ep);
  void (*fc_free_ep)(qx_ctx* ctx, qx_ep* ep);
  void (*fc_reset_ep)(qx_ctx* ctx, qx_ep* ep);
  int (*fc_init)(qx_ctx* ctx);
  void (*fc_clean)(qx_ctx* ctx);
  uint64_t spare[3];
};

// The policy of type 0, or null for any other type.
const qx_fc_policy* get_flow_control(uint8_t type);

}  // namespace zelbo::tolm::network::transport
