/*
 * Checks devices, workers, endpoints and channels on each run and turns what it finds into log
 * lines, a callback to the application or a change to an endpoint. A registered checkpoint pairs a
 * collector, which fills one shared state buffer, with the decision handler for its id. The
 * handler returns an action number, which a table maps to the function that carries it out. The
 * constant policy fixes whether a checkpoint runs once, per worker or per endpoint. Init hangs the
 * context on the qx_ctx and clean frees it, so registering and running only work between the two.
 */
#include "network/transport/health.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <vector>

#include "network/transport/base/log.h"
#include "network/transport/base/spin_guard.h"
#include "network/transport/load_balancer.h"
#include "network/transport/lpt_timer.h"

namespace zelbo::tolm::network::transport {
namespace {

// The clock counts microseconds; the time limits below are mostly written as multiples of this
// value.
constexpr uint64_t kHealthSecond = 1000000;
constexpr uint8_t kHealthEpConnected = 2;
constexpr uint32_t kHealthDumpLen = 32 * 1024;
// A worker silent this long is reported (the process ends). Runs come every
// pass of the connection thread, milliseconds apart: a gap between two as
// long means the process itself was held (stopped, paused), not a worker.
constexpr uint64_t kHealthPollReportUs = 30 * kHealthSecond;

// The handlers' rate-limited log sites.
enum HealthSite : int {
  kSiteDeviceFatal,
  kSiteWorkerFc,
  kSiteChannel,
  kSiteKeepalive,
  kSiteEpError,
  kSiteTxIo,
  kSiteRxIo,
  kSitePoll,
  kSiteReport,
  kSiteCreateSec,
  kSiteDestroySec,
  // Must stay last: its value is the number of sites and sizes the budget array in the context.
  kSites,
};

// At most `lines` lines per period: the budget is refilled when the clock
// has moved on by more than the period since the last refill.
struct HealthBudget {
  bool primed = false;
  uint64_t refilled_at = 0;
  uint32_t left = 0;
};

// One per qx_ctx, reached through health_data. The state buffer is reused for every checkpoint and
// object, so a handler must read its input during its own call and keep no pointer into it.
struct qx_health_ctx {
  // Guards the checkpoint list. The run walks a copy taken under it, so an
  // action or a collector may register or unregister meanwhile.
  QxSpinFlag lock;
  // Length of the list below, changed together with it under the lock; CopyCheckpoints relies on
  // it to reserve enough room before copying.
  uint64_t num GUARDED_BY(lock) = 0;
  // Doubly linked and sorted by ascending id; the context owns the nodes.
  qx_health_checkpoint* head GUARDED_BY(lock) = nullptr;
  qx_health_checkpoint* tail GUARDED_BY(lock) = nullptr;
  qx_health_cb report = nullptr;
  uint64_t* poll_seen = nullptr;  // per worker: its poll count at the last check
  // The clock at the last run, and at the last run that came this late
  // after its previous one: the whole process was held (stopped, paused),
  // its workers with it, so silence before then is no worker's.
  uint64_t last_run_us = 0;
  uint64_t watched_since_us = 0;
  uint8_t* state = nullptr;  // kQxHealthStateLen bytes
  // Connection-thread state of the runs.
  HealthBudget budgets[kSites];
  // Endpoints gathered at the start of a run. The actions that log about secondary channels also
  // use its size as their line budget, one line per endpoint.
  std::vector<qx_ep*> eps;
  std::vector<qx_health_checkpoint> run;  // the list's copy of the current run
};

qx_health_ctx* Health(qx_ctx* ctx) { return static_cast<qx_health_ctx*>(ctx->health_data); }

// Each site has one budget shared by all objects that log there. With 8 lines per second, the
// ninth call within that second gets false. A refusal should only silence the log line, not the
// decision around it. Call it last in a condition, because a true result spends a line.
bool HealthPass(qx_ctx* ctx, HealthSite site, uint64_t period_us, uint32_t lines) {
  HealthBudget& b = Health(ctx)->budgets[site];
  uint64_t now = get_current_time(ctx);
  if (!b.primed || now - b.refilled_at > period_us) {
    b.primed = true;
    b.refilled_at = now;
    b.left = lines;
  }
  if (b.left == 0) {
    return false;
  }
  --b.left;
  return true;
}

uint64_t HealthNowSeconds(qx_ctx* ctx) { return get_current_time(ctx) / kHealthSecond; }

// The caller owns the buffer and releases it with std::free. Null means the allocation failed and
// has already been logged.
char* HealthDumpBuffer() {
  auto* buf = static_cast<char*>(std::calloc(1, kHealthDumpLen));
  if (buf == nullptr) {
    QX_LOG(kQxLogError, "Failed to alloc memory.\n");
  }
  return buf;
}

// Ends the text at the length the dump returned, kept inside the buffer. A negative result gives
// index 0 and so an empty string, while 40000 is cut to 32767, the last byte of the 32768.
void HealthTerminate(char* buf, int n) {
  buf[n < 0 ? 0 : (n >= static_cast<int>(kHealthDumpLen) ? kHealthDumpLen - 1 : n)] = '\0';
}

void qx_health_dump_worker_stat(qx_ctx* ctx, qx_worker* worker) {
  char* buf = HealthDumpBuffer();
  if (buf == nullptr) {
    return;
  }
  auto dump = qx_core().dump_worker_stat;
  // Without a registered dump function the length counts as 0, so the heading is still logged with
  // an empty body.
  HealthTerminate(buf, dump != nullptr ? dump(ctx, worker, buf, static_cast<int>(kHealthDumpLen)) : 0);
  QX_LOG(kQxLogError, "Dump worker stat\n%s\n", buf);
  std::free(buf);
}

void qx_health_dump_stat() {
  char* buf = HealthDumpBuffer();
  if (buf == nullptr) {
    return;
  }
  auto dump = qx_core().control.dump_stat;
  HealthTerminate(buf, dump != nullptr ? dump(buf, static_cast<int>(kHealthDumpLen)) : 0);
  QX_LOG(kQxLogError, "Dump all worker and ep stat\n%s\n", buf);
  std::free(buf);
}

// ---- Decision handlers ----

uint32_t HealthNever(qx_ctx*, qx_health_checkpoint*, void*, void*) { return kQxHealthNone; }

uint32_t qx_health_device_state_handler(qx_ctx* ctx, qx_health_checkpoint* cp, void* state, void*) {
  // The state holds two arrays of device_num words, fatal marks first and recovered marks second.
  // Both are indexed by the device's position in ctx->devices, including devices the loop skips.
  const auto* flags = static_cast<const uint32_t*>(state);
  int considered = 0;
  int fatal = 0;
  int recovered = 0;
  for (int i = 0; i < ctx->device_num; ++i) {
    const qx_device& dev = ctx->devices[i];
    if (dev.state != 0) {
      continue;
    }
    ++considered;
    char ip[INET_ADDRSTRLEN] = {};
    // inet_ntop reads the address in network byte order, so dev.ipv4 has to be stored that way.
    inet_ntop(AF_INET, &dev.ipv4, ip, sizeof(ip));
    const char* name = dev.name != nullptr ? dev.name : "";
    if (flags[i] != 0) {
      ++fatal;
      if (HealthPass(ctx, kSiteDeviceFatal, kHealthSecond, 1)) {
        QX_LOG(kQxLogError, "Devices %s have fatal errors, IP: %s, device type: %d.\n", name, ip, dev.state);
      }
    }
    if (flags[ctx->device_num + i] != 0) {
      ++recovered;
      QX_LOG(kQxLogInfo, "Devices %s have been recovery success, IP: %s, device type: %d.\n", name, ip, dev.state);
    }
  }
  // Kernel TCP carries the traffic when every RDMA device has failed.
  bool all_fatal = considered > 0 && fatal == considered && ctx->transports[kQxTransportPosix] == nullptr;
  // One recovered device is enough to trigger the action, but failure needs every considered
  // device to be fatal. With two considered and one fatal, nothing happens. The check that some
  // were considered keeps a context with no such device from counting as all failed.
  return all_fatal || recovered > 0 ? cp->desc->action : kQxHealthNone;
}

uint32_t qx_health_cq_state_handler(qx_ctx*, qx_health_checkpoint* cp, void* state, void*) {
  if (*static_cast<const uint32_t*>(state) == 0) {
    return kQxHealthNone;
  }
  QX_LOG(kQxLogError, "cq overrun error.\n");
  return cp->desc->action;
}

// The dumped mark belongs to the worker: a later domain below the limit
// clears it again.
uint32_t qx_health_worker_fc_state_handler(qx_ctx* ctx, qx_health_checkpoint* cp, void* state, void* object) {
  // One duration per domain, in microseconds. A domain over 30 seconds causes a worker dump only
  // while the worker's dumped mark is clear, so a worker that stays over the limit in all its
  // domains is dumped once and not on each run.
  const auto* red_us = static_cast<const uint64_t*>(state);
  auto* w = static_cast<qx_worker*>(object);
  uint32_t result = kQxHealthNone;
  for (int d = 0; d < ctx->domain_num; ++d) {
    if (red_us[d] <= 30 * kHealthSecond) {
      w->flag_word &= ~kQxWorkerHealthDumped;
      continue;
    }
    if (HealthPass(ctx, kSiteWorkerFc, kHealthSecond, 8)) {
      QX_LOG(kQxLogError, "Worker %d domain %d has been in flow control for %llu us.\n", w->id, d,
             static_cast<unsigned long long>(red_us[d]));
    }
    if ((w->flag_word & kQxWorkerHealthDumped) == 0) {
      qx_health_dump_worker_stat(ctx, w);
      w->flag_word |= kQxWorkerHealthDumped;
      result = cp->desc->action;
    }
  }
  return result;
}

uint32_t qx_health_channel_state_handler(qx_ctx* ctx, qx_health_checkpoint* cp, void* state, void* object) {
  const auto* s = static_cast<const qx_health_channel_state*>(state);
  auto* ep = static_cast<qx_ep*>(object);
  // The collector's count is capped at the array's length so the loop cannot read past the
  // entries.
  uint32_t count = s->count < std::size(s->entries) ? s->count : static_cast<uint32_t>(std::size(s->entries));
  int counted = 0;
  int reported = 0;
  for (uint32_t i = 0; i < count; ++i) {
    qx_channel* ch = s->entries[i].channel;
    uint64_t us = s->entries[i].abnormal_us;
    if (ch == nullptr) {
      continue;
    }
    if (us <= 15 * kHealthSecond) {
      // Back at or under 15 seconds, the channel loses its mark, so a later long spell can be
      // dumped and counted again. The atomic operation changes this one bit and keeps bits that
      // other code may set meanwhile.
      ch->flags.fetch_and(~kQxChHealthReported, std::memory_order_relaxed);
    } else {
      uint32_t flags = ch->flags.load(std::memory_order_relaxed);
      if (HealthPass(ctx, kSiteChannel, kHealthSecond, 8)) {
        QX_LOG(kQxLogError, "channel 0x%lx %s priority %d has been in abnormal state for %llu us.\n",
               static_cast<unsigned long>(ch->handle),
               (flags & kQxChToBeDestroyed) != 0 ? "to be destroyed" : "in using", ctx->domains[ch->domain_id].priority,
               static_cast<unsigned long long>(us));
      }
      // An unmarked channel is dumped and marked if a dump was requested, or if its transport
      // answers the query below with 0. If neither holds it stays unmarked, does not count as
      // reported, and is looked at again on the next run.
      if ((flags & kQxChHealthReported) == 0) {
        bool dump = (flags & kQxChDumpRequested) != 0;
        const qx_transport_ops* ops = ch->transport != nullptr ? ch->transport->ops : nullptr;
        if (ep->state == kHealthEpConnected && ch->state == 3 && HealthNowSeconds(ctx) - ch->state_since_s >= 15 &&
            ops != nullptr && ops->query_channel != nullptr) {
          // Starts at 1 so that a query which leaves the value untouched does not trigger a dump.
          uint64_t at_once = 1;
          ops->query_channel(ctx, 5, ch, &at_once);
          dump = dump || at_once == 0;
        }
        if (dump) {
          qx_health_dump_stat();
          ch->flags.fetch_or(kQxChHealthReported, std::memory_order_relaxed);
        }
      }
    }
    // Loaded again because the branches above may have just set or cleared the reported mark.
    uint32_t flags = ch->flags.load(std::memory_order_relaxed);
    if ((flags & kQxChToBeDestroyed) == 0 && ctx->domains[ch->domain_id].priority == 0) {
      ++counted;
      reported += (flags & kQxChHealthReported) != 0 ? 1 : 0;
    }
  }
  // The endpoint's peer is gone or broken: the endpoint is closed or reset
  // (once: that takes it out of connected), the process goes on.
  bool stuck = counted > 0 && reported == counted && (ep->flags & kQxEpHasSecondary) == 0;
  return stuck && ep->state == kHealthEpConnected ? cp->desc->action : kQxHealthNone;
}

uint32_t qx_health_ep_state_handler(qx_ctx* ctx, qx_health_checkpoint* cp, void*, void* object) {
  auto* ep = static_cast<qx_ep*>(object);
  if ((ep->flags & kQxEpKeepaliveRequested) != 0) {
    auto keepalive = qx_core().send_ep_keepalive;
    // A missing send function is treated as a failed send, so it shows up in the log with the
    // invalid error code.
    int ret = keepalive != nullptr ? keepalive(ep) : kQxErrInvalid;
    if (ret != 0 && HealthPass(ctx, kSiteKeepalive, kHealthSecond, 8)) {
      QX_LOG(kQxLogError, "ep ep 0x%lx failed to send keepalive msg.<ret:%d>\n", static_cast<unsigned long>(ep->handle),
             ret);
    }
    // Cleared whether or not the send worked: a failed keepalive is not repeated until someone
    // sets the flag again.
    ep->flags &= ~kQxEpKeepaliveRequested;
  }
  // Both times are whole seconds. An endpoint that entered this state at second 7 is passed over
  // while the clock still reads 7 and acted on from 8.
  if (ep->state != 1 || HealthNowSeconds(ctx) <= ep->state_since_s) {
    return kQxHealthNone;
  }
  if (HealthPass(ctx, kSiteEpError, kHealthSecond, 8)) {
    QX_LOG(kQxLogError, "ep 0x%lx has been in error state for 1s.\n", static_cast<unsigned long>(ep->handle));
  }
  return cp->desc->action;
}

// Shared by the tx and rx checkpoints. It only warns and returns no action, so a backlog of
// completions by itself does not touch the worker or the process.
uint32_t HealthPendingIo(qx_ctx* ctx, void* state, void* object, bool tx) {
  const auto* pending = static_cast<const uint64_t*>(state);
  const auto* w = static_cast<const qx_worker*>(object);
  for (int d = 0; d < ctx->domain_num; ++d) {
    // The limit is one queue depth for tx and two for rx: a depth of 128 warns at 128 pending tx
    // events or 256 pending rx events. The depth is widened first so that doubling is done in 64
    // bits.
    uint64_t limit = uint64_t{ctx->domains[d].io_depth} * (tx ? 1 : 2);
    if (pending[d] >= limit && HealthPass(ctx, tx ? kSiteTxIo : kSiteRxIo, 10 * kHealthSecond, ctx->worker_num)) {
      QX_LOG(kQxLogWarn,
             tx ? "Subqueue %d necessary to call func PollCompletion for process tx(domain %d) event(%llu).\n"
                : "Subqueue %d necessary to call func PollCompletion for process rx(domain %d) event(%llu).\n",
             w->id, d, static_cast<unsigned long long>(pending[d]));
    }
  }
  return kQxHealthNone;
}

uint32_t qx_health_tx_io_state_handler(qx_ctx* ctx, qx_health_checkpoint*, void* state, void* object) {
  return HealthPendingIo(ctx, state, object, true);
}

uint32_t qx_health_rx_io_state_handler(qx_ctx* ctx, qx_health_checkpoint*, void* state, void* object) {
  return HealthPendingIo(ctx, state, object, false);
}

// The handler asks for the report itself: its descriptor has no action.
uint32_t qx_health_worker_poll_state_handler(qx_ctx* ctx, qx_health_checkpoint*, void* state, void* object) {
  uint64_t idle_us = *static_cast<const uint64_t*>(state);
  const uint64_t watched = Health(ctx)->watched_since_us;
  const uint64_t now = get_current_time(ctx);
  // Time before the process was last held is not the worker's. With 40 seconds idle and watching
  // restarted 2 seconds ago, only 2 seconds count, which is below the report limit. Checking that
  // now is not before watched keeps the unsigned subtraction from wrapping.
  if (watched != 0 && now >= watched) idle_us = std::min(idle_us, now - watched);
  auto* w = static_cast<qx_worker*>(object);
  // Indexed by worker id, so ids must lie within 0 to worker_num - 1, the size given to the array
  // at init.
  uint64_t& seen = Health(ctx)->poll_seen[w->id];
  uint64_t polls = w->poll_count.load(std::memory_order_relaxed);
  // A worker passes if it was idle for 50 ms or less, or if it polled at least once per full 50 ms
  // of the idle time since the last check. With 220000 us idle, 4 polls are enough and 3 lead to
  // the warning.
  if (idle_us <= 50000 || polls - seen >= idle_us / 50000) {
    seen = polls;
    return kQxHealthNone;
  }
  if (HealthPass(ctx, kSitePoll, 5 * kHealthSecond, ctx->worker_num)) {
    QX_LOG(kQxLogWarn, "Subqueue %d tid %d has been more than %lums(%lu-%lu) no call func:PollCompletion.\n", w->id,
           static_cast<int>(w->tid.load(std::memory_order_relaxed)), static_cast<unsigned long>(idle_us / 1000),
           static_cast<unsigned long>(get_current_time(ctx)), static_cast<unsigned long>(idle_us));
  }
  // Updated on this path too, so the next check counts only polls made after this one.
  seen = polls;
  return idle_us > kHealthPollReportUs ? kQxHealthReport : kQxHealthNone;
}

uint32_t qx_health_sec_channel_need_handler(qx_ctx* ctx, qx_health_checkpoint* cp, void* state, void* object) {
  // Secondary channels are requested only while the endpoint has none; this flag and its opposite
  // test in the idle handler keep the two checkpoints from both acting on one endpoint in the same
  // state.
  if ((static_cast<qx_ep*>(object)->flags & kQxEpHasSecondary) != 0) {
    return kQxHealthNone;
  }
  const auto* lost_us = static_cast<const uint64_t*>(state);
  for (int w = 0; w < ctx->worker_num; ++w) {
    // One worker at 50000 or more is enough; the others are not looked at.
    if (lost_us[w] > 49999) {
      return cp->desc->action;
    }
  }
  return kQxHealthNone;
}

uint32_t qx_health_sec_channel_idle_handler(qx_ctx* ctx, qx_health_checkpoint* cp, void* state, void* object) {
  if ((static_cast<qx_ep*>(object)->flags & kQxEpHasSecondary) == 0) {
    return kQxHealthNone;
  }
  // Two arrays of worker_num values back to back. Every worker needs 0 in the first and at least
  // 10 seconds in the second. For two workers, {0, 0, 12000000, 9000000} keeps the channels,
  // because the second worker has only reached 9 seconds.
  const auto* v = static_cast<const uint64_t*>(state);
  for (int w = 0; w < ctx->worker_num; ++w) {
    if (v[w] != 0 || v[ctx->worker_num + w] < 10 * kHealthSecond) {
      return kQxHealthNone;
    }
  }
  return cp->desc->action;
}

// ---- Actions ----

void qx_health_handle_report_event(qx_ctx* ctx, qx_health_checkpoint* cp, void*) {
  // The callback is optional. Without one the event is dropped here, before the log line and its
  // budget.
  qx_health_cb report = Health(ctx)->report;
  if (report == nullptr) {
    return;
  }
  if (HealthPass(ctx, kSiteReport, kHealthSecond, 8)) {
    QX_LOG(kQxLogError, "Health event occurs, need report to upper application.\n");
  }
  report(static_cast<int>(cp->desc->report_value), nullptr);
}

void qx_health_handle_close_ep(qx_ctx*, qx_health_checkpoint*, void* object) {
  auto* ep = static_cast<qx_ep*>(object);
  const QxControlTable& control = qx_core().control;
  // An endpoint that has a listener is closed, one without is reset. The control table may lack
  // the chosen function, in which case nothing is done.
  auto op = ep->listener != nullptr ? control.close_connection : control.reset_connection;
  if (op != nullptr) {
    op(ep->handle);
  }
}

void qx_health_handle_create_sec_channels(qx_ctx* ctx, qx_health_checkpoint*, void* object) {
  auto* ep = static_cast<qx_ep*>(object);
  if (HealthPass(ctx, kSiteCreateSec, kHealthSecond, static_cast<uint32_t>(Health(ctx)->eps.size()))) {
    QX_LOG(kQxLogInfo, "ep 0x%lx need create secondary channels.\n", static_cast<unsigned long>(ep->handle));
  }
  // The balancer and its hooks are optional; without them the need is logged but no channels are
  // created.
  if (ctx->lb != nullptr && ctx->lb->create_secondary_channels != nullptr) {
    ctx->lb->create_secondary_channels(ctx, ep);
  }
}

void qx_health_handle_destroy_sec_channels(qx_ctx* ctx, qx_health_checkpoint*, void* object) {
  auto* ep = static_cast<qx_ep*>(object);
  if (HealthPass(ctx, kSiteDestroySec, kHealthSecond, static_cast<uint32_t>(Health(ctx)->eps.size()))) {
    QX_LOG(kQxLogInfo, "ep 0x%lx don't use secondary channels any more and need destroy these secondary channels.\n",
           static_cast<unsigned long>(ep->handle));
  }
  if (ctx->lb != nullptr && ctx->lb->destroy_secondary_channels != nullptr) {
    ctx->lb->destroy_secondary_channels(ctx, ep);
  }
}

using HealthActionFn = void (*)(qx_ctx* ctx, qx_health_checkpoint* cp, void* object);

// Indexed by the action number a handler returns, so the order must match the action constants.
// The first entry belongs to no action and is not called.
const HealthActionFn kHealthActions[] = {
    nullptr,
    &qx_health_handle_report_event,
    &qx_health_handle_close_ep,
    &qx_health_handle_create_sec_channels,
    &qx_health_handle_destroy_sec_channels,
};

// Collects, decides and acts for one checkpoint on one object, which is null for checkpoints that
// run once. The context is used again after the action returns, so an action, including the
// application's report callback, must not clean the health context.
void HealthRunOne(qx_ctx* ctx, qx_health_ctx* h, qx_health_checkpoint* cp, void* object) {
  if (cp->collector != nullptr) {
    // Without a collector the handler sees an all-zero state.
    cp->collector(ctx, h->state, object, object);
  }
  // The returned action counts, not the one in the descriptor: the worker poll handler returns a
  // report although its descriptor names no action.
  uint32_t action = cp->desc->handler(ctx, cp, h->state, object);
  if (action != kQxHealthNone && action < std::size(kHealthActions)) {
    kHealthActions[action](ctx, cp, object);
  }
  // Gives the next collector a zeroed buffer, so fields it does not write cannot carry values over
  // from another checkpoint or object.
  std::memset(h->state, 0, kQxHealthStateLen);
}

// The run's copy of the list; its room is made outside the flag.
void CopyCheckpoints(qx_health_ctx* h) {
  for (;;) {
    size_t need = 0;
    {
      QxSpinGuard lock(h->lock);
      need = h->num;
    }
    // Reserving may allocate, which must not happen while the spin lock is held. The list can grow
    // in between: if 3 were reserved and 5 are now registered, the copy is skipped and the loop
    // starts over with the new count.
    h->run.reserve(need);
    QxSpinGuard lock(h->lock);
    if (h->num <= h->run.capacity()) {
      h->run.clear();
      for (const qx_health_checkpoint* cp = h->head; cp != nullptr; cp = cp->next) {
        // The copied nodes still hold next and prev pointers into the live list, whose nodes may
        // be deleted during the run. Walk the vector and do not follow those links.
        h->run.push_back(*cp);
      }
      return;
    }
  }
}

void HealthCollectEp(qx_ctx*, qx_ep* ep, void* arg) { static_cast<std::vector<qx_ep*>*>(arg)->push_back(ep); }

void LogNoHealth() { QX_LOG(kQxLogError, "Health is not init or already free.\n"); }

constexpr qx_health_checkpoint_desc HealthDesc(uint32_t id, uint32_t report, uint32_t scope, uint32_t action,
                                               qx_health_handler handler) {
  return {id, report, scope, action, handler};
}

// Registration picks a descriptor by using the id as an index, so the position of each entry must
// equal its id. When adding a checkpoint, keep this order and the constants in step.
const qx_health_policy kHealth = {
    0,
    &qx_health_checkpoint_run,
    &qx_health_checkpoint_register,
    &qx_health_checkpoint_unregister,
    &qx_health_init,
    &qx_health_clean,
    {},
    {
        HealthDesc(kQxHealthDevice, 0, kQxHealthOnce, kQxHealthReport, &qx_health_device_state_handler),
        HealthDesc(kQxHealthCq, 0, kQxHealthOnce, kQxHealthReport, &qx_health_cq_state_handler),
        HealthDesc(kQxHealthReserved, 0, kQxHealthOnce, kQxHealthReport, &HealthNever),
        // A worker held Red still polls (one that stopped is checkpoint 8's),
        // and stuck channels are their peer's: neither ends the process.
        HealthDesc(kQxHealthWorkerFc, 0, kQxHealthPerWorker, kQxHealthNone, &qx_health_worker_fc_state_handler),
        HealthDesc(kQxHealthChannel, 0, kQxHealthPerEp, kQxHealthCloseEp, &qx_health_channel_state_handler),
        HealthDesc(kQxHealthEp, 2, kQxHealthPerEp, kQxHealthCloseEp, &qx_health_ep_state_handler),
        HealthDesc(kQxHealthTxIo, 2, kQxHealthPerWorker, kQxHealthNone, &qx_health_tx_io_state_handler),
        HealthDesc(kQxHealthRxIo, 2, kQxHealthPerWorker, kQxHealthNone, &qx_health_rx_io_state_handler),
        HealthDesc(kQxHealthWorkerPoll, 0, kQxHealthPerWorker, kQxHealthNone, &qx_health_worker_poll_state_handler),
        HealthDesc(kQxHealthSecNeed, 3, kQxHealthPerEp, kQxHealthCreateSec, &qx_health_sec_channel_need_handler),
        HealthDesc(kQxHealthSecIdle, 3, kQxHealthPerEp, kQxHealthDestroySec, &qx_health_sec_channel_idle_handler),
    },
};

// Also used by init to drop a half-built context: releasing a null poll_seen or state does
// nothing. The list is detached under the lock and the nodes are deleted after it is released.
void FreeHealth(qx_health_ctx* h) {
  qx_health_checkpoint* first = nullptr;
  {
    QxSpinGuard lock(h->lock);
    first = h->head;
    h->head = nullptr;
    h->tail = nullptr;
    h->num = 0;
  }
  for (qx_health_checkpoint* cp = first; cp != nullptr;) {
    qx_health_checkpoint* next = cp->next;
    delete cp;
    cp = next;
  }
  delete[] h->poll_seen;
  std::free(h->state);
  delete h;
}

}  // namespace

// Type 0 is the only policy; other types give null, which the caller has to handle. The result
// points to a constant object and must not be freed.
const qx_health_policy* get_health_policy(uint8_t type) {
  return type == 0 && kHealth.init != nullptr ? &kHealth : nullptr;
}

// The context is attached only after all allocations have succeeded, so on failure health_data
// keeps its earlier value.
int qx_health_init(qx_ctx* ctx, qx_health_cb report) {
  auto* h = new (std::nothrow) qx_health_ctx;
  if (h == nullptr) {
    QX_LOG(kQxLogError, "Failed to alloc memory for health, errno %d.\n", errno);
    return kQxErrNoMemory;
  }
  // Zeroed by the trailing parentheses, so the first check of a worker compares with 0 polls. At
  // least one element is allocated even when there are no workers.
  h->poll_seen = new (std::nothrow) uint64_t[ctx->worker_num > 0 ? ctx->worker_num : 1]();
  if (h->poll_seen == nullptr) {
    QX_LOG(kQxLogError, "Failed to alloc memory for health worker record, errno %d.\n", errno);
    FreeHealth(h);
    return kQxErrNoMemory;
  }
  h->state = static_cast<uint8_t*>(std::calloc(1, kQxHealthStateLen));
  if (h->state == nullptr) {
    QX_LOG(kQxLogError, "Calloc state buf failed.\n");
    FreeHealth(h);
    return kQxErrNoMemory;
  }
  h->report = report;
  ctx->health_data = h;
  return 0;
}

void qx_health_clean(qx_ctx* ctx) {
  qx_health_ctx* h = Health(ctx);
  if (h == nullptr) {
    return;
  }
  // Detached before it is freed, so a later register, unregister or run finds null and logs that
  // health is not initialised. A second clean does nothing.
  ctx->health_data = nullptr;
  FreeHealth(h);
}

// The same id may be registered several times, with the same or another collector; each
// registration becomes its own node and runs separately.
int qx_health_checkpoint_register(qx_ctx* ctx, int id, qx_health_collector collector) {
  qx_health_ctx* h = Health(ctx);
  if (h == nullptr) {
    LogNoHealth();
    return kQxErrNotInit;
  }
  if (id < 0 || id >= kQxHealthCheckpoints) {
    QX_LOG(kQxLogError, "Reg is invaild.\n");
    return kQxErrNotInit;
  }
  // Allocated and filled before the lock is taken, so the spin lock covers only the linking.
  auto* cp = new (std::nothrow) qx_health_checkpoint;
  if (cp == nullptr) {
    QX_LOG(kQxLogError, "Failed to alloc memory.\n");
    return kQxErrNoMemory;
  }
  cp->id = id;
  cp->collector = collector;
  cp->desc = &kHealth.checkpoints[id];
  QxSpinGuard lock(h->lock);
  qx_health_checkpoint* before = h->head;
  // Stops at the first larger id, which keeps the list sorted and puts equal ids in order of
  // registration. Adding 4 to 1, 4, 8 places it just before the 8. If no larger id exists, before
  // is null and the node becomes the tail.
  while (before != nullptr && before->id <= id) {
    before = before->next;
  }
  cp->next = before;
  cp->prev = before != nullptr ? before->prev : h->tail;
  (cp->prev != nullptr ? cp->prev->next : h->head) = cp;
  (before != nullptr ? before->prev : h->tail) = cp;
  ++h->num;
  return 0;
}

// Removes the first node whose id and collector both match. Something registered twice needs two
// calls, and a pair that is not found is ignored. During a run, the removed checkpoint may still
// execute from the run's copy.
void qx_health_checkpoint_unregister(qx_ctx* ctx, int id, qx_health_collector collector) {
  qx_health_ctx* h = Health(ctx);
  if (h == nullptr) {
    LogNoHealth();
    return;
  }
  QxSpinGuard lock(h->lock);
  for (qx_health_checkpoint* cp = h->head; cp != nullptr; cp = cp->next) {
    if (cp->id != id || cp->collector != collector) {
      continue;
    }
    (cp->prev != nullptr ? cp->prev->next : h->head) = cp->next;
    (cp->next != nullptr ? cp->next->prev : h->tail) = cp->prev;
    --h->num;
    delete cp;
    return;
  }
}

void qx_health_checkpoint_run(qx_ctx* ctx) {
  qx_health_ctx* h = Health(ctx);
  if (h == nullptr) {
    LogNoHealth();
    return;
  }
  // Endpoints are freed only after a grace period, so the snapshot stays
  // valid through the run, and actions that close one do not disturb the
  // walk.
  const uint64_t now = get_current_time(ctx);
  // On the first run last_run_us is 0, which is not taken for a gap. After a run at 100 s, one at
  // 131 s restarts the watch, while one at 130 s does not.
  if (h->last_run_us != 0 && now > h->last_run_us + kHealthPollReportUs) h->watched_since_us = now;
  h->last_run_us = now;
  h->eps.clear();
  if (qx_core().for_each_ep != nullptr) {
    qx_core().for_each_ep(ctx, &HealthCollectEp, &h->eps);
  }
  CopyCheckpoints(h);
  // Runs in ascending id order, since the copy keeps the order of the list.
  for (qx_health_checkpoint& cp : h->run) {
    switch (cp.desc->scope) {
      case kQxHealthOnce:
        HealthRunOne(ctx, h, &cp, nullptr);
        break;
      case kQxHealthPerWorker:
        for (int w = 0; w < ctx->worker_num; ++w) {
          HealthRunOne(ctx, h, &cp, &ctx->workers[w]);
        }
        break;
      // Every scope other than once and per worker is run for each endpoint.
      default:
        for (qx_ep* ep : h->eps) {
          HealthRunOne(ctx, h, &cp, ep);
        }
        break;
    }
  }
}

}  // namespace zelbo::tolm::network::transport
