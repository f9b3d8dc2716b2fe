// The XRC transport: the handshake's worker count, the peer queue a send
// goes to, the receive queue pairs' cache, the start on a device without
// shared receive queues, the fill of the shared receive queues at
// registration; and the ping-pong between two processes on the software
// verbs device (control from 127.0.0.1 to an echo peer on 127.0.0.2).
#include "network/transport/rdma_xrc_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/temp_dir.h"
#include "common/testing/wait_until.h"
#include "network/transport/base/ring.h"
#include "network/transport/connection.h"
#include "network/transport/door.h"
#include "network/transport/hook.h"
#include "network/transport/rndv.h"
#include "network/transport/scheduler.h"
#include "network/transport/softverbs/softverbs.h"
#include "network/transport/testing/net_log_lines.h"
#include "network/transport/testing/posix_peer.h"
#include "network/transport/testing/raw_peer.h"
#include "network/transport/testing/rdma_ctx.h"
#include "network/transport/testing/rdma_peer.h"

namespace zelbo::tolm::network::transport {
namespace rdma_xrc_test {

using common::test::WaitUntil;

class QxRdmaXrc : public ::testing::Test {};

int XrcWaitScale() {
  const char* s = std::getenv("QN_TEST_WAIT_SCALE");
  int n = s != nullptr ? std::atoi(s) : 1;
  return n > 0 ? n : 1;
}

// A channel in init on a context of the RDMA base's tests, for its
// handshake alone: its queue pairs are only looked at, never used, before
// the handshake's counts are read.
struct NegoChannel {
  NegoChannel() {
    ch.ctx = rc.ctx();
    ch.ep = &ep;
    ch.qp = reinterpret_cast<ibv_qp*>(0x1000);
    ch.qp2 = reinterpret_cast<ibv_qp*>(0x2000);
  }
  softverbs::SoftVerbs sv;
  test::RdmaCtx rc{test::RdmaCtxOptions{}};
  test::NetLogLines lines;
  qx_ep ep;
  qx_xrc_channel ch;
};

TEST_F(QxRdmaXrc, AHandshakeAnnouncingMoreThan32WorkersIsRefused) {
  NegoChannel c;
  test::RdmaCtx& rc = c.rc;
  test::NetLogLines& lines = c.lines;
  qx_xrc_channel& ch = c.ch;
  std::vector<uint8_t> payload(56 + 4 * 33, 0);
  uint32_t n = 33;
  std::memcpy(payload.data() + 48, &n, 4);
  // The code that puts the endpoint in error, as a short payload's does.
  EXPECT_EQ(qx_rdma_xrc_process_msg(rc.ctx(), 2, payload.data(), payload.size(), &ch), kQxErrNotInit);
  EXPECT_EQ(ch.state.load(), kQxChStateInit);
  EXPECT_EQ(ch.peer_workers, 0u);
  EXPECT_EQ(lines.Count("nego msg worker num is wrong, worker_num 33, max num 32."), 1);
  // Not in init: ignored.
  ch.state.store(kQxChStateConnected);
  EXPECT_EQ(qx_rdma_xrc_process_msg(rc.ctx(), 2, payload.data(), payload.size(), &ch), 0);
  EXPECT_EQ(lines.Count("recv init nego msg, but channel is not in INIT"), 1);
}

// The handshake payload is 56 bytes and 4 per announced worker: every
// shorter one is refused before its connection data or queue numbers are
// read, whatever the channel's state.
TEST_F(QxRdmaXrc, EveryHandshakePayloadShorterThanItsWorkersNeedIsRefusedUnread) {
  NegoChannel c;
  test::RdmaCtx& rc = c.rc;
  test::NetLogLines& lines = c.lines;
  qx_xrc_channel& ch = c.ch;
  ch.state.store(kQxChStateConnected);
  std::vector<uint8_t> payload(56 + 4 * 2, 0x5a);
  uint32_t n = 2;
  std::memcpy(payload.data() + 48, &n, 4);
  for (size_t len = 0; len < payload.size(); ++len) {
    EXPECT_EQ(qx_rdma_xrc_process_msg(rc.ctx(), 2, payload.data(), len, &ch), kQxErrNotInit) << len;
  }
  EXPECT_EQ(lines.Count("recv init nego msg of 55 bytes, expected 56."), 1);
  EXPECT_EQ(lines.Count("recv init nego msg of 63 bytes, expected 64."), 1);
  EXPECT_EQ(ch.peer_workers, 0u);
  EXPECT_EQ(ch.remote_srqn[0], 0u);
  // Whole, it passes the bound (and a connected channel ignores it).
  EXPECT_EQ(qx_rdma_xrc_process_msg(rc.ctx(), 2, payload.data(), payload.size(), &ch), 0);
  EXPECT_EQ(lines.Count("recv init nego msg, but channel is not in INIT"), 1);
  // Messages 3 and 4 carry nothing: no length is short for them.
  ch.state.store(kQxChStateInit);
  EXPECT_EQ(qx_rdma_xrc_process_msg(rc.ctx(), 3, nullptr, 0, &ch), 0);
  EXPECT_EQ(ch.state.load(), kQxChStateInit);
  EXPECT_EQ(qx_rdma_xrc_process_msg(rc.ctx(), 4, nullptr, 0, &ch), 0);
  EXPECT_NE(ch.flags.load() & kQxChNoNego, 0u);
}

TEST_F(QxRdmaXrc, ASubQueueBeyondThePeersWorkersGoesToWorkerZerosQueue) {
  qx_xrc_channel ch;
  ch.peer_workers = 3;
  ch.remote_srqn[0] = 100;
  ch.remote_srqn[1] = 101;
  ch.remote_srqn[2] = 102;
  ch.remote_srqn[3] = 999;  // beyond the count: never used
  const std::pair<uint16_t, uint32_t> cases[] = {{0, 100}, {1, 101}, {2, 102}, {3, 100}, {31, 100}, {600, 100}};
  for (auto [sq, srqn] : cases) {
    EXPECT_EQ(xrc_remote_srqn(&ch, sq), srqn) << sq;
  }
}

// Endpoints of type 1 in the context's registry, their channels keyed by
// (device slot << 32) | receive queue pair number.
TEST_F(QxRdmaXrc, TheReceiveCacheReplacesFromTheFirstAndForgetsFreedChannels) {
  qx_ctx ctx;
  qx_conn_ctx cc;
  ctx.conn = &cc;
  cc.registry = qx_gen_table_create(16);
  qx_ep ep;
  ep.transport_type = kQxTransportXrc;
  ep.ch_reg = qx_gen_table_create(kQxChRegistrySize);
  ASSERT_EQ(qx_gen_table_insert(cc.registry, 1, &ep), 0);
  qx_xrc_channel chs[10];
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(qx_gen_table_insert(ep.ch_reg, (uint64_t{1} << 32) | (100 + i), &chs[i]), 0);
  }
  qx_xrc_worker xw;
  qx_xrc_cache cache;
  xw.qpn_cache = &cache;
  xw.cache_flush = [](qx_xrc_cache* c) {
    c->count = 0;
    c->victim = 0;
  };
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(xrc_find_channel(&ctx, &xw, 100 + i, 1), &chs[i]);
  }
  EXPECT_EQ(cache.count, 8u);
  EXPECT_EQ(xrc_find_channel(&ctx, &xw, 100, 0), nullptr);  // another device slot
  // The ninth and tenth replace the first and the second.
  EXPECT_EQ(xrc_find_channel(&ctx, &xw, 108, 1), &chs[8]);
  EXPECT_EQ(cache.entries[0].channel, &chs[8]);
  EXPECT_EQ(cache.victim, 1u);
  EXPECT_EQ(xrc_find_channel(&ctx, &xw, 109, 1), &chs[9]);
  EXPECT_EQ(cache.entries[1].channel, &chs[9]);
  EXPECT_EQ(cache.entries[2].channel, &chs[2]);
  // A cached hit does not touch the registry: a channel gone from it but
  // still cached is found until the worker is told.
  qx_gen_table_remove(ep.ch_reg, &chs[9]);
  EXPECT_EQ(xrc_find_channel(&ctx, &xw, 109, 1), &chs[9]);
  xw.cache_gen.fetch_add(1);  // what freeing a channel does
  EXPECT_EQ(xrc_find_channel(&ctx, &xw, 109, 1), nullptr);
  EXPECT_EQ(xw.cache_seen, 1u);
  EXPECT_EQ(xrc_find_channel(&ctx, &xw, 103, 1), &chs[3]);
  EXPECT_EQ(cache.count, 1u);
  qx_gen_table_destroy(ep.ch_reg);
  qx_gen_table_destroy(cc.registry);
}

// The drain check of a closing channel: every worker must have returned
// what it received on the channel's endpoint and domain.
TEST_F(QxRdmaXrc, AHeldDescriptorKeepsAClosingChannelWaitingWithFewLines) {
  softverbs::SoftVerbs sv;
  test::RdmaCtxOptions o;
  o.workers = 2;
  test::RdmaCtx rc(o);
  test::NetLogLines lines;
  qx_ep_stat stats[2];
  qx_ep ep;
  ep.stats[0] = stats;
  qx_xrc_channel ch;
  ch.ctx = rc.ctx();
  ch.ep = &ep;
  stats[0].received = 5;
  stats[0].returned = 5;
  stats[1].received = 3;
  stats[1].returned = 2;  // worker 1 still holds one
  rc.SetClock(10'000'000);
  for (int i = 0; i < 100; ++i) {
    EXPECT_FALSE(xrc_rx_recycle_check(&ch));
  }
  EXPECT_EQ(lines.Count("recycle rx wr is not completed, worker id 1, received 3, returned 2"), 8);
  rc.SetClock(11'000'000);  // the next second has its own 8
  EXPECT_FALSE(xrc_rx_recycle_check(&ch));
  EXPECT_EQ(lines.Count("recycle rx wr is not completed"), 9);
  stats[1].returned = 3;
  EXPECT_TRUE(xrc_rx_recycle_check(&ch));
}

// The real core in this process on the software device.
struct XrcCtx {
  explicit XrcCtx(bool no_srq = false) {
    dir = zelbo::tolm::test::MakeTempDir("qx-xrc");
    ::mkdir((dir + "/fabric").c_str(), 0700);
    fabric = qx_peer::StartRdmaFabric("127.0.0.1", dir + "/fabric", IBV_MTU_4096, no_srq);
    qx_install_transport_core();
    qx_install_rdma_xrc_transport();
    InitOptions o;
    o.worker_num = 2;
    o.domain_num = 1;
    o.domain[0] = {0, 0, 1, 256};
    o.transport = 1u << kQxTransportXrc;
    o.ip_addr_num = 1;
    inet_pton(AF_INET, "127.0.0.1", o.ip_addr[0]);
    unsigned mask = kQxOptWorkerNum | kQxOptDomainNum | kQxOptTransport | kQxOptIpAddrNum | kQxOptIpAddr;
    ret = fabric == 0 ? QxInit(&o, mask) : -1;
  }
  ~XrcCtx() {
    if (get_qx_ctx() != nullptr) {
      QxExit();
    }
    for (auto& [p, len] : maps) {
      ::munmap(p, len);
    }
    qx_install_transport(kQxTransportXrc, nullptr);
    qx_peer::StopRdmaFabric();
    zelbo::tolm::test::RemoveTempDir(dir);
  }
  int RegisterPool() {
    qx_ctx* c = get_qx_ctx();
    uint64_t need = uint64_t{qx_wr_total_num(c, 0)} * (c->meta_block + c->raw_len) + (16u << 20);
    void* p = ::mmap(nullptr, need, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
      return -1;
    }
    maps.emplace_back(p, need);
    return RegisterMems(p, need);
  }
  std::string dir;
  int fabric = -1;
  int ret = -1;
  std::vector<std::pair<void*, uint64_t>> maps;
};

TEST_F(QxRdmaXrc, ADeviceWithoutSharedReceiveQueuesFailsTheStart) {
  test::NetLogLines lines;
  XrcCtx x(true);
  ASSERT_EQ(x.fabric, 0);
  EXPECT_EQ(x.ret, kQxErrOpenXrcd);
  EXPECT_EQ(get_qx_ctx(), nullptr);
  EXPECT_EQ(lines.Count("Failed to open xrcd."), 1);
}

// The XRC domain takes no file, also when "/tmp/xrc_domain" is there
// already (planted by anyone: another user, another run): the start
// succeeds with the domain opened on no descriptor and leaves the file as
// it was.
TEST_F(QxRdmaXrc, AnXrcDomainFileAlreadyThereIsLeftAloneAndTheDomainTakesNone) {
  const char* path = "/tmp/xrc_domain";
  struct stat st {};
  bool ours = false;
  if (::lstat(path, &st) != 0) {
    int fd = ::open(path, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0440);
    if (fd >= 0) {
      EXPECT_EQ(::write(fd, "planted", 7), 7);
      ::close(fd);
      ours = true;
    }
    ASSERT_EQ(::lstat(path, &st), 0);
  }
  {
    XrcCtx x;
    ASSERT_EQ(x.ret, 0);
    ASSERT_NE(softverbs::SoftVerbs::current(), nullptr);
    EXPECT_EQ(softverbs::SoftVerbs::current()->last_xrcd_fd(), -1);
  }
  struct stat now {};
  // Another run may have taken its own file away meanwhile.
  if (::lstat(path, &now) == 0 && now.st_ino == st.st_ino) {
    EXPECT_EQ(now.st_size, st.st_size);
    EXPECT_EQ(now.st_mode, st.st_mode);
    EXPECT_EQ(now.st_mtim.tv_sec, st.st_mtim.tv_sec);
    EXPECT_EQ(now.st_mtim.tv_nsec, st.st_mtim.tv_nsec);
  }
  if (ours) {
    ::unlink(path);
  }
}

TEST_F(QxRdmaXrc, RegisteringReceiveMemoryTwiceFillsOnlyEmptyQueues) {
  XrcCtx x;
  ASSERT_EQ(x.ret, 0);
  // The XRC domain is opened without a file (a look at the shared /tmp
  // would race the case above planting one there, in this run or another).
  ASSERT_NE(softverbs::SoftVerbs::current(), nullptr);
  EXPECT_EQ(softverbs::SoftVerbs::current()->last_xrcd_fd(), -1);
  qx_ctx* ctx = get_qx_ctx();
  auto srq = [&](int w) { return static_cast<qx_xrc_worker*>(ctx->workers[w].priv[0])->srq_chan[0]; };
  ASSERT_NE(srq(0), nullptr);
  ASSERT_NE(srq(1), nullptr);
  EXPECT_EQ(qx_rdma_owned(&srq(0)->rx), 0u);
  int first = x.RegisterPool();
  ASSERT_GE(first, 0);
  uint64_t high = srq(0)->rx.free_rx_wr_pool.high_wm;
  EXPECT_EQ(qx_rdma_owned(&srq(0)->rx), high);
  EXPECT_EQ(qx_rdma_owned(&srq(1)->rx), high);
  // The registration's fill once more (what a later registration of
  // receive memory runs): worker 1's queue, emptied meanwhile, is filled
  // again; worker 0's, with 10 of its descriptors out, is left alone.
  recycle_wr(ctx, &srq(1)->rx);
  ASSERT_EQ(qx_rdma_owned(&srq(1)->rx), 0u);
  qx_rdma_wr* out[10];
  ASSERT_EQ(get_free_wr(&srq(0)->rx, 10, out), 10u);
  EXPECT_EQ(qx_hook_run(QX_HOOK_TYPE_POST_REG_MEM, ctx, &ctx->mrs[first + 2]), QX_HOOK_NOT_HANDLED);
  EXPECT_EQ(qx_rdma_owned(&srq(0)->rx), high);
  EXPECT_EQ(qx_ring_count(srq(0)->rx.free_rx_wr_pool.ring), high - 10);
  EXPECT_EQ(qx_rdma_owned(&srq(1)->rx), high);
  return_wr(&srq(0)->rx, 10, out);
  // Each worker's queue number is what the handshake announces.
  auto* dev = static_cast<qx_xrc_dev*>(static_cast<qx_rdma_slot*>(ctx->devices[0].priv)->xrc_dev);
  EXPECT_EQ(dev->srq_count[0], 2u);
  EXPECT_NE(dev->srq_tab[0][0], dev->srq_tab[0][1]);
}

// This process on 127.0.0.1 and an XRC echo peer on 127.0.0.2.
struct XrcPeerEnv {
  XrcPeerEnv() {
    dir = zelbo::tolm::test::MakeTempDir("qx-xrc2");
    ::mkdir((dir + "/fabric").c_str(), 0700);
    out = dir + "/peer.out";
  }
  ~XrcPeerEnv() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    qx_peer::StopRdmaFabric();
    qx_peer::SetPeerTransport(kQxTransportPosix);
    qx_install_transport(kQxTransportXrc, nullptr);
    zelbo::tolm::test::RemoveTempDir(dir);
  }
  std::string Out() const { return qx_peer::ReadFileText(out); }
  // The peer is listening and this side's device is up: true.
  bool Start() {
    if (qx_peer::StartRdmaFabric("127.0.0.1", dir + "/fabric", IBV_MTU_4096) != 0) {
      return false;
    }
    qx_peer::SetPeerTransport(kQxTransportXrc);
    port = test::PickFreePort("127.0.0.2");
    pid = qx_peer::SpawnTestPeer(QX_TEST_PEER_BIN,
                                 {"--role", "echo", "--local", "127.0.0.2", "--port", std::to_string(port), "--seconds",
                                  "120", "--workers", "2", "--transport", "xrc", "--fabric", dir + "/fabric"},
                                 out);
    return pid > 0 && WaitUntil([&] { return Out().find("listening") != std::string::npos; },
                                std::chrono::seconds(20 * XrcWaitScale()));
  }
  int Ping(uint64_t count, qx_peer::PingResult* r, uint32_t size = 4096) const {
    qx_peer::PingParams params;
    params.count = count;
    params.size = size;
    params.in_flight = 16;
    params.seconds = 60 * XrcWaitScale();
    params.workers = workers;
    int ret = qx_peer::RunPosixPing("127.0.0.1", "127.0.0.2", port, params, r);
    std::printf("sent=%lu received=%lu returned=%lu tx_errors=%lu\n", static_cast<unsigned long>(r->sent),
                static_cast<unsigned long>(r->received), static_cast<unsigned long>(r->returned),
                static_cast<unsigned long>(r->errors));
    return ret;
  }

  // Started, then `count` pings, every one answered.
  void StartAndPing(uint64_t count, qx_peer::PingResult* r) {
    ASSERT_TRUE(Start()) << Out();
    ASSERT_EQ(Ping(count, r), 0) << Out();
    ASSERT_EQ(r->received, count);
  }

  std::string dir;
  std::string out;
  pid_t pid = -1;
  uint16_t port = 0;
  int workers = 1;  // of this side; the ping runs on worker 0
};

// The same over the control socket: a short channel handshake, or one
// announcing more than 32 workers, never connects the accepted side's
// channel and puts the endpoint in error (closed: its peer learns at
// once). Two workers announced: 64 bytes are answered.
TEST_F(QxRdmaXrc, AHandshakeShorterThanItsWorkersNeedNeverConnectsTheChannel) {
  test::NetLogLines lines;
  qx_peer::LocalRdmaEcho echo;
  ASSERT_TRUE(echo.Start("127.0.0.1", kQxTransportXrc));
  std::vector<test::Bytes> payloads;
  for (size_t len : {0, 55, 56, 63, 64, 56 + 4 * 33}) {
    payloads.emplace_back(len, 0x11);
    if (len >= 52) {
      const uint32_t n = len == 56 + 4 * 33 ? 33 : 2;
      std::memcpy(payloads.back().data() + 48, &n, 4);
    }
  }
  // Channel 0 of kind 0 is the accepted side's XRC channel.
  const std::map<size_t, std::vector<uint32_t>> answered = {{64, {2, kQxMsgKeepalive}}};
  EXPECT_EQ(echo.Answers(0, payloads, 64, XrcWaitScale()), answered);
  echo.Stop();
  EXPECT_EQ(lines.Count("recv init nego msg of 63 bytes, expected 64."), 1);
  EXPECT_EQ(lines.Count("nego msg worker num is wrong, worker_num 33, max num 32."), 1);
}

// The buffer memory goes while a worker still polls its shared receive
// queues: their records give every descriptor back and stay (the worker
// keeps refilling from them), so nothing is freed under the worker.
TEST_F(QxRdmaXrc, BufferMemoryUnregisteredUnderAPollingWorkerKeepsTheQueueRecords) {
  XrcPeerEnv p;
  qx_peer::PingResult r;
  ASSERT_NO_FATAL_FAILURE(p.StartAndPing(200, &r));
  const int buffer = qx_peer::BufferRegionId();
  ASSERT_GE(buffer, 0);
  test::NetLogLines lines;
  qx_peer::PollingWorker worker;
  EXPECT_EQ(UnRegisterMem(buffer), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  worker.Stop();
  EXPECT_GE(lines.Count("check recycle rx wr is completed"), 1);
  qx_peer::StopPosixPing(r.conn);
}

TEST_F(QxRdmaXrc, TwoProcessPingPong) {
  XrcPeerEnv p;
  ASSERT_TRUE(p.Start()) << p.Out();
  qx_peer::PingResult r;
  int ret = p.Ping(10000, &r);
  qx_peer::StopPosixPing(r.conn);
  ASSERT_EQ(ret, 0) << p.Out();
  EXPECT_EQ(r.sent, 10000u);
  EXPECT_EQ(r.received, 10000u);
  EXPECT_EQ(r.returned, 10000u);
  EXPECT_EQ(r.errors, 0u);
}

// Messages of 64 KiB go by rendezvous both ways (the echo sends each one
// back), and this side gives each back as it arrives, mostly before its
// ATS has completed: once all are answered, every receive request is back
// and counted so, and the closed connection's channels are freed.
TEST_F(QxRdmaXrc, RendezvousBothWaysLeavesTheCountsEvenAndTheChannelsFree) {
  XrcPeerEnv p;
  ASSERT_TRUE(p.Start()) << p.Out();
  qx_peer::PingResult r;
  ASSERT_EQ(p.Ping(300, &r, 64 * 1024), 0) << p.Out();
  ASSERT_EQ(r.received, 300u);
  EXPECT_EQ(r.errors, 0u);
  EXPECT_GE(qx_rndv_worker_stats(0).send_rts, 300u);
  EXPECT_GE(qx_rndv_worker_stats(0).recv_rts, 300u);
  EXPECT_EQ(qx_peer::ReceiveCountsLeft(r.conn), "");
  qx_ctx* ctx = get_qx_ctx();
  CloseConnection(r.conn);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20 * XrcWaitScale());
  while (ctx->channel_count[kQxTransportXrc].load() != 0 && std::chrono::steady_clock::now() < deadline) {
    PollCompletion(0, 1, 0, 64);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_EQ(ctx->channel_count[kQxTransportXrc].load(), 0u);
  qx_peer::StopPosixPing(r.conn);
}

// The peer is killed while 64 KiB messages go both ways. The endpoint is
// reset and its channels are freed within seconds, every receive request
// they held comes back counted, and worker 0 never stops polling (its poll
// count grows in every quarter of a second).
std::atomic<bool> g_pinging{false};  // the ping's context is up: others may look at it

TEST_F(QxRdmaXrc, AKilledServersChannelsAreFreedWithEveryRequestBackWhileTheWorkerPolls) {
  XrcPeerEnv p;
  ASSERT_TRUE(p.Start()) << p.Out();
  std::atomic<bool> stop{false};
  std::atomic<int64_t> freed_after_ms{-1};
  std::atomic<int> stalls{0};
  g_pinging.store(false);
  std::thread watch([&] {
    while (!stop.load() && !g_pinging.load(std::memory_order_acquire)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    while (!stop.load() && qx_rndv_worker_stats(0).recv_rts < 200) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (stop.load()) {
      return;
    }
    ::kill(p.pid, SIGKILL);
    ::waitpid(p.pid, nullptr, 0);
    p.pid = -1;
    auto killed = std::chrono::steady_clock::now();
    qx_ctx* ctx = get_qx_ctx();
    uint64_t polls = ctx->workers[0].poll_count.load();
    while (!stop.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      uint64_t now = ctx->workers[0].poll_count.load();
      stalls += now == polls ? 1 : 0;
      polls = now;
      if (freed_after_ms.load() < 0 && ctx->channel_count[kQxTransportXrc].load() == 0) {
        freed_after_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed).count();
      }
    }
  });
  qx_peer::PingParams params;
  params.count = 1u << 30;  // until the peer is gone and the time is up
  params.size = 64 * 1024;
  params.seconds = 3 * XrcWaitScale();
  params.after_available = [](uint64_t) { g_pinging.store(true, std::memory_order_release); };
  qx_peer::PingResult r;
  int ret = qx_peer::RunPosixPing("127.0.0.1", "127.0.0.2", p.port, params, &r);
  stop.store(true);
  watch.join();
  ASSERT_EQ(ret, 0);
  EXPECT_GT(r.received, 0u);  // killed once 200 replies had begun to come
  EXPECT_GE(freed_after_ms.load(), 0) << "the killed peer's channels were never freed";
  EXPECT_LT(freed_after_ms.load(), 5000 * XrcWaitScale());
  EXPECT_EQ(stalls.load(), 0);
  EXPECT_EQ(qx_peer::ReceiveCountsLeft(r.conn), "");
  qx_peer::StopPosixPing(r.conn);
}

// The same from the serving side: this process is the echo (its worker
// thread polls), and the client is killed mid-load. The accepted endpoint
// is closed and its channels freed within seconds, every receive request
// comes back counted, and worker 0 never stops polling.
TEST_F(QxRdmaXrc, AKilledClientsChannelsAreFreedWithEveryRequestBackWhileTheWorkerPolls) {
  qx_peer::LocalRdmaEcho echo;
  ASSERT_TRUE(echo.Start("127.0.0.1", kQxTransportXrc));
  std::string dir = zelbo::tolm::test::MakeTempDir("qx-xrc-kill");
  std::string out = dir + "/ping.out";
  pid_t pid = qx_peer::SpawnTestPeer(
      QX_TEST_PEER_BIN,
      {"--role", "ping", "--local", "127.0.0.2", "--peer", "127.0.0.1", "--port", std::to_string(echo.port()),
       "--transport", "xrc", "--fabric", echo.fabric(), "--size", "65536", "--seconds", "120"},
      out);
  ASSERT_GT(pid, 0);
  bool loaded =
      WaitUntil([] { return qx_rndv_worker_stats(0).recv_rts >= 200; }, std::chrono::seconds(30 * XrcWaitScale()));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(loaded) << qx_peer::ReadFileText(out);
  qx_ctx* ctx = get_qx_ctx();
  auto killed = std::chrono::steady_clock::now();
  uint64_t polls = ctx->workers[0].poll_count.load();
  int stalls = 0;
  int64_t freed_after_ms = -1;
  while (std::chrono::steady_clock::now() - killed < std::chrono::seconds(10 * XrcWaitScale())) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    uint64_t now = ctx->workers[0].poll_count.load();
    stalls += now == polls ? 1 : 0;
    polls = now;
    if (ctx->channel_count[kQxTransportXrc].load() == 0) {
      freed_after_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed).count();
      break;
    }
  }
  EXPECT_GE(freed_after_ms, 0) << "the killed client's channels were never freed";
  EXPECT_LT(freed_after_ms, 5000 * XrcWaitScale());
  EXPECT_EQ(stalls, 0);
  EXPECT_EQ(qx_peer::ReceiveCountsLeft(0), "");
  echo.Stop();
  zelbo::tolm::test::RemoveTempDir(dir);
}

// The ping's receives put this side's channel in worker 0's cache under
// its receive queue pair's number. After the connection is closed and the
// channel freed, a receive of worker 0's shared queue completes naming
// that old number (as one still queued when its queue pair went away
// would): it finds no channel, and its descriptor goes back to the queue.
TEST_F(QxRdmaXrc, AFreedChannelsOldQueuePairNumberFindsNoChannel) {
  XrcPeerEnv p;
  qx_peer::PingResult r;
  ASSERT_NO_FATAL_FAILURE(p.StartAndPing(200, &r));
  qx_ctx* ctx = get_qx_ctx();
  auto* xw = static_cast<qx_xrc_worker*>(ctx->workers[0].priv[0]);
  qx_xrc_srq_channel* sc = xw->srq_chan[0];
  ASSERT_NE(sc, nullptr);
  qx_ep* ep = qx_ep_lookup(ctx, r.conn);
  ASSERT_NE(ep, nullptr);
  std::vector<qx_channel*> chs;
  {
    QxSpinGuard lock(ep->ch_lock);
    for (qx_channel* c = ep->ch_head; c != nullptr; c = c->ep_next) {
      chs.push_back(c);
    }
  }
  ASSERT_FALSE(chs.empty());
  // The cached channel and its receive queue pair's number.
  qx_xrc_channel* cached = nullptr;
  for (uint32_t i = 0; i < xw->qpn_cache->count && cached == nullptr; ++i) {
    for (qx_channel* c : chs) {
      if (xw->qpn_cache->entries[i].channel == c) {
        cached = static_cast<qx_xrc_channel*>(c);
      }
    }
  }
  ASSERT_NE(cached, nullptr);
  ASSERT_NE(cached->qp2, nullptr);
  uint32_t old_qpn = cached->qp2->qp_num;
  EXPECT_EQ(xrc_find_channel(ctx, xw, old_qpn, cached->device), cached);
  test::NetLogLines lines;
  CloseConnection(r.conn);
  auto poll_until = [](auto pred) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20 * XrcWaitScale());
    while (!pred() && std::chrono::steady_clock::now() < deadline) {
      PollCompletion(0, 1, 0, 64);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return pred();
  };
  ASSERT_TRUE(poll_until([&] { return lines.Count("totally free xrc channel") == static_cast<int>(chs.size()); }));
  rx_info* rx = &sc->rx;
  auto spare = [rx] { return qx_ring_count(rx->free_rx_wr_pool.ring) + (rx->posted_total - rx->completed_total); };
  uint64_t before = spare();
  EXPECT_EQ(before, qx_rdma_owned(rx));
  ASSERT_TRUE(softverbs::SoftVerbs::current()->CompleteSrqRecv(sc->srq, old_qpn, htonl(qx_rdma_imm_encode(0, 16, 0))));
  const std::string line = "rdma xrc could not get channel by recv qpn " + std::to_string(old_qpn) + ".";
  EXPECT_TRUE(poll_until([&] { return lines.Count(line) == 1; }));
  EXPECT_EQ(xw->qpn_cache->count, 0u);
  EXPECT_EQ(spare(), before);
  qx_peer::StopPosixPing(r.conn);
}

// What the senders of this file's own messages were told: the count of
// answers, and each message's status by its index (user context 1 + i).
constexpr int kOwnSends = 16;
std::atomic<int> g_own_answers{0};
std::atomic<int64_t> g_own_status[kOwnSends];
void RecordOwnSends(unsigned long, void* user_ctx, unsigned status) {
  const auto i = reinterpret_cast<uintptr_t>(user_ctx);
  if (i >= 1 && i <= kOwnSends) {
    g_own_status[i - 1].store(status);
    g_own_answers.fetch_add(1);
  }
}

// Registered memory with a meta block and a data part for each of
// kOwnSends messages, the record of their answers cleared and its callback
// on the connection. Data beyond 16896 bytes goes by rendezvous.
constexpr size_t kOwnSlot = 4096 + 32768;
struct OwnSends {
  std::vector<uint8_t> mem = std::vector<uint8_t>((kOwnSends + 1) * kOwnSlot);
  uint8_t* base = nullptr;
};
void PrepareOwnSends(uint64_t conn, OwnSends* s) {
  ASSERT_GE(RegisterMem(s->mem.data(), s->mem.size(), kQxMrRawPart), 0);
  s->base = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(s->mem.data()) + 4095) & ~uintptr_t{4095});
  g_own_answers.store(0);
  for (auto& st : g_own_status) {
    st.store(-1);
  }
  ASSERT_EQ(RegisterSendCallback(conn, &RecordOwnSends), 0);
}
// Message i of worker `worker`, 16 bytes of its meta block and `data`
// bytes after it: 0 once posted.
int SendOwn(uint64_t conn, int worker, const OwnSends& s, int i, uint32_t data = 0) {
  uint8_t* meta = s.base + kOwnSlot * i;
  std::memset(meta, 0, 16);
  std::memcpy(meta + 8, &data, 4);
  iovec iov[2] = {{meta, 16}, {meta + 4096, data}};
  BufVectorT msg{iov, data == 0 ? 1 : 2};
  Mode mode{0, 0, 0};
  int sent = 0;
  return SendMessage(conn, worker, &msg, 1, &mode, reinterpret_cast<void*>(uintptr_t(i + 1)), &sent);
}

// Worker 0 posts messages of its own and leaves before it polls (as a job
// whose replies came before its requests' completions does): QxWorkerExit
// returns only once each send is answered, since its caller frees the
// messages' memory (and their send descriptors) next. A rendezvous send is
// answered by the peer's ATS, a message the leaving worker takes itself.
// Sends the device keeps (the peer is stopped) have their queue pair failed
// once the wait is over and are answered as the device failed them.
TEST_F(QxRdmaXrc, ALeavingWorkersSendsAreAnsweredBeforeItGoes) {
  struct Case {
    const char* name;
    bool stop_peer;
    uint64_t wait_us;
    uint32_t data;
    int64_t status;
  };
  for (const Case& c : {Case{"the peer answers", false, 0, 0, 0}, Case{"by rendezvous", false, 0, 32768, 0},
                        Case{"the peer is stopped", true, 300000, 0, static_cast<int64_t>(kQxSendHwFailed)}}) {
    SCOPED_TRACE(c.name);
    XrcPeerEnv p;
    qx_peer::PingResult r;
    ASSERT_NO_FATAL_FAILURE(p.StartAndPing(100, &r));
    qx_ctx* ctx = get_qx_ctx();
    OwnSends own;
    ASSERT_NO_FATAL_FAILURE(PrepareOwnSends(r.conn, &own));
    if (c.stop_peer) {
      ::kill(p.pid, SIGSTOP);
      int st = 0;
      ASSERT_EQ(::waitpid(p.pid, &st, WUNTRACED), p.pid);
      ASSERT_TRUE(WIFSTOPPED(st));
    }
    qx_rdma_set_leave_wait_us(c.wait_us);
    for (int i = 0; i < kOwnSends; ++i) {
      ASSERT_EQ(SendOwn(r.conn, 0, own, i, c.data), 0);
    }
    EXPECT_EQ(QxWorkerExit(0), 0);
    qx_rdma_set_leave_wait_us(0);
    EXPECT_EQ(g_own_answers.load(), kOwnSends);
    for (int i = 0; i < kOwnSends; ++i) {
      EXPECT_EQ(g_own_status[i].load(), c.status) << "message " << i;
    }
    for (int d = 0; d < ctx->domain_num; ++d) {
      EXPECT_EQ(ctx->workers[0].pending[d].head, nullptr) << "domain " << d;
    }
    if (c.stop_peer) {
      ::kill(p.pid, SIGCONT);
    }
    qx_peer::StopPosixPing(r.conn);
  }
}

// A shared connection's channel sends for every worker, its completions
// polled by the worker whose ring holds its queue (here worker 0). Worker 1
// posts and leaves while worker 0 polls nothing (as a job waiting for its
// own turn to leave does): it answers its sends from that queue itself
// before it goes, rather than leaving them to be read after their memory
// is gone.
TEST_F(QxRdmaXrc, ALeavingWorkerAnswersSendsWhoseQueueAnotherWorkerPolls) {
  XrcPeerEnv p;
  p.workers = 2;
  qx_peer::PingResult r;
  ASSERT_NO_FATAL_FAILURE(p.StartAndPing(100, &r));
  qx_ctx* ctx = get_qx_ctx();
  auto ring_count = [ctx](int w) {
    qx_sched_worker* sched = ctx->workers[w].sched;
    qx_poller_set* set = sched != nullptr ? sched->sets[kQxTransportXrc] : nullptr;
    return set != nullptr && set->tx_rings[0] != nullptr ? qx_ring_count(set->tx_rings[0]) : 0u;
  };
  ASSERT_GT(ring_count(0), 0u);
  ASSERT_EQ(ring_count(1), 0u);
  OwnSends own;
  ASSERT_NO_FATAL_FAILURE(PrepareOwnSends(r.conn, &own));
  // Short: today's wait would only delay the same outcome.
  qx_rdma_set_leave_wait_us(300000);
  int init = -1;
  int posted = 0;
  int left = -1;
  std::thread worker1([&] {
    WorkerInitOptions wo{1};
    init = QxWorkerInit(1, &wo);
    if (init != 0) {
      return;
    }
    for (int i = 0; i < kOwnSends; ++i) {
      posted += SendOwn(r.conn, 1, own, i) == 0 ? 1 : 0;
    }
    left = QxWorkerExit(1);
  });
  worker1.join();
  qx_rdma_set_leave_wait_us(0);
  ASSERT_EQ(init, 0);
  EXPECT_EQ(posted, kOwnSends);
  EXPECT_EQ(left, 0);
  EXPECT_EQ(g_own_answers.load(), kOwnSends);
  for (int i = 0; i < kOwnSends; ++i) {
    EXPECT_EQ(g_own_status[i].load(), 0) << "message " << i;
  }
  for (int d = 0; d < ctx->domain_num; ++d) {
    EXPECT_EQ(ctx->workers[1].pending[d].head, nullptr) << "domain " << d;
  }
  qx_peer::StopPosixPing(r.conn);
}

// A completion of a queue pair that no channel attached to the send
// completion queue sends on (gone, its sends answered as closed since) is
// dropped: its descriptor is never read or counted.
TEST_F(QxRdmaXrc, ASendCompletionOfAQueuePairNoChannelSendsOnIsDroppedUnread) {
  XrcPeerEnv p;
  qx_peer::PingResult r;
  ASSERT_NO_FATAL_FAILURE(p.StartAndPing(100, &r));
  qx_ctx* ctx = get_qx_ctx();
  qx_ep* ep = qx_ep_lookup(ctx, r.conn);
  ASSERT_NE(ep, nullptr);
  qx_channel* ch = nullptr;
  {
    QxSpinGuard lock(ep->ch_lock);
    ch = ep->ch_head;
  }
  ASSERT_NE(ch, nullptr);
  ASSERT_NE(ch->tx_cq, nullptr);
  ibv_cq* cq = static_cast<qx_rdma_cq*>(ch->tx_cq)->cq;
  const qx_rdma_dev* dev = qx_rdma_dev_of(ctx, ch->device, kQxTransportXrc);
  ASSERT_NE(dev, nullptr);
  // A queue pair of the test's own on the same completion queue: in ERROR a
  // send completes at once, flushed; then the queue pair goes.
  ibv_qp_cap cap{};
  cap.max_send_wr = 4;
  cap.max_send_sge = 1;
  ibv_qp* qp = test::NewRcQp(dev->ib_ctx, dev->pd, cq, cap);
  ASSERT_NE(qp, nullptr);
  ibv_qp_attr a{};
  a.qp_state = IBV_QPS_ERR;
  ASSERT_EQ(qxv().modify_qp(qp, &a, IBV_QP_STATE), 0);
  alignas(64) uint8_t desc[64] = {};
  auto* wr = reinterpret_cast<qx_rdma_wr*>(desc);
  new (wr) qx_rdma_wr;
  wr->channel = ch;
  ibv_send_wr send{};
  send.wr_id = reinterpret_cast<uint64_t>(wr);
  send.opcode = IBV_WR_SEND;
  send.send_flags = IBV_SEND_SIGNALED;
  ibv_send_wr* bad = nullptr;
  ASSERT_EQ(qxv().post_send(qp, &send, &bad), 0);
  const uint32_t qpn = qp->qp_num;
  ASSERT_EQ(qxv().destroy_qp(qp), 0);
  // As a channel that sent on it lets go of the queue.
  qx_rdma_cq_released(ch->tx_cq);
  test::NetLogLines lines;
  const std::string line = "drops a completion of queue pair " + std::to_string(qpn) + " no channel sends on";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10 * XrcWaitScale());
  while (lines.Count(line) == 0 && wr->done_count == 0 && std::chrono::steady_clock::now() < deadline) {
    PollCompletion(0, 1, 0, 64);
  }
  EXPECT_EQ(lines.Count(line), 1);
  EXPECT_EQ(wr->done_count, 0u);
  EXPECT_EQ(wr->status, 0);
  qx_peer::StopPosixPing(r.conn);
}

}  // namespace rdma_xrc_test
}  // namespace zelbo::tolm::network::transport
