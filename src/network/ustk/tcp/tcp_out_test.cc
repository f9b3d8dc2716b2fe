// TCP output against the scripted peer: the bytes of SYN and other
// segments, the advertised window, the order of data, ACKs and FIN, window
// probes, and payloads above the MSS.
#include "network/ustk/tcp/tcp_out.h"

#include <gtest/gtest.h>
#include <rte_mbuf.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "network/ustk/config.h"
#include "network/ustk/device/dpdk_module.h"
#include "network/ustk/device/io_module.h"
#include "network/ustk/tcp/tcp_engine.h"
#include "network/ustk/tcp/tcp_util.h"
#include "network/ustk/testing/tcp_peer.h"

namespace zelbo::tolm::network::ustk {
namespace {

using test::Bytes;
using test::FlagsOf;
using test::kAck;
using test::kFin;
using test::kPsh;
using test::kSyn;
using test::PeerConn;
using test::SeenSegment;

// Adds nothing to the peer fixture. The name keeps the plain tests apart from the window cases,
// whose fixture also takes a parameter.
class TcpOutputTest : public test::TcpPeerTest {};

// Follows an active open from its SYN to the ACK that completes the handshake, checking the
// stream's fields against what the peer offered.
TEST_F(TcpOutputTest, ASynCarriesMssTimestampAndWindowScaleAndOtherSegmentsTheTimestampAlone) {
  PeerConn c;
  c.port = 5000;
  c.local_port = kLocalPort;
  tcp_stream* s = ActiveStream(c);
  ASSERT_NE(s, nullptr);
  std::vector<SeenSegment> got = Step();
  ASSERT_EQ(got.size(), 1u);
  // A copy, not a reference: got is assigned again below, and syn.seq is still read after that.
  const SeenSegment syn = got[0];
  EXPECT_TRUE(syn.checksum_ok);
  EXPECT_EQ(syn.flags, kSyn);
  // 20 bytes of base header and 20 of options: 4 for the MSS, 12 for the padded timestamp and 4
  // for the padded window scale. The ACK further down keeps only the timestamp, hence 20 + 12 =
  // 32.
  EXPECT_EQ(syn.header_len, 40u);
  EXPECT_EQ(syn.seq, s->send_vars->iss);
  EXPECT_EQ(syn.ack, 0u);
  EXPECT_EQ(syn.window, 14600) << "unscaled in a SYN";
  EXPECT_EQ(syn.options, test::Cat({{0x02, 0x04, 0x05, 0xb4, 0x01, 0x01, 0x08, 0x0a},
                                    test::Be32(Now()),
                                    test::Be32(0),
                                    {0x01, 0x03, 0x03, 0x07}}));
  EXPECT_EQ(syn.sport, kLocalPort);
  EXPECT_EQ(syn.dport, 5000);
  Learn(c, syn);

  // Moves the clock off the SYN's time, so that an ACK repeating the SYN's old timestamp would
  // fail the option check.
  Advance(3);
  c.snd_nxt = 777;
  test::TcpSegment sa = Seg(c, kSyn | kAck);
  sa.options = test::SynOptions(1400, 5, 4242);
  // Raised only after the segment was built, so the SYN-ACK itself goes out with 777. A SYN takes
  // one sequence number, which is why the stream must acknowledge 778.
  c.snd_nxt += 1;
  got = PeerSends(sa);
  ASSERT_EQ(got.size(), 1u);
  const SeenSegment& ack = got[0];
  EXPECT_TRUE(ack.checksum_ok);
  EXPECT_EQ(ack.flags, kAck);
  EXPECT_EQ(ack.header_len, 32u);
  EXPECT_EQ(ack.seq, syn.seq + 1);
  EXPECT_EQ(ack.ack, 778u);
  EXPECT_EQ(ack.window, 114) << "14600 >> 7";
  EXPECT_EQ(ack.options, test::TsOption(Now(), 4242));
  EXPECT_EQ(s->state, TCP_ST_ESTABLISHED);
  EXPECT_EQ(s->send_vars->mss, 1400);
  EXPECT_EQ(s->send_vars->wscale_peer, 5);
}

// One receive window and the 16-bit header field expected for it, first in the SYN and then in a
// later segment.
struct WindowCase {
  const char* name;
  uint32_t rcv_wnd;
  // The smaller of rcv_wnd and 65535, unscaled: 70000 gives 65535, 65534 stays as it is.
  uint16_t in_syn;
  // rcv_wnd >> 7, capped after the shift: 70000 gives 546, while 9000000 gives 70312 and so 65535.
  uint16_t later;
};
// GoogleTest finds this overload by its name and prints the case's name in failures instead of the
// bytes of the struct.
void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class TcpWindowTest : public test::TcpPeerTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(TcpWindowTest, TheWindowIsScaledBySevenOutsideASynAndCappedAt65535) {
  const WindowCase& w = GetParam();
  PeerConn c;
  c.port = 5000;
  c.local_port = kLocalPort;
  tcp_stream* s = ActiveStream(c);
  ASSERT_NE(s, nullptr);
  // Set before the first Step, since that is where the SYN is built and the window read.
  s->recv_vars->rcv_wnd = w.rcv_wnd;
  std::vector<SeenSegment> got = Step();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].window, w.in_syn);
  // Cleared so that the last check sees only what the ACK below does to it.
  s->need_wnd_adv = 0;
  // No SYN-ACK has come, so the ACK is built by a direct call: the scaling follows the flags of
  // the segment, not the end of the handshake. A bare ACK uses no sequence space, hence the result
  // 0.
  ASSERT_EQ(SendTCPPacket(Core(), s, Now(), TCP_FLAG_ACK, nullptr, 0), 0);
  got = Flush();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].window, w.later);
  // Advertising a zero window has to be remembered in the stream; a window above zero must leave
  // the flag alone.
  EXPECT_EQ(s->need_wnd_adv, w.later == 0 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, TcpWindowTest,
                         ::testing::Values(WindowCase{"w70000", 70000, 65535, 546},
                                           WindowCase{"new_stream_14600", 14600, 14600, 114},
                                           WindowCase{"w65534", 65534, 65534, 511},
                                           WindowCase{"beyond_the_scaled_field", 9000000, 65535, 65535},
                                           WindowCase{"zero", 0, 0, 0}),
                         [](const ::testing::TestParamInfo<WindowCase>& info) { return std::string(info.param.name); });

TEST_F(TcpOutputTest, AFinWaitsUntilTheQueuedDataAndTheOwedAcksHaveGone) {
  PeerConn c;
  tcp_stream* s = ActiveOpen(c);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(Write(s, test::Data(100)), 100u);
  EnqueueACK(Core(), s, Now(), ACK_EACH);
  Close(s);
  std::vector<SeenSegment> got = Step();
  EXPECT_EQ(s->state, TCP_ST_FIN_WAIT_1);
  // The bare ACK comes first because the ACK list is drained before the data list within an
  // iteration.
  EXPECT_EQ(FlagsOf(got), "A PA") << "no FIN while data or ACKs are owed";
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].payload, test::Data(100));
  got = Step();
  ASSERT_EQ(FlagsOf(got), "FA");
  EXPECT_EQ(got[0].seq, s->send_vars->fss);
  // The SYN took iss and the 100 bytes follow it, so the FIN sits at iss + 101. It takes one
  // number itself, which leaves snd_nxt at iss + 102.
  EXPECT_EQ(s->send_vars->fss, s->send_vars->iss + 1 + 100);
  EXPECT_EQ(s->snd_nxt, s->send_vars->fss + 1);
  EXPECT_TRUE(Step().empty());
}

// Our FIN waits behind queued data when the peer's FIN comes: in CLOSING
// the rest of the data still goes first, then the FIN right after it.
TEST_F(TcpOutputTest, APeersFinWhileOurFinWaitsBehindDataStillGetsTheDataThenTheFin) {
  CONFIG.tcp_timewait = 1000;
  PeerConn c;
  tcp_stream* s = ActiveOpen(c);
  ASSERT_NE(s, nullptr);
  const Bytes data = test::Data(3000, 9);
  // The sequence number of the first byte written below; the later positions are counted from it.
  const uint32_t base = s->snd_nxt;
  ASSERT_EQ(Write(s, data), 3000u);
  Close(s);
  std::vector<SeenSegment> got = Step();
  ASSERT_EQ(s->state, TCP_ST_FIN_WAIT_1);
  ASSERT_TRUE(test::CarryDataAt(got, base, data));
  ASSERT_LT(s->snd_nxt - base, 3000u) << "the first window leaves bytes queued";
  EXPECT_EQ(FlagsOf(got).find('F'), std::string::npos);
  // Brings the peer's rcv_nxt up to the data received, so that its FIN also acknowledges that data
  // and makes room for the rest.
  for (const SeenSegment& g : got) Learn(c, g);
  // This cannot acknowledge our FIN, which has not been sent yet, so the stream has to go to
  // CLOSING and not straight to TIME_WAIT.
  got = Send(c, kAck | kFin);
  ASSERT_EQ(s->state, TCP_ST_CLOSING);
  for (int i = 0; i < 4; ++i) {
    std::vector<SeenSegment> more = Step();
    got.insert(got.end(), more.begin(), more.end());
  }
  EXPECT_TRUE(test::CarryDataAt(got, base, data));
  // The peer's rcv_nxt still stands where the first window ended, so the walk below demands that
  // the remaining bytes follow without a gap or a repeat.
  uint32_t next = c.rcv_nxt;
  bool fin = false;
  for (const SeenSegment& g : got) {
    EXPECT_EQ(g.ack, c.snd_nxt) << "each acknowledges the peer's FIN";
    if (!g.payload.empty()) {
      EXPECT_FALSE(fin) << "data after the FIN";
      EXPECT_EQ(g.seq, next);
      next = g.seq + static_cast<uint32_t>(g.payload.size());
    }
    if ((g.flags & kFin) != 0) {
      EXPECT_EQ(g.seq, base + 3000);
      fin = true;
    }
  }
  EXPECT_EQ(next, base + 3000) << "every byte went";
  EXPECT_TRUE(fin);
  // 3000 bytes of data and one number for the FIN. Only an ACK reaching this far covers our FIN
  // and ends CLOSING.
  c.rcv_nxt = base + 3001;
  EXPECT_TRUE(Send(c, kAck).empty());
  EXPECT_EQ(s->state, TCP_ST_TIME_WAIT);
}

TEST_F(TcpOutputTest, AFullPeerWindowGetsOneProbeAfter500MsWithoutAnAck) {
  PeerConn c;
  tcp_stream* s = ActiveOpen(c);
  ASSERT_NE(s, nullptr);
  // The peer closes its window.
  test::TcpSegment zero = Seg(c, kAck);
  zero.window = 0;
  EXPECT_TRUE(PeerSends(zero).empty());
  ASSERT_EQ(s->send_vars->peer_wnd, 0u);
  // The 500 ms count from this time, not from the moment the data was written.
  const uint32_t last_ack = s->send_vars->ts_lastack_sent;
  ASSERT_EQ(Write(s, test::Data(300)), 300u);
  EXPECT_TRUE(Step().empty());
  SetClock(last_ack + 500);
  EXPECT_TRUE(Step().empty()) << "500 ms is not more than 500 ms";
  EXPECT_GT(s->full_peer_win, 0u);
  SetClock(last_ack + 501);
  // The data pass asks for the probe; the ACK pass of the next iteration sends it.
  EXPECT_TRUE(Step().empty());
  std::vector<SeenSegment> got = Step();
  ASSERT_EQ(FlagsOf(got), "A");
  // One below snd_nxt is a number the peer has already acknowledged. A TCP receiver answers such a
  // segment with an ACK, and that ACK carries its current window.
  EXPECT_EQ(got[0].seq, s->snd_nxt - 1) << "a window probe";
  EXPECT_TRUE(got[0].payload.empty());
  // The clock stands still here, so these iterations only show that the probe is not repeated at
  // once.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Step().empty()) << "one probe per 500 ms";

  // The window opens: the data goes.
  test::TcpSegment open = Seg(c, kAck);
  open.window = 512;  // << 7
  got = PeerSends(open);
  ASSERT_EQ(FlagsOf(got), "PA");
  EXPECT_EQ(got[0].payload, test::Data(300));
}

// A peer that stops reading shuts its window for as long as it likes: the
// stream is not tried again every loop iteration (which took a worker's
// time from its other connections), it waits for the ACK that opens the
// window, and probes it on a timer that backs off.
TEST_F(TcpOutputTest, AShutWindowIsProbedOnABackedOffTimerAndNotTriedEveryIteration) {
  PeerConn c;
  tcp_stream* s = ActiveOpen(c);
  ASSERT_NE(s, nullptr);
  test::TcpSegment zero = Seg(c, kAck);
  zero.window = 0;
  EXPECT_TRUE(PeerSends(zero).empty());
  // Makes sure the probe timer's starting point is the same as start, or the times collected below
  // would be shifted.
  ASSERT_EQ(s->send_vars->ts_lastack_sent, Now());
  const uint32_t start = Now();
  ASSERT_EQ(Write(s, test::Data(300)), 300u);
  std::vector<uint32_t> probes;  // ms after the last ACK
  for (int ms = 0; ms < 8000; ++ms) {
    for (const SeenSegment& g : Step()) {
      EXPECT_TRUE(g.payload.empty()) << "nothing goes into a shut window";
      if (g.seq == s->snd_nxt - 1) probes.push_back(Now() - start);
    }
    Advance(1);
  }
  // The first probe is asked for at 501, the first millisecond past 500, and leaves in the next
  // iteration at 502. The gaps after it are 1001, 2001 and 4001 ms. Another doubling would land
  // beyond the 8000 ms of the loop.
  EXPECT_EQ(probes, (std::vector<uint32_t>{502, 1503, 3504, 7505})) << "500 ms, then twice as long each time";
  EXPECT_LE(s->full_peer_win, 1u + probes.size()) << "the window is looked at once a probe, not once an iteration";

  // The window opens: the data goes in the iteration of the ACK.
  test::TcpSegment open = Seg(c, kAck);
  open.window = 512;  // << 7
  std::vector<SeenSegment> got = PeerSends(open);
  ASSERT_EQ(FlagsOf(got), "PA");
  EXPECT_EQ(got[0].payload, test::Data(300));
  EXPECT_GE(s->on_rto_idx, 0) << "the data's retransmission timer runs";
}

// Data in flight filling the window of a peer gone silent: the stream waits
// for the retransmission timer, not trying every iteration; an ACK of all of
// it that leaves the window shut hands the stream to the probes.
TEST_F(TcpOutputTest, AWindowFullOfDataInFlightWaitsForTheTimerAndThenForProbes) {
  PeerConn c;
  tcp_stream* s = ActiveOpen(c);
  ASSERT_NE(s, nullptr);
  const uint32_t base = s->snd_nxt;
  const Bytes data = test::Data(20000, 3);
  ASSERT_EQ(Write(s, data), 20000u);
  std::vector<SeenSegment> got = Step();
  ASSERT_FALSE(got.empty());
  const uint32_t in_flight = s->snd_nxt - base;
  ASSERT_LT(in_flight, 20000u) << "the congestion window holds the rest back";
  // The first pass may already have counted a full window, so only the increase from here on is
  // compared.
  uint64_t refused = s->full_peer_win;
  for (int ms = 0; ms < 3000; ++ms) {
    Advance(1);
    got = Step();
    // Whatever is sent again must carry the same bytes at the same sequence numbers as before.
    ASSERT_TRUE(test::CarryDataAt(got, base, data));
  }
  EXPECT_GE(s->retransmits, 2u) << "the timer still retransmits";
  EXPECT_LE(s->full_peer_win - refused, s->retransmits + 1) << "one look at the window per retransmission";

  // The peer takes everything sent and shuts its window.
  c.rcv_nxt = s->snd_nxt;
  test::TcpSegment zero = Seg(c, kAck);
  zero.window = 0;
  const uint64_t freed = Core()->snd_space_freed;
  EXPECT_TRUE(PeerSends(zero).empty());
  // Nothing is in flight any more, so no retransmission will bring the stream back, although bytes
  // are still queued. Without a probe timer it would stay silent for good if the peer's window
  // update were lost.
  ASSERT_EQ(s->send_vars->snd_una, s->snd_nxt);
  EXPECT_GT(Core()->snd_space_freed, freed) << "a writer refused for a full queue may try again";
  refused = s->full_peer_win;
  bool probed = false;
  // 1100 ms leaves ample room for the first probe, due after about 500 ms.
  for (int ms = 0; ms < 1100 && !probed; ++ms) {
    Advance(1);
    for (const SeenSegment& g : Step()) {
      EXPECT_TRUE(g.payload.empty());
      probed = probed || g.seq == s->snd_nxt - 1;
    }
  }
  EXPECT_TRUE(probed) << "no timer of the data is left, the probe's runs";
  EXPECT_LE(s->full_peer_win - refused, 2u);
}

// Each data segment pays off one owed ACK: three owed less two segments leaves one for the ACK
// list.
TEST_F(TcpOutputTest, DataSegmentsCarryOwedAcksSoThreeOwedAndTwoSegmentsLeaveOneBareAck) {
  PeerConn c;
  tcp_stream* s = ActiveOpen(c);
  ASSERT_NE(s, nullptr);
  for (int i = 0; i < 3; ++i) EnqueueACK(Core(), s, Now(), ACK_EACH);
  ASSERT_EQ(s->send_vars->ack_cnt, 3);
  // ACK_ONCE asks for at least one ACK, and three are owed already.
  EnqueueACK(Core(), s, Now(), ACK_ONCE);
  EXPECT_EQ(s->send_vars->ack_cnt, 3) << "ACK_ONCE does not add up";
  const uint32_t len = 2u * s->send_vars->eff_mss;
  ASSERT_EQ(Write(s, test::Data(len)), len);
  tcp_sender* sender = GetSender(Core(), s);
  // The lists are drained by hand with data first. A whole iteration would drain the ACK list
  // before the data and send bare ACKs ahead of it. The result counts streams, so two segments of
  // one stream still give 1.
  EXPECT_EQ(WriteTCPDataList(Core(), sender, Now(), 64), 1);
  EXPECT_EQ(WriteTCPACKList(Core(), sender, Now(), 64), 1);
  const std::vector<SeenSegment> got = Flush();
  EXPECT_EQ(FlagsOf(got), "PA PA A");
  EXPECT_EQ(s->send_vars->ack_cnt, 0);
  EXPECT_EQ(sender->ack_list_cnt, 0u);
  EXPECT_EQ(sender->send_list_cnt, 0u);
}

TEST_F(TcpOutputTest, AStreamAtAFullWindowDoesNotHoldBackTheStreamsBehindIt) {
  // Three streams with data, in this order on the send list: the first at
  // a closed window, the second with room for one segment of its three,
  // the third with room for its one.
  PeerConn peers[3];
  tcp_stream* streams[3];
  for (int i = 0; i < 3; ++i) {
    peers[i].port = static_cast<uint16_t>(5001 + i);
    streams[i] = ActiveOpen(peers[i], i + 1);
    ASSERT_NE(streams[i], nullptr);
  }
  tcp_stream* sa = streams[0];
  tcp_stream* sb = streams[1];
  tcp_stream* sc = streams[2];
  const uint32_t seg = sb->send_vars->eff_mss;
  sa->send_vars->peer_wnd = 0;
  // Room for exactly one segment: the first fills the congestion window and the other two must
  // wait.
  sb->send_vars->cwnd = seg;
  ASSERT_EQ(Write(sa, test::Data(100)), 100u);
  ASSERT_EQ(Write(sb, test::Data(3 * seg)), 3 * seg);
  ASSERT_EQ(Write(sc, test::Data(100)), 100u);
  tcp_sender* sender = GetSender(Core(), sa);
  ASSERT_EQ(sender->send_list_cnt, 3u);

  // Counts the streams looked at, including the one that could send nothing. A full window moves
  // the walk on to the next stream.
  EXPECT_EQ(WriteTCPDataList(Core(), sender, Now(), 64), 3);
  const std::vector<SeenSegment> got = Flush();
  ASSERT_EQ(FlagsOf(got), "PA PA") << "one segment each of the two with window, in list order";
  EXPECT_EQ(got[0].dport, 5002);
  EXPECT_EQ(got[0].payload.size(), seg);
  EXPECT_EQ(got[1].dport, 5003);
  EXPECT_EQ(got[1].payload, test::Data(100));
  // The two still waiting wait for their windows in their order, off the
  // data writer's walk; the one that is done left the list.
  EXPECT_EQ(sender->send_list_cnt, 0u);
  EXPECT_EQ(sender->wnd_wait_cnt, 2u);
  EXPECT_EQ(TAILQ_FIRST(&sender->wnd_wait_list), sa);
  // Parked streams are chained through send_link, in the order in which the walk met them.
  EXPECT_EQ(TAILQ_NEXT(sa, send_vars->send_link), sb);
  EXPECT_EQ(TAILQ_NEXT(sb, send_vars->send_link), nullptr);
  // The flag stays 1 while a stream is parked, although send_list_cnt is 0, so it does not by
  // itself prove that the stream is on the send list.
  EXPECT_EQ(sa->send_vars->on_send_list, 1);
  EXPECT_EQ(sc->send_vars->on_send_list, 0);
  EXPECT_GT(sa->full_peer_win, 0u);
  EXPECT_GT(sb->full_peer_win, 0u);
}

TEST_F(TcpOutputTest, AControlSegmentWithoutAPacketBufferGoesFirstInTheNextIteration) {
  PeerConn a;
  a.port = 5001;
  PeerConn b;
  b.port = 5002;
  tcp_stream* sa = ActiveOpen(a, 1);
  tcp_stream* sb = ActiveOpen(b, 2);
  ASSERT_NE(sa, nullptr);
  ASSERT_NE(sb, nullptr);
  // Listed in the reverse of the order they were opened in, so the ports seen at the end show the
  // order of the list.
  AddtoControlList(Core(), sb, Now());
  AddtoControlList(Core(), sa, Now());
  // Every transmit buffer of the queue taken.
  ustk_manager* ustk = Core();
  int taken = 0;
  // Takes buffers until get_tx_buf returns null, so the control pass finds none. They go out at
  // the next Flush, which is why each is zeroed: the peer must not take old contents for a
  // segment.
  while (rte_mbuf* m = ustk->io_module->get_tx_buf(ustk->thread_ctx, Peer().port(), 0, 60)) {
    memset(rte_pktmbuf_mtod(m, void*), 0, 60);
    ++taken;
  }
  ASSERT_GT(taken, 0);
  tcp_sender* sender = GetSender(ustk, sa);
  // The stream that failed counts as taken, so the result is 1 with nothing sent.
  EXPECT_EQ(WriteTCPControlList(ustk, sender, Now(), 64), 1) << "the walk stops at the first failure";
  EXPECT_EQ(sender->control_list_cnt, 2u);
  // The failed stream has to be back at the head. Put at the tail, it would let 5001 overtake
  // 5002.
  EXPECT_EQ(TAILQ_FIRST(&sender->control_list), sb);
  EXPECT_TRUE(Flush().empty()) << "only the zeroed frames went";
  const std::vector<SeenSegment> got = Step();
  ASSERT_EQ(FlagsOf(got), "A A");
  EXPECT_EQ(got[0].dport, 5002);
  EXPECT_EQ(got[1].dport, 5001);
}

TEST_F(TcpOutputTest, APayloadAboveTheMssLessTheOptionsIsRefusedAndCounted) {
  PeerConn c;
  tcp_stream* s = ActiveOpen(c);
  ASSERT_NE(s, nullptr);
  const uint16_t mss = s->send_vars->mss;
  rte_mempool* pool = pktmbuf_tx_data_pool[Cpu(0)];
  ASSERT_NE(pool, nullptr);
  rte_mbuf* m = rte_pktmbuf_alloc(pool);
  // The timestamp option takes 12 bytes of each segment, so mss - 11 is one byte too many. With an
  // MSS of 1460, 1449 bytes are refused and 1448 go.
  ASSERT_NE(m, nullptr);
  ASSERT_NE(rte_pktmbuf_append(m, static_cast<uint16_t>(mss - 11)), nullptr);
  EXPECT_EQ(SendTCPPacket(Core(), s, Now(), TCP_FLAG_ACK | TCP_FLAG_PSH, m, static_cast<uint16_t>(mss - 11)), -1);
  EXPECT_EQ(s->invalid_payload_len, 1u);
  EXPECT_EQ(Core()->invalid_payload_len, 1u);
  // The refused call left the buffer with the caller, so the same one is cut by a byte and used
  // again. The call that succeeds takes over the reference, and the test must not free it.
  rte_pktmbuf_trim(m, 1);
  const uint32_t before = s->snd_nxt;
  EXPECT_EQ(SendTCPPacket(Core(), s, Now(), TCP_FLAG_ACK | TCP_FLAG_PSH, m, static_cast<uint16_t>(mss - 12)), mss - 12);
  EXPECT_EQ(s->snd_nxt, before + mss - 12);
  const std::vector<SeenSegment> got = Flush();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].checksum_ok) << "header and chained payload summed";
  EXPECT_EQ(got[0].payload.size(), mss - 12u);
  EXPECT_NE(s->on_rto_idx, -1) << "sequence space used arms the timer";
}

}  // namespace
}  // namespace zelbo::tolm::network::ustk
