#include "network/transport/tcp_data_path.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "network/transport/base/log.h"
#include "network/transport/base/ring.h"
#include "network/transport/buf.h"
#include "network/transport/connection.h"
#include "network/transport/log_limit.h"
#include "network/transport/perf_clock.h"

namespace zelbo::tolm::network::transport {
namespace tcp_dp {

const TcpSockOps* g_sock_ops[2] = {};  // kind 3, kind 4
std::atomic<uint64_t> g_live_channels{0};

constexpr uint64_t kLatBounds[kTcpLatBuckets - 1] = {5000,   10000,  20000,  50000,   100000,  200000, 300000,
                                                     400000, 500000, 700000, 1000000, 1500000, 2000000};

template <typename T>
void Add(std::atomic<T>& a, T v) {
  a.fetch_add(v, std::memory_order_relaxed);
}
template <typename T>
void Sub(std::atomic<T>& a, T v) {
  a.fetch_sub(v, std::memory_order_relaxed);
}
template <typename T>
T Get(const std::atomic<T>& a) {
  return a.load(std::memory_order_relaxed);
}

// The worker's receive gate (TcpSetRecvGate).
struct RecvGate {
  TcpRecvGate fn = nullptr;
  void* arg = nullptr;
  uint8_t service_type = 0;
  uint64_t held = 0;  // TcpHeld::worker
};
thread_local RecvGate t_gate;
// Set while TcpDeliver hands on messages of a gated domain.
thread_local bool t_gated_delivery = false;

// The gate of the domain's service, or null.
const RecvGate* GateOf(const qx_ctx* ctx, int domain) {
  if (t_gate.fn == nullptr || ctx->domains[domain % kQxMaxDomains].service_type != t_gate.service_type) {
    return nullptr;
  }
  return &t_gate;
}

// A frame's data taken into buffers, and handed on (delivered, or given
// back when its channel closes).
void Hold(const qx_ctx* ctx, TcpChannel* ch, uint32_t bytes) {
  ch->rx_held += bytes;
  ++ch->rx_held_frames;
  if (GateOf(ctx, ch->domain_id) != nullptr) {
    t_gate.held += bytes;
  }
}
void Unhold(const qx_ctx* ctx, TcpChannel* ch, uint32_t bytes) {
  ch->rx_held -= std::min<uint64_t>(ch->rx_held, bytes);
  ch->rx_held_frames -= ch->rx_held_frames != 0 ? 1 : 0;
  if (GateOf(ctx, ch->domain_id) != nullptr) {
    t_gate.held -= std::min<uint64_t>(t_gate.held, bytes);
  }
}

// Frames the gate holds wait on the ready list with a descriptor each. A
// channel holding some starts no further frame once its domain's
// descriptors in use come near the borrowing limit: the rest stay for the
// channels holding none, so that a peer held with many small frames (reads,
// whose data comes with the reply) cannot take them all from the others.
bool NearBorrowLimit(const qx_ctx* ctx, const TcpWrkPriv_t* priv, const TcpChannel* ch) {
  const int d = ch->domain_id % kQxMaxDomains;
  const uint32_t borrowed = Get(priv->borrow_wr_dom[d]);
  const uint32_t idle = std::min<uint32_t>(borrowed, priv->local_pool[d].count);
  return ch->rx_held_frames != 0 && borrowed - idle + kTcpDeliverMax >= 2 * ctx->domains[d].io_depth;
}

// Asks the gate whether the channel may start its next frame.
bool MayStartFrame(const qx_ctx* ctx, const TcpWrkPriv_t* priv, const RecvGate* gate, const TcpChannel* ch) {
  return gate == nullptr || ch->ep == nullptr || (ch->tcp_flags & kTcpHdrDone) != 0 || ch->hdr_got != 0 ||
         (!NearBorrowLimit(ctx, priv, ch) &&
          gate->fn(gate->arg, ch->ep->handle, 0, false, TcpHeld{ch->rx_held, gate->held}));
}

// The longest write vector a flush builds (the kernel's IOV_MAX).
constexpr int kJoinIovMax = 1024;

TcpRxExt* ExtOfLink(TcpLink* l) { return reinterpret_cast<TcpRxExt*>(l); }
TcpSendReq* ReqOfLink(TcpLink* l) { return reinterpret_cast<TcpSendReq*>(l); }

// Moves an iovec array past `n` bytes: whole entries become empty, the
// entry where the bytes end starts later.
void AdvanceIov(iovec* iov, int count, size_t n) {
  for (int i = 0; i < count && n > 0; ++i) {
    size_t take = iov[i].iov_len < n ? iov[i].iov_len : n;
    iov[i].iov_base = static_cast<uint8_t*>(iov[i].iov_base) + take;
    iov[i].iov_len -= take;
    n -= take;
  }
}

bool Transient(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

void CloseCh(qx_ctx* ctx, TcpChannel* ch) {
  const TcpSockOps* ops = TcpGetSockOps(ch->kind);
  if (ops != nullptr && ops->close != nullptr) {
    ops->close(ctx, ch);
  }
}

void EpCount(qx_ep* ep, int d, int w, int which) {
  if (ep == nullptr || d >= kQxMaxDomains || ep->stats[d] == nullptr) {
    return;
  }
  qx_ep_stat& s = ep->stats[d][w];
  std::atomic<uint64_t>* f[] = {&s.tx, &s.tx_done, &s.received, &s.returned};
  f[which]->fetch_add(1, std::memory_order_relaxed);
}

// One borrowed descriptor of domain `d` went back to the shared ring.
void GaveBack(TcpWrkPriv_t* priv, int d) {
  if (Get(priv->borrow_wr_cnt) != 0) {
    Sub(priv->borrow_wr_cnt, 1u);
  }
  if (Get(priv->borrow_wr_dom[d]) != 0) {
    Sub(priv->borrow_wr_dom[d], 1u);
  }
}

// A descriptor for the frame just read: 0, or -1760, -1746, -1756, -1701.
int Attach(qx_ctx* ctx, qx_worker* worker, TcpWrkPriv_t* priv, TcpChannel* ch, const TcpFrameHdr_t& h) {
  int d = ch->domain_id % kQxMaxDomains;
  ch->rx_prev = 0;
  ch->rx_got = 0;
  TcpLocalPool& pool = priv->local_pool[d];
  qx_wr* wr = nullptr;
  if (!TcpListEmpty(&pool.list)) {
    TcpRxExt* ext = ExtOfLink(pool.list.next);
    TcpListUnlink(&ext->link);
    --pool.count;
    wr = ext->wr;
  } else {
    if (Get(priv->borrow_wr_dom[d]) > 2 * ctx->domains[d].io_depth) {
      return kQxErrBorrowLimit;
    }
    void* batch[kTcpBorrowBatch];
    uint32_t n = ctx->wr_pool[d] != nullptr ? qx_ring_dequeue_burst(ctx->wr_pool[d]->ring, batch, kTcpBorrowBatch) : 0;
    if (n == 0) {
      return kQxErrRingEmpty;
    }
    for (uint32_t i = 0; i + 1 < n; ++i) {
      auto* w = static_cast<qx_wr*>(batch[i]);
      TcpRxExt* ext = new (static_cast<uint8_t*>(w->meta) + ctx->tx_desc_off) TcpRxExt;
      ext->wr = w;
      TcpListAppend(&pool.list, &ext->link);
      ++pool.count;
    }
    wr = static_cast<qx_wr*>(batch[n - 1]);
    new (static_cast<uint8_t*>(wr->meta) + ctx->tx_desc_off) TcpRxExt;
    TcpRxExtOf(ctx, wr)->wr = wr;
    Add(priv->borrow_wr_cnt, n);
    Add(priv->borrow_wr_dom[d], n);
  }
  TcpRxExt* ext = TcpRxExtOf(ctx, wr);
  if (h.data_len > ctx->raw_len) {
    qx_buf_t* big = qx_buf_get(worker->buf_domain, h.data_len, 0);
    if (big == nullptr) {
      TcpListAppend(&pool.list, &ext->link);
      ++pool.count;
      return kQxErrNoLargeBuf;
    }
    ext->inline_data = wr->data;
    ext->big = big;
    wr->data = big->addr;
  }
  if (ch->rx_iov == nullptr) {
    ch->rx_iov = new (std::nothrow) iovec[2];
    ch->rx_iov_orig = new (std::nothrow) iovec[2];
    if (ch->rx_iov == nullptr || ch->rx_iov_orig == nullptr) {
      delete[] ch->rx_iov;
      delete[] ch->rx_iov_orig;
      ch->rx_iov = ch->rx_iov_orig = nullptr;
      if (ext->big != nullptr) {
        wr->data = ext->inline_data;
        qx_buf_put(ext->big);
        ext->big = nullptr;
      }
      TcpListAppend(&pool.list, &ext->link);
      ++pool.count;
      return kQxErrNoMemory;
    }
  }
  ch->rx_iov[0] = {wr->meta, h.hdr_len};
  ch->rx_iov[1] = {wr->data, h.data_len};
  ch->rx_iov_orig[0] = ch->rx_iov[0];
  ch->rx_iov_orig[1] = ch->rx_iov[1];
  ch->rx_iovcnt = 2;
  wr->channel = ch;
  wr->length = h.data_len;
  ext->hdr_len = h.hdr_len;
  wr->kind = static_cast<uint8_t>((d << 4) | (ch->kind == kTcpKindPosix ? kTcpRxPosix : kTcpRxKovu));
  wr->worker = kTcpNoOwner;
  ch->rx_desc = wr;
  ch->tcp_flags = static_cast<uint16_t>((ch->tcp_flags | kTcpRxAttached) & ~kTcpAllocLogged);
  Hold(ctx, ch, h.data_len);
  if (TcpPerfOn(ctx)) {
    ext->t_start = TcpNowNs();
  }
  return 0;
}

void Completed(qx_ctx* ctx, qx_worker* worker, TcpWrkPriv_t* priv, TcpChannel* ch) {
  int d = ch->domain_id % kQxMaxDomains;
  qx_wr* wr = ch->rx_desc;
  TcpRxExt* ext = TcpRxExtOf(ctx, wr);
  if (TcpPerfOn(ctx)) {
    ext->t_done = TcpNowNs();
  }
  TcpListAppend(&priv->ready_list[d], &ext->link);
  Add(priv->rx_io_queued_cnt, uint64_t{1});
  Add(worker->stat_rx, uint64_t{1});
  Add(worker->domain_stat[d].received, uint64_t{1});
  Add(ch->recv_io, uint64_t{1});
  EpCount(ch->ep, d, worker->id, 2);
  ch->rx_desc = nullptr;
  ch->tcp_flags = static_cast<uint16_t>(ch->tcp_flags & ~(kTcpRxAttached | kTcpHdrDone));
  ch->hdr_got = 0;
  ch->hdr_wptr = ch->hdr_buf;
}

// Once per channel, and at most 8 lines a second from each call site over
// all channels: a peer that connects and closes again and again does not
// fill the log.
void LogReadError(qx_ctx* ctx, TcpChannel* ch, const TcpSockOps* ops, int err, int rd, bool body) {
  if ((ch->tcp_flags & kTcpRdErrLogged) != 0) {
    return;
  }
  ch->tcp_flags |= kTcpRdErrLogged;
  if (err == 0 && !body && ch->hdr_got == 0) {
    // The peer's orderly close between frames: nothing was lost.
    QX_LOG_COUNTED(ctx, kTcpLogWindowUs, kTcpLogLines, kQxLogInfo,
                   "%s io sock %p:%d local wrk %u remote wrk %u closed by the peer, close it.\n", ops->name,
                   static_cast<void*>(ch), ch->fd, ch->local_wrk, ch->remote_wrk);
  } else if (body) {
    QX_LOG_COUNTED(ctx, kTcpLogWindowUs, kTcpLogLines, kQxLogError,
                   "%s io sock %p:%d detect read data error, close it.<rd_cnt:%u,errno:%s,errno:%u>\n", ops->name,
                   static_cast<void*>(ch), ch->fd, static_cast<unsigned>(rd), std::strerror(err),
                   static_cast<unsigned>(err));
  } else {
    QX_LOG_COUNTED(ctx, kTcpLogWindowUs, kTcpLogLines, kQxLogError,
                   "%s io sock %p:%d local wrk %u remote wrk %u read data error, close it.<errno:%s,errno:%u, "
                   "rd_cnt:%d>\n",
                   ops->name, static_cast<void*>(ch), ch->fd, ch->local_wrk, ch->remote_wrk, std::strerror(err),
                   static_cast<unsigned>(err), rd);
  }
}

// A frame the descriptors cannot hold: the stream cannot go on past it.
bool FrameFits(qx_ctx* ctx, TcpWrkPriv_t* priv, TcpChannel* ch, const TcpFrameHdr_t& h, const TcpSockOps* ops) {
  uint32_t big = qx_buf_max_len();
  uint32_t data_max = big > ctx->raw_len ? big : ctx->raw_len;
  if (h.hdr_len <= ctx->meta_len && h.data_len <= data_max) {
    return true;
  }
  Add(priv->rx_drop_io_cnt, uint64_t{1});
  QX_LOG_COUNTED(
      ctx, kTcpLogWindowUs, kTcpLogLines, kQxLogError,
      "%s sock %p<fd:%d> frame too large for the receive buffers, close it.<hdr_len:%u/%u, data_len:%u/%u>\n",
      ops->name, static_cast<void*>(ch), ch->fd, h.hdr_len, ctx->meta_len, h.data_len, data_max);
  return false;
}

// Checks the frame header just completed in hdr_buf and binds an accepted
// channel by its first frame; false after the channel was closed.
bool HeaderOk(qx_ctx* ctx, qx_worker* worker, TcpWrkPriv_t* priv, TcpChannel* ch, const TcpSockOps* ops, int rd) {
  TcpFrameHdr_t h;
  std::memcpy(&h, ch->hdr_buf, sizeof(h));
  if (h.magic != kTcpFrameMagic) {
    // The stream has lost its framing: no later byte can be trusted to
    // start a frame, so the channel is closed (the opening side makes
    // a new one) rather than read on as headers.
    tcp_dp::Add(priv->rx_drop_io_cnt, uint64_t{1});
    QX_LOG_LIMITED(ctx, 1000000, kQxLogError,
                   "%s sock %p<fd:%d> falied to analyze io hdr data, close it.<hdr total len:%d,uiMagic:0x%x,"
                   "rd_cnt:%u;priv recv data:%u>\n",
                   ops->name, static_cast<void*>(ch), ch->fd, static_cast<int>(h.hdr_len + h.data_len), h.magic,
                   static_cast<unsigned>(rd), ch->rx_got);
    ch->hdr_got = 0;
    ch->hdr_wptr = ch->hdr_buf;
    tcp_dp::CloseCh(ctx, ch);
    return false;
  }
  if (!tcp_dp::FrameFits(ctx, priv, ch, h, ops)) {
    tcp_dp::CloseCh(ctx, ch);
    return false;
  }
  if (ch->ep == nullptr) {
    int ret = ops->bind_first != nullptr ? ops->bind_first(ctx, worker, priv, ch, &h) : -1;
    if (ret != 0) {
      QX_LOG_COUNTED(ctx, kTcpLogWindowUs, kTcpLogLines, kQxLogError,
                     "%s io sock %p:fd%d fill info error, close it.<ret:%d>\n", ops->name, static_cast<void*>(ch),
                     ch->fd, ret);
      tcp_dp::Add(priv->rx_drop_io_cnt, uint64_t{1});
      tcp_dp::CloseCh(ctx, ch);
      return false;
    }
  }
  return true;
}

// Once a channel until an attachment succeeds, and a bounded number a
// second over all channels: a load at the pool's limit starts an episode
// per frame.
void LogAttachFailed(qx_ctx* ctx, TcpWrkPriv_t* priv, TcpChannel* ch, const TcpSockOps* ops, int ret) {
  if ((ch->tcp_flags & kTcpAllocLogged) != 0) {
    return;
  }
  ch->tcp_flags |= kTcpAllocLogged;
  int d = ch->domain_id % kQxMaxDomains;
  QX_LOG_COUNTED(ctx, kTcpLogWindowUs, kTcpLogLines, kQxLogError,
                 "%s sock ch %p about local work %u remote work %u failed to alloc data buf.<ret:%d, local pool:%u, "
                 "global pool:%u,borrow_wr_cnt:%u, inflight rx wr:%u>\n",
                 ops->name, static_cast<void*>(ch), ch->local_wrk, ch->remote_wrk, ret, priv->local_pool[d].count,
                 ctx->wr_pool[d] != nullptr ? qx_ring_count(ctx->wr_pool[d]->ring) : 0u,
                 static_cast<unsigned>(Get(priv->borrow_wr_cnt)), static_cast<unsigned>(Get(priv->inflight_cnt)));
}

uint32_t Staged(const TcpChannel* ch) { return ch->stage_tail - ch->stage_head; }

// Takes `len` staged bytes (at most what is staged) into `dst`.
uint32_t Unstage(TcpChannel* ch, void* dst, uint32_t len) {
  uint32_t n = len < Staged(ch) ? len : Staged(ch);
  std::memcpy(dst, ch->rx_stage.get() + ch->stage_head, n);
  ch->stage_head += n;
  return n;
}

// Keeps a channel with staged bytes on the worker's parked list, and one
// that stops unread while its socket may still hold bytes (`drained` false:
// no read of this call came back short): the user-space stack reports a
// socket again only for new bytes or after a read that left some, not
// after a poll that read nothing, and a peer waiting for its answers sends
// no new bytes.
void Park(TcpWrkPriv_t* priv, TcpChannel* ch, bool drained) {
  if ((Staged(ch) != 0 || !drained) && TcpListEmpty(&ch->parked.link)) {
    ch->parked.ch = ch;
    TcpListAppend(&priv->parked_list, &ch->parked.link);
  }
}

// A read's failure: EAGAIN and EINTR end the read (true, nothing lost);
// the peer's close and hard errors close the channel (false).
bool ReadFailed(qx_ctx* ctx, TcpWrkPriv_t* priv, TcpChannel* ch, const TcpSockOps* ops, ssize_t n, int rd, bool body) {
  int err = n < 0 ? errno : 0;
  if (n < 0 && Transient(err)) {
    return true;
  }
  LogReadError(ctx, ch, ops, err, rd, body);
  if (n < 0 && body) {
    Add(priv->rx_drop_io_cnt, uint64_t{1});
  }
  CloseCh(ctx, ch);
  return false;
}

// The receive state machine over the channel's staging buffer: an empty
// stage is filled with one read of everything the socket holds (up to its
// size); headers and small bodies are copied out of it; the part of a body
// not staged is read straight into its descriptor, with the stage after it
// in the same read for the frames behind.
void ReadStaged(qx_ctx* ctx, qx_worker* worker, TcpWrkPriv_t* priv, TcpChannel* ch, const TcpSockOps* ops) {
  TcpListUnlink(&ch->parked.link);
  if (ch->rx_stage == nullptr) {
    ch->rx_stage.reset(new (std::nothrow) uint8_t[kTcpStageLen]);
    if (ch->rx_stage == nullptr) {
      LogAttachFailed(ctx, priv, ch, ops, kQxErrNoMemory);
      return;
    }
  }
  const RecvGate* gate = GateOf(ctx, ch->domain_id);
  // A read came back short: the socket held nothing more, and the next poll
  // reports what comes after it.
  bool drained = false;
  auto fill = [&](int rd) {
    if (drained) {
      return false;
    }
    ch->stage_head = ch->stage_tail = 0;
    Add(priv->rx_read_cnt, uint64_t{1});
    ssize_t n = ops->recv(ch, ch->rx_stage.get(), kTcpStageLen);
    if (n <= 0) {
      ReadFailed(ctx, priv, ch, ops, n, rd, false);
      return false;
    }
    ch->stage_tail = static_cast<uint32_t>(n);
    drained = ops->short_read_drains && static_cast<uint32_t>(n) < kTcpStageLen;
    return true;
  };
  for (int rd = 0; rd < kTcpReadLoops; ++rd) {
    // A held endpoint's next frame is not parsed; what is staged of it
    // waits with the channel parked.
    if (!MayStartFrame(ctx, priv, gate, ch)) {
      Park(priv, ch, drained);
      return;
    }
    if ((ch->tcp_flags & kTcpHdrDone) == 0) {
      if (ch->hdr_wptr == nullptr) {
        ch->hdr_wptr = ch->hdr_buf;
      }
      while (ch->hdr_got < kTcpFrameHdrLen) {
        if (Staged(ch) == 0 && !fill(rd)) {
          return;
        }
        uint32_t n = Unstage(ch, ch->hdr_wptr, kTcpFrameHdrLen - ch->hdr_got);
        ch->hdr_got = static_cast<uint16_t>(ch->hdr_got + n);
        ch->hdr_wptr += n;
      }
      if (!HeaderOk(ctx, worker, priv, ch, ops, rd)) {
        return;
      }
      ch->tcp_flags |= kTcpHdrDone;
    }
    if ((ch->tcp_flags & kTcpRxAttached) == 0) {
      TcpFrameHdr_t h;
      std::memcpy(&h, ch->hdr_buf, sizeof(h));
      int ret = Attach(ctx, worker, priv, ch, h);
      if (ret != 0) {
        LogAttachFailed(ctx, priv, ch, ops, ret);
        Park(priv, ch, drained);
        return;
      }
    }
    const uint32_t total = static_cast<uint32_t>(ch->rx_iov_orig[0].iov_len + ch->rx_iov_orig[1].iov_len);
    while (ch->rx_got < total) {
      uint32_t want = total - ch->rx_got;
      uint32_t n = 0;
      if (Staged(ch) != 0) {
        // Into the header area first, then the data: the entries left.
        for (int i = 0; i < ch->rx_iovcnt && Staged(ch) != 0; ++i) {
          uint32_t got = Unstage(ch, ch->rx_iov[i].iov_base, static_cast<uint32_t>(ch->rx_iov[i].iov_len));
          n += got;
          AdvanceIov(&ch->rx_iov[i], 1, got);
        }
      } else {
        if (drained) {
          return;  // the body's rest comes at a later poll
        }
        iovec v[3];
        int c = 0;
        for (int i = 0; i < ch->rx_iovcnt; ++i) {
          if (ch->rx_iov[i].iov_len != 0) {
            v[c++] = ch->rx_iov[i];
          }
        }
        v[c++] = {ch->rx_stage.get(), kTcpStageLen};
        ch->stage_head = ch->stage_tail = 0;
        Add(priv->rx_read_cnt, uint64_t{1});
        ssize_t r = ops->readv(ch, v, c);
        if (r <= 0) {
          if (ReadFailed(ctx, priv, ch, ops, r, rd, true)) {
            ch->tcp_flags |= kTcpHdrDone;
          }
          return;
        }
        drained = ops->short_read_drains && static_cast<uint64_t>(r) < want + kTcpStageLen;
        if (static_cast<uint64_t>(r) > want) {
          ch->stage_tail = static_cast<uint32_t>(r - want);
          n = want;
        } else {
          n = static_cast<uint32_t>(r);
        }
        AdvanceIov(ch->rx_iov, ch->rx_iovcnt, n);
      }
      ch->rx_prev = ch->rx_got;
      ch->rx_got += n;
    }
    Completed(ctx, worker, priv, ch);
  }
  // Out of read budget: the last read left bytes, which the socket reports.
  Park(priv, ch, true);
}

}  // namespace tcp_dp

TcpChannel::TcpChannel() { tcp_dp::g_live_channels.fetch_add(1, std::memory_order_relaxed); }
TcpChannel::~TcpChannel() { tcp_dp::g_live_channels.fetch_sub(1, std::memory_order_relaxed); }
uint64_t TcpLiveChannels() { return tcp_dp::g_live_channels.load(std::memory_order_relaxed); }

namespace {
constexpr uint32_t kFreeAsked = 1u << 31;
}  // namespace

void TcpHoldForClose(TcpChannel* ch) { ch->close_refs.fetch_add(1, std::memory_order_acq_rel); }

bool TcpDropCloseHold(TcpChannel* ch) {
  return ch->close_refs.fetch_sub(1, std::memory_order_acq_rel) == (kFreeAsked | 1u);
}

bool TcpAskFree(TcpChannel* ch) {
  const uint32_t queued = ch->close_refs.fetch_or(kFreeAsked, std::memory_order_acq_rel) & ~kFreeAsked;
  if (queued != 0) {
    QX_LOG(kQxLogInfo, "tcp channel %p free waits for %u queued closes.\n", static_cast<void*>(ch), queued);
  }
  return queued == 0;
}

void TcpSetSockOps(uint8_t kind, const TcpSockOps* ops) {
  if (kind == kTcpKindKovu || kind == kTcpKindPosix) {
    tcp_dp::g_sock_ops[kind - kTcpKindKovu] = ops;
  }
}

const TcpSockOps* TcpGetSockOps(uint8_t kind) {
  return kind == kTcpKindKovu || kind == kTcpKindPosix ? tcp_dp::g_sock_ops[kind - kTcpKindKovu] : nullptr;
}

TcpWrkPriv_t* TcpPrivOf(const qx_worker* worker, uint8_t kind) {
  const TcpSockOps* ops = TcpGetSockOps(kind);
  if (worker == nullptr || ops == nullptr) {
    return nullptr;
  }
  return static_cast<TcpWrkPriv_t*>(worker->priv[ops->priv_slot]);
}

TcpRxExt* TcpRxExtOf(const qx_ctx* ctx, const qx_wr* wr) {
  return reinterpret_cast<TcpRxExt*>(static_cast<uint8_t*>(wr->meta) + ctx->tx_desc_off);
}

uint64_t TcpNowNs() { return qx_perf_now(); }

bool TcpPerfOn(const qx_ctx* ctx) {
  return (ctx->flags.load(std::memory_order_relaxed) & qx_ctx::kMeasurePollers) != 0;
}

TcpWrkPriv_t::~TcpWrkPriv_t() {
  while (req_cache != nullptr) {
    TcpReqBlock* b = req_cache;
    req_cache = b->next;
    b->~TcpReqBlock();
    std::free(b);
  }
}

void TcpPrivInit(TcpWrkPriv_t* priv) {
  TcpListInit(&priv->send_list);
  TcpListInit(&priv->done_list);
  TcpListInit(&priv->inflight_list);
  TcpListInit(&priv->retry_list);
  TcpListInit(&priv->parked_list);
  TcpListInit(&priv->unnamed_list);
  TcpListInit(&priv->drain_list);
  for (int d = 0; d < kQxMaxDomains; ++d) {
    TcpListInit(&priv->ready_list[d]);
    TcpListInit(&priv->local_pool[d].list);
    priv->local_pool[d].count = 0;
    priv->local_pool[d].lock.Reset();
  }
}

int TcpPostSend(qx_ctx* ctx, qx_worker* worker, qx_channel* channel, qx_tx_desc* tx_desc, BufVectorT* bufs,
                Mode* mode) {
  if (ctx == nullptr || worker == nullptr || channel == nullptr || bufs == nullptr || bufs->iov == nullptr ||
      bufs->iov_num < 1) {
    QX_LOG(kQxLogError, "Invalid entry parameter.<%p,%p,%p,%p>\n", static_cast<void*>(ctx), static_cast<void*>(worker),
           static_cast<void*>(channel), static_cast<void*>(bufs));
    return kQxErrNotInit;
  }
  auto* ch = static_cast<TcpChannel*>(channel);
  if (ch->local_wrk != worker->id) {
    QX_LOG(kQxLogError, "Invalid entry parameter.<sock->worker %u, wrk %u>\n", ch->local_wrk, worker->id);
    return kQxErrNotInit;
  }
  if ((ch->tcp_flags & kTcpClosing) != 0) {
    return kQxErrChClosing;
  }
  // The peer closes the connection for its idle limit: the send waits for
  // the connection dialled next rather than go where it may be cut.
  if (ch->ep != nullptr && (ch->ep->flags.load(std::memory_order_acquire) & kQxEpPeerIdle) != 0) {
    return kQxErrConnInit;
  }
  TcpWrkPriv_t* priv = TcpPrivOf(worker, ch->kind);
  if (priv == nullptr) {
    QX_LOG(kQxLogError, "Invalid entry parameter.wrk->priv[QX_PRIV_KERNEL_TCP] is null.\n");
    return kQxErrNotInit;
  }
  if (ch->tx_pending > kTcpMaxPending) {
    TcpFlushSend(ctx, priv);
    return kQxErrSendQueueFull;
  }
  if (mode == nullptr) {
    QX_LOG(kQxLogError, "posix sock build send msg failed.\n");
    return kQxErrBuildMsg;
  }
  int n = bufs->iov_num + 1;
  // One block: the request, its iovecs as given and the write vector after
  // them (a partial write moves that one on). Small ones have one size and
  // come from the worker's kept blocks.
  void* mem = nullptr;
  if (n <= kTcpReqCacheIov && priv->req_cache != nullptr) {
    TcpReqBlock* b = priv->req_cache;
    priv->req_cache = b->next;
    --priv->req_cache_cnt;
    b->~TcpReqBlock();
    mem = b;
  } else {
    int room = n <= kTcpReqCacheIov ? kTcpReqCacheIov : n;
    mem = std::malloc(sizeof(TcpSendReq) + sizeof(iovec) * static_cast<size_t>(2 * room - 1));
  }
  if (mem == nullptr) {
    return kQxErrNoMemory;
  }
  auto* req = new (mem) TcpSendReq;
  uint64_t data = 0;
  for (int i = 1; i < bufs->iov_num; ++i) {
    data += bufs->iov[i].iov_len;
  }
  req->hdr.src_worker = static_cast<uint8_t>(worker->id);
  req->hdr.dst_sub_queue = static_cast<uint8_t>(mode->remote_sub_queue);
  req->hdr.primary = ch->primary;
  req->hdr.reserved = 0;
  req->hdr.ep_id = ch->ep != nullptr ? std::atomic_ref<uint16_t>(ch->ep->ep_id).load(std::memory_order_relaxed) : 0;
  req->hdr.hdr_len = static_cast<uint16_t>(bufs->iov[0].iov_len);
  req->hdr.data_len = static_cast<uint32_t>(data);
  req->hdr.magic = kTcpFrameMagic;
  req->iov_orig[0] = {&req->hdr, kTcpFrameHdrLen};
  for (int i = 0; i < bufs->iov_num; ++i) {
    req->iov_orig[i + 1] = bufs->iov[i];
  }
  req->iov_orig_cnt = n;
  req->iov = req->iov_orig + n;
  std::memcpy(req->iov, req->iov_orig, sizeof(iovec) * static_cast<size_t>(n));
  req->iovcnt = n;
  req->total = kTcpFrameHdrLen + bufs->iov[0].iov_len + data;
  req->ch = ch;
  req->tx_desc = tx_desc;
  req->domain = ch->domain_id % kQxMaxDomains;
  if (TcpPerfOn(ctx)) {
    req->t_queued = TcpNowNs();
  }
  TcpListAppend(&priv->send_list, &req->link);
  tcp_dp::Add(priv->tx_io_queued_cnt, uint64_t{1});
  ++ch->tx_pending;
  if (tcp_dp::Get(priv->tx_io_queued_cnt) > kTcpFlushAtQueued) {
    TcpFlushSend(ctx, priv);
  }
  return 0;
}

void TcpFlushSend(qx_ctx* ctx, TcpWrkPriv_t* priv) {
  // The window of this pass, taken first: a write below moves requests of
  // its channel from anywhere in the window to the done list.
  TcpSendReq* win[kTcpFlushVisit];
  int k = 0;
  for (TcpLink* l = priv->send_list.next; l != &priv->send_list && k < kTcpFlushVisit; l = l->next) {
    win[k] = tcp_dp::ReqOfLink(l);
    win[k++]->ch->tcp_flags &= static_cast<uint16_t>(~kTcpFlushSeen);
  }
  thread_local iovec t_iov[tcp_dp::kJoinIovMax];
  TcpSendReq* batch[kTcpJoinMax];
  for (int i = 0; i < k; ++i) {
    TcpSendReq* req = win[i];
    if (req == nullptr) {
      continue;  // joined into an earlier write of this pass
    }
    TcpChannel* ch = req->ch;
    // A channel's requests go in queue order (byte order on a channel is the
    // order of the queue): none after one left partly written.
    uint16_t f = ch->tcp_flags;
    if ((f & kTcpConnected) == 0 || (f & (kTcpSendBlocked | kTcpFlushSeen)) == (kTcpSendBlocked | kTcpFlushSeen)) {
      continue;
    }
    ch->tcp_flags |= kTcpFlushSeen;
    const TcpSockOps* ops = TcpGetSockOps(ch->kind);
    if ((f & kTcpWaitWritable) != 0) {
      // A socket whose peer's window stays shut is asked, not written, for
      // as long as the others' writes keep the flush going.
      if (ops == nullptr || ops->send_room == nullptr || !ops->send_room(ch)) {
        continue;
      }
      TcpChannelWritable(ch);
    }
    int join_iov = ops != nullptr && ops->join_iov < tcp_dp::kJoinIovMax ? ops->join_iov : tcp_dp::kJoinIovMax;
    int nb = 0;
    int niov = 0;
    for (int j = i; j < k && nb < kTcpJoinMax; ++j) {
      TcpSendReq* r = win[j];
      if (r == nullptr || r->ch != ch) {
        continue;
      }
      while (r->iovcnt > 1 && r->iov[0].iov_len == 0) {
        ++r->iov;
        --r->iovcnt;
      }
      if (nb > 0 && niov + r->iovcnt > join_iov) {
        break;
      }
      win[j] = nullptr;
      batch[nb++] = r;
      niov += r->iovcnt;
    }
    const iovec* iov = req->iov;
    if (nb > 1) {
      niov = 0;
      for (int j = 0; j < nb; ++j) {
        std::memcpy(&t_iov[niov], batch[j]->iov, sizeof(iovec) * static_cast<size_t>(batch[j]->iovcnt));
        niov += batch[j]->iovcnt;
      }
      iov = t_iov;
    }
    ssize_t n = ops != nullptr && ops->writev != nullptr ? ops->writev(ch, iov, niov) : -1;
    tcp_dp::Add(priv->tx_write_cnt, uint64_t{1});
    if (n < 0) {
      int err = ops != nullptr ? errno : EBADF;
      if (tcp_dp::Transient(err)) {
        ch->tcp_flags |= kTcpSendBlocked;
        // A full socket stays full until its peer reads: a stopped client
        // would cost a refused write every pass for as long as it sleeps.
        if (err != EINTR && ops->wait_writable != nullptr && ops->wait_writable(ch)) {
          ch->tcp_flags |= kTcpWaitWritable;
        }
        continue;
      }
      // The first request fails; its channel's close completes the rest.
      TcpListUnlink(&req->link);
      --ch->tx_pending;
      ++ch->snd_error_cnt;
      tcp_dp::Add(priv->tx_drop_io_cnt, uint64_t{1});
      tcp_dp::Sub(priv->tx_io_queued_cnt, uint64_t{1});
      req->status = kQxErrWrite;
      TcpListAppend(&priv->done_list, &req->link);
      break;
    }
    auto left = static_cast<uint64_t>(n);
    uint64_t now = TcpPerfOn(ctx) ? TcpNowNs() : 0;
    ch->tcp_flags &= static_cast<uint16_t>(~kTcpSendBlocked);
    for (int j = 0; j < nb; ++j) {
      TcpSendReq* r = batch[j];
      uint64_t rest = r->total - r->sent;
      if (left < rest) {
        r->sent += static_cast<uint32_t>(left);
        ch->tcp_flags |= kTcpSendBlocked;
        tcp_dp::AdvanceIov(r->iov, r->iovcnt, static_cast<size_t>(left));
        break;
      }
      left -= rest;
      r->sent += static_cast<uint32_t>(rest);
      TcpListUnlink(&r->link);
      ++ch->snd_io;
      --ch->tx_pending;
      tcp_dp::Sub(priv->tx_io_queued_cnt, uint64_t{1});
      tcp_dp::Add(priv->tx_io_done_cnt, uint64_t{1});
      r->status = 0;
      TcpListAppend(&priv->done_list, &r->link);
      if (now != 0) {
        r->t_sent = now;
      }
    }
  }
}

void TcpSendDone(qx_ctx* ctx, qx_worker* worker, TcpWrkPriv_t* priv) {
  // The head each time: a close below may complete more of this list.
  while (!TcpListEmpty(&priv->done_list)) {
    TcpSendReq* req = tcp_dp::ReqOfLink(priv->done_list.next);
    TcpListUnlink(&req->link);
    TcpChannel* ch = req->ch;
    qx_ep* ep = ch->ep;
    int d = req->domain;
    if (req->status == 0) {
      tcp_dp::Add(worker->stat_tx_done, uint64_t{1});
      tcp_dp::Add(worker->domain_stat[d].tx_done, uint64_t{1});
      tcp_dp::EpCount(ep, d, worker->id, 1);
    }
    if (TcpPerfOn(ctx) && req->t_queued != 0) {
      req->t_done = TcpNowNs();
      if (req->t_sent != 0) {
        TcpLatencyStat(req->t_sent - req->t_queued, 0, priv);
      }
      TcpLatencyStat(req->t_done - req->t_queued, 1, priv);
    }
    QxSendCallback cb = ep != nullptr ? ep->send_cb.load(std::memory_order_acquire) : nullptr;
    if (cb != nullptr) {
      cb(static_cast<unsigned long>(ep->handle), req->tx_desc != nullptr ? req->tx_desc->user_ctx : nullptr,
         static_cast<unsigned>(req->status));
    }
    if (req->status != 0) {
      tcp_dp::CloseCh(ctx, ch);
    }
    const bool small = req->iov_orig_cnt <= kTcpReqCacheIov;
    req->~TcpSendReq();
    if (small && priv->req_cache_cnt < kTcpReqCacheMax) {
      priv->req_cache = new (static_cast<void*>(req)) TcpReqBlock{priv->req_cache};
      ++priv->req_cache_cnt;
    } else {
      std::free(req);
    }
  }
}

namespace tcp_dp {
void ReadChannel(qx_ctx* ctx, qx_worker* worker, TcpWrkPriv_t* priv, TcpChannel* ch);
}  // namespace tcp_dp

void TcpReadSockData(qx_ctx* ctx, qx_worker* worker, TcpWrkPriv_t* priv, TcpChannel* ch, int) {
  // Read by TcpReadParked in this poll already: a second read budget would
  // queue twice what delivery takes, and the domain's descriptors would
  // pile up on its ready list until they ran out (-1760).
  if (ch->parked_pass != 0 && ch->parked_pass == priv->read_pass) {
    return;
  }
  tcp_dp::ReadChannel(ctx, worker, priv, ch);
}

void tcp_dp::ReadChannel(qx_ctx* ctx, qx_worker* worker, TcpWrkPriv_t* priv, TcpChannel* ch) {
  const TcpSockOps* ops = TcpGetSockOps(ch->kind);
  if (ops == nullptr) {
    return;
  }
  if (ops->stage_reads) {
    tcp_dp::ReadStaged(ctx, worker, priv, ch, ops);
    return;
  }
  const tcp_dp::RecvGate* gate = tcp_dp::GateOf(ctx, ch->domain_id);
  for (int rd = 0; rd < kTcpReadLoops; ++rd) {
    // A held endpoint's next frame stays in the socket; the one begun is
    // read whole.
    if (!tcp_dp::MayStartFrame(ctx, priv, gate, ch)) {
      return;
    }
    if ((ch->tcp_flags & kTcpHdrDone) == 0) {
      if (ch->hdr_wptr == nullptr) {
        ch->hdr_wptr = ch->hdr_buf;
      }
      if (ch->hdr_got < kTcpFrameHdrLen) {
        ssize_t n = ops->recv(ch, ch->hdr_wptr, kTcpFrameHdrLen - ch->hdr_got);
        if (n < 0 && tcp_dp::Transient(errno)) {
          return;
        }
        if (n <= 0) {
          tcp_dp::LogReadError(ctx, ch, ops, n == 0 ? 0 : errno, rd, false);
          tcp_dp::CloseCh(ctx, ch);
          return;
        }
        ch->hdr_got = static_cast<uint16_t>(ch->hdr_got + n);
        ch->hdr_wptr += n;
        if (ch->hdr_got < kTcpFrameHdrLen) {
          return;
        }
      }
      if (!tcp_dp::HeaderOk(ctx, worker, priv, ch, ops, rd)) {
        return;
      }
      ch->tcp_flags |= kTcpHdrDone;
    }
    if ((ch->tcp_flags & kTcpRxAttached) == 0) {
      TcpFrameHdr_t h;
      std::memcpy(&h, ch->hdr_buf, sizeof(h));
      int ret = tcp_dp::Attach(ctx, worker, priv, ch, h);
      if (ret != 0) {
        tcp_dp::LogAttachFailed(ctx, priv, ch, ops, ret);
        return;
      }
      if (ch->rx_iov[0].iov_len + ch->rx_iov[1].iov_len == 0) {
        tcp_dp::Completed(ctx, worker, priv, ch);
        continue;
      }
    }
    ssize_t n = ops->readv(ch, ch->rx_iov, ch->rx_iovcnt);
    if (n < 0 && tcp_dp::Transient(errno)) {
      return;
    }
    if (n <= 0) {
      tcp_dp::LogReadError(ctx, ch, ops, n == 0 ? 0 : errno, rd, true);
      if (n < 0) {
        tcp_dp::Add(priv->rx_drop_io_cnt, uint64_t{1});
      }
      tcp_dp::CloseCh(ctx, ch);
      return;
    }
    ch->rx_prev = ch->rx_got;
    ch->rx_got += static_cast<uint32_t>(n);
    if (ch->rx_got == ch->rx_iov_orig[0].iov_len + ch->rx_iov_orig[1].iov_len) {
      tcp_dp::Completed(ctx, worker, priv, ch);
    } else {
      tcp_dp::AdvanceIov(ch->rx_iov, ch->rx_iovcnt, static_cast<size_t>(n));
    }
  }
}

void TcpReadParked(qx_ctx* ctx, qx_worker* worker, TcpWrkPriv_t* priv, int domain) {
  // Each parked channel once: a read that parks it again appends it at the
  // tail, behind the end taken here.
  ++priv->read_pass;
  TcpLink* end = priv->parked_list.prev;
  for (TcpLink* l = priv->parked_list.next; l != &priv->parked_list;) {
    TcpChannel* ch = reinterpret_cast<TcpChannel::ParkLink*>(l)->ch;
    bool last = l == end;
    l = l->next;
    if (ch->domain_id % kQxMaxDomains == domain && (ch->fd >= 0 || ch->sock != nullptr) &&
        (ch->tcp_flags & kTcpClosing) == 0) {
      ch->parked_pass = priv->read_pass;
      tcp_dp::ReadChannel(ctx, worker, priv, ch);
    }
    if (last) {
      break;
    }
  }
}

void TcpDeliver(qx_ctx* ctx, qx_worker* worker, TcpWrkPriv_t* priv, qx_wr** descs, int n, int domain) {
  BufVectorT vec[kTcpDeliverMax];
  iovec iov[kTcpDeliverMax * 2];
  uint8_t priority = ctx->domains[domain % kQxMaxDomains].priority;
  int w = worker->id;
  bool perf = TcpPerfOn(ctx);
  uint64_t now = perf ? TcpNowNs() : 0;
  for (int first = 0; first < n;) {
    qx_ep* ep = static_cast<TcpChannel*>(descs[first]->channel)->ep;
    int count = 0;
    int last = first;
    for (; last < n && count < kTcpDeliverMax && static_cast<TcpChannel*>(descs[last]->channel)->ep == ep; ++last) {
      qx_wr* wr = descs[last];
      TcpRxExt* ext = TcpRxExtOf(ctx, wr);
      iov[2 * count] = {wr->meta, ext->hdr_len};
      iov[2 * count + 1] = {wr->data, wr->length};
      vec[count] = {&iov[2 * count], wr->length == 0 ? 1 : 2};
      if (perf && ext->t_done != 0) {
        TcpLatencyStat(ext->t_done - ext->t_start, 2, priv);
        TcpLatencyStat(now - ext->t_done, 3, priv);
      }
      ++count;
    }
    QxRecvCallback cb = ep != nullptr ? ep->recv_cb[w].load(std::memory_order_acquire) : nullptr;
    if (cb != nullptr) {
      const bool was_gated = tcp_dp::t_gated_delivery;
      tcp_dp::t_gated_delivery = tcp_dp::GateOf(ctx, domain) != nullptr;
      cb(static_cast<unsigned long>(ep->handle), static_cast<uint16_t>(w), priority, vec, count,
         ep->rx_ctx[w].load(std::memory_order_acquire));
      tcp_dp::t_gated_delivery = was_gated;
    } else {
      // Nobody takes them: the descriptors go back rather than stay lent
      // for ever (the channel could never be freed).
      QX_LOG_LIMITED(ctx, 1000000, kQxLogError, "ep %p has no receive callback on worker %d, %d messages dropped.\n",
                     static_cast<void*>(ep), w, count);
      for (int i = 0; i < count; ++i) {
        tcp_dp::Add(priv->rx_drop_io_cnt, uint64_t{1});
        TcpReturnRx(ctx, worker, descs[first + i], &vec[i]);
      }
    }
    first = last;
  }
}

void TcpSetRecvGate(uint8_t service_type, TcpRecvGate gate, void* arg) {
  tcp_dp::t_gate = {gate, arg, service_type, 0};
}

uint64_t TcpGateHeldBytes() { return tcp_dp::t_gate.fn != nullptr ? tcp_dp::t_gate.held : 0; }

bool TcpGatedDelivery() { return tcp_dp::t_gated_delivery; }

int TcpDeliverReady(qx_ctx* ctx, qx_worker* worker, TcpWrkPriv_t* priv, int domain, int budget) {
  int limit = budget < kTcpDeliverMax ? budget : kTcpDeliverMax;
  qx_wr* descs[kTcpDeliverMax];
  int n = 0;
  TcpLink* head = &priv->ready_list[domain % kQxMaxDomains];
  const tcp_dp::RecvGate* gate = tcp_dp::GateOf(ctx, domain);
  // Endpoints the gate held in this pass: their later messages wait too.
  constexpr int kHeldSeen = 8;
  const qx_ep* held[kHeldSeen];
  int held_num = 0;
  for (TcpLink* l = head->next; n < limit && l != head;) {
    TcpRxExt* ext = tcp_dp::ExtOfLink(l);
    l = l->next;
    auto* ch = static_cast<TcpChannel*>(ext->wr->channel);
    if (gate != nullptr) {
      const qx_ep* ep = ch->ep;
      bool hold = false;
      for (int i = 0; i < held_num && !hold; ++i) {
        hold = held[i] == ep;
      }
      if (!hold && ep != nullptr &&
          !gate->fn(gate->arg, ep->handle, ext->wr->length, true, TcpHeld{ch->rx_held, gate->held})) {
        hold = true;
        if (held_num < kHeldSeen) {
          held[held_num++] = ep;
        }
      }
      if (hold) {
        continue;
      }
    }
    TcpListUnlink(&ext->link);
    TcpListAppend(&priv->inflight_list, &ext->link);
    tcp_dp::Unhold(ctx, ch, ext->wr->length);
    ext->wr->worker = static_cast<uint8_t>(worker->id);
    descs[n++] = ext->wr;
  }
  if (n == 0) {
    return 0;
  }
  tcp_dp::Add(priv->inflight_cnt, static_cast<uint64_t>(n));
  TcpDeliver(ctx, worker, priv, descs, n, domain);
  return n;
}

int TcpReturnRx(qx_ctx* ctx, qx_worker* worker, qx_wr* wr, BufVectorT* bufs) {
  if (ctx == nullptr || worker == nullptr || wr == nullptr || wr->channel == nullptr) {
    return kQxErrNotInit;
  }
  uint8_t kind = wr->kind & 0x0f;
  if (kind != kTcpRxKovu && kind != kTcpRxPosix) {
    return -1;
  }
  auto* ch = static_cast<TcpChannel*>(wr->channel);
  TcpRxExt* ext = TcpRxExtOf(ctx, wr);
  if (ext->big != nullptr) {
    wr->data = ext->inline_data;
    qx_buf_put(ext->big);
    ext->big = nullptr;
  }
  wr->length = ctx->raw_len;
  ext->hdr_len = static_cast<uint16_t>(ctx->meta_len);
  TcpWrkPriv_t* priv = TcpPrivOf(worker, kind == kTcpRxPosix ? kTcpKindPosix : kTcpKindKovu);
  if (priv == nullptr) {
    return kQxErrNotInit;
  }
  if (wr->worker != kTcpNoOwner && tcp_dp::Get(priv->inflight_cnt) != 0) {
    TcpListUnlink(&ext->link);
    tcp_dp::Sub(priv->inflight_cnt, uint64_t{1});
  }
  wr->worker = static_cast<uint8_t>(worker->id);
  int d = wr->kind >> 4;
  // Pooled requests have no channel: a second return of the same buffers
  // is refused by the core.
  wr->channel = nullptr;
  TcpLocalPool& pool = priv->local_pool[d];
  bool started = (worker->flags.load(std::memory_order_acquire) & qx_worker::kInitialised) != 0;
  if (started && tcp_dp::Get(priv->tcp_flow_cnt) > 0 && pool.count <= kTcpLocalPoolMax) {
    TcpListAppend(&pool.list, &ext->link);
    ++pool.count;
  } else {
    qx_ring_enqueue(ctx->wr_pool[d]->ring, wr);
    tcp_dp::GaveBack(priv, d);
  }
  if (bufs != nullptr) {
    tcp_dp::Add(ch->return_io, uint64_t{1});
    tcp_dp::Add(priv->rx_io_done_cnt, uint64_t{1});
    tcp_dp::Add(worker->domain_stat[d].returned, uint64_t{1});
  }
  return 0;
}

int TcpLatencyBucket(uint64_t ns) {
  for (int k = 0; k < kTcpLatBuckets - 1; ++k) {
    if (ns <= tcp_dp::kLatBounds[k]) {
      return k;
    }
  }
  return kTcpLatBuckets - 1;
}

void TcpLatencyStat(uint64_t ns, int row, TcpWrkPriv_t* priv) {
  if (row >= 0 && row < kTcpLatRows) {
    tcp_dp::Add(priv->lat_hist[row][TcpLatencyBucket(ns)], uint64_t{1});
  }
}

void TcpDrainChannel(qx_ctx* ctx, qx_worker* worker, TcpWrkPriv_t* priv, TcpChannel* ch) {
  int d = ch->domain_id % kQxMaxDomains;
  TcpListUnlink(&ch->parked.link);
  ch->stage_head = ch->stage_tail = 0;
  TcpLink* head = &priv->ready_list[d];
  for (TcpLink* l = head->next; l != head;) {
    TcpRxExt* ext = tcp_dp::ExtOfLink(l);
    l = l->next;
    if (ext->wr->channel != ch) {
      continue;
    }
    TcpListUnlink(&ext->link);
    TcpListAppend(&priv->inflight_list, &ext->link);
    tcp_dp::Unhold(ctx, ch, ext->wr->length);
    ext->wr->worker = static_cast<uint8_t>(worker->id);
    tcp_dp::Add(priv->inflight_cnt, uint64_t{1});
    qx_wr* one = ext->wr;
    TcpDeliver(ctx, worker, priv, &one, 1, d);
  }
  if (ch->tx_pending != 0) {
    for (TcpLink* l = priv->send_list.next; l != &priv->send_list;) {
      TcpSendReq* req = tcp_dp::ReqOfLink(l);
      l = l->next;
      if (req->ch != ch) {
        continue;
      }
      TcpListUnlink(&req->link);
      req->status = kQxErrSendClosed;
      --ch->tx_pending;
      tcp_dp::Sub(priv->tx_io_queued_cnt, uint64_t{1});
      TcpListAppend(&priv->done_list, &req->link);
    }
    TcpSendDone(ctx, worker, priv);
  }
  if ((ch->tcp_flags & kTcpRxAttached) != 0 && ch->rx_desc != nullptr) {
    tcp_dp::Unhold(ctx, ch, ch->rx_desc->length);
    TcpReturnRx(ctx, worker, ch->rx_desc, nullptr);
    ch->rx_desc = nullptr;
    ch->tcp_flags &= static_cast<uint16_t>(~kTcpRxAttached);
  }
}

void TcpReleaseDescriptors(qx_ctx* ctx, TcpWrkPriv_t* priv) {
  for (int d = 0; d < kQxMaxDomains; ++d) {
    TcpLocalPool& pool = priv->local_pool[d];
    while (!TcpListEmpty(&pool.list)) {
      TcpRxExt* ext = tcp_dp::ExtOfLink(pool.list.next);
      TcpListUnlink(&ext->link);
      if (ctx->wr_pool[d] != nullptr) {
        qx_ring_enqueue(ctx->wr_pool[d]->ring, ext->wr);
      }
      tcp_dp::GaveBack(priv, d);
    }
    pool.count = 0;
  }
  while (!TcpListEmpty(&priv->inflight_list)) {
    TcpRxExt* ext = tcp_dp::ExtOfLink(priv->inflight_list.next);
    TcpListUnlink(&ext->link);
    int d = ext->wr->kind >> 4;
    ext->wr->channel = nullptr;
    if (ctx->wr_pool[d] != nullptr) {
      qx_ring_enqueue(ctx->wr_pool[d]->ring, ext->wr);
    }
    tcp_dp::GaveBack(priv, d);
  }
  priv->inflight_cnt.store(0, std::memory_order_relaxed);
}

int TcpDumpWorker(const qx_worker* worker, const TcpWrkPriv_t* priv, const char* name, char* out, int room) {
  if (room <= 0) {
    return 0;
  }
  int used = std::snprintf(
      out, static_cast<size_t>(room),
      "\nwork[%u] %s tcp_flow:%u,borrow_wr_cnt:%u,tx_io_queued_cnt:%u,tx_io_done_cnt:%u,tx_drop_io_cnt:%u;"
      "rx_io_queued_cnt:%u,rx_io_done_cnt:%u,rx_drop_io_cnt:%u,inflight_rx_wr:%u.\n",
      worker->id, name, tcp_dp::Get(priv->tcp_flow_cnt), tcp_dp::Get(priv->borrow_wr_cnt),
      static_cast<unsigned>(tcp_dp::Get(priv->tx_io_queued_cnt)),
      static_cast<unsigned>(tcp_dp::Get(priv->tx_io_done_cnt)),
      static_cast<unsigned>(tcp_dp::Get(priv->tx_drop_io_cnt)),
      static_cast<unsigned>(tcp_dp::Get(priv->rx_io_queued_cnt)),
      static_cast<unsigned>(tcp_dp::Get(priv->rx_io_done_cnt)),
      static_cast<unsigned>(tcp_dp::Get(priv->rx_drop_io_cnt)), static_cast<unsigned>(tcp_dp::Get(priv->inflight_cnt)));
  auto left = [&] { return used >= 0 && used < room ? room - used : 0; };
  if (left() > 0) {
    used += std::snprintf(
        out + used, static_cast<size_t>(left()),
        "         <=5us  |  6-10us  |  11-20us  |  21-50us  |  51-100us  |  101-200us  |  201-300us  |  "
        "301-400us  |  401-500us  |  501-700us  |  701-1000us  |  1001-1500us  |  1501-2000us  |  >2ms\n");
  }
  static const char* const kRows[kTcpLatRows] = {"tx_send:", "tx_done:", "rx_recv:", "rx_done:"};
  static const int kWidths[kTcpLatBuckets] = {8, 10, 11, 11, 12, 13, 13, 13, 13, 13, 14, 15, 15, 10};
  for (int r = 0; r < kTcpLatRows && left() > 0; ++r) {
    used += std::snprintf(out + used, static_cast<size_t>(left()), "%s", kRows[r]);
    for (int k = 0; k < kTcpLatBuckets && left() > 0; ++k) {
      used += std::snprintf(out + used, static_cast<size_t>(left()), k + 1 < kTcpLatBuckets ? "%*lu," : "%*lu\n",
                            kWidths[k], static_cast<unsigned long>(tcp_dp::Get(priv->lat_hist[r][k])));
    }
  }
  return used < room ? used : room - 1;
}

}  // namespace zelbo::tolm::network::transport
