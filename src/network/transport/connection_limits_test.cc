// The limits of accepted connections against plain sockets on loopback:
// bare connections closed at the handshake limit, an idle one at the idle
// limit, a peer over its cap and connections over the total refused at
// accept, and the log of a storm of them bounded.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/wait_until.h"
#include "network/transport/connection.h"
#include "network/transport/door.h"
#include "network/transport/testing/conn_record.h"
#include "network/transport/testing/loopback_dial.h"
#include "network/transport/testing/net_log_lines.h"
#include "network/transport/testing/raw_peer.h"
#include "network/transport/testing/stub_transport.h"

namespace zelbo::tolm::network::transport {
namespace {

using common::test::WaitUntil;
using test::ConnRecord;

// A plain TCP connection from a loopback address of its own choice.
class Peer {
 public:
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  static std::unique_ptr<Peer> Connect(const char* from, uint16_t port) {
    std::unique_ptr<Peer> p(new Peer);
    p->fd_ = test::DialFrom(from, "127.0.0.1", port);
    return p->fd_ >= 0 ? std::move(p) : nullptr;
  }

  bool Write(const test::Bytes& b) {
    return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
  }
  // The transport's answer to a handshake: 32 bytes (the stub's part
  // included).
  bool ReadHandshake() {
    uint8_t buf[32];
    return ReadExactly(buf, sizeof(buf));
  }
  // Whether the transport closed its end (within `limit`); what it wrote
  // before goes to `got`.
  bool Closed(std::chrono::milliseconds limit, std::string* got = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
      char buf[512];
      const ssize_t n = ::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
      if (n <= 0) return true;
      if (got != nullptr) got->append(buf, static_cast<size_t>(n));
    }
  }
  // One keepalive answered back (16 bytes).
  bool ReadKeepalive() {
    uint8_t buf[kQxCtrlHeaderLen];
    if (!ReadExactly(buf, sizeof(buf))) return false;
    uint32_t type = 0;
    std::memcpy(&type, buf + 8, sizeof(type));
    return std::memcmp(buf, kQxCtrlCheck, 8) == 0 && type == kQxMsgKeepalive;
  }
  // Closed, and told why first: the refusal's text.
  std::string Refusal(std::chrono::milliseconds limit) {
    std::string got;
    if (!Closed(limit, &got) || got.size() < kQxCtrlHeaderLen || got.compare(0, 7, kQxCtrlCheck) != 0) return "";
    uint32_t type = 0;
    uint32_t len = 0;
    std::memcpy(&type, got.data() + 8, 4);
    std::memcpy(&len, got.data() + 12, 4);
    if (type != kQxMsgKeepalive || len != got.size()) return "";
    return got.substr(kQxCtrlHeaderLen);
  }

 private:
  // `len` bytes, each within 10 s of the last; false on a close or silence.
  bool ReadExactly(uint8_t* buf, size_t len) {
    size_t got = 0;
    while (got < len) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) return false;
      const ssize_t n = ::recv(fd_, buf + got, len - got, 0);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }
  Peer() = default;
  int fd_ = -1;
};

class QxAcceptLimit : public testing::Test {
 protected:
  void SetUp() override {
    InitOptions o = test::TcpOptions(2, true, true);
    ASSERT_EQ(QxInit(&o, test::kTestInitMask), 0);
    ASSERT_EQ(test::StartServerOnFreePort("127.0.0.1", 0, &record_, &port_), 0);
    before_ = qx_get_accept_stats();
  }
  void TearDown() override { qx_set_accept_limits(QxAcceptLimits{}); }

  // A connection that made its handshake and is available.
  std::unique_ptr<Peer> Handshaken(const char* from, uint64_t* handle) {
    const size_t n = record_.Accepted().size();
    auto p = Peer::Connect(from, port_);
    if (p == nullptr || !p->Write(test::LbMsg({})) || !p->ReadHandshake()) return nullptr;
    *handle = record_.WaitAccepted(n);
    return record_.WaitStatus(*handle, kQxStatusAvailable) ? std::move(p) : nullptr;
  }

  bool Told(uint64_t handle, int status) {
    const std::vector<int> s = record_.Statuses(handle);
    return std::find(s.begin(), s.end(), status) != s.end();
  }

  // Counts since the case began: the stats are the process's, and an
  // earlier case (or an earlier run of this one) left its own in them.
  QxAcceptStats Since() const {
    QxAcceptStats now = qx_get_accept_stats();
    now.accepted -= before_.accepted;
    now.refused_per_peer -= before_.refused_per_peer;
    now.refused_full -= before_.refused_full;
    now.closed_handshake -= before_.closed_handshake;
    now.closed_idle -= before_.closed_idle;
    now.evicted_idle -= before_.evicted_idle;
    if (now.last_full_us == before_.last_full_us) now.last_full_us = 0;
    return now;
  }

  // Destroyed in reverse: the transport ends before what its callbacks use.
  ConnRecord record_;
  test::NetLogLines lines_;
  test::StubTransport stub_;
  uint16_t port_ = 0;
  QxAcceptStats before_;
};

// Hundreds of connections that never send their handshake, or only part of
// it, are all closed at the handshake limit; a connection that made its
// handshake stays. The storm's log is a few dozen short lines, whatever
// the number of connections.
TEST_F(QxAcceptLimit, ConnectionsWithoutAHandshakeAreClosedAtTheLimitAndTheLogStaysBounded) {
  QxAcceptLimits limits;
  limits.handshake_ms = 1000;
  qx_set_accept_limits(limits);
  uint64_t good = 0;
  auto kept = Handshaken("127.0.0.1", &good);
  ASSERT_NE(kept, nullptr);
  constexpr int kBare = 300;
  std::vector<std::unique_ptr<Peer>> bare;
  for (int i = 0; i < kBare; ++i) {
    bare.push_back(Peer::Connect("127.0.0.1", port_));
    ASSERT_NE(bare.back(), nullptr) << i;
    if (i % 2 == 1) {
      ASSERT_TRUE(bare.back()->Write({'Q'}));  // one byte of a header
    }
  }
  ASSERT_TRUE(WaitUntil([&] { return record_.Accepted().size() == kBare + 1u; }));
  for (int i = 0; i < kBare; ++i) ASSERT_TRUE(bare[i]->Closed(std::chrono::seconds(10))) << i;
  ASSERT_TRUE(WaitUntil([&] { return qx_get_accept_stats().open == 1; }));
  EXPECT_EQ(Since().closed_handshake, static_cast<uint64_t>(kBare));
  EXPECT_EQ(Since().accepted, kBare + 1u);
  EXPECT_FALSE(Told(good, kQxStatusClosed));
  EXPECT_EQ(test::EpState(good), kQxEpStateConnected);

  size_t longest = 0;
  const std::vector<test::NetLogLine> lines = lines_.Lines();
  for (const auto& l : lines) longest = std::max(longest, l.text.size());
  EXPECT_LT(longest, 512u);
  EXPECT_LT(lines.size(), static_cast<size_t>(kBare)) << "a line or more per connection";
  EXPECT_GE(lines_.Count("has not finished its handshake within 1000 ms: closed."), 1);
  EXPECT_GE(lines_.Count("like this left out]"), 1);
}

// What one peer can make the transport log stays bounded, however many
// control messages or connections it spends on it: keepalives sent as fast
// as it can on one connection (each still answered), and connections that
// each break the control stream's framing or send a message whose extension
// runs past its end.
TEST_F(QxAcceptLimit, APeersFloodOfControlMessagesLeavesAFewLines) {
  constexpr int kKeepalives = 3000;
  constexpr int kBatch = 100;
  auto flood = Peer::Connect("127.0.0.1", port_);
  ASSERT_NE(flood, nullptr);
  test::Bytes batch;
  for (int i = 0; i < kBatch; ++i) {
    const test::Bytes k = test::KeepaliveMsg();
    batch.insert(batch.end(), k.begin(), k.end());
  }
  for (int sent = 0; sent < kKeepalives; sent += kBatch) {
    ASSERT_TRUE(flood->Write(batch)) << sent;
    for (int i = 0; i < kBatch; ++i) ASSERT_TRUE(flood->ReadKeepalive()) << "no answer to keepalive " << sent + i;
  }

  const test::Bytes bad_extension = [] {
    test::Bytes b = test::CtrlHeader(kQxMsgLb, kQxLbMsgLen);
    b.resize(kQxLbMsgLen, 0);
    test::PutLe16(&b, 16, 0xFFFF);
    return b;
  }();
  const test::Bytes garbage(64, 0x33);
  constexpr int kConns = 200;
  for (const test::Bytes* bytes : {&garbage, &bad_extension}) {
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < kConns; ++i) {
      peers.push_back(Peer::Connect("127.0.0.1", port_));
      ASSERT_NE(peers.back(), nullptr) << i;
      ASSERT_TRUE(peers.back()->Write(*bytes)) << i;
    }
    if (bytes == &garbage) {
      for (int i = 0; i < kConns; ++i) ASSERT_TRUE(peers[i]->Closed(std::chrono::seconds(10))) << i;
    }
    // The peers' closes come after their messages: once every connection
    // has gone, every message has been read.
    peers.clear();
    ASSERT_TRUE(WaitUntil([&] { return qx_get_accept_stats().open == before_.open + 1; }));
  }
  EXPECT_GE(lines_.Count("wrong extension length"), 1);
  EXPECT_GE(lines_.Count("like this left out]"), 1);

  for (const char* line : {"recv keepalive msg", "lost its framing", "wrong extension length"}) {
    EXPECT_LT(lines_.Count(line), 50) << line;
  }
  EXPECT_LT(lines_.Lines().size(), 300u);
}

// The idle limit tells a connection that carries no message that it
// closes, and closes it after the grace; one whose messages go on stays,
// and so does any connection while the limit is off.
TEST_F(QxAcceptLimit, AnIdleConnectionIsClosedAtTheIdleLimitAndABusyOneStays) {
  uint64_t idle = 0, busy = 0;
  auto a = Handshaken("127.0.0.1", &idle);
  auto b = Handshaken("127.0.0.1", &busy);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  QxAcceptLimits limits;
  limits.idle_ms = 400;
  qx_set_accept_limits(limits);
  // The busy one's worker counts a message every 50 ms.
  std::atomic<bool> stop{false};
  std::thread traffic([&] {
    auto* ep = reinterpret_cast<qx_ep*>(busy);
    while (!stop.load()) {
      for (qx_ep_stat* s : ep->stats) {
        if (s != nullptr) s[0].received.fetch_add(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  // Told first, then closed once the grace has passed (a peer that drains
  // would have dialled again itself by then).
  std::string told;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(a->Closed(std::chrono::seconds(10), &told));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kQxIdleGraceMs));
  EXPECT_NE(told.find("idle: carried no message for 400 ms"), std::string::npos) << told;
  EXPECT_TRUE(record_.WaitStatus(idle, kQxStatusClosed));
  EXPECT_EQ(Since().closed_idle, 1u);
  EXPECT_EQ(lines_.Count("carried no message for 400 ms: told it closes."), 1);
  // Well past the limit once more: the busy one is still there.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  stop = true;
  traffic.join();
  EXPECT_FALSE(Told(busy, kQxStatusClosed));
  EXPECT_EQ(Since().closed_idle, 1u);
  EXPECT_EQ(lines_.Count("carried no message for 400 ms: closed."), 1);
}

// A peer at its cap has its next connection closed at accept, while another
// peer is served; once one of its connections has gone it is served again.
// At the total cap every peer's next connection is refused.
TEST_F(QxAcceptLimit, APeerOverItsCapIsRefusedWhileAnotherIsServedAndTheTotalCapRefusesAll) {
  QxAcceptLimits limits;
  limits.per_peer = 3;
  qx_set_accept_limits(limits);
  std::vector<std::unique_ptr<Peer>> mine;
  std::vector<uint64_t> handles;
  for (int i = 0; i < 3; ++i) {
    uint64_t h = 0;
    mine.push_back(Handshaken("127.0.0.2", &h));
    ASSERT_NE(mine.back(), nullptr) << i;
    handles.push_back(h);
  }
  auto over = Peer::Connect("127.0.0.2", port_);
  ASSERT_NE(over, nullptr);
  EXPECT_EQ(over->Refusal(std::chrono::seconds(10)), "127.0.0.2 has 3 connections open to this server, at most 3");
  EXPECT_EQ(Since().refused_per_peer, 1u);
  uint64_t other = 0;
  auto served = Handshaken("127.0.0.3", &other);
  ASSERT_NE(served, nullptr);
  EXPECT_EQ(record_.Accepted().size(), 4u);
  EXPECT_EQ(lines_.Count("accept refused: 127.0.0.2 has 3 connections open, at most 3"), 1);

  mine[0].reset();
  ASSERT_TRUE(record_.WaitStatus(handles[0], kQxStatusClosed));
  uint64_t again = 0;
  auto back = Handshaken("127.0.0.2", &again);
  EXPECT_NE(back, nullptr);

  limits.max_open = static_cast<uint32_t>(qx_get_accept_stats().open);
  ASSERT_EQ(limits.max_open, 4u);
  qx_set_accept_limits(limits);
  auto full = Peer::Connect("127.0.0.4", port_);
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(full->Refusal(std::chrono::seconds(10)).rfind("the server is full: 4 connections open, at most 4", 0), 0u);
  const QxAcceptStats st = Since();
  EXPECT_EQ(st.refused_full, 1u);
  EXPECT_NE(st.last_full_us, 0u);
  EXPECT_EQ(st.max_open, limits.max_open);
  EXPECT_EQ(record_.Accepted().size(), 5u);
}

// A client whose connection the server refuses at accept, again and again,
// dials at its retry pace (once a second), not at once after each refusal.
TEST_F(QxAcceptLimit, AClientRefusedAtAcceptDialsAgainAtItsRetryPace) {
  QxAcceptLimits limits;
  limits.per_peer = 1;
  qx_set_accept_limits(limits);
  auto holder = Peer::Connect("127.0.0.1", port_);
  ASSERT_NE(holder, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return record_.Accepted().size() == 1; }));
  ConnRecord client;
  EntityAddrT a = test::Addr("127.0.0.1", port_);
  ConnOptions opts{0, 1u << kQxTransportPosix};
  const uint64_t h = OpenConnection(&a, &opts, &ConnRecord::OnStatus, &client);
  ASSERT_NE(h, 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const uint64_t refused = Since().refused_per_peer;
  EXPECT_GE(refused, 2u);
  EXPECT_LE(refused, 5u);
  // Told why each time.
  EXPECT_GE(lines_.Count("refused the connection: 127.0.0.1 has 1 connections open to this server, at most 1."), 1);
  // Once there is room it gets through at its next dial.
  holder.reset();
  EXPECT_TRUE(WaitUntil([&] { return record_.Accepted().size() == 2; }));
  CloseConnection(h);
}

// A full door makes room for a new caller: the connection longest without a
// message is closed, once idle for the eviction's time, while one with a
// request unanswered, or one busy, stays. With no connection to close the
// caller is refused and reads why.
TEST_F(QxAcceptLimit, AFullDoorClosesItsLongestIdleConnectionForANewCaller) {
  QxAcceptLimits limits;
  limits.max_open = 3;
  limits.evict_idle_ms = 300;
  qx_set_accept_limits(limits);
  uint64_t oldest = 0, waiting = 0, younger = 0;
  auto a = Handshaken("127.0.0.1", &oldest);
  auto b = Handshaken("127.0.0.2", &waiting);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // b took a request it has not answered: never idle.
  for (qx_ep_stat* st : reinterpret_cast<qx_ep*>(waiting)->stats) {
    if (st != nullptr) st[0].received.fetch_add(1);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  auto c = Handshaken("127.0.0.3", &younger);
  ASSERT_NE(c, nullptr);
  // Every one idle for the eviction's time, c the least long.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  uint64_t newcomer = 0;
  auto d = Handshaken("127.0.0.4", &newcomer);
  ASSERT_NE(d, nullptr) << "refused: a full door kept its idle connections";
  EXPECT_TRUE(a->Closed(std::chrono::seconds(10)));
  EXPECT_TRUE(record_.WaitStatus(oldest, kQxStatusClosed));
  EXPECT_EQ(Since().evicted_idle, 1u);
  EXPECT_EQ(Since().refused_full, 0u);
  EXPECT_FALSE(Told(waiting, kQxStatusClosed));
  EXPECT_FALSE(Told(younger, kQxStatusClosed));
  EXPECT_EQ(lines_.Count("to admit 127.0.0.4:"), 1);

  // c and d busy (messages since the last look), b still waiting: no room.
  for (uint64_t h : {younger, newcomer}) {
    for (qx_ep_stat* st : reinterpret_cast<qx_ep*>(h)->stats) {
      if (st != nullptr) st[0].tx.fetch_add(1);
    }
  }
  auto e = Peer::Connect("127.0.0.5", port_);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Refusal(std::chrono::seconds(10)),
            "the server is full: 3 connections open, at most 3, none idle to make room");
  EXPECT_EQ(Since().refused_full, 1u);
  EXPECT_EQ(Since().evicted_idle, 1u);
  EXPECT_EQ(qx_get_accept_stats().open, 3u);
}

}  // namespace
}  // namespace zelbo::tolm::network::transport
