// Flow control between two endpoints of the fake link, on a driven clock.
#include "network/transport/flow_control.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "network/transport/health.h"
#include "network/transport/hook.h"
#include "network/transport/lpt_timer.h"
#include "network/transport/testing/fake_link.h"
#include "network/transport/testing/net_log_lines.h"

namespace zelbo::tolm::network::transport {
namespace fc_test {

using test::FakeArrival;
using test::FakeLink;
using test::FakeLinkOptions;

constexpr uint32_t kRcXrc = (1u << kQxTransportRc) | (1u << kQxTransportXrc);

FakeLinkOptions Options(int domains = 1, uint8_t fc_enable = 1) {
  FakeLinkOptions o;
  o.transports = kRcXrc;
  o.domains = domains;
  o.fc_enable = fc_enable;
  o.io_depth = 4;
  return o;
}

class QxFc : public testing::Test {
 protected:
  void SetUp() override { Start(Options()); }
  void TearDown() override { Stop(); }

  void Start(const FakeLinkOptions& o) {
    link_ = std::make_unique<FakeLink>(o);
    ctx()->health = get_health_policy(0);
    ASSERT_EQ(ctx()->health->init(ctx(), &FakeLink::Report), 0);
    ctx()->fc = get_flow_control(0);
    ASSERT_EQ(fc()->fc_init(ctx()), 0);
    region_.flags = kQxMrBuffer;
    ASSERT_EQ(qx_hook_run(QX_HOOK_TYPE_POST_REG_MEM, ctx(), &region_), QX_HOOK_NOT_HANDLED);
    std::tie(a_, b_) = link_->AddPair();
    ASSERT_EQ(fc()->fc_new_ep(ctx(), a_), 0);
    ASSERT_EQ(fc()->fc_new_ep(ctx(), b_), 0);
  }
  void Stop() {
    if (link_ == nullptr) {
      return;
    }
    fc()->fc_free_ep(ctx(), a_);
    fc()->fc_free_ep(ctx(), b_);
    qx_hook_run(QX_HOOK_TYPE_PRE_UNREG_MEM, ctx(), &region_);
    fc()->fc_clean(ctx());
    ctx()->fc = nullptr;
    ctx()->health->clean(ctx());
    link_.reset();
  }

  qx_ctx* ctx() { return link_->ctx(); }
  const qx_fc_policy* fc() { return get_flow_control(0); }
  uint8_t Colour(int worker, int domain = 0) { return qx_fc_worker_colour(link_->worker(worker), domain); }

  // One timer run, 5 ms on, on the worker that holds the token.
  void Tick(int worker = 1) {
    link_->Advance(5000);
    qx_poller_run_timer(ctx(), link_->worker(worker), 0, ctx()->clock, 0);
  }
  // A header-only message from `from`'s worker `sender` to the peer's
  // worker `to`.
  int SendTo(qx_ep* from, int to, int sender = 0, int domain = 0) {
    uint8_t* meta = link_->NewMeta();
    return link_->Send(from, sender, {{meta, ctx()->meta_len}}, static_cast<uint16_t>(to), domain);
  }
  // n messages to the peer's worker, delivered there and held.
  std::vector<qx_wr*> Flood(qx_ep* from, int to, int n, int domain = 0) {
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(SendTo(from, to, 0, domain), 0);
    }
    link_->Deliver(link_->peer(from));
    link_->RxDone(to, domain);
    std::vector<qx_wr*> held;
    for (auto& r : link_->TakeReceived()) {
      held.push_back(r.wr);
    }
    return held;
  }
  void GiveBack(std::vector<qx_wr*>* held, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      link_->Return(held->back());
      held->pop_back();
    }
  }
  // The FC_SYNC messages that reached `at`, handed to its workers.
  std::vector<FakeArrival> Syncs(qx_ep* at) {
    link_->Deliver(at);
    std::vector<FakeArrival> out;
    for (auto& [ep, a] : link_->TakeWire()) {
      if ((a.imm & 0xfu) == kQxMsgFcSync) {
        out.push_back(a);
      }
    }
    for (int w = 0; w < ctx()->worker_num; ++w) {
      for (int d = 0; d < ctx()->domain_num; ++d) {
        link_->RxDone(w, d);
      }
    }
    return out;
  }
  // The entries of an FC_SYNC: (colour, limit) per worker.
  std::vector<std::pair<uint8_t, uint32_t>> Entries(const FakeArrival& a) {
    std::vector<std::pair<uint8_t, uint32_t>> out;
    for (size_t at = a.first_len; at + kQxFcEntryLen <= a.bytes.size(); at += kQxFcEntryLen) {
      uint32_t limit = 0;
      std::memcpy(&limit, &a.bytes[at + 4], sizeof(limit));
      out.emplace_back(a.bytes[at], limit);
    }
    return out;
  }
  uint8_t RemoteColour(qx_ep* ep, int worker, int domain = 0) {
    uint8_t colour = 0;
    uint32_t limit = 0, inflight = 0;
    EXPECT_TRUE(qx_fc_remote_entry(ep, domain, worker, &colour, &limit, &inflight));
    return colour;
  }
  uint64_t RedFor(int worker) {
    uint64_t v[kQxMaxDomains] = {};
    qx_normal_fc_health_collect(ctx(), v, link_->worker(worker), nullptr);
    return v[0];
  }

  std::unique_ptr<FakeLink> link_;
  qx_mr region_{};
  qx_ep* a_ = nullptr;
  qx_ep* b_ = nullptr;
};

// Green again once the backlog has drained to half the depth, or once a
// run gave back at least as many as are still outstanding.
TEST_F(QxFc, AWorkerTurnsRedAtItsBacklogAndGreenOnceItDrains) {
  ctx()->dump_flags |= 0x10;
  test::NetLogLines lines;
  std::vector<qx_wr*> held;
  struct Step {
    int deliver;
    size_t give_back;
    uint8_t colour;
  };
  // io_depth 4: accumulated = delivered - given back, processed = given
  // back since the last run.
  const Step steps[] = {
      {3, 0, kQxFcGreen},  // 3 outstanding
      {1, 0, kQxFcRed},    // 4
      {0, 1, kQxFcRed},    // 3, 1 processed
      {2, 2, kQxFcRed},    // 3, 2 processed
      {0, 1, kQxFcGreen},  // 2 (half the depth), 1 processed
      {6, 0, kQxFcRed},    // 8
      {0, 5, kQxFcGreen},  // 3, 5 processed
      {0, 3, kQxFcGreen},  // 0
      {4, 0, kQxFcRed},
  };
  uint64_t red_at = 0;
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    std::vector<qx_wr*> more = Flood(b_, 0, steps[i].deliver);
    held.insert(held.end(), more.begin(), more.end());
    GiveBack(&held, steps[i].give_back);
    uint8_t before = Colour(0);
    Tick();
    EXPECT_EQ(Colour(0), steps[i].colour);
    EXPECT_EQ(Colour(1), kQxFcGreen);
    if (steps[i].colour == kQxFcRed && before != kQxFcRed) {
      red_at = link_->now();
    }
    EXPECT_EQ(RedFor(0), steps[i].colour == kQxFcRed ? link_->now() - red_at : 0);
  }
  EXPECT_EQ(lines.Count("worker 0 domain 0 color changed, Green->Red: accumulated = 4, processed = 0, io_depth = 4.\n",
                        kQxLogInfo),
            2);
  EXPECT_EQ(lines.Count("worker 0 domain 0 color changed, Red->Green: accumulated = 2, processed = 1, io_depth = 4.\n",
                        kQxLogInfo),
            1);
  EXPECT_EQ(lines.Count("worker 0 domain 0 color changed, Red->Green: accumulated = 3, processed = 5, io_depth = 4.\n",
                        kQxLogInfo),
            1);
  GiveBack(&held, held.size());
}

// A worker that turns Red and Green again run after run (a load at its
// depth does, 5 ms apart) logs its changes and the syncs that tell them a
// few times a second on each side, each line after left-out ones with
// their count.
TEST_F(QxFc, AWorkerFlippingColourEveryRunLogsAFewLinesASecond) {
  ctx()->dump_flags |= 0x10;
  test::NetLogLines lines;
  const char* const kinds[] = {"color changed, ", "send color sync message", "received color sync message"};
  auto flip = [&] {
    std::vector<qx_wr*> held = Flood(b_, 0, 4);
    Tick();
    EXPECT_EQ(Colour(0), kQxFcRed);
    EXPECT_FALSE(Syncs(b_).empty());
    link_->TxDone(1);
    GiveBack(&held, held.size());
    Tick();
    EXPECT_EQ(Colour(0), kQxFcGreen);
    EXPECT_FALSE(Syncs(b_).empty());
    link_->TxDone(1);
  };
  for (int i = 0; i < 50; ++i) {  // 100 runs: half a second
    flip();
  }
  for (const char* kind : kinds) {
    EXPECT_GE(lines.Count(kind, kQxLogInfo), 1) << kind;
    EXPECT_LE(lines.Count(kind, kQxLogInfo), 8) << kind;
  }
  EXPECT_EQ(lines.Count("like this left out]"), 0);
  link_->Advance(1000000);
  flip();
  for (const char* kind : kinds) {
    int counted = 0;
    for (const test::NetLogLine& l : lines.Lines()) {
      counted += l.text.find(kind) != std::string::npos && l.text.find("like this left out] ") != std::string::npos;
    }
    EXPECT_EQ(counted, 1) << kind;
  }
}

// Requests the transport counted as received and never gave back (kept by
// a fault of its own) are no backlog of the application's: a worker whose
// messages trickle back turns Green once its backlog has drained to them,
// and stays so, even though no run gives back as many as they are.
TEST_F(QxFc, ABacklogTheTransportKeptDoesNotHoldAWorkerRed) {
  link_->worker(0)->domain_stat[0].received.fetch_add(2);
  std::vector<qx_wr*> held = Flood(b_, 0, 2);
  Tick();
  ASSERT_EQ(Colour(0), kQxFcRed);
  GiveBack(&held, 1);
  Tick();
  EXPECT_EQ(Colour(0), kQxFcRed);
  GiveBack(&held, 1);
  for (int i = 0; i < 10; ++i) {
    Tick();
    EXPECT_EQ(Colour(0), kQxFcGreen) << i;
  }
  EXPECT_EQ(RedFor(0), 0u);
}

TEST_F(QxFc, ADomainWithoutFlowControlStaysGreenUnlessResourcesRunOut) {
  Stop();
  Start(Options(1, 0));
  std::vector<qx_wr*> held = Flood(b_, 0, 6);
  Tick();
  EXPECT_EQ(Colour(0), kQxFcGreen);
  // The XRC transport's answer for (worker, domain, device).
  link_->verbs().SetXrcLeft(1, 0, 0, 0);
  Tick();
  EXPECT_EQ(Colour(1), kQxFcRed);
  link_->verbs().SetXrcLeft(1, 0, 0, 3);
  Tick();
  EXPECT_EQ(Colour(1), kQxFcGreen);
  GiveBack(&held, held.size());
}

// The peer announces Red with limit 0: every send to that worker is refused
// until it announces Green; the FC_SYNC carries (colour, 0) per worker.
TEST_F(QxFc, APeersRedStopsSendsToThatWorkerUntilItIsGreen) {
  std::vector<qx_wr*> held = Flood(b_, 0, 4);
  Tick();
  std::vector<FakeArrival> syncs = Syncs(b_);
  ASSERT_EQ(syncs.size(), 1u);
  EXPECT_EQ(syncs[0].first_len, ctx()->meta_len);
  EXPECT_EQ(syncs[0].bytes.size(), ctx()->meta_len + 2 * kQxFcEntryLen);
  EXPECT_EQ(syncs[0].imm, test::FakeImm(kQxMsgFcSync, 0));
  using E = std::vector<std::pair<uint8_t, uint32_t>>;
  EXPECT_EQ(Entries(syncs[0]), (E{{kQxFcRed, 0}, {kQxFcGreen, 0}}));
  EXPECT_TRUE(Syncs(a_).empty());  // nothing was delivered on b's side

  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(SendTo(b_, 0), kQxErrFlowLimited);
  }
  EXPECT_EQ(SendTo(b_, 1), 0);
  EXPECT_EQ(RemoteColour(b_, 0), kQxFcRed);

  GiveBack(&held, held.size());
  link_->TxDone(1);  // the first FC_SYNC completes
  Tick();
  syncs = Syncs(b_);
  ASSERT_EQ(syncs.size(), 1u);
  EXPECT_EQ(Entries(syncs[0]), (E{{kQxFcGreen, 0}, {kQxFcGreen, 0}}));
  EXPECT_EQ(SendTo(b_, 0), 0);
  // The application never sees FC_SYNC, and its buffers are given back.
  for (auto& r : link_->TakeReceived()) {
    EXPECT_NE(r.wr->kind & 0xfu, kQxMsgFcSync);
  }
  EXPECT_EQ(link_->pool_free(link_->channel(b_)), 64u);
}

TEST_F(QxFc, AnIdlePeerIsNotToldAboutChanges) {
  link_->verbs().SetXrcLeft(1, 0, 0, 0);
  Tick();
  ASSERT_EQ(Colour(1), kQxFcRed);
  link_->verbs().SetXrcLeft(1, 0, 0, 1);
  Tick();
  ASSERT_EQ(Colour(1), kQxFcGreen);
  EXPECT_TRUE(Syncs(a_).empty());
  EXPECT_TRUE(Syncs(b_).empty());
  // Once b has sent to worker 1, a tells it.
  std::vector<qx_wr*> held = Flood(b_, 1, 1);
  link_->verbs().SetXrcLeft(1, 0, 0, 0);
  Tick();
  std::vector<FakeArrival> syncs = Syncs(b_);
  ASSERT_EQ(syncs.size(), 1u);
  EXPECT_EQ(Entries(syncs[0])[1].first, kQxFcRed);
  EXPECT_TRUE(Syncs(a_).empty());
  GiveBack(&held, held.size());
}

TEST_F(QxFc, ASecondSyncWaitsForTheFirst) {
  std::vector<qx_wr*> held = Flood(b_, 0, 4);
  Tick();
  GiveBack(&held, held.size());
  test::NetLogLines lines;
  Tick();
  ASSERT_EQ(Colour(0), kQxFcGreen);
  EXPECT_EQ(lines.Count(" domain id 0 sync buf is in used.\n", kQxLogWarn), 1);
  EXPECT_EQ(Syncs(b_).size(), 1u);  // only the first
  EXPECT_EQ(link_->TxDone(1), 0);   // flow control takes its completion
  EXPECT_TRUE(link_->TakeSendDone().empty());
  Tick();
  std::vector<FakeArrival> syncs = Syncs(b_);
  ASSERT_EQ(syncs.size(), 1u);
  EXPECT_EQ(Entries(syncs[0])[0].first, kQxFcGreen);
}

// As written a lost Green announcement would block sends for good: a
// refused or failed FC_SYNC goes again at the next run.
TEST_F(QxFc, ARefusedOrLostSyncIsSentAgainAtTheNextRun) {
  for (bool lost : {false, true}) {
    SCOPED_TRACE(lost);
    Stop();
    Start(Options());
    std::vector<qx_wr*> held = Flood(b_, 0, 4);
    if (lost) {
      link_->channel(a_)->qp->FailSends(IBV_WC_RETRY_EXC_ERR);
    } else {
      link_->send_result = -1743;
    }
    Tick();
    link_->TxDone(1);
    EXPECT_TRUE(Syncs(b_).empty());
    link_->channel(a_)->qp->FailSends(IBV_WC_SUCCESS);
    link_->send_result = 0;
    Tick();  // no colour changed since
    std::vector<FakeArrival> syncs = Syncs(b_);
    ASSERT_EQ(syncs.size(), 1u);
    EXPECT_EQ(Entries(syncs[0])[0].first, kQxFcRed);
    EXPECT_EQ(SendTo(b_, 0), kQxErrFlowLimited);
    link_->TxDone(1);
    Tick();
    EXPECT_TRUE(Syncs(b_).empty());  // delivered once is enough
    GiveBack(&held, held.size());
  }
}

// FC_SYNC takes no credit: it passes to the peer's worker 0 while that
// worker is announced Red with limit 0.
TEST_F(QxFc, ASyncPassesWhileThePeersWorkerZeroIsRed) {
  std::vector<qx_wr*> at_a = Flood(b_, 0, 4);  // worker 0 Red on a's side
  Tick();
  ASSERT_EQ(Syncs(b_).size(), 1u);
  ASSERT_EQ(SendTo(b_, 0), kQxErrFlowLimited);
  link_->TxDone(1);
  std::vector<qx_wr*> at_b = Flood(a_, 1, 1);  // a has sent to b's worker 1
  link_->verbs().SetXrcLeft(1, 0, 0, 0);
  Tick();
  std::vector<FakeArrival> syncs = Syncs(a_);
  ASSERT_EQ(syncs.size(), 1u);
  EXPECT_EQ(syncs[0].imm, test::FakeImm(kQxMsgFcSync, 0));
  EXPECT_EQ(RemoteColour(a_, 1), kQxFcRed);
  GiveBack(&at_a, at_a.size());
  GiveBack(&at_b, at_b.size());
}

TEST_F(QxFc, AnnouncedLimitsCountInFlightSendsAndResetForgetsThem) {
  Stop();
  Start(Options(2));
  // An FC_SYNC of its own making: worker 0 Yellow with limit 2, worker 1
  // Green; and one of 40 entries, of which only a side's 32 count.
  auto sync = [&](std::vector<std::pair<uint8_t, uint32_t>> entries) {
    uint8_t* meta = link_->NewMeta();
    uint8_t* data = link_->NewData(entries.size() * kQxFcEntryLen);
    for (size_t i = 0; i < entries.size(); ++i) {
      data[i * kQxFcEntryLen] = entries[i].first;
      std::memcpy(data + i * kQxFcEntryLen + 4, &entries[i].second, sizeof(uint32_t));
    }
    ASSERT_EQ(link_->Send(a_, 0, {{meta, ctx()->meta_len}, {data, entries.size() * kQxFcEntryLen}}, 0, 0, kQxMsgFcSync),
              0);
    ASSERT_EQ(Syncs(b_).size(), 1u);
  };
  sync({{kQxFcYellow, 2}, {kQxFcGreen, 0}});
  EXPECT_EQ(SendTo(b_, 0), 0);
  EXPECT_EQ(SendTo(b_, 0), 0);
  EXPECT_EQ(SendTo(b_, 0), kQxErrFlowLimited);
  // Giving back more than was taken leaves 0, not a wrapped count.
  fc()->fc_release(ctx(), b_, 0, 5, 0);
  EXPECT_EQ(SendTo(b_, 0), 0);
  EXPECT_EQ(SendTo(b_, 0), 0);
  EXPECT_EQ(SendTo(b_, 0), kQxErrFlowLimited);
  fc()->fc_reset_ep(ctx(), b_);
  EXPECT_EQ(SendTo(b_, 0), 0);
  EXPECT_EQ(RemoteColour(b_, 0), kQxFcGreen);

  std::vector<std::pair<uint8_t, uint32_t>> many(40, {kQxFcRed, 7});
  sync(many);
  EXPECT_EQ(RemoteColour(b_, 31), kQxFcRed);
  EXPECT_EQ(RemoteColour(b_, 0), kQxFcRed);
  // The endpoint's next domain is intact: its announcements still go.
  std::vector<qx_wr*> held = Flood(a_, 0, 4, 1);
  Tick();
  std::vector<FakeArrival> syncs = Syncs(a_);
  ASSERT_EQ(syncs.size(), 1u);
  EXPECT_EQ(Entries(syncs[0])[0].first, kQxFcRed);
  EXPECT_EQ(RemoteColour(a_, 0, 1), kQxFcRed);
  GiveBack(&held, held.size());
}

TEST_F(QxFc, SyncBuffersComeFromOnePoolAndRunOutCleanly) {
  Stop();
  Start(Options(2));
  // A second buffer region adds no pool: 4096 sync buffers, 4 taken by the
  // link's two endpoints of two domains.
  qx_mr second{};
  second.flags = kQxMrBuffer;
  ASSERT_EQ(qx_hook_run(QX_HOOK_TYPE_POST_REG_MEM, ctx(), &second), QX_HOOK_NOT_HANDLED);
  std::vector<std::unique_ptr<qx_ep>> eps;
  auto open = [&](uint16_t mask) {
    eps.push_back(std::make_unique<qx_ep>());
    eps.back()->transport_type = kQxTransportRc;
    eps.back()->domain_mask = mask;
    return fc()->fc_new_ep(ctx(), eps.back().get());
  };
  for (int i = 0; i < 2045; ++i) {
    ASSERT_EQ(open(0x3), 0) << i;
  }
  ASSERT_EQ(open(0x1), 0);  // 4095 taken
  test::NetLogLines lines;
  EXPECT_EQ(open(0x3), kQxErrNoSyncBuf);  // takes the last, gives it back
  EXPECT_EQ(eps.back()->fc_data, nullptr);
  EXPECT_EQ(lines.Count("Failed to allocate flow control sync buffer.\n", kQxLogError), 1);
  EXPECT_EQ(open(0x2), 0);
  EXPECT_EQ(open(0x1), kQxErrNoSyncBuf);
  // Freed endpoints give theirs back.
  fc()->fc_free_ep(ctx(), eps[0].get());
  EXPECT_EQ(eps[0]->fc_data, nullptr);
  EXPECT_EQ(open(0x3), 0);

  // Refusals that keep nothing.
  EXPECT_EQ(fc()->fc_new_ep(ctx(), eps.back().get()), kQxErrAlreadyInit);
  EXPECT_EQ(lines.Count("ep flow control information already initialized.\n", kQxLogError), 1);
  qx_ep tcp;
  tcp.transport_type = kQxTransportPosix;
  tcp.domain_mask = 0x3;
  EXPECT_EQ(fc()->fc_new_ep(ctx(), &tcp), 0);
  EXPECT_EQ(tcp.fc_data, nullptr);  // TCP endpoints are not flow-controlled
  for (auto& ep : eps) {
    fc()->fc_free_ep(ctx(), ep.get());
  }
  qx_hook_run(QX_HOOK_TYPE_PRE_UNREG_MEM, ctx(), &second);
}

// Endpoints set up before the buffer region is registered are not refused:
// they get their sync buffers at the first run after it.
TEST_F(QxFc, EndpointsBeforeTheBufferRegionGetTheirSyncBuffersLater) {
  Stop();
  link_ = std::make_unique<FakeLink>(Options());
  ctx()->fc = get_flow_control(0);
  ASSERT_EQ(fc()->fc_init(ctx()), 0);
  std::tie(a_, b_) = link_->AddPair();
  ASSERT_EQ(fc()->fc_new_ep(ctx(), a_), 0);
  ASSERT_EQ(fc()->fc_new_ep(ctx(), b_), 0);
  std::vector<qx_wr*> held = Flood(b_, 0, 4);
  Tick();
  EXPECT_EQ(Colour(0), kQxFcRed);
  EXPECT_TRUE(Syncs(b_).empty());  // nothing to announce with
  region_.flags = kQxMrBuffer;
  ASSERT_EQ(qx_hook_run(QX_HOOK_TYPE_POST_REG_MEM, ctx(), &region_), QX_HOOK_NOT_HANDLED);
  Tick();
  std::vector<FakeArrival> syncs = Syncs(b_);
  ASSERT_EQ(syncs.size(), 1u);
  EXPECT_EQ(Entries(syncs[0])[0].first, kQxFcRed);
  EXPECT_EQ(SendTo(b_, 0), kQxErrFlowLimited);
  GiveBack(&held, held.size());
  fc()->fc_free_ep(ctx(), a_);
  fc()->fc_free_ep(ctx(), b_);
  qx_hook_run(QX_HOOK_TYPE_PRE_UNREG_MEM, ctx(), &region_);
  fc()->fc_clean(ctx());
  ctx()->fc = nullptr;
  link_.reset();
}

TEST_F(QxFc, WithoutItsDataFlowControlRefusesSetUpAndPassesEverything) {
  Stop();
  link_ = std::make_unique<FakeLink>(Options());
  qx_ep ep;
  ep.transport_type = kQxTransportRc;
  ep.domain_mask = 1;
  test::NetLogLines lines;
  EXPECT_EQ(fc()->fc_new_ep(ctx(), &ep), kQxErrInvalid);
  EXPECT_EQ(lines.Count("flow control context not initialized.\n", kQxLogError), 1);
  qx_mr mr{};
  mr.flags = kQxMrBuffer;
  ASSERT_EQ(fc()->fc_init(ctx()), 0);
  fc()->fc_clean(ctx());
  EXPECT_EQ(ctx()->fc_data, nullptr);
  // The hooks are gone with the data.
  EXPECT_EQ(qx_hook_run(QX_HOOK_TYPE_POST_REG_MEM, ctx(), &mr), QX_HOOK_NOT_HANDLED);
  EXPECT_EQ(fc()->fc_acquire(ctx(), &ep, 0, 1, 0), 0);
  fc()->fc_clean(ctx());  // twice: nothing
  fc()->fc_force_run(ctx());
  EXPECT_EQ(get_flow_control(1), nullptr);
  link_.reset();

  // Without an RDMA transport no endpoint is flow-controlled, and nothing
  // waits for sync buffers that no region will bring.
  FakeLinkOptions tcp_only = Options();
  tcp_only.transports = 1u << kQxTransportPosix;
  link_ = std::make_unique<FakeLink>(tcp_only);
  ASSERT_EQ(fc()->fc_init(ctx()), 0);
  EXPECT_EQ(fc()->fc_new_ep(ctx(), &ep), 0);
  EXPECT_EQ(ep.fc_data, nullptr);
  EXPECT_EQ(qx_hook_run(QX_HOOK_TYPE_POST_REG_MEM, ctx(), &mr), QX_HOOK_NOT_HANDLED);
  fc()->fc_clean(ctx());
  link_.reset();
}

// Flow control feeds checkpoint 3: a worker Red past 30 s is logged and
// its statistics dumped, but not reported (it still polls).
TEST_F(QxFc, AWorkerRedForThirtySecondsReachesTheHealthCheck) {
  std::vector<qx_wr*> held = Flood(b_, 0, 4);
  Tick();
  ASSERT_EQ(Colour(0), kQxFcRed);
  link_->Advance(30 * 1000000);
  test::NetLogLines lines;
  ctx()->health->checkpoint_run(ctx());
  EXPECT_EQ(link_->worker_dumps, 0);
  Tick();  // 5 ms later: past 30 s
  ctx()->health->checkpoint_run(ctx());
  EXPECT_EQ(lines.Count("Worker 0 domain 0 has been in flow control for "), 1);
  EXPECT_EQ(link_->worker_dumps, 1);
  EXPECT_TRUE(link_->reports.empty());
  GiveBack(&held, held.size());
}

// The timer's worker, senders, a receiver of FC_SYNC and the health check
// touch the same colours, limits and counts at once (a run under the
// thread sanitizer checks that they are shared safely).
TEST_F(QxFc, TimerSendersReceiverAndHealthShareTheState) {
  QxCoreTable rows = qx_core();
  rows.return_mem = [](qx_ctx*, qx_worker*, qx_wr*) {};
  qx_install_core(&rows);
  qx_wr sync[2];
  uint8_t* entries[2];
  for (int i = 0; i < 2; ++i) {
    entries[i] = link_->NewData(2 * kQxFcEntryLen);
    entries[i][0] = i == 0 ? kQxFcRed : kQxFcGreen;
    sync[i].channel = link_->channel(b_);
    sync[i].kind = kQxMsgFcSync;
    sync[i].data = entries[i];
    sync[i].length = 2 * kQxFcEntryLen;
  }
  constexpr int kRounds = 2000;
  test::NetLogLines lines;  // the sync in flight is warned about
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {  // the receiver of b's FC_SYNC, worker 0
    for (int i = 0; i < kRounds; ++i) {
      qx_hook_run(QX_HOOK_TYPE_PRE_RECV_DONE, ctx(), link_->worker(0), &sync[i % 2]);
    }
  });
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {  // senders to the peer's workers
      while (!stop.load()) {
        if (fc()->fc_acquire(ctx(), b_, static_cast<uint16_t>(w), 1, 0) == 0) {
          fc()->fc_release(ctx(), b_, static_cast<uint16_t>(w), 1, 0);
        }
      }
    });
  }
  threads.emplace_back([&] {  // the health check
    while (!stop.load()) {
      uint64_t v[kQxMaxDomains];
      qx_normal_fc_health_collect(ctx(), v, link_->worker(0), nullptr);
    }
  });
  threads.emplace_back([&] {  // a's worker 0 receives and gives back
    while (!stop.load()) {
      link_->worker(0)->domain_stat[0].received.fetch_add(4);
      link_->worker(0)->domain_stat[0].returned.fetch_add(4);
    }
  });
  for (int i = 0; i < kRounds; ++i) {  // the timer, here on worker 1
    link_->Advance(5000);
    qx_normal_fc_timer(ctx(), link_->worker(1), nullptr);
  }
  threads[0].join();
  stop.store(true);
  for (size_t i = 1; i < threads.size(); ++i) {
    threads[i].join();
  }
  uint8_t colour = 0;
  uint32_t limit = 1, inflight = 1;
  ASSERT_TRUE(qx_fc_remote_entry(b_, 0, 0, &colour, &limit, &inflight));
  EXPECT_EQ(colour, kQxFcGreen);  // the last one announced
  EXPECT_EQ(limit, 0u);
}

}  // namespace fc_test
}  // namespace zelbo::tolm::network::transport
