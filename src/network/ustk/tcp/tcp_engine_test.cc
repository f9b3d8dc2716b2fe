// The requests socket API callers queue for the core: connects, closes and
// resets (postponed while the stream still waits on a list) and
// destructions.
#include "network/ustk/tcp/tcp_engine.h"

#include <gtest/gtest.h>

#include <vector>

#include "network/ustk/tcp/tcp_stream.h"
#include "network/ustk/testing/tcp_peer.h"

namespace zelbo::tolm::network::ustk {
namespace {

using test::FlagsOf;
using test::kAck;
using test::PeerConn;

class TcpApplicationCallsTest : public test::TcpPeerTest {};

TEST_F(TcpApplicationCallsTest, AConnectRequestSendsTheSyn) {
  PeerConn c;
  c.port = 5000;
  c.local_port = kLocalPort;
  tcp_stream* s = ActiveStream(c);
  ASSERT_NE(s, nullptr);
  // Off the control list, the stream can send its SYN only by way of the connect queue. The flag
  // is set by hand beside the enqueue, and the core clears it when it takes the request.
  RemoveFromControlList(Core(), s);
  s->send_vars->on_connectq = 1;
  ASSERT_EQ(StreamEnqueue(Core()->connectq, s), 0);
  EXPECT_EQ(FlagsOf(Step()), "S");
  EXPECT_EQ(s->send_vars->on_connectq, 0);
}

TEST_F(TcpApplicationCallsTest, ACloseWaitsWhileTheStreamIsOnItsControlList) {
  PeerConn c;
  tcp_stream* s = ActiveOpen(c);
  ASSERT_NE(s, nullptr);
  // While the stream waits here, the close moves to the internal queue and leaves the state alone.
  // The first step sends the ACK, and the second finds the list empty and sends the FIN.
  AddtoControlList(Core(), s, Now());  // an ACK to go
  Close(s);
  EXPECT_EQ(FlagsOf(Step()), "A");
  EXPECT_EQ(s->state, TCP_ST_ESTABLISHED) << "postponed";
  EXPECT_EQ(s->send_vars->on_closeq_int, 1);
  EXPECT_EQ(FlagsOf(Step()), "FA");
  EXPECT_EQ(s->state, TCP_ST_FIN_WAIT_1);
  EXPECT_EQ(s->send_vars->on_closeq_int, 0);
}

TEST_F(TcpApplicationCallsTest, AResetWaitsForTheQueuedDataThenSendsARstAndDestroysTheStream) {
  PeerConn c;
  tcp_stream* s = ActiveOpen(c);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(Write(s, test::Data(100)), 100u);
  s->send_vars->on_resetq = 1;
  ASSERT_EQ(StreamEnqueue(Core()->resetq, s), 0);
  // The reset is postponed while the data waits on the send list, so the stream still exists after
  // this step.
  EXPECT_EQ(FlagsOf(Step()), "PA");
  ASSERT_EQ(Core()->flow_cnt, 1);
  const std::vector<test::SeenSegment> got = Step();
  ASSERT_EQ(FlagsOf(got), "R");
  // The peer never took note of the 100 bytes, so the RST's number lies 100 past its rcv_nxt.
  EXPECT_EQ(got[0].seq, c.rcv_nxt + 100);
  EXPECT_EQ(Core()->flow_cnt, 0);
}

TEST_F(TcpApplicationCallsTest, AStreamThePeerResetIsDestroyedFromTheDestroyQueue) {
  PeerConn c;
  tcp_stream* s = ActiveOpen(c);
  ASSERT_NE(s, nullptr);
  test::TcpSegment rst = Seg(c, test::kRst);
  EXPECT_TRUE(PeerSends(rst).empty());
  // The RST closes the stream but does not free it, because its socket still refers to it.
  ASSERT_EQ(s->state, TCP_ST_CLOSED);
  EXPECT_EQ(s->close_reason, RESET);
  // A close of a closed stream hands it over for destruction.
  ASSERT_EQ(StreamEnqueue(Core()->destroyq, s), 0);
  EXPECT_TRUE(Step().empty());
  EXPECT_EQ(Core()->flow_cnt, 0);
}

}  // namespace
}  // namespace zelbo::tolm::network::ustk
