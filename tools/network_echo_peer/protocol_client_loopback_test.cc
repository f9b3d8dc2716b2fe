// The protocol client against network_echo_peer over kernel TCP: the
// client on 127.0.0.1, the peer on 127.0.0.2, both through the message
// library and the real transport.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/buffer/ioslice.h"
#include "network/interface.h"
#include "network/messages/message.h"
#include "network/network.h"
#include "network/protocol/controller.h"
#include "network/protocol/protocol_client.h"
#include "network/transport/posix_tcp_transport.h"
#include "network/transport/transport.h"
#include "peer_process.h"

namespace zelbo::tolm::network {
namespace {

struct Seen {
  int calls = 0;
  int err = 0;
  std::string data;
};
std::map<uint64_t, Seen>* g_seen = nullptr;

class EchoRecorder : public Dispatcher {
 public:
  bool MsgCanDispatch(int type) override { return type == 2; }
  void MsgDispatch(Controller* cntl, const iovec* /*reply*/, void* ctx) override {
    Seen& s = (*g_seen)[reinterpret_cast<uintptr_t>(ctx)];
    ++s.calls;
    s.err = cntl->ErrorCode();
    s.data = cntl->ResponseAttachment().to_string();
  }
};

class NetProtocolClientLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    int port = 0;
    const std::string why = peer_.StartAtFreePort(QN_ECHO_PEER_BIN, &port, PeerArgs());
    ASSERT_TRUE(why.empty()) << why;
    InitNetOption o = echo_peer::LoopbackNetOptions(echo_peer::kClientIp, 1);
    // Long enough for a peer process that a loaded machine schedules late to
    // take the connection; a killed peer still ends the requests well within
    // the cases' deadlines.
    o.io_conn_timeout_s = 20;
    ASSERT_TRUE(GlobalInit(o).ok());
    sub_ = static_cast<uint16_t>(GetTlsSubQueueId());
    ThreadInitNetOption t;
    t.sub_queue = sub_;
    t.service_types = {1};
    ASSERT_TRUE(ThreadLocalInit(t).ok());
    DispatcherQueue::GetDispatcherQueue()->AddDispatch(new EchoRecorder);
    g_seen = &seen_;
    client_ = std::make_unique<ProtocolClient>(sub_);
    IoChannelOption opt{"SHARED", "kernel-tcp", ""};
    ASSERT_TRUE(client_->Open(std::string(echo_peer::kPeerIp) + ":" + std::to_string(port), opt).ok());
  }

  // The peer's options beyond its address.
  virtual std::vector<std::string> PeerArgs() const { return {}; }

  void TearDown() override {
    client_.reset();
    // The thread's cached IOSlice blocks are transport buffers: back before
    // the library goes.
    common::ioslice::remove_tls_block_chain();
    ThreadLocalClear();
    GlobalClear();
    // The recorder reads this case's map: it goes with the case.
    DispatcherQueue::GetDispatcherQueue()->Clear();
    peer_.Stop();
    g_seen = nullptr;
  }

  // Sends request `i` (its context) with 64 bytes naming it; true when
  // the client took it.
  bool SendRequest(uint64_t i) {
    InnerMsg head;
    head.SetType(1);
    iovec iov{&head, sizeof(head)};
    std::string payload = "request " + std::to_string(i);
    payload.resize(64, '.');
    common::IOSlice data;
    data.append(payload);
    return client_->Send(0, 0, iov, data, reinterpret_cast<void*>(i)).ok();
  }

  static std::string Payload(uint64_t i) {
    std::string p = "request " + std::to_string(i);
    p.resize(64, '.');
    return p;
  }

  size_t Ended() const {
    size_t n = 0;
    for (const auto& [k, s] : seen_) n += s.calls > 0 ? 1 : 0;
    return n;
  }

  void Poll() { PollCompletion(sub_, 1, 0, 64); }

  echo_peer::PeerProcess peer_;
  uint16_t sub_ = 0;
  std::unique_ptr<ProtocolClient> client_;
  std::map<uint64_t, Seen> seen_;
};

TEST_F(NetProtocolClientLoopback, ThousandRequestsExactlyOnce) {
  constexpr uint64_t kTotal = 1000;
  constexpr uint64_t kWindow = 16;
  uint64_t sent = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (Ended() < kTotal && std::chrono::steady_clock::now() < deadline) {
    while (sent < kTotal && sent - Ended() < kWindow) {
      ASSERT_TRUE(SendRequest(sent + 1));
      ++sent;
    }
    Poll();
  }
  ASSERT_EQ(seen_.size(), kTotal);
  for (const auto& [i, s] : seen_) {
    ASSERT_EQ(s.calls, 1) << i;
    ASSERT_EQ(s.err, 0) << i;
    ASSERT_EQ(s.data, Payload(i));
  }
  EXPECT_EQ(client_->counters().send_timeout, 0u);
  EXPECT_TRUE(client_->msg_buffer().GetMap().empty());
  EXPECT_EQ(client_->counters().receive_reply_num, kTotal);
}

TEST_F(NetProtocolClientLoopback, PeerStoppedMidRunEndsEveryRequestOnce) {
  constexpr uint64_t kWindow = 16;
  uint64_t sent = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Ended() < 100 && std::chrono::steady_clock::now() < deadline) {
    while (sent - Ended() < kWindow) {
      ASSERT_TRUE(SendRequest(sent + 1));
      ++sent;
    }
    Poll();
  }
  ASSERT_GE(Ended(), 100u);
  // Keep a window outstanding while the peer goes.
  while (sent - Ended() < kWindow) {
    ASSERT_TRUE(SendRequest(sent + 1));
    ++sent;
  }
  peer_.Stop(SIGKILL);
  // The requests in flight end once the transport reports the connection
  // lost (or at their reply time-out): poll at a millisecond's pace
  // meanwhile rather than spin a core.
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!client_->msg_buffer().GetMap().empty() && std::chrono::steady_clock::now() < deadline) {
    Poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(client_->msg_buffer().GetMap().empty());
  size_t failed = 0;
  for (uint64_t i = 1; i <= sent; ++i) {
    ASSERT_EQ(seen_[i].calls, 1) << i;
    if (seen_[i].err != 0) ++failed;
  }
  EXPECT_GT(failed, 0u);
  // Nothing comes twice afterwards either.
  for (int k = 0; k < 100; ++k) Poll();
  for (const auto& [i, s] : seen_) EXPECT_EQ(s.calls, 1) << i;
}

// The peer answers 4 of 16 requests and resets the connection with the
// other 12 in flight: they end at once with the connection's error, long
// before their 20 s time-out, each exactly once; the answered ones end
// with their reply unless the reset overtook it. Which 4 the peer takes
// first is its arrival order, not the send order: the connection's
// requests may travel on more than one of its channels.
class NetProtocolClientLoopbackReset : public NetProtocolClientLoopback {
 protected:
  std::vector<std::string> PeerArgs() const override { return {"--reset-after", "16", "--answer-first", "4"}; }
};

TEST_F(NetProtocolClientLoopbackReset, AResetConnectionEndsItsRequestsAtOnceEachOnce) {
  constexpr uint64_t kSent = 16;
  for (uint64_t i = 1; i <= kSent; ++i) ASSERT_TRUE(SendRequest(i));
  const auto start = std::chrono::steady_clock::now();
  while (Ended() < kSent && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
    Poll();
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(Ended(), kSent) << peer_.Output();
  EXPECT_LT(took, std::chrono::seconds(5)) << "the requests waited for their time-out";
  size_t replied = 0;
  for (uint64_t i = 1; i <= kSent; ++i) {
    const Seen& s = seen_[i];
    EXPECT_EQ(s.calls, 1) << i;
    if (s.err == 0) {
      ++replied;
      EXPECT_EQ(s.data, Payload(i));
    } else {
      EXPECT_EQ(s.err, -1729) << i;
    }
  }
  EXPECT_LE(replied, 4u);
  EXPECT_TRUE(client_->msg_buffer().GetMap().empty());
  // Nothing comes twice afterwards, and the connection serves again.
  for (int k = 0; k < 100; ++k) Poll();
  for (const auto& [i, s] : seen_) EXPECT_EQ(s.calls, 1) << i;
  EXPECT_NE(peer_.Output().find("reset conn"), std::string::npos);
}

// The peer closes connections that send no handshake within 300 ms and
// those idle for 1.5 s. A client that opens and waits before its first
// request is not cut (its transport sent the handshake at once); once idle
// past the limit it is closed, and its next request goes out on the
// connection its transport dials again.
class NetProtocolClientLoopbackLimits : public NetProtocolClientLoopback {
 protected:
  std::vector<std::string> PeerArgs() const override { return {"--handshake-ms", "300", "--idle-ms", "1500"}; }

  // Sends request i and polls until it ended; its code.
  int Roundtrip(uint64_t i) {
    EXPECT_TRUE(SendRequest(i));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (seen_[i].calls == 0 && std::chrono::steady_clock::now() < deadline) {
      Poll();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_EQ(seen_[i].calls, 1) << i;
    return seen_[i].err;
  }
  void PollFor(std::chrono::milliseconds d) {
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
      Poll();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

TEST_F(NetProtocolClientLoopbackLimits, AQuietClientOutlivesTheHandshakeLimitAndAnIdleOneDialsAgain) {
  PollFor(std::chrono::milliseconds(1000));
  EXPECT_EQ(Roundtrip(1), 0);
  PollFor(std::chrono::milliseconds(3500));
  EXPECT_EQ(Roundtrip(2), 0);
  EXPECT_EQ(seen_[2].data, Payload(2));
  peer_.Stop();
  const std::string out = peer_.Output();
  EXPECT_NE(out.find("closed at the handshake limit 0, idle "), std::string::npos) << out;
  EXPECT_EQ(out.find("idle 0\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace zelbo::tolm::network
