/*
 * Checks addressing, routing by request size, copying, merging and resetting of a logger through
 * its public calls. Latencies are passed in as plain numbers, so no clock is involved and every
 * count, sum and maximum can be compared exactly.
 */
#include "common/perf_logger.h"

#include <gtest/gtest.h>

namespace zelbo::tolm::common {
namespace {

TEST(PerfLogger, PointsAreAddressedById) {
  PerfLogger l("slot-3", 0, 7);
  EXPECT_EQ(l.PointCount(), 6u);
  EXPECT_TRUE(l.enabled());
  EXPECT_EQ(l.Point(-1), nullptr);
  // Bounds 0 and 7 leave ids 0 to 5, so 6 is the first one past the end.
  EXPECT_EQ(l.Point(6), nullptr);
  ASSERT_NE(l.Point(5), nullptr);
  PerfLogger shifted("x", 10, 13);  // ids 10 and 11
  EXPECT_EQ(shifted.PointCount(), 2u);
  EXPECT_NE(shifted.Point(11), nullptr);
  EXPECT_EQ(shifted.Point(12), nullptr);
  // The difference less one is -1 here, which must become an empty set.
  EXPECT_EQ(PerfLogger("empty", 3, 3).PointCount(), 0u);
}

TEST(PerfLogger, SmallRequestsGoToTheSmallPointsOnlyWithAThreshold) {
  PerfLogger l("", 0, 7);
  l.Begin(1);
  // No threshold is set yet, so the size is ignored and the main point takes it.
  l.Record(1, 2000, 4096);
  EXPECT_EQ(l.Point(1)->count_in, 1u);
  EXPECT_EQ(l.Point(1)->count_out, 1u);
  EXPECT_EQ(l.SmallPointCount(), 0u);

  l.SetSmallThreshold(4096);
  ASSERT_EQ(l.SmallPointCount(), 6u);
  l.Record(1, 3000, 4096);  // at the threshold: small
  l.Record(1, 9000, 4097);  // above: main
  EXPECT_EQ(l.SmallPoint(1)->count_out, 1u);
  EXPECT_EQ(l.SmallPoint(1)->max_time, 3000u);
  EXPECT_EQ(l.Point(1)->count_out, 2u);
  // 2000 from before the threshold plus 9000 from above it; the 3000 went only to the small point.
  EXPECT_EQ(l.Point(1)->total_time, 11000u);
  EXPECT_EQ(l.Point(1)->max_time, 9000u);
  EXPECT_EQ(l.Point(1)->buckets[PerfPoint::PlatVal2Idx(9000)], 1u);

  l.SetSmallThreshold(0);
  EXPECT_EQ(l.SmallPointCount(), 0u);
  // Passes by not crashing, since index 9 lies beyond the six points.
  l.Record(9, 1, 1);  // unknown id: ignored
}

TEST(PerfLogger, CopyIsADisabledSnapshot) {
  PerfLogger l("slot-1", 0, 6);
  l.SetSmallThreshold(512);
  l.Record(0, 100, 10);
  PerfLogger copy(l);
  EXPECT_FALSE(copy.enabled());
  EXPECT_TRUE(l.enabled());
  EXPECT_EQ(copy.name(), "slot-1");
  EXPECT_EQ(copy.small_threshold(), 512);
  EXPECT_EQ(copy.SmallPoint(0)->count_out, 1u);
}

// `a` has fewer points than `b` and no small ones, so the merge has to grow one set and create the
// other.
TEST(PerfLogger, MergeAddsPointsAndMarksSmallPoints) {
  PerfLogger a("a", 0, 4);  // 3 points
  PerfLogger b("b", 0, 6);  // 5 points
  a.Begin(0);
  a.Record(0, 500);
  b.Begin(0);
  b.Begin(0);
  b.Record(0, 700);
  b.Record(4, 40);
  // Must precede the sized record below, which would otherwise land in the main point.
  b.SetSmallThreshold(4096);
  b.Record(2, 10, 100);
  a.Merge(b);
  EXPECT_FALSE(a.enabled());
  ASSERT_EQ(a.PointCount(), 5u);
  EXPECT_EQ(a.Point(0)->count_in, 3u);
  EXPECT_EQ(a.Point(0)->count_out, 2u);
  EXPECT_EQ(a.Point(0)->total_time, 1200u);
  EXPECT_EQ(a.Point(0)->max_time, 700u);
  // 500 falls in bucket 378 and 700 in bucket 431, so the two counts are distinct.
  EXPECT_EQ(a.Point(0)->buckets[PerfPoint::PlatVal2Idx(500)] + a.Point(0)->buckets[PerfPoint::PlatVal2Idx(700)], 2u);
  EXPECT_EQ(a.Point(4)->count_out, 1u);
  EXPECT_EQ(a.small_threshold(), 1);
  ASSERT_EQ(a.SmallPointCount(), 5u);
  EXPECT_EQ(a.SmallPoint(2)->count_out, 1u);
}

TEST(PerfLogger, ResetKeepsRequestsInFlight) {
  PerfLogger l("", 0, 3);
  for (int i = 0; i < 10; ++i) l.Begin(1);
  for (int i = 0; i < 7; ++i) l.Record(1, 100);
  l.ResetPoints();
  // 10 begun less 7 completed leaves 3 in flight.
  EXPECT_EQ(l.Point(1)->count_in, 3u);
  EXPECT_EQ(l.Point(1)->count_out, 0u);
  EXPECT_EQ(l.Point(1)->total_time, 0u);
  EXPECT_EQ(l.Point(1)->buckets[100], 0u);
}

}  // namespace
}  // namespace zelbo::tolm::common
