/*
 * Tells peers which local workers can't take more messages, and holds back sends to peer workers
 * that said so. A periodic timer run colours each worker per domain from its backlog and receive
 * resources, derives a colour per endpoint, and sends changed ones in an FC_SYNC message. On the
 * receiving side a hook stores the peer's entries, which acquire and release then consult for each
 * send. Sync buffers come from a pool created when a buffer region is registered; sync_in_use
 * keeps a buffer unchanged from an accepted send until its completion hook.
 */
#include "network/transport/flow_control.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "network/transport/base/log.h"
#include "network/transport/base/ring.h"
#include "network/transport/buf.h"
#include "network/transport/health.h"
#include "network/transport/hook.h"
#include "network/transport/log_limit.h"
#include "network/transport/lpt_timer.h"

namespace zelbo::tolm::network::transport {
namespace {

// The largest uint32_t, so it survives the minimum taken over the policies only if none of them
// returned less.
constexpr uint32_t kFcNoObjection = 0xffffffffu;
constexpr uint8_t kFcColourLog = 1u << 4;  // the context's dump_flags bit
constexpr uint16_t kFcTimeoutMs = 5;
constexpr uint64_t kFcLogWindowUs = 1000000;
// A worker at its depth changes colour every run (200 times a second), and
// each change is a sync on every endpoint: so many lines a second of each.
constexpr uint32_t kFcColourLines = 8;
constexpr int kFcPolicies = 2;

const char* const kFcColourNames[] = {"Green", "Yellow", "Red"};

// The modulo keeps the index inside the three names, since the byte may come from a peer's
// message: 7 prints as Yellow.
const char* FcColourName(uint8_t colour) { return kFcColourNames[colour % 3]; }

struct qx_fc_ctx {
  // Stays -1 while no pool exists; the id and the pool are taken and given back together.
  int domain_id = -1;        // of the sync pool
  qx_buf_t* pool = nullptr;  // kQxFcSyncBufs sync buffers in one allocation
  uint32_t sync_len = 0;     // bytes of one: a meta block, then the entries
  qx_ring* ring = nullptr;   // the free sync buffers
  // Registered by address, so it must be unregistered before this struct is deleted.
  lpt_timer timer;
};

// A record's policy list: its functions with a user value each. The timer
// runs a copy taken under the flag (once per run, not per message), so no
// policy function runs under it.
template <typename Fn>
struct FcPolicies {
  struct List {
    uint32_t num = 0;
    struct {
      Fn fn;
      uint64_t user;
    } entries[kFcPolicies] = {};
  };

  QxSpinFlag lock;
  List list GUARDED_BY(lock);

  // The order of the two doesn't affect the outcome: worker results are combined by maximum,
  // endpoint results by minimum.
  void Install(Fn first, Fn second) {
    QxSpinGuard guard(lock);
    list.entries[0].fn = first;
    list.entries[1].fn = second;
    list.num = kFcPolicies;
  }
  List Copy() {
    QxSpinGuard guard(lock);
    return list;
  }
};

struct qx_worker_fc;
using FcWorkerPolicy = uint8_t (*)(qx_ctx* ctx, qx_worker* worker, qx_worker_fc* wfc, int domain);

struct FcWorkerDomain {
  std::atomic<uint8_t> colour{kQxFcGreen};
  std::atomic<uint64_t> red_since{0};  // low-precision microseconds; 0 while not Red
  uint64_t received_snap = 0;
  // The returned count at the previous run of the backlog policy; the difference from the current
  // count is what was given back in between.
  uint64_t returned_snap = 0;
};

// Hangs off the worker's fc_data, created for each worker by qx_normal_fc_init and deleted by
// FreeFc.
struct qx_worker_fc {
  FcWorkerDomain domains[kQxMaxDomains];
  FcPolicies<FcWorkerPolicy> policies;
};

struct qx_ep_fc;
using FcEpPolicy = uint32_t (*)(qx_ctx* ctx, qx_worker* worker, qx_worker_fc* wfc, qx_ep* ep, qx_ep_fc* efc,
                                int domain);

struct FcLocalEntry {
  uint8_t colour = kQxFcGreen;
  // The colour last written into the sync buffer. It differs from colour when a change was held
  // back because the peer was idle.
  uint8_t announced = kQxFcGreen;
  uint32_t result = 0;
  uint64_t received_snap = 0;
  uint64_t returned_snap = 0;
};

// The peer's last word on one of its workers: filled in by the receive hook, read by acquire and
// release.
struct FcRemoteEntry {
  std::atomic<uint8_t> colour{kQxFcGreen};
  std::atomic<uint32_t> limit{0};
  std::atomic<uint32_t> inflight{0};
};

struct FcEpDomain {
  // 1 from the moment a send is accepted until its completion hook. While it is set, FcAnnounceEp
  // leaves the buffer alone, as the message may still be read from it.
  std::atomic<uint8_t> sync_in_use{0};
  // Set when an FC_SYNC was refused or failed: the next run sends the
  // entries again whether or not a colour changed.
  std::atomic<uint8_t> resend{0};
  uint8_t* sync_buf = nullptr;
  // Indexed by this side's workers, whereas remote is indexed by the peer's.
  FcLocalEntry local[kQxMaxWorkers];
  FcRemoteEntry remote[kQxMaxWorkers];
};

struct qx_ep_fc {
  FcEpDomain domains[kQxMaxDomains];
  FcPolicies<FcEpPolicy> policies;
};

qx_fc_ctx* FcCtx(qx_ctx* ctx) { return static_cast<qx_fc_ctx*>(ctx->fc_data); }
qx_worker_fc* WorkerFc(const qx_worker* w) { return static_cast<qx_worker_fc*>(w->fc_data); }
qx_ep_fc* EpFc(const qx_ep* ep) { return static_cast<qx_ep_fc*>(ep->fc_data); }

bool ColourLog(const qx_ctx* ctx) { return (ctx->dump_flags & kFcColourLog) != 0; }

bool FcRdmaCtx(const qx_ctx* ctx) {
  return ctx->transports[kQxTransportRc] != nullptr || ctx->transports[kQxTransportXrc] != nullptr;
}

bool FcRdmaEp(const qx_ep* ep) { return ep->transport_type == kQxTransportRc || ep->transport_type == kQxTransportXrc; }

// Without an ep_count function every count reads as 0, so received never appears to move and peers
// last told Green count as idle. In this code 2 is used as the received count, 3 as the returned
// count, and 1 is raised when a sync send completes.
uint64_t EpCount(qx_ep* ep, int domain, int worker, int which, uint64_t add = 0) {
  auto count = qx_core().ep_count;
  return count != nullptr ? count(ep, domain, worker, which, add) : 0;
}

// ---- Worker policies ----

uint8_t worker_fc_policy_by_accumulated_msg(qx_ctx* ctx, qx_worker* worker, qx_worker_fc* wfc, int d) {
  // With flow control switched off for the domain, the backlog raises no objection; the resource
  // policy still has its say.
  if (ctx->domains[d].fc_enable == 0) {
    return kQxFcGreen;
  }
  FcWorkerDomain& wd = wfc->domains[d];
  uint64_t received = worker->domain_stat[d].received.load(std::memory_order_relaxed);
  uint64_t returned = worker->domain_stat[d].returned.load(std::memory_order_relaxed);
  // Messages delivered to the worker and not yet given back. For example, 1,000 received and 900
  // returned leave 100.
  auto accumulated = static_cast<uint32_t>(received - returned);
  auto processed = static_cast<uint32_t>(returned - wd.returned_snap);
  // This is the combined colour of the last run, so a Red that came from
  // worker_fc_policy_by_resources is also judged by the drain rule here. A Green answer then
  // doesn't lift it as long as the other policy still says Red.
  uint8_t colour = wd.colour.load(std::memory_order_relaxed);
  uint8_t next = colour;
  // With a depth of 128, a Green worker turns Red at 128 outstanding messages and stays Green at
  // 127. Once Red, it stays so at 65 and turns Green at 64. At 100 outstanding it also turns Green
  // if at least 100 came back since the last run. The gap between the two limits keeps it from
  // flipping around a single value.
  uint32_t io_depth = ctx->domains[d].io_depth;
  // Green again once the backlog has drained to half the depth, not only in
  // a run that gave back all that is outstanding: messages that trickle
  // back, or a few the transport kept by a fault of its own, would hold the
  // worker Red for good.
  if (colour == kQxFcGreen && accumulated >= io_depth) {
    next = kQxFcRed;
  } else if (colour == kQxFcRed && (accumulated <= io_depth / 2 || processed >= accumulated)) {
    next = kQxFcGreen;
  }
  // Updated only after the comparison, since processed needs the previous run's value.
  wd.received_snap = received;
  wd.returned_snap = returned;
  if (next != colour && ColourLog(ctx)) {
    QX_LOG_COUNTED(ctx, kFcLogWindowUs, kFcColourLines, kQxLogInfo,
                   "worker %d domain %d color changed, %s->%s: accumulated = %u, processed = %u, io_depth = %u.\n",
                   worker->id, d, FcColourName(colour), FcColourName(next), accumulated, processed, io_depth);
  }
  return next;
}

// Red when the XRC transport says the worker has no receive resources left
// on a device.
uint8_t worker_fc_policy_by_resources(qx_ctx* ctx, qx_worker* worker, qx_worker_fc*, int d) {
  qx_transport* xrc = ctx->transports[kQxTransportXrc];
  // Without an XRC transport that can be queried there is nothing to run short of, so the answer
  // is Green.
  if (xrc == nullptr || xrc->ops == nullptr || xrc->ops->query_channel == nullptr) {
    return kQxFcGreen;
  }
  for (int dev = 0; dev < ctx->device_num; ++dev) {
    // Goes in naming the domain and device and comes back holding the answer, so it is built anew
    // for each device. A failed query doesn't count as a shortage.
    uint64_t arg = qx_fc_resource_query_arg(d, dev);
    if (xrc->ops->query_channel(ctx, 2, worker, &arg) == 0 && arg == 0) {
      return kQxFcRed;
    }
  }
  return kQxFcGreen;
}

// ---- Endpoint policies ----

uint32_t ep_fc_policy_by_worker_color(qx_ctx*, qx_worker*, qx_worker_fc* wfc, qx_ep*, qx_ep_fc*, int d) {
  // Reads the colour that FcWorkerColours stored earlier in the same timer run. Anything but Green
  // becomes 0, the strictest result.
  return wfc->domains[d].colour.load(std::memory_order_relaxed) == kQxFcGreen ? kFcNoObjection : 0;
}

// Carries the query through the channel walk's void pointer and brings the finding back in
// exhausted.
struct FcChannelQuery {
  qx_ctx* ctx;
  const qx_transport_ops* ops;
  int domain;
  bool exhausted;
};

void FcQueryChannel(qx_channel* ch, void* arg) {
  auto* q = static_cast<FcChannelQuery*>(arg);
  // Once one channel is found exhausted the answer is settled, and the rest of the walk does no
  // more queries.
  if (q->exhausted || ch->domain_id != q->domain || ch->kind != 2 || ch->state != 1) {
    return;
  }
  // Starts at 1 so that a query that succeeds without writing a value isn't taken for exhaustion.
  uint64_t left = 1;
  q->exhausted = q->ops->query_channel(q->ctx, 2, ch, &left) == 0 && left == 0;
}

// 0 when an RC channel of the domain has no receive resources left.
uint32_t ep_fc_policy_by_channel_resources(qx_ctx* ctx, qx_worker*, qx_worker_fc*, qx_ep* ep, qx_ep_fc*, int d) {
  qx_transport* rc = ctx->transports[kQxTransportRc];
  auto walk = qx_core().for_each_channel;
  if (rc == nullptr || rc->ops == nullptr || rc->ops->query_channel == nullptr || walk == nullptr) {
    return kFcNoObjection;
  }
  FcChannelQuery q{ctx, rc->ops, d, false};
  walk(ep, &FcQueryChannel, &q);
  // The walk runs on this stack frame's q, so its result is read only after the walk has returned.
  return q.exhausted ? 0 : kFcNoObjection;
}

// ---- The timer ----

// The timer's warnings come every 5 ms while their cause lasts: at most 8
// lines a second each, as on the data path.
void WarnNoWorkerFc(qx_ctx* ctx) {
  QX_LOG_LIMITED(ctx, kFcLogWindowUs, kQxLogWarn, "worker flow control private data not initialized.\n");
}

void FcWorkerColours(qx_ctx* ctx) {
  // Taken once, so workers that turn Red in the same run share one start time.
  uint64_t now = get_current_time(ctx);
  for (int w = 0; w < ctx->worker_num; ++w) {
    qx_worker* worker = &ctx->workers[w];
    qx_worker_fc* wfc = WorkerFc(worker);
    if (wfc == nullptr) {
      WarnNoWorkerFc(ctx);
      continue;
    }
    const FcPolicies<FcWorkerPolicy>::List policies = wfc->policies.Copy();
    for (int d = 0; d < ctx->domain_num; ++d) {
      FcWorkerDomain& wd = wfc->domains[d];
      if (policies.num == 0) {
        wd.colour.store(kQxFcGreen, std::memory_order_relaxed);
        wd.red_since.store(0, std::memory_order_relaxed);
        continue;
      }
      // Starts at Green and takes the highest colour, which lets one Red outvote a Green. This
      // relies on the colours being numbered by severity.
      uint8_t next = kQxFcGreen;
      for (uint32_t i = 0; i < policies.num; ++i) {
        uint8_t c = policies.entries[i].fn(ctx, worker, wfc, d);
        next = c > next ? c : next;
      }
      // Leaving an unchanged colour alone also preserves red_since. A worker that turned Red at
      // 1,000 and is still Red at 6,000 keeps 1,000, so its Red time goes on growing.
      if (next == wd.colour.load(std::memory_order_relaxed)) {
        continue;
      }
      if (next == kQxFcRed) {
        wd.red_since.store(now, std::memory_order_relaxed);
      } else if (next == kQxFcGreen) {
        wd.red_since.store(0, std::memory_order_relaxed);
      }
      wd.colour.store(next, std::memory_order_relaxed);
    }
  }
}

// Entries lie one after another behind the meta block, so worker 2 starts two entry lengths after
// it. The worker must be below kQxMaxWorkers, the number that sync_len makes room for.
uint8_t* SyncEntry(qx_ctx* ctx, uint8_t* sync_buf, int worker) {
  return sync_buf + ctx->meta_block + size_t{kQxFcEntryLen} * worker;
}

// Returned by value, so callers share no buffer; they use the text within the log statement that
// creates it.
struct FcEntriesText {
  char text[512];
};

FcEntriesText EntriesText(const uint8_t* entries, uint32_t count) {
  FcEntriesText out;
  size_t used = 0;
  out.text[0] = '\0';
  for (uint32_t i = 0; i < count && used < sizeof(out.text) - 1; ++i) {
    const uint8_t* e = entries + size_t{kQxFcEntryLen} * i;
    uint32_t limit = 0;
    // Copied byte by byte because an entry in a message need not be aligned for a uint32_t.
    std::memcpy(&limit, e + 4, sizeof(limit));
    int n = std::snprintf(out.text + used, sizeof(out.text) - used, "[%d]=(%s, %u) ", static_cast<int>(i),
                          FcColourName(e[0]), limit);
    if (n < 0) {
      break;
    }
    // snprintf returns the length it wanted, not what fitted. With 500 used and 20 wanted, only 11
    // characters fit, so used becomes 511 and the loop ends with the text still terminated.
    used += static_cast<size_t>(n) < sizeof(out.text) - used ? static_cast<size_t>(n) : sizeof(out.text) - 1 - used;
  }
  return out;
}

// An endpoint set up before the buffer region was registered gets its
// sync buffers at the first run after it.
bool FcTakeSyncBuf(qx_ctx* ctx, FcEpDomain* ed) {
  qx_fc_ctx* fc = FcCtx(ctx);
  if (ed->sync_buf != nullptr) {
    return true;
  }
  void* buf = nullptr;
  // No pool or an empty ring is no error here: the caller skips the domain and the next run tries
  // again.
  if (fc->pool == nullptr || qx_ring_dequeue(fc->ring, &buf) != 0) {
    return false;
  }
  // The buffer may have served another endpoint. Zeroing it keeps that endpoint's entries from
  // going out for workers that have not been written yet.
  std::memset(buf, 0, fc->sync_len);
  ed->sync_buf = static_cast<uint8_t*>(buf);
  return true;
}

// Passes the worker that runs the timer through the endpoint walk; it becomes the sender of the
// sync messages.
struct FcAnnounce {
  qx_worker* sender;
};

void FcAnnounceEp(qx_ctx* ctx, qx_ep* ep, void* arg) {
  if (!FcRdmaEp(ep)) {
    return;
  }
  qx_ep_fc* efc = EpFc(ep);
  if (efc == nullptr) {
    QX_LOG_LIMITED(ctx, kFcLogWindowUs, kQxLogWarn, "ep flow control private data not initialized.\n");
    return;
  }
  qx_worker* sender = static_cast<FcAnnounce*>(arg)->sender;
  const FcPolicies<FcEpPolicy>::List policies = efc->policies.Copy();
  for (int d = 0; d < ctx->domain_num; ++d) {
    FcEpDomain& ed = efc->domains[d];
    if ((ep->domain_mask & (1u << d)) == 0 || !FcTakeSyncBuf(ctx, &ed)) {
      continue;
    }
    // Pairs with the release store in the completion hook. The domain is skipped before any local
    // entry is updated, so a colour change isn't lost: the next run still sees it as a difference
    // from the previous colour.
    if (ed.sync_in_use.load(std::memory_order_acquire) != 0) {
      QX_LOG_LIMITED(ctx, kFcLogWindowUs, kQxLogWarn, "ep 0x%lx domain id %d sync buf is in used.\n",
                     static_cast<unsigned long>(ep->handle), d);
      continue;
    }
    int changes = 0;
    for (int w = 0; w < ctx->worker_num; ++w) {
      qx_worker* worker = &ctx->workers[w];
      qx_worker_fc* wfc = WorkerFc(worker);
      if (wfc == nullptr) {
        WarnNoWorkerFc(ctx);
        continue;
      }
      // Takes the smallest answer of the policies. One objection is therefore enough to override
      // the others.
      uint32_t result = kFcNoObjection;
      for (uint32_t i = 0; i < policies.num; ++i) {
        uint32_t r = policies.entries[i].fn(ctx, worker, wfc, ep, efc, d);
        result = r < result ? r : result;
      }
      FcLocalEntry& e = ed.local[w];
      // 0xffffffff maps to Green, 0 to Red and a value between them, such as 16, to Yellow. The
      // two installed policies return only the two ends.
      uint8_t colour = result == kFcNoObjection ? kQxFcGreen : result == 0 ? kQxFcRed : kQxFcYellow;
      uint8_t previous = e.colour;
      e.result = result;
      e.colour = colour;
      uint64_t received = EpCount(ep, d, w, 2);
      // An idle peer that was last told Green hears nothing.
      if (colour != previous && (e.announced != kQxFcGreen || received != e.received_snap)) {
        // Changes only together with the buffer. A peer last told something other than Green
        // therefore also hears of a later return to Green while it is idle.
        e.announced = colour;
        uint8_t* entry = SyncEntry(ctx, ed.sync_buf, w);
        entry[0] = colour;
        // Limit 0: no sends to a worker that is not Green.
        std::memset(entry + 4, 0, sizeof(uint32_t));
        ++changes;
      }
      // Stored after the comparison above, so the next run can tell whether the peer has sent
      // anything to this worker since.
      e.received_snap = received;
      e.returned_snap = EpCount(ep, d, w, 3);
    }
    // A refused or failed message is repeated even if nothing has changed; its entries are still
    // in the buffer.
    if (changes == 0 && ed.resend.load(std::memory_order_relaxed) == 0) {
      continue;
    }
    uint8_t* entries = SyncEntry(ctx, ed.sync_buf, 0);
    // The whole set of workers is sent, not only the changed ones; the buffer keeps the last
    // announced entry of the others.
    uint32_t len = kQxFcEntryLen * ctx->worker_num;
    if (ColourLog(ctx)) {
      QX_LOG_COUNTED(ctx, kFcLogWindowUs, kFcColourLines, kQxLogInfo, "domain %d %s: %s.\n", d,
                     "send color sync message", EntriesText(entries, ctx->worker_num).text);
    }
    auto send = qx_core().send_message;
    // A core without a send function is treated as a refusal, which leaves resend set for the next
    // run.
    int ret = send != nullptr
                  ? send(ctx, ep, sender, ed.sync_buf, entries, len, ctx->domains[d].priority, 0, kQxMsgFcSync)
                  : kQxErrInvalid;
    if (ret == 0) {
      ed.resend.store(0, std::memory_order_relaxed);
      ed.sync_in_use.store(1, std::memory_order_release);
    } else {
      ed.resend.store(1, std::memory_order_relaxed);
    }
  }
}

// ---- Hooks ----

qx_fc_ctx* FcCtxOrLog(qx_ctx* ctx) {
  qx_fc_ctx* fc = FcCtx(ctx);
  if (fc == nullptr) {
    QX_LOG(kQxLogError, "flow control private data not initialized.\n");
  }
  return fc;
}

// Builds the pool when the first buffer region has been registered. Other regions, and later
// buffer regions while a pool exists, are passed over. Success also answers QX_HOOK_NOT_HANDLED;
// an error code comes back only on failure.
int qx_normal_fc_hook_get_sync_buf(void* c, void* m, void*, void*, void*) {
  auto* ctx = static_cast<qx_ctx*>(c);
  auto* mr = static_cast<qx_mr*>(m);
  qx_fc_ctx* fc = FcCtxOrLog(ctx);
  if (fc == nullptr) {
    return kQxErrInvalid;
  }
  if ((mr->flags & kQxMrBuffer) == 0 || fc->pool != nullptr) {
    return QX_HOOK_NOT_HANDLED;
  }
  fc->domain_id = qx_domain_id_alloc();
  // Sized for kQxMaxWorkers rather than the current worker count, so any allowed number of entries
  // fits.
  fc->sync_len = ctx->meta_block + kQxFcEntryLen * kQxMaxWorkers;
  if (fc->domain_id >= 0) {
    fc->pool = qx_buf_get(fc->domain_id, fc->sync_len * kQxFcSyncBufs, 0);
  }
  if (fc->pool == nullptr) {
    QX_LOG(kQxLogError, "Failed to alloc sync buf pool.\n");
    // The id may have been allocated even though the buffer was not, so it is given back
    // separately.
    if (fc->domain_id >= 0) {
      qx_domain_id_free(fc->domain_id);
    }
    fc->domain_id = -1;
    return kQxErrNoMemory;
  }
  auto* base = static_cast<uint8_t*>(fc->pool->addr);
  // Cuts the one allocation into equal pieces, buffer i starting at i times sync_len. The ring
  // holds addresses inside the pool and owns no memory itself.
  for (uint32_t i = 0; i < kQxFcSyncBufs; ++i) {
    qx_ring_enqueue(fc->ring, base + size_t{fc->sync_len} * i);
  }
  return QX_HOOK_NOT_HANDLED;
}

int qx_normal_fc_hook_put_sync_buf(void* c, void* m, void*, void*, void*) {
  auto* ctx = static_cast<qx_ctx*>(c);
  auto* mr = static_cast<qx_mr*>(m);
  qx_fc_ctx* fc = FcCtxOrLog(ctx);
  if (fc == nullptr) {
    return kQxErrInvalid;
  }
  if ((mr->flags & kQxMrBuffer) == 0 || fc->pool == nullptr) {
    return QX_HOOK_NOT_HANDLED;
  }
  // The ring must not hand out buffers of a released pool.
  void* drained = nullptr;
  while (qx_ring_dequeue(fc->ring, &drained) == 0) {
  }
  // The pool was allocated under domain_id, so it goes back before the id is freed. Clearing both
  // fields lets a later registration build a new pool.
  qx_buf_put(fc->pool);
  qx_domain_id_free(fc->domain_id);
  fc->pool = nullptr;
  fc->domain_id = -1;
  return QX_HOOK_NOT_HANDLED;
}

int qx_normal_fc_hook_pre_send_done(void*, void* w, void* r, void*, void*) {
  auto* wr = static_cast<qx_wr*>(r);
  // The message type sits in the low four bits of kind. Other messages pass through untouched, as
  // do sync messages whose channel or endpoint is gone.
  if ((wr->kind & 0xfu) != kQxMsgFcSync || wr->channel == nullptr || wr->channel->ep == nullptr) {
    return QX_HOOK_NOT_HANDLED;
  }
  qx_ep* ep = wr->channel->ep;
  qx_ep_fc* efc = EpFc(ep);
  if (efc == nullptr) {
    return QX_HOOK_NOT_HANDLED;
  }
  auto* worker = static_cast<qx_worker*>(w);
  int d = wr->channel->domain_id;
  FcEpDomain& ed = efc->domains[d];
  // Set before the release store below, so a timer run that finds the buffer free also sees that
  // the message failed and must be repeated.
  if (wr->status != 0) {
    ed.resend.store(1, std::memory_order_relaxed);
  }
  // From here the timer may rewrite the buffer, so nothing after this line may touch it.
  ed.sync_in_use.store(0, std::memory_order_release);
  EpCount(ep, d, worker->id, 1, 1);
  worker->domain_stat[d].tx_done.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

int qx_normal_fc_hook_pre_recv_done(void* c, void* w, void* r, void*, void*) {
  auto* ctx = static_cast<qx_ctx*>(c);
  auto* wr = static_cast<qx_wr*>(r);
  if ((wr->kind & 0xfu) != kQxMsgFcSync) {
    return QX_HOOK_NOT_HANDLED;
  }
  qx_ep* ep = wr->channel != nullptr ? wr->channel->ep : nullptr;
  qx_ep_fc* efc = ep != nullptr ? EpFc(ep) : nullptr;
  if (efc == nullptr) {
    QX_LOG(kQxLogError, "ep received FC_SYNC message but flow control is not enabled on ep");
    return QX_HOOK_NOT_HANDLED;
  }
  // Run while the message still holds its data, since return_mem gives it back at the end of this
  // function.
  qx_hook_run(QX_HOOK_TYPE_POST_RECV_DONE, ctx, w, wr);
  int d = wr->channel->domain_id;
  // The peer's length is not trusted: at most one entry per worker a side
  // can have.
  uint32_t count = wr->length / kQxFcEntryLen;
  // The division has already dropped a partial entry at the end; this bound keeps the index inside
  // the remote array.
  count = count < kQxMaxWorkers ? count : kQxMaxWorkers;
  const auto* entries = static_cast<const uint8_t*>(wr->data);
  if (ColourLog(ctx)) {
    QX_LOG_COUNTED(ctx, kFcLogWindowUs, kFcColourLines, kQxLogInfo, "domain %d %s: %s.\n", d,
                   "received color sync message", EntriesText(entries, count).text);
  }
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = entries + size_t{kQxFcEntryLen} * i;
    uint32_t limit = 0;
    std::memcpy(&limit, e + 4, sizeof(limit));
    FcRemoteEntry& remote = efc->domains[d].remote[i];
    // Limit and inflight are written before the colour, whose release store pairs with the acquire
    // load in qx_normal_fc_acquire. A sender that sees the new colour therefore sees this limit
    // too.
    remote.limit.store(limit, std::memory_order_relaxed);
    // Each announcement starts a new count, also when the colour stays the same.
    remote.inflight.store(0, std::memory_order_relaxed);
    remote.colour.store(e[0], std::memory_order_release);
  }
  auto give_back = qx_core().return_mem;
  if (give_back != nullptr) {
    give_back(ctx, static_cast<qx_worker*>(w), wr);
  }
  return 0;
}

// One table serves both registration and removal, so the two can't drift apart when a hook is
// added.
const qx_hook kFcHooks[] = {
    {&qx_normal_fc_hook_get_sync_buf, QX_HOOK_TYPE_POST_REG_MEM, 90},
    {&qx_normal_fc_hook_put_sync_buf, QX_HOOK_TYPE_PRE_UNREG_MEM, 90},
    {&qx_normal_fc_hook_pre_send_done, QX_HOOK_TYPE_PRE_SEND_DONE, 90},
    {&qx_normal_fc_hook_pre_recv_done, QX_HOOK_TYPE_PRE_RECV_DONE, 90},
};
constexpr int kFcHookCount = static_cast<int>(sizeof(kFcHooks) / sizeof(kFcHooks[0]));

// ---- The policy's slots ----

int qx_normal_fc_acquire(qx_ctx*, qx_ep* ep, uint16_t remote_worker, uint32_t count, int domain) {
  qx_ep_fc* efc = EpFc(ep);
  // Without flow control state, or with an index out of range, the send is allowed; the check also
  // keeps the array accesses below in bounds.
  if (efc == nullptr || domain < 0 || domain >= kQxMaxDomains || remote_worker >= kQxMaxWorkers) {
    return 0;
  }
  FcRemoteEntry& r = efc->domains[domain].remote[remote_worker];
  if (r.colour.load(std::memory_order_acquire) == kQxFcGreen) {
    return 0;
  }
  // A limit of 0, which FcAnnounceEp sends, refuses every send, since 0 >= 0. The test looks at
  // the count before adding: with a limit of 16 and 15 in flight, a request for 4 still passes and
  // leaves 19.
  if (r.inflight.load(std::memory_order_relaxed) >= r.limit.load(std::memory_order_relaxed)) {
    return kQxErrFlowLimited;
  }
  r.inflight.fetch_add(count, std::memory_order_relaxed);
  return 0;
}

// Never below 0: a credit taken before a Red announcement reset the count
// would otherwise wrap it and refuse every later send.
void qx_normal_fc_release(qx_ctx*, qx_ep* ep, uint16_t remote_worker, uint32_t count, int domain) {
  qx_ep_fc* efc = EpFc(ep);
  if (efc == nullptr || domain < 0 || domain >= kQxMaxDomains || remote_worker >= kQxMaxWorkers) {
    return;
  }
  FcRemoteEntry& r = efc->domains[domain].remote[remote_worker];
  // Sends to a Green worker aren't counted by acquire, so there is nothing to take back.
  if (r.colour.load(std::memory_order_acquire) == kQxFcGreen) {
    return;
  }
  // Giving back 5 with 3 in flight leaves 0. A failed exchange reloads n, and the new value is
  // worked out again from it.
  uint32_t n = r.inflight.load(std::memory_order_relaxed);
  while (!r.inflight.compare_exchange_weak(n, n > count ? n - count : 0, std::memory_order_relaxed)) {
  }
}

void qx_normal_fc_force_run(qx_ctx* ctx) {
  qx_fc_ctx* fc = FcCtx(ctx);
  if (fc != nullptr) {
    // Colours are then recomputed without waiting for the period to end. Before init or after
    // clean there is no timer, and the call does nothing.
    lpt_timer_force_expired(ctx, &fc->timer);
  }
}

void qx_normal_fc_free_ep(qx_ctx* ctx, qx_ep* ep) {
  qx_fc_ctx* fc = FcCtx(ctx);
  qx_ep_fc* efc = EpFc(ep);
  if (fc == nullptr || efc == nullptr) {
    return;
  }
  auto* base = fc->pool != nullptr ? static_cast<uint8_t*>(fc->pool->addr) : nullptr;
  for (FcEpDomain& ed : efc->domains) {
    // A buffer of a pool released meanwhile stays out of the ring.
    if (ed.sync_buf != nullptr && base != nullptr && ed.sync_buf >= base &&
        ed.sync_buf < base + size_t{fc->sync_len} * kQxFcSyncBufs) {
      qx_ring_enqueue(fc->ring, ed.sync_buf);
    }
    // Dropped in either case, as the endpoint no longer owns a buffer whether or not it went back
    // to the ring.
    ed.sync_buf = nullptr;
  }
  delete efc;
  // Later calls for this endpoint then find no state: acquire allows the send, release does
  // nothing, and qx_normal_fc_new_ep may set it up again.
  ep->fc_data = nullptr;
}

int qx_normal_fc_new_ep(qx_ctx* ctx, qx_ep* ep) {
  if (ep->fc_data != nullptr) {
    QX_LOG(kQxLogError, "ep flow control information already initialized.\n");
    return kQxErrAlreadyInit;
  }
  qx_fc_ctx* fc = FcCtx(ctx);
  if (fc == nullptr) {
    QX_LOG(kQxLogError, "flow control context not initialized.\n");
    return kQxErrInvalid;
  }
  // Only RDMA endpoints hold sync buffers and are flow-controlled; an
  // accepted endpoint learns its type later and counts as RDMA when the
  // context has an RDMA transport.
  if (!FcRdmaCtx(ctx) || !FcRdmaEp(ep)) {
    // Success with fc_data left null: such an endpoint is simply not limited.
    return 0;
  }
  auto* efc = new (std::nothrow) qx_ep_fc;
  if (efc == nullptr) {
    QX_LOG(kQxLogError, "Failed to allocate ep flow control information, errno %d.\n", errno);
    return kQxErrNoMemory;
  }
  ep->fc_data = efc;
  efc->policies.Install(&ep_fc_policy_by_worker_color, &ep_fc_policy_by_channel_resources);
  // Before the buffer region is registered there is no pool yet: the
  // timer hands the buffers out once it exists.
  for (int d = 0; d < ctx->domain_num && fc->pool != nullptr; ++d) {
    // Only domains in the endpoint's mask take a buffer, which spares the fixed number in the
    // ring.
    if ((ep->domain_mask & (1u << d)) == 0) {
      continue;
    }
    void* buf = nullptr;
    if (qx_ring_dequeue(fc->ring, &buf) != 0) {
      QX_LOG(kQxLogError, "Failed to allocate flow control sync buffer.\n");
      // Also returns buffers already taken. If domain 0 got one and domain 1 found the ring empty,
      // domain 0's goes back before the error is reported.
      qx_normal_fc_free_ep(ctx, ep);
      return kQxErrNoSyncBuf;
    }
    efc->domains[d].sync_buf = static_cast<uint8_t*>(buf);
    std::memset(buf, 0, fc->sync_len);
  }
  return 0;
}

void qx_normal_fc_reset_ep(qx_ctx*, qx_ep* ep) {
  qx_ep_fc* efc = EpFc(ep);
  if (efc == nullptr) {
    return;
  }
  // Brings both sides back to Green with nothing in flight. The sync buffer and sync_in_use are
  // left alone, because a message sent earlier may still be using the buffer until its completion
  // hook runs.
  for (FcEpDomain& ed : efc->domains) {
    for (FcLocalEntry& e : ed.local) {
      e = FcLocalEntry{};
    }
    for (FcRemoteEntry& r : ed.remote) {
      r.colour.store(kQxFcGreen, std::memory_order_relaxed);
      r.limit.store(0, std::memory_order_relaxed);
      r.inflight.store(0, std::memory_order_relaxed);
    }
    ed.resend.store(0, std::memory_order_relaxed);
  }
}

// Shared by failed starts and qx_normal_fc_clean, so it copes with a half-built state: deleting a
// null worker pointer does nothing, and a missing pool is skipped. The timer must no longer be
// registered when it runs.
void FreeFc(qx_ctx* ctx, qx_fc_ctx* fc) {
  for (int w = 0; w < ctx->worker_num; ++w) {
    delete WorkerFc(&ctx->workers[w]);
    ctx->workers[w].fc_data = nullptr;
  }
  if (fc->pool != nullptr) {
    qx_buf_put(fc->pool);
    qx_domain_id_free(fc->domain_id);
  }
  qx_ring_free(fc->ring);
  delete fc;
  ctx->fc_data = nullptr;
}

int qx_normal_fc_init(qx_ctx* ctx) {
  auto* fc = new (std::nothrow) qx_fc_ctx;
  if (fc == nullptr) {
    QX_LOG(kQxLogError, "Failed to alloc flow control private data.\n");
    return kQxErrNoMemory;
  }
  // Attached early so that the steps below and FreeFc work on the same state; each failure path
  // goes through FreeFc, which clears it again.
  ctx->fc_data = fc;
  fc->ring = qx_ring_create(kQxFcSyncBufs);
  if (fc->ring == nullptr) {
    QX_LOG(kQxLogError, "Failed to create sync buf ring.\n");
    FreeFc(ctx, fc);
    return kQxErrNoMemory;
  }
  for (int w = 0; w < ctx->worker_num; ++w) {
    auto* wfc = new (std::nothrow) qx_worker_fc;
    if (wfc == nullptr) {
      QX_LOG(kQxLogError, "Failed to create flow control private data for worker.\n");
      FreeFc(ctx, fc);
      return kQxErrNoMemory;
    }
    // Installed before the timer is registered, so the first run already finds both policies.
    wfc->policies.Install(&worker_fc_policy_by_accumulated_msg, &worker_fc_policy_by_resources);
    ctx->workers[w].fc_data = wfc;
  }
  fc->timer.type = LPT_TIMER_PERIODIC;
  fc->timer.timeout_ms = kFcTimeoutMs;
  fc->timer.callback = &qx_normal_fc_timer;
  int ret = register_lpt_timer(ctx, &fc->timer);
  // Sync buffers and FC_SYNC serve RDMA endpoints only.
  if (ret == 0 && FcRdmaCtx(ctx)) {
    ret = qx_hooks_register(kFcHooks, kFcHookCount);
    if (ret != 0) {
      // Undoes the two registrations before FreeFc deletes the timer they depend on. If
      // registering the timer itself failed, neither step is needed.
      qx_hooks_deregister(kFcHooks, kFcHookCount);
      unregister_lpt_timer(ctx, &fc->timer);
    }
  }
  if (ret != 0) {
    FreeFc(ctx, fc);
    return ret;
  }
  // Comes last, once nothing below can fail, so a failed start never has a checkpoint to take
  // back.
  if (ctx->health != nullptr) {
    ctx->health->checkpoint_register(ctx, kQxHealthWorkerFc, &qx_normal_fc_health_collect);
  }
  return 0;
}

void qx_normal_fc_clean(qx_ctx* ctx) {
  qx_fc_ctx* fc = FcCtx(ctx);
  if (fc == nullptr) {
    return;
  }
  // What can call into this state goes first: the health checkpoint, the hooks, then the timer.
  // FreeFc deletes what they read, so it has to come last.
  if (ctx->health != nullptr) {
    ctx->health->checkpoint_unregister(ctx, kQxHealthWorkerFc, &qx_normal_fc_health_collect);
  }
  qx_hooks_deregister(kFcHooks, kFcHookCount);
  unregister_lpt_timer(ctx, &fc->timer);
  FreeFc(ctx, fc);
}

// Filled by position, so the entries must stay in the order of the members of qx_fc_policy.
const qx_fc_policy kFlowControl = {
    0,
    &qx_normal_fc_acquire,
    &qx_normal_fc_release,
    &qx_normal_fc_force_run,
    &qx_normal_fc_new_ep,
    &qx_normal_fc_free_ep,
    &qx_normal_fc_reset_ep,
    &qx_normal_fc_init,
    &qx_normal_fc_clean,
    {},
};

}  // namespace

const qx_fc_policy* get_flow_control(uint8_t type) {
  // Type 0 is the only one on offer; other types get null, which the caller has to check for.
  return type == 0 && kFlowControl.fc_init != nullptr ? &kFlowControl : nullptr;
}

int qx_normal_fc_timer(qx_ctx* ctx, qx_worker* worker, void*) {
  // Has to precede the endpoint walk: ep_fc_policy_by_worker_color reads these colours, and in
  // this order a change reaches the peers in the same run.
  FcWorkerColours(ctx);
  FcAnnounce a{worker};
  if (qx_core().for_each_ep != nullptr) {
    qx_core().for_each_ep(ctx, &FcAnnounceEp, &a);
  }
  return 0;
}

// Writes one value per domain, so values must have room for domain_num entries.
void qx_normal_fc_health_collect(qx_ctx* ctx, void* values, void* w, void*) {
  auto* out = static_cast<uint64_t*>(values);
  qx_worker_fc* wfc = WorkerFc(static_cast<qx_worker*>(w));
  uint64_t now = get_current_time(ctx);
  for (int d = 0; d < ctx->domain_num; ++d) {
    out[d] = 0;
    if (wfc != nullptr && wfc->domains[d].colour.load(std::memory_order_relaxed) == kQxFcRed) {
      // Time spent Red so far, in microseconds: Red since 2,000,000 and now 2,750,000 gives
      // 750,000.
      out[d] = now - wfc->domains[d].red_since.load(std::memory_order_relaxed);
    }
  }
}

uint8_t qx_fc_worker_colour(const qx_worker* worker, int domain) {
  qx_worker_fc* wfc = WorkerFc(worker);
  // A worker without flow control state counts as Green. The domain isn't checked, so the caller
  // must keep it below kQxMaxDomains.
  return wfc != nullptr ? wfc->domains[domain].colour.load(std::memory_order_relaxed) : uint8_t{kQxFcGreen};
}

bool qx_fc_remote_entry(const qx_ep* ep, int domain, int remote_worker, uint8_t* colour, uint32_t* limit,
                        uint32_t* inflight) {
  qx_ep_fc* efc = EpFc(ep);
  if (efc == nullptr) {
    // The three outputs are left as they were, so the caller may use them only after a true
    // result.
    return false;
  }
  // The indexes aren't checked here, unlike in acquire and release. The three values are loaded
  // one by one, so an announcement arriving in between can mix old and new.
  const FcRemoteEntry& r = efc->domains[domain].remote[remote_worker];
  *colour = r.colour.load(std::memory_order_relaxed);
  *limit = r.limit.load(std::memory_order_relaxed);
  *inflight = r.inflight.load(std::memory_order_relaxed);
  return true;
}

}  // namespace zelbo::tolm::network::transport
