#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "network/ustk/base/sock.h"
#include "network/ustk/base/testing/log_capture.h"

namespace zelbo::tolm::network::ustk {
namespace {

constexpr int kPosixWaitMs = 5000;

uint16_t BoundPort(sock* s) {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  getsockname(sock_get_fd(s), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

bool WaitReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, kPosixWaitMs) == 1;
}

class SockPosixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    impl_ = sock_library_init("posix", nullptr);
    ASSERT_NE(impl_, nullptr);
    ctx_ = create_sock_context(impl_, 3);
    // Port 0: the kernel picks a free one.
    listener_ = sock_listen(impl_, "127.0.0.1", 0, ctx_);
    ASSERT_NE(listener_, nullptr);
    port_ = BoundPort(listener_);
  }
  void TearDown() override {
    for (sock* s : open_) sock_close(s);
    if (listener_ != nullptr) sock_close(listener_);
  }

  // A connected pair: the client's socket and the accepted one.
  std::pair<sock*, sock*> Connect() {
    sock* client = sock_connect(impl_, "127.0.0.1", port_, "127.0.0.1", ctx_);
    EXPECT_NE(client, nullptr);
    EXPECT_TRUE(WaitReadable(sock_get_fd(listener_)));
    sock* server = sock_accept(listener_);
    EXPECT_NE(server, nullptr);
    open_.push_back(client);
    open_.push_back(server);
    return {client, server};
  }

  net_impl* impl_ = nullptr;
  void* ctx_ = nullptr;
  sock* listener_ = nullptr;
  uint16_t port_ = 0;
  std::vector<sock*> open_;
};

TEST_F(SockPosixTest, ContextAndStackArePlaceholders) {
  EXPECT_EQ(ctx_, reinterpret_cast<void*>(0x78901234));
  EXPECT_EQ(create_sock_context(impl_, 9), ctx_);
  EXPECT_EQ(sock_run_stack(impl_, ctx_), 0);
  EXPECT_EQ(listener_->impl, impl_);
  EXPECT_TRUE(sock_is_ipv4(listener_));
  EXPECT_FALSE(sock_is_ipv6(listener_));
}

TEST_F(SockPosixTest, AcceptedSocketsAreNonBlockingAndCarryData) {
  auto [client, server] = Connect();
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->impl, impl_) << "an accepted socket inherits the listener's implementation";
  const int flags = fcntl(sock_get_fd(server), F_GETFL);
  EXPECT_NE(flags & O_NONBLOCK, 0) << "a busy-polling worker must never block in writev";
  EXPECT_NE(fcntl(sock_get_fd(server), F_GETFD) & FD_CLOEXEC, 0);

  char buf[16];
  errno = 0;
  EXPECT_EQ(sock_recv(server, buf, sizeof(buf), 0), -1) << "recv never blocks, whatever the flags";
  EXPECT_EQ(errno, EAGAIN);

  std::string a = "hello ", b = "world";
  iovec iov[2] = {{a.data(), a.size()}, {b.data(), b.size()}};
  EXPECT_EQ(sock_writev(client, iov, 2), 11);
  ASSERT_TRUE(WaitReadable(sock_get_fd(server)));
  EXPECT_EQ(sock_recv(server, buf, sizeof(buf), 0), 11);
  EXPECT_EQ(std::string(buf, 11), "hello world");

  char local[64] = "untouched", peer[64] = "untouched";
  uint16_t lport = 7, pport = 9;
  EXPECT_EQ(sock_getaddr(server, local, sizeof(local), &lport, peer, sizeof(peer), &pport), 0);
  EXPECT_STREQ(local, "127.0.0.1");
  EXPECT_STREQ(peer, "127.0.0.1");
  EXPECT_EQ(lport, 7);
  EXPECT_EQ(pport, 9);
}

TEST_F(SockPosixTest, ZeroCopyIsRefusedWithoutTouchingErrno) {
  auto [client, server] = Connect();
  (void)server;
  errno = 1234;
  EXPECT_EQ(sock_set_zerocopy(client), -95);
  EXPECT_EQ(errno, 1234);
  EXPECT_EQ(sock_set_recvlowat(client, 1), 0);
}

TEST_F(SockPosixTest, GroupPollReturnsAtMost32Handles) {
  constexpr int kPairs = 40;
  sock_group* group = sock_group_create(impl_, ctx_);
  ASSERT_NE(group, nullptr);
  std::vector<sock*> servers;
  for (int i = 0; i < kPairs; ++i) {
    auto [client, server] = Connect();
    ASSERT_NE(server, nullptr);
    ASSERT_EQ(sock_group_add_sock(group, server), 0);
    servers.push_back(server);
    char byte = 'x';
    iovec iov{&byte, 1};
    ASSERT_EQ(sock_writev(client, &iov, 1), 1);
  }
  for (sock* s : servers) ASSERT_TRUE(WaitReadable(sock_get_fd(s)));

  sock* out[128] = {};
  const int n = sock_group_impl_poll(group, 128, out);
  EXPECT_EQ(n, 32);
  for (int i = 0; i < n; ++i) {
    EXPECT_NE(std::find(servers.begin(), servers.end(), out[i]), servers.end()) << "entries are sock handles";
  }
  for (sock* s : servers) ASSERT_EQ(sock_group_remove_sock(group, s), 0);
  EXPECT_EQ(sock_group_impl_poll(group, 128, out), 0);
  EXPECT_EQ(sock_group_close(group), 0);
}

TEST_F(SockPosixTest, EpollPassThroughReachesTheKernel) {
  auto [client, server] = Connect();
  ASSERT_NE(server, nullptr);
  sock_epoll ep{impl_, ctx_, -1};
  ep.epoll_id = sock_epoll_create1(&ep, EPOLL_CLOEXEC);
  ASSERT_GE(ep.epoll_id, 0);
  struct epoll_event ev {};
  ev.events = EPOLLIN;
  ev.data.u64 = 42;
  ASSERT_EQ(sock_epoll_ctl(&ep, EPOLL_CTL_ADD, server, &ev), 0) << "the socket's kernel descriptor is added";
  errno = 0;
  EXPECT_EQ(sock_epoll_ctl(&ep, EPOLL_CTL_ADD, nullptr, &ev), -1);
  EXPECT_EQ(errno, EBADF);

  struct epoll_event out[4];
  EXPECT_EQ(sock_epoll_wait(&ep, out, 4, 0), 0);
  char byte = 'x';
  iovec iov{&byte, 1};
  ASSERT_EQ(sock_writev(client, &iov, 1), 1);
  ASSERT_EQ(sock_epoll_wait(&ep, out, 4, kPosixWaitMs), 1);
  EXPECT_EQ(out[0].data.u64, 42U);
  close(ep.epoll_id);
}

TEST_F(SockPosixTest, ListenOnAForeignAddressSaysSo) {
  test::LogLines log;
  // TEST-NET-1: never an address of this host; bind fails before any packet.
  EXPECT_EQ(sock_listen(impl_, "192.0.2.1", 0, ctx_), nullptr);
  EXPECT_EQ(log.Count("IP address 192.0.2.1 not available."), 1u);
  EXPECT_EQ(sock_listen(impl_, nullptr, 0, ctx_), nullptr);
  EXPECT_EQ(sock_connect(impl_, nullptr, 1, nullptr, ctx_), nullptr);
}

}  // namespace
}  // namespace zelbo::tolm::network::ustk
