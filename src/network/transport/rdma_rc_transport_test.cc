// The RC transport: what a send refuses before posting and how post
// failures read, the address vector of a peer, the worker of a received
// immediate, channel creation without its receive record; and, between two
// processes on the software verbs device (control from 127.0.0.1 to an echo
// peer on 127.0.0.2), the ping-pong, the handshake's MTU, a queue pair
// forced to ERROR and a message that goes by rendezvous.
#include "network/transport/rdma_rc_transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/temp_dir.h"
#include "common/testing/wait_until.h"
#include "network/transport/connection.h"
#include "network/transport/door.h"
#include "network/transport/posix_tcp_transport.h"
#include "network/transport/rdma_xrc_transport.h"
#include "network/transport/rndv.h"
#include "network/transport/softverbs/softverbs.h"
#include "network/transport/testing/net_log_lines.h"
#include "network/transport/testing/posix_peer.h"
#include "network/transport/testing/raw_peer.h"
#include "network/transport/testing/rdma_ctx.h"
#include "network/transport/testing/rdma_peer.h"

namespace zelbo::tolm::network::transport {
namespace rdma_rc_test {

using common::test::WaitUntil;

// ---- One process: a context of the RDMA base's tests ----

class QxRdmaRc : public ::testing::Test {};

// A context with two workers and an opened RC device; worker 0 has its
// scratch space and `ch` is a connected channel on the device.
struct UnitEnv {
  UnitEnv() {
    softverbs::SoftDeviceParams p;
    p.name = "soft0";
    p.gids = {softverbs::SoftGidOfIpv4("127.0.0.1")};
    sv_.AddDevice(p);
    test::RdmaCtxOptions o;
    o.workers = 2;
    rc_ = std::make_unique<test::RdmaCtx>(o);
    opened = rc_->OpenRc(0);
    ctx()->workers[0].priv[kQxTransportRc] = &scratch_;
    ch_.ctx = ctx();
    ch_.device = 0;
    ch_.state.store(kQxChStateConnected);
    ch_.ep = &ep_;
  }
  ~UnitEnv() { ctx()->workers[0].priv[kQxTransportRc] = nullptr; }
  qx_ctx* ctx() { return rc_->ctx(); }
  // Registers [p, p + len) with the RC device.
  void Register(void* p, uint64_t len) {
    int id = rc_->AddMr(p, len, 0);
    ASSERT_GE(id, 0);
    ASSERT_EQ(rdma_reg_mr(ctx(), &ctx()->mrs[id], kQxTransportRc), 0);
  }

  int opened = -1;
  softverbs::SoftVerbs sv_;
  std::unique_ptr<test::RdmaCtx> rc_;
  test::NetLogLines lines_;
  qx_temp_buf_t scratch_{};
  qx_ep ep_;
  qx_rc_channel ch_;
};

TEST_F(QxRdmaRc, SendRefusesWhatTheFrameCannotCarryBeforePosting) {
  UnitEnv u;
  ASSERT_EQ(u.opened, 0);
  std::vector<uint8_t> mem(64 * 1024);
  u.Register(mem.data(), mem.size());
  qx_tx_desc desc{};
  Mode mode{};
  struct Case {
    uint32_t hdr_len;
    int iovs;
    int want;
  };
  // The header slot is 128 bytes (meta block 256); the queue pair is
  // missing, so a frame that passes every check fails as EINVAL would.
  const Case cases[] = {
      {0, 1, kQxErrNotInit},  {6, 1, kQxErrNotInit},  {130, 1, kQxErrNotInit}, {132, 1, kQxErrNotInit},
      {16, 7, kQxErrSendSge}, {16, 1, kQxErrNotInit}, {128, 6, kQxErrNotInit},
  };
  for (const Case& c : cases) {
    std::vector<iovec> iov(static_cast<size_t>(c.iovs));
    iov[0] = iovec{mem.data(), c.hdr_len};
    for (int i = 1; i < c.iovs; ++i) {
      iov[static_cast<size_t>(i)] = iovec{mem.data() + 4096 * i, 100};
    }
    BufVectorT bufs{iov.data(), c.iovs};
    EXPECT_EQ(qx_rdma_rc_post_send(u.ctx(), &u.ctx()->workers[0], &u.ch_, &desc, &bufs, &mode), c.want)
        << "header " << c.hdr_len << " entries " << c.iovs;
  }
  EXPECT_EQ(u.lines_.Count("exceed max_send_sge"), 1);
  EXPECT_EQ(u.lines_.Count("cannot be sent"), 4);
  // A worker that never started has no scratch space.
  iovec one{mem.data(), 16};
  BufVectorT bufs{&one, 1};
  EXPECT_EQ(qx_rdma_rc_post_send(u.ctx(), &u.ctx()->workers[1], &u.ch_, &desc, &bufs, &mode), kQxErrWorkerNotInit);
  EXPECT_EQ(u.lines_.Count("rc worker is not initialized."), 1);
}

TEST_F(QxRdmaRc, PostFailuresReadAsTheTransportCodes) {
  const std::pair<int, int> cases[] = {{EINVAL, -1741}, {EOPNOTSUPP, -1734}, {ENOMEM, -1742},
                                       {EAGAIN, -1743}, {EIO, -1743},        {EPERM, -1743}};
  for (auto [err, code] : cases) {
    EXPECT_EQ(qx_rdma_post_send_code(err), code) << err;
  }
}

// The device refuses the post with each errno in turn: the send returns
// that errno's code; once the fault is spent the device's own refusal of a
// queue pair not yet ready to send (EINVAL) reads the same way.
TEST_F(QxRdmaRc, APostTheDeviceRefusesReturnsTheCodeOfItsErrno) {
  UnitEnv u;
  ASSERT_EQ(u.opened, 0);
  std::vector<uint8_t> mem(64 * 1024);
  u.Register(mem.data(), mem.size());
  qx_rdma_dev* dev = u.rc_->rc(0);
  ibv_cq* cq = qxv().create_cq(dev->ib_ctx, 64, nullptr, nullptr, 0);
  ASSERT_NE(cq, nullptr);
  ibv_qp_cap cap{};
  cap.max_send_wr = 16;
  cap.max_recv_wr = 16;
  cap.max_send_sge = u.ctx()->max_send_sge;
  cap.max_recv_sge = 1;
  ibv_qp* qp = test::NewRcQp(dev->ib_ctx, dev->pd, cq, cap);
  ASSERT_NE(qp, nullptr);
  u.ch_.qp = qp;
  iovec one{mem.data(), 16};
  BufVectorT bufs{&one, 1};
  qx_tx_desc desc{};
  Mode mode{};
  const std::pair<int, int> cases[] = {
      {EINVAL, -1741}, {EOPNOTSUPP, -1734}, {ENOMEM, -1742}, {EAGAIN, -1743}, {EIO, -1743},
  };
  for (auto [err, code] : cases) {
    u.sv_.FailPostSend(err, 1);
    EXPECT_EQ(qx_rdma_rc_post_send(u.ctx(), &u.ctx()->workers[0], &u.ch_, &desc, &bufs, &mode), code) << err;
    EXPECT_EQ(u.lines_.Count("ret " + std::to_string(err) + ", errno " + std::to_string(err) + "."), 1) << err;
  }
  EXPECT_EQ(u.lines_.Count("SQ is full when post send failed"), 1);
  EXPECT_EQ(qx_rdma_rc_post_send(u.ctx(), &u.ctx()->workers[0], &u.ch_, &desc, &bufs, &mode), kQxErrNotInit);
  EXPECT_EQ(u.lines_.Count("post send failed, QP"), 6);
  u.ch_.qp = nullptr;
  EXPECT_EQ(qxv().destroy_qp(qp), 0);
  EXPECT_EQ(qxv().destroy_cq(cq), 0);
}

// A sparse area whose entry crosses a 4 GiB boundary of an on-demand region.
TEST_F(QxRdmaRc, AnEntryAcrossA4GiBBoundaryOverflowsTheSendEntries) {
  UnitEnv u;
  ASSERT_EQ(u.opened, 0);
  constexpr uint64_t kSeg = uint64_t{1} << 32;
  void* area = ::mmap(nullptr, 3 * kSeg, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (area == MAP_FAILED) {
    GTEST_SKIP() << "no 12 GiB sparse mapping (MAP_NORESERVE) on this host";
  }
  uint64_t base = ((reinterpret_cast<uint64_t>(area) + kSeg - 1) & ~(kSeg - 1)) + 4096;
  int id = u.rc_->AddMr(reinterpret_cast<void*>(base), kSeg + 8192, kQxMrBuffer | kQxMrOnDemand);
  qx_mr* mr = &u.ctx()->mrs[id];
  ASSERT_EQ(rdma_reg_mr(u.ctx(), mr, kQxTransportRc), 0);  // nothing registered up front
  for (uint32_t seg = 0; seg < 2; ++seg) {
    mr->sub_mr_id = seg;
    ASSERT_EQ(rdma_reg_mr(u.ctx(), mr, kQxTransportRc), 0);
  }
  uint64_t boundary = (base & ~(kSeg - 1)) + kSeg;
  std::vector<iovec> iov(u.ctx()->max_send_sge);
  for (size_t i = 0; i < iov.size(); ++i) {
    iov[i] = iovec{reinterpret_cast<void*>(base + 4096 * i), 64};
  }
  iov.back() = iovec{reinterpret_cast<void*>(boundary - 100), 200};
  BufVectorT bufs{iov.data(), static_cast<int>(iov.size())};
  qx_tx_desc desc{};
  Mode mode{};
  EXPECT_EQ(qx_rdma_rc_post_send(u.ctx(), &u.ctx()->workers[0], &u.ch_, &desc, &bufs, &mode), kQxErrSendSge);
  EXPECT_EQ(u.lines_.Count("sge_num 7 exceed max_send_sge 6"), 1);
  rdma_dereg_mr(u.ctx(), mr, kQxTransportRc);
  ::munmap(area, 3 * kSeg);
}

TEST_F(QxRdmaRc, APeerWithoutInterfaceBytesInItsGidIsReachedByLidOnly) {
  UnitEnv u;
  ASSERT_EQ(u.opened, 0);
  struct Case {
    const char* gid;
    uint8_t priority;
    bool global;
    uint8_t traffic_class;
  };
  const Case cases[] = {
      {"::ffff:127.0.0.2", 0, true, 96},
      {"::ffff:127.0.0.2", 1, true, 128},
      {"fe80::1", 0, true, 96},
      {"7f00:2::", 0, false, 0},  // bytes 8-15 zero
      {"::", 1, false, 0},
  };
  qx_rdma_dev* dev = u.rc_->rc(0);
  for (const Case& c : cases) {
    qx_rdma_conn_data remote;
    remote.lid = 0x1234;
    ASSERT_EQ(inet_pton(AF_INET6, c.gid, remote.gid), 1);
    u.ctx()->domains[0].priority = c.priority;
    ibv_ah_attr ah{};
    qx_rdma_fill_ah(u.ctx(), dev, 0, remote, &ah);
    EXPECT_EQ(ah.dlid, 0x1234);
    EXPECT_EQ(ah.port_num, dev->ib_port);
    EXPECT_EQ(ah.is_global != 0, c.global) << c.gid;
    if (c.global) {
      EXPECT_EQ(std::memcmp(ah.grh.dgid.raw, remote.gid, 16), 0);
      EXPECT_EQ(ah.grh.hop_limit, 5);
      EXPECT_EQ(ah.grh.traffic_class, c.traffic_class) << c.gid;
      EXPECT_EQ(ah.grh.sgid_index, dev->gid_idx);
    }
  }
}

TEST_F(QxRdmaRc, AnImmediateNamingAWorkerBeyondTheCountLandsOnWorkerZero) {
  UnitEnv u;
  ASSERT_EQ(u.opened, 0);
  // Two workers here.
  const std::pair<uint16_t, uint16_t> cases[] = {{0, 0}, {1, 1}, {2, 0}, {31, 0}, {255, 0}};
  for (auto [named, lands] : cases) {
    uint32_t imm = htonl(qx_rdma_imm_encode(3, 16, named));
    EXPECT_EQ(qx_rdma_rc_rx_worker(u.ctx(), imm), lands) << named;
  }
}

// Every payload shorter than the connection data the sender writes is
// refused before a byte of it is read: no connection data taken, the
// channel left in init. Messages 3 and 4 carry nothing and take any length.
TEST_F(QxRdmaRc, EveryHandshakePayloadShorterThanTheConnectionDataIsRefusedUnread) {
  UnitEnv u;
  ASSERT_EQ(u.opened, 0);
  u.ch_.state.store(kQxChStateInit);
  const std::vector<uint8_t> payload(kQxRcNegoLen, 0x5a);
  for (size_t len = 0; len < kQxRcNegoLen; ++len) {
    EXPECT_EQ(qx_rdma_rc_process_msg(u.ctx(), 2, const_cast<uint8_t*>(payload.data()), len, &u.ch_), kQxErrNotInit)
        << len;
  }
  EXPECT_EQ(u.ch_.state.load(), kQxChStateInit);
  const qx_rdma_conn_data zero{};
  EXPECT_EQ(std::memcmp(&u.ch_.remote, &zero, sizeof(zero)), 0);
  EXPECT_EQ(u.lines_.Count("recv init nego msg of 0 bytes, expected 48."), 1);
  EXPECT_EQ(u.lines_.Count("recv init nego msg of 47 bytes, expected 48."), 1);
  // The whole payload passes the bound (the channel, without a queue pair,
  // then ignores it).
  EXPECT_EQ(qx_rdma_rc_process_msg(u.ctx(), 2, const_cast<uint8_t*>(payload.data()), kQxRcNegoLen, &u.ch_), 0);
  EXPECT_EQ(u.lines_.Count("recv init nego msg, but channel is not in INIT"), 1);
  EXPECT_EQ(qx_rdma_rc_process_msg(u.ctx(), 3, nullptr, 0, &u.ch_), 0);
  EXPECT_EQ(u.ch_.state.load(), kQxChStateInit);
  EXPECT_EQ(qx_rdma_rc_process_msg(u.ctx(), 4, nullptr, 0, &u.ch_), 0);
  EXPECT_NE(u.ch_.flags.load() & kQxChNoNego, 0u);
}

rx_info* NoRxInfo() { return nullptr; }

TEST_F(QxRdmaRc, AChannelWithoutItsReceiveRecordLeavesTheEndpointAndTheRegistry) {
  UnitEnv u;
  ASSERT_EQ(u.opened, 0);
  u.ep_.ch_reg = qx_gen_table_create(kQxChRegistrySize);
  ASSERT_NE(u.ep_.ch_reg, nullptr);
  u.ctx()->transports[kQxTransportRc] = &u.ctx()->transport_rec[kQxTransportRc];
  qx_rdma_rc_set_rx_alloc(&NoRxInfo);
  EXPECT_EQ(qx_rdma_rc_create_channel(u.ctx(), &u.ctx()->devices[0], &u.ep_, 0, 0), nullptr);
  qx_rdma_rc_set_rx_alloc(nullptr);
  {
    QxSpinGuard lock(u.ep_.ch_lock);
    EXPECT_EQ(u.ep_.channel_num, 0u);
    EXPECT_EQ(u.ep_.ch_head, nullptr);
  }
  EXPECT_EQ(u.ep_.ch_reg->live.load(), 0u);
  EXPECT_EQ(u.lines_.Count("Failed to allocate rx info of channel"), 1);
  // A slot without an RC device makes no channel either.
  qx_rdma_slot_of(&u.ctx()->devices[0])->rc_dev = nullptr;
  EXPECT_EQ(qx_rdma_rc_create_channel(u.ctx(), &u.ctx()->devices[0], &u.ep_, 0, 0), nullptr);
  EXPECT_EQ(u.lines_.Count("rc dev not initialized."), 1);
  qx_rdma_slot_of(&u.ctx()->devices[0])->rc_dev = u.rc_->rc(0);
  u.ctx()->transports[kQxTransportRc] = nullptr;
  qx_gen_table_destroy(u.ep_.ch_reg);
  u.ep_.ch_reg = nullptr;
}

// ---- Two processes ----

int WaitScale() {
  const char* s = std::getenv("QN_TEST_WAIT_SCALE");
  int n = s != nullptr ? std::atoi(s) : 1;
  return n > 0 ? n : 1;
}

// This process on 127.0.0.1 (active MTU 4096) and an RC echo peer on
// 127.0.0.2 with the MTU given, meeting through a socket directory.
struct PeerEnv {
  PeerEnv() {
    dir_ = zelbo::tolm::test::MakeTempDir("qx-rc");
    ::mkdir((dir_ + "/fabric").c_str(), 0700);
  }
  ~PeerEnv() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    qx_peer::StopRdmaFabric();
    qx_peer::SetPeerTransport(kQxTransportPosix);
    qx_install_transport(kQxTransportRc, nullptr);
    zelbo::tolm::test::RemoveTempDir(dir_);
  }
  std::string Out() const { return qx_peer::ReadFileText(dir_ + "/peer.out"); }
  // The peer is listening and this side's device is up: true.
  bool StartPeer(int peer_mtu, const std::vector<std::string>& extra = {}) {
    if (qx_peer::StartRdmaFabric("127.0.0.1", dir_ + "/fabric", IBV_MTU_4096) != 0) {
      return false;
    }
    qx_peer::SetPeerTransport(kQxTransportRc);
    for (int tries = 0; tries < 5; ++tries) {
      port_ = test::PickFreePort("127.0.0.2");
      std::vector<std::string> args = {"--role",      "echo",
                                       "--local",     "127.0.0.2",
                                       "--port",      std::to_string(port_),
                                       "--seconds",   "120",
                                       "--workers",   "2",
                                       "--transport", "rc",
                                       "--fabric",    dir_ + "/fabric",
                                       "--mtu",       std::to_string(peer_mtu)};
      args.insert(args.end(), extra.begin(), extra.end());
      pid_ = qx_peer::SpawnTestPeer(QX_TEST_PEER_BIN, args, dir_ + "/peer.out");
      if (pid_ < 0) {
        return false;
      }
      if (WaitUntil([&] { return Out().find("listening") != std::string::npos; },
                    std::chrono::seconds(20 * WaitScale()))) {
        return true;
      }
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    return false;
  }
  // This side's RC channels of the connection.
  static std::vector<qx_rc_channel*> Channels(uint64_t conn) {
    std::vector<qx_rc_channel*> out;
    qx_ep* ep = qx_ep_lookup(get_qx_ctx(), conn);
    if (ep == nullptr) {
      return out;
    }
    QxSpinGuard lock(ep->ch_lock);
    for (qx_channel* c = ep->ch_head; c != nullptr; c = c->ep_next) {
      if (c->kind == 2) {
        out.push_back(static_cast<qx_rc_channel*>(c));
      }
    }
    return out;
  }
  // Polls worker 0 (its polls end grace periods) until `pred` or the limit.
  template <typename Pred>
  static bool PollUntil(Pred pred, int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds * WaitScale());
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) {
        return true;
      }
      PollCompletion(0, 1, 0, 64);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return pred();
  }
  qx_peer::PingParams Params(uint64_t count, uint32_t size) const {
    qx_peer::PingParams p;
    p.count = count;
    p.size = size;
    p.in_flight = 16;
    // Half the case's own time limit: a ping that stalls fails here, with
    // its counts and the peer's log, instead of running into the limit.
    p.seconds = 60 * WaitScale();
    return p;
  }
  // The peer up, then `count` pings of 4096 bytes, every one answered.
  void PingPeer(uint64_t count, qx_peer::PingResult* r) {
    ASSERT_TRUE(StartPeer(IBV_MTU_4096)) << Out();
    ASSERT_EQ(qx_peer::RunPosixPing("127.0.0.1", "127.0.0.2", port_, Params(count, 4096), r), 0) << Out();
    ASSERT_EQ(r->received, count);
  }
  static void Report(const qx_peer::PingResult& r) {
    std::printf("sent=%lu received=%lu returned=%lu tx_errors=%lu\n", static_cast<unsigned long>(r.sent),
                static_cast<unsigned long>(r.received), static_cast<unsigned long>(r.returned),
                static_cast<unsigned long>(r.errors));
  }

  std::string dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// The channel address ("0x...") that follows `before` in the peer's log
// on the line that has `after` right behind it, or "".
std::string PeerChannel(const std::string& out, const std::string& before, const std::string& after) {
  for (size_t at = out.find(before); at != std::string::npos; at = out.find(before, at + 1)) {
    size_t start = at + before.size();
    size_t end = out.find(' ', start);
    if (end != std::string::npos && out.compare(end + 1, after.size(), after) == 0) {
      return out.substr(start, end - start);
    }
  }
  return "";
}

// The queue pair numbers the peer logged for its channel `ch`, in order.
std::vector<uint32_t> PeerQpns(const std::string& out, const std::string& ch) {
  std::vector<uint32_t> qpns;
  const std::string key = "ch " + ch + " create rc qp ";
  for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1)) {
    size_t q = out.find(" qpn ", at + key.size());
    if (q != std::string::npos) {
      qpns.push_back(static_cast<uint32_t>(std::strtoul(out.c_str() + q + 5, nullptr, 10)));
    }
  }
  return qpns;
}

std::vector<uint32_t> g_mtus;
void RecordMtus(uint64_t conn) {
  g_mtus.clear();
  qx_ep* ep = qx_ep_lookup(get_qx_ctx(), conn);
  if (ep == nullptr) {
    return;
  }
  QxSpinGuard lock(ep->ch_lock);
  for (qx_channel* c = ep->ch_head; c != nullptr; c = c->ep_next) {
    g_mtus.push_back(static_cast<qx_rc_channel*>(c)->mtu);
  }
}

// A control peer that cuts its handshake short over the control socket:
// nothing behind its message is read as connection data and the endpoint
// goes to error (no answer, not even to a keepalive); the whole 48 bytes
// are answered.
TEST_F(QxRdmaRc, AHandshakeShorterThanItsConnectionDataNeverConnectsTheChannel) {
  test::NetLogLines lines;
  qx_peer::LocalRdmaEcho echo;
  ASSERT_TRUE(echo.Start("127.0.0.1", kQxTransportRc));
  std::vector<test::Bytes> payloads;
  for (size_t len : {0, 44, 47, 48}) {
    payloads.emplace_back(len, 0x11);
  }
  // Channel 0 of kind 2 is the accepted side's RC channel.
  const std::map<size_t, std::vector<uint32_t>> answered = {{kQxRcNegoLen, {2, kQxMsgKeepalive}}};
  EXPECT_EQ(echo.Answers(2, payloads, kQxRcNegoLen, WaitScale()), answered);
  echo.Stop();
  EXPECT_EQ(lines.Count("recv init nego msg of 47 bytes, expected 48."), 1);
}

TEST_F(QxRdmaRc, TwoProcessPingPong) {
  PeerEnv p;
  ASSERT_TRUE(p.StartPeer(IBV_MTU_1024)) << p.Out();
  qx_peer::PingParams params = p.Params(10000, 4096);
  params.after_available = &RecordMtus;
  qx_peer::PingResult r;
  ASSERT_EQ(qx_peer::RunPosixPing("127.0.0.1", "127.0.0.2", p.port_, params, &r), 0) << p.Out();
  PeerEnv::Report(r);
  EXPECT_EQ(r.sent, 10000u);
  EXPECT_EQ(r.done, 10000u);
  EXPECT_EQ(r.received, 10000u) << p.Out();
  EXPECT_EQ(r.returned, 10000u);
  EXPECT_EQ(r.errors, 0u);
  // This side took the peer's 1024 (its queue pair was moved to RTR with
  // it); the peer logs its own choice.
  ASSERT_FALSE(g_mtus.empty());
  for (uint32_t m : g_mtus) {
    EXPECT_EQ(m, static_cast<uint32_t>(IBV_MTU_1024));
  }
  EXPECT_NE(p.Out().find("mtu 3."), std::string::npos) << p.Out();
  // Closing destroys every channel: its id reads 255 at once (worker 0
  // does not poll here, so nothing is freed yet), and the drain frees it
  // instead of restarting it.
  std::vector<qx_rc_channel*> chs = PeerEnv::Channels(r.conn);
  ASSERT_FALSE(chs.empty());
  test::NetLogLines lines;
  CloseConnection(r.conn);
  for (qx_rc_channel* ch : chs) {
    EXPECT_EQ(ch->id, kQxChIdDestroyed);
    EXPECT_NE(ch->flags.load() & kQxChDestroying, 0u);
  }
  EXPECT_TRUE(
      PeerEnv::PollUntil([&] { return lines.Count("totally free rc channel") == static_cast<int>(chs.size()); }, 10));
  EXPECT_EQ(lines.Count("change state from closed to init"), 0);
  qx_peer::StopPosixPing(r.conn);
}

TEST_F(QxRdmaRc, AQueuePairInErrorTakesBothSidesThroughDrainAndRestart) {
  PeerEnv p;
  ASSERT_TRUE(p.StartPeer(IBV_MTU_4096)) << p.Out();
  test::NetLogLines lines;
  qx_peer::PingResult r;
  ASSERT_EQ(qx_peer::RunPosixPing("127.0.0.1", "127.0.0.2", p.port_, p.Params(200, 4096), &r), 0) << p.Out();
  EXPECT_EQ(r.received, 200u);
  std::vector<qx_rc_channel*> chs = PeerEnv::Channels(r.conn);
  ASSERT_FALSE(chs.empty());
  qx_rc_channel* ch = chs[0];
  ibv_qp* old_qp = ch->qp;
  ASSERT_NE(old_qp, nullptr);
  uint32_t old_qpn = old_qp->qp_num;
  uint32_t old_remote_qpn = ch->remote.qpn;
  softverbs::SoftVerbs::current()->ForceQpError(old_qp);
  EXPECT_TRUE(PeerEnv::PollUntil([&] { return lines.Count("recv qp error event, need to reset QP") > 0; }, 10));
  EXPECT_TRUE(PeerEnv::PollUntil(
      [&] {
        return lines.Count("totally free rc channel") == 0 && ch->state.load() == kQxChStateConnected &&
               lines.Count("change state from closed to init") > 0;
      },
      20))
      << "state " << static_cast<int>(ch->state.load());
  ASSERT_NE(ch->qp, nullptr);
  EXPECT_NE(ch->qp->qp_num, old_qpn);
  // The peer was told and went through its own disconnect, drain and
  // restart on a new queue pair, which this side's channel now names.
  EXPECT_TRUE(WaitUntil([&] { return p.Out().find("recv reset msg") != std::string::npos; },
                        std::chrono::seconds(10 * WaitScale())))
      << p.Out();
  std::string peer_ch = PeerChannel(p.Out(), "channel ", "recv reset msg");
  ASSERT_FALSE(peer_ch.empty()) << p.Out();
  const std::string steps[] = {"connected to disconnected", "disconnected to closed", "closed to init",
                               "init to connected"};
  EXPECT_TRUE(WaitUntil(
      [&] {
        std::string out = p.Out();
        size_t at = out.find("channel " + peer_ch + " recv reset msg");
        for (const std::string& step : steps) {
          at = at == std::string::npos ? at : out.find("channel " + peer_ch + " change state from " + step, at);
        }
        return at != std::string::npos;
      },
      std::chrono::seconds(10 * WaitScale())))
      << p.Out();
  std::vector<uint32_t> peer_qpns = PeerQpns(p.Out(), peer_ch);
  ASSERT_EQ(peer_qpns.size(), 2u) << p.Out();
  EXPECT_NE(peer_qpns[0], peer_qpns[1]);
  EXPECT_EQ(old_remote_qpn, peer_qpns[0]);
  EXPECT_EQ(ch->remote.qpn, peer_qpns[1]);
  qx_peer::StopPosixPing(r.conn);
}

// The peer's first queue pair fails its move to INIT, so that channel has
// no queue pair when this side's handshake comes and the peer ignores it;
// this side sends the same handshake again on its tick until the peer,
// rebuilt by its own tick, answers.
TEST_F(QxRdmaRc, TheClientRepeatsItsHandshakeUntilAnswered) {
  PeerEnv p;
  ASSERT_TRUE(p.StartPeer(IBV_MTU_4096, {"--fail-modify-qp", "1"})) << p.Out();
  test::NetLogLines lines;
  qx_peer::PingResult r;
  ASSERT_EQ(qx_peer::RunPosixPing("127.0.0.1", "127.0.0.2", p.port_, p.Params(100, 4096), &r), 0) << p.Out();
  EXPECT_EQ(r.received, 100u);
  EXPECT_EQ(r.errors, 0u);
  std::string out = p.Out();
  EXPECT_NE(out.find("Failed to init IBV QP"), std::string::npos) << out;
  std::string peer_ch = PeerChannel(out, "server channel ", "recv init nego msg, but channel is not in INIT");
  ASSERT_FALSE(peer_ch.empty()) << out;
  // The same channel took a later handshake and answered it.
  EXPECT_NE(out.find("channel " + peer_ch + " recv init nego msg\n"), std::string::npos) << out;
  EXPECT_EQ(PeerQpns(out, peer_ch).size(), 2u) << out;  // the first failed its move
  // This side built each queue pair once: it repeated the handshake, it did
  // not rebuild the channel.
  std::vector<qx_rc_channel*> chs = PeerEnv::Channels(r.conn);
  ASSERT_FALSE(chs.empty());
  EXPECT_EQ(lines.Count("create rc channel"), static_cast<int>(chs.size()));
  EXPECT_EQ(lines.Count("Failed to init IBV QP"), 0);
  for (qx_rc_channel* ch : chs) {
    EXPECT_EQ(ch->state.load(), kQxChStateConnected);
  }
  qx_peer::StopPosixPing(r.conn);
}

// The first move of this side's queue pair to INIT fails: the channel stays
// in init without a queue pair, and the tick builds it again after a second
// and sends the handshake then.
TEST_F(QxRdmaRc, AFailedBuildIsRetriedByTheTickAndTheHandshakeFollows) {
  PeerEnv p;
  ASSERT_TRUE(p.StartPeer(IBV_MTU_4096)) << p.Out();
  test::NetLogLines lines;
  softverbs::SoftVerbs::current()->FailModifyQp(EINVAL, 1);
  qx_peer::PingResult r;
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(qx_peer::RunPosixPing("127.0.0.1", "127.0.0.2", p.port_, p.Params(100, 4096), &r), 0) << p.Out();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
  EXPECT_EQ(r.received, 100u);
  EXPECT_EQ(r.errors, 0u);
  EXPECT_EQ(lines.Count("Failed to init IBV QP"), 1);
  EXPECT_EQ(lines.Count("create rc channel"), 1);
  qx_peer::StopPosixPing(r.conn);
}

// What the sender was told of this test's own send (user context 1): its
// status, or -1 before it is told.
std::atomic<int64_t> g_own_send_status{-1};
void RecordOwnSend(unsigned long, void* user_ctx, unsigned status) {
  if (reinterpret_cast<uintptr_t>(user_ctx) == 1) {
    g_own_send_status.store(status);
  }
}

// A send posted while the peer is stopped waits at it; then the peer dies.
// The device finds the peer gone (its retries run out: status 12), or this
// side's control connection sees it close first and the channel's reset
// flushes the send (status 5): either way the send's completion is read
// and its sender told the device failed it (not that its channel closed),
// and every channel of the peer is reset. The second row closes the control
// connection on this side before the kill, so the reset always comes first.
TEST_F(QxRdmaRc, AKilledPeersChannelsFailTheirSendsAndAreReset) {
  for (bool control_closes_first : {false, true}) {
    SCOPED_TRACE(control_closes_first ? "the control connection closes first" : "the peer is killed");
    PeerEnv p;
    qx_peer::PingResult r;
    ASSERT_NO_FATAL_FAILURE(p.PingPeer(100, &r));
    std::vector<qx_rc_channel*> chs = PeerEnv::Channels(r.conn);
    ASSERT_FALSE(chs.empty());
    // A message of this test's own, in registered memory.
    std::vector<uint8_t> mem(64 * 1024);
    ASSERT_GE(RegisterMem(mem.data(), mem.size(), kQxMrRawPart), 0);
    auto* meta = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(mem.data()) + 4095) & ~uintptr_t{4095});
    std::memset(meta, 0, 16);
    iovec iov[1] = {{meta, 16}};
    BufVectorT msg{iov, 1};
    Mode mode{0, 0, 0};
    g_own_send_status.store(-1);
    ASSERT_EQ(RegisterSendCallback(r.conn, &RecordOwnSend), 0);
    test::NetLogLines lines;
    // The device hands the send to the stopped peer and waits for its
    // answer; the peer dies meanwhile.
    ::kill(p.pid_, SIGSTOP);
    int st = 0;
    ASSERT_EQ(::waitpid(p.pid_, &st, WUNTRACED), p.pid_);  // stopped before the send
    ASSERT_TRUE(WIFSTOPPED(st));
    int sent = 0;
    ASSERT_EQ(SendMessage(r.conn, 0, &msg, 1, &mode, reinterpret_cast<void*>(uintptr_t{1}), &sent), 0);
    const int disconnects = static_cast<int>(chs.size());
    auto all_reset = [&] { return lines.Count("change state from connected to disconnected") >= disconnects; };
    if (control_closes_first) {
      // As a peer's close reads: the connection thread resets the
      // endpoint, and its channels, while the send still waits.
      qx_ep* ep = qx_ep_lookup(get_qx_ctx(), r.conn);
      ASSERT_NE(ep, nullptr);
      ASSERT_EQ(::shutdown(ep->fd, SHUT_RDWR), 0);
      // The channel's send queue left the worker before the peer's death
      // can complete anything on it.
      EXPECT_TRUE(PeerEnv::PollUntil(all_reset, 20));
      EXPECT_TRUE(PeerEnv::PollUntil([&] { return lines.Count("detach from tx worker") > 0; }, 20));
    } else {
      // Long enough for the send to be on its way first.
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
    ::kill(p.pid_, SIGKILL);
    ::waitpid(p.pid_, nullptr, 0);
    p.pid_ = -1;
    EXPECT_TRUE(PeerEnv::PollUntil([&] { return g_own_send_status.load() >= 0; }, 20));
    EXPECT_EQ(g_own_send_status.load(), kQxSendHwFailed) << [&] {
      std::string text;
      for (const test::NetLogLine& l : lines.Lines()) {
        if (l.text.find("tx_done") != std::string::npos || l.text.find("change state") != std::string::npos) {
          text += l.text;
        }
      }
      return text;
    }();
    EXPECT_TRUE(PeerEnv::PollUntil(all_reset, 20));
    qx_peer::StopPosixPing(r.conn);
  }
}

// The buffer memory goes while a worker still polls the channels: their
// receive records are the worker's until it lets go. Each channel is reset
// first (the peer is told), its record is freed once its drain saw every
// descriptor back, and the descriptors go with the memory: none returns to
// the shared pools, so the channel waits in init for memory to build on.
// (Freed at once under the worker, the record's ring went while the
// worker's refill read it: a ThreadSanitizer build reports the free.)
TEST_F(QxRdmaRc, BufferMemoryUnregisteredUnderAPollingWorkerResetsTheChannelsFirst) {
  PeerEnv p;
  qx_peer::PingResult r;
  ASSERT_NO_FATAL_FAILURE(p.PingPeer(200, &r));
  const int channels = static_cast<int>(PeerEnv::Channels(r.conn).size());
  ASSERT_GT(channels, 0);
  const int buffer = qx_peer::BufferRegionId();
  ASSERT_GE(buffer, 0);
  test::NetLogLines lines;
  qx_peer::PollingWorker worker;
  EXPECT_EQ(UnRegisterMem(buffer), 0);
  const bool rebuilt = WaitUntil(
      [&] {
        return lines.Count("descriptors go with their unregistered memory") >= channels &&
               lines.Count("rx wr pool is not enough") >= channels;
      },
      std::chrono::seconds(20 * WaitScale()));
  worker.Stop();
  EXPECT_TRUE(rebuilt) << "dropped " << lines.Count("descriptors go with their unregistered memory")
                       << ", short of descriptors " << lines.Count("rx wr pool is not enough");
  EXPECT_GE(lines.Count("change state from connected to disconnected"), channels);
  EXPECT_EQ(lines.Count("totally free rc channel"), 0);
  EXPECT_TRUE(WaitUntil([&] { return p.Out().find("recv reset msg") != std::string::npos; },
                        std::chrono::seconds(10 * WaitScale())))
      << p.Out();
  qx_peer::StopPosixPing(r.conn);
}

TEST_F(QxRdmaRc, ALargeMessageGoesByRendezvousAndArrivesIntact) {
  PeerEnv p;
  ASSERT_TRUE(p.StartPeer(IBV_MTU_4096)) << p.Out();
  qx_peer::PingResult r;
  qx_peer::PingParams params = p.Params(200, 64 * 1024);
  params.seconds = 20 * WaitScale();
  ASSERT_EQ(qx_peer::RunPosixPing("127.0.0.1", "127.0.0.2", p.port_, params, &r), 0) << p.Out();
  PeerEnv::Report(r);
  EXPECT_EQ(r.received, 200u) << p.Out();
  EXPECT_EQ(r.returned, 200u);
  EXPECT_EQ(r.errors, 0u);  // the pinger checks the echoed bytes
  EXPECT_GE(qx_rndv_worker_stats(0).send_rts, 200u);
  // The echoes came back by rendezvous too, and each was given back as it
  // arrived, mostly before its ATS had completed: all counted back.
  EXPECT_GE(qx_rndv_worker_stats(0).recv_rts, 200u);
  EXPECT_EQ(qx_peer::ReceiveCountsLeft(r.conn), "");
  qx_peer::StopPosixPing(r.conn);
}

// The server's binding finds no device here: the start fails with its code
// logged and leaves no context, and a kernel TCP start works after it.
TEST_F(QxRdmaRc, WithoutADeviceTheStartFailsAndLeavesNoContext) {
  ASSERT_EQ(&qxv(), &qxv_libibverbs());
  qx_install_transport_core();
  InitOptions o;
  o.worker_num = 1;
  o.domain_num = 1;
  o.domain[0] = {0, 0, 1, 256};
  o.ip_addr_num = 1;
  inet_pton(AF_INET, "127.0.0.1", o.ip_addr[0]);
  unsigned mask = kQxOptWorkerNum | kQxOptDomainNum | kQxOptTransport | kQxOptIpAddrNum | kQxOptIpAddr;
  for (int type : {kQxTransportRc, kQxTransportXrc}) {
    test::NetLogLines lines;
    if (type == kQxTransportRc) {
      qx_install_rdma_rc_transport();
    } else {
      qx_install_rdma_xrc_transport();
    }
    o.transport = static_cast<uint8_t>(1u << type);
    EXPECT_NE(QxInit(&o, mask), 0) << type;
    EXPECT_EQ(get_qx_ctx(), nullptr);
    EXPECT_GE(lines.Count("Failed to get ib device by ip addr 127.0.0.1."), 1);
    EXPECT_GE(lines.Count("Failed to init transport " + std::to_string(type) + "."), 1);
    qx_install_transport(type, nullptr);
  }
  qx_install_posix_tcp_transport();
  o.transport = 1u << kQxTransportPosix;
  ASSERT_EQ(QxInit(&o, mask), 0);
  EXPECT_NE(get_qx_ctx(), nullptr);
  QxExit();
}

}  // namespace rdma_rc_test
}  // namespace zelbo::tolm::network::transport
