/*
 * Arms, cancels and fires a core's per-stream timers. A stream's ts_rto picks a wheel slot;
 * CheckRtmTimeout walks the slots up to the loop's clock and passes each due stream to HandleRTO,
 * which either gives the connection up or winds snd_nxt back and queues the stream for sending
 * again. The wheel and the TIME_WAIT list thread streams through the same timer_link, so a stream
 * may be in only one of them, while the idle list has its own timeout_link and can overlap either.
 * Index and flag fields in the stream record membership, and must change together with the links
 * and the counters.
 */
#include "network/ustk/tcp/timer.h"

#include <rte_lcore.h>
#include <rte_malloc.h>

#include <algorithm>

#include "network/ustk/base/log.h"
#include "network/ustk/config.h"
#include "network/ustk/tcp/tcp_engine.h"
#include "network/ustk/tcp/tcp_out.h"
#include "network/ustk/tcp/tcp_stream.h"
#include "network/ustk/tcp/tcp_util.h"

namespace zelbo::tolm::network::ustk {

// HandleRTO compares this after raising nrtx, so 7 allows seven repeated SYNs and the eighth
// expiry ends the attempt. From 16 upward it has no effect, since the TCP_MAX_RTX check comes
// first.
uint8_t tcp_max_syn_retry = 7;

namespace {

// Caps the exponential back-off at 128 times the base timeout.
constexpr uint8_t kMaxBackoffShift = 7;

// The slot of a timer `diff` ms after the wheel's current slot. A timer
// already due by the wheel's time goes into the current slot: it fires as
// soon as the wheel gets there rather than a revolution later (or never).
uint32_t SlotFor(const rto_hashstore* store, int32_t diff) {
  if (diff < 0) diff = 0;
  // 2999 is the largest distance that fits: 3000 would wrap round to the current slot and fire at
  // once. With rto_now_idx 2900, a timer 250 ms away lands in slot (2900 + 250) % 3000 = 150.
  if (static_cast<uint32_t>(diff) >= kRtoWheelSlots) return kRtoOverflowSlot;
  return (store->rto_now_idx + static_cast<uint32_t>(diff)) % kRtoWheelSlots;
}

// Leaves rto_list_cnt alone, so that RearrangeOverflow can move a stream between slots without
// changing the count. The caller must have unlinked the stream first.
void InsertRTO(ustk_manager* ustk, tcp_stream* stream, uint32_t slot) {
  TAILQ_INSERT_TAIL(&ustk->rto_store->rto_list[slot], stream, send_vars->timer_link);
  stream->on_rto_idx = static_cast<int16_t>(slot);
}

// Timers of the overflow slot now less than a revolution away go into it.
void RearrangeOverflow(ustk_manager* ustk) {
  rto_hashstore* store = ustk->rto_store;
  tcp_stream_list* overflow = &store->rto_list[kRtoOverflowSlot];
  tcp_stream* next = nullptr;
  for (tcp_stream* s = TAILQ_FIRST(overflow); s != nullptr; s = next) {
    // Read before the move, because InsertRTO rewrites timer_link and the walk would otherwise
    // continue in the new slot.
    next = TAILQ_NEXT(s, send_vars->timer_link);
    const auto diff = static_cast<int32_t>(s->send_vars->ts_rto - store->rto_now_ts);
    if (diff >= static_cast<int32_t>(kRtoWheelSlots)) continue;
    TAILQ_REMOVE(overflow, s, send_vars->timer_link);
    InsertRTO(ustk, s, SlotFor(store, diff));
  }
}

void Closed(tcp_stream* stream, uint8_t reason) {
  CloseStream(stream, TCP_ST_CLOSED, reason);
  USTK_LOG_FLAG(USTK_LOG_STATE, kUstkLogInfo, "stream: %u:%u: TCP_ST_CLOSED\n", StreamIdHi(stream), StreamIdLo(stream));
}

}  // namespace

rto_hashstore* InitRTOHashstore() {
  auto* store = static_cast<rto_hashstore*>(
      rte_zmalloc_socket("rto", sizeof(rto_hashstore), 0, static_cast<int>(rte_socket_id())));
  if (store == nullptr) {
    USTK_LOG(kUstkLogError, "calloc: InitHashStore");
    return nullptr;
  }
  // Zeroed heads are not valid empty lists: a tail insert writes through the head's last pointer,
  // which must point at the head itself. The loop covers the overflow slot too.
  for (tcp_stream_list& list : store->rto_list) TAILQ_INIT(&list);
  return store;
}

void DestroyRTOHashstore(rto_hashstore* store) { rte_free(store); }

void AddtoRTOList(ustk_manager* ustk, tcp_stream* stream) {
  rto_hashstore* store = ustk->rto_store;
  stream_send_vars* sv = stream->send_vars;
  // An empty wheel is not advanced, so its time may be far behind. Restarting it at the first
  // timer's expiry puts that timer in slot 0 and spares CheckRtmTimeout from stepping through the
  // idle time.
  if (ustk->rto_list_cnt == 0) {
    store->rto_now_idx = 0;
    store->rto_now_ts = sv->ts_rto;
  }
  if (stream->on_rto_idx >= 0) return;
  if (stream->on_timewait_list) {
    USTK_LOG(kUstkLogError, "Stream %u:%u: cannot be in both rto and timewait list.\n", StreamIdHi(stream),
             StreamIdLo(stream));
    return;
  }
  InsertRTO(ustk, stream, SlotFor(store, static_cast<int32_t>(sv->ts_rto - store->rto_now_ts)));
  ++ustk->rto_list_cnt;
}

void RemoveFromRTOList(ustk_manager* ustk, tcp_stream* stream) {
  if (stream->on_rto_idx < 0 || ustk->rto_store == nullptr) return;
  TAILQ_REMOVE(&ustk->rto_store->rto_list[stream->on_rto_idx], stream, send_vars->timer_link);
  stream->on_rto_idx = -1;
  // A persist timer sits in the same wheel, so cancelling the entry must clear its mark too;
  // otherwise the next retransmission timer would be taken for a persist timer.
  stream->send_vars->persist_armed = 0;
  --ustk->rto_list_cnt;
}

void UpdateRetransmissionTimer(ustk_manager* ustk, tcp_stream* stream, uint32_t cur_ts) {
  stream_send_vars* sv = stream->send_vars;
  sv->nrtx = 0;
  // Has to come before the re-arm, as AddtoRTOList ignores a stream that is already in the wheel
  // and the old expiry would stay.
  RemoveFromRTOList(ustk, stream);
  if (SeqGt(stream->snd_nxt, sv->snd_una)) {
    sv->ts_rto = cur_ts + sv->rto;
    AddtoRTOList(ustk, stream);
  }
}

void AddtoTimewaitList(ustk_manager* ustk, tcp_stream* stream, uint32_t cur_ts) {
  stream->recv_vars->ts_tw_expire = cur_ts + static_cast<uint32_t>(CONFIG.tcp_timewait);
  if (stream->on_timewait_list) {
    // Moving the refreshed stream to the tail keeps the list ordered by expiry, which lets
    // CheckTimewaitExpire stop at the first stream not yet due.
    TAILQ_REMOVE(&ustk->timewait_list, stream, send_vars->timer_link);
    TAILQ_INSERT_TAIL(&ustk->timewait_list, stream, send_vars->timer_link);
    return;
  }
  if (stream->on_rto_idx >= 0) {
    USTK_LOG(kUstkLogError, "Stream %u:%u: cannot be in both timewait and rto list.\n", StreamIdHi(stream),
             StreamIdLo(stream));
    // Linking the stream here while a wheel slot still holds it would overwrite timer_link and
    // corrupt that slot's list.
    RemoveFromRTOList(ustk, stream);
  }
  TAILQ_INSERT_TAIL(&ustk->timewait_list, stream, send_vars->timer_link);
  stream->on_timewait_list = 1;
  ++ustk->timewait_list_cnt;
}

void RemoveFromTimewaitList(ustk_manager* ustk, tcp_stream* stream) {
  if (!stream->on_timewait_list) return;
  TAILQ_REMOVE(&ustk->timewait_list, stream, send_vars->timer_link);
  stream->on_timewait_list = 0;
  --ustk->timewait_list_cnt;
}

void AddtoTimeoutList(ustk_manager* ustk, tcp_stream* stream) {
  if (CONFIG.tcp_timeout <= 0 || stream->on_timeout_list) return;
  TAILQ_INSERT_TAIL(&ustk->timeout_list, stream, send_vars->timeout_link);
  stream->on_timeout_list = 1;
  ++ustk->timeout_list_cnt;
}

void UpdateTimeoutList(ustk_manager* ustk, tcp_stream* stream) {
  if (CONFIG.tcp_timeout <= 0 || !stream->on_timeout_list) return;
  // The tail is the most recently active end. CheckConnectionTimeout relies on this order, so the
  // move belongs with each advance of last_active_ts.
  TAILQ_REMOVE(&ustk->timeout_list, stream, send_vars->timeout_link);
  TAILQ_INSERT_TAIL(&ustk->timeout_list, stream, send_vars->timeout_link);
}

void RemoveFromTimeoutList(ustk_manager* ustk, tcp_stream* stream) {
  if (!stream->on_timeout_list) return;
  TAILQ_REMOVE(&ustk->timeout_list, stream, send_vars->timeout_link);
  stream->on_timeout_list = 0;
  --ustk->timeout_list_cnt;
}

void CheckRtmTimeout(ustk_manager* ustk, uint32_t cur_ts, int thresh) {
  ++ustk->rto_check_cnt;
  if (ustk->rto_list_cnt == 0) return;
  rto_hashstore* store = ustk->rto_store;
  int cnt = 0;
  // Several slots may be worked off in one call when the loop is late. The signed comparison keeps
  // this right when the millisecond clock wraps.
  while (ustk->rto_list_cnt != 0 && SeqGeq(cur_ts, store->rto_now_ts)) {
    tcp_stream_list* slot = &store->rto_list[store->rto_now_idx];
    while (tcp_stream* s = TAILQ_FIRST(slot)) {
      // Returns before unlinking the stream and before the wheel advances, so the next call
      // resumes with this same stream and slot.
      if (++cnt > thresh) return;
      USTK_LOG_FLAG(
          USTK_LOG_ROUND, kUstkLogInfo,
          "Inside rto list. cnt: %u, stream: %u:%u,time: %d; rto_now_ts:%u; snd_nxt:%u,snd_una:%u;rcv_nxt:%u\n", cnt,
          StreamIdHi(s), StreamIdLo(s), static_cast<int>(cur_ts - store->rto_now_ts), store->rto_now_ts, s->snd_nxt,
          s->send_vars->snd_una, s->rcv_nxt);
      TAILQ_REMOVE(slot, s, send_vars->timer_link);
      if (s->on_rto_idx < 0) {
        USTK_LOG(kUstkLogError, "stream: %u:%u: not on rto list.\n", StreamIdHi(s), StreamIdLo(s));
        continue;
      }
      // The stream is fully off the wheel before any handler runs: HandleRTO may destroy it, and a
      // later arming must not find it still marked as armed.
      s->on_rto_idx = -1;
      --ustk->rto_list_cnt;
      // A persist expiry skips HandleRTO, so it neither counts towards nrtx nor shrinks the
      // congestion window.
      if (s->send_vars->persist_armed) {
        // The persist timer: the data writer looks at the window again
        // and probes it if it is still shut.
        s->send_vars->persist_armed = 0;
        if (s->close_reason == NOT_CLOSED) WakeFromWindowWait(ustk, s);
        continue;
      }
      if (s->close_reason == NOT_CLOSED) HandleRTO(ustk, cur_ts, s);
    }
    store->rto_now_idx = (store->rto_now_idx + 1) % kRtoWheelSlots;
    ++store->rto_now_ts;
    // Checking every 1000 slots is often enough: a timer left behind was at least 3000 ms away, so
    // it is still at least 2000 ms away at the next check. One 4750 ms ahead of slot 0 has 3750
    // left at index 1000 and stays, then 2750 at index 2000 and moves to slot 1750.
    if (store->rto_now_idx % 1000 == 0) RearrangeOverflow(ustk);
  }
}

void HandleRTO(ustk_manager* ustk, uint32_t cur_ts, tcp_stream* stream) {
  stream_send_vars* sv = stream->send_vars;
  const stream_recv_vars* rv = stream->recv_vars;
  // nrtx counts the retransmissions already made, so sixteen are sent and the seventeenth expiry
  // gives up.
  if (sv->nrtx >= TCP_MAX_RTX) {
    USTK_LOG(kUstkLogNotice,
             "stream<state:%u,sock:%p>:%u:%u retransmission retries %u exceed TCP_MAX_RTX<16>, stream will be set "
             "closed or send error event.rto:%ums. no ack len:%u\n",
             stream->state, static_cast<void*>(stream->socket), StreamIdHi(stream), StreamIdLo(stream), sv->nrtx,
             sv->rto, stream->snd_nxt - sv->snd_una);
    if (stream->state < TCP_ST_ESTABLISHED && stream->socket != nullptr) {
      // The connection failed: its socket learns it and closes the stream,
      // which must live until then.
      Closed(stream, CONN_FAIL);
      RaiseErrorEvent(ustk, stream);
    } else if (stream->state < TCP_ST_ESTABLISHED) {
      Closed(stream, CONN_FAIL);
      DestroyTCPStream(ustk, stream);
    } else if (stream->socket != nullptr) {
      // An established stream keeps its state here and only the error is raised. Its timer is
      // already off the wheel and is not armed again on this path.
      RaiseErrorEvent(ustk, stream);
    } else {
      Closed(stream, CONN_LOST);
      DestroyTCPStream(ustk, stream);
    }
    return;
  }
  ++sv->nrtx;
  sv->max_nrtx = std::max(sv->max_nrtx, sv->nrtx);

  if (stream->state >= TCP_ST_ESTABLISHED) {
    // Computed afresh from the RTT estimate, not by doubling the previous rto. With srtt 800 and
    // rttvar 50 the base is 150, giving 300 at the first expiry and 19200 from the seventh on.
    // Without a sample the result is 0 and the old rto stays.
    const uint32_t rto = (rv->srtt / 8 + rv->rttvar) << std::min(sv->nrtx, kMaxBackoffShift);
    if (rto != 0) sv->rto = rto;
  } else if (stream->state == TCP_ST_SYN_SENT || stream->state == TCP_ST_SYN_RCVD) {
    // From 1000 ms, six doublings reach 64000; later expiries keep that value.
    if (sv->nrtx <= 6) sv->rto <<= 1;
  }
  // Half of what could be in flight, but at least two segments: with cwnd 14600, peer_wnd 8000 and
  // mss 1460 this gives 4000. It must be worked out before cwnd drops to one segment.
  sv->ssthresh = std::max(std::min(sv->cwnd, sv->peer_wnd) / 2, 2u * sv->mss);
  sv->cwnd = sv->mss;

  switch (stream->state) {
    case TCP_ST_SYN_SENT:
      if (sv->nrtx > tcp_max_syn_retry) {
        USTK_LOG(kUstkLogNotice,
                 "stream: %u:%u: SYN retries<%u> exceed maximum retries<%u>,stream will be set closed.\n",
                 StreamIdHi(stream), StreamIdLo(stream), sv->nrtx, tcp_max_syn_retry);
        EndStream(ustk, stream, CONN_FAIL);
        return;
      }
      stream->snd_nxt = sv->snd_una;
      AddtoControlList(ustk, stream, cur_ts);
      break;
    case TCP_ST_SYN_RCVD:
      if (stream->have_reset) {
        EndStream(ustk, stream, RESET);
        return;
      }
      stream->snd_nxt = sv->snd_una;
      AddtoControlList(ustk, stream, cur_ts);
      break;
    case TCP_ST_ESTABLISHED:
    case TCP_ST_CLOSE_WAIT:
      stream->snd_nxt = sv->snd_una;
      AddtoSendList(ustk, stream, cur_ts);
      break;
    case TCP_ST_FIN_WAIT_1:
    case TCP_ST_CLOSING:
    case TCP_ST_LAST_ACK:
      stream->snd_nxt = sv->snd_una;
      if (sv->fss == 0) USTK_LOG(kUstkLogError, "Stream %u:%u: fss not set.\n", StreamIdHi(stream), StreamIdLo(stream));
      // fss is the FIN's sequence number. With snd_una 1000 and fss 1100, 100 bytes are still
      // unacknowledged and go first; once snd_una is 1100 only the FIN is left to repeat.
      if (SeqLt(stream->snd_nxt, sv->fss)) {
        // The data first; the FIN follows once it has gone.
        RemoveFromControlList(ustk, stream);
        stream->control_wait = 1;
        AddtoSendList(ustk, stream, cur_ts);
      } else {
        AddtoControlList(ustk, stream, cur_ts);
      }
      break;
    default:
      USTK_LOG(kUstkLogError, "stream: %u:%u: not implemented state! state: %s, rto: %u\n", StreamIdHi(stream),
               StreamIdLo(stream), TCPStateToString(stream), sv->rto);
      break;
  }
}

void CheckTimewaitExpire(ustk_manager* ustk, uint32_t cur_ts, int thresh) {
  ++ustk->timewait_check_cnt;
  int cnt = 0;
  tcp_stream* next = nullptr;
  for (tcp_stream* s = TAILQ_FIRST(&ustk->timewait_list); s != nullptr && cnt < thresh; s = next, ++cnt) {
    // Fetched first because the stream may be destroyed below.
    next = TAILQ_NEXT(s, send_vars->timer_link);
    if (!s->on_timewait_list) {
      USTK_LOG(kUstkLogError, "stream: %u:%u: not on timewait list.\n", StreamIdHi(s), StreamIdLo(s));
      continue;
    }
    if (SeqLt(cur_ts, s->recv_vars->ts_tw_expire)) break;
    // Its last ACK has not gone yet.
    if (s->send_vars->on_control_list) continue;
    RemoveFromTimewaitList(ustk, s);
    Closed(s, CLOSE);
    DestroyTCPStream(ustk, s);
  }
}

void CheckConnectionTimeout(ustk_manager* ustk, uint32_t cur_ts, int thresh) {
  ++ustk->timeout_check_cnt;
  int cnt = 0;
  tcp_stream* next = nullptr;
  for (tcp_stream* s = TAILQ_FIRST(&ustk->timeout_list); s != nullptr && cnt < thresh; s = next, ++cnt) {
    next = TAILQ_NEXT(s, send_vars->timeout_link);
    // With tcp_timeout 5000, a stream idle for 4999 ms ends the scan and one idle for 5000 ms is
    // closed. Streams further on were active later, so none of them can be due.
    if (static_cast<int32_t>(cur_ts - s->last_active_ts) < CONFIG.tcp_timeout) break;
    RemoveFromTimeoutList(ustk, s);
    EndStream(ustk, s, TIMEDOUT);
  }
}

}  // namespace zelbo::tolm::network::ustk
