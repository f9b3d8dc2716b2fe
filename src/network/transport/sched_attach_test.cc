// Queue and refill attachment of RDMA channels, over the real core with the
// fake RC and XRC tables.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/transport/base/ring.h"
#include "network/transport/door.h"
#include "network/transport/scheduler.h"
#include "network/transport/testing/fake_transport.h"
#include "network/transport/testing/fake_verbs.h"
#include "network/transport/testing/net_log_lines.h"

namespace zelbo::tolm::network::transport {
namespace attach_test {

using test::FakeRdmaChannel;

// One bit for each group of options that Start fills in; it goes to QxInit together with the
// options.
constexpr unsigned kMask = kQxOptWorkerNum | kQxOptDomainNum | kQxOptTransport | kQxOptIpAddrNum | kQxOptIpAddr;

// Ring entries in order; the ring is left as it was.
std::vector<void*> Items(qx_ring* ring) {
  // Sized from the current count, so an empty ring gives an empty vector and a request for zero
  // entries.
  std::vector<void*> out(qx_ring_count(ring));
  uint32_t n = qx_ring_dequeue_burst(ring, out.data(), static_cast<uint32_t>(out.size()));
  out.resize(n);
  // Entries leave at the front and go back at the end in the same order, so a full drain and
  // refill keeps the sequence. Between the two calls the ring is empty, so no poller may be using
  // it meanwhile.
  if (n > 0) {
    qx_ring_enqueue_bulk(ring, out.data(), n);
  }
  return out;
}

// The queue's list, read under its flag as the pollers read it.
std::vector<qx_channel*> Linked(qx_cq* cq, bool tx) {
  QxSpinGuard lock(cq->lock);
  std::vector<qx_channel*> out;
  // TX and RX queues share the same head field; only the link inside the channel differs. With the
  // wrong value of tx the walk would follow the links of the channel's other queue.
  for (qx_channel* c = cq->channel_head; c != nullptr; c = tx ? c->tx_next : c->rx_next) {
    out.push_back(c);
  }
  return out;
}

// The list's own counter, changed under the lock together with the links. The atomic
// attached_channels is kept apart from it, so the tests check both.
uint64_t ChannelCount(qx_cq* cq) {
  QxSpinGuard lock(cq->lock);
  return cq->channel_count;
}

// Linked walks from the head and would not notice a tail still pointing at a removed channel,
// hence this separate look.
qx_channel* ChannelTail(qx_cq* cq) {
  QxSpinGuard lock(cq->lock);
  return cq->channel_tail;
}

// Each test calls Start for one transport and then Init for its channels, and reaches the
// functions under test through policy(). A test that runs several transports calls QxExit between
// them, and TearDown calls it once more, so QxExit has to accept a repeated call.
class QxAttach : public testing::Test {
 protected:
  void SetUp() override { verbs_.InstallTables(); }
  void TearDown() override { QxExit(); }

  // Two workers on one device; with two domains the second is a server
  // domain that only worker 1 joins.
  void Start(int transport, int domains = 1) {
    InitOptions o;
    o.worker_num = 2;
    o.domain_num = static_cast<uint32_t>(domains);
    o.domain[0] = {0, 0, 1, 64};
    o.domain[1] = {0, 0, 2, 64};
    // The option is a bit mask with one bit per transport, while transport_ keeps the plain index
    // that selects poller sets and transport tables.
    o.transport = static_cast<uint8_t>(1u << transport);
    o.ip_addr_num = 1;
    inet_pton(AF_INET, "127.0.0.1", o.ip_addr[0]);
    ASSERT_EQ(QxInit(&o, kMask), 0);
    transport_ = transport;
    // Worker 0 ends up in domain 0 alone and worker 1 in both domains; the eligibility checks
    // below depend on that difference.
    WorkerInitOptions client{1};
    WorkerInitOptions both{3};
    ASSERT_EQ(QxWorkerInit(0, &client), 0);
    ASSERT_EQ(QxWorkerInit(1, &both), 0);
  }

  qx_ctx* ctx() { return get_qx_ctx(); }
  const qx_sched_policy* policy() { return ctx()->sched_policy; }
  qx_poller_set* Set(int worker) { return ctx()->workers[worker].sched->sets[transport_]; }
  qx_ring* TxRing(int worker, int domain = 0) { return Set(worker)->tx_rings[domain]; }
  qx_ring* RefillRing(int worker, int domain = 0) { return Set(worker)->refill->rings[domain]; }
  qx_poller* RefillPoller(int worker) { return &Set(worker)->pollers[kQxPollerRefill]; }
  // TX queues of the first device, in creation order: for each worker in turn, one queue per
  // domain. With two workers and two domains, indexes 1 and 3 belong to domain 1.
  qx_cq* TxCq(int i) {
    qx_sched_rdma_ctx* r = transport_ == kQxTransportRc ? ctx()->sched_ctx->rc : ctx()->sched_ctx->xrc;
    return r->tx_cqs[0].cqs[i];
  }

  // Sets what attachment reads from a channel. The transport has to be the context's own object,
  // because queues are matched by its address. Only XRC takes worker into account, as the affinity
  // its transport reports.
  void Init(FakeRdmaChannel* ch, int domain = 0, uint16_t worker = 0) {
    ch->device = 0;
    ch->domain_id = static_cast<uint8_t>(domain);
    ch->transport_type = static_cast<uint8_t>(transport_);
    ch->transport = ctx()->transports[transport_];
    ch->worker = worker;
  }

  test::FakeTransports fakes_;
  test::FakeVerbs verbs_;
  int transport_ = kQxTransportRc;
};

// Types 0 and 4 contain XRC, 1 and 5 contain RC, and 2, 3 and 6 are TCP alone.
TEST_F(QxAttach, FamiliesFillTheirRowsAndTcpPoliciesAttachNothing) {
  for (int type = 0; type < kQxSchedPolicyTypes; ++type) {
    SCOPED_TRACE(type);
    const qx_sched_policy* p = get_sched_policy(type);
    bool xrc = type == 0 || type == 4;
    bool rc = type == 1 || type == 5;
    EXPECT_EQ(p->attach_txq, xrc  ? &qx_sched_attach_xrc_txq_by_average
                             : rc ? &qx_sched_attach_rc_distributed_txq_by_average
                                  : nullptr);
    EXPECT_EQ(p->attach_rxq, xrc  ? &qx_sched_attach_xrc_rxq
                             : rc ? &qx_sched_attach_rc_distributed_rxq_by_average
                                  : nullptr);
    EXPECT_EQ(p->attach_refill, xrc  ? &qx_sched_attach_xrc_refill
                                : rc ? &qx_sched_attach_rc_distributed_refill_by_average
                                     : nullptr);
    EXPECT_EQ(p->reattach_txq, xrc ? &qx_sched_reattach_xrc_txq : rc ? &qx_sched_reattach_rc_distributed_txq : nullptr);
    // XRC has no such function: a channel's refill belongs to the worker its transport names, so
    // there is nowhere else to move it.
    EXPECT_EQ(p->reattach_refill, rc ? &qx_sched_reattach_rc_distributed_refill : nullptr);
    EXPECT_EQ(p->detach_txq != nullptr, xrc || rc);
    EXPECT_EQ(p->detach_rxq != nullptr, xrc || rc);
    EXPECT_EQ(p->detach_refill != nullptr, xrc || rc);
  }
}

// Channels go to the least attached queue, the first on a tie; a queue
// joins the ring of the worker with the fewest queues with its first
// channel and stays there.
TEST_F(QxAttach, TxQueuesSpreadByCountAndStayWithTheirWorker) {
  for (int transport : {kQxTransportRc, kQxTransportXrc}) {
    SCOPED_TRACE(transport);
    Start(transport);
    FakeRdmaChannel a, b, c;
    for (FakeRdmaChannel* ch : {&a, &b, &c}) {
      Init(ch);
      ASSERT_EQ(policy()->attach_txq(ctx(), ch), 0);
    }
    // Returns early because tx_cq is set. Had it linked the channel again, the counts of 2 below
    // would be 3.
    EXPECT_EQ(policy()->attach_txq(ctx(), &a), 0);  // already attached
    qx_cq* q0 = TxCq(0);
    qx_cq* q1 = TxCq(1);
    // Channel a finds both queues at 0 and takes the first, b finds 1 and 0 and takes the second,
    // c finds 1 and 1 and goes back to the first. The rings fill the same way: q0 meets a tie and
    // goes to worker 0, q1 meets 1 against 0 and goes to worker 1.
    EXPECT_EQ(a.tx_cq, q0);
    EXPECT_EQ(b.tx_cq, q1);
    EXPECT_EQ(c.tx_cq, q0);
    EXPECT_EQ(Linked(q0, true), (std::vector<qx_channel*>{&a, &c}));
    EXPECT_EQ(ChannelCount(q0), 2u);
    EXPECT_EQ(q0->attached_channels.load(), 2u);
    EXPECT_EQ(Items(TxRing(0)), (std::vector<void*>{q0}));
    EXPECT_EQ(Items(TxRing(1)), (std::vector<void*>{q1}));
    // This mark kept channel c from enqueueing q0 a second time.
    EXPECT_NE(q0->flags.load() & qx_cq::kInTxRing, 0u);

    // Detaching unlinks; the queue keeps its worker even without channels.
    for (FakeRdmaChannel* ch : {&a, &c}) {
      ASSERT_EQ(policy()->detach_txq(ctx(), ch), 0);
      EXPECT_EQ(ch->tx_cq, nullptr);
    }
    EXPECT_EQ(Linked(q0, true), std::vector<qx_channel*>{});
    EXPECT_EQ(ChannelTail(q0), nullptr);
    EXPECT_EQ(q0->attached_channels.load(), 0u);
    EXPECT_EQ(Items(TxRing(0)), (std::vector<void*>{q0}));
    EXPECT_EQ(policy()->detach_txq(ctx(), &a), 0);  // nothing to detach
    ASSERT_EQ(policy()->detach_txq(ctx(), &b), 0);
    // Ends this transport's run, so the next pass starts with new queues and empty rings.
    QxExit();
  }
}

TEST_F(QxAttach, AWorkerOutsideTheDomainGetsNoneOfItsQueuesOrChannels) {
  Start(kQxTransportRc, 2);  // domain 1: worker 1 only
  FakeRdmaChannel x, y, z;
  // Only queues 1 and 3 match domain 1. Both start at 0, so x takes 1 and y takes 3, and only
  // worker 1 may poll them.
  for (FakeRdmaChannel* ch : {&x, &y}) {
    Init(ch, 1);
    ASSERT_EQ(policy()->attach_txq(ctx(), ch), 0);
    ASSERT_EQ(policy()->attach_refill(ctx(), ch), 0);
  }
  Init(&z, 0);
  ASSERT_EQ(policy()->attach_txq(ctx(), &z), 0);
  ASSERT_EQ(policy()->attach_refill(ctx(), &z), 0);
  // Queues per device alternate between the domains: 0, 1, 0, 1.
  EXPECT_EQ(x.tx_cq, TxCq(1));
  EXPECT_EQ(y.tx_cq, TxCq(3));
  EXPECT_EQ(Items(TxRing(0, 1)), std::vector<void*>{});
  EXPECT_EQ(Items(TxRing(1, 1)), (std::vector<void*>{TxCq(1), TxCq(3)}));
  EXPECT_EQ(Items(RefillRing(0, 1)), std::vector<void*>{});
  EXPECT_EQ(Items(RefillRing(1, 1)), (std::vector<void*>{&x, &y}));
  EXPECT_EQ(x.refill_poller, RefillPoller(1));
  // Domain 0 is worker 0's too: its first queue goes to the first worker.
  EXPECT_EQ(Items(TxRing(0, 0)), (std::vector<void*>{TxCq(0)}));
  // Load is counted in the ring of one domain. Worker 1's two entries in domain 1 do not matter
  // here: in domain 0 it is 0 against 0, and the tie goes to worker 0.
  EXPECT_EQ(Items(RefillRing(0, 0)), (std::vector<void*>{&z}));
}

// QxWorkerExit of worker 1: its TX queues go to worker 0; under RC so do
// its refill channels except the detached one; under XRC a channel's
// refill stays with the worker the transport names for it.
TEST_F(QxAttach, WorkerExitHandsTxQueuesAndRcRefillChannelsToTheOther) {
  struct Case {
    int transport;
    bool refill_moves;
  };
  for (const Case& c : {Case{kQxTransportRc, true}, Case{kQxTransportXrc, false}}) {
    SCOPED_TRACE(c.transport);
    Start(c.transport);
    FakeRdmaChannel ch[4];
    for (int i = 0; i < 4; ++i) {
      // XRC follows this worker number. RC ignores it but arrives at the same split by load: 0
      // against 0 gives worker 0, 1 against 0 worker 1, 1 against 1 worker 0, 2 against 1 worker
      // 1.
      Init(&ch[i], 0, static_cast<uint16_t>(i % 2));
      ASSERT_EQ(policy()->attach_txq(ctx(), &ch[i]), 0);
      ASSERT_EQ(policy()->attach_refill(ctx(), &ch[i]), 0);
    }
    ASSERT_EQ(Items(RefillRing(1)), (std::vector<void*>{&ch[1], &ch[3]}));
    // Detaching only marks the channel and raises the worker's counter; the entry itself stays in
    // the ring.
    ASSERT_EQ(policy()->detach_refill(ctx(), &ch[3]), 0);
    EXPECT_NE(ch[3].flags.load() & qx_channel::kRefillDetached, 0u);
    EXPECT_EQ(Set(1)->refill->detached.load(), 1u);

    test::NetLogLines lines;
    ASSERT_EQ(QxWorkerExit(1), 0);
    // By the time its queues are handed on, worker 1 must no longer count as initialised.
    // Otherwise its own ring, empty after the dequeue, would win against worker 0's single entry.
    EXPECT_EQ(Items(TxRing(0)), (std::vector<void*>{TxCq(0), TxCq(1)}));
    EXPECT_EQ(Items(TxRing(1)), std::vector<void*>{});
    if (c.refill_moves) {
      // The moved channel joins behind the two that worker 0 already had, and the detached ch[3]
      // is dropped on the way.
      EXPECT_EQ(Items(RefillRing(0)), (std::vector<void*>{&ch[0], &ch[2], &ch[1]}));
      EXPECT_EQ(Items(RefillRing(1)), std::vector<void*>{});
      EXPECT_EQ(ch[1].refill_poller, RefillPoller(0));
      EXPECT_EQ(ch[3].refill_poller, nullptr);
      EXPECT_EQ(lines.Count("reattach tx worker 0 from worker 1 success.\n", kQxLogInfo), 1);
    } else {
      EXPECT_EQ(Items(RefillRing(0)), (std::vector<void*>{&ch[0], &ch[2]}));
      // Nothing drains the refill ring under XRC, so even the detached channel is still listed.
      EXPECT_EQ(Items(RefillRing(1)), (std::vector<void*>{&ch[1], &ch[3]}));
      EXPECT_EQ(ch[1].refill_poller, RefillPoller(1));
      EXPECT_EQ(lines.Count("reattach tx worker 0 success.\n", kQxLogInfo), 1);
    }
    QxExit();
  }
}

// With no worker left the queue is in no ring and unmarked: the next
// channel on it places it again.
TEST_F(QxAttach, AQueueNoWorkerTakesIsPlacedAgainByItsNextChannel) {
  Start(kQxTransportRc);
  FakeRdmaChannel a, b, c;
  Init(&a);
  Init(&b);
  Init(&c);
  ASSERT_EQ(policy()->attach_txq(ctx(), &a), 0);
  ASSERT_EQ(policy()->attach_txq(ctx(), &b), 0);
  ASSERT_EQ(QxWorkerExit(0), 0);
  EXPECT_EQ(Items(TxRing(1)), (std::vector<void*>{TxCq(1), TxCq(0)}));
  test::NetLogLines lines;
  ASSERT_EQ(QxWorkerExit(1), 0);
  // One warning for each of the two queues. The text stops before the address, which differs from
  // run to run.
  EXPECT_EQ(lines.Count("scheduler attach rc tx cq failled cause no invalid worker, tx cq 0x", kQxLogWarn), 2);
  EXPECT_EQ(Items(TxRing(1)), std::vector<void*>{});
  // A mark left set would make the next attach believe that some worker polls this queue.
  EXPECT_EQ(TxCq(0)->flags.load() & qx_cq::kInTxRing, 0u);

  // Without a ready worker a channel still joins its queue.
  EXPECT_EQ(policy()->attach_txq(ctx(), &c), kQxErrAttach);
  // Channels a and b are still linked, so it is 1 against 1 and the first queue wins. The link is
  // made before a worker is looked for, which is why tx_cq is set although the call failed.
  EXPECT_EQ(c.tx_cq, TxCq(0));
  EXPECT_EQ(lines.Count("scheduler attach rc tx cq failled cause no invalid worker, ch 0x", kQxLogError), 1);
  // With tx_cq still set, the next attach would return 0 at once and never place the queue.
  ASSERT_EQ(policy()->detach_txq(ctx(), &c), 0);
  WorkerInitOptions client{1};
  ASSERT_EQ(QxWorkerInit(0, &client), 0);
  ASSERT_EQ(policy()->attach_txq(ctx(), &c), 0);
  EXPECT_EQ(Items(TxRing(0)), (std::vector<void*>{TxCq(0)}));
}

// RC receive queues are never given to a worker; an XRC channel's receive
// queue is its worker's.
TEST_F(QxAttach, ReceiveQueues) {
  Start(kQxTransportRc);
  FakeRdmaChannel a, b, c;
  for (FakeRdmaChannel* ch : {&a, &b, &c}) {
    Init(ch);
    ASSERT_EQ(policy()->attach_rxq(ctx(), ch), 0);
  }
  qx_sched_cq_list& rx = ctx()->sched_ctx->rc->rx_cqs[0];
  EXPECT_EQ(a.rx_cq, rx.cqs[0]);
  EXPECT_EQ(b.rx_cq, rx.cqs[1]);
  EXPECT_EQ(c.rx_cq, rx.cqs[0]);
  EXPECT_EQ(Linked(rx.cqs[0], false), (std::vector<qx_channel*>{&a, &c}));
  // Two workers times one domain on the one device. Attaching a channel does not take a queue out
  // of this shared ring.
  EXPECT_EQ(qx_ring_count(ctx()->sched_ctx->rc->rx_rings[0]), 2u);
  ASSERT_EQ(policy()->detach_rxq(ctx(), &a), 0);
  // Removing the first entry has to move the head on to c.
  EXPECT_EQ(Linked(rx.cqs[0], false), (std::vector<qx_channel*>{&c}));
  EXPECT_EQ(a.rx_cq, nullptr);
  QxExit();

  Start(kQxTransportXrc);
  FakeRdmaChannel x;
  Init(&x, 0, 1);
  ASSERT_EQ(policy()->attach_rxq(ctx(), &x), 0);
  // Worker 1 is the one named by the channel, and its slot for domain 0 holds the queue of the
  // only device.
  EXPECT_EQ(x.rx_cq, Set(1)->rx_slots[0].cqs[0]);
  EXPECT_EQ(Linked(x.rx_cq, false), (std::vector<qx_channel*>{&x}));
}

TEST_F(QxAttach, RefusalsLeaveTheChannelAsFarAsItGot) {
  struct Case {
    const char* name;
    int transport;
    int op;  // 0 txq, 1 rxq, 2 refill
    int device;
    int affinity_result;
    uint16_t worker;
    bool foreign_transport;
    int code;
    const char* line;
  };
  // Devices 3 and -1 lie outside the device table, and worker 7 lies beyond the two that were
  // started. The cases with a foreign transport pass those checks and fail only when a queue is
  // looked for.
  const Case cases[] = {
      {"no device", kQxTransportRc, 0, 3, 0, 0, false, kQxErrInvalid, "rc distributed scheduler is not initialized.\n"},
      {"rc rx no device", kQxTransportRc, 1, -1, 0, 0, false, kQxErrInvalid, "rc scheduler is not initialized.\n"},
      {"xrc tx no device", kQxTransportXrc, 0, 3, 0, 0, false, kQxErrInvalid, "xrc scheduler is not initialized.\n"},
      {"no queue of its transport", kQxTransportRc, 0, 0, 0, 0, true, kQxErrAttach,
       "scheduler attach rc tx cq failled, ch 0x"},
      {"rc rx no queue", kQxTransportRc, 1, 0, 0, 0, true, kQxErrAttach, "scheduler attach rc rx cq failled, ch 0x"},
      {"xrc tx no queue", kQxTransportXrc, 0, 0, 0, 0, true, kQxErrAttach, "scheduler attach xrc tx cq failled, ch 0x"},
      {"xrc rx no queue", kQxTransportXrc, 1, 0, 0, 0, true, kQxErrAttach,
       "scheduler attach xrc rx cq failled, domain id 0, ch 0x"},
      {"affinity fails (rx)", kQxTransportXrc, 1, 0, -1, 0, false, kQxErrQueryInfo,
       ") qurey worker affinity failed.\n"},
      {"affinity fails (refill)", kQxTransportXrc, 2, 0, -1, 0, false, kQxErrQueryInfo,
       ") qurey worker affinity failed.\n"},
      {"affinity beyond the workers", kQxTransportXrc, 2, 0, 0, 7, false, kQxErrInvalid,
       "xrc scheduler is not initialized.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.transport);
    // Same type and operations as the real transport but another address. The affinity query
    // therefore still works, while the comparison with each queue's transport fails.
    qx_transport foreign{static_cast<uint8_t>(c.transport), test::FakeVerbs::Table(c.transport), nullptr};
    FakeRdmaChannel ch;
    Init(&ch, 0, c.worker);
    ch.device = c.device;
    ch.affinity_result = c.affinity_result;
    if (c.foreign_transport) {
      ch.transport = &foreign;
    }
    test::NetLogLines lines;
    auto op = c.op == 0 ? policy()->attach_txq : c.op == 1 ? policy()->attach_rxq : policy()->attach_refill;
    EXPECT_EQ(op(ctx(), &ch), c.code);
    EXPECT_EQ(lines.Count(c.line, kQxLogError), 1);
    // In these cases the refusal comes before anything is linked, unlike the failure for want of a
    // worker, which leaves tx_cq set.
    EXPECT_EQ(ch.tx_cq, nullptr);
    EXPECT_EQ(ch.rx_cq, nullptr);
    EXPECT_EQ(ch.refill_poller, nullptr);
    QxExit();
  }

  // A full refill ring (XRC: 128 channels a worker) and no ready worker
  // (RC).
  Start(kQxTransportXrc);
  // Created at full size, since the ring stores addresses and a growing vector would move its
  // elements. All of them name worker 0, so 128 fill its ring and the last one finds no room.
  std::vector<FakeRdmaChannel> many(129);
  for (FakeRdmaChannel& ch : many) {
    Init(&ch);
  }
  for (int i = 0; i < 128; ++i) {
    ASSERT_EQ(policy()->attach_refill(ctx(), &many[i]), 0);
  }
  test::NetLogLines lines;
  EXPECT_EQ(policy()->attach_refill(ctx(), &many[128]), kQxErrAttach);
  EXPECT_EQ(lines.Count("failed to attach to refill poller, channels num 128.\n", kQxLogError), 1);
  EXPECT_EQ(many[128].refill_poller, nullptr);
  QxExit();

  Start(kQxTransportRc);
  ASSERT_EQ(QxWorkerExit(0), 0);
  ASSERT_EQ(QxWorkerExit(1), 0);
  FakeRdmaChannel lone;
  Init(&lone);
  EXPECT_EQ(policy()->attach_refill(ctx(), &lone), kQxErrAttach);
  EXPECT_EQ(lines.Count("failed to attach to refill poller, no invalid worker.\n", kQxLogError), 1);
}

}  // namespace attach_test
}  // namespace zelbo::tolm::network::transport
