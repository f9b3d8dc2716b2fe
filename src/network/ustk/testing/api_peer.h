// The scripted peer of tcp_peer.h driven through the socket API: sockets
// of the core's table, connects and listeners made by the API calls.
#pragma once

#include <arpa/inet.h>
#include <errno.h>

#include "network/ustk/socket/api.h"
#include "network/ustk/socket/eventpoll.h"
#include "network/ustk/testing/tcp_peer.h"

namespace zelbo::tolm::network::ustk::test {

class ApiPeerTest : public TcpPeerTest {
 protected:
  static sockaddr_in Addr(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
  }
  static const sockaddr* Sa(const sockaddr_in& a) { return reinterpret_cast<const sockaddr*>(&a); }

  int NewSocket(bool nonblock = true, int type = USTK_SOCK_TYPE_STREAM) {
    const int id = ustk_socket(ctx_, AF_INET, type, 0);
    EXPECT_GE(id, 0);
    if (id >= 0 && nonblock) {
      EXPECT_EQ(ustk_setsock_nonblock(ctx_, id), 0);
    }
    return id;
  }
  // A listening socket on the stack's address and kLocalPort.
  int ApiListen(int backlog = 16) {
    const int id = NewSocket();
    const sockaddr_in a = Addr(kStreamLocal, kLocalPort);
    EXPECT_EQ(ustk_bind(ctx_, id, Sa(a), sizeof(a)), 0);
    EXPECT_EQ(ustk_listen(ctx_, id, backlog), 0);
    return id;
  }
  // A non-blocking connect to the peer's `c.port`: -1 with EINPROGRESS.
  void StartConnect(int id, PeerConn& c) {
    if (c.port == 0) c.port = 5000;
    const sockaddr_in a = Addr(kStreamPeer, c.port);
    errno = 0;
    EXPECT_EQ(ustk_connect(ctx_, id, Sa(a), sizeof(a)), -1);
    EXPECT_EQ(errno, EINPROGRESS);
  }
  // The handshake of a connect started on `id`: the SYN seen, SYN|ACK sent.
  void CompleteConnect(PeerConn& c, uint32_t iss = 9000) {
    std::vector<SeenSegment> got = Step();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_STREQ(FlagsText(got[0].flags), "S");
    c.local_port = got[0].sport;
    AcceptSyn(c, got[0], iss);
  }
  // A connected socket to the peer.
  int ApiConnected(PeerConn& c, int type = USTK_SOCK_TYPE_STREAM) {
    const int id = NewSocket(true, type);
    StartConnect(id, c);
    CompleteConnect(c);
    EXPECT_EQ(ustk_sock_is_connected(ctx_, id), 1);
    return id;
  }
  tcp_stream* StreamOfSocket(int id) { return static_cast<tcp_stream*>(Core()->smap[id].object); }
  int FreeCount() {
    int n = 0;
    for (stack_socket* s = Core()->free_smap; s != nullptr; s = s->free_next) ++n;
    return n;
  }
};

}  // namespace zelbo::tolm::network::ustk::test
