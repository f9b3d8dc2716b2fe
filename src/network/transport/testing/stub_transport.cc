/*
 * Plays the RC and kernel TCP transports in memory under the real core, so that tests can drive
 * channels, sends and receives without a device. StubOps builds one callback table per type, and
 * the callbacks reach the live StubTransport through g_stub. A created channel joins its endpoint
 * and the balancer, connects by a tick or by Connect, and has its accepted sends recorded. Deliver
 * takes a work request from the domain's pool and ReturnRx puts it back. The mutex guards the
 * recorded lists, while the counters are atomics.
 */
#include "network/transport/testing/stub_transport.h"

#include <cstdlib>
#include <cstring>

#include "network/transport/base/ring.h"
#include "network/transport/connection.h"
#include "network/transport/door.h"
#include "network/transport/load_balancer.h"
#include "network/transport/rcu.h"
#include "network/transport/testing/core_rows.h"

namespace zelbo::tolm::network::transport::test {
namespace {

// Set by the constructor and cleared by the destructor. Apart from StubPoller, the callbacks that
// use it do so without a null check, so the object must outlive the installed core.
StubTransport* g_stub = nullptr;

int StubPoller(qx_ctx*, qx_worker*, int, void*, int) { return g_stub != nullptr ? g_stub->options().poll_work : 0; }

// A TCP channel group: its policy word, then its one channel.
struct StubGroup {
  uint32_t policy = 0;
  qx_channel* channel = nullptr;
};

void DeleteChannel(void* arg) { delete static_cast<qx_channel*>(arg); }

}  // namespace

template <int T>
struct StubOps {
  static constexpr bool kTcp = T == kQxTransportPosix;

  // Calls are numbered from 0 and a refused one uses up its number: with fail_post_at 2 the third
  // call answers post_error unrecorded, and a retry passes as number 3. The default of -1 matches
  // no call.
  static int PostSend(qx_ctx*, qx_worker* worker, qx_channel* ch, qx_tx_desc* tx, BufVectorT*, Mode* mode) {
    int n = g_stub->post_calls_.fetch_add(1);
    if (n == g_stub->options_.fail_post_at) {
      return g_stub->options_.post_error;
    }
    std::lock_guard<std::mutex> lock(g_stub->mu_);
    g_stub->posts_.push_back({ch, tx->user_ctx, worker->id, tx->kind, mode->remote_sub_queue, mode->priority});
    return 0;
  }

  static int ReturnRx(qx_ctx* ctx, qx_worker* worker, qx_wr* rx, BufVectorT*) {
    // The domain sits in the upper four bits of kind, so 0x10 is domain 1.
    int d = rx->kind >> 4;
    // The core compares this count with the received one right after the call, so it must be
    // raised here.
    worker->domain_stat[d].returned.fetch_add(1);
    // The work request keeps its channel: a second return is seen as one.
    qx_ring_enqueue(ctx->wr_pool[d]->ring, rx);
    return 0;
  }

  static void FillGroups(qx_ctx* ctx, qx_ep* ep, qx_channel* ch, int primary) {
    qx_lb_ep* lb = qx_lb_of(ep);
    qx_lb_tcp_table* t = lb == nullptr ? nullptr : (primary != 0 ? lb->tcp : lb->secondary).load();
    if (t == nullptr) {
      return;
    }
    // Peer workers beyond the table's width get no entry. The index is row by local worker, column
    // by remote one: worker 1 with remote 2 lands at kQxLbTcpDim + 2.
    int remote = ep->remote_worker_num < kQxLbTcpDim ? ep->remote_worker_num : kQxLbTcpDim;
    for (int w = 0; w < ctx->worker_num; ++w) {
      for (int r = 0; r < remote; ++r) {
        // Zeroed memory from calloc, which has to be released with free and not delete. Every slot
        // gets a group of its own, all naming the same channel.
        auto* g = static_cast<StubGroup*>(std::calloc(1, sizeof(StubGroup)));
        g->channel = ch;
        t->groups[w * kQxLbTcpDim + r].store(g);
      }
    }
  }

  static void* CreateChannel(qx_ctx* ctx, qx_device* dev, qx_ep* ep, int domain, int primary) {
    auto* ch = new qx_channel;
    ch->device = dev != nullptr ? dev->index : 0;
    ch->domain_id = static_cast<uint8_t>(domain);
    ch->transport_type = T;
    ch->transport = ctx->transports[T];
    ch->kind = kTcp ? 4 : 2;
    ch->primary = static_cast<uint8_t>(primary);
    // A TCP channel takes its id and advances the counter; an RC channel only reads it here.
    ch->id = kTcp ? ep->next_channel_id++ : ep->next_channel_id;
    // A plain delete is enough on failure, since neither the balancer nor the live count knows the
    // channel yet.
    if (qx_ep_add_channel(ep, ch) != 0) {
      delete ch;
      return nullptr;
    }
    ctx->lb->attach_channel(ctx, ch, 1);
    if (kTcp) {
      FillGroups(ctx, ep, ch, primary);
    }
    g_stub->live_channels_.fetch_add(1);
    std::lock_guard<std::mutex> lock(g_stub->mu_);
    g_stub->channels_.push_back({ep, ch, T, ch->device, domain, ch->id, primary});
    return ch;
  }

  // Unlinks the channel from endpoint and balancer first, then postpones the delete so that
  // readers already holding the pointer can finish. The caller holds no mu_ here.
  static void Finish(qx_ctx* ctx, qx_channel* ch) {
    qx_ep_remove_channel(ch->ep, ch);
    ctx->lb->attach_channel(ctx, ch, 0);
    g_stub->live_channels_.fetch_sub(1);
    if (rcu_postpone(ctx, ch->domain_id, &DeleteChannel, ch) != 0) {
      delete ch;
    }
  }

  static void DestroyChannel(qx_ctx* ctx, qx_channel* ch) {
    channel_enter_state(ch, kQxChStateClosed);
    {
      std::lock_guard<std::mutex> lock(g_stub->mu_);
      // The record stays but loses its pointer, so a test reading Channels() later does not follow
      // a channel that may be freed.
      for (StubChannelInfo& c : g_stub->channels_) {
        if (c.channel == ch) {
          c.channel = nullptr;
        }
      }
      // A held channel is closed but still linked to its endpoint; ReleaseDestroyed runs the rest
      // of the teardown.
      if (g_stub->options_.hold_destroyed) {
        g_stub->held_.push_back(ch);
        return;
      }
    }
    Finish(ctx, ch);
  }

  static qx_cq* CreateCq(qx_ctx*, int device) {
    auto* cq = new qx_cq;
    cq->device = device;
    return cq;
  }
  static void DestroyCq(qx_ctx*, qx_cq* cq) { delete cq; }

  // One part of the handshake: type, a zero, its length, a word.
  static int SetupMsg(qx_ctx*, int kind, void* out, void*) {
    auto* p = static_cast<uint8_t*>(out);
    if (kind == 0) {
      uint8_t part[8] = {T, 0, 8, 0, 'S', 'T', 'U', 'B'};
      std::memcpy(p, part, sizeof(part));
      return sizeof(part);
    }
    std::memcpy(p, "CHAN", 4);
    return 4;
  }
  static int ProcessMsg(qx_ctx*, int kind, void*, size_t len, void*) {
    g_stub->last_msg_kind_.store(kind);
    g_stub->last_msg_len_.store(len);
    // Raised after the kind and length are stored, so a test that waits for this count then reads
    // values at least as new as that call's.
    g_stub->process_msg_calls_.fetch_add(1);
    return kind == 0 ? 0 : g_stub->options_.process_msg_result;
  }
  static int InitCtx(qx_ctx*) { return 0; }
  static void CleanCtx(qx_ctx*) {}
  static int RegMr(qx_ctx*, qx_mr* mr) {
    std::lock_guard<std::mutex> lock(g_stub->mu_);
    g_stub->segments_.push_back(mr->sub_mr_id);
    return 0;
  }
  static void DeregMr(qx_ctx*, qx_mr*) {}

  static int TransferChState(qx_channel* ch, int event, void*) {
    // Only a channel still in init connects, so later ticks change nothing.
    if (event == 4 && g_stub->options_.auto_connect && ch->state.load() == kQxChStateInit) {
      channel_enter_state(ch, kQxChStateConnected);
      channel_notify_state_change(ch, kQxChStateInit, kQxChStateConnected);
    }
    return 0;
  }
  static int QueryChannel(qx_ctx*, int, void*, void*) { return kQxErrTimer; }
  static int CreateSockCtx(qx_worker*, WorkerInitOptions*) { return 0; }
  static void DestroySockCtx(qx_worker*) {}
  static qx_channel* PickChannel(void* group) {
    qx_channel* ch = static_cast<StubGroup*>(group)->channel;
    return ch->state.load() == kQxChStateConnected ? ch : nullptr;
  }

  static qx_transport_ops Table() {
    qx_transport_ops o;
    o.type = T;
    o.post_send = &PostSend;
    o.return_rx = &ReturnRx;
    o.create_channel = &CreateChannel;
    o.destroy_channel = &DestroyChannel;
    if (!kTcp) {
      o.create_tx_cq = &CreateCq;
      o.destroy_tx_cq = &DestroyCq;
      o.create_rx_cq = &CreateCq;
      o.destroy_rx_cq = &DestroyCq;
      o.query_channel = &QueryChannel;
    } else {
      o.create_sock_ctx = &CreateSockCtx;
      o.destroy_sock_ctx = &DestroySockCtx;
      o.pick_channel = &PickChannel;
    }
    o.setup_msg = &SetupMsg;
    o.process_msg = &ProcessMsg;
    o.init_ctx = &InitCtx;
    o.clean_ctx = &CleanCtx;
    o.reg_mr = &RegMr;
    o.dereg_mr = &DeregMr;
    o.transfer_ch_state = &TransferChState;
    return o;
  }
  static const qx_transport_ops kTable;
};

template <int T>
const qx_transport_ops StubOps<T>::kTable = StubOps<T>::Table();

StubTransport::StubTransport() {
  // Must come before the tables are installed, because their callbacks go through this pointer.
  g_stub = this;
  InstallCoreWithPollers(&StubPoller);
  qx_install_transport(kQxTransportRc, &StubOps<kQxTransportRc>::kTable);
  qx_install_transport(kQxTransportPosix, &StubOps<kQxTransportPosix>::kTable);
}

StubTransport::~StubTransport() {
  RemoveCoreAndTransports();
  g_stub = nullptr;
}

std::vector<StubChannelInfo> StubTransport::Channels() const {
  std::lock_guard<std::mutex> lock(mu_);
  return channels_;
}

std::vector<StubPost> StubTransport::Posts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return posts_;
}

std::vector<uint32_t> StubTransport::RegisteredSegments() const {
  std::lock_guard<std::mutex> lock(mu_);
  return segments_;
}

void StubTransport::ClearPosts() {
  std::lock_guard<std::mutex> lock(mu_);
  posts_.clear();
  post_calls_.store(0);
}

void StubTransport::Connect(qx_channel* ch) {
  rpc_write_lock();
  // A channel that dropped starts over from init, as a real one does.
  int old = ch->state.load();
  if (old != kQxChStateInit) {
    channel_enter_state(ch, kQxChStateInit);
    channel_notify_state_change(ch, old, kQxChStateInit);
  }
  channel_enter_state(ch, kQxChStateConnected);
  channel_notify_state_change(ch, kQxChStateInit, kQxChStateConnected);
  rpc_write_unlock();
}

void StubTransport::Disconnect(qx_channel* ch) {
  rpc_write_lock();
  channel_enter_state(ch, kQxChStateDisconnected);
  channel_notify_state_change(ch, kQxChStateConnected, kQxChStateDisconnected);
  rpc_write_unlock();
}

void StubTransport::ReleaseDestroyed() {
  rpc_write_lock();
  std::vector<qx_channel*> held;
  {
    // The list is swapped out under mu_ and worked through without it; a second call finds it
    // empty.
    std::lock_guard<std::mutex> lock(mu_);
    held.swap(held_);
  }
  qx_ctx* ctx = get_qx_ctx();
  for (qx_channel* ch : held) {
    if (ch->transport_type == kQxTransportRc) {
      StubOps<kQxTransportRc>::Finish(ctx, ch);
    } else {
      StubOps<kQxTransportPosix>::Finish(ctx, ch);
    }
  }
  rpc_write_unlock();
}

bool StubTransport::Deliver(qx_channel* ch, int worker, uint32_t len, BufVectorT* msg, iovec iov[2]) {
  qx_ctx* ctx = get_qx_ctx();
  int d = ch->domain_id;
  void* p = nullptr;
  // The request leaves the pool here and comes back only through ReturnRx, so a test that keeps
  // messages drains the pool until this answers false.
  if (ctx->wr_pool[d] == nullptr || qx_ring_dequeue(ctx->wr_pool[d]->ring, &p) != 0) {
    return false;
  }
  auto* rx = static_cast<qx_wr*>(p);
  rx->channel = ch;
  rx->worker = static_cast<uint8_t>(worker);
  rx->length = len;
  qx_worker& w = ctx->workers[worker];
  // Without this count the matching return would exceed what was received, and the core would
  // abort.
  w.domain_stat[d].received.fetch_add(1);
  w.stat_rx.fetch_add(1);
  // The meta block must be the first piece: ReturnMem finds the work request at a fixed offset in
  // it. The message points at the caller's array, which has to live as long as the message.
  iov[0] = {rx->meta, ctx->meta_block};
  iov[1] = {rx->data, len};
  msg->iov = iov;
  msg->iov_num = 2;
  return true;
}

}  // namespace zelbo::tolm::network::transport::test
