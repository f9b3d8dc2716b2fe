/*
 * Checks the sharded containers first from one thread, covering what each operation returns and
 * when callbacks run, and then under contention. The threaded tests join their workers before they
 * read totals, so the final counts are exact and not a moving snapshot. Values are copied out
 * through callbacks into locals because the containers hand out no references.
 */
#include "common/parallel_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zelbo::tolm::common {
namespace {

TEST(ParallelMapTest, MapOperations) {
  ParallelFlatHashMap<int, std::string> m;
  EXPECT_TRUE(m.empty());
  EXPECT_TRUE(m.emplace(1, "one"));
  EXPECT_FALSE(m.emplace(1, "uno"));  // present: untouched
  EXPECT_TRUE(m.insert({2, "two"}));
  EXPECT_FALSE(m.insert({2, "dos"}));
  EXPECT_EQ(m.size(), 2u);

  std::string seen;
  EXPECT_TRUE(m.find(1, [&](const auto& kv) { seen = kv.second; }));
  EXPECT_EQ(seen, "one");
  EXPECT_FALSE(m.find(3, [&](const auto&) { ADD_FAILURE() << "callback on a missing key"; }));
  EXPECT_TRUE(m.contains(2));

  EXPECT_TRUE(m.modify(2, [](auto& kv) { kv.second += "!"; }));
  EXPECT_FALSE(m.modify(5, [](auto&) { ADD_FAILURE(); }));
  m.find(2, [&](const auto& kv) { seen = kv.second; });
  EXPECT_EQ(seen, "two!");

  // upsert: the callback sees whether the entry is new.
  std::vector<bool> inserted;
  // With no arguments after the callback, the first round creates an empty string and the callback
  // appends to it at once, so three rounds give "xxx".
  for (int i = 0; i < 3; ++i) {
    m.upsert(7, [&](auto& kv, bool ins) {
      inserted.push_back(ins);
      kv.second += "x";
    });
  }
  EXPECT_EQ(inserted, (std::vector<bool>{true, false, false}));
  m.find(7, [&](const auto& kv) { seen = kv.second; });
  EXPECT_EQ(seen, "xxx");

  // A refused predicate must leave the entry in place; the next line relies on finding it still
  // there.
  EXPECT_FALSE(m.erase_if(7, [](const auto& kv) { return kv.second == "no"; }));
  EXPECT_TRUE(m.erase_if(7, [](const auto& kv) { return kv.second == "xxx"; }));
  EXPECT_EQ(m.erase(1), 1u);
  EXPECT_EQ(m.erase(1), 0u);

  std::set<int> keys;
  m.for_each([&](const auto& kv) { keys.insert(kv.first); });
  EXPECT_EQ(keys, (std::set<int>{2}));
  m.for_each_mutable([](auto& kv) { kv.second = "z"; });
  m.find(2, [&](const auto& kv) { seen = kv.second; });
  EXPECT_EQ(seen, "z");
  m.clear();
  EXPECT_TRUE(m.empty());
}

TEST(ParallelMapTest, SetsAndHeterogeneousLookup) {
  ParallelFlatHashSet<int64_t, 2> s;
  EXPECT_TRUE(s.emplace(int64_t{10}));
  EXPECT_FALSE(s.insert(10));
  EXPECT_TRUE(s.contains(10));
  EXPECT_EQ(s.size(), 1u);

  // String keys are found by string_view without building a string.
  ParallelNodeHashMap<std::string, int> m;
  m.emplace(std::string("alpha"), 1);
  int v = 0;
  EXPECT_TRUE(m.find(std::string_view("alpha"), [&](const auto& kv) { v = kv.second; }));
  EXPECT_EQ(v, 1);
  EXPECT_TRUE(m.contains("alpha"));
  EXPECT_EQ(m.erase(std::string_view("alpha")), 1u);

  ParallelFlatHashSet<std::string_view> views;
  EXPECT_TRUE(views.emplace(std::string_view("a.cc")));
  EXPECT_TRUE(views.contains(std::string("a.cc")));
}

TEST(ParallelMapTest, KeysSpreadOverShards) {
  // An identity hash must still spread consecutive keys over the shards.
  std::set<size_t> used;
  // Consecutive keys stay consecutive under this hash, so the spread rests on the mixing in
  // ShardOf. 64 keys over 16 shards average 4 each; asking for 12 used shards leaves room for a
  // few empty ones.
  for (int i = 0; i < 64; ++i) used.insert(ParallelFlatHashMap<int, int, 16, std::hash<int>>::ShardOf(i));
  EXPECT_GE(used.size(), 12u);
}

// Many threads race to fill the same keys: every key is inserted exactly
// once, and every thread sees the first inserted value.
TEST(ParallelMapTest, FindOrInsertFirstInsertionWins) {
  ParallelFlatHashMap<int, std::unique_ptr<std::string>> m;
  constexpr int kThreads = 8;
  constexpr int kKeys = 200;
  std::atomic<int> inserts{0};
  // Sized before the threads start: each thread writes its own row, so the rows need no lock.
  std::vector<std::vector<const std::string*>> seen(kThreads, std::vector<const std::string*>(kKeys));
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int k = 0; k < kKeys; ++k) {
        // The pointer kept is to the heap string, not to the map slot, so it survives a rehash
        // that moves the unique_ptr.
        bool ins = m.find_or_insert(
            k, [&](const auto& kv) { seen[t][k] = kv.second.get(); },
            [&] { return std::make_unique<std::string>(std::to_string(k)); });
        if (ins) inserts.fetch_add(1);
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(inserts.load(), kKeys);
  EXPECT_EQ(m.size(), static_cast<size_t>(kKeys));
  for (int k = 0; k < kKeys; ++k) {
    // Comparing addresses, not text, shows that no thread was given a string built by a losing
    // make().
    for (int t = 1; t < kThreads; ++t) ASSERT_EQ(seen[t][k], seen[0][k]) << "key " << k;
    EXPECT_EQ(*seen[0][k], std::to_string(k));
  }
}

// Each thread owns a separate key range (thread 1 has 5000 to 9999), so threads contend for shards
// but not for keys. Ranges start at even numbers, so erasing odd i erases odd keys and leaves 4 *
// 5000 / 2 = 10000 entries, each holding its key plus one.
TEST(ParallelMapTest, ConcurrentInsertEraseAndCount) {
  ParallelFlatHashMap<int, int> m;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        int key = t * kPerThread + i;
        m.emplace(key, key);
        m.upsert(key, [](auto& kv, bool) { ++kv.second; });
        if (i % 2) m.erase(key);
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(m.size(), static_cast<size_t>(kThreads * kPerThread / 2));
  int64_t bad = 0;
  m.for_each([&](const auto& kv) { bad += (kv.first % 2 != 0) || (kv.second != kv.first + 1); });
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace zelbo::tolm::common
