// Rendezvous transfers over the fake link's loopback queue pairs.
#include "network/transport/rndv.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "network/transport/base/ring.h"
#include "network/transport/buf.h"
#include "network/transport/hook.h"
#include "network/transport/testing/fake_link.h"
#include "network/transport/testing/net_log_lines.h"

namespace zelbo::tolm::network::transport {
namespace rndv_test {

using test::FakeLink;
using test::FakeLinkOptions;

using RtsWire = qx_rndv_rts;
using AtsWire = qx_rndv_ats;

// A message: its meta block with a header pattern and data pieces with a
// byte pattern, all in registered memory.
struct Message {
  uint8_t* meta = nullptr;
  std::vector<iovec> iov;
  std::vector<uint8_t> data;  // the pieces' bytes, joined
};

class QxRndv : public testing::Test {
 protected:
  void SetUp() override {
    link_ = std::make_unique<FakeLink>();
    qx_rndv_ops ops = FakeLink::RndvOps(kQxTransportRc);
    ASSERT_EQ(rndv_init(&ops), 0);
    std::tie(a_, b_) = link_->AddPair();
  }
  void TearDown() override {
    rndv_uninit(kQxTransportRc);
    link_.reset();
  }

  qx_ctx* ctx() { return link_->ctx(); }
  test::FakeRdmaChannel* ChA() { return link_->channel(a_); }
  test::FakeRdmaChannel* ChB() { return link_->channel(b_); }

  Message Make(const std::vector<size_t>& pieces, uint8_t seed = 1) {
    Message m;
    m.meta = link_->NewMeta();
    for (uint32_t i = 0; i < ctx()->meta_len; ++i) {
      m.meta[i] = static_cast<uint8_t>(0xa0 + i);
    }
    m.iov.push_back({m.meta, ctx()->meta_len});
    for (size_t len : pieces) {
      uint8_t* p = link_->NewData(len);
      for (size_t i = 0; i < len; ++i) {
        p[i] = static_cast<uint8_t>(seed + m.data.size() + i * 7);
      }
      m.data.insert(m.data.end(), p, p + len);
      m.iov.push_back({p, len});
    }
    return m;
  }
  // From a's worker 0 to b's worker 1.
  int Send(const Message& m) { return link_->Send(a_, 0, m.iov, 1, 0, 0, m.meta); }
  qx_wr* Desc(const Message& m) { return link_->TxDesc(m.meta); }

  // Receiver: the RTS arrives and its READs are posted; then they complete
  // and the ATS goes; then the data is delivered.
  void PullAndDeliver() {
    link_->Deliver(b_);
    link_->RxDone(1);
    link_->TxDone(1);
    link_->RxDone(1);
  }
  // Sender: the ATS arrives, then its completions are delivered.
  void AtsToSender() {
    link_->Deliver(a_);
    link_->RxDone(0);
    link_->TxDone(0);
  }
  // Completions delivered for the message's send (others are dropped).
  int Done(const Message& m) {
    int n = 0;
    for (auto& d : link_->TakeSendDone()) {
      n += d.wr == Desc(m) && d.status == 0 ? 1 : 0;
    }
    return n;
  }
  uint64_t BufUsed() {
    qx_buf_stats_t s{};
    qx_buf_stats_dump(&s);
    return s.cur_used;
  }
  // A message of the given kind whose first piece is `body`, from `from`'s
  // worker 0 to the peer's worker `to`.
  void Raw(qx_ep* from, int to, uint8_t kind, const void* body, size_t len, std::vector<uint8_t> data = {}) {
    uint8_t* meta = link_->NewMeta();
    std::memcpy(meta, body, len);
    std::vector<iovec> iov = {{meta, len}};
    if (!data.empty()) {
      uint8_t* p = link_->NewData(data.size());
      std::memcpy(p, data.data(), data.size());
      iov.push_back({p, data.size()});
    }
    ASSERT_EQ(link_->Send(from, 0, iov, static_cast<uint16_t>(to), 0, kind), 0);
  }

  std::unique_ptr<FakeLink> link_;
  qx_ep* a_ = nullptr;
  qx_ep* b_ = nullptr;
};

// Data up to the raw length goes the ordinary way, one byte more by READ;
// a message of one buffer never, whatever its size.
TEST_F(QxRndv, TheRawLengthDecidesAndOneBufferNeverGoesByRead) {
  struct Case {
    const char* name;
    std::vector<size_t> pieces;
    bool by_read;
  };
  const Case cases[] = {
      {"16896 bytes", {16896}, false},
      {"16896 bytes in two", {16000, 896}, false},
      {"16897 bytes", {16897}, true},
      {"16897 bytes in two", {16000, 897}, true},
  };
  uint64_t base = BufUsed();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Message m = Make(c.pieces);
    qx_rndv_stats before = qx_rndv_worker_stats(0);
    ASSERT_EQ(Send(m), 0);
    EXPECT_EQ(qx_rndv_worker_stats(0).send_rts - before.send_rts, c.by_read ? 1u : 0u);
    PullAndDeliver();
    auto got = link_->TakeReceived();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, m.data);
    EXPECT_EQ(std::memcmp(got[0].header.data(), m.meta, ctx()->meta_len), 0);
    EXPECT_EQ(ChB()->qp->posted(IBV_WR_RDMA_READ) > 0, c.by_read);
    AtsToSender();
    auto done = link_->TakeSendDone();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].wr, Desc(m));
    EXPECT_EQ(done[0].status, 0);
    EXPECT_EQ(done[0].wr->data, m.meta);  // the send's user context
    link_->Return(got[0].wr);
    link_->TxDone(1);
    EXPECT_EQ(link_->pending(0), 0u);
    EXPECT_EQ(link_->pending(1), 0u);
    EXPECT_EQ(link_->pool_free(ChA()), 64u);
    EXPECT_EQ(link_->pool_free(ChB()), 64u);
    EXPECT_EQ(BufUsed(), base);
  }
  // One buffer of 20000 bytes: sent as it is.
  uint8_t* big = link_->NewData(20000);
  ASSERT_EQ(link_->Send(a_, 0, {{big, 20000}}, 1), 0);
  auto wire = ChB()->qp->TakeArrivals();
  ASSERT_EQ(wire.size(), 1u);
  EXPECT_EQ(wire[0].bytes.size(), 20000u);
  EXPECT_EQ(wire[0].imm & 0xfu, 0u);
  EXPECT_EQ(qx_rndv_worker_stats(0).send_rts, 2u);
}

TEST_F(QxRndv, TheSenderCompletesOnlyAfterTheAts) {
  Message m = Make({40000});
  ASSERT_EQ(Send(m), 0);
  EXPECT_EQ(link_->pending(0), 2u);  // the RTS and the message
  link_->TxDone(0);                  // the RTS completed
  EXPECT_TRUE(link_->TakeSendDone().empty());
  EXPECT_EQ(link_->pending(0), 1u);
  EXPECT_EQ(link_->pool_free(ChA()), 64u);  // the RTS request is back
  PullAndDeliver();
  link_->TxDone(0);
  EXPECT_TRUE(link_->TakeSendDone().empty());
  AtsToSender();
  auto done = link_->TakeSendDone();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].wr, Desc(m));
  qx_rndv_stats s = qx_rndv_worker_stats(0);
  EXPECT_EQ(s.send_rts, 1u);
  EXPECT_EQ(s.comp_rts, 1u);
  EXPECT_EQ(s.recv_ats, 1u);
  qx_rndv_stats r = qx_rndv_worker_stats(1);
  EXPECT_EQ(r.recv_rts, 1u);
  EXPECT_EQ(r.send_rdma_read, 1u);
  EXPECT_EQ(r.send_ats, 1u);
  for (auto& got : link_->TakeReceived()) {
    link_->Return(got.wr);
  }
  link_->TxDone(1);
  EXPECT_EQ(qx_rndv_worker_stats(1).comp_ats, 1u);
}

TEST_F(QxRndv, ReadChainsSignalEveryEighthAndTheLast) {
  struct Case {
    int pieces;
    std::vector<int> signalled;
  };
  const Case cases[] = {
      {20, {8, 16, 20}},
      {16, {8, 16}},
      {9, {8, 9}},
      {2, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pieces);
    Message m = Make(std::vector<size_t>(c.pieces, 20000 / c.pieces + 1));
    ASSERT_EQ(Send(m), 0);
    PullAndDeliver();
    auto chains = ChB()->qp->read_chains();
    ASSERT_FALSE(chains.empty());
    EXPECT_EQ(chains.back().length, c.pieces);
    EXPECT_EQ(chains.back().signalled, c.signalled);
    auto got = link_->TakeReceived();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, m.data);
    AtsToSender();
    EXPECT_EQ(link_->TakeSendDone().size(), 1u);
    link_->Return(got[0].wr);
    link_->TxDone(1);
  }
}

// 105 entries fit a receive request of 16896 bytes; 106, or entries that
// do not add up to the length, or fewer entries than announced, are
// dropped before anything is read.
TEST_F(QxRndv, RtsListsThatDoNotFitOrDoNotAddUpAreDroppedUnread) {
  Message fits = Make(std::vector<size_t>(105, 200));
  ASSERT_EQ(Send(fits), 0);
  PullAndDeliver();
  auto got = link_->TakeReceived();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, fits.data);
  link_->Return(got[0].wr);
  AtsToSender();
  link_->TxDone(1);
  ASSERT_EQ(link_->TakeSendDone().size(), 1u);
  int reads = ChB()->qp->posted(IBV_WR_RDMA_READ);
  ASSERT_EQ(reads, 105);

  test::NetLogLines lines;
  Message too_long = Make(std::vector<size_t>(106, 200));
  ASSERT_EQ(Send(too_long), 0);
  link_->Deliver(b_);
  link_->RxDone(1);
  EXPECT_EQ(lines.Count("] Sge list too long.\n", kQxLogError), 1);

  // Hand-made RTS lists: three entries of 10000 bytes that announce a
  // length one more than they hold, or five entries with three sent.
  std::vector<uint8_t> body(ctx()->meta_len, 0);
  auto rts = [&](uint32_t length, uint32_t num_sge, int entries) {
    std::vector<uint8_t> data(sizeof(RtsWire) + 16 * entries);
    RtsWire h{0x1000, 0, 0, 1, length, num_sge};
    std::memcpy(data.data(), &h, sizeof(h));
    uint8_t* source = link_->NewData(30000);
    uint32_t key = link_->verbs().KeyOf(reinterpret_cast<uint64_t>(source), 30000);
    for (int i = 0; i < entries; ++i) {
      ibv_sge s{reinterpret_cast<uint64_t>(source) + 10000u * i, 10000, key};
      std::memcpy(data.data() + sizeof(RtsWire) + 16 * i, &s, sizeof(s));
    }
    Raw(a_, 1, kQxWrRts, body.data(), body.size(), data);
  };
  rts(30001, 3, 3);
  rts(50000, 5, 3);
  rts(0, 0, 0);
  link_->Deliver(b_);
  link_->RxDone(1);
  EXPECT_EQ(lines.Count("] Bad rts (", kQxLogError), 3);
  qx_rndv_stats s = qx_rndv_worker_stats(1);
  EXPECT_EQ(s.rts_dropped, 4u);
  EXPECT_EQ(ChB()->qp->posted(IBV_WR_RDMA_READ), reads);  // nothing read
  EXPECT_EQ(link_->pending(1), 0u);
  EXPECT_EQ(link_->pool_free(ChB()), 64u);
  EXPECT_TRUE(link_->TakeReceived().empty());
  EXPECT_TRUE(ChA()->qp->TakeArrivals().empty());  // no ATS: the sender waits
}

// An ATS counts only for an outstanding rendezvous send of the worker and
// channel it arrives on; a peer's message of the delivery kind is an
// ordinary message.
TEST_F(QxRndv, AtsNamingNoOutstandingSendIsDroppedUntouched) {
  Message m = Make({30000});
  ASSERT_EQ(Send(m), 0);
  uint64_t stranger = 0;
  const AtsWire forged[] = {
      {reinterpret_cast<uint64_t>(&stranger), 0, 30000},  // not a send at all
      {0xdead0000, 0, 30000},
  };
  for (const AtsWire& ats : forged) {
    Raw(b_, 0, kQxWrAts, &ats, sizeof(ats));
  }
  test::NetLogLines lines;
  AtsToSender();
  EXPECT_EQ(stranger, 0u);
  EXPECT_EQ(qx_rndv_worker_stats(0).ats_dropped, 2u);
  EXPECT_EQ(lines.Count("] Unknown ats orig_wr 0x", kQxLogError), 2);
  EXPECT_EQ(Done(m), 0);

  // The right orig_wr from another channel's peer: a second pair.
  auto [c, d] = link_->AddPair();
  AtsWire real{reinterpret_cast<uint64_t>(Desc(m)), 0, 30000};
  Raw(d, 0, kQxWrAts, &real, sizeof(real));
  link_->Deliver(c);
  link_->RxDone(0);
  link_->TxDone(0);
  EXPECT_EQ(qx_rndv_worker_stats(0).ats_dropped, 3u);
  EXPECT_EQ(Done(m), 0);

  // The genuine one completes the send; a copy of it afterwards is dropped.
  PullAndDeliver();
  AtsToSender();
  ASSERT_EQ(Done(m), 1);
  Raw(b_, 0, kQxWrAts, &real, sizeof(real));
  AtsToSender();
  EXPECT_EQ(qx_rndv_worker_stats(0).ats_dropped, 4u);
  EXPECT_EQ(Done(m), 0);
  EXPECT_EQ(link_->pool_free(ChA()), 64u);

  uint8_t pretend[16] = {1, 2, 3};
  Raw(a_, 1, kQxWrRndvData, pretend, sizeof(pretend));
  link_->Deliver(b_);
  link_->RxDone(1);
  auto got = link_->TakeReceived();
  ASSERT_EQ(got.size(), 2u);  // the pulled message, then the peer's
  EXPECT_EQ(got[1].header[0], 1u);
  for (auto& r : got) {
    link_->Return(r.wr);
  }
  link_->TxDone(1);
  EXPECT_EQ(link_->pool_free(ChB()), 64u);
}

// The request goes back to its pool once, when both the application has
// returned the data and the ATS send has completed, in either order.
TEST_F(QxRndv, TheDataRequestReturnsOnceWhicheverComesFirst) {
  uint64_t base = BufUsed();
  for (bool app_first : {true, false}) {
    SCOPED_TRACE(app_first);
    Message m = Make({25000});
    ASSERT_EQ(Send(m), 0);
    link_->Deliver(b_);
    link_->RxDone(1);
    link_->TxDone(1);  // READs done, ATS posted, data queued
    link_->RxDone(1);
    auto got = link_->TakeReceived();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_GT(BufUsed(), base);
    uint32_t free_before = link_->pool_free(ChB());
    if (app_first) {
      link_->Return(got[0].wr);
      EXPECT_EQ(BufUsed(), base);  // the rendezvous buffer is released at once
      EXPECT_EQ(link_->pool_free(ChB()), free_before);
      link_->TxDone(1);  // the ATS completes
    } else {
      link_->TxDone(1);
      EXPECT_EQ(link_->pool_free(ChB()), free_before);
      link_->Return(got[0].wr);
    }
    EXPECT_EQ(link_->pool_free(ChB()), free_before + 1);
    link_->TxDone(1);
    EXPECT_EQ(link_->pool_free(ChB()), free_before + 1);
    EXPECT_EQ(BufUsed(), base);
    AtsToSender();
    EXPECT_EQ(link_->TakeSendDone().size(), 1u);
  }
}

// Whatever becomes of a rendezvous message, each receive request it used
// goes back to its pool and counts as returned where it counted as
// received: at the worker and on the endpoint, on both sides. A return the
// protocol holds back until its ATS has completed counts too.
TEST_F(QxRndv, EveryReceiveRequestComesBackCountedOnEveryPath) {
  enum class Path { kAtsFirst, kAppFirst, kClosedBeforeTheAts, kReadFails, kRingFull };
  const uint32_t free_a = link_->pool_free(ChA());
  const uint32_t free_b = link_->pool_free(ChB());
  auto even = [&](qx_ep* ep, int w) {
    uint64_t received = qx_core().ep_count(ep, 0, w, 2, 0);
    uint64_t returned = qx_core().ep_count(ep, 0, w, 3, 0);
    const qx_worker_domain_stat& s = link_->worker(w)->domain_stat[0];
    EXPECT_EQ(received, returned) << "endpoint, worker " << w;
    EXPECT_EQ(s.received.load(), s.returned.load()) << "worker " << w;
  };
  for (Path path : {Path::kAtsFirst, Path::kAppFirst, Path::kClosedBeforeTheAts, Path::kReadFails, Path::kRingFull}) {
    SCOPED_TRACE(static_cast<int>(path));
    ASSERT_EQ(Send(Make({40000})), 0);
    if (path == Path::kReadFails) {
      ChB()->qp->FailReads(IBV_WC_REM_ACCESS_ERR);
    }
    link_->Deliver(b_);
    link_->RxDone(1);  // the RTS: READs posted
    qx_ring* ring = link_->worker(1)->rx_event_ring[0];
    uint64_t filler = 0;
    if (path == Path::kRingFull) {
      while (qx_ring_enqueue(ring, &filler) == 0) {
      }
    }
    link_->TxDone(1);  // READs done: the ATS goes, the data is queued
    if (path == Path::kRingFull) {
      void* out = nullptr;
      while (qx_ring_dequeue(ring, &out) == 0) {
      }
    }
    link_->RxDone(1);
    auto got = link_->TakeReceived();
    ASSERT_EQ(got.size(), path == Path::kReadFails || path == Path::kRingFull ? 0u : 1u);
    if (path == Path::kAppFirst || path == Path::kClosedBeforeTheAts) {
      link_->Return(got[0].wr);
    }
    if (path == Path::kClosedBeforeTheAts) {
      ChB()->state = 3;  // the ATS completes as "connection closed"
      ChA()->qp->TakeArrivals();
    }
    link_->TxDone(1);
    if (path == Path::kAtsFirst) {
      link_->Return(got[0].wr);
    }
    if (path == Path::kReadFails || path == Path::kClosedBeforeTheAts) {
      ChA()->state = 3;  // the sender learns through its channel
    } else {
      AtsToSender();
    }
    link_->TxDone(0);
    link_->TakeSendDone();
    ChA()->state = 1;
    ChB()->state = 1;
    ChB()->qp->FailReads(IBV_WC_SUCCESS);
    EXPECT_EQ(link_->pool_free(ChA()), free_a);
    EXPECT_EQ(link_->pool_free(ChB()), free_b);
    even(a_, 0);
    even(b_, 1);
  }
}

TEST_F(QxRndv, PostFailuresAreTheSendersResult) {
  struct Case {
    int err;
    int code;
  };
  for (const Case& c : {Case{EINVAL, kQxErrNotInit}, Case{EOPNOTSUPP, kQxErrTimer}, Case{ENOMEM, kQxErrSendQueueFull},
                        Case{EIO, kQxErrPostSend}}) {
    SCOPED_TRACE(c.err);
    ChA()->qp->FailPosts(c.err);
    test::NetLogLines lines;
    Message m = Make({20000});
    EXPECT_EQ(Send(m), c.code);
    EXPECT_EQ(lines.Count("] FAIL(" + std::to_string(c.err) + ") -> rts (orig_wr 0x", kQxLogError), 1);
    EXPECT_EQ(lines.Count(", qp state 3.\n"), 1);
    EXPECT_EQ(link_->pool_free(ChA()), 64u);
    EXPECT_EQ(link_->pending(0), 0u);
  }
  ChA()->qp->FailPosts(0);
  // No free request for the RTS: the pool is only busy, so the sender
  // waits as for a full send queue (the protocol client sends again, the
  // server holds its reply) and the message goes once a request is back.
  std::vector<qx_wr*> taken(64);
  void* pool = FakeLink::RndvOps(0).wr_pool(ChA(), 0);
  ASSERT_EQ(qx_core().get_free_wr(pool, 64, taken.data()), 64u);
  test::NetLogLines lines;
  Message m = Make({20000});
  EXPECT_EQ(Send(m), kQxErrSendQueueFull);
  EXPECT_EQ(lines.Count("] Failed to get rts wr.\n", kQxLogWarn), 1);
  EXPECT_EQ(link_->pending(0), 0u);
  qx_core().return_wr(pool, 1, taken.data());
  EXPECT_EQ(Send(m), 0);
  EXPECT_EQ(link_->pending(0), 2u);  // the RTS and the message
  qx_core().return_wr(pool, 63, taken.data() + 1);
}

TEST_F(QxRndv, AReadPostThatFailsIsRetriedAndAFailedChainDropsTheMessage) {
  uint64_t base = BufUsed();
  Message m = Make({30000});
  ASSERT_EQ(Send(m), 0);
  link_->Deliver(b_);
  ChB()->qp->FailPosts(ENOMEM);
  test::NetLogLines lines;
  for (int i = 0; i < 3; ++i) {
    link_->RxDone(1);
  }
  EXPECT_EQ(lines.Count("] RTS retry 1, qp state 3.\n", kQxLogWarn), 1);
  EXPECT_EQ(lines.Count("RTS retry"), 1);  // the next lines at 10001, 20001, ...
  EXPECT_EQ(link_->pool_requeued(ChB()), 3);
  ChB()->qp->FailPosts(0);
  PullAndDeliver();
  auto got = link_->TakeReceived();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, m.data);
  link_->Return(got[0].wr);
  link_->TxDone(1);
  AtsToSender();
  EXPECT_EQ(link_->TakeSendDone().size(), 1u);

  // The READs fail: the receiver drops the message, the sender waits.
  Message lost = Make({30000});
  ASSERT_EQ(Send(lost), 0);
  ChB()->qp->FailReads(IBV_WC_REM_ACCESS_ERR);
  link_->Deliver(b_);
  link_->RxDone(1);
  link_->TxDone(1);
  EXPECT_EQ(lines.Count("] FAIL(1747) <- RDMA READ response(s).\n", kQxLogError), 1);
  EXPECT_EQ(qx_rndv_worker_stats(1).read_failed, 1u);
  EXPECT_EQ(link_->pool_free(ChB()), 64u);
  EXPECT_EQ(BufUsed(), base);
  EXPECT_TRUE(ChA()->qp->TakeArrivals().empty());
  link_->TxDone(0);
  EXPECT_TRUE(link_->TakeSendDone().empty());
  EXPECT_EQ(link_->pending(0), 1u);
}

// As written a received RTS whose post and re-queue both fail would be
// neither retried nor returned.
TEST_F(QxRndv, AnRtsThatCanBeNeitherPostedNorQueuedIsGivenBack) {
  uint64_t base = BufUsed();
  ASSERT_EQ(Send(Make({30000})), 0);
  link_->Deliver(b_);
  qx_ring* ring = link_->worker(1)->rx_event_ring[0];
  void* q = nullptr;
  ASSERT_EQ(qx_ring_dequeue(ring, &q), 0);
  uint64_t filler = 0;
  while (qx_ring_enqueue(ring, &filler) == 0) {
  }
  ChB()->qp->FailPosts(EAGAIN);
  test::NetLogLines lines;
  EXPECT_EQ(qx_hook_run(QX_HOOK_TYPE_PRE_RECV_DONE, ctx(), link_->worker(1), q), 0);
  EXPECT_EQ(lines.Count("] RTS dropped after 1 tries: worker (id=1) rx_evq is full.\n", kQxLogError), 1);
  EXPECT_EQ(qx_rndv_worker_stats(1).rts_dropped, 1u);
  EXPECT_EQ(link_->pool_free(ChB()), 64u);
  EXPECT_EQ(BufUsed(), base);
  void* out = nullptr;
  while (qx_ring_dequeue(ring, &out) == 0) {
  }
}

TEST_F(QxRndv, TheAtsWaitsForItsChannelAndAFullEventRingDropsTheData) {
  ASSERT_EQ(Send(Make({30000})), 0);
  link_->Deliver(b_);
  link_->RxDone(1);
  // The ATS cannot go yet: the chain goes back to the pending list.
  ChB()->qp->FailPosts(EIO);
  test::NetLogLines lines;
  link_->TxDone(1);
  link_->TxDone(1);
  EXPECT_EQ(lines.Count("] FAIL(5) -> ats (orig_wr 0x", kQxLogError), 2);
  EXPECT_EQ(lines.Count("] Insert back to sendq.\n", kQxLogWarn), 2);
  EXPECT_EQ(link_->pending(1), 1u);
  ChB()->qp->FailPosts(0);
  // Pulled data the worker's event ring has no room for is dropped; its
  // request goes back once the ATS has completed.
  qx_ring* ring = link_->worker(1)->rx_event_ring[0];
  uint64_t filler = 0;
  while (qx_ring_enqueue(ring, &filler) == 0) {
  }
  link_->TxDone(1);
  EXPECT_EQ(lines.Count("] worker (id=1) rx_evq is full.\n", kQxLogError), 1);
  EXPECT_EQ(qx_rndv_worker_stats(1).rx_full, 1u);
  void* out = nullptr;
  while (qx_ring_dequeue(ring, &out) == 0) {
  }
  uint64_t returned = link_->worker(1)->domain_stat[0].returned.load();
  link_->TxDone(1);
  EXPECT_EQ(link_->pool_free(ChB()), 64u);
  EXPECT_EQ(link_->worker(1)->domain_stat[0].returned.load(), returned + 1);
  AtsToSender();  // the sender was told
  EXPECT_EQ(link_->TakeSendDone().size(), 1u);

  // A channel that is not connected drops an RTS.
  ASSERT_EQ(Send(Make({30000})), 0);
  ChB()->state = 2;
  link_->Deliver(b_);
  link_->RxDone(1);
  EXPECT_EQ(qx_rndv_worker_stats(1).rts_dropped, 1u);
  EXPECT_EQ(link_->pool_free(ChB()), 64u);
}

TEST_F(QxRndv, WorkerStatisticsAndRegistration) {
  Message m = Make({30000});
  ASSERT_EQ(Send(m), 0);
  PullAndDeliver();
  AtsToSender();
  char text[512] = {};
  int room = sizeof(text);
  int used = 0;
  EXPECT_EQ(qx_hook_run(QX_HOOK_TYPE_DUMP_WORKER_STAT, link_->worker(0), text, &room, &used), QX_HOOK_NOT_HANDLED);
  std::string s(text, static_cast<size_t>(used));
  EXPECT_EQ(s.rfind("send_rts 1 send_ats 0 send_rdma_read 0\nrecv_rts 0 recv_ats 1 recv_rdma_read 0\n"
                    "comp_rts 1 comp_ats 0 comp_rdma_read 0\nrdma_read_rtt 0 send_rtt ",
                    0),
            0u)
      << s;
  EXPECT_EQ(room + used, static_cast<int>(sizeof(text)));
  room = 20;  // not enough: nothing written
  used = 0;
  qx_hook_run(QX_HOOK_TYPE_DUMP_WORKER_STAT, link_->worker(1), text, &room, &used);
  EXPECT_EQ(used, 0);
  for (auto& r : link_->TakeReceived()) {
    link_->Return(r.wr);
  }
  link_->TxDone(1);

  qx_rndv_ops ops = FakeLink::RndvOps(kQxTransportXrc);
  ops.transport = 2;
  EXPECT_EQ(rndv_init(&ops), -EINVAL);
  ops = FakeLink::RndvOps(kQxTransportXrc);
  ops.qp = nullptr;
  EXPECT_EQ(rndv_init(&ops), -EINVAL);
  ops = FakeLink::RndvOps(kQxTransportXrc);
  ASSERT_EQ(rndv_init(&ops), 0);
  rndv_uninit(kQxTransportRc);
  rndv_uninit(3);  // ignored
  // XRC still holds the hooks; RC channels go the ordinary way now.
  EXPECT_EQ(qx_rndv_worker_stats(0).send_rts, 1u);
  uint8_t* meta = link_->NewMeta();
  uint8_t* big = link_->NewData(20000);
  ASSERT_EQ(link_->Send(a_, 0, {{meta, ctx()->meta_len}, {big, 20000}}, 1), 0);
  EXPECT_EQ(qx_rndv_worker_stats(0).send_rts, 1u);
  ChB()->qp->TakeArrivals();
  rndv_uninit(kQxTransportXrc);
  EXPECT_EQ(qx_rndv_worker_stats(0).send_rts, 0u);  // gone with the last user
  ops = FakeLink::RndvOps(kQxTransportRc);
  ASSERT_EQ(rndv_init(&ops), 0);  // for TearDown
}

}  // namespace rndv_test
}  // namespace zelbo::tolm::network::transport
