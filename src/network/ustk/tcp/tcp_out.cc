#include "network/ustk/tcp/tcp_out.h"

#include <arpa/inet.h>
#include <rte_byteorder.h>
#include <rte_ip.h>
#include <rte_mbuf.h>

#include <algorithm>
#include <cstring>

#include "network/ustk/base/log.h"
#include "network/ustk/base/rss.h"
#include "network/ustk/config.h"
#include "network/ustk/device/dpdk_module.h"
#include "network/ustk/device/io_module.h"
#include "network/ustk/ip/eth_out.h"
#include "network/ustk/ip/ip_out.h"
#include "network/ustk/tcp/tcp_engine.h"
#include "network/ustk/tcp/tcp_stream.h"
#include "network/ustk/tcp/tcp_util.h"
#include "network/ustk/tcp/tcp_zc_buffer.h"
#include "network/ustk/tcp/timer.h"

namespace zelbo::tolm::network::ustk {

namespace {

constexpr uint32_t kWindowProbeMs = 500;
constexpr uint8_t kPersistMaxShift = 7;  // probes at most 64 s apart
constexpr uint16_t kStandaloneMaxPayload = 1448;
constexpr uint32_t kFrameHeaders = kEthHeaderLen + kIpv4HeaderLen;

int CoreNo(const ustk_manager* ustk) { return ustk->thread_ctx != nullptr ? ustk->thread_ctx->cpu : -1; }

bool OnAnyList(const stream_send_vars* sv) { return sv->on_control_list || sv->on_send_list || sv->on_ack_list; }

// The sender of a stream on no list is chosen afresh; one on a list keeps
// the sender that holds it, even when its output port was resolved since.
tcp_sender* ListSender(ustk_manager* ustk, tcp_stream* stream) {
  stream_send_vars* sv = stream->send_vars;
  if (sv->list_sender == nullptr || !OnAnyList(sv)) sv->list_sender = GetSender(ustk, stream);
  return sv->list_sender;
}

// The usable window's right edge: what the stream may have sent in all.
uint32_t WindowEdge(const stream_send_vars* sv) { return sv->snd_una + std::min(sv->peer_wnd, sv->cwnd); }

void ArmPersist(ustk_manager* ustk, tcp_stream* s, uint32_t cur_ts);

// A stream whose window is full leaves the data writer's walk. An ACK that
// moves the window's edge brings it back (WindowWaitAfterAck); so does its
// retransmission timer. With nothing in flight no ACK need ever come, so the
// persist timer takes it back for a window probe, at intervals that double
// from 500 ms while the window stays shut.
void ParkAtShutWindow(ustk_manager* ustk, tcp_sender* sender, tcp_stream* s, uint32_t cur_ts) {
  stream_send_vars* sv = s->send_vars;
  TAILQ_INSERT_TAIL(&sender->wnd_wait_list, s, send_vars->send_link);
  sv->on_wnd_wait = 1;
  --sender->send_list_cnt;
  ++sender->wnd_wait_cnt;
  sv->wnd_wait_edge = WindowEdge(sv);
  ArmPersist(ustk, s, cur_ts);
}

void ArmPersist(ustk_manager* ustk, tcp_stream* s, uint32_t cur_ts) {
  stream_send_vars* sv = s->send_vars;
  if (s->on_rto_idx >= 0 || s->on_timewait_list) return;
  const uint32_t interval = kWindowProbeMs << sv->persist_shift;
  // A probe just asked for goes out in the next ACK pass: the next one is
  // due an interval on; otherwise an interval after the last ACK sent.
  const uint32_t from = sv->is_wack ? cur_ts : sv->ts_lastack_sent;
  sv->ts_rto = from + interval + 1;
  AddtoRTOList(ustk, s);
  sv->persist_armed = 1;
}

void PutControl(tcp_sender* sender, tcp_stream* s, bool head) {
  if (head) {
    TAILQ_INSERT_HEAD(&sender->control_list, s, send_vars->control_link);
  } else {
    TAILQ_INSERT_TAIL(&sender->control_list, s, send_vars->control_link);
  }
  s->send_vars->on_control_list = 1;
  ++sender->control_list_cnt;
}

void WriteOptions(uint8_t* o, bool syn, uint16_t mss, uint8_t wscale, uint32_t tsval, uint32_t tsecr) {
  if (syn) {
    o[0] = 2;
    o[1] = 4;
    o[2] = static_cast<uint8_t>(mss >> 8);
    o[3] = static_cast<uint8_t>(mss);
    o += 4;
  }
  o[0] = 1;
  o[1] = 1;
  o[2] = 8;
  o[3] = 10;
  const uint32_t v = htonl(tsval);
  const uint32_t e = htonl(tsecr);
  memcpy(o + 4, &v, 4);
  memcpy(o + 8, &e, 4);
  if (syn) {
    o[12] = 1;
    o[13] = 3;
    o[14] = 3;
    o[15] = wscale;
  }
}

// The advertised window: unscaled (capped) in a SYN, else scaled.
uint16_t AdvertisedWindow(tcp_stream* stream, bool syn) {
  const stream_recv_vars* rv = stream->recv_vars;
  const uint32_t w = syn ? rv->rcv_wnd : rv->rcv_wnd >> stream->send_vars->wscale_me;
  if (w == 0) stream->need_wnd_adv = 1;
  return static_cast<uint16_t>(w > 65534 ? 65535 : w);
}

// Checksums to the port when it offers them, else here.
void TcpChecksum(ustk_manager* ustk, int nif, int queue, rte_ipv4_hdr* iph, uint8_t* th, uint32_t header_len,
                 const rte_mbuf* payload, uint32_t payload_len) {
  const io_module_ops* io = ustk->io_module;
  if (io->dev_ctl != nullptr && io->dev_ctl(ustk->thread_ctx, nif, queue, DEV_CTL_TX_TCPIP_CSUM, iph) != -1) return;
  uint16_t sum;
  if (payload != nullptr) {
    sum = TCPCalcChecksumNew(th, header_len, rte_pktmbuf_mtod(payload, const void*), payload_len, iph->src_addr,
                             iph->dst_addr);
  } else {
    sum = TCPCalcChecksum(th, header_len + payload_len, iph->src_addr, iph->dst_addr);
  }
  memcpy(th + 16, &sum, 2);
}

void PutU32(uint8_t* p, uint32_t host) {
  const uint32_t v = htonl(host);
  memcpy(p, &v, 4);
}
void PutU16(uint8_t* p, uint16_t host) {
  const uint16_t v = htons(host);
  memcpy(p, &v, 2);
}

enum ControlResult { kControlDone, kControlRequeued };

// One control segment by state: kControlDone, kControlRequeued (back on the
// tail already) or SendTCPPacket's negative result.
int SendControlPacket(ustk_manager* ustk, tcp_stream* s, uint32_t cur_ts, tcp_sender* sender) {
  stream_send_vars* sv = s->send_vars;
  int r = 0;
  switch (s->state) {
    case TCP_ST_SYN_SENT:
      r = SendTCPPacket(ustk, s, cur_ts, TCP_FLAG_SYN, nullptr, 0);
      break;
    case TCP_ST_SYN_RCVD:
      s->snd_nxt = sv->iss;
      r = SendTCPPacket(ustk, s, cur_ts, TCP_FLAG_SYN | TCP_FLAG_ACK, nullptr, 0);
      break;
    case TCP_ST_ESTABLISHED:
    case TCP_ST_FIN_WAIT_2:
    case TCP_ST_CLOSE_WAIT:
    case TCP_ST_TIME_WAIT:
      r = SendTCPPacket(ustk, s, cur_ts, TCP_FLAG_ACK, nullptr, 0);
      break;
    case TCP_ST_FIN_WAIT_1:
    case TCP_ST_LAST_ACK:
      // The FIN follows the queued data and the owed ACKs.
      if (sv->on_send_list || sv->on_ack_list) {
        PutControl(sender, s, false);
        return kControlRequeued;
      }
      r = SendTCPPacket(ustk, s, cur_ts, TCP_FLAG_FIN | TCP_FLAG_ACK, nullptr, 0);
      break;
    case TCP_ST_CLOSING:
      // The peer's FIN came while ours waited behind queued data: the data
      // still goes first, each segment acknowledging the peer's FIN.
      if (!sv->is_fin_sent && (sv->on_send_list || sv->on_ack_list)) {
        PutControl(sender, s, false);
        return kControlRequeued;
      }
      if (!sv->is_fin_sent || s->snd_nxt == sv->fss) {
        r = SendTCPPacket(ustk, s, cur_ts, TCP_FLAG_FIN | TCP_FLAG_ACK, nullptr, 0);
      } else {
        r = SendTCPPacket(ustk, s, cur_ts, TCP_FLAG_ACK, nullptr, 0);
      }
      break;
    case TCP_ST_CLOSED:
      USTK_LOG(kUstkLogError, "stream: %u:%u: Try sending RST (TCP_ST_CLOSED)\n", StreamIdHi(s), StreamIdLo(s));
      if (sv->on_send_list || sv->on_ack_list) {
        PutControl(sender, s, false);
        return kControlRequeued;
      }
      r = SendTCPPacket(ustk, s, cur_ts, TCP_FLAG_RST, nullptr, 0);
      // A stream that ended under its socket (the peer reset it while a
      // segment of it waited here) goes at the socket's close; one the
      // application reset (CLOSE) goes now.
      if (r >= 0 && (s->socket == nullptr || s->close_reason == CLOSE)) DestroyTCPStream(ustk, s);
      break;
    default:
      break;
  }
  return r < 0 ? r : kControlDone;
}

}  // namespace

tcp_sender* GetSender(ustk_manager* ustk, const tcp_stream* stream) {
  const int nif = stream->send_vars->nif_out;
  if (nif >= 0) {
    for (int i = 0; i < CONFIG.eth_nums && i + 1 < ustk->sender_cnt; ++i) {
      if (CONFIG.eths[i].ifindex == nif) return ustk->senders[i + 1];
    }
  }
  return ustk->senders[0];
}

void AddtoControlList(ustk_manager* ustk, tcp_stream* stream, uint32_t) {
  if (stream->send_vars->on_control_list) return;
  PutControl(ListSender(ustk, stream), stream, false);
}

void AddtoSendList(ustk_manager* ustk, tcp_stream* stream, uint32_t) {
  stream_send_vars* sv = stream->send_vars;
  if (sv->sndq == nullptr) {
    USTK_LOG(kUstkLogError, "[%d] stream: %u:%u: No send buffer available.\n", CoreNo(ustk), StreamIdHi(stream),
             StreamIdLo(stream));
    return;
  }
  // A retransmission or recovery has something to try even at a shut window.
  if (sv->on_send_list) {
    WakeFromWindowWait(ustk, stream);
    return;
  }
  tcp_sender* sender = ListSender(ustk, stream);
  TAILQ_INSERT_TAIL(&sender->send_list, stream, send_vars->send_link);
  sv->on_send_list = 1;
  ++sender->send_list_cnt;
}

tcp_sender* RemoveFromControlList(ustk_manager*, tcp_stream* stream) {
  stream_send_vars* sv = stream->send_vars;
  if (!sv->on_control_list) return nullptr;
  tcp_sender* sender = sv->list_sender;
  TAILQ_REMOVE(&sender->control_list, stream, send_vars->control_link);
  sv->on_control_list = 0;
  --sender->control_list_cnt;
  return sender;
}

tcp_sender* RemoveFromSendList(ustk_manager* ustk, tcp_stream* stream) {
  stream_send_vars* sv = stream->send_vars;
  if (!sv->on_send_list) return nullptr;
  tcp_sender* sender = sv->list_sender;
  if (sv->on_wnd_wait) {
    TAILQ_REMOVE(&sender->wnd_wait_list, stream, send_vars->send_link);
    sv->on_wnd_wait = 0;
    --sender->wnd_wait_cnt;
    if (sv->persist_armed) RemoveFromRTOList(ustk, stream);
  } else {
    TAILQ_REMOVE(&sender->send_list, stream, send_vars->send_link);
    --sender->send_list_cnt;
  }
  sv->on_send_list = 0;
  return sender;
}

void WakeFromWindowWait(ustk_manager* ustk, tcp_stream* stream) {
  stream_send_vars* sv = stream->send_vars;
  if (!sv->on_wnd_wait) return;
  tcp_sender* sender = sv->list_sender;
  TAILQ_REMOVE(&sender->wnd_wait_list, stream, send_vars->send_link);
  --sender->wnd_wait_cnt;
  sv->on_wnd_wait = 0;
  TAILQ_INSERT_TAIL(&sender->send_list, stream, send_vars->send_link);
  ++sender->send_list_cnt;
  if (sv->persist_armed) RemoveFromRTOList(ustk, stream);
}

void WindowWaitAfterAck(ustk_manager* ustk, tcp_stream* stream, uint32_t cur_ts) {
  stream_send_vars* sv = stream->send_vars;
  if (!sv->on_wnd_wait) return;
  if (SeqGt(WindowEdge(sv), sv->wnd_wait_edge)) {
    sv->persist_shift = 0;
    WakeFromWindowWait(ustk, stream);
    return;
  }
  // The ACK took the last bytes in flight, and their timer, without
  // opening the window: the probes keep it from waiting for ever.
  ArmPersist(ustk, stream, cur_ts);
}

tcp_sender* RemoveFromACKList(ustk_manager*, tcp_stream* stream) {
  stream_send_vars* sv = stream->send_vars;
  if (!sv->on_ack_list) return nullptr;
  tcp_sender* sender = sv->list_sender;
  TAILQ_REMOVE(&sender->ack_list, stream, send_vars->ack_link);
  sv->on_ack_list = 0;
  --sender->ack_list_cnt;
  return sender;
}

void EnqueueACK(ustk_manager* ustk, tcp_stream* stream, uint32_t, int request) {
  stream_send_vars* sv = stream->send_vars;
  if (stream->state < TCP_ST_ESTABLISHED || stream->state > TCP_ST_CLOSE_WAIT) {
    USTK_LOG(kUstkLogError, "Stream %u:%u: Enqueueing ack at state %s\n", StreamIdHi(stream), StreamIdLo(stream),
             TCPStateToString(stream));
  }
  if (request == ACK_EACH) {
    sv->ack_cnt = static_cast<uint8_t>(sv->ack_cnt + 1);
  } else if (request == ACK_ONCE) {
    if (sv->ack_cnt == 0) sv->ack_cnt = 1;
  } else if (request == ACK_WINDOW) {
    sv->is_wack = 1;
  }
  if (sv->on_ack_list) return;
  tcp_sender* sender = ListSender(ustk, stream);
  TAILQ_INSERT_TAIL(&sender->ack_list, stream, send_vars->ack_link);
  sv->on_ack_list = 1;
  ++sender->ack_list_cnt;
}

int WriteTCPControlList(ustk_manager* ustk, tcp_sender* sender, uint32_t cur_ts, int thresh) {
  thresh = std::min(thresh, static_cast<int>(sender->control_list_cnt));
  tcp_stream* last = TAILQ_LAST(&sender->control_list, tcp_stream_list);
  int cnt = 0;
  while (cnt < thresh) {
    tcp_stream* s = TAILQ_FIRST(&sender->control_list);
    if (s == nullptr) break;
    ++cnt;
    const bool at_end = s == last;
    stream_send_vars* sv = s->send_vars;
    TAILQ_REMOVE(&sender->control_list, s, send_vars->control_link);
    --sender->control_list_cnt;
    if (!sv->on_control_list) {
      USTK_LOG(kUstkLogError, "stream: %u:%u: not on control list.\n", StreamIdHi(s), StreamIdLo(s));
      if (at_end) break;
      continue;
    }
    sv->on_control_list = 0;
    const int r = SendControlPacket(ustk, s, cur_ts, sender);
    if (r == -2) {
      // No packet buffer: this stream goes first next time.
      PutControl(sender, s, true);
      break;
    }
    if (r < 0) PutControl(sender, s, false);
    if (at_end) break;
  }
  return cnt;
}

int WriteTCPACKList(ustk_manager* ustk, tcp_sender* sender, uint32_t cur_ts, int thresh) {
  tcp_stream* last = TAILQ_LAST(&sender->ack_list, tcp_stream_list);
  int cnt = 0;
  while (cnt < thresh) {
    tcp_stream* s = TAILQ_FIRST(&sender->ack_list);
    if (s == nullptr) break;
    ++cnt;
    const bool at_end = s == last;
    stream_send_vars* sv = s->send_vars;
    const stream_recv_vars* rv = s->recv_vars;
    TAILQ_REMOVE(&sender->ack_list, s, send_vars->ack_link);
    --sender->ack_list_cnt;
    if (!sv->on_ack_list) {
      USTK_LOG(kUstkLogError, "stream: %u:%u: not on ack list.\n", StreamIdHi(s), StreamIdLo(s));
      if (at_end) break;
      continue;
    }
    bool owed = false;
    if ((s->state >= TCP_ST_ESTABLISHED && s->state <= TCP_ST_CLOSE_WAIT) || s->state == TCP_ST_TIME_WAIT) {
      // A stream that never received payload has no receive queue; its
      // ACKs and window probes go all the same.
      const zsock_rcv_queue* q = rv->rcvq;
      if (q == nullptr || !SeqGt(s->rcv_nxt, q->head + static_cast<uint32_t>(q->merged_len))) {
        bool failed = false;
        while (sv->ack_cnt > 0) {
          if (SendTCPPacket(ustk, s, cur_ts, TCP_FLAG_ACK, nullptr, 0) < 0) {
            failed = true;
            break;
          }
          sv->ack_cnt = static_cast<uint8_t>(sv->ack_cnt - 1);
        }
        if (!failed && sv->is_wack) {
          sv->is_wack = 0;
          if (SendTCPPacket(ustk, s, cur_ts, TCP_FLAG_ACK | WACK_SEQ, nullptr, 0) < 0) sv->is_wack = 1;
        }
        owed = sv->ack_cnt > 0 || sv->is_wack;
      } else {
        sv->ack_cnt = 0;
        sv->is_wack = 0;
      }
    } else {
      USTK_LOG(kUstkLogError,
               "Stream<%p> %u:%u (%s): Try sending socket<%p> ack at not proper state<%d>. seq: %u, ack_seq: %u, "
               "on_control_list: %u\n",
               static_cast<void*>(s), StreamIdHi(s), StreamIdLo(s), TCPStateToString(s), static_cast<void*>(s->socket),
               s->state, s->snd_nxt, s->rcv_nxt, sv->on_control_list);
      sv->ack_cnt = 0;
      sv->is_wack = 0;
    }
    if (owed) {
      TAILQ_INSERT_TAIL(&sender->ack_list, s, send_vars->ack_link);
      ++sender->ack_list_cnt;
    } else {
      sv->on_ack_list = 0;
    }
    if (s->control_wait && !sv->on_send_list) {
      s->control_wait = 0;
      AddtoControlList(ustk, s, cur_ts);
    }
    if (at_end) break;
  }
  return cnt;
}

int WriteTCPDataList(ustk_manager* ustk, tcp_sender* sender, uint32_t cur_ts, int thresh) {
  tcp_stream* last = TAILQ_LAST(&sender->send_list, tcp_stream_list);
  int cnt = 0;
  while (cnt < thresh) {
    tcp_stream* s = TAILQ_FIRST(&sender->send_list);
    if (s == nullptr) break;
    ++cnt;
    const bool at_end = s == last;
    stream_send_vars* sv = s->send_vars;
    TAILQ_REMOVE(&sender->send_list, s, send_vars->send_link);
    if (!sv->on_send_list) {
      USTK_LOG(kUstkLogError, "stream: %u:%u: not on send list.\n", StreamIdHi(s), StreamIdLo(s));
      --sender->send_list_cnt;
      if (at_end) break;
      continue;
    }
    if (s->state == TCP_ST_ESTABLISHED && sv->on_control_list) {
      // The control segment goes first.
      TAILQ_INSERT_TAIL(&sender->send_list, s, send_vars->send_link);
      if (at_end) break;
      continue;
    }
    int r = 0;
    if (s->state == TCP_ST_ESTABLISHED || s->state == TCP_ST_FIN_WAIT_1 || s->state == TCP_ST_CLOSE_WAIT ||
        s->state == TCP_ST_CLOSING || s->state == TCP_ST_LAST_ACK) {
      r = TransmitStreamData(ustk, s, cur_ts);
    }
    if (r == kTransmitWindowFull) {
      // A full window is this stream's alone: the walk goes on to the
      // others, and the stream waits for an ACK or its timer.
      ParkAtShutWindow(ustk, sender, s, cur_ts);
      if (at_end) break;
      continue;
    }
    if (r < 0) {
      // A failed send (no packet buffer) ends the walk.
      TAILQ_INSERT_TAIL(&sender->send_list, s, send_vars->send_link);
      if (r == kTransmitStop || at_end) break;
      continue;
    }
    sv->on_send_list = 0;
    --sender->send_list_cnt;
    // The data segments carried the owed acknowledgements.
    sv->ack_cnt = static_cast<uint8_t>(sv->ack_cnt > r ? sv->ack_cnt - r : 0);
    if (s->control_wait && !sv->on_ack_list) {
      s->control_wait = 0;
      AddtoControlList(ustk, s, cur_ts);
    }
    if (at_end) break;
  }
  return cnt;
}

int TransmitStreamData(ustk_manager* ustk, tcp_stream* stream, uint32_t cur_ts) {
  stream_send_vars* sv = stream->send_vars;
  zsock_snd_queue* q = sv->sndq;
  int sent = 0;
  while (q != nullptr) {
    const bool retrans = SeqLt(stream->snd_nxt, q->sndq_seq);
    if (retrans ? TAILQ_EMPTY(&q->rtx_list) : q->sndq_len == 0) break;

    const uint32_t limit = std::min(sv->peer_wnd, sv->cwnd);
    const int64_t usable = static_cast<int64_t>(limit) + static_cast<int32_t>(sv->snd_una - stream->snd_nxt);
    if (usable <= 0 || (usable < sv->mss && sv->snd_una != stream->snd_nxt)) {
      if (sv->peer_wnd <= sv->cwnd &&
          static_cast<int32_t>(cur_ts - sv->ts_lastack_sent) > static_cast<int32_t>(kWindowProbeMs)) {
        EnqueueACK(ustk, stream, cur_ts, ACK_WINDOW);
        if (sv->persist_shift < kPersistMaxShift) ++sv->persist_shift;
      }
      ++ustk->full_peer_win;
      ++stream->full_peer_win;
      return kTransmitWindowFull;
    }
    const uint32_t len = static_cast<uint32_t>(std::min<int64_t>(usable, sv->tso_on ? sv->max_seg_len : sv->eff_mss));
    tcp_snd_seg* seg = xmit_pkt(q, stream->snd_nxt, len, retrans ? 1 : 0);
    if (seg == nullptr) {
      ++ustk->xmit_queue_empty;
      ++stream->xmit_queue_empty;
      break;
    }
    // A retransmission sends the segment that holds snd_nxt from its start:
    // its header must say so, or the peer takes its bytes at wrong offsets.
    if (retrans) stream->snd_nxt = seg->seq;
    rte_mbuf* m = nullptr;
    if (seg->zc == 0) {
      m = static_cast<rte_mbuf*>(seg->buf);
      rte_mbuf_refcnt_update(m, 1);  // the retransmit queue keeps its own
    } else {
      m = tcp_snd_seg_to_mbuf(q, seg);
    }
    if (m == nullptr) {
      if (!retrans) push_seg_back(q, seg);
      ++ustk->no_snd_seg;
      ++stream->no_snd_seg;
      break;
    }
    const uint32_t seg_len = seg->len;
    if (SendTCPPacket(ustk, stream, cur_ts, TCP_FLAG_ACK | TCP_FLAG_PSH, m, static_cast<uint16_t>(seg_len)) < 0) {
      rte_pktmbuf_free(m);
      if (!retrans) push_seg_back(q, seg);
      return kTransmitStop;
    }
    sv->snd_wnd -= std::min(sv->snd_wnd, seg_len);
    ++sent;
    ++ustk->tcp_out;
    ++stream->tcp_out;
    if (retrans) {
      ++ustk->retransmits;
      ++stream->retransmits;
    } else {
      enqueue_to_retrans_queue(q, seg);
    }
  }
  if (sent > 0) sv->persist_shift = 0;
  return q != nullptr && !TAILQ_EMPTY(&q->backlog) ? kTransmitBacklog : sent;
}

int SendTCPPacket(ustk_manager* ustk, tcp_stream* stream, uint32_t cur_ts, uint8_t flags, rte_mbuf* payload,
                  uint16_t payload_len) {
  stream_send_vars* sv = stream->send_vars;
  stream_recv_vars* rv = stream->recv_vars;
  const bool syn = (flags & TCP_FLAG_SYN) != 0;
  const uint32_t optlen = syn ? kTcpSynOptLen : kTcpOptLen;
  if (!sv->tso_on && payload_len > static_cast<int>(sv->mss) - static_cast<int>(optlen)) {
    ++ustk->invalid_payload_len;
    ++stream->invalid_payload_len;
    return -1;
  }
  if (payload == nullptr) payload_len = 0;
  const uint32_t header_len = kTcpHeaderLen + optlen;
  rte_mbuf* m = IPOutput(ustk, stream, static_cast<uint16_t>(header_len + payload_len), cur_ts);
  if (m == nullptr) return -2;
  *ustk_mbuf_queue(m) = static_cast<uint32_t>(stream->tx_queue);
  if (payload != nullptr) {
    m->data_len = static_cast<uint16_t>(kFrameHeaders + header_len);
    m->pkt_len = kFrameHeaders + header_len + payload_len;
    m->next = payload;
    m->nb_segs = static_cast<uint16_t>(1 + payload->nb_segs);
  }
  auto* iph = rte_pktmbuf_mtod_offset(m, rte_ipv4_hdr*, kEthHeaderLen);
  auto* th = rte_pktmbuf_mtod_offset(m, uint8_t*, kFrameHeaders);
  memset(th, 0, header_len);
  memcpy(th, &stream->sport, 2);
  memcpy(th + 2, &stream->dport, 2);
  th[13] = static_cast<uint8_t>(flags & 0x3F);

  if (syn && stream->snd_nxt != sv->iss) {
    USTK_LOG(kUstkLogError, "stream: %u:%u: weird SYN sequence. snd_nxt: %u, iss: %u\n", StreamIdHi(stream),
             StreamIdLo(stream), stream->snd_nxt, sv->iss);
  }
  uint32_t seq = stream->snd_nxt;
  // A bare ACK goes at the highest sequence number sent (see snd_max).
  if (payload == nullptr && (flags & (TCP_FLAG_SYN | TCP_FLAG_FIN | TCP_FLAG_RST | WACK_SEQ)) == 0 &&
      SeqGt(sv->snd_max, seq)) {
    seq = sv->snd_max;
  } else if ((flags & WACK_SEQ) != 0) {
    seq = stream->snd_nxt - 1;
  } else if ((flags & TCP_FLAG_FIN) != 0) {
    if (sv->fss == 0) {
      USTK_LOG(kUstkLogError, "stream %u:%u: not fss set. closed: %u\n", StreamIdHi(stream), StreamIdLo(stream),
               stream->closed);
    }
    seq = sv->fss;
    sv->is_fin_sent = 1;
  }
  PutU32(th + 4, seq);
  if ((flags & TCP_FLAG_ACK) != 0) {
    PutU32(th + 8, stream->rcv_nxt);
    sv->ts_lastack_sent = cur_ts;
    sv->last_ack_sent = stream->rcv_nxt;
    stream->last_active_ts = cur_ts;
    UpdateTimeoutList(ustk, stream);
  }
  th[12] = static_cast<uint8_t>((header_len / 4) << 4);
  PutU16(th + 14, AdvertisedWindow(stream, syn));
  WriteOptions(th + kTcpHeaderLen, syn, sv->mss, sv->wscale_me, cur_ts, rv->ts_recent);
  TcpChecksum(ustk, sv->nif_out, stream->tx_queue, iph, th, header_len, payload, payload_len);

  uint32_t used = payload_len;
  stream->snd_nxt += payload_len;
  if (syn) {
    ++stream->snd_nxt;
    ++used;
  } else if ((flags & TCP_FLAG_FIN) != 0) {
    // A FIN sent again takes no more sequence space.
    if (stream->snd_nxt != sv->fss + 1) ++stream->snd_nxt;
    ++used;
  }
  if (SeqGt(stream->snd_nxt, sv->snd_max)) sv->snd_max = stream->snd_nxt;
  if (used > 0) {
    // Sequence space sent wants its retransmission timer, not a probe's.
    if (sv->persist_armed) RemoveFromRTOList(ustk, stream);
    sv->ts_rto = cur_ts + sv->rto;
    AddtoRTOList(ustk, stream);
  }
  return static_cast<int>(used);
}

int SendTCPPacketStandalone(ustk_manager* ustk, uint32_t saddr, uint16_t sport, uint32_t daddr, uint16_t dport,
                            uint32_t seq, uint32_t ack_seq, uint16_t window, uint8_t flags, const uint8_t*,
                            uint16_t payload_len, uint32_t tsval, uint32_t tsecr) {
  const bool syn = (flags & TCP_FLAG_SYN) != 0;
  if (payload_len + (syn ? 8 : 0) > kStandaloneMaxPayload) {
    USTK_LOG(kUstkLogError, "Payload size exceeds MSS.\n");
    return -1;
  }
  const thread_context* ctx = ustk->thread_ctx;
  int queue = 0;
  if (CONFIG.s_hash) {
    queue =
        static_cast<int>(GetRSSQueue(saddr, daddr, ntohs(sport), ntohs(dport), static_cast<uint32_t>(CONFIG.hwq_num)));
  } else if (CONFIG.vorun_hash) {
    queue = static_cast<int>(
        GetRSSQueueWYDPU(saddr, daddr, ntohs(sport), ntohs(dport), static_cast<uint32_t>(CONFIG.hwq_num)));
  } else if (ctx != nullptr && ctx->queue_cnt != 0) {
    queue = ctx->queues[GetRSSQueue(saddr, daddr, ntohs(sport), ntohs(dport), ctx->queue_cnt)];
  }
  const uint32_t header_len = kTcpHeaderLen + (syn ? kTcpSynOptLen : kTcpOptLen);
  rte_mbuf* m =
      IPOutputStandalone(ustk, IPPROTO_TCP, 0, saddr, daddr, static_cast<uint16_t>(header_len + payload_len), queue);
  if (m == nullptr) return -1;
  *ustk_mbuf_queue(m) = static_cast<uint32_t>(queue);
  auto* iph = rte_pktmbuf_mtod_offset(m, rte_ipv4_hdr*, kEthHeaderLen);
  auto* th = rte_pktmbuf_mtod_offset(m, uint8_t*, kFrameHeaders);
  memset(th, 0, header_len + payload_len);
  memcpy(th, &sport, 2);
  memcpy(th + 2, &dport, 2);
  PutU32(th + 4, seq);
  if ((flags & TCP_FLAG_ACK) != 0) PutU32(th + 8, ack_seq);
  th[12] = static_cast<uint8_t>((header_len / 4) << 4);
  th[13] = static_cast<uint8_t>(flags & 0x3F);
  PutU16(th + 14, window);
  WriteOptions(th + kTcpHeaderLen, false, 0, 0, tsval, tsecr);
  uint8_t via_gw = 0;
  uint32_t gw = 0;
  const int nif = GetOutputInterface(daddr, saddr, &via_gw, &gw);
  TcpChecksum(ustk, nif, queue, iph, th, header_len + payload_len, nullptr, 0);
  return payload_len + ((flags & (TCP_FLAG_SYN | TCP_FLAG_FIN)) != 0 ? 1 : 0);
}

void DumpControlList(ustk_manager*, tcp_sender* sender) {
  USTK_LOG(kUstkLogError, "Dumping control list (count: %d):\n", static_cast<int>(sender->control_list_cnt));
  tcp_stream* s;
  TAILQ_FOREACH(s, &sender->control_list, send_vars->control_link) {
    USTK_LOG(kUstkLogError, "Stream id: %u:%u in control list\n", StreamIdHi(s), StreamIdLo(s));
  }
}

}  // namespace zelbo::tolm::network::ustk
