// The XRC transport: XRC domains, per-worker shared receive queues, channels
// of a send and a receive queue pair, their handshake and state machine,
// sends addressed to the peer worker's queue and the receive lookup.
#include "network/transport/rdma_xrc_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "network/transport/base/ring.h"
#include "network/transport/base/spin_guard.h"
#include "network/transport/door.h"
#include "network/transport/hook.h"
#include "network/transport/load_balancer.h"
#include "network/transport/lpt_timer.h"
#include "network/transport/rcu.h"
#include "network/transport/rndv.h"
#include "network/transport/scheduler.h"

namespace zelbo::tolm::network::transport {

namespace {

// Upper bound of receive requests that one shared receive queue can hold at a time. HookWorkerInit
// creates each queue with it, whatever depth init_rdma_rx_info is given for the record pool.
constexpr int kSrqWr = 4096;
// These tags go into the channel's kind field. A queue-pair channel and a shared receive queue
// channel are both passed around as qx_channel, so HookRx, XRndvQp and xrc_query_channel test the
// tag before they treat one as the other.
constexpr uint8_t kKindXrc = 0;
constexpr uint8_t kKindSrq = 1;
// The handshake payload without its queue numbers: connection data (40),
// MTU, a zero word, the worker count, and a zero word after the numbers.
constexpr size_t kXrcNegoFixedLen = 56;

qx_xrc_channel* Xc(qx_channel* ch) { return static_cast<qx_xrc_channel*>(ch); }
unsigned long XHex(const void* p) { return reinterpret_cast<unsigned long>(p); }

qx_xrc_dev* XDev(qx_ctx* ctx, int device) {
  return static_cast<qx_xrc_dev*>(qx_rdma_dev_of(ctx, device, kQxTransportXrc));
}

qx_xrc_worker* XWorker(qx_worker* w) { return static_cast<qx_xrc_worker*>(w->priv[0]); }

// Finds the receive queue channel of one worker for a device and domain, or null when the worker
// has no XRC state or an index is out of range. The slot is 4 * device + domain, so device 1 with
// domain 2 is slot 6. HookWorkerInit, HookWorkerDestroy and HookFillWr compute the same index by
// hand, and the formula has to stay equal in all of them.
qx_xrc_srq_channel* SrqOf(qx_ctx* ctx, qx_worker* w, int device, int domain) {
  qx_xrc_worker* xw = w != nullptr ? XWorker(w) : nullptr;
  if (xw == nullptr || device < 0 || device >= kQxMaxDevices || domain < 0 || domain >= kQxMaxDomains) {
    return nullptr;
  }
  (void)ctx;
  return xw->srq_chan[4 * device + domain];
}

// An endpoint without a listener was opened from this side. XBuild uses this to let only one of
// the two sides open the handshake.
bool XIsClient(const qx_ep* ep) { return ep->listener == nullptr; }

// Control code runs under the exclusive side of the control lock; the slow
// verbs calls let others in. Tests that drive the transport without the
// door hold no lock, and then nothing is released.
bool g_locked_calls = true;

// Between this call and Relock other control code can run and change or destroy the channel at
// hand, so whatever was read before has to be checked again afterwards, as XBuild does after
// MakeQps.
void Unlock() {
  if (g_locked_calls) {
    rpc_write_unlock();
  }
}
void Relock() {
  if (g_locked_calls) {
    rpc_write_lock();
  }
}

// The entries themselves are left in place: lookups scan only the first `count` of them, so with a
// count of 0 the old ones can no longer be reached.
void CacheFlush(qx_xrc_cache* c) {
  c->count = 0;
  c->victim = 0;
}

// ---- Queue pairs ----

int ModifyXrcQp(ibv_qp* qp, ibv_qp_attr* a, int mask) { return qxv().modify_qp(qp, a, mask); }

int InitOne(qx_xrc_channel* ch, ibv_qp* qp, qx_xrc_dev* dev) {
  ibv_qp_attr a{};
  int ret = qx_rdma_qp_to_init(qp, dev, &a);
  if (ret != 0) {
    NetLogRedirect("_init_xrc_qp", __FILE__, __LINE__, kQxLogError,
                   "ch 0x%lx failed to modify QP(0x%lx) to INIT, ret %d, errno %d, para: qp_state %d, pkey_index %d, "
                   "port_num %d, qp_access_flags %d, state %d.\n",
                   XHex(ch), XHex(qp), ret, errno, IBV_QPS_INIT, 0, static_cast<int>(dev->ib_port), a.qp_access_flags,
                   query_qp_state(qp));
  }
  return ret;
}

// Missing queue pairs are skipped, so this also works on a half-built channel. When the send pair
// cannot be reset, the function returns before it touches the receive pair. There is no result,
// only the log.
void ResetXrcQps(qx_xrc_channel* ch) {
  ibv_qp_attr a{};
  a.qp_state = IBV_QPS_RESET;
  if (ch->qp != nullptr && ModifyXrcQp(ch->qp, &a, IBV_QP_STATE) != 0) {
    QX_LOG(kQxLogError, "ch 0x%lx failed to modify send QP(0x%lx) to RESET, ret %d, errno %d, qp state %d.\n", XHex(ch),
           XHex(ch->qp), -1, errno, query_qp_state(ch->qp));
    return;
  }
  if (ch->qp2 != nullptr && ModifyXrcQp(ch->qp2, &a, IBV_QP_STATE) != 0) {
    QX_LOG(kQxLogError, "ch 0x%lx failed to modify recv QP(0x%lx) to RESET, ret %d, errno %d, qp state %d.\n", XHex(ch),
           XHex(ch->qp2), -1, errno, query_qp_state(ch->qp2));
  }
}

// Moves both queue pairs to INIT, and the device-wide turn counter alternates which goes first:
// turn 0 takes the send pair first, turn 1 the receive pair, turn 2 the send pair again. It is all
// or nothing: if either move fails, both are put back to RESET and the caller gets
// kQxErrConnectQp.
int InitXrcQps(qx_xrc_channel* ch, qx_xrc_dev* dev) {
  uint32_t turn = dev->qp_init_turn.fetch_add(1);
  ibv_qp* first = (turn & 1u) != 0 ? ch->qp2 : ch->qp;
  ibv_qp* second = (turn & 1u) != 0 ? ch->qp : ch->qp2;
  if (InitOne(ch, first, dev) != 0 || InitOne(ch, second, dev) != 0) {
    ResetXrcQps(ch);
    return kQxErrConnectQp;
  }
  return 0;
}

// The pointers are cleared while the lock is still held, so code that runs during the slow destroy
// calls finds a channel without queue pairs and not handles that are about to die. A failed
// destroy is only logged, since the channel no longer holds the handle.
void DestroyXrcQps(qx_xrc_channel* ch) {
  ibv_qp* send = ch->qp;
  ibv_qp* recv = ch->qp2;
  ch->qp = nullptr;
  ch->qp2 = nullptr;
  Unlock();
  if (send != nullptr) {
    int ret = qxv().destroy_qp(send);
    if (ret != 0) {
      QX_LOG(kQxLogWarn, "channel 0x%lx destroy send_qp failed, ret %d, errno %d", XHex(ch), ret, errno);
    }
  }
  if (recv != nullptr) {
    int ret = qxv().destroy_qp(recv);
    if (ret != 0) {
      QX_LOG(kQxLogWarn, "channel 0x%lx destroy recv_qp failed, ret %d, errno %d", XHex(ch), ret, errno);
    }
  }
  Relock();
}

// Brings the receive pair to RTR and RTS, then the send pair to RTR and RTS, with the peer's data
// that the handshake left in ch->remote. The first failure returns at once and leaves the pairs in
// whatever states they reached; qx_rdma_xrc_process_msg then marks the channel as failed.
int ConnectXrcQps(qx_ctx* ctx, qx_xrc_channel* ch, qx_xrc_dev* dev) {
  ibv_qp_attr a{};
  int ret = qx_rdma_qp_to_rtr(ctx, dev, ch, ch->qp2, &a);
  if (ret != 0) {
    QX_LOG(kQxLogError,
           "ch 0x%lx failed to modify recv QP(0x%lx) to RTR, qp state %d, ret %d, errno %d, para: dest_qp_num %d "
           "rq_psn %d, dlid %d, port_num %d sgid_idx %d.\n",
           XHex(ch), XHex(ch->qp2), query_qp_state(ch->qp2), ret, errno, static_cast<int>(a.dest_qp_num),
           static_cast<int>(a.rq_psn), a.ah_attr.dlid, a.ah_attr.port_num, a.ah_attr.grh.sgid_index);
    return ret;
  }
  ibv_qp_attr r{};
  r.qp_state = IBV_QPS_RTS;
  // Verbs counts this as 4.096 us * 2^timeout, so 14 gives about 67 ms before an unanswered packet
  // is sent again.
  r.timeout = 14;
  // The start number of the receive pair travels in the `zero` field of the connection data. The
  // other side uses the same field of its peer's data as the rq_psn of its send pair, so the two
  // uses have to change together.
  std::memcpy(&r.sq_psn, ch->local.zero, sizeof(r.sq_psn));
  ret = ModifyXrcQp(ch->qp2, &r, IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_SQ_PSN);
  if (ret != 0) {
    QX_LOG(kQxLogError,
           "ch 0x%lx failed to modify recv QP(0x%lx) to RTS, qp state %d, ret %d, errno %d, para:timeout %d, sq_psn "
           "%d.\n",
           XHex(ch), XHex(ch->qp2), query_qp_state(ch->qp2), ret, errno, 14, static_cast<int>(r.sq_psn));
    return ret;
  }
  ibv_qp_attr s{};
  s.qp_state = IBV_QPS_RTR;
  s.path_mtu = static_cast<ibv_mtu>(ch->mtu);
  // The pairs are crossed: this side's send pair talks to the peer's receive pair, whose number is
  // the second one in the connection data (see the qx_rdma_local_conn call in XBuild).
  s.dest_qp_num = ch->remote.qpn2;
  std::memcpy(&s.rq_psn, ch->remote.zero, sizeof(s.rq_psn));
  // The address was filled in by the move of the receive pair to RTR above, so that step has to
  // come first; both pairs then use the same path to the peer.
  s.ah_attr = a.ah_attr;
  // The mask has no max_dest_rd_atomic and no min_rnr_timer: an XRC send pair only starts requests
  // and never answers them, so it does not take the responder's attributes.
  ret = ModifyXrcQp(ch->qp, &s, IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_DEST_QPN | IBV_QP_RQ_PSN);
  if (ret != 0) {
    QX_LOG(kQxLogError,
           "ch 0x%lx failed to modify send QP(0x%lx) to RTR, qp state %d, ret %d, errno %d, para: dest_qp_num %d, "
           "path_mtu %d rq_psn %d, dlid %d, sl %d, port_num %d.\n",
           XHex(ch), XHex(ch->qp), query_qp_state(ch->qp), ret, errno, static_cast<int>(s.dest_qp_num),
           static_cast<int>(s.path_mtu), static_cast<int>(s.rq_psn), s.ah_attr.dlid, s.ah_attr.sl, s.ah_attr.port_num);
    return ret;
  }
  ibv_qp_attr t{};
  ret = qx_rdma_qp_to_rts(ch->qp, ch->local.psn, &t);
  if (ret != 0) {
    QX_LOG(kQxLogError,
           "ch 0x%lx failed to modify send QP(0x%lx) to RTS, qp state %d, ret %d, errno %d, para: timeout %d, "
           "retry_cnt %d rnr_retry %d sq_psn %d, max_rd_atomic %d.\n",
           XHex(ch), XHex(ch->qp), query_qp_state(ch->qp), ret, errno, 14, 7, 7, static_cast<int>(t.sq_psn), 16);
  }
  return ret;
}

// ---- Channel life ----

void XDetachTx(qx_xrc_channel* ch) {
  qx_ctx* ctx = ch->ctx;
  if (ch->tx_cq != nullptr && ctx->sched_policy != nullptr && ctx->sched_policy->detach_txq != nullptr) {
    qx_rdma_cq_released(ch->tx_cq);
    ctx->sched_policy->detach_txq(ctx, ch);
  }
}

// Last step of a channel's life, run as a postponed callback from XUnlinkAndFree. By then the
// channel is off its endpoint's list, and nothing may use the pointer after the delete at the end.
void FreeXrcChannel(void* arg) {
  auto* ch = static_cast<qx_xrc_channel*>(arg);
  qx_ctx* ctx = ch->ctx;
  QX_LOG(kQxLogInfo, "totally free xrc channel 0x%lx\n", XHex(ch));
  DestroyXrcQps(ch);
  // Attached still when it was destroyed after it closed, or before it
  // connected.
  XDetachTx(ch);
  if (ctx->lb != nullptr && ctx->lb->attach_channel != nullptr) {
    ctx->lb->attach_channel(ctx, ch, 0);
  }
  delete ch;
}

// Takes a channel out of use and leaves the delete to a postponed callback, so a poll pass or send
// that already holds the pointer can finish with it. The caller must not touch the channel
// afterwards.
void XUnlinkAndFree(qx_xrc_channel* ch) {
  qx_ctx* ctx = ch->ctx;
  for (int w = 0; w < ctx->worker_num; ++w) {
    if (qx_xrc_worker* xw = XWorker(&ctx->workers[w])) {
      // Each worker caches channel pointers by queue pair number. The raised generation makes it
      // flush that cache at its next xrc_find_channel call; the release order here pairs with the
      // acquire load there.
      xw->cache_gen.fetch_add(1, std::memory_order_release);
    }
  }
  qx_ep_remove_channel(ch->ep, ch);
  qx_rdma_postpone(ch, &FreeXrcChannel);
}

// Makes the queue pairs (with the lock released) and registers the
// channel; false leaves the channel without them.
bool MakeQps(qx_ctx* ctx, qx_xrc_channel* ch, qx_xrc_dev* dev) {
  const qx_sched_policy* p = ctx->sched_policy;
  // The send completion queue has to be attached before anything else, because the attributes of
  // the send pair below name it.
  if (p == nullptr || p->attach_txq == nullptr || p->attach_txq(ctx, ch) != 0 || ch->tx_cq == nullptr) {
    NetLogRedirect("create_xrc_channel", __FILE__, __LINE__, kQxLogError,
                   "ch 0x%lx failed to attach rdma xrc channel to tx CQ.\n", XHex(ch));
    return false;
  }
  ibv_qp_init_attr_ex r{};
  // The receive pair gets neither a protection domain nor a completion queue. It belongs to the
  // XRC domain, and what arrives on it lands in the shared receive queue that the sender names,
  // with the completion on that queue's own completion queue.
  r.qp_type = IBV_QPT_XRC_RECV;
  r.comp_mask = IBV_QP_INIT_ATTR_XRCD;
  r.xrcd = dev->xrcd;
  ibv_qp_init_attr_ex s{};
  s.qp_type = IBV_QPT_XRC_SEND;
  s.comp_mask = IBV_QP_INIT_ATTR_PD;
  s.pd = dev->pd;
  s.send_cq = static_cast<qx_rdma_cq*>(ch->tx_cq)->cq;
  s.cap.max_send_wr = ctx->sq_depth;
  s.cap.max_send_sge = ctx->max_send_sge;
  auto start = qx_rdma_now_us();
  // Marks the span in which the lock is open. A destroy that arrives meanwhile sees the flag in
  // XDestroyInInit and leaves the freeing to XBuild. The flag is set before the lock is released
  // and cleared only after it is held again.
  ch->flags.fetch_or(kQxChBuilding);
  Unlock();
  ibv_qp* recv = qxv().create_qp_ex(dev->ib_ctx, &r);
  // errno is saved right after each create call, since the second call and taking the lock back
  // can overwrite it before the message is logged.
  int recv_err = errno;
  ibv_qp* send = recv != nullptr ? qxv().create_qp_ex(dev->ib_ctx, &s) : nullptr;
  int send_err = errno;
  Relock();
  ch->flags.fetch_and(~kQxChBuilding);
  // Both results are stored even if one is null, so that after a failure the caller's
  // DestroyXrcQps finds and destroys the pair that was made.
  ch->qp = send;
  ch->qp2 = recv;
  if (send != nullptr) {
    ch->tx_qpn.store(send->qp_num, std::memory_order_relaxed);
  }
  if (recv == nullptr || send == nullptr) {
    if (recv == nullptr) {
      NetLogRedirect("create_xrc_qp", __FILE__, __LINE__, kQxLogError,
                     "ch 0x%lx couldn't create recv QP errno %d, para: type %d comp_mask %d xrcd 0x%lx.\n", XHex(ch),
                     recv_err, static_cast<int>(r.qp_type), static_cast<int>(r.comp_mask), XHex(r.xrcd));
    } else {
      NetLogRedirect("create_xrc_qp", __FILE__, __LINE__, kQxLogError,
                     "ch 0x%lx couldn't create send QP errno %d, para: type %d, cq 0x%lx, max_send_wr %d "
                     "max_send_sge %d, comp_mask %d, pd 0x%lx.\n",
                     XHex(ch), send_err, static_cast<int>(s.qp_type), XHex(s.send_cq),
                     static_cast<int>(s.cap.max_send_wr), static_cast<int>(s.cap.max_send_sge),
                     static_cast<int>(s.comp_mask), XHex(s.pd));
    }
    ch->flags.fetch_or(kQxChInitFailed);
    QX_LOG(kQxLogError, "ch 0x%lx domain id %d Failed to create IBV QP.\n", XHex(ch), ch->domain_id);
    return false;
  }
  QX_LOG(kQxLogInfo, "ch 0x%lx create send QP max_send_wr %d, max_send_sge %d.\n", XHex(ch),
         static_cast<int>(s.cap.max_send_wr), static_cast<int>(s.cap.max_send_sge));
  QX_LOG(kQxLogInfo, "ch 0x%lx create xrc recv qpn %d send qpn %d cost %llu us.\n", XHex(ch),
         static_cast<int>(recv->qp_num), static_cast<int>(send->qp_num),
         static_cast<unsigned long long>(qx_rdma_now_us() - start));
  if (InitXrcQps(ch, dev) != 0) {
    ch->flags.fetch_or(kQxChInitFailed);
    QX_LOG(kQxLogError, "ch 0x%lx domain id %d Failed to init IBV QP.\n", XHex(ch), ch->domain_id);
    return false;
  }
  // The device fills the upper 32 bits and the receive pair's number the lower ones: device 1 with
  // number 0x2a gives 0x10000002a. Numbers are unique only within a device. xrc_find_channel
  // builds the same key from a completion, so both places must agree.
  uint64_t key = (static_cast<uint64_t>(ch->device) << 32) | recv->qp_num;
  if (ch->ep->ch_reg == nullptr || qx_gen_table_insert(ch->ep->ch_reg, key, ch) != 0) {
    return false;
  }
  return true;
}

// Makes the channel ready for the handshake: creates the queue pairs if there are none, brings
// them to INIT if needed and, on the client side, sends the connection message. It is also the
// path for building a channel again, in which case the existing pairs are kept. A device with a
// fatal error or a channel flagged kQxChNoNego is left as it is.
void XBuild(qx_xrc_channel* ch) {
  qx_ctx* ctx = ch->ctx;
  auto* rs = static_cast<qx_rdma_slot*>(ctx->devices[ch->device].priv);
  if ((rs != nullptr && (rs->flags.load() & kQxDevFatal) != 0) || (ch->flags.load() & kQxChNoNego) != 0) {
    return;
  }
  qx_xrc_dev* dev = XDev(ctx, ch->device);
  if (dev == nullptr) {
    return;
  }
  if (ch->qp == nullptr) {
    bool ok = MakeQps(ctx, ch, dev);
    // Taking the lock back: the channel may have been destroyed meanwhile.
    if ((ch->flags.load() & kQxChDestroying) != 0 || (ch->ep->flags.load() & kQxEpClosing) != 0) {
      // The destroy that ran while the lock was open could not free the channel, so it is done
      // here, whether or not the queue pairs were made. The channel is gone for the caller after
      // this.
      XDetachTx(ch);
      ResetXrcQps(ch);
      XUnlinkAndFree(ch);
      return;
    }
    if (!ok) {
      // Undoes whatever MakeQps managed before it failed. DestroyXrcQps leaves ch->qp null, so a
      // later build starts from the beginning instead of reusing half a channel.
      XDetachTx(ch);
      qx_gen_table_remove(ch->ep->ch_reg, ch);
      ResetXrcQps(ch);
      DestroyXrcQps(ch);
      qx_rdma_enter(ch, kQxChStateInit);
      return;
    }
    ch->local = qx_rdma_local_conn(dev, ch->qp->qp_num, ch->qp2->qp_num);
    print_ep_ip(ch->ep, "create xrc channel 0x%lx domain %d channel_id %d dev_id %d send qp 0x%lx recv qp 0x%lx\n",
                XHex(ch), ch->domain_id, ch->id, ch->device, XHex(ch->qp), XHex(ch->qp2));
  }
  // Pairs that were just made are in INIT already and pass. After a disconnect they are in RESET
  // and have to go through INIT again, because verbs allows no move from RESET straight to RTR.
  // Pairs in RTS are connected and are left alone.
  if (query_qp_state(ch->qp) != IBV_QPS_INIT && query_qp_state(ch->qp) != IBV_QPS_RTS && InitXrcQps(ch, dev) != 0) {
    ch->flags.fetch_or(kQxChInitFailed);
    return;
  }
  // The accepting side stops here and waits for the client's message; qx_rdma_xrc_process_msg
  // carries on from there.
  if (!XIsClient(ch->ep)) {
    return;
  }
  // The state moves to INIT only once the message was accepted for sending. On failure the channel
  // keeps its old state.
  if (qx_send_channel_msg(ctx, ch, 2) == 0) {
    qx_rdma_enter(ch, kQxChStateInit);
  }
}

void XGone(qx_rdma_link* ch) { XUnlinkAndFree(static_cast<qx_xrc_channel*>(ch)); }

// The shared receive queues keep their records: nothing to let go of.
void XDrainWait(void* arg) {
  auto* ch = static_cast<qx_xrc_channel*>(arg);
  qx_rdma_drain_step(ch, xrc_rx_recycle_check(ch), &XDrainWait, nullptr, &XGone);
}

void XStartDrain(void* arg) { qx_rdma_postpone(static_cast<qx_xrc_channel*>(arg), &XDrainWait); }
// The send queue pair's completion queue stays polled until its sends are
// flushed by the reset, and two grace periods more (a poll pass under way
// may end the first): each send is answered by its own completion, and one
// read after the channel let go of the queue is dropped unread. A channel
// that is destroyed lets go of it then; one built again keeps it.
void XTxReadAndClosed(void* arg) {
  auto* ch = static_cast<qx_xrc_channel*>(arg);
  if ((ch->flags.load() & kQxChDestroying) != 0 || (ch->ep->flags.load() & kQxEpClosing) != 0) {
    XDetachTx(ch);
  }
  qx_rdma_closed(ch);
}
void XTxReadOnce(void* arg) { qx_rdma_postpone(static_cast<qx_xrc_channel*>(arg), &XTxReadAndClosed); }
// Runs one postponement after the state left connected, so that a send which had already passed
// its state check can finish posting before the queue pairs are reset.
void XResetLater(void* arg) {
  auto* ch = static_cast<qx_xrc_channel*>(arg);
  ResetXrcQps(ch);
  qx_rdma_postpone(ch, &XTxReadOnce);
}

// Starts the chain XResetLater, XTxReadOnce, XTxReadAndClosed, each link postponed once: one wait
// before the reset and two after it. The state changes first so that new sends stop before the
// first wait begins.
void XDisconnect(qx_xrc_channel* ch) {
  qx_rdma_enter(ch, kQxChStateDisconnected);
  qx_rdma_postpone(ch, &XResetLater);
}

// A channel without queue pairs counts as success, as there is nothing to bring back and XBuild
// makes new ones. False means that the pairs exist but could not reach INIT, and the channel is
// then marked as failed.
bool Reinit(qx_xrc_channel* ch) {
  qx_xrc_dev* dev = XDev(ch->ctx, ch->device);
  if (ch->qp != nullptr && dev != nullptr && InitXrcQps(ch, dev) != 0) {
    ch->flags.fetch_or(kQxChInitFailed);
    return false;
  }
  return true;
}

// ---- Shared receive queues ----

void DestroySrqChannel(qx_ctx* ctx, qx_xrc_srq_channel* s) {
  const qx_sched_policy* p = ctx->sched_policy;
  if (p != nullptr && s->rx_cq != nullptr && p->detach_rxq != nullptr) {
    p->detach_rxq(ctx, s);
  }
  if (p != nullptr && s->refill_poller != nullptr && p->detach_refill != nullptr) {
    p->detach_refill(ctx, s);
  }
  clean_rdma_rx_info(ctx, &s->rx);
  if (s->srq != nullptr) {
    int ret = qxv().destroy_srq(s->srq);
    if (ret != 0) {
      QX_LOG(kQxLogWarn, "channel 0x%lx destroy srq failed, ret %d, errno %d.\n", XHex(s), ret, errno);
    }
  }
  delete s;
}

// Frees the receive queues, send buffer and cache of each worker. It runs at exit and also as the
// rollback of HookWorkerInit, so it has to cope with workers and slots that were never filled;
// those are null and are skipped.
int HookWorkerDestroy(void* ctx_arg, void*, void*, void*, void*) {
  auto* ctx = static_cast<qx_ctx*>(ctx_arg);
  if (ctx == nullptr || ctx->workers == nullptr) {
    return QX_HOOK_NOT_HANDLED;
  }
  for (int w = 0; w < ctx->worker_num; ++w) {
    qx_xrc_worker* xw = XWorker(&ctx->workers[w]);
    if (xw == nullptr) {
      continue;
    }
    for (int s = 0; s < ctx->device_num; ++s) {
      qx_xrc_dev* dev = XDev(ctx, s);
      for (int d = 0; d < ctx->domain_num; ++d) {
        qx_xrc_srq_channel*& sc = xw->srq_chan[4 * s + d];
        if (sc == nullptr) {
          continue;
        }
        // A nonzero number in the table means that the queue was counted. A queue whose number
        // could not be read sits in srq_chan but was never added to srq_count, and this test keeps
        // the count from dropping for it.
        if (dev != nullptr && dev->srq_tab[d][w] != 0) {
          dev->srq_tab[d][w] = 0;
          --dev->srq_count[d];
        }
        DestroySrqChannel(ctx, sc);
        sc = nullptr;
      }
    }
    delete xw->tmp;
    delete xw->qpn_cache;
    delete xw;
    ctx->workers[w].priv[0] = nullptr;
  }
  return QX_HOOK_NOT_HANDLED;
}

// Builds one shared receive queue for each worker, device and domain: 8 workers, 2 devices and 2
// domains make 32. Any failure tears down everything built so far and returns an error, so a
// context has either all its queues or none.
int HookWorkerInit(void* ctx_arg, void*, void*, void*, void*) {
  auto* ctx = static_cast<qx_ctx*>(ctx_arg);
  if (ctx == nullptr || ctx->worker_num == 0) {
    return QX_HOOK_NOT_HANDLED;
  }
  const qx_sched_policy* p = ctx->sched_policy;
  for (int w = 0; w < ctx->worker_num; ++w) {
    auto* xw = new (std::nothrow) qx_xrc_worker;
    if (xw == nullptr) {
      QX_LOG(kQxLogError, "Failed to allocate xrc worker, errno %d.\n", errno);
      HookWorkerDestroy(ctx, nullptr, nullptr, nullptr, nullptr);
      return kQxErrNoMemory;
    }
    // Stored before the queues are built, since HookWorkerDestroy finds the worker's state only
    // through this slot when a later step fails.
    ctx->workers[w].priv[0] = xw;
    for (int s = 0; s < ctx->device_num; ++s) {
      qx_xrc_dev* dev = XDev(ctx, s);
      for (int d = 0; d < ctx->domain_num; ++d) {
        auto* sc = new (std::nothrow) qx_xrc_srq_channel;
        bool ok = sc != nullptr && dev != nullptr;
        if (sc == nullptr) {
          QX_LOG(kQxLogError, "Failed to allocate SRQ channel, errno %d.\n", errno);
        } else {
          sc->kind = kKindSrq;
          sc->device = s;
          sc->domain_id = static_cast<uint8_t>(d);
          sc->transport_type = kQxTransportXrc;
          sc->transport = ctx->transports[kQxTransportXrc];
          sc->worker = static_cast<uint16_t>(w);
          sc->handle = reinterpret_cast<uint64_t>(sc);
        }
        // From here on `ok` also implies that the policy pointer `p` is not null. The
        // attach_refill test further down relies on that and does not check it again.
        if (ok && (p == nullptr || p->attach_rxq == nullptr || p->attach_rxq(ctx, sc) != 0 || sc->rx_cq == nullptr)) {
          QX_LOG(kQxLogError, "ch 0x%lx failed to attach SRQ channel to rx CQ.\n", XHex(sc));
          ok = false;
        }
        if (ok) {
          ibv_srq_init_attr_ex a{};
          a.srq_type = IBV_SRQT_XRC;
          a.attr.max_wr = kSrqWr;
          a.attr.max_sge = ctx->max_recv_sge;
          // A limit of 0 leaves the verbs low-water event unarmed; refilling is left to the refill
          // poller attached below.
          a.attr.srq_limit = 0;
          a.pd = dev->pd;
          a.xrcd = dev->xrcd;
          // An XRC shared receive queue carries its own completion queue because XRC receive pairs
          // have none. So all channels whose peers send to this worker complete on this one queue,
          // and the poller has to find the channel from the queue pair number.
          a.cq = static_cast<qx_rdma_cq*>(sc->rx_cq)->cq;
          a.comp_mask = IBV_SRQ_INIT_ATTR_TYPE | IBV_SRQ_INIT_ATTR_PD | IBV_SRQ_INIT_ATTR_XRCD | IBV_SRQ_INIT_ATTR_CQ;
          sc->srq = qxv().create_srq_ex(dev->ib_ctx, &a);
          if (sc->srq == nullptr) {
            QX_LOG(kQxLogError, "ch 0x%lx failed to create ibv SRQ, errno %d.\n", XHex(sc), errno);
            ok = false;
          }
        }
        if (ok && init_rdma_rx_info(ctx, &sc->rx, d, qx_rdma_init_depth(ctx->dev_mode)) != 0) {
          QX_LOG(kQxLogError, "ch 0x%lx failed to init rdma rx_info.\n", XHex(sc));
          ok = false;
        }
        if (ok && (p->attach_refill == nullptr || p->attach_refill(ctx, sc) != 0 || sc->refill_poller == nullptr)) {
          QX_LOG(kQxLogError, "ch 0x%lx ailed to attach SRQ channel to rx refill poller.\n", XHex(sc));
          ok = false;
        }
        if (!ok) {
          if (sc != nullptr) {
            // This queue is not in srq_chan yet, so the rollback would miss it and it is destroyed
            // here. After the assignment below the table owns it, and later failures leave it to
            // HookWorkerDestroy.
            DestroySrqChannel(ctx, sc);
          }
          QX_LOG(kQxLogError, "Couldn't create SRQ\n");
          HookWorkerDestroy(ctx, nullptr, nullptr, nullptr, nullptr);
          return kQxErrCreateSrq;
        }
        xw->srq_chan[4 * s + d] = sc;
        uint32_t num = 0;
        int ret = qxv().get_srq_num(sc->srq, &num);
        if (ret != 0) {
          NetLogRedirect("qx_rdma_init_srq_info", __FILE__, __LINE__, kQxLogError,
                         "ch 0x%lx couldn't get SRQ(0x%lx) num, ret %d, errno %d.\n", XHex(sc), XHex(sc->srq), ret,
                         errno);
          QX_LOG(kQxLogError, "Couldn't get SRQ number\n");
          HookWorkerDestroy(ctx, nullptr, nullptr, nullptr, nullptr);
          return kQxErrCreateSrq;
        }
        // xrc_setup_msg sends these numbers to the peer, which addresses this worker by them. Zero
        // stands for "no queue" wherever the table is read.
        dev->srq_tab[d][w] = num;
        ++dev->srq_count[d];
      }
    }
    xw->tmp = new (std::nothrow) qx_temp_buf_t{};
    xw->qpn_cache = new (std::nothrow) qx_xrc_cache;
    if (xw->tmp == nullptr || xw->qpn_cache == nullptr) {
      QX_LOG(kQxLogError, xw->tmp == nullptr ? "Failed to allocate qx_temp_buf_t for worker.\n"
                                             : "Failed to create cache fot qpn_mapping_channel.\n");
      HookWorkerDestroy(ctx, nullptr, nullptr, nullptr, nullptr);
      return kQxErrNoMemory;
    }
    xw->cache_flush = &CacheFlush;
    // With 0 here xrc_find_channel flushes the cache without taking the worker's lock.
    xw->flush_locked = 0;
  }
  return QX_HOOK_NOT_HANDLED;
}

// Runs after buffer memory was registered and fills the free pool of each shared receive queue up
// to its high mark, taking from the context's pool of the same domain.
int HookFillWr(void* ctx_arg, void* mr_arg, void*, void*, void*) {
  qx_ctx* ctx = qx_rdma_hook_ctx(ctx_arg, "QX_HOOK_TYPE_POST_REG_MEM");
  if (ctx == nullptr || !qx_rdma_buffer_mr(mr_arg)) {
    return QX_HOOK_NOT_HANDLED;
  }
  int result = QX_HOOK_NOT_HANDLED;
  for (int d = 0; d < ctx->domain_num; ++d) {
    for (int w = 0; w < ctx->worker_num; ++w) {
      qx_xrc_worker* xw = XWorker(&ctx->workers[w]);
      for (int s = 0; xw != nullptr && s < ctx->device_num; ++s) {
        qx_ring* global = ctx->wr_pool[d] != nullptr ? ctx->wr_pool[d]->ring : nullptr;
        // The domain's pool is empty, so the remaining devices of this worker cannot be filled
        // either. The other workers still go through the loop and stop at the same test, and the
        // next domain has a pool of its own.
        if (global == nullptr || qx_ring_count(global) == 0) {
          break;
        }
        qx_xrc_srq_channel*& sc = xw->srq_chan[4 * s + d];
        // A queue that already owns records is passed over, so registering a second region does
        // not fill it twice.
        if (sc == nullptr || qx_rdma_owned(&sc->rx) != 0 || sc->rx.free_rx_wr_pool.ring == nullptr) {
          continue;
        }
        uint32_t high = sc->rx.free_rx_wr_pool.high_wm;
        uint32_t got = fill_wr(ctx, &sc->rx, high);
        // A partly filled queue is not kept: with a high mark of 256 and only 200 records, the
        // queue is destroyed. Its number leaves the table first, so later handshakes send 0 for
        // it. The loop goes on with the other queues, and the error is returned at the end.
        if (got < high) {
          QX_LOG(kQxLogError,
                 "Failed to fill wr when register memory and will destroy srq channel, cnt %d, high_wm %d!\n",
                 static_cast<int>(got), static_cast<int>(high));
          qx_xrc_dev* dev = XDev(ctx, s);
          if (dev != nullptr && dev->srq_tab[d][w] != 0) {
            dev->srq_tab[d][w] = 0;
            --dev->srq_count[d];
          }
          DestroySrqChannel(ctx, sc);
          sc = nullptr;
          result = kQxErrFillWr;
        }
      }
    }
  }
  return result;
}

int HookRecycleWr(void* ctx_arg, void* mr_arg, void*, void*, void*) {
  qx_ctx* ctx = qx_rdma_hook_ctx(ctx_arg, "QX_HOOK_TYPE_PRE_UNREG_MEM");
  if (ctx == nullptr || !qx_rdma_buffer_mr(mr_arg)) {
    return QX_HOOK_NOT_HANDLED;
  }
  for (int w = 0; w < ctx->worker_num; ++w) {
    qx_xrc_worker* xw = XWorker(&ctx->workers[w]);
    for (int i = 0; xw != nullptr && i < kQxMaxDevices * kQxMaxDomains; ++i) {
      if (xw->srq_chan[i] != nullptr) {
        // The pool stays: a later registration fills it again.
        recycle_wr(ctx, &xw->srq_chan[i]->rx);
      }
    }
  }
  return QX_HOOK_NOT_HANDLED;
}

// The receive records of the worker's shared receive queues.
int HookDumpStat(void* w_arg, void* pos_arg, void* room_arg, void* used_arg, void*) {
  qx_xrc_worker* xw = w_arg != nullptr ? XWorker(static_cast<qx_worker*>(w_arg)) : nullptr;
  qx_rdma_dump_out out = qx_rdma_dump_out_of(pos_arg, room_arg, used_arg);
  if (xw == nullptr || !out.ok()) {
    return QX_HOOK_NOT_HANDLED;
  }
  for (qx_xrc_srq_channel* sc : xw->srq_chan) {
    if (!out.room_left()) {
      break;
    }
    if (sc != nullptr && sc->rx.free_rx_wr_pool.ring != nullptr &&
        !qx_rdma_append_rx_stat(&sc->rx, out.pos, &out.at, out.room, out.used)) {
      break;
    }
  }
  return QX_HOOK_NOT_HANDLED;
}

// Finds the receive records a request is counted in, or null if the request did not come over an
// XRC channel. The records belong to the worker's shared queue and not to the channel; the channel
// only supplies device and domain. The context can be null because SrqOf does not use it.
rx_info* HookRx(void* worker_arg, void* wr_arg) {
  auto* w = static_cast<qx_worker*>(worker_arg);
  auto* wr = static_cast<qx_wr*>(wr_arg);
  qx_channel* ch = wr != nullptr ? wr->channel : nullptr;
  if (w == nullptr || ch == nullptr || ch->transport_type > kQxTransportXrc || ch->kind != kKindXrc) {
    return nullptr;
  }
  qx_xrc_srq_channel* sc = SrqOf(nullptr, w, ch->device, ch->domain_id);
  return sc != nullptr ? &sc->rx : nullptr;
}
// Every request the worker takes from its queue leaves `received` for
// `app_hold` before any other hook sees it, also one that rendezvous or
// flow control keeps (they give it back, or queue it again, which moves it
// back); a given-back request leaves `app_hold`.
int HookPreRecvDone(void*, void* w, void* wr, void*, void*) {
  if (rx_info* rx = HookRx(w, wr)) {
    qx_rdma_rx_taken(rx);
  }
  return QX_HOOK_NOT_HANDLED;
}
int HookReturnMem(void*, void* w, void* wr, void*, void*) {
  if (rx_info* rx = HookRx(w, wr)) {
    // Balances the count that HookPreRecvDone added for the same request. Both go through HookRx,
    // so they reach the same records as long as the worker is the same.
    rx->app_hold.fetch_sub(1, std::memory_order_relaxed);
  }
  return QX_HOOK_NOT_HANDLED;
}

const qx_hook kXFirstHooks[] = {
    {&HookWorkerInit, QX_HOOK_TYPE_POST_INIT, 0},      {&HookWorkerDestroy, QX_HOOK_TYPE_PRE_EXIT, 0},
    {&HookFillWr, QX_HOOK_TYPE_POST_REG_MEM, 0},       {&HookRecycleWr, QX_HOOK_TYPE_PRE_UNREG_MEM, 0},
    {&HookDumpStat, QX_HOOK_TYPE_DUMP_WORKER_STAT, 0},
};
const qx_hook kXSecondHooks[] = {
    {&HookPreRecvDone, QX_HOOK_TYPE_PRE_RECV_DONE, 100},
    {&HookReturnMem, QX_HOOK_TYPE_PRE_RETURN_MEM, 100},
};

// ---- Rendezvous ----

void XRndvSetDest(qx_channel* ch, ibv_send_wr* wr, uint16_t sub_queue) {
  wr->qp_type.xrc.remote_srqn = xrc_remote_srqn(Xc(ch), sub_queue);
}
void* XRndvRxInfo(qx_channel* ch, uint16_t worker) {
  qx_ctx* ctx = Xc(ch)->ctx;
  // Checked before the worker's address is formed, because SrqOf checks only device and domain.
  if (worker >= ctx->worker_num) {
    return nullptr;
  }
  qx_xrc_srq_channel* sc = SrqOf(ctx, &ctx->workers[worker], ch->device, ch->domain_id);
  return sc != nullptr ? &sc->rx : nullptr;
}
// A shared receive queue channel has no queue pair to post on, hence null for it.
ibv_qp* XRndvQp(qx_channel* ch) { return ch->kind == kKindXrc ? Xc(ch)->qp : nullptr; }
const qx_rndv_ops kXRndvOps = {kQxTransportXrc, &XRndvSetDest, &XRndvRxInfo, &XRndvQp};

// ---- Table rows ----

int PostSrqRecv(void* queue, ibv_recv_wr* wr, ibv_recv_wr** bad) {
  return qxv().post_srq_recv(static_cast<ibv_srq*>(queue), wr, bad);
}

}  // namespace

// Picks the peer's queue number for a worker and falls back to the first worker when the index is
// beyond what the peer announced. With 4 peer workers, sub queue 3 uses entry 3, while sub queue 6
// uses entry 0.
uint32_t xrc_remote_srqn(const qx_xrc_channel* ch, uint16_t sub_queue) {
  return ch->remote_srqn[sub_queue < ch->peer_workers && sub_queue < kQxXrcMaxWorkers ? sub_queue : 0];
}

// Maps the queue pair number of a receive completion to its channel. The worker's small cache is
// tried first, then the channel table of each live XRC endpoint. Returns null if none has it; a
// miss is not cached, so the next call searches again.
qx_channel* xrc_find_channel(qx_ctx* ctx, qx_xrc_worker* xw, uint32_t qpn, int device) {
  uint64_t key = (static_cast<uint64_t>(device) << 32) | qpn;
  qx_xrc_cache* c = xw->qpn_cache;
  uint32_t gen = xw->cache_gen.load(std::memory_order_acquire);
  if (gen != xw->cache_seen) {
    if (xw->flush_locked != 0) {
      QxSpinGuard lock(xw->lock);
      xw->cache_flush(c);
    } else {
      xw->cache_flush(c);
    }
    // Stores the generation read before the flush, not the current one. If it was 5 then and a
    // channel is unlinked during the flush, the counter is 6, the stored value 5, and the next
    // call flushes again.
    xw->cache_seen = gen;
  }
  for (uint32_t i = 0; i < c->count; ++i) {
    if (c->entries[i].key == key) {
      return c->entries[i].channel;
    }
  }
  qx_conn_ctx* cc = ctx->conn;
  qx_gen_table* eps = cc != nullptr ? cc->registry : nullptr;
  if (eps == nullptr) {
    return nullptr;
  }
  for (uint32_t i = 0; i < eps->capacity; ++i) {
    qx_gen_entry& e = eps->entries[i];
    // An entry whose stamp is older than the table's generation is not live, and its value must
    // not be used.
    if (e.stamp.load(std::memory_order_acquire) < eps->generation.load(std::memory_order_acquire)) {
      continue;
    }
    auto* ep = static_cast<qx_ep*>(e.value.load(std::memory_order_acquire));
    if (ep == nullptr || ep->transport_type != kQxTransportXrc || ep->ch_reg == nullptr) {
      continue;
    }
    auto* ch = static_cast<qx_channel*>(qx_gen_table_lookup(ep->ch_reg, key));
    if (ch == nullptr) {
      continue;
    }
    // Free places are used first, then entries are replaced in turn: with a capacity of 4 and a
    // full cache, new channels overwrite places 0, 1, 2, 3 and then 0 again. The capacity must not
    // be 0, since it is the divisor.
    if (c->count < c->capacity) {
      c->entries[c->count++] = qx_xrc_cache_entry{key, ch};
    } else {
      c->entries[c->victim] = qx_xrc_cache_entry{key, ch};
      c->victim = (c->victim + 1) % c->capacity;
    }
    return ch;
  }
  return nullptr;
}

// True once no worker holds received requests of this endpoint and domain. With 100 received and
// 98 returned on any one worker it is false. The counters are kept per endpoint and domain, not
// per channel. The worker totals are not added up, as a surplus on one worker could then hide a
// lack on another. Without counters there is nothing to wait for.
bool xrc_rx_recycle_check(qx_xrc_channel* ch) {
  qx_ep* ep = ch->ep;
  int d = ch->domain_id % kQxMaxDomains;
  if (ep == nullptr || ep->stats[d] == nullptr) {
    return true;
  }
  for (int w = 0; w < ch->ctx->worker_num; ++w) {
    uint64_t received = ep->stats[d][w].received.load();
    uint64_t returned = ep->stats[d][w].returned.load();
    if (returned < received) {
      // This check is repeated while a channel drains, so the message is limited by counters kept
      // in the channel.
      if (qx_rdma_rate_pass(ch->ctx, &ch->drain_log_s, &ch->drain_log_n)) {
        QX_LOG(kQxLogInfo, "xrc channel 0x%lx recycle rx wr is not completed, worker id %d, received %d, returned %d\n",
               XHex(ch), w, static_cast<int>(received), static_cast<int>(returned));
      }
      return false;
    }
  }
  return true;
}

// Opens each device with its XRC domain, then registers the hooks and rendezvous. The receive
// queues are not made here but in HookWorkerInit, which needs the domains opened here.
int qx_rdma_xrc_init_ctx(qx_ctx* ctx) {
  for (int i = 0; i < ctx->device_num; ++i) {
    qx_device* slot = &ctx->devices[i];
    qx_rdma_slot* rs = qx_rdma_slot_of(slot);
    auto* dev = new (std::nothrow) qx_xrc_dev;
    if (rs == nullptr || dev == nullptr) {
      delete dev;
      QX_LOG(kQxLogError, "Failed to allocate xrc device.\n");
      qx_rdma_xrc_clean_ctx(ctx);
      return kQxErrNoMemory;
    }
    // Stored before the device is opened, so that qx_rdma_xrc_clean_ctx finds and frees it when
    // the open or a later step fails.
    rs->xrc_dev = dev;
    int ret = qx_rdma_open_dev(ctx, slot, dev, true);
    if (ret != 0) {
      qx_rdma_xrc_clean_ctx(ctx);
      return ret;
    }
    // The domain is private to this process: it is opened without a file
    // (a shared, predictable path would let another user plant one).
    ibv_device_attr attr{};
    // A device that cannot be queried or offers no shared receive queues is treated like a failed
    // open and reported as EOPNOTSUPP, because this transport receives through such queues only.
    bool srq = qxv().query_device(dev->ib_ctx, &attr) == 0 && attr.max_srq > 0;
    ibv_xrcd_init_attr xa{};
    xa.comp_mask = IBV_XRCD_INIT_ATTR_FD | IBV_XRCD_INIT_ATTR_OFLAGS;
    xa.fd = -1;
    xa.oflags = O_CREAT;
    errno = 0;
    dev->xrcd = srq ? qxv().open_xrcd(dev->ib_ctx, &xa) : nullptr;
    if (dev->xrcd == nullptr) {
      NetLogRedirect("open_xrcd", __FILE__, __LINE__, kQxLogError, "Couldn't Open the XRC Domain %d\n",
                     srq ? errno : EOPNOTSUPP);
      QX_LOG(kQxLogError, "Failed to open xrcd.\n");
      qx_rdma_xrc_clean_ctx(ctx);
      return kQxErrOpenXrcd;
    }
  }
  qx_hooks_register(kXFirstHooks, static_cast<int>(std::size(kXFirstHooks)));
  qx_hooks_register(kXSecondHooks, static_cast<int>(std::size(kXSecondHooks)));
  int ret = rndv_init(&kXRndvOps);
  if (ret != 0) {
    // Large messages would be lost: no start without them.
    QX_LOG(kQxLogError, "Failed to init rndv for xrc, ret %d.\n", ret);
    return kQxErrPolicy;
  }
  qx_rdma_health_check_init(ctx);
  return 0;
}

// Also serves as the rollback for a start that failed on some device, so devices that were never
// reached are skipped.
void qx_rdma_xrc_clean_ctx(qx_ctx* ctx) {
  for (int i = 0; i < ctx->device_num; ++i) {
    auto* rs = static_cast<qx_rdma_slot*>(ctx->devices[i].priv);
    auto* dev = rs != nullptr ? static_cast<qx_xrc_dev*>(rs->xrc_dev) : nullptr;
    if (dev == nullptr) {
      continue;
    }
    if (dev->xrcd != nullptr) {
      // The domain has to be closed before the device goes, and verbs refuses to close it while
      // queues or queue pairs still belong to it. A refusal is only logged and the teardown
      // continues.
      int ret = qxv().close_xrcd(dev->xrcd);
      if (ret != 0) {
        QX_LOG(kQxLogWarn, "Close xrcd failed, ret %d, errno %d", ret, errno);
      }
      dev->xrcd = nullptr;
    }
    qx_rdma_clean_dev(ctx, dev);
    delete dev;
    rs->xrc_dev = nullptr;
  }
  qx_rdma_slots_clean(ctx);
  qx_hooks_deregister(kXSecondHooks, static_cast<int>(std::size(kXSecondHooks)));
  qx_hooks_deregister(kXFirstHooks, static_cast<int>(std::size(kXFirstHooks)));
  rndv_uninit(kQxTransportXrc);
  qx_rdma_health_check_clean(ctx);
}

namespace {

// Creates the channel object and links it to its endpoint before event 0 is raised, because the
// moves that event can lead to, XBuild among them, reach for ch->ep. Queue pairs are not made
// directly here.
void* XCreateChannel(qx_ctx* ctx, qx_device* slot, qx_ep* ep, int domain, int) {
  auto* ch = qx_rdma_new_link<qx_xrc_channel>(ctx, kKindXrc, kQxTransportXrc, slot, ep, domain);
  if (ch == nullptr) {
    return nullptr;
  }
  qx_ep_link_channel(ep, ch);
  xrc_transfer_ch_state(ch, 0, nullptr);
  qx_rdma_link_attach(ch);
  return ch;
}

// The flag is set before the event, since XBuild and XTxReadAndClosed read it to decide whether
// the channel is to be freed or only closed. The memory is not released here: that happens later
// in FreeXrcChannel.
void XDestroyChannel(qx_ctx*, qx_channel* channel) {
  channel->flags.fetch_or(kQxChDestroying);
  channel->id = kQxChIdDestroyed;
  xrc_transfer_ch_state(channel, 2, nullptr);
}

// Prepares the work request in the worker's own scratch buffer and posts it on the channel's send
// pair. As there is one buffer per worker, two sends of the same worker must not overlap.
int XPostSend(qx_ctx* ctx, qx_worker* worker, qx_channel* channel, qx_tx_desc* desc, BufVectorT* bufs, Mode* mode) {
  qx_xrc_worker* xw = XWorker(worker);
  if (xw == nullptr || xw->tmp == nullptr) {
    QX_LOG(kQxLogError, "xrc worker is not initialized.\n");
    return kQxErrWorkerNotInit;
  }
  qx_temp_buf_t* tmp = xw->tmp;
  qx_xrc_channel* ch = Xc(channel);
  // No worker bits: the peer's queue number addresses the worker.
  int ret = qx_rdma_prepare_send(ctx, tmp, ch, desc, bufs, kQxTransportXrc, 0);
  if (ret != 0) {
    return ret;
  }
  // Set after the preparation, which fills the request, and before the post. This number is what
  // picks the receiving worker on the other side.
  tmp->wr.qp_type.xrc.remote_srqn = xrc_remote_srqn(ch, mode->remote_sub_queue);
  return qx_rdma_post_prepared(ctx, worker, ch, ch->qp, tmp, desc);
}

// Called by the refill poller for one shared receive queue. A queue without a pool yet is no
// error: it returns 0 and is tried again at a later poll.
int XRefill(qx_ctx* ctx, void*, qx_channel* channel) {
  auto* sc = static_cast<qx_xrc_srq_channel*>(channel);
  if (sc->srq == nullptr || sc->rx.free_rx_wr_pool.ring == nullptr) {
    return 0;
  }
  int ret =
      qx_rdma_refill(ctx, &sc->rx, nullptr, sc->device, kQxTransportXrc, sc->srq, &PostSrqRecv, kQxErrPostRecvXrc);
  if (ret != 0) {
    QX_RDMA_CH_LOG(sc, kQxLogError, "failed to post srq recv, errno %d, ch 0x%lx, srq 0x%lx.\n", errno, XHex(sc),
                   XHex(sc->srq));
  }
  return ret;
}

// What a completion does not tell by itself: which worker is polling and on which device.
// XResolveFor needs both to find the queue and the channel.
struct XPollArg {
  qx_worker* worker;
  int device;
};

// Finds the records, channel and worker for one receive completion. The outputs are written only
// when it returns true. A completion with an error status is logged here but still resolved, so
// that the caller can account for it.
bool XResolveFor(qx_ctx* ctx, void* arg, const ibv_wc& wc, rx_info** rx, qx_channel** channel, uint16_t* worker_id) {
  auto* pa = static_cast<XPollArg*>(arg);
  auto* wr = reinterpret_cast<qx_rdma_wr*>(wc.wr_id);
  qx_xrc_worker* xw = XWorker(pa->worker);
  if (wr == nullptr || xw == nullptr) {
    return false;
  }
  // The domain sits in the upper four bits of the request's kind: 0x21 is domain 2. It comes from
  // the request because the channel is not known yet.
  qx_xrc_srq_channel* sc = SrqOf(ctx, pa->worker, pa->device, (wr->kind >> 4) % kQxMaxDomains);
  if (sc == nullptr) {
    return false;
  }
  qx_channel* ch = xrc_find_channel(ctx, xw, wc.qp_num, pa->device);
  if (wc.status != IBV_WC_SUCCESS) {
    QX_RDMA_CH_LOG(ch, kQxLogError, "rx_done with wrong status %d, qp_num %d, opcode %d.\n",
                   static_cast<int>(wc.status), static_cast<int>(wc.qp_num), static_cast<int>(wc.opcode));
  }
  // The channel can be gone while its last messages are still completing. The request then counts
  // as completed and goes back to the pool, since otherwise the shared queue would lose one buffer
  // each time.
  if (ch == nullptr) {
    QX_LOG(kQxLogError, "rdma xrc could not get channel by recv qpn %d.\n", static_cast<int>(wc.qp_num));
    QxOwnerAdd(sc->rx.completed_total, 1);
    return_wr(&sc->rx, 1, &wr);
    return false;
  }
  *rx = &sc->rx;
  *channel = ch;
  *worker_id = pa->worker->id;
  return true;
}

int XDispatchRx(qx_ctx* ctx, qx_worker* worker, qx_cq* cq) {
  XPollArg arg{worker, cq->device};
  qx_rdma_poll_rx_cq(ctx, static_cast<qx_rdma_cq*>(cq), &arg, &XResolveFor);
  return 0;
}

int XReturnRx(qx_ctx* ctx, qx_worker* worker, qx_wr* wr, BufVectorT*) {
  if (worker == nullptr) {
    QX_LOG(kQxLogError, "No worker when return rx wr in XRC.\n");
    return kQxErrWorkerNotInit;
  }
  qx_channel* ch = wr->channel;
  qx_xrc_srq_channel* sc = ch != nullptr ? SrqOf(ctx, worker, ch->device, ch->domain_id) : nullptr;
  auto* rwr = static_cast<qx_rdma_wr*>(wr);
  // The request goes back to the queue of the worker that is passed in, so this has to be the
  // worker that received it.
  if (sc != nullptr) {
    return_wr(&sc->rx, 1, &rwr);
  }
  int d = (wr->kind >> 4) % kQxMaxDomains;
  worker->domain_stat[d].returned.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

// No socket contexts; a leaving worker's sends are answered first.
const qx_transport_ops kXrcOps = qx_rdma_transport_ops(
    {kQxTransportXrc, &XPostSend, &XCreateChannel, &XDestroyChannel, &xrc_setup_msg, &qx_rdma_xrc_init_ctx,
     &qx_rdma_xrc_clean_ctx, nullptr, &qx_rdma_worker_finish_sends, &XRefill, &XDispatchRx, &XReturnRx,
     &qx_rdma_xrc_process_msg, &xrc_transfer_ch_state, &xrc_query_channel});

}  // namespace

namespace {

// These wrappers adapt the XRC functions to the signatures of the move table below, which the
// common RDMA state machine calls.
void XBuildMove(qx_rdma_link* ch) { XBuild(Xc(ch)); }
void XDisconnectMove(qx_rdma_link* ch) { XDisconnect(Xc(ch)); }
bool XReinitMove(qx_rdma_link* ch) { return Reinit(Xc(ch)); }
// Queue pairs being made with the lock released: the build frees the
// channel once it has the lock back.
void XDestroyInInit(qx_rdma_link* link) {
  qx_xrc_channel* ch = Xc(link);
  if ((ch->flags.load() & kQxChBuilding) == 0) {
    // No queue pair creation is under way, so the channel can go at once, without the drain that
    // XStartDrain begins.
    ResetXrcQps(ch);
    XUnlinkAndFree(ch);
  }
}

const qx_rdma_moves kXMoves = {&XBuildMove,  &XDisconnectMove, &XStartDrain,
                               &XReinitMove, &XDestroyInInit,  &xrc_transfer_ch_state};

}  // namespace

int xrc_transfer_ch_state(qx_channel* channel, int event, void*) {
  return qx_rdma_transfer_ch_state(Xc(channel), event, kXMoves);
}

// Writes the connection message and returns its length, or 0 for types that have no payload here.
// For 2 workers that is 56 + 8 = 64 bytes: the MTU at 40, the count at 48, queue numbers at 52 and
// 56, and a zero word at 60. `out` must have room for all of it. qx_rdma_xrc_process_msg reads the
// same offsets, and numbers are copied in host byte order.
int xrc_setup_msg(qx_ctx* ctx, int type, void* out, void* target) {
  if (type != 2 || out == nullptr || target == nullptr) {
    return 0;
  }
  qx_xrc_channel* ch = Xc(static_cast<qx_channel*>(target));
  qx_xrc_dev* dev = XDev(ctx, ch->device);
  uint32_t n = ctx->worker_num;
  auto* p = static_cast<uint8_t*>(out);
  size_t len = kXrcNegoFixedLen + 4 * size_t{n};
  std::memset(p, 0, len);
  std::memcpy(p, &ch->local, sizeof(ch->local));
  std::memcpy(p + 40, &ch->mtu, 4);
  std::memcpy(p + 48, &n, 4);
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t srqn = dev != nullptr ? dev->srq_tab[ch->domain_id % kQxMaxDomains][i] : 0;
    std::memcpy(p + 52 + 4 * i, &srqn, 4);
  }
  return static_cast<int>(len);
}

// Handles a control message for a channel. The common part takes the general types; what is left
// is the connection message, which is checked for length, state and worker count before the peer's
// data is stored and the queue pairs are connected.
int qx_rdma_xrc_process_msg(qx_ctx* ctx, int type, void* payload, size_t len, void* target) {
  if (type == 0) {
    return 0;  // a handshake part: XRC has none, and `target` is an endpoint
  }
  qx_xrc_channel* ch = Xc(static_cast<qx_channel*>(target));
  qx_ep* ep = ch->ep;
  if (qx_rdma_control_msg(ch, type, kQxLogWarn, kXMoves) == 0) {
    return 0;
  }
  const auto* p = static_cast<const uint8_t*>(payload);
  uint32_t n = 0;
  if (len >= kXrcNegoFixedLen) {
    std::memcpy(&n, p + 48, 4);
  }
  // What xrc_setup_msg writes for n workers; a peer that sends less would
  // have us read its connection data from beyond its message.
  if (n <= kQxXrcMaxWorkers && len < kXrcNegoFixedLen + 4 * size_t{n}) {
    QX_LOG(kQxLogError, "channel 0x%lx recv init nego msg of %zu bytes, expected %zu.\n", XHex(ch), len,
           kXrcNegoFixedLen + 4 * size_t{n});
    return kQxErrNotInit;
  }
  auto* rs = static_cast<qx_rdma_slot*>(ctx->devices[ch->device].priv);
  // A message that comes at the wrong time, such as a repeated one for a connected channel, is
  // dropped and reported as handled, so that it does no harm to the endpoint.
  if ((rs != nullptr && (rs->flags.load() & kQxDevFatal) != 0) || ch->state.load() != kQxChStateInit ||
      ch->qp == nullptr || ch->qp2 == nullptr) {
    QX_LOG(kQxLogInfo, "channel 0x%lx recv init nego msg, but channel is not in INIT\n", XHex(ch));
    return 0;
  }
  if (n > kQxXrcMaxWorkers) {
    // A peer this side cannot address: its endpoint goes to error (and is
    // closed), as one whose handshake is short does.
    QX_LOG(kQxLogError, "channel 0x%lx nego msg worker num is wrong, worker_num %d, max num %d.\n", XHex(ch),
           static_cast<int>(n), kQxXrcMaxWorkers);
    return kQxErrNotInit;
  }
  qx_xrc_dev* dev = XDev(ctx, ch->device);
  int ret = qx_rdma_refresh_gid(ctx, ch, dev);
  if (ret != 0) {
    return ret;
  }
  print_ep_ip(ep, "channel 0x%lx recv init nego msg\n", XHex(ch));
  qx_rdma_take_remote(ch, p);
  ch->peer_workers = n;
  // The bound on n was checked above, so the loop stays within the table. It is filled before the
  // queue pairs connect, because the first send already looks up its destination here.
  for (uint32_t i = 0; i < n; ++i) {
    std::memcpy(&ch->remote_srqn[i], p + 52 + 4 * i, 4);
  }
  NetLogRedirect("connect_xrc_qp", __FILE__, __LINE__, kQxLogInfo, "channel %p mtu %d.\n", static_cast<void*>(ch),
                 static_cast<int>(ch->mtu));
  if (ConnectXrcQps(ctx, ch, dev) != 0) {
    ch->flags.fetch_or(kQxChInitFailed);
    QX_LOG(kQxLogWarn, "channel 0x%lx domain id %d connect xrc qp failed\n", XHex(ch), ch->domain_id);
    // A failed connect concerns this channel only. The state machine is told so, and the result is
    // 1 rather than one of the error codes used above for a message that cannot be accepted.
    qx_rdma_nego_done(ch, false, kXMoves);
    return 1;
  }
  // Clears a mark that an earlier failed attempt may have left, so a channel that connects on a
  // later try counts as good.
  ch->flags.fetch_and(~kQxChInitFailed);
  qx_rdma_nego_done(ch, true, kXMoves);
  return 0;
}

// Answers queries selected by `what`; the type behind `object` and the layout of `out` depend on
// it. For 2 and 4 the object is a worker, so `ch` must not be dereferenced in those cases.
int xrc_query_channel(qx_ctx* ctx, int what, void* object, void* out) {
  auto* ch = static_cast<qx_channel*>(object);
  switch (what) {
    case 0:
      if (ch->kind != kKindSrq) {
        return kQxErrNotSupported;
      }
      std::memcpy(out, &static_cast<qx_xrc_srq_channel*>(ch)->worker, sizeof(uint16_t));
      return 0;
    case 1: {
      auto** qps = static_cast<ibv_qp**>(out);
      qps[0] = static_cast<qx_rdma_channel*>(ch)->qp;
      qps[1] = static_cast<qx_rdma_channel*>(ch)->qp2;
      return 0;
    }
    case 5:
      *static_cast<uint8_t*>(out) = ch->kind == kKindXrc && xrc_rx_recycle_check(Xc(ch)) ? 1 : 0;
      return 0;
    case 2:
    case 4: {
      auto* worker = static_cast<qx_worker*>(object);
      auto* bytes = static_cast<uint8_t*>(out);
      if (XWorker(worker) == nullptr) {
        return kQxErrWorkerNotInit;
      }
      // `out` carries the question in and the answer back. Query 2 has the domain first and then
      // the device, query 4 the other way round. Both bytes are read before the result is written
      // over or behind them.
      int domain = what == 2 ? bytes[0] : bytes[1];
      int device = what == 2 ? bytes[1] : bytes[0];
      qx_xrc_srq_channel* sc = SrqOf(ctx, worker, device, domain);
      if (sc == nullptr) {
        return kQxErrNoChannel;
      }
      if (what == 2) {
        uint32_t n = sc->rx.free_rx_wr_pool.ring != nullptr ? qx_ring_count(sc->rx.free_rx_wr_pool.ring) : 0;
        std::memcpy(out, &n, sizeof(n));
      } else {
        // The two index bytes stay in front, so the caller's buffer needs 2 + sizeof(rx_info)
        // bytes. It is a plain byte copy of live counters, good for reading numbers but not for
        // use as an rx_info object.
        std::memcpy(bytes + 2, static_cast<const void*>(&sc->rx), sizeof(rx_info));
      }
      return 0;
    }
    default:
      return kQxErrNotSupported;
  }
}

const qx_transport_ops* get_rdma_xrc_transport() { return &kXrcOps; }

void qx_install_rdma_xrc_transport() {
  qx_install_transport(kQxTransportXrc, &kXrcOps);
  qx_rdma_install_pollers();
}

}  // namespace zelbo::tolm::network::transport
