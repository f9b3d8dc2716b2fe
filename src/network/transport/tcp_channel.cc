/*
 * Carries a TCP channel from dial or accept to its last free, for each transport that supplies a
 * TcpSockOps. The work is split between threads: the owning worker connects, closes, drains and
 * retries, while the connection thread keeps the endpoint's channel list and the deferred frees.
 * Work reaches a worker through its message ring (TcpPostThreadMsg, TcpRunThreadMsgs) and reaches
 * the connection thread through qx_post_call. A close passes from TcpCloseChannel through
 * TcpPostChList and ChAddOrDelList to DelayFreeCh, and a queued message that names the channel
 * holds its record meanwhile. Senders find channels through the per-worker-pair groups that
 * PosixLbCacheUpdate fills and PosixPickChannel reads.
 */
#include "network/transport/tcp_channel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "network/transport/base/log.h"
#include "network/transport/base/ring.h"
#include "network/transport/connection.h"
#include "network/transport/hook.h"
#include "network/transport/load_balancer.h"
#include "network/transport/log_limit.h"
#include "network/transport/rcu.h"

namespace zelbo::tolm::network::transport {
namespace tcp_ch {

// Bounds one dequeue, not one call: TcpRunThreadMsgs goes on taking batches until the ring is
// empty.
constexpr int kMsgBatch = 64;

// Any kind other than kTcpKindKovu shares index 1, so the result fits the two-element arrays
// below.
int KindIndex(uint8_t kind) { return kind == kTcpKindKovu ? 0 : 1; }

// A null entry means CLOCK_MONOTONIC. The stored times of a channel (conn_start, closed_at) are
// compared with later readings of the same entry, so a clock changed while channels live would mix
// two time bases.
std::atomic<void (*)(timespec*)> g_clock[2] = {};
// The close line's limit, per channel kind (each transport's line its own).
QxLogLimit g_closed_limit[2];

const char* NameOf(const TcpSockOps* ops) { return ops != nullptr ? ops->name : "tcp"; }

// The old state is thrown away, so a caller that must not act twice has to test the state first,
// as TcpCloseChannel does.
void SetState(TcpChannel* ch, uint8_t to) {
  ch->state.exchange(to, std::memory_order_acq_rel);
  ch->state_since_us = 0;
}

// Null when there is no context or the worker index is out of range. TcpPostThreadMsg turns that
// null into kQxErrNotInit, so callers can pass the result straight on.
TcpWrkPriv_t* OwnerPriv(qx_ctx* ctx, const TcpChannel* ch) {
  return ctx != nullptr && ch->local_wrk < ctx->worker_num ? TcpPrivOf(&ctx->workers[ch->local_wrk], ch->kind)
                                                           : nullptr;
}

// Lists the devices of dev_mask in rising order, so that a rotation over ndev entries meets no
// gaps. A mask of binary 101 gives 0, 2 and then zeros.
void RebuildDevList(TcpLbGroup_t* g) {
  int k = 0;
  for (int d = 0; d < kTcpGroupDevs; ++d) {
    if ((g->dev_mask & (1u << d)) != 0) {
      g->dev_list[k++] = static_cast<uint16_t>(d);
    }
  }
  // Clears what a longer list left behind; entries from ndev on mean nothing.
  for (; k < kTcpGroupDevs; ++k) {
    g->dev_list[k] = 0;
  }
}

// ---- The connection thread's side ----

// Or by the last close still queued to the worker (TcpHoldForClose).
void FreeChannel(TcpChannel* ch) {
  // When a queued message still holds the record, the delete is left to that message's
  // TcpDropCloseHold. Either way the caller must not touch the channel after this.
  if (TcpAskFree(ch)) {
    TcpDeleteChannel(ch);
  }
}

// Runs after a grace period and queues itself again until each received buffer is returned and the
// transport's free delay has passed since closed_at. With 10 received and 8 returned it waits; at
// 10 and 10, closed 200 ms ago with a delay of 500, it still waits. A forced exit skips both
// waits.
void DelayFreeCh(void* arg) {
  auto* ch = static_cast<TcpChannel*>(arg);
  const TcpSockOps* ops = TcpGetSockOps(ch->kind);
  const char* name = NameOf(ops);
  const uint64_t delay_ms = ops != nullptr ? ops->free_delay_ms : 0;
  qx_ctx* ctx = get_qx_ctx();
  uint64_t recv = ch->recv_io.load(std::memory_order_acquire);
  uint64_t ret = ch->return_io.load(std::memory_order_acquire);
  bool forced = TcpForcedExit(ctx);
  if (!forced && (recv != ret || (delay_ms != 0 && TcpMsSince(ch->kind, ch->closed_at) < delay_ms))) {
    // This function can run many times for one channel; the flag keeps the warning to one line.
    if (recv != ret && (ch->tcp_flags & kTcpFreeLogged) == 0) {
      ch->tcp_flags |= kTcpFreeLogged;
      QX_LOG(kQxLogWarn, "ep 0x%lx %s channel %p recycle wr is not completed, received %llu returned %llu.\n",
             ch->ep != nullptr ? static_cast<unsigned long>(ch->ep->handle) : 0UL, name, static_cast<void*>(ch),
             static_cast<unsigned long long>(recv), static_cast<unsigned long long>(ret));
    }
    if (rcu_postpone(ctx, ch->domain_id, &DelayFreeCh, ch) == 0) {
      return;
    }
  }
  // on_ep_list is set once qx_ep_add_channel has succeeded, so a channel that never joined its
  // endpoint is not taken off a list or detached from the balancer.
  if (ch->on_ep_list != 0 && ch->ep != nullptr) {
    qx_ep_remove_channel(ch->ep, ch);
    ch->on_ep_list = 0;
    if (ctx != nullptr && ctx->lb != nullptr) {
      ctx->lb->attach_channel(ctx, ch, 0);
    }
    QX_LOG(kQxLogInfo, "ep 0x%lx %s channel %p totally free.<recv:%u,return:%u,force_exit:%u>\n",
           static_cast<unsigned long>(ch->ep->handle), name, static_cast<void*>(ch), static_cast<unsigned>(recv),
           static_cast<unsigned>(ret), forced ? 1u : 0u);
  }
  FreeChannel(ch);
}

// A close queued to the channel's worker.
void AsyncClose(void* arg) {
  // The request belongs to this function once the message runs; the channel is kept alive by the
  // hold that TcpPostClose took.
  auto* req = static_cast<TcpConnReq_t*>(arg);
  if (req == nullptr) {
    QX_LOG(kQxLogError, "Invalid entry parameter.\n");
    return;
  }
  TcpChannel* ch = req->ch;
  // A close queued before its endpoint was retired (the endpoint without
  // channels, freed after the grace period) runs after that: the channel
  // closes without the endpoint, whose memory may be gone.
  if (ch->ep != nullptr && qx_ep_lookup(req->ctx, reinterpret_cast<uint64_t>(ch->ep)) != ch->ep) {
    ch->ep = nullptr;
  }
  // A channel closed meanwhile is closed or disconnected: this returns.
  const TcpSockOps* ops = TcpGetSockOps(ch->kind);
  if (ops != nullptr && ops->close != nullptr) {
    ops->close(req->ctx, ch);
  }
  delete req;
  // Must come last: if the deferred free ran while this message was queued, dropping the hold
  // makes this the place that deletes the record.
  if (TcpDropCloseHold(ch)) {
    TcpDeleteChannel(ch);
  }
}

// The connection thread's half of TcpPostChList. With add set it lists the channel with its
// endpoint and the balancer, and a channel that cannot be listed is sent back to its worker to be
// closed. With add 0 it marks the channel closed and starts the deferred free.
void ChAddOrDelList(void* arg, uint8_t add) {
  auto* ch = static_cast<TcpChannel*>(arg);
  qx_ctx* ctx = get_qx_ctx();
  if (add != 0) {
    // A channel that its worker has just closed is disconnected, not yet closed, and is still
    // listed here; the removal posted by that close comes later and takes it off again.
    if (ch->ep != nullptr && !TcpEpClosing(ch->ep) && ch->state.load() != kQxChStateClosed &&
        qx_ep_add_channel(ch->ep, ch) == 0) {
      ch->on_ep_list = 1;
      if (ctx != nullptr && ctx->lb != nullptr) {
        ctx->lb->attach_channel(ctx, ch, 1);
      }
      return;
    }
    if (ch->state.load() != kQxChStateClosed && ch->state.load() != kQxChStateDisconnected) {
      if (ch->ep != nullptr && !TcpEpClosing(ch->ep)) {
        // Its worker's sends to that peer worker find no channel until the
        // close dials it again as it does a broken channel (an opened
        // connection's): the entries that fill the registry are mostly
        // ones that reconnects left waiting out their reuse delay.
        QX_LOG_COUNTED(ctx, kTcpLogWindowUs, kTcpLogLines, kQxLogError,
                       "%s ch %p of lwrk %u rwrk %u: ep %p holds no more channels, closed.\n",
                       NameOf(TcpGetSockOps(ch->kind)), static_cast<void*>(ch), ch->local_wrk, ch->remote_wrk,
                       static_cast<void*>(ch->ep));
      } else {
        // The endpoint is gone or closing, so the close must not dial again: TcpCloseChannel reads
        // this flag before it reconnects. The branch above leaves it unset for the opposite
        // reason.
        std::atomic_ref<uint8_t>(ch->destroyed).store(1, std::memory_order_relaxed);
      }
      if (ctx != nullptr) {
        TcpPostClose(ctx, ch);
      }
    }
    return;
  }
  // TcpCloseChannel sets the state to disconnected; closed is set here, on the way to the free.
  SetState(ch, kQxChStateClosed);
  // The transport's free_delay_ms counts from this moment, so the stamp must be set before
  // DelayFreeCh can run.
  TcpNow(ch->kind, &ch->closed_at);
  // Without a context there is nothing to postpone on, and TcpForcedExit is then true, so the
  // direct call frees the channel without waiting.
  if (ctx == nullptr || rcu_postpone(ctx, ch->domain_id, &DelayFreeCh, ch) != 0) {
    DelayFreeCh(ch);
  }
}

// Posts the removals that the connection thread could not take earlier. Those refused again are
// linked into a new list, in reverse order, which does no harm because each removal stands alone.
void RetryPendingFrees(qx_ctx* ctx, TcpWrkPriv_t* priv) {
  TcpChannel* left = nullptr;
  for (TcpChannel* ch = priv->free_pending; ch != nullptr;) {
    // Read before the post: once the removal is queued, the connection thread may free the record
    // at any time.
    TcpChannel* next = ch->free_next;
    if (qx_post_call(ctx, &ChAddOrDelList, ch, 0) != 0) {
      ch->free_next = left;
      left = ch;
    }
    ch = next;
  }
  priv->free_pending = left;
}

// At the context's exit, with the connection thread gone.
void FreePendingNow(TcpWrkPriv_t* priv) {
  // Does at once what DelayFreeCh would do later, without the grace period or the wait for
  // returned buffers.
  for (TcpChannel* ch = priv->free_pending; ch != nullptr;) {
    // FreeChannel may delete the record, so the next pointer has to be read first.
    TcpChannel* next = ch->free_next;
    if (ch->on_ep_list != 0 && ch->ep != nullptr) {
      qx_ep_remove_channel(ch->ep, ch);
    }
    FreeChannel(ch);
    ch = next;
  }
  priv->free_pending = nullptr;
}

// ---- Connects ----

const TcpSockOps* OpsOf(const TcpConnReq_t* req) { return TcpGetSockOps(req->kind); }

// On the local worker: one connect per listening remote worker.
void ConnectAll(void* arg) {
  // Owns the request and deletes it on every path, whether or not a connect worked.
  auto* req = static_cast<TcpConnReq_t*>(arg);
  const TcpSockOps* ops = OpsOf(req);
  // The endpoint can close while the message waits in the ring, so it is looked up again before
  // its fields are read.
  if (ops != nullptr && TcpEpAlive(req->ctx, req->ep)) {
    qx_ep* ep = req->ep;
    const uint8_t* part = ops->part(ep, req->primary);
    // The peer announced this count; the clamp keeps the walk within the entries a part has room
    // for.
    int remote = ep->remote_worker_num < kQxMaxWorkers ? ep->remote_worker_num : kQxMaxWorkers;
    for (int i = 0; i < remote; ++i) {
      const uint8_t* e = TcpWorkerEntry(part, i);
      // Bytes 4 and 5 of an entry are the worker's service mask. A remote worker without the
      // server bit does not listen, so it is not dialled.
      if (e != nullptr && (TcpLe16(e + 4) & kTcpServerBit) == 0) {
        continue;
      }
      // A first dial: no device is preferred and the retry count starts at 0. A failure is logged
      // and the loop goes on, so one bad worker does not keep the others from being connected.
      if (ops->connect(req->ctx, nullptr, ep, i, req->local_wrk, 0, req->domain, req->primary) == nullptr) {
        print_ep_ip(ep, "%s lwrk%u rwrk%d domain %u failed to create channel.\n", ops->name, req->local_wrk, i,
                    req->domain);
      }
    }
  }
  delete req;
}

// Declared ahead because it and DelayConnectAll call each other: together they ask once per grace
// period until the worker has started, the endpoint has died or the context exits.
void PostConnectAll(TcpConnReq_t* req);

void DelayConnectAll(void* arg) {
  auto* req = static_cast<TcpConnReq_t*>(arg);
  if (req == nullptr) {
    QX_LOG(kQxLogError, "Invalid entry parameter.msg_ctx is null.\n");
    return;
  }
  // Ends the cycle of waiting. The request has no other owner at this point, so it is deleted
  // here.
  if (TcpForcedExit(req->ctx) || !TcpEpAlive(req->ctx, req->ep)) {
    delete req;
    return;
  }
  PostConnectAll(req);
}

// Connects run on the worker that will own the channels; a worker not
// started yet is asked again after a grace period.
void PostConnectAll(TcpConnReq_t* req) {
  qx_worker* w = &req->ctx->workers[req->local_wrk];
  if (TcpWorkerStarted(w)) {
    // A result of 1 passes the request to ConnectAll; any other result means it was not queued and
    // is still owned here.
    if (TcpPostThreadMsg(TcpPrivOf(w, req->kind), &ConnectAll, req) != 1) {
      delete req;
    }
    return;
  }
  if (rcu_postpone(req->ctx, req->domain, &DelayConnectAll, req) != 0) {
    delete req;
  }
}

// On the channel's worker, while it closes.
void TellChannelLost(qx_ep* ep, const TcpChannel* ch) {
  // The callback and its argument are loaded apart, each with acquire, and an endpoint without a
  // callback is passed over.
  QxStatusCallback cb = ep->status_cb.load(std::memory_order_acquire);
  if (cb != nullptr && ch->remote_wrk < kQxMaxWorkers) {
    // The lost remote worker travels in the status value itself: worker 3 is reported as
    // kQxStatusChannelLost | 3. The range test above keeps an unexpected index out of those bits.
    cb(ep->cb_ctx.load(std::memory_order_acquire), ep->handle, kQxStatusChannelLost | ch->remote_wrk);
  }
}

// The reconnect of a closed client channel: now when its last connect is
// a second old, else from the retry list; after 20 the endpoint's
// keep-alive check decides.
void Reconnect(qx_ctx* ctx, TcpWrkPriv_t* priv, TcpChannel* ch, const TcpSockOps* ops) {
  // The new dial carries the old channel's count plus one: a channel that closes with retry 4 is
  // dialled again with 5. If its connect began 300 ms ago, the dial is parked on retry_list
  // instead of running here.
  qx_ep* ep = ch->ep;
  uint16_t before = ch->retry;
  if (before >= kTcpMaxRetry) {
    // The flag belongs to the connection thread's check, but it is set with an atomic OR, so
    // setting it here is a sound fallback when the post is refused.
    if (qx_post_call(ctx, &TcpEnableEpCheckKeepalive, ep, 0) != 0) {
      TcpEnableEpCheckKeepalive(ep, 0);
    }
    return;
  }
  auto retry = static_cast<uint16_t>(before + 1);
  if (TcpMsSince(ch->kind, ch->conn_start) >= kTcpReconnectMs) {
    ops->connect(ctx, ch->dev, ep, ch->remote_wrk, ch->local_wrk, retry, ch->domain_id, ch->primary);
    return;
  }
  auto* req = new (std::nothrow) TcpConnReq_t;
  if (req == nullptr) {
    return;
  }
  req->ctx = ctx;
  req->ep = ep;
  req->dev = ch->dev;
  // Copied because the channel may be freed before the retry is due; TcpRunRetries measures the
  // wait from this time.
  req->conn_start = ch->conn_start;
  req->retry = retry;
  req->local_wrk = ch->local_wrk;
  // The entry index of the remote worker: its id in the peer's part.
  req->remote_wrk = ch->remote_wrk;
  req->domain = ch->domain_id;
  req->primary = ch->primary;
  req->kind = ch->kind;
  // From here the request belongs to the worker's list: TcpRunRetries deletes it after the dial,
  // or TcpPrivExit at the end.
  TcpListAppend(&priv->retry_list, &req->link);
}

void LogClosed(qx_ctx* ctx, const TcpSockOps* ops, const TcpWrkPriv_t* priv, const TcpChannel* ch, const qx_ep* ep) {
  // A result of 0 refuses the line. Otherwise it is one more than the number of lines refused
  // before it, so 4 prints "3 like this left out".
  const uint32_t pass =
      qx_log_limit_take(&g_closed_limit[KindIndex(ch->kind)], qx_log_limit_now(ctx), kTcpLogWindowUs, kTcpLogLines);
  if (pass == 0) {
    return;
  }
  char line[512];
  // The format string comes from the transport's ops. Its conversions have to match these
  // arguments in order and type, and the compiler cannot check that, so a change here means a
  // change to each closed_line.
  std::snprintf(line, sizeof(line), ops->closed_line, static_cast<const void*>(ch), ch->local_wrk, ch->remote_wrk,
                static_cast<const void*>(ep), ch->snd_error_cnt, static_cast<unsigned>(ch->recv_io.load()),
                static_cast<unsigned>(ch->return_io.load()), static_cast<unsigned>(ch->snd_io),
                priv->tcp_flow_cnt.load(), priv->borrow_wr_cnt.load(),
                static_cast<unsigned>(priv->inflight_cnt.load()));
  // As QX_LOG_COUNTED: a line after refused ones begins with their count.
  if (pass > 1) {
    QX_LOG(kQxLogInfo, "[%u like this left out] %s", pass - 1, line);
  } else {
    QX_LOG(kQxLogInfo, "%s", line);
  }
}

// Whether the peer may join the endpoint from `peer_be`: its control
// address and the devices it announced in either part (a user-space opener
// lists its stack addresses). Runs on a worker beside the connection thread:
// the control address is read whole, and the device count only once a part
// is published (the handshake writes the count before its parts).
bool PeerAllowed(qx_ep* ep, uint32_t peer_be) {
  // The control address is tested first, which answers without reading either part.
  if (ep->remote_sin.Addr() == peer_be) {
    return true;
  }
  for (int slot = 0; slot < 2; ++slot) {
    const uint8_t* part = TcpRemotePart(ep, slot);
    if (part == nullptr) {
      continue;
    }
    const int devs = ep->remote_dev_num < kQxMaxDevices ? ep->remote_dev_num : kQxMaxDevices;
    for (int d = 0; d < devs; ++d) {
      uint32_t a = TcpPartAddr(part, d);
      // An unused device row holds zero (TcpWritePart clears the message first), and zero must not
      // match a peer.
      if (a != 0 && a == peer_be) {
        return true;
      }
    }
  }
  return false;
}

// `dev` when usable, else the first usable device from the cursor (the
// last one tried when none is); null without devices or cursor.
qx_device* PickSourceDev(qx_ctx* ctx, uint8_t* rr, qx_device* dev, const TcpLinkChecks& checks) {
  // A reconnect passes the device it used before and keeps it while it is usable; the cursor then
  // stays where it is.
  if (dev != nullptr && checks.usable(checks.arg, dev)) {
    return dev;
  }
  if (rr == nullptr || ctx->device_num == 0) {
    return nullptr;
  }
  qx_device* pick = nullptr;
  // The cursor outlives the call, so successive connects spread over the devices. With 3 devices
  // and the cursor at 4, devices 1, 2 and 0 are tried in that order, stopping at the first usable
  // one.
  for (int tries = 0; tries < ctx->device_num; ++tries) {
    pick = &ctx->devices[*rr % ctx->device_num];
    if (ctx->device_num > 1) {
      *rr = static_cast<uint8_t>(*rr + 1);
    }
    if (checks.usable(checks.arg, pick)) {
      break;
    }
  }
  return pick;
}

// Takes the peer's addresses in the order it announced them and returns the first that can be
// reached from the chosen source device. Zero means none, and TcpStartConnect then gives up.
uint32_t PickRemoteAddr(const qx_ep* ep, const uint8_t* part, const qx_device* src, const TcpLinkChecks& checks) {
  const int devs = ep->remote_dev_num < kQxMaxDevices ? ep->remote_dev_num : kQxMaxDevices;
  for (int d = 0; d < devs; ++d) {
    uint32_t a = TcpPartAddr(part, d);
    if (a != 0 && checks.routes(checks.arg, src, a)) {
      return a;
    }
  }
  return 0;
}

// ---- Accepted channels ----

constexpr uint64_t kUnnamedLookMs = 100;
// How long a good answer from TcpPeerVouched holds for a channel, which saves walking the registry
// at each look.
constexpr uint64_t kVouchedLookMs = 1000;
// Milliseconds on the kind's own clock, for comparing with unnamed_look_ms and vouched_until_ms.
// 12 s and 345678901 ns give 12345.
uint64_t NowMs(uint8_t kind) {
  timespec now;
  TcpNow(kind, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

// The channel named its connection, or closes: it leaves the unnamed ones.
void LeaveUnnamed(TcpWrkPriv_t* priv, TcpChannel* ch) {
  // Both TcpBindAccepted and TcpCloseChannel come here for the same channel; without this test the
  // second call would lower the peer's count again.
  if (TcpListEmpty(&ch->unnamed.link)) {
    return;
  }
  TcpListUnlink(&ch->unnamed.link);
  auto it = priv->unnamed_by_peer.find(ch->peer_be);
  // The entry goes when its count reaches zero, so the map does not grow with each address that
  // ever connected.
  if (it != priv->unnamed_by_peer.end() && --it->second == 0) {
    priv->unnamed_by_peer.erase(it);
  }
}

// ---- Drains for the peer's idle close ----

// Requests the channel sent (or queued) that have no answer yet.
uint64_t InFlight(const TcpChannel* ch) {
  // Queued requests count too, since they will still go out. With 7 sent, 2 queued and 6 answers
  // the result is 3; the comparison below keeps the unsigned difference from wrapping.
  const uint64_t out = ch->snd_io + ch->tx_pending;
  const uint64_t in = ch->recv_io.load(std::memory_order_relaxed);
  return out > in ? out - in : 0;
}

// Unlinks before it reports, so TcpCheckDrains cannot report the same channel again. StartDrain
// also calls it for channels that are on no list.
void Drained(qx_ctx* ctx, TcpChannel* ch) {
  TcpListUnlink(&ch->draining.link);
  if (ch->ep != nullptr && qx_channel_drained(ctx, ch->ep) != 0) {
    QX_LOG(kQxLogWarn, "channel %p drained, the connection thread not told.\n", static_cast<void*>(ch));
  }
}

// On the channel's worker: its endpoint drains. From here on it takes no
// send (TcpPostSend sees the endpoint's flag), so what it carries only goes.
// A channel closed before this ran is on no drain list: told here.
void StartDrain(void* arg) {
  auto* req = static_cast<TcpConnReq_t*>(arg);
  TcpChannel* ch = req->ch;
  qx_ctx* ctx = req->ctx;
  // The request's fields were copied out above; the hold on the channel stays until the end of the
  // function.
  delete req;
  TcpWrkPriv_t* priv = OwnerPriv(ctx, ch);
  const uint8_t st = ch->state.load(std::memory_order_acquire);
  const bool gone = st == kQxChStateDisconnected || st == kQxChStateClosed || (ch->tcp_flags & kTcpClosing) != 0;
  // A closed channel, one without an owner and an idle one have nothing left to wait for, so they
  // are reported right away.
  if (gone || priv == nullptr || InFlight(ch) == 0) {
    Drained(ctx, ch);
  } else if (TcpListEmpty(&ch->draining.link)) {
    TcpListAppend(&priv->drain_list, &ch->draining.link);
  }
  // Pairs with TcpHoldForClose in TcpTransferChState; if the free came meanwhile, the record is
  // deleted here.
  if (TcpDropCloseHold(ch)) {
    TcpDeleteChannel(ch);
  }
}

std::string AddrText(uint32_t ip_be) {
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &ip_be, ip, sizeof(ip));
  return ip;
}

}  // namespace tcp_ch

// Decides whether a peer may open one more connection that has not yet named its endpoint. The
// count is this worker's own, and a per_peer limit of 0 turns the check off.
bool TcpAdmitAccepted(qx_ctx* ctx, TcpWrkPriv_t* priv, uint32_t peer_be, uint16_t peer_port) {
  const uint32_t cap = qx_get_accept_limits().per_peer;
  if (cap == 0) {
    return true;
  }
  auto it = priv->unnamed_by_peer.find(peer_be);
  const uint32_t n = it != priv->unnamed_by_peer.end() ? it->second : 0;
  // The cheap comparison goes first. With a cap of 16, counts 0 to 15 pass without a registry
  // walk, and from 16 up to 16 * kQxMaxWorkers the peer's address must belong to an open endpoint.
  if (n < cap || (n < cap * kQxMaxWorkers && TcpPeerVouched(ctx, peer_be))) {
    return true;
  }
  qx_count_accepted_channels(0, 1, 0);
  QX_LOG_COUNTED(ctx, kTcpLogWindowUs, kTcpLogLines, kQxLogWarn,
                 "data port accept refused: %s has %u connections open that named no connection, at most %u; its "
                 "connection from port %u is closed.\n",
                 tcp_ch::AddrText(peer_be).c_str(), n, cap, static_cast<unsigned>(peer_port));
  return false;
}

// Starts the bookkeeping of an accepted connection. The list link and the per-peer count are added
// together and LeaveUnnamed removes them together. The accepted mark stays after the channel is
// named, because TcpCloseChannel uses it to lower the open count.
void TcpAcceptedOpened(TcpWrkPriv_t* priv, TcpChannel* ch, uint32_t peer_be, uint16_t peer_port) {
  ch->accepted = 1;
  ch->peer_be = peer_be;
  ch->peer_port = peer_port;
  ch->unnamed.ch = ch;
  TcpListAppend(&priv->unnamed_list, &ch->unnamed.link);
  ++priv->unnamed_by_peer[peer_be];
  qx_count_accepted_channels(1, 0, 0);
}

// Closes accepted connections that stayed unnamed past the handshake limit, unless an open
// endpoint lists their peer. The age is taken from conn_start, so TcpChannelOpened must have
// stamped the channel before it is looked at here.
void TcpCheckAccepted(qx_ctx* ctx, TcpWrkPriv_t* priv, uint8_t kind) {
  if (TcpListEmpty(&priv->unnamed_list)) {
    return;
  }
  const uint64_t now_ms = tcp_ch::NowMs(kind);
  // The worker can call this as often as it likes; the list is walked at most once per
  // kUnnamedLookMs. A look at 5000 puts the next one at 5100.
  if (now_ms < priv->unnamed_look_ms) {
    return;
  }
  priv->unnamed_look_ms = now_ms + tcp_ch::kUnnamedLookMs;
  const uint64_t limit_ms = qx_get_accept_limits().handshake_ms;
  if (limit_ms == 0) {
    return;
  }
  std::vector<TcpChannel*> closing;
  std::vector<std::pair<uint32_t, bool>> asked;  // this look's answers by peer
  for (TcpLink* l = priv->unnamed_list.next; l != &priv->unnamed_list; l = l->next) {
    // The cast from link to ParkLink works because the link is the first member there; the
    // ParkLink's ch then leads back to the channel.
    TcpChannel* ch = reinterpret_cast<TcpChannel::ParkLink*>(l)->ch;
    if (TcpMsSince(ch->kind, ch->conn_start) < limit_ms || now_ms < ch->vouched_until_ms) {
      continue;
    }
    // Many connections may come from one address; the registry is walked once for it per look and
    // the answer is used for all of them.
    auto seen = std::find_if(asked.begin(), asked.end(), [&](const auto& a) { return a.first == ch->peer_be; });
    if (seen == asked.end()) {
      asked.emplace_back(ch->peer_be, TcpPeerVouched(ctx, ch->peer_be));
      // Taken again after emplace_back, since growing the vector invalidates the earlier iterator.
      seen = asked.end() - 1;
    }
    if (seen->second) {
      ch->vouched_until_ms = now_ms + tcp_ch::kVouchedLookMs;
    } else {
      closing.push_back(ch);
    }
  }
  // Closed in a second pass because a close unlinks the channel from unnamed_list, which would
  // break the walk above.
  for (TcpChannel* ch : closing) {
    qx_count_accepted_channels(0, 0, 1);
    QX_LOG_COUNTED(ctx, kTcpLogWindowUs, kTcpLogLines, kQxLogWarn,
                   "data port of worker %u: the connection of %s:%u named no connection within %lu ms: closed.\n",
                   ch->local_wrk, tcp_ch::AddrText(ch->peer_be).c_str(), static_cast<unsigned>(ch->peer_port),
                   static_cast<unsigned long>(limit_ms));
    const TcpSockOps* ops = TcpGetSockOps(ch->kind);
    if (ops != nullptr && ops->close != nullptr) {
      ops->close(ctx, ch);
    }
  }
}

void TcpCheckDrains(qx_ctx* ctx, TcpWrkPriv_t* priv) {
  for (TcpLink* l = priv->drain_list.next; l != &priv->drain_list;) {
    TcpChannel* ch = reinterpret_cast<TcpChannel::ParkLink*>(l)->ch;
    // Advance first: Drained unlinks this entry.
    l = l->next;
    if (tcp_ch::InFlight(ch) == 0) {
      tcp_ch::Drained(ctx, ch);
    }
  }
}

namespace tcp_ch {

// The first open server-side endpoint of the registry that `fit`s, or null.
// Any thread: the registry is read without a lock.
template <typename Fit>
qx_ep* FirstServerEp(qx_ctx* ctx, Fit fit) {
  qx_conn_ctx* cc = ctx != nullptr ? ctx->conn : nullptr;
  qx_gen_table* t = cc != nullptr ? cc->registry : nullptr;
  if (t == nullptr) {
    return nullptr;
  }
  uint64_t gen = t->generation.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < t->capacity; ++i) {
    const qx_gen_entry& e = t->entries[i];
    // An entry stamped below the table's generation is not current, so its value is not looked at.
    if (e.stamp.load(std::memory_order_acquire) < gen) {
      continue;
    }
    auto* ep = static_cast<qx_ep*>(e.value.load(std::memory_order_acquire));
    // The caller's test runs last, after the cheaper ones, and is never given a null or closing
    // endpoint.
    if (ep != nullptr && TcpServerSide(ep) && !TcpEpClosing(ep) && fit(ep)) {
      return ep;
    }
  }
  return nullptr;
}

}  // namespace tcp_ch

// A peer is vouched for when an open server-side endpoint with balancer state lists its address.
// This can walk the whole registry, which is why the callers limit how often they ask.
bool TcpPeerVouched(qx_ctx* ctx, uint32_t peer_be) {
  return tcp_ch::FirstServerEp(
             ctx, [&](qx_ep* ep) { return qx_lb_of(ep) != nullptr && tcp_ch::PeerAllowed(ep, peer_be); }) != nullptr;
}

bool TcpWorkerStarted(const qx_worker* w) {
  return (w->flags.load(std::memory_order_acquire) & qx_worker::kInitialised) != 0;
}

bool TcpEpClosing(const qx_ep* ep) { return (ep->flags.load(std::memory_order_acquire) & kQxEpClosing) != 0; }

// An endpoint with a listener was accepted here. The difference decides who dials: the side
// without a listener makes the channels and reconnects them.
bool TcpServerSide(const qx_ep* ep) { return ep->listener != nullptr; }

// The order matters: the lookup treats the pointer as a plain number, and the closing flag is read
// from the endpoint once the registry still knows it.
bool TcpEpAlive(qx_ctx* ctx, qx_ep* ep) {
  return ctx != nullptr && ep != nullptr && qx_ep_lookup(ctx, reinterpret_cast<uint64_t>(ep)) == ep &&
         !TcpEpClosing(ep);
}

// A missing context counts as a forced exit, so the deferred work stops waiting when there is
// nothing left to wait on.
bool TcpForcedExit(qx_ctx* ctx) {
  return ctx == nullptr || (ctx->conn_state.load(std::memory_order_acquire) &
                            (qx_ctx::kStopRequested | qx_ctx::kConnectionsDestroyed)) != 0;
}

// Built byte by byte, so neither the host's byte order nor the alignment matters: 0x34, 0x12 gives
// 0x1234.
uint16_t TcpLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

void TcpPutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// Null until the part has arrived. The acquire pairs with the release store in TcpReadPart, so a
// reader that sees the pointer also sees the bytes behind it.
uint8_t* TcpRemotePart(qx_ep* ep, int slot) {
  return std::atomic_ref<uint8_t*>(ep->tcp_info[slot]).load(std::memory_order_acquire);
}

// A stored part lacks the 4 bytes of type and length.
const uint8_t* TcpWorkerEntry(const uint8_t* part, int i) {
  // An entry holds the port at 0, the worker id at 2 and the service mask at 4, each
  // little-endian. The index is not checked here, so callers keep it below kQxMaxWorkers.
  return part != nullptr ? part + (kTcpLbWorkerOff - 4) + i * kTcpLbWorkerLen : nullptr;
}

uint32_t TcpPartAddr(const uint8_t* part, int d) {
  uint32_t a = 0;
  // The first 4 bytes of a 16-byte device row, copied because the row may not be aligned. The
  // value stays in network order and compares directly with a peer_be.
  std::memcpy(&a, part + (kTcpLbDevOff - 4) + d * 16, 4);
  return a;
}

void TcpSetClock(uint8_t kind, void (*now)(timespec* out)) {
  tcp_ch::g_clock[tcp_ch::KindIndex(kind)].store(now, std::memory_order_release);
}

void TcpNow(uint8_t kind, timespec* out) {
  void (*clock)(timespec*) = tcp_ch::g_clock[tcp_ch::KindIndex(kind)].load(std::memory_order_acquire);
  if (clock != nullptr) {
    clock(out);
  } else {
    clock_gettime(CLOCK_MONOTONIC, out);
  }
}

// A negative nanosecond part corrects itself: from 10.9 s to 12.1 s is 2000 - 800 = 1200 ms. A
// start time in the future gives 0 instead of a huge unsigned number.
uint64_t TcpMsSince(uint8_t kind, const timespec& since) {
  timespec now;
  TcpNow(kind, &now);
  int64_t ms = (now.tv_sec - since.tv_sec) * 1000 + (now.tv_nsec - since.tv_nsec) / 1000000;
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

// The loops do not stop at a match, so the last priority 0 domain of each service type wins;
// without a match the field keeps its value.
void TcpFindDomains(const qx_ctx* ctx, TcpWrkPriv_t* priv) {
  for (int d = 0; d < ctx->domain_num; ++d) {
    if (ctx->domains[d].priority == 0 && ctx->domains[d].service_type == 2) {
      priv->srv_domain = static_cast<uint8_t>(d);
    }
    if (ctx->domains[d].priority == 0 && ctx->domains[d].service_type == 1) {
      priv->cli_domain = static_cast<uint8_t>(d);
    }
  }
}

uint32_t TcpReserveCount(const TcpWrkPriv_t* priv) {
  uint32_t n = 0;
  for (const TcpLocalPool& p : priv->local_pool) {
    n += p.count;
  }
  return n;
}

// The order matters. Queued messages run first because a close among them can add to free_pending
// or retry_list; then the pending frees are done and the ring goes.
void TcpPrivExit(TcpWrkPriv_t* priv) {
  TcpRunThreadMsgs(priv);
  tcp_ch::FreePendingNow(priv);
  qx_ring_free(priv->msg_ring);
  // With the ring null, a later TcpPostThreadMsg returns -1 instead of using freed memory.
  priv->msg_ring = nullptr;
  for (TcpLink* l = priv->retry_list.next; l != &priv->retry_list;) {
    auto* req = reinterpret_cast<TcpConnReq_t*>(l);
    l = l->next;
    delete req;
  }
  // The nodes are gone, so the list head must not keep pointing at them.
  TcpListInit(&priv->retry_list);
}

int TcpDumpWorkerStat(uint8_t kind, void* a1, void* a2, void* a3, void* a4) {
  auto* worker = static_cast<qx_worker*>(a1);
  auto* out = static_cast<char*>(a2);
  auto* room = static_cast<int*>(a3);
  auto* used = static_cast<int*>(a4);
  const TcpSockOps* ops = TcpGetSockOps(kind);
  TcpWrkPriv_t* priv = TcpPrivOf(worker, kind);
  // Without the newline the text needs a byte more of room.
  if (priv == nullptr || out == nullptr || room == nullptr || *room <= (ops->dump_newline ? 1 : 2)) {
    return QX_HOOK_NOT_HANDLED;
  }
  int n = TcpDumpWorker(worker, priv, ops->name, out, *room);
  if (!ops->dump_newline && n > 0 && out[0] == '\n') {
    // Drops the leading newline by moving n bytes down, which takes in the byte after the text. A
    // newline followed by "abc" has n = 4; after the move n is 3.
    std::memmove(out, out + 1, static_cast<size_t>(n));
    --n;
  }
  *room -= n;
  if (used != nullptr) {
    *used += n;
  }
  // The result is the same whether or not text was written; what was added shows in room and used.
  return QX_HOOK_NOT_HANDLED;
}

// Writes the message that TcpReadPart takes apart at the peer: type, length, device rows, then one
// entry per worker. The caller's buffer must hold kTcpLbMsgLen bytes.
int TcpWritePart(qx_ctx* ctx, uint8_t* out, uint8_t type, int priv_slot, bool listeners_only) {
  // Rows beyond the real devices must read as zero, since the peer skips a zero address.
  std::memset(out, 0, kTcpLbMsgLen);
  out[0] = type;
  TcpPutLe16(out + 2, static_cast<uint16_t>(kTcpLbMsgLen));
  for (int d = 0; d < ctx->device_num && d < kQxMaxDevices; ++d) {
    std::memcpy(out + kTcpLbDevOff + d * 16, ctx->devices[d].addr, 16);
  }
  for (int w = 0; w < ctx->worker_num && w < kQxMaxWorkers; ++w) {
    uint8_t* e = out + kTcpLbWorkerOff + w * kTcpLbWorkerLen;
    const auto* priv = static_cast<const TcpWrkPriv_t*>(ctx->workers[w].priv[priv_slot]);
    const uint16_t port = priv != nullptr ? priv->listen_port : 0;
    TcpPutLe16(e, port);
    TcpPutLe16(e + 2, static_cast<uint16_t>(w));
    uint16_t service = ctx->workers[w].service_type_mask;
    // A worker without a port cannot be dialled. Clearing its server bit makes the peer's
    // ConnectAll pass over it.
    if (listeners_only && port == 0) {
      service = static_cast<uint16_t>(service & ~kTcpServerBit);
    }
    TcpPutLe16(e + 4, service);
  }
  return static_cast<int>(kTcpLbMsgLen);
}

int TcpTransferChState(qx_channel* channel, int event, void*) {
  qx_ctx* ctx = get_qx_ctx();
  if (channel == nullptr || ctx == nullptr) {
    QX_LOG(kQxLogError, "Invalid entry parameter.<%p,%p>\n", static_cast<void*>(channel), static_cast<void*>(ctx));
    return kQxErrNotInit;
  }
  auto* ch = static_cast<TcpChannel*>(channel);
  if (event == kQxChEvDrain) {
    // The drain runs on the channel's worker; the record is held until then.
    auto* req = new (std::nothrow) TcpConnReq_t;
    // Without a request there would be no later report, so the drain counts as finished now.
    if (req == nullptr) {
      return qx_channel_drained(ctx, ch->ep);
    }
    req->ctx = ctx;
    req->ch = ch;
    // Taken before the post, because the worker may run StartDrain and drop the hold before
    // TcpPostThreadMsg returns.
    TcpHoldForClose(ch);
    if (TcpPostThreadMsg(tcp_ch::OwnerPriv(ctx, ch), &tcp_ch::StartDrain, req) != 1) {
      delete req;
      if (TcpDropCloseHold(ch)) {
        TcpDeleteChannel(ch);
      }
      return qx_channel_drained(ctx, ch->ep);
    }
    return 0;
  }
  switch (ch->state.load(std::memory_order_acquire)) {
    case kQxChStateDisconnected:
      // The event can come more than once for a channel; down_told lets the notice out a single
      // time.
      if (ch->down_told == 0) {
        ch->down_told = 1;
        channel_notify_state_change(ch, kQxChStateConnected, kQxChStateDisconnected);
      }
      break;
    case kQxChStateConnected:
      // Endpoints already told they are available, or closing, need no further notice of a
      // connected channel.
      if (ch->ep != nullptr && (ch->ep->flags.load() & (kQxEpToldAvailable | kQxEpClosing)) == 0) {
        channel_notify_state_change(ch, kQxChStateInit, kQxChStateConnected);
      }
      break;
    case kQxChStateInit:
      if (event == 1 || event == 2) {
        uint8_t init = kQxChStateInit;
        // The worker may connect the channel at this moment, and TcpMarkConnected makes the same
        // exchange from the init state, so just one of the two succeeds.
        if (ch->state.compare_exchange_strong(init, kQxChStateDisconnected)) {
          QX_LOG(kQxLogInfo, "channel %p<%p> for local work %u remote work %u is seted disconnected.\n",
                 static_cast<void*>(ch), static_cast<void*>(ch->ep), ch->local_wrk, ch->remote_wrk);
        }
      }
      break;
    default:
      break;
  }
  return 0;
}

int TcpReadPart(qx_ctx*, int flag, void* part, size_t avail, void* target) {
  if (flag != 0 || part == nullptr || target == nullptr) {
    return 0;
  }
  auto* p = static_cast<const uint8_t*>(part);
  auto* ep = static_cast<qx_ep*>(target);
  // The length field sits in bytes 2 and 3; with fewer than 4 bytes at hand it counts as 0 and the
  // message is refused below.
  uint16_t len = avail >= 4 ? TcpLe16(p + 2) : 0;
  if (len != kTcpLbMsgLen || avail < kTcpLbMsgLen) {
    QX_LOG(kQxLogError, "Kovu tcp receive wrong lb msg, expected msg len %d, actually msg len %d.",
           static_cast<int>(kTcpLbMsgLen), static_cast<int>(len));
    return -1;
  }
  // Later walks over devices and workers use these counts, so a peer that announces more than the
  // tables hold is refused here.
  if (ep->remote_dev_num > kQxMaxDevices || ep->remote_worker_num > kQxMaxWorkers) {
    QX_LOG(kQxLogError, "posix lb msg announces %d devices and %d workers, at most %d and %d.\n", ep->remote_dev_num,
           ep->remote_worker_num, kQxMaxDevices, kQxMaxWorkers);
    return -1;
  }
  int slot = p[0] == kQxTransportKovu ? 0 : 1;
  uint8_t* dst = std::atomic_ref<uint8_t*>(ep->tcp_info[slot]).load(std::memory_order_acquire);
  if (dst == nullptr) {
    // Accepted endpoints keep the opener's part for the address check.
    dst = new (std::nothrow) uint8_t[kQxTcpInfoLen]();
    if (dst == nullptr) {
      return -1;
    }
    std::memcpy(dst, p + 4, kQxTcpInfoLen);
    // Published after the copy, so a worker that loads the pointer finds a filled part. The buffer
    // stays with the endpoint.
    std::atomic_ref<uint8_t*>(ep->tcp_info[slot]).store(dst, std::memory_order_release);
    return 0;
  }
  std::memcpy(dst, p + 4, kQxTcpInfoLen);
  return 0;
}

qx_transport_ops TcpTransportOps(const qx_own_rows& own) {
  // The shared rows are set after the transport's own ones and replace them: a return_rx,
  // process_msg or transfer_ch_state given in `own` has no effect.
  qx_transport_ops t = qx_table_of(own);
  t.return_rx = &TcpReturnRx;
  t.process_msg = &TcpReadPart;
  // No memory needs registering for these transports, so the row reports success and does nothing.
  t.reg_mr = [](qx_ctx*, qx_mr*) { return 0; };
  t.dereg_mr = [](qx_ctx*, qx_mr*) {};
  t.transfer_ch_state = &TcpTransferChState;
  t.pick_channel = &PosixPickChannel;
  return t;
}

void TcpInstallTransport(uint8_t type, const qx_transport_ops* ops, void (*pollers)(QxCoreTable* core)) {
  qx_install_transport(type, ops);
  // Changes a copy of the core table and installs it whole. Two installs at once could lose each
  // other's changes, so they have to run one after another.
  QxCoreTable core = qx_core();
  pollers(&core);
  qx_install_core(&core);
}

// Returns 1 when the message is queued, and then `arg` belongs to `fn`. On any other result, such
// as 0 when the ring refuses it, the caller still owns `arg` and must clean up.
int TcpPostThreadMsg(TcpWrkPriv_t* priv, void (*fn)(void*), void* arg) {
  if (priv == nullptr) {
    return kQxErrNotInit;
  }
  if (priv->msg_ring == nullptr) {
    return -1;
  }
  auto* m = new (std::nothrow) TcpThreadMsg_t{fn, arg};
  if (m == nullptr) {
    return kQxErrNoMemory;
  }
  if (qx_ring_enqueue(priv->msg_ring, m) != 0) {
    delete m;
    return 0;
  }
  return 1;
}

// Runs on the ring's own worker, or at its exit, until the ring is empty, including messages that
// the functions themselves add. The message record is deleted here, its argument by the function.
int TcpRunThreadMsgs(TcpWrkPriv_t* priv) {
  if (priv->msg_ring == nullptr) {
    return 0;
  }
  int ran = 0;
  void* batch[tcp_ch::kMsgBatch];
  uint32_t n = 0;
  while ((n = qx_ring_dequeue_burst(priv->msg_ring, batch, tcp_ch::kMsgBatch)) != 0) {
    for (uint32_t i = 0; i < n; ++i) {
      auto* m = static_cast<TcpThreadMsg_t*>(batch[i]);
      m->fn(m->arg);
      delete m;
      ++ran;
    }
  }
  return ran;
}

void TcpRetryPendingFrees(qx_ctx* ctx, TcpWrkPriv_t* priv) {
  if (priv->free_pending != nullptr) {
    tcp_ch::RetryPendingFrees(ctx, priv);
  }
}

TcpChannel* TcpNewChannel(qx_ctx* ctx, uint8_t kind, qx_device* dev, uint8_t domain, uint16_t local_wrk) {
  auto* ch = new (std::nothrow) TcpChannel;
  if (ch == nullptr) {
    return nullptr;
  }
  const int type = kind == kTcpKindKovu ? kQxTransportKovu : kQxTransportPosix;
  ch->kind = kind;
  ch->dev = dev;
  ch->device = dev != nullptr ? dev->index : 0;
  ch->transport = ctx->transports[type];
  ch->transport_type = static_cast<uint8_t>(type);
  ch->domain_id = domain;
  ch->local_wrk = local_wrk;
  // Set before the channel is in any group. That is harmless, because removing a channel that
  // PosixLbCacheUpdate cannot find changes nothing.
  ch->tcp_flags = kTcpInLbCache;
  ch->hdr_wptr = ch->hdr_buf;
  // The back pointers let a walk over a worker's list get from a link to its channel.
  ch->pending.ch = ch;
  ch->unnamed.ch = ch;
  ch->draining.ch = ch;
  return ch;
}

TcpChannel* TcpNewListener(qx_ctx* ctx, uint8_t kind, int dev_index, uint8_t domain, uint16_t local_wrk) {
  TcpChannel* l = TcpNewChannel(ctx, kind, &ctx->devices[dev_index], domain, local_wrk);
  if (l != nullptr) {
    // Replaces the flags of a new channel, kTcpInLbCache among them: a listener carries no traffic
    // and belongs to no group.
    l->tcp_flags = kTcpListening;
    l->listen_dev = static_cast<uint8_t>(dev_index);
  }
  return l;
}

// Fills the plan in steps that build on each other (source device, reachable address, port) and
// returns a channel without a socket, which the caller opens. The part must not be null, since its
// addresses are read without a check.
TcpChannel* TcpStartConnect(qx_ctx* ctx, uint8_t kind, const uint8_t* part, uint8_t* rr, const TcpLinkChecks& checks,
                            TcpConnectPlan* plan) {
  const char* name = tcp_ch::NameOf(TcpGetSockOps(kind));
  plan->src = tcp_ch::PickSourceDev(ctx, rr, plan->dev, checks);
  if (plan->src == nullptr) {
    QX_LOG(kQxLogError, "%s, no link eth port to find.\n", name);
    return nullptr;
  }
  plan->remote_ip = tcp_ch::PickRemoteAddr(plan->ep, part, plan->src, checks);
  if (plan->remote_ip == 0) {
    QX_LOG(kQxLogError, "%s, no vaild server ip to find.\n", name);
    return nullptr;
  }
  if (inet_ntop(AF_INET, &plan->remote_ip, plan->ip, sizeof(plan->ip)) == nullptr) {
    QX_LOG(kQxLogError, "failed to conversion server ip from net to string.\n");
    return nullptr;
  }
  // remote_idx says which entry to read, while the worker id stored in that entry is what the
  // channel keeps.
  const uint8_t* entry = TcpWorkerEntry(part, plan->remote_idx);
  plan->port = TcpLe16(entry);
  TcpChannel* ch = TcpNewChannel(ctx, kind, plan->src, plan->domain, plan->local_wrk);
  if (ch == nullptr) {
    QX_LOG(kQxLogError, "failed to calloc memory for kovu sock.\n");
    return nullptr;
  }
  ch->ep = plan->ep;
  ch->primary = plan->primary;
  ch->remote_wrk = TcpLe16(entry + 2);
  ch->retry = plan->retry;
  return ch;
}

bool TcpSocketOpen(const TcpChannel* ch) { return ch->fd >= 0 || ch->sock != nullptr; }

// Call it once per opened socket: TcpCloseChannel takes one from tcp_flow_cnt for a channel whose
// socket is open.
void TcpChannelOpened(TcpWrkPriv_t* priv, TcpChannel* ch) {
  TcpNow(ch->kind, &ch->conn_start);
  priv->tcp_flow_cnt.fetch_add(1, std::memory_order_relaxed);
}

// On failure the channel has been shut and deleted, so the caller must drop its pointer. The flow
// count is raised after the group took the channel, so nothing has to be undone here.
int TcpJoinEndpoint(qx_ctx* ctx, TcpWrkPriv_t* priv, TcpChannel* ch) {
  int ret = PosixLbCacheUpdate(ch, 1);
  if (ret != 0) {
    TcpGetSockOps(ch->kind)->shut(priv, ch);
    TcpDeleteChannel(ch);
    return ret;
  }
  TcpPostChList(ctx, ch, 1);
  TcpChannelOpened(priv, ch);
  return 0;
}

void TcpMarkConnected(TcpChannel* ch) {
  ch->tcp_flags |= kTcpConnected;
  uint8_t init = kQxChStateInit;
  // Moves on from the init state alone; a channel already marked disconnected stays so.
  // kTcpConnected is set in either case, and TcpCloseChannel later uses it to decide whether a
  // loss is reported.
  ch->state.compare_exchange_strong(init, kQxChStateConnected);
  print_ep_ip(ch->ep, "%s ch %p,ep: %p for lwrk %u rwrk %u from init to connected.\n",
              tcp_ch::NameOf(TcpGetSockOps(ch->kind)), static_cast<void*>(ch), static_cast<void*>(ch->ep),
              ch->local_wrk, ch->remote_wrk);
}

int TcpBindAccepted(qx_ctx* ctx, TcpChannel* ch, const TcpFrameHdr_t* hdr, uint32_t peer_be) {
  // The index comes from the peer's frame, so it is checked before it is stored or used.
  if (hdr->src_worker >= kQxMaxWorkers) {
    return -1;
  }
  qx_ep* ep = TcpFindServerEp(ctx, hdr->ep_id, peer_be);
  if (ep == nullptr) {
    return -1;
  }
  // The worker, the endpoint and `primary` have to be set before PosixLbCacheUpdate, which picks
  // the group by them.
  ch->remote_wrk = hdr->src_worker;
  ch->ep = ep;
  ch->primary = hdr->primary != 0 ? 1 : 0;
  int ret = PosixLbCacheUpdate(ch, 1);
  if (ret != 0) {
    // Back to an unbound channel, so its close does not act on an endpoint it never joined.
    ch->ep = nullptr;
    return ret;
  }
  // Now that it is named, the handshake limit and the peer's count of unnamed connections no
  // longer apply to it.
  if (TcpWrkPriv_t* priv = tcp_ch::OwnerPriv(ctx, ch); priv != nullptr) {
    tcp_ch::LeaveUnnamed(priv, ch);
  }
  TcpPostChList(ctx, ch, 1);
  QX_LOG(kQxLogInfo, "%s sock ch %p belong to ep %p dev %p.\n", tcp_ch::NameOf(TcpGetSockOps(ch->kind)),
         static_cast<void*>(ch), static_cast<void*>(ep), static_cast<void*>(ch->dev));
  return 0;
}

qx_ep* TcpFindServerEp(qx_ctx* ctx, uint16_t ep_id, uint32_t peer_be) {
  // The port is guessable: only the endpoint's own peer may join it.
  return tcp_ch::FirstServerEp(ctx, [&](qx_ep* ep) {
    return std::atomic_ref<uint16_t>(ep->ep_id).load(std::memory_order_relaxed) == ep_id &&
           tcp_ch::PeerAllowed(ep, peer_be);
  });
}

// Adds a channel to, or removes it from, the group of its worker pair and sets the group's policy
// to match. It returns -2 without balancer state, -3 without a table or with an index out of
// range, and -4 when the device's row is full. Removing an absent channel returns 0.
int PosixLbCacheUpdate(TcpChannel* ch, int add) {
  qx_lb_ep* lb = ch->ep != nullptr ? qx_lb_of(ch->ep) : nullptr;
  if (lb == nullptr) {
    return -2;
  }
  qx_lb_tcp_table* t = (ch->primary != 0 ? lb->tcp : lb->secondary).load(std::memory_order_acquire);
  if (t == nullptr || ch->local_wrk >= kQxLbTcpDim || ch->remote_wrk >= kQxLbTcpDim) {
    return -3;
  }
  // One slot per pair: local worker 2 and remote worker 5 use slot 2 * kQxLbTcpDim + 5.
  std::atomic<void*>& slot = t->groups[ch->local_wrk * kQxLbTcpDim + ch->remote_wrk];
  auto* g = static_cast<TcpLbGroup_t*>(slot.load(std::memory_order_acquire));
  // Devices whose indexes differ by a multiple of kTcpGroupDevs share a row.
  int d = ch->dev != nullptr ? ch->dev->index % kTcpGroupDevs : 0;
  if (add != 0) {
    if (g == nullptr) {
      g = static_cast<TcpLbGroup_t*>(std::calloc(1, sizeof(TcpLbGroup_t)));
      if (g == nullptr) {
        return 0;
      }
      g->ch[d][0] = ch;
      g->count[d] = 1;
      g->dev_mask = 1u << d;
      g->ndev = 1;
      g->policy = 1;
      tcp_ch::RebuildDevList(g);
      // Stored after the group is filled, so a thread that loads the pointer does not see a
      // half-built one.
      slot.store(g, std::memory_order_release);
      return 0;
    }
    int k = 0;
    // Rows are kept without gaps, so the first null is the end of the row.
    while (k < kTcpGroupChannels && g->ch[d][k] != nullptr) {
      ++k;
    }
    if (k == kTcpGroupChannels) {
      return -4;
    }
    g->ch[d][k] = ch;
    g->count[d] = static_cast<uint16_t>(g->count[d] + 1);
    if ((g->dev_mask & (1u << d)) == 0) {
      g->dev_mask |= 1u << d;
      ++g->ndev;
    }
    g->policy = g->ndev > 1 ? 4 : 3;
  } else {
    if (g == nullptr) {
      return 0;
    }
    int k = 0;
    while (k < kTcpGroupChannels && g->ch[d][k] != ch) {
      ++k;
    }
    if (k == kTcpGroupChannels) {
      return 0;
    }
    // Closes the gap: A, B, C without B becomes A, C, null. PosixPickChannel indexes below count,
    // so a hole would hand it a null channel.
    for (; k + 1 < kTcpGroupChannels; ++k) {
      g->ch[d][k] = g->ch[d][k + 1];
    }
    g->ch[d][kTcpGroupChannels - 1] = nullptr;
    g->count[d] = static_cast<uint16_t>(g->count[d] - 1);
    if (g->count[d] == 0) {
      g->dev_mask &= ~(1u << d);
      --g->ndev;
    }
    // One device left still carries: 1 or 3 by its channels, 0 only
    // when none is left.
    if (g->ndev >= 2) {
      g->policy = 5;
    } else if (g->ndev == 1) {
      // The mask has one bit left, and its position is the device: binary 100 gives 2.
      int left = __builtin_ctz(g->dev_mask);
      g->policy = g->count[left] > 1 ? 3 : 1;
    } else {
      g->policy = 0;
    }
  }
  tcp_ch::RebuildDevList(g);
  return 0;
}

// The policy says how far to spread: 1 is a single channel, 3 rotates over one device's channels,
// 4 rotates over devices and then channels, and 5 uses the first device that has any. An empty
// group has policy 0 and gives null.
qx_channel* PosixPickChannel(void* group) {
  auto* g = static_cast<TcpLbGroup_t*>(group);
  if (g == nullptr) {
    return nullptr;
  }
  switch (g->policy) {
    case 1:
      return g->ch[g->dev_list[0]][0];
    case 2:
      if (g->ndev == 0) {
        return nullptr;
      }
      ++g->rr_dev;
      return g->ch[g->dev_list[g->rr_dev % g->ndev]][0];
    case 3: {
      uint16_t d = g->dev_list[0];
      // Guards the modulo below against a count of zero.
      if (g->count[d] == 0) {
        return nullptr;
      }
      ++g->rr[0];
      return g->ch[d][g->rr[0] % g->count[d]];
    }
    case 4: {
      if (g->ndev == 0) {
        return nullptr;
      }
      // With dev_list 0, 2 and rr_dev going from 4 to 5, p is 1 and the device is 2. With 3
      // channels there and rr[1] going from 6 to 7, the pick is ch[2][1].
      ++g->rr_dev;
      int p = g->rr_dev % g->ndev;
      uint16_t d = g->dev_list[p];
      if (g->count[d] == 0) {
        return nullptr;
      }
      // The cursor is indexed by list position here but by device number under policy 5; the
      // modulo keeps any value it holds in range.
      ++g->rr[p];
      return g->ch[d][g->rr[p] % g->count[d]];
    }
    case 5:
      // Starts from device 0 each time, so the lowest device with channels takes all the sends
      // until it has none.
      for (int d = 0; d < kTcpGroupDevs; ++d) {
        if (g->count[d] == 0) {
          continue;
        }
        if (g->count[d] == 1) {
          return g->ch[d][0];
        }
        ++g->rr[d];
        return g->ch[d][g->rr[d] % g->count[d]];
      }
      return nullptr;
    default:
      return nullptr;
  }
}

void* TcpCreateChannel(qx_ctx* ctx, qx_ep* ep, int domain, int primary, uint8_t kind, bool refuse_closing) {
  if (ctx == nullptr || ep == nullptr) {
    QX_LOG(kQxLogError, "Invalid entry parameter.<%p,%p>\n", static_cast<void*>(ctx), static_cast<void*>(ep));
    return nullptr;
  }
  sockaddr_in a{};
  // Both ends ask for the same port: the accepting side reads its peer's, the dialling side its
  // own. Stored as ep_id, it lets TcpFindServerEp match a frame to its endpoint.
  socklen_t len = sizeof(a);
  int ret = TcpServerSide(ep) ? ::getpeername(ep->fd, reinterpret_cast<sockaddr*>(&a), &len)
                              : ::getsockname(ep->fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (ret != 0) {
    QX_LOG(kQxLogError, "failed to get the ep %p ctrl conn source port.<ret=%d,errno=%d>\n", static_cast<void*>(ep),
           ret, errno);
    return nullptr;
  }
  std::atomic_ref<uint16_t>(ep->ep_id).store(ntohs(a.sin_port), std::memory_order_release);
  if (TcpServerSide(ep)) {
    // Nothing is dialled from this side; the endpoint itself is returned as a non-null sign of
    // success.
    return ep;  // the client makes the channels
  }
  if (refuse_closing && TcpEpClosing(ep)) {
    return nullptr;
  }
  for (int w = 0; w < ctx->worker_num; ++w) {
    auto* req = new (std::nothrow) TcpConnReq_t;
    if (req == nullptr) {
      QX_LOG(kQxLogError, "failed to alloc msg memory.\n");
      return nullptr;
    }
    req->ctx = ctx;
    req->ep = ep;
    req->local_wrk = static_cast<uint16_t>(w);
    req->domain = static_cast<uint8_t>(domain);
    req->primary = static_cast<uint8_t>(primary);
    req->kind = kind;
    // Passes the request on. The connects run later on worker w, so a non-null return does not
    // mean that any channel exists yet.
    tcp_ch::PostConnectAll(req);
  }
  return ep;
}

void TcpRunRetries(TcpWrkPriv_t* priv) {
  for (TcpLink* l = priv->retry_list.next; l != &priv->retry_list;) {
    auto* req = reinterpret_cast<TcpConnReq_t*>(l);
    l = l->next;
    // Reads the clock on few of the polls: were kTcpRetryPolls 100, the first 101 calls would skip
    // the entry and the next would check the time. The reset below starts the count again if it is
    // still too early.
    if (req->poll_count++ <= kTcpRetryPolls) {
      continue;
    }
    if (TcpMsSince(req->kind, req->conn_start) < kTcpReconnectMs) {
      req->poll_count = 0;
      continue;
    }
    // Off the list before the dial, as the request is deleted right after it. A retry whose
    // endpoint has died is dropped without a dial.
    TcpListUnlink(&req->link);
    const TcpSockOps* ops = tcp_ch::OpsOf(req);
    if (ops != nullptr && TcpEpAlive(req->ctx, req->ep)) {
      ops->connect(req->ctx, req->dev, req->ep, req->remote_wrk, req->local_wrk, req->retry, req->domain, req->primary);
    }
    delete req;
  }
}

// Runs on the channel's worker and returns true if this call did the closing. It leaves the group
// first so that no new send picks the channel, then settles what it carried, reconnects if it may,
// shuts the socket and hands the record over to be freed.
bool TcpCloseChannel(qx_ctx* ctx, TcpChannel* ch) {
  const TcpSockOps* ops = TcpGetSockOps(ch->kind);
  TcpWrkPriv_t* priv = tcp_ch::OwnerPriv(ctx, ch);
  uint8_t st = ch->state.load(std::memory_order_acquire);
  // Makes a repeated close harmless: a queued close, a destroy and a broken socket can all ask for
  // the same channel.
  if (st == kQxChStateDisconnected || st == kQxChStateClosed || (ch->tcp_flags & kTcpClosing) != 0 || priv == nullptr ||
      ops == nullptr) {
    return false;
  }
  qx_worker* worker = &ctx->workers[ch->local_wrk];
  ch->tcp_flags |= kTcpClosing;
  TcpListUnlink(&ch->pending.link);
  tcp_ch::SetState(ch, kQxChStateDisconnected);
  qx_ep* ep = ch->ep;
  bool may_reconnect = false;
  if (ep != nullptr) {
    may_reconnect = !TcpEpClosing(ep) && std::atomic_ref<uint8_t>(ch->destroyed).load(std::memory_order_relaxed) == 0;
    // A closing endpoint's groups still point at the channel too.
    if (TcpSocketOpen(ch) && (ch->tcp_flags & kTcpInLbCache) != 0) {
      PosixLbCacheUpdate(ch, 0);
      ch->tcp_flags &= static_cast<uint16_t>(~kTcpInLbCache);
    }
  }
  const bool was_connected = (ch->tcp_flags & kTcpConnected) != 0;
  TcpDrainChannel(ctx, worker, priv, ch);
  // Only the dialling side reconnects, and only while its endpoint is connected and the channel
  // was not destroyed on purpose.
  if (may_reconnect && ch->dev != nullptr && !TcpServerSide(ep) &&
      ep->state.load(std::memory_order_acquire) == kQxEpStateConnected) {
    // Not destroyed: its peer closed it, or it broke. Its sender learns that
    // the answers to what it carried will not come.
    if (was_connected) {
      // Before the sender hears it: a send that then finds no channel for
      // its worker is told to try again while this one dials back.
      ep->lost_us.store(std::max<uint64_t>(get_current_time(ctx), 1), std::memory_order_release);
      tcp_ch::TellChannelLost(ep, ch);
    }
    tcp_ch::Reconnect(ctx, priv, ch, ops);
  }
  // Tested before ops->shut, because the answer comes from the channel's socket fields.
  if (TcpSocketOpen(ch)) {
    priv->tcp_flow_cnt.fetch_sub(1, std::memory_order_relaxed);
  }
  // The channel may close unnamed or long after it was named. LeaveUnnamed handles both, and the
  // open count falls once either way.
  if (ch->accepted != 0) {
    tcp_ch::LeaveUnnamed(priv, ch);
    qx_count_accepted_channels(-1, 0, 0);
  }
  if (!TcpListEmpty(&ch->draining.link)) {
    tcp_ch::Drained(ctx, ch);  // what it carried gets no answer now
  }
  ops->shut(priv, ch);
  tcp_ch::LogClosed(ctx, ops, priv, ch, ep);
  // The free waits for a grace period; its list belongs to the connection
  // thread (an unbound channel has no endpoint to leave, the same way).
  TcpPostChList(ctx, ch, 0);
  return true;
}

int TcpDestroyChannel(qx_ctx* ctx, TcpChannel* ch) {
  uint8_t st = ch->state.load(std::memory_order_acquire);
  if (st == kQxChStateDisconnected || st == kQxChStateClosed) {
    return 0;
  }
  // Set before the close is posted or run, so TcpCloseChannel sees it and does not dial a
  // replacement.
  std::atomic_ref<uint8_t>(ch->destroyed).store(1, std::memory_order_relaxed);
  // A channel is closed by its own worker. The close runs here when this is that worker or when
  // the worker has not started; a queued close returns 1, one done here 0.
  if (TcpWorkerStarted(&ctx->workers[ch->local_wrk]) && get_wrk_idx() != ch->local_wrk) {
    return TcpPostClose(ctx, ch);
  }
  const TcpSockOps* ops = TcpGetSockOps(ch->kind);
  if (ops != nullptr && ops->close != nullptr) {
    ops->close(ctx, ch);
  }
  return 0;
}

int TcpPostClose(qx_ctx* ctx, TcpChannel* ch) {
  auto* req = new (std::nothrow) TcpConnReq_t;
  if (req == nullptr) {
    return kQxErrNoMemory;
  }
  req->ctx = ctx;
  req->ch = ch;
  req->kind = ch->kind;
  // Taken before the post, since the worker may run AsyncClose at once and drops a hold at its
  // end. If the post fails, it is dropped again below.
  TcpHoldForClose(ch);
  int ret = TcpPostThreadMsg(tcp_ch::OwnerPriv(ctx, ch), &tcp_ch::AsyncClose, req);
  if (ret != 1) {
    delete req;
    if (TcpDropCloseHold(ch)) {
      TcpDeleteChannel(ch);
    }
  }
  return ret;
}

// From a worker: runs on the connection thread, or here when the thread
// cannot take it (at exit).
void TcpPostChList(qx_ctx* ctx, TcpChannel* ch, uint8_t add) {
  if (ctx != nullptr && qx_post_call(ctx, &tcp_ch::ChAddOrDelList, ch, add) == 0) {
    return;
  }
  if (add != 0) {
    return;  // never listed; the close that follows frees it
  }
  // The deferred frees are the connection thread's: try again from the
  // owner's next batch (or at the context's exit).
  TcpWrkPriv_t* priv = tcp_ch::OwnerPriv(ctx, ch);
  // No worker owns the channel, so there is no list to park it on and the removal runs here.
  if (priv == nullptr) {
    tcp_ch::ChAddOrDelList(ch, 0);
    return;
  }
  // The list has no lock: it is the owning worker's, which walks it again in TcpRetryPendingFrees.
  ch->free_next = priv->free_pending;
  priv->free_pending = ch;
}

// The second parameter is there for qx_post_call. The atomic OR leaves the other flags as they are
// and may be repeated.
void TcpEnableEpCheckKeepalive(void* arg, uint8_t) {
  auto* ep = static_cast<qx_ep*>(arg);
  if (ep == nullptr) {
    QX_LOG(kQxLogError, "Invalid entry parameter.ep is null\n");
    return;
  }
  ep->flags.fetch_or(kQxEpKeepaliveCheck);
}

// Frees the record and its receive arrays without regard to holds, so callers must know that no
// queued message or deferred free still uses it.
void TcpDeleteChannel(TcpChannel* ch) {
  delete[] ch->rx_iov;
  delete[] ch->rx_iov_orig;
  ch->rx_iov = ch->rx_iov_orig = nullptr;
  delete ch;
}

}  // namespace zelbo::tolm::network::transport
