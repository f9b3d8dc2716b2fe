/*
 * Drives a loopback RDMA data path on the test's thread, reached by the core's static rows through
 * one global link pointer. A send fills a descriptor inside its meta block, passes the PRE_SEND
 * hooks, is posted to a fake queue pair and waits in a pending list per worker and domain. Deliver
 * copies arrivals into pooled receive requests and queues them in worker rings, from which RxDone
 * hands them out until Return puts them back. TxDone collects completions and reports finished
 * sends. Nothing moves by itself: the test must call each stage in turn.
 */
#include "network/transport/testing/fake_link.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "network/transport/base/ring.h"
#include "network/transport/buf.h"
#include "network/transport/flow_control.h"
#include "network/transport/hook.h"
#include "network/transport/lpt_timer.h"

namespace zelbo::tolm::network::transport::test {
namespace {

// Set by the constructor and cleared by the destructor. The rows are plain function pointers with
// no object argument, so this is how they find the link.
FakeLink* g_link = nullptr;
// Microseconds, so the start value is 1000 seconds. It is global because the time source is a bare
// function pointer.
std::atomic<uint64_t> g_now{1000ull * 1000000};  // a monotonic clock well past 0

constexpr size_t kBufArea = 16u << 20;  // four chunks of the default size
constexpr size_t kAppArea = 8u << 20;

// aligned_alloc wants a size that is a multiple of the alignment, so the length is rounded up to
// whole 4096-byte units: 5000 becomes 8192. The result is released with std::free.
uint8_t* Alloc(size_t len) { return static_cast<uint8_t*>(std::aligned_alloc(4096, (len + 4095) & ~size_t{4095})); }

FakeCoreOptions CoreOptions(const FakeLinkOptions& o) {
  FakeCoreOptions c;
  c.workers = o.workers;
  c.domains = o.domains;
  c.devices = o.devices;
  c.transports = o.transports;
  // The test calls TxDone and RxDone directly, so the fake core's poller operations are left out.
  c.poller_rows = false;
  return c;
}

const char* const kDeviceNames[] = {"mlx5_0", "mlx5_1", "mlx5_2", "mlx5_3"};

}  // namespace

// The core rows, over the current link.
struct FakeLinkRows {
  static void ForEachEp(qx_ctx* ctx, void (*fn)(qx_ctx*, qx_ep*, void*), void* arg) {
    // Walks the live vector, so the callback must not add endpoints: growth would invalidate the
    // iteration.
    for (auto& e : g_link->eps_) {
      fn(ctx, &e->ep, arg);
    }
  }
  static void ForEachChannel(qx_ep* ep, void (*fn)(qx_channel*, void*), void* arg) {
    for (auto& c : g_link->Find(ep)->channels) {
      fn(&c->ch, arg);
    }
  }
  // Adds and returns the new total, so an add of 0 just reads. The last index is 0 for sent, 1 for
  // send done, 2 for received and 3 for returned, as Send, TxDone, Deliver and Return count them.
  static uint64_t EpCount(qx_ep* ep, int domain, int worker, int which, uint64_t add) {
    uint64_t& v = g_link->Find(ep)->counts[domain][worker][which];
    v += add;
    return v;
  }
  // Unlike Send, this takes no flow-control credit and adds to no sent count; it shares the
  // PRE_SEND hooks and Post.
  static int SendMessage(qx_ctx* ctx, qx_ep* ep, qx_worker* worker, void* meta, void* data, uint32_t length,
                         uint8_t priority, uint16_t remote_sub_queue, uint8_t kind) {
    FakeLink* l = g_link;
    if (l->send_result != 0) {
      return l->send_result;
    }
    int domain = -1;
    // The lowest domain with the wanted priority wins and ends the loop. With the constructor's
    // priorities, priority 1 finds domain 1; a priority that no domain has gives kQxErrNoChannel.
    for (int d = 0; d < ctx->domain_num && domain < 0; ++d) {
      domain = ctx->domains[d].priority == priority ? d : -1;
    }
    if (domain < 0) {
      return kQxErrNoChannel;
    }
    std::vector<iovec> pieces = {{meta, ctx->meta_len}};
    if (length > 0) {
      pieces.push_back({data, length});
    }
    // The descriptor lives inside the meta block, so a reused block still holds its last send.
    // Clearing it matters because TxDone takes a nonzero done_count as completed.
    qx_wr* desc = l->TxDesc(static_cast<uint8_t*>(meta));
    *desc = qx_wr{};
    desc->channel = &l->Find(ep)->channels[domain]->ch;
    desc->worker = static_cast<uint8_t>(worker->id);
    desc->kind = kind;
    BufVectorT bufs{pieces.data(), static_cast<int>(pieces.size())};
    Mode mode{0, priority, remote_sub_queue};
    // Any result but QX_HOOK_NOT_HANDLED means a hook took over the send; its result is returned
    // and Post is skipped.
    int ret = qx_hook_run(QX_HOOK_TYPE_PRE_SEND, ctx, worker, desc, &bufs, &mode);
    return ret == QX_HOOK_NOT_HANDLED ? l->Post(desc, pieces, remote_sub_queue, kind) : ret;
  }
  static void ReturnMem(qx_ctx*, qx_worker*, qx_wr* wr) { g_link->Return(wr); }
  static int DumpWorkerStat(qx_ctx*, qx_worker* worker, char* buffer, int size) {
    ++g_link->worker_dumps;
    return std::snprintf(buffer, static_cast<size_t>(size), "=== worker %d ===", worker->id);
  }
  static int DumpStat(char* buffer, int size) {
    ++g_link->global_dumps;
    return std::snprintf(buffer, static_cast<size_t>(size), "=== all ===");
  }
  static int Keepalive(qx_ep* ep) {
    g_link->keepalives.push_back(ep->handle);
    return g_link->keepalive_result;
  }
  static void Close(uint64_t handle) { g_link->closed.push_back(handle); }
  static void Reset(uint64_t handle) { g_link->reset.push_back(handle); }
  static int CreateSecondary(qx_ctx*, qx_ep* ep) {
    g_link->secondary_created.push_back(ep->handle);
    return 0;
  }
  static int DestroySecondary(qx_ctx*, qx_ep* ep) {
    g_link->secondary_destroyed.push_back(ep->handle);
    return 0;
  }
  static void PendingAdd(qx_ctx*, qx_worker* worker, int domain, qx_wr* wr) {
    g_link->pending_[worker->id][domain].push_back(wr);
  }
  // May hand out fewer than n, down to 0 when the pool is empty; the caller must use the count.
  // Requests move into the out set so that ReturnWr can tell a real return from a repeated one.
  static uint32_t GetFreeWr(void* pool, uint32_t n, qx_wr** out) {
    auto* p = static_cast<FakeLink::Pool*>(pool);
    uint32_t k = 0;
    for (; k < n && !p->free.empty(); ++k) {
      out[k] = p->free.front();
      p->free.pop_front();
      p->out.insert(out[k]);
    }
    return k;
  }
  static void ReturnWr(void* pool, uint32_t n, qx_wr** wrs) {
    auto* p = static_cast<FakeLink::Pool*>(pool);
    for (uint32_t i = 0; i < n; ++i) {
      // Skipping the request keeps it from entering the free list twice, which would give one
      // request to two users.
      if (p->out.erase(wrs[i]) == 0) {
        ADD_FAILURE() << "work request " << wrs[i] << " returned twice or never taken";
        continue;
      }
      // With the channel cleared, a second Return of the same request finds no channel and fails
      // the test.
      wrs[i]->channel = nullptr;
      p->free.push_back(wrs[i]);
    }
  }
  static void Requeued(void* pool) { ++static_cast<FakeLink::Pool*>(pool)->requeued; }
  static uint32_t KeyByRange(qx_ctx*, uint64_t addr, uint64_t len, int, int, int) {
    return g_link->verbs_.KeyOf(addr, len);
  }
  static int Sgl(qx_ctx*, ibv_sge* out, const iovec* iovs, int count, int, int, int) {
    for (int i = 0; i < count; ++i) {
      auto addr = reinterpret_cast<uint64_t>(iovs[i].iov_base);
      uint32_t key = g_link->verbs_.KeyOf(addr, iovs[i].iov_len);
      // Key 0 means that no registered memory was found for the piece. The whole call then fails,
      // though earlier entries of out are already written.
      if (key == 0) {
        return kQxErrSgl;
      }
      out[i] = {addr, static_cast<uint32_t>(iovs[i].iov_len), key};
    }
    return count;
  }
  static int QpState(ibv_qp* qp) { return static_cast<FakeQp*>(qp->qp_context)->state(); }
  // Replaces only the worker bits and keeps the message class. An immediate of 515 (class 3,
  // worker 1) becomes 1027 for worker 2. The field travels in network byte order, hence the
  // conversion both ways.
  static void SetDest(qx_channel*, ibv_send_wr* wr, uint16_t sub_queue) {
    uint32_t imm = ntohl(wr->imm_data);
    imm = (imm & ~(0xffu << 9)) | (uint32_t{static_cast<uint8_t>(sub_queue)} << 9);
    wr->imm_data = htonl(imm);
  }
  // The pointer goes out untyped and comes back to GetFreeWr, ReturnWr and Requeued, which cast it
  // to the same Pool type. The channel must belong to the link.
  static void* Pool(qx_channel* ch, uint16_t) { return &g_link->Find(ch)->pool; }
  static ibv_qp* Qp(qx_channel* ch) { return static_cast<FakeRdmaChannel*>(ch)->qp->qp(); }
};

qx_rndv_ops FakeLink::RndvOps(int transport) {
  qx_rndv_ops ops;
  ops.transport = transport;
  ops.set_dest = &FakeLinkRows::SetDest;
  ops.wr_pool = &FakeLinkRows::Pool;
  ops.qp = &FakeLinkRows::Qp;
  return ops;
}

bool FakeLink::ReadClock(uint64_t* us) {
  *us = g_now.load(std::memory_order_relaxed);
  return true;
}

// Resets the time as well, so a link does not inherit the clock an earlier one left. As the first
// member it is built before the core and destroyed after it.
FakeLink::ClockSource::ClockSource() {
  g_now.store(1000ull * 1000000);
  lpt_set_time_source(&FakeLink::ReadClock);
}

FakeLink::ClockSource::~ClockSource() { lpt_set_time_source(nullptr); }

FakeLink::FakeLink(const FakeLinkOptions& o) : core_(CoreOptions(o)), options_(o) {
  g_link = this;
  // Both copies of the time must agree from the start, since Advance adds to now_ and not to the
  // global.
  now_ = g_now.load();
  qx_ctx* c = ctx();
  for (int d = 0; d < o.domains; ++d) {
    c->domains[d] = {static_cast<uint8_t>(d), o.fc_enable, 1, o.io_depth};
  }
  for (int i = 0; i < o.devices; ++i) {
    c->devices[i].index = static_cast<uint8_t>(i);
    // Names repeat after four devices: index 4 gets the first name again.
    c->devices[i].name = const_cast<char*>(kDeviceNames[i % 4]);
    // Consecutive addresses: the index is added in host order and the sum is then converted.
    c->devices[i].ipv4 = htonl(0x0a000001u + static_cast<uint32_t>(i));
  }
  for (int t = kQxTransportRc; t <= kQxTransportXrc; ++t) {
    // Transports without an entry in the context are skipped.
    if (c->transports[t] != nullptr) {
      c->transports[t]->ops = FakeVerbs::Table(t);
    }
  }
  lb_.create_secondary_channels = &FakeLinkRows::CreateSecondary;
  lb_.destroy_secondary_channels = &FakeLinkRows::DestroySecondary;
  c->lb = &lb_;

  // Starts from the table the fake core installed, so rows not replaced below keep its versions.
  QxCoreTable rows = qx_core();
  rows.for_each_ep = &FakeLinkRows::ForEachEp;
  rows.for_each_channel = &FakeLinkRows::ForEachChannel;
  rows.ep_count = &FakeLinkRows::EpCount;
  rows.send_message = &FakeLinkRows::SendMessage;
  rows.return_mem = &FakeLinkRows::ReturnMem;
  rows.dump_worker_stat = &FakeLinkRows::DumpWorkerStat;
  rows.control.dump_stat = &FakeLinkRows::DumpStat;
  rows.control.close_connection = &FakeLinkRows::Close;
  rows.control.reset_connection = &FakeLinkRows::Reset;
  rows.send_ep_keepalive = &FakeLinkRows::Keepalive;
  rows.pending_add = &FakeLinkRows::PendingAdd;
  rows.get_free_wr = &FakeLinkRows::GetFreeWr;
  rows.return_wr = &FakeLinkRows::ReturnWr;
  rows.wr_pool_requeued = &FakeLinkRows::Requeued;
  rows.get_mr_key_by_range = &FakeLinkRows::KeyByRange;
  rows.get_sgl_from_iovs = &FakeLinkRows::Sgl;
  rows.query_qp_state = &FakeLinkRows::QpState;
  qx_install_core(&rows);

  // Buffer domains over a registered area, one for every worker.
  if (qx_buf_domain_init() != 0) {
    std::abort();
  }
  buf_mem_ = Alloc(kBufArea);
  buf_area_.addr = reinterpret_cast<uint64_t>(buf_mem_);
  buf_area_.len = kBufArea;
  buf_area_.flags = kQxMrBuffer;
  if (qx_buf_init(&buf_area_) != 0) {
    std::abort();
  }
  // Sends and scatter lists look up a key by address, so memory that was not registered here
  // cannot be posted.
  verbs_.Register(buf_mem_, kBufArea);
  app_ = Alloc(kAppArea);
  // The destructor frees this area through blocks_, whereas buf_mem_ is freed by itself.
  blocks_.push_back(app_);
  verbs_.Register(app_, kAppArea);
  for (int w = 0; w < o.workers; ++w) {
    qx_worker* wk = worker(w);
    wk->buf_domain = qx_domain_id_alloc();
    // One bit per domain: two domains give (1 << 2) - 1 = 3, so the worker joins both.
    wk->joined_domains = static_cast<uint8_t>((1u << o.domains) - 1);
    for (int d = 0; d < o.domains; ++d) {
      wk->rx_event_ring[d] = qx_ring_create(1024);
    }
  }
}

// Domain ids and rings go back while the buffer layer is still up, and the buffer area is freed
// only after that layer is shut down. The fake core, the verbs layer and the clock source outlive
// this body because they are members.
FakeLink::~FakeLink() {
  for (int w = 0; w < options_.workers; ++w) {
    qx_worker* wk = worker(w);
    qx_domain_id_free(wk->buf_domain);
    for (int d = 0; d < options_.domains; ++d) {
      qx_ring_free(wk->rx_event_ring[d]);
      wk->rx_event_ring[d] = nullptr;
    }
  }
  qx_buf_uninit();
  qx_buf_domain_uninit();
  std::free(buf_mem_);
  for (uint8_t* b : blocks_) {
    std::free(b);
  }
  g_link = nullptr;
}

FakeLink* FakeLink::current() { return g_link; }

// Updates the link's copy, the global that the time source reads and then the context's clock. The
// order of times is not checked, so a test can also move backwards.
void FakeLink::SetNow(uint64_t us) {
  now_ = us;
  g_now.store(us, std::memory_order_relaxed);
  update_clock(ctx());
}

void FakeLink::Report(int event, void*) { g_link->reports.push_back(event); }

// Callers use the result without a check, so an unknown endpoint ends the process. The overload
// for channels returns null instead.
FakeLink::Ep* FakeLink::Find(qx_ep* ep) {
  for (auto& e : eps_) {
    if (&e->ep == ep) {
      return e.get();
    }
  }
  ADD_FAILURE() << "unknown endpoint";
  std::abort();
}

FakeLink::Channel* FakeLink::Find(qx_channel* ch) {
  for (auto& e : eps_) {
    for (auto& c : e->channels) {
      if (&c->ch == ch) {
        return c.get();
      }
    }
  }
  return nullptr;
}

// Builds everything but the queue pairs, which AddEp and AddPair must set before the channels are
// used. Endpoints and channels are allocated one by one, so pointers to them stay valid while the
// vectors grow.
FakeLink::Ep* FakeLink::NewEp(int transport, bool accepted) {
  qx_ctx* c = ctx();
  auto e = std::make_unique<Ep>();
  e->ep.handle = reinterpret_cast<uint64_t>(&e->ep);
  e->ep.transport_type = static_cast<uint8_t>(transport);
  e->ep.domain_mask = static_cast<uint16_t>((1u << options_.domains) - 1);
  e->ep.state = 2;
  // An accepted endpoint just needs a non-null listener, so it points at a dummy integer of its
  // own.
  e->ep.listener = accepted ? &e->listener : nullptr;
  uint32_t meta = c->meta_block;
  uint32_t raw = c->raw_len;
  for (int d = 0; d < options_.domains; ++d) {
    auto ch = std::make_unique<Channel>();
    FakeRdmaChannel& r = ch->ch;
    // Each endpoint has a range of 16 handles. The endpoint is not yet in eps_, so the size is its
    // index: the second endpoint's domain 1 gets 0x1000 + 16 + 1 = 0x1011.
    r.handle = 0x1000u + eps_.size() * 16 + static_cast<uint64_t>(d);
    r.device = 0;
    r.domain_id = static_cast<uint8_t>(d);
    r.state = 1;
    r.transport_type = static_cast<uint8_t>(transport);
    r.transport = c->transports[transport];
    r.kind = transport == kQxTransportRc ? 2 : 0;
    r.ep = &e->ep;
    uint8_t* metas = Alloc(size_t{meta} * options_.requests);
    uint8_t* raws = Alloc(size_t{raw} * options_.requests);
    blocks_.push_back(metas);
    blocks_.push_back(raws);
    verbs_.Register(metas, size_t{meta} * options_.requests);
    verbs_.Register(raws, size_t{raw} * options_.requests);
    for (int i = 0; i < options_.requests; ++i) {
      // The receive descriptor is built in place inside its meta block, so freeing the block
      // releases it too and it must not be deleted.
      auto* wr = new (metas + size_t{meta} * i + c->rx_desc_off) qx_wr;
      wr->meta = metas + size_t{meta} * i;
      wr->data = raws + size_t{raw} * i;
      // The domain sits above the four class bits, so domain 1 gives 16; Deliver fills in the
      // class.
      wr->kind = static_cast<uint8_t>(d << 4);
      ch->pool.free.push_back(wr);
    }
    e->channels.push_back(std::move(ch));
  }
  eps_.push_back(std::move(e));
  return eps_.back().get();
}

qx_ep* FakeLink::AddEp(int transport, bool accepted) {
  Ep* e = NewEp(transport, accepted);
  for (auto& c : e->channels) {
    // Only one side of the pair is kept. What this endpoint sends reaches a queue pair that no
    // endpoint owns, so Deliver will not see it.
    c->ch.qp = verbs_.NewPair().first;
  }
  return &e->ep;
}

std::pair<qx_ep*, qx_ep*> FakeLink::AddPair(int transport) {
  Ep* a = NewEp(transport, false);
  Ep* b = NewEp(transport, true);
  a->peer = b;
  b->peer = a;
  // Channels are joined by index, so traffic of domain d arrives on the peer's channel for domain
  // d.
  for (size_t d = 0; d < a->channels.size(); ++d) {
    auto [qa, qb] = verbs_.NewPair();
    a->channels[d]->ch.qp = qa;
    b->channels[d]->ch.qp = qb;
  }
  return {&a->ep, &b->ep};
}

FakeRdmaChannel* FakeLink::channel(qx_ep* ep, int domain) { return &Find(ep)->channels[domain]->ch; }

qx_ep* FakeLink::peer(qx_ep* ep) {
  Ep* p = Find(ep)->peer;
  return p != nullptr ? &p->ep : nullptr;
}

uint8_t* FakeLink::NewMeta() { return NewData(ctx()->meta_block); }

uint8_t* FakeLink::NewData(size_t len) {
  // Rounds up to 64 bytes: with 100 bytes used the next block starts at 128. Blocks are not given
  // back before the link is destroyed.
  size_t at = (app_used_ + 63) & ~size_t{63};
  if (at + len > kAppArea) {
    ADD_FAILURE() << "the fake's message memory is used up";
    std::abort();
  }
  app_used_ = at + len;
  std::memset(app_ + at, 0, len);
  return app_ + at;
}

// The caller must have set the descriptor's channel and worker, which pick the queue pair and the
// pending list.
int FakeLink::Post(qx_wr* desc, const std::vector<iovec>& pieces, uint16_t remote_sub_queue, uint8_t kind) {
  auto* ch = static_cast<FakeRdmaChannel*>(desc->channel);
  std::vector<ibv_sge> sges;
  for (const iovec& v : pieces) {
    auto addr = reinterpret_cast<uint64_t>(v.iov_base);
    uint32_t key = verbs_.KeyOf(addr, v.iov_len);
    if (key == 0) {
      return kQxErrSgl;
    }
    sges.push_back({addr, static_cast<uint32_t>(v.iov_len), key});
  }
  ibv_send_wr wr{};
  // The descriptor's address comes back in the completion. Its alignment keeps the low bit clear,
  // which PollCompletions relies on to tell it from a chained request.
  wr.wr_id = reinterpret_cast<uint64_t>(desc);
  wr.sg_list = sges.data();
  wr.num_sge = static_cast<int>(sges.size());
  wr.opcode = IBV_WR_SEND_WITH_IMM;
  wr.send_flags = IBV_SEND_SIGNALED;
  wr.imm_data = htonl(FakeImm(kind, remote_sub_queue));
  ibv_send_wr* bad = nullptr;
  if (ibv_post_send(ch->qp->qp(), &wr, &bad) != 0) {
    return -1743;
  }
  // Queued only after the post succeeded, so a failed send leaves nothing that TxDone would wait
  // for.
  pending_[desc->worker][ch->domain_id].push_back(desc);
  return 0;
}

// The first piece must start at a meta block, because the descriptor is found at an offset from
// its address; an empty list is not allowed.
int FakeLink::Send(qx_ep* ep, int w, const std::vector<iovec>& pieces, uint16_t remote_sub_queue, int domain,
                   uint8_t kind, void* user_ctx) {
  qx_ctx* c = ctx();
  if (c->fc != nullptr) {
    int ret = c->fc->fc_acquire(c, ep, remote_sub_queue, 1, domain);
    if (ret != 0) {
      return ret;
    }
  }
  qx_wr* desc = TxDesc(static_cast<uint8_t*>(pieces[0].iov_base));
  *desc = qx_wr{};
  desc->channel = channel(ep, domain);
  desc->data = user_ctx;
  desc->worker = static_cast<uint8_t>(w);
  desc->kind = kind & 0xfu;
  // The hooks get a vector they may write to. If none handles the send, Post still uses the
  // caller's pieces.
  std::vector<iovec> copy = pieces;
  BufVectorT bufs{copy.data(), static_cast<int>(copy.size())};
  Mode mode{0, c->domains[domain].priority, remote_sub_queue};
  int ret = qx_hook_run(QX_HOOK_TYPE_PRE_SEND, c, worker(w), desc, &bufs, &mode);
  if (ret == QX_HOOK_NOT_HANDLED) {
    ret = Post(desc, pieces, remote_sub_queue, kind);
  }
  // Covers failures of the hooks and of the post alike: the credit taken above goes back and
  // nothing is counted.
  if (ret != 0) {
    if (c->fc != nullptr) {
      c->fc->fc_release(c, ep, remote_sub_queue, 1, domain);
    }
    return ret;
  }
  Find(ep)->counts[domain][w][0] += 1;
  worker(w)->domain_stat[domain].tx.fetch_add(1);
  return 0;
}

int FakeLink::Deliver(qx_ep* ep) {
  qx_ctx* c = ctx();
  int n = 0;
  Ep* e = Find(ep);
  for (auto& chan : e->channels) {
    FakeRdmaChannel& ch = chan->ch;
    for (FakeArrival& a : ch.qp->TakeArrivals()) {
      // Recorded ahead of the checks, so TakeWire also shows arrivals that are then refused.
      wire_.emplace_back(ep, a);
      // Reverses FakeImm: class 2 for worker 1 is sent as 514, and 514 >> 9 gives 1.
      uint16_t w = static_cast<uint16_t>((a.imm >> 9) & 0xffu);
      // The first length is checked before it is subtracted from the total. The two limits keep
      // the copies below inside the request's meta and data blocks.
      if (chan->pool.free.empty() || w >= c->worker_num || a.first_len > c->meta_len ||
          a.bytes.size() - a.first_len > c->raw_len) {
        ADD_FAILURE() << "the fake cannot take an arrival of " << a.bytes.size() << " bytes for worker " << w;
        continue;
      }
      qx_wr* wr = chan->pool.free.front();
      chan->pool.free.pop_front();
      chan->pool.out.insert(wr);
      std::memcpy(wr->meta, a.bytes.data(), a.first_len);
      std::memcpy(wr->data, a.bytes.data() + a.first_len, a.bytes.size() - a.first_len);
      wr->length = static_cast<uint32_t>(a.bytes.size() - a.first_len);
      // Return needs this to find the pool; ReturnWr cleared it when the request was last given
      // back.
      wr->channel = &ch;
      wr->worker = static_cast<uint8_t>(w);
      wr->done_count = 0;
      wr->status = 0;
      wr->kind = static_cast<uint8_t>((ch.domain_id << 4) | (a.imm & 0xfu));
      if (qx_ring_enqueue(worker(w)->rx_event_ring[ch.domain_id], wr) != 0) {
        ADD_FAILURE() << "receive event ring full";
        continue;
      }
      e->counts[ch.domain_id][w][2] += 1;
      worker(w)->domain_stat[ch.domain_id].received.fetch_add(1);
      ++n;
    }
  }
  return n;
}

// Marks requests of all workers, not just the one being polled. Those of others stay in their own
// pending lists until TxDone runs for them.
void FakeLink::PollCompletions() {
  for (auto& e : eps_) {
    for (auto& chan : e->channels) {
      for (const FakeCompletion& wc : chan->ch.qp->TakeCompletions()) {
        if ((wc.wr_id & 1u) != 0) {
          continue;  // a chained request: the last of its chain completes for it
        }
        auto* wr = reinterpret_cast<qx_wr*>(wc.wr_id);
        wr->status = wc.status == IBV_WC_SUCCESS ? 0 : 1747;
        ++wr->done_count;
      }
    }
  }
}

int FakeLink::TxDone(int w, int domain) {
  PollCompletions();
  qx_ctx* c = ctx();
  std::deque<qx_wr*> walk;
  // Walks a detached list, so hooks can add to the pending list meanwhile without disturbing the
  // loop.
  walk.swap(pending_[w][domain]);
  std::deque<qx_wr*> keep;
  int delivered = 0;
  for (qx_wr* wr : walk) {
    // A closed channel's requests complete with "connection closed".
    if (wr->channel != nullptr && wr->channel->state == 3) {
      wr->status = 1729;
      // Counts as done even without a completion, so the request is not kept waiting on a closed
      // channel.
      wr->done_count = wr->done_count == 0 ? 1 : wr->done_count;
    }
    if (wr->done_count == 0) {
      keep.push_back(wr);
      continue;
    }
    // Hooks receive a pointer to this copy and may change it; the counts below use the value they
    // leave.
    int d = domain;
    // A handled request belongs to the hook: it is neither counted nor reported as a send
    // completion.
    if (qx_hook_run(QX_HOOK_TYPE_PRE_SEND_DONE, c, worker(w), wr, &d) != QX_HOOK_NOT_HANDLED) {
      continue;
    }
    if (wr->channel != nullptr && wr->channel->ep != nullptr) {
      Find(wr->channel->ep)->counts[d][w][1] += 1;
    }
    worker(w)->domain_stat[d].tx_done.fetch_add(1);
    send_done_.push_back({wr, wr->status});
    ++delivered;
  }
  // What the hooks put back goes after what still waits.
  for (qx_wr* wr : pending_[w][domain]) {
    keep.push_back(wr);
  }
  // With A, B and C waiting, B done and D added by a hook, the list becomes A, C, D.
  pending_[w][domain].swap(keep);
  return delivered;
}

int FakeLink::RxDone(int w, int domain) {
  qx_ctx* c = ctx();
  qx_ring* ring = worker(w)->rx_event_ring[domain];
  // The count is fixed up front, so requests that hooks enqueue during the loop wait for the next
  // call.
  uint32_t n = qx_ring_count(ring);
  int delivered = 0;
  for (uint32_t i = 0; i < n; ++i) {
    void* obj = nullptr;
    if (qx_ring_dequeue(ring, &obj) != 0) {
      break;
    }
    auto* wr = static_cast<qx_wr*>(obj);
    if (qx_hook_run(QX_HOOK_TYPE_PRE_RECV_DONE, c, worker(w), wr) != QX_HOOK_NOT_HANDLED) {
      continue;
    }
    Received r{wr, w, {}, {}};
    auto* meta = static_cast<uint8_t*>(wr->meta);
    // Header and data are copied before POST_RECV_DONE runs, so a test can still compare them
    // after the request is returned and reused.
    r.header.assign(meta, meta + c->meta_len);
    auto* data = static_cast<uint8_t*>(wr->data);
    r.data.assign(data, data + wr->length);
    received_.push_back(std::move(r));
    ++delivered;
    qx_hook_run(QX_HOOK_TYPE_POST_RECV_DONE, c, worker(w), wr);
  }
  return delivered;
}

void FakeLink::Return(qx_wr* wr) {
  qx_ctx* c = ctx();
  Channel* chan = Find(wr->channel);
  if (chan == nullptr) {
    ADD_FAILURE() << "returned a request without its channel";
    return;
  }
  int d = chan->ch.domain_id;
  int w = wr->worker;
  // A hook that handles the return keeps the request: no count changes and it stays out of the
  // pool.
  if (qx_hook_run(QX_HOOK_TYPE_PRE_RETURN_MEM, c, worker(w), wr) != QX_HOOK_NOT_HANDLED) {
    return;
  }
  // As the RDMA transports' return_rx and the core's ReturnMem count.
  worker(w)->domain_stat[d].returned.fetch_add(1);
  Find(chan->ch.ep)->counts[d][w][3] += 1;
  qx_wr* one = wr;
  FakeLinkRows::ReturnWr(&chan->pool, 1, &one);
}

// Hands over the records and leaves the list empty. The requests they point to remain taken until
// Return is called for each.
std::vector<FakeLink::Received> FakeLink::TakeReceived() {
  std::vector<Received> out;
  out.swap(received_);
  return out;
}

std::vector<std::pair<qx_ep*, FakeArrival>> FakeLink::TakeWire() {
  std::vector<std::pair<qx_ep*, FakeArrival>> out;
  out.swap(wire_);
  return out;
}

std::vector<FakeLink::SendDone> FakeLink::TakeSendDone() {
  std::vector<SendDone> out;
  out.swap(send_done_);
  return out;
}

// Includes requests that have completed but have not yet been through TxDone.
uint32_t FakeLink::pending(int w, int domain) const { return static_cast<uint32_t>(pending_[w][domain].size()); }

uint32_t FakeLink::pool_free(FakeRdmaChannel* ch) const {
  for (auto& e : eps_) {
    for (auto& c : e->channels) {
      if (&c->ch == ch) {
        return static_cast<uint32_t>(c->pool.free.size());
      }
    }
  }
  // An unknown channel reads the same as an empty pool.
  return 0;
}

int FakeLink::pool_requeued(FakeRdmaChannel* ch) const {
  for (auto& e : eps_) {
    for (auto& c : e->channels) {
      if (&c->ch == ch) {
        return c->pool.requeued;
      }
    }
  }
  return 0;
}

}  // namespace zelbo::tolm::network::transport::test
