/*
 * Tests the preference order, the two pickers and the name table. The picker tests mostly go
 * through PoolStrategy::SelectPool on the process-wide table, once for each name of a strategy, so
 * they cover the name wiring as well as the choice. Results start with stale records, which shows
 * whether a call clears them or leaves them alone. Most cases are small tables whose ids are
 * chosen so that the expected list tells which pool won.
 */
#include "kv/communal/strategy/pool_strategy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zelbo::tolm::kv::communal::strategy {
namespace {

// Capacity defaults to 0, so cases that leave it out are decided by role, level and id alone.
PoolInfo Data(int32_t id, int32_t level, int64_t capacity = 0) { return PoolInfo{id, 1, level, capacity}; }
PoolInfo Meta(int32_t id, int32_t level, int64_t capacity = 0) { return PoolInfo{id, 0, level, capacity}; }

std::vector<int32_t> Ids(const std::vector<PoolInfo>& pools) {
  std::vector<int32_t> ids;
  for (const PoolInfo& p : pools) ids.push_back(p.pool_id);
  return ids;
}

// Const access is enough, because looking up and running a strategy does not change the table.
const PoolStrategy& Table() { return PoolStrategy::GetInstance(); }

TEST(PoolStrategyTest, DefaultRecordIsADataPool) {
  PoolInfo p;
  // Pins the default role of 1: a record whose role is never set ranks as a data pool.
  EXPECT_EQ(p, (PoolInfo{0, 1, 0, 0}));
}

TEST(PoolStrategyTest, CompareOrdersByRoleLevelCapacityThenId) {
  struct Case {
    const char* what;
    PoolInfo a, b;
    int sign;  // expected sign of Compare(a, b)
  };
  // Each case gives the earlier key to one side and, in several, a better later key to the other:
  // level 4 with no capacity must beat level 3 with 1000. The extreme pairs would overflow if they
  // were subtracted.
  const Case cases[] = {
      {"data beats meta whatever the level", Data(1, 1), Meta(2, 5, 1000), 1},
      {"any non-zero role is a data pool", PoolInfo{1, 2, 3, 0}, PoolInfo{1, 1, 3, 0}, 0},
      {"higher level", Data(1, 4), Data(2, 3, 1000), 1},
      {"more capacity", Data(1, 3, 200), Data(2, 3, 100), 1},
      {"higher id", Data(9, 3, 100), Data(4, 3, 100), 1},
      {"all keys equal", Data(4, 3, 100), Data(4, 3, 100), 0},
      {"extreme levels", Data(0, INT32_MAX), Data(0, INT32_MIN), 1},
      {"extreme ids", Data(INT32_MAX, 0), Data(INT32_MIN, 0), 1},
      {"extreme capacities", Data(0, 0, INT64_MAX), Data(0, 0, INT64_MIN), 1},
      {"negative id below zero", Data(-1, 0), Data(0, 0), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the sign of Compare is promised, so it is reduced to -1, 0 or 1 before the check.
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    EXPECT_EQ(sign(Compare(c.a, c.b)), c.sign);
    // The swapped call must give the opposite sign; an order that lets both sides win would break
    // the sort.
    EXPECT_EQ(sign(Compare(c.b, c.a)), -c.sign);
  }
}

TEST(PoolStrategyTest, WritePicksTheMostPreferredPool) {
  struct Case {
    const char* what;
    std::vector<PoolInfo> candidates;
    PoolInfo expected;
  };
  // Available capacity never rules a pool out: level 5 with 0 free is picked over level 3 with
  // 1000 free.
  const std::vector<Case> cases = {
      {"data pool over a faster meta pool", {Meta(1, 5, 900), Data(2, 1, 10)}, Data(2, 1, 10)},
      {"same, other order", {Data(2, 1, 10), Meta(1, 5, 900)}, Data(2, 1, 10)},
      {"more capacity at one level", {Data(4, 3, 100), Data(3, 3, 200)}, Data(3, 3, 200)},
      {"equal capacity: higher id", {Data(9, 3, 100), Data(4, 3, 100)}, Data(9, 3, 100)},
      {"full pool still wins on level", {Data(1, 3, 1000), Data(2, 5, 0)}, Data(2, 5, 0)},
      {"meta pool when it is the only one", {Meta(7, 2, 5)}, Meta(7, 2, 5)},
  };
  // Both names must give the same picks, since they are bound to one strategy.
  for (const std::string_view name : {"write", "write-top-perf-most-avail"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + ": " + c.what);
      std::vector<PoolInfo> result = {Data(99, 9)};  // stale content must go
      ASSERT_EQ(Table().SelectPool(name, "", c.candidates, &result), 0);
      ASSERT_EQ(result.size(), 1u);
      EXPECT_EQ(result[0], c.expected);
    }
  }
}

TEST(PoolStrategyTest, GcRanksHotWarmCold) {
  struct Case {
    const char* what;
    std::vector<PoolInfo> candidates;
    std::vector<int32_t> expected;
  };
  // In the first case pools 1 and 2 share level 5 and pool 1 wins on capacity, 100 to 50; level 3
  // gives pool 3 and level 1 gives pool 4. Lists with fewer than three levels repeat their last
  // pick, so levels 4 and 2 give 10, 11, 11.
  const std::vector<Case> cases = {
      {"levels 5,5,3,1", {Data(4, 1), Data(2, 5, 50), Data(3, 3), Data(1, 5, 100)}, {1, 3, 4}},
      {"best of each level", {Data(1, 1, 5), Data(2, 1, 9), Data(3, 3, 5), Data(4, 3, 9), Data(5, 5, 9)}, {5, 4, 2}},
      {"levels between warm and coldest skipped", {Data(1, 5), Data(2, 4), Data(3, 3), Data(4, 1)}, {1, 2, 4}},
      {"levels 4,2", {Data(10, 4), Data(11, 2)}, {10, 11, 11}},
      {"levels 5,3,3: no cold step", {Data(20, 5), Data(21, 3, 10), Data(22, 3, 30)}, {20, 22, 22}},
      {"one pool", {Data(6, 2)}, {6, 6, 6}},
      {"one level", {Data(1, 3, 1), Data(2, 3, 7), Data(3, 3, 4)}, {2, 2, 2}},
      {"meta pool only", {Meta(1, 3)}, {1, 1, 1}},
      {"data pool over a faster meta pool", {Meta(1, 5), Data(2, 1)}, {2, 2, 2}},
      {"meta pool never mixed in", {Meta(1, 5), Data(2, 1), Data(3, 3)}, {3, 2, 2}},
  };
  for (const std::string_view name : {"gc", "gc-hot-warm-cold"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + ": " + c.what);
      std::vector<PoolInfo> result = {Data(99, 9)};
      ASSERT_EQ(Table().SelectPool(name, "", c.candidates, &result), 0);
      EXPECT_EQ(Ids(result), c.expected);
    }
  }
}

TEST(PoolStrategyTest, SortedRankingDoesNotPad) {
  struct Case {
    std::vector<PoolInfo> sorted;
    std::vector<int32_t> expected;
  };
  // Calls the ranking step directly, where the list must be sorted beforehand and no padding
  // follows: one level gives one record and two levels give two.
  const std::vector<Case> cases = {
      {{Data(1, 5), Data(2, 3), Data(3, 1)}, {1, 2, 3}},
      {{Data(1, 5), Data(2, 3)}, {1, 2}},
      {{Data(1, 5), Data(2, 5)}, {1}},
      {{Data(1, 5), Data(2, 3), Data(3, 3)}, {1, 2}},
  };
  for (const Case& c : cases) {
    std::vector<PoolInfo> result;
    ASSERT_EQ(SelectSortedPool_GC_HotWarmCold(c.sorted, &result), 0);
    EXPECT_EQ(Ids(result), c.expected);
  }
}

// Pool ids and levels come from the chunk store; extreme values must not
// change the order (a subtraction would overflow and flip it).
TEST(PoolStrategyTest, ExtremeValuesRankTheSameFromEveryInputOrder) {
  std::vector<PoolInfo> candidates = {
      Data(INT32_MAX, INT32_MIN, 5), Data(INT32_MIN, INT32_MAX, 5),         Data(7, INT32_MAX, 5), Data(-1, 0, 5),
      Data(INT32_MIN, INT32_MIN, 5), Meta(INT32_MAX, INT32_MAX, INT64_MAX),
  };
  // Every ordering of the six distinct (id, level) pairs.
  auto by_id_level = [](const PoolInfo& a, const PoolInfo& b) {
    return a.pool_id != b.pool_id ? a.pool_id < b.pool_id : a.performance_level < b.performance_level;
  };
  // next_permutation stops after the last ordering, so the walk has to begin at the smallest one
  // to visit them all. The same comparator must be used for both.
  std::sort(candidates.begin(), candidates.end(), by_id_level);
  // Pools 7 and INT32_MIN tie on the highest level and on capacity, so the higher id, 7, wins.
  const std::vector<PoolInfo> best = {Data(7, INT32_MAX, 5)};
  // After 7, level 0 holds only pool -1. At the lowest level INT32_MAX beats INT32_MIN by id. The
  // meta pool has the top level and the most capacity, yet stays out because data pools exist.
  const std::vector<PoolInfo> ranked = {Data(7, INT32_MAX, 5), Data(-1, 0, 5), Data(INT32_MAX, INT32_MIN, 5)};
  int orders = 0;
  do {
    std::vector<PoolInfo> write;
    std::vector<PoolInfo> gc;
    ASSERT_EQ(Table().SelectPool("write", "", candidates, &write), 0);
    ASSERT_EQ(Table().SelectPool("gc", "", candidates, &gc), 0);
    // Stops at the first mismatch, so one fault does not report hundreds of orderings.
    ASSERT_EQ(write, best) << "order " << orders;
    ASSERT_EQ(gc, ranked) << "order " << orders;
    ++orders;
  } while (std::next_permutation(candidates.begin(), candidates.end(), by_id_level));
  // Six distinct entries have 6! = 720 orderings; a smaller count would mean that the walk was cut
  // short.
  EXPECT_EQ(orders, 720);
}

TEST(PoolStrategyTest, EmptyCandidatesGiveEinvalAndAnEmptyResult) {
  const std::vector<PoolInfo> none;
  // Runs over the listed names, so a strategy added to the table is held to the same rule.
  for (const std::string_view name : Table().ListNames()) {
    SCOPED_TRACE(name);
    std::vector<PoolInfo> result = {Data(1, 1)};
    // The number is -EINVAL on Linux, written out to pin the value that callers see.
    EXPECT_EQ(Table().SelectPool(name, "", none, &result), -22);
    EXPECT_TRUE(result.empty());
  }
  std::vector<PoolInfo> result = {Data(1, 1)};
  // The ranking step must clear stale content by itself, without help from its caller.
  EXPECT_EQ(SelectSortedPool_GC_HotWarmCold(none, &result), -22);
  EXPECT_TRUE(result.empty());
}

TEST(PoolStrategyTest, UnknownNameGivesEnoentAndLeavesTheResult) {
  const std::vector<PoolInfo> candidates = {Data(2, 3)};
  // Near misses by case, trailing space, prefix and length. The last view has an explicit length
  // of 6, so it includes the zero byte and differs from the five-byte "write".
  const std::string_view names[] = {"Write", "", "GC", "write ", "gc-hot", std::string_view("write\0", 6)};
  for (const std::string_view name : names) {
    SCOPED_TRACE(std::string(name));
    std::vector<PoolInfo> result = {Data(1, 1, 10), Meta(5, 2)};
    // The number is -ENOENT on Linux. The two stale records must survive, unlike with an empty
    // candidate list.
    EXPECT_EQ(Table().SelectPool(name, "", candidates, &result), -2);
    EXPECT_EQ(result, (std::vector<PoolInfo>{Data(1, 1, 10), Meta(5, 2)}));
  }
}

TEST(PoolStrategyTest, ListNamesGivesTheFourNamesOnce) {
  const std::vector<std::string_view> names = Table().ListNames();
  // A multiset ignores the unspecified listing order but still shows a name listed twice, which a
  // set would hide.
  const std::multiset<std::string_view> got(names.begin(), names.end());
  EXPECT_EQ(got, (std::multiset<std::string_view>{"write", "gc", "write-top-perf-most-avail", "gc-hot-warm-cold"}));
  EXPECT_EQ(&PoolStrategy::GetInstance(), &PoolStrategy::GetInstance());
}

}  // namespace
}  // namespace zelbo::tolm::kv::communal::strategy
