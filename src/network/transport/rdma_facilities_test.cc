// Flow control, link health and rendezvous transfers between two processes
// over the RDMA transports on the software verbs device: this process on
// 127.0.0.1 and qx_test_peer's echo on 127.0.0.2.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/temp_dir.h"
#include "common/testing/wait_until.h"
#include "network/transport/connection.h"
#include "network/transport/rdma_internal.h"
#include "network/transport/testing/conn_record.h"
#include "network/transport/testing/posix_peer.h"
#include "network/transport/testing/raw_peer.h"
#include "network/transport/testing/rdma_peer.h"
#include "network/transport/transport.h"

namespace zelbo::tolm::network::transport {
namespace {

using common::test::WaitUntil;

int WaitScale() {
  const char* s = std::getenv("QN_TEST_WAIT_SCALE");
  int n = s != nullptr ? std::atoi(s) : 1;
  return n > 0 ? n : 1;
}

// The echo peer of one RDMA transport, its fabric and this side's device.
class EchoPeer {
 public:
  explicit EchoPeer(int transport) : transport_(transport) {
    dir_ = zelbo::tolm::test::MakeTempDir("qx-fac");
    ::mkdir((dir_ + "/fabric").c_str(), 0700);
  }
  ~EchoPeer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    qx_peer::StopRdmaFabric();
    qx_peer::SetPeerTransport(kQxTransportPosix);
    qx_install_transport(transport_, nullptr);
    zelbo::tolm::test::RemoveTempDir(dir_);
  }
  bool Start(const std::vector<std::string>& extra = {}) {
    const bool rdma = transport_ != kQxTransportPosix;
    if (rdma && qx_peer::StartRdmaFabric("127.0.0.1", dir_ + "/fabric", IBV_MTU_4096) != 0) {
      return false;
    }
    qx_peer::SetPeerTransport(transport_);
    port_ = test::PickFreePort("127.0.0.2");
    std::vector<std::string> args = {
        "--role",    "echo",        "--local",
        "127.0.0.2", "--port",      std::to_string(port_),
        "--seconds", "120",         "--workers",
        "1",         "--transport", !rdma ? "posix" : transport_ == kQxTransportRc ? "rc" : "xrc"};
    if (rdma) {
      args.insert(args.end(), {"--fabric", dir_ + "/fabric"});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = qx_peer::SpawnTestPeer(QX_TEST_PEER_BIN, args, dir_ + "/peer.out");
    return pid_ > 0 && WaitUntil([&] { return Out().find("listening") != std::string::npos; },
                                 std::chrono::seconds(20 * WaitScale()));
  }
  std::string Out() const { return qx_peer::ReadFileText(dir_ + "/peer.out"); }
  uint16_t port() const { return port_; }
  qx_peer::PingParams Params(uint64_t count, uint32_t size, int in_flight) const {
    qx_peer::PingParams p;
    p.count = count;
    p.size = size;
    p.in_flight = in_flight;
    p.seconds = 60 * WaitScale();
    return p;
  }

 private:
  int transport_;
  std::string dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

void Report(const qx_peer::PingResult& r) {
  std::printf("sent=%lu received=%lu returned=%lu limited=%lu tx_errors=%lu %.1f s\n",
              static_cast<unsigned long>(r.sent), static_cast<unsigned long>(r.received),
              static_cast<unsigned long>(r.returned), static_cast<unsigned long>(r.limited),
              static_cast<unsigned long>(r.errors), r.seconds);
}

// The count of the peer's first "released N held" line, or -1.
int FirstRelease(const std::string& out) {
  const size_t at = out.find("released ");
  return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 9);
}

// The peer's worker keeps the first 300 messages it echoes, more than its
// domain's depth of 256, until none came for 1.5 s: once it holds 256 it
// turns Red, tells this side so in an FC_SYNC, and this side's sends to it
// are refused (-1748) until it gives them back and says Green again. How
// many of the 300 it holds by then depends on how many were on the way when
// the FC_SYNC came, never fewer than the depth, however slowly they came.
// Every message still arrives.
TEST(QxRdmaFacilities, AWorkerThatHoldsItsMessagesLimitsThePeerUntilItGivesThemBack) {
  EchoPeer p(kQxTransportXrc);
  ASSERT_TRUE(p.Start({"--hold", "300", "--hold-ms", "1500"})) << p.Out();
  qx_peer::PingResult r;
  ASSERT_EQ(qx_peer::RunPosixPing("127.0.0.1", "127.0.0.2", p.port(), p.Params(1000, 4096, 64), &r), 0) << p.Out();
  Report(r);
  EXPECT_GT(r.limited, 0u) << p.Out();
  EXPECT_EQ(r.received, 1000u) << p.Out();
  EXPECT_EQ(r.errors, 0u);
  const int held = FirstRelease(p.Out());
  EXPECT_GE(held, 256) << p.Out();
  EXPECT_LE(held, 300) << p.Out();
  qx_peer::StopPosixPing(r.conn);
}

// Descriptors this side's RC channels of `conn` own, in all.
uint64_t ReceivePool(uint64_t conn) {
  qx_ctx* ctx = get_qx_ctx();
  qx_ep* ep = ctx != nullptr ? qx_ep_lookup(ctx, conn) : nullptr;
  uint64_t all = 0;
  if (ep == nullptr) {
    return 0;
  }
  QxSpinGuard lock(ep->ch_lock);
  for (qx_channel* c = ep->ch_head; c != nullptr; c = c->ep_next) {
    rx_info info;
    if (c->kind == 2 && c->transport->ops->query_channel(ctx, 4, c, &info) == 0) {
      all += qx_rdma_owned(&info);
    }
  }
  return all;
}

uint64_t g_pool_at_start = 0;
void RecordPool(uint64_t conn) { g_pool_at_start = ReceivePool(conn); }

// Each 64 KiB message and its echo go by rendezvous: the receiver keeps
// the RTS's request while it reads the data, then gives it back. After
// 4,000 both ways (each channel's receive queue of 768 used over five times)
// this side's receive queues own what they owned at the start. (20,000 took
// over the minute on two loaded cores: 1.3 GB each way through the software
// device.)
constexpr uint64_t kRendezvousCount = 4000;

TEST(QxRdmaFacilities, RendezvousRequestsComeBackAndTheReceivePoolKeepsItsSize) {
  EchoPeer p(kQxTransportRc);
  ASSERT_TRUE(p.Start()) << p.Out();
  qx_peer::PingParams params = p.Params(kRendezvousCount, 64 << 10, 16);
  params.after_available = &RecordPool;
  qx_peer::PingResult r;
  ASSERT_EQ(qx_peer::RunPosixPing("127.0.0.1", "127.0.0.2", p.port(), params, &r), 0) << p.Out();
  Report(r);
  EXPECT_EQ(r.received, kRendezvousCount) << p.Out();
  EXPECT_EQ(r.returned, kRendezvousCount);
  EXPECT_EQ(r.errors, 0u);
  ASSERT_GT(g_pool_at_start, 0u);
  std::printf("receive pool: %lu at the start, %lu after\n", static_cast<unsigned long>(g_pool_at_start),
              static_cast<unsigned long>(ReceivePool(r.conn)));
  EXPECT_EQ(ReceivePool(r.conn), g_pool_at_start);
  qx_peer::StopPosixPing(r.conn);
}

// A control peer that puts the peer's accepted endpoint in error (over
// XRC a channel handshake cut short, over kernel TCP a handshake naming no
// device); the peer's health checks close it in the next second, which this
// side reads as the end of the control stream.
TEST(QxRdmaFacilities, HealthClosesAnAcceptedEndpointInError) {
  struct Case {
    const char* name;
    int transport;
  };
  for (const Case& c : {Case{"kernel tcp", kQxTransportPosix}, Case{"xrc", kQxTransportXrc}}) {
    SCOPED_TRACE(c.name);
    EchoPeer p(c.transport);
    ASSERT_TRUE(p.Start()) << p.Out();
    // "listening" comes as the listener is handed to the connection thread.
    std::unique_ptr<test::RawPeer> peer;
    WaitUntil([&] { return (peer = test::RawPeer::Connect("127.0.0.2", p.port())) != nullptr; },
              std::chrono::seconds(5 * WaitScale()));
    ASSERT_NE(peer, nullptr) << p.Out();
    test::LbFields f;
    f.mask = static_cast<uint16_t>(1u << c.transport);
    f.type = static_cast<uint8_t>(c.transport);
    if (c.transport == kQxTransportXrc) {
      ASSERT_TRUE(peer->Write(test::LbMsg(f)));
      ASSERT_EQ(test::MsgType(peer->ReadMessage()), kQxMsgLb);
      // Kind 0, the XRC data channel: a handshake of 2 bytes.
      ASSERT_TRUE(peer->Write(test::ChannelMsg(2, 0, 0, test::Bytes(2, 0x11))));
    } else {
      f.devices = 0;
      ASSERT_TRUE(peer->Write(test::LbMsg(f)));
    }
    const auto t0 = std::chrono::steady_clock::now();
    // The endpoint in error answers nothing more; the close comes as EOF.
    EXPECT_TRUE(peer->WaitClosed(std::chrono::seconds(5 * WaitScale()))) << p.Out();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(s, 3.0 * WaitScale());
    EXPECT_NE(p.Out().find("has been in error state for 1s"), std::string::npos) << p.Out();
  }
}

}  // namespace
}  // namespace zelbo::tolm::network::transport
