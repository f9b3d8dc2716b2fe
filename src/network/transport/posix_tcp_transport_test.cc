#include "network/transport/posix_tcp_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/temp_dir.h"
#include "common/testing/test_ports.h"
#include "common/testing/wait_until.h"
#include "network/transport/base/ring.h"
#include "network/transport/buf.h"
#include "network/transport/connection.h"
#include "network/transport/door.h"
#include "network/transport/hook.h"
#include "network/transport/load_balancer.h"
#include "network/transport/rcu.h"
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
  explicit PosixCtx(const char* ip = "127.0.0.1", uint8_t service = 1, int workers = 1)
      : PosixCtx(std::vector<std::string>{ip}, service, workers) {}
  // One device per address.
  PosixCtx(const std::vector<std::string>& ips, uint8_t service, int workers = 1) {
    qx_install_transport_core();
    qx_install_posix_tcp_transport();
    InitOptions o;
    o.worker_num = static_cast<uint32_t>(workers);
    o.domain_num = 1;
    o.domain[0] = {0, 0, service, 256};
    o.transport = 1u << kQxTransportPosix;
    o.ip_addr_num = static_cast<uint32_t>(ips.size());
    for (size_t i = 0; i < ips.size(); ++i) {
      inet_pton(AF_INET, ips[i].c_str(), o.ip_addr[i]);
    }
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
  // Worker 0 as a client worker on this thread.
  static int StartClientWorker() {
    WorkerInitOptions wo{1};
    return QxWorkerInit(0, &wo);
  }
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

// Removes a case's scratch directory however the case ends.
struct ScratchDir {
  std::string dir;
  ~ScratchDir() { zelbo::tolm::test::RemoveTempDir(dir); }
};

TEST(QxTcpFrame, RouteNamesCompareWhole) {
  std::string dir = zelbo::tolm::test::MakeTempDir("qx-route");
  const ScratchDir scratch{dir};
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
    EXPECT_EQ(PosixProcessMsg(nullptr, 0, part, sizeof(part), &ep), c.want)
        << c.len << " " << int{c.devs} << " " << int{c.workers};
  }
  // A part whose own length runs past the bytes received.
  part[2] = static_cast<uint8_t>(kTcpLbMsgLen);
  part[3] = static_cast<uint8_t>(kTcpLbMsgLen >> 8);
  ep.remote_dev_num = 1;
  ep.remote_worker_num = 2;
  EXPECT_EQ(PosixProcessMsg(nullptr, 0, part, kTcpLbMsgLen - 1, &ep), -1);
  EXPECT_EQ(log.Count("Kovu tcp receive wrong lb msg, expected msg len 452, actually msg len 8."), 1);
  ep.tcp_info[1] = nullptr;
}

// ---- Limits of one worker ----

TEST(QxPosixTcp, ThirtyThreePendingRefusesTheNextAndQueuesNothing) {
  PosixCtx c;
  ASSERT_EQ(c.ret(), 0);
  ASSERT_EQ(PosixCtx::StartClientWorker(), 0);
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
  EXPECT_EQ(TcpPostSend(ctx, &ctx->workers[0], ch, &tx, &msg, &mode), kQxErrSendQueueFull);
  EXPECT_EQ(p->tx_io_queued_cnt.load(), 33u);
  EXPECT_EQ(ch->tx_pending, 33u);
  // Closing completes them with -1729 (the close frees the channel later).
  PosixCloseChannel(ctx, ch);
  EXPECT_EQ(p->tx_io_queued_cnt.load(), 0u);
  EXPECT_TRUE(TcpListEmpty(&p->send_list));
  EXPECT_TRUE(TcpListEmpty(&p->done_list));
  EXPECT_TRUE(WaitUntil([] {
    PollCompletion(0, 1, 0, 64);
    return TcpLiveChannels() == 0;
  }));
  QxWorkerExit(0);
}

TEST(QxPosixTcp, ReturnWithTheLocalPoolFullGoesToTheSharedRing) {
  PosixCtx c("127.0.0.1", 1, 2);  // a shared pool of 512
  ASSERT_EQ(c.ret(), 0);
  ASSERT_EQ(PosixCtx::StartClientWorker(), 0);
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

// The receive gate over the ready list: the messages of a held endpoint
// stay queued, in order, while the others are delivered; the gate is asked
// once per held endpoint and pass, and only for its own service's domains,
// whose receiver alone is told the messages came through it.
namespace gate_test {
std::vector<std::pair<uint64_t, uint8_t>> g_delivered;  // (conn, tag)
std::vector<bool> g_gated;                              // TcpGatedDelivery at each
std::set<uint64_t> g_held;
std::map<uint64_t, int> g_asked;
void Record(unsigned long conn, uint16_t, uint8_t, BufVectorT* msgs, int num, void*) {
  for (int i = 0; i < num; ++i) {
    g_delivered.emplace_back(conn, static_cast<uint8_t*>(msgs[i].iov[0].iov_base)[0]);
    g_gated.push_back(TcpGatedDelivery());
    ReturnMem(&msgs[i]);
  }
}
bool Gate(void*, uint64_t conn, uint32_t bytes, bool deliver, TcpHeld) {
  EXPECT_TRUE(deliver);
  EXPECT_EQ(bytes, 100u);
  ++g_asked[conn];
  return g_held.count(conn) == 0;
}
}  // namespace gate_test

TEST(QxPosixTcp, TheReceiveGateHoldsAnEndpointsMessagesInOrder) {
  using namespace gate_test;
  // What a run of this case before it in the process recorded.
  g_delivered.clear();
  g_gated.clear();
  g_held.clear();
  g_asked.clear();
  PosixCtx c("127.0.0.1", 2);
  ASSERT_EQ(c.ret(), 0);
  ASSERT_EQ(PosixCtx::StartClientWorker(), 0);
  ASSERT_GE(c.RegisterPool(), 0);
  qx_ctx* ctx = c.ctx();
  TcpWrkPriv_t* p = c.priv(0);
  struct Peer {
    qx_ep ep;
    std::atomic<QxRecvCallback> cb{&Record};
    std::atomic<void*> rx_ctx{nullptr};
    TcpChannel* ch = nullptr;
  };
  Peer peers[3];
  for (int i = 0; i < 3; ++i) {
    peers[i].ep.handle = static_cast<uint64_t>(i + 1);
    peers[i].ep.recv_cb = &peers[i].cb;
    peers[i].ep.rx_ctx = &peers[i].rx_ctx;
    peers[i].ch = LooseChannel(ctx);
    peers[i].ch->ep = &peers[i].ep;
  }
  // Ready, in this order: A1 B1 A2 C1 B2 (conn 1 is A).
  auto queue = [&](const std::vector<std::pair<int, uint8_t>>& msgs) {
    for (const auto& [peer, tag] : msgs) {
      void* one = nullptr;
      ASSERT_EQ(qx_ring_dequeue_burst(ctx->wr_pool[0]->ring, &one, 1), 1u);
      auto* wr = static_cast<qx_wr*>(one);
      TcpRxExt* ext = new (TcpRxExtOf(ctx, wr)) TcpRxExt;
      ext->wr = wr;
      ext->hdr_len = 16;
      static_cast<uint8_t*>(wr->meta)[0] = tag;
      wr->channel = peers[peer].ch;
      wr->kind = kTcpRxPosix;
      wr->length = 100;
      TcpListAppend(&p->ready_list[0], &ext->link);
      ctx->workers[0].domain_stat[0].received.fetch_add(1);  // as the read path counts it
    }
  };
  queue({{0, 0xA1}, {1, 0xB1}, {0, 0xA2}, {2, 0xC1}, {1, 0xB2}});
  g_held = {2};
  TcpSetRecvGate(2, &Gate, nullptr);
  EXPECT_EQ(TcpDeliverReady(ctx, &ctx->workers[0], p, 0, 1), 1) << "the budget still counts";
  EXPECT_EQ(TcpDeliverReady(ctx, &ctx->workers[0], p, 0, 64), 2);
  using D = std::vector<std::pair<uint64_t, uint8_t>>;
  EXPECT_EQ(g_delivered, (D{{1, 0xA1}, {1, 0xA2}, {3, 0xC1}}));
  EXPECT_EQ(g_asked[2], 1) << "once a pass (the first stopped at its budget before B1)";
  g_held.clear();
  g_delivered.clear();
  EXPECT_EQ(TcpDeliverReady(ctx, &ctx->workers[0], p, 0, 64), 2);
  EXPECT_EQ(g_delivered, (D{{2, 0xB1}, {2, 0xB2}}));
  EXPECT_EQ(g_gated, std::vector<bool>(5, true));
  EXPECT_FALSE(TcpGatedDelivery()) << "only while handing them on";
  // A gate of another service is not asked.
  g_held = {1, 2, 3};
  g_delivered.clear();
  g_gated.clear();
  TcpSetRecvGate(1, &Gate, nullptr);
  queue({{0, 0xA3}});
  EXPECT_EQ(TcpDeliverReady(ctx, &ctx->workers[0], p, 0, 64), 1);
  EXPECT_EQ(g_delivered, (D{{1, 0xA3}}));
  EXPECT_EQ(g_gated, std::vector<bool>{false});
  TcpSetRecvGate(0, nullptr, nullptr);
  EXPECT_TRUE(TcpListEmpty(&p->ready_list[0]));
  TcpReleaseDescriptors(ctx, p);
  for (Peer& peer : peers) delete peer.ch;
  QxWorkerExit(0);
}

TEST(QxPosixTcp, ListenPortsComeFromTheSettingWhenNoCallerSetThem) {
  // A port the kernel calls free on this address, reserved against the
  // other tests' servers.
  int port = 0;
  int reserved = -1;
  for (int attempt = 0; attempt < 20 && reserved < 0; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.3", &a.sin_addr);
    socklen_t len = sizeof(a);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    ::close(fd);
    port = ntohs(a.sin_port);
    reserved = ::zelbo::tolm::test::ReserveTestPort(port);
  }
  ASSERT_GE(reserved, 0);
  struct Case {
    std::string setting;
    int want;  // the listener's port, or 0: the start fails naming the setting
  };
  const std::vector<Case> cases = {
      {std::to_string(port) + "-" + std::to_string(port), port},
      {"abc", 0},
      {"9-8", 0},
      {"0-10", 0},
      {"10-", 0},
      {"-10", 0},
      {"1-70000", 0},
      {"100-200x", 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.setting);
    ::setenv("QX_TCP_LISTEN_PORTS", k.setting.c_str(), 1);
    PosixCtx c("127.0.0.3", 2);
    ASSERT_EQ(c.ret(), 0);
    test::NetLogLines log;
    WorkerInitOptions wo{2};
    const int rc = get_posix_tcp_transport()->create_sock_ctx(&c.ctx()->workers[0], &wo);
    if (k.want != 0) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(c.priv(0)->listen_port, k.want);
      get_posix_tcp_transport()->destroy_sock_ctx(&c.ctx()->workers[0]);
    } else {
      EXPECT_EQ(rc, kQxErrListen);
      EXPECT_EQ(log.Count("QX_TCP_LISTEN_PORTS " + k.setting + " is invalid"), 1);
    }
  }
  // A range a caller set goes first.
  ::setenv("QX_TCP_LISTEN_PORTS", "abc", 1);
  {
    PosixCtx c("127.0.0.3", 2);
    ASSERT_EQ(c.ret(), 0);
    PosixSetListenPortRange(static_cast<uint16_t>(port), static_cast<uint16_t>(port));
    WorkerInitOptions wo{2};
    EXPECT_EQ(get_posix_tcp_transport()->create_sock_ctx(&c.ctx()->workers[0], &wo), 0);
    EXPECT_EQ(c.priv(0)->listen_port, port);
    get_posix_tcp_transport()->destroy_sock_ctx(&c.ctx()->workers[0]);
  }
  ::unsetenv("QX_TCP_LISTEN_PORTS");
  ::close(reserved);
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

// Beside the user-space stack the device list holds addresses no kernel
// interface has (192.0.2.1 here): the listener takes the others, and only
// a list of nothing but such addresses fails it, with a line.
TEST(QxPosixTcp, AListenerTakesTheAddressesOfThisHostAndLeavesTheOthers) {
  struct Case {
    std::vector<std::string> ips;
    int listened;  // the device listened on; -1: the listener fails
  };
  const Case cases[] = {
      {{"127.0.0.2", "192.0.2.1"}, 0},
      {{"192.0.2.1", "127.0.0.2"}, 1},
      {{"192.0.2.1"}, -1},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.ips[0] + (t.ips.size() > 1 ? "," + t.ips[1] : ""));
    PosixCtx c(t.ips, 2);
    ASSERT_EQ(c.ret(), 0);
    test::NetLogLines log;
    WorkerInitOptions wo{2};
    qx_worker* w = &c.ctx()->workers[0];
    if (t.listened < 0) {
      EXPECT_EQ(get_posix_tcp_transport()->create_sock_ctx(w, &wo), kQxErrBind);
      EXPECT_EQ(log.Count("no data network address is on an interface of this host", kQxLogError), 1);
      EXPECT_EQ(c.priv(0)->listen_ch, nullptr);
      continue;
    }
    ASSERT_EQ(get_posix_tcp_transport()->create_sock_ctx(w, &wo), 0);
    EXPECT_EQ(log.Count("192.0.2.1 is on no interface of this host: not listened on"), 1);
    TcpChannel* l = c.priv(0)->listen_chs[t.listened];
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(c.priv(0)->listen_chs[1 - t.listened], nullptr);
    EXPECT_EQ(c.priv(0)->listen_ch, l);
    EXPECT_EQ(l->listen_dev, t.listened);
    // It answers on 127.0.0.2 at the worker's port.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(c.priv(0)->listen_port);
    inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ::close(fd);
    get_posix_tcp_transport()->destroy_sock_ctx(w);
  }
}

TEST(QxPosixTcp, WorkerDumpHookAppendsItsCountersAndHistograms) {
  PosixCtx c;
  ASSERT_EQ(c.ret(), 0);
  TcpWrkPriv_t* p = c.priv(0);
  p->rx_drop_io_cnt.store(3);
  TcpLatencyStat(1500001, 1, p);
  char buf[4096] = {};
  int room = sizeof(buf);
  int used = 0;
  EXPECT_EQ(qx_hook_run(QX_HOOK_TYPE_DUMP_WORKER_STAT, &c.ctx()->workers[0], buf, &room, &used), QX_HOOK_NOT_HANDLED);
  std::string text(buf, static_cast<size_t>(used));
  EXPECT_EQ(text.rfind("\nwork[0] posix tcp_flow:0,", 0), 0u) << text;
  EXPECT_NE(text.find("rx_drop_io_cnt:3,"), std::string::npos) << text;
  EXPECT_NE(text.find("1501-2000us"), std::string::npos);
  // The tx_done row counts one latency in its 13th column.
  size_t row = text.find("tx_done:");
  ASSERT_NE(row, std::string::npos);
  std::string line = text.substr(row, text.find('\n', row) - row);
  int commas = 0;
  size_t one = line.find('1');
  for (size_t i = 0; i < one; ++i) {
    commas += line[i] == ',' ? 1 : 0;
  }
  EXPECT_EQ(commas, 12) << line;
  EXPECT_EQ(room, static_cast<int>(sizeof(buf)) - used);
  // The worker dump carries it.
  char dump[8192] = {};
  int n = dump_worker_stat(c.ctx(), &c.ctx()->workers[0], dump, sizeof(dump));
  EXPECT_NE(std::string(dump, static_cast<size_t>(n)).find("\nwork[0] posix tcp_flow:0,"), std::string::npos) << dump;
}

// The driven clock of connect times, in nanoseconds: the test moves it
// while the connection thread reads it.
std::atomic<int64_t> g_now_ns{int64_t{1000} * 1000000000};
timespec Now() {
  const int64_t ns = g_now_ns.load();
  return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}
void DrivenClock(timespec* out) { *out = Now(); }
void Advance(std::chrono::nanoseconds by) { g_now_ns.fetch_add(by.count()); }

TEST(QxPosixTcp, ClosesOfAClientSlotRetryLaterAndTheTwentyFirstAsksForKeepalive) {
  PosixCtx c;
  ASSERT_EQ(c.ret(), 0);
  ASSERT_EQ(PosixCtx::StartClientWorker(), 0);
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
  ch->conn_start = Now();
  Advance(std::chrono::milliseconds(10));
  PosixCloseChannel(ctx, ch);
  ASSERT_FALSE(TcpListEmpty(&p->retry_list));
  auto* req = reinterpret_cast<TcpConnReq_t*>(p->retry_list.next);
  EXPECT_EQ(req->retry, 4);
  // Checked on every 1002nd run only, and only 1000 ms after the connect.
  for (int i = 0; i < 3000; ++i) {
    PosixThreadMsgRunBatch(ctx, &ctx->workers[0], 0, nullptr, 0);
  }
  EXPECT_FALSE(TcpListEmpty(&p->retry_list)) << "a second has not passed";
  Advance(std::chrono::seconds(1));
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
  last->conn_start = Now();
  Advance(std::chrono::seconds(5));
  PosixCloseChannel(ctx, last);
  EXPECT_TRUE(TcpListEmpty(&p->retry_list));
  EXPECT_TRUE(WaitUntil([&] { return (ep.flags.load() & kQxEpKeepaliveCheck) != 0; }));
  EXPECT_EQ(p->tcp_flow_cnt.load(), 0u);
  // The closed channels are freed by the connection thread after a grace
  // period; the endpoint record must outlive that.
  EXPECT_TRUE(WaitUntil([] {
    PollCompletion(0, 1, 0, 64);
    return TcpLiveChannels() == 0;
  }));
  QxWorkerExit(0);
  QxExit();
}

// A channel of an opened connection that the endpoint's full channel
// registry refuses is closed and dialled again later, as a broken one is:
// the registry has room again once what fills it has left.
TEST(QxPosixTcp, AChannelAFullRegistryRefusesIsDialledAgainLater) {
  PosixCtx c;
  ASSERT_EQ(c.ret(), 0);
  ASSERT_EQ(PosixCtx::StartClientWorker(), 0);
  PosixSetClock(&DrivenClock);
  qx_ctx* ctx = c.ctx();
  TcpWrkPriv_t* p = c.priv(0);
  qx_ep ep;  // an opened endpoint without peer parts: no connect can succeed
  ep.state.store(kQxEpStateConnected);
  ep.remote_worker_num = 1;
  ep.remote_dev_num = 1;
  // Registered, as an opened endpoint is: the queued close finds it.
  ep.handle = reinterpret_cast<uint64_t>(&ep);
  ASSERT_EQ(qx_gen_table_insert(ctx->conn->registry, ep.handle, &ep), 0);
  ep.ch_reg = qx_gen_table_create(kQxChRegistrySize);
  ASSERT_NE(ep.ch_reg, nullptr);
  std::vector<int> fill(kQxChRegistrySize);
  for (int& f : fill) ASSERT_EQ(qx_gen_table_insert(ep.ch_reg, reinterpret_cast<uint64_t>(&f), &f), 0);

  TcpChannel* ch = LooseChannel(ctx);
  ch->ep = &ep;
  ch->dev = &ctx->devices[0];
  ch->remote_wrk = 0;
  ch->retry = 2;
  ch->conn_start = Now();
  test::NetLogLines log;
  TcpPostChList(ctx, ch, 1);
  // The refusal runs on the connection thread; its close on this worker,
  // and the channel's free after a grace period.
  ASSERT_TRUE(WaitUntil([&] {
    PosixThreadMsgRunBatch(ctx, &ctx->workers[0], 0, nullptr, 0);
    PollCompletion(0, 1, 0, 64);
    return TcpLiveChannels() == 0;
  }));
  EXPECT_EQ(log.Count("holds no more channels, closed."), 1);
  ASSERT_FALSE(TcpListEmpty(&p->retry_list)) << "the refused channel is never dialled again";
  auto* req = reinterpret_cast<TcpConnReq_t*>(p->retry_list.next);
  EXPECT_EQ(req->ep, &ep);
  EXPECT_EQ(req->remote_wrk, 0);
  EXPECT_EQ(req->retry, 3);

  // Room again; a second after its connect the retry is due and dials (the
  // dial stops at this endpoint's missing peer parts).
  for (int& f : fill) qx_gen_table_remove(ep.ch_reg, &f);
  Advance(std::chrono::seconds(1));
  int runs = 0;
  while (!TcpListEmpty(&p->retry_list) && runs < 3000) {
    PosixThreadMsgRunBatch(ctx, &ctx->workers[0], 0, nullptr, 0);
    ++runs;
  }
  EXPECT_TRUE(TcpListEmpty(&p->retry_list));
  qx_gen_table_remove(ctx->conn->registry, &ep);
  QxWorkerExit(0);
  QxExit();
  qx_gen_table_destroy(ep.ch_reg);
  ep.ch_reg = nullptr;
}

// Who deletes a channel record: the free when no close is queued to the
// worker, else the last queued close to finish; exactly one of them.
TEST(QxTcpFrame, TheLastOfTheFreeAndTheQueuedClosesDeletesTheRecord) {
  struct Case {
    const char* steps;  // H: a close queued; D: a queued close done; F: the free
    int deleter;        // index of the step that must delete
  };
  const Case cases[] = {{"F", 0}, {"HDF", 2}, {"HFD", 2}, {"HHFDD", 4}, {"HHDFD", 4}, {"HDHDF", 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    TcpChannel ch;
    for (int i = 0; c.steps[i] != 0; ++i) {
      bool deletes = false;
      switch (c.steps[i]) {
        case 'H':
          TcpHoldForClose(&ch);
          break;
        case 'D':
          deletes = TcpDropCloseHold(&ch);
          break;
        default:
          deletes = TcpAskFree(&ch);
          break;
      }
      EXPECT_EQ(deletes, i == c.deleter) << "step " << i;
    }
  }
}

// A close handed to the worker from another thread, then the channel closed
// on the worker by its data path and freed by the connection thread after
// the grace period (a worker that polls no more holds none back): the
// queued close still reads the record, so the free leaves it to that close,
// on the worker's next batch or at its exit.
TEST(QxPosixTcp, AFreeWaitsForTheClosesQueuedToTheWorker) {
  struct Case {
    const char* name;
    bool at_exit;
  };
  for (const Case& k : {Case{"the next batch", false}, Case{"the worker's exit", true}}) {
    SCOPED_TRACE(k.name);
    test::NetLogLines log;
    PosixCtx c;
    ASSERT_EQ(c.ret(), 0);
    ASSERT_EQ(PosixCtx::StartClientWorker(), 0);
    qx_ctx* ctx = c.ctx();
    TcpChannel* ch = LooseChannel(ctx);
    std::thread([&] { PosixDestroyChannel(ctx, ch); }).join();
    PosixCloseChannel(ctx, ch);
    stop_rcu_thread(&ctx->workers[0].rcu_readers[0]);  // as a worker that polls no more
    ASSERT_TRUE(WaitUntil(
        [&] { return log.Count("free waits for 1 queued closes.\n", kQxLogInfo) == 1 || TcpLiveChannels() == 0; }));
    ASSERT_EQ(TcpLiveChannels(), 1u) << "freed under the queued close";
    if (k.at_exit) {
      QxWorkerExit(0);
    } else {
      PosixThreadMsgRunBatch(ctx, &ctx->workers[0], 0, nullptr, 0);
    }
    EXPECT_EQ(TcpLiveChannels(), 0u);
    if (!k.at_exit) {
      QxWorkerExit(0);
    }
  }
}

// A close handed to the worker, then the channel's endpoint retired and
// freed before the worker runs the close: the close leaves the endpoint
// alone (a sanitized build fails the case on a read of it).
TEST(QxPosixTcp, AQueuedCloseAfterItsEndpointWasFreedReadsNoEndpoint) {
  PosixCtx c;
  ASSERT_EQ(c.ret(), 0);
  ASSERT_EQ(PosixCtx::StartClientWorker(), 0);
  qx_ctx* ctx = c.ctx();
  auto* ep = new qx_ep;
  ep->state.store(kQxEpStateConnected);
  TcpChannel* ch = LooseChannel(ctx);
  ch->ep = ep;
  std::thread([&] { PosixDestroyChannel(ctx, ch); }).join();
  delete ep;  // never in the registry: as one retired meanwhile
  PosixThreadMsgRunBatch(ctx, &ctx->workers[0], 0, nullptr, 0);
  EXPECT_TRUE(WaitUntil([] {
    PollCompletion(0, 1, 0, 64);
    return TcpLiveChannels() == 0;
  }));
  QxWorkerExit(0);
}

// The close line's text comes from the transport's table at run time (no
// compiler checks it against its values): each close says what closed, and
// a burst of closes says so at most 8 times in the window.
TEST(QxPosixTcp, EachCloseIsLoggedWithItsCountsAtMostEightInAWindow) {
  test::NetLogLines log;
  PosixCtx c;
  ASSERT_EQ(c.ret(), 0);
  ASSERT_EQ(PosixCtx::StartClientWorker(), 0);
  qx_ctx* ctx = c.ctx();
  for (int i = 0; i < 12; ++i) {
    TcpChannel* ch = LooseChannel(ctx);
    ch->snd_io = 7;
    ch->snd_error_cnt = 2;
    PosixCloseChannel(ctx, ch);
  }
  EXPECT_EQ(log.Count(" in lwrk 0 rwrk 65535 is closed.<ep:(nil),snd_error_cnt:2;recvIO:0,returnIO 0,sndIO:7,"
                      "tcp_flow_cnt:0, borrow wr:0,inflight wr:0>\n",
                      kQxLogInfo),
            8);
  EXPECT_EQ(log.Count("posix ch 0x"), 8);
  EXPECT_TRUE(WaitUntil([] {
    PollCompletion(0, 1, 0, 64);
    return TcpLiveChannels() == 0;
  }));
  QxWorkerExit(0);
}

// ---- A server context and raw peers speaking to it ----

// Plain blocking sockets for the peer's side.
int ConnectFrom(const char* src, const char* dst, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, src, &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_in b{};
  b.sin_family = AF_INET;
  b.sin_port = htons(port);
  inet_pton(AF_INET, dst, &b.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&b), sizeof(b)) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

bool WriteAll(int fd, const void* p, size_t n) {
  auto* b = static_cast<const uint8_t*>(p);
  while (n > 0) {
    ssize_t k = ::send(fd, b, n, MSG_NOSIGNAL);
    if (k <= 0) {
      return false;
    }
    b += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool ReadAllBytes(int fd, void* p, size_t n) {
  auto* b = static_cast<uint8_t*>(p);
  while (n > 0) {
    ssize_t k = ::recv(fd, b, n, 0);
    if (k <= 0) {
      return false;
    }
    b += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

std::vector<std::vector<uint8_t>> g_received;  // headers of delivered messages
// Their data: its length and whether every byte is the header's first.
std::vector<std::pair<size_t, bool>> g_received_data;

void KeepRecv(unsigned long, uint16_t, uint8_t, BufVectorT* msgs, int num, void*) {
  for (int i = 0; i < num; ++i) {
    auto* h = static_cast<uint8_t*>(msgs[i].iov[0].iov_base);
    std::vector<uint8_t> rec(h, h + msgs[i].iov[0].iov_len);
    rec.push_back(static_cast<uint8_t>(msgs[i].iov_num));
    g_received.push_back(rec);
    size_t len = msgs[i].iov_num > 1 ? msgs[i].iov[1].iov_len : 0;
    const auto* d = msgs[i].iov_num > 1 ? static_cast<const uint8_t*>(msgs[i].iov[1].iov_base) : nullptr;
    g_received_data.emplace_back(len, rec.size() > 1 && std::all_of(d, d + len, [&](uint8_t b) { return b == h[0]; }));
    ReturnMem(&msgs[i]);
  }
}

std::atomic<uint64_t> g_accepted{0};
int KeepAccept(uint64_t handle, void*, int, void*) {
  g_accepted.store(handle);
  return 0;
}

// Reads what the socket holds now into `got`; false on EOF or an error.
bool ReadSome(int fd, std::vector<uint8_t>* got) {
  uint8_t chunk[1 << 16];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
    if (n > 0) {
      got->insert(got->end(), chunk, chunk + n);
      continue;
    }
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// This process serves on 127.0.0.2 (one worker, polled by the test
// thread); the test's control socket plays the opener from 127.0.0.1 and
// announces 127.0.0.1 and 127.0.0.4 as its devices.
class QxPosixTcpServer : public ::testing::Test {
 protected:
  void SetUp() override {
    g_received.clear();
    g_received_data.clear();
    g_accepted.store(0);
    ASSERT_EQ(ctx_.ret(), 0);
    WorkerInitOptions wo{2};
    ASSERT_EQ(QxWorkerInit(0, &wo), 0);
    ASSERT_GE(ctx_.RegisterPool(), 0);
    RegisterReceiveCallback(0, 0xffff, &KeepRecv);
    EntityAddrT a;
    inet_pton(AF_INET, "127.0.0.2", a.addr);
    for (int tries = 0; tries < 5; ++tries) {
      ctrl_port_ = test::PickFreePort("127.0.0.2");
      a.port = htons(ctrl_port_);
      if (StartServer(&a, 1, &KeepAccept, nullptr) == 0) {
        break;
      }
      ctrl_port_ = 0;
    }
    ASSERT_NE(ctrl_port_, 0);
    ctrl_ = ConnectFrom("127.0.0.1", "127.0.0.2", ctrl_port_);
    ASSERT_GE(ctrl_, 0);
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    ::getsockname(ctrl_, reinterpret_cast<sockaddr*>(&local), &len);
    ep_id_ = ntohs(local.sin_port);
    // The handshake: one domain, two devices, one worker, our part.
    std::vector<uint8_t> msg = test::CtrlHeader(0, 24 + kTcpLbMsgLen);
    msg.resize(24 + kTcpLbMsgLen, 0);
    test::PutLe16(&msg, 16, 8);
    test::PutLe16(&msg, 18, 1u << kQxTransportPosix);
    msg[20] = kQxTransportPosix;
    msg[21] = 1;
    msg[22] = 2;
    msg[23] = 1;
    uint8_t* part = msg.data() + 24;
    part[0] = kQxTransportPosix;
    part[2] = static_cast<uint8_t>(kTcpLbMsgLen);
    part[3] = static_cast<uint8_t>(kTcpLbMsgLen >> 8);
    inet_pton(AF_INET, "127.0.0.1", part + kTcpLbDevOff);
    inet_pton(AF_INET, "127.0.0.4", part + kTcpLbDevOff + 16);
    ASSERT_TRUE(WriteAll(ctrl_, msg.data(), msg.size()));
    // Its answer names the listening port of its worker 0.
    std::vector<uint8_t> reply(24 + kTcpLbMsgLen);
    ASSERT_TRUE(ReadAllBytes(ctrl_, reply.data(), reply.size()));
    const uint8_t* w0 = reply.data() + 24 + kTcpLbWorkerOff;
    data_port_ = static_cast<uint16_t>(w0[0] | (w0[1] << 8));
    ASSERT_EQ(data_port_, ctx_.priv(0)->listen_port);
  }
  void TearDown() override {
    for (int fd : data_) {
      ::close(fd);
    }
    // The accepted channels close and are freed; the listener stays.
    EXPECT_TRUE(WaitUntil([&] {
      Poll(1);
      return TcpLiveChannels() == 1;
    }));
    if (ctrl_ >= 0) {
      ::close(ctrl_);
    }
    QxWorkerExit(0);
  }
  void Poll(int times = 20) {
    for (int i = 0; i < times; ++i) {
      PollCompletion(0, 2, 0, 64);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  // True once the transport has closed the socket (polling meanwhile).
  bool ClosedByServer(int fd) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      Poll(1);
      uint8_t b;
      ssize_t n = ::recv(fd, &b, 1, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        return true;
      }
    }
    return false;
  }
  int Data(const char* src) {
    int fd = ConnectFrom(src, "127.0.0.2", data_port_);
    data_.push_back(fd);
    return fd;
  }
  static std::vector<uint8_t> Frame(uint16_t ep_id, uint8_t src_worker, uint16_t hdr_len, uint32_t data_len,
                                    uint8_t tag) {
    TcpFrameHdr_t h{src_worker, 0, 1, 0, ep_id, hdr_len, data_len, kTcpFrameMagic};
    std::vector<uint8_t> b(sizeof(h) + hdr_len + (data_len < (1u << 20) ? data_len : 0), tag);
    std::memcpy(b.data(), &h, sizeof(h));
    return b;
  }
  uint64_t Drops() const { return ctx_.priv(0)->rx_drop_io_cnt.load(); }
  // The accepted endpoint, its sends that succeed counted in SentOk.
  static std::atomic<int>& SentOk() {
    static std::atomic<int> n{0};
    return n;
  }
  static uint64_t CountSends() {
    const uint64_t conn = g_accepted.load();
    SentOk().store(0);
    RegisterSendCallback(conn, [](unsigned long, void*, unsigned status) {
      if (status == 0) SentOk().fetch_add(1);
    });
    return conn;
  }
  // Two messages on `conn`: a 64 MiB frame, far above what a socket takes
  // in one write, then a small one queued behind it. Their bytes stay with
  // the fixture: the worker sends from them until the peer has read them.
  static constexpr uint32_t kBig = 64u << 20;
  static constexpr size_t kTail = 32;
  void SendBigThenSmall(uint64_t conn) {
    meta1_.assign(ctx_.ctx()->meta_block, 0xA1);
    meta2_.assign(ctx_.ctx()->meta_block, 0xB2);
    big_.assign(kBig, 0x5C);
    tail_.assign(kTail, 0x6D);
    iovec v1[2] = {{meta1_.data(), 8}, {big_.data(), kBig}};
    iovec v2[2] = {{meta2_.data(), 8}, {tail_.data(), kTail}};
    BufVectorT m[2] = {{v1, 2}, {v2, 2}};
    Mode mode{0, 0, 0};
    int sent = 0;
    ASSERT_EQ(SendMessage(conn, 0, m, 2, &mode, nullptr, &sent), 0);
    ASSERT_EQ(sent, 2);
  }
  // Reads both from the peer's socket `fd` while polling, and checks they
  // arrived whole and in order.
  void ReadBigThenSmall(int fd) {
    std::vector<uint8_t> got;
    const size_t want = 2 * sizeof(TcpFrameHdr_t) + 8 + kBig + 8 + kTail;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
      Poll(1);
      ASSERT_TRUE(ReadSome(fd, &got));
    }
    ASSERT_EQ(got.size(), want);
    TcpFrameHdr_t h1;
    std::memcpy(&h1, got.data(), sizeof(h1));
    EXPECT_EQ(h1.magic, kTcpFrameMagic);
    EXPECT_EQ(h1.hdr_len, 8);
    EXPECT_EQ(h1.data_len, kBig);
    EXPECT_EQ(got[sizeof(h1)], 0xA1);
    const size_t at = sizeof(h1) + 8;
    EXPECT_TRUE(std::all_of(got.begin() + static_cast<long>(at), got.begin() + static_cast<long>(at + kBig),
                            [](uint8_t b) { return b == 0x5C; }));
    TcpFrameHdr_t h2;
    std::memcpy(&h2, got.data() + at + kBig, sizeof(h2));
    EXPECT_EQ(h2.magic, kTcpFrameMagic);
    EXPECT_EQ(h2.data_len, kTail);
    EXPECT_EQ(got[at + kBig + sizeof(h2)], 0xB2);
    EXPECT_EQ(got.back(), 0x6D);
  }
  // A data channel from the control peer's address whose first frame has
  // arrived, its endpoint available (-1 when it does not come).
  int FirstFrameArrived() {
    int fd = Data("127.0.0.1");
    std::vector<uint8_t> f = Frame(ep_id_, 0, 16, 0, 7);
    if (fd < 0 || !WriteAll(fd, f.data(), f.size())) return -1;
    const bool arrived = WaitUntil([&] {
      Poll(1);
      return g_received.size() == 1 && g_accepted.load() != 0 &&
             (qx_ep_lookup(ctx_.ctx(), g_accepted.load())->flags.load() & kQxEpAvailable) != 0;
    });
    return arrived ? fd : -1;
  }

  PosixCtx ctx_{"127.0.0.2", 2};
  std::vector<uint8_t> meta1_, meta2_, big_, tail_;  // SendBigThenSmall's
  uint16_t ctrl_port_ = 0;
  uint16_t data_port_ = 0;
  uint16_t ep_id_ = 0;
  int ctrl_ = -1;
  std::vector<int> data_;
};

TEST_F(QxPosixTcpServer, FirstFramesThatNameNoEndpointOfThePeerCloseWithOneDrop) {
  const struct {
    const char* name;
    const char* src;
    int ep_delta;
    uint8_t src_worker;
    uint16_t hdr_len;
    uint32_t data_len;
  } cases[] = {
      {"unknown ep_id", "127.0.0.1", 1, 0, 16, 8},
      {"foreign address", "127.0.0.3", 0, 0, 16, 8},
      {"src_worker 32", "127.0.0.1", 0, 32, 16, 8},
      {"hdr_len above the header area", "127.0.0.1", 0, 0, 200, 8},
      {"data_len above any buffer", "127.0.0.1", 0, 0, 16, 0x7fffffffu},
  };
  for (const auto& c : cases) {
    uint64_t before = Drops();
    int fd = Data(c.src);
    ASSERT_GE(fd, 0) << c.name;
    std::vector<uint8_t> f = Frame(static_cast<uint16_t>(ep_id_ + c.ep_delta), c.src_worker, c.hdr_len, c.data_len, 1);
    ASSERT_TRUE(WriteAll(fd, f.data(), f.size())) << c.name;
    EXPECT_TRUE(ClosedByServer(fd)) << c.name;
    EXPECT_EQ(Drops(), before + 1) << c.name;
  }
  EXPECT_TRUE(g_received.empty());
}

// The door's limits at the worker's own data port: a peer without a door
// connection has its unnamed channels capped and closed at the handshake
// limit; the handshaken opener's quiet channels (from its control address
// and from a device it announced) stay past the cap and the limit until its
// door connection goes, and one that names the connection serves.
TEST_F(QxPosixTcpServer, DataPortChannelsNamingNoConnectionAreCappedAndClosedUnlessTheirPeersConnectionVouches) {
  QxAcceptLimits limits;
  limits.handshake_ms = 300;
  limits.per_peer = 4;
  qx_set_accept_limits(limits);
  struct Reset {
    ~Reset() { qx_set_accept_limits(QxAcceptLimits{}); }
  } reset;
  const QxAcceptStats before = qx_get_accept_stats();
  std::vector<int> bare;
  for (int i = 0; i < 10; ++i) {
    bare.push_back(Data("127.0.0.3"));
    ASSERT_GE(bare.back(), 0) << i;
  }
  std::vector<int> quiet;
  for (const char* src : {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.4", "127.0.0.4", "127.0.0.1"}) {
    quiet.push_back(Data(src));
    ASSERT_GE(quiet.back(), 0) << src;
  }
  // Six bare ones beyond the cap are closed at once, four at the limit.
  std::vector<bool> closed(bare.size(), false);
  ASSERT_TRUE(WaitUntil([&] {
    Poll(1);
    for (size_t i = 0; i < bare.size(); ++i) {
      uint8_t b;
      const ssize_t n = ::recv(bare[i], &b, 1, MSG_DONTWAIT);
      closed[i] = closed[i] || n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
    return std::count(closed.begin(), closed.end(), true) == static_cast<long>(bare.size());
  }));
  QxAcceptStats st = qx_get_accept_stats();
  EXPECT_EQ(st.channels_refused - before.channels_refused, 6u);
  EXPECT_EQ(st.channels_closed_handshake - before.channels_closed_handshake, 4u);
  // Well past the limit the vouched ones are all open.
  for (int i = 0; i < 10; ++i) Poll(20);
  for (int fd : quiet) {
    uint8_t b;
    EXPECT_EQ(::recv(fd, &b, 1, MSG_DONTWAIT), -1) << "closed: the peer's handshaken connection vouches for it";
  }
  EXPECT_EQ(qx_get_accept_stats().channels_open - before.channels_open, quiet.size());
  // One names the connection and is served.
  std::vector<uint8_t> f = Frame(ep_id_, 0, 16, 0, 5);
  ASSERT_TRUE(WriteAll(quiet[0], f.data(), f.size()));
  EXPECT_TRUE(WaitUntil([&] {
    Poll(1);
    return g_received.size() == 1;
  }));
  // With the door connection gone nothing vouches for the others.
  ::close(ctrl_);
  ctrl_ = -1;
  for (size_t i = 1; i < quiet.size(); ++i) EXPECT_TRUE(ClosedByServer(quiet[i])) << i;
  st = qx_get_accept_stats();
  EXPECT_EQ(st.channels_closed_handshake - before.channels_closed_handshake, 4u + quiet.size() - 1);
  EXPECT_EQ(st.channels_refused - before.channels_refused, 6u);
}

TEST_F(QxPosixTcpServer, AnnouncedDeviceAddressJoinsAndLostFramingClosesOnlyThatChannel) {
  test::NetLogLines log;
  // From the control peer's own address and from a device it announced.
  for (const char* src : {"127.0.0.1", "127.0.0.4"}) {
    int fd = Data(src);
    ASSERT_GE(fd, 0) << src;
    std::vector<uint8_t> f = Frame(ep_id_, 0, 16, 0, 7);
    ASSERT_TRUE(WriteAll(fd, f.data(), f.size()));
  }
  EXPECT_TRUE(WaitUntil([&] {
    Poll(1);
    return g_received.size() == 2;
  }));
  // A frame with no data comes as one vector entry.
  for (const auto& r : g_received) {
    EXPECT_EQ(r.size(), 17u);
    EXPECT_EQ(r.back(), 1);
  }
  EXPECT_EQ(Drops(), 0u);
  // 16 bytes without the frame's magic, on a bound channel and as the
  // first frame of a new one: a stream that lost its framing cannot find
  // the next frame, so each is closed with one drop, and a frame sent
  // behind the garbage never arrives.
  uint8_t garbage[16];
  std::memset(garbage, 0x33, sizeof(garbage));
  std::vector<uint8_t> after = Frame(ep_id_, 0, 16, 100, 8);
  for (int fd : {data_[1], Data("127.0.0.1")}) {
    ASSERT_GE(fd, 0);
    const uint64_t before = Drops();
    ASSERT_TRUE(WriteAll(fd, garbage, sizeof(garbage)));
    (void)WriteAll(fd, after.data(), after.size());  // may meet the close
    EXPECT_TRUE(ClosedByServer(fd));
    EXPECT_EQ(Drops(), before + 1);
  }
  // The line is rate-limited (8 a second for the process): at most one each.
  EXPECT_LE(log.Count("falied to analyze io hdr data, close it."), 2);
  // The other channel and the listener go on.
  std::vector<uint8_t> f = Frame(ep_id_, 0, 16, 100, 9);
  ASSERT_TRUE(WriteAll(data_[0], f.data(), f.size()));
  int fresh = Data("127.0.0.4");
  ASSERT_GE(fresh, 0);
  std::vector<uint8_t> f2 = Frame(ep_id_, 0, 16, 0, 10);
  ASSERT_TRUE(WriteAll(fresh, f2.data(), f2.size()));
  EXPECT_TRUE(WaitUntil([&] {
    Poll(1);
    return g_received.size() == 4;
  }));
  ASSERT_EQ(g_received.size(), 4u);
  std::vector<uint8_t> tags = {g_received[2][0], g_received[3][0]};
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(tags, (std::vector<uint8_t>{9, 10}));
  for (const auto& r : g_received) EXPECT_NE(r[0], 8) << "nothing behind the garbage is delivered";
  EXPECT_EQ(Drops(), 2u);
}

// A frame cut off in its body, its peer then gone by EOF or by RST: the
// part is never delivered, the channel closes, and the receive descriptor
// and the large buffer the frame held come back. A frame of the raw
// buffer's size and one beyond it (a buffer of the domain) each way.
TEST_F(QxPosixTcpServer, AFrameCutOffInItsBodyThenEofOrRstIsDroppedWithWhatItHeld) {
  const qx_ctx* c = ctx_.ctx();
  for (bool rst : {false, true}) {
    for (uint32_t data_len : {c->raw_len / 2, 4 * c->raw_len}) {
      SCOPED_TRACE(std::string(rst ? "RST" : "EOF") + ", " + std::to_string(data_len) + " bytes");
      const uint64_t live = TcpLiveChannels();
      const size_t delivered = g_received.size();
      int fd = Data("127.0.0.1");
      ASSERT_GE(fd, 0);
      std::vector<uint8_t> whole = Frame(ep_id_, 0, 16, 8, 21);
      ASSERT_TRUE(WriteAll(fd, whole.data(), whole.size()));
      ASSERT_TRUE(WaitUntil([&] {
        Poll(1);
        return g_received.size() == delivered + 1;
      }));
      const uint32_t borrowed = ctx_.priv(0)->borrow_wr_cnt.load();
      qx_buf_stats_t before{};
      qx_buf_stats_dump(&before);
      std::vector<uint8_t> cut = Frame(ep_id_, 0, 16, data_len, 22);
      cut.resize(sizeof(TcpFrameHdr_t) + 16 + data_len / 2);
      ASSERT_TRUE(WriteAll(fd, cut.data(), cut.size()));
      Poll(50);  // the part is read into the frame's buffers
      if (data_len > c->raw_len) {
        qx_buf_stats_t during{};
        qx_buf_stats_dump(&during);
        EXPECT_GT(during.cur_used, before.cur_used) << "the frame holds a buffer of the domain";
      }
      if (rst) {
        linger l{1, 0};
        ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l)), 0);
      }
      ::close(fd);
      data_.pop_back();
      EXPECT_TRUE(WaitUntil([&] {
        Poll(1);
        return TcpLiveChannels() == live;
      }));
      EXPECT_EQ(g_received.size(), delivered + 1) << "nothing of the cut frame";
      EXPECT_EQ(ctx_.priv(0)->borrow_wr_cnt.load(), borrowed);
      qx_buf_stats_t after{};
      qx_buf_stats_dump(&after);
      EXPECT_EQ(after.cur_used, before.cur_used);
    }
  }
}

// A held endpoint's channel reads no further frame: its bytes wait in the
// socket, nothing of them on the ready list, until the gate lets it through.
namespace gate_test {
std::atomic<uint64_t> g_hold_conn{0};
bool HoldConn(void*, uint64_t conn, uint32_t, bool, TcpHeld) { return conn != g_hold_conn.load(); }
// Lets g_starts frames start (-1: any number), then holds every endpoint.
std::atomic<int> g_starts{-1};
bool CountStarts(void*, uint64_t, uint32_t, bool deliver, TcpHeld) {
  if (deliver) return true;
  int left = g_starts.load();
  if (left == 0) return false;
  if (left > 0) g_starts.store(left - 1);
  return true;
}
}  // namespace gate_test

TEST_F(QxPosixTcpServer, AHeldEndpointsFramesWaitInTheSocket) {
  int fd = FirstFrameArrived();
  ASSERT_GE(fd, 0);
  gate_test::g_hold_conn.store(g_accepted.load());
  TcpSetRecvGate(2, &gate_test::HoldConn, nullptr);
  for (uint8_t tag = 2; tag <= 4; ++tag) {
    std::vector<uint8_t> f = Frame(ep_id_, 0, 16, 100, tag);
    ASSERT_TRUE(WriteAll(fd, f.data(), f.size()));
  }
  Poll(50);
  EXPECT_EQ(g_received.size(), 1u);
  EXPECT_TRUE(TcpListEmpty(&ctx_.priv(0)->ready_list[0])) << "nothing was read";
  gate_test::g_hold_conn.store(0);
  EXPECT_TRUE(WaitUntil([&] {
    Poll(1);
    return g_received.size() == 4;
  }));
  TcpSetRecvGate(0, nullptr, nullptr);
  ASSERT_EQ(g_received.size(), 4u);
  for (uint8_t i = 1; i < 4; ++i) EXPECT_EQ(g_received[i][0], i + 1);
}

// Frames that come back to back, as a busy peer sends them: many in one
// read of the receiver, bodies across its staging buffer's end, larger ones
// read straight into a large buffer. Every frame arrives whole and in
// order, including those staged beyond one poll's read budget and those a
// held endpoint kept staged: no readable event comes for them.
TEST_F(QxPosixTcpServer, BackToBackFramesArriveWholeAndInOrder) {
  int fd = FirstFrameArrived();
  ASSERT_GE(fd, 0);
  const uint32_t raw = ctx_.ctx()->raw_len;
  const struct {
    const char* name;
    int frames;
    std::vector<uint32_t> sizes;  // data lengths in turn
    bool held;                    // the endpoint held while they arrive
  } cases[] = {
      {"small frames beyond the read budget", 300, {0, 8, 100}, false},
      {"4 KiB bodies across the stage's end", 40, {4096, 4096 + 44, 17}, false},
      {"raw and large bodies", 12, {raw, raw + 1, 3 * raw, 1000, 0}, false},
      {"staged while held", 40, {100, 1000}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_received.clear();
    g_received_data.clear();
    std::vector<uint8_t> burst;
    for (int i = 0; i < c.frames; ++i) {
      uint32_t len = c.sizes[static_cast<size_t>(i) % c.sizes.size()];
      std::vector<uint8_t> f = Frame(ep_id_, 0, 16, len, static_cast<uint8_t>(1 + i % 250));
      burst.insert(burst.end(), f.begin(), f.end());
    }
    if (c.held) {
      // The first frame starts (the others staged with it), then the gate
      // holds the endpoint.
      gate_test::g_starts.store(1);
      TcpSetRecvGate(2, &gate_test::CountStarts, nullptr);
      std::vector<uint8_t> f = Frame(ep_id_, 0, 16, 0, 251);
      burst.insert(burst.begin(), f.begin(), f.end());
    }
    // As fast as the socket takes it, the receiver polled only while it is
    // full.
    for (size_t at = 0; at < burst.size();) {
      ssize_t n = ::send(fd, burst.data() + at, burst.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        at += static_cast<size_t>(n);
      } else {
        ASSERT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << std::strerror(errno);
        Poll(1);
      }
    }
    if (c.held) {
      Poll(20);
      EXPECT_EQ(g_received.size(), 1u) << "the held endpoint's frames wait";
      gate_test::g_starts.store(-1);
    }
    const size_t want = static_cast<size_t>(c.frames) + (c.held ? 1 : 0);
    EXPECT_TRUE(WaitUntil([&] {
      Poll(1);
      return g_received.size() >= want;
    }));
    TcpSetRecvGate(0, nullptr, nullptr);
    ASSERT_EQ(g_received.size(), want);
    const size_t first = c.held ? 1 : 0;
    for (int i = 0; i < c.frames; ++i) {
      const size_t k = first + static_cast<size_t>(i);
      EXPECT_EQ(g_received[k][0], 1 + i % 250) << "frame " << i;
      EXPECT_EQ(g_received_data[k].first, c.sizes[static_cast<size_t>(i) % c.sizes.size()]) << "frame " << i;
      EXPECT_TRUE(g_received_data[k].second) << "frame " << i;
    }
  }
  EXPECT_EQ(Drops(), 0u);
}

// A channel left with staged bytes is read once a poll, the parked read
// taking its budget: read again for its readable socket in the same poll
// it queued twice what delivery takes, and its frames piled up on the
// ready list, each holding a descriptor, until the domain ran out of them.
TEST_F(QxPosixTcpServer, AParkedChannelIsReadOnceAPoll) {
  int fd = FirstFrameArrived();
  ASSERT_GE(fd, 0);
  g_received.clear();
  // More than the staging buffer holds: the socket stays readable while
  // the channel is parked.
  constexpr int kFrames = 3000;
  std::vector<uint8_t> burst;
  for (int i = 0; i < kFrames; ++i) {
    std::vector<uint8_t> f = Frame(ep_id_, 0, 16, 0, static_cast<uint8_t>(1 + i % 250));
    burst.insert(burst.end(), f.begin(), f.end());
  }
  ASSERT_GT(burst.size(), 2u * kTcpStageLen);
  ASSERT_TRUE(WriteAll(fd, burst.data(), burst.size()));
  TcpWrkPriv_t* p = ctx_.priv(0);
  size_t most_waiting = 0;
  EXPECT_TRUE(WaitUntil([&] {
    PollCompletion(0, 2, 0, kTcpDeliverMax);
    size_t waiting = 0;
    for (TcpLink* l = p->ready_list[0].next; l != &p->ready_list[0]; l = l->next) ++waiting;
    most_waiting = std::max(most_waiting, waiting);
    return g_received.size() == kFrames;
  }));
  EXPECT_EQ(most_waiting, 0u) << "a poll queued more than it delivered";
  EXPECT_LE(p->borrow_wr_dom[0].load(), 256u + kTcpDeliverMax) << "one batch and what one poll holds";
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_EQ(g_received[static_cast<size_t>(i)][0], 1 + i % 250) << "frame " << i;
  }
  EXPECT_EQ(Drops(), 0u);
}

// What the socket holds is taken with one read a poll: a read that came
// back short of the stage is not followed by another that finds nothing
// (the poll reports the socket again while bytes wait in it), and what
// arrives after it is read at the next poll.
TEST_F(QxPosixTcpServer, AShortReadIsTheLastOfItsPoll) {
  int fd = FirstFrameArrived();
  ASSERT_GE(fd, 0);
  TcpWrkPriv_t* p = ctx_.priv(0);
  // All of it acknowledged, so in the server's socket, before the poll.
  auto in_peer_socket = [&] {
    int unacked = -1;
    return ::ioctl(fd, SIOCOUTQ, &unacked) == 0 && unacked == 0;
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    g_received.clear();
    std::vector<uint8_t> burst;
    for (int i = 0; i < 20; ++i) {
      std::vector<uint8_t> f = Frame(ep_id_, 0, 16, 100, static_cast<uint8_t>(1 + i));
      burst.insert(burst.end(), f.begin(), f.end());
    }
    ASSERT_LT(burst.size(), kTcpStageLen);
    ASSERT_TRUE(WriteAll(fd, burst.data(), burst.size()));
    ASSERT_TRUE(WaitUntil(in_peer_socket));
    const uint64_t reads = p->rx_read_cnt.load();
    PollCompletion(0, 2, 0, 64);
    EXPECT_EQ(p->rx_read_cnt.load(), reads + 1);
    EXPECT_TRUE(WaitUntil([&] {
      Poll(1);
      return g_received.size() == 20;
    }));
    EXPECT_EQ(p->rx_read_cnt.load(), reads + 1) << "no read without a readable socket";
    for (int i = 0; i < 20; ++i) EXPECT_EQ(g_received[static_cast<size_t>(i)][0], 1 + i) << "frame " << i;
  }
  EXPECT_EQ(Drops(), 0u);
}

// Messages queued on one channel in one poll leave in one write, in queue
// order, each completed once.
TEST_F(QxPosixTcpServer, MessagesQueuedTogetherLeaveInOneWrite) {
  int fd = FirstFrameArrived();
  ASSERT_GE(fd, 0);
  uint64_t conn = CountSends();
  qx_ctx* ctx = ctx_.ctx();
  constexpr int kMsgs = 16;
  std::vector<std::vector<uint8_t>> metas;
  std::vector<uint8_t> data(4096, 0x77);
  std::vector<iovec> iovs(2 * kMsgs);
  std::vector<BufVectorT> m(kMsgs);
  for (int i = 0; i < kMsgs; ++i) {
    metas.emplace_back(ctx->meta_block, static_cast<uint8_t>(i));
    iovs[2 * i] = {metas.back().data(), 8};
    iovs[2 * i + 1] = {data.data(), data.size()};
    m[i] = {&iovs[2 * i], 2};
  }
  Mode mode{0, 0, 0};
  int sent = 0;
  uint64_t writes = ctx_.priv(0)->tx_write_cnt.load();
  ASSERT_EQ(SendMessage(conn, 0, m.data(), kMsgs, &mode, nullptr, &sent), 0);
  ASSERT_EQ(sent, kMsgs);
  EXPECT_TRUE(WaitUntil([&] {
    Poll(1);
    return SentOk().load() == kMsgs;
  }));
  EXPECT_EQ(ctx_.priv(0)->tx_write_cnt.load(), writes + 1);
  const size_t frame = sizeof(TcpFrameHdr_t) + 8 + data.size();
  std::vector<uint8_t> got(kMsgs * frame);
  ASSERT_TRUE(ReadAllBytes(fd, got.data(), got.size()));
  for (int i = 0; i < kMsgs; ++i) {
    TcpFrameHdr_t h;
    std::memcpy(&h, got.data() + static_cast<size_t>(i) * frame, sizeof(h));
    EXPECT_EQ(h.magic, kTcpFrameMagic) << i;
    EXPECT_EQ(h.data_len, data.size()) << i;
    EXPECT_EQ(got[static_cast<size_t>(i) * frame + sizeof(h)], i) << "in queue order";
  }
}

// Sent small requests leave their blocks to the next sends: a second round
// takes every block from the worker's kept ones, and its frames still leave
// whole and in order (a kept block carries nothing of its last request).
TEST_F(QxPosixTcpServer, SentRequestsBlocksServeTheNextRoundWhole) {
  int fd = FirstFrameArrived();
  ASSERT_GE(fd, 0);
  uint64_t conn = CountSends();
  qx_ctx* ctx = ctx_.ctx();
  TcpWrkPriv_t* priv = ctx_.priv(0);
  constexpr int kMsgs = 8;
  std::vector<std::vector<uint8_t>> metas;
  std::vector<std::vector<uint8_t>> datas;
  std::vector<iovec> iovs(2 * kMsgs);
  std::vector<BufVectorT> m(kMsgs);
  for (int i = 0; i < kMsgs; ++i) {
    metas.emplace_back(ctx->meta_block, static_cast<uint8_t>(i));
    datas.emplace_back(static_cast<size_t>(512 * (i + 1)), static_cast<uint8_t>(0x40 + i));
    iovs[2 * i] = {metas.back().data(), 8};
    iovs[2 * i + 1] = {datas.back().data(), datas.back().size()};
    m[i] = {&iovs[2 * i], 2};
  }
  Mode mode{0, 0, 0};
  uint32_t kept = 0;  // after the first round
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    int sent = 0;
    ASSERT_EQ(SendMessage(conn, 0, m.data(), kMsgs, &mode, nullptr, &sent), 0);
    ASSERT_EQ(sent, kMsgs);
    if (round == 2) EXPECT_EQ(priv->req_cache_cnt, kept - kMsgs) << "the round took blocks the first one left";
    EXPECT_TRUE(WaitUntil([&] {
      Poll(1);
      return SentOk().load() == round * kMsgs;
    }));
    if (round == 1) kept = priv->req_cache_cnt;
    EXPECT_GE(priv->req_cache_cnt, static_cast<uint32_t>(kMsgs));
    EXPECT_EQ(priv->req_cache_cnt, kept);
    for (int i = 0; i < kMsgs; ++i) {
      std::vector<uint8_t> got(sizeof(TcpFrameHdr_t) + 8 + datas[i].size());
      ASSERT_TRUE(ReadAllBytes(fd, got.data(), got.size())) << i;
      TcpFrameHdr_t h;
      std::memcpy(&h, got.data(), sizeof(h));
      EXPECT_EQ(h.magic, kTcpFrameMagic) << i;
      EXPECT_EQ(h.data_len, datas[i].size()) << i;
      EXPECT_EQ(got[sizeof(h)], i) << "in queue order";
      EXPECT_EQ(got.back(), 0x40 + i) << i;
    }
  }
}

// A message larger than the socket takes goes out over several flushes;
// the one queued behind it on the channel waits for it.
TEST_F(QxPosixTcpServer, LargeSendSpansFlushesAndTheNextWaits) {
  int fd = FirstFrameArrived();
  ASSERT_GE(fd, 0);
  uint64_t conn = CountSends();
  ASSERT_NO_FATAL_FAILURE(SendBigThenSmall(conn));
  Poll(5);
  EXPECT_EQ(SentOk().load(), 0) << "nothing read yet: the socket cannot have taken 64 MiB";
  // Read the stream while the worker flushes: the big frame whole, then
  // the small one.
  ASSERT_NO_FATAL_FAILURE(ReadBigThenSmall(fd));
  EXPECT_TRUE(WaitUntil([&] {
    Poll(1);
    return SentOk().load() == 2;
  }));
}

// The accepted channel of the data socket `fd` (null before its first frame).
TcpChannel* ChannelOf(qx_ctx* ctx, uint64_t conn, int fd) {
  sockaddr_in local{};
  socklen_t len = sizeof(local);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  TcpChannel* found = nullptr;
  qx_ep_for_each_channel(qx_ep_lookup(ctx, conn), [&](qx_channel* c) {
    auto* ch = static_cast<TcpChannel*>(c);
    if (ch->peer_port == ntohs(local.sin_port)) found = ch;
    return found == nullptr;
  });
  return found;
}

// A peer that reads nothing (a stopped client) fills the socket: its
// channel waits until the kernel reports the socket writable again, rather
// than a refused write each poll; once the peer reads, the big frame and the
// one queued behind it arrive whole.
TEST_F(QxPosixTcpServer, ASocketThatRefusesAWriteIsNotTriedAgainEachPoll) {
  int fd = FirstFrameArrived();
  ASSERT_GE(fd, 0);
  uint64_t conn = CountSends();
  TcpWrkPriv_t* priv = ctx_.priv(0);
  ASSERT_NO_FATAL_FAILURE(SendBigThenSmall(conn));
  Poll(5);  // the socket's buffers fill
  const uint64_t writes = priv->tx_write_cnt.load();
  constexpr int kPolls = 200;
  Poll(kPolls);
  EXPECT_LE(priv->tx_write_cnt.load() - writes, 2u) << "writes in " << kPolls << " polls of a peer reading nothing";
  EXPECT_EQ(SentOk().load(), 0);
  ASSERT_NO_FATAL_FAILURE(ReadBigThenSmall(fd));
  EXPECT_TRUE(WaitUntil([&] {
    Poll(1);
    return SentOk().load() == 2;
  }));
}

// Two channels of one endpoint: one whose peer reads nothing for a while,
// one carrying a message each poll throughout. The second's messages leave
// in the poll they were queued in, also while the first waits and after its
// socket became writable again; the first's frame arrives whole.
TEST_F(QxPosixTcpServer, AWaitingChannelHoldsBackNoOtherAndLosesNoWakeup) {
  int stuck = FirstFrameArrived();
  ASSERT_GE(stuck, 0);
  int other = Data("127.0.0.4");
  ASSERT_GE(other, 0);
  std::vector<uint8_t> f = Frame(ep_id_, 0, 16, 0, 8);
  ASSERT_TRUE(WriteAll(other, f.data(), f.size()));
  uint64_t conn = CountSends();
  qx_ctx* ctx = ctx_.ctx();
  TcpWrkPriv_t* priv = ctx_.priv(0);
  TcpChannel* a = nullptr;
  TcpChannel* b = nullptr;
  ASSERT_TRUE(WaitUntil([&] {
    Poll(1);
    a = ChannelOf(ctx, conn, stuck);
    b = ChannelOf(ctx, conn, other);
    return a != nullptr && b != nullptr && (b->tcp_flags & kTcpConnected) != 0;
  }));
  const uint32_t kBig = 32u << 20;
  std::vector<uint8_t> meta(ctx->meta_block, 0xC3);
  std::vector<uint8_t> big(kBig, 0x4E);
  iovec vb[2] = {{meta.data(), 8}, {big.data(), kBig}};
  BufVectorT mb{vb, 2};
  Mode mode{0, 0, 0};
  qx_tx_desc tx{};
  ASSERT_EQ(TcpPostSend(ctx, &ctx->workers[0], a, &tx, &mb, &mode), 0);
  Poll(5);
  std::vector<uint8_t> small(ctx->meta_block, 0x2B);
  iovec vs[1] = {{small.data(), 16}};
  BufVectorT ms{vs, 1};
  const size_t small_frame = sizeof(TcpFrameHdr_t) + 16;
  const size_t want = sizeof(TcpFrameHdr_t) + 8 + kBig;
  std::vector<uint8_t> got_a;
  std::vector<uint8_t> got_b;
  const uint64_t writes = priv->tx_write_cnt.load();
  int round = 0;
  int refused_waiting = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  const uint64_t b_sent = b->snd_io;
  for (; round < 100 || (got_a.size() < want && std::chrono::steady_clock::now() < deadline); ++round) {
    ASSERT_EQ(TcpPostSend(ctx, &ctx->workers[0], b, &tx, &ms, &mode), 0) << round;
    Poll(1);
    ASSERT_EQ(b->snd_io, b_sent + round + 1) << "the other channel's message of round " << round;
    if (round == 50) refused_waiting = static_cast<int>(priv->tx_write_cnt.load() - writes) - (round + 1);
    if (round >= 50) ASSERT_TRUE(ReadSome(stuck, &got_a));  // the peer reads again
    ASSERT_TRUE(ReadSome(other, &got_b));
  }
  EXPECT_LE(refused_waiting, 2) << "writes of the waiting channel in 50 polls";
  ASSERT_EQ(got_a.size(), want);
  EXPECT_EQ(got_a[sizeof(TcpFrameHdr_t)], 0xC3);
  EXPECT_TRUE(std::all_of(got_a.begin() + static_cast<long>(sizeof(TcpFrameHdr_t) + 8), got_a.end(),
                          [](uint8_t x) { return x == 0x4E; }));
  EXPECT_TRUE(WaitUntil([&] { return ReadSome(other, &got_b) && got_b.size() == round * small_frame; }));
  EXPECT_TRUE(WaitUntil([&] {
    Poll(1);
    return SentOk().load() == round + 1;
  }));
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
  const ScratchDir scratch{dir};
  uint16_t port = 0;
  pid_t echo = StartEcho(dir + "/echo.out", &port);
  ASSERT_GT(echo, 0) << ReadAll(dir + "/echo.out");
  qx_peer::PingParams params;
  params.count = 10000;
  params.size = 65536;  // above the inline receive buffer: large buffers on both sides
  params.in_flight = 16;
  // Half the case's own time limit: a stalled ping fails here, with its
  // counts and the echo's log.
  params.seconds = 60 * WaitScale();
  qx_peer::PingResult r;
  ASSERT_EQ(qx_peer::RunPosixPing("127.0.0.1", "127.0.0.2", port, params, &r), 0);
  std::printf("sent=%lu done=%lu received=%lu returned=%lu errors=%lu\n", static_cast<unsigned long>(r.sent),
              static_cast<unsigned long>(r.done), static_cast<unsigned long>(r.received),
              static_cast<unsigned long>(r.returned), static_cast<unsigned long>(r.errors));
  EXPECT_EQ(r.sent, 10000u);
  EXPECT_EQ(r.done, 10000u);
  EXPECT_EQ(r.received, 10000u) << ReadAll(dir + "/echo.out");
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

// The channel of worker 0 to remote worker 0, or null.
TcpChannel* ChannelToRemote0(uint64_t conn) {
  qx_ep* ep = qx_ep_lookup(get_qx_ctx(), conn);
  if (ep == nullptr) {
    return nullptr;
  }
  TcpChannel* found = nullptr;
  QxSpinGuard lock(ep->ch_lock);
  for (qx_channel* c = ep->ch_head; c != nullptr; c = c->ep_next) {
    auto* t = static_cast<TcpChannel*>(c);
    if (t->remote_wrk == 0 && t->state.load() == kQxChStateConnected) {
      found = t;
    }
  }
  return found;
}

timespec g_first_connect{};

// Just after the handshake: the data channel to remote worker 0 breaks.
void BreakRemote0(uint64_t conn) {
  TcpChannel* ch = nullptr;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((ch = ChannelToRemote0(conn)) == nullptr && std::chrono::steady_clock::now() < deadline) {
    PollCompletion(0, 1, 0, 64);
  }
  ASSERT_NE(ch, nullptr);
  g_first_connect = ch->conn_start;
  ::shutdown(ch->fd, SHUT_RDWR);
  // The slot comes back by itself; the ping then runs over it.
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
  TcpChannel* again = nullptr;
  while (((again = ChannelToRemote0(conn)) == nullptr || same(again->conn_start, g_first_connect)) &&
         std::chrono::steady_clock::now() < deadline) {
    PollCompletion(0, 1, 0, 64);
  }
}

TEST(QxPosixTcp, BrokenChannelReconnectsASecondAfterItsConnectAndCarriesOn) {
  std::string dir = zelbo::tolm::test::MakeTempDir("qx-posix-reconnect");
  const ScratchDir scratch{dir};
  uint16_t port = 0;
  pid_t echo = StartEcho(dir + "/echo.out", &port);
  ASSERT_GT(echo, 0) << ReadAll(dir + "/echo.out");
  test::NetLogLines log;
  qx_peer::PingParams params;
  params.count = 200;
  params.size = 1024;
  params.in_flight = 4;
  params.seconds = 60 * WaitScale();
  params.after_available = &BreakRemote0;
  qx_peer::PingResult r;
  ASSERT_EQ(qx_peer::RunPosixPing("127.0.0.1", "127.0.0.2", port, params, &r), 0);
  EXPECT_EQ(r.received, 200u);
  EXPECT_EQ(r.errors, 0u);
  TcpChannel* now = ChannelToRemote0(r.conn);
  ASSERT_NE(now, nullptr);
  int64_t ms = (now->conn_start.tv_sec - g_first_connect.tv_sec) * 1000 +
               (now->conn_start.tv_nsec - g_first_connect.tv_nsec) / 1000000;
  EXPECT_GE(ms, 1000);
  EXPECT_LT(ms, 5000 * WaitScale());
  EXPECT_EQ(now->retry, 1);
  EXPECT_EQ(log.Count("[PosixConnectChannel]posix lwrk0 rwrk0 "), 2);
  qx_peer::StopPosixPing(r.conn);
  ::kill(echo, SIGKILL);
  ::waitpid(echo, nullptr, 0);
}

}  // namespace posix_tcp_test
}  // namespace zelbo::tolm::network::transport
