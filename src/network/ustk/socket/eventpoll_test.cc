// The stack's epoll: creation and registration errors, the three queues,
// pending bits and the events a wait drops.
#include "network/ustk/socket/eventpoll.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>

#include <filesystem>

#include "network/ustk/base/testing/log_capture.h"
#include "network/ustk/testing/api_peer.h"

namespace zelbo::tolm::network::ustk {
namespace {

using test::kAck;
using test::kPsh;
using test::PeerConn;

class EpollTest : public test::ApiPeerTest {
 protected:
  ustk_epoll* Epoll(int epid) { return Core()->epoll_map[epid]; }
  int Register(int epid, int id, uint32_t events, uint64_t data) {
    stack_epoll_event ev{events, data};
    return ustk_epoll_ctl(ctx_, epid, USTK_EPOLL_CTL_ADD, id, &ev);
  }
};

TEST_F(EpollTest, CreationAndRegistrationErrors) {
  errno = 0;
  EXPECT_EQ(ustk_epoll_create(ctx_, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  {
    test::LogLines log;
    errno = 0;
    EXPECT_EQ(ustk_epoll_create1(ctx_, 1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(log.Count("Invalid flags for ustk_epoll_create1 set!"), 1u);
  }
  const int epid = ustk_epoll_create1(ctx_, EPOLL_CLOEXEC);
  ASSERT_GE(epid, 0);
  EXPECT_EQ(Core()->smap[epid].type, USTK_SOCK_EPOLL);
  const int id = NewSocket();
  stack_epoll_event ev{USTK_EPOLLIN, 7};
  struct Case {
    int op;
    int epid;
    int sock;
    stack_epoll_event* event;
    int err;
  } cases[] = {
      {USTK_EPOLL_CTL_MOD, epid, id, &ev, ENOENT}, {USTK_EPOLL_CTL_DEL, epid, id, nullptr, ENOENT},
      {USTK_EPOLL_CTL_ADD, -1, id, &ev, EBADF},    {USTK_EPOLL_CTL_ADD, epid, 64, &ev, EBADF},
      {USTK_EPOLL_CTL_ADD, id, id, &ev, EINVAL},   {USTK_EPOLL_CTL_ADD, epid, id, nullptr, EINVAL},
      {USTK_EPOLL_CTL_ADD, 60, id, &ev, EBADF},
  };
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_EQ(ustk_epoll_ctl(ctx_, c.epid, c.op, c.sock, c.event), -1) << c.op << " " << c.epid << " " << c.sock;
    EXPECT_EQ(errno, c.err) << c.op << " " << c.epid << " " << c.sock;
  }
  ASSERT_EQ(Register(epid, id, USTK_EPOLLIN, 7), 0);
  EXPECT_EQ(Core()->smap[id].registered_events, USTK_EPOLLIN | USTK_EPOLLERR | USTK_EPOLLHUP);
  errno = 0;
  EXPECT_EQ(Register(epid, id, USTK_EPOLLIN, 7), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(ustk_close(ctx_, epid), 0);
  EXPECT_EQ(Core()->epoll_map[epid], nullptr);
  EXPECT_EQ(EventToString(USTK_EPOLLIN | USTK_EPOLLOUT), nullptr);
  EXPECT_STREQ(EventToString(0), "NONE");
  EXPECT_STREQ(EventToString(USTK_EPOLLRDHUP), "RDHUP");
}

int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A context that ends with sockets still open closes them: an epoll's
// event and epoll descriptors go with it (an API listener's queue too,
// seen by the leak checker).
TEST_F(EpollTest, AContextEndedWithItsEpollAndListenerOpenClosesThem) {
  const int before = OpenDescriptors();
  ASSERT_GE(ustk_epoll_create(ctx_, 8), 0);
  ApiListen();
  EXPECT_EQ(OpenDescriptors(), before + 2);
  ustk_destroy_context(ctx_);
  Forget(ctx_);
  ctx_ = nullptr;
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(EpollTest, QueuedEventsOfDeletedSocketsAreDroppedAndMaxeventsLeavesTheRest) {
  const int epid = ustk_epoll_create(ctx_, 8);
  ASSERT_GE(epid, 0);
  ustk_epoll* ep = Epoll(epid);
  const int a = NewSocket();
  const int b = NewSocket();
  ASSERT_EQ(Register(epid, a, USTK_EPOLLIN, 0xA), 0);
  ASSERT_EQ(Register(epid, b, USTK_EPOLLIN, 0xB), 0);
  stack_socket* sa = &Core()->smap[a];
  stack_socket* sb = &Core()->smap[b];
  ASSERT_EQ(AddEpollEvent(ep, USTK_EVENT_QUEUE_USER, sa, USTK_EPOLLIN), 0);
  // Already pending: counted, not queued.
  ASSERT_EQ(AddEpollEvent(ep, USTK_EVENT_QUEUE_USER, sa, USTK_EPOLLIN), 0);
  EXPECT_EQ(ep->events_issued, 2u);
  EXPECT_EQ(ep->events_queued, 1u);
  ASSERT_EQ(AddEpollEvent(ep, USTK_EVENT_QUEUE_SHADOW, sb, USTK_EPOLLIN), 0);
  EXPECT_EQ(AddEpollEvent(ep, 3, sb, USTK_EPOLLOUT), -1);

  stack_epoll_event out[4]{};
  ASSERT_EQ(ustk_epoll_wait(ctx_, epid, out, 1, 0), 1);
  EXPECT_EQ(uint64_t{out[0].data}, 0xAu);  // a copy: the packed field sits unaligned
  EXPECT_EQ(sa->pending_events, 0u);
  EXPECT_EQ(sb->pending_events, USTK_EPOLLIN) << "the second event stays queued";
  // b leaves the epoll before the wait: its event is dropped and its bit cleared.
  ASSERT_EQ(ustk_epoll_ctl(ctx_, epid, USTK_EPOLL_CTL_DEL, b, nullptr), 0);
  EXPECT_EQ(ustk_epoll_wait(ctx_, epid, out, 4, 0), 0);
  EXPECT_EQ(ep->events_invalidated, 1u);
  EXPECT_EQ(sb->pending_events, 0u);
  EXPECT_EQ(ep->events_delivered, 1u);
}

TEST_F(EpollTest, StackEventsReachTheWaiterOnlyAfterTheLoopMovedThem) {
  const int epid = ustk_epoll_create(ctx_, 8);
  ASSERT_GE(epid, 0);
  ustk_epoll* ep = Epoll(epid);
  const int a = NewSocket();
  ASSERT_EQ(Register(epid, a, USTK_EPOLLOUT, 0x1234), 0);
  ep->waiting = 1;
  ASSERT_EQ(AddEpollEvent(ep, USTK_EVENT_QUEUE_STACK, &Core()->smap[a], USTK_EPOLLOUT), 0);
  stack_epoll_event out[2]{};
  EXPECT_EQ(ustk_epoll_wait(ctx_, epid, out, 2, 0), 0);
  FlushEpollEvents(Core(), Now());
  EXPECT_EQ(ep->wakeups, 1u);
  // The eventfd the flush wrote ends a blocking wait at once.
  ASSERT_EQ(ustk_epoll_wait(ctx_, epid, out, 2, 10000), 1);
  EXPECT_EQ(out[0].events, USTK_EPOLLOUT);
  EXPECT_EQ(uint64_t{out[0].data}, 0x1234u);
  // A wait whose timeout expires returns what is queued: nothing.
  EXPECT_EQ(ustk_epoll_wait(ctx_, epid, out, 2, 5), 0);
  EXPECT_EQ(ep->blocking_waits, 2u);
}

TEST_F(EpollTest, RegisteringAStreamReportsWhatIsAlreadyTrue) {
  const int epid = ustk_epoll_create(ctx_, 8);
  ASSERT_GE(epid, 0);
  ustk_epoll* ep = Epoll(epid);
  // In SYN_SENT nothing is true yet.
  PeerConn pending;
  pending.port = 5001;
  const int s1 = NewSocket();
  StartConnect(s1, pending);
  ASSERT_EQ(Step().size(), 1u) << "the SYN";
  ASSERT_EQ(Register(epid, s1, USTK_EPOLLIN | USTK_EPOLLOUT, 1), 0);
  EXPECT_EQ(ep->shadow_queue->num_events, 0);
  // An established stream holding data: IN and OUT at once.
  PeerConn c;
  const int s2 = ApiConnected(c);
  Send(c, kAck | kPsh, test::Bytes(100, 0x5a));
  ASSERT_EQ(Register(epid, s2, USTK_EPOLLIN | USTK_EPOLLOUT, 2), 0);
  stack_epoll_event out[4]{};
  ASSERT_EQ(ustk_epoll_wait(ctx_, epid, out, 4, 0), 2);
  EXPECT_EQ(out[0].events | out[1].events, USTK_EPOLLIN | USTK_EPOLLOUT);
  EXPECT_EQ(uint64_t{out[0].data}, 2u);
}

}  // namespace
}  // namespace zelbo::tolm::network::ustk
