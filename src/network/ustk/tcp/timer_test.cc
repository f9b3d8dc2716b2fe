// The retransmission wheel, retransmission limits, SYN retries, the FIN
// behind retransmitted data, the sequence number of ACKs after a timeout,
// TIME_WAIT and the idle timeout, on the scripted peer with the test's
// clock.
#include "network/ustk/tcp/timer.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "network/ustk/base/testing/log_capture.h"
#include "network/ustk/config.h"
#include "network/ustk/tcp/tcp_engine.h"
#include "network/ustk/testing/tcp_peer.h"

namespace zelbo::tolm::network::ustk {
namespace {

using test::FlagsOf;
using test::kAck;
using test::kFin;
using test::kPsh;
using test::kSyn;
using test::PeerConn;
using test::SeenSegment;

class TcpTimerTest : public test::TcpPeerTest {
 protected:
  // An established stream of the stack to peer port `port`, socket entry `sock`.
  tcp_stream* Established(uint16_t port, int sock) {
    PeerConn c;
    c.port = port;
    return ActiveOpen(c, sock);
  }
  // A stream of socket entry 1 (registered for EPOLLERR) toward peer port
  // 5001, its SYN on the control list.
  tcp_stream* Connecting(PeerConn& c) {
    c.port = 5001;
    c.local_port = kLocalPort;
    return ActiveStream(c, 1, EPOLLERR);
  }
  // Expires the stream's timer: the loop at its ts_rto.
  std::vector<SeenSegment> Expire(tcp_stream* s) {
    SetClock(s->send_vars->ts_rto);
    return Step();
  }
};

TEST_F(TcpTimerTest, TimersLandInTheirSlotsAndFireAtTheirOwnExpiry) {
  tcp_stream* a = Established(5001, 1);
  tcp_stream* b = Established(5002, 2);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ustk_manager* ustk = Core();
  ASSERT_EQ(ustk->rto_list_cnt, 0u);
  const uint32_t t0 = Now();

  a->send_vars->ts_rto = t0 + 250;
  AddtoRTOList(ustk, a);
  EXPECT_EQ(a->on_rto_idx, 0) << "an empty wheel starts at the first timer";
  EXPECT_EQ(ustk->rto_store->rto_now_ts, t0 + 250);
  b->send_vars->ts_rto = t0 + 5000;
  AddtoRTOList(ustk, b);
  EXPECT_EQ(b->on_rto_idx, 3000) << "beyond the wheel";
  EXPECT_EQ(ustk->rto_list_cnt, 2u);

  CheckRtmTimeout(ustk, t0 + 249, 64);
  EXPECT_EQ(a->on_rto_idx, 0);
  EXPECT_EQ(a->send_vars->nrtx, 0);
  CheckRtmTimeout(ustk, t0 + 250, 64);
  EXPECT_EQ(a->on_rto_idx, -1);
  EXPECT_EQ(a->send_vars->nrtx, 1);
  EXPECT_EQ(a->send_vars->on_send_list, 1) << "an established stream sends again";

  bool moved_in = false;
  for (uint32_t t = t0 + 251; t < t0 + 5000; ++t) {
    CheckRtmTimeout(ustk, t, 64);
    ASSERT_EQ(b->send_vars->nrtx, 0) << "fired early at +" << t - t0;
    moved_in = moved_in || (b->on_rto_idx >= 0 && b->on_rto_idx < 3000);
  }
  EXPECT_TRUE(moved_in) << "moved into the wheel once less than 3000 ms away";
  CheckRtmTimeout(ustk, t0 + 5000, 64);
  EXPECT_EQ(b->on_rto_idx, -1);
  EXPECT_EQ(b->send_vars->nrtx, 1);
  EXPECT_EQ(ustk->rto_list_cnt, 0u);
}

TEST_F(TcpTimerTest, ATimerDueBeforeTheWheelsTimeFiresWithTheCurrentSlot) {
  tcp_stream* a = Established(5001, 1);
  tcp_stream* b = Established(5002, 2);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ustk_manager* ustk = Core();
  const uint32_t t0 = Now();
  a->send_vars->ts_rto = t0 + 1000;
  AddtoRTOList(ustk, a);
  // A shorter timer armed later lies before the wheel's time.
  b->send_vars->ts_rto = t0 + 200;
  AddtoRTOList(ustk, b);
  EXPECT_EQ(b->on_rto_idx, 0);
  CheckRtmTimeout(ustk, t0 + 1000, 64);
  EXPECT_EQ(a->send_vars->nrtx, 1);
  EXPECT_EQ(b->send_vars->nrtx, 1) << "not lost in the overflow slot";
}

TEST_F(TcpTimerTest, AStreamWithASocketGetsAnErrorAfterSixteenRetransmissionsAndKeepsItsState) {
  PeerConn c;
  c.port = 5001;
  tcp_stream* s = ActiveOpen(c, 1, EPOLLERR | EPOLLIN);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(Write(s, test::Data(100)), 100u);
  std::vector<SeenSegment> got = Step();
  ASSERT_EQ(got.size(), 1u);
  const uint32_t first = got[0].seq;
  test::LogLines log;
  int resent = 0;
  for (int expiry = 1; expiry <= 16; ++expiry) {
    got = Expire(s);
    ASSERT_EQ(got.size(), 1u) << "expiry " << expiry;
    EXPECT_EQ(got[0].seq, first);
    EXPECT_EQ(got[0].payload, test::Data(100));
    ++resent;
    EXPECT_EQ(s->send_vars->rto, 1000u) << "no RTT sample: the back-off keeps the last rto";
  }
  EXPECT_EQ(s->send_vars->nrtx, 16);
  EXPECT_EQ(s->retransmits, 16u);
  EXPECT_EQ(log.Count("exceed TCP_MAX_RTX"), 0u);
  EXPECT_TRUE(Expire(s).empty());
  EXPECT_EQ(log.Count("retransmission retries 16 exceed TCP_MAX_RTX<16>"), 1u);
  EXPECT_EQ(log.Count("epoll events:0x9,state:4"), 1u) << "the error event is raised";
  EXPECT_EQ(s->state, TCP_ST_ESTABLISHED);
  EXPECT_EQ(s->close_reason, NOT_CLOSED);
  EXPECT_EQ(s->on_rto_idx, -1);
  EXPECT_EQ(Core()->flow_cnt, 1);
  EXPECT_EQ(resent, 16);
}

TEST_F(TcpTimerTest, AStreamWithoutASocketIsDestroyedAfterSixteenRetransmissions) {
  Listen();
  PeerConn c = Connect(6001);
  tcp_stream* s = StreamOf(c);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->socket, nullptr);
  ASSERT_EQ(Write(s, test::Data(50)), 50u);
  ASSERT_EQ(Step().size(), 1u);
  test::LogLines log;
  for (int expiry = 1; expiry <= 16; ++expiry) ASSERT_EQ(Expire(s).size(), 1u) << expiry;
  EXPECT_TRUE(Expire(s).empty());
  EXPECT_EQ(log.Count("retransmission retries 16 exceed TCP_MAX_RTX<16>"), 1u);
  EXPECT_EQ(StreamOf(c), nullptr);
  EXPECT_EQ(Core()->flow_cnt, 0);
  EXPECT_TRUE(StreamQueueIsEmpty(listeners_[0]->acceptq)) << "gone from the accept queue too";
}

TEST_F(TcpTimerTest, ASynIsSentAgainWithADoublingTimeoutAndTheEighthExpiryFailsTheConnection) {
  PeerConn c;
  tcp_stream* s = Connecting(c);
  ASSERT_NE(s, nullptr);
  std::vector<SeenSegment> got = Step();
  ASSERT_EQ(got.size(), 1u);
  const uint32_t iss = got[0].seq;
  uint32_t last = Now();
  for (uint32_t wait : {1000u, 2000u, 4000u, 8000u, 16000u, 32000u, 64000u}) {
    SetClock(last + wait - 1);
    ASSERT_TRUE(Step().empty()) << "early, after " << wait;
    SetClock(last + wait);
    got = Step();
    ASSERT_EQ(got.size(), 1u) << wait;
    EXPECT_EQ(got[0].flags, kSyn);
    EXPECT_EQ(got[0].seq, iss);
    last = Now();
  }
  EXPECT_EQ(s->send_vars->nrtx, 7);
  test::LogLines log;
  SetClock(last + 64000);
  EXPECT_TRUE(Step().empty());
  EXPECT_EQ(s->state, TCP_ST_CLOSED);
  EXPECT_EQ(s->close_reason, CONN_FAIL);
  EXPECT_EQ(log.Count("SYN retries<8> exceed maximum retries<7>"), 1u);
  EXPECT_EQ(log.Count("epoll events:0x8,state:0,close_reason:3"), 1u);
}

// More SYN retries than the retransmission limit allows (the management
// call refuses such a setting now; a stack may still hold one): the limit
// ends the connection as failed and tells the socket, and the stream stays
// for the socket's close instead of being freed under it.
TEST_F(TcpTimerTest, ASynThatReachesTheRetransmissionLimitFailsTheConnectionAndLeavesTheStreamToItsSocket) {
  const uint8_t saved = tcp_max_syn_retry;
  tcp_max_syn_retry = 20;
  PeerConn c;
  tcp_stream* s = Connecting(c);
  ASSERT_NE(s, nullptr);
  std::vector<SeenSegment> got = Step();
  ASSERT_EQ(FlagsOf(got), "S");
  int syns = 1;
  for (int expiry = 1; expiry <= 16; ++expiry) {
    got = Expire(s);
    ASSERT_EQ(FlagsOf(got), "S") << expiry;
    ++syns;
  }
  test::LogLines log;
  EXPECT_TRUE(Expire(s).empty());
  tcp_max_syn_retry = saved;
  EXPECT_EQ(syns, 17);
  EXPECT_EQ(log.Count("retransmission retries 16 exceed TCP_MAX_RTX<16>"), 1u);
  EXPECT_EQ(log.Count("epoll events:0x8,state:0,close_reason:3"), 1u) << "the socket is told";
  EXPECT_EQ(Core()->flow_cnt, 1) << "the stream waits for its socket";
  EXPECT_EQ(StreamOf(c), s);
  EXPECT_EQ(s->state, TCP_ST_CLOSED);
  EXPECT_EQ(s->close_reason, CONN_FAIL);
  EXPECT_TRUE(Step().empty());
}

TEST_F(TcpTimerTest, AnRtoInFinWait1ResendsTheDataFirstAndHoldsTheFin) {
  PeerConn c;
  tcp_stream* s = ActiveOpen(c);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(Write(s, test::Data(100)), 100u);
  Close(s);
  std::vector<SeenSegment> got = Step();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].flags, kPsh | kAck);
  const uint32_t data_seq = got[0].seq;
  got = Step();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].flags, kFin | kAck);
  ASSERT_EQ(s->state, TCP_ST_FIN_WAIT_1);

  got = Expire(s);
  ASSERT_EQ(got.size(), 1u) << "the data alone";
  EXPECT_EQ(got[0].flags, kPsh | kAck);
  EXPECT_EQ(got[0].seq, data_seq);
  EXPECT_EQ(got[0].payload.size(), 100u);
  got = Step();
  ASSERT_EQ(got.size(), 1u) << "then the FIN";
  EXPECT_EQ(got[0].flags, kFin | kAck);
  EXPECT_EQ(got[0].seq, s->send_vars->fss);
  EXPECT_EQ(s->snd_nxt, s->send_vars->fss + 1);
}

TEST_F(TcpTimerTest, TimeWaitEndsAtItsExpiryButNotBeforeItsLastAckHasGone) {
  CONFIG.tcp_timewait = 1000;
  PeerConn c;
  tcp_stream* s = ActiveOpen(c);
  ASSERT_NE(s, nullptr);
  Close(s);
  std::vector<SeenSegment> got = Step();
  ASSERT_EQ(got.size(), 1u);
  Learn(c, got[0]);
  EXPECT_TRUE(Send(c, kAck).empty());
  ASSERT_EQ(s->state, TCP_ST_FIN_WAIT_2);
  got = Send(c, kFin | kAck);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].flags, kAck);
  EXPECT_EQ(got[0].ack, c.snd_nxt);
  ASSERT_EQ(s->state, TCP_ST_TIME_WAIT);
  const uint32_t expiry = s->recv_vars->ts_tw_expire;
  EXPECT_EQ(expiry, Now() + 1000);

  SetClock(expiry - 1);
  EXPECT_TRUE(Step().empty());
  ASSERT_EQ(Core()->flow_cnt, 1);
  // Its last ACK still owed at the expiry.
  SetClock(expiry);
  AddtoControlList(Core(), s, Now());
  CheckTimewaitExpire(Core(), Now(), 64);
  ASSERT_EQ(Core()->flow_cnt, 1);
  got = Step();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].flags, kAck);
  EXPECT_TRUE(Step().empty());
  EXPECT_EQ(Core()->flow_cnt, 0);
  EXPECT_EQ(Core()->timewait_list_cnt, 0u);
}

TEST_F(TcpTimerTest, AnIdleStreamTimesOutOnlyWithATimeoutSet) {
  Listen();
  CONFIG.tcp_timeout = 0;
  PeerConn quiet = Connect(6001);
  ASSERT_NE(StreamOf(quiet), nullptr);
  EXPECT_EQ(StreamOf(quiet)->on_timeout_list, 0);

  CONFIG.tcp_timeout = 5000;
  PeerConn c = Connect(6002);
  tcp_stream* s = StreamOf(c);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->on_timeout_list, 1);
  Advance(3000);
  EXPECT_FALSE(Send(c, kAck | kPsh, test::Data(10)).empty());
  ASSERT_EQ(s->last_active_ts, Now());
  Advance(4999);
  Step();
  ASSERT_NE(StreamOf(c), nullptr) << "activity counts from the last segment";
  Advance(1);
  Step();
  EXPECT_EQ(StreamOf(c), nullptr);
  EXPECT_NE(StreamOf(quiet), nullptr);
  EXPECT_EQ(Core()->timeout_list_cnt, 0u);
}

// A timeout sends snd_nxt back to snd_una, but the peer may hold all that
// was sent (only its ACKs were late). A bare ACK behind the peer's rcv_nxt
// is dropped there as old, its acknowledgement and window with it; when
// both ends have timed out, each drops the other's ACKs and answers them
// with more of the same, for ever.
struct HighestSentCase {
  const char* name;
  bool window_closed;  // the peer's window shut: nothing is resent
};

std::ostream& operator<<(std::ostream& os, const HighestSentCase& c) { return os << c.name; }

class TcpTimeoutAckTest : public TcpTimerTest, public ::testing::WithParamInterface<HighestSentCase> {};

TEST_P(TcpTimeoutAckTest, BareAcksAfterATimeoutCarryTheHighestSequenceSent) {
  PeerConn c;
  tcp_stream* s = ActiveOpen(c);
  ASSERT_NE(s, nullptr);
  stream_send_vars* sv = s->send_vars;
  sv->cwnd = 4u * sv->mss;
  const uint32_t seg = sv->eff_mss;
  ASSERT_EQ(Write(s, test::Data(2 * seg)), 2 * seg);
  std::vector<SeenSegment> got = Step();
  ASSERT_EQ(got.size(), 2u);
  const uint32_t una = got[0].seq;
  Learn(c, got[1]);  // the peer has it all; its ACK is late
  const uint32_t highest = c.rcv_nxt;
  ASSERT_EQ(highest, una + 2 * seg);
  if (GetParam().window_closed) {
    test::TcpSegment zero = Seg(c, kAck);
    zero.ack = una;
    zero.window = 0;
    EXPECT_TRUE(PeerSends(zero).empty());
    ASSERT_EQ(sv->peer_wnd, 0u);
  }

  got = Expire(s);
  if (GetParam().window_closed) {
    EXPECT_TRUE(got.empty()) << "nothing fits the closed window";
    EXPECT_EQ(s->snd_nxt, una);
  } else {
    ASSERT_EQ(FlagsOf(got), "PA") << "the congestion window is down to one segment";
    EXPECT_EQ(got[0].seq, una);
    EXPECT_EQ(s->snd_nxt, una + seg);
  }

  // The peer's own probe, behind what the stack has: answered with an ACK.
  const uint64_t invalid = Core()->invalid_tcp_seq;
  test::TcpSegment probe = Seg(c, kAck);
  probe.seq = c.snd_nxt - 1;
  probe.ack = una;
  got = PeerSends(probe);
  EXPECT_EQ(Core()->invalid_tcp_seq, invalid + 1) << "the core counts the old segment too";
  if (GetParam().window_closed) {
    ASSERT_EQ(FlagsOf(got), "A A");
    // The stack's own window probe stays behind, to draw an answer.
    EXPECT_EQ(got[1].seq, una - 1);
  } else {
    ASSERT_EQ(FlagsOf(got), "A");
  }
  EXPECT_TRUE(got[0].payload.empty());
  EXPECT_EQ(got[0].seq, highest) << "not behind the peer's rcv_nxt";
  EXPECT_EQ(got[0].ack, c.snd_nxt);

  // The peer's late ACK settles everything.
  test::TcpSegment ack = Seg(c, kAck);
  EXPECT_EQ(ack.ack, highest);
  got = PeerSends(ack);
  EXPECT_EQ(sv->snd_una, highest);
  EXPECT_EQ(s->snd_nxt, highest);
  for (const SeenSegment& g : got) EXPECT_TRUE(g.payload.empty()) << "nothing left to resend";
}

INSTANTIATE_TEST_SUITE_P(Cases, TcpTimeoutAckTest,
                         ::testing::Values(HighestSentCase{"OneOfTwoSegmentsResent", false},
                                           HighestSentCase{"AClosedWindowHoldsTheResend", true}),
                         [](const ::testing::TestParamInfo<HighestSentCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace zelbo::tolm::network::ustk
