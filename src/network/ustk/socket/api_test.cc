// The socket API against the scripted peer: creation, bind and listen
// errors, non-blocking and blocking connects, reads in CLOSE_WAIT and
// partial iovecs, SO_ERROR, the release option, close by state, and accept
// of streams the engine destroyed.
#include "network/ustk/socket/api.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <thread>

#include "network/ustk/base/testing/log_capture.h"
#include "network/ustk/memory_mgt.h"
#include "network/ustk/socket/socket.h"
#include "network/ustk/tcp/tcp_zc_buffer.h"
#include "network/ustk/tcp/timer.h"
#include "network/ustk/testing/api_peer.h"

namespace zelbo::tolm::network::ustk {
namespace {

using test::Bytes;
using test::kAck;
using test::kFin;
using test::kPsh;
using test::kRst;
using test::kStreamLocal;
using test::kStreamPeer;
using test::kSyn;
using test::PeerConn;
using test::SeenSegment;

class ApiTest : public test::ApiPeerTest {
 protected:
  std::string ExtraConf() override { return "rcvbuf = 65536; sndbuf = 65536; tcp_timeout = 2;"; }
};

TEST_F(ApiTest, SocketBindAndListenErrors) {
  errno = 0;
  EXPECT_EQ(ustk_socket(ctx_, AF_INET6, 1, 0), -1);
  EXPECT_EQ(errno, EAFNOSUPPORT);
  errno = 0;
  EXPECT_EQ(ustk_socket(ctx_, AF_INET, 2, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  const int zc = ustk_socket(ctx_, AF_INET, 5, 0);
  ASSERT_GE(zc, 0);
  EXPECT_NE(Core()->smap[zc].opts & USTK_OPT_ZEROCOPY, 0u);

  const int l = ApiListen();
  const int s = NewSocket();
  const sockaddr_in same = Addr(kStreamLocal, kLocalPort);
  errno = 0;
  EXPECT_EQ(ustk_bind(ctx_, s, Sa(same), sizeof(same)), -1);
  EXPECT_EQ(errno, EADDRINUSE);
  const sockaddr_in other = Addr(kStreamLocal, kLocalPort + 1);
  ASSERT_EQ(ustk_bind(ctx_, s, Sa(other), sizeof(other)), 0);
  {
    test::LogLines log;
    errno = 0;
    EXPECT_EQ(ustk_bind(ctx_, s, Sa(other), sizeof(other)), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(log.Count("adress already bind"), 1u);
  }
  errno = 0;
  EXPECT_EQ(ustk_listen(ctx_, s, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  const int bad_ids[] = {-1, 64, 60};
  for (int id : bad_ids) {
    errno = 0;
    EXPECT_EQ(ustk_listen(ctx_, id, 1), -1);
    EXPECT_EQ(errno, EBADF) << id;
  }
  // Closing the listener frees its address for a new one, and SYNs no
  // longer find the old listener.
  ASSERT_EQ(ustk_close(ctx_, l), 0);
  const int l2 = NewSocket();
  ASSERT_EQ(ustk_bind(ctx_, l2, Sa(same), sizeof(same)), 0);
  ASSERT_EQ(ustk_listen(ctx_, l2, 4), 0);
  Connect(40000);
  const int a = ustk_accept(ctx_, l2, nullptr, nullptr);
  ASSERT_GE(a, 0);
  EXPECT_EQ(ustk_sock_is_connected(ctx_, a), 1);
}

TEST_F(ApiTest, NonBlockingConnectSpreadsOverQueuesThenAlreadyThenIsConn) {
  uint16_t queues[2] = {0, 0};
  ctx_->queues = queues;
  ctx_->queue_cnt = 2;
  std::vector<uint16_t> used;
  std::vector<int> ids;
  for (int i = 0; i < 3; ++i) {
    used.push_back(ctx_->used_idx);
    PeerConn c;
    c.port = static_cast<uint16_t>(5000 + i);
    ids.push_back(NewSocket());
    StartConnect(ids.back(), c);
  }
  EXPECT_EQ(used, (std::vector<uint16_t>{0, 1, 0}));
  ctx_->queue_cnt = 1;
  ctx_->used_idx = 0;
  PeerConn c;
  c.port = 6000;
  Step();  // the three SYNs
  const int id = NewSocket();
  StartConnect(id, c);
  EXPECT_EQ(ctx_->used_idx, 0);
  const sockaddr_in peer = Addr(kStreamPeer, c.port);
  errno = 0;
  EXPECT_EQ(ustk_connect(ctx_, id, Sa(peer), sizeof(peer)), -1);
  EXPECT_EQ(errno, EALREADY);
  int err = -1;
  socklen_t len = sizeof(err);
  errno = EINPROGRESS;
  EXPECT_EQ(ustk_getsockopt(ctx_, id, SOL_SOCKET, SO_ERROR, &err, &len), -1);
  EXPECT_EQ(err, EINPROGRESS);
  ASSERT_NO_FATAL_FAILURE(CompleteConnect(c));
  errno = 0;
  EXPECT_EQ(ustk_connect(ctx_, id, Sa(peer), sizeof(peer)), -1);
  EXPECT_EQ(errno, EISCONN);
  errno = 0;
  EXPECT_EQ(ustk_getsockopt(ctx_, id, SOL_SOCKET, SO_ERROR, &err, &len), 0);
  EXPECT_EQ(err, 0);
}

TEST_F(ApiTest, ReadsStopAtAPartialIovecAndAnEmptyCloseWaitReadEnds) {
  PeerConn c;
  const int id = ApiConnected(c);
  Send(c, kAck | kPsh, Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  int avail = 0;
  ASSERT_EQ(ustk_socket_ioctl(ctx_, id, FIONREAD, &avail), 0);
  EXPECT_EQ(avail, 10);
  uint8_t a[4]{}, b[8]{}, d[4] = {0xee, 0xee, 0xee, 0xee};
  const iovec iov[] = {{a, sizeof(a)}, {nullptr, 0}, {b, sizeof(b)}, {d, sizeof(d)}};
  EXPECT_EQ(ustk_readv(ctx_, id, iov, 4), 10);
  EXPECT_EQ(a[3], 4);
  EXPECT_EQ(b[5], 10);
  EXPECT_EQ(d[0], 0xee) << "the iovec after the partial one stays untouched";
  errno = 0;
  EXPECT_EQ(ustk_recv(ctx_, id, b, sizeof(b), 0), -1);
  EXPECT_EQ(errno, EAGAIN);

  Send(c, kAck | kFin);
  ASSERT_EQ(StreamOfSocket(id)->state, TCP_ST_CLOSE_WAIT);
  errno = 0;
  EXPECT_EQ(ustk_recv(ctx_, id, b, sizeof(b), 0), 0);
  EXPECT_EQ(errno, ECONNRESET);
  // The stack's FIN answers, then the peer's ACK ends the stream.
  EXPECT_EQ(ustk_close(ctx_, id), 0);
  std::vector<SeenSegment> got = Step();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].flags & kFin, 0);
}

// Also when the RST comes in the burst of a FIN, whose ACK then still
// waits on the control list: the stream stays with its socket until the
// socket's close.
TEST_F(ApiTest, AResetLeavesEconnresetInSoErrorAndCloseFreesTheStream) {
  for (const bool after_fin : {false, true}) {
    SCOPED_TRACE(after_fin ? "after a FIN in the same burst" : "alone");
    PeerConn c;
    c.port = after_fin ? 5001 : 5000;
    const int id = ApiConnected(c);
    const int flows = Core()->flow_cnt;
    if (after_fin) {
      EXPECT_TRUE(Peer().Send(Frame(Seg(c, kFin | kAck))));
      c.snd_nxt += 1;
    }
    Send(c, kRst | kAck);
    EXPECT_EQ(Core()->flow_cnt, flows);
    int err = 0;
    socklen_t len = sizeof(err);
    ASSERT_EQ(ustk_getsockopt(ctx_, id, SOL_SOCKET, SO_ERROR, &err, &len), 0);
    EXPECT_EQ(err, ECONNRESET);
    EXPECT_EQ(ustk_close(ctx_, id), 0);
    Step();
    EXPECT_EQ(Core()->flow_cnt, flows - 1);
  }
}

// A peer that answers a connect's SYN with a SYN of its own (a
// simultaneous open) and then resets it, the RST acknowledging our SYN or
// not (then the next retransmission time ends the stream): the socket keeps
// its stream, learns of the reset, and its close frees the stream.
TEST_F(ApiTest, AResetInASimultaneousOpenLeavesTheSocketItsStream) {
  for (const bool acks_our_syn : {true, false}) {
    SCOPED_TRACE(acks_our_syn ? "acks our SYN" : "acks something else");
    PeerConn c;
    c.port = acks_our_syn ? 5000 : 5001;
    const int id = NewSocket();
    StartConnect(id, c);
    std::vector<SeenSegment> got = Step();
    ASSERT_EQ(FlagsOf(got), "S");
    c.local_port = got[0].sport;
    c.snd_nxt = 7000;
    ASSERT_EQ(FlagsOf(Send(c, kSyn)), "SA");
    tcp_stream* s = StreamOfSocket(id);
    ASSERT_EQ(s->state, TCP_ST_SYN_RCVD);
    const int flows = Core()->flow_cnt;
    test::TcpSegment rst = Seg(c, kRst | kAck);
    rst.seq = s->rcv_nxt;
    rst.ack = acks_our_syn ? s->snd_nxt : s->snd_nxt + 1000;
    PeerSends(rst);
    if (!acks_our_syn) {
      Advance(10000);
      Step();
    }
    EXPECT_EQ(Core()->flow_cnt, flows) << "the stream stays until its socket is closed";
    int err = 0;
    socklen_t len = sizeof(err);
    EXPECT_EQ(ustk_getsockopt(ctx_, id, SOL_SOCKET, SO_ERROR, &err, &len), 0);
    EXPECT_EQ(err, ECONNRESET);
    EXPECT_EQ(ustk_close(ctx_, id), 0);
    Step();
    EXPECT_EQ(Core()->flow_cnt, flows - 1);
  }
}

// A socket closed while the core has yet to take its close, and a peer's
// RST comes first (in the close's own loop iteration, or once the close
// waited behind the ACK of the peer's FIN): the close, taken afterwards,
// frees the stream.
TEST_F(ApiTest, AResetThatOvertakesTheSocketsCloseLeavesTheCloseToFreeTheStream) {
  for (const bool behind_fin_ack : {false, true}) {
    SCOPED_TRACE(behind_fin_ack ? "once the close waited behind the FIN's ACK" : "in the close's iteration");
    PeerConn c;
    c.port = behind_fin_ack ? 5101 : 5100;
    const int id = ApiConnected(c);
    const int flows = Core()->flow_cnt;
    if (behind_fin_ack) {
      EXPECT_TRUE(Peer().Send(Frame(Seg(c, kFin | kAck))));
      c.snd_nxt += 1;
    }
    ASSERT_EQ(ustk_close(ctx_, id), 0);
    if (behind_fin_ack) {
      ASSERT_EQ(FlagsOf(Step()), "A");
      ASSERT_EQ(Core()->flow_cnt, flows);
    }
    EXPECT_TRUE(Peer().Send(Frame(Seg(c, kRst | kAck))));
    Step();
    EXPECT_EQ(Core()->flow_cnt, flows - 1);
  }
}

// The idle timeout of a stream comes in the loop iteration that has its
// socket's close still to take: the stream goes once (its record is not
// given back to the pool twice), and the close is not taken on its freed
// record (which says "Already closed connection!").
TEST_F(ApiTest, AStreamTimedOutBeforeItsCloseWasTakenIsFreedOnceByTheCore) {
  ApiListen();
  const uint32_t free_streams = MPGetFreeChunks(Core()->flow_pool);
  PeerConn c;
  const int id = ApiConnected(c);
  ASSERT_EQ(Core()->flow_cnt, 1);
  test::LogLines log;
  ASSERT_EQ(ustk_close(ctx_, id), 0);
  Advance(2500);
  Step();
  EXPECT_EQ(Core()->flow_cnt, 0);
  // A new stream: the core takes its queued calls again.
  Connect(41000);
  Step();
  EXPECT_EQ(Core()->flow_cnt, 1);
  EXPECT_EQ(MPGetFreeChunks(Core()->flow_pool), free_streams - 1);
  EXPECT_EQ(log.Count("Already closed connection!"), 0u);
}

// A listener closed while a stream its peer reset still waits in the
// accept queue: the stream is freed with the others.
TEST_F(ApiTest, ClosingAListenerFreesAWaitingStreamThePeerReset) {
  const int l = ApiListen();
  PeerConn reset = Connect(40001);
  Connect(40002);
  ASSERT_EQ(Core()->flow_cnt, 2);
  EXPECT_TRUE(Send(reset, kRst | kAck).empty());
  ASSERT_EQ(Core()->flow_cnt, 2) << "the reset stream waits to be accepted";
  EXPECT_EQ(ustk_close(ctx_, l), 0);
  Step();
  EXPECT_EQ(Core()->flow_cnt, 0);
}

TEST_F(ApiTest, CloseInSynSentFailsButFreesTheId) {
  PeerConn c;
  const int id = NewSocket();
  StartConnect(id, c);
  const int free_before = FreeCount();
  EXPECT_EQ(ustk_close(ctx_, id), -1);
  EXPECT_EQ(Core()->smap[id].type, USTK_SOCK_UNUSED);
  EXPECT_EQ(FreeCount(), free_before + 1);
  errno = 0;
  EXPECT_EQ(ustk_sock_is_connected(ctx_, id), -1);
  EXPECT_EQ(errno, EBADF);
  // Every other free entry first: the id comes back.
  std::vector<int> taken;
  for (int i = 0; i < free_before + 1; ++i) taken.push_back(NewSocket(false));
  EXPECT_EQ(taken.back(), id);
}

// Room in a socket's send queue as a writer waiting on it sees it: none
// once a write was refused for a full queue, some again once the peer's
// ACK freed space; an id whose write has more to say (an error) has room.
TEST_F(ApiTest, SendRoomFollowsTheSendQueue) {
  PeerConn c;
  const int id = ApiConnected(c);
  EXPECT_TRUE(ustk_send_room(ctx_, id));
  const Bytes data(1 << 20, 0x5a);
  const ssize_t took = ustk_write(ctx_, id, data.data(), data.size());
  ASSERT_GT(took, 0);
  ASSERT_LT(static_cast<size_t>(took), data.size()) << "the send queue holds less";
  errno = 0;
  EXPECT_EQ(ustk_write(ctx_, id, data.data(), 100), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_FALSE(ustk_send_room(ctx_, id));
  for (int round = 0; round < 8 && !ustk_send_room(ctx_, id); ++round) {
    for (const SeenSegment& s : Step()) {
      c.rcv_nxt = s.seq + static_cast<uint32_t>(s.payload.size());
    }
    Send(c, kAck);
  }
  EXPECT_TRUE(ustk_send_room(ctx_, id)) << "the peer's ACK freed space";
  EXPECT_GT(ustk_write(ctx_, id, data.data(), 100), 0);
  EXPECT_TRUE(ustk_send_room(ctx_, -1));
  EXPECT_TRUE(ustk_send_room(nullptr, id));
}

TEST_F(ApiTest, WritesAndTheReleaseOption) {
  PeerConn c;
  const int copy = ApiConnected(c);
  const uint64_t words[4] = {0, 0, 0, 0};
  errno = 0;
  EXPECT_EQ(ustk_setsockopt(ctx_, copy, SOL_SOCKET, USTK_SO_RELEASE_CB, words, 16), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(ustk_setsockopt(ctx_, copy, SOL_SOCKET, USTK_SO_RELEASE_CB, words, 32), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(ustk_setsockopt(ctx_, copy, SOL_SOCKET, SO_RCVBUF, words, 4), 0);
  const Bytes data(3000, 0x42);
  ASSERT_EQ(ustk_write(ctx_, copy, data.data(), data.size()), 3000);
  // The congestion window lets two segments go; the peer's ACK the rest.
  size_t sent = 0;
  for (int round = 0; round < 4 && sent < data.size(); ++round) {
    std::vector<SeenSegment> out = Step();
    for (const SeenSegment& s : out) {
      sent += s.payload.size();
      c.rcv_nxt = s.seq + static_cast<uint32_t>(s.payload.size());
    }
    // What the ACK lets go is counted in the next round.
    for (const SeenSegment& s : Send(c, kAck)) {
      sent += s.payload.size();
      c.rcv_nxt = s.seq + static_cast<uint32_t>(s.payload.size());
    }
  }
  EXPECT_EQ(sent, 3000u);
  std::vector<SeenSegment> got;

  PeerConn z;
  z.port = 5002;
  const int zc = ApiConnected(z, USTK_SOCK_TYPE_STREAM | USTK_SOCK_TYPE_ZEROCOPY);
  errno = 0;
  EXPECT_EQ(ustk_write(ctx_, zc, data.data(), data.size()), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  static std::atomic<int> released{0};
  released = 0;
  const uint64_t cb[4] = {0, 0, reinterpret_cast<uint64_t>(+[](void*, int, void*) { ++released; }), 0};
  ASSERT_EQ(ustk_setsockopt(ctx_, zc, SOL_SOCKET, USTK_SO_RELEASE_CB, cb, 32), 0);
  static uint8_t one[1000], two[1000];
  const iovec iov[] = {{one, sizeof(one)}, {two, sizeof(two)}};
  EXPECT_EQ(ustk_writev(ctx_, zc, iov, 2), 2);
  size_t zsent = 0;
  for (int round = 0; round < 4 && zsent < 2000; ++round) {
    std::vector<SeenSegment> out = Step();
    for (const SeenSegment& s : out) {
      zsent += s.payload.size();
      z.rcv_nxt = s.seq + static_cast<uint32_t>(s.payload.size());
    }
    // What the ACK lets go is counted in the next round.
    for (const SeenSegment& s : Send(z, kAck)) {
      zsent += s.payload.size();
      z.rcv_nxt = s.seq + static_cast<uint32_t>(s.payload.size());
    }
  }
  EXPECT_EQ(zsent, 2000u);
  EXPECT_EQ(released.load(), 2) << "each buffer comes back once acknowledged";
}

// The loop on a thread of its own while this one blocks in connect; the
// peer answers SYNs with `reply` (0: silence, the clock runs fast).
class BlockingConnectTest : public ApiTest {
 protected:
  void RunLoop(uint8_t reply, bool fin_after = false) {
    loop_ = std::thread([this, reply, fin_after] {
      while (!stop_.load()) {
        for (const SeenSegment& s : Step()) {
          if ((s.flags & kSyn) == 0 || reply == 0) continue;
          test::TcpSegment r;
          r.sport = s.dport;
          r.dport = s.sport;
          r.seq = 0;
          r.ack = s.seq + 1;
          r.flags = reply;
          Peer().Send(Frame(r));
          if (!fin_after) continue;
          r.seq = 1;
          r.flags = kFin | kAck;
          Peer().Send(Frame(r));
        }
        if (reply == 0) Advance(500);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  void TearDown() override {
    stop_ = true;
    if (loop_.joinable()) loop_.join();
    SetStreamCloseHookForTest(nullptr);
    SetConnectPollHookForTest(nullptr);
    ApiTest::TearDown();
  }
  std::thread loop_;
  std::atomic<bool> stop_{false};
};

// A zero-copy iovec of 4 GiB or more cannot be queued whole, and the
// caller counts every iovec queued as whole: the call is refused with
// nothing of it queued.
TEST_F(ApiTest, AZeroCopyIovecOf4GiBOrMoreIsRefusedAndNothingOfTheCallIsQueued) {
  PeerConn z;
  z.port = 5002;
  const int zc = ApiConnected(z, USTK_SOCK_TYPE_STREAM | USTK_SOCK_TYPE_ZEROCOPY);
  const uint64_t cb[4] = {0, 0, reinterpret_cast<uint64_t>(+[](void*, int, void*) {}), 0};
  ASSERT_EQ(ustk_setsockopt(ctx_, zc, SOL_SOCKET, USTK_SO_RELEASE_CB, cb, 32), 0);
  const zsock_snd_queue* q = StreamOfSocket(zc)->send_vars->sndq;
  static uint8_t one[1000];
  for (uint64_t big : {uint64_t{1} << 32, (uint64_t{1} << 32) + 100, uint64_t{1} << 40}) {
    // Never read: refused before anything is queued by reference.
    const iovec iov[] = {{one, sizeof(one)}, {one, static_cast<size_t>(big)}};
    errno = 0;
    EXPECT_EQ(ustk_writev(ctx_, zc, iov, 2), -1) << big;
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(q->sndq_len, 0u);
  }
  const iovec small[] = {{one, sizeof(one)}};
  EXPECT_EQ(ustk_writev(ctx_, zc, small, 1), 1);
  EXPECT_EQ(q->sndq_len, 1000u);
}

TEST_F(BlockingConnectTest, AClosedPortEndsItWithEconnreset) {
  const int id = NewSocket(false);
  RunLoop(kRst | kAck);
  const sockaddr_in peer = Addr(kStreamPeer, 5000);
  errno = 0;
  EXPECT_EQ(ustk_connect(ctx_, id, Sa(peer), sizeof(peer)), -1);
  EXPECT_EQ(errno, ECONNRESET);
}

TEST_F(BlockingConnectTest, ASilentPeerEndsItWithEtimedout) {
  const uint8_t saved = tcp_max_syn_retry;
  tcp_max_syn_retry = 1;
  const int id = NewSocket(false);
  RunLoop(0);
  const sockaddr_in peer = Addr(kStreamPeer, 5000);
  errno = 0;
  EXPECT_EQ(ustk_connect(ctx_, id, Sa(peer), sizeof(peer)), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  tcp_max_syn_retry = saved;
}

// A peer that accepts and at once closes its side: the handshake
// succeeded, whether the waiting connect looks before or after the FIN.
// The connect's first poll is held until the stream is in CLOSE_WAIT.
struct LateLook {
  static inline std::atomic<const stack_socket*> socket{nullptr};
  static void Poll() {
    const auto* s = static_cast<const tcp_stream*>(socket.load()->object);
    while (LoadStreamState(s) != TCP_ST_CLOSE_WAIT && LoadCloseReason(s) == NOT_CLOSED) std::this_thread::yield();
  }
};

TEST_F(BlockingConnectTest, APeerThatClosesRightAfterTheHandshakeLeavesItConnected) {
  const int id = NewSocket(false);
  LateLook::socket = &Core()->smap[id];
  SetConnectPollHookForTest(&LateLook::Poll);
  RunLoop(kSyn | kAck, true);
  const sockaddr_in peer = Addr(kStreamPeer, 5000);
  test::LogLines log;
  errno = 0;
  EXPECT_EQ(ustk_connect(ctx_, id, Sa(peer), sizeof(peer)), 0) << strerror(errno);
  stop_ = true;
  loop_.join();
  EXPECT_EQ(log.Count("weird state"), 0u);
  char buf[8];
  errno = 0;
  EXPECT_EQ(ustk_recv(ctx_, id, buf, sizeof(buf), 0), 0) << "the peer's end of stream";
}

// The core held between the two stores that end a stream until the
// connect waiting on the test's thread has polled through the gap (or
// given its answer): the answer must not depend on when it looks. Only
// streams with a socket are held.
struct CloseGap {
  static inline std::atomic<int> polls{0};
  static inline std::atomic<int> holds{0};
  static inline std::atomic<int> polled_in_gap{0};
  static inline std::atomic<bool> answered{false};
  static void Reset() {
    polls = 0;
    holds = 0;
    polled_in_gap = 0;
    answered = false;
  }
  static void Poll() { polls.fetch_add(1); }
  static void Hold(const tcp_stream* s) {
    if (s->socket == nullptr) return;  // an earlier case's stream, closed
    holds.fetch_add(1);
    const int seen = polls.load();
    // Two polls: the one that began after the first store has read both.
    while (!answered.load() && polls.load() < seen + 2) std::this_thread::yield();
    polled_in_gap.fetch_add(polls.load() - seen);
  }
};

TEST_F(BlockingConnectTest, AnswersTheReasonWhenItLooksBetweenStateAndReason) {
  struct Case {
    const char* name;
    uint8_t reply;  // to the SYN; 0: silence until the SYN retries run out
    int expected;
  };
  const Case cases[] = {
      {"reset", kRst | kAck, ECONNRESET},
      {"syn retries", 0, ETIMEDOUT},
  };
  const uint8_t saved = tcp_max_syn_retry;
  tcp_max_syn_retry = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CloseGap::Reset();
    SetConnectPollHookForTest(&CloseGap::Poll);
    SetStreamCloseHookForTest(&CloseGap::Hold);
    stop_ = false;
    const int id = NewSocket(false);
    RunLoop(c.reply);
    const sockaddr_in peer = Addr(kStreamPeer, 5000);
    test::LogLines log;
    errno = 0;
    EXPECT_EQ(ustk_connect(ctx_, id, Sa(peer), sizeof(peer)), -1);
    const int err = errno;
    CloseGap::answered = true;
    stop_ = true;
    loop_.join();
    SetStreamCloseHookForTest(nullptr);
    SetConnectPollHookForTest(nullptr);
    EXPECT_EQ(err, c.expected) << strerror(err);
    EXPECT_EQ(log.Count("weird state"), 0u);
    EXPECT_EQ(CloseGap::holds.load(), 1);
    EXPECT_GE(CloseGap::polled_in_gap.load(), 1) << "the connect never looked inside the gap";
    ustk_close(ctx_, id);
  }
  tcp_max_syn_retry = saved;
}

TEST_F(ApiTest, AStreamTimedOutInTheAcceptQueueIsNeverAccepted) {
  const int l = ApiListen();
  Connect(40001);
  ASSERT_EQ(Core()->flow_cnt, 1);
  Advance(2500);
  Step();
  Advance(10);
  Step();
  EXPECT_EQ(Core()->flow_cnt, 0) << "the idle timeout destroyed the waiting stream";
  errno = 0;
  EXPECT_EQ(ustk_accept(ctx_, l, nullptr, nullptr), -1);
  EXPECT_EQ(errno, EAGAIN);
}

}  // namespace
}  // namespace zelbo::tolm::network::ustk
