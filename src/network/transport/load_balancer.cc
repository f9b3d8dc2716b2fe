#include "network/transport/load_balancer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "network/transport/base/log.h"
#include "network/transport/base/spin_guard.h"
#include "network/transport/connection.h"
#include "network/transport/health.h"
#include "network/transport/log_limit.h"
#include "network/transport/lpt_timer.h"
#include "network/transport/rcu.h"
#include "network/transport/scheduler.h"

namespace zelbo::tolm::network::transport {
namespace {

constexpr int kHealthPrimaryLost = 9;
constexpr int kHealthSecondaryUsed = 10;
constexpr uint64_t kLbSecondUs = 1000000;

bool LbConnected(const qx_channel* ch) {
  return ch != nullptr && ch->state.load(std::memory_order_acquire) == kQxChStateConnected;
}

bool LbIsTcp(uint8_t type) { return type == kQxTransportKovu || type == kQxTransportPosix; }

const qx_transport_ops* LbOps(const qx_ctx* ctx, int type) {
  return type < kQxMaxTransports && ctx->transports[type] != nullptr ? ctx->transports[type]->ops : nullptr;
}

void FreeTable(void* arg) {
  auto* t = static_cast<qx_lb_tcp_table*>(arg);
  for (std::atomic<void*>& g : t->groups) {
    std::free(g.load(std::memory_order_relaxed));
  }
  delete t;
}
void FreeRdma(void* arg) { delete static_cast<qx_lb_rdma*>(arg); }
void FreeLbEp(void* arg) { delete static_cast<qx_lb_ep*>(arg); }

// Senders may still hold what the endpoint drops: it goes after a grace
// period.
void LbDefer(qx_ctx* ctx, qx_ep* ep, qx_rcu_release_fn fn, void* arg) {
  if (rcu_postpone(ctx, qx_ep_rcu_domain(ctx, ep), fn, arg) != 0) {
    fn(arg);
  }
}

void SetLbPriv(qx_ep* ep, qx_lb_ep* lb) { std::atomic_ref<void*>(ep->lb_priv).store(lb, std::memory_order_release); }

// The first domain of the endpoint with that priority, or -1.
int LbFirstDomain(const qx_ctx* ctx, const qx_ep* ep, int priority) {
  for (int d = 0; d < ctx->domain_num; ++d) {
    if ((ep->domain_mask & (1u << d)) != 0 && ctx->domains[d].priority == priority) {
      return d;
    }
  }
  return -1;
}

void SchedulerTypeInUse(qx_ctx* ctx, int type) {
  if (ctx->sched_policy != nullptr && ctx->sched_policy->enable_pollers != nullptr) {
    ctx->sched_policy->enable_pollers(ctx, type);
  }
}

// Worker w uses the (w mod c)-th connected channel of each priority.
void Rebuild(qx_ctx* ctx, qx_ep*, qx_lb_rdma* r) {
  for (int p = 0; p < kQxLbPriorities; ++p) {
    qx_channel* up[kQxLbMaxChannels];
    uint32_t c = 0;
    for (uint32_t k = 0; k < r->channel_num[p]; ++k) {
      if (LbConnected(r->channels[p][k])) {
        up[c++] = r->channels[p][k];
      }
    }
    for (int w = 0; w < ctx->worker_num; ++w) {
      r->active[p][w].store(c > 0 ? up[w % c] : nullptr, std::memory_order_release);
    }
  }
}

qx_channel* RdmaSelect(qx_ctx* ctx, qx_worker* worker, qx_ep* ep, qx_lb_ep* lb, const Mode* mode) {
  qx_lb_rdma* r = lb->rdma.load(std::memory_order_acquire);
  if (mode->priority >= kQxLbPriorities || r == nullptr) {
    QX_LOG_LIMITED(ctx, kLbSecondUs, kQxLogError, "rdma_priv is NULL or invalid channel priority %d\n", mode->priority);
    return nullptr;
  }
  uint32_t v = r->version.load(std::memory_order_acquire);
  if (v != r->applied.load(std::memory_order_acquire)) {
    QxSpinGuard lock(r->lock);
    v = r->version.load(std::memory_order_acquire);
    if (v != r->applied.load(std::memory_order_relaxed)) {
      r->rebuild(ctx, ep, r);
      r->applied.store(v, std::memory_order_release);
    }
  }
  qx_channel* ch = r->active[mode->priority][worker->id].load(std::memory_order_acquire);
  if (LbConnected(ch)) {
    return ch;
  }
  if (mode->priority == 1) {
    ch = r->active[0][worker->id].load(std::memory_order_acquire);
    if (LbConnected(ch)) {
      return ch;
    }
  }
  QX_LOG_LIMITED(ctx, kLbSecondUs, kQxLogInfo, "no channel available for the ep 0x%lx channel priority %d.\n",
                 static_cast<unsigned long>(ep->handle), mode->priority);
  return nullptr;
}

qx_channel* PickFromTable(qx_ctx* ctx, int type, qx_lb_tcp_table* t, int worker, uint16_t remote) {
  const qx_transport_ops* ops = LbOps(ctx, type);
  if (t == nullptr || ops == nullptr || ops->pick_channel == nullptr || worker >= kQxLbTcpDim ||
      remote >= kQxLbTcpDim) {
    return nullptr;
  }
  void* group = t->groups[worker * kQxLbTcpDim + remote].load(std::memory_order_acquire);
  return group != nullptr ? ops->pick_channel(group) : nullptr;
}

qx_channel* LbSelectChannel(qx_ctx* ctx, qx_worker* worker, qx_ep* ep, qx_tx_desc*, BufVectorT*, Mode* mode) {
  if (ep == nullptr || worker == nullptr) {
    QX_LOG_LIMITED(ctx, kLbSecondUs, kQxLogError, "ep or worker is null.\n");
    return nullptr;
  }
  qx_lb_ep* lb = qx_lb_of(ep);
  if (ep->state.load(std::memory_order_acquire) != kQxEpStateConnected || lb == nullptr) {
    return nullptr;
  }
  int w = worker->id;
  qx_channel* ch =
      LbIsTcp(ep->transport_type)
          ? PickFromTable(ctx, ep->transport_type, lb->tcp.load(std::memory_order_acquire), w, mode->remote_sub_queue)
          : RdmaSelect(ctx, worker, ep, lb, mode);
  if (ch != nullptr) {
    if (ep->secondary != 0) {
      ep->primary_lost[w].store(0, std::memory_order_relaxed);
    }
    return ch;
  }
  if (ep->secondary == 0) {
    return nullptr;
  }
  uint64_t now = get_current_time(ctx);
  uint64_t unset = 0;
  ep->primary_lost[w].compare_exchange_strong(unset, now, std::memory_order_relaxed);
  ch = PickFromTable(ctx, kQxTransportPosix, lb->secondary.load(std::memory_order_acquire), w, mode->remote_sub_queue);
  if (ch != nullptr) {
    ep->secondary_used[w].store(now, std::memory_order_relaxed);
  }
  return ch;
}

int LbChannelStateChanged(qx_ctx*, qx_ep* ep, qx_channel* channel) {
  if (channel != nullptr) {
    ep = channel->ep;
  }
  qx_lb_ep* lb = ep != nullptr ? qx_lb_of(ep) : nullptr;
  qx_lb_rdma* r = lb != nullptr ? lb->rdma.load(std::memory_order_acquire) : nullptr;
  if (r != nullptr) {
    r->version.fetch_add(1, std::memory_order_acq_rel);
  }
  return 0;
}

// Builds the primary or secondary table and starts the transport's
// channels on it; null when the type is not enabled or there is no memory.
qx_lb_tcp_table* TcpCreateChannels(qx_ctx* ctx, qx_ep* ep, qx_lb_ep* lb, int type, int primary) {
  const qx_transport_ops* ops = LbOps(ctx, type);
  if (ops == nullptr) {
    return nullptr;
  }
  auto* t = new (std::nothrow) qx_lb_tcp_table;
  if (t == nullptr) {
    QX_LOG(kQxLogError, "failed to allocate tcp LB ep private data, errno %d.\n", errno);
    return nullptr;
  }
  (primary != 0 ? lb->tcp : lb->secondary).store(t, std::memory_order_release);
  int d = LbFirstDomain(ctx, ep, 0);
  if (ops->create_channel != nullptr) {
    ops->create_channel(ctx, nullptr, ep, d < 0 ? 0 : d, primary);
  }
  return t;
}

void DestroyChannelsOf(qx_ctx* ctx, qx_ep* ep, int type, int primary_only) {
  const qx_transport_ops* ops = LbOps(ctx, type);
  qx_ep_for_each_channel(ep, [&](qx_channel* ch) {
    bool match = ch->transport_type == type && (primary_only < 0 || ch->primary == primary_only);
    if (match && ops != nullptr && ops->destroy_channel != nullptr) {
      ops->destroy_channel(ctx, ch);
    }
    return true;
  });
}

int LbCreateChannels(qx_ctx* ctx, qx_ep* ep) {
  if (qx_lb_of(ep) != nullptr) {
    return kQxErrBuildChannels;
  }
  auto* lb = new (std::nothrow) qx_lb_ep;
  if (lb == nullptr) {
    return kQxErrNoMemory;
  }
  SchedulerTypeInUse(ctx, ep->transport_type);
  if (LbIsTcp(ep->transport_type)) {
    // The transport fills the table while it starts the channels.
    SetLbPriv(ep, lb);
    if (TcpCreateChannels(ctx, ep, lb, ep->transport_type, 1) == nullptr) {
      SetLbPriv(ep, nullptr);
      LbDefer(ctx, ep, &FreeLbEp, lb);
      return kQxErrBuildChannels;
    }
    return 0;
  }
  const qx_transport_ops* ops = LbOps(ctx, ep->transport_type);
  auto* r =
      ops != nullptr && ops->create_channel != nullptr && ctx->device_num > 0 ? new (std::nothrow) qx_lb_rdma : nullptr;
  if (r == nullptr) {
    QX_LOG(kQxLogError, "Failed to create rdma channels for ep 0x%lx, errno %d.\n",
           static_cast<unsigned long>(ep->handle), errno);
    delete lb;
    return kQxErrBuildChannels;
  }
  uint32_t n = ctx->device_num > ep->remote_dev_num ? ctx->device_num : ep->remote_dev_num;
  uint32_t created = 0;
  bool ok = n <= kQxLbMaxChannels;
  for (int p = 0; ok && p < kQxLbPriorities; ++p) {
    int d = LbFirstDomain(ctx, ep, p);
    if (d < 0) {
      continue;
    }
    for (uint32_t k = 0; k < n; ++k) {
      ep->next_channel_id = static_cast<uint8_t>(created + k);
      auto* ch = static_cast<qx_channel*>(ops->create_channel(ctx, &ctx->devices[k % ctx->device_num], ep, d, 0));
      if (ch == nullptr) {
        ok = false;
        break;
      }
      r->channels[p][r->channel_num[p]++] = ch;
    }
    created += n;
  }
  if (!ok) {
    // Channels made so far would keep the endpoint from ever being freed.
    for (int p = 0; p < kQxLbPriorities; ++p) {
      for (uint32_t k = 0; k < r->channel_num[p]; ++k) {
        if (ops->destroy_channel != nullptr) {
          ops->destroy_channel(ctx, r->channels[p][k]);
        }
      }
    }
    delete r;
    delete lb;
    return kQxErrBuildChannels;
  }
  r->use_lock = 1;
  r->rebuild = &Rebuild;
  r->version.fetch_add(1, std::memory_order_release);
  lb->rdma.store(r, std::memory_order_release);
  SetLbPriv(ep, lb);
  return 0;
}

int LbCreateSecondaryChannels(qx_ctx* ctx, qx_ep* ep) {
  qx_lb_ep* lb = ep != nullptr ? qx_lb_of(ep) : nullptr;
  if (lb == nullptr || ep->state.load() != kQxEpStateConnected) {
    return kQxErrBadConn;
  }
  if (lb->secondary.load(std::memory_order_acquire) != nullptr) {
    QX_LOG(kQxLogWarn, "posix tcp channel already init, don't init any more\n");
    return 0;
  }
  if (ep->listener == nullptr) {
    qx_send_lb_sec_channel_msg(ctx, ep, 0);
  }
  SchedulerTypeInUse(ctx, kQxTransportPosix);
  qx_lb_tcp_table* t = TcpCreateChannels(ctx, ep, lb, kQxTransportPosix, 0);
  if (t == nullptr) {
    QX_LOG(kQxLogWarn, "posix tcp transport type not enabled\n");
    return kQxErrBuildChannels;
  }
  uint64_t now = get_current_time(ctx);
  for (int w = 0; w < ctx->worker_num; ++w) {
    ep->secondary_used[w].store(now, std::memory_order_relaxed);
  }
  ep->flags.fetch_or(kQxEpSecondary);
  QX_LOG(kQxLogInfo, "create secondary posix channels lb_tcp_priv:%p, ep:%p\n", static_cast<void*>(t),
         static_cast<void*>(ep));
  return 0;
}

int LbDestroySecondaryChannels(qx_ctx* ctx, qx_ep* ep) {
  qx_lb_ep* lb = ep != nullptr ? qx_lb_of(ep) : nullptr;
  if (lb == nullptr) {
    return kQxErrNotInit;
  }
  qx_lb_tcp_table* t = lb->secondary.load(std::memory_order_acquire);
  if (t == nullptr) {
    QX_LOG(kQxLogWarn, "posix tcp channel already destroy, don't destroy any more\n");
    return 0;
  }
  if (ep->listener == nullptr && ep->state.load() == kQxEpStateConnected) {
    qx_send_lb_sec_channel_msg(ctx, ep, 1);
  }
  ep->flags.fetch_and(~kQxEpSecondary);
  lb->secondary.store(nullptr, std::memory_order_release);
  DestroyChannelsOf(ctx, ep, kQxTransportPosix, 0);
  LbDefer(ctx, ep, &FreeTable, t);
  QX_LOG(kQxLogInfo, "ep 0x%lx destroy secondary channels. \n", static_cast<unsigned long>(ep->handle));
  return 0;
}

void LbDestroyChannels(qx_ctx* ctx, qx_ep* ep) {
  qx_lb_ep* lb = qx_lb_of(ep);
  if (lb == nullptr) {
    return;
  }
  print_ep_ip(ep, "destroy connection\n");
  if ((ep->flags.load() & kQxEpSecondary) != 0) {
    LbDestroySecondaryChannels(ctx, ep);
  }
  SetLbPriv(ep, nullptr);
  if (qx_lb_rdma* r = lb->rdma.load(std::memory_order_acquire); r != nullptr) {
    DestroyChannelsOf(ctx, ep, ep->transport_type, -1);
    LbDefer(ctx, ep, &FreeRdma, r);
  } else {
    DestroyChannelsOf(ctx, ep, ep->transport_type, 1);
    if (qx_lb_tcp_table* t = lb->tcp.load(std::memory_order_acquire); t != nullptr) {
      LbDefer(ctx, ep, &FreeTable, t);
    }
  }
  LbDefer(ctx, ep, &FreeLbEp, lb);
}

int LbAttachChannel(qx_ctx* ctx, qx_channel* channel, int add) {
  int type = channel->transport_type % kQxMaxTransports;
  std::atomic<uint32_t>& count = ctx->channel_count[type];
  if (add != 0) {
    count.fetch_add(1, std::memory_order_relaxed);
  } else if (count.fetch_sub(1, std::memory_order_relaxed) == 1 && ctx->sched_policy != nullptr &&
             ctx->sched_policy->disable_pollers != nullptr) {
    ctx->sched_policy->disable_pollers(ctx, type);
  }
  return 0;
}

// Per worker: microseconds since a send first found no primary channel (0
// while primary channels serve).
void PutLostTimes(qx_ctx* ctx, qx_ep* ep, uint64_t* out) {
  uint64_t now = get_current_time(ctx);
  for (int w = 0; w < ctx->worker_num; ++w) {
    uint64_t lost = ep->primary_lost[w].load(std::memory_order_relaxed);
    out[w] = lost != 0 && now > lost ? now - lost : 0;
  }
}

void PrimaryLostMetric(qx_ctx* ctx, void* state, void* object, void*) {
  auto* ep = static_cast<qx_ep*>(object);
  if ((ep->flags.load() & kQxEpSecondary) == 0) {
    PutLostTimes(ctx, ep, static_cast<uint64_t*>(state));
  }
}

void SecondaryUsedMetric(qx_ctx* ctx, void* state, void* object, void*) {
  auto* ep = static_cast<qx_ep*>(object);
  if ((ep->flags.load() & kQxEpSecondary) == 0) {
    return;
  }
  auto* out = static_cast<uint64_t*>(state);
  PutLostTimes(ctx, ep, out);
  uint64_t now = get_current_time(ctx);
  for (int w = 0; w < ctx->worker_num; ++w) {
    uint64_t used = ep->secondary_used[w].load(std::memory_order_relaxed);
    out[ctx->worker_num + w] = now > used ? now - used : 0;
  }
}

int LbInit(qx_ctx* ctx) {
  if (ctx->health != nullptr) {
    ctx->health->checkpoint_register(ctx, kHealthPrimaryLost, &PrimaryLostMetric);
    ctx->health->checkpoint_register(ctx, kHealthSecondaryUsed, &SecondaryUsedMetric);
  }
  return 0;
}

void LbExit(qx_ctx* ctx) {
  if (ctx->health != nullptr) {
    ctx->health->checkpoint_unregister(ctx, kHealthPrimaryLost, &PrimaryLostMetric);
    ctx->health->checkpoint_unregister(ctx, kHealthSecondaryUsed, &SecondaryUsedMetric);
  }
}

const qx_lb_ops kLoadBalancer = {
    0,
    &LbSelectChannel,
    &LbChannelStateChanged,
    &LbCreateChannels,
    &LbDestroyChannels,
    &LbCreateSecondaryChannels,
    &LbDestroySecondaryChannels,
    &LbAttachChannel,
    &LbInit,
    &LbExit,
};

}  // namespace

const qx_lb_ops* get_load_balancer(int type) {
  if (type != 0 || kLoadBalancer.init == nullptr) {
    QX_LOG(kQxLogError, "LB type %d is invaild.\n", type);
    return nullptr;
  }
  return &kLoadBalancer;
}

qx_lb_ep* qx_lb_of(qx_ep* ep) {
  return static_cast<qx_lb_ep*>(std::atomic_ref<void*>(ep->lb_priv).load(std::memory_order_acquire));
}

}  // namespace zelbo::tolm::network::transport
