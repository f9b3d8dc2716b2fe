// Receive accounting on a clock the test moves, the refill of a receive
// queue, and the RDMA pollers over completions of the software verbs
// device.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "network/transport/base/ring.h"
#include "network/transport/flow_control.h"
#include "network/transport/hook.h"
#include "network/transport/rdma_gate.h"
#include "network/transport/rdma_internal.h"
#include "network/transport/rdma_rc_transport.h"
#include "network/transport/rndv.h"
#include "network/transport/scheduler.h"
#include "network/transport/softverbs/softverbs.h"
#include "network/transport/testing/net_log_lines.h"
#include "network/transport/testing/rdma_ctx.h"

namespace zelbo::tolm::network::transport {
namespace {

using test::RdmaCtx;
using test::RdmaCtxOptions;

class QxRdmaRxInfo : public ::testing::Test {
 protected:
  static RdmaCtxOptions Options() {
    RdmaCtxOptions o;
    o.descriptors = 1200;
    return o;
  }
  QxRdmaRxInfo() : rc_(Options()) {
    softverbs::SoftDeviceParams p;
    p.gids = {softverbs::SoftGidOfIpv4("127.0.0.1")};
    sv_.AddDevice(p);
    rc_.SetClock(1000000);
  }
  ~QxRdmaRxInfo() override { clean_rdma_rx_info(rc_.ctx(), &rx_); }
  void Init(uint16_t depth) { ASSERT_EQ(init_rdma_rx_info(rc_.ctx(), &rx_, 0, depth), 0); }
  void Balance() { balance_shared_pool(rc_.ctx(), &rx_, nullptr); }
  uint32_t Free() const { return qx_ring_count(rx_.free_rx_wr_pool.ring); }

  test::NetLogLines lines_;
  softverbs::SoftVerbs sv_;
  RdmaCtx rc_;
  rx_info rx_;
};

TEST_F(QxRdmaRxInfo, FillAndRecycleMoveDescriptorsBetweenThePools) {
  Init(80);
  EXPECT_EQ(rx_.max_rx_depth, 4096);
  EXPECT_EQ(rx_.wr_batch, 80);
  EXPECT_EQ(rx_.free_rx_wr_pool.low_wm, 80u);
  EXPECT_EQ(rx_.free_rx_wr_pool.high_wm, 240u);
  EXPECT_EQ(fill_wr(rc_.ctx(), &rx_, 240), 240u);
  EXPECT_EQ(qx_rdma_owned(&rx_), 240u);
  EXPECT_EQ(rc_.global_free(), 1200u - 240u);
  EXPECT_EQ(fill_wr(rc_.ctx(), &rx_, 100), 240u);  // already enough
  // Ten are out with the application when the queue goes: recycling says
  // so and still hands every owned descriptor back.
  qx_rdma_wr* out[10];
  ASSERT_EQ(get_free_wr(&rx_, 10, out), 10u);
  recycle_wr(rc_.ctx(), &rx_);
  EXPECT_EQ(lines_.Count("recycle rx wr is not complete free_rx_wr_cnt 230, post_wr_cnt 0, all_rx_wr_cnt 240"), 1);
  EXPECT_EQ(rc_.global_free(), 1200u);
  EXPECT_EQ(qx_rdma_owned(&rx_), 0u);
  rx_info orphan;
  EXPECT_EQ(fill_wr(rc_.ctx(), &orphan, 10), 0u);
  EXPECT_EQ(lines_.Count("rx info has no parent pool."), 1);
}

// The endpoint dump reads a queue's record while its worker borrows and
// gives back descriptors (the race shows under TSan): every line shows a
// count between the two the worker moves between.
TEST_F(QxRdmaRxInfo, ADumpReadsTheRecordWhileItsWorkerBalances) {
  Init(80);
  Balance();  // 160 owned
  std::atomic<bool> done{false};
  std::thread worker([&] {
    for (int i = 0; i < 4000; ++i) {
      // No reserve above the want: one batch goes back; then two come again.
      rx_.free_rx_wr_pool.high_wm = i % 2 == 0 ? 240 : 0;
      Balance();
    }
    done.store(true);
  });
  int dumps = 0;
  while (!done.load() || dumps == 0) {
    char text[512];
    int at = 0;
    int room = sizeof(text);
    ASSERT_TRUE(qx_rdma_append_rx_stat(&rx_, text, &at, &room, nullptr));
    const std::string line(text, static_cast<size_t>(at));
    const size_t all = line.find(" all ");
    ASSERT_NE(all, std::string::npos) << line;
    const long owned = std::strtol(line.c_str() + all + 5, nullptr, 10);
    EXPECT_GE(owned, 80) << line;
    EXPECT_LE(owned, 160) << line;
    ++dumps;
  }
  worker.join();
}

TEST_F(QxRdmaRxInfo, NineIdleCallsHalveAQueueAtTwiceItsInitialDepth) {
  struct Case {
    uint16_t depth;
    int calls;
    uint16_t expected;
  };
  const Case cases[] = {
      {160, 8, 160}, {160, 9, 80}, {150, 20, 150}, {320, 9, 160}, {320, 18, 80}, {320, 27, 80}, {80, 30, 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.depth << " after " << c.calls);
    clean_rdma_rx_info(rc_.ctx(), &rx_);
    Init(80);
    rx_.virt_rx_depth = c.depth;
    for (int i = 0; i < c.calls; ++i) {
      Balance();
    }
    EXPECT_EQ(rx_.virt_rx_depth, c.expected);
  }
}

TEST_F(QxRdmaRxInfo, BurstsDoubleTheDepthWhileItIsAtMost2048) {
  Init(256);
  // More completions per call than half the depth: the depth doubles.
  std::vector<uint16_t> seen;
  for (int i = 0; i < 6; ++i) {
    uint32_t delta = rx_.virt_rx_depth / 2 + 1;
    rx_.completed_total += delta;
    rx_.posted_total = rx_.completed_total.load();
    Balance();
    seen.push_back(rx_.virt_rx_depth);
  }
  EXPECT_EQ(seen, (std::vector<uint16_t>{512, 1024, 2048, 4096, 4096, 4096}));
  EXPECT_EQ(rx_.max, 4096);
  EXPECT_EQ(rx_.rqe_used_up, 4);  // nothing was posted at any of them
  // Exactly half the depth is not a burst.
  clean_rdma_rx_info(rc_.ctx(), &rx_);
  Init(256);
  rx_.completed_total = 128;
  rx_.posted_total = 128;
  Balance();
  EXPECT_EQ(rx_.virt_rx_depth, 256);
  // A depth above 2048 stays.
  rx_.virt_rx_depth = 3000;
  rx_.completed_total += 4000;
  rx_.posted_total = rx_.completed_total.load();
  Balance();
  EXPECT_EQ(rx_.virt_rx_depth, 3000);
}

TEST_F(QxRdmaRxInfo, BorrowingRoundsUpToWholeBatchesAndGivingBackIsOneBatchAtATime) {
  Init(80);
  Balance();  // wants 80 with 80 in reserve and has none: two batches
  EXPECT_EQ(Free(), 160u);
  EXPECT_EQ(qx_rdma_owned(&rx_), 160u);
  EXPECT_EQ(rx_.borrowed, 160u);
  // 75 posted, 10 of them completed and with the application: the queue
  // wants 15 more with 80 in reserve and has 85, one short: a whole batch.
  qx_rdma_wr* posted[75];
  ASSERT_EQ(get_free_wr(&rx_, 75, posted), 75u);
  rx_.posted_total = 75;
  Balance();
  EXPECT_EQ(Free(), 85u);  // 5 + 80 fits
  rx_.completed_total = 10;
  Balance();
  EXPECT_EQ(Free(), 165u);
  EXPECT_EQ(qx_rdma_owned(&rx_), 240u);
  // Everything back and far more than wanted: one batch per call while the
  // private pool keeps at least high_wm more than the queue wants.
  ASSERT_EQ(return_wr(&rx_, 75, posted), 75u);
  rx_.completed_total = rx_.posted_total.load();
  rx_.last_completed = static_cast<uint32_t>(rx_.completed_total);  // no burst
  ASSERT_EQ(fill_wr(rc_.ctx(), &rx_, 400), 400u);
  std::vector<uint32_t> free_after;
  for (int i = 0; i < 4; ++i) {
    Balance();
    free_after.push_back(Free());
  }
  // The queue wants 80: a batch goes back while 80 + 240 or more are free.
  EXPECT_EQ(free_after, (std::vector<uint32_t>{320, 240, 240, 240}));
  EXPECT_EQ(rx_.returned, 160u);
  EXPECT_EQ(rc_.global_free(), 1200u - 240u);
}

TEST_F(QxRdmaRxInfo, TheWindowLineComesAfterSixtySecondsOnACallThatDidNotOpenIt) {
  Init(80);
  Balance();  // borrows: opens the window
  EXPECT_EQ(rx_.window_start, 1000000u);
  rc_.SetClock(1000000 + 59999999);
  Balance();
  EXPECT_EQ(lines_.Count("rx_depth (changes"), 0);
  rc_.SetClock(1000000 + 60000000);
  Balance();
  EXPECT_EQ(lines_.Count("rx_depth (changes 0, orig 80, cur 80, max 0, min 0), rqe used up 0, borrowed 160"), 1);
  EXPECT_EQ(rx_.window_start, 0u);
  EXPECT_EQ(rx_.borrowed, 0u);
  // A window opened by a call is never closed by that call.
  rc_.SetClock(1000000 + 200000000);
  qx_rdma_wr* w[100];
  ASSERT_EQ(get_free_wr(&rx_, 100, w), 100u);
  Balance();
  EXPECT_EQ(rx_.window_start, 1000000u + 200000000u);
  EXPECT_EQ(lines_.Count("rx_depth (changes"), 1);
  ASSERT_EQ(return_wr(&rx_, 100, w), 100u);
}

int g_fc_runs = 0;
void CountFcRun(qx_ctx*) { ++g_fc_runs; }

TEST_F(QxRdmaRxInfo, AnEmptySharedPoolAsksFlowControlToHurryOncePerClockTick) {
  qx_fc_policy fc{};
  fc.fc_force_run = &CountFcRun;
  rc_.ctx()->fc = &fc;
  g_fc_runs = 0;
  Init(80);
  std::vector<void*> all(1200);
  ASSERT_EQ(qx_ring_dequeue_burst(rc_.ctx()->wr_pool[0]->ring, all.data(), 1200), 1200u);
  Balance();
  Balance();
  EXPECT_EQ(g_fc_runs, 1);
  rc_.SetClock(1000001);
  Balance();
  EXPECT_EQ(g_fc_runs, 2);
  ASSERT_EQ(qx_ring_enqueue_bulk(rc_.ctx()->wr_pool[0]->ring, all.data(), 1200), 1200u);
  rc_.ctx()->fc = nullptr;
}

// ---- Refill ----

struct PostLog {
  std::vector<std::vector<ibv_recv_wr>> chains;
  std::vector<std::vector<ibv_sge>> sges;
  int fail_at = -1;
};

int LogPost(void* queue, ibv_recv_wr* wr, ibv_recv_wr** bad) {
  auto* log = static_cast<PostLog*>(queue);
  std::vector<ibv_recv_wr> chain;
  int i = 0;
  for (ibv_recv_wr* w = wr; w != nullptr; w = w->next, ++i) {
    if (i == log->fail_at) {
      *bad = w;
      return ENOMEM;
    }
    chain.push_back(*w);
    log->sges.emplace_back(w->sg_list, w->sg_list + w->num_sge);
  }
  log->chains.push_back(chain);
  return 0;
}

TEST_F(QxRdmaRxInfo, RefillPostsChainsOfAtMost64WithTheHeaderSlotAndTheRawBuffer) {
  ASSERT_EQ(rc_.OpenRc(0, 0), 0);
  rc_.RegisterDescriptorMemory();
  qx_ctx* ctx = rc_.ctx();
  Init(80);
  PostLog log;
  qx_rdma_channel ch;
  EXPECT_EQ(qx_rdma_refill(ctx, &rx_, &ch, 0, kQxTransportRc, &log, &LogPost, kQxErrPostRecvRc), 0);
  ASSERT_EQ(log.chains.size(), 2u);
  EXPECT_EQ(log.chains[0].size(), 64u);
  EXPECT_EQ(log.chains[1].size(), 16u);
  EXPECT_EQ(rx_.posted_total, 80u);
  for (const std::vector<ibv_sge>& s : log.sges) {
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].length, 128u);
    EXPECT_EQ(s[1].length, ctx->raw_len);
    EXPECT_NE(s[0].lkey, 0u);
    EXPECT_NE(s[1].lkey, 0u);
    EXPECT_NE(s[0].lkey, s[1].lkey);
  }
  auto* first = reinterpret_cast<qx_rdma_wr*>(log.chains[0][0].wr_id);
  EXPECT_EQ(log.sges[0][0].addr, reinterpret_cast<uint64_t>(first->meta));
  EXPECT_EQ(log.sges[0][1].addr, reinterpret_cast<uint64_t>(first->data));
  // Full: nothing more.
  EXPECT_EQ(qx_rdma_refill(ctx, &rx_, &ch, 0, kQxTransportRc, &log, &LogPost, kQxErrPostRecvRc), 0);
  EXPECT_EQ(log.chains.size(), 2u);
  // The 80 complete and come back; then a post takes 5 of its chain: they
  // count as posted, the rest go back to the pool.
  rx_.completed_total = 80;
  for (const std::vector<ibv_recv_wr>& chain : log.chains) {
    for (const ibv_recv_wr& r : chain) {
      auto* wr = reinterpret_cast<qx_rdma_wr*>(r.wr_id);
      ASSERT_EQ(return_wr(&rx_, 1, &wr), 1u);
    }
  }
  log.fail_at = 5;
  EXPECT_EQ(qx_rdma_refill(ctx, &rx_, &ch, 0, kQxTransportRc, &log, &LogPost, kQxErrPostRecvRc), kQxErrPostRecvRc);
  EXPECT_EQ(rx_.posted_total, 85u);
  EXPECT_EQ(Free(), qx_rdma_owned(&rx_) - 5);
  EXPECT_EQ(lines_.Count("post recv failed"), 1);
  // No descriptor while nothing is posted: hunger.
  rx_.completed_total = rx_.posted_total.load();
  std::vector<qx_rdma_wr*> hold(Free());
  ASSERT_EQ(get_free_wr(&rx_, static_cast<uint32_t>(hold.size()), hold.data()), hold.size());
  std::vector<void*> global(rc_.global_free());
  ASSERT_EQ(qx_ring_dequeue_burst(ctx->wr_pool[0]->ring, global.data(), static_cast<uint32_t>(global.size())),
            global.size());
  EXPECT_EQ(qx_rdma_refill(ctx, &rx_, &ch, 0, kQxTransportRc, &log, &LogPost, kQxErrPostRecvRc), 0);
  EXPECT_EQ(rx_.rx_buf_hunger, 1u);
  qx_ring_enqueue_bulk(ctx->wr_pool[0]->ring, global.data(), static_cast<uint32_t>(global.size()));
  return_wr(&rx_, static_cast<uint32_t>(hold.size()), hold.data());
}

// ---- Pollers ----

struct SendRecord {
  unsigned long conn;
  void* user_ctx;
  unsigned status;
};
std::vector<SendRecord> g_sends;
void RecordSend(unsigned long conn, void* user_ctx, unsigned status) { g_sends.push_back({conn, user_ctx, status}); }

struct RecvRecord {
  unsigned long conn;
  uint16_t worker;
  int num;
  std::vector<BufVectorT> msgs;
  std::vector<iovec*> iov_base;
};
std::vector<RecvRecord> g_recvs;
// Each message's header address and endpoint, read during the callback (the
// vectors point into the poller's stack).
std::vector<std::pair<unsigned long, void*>> g_recv_heads;
void RecordRecv(unsigned long conn, uint16_t worker, uint8_t, BufVectorT* msgs, int num, void*) {
  RecvRecord r{conn, worker, num, std::vector<BufVectorT>(msgs, msgs + num), {}};
  g_recvs.push_back(r);
  for (int i = 0; i < num; ++i) g_recv_heads.emplace_back(conn, msgs[i].iov[0].iov_base);
}

// An endpoint with one RC channel, its callbacks recorded.
struct PollEp {
  explicit PollEp(qx_ctx* ctx) {
    ep.handle = reinterpret_cast<uint64_t>(&ep);
    ep.send_cb.store(&RecordSend);
    recv_cb = std::vector<std::atomic<QxRecvCallback>>(ctx->worker_num);
    rx_ctx = std::vector<std::atomic<void*>>(ctx->worker_num);
    for (auto& cb : recv_cb) {
      cb.store(&RecordRecv);
    }
    ep.recv_cb = recv_cb.data();
    ep.rx_ctx = rx_ctx.data();
    stats = std::vector<qx_ep_stat>(ctx->worker_num);
    ep.stats[0] = stats.data();
    for (qx_rdma_channel* c : {&ch, &ch2}) {
      c->ep = &ep;
      c->kind = 2;
      c->state.store(kQxChStateConnected);
    }
    g_sends.clear();
    g_recvs.clear();
    g_recv_heads.clear();
  }
  qx_ep ep;
  qx_rdma_channel ch;
  qx_rdma_channel ch2;
  std::vector<std::atomic<QxRecvCallback>> recv_cb;
  std::vector<std::atomic<void*>> rx_ctx;
  std::vector<qx_ep_stat> stats;
};

class QxRdmaPoller : public ::testing::Test {
 protected:
  static RdmaCtxOptions Options() {
    RdmaCtxOptions o;
    o.workers = 2;
    o.descriptors = 300;
    return o;
  }
  QxRdmaPoller() : rc_(Options()), ep_(rc_.ctx()) {
    softverbs::SoftDeviceParams p;
    p.gids = {softverbs::SoftGidOfIpv4("127.0.0.1")};
    sv_.AddDevice(p);
  }
  void SetUp() override {
    ASSERT_EQ(rc_.OpenRc(0, 0), 0);
    qx_rdma_dev* dev = rc_.rc(0);
    cq_ = qx_rdma_create_tx_cq(rc_.ctx(), dev);
    ASSERT_NE(cq_, nullptr);
    mem_.assign(1 << 16, 0);
    mr_ = qxv().reg_mr(dev->pd, mem_.data(), mem_.size(),
                       IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_READ | IBV_ACCESS_REMOTE_WRITE);
    ASSERT_NE(mr_, nullptr);
  }
  void TearDown() override {
    for (ibv_qp* q : qps_) {
      qxv().destroy_qp(q);
    }
    qxv().dereg_mr(mr_);
    qx_rdma_destroy_tx_cq(cq_);
  }
  // A connected pair on the one completion queue.
  std::pair<ibv_qp*, ibv_qp*> Pair(uint8_t rnr_retry) {
    ibv_qp* q[2];
    for (ibv_qp*& x : q) {
      x = test::NewRcQp(rc_.rc(0)->ib_ctx, rc_.rc(0)->pd, cq_->cq, {512, 512, 4, 4, 0});
      qps_.push_back(x);
      ibv_qp_attr i{};
      i.qp_state = IBV_QPS_INIT;
      i.port_num = 1;
      qxv().modify_qp(x, &i, IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS);
    }
    for (int k = 0; k < 2; ++k) {
      ibv_qp_attr r{};
      r.qp_state = IBV_QPS_RTR;
      r.dest_qp_num = q[1 - k]->qp_num;
      qxv().modify_qp(q[k], &r,
                      IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_DEST_QPN | IBV_QP_RQ_PSN |
                          IBV_QP_MAX_DEST_RD_ATOMIC | IBV_QP_MIN_RNR_TIMER);
      ibv_qp_attr s{};
      s.qp_state = IBV_QPS_RTS;
      s.rnr_retry = rnr_retry;
      qxv().modify_qp(q[k], &s,
                      IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT | IBV_QP_RNR_RETRY | IBV_QP_SQ_PSN |
                          IBV_QP_MAX_QP_RD_ATOMIC);
    }
    for (ibv_qp* x : q) {
      Attach(x);
    }
    return {q[0], q[1]};
  }
  // A channel record sending on `q`, attached to the completion queue: only
  // completions of attached channels' queue pairs are read.
  void Attach(ibv_qp* q) {
    attached_.emplace_back();
    qx_rdma_channel& c = attached_.back();
    c.tx_qpn.store(q->qp_num);
    QxSpinGuard lock(cq_->lock);
    c.tx_next = cq_->channel_head;
    cq_->channel_head = &c;
    cq_->channel_tail = cq_->channel_tail != nullptr ? cq_->channel_tail : &c;
    ++cq_->channel_count;
  }
  void Send(ibv_qp* q, uint64_t wr_id, ibv_wr_opcode op = IBV_WR_SEND, uint32_t rkey = 0) {
    ibv_sge s{reinterpret_cast<uint64_t>(mem_.data()), 16, mr_->lkey};
    ibv_send_wr w{};
    w.wr_id = wr_id;
    w.opcode = op;
    w.send_flags = IBV_SEND_SIGNALED;
    w.sg_list = &s;
    w.num_sge = 1;
    w.wr.rdma.remote_addr = reinterpret_cast<uint64_t>(mem_.data()) + 1024;
    w.wr.rdma.rkey = rkey;
    ibv_send_wr* bad = nullptr;
    ASSERT_EQ(qxv().post_send(q, &w, &bad), 0);
  }
  void Recv(ibv_qp* q, uint64_t wr_id) {
    ibv_sge s{reinterpret_cast<uint64_t>(mem_.data()) + 4096, 256, mr_->lkey};
    ibv_recv_wr w{};
    w.wr_id = wr_id;
    w.sg_list = &s;
    w.num_sge = 1;
    ibv_recv_wr* bad = nullptr;
    ASSERT_EQ(qxv().post_recv(q, &w, &bad), 0);
  }
  qx_rdma_wr* Desc(int i, qx_channel* ch) {
    qx_rdma_wr* d = &descs_[static_cast<size_t>(i)];
    d->channel = ch;
    d->data = reinterpret_cast<void*>(static_cast<uintptr_t>(0x1000 + i));  // the user context
    return d;
  }

  test::NetLogLines lines_;
  softverbs::SoftVerbs sv_;
  RdmaCtx rc_;
  PollEp ep_;
  qx_rdma_cq* cq_ = nullptr;
  ibv_mr* mr_ = nullptr;
  std::vector<uint8_t> mem_;
  std::vector<ibv_qp*> qps_;
  std::deque<qx_rdma_channel> attached_;
  std::vector<qx_rdma_wr> descs_ = std::vector<qx_rdma_wr>(16);
};

// Completions of the device decide each send's status; flushes, retries
// and RNR retries also tell the connection thread that the channel
// failed; the transport's own requests (wr_id bit 0) are skipped and an
// opcode that is not a send's never completes a send.
TEST_F(QxRdmaPoller, SendCompletionsBecomeStatusesAndFinishedSendsReachTheCallback) {
  qx_ctx* ctx = rc_.ctx();
  qx_worker* w = rc_.worker(0);
  auto [a, b] = Pair(7);
  auto [c, d] = Pair(0);
  auto [e, f] = Pair(7);
  qx_channel* ch = &ep_.ch;
  Recv(b, reinterpret_cast<uint64_t>(Desc(5, ch)));  // its completion is a receive's
  for (int i = 0; i < 6; ++i) {
    qx_rdma_pending_add(ctx, w, 0, Desc(i, ch));
  }
  Send(a, reinterpret_cast<uint64_t>(Desc(0, ch)));                            // delivered
  Send(a, reinterpret_cast<uint64_t>(Desc(1, ch)) | 1);                        // own request
  Send(a, reinterpret_cast<uint64_t>(Desc(2, ch)), IBV_WR_RDMA_WRITE, 0xbad);  // 10, a to error
  Send(a, reinterpret_cast<uint64_t>(Desc(3, ch)));                            // 5
  Send(c, reinterpret_cast<uint64_t>(Desc(4, ch)));                            // 13: d has no receive
  ibv_qp_attr reset{};
  reset.qp_state = IBV_QPS_RESET;
  qxv().modify_qp(f, &reset, IBV_QP_STATE);
  qx_rdma_pending_add(ctx, w, 0, Desc(6, ch));
  Send(e, reinterpret_cast<uint64_t>(Desc(6, ch)));  // 12: f is gone
  rc_.TakeEvents();
  qx_rdma_wr own_before;
  std::memcpy(static_cast<void*>(&own_before), &descs_[1], sizeof(own_before));
  EXPECT_GT(qx_rdma_dispatch_tx_done(ctx, w, cq_), 0);
  EXPECT_EQ(std::memcmp(static_cast<void*>(&own_before), &descs_[1], sizeof(own_before)), 0);  // untouched
  EXPECT_EQ(descs_[0].done_count, 1);
  EXPECT_EQ(descs_[0].status, 0);
  EXPECT_EQ(descs_[1].done_count, 0);
  for (int i : {2, 3, 4, 6}) {
    EXPECT_EQ(descs_[static_cast<size_t>(i)].done_count, 1) << i;
    EXPECT_EQ(descs_[static_cast<size_t>(i)].status, static_cast<int32_t>(kQxSendHwFailed)) << i;
  }
  EXPECT_EQ(descs_[5].done_count, 0);  // a receive's completion
  EXPECT_EQ(lines_.Count("rdma_tx_cq wc opcode 128 not recognized"), 1);
  std::vector<RdmaCtx::Event> ev = rc_.TakeEvents();
  ASSERT_EQ(ev.size(), 3u);  // flush, RNR retry, retry: not the access error
  for (const RdmaCtx::Event& x : ev) {
    EXPECT_EQ(x.kind, 0u);
    EXPECT_EQ(x.channel, ch);
  }
  // Delivery, oldest first; what did not complete stays pending.
  EXPECT_EQ(qx_poller_process_tx_done(ctx, w, 0, rc_.worker(1), 64), 0);
  EXPECT_EQ(lines_.Count("process_tx_done Poller was scheduled on a Wrong worker"), 1);
  EXPECT_EQ(qx_poller_process_tx_done(ctx, w, 0, w, 64), 5);
  ASSERT_EQ(g_sends.size(), 5u);
  std::vector<std::pair<uintptr_t, unsigned>> got;
  for (const SendRecord& s : g_sends) {
    EXPECT_EQ(s.conn, ep_.ep.handle);
    got.emplace_back(reinterpret_cast<uintptr_t>(s.user_ctx), s.status);
  }
  EXPECT_EQ(got, (std::vector<std::pair<uintptr_t, unsigned>>{
                     {0x1000, 0}, {0x1002, 1747}, {0x1003, 1747}, {0x1004, 1747}, {0x1006, 1747}}));
  EXPECT_EQ(w->pending[0].count.load(), 2u);  // 1 and 5
  EXPECT_EQ(w->stat_tx_done.load(), 5u);
  EXPECT_EQ(w->domain_stat[0].tx_done.load(), 5u);
  EXPECT_EQ(ep_.stats[0].tx_done.load(), 5u);
  // The channel closes: what is still pending completes with 1729.
  g_sends.clear();
  ep_.ch.state.store(kQxChStateClosed);
  EXPECT_EQ(qx_poller_process_tx_done(ctx, w, 0, w, 64), 2);
  ASSERT_EQ(g_sends.size(), 2u);
  EXPECT_EQ(g_sends[0].status, 1729u);
  EXPECT_EQ(g_sends[1].status, 1729u);
  EXPECT_EQ(w->pending[0].count.load(), 0u);
  EXPECT_EQ(w->pending[0].head, nullptr);
}

int HandleAll(void*, void*, void*, void*, void*) { return 0; }

TEST_F(QxRdmaPoller, AHookThatHandlesAFinishedSendKeepsItFromTheCallback) {
  qx_ctx* ctx = rc_.ctx();
  qx_worker* w = rc_.worker(0);
  const qx_hook hook[] = {{&HandleAll, QX_HOOK_TYPE_PRE_SEND_DONE, 1}};
  ASSERT_EQ(qx_hooks_register(hook, 1), 0);
  qx_rdma_wr* d = Desc(0, &ep_.ch);
  d->done_count = 1;
  qx_rdma_pending_add(ctx, w, 0, d);
  EXPECT_EQ(qx_poller_process_tx_done(ctx, w, 0, w, 64), 0);
  EXPECT_TRUE(g_sends.empty());
  EXPECT_EQ(w->pending[0].count.load(), 0u);
  EXPECT_EQ(w->stat_tx_done.load(), 0u);
  qx_hooks_deregister(hook, 1);
}

// Puts every finished request it sees back on the pending list, done (as
// rendezvous does with a READ chain whose ATS cannot go yet), a thousand
// times at most.
int g_put_back = 0;
int PutBack(void* ctx, void* w, void* wr, void*, void*) {
  if (++g_put_back > 1000) {
    return QX_HOOK_NOT_HANDLED;
  }
  qx_rdma_pending_add(static_cast<qx_ctx*>(ctx), static_cast<qx_worker*>(w), 0, static_cast<qx_wr*>(wr));
  return 0;
}

// A pass delivers what was pending when it began: requests a hook puts back
// wait for the next pass, or two put back in turn would keep one pass (and
// the worker) going for good.
TEST_F(QxRdmaPoller, RequestsAHookPutsBackWaitForTheNextPass) {
  qx_ctx* ctx = rc_.ctx();
  qx_worker* w = rc_.worker(0);
  const qx_hook hook[] = {{&PutBack, QX_HOOK_TYPE_PRE_SEND_DONE, 1}};
  ASSERT_EQ(qx_hooks_register(hook, 1), 0);
  g_put_back = 0;
  for (int i = 0; i < 3; ++i) {
    Desc(i, &ep_.ch)->done_count = 1;
    qx_rdma_pending_add(ctx, w, 0, Desc(i, &ep_.ch));
  }
  for (int pass = 1; pass <= 2; ++pass) {
    EXPECT_EQ(qx_poller_process_tx_done(ctx, w, 0, w, 64), 0);
    EXPECT_EQ(g_put_back, 3 * pass);
    EXPECT_EQ(w->pending[0].count.load(), 3u);
  }
  qx_hooks_deregister(hook, 1);
  EXPECT_EQ(qx_poller_process_tx_done(ctx, w, 0, w, 64), 3);
  EXPECT_EQ(w->pending[0].count.load(), 0u);
}

// Takes the messages of tag 7.
int TakeTagged(void*, void*, void* wr, void*, void*) {
  return (static_cast<qx_rdma_wr*>(wr)->kind & 0xf) == 7 ? 0 : QX_HOOK_NOT_HANDLED;
}

TEST_F(QxRdmaPoller, ReceivedMessagesOfOneChannelGoToOneCallback) {
  qx_ctx* ctx = rc_.ctx();
  qx_worker* w = rc_.worker(0);
  qx_ring* ring = w->rx_event_ring[0];
  auto queue = [&](int i, qx_channel* ch, uint32_t data_len) {
    qx_rdma_wr* d = rc_.descriptor(static_cast<uint32_t>(i));
    d->channel = ch;
    d->hdr_len = 44;
    d->length = data_len;
    ASSERT_EQ(qx_ring_enqueue(ring, d), 0);
  };
  for (int i = 0; i < 65; ++i) {
    queue(i, &ep_.ch, 100);
  }
  EXPECT_EQ(qx_poller_process_rx_done(ctx, w, 0, w, 256), 64);
  ASSERT_EQ(g_recvs.size(), 1u);
  ASSERT_EQ(g_recvs[0].num, 64);
  iovec* base = g_recvs[0].msgs[0].iov;
  for (int i = 0; i < 64; ++i) {
    const BufVectorT& m = g_recvs[0].msgs[static_cast<size_t>(i)];
    ASSERT_EQ(m.iov_num, 2);
    EXPECT_EQ(m.iov, base + 2 * i);  // 128 slots, in order
  }
  EXPECT_EQ(w->stat_rx.load(), 64u);
  EXPECT_EQ(qx_poller_process_rx_done(ctx, w, 0, w, 256), 1);
  EXPECT_EQ(g_recvs.size(), 2u);
  // Channels alternate: a callback per run of one channel; a message without
  // data has only its header.
  g_recvs.clear();
  queue(100, &ep_.ch, 100);
  queue(101, &ep_.ch, 0);
  queue(102, &ep_.ch2, 10);
  queue(103, &ep_.ch, 10);
  EXPECT_EQ(qx_poller_process_rx_done(ctx, w, 0, w, 3), 3);  // the budget
  EXPECT_EQ(qx_poller_process_rx_done(ctx, w, 0, w, 64), 1);
  ASSERT_EQ(g_recvs.size(), 3u);
  EXPECT_EQ(g_recvs[0].num, 2);
  EXPECT_EQ(g_recvs[0].msgs[0].iov_num, 2);
  EXPECT_EQ(g_recvs[0].msgs[1].iov_num, 1);
  EXPECT_EQ(g_recvs[0].msgs[1].iov[0].iov_len, 44u);
  EXPECT_EQ(g_recvs[1].num, 1);
  EXPECT_EQ(g_recvs[2].num, 1);
  EXPECT_EQ(qx_poller_process_rx_done(ctx, w, 0, rc_.worker(1), 64), 0);
  EXPECT_EQ(lines_.Count("process_rx_done Poller was scheduled on a Wrong worker"), 1);
  // A message a hook takes (as rendezvous takes its own) never reaches the
  // callback and does not split the run.
  g_recvs.clear();
  const qx_hook hook[] = {{&TakeTagged, QX_HOOK_TYPE_PRE_RECV_DONE, 1}};
  ASSERT_EQ(qx_hooks_register(hook, 1), 0);
  queue(110, &ep_.ch, 10);
  rc_.descriptor(111)->kind = 0x07;
  queue(111, &ep_.ch2, 10);
  queue(112, &ep_.ch, 10);
  EXPECT_EQ(qx_poller_process_rx_done(ctx, w, 0, w, 64), 2);
  ASSERT_EQ(g_recvs.size(), 1u);
  EXPECT_EQ(g_recvs[0].num, 2);
  qx_hooks_deregister(hook, 1);
}

// Takes the transport's own messages (an ATS, an FC_SYNC), recording their
// descriptors.
std::vector<qx_wr*> g_own_taken;
int TakeOwn(void*, void*, void* wr, void*, void*) {
  const unsigned kind = static_cast<qx_wr*>(wr)->kind & 0xfu;
  if (kind != kQxWrAts && kind != kQxMsgFcSync) return QX_HOOK_NOT_HANDLED;
  g_own_taken.push_back(static_cast<qx_wr*>(wr));
  return 0;
}

// A worker at its application's limit polls with a budget of 0: its
// application's messages wait, but the transport's own ones are taken.
// An ATS completes a rendezvous send (the reply whose end lowers the load
// that set the limit) and an FC_SYNC a peer's colour: held behind the
// limit, the worker never gets below it. The messages that waited come
// next, in the order they came.
TEST_F(QxRdmaPoller, AWorkerTakingNoMessagesStillTakesTheTransportsOwn) {
  qx_ctx* ctx = rc_.ctx();
  qx_worker* w = rc_.worker(0);
  qx_ring* ring = w->rx_event_ring[0];
  const qx_hook hook[] = {{&TakeOwn, QX_HOOK_TYPE_PRE_RECV_DONE, 1}};
  ASSERT_EQ(qx_hooks_register(hook, 1), 0);
  g_own_taken.clear();
  const struct {
    int desc;
    uint8_t kind;
  } queued[] = {{120, 0}, {121, kQxWrAts}, {122, kQxWrRts}, {123, kQxMsgFcSync}, {124, 0}, {125, kQxWrAts}};
  for (const auto& q : queued) {
    qx_rdma_wr* d = rc_.descriptor(static_cast<uint32_t>(q.desc));
    d->channel = &ep_.ch;
    d->hdr_len = 44;
    d->length = 0;
    d->kind = q.kind;
    ASSERT_EQ(qx_ring_enqueue(ring, d), 0);
  }
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(qx_poller_process_rx_done(ctx, w, 0, w, 0), 0);
    EXPECT_TRUE(g_recvs.empty());
  }
  ASSERT_EQ(g_own_taken.size(), 3u);
  EXPECT_EQ(g_own_taken[0], rc_.descriptor(121));
  EXPECT_EQ(g_own_taken[1], rc_.descriptor(123));
  EXPECT_EQ(g_own_taken[2], rc_.descriptor(125));
  // The rest wait in the worker's queue, and come in their order.
  EXPECT_EQ(qx_ring_count(ring), 3u);
  EXPECT_EQ(qx_poller_process_rx_done(ctx, w, 0, w, 64), 3);
  ASSERT_EQ(g_recvs.size(), 1u);
  ASSERT_EQ(g_recvs[0].num, 3);
  EXPECT_EQ(g_recvs[0].msgs[0].iov[0].iov_base, rc_.descriptor(120)->meta);
  EXPECT_EQ(g_recvs[0].msgs[1].iov[0].iov_base, rc_.descriptor(122)->meta);
  EXPECT_EQ(g_recvs[0].msgs[2].iov[0].iov_base, rc_.descriptor(124)->meta);
  EXPECT_EQ(g_own_taken.size(), 3u);
  qx_hooks_deregister(hook, 1);
  for (int i = 120; i <= 125; ++i) rc_.descriptor(static_cast<uint32_t>(i))->kind = 0;
}

// A gate that holds one endpoint back while `held_conn` names it, and
// lets through `open` more of its messages when it is asked; what it was
// asked is recorded.
struct GateAsk {
  uint64_t conn;
  uint32_t bytes;
  bool deliver;
  uint64_t peer_held;
  uint64_t worker_held;
};
struct FakeGate {
  uint64_t held_conn = 0;
  int open = 0;
  bool pulls_only = false;  // holds back no delivery
  std::vector<GateAsk> asks;
};
FakeGate g_gate;
bool AskGate(void*, uint64_t conn, uint32_t bytes, bool deliver, TcpHeld held) {
  g_gate.asks.push_back({conn, bytes, deliver, held.channel, held.worker});
  if (conn != g_gate.held_conn || (deliver && g_gate.pulls_only)) return true;
  if (g_gate.open == 0) return false;
  --g_gate.open;
  return true;
}

std::vector<qx_wr*> g_rts_seen;
int SeeRts(void*, void*, void* wr, void*, void*) {
  if ((static_cast<qx_wr*>(wr)->kind & 0xfu) != kQxWrRts) return QX_HOOK_NOT_HANDLED;
  g_rts_seen.push_back(static_cast<qx_wr*>(wr));
  return 0;
}

// One endpoint keeps the worker's queue full (a writer of many requests);
// another sends one request at a time (a reader). With the gate holding the
// writer at its share, the reader's request is delivered at once instead
// of behind the writer's, and the writer's come later, all of them, in the
// order they came, its new ones behind those that waited.
TEST_F(QxRdmaPoller, AGateHoldsOneEndpointBackWhileAnotherGoesFirst) {
  qx_ctx* ctx = rc_.ctx();
  qx_worker* w = rc_.worker(0);
  qx_ring* ring = w->rx_event_ring[0];
  PollEp reader(ctx);
  auto queue = [&](int i, qx_channel* ch, uint32_t data_len) {
    qx_rdma_wr* d = rc_.descriptor(static_cast<uint32_t>(i));
    d->channel = ch;
    d->hdr_len = 44;
    d->length = data_len;
    d->kind = 0;
    ASSERT_EQ(qx_ring_enqueue(ring, d), 0);
  };
  g_gate = FakeGate{};
  g_gate.held_conn = ep_.ep.handle;
  RdmaSetRecvGate(ctx->domains[0].service_type, &AskGate, nullptr);
  for (int i = 0; i < 100; ++i) queue(i, &ep_.ch, 1000);
  queue(100, &reader.ch, 10);
  // Without the gate the reader's request came 101st; now it is the only
  // one delivered, and the writer's wait, counted as held.
  EXPECT_EQ(qx_poller_process_rx_done(ctx, w, 0, w, 12), 1);
  ASSERT_EQ(g_recvs.size(), 1u);
  EXPECT_EQ(g_recvs[0].conn, reader.ep.handle);
  EXPECT_EQ(RdmaGateParked(), 100u);
  EXPECT_EQ(RdmaGateHeldBytes(), 100000u);
  // The writer was asked once per pass, not once per message.
  size_t writer_asks = 0;
  for (const GateAsk& a : g_gate.asks) writer_asks += a.conn == ep_.ep.handle ? 1 : 0;
  EXPECT_EQ(writer_asks, 1u);

  // A share of 3: three of the writer's, oldest first, and the reader's next
  // one beside them; the writer's new one waits behind its old ones.
  g_recv_heads.clear();
  g_gate.open = 3;
  queue(101, &reader.ch, 10);
  queue(102, &ep_.ch, 1000);
  EXPECT_EQ(qx_poller_process_rx_done(ctx, w, 0, w, 12), 4);
  std::vector<void*> got;
  for (const auto& [conn, head] : g_recv_heads) got.push_back(head);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], rc_.descriptor(0)->meta);
  EXPECT_EQ(got[1], rc_.descriptor(1)->meta);
  EXPECT_EQ(got[2], rc_.descriptor(2)->meta);
  EXPECT_EQ(got[3], rc_.descriptor(101)->meta);
  EXPECT_EQ(RdmaGateParked(), 98u);
  EXPECT_EQ(RdmaGateHeldBytes(), 98000u);

  // The writer below its share again: everything it sent, in its order.
  g_recv_heads.clear();
  g_gate.held_conn = 0;
  got.clear();
  for (int pass = 0; pass < 20 && RdmaGateParked() != 0; ++pass) {
    qx_poller_process_rx_done(ctx, w, 0, w, 12);
  }
  for (const auto& [conn, head] : g_recv_heads) {
    EXPECT_EQ(conn, ep_.ep.handle);
    got.push_back(head);
  }
  ASSERT_EQ(got.size(), 98u);
  for (int i = 3; i < 100; ++i) EXPECT_EQ(got[static_cast<size_t>(i - 3)], rc_.descriptor(i)->meta);
  EXPECT_EQ(got[97], rc_.descriptor(102)->meta);
  EXPECT_EQ(RdmaGateHeldBytes(), 0u);
  EXPECT_EQ(qx_ring_count(ring), 0u);
  RdmaSetRecvGate(0, nullptr, nullptr);
}

// A rendezvous request is asked for before its data is pulled: held back,
// the transport never sees it (no READ is posted); let in, its data's
// length counts as held until its data is delivered. A message of a channel
// that is no longer connected passes (its drain waits for it), and with the
// gate removed what it held back goes on.
TEST_F(QxRdmaPoller, AGateDecidesBeforeARendezvousPullAndLetsClosingChannelsDrain) {
  qx_ctx* ctx = rc_.ctx();
  qx_worker* w = rc_.worker(0);
  qx_ring* ring = w->rx_event_ring[0];
  const qx_hook hook[] = {{&SeeRts, QX_HOOK_TYPE_PRE_RECV_DONE, 1}};
  ASSERT_EQ(qx_hooks_register(hook, 1), 0);
  g_rts_seen.clear();
  std::vector<uint8_t> rts_buf(64, 0);
  qx_rndv_rts hdr{};
  hdr.length = 1 << 20;
  hdr.num_sge = 1;
  std::memcpy(rts_buf.data(), &hdr, sizeof(hdr));
  qx_rdma_wr* rts = rc_.descriptor(130);
  void* const own = rts->data;
  rts->channel = &ep_.ch;
  rts->kind = kQxWrRts;
  rts->data = rts_buf.data();
  rts->length = 48;
  rts->hdr_len = 44;
  g_gate = FakeGate{};
  g_gate.held_conn = ep_.ep.handle;
  RdmaSetRecvGate(ctx->domains[0].service_type, &AskGate, nullptr);
  ASSERT_EQ(qx_ring_enqueue(ring, rts), 0);
  EXPECT_EQ(qx_poller_process_rx_done(ctx, w, 0, w, 12), 0);
  EXPECT_TRUE(g_rts_seen.empty());
  ASSERT_EQ(g_gate.asks.size(), 1u);
  EXPECT_FALSE(g_gate.asks[0].deliver);
  EXPECT_EQ(RdmaGateParked(), 1u);
  EXPECT_EQ(RdmaGateHeldBytes(), 0u);  // nothing pulled yet
  g_gate.open = 1;
  EXPECT_EQ(qx_poller_process_rx_done(ctx, w, 0, w, 12), 0);
  ASSERT_EQ(g_rts_seen.size(), 1u);
  // The hook took it without a pull under way (no rendezvous here): it
  // holds nothing.
  EXPECT_EQ(RdmaGateParked(), 0u);
  EXPECT_EQ(RdmaGateHeldBytes(), 0u);
  qx_hooks_deregister(hook, 1);

  // Held back, then its channel closes: it passes at the next pass.
  qx_rdma_wr* d = rc_.descriptor(131);
  d->channel = &ep_.ch;
  d->kind = 0;
  d->hdr_len = 44;
  d->length = 100;
  ASSERT_EQ(qx_ring_enqueue(ring, d), 0);
  EXPECT_EQ(qx_poller_process_rx_done(ctx, w, 0, w, 12), 0);
  EXPECT_EQ(RdmaGateParked(), 1u);
  ep_.ch.state.store(3);
  EXPECT_EQ(qx_poller_process_rx_done(ctx, w, 0, w, 12), 1);
  EXPECT_EQ(RdmaGateParked(), 0u);
  ep_.ch.state.store(kQxChStateConnected);
  // Held back, then the gate goes: delivered all the same.
  ASSERT_EQ(qx_ring_enqueue(ring, d), 0);
  EXPECT_EQ(qx_poller_process_rx_done(ctx, w, 0, w, 12), 0);
  RdmaSetRecvGate(0, nullptr, nullptr);
  EXPECT_EQ(qx_poller_process_rx_done(ctx, w, 0, w, 12), 1);
  EXPECT_EQ(RdmaGateParked(), 0u);

  // Data pulled for a request let in comes while the peer's next request
  // waits for the worker's bytes to go down: the data is delivered (it is
  // what brings them down), the request still waits.
  g_gate = FakeGate{};
  g_gate.held_conn = ep_.ep.handle;
  g_gate.pulls_only = true;
  RdmaSetRecvGate(ctx->domains[0].service_type, &AskGate, nullptr);
  ASSERT_EQ(qx_ring_enqueue(ring, rts), 0);
  d->kind = kQxWrRndvData;
  ASSERT_EQ(qx_ring_enqueue(ring, d), 0);
  EXPECT_EQ(qx_poller_process_rx_done(ctx, w, 0, w, 12), 1);
  EXPECT_EQ(RdmaGateParked(), 1u);
  RdmaSetRecvGate(0, nullptr, nullptr);
  EXPECT_EQ(qx_poller_process_rx_done(ctx, w, 0, w, 12), 1);
  EXPECT_EQ(RdmaGateParked(), 0u);
  d->kind = 0;
  rts->kind = 0;
  rts->data = own;
}

bool ResolveTo(qx_ctx*, void* arg, const ibv_wc&, rx_info** rx, qx_channel** ch, uint16_t* worker) {
  *rx = static_cast<rx_info*>(arg);
  *ch = nullptr;
  *worker = 1;
  return true;
}

// Receive completions are counted, decoded and queued for the receiving
// worker, or given back to the queue's pool: errors, odd opcodes, byte
// counts below the header slot and a full worker queue.
TEST_F(QxRdmaPoller, ReceiveCompletionsAreQueuedForTheWorkerOrGivenBack) {
  qx_ctx* ctx = rc_.ctx();
  rx_info rx;
  ASSERT_EQ(init_rdma_rx_info(ctx, &rx, 0, 80), 0);
  ASSERT_EQ(fill_wr(ctx, &rx, 240), 240u);
  qx_rdma_wr* d = nullptr;
  struct Case {
    const char* what;
    ibv_wc_status status;
    ibv_wc_opcode opcode;
    uint32_t byte_len;
    int queued;
    uint32_t data_len;
  };
  const Case cases[] = {
      {"a message", IBV_WC_SUCCESS, IBV_WC_RECV, 128 + 100, 1, 100},
      {"a header only", IBV_WC_SUCCESS, IBV_WC_RECV, 128, 1, 0},
      {"a write with immediate", IBV_WC_SUCCESS, IBV_WC_RECV_RDMA_WITH_IMM, 5000, 1, 0},
      {"below the header slot", IBV_WC_SUCCESS, IBV_WC_RECV, 100, 0, 0},
      {"an error", IBV_WC_LOC_LEN_ERR, IBV_WC_RECV, 300, 0, 0},
      {"a send's opcode", IBV_WC_SUCCESS, IBV_WC_SEND, 300, 0, 0},
  };
  qx_worker* w1 = rc_.worker(1);
  qx_rdma_channel ch;
  ch.ep = &ep_.ep;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(get_free_wr(&rx, 1, &d), 1u);
    uint32_t free_before = qx_ring_count(rx.free_rx_wr_pool.ring);
    uint64_t completed = rx.completed_total;
    ibv_wc wc{};
    wc.wr_id = reinterpret_cast<uint64_t>(d);
    wc.status = c.status;
    wc.opcode = c.opcode;
    wc.byte_len = c.byte_len;
    wc.imm_data = htonl(qx_rdma_imm_encode(2, 44, 1));
    EXPECT_EQ(qx_rdma_rx_complete(ctx, &rx, &ch, 1, wc), c.queued ? 0 : -1);
    EXPECT_EQ(rx.completed_total, completed + 1);
    EXPECT_EQ(qx_ring_count(rx.free_rx_wr_pool.ring), free_before + (c.queued ? 0 : 1));
    if (c.queued) {
      void* got = nullptr;
      ASSERT_EQ(qx_ring_dequeue(w1->rx_event_ring[0], &got), 0);
      EXPECT_EQ(got, d);
      EXPECT_EQ(d->channel, &ch);
      EXPECT_EQ(d->worker, 1);
      EXPECT_EQ(d->length, c.data_len);
      EXPECT_EQ(d->kind & 0xf, 2);
      return_wr(&rx, 1, &d);
    }
  }
  EXPECT_EQ(rx.received.load(), 3u);
  EXPECT_EQ(w1->domain_stat[0].received.load(), 3u);
  EXPECT_EQ(ep_.stats[1].received.load(), 3u);
  EXPECT_EQ(lines_.Count("below the header slot"), 1);
  // A full worker queue undoes the counts.
  qx_ring* saved = w1->rx_event_ring[0];
  qx_ring* tiny = qx_ring_create(1);
  int dummy = 0;
  qx_ring_enqueue(tiny, &dummy);
  w1->rx_event_ring[0] = tiny;
  ASSERT_EQ(get_free_wr(&rx, 1, &d), 1u);
  ibv_wc wc{};
  wc.wr_id = reinterpret_cast<uint64_t>(d);
  wc.opcode = IBV_WC_RECV;
  wc.byte_len = 200;
  EXPECT_EQ(qx_rdma_rx_complete(ctx, &rx, &ch, 1, wc), -1);
  EXPECT_EQ(rx.received.load(), 3u);
  EXPECT_EQ(w1->domain_stat[0].received.load(), 3u);
  EXPECT_EQ(lines_.Count("rx queue is full"), 1);
  w1->rx_event_ring[0] = saved;
  qx_ring_free(tiny);
  // Polling takes at most 256 completions per call, 64 at a time.
  auto [a, b] = Pair(7);
  for (int i = 0; i < 300; ++i) {
    Recv(b, reinterpret_cast<uint64_t>(rc_.descriptor(static_cast<uint32_t>(i))));
  }
  std::vector<uint8_t> hdr(128, 0);
  for (int i = 0; i < 300; ++i) {
    ibv_sge s{reinterpret_cast<uint64_t>(mem_.data()), 200, mr_->lkey};
    ibv_send_wr sw{};
    sw.wr_id = 1;  // unsignalled: only the receives complete
    sw.opcode = IBV_WR_SEND_WITH_IMM;
    sw.sg_list = &s;
    sw.num_sge = 1;
    ibv_send_wr* bad = nullptr;
    ASSERT_EQ(qxv().post_send(a, &sw, &bad), 0);
  }
  EXPECT_EQ(qx_rdma_poll_rx_cq(ctx, cq_, &rx, &ResolveTo), 256);
  EXPECT_EQ(qx_rdma_poll_rx_cq(ctx, cq_, &rx, &ResolveTo), 44);
  EXPECT_EQ(qx_ring_count(w1->rx_event_ring[0]), 300u);
  void* drain[300];
  qx_ring_dequeue_burst(w1->rx_event_ring[0], drain, 300);
  clean_rdma_rx_info(ctx, &rx);
}

// A peer killed with sends in flight fails them all at once: the first
// failure of a channel's queue pair is logged, the rest counted in lines at
// 2, 4, 8, ... of them, each still failed and reported.
TEST_F(QxRdmaPoller, SendsFailingBehindAFailedQueuePairLogACount) {
  qx_ctx* ctx = rc_.ctx();
  qx_worker* w = rc_.worker(0);
  descs_ = std::vector<qx_rdma_wr>(64);
  qx_channel* ch = &ep_.ch;
  auto [e, f] = Pair(7);
  ibv_qp_attr reset{};
  reset.qp_state = IBV_QPS_RESET;
  qxv().modify_qp(f, &reset, IBV_QP_STATE);
  for (int i = 0; i < 64; ++i) {
    qx_rdma_wr* d = Desc(i, ch);
    qx_rdma_pending_add(ctx, w, 0, d);
    Send(e, reinterpret_cast<uint64_t>(d));
  }
  rc_.TakeEvents();
  while (qx_rdma_dispatch_tx_done(ctx, w, cq_) > 0) {
  }
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(descs_[static_cast<size_t>(i)].status, static_cast<int32_t>(kQxSendHwFailed)) << i;
  }
  EXPECT_EQ(rc_.TakeEvents().size(), 64u);
  EXPECT_EQ(lines_.Count("tx_done with wrong status"), 7);  // 1, 2, 4, ..., 64
  EXPECT_EQ(lines_.Count("64 sends failed on it since it connected"), 1);
  EXPECT_EQ(qx_poller_process_tx_done(ctx, w, 0, w, 128), 64);
}

// Channel lines: always while the channel is connected, otherwise within
// its budget of 100, restored when it connects again.
TEST_F(QxRdmaPoller, ChannelLinesKeepToTheBudgetWhileTheChannelIsNotConnected) {
  qx_ctx* ctx = rc_.ctx();
  rx_info rx;
  ASSERT_EQ(init_rdma_rx_info(ctx, &rx, 0, 80), 0);
  ASSERT_EQ(fill_wr(ctx, &rx, 240), 240u);
  auto fail = [&](qx_rdma_channel* ch, int times) {
    for (int i = 0; i < times; ++i) {
      qx_rdma_wr* d = nullptr;
      ASSERT_EQ(get_free_wr(&rx, 1, &d), 1u);
      ibv_wc wc{};
      wc.wr_id = reinterpret_cast<uint64_t>(d);
      wc.status = IBV_WC_WR_FLUSH_ERR;
      qx_rdma_rx_complete(ctx, &rx, ch, 0, wc);
    }
  };
  ep_.ch.state.store(kQxChStateDisconnected);
  fail(&ep_.ch, 150);
  EXPECT_EQ(lines_.Count("rx_done with wrong status"), 100);
  ep_.ch.state.store(kQxChStateConnected);
  fail(&ep_.ch, 20);
  EXPECT_EQ(lines_.Count("rx_done with wrong status"), 120);
  clean_rdma_rx_info(ctx, &rx);
}

int g_dispatched = 0;
int CountDispatch(qx_ctx*, qx_worker*, qx_cq*) { return ++g_dispatched, 1; }
int g_refilled = 0;
int CountRefill(qx_ctx*, void*, qx_channel*) { return ++g_refilled, 0; }

TEST_F(QxRdmaPoller, QueuePollersKeepAttachedQueuesAndRefillDropsDetachedChannels) {
  qx_ctx* ctx = rc_.ctx();
  qx_worker* w = rc_.worker(0);
  qx_transport_ops ops;
  ops.dispatch_tx_done = &CountDispatch;
  ops.refill_rx_buffer = &CountRefill;
  qx_transport t;
  t.ops = &ops;
  qx_cq cqs[2];
  qx_ring* rings[kQxMaxDomains] = {qx_ring_create(8)};
  for (qx_cq& q : cqs) {
    q.transport = &t;
    q.flags.store(qx_cq::kInTxRing);
    qx_ring_enqueue(rings[0], &q);
  }
  cqs[0].attached_channels.store(1);
  g_dispatched = 0;
  EXPECT_EQ(qx_poller_poll_tx_cq(ctx, w, 0, rings, 64), 2);
  EXPECT_EQ(g_dispatched, 2);
  EXPECT_EQ(qx_ring_count(rings[0]), 1u);
  EXPECT_EQ(cqs[1].flags.load() & qx_cq::kInTxRing, 0u);
  EXPECT_EQ(lines_.Count("detach from tx worker 0 success"), 1);
  qx_ring_free(rings[0]);

  qx_refill_ctx refill;
  refill.rings[0] = qx_ring_create(8);
  refill.slowpath = &qx_poller_refill_rx_buffer_slowpath;
  qx_channel chs[5];
  for (qx_channel& c : chs) {
    c.transport = &t;
    c.refill_poller = &refill;
    qx_ring_enqueue(refill.rings[0], &c);
  }
  g_refilled = 0;
  // Four per call, and no work counted: an idle worker's poll must come
  // back empty for its idle sleep.
  EXPECT_EQ(qx_poller_refill_rx_buffer(ctx, w, 0, &refill, 64), 0);
  EXPECT_EQ(g_refilled, 4);
  EXPECT_EQ(qx_ring_count(refill.rings[0]), 5u);
  chs[2].flags.fetch_or(qx_channel::kRefillDetached);
  refill.detached.fetch_add(1);
  EXPECT_EQ(qx_poller_refill_rx_buffer(ctx, w, 0, &refill, 64), 0);
  EXPECT_EQ(g_refilled, 8);
  EXPECT_EQ(qx_ring_count(refill.rings[0]), 4u);
  EXPECT_EQ(chs[2].refill_poller, nullptr);
  void* left[8];
  uint32_t n = qx_ring_dequeue_burst(refill.rings[0], left, 8);
  for (uint32_t i = 0; i < n; ++i) {
    EXPECT_NE(left[i], &chs[2]);
  }
  qx_ring_free(refill.rings[0]);
}

}  // namespace
}  // namespace zelbo::tolm::network::transport
