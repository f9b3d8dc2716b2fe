/*
 * Keeps a cached monotonic clock and a doubly linked list of timers sorted by expiry, both in the
 * lpt_clock that hangs off the context. update_clock refreshes the cached time, and
 * qx_poller_run_timer fires from the head while timers are due at that time. Arming reads the time
 * fresh, so a timer waits for a scan whose cached time has reached its expiry. The list has no
 * lock: lpt_timer_init comes first, and changes must not overlap a scan on another thread.
 */
#include "network/transport/lpt_timer.h"

#include <time.h>

#include <cerrno>
#include <new>

#include "network/transport/base/log.h"

namespace zelbo::tolm::network::transport {
namespace {

std::atomic<lpt_time_source> g_lpt_time_source{nullptr};

bool SystemMonotonicUs(uint64_t* us) {
  struct timespec ts;
  if (::clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
    return false;
  }
  *us = static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
  return true;
}

// An installed source replaces the system clock entirely: its failure is returned, not retried on
// the system clock.
bool ReadMonotonicUs(uint64_t* us) {
  lpt_time_source source = g_lpt_time_source.load(std::memory_order_acquire);
  if (source != nullptr) {
    return source(us);
  }
  return SystemMonotonicUs(us);
}

// The timer must be in this clock's list. An unlinked one has two null links, so head and tail
// would be overwritten with null and timer_num would drop.
void Unlink(lpt_clock* clock, lpt_timer* t) {
  (t->prev != nullptr ? t->prev->next : clock->head) = t->next;
  (t->next != nullptr ? t->next->prev : clock->tail) = t->prev;
  t->next = nullptr;
  t->prev = nullptr;
  --clock->timer_num;
}

// After every timer due at the same time or earlier.
void InsertSorted(lpt_clock* clock, lpt_timer* t) {
  uint64_t expiry = t->expiry.load(std::memory_order_relaxed);
  lpt_timer* after = clock->tail;
  // Walks back from the tail to the first expiry that is not later, so equal expiries keep their
  // arming order. With 10, 20, 20 and 30 queued, a new 20 lands just before the 30.
  while (after != nullptr && after->expiry.load(std::memory_order_relaxed) > expiry) {
    after = after->prev;
  }
  t->prev = after;
  t->next = after != nullptr ? after->next : clock->head;
  (t->next != nullptr ? t->next->prev : clock->tail) = t;
  (after != nullptr ? after->next : clock->head) = t;
  ++clock->timer_num;
}

// A lone timer has two null links, so the head comparison is what tells it from an unarmed one.
bool Armed(const lpt_clock* clock, const lpt_timer* t) {
  return t->prev != nullptr || t->next != nullptr || clock->head == t;
}

}  // namespace

uint64_t qx_monotonic_us() {
  uint64_t us = 0;
  return SystemMonotonicUs(&us) ? us : 0;
}

void lpt_set_time_source(lpt_time_source source) { g_lpt_time_source.store(source, std::memory_order_release); }

int lpt_timer_init(qx_ctx* ctx) {
  auto* clock = new (std::nothrow) lpt_clock;
  if (clock == nullptr) {
    QX_LOG(kQxLogError, "Failed to alloc memory for timer, errno %d.\n", errno);
    return kQxErrNoMemory;
  }
  uint64_t now = 0;
  if (!ReadMonotonicUs(&now)) {
    QX_LOG(kQxLogError, "Failed to get time, errno %d.\n", errno);
    delete clock;
    return kQxErrInvalid;
  }
  // With both values equal, no scan runs until update_clock moves the clock or a timer is forced.
  clock->now.store(now, std::memory_order_relaxed);
  clock->last_run.store(now, std::memory_order_relaxed);
  ctx->clock = clock;
  return 0;
}

void lpt_timer_clean(qx_ctx* ctx) {
  delete ctx->clock;
  ctx->clock = nullptr;
}

void update_clock(qx_ctx* ctx) {
  if (ctx->clock == nullptr) {
    return;
  }
  uint64_t now = 0;
  if (!ReadMonotonicUs(&now)) {
    QX_LOG(kQxLogWarn, "Failed to get time for update, errno %d.\n", errno);
    // The previous time stays, so the clock stands still for a while rather than dropping to 0.
    return;
  }
  ctx->clock->now.store(now, std::memory_order_relaxed);
}

uint64_t get_current_time(qx_ctx* ctx) { return ctx->clock->now.load(std::memory_order_relaxed); }

int register_lpt_timer(qx_ctx* ctx, lpt_timer* timer) {
  lpt_clock* clock = ctx->clock;
  if (clock == nullptr) {
    QX_LOG(kQxLogError, "Clock is not init or already free.\n");
    return kQxErrNotInit;
  }
  if (timer->timeout_ms < clock->min_timeout_ms) {
    QX_LOG(kQxLogError, "Not support timer timeout %dms less than %dms.\n", timer->timeout_ms, clock->min_timeout_ms);
    return kQxErrTimer;
  }
  if (timer->type > LPT_TIMER_PERIODIC) {
    QX_LOG(kQxLogError, "timer type %d not supported.\n", timer->type);
    return kQxErrTimer;
  }
  if (timer->callback == nullptr) {
    QX_LOG(kQxLogError, "There is no timer function.\n");
    return kQxErrTimer;
  }
  // The fresh time, not the cached one: a time-out counts from now.
  uint64_t now = 0;
  if (!ReadMonotonicUs(&now)) {
    QX_LOG(kQxLogError, "Failed to get time, errno %d.\n", errno);
    return kQxErrInvalid;
  }
  timer->expiry.store(now + uint64_t{timer->timeout_ms} * 1000, std::memory_order_relaxed);
  InsertSorted(clock, timer);
  return 0;
}

void unregister_lpt_timer(qx_ctx* ctx, lpt_timer* timer) {
  lpt_clock* clock = ctx->clock;
  if (clock == nullptr) {
    return;
  }
  // Searches by address instead of relying on the links, so a timer that is not queued, such as a
  // fired one-shot, never reaches Unlink.
  for (lpt_timer* t = clock->head; t != nullptr; t = t->next) {
    if (t == timer) {
      Unlink(clock, timer);
      return;
    }
  }
}

void lpt_timer_force_expired(qx_ctx* ctx, lpt_timer* timer) {
  lpt_clock* clock = ctx->clock;
  if (clock == nullptr) {
    return;
  }
  timer->expiry.store(clock->now.load(std::memory_order_relaxed), std::memory_order_relaxed);
  // Zero differs from the value of a running clock, so the poller's unchanged-clock test lets the
  // next scan through.
  clock->last_run.store(0, std::memory_order_relaxed);
}

void qx_run_timer(qx_ctx* ctx, qx_worker* worker, lpt_clock* clock, lpt_timer* timer, uint64_t now) {
  if (Armed(clock, timer)) {
    Unlink(clock, timer);
  }
  // The period counts from this scan: lateness does not pile up into bursts.
  timer->expiry.store(now + uint64_t{timer->timeout_ms} * 1000, std::memory_order_relaxed);
  int ret = timer->callback(ctx, worker, timer->arg);
  if (ret != 0) {
    QX_LOG(kQxLogError, "timer %p process failed, errno %d.\n", reinterpret_cast<void*>(timer->callback), ret);
  }
  // A callback that armed its own timer again has already queued it, and a second insertion would
  // corrupt the links.
  if (timer->type == LPT_TIMER_PERIODIC && !Armed(clock, timer)) {
    InsertSorted(clock, timer);
  }
}

int qx_poller_run_timer(qx_ctx* ctx, qx_worker* worker, int /*domain_id*/, void* arg, int /*budget*/) {
  auto* clock = static_cast<lpt_clock*>(arg);
  uint64_t now = clock->now.load(std::memory_order_relaxed);
  if (now == clock->last_run.load(std::memory_order_relaxed)) {
    return 0;
  }
  clock->last_run.store(now, std::memory_order_relaxed);
  lpt_timer* t = clock->head;
  while (t != nullptr && t->expiry.load(std::memory_order_relaxed) <= now) {
    // Read before firing, because firing unlinks the timer and may queue it again at now plus its
    // time-out.
    lpt_timer* next = t->next;
    qx_run_timer(ctx, worker, clock, t, now);
    t = next;
  }
  return 0;
}

}  // namespace zelbo::tolm::network::transport
