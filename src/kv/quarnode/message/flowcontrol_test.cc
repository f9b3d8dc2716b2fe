#include "kv/quarnode/message/flowcontrol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/published_conf.h"

namespace zelbo::tolm::kv::qn::message::flowcontrol {
namespace {

using test::PublishConf;

// The clock IsControl reads; starts well past 0 so that a thread's first
// call always sums the totals.
std::atomic<uint64_t> g_now_ns{1000000000ULL};
uint64_t FakeNow() { return g_now_ns.load(); }
void AdvanceUs(uint64_t us) { g_now_ns += us * 1000; }

// Each case's threads are new ones: their flow-control state and their
// snapshot of the configuration start fresh.
void OnThread(const std::function<void()>& fn) { std::thread(fn).join(); }

class FlowControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GlobalInit(0);
    GlobalInit(4);
    SetClockForTest(&FakeNow);
  }
  void TearDown() override {
    SetClockForTest(nullptr);
    GlobalInit(0);
    PublishConf({});
  }
  // The fake clock moved on by `us` and the worker's next poll begun.
  static void Cycle(uint64_t us) {
    AdvanceUs(us);
    BeginPoll(false, true);
  }
};

// Charges `n` requests of `bytes` each on the calling thread's entry.
void Charge(int n, uint32_t bytes) {
  for (int i = 0; i < n; ++i) AddThreadIO(bytes);
}

TEST_F(FlowControlTest, ThreadLimitsHoldFromTheLimitOn) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> keys;
    int requests;
    uint32_t bytes;
    bool control;
  };
  const Case cases[] = {
      {"255 requests, defaults", {}, 255, 1, false},
      {"256 requests, defaults", {}, 256, 1, true},
      {"one byte under 16 MiB", {}, 1, 16777215, false},
      {"16 MiB", {}, 1, 16777216, true},
      {"io limit 0 is off", {{"qn_fc_thread_inflight_io", "0"}}, 1000, 1, false},
      {"mem limit -1 is off", {{"qn_fc_thread_inflight_mem", "-1"}}, 1, 16777216, false},
      {"all four off",
       {{"qn_fc_thread_inflight_io", "0"},
        {"qn_fc_thread_inflight_mem", "0"},
        {"qn_fc_inflight_io", "0"},
        {"qn_fc_inflight_mem", "-5"}},
       5000,
       1 << 20,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PublishConf(c.keys);
    OnThread([&] {
      ThreadInit(1);
      Charge(c.requests, c.bytes);
      EXPECT_EQ(IsControl(), c.control);
      // The thread's own check is never cached: released, it passes at once.
      for (int i = 0; i < c.requests; ++i) SubThreadIO(c.bytes);
      EXPECT_FALSE(IsControl());
      EXPECT_EQ(GetThreadInflightIo(), 0);
      EXPECT_EQ(GetThreadInflightMem(), 0);
    });
  }
}

TEST_F(FlowControlTest, TheGlobalAnswerHoldsForThreeMillisecondsAfterAYes) {
  PublishConf({{"qn_fc_thread_inflight_io", "0"}, {"qn_fc_thread_inflight_mem", "0"}, {"qn_fc_inflight_io", "4"}});
  // Worker 0 holds 4 requests; worker 1 only asks.
  OnThread([] {
    ThreadInit(0);
    Charge(4, 4096);
  });
  OnThread([] {
    ThreadInit(1);
    EXPECT_TRUE(IsControl()) << "the first call sums the totals";
    OnThread([] {
      ThreadInit(0);
      SubThreadIO(4096);
    });
    EXPECT_EQ(GetTotalInflight(), 3);
    AdvanceUs(3000);
    EXPECT_TRUE(IsControl()) << "3000 us after the yes: still held";
    AdvanceUs(1);
    EXPECT_FALSE(IsControl()) << "past 3000 us the totals are below the limit";
    // Back at the limit: a no is kept for 1000 us.
    OnThread([] {
      ThreadInit(0);
      AddThreadIO(4096);
    });
    AdvanceUs(1000);
    EXPECT_FALSE(IsControl());
    AdvanceUs(1);
    EXPECT_TRUE(IsControl());
  });
  OnThread([] {
    ThreadInit(0);
    for (int i = 0; i < 4; ++i) SubThreadIO(4096);
  });
  EXPECT_EQ(GetTotalInflight(), 0);
  EXPECT_EQ(GetTotalInflightMem(), 0);
}

TEST_F(FlowControlTest, TheGlobalMemoryLimit) {
  PublishConf({{"qn_fc_thread_inflight_mem", "0"}, {"qn_fc_inflight_mem", "1000"}});
  OnThread([] {
    ThreadInit(2);
    AddThreadIO(999);
  });
  OnThread([] {
    ThreadInit(3);
    EXPECT_FALSE(IsControl());
    AddThreadIO(1);
    AdvanceUs(1001);
    test::LogCapture capture;
    EXPECT_TRUE(IsControl());
    EXPECT_TRUE(capture.Take().find("flow control: inflight bytes >= config (1000 >= 1000).") != std::string::npos);
    SubThreadIO(1);
  });
  OnThread([] {
    ThreadInit(2);
    SubThreadIO(999);
  });
}

// A request received on one worker and completed on another: each entry
// moves, only the sum is exact. Threads without a valid entry change
// nothing and read 0.
TEST_F(FlowControlTest, EntriesAndThreadsWithoutOne) {
  OnThread([] {
    ThreadInit(0);
    AddThreadIO(4096);
    EXPECT_EQ(GetThreadInflightIo(), 1);
    EXPECT_EQ(GetThreadInflightMem(), 4096);
  });
  OnThread([] {
    ThreadInit(1);
    SubThreadIO(4096);
    EXPECT_EQ(GetThreadInflightIo(), -1);
    EXPECT_EQ(GetThreadInflightMem(), -4096);
  });
  EXPECT_EQ(GetTotalInflight(), 0);
  EXPECT_EQ(GetTotalInflightMem(), 0);
  for (const int index : {-1, 4, 7}) {
    SCOPED_TRACE(index);
    OnThread([index] {
      if (index >= 0) ThreadInit(static_cast<uint32_t>(index));
      AddThreadIO(4096);
      EXPECT_EQ(GetThreadInflightIo(), 0);
      EXPECT_EQ(GetThreadInflightMem(), 0);
      SubThreadIO(1);
      SubThreadIO(1);
    });
    EXPECT_EQ(GetTotalInflight(), 0);
    EXPECT_EQ(GetTotalInflightMem(), 0);
  }
  // Such a thread is still held back by the totals.
  PublishConf({{"qn_fc_inflight_io", "1"}});
  OnThread([] {
    ThreadInit(0);
    AddThreadIO(0);
  });
  OnThread([] { EXPECT_TRUE(IsControl()); });
  OnThread([] {
    ThreadInit(0);
    SubThreadIO(0);
  });
  // Growing keeps what the entries hold; new entries start at 0.
  OnThread([] {
    ThreadInit(3);
    AddThreadIO(10);
  });
  GlobalInit(8);
  EXPECT_EQ(GetTotalInflight(), 1);
  OnThread([] {
    ThreadInit(7);
    EXPECT_EQ(GetThreadInflightIo(), 0);
    ThreadInit(3);
    SubThreadIO(10);
  });
  EXPECT_EQ(GetTotalInflight(), 0);
  // Through its peer, a request that completes on another worker is
  // released from the entry it was charged to: each worker's own count
  // stays what it holds.
  GlobalInit(0);
  GlobalInit(2);
  PeerRef peer;
  OnThread([&] {
    ThreadInit(0);
    peer = AddPeerIO(5, 4096);
  });
  OnThread([&] {
    ThreadInit(1);
    SubPeerIO(peer, 4096);
    EXPECT_EQ(GetThreadInflightIo(), 0);
    EXPECT_EQ(GetThreadInflightMem(), 0);
  });
  OnThread([] {
    ThreadInit(0);
    EXPECT_EQ(GetThreadInflightIo(), 0);
    EXPECT_EQ(GetThreadInflightMem(), 0);
  });
}

TEST(FlowControlShares, ShareLevelSplitsTheLimitMaxMin) {
  constexpr int64_t M = 1 << 20;
  struct Case {
    const char* name;
    std::vector<int64_t> loads;
    int64_t limit;
    int64_t level;
  };
  const Case cases[] = {
      {"no peer", {}, 16 * M, kNoShare},
      {"under the limit", {10 * M, 5 * M}, 16 * M, kNoShare},
      {"one peer at the limit", {16 * M}, 16 * M, 16 * M},
      {"one peer above it", {20 * M}, 16 * M, 16 * M},
      {"a small peer keeps its load, the large one gets the rest", {16 * M, 64 << 10}, 16 * M, 16 * M - (64 << 10)},
      {"equal loads", {4 * M, 4 * M, 4 * M, 4 * M}, 16 * M, 4 * M},
      {"two light peers, one heavy", {12 * M, 2 * M, 2 * M}, 16 * M, 12 * M},
      {"two heavy peers split what the light one leaves", {8 * M, 8 * M, 1 * M}, 16 * M, 15 * M / 2},
      {"requests", {250, 6}, 256, 250},
      {"never 0: a peer without load stays below", {0, 5}, 1, 1},
      {"limit off", {20 * M}, 0, kNoShare},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShareLevel(c.loads, c.limit), c.level) << c.name;
  }
}

// Peers by connection number and what each has in flight on the worker:
// which of them the gate lets through once the worker is at its limits.
TEST_F(FlowControlTest, AtTheLimitsPeersBelowTheirSharesGoOn) {
  constexpr uint32_t M = 1 << 20;
  struct Peer {
    uint64_t conn;
    int requests;
    uint32_t bytes;
  };
  struct Case {
    const char* name;
    std::map<std::string, std::string> keys;
    std::vector<Peer> peers;
    bool polls;             // BeginPoll's answer under control
    std::set<uint64_t> go;  // connections let through (7 has nothing in flight)
  };
  const std::map<std::string, std::string> no_lanes = {{"qn_fc_small_io_bytes", "0"}};
  auto with = [&](std::map<std::string, std::string> keys) {
    keys.insert(no_lanes.begin(), no_lanes.end());
    return keys;
  };
  const Case cases[] = {
      {"one peer at the limit waits, a new one goes", no_lanes, {{1, 16, M}}, true, {7}},
      {"three large peers fill the limit, the small one goes",
       no_lanes,
       {{1, 6, M}, {2, 5, M}, {3, 5, M}, {4, 4, 4096}},
       true,
       {2, 3, 4, 7}},
      {"equal loads at the limit all wait", no_lanes, {{1, 4, M}, {2, 4, M}, {3, 4, M}, {4, 4, M}}, true, {7}},
      {"the request limit is shared too", no_lanes, {{1, 250, 4096}, {2, 6, 4096}}, true, {2, 7}},
      {"without sharing nothing is polled nor read",
       with({{"qn_fc_peer_share", "false"}}),
       {{1, 16, M}, {2, 1, 4096}},
       false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PublishConf(c.keys);
    OnThread([&] {
      ThreadInit(0);
      EXPECT_TRUE(BeginPoll(false, true));
      std::vector<std::pair<PeerRef, uint32_t>> held;
      for (const Peer& p : c.peers) {
        for (int i = 0; i < p.requests; ++i) held.emplace_back(AddPeerIO(p.conn, p.bytes), p.bytes);
      }
      ASSERT_TRUE(IsControl());
      EXPECT_EQ(BeginPoll(true, true), c.polls);
      EXPECT_FALSE(BeginPoll(true, false)) << "a transport that cannot hold a peer back polls nothing";
      EXPECT_EQ(BeginPoll(true, true), c.polls);
      std::set<uint64_t> go;
      for (const uint64_t conn : {1, 2, 3, 4, 7}) {
        if (PeerGate(nullptr, conn, 0, false, 0, 0)) go.insert(conn);
      }
      std::set<uint64_t> want = c.go;
      for (const uint64_t conn : {1, 2, 3, 4}) {
        if (c.polls && std::none_of(c.peers.begin(), c.peers.end(), [&](const Peer& p) { return p.conn == conn; })) {
          want.insert(conn);  // nothing in flight: below any share
        }
      }
      EXPECT_EQ(go, want);
      for (auto& [peer, bytes] : held) SubPeerIO(peer, bytes);
      EXPECT_EQ(GetThreadInflightIo(), 0);
      EXPECT_EQ(GetThreadInflightMem(), 0);
      EXPECT_FALSE(IsControl());
      EXPECT_TRUE(BeginPoll(false, true));
      for (const uint64_t conn : {1, 2, 3, 4, 7}) EXPECT_TRUE(PeerGate(nullptr, conn, M, true, 0, 0)) << conn;
    });
  }
}

// Frames the transport holds (read, not delivered yet) count as the
// worker's: it reads none beyond its limit, nor beyond the totals' limit
// over all workers; under shared control a peer's own count as its load.
// Delivering them is never held back by them.
TEST_F(FlowControlTest, ReceivedFramesCountAgainstTheLimits) {
  constexpr uint32_t M = 1 << 20;
  PublishConf({{"qn_fc_small_io_bytes", "0"},
               {"qn_fc_thread_inflight_mem", std::to_string(8 * M)},
               {"qn_fc_inflight_mem", std::to_string(12 * M)}});
  OnThread([] {
    ThreadInit(0);
    std::vector<PeerRef> refs;
    for (int i = 0; i < 3; ++i) refs.push_back(AddPeerIO(1, M));
    ASSERT_TRUE(BeginPoll(IsControl(), true));
    EXPECT_TRUE(PeerGate(nullptr, 1, 0, false, 4 * M, 4 * M)) << "3 charged and 4 received";
    EXPECT_FALSE(PeerGate(nullptr, 1, 0, false, 4 * M, 5 * M)) << "3 and 5: the limit";
    EXPECT_FALSE(PeerGate(nullptr, 2, 0, false, 0, 5 * M)) << "for every peer";
    EXPECT_EQ(GetThreadReceivedMem(), 5 * M);
    // Full of received frames at the next poll, the limit is shared for
    // reads: peer 1 (3 charged, 5 received) at its share, a peer without
    // any still reads.
    ASSERT_TRUE(BeginPoll(IsControl(), true));
    EXPECT_FALSE(PeerGate(nullptr, 1, 0, false, 5 * M, 5 * M));
    EXPECT_TRUE(PeerGate(nullptr, 2, 0, false, 0, 5 * M));
    EXPECT_TRUE(PeerGate(nullptr, 1, M, true, 4 * M, 5 * M)) << "a delivery goes";
    EXPECT_EQ(GetThreadReceivedMem(), 4 * M);
    EXPECT_FALSE(IsControl()) << "received frames are not requests taken";
    // Another worker's received frames fill the totals.
    OnThread([] {
      ThreadInit(1);
      SetThreadReceived(5 * M);
    });
    AdvanceUs(2000);
    ASSERT_TRUE(BeginPoll(IsControl(), true));
    EXPECT_FALSE(PeerGate(nullptr, 2, 0, false, 0, 0)) << "3 + 4 + 5 MiB of 12";
    SetThreadReceived(0);
    OnThread([] {
      ThreadInit(1);
      SetThreadReceived(0);
    });
    // At the limit, shared: a peer's received frames count as its load.
    for (int i = 0; i < 5; ++i) refs.push_back(AddPeerIO(1, M));
    refs.push_back(AddPeerIO(2, M));
    AdvanceUs(2000);
    ASSERT_TRUE(IsControl());
    ASSERT_TRUE(BeginPoll(true, true));
    // Loads of 8 and 1 MiB: the share is 7.
    EXPECT_TRUE(PeerGate(nullptr, 2, 0, false, 5 * M, 5 * M)) << "1 MiB charged and 5 received";
    EXPECT_FALSE(PeerGate(nullptr, 2, 0, false, 6 * M, 6 * M)) << "and 6 received";
    EXPECT_TRUE(PeerGate(nullptr, 2, M, true, 6 * M, 6 * M)) << "its first one is delivered";
    for (const PeerRef& p : refs) SubPeerIO(p, M);
    EXPECT_EQ(GetThreadInflightMem(), 0);
  });
}

// What the gate lets through in one poll counts against the peer before
// the dispatcher charges it; the charge takes its place.
TEST_F(FlowControlTest, APollCountsWhatItLetThrough) {
  constexpr uint32_t M = 1 << 20;
  PublishConf({{"qn_fc_small_io_bytes", "0"}});
  OnThread([] {
    ThreadInit(0);
    std::vector<PeerRef> refs;
    for (int i = 0; i < 10; ++i) refs.push_back(AddPeerIO(1, M));
    for (int i = 0; i < 5; ++i) refs.push_back(AddPeerIO(2, M));
    refs.push_back(AddPeerIO(3, M));
    // Loads 10, 5 and 1 MiB: the share is 10 MiB.
    ASSERT_TRUE(BeginPoll(IsControl(), true));
    EXPECT_FALSE(PeerGate(nullptr, 1, M, true, 0, 0));
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(PeerGate(nullptr, 2, M, true, 0, 0)) << i;
    EXPECT_FALSE(PeerGate(nullptr, 2, M, true, 0, 0)) << "5 MiB and 5 let through reach the share";
    // Two of them charged, two dropped before the dispatcher.
    refs.push_back(AddPeerIO(2, M));
    refs.push_back(AddPeerIO(2, M));
    EXPECT_FALSE(PeerGate(nullptr, 2, M, false, 0, 0));
    ASSERT_TRUE(BeginPoll(IsControl(), true));
    EXPECT_TRUE(PeerGate(nullptr, 2, M, true, 0, 0)) << "7 MiB at the next poll";
    for (const PeerRef& p : refs) SubPeerIO(p, M);
    EXPECT_EQ(GetThreadInflightMem(), 0);
  });
}

// Beside small requests a busy worker takes large ones one at a time, each
// followed by a wait as long as it took; 20 ms after the last small one, or
// on a worker that waits more than it computes, any number.
TEST_F(FlowControlTest, BesideSmallRequestsABusyWorkerTakesLargeOnesInTurns) {
  constexpr uint32_t M = 1 << 20;
  // One poll `us` after the last: a cycle of 20 us or more did work.
  PublishConf({});
  OnThread([&] {
    ThreadInit(0);
    BeginPoll(false, true);
    std::vector<PeerRef> large;
    for (int i = 0; i < 3; ++i) large.push_back(AddPeerIO(1, M));
    PeerRef small = AddPeerIO(2, 4096);
    Cycle(1);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(PeerGate(nullptr, 1, M, true, 0, 0)) << "the worker is not busy yet";
    Cycle(5000);  // a busy window
    EXPECT_FALSE(PeerGate(nullptr, 1, M, true, 0, 0)) << "large ones in flight";
    EXPECT_FALSE(PeerGate(nullptr, 1, 0, false, 0, 0)) << "nor is its next frame read";
    EXPECT_TRUE(PeerGate(nullptr, 2, 4096, true, 0, 0));
    EXPECT_FALSE(PeerGate(nullptr, 9, M, true, 0, 0)) << "a new peer's large message waits too";
    EXPECT_TRUE(PeerGate(nullptr, 9, 4096, true, 0, 0)) << "its small one goes";
    // The large lane was busy 5001 us: large ones wait as long.
    for (const PeerRef& p : large) SubPeerIO(p, M);
    large.clear();
    Cycle(2000);
    EXPECT_FALSE(PeerGate(nullptr, 1, M, true, 0, 0));
    Cycle(3001);
    EXPECT_TRUE(PeerGate(nullptr, 1, M, true, 0, 0));
    EXPECT_FALSE(PeerGate(nullptr, 1, M, true, 0, 0)) << "one at a time";
    large.push_back(AddPeerIO(1, M));
    Cycle(100);
    EXPECT_FALSE(PeerGate(nullptr, 1, M, true, 0, 0)) << "one at a time";
    // A turn of 50 ms is followed by a wait of 10 ms at most.
    Cycle(50000);
    SubPeerIO(large.back(), M);
    large.clear();
    Cycle(9999);
    EXPECT_FALSE(PeerGate(nullptr, 1, M, true, 0, 0));
    Cycle(1);
    EXPECT_TRUE(PeerGate(nullptr, 1, M, true, 0, 0));
    large.push_back(AddPeerIO(1, M));
    // No small request in flight: still one at a time, but no wait.
    SubPeerIO(small, 4096);
    Cycle(100);
    EXPECT_FALSE(PeerGate(nullptr, 1, M, true, 0, 0));
    SubPeerIO(large.back(), M);
    large.clear();
    Cycle(100);
    EXPECT_TRUE(PeerGate(nullptr, 1, M, true, 0, 0));
    EXPECT_FALSE(PeerGate(nullptr, 1, M, true, 0, 0));
    // Nor is a large one read (or its data pulled) while the worker holds
    // the data of one not taken yet.
    Cycle(100);
    EXPECT_FALSE(PeerGate(nullptr, 1, 0, false, M, M)) << "a large one held";
    EXPECT_TRUE(PeerGate(nullptr, 1, 0, false, 0, 4096));
    // 20 ms after the last small one, any number.
    Cycle(20000);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(PeerGate(nullptr, 1, M, true, 0, 0)) << i;
    // A worker whose cycles stay short is not busy: beside small requests
    // large ones go in parallel.
    small = AddPeerIO(2, 4096);
    large.push_back(AddPeerIO(1, M));
    Cycle(100);
    EXPECT_FALSE(PeerGate(nullptr, 1, M, true, 0, 0));
    for (int i = 0; i < 5000; ++i) Cycle(1);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(PeerGate(nullptr, 1, M, true, 0, 0)) << i;
    SubPeerIO(large.back(), M);
    SubPeerIO(small, 4096);
    // Requests up to 64 KiB (the key's default) are small.
    Cycle(5000);
    PeerRef s = AddPeerIO(2, 65536);
    PeerRef l = AddPeerIO(1, 65537);
    Cycle(100);
    EXPECT_FALSE(PeerGate(nullptr, 1, M, true, 0, 0));
    SubPeerIO(s, 65536);
    SubPeerIO(l, 65537);
    EXPECT_EQ(GetThreadInflightIo(), 0);
  });
  // 0 turns the lanes off.
  PublishConf({{"qn_fc_small_io_bytes", "0"}});
  OnThread([&] {
    ThreadInit(0);
    BeginPoll(false, true);
    PeerRef l = AddPeerIO(1, M);
    PeerRef s = AddPeerIO(2, 4096);
    Cycle(5000);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(PeerGate(nullptr, 1, M, true, 0, 0)) << i;
    SubPeerIO(l, M);
    SubPeerIO(s, 4096);
  });
}

// A peer that always has requests in flight still takes a changed
// qn_fc_small_io_bytes at its next request: turned on, its large requests go
// one at a time beside small ones; what was charged before is released under
// the value it was charged with, so that no lane stays taken.
TEST_F(FlowControlTest, ABusyPeerTakesAChangedSmallLimitAtItsNextRequest) {
  constexpr uint32_t M = 1 << 20;
  PublishConf({{"qn_fc_small_io_bytes", "0"}});
  OnThread([&] {
    ThreadInit(0);
    BeginPoll(false, true);
    PeerRef l = AddPeerIO(1, M);
    PeerRef s = AddPeerIO(2, 4096);
    PublishConf({});
    Cycle(1);
    // Each peer's next request before its last is answered.
    PeerRef l2 = AddPeerIO(1, M);
    SubPeerIO(l, M);
    PeerRef s2 = AddPeerIO(2, 4096);
    SubPeerIO(s, 4096);
    Cycle(5000);  // a busy window
    EXPECT_FALSE(PeerGate(nullptr, 1, M, true, 0, 0)) << "a large one in flight beside a small one";
    EXPECT_TRUE(PeerGate(nullptr, 2, 4096, true, 0, 0));
    // Off again while both are charged to the lanes, and on once released.
    PublishConf({{"qn_fc_small_io_bytes", "0"}});
    Cycle(1);
    PeerRef l3 = AddPeerIO(1, M);
    SubPeerIO(l2, M);
    SubPeerIO(s2, 4096);
    EXPECT_TRUE(PeerGate(nullptr, 1, M, true, 0, 0));
    SubPeerIO(l3, M);
    PublishConf({});
    Cycle(20000);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(PeerGate(nullptr, 1, M, true, 0, 0)) << "no lane left taken, " << i;
    EXPECT_EQ(GetThreadInflightIo(), 0);
    EXPECT_EQ(GetThreadInflightMem(), 0);
  });
}

// Large requests of a transport the gate cannot hold (RDMA) take no turn
// of the large lane: beside any number of them a gated peer's large frame
// is read and delivered, gated large ones still go one at a time, and small
// requests of either kind keep the turns and the waits after them.
TEST_F(FlowControlTest, LargeRequestsTheGateCannotHoldTakeNoTurn) {
  constexpr uint32_t M = 1 << 20;
  // The lanes alone: 32 MiB in flight on the worker would hold it at its
  // limit too.
  PublishConf({{"qn_fc_thread_inflight_mem", "0"}});
  OnThread([&] {
    ThreadInit(0);
    BeginPoll(false, true);
    SubPeerIO(AddPeerIO(1, M, true), M, true);  // peer 1 is a large one
    std::vector<PeerRef> ungated;
    for (int i = 0; i < 32; ++i) ungated.push_back(AddPeerIO(5, M, false));
    PeerRef small = AddPeerIO(2, 4096, true);
    PeerRef ungated_small = AddPeerIO(6, 4096, false);
    Cycle(5000);  // a busy window
    EXPECT_TRUE(PeerGate(nullptr, 1, 0, false, 0, 0)) << "a gated peer's large frame is read";
    EXPECT_TRUE(PeerGate(nullptr, 1, M, true, 0, 0)) << "and delivered";
    PeerRef gated = AddPeerIO(1, M, true);
    Cycle(100);
    EXPECT_FALSE(PeerGate(nullptr, 1, M, true, 0, 0)) << "gated large ones one at a time";
    EXPECT_FALSE(PeerGate(nullptr, 3, M, true, 0, 0)) << "of any gated peer";
    EXPECT_TRUE(PeerGate(nullptr, 3, 4096, true, 0, 0)) << "small ones go";
    // An ungated small one alone keeps the lanes: the gated turn of 100 us
    // is followed by a wait as long.
    SubPeerIO(small, 4096, true);
    SubPeerIO(gated, M, true);
    Cycle(50);
    EXPECT_FALSE(PeerGate(nullptr, 1, M, true, 0, 0));
    Cycle(51);
    EXPECT_TRUE(PeerGate(nullptr, 1, M, true, 0, 0));
    // The ungated large ones' release sets no wait either.
    gated = AddPeerIO(1, M, true);
    Cycle(100);
    SubPeerIO(gated, M, true);
    Cycle(101);
    for (const PeerRef& p : ungated) SubPeerIO(p, M, false);
    ungated.clear();
    Cycle(1);
    EXPECT_TRUE(PeerGate(nullptr, 1, M, true, 0, 0));
    SubPeerIO(ungated_small, 4096, false);
    EXPECT_EQ(GetThreadInflightIo(), 0);
    EXPECT_EQ(GetThreadInflightMem(), 0);
  });
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::message::flowcontrol
