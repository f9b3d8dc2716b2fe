/*
 * Checks the transport's public calls by their result codes, log lines and effects on the context:
 * start and exit, workers, memory regions, hooks, sends, polling and callbacks. Everything works
 * on one process-wide context that QxInit makes, get_qx_ctx() returns and QxExit removes, so a
 * second start needs an exit first. The context, operations table and memory tests run over fake
 * transports that count the calls to each slot and can be told to fail. The send tests make their
 * thread worker 0 and open a connection to a raw peer over a stub transport, where a channel has
 * to connect before a send is accepted.
 */
#include "network/transport/transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/wait_until.h"
#include "network/transport/base/ring.h"
#include "network/transport/buf.h"
#include "network/transport/connection.h"
#include "network/transport/door.h"
#include "network/transport/hook.h"
#include "network/transport/load_balancer.h"
#include "network/transport/log_limit.h"
#include "network/transport/rcu.h"
#include "network/transport/testing/conn_record.h"
#include "network/transport/testing/fake_transport.h"
#include "network/transport/testing/net_log_lines.h"
#include "network/transport/testing/raw_peer.h"
#include "network/transport/testing/stub_transport.h"

namespace zelbo::tolm::network::transport {
namespace {

using test::EpState;
using test::FakeTransports;

// A set of transports is a byte with one bit for each transport number, so sets are joined with |.
constexpr uint8_t kRcOn = 1u << kQxTransportRc;
constexpr uint8_t kXrcOn = 1u << kQxTransportXrc;
constexpr uint8_t kKovuOn = 1u << kQxTransportKovu;
constexpr uint8_t kPosixOn = 1u << kQxTransportPosix;
// Many options count only when their bit is in the mask given to QxInit. These are the bits for
// the fields BaseOptions fills, and taking out any one of them is refused.
constexpr unsigned kBaseMask = kQxOptWorkerNum | kQxOptDomainNum | kQxOptTransport | kQxOptIpAddrNum | kQxOptIpAddr;
// The bits user-space TCP needs to start. They do no harm when that transport is not enabled, so
// several tests pass them in every case.
constexpr unsigned kKovuMask = kQxOptKovuCoreMask | kQxOptKovuDpdkInit;

// Two workers, one client domain, one loopback address, kernel TCP.
InitOptions BaseOptions() {
  // Valid options that the tests change one field at a time. A domain's first value is its
  // priority (0 normal, 1 high), its third the service type (1 client, 2 server) and its last the
  // io depth.
  InitOptions o;
  o.worker_num = 2;
  o.domain_num = 1;
  o.domain[0] = {0, 0, 1, 64};
  o.transport = kPosixOn;
  o.ip_addr_num = 1;
  inet_pton(AF_INET, "127.0.0.1", o.ip_addr[0]);
  return o;
}

void SetAddresses(InitOptions* o, uint32_t n) {
  o->ip_addr_num = n;
  for (uint32_t i = 0; i < n && i < kQxMaxDevices; ++i) {
    o->ip_addr[i][0] = 127;
    o->ip_addr[i][3] = static_cast<uint8_t>(i + 1);
  }
}

// Usable only between QxInit and QxExit, as there is no context to index otherwise.
qx_worker* Worker(int i) { return &get_qx_ctx()->workers[i]; }

// Each test gets its own fakes, and so starts with call counts and behaviours that no other test
// has touched.
class QxCtx : public testing::Test {
 protected:
  FakeTransports fakes_;
};

// Every case starts from options that are accepted and changes one aspect, so the code and the
// error line can be laid to that change.
TEST_F(QxCtx, OptionsOutsideTheirRangesAreRefusedWithTheirCodes) {
  struct Case {
    const char* name;
    // The mask is passed along because a missing bit is refused just as a bad value is.
    std::function<void(InitOptions*, unsigned*)> change;
    int result;
    // A fragment is enough, since the log lines are searched for it; exactly one error line must
    // contain it.
    const char* line;  // the error line, when refused
  };
  const Case cases[] = {
      {"workers 0", [](InitOptions* o, unsigned*) { o->worker_num = 0; }, kQxErrWorkerNum, "invalid worker num"},
      {"workers 33", [](InitOptions* o, unsigned*) { o->worker_num = 33; }, kQxErrWorkerNum, "invalid worker num"},
      {"workers 32", [](InitOptions* o, unsigned*) { o->worker_num = 32; }, 0, nullptr},
      {"worker bit", [](InitOptions*, unsigned* m) { *m &= ~kQxOptWorkerNum; }, kQxErrWorkerNum, "invalid worker"},
      {"domains 0", [](InitOptions* o, unsigned*) { o->domain_num = 0; }, kQxErrInvalid, "domain number is valid"},
      {"domains 5", [](InitOptions* o, unsigned*) { o->domain_num = 5; }, kQxErrInvalid, "domain number is valid"},
      {"domain bit", [](InitOptions*, unsigned* m) { *m &= ~kQxOptDomainNum; }, kQxErrInvalid, "domain num is not set"},
      {"addresses 0", [](InitOptions* o, unsigned*) { SetAddresses(o, 0); }, kQxErrAddrNum, "invalid ip address num"},
      {"addresses 17", [](InitOptions* o, unsigned*) { SetAddresses(o, 17); }, kQxErrAddrNum, "invalid ip address"},
      {"addresses 16", [](InitOptions* o, unsigned*) { SetAddresses(o, 16); }, 0, nullptr},
      {"one address bit", [](InitOptions*, unsigned* m) { *m &= ~kQxOptIpAddr; }, kQxErrNoIp, "ip address is not set"},
      {"meta block 128",
       [](InitOptions* o, unsigned* m) {
         // The two descriptors at the end of a meta block take 128 bytes, so a block of 128 would
         // leave nothing for the meta data itself.
         o->meta_block = 128;
         *m |= kQxOptMetaBlock;
       },
       kQxErrInvalid, "meta block 128 is invaild"},
      {"meta block 132",
       [](InitOptions* o, unsigned* m) {
         // Four bytes of meta data are still refused; 136, which leaves eight, is accepted.
         o->meta_block = 132;
         *m |= kQxOptMetaBlock;
       },
       kQxErrInvalid, "meta block 132 is invaild"},
      {"meta block 136",
       [](InitOptions* o, unsigned* m) {
         o->meta_block = 136;
         *m |= kQxOptMetaBlock;
       },
       0, nullptr},
      {"meta block 128 without its bit", [](InitOptions* o, unsigned*) { o->meta_block = 128; }, 0, nullptr},
      {"mr slots 2048",
       [](InitOptions* o, unsigned* m) {
         // The largest accepted number of region slots; one more is refused below.
         o->max_mr_num = 2048;
         *m |= kQxOptMaxMrNum;
       },
       0, nullptr},
      {"mr slots 2049",
       [](InitOptions* o, unsigned* m) {
         o->max_mr_num = 2049;
         *m |= kQxOptMaxMrNum;
       },
       kQxErrTooManyMr, "mr num is bigger than 2048"},
      {"io depth 0", [](InitOptions* o, unsigned*) { o->domain[0].io_depth = 0; }, kQxErrNotInit, "invalid io depth"},
      {"priority 2", [](InitOptions* o, unsigned*) { o->domain[0].priority = 2; }, kQxErrNotInit, "invalid priority"},
      {"service type 3", [](InitOptions* o, unsigned*) { o->domain[0].service_type = 3; }, kQxErrNotInit,
       "invalid priority"},
      {"same pair, apart",
       [](InitOptions* o, unsigned*) {
         // Domains 0 and 2 share priority 0 and service type 1. They differ in the second value
         // and in io depth, which does not make them distinct, and the domain between them shows
         // that more than neighbours are compared.
         o->domain_num = 3;
         o->domain[1] = {1, 0, 1, 64};
         o->domain[2] = {0, 1, 1, 32};
       },
       kQxErrNotInit, "two domains with the same domain attr"},
      {"client at both priorities",
       [](InitOptions* o, unsigned*) {
         // The same service type may appear twice when the priorities differ.
         o->domain_num = 2;
         o->domain[1] = {1, 0, 1, 64};
       },
       0, nullptr},
      {"client and server",
       [](InitOptions* o, unsigned*) {
         o->domain_num = 2;
         o->domain[1] = {0, 0, 2, 64};
       },
       0, nullptr},
      {"high priority only", [](InitOptions* o, unsigned*) { o->domain[0].priority = 1; }, kQxErrNotInit,
       "must set normal priority domain"},
      {"server without its normal domain",
       [](InitOptions* o, unsigned*) {
         // Domain 0 has normal priority but serves clients, so it does not count for the server:
         // each service type with a high-priority domain needs a normal one of its own.
         o->domain_num = 2;
         o->domain[1] = {1, 0, 2, 64};
       },
       kQxErrNotInit, "must set normal priority domain"},
      {"RC with XRC", [](InitOptions* o, unsigned*) { o->transport = kRcOn | kXrcOn; }, kQxErrPolicy,
       "Failed to init transport."},
      {"kovu without its start bits", [](InitOptions* o, unsigned*) { o->transport = kKovuOn | kPosixOn; },
       kQxErrInvalid, "Kovu tcp coremask or dpdk init flag"},
      {"kovu with its start bits",
       [](InitOptions* o, unsigned* m) {
         o->transport = kKovuOn | kPosixOn;
         *m |= kKovuMask;
       },
       0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InitOptions o = BaseOptions();
    unsigned mask = kBaseMask;
    c.change(&o, &mask);
    test::NetLogLines lines;
    EXPECT_EQ(QxInit(&o, mask), c.result);
    // A start that succeeded has to be ended here, or the next case would be answered with
    // kQxErrAlreadyInit.
    if (c.result == 0) {
      ASSERT_NE(get_qx_ctx(), nullptr);
      QxExit();
    } else {
      EXPECT_EQ(lines.Count(c.line, kQxLogError), 1);
    }
    // Holds on both paths: after an exit, and after a refused start, which must leave no half-made
    // context behind.
    EXPECT_EQ(get_qx_ctx(), nullptr);
  }
}

TEST_F(QxCtx, DefaultsAndDerivedFields) {
  struct Case {
    uint32_t addresses;
    uint8_t dev_mode;
  };
  // The device mode falls as addresses are added: 2 for one address, 1 for two, and 0 from three
  // up to the limit of 16.
  for (const Case& c : {Case{1, 2}, Case{2, 1}, Case{3, 0}, Case{16, 0}}) {
    SCOPED_TRACE(c.addresses);
    InitOptions o = BaseOptions();
    SetAddresses(&o, c.addresses);
    o.meta_block = 128;  // without their bits these count for nothing
    o.max_mr_num = 4;
    o.raw_len = 1;
    // Unlike the fields above, these two reach the context although no bit for them is in the
    // mask.
    o.kovu_opt = 7;
    o.cpu = "1-3";
    ASSERT_EQ(QxInit(&o, kBaseMask), 0);
    qx_ctx* ctx = get_qx_ctx();
    EXPECT_EQ(ctx->dev_mode, c.dev_mode);
    EXPECT_EQ(ctx->device_num, c.addresses);
    // Devices are numbered from 0 and the addresses from 1, so with 16 addresses the last device
    // has index 15 and an address ending in 16.
    EXPECT_EQ(ctx->devices[c.addresses - 1].index, c.addresses - 1);
    EXPECT_EQ(ctx->devices[c.addresses - 1].addr[3], c.addresses);
    EXPECT_NE(ctx->devices[0].name, nullptr);
    // The default block of 256 bytes is 128 of meta data, then the send descriptor at 128 and the
    // receive descriptor at 192, 64 bytes each.
    EXPECT_EQ(ctx->meta_block, 256u);
    EXPECT_EQ(ctx->meta_len, 128u);
    EXPECT_EQ(ctx->tx_desc_off, 128);
    EXPECT_EQ(ctx->rx_desc_off, 192);
    EXPECT_EQ(ctx->raw_len, 16896u);
    EXPECT_EQ(ctx->max_send_sge, 6);
    EXPECT_EQ(ctx->max_recv_sge, 2);
    EXPECT_EQ(ctx->max_mr_num, 128u);
    EXPECT_EQ(ctx->sq_depth, 4096);
    EXPECT_EQ(ctx->tx_cq_depth, 65536u);
    EXPECT_EQ(ctx->rx_cq_depth, 65536u);
    EXPECT_EQ(ctx->refill_ring_size, 128u);
    EXPECT_EQ(ctx->dump_flags, 0x10);
    EXPECT_EQ(ctx->flags.load(), 0);
    EXPECT_EQ(ctx->cross_comm, 0);
    EXPECT_EQ(ctx->kovu_opt, 7);
    EXPECT_STREQ(ctx->cpu, "1-3");
    QxExit();
  }
  // Set fields, latency collection and cross communication by their bits.
  InitOptions o = BaseOptions();
  // The smallest block tried that is accepted: 136 less the two descriptors leaves 8 bytes of meta
  // data, so the descriptors move to 8 and 72.
  o.meta_block = 136;
  o.raw_len = 4096;
  o.max_send_sge = 3;
  o.tx_cq_depth = 100;
  ASSERT_EQ(QxInit(&o, kBaseMask | kQxOptMetaBlock | kQxOptRawLen | kQxOptMaxSendSge | kQxOptTxCqDepth | kQxOptPerf |
                           kQxOptCrossComm),
            0);
  qx_ctx* ctx = get_qx_ctx();
  EXPECT_EQ(ctx->meta_len, 8u);
  EXPECT_EQ(ctx->tx_desc_off, 8);
  EXPECT_EQ(ctx->rx_desc_off, 72);
  EXPECT_EQ(ctx->raw_len, 4096u);
  EXPECT_EQ(ctx->max_send_sge, 3);
  EXPECT_EQ(ctx->tx_cq_depth, 100u);
  // Latency collection has no option field of its own; its bit in the mask alone sets this flag.
  EXPECT_EQ(ctx->flags.load(), qx_ctx::kMeasurePollers);
  EXPECT_EQ(ctx->cross_comm, 1);
}

TEST_F(QxCtx, FailingUserSpaceTcpFallsBackToKernelTcpOrEndsTheStart) {
  struct Case {
    uint8_t transports;
    int result;
  };
  // A result other than 0 does not always mean that there is no context. When kernel TCP can take
  // over, the start goes on and kQxErrKovuDropped only reports the loss; with user-space TCP alone
  // there is nothing left to run on.
  for (const Case& c : {Case{kKovuOn | kPosixOn, kQxErrKovuDropped}, Case{kKovuOn, kQxErrInvalid}}) {
    // As an int, because a uint8_t would be printed as a character.
    SCOPED_TRACE(int{c.transports});
    FakeTransports& fakes = fakes_;
    // Reset comes before the failure is set, so that the new case has neither the counts nor the
    // behaviour of the one before.
    fakes.Reset();
    fakes.behaviour(kQxTransportKovu).init_result = -5;
    InitOptions o = BaseOptions();
    o.transport = c.transports;
    test::NetLogLines lines;
    ASSERT_EQ(QxInit(&o, kBaseMask | kKovuMask), c.result);
    EXPECT_EQ(lines.Count("Failed to init transport 2.\n", kQxLogError), 1);
    if (c.result == kQxErrInvalid) {
      EXPECT_EQ(get_qx_ctx(), nullptr);
      continue;
    }
    qx_ctx* ctx = get_qx_ctx();
    ASSERT_NE(ctx, nullptr);
    // The dropped transport loses both its bit and its table pointer, so code that goes by either
    // one skips it.
    EXPECT_EQ(ctx->enabled_transports, kPosixOn);
    EXPECT_EQ(ctx->transports[kQxTransportKovu], nullptr);
    EXPECT_NE(ctx->transports[kQxTransportPosix], nullptr);
    // Usable: a worker starts on kernel TCP alone, and the dropped
    // transport is never called again.
    WorkerInitOptions w{1};
    EXPECT_EQ(QxWorkerInit(0, &w), 0);
    EXPECT_EQ(QxWorkerExit(0), 0);
    QxExit();
    EXPECT_EQ(fakes.calls(kQxTransportKovu, test::kSlotCreateSockCtx), 0);
    // Its context never came up, so it must not be cleaned either.
    EXPECT_EQ(fakes.calls(kQxTransportKovu, test::kSlotCleanCtx), 0);
    EXPECT_EQ(fakes.calls(kQxTransportPosix, test::kSlotCleanCtx), 1);
  }
}

TEST_F(QxCtx, SecondExitOnlyLogsAndASecondStartLeavesTheFirstRunning) {
  InitOptions o = BaseOptions();
  ASSERT_EQ(QxInit(&o, kBaseMask), 0);
  qx_ctx* first = get_qx_ctx();
  // The refusal has to come before anything is torn down or replaced: the pointer stays the same
  // and no transport is cleaned.
  EXPECT_EQ(QxInit(&o, kBaseMask), kQxErrAlreadyInit);
  EXPECT_EQ(get_qx_ctx(), first);
  EXPECT_EQ(fakes_.calls(kQxTransportPosix, test::kSlotCleanCtx), 0);
  test::NetLogLines lines;
  QxExit();
  EXPECT_EQ(lines.Count("Qx exit start.\n", kQxLogInfo), 1);
  EXPECT_EQ(lines.Count("Qx exit over.\n", kQxLogInfo), 1);
  EXPECT_EQ(get_qx_ctx(), nullptr);
  // Comparing the number of lines shows that the repeated exit logs its one line and nothing else.
  size_t before = lines.Lines().size();
  QxExit();
  ASSERT_EQ(lines.Lines().size(), before + 1);
  EXPECT_EQ(lines.Lines().back().text, "Qx already exit.\n");
  EXPECT_EQ(lines.Lines().back().level, kQxLogInfo);
  // And the transport starts again.
  EXPECT_EQ(QxInit(&o, kBaseMask), 0);
}

TEST_F(QxCtx, WorkRequestTotalsSizeThePoolsAndRings) {
  struct Case {
    const char* name;
    uint8_t transports;
    uint32_t addresses;
    uint32_t workers;
    uint32_t io_depth;
    uint8_t priority_of_second;  // a second domain (server) of this priority; 9: none
    uint32_t total;
  };
  // An io depth below 256 counts as 256: four workers at depth 10 on kernel TCP give 256 * 4 =
  // 1024. Depths of 300 and 1000 are taken as they are. User-space TCP adds 256 for each worker,
  // which makes 2048 with both.
  const Case cases[] = {
      {"RC, one device", kRcOn, 1, 2, 100, 9, 256 * 2 + 256 * 3 * 1 * 128},
      {"RC, three devices", kRcOn, 3, 1, 1000, 9, 1000 + 80 * 3 * 3 * 128},
      {"XRC, two devices", kXrcOn, 2, 2, 300, 9, 300 * 2 + 192 * 3 * 2 * 2},
      {"kernel TCP", kPosixOn, 1, 4, 10, 9, 256 * 4},
      {"both TCP", kKovuOn | kPosixOn, 1, 4, 10, 9, 256 * 4 + 4 * 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InitOptions o = BaseOptions();
    o.transport = c.transports;
    SetAddresses(&o, c.addresses);
    o.worker_num = c.workers;
    o.domain[0].io_depth = c.io_depth;
    ASSERT_EQ(QxInit(&o, kBaseMask | kKovuMask), 0);
    qx_ctx* ctx = get_qx_ctx();
    EXPECT_EQ(qx_wr_total_num(ctx, 0), c.total);
    // The pool ring and the receive event rings hold exactly the total, such as 98816 in the first
    // case, with no rounding up to a power of two. The last worker stands for the others.
    EXPECT_EQ(ctx->wr_pool[0]->ring->capacity, c.total);
    EXPECT_EQ(Worker(static_cast<int>(c.workers) - 1)->rx_event_ring[0]->capacity, c.total);
    QxExit();
  }
  // The user-space TCP share counts for normal-priority domains only.
  InitOptions o = BaseOptions();
  // Both domains have depth 10, which counts as 256, and four workers. The normal one gets 256 * 4
  // + 4 * 256 = 2048; the high-priority one misses the second part and gets 1024.
  o.transport = kKovuOn | kPosixOn;
  o.worker_num = 4;
  o.domain_num = 2;
  o.domain[0].io_depth = 10;
  o.domain[1] = {1, 0, 1, 10};
  ASSERT_EQ(QxInit(&o, kBaseMask | kKovuMask), 0);
  EXPECT_EQ(qx_wr_total_num(get_qx_ctx(), 0), 2048u);
  EXPECT_EQ(qx_wr_total_num(get_qx_ctx(), 1), 1024u);
}

TEST_F(QxCtx, TransInfoDerivesTheRendezvousScatterLimit) {
  TransInfo info;
  // Without a context there is nothing to report, so the call fails and the loop below starts one
  // for each case.
  EXPECT_EQ(GetTransInfo(&info), kQxErrInvalid);
  struct Case {
    bool set;
    uint32_t raw_len;
    uint16_t max_rndv_sge;
  };
  // The limit follows from the raw buffer length and is rounded down: 568 bytes still give 3
  // entries, one byte less gives 2. The first case leaves the bit out, so its length of 0 is
  // ignored and the default of 16896 gives 105.
  for (const Case& c : {Case{false, 0, 105}, Case{true, 568, 3}, Case{true, 567, 2}}) {
    SCOPED_TRACE(c.raw_len);
    InitOptions o = BaseOptions();
    o.raw_len = c.raw_len;
    o.max_send_sge = 9;
    ASSERT_EQ(QxInit(&o, kBaseMask | kQxOptMaxSendSge | (c.set ? kQxOptRawLen : 0)), 0);
    ASSERT_EQ(GetTransInfo(&info), 0);
    EXPECT_EQ(info.max_rndv_sge, c.max_rndv_sge);
    EXPECT_EQ(info.raw_len, c.set ? c.raw_len : 16896u);
    // max_send_sge is 9 in each case while max_rndv_sge changes, which shows that the two are
    // reported independently.
    EXPECT_EQ(info.max_send_sge, 9);
    QxExit();
  }
}

// Follows two workers from start to exit. The worker index belongs to the thread that started the
// worker, while the other state is kept in the worker and can be read from here.
TEST_F(QxCtx, WorkersBindTheirThreadAndJoinTheDomainsOfTheirServiceType) {
  // A thread that is no worker gets all bits set, which is no valid index.
  EXPECT_EQ(get_wrk_idx(), 0xffffffffu);
  InitOptions o = BaseOptions();
  o.domain_num = 2;
  o.domain[1] = {0, 0, 2, 64};  // a server domain
  ASSERT_EQ(QxInit(&o, kBaseMask), 0);
  struct Case {
    uint16_t worker;
    uint16_t service;
    uint8_t joined;
    bool all;
  };
  // The service type is a set of bits: 1 joins the client domain, 3 joins both. The joined mask
  // has one bit for each domain index, so worker 0 has 0x1 and worker 1 has 0x3.
  for (const Case& c : {Case{0, 1, 0x1, false}, Case{1, 3, 0x3, true}}) {
    SCOPED_TRACE(c.worker);
    uint32_t seen_idx = 0;
    pid_t seen_tid = 0;
    // A separate thread takes on the worker index, so the test's own thread still has none at the
    // end. The thread is joined before its results are read.
    std::thread t([&] {
      WorkerInitOptions w{c.service};
      ASSERT_EQ(QxWorkerInit(c.worker, &w), 0);
      seen_idx = get_wrk_idx();
      seen_tid = static_cast<pid_t>(syscall(SYS_gettid));
    });
    t.join();
    qx_worker* w = Worker(c.worker);
    EXPECT_EQ(seen_idx, c.worker);
    EXPECT_EQ(w->tid.load(), seen_tid);
    EXPECT_EQ(w->joined_domains, c.joined);
    EXPECT_EQ((w->flags.load() & qx_worker::kServesAllDomains) != 0, c.all);
    EXPECT_NE(w->flags.load() & qx_worker::kInitialised, 0u);
    EXPECT_GE(w->buf_domain, 0);
    for (int d = 0; d < 2; ++d) {
      // A reader with an epoch of 0 takes no part in its domain, so only the domains the worker
      // joined may show another value.
      EXPECT_EQ(w->rcu_readers[d].seen_epoch.load() != 0, (c.joined & (1u << d)) != 0);
    }
    // The exit is given the worker's id, so it works from this thread although another one started
    // the worker. It must clear the tid, the flag and both reader epochs.
    EXPECT_EQ(QxWorkerExit(c.worker), 0);
    EXPECT_EQ(w->flags.load() & qx_worker::kInitialised, 0u);
    EXPECT_EQ(w->tid.load(), 0);
    EXPECT_EQ(w->rcu_readers[0].seen_epoch.load(), 0u);
    EXPECT_EQ(w->rcu_readers[1].seen_epoch.load(), 0u);
  }
  EXPECT_EQ(get_wrk_idx(), 0xffffffffu);
  // The buffer domain is still readable after the exits, and the two workers must not share one.
  EXPECT_NE(Worker(0)->buf_domain, Worker(1)->buf_domain);
  // Wrong ids and missing options.
  WorkerInitOptions w{1};
  test::NetLogLines lines;
  // With two workers, id 2 is the first outside the range. Together with the missing options and
  // the bad exit it makes the three error lines counted below.
  EXPECT_EQ(QxWorkerInit(2, &w), kQxErrNotInit);
  EXPECT_EQ(QxWorkerInit(0, nullptr), kQxErrNotInit);
  EXPECT_EQ(QxWorkerExit(2), kQxErrNotInit);
  EXPECT_EQ(lines.Count("Not initialized, or Wrong worker ID.", kQxLogError), 3);
  QxExit();
  // With the context gone, even a valid id is refused, with the same code.
  EXPECT_EQ(QxWorkerInit(0, &w), kQxErrNotInit);
  EXPECT_EQ(QxWorkerExit(0), kQxErrNotInit);
}

// Transports open their socket contexts in the order of their numbers and are undone in reverse.
// The one that failed is undone as well, so destroy_sock_ctx has to cope with a context that was
// only partly made.
TEST_F(QxCtx, AFailingListenerUndoesTheSocketContextsAndLeavesTheWorkerNotReady) {
  fakes_.behaviour(kQxTransportPosix).sock_ctx_result = -1;
  InitOptions o = BaseOptions();
  o.transport = kKovuOn | kPosixOn;
  ASSERT_EQ(QxInit(&o, kBaseMask | kKovuMask), 0);
  WorkerInitOptions w{1};
  test::NetLogLines lines;
  EXPECT_EQ(QxWorkerInit(1, &w), kQxErrStartListen);
  EXPECT_EQ(lines.Count("Failed to start_listen for transport 3, work 1.\n", kQxLogError), 1);
  EXPECT_EQ(fakes_.Trace(test::kSlotCreateSockCtx), (std::vector<int>{kQxTransportKovu, kQxTransportPosix}));
  EXPECT_EQ(fakes_.Trace(test::kSlotDestroySockCtx), (std::vector<int>{kQxTransportPosix, kQxTransportKovu}));
  EXPECT_EQ(Worker(1)->flags.load() & qx_worker::kInitialised, 0u);
  // A worker that did not start must not stay behind as a reader, and its thread must not keep an
  // index.
  EXPECT_EQ(Worker(1)->rcu_readers[0].seen_epoch.load(), 0u);
  EXPECT_EQ(get_wrk_idx(), 0xffffffffu);
}

TEST_F(QxCtx, SetSwitchesLatencyCollection) {
  SetOptions s{1};
  test::NetLogLines lines;
  EXPECT_EQ(QxSet(&s, 1), kQxErrNotInit);
  EXPECT_EQ(lines.Count("Not initialized or already exited\n", kQxLogError), 1);
  InitOptions o = BaseOptions();
  ASSERT_EQ(QxInit(&o, kBaseMask), 0);
  // The reference points into the context, so it may only be used until the exit.
  std::atomic<uint8_t>& flags = get_qx_ctx()->flags;
  EXPECT_EQ(QxSet(&s, 1), 0);
  EXPECT_EQ(flags.load(), qx_ctx::kMeasurePollers);
  s.measure_pollers = 0;
  // The field says off, but a mask of 0 selects no field, so the flag stays on. Only the next
  // call, with the bit set, clears it.
  EXPECT_EQ(QxSet(&s, 0), 0);
  EXPECT_EQ(flags.load(), qx_ctx::kMeasurePollers);
  EXPECT_EQ(QxSet(&s, 1), 0);
  EXPECT_EQ(flags.load(), 0);
}

// Success has no text of its own: 0 is answered like any other unknown code, so a caller has to
// check for it first. The extreme ints must not lead outside the table either.
TEST(QxCodes, EveryCodeOfTheTableHasItsTextAndOthersAreUnknown) {
  struct Case {
    int code;
    const char* text;
  };
  const Case cases[] = {
      {-1700, "QxInit is not called or init failed"},
      {-1711, "QxInit is called twice"},
      {-1723, "transport not available"},
      {-1741, "invalid param"},
      {-1750, "flow control sync buffer is not enough"},
      {-1751, "unknown transport error"},
      {-1759, "unknown transport error"},
      {-1699, "unknown transport error"},
      {0, "unknown transport error"},
      {INT_MIN, "unknown transport error"},
      {INT_MAX, "unknown transport error"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(TransportErrToStr(c.code), c.text) << c.code;
  }
}

// ---- The operations table and hooks ----

class QxOps : public testing::Test {
 protected:
  FakeTransports fakes_;
};

TEST_F(QxOps, ADisabledTypesTableIsNeverCalled) {
  struct Case {
    const char* name;
    uint8_t transports;
    std::vector<int> silent_slots;  // of the enabled types
  };
  // The completion queue, dispatch and refill slots that neither TCP transport may see called. For
  // RC only the reserved slot has to stay silent.
  const std::vector<int> tcp_silent = {test::kSlotDispatchTxDone, test::kSlotRefillRxBuffer, test::kSlotDispatchRxDone,
                                       test::kSlotCreateTxCq,     test::kSlotDestroyTxCq,    test::kSlotCreateRxCq,
                                       test::kSlotDestroyRxCq,    test::kSlotQueryChannel,   test::kSlotReserved};
  const Case cases[] = {
      {"kernel TCP", kPosixOn, tcp_silent},
      {"both TCP", kKovuOn | kPosixOn, tcp_silent},
      {"RC", kRcOn, {test::kSlotReserved}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTransports& fakes = fakes_;
    fakes.Reset();
    InitOptions o = BaseOptions();
    o.transport = c.transports;
    o.raw_len = 64;
    ASSERT_EQ(QxInit(&o, kBaseMask | kKovuMask | kQxOptRawLen), 0);
    // One worker start and exit on one thread account for the single create and destroy of a
    // socket context expected below.
    std::thread t([] {
      WorkerInitOptions w{1};
      EXPECT_EQ(QxWorkerInit(0, &w), 0);
      EXPECT_EQ(QxWorkerExit(0), 0);
    });
    t.join();
    std::vector<char> mem(8192);
    // One registration by the caller becomes one reg_mr for each enabled transport, and the
    // release one dereg_mr for each.
    int id = RegisterMem(mem.data(), mem.size(), kQxMrMetaRx);
    EXPECT_GE(id, 0);
    UnRegisterMem(id);
    QxExit();
    // Each completion queue made along the way has been destroyed again; this matters for RC, as
    // the TCP types make none.
    EXPECT_EQ(fakes.live_cqs(), 0);
    for (int t = 0; t < kQxMaxTransports; ++t) {
      SCOPED_TRACE(t);
      if ((c.transports & (1u << t)) == 0) {
        // Not a single slot, so a disabled transport is neither initialised nor cleaned.
        EXPECT_EQ(fakes.total_calls(t), 0);
        continue;
      }
      EXPECT_EQ(fakes.calls(t, test::kSlotInitCtx), 1);
      EXPECT_EQ(fakes.calls(t, test::kSlotCleanCtx), 1);
      EXPECT_EQ(fakes.calls(t, test::kSlotRegMr), 1);
      EXPECT_EQ(fakes.calls(t, test::kSlotDeregMr), 1);
      EXPECT_EQ(fakes.calls(t, test::kSlotCreateSockCtx), 1);
      EXPECT_EQ(fakes.calls(t, test::kSlotDestroySockCtx), 1);
      for (int s : c.silent_slots) {
        EXPECT_EQ(fakes.calls(t, s), 0) << "slot " << s;
      }
    }
  }
}

// Hooks are plain functions with no argument for a test's own data, so trace and answers are
// globals. They keep their values from one test to the next, and a test has to set them before its
// hooks run.
std::string g_hook_trace;
int g_post_init_answer = QX_HOOK_NOT_HANDLED;
int g_middle_answer = QX_HOOK_NOT_HANDLED;

// Each letter makes a function of its own, so the trace spells the order in which the hooks ran.
template <char Name>
int Passes(void*, void*, void*, void*, void*) {
  g_hook_trace += Name;
  return QX_HOOK_NOT_HANDLED;
}
int Middle(void*, void*, void*, void*, void*) {
  g_hook_trace += 'M';
  return g_middle_answer;
}
// Adds '?' instead of 'I' if it ever runs before the context has its flow control.
int PostInit(void* ctx, void*, void*, void*, void*) {
  // The context is complete when the hooks run.
  g_hook_trace += static_cast<qx_ctx*>(ctx)->fc != nullptr ? 'I' : '?';
  return g_post_init_answer;
}

TEST_F(QxOps, HooksRunHighestPriorityFirstAndStopAtTheFirstAnswer) {
  struct Case {
    int answer;
    int result;
    const char* trace;
    bool registered;
  };
  // The hooks are listed as B, C, M, A, but run by priority 3, 2, 1, 0. When M passes the event
  // on, all four run. With 77 or -5 the run ends at M, and that answer is returned in place of the
  // region's id.
  const Case cases[] = {
      {QX_HOOK_NOT_HANDLED, 0, "CMBA", true},  // the region's id
      {77, 77, "CM", true},
      {-5, -5, "CM", false},
  };
  fakes_.behaviour(kQxTransportPosix).hooks = {
      {&Passes<'B'>, QX_HOOK_TYPE_POST_REG_MEM, 1},
      {&Passes<'C'>, QX_HOOK_TYPE_POST_REG_MEM, 3},
      {&Middle, QX_HOOK_TYPE_POST_REG_MEM, 2},
      {&Passes<'A'>, QX_HOOK_TYPE_POST_REG_MEM, 0},
  };
  InitOptions o = BaseOptions();
  ASSERT_EQ(QxInit(&o, kBaseMask), 0);
  std::vector<char> mem(4096);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    g_hook_trace.clear();
    g_middle_answer = c.answer;
    EXPECT_EQ(RegisterMem(mem.data(), mem.size(), 0), c.result);
    EXPECT_EQ(g_hook_trace, c.trace);
    // The sign of the answer decides: 77 leaves the region registered although the caller does not
    // get its id, while -5 undoes the registration.
    EXPECT_EQ(get_qx_ctx()->mrs[0].addr != 0, c.registered);
    // Frees slot 0, which the next case expects to get. After -5 it is already empty, and the call
    // only warns.
    UnRegisterMem(0);
  }
  QxExit();
  // clean_ctx took the hooks away with the registry.
  EXPECT_EQ(qx_hook_run(QX_HOOK_TYPE_POST_REG_MEM), QX_HOOK_NOT_HANDLED);
}

TEST_F(QxOps, APostInitHookThatAnswersFailsTheStart) {
  struct Case {
    int answer;
    int result;
  };
  fakes_.behaviour(kQxTransportPosix).hooks = {{&PostInit, QX_HOOK_TYPE_POST_INIT, 0}};
  // Any answer other than "not handled" fails the start, even 0. A negative code is passed on, as
  // -5 is. Answers that would read as a started transport become kQxErrInvalid: 0, 5 and
  // kQxErrKovuDropped, which elsewhere comes with a usable context.
  for (const Case& c : {Case{QX_HOOK_NOT_HANDLED, 0}, Case{0, kQxErrInvalid}, Case{5, kQxErrInvalid},
                        Case{kQxErrKovuDropped, kQxErrInvalid}, Case{-5, -5}}) {
    SCOPED_TRACE(c.answer);
    g_hook_trace.clear();
    g_post_init_answer = c.answer;
    InitOptions o = BaseOptions();
    test::NetLogLines lines;
    EXPECT_EQ(QxInit(&o, kBaseMask), c.result);
    EXPECT_EQ(g_hook_trace, "I");
    EXPECT_EQ(get_qx_ctx() != nullptr, c.result == 0);
    EXPECT_EQ(lines.Count("Failed to run POST_INIT hook.\n", kQxLogError), c.result == 0 ? 0 : 1);
    // After a failed start this only logs; after a good one it makes room for the next case.
    QxExit();
  }
}

// ---- Memory registration ----

class QxMr : public testing::Test {
 protected:
  // Kernel TCP, one worker, a client and a server domain of io depth 1:
  // 256 work requests per domain, 64-byte raw buffers.
  void Start(uint8_t transports = kPosixOn) {
    // The totals that tests rely on follow from here: depth 1 counts as 256 and there is one
    // worker, so kernel TCP alone gives 256 requests for each domain.
    InitOptions o = BaseOptions();
    o.transport = transports;
    o.worker_num = 1;
    o.domain_num = 2;
    o.domain[0] = {0, 0, 1, 1};
    o.domain[1] = {0, 0, 2, 1};
    o.raw_len = 64;
    ASSERT_EQ(QxInit(&o, kBaseMask | kQxOptRawLen | kKovuMask), 0);
    ctx_ = get_qx_ctx();
  }
  // The number of receive descriptors waiting in the domain's pool, not those lent out.
  uint32_t Pooled(int d) const { return qx_ring_count(ctx_->wr_pool[d]->ring); }
  // Also runs when an assertion ends a test early, so the setting cannot reach the tests that
  // follow.
  void TearDown() override { unsetenv("QX_CHUNK_SIZE"); }

  FakeTransports fakes_;
  qx_ctx* ctx_ = nullptr;
};

TEST_F(QxMr, ShortOrNullRegionsAreRefusedAndLeaveTheirSlotFree) {
  Start();
  std::vector<char> mem(8192);
  struct Case {
    void* addr;
    uint64_t len;
    int result;
  };
  // The refused regions come first. The valid one can then only get id 0 if none of them kept the
  // slot, and 4096 bytes is the smallest size accepted.
  const Case cases[] = {{nullptr, 8192, kQxErrBadMr},
                        {mem.data(), 4095, kQxErrBadMr},
                        {mem.data(), 0, kQxErrBadMr},
                        {mem.data(), 4096, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    test::NetLogLines lines;
    EXPECT_EQ(RegisterMem(c.addr, c.len, 0), c.result);
    if (c.result != 0) {
      EXPECT_EQ(lines.Count("mr minimum is 4096.\n", kQxLogError), 1);
      EXPECT_EQ(ctx_->mrs[0].addr, 0u);
    }
  }
  EXPECT_EQ(ctx_->mrs[0].len, 4096u);
  // One call for four attempts: size and address are checked before a transport sees the region.
  EXPECT_EQ(fakes_.calls(kQxTransportPosix, test::kSlotRegMr), 1);
}

TEST_F(QxMr, SlotsRunOutAtTheConfiguredCount) {
  Start();
  std::vector<char> mem(4096);
  // Ids are slot indexes handed out from 0. The same memory may be registered again and again, so
  // one small block is enough to use up the default 128 slots.
  for (int i = 0; i < 128; ++i) {
    ASSERT_EQ(RegisterMem(mem.data(), mem.size(), 0), i);
  }
  test::NetLogLines lines;
  EXPECT_EQ(RegisterMem(mem.data(), mem.size(), 0), kQxErrTooManyMr);
  EXPECT_EQ(lines.Count("Too many MR registered, idx 128, max num 128.\n", kQxLogError), 1);
  // A freed slot in the middle is found again, so ids are reused and an old id may come to name a
  // new region.
  UnRegisterMem(17);
  EXPECT_EQ(RegisterMem(mem.data(), mem.size(), 0), 17);
}

TEST_F(QxMr, ATransportThatRefusesReleasesTheSlotAndTheOthersGiveItBack) {
  Start(kKovuOn | kPosixOn);
  // User-space TCP has the lower number and registers first, then kernel TCP refuses. Only the
  // registration that succeeded is given back, and the caller sees kQxErrBadMr and not the
  // transport's -3.
  fakes_.behaviour(kQxTransportPosix).reg_mr_result = -3;
  std::vector<char> mem(4096);
  test::NetLogLines lines;
  EXPECT_EQ(RegisterMem(mem.data(), mem.size(), 0), kQxErrBadMr);
  EXPECT_EQ(lines.Count("Not initialized, or transport is NULL", kQxLogError), 1);
  EXPECT_EQ(ctx_->mrs[0].addr, 0u);
  EXPECT_EQ(fakes_.Trace(test::kSlotDeregMr), std::vector<int>{kQxTransportKovu});
}

// A pooled descriptor needs one meta block and one raw buffer. Each registration of either kind
// continues the filling with whatever free pieces all regions hold, domain 0 first, until each
// pool has its 256.
TEST_F(QxMr, ReceiveRegionsFillEveryDomainsPoolUpToItsTotal) {
  Start();
  ASSERT_EQ(qx_wr_total_num(ctx_, 0), 256u);
  // Two meta regions of 300 blocks and raw regions of 600 buffers. Two pools need 512 of each, so
  // one meta region falls short while one raw region is enough.
  std::vector<uint8_t> meta1(256 * 300);
  std::vector<uint8_t> meta2(256 * 300);
  std::vector<uint8_t> raw(64 * 600);
  std::vector<uint8_t> raw2(64 * 600);
  test::NetLogLines lines;
  ASSERT_EQ(RegisterMem(meta1.data(), meta1.size(), kQxMrMetaRx), 0);
  EXPECT_EQ(Pooled(0), 0u);  // no raw buffers yet
  ASSERT_EQ(RegisterMem(raw.data(), raw.size(), kQxMrRawRx), 1);
  EXPECT_EQ(Pooled(0), 256u);
  // The raw region brings 300 complete pairs: 256 go to domain 0 and the other 44 to domain 1.
  EXPECT_EQ(Pooled(1), 300u - 256u);  // the meta blocks ran out
  ASSERT_EQ(RegisterMem(meta2.data(), meta2.size(), kQxMrMetaRx), 2);
  EXPECT_EQ(Pooled(1), 256u);
  // Of the second meta region only the missing 256 - 44 = 212 blocks are taken, while the raw
  // region has served both pools with 512 buffers.
  EXPECT_EQ(ctx_->mrs[1].used, 512u * 64u);
  EXPECT_EQ(ctx_->mrs[2].used, 212u * 256u);
  EXPECT_EQ(lines.Count("global wr num is 256, domain 0.\n", kQxLogInfo), 1);
  EXPECT_EQ(lines.Count("global wr num is 44, domain 1.\n", kQxLogInfo), 1);
  // The logged number is what the pool holds after the fill, not what was added: 256 here,
  // although 212 were new.
  EXPECT_EQ(lines.Count("global wr num is 256, domain 1.\n", kQxLogInfo), 1);
  // Every descriptor: in its meta block, pooled without a channel, its own
  // raw buffer, its domain in the class byte.
  std::vector<uint8_t*> data;
  for (int d = 0; d < 2; ++d) {
    void* wrs[256];
    // The descriptors are taken out to be looked at and put back below, because the last check
    // needs full pools.
    ASSERT_EQ(qx_ring_dequeue_burst(ctx_->wr_pool[d]->ring, wrs, 256), 256u);
    for (void* p : wrs) {
      auto* wr = static_cast<qx_wr*>(p);
      // 192 is the receive descriptor's offset in a block of 256, so the descriptor lies inside
      // the meta block it points to.
      EXPECT_EQ(reinterpret_cast<uint8_t*>(wr), static_cast<uint8_t*>(wr->meta) + 192);
      EXPECT_EQ(wr->channel, nullptr);
      // The upper four bits of the class byte hold the domain.
      EXPECT_EQ(wr->kind >> 4, d);
      data.push_back(static_cast<uint8_t*>(wr->data));
    }
    ASSERT_EQ(qx_ring_enqueue_bulk(ctx_->wr_pool[d]->ring, wrs, 256), 256u);
  }
  // Once sorted, a buffer given to two descriptors would show as two equal neighbours.
  std::sort(data.begin(), data.end());
  EXPECT_EQ(std::adjacent_find(data.begin(), data.end()), data.end());
  EXPECT_GE(data.front(), raw.data());
  // The last buffer has to start at least its own 64 bytes before the end of the region.
  EXPECT_LE(data.back(), raw.data() + raw.size() - 64);
  // Full pools take nothing from a further receive region, silently.
  size_t before = lines.Lines().size();
  ASSERT_EQ(RegisterMem(raw2.data(), raw2.size(), kQxMrRawRx), 3);
  EXPECT_EQ(ctx_->mrs[3].used, 0u);
  EXPECT_EQ(lines.Count("global wr num"), 3);
  EXPECT_EQ(lines.Lines().size(), before + 1);  // the registration line only
}

TEST_F(QxMr, UnregisteringTheBufferRegionDrainsEveryPool) {
  Start();
  // 512 blocks and 512 buffers fill both pools of 256 exactly.
  std::vector<uint8_t> meta(256 * 512);
  std::vector<uint8_t> raw(64 * 512);
  std::vector<uint8_t> buffers(1 << 20);
  ASSERT_EQ(RegisterMem(meta.data(), meta.size(), kQxMrMetaRx), 0);
  ASSERT_EQ(RegisterMem(raw.data(), raw.size(), kQxMrRawRx), 1);
  ASSERT_EQ(RegisterMem(buffers.data(), buffers.size(), kQxMrBuffer), 2);
  EXPECT_EQ(qx_buf_area(), &ctx_->mrs[2]);
  UnRegisterMem(0);  // a receive region leaves the pools alone
  EXPECT_EQ(Pooled(0), 256u);
  EXPECT_EQ(Pooled(1), 256u);
  test::NetLogLines lines;
  // Releasing the buffer region is what empties the pools, and the buffer area is forgotten in the
  // same step.
  UnRegisterMem(2);
  EXPECT_EQ(Pooled(0), 0u);
  EXPECT_EQ(Pooled(1), 0u);
  EXPECT_EQ(qx_buf_area(), nullptr);
  EXPECT_EQ(lines.Count("clear global wr pool, domain 0.\n", kQxLogInfo), 1);
  EXPECT_EQ(lines.Count("clear global wr pool, domain 1.\n", kQxLogInfo), 1);
  EXPECT_EQ(lines.Count("Uninit buf_mr.\n", kQxLogInfo), 1);
}

TEST_F(QxMr, RegisterMemsSplitsTheAreaInThreeAndRefusesAnAreaTooSmall) {
  Start();
  // 320 bytes for each of 2 * 256 requests make 163840. The area must be larger than this, since
  // what remains becomes the buffer region: exactly this size is refused at once, and one byte
  // more leaves a region of 1 byte, below the 4096 minimum.
  const uint64_t need = (256 + 64) * 512ull;  // meta and raw parts for both domains
  struct Case {
    uint64_t size;
    int result;
    const char* line;
  };
  const Case cases[] = {
      {need, kQxErrInvalid, "less than raw and meta(163840)"},
      {need + 1, kQxErrBadMr, "mr minimum is 4096.\n"},
      {need + (1 << 20), 0, nullptr},
  };
  std::vector<uint8_t> mem(need + (1 << 20));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    test::NetLogLines lines;
    EXPECT_EQ(RegisterMems(mem.data(), c.size), c.result);
    if (c.result != 0) {
      EXPECT_EQ(lines.Count(c.line, kQxLogError), 1);
      // In the second case the meta and raw parts were registered before the third failed. Both
      // have to be undone, along with the descriptors they had put in the pools.
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ctx_->mrs[i].addr, 0u) << i;
      }
      EXPECT_EQ(Pooled(0), 0u);
      EXPECT_EQ(Pooled(1), 0u);
      continue;
    }
    const qx_mr* mr = ctx_->mrs;
    EXPECT_EQ(mr[0].addr, reinterpret_cast<uint64_t>(mem.data()));
    EXPECT_EQ(mr[0].len, 256 * 512u);
    EXPECT_EQ(mr[0].flags, kQxMrMetaRx | kQxMrMetaPart);
    // The three parts lie end to end in the order meta, raw, buffers, and the last takes all that
    // is left.
    EXPECT_EQ(mr[1].addr, mr[0].addr + mr[0].len);
    EXPECT_EQ(mr[1].len, 64 * 512u);
    EXPECT_EQ(mr[1].flags, kQxMrRawRx | kQxMrRawPart);
    EXPECT_EQ(mr[2].addr, mr[1].addr + mr[1].len);
    EXPECT_EQ(mr[2].len, 1u << 20);
    EXPECT_EQ(mr[2].flags, kQxMrBuffer);
    EXPECT_EQ(Pooled(0), 256u);
    EXPECT_EQ(Pooled(1), 256u);
    EXPECT_EQ(qx_buf_area(), &mr[2]);
    // The id of the first part releases all three.
    UnRegisterMems(0);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(ctx_->mrs[i].addr, 0u) << i;
    }
    EXPECT_EQ(Pooled(0), 0u);
    EXPECT_EQ(qx_buf_area(), nullptr);
  }
  // Three free slots in a row are needed.
  std::vector<char> small(4096);
  for (int i = 0; i < 128; i += 2) {
    ASSERT_EQ(RegisterMem(small.data(), small.size(), 0), i);
    ASSERT_EQ(RegisterMem(small.data(), small.size(), 0), i + 1);
    UnRegisterMem(i + 1);
    ASSERT_EQ(RegisterMem(small.data(), small.size(), 0), i + 1);
  }
  // All 128 slots are taken at this point. Freeing the odd ones leaves 64 free slots, no two of
  // them side by side, so the three in a row are missing although there is plenty of room.
  for (int i = 1; i < 128; i += 2) {
    UnRegisterMem(i);
  }
  EXPECT_EQ(RegisterMems(mem.data(), mem.size()), kQxErrTooManyMr);
}

TEST_F(QxMr, BadIdsOnlyWarnAndAHookCanKeepTheRegion) {
  fakes_.behaviour(kQxTransportPosix).hooks = {{&Middle, QX_HOOK_TYPE_PRE_UNREG_MEM, 0}};
  Start();
  std::vector<char> mem(4096);
  ASSERT_EQ(RegisterMem(mem.data(), mem.size(), 0), 0);
  test::NetLogLines lines;
  // The result is 0 for a bad id as well, so a caller learns of the mistake only from the warning.
  EXPECT_EQ(UnRegisterMem(128), 0);
  EXPECT_EQ(UnRegisterMem(-1), 0);
  EXPECT_EQ(UnRegisterMem(5), 0);
  EXPECT_EQ(lines.Count("MR(128) doesn't exists, max num.\n", kQxLogWarn), 1);
  EXPECT_EQ(lines.Count("MR(-1) doesn't exists, max num.\n", kQxLogWarn), 1);
  EXPECT_EQ(lines.Count("MR(5) is an empty MR.\n", kQxLogWarn), 1);
  // 0 is an answer, not a pass: the hook has taken the event, so slot and transport registration
  // stay. Only "not handled" lets the release go on.
  g_middle_answer = 0;
  UnRegisterMem(0);
  EXPECT_NE(ctx_->mrs[0].addr, 0u);
  EXPECT_EQ(fakes_.calls(kQxTransportPosix, test::kSlotDeregMr), 0);
  g_middle_answer = QX_HOOK_NOT_HANDLED;
  UnRegisterMem(0);
  EXPECT_EQ(ctx_->mrs[0].addr, 0u);
  EXPECT_EQ(fakes_.calls(kQxTransportPosix, test::kSlotDeregMr), 1);
}

TEST_F(QxMr, ABufferAreaThePoolRefusesLeavesNoRegistration) {
  Start();
  setenv("QX_CHUNK_SIZE", "0", 1);
  std::vector<char> mem(1 << 16);
  // The pool's own code comes back unchanged. It refuses after the transport has registered the
  // memory, so that registration has to be undone, which the single dereg_mr call shows.
  EXPECT_EQ(RegisterMem(mem.data(), mem.size(), kQxMrBuffer), -22);
  EXPECT_EQ(ctx_->mrs[0].addr, 0u);
  EXPECT_EQ(fakes_.calls(kQxTransportPosix, test::kSlotDeregMr), 1);
  unsetenv("QX_CHUNK_SIZE");
  EXPECT_EQ(RegisterMem(mem.data(), mem.size(), kQxMrBuffer), 0);
  // A second buffer area is refused while the first lends buffers.
  EXPECT_EQ(RegisterMem(mem.data(), mem.size(), kQxMrBuffer), -16);
  EXPECT_EQ(ctx_->mrs[1].addr, 0u);
  EXPECT_EQ(qx_buf_area(), &ctx_->mrs[0]);
}

TEST_F(QxMr, NothingRegistersWithoutAContextAndExitForgetsTheBufferArea) {
  std::vector<char> mem(1 << 16);
  EXPECT_EQ(RegisterMem(mem.data(), mem.size(), 0), kQxErrInvalid);
  EXPECT_EQ(RegisterMems(mem.data(), mem.size()), kQxErrInvalid);
  Start();
  // The buffer region is left registered on purpose: the exit alone has to clear the area, or the
  // registration after the second start would be refused as a second buffer area.
  ASSERT_EQ(RegisterMem(mem.data(), mem.size(), kQxMrBuffer), 0);
  QxExit();
  EXPECT_EQ(qx_buf_area(), nullptr);
  Start();
  EXPECT_EQ(RegisterMem(mem.data(), mem.size(), kQxMrBuffer), 0);
}

// ---- Sending, polling, buffer return and callbacks ----

// This thread is worker 0 of three; it opens a kernel TCP connection (the
// stand-in transport) to a raw peer, whose handshake answer makes the one
// channel; the channel connects when the case says so.
class QxSendApi : public testing::Test {
 protected:
  // Each message is one block of this size, large enough to hold the send descriptor behind the
  // meta data.
  static constexpr int kMeta = 256;

  // Goes as far as the connection's first message and stops before the peer answers it, so a test
  // starts with an open endpoint that has no channel. Handshake and Available take it further.
  void SetUp() override {
    stub_.options().auto_connect = false;
    InitOptions o = test::TcpOptions(3, true, true);
    ASSERT_EQ(QxInit(&o, test::kTestInitMask), 0);
    WorkerInitOptions client{1};
    ASSERT_EQ(QxWorkerInit(0, &client), 0);
    peer_ = test::RawPeer::Listen("127.0.0.1");
    ASSERT_NE(peer_, nullptr);
    EntityAddrT a = test::Addr("127.0.0.1", peer_->port());
    ConnOptions opts{0, 1u << kQxTransportPosix};
    conn_ = OpenConnection(&a, &opts, &test::ConnRecord::OnStatus, &record_);
    ASSERT_NE(conn_, 0u);
    ASSERT_TRUE(peer_->Accept());
    ASSERT_EQ(test::MsgType(peer_->ReadMessage()), kQxMsgLb);
    // 65 messages, one more than a send accepts. The buffer is sized once and never again, because
    // the iovecs keep pointers into it.
    meta_.assign(65 * kMeta, 0);
    for (int i = 0; i < 65; ++i) {
      iov_[i] = {meta_.data() + i * kMeta, kMeta};
      msgs_[i] = {&iov_[i], 1};
    }
  }

  // The endpoint available, then worker 0's two channel groups taken out of
  // its table (null: no table); GiveGroups puts them back.
  qx_lb_tcp_table* LoseGroups(void* held[2]) {
    // Hands the taken pointers to the caller, who has to keep them and put them back with
    // GiveGroups. The endpoint must be available first, as there is no table to empty before that.
    Available();
    qx_lb_tcp_table* table = qx_lb_of(Ep())->tcp.load();
    for (int r = 0; table != nullptr && r < 2; ++r) held[r] = table->groups[r].exchange(nullptr);
    return table;
  }
  static void GiveGroups(qx_lb_tcp_table* table, void* const held[2]) {
    for (int r = 0; r < 2; ++r) table->groups[r].store(held[r]);
  }

  // The peer's handshake answer, and the channel it makes.
  qx_channel* Handshake() {
    // Null when no channel came up in time, so callers check it. The channel is made but not
    // connected, and sends are still refused.
    EXPECT_TRUE(peer_->Write(test::LbMsg({})));
    EXPECT_TRUE(common::test::WaitUntil([&] { return stub_.Channels().size() == 1; }));
    return stub_.Channels().empty() ? nullptr : stub_.Channels()[0].channel;
  }
  void Available() {
    // Connects the channel and waits until status 0 is reported for the connection, from when on
    // worker 0 can send.
    qx_channel* ch = Handshake();
    ASSERT_NE(ch, nullptr);
    stub_.Connect(ch);
    ASSERT_TRUE(record_.WaitStatus(conn_, 0));
  }
  int Send(int num, Mode mode = {0, 0, 1}, uint16_t sub_queue = 0, int* sent = nullptr) {
    // Stands in when the caller wants no count, since SendMessage refuses a null pointer there.
    // The mode's second value is the priority and its third the peer's sub-queue.
    int n = -1;
    return SendMessage(conn_, sub_queue, msgs_, num, &mode, this, sent != nullptr ? sent : &n);
  }
  qx_ep* Ep() { return reinterpret_cast<qx_ep*>(conn_); }

  // Destroyed in reverse: the transport ends before what its callbacks use.
  test::ConnRecord record_;
  test::NetLogLines lines_;
  test::StubTransport stub_;
  std::unique_ptr<test::RawPeer> peer_;
  uint64_t conn_ = 0;
  std::vector<uint8_t> meta_;
  iovec iov_[65];
  BufVectorT msgs_[65];
};

// Without a context the calls must fail without touching the made-up handle 1. The results differ:
// a send has its own code, polling reports no work, and the rest answer -1.
TEST(QxSendApiNoInit, EveryCallBeforeQxInitIsRefused) {
  test::StubTransport stub;
  test::NetLogLines lines;
  Mode mode;
  int sent = -1;
  uint8_t meta[256] = {};
  iovec iov = {meta, sizeof(meta)};
  BufVectorT msg = {&iov, 1};
  EXPECT_EQ(SendMessage(1, 0, &msg, 1, &mode, nullptr, &sent), kQxErrInvalid);
  // The count is written even when the send is refused, so a caller may rely on it after any
  // result.
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(PollCompletion(0, 1, 0, 64), 0);
  EXPECT_EQ(ReturnMem(&msg), -1);
  EXPECT_EQ(RegisterConnStatusCallback(1, nullptr, nullptr), -1);
  EXPECT_EQ(RegisterSendCallback(0, nullptr), -1);
  EXPECT_EQ(RegisterReceiveCallback(0, 0xffff, nullptr), -1);
  EXPECT_EQ(RegisterConnectionRxContext(0, 0xffff, nullptr), -1);
  ConnInfo info;
  EXPECT_EQ(GetConnInfo(1, &info), -1);
}

TEST_F(QxSendApi, SendsWaitForAChannelAndTheirArgumentsAreChecked) {
  EXPECT_EQ(Send(1), kQxErrConnInit);
  qx_channel* ch = Handshake();
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(Send(1), kQxErrConnInit);  // a channel, not connected yet
  stub_.Connect(ch);
  ASSERT_TRUE(record_.WaitStatus(conn_, 0));
  int sent = -1;
  EXPECT_EQ(Send(1, {0, 0, 1}, 0, &sent), 0);
  EXPECT_EQ(sent, 1);
  struct Case {
    const char* name;
    std::function<int(int*)> send;
    int result;
    int sent;
  };
  // The boundaries and each refused argument. A refused send has to leave the count at 0 and must
  // not hand anything to the transport.
  const Case cases[] = {
      {"64 messages",
       [&](int* n) {
         return Send(64, {0, 0, 1}, 0, n);
       },
       0, 64},
      {"none",
       [&](int* n) {
         return Send(0, {0, 0, 1}, 0, n);
       },
       0, 0},
      {"65 messages",
       [&](int* n) {
         return Send(65, {0, 0, 1}, 0, n);
       },
       kQxErrBadConn, 0},
      {"no count out",
       [&](int*) {
         Mode m{0, 0, 1};
         return SendMessage(conn_, 0, msgs_, 1, &m, nullptr, nullptr);
       },
       kQxErrBadConn, 0},
      {"no mode", [&](int* n) { return SendMessage(conn_, 0, msgs_, 1, nullptr, nullptr, n); }, kQxErrBadConn, 0},
      {"handle not open",
       [&](int* n) {
         // Not null, but no open handle either: the handle is looked up and not simply used as an
         // address.
         Mode m{0, 0, 1};
         return SendMessage(conn_ + 8, 0, msgs_, 1, &m, nullptr, n);
       },
       kQxErrBadConn, 0},
      {"handle 0",
       [&](int* n) {
         Mode m{0, 0, 1};
         return SendMessage(0, 0, msgs_, 1, &m, nullptr, n);
       },
       kQxErrBadConn, 0},
      {"worker 3 of 3",
       [&](int* n) {
         return Send(1, {0, 0, 1}, 3, n);
       },
       kQxErrBadConn, 0},
      {"worker 1 not ready",
       [&](int* n) {
         // Worker 1 is within the range but was never started, which gets its own code, unlike
         // worker 3, which does not exist.
         return Send(1, {0, 0, 1}, 1, n);
       },
       kQxErrBadSubQueue, 0},
      {"remote sub-queue 2 of 2",
       [&](int* n) {
         return Send(1, {0, 0, 2}, 0, n);
       },
       kQxErrSubQueueRange, 0},
      {"remote sub-queue 40",
       [&](int* n) {
         return Send(1, {0, 0, 40}, 0, n);
       },
       kQxErrSubQueueRange, 0},
      {"high priority takes the channel",
       [&](int* n) {
         // The endpoint has just a normal-priority channel, and a high-priority send falls back to
         // it instead of failing.
         return Send(2, {0, 1, 0}, 0, n);
       },
       0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stub_.ClearPosts();
    int n = -1;
    EXPECT_EQ(c.send(&n), c.result);
    // Still -1 when the case passes no count pointer.
    if (n != -1) {
      EXPECT_EQ(n, c.sent);
    }
    EXPECT_EQ(static_cast<int>(stub_.Posts().size()), c.sent);
  }
}

// A worker's channels come up on that worker, after the first channel of
// the connection made it available: its sends are told to retry, like the
// connection's own set-up, until the set-up time is over; a channel still
// missing then is a failure.
TEST_F(QxSendApi, AWorkerWhoseChannelsAreStillComingRetriesUntilTheSetUpTimeIsOver) {
  WorkerInitOptions second{1};
  ASSERT_EQ(QxWorkerInit(1, &second), 0);
  Available();
  // Worker 1's channels are not made yet.
  qx_lb_tcp_table* table = qx_lb_of(Ep())->tcp.load();
  ASSERT_NE(table, nullptr);
  void* held[2];
  for (int r = 0; r < 2; ++r) {
    // Each worker owns kQxLbTcpDim entries of the table, so worker 1's groups start at that index.
    // Emptying them gives the state before its channels exist.
    held[r] = table->groups[kQxLbTcpDim + r].exchange(nullptr);
  }
  struct Case {
    const char* name;
    uint64_t back_ms;  // how long ago the first channel connected
    uint16_t worker;
    int result;
  };
  const uint64_t at = Ep()->available_us.load();
  // Times are unsigned, so going back further than the clock's value would wrap round to a time
  // far in the future.
  ASSERT_GT(at, (kQxChSetupMs + 1) * 1000);
  // Worker 1 stands 500 ms inside the limit and 1 ms past it; the margin inside allows for the
  // time the test itself takes. Worker 0 shows that age does not matter once a channel is there.
  const Case cases[] = {
      {"worker 0 has its channel", 0, 0, 0},
      {"worker 1 right after", 0, 1, kQxErrConnInit},
      {"worker 1 just inside the set-up time", kQxChSetupMs - 500, 1, kQxErrConnInit},
      {"worker 1 after the set-up time", kQxChSetupMs + 1, 1, kQxErrNoChannel},
      {"worker 0 after the set-up time", kQxChSetupMs + 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Moves the moment of availability into the past instead of sleeping.
    Ep()->available_us.store(at - c.back_ms * 1000);
    stub_.ClearPosts();
    int sent = -1;
    EXPECT_EQ(Send(1, {0, 0, 1}, c.worker, &sent), c.result);
    EXPECT_EQ(sent, c.result == 0 ? 1 : 0);
    EXPECT_EQ(static_cast<int>(stub_.Posts().size()), c.result == 0 ? 1 : 0);
  }
  // Its channels arrive: it sends.
  for (int r = 0; r < 2; ++r) {
    table->groups[kQxLbTcpDim + r].store(held[r]);
  }
  EXPECT_EQ(Send(1, {0, 0, 1}, 1), 0);
}

// An opened endpoint that lost its channels dials again (the peer's idle
// close), or a channel the peer closed dials back with the connection up:
// a send between the loss and the channels' return is told to try again
// for the set-up time, and fails only past it, or once the endpoint is
// closing.
TEST_F(QxSendApi, ASendWhileTheEndpointDialsAgainRetriesUntilTheSetUpTimeIsOver) {
  void* held[2];
  // Worker 0's channel groups go, as the reset destroyed its channels.
  qx_lb_tcp_table* table = LoseGroups(held);
  ASSERT_NE(table, nullptr);
  const uint64_t at = Ep()->available_us.load();
  ASSERT_GT(at, (kQxChSetupMs + 2) * 1000);
  struct Case {
    const char* name;
    int state;
    uint64_t back_ms;  // how long ago it lost its availability, or a channel
    bool closing;
    int result;
    // Zero means that the connection itself was lost; the loop then stores 0 as the time of
    // availability.
    uint64_t up_ms = 0;  // how long ago its set-up was, the connection staying up (0: lost availability)
  };
  // Retry or failure goes by the time of the loss, not of the set-up: a connection set up long ago
  // whose channel was lost just now still retries. Closing fails at once, however recent the loss.
  const Case cases[] = {
      {"dialling again, just lost", kQxEpStateInit, 0, false, kQxErrConnInit},
      {"dialling again, inside the set-up time", kQxEpStateDisconnected, kQxChSetupMs - 500, false, kQxErrConnInit},
      {"connected again, no channel up yet", kQxEpStateConnected, 0, false, kQxErrConnInit},
      {"lost longer than the set-up time", kQxEpStateInit, kQxChSetupMs + 1, false, kQxErrNoChannel},
      {"closing", kQxEpStateInit, 0, true, kQxErrNoChannel},
      // The peer closed the channel long after the set-up; it dials back.
      {"a channel lost, set up long ago", kQxEpStateConnected, 0, false, kQxErrConnInit, kQxChSetupMs + 1},
      {"a channel lost longer than the set-up time", kQxEpStateConnected, kQxChSetupMs + 1, false, kQxErrNoChannel,
       kQxChSetupMs + 2},
      {"a channel lost, closing", kQxEpStateConnected, 0, true, kQxErrNoChannel, kQxChSetupMs + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ep_enter_state(Ep(), c.state);
    Ep()->available_us.store(c.up_ms != 0 ? at - c.up_ms * 1000 : 0);
    Ep()->lost_us.store(at - c.back_ms * 1000);
    if (c.closing) Ep()->flags.fetch_or(kQxEpClosing);
    stub_.ClearPosts();
    int sent = -1;
    EXPECT_EQ(Send(1, {0, 0, 1}, 0, &sent), c.result);
    EXPECT_EQ(sent, 0);
    EXPECT_TRUE(stub_.Posts().empty());
    // Cleared each time, or the cases after a closing one would fail for the wrong reason.
    Ep()->flags.fetch_and(~kQxEpClosing);
  }
  // The redial's channels arrive: it sends.
  ep_enter_state(Ep(), kQxEpStateConnected);
  Ep()->available_us.store(at);
  // The pointers taken out go back into the table, so the send below finds a channel again.
  GiveGroups(table, held);
  EXPECT_EQ(Send(1, {0, 0, 1}, 0), 0);
}

TEST_F(QxSendApi, AFailureAtMessageKLeavesKSent) {
  Available();
  qx_ctx* ctx = get_qx_ctx();
  // The first message, the last of the batch and two between them. With k = 5, messages 0 to 4 are
  // posted, the count says 5, and a caller can go on from message 5.
  for (int k : {0, 1, 5, 63}) {
    SCOPED_TRACE(k);
    stub_.ClearPosts();
    stub_.options().fail_post_at = k;
    uint64_t worker_tx = ctx->workers[0].stat_tx.load();
    uint64_t ep_tx = Ep()->stats[0][0].tx.load();
    int sent = -1;
    EXPECT_EQ(Send(64, {0, 0, 1}, 0, &sent), test::kStubPostFailed);
    EXPECT_EQ(sent, k);
    EXPECT_EQ(static_cast<int>(stub_.Posts().size()), k);
    // Worker and endpoint count only what the transport took, not the message that failed or those
    // behind it.
    EXPECT_EQ(ctx->workers[0].stat_tx.load(), worker_tx + k);
    EXPECT_EQ(Ep()->stats[0][0].tx.load(), ep_tx + k);
  }
  EXPECT_EQ(lines_.Count("Failed to post send, errno -1743"), 4);
}

// A connection without channels refuses every send of a load while its
// peer is down: a few lines, not some for each tenth of a second.
TEST_F(QxSendApi, SendsWithoutAChannelLogAFewLines) {
  void* held[2];
  qx_lb_tcp_table* table = LoseGroups(held);
  ASSERT_NE(table, nullptr);
  const uint64_t at = Ep()->available_us.load();
  ep_enter_state(Ep(), kQxEpStateInit);
  Ep()->available_us.store(0);
  Ep()->lost_us.store(at);
  // A closing endpoint gives the final refusal at once, without the retry answer of the set-up
  // time.
  Ep()->flags.fetch_or(kQxEpClosing);
  // Lines used up by an earlier test would otherwise count against the limit and make the result
  // depend on the test order.
  qx_log_limits_reset();
  for (int i = 0; i < 200; ++i) EXPECT_EQ(Send(1), kQxErrNoChannel);
  const int lines = lines_.Count("No available channel");
  EXPECT_GE(lines, 1);
  // More than one is allowed, since the loop may run on into a new period of the limit.
  EXPECT_LE(lines, 3);
  Ep()->flags.fetch_and(~kQxEpClosing);
  ep_enter_state(Ep(), kQxEpStateConnected);
  Ep()->available_us.store(at);
  GiveGroups(table, held);
}

// A full send queue is back-pressure the caller retries: a steady large-block
// load meets it many times a second, and each must not be a line of its own.
TEST_F(QxSendApi, AFullSendQueueIsOneLineASecond) {
  Available();
  qx_log_limits_reset();
  stub_.options().post_error = kQxErrSendQueueFull;
  for (int i = 0; i < 100; ++i) {
    stub_.ClearPosts();
    stub_.options().fail_post_at = 0;
    EXPECT_EQ(Send(1), kQxErrSendQueueFull);
  }
  // The 100 refusals all reach the caller as kQxErrSendQueueFull; only the logging is limited.
  EXPECT_EQ(lines_.Count("errno -1742"), 1);
  // Other failures keep their own lines.
  stub_.options().post_error = test::kStubPostFailed;
  stub_.ClearPosts();
  stub_.options().fail_post_at = 0;
  EXPECT_EQ(Send(1), test::kStubPostFailed);
  EXPECT_EQ(lines_.Count("Failed to post send, errno -1743"), 1);
}

TEST_F(QxSendApi, TheSendDescriptorCarriesChannelContextWorkerAndClass) {
  Available();
  // The descriptor is written into the caller's first meta block, at the context's send offset.
  // The 0xee pattern makes sure that the fields expected to be 0 were really written.
  auto* desc = reinterpret_cast<qx_tx_desc*>(meta_.data() + get_qx_ctx()->tx_desc_off);
  std::memset(desc, 0xee, sizeof(*desc));
  ASSERT_EQ(Send(1, {0, 0, 1}), 0);
  EXPECT_EQ(desc->channel, stub_.Channels()[0].channel);
  EXPECT_EQ(desc->user_ctx, this);
  EXPECT_EQ(desc->worker, 0);
  EXPECT_EQ(desc->kind, 0);
  EXPECT_EQ(desc->reserved0, 0u);
  EXPECT_EQ(desc->reserved1, 0u);
  ASSERT_EQ(stub_.Posts().size(), 1u);
  EXPECT_EQ(stub_.Posts()[0].remote_sub_queue, 1);
  // Flow control's own messages carry their class.
  uint8_t kind = 0x38;
  Mode mode{0, 0, 1};
  EXPECT_EQ(send_message_internal(get_qx_ctx(), Ep(), &get_qx_ctx()->workers[0], &msgs_[0], &mode, &kind, nullptr), 0);
  EXPECT_EQ(desc->kind, 0x8);
}

TEST_F(QxSendApi, AnEndpointInErrorRefusesSends) {
  Available();
  // The peer sends a malformed control header, which puts the endpoint into the error state; sends
  // then have their own code, though the channel was connected.
  ASSERT_TRUE(peer_->Write(test::CtrlHeader(7, 16, "BADTEXT")));
  ASSERT_TRUE(test::WaitEpState(conn_, kQxEpStateError));
  EXPECT_EQ(Send(1), kQxErrEpError);
  EXPECT_EQ(ResetConnection(conn_), 0);  // only a close or reset leaves it
  EXPECT_TRUE(peer_->WaitClosed());
  EXPECT_NE(EpState(conn_), kQxEpStateError);
}

TEST_F(QxSendApi, PollCompletionRunsTheWorkersPollersOfTheDomain) {
  // Each of the two pollers reports 3, so a call answers 6.
  stub_.options().poll_work = 3;
  qx_worker& w = get_qx_ctx()->workers[0];
  struct Case {
    const char* name;
    uint16_t worker;
    int service_type;
    int priority;
    int work;
  };
  // Kernel TCP: two pollers per call.
  for (Case c : {Case{"client domain", 0, 1, 0, 6}, Case{"server domain", 0, 2, 0, 6},
                 Case{"no such domain", 0, 1, 1, 0}, Case{"worker 3 of 3", 3, 1, 0, 0}}) {
    SCOPED_TRACE(c.name);
    uint64_t polls = w.poll_count.load();
    EXPECT_EQ(PollCompletion(c.worker, c.service_type, c.priority, 64), c.work);
    // The cases without work are those whose worker or domain does not exist, and a refused call
    // is not counted as a poll.
    EXPECT_EQ(w.poll_count.load(), polls + (c.work > 0 ? 1 : 0));
  }
  EXPECT_NE(w.last_poll_us.load(), 0u);
  // After polling, the worker's reader has caught up with the epoch of its domain.
  EXPECT_EQ(w.rcu_readers[0].seen_epoch.load(), get_qx_ctx()->rcu[0]->epoch.load());
  stub_.options().poll_work = 40;
  // The budget of 64 does not cap the answer: two pollers reporting 40 each add up to 80.
  EXPECT_EQ(PollCompletion(0, 1, 0, 64), 80);  // more than offered
}

// Three receive callbacks that differ (their addresses are compared).
int g_received[3] = {};
// The bodies differ on purpose, as a linker may fold identical functions into one address and the
// comparisons would then prove nothing.
void RecvAll(unsigned long, uint16_t, uint8_t, BufVectorT*, int, void*) { ++g_received[0]; }
void RecvTwo(unsigned long, uint16_t, uint8_t, BufVectorT*, int, void*) { g_received[1] += 2; }
void RecvDefault(unsigned long, uint16_t, uint8_t, BufVectorT*, int, void*) { g_received[2] += 3; }

TEST_F(QxSendApi, ReceiveCallbacksSetForEverySubQueueKeepThoseSetForOne) {
  QxRecvCallback all = &RecvAll;
  QxRecvCallback two = &RecvTwo;
  QxRecvCallback deflt = &RecvDefault;
  // Defaults first: a connection opened later copies them.
  ASSERT_EQ(RegisterReceiveCallback(0, 1, deflt), 0);
  ASSERT_EQ(RegisterConnectionRxContext(0, 0xffff, this), 0);
  auto peer = test::RawPeer::Listen("127.0.0.1");
  EntityAddrT a = test::Addr("127.0.0.1", peer->port());
  ConnOptions opts{0, 1u << kQxTransportPosix};
  uint64_t late = OpenConnection(&a, &opts, nullptr, nullptr);
  ASSERT_NE(late, 0u);
  qx_ep* ep = reinterpret_cast<qx_ep*>(late);
  // Copied when the connection was opened: sub-queue 0 has no default callback, sub-queue 1 has
  // one, and the context was set for all.
  EXPECT_EQ(ep->recv_cb[0].load(), nullptr);
  EXPECT_EQ(ep->recv_cb[1].load(), deflt);
  EXPECT_EQ(ep->rx_ctx[2].load(), this);

  ASSERT_EQ(RegisterReceiveCallback(late, 2, two), 0);
  // Setting all sub-queues replaces what is empty or still equal to the worker's default, and
  // keeps what was set for one sub-queue. So 0 and 1 change while 2 stays, although it was set
  // earlier.
  ASSERT_EQ(RegisterReceiveCallback(late, 0xffff, all), 0);
  EXPECT_EQ(ep->recv_cb[0].load(), all);  // was empty
  EXPECT_EQ(ep->recv_cb[1].load(), all);  // still the worker's default
  EXPECT_EQ(ep->recv_cb[2].load(), two);  // set for its own sub-queue
  // The earlier connection copied nothing it did not have.
  EXPECT_EQ(Ep()->recv_cb[1].load(), nullptr);

  struct Bad {
    const char* name;
    unsigned long conn;
    uint16_t sub_queue;
    const char* line;
  };
  for (Bad b : {Bad{"sub-queue 3 of 3", late, 3, "Wrong sub_queue, sub_queue 3, worker_num is 3."},
                Bad{"unknown handle", late + 8, 0, "Wrong connection ID"}}) {
    SCOPED_TRACE(b.name);
    int before = lines_.Count(b.line);
    EXPECT_EQ(RegisterReceiveCallback(b.conn, b.sub_queue, all), -1);
    EXPECT_EQ(RegisterConnectionRxContext(b.conn, b.sub_queue, this), -1);
    // Two more lines, as both registration calls make the same check and log it.
    EXPECT_EQ(lines_.Count(b.line), before + 2);
  }
  // The status callback has no defaults, so handle 0 is refused here although it is valid for
  // receive callbacks.
  EXPECT_EQ(RegisterConnStatusCallback(0, nullptr, nullptr), -1);
  EXPECT_EQ(RegisterSendCallback(late + 8, nullptr), -1);
  QxSendCallback send_cb = [](unsigned long, void*, unsigned) {};
  EXPECT_EQ(RegisterSendCallback(late, send_cb), 0);
  EXPECT_EQ(ep->send_cb.load(), send_cb);

  ConnInfo info;
  ASSERT_EQ(GetConnInfo(late, &info), 0);
  EXPECT_EQ(std::memcmp(info.remote.addr, a.addr, 4), 0);
  EXPECT_EQ(info.remote.port, a.port);
  EXPECT_EQ(GetConnInfo(late + 8, &info), -1);
}

// Receive regions for the work-request pools of every domain.
struct RxRegions {
  // Sizes both regions so that the pools of all domains can be filled at once. The extra 4096
  // bytes keep each above the smallest size a region may have.
  explicit RxRegions(qx_ctx* ctx) {
    uint64_t n = 0;
    for (int d = 0; d < ctx->domain_num; ++d) {
      n += qx_wr_total_num(ctx, d);
    }
    meta.assign(n * ctx->meta_block + 4096, 0);
    raw.assign(n * ctx->raw_len + 4096, 0);
    meta_id = RegisterMem(meta.data(), meta.size(), kQxMrMetaRx);
    raw_id = RegisterMem(raw.data(), raw.size(), kQxMrRawRx);
  }
  // The vectors own the registered memory, so the object has to live as long as messages from it
  // are in use.
  std::vector<uint8_t> meta;
  std::vector<uint8_t> raw;
  int meta_id = -1;
  int raw_id = -1;
};

TEST_F(QxSendApi, ReturnMemTakesBackADeliveredMessageOnceOnly) {
  // Other threads are running at this point. In this style the child process starts the test anew
  // instead of carrying on from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Available();
  qx_ctx* ctx = get_qx_ctx();
  RxRegions regions(ctx);
  ASSERT_GE(regions.meta_id, 0);
  ASSERT_GE(regions.raw_id, 0);
  qx_channel* ch = stub_.Channels()[0].channel;
  qx_worker& w = ctx->workers[0];

  // A message whose first piece is not receive meta memory changes nothing.
  EXPECT_EQ(ReturnMem(&msgs_[0]), -1);
  EXPECT_EQ(lines_.Count("The first iov of message is not META_RX."), 1);
  EXPECT_EQ(w.stat_rx_done.load(), 0u);

  BufVectorT msg;
  iovec iov[2];
  ASSERT_TRUE(stub_.Deliver(ch, 0, 100, &msg, iov));
  EXPECT_EQ(ReturnMem(&msg), 0);
  // One return is counted in three places: for the worker, for its domain, and for the endpoint
  // that received the message.
  EXPECT_EQ(w.stat_rx_done.load(), 1u);
  EXPECT_EQ(w.domain_stat[0].returned.load(), 1u);
  EXPECT_EQ(Ep()->stats[0][0].returned.load(), 1u);
  // A second return ends the process instead of giving an error code. The check matches what the
  // child writes to standard error, so standard output is pointed there and the log is switched to
  // a handler that prints.
  EXPECT_DEATH(
      {
        SetNetLogHandler(&NetLogHandlerStdOut);
        ::dup2(2, 1);
        ReturnMem(&msg);
      },
      "a message was returned twice");
}

}  // namespace
}  // namespace zelbo::tolm::network::transport
