/*
 * Keeps a small, priority-ordered set of callbacks for each hook type and runs them until one
 * handles the event. The table belongs to the context that initialised it, but registering and
 * running reach it through one process-wide pointer, so initialisation has to come first.
 * Registering and deregistering both re-sort the type's slots, which keeps the filled ones packed
 * at the front, highest priority first; running relies on that and stops at the first empty slot.
 */
#include "network/transport/hook.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "network/transport/base/log.h"

namespace zelbo::tolm::network::transport {
namespace {

std::atomic<qx_hook_table*> g_qx_hooks{nullptr};

// Empty slots sort last whatever their priority. The strict comparison means equal slots never
// pass each other.
bool SlotBefore(const qx_hook_slot& a, const qx_hook_slot& b) {
  if (a.callback == nullptr) {
    return false;
  }
  return b.callback == nullptr || a.priority > b.priority;
}

}  // namespace

// Both bounds are inclusive. For example, priorities 5, 9, empty, empty become 9, 5, empty, empty.
void qx_hooks_helper(qx_hook_slot* slots, int first, int last) {
  // Four slots at most: an insertion sort keeps equal slots in place.
  for (int i = first + 1; i <= last; ++i) {
    qx_hook_slot s = slots[i];
    int j = i - 1;
    while (j >= first && SlotBefore(s, slots[j])) {
      slots[j + 1] = slots[j];
      --j;
    }
    slots[j + 1] = s;
  }
}

int qx_hooks_init(qx_ctx* ctx) {
  auto* table = static_cast<qx_hook_table*>(std::calloc(1, sizeof(qx_hook_table)));
  if (table == nullptr) {
    QX_LOG(kQxLogError, "Failed to alloc memory for hooks, errno %d\n", errno);
    return kQxErrNoMemory;
  }
  ctx->hooks = table;
  // The release store pairs with the acquire loads below, so a thread that sees the pointer also
  // sees the zeroed table, whose null callbacks mark empty slots.
  g_qx_hooks.store(table, std::memory_order_release);
  return 0;
}

void qx_hooks_clean(qx_ctx* ctx) {
  qx_hook_table* table = ctx->hooks;
  if (table == nullptr) {
    return;
  }
  qx_hook_table* expected = table;
  // Clears the shared pointer only if it still names this context's table; one published since by
  // another context stays in place.
  g_qx_hooks.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
  ctx->hooks = nullptr;
  std::free(table);
}

int qx_hooks_register(const qx_hook* hooks, int count) {
  if (count <= 0) {
    return 0;
  }
  qx_hook_table* table = g_qx_hooks.load(std::memory_order_acquire);
  if (table == nullptr) {
    QX_LOG(kQxLogError, "Hook table is not initialized.\n");
    return kQxErrInvalid;
  }
  for (int i = 0; i < count; ++i) {
    const qx_hook& h = hooks[i];
    if (h.type >= QX_HOOK_TYPE_COUNT || h.callback == nullptr) {
      QX_LOG(kQxLogError, "Invalid hook type %d.\n", h.type);
      return kQxErrInvalid;
    }
    qx_hook_slot* slots = table->slots[h.type];
    bool placed = false;
    bool refused = false;
    for (int s = 0; s < kQxHookSlots; ++s) {
      if (slots[s].callback == nullptr) {
        slots[s].priority = h.priority;
        slots[s].callback = h.callback;
        placed = true;
        break;
      }
      // Filled slots come first, so a priority clash is met before any empty slot. The clashing
      // hook is skipped with a warning and the batch goes on.
      if (slots[s].priority == h.priority) {
        QX_LOG(kQxLogWarn, "Hook %d priority %d double register.\n", h.type, h.priority);
        refused = true;
        break;
      }
    }
    if (!placed && !refused) {
      QX_LOG(kQxLogError, "Failed to register hook caused not enough memory, type %d.\n", h.type);
      return kQxErrInvalid;
    }
    qx_hooks_helper(slots, 0, kQxHookSlots - 1);
  }
  return 0;
}

void qx_hooks_deregister(const qx_hook* hooks, int count) {
  qx_hook_table* table = g_qx_hooks.load(std::memory_order_acquire);
  if (table == nullptr) {
    return;
  }
  for (int i = 0; i < count; ++i) {
    const qx_hook& h = hooks[i];
    if (h.type >= QX_HOOK_TYPE_COUNT) {
      continue;
    }
    qx_hook_slot* slots = table->slots[h.type];
    for (int s = 0; s < kQxHookSlots; ++s) {
      if (slots[s].callback == h.callback && slots[s].priority == h.priority) {
        slots[s] = qx_hook_slot{};
        break;
      }
    }
    // Closes the gap just made; otherwise a run would stop there and miss the lower priorities
    // behind it.
    qx_hooks_helper(slots, 0, kQxHookSlots - 1);
  }
}

int qx_hook_run(int type, void* a1, void* a2, void* a3, void* a4, void* a5) {
  qx_hook_table* table = g_qx_hooks.load(std::memory_order_acquire);
  if (table == nullptr || type < 0 || type >= QX_HOOK_TYPE_COUNT) {
    return QX_HOOK_NOT_HANDLED;
  }
  const qx_hook_slot* slots = table->slots[type];
  for (int s = 0; s < kQxHookSlots && slots[s].callback != nullptr; ++s) {
    int ret = slots[s].callback(a1, a2, a3, a4, a5);
    if (ret != QX_HOOK_NOT_HANDLED) {
      return ret;
    }
  }
  return QX_HOOK_NOT_HANDLED;
}

}  // namespace zelbo::tolm::network::transport
