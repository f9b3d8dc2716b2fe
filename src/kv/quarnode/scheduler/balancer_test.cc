/*
 * Checks slot placement, removal, shedding order and thread behaviour of the balancer. Most cases
 * run fixed slot sequences whose loads can be worked out by hand. ExpectConsistent then compares
 * the table with snapshots of both dispatchers, which catches keys left behind or dispatched
 * twice. The threaded cases join their workers before making that comparison.
 */
#include "kv/quarnode/scheduler/balancer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>
#include <vector>

namespace zelbo::tolm::kv::qn {
namespace {

// The all-ones defaults are no valid index, so an output that was never written shows up in a
// comparison.
struct Placement {
  uint64_t worker = ~0ULL;
  uint64_t writer = ~0ULL;
};

Placement Add(Balancer& b, int32_t slot, bool expect_added = true) {
  Placement p;
  EXPECT_EQ(b.AddSlot(slot, &p.worker, &p.writer), expect_added) << "slot " << slot;
  return p;
}

// The table and the dispatcher sets agree: every slot of the table sits in
// exactly one worker set (at its worker index) and one writer set (at its
// writer index), and the sets hold nothing else.
void ExpectConsistent(const Balancer& b) {
  std::vector<std::pair<int32_t, uint64_t>> listed;
  // The table and the two snapshots are read under separate locks, so this helper needs a balancer
  // that no other thread is changing.
  b.ListSlotIoWorkers(&listed);
  auto workers = b.worker_dispatcher().Snapshot();
  auto writers = b.writer_dispatcher().Snapshot();

  // Counts the slot over all sets, so a slot placed twice gives 2; where holds the last index it
  // was found at.
  auto count_in = [](const std::vector<std::vector<int>>& sets, int slot, size_t* where) {
    int n = 0;
    for (size_t i = 0; i < sets.size(); ++i) {
      for (int k : sets[i]) {
        if (k == slot) {
          ++n;
          *where = i;
        }
      }
    }
    return n;
  };
  size_t in_sets = 0;
  for (const auto& s : workers) in_sets += s.size();
  size_t in_writer_sets = 0;
  for (const auto& s : writers) in_writer_sets += s.size();
  // Equal totals, together with one hit per listed slot below, rule out extra keys in the sets.
  EXPECT_EQ(in_sets, listed.size());
  EXPECT_EQ(in_writer_sets, listed.size());

  for (const auto& [slot, worker] : listed) {
    Placement p;
    ASSERT_TRUE(b.GetSlotWorker(slot, &p.worker, &p.writer));
    EXPECT_EQ(p.worker, worker);
    size_t w = 0, r = 0;
    EXPECT_EQ(count_in(workers, slot, &w), 1) << "slot " << slot;
    EXPECT_EQ(w, p.worker) << "slot " << slot;
    EXPECT_EQ(count_in(writers, slot, &r), 1) << "slot " << slot;
    EXPECT_EQ(r, p.writer) << "slot " << slot;
  }
}

TEST(Balancer, AssignsByCountWorkersAndWritersIndependently) {
  Balancer b(4, 2);
  // The fifth slot finds worker loads 1, 1, 1, 1 and writer loads 2, 2, so both ties go to index
  // 0.
  const std::vector<std::pair<uint64_t, uint64_t>> expected = {{0, 0}, {1, 1}, {2, 0}, {3, 1}, {0, 0}};
  for (size_t i = 0; i < expected.size(); ++i) {
    Placement p = Add(b, static_cast<int32_t>(100 + i));
    EXPECT_EQ(p.worker, expected[i].first) << "slot #" << i;
    EXPECT_EQ(p.writer, expected[i].second) << "slot #" << i;
  }
  ExpectConsistent(b);
}

TEST(Balancer, RemovedSlotFreesItsWorkerAndWriter) {
  Balancer b(4, 2);
  for (int32_t s = 1; s <= 5; ++s) Add(b, s);  // worker loads 2,1,1,1; writer loads 3,2
  b.RemoveSlot(2);                             // worker 1, writer 1
  EXPECT_FALSE(b.GetSlotWorker(2, nullptr, nullptr));

  // Loads are now 2, 0, 1, 1 for workers and 3, 1 for writers, so index 1 is the least loaded in
  // both.
  Placement p = Add(b, 6);
  EXPECT_EQ(p.worker, 1u);
  EXPECT_EQ(p.writer, 1u);
  ExpectConsistent(b);
}

TEST(Balancer, EmptiedSetIsPreferredBeforeUnusedTargets) {
  Balancer b(4, 4);
  Add(b, 1);  // worker 0
  Add(b, 2);  // worker 1
  b.RemoveSlot(1);
  // Set 0 exists and is empty: it comes before the unused targets 2 and 3.
  EXPECT_EQ(Add(b, 3).worker, 0u);
  // Sets 0 and 1 hold one key each by now, so no empty set is left and a new one opens at index 2.
  EXPECT_EQ(Add(b, 4).worker, 2u);
  ExpectConsistent(b);
}

TEST(Balancer, ExistingAndUnknownSlots) {
  Balancer b(4, 2);
  Add(b, 7);
  Placement stored = Add(b, 8);

  // Re-adding reports the stored indexes and changes nothing.
  Placement again = Add(b, 8, /*expect_added=*/false);
  EXPECT_EQ(again.worker, stored.worker);
  EXPECT_EQ(again.writer, stored.writer);
  EXPECT_FALSE(b.AddSlot(8, nullptr, nullptr));
  // Slots 7 and 8 took workers 0 and 1; a re-add that dispatched would have used up worker 2.
  EXPECT_EQ(Add(b, 9).worker, 2u) << "a failed re-add must not have been dispatched";

  // Unknown slots: no change, outputs untouched.
  b.RemoveSlot(42);
  // Both values lie outside the index ranges of 4 workers and 2 writers, so any write would be
  // noticed.
  Placement untouched{77, 88};
  EXPECT_FALSE(b.GetSlotWorker(42, &untouched.worker, &untouched.writer));
  EXPECT_EQ(untouched.worker, 77u);
  EXPECT_EQ(untouched.writer, 88u);

  // Listing with and without an output.
  EXPECT_EQ(b.ListSlotIoWorkers(nullptr), 3u);
  // The seeded pair must be gone afterwards, which shows that the output is replaced and not
  // appended to.
  std::vector<std::pair<int32_t, uint64_t>> listed = {{-1, 99}};
  EXPECT_EQ(b.ListSlotIoWorkers(&listed), 3u);
  std::map<int32_t, uint64_t> by_slot(listed.begin(), listed.end());
  EXPECT_EQ(by_slot, (std::map<int32_t, uint64_t>{{7, 0}, {8, 1}, {9, 2}}));
  ExpectConsistent(b);
}

TEST(Balancer, BalancedOutTakesFromTheMostLoadedWorkersFirst) {
  Balancer b(3, 1);
  for (int32_t s = 1; s <= 9; ++s) Add(b, s);  // three per worker
  // Worker loads 3, 1, 2: two slots leave worker 1, one leaves worker 2.
  auto sets = b.worker_dispatcher().Snapshot();
  // The slots to remove are read from a snapshot because a hash set's order is not predictable.
  // The snapshot is a copy, so the first removal does not shift sets[1][1].
  b.RemoveSlot(sets[1][0]);
  b.RemoveSlot(sets[1][1]);
  b.RemoveSlot(sets[2][0]);
  // Taken again after the removals, since the expected ranks depend on the sets as BalancedOut
  // will walk them.
  sets = b.worker_dispatcher().Snapshot();
  ASSERT_EQ(sets.size(), 3u);
  ASSERT_EQ(sets[0].size(), 3u);
  ASSERT_EQ(sets[1].size(), 1u);
  ASSERT_EQ(sets[2].size(), 2u);
  // Ranks follow each set's own iteration order.
  const auto& a = sets[0];
  const auto& bb = sets[1];
  const auto& c = sets[2];

  struct Case {
    uint64_t n;
    std::vector<int32_t> expected;
  };
  // For n = 4, rank 3 gives a[2], rank 2 gives a[1] and c[1] while bb is too short, and rank 1
  // starts with a[0]. For n = 10 the keys run out at six.
  const Case cases[] = {
      {0, {}},
      {1, {a[2]}},
      {2, {a[2], a[1]}},
      {4, {a[2], a[1], c[1], a[0]}},
      {6, {a[2], a[1], c[1], a[0], bb[0], c[0]}},
      {10, {a[2], a[1], c[1], a[0], bb[0], c[0]}},
  };
  for (const Case& cs : cases) EXPECT_EQ(b.BalancedOut(cs.n), cs.expected) << "n=" << cs.n;
  // A proposal removes nothing.
  EXPECT_EQ(b.ListSlotIoWorkers(nullptr), 6u);
  // No slot was added, so there are no sets and no ranks to walk.
  EXPECT_TRUE(Balancer(2, 1).BalancedOut(5).empty());
}

TEST(Balancer, ConcurrentAddOfOneSlotAddsItOnce) {
  Balancer b(4, 2);
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::atomic<int> added{0};
  std::vector<Placement> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      // Spins until all eight threads have arrived, so that their AddSlot calls overlap as much as
      // possible.
      while (ready.load() < kThreads) {
      }
      if (b.AddSlot(777, &seen[t].worker, &seen[t].writer)) added.fetch_add(1);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(added.load(), 1);
  // The losers must report the winner's placement too. A second dispatch would have found worker 0
  // loaded and gone to worker 1.
  for (const Placement& p : seen) {
    EXPECT_EQ(p.worker, 0u);
    EXPECT_EQ(p.writer, 0u);
  }
  ExpectConsistent(b);
}

TEST(Balancer, ConcurrentAddAndRemoveKeepTableAndSetsInStep) {
  Balancer b(4, 3);
  constexpr int kThreads = 8;
  constexpr int kSlots = 48;  // overlapping: every thread touches every slot
  constexpr int kOps = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&b, t] {
      // A fixed seed per thread repeats the same draws in every run, though the interleaving still
      // varies.
      std::mt19937 rng(1234 + t);
      std::uniform_int_distribution<int> slot(0, kSlots - 1);
      for (int i = 0; i < kOps; ++i) {
        int32_t s = slot(rng);
        // Half the operations add, a quarter remove and a quarter read, so slots keep appearing
        // and vanishing under the readers.
        switch (rng() % 4) {
          case 0:
          case 1:
            b.AddSlot(s, nullptr, nullptr);
            break;
          case 2:
            b.RemoveSlot(s);
            break;
          default: {
            uint64_t w = 0;
            if (b.GetSlotWorker(s, &w, nullptr)) {
              EXPECT_LT(w, 4u);
            }
            b.BalancedOut(3);
            break;
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  ExpectConsistent(b);

  // Removing every slot empties every set, and dispatch balances again.
  for (int32_t s = 0; s < kSlots; ++s) b.RemoveSlot(s);
  EXPECT_EQ(b.ListSlotIoWorkers(nullptr), 0u);
  for (const auto& set : b.worker_dispatcher().Snapshot()) EXPECT_TRUE(set.empty());
  for (const auto& set : b.writer_dispatcher().Snapshot()) EXPECT_TRUE(set.empty());
  // Twelve slots give 12 / 4 = 3 per worker and 12 / 3 = 4 per writer; a key left over from the
  // threads would upset these sizes.
  for (int32_t s = 0; s < 12; ++s) b.AddSlot(s, nullptr, nullptr);
  for (const auto& set : b.worker_dispatcher().Snapshot()) EXPECT_EQ(set.size(), 3u);
  for (const auto& set : b.writer_dispatcher().Snapshot()) EXPECT_EQ(set.size(), 4u);
}

TEST(BalancerDeathTest, NoTargetsIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Death tests match the child's stderr, so stdout is pointed there first and the assertion text
  // is found on either stream.
  EXPECT_DEATH(
      {
        ::dup2(2, 1);
        Balancer(0, 1);
      },
      "target_count > 0");
  // The worker dispatcher is built with a valid count here, so the writer dispatcher's assertion
  // is the one that fires.
  EXPECT_DEATH(
      {
        ::dup2(2, 1);
        Balancer(1, 0);
      },
      "target_count > 0");
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn
