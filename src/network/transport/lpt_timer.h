// The transport's cheap clock and its millisecond timers.
//
// The clock is a copy of the monotonic time in microseconds that the
// connection thread refreshes on every pass of its event loop (at least every
// 5 ms); data-path readers load it instead of calling the system clock.
// Timers fire inside the timer poller of the one worker holding the
// scheduler's timer token, one at a time and without locks. Arming and
// disarming happen at initialisation and teardown under the exclusive side
// of the control lock, while no worker polls.
#pragma once

#include <atomic>
#include <cstdint>

#include "network/transport/transport.h"

namespace zelbo::tolm::network::transport {

inline constexpr uint8_t LPT_TIMER_ONESHOT = 0;
inline constexpr uint8_t LPT_TIMER_PERIODIC = 1;

// Called as callback(context, worker running the timers, argument); 0 is
// success.
using lpt_timer_fn = int (*)(qx_ctx* ctx, qx_worker* worker, void* arg);

// Owned by the caller, usually inside its own record. Links are null while
// the timer is not armed.
struct lpt_timer {
  lpt_timer* next = nullptr;
  lpt_timer* prev = nullptr;
  std::atomic<uint64_t> expiry{0};  // microseconds
  uint8_t type = LPT_TIMER_ONESHOT;
  uint16_t timeout_ms = 0;
  lpt_timer_fn callback = nullptr;
  void* arg = nullptr;
};

struct lpt_clock {
  std::atomic<uint64_t> now{0};  // microseconds of CLOCK_MONOTONIC
  uint32_t min_timeout_ms = 5;
  std::atomic<uint64_t> last_run{0};  // the clock value of the last scan
  uint64_t timer_num = 0;
  lpt_timer* head = nullptr;  // ascending expiry, then arming order
  lpt_timer* tail = nullptr;
};

// The monotonic time in microseconds, read fresh, for code without a
// transport context (0 when it cannot be read); the test source is not
// consulted.
uint64_t qx_monotonic_us();

// Reads the monotonic time in microseconds; false when the read fails.
using lpt_time_source = bool (*)(uint64_t* us);
// Replaces the monotonic clock (null restores it); for tests.
void lpt_set_time_source(lpt_time_source source);

// 0; -1701 out of memory; -1700 the time cannot be read.
int lpt_timer_init(qx_ctx* ctx);
void lpt_timer_clean(qx_ctx* ctx);
void update_clock(qx_ctx* ctx);
uint64_t get_current_time(qx_ctx* ctx);

// Arms the timer at the fresh monotonic time plus its time-out, after the
// timers due at the same time. 0; -1741 no clock; -1734 a time-out below the
// clock's minimum, an unknown type or no callback; -1700 no time.
int register_lpt_timer(qx_ctx* ctx, lpt_timer* timer);
// Disarms an armed timer; anything else is left alone.
void unregister_lpt_timer(qx_ctx* ctx, lpt_timer* timer);
// Makes an armed timer due at the next scan (it keeps its place).
void lpt_timer_force_expired(qx_ctx* ctx, lpt_timer* timer);

// The timer poller (argument: the clock): at most one scan per clock value;
// fires every due timer in order. Returns 0.
int qx_poller_run_timer(qx_ctx* ctx, qx_worker* worker, int domain_id, void* clock, int budget);
// Fires one armed timer at `now`.
void qx_run_timer(qx_ctx* ctx, qx_worker* worker, lpt_clock* clock, lpt_timer* timer, uint64_t now);

}  // namespace zelbo::tolm::network::transport
