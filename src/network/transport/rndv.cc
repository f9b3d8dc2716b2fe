/*
 * Moves messages too large for a receive buffer by rendezvous. The sender posts a small RTS
 * listing its memory pieces, the receiver pulls them with a chain of RDMA READs into one buffer,
 * then answers with an ATS that completes the sender's request. Control arrives through the hooks
 * in kRndvHooks: sending starts an RTS, receive events bring RTS, ATS and pulled data, send
 * completions advance the chain, and the application's return frees the pulled buffer.
 * Per-transfer state lives inside the receive request's own buffer and its meta block's send slot;
 * per-worker tables say which requests belong to the protocol. rndv_init must run for a transport
 * first, or its messages pass untouched.
 */
#include "network/transport/rndv.h"

#include <arpa/inet.h>
#include <infiniband/verbs.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>

#include "network/transport/base/log.h"
#include "network/transport/base/ring.h"
#include "network/transport/buf.h"
#include "network/transport/hook.h"
#include "network/transport/log_limit.h"
#include "network/transport/lpt_timer.h"
#include "network/transport/perf_clock.h"
#include "network/transport/rdma_internal.h"
#include "network/transport/rdma_rc_transport.h"

namespace zelbo::tolm::network::transport {
namespace {

// The send descriptor the core writes and the work request seen here share
// their first fields.
static_assert(offsetof(qx_tx_desc, channel) == offsetof(qx_wr, channel));
static_assert(offsetof(qx_tx_desc, user_ctx) == offsetof(qx_wr, data));
static_assert(offsetof(qx_tx_desc, worker) == offsetof(qx_wr, worker));
static_assert(offsetof(qx_tx_desc, reserved2) == offsetof(qx_wr, done_count));
static_assert(offsetof(qx_tx_desc, kind) == offsetof(qx_wr, kind));

constexpr uint64_t kRndvLogWindowUs = 1000000;
// An RTS is answered and an ATS is sent only in the connected state, while an arriving ATS is
// still honoured in every state except closed.
constexpr uint8_t kChannelConnected = 1;
constexpr uint8_t kChannelClosed = 3;

using RtsHeader = qx_rndv_rts;
using AtsMessage = qx_rndv_ats;

// Flag bits of a receive request in rendezvous.
constexpr uint8_t kWithApp = 1u << 0;
// Set once the ATS is posted and cleared by its completion. While it is set, the request's own
// buffer and send slot are still in use by that send, so the request must not return to its pool.
constexpr uint8_t kAtsPending = 1u << 1;
constexpr uint8_t kNotDelivered = 1u << 2;  // given back through ReturnMem, not to the pool

// The rendezvous state of a receive request, in the last 40 bytes of its
// own buffer (below the raw length). The request's own buffer is kept in
// its placeholder (the meta block's send slot).
struct RndvArea {
  // Destination of the READs. Null before the buffer is obtained and again after ReleaseBuf.
  qx_buf_t* buf;
  // Points into this same request buffer, behind the RTS list. Non-null means the chain is fully
  // built and a retry can post it as it stands.
  ibv_send_wr* chain;
  uint64_t posted_at;  // ns
  // Takes over the entry count, because BuildChain sets the header's num_sge to 0.
  uint32_t nsge;
  uint32_t retries;
  uint8_t flags;
  uint8_t pad[7];
};
// Three 8-byte fields, two 4-byte fields, the flags and 7 pad bytes add up to 40, so the layout
// has no hidden gaps.
static_assert(sizeof(RndvArea) == 40);

// Pointer keys (never 0) to values, open addressing with linear probing.
// Used by one worker only.
template <typename V>
class RndvTable {
 public:
  RndvTable() = default;
  ~RndvTable() { delete[] slots_; }
  RndvTable(const RndvTable&) = delete;
  RndvTable& operator=(const RndvTable&) = delete;

  bool empty() const { return size_ == 0; }
  // The result points into the slot array. An insert may reallocate that array and an erase may
  // shift entries, so use the pointer before either call.
  V* find(const void* key) {
    auto k = reinterpret_cast<uintptr_t>(key);
    if (size_ == 0 || k == 0) {
      return nullptr;
    }
    // The loop needs an empty slot to stop at; insert guarantees one by keeping the table at most
    // half full.
    for (size_t i = Hash(k) & mask_;; i = (i + 1) & mask_) {
      if (slots_[i].key == k) {
        return &slots_[i].value;
      }
      if (slots_[i].key == 0) {
        return nullptr;
      }
    }
  }
  // False without memory.
  bool insert(const void* key, const V& value) {
    // Growth keeps the load at one half or less: with 64 slots the 32nd entry still fits (64 > 64
    // is false), and the 33rd doubles the table first (66 > 64). The test runs before the key is
    // looked up, so replacing an existing key can also grow the table.
    if (key == nullptr || ((size_ + 1) * 2 > cap_ && !Grow())) {
      return false;
    }
    Put(reinterpret_cast<uintptr_t>(key), value);
    return true;
  }
  void erase(const void* key) {
    auto k = reinterpret_cast<uintptr_t>(key);
    if (size_ == 0 || k == 0) {
      return;
    }
    size_t i = Hash(k) & mask_;
    while (slots_[i].key != k) {
      if (slots_[i].key == 0) {
        return;
      }
      i = (i + 1) & mask_;
    }
    // Backward shift: the entries after it that probed past it move up.
    for (size_t j = (i + 1) & mask_; slots_[j].key != 0; j = (j + 1) & mask_) {
      size_t home = Hash(slots_[j].key) & mask_;
      // An entry may fill the hole only if its probe path passed over it. With the hole at 5 and
      // an entry at 7 whose home is 4, 3 >= 2 holds and it moves; with home 6, 1 >= 2 fails and it
      // stays, since a search starting at 6 would never look at 5. The mask makes the distances
      // right across the wrap at the end of the array.
      if (((j - home) & mask_) >= ((j - i) & mask_)) {
        slots_[i] = slots_[j];
        i = j;
      }
    }
    // i is now the last hole left by the shifting. Emptying just this slot leaves no tombstones,
    // so searches can keep stopping at the first empty slot.
    slots_[i] = Slot{};
    --size_;
  }
  void clear() {
    for (size_t i = 0; i < cap_; ++i) {
      slots_[i] = Slot{};
    }
    size_ = 0;
  }

 private:
  struct Slot {
    uintptr_t key = 0;
    V value{};
  };
  // The low four bits of a pointer vary little between aligned objects, so they are dropped. The
  // shift after the multiplication takes the index from higher product bits, which depend on more
  // of the key than the lowest ones do.
  static size_t Hash(uintptr_t k) { return static_cast<size_t>((k >> 4) * 0x9E3779B97F4A7C15ull >> 16); }
  void Put(uintptr_t k, const V& value) {
    size_t i = Hash(k) & mask_;
    // Stops at the key's own slot or at the first empty one, so a duplicate key overwrites its
    // value and does not raise size_.
    while (slots_[i].key != 0 && slots_[i].key != k) {
      i = (i + 1) & mask_;
    }
    size_ += slots_[i].key == 0 ? 1 : 0;
    slots_[i] = Slot{k, value};
  }
  // Starts at 64 slots and doubles, so the capacity stays a power of two and cap - 1 works as the
  // index mask. If the allocation fails, the old table is untouched and still usable.
  bool Grow() {
    size_t cap = cap_ == 0 ? 64 : cap_ * 2;
    auto* fresh = new (std::nothrow) Slot[cap];
    if (fresh == nullptr) {
      return false;
    }
    Slot* old = slots_;
    size_t old_cap = cap_;
    slots_ = fresh;
    cap_ = cap;
    mask_ = cap - 1;
    // Put counts each entry again while it is rehashed into the new array.
    size_ = 0;
    for (size_t i = 0; i < old_cap; ++i) {
      if (old[i].key != 0) {
        Put(old[i].key, old[i].value);
      }
    }
    delete[] old;
    return true;
  }

  Slot* slots_ = nullptr;
  size_t cap_ = 0;
  size_t mask_ = 0;
  size_t size_ = 0;
};

// One rendezvous send, keyed by the application's request. The channel is kept so that OnAts can
// refuse an ATS that arrives on a different channel than the one the RTS left on.
struct Outstanding {
  qx_channel* channel = nullptr;
  uint64_t sent_ns = 0;
};

// The order is part of the contract with qx_rndv_worker_stats, which maps counters to its output
// fields by index. The last name is the number of counters and sizes the array.
enum RndvCounter : int {
  kSendRts,
  kSendAts,
  kSendRdmaRead,
  kRecvRts,
  kRecvAts,
  kRecvRdmaRead,
  kCompRts,
  kCompAts,
  kCompRdmaRead,
  kRtsDropped,
  kAtsDropped,
  kReadFailed,
  kRxFull,
  kRndvCounters,
};

// The counters are atomic so that statistics can be read while the worker is counting. The two
// tables have no locking and rely on being used by their own worker.
struct RndvWorker {
  std::atomic<uint32_t> counters[kRndvCounters] = {};
  std::atomic<uint64_t> read_rtt_ns{0};
  std::atomic<uint64_t> read_rtt_n{0};
  std::atomic<uint64_t> send_rtt_ns{0};
  std::atomic<uint64_t> send_rtt_n{0};
  RndvTable<Outstanding> outstanding;  // the worker's sends waiting for their ATS
  // Its requests in rendezvous: received RTS (until back in their pool)
  // and the requests of its own RTS sends. Only these are treated as the
  // protocol's; anything else passes as an ordinary message.
  RndvTable<bool> active;

  void Count(RndvCounter c) { counters[c].fetch_add(1, std::memory_order_relaxed); }
};

// set[t] says whether ops[t] may be used, and users is the number of transports set. The workers
// array exists from the first successful rndv_init until the last rndv_uninit.
struct RndvState {
  qx_rndv_ops ops[2];
  bool set[2] = {};
  int users = 0;
  RndvWorker* workers = nullptr;  // kQxMaxWorkers
};

RndvState g_rndv;

// A null result makes the hooks pass the request on as ordinary traffic, which is how an
// unregistered transport stays unaffected.
const qx_rndv_ops* RndvOps(const qx_channel* ch) {
  if (ch == nullptr || ch->transport_type > kQxTransportXrc || !g_rndv.set[ch->transport_type]) {
    return nullptr;
  }
  return &g_rndv.ops[ch->transport_type];
}

RndvWorker& W(const qx_worker* w) { return g_rndv.workers[w->id]; }

unsigned long EpOf(const qx_channel* ch) {
  return ch->ep != nullptr ? static_cast<unsigned long>(ch->ep->handle) : 0ul;
}
unsigned long ChOf(const qx_channel* ch) { return static_cast<unsigned long>(ch->handle); }

// Used for log lines only; -1 stands for a core that offers no query.
int QpState(ibv_qp* qp) {
  auto query = qx_core().query_qp_state;
  return query != nullptr ? query(qp) : -1;
}

// The callers here pass remote as 0, since these are keys for this side's own use of its buffers.
// Without a lookup function the key is 0.
uint32_t Key(qx_ctx* ctx, const qx_channel* ch, const void* addr, uint64_t len, int remote) {
  auto key = qx_core().get_mr_key_by_range;
  return key != nullptr ? key(ctx, reinterpret_cast<uint64_t>(addr), len, ch->device, ch->transport_type, remote) : 0;
}

void PendingAdd(qx_ctx* ctx, qx_worker* w, int domain, qx_wr* wr) {
  if (qx_core().pending_add != nullptr) {
    qx_core().pending_add(ctx, w, domain, wr);
  }
}

int PostErrno(int err) {
  switch (err) {
    case EINVAL:
      return kQxErrNotInit;
    case EOPNOTSUPP:
      return kQxErrTimer;
    // A full send queue gives the same result as an empty request pool in SendRts, so the caller
    // sees one busy condition for both.
    case ENOMEM:
      return kQxErrSendQueueFull;
    default:
      return kQxErrPostSend;
  }
}

// Where a receive request's rendezvous state begins in its own buffer; the
// RTS and the READ chain built behind it must end before it.
uint32_t AreaOffset(const qx_ctx* ctx) { return (ctx->raw_len - sizeof(RndvArea)) & ~7u; }
// own must be the request's own buffer, not q->data, which points at the pulled data while the
// application holds the request. The offset is rounded down to 8 bytes: a raw length of 4100 gives
// 4060, then 4056.
RndvArea* AreaOf(const qx_ctx* ctx, void* own) {
  return reinterpret_cast<RndvArea*>(static_cast<uint8_t*>(own) + AreaOffset(ctx));
}
// The most remote entries an RTS may carry: the header, and per entry the
// remote and the local scatter entry and one READ request.
uint32_t MaxEntries(const qx_ctx* ctx) {
  // All three arrays must fit below the rendezvous area. A buffer too small for even the header
  // yields 0, and RtsValid then refuses whatever arrives.
  uint32_t room = AreaOffset(ctx);
  uint32_t per = 2 * sizeof(ibv_sge) + sizeof(ibv_send_wr);
  return room > sizeof(RtsHeader) ? (room - static_cast<uint32_t>(sizeof(RtsHeader))) / per : 0;
}

qx_wr* SendSlot(const qx_ctx* ctx, void* meta) {
  return reinterpret_cast<qx_wr*>(static_cast<uint8_t*>(meta) + ctx->tx_desc_off);
}
// The inverse walk of SendSlot: from the send slot through its meta pointer to the receive request
// in the same meta block. It needs placeholder->meta to be set.
qx_wr* RecvOf(const qx_ctx* ctx, const qx_wr* placeholder) {
  return reinterpret_cast<qx_wr*>(static_cast<uint8_t*>(placeholder->meta) + ctx->rx_desc_off);
}

void ReleaseBuf(RndvArea* area) {
  // Clearing the pointer makes a second call harmless, and RndvPreRecvDone reads a null buf as a
  // sign that there is no data to deliver.
  if (area->buf != nullptr) {
    qx_buf_put(area->buf);
    area->buf = nullptr;
  }
}

// A received request the application never got goes back through
// ReturnMem, so that the worker's counts stay even.
void GiveBackReceived(qx_ctx* ctx, qx_worker* w, qx_wr* q, void* own) {
  // Once q is out of the table and its low kind bits are cleared, RndvPreReturnMem no longer takes
  // it for rendezvous data. Its data pointer is restored first, as it may still name the pulled
  // buffer.
  W(w).active.erase(q);
  q->data = own;
  // The low four bits hold the message kind. The upper four carry the domain index that
  // RndvPreReturnMem reads, so they are kept.
  q->kind &= 0xf0u;
  if (qx_core().return_mem != nullptr) {
    qx_core().return_mem(ctx, w, q);
  }
}

void ToPool(qx_worker* w, qx_channel* ch, qx_wr* wr) {
  const qx_rndv_ops* ops = RndvOps(ch);
  if (ops != nullptr && qx_core().return_wr != nullptr) {
    qx_core().return_wr(ops->wr_pool(ch, w->id), 1, &wr);
  }
}

void Requeued(qx_worker* w, qx_channel* ch) {
  const qx_rndv_ops* ops = RndvOps(ch);
  if (ops != nullptr && qx_core().wr_pool_requeued != nullptr) {
    qx_core().wr_pool_requeued(ops->wr_pool(ch, w->id));
  }
}

// ---- Sending ----

int SendRts(qx_ctx* ctx, qx_worker* w, qx_wr* app, BufVectorT* bufs, Mode* mode, const qx_rndv_ops* ops,
            uint64_t total) {
  qx_channel* ch = app->channel;
  // The receiver delivers the message's header at the length the
  // immediate names, as an ordinary send's.
  const int hdr_len = qx_rdma_check_hdr_len(ctx, static_cast<uint32_t>(bufs->iov[0].iov_len));
  if (hdr_len < 0) {
    QX_LOG_LIMITED(ctx, kRndvLogWindowUs, kQxLogError, "[0x%lx:0x%lx] header length %zu cannot be sent.\n", EpOf(ch),
                   ChOf(ch), bufs->iov[0].iov_len);
    return hdr_len;
  }
  void* pool = ops->wr_pool(ch, w->id);
  qx_wr* req = nullptr;
  if (qx_core().get_free_wr == nullptr || qx_core().get_free_wr(pool, 1, &req) != 1) {
    // Every request of the channel's pool is posted or in flight: one
    // comes back as soon as an RTS completes or a message is given back.
    // Like a full send queue the sender waits and tries again, it does not
    // fail the message.
    QX_LOG_LIMITED(ctx, kRndvLogWindowUs, kQxLogWarn, "[0x%lx:0x%lx] Failed to get rts wr.\n", EpOf(ch), ChOf(ch));
    return kQxErrSendQueueFull;
  }
  // The pool request's buffer holds the RTS header followed by the scatter list. Both are sent
  // from here, so the request stays out of its pool until the RTS completes.
  auto* raw = static_cast<uint8_t*>(req->data);
  auto* hdr = reinterpret_cast<RtsHeader*>(raw);
  auto* list = reinterpret_cast<ibv_sge*>(raw + sizeof(RtsHeader));
  // The first piece is the message's own header. It travels inside the RTS, and only the pieces
  // after it are pulled.
  int pieces = bufs->iov_num - 1;
  uint64_t room = (ctx->raw_len - sizeof(RtsHeader)) / sizeof(ibv_sge);
  int m = kQxErrSgl;
  // The list function is not told how much room there is, so space for two entries per piece is
  // demanded beforehand: 10 pieces need room for 20 entries, or 320 bytes.
  if (qx_core().get_sgl_from_iovs != nullptr && uint64_t{2} * pieces <= room) {
    m = qx_core().get_sgl_from_iovs(ctx, list, bufs->iov + 1, pieces, ch->device, ch->transport_type, 1);
  }
  if (m <= 0) {
    ToPool(w, ch, req);
    // An empty list becomes an error, because a result of 0 from SendRts means that the RTS was
    // sent.
    return m < 0 ? m : kQxErrSgl;
  }
  *hdr = RtsHeader{reinterpret_cast<uint64_t>(app), 0, w->id, mode->remote_sub_queue, static_cast<uint32_t>(total),
                   static_cast<uint32_t>(m)};
  // Both table entries are made before posting. An insert can fail for lack of memory, and an RTS
  // already posted could not be taken back.
  if (!W(w).outstanding.insert(app, Outstanding{ch, qx_perf_now()})) {
    ToPool(w, ch, req);
    return kQxErrNoMemory;
  }
  if (!W(w).active.insert(req, true)) {
    W(w).outstanding.erase(app);
    ToPool(w, ch, req);
    return kQxErrNoMemory;
  }
  // The work request is described in the send slot of the pool request's meta block.
  // RndvPreSendDone checks exactly this position to recognise an RTS.
  qx_wr* rts = SendSlot(ctx, req->meta);
  *rts = qx_wr{};
  rts->channel = ch;
  rts->meta = req->meta;
  rts->data = req;
  rts->worker = static_cast<uint8_t>(w->id);
  rts->kind = kQxWrRts;
  // Three pieces go out as one message. The first always has meta_len bytes, whatever the real
  // header length, so that the RTS header begins where the receiver's data buffer does. The real
  // length travels in the immediate.
  ibv_sge sge[3] = {
      {reinterpret_cast<uint64_t>(bufs->iov[0].iov_base), ctx->meta_len,
       Key(ctx, ch, bufs->iov[0].iov_base, ctx->meta_len, 0)},
      {reinterpret_cast<uint64_t>(hdr), sizeof(RtsHeader), Key(ctx, ch, hdr, sizeof(RtsHeader), 0)},
      {reinterpret_cast<uint64_t>(list), static_cast<uint32_t>(sizeof(ibv_sge) * m),
       Key(ctx, ch, list, sizeof(ibv_sge) * m, 0)},
  };
  // ibv_post_send is done with the work request and its scatter list when it returns, so both can
  // live on the stack. The memory they point to must stay in place until the completion.
  ibv_send_wr wr{};
  wr.wr_id = reinterpret_cast<uint64_t>(rts);
  wr.sg_list = sge;
  wr.num_sge = 3;
  wr.opcode = IBV_WR_SEND_WITH_IMM;
  wr.send_flags = IBV_SEND_SIGNALED;
  wr.imm_data = htonl(qx_rdma_imm_encode(kQxWrRts, static_cast<uint32_t>(hdr_len), 0));
  ops->set_dest(ch, &wr, mode->remote_sub_queue);
  ibv_send_wr* bad = nullptr;
  ibv_qp* qp = ops->qp(ch);
  int err = ibv_post_send(qp, &wr, &bad);
  if (err != 0) {
    QX_LOG_LIMITED(ctx, kRndvLogWindowUs, kQxLogError,
                   "[0x%lx:0x%lx] FAIL(%d) -> rts (orig_wr 0x%lx, rts_wr 0x%lx, local_sub_queue 0x%x, "
                   "remote_sub_queue 0x%x, length %u, num_sge %u), qp state %d.\n",
                   EpOf(ch), ChOf(ch), err, static_cast<unsigned long>(hdr->orig_wr),
                   static_cast<unsigned long>(hdr->rts_wr), hdr->local_sub_queue, hdr->remote_sub_queue, hdr->length,
                   hdr->num_sge, QpState(qp));
    // Nothing is pending yet at this point, so undoing the two inserts and returning the pool
    // request leaves the application's request as it came in.
    W(w).outstanding.erase(app);
    W(w).active.erase(req);
    ToPool(w, ch, req);
    return PostErrno(err);
  }
  QX_LOG(kQxLogDebug,
         "[0x%lx:0x%lx] OK -> rts (orig_wr 0x%lx, rts_wr 0x%lx, local_sub_queue 0x%x, remote_sub_queue 0x%x, "
         "length %u, num_sge %u).\n",
         EpOf(ch), ChOf(ch), static_cast<unsigned long>(hdr->orig_wr), static_cast<unsigned long>(hdr->rts_wr),
         hdr->local_sub_queue, hdr->remote_sub_queue, hdr->length, hdr->num_sge);
  PendingAdd(ctx, w, ch->domain_id, rts);
  // The application's request is not posted itself. It waits as pending until OnAts raises its
  // done_count.
  PendingAdd(ctx, w, ch->domain_id, app);
  W(w).Count(kSendRts);
  return 0;
}

int RndvPreSend(void* c, void* wk, void* d, void* b, void* m) {
  auto* ctx = static_cast<qx_ctx*>(c);
  auto* app = static_cast<qx_wr*>(d);
  auto* bufs = static_cast<BufVectorT*>(b);
  const qx_rndv_ops* ops = RndvOps(app->channel);
  // With fewer than two pieces there is only the message header and nothing to pull.
  if (ops == nullptr || bufs == nullptr || bufs->iov_num < 2) {
    return QX_HOOK_NOT_HANDLED;
  }
  uint64_t total = 0;
  for (int i = 1; i < bufs->iov_num; ++i) {
    total += bufs->iov[i].iov_len;
  }
  // What fits a receive buffer goes the ordinary way.
  if (total <= ctx->raw_len) {
    return QX_HOOK_NOT_HANDLED;
  }
  // The RTS carries the length in 32 bits; 4294967296 bytes would be announced as 0.
  if (total > UINT32_MAX) {
    QX_LOG_LIMITED(ctx, kRndvLogWindowUs, kQxLogError, "[0x%lx:0x%lx] Message of %lu bytes too long for rts.\n",
                   EpOf(app->channel), ChOf(app->channel), static_cast<unsigned long>(total));
    return kQxErrInvalid;
  }
  return SendRts(ctx, static_cast<qx_worker*>(wk), app, bufs, static_cast<Mode*>(m), ops, total);
}

// ---- Receiving an RTS ----

// The checks of an RTS that arrived from the peer: its list fits a receive
// request, was received whole and adds up to its length.
bool RtsValid(qx_ctx* ctx, const qx_wr* q, const RtsHeader* hdr, bool* too_long) {
  *too_long = hdr->num_sge > MaxEntries(ctx);
  if (*too_long || hdr->num_sge == 0) {
    return false;
  }
  // The list must lie within the bytes actually received, or the sum below would read whatever the
  // buffer held before.
  if (q->length < sizeof(RtsHeader) + uint64_t{sizeof(ibv_sge)} * hdr->num_sge) {
    return false;
  }
  const auto* list = reinterpret_cast<const ibv_sge*>(hdr + 1);
  uint64_t sum = 0;
  for (uint32_t i = 0; i < hdr->num_sge; ++i) {
    sum += list[i].length;
  }
  // The local buffer is sized by hdr->length while the READs write each entry's length, so
  // equality keeps the chain inside the buffer. The sum is 64 bits wide: two entries of 0x80000000
  // add up to 0x100000000 and do not match a length of 0.
  return sum == hdr->length;
}

// Lays out n local entries and n READ requests directly behind the n remote entries in the
// request's buffer. The caller must have checked the RTS with RtsValid and filled area->buf.
void BuildChain(qx_ctx* ctx, qx_channel* ch, const qx_rndv_ops* ops, RtsHeader* hdr, RndvArea* area,
                qx_wr* placeholder) {
  uint32_t n = hdr->num_sge;
  auto* remote = reinterpret_cast<ibv_sge*>(hdr + 1);
  ibv_sge* local = remote + n;
  auto* chain = reinterpret_cast<ibv_send_wr*>(local + n);
  auto* base = static_cast<uint8_t*>(area->buf->addr);
  uint32_t lkey = Key(ctx, ch, base, hdr->length, 0);
  uint64_t offset = 0;
  auto id = reinterpret_cast<uint64_t>(placeholder);
  for (uint32_t i = 0; i < n; ++i) {
    bool last = i + 1 == n;
    // The pieces land back to back: lengths 4096 and 1000 go to base and base + 4096, giving the
    // application one contiguous block. One local key covers the whole buffer.
    local[i] = ibv_sge{reinterpret_cast<uint64_t>(base + offset), remote[i].length, lkey};
    offset += remote[i].length;
    ibv_send_wr& r = chain[i];
    r = ibv_send_wr{};
    // Only the last READ carries the plain placeholder address. The others have bit 0 set, which
    // is free in an aligned pointer, so a completion shows whether it ends the chain.
    r.wr_id = last ? id : id | 1u;
    r.next = last ? nullptr : &chain[i + 1];
    r.sg_list = &local[i];
    r.num_sge = 1;
    r.opcode = IBV_WR_RDMA_READ;
    // Every eighth READ and the last one are signaled; a chain of 20 signals numbers 8, 16 and 20.
    // Send queue entries of unsignaled requests are freed only through a later signaled
    // completion, so a long chain needs some along the way.
    r.send_flags = last || (i + 1) % 8 == 0 ? IBV_SEND_SIGNALED : 0;
    r.wr.rdma.remote_addr = remote[i].addr;
    // The sender's list uses the scatter entry layout, so the key for remote access arrives in the
    // lkey field.
    r.wr.rdma.rkey = remote[i].lkey;
    ops->set_dest(ch, &r, static_cast<uint16_t>(hdr->local_sub_queue));
  }
  // From here on area->nsge holds the count, which is why the log line of a later retry shows
  // num_sge 0.
  hdr->num_sge = 0;
  area->nsge = n;
  area->chain = chain;
}

// Handles a fresh RTS and also one put back on the event ring by an earlier try. Each call ends
// with the READ chain posted, the request queued again, or the request given back. It returns 0 in
// all cases, since the application must not see the RTS.
int OnRts(qx_ctx* ctx, qx_worker* w, qx_wr* q, const qx_rndv_ops* ops) {
  qx_channel* ch = q->channel;
  RndvWorker& rw = W(w);
  qx_wr* placeholder = SendSlot(ctx, q->meta);
  // A request enters the active table on its first accepted pass, so finding it there means this
  // is a retry and its area and placeholder are already valid.
  bool retry = rw.active.find(q) != nullptr;
  void* own = retry ? placeholder->data : q->data;
  auto* hdr = static_cast<RtsHeader*>(own);
  QX_LOG(kQxLogDebug,
         "[0x%lx:0x%lx] OK <- rts (orig_wr 0x%lx, rts_wr 0x%lx, local_sub_queue 0x%x, remote_sub_queue 0x%x, "
         "length %u, num_sge %u).\n",
         EpOf(ch), ChOf(ch), static_cast<unsigned long>(hdr->orig_wr), static_cast<unsigned long>(hdr->rts_wr),
         hdr->local_sub_queue, hdr->remote_sub_queue, hdr->length, hdr->num_sge);
  RndvArea* area = AreaOf(ctx, own);
  if (!retry) {
    // A fresh arrival: the peer wrote everything in the buffer.
    *placeholder = qx_wr{};
    placeholder->meta = q->meta;
    placeholder->data = own;
    // The received bytes may reach into the area, so its fields are meaningless until cleared.
    // Clearing cannot damage an acceptable list, because MaxEntries keeps that below the area.
    std::memset(area, 0, sizeof(*area));
    bool too_long = false;
    if (!RtsValid(ctx, q, hdr, &too_long)) {
      if (too_long) {
        QX_LOG_LIMITED(ctx, kRndvLogWindowUs, kQxLogError, "[0x%lx:0x%lx] Sge list too long.\n", EpOf(ch), ChOf(ch));
      } else {
        QX_LOG_LIMITED(ctx, kRndvLogWindowUs, kQxLogError,
                       "[0x%lx:0x%lx] Bad rts (length %u, num_sge %u, received %u), dropped.\n", EpOf(ch), ChOf(ch),
                       hdr->length, hdr->num_sge, q->length);
      }
      rw.Count(kRtsDropped);
      GiveBackReceived(ctx, w, q, own);
      return 0;
    }
    // Without an entry a retry would look like a fresh arrival and reset its state, so a failed
    // insert drops the RTS.
    if (!rw.active.insert(q, true)) {
      rw.Count(kRtsDropped);
      GiveBackReceived(ctx, w, q, own);
      return 0;
    }
  }
  // Tested on every pass, as the channel can leave the connected state between tries. An earlier
  // try may already have obtained a buffer, hence the release.
  if (ch->state != kChannelConnected) {
    ReleaseBuf(area);
    rw.Count(kRtsDropped);
    GiveBackReceived(ctx, w, q, own);
    return 0;
  }
  if (hdr->rts_wr != 0) {
    // Not a request this side answers; the request must not be lost.
    rw.Count(kRecvRts);
    GiveBackReceived(ctx, w, q, own);
    return 0;
  }
  ibv_qp* qp = ops->qp(ch);
  int err = 0;
  // A retry after a failed post finds the chain built and goes straight to posting. A retry after
  // a failed allocation comes through here again.
  if (area->chain == nullptr) {
    if (area->buf == nullptr) {
      area->buf = qx_buf_get(w->buf_domain, hdr->length, 0);
    }
    if (area->buf == nullptr) {
      QX_LOG_LIMITED(ctx, kRndvLogWindowUs, kQxLogError, "[0x%lx:0x%lx] Failed to get rndv buf.\n", EpOf(ch), ChOf(ch));
    } else {
      placeholder->channel = ch;
      placeholder->worker = static_cast<uint8_t>(w->id);
      placeholder->kind = kQxWrReadChain;
      BuildChain(ctx, ch, ops, hdr, area, placeholder);
    }
  }
  if (area->chain != nullptr) {
    placeholder->done_count = 0;
    placeholder->status = 0;
    area->posted_at = qx_perf_now();
    ibv_send_wr* bad = nullptr;
    err = ibv_post_send(qp, area->chain, &bad);
    if (err == 0) {
      QX_LOG(kQxLogDebug, "[0x%lx:0x%lx] OK -> %d RDMA READ request(s).\n", EpOf(ch), ChOf(ch),
             static_cast<int>(area->nsge));
      PendingAdd(ctx, w, ch->domain_id, placeholder);
      rw.Count(kSendRdmaRead);
      // Counted on success and not on entry, so an RTS that needed many tries counts once.
      rw.Count(kRecvRts);
      return 0;
    }
  }
  // Again at the next pass of the worker's receive events.
  ++area->retries;
  // Logs the first retry and then one in 10000, that is retries 1, 10001 and 20001, because a
  // waiting RTS can come round on every pass of the worker.
  if (area->retries == 1 || (area->retries - 1) % 10000 == 0) {
    QX_LOG(kQxLogWarn, "[0x%lx:0x%lx] RTS retry %u, qp state %d.\n", EpOf(ch), ChOf(ch), area->retries, QpState(qp));
  }
  // The kind is still RTS, so RndvPreRecvDone leads the request back to OnRts.
  if (qx_ring_enqueue(w->rx_event_ring[ch->domain_id], q) == 0) {
    Requeued(w, ch);
    return 0;
  }
  QX_LOG_LIMITED(ctx, kRndvLogWindowUs, kQxLogError,
                 "[0x%lx:0x%lx] RTS dropped after %u tries: worker (id=%d) rx_evq is full.\n", EpOf(ch), ChOf(ch),
                 area->retries, w->id);
  ReleaseBuf(area);
  rw.Count(kRtsDropped);
  GiveBackReceived(ctx, w, q, own);
  return 0;
}

// ---- The READ chain, the ATS and the RTS complete ----

int OnChainDone(qx_ctx* ctx, qx_worker* w, qx_wr* placeholder, const qx_rndv_ops* ops) {
  // The placeholder first stands for the READ chain and then, with its kind changed, for the ATS.
  // Its data field holds the request's own buffer throughout.
  qx_channel* ch = placeholder->channel;
  RndvWorker& rw = W(w);
  qx_wr* q = RecvOf(ctx, placeholder);
  void* own = placeholder->data;
  auto* hdr = static_cast<RtsHeader*>(own);
  RndvArea* area = AreaOf(ctx, own);
  rw.Count(kCompRdmaRead);
  if (placeholder->status != 0) {
    QX_LOG_LIMITED(ctx, kRndvLogWindowUs, kQxLogError, "[0x%lx:0x%lx] FAIL(%d) <- RDMA READ response(s).\n", EpOf(ch),
                   ChOf(ch), placeholder->status);
    ReleaseBuf(area);
    rw.Count(kReadFailed);
    GiveBackReceived(ctx, w, q, own);
    return 0;
  }
  ibv_qp* qp = ops->qp(ch);
  // A channel that is not connected, or a failed post, falls through to the end of the function,
  // where the ATS is set up to be tried again.
  if (ch->state == kChannelConnected) {
    // The ATS overwrites the RTS header's first 16 bytes only: orig_wr
    // stays, the length comes from further on.
    auto* ats = static_cast<AtsMessage*>(own);
    uint32_t length = hdr->length;
    ats->status = 0;
    ats->length = length;
    // The kind decides where the next completion of this same placeholder goes: from now on to
    // OnAtsDone.
    placeholder->kind = kQxWrAts;
    placeholder->done_count = 0;
    placeholder->status = 0;
    ibv_sge sge{reinterpret_cast<uint64_t>(ats), sizeof(AtsMessage), Key(ctx, ch, ats, sizeof(AtsMessage), 0)};
    ibv_send_wr wr{};
    wr.wr_id = reinterpret_cast<uint64_t>(placeholder);
    wr.sg_list = &sge;
    wr.num_sge = 1;
    wr.opcode = IBV_WR_SEND_WITH_IMM;
    wr.send_flags = IBV_SEND_SIGNALED;
    wr.imm_data = htonl(kQxWrAts);
    ops->set_dest(ch, &wr, static_cast<uint16_t>(hdr->local_sub_queue));
    ibv_send_wr* bad = nullptr;
    int err = ibv_post_send(qp, &wr, &bad);
    if (err == 0) {
      QX_LOG(kQxLogDebug, "[0x%lx:0x%lx] OK -> ats (orig_wr 0x%lx, status %u, length %u).\n", EpOf(ch), ChOf(ch),
             static_cast<unsigned long>(ats->orig_wr), ats->status, ats->length);
      PendingAdd(ctx, w, ch->domain_id, placeholder);
      rw.Count(kSendAts);
      // Set before the data is queued for the application, because RndvPreReturnMem uses it to
      // decide whether the request may go back yet.
      area->flags |= kAtsPending;
      // The time runs from posting the chain to posting the ATS, so it includes any waiting for
      // the ATS to be accepted.
      rw.read_rtt_ns.fetch_add(qx_perf_now() - area->posted_at, std::memory_order_relaxed);
      rw.read_rtt_n.fetch_add(1, std::memory_order_relaxed);
      rw.Count(kRecvRdmaRead);
      QX_LOG(kQxLogDebug, "[0x%lx:0x%lx] OK <- RDMA READ response(s).\n", EpOf(ch), ChOf(ch));
      // Only the low kind bits change. The data pointer is switched later, in RndvPreRecvDone,
      // just before delivery.
      q->kind = static_cast<uint8_t>((q->kind & 0xf0u) | kQxWrRndvData);
      if (qx_ring_enqueue(w->rx_event_ring[ch->domain_id], q) == 0) {
        area->flags |= kWithApp;
      } else {
        QX_LOG_LIMITED(ctx, kRndvLogWindowUs, kQxLogError, "[0x%lx:0x%lx] worker (id=%d) rx_evq is full.\n", EpOf(ch),
                       ChOf(ch), w->id);
        // The data is lost for this side; the request goes back once its
        // ATS has completed.
        ReleaseBuf(area);
        area->flags |= kNotDelivered;
        rw.Count(kRxFull);
      }
      Requeued(w, ch);
      return 0;
    }
    QX_LOG_LIMITED(ctx, kRndvLogWindowUs, kQxLogError,
                   "[0x%lx:0x%lx] FAIL(%d) -> ats (orig_wr 0x%lx, status %u, length %u), qp state %d.\n", EpOf(ch),
                   ChOf(ch), err, static_cast<unsigned long>(ats->orig_wr), ats->status, ats->length, QpState(qp));
  }
  QX_LOG_LIMITED(ctx, kRndvLogWindowUs, kQxLogWarn, "[0x%lx:0x%lx] Insert back to sendq.\n", EpOf(ch), ChOf(ch));
  placeholder->kind = kQxWrReadChain;
  placeholder->status = 0;
  // Nothing was posted, yet the count is set to 1 so that the chain counts as completed and this
  // function is reached again for the ATS. The pulled data stays in area->buf meanwhile.
  placeholder->done_count = 1;
  PendingAdd(ctx, w, ch->domain_id, placeholder);
  return 0;
}

// The ATS completion and the application's return can come in either order, and whichever is
// second gives the request back. A request that never reached the application is given back here.
int OnAtsDone(qx_ctx* ctx, qx_worker* w, qx_wr* placeholder) {
  qx_channel* ch = placeholder->channel;
  RndvWorker& rw = W(w);
  qx_wr* q = RecvOf(ctx, placeholder);
  void* own = placeholder->data;
  RndvArea* area = AreaOf(ctx, own);
  if (placeholder->status == 0) {
    QX_LOG(kQxLogDebug, "[0x%lx:0x%lx] OK <- ACK ats.\n", EpOf(ch), ChOf(ch));
    rw.Count(kCompAts);
  } else {
    QX_LOG_LIMITED(ctx, kRndvLogWindowUs, kQxLogError, "[0x%lx:0x%lx] FAIL(%d) <- ACK ats.\n", EpOf(ch), ChOf(ch),
                   placeholder->status);
  }
  area->flags &= static_cast<uint8_t>(~kAtsPending);
  if ((area->flags & kWithApp) != 0) {
    return 0;  // the application's return gives it back
  }
  if ((area->flags & kNotDelivered) != 0) {
    GiveBackReceived(ctx, w, q, own);
    return 0;
  }
  // Neither flag is set: the application returned the data before the ATS completed.
  // RndvPreReturnMem has already counted that return, so the request goes straight to the pool and
  // not through ReturnMem, which would count it twice.
  rw.active.erase(q);
  q->data = own;
  ToPool(w, ch, q);
  return 0;
}

// This completion concerns the RTS message alone, not the data. The pool request is free again,
// while the application's request stays outstanding until the ATS arrives.
int OnRtsDone(qx_ctx* ctx, qx_worker* w, qx_wr* rts) {
  qx_channel* ch = rts->channel;
  if (rts->status == 0) {
    QX_LOG(kQxLogDebug, "[0x%lx:0x%lx] OK <- ACK rts.\n", EpOf(ch), ChOf(ch));
    W(w).Count(kCompRts);
  } else {
    QX_LOG_LIMITED(ctx, kRndvLogWindowUs, kQxLogError, "[0x%lx:0x%lx] FAIL(%d) <- ACK rts.\n", EpOf(ch), ChOf(ch),
                   rts->status);
  }
  // Its header's rts_wr is always 0 here: the request goes back.
  W(w).active.erase(rts->data);
  ToPool(w, ch, static_cast<qx_wr*>(rts->data));
  return 0;
}

int RndvPreSendDone(void* c, void* wk, void* r, void*, void*) {
  auto* ctx = static_cast<qx_ctx*>(c);
  auto* w = static_cast<qx_worker*>(wk);
  auto* wr = static_cast<qx_wr*>(r);
  const qx_rndv_ops* ops = RndvOps(wr->channel);
  if (ops == nullptr) {
    return QX_HOOK_NOT_HANDLED;
  }
  RndvWorker& rw = W(w);
  uint8_t kind = wr->kind & 0xfu;
  // The protocol's own requests sit in the send slot of a request this
  // worker holds; the keys are looked up, never followed.
  bool ours_placeholder = (kind == kQxWrReadChain || kind == kQxWrAts) && wr->meta != nullptr &&
                          SendSlot(ctx, wr->meta) == wr && rw.active.find(RecvOf(ctx, wr)) != nullptr;
  if (ours_placeholder) {
    return kind == kQxWrReadChain ? OnChainDone(ctx, w, wr, ops) : OnAtsDone(ctx, w, wr);
  }
  // An RTS is known by its pool request, which is the active key and sits in rts->data. A READ
  // chain or ATS is known by the receive request beside its slot.
  if (kind == kQxWrRts && wr->meta != nullptr && SendSlot(ctx, wr->meta) == wr && rw.active.find(wr->data) != nullptr) {
    return OnRtsDone(ctx, w, wr);
  }
  // An ordinary send; a rendezvous one delivered without its ATS (its
  // channel closed) is no longer outstanding.
  rw.outstanding.erase(wr);
  return QX_HOOK_NOT_HANDLED;
}

// ---- Receiving an ATS, delivering and returning the data ----

int OnAts(qx_ctx* ctx, qx_worker* w, qx_wr* a) {
  qx_channel* ch = a->channel;
  RndvWorker& rw = W(w);
  AtsMessage ats{};
  // An ATS is sent without a message header piece in front, so it starts in the meta block and not
  // in the data buffer where an RTS header is found.
  std::memcpy(&ats, a->meta, sizeof(ats));
  QX_LOG(kQxLogDebug, "[0x%lx:0x%lx] OK <- ats {orig_wr 0x%lx, status %u, length %u}.\n", EpOf(ch), ChOf(ch),
         static_cast<unsigned long>(ats.orig_wr), ats.status, ats.length);
  rw.Count(kRecvAts);
  if (ch->state != kChannelClosed) {
    // Only a send of this worker on this channel still waiting is touched.
    auto* key = reinterpret_cast<const void*>(static_cast<uintptr_t>(ats.orig_wr));
    Outstanding* o = rw.outstanding.find(key);
    if (o != nullptr && o->channel == ch) {
      auto* app = reinterpret_cast<qx_wr*>(static_cast<uintptr_t>(ats.orig_wr));
      app->status = 0;
      // Completes the send that SendRts left pending.
      ++app->done_count;
      rw.send_rtt_ns.fetch_add(qx_perf_now() - o->sent_ns, std::memory_order_relaxed);
      rw.send_rtt_n.fetch_add(1, std::memory_order_relaxed);
      // o points into the table, so the send time is read before this erase. With the entry gone,
      // a second ATS for the same send is dropped as unknown.
      rw.outstanding.erase(key);
    } else {
      rw.Count(kAtsDropped);
      QX_LOG_LIMITED(ctx, kRndvLogWindowUs, kQxLogError, "[0x%lx:0x%lx] Unknown ats orig_wr 0x%lx, dropped.\n",
                     EpOf(ch), ChOf(ch), static_cast<unsigned long>(ats.orig_wr));
    }
  }
  // The request that carried the ATS is given back whether or not the ATS matched a send.
  GiveBackReceived(ctx, w, a, a->data);
  return 0;
}

// Returning 0 consumes the event, so the application never sees it. QX_HOOK_NOT_HANDLED lets
// ordinary delivery continue, which is also how pulled data reaches the application once its
// pointer and length are set.
int RndvPreRecvDone(void* c, void* wk, void* r, void*, void*) {
  auto* ctx = static_cast<qx_ctx*>(c);
  auto* w = static_cast<qx_worker*>(wk);
  auto* q = static_cast<qx_wr*>(r);
  const qx_rndv_ops* ops = RndvOps(q->channel);
  if (ops == nullptr) {
    return QX_HOOK_NOT_HANDLED;
  }
  switch (q->kind & 0xfu) {
    case kQxWrRts:
      return OnRts(ctx, w, q, ops);
    case kQxWrAts:
      return OnAts(ctx, w, q);
    case kQxWrRndvData: {
      // Only data this side pulled; a peer's message of that kind passes.
      if (W(w).active.find(q) == nullptr) {
        return QX_HOOK_NOT_HANDLED;
      }
      // q->data stops naming the request's own buffer once the data is delivered, so the buffer is
      // always taken from the placeholder.
      void* own = SendSlot(ctx, q->meta)->data;
      RndvArea* area = AreaOf(ctx, own);
      if (area->buf == nullptr) {
        GiveBackReceived(ctx, w, q, own);
        return 0;
      }
      q->data = area->buf->addr;
      q->length = area->buf->len;
      return QX_HOOK_NOT_HANDLED;
    }
    default:
      return QX_HOOK_NOT_HANDLED;
  }
}

// Undoes the delivery: the data pointer and kind are restored and the pulled buffer is released at
// once, even if the ATS is still in flight, since the ATS is sent from the request's own buffer.
int RndvPreReturnMem(void* c, void* wk, void* r, void*, void*) {
  auto* ctx = static_cast<qx_ctx*>(c);
  auto* w = static_cast<qx_worker*>(wk);
  auto* q = static_cast<qx_wr*>(r);
  if ((q->kind & 0xfu) != kQxWrRndvData || RndvOps(q->channel) == nullptr || W(w).active.find(q) == nullptr) {
    return QX_HOOK_NOT_HANDLED;
  }
  void* own = SendSlot(ctx, q->meta)->data;
  RndvArea* area = AreaOf(ctx, own);
  q->data = own;
  ReleaseBuf(area);
  // The domain is read from the upper four kind bits: a kind of 0x2 in the upper half gives 2,
  // reduced by the number of domains to stay inside domain_stat.
  const int d = (q->kind >> 4) % kQxMaxDomains;
  q->kind &= 0xf0u;
  // With this flag cleared, OnAtsDone knows that returning the request to the pool is now its job.
  area->flags &= static_cast<uint8_t>(~kWithApp);
  if ((area->flags & kAtsPending) != 0) {
    // The request goes back to the pool when the ATS has completed (it
    // carries the ATS), but the application has given it back now: it
    // counts as returned as the transport's return and the core's would
    // count it, or the worker's backlog and the channel's drain would wait
    // for it forever.
    w->domain_stat[d].returned.fetch_add(1, std::memory_order_relaxed);
    qx_channel* ch = q->channel;
    if (ch->ep != nullptr && qx_core().ep_count != nullptr) {
      qx_core().ep_count(ch->ep, ch->domain_id % kQxMaxDomains, w->id, 3, 1);
    }
    return 0;
  }
  // The ATS has completed already, so the request is an ordinary one again and the normal return
  // path counts it and gives it back.
  W(w).active.erase(q);
  return QX_HOOK_NOT_HANDLED;
}

uint32_t Load(const RndvWorker& rw, RndvCounter c) { return rw.counters[c].load(std::memory_order_relaxed); }

// Turns nanoseconds into whole microseconds: 9000000 ns over 4 samples gives 2250. The sum and the
// count are loaded separately, so a reading taken during an update may be off by one sample. No
// samples gives 0.
uint32_t Average(const std::atomic<uint64_t>& sum_ns, const std::atomic<uint64_t>& n) {
  uint64_t count = n.load(std::memory_order_relaxed);
  return count == 0 ? 0 : static_cast<uint32_t>(sum_ns.load(std::memory_order_relaxed) / count / 1000);
}

int RndvDumpWorkerStat(void* wk, void* pos, void* room_left, void* used, void*) {
  auto* w = static_cast<qx_worker*>(wk);
  auto* text = static_cast<char*>(pos);
  auto* room = static_cast<int*>(room_left);
  auto* bytes = static_cast<int*>(used);
  if (w == nullptr || g_rndv.workers == nullptr || text == nullptr || *room <= 0) {
    return QX_HOOK_NOT_HANDLED;
  }
  const RndvWorker& rw = g_rndv.workers[w->id];
  int n = std::snprintf(text, static_cast<size_t>(*room),
                        "send_rts %u send_ats %u send_rdma_read %u\nrecv_rts %u recv_ats %u recv_rdma_read %u\n"
                        "comp_rts %u comp_ats %u comp_rdma_read %u\n",
                        Load(rw, kSendRts), Load(rw, kSendAts), Load(rw, kSendRdmaRead), Load(rw, kRecvRts),
                        Load(rw, kRecvAts), Load(rw, kRecvRdmaRead), Load(rw, kCompRts), Load(rw, kCompAts),
                        Load(rw, kCompRdmaRead));
  // snprintf returns the length it wanted to write, so n >= *room means the text was cut. Neither
  // counter is moved then, and the caller's text still ends where it did before.
  if (n < 0 || n >= *room) {
    return QX_HOOK_NOT_HANDLED;
  }
  *room -= n;
  *bytes += n;
  text += n;
  n = std::snprintf(text, static_cast<size_t>(*room), "rdma_read_rtt %u send_rtt %u.\n",
                    Average(rw.read_rtt_ns, rw.read_rtt_n), Average(rw.send_rtt_ns, rw.send_rtt_n));
  // The second part is accounted for separately, so the counters above stay in the output even
  // when the round-trip line does not fit.
  if (n > 0 && n < *room) {
    *room -= n;
    *bytes += n;
  }
  return QX_HOOK_NOT_HANDLED;
}

const qx_hook kRndvHooks[] = {
    {&RndvPreSend, QX_HOOK_TYPE_PRE_SEND, 0},
    {&RndvPreRecvDone, QX_HOOK_TYPE_PRE_RECV_DONE, 0},
    {&RndvPreSendDone, QX_HOOK_TYPE_PRE_SEND_DONE, 0},
    {&RndvPreReturnMem, QX_HOOK_TYPE_PRE_RETURN_MEM, 0},
    {&RndvDumpWorkerStat, QX_HOOK_TYPE_DUMP_WORKER_STAT, 1},
};
constexpr int kRndvHookCount = static_cast<int>(sizeof(kRndvHooks) / sizeof(kRndvHooks[0]));

}  // namespace

// True from the first accepted pass of a received RTS until the request is given back, and also
// for the pool requests of this worker's own RTS sends. The table has no lock, so the call belongs
// on the worker that owns it.
bool qx_rndv_pulling(const qx_worker* w, const qx_wr* q) {
  return g_rndv.workers != nullptr && w != nullptr && W(w).active.find(q) != nullptr;
}

// Can be called once per transport. A repeated call for the same one replaces its operations
// without raising the user count, so a single rndv_uninit still undoes it.
int rndv_init(const qx_rndv_ops* ops) {
  if (ops == nullptr || ops->transport < 0 || ops->transport > kQxTransportXrc || ops->set_dest == nullptr ||
      ops->wr_pool == nullptr || ops->qp == nullptr) {
    return -EINVAL;
  }
  if (const char* row = qx_missing_rndv_row(); row != nullptr) {
    // Without it a received transfer would be held, or a send lost.
    QX_LOG(kQxLogError, "The transport core has no row %s: rendezvous transfers cannot run.\n", row);
    return -EINVAL;
  }
  if (g_rndv.users == 0) {
    // The worker array must exist before the hooks are registered, because the hooks index it
    // without a null check on their main paths.
    g_rndv.workers = new (std::nothrow) RndvWorker[kQxMaxWorkers];
    if (g_rndv.workers == nullptr) {
      return -ENOMEM;
    }
    int ret = qx_hooks_register(kRndvHooks, kRndvHookCount);
    if (ret != 0) {
      qx_hooks_deregister(kRndvHooks, kRndvHookCount);
      delete[] g_rndv.workers;
      g_rndv.workers = nullptr;
      return ret;
    }
  }
  if (!g_rndv.set[ops->transport]) {
    g_rndv.set[ops->transport] = true;
    ++g_rndv.users;
  }
  g_rndv.ops[ops->transport] = *ops;
  return 0;
}

// A transport that is not set is ignored, so a second call cannot lower the user count again.
void rndv_uninit(int transport) {
  if (transport < 0 || transport > kQxTransportXrc || !g_rndv.set[transport]) {
    return;
  }
  g_rndv.set[transport] = false;
  if (--g_rndv.users == 0) {
    // The hooks come off before the array they use is deleted.
    qx_hooks_deregister(kRndvHooks, kRndvHookCount);
    delete[] g_rndv.workers;
    g_rndv.workers = nullptr;
  }
}

qx_rndv_stats qx_rndv_worker_stats(int worker) {
  qx_rndv_stats s{};
  if (g_rndv.workers == nullptr || worker < 0 || worker >= kQxMaxWorkers) {
    return s;
  }
  const RndvWorker& rw = g_rndv.workers[worker];
  // One target per counter, in the order of RndvCounter. The loop runs up to kRndvCounters, so a
  // counter added to the enum needs its entry here at the same position.
  uint32_t* out[] = {&s.send_rts,       &s.send_ats,    &s.send_rdma_read, &s.recv_rts,       &s.recv_ats,
                     &s.recv_rdma_read, &s.comp_rts,    &s.comp_ats,       &s.comp_rdma_read, &s.rts_dropped,
                     &s.ats_dropped,    &s.read_failed, &s.rx_full};
  for (int i = 0; i < kRndvCounters; ++i) {
    *out[i] = Load(rw, static_cast<RndvCounter>(i));
  }
  return s;
}

}  // namespace zelbo::tolm::network::transport
