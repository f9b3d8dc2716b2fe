// The RC transport: channels of one queue pair each, their handshake, state
// machine, teardown and restart, sends and receive completions.
#include "network/transport/rdma_rc_transport.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "network/transport/base/ring.h"
#include "network/transport/base/spin_guard.h"
#include "network/transport/hook.h"
#include "network/transport/load_balancer.h"
#include "network/transport/lpt_timer.h"
#include "network/transport/rcu.h"
#include "network/transport/rndv.h"
#include "network/transport/scheduler.h"

namespace zelbo::tolm::network::transport {

// ---- Shared with the XRC transport ----

int qx_rdma_post_send_code(int err) {
  // Verbs reports a full send queue as ENOMEM, so that errno gets its own code and a sender can
  // tell a queue that drains again from a queue pair that cannot send.
  switch (err) {
    case EINVAL:
      return kQxErrNotInit;
    case EOPNOTSUPP:
      return kQxErrNotSupported;
    case ENOMEM:
      return kQxErrSendQueueFull;
    default:
      return kQxErrPostSend;
  }
}

// Gives back the length itself when it can be framed; qx_rdma_prepare_send takes a negative result
// as the error and puts a positive one into the immediate.
int qx_rdma_check_hdr_len(const qx_ctx* ctx, uint32_t hdr_len) {
  // Five bits of the immediate count words of 4 bytes, 4 to 128.
  constexpr uint32_t kMaxImmHdr = 128;
  // The immediate carries (len - 4) / 4 in five bits. 60 is sent as 14 and decodes to 60 again,
  // but 62 would also decode to 60 and 132 would wrap to 4, so such lengths are refused before
  // they are encoded. The slot limit matters too: the header must fit the bytes that each send
  // carries for it.
  if (hdr_len == 0 || hdr_len % 4 != 0 || hdr_len > qx_rdma_hdr_slot(ctx) || hdr_len > kMaxImmHdr) {
    return kQxErrNotInit;
  }
  return static_cast<int>(hdr_len);
}

// Builds the path to the peer from the connection data it sent and this device's own port and GID
// index, so the remote data must have been taken from the handshake message first.
void qx_rdma_fill_ah(const qx_ctx* ctx, const qx_rdma_dev* dev, int domain, const qx_rdma_conn_data& remote,
                     ibv_ah_attr* ah) {
  *ah = ibv_ah_attr{};
  ah->dlid = static_cast<uint16_t>(remote.lid);
  ah->sl = 0;
  ah->port_num = static_cast<uint8_t>(dev->ib_port);
  // The last eight bytes of a GID are its interface id. When they are all zero the path goes by
  // LID alone and no global routing header is set; an IPv4-mapped GID has nonzero bytes there and
  // takes the global path below.
  bool global = false;
  for (int i = 8; i < 16; ++i) {
    global = global || remote.gid[i] != 0;
  }
  if (!global) {
    return;
  }
  ah->is_global = 1;
  std::memcpy(ah->grh.dgid.raw, remote.gid, sizeof(remote.gid));
  ah->grh.sgid_index = static_cast<uint8_t>(dev->gid_idx);
  ah->grh.hop_limit = 5;
  // The modulo keeps the index inside the domain table whatever number the channel carries.
  ah->grh.traffic_class = ctx->domains[domain % kQxMaxDomains].priority == 1 ? 128 : 96;
}

bool qx_rdma_ctx_destroying(const qx_ctx* ctx) {
  return (ctx->conn_state.load() & (qx_ctx::kStopRequested | qx_ctx::kConnectionsDestroyed)) != 0;
}

// Lets eight lines through per clock second and refuses the ninth. The caller keeps the two
// counters, one pair for each thing it limits (a channel's drain log, for one); they are plain
// integers, so one thread at a time may use a pair.
bool qx_rdma_rate_pass(qx_ctx* ctx, uint64_t* second, uint32_t* count) {
  uint64_t now_s = get_current_time(ctx) / 1000000;
  if (now_s != *second) {
    *second = now_s;
    *count = 0;
  }
  return (*count)++ < 8;
}

bool qx_rdma_append_rx_stat(const rx_info* rx, char* pos, int* at, int* room, int* used) {
  int n = std::snprintf(pos + *at, static_cast<size_t>(*room),
                        "max_rx_depth = %u virt_rx_depth = %u rx = %u rx_return = %u rx_buf_hunger = %u, wr stat: "
                        "all %ld(freed %d, posted %ld, received %d, app_hold %d).\n",
                        rx->max_rx_depth, rx->virt_rx_depth.load(std::memory_order_relaxed), rx->rx, rx->rx_return,
                        rx->rx_buf_hunger.load(std::memory_order_relaxed), static_cast<long>(qx_rdma_owned(rx)),
                        static_cast<int>(qx_ring_count(rx->free_rx_wr_pool.ring)),
                        static_cast<long>(rx->posted_total - rx->completed_total),
                        static_cast<int>(rx->received.load()), static_cast<int>(rx->app_hold.load()));
  // A formatting error leaves the cursor, the room and the used count as they were.
  if (n < 0) {
    return false;
  }
  // snprintf returns the length the whole text needed, not what it wrote. With 100 bytes of room
  // and 180 needed, 100 are taken and the room ends at 0 instead of going negative.
  int took = n < *room ? n : *room;
  *at += took;
  *room -= took;
  if (used != nullptr) {
    *used += took;
  }
  return true;
}

// Builds the scatter list and the work request in the worker's scratch space and posts nothing, so
// an error here leaves nothing to undo. The result is good until the same worker prepares its next
// send.
int qx_rdma_prepare_send(qx_ctx* ctx, qx_temp_buf_t* tmp, qx_channel* ch, qx_tx_desc* desc, BufVectorT* bufs,
                         int transport, uint16_t imm_worker) {
  if (bufs->iov_num > ctx->max_send_sge) {
    QX_LOG(kQxLogError, "iov num %d exceed max_send_sge %d.\n", bufs->iov_num, ctx->max_send_sge);
    return kQxErrSendSge;
  }
  int n = get_sgl_from_iovs(ctx, tmp->sge, kQxTempSge, bufs->iov, bufs->iov_num, ch->device, transport);
  if (n < 0) {
    return n;
  }
  // Counted again after the translation: a buffer that crosses a registration segment becomes two
  // entries. With a limit of 4, four buffers pass the first check, but one of them crossing a
  // segment makes five entries, which the queue pair would refuse.
  if (n > ctx->max_send_sge) {
    QX_LOG(kQxLogError, "iov num %d, sge_num %d exceed max_send_sge %d.\n", bufs->iov_num, n, ctx->max_send_sge);
    return kQxErrSendSge;
  }
  // The first entry is the message header. Its true length has to be read here, before the entry
  // is widened below, since the immediate is then the one place that still tells it.
  int h = qx_rdma_check_hdr_len(ctx, tmp->sge[0].length);
  if (h < 0) {
    QX_RDMA_CH_LOG(ch, kQxLogError, "channel 0x%lx header length %u cannot be sent, header slot %u.\n",
                   reinterpret_cast<unsigned long>(ch), tmp->sge[0].length, qx_rdma_hdr_slot(ctx));
    return h;
  }
  // The whole slot goes out whatever the header's length, because the receiver takes a fixed
  // number of bytes first. With a meta block of 256 the slot is 128: a 64-byte header is sent as
  // 128 bytes, so the memory behind it must be readable that far.
  tmp->sge[0].length = qx_rdma_hdr_slot(ctx);
  ibv_send_wr& wr = tmp->wr;
  wr = ibv_send_wr{};
  // The completion hands this address back, so the descriptor must stay alive until its send has
  // completed.
  wr.wr_id = reinterpret_cast<uint64_t>(desc);
  wr.sg_list = tmp->sge;
  wr.num_sge = n;
  wr.opcode = IBV_WR_SEND_WITH_IMM;
  // The queue pair is created with sq_sig_all 0, so a send without this flag would succeed without
  // a completion: its descriptor would stay pending and its queue slot would not be reclaimed.
  wr.send_flags = IBV_SEND_SIGNALED;
  // Tag 2, a 64-byte header and worker 3 give 2 | 15 << 4 | 3 << 9 = 1778, converted to network
  // order as verbs expects. The receiver takes the parts out again with the matching qx_rdma_imm_
  // functions.
  wr.imm_data = htonl(qx_rdma_imm_encode(desc->kind & 0xfu, static_cast<uint32_t>(h), imm_worker));
  return 0;
}

// Posts what qx_rdma_prepare_send left in the scratch space. The descriptor joins the worker's
// pending list only if the device took the request; otherwise the code goes back and the
// descriptor is still the caller's to answer.
int qx_rdma_post_prepared(qx_ctx* ctx, qx_worker* worker, qx_channel* ch, ibv_qp* qp, qx_temp_buf_t* tmp,
                          qx_tx_desc* desc) {
  if ((ctx->dump_flags & 0x1u) != 0) {
    for (int i = 0; i < tmp->wr.num_sge && i < 2; ++i) {
      NetLogRedirect("dump_tx_wr", __FILE__, __LINE__, kQxLogDebug,
                     "worker %d conn=0x%lx %s <addr=0x%lx len=%u, lkey=0x%x>.\n", worker->id,
                     static_cast<unsigned long>(ch->ep->handle), i == 0 ? "meta" : "raw",
                     static_cast<unsigned long>(tmp->sge[i].addr), tmp->sge[i].length, tmp->sge[i].lkey);
    }
  }
  ibv_send_wr* bad = nullptr;
  // A torn-down channel has no queue pair; EINVAL sends that case down the same failure path as a
  // refused post.
  int ret = qp != nullptr ? qxv().post_send(qp, &tmp->wr, &bad) : EINVAL;
  if (ret != 0) {
    // Verbs returns the errno value itself when positive; for a negative return the reason is in
    // errno.
    int err = ret > 0 ? ret : errno;
    QX_RDMA_CH_LOG(ch, kQxLogError, "channel 0x%lx post send failed, QP(0x%lx) state %d, ret %d, errno %d.\n",
                   reinterpret_cast<unsigned long>(ch), reinterpret_cast<unsigned long>(qp), query_qp_state(qp), ret,
                   err);
    if (err == ENOMEM) {
      QX_RDMA_CH_LOG(ch, kQxLogError, "SQ is full when post send failed\n");
    }
    return qx_rdma_post_send_code(err);
  }
  qx_rdma_pending_add(ctx, worker, ch->domain_id, reinterpret_cast<qx_wr*>(desc));
  return 0;
}

namespace {

// Fixed when the queue pair is created. It must not fall below kQxMaxRxDepth, or a refill to the
// full depth would find the receive queue full.
constexpr int kRecvWr = 4096;

rx_info* DefaultRxAlloc() { return new (std::nothrow) rx_info; }
// Replaceable through qx_rdma_rc_set_rx_alloc. FreeRcChannel releases the record with delete, so a
// replacement must return memory from new, or null to stand for a failed allocation.
rx_info* (*g_rx_alloc)() = &DefaultRxAlloc;
constexpr uint8_t kKindRc = 2;

// An unchecked downcast: the caller must know that the channel is of the RC kind, from its kind
// field or because the call came through this transport's table.
qx_rc_channel* Rc(qx_channel* ch) { return static_cast<qx_rc_channel*>(ch); }

qx_rdma_dev* RcDev(qx_ctx* ctx, int device) { return qx_rdma_dev_of(ctx, device, kQxTransportRc); }

// A device whose RDMA part was not made yet reads as having no flags.
uint32_t SlotFlags(qx_ctx* ctx, int device) {
  auto* slot = static_cast<qx_rdma_slot*>(ctx->devices[device].priv);
  return slot != nullptr ? slot->flags.load() : 0;
}

// An accepted endpoint points at its listener; one without a listener started the connection, and
// its channels open the handshake.
bool IsClient(const qx_ep* ep) { return ep->listener == nullptr; }

unsigned long Hex(const void* p) { return reinterpret_cast<unsigned long>(p); }

// ---- Queue pairs ----

int ModifyQp(ibv_qp* qp, ibv_qp_attr* attr, int mask) { return qxv().modify_qp(qp, attr, mask); }

// Reads both completion queues, so the channel must be attached to its send and receive pollers
// first; Build keeps that order.
ibv_qp* CreateRcQp(qx_ctx* ctx, qx_rc_channel* ch, qx_rdma_dev* dev) {
  ibv_qp_init_attr_ex init{};
  init.qp_type = IBV_QPT_RC;
  init.comp_mask = IBV_QP_INIT_ATTR_PD;
  init.pd = dev->pd;
  init.send_cq = static_cast<qx_rdma_cq*>(ch->tx_cq)->cq;
  init.recv_cq = static_cast<qx_rdma_cq*>(ch->rx_cq)->cq;
  // No shared receive queue: each RC channel posts its own receives, which is why each one has its
  // own accounting record.
  init.srq = nullptr;
  init.cap.max_send_wr = ctx->sq_depth;
  init.cap.max_recv_wr = kRecvWr;
  init.cap.max_send_sge = ctx->max_send_sge;
  init.cap.max_recv_sge = ctx->max_recv_sge;
  init.cap.max_inline_data = 0;
  init.sq_sig_all = 0;
  auto start = qx_rdma_now_us();
  ibv_qp* qp = qxv().create_qp_ex(dev->ib_ctx, &init);
  if (qp == nullptr) {
    NetLogRedirect("create_rc_qp", __FILE__, __LINE__, kQxLogError,
                   "ch 0x%lx failed to create qp, errno %d, para: qp type %d, send cq 0x%lx, recv cq 0x%lx,max_send_wr "
                   "%d, max_send_wr %d, max_send_sge %d, max_recv_sge %d.\n",
                   Hex(ch), errno, static_cast<int>(init.qp_type), Hex(init.send_cq), Hex(init.recv_cq),
                   static_cast<int>(init.cap.max_send_wr), static_cast<int>(init.cap.max_recv_wr),
                   static_cast<int>(init.cap.max_send_sge), static_cast<int>(init.cap.max_recv_sge));
    NetLogRedirect("create_rc_channel", __FILE__, __LINE__, kQxLogError, "Failed to create IBV QP\n");
    return nullptr;
  }
  QX_LOG(kQxLogInfo, "ch 0x%lx create send QP max_send_wr %d, max_send_sge %d.\n", Hex(ch),
         static_cast<int>(init.cap.max_send_wr), static_cast<int>(init.cap.max_send_sge));
  QX_LOG(kQxLogInfo, "ch 0x%lx create rc qp 0x%lx qpn %d cost %llu us.\n", Hex(ch), Hex(qp),
         static_cast<int>(qp->qp_num), static_cast<unsigned long long>(qx_rdma_now_us() - start));
  return qp;
}

// Verbs refuses receives on a queue pair still in RESET, so this step comes between creating it
// and the first refill.
int InitRcQp(qx_rc_channel* ch, qx_rdma_dev* dev) {
  ibv_qp_attr a{};
  int ret = qx_rdma_qp_to_init(ch->qp, dev, &a);
  if (ret != 0) {
    NetLogRedirect("init_rc_qp", __FILE__, __LINE__, kQxLogError,
                   "ch 0x%lx failed to modify QP(0x%lx) to INIT, qp state %d ret %d, errno %d, para: ib port %d.\n",
                   Hex(ch), Hex(ch->qp), query_qp_state(ch->qp), ret, errno, static_cast<int>(dev->ib_port));
    QX_LOG(kQxLogError, "Failed to init IBV QP\n");
  }
  return ret;
}

// A failure is logged and returned, but the callers ignore it: both go on to destroy the queue
// pair.
int ResetRcQp(qx_rc_channel* ch) {
  ibv_qp_attr a{};
  a.qp_state = IBV_QPS_RESET;
  int ret = ModifyQp(ch->qp, &a, IBV_QP_STATE);
  if (ret != 0) {
    NetLogRedirect("reset_rc_qp", __FILE__, __LINE__, kQxLogError,
                   "ch 0x%lx Failed to modify QP(0x%lx) to RESET, ret %d, errno %d, cur qp state %d.\n", Hex(ch),
                   Hex(ch->qp), ret, errno, query_qp_state(ch->qp));
  }
  return ret;
}

// Takes the queue pair from INIT to RTR and then RTS, an order verbs demands. RTR needs the peer's
// queue pair number and first packet number, so qx_rdma_take_remote must have run before.
int ConnectRcQp(qx_ctx* ctx, qx_rc_channel* ch, qx_rdma_dev* dev) {
  ibv_qp_attr a{};
  int ret = qx_rdma_qp_to_rtr(ctx, dev, ch, ch->qp, &a);
  if (ret != 0) {
    NetLogRedirect(
        "connect_rc_qp", __FILE__, __LINE__, kQxLogError,
        "ch 0x%lx failed to modify QP(0x%lx) to RTR, ret %d, errno %d, para: dest_qp_num %d, rq_psn %d, dlid "
        "%d, port_num %d, sgid_idx %d, qp state %d.\n",
        Hex(ch), Hex(ch->qp), ret, errno, static_cast<int>(a.dest_qp_num), static_cast<int>(a.rq_psn),
        static_cast<int>(a.ah_attr.dlid), static_cast<int>(a.ah_attr.port_num),
        static_cast<int>(a.ah_attr.grh.sgid_index), query_qp_state(ch->qp));
    return ret;
  }
  // Sending starts at the packet number this side announced in ch->local. The peer waits for
  // exactly that number, so the two must not be changed apart.
  ret = qx_rdma_qp_to_rts(ch->qp, ch->local.psn, &a);
  if (ret != 0) {
    NetLogRedirect("connect_rc_qp", __FILE__, __LINE__, kQxLogError,
                   "ch 0x%lx failed to modify QP(0x%lx) to RTS, ret %d, errno %d, para: timeout %d, retry_cnt %d, "
                   "rnr_retry %d, sq_psn %d, max_rd_atomic %d, qp state %d.\n",
                   Hex(ch), Hex(ch->qp), ret, errno, 14, 7, 7, static_cast<int>(a.sq_psn), 16, query_qp_state(ch->qp));
  }
  return ret;
}

void DetachTx(qx_ctx* ctx, qx_rc_channel* ch) {
  const qx_sched_policy* p = ctx->sched_policy;
  if (p != nullptr && ch->tx_cq != nullptr && p->detach_txq != nullptr) {
    // Raised before the detach, so that a pass reading the queue afterwards knows its completions
    // may name a queue pair no channel sends on, and looks each one up before touching the
    // descriptor.
    qx_rdma_cq_released(ch->tx_cq);
    p->detach_txq(ctx, ch);
  }
}

// The receive side and the refill; the send side too when `tx`.
void Detach(qx_ctx* ctx, qx_rc_channel* ch, bool tx) {
  const qx_sched_policy* p = ctx->sched_policy;
  if (p == nullptr) {
    return;
  }
  // Only a failed build asks for this: its queue pair never sent anything, so no completion can be
  // missed. TearDown leaves the send side attached until TxReadAndClosed.
  if (tx) {
    DetachTx(ctx, ch);
  }
  if (ch->rx_cq != nullptr && p->detach_rxq != nullptr) {
    p->detach_rxq(ctx, ch);
  }
  if (ch->refill_poller != nullptr && p->detach_refill != nullptr) {
    p->detach_refill(ctx, ch);
  }
}

// Resolve finds the channel of a completion through its descriptor and drops one that has none, so
// every owned descriptor is marked before the first receive is posted.
void StampOwned(rx_info* rx, qx_channel* ch) {
  QxSpinGuard lock(rx->lock);
  for (qx_rdma_wr* wr = rx->owned_head; wr != nullptr; wr = wr->next) {
    wr->channel = ch;
  }
}

// ---- Build, tear down, drain ----

void Build(qx_rc_channel* ch) {
  qx_ctx* ctx = ch->ctx;
  // With a fatal device, or a channel barred from negotiating, the build ends here without
  // changing the channel's state.
  if ((SlotFlags(ctx, ch->device) & kQxDevFatal) != 0 || (ch->flags.load() & kQxChNoNego) != 0) {
    return;
  }
  qx_rdma_dev* dev = RcDev(ctx, ch->device);
  if (dev == nullptr) {
    return;
  }
  // A channel that still has its queue pair skips the construction; on the client it just sends
  // the negotiation message again.
  if (ch->qp == nullptr) {
    rx_info* rx = ch->rx;
    int ret = init_rdma_rx_info(ctx, rx, ch->domain_id, qx_rdma_init_depth(ctx->dev_mode));
    // All or nothing: if the pool yields fewer descriptors than the high watermark, those taken go
    // back and the channel rests in init without a queue pair.
    if (ret != 0 || fill_wr(ctx, rx, rx->free_rx_wr_pool.high_wm) < rx->free_rx_wr_pool.high_wm) {
      clean_rdma_rx_info(ctx, rx);
      NetLogRedirect("recycle_rdma_rx_info", __FILE__, __LINE__, kQxLogInfo,
                     "channel 0x%lx recycle rdma rx, rx wr pool is not enough.\n", Hex(ch));
      qx_rdma_enter(ch, kQxChStateInit);
      return;
    }
    StampOwned(rx, ch);
    const qx_sched_policy* p = ctx->sched_policy;
    bool ok = true;
    if (p == nullptr || p->attach_txq == nullptr || p->attach_txq(ctx, ch) != 0 || ch->tx_cq == nullptr) {
      QX_LOG(kQxLogError, "Failed to attach rdma rc channel(0x%lx) to tx CQ.\n", Hex(ch));
      ok = false;
    }
    if (ok && (p->attach_rxq == nullptr || p->attach_rxq(ctx, ch) != 0 || ch->rx_cq == nullptr)) {
      QX_LOG(kQxLogError, "Failed to attach rdma rc channel(0x%lx) to rx CQ.\n", Hex(ch));
      ok = false;
    }
    if (ok) {
      ch->qp = CreateRcQp(ctx, ch, dev);
      ok = ch->qp != nullptr;
      if (ok) {
        // Set before the handshake can finish, so no send completes under a number the channel
        // does not show yet. It outlives the queue pair, because late completions are still
        // matched by it.
        ch->tx_qpn.store(ch->qp->qp_num, std::memory_order_relaxed);
      }
    }
    ok = ok && InitRcQp(ch, dev) == 0;
    // The first receives are posted before the peer learns of this queue pair, so its first
    // message finds a buffer waiting. No refill poller is attached yet, so no worker refills the
    // record at the same time.
    if (ok && qx_rdma_rc_refill_rx_buffer(ctx, nullptr, ch) != 0) {
      QX_LOG(kQxLogError, "Failed to post recv IBV QP\n");
      ok = false;
    }
    // Attached last: from here on a worker may refill the record by itself.
    if (ok && (p->attach_refill == nullptr || p->attach_refill(ctx, ch) != 0 || ch->refill_poller == nullptr)) {
      QX_LOG(kQxLogError, "Failed to attach rdma rc channel(0x%lx) to rx refill poller.\n", Hex(ch));
      ok = false;
    }
    if (!ok) {
      // Undone in an order that matters: the pollers let go, the queue pair is destroyed, and only
      // then do the descriptors go back, since the device may own posted ones as long as the queue
      // pair exists.
      Detach(ctx, ch, true);
      if (ch->qp != nullptr) {
        ResetRcQp(ch);
        qxv().destroy_qp(ch->qp);
        ch->qp = nullptr;
      }
      clean_rdma_rx_info(ctx, rx);
      qx_rdma_enter(ch, kQxChStateInit);
      return;
    }
    // One queue pair serves both directions, so its number is given twice. rc_setup_msg copies
    // this data into the negotiation message, so it must be filled before the message is sent.
    ch->local = qx_rdma_local_conn(dev, ch->qp->qp_num, ch->qp->qp_num);
    print_ep_ip(ch->ep, "create rc channel 0x%lx domain %d channel_id %d dev_id %d qp 0x%lx\n", Hex(ch), ch->domain_id,
                ch->id, ch->device, Hex(ch->qp));
  }
  if (IsClient(ch->ep)) {
    qx_send_channel_msg(ctx, ch, 2);
    qx_rdma_enter(ch, kQxChStateInit);
  }
}

// Runs a grace period after the channel left its endpoint, when a worker that had found it before
// is done with it. The receive record goes together with the channel.
void FreeRcChannel(void* arg) {
  auto* ch = static_cast<qx_rc_channel*>(arg);
  qx_ctx* ctx = ch->ctx;
  QX_LOG(kQxLogInfo, "totally free rc channel 0x%lx\n", Hex(ch));
  if (ctx->lb != nullptr && ctx->lb->attach_channel != nullptr) {
    ctx->lb->attach_channel(ctx, ch, 0);
  }
  delete ch->rx;
  delete ch;
}

// Unlinked first, so that no new reader finds the channel during the grace period before it is
// freed.
void UnlinkAndFree(qx_rc_channel* ch) {
  qx_ep_remove_channel(ch->ep, ch);
  qx_rdma_postpone(ch, &FreeRcChannel);
}

// The receive record goes back to the pools; a new queue pair gets it again.
// Descriptors of memory unregistered meanwhile go with it.
void DropRx(qx_rdma_link* ch) {
  rx_info* rx = static_cast<qx_rc_channel*>(ch)->rx;
  // Read and cleared in one step, so a channel that is built again later starts without the mark
  // and returns its new descriptors to the pool as usual.
  if ((ch->flags.fetch_and(~kQxChRxUnregistered) & kQxChRxUnregistered) != 0) {
    drop_rdma_rx_info(rx);
  } else {
    clean_rdma_rx_info(ch->ctx, rx);
  }
}
void Gone(qx_rdma_link* ch) { UnlinkAndFree(static_cast<qx_rc_channel*>(ch)); }

// Passes itself along as the step to repeat, so the wait for descriptors still out with workers or
// the application goes on in later steps instead of blocking the thread.
void DrainWait(void* arg) {
  auto* ch = static_cast<qx_rc_channel*>(arg);
  qx_rdma_drain_step(ch, rc_rx_recycle_check(ch), &DrainWait, &DropRx, &Gone);
}

void StartDrain(void* arg) { qx_rdma_postpone(static_cast<qx_rc_channel*>(arg), &DrainWait); }

// The send queue's completion queue stays polled until its queue pair is
// gone: a send still out when the channel went down (at a peer that died,
// say) completes with its error or flushed by the reset, and that completion
// is its sender's answer. Detached earlier, the queue left the worker's ring
// and the completion stayed unread, the send ending as closed instead.
// Two grace periods after the queue pair went: a poll pass already under way
// then may end the first without reading the queue again.
void TxReadAndClosed(void* arg) {
  auto* ch = static_cast<qx_rc_channel*>(arg);
  DetachTx(ch->ctx, ch);
  qx_rdma_closed(ch);
}
void TxReadOnce(void* arg) { qx_rdma_postpone(static_cast<qx_rc_channel*>(arg), &TxReadAndClosed); }

void ResetRcChannel(void* arg) {
  auto* ch = static_cast<qx_rc_channel*>(arg);
  // Null for a channel that went down before it was built, and there is nothing to reset then.
  if (ch->qp != nullptr) {
    ResetRcQp(ch);
    int ret = qxv().destroy_qp(ch->qp);
    if (ret != 0) {
      QX_LOG(kQxLogWarn, "Channel 0x%lx destroy QP %p filled. ret %d, errno %d\n", Hex(ch), static_cast<void*>(ch->qp),
             ret, errno);
      // Each failed destroy is tried again after another grace period. With a limit of 3, the
      // first two failures come back here and the third gives up: the pointer is dropped and the
      // teardown goes on, so a refusing device does not hold the channel forever.
      if (++ch->destroy_tries < kQxQpDestroyTries) {
        qx_rdma_postpone(ch, &ResetRcChannel);
        return;
      }
    }
    ch->qp = nullptr;
    ch->destroy_tries = 0;
  }
  qx_rdma_postpone(ch, &TxReadOnce);
}

void TearDown(qx_rc_channel* ch) {
  qx_ctx* ctx = ch->ctx;
  rx_info* rx = ch->rx;
  // Without a ring the record was never filled, or was emptied already, and has no counts to log.
  if (rx->free_rx_wr_pool.ring != nullptr) {
    NetLogRedirect("dump_wr_stat", __FILE__, __LINE__, kQxLogInfo,
                   "rx(0x%lx) all %d(freed %d, posted %d, received %d, app_hold %d).\n", Hex(rx),
                   static_cast<int>(qx_rdma_owned(rx)), static_cast<int>(qx_ring_count(rx->free_rx_wr_pool.ring)),
                   static_cast<int>(rx->posted_total - rx->completed_total), static_cast<int>(rx->received.load()),
                   static_cast<int>(rx->app_hold.load()));
  }
  // The receive and refill pollers let go first, and the queue pair is reset only after a grace
  // period, when no worker can still be posting receives to it.
  Detach(ctx, ch, false);
  qx_rdma_postpone(ch, &ResetRcChannel);
}

// The new state is set before the teardown starts, so whoever looks at the channel meanwhile finds
// it disconnected.
void Disconnect(qx_rc_channel* ch) {
  qx_rdma_enter(ch, kQxChStateDisconnected);
  TearDown(ch);
}

// ---- Hooks ----

rx_info* HookRx(void* wr_arg) {
  auto* wr = static_cast<qx_wr*>(wr_arg);
  qx_channel* ch = wr != nullptr ? wr->channel : nullptr;
  // The hooks see requests of other transports too. The cast to an RC channel below holds only
  // after both tests; null tells the caller that the request is not its business.
  if (ch == nullptr || ch->transport_type > kQxTransportXrc || ch->kind != kKindRc) {
    return nullptr;
  }
  return Rc(ch)->rx;
}

// As XRC's: taken from the worker's queue before any other hook sees it.
int HookPreRecvDone(void*, void*, void* wr, void*, void*) {
  if (rx_info* rx = HookRx(wr)) {
    qx_rdma_rx_taken(rx);
  }
  return QX_HOOK_NOT_HANDLED;
}
// The counterpart of HookPreRecvDone. From 5 received and 0 held, taking one request gives 4 and
// 1, and giving it back 4 and 0. The descriptor itself reaches the free ring in rc_return_rx_wr.
int HookReturnMem(void*, void*, void* wr, void*, void*) {
  if (rx_info* rx = HookRx(wr)) {
    rx->app_hold.fetch_sub(1, std::memory_order_relaxed);
  }
  return QX_HOOK_NOT_HANDLED;
}

template <typename Fn>
void ForEachRcChannel(qx_ctx* ctx, Fn fn) {
  if (ctx->conn == nullptr) {
    return;
  }
  for (qx_ep* ep = qx_door_ep_head(ctx->conn); ep != nullptr; ep = ep->next) {
    if (ep->transport_type != kQxTransportRc) {
      continue;
    }
    qx_ep_for_each_channel(ep, [&fn](qx_channel* ch) {
      if (ch->kind == kKindRc) {
        fn(Rc(ch));
      }
      return true;
    });
  }
}

bool AnyWorkerPolls(qx_ctx* ctx) {
  for (int d = 0; d < ctx->domain_num; ++d) {
    if (rcu_has_active_reader(ctx, d)) {
      return true;
    }
  }
  return false;
}

// A worker may be inside the record (refilling, polling its completions,
// taking a message back): the channel is reset as a lost one is, which
// detaches it from the receive pollers, resets the queue pair after a grace
// period and frees the record once its drain saw every descriptor back.
void ResetForUnregister(qx_rc_channel* ch) {
  // Marked before the state is looked at, so that a teardown already under way also drops its
  // descriptors instead of returning them to the shared pool.
  ch->flags.fetch_or(kQxChRxUnregistered);
  const int state = ch->state.load();
  if (state != kQxChStateConnected && state != kQxChStateInit) {
    return;  // its teardown is under way
  }
  QX_LOG(kQxLogInfo, "channel 0x%lx resets: its receive memory is unregistered while workers poll.\n", Hex(ch));
  rc_transfer_ch_state(ch, state == kQxChStateConnected ? 3 : 1, nullptr);
}

int HookRecycleWr(void* ctx_arg, void* mr_arg, void*, void*, void*) {
  qx_ctx* ctx = qx_rdma_hook_ctx(ctx_arg, "QX_HOOK_TYPE_PRE_UNREG_MEM");
  if (ctx != nullptr && qx_rdma_buffer_mr(mr_arg)) {
    // Asked once before the walk, so every channel is treated the same way: reset while workers
    // poll, or emptied on the spot when none does.
    const bool polled = AnyWorkerPolls(ctx);
    ForEachRcChannel(ctx, [ctx, polled](qx_rc_channel* ch) {
      if (ch->rx == nullptr || ch->rx->free_rx_wr_pool.ring == nullptr) {
        return;
      }
      if (polled) {
        ResetForUnregister(ch);
      } else {
        clean_rdma_rx_info(ctx, ch->rx);  // no worker left to be inside it
      }
    });
  }
  return QX_HOOK_NOT_HANDLED;
}

// The receive records of the endpoint's channels.
int HookDumpStat(void* ep_arg, void* pos_arg, void* room_arg, void* used_arg, void*) {
  auto* ep = static_cast<qx_ep*>(ep_arg);
  qx_rdma_dump_out out = qx_rdma_dump_out_of(pos_arg, room_arg, used_arg);
  if (ep == nullptr || !out.ok() || ep->transport_type != kQxTransportRc) {
    return QX_HOOK_NOT_HANDLED;
  }
  // Held over the whole walk of the list. Each record's own flag is taken inside it for the owned
  // count, so the order is ch_lock first and the record's lock second.
  QxSpinGuard lock(ep->ch_lock);
  for (qx_channel* c = ep->ch_head; c != nullptr && out.room_left(); c = c->ep_next) {
    const rx_info* rx = c->kind == kKindRc ? Rc(c)->rx : nullptr;
    if (rx != nullptr && rx->free_rx_wr_pool.ring != nullptr &&
        !qx_rdma_append_rx_stat(rx, out.pos, &out.at, out.room, out.used)) {
      break;
    }
  }
  return QX_HOOK_NOT_HANDLED;
}

const qx_hook kFirstHooks[] = {
    {&HookRecycleWr, QX_HOOK_TYPE_PRE_UNREG_MEM, 0},
    {&HookDumpStat, QX_HOOK_TYPE_DUMP_EP_STAT, 0},
};
const qx_hook kSecondHooks[] = {
    {&HookPreRecvDone, QX_HOOK_TYPE_PRE_RECV_DONE, 100},
    {&HookReturnMem, QX_HOOK_TYPE_PRE_RETURN_MEM, 100},
};

// ---- Rendezvous ----

void RndvSetDest(qx_channel*, ibv_send_wr* wr, uint16_t sub_queue) {
  // Swaps only the eight worker bits and keeps the tag and header length: 1778 names worker 3, and
  // redirecting it to worker 5 gives 242 | 5 << 9 = 2802.
  uint32_t imm = ntohl(wr->imm_data);
  imm = (imm & ~(0xffu << 9)) | ((static_cast<uint32_t>(sub_queue) & 0xffu) << 9);
  wr->imm_data = htonl(imm);
}
// The sub-queue is ignored because an RC channel has a single receive record for all workers.
void* RndvRxInfo(qx_channel* ch, uint16_t) { return Rc(ch)->rx; }
ibv_qp* RndvQp(qx_channel* ch) { return Rc(ch)->qp; }
const qx_rndv_ops kRndvOps = {kQxTransportRc, &RndvSetDest, &RndvRxInfo, &RndvQp};

// ---- Completion queues and memory ----

int PostRecv(void* queue, ibv_recv_wr* wr, ibv_recv_wr** bad) {
  return qxv().post_recv(static_cast<ibv_qp*>(queue), wr, bad);
}

bool Resolve(qx_ctx* ctx, void*, const ibv_wc& wc, rx_info** rx, qx_channel** channel, uint16_t* worker_id) {
  auto* wr = reinterpret_cast<qx_rdma_wr*>(wc.wr_id);
  if (wr == nullptr || wr->channel == nullptr) {
    return false;
  }
  qx_rc_channel* ch = Rc(wr->channel);
  *rx = ch->rx;
  *channel = ch;
  if (wc.status != IBV_WC_SUCCESS) {
    QX_RDMA_CH_LOG(ch, kQxLogError, "channel 0x%lx qp 0x%lx rx_done with wrong status %d, qp state %d, opcde %d.\n",
                   Hex(ch), Hex(ch->qp), static_cast<int>(wc.status), query_qp_state(ch->qp),
                   static_cast<int>(wc.opcode));
    // A flushed receive means the queue pair has left its working state, so the channel is
    // reported as failed. Every receive still posted is flushed, so one broken connection can
    // bring many of these.
    if (wc.status == IBV_WC_WR_FLUSH_ERR) {
      qx_internal_channel_msg_notify(ctx, ch, kQxChannelFailed);
    }
  } else if (wc.opcode != IBV_WC_RECV && wc.opcode != IBV_WC_RECV_RDMA_WITH_IMM) {
    QX_RDMA_CH_LOG(ch, kQxLogWarn,
                   "Only send/write_with_imm are permmited. opcode %d, qp state %d, channel 0x%lx, qp 0x%lx.\n",
                   static_cast<int>(wc.opcode), query_qp_state(ch->qp), Hex(ch), Hex(ch->qp));
  }
  *worker_id = qx_rdma_rc_rx_worker(ctx, wc.imm_data);
  // True for failed and odd completions as well: qx_rdma_rx_complete has to count them and give
  // their descriptors back, or the sum in rc_rx_recycle_check would never come out.
  return true;
}

}  // namespace

// ---- The table's functions ----

uint16_t qx_rdma_rc_rx_worker(const qx_ctx* ctx, uint32_t imm_be) {
  // The number comes from the peer, so one beyond this side's workers goes to worker 0 rather than
  // past the table: with 8 workers, 3 stays 3 and 9 becomes 0.
  uint16_t w = qx_rdma_imm_worker(ntohl(imm_be));
  return w < ctx->worker_num ? w : 0;
}

bool rc_rx_recycle_check(qx_rc_channel* ch) {
  rx_info* rx = ch->rx;
  // No record, or one already emptied, leaves nothing to wait for.
  if (rx == nullptr || rx->free_rx_wr_pool.ring == nullptr) {
    return true;
  }
  uint32_t freed = qx_ring_count(rx->free_rx_wr_pool.ring);
  uint64_t posted = rx->posted_total - rx->completed_total;
  const uint64_t all = qx_rdma_owned(rx);
  // Requests still posted count as back, since they never complete once the queue pair is gone.
  // With 80 owned, 30 free and 50 posted the record is complete; 30 and 48 mean that two are still
  // in a worker's queue or with the application.
  if (freed + posted == all) {
    return true;
  }
  if (qx_rdma_rate_pass(ch->ctx, &ch->drain_log_s, &ch->drain_log_n)) {
    QX_LOG(kQxLogInfo,
           "rc channel 0x%lx recycle rx(0x%lx) wr is not completed free_rx_wr_cnt %d, post_wr_cnt %d, all_rx_wr_cnt "
           "%d\n",
           Hex(ch), Hex(rx), static_cast<int>(freed), static_cast<int>(posted), static_cast<int>(all));
  }
  return false;
}

// The slot's device for this transport: 0, or the failure's code (the
// record is not kept).
int OpenRcDev(qx_ctx* ctx, qx_device* slot) {
  qx_rdma_slot* rs = qx_rdma_slot_of(slot);
  auto* dev = new (std::nothrow) qx_rdma_dev;
  if (rs == nullptr || dev == nullptr) {
    delete dev;
    return kQxErrNoMemory;
  }
  int ret = qx_rdma_open_dev(ctx, slot, dev, false);
  if (ret != 0) {
    delete dev;
    return ret;
  }
  // Stored only after the device has opened, so whoever finds it in the slot can use it.
  rs->rc_dev = dev;
  return 0;
}

int qx_rdma_rc_init_ctx(qx_ctx* ctx) {
  for (int i = 0; i < ctx->device_num; ++i) {
    // The first failure ends the start. Devices opened before it stay in their slots, where
    // rc_clean_ctx finds them.
    int ret = OpenRcDev(ctx, &ctx->devices[i]);
    if (ret != 0) {
      return ret;
    }
  }
  for (int w = 0; w < ctx->worker_num; ++w) {
    // One per worker, so that a send can be built without a lock or an allocation;
    // qx_rdma_rc_post_send refuses to work without it.
    auto* buf = new (std::nothrow) qx_temp_buf_t{};
    if (buf == nullptr) {
      QX_LOG(kQxLogError, "Failed to allocate qx_temp_buf_t for worker, errno %d.\n", errno);
      return kQxErrNoMemory;
    }
    ctx->workers[w].priv[kQxTransportRc] = buf;
  }
  qx_hooks_register(kFirstHooks, static_cast<int>(std::size(kFirstHooks)));
  int ret = rndv_init(&kRndvOps);
  if (ret != 0) {
    // Large messages would be lost: no start without them.
    QX_LOG(kQxLogError, "Failed to init rndv for rc, ret %d.\n", ret);
    return kQxErrPolicy;
  }
  qx_hooks_register(kSecondHooks, static_cast<int>(std::size(kSecondHooks)));
  qx_rdma_health_check_init(ctx);
  return 0;
}

// Copes with a start that ended halfway: device slots without an opened device are skipped, and
// deleting a scratch buffer that was never made does nothing.
void rc_clean_ctx(qx_ctx* ctx) {
  for (int i = 0; i < ctx->device_num; ++i) {
    auto* rs = static_cast<qx_rdma_slot*>(ctx->devices[i].priv);
    if (rs != nullptr && rs->rc_dev != nullptr) {
      qx_rdma_clean_dev(ctx, rs->rc_dev);
      delete rs->rc_dev;
      rs->rc_dev = nullptr;
    }
  }
  // After the loop above, which still reads the slots' RDMA parts to reach the opened devices.
  qx_rdma_slots_clean(ctx);
  for (int w = 0; w < ctx->worker_num && ctx->workers != nullptr; ++w) {
    delete static_cast<qx_temp_buf_t*>(ctx->workers[w].priv[kQxTransportRc]);
    ctx->workers[w].priv[kQxTransportRc] = nullptr;
  }
  qx_hooks_deregister(kFirstHooks, static_cast<int>(std::size(kFirstHooks)));
  qx_hooks_deregister(kSecondHooks, static_cast<int>(std::size(kSecondHooks)));
  rndv_uninit(kQxTransportRc);
  qx_rdma_health_check_clean(ctx);
}

void* qx_rdma_rc_create_channel(qx_ctx* ctx, qx_device* dev_slot, qx_ep* ep, int domain, int) {
  auto* ch = qx_rdma_new_link<qx_rc_channel>(ctx, kKindRc, kQxTransportRc, dev_slot, ep, domain);
  if (ch == nullptr) {
    return nullptr;
  }
  if (qx_ep_add_channel(ep, ch) != 0) {
    QX_LOG(kQxLogError, "Failed to register channel 0x%lx of ep 0x%lx.\n", Hex(ch),
           static_cast<unsigned long>(ep->handle));
    delete ch;
    return nullptr;
  }
  // Without its receive record the channel could never be built: it leaves
  // the endpoint and the registry again.
  ch->rx = g_rx_alloc();
  if (ch->rx == nullptr) {
    QX_LOG(kQxLogError, "Failed to allocate rx info of channel 0x%lx.\n", Hex(ch));
    qx_ep_remove_channel(ep, ch);
    delete ch;
    return nullptr;
  }
  // This event can lead to Build, which uses the receive record without a check, so the record
  // must be in place by now.
  rc_transfer_ch_state(ch, 0, nullptr);
  qx_rdma_link_attach(ch);
  return ch;
}

void rc_destroy_channel(qx_ctx*, qx_channel* channel) {
  // Set before the event, so the moves it sets off already see a channel being destroyed. The
  // memory is not released here but by FreeRcChannel, after the teardown and a grace period.
  channel->flags.fetch_or(kQxChDestroying);
  channel->id = kQxChIdDestroyed;
  rc_transfer_ch_state(channel, 2, nullptr);
}

namespace {

void BuildMove(qx_rdma_link* ch) { Build(Rc(ch)); }
void DisconnectMove(qx_rdma_link* ch) { Disconnect(Rc(ch)); }

// A destroy in init disconnects the channel as any other loss does.
const qx_rdma_moves kMoves = {&BuildMove, &DisconnectMove, &StartDrain,
                              nullptr,    &DisconnectMove, &rc_transfer_ch_state};

}  // namespace

int rc_transfer_ch_state(qx_channel* channel, int event, void*) {
  // Creation, destruction, control messages and memory unregistration all pass through this one
  // call, so a state changes by the same rules whatever caused it.
  return qx_rdma_transfer_ch_state(Rc(channel), event, kMoves);
}

int rc_setup_msg(qx_ctx*, int type, void* out, void* target) {
  if (type != 2 || out == nullptr || target == nullptr) {
    return 0;
  }
  qx_rc_channel* ch = Rc(static_cast<qx_channel*>(target));
  auto* p = static_cast<uint8_t*>(out);
  // Cleared first, so that bytes no field covers go out as zeros and not as leftover memory.
  std::memset(p, 0, kQxRcNegoLen);
  std::memcpy(p, &ch->local, sizeof(ch->local));
  // The offset is part of the message layout that both peers share. The connection data in front
  // must not grow past 40 bytes, or the mtu would overwrite its end.
  std::memcpy(p + 40, &ch->mtu, sizeof(ch->mtu));
  return kQxRcNegoLen;
}

int qx_rdma_rc_process_msg(qx_ctx* ctx, int type, void* payload, size_t len, void* target) {
  if (type == 0) {
    return 0;  // a handshake part: RC has none, and `target` is an endpoint
  }
  qx_rc_channel* ch = Rc(static_cast<qx_channel*>(target));
  qx_ep* ep = ch->ep;
  // Checked before anything reads the payload, which is taken at fixed offsets. A longer message
  // is accepted and its tail ignored.
  if (type == 2 && len < static_cast<size_t>(kQxRcNegoLen)) {
    QX_LOG(kQxLogError, "channel 0x%lx recv init nego msg of %zu bytes, expected %d.\n", Hex(ch), len, kQxRcNegoLen);
    return kQxErrNotInit;
  }
  if (qx_rdma_control_msg(ch, type, kQxLogInfo, kMoves) == 0) {
    return 0;
  }
  // A repeated negotiation message ends here without an error: a queue pair already connected
  // cannot be moved to RTR again, and a channel whose build failed has none to connect.
  if (ch->state.load() != kQxChStateInit || ch->qp == nullptr) {
    QX_LOG(kQxLogInfo, "server channel 0x%lx recv init nego msg, but channel is not in INIT\n", Hex(ch));
    return 0;
  }
  qx_rdma_dev* dev = RcDev(ctx, ch->device);
  // The path to the peer uses this device's GID index, so it is brought up to date before the
  // queue pair is connected.
  int ret = qx_rdma_refresh_gid(ctx, ch, dev);
  if (ret != 0) {
    return ret;
  }
  qx_rdma_take_remote(ch, static_cast<const uint8_t*>(payload));
  print_ep_ip(ep, "channel 0x%lx recv init nego msg\n", Hex(ch));
  NetLogRedirect("connect_rc_qp", __FILE__, __LINE__, kQxLogInfo, "channel %p mtu %d.\n", static_cast<void*>(ch),
                 static_cast<int>(ch->mtu));
  if (ConnectRcQp(ctx, ch, dev) != 0) {
    QX_LOG(kQxLogWarn, "channel 0x%lx connect rc qp failed\n", Hex(ch));
    qx_rdma_nego_done(ch, false, kMoves);
    return kQxErrConnectQp;
  }
  qx_rdma_nego_done(ch, true, kMoves);
  return 0;
}

int qx_rdma_rc_post_send(qx_ctx* ctx, qx_worker* worker, qx_channel* channel, qx_tx_desc* desc, BufVectorT* bufs,
                         Mode* mode) {
  auto* tmp = static_cast<qx_temp_buf_t*>(worker->priv[kQxTransportRc]);
  if (tmp == nullptr) {
    QX_LOG(kQxLogError, "rc worker is not initialized.\n");
    return kQxErrWorkerNotInit;
  }
  qx_rc_channel* ch = Rc(channel);
  // The remote sub-queue names the worker that receives the message at the peer; it travels in the
  // immediate, where the peer's Resolve reads it.
  int ret = qx_rdma_prepare_send(ctx, tmp, ch, desc, bufs, kQxTransportRc, mode->remote_sub_queue);
  return ret != 0 ? ret : qx_rdma_post_prepared(ctx, worker, ch, ch->qp, tmp, desc);
}

int qx_rdma_rc_refill_rx_buffer(qx_ctx* ctx, void*, qx_channel* channel) {
  qx_rc_channel* ch = Rc(channel);
  // A channel not built, or already taken apart, has nothing to refill; that is a normal case for
  // the poller and not an error.
  if (ch->qp == nullptr || ch->rx == nullptr || ch->rx->free_rx_wr_pool.ring == nullptr) {
    return 0;
  }
  int ret = qx_rdma_refill(ctx, ch->rx, ch, ch->device, kQxTransportRc, ch->qp, &PostRecv, kQxErrPostRecvRc);
  if (ret != 0) {
    QX_RDMA_CH_LOG(ch, kQxLogError, "failed to post rq recv, errno %d, ep 0x%lx ch 0x%lx, qp state %d\n", errno,
                   static_cast<unsigned long>(ch->ep->handle), Hex(ch), query_qp_state(ch->qp));
  }
  return ret;
}

int qx_rdma_rc_dispatch_rx_done(qx_ctx* ctx, qx_worker*, qx_cq* cq) {
  qx_rdma_poll_rx_cq(ctx, static_cast<qx_rdma_cq*>(cq), nullptr, &Resolve);
  return 0;
}

int rc_return_rx_wr(qx_ctx*, qx_worker* worker, qx_wr* wr, BufVectorT*) {
  if (wr->channel == nullptr) {
    return kQxErrNoChannel;
  }
  auto* rwr = static_cast<qx_rdma_wr*>(wr);
  return_wr(Rc(wr->channel)->rx, 1, &rwr);
  // The upper four bits of the kind hold the domain and the lower four the tag: 0x25 is domain 2
  // with tag 5.
  int d = (wr->kind >> 4) % kQxMaxDomains;
  worker->domain_stat[d].returned.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

int rc_query_channel(qx_ctx*, int what, void* object, void* out) {
  qx_rc_channel* ch = Rc(static_cast<qx_channel*>(object));
  switch (what) {
    case 1: {
      // The caller provides room for two pointers; the second stays null because RC has no
      // separate receive queue pair.
      auto** qps = static_cast<ibv_qp**>(out);
      qps[0] = ch->qp;
      qps[1] = nullptr;
      return 0;
    }
    case 2: {
      uint32_t n = ch->rx != nullptr && ch->rx->free_rx_wr_pool.ring != nullptr
                       ? qx_ring_count(ch->rx->free_rx_wr_pool.ring)
                       : 0;
      std::memcpy(out, &n, sizeof(n));
      return 0;
    }
    case 4:
      if (ch->rx == nullptr) {
        return kQxErrNoChannel;
      }
      {
        // A copy taken under the record's flag, its own flag clear.
        QxSpinGuard lock(ch->rx->lock);
        std::memcpy(out, static_cast<const void*>(ch->rx), sizeof(rx_info));
      }
      // The bytes were copied while the flag was held, so the copy shows it as taken and its first
      // user would spin forever. The list and ring pointers in the copy still belong to the live
      // record and must not be freed through it.
      static_cast<rx_info*>(out)->lock.Reset();
      return 0;
    case 5:
      *static_cast<uint8_t*>(out) = rc_rx_recycle_check(ch) ? 1 : 0;
      return 0;
    default:
      return kQxErrNotSupported;
  }
}

namespace {

// No socket contexts: those rows stay empty.
const qx_transport_ops kRcOps =
    qx_rdma_transport_ops({kQxTransportRc, &qx_rdma_rc_post_send, &qx_rdma_rc_create_channel, &rc_destroy_channel,
                           &rc_setup_msg, &qx_rdma_rc_init_ctx, &rc_clean_ctx, nullptr, &qx_rdma_worker_finish_sends,
                           &qx_rdma_rc_refill_rx_buffer, &qx_rdma_rc_dispatch_rx_done, &rc_return_rx_wr,
                           &qx_rdma_rc_process_msg, &rc_transfer_ch_state, &rc_query_channel});

}  // namespace

// Null restores the default. It takes effect for channels created afterwards; existing ones keep
// their records.
void qx_rdma_rc_set_rx_alloc(rx_info* (*alloc)()) { g_rx_alloc = alloc != nullptr ? alloc : &DefaultRxAlloc; }

const qx_transport_ops* get_rdma_rc_transport() { return &kRcOps; }

void qx_install_rdma_rc_transport() {
  qx_install_transport(kQxTransportRc, &kRcOps);
  qx_rdma_install_pollers();
}

}  // namespace zelbo::tolm::network::transport
