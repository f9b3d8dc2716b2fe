// Acknowledgement processing: fast retransmit and recovery, congestion
// window growth, the RTT estimate and RTO, acknowledgements outside what
// was sent, and the FIN's sequence number.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "network/ustk/tcp/tcp_in.h"
#include "network/ustk/testing/tcp_peer.h"

namespace zelbo::tolm::network::ustk {
namespace {

using test::kAck;
using test::kFin;
using test::PeerConn;
using test::SeenSegment;

class TcpAckTest : public test::TcpPeerTest {
 protected:
  // Sends `segments` full segments of the stream at once.
  void SendSegments(tcp_stream* s, int segments) {
    // The congestion window is lifted to 16 MiB for the sending, so that one step can emit every
    // segment, and then put back, so that the caller's growth figures start from the stream's own
    // value.
    const uint32_t cwnd = s->send_vars->cwnd;
    s->send_vars->cwnd = 1u << 24;
    const uint32_t len = static_cast<uint32_t>(segments) * s->send_vars->eff_mss;
    ASSERT_EQ(Write(s, test::Data(len)), len);
    ASSERT_EQ(Step().size(), static_cast<size_t>(segments));
    s->send_vars->cwnd = cwnd;
  }
  // The window field that gives the stream's peer window again.
  static uint16_t WindowField(const tcp_stream* s) {
    // Undoes the scaling that ProcessACK applies: with a shift of 7, a window of 64000 becomes
    // 500, and 500 << 7 is 64000 again. Low bits are lost if the stored window is not a multiple
    // of the scale.
    return static_cast<uint16_t>(std::min<uint32_t>(s->send_vars->peer_wnd >> s->send_vars->wscale_peer, 65535));
  }
  // The acknowledgement `ack` as input hands it over, the window unchanged.
  void Ack(tcp_stream* s, uint32_t ack, int payload_len = 0) {
    // Reusing snd_wl1 as the sequence number makes the segment recent enough for its window to be
    // taken. As that window is the current one, the right edge stays put and a repeated ACK can
    // count as a duplicate.
    ProcessACK(Core(), s, Now(), kAck, s->recv_vars->snd_wl1, ack, WindowField(s), payload_len);
  }
};

TEST_F(TcpAckTest, ThreeDuplicatesRetransmitFastAndTheWindowRecovers) {
  // Ten segments out, the first acknowledged, then three duplicates of
  // that ACK: the second segment is missing.
  struct Burst {
    // `una` is the oldest unacknowledged number before the first ACK, so the hole lies at una +
    // seg. `ssthresh` is the value set by the third duplicate.
    tcp_stream* s;
    uint32_t una;
    uint32_t seg;
    uint32_t ssthresh;
  };
  auto three_duplicates = [&](uint16_t port, int sock) -> Burst {
    PeerConn c;
    c.port = port;
    tcp_stream* s = ActiveOpen(c, sock);
    EXPECT_NE(s, nullptr);
    if (s == nullptr) return {};
    stream_send_vars* sv = s->send_vars;
    const uint32_t seg = sv->eff_mss;
    SendSegments(s, 10);
    const uint32_t una = sv->snd_una;
    sv->cwnd = 40000;
    // This ACK is new, so it records the number and leaves the count at zero; the three after it
    // are the duplicates. The window is read afterwards because this ACK has already enlarged it.
    Ack(s, una + seg);
    EXPECT_EQ(sv->snd_una, una + seg);
    const uint32_t cwnd = sv->cwnd;
    const uint32_t sent_end = s->snd_nxt;
    Ack(s, una + seg);
    Ack(s, una + seg);
    EXPECT_EQ(s->recv_vars->dup_acks, 2);
    EXPECT_EQ(s->snd_nxt, sent_end) << "two duplicates change nothing";
    EXPECT_EQ(sv->on_send_list, 0);
    Ack(s, una + seg);
    const uint32_t ssthresh = std::max(std::min(cwnd, sv->peer_wnd) / 2, 2u * sv->mss);
    EXPECT_EQ(sv->ssthresh, ssthresh);
    EXPECT_EQ(sv->cwnd, ssthresh + 3u * sv->mss);
    EXPECT_EQ(s->snd_nxt, una + seg) << "rewound to the hole";
    EXPECT_EQ(sv->on_send_list, 1);
    EXPECT_EQ(s->fast_retrans, 1u);
    return {s, una, seg, ssthresh};
  };

  // The retransmission goes in the same iteration; a fourth duplicate adds one mss.
  Burst b = three_duplicates(5001, 1);
  ASSERT_NE(b.s, nullptr);
  const std::vector<SeenSegment> resent = Step();
  ASSERT_FALSE(resent.empty());
  EXPECT_EQ(resent[0].seq, b.una + b.seg);
  EXPECT_EQ(resent[0].payload.size(), b.seg);
  const uint32_t mss = b.s->send_vars->mss;
  // The Step above has to come first. The third duplicate put snd_nxt back to this very number,
  // and an ACK counts as a duplicate only while it lies below snd_nxt, which the resending moved
  // on again.
  Ack(b.s, b.una + b.seg);
  EXPECT_EQ(b.s->recv_vars->dup_acks, 4);
  EXPECT_EQ(b.s->send_vars->cwnd, b.ssthresh + 4 * mss);

  // The peer had more than the rewound pointer: the window falls back to
  // ssthresh, then grows by the four segments this ACK covers.
  b = three_duplicates(5002, 2);
  ASSERT_NE(b.s, nullptr);
  // No step ran since the rewind, so this ACK lies beyond snd_nxt. The window drops to ssthresh
  // and, being no longer below it, grows linearly by 4 * mss * mss / ssthresh. Five of the ten
  // segments stay in the retransmission queue.
  Ack(b.s, b.una + 5 * b.seg);
  EXPECT_EQ(b.s->snd_nxt, b.una + 5 * b.seg);
  EXPECT_EQ(b.s->send_vars->cwnd, b.ssthresh + 4 * mss * mss / b.ssthresh);
  EXPECT_EQ(b.s->recv_vars->dup_acks, 0);
  EXPECT_EQ(b.s->send_vars->sndq->rtxq_len, 5 * b.seg);
}

TEST_F(TcpAckTest, APassiveStreamGrowsLinearlyAndAnActiveOneSlowStarts) {
  Listen();
  PeerConn p = Connect(6001);
  tcp_stream* passive = StreamOf(p);
  ASSERT_NE(passive, nullptr);
  PeerConn a;
  tcp_stream* active = ActiveOpen(a);
  ASSERT_NE(active, nullptr);
  const uint32_t mss = passive->send_vars->mss;
  EXPECT_EQ(passive->send_vars->ssthresh, 0u);
  EXPECT_EQ(passive->send_vars->cwnd, 2 * mss);
  EXPECT_EQ(active->send_vars->ssthresh, 10 * mss);
  EXPECT_EQ(active->send_vars->cwnd, 2 * mss);

  for (tcp_stream* s : {passive, active}) {
    ASSERT_NO_FATAL_FAILURE(SendSegments(s, 10));
    Ack(s, s->snd_nxt);
  }
  // One ACK covers ten segments. For the passive stream the linear rule adds 10 * mss * mss / (2 *
  // mss) = 5 mss, giving 7 mss. The active one begins below its threshold of 10 mss and adds a
  // full mss per segment, giving 12 mss.
  EXPECT_EQ(passive->send_vars->cwnd, 2 * mss + 10 * mss * mss / (2 * mss)) << "not 10 mss: ssthresh is 0";
  EXPECT_EQ(active->send_vars->cwnd, 2 * mss + 10 * mss);
}

TEST_F(TcpAckTest, ASteadyRoundTripKeepsTheRtoAtLeast200MsAboveTheSmoothedRtt) {
  PeerConn c;
  tcp_stream* s = ActiveOpen(c);
  ASSERT_NE(s, nullptr);
  const stream_recv_vars* rv = s->recv_vars;
  for (int round = 0; round < 40; ++round) {
    ASSERT_EQ(Write(s, test::Data(100)), 100u);
    std::vector<SeenSegment> got = Step();
    ASSERT_EQ(got.size(), 1u);
    Learn(c, got[0]);
    Advance(50);
    EXPECT_TRUE(Send(c, kAck).empty());
    ASSERT_EQ(s->send_vars->snd_una, s->snd_nxt);
    // srtt is stored times eight, hence the division. The 200 is the lowest value to which the
    // variance term is reset.
    EXPECT_GE(s->send_vars->rto, rv->srtt / 8 + 200) << "round " << round;
  }
  EXPECT_EQ(rv->srtt / 8, 50u);
  // The variance term falls by a quarter of its distance to 200, in whole numbers. At a distance
  // of 3 the quarter is 0, so it can come to rest as high as 203.
  EXPECT_LE(s->send_vars->rto, rv->srtt / 8 + 203) << "it approaches the floor";
  EXPECT_EQ(s->on_rto_idx, -1) << "nothing outstanding, no timer";
}

TEST_F(TcpAckTest, AcknowledgementsOutsideWhatWasQueuedAreCountedAndChangeNothing) {
  PeerConn c;
  tcp_stream* s = ActiveOpen(c);
  ASSERT_NE(s, nullptr);
  stream_send_vars* sv = s->send_vars;
  EXPECT_TRUE(Send(c, kAck).empty()) << "the peer's first ACK, its window scaled";
  ASSERT_NO_FATAL_FAILURE(SendSegments(s, 2));
  const uint32_t una = sv->snd_una;
  const uint32_t nxt = s->snd_nxt;
  const uint32_t cwnd = sv->cwnd;
  const uint32_t peer_wnd = sv->peer_wnd;
  Ack(s, una - 1);
  // The sequence number is newer than the last one that set the window, so a zero window would be
  // taken here if the check of the ACK number did not come first.
  ProcessACK(Core(), s, Now(), kAck, s->recv_vars->snd_wl1 + 1, nxt + 1, 0, 0);
  EXPECT_EQ(s->invalid_ack, 2u);
  EXPECT_EQ(sv->peer_wnd, peer_wnd) << "nor is its window taken";
  EXPECT_EQ(sv->snd_una, una);
  EXPECT_EQ(s->snd_nxt, nxt);
  EXPECT_EQ(sv->cwnd, cwnd);
  EXPECT_EQ(sv->sndq->rtxq_len, nxt - una);

  // A duplicate with payload, or one that moves the window's right edge, is
  // no duplicate.
  Ack(s, una);
  Ack(s, una);
  EXPECT_EQ(s->recv_vars->dup_acks, 2);
  // Twice the count stands at two, and the third ACK is the one that fails to qualify. If it
  // counted, it would start a fast retransmit, which the last line rules out.
  Ack(s, una, 10);
  EXPECT_EQ(s->recv_vars->dup_acks, 0);
  Ack(s, una);
  Ack(s, una);
  ASSERT_EQ(s->recv_vars->dup_acks, 2);
  const uint32_t wnd = sv->peer_wnd;
  // One less in the field lowers the window by one unit of the scale and pulls its right edge
  // back, which makes this a window update.
  ProcessACK(Core(), s, Now(), kAck, s->recv_vars->snd_wl1, una, static_cast<uint16_t>(WindowField(s) - 1), 0);
  ASSERT_LT(sv->peer_wnd, wnd);
  EXPECT_EQ(s->recv_vars->dup_acks, 0);
  EXPECT_EQ(s->fast_retrans, 0u);
}

TEST_F(TcpAckTest, TheAckOfTheFinReleasesAllDataUpToIt) {
  PeerConn c;
  tcp_stream* s = ActiveOpen(c);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(Write(s, test::Data(300)), 300u);
  Close(s);
  std::vector<SeenSegment> got = Step();
  ASSERT_EQ(got.size(), 1u);
  got = Step();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].flags, kFin | kAck);
  Learn(c, got[0]);
  // The FIN takes one sequence number, fss, after the 300 bytes. The peer's ACK is thus one more
  // than the data in the queue: it must release exactly those 300 bytes and still not count as
  // invalid.
  ASSERT_EQ(c.rcv_nxt, s->send_vars->fss + 1);
  EXPECT_TRUE(Send(c, kAck).empty());
  EXPECT_EQ(s->state, TCP_ST_FIN_WAIT_2);
  EXPECT_EQ(s->send_vars->sndq->rtxq_len, 0u);
  EXPECT_EQ(s->send_vars->snd_una, s->send_vars->fss + 1);
  EXPECT_EQ(s->invalid_ack, 0u);
  EXPECT_EQ(s->on_rto_idx, -1);
}

}  // namespace
}  // namespace zelbo::tolm::network::ustk
