#include "common/perf_clock/perf_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zelbo::tolm::common {
namespace {

TEST(PerfClockTest, ScaleConstantsForAKnownRate) {
  PerfClock::ClockParams p = PerfClock::ComputeClockParams(2400000);
  EXPECT_EQ(p.clock_shift, 22u);
  EXPECT_EQ(p.clock_mult, 1747626u);
  EXPECT_EQ(p.max_cycles_shift, 42u);
  EXPECT_EQ(p.max_cycles_mask, (1ULL << 42) - 1);
  EXPECT_EQ(p.nsecs_for_max_cycles, 1832518680576ULL);
  EXPECT_EQ(PerfClock::CyclesToNs(p, 2400000000ULL), 999999618ULL);
  // Past one block of 2^42 cycles the whole blocks are added exactly.
  EXPECT_EQ(PerfClock::CyclesToNs(p, (1ULL << 42) + 2400000000ULL), 1832518680576ULL + 999999618ULL);
  EXPECT_EQ(PerfClock::CyclesToNs(p, 0), 0u);
}

TEST(PerfClockTest, ConversionStaysWithinAPartPerMillionOverRates) {
  for (uint64_t cpm : {1000ULL, 1000000ULL, 2400000ULL, 3187654ULL, 5000000ULL}) {
    PerfClock::ClockParams p = PerfClock::ComputeClockParams(cpm);
    // Ten seconds of cycles, and two hours (several blocks).
    for (uint64_t ms : {10000ULL, 7200000ULL}) {
      double want = static_cast<double>(ms) * 1e6;
      double got = static_cast<double>(PerfClock::CyclesToNs(p, cpm * ms));
      EXPECT_NEAR(got, want, want * 1e-6) << cpm << " " << ms;
    }
  }
}

TEST(PerfClockTest, TrimmedMeanDropsOutliers) {
  uint64_t samples[PerfClock::kCalibrationSamples];
  for (size_t i = 0; i < PerfClock::kCalibrationSamples; ++i) {
    samples[i] = i % 2 == 0 ? 2399990 : 2400010;
  }
  EXPECT_EQ(PerfClock::TrimmedMeanCycles(samples), 2400000u);
  // A few preempted measurements far off do not move the result.
  samples[17] = 9000000;
  samples[100] = 10;
  EXPECT_EQ(PerfClock::TrimmedMeanCycles(samples), 2400000u);
  // A counter that does not run fails calibration.
  for (auto& s : samples) {
    s = 0;
  }
  EXPECT_EQ(PerfClock::TrimmedMeanCycles(samples), 0u);
  // Only the first and last sample decide "does not run"; a barely running
  // one gives 0 too, which calibration treats as failure.
  samples[5] = 1;
  EXPECT_EQ(PerfClock::TrimmedMeanCycles(samples), 0u);
}

TEST(PerfClockTest, CpuFrequencyFromCpuinfo) {
  const std::string head = "processor\t: 0\nmodel name\t: Some CPU\ncpu MHz\t\t: ";
  struct Case {
    std::string text;
    int64_t hz;
  } cases[] = {
      {head + "2400.000\nflags\t\t: fpu constant_tsc rep_good nonstop_tsc\n", 2400000000},
      {head + "2600.000\nflags\t\t: fpu constant_tsc rep_good nonstop_tsc\n", 2600000000},
      {head + "2600.1\nflags\t\t: fpu constant_tsc rep_good nonstop_tsc\n", 2600100000},
      {head + "2400.000\nflags\t\t: fpu constant_tsc rep_good\n", 0},
      {head + "2400.000\nflags\t\t: fpu nonstop_tsc\n", 0},
      {head + "2400.000\n", 0},
      {head + "2394.5\nflags: constant_tsc nonstop_tsc\n", 2394500000},
      {head + "3000\nflags: constant_tsc nonstop_tsc\n", 3000000000},
      {head + "1.2345678\nflags: constant_tsc nonstop_tsc\n", 12345678},
      {"model name: x\nflags: constant_tsc nonstop_tsc\n", 0},
      {"cpu MHz : \nflags: constant_tsc nonstop_tsc\n", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PerfClock::ParseCpuFrequency(c.text), c.hz) << c.text;
  }
}

TEST(PerfClockTest, InitOnceFromManyThreadsThenTicksInNanoseconds) {
  std::vector<std::thread> threads;
  std::vector<uint64_t> readings(8);
  for (size_t i = 0; i < readings.size(); ++i) {
    threads.emplace_back([&readings, i] {
      PerfClock::Init();
      // Every thread that returns from Init sees the finished clock.
      readings[i] = PerfClock::cycles_per_msec.load(std::memory_order_acquire);
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  const uint64_t cpm = PerfClock::cycles_per_msec.load();
  for (uint64_t r : readings) {
    EXPECT_EQ(r, cpm);
  }
  PerfClock::Init();
  EXPECT_EQ(PerfClock::cycles_per_msec.load(), cpm);
  if (cpm == 0) {
    GTEST_SKIP() << "no usable time-stamp counter";
  }
  // The TSC clock agrees with the monotonic clock over a short span.
  uint64_t f0 = PerfClock::FioNow();
  uint64_t m0 = PerfClock::MonoNow();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  uint64_t f1 = PerfClock::FioNow();
  uint64_t m1 = PerfClock::MonoNow();
  double ratio = static_cast<double>(f1 - f0) / static_cast<double>(m1 - m0);
  EXPECT_NEAR(ratio, 1.0, 0.02);
}

// A rate found before is taken only as the exact decimal text of a rate
// the counter confirms; anything else leaves the clock as it was.
TEST(PerfClockTest, AKnownRateIsTakenOnlyWhenTheCounterConfirmsIt) {
  const uint64_t measured = PerfClock::GetClocksPerMsec();
  if (measured == 0) {
    GTEST_SKIP() << "no usable time-stamp counter";
  }
  const uint64_t before = PerfClock::cycles_per_msec.load();
  const std::string off = std::to_string(measured + measured / 10);
  for (const std::string& text :
       {std::string(), std::string("abc"), std::string("0"), std::string("-5"), std::to_string(measured) + "x",
        std::string(" ") + std::to_string(measured), std::string("100000001"), off}) {
    SCOPED_TRACE("rate text '" + text + "'");
    EXPECT_EQ(PerfClock::TakeKnownRate(text), 1);
    EXPECT_EQ(PerfClock::cycles_per_msec.load(), before);
  }
  // A rate a few parts per thousand from this measurement is within 1 % of
  // one of the next three.
  const uint64_t near = measured - measured / 400;
  ASSERT_EQ(PerfClock::TakeKnownRate(std::to_string(near)), 0);
  EXPECT_EQ(PerfClock::cycles_per_msec.load(), near);
  const PerfClock::ClockParams p = PerfClock::ComputeClockParams(near);
  EXPECT_EQ(PerfClock::clock_mult, p.clock_mult);
  EXPECT_EQ(PerfClock::max_cycles_mask, p.max_cycles_mask);
  // The clock as the other cases of the process found it.
  if (before == 0) {
    PerfClock::cycles_per_msec.store(0);
  } else {
    EXPECT_EQ(PerfClock::TakeKnownRate(std::to_string(before)), 0);
  }
}

// Init runs once per process: each form runs in a process of its own.
// Init takes the environment's rate when the counter confirms it, and
// calibrates when it does not.
TEST(PerfClockDeathTest, InitTakesTheEnvironmentsRateOnlyWhenItHolds) {
  if (PerfClock::GetClocksPerMsec() == 0) {
    GTEST_SKIP() << "no usable time-stamp counter";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto init_with = [](bool right) {
    const uint64_t measured = PerfClock::GetClocksPerMsec();
    const uint64_t given = right ? measured + 1 : measured * 2;
    setenv("QUARNODE_TSC_CYCLES_PER_MSEC", std::to_string(given).c_str(), 1);
    PerfClock::Init();
    const uint64_t got = PerfClock::cycles_per_msec.load();
    const bool calibrated = got != given && got > measured - measured / 20 && got < measured + measured / 20;
    std::_Exit((right ? got == given : calibrated) ? 0 : 1);
  };
  EXPECT_EXIT(init_with(true), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(init_with(false), testing::ExitedWithCode(0), "");
}

TEST(PerfPointBucketTest, BucketEdges) {
  struct Case {
    uint64_t value;
    uint32_t idx;
  } v2i[] = {
      {0, 0},
      {255, 255},
      {256, 256},
      {257, 256},
      {258, 257},
      {511, 383},
      {512, 384},
      {(1ULL << 34) - 1, 3583},
      {1ULL << 34, 3583},
      {1ULL << 63, 3583},
      {~0ULL, 3583},
  };
  for (const auto& c : v2i) {
    EXPECT_EQ(PerfPoint::PlatVal2Idx(c.value), c.idx) << c.value;
  }
  struct Back {
    uint32_t idx;
    uint64_t value;
  } i2v[] = {
      {0, 0}, {255, 255}, {256, 257}, {384, 514}, {3583, 17146314752ULL},
  };
  for (const auto& c : i2v) {
    EXPECT_EQ(PerfPoint::PlatIdx2Val(c.idx), c.value) << c.idx;
  }
  // Every bucket's value falls back into that bucket, and the buckets run
  // in order of value.
  for (uint32_t idx = 0; idx < PerfPoint::kBuckets; ++idx) {
    EXPECT_EQ(PerfPoint::PlatVal2Idx(PerfPoint::PlatIdx2Val(idx)), idx) << idx;
    if (idx > 0) EXPECT_LT(PerfPoint::PlatIdx2Val(idx - 1), PerfPoint::PlatIdx2Val(idx)) << idx;
  }
}

// The stated bound: a value's bucket value is within 1/256 of it below the
// clamp, exact below 256 ns.
TEST(PerfPointBucketTest, BucketValueWithinAFractionOfTheValue) {
  auto check = [](uint64_t v) {
    const uint64_t b = PerfPoint::PlatIdx2Val(PerfPoint::PlatVal2Idx(v));
    const uint64_t diff = b > v ? b - v : v - b;
    EXPECT_LE(diff * 256, v) << v << " -> " << b;
    if (v < 256) EXPECT_EQ(b, v);
  };
  for (uint64_t v = 0; v < (1u << 17); ++v) check(v);
  for (uint32_t m = 17; m < 34; ++m) {
    const uint64_t p = 1ULL << m;
    for (uint64_t v : {p - 1, p, p + 1, p + p / 256 - 1, p + p / 256, p + p / 3}) check(v);
  }
}

// Deterministic samples: log-uniform over [lo, lo * span).
std::vector<uint64_t> LogUniform(size_t n, uint64_t lo, double span, uint64_t seed) {
  std::vector<uint64_t> v(n);
  uint64_t x = seed;
  for (uint64_t& s : v) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const double u = static_cast<double>(x >> 11) / static_cast<double>(1ULL << 53);
    s = static_cast<uint64_t>(static_cast<double>(lo) * std::pow(span, u));
  }
  return v;
}

class PerfPointTest : public ::testing::Test {
 protected:
  std::unique_ptr<PerfPoint> point_ = std::make_unique<PerfPoint>();
};

TEST_F(PerfPointTest, PercentilesWithinTheBoundOfExactOnes) {
  std::vector<uint64_t> steps;
  for (uint64_t v = 1; v <= 10000; ++v) steps.push_back(v);
  std::vector<uint64_t> bimodal = LogUniform(9000, 2000, 4, 7);
  for (uint64_t v : LogUniform(1000, 500000, 100, 11)) bimodal.push_back(v);
  struct Case {
    const char* name;
    std::vector<uint64_t> samples;
  } cases[] = {
      {"1..10000 ns", steps},
      {"log-uniform 100 ns..10 s", LogUniform(200000, 100, 1e8, 3)},
      {"90 % near 4 us, 10 % near 5 ms", bimodal},
      {"one value", std::vector<uint64_t>(300, 123457)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    point_->Reset();
    uint64_t total = 0;
    for (uint64_t v : c.samples) {
      point_->count_in++;
      point_->Record(v);
      total += v;
    }
    std::sort(c.samples.begin(), c.samples.end());
    const double n = static_cast<double>(c.samples.size());
    PerfStat stat;
    point_->GetPerfStat(stat);
    EXPECT_EQ(stat.count_in, c.samples.size());
    EXPECT_EQ(stat.count_out, c.samples.size());
    EXPECT_EQ(stat.avg_time, total / c.samples.size());
    EXPECT_EQ(stat.max_time, c.samples.back());
    for (size_t k = 0; k < 5; ++k) {
      // Nearest rank: the first sample at or above the share.
      const double target = PerfPoint::PERCENT_LIST[k] / 10000 * n;
      const size_t rank = std::max<size_t>(1, static_cast<size_t>(std::ceil(target)));
      const uint64_t exact = c.samples[rank - 1];
      const uint64_t got = stat.percents[k];
      EXPECT_LE((got > exact ? got - exact : exact - got) * 256, exact) << k << ": " << got << " vs " << exact;
    }
    // Where the top 1 % begins: the ceil(1 %)-th sample from the top.
    const size_t top = static_cast<size_t>(std::ceil(n * 0.01));
    const uint64_t edge = c.samples[c.samples.size() - top];
    EXPECT_TRUE(point_->IsP99(edge + edge / 256 + 1)) << edge;
    EXPECT_FALSE(point_->IsP99(edge - edge / 256 - 1)) << edge;
  }
}

TEST_F(PerfPointTest, PercentilesOfLogBucketsAndEmptyPoint) {
  uint64_t p[5];
  point_->CalcPercent(p);
  for (uint64_t v : p) {
    EXPECT_EQ(v, 0u);
  }
  PerfStat stat;
  point_->GetPerfStat(stat);
  EXPECT_EQ(stat.avg_time, 0u);

  // 98 fast operations at 1 us, one at 1 ms and one at 1 s.
  for (int i = 0; i < 98; ++i) {
    point_->Record(1000);
  }
  point_->Record(1000000);
  point_->Record(1000000000);
  point_->CalcPercent(p);
  EXPECT_EQ(p[0], PerfPoint::PlatIdx2Val(PerfPoint::PlatVal2Idx(1000)));
  EXPECT_EQ(p[1], p[0]);
  EXPECT_EQ(p[2], PerfPoint::PlatIdx2Val(PerfPoint::PlatVal2Idx(1000000)));
  EXPECT_EQ(p[3], PerfPoint::PlatIdx2Val(PerfPoint::PlatVal2Idx(1000000000)));
  EXPECT_EQ(p[4], p[3]);
  EXPECT_NEAR(static_cast<double>(p[3]), 1e9, 1e9 / 256);

  // Latencies beyond the last bucket still count exactly in total and max.
  point_->Reset();
  point_->Record(1ULL << 40);
  EXPECT_EQ(point_->buckets[PerfPoint::kBuckets - 1], 1u);
  EXPECT_EQ(point_->max_time, 1ULL << 40);
  EXPECT_EQ(point_->total_time, 1ULL << 40);
  point_->CalcPercent(p);
  for (uint64_t v : p) {
    EXPECT_EQ(v, PerfPoint::PlatIdx2Val(PerfPoint::kBuckets - 1));
  }
}

TEST_F(PerfPointTest, IsP99NeedsEnoughSamples) {
  for (int i = 0; i < 255; ++i) {
    point_->Record(i < 250 ? 100 : 50000);
  }
  EXPECT_FALSE(point_->IsP99(~0ULL));
  point_->Record(50000);  // 256 samples, 6 of them slow
  uint64_t slow_bucket_value = PerfPoint::PlatIdx2Val(PerfPoint::PlatVal2Idx(50000));
  // The top 1 % (2.56 samples) begins in the slow bucket.
  EXPECT_TRUE(point_->IsP99(slow_bucket_value));
  EXPECT_TRUE(point_->IsP99(1000000));
  EXPECT_FALSE(point_->IsP99(slow_bucket_value - 1));
  EXPECT_FALSE(point_->IsP99(100));
}

TEST_F(PerfPointTest, ResetKeepsOperationsInFlight) {
  struct Case {
    uint64_t in, out, left;
  } cases[] = {{10, 7, 3}, {5, 9, 0}, {4, 4, 0}};
  for (const auto& c : cases) {
    point_->count_in = c.in;
    point_->count_out = c.out;
    point_->total_time = 99;
    point_->max_time = 42;
    point_->buckets[0] = 1;
    point_->buckets[PerfPoint::kBuckets - 1] = 5;
    point_->Reset();
    EXPECT_EQ(point_->count_in, c.left);
    EXPECT_EQ(point_->count_out, 0u);
    EXPECT_EQ(point_->total_time, 0u);
    EXPECT_EQ(point_->max_time, 0u);
    EXPECT_EQ(point_->buckets[0], 0u);
    EXPECT_EQ(point_->buckets[PerfPoint::kBuckets - 1], 0u);
  }
}

}  // namespace
}  // namespace zelbo::tolm::common
