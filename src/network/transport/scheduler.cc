/*
 * Chooses the poller a worker runs next, and ties RDMA channels to completion queues, refill rings
 * and workers. qx_sched_init builds one poller set per worker and enabled transport, and a policy
 * table binds each supported mix of transports to its functions. A pick may borrow something
 * shared, the timer token or RC receive queues, and the post-poll hooks run by qx_sched_run_poller
 * give it back, so a picked poller has to be run through that function. Attaching links a channel
 * to its least used queue and gives that queue to the least loaded worker; the reattach functions
 * hand over what a leaving worker held. qx_sched_destroy also clears up a start that stopped
 * half-way.
 */
#include "network/transport/scheduler.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "network/transport/base/log.h"
#include "network/transport/base/ring.h"
#include "network/transport/base/spin_guard.h"
#include "network/transport/hook.h"
#include "network/transport/lpt_timer.h"
#include "network/transport/perf_clock.h"

namespace zelbo::tolm::network::transport {
namespace {

// Indexed by transport number, so the order has to follow the kQxTransport constants.
constexpr const char* kSetNames[kQxMaxTransports] = {"RC", "XRC", "KOVU", "POSIX"};

// The same object is passed to register and to deregister, so both hooks are kept for the life of
// the program.
const qx_hook kAfterPollerHook = {&qx_sched_after_poller_fn, QX_HOOK_TYPE_POST_POLL, 0};
const qx_hook kRcAfterPollerHook = {&qx_sched_rc_distributed_after_poller_fn, QX_HOOK_TYPE_POST_POLL, 1};

bool Enabled(const qx_ctx* ctx, int transport) { return (ctx->enabled_transports & (1u << transport)) != 0; }

// Counts devices in state 0. CreateCqLists applies the same test when it fills an array of this
// size, so the two conditions have to change together.
uint32_t RdmaDeviceCount(const qx_ctx* ctx) {
  uint32_t n = 0;
  for (int i = 0; i < ctx->device_num; ++i) {
    n += ctx->devices[i].state == 0 ? 1 : 0;
  }
  return n;
}

// Null when the worker has no scheduler part or the transport is not enabled. Callers that use the
// result unchecked rely on an earlier check or on a successful init.
qx_poller_set* WorkerSet(qx_worker* worker, int transport) {
  return worker->sched != nullptr ? worker->sched->sets[transport] : nullptr;
}

// Recognised by its function and not by its position, because in a mixed list the timer poller can
// stand at any index.
bool IsTimerPoller(const qx_poller* p) { return p->op == &qx_poller_run_timer; }

bool IsRcRxPoller(qx_worker* worker, const qx_poller* p) {
  qx_poller_set* rc = WorkerSet(worker, kQxTransportRc);
  return rc != nullptr && p == &rc->pollers[kQxPollerPollRxCq];
}

// The timer poller goes only to a worker of every domain that can take the
// token.
bool TakeTimerToken(qx_ctx* ctx, qx_worker* worker, qx_poller* p) {
  // Tested before the dequeue, so that a worker that serves only some domains never takes the
  // token out of the ring.
  if ((worker->flags.load(std::memory_order_acquire) & qx_worker::kServesAllDomains) == 0) {
    return false;
  }
  void* token = nullptr;
  // There is one token for all workers. An empty ring means that another worker's timer poller
  // holds it at the moment.
  if (qx_ring_dequeue(ctx->sched_ctx->timer_ring, &token) != 0) {
    return false;
  }
  // Only ctx->clock is ever put into this ring by init, so a different pointer means damaged state
  // and the process stops instead of running a timer on it.
  if (token != ctx->clock) {
    QX_LOG(kQxLogError, "dequeue invalid clock, dequeue clock = %p, expected clock = %p\n", token,
           static_cast<void*>(ctx->clock));
    std::abort();
  }
  // The argument also records who holds the token: qx_sched_after_poller_fn finds it here and
  // returns it to the ring.
  p->arg = token;
  return true;
}

// Lends the worker up to one receive queue per device of the domain.
void BorrowRxCqs(qx_ctx* ctx, qx_worker* worker, int domain_id) {
  qx_sched_rdma_ctx* rc = ctx->sched_ctx->rc;
  qx_rx_cq_slot& slot = WorkerSet(worker, kQxTransportRc)->rx_slots[domain_id];
  uint32_t want = rc->dev_num < kQxRxCqSlotMax ? rc->dev_num : kQxRxCqSlotMax;
  // Overwrites the whole slot, so the queues of the previous loan must have gone back already,
  // which the RC post-poll hook does. The burst may yield fewer than asked for, even none, and
  // then count is 0 and there is nothing to poll in this turn.
  slot.count = qx_ring_dequeue_burst(rc->rx_rings[domain_id], reinterpret_cast<void**>(slot.cqs), want);
}

// One pick from a rotation; the timer poller is skipped (and the next one
// taken) when the worker may not or cannot hold the token.
template <typename At>
qx_poller* Rotate(qx_ctx* ctx, qx_worker* worker, int domain_id, uint32_t num, uint32_t* cursor, At at, bool rc_rx) {
  // At most one full turn: a list in which every entry is a refused timer poller ends in null
  // instead of looping for ever.
  for (uint32_t tries = 0; tries < num; ++tries) {
    // The cursor moves on even past a skipped poller. With num 6 and a refused timer poller at 5,
    // it wraps to 0, poller 0 is returned and the cursor is left at 1.
    qx_poller* p = at(*cursor);
    *cursor = (*cursor + 1) % num;
    if (IsTimerPoller(p)) {
      if (!TakeTimerToken(ctx, worker, p)) {
        continue;
      }
      return p;
    }
    if (rc_rx && IsRcRxPoller(worker, p)) {
      // The queues are borrowed at the moment of the pick, because the poller's argument is the
      // slot array they are written to.
      BorrowRxCqs(ctx, worker, domain_id);
    }
    return p;
  }
  return nullptr;
}

qx_poller* NextFromSet(qx_ctx* ctx, qx_worker* worker, int domain_id, int index, int transport, uint32_t limit) {
  qx_poller_set* set = WorkerSet(worker, transport);
  // index is the caller's position within its round and limit is the length of that round; null
  // ends it. The index does not select the poller: the cursor does, and it carries on from one
  // round to the next.
  if (set == nullptr || index < 0 || static_cast<uint32_t>(index) >= limit || set->poller_num == 0) {
    return nullptr;
  }
  // Rotate works on a 32-bit cursor while the set stores 16 bits. The value always comes back
  // smaller than poller_num, so the narrowing below loses nothing.
  uint32_t cursor = set->cursor;
  qx_poller* p = Rotate(
      ctx, worker, domain_id, set->poller_num, &cursor, [set](uint32_t i) { return &set->pollers[i]; },
      transport == kQxTransportRc);
  set->cursor = static_cast<uint16_t>(cursor);
  return p;
}

// A single TCP transport: the cursor moves before the pick.
qx_poller* TcpNext(qx_worker* worker, int index, int transport, uint32_t limit) {
  qx_poller_set* set = WorkerSet(worker, transport);
  if (set == nullptr || index < 0 || static_cast<uint32_t>(index) >= limit || set->poller_num == 0) {
    return nullptr;
  }
  if (set->poller_num < 2) {
    return &set->pollers[0];
  }
  // The stored cursor runs freely and is reduced only when used. From 0 with three pollers the
  // picks are 1, 2, 0.
  set->cursor = static_cast<uint16_t>(set->cursor + 1);
  return &set->pollers[set->cursor % set->poller_num];
}

// Rebuilds the worker's active list when SetPollers has asked for it. Requests and applied reloads
// are two counters, and the lists differ from what was asked as long as the counters do.
void ApplyReload(qx_ctx* ctx, qx_worker* worker) {
  qx_sched_worker* sw = worker->sched;
  uint32_t requested = sw->reload_requested.load(std::memory_order_acquire);
  if (requested == sw->reload_applied.load(std::memory_order_relaxed)) {
    return;
  }
  if (sw->reload_locked != 0) {
    QxSpinGuard lock(sw->lock);
    // Compared again under the lock, since another thread may have applied the request while this
    // one was waiting.
    if (sw->reload_requested.load(std::memory_order_acquire) != sw->reload_applied.load(std::memory_order_relaxed)) {
      sw->reload(ctx, worker);
      sw->reload_applied.fetch_add(1, std::memory_order_release);
    }
    return;
  }
  sw->reload(ctx, worker);
  // Raised by one and only after the reload, so whoever reads the new value with acquire also sees
  // the new list. With 5 requested and 3 applied, the next two calls each reload once; the first
  // already builds the list from the current flags.
  sw->reload_applied.fetch_add(1, std::memory_order_release);
}

qx_poller* MixedNext(qx_ctx* ctx, qx_worker* worker, int domain_id, int index, bool timer_rules, bool rc_rx) {
  qx_sched_worker* sw = worker->sched;
  if (sw == nullptr) {
    return nullptr;
  }
  // Only the start of a round may change the list, so the length and order stay the same for the
  // other picks of that round.
  if (index == 0) {
    ApplyReload(ctx, worker);
  }
  // The active list sets the length of the round here, not a sequence limit. The test also rejects
  // an empty list, which would otherwise lead to a modulo by zero.
  if (index < 0 || static_cast<uint32_t>(index) >= sw->active_num) {
    return nullptr;
  }
  // A list of TCP pollers has neither a timer poller nor borrowed queues, so a plain rotation will
  // do. The cursor is already below active_num: the modulo here and qx_sched_reload_poller keep it
  // so.
  if (!timer_rules) {
    qx_poller* p = sw->active[sw->cursor];
    sw->cursor = (sw->cursor + 1) % sw->active_num;
    return p;
  }
  return Rotate(
      ctx, worker, domain_id, sw->active_num, &sw->cursor, [sw](uint32_t i) { return sw->active[i]; }, rc_rx);
}

}  // namespace

qx_poller* qx_sched_xrc_next_poller_for_worker(qx_ctx* ctx, qx_worker* worker, int domain_id, int index) {
  return NextFromSet(ctx, worker, domain_id, index, kQxTransportXrc, ctx->sched_ctx->xrc->seq_limit);
}

qx_poller* qx_sched_rc_distributed_next_poller_for_worker(qx_ctx* ctx, qx_worker* worker, int domain_id, int index) {
  return NextFromSet(ctx, worker, domain_id, index, kQxTransportRc, ctx->sched_ctx->rc->seq_limit);
}

qx_poller* qx_sched_kovu_tcp_next_poller_for_worker(qx_ctx* ctx, qx_worker* worker, int, int index) {
  return TcpNext(worker, index, kQxTransportKovu, ctx->sched_ctx->kovu->seq_limit);
}

qx_poller* qx_sched_posix_tcp_next_poller_for_worker(qx_ctx* ctx, qx_worker* worker, int, int index) {
  return TcpNext(worker, index, kQxTransportPosix, ctx->sched_ctx->posix->seq_limit);
}

// Applies the timer rules but borrows no receive queues, because an XRC worker owns its own.
qx_poller* qx_sched_xrc_tcp_next_poller_for_worker(qx_ctx* ctx, qx_worker* worker, int domain_id, int index) {
  return MixedNext(ctx, worker, domain_id, index, true, false);
}

qx_poller* qx_sched_rc_tcp_next_poller_for_worker(qx_ctx* ctx, qx_worker* worker, int domain_id, int index) {
  return MixedNext(ctx, worker, domain_id, index, true, true);
}

qx_poller* qx_sched_tcp_next_poller_for_worker(qx_ctx* ctx, qx_worker* worker, int domain_id, int index) {
  return MixedNext(ctx, worker, domain_id, index, false, false);
}

// ---- Queue and refill attachment ----

namespace {

unsigned long Hex(const void* p) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)); }

// The device record of a channel, or null for an index outside the table.
qx_device* ChannelDevice(qx_ctx* ctx, const qx_channel* ch) {
  // Covers both ends: with one device, -1 and 3 both give null.
  return ch->device >= 0 && ch->device < ctx->device_num ? &ctx->devices[ch->device] : nullptr;
}

// Null before the scheduler exists and also when this family is not running.
qx_sched_rdma_ctx* Family(qx_ctx* ctx, bool rc) {
  if (ctx->sched_ctx == nullptr) {
    return nullptr;
  }
  return rc ? ctx->sched_ctx->rc : ctx->sched_ctx->xrc;
}

qx_sched_cq_list* DeviceList(qx_sched_cq_list* lists, uint32_t dev_num, int device) {
  // Lists are packed over the usable devices, so the position is not the device number. If device
  // 1 of three is unusable, lists[1] belongs to device 2, hence the search by number.
  for (uint32_t i = 0; lists != nullptr && i < dev_num; ++i) {
    if (lists[i].device == device) {
      return &lists[i];
    }
  }
  return nullptr;
}

// The queue of the list with the channel's transport and domain that has
// the fewest channels; the first one on a tie.
qx_cq* LeastAttached(const qx_sched_cq_list* list, const qx_channel* ch) {
  qx_cq* best = nullptr;
  for (uint32_t i = 0; list != nullptr && i < list->count; ++i) {
    qx_cq* cq = list->cqs[i];
    // Transports are compared by address: another object of the same type does not match.
    if (cq == nullptr || cq->transport != ch->transport || cq->domain_id != ch->domain_id) {
      continue;
    }
    // The strict comparison keeps the first queue on a tie. The counts only steer the balance, so
    // relaxed loads are enough.
    if (best == nullptr || cq->attached_channels.load(std::memory_order_relaxed) <
                               best->attached_channels.load(std::memory_order_relaxed)) {
      best = cq;
    }
  }
  return best;
}

// Returns a reference, so the same list code can read and write either link. A channel can be on
// one TX list and one RX list at the same time.
qx_channel*& NextLink(qx_channel* ch, bool tx) { return tx ? ch->tx_next : ch->rx_next; }

// Appends at the tail. The channel's own queue pointer is set before the lock is taken, so a
// poller that finds the channel under the lock sees it as well. attached_channels changes outside
// the lock, because only the balancing reads it.
void LinkChannel(qx_cq* cq, qx_channel* ch, bool tx) {
  (tx ? ch->tx_cq : ch->rx_cq) = cq;
  {
    QxSpinGuard lock(cq->lock);
    // Cleared before the channel becomes the tail; an old link would make the list run on into
    // another one.
    NextLink(ch, tx) = nullptr;
    if (cq->channel_tail != nullptr) {
      NextLink(cq->channel_tail, tx) = ch;
    } else {
      cq->channel_head = ch;
    }
    cq->channel_tail = ch;
    ++cq->channel_count;
  }
  cq->attached_channels.fetch_add(1, std::memory_order_relaxed);
}

// Walks from the head to find the predecessor, as the links go one way only. The channel has to be
// on this queue's list, which DetachQueue ensures by passing the queue that the channel itself
// names.
void UnlinkChannel(qx_cq* cq, qx_channel* ch, bool tx) {
  {
    QxSpinGuard lock(cq->lock);
    qx_channel* prev = nullptr;
    for (qx_channel* c = cq->channel_head; c != nullptr; prev = c, c = NextLink(c, tx)) {
      if (c != ch) {
        continue;
      }
      (prev != nullptr ? NextLink(prev, tx) : cq->channel_head) = NextLink(c, tx);
      // Removing the last entry moves the tail back to its predecessor. For a list of one that is
      // null, and the head is null as well by then, so the next link starts afresh.
      if (cq->channel_tail == c) {
        cq->channel_tail = prev;
      }
      NextLink(c, tx) = nullptr;
      --cq->channel_count;
      break;
    }
  }
  cq->attached_channels.fetch_sub(1, std::memory_order_relaxed);
}

bool Eligible(const qx_worker* w, int domain) {
  // The flags are loaded with acquire first, so joined_domains is read after them. Domain d is bit
  // d: a mask of 3 means domains 0 and 1.
  return (w->flags.load(std::memory_order_acquire) & qx_worker::kInitialised) != 0 &&
         (w->joined_domains & (1u << domain)) != 0;
}

// The initialised worker of the domain whose ring (TX queues or refill
// channels) of that domain holds the fewest entries, or null.
qx_worker* LeastLoadedWorker(qx_ctx* ctx, int transport, int domain, bool refill, qx_ring** ring) {
  qx_worker* best = nullptr;
  uint32_t best_count = 0;
  for (int i = 0; i < ctx->worker_num; ++i) {
    qx_worker* w = &ctx->workers[i];
    qx_poller_set* set = WorkerSet(w, transport);
    if (!Eligible(w, domain) || set == nullptr) {
      continue;
    }
    // A worker may lack a refill context or a ring for this domain; it is then passed over instead
    // of counting as empty.
    qx_ring* r = refill ? (set->refill != nullptr ? set->refill->rings[domain] : nullptr) : set->tx_rings[domain];
    if (r == nullptr) {
      continue;
    }
    // Only the entries of this one domain count, so a worker busy in another domain can still be
    // chosen. Among equals the lowest index wins, and *ring changes only together with the choice,
    // staying untouched when null is returned.
    uint32_t n = qx_ring_count(r);
    if (best == nullptr || n < best_count) {
      best = w;
      best_count = n;
      *ring = r;
    }
  }
  return best;
}

int AttachTxq(qx_ctx* ctx, qx_channel* ch, bool rc) {
  // A repeated attach succeeds without effect, so the channel is not linked twice.
  if (ch->tx_cq != nullptr) {
    return 0;
  }
  const int transport = rc ? kQxTransportRc : kQxTransportXrc;
  qx_sched_rdma_ctx* r = Family(ctx, rc);
  qx_device* dev = ChannelDevice(ctx, ch);
  if (r == nullptr || dev == nullptr) {
    QX_LOG(kQxLogError, rc ? "rc distributed scheduler is not initialized.\n" : "xrc scheduler is not initialized.\n");
    return kQxErrInvalid;
  }
  qx_sched_cq_list* list = DeviceList(r->tx_cqs, r->dev_num, ch->device);
  // Only RC reports a missing device list on its own. For XRC the null list passes through
  // LeastAttached and ends in the general message below.
  if (list == nullptr && rc) {
    QX_LOG(kQxLogError, "scheduler attach tx cq failled, no match device. ch 0x%lx, dev 0x%lx, transport 0x%lx.\n",
           Hex(ch), Hex(dev), Hex(ch->transport));
    return kQxErrAttach;
  }
  qx_cq* cq = LeastAttached(list, ch);
  if (cq == nullptr) {
    QX_LOG(kQxLogError,
           rc ? "scheduler attach rc tx cq failled, ch 0x%lx, dev 0x%lx, transport 0x%lx.\n"
              : "scheduler attach xrc tx cq failled, ch 0x%lx, dev 0x%lx, transport 0x%lx.\n",
           Hex(ch), Hex(dev), Hex(ch->transport));
    return kQxErrAttach;
  }
  // Linked before a worker is looked for. If one of the later steps fails, the caller gets an
  // error but the channel stays on its queue, and must be detached before an attach can try again.
  LinkChannel(cq, ch, true);
  QX_LOG(kQxLogInfo, "ch 0x%lx attach tx cq 0x%lx success, domain id %d.\n", Hex(ch), Hex(cq), ch->domain_id);
  // A queue that is already in a ring keeps its worker. Placing it again would put it into two
  // rings and let two workers poll it.
  if ((cq->flags.load(std::memory_order_relaxed) & qx_cq::kInTxRing) != 0) {
    return 0;
  }
  qx_ring* ring = nullptr;
  qx_worker* w = LeastLoadedWorker(ctx, transport, cq->domain_id, false, &ring);
  if (w == nullptr) {
    QX_LOG(kQxLogError,
           rc ? "scheduler attach rc tx cq failled cause no invalid worker, ch 0x%lx, dev 0x%lx, transport 0x%lx.\n"
              : "scheduler attach xrc tx cq failled cause no invalid worker, ch 0x%lx, dev 0x%lx, transport 0x%lx.\n",
           Hex(ch), Hex(dev), Hex(ch->transport));
    return kQxErrAttach;
  }
  // Each TX ring has room for every queue of a domain: a device has as many queues per domain as
  // there are workers, and the ring's capacity is workers times devices.
  if (qx_ring_enqueue(ring, cq) != 0) {
    QX_LOG(kQxLogError, "Failed to enqueue worker tx cq ring when attach tx cq channel.");
    return kQxErrAttach;
  }
  // Set only once the enqueue has worked, so the flag always means that some ring holds the queue.
  cq->flags.fetch_or(qx_cq::kInTxRing, std::memory_order_relaxed);
  if (rc) {
    QX_LOG(kQxLogInfo, "tx cq 0x%lx attach tx worker %d success, domain id %d.\n", Hex(cq), w->id, cq->domain_id);
  } else {
    QX_LOG(kQxLogInfo, "tx cq 0x%lx attach tx worker %d success.\n", Hex(cq), w->id);
  }
  return 0;
}

int DetachQueue(qx_channel* ch, bool tx) {
  // A reference to the channel's own field, so that one function can clear either pointer.
  qx_cq*& cq = tx ? ch->tx_cq : ch->rx_cq;
  if (cq == nullptr) {
    return 0;
  }
  // A copy for the log line, because the field is cleared before it is written. The queue itself
  // keeps its place in its worker's ring even when this was its last channel.
  qx_cq* q = cq;
  UnlinkChannel(q, ch, tx);
  cq = nullptr;
  QX_LOG(kQxLogInfo,
         tx ? "ch 0x%lx detach tx cq 0x%lx end, domain id %d.\n" : "ch 0x%lx detach rx cq 0x%lx end, domain id %d.\n",
         Hex(ch), Hex(q), ch->domain_id);
  return 0;
}

// The XRC worker the transport names for a channel, or null (logged; the
// code in *ret).
qx_worker* AffinityWorker(qx_ctx* ctx, qx_channel* ch, int* ret) {
  uint16_t id = 0;
  const qx_transport_ops* ops = ch->transport != nullptr ? ch->transport->ops : nullptr;
  // Missing operations count as a failed query, so a channel without a transport gets the same
  // error code as one whose query fails.
  if (ops == nullptr || ops->query_channel == nullptr || ops->query_channel(ctx, 0, ch, &id) != 0) {
    QX_LOG(kQxLogError, "Xrc(0x%lx) qurey worker affinity failed.\n", Hex(ch));
    *ret = kQxErrQueryInfo;
    return nullptr;
  }
  // The number comes from the transport and is checked before it is used as an index: 7 with two
  // workers gives null.
  qx_worker* w = id < ctx->worker_num ? &ctx->workers[id] : nullptr;
  if (w == nullptr || WorkerSet(w, kQxTransportXrc) == nullptr || Family(ctx, false) == nullptr) {
    QX_LOG(kQxLogError, "xrc scheduler is not initialized.\n");
    *ret = kQxErrInvalid;
    return nullptr;
  }
  return w;
}

// The worker must have a set for this transport; both ways that lead here have checked that.
qx_poller* RefillPoller(qx_worker* w, int transport) { return &WorkerSet(w, transport)->pollers[kQxPollerRefill]; }

int EnqueueRefill(qx_ring* ring, qx_channel* ch, qx_worker* w, int transport) {
  // refill_poller is written only after the enqueue has worked. A channel refused by a full ring
  // therefore stays unattached and can be tried again.
  if (qx_ring_enqueue(ring, ch) != 0) {
    QX_LOG(kQxLogError, "channel %p failed to attach to refill poller, channels num %d.\n", static_cast<void*>(ch),
           qx_ring_count(ring));
    return kQxErrAttach;
  }
  ch->refill_poller = RefillPoller(w, transport);
  QX_LOG(kQxLogInfo, "ch 0x%lx attach worker %d refill poller success, domain id %d\n", Hex(ch), w->id, ch->domain_id);
  return 0;
}

// Moves each queue of a leaving worker to the least loaded one that remains. The leaving worker
// must already be marked as not initialised, or LeastLoadedWorker could hand a queue straight back
// to it.
int ReattachTxq(qx_ctx* ctx, qx_worker* leaving, bool rc) {
  const int transport = rc ? kQxTransportRc : kQxTransportXrc;
  qx_poller_set* set = WorkerSet(leaving, transport);
  if (set == nullptr) {
    return 0;
  }
  for (int d = 0; d < ctx->domain_num; ++d) {
    qx_ring* from = set->tx_rings[d];
    // Counted once at the start, so the loop ends after that many entries whatever happens to the
    // ring meanwhile.
    uint32_t n = from != nullptr ? qx_ring_count(from) : 0;
    for (uint32_t i = 0; i < n; ++i) {
      void* obj = nullptr;
      if (qx_ring_dequeue(from, &obj) != 0) {
        break;
      }
      auto* cq = static_cast<qx_cq*>(obj);
      qx_ring* to = nullptr;
      qx_worker* w = LeastLoadedWorker(ctx, transport, d, false, &to);
      // The queue goes from one ring to another, so kInTxRing stays set all the while and needs no
      // change here.
      if (w != nullptr && qx_ring_enqueue(to, cq) == 0) {
        if (rc) {
          QX_LOG(kQxLogInfo, "Domain %d tx cq 0x%lx reattach tx worker %d from worker %d success.\n", d, Hex(cq), w->id,
                 leaving->id);
        } else {
          QX_LOG(kQxLogInfo, "Domain %d tx cq 0x%lx reattach tx worker %d success.\n", d, Hex(cq), w->id);
        }
        continue;
      }
      if (w != nullptr) {
        QX_LOG(kQxLogError, "Failed to enqueue worker tx cq ring when reattach tx cq 0x%lx domain %d.\n", Hex(cq), d);
      } else {
        QX_LOG(kQxLogWarn,
               rc ? "scheduler attach rc tx cq failled cause no invalid worker, tx cq 0x%lx domain %d.\n"
                  : "scheduler attach xrc tx cq failled cause no invalid worker, tx cq 0x%lx domain %d.\n",
               Hex(cq), d);
      }
      // In no ring now: the next channel attached to it places it again.
      cq->flags.fetch_and(~qx_cq::kInTxRing, std::memory_order_relaxed);
    }
  }
  return 0;
}

}  // namespace

int qx_sched_attach_xrc_txq_by_average(qx_ctx* ctx, qx_channel* channel) { return AttachTxq(ctx, channel, false); }

int qx_sched_attach_rc_distributed_txq_by_average(qx_ctx* ctx, qx_channel* channel) {
  return AttachTxq(ctx, channel, true);
}

int qx_sched_detach_txq(qx_ctx*, qx_channel* channel) { return DetachQueue(channel, true); }

int qx_sched_detach_rxq(qx_ctx*, qx_channel* channel) { return DetachQueue(channel, false); }

int qx_sched_attach_xrc_rxq(qx_ctx* ctx, qx_channel* channel) {
  if (channel->rx_cq != nullptr) {
    return 0;
  }
  int ret = 0;
  qx_worker* w = AffinityWorker(ctx, channel, &ret);
  if (w == nullptr) {
    return ret;
  }
  qx_device* dev = ChannelDevice(ctx, channel);
  if (dev == nullptr) {
    QX_LOG(kQxLogError, "xrc scheduler is not initialized.\n");
    return kQxErrInvalid;
  }
  // These slots were filled when the worker's set was created. They hold at most one queue per
  // usable device in each domain, so device and transport are enough to identify it.
  qx_rx_cq_slot& slot = WorkerSet(w, kQxTransportXrc)->rx_slots[channel->domain_id];
  for (uint32_t i = 0; i < slot.count; ++i) {
    qx_cq* cq = slot.cqs[i];
    if (cq != nullptr && cq->device == channel->device && cq->transport == channel->transport) {
      LinkChannel(cq, channel, false);
      QX_LOG(kQxLogInfo, "ch 0x%lx attach rx cq 0x%lx success, domain id %d\n", Hex(channel), Hex(cq),
             channel->domain_id);
      return 0;
    }
  }
  QX_LOG(kQxLogError, "scheduler attach xrc rx cq failled, domain id %d, ch 0x%lx, dev 0x%lx, transport 0x%lx.\n",
         channel->domain_id, Hex(channel), Hex(dev), Hex(channel->transport));
  return kQxErrAttach;
}

int qx_sched_attach_rc_distributed_rxq_by_average(qx_ctx* ctx, qx_channel* channel) {
  if (channel->rx_cq != nullptr) {
    return 0;
  }
  qx_sched_rdma_ctx* r = Family(ctx, true);
  qx_device* dev = ChannelDevice(ctx, channel);
  if (r == nullptr || dev == nullptr) {
    QX_LOG(kQxLogError, "rc scheduler is not initialized.\n");
    return kQxErrInvalid;
  }
  qx_sched_cq_list* list = DeviceList(r->rx_cqs, r->dev_num, channel->device);
  if (list == nullptr) {
    QX_LOG(kQxLogError, "scheduler attach rx cq failled, no match device. ch 0x%lx, dev 0x%lx, transport 0x%lx.\n",
           Hex(channel), Hex(dev), Hex(channel->transport));
    return kQxErrAttach;
  }
  // The list is shared by all workers, so only the channel counts matter. No worker is chosen: RC
  // receive queues go round through the domain's ring and are borrowed for one poll at a time.
  qx_cq* cq = LeastAttached(list, channel);
  if (cq == nullptr) {
    QX_LOG(kQxLogError, "scheduler attach rc rx cq failled, ch 0x%lx, dev 0x%lx, transport 0x%lx.\n", Hex(channel),
           Hex(dev), Hex(channel->transport));
    return kQxErrAttach;
  }
  LinkChannel(cq, channel, false);
  QX_LOG(kQxLogInfo, "ch 0x%lx attach rx cq 0x%lx success, domain id %d\n", Hex(channel), Hex(cq), channel->domain_id);
  return 0;
}

int qx_sched_attach_xrc_refill(qx_ctx* ctx, qx_channel* channel) {
  if (channel->refill_poller != nullptr) {
    return 0;
  }
  int ret = 0;
  qx_worker* w = AffinityWorker(ctx, channel, &ret);
  if (w == nullptr) {
    return ret;
  }
  // No balancing here: the ring is that of the worker the transport named, even when others hold
  // fewer channels.
  qx_refill_ctx* refill = WorkerSet(w, kQxTransportXrc)->refill;
  qx_ring* ring = refill != nullptr ? refill->rings[channel->domain_id] : nullptr;
  if (ring == nullptr) {
    QX_LOG(kQxLogError, "xrc scheduler is not initialized.\n");
    return kQxErrInvalid;
  }
  return EnqueueRefill(ring, channel, w, kQxTransportXrc);
}

int qx_sched_attach_rc_distributed_refill_by_average(qx_ctx* ctx, qx_channel* channel) {
  if (channel->refill_poller != nullptr) {
    return 0;
  }
  // Takes back an earlier detach. It has to happen before the channel enters a ring, since an
  // entry that carries this flag is treated as one to drop.
  channel->flags.fetch_and(~qx_channel::kRefillDetached, std::memory_order_relaxed);
  qx_ring* ring = nullptr;
  qx_worker* w = LeastLoadedWorker(ctx, kQxTransportRc, channel->domain_id, true, &ring);
  if (w == nullptr) {
    QX_LOG(kQxLogError, "channel %p failed to attach to refill poller, no invalid worker.\n",
           static_cast<void*>(channel));
    return kQxErrAttach;
  }
  return EnqueueRefill(ring, channel, w, kQxTransportRc);
}

int qx_sched_detach_refill(qx_ctx*, qx_channel* channel) {
  // Read before the flag is published: a worker that sees the flag clears
  // the pointer, and the release orders this read (and the caller's) first.
  auto* poller = static_cast<qx_poller*>(channel->refill_poller);
  // The ring entry stays where it is; it is dropped when the ring is next worked through, as the
  // reattach function does for marked channels.
  channel->flags.fetch_or(qx_channel::kRefillDetached, std::memory_order_release);
  // The poller's argument is the refill context that InitRefillPoller gave it, so the count goes
  // to the worker that holds the entry. A channel that was never attached only gets the flag.
  if (poller != nullptr && poller->arg != nullptr) {
    static_cast<qx_refill_ctx*>(poller->arg)->detached.fetch_add(1, std::memory_order_relaxed);
  }
  return 0;
}

int qx_sched_reattach_xrc_txq(qx_ctx* ctx, qx_worker* worker) { return ReattachTxq(ctx, worker, false); }

int qx_sched_reattach_rc_distributed_txq(qx_ctx* ctx, qx_worker* worker) { return ReattachTxq(ctx, worker, true); }

int qx_sched_reattach_rc_distributed_refill(qx_ctx* ctx, qx_worker* worker) {
  qx_poller_set* set = WorkerSet(worker, kQxTransportRc);
  if (set == nullptr || set->refill == nullptr) {
    return 0;
  }
  for (int d = 0; d < ctx->domain_num; ++d) {
    qx_ring* ring = set->refill->rings[d];
    void* obj = nullptr;
    // Runs until the ring is empty, so the leaving worker must not be eligible any more; otherwise
    // channels could come back into the ring that is being drained.
    while (ring != nullptr && qx_ring_dequeue(ring, &obj) == 0) {
      auto* ch = static_cast<qx_channel*>(obj);
      // Cleared first for two reasons: the attach function returns at once for a channel that has
      // a poller, and a detached channel must not keep pointing at one that goes away.
      ch->refill_poller = nullptr;
      if ((ch->flags.load(std::memory_order_relaxed) & qx_channel::kRefillDetached) != 0) {
        continue;
      }
      if (qx_sched_attach_rc_distributed_refill_by_average(ctx, ch) != 0) {
        QX_LOG(kQxLogError, "channel %p failed to reattach to refill poller\n", static_cast<void*>(ch));
        return kQxErrAttach;
      }
    }
  }
  return 0;
}

namespace {

enum class Attach { kNone, kXrc, kRc };

// Builds a row of the table at compile time. A null member means that the policy lacks the
// operation, so callers have to test for it. Enabling and disabling exist only for the mixed
// policies, because only their picks use the active list. The values are positional and must
// follow the member order of qx_sched_policy.
constexpr qx_sched_policy MakePolicy(uint64_t type, qx_next_poller_fn next, bool switchable, Attach a) {
  const bool xrc = a == Attach::kXrc;
  const bool rc = a == Attach::kRc;
  const bool rdma = xrc || rc;
  return qx_sched_policy{type,
                         next,
                         xrc  ? &qx_sched_attach_xrc_txq_by_average
                         : rc ? &qx_sched_attach_rc_distributed_txq_by_average
                              : nullptr,
                         rdma ? &qx_sched_detach_txq : nullptr,
                         xrc  ? &qx_sched_reattach_xrc_txq
                         : rc ? &qx_sched_reattach_rc_distributed_txq
                              : nullptr,
                         xrc  ? &qx_sched_attach_xrc_rxq
                         : rc ? &qx_sched_attach_rc_distributed_rxq_by_average
                              : nullptr,
                         rdma ? &qx_sched_detach_rxq : nullptr,
                         xrc  ? &qx_sched_attach_xrc_refill
                         : rc ? &qx_sched_attach_rc_distributed_refill_by_average
                              : nullptr,
                         rdma ? &qx_sched_detach_refill : nullptr,
                         rc ? &qx_sched_reattach_rc_distributed_refill : nullptr,
                         &qx_sched_query_poller_stats,
                         switchable ? &qx_sched_enable_pollers : nullptr,
                         switchable ? &qx_sched_disable_pollers : nullptr,
                         &qx_sched_init,
                         &qx_sched_destroy};
}

// The row number is the type: get_sched_policy indexes with it directly, and qx_sched_policy_type
// returns the same numbers.
const qx_sched_policy kPolicies[kQxSchedPolicyTypes] = {
    MakePolicy(0, &qx_sched_xrc_next_poller_for_worker, false, Attach::kXrc),
    MakePolicy(1, &qx_sched_rc_distributed_next_poller_for_worker, false, Attach::kRc),
    MakePolicy(2, &qx_sched_kovu_tcp_next_poller_for_worker, false, Attach::kNone),
    MakePolicy(3, &qx_sched_posix_tcp_next_poller_for_worker, false, Attach::kNone),
    MakePolicy(4, &qx_sched_xrc_tcp_next_poller_for_worker, true, Attach::kXrc),
    MakePolicy(5, &qx_sched_rc_tcp_next_poller_for_worker, true, Attach::kRc),
    MakePolicy(6, &qx_sched_tcp_next_poller_for_worker, true, Attach::kNone),
};

// ---- Creation and teardown ----

void FreeSet(qx_poller_set* set) {
  // Accepts sets that were only partly built. Rings of unused domains are null and are passed on
  // as they are, so qx_ring_free has to take null. Completion queues held in the slots are not
  // destroyed here; DestroyRdma does that beforehand for the ones a worker owns.
  if (set == nullptr) {
    return;
  }
  for (int d = 0; d < kQxMaxDomains; ++d) {
    qx_ring_free(set->tx_rings[d]);
  }
  if (set->refill != nullptr) {
    for (int d = 0; d < kQxMaxDomains; ++d) {
      qx_ring_free(set->refill->rings[d]);
    }
    delete set->refill;
  }
  delete[] set->pollers;
  delete set;
}

// Fills one poller; false when the core left the operation out.
bool FillPoller(qx_poller* p, qx_poller_op op, void* arg) {
  if (op == nullptr) {
    return false;
  }
  p->op = op;
  p->arg = arg;
  return true;
}

qx_poller_set* NewSet(uint16_t pollers) {
  auto* set = new (std::nothrow) qx_poller_set;
  if (set == nullptr) {
    return nullptr;
  }
  set->pollers = new (std::nothrow) qx_poller[pollers];
  if (set->pollers == nullptr) {
    delete set;
    return nullptr;
  }
  // Set last, so a set never claims pollers that were not allocated.
  set->poller_num = pollers;
  return set;
}

void DestroyCqList(qx_ctx* ctx, qx_sched_cq_list* lists, uint32_t dev_num, int transport, bool rx) {
  if (lists == nullptr) {
    return;
  }
  qx_transport* t = ctx->transports[transport];
  for (uint32_t dev = 0; dev < dev_num; ++dev) {
    // count covers only the queues that were really created, so a list left by a failed start is
    // cleared just as far as it got.
    for (uint32_t i = 0; i < lists[dev].count; ++i) {
      qx_cq* cq = lists[dev].cqs[i];
      if (cq == nullptr || t == nullptr || t->ops == nullptr) {
        continue;
      }
      auto destroy = rx ? t->ops->destroy_rx_cq : t->ops->destroy_tx_cq;
      if (destroy != nullptr) {
        destroy(ctx, cq);
      }
    }
    delete[] lists[dev].cqs;
  }
  delete[] lists;
}

// Creates workers x domains completion queues per device, each tagged with
// its domain (in worker-major, then domain order).
int CreateCqLists(qx_ctx* ctx, qx_sched_rdma_ctx* r, int transport, bool rx) {
  bool xrc = transport == kQxTransportXrc;
  // A reference into the context: the array is reachable from there at once, and after a failure
  // qx_sched_destroy finds whatever was created.
  auto*& lists = rx ? r->rx_cqs : r->tx_cqs;
  lists = new (std::nothrow) qx_sched_cq_list[r->dev_num];
  if (lists == nullptr) {
    QX_LOG(kQxLogError,
           xrc  ? "Failed to allocate tx_cqs.\n"
           : rx ? "Failed to allocate dev rc rx_cqs, errno %d.\n"
                : "Failed to allocate rc tx_cqs, errno %d.\n",
           errno);
    return kQxErrNoMemory;
  }
  const qx_transport_ops* ops = ctx->transports[transport]->ops;
  auto create = ops == nullptr ? nullptr : (rx ? ops->create_rx_cq : ops->create_tx_cq);
  // Two workers and two domains give four queues per device, tagged 0, 1, 0, 1 by the modulo
  // below.
  uint32_t per_dev = uint32_t{ctx->worker_num} * ctx->domain_num;
  uint32_t dev = 0;
  for (int i = 0; i < ctx->device_num; ++i) {
    if (ctx->devices[i].state != 0) {
      continue;
    }
    // dev counts usable devices while i counts all of them; the list keeps i as the number by
    // which channels look it up.
    qx_sched_cq_list& l = lists[dev++];
    l.device = i;
    l.cqs = new (std::nothrow) qx_cq*[per_dev]();
    if (l.cqs == nullptr) {
      QX_LOG(kQxLogError,
             xrc  ? "Failed to allocate dev tx_cqs, errno %d.\n"
             : rx ? "Failed to allocate dev rc rx_cqs, errno %d.\n"
                  : "Failed to allocate dev rc tx_cqs, errno %d.\n",
             errno);
      return kQxErrNoMemory;
    }
    for (uint32_t k = 0; k < per_dev; ++k) {
      qx_cq* cq = create != nullptr ? create(ctx, i) : nullptr;
      if (cq == nullptr) {
        QX_LOG(kQxLogError, rx ? "Failed to create dev rx_cq.\n" : "Failed to create dev tx_cq.\n");
        return kQxErrCreateCq;
      }
      cq->domain_id = static_cast<uint16_t>(k % ctx->domain_num);
      // Filled in only when the create function left it open. LeastAttached compares this pointer
      // with the channel's, so a queue without one would never be chosen.
      if (cq->transport == nullptr) {
        cq->transport = ctx->transports[transport];
      }
      l.cqs[l.count++] = cq;
    }
  }
  return 0;
}

// Logs and returns the code in one step, so that a caller can return the result directly.
int PollerFillFailed(bool rc, int type) {
  QX_LOG(kQxLogError, rc ? "Failed to init rc poller (type %d).\n" : "Failed to init poller (type %d).\n", type);
  return kQxErrPoller;
}

// The refill poller, first of an RDMA set, and its argument: per domain a
// ring of the channels waiting for receive buffers.
int InitRefillPoller(qx_ctx* ctx, qx_poller_set* set, uint32_t ring_cap, bool rc) {
  const QxCoreTable& core = qx_core();
  // Stored in the set straight away, so that FreeSet releases the context and its rings if a later
  // step fails.
  set->refill = new (std::nothrow) qx_refill_ctx;
  if (set->refill == nullptr) {
    QX_LOG(kQxLogError,
           rc ? "Failed to allocate qx channel list for refill poller, errno %d.\n"
              : "Failed to allocate qx channel list for refill poller.\n",
           errno);
    return kQxErrNoMemory;
  }
  set->refill->slowpath = core.refill_rx_buffer_slowpath;
  for (int d = 0; d < ctx->domain_num; ++d) {
    set->refill->rings[d] = qx_ring_create(ring_cap);
    if (set->refill->rings[d] == nullptr) {
      QX_LOG(kQxLogError,
             rc ? "Failed to allocate rc channels ring, num %d.\n" : "Failed to rte_ring for refill poller, num %d.\n",
             ring_cap);
      return kQxErrNoMemory;
    }
  }
  // The poller gets the whole context as argument, with the rings of every domain; which domain to
  // serve is passed on each run.
  if (!FillPoller(&set->pollers[kQxPollerRefill], core.refill_rx_buffer, set->refill)) {
    return PollerFillFailed(rc, kQxPollerRefill);
  }
  return 0;
}

// RC workers refill the channels of every worker: their rings are larger.
int qx_sched_rc_init_refill_poller(qx_ctx* ctx, qx_poller_set* set) {
  // With a ring size of 128 and two workers this makes 256 entries. A worker that takes over
  // another one's channels thus has room for both shares.
  return InitRefillPoller(ctx, set, ctx->refill_ring_size * ctx->worker_num, true);
}

int qx_sched_xrc_init_refill_poller(qx_ctx* ctx, qx_poller_set* set) {
  return InitRefillPoller(ctx, set, ctx->refill_ring_size, false);
}

// An XRC worker owns its receive queues: one per device and domain.
int qx_sched_xrc_init_poll_rx_cq_poller(qx_ctx* ctx, qx_poller_set* set) {
  const qx_transport_ops* ops = ctx->transports[kQxTransportXrc]->ops;
  for (int d = 0; d < ctx->domain_num; ++d) {
    qx_rx_cq_slot& slot = set->rx_slots[d];
    // The slot is packed: with device 1 of three unusable, entries 0 and 1 hold the queues of
    // devices 0 and 2. Devices beyond kQxRxCqSlotMax usable ones get no queue.
    for (int i = 0; i < ctx->device_num && slot.count < kQxRxCqSlotMax; ++i) {
      if (ctx->devices[i].state != 0) {
        continue;
      }
      qx_cq* cq = ops != nullptr && ops->create_rx_cq != nullptr ? ops->create_rx_cq(ctx, i) : nullptr;
      if (cq == nullptr) {
        QX_LOG(kQxLogError, "Failed to create rx_cq.\n");
        // Called for its log line alone; the code returned is the one for queue creation.
        PollerFillFailed(false, kQxPollerPollRxCq);
        return kQxErrCreateCq;
      }
      cq->domain_id = static_cast<uint16_t>(d);
      if (cq->transport == nullptr) {
        cq->transport = ctx->transports[kQxTransportXrc];
      }
      slot.cqs[slot.count++] = cq;
    }
  }
  if (!FillPoller(&set->pollers[kQxPollerPollRxCq], qx_core().poll_rx_cq, set->rx_slots)) {
    return PollerFillFailed(false, kQxPollerPollRxCq);
  }
  return 0;
}

// The six RDMA pollers of a worker's set in rotation order.
int FillRdmaSet(qx_ctx* ctx, qx_worker* worker, qx_poller_set* set, bool rc) {
  int ret = rc ? qx_sched_rc_init_refill_poller(ctx, set) : qx_sched_xrc_init_refill_poller(ctx, set);
  if (ret != 0) {
    return ret;
  }
  const QxCoreTable& core = qx_core();
  struct Fill {
    int type;
    qx_poller_op op;
    void* arg;
  };
  // The order of this table does not matter, because each entry is written to the index in type.
  // The arguments point into the set and the worker, so neither may move afterwards. The timer
  // poller starts without one: it gets the token when it is picked.
  const Fill fills[] = {
      {kQxPollerPollTxCq, core.poll_tx_cq, set->tx_rings}, {kQxPollerTxDone, core.process_tx_done, worker},
      {kQxPollerPollRxCq, core.poll_rx_cq, set->rx_slots}, {kQxPollerRxDone, core.process_rx_done, worker},
      {kQxPollerTimer, &qx_poller_run_timer, nullptr},
  };
  for (const Fill& f : fills) {
    // XRC first has to create the receive queues for its slots, and its own function then fills
    // this poller.
    if (f.type == kQxPollerPollRxCq && !rc) {
      ret = qx_sched_xrc_init_poll_rx_cq_poller(ctx, set);
      if (ret != 0) {
        return ret;
      }
      continue;
    }
    if (!FillPoller(&set->pollers[f.type], f.op, f.arg)) {
      return PollerFillFailed(rc, f.type);
    }
  }
  return 0;
}

int NewRdmaSets(qx_ctx* ctx, qx_sched_rdma_ctx* r, int transport) {
  bool rc = transport == kQxTransportRc;
  // Large enough for all TX queues of one domain across the devices, so that a last remaining
  // worker can hold every one of them.
  uint32_t ring_cap = uint32_t{ctx->worker_num} * r->dev_num;
  for (int w = 0; w < ctx->worker_num; ++w) {
    qx_worker* worker = &ctx->workers[w];
    qx_poller_set* set = NewSet(kQxRdmaPollers);
    if (set == nullptr) {
      QX_LOG(kQxLogError, rc ? "Failed to allocate rc pollers, errno %d.\n" : "Failed to allocate pollers, errno %d.\n",
             errno);
      return kQxErrNoMemory;
    }
    // Recorded before its rings and pollers exist, so that a failure below leaves nothing that
    // qx_sched_destroy cannot reach. worker->sched must exist by now, which the common init
    // provides.
    worker->sched->sets[transport] = set;
    for (int d = 0; d < ctx->domain_num; ++d) {
      set->tx_rings[d] = qx_ring_create(ring_cap);
      if (set->tx_rings[d] == nullptr) {
        QX_LOG(kQxLogError, "Failed to allocate rc tx_cq ring for worker, num %d.\n", ring_cap);
        return kQxErrRing;
      }
    }
    int ret = FillRdmaSet(ctx, worker, set, rc);
    if (ret != 0) {
      return ret;
    }
  }
  return 0;
}

// The RC or XRC part's context: its transport must exist.
int NewRdmaCtx(qx_ctx* ctx, int transport, qx_sched_rdma_ctx** out) {
  bool rc = transport == kQxTransportRc;
  if (ctx->transports[transport] == nullptr) {
    QX_LOG(kQxLogError, rc ? "Rc transport not available.\n" : "xrc transport not available.\n");
    return kQxErrPolicy;
  }
  auto* r = new (std::nothrow) qx_sched_rdma_ctx;
  if (r == nullptr) {
    QX_LOG(kQxLogError, "Failed to allocate xrc sched ctx, errno %d.\n", errno);
    return kQxErrNoMemory;
  }
  (rc ? ctx->sched_ctx->rc : ctx->sched_ctx->xrc) = r;
  // Fixed here once; the sizes of the queue lists and the rings are derived from it, and teardown
  // walks the lists by the same number.
  r->dev_num = RdmaDeviceCount(ctx);
  r->seq_limit = kQxRdmaSeqLimit;
  if (rc) {
    QX_LOG(kQxLogInfo, "Scheduler seq limit %d, ib dev num %d\n", r->seq_limit, r->dev_num);
  } else {
    QX_LOG(kQxLogInfo, "Scheduler ib dev num %d seq limit %d.\n", r->dev_num, r->seq_limit);
  }
  *out = r;
  return 0;
}

// Per device a TX and an RX queue for every worker and domain; every RX
// queue starts in its domain's ring, from which the workers borrow them.
int qx_sched_rc_distributed_init_cqs(qx_ctx* ctx, qx_sched_rdma_ctx* r) {
  int ret = CreateCqLists(ctx, r, kQxTransportRc, false);
  if (ret == 0) {
    ret = CreateCqLists(ctx, r, kQxTransportRc, true);
  }
  if (ret != 0) {
    return ret;
  }
  for (uint32_t dev = 0; dev < r->dev_num; ++dev) {
    for (uint32_t i = 0; i < r->rx_cqs[dev].count; ++i) {
      qx_cq* cq = r->rx_cqs[dev].cqs[i];
      // Each domain's ring holds workers times devices entries, which is just the number of its
      // receive queues. The rings therefore have to be created before this function runs.
      if (qx_ring_enqueue(r->rx_rings[cq->domain_id], cq) != 0) {
        QX_LOG(kQxLogError, "rx cq %p failed to attach to rx_cq_ring, num %d, domain id %d.\n", static_cast<void*>(cq),
               qx_ring_count(r->rx_rings[cq->domain_id]), cq->domain_id);
      }
    }
  }
  return 0;
}

int qx_sched_xrc_init_tx_cqs(qx_ctx* ctx, qx_sched_rdma_ctx* r) {
  return CreateCqLists(ctx, r, kQxTransportXrc, false);
}

int qx_sched_rc_distributed_init(qx_ctx* ctx) {
  qx_sched_rdma_ctx* r = nullptr;
  if (int ret = NewRdmaCtx(ctx, kQxTransportRc, &r); ret != 0) {
    return ret;
  }
  uint32_t ring_cap = uint32_t{ctx->worker_num} * r->dev_num;
  for (int d = 0; d < ctx->domain_num; ++d) {
    r->rx_rings[d] = qx_ring_create(ring_cap);
    if (r->rx_rings[d] == nullptr) {
      QX_LOG(kQxLogError, "Failed to allocate rc rx_cq ring, num %d.\n", ring_cap);
      return kQxErrRing;
    }
  }
  int ret = NewRdmaSets(ctx, r, kQxTransportRc);
  if (ret == 0) {
    ret = qx_sched_rc_distributed_init_cqs(ctx, r);
  }
  // Registered last, when the sets and rings that the hook works with are all in place.
  return ret != 0 ? ret : qx_hooks_register(&kRcAfterPollerHook, 1);
}

int qx_sched_xrc_init(qx_ctx* ctx) {
  qx_sched_rdma_ctx* r = nullptr;
  if (int ret = NewRdmaCtx(ctx, kQxTransportXrc, &r); ret != 0) {
    return ret;
  }
  // The receive queues are created together with the sets, since each belongs to one worker; only
  // the TX queues need shared lists. Nothing is borrowed, so no hook of its own is registered.
  int ret = NewRdmaSets(ctx, r, kQxTransportXrc);
  return ret != 0 ? ret : qx_sched_xrc_init_tx_cqs(ctx, r);
}

int TcpInit(qx_ctx* ctx, int transport) {
  bool kovu = transport == kQxTransportKovu;
  if (ctx->transports[transport] == nullptr) {
    QX_LOG(kQxLogError, kovu ? "Kovu tcp transport not available.\n" : "Posix tcp transport not available.\n");
    return kQxErrPolicy;
  }
  auto* t = new (std::nothrow) qx_sched_tcp_ctx;
  if (t == nullptr) {
    QX_LOG(
        kQxLogError,
        kovu ? "Failed to allocate rc scheduler, errno %d.\n" : "Failed to allocate posix tcp scheduler, errno %d.\n",
        errno);
    return kQxErrNoMemory;
  }
  (kovu ? ctx->sched_ctx->kovu : ctx->sched_ctx->posix) = t;
  t->dev_num = ctx->device_num;
  t->seq_limit = kovu ? kQxKovuSeqLimit : kQxPosixSeqLimit;
  QX_LOG(
      kQxLogInfo,
      kovu ? "Kovu tcp Scheduler seq limit %d, ib dev num %d\n" : "Posix tcp Scheduler seq limit %d, ib dev num %d\n",
      t->seq_limit, t->dev_num);
  const QxCoreTable& core = qx_core();
  const qx_poller_op kovu_ops[] = {core.kovu_run_stack, core.kovu_poll_sock_group, core.kovu_thread_msg_run_batch};
  const qx_poller_op posix_ops[] = {core.posix_poll_sock_group, core.posix_thread_msg_run_batch};
  const qx_poller_op* ops = kovu ? kovu_ops : posix_ops;
  // Has to match the length of the table chosen above, and also the 3 and 2 in
  // qx_sched_common_init, which size the active list.
  uint16_t n = kovu ? 3 : 2;
  for (int w = 0; w < ctx->worker_num; ++w) {
    qx_poller_set* set = NewSet(n);
    if (set == nullptr) {
      QX_LOG(kQxLogError,
             kovu ? "Failed to allocate kovu tcp pollers, errno %d.\n"
                  : "Failed to allocate posix tcp pollers, errno %d.\n",
             errno);
      return kQxErrNoMemory;
    }
    ctx->workers[w].sched->sets[transport] = set;
    for (uint16_t i = 0; i < n; ++i) {
      if (!FillPoller(&set->pollers[i], ops[i], nullptr)) {
        QX_LOG(kQxLogError, "Failed to init poller (type %d).\n", i);
        return kQxErrPoller;
      }
    }
  }
  return 0;
}

int qx_sched_kovu_tcp_init(qx_ctx* ctx) { return TcpInit(ctx, kQxTransportKovu); }
int qx_sched_posix_tcp_init(qx_ctx* ctx) { return TcpInit(ctx, kQxTransportPosix); }

int qx_sched_common_init(qx_ctx* ctx) {
  auto* s = new (std::nothrow) qx_sched_ctx;
  if (s == nullptr) {
    QX_LOG(kQxLogError, "Failed to allocate scheduler ctx.\n");
    return kQxErrNoMemory;
  }
  ctx->sched_ctx = s;
  // Room for one entry: the ring holds only the timer token, so at most one worker can run the
  // timer at a time.
  s->timer_ring = qx_ring_create(1);
  if (s->timer_ring == nullptr) {
    QX_LOG(kQxLogError, "Failed to allocate timer ring.\n");
    return kQxErrRing;
  }
  // The clock has to exist before the scheduler starts, because it is the token itself.
  if (ctx->clock == nullptr || qx_ring_enqueue(s->timer_ring, ctx->clock) != 0) {
    QX_LOG(kQxLogError, "Failed to enqueue timer ring.\n");
    return kQxErrInvalid;
  }
  uint32_t cap = 0;
  for (int t = 0; t < kQxMaxTransports; ++t) {
    if (Enabled(ctx, t)) {
      // RC with the Kovu stack, for example, needs 6 + 3 = 9 places. The comparison relies on RC
      // and XRC being numbered before the TCP transports.
      cap += t <= kQxTransportXrc ? kQxRdmaPollers : (t == kQxTransportKovu ? 3 : 2);
    }
  }
  for (int w = 0; w < ctx->worker_num; ++w) {
    qx_worker* worker = &ctx->workers[w];
    if (worker->sched != nullptr) {
      QX_LOG(kQxLogError, "sched worker already initialized.\n");
      return kQxErrAlreadyInit;
    }
    auto* sw = new (std::nothrow) qx_sched_worker;
    // One place more than needed, so the array is never of length zero. The allocation happens
    // inside the condition, and on failure the worker record is deleted before anything points to
    // it.
    if (sw == nullptr || (sw->active = new (std::nothrow) qx_poller*[cap + 1]()) == nullptr) {
      delete sw;
      QX_LOG(kQxLogError, "Failed to allocate sched worker, errno %d.\n", errno);
      return kQxErrNoMemory;
    }
    sw->active_cap = cap;
    sw->reload = &qx_sched_reload_poller;
    worker->sched = sw;
  }
  return qx_hooks_register(&kAfterPollerHook, 1);
}

void DestroyRdma(qx_ctx* ctx, int transport) {
  qx_sched_rdma_ctx*& r = transport == kQxTransportRc ? ctx->sched_ctx->rc : ctx->sched_ctx->xrc;
  for (int w = 0; w < ctx->worker_num; ++w) {
    qx_worker* worker = &ctx->workers[w];
    if (worker->sched == nullptr || worker->sched->sets[transport] == nullptr) {
      continue;
    }
    qx_poller_set* set = worker->sched->sets[transport];
    // An XRC worker owns the queues in its slots, and the set holds the only pointers to them, so
    // they go before FreeSet. The slots of an RC worker merely hold borrowed queues; those are
    // destroyed below through the shared lists.
    if (transport == kQxTransportXrc) {
      const qx_transport_ops* ops = ctx->transports[transport] != nullptr ? ctx->transports[transport]->ops : nullptr;
      for (int d = 0; d < kQxMaxDomains; ++d) {
        for (uint32_t i = 0; i < set->rx_slots[d].count; ++i) {
          if (ops != nullptr && ops->destroy_rx_cq != nullptr) {
            ops->destroy_rx_cq(ctx, set->rx_slots[d].cqs[i]);
          }
        }
      }
    }
    FreeSet(set);
    worker->sched->sets[transport] = nullptr;
  }
  // Also reached for a family that was never set up or failed at its first allocation; then there
  // is nothing more to release.
  if (r == nullptr) {
    return;
  }
  DestroyCqList(ctx, r->tx_cqs, r->dev_num, transport, false);
  DestroyCqList(ctx, r->rx_cqs, r->dev_num, transport, true);
  for (int d = 0; d < kQxMaxDomains; ++d) {
    qx_ring_free(r->rx_rings[d]);
  }
  delete r;
  // r refers to the context's member, so a second teardown finds null and stops early.
  r = nullptr;
}

void DestroyTcp(qx_ctx* ctx, int transport) {
  for (int w = 0; w < ctx->worker_num; ++w) {
    qx_worker* worker = &ctx->workers[w];
    if (worker->sched != nullptr) {
      FreeSet(worker->sched->sets[transport]);
      worker->sched->sets[transport] = nullptr;
    }
  }
  // Either pointer may be null when the transport was not enabled; deleting null has no effect, so
  // no test is needed.
  qx_sched_tcp_ctx*& t = transport == kQxTransportKovu ? ctx->sched_ctx->kovu : ctx->sched_ctx->posix;
  delete t;
  t = nullptr;
}

void SetPollers(qx_ctx* ctx, int transport, bool on) {
  if (transport < 0 || transport >= kQxMaxTransports) {
    return;
  }
  for (int w = 0; w < ctx->worker_num; ++w) {
    qx_worker* worker = &ctx->workers[w];
    qx_poller_set* set = WorkerSet(worker, transport);
    if (set == nullptr) {
      continue;
    }
    // The flag changes before the request is counted, and both are released: a worker that sees
    // the new count also sees the new flag. The list itself changes only when that worker starts
    // its next round.
    if (on) {
      set->flags.fetch_or(qx_poller_set::kActive, std::memory_order_release);
    } else {
      set->flags.fetch_and(static_cast<uint16_t>(~qx_poller_set::kActive), std::memory_order_release);
    }
    worker->sched->reload_requested.fetch_add(1, std::memory_order_release);
  }
}

}  // namespace

// Turns the mask of enabled transports into a row of the policy table. RC with XRC is refused, as
// no row combines them. RC with either TCP stack or with both gives 5, RC alone 1, and an empty
// mask falls through to 0.
int qx_sched_policy_type(uint32_t enabled) {
  bool rc = (enabled & (1u << kQxTransportRc)) != 0;
  bool xrc = (enabled & (1u << kQxTransportXrc)) != 0;
  bool tcp = (enabled & ((1u << kQxTransportKovu) | (1u << kQxTransportPosix))) != 0;
  bool kovu = (enabled & (1u << kQxTransportKovu)) != 0;
  bool posix = (enabled & (1u << kQxTransportPosix)) != 0;
  if (rc && xrc) {
    return kQxErrPolicy;
  }
  if (rc) {
    return tcp ? 5 : 1;
  }
  if (xrc) {
    return tcp ? 4 : 0;
  }
  if (kovu && posix) {
    return 6;
  }
  if (kovu) {
    return 2;
  }
  return posix ? 3 : 0;
}

const qx_sched_policy* get_sched_policy(int type) {
  if (type < 0 || type >= kQxSchedPolicyTypes || kPolicies[type].init == nullptr) {
    QX_LOG(kQxLogError, "Schedule type %d is invaild.\n", type);
    return nullptr;
  }
  return &kPolicies[type];
}

int qx_sched_init(qx_ctx* ctx) {
  // A second start must not tear down the scheduler that runs.
  if (ctx->sched_ctx != nullptr) {
    QX_LOG(kQxLogError, "xrc scheduler already initialized.\n");
    QX_LOG(kQxLogError, "sched common init failed.\n");
    return kQxErrAlreadyInit;
  }
  // The steps run in the order of the table. The common one has to come first, since the others
  // store into the context and the worker records that it creates.
  struct Step {
    int (*run)(qx_ctx*);
    int transport;  // -1: always
    const char* failed;
  };
  const Step steps[] = {
      {&qx_sched_common_init, -1, "sched common init failed.\n"},
      {&qx_sched_rc_distributed_init, kQxTransportRc, "sched rc distributed init failed.\n"},
      {&qx_sched_xrc_init, kQxTransportXrc, "sched xrc failed.\n"},
      {&qx_sched_kovu_tcp_init, kQxTransportKovu, "sched kouv tcp init failed.\n"},
      {&qx_sched_posix_tcp_init, kQxTransportPosix, "sched posix tcp init failed.\n"},
  };
  for (const Step& s : steps) {
    if (s.transport >= 0 && !Enabled(ctx, s.transport)) {
      continue;
    }
    int ret = s.run(ctx);
    if (ret != 0) {
      QX_LOG(kQxLogError, "%s", s.failed);
      // Works on a half-built state, so each step can simply return its error and leave its
      // partial results attached to the context.
      qx_sched_destroy(ctx);
      return ret;
    }
  }
  return 0;
}

void qx_sched_destroy(qx_ctx* ctx) {
  if (ctx->sched_ctx == nullptr) {
    return;
  }
  // The pointer covers a part that was built, the mask one that was enabled but may have failed
  // before its context existed.
  if (ctx->sched_ctx->rc != nullptr || Enabled(ctx, kQxTransportRc)) {
    DestroyRdma(ctx, kQxTransportRc);
    qx_hooks_deregister(&kRcAfterPollerHook, 1);
  }
  // Called whether or not the transport is enabled; for one that was never set up, these find only
  // null pointers.
  DestroyRdma(ctx, kQxTransportXrc);
  DestroyTcp(ctx, kQxTransportKovu);
  DestroyTcp(ctx, kQxTransportPosix);
  qx_ring_free(ctx->sched_ctx->timer_ring);
  // The worker records go after the transports, because the calls above reach the poller sets
  // through them.
  for (int w = 0; w < ctx->worker_num; ++w) {
    qx_sched_worker*& sw = ctx->workers[w].sched;
    if (sw != nullptr) {
      delete[] sw->active;
      delete sw;
      sw = nullptr;
    }
  }
  // Deregistered while the context still exists, as the hook returns the token to a ring reached
  // through it.
  qx_hooks_deregister(&kAfterPollerHook, 1);
  delete ctx->sched_ctx;
  ctx->sched_ctx = nullptr;
}

void qx_sched_enable_pollers(qx_ctx* ctx, int transport) { SetPollers(ctx, transport, true); }
void qx_sched_disable_pollers(qx_ctx* ctx, int transport) { SetPollers(ctx, transport, false); }

void qx_sched_reload_poller(qx_ctx*, qx_worker* worker) {
  qx_sched_worker* sw = worker->sched;
  // The list is always built anew from the flags, so any number of earlier changes comes out right
  // in one run. Transports follow in number order, which puts RDMA pollers ahead of TCP ones.
  sw->active_num = 0;
  for (int t = 0; t < kQxMaxTransports; ++t) {
    qx_poller_set* set = sw->sets[t];
    if (set == nullptr || (set->flags.load(std::memory_order_acquire) & qx_poller_set::kActive) == 0) {
      continue;
    }
    for (uint16_t i = 0; i < set->poller_num && sw->active_num < sw->active_cap; ++i) {
      sw->active[sw->active_num++] = &set->pollers[i];
    }
    QX_LOG(kQxLogInfo, "worker %d reload transport type %d poller.\n", worker->id, t);
  }
  // A shorter list starts its rotation again from the top.
  if (sw->active_num == 0 || sw->cursor >= sw->active_num) {
    sw->cursor = 0;
  }
  QX_LOG(kQxLogInfo, "worker %d active pollers num %d.\n", worker->id, sw->active_num);
}

void qx_sched_account_poller_time(qx_poller* poller, uint64_t ns) {
  // One writer (the polling worker): plain loads and stores keep the readers
  // race-free without read-modify-write costs.
  poller->total_ns.store(poller->total_ns.load(std::memory_order_relaxed) + ns, std::memory_order_relaxed);
  poller->calls.store(poller->calls.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (ns > poller->max_ns.load(std::memory_order_relaxed)) {
    poller->max_ns.store(ns, std::memory_order_relaxed);
  }
  // 150 ns falls into bucket 1 and 10000 ns into bucket 3, as the limits are exclusive. A run of
  // 50 ns or less gets -1: it counts in the totals but in no bucket, so the buckets may add up to
  // less than the calls.
  int bucket = ns > 10000 ? 4 : ns > 1000 ? 3 : ns > 200 ? 2 : ns > 100 ? 1 : ns > 50 ? 0 : -1;
  if (bucket >= 0) {
    poller->buckets[bucket].store(poller->buckets[bucket].load(std::memory_order_relaxed) + 1,
                                  std::memory_order_relaxed);
  }
}

int qx_sched_run_poller(qx_ctx* ctx, qx_worker* worker, qx_poller* poller, int domain_id, int budget) {
  // The domain is passed by address, because hook arguments are plain pointers; the RC hook reads
  // it back as an int.
  qx_hook_run(QX_HOOK_TYPE_PRE_POLL, ctx, worker, poller, &domain_id);
  int work;
  if ((ctx->flags.load(std::memory_order_relaxed) & qx_ctx::kMeasurePollers) != 0) {
    uint64_t t0 = qx_perf_now();
    work = poller->op(ctx, worker, domain_id, poller->arg, budget);
    // Only the operation is timed: both hooks run outside the two clock readings.
    qx_sched_account_poller_time(poller, qx_perf_now() - t0);
  } else {
    work = poller->op(ctx, worker, domain_id, poller->arg, budget);
  }
  // Has to follow every run. It is the step that returns the timer token and the borrowed receive
  // queues; without it no other worker could use them again.
  qx_hook_run(QX_HOOK_TYPE_POST_POLL, ctx, worker, poller, &domain_id);
  return work;
}

int qx_sched_after_poller_fn(void* c, void*, void* p, void*, void*) {
  auto* ctx = static_cast<qx_ctx*>(c);
  auto* poller = static_cast<qx_poller*>(p);
  // A timer poller without an argument holds no token, so there is nothing to return.
  if (!IsTimerPoller(poller) || poller->arg == nullptr || ctx->sched_ctx == nullptr) {
    return QX_HOOK_NOT_HANDLED;
  }
  void* token = poller->arg;
  // Cleared before the token is back in the ring. From the enqueue on another worker can take it,
  // and two pollers must not hold it at once.
  poller->arg = nullptr;
  if (qx_ring_enqueue(ctx->sched_ctx->timer_ring, token) != 0) {
    QX_LOG(kQxLogError, "timer %p failed to return to timer ring, num %d.\n", token,
           qx_ring_count(ctx->sched_ctx->timer_ring));
  }
  return QX_HOOK_NOT_HANDLED;
}

int qx_sched_rc_distributed_after_poller_fn(void* c, void* w, void* p, void* d, void*) {
  auto* ctx = static_cast<qx_ctx*>(c);
  auto* worker = static_cast<qx_worker*>(w);
  auto* poller = static_cast<qx_poller*>(p);
  int domain_id = *static_cast<int*>(d);
  if (ctx->sched_ctx == nullptr || ctx->sched_ctx->rc == nullptr || !IsRcRxPoller(worker, poller)) {
    return QX_HOOK_NOT_HANDLED;
  }
  // The slot is chosen by the domain of this run, which therefore has to be the domain the poller
  // was picked for.
  qx_rx_cq_slot& slot = WorkerSet(worker, kQxTransportRc)->rx_slots[domain_id];
  if (slot.count == 0) {
    return QX_HOOK_NOT_HANDLED;
  }
  qx_ring* ring = ctx->sched_ctx->rc->rx_rings[domain_id];
  if (qx_ring_enqueue_bulk(ring, reinterpret_cast<void* const*>(slot.cqs), slot.count) != slot.count) {
    QX_LOG(kQxLogError, "worker %d domain %d rx cq failed to return to rx_cqs_ring num %d, active rx cqs num %d.\n",
           worker->id, domain_id, qx_ring_count(ring), slot.count);
  }
  // From here on the queues may be lent to others. With a count of 0 this worker no longer treats
  // the leftover pointers as its own.
  slot.count = 0;
  return QX_HOOK_NOT_HANDLED;
}

int qx_sched_query_poller_stats(qx_ctx* ctx, qx_worker* worker, char* buffer, int length) {
  // Without measuring turned on the counters are not being updated, so nothing is written and the
  // result is 0.
  if ((ctx->flags.load(std::memory_order_relaxed) & qx_ctx::kMeasurePollers) == 0 || length <= 0 ||
      worker->sched == nullptr) {
    return 0;
  }
  // Width of one table line: nine columns of 20 characters, each followed by two more, a tab and a
  // blank or at the end a tab and a newline, so 9 * 22 = 198.
  constexpr int kLine = 198;
  int used = 0;
  auto room = [&] { return static_cast<size_t>(length - used); };
  for (int t = 0; t < kQxMaxTransports; ++t) {
    qx_poller_set* set = worker->sched->sets[t];
    if (set == nullptr) {
      continue;
    }
    int n = std::snprintf(buffer + used, room(), "--%s pollers stat--\n", kSetNames[t]);
    // snprintf returns the length the text needed, so a value that reaches the room means it was
    // cut. The result is then length, as wherever the buffer is too short, while a complete table
    // gives the number of characters written.
    if (n < 0 || static_cast<size_t>(n) >= room()) {
      return length;
    }
    used += n;
    if (length - used < kLine) {
      return length;
    }
    n = std::snprintf(buffer + used, room(),
                      "%-20s\t %-20s\t %-20s\t %-20s\t %-20s\t %-20s\t %-20s\t %-20s\t %-20s\t\n", "poller id",
                      "total cnt", "average", "max", "50-100", "100-200", "200-1000", "1000-10000", ">10000");
    // A cut line counts only for what was stored, leaving the terminating zero to be overwritten
    // by the next one. With exactly 198 characters of room, a line of 198 adds 197.
    used += n < static_cast<int>(room()) ? n : static_cast<int>(room()) - 1;
    for (uint16_t i = 0; i < set->poller_num; ++i) {
      if (length - used < kLine) {
        return length;
      }
      const qx_poller& p = set->pollers[i];
      auto ld = [](const std::atomic<uint64_t>& v) -> unsigned long long { return v.load(std::memory_order_relaxed); };
      // Loaded once, so the test for zero and the division use the same value. The other counters
      // are read one by one while the worker may go on, so a row can mix values from two
      // neighbouring runs.
      unsigned long long calls = ld(p.calls);
      n = std::snprintf(buffer + used, room(),
                        "%-20d\t %-20llu\t %-20llu\t %-20llu\t %-20llu\t %-20llu\t %-20llu\t %-20llu\t %-20llu\t\n", i,
                        calls, calls == 0 ? 0ULL : ld(p.total_ns) / calls, ld(p.max_ns), ld(p.buckets[0]),
                        ld(p.buckets[1]), ld(p.buckets[2]), ld(p.buckets[3]), ld(p.buckets[4]));
      used += n < static_cast<int>(room()) ? n : static_cast<int>(room()) - 1;
    }
  }
  return used;
}

}  // namespace zelbo::tolm::network::transport
