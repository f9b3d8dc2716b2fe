/*
 * Takes a received TCP segment through header and checksum checks, finds its stream, and runs the
 * handler for the stream's state. A segment without a stream either opens one for a listener, is
 * answered with a RST, or is dropped. From ESTABLISHED on, a segment must first pass the SYN,
 * timestamp, sequence and ACK checks before it may touch the stream. Handlers deliver payload
 * through ProcessTCPPayload and acknowledgements through ProcessACK, and mostly answer by putting
 * the stream on a control or ACK list that is written later. Some paths destroy the stream, after
 * which the caller must return without using it.
 */
#include "network/ustk/tcp/tcp_in.h"

#include <arpa/inet.h>
#include <rte_ip.h>
#include <rte_mbuf.h>
#include <sys/epoll.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "network/ustk/base/log.h"
#include "network/ustk/config.h"
#include "network/ustk/device/io_module.h"
#include "network/ustk/memory_mgt.h"
#include "network/ustk/tcp/flow.h"
#include "network/ustk/tcp/tcp_engine.h"
#include "network/ustk/tcp/tcp_out.h"
#include "network/ustk/tcp/tcp_stream.h"
#include "network/ustk/tcp/tcp_stream_queue.h"
#include "network/ustk/tcp/tcp_util.h"
#include "network/ustk/tcp/tcp_zc_buffer.h"
#include "network/ustk/tcp/timer.h"

namespace zelbo::tolm::network::ustk {

// Doubles as a marker: CwndAtEstablished compares the window with it to see whether the handshake
// left the window untouched.
uint8_t tcp_init_cwnd = 1;

namespace {

constexpr int kEpollQueueStack = 2;

// What a segment says, host order.
struct Segment {
  const uint8_t* th;
  uint16_t sport;  // network order
  uint16_t dport;  // network order
  uint32_t seq;
  uint32_t ack_seq;
  uint16_t window;
  uint8_t flags;
  // Payload and options point into the received packet and own nothing, so they are good only as
  // long as its buffer is.
  uint8_t* payload;
  int payload_len;
  const uint8_t* opts;
  int opt_len;

  bool Has(uint8_t f) const { return (flags & f) != 0; }
};

// Copies the bytes instead of casting the pointer, as a header field need not be aligned in the
// packet.
uint32_t Rd32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return ntohl(v);
}
uint16_t Rd16(const uint8_t* p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return ntohs(v);
}

// The text is used as a log format and must take exactly the two unsigned halves of the stream's
// id.
void SetState(tcp_stream* s, uint8_t state, const char* text) {
  SetStreamState(s, state);
  USTK_LOG_FLAG(USTK_LOG_STATE, kUstkLogInfo, text, StreamIdHi(s), StreamIdLo(s));
}

void SetClosed(tcp_stream* s, uint8_t reason) {
  CloseStream(s, TCP_ST_CLOSED, reason);
  USTK_LOG_FLAG(USTK_LOG_STATE, kUstkLogInfo, "stream: %u:%u: TCP_ST_CLOSED\n", StreamIdHi(s), StreamIdLo(s));
}

// Does nothing, silently, if the listener has no socket, the socket did not ask for EPOLLIN, or
// its epoll id lies outside the map. The bound is checked before the map is indexed.
void RaiseListenerEvent(ustk_manager* ustk, stack_listener* listener) {
  stack_socket* sock = listener->socket;
  if (sock == nullptr || (sock->registered_events & EPOLLIN) == 0) return;
  if (sock->epoll_id < 0 || ustk->epoll_map == nullptr || sock->epoll_id >= CONFIG.max_concurrency) return;
  ustk_epoll* ep = ustk->epoll_map[sock->epoll_id];
  if (ep != nullptr) AddEpollEvent(ep, kEpollQueueStack, sock, EPOLLIN);
}

// The reset replies to segments without a stream leave here.
void ReplyStandalone(ustk_manager* ustk, uint32_t cur_ts, const rte_ipv4_hdr* iph, const Segment& seg, uint32_t seq,
                     uint32_t ack_seq, uint8_t flags) {
  // The packet's destination becomes the source of the reply and the other way round. Addresses
  // and ports stay in network order throughout.
  SendTCPPacketStandalone(ustk, iph->dst_addr, seg.dport, iph->src_addr, seg.sport, seq, ack_seq, 0, flags, nullptr, 0,
                          cur_ts, 0);
}

tcp_stream* HandlePassiveOpen(ustk_manager* ustk, uint32_t cur_ts, const rte_mbuf* pkt, const rte_ipv4_hdr* iph,
                              const Segment& seg) {
  tcp_stream* s = CreateTCPStream(ustk, nullptr, 0, iph->dst_addr, seg.dport, iph->src_addr, seg.sport);
  if (s == nullptr) return nullptr;
  stream_send_vars* sv = s->send_vars;
  stream_recv_vars* rv = s->recv_vars;
  rv->irs = seg.seq;
  sv->peer_wnd = seg.window;
  // The SYN's own number is not counted yet; HandleListen steps over it. Until then rcv_nxt equals
  // irs.
  s->rcv_nxt = rv->irs;
  sv->cwnd = tcp_init_cwnd;
  // Malformed options are counted but do not stop the opening.
  if (ParseTCPOptions(s, cur_ts, seg.opts, seg.opt_len) != 0) ++ustk->invalid_tcp_opt;
  s->tx_queue = ustk->thread_ctx != nullptr ? ustk_hash_queue(ustk->thread_ctx, pkt->hash.rss) : 0;
  USTK_LOG(kUstkLogNotice, "NEW stream: %u:%u: (STATE: %d), (QUEUE: %d)\n", StreamIdHi(s), StreamIdLo(s), s->state,
           s->tx_queue);
  return s;
}

// A segment for which no stream exists.
void HandleNoStream(ustk_manager* ustk, uint32_t cur_ts, const rte_mbuf* pkt, const rte_ipv4_hdr* iph,
                    const Segment& seg, tcp_stream** opened) {
  *opened = nullptr;
  // Only a SYN without ACK and RST may open a stream. A listener bound to address 0 accepts it if
  // the destination is one of the local addresses; otherwise the addresses must match.
  if (seg.Has(TCP_FLAG_SYN) && !seg.Has(TCP_FLAG_ACK) && !seg.Has(TCP_FLAG_RST)) {
    const listener_key key{iph->dst_addr, seg.dport};
    stack_listener* listener = ustk->listeners != nullptr ? wytcp_flow_lookup_listener(ustk, &key) : nullptr;
    const bool accepted =
        listener != nullptr && listener->sport == seg.dport &&
        (listener->saddr == iph->dst_addr || (listener->saddr == 0 && UstkIsLocalAddress(iph->dst_addr)));
    if (accepted) {
      *opened = HandlePassiveOpen(ustk, cur_ts, pkt, iph, seg);
      if (*opened != nullptr) return;
      USTK_LOG(kUstkLogError, "INFO: Could not allocate tcp_stream!\n");
      USTK_LOG(kUstkLogError, "Not available space in flow pool.\n");
    } else {
      USTK_LOG(kUstkLogWarning, "Refusing SYN packet.\n");
    }
    // A SYN takes one sequence number, so the reply acknowledges one past the payload: seq 1000
    // without payload is answered with 1001. The same reply goes out if the listener exists but no
    // stream could be allocated.
    ReplyStandalone(ustk, cur_ts, iph, seg, 0, seg.seq + static_cast<uint32_t>(seg.payload_len) + 1,
                    TCP_FLAG_RST | TCP_FLAG_ACK);
  } else if (seg.Has(TCP_FLAG_RST)) {
    // Never answered.
  } else if (seg.Has(TCP_FLAG_ACK)) {
    // A RST answering an ACK takes that ACK's number as its sequence, which is the number the
    // sender expects next.
    ReplyStandalone(ustk, cur_ts, iph, seg, seg.ack_seq, 0, TCP_FLAG_RST);
  } else {
    ReplyStandalone(ustk, cur_ts, iph, seg, 0, seg.seq + static_cast<uint32_t>(seg.payload_len),
                    TCP_FLAG_RST | TCP_FLAG_ACK);
  }
  const thread_context* ctx = ustk->thread_ctx;
  char dip[INET_ADDRSTRLEN] = "";
  char sip[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &iph->dst_addr, dip, sizeof(dip));
  inet_ntop(AF_INET, &iph->src_addr, sip, sizeof(sip));
  // Reached by each segment that opened no stream, a bare RST among them, and not just by a failed
  // SYN.
  USTK_LOG(kUstkLogError, "new stream create failed.<cpu:%d,q:%p; dip:%s:%d,sip:%s:%d>\n",
           ctx != nullptr ? ctx->cpu : -1, ctx != nullptr ? static_cast<const void*>(ctx->queues) : nullptr, dip,
           ntohs(seg.dport), sip, ntohs(seg.sport));
}

// An in-window RST that is not at rcv_nxt may come from a blind sender: the
// peer gets an ACK telling the exact sequence instead, at most
// A window of log lines shared by every core: `per_second` lines a second
// of the stack's clock, the rest left out and counted.
struct LineWindow {
  // Zero means that no window has started yet, which is why a clock reading of 0 is stored as 1.
  std::atomic<uint32_t> start_ms{0};
  std::atomic<uint32_t> used{0};
  std::atomic<uint32_t> left_out{0};
};

// 0: leave the line out; else 1 + the lines left out since the last one.
uint32_t TakeLine(LineWindow* w, uint32_t now_ms, uint32_t per_second) {
  uint32_t start = w->start_ms.load(std::memory_order_relaxed);
  // The signed difference stays right when the 32-bit clock wraps round.
  const int32_t since = static_cast<int32_t>(now_ms - start);
  // A clock more than a second behind the window's start has been set back.
  if ((since >= 1000 || since <= -1000 || start == 0) &&
      w->start_ms.compare_exchange_strong(start, now_ms == 0 ? 1 : now_ms, std::memory_order_relaxed)) {
    // Of several cores that see the window expire, the one whose exchange succeeds resets the
    // count; the others simply go on counting.
    w->used.store(0, std::memory_order_relaxed);
  }
  // The value before the addition is compared: with a limit of 5, the calls that see 0 to 4 pass
  // and the sixth is left out.
  if (w->used.fetch_add(1, std::memory_order_relaxed) >= per_second) {
    w->left_out.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  // Swapping in zero reports each omitted line once. The added 1 keeps the result apart from a
  // refusal: after 7 omissions it is 8, and the caller prints 7.
  return 1 + w->left_out.exchange(0, std::memory_order_relaxed);
}

LineWindow g_weird_syn_lines;

// kChallengeAckLimit a second per core.
void ChallengeAck(ustk_manager* ustk, tcp_stream* s, uint32_t cur_ts) {
  // Both counters include the ACKs that the limit then holds back, so they can exceed the number
  // sent.
  ++ustk->challenge_acks;
  ++s->challenge_acks;
  // A timestamp of 0 stands for a window not yet started. The limit's state belongs to the core,
  // so all its streams share one allowance.
  if (static_cast<int32_t>(cur_ts - ustk->challenge_ack_ts) >= 1000 || ustk->challenge_ack_ts == 0) {
    ustk->challenge_ack_ts = cur_ts;
    ustk->challenge_ack_cnt = 0;
  }
  if (ustk->challenge_ack_cnt >= kChallengeAckLimit) return;
  ++ustk->challenge_ack_cnt;
  SendTCPPacket(ustk, s, cur_ts, TCP_FLAG_ACK, nullptr, 0);
}

void NotifyConnectionReset(ustk_manager* ustk, tcp_stream* s) {
  USTK_LOG(kUstkLogError, "stream: %u:%u: Notifying connection reset.\n", StreamIdHi(s), StreamIdLo(s));
  CloseStream(s, TCP_ST_CLOSED, RESET);
  RaiseCloseEvent(ustk, s);
}

// A RST of a stream past SYN_SENT, at rcv_nxt. True when processing ends.
bool HandleRst(ustk_manager* ustk, tcp_stream* s, const Segment& seg) {
  // Remembered for the socket's later close or reset request, which then destroys the stream
  // instead of starting a closing exchange.
  s->have_reset = 1;
  switch (s->state) {
    case TCP_ST_SYN_RCVD:
      // A stream with a socket (an active open that met the peer's SYN)
      // lives until the socket's close.
      if (seg.ack_seq == s->snd_nxt) EndStream(ustk, s, RESET);
      return true;
    case TCP_ST_FIN_WAIT_1:
    case TCP_ST_FIN_WAIT_2:
    case TCP_ST_CLOSING:
    case TCP_ST_LAST_ACK:
    case TCP_ST_TIME_WAIT:
      // In these states the local side has already closed and nobody else will free the stream. It
      // is gone after this, so the true result must make the caller return at once.
      CloseStream(s, TCP_ST_CLOSED, CLOSE);
      DestroyTCPStream(ustk, s);
      return true;
    case TCP_ST_ESTABLISHED:
    case TCP_ST_CLOSE_WAIT:
      // The application still holds this stream, so it is closed and reported but not destroyed.
      NotifyConnectionReset(ustk, s);
      return true;
    default:
      return false;
  }
}

void CwndAtEstablished(tcp_stream* s) {
  stream_send_vars* sv = s->send_vars;
  // A window still at its initial value becomes two segments. If anything changed it during the
  // handshake, the connection starts with one.
  sv->cwnd = sv->cwnd == tcp_init_cwnd ? 2u * sv->mss : sv->mss;
}

// Serves both the first SYN and a repeat of it in SYN_RCVD. The state check keeps the repeat from
// advancing rcv_nxt a second time, while the control list gets the stream in both cases, so the
// answer goes out again.
void HandleListen(ustk_manager* ustk, uint32_t cur_ts, tcp_stream* s, const Segment& seg) {
  if (!seg.Has(TCP_FLAG_SYN)) {
    USTK_LOG(kUstkLogError, "stream: %u:%u (TCP_ST_LISTEN): Packet without SYN.\n", StreamIdHi(s), StreamIdLo(s));
    return;
  }
  if (s->state == TCP_ST_LISTEN) ++s->rcv_nxt;
  SetState(s, TCP_ST_SYN_RCVD, "stream: %u:%u: TCP_ST_SYN_RCVD\n");
  AddtoControlList(ustk, s, cur_ts);
}

void HandleSynSent(ustk_manager* ustk, uint32_t cur_ts, tcp_stream* s, const rte_ipv4_hdr* iph, const Segment& seg) {
  stream_send_vars* sv = s->send_vars;
  stream_recv_vars* rv = s->recv_vars;
  if (seg.Has(TCP_FLAG_ACK)) {
    // The ACK must lie above iss and not beyond snd_nxt. With iss 1000 and snd_nxt 1001, only 1001
    // will do; anything else draws a RST, unless the segment is itself one.
    if (!SeqGt(seg.ack_seq, sv->iss) || SeqGt(seg.ack_seq, s->snd_nxt)) {
      if (!seg.Has(TCP_FLAG_RST)) ReplyStandalone(ustk, cur_ts, iph, seg, seg.ack_seq, 0, TCP_FLAG_RST);
      return;
    }
    // Having passed the range check, this RST acknowledges our SYN and so counts as the peer's
    // refusal of the connection.
    if (seg.Has(TCP_FLAG_RST)) {
      ++sv->snd_una;
      EndStream(ustk, s, RESET, TCP_ST_CLOSE_WAIT);
      return;
    }
    if (!seg.Has(TCP_FLAG_SYN)) return;
    ++sv->snd_una;
    rv->irs = seg.seq;
    s->snd_nxt = seg.ack_seq;
    sv->peer_wnd = seg.window;
    // One below the peer's first number makes any segment from irs on count as newer, so the first
    // window it brings is taken.
    rv->snd_wl1 = rv->irs - 1;
    // The window record starts at this ACK, whatever half of the sequence
    // space the ISS lies in.
    rv->snd_wl2 = seg.ack_seq;
    s->rcv_nxt = rv->irs + 1;
    rv->last_ack_seq = seg.ack_seq;
    // The options come before the two window settings below, which are multiples of sv->mss.
    if (ParseTCPOptions(s, cur_ts, seg.opts, seg.opt_len) != 0) ++ustk->invalid_tcp_opt;
    CwndAtEstablished(s);
    sv->ssthresh = 10u * sv->mss;
    UpdateRetransmissionTimer(ustk, s, cur_ts);
    sv->nrtx = 0;
    RemoveFromRTOList(ustk, s);
    SetState(s, TCP_ST_ESTABLISHED, "stream: %u:%u: TCP_ST_ESTABLISHED\n");
    // Without a socket nobody could use or close the connection. The peer gets a RST and the
    // stream is destroyed, so nothing may follow that branch except the return.
    if (s->socket != nullptr) {
      RaiseWriteEvent(ustk, s);
      AddtoControlList(ustk, s, cur_ts);
      AddtoTimeoutList(ustk, s);
    } else {
      USTK_LOG_FLAG(USTK_LOG_STATE, kUstkLogInfo, "stream: %u:%u: ESTABLISHED, but no socket\n", StreamIdHi(s),
                    StreamIdLo(s));
      ReplyStandalone(ustk, cur_ts, iph, seg, 0, seg.seq + static_cast<uint32_t>(seg.payload_len) + 1,
                      TCP_FLAG_RST | TCP_FLAG_ACK);
      s->close_reason = CLOSE;
      DestroyTCPStream(ustk, s);
    }
    return;
  }
  // Without an ACK, a RST gives no proof that it answers our SYN, so it is ignored; only a SYN
  // goes on from here.
  if (seg.Has(TCP_FLAG_RST) || !seg.Has(TCP_FLAG_SYN)) return;
  // Simultaneous open.
  sv->peer_wnd = seg.window;
  SetState(s, TCP_ST_SYN_RCVD, "stream: %u:%u: TCP_ST_SYN_RCVD\n");
  s->snd_nxt = sv->iss;
  AddtoControlList(ustk, s, cur_ts);
}

// False when the stream is gone or must not see the segment's payload.
bool HandleSynRcvd(ustk_manager* ustk, uint32_t cur_ts, tcp_stream* s, const rte_ipv4_hdr* iph, const Segment& seg) {
  stream_send_vars* sv = s->send_vars;
  stream_recv_vars* rv = s->recv_vars;
  // The peer repeats its SYN when our answer was lost. Its number equals irs, and the answer is
  // simply queued again.
  if (seg.Has(TCP_FLAG_SYN) && seg.seq == rv->irs) {
    HandleListen(ustk, cur_ts, s, seg);
    return false;
  }
  if (!seg.Has(TCP_FLAG_ACK)) {
    USTK_LOG(kUstkLogError, "stream: %u:%u (TCP_ST_SYN_RCVD): No ACK.\n", StreamIdHi(s), StreamIdLo(s));
    // Going back to iss makes the next control segment carry our SYN's number again.
    s->snd_nxt = sv->iss;
    AddtoControlList(ustk, s, cur_ts);
    return false;
  }
  // Our SYN took one number and nothing has been sent after it, so iss + 1 is the single valid ACK
  // here.
  if (seg.ack_seq != sv->iss + 1) {
    USTK_LOG(kUstkLogError, "stream: %u:%u (TCP_ST_SYN_RCVD): weird ack_seq: %u, iss: %u\n", StreamIdHi(s),
             StreamIdLo(s), seg.ack_seq, sv->iss);
    return false;
  }
  ++sv->snd_una;
  s->snd_nxt = seg.ack_seq;
  // The handshake's ACK starts the window record; its window is scaled.
  sv->peer_wnd = static_cast<uint32_t>(seg.window) << sv->wscale_peer;
  rv->snd_wl1 = seg.seq;
  rv->snd_wl2 = seg.ack_seq;
  CwndAtEstablished(s);
  sv->nrtx = 0;
  s->rcv_nxt = rv->irs + 1;
  RemoveFromRTOList(ustk, s);
  SetState(s, TCP_ST_ESTABLISHED, "stream: %u:%u: TCP_ST_ESTABLISHED\n");
  // The listener is looked up afresh, since it may have gone since the SYN came. If it is missing
  // or its queue takes no more, the connection is denied although the handshake is complete.
  const listener_key key{iph->dst_addr, seg.dport};
  stack_listener* listener = ustk->listeners != nullptr ? wytcp_flow_lookup_listener(ustk, &key) : nullptr;
  if (listener == nullptr || listener->acceptq == nullptr || StreamEnqueue(listener->acceptq, s) != 0) {
    USTK_LOG(kUstkLogError, "stream: %u:%u: Failed to enqueue to the listen backlog!\n", StreamIdHi(s), StreamIdLo(s));
    SetClosed(s, DENIED);
    AddtoControlList(ustk, s, cur_ts);  // a RST goes, then the stream
    return false;
  }
  USTK_LOG(kUstkLogNotice, "stream: %u:%u inserted into acceptq.\n", StreamIdHi(s), StreamIdLo(s));
  AddtoTimeoutList(ustk, s);
  // Raised after the enqueue, so that whoever wakes finds the stream in the accept queue. The true
  // result lets payload carried by this same ACK be handled at once.
  RaiseListenerEvent(ustk, listener);
  return true;
}

void Payload(ustk_manager* ustk, uint32_t cur_ts, tcp_stream* s, const Segment& seg) {
  if (seg.payload_len <= 0) return;
  const int r = ProcessTCPPayload(ustk, s, seg.payload, seg.seq, seg.payload_len);
  // In-order data is acknowledged once per iteration; anything else at once.
  if (r < 0) return;
  // A result of 0 covers early, repeated and out-of-window data. The immediate ACK repeats
  // rcv_nxt, and such repeats are what let the peer notice a hole.
  EnqueueACK(ustk, s, cur_ts, r != 0 ? ACK_ONCE : ACK_EACH);
}

// Ask this after Payload has run, because rcv_nxt must already cover the segment's own data. With
// seq 500 and 100 bytes, the FIN is in order once rcv_nxt is 600.
bool FinInOrder(const tcp_stream* s, const Segment& seg) {
  return seg.Has(TCP_FLAG_FIN) && seg.seq + static_cast<uint32_t>(seg.payload_len) == s->rcv_nxt;
}

void HandleEstablished(ustk_manager* ustk, uint32_t cur_ts, tcp_stream* s, const Segment& seg) {
  Payload(ustk, cur_ts, s, seg);
  if (s->state == TCP_ST_CLOSED) return;  // no receive queue could be made
  // The ACK steps read the send queue without a check of their own, so a stream without one must
  // not reach them.
  if (seg.Has(TCP_FLAG_ACK) && s->send_vars->sndq != nullptr) {
    ProcessACK(ustk, s, cur_ts, seg.flags, seg.seq, seg.ack_seq, seg.window, seg.payload_len);
  }
  if (!seg.Has(TCP_FLAG_FIN)) return;
  if (FinInOrder(s, seg)) {
    SetStreamState(s, TCP_ST_CLOSE_WAIT);
    USTK_LOG_FLAG(USTK_LOG_TCPIN, kUstkLogInfo, "stream: %u:%u: TCP_ST_CLOSE_WAIT\n", StreamIdHi(s), StreamIdLo(s));
    // The FIN takes one sequence number, and the ACK queued next must cover it.
    ++s->rcv_nxt;
    AddtoControlList(ustk, s, cur_ts);
    RaiseCloseEvent(ustk, s);
  } else {
    // Some data before the FIN is still missing. The FIN is not recorded, so the peer has to send
    // it again after filling the hole.
    EnqueueACK(ustk, s, cur_ts, ACK_EACH);
  }
}

void AckIfSendQueue(ustk_manager* ustk, uint32_t cur_ts, tcp_stream* s, const Segment& seg) {
  if (s->send_vars->sndq != nullptr) {
    ProcessACK(ustk, s, cur_ts, seg.flags, seg.seq, seg.ack_seq, seg.window, seg.payload_len);
  }
}

void EnterTimeWait(ustk_manager* ustk, uint32_t cur_ts, tcp_stream* s) {
  SetState(s, TCP_ST_TIME_WAIT, "stream: %u:%u: TCP_ST_TIME_WAIT\n");
  AddtoTimewaitList(ustk, s, cur_ts);
  // Sends the ACK of the peer's FIN; without it the peer would keep repeating the FIN.
  AddtoControlList(ustk, s, cur_ts);
}

void HandleFinWait(ustk_manager* ustk, uint32_t cur_ts, tcp_stream* s, const Segment& seg) {
  stream_send_vars* sv = s->send_vars;
  const bool from_fin_wait_1 = s->state == TCP_ST_FIN_WAIT_1;
  // In FIN_WAIT_1, a segment starting below rcv_nxt is answered with a control segment and goes no
  // further. FIN_WAIT_2 has no such test and leaves old data to ProcessTCPPayload.
  if (from_fin_wait_1 && SeqLt(seg.seq, s->rcv_nxt)) {
    USTK_LOG(kUstkLogError, "stream: %u:%u (TCP_ST_LAST_ACK): weird seq: %u, expected: %u\n", StreamIdHi(s),
             StreamIdLo(s), seg.seq, s->rcv_nxt);
    AddtoControlList(ustk, s, cur_ts);
    return;
  }
  if (!seg.Has(TCP_FLAG_ACK)) {
    USTK_LOG(kUstkLogError, "stream: %u:%u: does not contain an ack!\n", StreamIdHi(s), StreamIdLo(s));
    return;
  }
  AckIfSendQueue(ustk, cur_ts, s, seg);
  // ProcessACK has just released the data but treats the ACK as if it ended at fss. The FIN's own
  // number is therefore added to snd_una and, if needed, to snd_nxt here.
  if (from_fin_wait_1 && sv->is_fin_sent && seg.ack_seq == sv->fss + 1) {
    sv->snd_una = seg.ack_seq;
    if (SeqGt(seg.ack_seq, s->snd_nxt)) {
      USTK_LOG(kUstkLogError, "stream: %u:%u: update snd_nxt to %u\n", StreamIdHi(s), StreamIdLo(s), seg.ack_seq);
      s->snd_nxt = seg.ack_seq;
    }
    sv->nrtx = 0;
    RemoveFromRTOList(ustk, s);
    SetState(s, TCP_ST_FIN_WAIT_2, "stream: %u:%u: TCP_ST_FIN_WAIT_2\n");
  }
  Payload(ustk, cur_ts, s, seg);
  if (!FinInOrder(s, seg)) return;
  s->rcv_nxt = seg.seq + static_cast<uint32_t>(seg.payload_len) + 1;
  // Still in FIN_WAIT_1 means that both sides sent a FIN and ours is not acknowledged, hence
  // CLOSING. A segment that carries both the ACK of our FIN and the peer's FIN passes through
  // FIN_WAIT_2 to TIME_WAIT in this one call.
  if (s->state == TCP_ST_FIN_WAIT_1) {
    SetState(s, TCP_ST_CLOSING, "stream: %u:%u: TCP_ST_CLOSING\n");
    AddtoControlList(ustk, s, cur_ts);
  } else {
    EnterTimeWait(ustk, cur_ts, s);
  }
}

void HandleCloseWait(ustk_manager* ustk, uint32_t cur_ts, tcp_stream* s, const Segment& seg) {
  // An old number here is mostly a repeat of data or of the FIN, whose ACK may have been lost, so
  // an ACK goes out again. No payload is read in this state, because the peer's FIN ended its
  // data.
  if (SeqLt(seg.seq, s->rcv_nxt)) {
    USTK_LOG(kUstkLogError, "stream: %u:%u (TCP_ST_CLOSE_WAIT): weird seq: %u, expected: %u\n", StreamIdHi(s),
             StreamIdLo(s), seg.seq, s->rcv_nxt);
    AddtoControlList(ustk, s, cur_ts);
    return;
  }
  AckIfSendQueue(ustk, cur_ts, s, seg);
}

void HandleClosing(ustk_manager* ustk, uint32_t cur_ts, tcp_stream* s, const Segment& seg) {
  stream_send_vars* sv = s->send_vars;
  if (!seg.Has(TCP_FLAG_ACK)) {
    USTK_LOG(kUstkLogError, "stream: %u:%u (TCP_ST_CLOSING): Not ACK\n", StreamIdHi(s), StreamIdLo(s));
    return;
  }
  AckIfSendQueue(ustk, cur_ts, s, seg);
  if (!sv->is_fin_sent) {
    USTK_LOG(kUstkLogError, "stream: %u:%u (TCP_ST_CLOSING): No FIN sent yet.\n", StreamIdHi(s), StreamIdLo(s));
  }
  // Until our FIN is acknowledged, the stream stays in CLOSING and its retransmission remains
  // pending.
  if (seg.ack_seq != sv->fss + 1) return;
  sv->snd_una = s->snd_nxt = seg.ack_seq;
  UpdateRetransmissionTimer(ustk, s, cur_ts);
  SetState(s, TCP_ST_TIME_WAIT, "stream: %u:%u: TCP_ST_TIME_WAIT\n");
  AddtoTimewaitList(ustk, s, cur_ts);
}

void HandleLastAck(ustk_manager* ustk, uint32_t cur_ts, tcp_stream* s, const Segment& seg) {
  stream_send_vars* sv = s->send_vars;
  if (SeqLt(seg.seq, s->rcv_nxt)) {
    USTK_LOG(kUstkLogError, "stream: %u:%u (TCP_ST_LAST_ACK): weird seq: %u, expected: %u\n", StreamIdHi(s),
             StreamIdLo(s), seg.seq, s->rcv_nxt);
    return;
  }
  if (!seg.Has(TCP_FLAG_ACK)) {
    USTK_LOG(kUstkLogError, "stream: %u:%u (TCP_ST_LAST_ACK): No ACK\n", StreamIdHi(s), StreamIdLo(s));
    AddtoControlList(ustk, s, cur_ts);
    return;
  }
  AckIfSendQueue(ustk, cur_ts, s, seg);
  if (!sv->is_fin_sent) {
    USTK_LOG(kUstkLogError, "stream: %u:%u (TCP_ST_LAST_ACK): No FIN sent yet.\n", StreamIdHi(s), StreamIdLo(s));
  }
  // The ACK of our FIN ends the connection with no waiting period, as the peer's FIN came first.
  // The stream is freed here, so the return must keep the lines below from touching it.
  if (seg.ack_seq == sv->fss + 1) {
    ++sv->snd_una;
    UpdateRetransmissionTimer(ustk, s, cur_ts);
    SetClosed(s, CLOSED);
    DestroyTCPStream(ustk, s);
    return;
  }
  USTK_LOG(kUstkLogError, "stream: %u:%u (TCP_ST_LAST_ACK): Not ACK of FIN. ack_seq: %u, expected: %u\n", StreamIdHi(s),
           StreamIdLo(s), seg.ack_seq, sv->fss + 1);
  AddtoControlList(ustk, s, cur_ts);
}

// Throws away what a closed reader would never read.
void DiscardReceived(zsock_rcv_queue* q) {
  while (tcp_rcv_seg* seg = TAILQ_FIRST(&q->in_order)) {
    TAILQ_REMOVE(&q->in_order, seg, link);
    // Moving the head up by what the merged length loses keeps their sum, and so rcv_nxt,
    // unchanged: head 1000 with 300 merged becomes 1100 with 200. The minimum guards the unsigned
    // lengths against wrapping below zero.
    q->head += seg->len;
    q->merged_len -= std::min<uint64_t>(q->merged_len, seg->len);
    q->total_len -= std::min<uint64_t>(q->total_len, seg->len);
    // The packet buffer is released first, as its pointer lives in the chunk that goes back to the
    // pool next.
    rte_pktmbuf_free(seg->mbuf);
    MPFreeChunk(q->pool, seg);
  }
}

}  // namespace

// Returns 1 if rcv_nxt advanced, 0 if it did not, and -1 if no receive queue could be made; in
// that last case the stream is closed with reason NO_MEM and the caller must not acknowledge
// anything.
int ProcessTCPPayload(ustk_manager* ustk, tcp_stream* s, uint8_t* payload, uint32_t seq, int payload_len) {
  stream_recv_vars* rv = s->recv_vars;
  const uint32_t end = seq + static_cast<uint32_t>(payload_len);
  // Tests the segment's end, so one that starts below rcv_nxt but reaches past it still gets to
  // the queue with its new part.
  if (SeqLt(end, s->rcv_nxt) || SeqGt(end, s->rcv_nxt + rv->rcv_wnd)) return 0;
  // The queue is made when the first data arrives, so a connection that receives none costs no
  // buffer. It starts at irs + 1, the number after the peer's SYN.
  if (rv->rcvq == nullptr) {
    rv->rcvq = zsock_rcv_queue_init(ustk, rv->irs + 1, static_cast<uint64_t>(CONFIG.rcvbuf_size));
    if (rv->rcvq == nullptr) {
      USTK_LOG(kUstkLogError, "stream: %u:%u: Failed to allocate receive buffer.\n", StreamIdHi(s), StreamIdLo(s));
      CloseStream(s, TCP_ST_CLOSED, NO_MEM);
      RaiseErrorEvent(ustk, s);
      return -1;
    }
  }
  zsock_rcv_queue* q = rv->rcvq;
  const int r = queue_tcp_seg(q, payload, static_cast<uint32_t>(payload_len), seq);
  // A refused segment does not end the stream. A shortage in the pool is not logged, and the
  // values below are taken from the queue in any case.
  if (r < 0 && r != kRcvqPoolShort) {
    USTK_LOG(kUstkLogError, "stream:%u:%u Cannot merge payload. reason: %d<head_seq:%u,seq:%u,payloadlen:%d>\n",
             StreamIdHi(s), StreamIdLo(s), r, q->head, seq, payload_len);
  }
  if (s->state == TCP_ST_FIN_WAIT_1 || s->state == TCP_ST_FIN_WAIT_2) DiscardReceived(q);
  const uint32_t prev = s->rcv_nxt;
  // Read from the queue, not increased by payload_len, since one segment that fills a hole can
  // also join up data that came early. The sum is cut to 32 bits, as sequence numbers are.
  s->rcv_nxt = q->head + static_cast<uint32_t>(q->merged_len);
  // The window is the room left beside the in-order data, held at zero if that exceeds the queue's
  // size.
  rv->rcv_wnd = static_cast<uint32_t>(q->size - std::min(q->size, q->merged_len));
  if (s->rcv_nxt == prev) return 0;
  if (s->state == TCP_ST_ESTABLISHED) RaiseReadEvent(ustk, s);
  return 1;
}

namespace {
void AckSteps(ustk_manager* ustk, tcp_stream* s, uint32_t cur_ts, uint8_t flags, uint32_t seq, uint32_t ack_seq,
              uint16_t window, int payload_len);
}  // namespace

// Wraps the steps so that the check for a waiting stream runs after each of their early returns
// too.
void ProcessACK(ustk_manager* ustk, tcp_stream* s, uint32_t cur_ts, uint8_t flags, uint32_t seq, uint32_t ack_seq,
                uint16_t window, int payload_len) {
  AckSteps(ustk, s, cur_ts, flags, seq, ack_seq, window, payload_len);
  // A stream parked at a shut window goes again once the ACK opened it.
  WindowWaitAfterAck(ustk, s, cur_ts);
}

namespace {
void AckSteps(ustk_manager* ustk, tcp_stream* s, uint32_t cur_ts, uint8_t flags, uint32_t seq, uint32_t ack_seq,
              uint16_t window, int payload_len) {
  stream_send_vars* sv = s->send_vars;
  stream_recv_vars* rv = s->recv_vars;
  zsock_snd_queue* q = sv->sndq;
  // 1. The FIN's own sequence number is no data.
  if (s->state >= TCP_ST_FIN_WAIT_1 && s->state <= TCP_ST_LAST_ACK && sv->is_fin_sent && ack_seq == sv->fss + 1) {
    // With fss 5000, an ACK of 5001 is treated as 5000. Otherwise the release below would count
    // one byte more than the queue ever held.
    ack_seq = sv->fss;
  }
  // 2. Only what was sent can be acknowledged: bytes still queued were
  // never seen by the peer, and taking them would move snd_nxt past them.
  if (SeqLt(ack_seq, sv->snd_una) || SeqGt(ack_seq, sv->snd_max)) {
    ++s->invalid_ack;
    return;
  }
  // 3. The window, only from a segment no older than the one that last set
  // it: a reordered stale ACK must not shrink it again. An equal ack takes
  // it, so that a pure window update (after a zero window) opens it.
  const uint32_t old_edge = sv->peer_wnd + rv->snd_wl2;
  if (SeqLt(rv->snd_wl1, seq) || (rv->snd_wl1 == seq && SeqLeq(rv->snd_wl2, ack_seq))) {
    // A window in a SYN segment is never scaled. In others, a field of 500 with a shift of 7 means
    // 64000 bytes.
    sv->peer_wnd = (flags & TCP_FLAG_SYN) != 0 ? window : static_cast<uint32_t>(window) << sv->wscale_peer;
    rv->snd_wl1 = seq;
    rv->snd_wl2 = ack_seq;
  }
  // 4. Duplicates.
  if (SeqLt(ack_seq, s->snd_nxt) && ack_seq == rv->last_ack_seq && payload_len == 0 &&
      sv->peer_wnd + rv->snd_wl2 == old_edge) {
    // Stops at 255. If the count wrapped to 0 it would reach 3 again during one long run of
    // duplicates and start a second fast retransmit.
    if (rv->dup_acks < UINT8_MAX) ++rv->dup_acks;
  } else {
    // The first ACK of a number only records it, so the third duplicate is the fourth ACK with
    // that number.
    rv->dup_acks = 0;
    rv->last_ack_seq = ack_seq;
  }
  // 5. Fast retransmit, then recovery.
  if (rv->dup_acks == 3) {
    if (SeqLt(ack_seq, s->snd_nxt)) {
      if (ack_seq != sv->snd_una) {
        USTK_LOG(kUstkLogError, "ack_seq and snd_una mismatch on tdp ack. ack_seq: %u, snd_una: %u\n", ack_seq,
                 sv->snd_una);
      }
      // Sending resumes at the hole. snd_max is left alone, so an ACK of data sent before the
      // rewind is still accepted.
      s->snd_nxt = ack_seq;
    }
    // With a window of 40000, a larger peer window and an mss of 1460, ssthresh becomes 20000 and
    // cwnd 20000 + 4380 = 24380. The three extra segments stand for those that the duplicates show
    // to have left the network.
    sv->ssthresh = std::max(std::min(sv->peer_wnd, sv->cwnd) / 2, 2u * sv->mss);
    sv->cwnd = sv->ssthresh + 3u * sv->mss;
    if (sv->nrtx <= 15) ++sv->nrtx;
    AddtoSendList(ustk, s, cur_ts);
    ++s->fast_retrans;
  } else if (rv->dup_acks > 3) {
    // Each further duplicate means that one more segment arrived. The comparison skips the
    // addition if it would wrap.
    if (sv->cwnd + sv->mss > sv->cwnd) sv->cwnd += sv->mss;
  }
  // 6. The peer has more than a rewound send pointer says.
  if (SeqGt(ack_seq, s->snd_nxt)) {
    // The inflation of the recovery ends here, and moving snd_nxt up avoids resending what the
    // peer already has.
    sv->cwnd = sv->ssthresh;
    s->snd_nxt = ack_seq;
    if (q->sndq_len + q->rtxq_len == 0) RemoveFromSendList(ustk, s);
  }
  // 7. New data acknowledged?
  if (!SeqGt(ack_seq, q->head)) return;
  // The queue's head is the first byte not yet released, so the difference is the number of bytes
  // this ACK frees.
  const uint32_t acked = ack_seq - q->head;
  // 8.
  uint32_t segs = acked / sv->eff_mss + (acked % sv->eff_mss != 0 ? 1 : 0);
  // Partial segments were rounded up: 3000 bytes at an eff_mss of 1460 count as 3.
  segs = std::clamp<uint32_t>(segs, 1, UINT16_MAX);
  // 9. RTT from the echoed timestamp.
  if (s->saw_timestamp) {
    // The echoed timestamp is our own clock as the peer returned it. A result of 0 is raised to 1,
    // because an srtt of 0 marks a stream without a sample.
    uint32_t rtt = cur_ts - rv->ts_lastack_rcvd;
    if (rtt == 0) rtt = 1;
    if (rv->srtt == 0) {
      // srtt is kept times 8 and mdev times 4. A first sample of 50 ms gives srtt 400, mdev 100
      // and a variance of 200, so the RTO is 250 ms.
      rv->srtt = rtt << 3;
      rv->mdev = rtt << 1;
      rv->mdev_max = rv->rttvar = std::max(rv->mdev, 200u);
      rv->rtt_seq = s->snd_nxt;
    } else {
      int64_t m = static_cast<int64_t>(rtt) - static_cast<int64_t>(rv->srtt >> 3);
      // Adding the plain difference to a value kept times 8 moves the average by an eighth: from
      // 400, a sample of 90 adds 40 and gives 440, or 55 ms.
      rv->srtt = static_cast<uint32_t>(std::max<int64_t>(1, static_cast<int64_t>(rv->srtt) + m));
      if (m < 0) {
        m = -m - static_cast<int64_t>(rv->mdev >> 2);
        // When the round trip gets shorter, a growing deviation counts for an eighth, so that an
        // improvement does not inflate the RTO. With mdev 100 and a difference of -40, 40 - 25 =
        // 15 becomes 1.
        if (m > 0) m >>= 3;
      } else {
        m -= static_cast<int64_t>(rv->mdev >> 2);
      }
      rv->mdev = static_cast<uint32_t>(std::max<int64_t>(0, static_cast<int64_t>(rv->mdev) + m));
      if (rv->mdev > rv->mdev_max) {
        rv->mdev_max = rv->mdev;
        // A higher peak raises the variance at once, whereas the lowering below happens about once
        // per round trip.
        if (rv->mdev_max > rv->rttvar) rv->rttvar = rv->mdev_max;
      }
      if (SeqGt(sv->snd_una, rv->rtt_seq)) {
        // Closes a quarter of the gap to the last period's peak: 300 against 200 becomes 275. The
        // peak then restarts at 200, which keeps the RTO near 200 ms or more above the average.
        if (rv->rttvar > rv->mdev_max) rv->rttvar -= (rv->rttvar - rv->mdev_max) >> 2;
        rv->mdev_max = 200;
        rv->rtt_seq = s->snd_nxt;
      }
    }
    sv->rto = (rv->srtt >> 3) + rv->rttvar;
  }
  // 10. Congestion window.
  if (s->state >= TCP_ST_ESTABLISHED) {
    // Below ssthresh the window grows by a full mss per segment, otherwise by about one mss per
    // window: 10 segments of 1460 at a window of 29200 add 730. The products need 64 bits, and the
    // maximum avoids a division by zero.
    const uint64_t add = sv->cwnd >= sv->ssthresh
                             ? static_cast<uint64_t>(segs) * sv->mss * sv->mss / std::max<uint32_t>(sv->cwnd, 1)
                             : static_cast<uint64_t>(segs) * sv->mss;
    if (static_cast<uint64_t>(sv->cwnd) + add <= UINT32_MAX) sv->cwnd += static_cast<uint32_t>(add);
  }
  // 11. Release.
  dequeue_retrans_queue(q, acked);
  ++ustk->snd_space_freed;
  // Set only now, because the RTT step above compares the value from before this ACK.
  sv->snd_una = ack_seq;
  // 12. Room in the send queue again.
  const uint32_t old_wnd = sv->snd_wnd;
  sv->snd_wnd = q->size - std::min(q->size, q->sndq_len + q->rtxq_len);
  // Only the change from a full queue raises the event, so a writer that already had room is not
  // notified for every ACK.
  if (old_wnd == 0) RaiseWriteEvent(ustk, s);
  // 13.
  UpdateRetransmissionTimer(ustk, s, cur_ts);
}
}  // namespace

namespace {

// Checks the TCP header and checksum of a received segment and reads it
// into *seg; false, counted, for one to drop.
bool ReadSegment(ustk_manager* ustk, const rte_mbuf* pkt, const rte_ipv4_hdr* iph, int ip_len, Segment* seg) {
  const auto* th = reinterpret_cast<const uint8_t*>(iph) + (iph->version_ihl & 0x0F) * 4;
  // The offset byte is read only if a whole fixed header is present. ip_len counts from the TCP
  // header on: it is compared with the header length, and what exceeds the header is payload.
  const int doff = ip_len >= static_cast<int>(kTcpHeaderLen) ? (th[12] >> 4) * 4 : 0;
  if (ip_len < static_cast<int>(kTcpHeaderLen) || doff < static_cast<int>(kTcpHeaderLen) || doff > ip_len) {
    ++ustk->invalid_tcp_hdr;
    return false;
  }
  switch (pkt->ol_flags & RTE_MBUF_F_RX_L4_CKSUM_MASK) {
    case RTE_MBUF_F_RX_L4_CKSUM_GOOD:
      break;
    case RTE_MBUF_F_RX_L4_CKSUM_BAD:
      ++ustk->invalid_tcp_cksum;
      return false;
    default:
      // Without a verdict from the device the sum is computed here. Taken over the segment with
      // its checksum field included, it is zero for an intact one.
      if (TCPCalcChecksum(th, static_cast<uint32_t>(ip_len), iph->src_addr, iph->dst_addr) != 0) {
        ++ustk->invalid_tcp_cksum;
        return false;
      }
      break;
  }
  ++ustk->tcp_in;
  seg->th = th;
  memcpy(&seg->sport, th, 2);
  memcpy(&seg->dport, th + 2, 2);
  seg->seq = Rd32(th + 4);
  seg->ack_seq = Rd32(th + 8);
  seg->flags = th[13];
  seg->window = Rd16(th + 14);
  seg->payload = const_cast<uint8_t*>(th) + doff;
  // For example, a length of 132 with a data offset of 8 words, 32 bytes, leaves 100 bytes of
  // payload and 12 of options.
  seg->payload_len = ip_len - doff;
  seg->opts = th + kTcpHeaderLen;
  seg->opt_len = doff - static_cast<int>(kTcpHeaderLen);
  return true;
}

// What a segment on a synchronised stream passes first: no SYN, fresh
// timestamps, a sequence inside the window, no ACK of bytes never sent.
// False for one dropped (answered as it needs).
bool AcceptOnSynchronised(ustk_manager* ustk, uint32_t cur_ts, tcp_stream* s, const Segment& seg) {
  stream_send_vars* sv = s->send_vars;
  stream_recv_vars* rv = s->recv_vars;
  uint32_t ts[2] = {0, 0};
  const bool rst = seg.Has(TCP_FLAG_RST);
  // A SYN on a synchronised stream changes nothing, wherever its numbers
  // point: a blind sender learns nothing and the true peer, if it lost
  // the stream, answers our ACK with a RST at rcv_nxt.
  // A peer's retransmitted SYN is ordinary, a flood of them is not ours
  // to log line by line: a notice, kWeirdSynLines a second.
  if (seg.Has(TCP_FLAG_SYN) && !rst) {
    // Only the log line is limited here; the ACK below has its own limit.
    if (const uint32_t pass = TakeLine(&g_weird_syn_lines, cur_ts, kWeirdSynLines); pass != 0) {
      char left_out[48] = "";
      if (pass > 1) snprintf(left_out, sizeof(left_out), "[%u like this left out] ", pass - 1);
      USTK_LOG(kUstkLogNotice, "%sstream: %u:%u (%s): weird SYN. seq: %u, expected: %u, ack_seq: %u, expected: %u\n",
               left_out, StreamIdHi(s), StreamIdLo(s),
               // The state table spells this one otherwise.
               s->state == TCP_ST_ESTABLISHED ? "TCP_ST_ESTABLISHED" : TCPStateToString(s), seg.seq, s->rcv_nxt,
               seg.ack_seq, s->snd_nxt);
    }
    ChallengeAck(ustk, s, cur_ts);
    return false;
  }
  // A RST is exempt, since it may come without the option even on a stream that uses timestamps.
  // Other segments lacking it are dropped without an answer.
  if (!rst && s->saw_timestamp) {
    if (ParseTCPTimestamp(s, ts, seg.opts, seg.opt_len) == 0) {
      ++s->no_timestamp;
      return false;
    }
    // An older timestamp marks a stray duplicate, unless the remembered value is itself older than
    // kPawsIdleMs, since after a long idle time the comparison means nothing.
    if (SeqLt(ts[0], rv->ts_recent) && TCPWallClockMs() - rv->ts_recent_wall <= kPawsIdleMs) {
      ++s->paws_drops;
      EnqueueACK(ustk, s, cur_ts, ACK_EACH);
      return false;
    }
    rv->ts_last_ts_upd = cur_ts;
    // Kept for the RTT step of ProcessACK, which subtracts it from the current time.
    rv->ts_lastack_rcvd = ts[1];
  }
  const uint32_t end = seg.seq + static_cast<uint32_t>(seg.payload_len);
  // With rcv_nxt 1000 and a window of 500, ends from 1000 to 1500 pass, which includes a pure ACK
  // at 1000.
  if (SeqLt(end, s->rcv_nxt) || SeqGt(end, s->rcv_nxt + rv->rcv_wnd)) {
    ++s->invalid_tcp_seq;
    ++ustk->invalid_tcp_seq;
    if (rst) return false;
    if (s->state == TCP_ST_ESTABLISHED) {
      // A number one below rcv_nxt is typical of a keepalive probe. It and older data need one ACK
      // per iteration, while data beyond the window gets its ACK each time.
      EnqueueACK(ustk, s, cur_ts, (seg.seq + 1 == s->rcv_nxt || !SeqGt(seg.seq, s->rcv_nxt)) ? ACK_ONCE : ACK_EACH);
    } else if (s->state == TCP_ST_TIME_WAIT) {
      // The peer is probably repeating its FIN because our ACK was lost, so the waiting period
      // starts over and the ACK goes out again.
      AddtoTimewaitList(ustk, s, cur_ts);
      AddtoControlList(ustk, s, cur_ts);
    } else {
      AddtoControlList(ustk, s, cur_ts);
    }
    return false;
  }
  // An ACK of bytes never sent: the segment is dropped whole and the
  // peer told where we are.
  if (!rst && seg.Has(TCP_FLAG_ACK) && SeqGt(seg.ack_seq, sv->snd_max)) {
    ++s->invalid_ack;
    ChallengeAck(ustk, s, cur_ts);
    return false;
  }
  if (!rst && s->saw_timestamp && !SeqGt(seg.seq, sv->last_ack_sent)) {
    // Only a segment starting no later than the last ACK sent may set this. If one that arrived
    // early did, the older segment filling the hole would fail the timestamp check.
    rv->ts_recent = ts[0];
    rv->ts_recent_wall = TCPWallClockMs();
  }
  return true;
}

}  // namespace

// Returns 0 on every path, so the result does not tell a dropped segment from one that was
// handled.
int ProcessTCPPacket(ustk_manager* ustk, uint32_t cur_ts, int, rte_mbuf* pkt, const rte_ipv4_hdr* iph, int ip_len) {
  Segment seg{};
  if (!ReadSegment(ustk, pkt, iph, ip_len, &seg)) return 0;

  const flow_key key{iph->src_addr, iph->dst_addr, seg.sport, seg.dport, 0};
  tcp_stream* s = wytcp_flow_lookup_establish(ustk, &key);
  if (s == nullptr) {
    // A newly opened stream goes on into the switch below, where its SYN is handled and the answer
    // queued.
    HandleNoStream(ustk, cur_ts, pkt, iph, seg, &s);
    if (s == nullptr) return 0;
  }
  stream_recv_vars* rv = s->recv_vars;
  ++s->tcp_in;

  if (s->state >= TCP_ST_ESTABLISHED && !AcceptOnSynchronised(ustk, cur_ts, s, seg)) return 0;

  // The peer's window is taken by the handshake and, from ESTABLISHED on, by
  // ProcessACK, never from a stale segment.
  s->last_active_ts = cur_ts;
  UpdateTimeoutList(ustk, s);

  if (seg.Has(TCP_FLAG_RST) && s->state >= TCP_ST_SYN_RCVD) {
    // Only a RST at exactly rcv_nxt ends the stream; another one inside the
    // window is answered with an ACK, so that only the true peer can reset.
    if (seg.seq != s->rcv_nxt) {
      // With rcv_nxt 1000 and a window of 500, a RST at 1000 resets, one from 1001 to 1500 draws
      // an ACK, and any other is ignored.
      const uint32_t off = seg.seq - s->rcv_nxt;
      if (SeqGt(seg.seq, s->rcv_nxt) && off <= rv->rcv_wnd) ChallengeAck(ustk, s, cur_ts);
      return 0;
    }
    // After a true result the stream may be destroyed, so nothing below may run.
    if (HandleRst(ustk, s, seg)) return 0;
  }

  switch (s->state) {
    case TCP_ST_LISTEN:
      HandleListen(ustk, cur_ts, s, seg);
      break;
    case TCP_ST_SYN_SENT:
      HandleSynSent(ustk, cur_ts, s, iph, seg);
      break;
    case TCP_ST_SYN_RCVD:
      // Data may ride on the ACK that completes the handshake. It is handled only if the stream
      // was accepted and is now established.
      if (HandleSynRcvd(ustk, cur_ts, s, iph, seg) && seg.payload_len > 0 && s->state == TCP_ST_ESTABLISHED) {
        HandleEstablished(ustk, cur_ts, s, seg);
      }
      break;
    case TCP_ST_ESTABLISHED:
      HandleEstablished(ustk, cur_ts, s, seg);
      break;
    case TCP_ST_FIN_WAIT_1:
    case TCP_ST_FIN_WAIT_2:
      HandleFinWait(ustk, cur_ts, s, seg);
      break;
    case TCP_ST_CLOSE_WAIT:
      HandleCloseWait(ustk, cur_ts, s, seg);
      break;
    case TCP_ST_CLOSING:
      HandleClosing(ustk, cur_ts, s, seg);
      break;
    case TCP_ST_LAST_ACK:
      HandleLastAck(ustk, cur_ts, s, seg);
      break;
    case TCP_ST_TIME_WAIT:
      // Any segment that gets this far restarts the waiting period, but only for a stream still on
      // the list, and is answered with an ACK.
      if (s->on_timewait_list) AddtoTimewaitList(ustk, s, cur_ts);
      AddtoControlList(ustk, s, cur_ts);
      break;
    default:
      break;
  }
  return 0;
}

}  // namespace zelbo::tolm::network::ustk
