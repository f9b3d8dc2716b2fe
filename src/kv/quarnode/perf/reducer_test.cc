#include "kv/quarnode/perf/reducer.h"

#include <gtest/gtest.h>

namespace zelbo::tolm::kv::qn::perf {
namespace {

using SumReducer = Reducer<long, AddOp<long>>;
using MaxReducer = Reducer<long, MaxOp<long>>;

TEST(PerfReducer, NeverWrittenReadsZero) {
  SumReducer r;
  EXPECT_EQ(r.Size(), 120u);
  EXPECT_EQ(r.WindowSum(1000), 0);
  EXPECT_EQ(r.WindowMax(1000), 0);
  EXPECT_EQ(r.PerSecond(1000), 0);
  EXPECT_EQ(r.Used(), 0);
}

TEST(PerfReducer, LengthZeroOrNegativeGives120Slots) {
  EXPECT_EQ(SumReducer(0).Size(), 120u);
  EXPECT_EQ(SumReducer(-1).Size(), 120u);
  EXPECT_EQ(SumReducer(5).Size(), 5u);
}

TEST(PerfReducer, SameSecondFoldsNewSecondRestartsSlot) {
  SumReducer sum(10);
  MaxReducer max(10);
  for (long v : {5L, 7L, 3L}) {
    sum.AddAt(v, 1000);
    max.AddAt(v, 1000);
  }
  EXPECT_EQ(sum.ValueAt(1000 % 10), 15);
  EXPECT_EQ(max.ValueAt(1000 % 10), 7);
  // 1010 maps to the same slot: it restarts with the new second.
  sum.AddAt(4, 1010);
  EXPECT_EQ(sum.ValueAt(0), 4);
  EXPECT_EQ(sum.SecondAt(0), 1010);
}

// During the first n seconds of the clock only the current second counts;
// later the window is [now - n, now]. The divisor counts every slot ever
// written, in or out of the window.
TEST(PerfReducer, WindowAndPerSecondTable) {
  struct Case {
    const char* what;
    std::vector<std::pair<long, int64_t>> writes;
    int64_t now;
    long sum, max, per_second;
    int64_t used;
  };
  const Case cases[] = {
      {"early clock, same second", {{30, 5}}, 5, 30, 30, 30, 1},
      {"early clock, a second later", {{30, 5}}, 6, 0, 0, 0, 1},
      {"early clock, two seconds", {{30, 5}, {10, 6}}, 6, 10, 10, 5, 2},
      {"late clock, whole window", {{30, 1000}, {10, 1001}, {20, 1100}}, 1100, 60, 30, 20, 3},
      {"late clock, lower bound inclusive", {{30, 980}, {10, 1001}}, 1100, 40, 30, 20, 2},
      {"aged out: 120 s later", {{30, 1000}, {10, 1001}}, 1122, 0, 0, 0, 2},
  };
  for (const Case& c : cases) {
    SumReducer r;
    MaxReducer m;
    for (auto [v, s] : c.writes) {
      r.AddAt(v, s);
      m.AddAt(v, s);
    }
    EXPECT_EQ(r.WindowSum(c.now), c.sum) << c.what;
    EXPECT_EQ(m.WindowMax(c.now), c.max) << c.what;
    EXPECT_EQ(r.PerSecond(c.now), c.per_second) << c.what;
    EXPECT_EQ(r.Used(), c.used) << c.what;
  }
}

// The elapsed-second rate: the window's sum over the seconds from its
// earliest written one to now, from the clock's first second on.
TEST(PerfReducer, PerElapsedSecondTable) {
  struct Case {
    const char* what;
    std::vector<std::pair<long, int64_t>> writes;
    int64_t now;
    long rate;
  };
  const Case cases[] = {
      {"nothing written", {}, 5, 0},
      {"early clock, same second", {{30, 5}}, 5, 30},
      {"early clock, a second later", {{30, 5}}, 6, 15},
      {"early clock, from second 0", {{40, 0}, {20, 1}}, 3, 15},
      {"idle seconds count as 0", {{90, 1000}}, 1002, 30},
      {"late clock, oldest slot out", {{600, 880}, {120, 1000}}, 1000, 120},
      {"a future second is not counted", {{50, 10}, {70, 11}}, 10, 50},
  };
  for (const Case& c : cases) {
    SumReducer r;
    for (auto [v, sec] : c.writes) r.AddAt(v, sec);
    EXPECT_EQ(r.PerElapsedSecond(c.now), c.rate) << c.what;
  }
}

TEST(PerfReducer, MergeAddsValuesAndKeepsSmallerSecond) {
  SumReducer a(4), b(4);
  a.AddAt(5, 9);  // slot 1
  b.AddAt(7, 5);  // slot 1
  b.AddAt(2, 6);  // slot 2, absent in a
  a.Merge(b);
  EXPECT_EQ(a.ValueAt(1), 12);
  EXPECT_EQ(a.SecondAt(1), 5);
  EXPECT_EQ(a.ValueAt(2), 2);
  EXPECT_EQ(a.SecondAt(2), 6);
  EXPECT_EQ(a.SecondAt(0), -1);

  MaxReducer x(4), y(4);
  x.AddAt(5, 9);
  y.AddAt(7, 9);
  x.Merge(y);
  EXPECT_EQ(x.ValueAt(1), 7);
}

TEST(PerfAverageCounter, SampleGoesToAllThreeRingsAtOneSecond) {
  AverageCounter<long> c;
  c.AddAt(100, 50);
  c.AddAt(300, 50);
  EXPECT_EQ(c.sum().WindowSum(50), 400);
  EXPECT_EQ(c.count().WindowSum(50), 2);
  EXPECT_EQ(c.max().WindowMax(50), 300);
  EXPECT_EQ(c.WindowAverage(50), 200);
  EXPECT_EQ(c.WindowAverage(51), 0);  // empty window: no division by zero
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::perf
