// Shared by the placeholders of subsystems that are not built yet.
#pragma once

#include <atomic>

#include "tolm_log/tolm_log.h"

// Logs "standin <name> in use" at warning the first time it runs; each
// placeholder calls it from one function of its own, so it logs once per
// placeholder and names the placeholder's file.
#define QN_STANDIN_IN_USE(name)                          \
  do {                                                   \
    static std::atomic<bool> qn_standin_used_{false};    \
    if (!qn_standin_used_.exchange(true)) {              \
      TLOG_WARN(slot_logger, "standin {} in use", name); \
    }                                                    \
  } while (0)
