// A scripted TCP peer on the ring fixture: the test writes TCP segments
// (with their options, timestamps and checksums built byte by byte here)
// into the stack's receive ring and reads back every segment the stack
// sends. The loop runs on a clock the test moves, so that timers fire
// exactly when a test says.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "network/ustk/core.h"
#include "network/ustk/device/dpdk_module.h"
#include "network/ustk/device/io_module.h"
#include "network/ustk/tcp/flow.h"
#include "network/ustk/tcp/tcp_out.h"
#include "network/ustk/tcp/tcp_stream.h"
#include "network/ustk/tcp/tcp_stream_queue.h"
#include "network/ustk/tcp/tcp_zc_buffer.h"
#include "network/ustk/testing/frames.h"
#include "network/ustk/testing/stream.h"

namespace zelbo::tolm::network::ustk::test {

enum : uint8_t { kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10 };

struct TcpSegment {
  uint16_t sport = 0;  // host order
  uint16_t dport = 0;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint8_t flags = 0;
  uint16_t window = 65535;
  Bytes options;  // as they go on the wire, a multiple of 4 bytes
  Bytes payload;
  int data_offset = -1;  // words; -1: from the options
  bool bad_checksum = false;
};

// What the stack sent.
struct SeenSegment : TcpSegment {
  uint32_t src = 0;
  uint32_t dst = 0;
  size_t header_len = 0;
  bool checksum_ok = false;
};

inline Bytes Be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}
inline uint32_t Get32(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// NOP, NOP, timestamp.
inline Bytes TsOption(uint32_t tsval, uint32_t tsecr) { return Cat({{1, 1, 8, 10}, Be32(tsval), Be32(tsecr)}); }
// MSS, NOP + window scale, SACK permitted, timestamp (20 bytes).
inline Bytes SynOptions(uint16_t mss, uint8_t wscale, uint32_t tsval) {
  return Cat({{2, 4, static_cast<uint8_t>(mss >> 8), static_cast<uint8_t>(mss)},
              {1, 3, 3, wscale},
              {4, 2, 8, 10},
              Be32(tsval),
              Be32(0)});
}

// The TCP checksum over the pseudo-header and `seg` (addresses in network
// order): 0 over a segment holding its own checksum.
inline uint16_t TcpChecksum(uint32_t src, uint32_t dst, const Bytes& seg) {
  Bytes p(12, 0);
  PutAddr(p, 0, src);
  PutAddr(p, 4, dst);
  p[9] = 6;
  Put16(p, 10, static_cast<uint16_t>(seg.size()));
  p.insert(p.end(), seg.begin(), seg.end());
  return InternetChecksum(p, 0, p.size());
}

inline Bytes TcpBytes(uint32_t src, uint32_t dst, const TcpSegment& s) {
  const size_t header = 20 + s.options.size();
  Bytes t(20, 0);
  Put16(t, 0, s.sport);
  Put16(t, 2, s.dport);
  for (int i = 0; i < 4; ++i) {
    t[4 + i] = Be32(s.seq)[i];
    t[8 + i] = Be32(s.ack)[i];
  }
  t[12] = static_cast<uint8_t>((s.data_offset >= 0 ? s.data_offset : static_cast<int>(header / 4)) << 4);
  t[13] = s.flags;
  Put16(t, 14, s.window);
  t.insert(t.end(), s.options.begin(), s.options.end());
  t.insert(t.end(), s.payload.begin(), s.payload.end());
  Put16(t, 16, static_cast<uint16_t>(TcpChecksum(src, dst, t) ^ (s.bad_checksum ? 0x0101 : 0)));
  return t;
}

inline const char* FlagsText(uint8_t f) {
  static thread_local std::string text;
  text.clear();
  if (f & kSyn) text += 'S';
  if (f & kFin) text += 'F';
  if (f & kRst) text += 'R';
  if (f & kPsh) text += 'P';
  if (f & kAck) text += 'A';
  return text.c_str();
}

// "S SA A ..." of the segments.
inline std::string FlagsOf(const std::vector<SeenSegment>& segs) {
  std::string out;
  for (const SeenSegment& s : segs) out += std::string(out.empty() ? "" : " ") + FlagsText(s.flags);
  return out;
}

inline bool ParseTcpFrame(const Bytes& frame, SeenSegment* out) {
  const Parsed p = Parse(frame);
  if (p.type != kTypeIpv4 || p.protocol != 6 || p.ip_payload.size() < 20) return false;
  const Bytes& t = p.ip_payload;
  out->src = p.ip_src;
  out->dst = p.ip_dst;
  out->sport = Get16(t, 0);
  out->dport = Get16(t, 2);
  out->seq = Get32(t, 4);
  out->ack = Get32(t, 8);
  out->data_offset = t[12] >> 4;
  out->header_len = static_cast<size_t>(out->data_offset) * 4;
  out->flags = t[13];
  out->window = Get16(t, 14);
  if (out->header_len < 20 || out->header_len > t.size()) return false;
  out->options.assign(t.begin() + 20, t.begin() + static_cast<long>(out->header_len));
  out->payload.assign(t.begin() + static_cast<long>(out->header_len), t.end());
  out->checksum_ok = TcpChecksum(p.ip_src, p.ip_dst, t) == 0;
  return true;
}

// Every payload of `segs` is the bytes of `data` found at its sequence
// number's distance from `base` (the sequence number of data[0]), so that
// the peer takes each byte at its place.
inline ::testing::AssertionResult CarryDataAt(const std::vector<SeenSegment>& segs, uint32_t base, const Bytes& data) {
  for (const SeenSegment& s : segs) {
    if (s.payload.empty()) continue;
    const uint32_t off = s.seq - base;
    if (off > data.size() || s.payload.size() > data.size() - off) {
      return ::testing::AssertionFailure() << "seq " << s.seq << " with " << s.payload.size()
                                           << " bytes lies outside the " << data.size() << " bytes from " << base;
    }
    if (!std::equal(s.payload.begin(), s.payload.end(), data.begin() + off)) {
      return ::testing::AssertionFailure() << "seq " << s.seq << " (offset " << off << ") carries other bytes";
    }
  }
  return ::testing::AssertionSuccess();
}

inline std::atomic<uint32_t> g_peer_clock{0};
inline uint32_t PeerClock() { return g_peer_clock.load(); }

// One connection as the peer keeps it.
struct PeerConn {
  uint16_t port = 0;        // the peer's
  uint16_t local_port = 0;  // the stack's
  uint32_t snd_nxt = 0;     // the peer's next sequence number
  uint32_t rcv_nxt = 0;     // what the peer expects from the stack next
  uint32_t ts_recent = 0;   // the stack's last TSval
};

class TcpPeerTest : public StreamTest {
 protected:
  static constexpr uint16_t kLocalPort = 30800;
  static constexpr uint32_t kStart = 1000000;

  void SetUp() override {
    StreamTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ConfigurePort(ExtraConf());
    WriteArpConf("{ ip = \"10.66.0.2\"; prefix = 32; mac = \"02:11:22:33:44:55\"; }");
    ASSERT_NO_FATAL_FAILURE(Start());
    Peer().UsePool(pktmbuf_rx_pool[Peer().port()][0]);
    g_peer_clock = kStart;
    ustk_set_loop_clock(&PeerClock);
  }
  void TearDown() override {
    ustk_set_loop_clock(nullptr);
    for (stack_listener* l : listeners_) {
      if (Core() != nullptr) wytcp_flow_remove_listener(Core(), l);
      DestroyStreamQueue(l->acceptq);
      delete l;
    }
    listeners_.clear();
    StreamTest::TearDown();
  }
  virtual std::string ExtraConf() { return "rcvbuf = 65536; sndbuf = 65536;"; }

  uint32_t Now() const { return g_peer_clock.load(); }
  void Advance(uint32_t ms) { g_peer_clock += ms; }
  void SetClock(uint32_t t) { g_peer_clock = t; }

  uint32_t LocalIp() const { return Ip(kStreamLocal); }
  uint32_t PeerIp() const { return Ip(kStreamPeer); }
  static Mac PeerMac() { return {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}; }

  // A listener on the stack's address (0: any) and `port`.
  stack_listener* Listen(uint16_t port = kLocalPort, int backlog = 16, uint32_t addr = 0) {
    auto* l = new stack_listener{addr, htons(port), CreateStreamQueue(backlog), nullptr};
    EXPECT_EQ(wytcp_flow_insert_listener(Core(), l), 0);
    listeners_.push_back(l);
    return l;
  }

  Bytes Frame(const TcpSegment& s, int ip_total = -1) {
    Ipv4Fields ip;
    ip.src = PeerIp();
    ip.dst = LocalIp();
    ip.protocol = 6;
    ip.total_length = ip_total;
    return EthernetFrame(Peer().mac(), PeerMac(), kTypeIpv4, Ipv4Packet(ip, TcpBytes(PeerIp(), LocalIp(), s)));
  }
  // The stack's TCP segments since the last call.
  std::vector<SeenSegment> Seen() {
    std::vector<SeenSegment> out;
    for (const Bytes& f : Peer().Receive()) {
      SeenSegment s;
      if (ParseTcpFrame(f, &s)) out.push_back(s);
    }
    return out;
  }
  // One loop iteration; what the stack sent in it.
  std::vector<SeenSegment> Step() {
    Run();
    return Seen();
  }
  std::vector<SeenSegment> PeerSends(const TcpSegment& s, uint64_t ol_flags = 0) {
    EXPECT_TRUE(Peer().Send(Frame(s), 0, ol_flags));
    return Step();
  }
  // Sends what the loop queued without running it (tests that call the
  // engine's steps themselves).
  std::vector<SeenSegment> Flush() {
    ustk_manager* ustk = Core();
    ustk->io_module->send_pkts(ustk->thread_ctx, Peer().port(), 0);
    return Seen();
  }

  // A segment of `c` with the peer's timestamp.
  TcpSegment Seg(const PeerConn& c, uint8_t flags, Bytes payload = {}) {
    TcpSegment s;
    s.sport = c.port;
    s.dport = c.local_port;
    s.seq = c.snd_nxt;
    s.ack = (flags & kAck) ? c.rcv_nxt : 0;
    s.flags = flags;
    s.options = TsOption(Now(), c.ts_recent);
    s.payload = std::move(payload);
    return s;
  }
  // Sends a segment of `c`, advancing the peer's sequence number by what it uses.
  std::vector<SeenSegment> Send(PeerConn& c, uint8_t flags, Bytes payload = {}) {
    TcpSegment s = Seg(c, flags, std::move(payload));
    c.snd_nxt += static_cast<uint32_t>(s.payload.size()) + ((flags & (kSyn | kFin)) ? 1 : 0);
    return PeerSends(s);
  }
  // Takes in what the stack said to `c`.
  static void Learn(PeerConn& c, const SeenSegment& s) {
    c.rcv_nxt = s.seq + static_cast<uint32_t>(s.payload.size()) + ((s.flags & (kSyn | kFin)) ? 1 : 0);
    if (s.options.size() >= 12 && s.options[s.options.size() - 10] == 8) {
      c.ts_recent = Get32(s.options, s.options.size() - 8);
    }
  }

  // The peer opens a connection to the listener: SYN, SYN|ACK, ACK.
  PeerConn Connect(uint16_t peer_port, uint32_t iss = 5000) {
    PeerConn c;
    c.port = peer_port;
    c.local_port = kLocalPort;
    c.snd_nxt = iss;
    TcpSegment syn = Seg(c, kSyn);
    syn.options = SynOptions(1460, 7, Now());
    c.snd_nxt += 1;
    std::vector<SeenSegment> got = PeerSends(syn);
    EXPECT_EQ(got.size(), 1u);
    if (got.empty()) return c;
    EXPECT_STREQ(FlagsText(got[0].flags), "SA");
    EXPECT_EQ(got[0].ack, iss + 1);
    Learn(c, got[0]);
    EXPECT_TRUE(Send(c, kAck).empty()) << "the handshake's ACK is not answered";
    return c;
  }

  // A stream of the stack toward the peer's `c.port`, its SYN on the
  // control list: with entry `socket` of the core's socket table
  // (registered for `events`), none when negative.
  tcp_stream* ActiveStream(PeerConn& c, int socket = 1, uint32_t events = 0) {
    stack_socket* sock = nullptr;
    if (socket >= 0) {
      sock = &Core()->smap[socket];
      sock->type = USTK_SOCK_STREAM;
      sock->registered_events = events;
    }
    tcp_stream* s = CreateTCPStream(Core(), sock, 0, LocalIp(), htons(c.local_port), PeerIp(), htons(c.port));
    EXPECT_NE(s, nullptr);
    if (s == nullptr) return nullptr;
    s->state = TCP_ST_SYN_SENT;
    s->tx_queue = 0;
    s->send_vars->cwnd = 1;
    s->send_vars->ssthresh = 10u * s->send_vars->mss;
    AddtoControlList(Core(), s, Now());
    return s;
  }
  // Moves a stream's send sequence space, before its SYN, to start at
  // `iss`: a test's choice in place of the hashed one.
  static void RebaseSend(tcp_stream* s, uint32_t iss) {
    stream_send_vars* sv = s->send_vars;
    sv->iss = s->snd_nxt = sv->snd_una = sv->snd_max = iss;
    zsock_snd_queue* q = sv->sndq;
    q->sndq_seq = q->init_seq = q->head = iss + 1;
  }
  // The bytes the stack's receive queue holds in order.
  static Bytes Received(const tcp_stream* s) {
    Bytes out;
    const zsock_rcv_queue* q = s->recv_vars->rcvq;
    if (q == nullptr) return out;
    const tcp_rcv_seg* seg = nullptr;
    TAILQ_FOREACH(seg, &q->in_order, link) out.insert(out.end(), seg->data, seg->data + seg->len);
    return out;
  }

  // The stack opens a connection to the peer: SYN, SYN|ACK, ACK.
  tcp_stream* ActiveOpen(PeerConn& c, int socket = 1, uint32_t events = 0, uint32_t iss = 9000) {
    if (c.port == 0) c.port = 5000;
    if (c.local_port == 0) c.local_port = kLocalPort;
    tcp_stream* s = ActiveStream(c, socket, events);
    if (s == nullptr) return nullptr;
    std::vector<SeenSegment> got = Step();
    EXPECT_EQ(got.size(), 1u);
    if (got.empty()) return s;
    EXPECT_STREQ(FlagsText(got[0].flags), "S");
    AcceptSyn(c, got[0], iss);
    return s;
  }
  // The peer's SYN|ACK to the stack's `syn`, and the stack's ACK taken in.
  void AcceptSyn(PeerConn& c, const SeenSegment& syn, uint32_t iss) {
    Learn(c, syn);
    c.snd_nxt = iss;
    TcpSegment sa = Seg(c, kSyn | kAck);
    sa.options = SynOptions(1460, 7, Now());
    c.snd_nxt += 1;
    std::vector<SeenSegment> got = PeerSends(sa);
    EXPECT_EQ(got.size(), 1u);
    if (!got.empty()) {
      EXPECT_STREQ(FlagsText(got[0].flags), "A");
      Learn(c, got[0]);
    }
  }

  // Copies `data` into the stream's send queue as a write call does, and
  // puts the stream on the send list; the bytes queued.
  uint32_t Write(tcp_stream* s, const Bytes& data) {
    const uint32_t n = queue_snd_buf_merge_copy(s->send_vars->sndq, data.data(), static_cast<uint32_t>(data.size()), 0,
                                                1, s->send_vars->eff_mss);
    AddtoSendList(Core(), s, Now());
    return n;
  }
  // Asks the core to close the stream, as the socket API's close does.
  void Close(tcp_stream* s) {
    s->send_vars->on_closeq = 1;
    EXPECT_EQ(StreamEnqueue(Core()->closeq, s), 0);
  }

  tcp_stream* StreamOf(const PeerConn& c) {
    const flow_key key{PeerIp(), LocalIp(), htons(c.port), htons(c.local_port), 0};
    return wytcp_flow_lookup_establish(Core(), &key);
  }

  std::vector<stack_listener*> listeners_;
};

}  // namespace zelbo::tolm::network::ustk::test
