// TCP input against the scripted peer: header and checksum checks, the
// replies to segments without a stream, handshakes both ways, resets and
// challenge ACKs, PAWS, ACKs of in-order and out-of-order data, FINs, the
// accept backlog, and a whole connection's flags.
#include "network/ustk/tcp/tcp_in.h"

#include <gtest/gtest.h>
#include <rte_mbuf.h>
#include <rte_mbuf_core.h>
#include <rte_mempool.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "network/ustk/base/testing/log_capture.h"
#include "network/ustk/device/dpdk_module.h"
#include "network/ustk/tcp/tcp_stream_queue.h"
#include "network/ustk/tcp/tcp_zc_buffer.h"
#include "network/ustk/testing/tcp_peer.h"

namespace zelbo::tolm::network::ustk {
namespace {

using test::Bytes;
using test::FlagsOf;
using test::kAck;
using test::kFin;
using test::kPsh;
using test::kRst;
using test::kSyn;
using test::PeerConn;
using test::SeenSegment;
using test::TcpSegment;

class TcpInputTest : public test::TcpPeerTest {
 protected:
  // A frame carrying `tcp` as it is (no checks of its own).
  Bytes RawFrame(const Bytes& tcp) {
    test::Ipv4Fields ip;
    ip.src = PeerIp();
    ip.dst = LocalIp();
    ip.protocol = 6;
    return test::EthernetFrame(Peer().mac(), PeerMac(), test::kTypeIpv4, test::Ipv4Packet(ip, tcp));
  }
  TcpSegment ToClosedPort(uint8_t flags, uint32_t seq = 1000, uint32_t ack = 0, Bytes payload = {}) {
    TcpSegment s;
    s.sport = 7000;
    s.dport = 31000;
    s.seq = seq;
    s.ack = ack;
    s.flags = flags;
    s.options = test::TsOption(1, 0);
    s.payload = std::move(payload);
    return s;
  }
};

struct HeaderCase {
  const char* name;
  int cut;          // bytes of the segment kept; 0 all
  int data_offset;  // -1 from the options
  size_t options;   // zero bytes of options
  bool bad_checksum;
  uint64_t ol_flags;
  int invalid_hdr;
  int invalid_cksum;
};
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class TcpHeaderTest : public TcpInputTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(TcpHeaderTest, MalformedHeadersAndBadChecksumsAreCountedAndDropped) {
  const HeaderCase& c = GetParam();
  TcpSegment s = ToClosedPort(kSyn);
  s.options.assign(c.options, 0);
  s.data_offset = c.data_offset;
  s.bad_checksum = c.bad_checksum;
  Bytes tcp = test::TcpBytes(PeerIp(), LocalIp(), s);
  if (c.cut > 0) tcp.resize(static_cast<size_t>(c.cut));
  ASSERT_TRUE(Peer().Send(RawFrame(tcp), 0, c.ol_flags));
  const std::vector<SeenSegment> got = Step();
  const bool passes = c.invalid_hdr == 0 && c.invalid_cksum == 0;
  EXPECT_EQ(Core()->invalid_tcp_hdr, static_cast<uint64_t>(c.invalid_hdr));
  EXPECT_EQ(Core()->invalid_tcp_cksum, static_cast<uint64_t>(c.invalid_cksum));
  EXPECT_EQ(Core()->tcp_in, passes ? 1u : 0u);
  EXPECT_EQ(got.size(), passes ? 1u : 0u) << "only a checked segment gets its reset";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TcpHeaderTest,
    ::testing::Values(HeaderCase{"whole_and_correct", 0, -1, 0, false, 0, 0, 0},
                      HeaderCase{"nineteen_bytes", 19, -1, 0, false, 0, 1, 0},
                      HeaderCase{"data_offset_4", 0, 4, 0, false, 0, 1, 0},
                      HeaderCase{"data_offset_15_in_40_bytes", 0, 15, 20, false, 0, 1, 0},
                      HeaderCase{"bad_checksum_summed_here", 0, -1, 0, true, 0, 0, 1},
                      HeaderCase{"bad_checksum_state_none", 0, -1, 0, true, RTE_MBUF_F_RX_L4_CKSUM_NONE, 0, 1},
                      HeaderCase{"port_says_bad", 0, -1, 0, false, RTE_MBUF_F_RX_L4_CKSUM_BAD, 0, 1},
                      HeaderCase{"port_says_good", 0, -1, 0, true, RTE_MBUF_F_RX_L4_CKSUM_GOOD, 0, 0}),
    [](const ::testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

struct NoStreamCase {
  const char* name;
  uint8_t flags;
  size_t payload;
  const char* reply;  // "" none
  uint32_t reply_seq;
  uint32_t reply_ack;
  bool refusing_line;
};
void PrintTo(const NoStreamCase& c, std::ostream* os) { *os << c.name; }

class TcpNoStreamTest : public TcpInputTest, public ::testing::WithParamInterface<NoStreamCase> {};

TEST_P(TcpNoStreamTest, ASegmentWithoutAStreamGetsTheResetItCallsFor) {
  const NoStreamCase& c = GetParam();
  test::LogLines log;
  Advance(7);
  const std::vector<SeenSegment> got = PeerSends(ToClosedPort(c.flags, 1000, 424242, test::Data(c.payload)));
  EXPECT_EQ(FlagsOf(got), c.reply);
  if (!got.empty()) {
    const SeenSegment& r = got[0];
    EXPECT_TRUE(r.checksum_ok);
    EXPECT_EQ(r.seq, c.reply_seq);
    EXPECT_EQ(r.ack, c.reply_ack);
    EXPECT_EQ(r.sport, 31000);
    EXPECT_EQ(r.dport, 7000);
    EXPECT_EQ(r.src, LocalIp());
    EXPECT_EQ(r.dst, PeerIp());
    EXPECT_EQ(r.window, 0);
    EXPECT_EQ(r.options, test::TsOption(Now(), 0));
  }
  EXPECT_EQ(log.Count("Refusing SYN packet.\n"), c.refusing_line ? 1u : 0u);
  EXPECT_EQ(log.Count("new stream create failed.<cpu:"), 1u);
  EXPECT_EQ(log.Count("dip:10.66.0.1:31000,sip:10.66.0.2:7000>"), 1u);
  EXPECT_EQ(Core()->flow_cnt, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, TcpNoStreamTest,
                         ::testing::Values(NoStreamCase{"syn_to_a_closed_port", kSyn, 0, "RA", 0, 1001, true},
                                           NoStreamCase{"bare_ack", kAck, 0, "R", 424242, 0, false},
                                           NoStreamCase{"ack_with_data", kAck | kPsh, 10, "R", 424242, 0, false},
                                           NoStreamCase{"stray_rst", kRst, 0, "", 0, 0, false},
                                           NoStreamCase{"stray_rst_ack", kRst | kAck, 0, "", 0, 0, false},
                                           NoStreamCase{"fin_with_data_no_ack", kFin, 5, "RA", 0, 1005, false}),
                         [](const ::testing::TestParamInfo<NoStreamCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(TcpInputTest, HandshakesBothWays) {
  // The peer connects.
  stack_listener* l = Listen();
  PeerConn c;
  c.port = 6001;
  c.local_port = kLocalPort;
  c.snd_nxt = 5000;
  TcpSegment syn = Seg(c, kSyn);
  syn.options = test::SynOptions(1400, 6, 123);
  syn.window = 29200;
  c.snd_nxt += 1;
  std::vector<SeenSegment> got = PeerSends(syn);
  ASSERT_EQ(FlagsOf(got), "SA");
  tcp_stream* s = StreamOf(c);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->state, TCP_ST_SYN_RCVD);
  EXPECT_EQ(got[0].ack, 5001u);
  EXPECT_EQ(got[0].seq, s->send_vars->iss);
  EXPECT_EQ(got[0].header_len, 40u);
  EXPECT_EQ(test::Get32(got[0].options, 12), 123u) << "TSecr echoes the SYN's TSval";
  EXPECT_EQ(s->send_vars->mss, 1400);
  EXPECT_EQ(s->send_vars->eff_mss, 1388);
  EXPECT_EQ(s->send_vars->wscale_peer, 6);
  EXPECT_EQ(s->sack_permit, 1);
  EXPECT_EQ(s->saw_timestamp, 1);
  EXPECT_EQ(s->send_vars->peer_wnd, 29200u) << "a SYN's window is not scaled";
  EXPECT_EQ(s->send_vars->cwnd, 1u);
  Learn(c, got[0]);
  EXPECT_TRUE(Send(c, kAck).empty());
  EXPECT_EQ(s->state, TCP_ST_ESTABLISHED);
  EXPECT_EQ(s->send_vars->cwnd, 2u * 1400);
  EXPECT_EQ(s->send_vars->ssthresh, 0u);
  EXPECT_EQ(s->send_vars->peer_wnd, 65535u << 6);
  EXPECT_EQ(s->rcv_nxt, 5001u);
  EXPECT_EQ(s->send_vars->snd_una, s->send_vars->iss + 1);
  EXPECT_EQ(StreamDequeue(l->acceptq), s) << "waits to be accepted";

  // The stack connects.
  PeerConn a;
  tcp_stream* active = ActiveOpen(a);
  ASSERT_NE(active, nullptr);
  EXPECT_EQ(active->state, TCP_ST_ESTABLISHED);
  EXPECT_EQ(active->send_vars->ssthresh, 10u * 1460);
  EXPECT_EQ(active->rcv_nxt, 9001u);
  EXPECT_EQ(active->on_rto_idx, -1);
  EXPECT_EQ(Core()->flow_cnt, 2);

  // A listener bound to another address does not take a SYN for ours.
  Listen(31001, 4, test::Ip("10.66.0.9"));
  PeerConn other;
  other.port = 6002;
  other.local_port = 31001;
  EXPECT_EQ(FlagsOf(Send(other, kSyn)), "RA");
  EXPECT_EQ(Core()->flow_cnt, 2);
}

TEST_F(TcpInputTest, AListenerOnAnyAddressTakesSynsOnlyForTheConfiguredAddresses) {
  Listen();
  test::LogLines log;
  // Handed to TCP input directly: IPv4 input passes only the port's own address.
  PeerConn c;
  c.port = 6001;
  c.local_port = kLocalPort;
  TcpSegment syn = Seg(c, kSyn);
  syn.options = test::SynOptions(1460, 7, Now());
  for (const char* dst : {"10.66.0.77", test::kStreamLocal}) {
    test::Ipv4Fields ip;
    ip.src = PeerIp();
    ip.dst = test::Ip(dst);
    ip.protocol = 6;
    const Bytes packet = test::Ipv4Packet(ip, test::TcpBytes(ip.src, ip.dst, syn));
    rte_mbuf* m = rte_pktmbuf_alloc(pktmbuf_rx_pool[Peer().port()][0]);
    ASSERT_NE(m, nullptr);
    auto* data = reinterpret_cast<uint8_t*>(rte_pktmbuf_append(m, static_cast<uint16_t>(packet.size())));
    ASSERT_NE(data, nullptr);
    memcpy(data, packet.data(), packet.size());
    ProcessTCPPacket(Core(), Now(), 0, m, reinterpret_cast<const rte_ipv4_hdr*>(data),
                     static_cast<int>(packet.size()) - 20);
    rte_pktmbuf_free(m);
  }
  EXPECT_EQ(log.Count("Refusing SYN packet.\n"), 1u);
  EXPECT_EQ(Core()->flow_cnt, 1) << "the SYN for our own address opened a stream";
  EXPECT_NE(StreamOf(c), nullptr);
}

TEST_F(TcpInputTest, OnlyARstAtRcvNxtResetsAndOtherInWindowRstsDrawAChallengeAck) {
  PeerConn c;
  tcp_stream* s = ActiveOpen(c);
  ASSERT_NE(s, nullptr);
  const uint32_t rcv_nxt = s->rcv_nxt;
  auto rst_at = [&](uint32_t seq) {
    TcpSegment r = Seg(c, kRst);
    r.seq = seq;
    r.options.clear();
    return r;
  };
  EXPECT_TRUE(PeerSends(rst_at(rcv_nxt + s->recv_vars->rcv_wnd + 1)).empty());
  EXPECT_TRUE(PeerSends(rst_at(rcv_nxt - 1)).empty());
  EXPECT_EQ(s->invalid_tcp_seq, 2u) << "outside the window: dropped";

  std::vector<SeenSegment> got = PeerSends(rst_at(rcv_nxt + 1));
  ASSERT_EQ(FlagsOf(got), "A");
  EXPECT_EQ(got[0].ack, rcv_nxt);
  EXPECT_EQ(got[0].seq, s->snd_nxt);
  EXPECT_EQ(s->state, TCP_ST_ESTABLISHED);
  EXPECT_EQ(s->challenge_acks, 1u);
  EXPECT_EQ(s->have_reset, 0);

  // At most 100 challenge ACKs a second per core.
  Advance(1000);
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(Peer().Send(Frame(rst_at(rcv_nxt + 100 + i))));
  got = Step();
  EXPECT_EQ(got.size(), 100u);
  EXPECT_EQ(Core()->challenge_acks, 151u);
  EXPECT_EQ(s->state, TCP_ST_ESTABLISHED);

  EXPECT_TRUE(PeerSends(rst_at(rcv_nxt)).empty());
  EXPECT_EQ(s->state, TCP_ST_CLOSED);
  EXPECT_EQ(s->close_reason, RESET);
  EXPECT_EQ(s->have_reset, 1);
}

// A SYN on a synchronised stream, wherever its ACK points (inside the
// segment sent, beyond it, behind it), draws one challenge ACK at the send
// pointer and changes nothing: the next bytes go out right after what was
// sent, as they are.
TEST_F(TcpInputTest, ASynOnASynchronisedStreamDrawsAChallengeAckAndTheNextBytesFollowWhatWasSent) {
  PeerConn c;
  tcp_stream* s = ActiveOpen(c);
  ASSERT_NE(s, nullptr);
  const Bytes data = test::Data(1000);
  ASSERT_EQ(Write(s, Bytes(data.begin(), data.begin() + 500)), 500u);
  std::vector<SeenSegment> got = Step();
  ASSERT_EQ(got.size(), 1u);
  const uint32_t base = got[0].seq;
  test::LogLines log;
  for (uint32_t ack : {base + 200, base + 100000, base - 1, base + 500}) {
    TcpSegment syn = Seg(c, kSyn | kAck);
    syn.ack = ack;
    got = PeerSends(syn);
    ASSERT_EQ(FlagsOf(got), "A") << ack - base;
    EXPECT_EQ(got[0].seq, base + 500) << ack - base;
    EXPECT_EQ(got[0].ack, c.snd_nxt);
    EXPECT_EQ(s->snd_nxt, base + 500);
    EXPECT_EQ(s->send_vars->snd_una, base);
    EXPECT_EQ(s->state, TCP_ST_ESTABLISHED);
  }
  EXPECT_EQ(s->challenge_acks, 4u);
  EXPECT_EQ(log.Count("(TCP_ST_ESTABLISHED): weird SYN."), 4u);
  // A peer's retransmit is no error.
  for (const auto& l : log.lines) {
    if (l.text.find("weird SYN") != std::string::npos) {
      EXPECT_EQ(l.level, kUstkLogNotice) << l.text;
    }
  }
  ASSERT_EQ(Write(s, Bytes(data.begin() + 500, data.end())), 500u);
  got = Step();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].seq, base + 500);
  EXPECT_TRUE(test::CarryDataAt(got, base, data));
  // Once the peer has closed its side, the same.
  c.rcv_nxt = base + 1000;
  got = Send(c, kAck | kFin);
  ASSERT_EQ(s->state, TCP_ST_CLOSE_WAIT);
  Learn(c, got.back());
  TcpSegment syn = Seg(c, kSyn | kAck);
  syn.ack = base + 300;
  got = PeerSends(syn);
  ASSERT_EQ(FlagsOf(got), "A");
  EXPECT_EQ(got[0].seq, base + 1000);
  EXPECT_EQ(s->state, TCP_ST_CLOSE_WAIT);
  EXPECT_EQ(s->snd_nxt, base + 1000);
  EXPECT_EQ(log.Count("(TCP_ST_CLOSE_WAIT): weird SYN."), 1u);
  // A burst writes ten lines a second in all; the next line counts those
  // left out. Every SYN still draws its challenge ACK.
  for (int i = 0; i < 25; ++i) ASSERT_EQ(FlagsOf(PeerSends(syn)), "A") << i;
  EXPECT_EQ(s->challenge_acks, 30u);
  EXPECT_EQ(log.Count("weird SYN."), kWeirdSynLines);
  Advance(1000);
  ASSERT_EQ(FlagsOf(PeerSends(syn)), "A");
  EXPECT_EQ(log.Count("[20 like this left out] stream: "), 1u);
}

// An ACK of bytes queued but never sent is not taken: the segment is
// dropped with a challenge ACK, and the queued bytes then go out from the
// send pointer, each at its own sequence number.
TEST_F(TcpInputTest, AnAckOfQueuedButUnsentBytesIsDroppedAndTheDataGoesOutAtItsPlace) {
  PeerConn c;
  tcp_stream* s = ActiveOpen(c);
  ASSERT_NE(s, nullptr);
  const Bytes data = test::Data(8000, 3);
  ASSERT_EQ(Write(s, data), 8000u);
  std::vector<SeenSegment> got = Step();
  ASSERT_FALSE(got.empty());
  const uint32_t base = s->send_vars->snd_una;
  ASSERT_TRUE(test::CarryDataAt(got, base, data));
  const uint32_t sent = s->snd_nxt;
  ASSERT_LT(sent - base, 5000u) << "the first window leaves bytes queued";
  const uint32_t rcv_nxt = s->rcv_nxt;
  TcpSegment ack = Seg(c, kAck | kPsh, test::Data(10));
  ack.ack = base + 5000;
  got = PeerSends(ack);
  ASSERT_EQ(FlagsOf(got), "A");
  EXPECT_EQ(got[0].seq, sent);
  EXPECT_EQ(s->invalid_ack, 1u);
  EXPECT_EQ(s->snd_nxt, sent);
  EXPECT_EQ(s->send_vars->snd_una, base);
  EXPECT_EQ(s->rcv_nxt, rcv_nxt) << "its payload is not taken either";
  // The true ACKs: everything arrives, each byte at its place.
  uint32_t acked = sent;
  for (int round = 0; round < 10 && acked != base + 8000; ++round) {
    TcpSegment a = Seg(c, kAck);
    a.ack = acked;
    got = PeerSends(a);
    EXPECT_TRUE(test::CarryDataAt(got, base, data));
    for (const SeenSegment& g : got) {
      if (!g.payload.empty()) {
        EXPECT_EQ(g.seq, acked) << "in order";
        acked = g.seq + static_cast<uint32_t>(g.payload.size());
      }
    }
  }
  EXPECT_EQ(acked, base + 8000);
}

// Both sequence spaces start just below 2^32: the stack's data, one
// segment of it retransmitted, and the peer's, one segment out of order,
// cross the wrap with every byte at its place and every ACK right.
TEST_F(TcpInputTest, DataCrossesTheSequenceWrapBothWays) {
  PeerConn c;
  c.port = 5000;
  c.local_port = kLocalPort;
  tcp_stream* s = ActiveStream(c);
  ASSERT_NE(s, nullptr);
  RebaseSend(s, 0xFFFFF000u);
  std::vector<SeenSegment> got = Step();
  ASSERT_EQ(FlagsOf(got), "S");
  EXPECT_EQ(got[0].seq, 0xFFFFF000u);
  AcceptSyn(c, got[0], 0xFFFFFC00u);
  ASSERT_EQ(s->state, TCP_ST_ESTABLISHED);

  const Bytes ours = test::Data(10000, 5);
  const uint32_t base = 0xFFFFF001u;
  ASSERT_EQ(Write(s, ours), 10000u);
  got = Step();
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(test::CarryDataAt(got, base, ours));
  // The first flight goes unacknowledged: its oldest segment comes again.
  const SeenSegment first = got[0];
  SetClock(s->send_vars->ts_rto);
  got = Step();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].seq, first.seq);
  EXPECT_TRUE(test::CarryDataAt(got, base, ours));
  uint32_t acked = base;
  std::vector<SeenSegment> flight = {first};
  for (int round = 0; round < 40 && acked != base + 10000; ++round) {
    for (const SeenSegment& g : flight) {
      if (!g.payload.empty() && g.seq == acked) acked += static_cast<uint32_t>(g.payload.size());
    }
    c.rcv_nxt = acked;
    flight = Send(c, kAck);
    EXPECT_TRUE(test::CarryDataAt(flight, base, ours));
  }
  EXPECT_EQ(acked, base + 10000) << "past the wrap: " << acked;
  EXPECT_EQ(s->send_vars->snd_una, base + 10000);
  EXPECT_EQ(s->snd_nxt, base + 10000);

  // The peer's 10000 bytes in segments of 1000 from 0xFFFFFC01: the first
  // crosses the wrap, the third comes before the second.
  const Bytes theirs = test::Data(10000, 11);
  const uint32_t from = c.snd_nxt;
  auto piece = [&](int i) {
    TcpSegment seg = Seg(c, kAck | kPsh, Bytes(theirs.begin() + i * 1000, theirs.begin() + (i + 1) * 1000));
    seg.seq = from + static_cast<uint32_t>(i) * 1000;
    return seg;
  };
  for (int i : {0, 2, 1, 3, 4, 5, 6, 7, 8, 9}) {
    got = PeerSends(piece(i));
    ASSERT_EQ(FlagsOf(got), "A") << i;
    EXPECT_EQ(got.back().ack, i == 2 ? from + 1000 : s->rcv_nxt) << i;
  }
  EXPECT_EQ(s->rcv_nxt, from + 10000);
  EXPECT_EQ(Received(s), theirs);
}

TEST_F(TcpInputTest, PawsDropsAnOldTimestampWithAnAckUnlessTsRecentIsOver24DaysOld) {
  Listen();
  PeerConn c = Connect(6001);
  tcp_stream* s = StreamOf(c);
  ASSERT_NE(s, nullptr);
  Advance(10);
  std::vector<SeenSegment> got = Send(c, kAck | kPsh, test::Data(10));
  ASSERT_EQ(FlagsOf(got), "A");
  const uint32_t fresh = s->recv_vars->ts_recent;
  ASSERT_EQ(fresh, Now());
  const uint32_t rcv_nxt = s->rcv_nxt;

  TcpSegment old = Seg(c, kAck | kPsh, test::Data(10, 50));
  old.options = test::TsOption(fresh - 5, c.ts_recent);
  got = PeerSends(old);
  EXPECT_EQ(FlagsOf(got), "A") << "dropped with an ACK";
  EXPECT_EQ(s->paws_drops, 1u);
  EXPECT_EQ(s->rcv_nxt, rcv_nxt);

  s->recv_vars->ts_recent_wall -= kPawsIdleMs + 1000;
  got = PeerSends(old);
  EXPECT_EQ(FlagsOf(got), "A");
  EXPECT_EQ(s->paws_drops, 1u);
  EXPECT_EQ(s->rcv_nxt, rcv_nxt + 10) << "taken: ts_recent was too old to trust";

  TcpSegment bare = Seg(c, kAck | kPsh, test::Data(10));
  bare.seq = s->rcv_nxt;
  bare.options.clear();
  EXPECT_TRUE(PeerSends(bare).empty());
  EXPECT_EQ(s->no_timestamp, 1u);
  EXPECT_EQ(s->rcv_nxt, rcv_nxt + 10);
}

TEST_F(TcpInputTest, InOrderDataIsAckedOncePerIterationAndDataBeyondAGapEachTime) {
  Listen();
  PeerConn c = Connect(6001);
  tcp_stream* s = StreamOf(c);
  ASSERT_NE(s, nullptr);
  const uint32_t base = c.snd_nxt;
  // Two in-order segments in one iteration: one ACK.
  ASSERT_TRUE(Peer().Send(Frame(Seg(c, kAck | kPsh, test::Data(100)))));
  c.snd_nxt += 100;
  ASSERT_TRUE(Peer().Send(Frame(Seg(c, kAck | kPsh, test::Data(100)))));
  c.snd_nxt += 100;
  std::vector<SeenSegment> got = Step();
  ASSERT_EQ(FlagsOf(got), "A");
  EXPECT_EQ(got[0].ack, base + 200);

  // Two segments beyond a gap of 100 and a FIN after them: an ACK each, the FIN not taken.
  PeerConn later = c;
  later.snd_nxt = base + 300;
  ASSERT_TRUE(Peer().Send(Frame(Seg(later, kAck | kPsh, test::Data(100)))));
  later.snd_nxt += 100;
  ASSERT_TRUE(Peer().Send(Frame(Seg(later, kAck | kPsh, test::Data(100)))));
  later.snd_nxt += 100;
  ASSERT_TRUE(Peer().Send(Frame(Seg(later, kAck | kFin))));
  got = Step();
  EXPECT_EQ(FlagsOf(got), "A A A");
  for (const SeenSegment& a : got) EXPECT_EQ(a.ack, base + 200) << "duplicate ACKs name the gap";
  EXPECT_EQ(s->state, TCP_ST_ESTABLISHED);

  // The gap filled, the FIN again: now taken.
  got = Send(c, kAck | kPsh, test::Data(100));
  ASSERT_EQ(FlagsOf(got), "A");
  EXPECT_EQ(got[0].ack, base + 500);
  c.snd_nxt = base + 500;
  got = Send(c, kAck | kFin);
  ASSERT_EQ(FlagsOf(got), "A");
  EXPECT_EQ(got[0].ack, base + 501);
  EXPECT_EQ(s->state, TCP_ST_CLOSE_WAIT);
  EXPECT_EQ(s->recv_vars->rcvq->merged_len, 500u);
}

// Streams whose readers wait hold their data in the receive pool's
// packets; once it is down to its reserve, new data is acknowledged at once
// without being taken, and the peer's retransmission gets in later.
TEST_F(TcpInputTest, DataIsAckedButNotTakenWhileTheReceivePoolIsDownToItsReserve) {
  Listen();
  PeerConn c = Connect(6002);
  tcp_stream* s = StreamOf(c);
  ASSERT_NE(s, nullptr);
  const uint32_t base = c.snd_nxt;
  rte_mempool* pool = pktmbuf_rx_pool[Peer().port()][0];
  // What the other streams hold: all but the reserve (the frame that
  // arrives comes out of it; the one before may just go back).
  std::vector<rte_mbuf*> held;
  while (rte_mempool_avail_count(pool) > pool->size / 8) {
    rte_mbuf* m = rte_pktmbuf_alloc(pool);
    ASSERT_NE(m, nullptr);
    held.push_back(m);
  }
  std::vector<SeenSegment> got = Send(c, kAck | kPsh, test::Data(100));
  for (rte_mbuf* m : held) rte_pktmbuf_free(m);
  ASSERT_EQ(FlagsOf(got), "A");
  EXPECT_EQ(got[0].ack, base) << "the payload was not taken";
  EXPECT_EQ(s->rcv_nxt, base);
  c.snd_nxt = base;
  got = Send(c, kAck | kPsh, test::Data(100));
  ASSERT_EQ(FlagsOf(got), "A");
  EXPECT_EQ(got[0].ack, base + 100);
  EXPECT_EQ(s->recv_vars->rcvq->merged_len, 100u);
}

TEST_F(TcpInputTest, DataAfterTheApplicationClosedIsAckedAndThrownAway) {
  PeerConn c;
  tcp_stream* s = ActiveOpen(c);
  ASSERT_NE(s, nullptr);
  Close(s);
  std::vector<SeenSegment> got = Step();
  ASSERT_EQ(FlagsOf(got), "FA");
  ASSERT_EQ(s->state, TCP_ST_FIN_WAIT_1);
  got = Send(c, kAck | kPsh, test::Data(300));
  ASSERT_EQ(FlagsOf(got), "A");
  EXPECT_EQ(got[0].ack, c.snd_nxt);
  ASSERT_NE(s->recv_vars->rcvq, nullptr);
  EXPECT_EQ(s->recv_vars->rcvq->merged_len, 0u);
  EXPECT_EQ(s->recv_vars->rcvq->total_len, 0u);
  EXPECT_EQ(s->rcv_nxt, c.snd_nxt);
}

TEST_F(TcpInputTest, TheFifthConnectionOnABacklogOfFourIsDeniedAndReset) {
  stack_listener* l = Listen(kLocalPort, 4);
  for (uint16_t port = 6001; port <= 6004; ++port) Connect(port);
  ASSERT_EQ(Core()->flow_cnt, 4);
  test::LogLines log;
  PeerConn c;
  c.port = 6005;
  c.local_port = kLocalPort;
  c.snd_nxt = 100;
  TcpSegment syn = Seg(c, kSyn);
  syn.options = test::SynOptions(1460, 7, Now());
  c.snd_nxt += 1;
  std::vector<SeenSegment> got = PeerSends(syn);
  ASSERT_EQ(FlagsOf(got), "SA");
  Learn(c, got[0]);
  got = Send(c, kAck);
  ASSERT_EQ(FlagsOf(got), "R");
  EXPECT_EQ(got[0].seq, c.rcv_nxt);
  EXPECT_EQ(log.Count("Failed to enqueue to the listen backlog!"), 1u);
  EXPECT_EQ(StreamOf(c), nullptr);
  EXPECT_EQ(Core()->flow_cnt, 4);
  int waiting = 0;
  while (StreamDequeue(l->acceptq) != nullptr) ++waiting;
  EXPECT_EQ(waiting, 4);
}

// One segment of the peer in a window case: its sequence number past the
// peer's at the start, how many of the stack's two segments it
// acknowledges, its window field and payload bytes.
struct WindowSeg {
  uint32_t seq_off;
  uint32_t acked;
  uint16_t window;
  uint32_t payload;
};
struct PeerWindowCase {
  const char* name;
  WindowSeg first;
  WindowSeg second;
  uint16_t taken;  // the window field the stream holds at the end
};
void PrintTo(const PeerWindowCase& c, std::ostream* os) { *os << c.name; }

class TcpPeerWindowTest : public TcpInputTest, public ::testing::WithParamInterface<PeerWindowCase> {};

TEST_P(TcpPeerWindowTest, OnlyASegmentNoOlderThanTheLastOneThatSetTheWindowTakesIt) {
  const PeerWindowCase& w = GetParam();
  PeerConn c;
  tcp_stream* s = ActiveOpen(c);
  ASSERT_NE(s, nullptr);
  stream_send_vars* sv = s->send_vars;
  sv->cwnd = 1u << 20;
  const uint32_t len = 2u * sv->eff_mss;
  ASSERT_EQ(Write(s, test::Data(len)), len);
  ASSERT_EQ(Step().size(), 2u);
  const uint32_t base = c.snd_nxt;
  const uint32_t una = sv->snd_una;
  for (const WindowSeg& ws : {w.first, w.second}) {
    TcpSegment t = Seg(c, ws.payload != 0 ? kAck | kPsh : kAck, test::Data(ws.payload));
    t.seq = base + ws.seq_off;
    t.ack = una + ws.acked * sv->eff_mss;
    t.window = ws.window;
    PeerSends(t);
  }
  EXPECT_EQ(sv->peer_wnd, uint32_t{w.taken} << sv->wscale_peer);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TcpPeerWindowTest,
    ::testing::Values(
        // The zero window of data sent before a window opening arrives after it.
        PeerWindowCase{"an_older_seq_is_stale", {100, 0, 400, 0}, {0, 0, 0, 100}, 400},
        PeerWindowCase{"an_older_ack_is_stale", {0, 1, 400, 0}, {0, 0, 4, 0}, 400},
        PeerWindowCase{"a_newer_seq_takes_it", {0, 0, 400, 100}, {100, 0, 4, 0}, 4},
        PeerWindowCase{"the_same_seq_with_a_higher_ack_takes_it", {0, 0, 4, 0}, {0, 1, 400, 0}, 400},
        PeerWindowCase{"an_update_at_the_same_seq_and_ack_opens_it", {0, 0, 0, 0}, {0, 0, 400, 0}, 400}),
    [](const ::testing::TestParamInfo<PeerWindowCase>& info) { return std::string(info.param.name); });

// The window record starts at the handshake on both sides, so the peer's
// next segment takes its window in either half of the sequence space.
TEST_F(TcpInputTest, TheFirstSegmentAfterTheHandshakeTakesTheWindowWhateverThePeersIss) {
  Listen();
  uint16_t port = 6001;
  int socket = 1;
  for (const uint32_t iss : {5000u, 0x90000000u, 0xfffffff0u}) {
    for (const bool passive : {true, false}) {
      PeerConn c;
      tcp_stream* s = nullptr;
      if (passive) {
        c = Connect(port++, iss);
        s = StreamOf(c);
      } else {
        c.port = port++;
        s = ActiveOpen(c, socket++, 0, iss);
      }
      ASSERT_NE(s, nullptr);
      TcpSegment t = Seg(c, kAck);
      t.window = 4;
      PeerSends(t);
      EXPECT_EQ(s->send_vars->peer_wnd, 4u << s->send_vars->wscale_peer)
          << (passive ? "passive" : "active") << ", iss " << iss;
    }
  }
}

// A peer's SYN whose MSS leaves no room for data beside the timestamp
// option (or none at all), or whose window scale is past the largest
// there is (14): the stream still sends its data in segments that fit,
// and takes the peer's ACK of it.
TEST_F(TcpInputTest, APeersMssOrWindowScaleOutOfRangeStillLetsTheDataGo) {
  struct Case {
    const char* name;
    uint16_t mss;
    uint8_t wscale;
    uint32_t max_payload;
  };
  const Case cases[] = {
      {"mss_12", 12, 7, 88 - 12},
      {"mss_4", 4, 7, 88 - 12},
      {"mss_100", 100, 7, 100 - 12},
      {"wscale_200", 1460, 200, 1448},
  };
  Listen();
  uint16_t port = 6101;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    PeerConn c;
    c.port = port++;
    c.local_port = kLocalPort;
    c.snd_nxt = 5000;
    TcpSegment syn = Seg(c, kSyn);
    syn.options = test::SynOptions(k.mss, k.wscale, Now());
    c.snd_nxt += 1;
    std::vector<SeenSegment> got = PeerSends(syn);
    EXPECT_EQ(FlagsOf(got), "SA");
    if (got.empty()) continue;
    Learn(c, got[0]);
    TcpSegment ack = Seg(c, kAck);
    ack.window = 2;
    PeerSends(ack);
    tcp_stream* s = StreamOf(c);
    if (s == nullptr || s->state != TCP_ST_ESTABLISHED) {
      ADD_FAILURE() << "not established";
      continue;
    }
    // The window is shifted by it: a shift past 31 is undefined.
    EXPECT_LE(s->send_vars->wscale_peer, 14);
    EXPECT_GT(s->send_vars->peer_wnd, 0u);
    s->send_vars->cwnd = 1u << 20;
    const Bytes data(200, 0x5a);
    ASSERT_EQ(Write(s, data), 200u);
    uint32_t sent = 0;
    std::vector<SeenSegment> out = Step();
    for (int i = 0; i < 16 && !out.empty(); ++i) {
      for (const SeenSegment& g : out) {
        EXPECT_LE(g.payload.size(), k.max_payload);
        sent += static_cast<uint32_t>(g.payload.size());
        Learn(c, g);
      }
      out = PeerSends(Seg(c, kAck));
    }
    EXPECT_EQ(sent, 200u);
    EXPECT_EQ(s->send_vars->snd_una, s->send_vars->iss + 1 + 200);
  }
}

TEST_F(TcpInputTest, ScriptedPeerHandshakeDataClose) {
  stack_listener* l = Listen();
  std::vector<std::string> flags;
  auto note = [&](const std::vector<SeenSegment>& segs) {
    for (const SeenSegment& s : segs) flags.push_back(test::FlagsText(s.flags));
  };
  PeerConn c;
  c.port = 6001;
  c.local_port = kLocalPort;
  c.snd_nxt = 70000;
  TcpSegment syn = Seg(c, kSyn);
  syn.options = test::SynOptions(1460, 7, Now());
  c.snd_nxt += 1;
  flags.push_back("S");
  std::vector<SeenSegment> got = PeerSends(syn);
  note(got);
  ASSERT_EQ(got.size(), 1u);
  Learn(c, got[0]);
  flags.push_back("A");
  note(Send(c, kAck));
  flags.push_back("PA");
  got = Send(c, kAck | kPsh, test::Data(100));
  note(got);
  flags.push_back("FA");
  got = Send(c, kAck | kFin);
  note(got);
  tcp_stream* s = StreamDequeue(l->acceptq);  // accepted
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->state, TCP_ST_CLOSE_WAIT);
  Close(s);
  got = Step();
  note(got);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(s->state, TCP_ST_LAST_ACK);
  Learn(c, got[0]);
  flags.push_back("A");
  note(Send(c, kAck));

  std::string line;
  for (const std::string& f : flags) line += (line.empty() ? "" : " ") + f;
  printf("%s\n", line.c_str());
  EXPECT_EQ(line, "S SA A PA A FA A FA A");
  EXPECT_EQ(StreamOf(c), nullptr);
  EXPECT_EQ(Core()->flow_cnt, 0);
}

}  // namespace
}  // namespace zelbo::tolm::network::ustk
