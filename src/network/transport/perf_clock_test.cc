#include "network/transport/perf_clock.h"

#include <gtest/gtest.h>

#include "network/transport/testing/net_log_lines.h"

namespace zelbo::tolm::network::transport {
namespace {

using common::PerfClock;

// A process whose clock is already calibrated (a former start of the
// transport): the calibration is kept and nothing is reported.
TEST(QxPerfClockTest, KeepsAnEarlierCalibration) {
  test::NetLogLines lines;
  PerfClock::ClockParams p = PerfClock::ComputeClockParams(2600000);
  PerfClock::cycles_start = __builtin_ia32_rdtsc();
  PerfClock::clock_mult = p.clock_mult;
  PerfClock::clock_shift = p.clock_shift;
  PerfClock::max_cycles_shift = p.max_cycles_shift;
  PerfClock::max_cycles_mask = p.max_cycles_mask;
  PerfClock::nsecs_for_max_cycles = p.nsecs_for_max_cycles;
  PerfClock::invariant_cpu_freq.store(2600000000);
  PerfClock::cycles_per_msec.store(2600000);
  qx_perf_clock_init();
  EXPECT_EQ(PerfClock::cycles_per_msec.load(), 2600000u);
  EXPECT_EQ(PerfClock::invariant_cpu_freq.load(), 2600000000);
  EXPECT_EQ(lines.Count("monotonic clock"), 0);
  // A millisecond's worth of cycles converts to about a millisecond.
  EXPECT_NEAR(static_cast<double>(PerfClock::CyclesToNs(p, 2600000)), 1e6, 1e3);
}

// A fresh process: each missing part is reported once, and the clock ticks
// in nanoseconds either way.
TEST(QxPerfClockTest, CalibratesOnceAndWarnsForWhatIsMissing) {
  test::NetLogLines lines;
  qx_perf_clock_init();
  qx_perf_clock_init();
  int expected = (PerfClock::cycles_per_msec.load() == 0 ? 1 : 0) + (PerfClock::invariant_cpu_freq.load() == 0 ? 1 : 0);
  EXPECT_EQ(lines.Count("monotonic clock", kQxLogWarn), 2 * expected);
  uint64_t t0 = qx_perf_now();
  struct timespec ts = {0, 2000000};
  ::nanosleep(&ts, nullptr);
  uint64_t dt = qx_perf_now() - t0;
  // Loose: an earlier case in the same process may have set a rate of its own.
  EXPECT_GE(dt, 1000000u);
  EXPECT_LT(dt, 1000000000u);
}

// Whatever this host's counter: a rate of 0 (calibration failed) and a
// frequency of 0 (no invariant counter) are each warned about, and without a
// rate the times are the monotonic clock's.
TEST(QxPerfClockTest, EachFallbackIsWarned) {
  PerfClock::Init();
  const uint64_t rate = PerfClock::cycles_per_msec.load();
  const int64_t freq = PerfClock::invariant_cpu_freq.load();
  struct Case {
    bool no_rate;
    bool no_freq;
  };
  for (const Case& c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(testing::Message() << c.no_rate << c.no_freq);
    test::NetLogLines lines;
    PerfClock::cycles_per_msec.store(c.no_rate ? 0 : (rate != 0 ? rate : 2600000));
    PerfClock::invariant_cpu_freq.store(c.no_freq ? 0 : 2600000000);
    qx_perf_clock_init();
    EXPECT_EQ(lines.Count("CPU clock calibration failed", kQxLogWarn), c.no_rate ? 1 : 0);
    EXPECT_EQ(lines.Count("No invariant CPU frequency", kQxLogWarn), c.no_freq ? 1 : 0);
    if (c.no_rate) {
      uint64_t m0 = PerfClock::MonoNow();
      uint64_t now = qx_perf_now();
      uint64_t m1 = PerfClock::MonoNow();
      EXPECT_LE(m0, now);
      EXPECT_LE(now, m1);
    }
  }
  PerfClock::cycles_per_msec.store(rate);
  PerfClock::invariant_cpu_freq.store(freq);
}

}  // namespace
}  // namespace zelbo::tolm::network::transport
