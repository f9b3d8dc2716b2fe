#include "kv/quarnode/service/bytes_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "common/testing/wait_until.h"

namespace zelbo::tolm::kv::qn::service {
namespace {

using HoldPtr = std::shared_ptr<BytesGate::Hold>;

// A large writer's queue past the bound, then one small call of another
// peer: it goes in once at most one more large call went, not after them all.
TEST(BytesGateTest, APeersSmallCallGoesInBeforeALargePeersQueueDrains) {
  constexpr uint64_t kA = 1, kB = 2;
  constexpr size_t kLarge = 16;
  auto gate = BytesGate::Make(4 << 20);
  std::vector<HoldPtr> a(kLarge);
  std::vector<size_t> a_started;
  for (size_t i = 0; i < kLarge; ++i) {
    gate->Enter(kA, 1 << 20, [&, i](HoldPtr h) {
      a_started.push_back(i);
      a[i] = std::move(h);
    });
  }
  ASSERT_EQ(a_started.size(), 4u);
  HoldPtr b;
  EXPECT_FALSE(gate->Enter(kB, 4096, [&](HoldPtr h) { b = std::move(h); }));
  size_t left = 0;
  while (b == nullptr && left < kLarge) a[a_started[left++]].reset();
  EXPECT_NE(b, nullptr);
  EXPECT_LE(left, 2u) << "the small call waited for " << left << " large ones to leave";
  b.reset();
  while (left < a_started.size()) a[a_started[left++]].reset();
  std::vector<size_t> in_order(kLarge);
  for (size_t i = 0; i < kLarge; ++i) in_order[i] = i;
  EXPECT_EQ(a_started, in_order) << "one peer's calls go in the order they came";
  EXPECT_EQ(gate->held(), 0u);
  EXPECT_EQ(gate->waiting(), 0u);
}

// Calls entered in order, some kept by their start; then the oldest kept
// hold goes, one at a time, until none is left: the order they started, the
// bound and the bytes given back.
TEST(BytesGateTest, WaitingPeersTakeTurnsWithinTheBound) {
  struct Call {
    uint64_t peer;
    uint64_t bytes;
    bool drops = false;  // its start drops the hold at once
  };
  struct Case {
    const char* name;
    uint64_t bound;
    std::vector<Call> calls;
    size_t started_at_once;
    std::vector<size_t> order;  // every call, as they started
  };
  const std::vector<Case> cases = {
      {"under and up to the bound", 1000, {{1, 600}, {1, 400}}, 2, {0, 1}},
      {"one peer past it waits until room, in order", 1000, {{1, 600}, {1, 400}, {1, 1}, {1, 300}}, 2, {0, 1, 2, 3}},
      {"one peer's small call waits behind its large one", 1000, {{1, 900}, {1, 500}, {1, 50}}, 1, {0, 1, 2}},
      {"alone, larger than the bound", 1000, {{1, 1500}, {1, 10}}, 1, {0, 1}},
      {"no bound", 0, {{1, uint64_t{1} << 40}, {2, uint64_t{1} << 40}}, 2, {0, 1}},
      {"peers take turns, one call each", 100, {{1, 100}, {1, 100}, {1, 100}, {2, 100}, {2, 100}}, 1, {0, 1, 3, 2, 4}},
      {"a later peer joins the turns at their end",
       100,
       {{1, 100}, {1, 100}, {1, 100}, {2, 100}, {3, 100}},
       1,
       {0, 1, 3, 4, 2}},
      {"the large call whose turn it is goes before smaller ones that would fit",
       1000,
       {{1, 600}, {1, 900}, {2, 300}, {2, 100}},
       1,
       {0, 1, 2, 3}},
      {"a small call waits while another peer's large calls fill the bound",
       1000,
       {{1, 500}, {1, 500}, {1, 500}, {1, 500}, {1, 500}, {2, 10}},
       2,
       {0, 1, 2, 5, 3, 4}},
      {"a waiting start that drops its hold lets the next turn in",
       100,
       {{1, 100}, {2, 100, true}, {3, 100}, {2, 100}},
       1,
       {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    auto gate = BytesGate::Make(c.bound);
    std::vector<HoldPtr> holds(c.calls.size());
    std::vector<size_t> started;
    size_t at_once = 0;
    for (size_t i = 0; i < c.calls.size(); ++i) {
      const Call& call = c.calls[i];
      if (gate->Enter(call.peer, call.bytes, [&, i, drops = call.drops](HoldPtr h) {
            started.push_back(i);
            if (!drops) holds[i] = std::move(h);
          })) {
        ++at_once;
      }
    }
    EXPECT_EQ(at_once, c.started_at_once) << c.name;
    EXPECT_EQ(started.size(), c.started_at_once) << c.name;
    for (size_t next = 0; next < started.size(); ++next) holds[started[next]].reset();
    EXPECT_EQ(started, c.order) << c.name;
    EXPECT_EQ(gate->waiting(), 0u) << c.name;
    EXPECT_EQ(gate->held(), 0u) << c.name;
  }

  // A start that drops its hold (the write answered at once, or its answer
  // dropped) gives the bytes back.
  auto gate = BytesGate::Make(100);
  EXPECT_TRUE(gate->Enter(1, 80, [](HoldPtr) {}));
  EXPECT_EQ(gate->held(), 0u);
}

// Peers entering from their own threads while another thread drops the
// holds: every call starts once and the bytes held never pass the bound.
TEST(BytesGateTest, PeersOnManyThreadsAllGoInWithinTheBound) {
  constexpr uint64_t kBound = 64 << 10;
  constexpr int kPeers = 4, kCalls = 3000;
  auto gate = BytesGate::Make(kBound);
  struct Kept {
    common::Mutex mu;
    std::vector<HoldPtr> holds GUARDED_BY(mu);
  } kept;
  std::atomic<int> started{0};
  std::atomic<bool> over{false};
  std::vector<std::thread> peers;
  for (int p = 0; p < kPeers; ++p) {
    peers.emplace_back([&, p] {
      std::mt19937 rng(p);
      for (int i = 0; i < kCalls; ++i) {
        gate->Enter(p, 1 + rng() % (16 << 10), [&](HoldPtr h) {
          if (gate->held() > kBound) over = true;
          ++started;
          common::MutexLock l(kept.mu);
          kept.holds.push_back(std::move(h));
        });
      }
    });
  }
  std::atomic<bool> stop{false};
  std::thread dropper([&] {
    while (!stop) {
      std::vector<HoldPtr> drop;
      {
        common::MutexLock l(kept.mu);
        drop.swap(kept.holds);
      }
      drop.clear();
      std::this_thread::yield();
    }
  });
  for (auto& t : peers) t.join();
  EXPECT_TRUE(common::test::WaitUntil([&] { return started == kPeers * kCalls; }));
  stop = true;
  dropper.join();
  std::vector<HoldPtr> rest;
  {
    common::MutexLock l(kept.mu);
    rest.swap(kept.holds);
  }
  rest.clear();
  EXPECT_FALSE(over);
  EXPECT_EQ(gate->held(), 0u);
  EXPECT_EQ(gate->waiting(), 0u);
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::service
