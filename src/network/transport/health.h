// Link health: checkpoints over devices, queues, workers and endpoints that
// the connection thread runs after every batch of connection events (at
// least every 5 ms). The context takes the policy at start with
// get_health_policy(0); components register a collector for the
// checkpoints they feed and remove it at teardown.
//
// Each checkpoint has a fixed descriptor: a scope (once, per worker, per
// endpoint), a decision handler and the action the handler may ask for.
// One run of a checkpoint: its collector writes the input into a 4096-byte
// state buffer, the handler decides, the action runs, the buffer is zeroed.
// Reports go to the callback given at start with the checkpoint's report
// value; the message library's callback ends the process for value 0: all
// RDMA devices fatal without kernel TCP, a device recovered, a completion
// queue overrun, a worker that has not polled for 30 s. What a peer breaks
// is handled on its endpoint instead: one in error for a second, or whose
// channels have all been stuck for 15 s, is closed (accepted) or reset
// (opened); a worker Red for 30 s (it still polls) is logged and dumped.
//
// Checkpoints run on the connection thread; registration happens on the
// control path; both under the control lock. The handlers read worker,
// endpoint and channel state that the workers write.
#pragma once

#include <cstdint>

#include "network/transport/transport.h"

namespace zelbo::tolm::network::transport {

// The checkpoint ids, in run order.
enum QxHealthId : int {
  kQxHealthDevice = 0,      // once: u32 fatal flag, then u32 recovery flag, per device
  kQxHealthCq = 1,          // once: u32 overrun indication
  kQxHealthReserved = 2,    // never acts
  kQxHealthWorkerFc = 3,    // per worker: u64 per domain, microseconds Red
  kQxHealthChannel = 4,     // per endpoint: qx_health_channel_state
  kQxHealthEp = 5,          // per endpoint, no collector: keep-alive and error state
  kQxHealthTxIo = 6,        // per worker: u64 per domain, pending send events
  kQxHealthRxIo = 7,        // per worker: u64 per domain, pending receive events
  kQxHealthWorkerPoll = 8,  // per worker: u64 microseconds since its last PollCompletion
  kQxHealthSecNeed = 9,     // per endpoint: u64 per worker, microseconds without an RDMA channel
  kQxHealthSecIdle = 10,    // per endpoint: the same, then u64 per worker since its secondary channel was used
  kQxHealthCheckpoints = 11,
};

enum QxHealthScope : uint32_t { kQxHealthOnce = 0, kQxHealthPerWorker = 1, kQxHealthPerEp = 2 };

// Handler results and actions.
enum QxHealthAction : uint32_t {
  kQxHealthNone = 0,
  kQxHealthReport = 1,
  kQxHealthCloseEp = 2,  // accepted endpoints close, opened ones reset
  kQxHealthCreateSec = 3,
  kQxHealthDestroySec = 4,
};

inline constexpr uint32_t kQxHealthStateLen = 4096;

// Checkpoint 4's input, written by the RDMA transports.
struct qx_health_channel_entry {
  qx_channel* channel;
  uint64_t abnormal_us;  // time in an abnormal state
};
struct qx_health_channel_state {
  uint8_t count;
  qx_health_channel_entry entries[(kQxHealthStateLen - 8) / sizeof(qx_health_channel_entry)];
};
static_assert(sizeof(qx_health_channel_state) <= kQxHealthStateLen, "checkpoint 4's input fits the state buffer");

// Channel flag bits the checkpoints read and write.
inline constexpr uint32_t kQxChToBeDestroyed = 1u << 3;
inline constexpr uint32_t kQxChHealthReported = 1u << 4;
inline constexpr uint32_t kQxChDumpRequested = 1u << 5;
// The worker's dumped mark (flag_word).
inline constexpr uint32_t kQxWorkerHealthDumped = 1u << 2;
// Endpoint flag bits read and cleared here.
inline constexpr uint32_t kQxEpHasSecondary = 0x400;
inline constexpr uint32_t kQxEpKeepaliveRequested = 0x800;

struct qx_health_checkpoint;

// Writes a check's input into the state buffer; the objects are null, the
// worker or the endpoint by the checkpoint's scope.
using qx_health_collector = void (*)(qx_ctx* ctx, void* state, void* object, void* object2);
// Decides on the state: kQxHealthNone or the descriptor's action.
using qx_health_handler = uint32_t (*)(qx_ctx* ctx, qx_health_checkpoint* cp, void* state, void* object);

struct qx_health_checkpoint_desc {
  uint32_t id;
  uint32_t report_value;  // handed to the report callback
  uint32_t scope;
  uint32_t action;
  qx_health_handler handler;
};

// One registration, in the list ordered by id (equal ids in registration
// order).
struct qx_health_checkpoint {
  qx_health_checkpoint* next = nullptr;
  qx_health_checkpoint* prev = nullptr;
  int id = 0;
  qx_health_collector collector = nullptr;
  const qx_health_checkpoint_desc* desc = nullptr;
};

struct qx_health_policy {
  uint64_t reserved;
  void (*checkpoint_run)(qx_ctx* ctx);
  // 0; -1741 for an id outside 0..10 or no health data; -1701.
  int (*checkpoint_register)(qx_ctx* ctx, int id, qx_health_collector collector);
  // Removes the first registration of the id and collector.
  void (*checkpoint_unregister)(qx_ctx* ctx, int id, qx_health_collector collector);
  // 0 or -1701; `report` may be null (reports are then dropped).
  int (*init)(qx_ctx* ctx, qx_health_cb report);
  void (*clean)(qx_ctx* ctx);
  uint64_t spare[2];
  qx_health_checkpoint_desc checkpoints[kQxHealthCheckpoints];
};

// The policy of type 0, or null for any other type.
const qx_health_policy* get_health_policy(uint8_t type);

// The policy's operations.
int qx_health_init(qx_ctx* ctx, qx_health_cb report);
void qx_health_clean(qx_ctx* ctx);
int qx_health_checkpoint_register(qx_ctx* ctx, int id, qx_health_collector collector);
void qx_health_checkpoint_unregister(qx_ctx* ctx, int id, qx_health_collector collector);
void qx_health_checkpoint_run(qx_ctx* ctx);

}  // namespace zelbo::tolm::network::transport
