/*
 * Runs the process-wide start and stop against a fake transport and checks what reaches QxInit,
 * what a successful start sets up and what a failed one takes down again. Most option handling is
 * covered by one table of edits to SmallNetOptions; separate tests cover retry after failure,
 * repeated starts, clearing and concurrent starts. The fake writes into a FakeTransportRecord that
 * outlives it, so calls can still be examined after the transport is destroyed. The pool, the
 * interfaces and g_net_option are real global state, so a start must be cleared before the next
 * one can take effect.
 */
#include "network/network.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "network/mempool/proxy_pool.h"
#include "network/protocol/env.h"
#include "network/testing/fake_network_start.h"
#include "network/transport/transport.h"

namespace zelbo::tolm::network {
namespace {

using test::FakeInit;
using test::FakeOp;
using test::FakeTransport;
using test::FakeTransportRecord;
using test::NetStartFixture;
using test::SmallNetOptions;

TEST(SubQueueId, OnePerThreadStableWithinTheThread) {
  const uint32_t mine = GetTlsSubQueueId();
  EXPECT_EQ(GetTlsSubQueueId(), mine);

  constexpr int kThreads = 8;
  std::vector<uint32_t> first(kThreads), second(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // `i` is captured by value because the loop changes it. Each thread writes only its own
    // elements, so the vectors need no lock.
    threads.emplace_back([&, i] {
      first[i] = GetTlsSubQueueId();
      second[i] = GetTlsSubQueueId();
    });
  }
  for (auto& t : threads) t.join();

  // Starts with this thread's id, so 8 threads with distinct ids make a set of 9; any shared id
  // would make it smaller.
  std::set<uint32_t> ids{mine};
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(first[i], second[i]);
    ids.insert(first[i]);
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads + 1)) << "ids are drawn once per thread, never shared";

  // A directly acquired id belongs to no thread: the next thread gets the one after.
  const uint32_t taken = AcquireSubQueueId();
  uint32_t next = 0;
  std::thread([&] { next = GetTlsSubQueueId(); }).join();
  // Holds only because no other thread draws an id between the two calls; the earlier threads are
  // all joined.
  EXPECT_EQ(next, taken + 1);
}

// Returns the address in network byte order, the same form the start copies into the record, so
// the two compare without swapping. Text that does not parse would give 0.
uint32_t Ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

// Copies the bytes out of the slot, whatever its element type or alignment.
uint32_t Slot(const transport::InitOptions& o, int i) {
  uint32_t v = 0;
  std::memcpy(&v, o.ip_addr[i], sizeof(v));
  return v;
}

// Written as a number rather than built from the transport's flags, so a flag that changes its
// value shows up as a failure.
constexpr uint32_t kBase = 0x180E33;
constexpr uint32_t kCross = 0x200000;
// Each is 1 shifted by the matching transport number, so a combined type is their OR: kXrc |
// kPosix is 10.
constexpr uint8_t kRc = 1, kXrc = 2, kKovu = 4, kPosix = 8;

// One row of the table: an edit to otherwise valid options and the expected outcome. The fields
// after reaches_transport are compared only when QxInit was called, and proxy_size only when the
// start succeeded; other rows fill them with zeros.
struct StartCase {
  const char* name;
  std::function<void(InitNetOption*)> edit;
  int code;                      // GlobalInit's result
  // Not the same as success: a start that the transport itself refuses has true here and a nonzero
  // code.
  bool reaches_transport;        // QxInit was called
  uint32_t mask;                 // when it was
  uint8_t transport_bits;        // when it was
  int64_t proxy_size;            // when started
  std::vector<const char*> ips;  // the address slots, when it was
};

class NetGlobalInit : public NetStartFixture {};

TEST_F(NetGlobalInit, OptionTable) {
  const std::string seventeen = [] {
    std::string s;
    for (int i = 0; i < 17; ++i) s += (i ? "," : "") + std::string("10.0.0.") + std::to_string(i + 1);
    return s;
  }();
  // The three memory options differ, so the pool size shows which one was used: 64 KiB from
  // tcp_mem, 1 MiB from xrc_mem and 3 MiB from rc_mem.
  const StartCase cases[] = {
      {"kernel tcp, cross communication",
       [](InitNetOption*) {},
       0,
       true,
       kBase | kCross,
       kPosix,
       64 << 10,
       {"127.0.0.1"}},
      {"no cross communication",
       [](InitNetOption* o) { o->enable_tcp_cross_comm = false; },
       0,
       true,
       kBase,
       kPosix,
       64 << 10,
       {"127.0.0.1"}},
      {"registration table size",
       [](InitNetOption* o) { o->max_mr_num = 300; },
       0,
       true,
       kBase | kCross | 0x100,
       kPosix,
       64 << 10,
       {"127.0.0.1"}},
      {"three addresses, both separators",
       [](InitNetOption* o) { o->data_network_addr = "10.0.0.1;10.0.0.2,10.0.0.3"; },
       0,
       true,
       kBase | kCross,
       kPosix,
       64 << 10,
       {"10.0.0.1", "10.0.0.2", "10.0.0.3"}},
      {"no address", [](InitNetOption* o) { o->data_network_addr = ""; }, -11810, false, 0, 0, 0, {}},
      {"seventeen addresses", [&](InitNetOption* o) { o->data_network_addr = seventeen; }, -11810, false, 0, 0, 0, {}},
      {"an empty piece",
       [](InitNetOption* o) { o->data_network_addr = "10.0.0.1,,10.0.0.2"; },
       -11810,
       false,
       0,
       0,
       0,
       {}},
      {"an unparsable piece",
       [](InitNetOption* o) { o->data_network_addr = "10.0.0.1;10.0.0.x"; },
       -11810,
       false,
       0,
       0,
       0,
       {}},
      {"checksum method in other letter case",
       [](InitNetOption* o) { o->data_crc_method = "FULL"; },
       -11810,
       false,
       0,
       0,
       0,
       {}},
      {"XRC, high priority: twice the memory",
       [](InitNetOption* o) {
         // The mode is not set, so this also shows that SmallNetOptions defaults to XRC. The 1 MiB
         // for that mode is doubled to 2 MiB.
         o->data_network_type = "rdma";
         o->enable_high_priority_channel = true;
       },
       0,
       true,
       kBase | kCross,
       kXrc,
       2 << 20,
       {"127.0.0.1"}},
      {"rc",
       [](InitNetOption* o) {
         // Upper case is accepted for the network type, in contrast to the checksum method above.
         o->data_network_type = "RDMA";
         o->rdma_transport_mode = "rc";
       },
       0,
       true,
       kBase | kCross,
       kRc,
       3 << 20,
       {"127.0.0.1"}},
      {"rdma and kernel tcp: sized for rdma",
       [](InitNetOption* o) { o->data_network_type = "rdma,kernel-tcp"; },
       0,
       true,
       kBase | kCross,
       kXrc | kPosix,
       1 << 20,
       {"127.0.0.1"}},
      {"user-space tcp",
       [](InitNetOption* o) { o->data_network_type = "kovu-dpdk"; },
       0,
       true,
       kBase | kCross,
       kKovu,
       64 << 10,
       {"127.0.0.1"}},
      {"unknown rdma mode",
       [](InitNetOption* o) {
         // Refused by GetMem while sizing, before the pool or the transport is touched, so the
         // same check in InitTransport is not the one that answers.
         o->data_network_type = "rdma";
         o->rdma_transport_mode = "ud";
       },
       -11805,
       false,
       0,
       0,
       0,
       {}},
      {"rdma without rc memory",
       [](InitNetOption* o) {
         // The mode here is XRC, yet a zero rc_mem is refused, since GetMem requires both sizes.
         o->data_network_type = "rdma";
         o->rc_mem = 0;
       },
       -11810,
       false,
       0,
       0,
       0,
       {}},
      {"no known type", [](InitNetOption* o) { o->data_network_type = "infiniband"; }, -11805, false, 0, 0, 0, {}},
      // Refused as the RDMA sizes are: returned as it stood, -1 read as
      // "Operation not permitted" at the start.
      {"negative tcp memory", [](InitNetOption* o) { o->tcp_mem = -5; }, -11810, false, 0, 0, 0, {}},
      {"tcp memory of -1", [](InitNetOption* o) { o->tcp_mem = -1; }, -11810, false, 0, 0, 0, {}},
      {"no domain", [](InitNetOption* o) { o->domains.clear(); }, -11810, false, 0, 0, 0, {}},
      {"five domains",
       [](InitNetOption* o) {
         // The values themselves are ordinary; only the count exceeds the transport's limit.
         o->domains.resize(5, {1, 0, 0, 8});
       },
       -11810,
       false,
       0,
       0,
       0,
       {}},
      {"more workers than the transport takes",
       [](InitNetOption* o) { o->max_io_worker_num = 33; },
       -11821,
       true,
       kBase | kCross,
       kPosix,
       0,
       {"127.0.0.1"}},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for every row, declared before the fake that writes to it, so counts such as
    // Exits() start from zero.
    FakeTransportRecord record;
    InstallFakeTransport(&record);
    InitNetOption options = SmallNetOptions();
    c.edit(&options);
    const common::Error err = GlobalInit(options);
    EXPECT_EQ(err.Code(), c.code) << err;
    EXPECT_EQ(IsGlobalInited(), c.code == 0);
    const std::vector<FakeInit> inits = record.Inits();
    // Has to be an ASSERT, because the block below reads inits[0].
    ASSERT_EQ(inits.size(), c.reaches_transport ? 1u : 0u);
    if (c.reaches_transport) {
      const transport::InitOptions& o = inits[0].options;
      EXPECT_EQ(inits[0].mask, c.mask);
      EXPECT_EQ(o.transport, c.transport_bits);
      EXPECT_EQ(o.worker_num, options.max_io_worker_num);
      EXPECT_EQ(o.max_send_sge, 10);
      EXPECT_EQ(o.health_cb, &TransportHealthCallback);
      EXPECT_STREQ(o.cpu, "[]");
      // The start writes max_mr_num only together with its mask bit, so the value is compared only
      // in that row.
      if ((c.mask & 0x100) != 0) {
        EXPECT_EQ(o.max_mr_num, 300);
      }
      ASSERT_EQ(o.ip_addr_num, c.ips.size());
      for (size_t i = 0; i < c.ips.size(); ++i) EXPECT_EQ(Slot(o, static_cast<int>(i)), Ip(c.ips[i])) << i;
      // The two domains come from SmallNetOptions and differ in service type and depth, so a
      // swapped or repeated entry would be noticed.
      ASSERT_EQ(o.domain_num, 2u);
      EXPECT_EQ(o.domain[0].service_type, 2);
      EXPECT_EQ(o.domain[0].fc_enable, 1);
      EXPECT_EQ(o.domain[0].io_depth, 1024u);
      EXPECT_EQ(o.domain[1].service_type, 1);
      EXPECT_EQ(o.domain[1].io_depth, 4096u);
    }
    if (c.code == 0) {
      EXPECT_EQ(mempool::ProxyPool::Get()->size(), c.proxy_size);
      // The proxy pool went to the transport as its own memory, in one call.
      const auto regs = record.Registrations();
      // Guards the indexing below, where the first and last registrations are read.
      ASSERT_EQ(regs.size(), 3u);
      EXPECT_EQ(regs[0].addr, mempool::ProxyPool::Get()->base());
      EXPECT_EQ(regs[2].flags, 0x10);
      EXPECT_EQ(g_net_option.conn_timeout_us, 5000000);
      EXPECT_EQ(g_net_option.max_rndv_sge, 18u);
      EXPECT_EQ(g_env_init, &protocol::ThreadInitialize);
      // Clears within the row: if it stayed started, the next GlobalInit would return success at
      // once without looking at its options.
      GlobalClear();
      EXPECT_EQ(record.Exits(), 1);
    } else {
      // Nothing stays started or allocated.
      EXPECT_EQ(TransportInterface::Get(), nullptr);
      EXPECT_EQ(LoggerInterface::Get(), nullptr);
      EXPECT_FALSE(mempool::ProxyPool::Get()->inited());
      // Every failing row stops before or inside QxInit, so the transport never ran and must not
      // be told to exit.
      EXPECT_EQ(record.Exits(), 0);
    }
    // Holds for both branches: GlobalClear and a failed start each destroy the installed fake
    // exactly once.
    EXPECT_EQ(record.destroyed.load(), 1);
  }
}

TEST_F(NetGlobalInit, SizingAndChecksumSteps) {
  InitNetOption o = SmallNetOptions();
  o.tcp_mem = 0;
  // Zero is below the limit only for RDMA; for TCP just negative sizes are refused.
  EXPECT_EQ(GetMem(o), 0) << "kernel tcp with no memory passes the sizing; the pool decides";
  o.data_crc_method = "full";
  o.io_conn_timeout_s = 7;
  EXPECT_TRUE(SetGlobalOption(o).ok());
  EXPECT_EQ(g_net_option.crc_info.crc_mode, 1);
  EXPECT_EQ(g_net_option.conn_timeout_us, 7000000);
  o.data_crc_method = "Sample";
  o.io_conn_timeout_s = 9;
  // The method is case-sensitive, so "Sample" fails, but the timeout was written before the method
  // was compared.
  EXPECT_EQ(SetGlobalOption(o).Code(), -11810);
  EXPECT_EQ(g_net_option.conn_timeout_us, 9000000) << "the fields before the method keep their new values";
}

TEST_F(NetGlobalInit, FailedTransportStartUndoesAndRetryStarts) {
  FakeTransportRecord first;
  FakeTransport* fake = InstallFakeTransport(&first);
  // Makes QxInit itself fail. The transport's own code is not passed on; GlobalInit reports -11821
  // instead.
  fake->ScriptInit({transport::kQxErrInvalid});
  EXPECT_EQ(GlobalInit(SmallNetOptions()).Code(), -11821);
  EXPECT_FALSE(IsGlobalInited());
  EXPECT_EQ(first.destroyed.load(), 1);
  EXPECT_FALSE(mempool::ProxyPool::Get()->inited());
  EXPECT_EQ(TransportInterface::Get(), nullptr);

  // A refused registration of the transport's memory stops the started transport again.
  FakeTransportRecord second;
  InstallFakeTransport(&second)->RefuseRegistrations(1);
  // This code comes from the pool's RegisterMemory and is returned as it is. By then the transport
  // is running, so one exit is expected.
  EXPECT_EQ(GlobalInit(SmallNetOptions()).Code(), -11809);
  EXPECT_EQ(second.Exits(), 1);
  EXPECT_FALSE(mempool::ProxyPool::Get()->inited());

  // Uses the fixture's own record_, so the single init counted below belongs to this third start
  // alone.
  FakeTransport* third = Start();
  EXPECT_TRUE(IsGlobalInited());
  EXPECT_TRUE(third->started());
  EXPECT_EQ(record_.Inits().size(), 1u);
}

TEST_F(NetGlobalInit, SecondStartIsANoOpAndClearUndoesInOrder) {
  FakeTransport* fake = Start();
  const void* pool = mempool::ProxyPool::Get()->base();
  InitNetOption other = SmallNetOptions();
  other.io_conn_timeout_s = 1;
  // A method that would fail with -11810 if it were examined; success therefore proves that the
  // second call returns before reading its options.
  other.data_crc_method = "bogus";
  EXPECT_TRUE(GlobalInit(other).ok());
  EXPECT_EQ(fake->calls(FakeOp::kQxInit), 1);
  // Still the 5 seconds of the first start, not the 1 second just passed.
  EXPECT_EQ(g_net_option.conn_timeout_us, 5000000);
  EXPECT_EQ(mempool::ProxyPool::Get()->base(), pool);

  GlobalClear();
  EXPECT_FALSE(IsGlobalInited());
  EXPECT_EQ(record_.Exits(), 1);
  // The pool was unregistered exactly once, as id 0, and the loop below checks that no other
  // registration was left behind.
  EXPECT_EQ(record_.mems_unregistered, std::vector<int>{0});
  for (const auto& r : record_.Registrations()) EXPECT_TRUE(r.dropped) << r.id;
  EXPECT_EQ(record_.destroyed.load(), 1);
  EXPECT_FALSE(mempool::ProxyPool::Get()->inited());
  EXPECT_EQ(TransportInterface::Get(), nullptr);
  EXPECT_EQ(BufInterface::Get(), nullptr);
  // The buffer environment's hooks stay.
  EXPECT_EQ(g_env_poll, &protocol::ThreadPoll);
  GlobalClear();  // not started: only logged
}

TEST_F(NetGlobalInit, ConcurrentStartsStartOnce) {
  FakeTransport* fake = InstallFakeTransport(&record_);
  std::vector<std::thread> starters;
  // Filled with -1 so that a thread that never stored its result cannot pass for a success.
  std::vector<int> codes(4, -1);
  for (int i = 0; i < 4; ++i) {
    starters.emplace_back([&, i] { codes[i] = GlobalInit(SmallNetOptions()).Code(); });
  }
  for (auto& t : starters) t.join();
  EXPECT_EQ(codes, std::vector<int>(4, 0));
  // The threads that lose the race wait on the mutex and return success at the second check, so
  // the transport is started and the pool registered only once.
  EXPECT_EQ(fake->calls(FakeOp::kQxInit), 1);
  EXPECT_EQ(fake->calls(FakeOp::kRegisterMems), 1);
}

}  // namespace
}  // namespace zelbo::tolm::network
