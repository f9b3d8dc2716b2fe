// Hooks: fixed points of the transport core's paths where features step in.
// At each point the core runs the hooks of that point's type in descending
// priority; the first hook whose result is not QX_HOOK_NOT_HANDLED decides
// the outcome, otherwise the core does its default work.
//
// Registration and deregistration run at initialisation and teardown, under
// the exclusive side of the control lock and never while hooks of the same
// type run; qx_hook_run reads the table from any thread without locking.
#pragma once

#include <cstdint>

#include "network/transport/transport.h"

namespace zelbo::tolm::network::transport {

inline constexpr int QX_HOOK_NOT_HANDLED = -256;

enum QxHookType : uint8_t {
  QX_HOOK_TYPE_POST_INIT = 0,          // (context)
  QX_HOOK_TYPE_POST_REG_MEM = 1,       // (context, region)
  QX_HOOK_TYPE_PRE_SEND = 2,           // (context, worker, work request, buffers, send mode)
  QX_HOOK_TYPE_PRE_POLL = 3,           // (context, worker, poller, &domain id)
  QX_HOOK_TYPE_POST_POLL = 4,          // as PRE_POLL
  QX_HOOK_TYPE_PRE_SEND_DONE = 5,      // (context, worker, work request, &domain id)
  QX_HOOK_TYPE_PRE_RECV_DONE = 6,      // (context, worker, work request)
  QX_HOOK_TYPE_POST_RECV_DONE = 7,     // as PRE_RECV_DONE
  QX_HOOK_TYPE_PRE_RETURN_MEM = 8,     // (context, worker, work request)
  QX_HOOK_TYPE_PRE_UNREG_MEM = 9,      // (context, region)
  QX_HOOK_TYPE_PRE_EXIT = 10,          // (context)
  QX_HOOK_TYPE_DUMP_EP_STAT = 11,      // (endpoint, position, &room left, &bytes used)
  QX_HOOK_TYPE_DUMP_WORKER_STAT = 12,  // (worker, position, &room left, &bytes used)
  QX_HOOK_TYPE_COUNT = 13,
};

inline constexpr int kQxHookSlots = 4;

using qx_hook_fn = int (*)(void* a1, void* a2, void* a3, void* a4, void* a5);

struct qx_hook_slot {
  uint8_t priority = 0;
  qx_hook_fn callback = nullptr;  // null: empty
};

struct qx_hook_table {
  qx_hook_slot slots[QX_HOOK_TYPE_COUNT][kQxHookSlots];
};

// A feature's registration entry.
struct qx_hook {
  qx_hook_fn callback;
  uint8_t type;
  uint8_t priority;
};

// Creates the table (reachable from the context and process-wide): 0, or
// -1701.
int qx_hooks_init(qx_ctx* ctx);
void qx_hooks_clean(qx_ctx* ctx);
// 0; -1700 when a type's four slots are taken (later entries are left out),
// the type is unknown or no table exists. A second hook of a type with the
// same priority is refused with a warning and is not an error.
int qx_hooks_register(const qx_hook* hooks, int count);
void qx_hooks_deregister(const qx_hook* hooks, int count);
int qx_hook_run(int type, void* a1 = nullptr, void* a2 = nullptr, void* a3 = nullptr, void* a4 = nullptr,
                void* a5 = nullptr);
// Sorts slots [first, last] by descending priority, empty slots last.
void qx_hooks_helper(qx_hook_slot* slots, int first, int last);

}  // namespace zelbo::tolm::network::transport
