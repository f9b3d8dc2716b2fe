// The software verbs device behaves as the verbs do where the transports
// rely on it: queue-pair states and attribute masks, keys, ranges and
// access rights, completions and their status codes, flushes, events on a
// descriptor, XRC addressing, RC's connected peer and send-queue depth,
// and READ, WRITE and waiting sends between two processes.
#include "network/transport/softverbs/softverbs.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/wait_until.h"
#include "network/transport/verbs_shim.h"

extern char** environ;

namespace zelbo::tolm::network::transport::softverbs {
namespace {

constexpr int kInitMask = IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS;
constexpr int kRtrMask = IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_DEST_QPN | IBV_QP_RQ_PSN |
                         IBV_QP_MAX_DEST_RD_ATOMIC | IBV_QP_MIN_RNR_TIMER;
constexpr int kRtsMask =
    IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT | IBV_QP_RNR_RETRY | IBV_QP_SQ_PSN | IBV_QP_MAX_QP_RD_ATOMIC;
constexpr int kRw = IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_READ | IBV_ACCESS_REMOTE_WRITE;

class SoftVerbsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SoftDeviceParams p;
    p.gids = {SoftGidOfIpv4("127.0.0.1")};
    sv_.AddDevice(p);
    int num = 0;
    ibv_device** list = v().get_device_list(&num);
    ASSERT_EQ(num, 1);
    ctx_ = v().open_device(list[0]);
    v().free_device_list(list);
    pd_ = v().alloc_pd(ctx_);
    cq_ = v().create_cq(ctx_, 256, nullptr, nullptr, 0);
    mem_.assign(1 << 16, 0);
    mr_ = v().reg_mr(pd_, mem_.data(), mem_.size(), kRw);
    ASSERT_NE(mr_, nullptr);
  }
  void TearDown() override {
    for (ibv_qp* q : qps_) {
      v().destroy_qp(q);
    }
    v().dereg_mr(mr_);
    v().destroy_cq(cq_);
    v().dealloc_pd(pd_);
    v().close_device(ctx_);
  }

  static const qxv_table& v() { return qxv(); }

  ibv_qp* NewQp(ibv_qp_type type = IBV_QPT_RC, uint32_t send_wr = 64) {
    ibv_qp_init_attr_ex a{};
    a.qp_type = type;
    a.comp_mask = IBV_QP_INIT_ATTR_PD;
    a.pd = pd_;
    a.send_cq = cq_;
    a.recv_cq = cq_;
    a.cap.max_send_wr = send_wr;
    a.cap.max_recv_wr = 64;
    a.cap.max_send_sge = 4;
    a.cap.max_recv_sge = 4;
    ibv_qp* q = v().create_qp_ex(ctx_, &a);
    if (q != nullptr) {
      qps_.push_back(q);
    }
    return q;
  }
  static int ToInit(ibv_qp* q) {
    ibv_qp_attr a{};
    a.qp_state = IBV_QPS_INIT;
    a.port_num = 1;
    a.qp_access_flags = IBV_ACCESS_REMOTE_READ | IBV_ACCESS_REMOTE_WRITE;
    return qxv().modify_qp(q, &a, kInitMask);
  }
  static int ToRtr(ibv_qp* q, uint32_t dest, const char* peer_ip = "127.0.0.1") {
    ibv_qp_attr a{};
    a.qp_state = IBV_QPS_RTR;
    a.path_mtu = IBV_MTU_4096;
    a.dest_qp_num = dest;
    a.ah_attr.is_global = 1;
    a.ah_attr.port_num = 1;
    SoftGid g = SoftGidOfIpv4(peer_ip);
    std::memcpy(a.ah_attr.grh.dgid.raw, g.data(), 16);
    return qxv().modify_qp(q, &a, kRtrMask);
  }
  static int ToRts(ibv_qp* q, uint8_t rnr_retry = 7) {
    ibv_qp_attr a{};
    a.qp_state = IBV_QPS_RTS;
    a.rnr_retry = rnr_retry;
    return qxv().modify_qp(q, &a, kRtsMask);
  }
  static int ToState(ibv_qp* q, ibv_qp_state s) {
    ibv_qp_attr a{};
    a.qp_state = s;
    return qxv().modify_qp(q, &a, IBV_QP_STATE);
  }
  // A queue pair ready to send to `dest` at `peer_ip`.
  ibv_qp* QpTo(uint32_t dest, const char* peer_ip = "127.0.0.1") {
    ibv_qp* q = NewQp();
    EXPECT_EQ(ToInit(q), 0);
    EXPECT_EQ(ToRtr(q, dest, peer_ip), 0);
    EXPECT_EQ(ToRts(q), 0);
    return q;
  }
  // Two connected queue pairs (`a` with `send_wr` send queue slots).
  void Pair(ibv_qp** a, ibv_qp** b, uint8_t rnr_retry = 7, uint32_t send_wr = 64) {
    *a = NewQp(IBV_QPT_RC, send_wr);
    *b = NewQp();
    ASSERT_EQ(ToInit(*a), 0);
    ASSERT_EQ(ToInit(*b), 0);
    ASSERT_EQ(ToRtr(*a, (*b)->qp_num), 0);
    ASSERT_EQ(ToRtr(*b, (*a)->qp_num), 0);
    ASSERT_EQ(ToRts(*a, rnr_retry), 0);
    ASSERT_EQ(ToRts(*b, rnr_retry), 0);
  }
  int PostRecv(ibv_qp* q, uint64_t id, uint64_t off, uint32_t len, uint32_t key = 0) {
    ibv_sge s{reinterpret_cast<uint64_t>(mem_.data()) + off, len, key != 0 ? key : mr_->lkey};
    ibv_recv_wr w{};
    w.wr_id = id;
    w.sg_list = &s;
    w.num_sge = 1;
    ibv_recv_wr* bad = nullptr;
    return v().post_recv(q, &w, &bad);
  }
  // One request of one scatter entry (a send carries immediate 0xabcd).
  static int PostOne(ibv_qp* q, ibv_sge s, ibv_wr_opcode op, uint64_t id, uint64_t raddr, uint32_t rkey,
                     unsigned flags) {
    ibv_send_wr w{};
    w.wr_id = id;
    w.opcode = op;
    w.send_flags = flags;
    w.sg_list = &s;
    w.num_sge = 1;
    w.imm_data = htonl(0xabcd);
    w.wr.rdma.remote_addr = raddr;
    w.wr.rdma.rkey = rkey;
    ibv_send_wr* bad = nullptr;
    return qxv().post_send(q, &w, &bad);
  }
  int Post(ibv_qp* q, ibv_wr_opcode op, uint64_t id, uint64_t off, uint32_t len, uint64_t raddr = 0, uint32_t rkey = 0,
           uint32_t lkey = 0, unsigned flags = IBV_SEND_SIGNALED) {
    return PostOne(q, {Addr(off), len, lkey != 0 ? lkey : mr_->lkey}, op, id, raddr, rkey, flags);
  }
  std::vector<ibv_wc> Poll() {
    std::vector<ibv_wc> out;
    ibv_wc wc[16];
    int n = 0;
    while ((n = v().poll_cq(cq_, 16, wc)) > 0) {
      out.insert(out.end(), wc, wc + n);
    }
    return out;
  }
  // Polls until `n` completions came or `limit` passed (the requests of
  // queue pairs whose peer is another process complete when its answer
  // comes); all it got.
  std::vector<ibv_wc> PollN(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::vector<ibv_wc> out;
    common::test::WaitUntil(
        [&] {
          std::vector<ibv_wc> more = Poll();
          out.insert(out.end(), more.begin(), more.end());
          return out.size() >= n;
        },
        limit);
    return out;
  }
  uint64_t Addr(uint64_t off) const { return reinterpret_cast<uint64_t>(mem_.data()) + off; }
  // One request of `len` bytes between a region of the case's and the
  // peer's buffer.
  static int PostBig(ibv_qp* q, const struct BigRegion& r, ibv_wr_opcode op, uint64_t id, size_t off, uint32_t len,
                     uint64_t raddr, uint32_t rkey);
  // `connect` false: the peer's queue pair stays in INIT until the case
  // tells it "connect".
  void LinkPeer(struct PeerLink* l, size_t peer_buffer = 0, bool connect = true);

  SoftVerbs sv_;
  ibv_context* ctx_ = nullptr;
  ibv_pd* pd_ = nullptr;
  ibv_cq* cq_ = nullptr;
  ibv_mr* mr_ = nullptr;
  std::vector<uint8_t> mem_;
  std::vector<ibv_qp*> qps_;
};

// Transitions out of order, masks missing a required attribute or naming
// one the transition does not take, a bad port and a wrong current state
// fail with EINVAL and leave the state alone.
TEST_F(SoftVerbsTest, QpTransitionsFollowTheStateMachineAndItsMasks) {
  struct Case {
    const char* what;
    ibv_qp_state from;
    ibv_qp_state to;
    int mask;
    uint8_t port;
    int cur;  // -1: not given
    int expected;
  };
  const Case cases[] = {
      {"reset to init", IBV_QPS_RESET, IBV_QPS_INIT, kInitMask, 1, -1, 0},
      {"reset to rtr", IBV_QPS_RESET, IBV_QPS_RTR, kRtrMask, 1, -1, EINVAL},
      {"reset to rts", IBV_QPS_RESET, IBV_QPS_RTS, kRtsMask, 1, -1, EINVAL},
      {"init to rts", IBV_QPS_INIT, IBV_QPS_RTS, kRtsMask, 1, -1, EINVAL},
      {"init without port", IBV_QPS_RESET, IBV_QPS_INIT, kInitMask & ~IBV_QP_PORT, 1, -1, EINVAL},
      {"init with an address", IBV_QPS_RESET, IBV_QPS_INIT, kInitMask | IBV_QP_AV, 1, -1, EINVAL},
      {"init on port 2", IBV_QPS_RESET, IBV_QPS_INIT, kInitMask, 2, -1, EINVAL},
      {"rtr without dest qpn", IBV_QPS_INIT, IBV_QPS_RTR, kRtrMask & ~IBV_QP_DEST_QPN, 1, -1, EINVAL},
      {"rts without rnr retry", IBV_QPS_RTR, IBV_QPS_RTS, kRtsMask & ~IBV_QP_RNR_RETRY, 1, -1, EINVAL},
      {"wrong current state", IBV_QPS_INIT, IBV_QPS_INIT, IBV_QP_STATE | IBV_QP_CUR_STATE, 1, IBV_QPS_RTR, EINVAL},
      {"no state bit", IBV_QPS_INIT, IBV_QPS_INIT, IBV_QP_PORT, 1, -1, EINVAL},
      {"any to error", IBV_QPS_RTR, IBV_QPS_ERR, IBV_QP_STATE, 1, -1, 0},
      {"error to reset", IBV_QPS_ERR, IBV_QPS_RESET, IBV_QP_STATE, 1, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ibv_qp* q = NewQp();
    ASSERT_NE(q, nullptr);
    if (c.from >= IBV_QPS_INIT && c.from != IBV_QPS_ERR) {
      ASSERT_EQ(ToInit(q), 0);
    }
    if (c.from == IBV_QPS_RTR) {
      ASSERT_EQ(ToRtr(q, q->qp_num), 0);
    }
    if (c.from == IBV_QPS_ERR) {
      ASSERT_EQ(ToState(q, IBV_QPS_ERR), 0);
    }
    ibv_qp_attr a{};
    a.qp_state = c.to;
    a.port_num = c.port;
    a.cur_qp_state = static_cast<ibv_qp_state>(c.cur < 0 ? 0 : c.cur);
    a.path_mtu = IBV_MTU_1024;
    EXPECT_EQ(v().modify_qp(q, &a, c.mask), c.expected);
    ibv_qp_attr now{};
    ibv_qp_init_attr init{};
    ASSERT_EQ(v().query_qp(q, &now, IBV_QP_STATE, &init), 0);
    EXPECT_EQ(now.qp_state, c.expected == 0 ? c.to : c.from);
  }
  // Only a queue pair ready to send takes sends; one in RESET takes no
  // receives.
  ibv_qp* q = NewQp();
  EXPECT_EQ(PostRecv(q, 1, 0, 64), EINVAL);
  ASSERT_EQ(ToInit(q), 0);
  EXPECT_EQ(Post(q, IBV_WR_SEND, 1, 0, 8), EINVAL);
  sv_.FailModifyQp(EIO, 1);
  EXPECT_EQ(ToRtr(q, q->qp_num), EIO);
  EXPECT_EQ(ToRtr(q, q->qp_num), 0);
}

TEST_F(SoftVerbsTest, SendWithImmediateArrivesInThePostedReceive) {
  ibv_qp* a = nullptr;
  ibv_qp* b = nullptr;
  Pair(&a, &b);
  std::memcpy(mem_.data(), "hello, peer", 11);
  ASSERT_EQ(PostRecv(b, 77, 4096, 256), 0);
  ASSERT_EQ(Post(a, IBV_WR_SEND_WITH_IMM, 5, 0, 11), 0);
  std::vector<ibv_wc> wcs = Poll();
  ASSERT_EQ(wcs.size(), 2u);
  const ibv_wc& recv = wcs[0].opcode == IBV_WC_RECV ? wcs[0] : wcs[1];
  const ibv_wc& send = wcs[0].opcode == IBV_WC_RECV ? wcs[1] : wcs[0];
  EXPECT_EQ(recv.wr_id, 77u);
  EXPECT_EQ(recv.status, IBV_WC_SUCCESS);
  EXPECT_EQ(recv.byte_len, 11u);
  EXPECT_EQ(recv.qp_num, b->qp_num);
  EXPECT_NE(recv.wc_flags & IBV_WC_WITH_IMM, 0);
  EXPECT_EQ(ntohl(recv.imm_data), 0xabcdu);
  EXPECT_EQ(std::memcmp(mem_.data() + 4096, "hello, peer", 11), 0);
  EXPECT_EQ(send.wr_id, 5u);
  EXPECT_EQ(send.opcode, IBV_WC_SEND);
  EXPECT_EQ(send.status, IBV_WC_SUCCESS);
  // A receive too small for the message fails on both sides.
  ASSERT_EQ(PostRecv(b, 78, 4096, 4), 0);
  ASSERT_EQ(Post(a, IBV_WR_SEND, 6, 0, 11), 0);
  wcs = Poll();
  ASSERT_EQ(wcs.size(), 2u);
  for (const ibv_wc& wc : wcs) {
    EXPECT_EQ(wc.status, wc.wr_id == 78 ? IBV_WC_LOC_LEN_ERR : IBV_WC_REM_OP_ERR);
  }
}

// Keys must name a region of the queue pair's protection domain that holds
// the whole range with the access the operation needs.
TEST_F(SoftVerbsTest, KeysRangesAndAccessRightsAreChecked) {
  ibv_mr* ro = v().reg_mr(pd_, mem_.data() + 8192, 4096, IBV_ACCESS_REMOTE_READ);
  ASSERT_NE(ro, nullptr);
  // Remote write without local write is refused at registration.
  errno = 0;
  EXPECT_EQ(v().reg_mr(pd_, mem_.data(), 4096, IBV_ACCESS_REMOTE_WRITE), nullptr);
  EXPECT_EQ(errno, EINVAL);
  sv_.FailRegMr(ENOMEM, 1);
  EXPECT_EQ(v().reg_mr(pd_, mem_.data(), 4096, kRw), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  struct Case {
    const char* what;
    ibv_wr_opcode op;
    uint64_t off;
    uint32_t len;
    uint64_t raddr_off;
    int rkey;  // 0 the region's, 1 the read-only region's, 2 a wrong one
    int lkey;  // 0 the region's, 1 a wrong one
    ibv_wc_status expected;
  };
  const Case cases[] = {
      {"write", IBV_WR_RDMA_WRITE, 0, 64, 1024, 0, 0, IBV_WC_SUCCESS},
      {"read", IBV_WR_RDMA_READ, 0, 64, 1024, 0, 0, IBV_WC_SUCCESS},
      {"read from a read-only region", IBV_WR_RDMA_READ, 0, 64, 8192, 1, 0, IBV_WC_SUCCESS},
      {"write into a read-only region", IBV_WR_RDMA_WRITE, 0, 64, 8192, 1, 0, IBV_WC_REM_ACCESS_ERR},
      {"bad rkey", IBV_WR_RDMA_WRITE, 0, 64, 1024, 2, 0, IBV_WC_REM_ACCESS_ERR},
      {"remote range past the region", IBV_WR_RDMA_READ, 0, 64, 8192 + 4090, 1, 0, IBV_WC_REM_ACCESS_ERR},
      {"bad lkey", IBV_WR_RDMA_WRITE, 0, 64, 1024, 0, 1, IBV_WC_LOC_PROT_ERR},
      {"local range past the region", IBV_WR_RDMA_WRITE, (1 << 16) - 8, 64, 1024, 0, 0, IBV_WC_LOC_PROT_ERR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ibv_qp* a = nullptr;
    ibv_qp* b = nullptr;
    Pair(&a, &b);
    uint32_t rkey = c.rkey == 0 ? mr_->rkey : c.rkey == 1 ? ro->rkey : mr_->rkey + 1;
    ASSERT_EQ(Post(a, c.op, 9, c.off, c.len, Addr(c.raddr_off), rkey, c.lkey == 1 ? mr_->lkey + 1 : 0), 0);
    std::vector<ibv_wc> wcs = Poll();
    ASSERT_EQ(wcs.size(), 1u);
    EXPECT_EQ(wcs[0].status, c.expected);
    ibv_qp_attr now{};
    ibv_qp_init_attr init{};
    v().query_qp(a, &now, IBV_QP_STATE, &init);
    EXPECT_EQ(now.qp_state, c.expected == IBV_WC_SUCCESS ? IBV_QPS_RTS : IBV_QPS_ERR);
  }
  v().dereg_mr(ro);
}

// A queue pair moved to ERROR completes every posted receive, every send
// still waiting for a peer's receive and every later request with status
// 5; a send finds no receive (13) without infinite retries and no peer
// (12) once the peer is gone.
TEST_F(SoftVerbsTest, ErrorFlushesPostedWorkAndPeerFaultsCompleteWithTheirCodes) {
  ibv_qp* a = nullptr;
  ibv_qp* b = nullptr;
  Pair(&a, &b);
  ASSERT_EQ(PostRecv(a, 11, 0, 64), 0);
  ASSERT_EQ(PostRecv(a, 12, 64, 64), 0);
  ASSERT_EQ(Post(a, IBV_WR_SEND, 13, 128, 8), 0);  // b has no receive: a waits (rnr_retry 7)
  EXPECT_TRUE(Poll().empty());
  sv_.ForceQpError(a);
  std::vector<ibv_wc> wcs = Poll();
  ASSERT_EQ(wcs.size(), 3u);
  for (const ibv_wc& wc : wcs) {
    EXPECT_EQ(wc.status, IBV_WC_WR_FLUSH_ERR) << wc.wr_id;
  }
  ASSERT_EQ(Post(a, IBV_WR_SEND, 14, 0, 8), 0);
  wcs = Poll();
  ASSERT_EQ(wcs.size(), 1u);
  EXPECT_EQ(wcs[0].status, IBV_WC_WR_FLUSH_ERR);
  // The fatal event arrives on the context's descriptor.
  pollfd pfd{ctx_->async_fd, POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 0), 1);
  ibv_async_event ev{};
  ASSERT_EQ(v().get_async_event(ctx_, &ev), 0);
  EXPECT_EQ(ev.event_type, IBV_EVENT_QP_FATAL);
  EXPECT_EQ(ev.element.qp, a);
  v().ack_async_event(&ev);
  EXPECT_EQ(::poll(&pfd, 1, 0), 0);
  EXPECT_EQ(v().get_async_event(ctx_, &ev), -1);
  EXPECT_EQ(sv_.events_acked(), 1);

  ibv_qp* c = nullptr;
  ibv_qp* d = nullptr;
  Pair(&c, &d, 0);
  ASSERT_EQ(Post(c, IBV_WR_SEND, 21, 0, 8), 0);
  wcs = Poll();
  ASSERT_EQ(wcs.size(), 1u);
  EXPECT_EQ(wcs[0].status, IBV_WC_RNR_RETRY_EXC_ERR);
  ibv_qp* e = nullptr;
  ibv_qp* f = nullptr;
  Pair(&e, &f);
  ToState(f, IBV_QPS_RESET);
  ASSERT_EQ(Post(e, IBV_WR_RDMA_WRITE, 22, 0, 8, Addr(0), mr_->rkey), 0);
  wcs = Poll();
  ASSERT_EQ(wcs.size(), 1u);
  EXPECT_EQ(wcs[0].status, IBV_WC_RETRY_EXC_ERR);
}

// A queue pair answers only the one it is connected to: a send, a WRITE or
// a READ from another gets nothing (its retries run out) and leaves the
// receive and the memory alone.
TEST_F(SoftVerbsTest, OnlyTheConnectedQueuePairIsAnswered) {
  ibv_qp* a = nullptr;
  ibv_qp* b = nullptr;
  Pair(&a, &b);
  ASSERT_EQ(PostRecv(b, 41, 4096, 64), 0);
  std::memcpy(mem_.data(), "stranger", 8);
  for (ibv_wr_opcode op : {IBV_WR_SEND, IBV_WR_RDMA_WRITE, IBV_WR_RDMA_READ}) {
    SCOPED_TRACE(op);
    ibv_qp* c = QpTo(b->qp_num);  // b is connected to a
    ASSERT_EQ(Post(c, op, 42, op == IBV_WR_RDMA_READ ? 16384 : 0, 8, Addr(8192), mr_->rkey), 0);
    std::vector<ibv_wc> wcs = Poll();
    ASSERT_EQ(wcs.size(), 1u);
    EXPECT_EQ(wcs[0].wr_id, 42u);
    EXPECT_EQ(wcs[0].status, IBV_WC_RETRY_EXC_ERR);
  }
  EXPECT_EQ(mem_[8192], 0) << "no WRITE landed";
  // b's receive is still there for a.
  std::memcpy(mem_.data(), "the peer", 8);
  ASSERT_EQ(Post(a, IBV_WR_SEND, 44, 0, 8), 0);
  std::vector<ibv_wc> wcs = Poll();
  ASSERT_EQ(wcs.size(), 2u);
  for (const ibv_wc& wc : wcs) {
    EXPECT_EQ(wc.status, IBV_WC_SUCCESS) << wc.wr_id;
  }
  EXPECT_EQ(std::memcmp(mem_.data() + 4096, "the peer", 8), 0);
}

// A send queue holds max_send_wr requests: a slot is freed when the
// completion of its request, or of a later one, is polled; past that
// post_send answers ENOMEM and names the request it refused.
TEST_F(SoftVerbsTest, TheSendQueueHoldsMaxSendWrRequestsUntilTheirCompletionsArePolled) {
  ibv_qp* a = nullptr;
  ibv_qp* b = nullptr;
  Pair(&a, &b, 7, 4);
  for (uint64_t i = 0; i < 4; ++i) {
    ASSERT_EQ(Post(a, IBV_WR_SEND, i, 0, 8), 0) << i;  // b has no receive: they wait
  }
  ibv_sge s{Addr(0), 8, mr_->lkey};
  ibv_send_wr w{};
  w.wr_id = 4;
  w.opcode = IBV_WR_SEND;
  w.sg_list = &s;
  w.num_sge = 1;
  ibv_send_wr* bad = nullptr;
  EXPECT_EQ(v().post_send(a, &w, &bad), ENOMEM);
  EXPECT_EQ(bad, &w);
  for (uint64_t i = 0; i < 4; ++i) {
    ASSERT_EQ(PostRecv(b, 100 + i, 4096 + 64 * i, 64), 0);
  }
  EXPECT_EQ(Post(a, IBV_WR_SEND, 5, 0, 8), ENOMEM) << "completed, not yet polled";
  EXPECT_EQ(Poll().size(), 8u);
  // Unsignaled requests keep their slots until a later completion is polled.
  for (uint64_t i = 0; i < 3; ++i) {
    ASSERT_EQ(Post(a, IBV_WR_RDMA_WRITE, 10 + i, 0, 8, Addr(8192), mr_->rkey, 0, 0), 0);
  }
  ASSERT_EQ(Post(a, IBV_WR_RDMA_WRITE, 13, 0, 8, Addr(8192), mr_->rkey), 0);
  EXPECT_EQ(Post(a, IBV_WR_RDMA_WRITE, 14, 0, 8, Addr(8192), mr_->rkey), ENOMEM);
  std::vector<ibv_wc> wcs = Poll();
  ASSERT_EQ(wcs.size(), 1u);
  EXPECT_EQ(wcs[0].wr_id, 13u);
  for (uint64_t i = 0; i < 4; ++i) {
    EXPECT_EQ(Post(a, IBV_WR_RDMA_WRITE, 20 + i, 0, 8, Addr(8192), mr_->rkey), 0) << i;
  }
}

TEST_F(SoftVerbsTest, XrcSendsLandInTheNamedSharedReceiveQueue) {
  sv_.FailOpenXrcd(EOPNOTSUPP, 1);
  ibv_xrcd_init_attr xa{};
  EXPECT_EQ(v().open_xrcd(ctx_, &xa), nullptr);
  EXPECT_EQ(errno, EOPNOTSUPP);
  ibv_xrcd* xrcd = v().open_xrcd(ctx_, &xa);
  ASSERT_NE(xrcd, nullptr);
  ibv_cq* srq_cq = v().create_cq(ctx_, 64, nullptr, nullptr, 0);
  ibv_srq* srqs[2] = {};
  uint32_t nums[2] = {};
  for (int i = 0; i < 2; ++i) {
    ibv_srq_init_attr_ex sa{};
    sa.comp_mask = IBV_SRQ_INIT_ATTR_TYPE | IBV_SRQ_INIT_ATTR_PD | IBV_SRQ_INIT_ATTR_XRCD | IBV_SRQ_INIT_ATTR_CQ;
    sa.srq_type = IBV_SRQT_XRC;
    sa.pd = pd_;
    sa.xrcd = xrcd;
    sa.cq = srq_cq;
    sa.attr.max_wr = 16;
    sa.attr.max_sge = 2;
    srqs[i] = v().create_srq_ex(ctx_, &sa);
    ASSERT_NE(srqs[i], nullptr);
    ASSERT_EQ(v().get_srq_num(srqs[i], &nums[i]), 0);
  }
  EXPECT_NE(nums[0], nums[1]);
  ibv_qp_init_attr_ex ta{};
  ta.qp_type = IBV_QPT_XRC_RECV;
  ta.comp_mask = IBV_QP_INIT_ATTR_XRCD;
  ta.xrcd = xrcd;
  ibv_qp* tgt = v().create_qp_ex(ctx_, &ta);
  ibv_qp* snd = NewQp(IBV_QPT_XRC_SEND);
  ASSERT_NE(tgt, nullptr);
  ASSERT_NE(snd, nullptr);
  ASSERT_EQ(ToInit(tgt), 0);
  ASSERT_EQ(ToInit(snd), 0);
  ASSERT_EQ(ToRtr(tgt, snd->qp_num), 0);
  ASSERT_EQ(ToRtr(snd, tgt->qp_num), 0);
  ASSERT_EQ(ToRts(snd), 0);
  ibv_sge rs{Addr(4096), 64, mr_->lkey};
  ibv_recv_wr rw{};
  rw.wr_id = 31;
  rw.sg_list = &rs;
  rw.num_sge = 1;
  ibv_recv_wr* rbad = nullptr;
  ASSERT_EQ(v().post_srq_recv(srqs[1], &rw, &rbad), 0);
  std::memcpy(mem_.data(), "xrc", 3);
  ibv_sge s{Addr(0), 3, mr_->lkey};
  ibv_send_wr w{};
  w.wr_id = 32;
  w.opcode = IBV_WR_SEND_WITH_IMM;
  w.send_flags = IBV_SEND_SIGNALED;
  w.sg_list = &s;
  w.num_sge = 1;
  w.qp_type.xrc.remote_srqn = nums[1];
  ibv_send_wr* bad = nullptr;
  ASSERT_EQ(v().post_send(snd, &w, &bad), 0);
  ibv_wc wc{};
  ASSERT_EQ(v().poll_cq(srq_cq, 1, &wc), 1);
  EXPECT_EQ(wc.wr_id, 31u);
  EXPECT_EQ(wc.qp_num, tgt->qp_num);
  EXPECT_EQ(wc.byte_len, 3u);
  EXPECT_EQ(std::memcmp(mem_.data() + 4096, "xrc", 3), 0);
  std::vector<ibv_wc> sent = Poll();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].status, IBV_WC_SUCCESS);
  v().destroy_qp(tgt);
  v().destroy_srq(srqs[0]);
  v().destroy_srq(srqs[1]);
  v().destroy_cq(srq_cq);
  v().close_xrcd(xrcd);
}

// ---- Two processes ----

struct Peer {
  pid_t pid = -1;
  FILE* in = nullptr;   // to the peer
  FILE* out = nullptr;  // from the peer

  bool Start(const std::string& dir, size_t buffer = 0) {
    int to[2];
    int from[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0) {
      return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from[1], 1);
    posix_spawn_file_actions_addclose(&fa, to[1]);
    posix_spawn_file_actions_addclose(&fa, from[0]);
    std::string bin = SOFTVERBS_PEER_BIN;
    std::string arg = dir;
    std::string size = std::to_string(buffer);
    char* argv[] = {bin.data(), arg.data(), buffer != 0 ? size.data() : nullptr, nullptr};
    int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(to[0]);
    ::close(from[1]);
    in = ::fdopen(to[1], "w");
    out = ::fdopen(from[0], "r");
    return rc == 0;
  }
  std::string Line() {
    char buf[256] = {};
    if (std::fgets(buf, sizeof(buf), out) == nullptr) {
      return "";
    }
    return buf;
  }
  void Say(const std::string& s) {
    std::fputs(s.c_str(), in);
    std::fflush(in);
  }
  int Stop(bool kill) {
    if (kill) {
      ::kill(pid, SIGKILL);
    } else {
      Say("quit\n");
    }
    std::fclose(in);
    std::fclose(out);
    in = out = nullptr;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }
};

uint64_t PeerByte(uint64_t i) { return static_cast<uint8_t>(7 * i + 3); }

// The peer process over a fabric in a directory of its own, its queue pair
// and buffer, and `q`, the test's queue pair connected to it both ways.
struct PeerLink {
  std::string dir;
  Peer peer;
  unsigned qpn = 0;
  uint64_t addr = 0;
  unsigned rkey = 0;
  ibv_qp* q = nullptr;
  ~PeerLink() {
    if (peer.in != nullptr) {
      peer.Stop(true);  // a case that ended early
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void SoftVerbsTest::LinkPeer(PeerLink* l, size_t peer_buffer, bool connect) {
  char tmpl[] = "/tmp/qxsv.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);  // 0700
  l->dir = tmpl;
  ASSERT_EQ(sv_.ServeFabric(l->dir), 0);
  ASSERT_TRUE(l->peer.Start(l->dir, peer_buffer));
  std::string hello = l->peer.Line();
  ASSERT_EQ(std::sscanf(hello.c_str(), "qp %u addr %" SCNu64 " rkey %u", &l->qpn, &l->addr, &l->rkey), 3) << hello;
  l->q = QpTo(l->qpn, "127.0.0.2");
  if (connect) {
    l->peer.Say("connect " + std::to_string(l->q->qp_num) + "\n");
    ASSERT_EQ(l->peer.Line(), "ready\n");
  }
}

TEST_F(SoftVerbsTest, ReadAndWriteMoveTheBytesOfAnotherProcess) {
  PeerLink l;
  ASSERT_NO_FATAL_FAILURE(LinkPeer(&l));
  Peer& peer = l.peer;
  const uint64_t addr = l.addr;
  const unsigned rkey = l.rkey;
  ibv_qp* q = l.q;

  // READ brings the peer's pattern.
  ASSERT_EQ(Post(q, IBV_WR_RDMA_READ, 1, 0, 1000, addr + 100, rkey), 0);
  std::vector<ibv_wc> wcs = PollN(1);
  ASSERT_EQ(wcs.size(), 1u);
  EXPECT_EQ(wcs[0].status, IBV_WC_SUCCESS);
  EXPECT_EQ(wcs[0].opcode, IBV_WC_RDMA_READ);
  EXPECT_EQ(wcs[0].byte_len, 1000u);
  bool same = true;
  for (uint64_t i = 0; i < 1000; ++i) {
    same = same && mem_[i] == PeerByte(100 + i);
  }
  EXPECT_TRUE(same);
  // WRITE lands in the peer's memory: its sum changes to ours.
  uint64_t sum = 0;
  for (int i = 0; i < 512; ++i) {
    mem_[2048 + i] = static_cast<uint8_t>(i * 3);
    sum += mem_[2048 + i];
  }
  ASSERT_EQ(Post(q, IBV_WR_RDMA_WRITE, 2, 2048, 512, addr + 4096, rkey), 0);
  wcs = PollN(1);
  ASSERT_EQ(wcs.size(), 1u);
  EXPECT_EQ(wcs[0].status, IBV_WC_SUCCESS);
  peer.Say("sum 4096 512\n");
  EXPECT_EQ(peer.Line(), "sum " + std::to_string(sum) + "\n");
  // A bad rkey fails the WRITE and puts the queue pair in error.
  ASSERT_EQ(Post(q, IBV_WR_RDMA_WRITE, 3, 0, 8, addr, rkey + 1), 0);
  wcs = PollN(1);
  ASSERT_EQ(wcs.size(), 1u);
  EXPECT_EQ(wcs[0].status, IBV_WC_REM_ACCESS_ERR);
  // A peer that is gone answers nothing: retry exceeded. It ended by
  // itself, cleanly (a sanitized peer that saw a fault of its own ends 66).
  ibv_qp* r = QpTo(l.qpn, "127.0.0.2");
  int status = peer.Stop(false);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_EQ(Post(r, IBV_WR_RDMA_READ, 4, 0, 8, addr, rkey), 0);
  wcs = PollN(1);
  ASSERT_EQ(wcs.size(), 1u);
  EXPECT_EQ(wcs[0].status, IBV_WC_RETRY_EXC_ERR);
}

// A process that ends without cleaning up leaves its socket and this
// process's socket to it behind; the process that serves the address next
// takes the place, and the first request to it goes through.
TEST_F(SoftVerbsTest, AnAddressServedAgainByANewProcessIsReachedAtOnce) {
  PeerLink l;
  ASSERT_NO_FATAL_FAILURE(LinkPeer(&l));
  ASSERT_EQ(Post(l.q, IBV_WR_RDMA_READ, 1, 0, 64, l.addr, l.rkey), 0);
  std::vector<ibv_wc> wcs = PollN(1);
  ASSERT_EQ(wcs.size(), 1u);
  ASSERT_EQ(wcs[0].status, IBV_WC_SUCCESS);
  EXPECT_TRUE(WIFSIGNALED(l.peer.Stop(true)));
  // The same address from a new process, in the same directory.
  ASSERT_TRUE(l.peer.Start(l.dir));
  std::string hello = l.peer.Line();
  ASSERT_EQ(std::sscanf(hello.c_str(), "qp %u addr %" SCNu64 " rkey %u", &l.qpn, &l.addr, &l.rkey), 3) << hello;
  ibv_qp* q = QpTo(l.qpn, "127.0.0.2");
  l.peer.Say("connect " + std::to_string(q->qp_num) + "\n");
  ASSERT_EQ(l.peer.Line(), "ready\n");
  ASSERT_EQ(Post(q, IBV_WR_RDMA_READ, 2, 0, 64, l.addr + 64, l.rkey), 0);
  wcs = PollN(1);
  ASSERT_EQ(wcs.size(), 1u);
  EXPECT_EQ(wcs[0].status, IBV_WC_SUCCESS);
  bool same = true;
  for (uint64_t i = 0; i < 64; ++i) {
    same = same && mem_[i] == PeerByte(64 + i);
  }
  EXPECT_TRUE(same);
}

// A request that reaches the peer before its queue pair is ready (the
// connection's other side still connecting it) is retried as RC retries
// an unanswered request, and completes once the peer is connected.
TEST_F(SoftVerbsTest, ARequestMeetingAPeerNotConnectedYetGoesOnceItIs) {
  PeerLink l;
  ASSERT_NO_FATAL_FAILURE(LinkPeer(&l, 0, false));
  ASSERT_EQ(Post(l.q, IBV_WR_RDMA_READ, 1, 0, 4096, l.addr + 512, l.rkey), 0);
  // The peer stays in INIT for 200 ms, far less than the retry window.
  ::usleep(200000);
  EXPECT_TRUE(Poll().empty()) << "nothing answered yet";
  l.peer.Say("connect " + std::to_string(l.q->qp_num) + "\n");
  ASSERT_EQ(l.peer.Line(), "ready\n");
  std::vector<ibv_wc> wcs = PollN(1);
  ASSERT_EQ(wcs.size(), 1u);
  EXPECT_EQ(wcs[0].status, IBV_WC_SUCCESS);
  size_t bad = 0;
  for (uint64_t i = 0; i < 4096; ++i) {
    bad += mem_[i] != PeerByte(512 + i) ? 1 : 0;
  }
  EXPECT_EQ(bad, 0u);
}

// A send that waits for a receive in another process (infinite RNR
// retries) completes only once the peer has taken it; a queue pair the
// peer is not connected to gets no answer; a send waiting at a peer that
// dies runs out of retries.
TEST_F(SoftVerbsTest, ASendThatWaitsInAnotherProcessCompletesOnlyOnceReceived) {
  PeerLink l;
  ASSERT_NO_FATAL_FAILURE(LinkPeer(&l));
  Peer& peer = l.peer;
  ibv_qp* q = l.q;
  auto poll_one = [&](int seconds) {
    std::vector<ibv_wc> wcs;
    for (int i = 0; i < seconds * 100 && wcs.empty(); ++i) {
      wcs = Poll();
      if (wcs.empty()) {
        ::usleep(10000);
      }
    }
    return wcs;
  };

  std::memcpy(mem_.data(), "across", 6);
  ASSERT_EQ(Post(q, IBV_WR_SEND, 7, 0, 6), 0);
  ::usleep(200000);
  EXPECT_TRUE(Poll().empty()) << "nothing received it yet";
  peer.Say("recv 8192 64\n");
  ASSERT_EQ(peer.Line(), "posted\n");
  std::vector<ibv_wc> wcs = poll_one(10);
  ASSERT_EQ(wcs.size(), 1u);
  EXPECT_EQ(wcs[0].wr_id, 7u);
  EXPECT_EQ(wcs[0].status, IBV_WC_SUCCESS);
  peer.Say("wait-recv\n");
  EXPECT_EQ(peer.Line(), "got 0 6\n");

  ibv_qp* r = QpTo(l.qpn, "127.0.0.2");
  ASSERT_EQ(Post(r, IBV_WR_SEND, 8, 0, 6), 0);
  wcs = poll_one(10);
  ASSERT_EQ(wcs.size(), 1u);
  EXPECT_EQ(wcs[0].status, IBV_WC_RETRY_EXC_ERR) << "the peer is connected to another queue pair";

  ASSERT_EQ(Post(q, IBV_WR_SEND, 9, 0, 6), 0);
  ::usleep(100000);
  EXPECT_TRUE(Poll().empty());
  EXPECT_TRUE(WIFSIGNALED(peer.Stop(true)));
  wcs = poll_one(10);
  ASSERT_EQ(wcs.size(), 1u);
  EXPECT_EQ(wcs[0].wr_id, 9u);
  EXPECT_EQ(wcs[0].status, IBV_WC_RETRY_EXC_ERR);
}

// ---- Transfers of the transport's sizes between processes ----

// The most data one data-door message carries with the transport's default
// 4 MiB chunks (a chunk less its 128-byte header): a rendezvous READs it
// whole.
constexpr uint32_t kDoorLargest = (4u << 20) - 128;

uint64_t Fnv1a(const uint8_t* p, size_t n) {
  uint64_t h = 14695981039346656037ull;
  for (size_t i = 0; i < n; ++i) {
    h = (h ^ p[i]) * 1099511628211ull;
  }
  return h;
}

std::string HashLine(const uint8_t* p, size_t n) {
  char line[40];
  std::snprintf(line, sizeof(line), "hash %016" PRIx64 "\n", Fnv1a(p, n));
  return line;
}

// Memory of the test beside the fixture's, registered, filled with `seed`'s
// bytes.
struct BigRegion {
  BigRegion(ibv_pd* pd, size_t len, uint32_t seed) : bytes(len) {
    uint32_t x = seed;
    for (uint8_t& b : bytes) {
      x = x * 1664525u + 1013904223u;
      b = static_cast<uint8_t>(x >> 24);
    }
    mr = qxv().reg_mr(pd, bytes.data(), bytes.size(), kRw);
  }
  ~BigRegion() {
    if (mr != nullptr) {
      qxv().dereg_mr(mr);
    }
  }
  uint64_t Addr(size_t off) const { return reinterpret_cast<uint64_t>(bytes.data()) + off; }
  std::vector<uint8_t> bytes;
  ibv_mr* mr = nullptr;
};

int SoftVerbsTest::PostBig(ibv_qp* q, const BigRegion& r, ibv_wr_opcode op, uint64_t id, size_t off, uint32_t len,
                           uint64_t raddr, uint32_t rkey) {
  return PostOne(q, {r.Addr(off), len, r.mr->lkey}, op, id, raddr, rkey, IBV_SEND_SIGNALED);
}

// Runs the requests of a case on a thread of its own, as a polling worker
// posts them: a post that waits for the other process fails the case by its
// deadline instead of hanging it; when the thread is still busy at the end
// the peer is killed, which ends such a wait, and the thread is joined.
class Poster {
 public:
  explicit Poster(Peer* peer) : peer_(peer) {}
  ~Poster() {
    if (thread_.joinable() && !done_.load() && peer_->in != nullptr) {
      peer_->Stop(true);
    }
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  template <typename F>
  void Run(F f) {
    done_.store(false);
    thread_ = std::thread([this, f] {
      f();
      done_.store(true);
    });
  }
  // The thread's work ended within `limit` (joined then).
  bool Finished(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (!common::test::WaitUntil([&] { return done_.load(); }, limit)) {
      return false;
    }
    thread_.join();
    return true;
  }

 private:
  Peer* peer_;
  std::thread thread_;
  std::atomic<bool> done_{false};
};

// READs, WRITEs and the peer's own READs of this process's memory of 256
// KiB, 1 MiB and the largest the data door carries, and a chain of READs
// as a rendezvous posts it (only every 8th and the last signalled): every
// byte arrives, in both processes' directions.
TEST_F(SoftVerbsTest, RendezvousSizesMoveWholeBetweenProcesses) {
  const std::vector<uint32_t> sizes = {256u << 10, 1u << 20, kDoorLargest};
  PeerLink l;
  ASSERT_NO_FATAL_FAILURE(LinkPeer(&l, 12u << 20));
  BigRegion mine(pd_, 16u << 20, 7);
  BigRegion fresh(pd_, 16u << 20, 99);
  ASSERT_NE(mine.mr, nullptr);
  ASSERT_NE(fresh.mr, nullptr);
  ibv_qp* q = l.q;
  Poster poster(&l.peer);
  poster.Run([&] {
    for (size_t i = 0; i < sizes.size(); ++i) {
      PostBig(q, mine, IBV_WR_RDMA_READ, 10 + i, i << 22, sizes[i], l.addr + (i << 22), l.rkey);
    }
  });
  ASSERT_TRUE(poster.Finished()) << "a post waited for the peer";
  std::vector<ibv_wc> wcs = PollN(sizes.size());
  ASSERT_EQ(wcs.size(), sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    EXPECT_EQ(wcs[i].wr_id, 10 + i);
    EXPECT_EQ(wcs[i].status, IBV_WC_SUCCESS);
    EXPECT_EQ(wcs[i].byte_len, sizes[i]);
    size_t bad = 0;
    for (size_t k = 0; k < sizes[i]; ++k) {
      bad += mine.bytes[(i << 22) + k] != PeerByte((i << 22) + k) ? 1 : 0;
    }
    EXPECT_EQ(bad, 0u);
  }
  // WRITEs of fresh bytes, then the peer's READs of ours: its answers leave
  // this process from the socket it accepted.
  for (size_t i = 0; i < sizes.size(); ++i) {
    ASSERT_EQ(PostBig(q, fresh, IBV_WR_RDMA_WRITE, 20 + i, i << 22, sizes[i], l.addr + (i << 22), l.rkey), 0);
  }
  wcs = PollN(sizes.size());
  ASSERT_EQ(wcs.size(), sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    EXPECT_EQ(wcs[i].status, IBV_WC_SUCCESS);
    const std::string at = std::to_string(i << 22) + " " + std::to_string(sizes[i]);
    l.peer.Say("hash " + at + "\n");
    EXPECT_EQ(l.peer.Line(), HashLine(fresh.bytes.data() + (i << 22), sizes[i]));
    const size_t off = (i << 22) + 4096;
    l.peer.Say("pull " + at + " " + std::to_string(mine.Addr(off)) + " " + std::to_string(mine.mr->rkey) + "\n");
    ASSERT_EQ(l.peer.Line(), "pulled 0\n");
    l.peer.Say("hash " + at + "\n");
    EXPECT_EQ(l.peer.Line(), HashLine(mine.bytes.data() + off, sizes[i]));
  }
  // A chain of 20 READs of 512 KiB in one post: completions for the 8th,
  // 16th and 20th only, in order.
  std::vector<ibv_sge> sges(20);
  std::vector<ibv_send_wr> chain(20);
  for (size_t i = 0; i < chain.size(); ++i) {
    sges[i] = {fresh.Addr(i << 19), 512u << 10, fresh.mr->lkey};
    chain[i].wr_id = 100 + i;
    chain[i].opcode = IBV_WR_RDMA_READ;
    chain[i].send_flags = (i + 1) % 8 == 0 || i + 1 == chain.size() ? IBV_SEND_SIGNALED : 0;
    chain[i].sg_list = &sges[i];
    chain[i].num_sge = 1;
    chain[i].next = i + 1 < chain.size() ? &chain[i + 1] : nullptr;
    chain[i].wr.rdma.remote_addr = l.addr + (i << 19);
    chain[i].wr.rdma.rkey = l.rkey;
  }
  ibv_send_wr* bad = nullptr;
  ASSERT_EQ(v().post_send(q, chain.data(), &bad), 0);
  wcs = PollN(3);
  ASSERT_EQ(wcs.size(), 3u);
  const uint64_t ids[] = {107, 115, 119};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(wcs[i].wr_id, ids[i]);
    EXPECT_EQ(wcs[i].status, IBV_WC_SUCCESS);
  }
  // The peer's buffer holds what its READs of ours brought where they
  // landed, its own pattern elsewhere.
  size_t bad_bytes = 0;
  for (size_t k = 0; k < (20u << 19); ++k) {
    const size_t i = k >> 22;
    const bool pulled = i < sizes.size() && (k & ((4u << 20) - 1)) < sizes[i];
    bad_bytes += fresh.bytes[k] != (pulled ? mine.bytes[k + 4096] : PeerByte(k)) ? 1 : 0;
  }
  EXPECT_EQ(bad_bytes, 0u);
}

// A peer killed (-9) while READs and WRITEs of 64 KiB to 1 MiB keep 16 in
// flight: every request posted completes, those that met the kill with
// retries exceeded or flushed (the queue pair in error), and nothing waits
// for the dead process.
TEST_F(SoftVerbsTest, APeerKilledMidLoadFailsEveryRequestInFlight) {
  PeerLink l;
  ASSERT_NO_FATAL_FAILURE(LinkPeer(&l, 8u << 20));
  BigRegion mine(pd_, 8u << 20, 3);
  ASSERT_NE(mine.mr, nullptr);
  ibv_qp* q = l.q;
  std::atomic<uint64_t> ok{0};
  std::atomic<bool> killing{false};
  uint64_t posted = 0;
  uint64_t completed = 0;
  uint64_t failed = 0;
  uint64_t wrong = 0;  // an error before the kill, or of another status
  Poster load(&l.peer);
  load.Run([&] {
    const uint32_t sizes[] = {64u << 10, 256u << 10, 1u << 20};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Posts until the first error completion, then waits for the rest.
    while (std::chrono::steady_clock::now() < deadline && (failed == 0 || completed < posted)) {
      while (failed == 0 && posted - completed < 16) {
        const size_t off = (posted % 7) << 20;
        const ibv_wr_opcode op = posted % 2 == 0 ? IBV_WR_RDMA_READ : IBV_WR_RDMA_WRITE;
        if (PostBig(q, mine, op, posted, off, sizes[posted % 3], l.addr + off, l.rkey) != 0) {
          break;
        }
        ++posted;
      }
      for (const ibv_wc& wc : Poll()) {
        ++completed;
        if (wc.status == IBV_WC_SUCCESS) {
          ok.fetch_add(1);
        } else if (killing.load() && (wc.status == IBV_WC_RETRY_EXC_ERR || wc.status == IBV_WC_WR_FLUSH_ERR)) {
          ++failed;
        } else {
          ++wrong;
          ++failed;
        }
      }
    }
  });
  ASSERT_TRUE(common::test::WaitUntil([&] { return ok.load() >= 50; }, std::chrono::seconds(30)))
      << "the load never had 50 requests done";
  killing.store(true);
  EXPECT_TRUE(WIFSIGNALED(l.peer.Stop(true)));
  ASSERT_TRUE(load.Finished(std::chrono::seconds(30))) << "requests in flight never completed";
  EXPECT_EQ(completed, posted);
  EXPECT_GE(failed, 1u);
  EXPECT_EQ(wrong, 0u);
  ibv_qp_attr now{};
  ibv_qp_init_attr init{};
  v().query_qp(q, &now, IBV_QP_STATE, &init);
  EXPECT_EQ(now.qp_state, IBV_QPS_ERR);
}

// A peer that stops answering (SIGSTOP) holds no post: the request fails
// with retries exceeded once the fabric's time-out passed, and the queue
// pair goes to error.
TEST_F(SoftVerbsTest, AStalledPeerFailsTheRequestAtTheTimeOutAndHoldsNoPost) {
  sv_.SetFabricTimeoutMs(300);
  PeerLink l;
  ASSERT_NO_FATAL_FAILURE(LinkPeer(&l));
  ASSERT_EQ(Post(l.q, IBV_WR_RDMA_READ, 1, 0, 64, l.addr, l.rkey), 0);
  ASSERT_EQ(PollN(1).size(), 1u);
  ASSERT_EQ(::kill(l.peer.pid, SIGSTOP), 0);
  // The kill returns before the peer stops; one still running answers.
  int st = 0;
  ASSERT_EQ(::waitpid(l.peer.pid, &st, WUNTRACED), l.peer.pid);
  ASSERT_TRUE(WIFSTOPPED(st));
  std::vector<ibv_wc> wcs;
  {
    Poster poster(&l.peer);
    poster.Run([&] { Post(l.q, IBV_WR_RDMA_READ, 2, 0, 32 << 10, l.addr, l.rkey); });
    const bool returned = poster.Finished(std::chrono::seconds(10));
    if (returned) {
      wcs = PollN(1);
    }
    ::kill(l.peer.pid, SIGCONT);
    ASSERT_TRUE(returned) << "the post waited for the stopped peer";
  }
  ASSERT_EQ(wcs.size(), 1u);
  EXPECT_EQ(wcs[0].wr_id, 2u);
  EXPECT_EQ(wcs[0].status, IBV_WC_RETRY_EXC_ERR);
  ibv_qp_attr now{};
  ibv_qp_init_attr init{};
  v().query_qp(l.q, &now, IBV_QP_STATE, &init);
  EXPECT_EQ(now.qp_state, IBV_QPS_ERR);
}

// A connection to the device that never sends a request (a client stuck
// between its connect and its first frame, a stray one) is closed at the
// fabric's time-out instead of holding a thread of the device for good; the
// peers that do speak are served as before.
TEST_F(SoftVerbsTest, AConnectionThatNeverSpeaksIsClosedAtTheTimeOut) {
  sv_.SetFabricTimeoutMs(300);
  PeerLink l;
  ASSERT_NO_FATAL_FAILURE(LinkPeer(&l));
  const std::string path = l.dir + "/00000000000000000000ffff7f000001";  // 127.0.0.1's
  std::vector<int> silent;
  for (int i = 0; i < 8; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0) << std::strerror(errno);
    silent.push_back(fd);
  }
  for (int fd : silent) {
    pollfd p{fd, POLLIN, 0};
    char byte = 0;
    EXPECT_EQ(::poll(&p, 1, 5000), 1) << "still open after 5 s";
    EXPECT_EQ(::recv(fd, &byte, 1, MSG_DONTWAIT), 0);
    ::close(fd);
  }
  // The peer, which reads from here too, is answered.
  l.peer.Say("pull 0 64 " + std::to_string(Addr(0)) + " " + std::to_string(mr_->rkey) + "\n");
  EXPECT_EQ(l.peer.Line(), "pulled 0\n");
}

}  // namespace
}  // namespace zelbo::tolm::network::transport::softverbs
