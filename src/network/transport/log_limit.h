// Per-call-site limits on log lines of hot paths: at most `lines` lines per
// window of the transport's coarse clock. Call sites on several threads
// share one limit; a line more or less at a window's edge does not matter.
#pragma once

#include <atomic>
#include <cstdint>

#include "network/transport/base/log.h"
#include "network/transport/lpt_timer.h"

namespace zelbo::tolm::network::transport {

struct QxLogLimit {
  std::atomic<uint64_t> window_start{0};
  std::atomic<uint32_t> used{0};
  std::atomic<uint32_t> left_out{0};  // lines refused since the last that passed
  std::atomic<uint32_t> epoch{0};     // qx_log_limits_epoch when the window began
};

// Moved by qx_log_limits_reset.
inline std::atomic<uint32_t> qx_log_limits_epoch{0};

// Every limit starts a new window at its next line, as if none had logged
// (tests that count limited lines start from here).
inline void qx_log_limits_reset() { qx_log_limits_epoch.fetch_add(1, std::memory_order_relaxed); }

inline bool qx_log_limit_pass(QxLogLimit* limit, uint64_t now_us, uint64_t window_us, uint32_t lines = 8) {
  const uint32_t epoch = qx_log_limits_epoch.load(std::memory_order_relaxed);
  if (limit->epoch.load(std::memory_order_relaxed) != epoch) {
    limit->epoch.store(epoch, std::memory_order_relaxed);
    limit->left_out.store(0, std::memory_order_relaxed);
    limit->used.store(0, std::memory_order_relaxed);
    limit->window_start.store(now_us, std::memory_order_relaxed);
  }
  uint64_t start = limit->window_start.load(std::memory_order_relaxed);
  if (now_us - start >= window_us || now_us < start) {
    if (limit->window_start.compare_exchange_strong(start, now_us, std::memory_order_relaxed)) {
      limit->used.store(0, std::memory_order_relaxed);
    }
  }
  return limit->used.fetch_add(1, std::memory_order_relaxed) < lines;
}

// As qx_log_limit_pass, counting what it refuses: 0 when the line is left
// out, else 1 + the lines left out since the last one that passed.
inline uint32_t qx_log_limit_take(QxLogLimit* limit, uint64_t now_us, uint64_t window_us, uint32_t lines) {
  if (!qx_log_limit_pass(limit, now_us, window_us, lines)) {
    limit->left_out.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  return 1 + limit->left_out.exchange(0, std::memory_order_relaxed);
}

// The coarse clock of `ctx`, 0 without one.
inline uint64_t qx_log_limit_now(qx_ctx* ctx) {
  return ctx != nullptr && ctx->clock != nullptr ? get_current_time(ctx) : 0;
}

// QX_LOG for lines any peer can cause once per connection: at most `lines`
// per `window_us` of `ctx`'s coarse clock from the call site, across all
// threads and connections; a line that follows refused ones begins with
// their count.
#define QX_LOG_COUNTED(ctx, window_us, lines, level, format, ...)                                            \
  QX_LOG_COUNTED_AT(::zelbo::tolm::network::transport::qx_log_limit_now(ctx), (window_us), (lines), (level), \
                    format __VA_OPT__(, ) __VA_ARGS__)

// QX_LOG_COUNTED on a clock the caller reads (`now_us`), for code without a
// transport context.
#define QX_LOG_COUNTED_AT(now_us, window_us, lines, level, format, ...)                                       \
  do {                                                                                                        \
    static ::zelbo::tolm::network::transport::QxLogLimit qx_log_limit_;                                       \
    const uint32_t qx_log_pass_ =                                                                             \
        ::zelbo::tolm::network::transport::qx_log_limit_take(&qx_log_limit_, (now_us), (window_us), (lines)); \
    if (qx_log_pass_ > 1) {                                                                                   \
      QX_LOG((level), "[%u like this left out] " format, qx_log_pass_ - 1 __VA_OPT__(, ) __VA_ARGS__);        \
    } else if (qx_log_pass_ == 1) {                                                                           \
      QX_LOG((level), format __VA_OPT__(, ) __VA_ARGS__);                                                     \
    }                                                                                                         \
  } while (0)

// QX_LOG, at most 8 lines per `window_us` of `ctx`'s coarse clock.
#define QX_LOG_LIMITED(ctx, window_us, level, ...)                                                    \
  do {                                                                                                \
    static ::zelbo::tolm::network::transport::QxLogLimit qx_log_limit_;                               \
    if (::zelbo::tolm::network::transport::qx_log_limit_pass(                                         \
            &qx_log_limit_, ::zelbo::tolm::network::transport::get_current_time(ctx), (window_us))) { \
      QX_LOG((level), __VA_ARGS__);                                                                   \
    }                                                                                                 \
  } while (0)

}  // namespace zelbo::tolm::network::transport
