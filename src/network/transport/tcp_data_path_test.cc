// The TCP data path's lines that any host can cause: bare connections to a
// worker's data port, over the kernel TCP transport in this process.
#include "network/transport/tcp_data_path.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/wait_until.h"
#include "network/transport/base/ring.h"
#include "network/transport/connection.h"
#include "network/transport/door.h"
#include "network/transport/posix_tcp_transport.h"
#include "network/transport/testing/loopback_dial.h"
#include "network/transport/testing/net_log_lines.h"

namespace zelbo::tolm::network::transport {
namespace {

// The kernel TCP transport in this process on device `ip`, one worker of
// `role` with `domains`: 0, or the failing step's code.
int StartKernelTcp(const char* ip, std::initializer_list<qx_domain_attr> domains, uint16_t role) {
  qx_install_transport_core();
  qx_install_posix_tcp_transport();
  InitOptions o;
  o.worker_num = 1;
  o.domain_num = static_cast<uint32_t>(domains.size());
  std::copy(domains.begin(), domains.end(), o.domain);
  o.transport = 1u << kQxTransportPosix;
  o.ip_addr_num = 1;
  inet_pton(AF_INET, ip, o.ip_addr[0]);
  if (const int rc = QxInit(&o, kQxOptWorkerNum | kQxOptDomainNum | kQxOptTransport | kQxOptIpAddrNum | kQxOptIpAddr);
      rc != 0) {
    return rc;
  }
  WorkerInitOptions wo{role};
  return QxWorkerInit(0, &wo);
}

// Connects from `src` to 127.0.0.2:port and closes again at once.
bool ConnectAndClose(const char* src, uint16_t port) {
  const int fd = test::DialFrom(src, "127.0.0.2", port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Hundreds of hosts' connections that send nothing and close: the worker
// accepts each, reads its end and closes it, logging a bounded number of
// lines over all of them instead of three each.
TEST(QxTcpDataPort, BareConnectionsAndTheirClosesWriteABoundedNumberOfLines) {
  test::NetLogLines log;
  ASSERT_EQ(StartKernelTcp("127.0.0.2", {{0, 0, 2, 256}}, 2), 0);
  const auto* priv = static_cast<TcpWrkPriv_t*>(get_qx_ctx()->workers[0].priv[kQxPrivKernelTcp]);
  const uint16_t port = priv->listen_port;
  ASSERT_NE(port, 0);
  const uint64_t listeners = TcpLiveChannels();

  constexpr int kConns = 300;
  for (int i = 0; i < kConns; ++i) {
    ASSERT_TRUE(ConnectAndClose(i % 2 == 0 ? "127.0.0.3" : "127.0.0.4", port)) << i;
    PollCompletion(0, 2, 0, 64);
  }
  // Every accepted channel is closed and freed.
  EXPECT_TRUE(common::test::WaitUntil([&] {
    PollCompletion(0, 2, 0, 64);
    return TcpLiveChannels() == listeners;
  }));
  int lines = 0;
  for (const char* part : {"is accepted successfully", "closed by the peer", "is closed."}) {
    const int n = log.Count(part);
    EXPECT_GE(n, 1) << part;
    lines += n;
  }
  EXPECT_LT(lines, kConns) << "a line or more per connection";
  // A close between frames is the peer's normal end, not an error.
  EXPECT_EQ(log.Count("closed by the peer", kQxLogInfo), log.Count("closed by the peer"));
  EXPECT_EQ(log.Count("read data error"), 0);

  QxWorkerExit(0);
  QxExit();
  qx_install_transport(kQxTransportPosix, nullptr);
}

// ---- Receive descriptors of a worker with two domains ----

int g_delivered = 0;
void DeliverAndReturn(unsigned long, uint16_t, uint8_t, BufVectorT* msgs, int num, void*) {
  for (int i = 0; i < num; ++i) ReturnMem(&msgs[i]);
  g_delivered += num;
}

// One worker with a domain of each priority, io depth 64 each (a limit of
// 128 borrowed descriptors each), and one kernel channel per domain over a
// socket pair, read by hand.
class TwoDomains : public ::testing::Test {
 protected:
  void SetUp() override {
    g_delivered = 0;
    ASSERT_EQ(StartKernelTcp("127.0.0.1", {{0, 0, 1, 64}, {1, 0, 1, 64}}, 1), 0);
    qx_ctx* c = get_qx_ctx();
    const uint64_t need =
        (uint64_t{qx_wr_total_num(c, 0)} + qx_wr_total_num(c, 1)) * (c->meta_block + c->raw_len) + (16u << 20);
    mem_.assign(need + 4096, 0);
    const auto base = reinterpret_cast<uintptr_t>(mem_.data());
    ASSERT_GE(RegisterMems(reinterpret_cast<void*>((base + 4095) & ~uintptr_t{4095}), need), 0);
    priv_ = static_cast<TcpWrkPriv_t*>(c->workers[0].priv[kQxPrivKernelTcp]);
    priv_->tcp_flow_cnt.store(2);  // returns go to the local pools, as with open flows
    ep_.handle = 0x51;
    ep_.recv_cb = &cb_;
    ep_.rx_ctx = &rx_ctx_;
    for (int d = 0; d < 2; ++d) {
      int fds[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
      ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
      peer_[d] = fds[1];
      auto* ch = new TcpChannel;
      ch->kind = kTcpKindPosix;
      ch->local_wrk = 0;
      ch->domain_id = static_cast<uint8_t>(d);
      ch->transport = c->transports[kQxTransportPosix];
      ch->transport_type = kQxTransportPosix;
      ch->hdr_wptr = ch->hdr_buf;
      ch->fd = fds[0];
      ch->ep = &ep_;
      ch_[d] = ch;
    }
  }
  void TearDown() override {
    qx_ctx* c = get_qx_ctx();
    for (int d = 0; d < 2; ++d) {
      if (ch_[d] == nullptr) continue;
      TcpDrainChannel(c, &c->workers[0], priv_, ch_[d]);
      ::close(ch_[d]->fd);
      ::close(peer_[d]);
      delete ch_[d];
    }
    if (priv_ != nullptr) {
      TcpReleaseDescriptors(c, priv_);
      priv_->tcp_flow_cnt.store(0);
    }
    QxWorkerExit(0);
    QxExit();
    qx_install_transport(kQxTransportPosix, nullptr);
  }
  // Sends `n` frames of 16 header bytes to the channel of domain `d`,
  // reads them and delivers what the domain's ready list holds.
  int SendReadDeliver(int d, int n) {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < n; ++i) {
      TcpFrameHdr_t h{0, 0, 1, 0, 0, 16, 0, kTcpFrameMagic};
      const auto* p = reinterpret_cast<const uint8_t*>(&h);
      bytes.insert(bytes.end(), p, p + sizeof(h));
      bytes.insert(bytes.end(), 16, static_cast<uint8_t>(i));
    }
    if (::write(peer_[d], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return -1;
    qx_ctx* c = get_qx_ctx();
    const int before = g_delivered;
    TcpReadSockData(c, &c->workers[0], priv_, ch_[d], d);
    TcpDeliverReady(c, &c->workers[0], priv_, d, 64);
    return g_delivered - before;
  }

  std::vector<uint8_t> mem_;
  TcpWrkPriv_t* priv_ = nullptr;
  qx_ep ep_;
  std::atomic<QxRecvCallback> cb_{&DeliverAndReturn};
  std::atomic<void*> rx_ctx_{nullptr};
  TcpChannel* ch_[2] = {};
  int peer_[2] = {-1, -1};
};

// A domain borrows its descriptors in batches of 256, and keeps them in its
// local pool while its flows are open. Counted against the other domain's
// limit, those of the first made every frame of the second fail with -1760
// for as long as they stayed, though nothing was in flight.
TEST_F(TwoDomains, EachDomainsBorrowingLimitCountsItsOwnDescriptors) {
  ASSERT_EQ(SendReadDeliver(0, 4), 4);
  EXPECT_EQ(priv_->borrow_wr_dom[0].load(), 256u) << "one batch";
  EXPECT_EQ(priv_->inflight_cnt.load(), 0u);
  EXPECT_EQ(SendReadDeliver(1, 4), 4) << "the second domain's frames get descriptors of their own";
  EXPECT_EQ(priv_->borrow_wr_dom[1].load(), 256u);
  EXPECT_EQ(priv_->borrow_wr_cnt.load(), 512u) << "the dumps show both";
  // Each limit still holds for its own domain: with its pool taken, a
  // domain past twice its io depth borrows no more.
  qx_ctx* c = get_qx_ctx();
  TcpLocalPool& pool = priv_->local_pool[1];
  std::vector<TcpRxExt*> aside;
  while (!TcpListEmpty(&pool.list)) {
    auto* ext = reinterpret_cast<TcpRxExt*>(pool.list.next);
    TcpListUnlink(&ext->link);
    aside.push_back(ext);
  }
  pool.count = 0;
  EXPECT_EQ(SendReadDeliver(1, 1), 0);
  for (TcpRxExt* ext : aside) {
    TcpListAppend(&pool.list, &ext->link);
    ++pool.count;
  }
  TcpReadSockData(c, &c->workers[0], priv_, ch_[1], 1);
  TcpDeliverReady(c, &c->workers[0], priv_, 1, 64);
  EXPECT_EQ(g_delivered, 9) << "the held frame goes once descriptors are back";
}

// A domain out of descriptors again and again (a deep load at the pool's
// limit): each frame that finds none starts a new episode on its channel.
// One line per episode was 120,942 lines in one load run; over all channels
// the call site writes a bounded number a second.
TEST_F(TwoDomains, RepeatedShortagesWriteABoundedNumberOfLines) {
  test::NetLogLines log;
  ASSERT_EQ(SendReadDeliver(1, 1), 1);
  qx_ctx* c = get_qx_ctx();
  TcpLocalPool& pool = priv_->local_pool[1];
  constexpr int kEpisodes = 50;
  for (int i = 0; i < kEpisodes; ++i) {
    std::vector<TcpRxExt*> aside;
    while (!TcpListEmpty(&pool.list)) {
      auto* ext = reinterpret_cast<TcpRxExt*>(pool.list.next);
      TcpListUnlink(&ext->link);
      aside.push_back(ext);
    }
    const uint32_t kept = pool.count;
    pool.count = 0;
    ASSERT_EQ(SendReadDeliver(1, 1), 0) << i;
    for (TcpRxExt* ext : aside) {
      TcpListAppend(&pool.list, &ext->link);
    }
    pool.count = kept;
    TcpReadSockData(c, &c->workers[0], priv_, ch_[1], 1);
    TcpDeliverReady(c, &c->workers[0], priv_, 1, 64);
  }
  EXPECT_EQ(g_delivered, 1 + kEpisodes) << "every held frame went once descriptors were back";
  const int lines = log.Count("failed to alloc data buf");
  EXPECT_GE(lines, 1);
  EXPECT_LE(lines, static_cast<int>(kTcpLogLines) + 1) << "a line per episode";
}

// The data door's gate holds a peer at its share back on the ready list.
// Holding one with many small frames (reads, whose data comes with the
// reply), its channel read on until the frames held took every descriptor
// the domain may borrow: each other peer's frame then failed with -1760,
// and its calls timed out for as long as the held peer's replies waited.
bool HoldTheFirstPeer(void*, uint64_t conn, uint32_t, bool deliver, TcpHeld) { return !deliver || conn != 0x51; }
bool LetAll(void*, uint64_t, uint32_t, bool, TcpHeld) { return true; }

TEST_F(TwoDomains, FramesOfAHeldPeerLeaveDescriptorsForTheOthers) {
  qx_ctx* c = get_qx_ctx();
  TcpSetRecvGate(1, &HoldTheFirstPeer, nullptr);
  constexpr int kHeldFrames = 512;  // beyond the 384 the domain may borrow
  for (int i = 0; i < kHeldFrames / 64; ++i) ASSERT_EQ(SendReadDeliver(0, 64), 0) << i;
  for (int i = 0; i < 8; ++i) TcpReadSockData(c, &c->workers[0], priv_, ch_[0], 0);
  EXPECT_LT(ch_[0]->rx_held_frames, kHeldFrames) << "its next frames wait in its socket";
  // Another peer on the same worker and domain.
  qx_ep other;
  other.handle = 0x52;
  other.recv_cb = &cb_;
  other.rx_ctx = &rx_ctx_;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  TcpChannel ch;
  ch.kind = kTcpKindPosix;
  ch.domain_id = 0;
  ch.transport = c->transports[kQxTransportPosix];
  ch.transport_type = kQxTransportPosix;
  ch.hdr_wptr = ch.hdr_buf;
  ch.fd = fds[0];
  ch.ep = &other;
  TcpFrameHdr_t h{0, 0, 1, 0, 0, 16, 0, kTcpFrameMagic};
  std::vector<uint8_t> frame(reinterpret_cast<const uint8_t*>(&h), reinterpret_cast<const uint8_t*>(&h) + sizeof(h));
  frame.insert(frame.end(), 16, 7);
  ASSERT_EQ(::write(fds[1], frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  TcpReadSockData(c, &c->workers[0], priv_, &ch, 0);
  TcpDeliverReady(c, &c->workers[0], priv_, 0, 64);
  EXPECT_EQ(g_delivered, 1) << "the other peer's frame found a descriptor";
  // Let through, the held peer's frames all go, none lost.
  TcpSetRecvGate(1, &LetAll, nullptr);
  for (int i = 0; i < 64 && g_delivered < kHeldFrames + 1; ++i) {
    TcpReadSockData(c, &c->workers[0], priv_, ch_[0], 0);
    TcpDeliverReady(c, &c->workers[0], priv_, 0, 64);
  }
  EXPECT_EQ(g_delivered, kHeldFrames + 1);
  TcpSetRecvGate(0, nullptr, nullptr);
  TcpDrainChannel(c, &c->workers[0], priv_, &ch);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace zelbo::tolm::network::transport
