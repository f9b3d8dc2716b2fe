// Link health: checkpoints over devices, queues, workers and endpoints that
// the connection thread runs after every batch of connection events. The
// context takes the policy at start with get_health_policy(0); components
// register the collectors of the checkpoints they feed.
//
// Least form for now: nothing is checked.
#pragma once

#include <cstdint>

#include "network/transport/transport.h"

namespace zelbo::tolm::network::transport {

// Writes a check's input into the state buffer; the objects are null, a
// worker or an endpoint by the checkpoint's scope.
using qx_health_collector = void (*)(qx_ctx* ctx, void* state, void* object, void* object2);

struct qx_health_policy {
  uint64_t reserved;
  void (*checkpoint_run)(qx_ctx* ctx);
  // 0, -1741 (bad id, no health data) or -1701.
  int (*checkpoint_register)(qx_ctx* ctx, int id, qx_health_collector collector);
  void (*checkpoint_unregister)(qx_ctx* ctx, int id, qx_health_collector collector);
  // 0 or -1701; `report` may be null.
  int (*init)(qx_ctx* ctx, qx_health_cb report);
  void (*clean)(qx_ctx* ctx);
  uint64_t spare[2];
};

// The policy of type 0, or null for any other type.
const qx_health_policy* get_health_policy(uint8_t type);

}  // namespace zelbo::tolm::network::transport
