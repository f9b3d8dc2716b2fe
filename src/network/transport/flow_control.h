// Flow control: keeps a sender from flooding a receiving worker that cannot
// keep up. Every 5 ms (a low-precision timer on the worker holding the
// timer token) each local worker gets a colour per traffic domain, Green,
// Yellow or Red, from its backlog (messages delivered and not yet given
// back, against the domain's io_depth: Red at the depth, Green again once
// it has drained to half of it or a run gave back all that is outstanding)
// and from the receive resources its transport has left. Each RDMA endpoint announces the local colours that
// changed to its peer in an FC_SYNC message (kind 8), but only to a peer
// that has sent since the last run or that was last told something other
// than Green; one FC_SYNC per domain is in flight at a time, and one that
// is refused or fails is sent again at the next run. The peer then refuses
// sends to a worker announced as not Green once its in-flight count for
// that worker reaches the announced limit, which is 0: no sends until the
// worker is Green again. The transport's own FC_SYNC takes no credit.
//
// The context takes the policy at start with get_flow_control(0). TCP
// endpoints are not flow-controlled: without an RDMA transport there are no
// sync buffers and no FC_SYNC, only the colours (for link health). Colours, counts and flags are shared
// between the timer's worker, the senders and the receivers as relaxed
// atomics; a reader may see a value one run old.
#pragma once

#include <cstdint>

#include "network/transport/transport.h"

namespace zelbo::tolm::network::transport {

enum QxFcColour : uint8_t { kQxFcGreen = 0, kQxFcYellow = 1, kQxFcRed = 2 };

// The message kind of FC_SYNC.
inline constexpr uint8_t kQxMsgFcSync = 8;
// Sync buffers in the pool, taken when the buffer region is registered.
inline constexpr uint32_t kQxFcSyncBufs = 4096;
// One FC_SYNC entry per local worker: colour (byte 0), limit (u32 at 4).
inline constexpr uint32_t kQxFcEntryLen = 8;

// The XRC query 2's in/out argument: in, the domain (low 32 bits) and the
// device index (high 32 bits); out, the receive resources left.
inline uint64_t qx_fc_resource_query_arg(int domain, int device) {
  return static_cast<uint32_t>(domain) | (static_cast<uint64_t>(static_cast<uint32_t>(device)) << 32);
}

struct qx_fc_policy {
  uint64_t reserved;
  // 0, or -1748 when the remote worker takes no more messages.
  int (*fc_acquire)(qx_ctx* ctx, qx_ep* ep, uint16_t remote_worker, uint32_t count, int domain);
  // Gives back the credit of a send that failed.
  void (*fc_release)(qx_ctx* ctx, qx_ep* ep, uint16_t remote_worker, uint32_t count, int domain);
  // Makes the timer due at once.
  void (*fc_force_run)(qx_ctx* ctx);
  // 0; -1711 already set up, -1700 no flow-control data, -1701, -1750 too
  // few sync buffers (nothing kept). Before the buffer region is
  // registered the endpoint gets its sync buffers at the first timer run
  // after the registration.
  int (*fc_new_ep)(qx_ctx* ctx, qx_ep* ep);
  void (*fc_free_ep)(qx_ctx* ctx, qx_ep* ep);
  // Forgets every colour, limit and count of the endpoint.
  void (*fc_reset_ep)(qx_ctx* ctx, qx_ep* ep);
  // 0 or -1701 (or the hooks' refusal): the context's and the workers'
  // data, the timer, the hooks, health checkpoint 3.
  int (*fc_init)(qx_ctx* ctx);
  void (*fc_clean)(qx_ctx* ctx);
  uint64_t spare[3];
};

// The policy of type 0, or null for any other type.
const qx_fc_policy* get_flow_control(uint8_t type);

// The colour of a local worker in a domain (Green without flow-control
// data).
uint8_t qx_fc_worker_colour(const qx_worker* worker, int domain);
// A peer worker's announced entry as an endpoint holds it; false without
// flow-control data.
bool qx_fc_remote_entry(const qx_ep* ep, int domain, int remote_worker, uint8_t* colour, uint32_t* limit,
                        uint32_t* inflight);
// The health collector of checkpoint 3: per domain the microseconds the
// worker has been Red (0 when it is not).
void qx_normal_fc_health_collect(qx_ctx* ctx, void* values, void* worker, void*);
// The timer's work, as one 5 ms run.
int qx_normal_fc_timer(qx_ctx* ctx, qx_worker* worker, void* arg);

}  // namespace zelbo::tolm::network::transport
