// The "wytcp" socket implementation through the socket layer, against the
// scripted peer: listen's port range, groups polled without blocking,
// options without effect, the release option on a copy socket, and
// is_connected for ids the stack rejects.
#include "network/ustk/socket/sock_ustk.h"

#include <gtest/gtest.h>

#include "network/ustk/base/testing/log_capture.h"
#include "network/ustk/testing/api_peer.h"

namespace zelbo::tolm::network::ustk {
namespace {

using test::Bytes;
using test::kAck;
using test::kPsh;
using test::PeerConn;

class WytcpTest : public test::ApiPeerTest {
 protected:
  net_impl* Impl() { return wytcp_net_impl(); }
};

TEST_F(WytcpTest, IsRegisteredByName) {
  bool found = false;
  for (net_impl* i = Impl(); i != nullptr; i = i->next) found = found || i == Impl();
  EXPECT_TRUE(found);
  EXPECT_STREQ(Impl()->name, "wytcp");
}

TEST_F(WytcpTest, AListenOutsideTheCoresRangeFailsAndLeavesNoSocket) {
  // FreeCount is compared before and after, so a socket id that a failing listen kept would show
  // up.
  const int free_before = FreeCount();
  test::LogLines log;
  EXPECT_EQ(sock_listen(Impl(), test::kStreamLocal, 80, ctx_), nullptr);
  // Port 80 is below the lower bound of 30720, so the call ends before a socket is created.
  EXPECT_EQ(log.Count("tcp port 80 is not in the range 30720-32767 of cpu"), 1u);
  EXPECT_EQ(FreeCount(), free_before);
  // Inside the range it listens, and a second listen on it fails with a
  // bind error that also leaves nothing.
  sock* l = sock_listen(Impl(), test::kStreamLocal, kLocalPort, ctx_);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(sock_listen(Impl(), test::kStreamLocal, kLocalPort, ctx_), nullptr);
  // 98 is EADDRINUSE on Linux: the first listener still holds the address and port.
  EXPECT_EQ(log.Count("bind() failed, errno = 98"), 1u);
  // The one id missing belongs to the first listener; the failed second listen gave its own back.
  EXPECT_EQ(FreeCount(), free_before - 1);
  EXPECT_EQ(sock_close(l), 0);
}

TEST_F(WytcpTest, AcceptedSocketsArePolledThroughAGroup) {
  sock* l = sock_listen(Impl(), test::kStreamLocal, kLocalPort, ctx_);
  ASSERT_NE(l, nullptr);
  sock_group* g = sock_group_create(Impl(), ctx_);
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(sock_group_add_sock(g, l), 0);
  stack_epoll_event out[128]{};
  EXPECT_EQ(sock_group_impl_poll(g, 128, out), 0) << "nothing ready, no wait";
  // 40000 is the peer's port, which sock_getaddr has to report further down.
  PeerConn c = Connect(40000);
  Run();
  ASSERT_EQ(sock_group_impl_poll(g, 128, out), 1);
  // The event data is the sock pointer that was added, so no lookup from id to socket is needed.
  EXPECT_EQ(reinterpret_cast<sock*>(out[0].data), l);
  sock* a = sock_accept(l);
  ASSERT_NE(a, nullptr);
  // One connection was made, so the queue is empty after the first accept, and null with EAGAIN is
  // the normal end of an accept loop.
  EXPECT_EQ(sock_accept(l), nullptr);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_TRUE(sock_is_connected(a));
  EXPECT_TRUE(sock_is_ipv4(a));
  EXPECT_FALSE(sock_is_ipv6(a));
  char local[32], peer[32];
  uint16_t lport = 0, pport = 0;
  ASSERT_EQ(sock_getaddr(a, local, sizeof(local), &lport, peer, sizeof(peer), &pport), 0);
  EXPECT_STREQ(local, test::kStreamLocal);
  EXPECT_STREQ(peer, test::kStreamPeer);
  EXPECT_EQ(lport, kLocalPort);
  EXPECT_EQ(pport, 40000);
  // 1 << 20 is 1048576 bytes; the test asks only that the calls succeed, not that anything
  // changes.
  for (auto set : {sock_set_recvlowat, sock_set_recvbuf, sock_set_sendbuf}) EXPECT_EQ(set(a, 1 << 20), 0);
  ASSERT_EQ(sock_group_add_sock(g, a), 0);
  Send(c, kAck | kPsh, Bytes(300, 7));
  Run();
  // Level-triggered: unread data is reported at every poll.
  for (int i = 0; i < 2; ++i) {
    bool seen = false;
    const int n = sock_group_impl_poll(g, 128, out);
    for (int k = 0; k < n; ++k) seen = seen || reinterpret_cast<sock*>(out[k].data) == a;
    EXPECT_TRUE(seen) << i;
    if (i == 0) {
      char buf[100];
      // Reads 100 of the 300 bytes sent. The 200 left over are what the second poll must still
      // report, with no new segment arriving.
      EXPECT_EQ(sock_recv(a, buf, sizeof(buf), 0), 100);
    }
  }
  errno = 0;
  // The unary plus turns the lambda into a plain function pointer, the type the callback parameter
  // takes.
  EXPECT_EQ(sock_set_cb(
                a, 0, 0, +[](void*, void*) {}, nullptr),
            -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  ASSERT_EQ(sock_group_remove_sock(g, a), 0);
  EXPECT_EQ(sock_close(a), 0);
  EXPECT_EQ(sock_group_close(g), 0);
  EXPECT_EQ(sock_close(l), 0);
}

TEST_F(WytcpTest, IsConnectedAnswersNoForAnIdTheStackRejects) {
  auto* s = static_cast<ustk_sock*>(calloc(1, sizeof(ustk_sock)));
  // The record is made by hand because no call returns one for an id that was never opened; it
  // needs the implementation, the context and the id.
  s->head.impl = Impl();
  s->mctx = ctx_;
  s->fd = 63;  // never allocated
  errno = 0;
  EXPECT_FALSE(sock_is_connected(&s->head));
  EXPECT_EQ(errno, EBADF);
  free(s);
}

TEST_F(WytcpTest, ConnectWithAnUnbindableLocalAddressStillConnects) {
  test::LogLines log;
  // 300 is no valid octet, so the address fails in inet_pton and no bind is attempted.
  sock* s = sock_connect(Impl(), test::kStreamPeer, 5000, "300.1.1.1", ctx_);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(log.Count("client failed to bond ip 300.1.1.1"), 1u);
  // Nothing here runs the stack after the connect, so the handshake can't have finished.
  EXPECT_FALSE(sock_is_connected(s));
  EXPECT_EQ(sock_close(s), -1) << "closed in SYN_SENT";
}

}  // namespace
}  // namespace zelbo::tolm::network::ustk
