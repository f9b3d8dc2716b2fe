/*
 * Sets up a clock driven by the CPU's cycle counter and summarises latencies kept in a bucketed
 * histogram. Initialisation tries a rate given in the environment, then measures one against
 * CLOCK_MONOTONIC; either way the rate is turned into multiply-and-shift parameters and published
 * last, and a rate left at 0 means the counter is not in use. A separate frequency in Hz is parsed
 * from /proc/cpuinfo. The histogram code maps bucket indexes back to representative values, from
 * which it estimates percentiles.
 */
#include "common/perf_clock/perf_clock.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::common {

namespace {
// 0 and 1 both give 0, which also keeps 0 away from __builtin_clzll, whose result is undefined
// there. 1000 gives 9.
uint32_t FloorLog2(uint64_t v) { return v >= 2 ? 63 - static_cast<uint32_t>(__builtin_clzll(v)) : 0; }
}  // namespace

// Concurrent callers wait until the first has finished. A rejected environment rate leaves
// cycles_per_msec at 0, which is what sends control on to the calibration; a rate already
// published skips both.
void PerfClock::Init() {
  static std::once_flag s_once;
  std::call_once(s_once, [] {
    if (cycles_per_msec.load(std::memory_order_acquire) == 0) {
      const char* known = std::getenv("QUARNODE_TSC_CYCLES_PER_MSEC");
      if (known != nullptr && *known != '\0' && TakeKnownRate(known) != 0) {
        TLOG_WARN(common_logger, "QUARNODE_TSC_CYCLES_PER_MSEC={} is not this CPU's counter rate; calibrating.",
                  std::string(known).substr(0, 32));
      }
    }
    if (cycles_per_msec.load(std::memory_order_acquire) == 0) {
      CalibrateCpuClock();
      if (cycles_per_msec.load(std::memory_order_acquire) == 0) {
        TLOG_WARN(common_logger, "FioNow init failed, FioNow will use MonoNow to get clock!");
      }
    }
    if (invariant_cpu_freq.load(std::memory_order_relaxed) == 0) {
      int64_t hz = FetchCpuFrequency();
      invariant_cpu_freq.store(hz, std::memory_order_relaxed);
      if (hz == 0) {
        TLOG_WARN(common_logger, "BrpcNow init failed, BrpcNow will use MonoNow to get clock!");
      }
    }
  });
}

// Spins for at least 1.28 ms and scales the ticks seen to one millisecond: 3840000 ticks in
// 1280000 ns give 3000000. Each counter read follows its clock read, so the delay between the two
// largely cancels out.
uint64_t PerfClock::GetClocksPerMsec() {
  struct timespec t0, t1;
  ::clock_gettime(CLOCK_MONOTONIC, &t0);
  uint64_t c0 = __builtin_ia32_rdtsc();
  uint64_t c1;
  int64_t elapsed;
  do {
    ::clock_gettime(CLOCK_MONOTONIC, &t1);
    c1 = __builtin_ia32_rdtsc();
    int64_t sec = t1.tv_sec - t0.tv_sec;
    int64_t nsec = t1.tv_nsec - t0.tv_nsec;
    // Borrows a second: from 1.9 s to 2.1 s the differences are 1 s and -800000000 ns, which
    // become 0 s and 200000000 ns.
    if (nsec < 0) {
      --sec;
      nsec += 1000000000;
    }
    elapsed = sec * 1000000000 + nsec;
  } while (elapsed <= 1279999);
  return (c1 - c0) * 1000000ULL / static_cast<uint64_t>(elapsed);
}

// Computes mean and standard deviation in one pass with running updates, then averages the samples
// within one deviation of the mean. For samples 100, 100, 100 and 200 the mean is 125 and the
// deviation 50, so 200 is dropped and the result is 100.
uint64_t PerfClock::TrimmedMeanCycles(const uint64_t (&cycles)[kCalibrationSamples]) {
  double mean = 0;
  double s = 0;
  for (size_t i = 0; i < kCalibrationSamples; ++i) {
    double x = static_cast<double>(cycles[i]);
    double delta = x - mean;
    if (delta != 0) {
      mean += delta / static_cast<double>(i + 1);
      s += delta * (x - mean);
    }
  }
  if (cycles[0] == 0 && cycles[kCalibrationSamples - 1] == 0) {
    return 0;
  }
  double sd = std::sqrt(s / static_cast<double>(kCalibrationSamples - 1));
  uint64_t sum = 0;
  uint64_t kept = 0;
  for (uint64_t c : cycles) {
    double x = static_cast<double>(c);
    if (std::max(x, mean) - std::min(x, mean) <= sd) {
      sum += c;
      ++kept;
    }
  }
  return kept == 0 ? 0 : sum / kept;
}

// Picks the largest power-of-two scale at which an hour of ticks times the multiplier still fits
// in 64 bits. The rate must not be 0, as it is a divisor. For 3000000 cycles per millisecond the
// shift is 22 and the multiplier 1398101; max_cycles_shift is 43, a span of about 49 minutes.
PerfClock::ClockParams PerfClock::ComputeClockParams(uint64_t cpm) {
  ClockParams p;
  p.cycles_per_msec = cpm;
  uint64_t max_ticks = cpm * 3600000ULL;
  uint64_t max_mult = UINT64_MAX / max_ticks;
  uint64_t tmp = max_mult * cpm / 1000000ULL;
  p.clock_shift = FloorLog2(tmp);
  p.clock_mult = (1000000ULL << p.clock_shift) / cpm;
  p.max_cycles_shift = FloorLog2(max_ticks);
  p.nsecs_for_max_cycles = (p.clock_mult << p.max_cycles_shift) >> p.clock_shift;
  p.max_cycles_mask = (1ULL << p.max_cycles_shift) - 1;
  return p;
}

int PerfClock::CalibrateCpuClock() {
  GetClocksPerMsec();  // warm-up
  uint64_t cycles[kCalibrationSamples];
  for (uint64_t& c : cycles) {
    c = GetClocksPerMsec();
  }
  // A rate of 0 (the counter does not run, or barely) would divide by zero
  // below: treat it as a failed calibration.
  uint64_t cpm = TrimmedMeanCycles(cycles);
  if (cpm == 0) {
    return 1;
  }
  Publish(cpm);
  return 0;
}

// The whole string must be a plain decimal number: a sign, a leading space or trailing text is
// refused. Returns 0 when the rate was published and 1 otherwise.
int PerfClock::TakeKnownRate(std::string_view rate) {
  uint64_t cpm = 0;
  const char* end = rate.data() + rate.size();
  const auto [ptr, ec] = std::from_chars(rate.data(), end, cpm);
  // Up to 100 GHz: the scale arithmetic stays within 64 bits.
  constexpr uint64_t kMaxRate = 100000000;
  if (ec != std::errc() || ptr != end || cpm == 0 || cpm > kMaxRate) {
    return 1;
  }
  // A measurement the thread was preempted in reads far off: three tries.
  for (int i = 0; i < 3; ++i) {
    const uint64_t seen = GetClocksPerMsec();
    // Within one percent: 3000000 accepts readings from 2970000 to 3030000. The given rate is
    // published, not the measured one.
    if (std::max(seen, cpm) - std::min(seen, cpm) <= cpm / 100) {
      Publish(cpm);
      return 0;
    }
  }
  return 1;
}

// The release store makes the parameters written before it visible to a thread that loads the
// nonzero rate with acquire.
void PerfClock::Publish(uint64_t cpm) {
  ClockParams p = ComputeClockParams(cpm);
  clock_shift = p.clock_shift;
  clock_mult = p.clock_mult;
  max_cycles_shift = p.max_cycles_shift;
  nsecs_for_max_cycles = p.nsecs_for_max_cycles;
  max_cycles_mask = p.max_cycles_mask;
  cycles_start = __builtin_ia32_rdtsc();
  // FioNow switches to the counter once it sees the rate, so the rate goes
  // out last.
  cycles_per_msec.store(cpm, std::memory_order_release);
}

// Reads the first "cpu MHz" figure as an integer without its point, then pads to six decimals to
// get Hz: 2999.998 becomes 2999998, then 2999998000. The result is 0 unless both TSC flags appear
// after "flags", since the frequency is of use only with a counter that ticks steadily.
int64_t PerfClock::ParseCpuFrequency(std::string_view data) {
  int64_t value = 0;
  size_t pos = data.find("cpu MHz");
  if (pos != std::string_view::npos) {
    size_t i = pos;
    while (i < data.size() && !(data[i] >= '0' && data[i] <= '9') && data[i] != '\n') {
      ++i;
    }
    bool fraction = false;
    int fraction_digits = 0;
    for (; i < data.size() && data[i] != '\n'; ++i) {
      char c = data[i];
      if (c >= '0' && c <= '9') {
        value = value * 10 + (c - '0');
        if (fraction) {
          ++fraction_digits;
        }
      } else if (c == '.') {
        fraction = true;
      }
    }
    for (int k = fraction_digits; k < 6; ++k) {
      value *= 10;
    }
  }
  size_t flags = data.find("flags");
  if (flags == std::string_view::npos) {
    return 0;
  }
  std::string_view rest = data.substr(flags);
  if (rest.find("constant_tsc") == std::string_view::npos || rest.find("nonstop_tsc") == std::string_view::npos) {
    return 0;
  }
  return value < 0 ? 0 : value;
}

int64_t PerfClock::FetchCpuFrequency() {
  int fd = ::open("/proc/cpuinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return 0;
  }
  char buf[4096];
  // One read of up to 4096 bytes; text beyond that counts as absent. The buffer has no terminator,
  // so its length goes along in the view.
  ssize_t n = ::read(fd, buf, sizeof(buf));
  ::close(fd);
  if (n <= 0) {
    return 0;
  }
  return ParseCpuFrequency(std::string_view(buf, static_cast<size_t>(n)));
}

uint64_t PerfPoint::PlatIdx2Val(uint32_t idx) {
  if (idx < 2 * kGroupSize) {
    return idx;
  }
  // Group g >= 2 starts at 2^(g + kGroupBits - 1) in steps of 2^(g - 1);
  // the middle of a step is a whole number.
  const uint32_t g = idx >> kGroupBits;
  const uint64_t s = idx & (kGroupSize - 1);
  // In group 2 with s = 3 the steps are 2 wide, so this is 2^(kGroupBits + 1) + 6 + 1.
  return (1ULL << (g + kGroupBits - 1)) + (s << (g - 1)) + (1ULL << (g - 2));
}

// Carries over the calls still in progress: 10 in and 7 out leave count_in at 3. It stops at 0 if
// more went out than came in.
void PerfPoint::Reset() {
  count_in = count_in < count_out ? 0 : count_in - count_out;
  count_out = 0;
  total_time = 0;
  max_time = 0;
  std::memset(buckets, 0, sizeof(buckets));
}

// Walks down from the top bucket until one percent of the finished calls is covered, 10 of 1000,
// and compares with that bucket's representative value. Under 256 finished calls it answers false.
bool PerfPoint::IsP99(uint64_t value) const {
  if (count_out < 256) {
    return false;
  }
  double threshold = static_cast<double>(count_out) * 0.01;
  double sum = 0;
  uint32_t i = kBuckets - 1;
  for (; i > 0; --i) {
    sum += buckets[i];
    if (sum >= threshold) {
      break;
    }
  }
  return value >= PlatIdx2Val(i);
}

// The running sum carries over from one percentile to the next, so PERCENT_LIST has to ascend.
// next is one past the last bucket added, hence next - 1 below. With nothing recorded, all five
// results are 0.
void PerfPoint::CalcPercent(uint64_t (&percents)[5]) const {
  double cum = buckets[0];
  uint32_t next = 1;
  for (size_t k = 0; k < 5; ++k) {
    double target = PERCENT_LIST[k] / 10000 * static_cast<double>(count_out);
    while (target > cum && next < kBuckets) {
      cum += buckets[next];
      ++next;
    }
    percents[k] = PlatIdx2Val(next - 1);
    // The buckets are used up, so the remaining percentiles take the same value.
    if (next >= kBuckets) {
      for (size_t r = k + 1; r < 5; ++r) {
        percents[r] = percents[k];
      }
      break;
    }
  }
}

void PerfPoint::GetPerfStat(PerfStat& stat) const {
  stat.avg_time = count_out == 0 ? 0 : total_time / count_out;
  stat.count_in = count_in;
  stat.count_out = count_out;
  stat.max_time = max_time;
  CalcPercent(stat.percents);
}

}  // namespace zelbo::tolm::common
