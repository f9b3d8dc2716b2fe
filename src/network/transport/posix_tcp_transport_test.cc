#include "network/transport/posix_tcp_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/temp_dir.h"
#include "common/testing/wait_until.h"
#include "network/transport/connection.h"
#include "network/transport/door.h"
#include "network/transport/load_balancer.h"
#include "network/transport/ring.h"
#include "network/transport/testing/net_log_lines.h"
#include "network/transport/testing/posix_peer.h"
#include "network/transport/testing/raw_peer.h"

namespace zelbo::tolm::network::transport {
namespace posix_tcp_test {

using common::test::WaitUntil;

// ---- A context of the real kernel TCP transport in this process ----

class PosixCtx {
 public:
  // Device address `ip`, one domain of `service`, `workers` workers.
  explicit PosixCtx(const char* ip = "127.0.0.1", uint8_t service = 1, int workers = 1) {
    qx_install_transport_core();
    qx_install_posix_tcp_transport();
    InitOptions o;
    o.worker_num = static_cast<uint32_t>(workers);
    o.domain_num = 1;
    o.domain[0] = {0, 0, service, 256};
    o.transport = 1u << kQxTransportPosix;
    o.ip_addr_num = 1;
    inet_pton(AF_INET, ip, o.ip_addr[0]);
    unsigned mask = kQxOptWorkerNum | kQxOptDomainNum | kQxOptTransport | kQxOptIpAddrNum | kQxOptIpAddr;
    ret_ = QxInit(&o, mask);
  }
  ~PosixCtx() {
    PosixSetListenPortRange(0, 0);
    PosixSetClock(nullptr);
    if (get_qx_ctx() != nullptr) {
      QxExit();
    }
    qx_install_transport(kQxTransportPosix, nullptr);
  }
  int ret() const { return ret_; }
  qx_ctx* ctx() const { return get_qx_ctx(); }
  TcpWrkPriv_t* priv(int w) const { return static_cast<TcpWrkPriv_t*>(ctx()->workers[w].priv[kQxPrivKernelTcp]); }
  // Registers memory so the domain has its shared pool of descriptors.
  int RegisterPool() {
    qx_ctx* c = ctx();
    uint64_t need = uint64_t{qx_wr_total_num(c, 0)} * (c->meta_block + c->raw_len) + (16u << 20);
    mem_.assign(need + 4096, 0);
    auto base = reinterpret_cast<uintptr_t>(mem_.data());
    return RegisterMems(reinterpret_cast<void*>((base + 4095) & ~uintptr_t{4095}), need);
  }

 private:
  int ret_ = 0;
  std::vector<uint8_t> mem_;
};

// A channel of worker 0 that no socket backs: sends queue on it, nothing
// writes them while it is not connected.
TcpChannel* LooseChannel(qx_ctx* ctx) {
  auto* ch = new TcpChannel;
  ch->kind = kTcpKindPosix;
  ch->local_wrk = 0;
  ch->transport = ctx->transports[kQxTransportPosix];
  ch->transport_type = kQxTransportPosix;
  ch->hdr_wptr = ch->hdr_buf;
  return ch;
}

// ---- Frame, latency and group tables (no context) ----

TEST(QxTcpFrame, HeaderIsSixteenLittleEndianBytes) {
  TcpFrameHdr_t h{3, 7, 1, 0, 0x1234, 0x0040, 0x00010000, kTcpFrameMagic};
  uint8_t b[16];
  std::memcpy(b, &h, sizeof(b));
  const uint8_t want[16] = {3, 7, 1, 0, 0x34, 0x12, 0x40, 0, 0, 0, 1, 0, 0xA5, 0xA5, 0x5A, 0x5A};
  EXPECT_EQ(std::memcmp(b, want, 16), 0);
}

TEST(QxTcpFrame, LatencyBucketsHaveInclusiveBounds) {
  const struct {
    uint64_t ns;
    int bucket;
  } cases[] = {{0, 0},        {5000, 0},     {5001, 1},     {1000000, 10},   {1500000, 11},
               {1500001, 12}, {2000000, 12}, {2000001, 13}, {UINT64_MAX, 13}};
  for (const auto& c : cases) {
    EXPECT_EQ(TcpLatencyBucket(c.ns), c.bucket) << c.ns;
  }
}

// A group over the devices of `per_dev` (channel count per device index).
struct GroupFixture {
  std::vector<TcpChannel> chans;
  TcpLbGroup_t* g = nullptr;
  qx_lb_tcp_table table;
  qx_lb_ep lb;
  qx_ep ep;
  qx_device devs[kTcpGroupDevs];
  explicit GroupFixture(std::vector<int> per_dev) : chans(64) {
    lb.tcp.store(&table);
    ep.lb_priv = &lb;
    int k = 0;
    for (size_t d = 0; d < per_dev.size(); ++d) {
      devs[d].index = static_cast<uint8_t>(d);
      for (int i = 0; i < per_dev[d]; ++i) {
        TcpChannel& c = chans[k++];
        c.ep = &ep;
        c.primary = 1;
        c.dev = &devs[d];
        c.local_wrk = 1;
        c.remote_wrk = 2;
        EXPECT_EQ(PosixLbCacheUpdate(&c, 1), 0);
      }
    }
    g = static_cast<TcpLbGroup_t*>(table.groups[1 * kQxLbTcpDim + 2].load());
  }
  ~GroupFixture() {
    lb.tcp.store(nullptr);
    ep.lb_priv = nullptr;
    std::free(g);
  }
};

TEST(QxTcpFrame, GroupPoliciesFollowAddsAndRemovals) {
  GroupFixture f({1});
  ASSERT_NE(f.g, nullptr);
  EXPECT_EQ(f.g->policy, 1u);
  EXPECT_EQ(PosixPickChannel(f.g), &f.chans[0]);
  TcpChannel& second = f.chans[10];
  second.ep = &f.ep;
  second.primary = 1;
  second.dev = &f.devs[0];
  second.local_wrk = 1;
  second.remote_wrk = 2;
  ASSERT_EQ(PosixLbCacheUpdate(&second, 1), 0);
  EXPECT_EQ(f.g->policy, 3u);
  // One device: round robin over its channels.
  qx_channel* a = PosixPickChannel(f.g);
  qx_channel* b = PosixPickChannel(f.g);
  EXPECT_NE(a, b);
  EXPECT_EQ(PosixPickChannel(f.g), a);
  ASSERT_EQ(PosixLbCacheUpdate(&second, 0), 0);
  EXPECT_EQ(f.g->policy, 1u);
  ASSERT_EQ(PosixLbCacheUpdate(&f.chans[0], 0), 0);
  EXPECT_EQ(f.g->policy, 0u);
  EXPECT_EQ(PosixPickChannel(f.g), nullptr);
}

// The last channels of one of two devices go: the other device still
// carries (a group with channels left never picks nothing).
TEST(QxTcpFrame, RemovalLeavingOneDeviceKeepsPicking) {
  const struct {
    std::vector<int> per_dev;
    uint32_t policy;
  } cases[] = {{{1, 1}, 1u}, {{1, 3}, 3u}};
  for (const auto& c : cases) {
    GroupFixture f(c.per_dev);
    ASSERT_EQ(f.g->policy, 4u);
    ASSERT_EQ(PosixLbCacheUpdate(&f.chans[0], 0), 0);
    EXPECT_EQ(f.g->policy, c.policy);
    qx_channel* got = PosixPickChannel(f.g);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(static_cast<TcpChannel*>(got)->dev, &f.devs[1]);
  }
}

TEST(QxTcpFrame, ScanPolicyPicksTheFirstDeviceLeftInTurn) {
  GroupFixture f({2, 2, 3, 1});
  ASSERT_EQ(f.g->policy, 4u);
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(PosixLbCacheUpdate(&f.chans[i], 0), 0);
  }
  EXPECT_EQ(f.g->policy, 5u);
  std::vector<qx_channel*> seen;
  for (int i = 0; i < 6; ++i) {
    qx_channel* c = PosixPickChannel(f.g);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(static_cast<TcpChannel*>(c)->dev, &f.devs[2]);
    seen.push_back(c);
  }
  // In turn over device 2's three channels.
  EXPECT_EQ(seen[0], seen[3]);
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_NE(seen[1], seen[2]);
  EXPECT_NE(seen[0], seen[2]);
}

TEST(QxTcpFrame, RouteNamesCompareWhole) {
  std::string dir = zelbo::tolm::test::MakeTempDir("qx-route");
  std::string path = dir + "/route";
  std::ofstream(path) << "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n"
                      << "eth1\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\n"
                      << "eth2\t000300C0\t00000000\t0000\t0\t0\t0\t00FFFFFF\n";
  PosixSetRouteFile(path.c_str());
  auto ip = [](const char* s) {
    in_addr a{};
    inet_pton(AF_INET, s, &a);
    return a.s_addr;
  };
  EXPECT_EQ(PosixGetRouteOutIf("eth1", ip("192.0.2.9")), 1);
  EXPECT_EQ(PosixGetRouteOutIf("eth10", ip("192.0.2.9")), 0);
  EXPECT_EQ(PosixGetRouteOutIf("eth", ip("192.0.2.9")), 0);
  EXPECT_EQ(PosixGetRouteOutIf("eth2", ip("192.0.3.9")), 0) << "a route that is not up";
  EXPECT_EQ(PosixGetRouteOutIf("lo", ip("127.0.0.2")), 1) << "loopback routes 127.0.0.0/8";
  EXPECT_EQ(PosixGetRouteOutIf("eth1", ip("127.0.0.2")), 0);
  PosixSetRouteFile(nullptr);
}

TEST(QxTcpFrame, HandshakePartOfAnotherLengthOrTooManyPeersIsRefused) {
  test::NetLogLines log;
  qx_ep ep;
  uint8_t info[kQxTcpInfoLen] = {};
  ep.tcp_info[1] = info;
  uint8_t part[kTcpLbMsgLen] = {};
  part[0] = kQxTransportPosix;
  const struct {
    uint16_t len;
    uint8_t devs;
    uint8_t workers;
    int want;
  } cases[] = {{kTcpLbMsgLen, 1, 2, 0},
               {8, 1, 2, -1},
               {kTcpLbMsgLen + 1, 1, 2, -1},
               {kTcpLbMsgLen, 17, 2, -1},
               {kTcpLbMsgLen, 1, 33, -1}};
  for (const auto& c : cases) {
    part[2] = static_cast<uint8_t>(c.len);
    part[3] = static_cast<uint8_t>(c.len >> 8);
    ep.remote_dev_num = c.devs;
    ep.remote_worker_num = c.workers;
    EXPECT_EQ(PosixProcessMsg(nullptr, 0, part, &ep), c.want) << c.len << " " << int{c.devs} << " " << int{c.workers};
  }
  EXPECT_EQ(log.Count("Kovu tcp receive wrong lb msg, expected msg len 452, actually msg len 8."), 1);
  ep.tcp_info[1] = nullptr;
}

// ---- Limits of one worker ----

TEST(QxPosixTcp, ThirtyThreePendingRefusesTheNextAndQueuesNothing) {
  PosixCtx c;
  ASSERT_EQ(c.ret(), 0);
  WorkerInitOptions wo{1};
  ASSERT_EQ(QxWorkerInit(0, &wo), 0);
  qx_ctx* ctx = c.ctx();
  TcpChannel* ch = LooseChannel(ctx);
  std::vector<uint8_t> meta(ctx->meta_block);
  iovec iov[1] = {{meta.data(), 16}};
  BufVectorT msg{iov, 1};
  Mode mode{0, 0, 0};
  qx_tx_desc tx{};
  for (int i = 0; i < 33; ++i) {
    ASSERT_EQ(TcpPostSend(ctx, &ctx->workers[0], ch, &tx, &msg, &mode), 0) << i;
  }
  TcpWrkPriv_t* p = c.priv(0);
  EXPECT_EQ(p->tx_io_queued_cnt.load(), 33u);
  EXPECT_EQ(TcpPostSend(ctx, &ctx->workers[0], ch, &tx, &msg, &mode), kQxErrSendFull);
  EXPECT_EQ(p->tx_io_queued_cnt.load(), 33u);
  EXPECT_EQ(ch->tx_pending, 33u);
  // Closing completes them with -1729 (the close frees the channel later).
  PosixCloseChannel(ctx, ch);
  EXPECT_EQ(p->tx_io_queued_cnt.load(), 0u);
  EXPECT_TRUE(TcpListEmpty(&p->send_list));
  EXPECT_TRUE(TcpListEmpty(&p->done_list));
  QxWorkerExit(0);
}

TEST(QxPosixTcp, ReturnWithTheLocalPoolFullGoesToTheSharedRing) {
  PosixCtx c("127.0.0.1", 1, 2);  // a shared pool of 512
  ASSERT_EQ(c.ret(), 0);
  WorkerInitOptions wo{1};
  ASSERT_EQ(QxWorkerInit(0, &wo), 0);
  ASSERT_GE(c.RegisterPool(), 0);
  qx_ctx* ctx = c.ctx();
  TcpWrkPriv_t* p = c.priv(0);
  qx_ring* ring = ctx->wr_pool[0]->ring;
  std::vector<void*> taken(257);
  ASSERT_EQ(qx_ring_dequeue_burst(ring, taken.data(), 257), 257u);
  p->borrow_wr_cnt.store(257);
  p->tcp_flow_cnt.store(1);
  TcpChannel* ch = LooseChannel(ctx);
  uint32_t in_ring = qx_ring_count(ring);
  for (int i = 0; i < 257; ++i) {
    auto* wr = static_cast<qx_wr*>(taken[i]);
    new (TcpRxExtOf(ctx, wr)) TcpRxExt;
    TcpRxExtOf(ctx, wr)->wr = wr;
    wr->channel = ch;
    wr->kind = kTcpRxPosix;
    wr->worker = kTcpNoOwner;
    ASSERT_EQ(TcpReturnRx(ctx, &ctx->workers[0], wr, nullptr), 0);
  }
  EXPECT_EQ(p->local_pool[0].count, 256u);
  EXPECT_EQ(qx_ring_count(ring), in_ring + 1);
  EXPECT_EQ(p->borrow_wr_cnt.load(), 256u);
  TcpReleaseDescriptors(ctx, p);
  p->tcp_flow_cnt.store(0);
  delete ch;
  QxWorkerExit(0);
}

TEST(QxPosixTcp, PortRangeUsedUpFailsTheListenerNamingPort65536) {
  PosixCtx c("127.0.0.2", 2);
  ASSERT_EQ(c.ret(), 0);
  // Both ports of the narrowed range are taken by listeners of our own.
  std::vector<int> blockers;
  for (uint16_t port : {65534, 65535}) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
      ::listen(fd, 1);
    }
    blockers.push_back(fd);  // a failed bind: another process listens there
  }
  PosixSetListenPortRange(65534, 65535);
  test::NetLogLines log;
  WorkerInitOptions wo{2};
  qx_worker* w = &c.ctx()->workers[0];
  EXPECT_EQ(get_posix_tcp_transport()->create_sock_ctx(w, &wo), kQxErrBind);
  EXPECT_EQ(log.Count("listen port exceed range.<port:65536"), 1);
  EXPECT_EQ(c.priv(0)->listen_port, 0);
  // A worker without the server role makes no listener at all.
  WorkerInitOptions client{1};
  EXPECT_EQ(get_posix_tcp_transport()->create_sock_ctx(w, &client), 0);
  EXPECT_EQ(c.priv(0)->listen_ch, nullptr);
  for (int fd : blockers) {
    ::close(fd);
  }
}

// The driven clock of connect times.
timespec g_now{1000, 0};
void DrivenClock(timespec* out) { *out = g_now; }

TEST(QxPosixTcp, ClosesOfAClientSlotRetryLaterAndTheTwentyFirstAsksForKeepalive) {
  PosixCtx c;
  ASSERT_EQ(c.ret(), 0);
  WorkerInitOptions wo{1};
  ASSERT_EQ(QxWorkerInit(0, &wo), 0);
  PosixSetClock(&DrivenClock);
  qx_ctx* ctx = c.ctx();
  TcpWrkPriv_t* p = c.priv(0);
  qx_ep ep;  // an opened endpoint without peer parts: no connect can succeed
  ep.state.store(kQxEpStateConnected);
  ep.remote_worker_num = 1;
  ep.remote_dev_num = 1;

  // Closed 10 ms after its connect: the reconnect waits on the retry list.
  TcpChannel* ch = LooseChannel(ctx);
  ch->ep = &ep;
  ch->dev = &ctx->devices[0];
  ch->retry = 3;
  ch->conn_start = g_now;
  g_now.tv_nsec += 10 * 1000000;
  PosixCloseChannel(ctx, ch);
  ASSERT_FALSE(TcpListEmpty(&p->retry_list));
  auto* req = reinterpret_cast<TcpConnReq_t*>(p->retry_list.next);
  EXPECT_EQ(req->retry, 4);
  // Checked on every 1002nd run only, and only 1000 ms after the connect.
  for (int i = 0; i < 3000; ++i) {
    PosixThreadMsgRunBatch(ctx, &ctx->workers[0], 0, nullptr, 0);
  }
  EXPECT_FALSE(TcpListEmpty(&p->retry_list)) << "a second has not passed";
  g_now.tv_sec += 1;
  int runs = 0;
  while (!TcpListEmpty(&p->retry_list) && runs < 2000) {
    PosixThreadMsgRunBatch(ctx, &ctx->workers[0], 0, nullptr, 0);
    ++runs;
  }
  EXPECT_TRUE(TcpListEmpty(&p->retry_list));
  EXPECT_GT(runs, 1);

  // The 21st close of the slot: the keep-alive check decides, no channel.
  TcpChannel* last = LooseChannel(ctx);
  last->ep = &ep;
  last->dev = &ctx->devices[0];
  last->retry = kTcpMaxRetry;
  last->conn_start = g_now;
  g_now.tv_sec += 5;
  PosixCloseChannel(ctx, last);
  EXPECT_TRUE(TcpListEmpty(&p->retry_list));
  EXPECT_TRUE(WaitUntil([&] { return (ep.flags.load() & kQxEpKeepaliveCheck) != 0; }));
  EXPECT_EQ(p->tcp_flow_cnt.load(), 0u);
  // The closed channels are freed by the connection thread after a grace
  // period; the endpoint record must outlive that.
  for (int i = 0; i < 50; ++i) {
    PollCompletion(0, 1, 0, 64);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  QxWorkerExit(0);
  QxExit();
}

// ---- Two processes ----

int WaitScale() {
  const char* s = std::getenv("QN_TEST_WAIT_SCALE");
  int n = s != nullptr ? std::atoi(s) : 1;
  return n > 0 ? n : 1;
}

pid_t Spawn(const std::vector<std::string>& args, const std::string& out) {
  return qx_peer::SpawnTestPeer(QX_TEST_PEER_BIN, args, out);
}

std::string ReadAll(const std::string& path) { return qx_peer::ReadFileText(path); }

// An echo peer on 127.0.0.2 listening at `*port`; its pid, or -1.
pid_t StartEcho(const std::string& out, uint16_t* port) {
  for (int tries = 0; tries < 5; ++tries) {
    *port = test::PickFreePort("127.0.0.2");
    pid_t pid =
        Spawn({"--role", "echo", "--local", "127.0.0.2", "--port", std::to_string(*port), "--seconds", "120"}, out);
    if (pid < 0) {
      return -1;
    }
    bool up = WaitUntil([&] { return ReadAll(out).find("listening") != std::string::npos; },
                        std::chrono::seconds(10 * WaitScale()));
    if (up) {
      return pid;
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return -1;
}

TEST(QxPosixTcp, TwoProcessPingPong) {
  std::string dir = zelbo::tolm::test::MakeTempDir("qx-posix-pingpong");
  uint16_t port = 0;
  pid_t echo = StartEcho(dir + "/echo.out", &port);
  ASSERT_GT(echo, 0) << ReadAll(dir + "/echo.out");
  qx_peer::PingParams params;
  params.count = 10000;
  params.size = 65536;  // above the inline receive buffer: large buffers on both sides
  params.in_flight = 16;
  params.seconds = 120 * WaitScale();
  qx_peer::PingResult r;
  ASSERT_EQ(qx_peer::RunPosixPing("127.0.0.1", "127.0.0.2", port, params, &r), 0);
  std::printf("sent=%lu done=%lu received=%lu returned=%lu errors=%lu\n", static_cast<unsigned long>(r.sent),
              static_cast<unsigned long>(r.done), static_cast<unsigned long>(r.received),
              static_cast<unsigned long>(r.returned), static_cast<unsigned long>(r.errors));
  EXPECT_EQ(r.sent, 10000u);
  EXPECT_EQ(r.done, 10000u);
  EXPECT_EQ(r.received, 10000u);
  EXPECT_EQ(r.returned, 10000u);
  EXPECT_EQ(r.errors, 0u);
  qx_ctx* ctx = get_qx_ctx();
  auto* p = static_cast<TcpWrkPriv_t*>(ctx->workers[0].priv[kQxPrivKernelTcp]);
  EXPECT_GT(p->tcp_flow_cnt.load(), 0u);
  // The peer dies: every channel closes.
  ::kill(echo, SIGKILL);
  ::waitpid(echo, nullptr, 0);
  bool closed = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10 * WaitScale());
  while (std::chrono::steady_clock::now() < deadline && !closed) {
    PollCompletion(0, 1, 0, 64);
    closed = p->tcp_flow_cnt.load() == 0 && ctx->channel_count[kQxTransportPosix].load() == 0;
  }
  EXPECT_TRUE(closed) << "flows " << p->tcp_flow_cnt.load();
  qx_peer::StopPosixPing(r.conn);
}

}  // namespace posix_tcp_test
}  // namespace zelbo::tolm::network::transport
