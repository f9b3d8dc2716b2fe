#include "common/perf_clock/perf_clock.h"

#include <gtest/gtest.h>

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
      {16383, 16383},
      {16384, 16384},
      {16385, 16384},
      {16386, 16385},
      {32767, 24575},
      {32768, 24576},
      {(1ULL << 34) - 1, 180223},
      {1ULL << 34, 180223},
      {1ULL << 63, 180223},
      {~0ULL, 180223},
  };
  for (const auto& c : v2i) {
    EXPECT_EQ(PerfPoint::PlatVal2Idx(c.value), c.idx) << c.value;
  }
  struct Back {
    uint32_t idx;
    uint64_t value;
  } i2v[] = {
      {0, 0}, {16383, 16383}, {16384, 16385}, {24576, 32770}, {180223, 17179344896ULL},
  };
  for (const auto& c : i2v) {
    EXPECT_EQ(PerfPoint::PlatIdx2Val(c.idx), c.value) << c.idx;
  }
  // Every bucket's representative value falls back into that bucket.
  for (uint32_t idx = 0; idx < PerfPoint::kBuckets; idx += 97) {
    EXPECT_EQ(PerfPoint::PlatVal2Idx(PerfPoint::PlatIdx2Val(idx)), idx) << idx;
  }
}

class PerfPointTest : public ::testing::Test {
 protected:
  // About 720 KB: on the heap.
  std::unique_ptr<PerfPoint> point_ = std::make_unique<PerfPoint>();
};

TEST_F(PerfPointTest, PercentilesOfAKnownSample) {
  // Latencies 1..10000 ns, one each: the exact buckets below 16384.
  for (uint64_t v = 1; v <= 10000; ++v) {
    point_->count_in++;
    point_->Record(v);
  }
  uint64_t p[5];
  point_->CalcPercent(p);
  EXPECT_EQ(p[0], 5000u);
  EXPECT_EQ(p[1], 9000u);
  EXPECT_EQ(p[2], 9900u);
  EXPECT_EQ(p[3], 9990u);
  EXPECT_EQ(p[4], 9999u);
  PerfStat stat;
  point_->GetPerfStat(stat);
  EXPECT_EQ(stat.avg_time, 5000u);  // 50005000 / 10000, truncated
  EXPECT_EQ(stat.count_in, 10000u);
  EXPECT_EQ(stat.count_out, 10000u);
  EXPECT_EQ(stat.max_time, 10000u);
  EXPECT_EQ(stat.percents[2], 9900u);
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
  EXPECT_EQ(p[0], 1000u);
  EXPECT_EQ(p[1], 1000u);
  EXPECT_EQ(p[2], PerfPoint::PlatIdx2Val(PerfPoint::PlatVal2Idx(1000000)));
  EXPECT_EQ(p[3], PerfPoint::PlatIdx2Val(PerfPoint::PlatVal2Idx(1000000000)));
  EXPECT_EQ(p[4], p[3]);
  EXPECT_NEAR(static_cast<double>(p[3]), 1e9, 1e9 / 8192);

  // Latencies beyond the last bucket still count exactly in total and max.
  point_->Reset();
  point_->Record(1ULL << 40);
  EXPECT_EQ(point_->buckets[PerfPoint::kBuckets - 1], 1u);
  EXPECT_EQ(point_->max_time, 1ULL << 40);
  point_->CalcPercent(p);
  for (uint64_t v : p) {
    EXPECT_EQ(v, 17179344896ULL);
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
