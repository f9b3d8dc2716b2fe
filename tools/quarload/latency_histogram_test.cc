#include "tools/quarload/latency_histogram.h"

#include <gtest/gtest.h>

namespace zelbo::tolm::quarload {
namespace {

TEST(LatencyHistogramTest, Percentiles) {
  LatencyHistogram h;
  EXPECT_EQ(0u, h.Percentile(0.5));
  for (uint64_t us = 1; us <= 10000; ++us) h.Add(us);
  struct Case {
    double p;
    uint64_t want;
  };
  for (const Case& c : {Case{0.5, 5000}, Case{0.99, 9900}, Case{0.999, 9990}, Case{1.0, 10000}}) {
    SCOPED_TRACE(c.p);
    const uint64_t got = h.Percentile(c.p);
    // A bucket bound: at or above the true value, at most one bucket (1/16) over.
    EXPECT_GE(got, c.want);
    EXPECT_LE(got, c.want + c.want / 16);
  }
  EXPECT_EQ(10000u, h.max());
}

TEST(LatencyHistogramTest, SmallValuesExactAndTailNotHidden) {
  LatencyHistogram h;
  for (int i = 0; i < 999; ++i) h.Add(7);
  h.Add(3'000'000);
  EXPECT_EQ(7u, h.Percentile(0.5));
  EXPECT_EQ(7u, h.Percentile(0.99));
  // One slow call in a thousand is the p99.9 only past it; max is exact.
  EXPECT_EQ(7u, h.Percentile(0.999));
  EXPECT_EQ(3'000'000u, h.Percentile(1.0));

  LatencyHistogram other;
  for (int i = 0; i < 1000; ++i) other.Add(2'000'000);
  h.Merge(other);
  EXPECT_EQ(2000u, h.count());
  EXPECT_GE(h.Percentile(0.99), 2'000'000u);
  EXPECT_EQ(3'000'000u, h.max());
}

TEST(LatencyHistogramTest, BucketsCoverEveryValue) {
  for (uint64_t us : {uint64_t{0}, uint64_t{31}, uint64_t{32}, uint64_t{33}, uint64_t{34}, uint64_t{1} << 40,
                      (uint64_t{1} << 40) + 12345, UINT64_MAX}) {
    SCOPED_TRACE(us);
    const size_t b = LatencyHistogram::BucketOf(us);
    EXPECT_GE(LatencyHistogram::UpperBound(b), us);
    if (b > 0) {
      EXPECT_LT(LatencyHistogram::UpperBound(b - 1), us);
    }
  }
}

}  // namespace
}  // namespace zelbo::tolm::quarload
