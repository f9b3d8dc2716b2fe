// Receive accounting of the RDMA receive queues (private pools that borrow
// from and give back to the domain's shared pool as the depth follows the
// traffic) and the worker pollers of the RDMA transports.
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <new>
#include <thread>
#include <unordered_map>
#include <vector>

#include "network/transport/base/ring.h"
#include "network/transport/base/spin_guard.h"
#include "network/transport/flow_control.h"
#include "network/transport/hook.h"
#include "network/transport/lpt_timer.h"
#include "network/transport/rdma_gate.h"
#include "network/transport/rdma_internal.h"
#include "network/transport/rdma_rc_transport.h"
#include "network/transport/rndv.h"
#include "network/transport/scheduler.h"

namespace zelbo::tolm::network::transport {

namespace {

constexpr uint32_t kMoveBatchMax = 256;
constexpr uint64_t kWindowUs = 59999999;

qx_ring* ParentRing(const rx_info* rx) {
  return rx->free_rx_wr_pool.parent != nullptr ? rx->free_rx_wr_pool.parent->ring : nullptr;
}

void Own(rx_info* rx, qx_rdma_wr* wr) {
  QxSpinGuard lock(rx->lock);
  wr->next = nullptr;
  wr->prev = rx->owned_tail;
  (rx->owned_tail != nullptr ? rx->owned_tail->next : rx->owned_head) = wr;
  rx->owned_tail = wr;
  ++rx->all;
}

void DisownLocked(rx_info* rx, qx_rdma_wr* wr) EXCLUSIVE_LOCKS_REQUIRED(rx->lock) {
  (wr->prev != nullptr ? wr->prev->next : rx->owned_head) = wr->next;
  (wr->next != nullptr ? wr->next->prev : rx->owned_tail) = wr->prev;
  wr->next = nullptr;
  wr->prev = nullptr;
  --rx->all;
}

void Disown(rx_info* rx, qx_rdma_wr* wr) {
  QxSpinGuard lock(rx->lock);
  DisownLocked(rx, wr);
}

// The oldest owned descriptor, no longer owned; null when none is.
qx_rdma_wr* DisownFirst(rx_info* rx) {
  QxSpinGuard lock(rx->lock);
  qx_rdma_wr* wr = rx->owned_head;
  if (wr != nullptr) {
    DisownLocked(rx, wr);
  }
  return wr;
}

void EmptyPrivateRing(rx_info* rx) {
  void* batch[64];
  while (qx_ring_dequeue_burst(rx->free_rx_wr_pool.ring, batch, 64) != 0) {
  }
}

uint32_t FreeCount(const rx_info* rx) {
  return rx->free_rx_wr_pool.ring != nullptr ? qx_ring_count(rx->free_rx_wr_pool.ring) : 0;
}

void OpenWindow(qx_ctx* ctx, rx_info* rx, uint16_t depth, bool* opened) {
  if (rx->window_start == 0) {
    rx->window_start = get_current_time(ctx);
    rx->orig = depth;
    *opened = true;
  }
}

}  // namespace

int init_rdma_rx_info(qx_ctx* ctx, rx_info* rx, int domain, uint16_t depth) {
  rx->max_rx_depth = kQxMaxRxDepth;
  rx->init_rx_depth = depth;
  rx->virt_rx_depth.store(depth, std::memory_order_relaxed);
  rx->wr_batch = depth;
  rx->posted_total = 0;
  rx->completed_total = 0;
  rx->last_completed = 0;
  rx->free_rx_wr_pool.ring = qx_ring_create(qx_wr_total_num(ctx, domain));
  if (rx->free_rx_wr_pool.ring == nullptr) {
    QX_LOG(kQxLogError, "Failed to create free_rx_wr pool, wr num %d, domain %d.\n",
           static_cast<int>(ctx->domains[domain].io_depth), domain);
    return kQxErrRxPool;
  }
  rx->free_rx_wr_pool.parent = ctx->wr_pool[domain];
  rx->free_rx_wr_pool.low_wm = depth;
  rx->free_rx_wr_pool.high_wm = 3u * depth;
  rx->lock.Reset();
  QxSpinGuard lock(rx->lock);
  rx->all = 0;
  rx->owned_head = nullptr;
  rx->owned_tail = nullptr;
  return 0;
}

uint32_t fill_wr(qx_ctx* ctx, rx_info* rx, uint32_t num) {
  (void)ctx;
  qx_ring* global = ParentRing(rx);
  if (global == nullptr) {
    QX_LOG(kQxLogWarn, "rx info has no parent pool.\n");
    return 0;
  }
  uint32_t f = FreeCount(rx);
  if (f >= num) {
    return f;
  }
  uint32_t g = qx_ring_count(global);
  uint32_t need = std::min(num - f, g);
  QX_LOG(kQxLogInfo, "Record rx(0x%lx): num %d old_free_cnt %d fill_cnt %d global wr pool %d.\n",
         reinterpret_cast<unsigned long>(rx), static_cast<int>(num), static_cast<int>(f), static_cast<int>(need),
         static_cast<int>(g));
  for (uint32_t i = 0; i < need; ++i) {
    void* obj = nullptr;
    if (qx_ring_dequeue(global, &obj) != 0) {
      break;
    }
    auto* wr = static_cast<qx_rdma_wr*>(obj);
    Own(rx, wr);
    if (qx_ring_enqueue(rx->free_rx_wr_pool.ring, wr) != 0) {
      QX_LOG(kQxLogWarn, "rx_info %p free_rx_wr_pool is full.\n", static_cast<void*>(rx));
      Disown(rx, wr);
      qx_ring_enqueue(global, wr);
      break;
    }
  }
  return FreeCount(rx);
}

uint32_t get_free_wr(rx_info* rx, uint32_t n, qx_rdma_wr** out) {
  if (rx == nullptr || rx->free_rx_wr_pool.ring == nullptr) {
    return 0;
  }
  return qx_ring_dequeue_burst(rx->free_rx_wr_pool.ring, reinterpret_cast<void**>(out), n);
}

uint32_t return_wr(rx_info* rx, uint32_t n, qx_rdma_wr** wrs) {
  if (rx == nullptr || rx->free_rx_wr_pool.ring == nullptr) {
    return 0;
  }
  return qx_ring_enqueue_bulk(rx->free_rx_wr_pool.ring, reinterpret_cast<void* const*>(wrs), n);
}

void recycle_wr(qx_ctx* ctx, rx_info* rx) {
  (void)ctx;
  qx_ring* global = ParentRing(rx);
  if (global == nullptr) {
    QX_LOG(kQxLogWarn, "rx info has no parent pool.\n");
    return;
  }
  QX_LOG(kQxLogInfo, "clean rx(0x%lx) info, check recycle rx wr is completed\n", reinterpret_cast<unsigned long>(rx));
  uint32_t freed = FreeCount(rx);
  auto posted = static_cast<uint32_t>(rx->posted_total - rx->completed_total);
  const uint64_t all = qx_rdma_owned(rx);
  NetLogRedirect("dump_wr_stat", __FILE__, __LINE__, kQxLogInfo,
                 "rx(0x%lx) all %d(freed %d, posted %d, received %d, app_hold %d).\n",
                 reinterpret_cast<unsigned long>(rx), static_cast<int>(all), static_cast<int>(freed),
                 static_cast<int>(posted), static_cast<int>(rx->received.load()),
                 static_cast<int>(rx->app_hold.load()));
  if (all != uint64_t{freed} + posted) {
    QX_LOG(kQxLogInfo, "recycle rx wr is not complete free_rx_wr_cnt %d, post_wr_cnt %d, all_rx_wr_cnt %d\n",
           static_cast<int>(freed), static_cast<int>(posted), static_cast<int>(all));
  }
  // Empty the private ring first: its entries are all owned ones.
  EmptyPrivateRing(rx);
  // One at a time off the head under the flag: a worker still balancing
  // may change the list between two.
  while (qx_rdma_wr* wr = DisownFirst(rx)) {
    if (qx_ring_enqueue(global, wr) != 0) {
      QX_LOG(kQxLogWarn, "global wr pool(0x%lx) is full(%d).\n", reinterpret_cast<unsigned long>(global),
             static_cast<int>(qx_ring_count(global)));
      break;
    }
  }
  QX_LOG(kQxLogInfo, "ctx wr pool cnt %u\n", qx_ring_count(global));
}

namespace {

void FreeRecord(rx_info* rx) {
  qx_ring_free(rx->free_rx_wr_pool.ring);
  rx->~rx_info();
  new (rx) rx_info;
}

}  // namespace

void clean_rdma_rx_info(qx_ctx* ctx, rx_info* rx) {
  if (rx->free_rx_wr_pool.ring == nullptr) {
    return;
  }
  recycle_wr(ctx, rx);
  FreeRecord(rx);
}

void drop_rdma_rx_info(rx_info* rx) {
  if (rx->free_rx_wr_pool.ring == nullptr) {
    return;
  }
  QX_LOG(kQxLogInfo, "rx(0x%lx) all %d descriptors go with their unregistered memory.\n",
         reinterpret_cast<unsigned long>(rx), static_cast<int>(qx_rdma_owned(rx)));
  EmptyPrivateRing(rx);
  while (DisownFirst(rx) != nullptr) {
  }
  FreeRecord(rx);
}

void balance_shared_pool(qx_ctx* ctx, rx_info* rx, qx_channel* channel) {
  qx_ring* global = ParentRing(rx);
  qx_ring* priv = rx->free_rx_wr_pool.ring;
  if (priv == nullptr || global == nullptr) {
    return;
  }
  auto delta = static_cast<uint32_t>(rx->completed_total) - rx->last_completed;
  rx->last_completed = static_cast<uint32_t>(rx->completed_total);
  uint32_t f = FreeCount(rx);
  auto outstanding = static_cast<uint32_t>(rx->posted_total - rx->completed_total);
  uint32_t depth = rx->virt_rx_depth.load(std::memory_order_relaxed);
  bool opened = false;
  if (delta == 0) {
    ++rx->idle_calls;
    if (rx->idle_calls > 8 && depth >= 2u * rx->init_rx_depth) {
      OpenWindow(ctx, rx, static_cast<uint16_t>(depth), &opened);
      rx->idle_calls = 0;
      depth /= 2;
      if (depth < rx->min || rx->min == 0) {
        rx->min = static_cast<uint16_t>(depth);
      }
      ++rx->changes;
    }
  } else {
    rx->idle_calls = 0;
    if (depth < 2 * delta && depth <= 2048) {
      OpenWindow(ctx, rx, static_cast<uint16_t>(depth), &opened);
      if (outstanding == 0) {
        ++rx->rqe_used_up;
      }
      depth *= 2;
      if (depth > rx->max) {
        rx->max = static_cast<uint16_t>(depth);
      }
      ++rx->changes;
    }
  }
  rx->virt_rx_depth.store(static_cast<uint16_t>(depth), std::memory_order_relaxed);
  uint32_t want = depth > outstanding ? depth - outstanding : 0;
  uint32_t batch = rx->wr_batch != 0 ? rx->wr_batch : 1;
  uint32_t amount = 0;
  bool borrow = false;
  if (want + rx->free_rx_wr_pool.low_wm > f) {
    amount = (want + rx->free_rx_wr_pool.low_wm - f + batch - 1) / batch * batch;
    borrow = true;
  } else if (f >= want + rx->free_rx_wr_pool.high_wm) {
    amount = batch;
  }
  qx_ring* src = borrow ? global : priv;
  qx_ring* dst = borrow ? priv : global;
  void* moved[kMoveBatchMax];
  while (amount > 0) {
    uint32_t take = std::min({batch, kMoveBatchMax, amount});
    uint32_t n = qx_ring_dequeue_burst(src, moved, take);
    if (n == 0) {
      if (borrow && f == 0 && ctx->fc != nullptr && ctx->fc->fc_force_run != nullptr && ctx->clock != nullptr) {
        uint64_t tick = get_current_time(ctx);
        if (rx->fc_tick != tick) {
          rx->fc_tick = tick;
          ctx->fc->fc_force_run(ctx);
        }
      }
      return;
    }
    for (uint32_t i = 0; i < n; ++i) {
      auto* wr = static_cast<qx_rdma_wr*>(moved[i]);
      if (borrow) {
        wr->channel = channel;
        Own(rx, wr);
      } else {
        Disown(rx, wr);
      }
    }
    if (qx_ring_enqueue_bulk(dst, moved, n) == 0) {
      QX_LOG(kQxLogWarn, "wr pool %p enqueue failed, count is %d, wr num %d.\n", static_cast<void*>(dst),
             static_cast<int>(qx_ring_count(dst)), static_cast<int>(n));
      for (uint32_t i = 0; i < n; ++i) {
        auto* wr = static_cast<qx_rdma_wr*>(moved[i]);
        if (borrow) {
          Disown(rx, wr);
        } else {
          Own(rx, wr);
        }
      }
      qx_ring_enqueue_bulk(src, moved, n);
      break;
    }
    OpenWindow(ctx, rx, static_cast<uint16_t>(depth), &opened);
    if (borrow) {
      rx->borrowed += n;
      rx->last_received = rx->received.load(std::memory_order_relaxed);
      rx->last_app_hold = rx->app_hold.load(std::memory_order_relaxed);
    } else {
      rx->returned += n;
    }
    amount = n >= amount ? 0 : amount - n;
  }
  if (!opened && rx->window_start != 0 && get_current_time(ctx) - rx->window_start > kWindowUs) {
    QX_LOG(kQxLogInfo,
           "rx_info %p: rx_depth (changes %d, orig %d, cur %d, max %d, min %d), rqe used up %d, borrowed %d, returned "
           "%d, last received %d, last app_hold %d.\n",
           static_cast<void*>(rx), rx->changes, rx->orig, rx->virt_rx_depth.load(std::memory_order_relaxed), rx->max,
           rx->min, rx->rqe_used_up, static_cast<int>(rx->borrowed), static_cast<int>(rx->returned),
           static_cast<int>(rx->last_received), static_cast<int>(rx->last_app_hold));
    rx->window_start = 0;
    rx->changes = 0;
    rx->max = 0;
    rx->min = 0;
    rx->orig = 0;
    rx->rqe_used_up = 0;
    rx->borrowed = 0;
    rx->returned = 0;
    rx->last_received = 0;
    rx->last_app_hold = 0;
  }
}

int qx_rdma_refill(qx_ctx* ctx, rx_info* rx, qx_channel* channel, int dev_id, int transport, void* queue,
                   qx_rdma_post_recv_fn post, int fail_code) {
  auto outstanding = static_cast<uint32_t>(rx->posted_total - rx->completed_total);
  balance_shared_pool(ctx, rx, channel);
  if (outstanding >= rx->virt_rx_depth.load(std::memory_order_relaxed)) {
    return 0;
  }
  uint32_t slot = qx_rdma_hdr_slot(ctx);
  for (;;) {
    constexpr uint32_t kChain = 64;
    qx_rdma_wr* wrs[kChain];
    uint32_t n = get_free_wr(
        rx, std::min<uint32_t>(rx->virt_rx_depth.load(std::memory_order_relaxed) - outstanding, kChain), wrs);
    if (n == 0) {
      if (outstanding == 0) {
        QxOwnerAdd(rx->rx_buf_hunger, 1);
      }
      return 0;
    }
    ibv_recv_wr reqs[kChain];
    ibv_sge sges[kChain][2];
    for (uint32_t i = 0; i < n; ++i) {
      qx_rdma_wr* wr = wrs[i];
      auto hdr = reinterpret_cast<uint64_t>(wr->meta);
      auto data = reinterpret_cast<uint64_t>(wr->data);
      sges[i][0] = ibv_sge{hdr, slot, get_mr_key_by_range(ctx, hdr, slot, dev_id, transport, 0)};
      sges[i][1] = ibv_sge{data, ctx->raw_len, get_mr_key_by_range(ctx, data, ctx->raw_len, dev_id, transport, 0)};
      reqs[i] = ibv_recv_wr{};
      reqs[i].wr_id = reinterpret_cast<uint64_t>(wr);
      reqs[i].sg_list = sges[i];
      reqs[i].num_sge = 2;
      reqs[i].next = i + 1 < n ? &reqs[i + 1] : nullptr;
    }
    ibv_recv_wr* bad = nullptr;
    int ret = post(queue, reqs, &bad);
    if (ret != 0) {
      uint32_t accepted = bad != nullptr ? static_cast<uint32_t>(bad - reqs) : 0;
      accepted = std::min(accepted, n);
      QxOwnerAdd(rx->posted_total, accepted);
      return_wr(rx, n - accepted, wrs + accepted);
      QX_RDMA_CH_LOG(channel, kQxLogError, "ch 0x%lx post recv failed, ret %d, errno %d.\n",
                     reinterpret_cast<unsigned long>(channel), ret, errno);
      return fail_code;
    }
    QxOwnerAdd(rx->posted_total, n);
    outstanding += n;
    if (outstanding >= rx->virt_rx_depth.load(std::memory_order_relaxed)) {
      return 0;
    }
  }
}

// ---- The send side ----

namespace {

qx_rdma_wr* PendingHead(qx_worker* w, int d) { return static_cast<qx_rdma_wr*>(w->pending[d].head); }

void PendingUnlink(qx_worker* w, int d, qx_rdma_wr* wr) {
  qx_rdma_wr* head = PendingHead(w, d);
  qx_rdma_wr* tail = head->prev;
  if (wr == head) {
    head = wr->next;
    if (head != nullptr) {
      head->prev = tail;
    }
    w->pending[d].head = head;
  } else {
    wr->prev->next = wr->next;
    if (wr->next != nullptr) {
      wr->next->prev = wr->prev;
    } else {
      head->prev = wr->prev;
    }
  }
  wr->next = nullptr;
  wr->prev = nullptr;
  w->pending[d].Count(-1);
}

}  // namespace

// The pending list of a domain is in posting order; the head's prev is the
// tail.
void qx_rdma_pending_add(qx_ctx*, qx_worker* w, int d, qx_wr* base) {
  auto* wr = static_cast<qx_rdma_wr*>(base);
  qx_rdma_wr* head = PendingHead(w, d);
  wr->next = nullptr;
  if (head == nullptr) {
    wr->prev = wr;
    w->pending[d].head = wr;
  } else {
    qx_rdma_wr* tail = head->prev;
    wr->prev = tail;
    tail->next = wr;
    head->prev = wr;
  }
  w->pending[d].Count(1);
}

namespace {

// A channel attached to the queue sends on queue pair `qpn`. The send
// descriptor of a completion of any other queue pair (one whose channel let
// go of the queue, its sends answered as closed since) may be gone: it is
// never read.
bool SendQpAttached(qx_cq* cq, uint32_t qpn) {
  QxSpinGuard lock(cq->lock);
  for (qx_channel* c = cq->channel_head; c != nullptr; c = c->tx_next) {
    if (static_cast<qx_rdma_channel*>(c)->tx_qpn.load(std::memory_order_relaxed) == qpn) {
      return true;
    }
  }
  return false;
}

}  // namespace

int qx_rdma_dispatch_tx_done(qx_ctx* ctx, qx_worker* worker, qx_cq* tx_cq) {
  (void)worker;
  auto* cq = static_cast<qx_rdma_cq*>(tx_cq);
  constexpr int kBatch = 64;
  ibv_wc wc[kBatch];
  int n = 0;
  // The last queue pair found attached: a batch mostly names one or a few.
  uint32_t known_qpn = 0;
  bool known = false;
  // Completions are looked up only while a channel that let go of the queue
  // may have left some; a pass that drains the queue ends that for the
  // releases before it began (a walk of the queue's channels for each would
  // cost a busy server with many connections dearly).
  const uint32_t released = cq->released.load(std::memory_order_acquire);
  do {
    n = qxv().poll_cq(cq->cq, kBatch, wc);
    const bool look_up = cq->released.load(std::memory_order_acquire) != cq->drained.load(std::memory_order_relaxed);
    for (int i = 0; i < n; ++i) {
      if ((wc[i].wr_id & 1u) != 0) {
        continue;  // a request of the transport's own, not a send descriptor
      }
      if (look_up && (!known || wc[i].qp_num != known_qpn)) {
        if (!SendQpAttached(tx_cq, wc[i].qp_num)) {
          QX_LOG(kQxLogInfo, "tx cq 0x%lx drops a completion of queue pair %u no channel sends on, status %d.\n",
                 reinterpret_cast<unsigned long>(cq), wc[i].qp_num, static_cast<int>(wc[i].status));
          continue;
        }
        known_qpn = wc[i].qp_num;
        known = true;
      }
      auto* wr = reinterpret_cast<qx_rdma_wr*>(wc[i].wr_id);
      qx_channel* ch = wr->channel;
      if (wc[i].status != IBV_WC_SUCCESS) {
        wr->status = static_cast<int32_t>(kQxSendHwFailed);
        if (uint32_t nth = 0; qx_rdma_ch_failed_send_log_pass(ch, &nth)) {
          QX_LOG(kQxLogError,
                 "ch 0x%lx tx_done with wrong status %d, opcode %d; %u sends failed on it since it connected.\n",
                 reinterpret_cast<unsigned long>(ch), static_cast<int>(wc[i].status), static_cast<int>(wc[i].opcode),
                 nth);
        }
        if (wc[i].status == IBV_WC_WR_FLUSH_ERR || wc[i].status == IBV_WC_RETRY_EXC_ERR ||
            wc[i].status == IBV_WC_RNR_RETRY_EXC_ERR) {
          qx_internal_channel_msg_notify(ctx, ch, kQxChannelFailed);
        }
      } else if (wc[i].opcode == IBV_WC_SEND || wc[i].opcode == IBV_WC_RDMA_WRITE || wc[i].opcode == IBV_WC_RDMA_READ) {
        wr->status = 0;
      } else {
        QX_RDMA_CH_LOG(ch, kQxLogWarn, "rdma_tx_cq wc opcode %d not recognized, status %d.\n",
                       static_cast<int>(wc[i].opcode), static_cast<int>(wc[i].status));
        continue;
      }
      if ((ctx->dump_flags & 1u) != 0) {
        NetLogRedirect("dump_tx_done_event", __FILE__, __LINE__, kQxLogDebug, "worker %d send result <%d>\n",
                       wr->worker, static_cast<int>(wr->status));
      }
      ++wr->done_count;
    }
  } while (n == kBatch);
  if (n >= 0) {
    // Drained: what the channels released before this pass left is read.
    cq->drained.store(released, std::memory_order_relaxed);
  }
  return n;
}

int qx_poller_poll_tx_cq(qx_ctx* ctx, qx_worker* worker, int domain, void* tx_rings, int) {
  if (tx_rings == nullptr) {
    return 0;
  }
  qx_ring* ring = static_cast<qx_ring**>(tx_rings)[domain];
  if (ring == nullptr) {
    return 0;
  }
  int done = 0;
  uint32_t n = qx_ring_count(ring);
  while (n > 0) {
    constexpr uint32_t kBatch = 16;
    void* cqs[kBatch];
    uint32_t k = qx_ring_dequeue_burst(ring, cqs, std::min(n, kBatch));
    if (k == 0) {
      break;
    }
    for (uint32_t i = 0; i < k; ++i) {
      auto* cq = static_cast<qx_cq*>(cqs[i]);
      const qx_transport_ops* ops = cq->transport != nullptr ? cq->transport->ops : nullptr;
      if (ops != nullptr && ops->dispatch_tx_done != nullptr) {
        done += ops->dispatch_tx_done(ctx, worker, cq);
      }
      if (cq->attached_channels.load(std::memory_order_acquire) != 0) {
        if (qx_ring_enqueue(ring, cq) != 0) {
          QX_LOG(kQxLogError, "tx cq failed to return to tx poller, cq num %d.\n",
                 static_cast<int>(qx_ring_count(ring)));
        }
      } else {
        cq->flags.fetch_and(~qx_cq::kInTxRing, std::memory_order_acq_rel);
        QX_LOG(kQxLogInfo, "tx cq 0x%lx detach from tx worker %d success.\n", reinterpret_cast<unsigned long>(cq),
               worker->id);
      }
    }
    n = k >= n ? 0 : n - k;
  }
  return done;
}

int qx_poller_process_tx_done(qx_ctx* ctx, qx_worker* worker, int domain, void* owner, int) {
  if (owner != worker) {
    QX_LOG(kQxLogError, "process_tx_done Poller was scheduled on a Wrong worker(0x%lx, arg 0x%lx).\n",
           reinterpret_cast<unsigned long>(worker), reinterpret_cast<unsigned long>(owner));
    return 0;
  }
  int delivered = 0;
  // Only what was pending when the pass began: a hook may put a request
  // back (rendezvous does, while a READ chain's ATS cannot go), and two put
  // back in turn would keep the pass, and the worker, going for good.
  qx_rdma_wr* head = PendingHead(worker, domain);
  qx_rdma_wr* last = head != nullptr ? head->prev : nullptr;
  for (qx_rdma_wr* wr = head; wr != nullptr;) {
    qx_rdma_wr* next = wr == last ? nullptr : wr->next;
    qx_channel* ch = wr->channel;
    if (ch != nullptr && ch->state.load(std::memory_order_acquire) == kQxChStateClosed) {
      wr->status = static_cast<int32_t>(kQxSendClosed);
      if (wr->done_count == 0) {
        wr->done_count = 1;
      }
    }
    if (wr->done_count == 0) {
      wr = next;
      continue;
    }
    PendingUnlink(worker, domain, wr);
    int d = domain;
    if (qx_hook_run(QX_HOOK_TYPE_PRE_SEND_DONE, ctx, worker, wr, &d) == QX_HOOK_NOT_HANDLED) {
      d %= kQxMaxDomains;
      qx_ep* ep = ch != nullptr ? ch->ep : nullptr;
      if (ep != nullptr && ep->stats[d] != nullptr) {
        ep->stats[d][worker->id].tx_done.fetch_add(1, std::memory_order_relaxed);
      }
      worker->stat_tx_done.fetch_add(1, std::memory_order_relaxed);
      worker->domain_stat[d].tx_done.fetch_add(1, std::memory_order_relaxed);
      QxSendCallback cb = ep != nullptr ? ep->send_cb.load(std::memory_order_acquire) : nullptr;
      if (cb != nullptr) {
        cb(ep->handle, wr->data, static_cast<unsigned>(wr->status));
      }
      ++delivered;
    }
    wr = next;
  }
  return delivered;
}

// ---- A leaving worker's sends ----

namespace {

constexpr uint64_t kLeaveWaitUs = 2000000;
std::atomic<uint64_t> g_leave_wait_us{0};

bool SendsLeft(const qx_ctx* ctx, qx_worker* w) {
  for (int d = 0; d < ctx->domain_num && d < kQxMaxDomains; ++d) {
    if (w->pending[d].head != nullptr) {
      return true;
    }
  }
  return false;
}

// The send queues of the channels the pending sends went on. A shared
// channel sends for every worker, its queue in one worker's ring; that
// worker may be waiting its own turn to leave (polling nothing) while this
// one waits for these completions.
void PollPendingQueues(qx_ctx* ctx, qx_worker* w) {
  qx_cq* polled[64];
  uint32_t npolled = 0;
  for (int d = 0; d < ctx->domain_num && d < kQxMaxDomains; ++d) {
    for (qx_rdma_wr* wr = PendingHead(w, d); wr != nullptr && npolled < 64; wr = wr->next) {
      qx_cq* cq = wr->channel != nullptr ? wr->channel->tx_cq : nullptr;
      if (cq == nullptr || std::find(polled, polled + npolled, cq) != polled + npolled) {
        continue;
      }
      polled[npolled++] = cq;
      const qx_transport_ops* ops = cq->transport != nullptr ? cq->transport->ops : nullptr;
      if (ops != nullptr && ops->dispatch_tx_done != nullptr) {
        ops->dispatch_tx_done(ctx, w, cq);
      }
    }
  }
}

// The completion queues in the worker's own rings and those its pending
// sends complete on, and its pending lists. A rendezvous send is answered
// by the peer's ATS, a message: the worker's receive queues are polled for
// the transport's own messages (the application takes nothing more).
void PollOwnSends(qx_ctx* ctx, qx_worker* w) {
  for (int t : {kQxTransportRc, kQxTransportXrc}) {
    qx_poller_set* set = w->sched != nullptr ? w->sched->sets[t] : nullptr;
    for (int d = 0; set != nullptr && d < ctx->domain_num && d < kQxMaxDomains; ++d) {
      qx_poller_poll_tx_cq(ctx, w, d, set->tx_rings, 0);
      qx_poller_poll_rx_cq(ctx, w, d, set->rx_slots, 0);
    }
  }
  for (int d = 0; d < ctx->domain_num && d < kQxMaxDomains; ++d) {
    qx_poller_process_rx_done(ctx, w, d, w, 0);
  }
  PollPendingQueues(ctx, w);
  for (int d = 0; d < ctx->domain_num && d < kQxMaxDomains; ++d) {
    qx_poller_process_tx_done(ctx, w, d, w, 0);
  }
}

// The send queue pairs of the sends still pending go to ERROR: the device
// flushes what they hold, each send with a completion of its own.
uint32_t FailPendingQps(qx_ctx* ctx, qx_worker* w) {
  uint32_t left = 0;
  ibv_qp* failed[64];
  uint32_t nfailed = 0;
  for (int d = 0; d < ctx->domain_num && d < kQxMaxDomains; ++d) {
    qx_rdma_wr* head = PendingHead(w, d);
    for (qx_rdma_wr* wr = head; wr != nullptr; wr = wr->next) {
      ++left;
      auto* ch = static_cast<qx_rdma_channel*>(wr->channel);
      ibv_qp* qp = ch != nullptr ? ch->qp : nullptr;
      if (qp == nullptr || std::find(failed, failed + nfailed, qp) != failed + nfailed || nfailed == 64) {
        continue;
      }
      failed[nfailed++] = qp;
      ibv_qp_attr a{};
      a.qp_state = IBV_QPS_ERR;
      if (qxv().modify_qp(qp, &a, IBV_QP_STATE) != 0) {
        QX_LOG(kQxLogError, "worker %d failed to move QP(0x%lx) of ch 0x%lx to ERROR, errno %d.\n", w->id,
               reinterpret_cast<unsigned long>(qp), reinterpret_cast<unsigned long>(ch), errno);
      }
    }
  }
  return left;
}

}  // namespace

void qx_rdma_set_leave_wait_us(uint64_t us) { g_leave_wait_us.store(us, std::memory_order_relaxed); }

// Once the worker has gone its caller frees the memory of its messages, the
// send descriptors with them: a completion read after that, by the worker
// that polls the queue now, would read freed memory. So the worker stays
// until the device answered each send it posted (a reply may well come
// before its request's own completion). Sends the device keeps for long (a
// peer stopped, one without receive buffers) have their queue pairs failed
// and complete flushed.
void qx_rdma_worker_finish_sends(qx_worker* w) {
  qx_ctx* ctx = get_qx_ctx();
  if (ctx == nullptr || w == nullptr || !SendsLeft(ctx, w)) {
    return;
  }
  const uint64_t set = g_leave_wait_us.load(std::memory_order_relaxed);
  const uint64_t wait = set != 0 ? set : kLeaveWaitUs;
  uint64_t until = qx_rdma_now_us() + wait;
  bool failed = false;
  for (;;) {
    PollOwnSends(ctx, w);
    if (!SendsLeft(ctx, w)) {
      return;
    }
    if (qx_rdma_now_us() >= until) {
      if (failed) {
        uint32_t left = 0;
        for (int d = 0; d < ctx->domain_num && d < kQxMaxDomains; ++d) {
          left += static_cast<uint32_t>(w->pending[d].count.load(std::memory_order_relaxed));
        }
        QX_LOG(kQxLogError, "worker %d leaves with %u sends the device never answered.\n", w->id, left);
        return;
      }
      QX_LOG(kQxLogWarn, "worker %d leaving: %u sends unanswered after %lu us, their queue pairs go to ERROR.\n", w->id,
             FailPendingQps(ctx, w), static_cast<unsigned long>(wait));
      failed = true;
      until = qx_rdma_now_us() + wait;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

// ---- The receive side ----

int qx_poller_poll_rx_cq(qx_ctx* ctx, qx_worker* worker, int domain, void* rx_cq_table, int) {
  if (rx_cq_table == nullptr) {
    return 0;
  }
  qx_rx_cq_slot& slot = static_cast<qx_rx_cq_slot*>(rx_cq_table)[domain];
  for (uint32_t i = 0; i < slot.count && i < kQxRxCqSlotMax; ++i) {
    qx_cq* cq = slot.cqs[i];
    if (cq == nullptr || cq->transport == nullptr || cq->transport->ops == nullptr) {
      break;
    }
    if (cq->transport->ops->dispatch_rx_done != nullptr) {
      cq->transport->ops->dispatch_rx_done(ctx, worker, cq);
    }
  }
  return 0;
}

namespace {

// With no budget the application takes nothing, yet the transport's own
// messages must not wait behind its limit: an ATS ends a rendezvous send
// (a reply whose end is what brings the application below its limit) and
// an FC_SYNC a peer's colour. Each message queued now is looked at once:
// those are taken by their hooks, the others queued again behind what
// arrived meanwhile (the queue holds every receive request of the domain,
// so there is room). What finds no room is left in `out` for delivery;
// its count.
uint32_t TakeOwnMessages(qx_ctx* ctx, qx_worker* worker, qx_ring* ring, void** out, uint32_t room) {
  uint32_t left = qx_ring_count(ring);
  uint32_t stuck = 0;
  while (left > 0 && stuck < room) {
    constexpr uint32_t kBatch = 64;
    void* batch[kBatch];
    const uint32_t k = qx_ring_dequeue_burst(ring, batch, std::min(left, kBatch));
    if (k == 0) {
      break;
    }
    left -= k;
    for (uint32_t i = 0; i < k; ++i) {
      auto* wr = static_cast<qx_wr*>(batch[i]);
      const unsigned kind = wr->kind & 0xfu;
      if ((kind == kQxWrAts || kind == kQxMsgFcSync) &&
          qx_hook_run(QX_HOOK_TYPE_PRE_RECV_DONE, ctx, worker, wr) != QX_HOOK_NOT_HANDLED) {
        continue;
      }
      if (qx_ring_enqueue(ring, wr) != 0) {
        out[stuck++] = wr;
      }
    }
  }
  return stuck;
}

// The worker's receive gate (RdmaSetRecvGate).
struct RdmaGate {
  TcpRecvGate fn = nullptr;
  void* arg = nullptr;
  uint8_t service_type = 0;
  qx_worker* worker = nullptr;  // the one it serves: the first polled with it
  // Messages held back, per domain, in the order they came: new ones, and
  // data pulled for requests let in. Counted by endpoint.
  std::deque<qx_rdma_wr*> parked[kQxMaxDomains];
  std::deque<qx_rdma_wr*> parked_data[kQxMaxDomains];
  std::unordered_map<const qx_ep*, uint32_t> parked_of;
  std::unordered_map<const qx_ep*, uint32_t> parked_data_of;
  // Bytes let in and not delivered: rendezvous data pulled or being pulled,
  // and held messages. By descriptor, summed by endpoint and in all.
  struct Let {
    uint64_t conn;
    uint32_t bytes;
    uint64_t since_us;
  };
  std::unordered_map<const qx_wr*, Let> let;
  std::unordered_map<uint64_t, uint64_t> held_of;
  uint64_t held = 0;
  uint64_t last_sweep_us = 0;
  uint64_t parked_total = 0;
};
thread_local RdmaGate t_rgate;
thread_local bool t_rdma_gated_delivery = false;

// An entry whose data never came (its pull failed, its channel went) is
// forgotten after this long: it would count against its peer for good.
constexpr uint64_t kLetForgetUs = 10000000;

// The gate of the domain's service; without one, while messages it held
// back wait still, the record that lets them go on.
RdmaGate* GateOf(const qx_ctx* ctx, qx_worker* worker, int domain) {
  RdmaGate& g = t_rgate;
  const int d = domain % kQxMaxDomains;
  if (g.fn == nullptr) {
    return g.worker == worker && (!g.parked[d].empty() || !g.parked_data[d].empty()) ? &g : nullptr;
  }
  if (ctx->domains[d].service_type != g.service_type) {
    return nullptr;
  }
  if (g.worker == nullptr) {
    g.worker = worker;
  }
  return g.worker == worker ? &g : nullptr;
}

void LetIn(RdmaGate& g, const qx_wr* wr, uint64_t conn, uint32_t bytes) {
  auto [it, fresh] = g.let.try_emplace(wr, RdmaGate::Let{conn, bytes, qx_rdma_now_us()});
  if (!fresh) {
    return;
  }
  g.held_of[conn] += bytes;
  g.held += bytes;
}

void LetOut(RdmaGate& g, const qx_wr* wr) {
  auto it = g.let.find(wr);
  if (it == g.let.end()) {
    return;
  }
  auto h = g.held_of.find(it->second.conn);
  if (h != g.held_of.end()) {
    h->second -= std::min<uint64_t>(h->second, it->second.bytes);
    if (h->second == 0) {
      g.held_of.erase(h);
    }
  }
  g.held -= std::min<uint64_t>(g.held, it->second.bytes);
  g.let.erase(it);
}

void SweepLet(RdmaGate& g) {
  const uint64_t now = qx_rdma_now_us();
  if (now - g.last_sweep_us < 1000000) {
    return;
  }
  g.last_sweep_us = now;
  std::vector<const qx_wr*> old;
  for (const auto& [wr, l] : g.let) {
    if (now - l.since_us > kLetForgetUs) {
      old.push_back(wr);
    }
  }
  for (const qx_wr* wr : old) {
    LetOut(g, wr);
  }
}

uint64_t HeldOf(const RdmaGate& g, uint64_t conn) {
  auto it = g.held_of.find(conn);
  return it != g.held_of.end() ? it->second : 0;
}

// Whether the gate lets the message in now. The transport's own messages,
// data already being pulled for a request let in before, and those of a
// channel no longer connected (its drain waits for them) always pass.
bool GateAdmits(RdmaGate& g, qx_rdma_wr* wr) {
  const unsigned kind = wr->kind & 0xfu;
  qx_channel* ch = wr->channel;
  qx_ep* ep = ch != nullptr ? ch->ep : nullptr;
  if (kind == kQxWrAts || kind == kQxMsgFcSync || ep == nullptr) {
    return true;
  }
  if (g.fn == nullptr || ch->state.load(std::memory_order_relaxed) != kQxChStateConnected) {
    LetOut(g, wr);
    return true;
  }
  const uint64_t conn = ep->handle;
  if (kind == kQxWrRts) {
    if (g.let.count(wr) != 0) {
      return true;  // again after a failed post: it was let in
    }
    uint32_t bytes = 0;
    if (wr->data != nullptr && wr->length >= sizeof(qx_rndv_rts)) {
      bytes = static_cast<const qx_rndv_rts*>(wr->data)->length;
    }
    if (!g.fn(g.arg, conn, 0, false, TcpHeld{HeldOf(g, conn), g.held})) {
      return false;
    }
    LetIn(g, wr, conn, bytes);
    return true;
  }
  auto it = g.let.find(wr);
  const uint32_t bytes = it != g.let.end() ? it->second.bytes : wr->length;
  if (!g.fn(g.arg, conn, bytes, true, TcpHeld{HeldOf(g, conn), g.held})) {
    return false;
  }
  LetOut(g, wr);
  return true;
}

// Data pulled for a request the gate let in: it never waits behind the
// peer's requests held back since, which came after its own.
bool IsData(const qx_rdma_wr* wr) { return (wr->kind & 0xfu) == kQxWrRndvData; }

void Park(RdmaGate& g, int domain, qx_rdma_wr* wr) {
  const bool data = IsData(wr);
  (data ? g.parked_data : g.parked)[domain].push_back(wr);
  ++g.parked_of[wr->channel->ep];
  if (data) {
    ++g.parked_data_of[wr->channel->ep];
  }
  ++g.parked_total;
  // What waits holds its buffer: it counts as held. A rendezvous request
  // holds only its header until it is let in.
  if ((wr->kind & 0xfu) != kQxWrRts) {
    LetIn(g, wr, wr->channel->ep->handle, wr->length);
  }
}

void Drop(std::unordered_map<const qx_ep*, uint32_t>& of, const qx_ep* ep) {
  auto it = of.find(ep);
  if (it != of.end() && --it->second == 0) {
    of.erase(it);
  }
}

void Unpark(RdmaGate& g, const qx_rdma_wr* wr) {
  Drop(g.parked_of, wr->channel->ep);
  if (IsData(wr)) {
    Drop(g.parked_data_of, wr->channel->ep);
  }
  --g.parked_total;
}

// Takes up to `limit` messages for delivery: first those held back, again
// in their order (pulled data first), then new ones. An endpoint held back
// in this pass, or with messages still held, has its later ones held
// behind them; its pulled data waits only behind its own pulled data.
uint32_t TakeGated(RdmaGate& g, qx_ring* ring, int domain, void** out, uint32_t limit) {
  SweepLet(g);
  uint32_t n = 0;
  thread_local std::vector<const qx_ep*> refused;       // any of its messages
  thread_local std::vector<const qx_ep*> refused_data;  // its pulled data
  refused.clear();
  refused_data.clear();
  auto in = [](const std::vector<const qx_ep*>& v, const qx_ep* ep) {
    return std::find(v.begin(), v.end(), ep) != v.end();
  };
  auto refuse = [&](const qx_rdma_wr* wr) {
    const qx_ep* ep = wr->channel->ep;
    if (!in(refused, ep)) {
      refused.push_back(ep);
    }
    if (IsData(wr) && !in(refused_data, ep)) {
      refused_data.push_back(ep);
    }
  };
  for (std::deque<qx_rdma_wr*>* q : {&g.parked_data[domain], &g.parked[domain]}) {
    const bool data = q == &g.parked_data[domain];
    for (size_t left = q->size(); left > 0; --left) {
      qx_rdma_wr* wr = q->front();
      q->pop_front();
      const qx_ep* ep = wr->channel->ep;
      // A request waits while data of its peer, pulled for earlier ones,
      // still does.
      const bool behind = data ? in(refused_data, ep) : in(refused, ep) || g.parked_data_of.count(ep) != 0;
      if (n < limit && !behind) {
        if (GateAdmits(g, wr)) {
          Unpark(g, wr);
          out[n++] = wr;
          continue;
        }
        refuse(wr);
      }
      q->push_back(wr);  // the whole queue turns: its order stays
    }
  }
  // Behind held messages the queue is looked at further than the budget,
  // so that another endpoint's message is not kept behind them.
  constexpr uint32_t kLookMax = 256;
  uint32_t looked = 0;
  while (n < limit && looked < kLookMax) {
    void* batch[64];
    const uint32_t k = qx_ring_dequeue_burst(ring, batch, std::min<uint32_t>(limit - n, 64));
    if (k == 0) {
      break;
    }
    looked += k;
    for (uint32_t i = 0; i < k; ++i) {
      auto* wr = static_cast<qx_rdma_wr*>(batch[i]);
      qx_ep* ep = wr->channel != nullptr ? wr->channel->ep : nullptr;
      const unsigned kind = wr->kind & 0xfu;
      if (kind == kQxWrAts || kind == kQxMsgFcSync || ep == nullptr) {
        out[n++] = wr;
        continue;
      }
      const bool behind = IsData(wr) ? in(refused_data, ep) || g.parked_data_of.count(ep) != 0
                                     : in(refused, ep) || g.parked_of.count(ep) != 0;
      if (!behind && GateAdmits(g, wr)) {
        out[n++] = wr;
        continue;
      }
      if (!behind) {
        refuse(wr);
      }
      Park(g, domain, wr);
    }
  }
  return n;
}

}  // namespace

int qx_poller_process_rx_done(qx_ctx* ctx, qx_worker* worker, int domain, void* owner, int budget) {
  if (owner != worker) {
    QX_LOG(kQxLogError, "process_rx_done Poller was scheduled on a Wrong worker(0x%lx, arg 0x%lx).\n",
           reinterpret_cast<unsigned long>(worker), reinterpret_cast<unsigned long>(owner));
    return 0;
  }
  qx_ring* ring = worker->rx_event_ring[domain];
  if (ring == nullptr) {
    return 0;
  }
  constexpr int kMsgs = 64;
  constexpr int kSlots = 128;
  void* taken[kMsgs];
  uint32_t n = 0;
  RdmaGate* gate = GateOf(ctx, worker, domain);
  if (budget <= 0) {
    n = TakeOwnMessages(ctx, worker, ring, taken, kMsgs);
    if (n == 0) {
      return 0;
    }
  } else if (gate != nullptr) {
    n = TakeGated(*gate, ring, domain, taken, static_cast<uint32_t>(std::min(budget, kMsgs)));
  } else {
    n = qx_ring_dequeue_burst(ring, taken, static_cast<uint32_t>(std::min(budget, kMsgs)));
  }
  iovec iov[kSlots];
  BufVectorT vecs[kMsgs];
  int msgs = 0;
  int used = 0;
  int delivered = 0;
  qx_channel* batch_ch = nullptr;
  uint8_t priority = ctx->domains[domain].priority;
  auto deliver = [&] {
    if (msgs == 0) {
      return;
    }
    worker->stat_rx.fetch_add(static_cast<uint64_t>(msgs), std::memory_order_relaxed);
    qx_ep* ep = batch_ch != nullptr ? batch_ch->ep : nullptr;
    QxRecvCallback cb = ep != nullptr && ep->recv_cb != nullptr ? ep->recv_cb[worker->id].load() : nullptr;
    if (cb != nullptr) {
      const bool was_gated = t_rdma_gated_delivery;
      t_rdma_gated_delivery = gate != nullptr && gate->fn != nullptr;
      cb(ep->handle, worker->id, priority, vecs, msgs, ep->rx_ctx != nullptr ? ep->rx_ctx[worker->id].load() : nullptr);
      t_rdma_gated_delivery = was_gated;
    }
    delivered += msgs;
    msgs = 0;
    used = 0;
  };
  for (uint32_t i = 0; i < n; ++i) {
    auto* wr = static_cast<qx_rdma_wr*>(taken[i]);
    if (qx_hook_run(QX_HOOK_TYPE_PRE_RECV_DONE, ctx, worker, wr) != QX_HOOK_NOT_HANDLED) {
      // A request let in whose data is not being pulled (dropped, or its
      // channel down) holds nothing any more.
      if (gate != nullptr && (wr->kind & 0xfu) == kQxWrRts && !qx_rndv_pulling(worker, wr)) {
        LetOut(*gate, wr);
      }
      continue;
    }
    int need = wr->length != 0 ? 2 : 1;
    if (wr->channel != batch_ch || kSlots - used < need) {
      deliver();
    }
    batch_ch = wr->channel;
    vecs[msgs] = BufVectorT{&iov[used], need};
    iov[used++] = iovec{wr->meta, wr->hdr_len};
    if (need == 2) {
      iov[used++] = iovec{wr->data, wr->length};
    }
    ++msgs;
    qx_hook_run(QX_HOOK_TYPE_POST_RECV_DONE, ctx, worker, wr);
  }
  deliver();
  return delivered;
}

int qx_rdma_rx_complete(qx_ctx* ctx, rx_info* rx, qx_channel* ch, uint16_t worker_id, const ibv_wc& wc) {
  auto* wr = reinterpret_cast<qx_rdma_wr*>(wc.wr_id);
  QxOwnerAdd(rx->completed_total, 1);
  if (wc.status != IBV_WC_SUCCESS) {
    QX_RDMA_CH_LOG(ch, kQxLogError, "ch 0x%lx rx_done with wrong status %d, opcode %d.\n",
                   reinterpret_cast<unsigned long>(ch), static_cast<int>(wc.status), static_cast<int>(wc.opcode));
    return_wr(rx, 1, &wr);
    return -1;
  }
  if (wc.opcode != IBV_WC_RECV && wc.opcode != IBV_WC_RECV_RDMA_WITH_IMM) {
    QX_RDMA_CH_LOG(ch, kQxLogWarn, "ch 0x%lx rx_done wc opcode %d not recognized.\n",
                   reinterpret_cast<unsigned long>(ch), static_cast<int>(wc.opcode));
    return_wr(rx, 1, &wr);
    return -1;
  }
  if (!qx_rdma_decode_recv(ctx, wr, wc.opcode, wc.byte_len, wc.imm_data)) {
    QX_RDMA_CH_LOG(ch, kQxLogError, "ch 0x%lx rx_done byte len %u below the header slot %u.\n",
                   reinterpret_cast<unsigned long>(ch), wc.byte_len, qx_rdma_hdr_slot(ctx));
    return_wr(rx, 1, &wr);
    return -1;
  }
  if (worker_id >= ctx->worker_num) {
    QX_RDMA_CH_LOG(ch, kQxLogError, "ch 0x%lx rx_done for worker %d beyond %d workers.\n",
                   reinterpret_cast<unsigned long>(ch), worker_id, ctx->worker_num);
    return_wr(rx, 1, &wr);
    return -1;
  }
  wr->channel = ch;
  wr->worker = static_cast<uint8_t>(worker_id);
  int d = (wr->kind >> 4) % kQxMaxDomains;
  qx_worker* w = &ctx->workers[worker_id];
  qx_ep* ep = ch != nullptr ? ch->ep : nullptr;
  w->domain_stat[d].received.fetch_add(1, std::memory_order_relaxed);
  if (ep != nullptr && ep->stats[d] != nullptr) {
    ep->stats[d][worker_id].received.fetch_add(1, std::memory_order_relaxed);
  }
  rx->received.fetch_add(1, std::memory_order_relaxed);
  qx_ring* ring = w->rx_event_ring[d];
  if (ring == nullptr || qx_ring_enqueue(ring, wr) != 0) {
    QX_RDMA_CH_LOG(ch, kQxLogError, "ch 0x%lx worker %d rx queue is full.\n", reinterpret_cast<unsigned long>(ch),
                   worker_id);
    w->domain_stat[d].received.fetch_sub(1, std::memory_order_relaxed);
    if (ep != nullptr && ep->stats[d] != nullptr) {
      ep->stats[d][worker_id].received.fetch_sub(1, std::memory_order_relaxed);
    }
    rx->received.fetch_sub(1, std::memory_order_relaxed);
    return_wr(rx, 1, &wr);
    return -1;
  }
  return 0;
}

int qx_rdma_poll_rx_cq(qx_ctx* ctx, qx_rdma_cq* cq, void* arg, qx_rdma_rx_resolve_fn resolve) {
  constexpr int kBatch = 64;
  constexpr int kMax = 256;
  ibv_wc wc[kBatch];
  int handled = 0;
  int n = 0;
  do {
    n = qxv().poll_cq(cq->cq, kBatch, wc);
    for (int i = 0; i < n; ++i) {
      rx_info* rx = nullptr;
      qx_channel* ch = nullptr;
      uint16_t worker_id = 0;
      if (!resolve(ctx, arg, wc[i], &rx, &ch, &worker_id) || rx == nullptr) {
        continue;
      }
      qx_rdma_rx_complete(ctx, rx, ch, worker_id, wc[i]);
    }
    handled += n > 0 ? n : 0;
  } while (n == kBatch && handled < kMax);
  return handled;
}

// ---- Refill ----

int qx_poller_refill_rx_buffer(qx_ctx* ctx, qx_worker* worker, int domain, void* refill_poller, int budget) {
  auto* refill = static_cast<qx_refill_ctx*>(refill_poller);
  if (refill == nullptr) {
    return 0;
  }
  if (refill->detached.exchange(0, std::memory_order_acq_rel) != 0 && refill->slowpath != nullptr) {
    refill->slowpath(ctx, worker, domain, refill, budget);
  }
  qx_ring* ring = refill->rings[domain];
  if (ring == nullptr) {
    return 0;
  }
  void* chs[4];
  uint32_t n = qx_ring_dequeue_burst(ring, chs, 4);
  for (uint32_t i = 0; i < n; ++i) {
    auto* ch = static_cast<qx_channel*>(chs[i]);
    const qx_transport_ops* ops = ch->transport != nullptr ? ch->transport->ops : nullptr;
    if (ops != nullptr && ops->refill_rx_buffer != nullptr) {
      ops->refill_rx_buffer(ctx, refill, ch);
    }
  }
  if (n != 0 && qx_ring_enqueue_bulk(ring, chs, n) == 0) {
    QX_LOG(kQxLogError, "channels failed to return to refill poller, channels num %d, num %d.\n",
           static_cast<int>(qx_ring_count(ring)), static_cast<int>(n));
  }
  // No work of its own: the receives it posts again stand for messages the
  // receive poller counted. Counting the channels it looked at made every
  // poll of an RDMA worker count work, so an idle worker never slept
  // (QUARNODE_IO_IDLE_SLEEP_US) and each poll lost budget to it.
  return 0;
}

int qx_poller_refill_rx_buffer_slowpath(qx_ctx* ctx, qx_worker*, int, void* refill_poller, int) {
  auto* refill = static_cast<qx_refill_ctx*>(refill_poller);
  for (int d = 0; d < ctx->domain_num && d < kQxMaxDomains; ++d) {
    qx_ring* ring = refill->rings[d];
    if (ring == nullptr) {
      continue;
    }
    uint32_t left = qx_ring_count(ring);
    while (left > 0) {
      void* chs[4];
      uint32_t k = qx_ring_dequeue_burst(ring, chs, std::min<uint32_t>(left, 4));
      if (k == 0) {
        break;
      }
      for (uint32_t i = 0; i < k; ++i) {
        auto* ch = static_cast<qx_channel*>(chs[i]);
        if ((ch->flags.load(std::memory_order_acquire) & qx_channel::kRefillDetached) != 0) {
          ch->refill_poller = nullptr;
          continue;
        }
        if (qx_ring_enqueue(ring, ch) != 0) {
          QX_LOG(kQxLogError, "channel %p failed to re-attach to refill poller, channel num %d.\n",
                 static_cast<void*>(ch), static_cast<int>(qx_ring_count(ring)));
        }
      }
      left = k >= left ? 0 : left - k;
    }
  }
  return 0;
}

// ---- The core's rows ----

namespace {

uint32_t CoreGetFreeWr(void* pool, uint32_t n, qx_wr** out) {
  auto** wrs = reinterpret_cast<qx_rdma_wr**>(out);
  return get_free_wr(static_cast<rx_info*>(pool), n, wrs);
}
void CoreReturnWr(void* pool, uint32_t n, qx_wr** wrs) {
  return_wr(static_cast<rx_info*>(pool), n, reinterpret_cast<qx_rdma_wr**>(wrs));
}
// Back in a worker's queue: the reverse of qx_rdma_rx_taken.
void CoreRequeued(void* pool) {
  auto* rx = static_cast<rx_info*>(pool);
  rx->app_hold.fetch_sub(1, std::memory_order_relaxed);
  rx->received.fetch_add(1, std::memory_order_relaxed);
}
uint32_t CoreKey(qx_ctx* ctx, uint64_t addr, uint64_t len, int device, int transport, int remote) {
  return get_mr_key_by_range(ctx, addr, len, device, transport, remote);
}
int CoreSgl(qx_ctx* ctx, ibv_sge* out, const iovec* iovs, int count, int device, int transport, int remote) {
  // The caller has room for two entries per vector.
  return get_sgl_from_iovs(ctx, out, 2 * count, iovs, count, device, transport, remote);
}

}  // namespace

void qx_rdma_install_pollers() {
  QxCoreTable t = qx_core();
  t.refill_rx_buffer = &qx_poller_refill_rx_buffer;
  t.refill_rx_buffer_slowpath = &qx_poller_refill_rx_buffer_slowpath;
  t.poll_tx_cq = &qx_poller_poll_tx_cq;
  t.process_tx_done = &qx_poller_process_tx_done;
  t.poll_rx_cq = &qx_poller_poll_rx_cq;
  t.process_rx_done = &qx_poller_process_rx_done;
  t.pending_add = &qx_rdma_pending_add;
  t.get_free_wr = &CoreGetFreeWr;
  t.return_wr = &CoreReturnWr;
  t.wr_pool_requeued = &CoreRequeued;
  t.get_mr_key_by_range = &CoreKey;
  t.get_sgl_from_iovs = &CoreSgl;
  t.query_qp_state = &query_qp_state;
  qx_install_core(&t);
}

void RdmaSetRecvGate(uint8_t service_type, TcpRecvGate gate, void* arg) {
  RdmaGate& g = t_rgate;
  g.fn = gate;
  g.arg = arg;
  g.service_type = service_type;
  if (g.parked_total == 0) {
    // Nothing waits: the next worker polled with it is the one it serves.
    g.worker = nullptr;
    g.parked_of.clear();
    g.parked_data_of.clear();
  }
  if (gate == nullptr) {
    // What it held back goes on ungated at the next polls; nothing counts.
    g.let.clear();
    g.held_of.clear();
    g.held = 0;
  }
}

uint64_t RdmaGateHeldBytes() { return t_rgate.fn != nullptr ? t_rgate.held : 0; }

uint64_t RdmaGateParked() { return t_rgate.parked_total; }

bool RdmaGatedDelivery() { return t_rdma_gated_delivery; }

}  // namespace zelbo::tolm::network::transport
