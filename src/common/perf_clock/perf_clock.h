// The process clock of every latency measurement, and latency statistics
// points with a log-linear histogram.
#pragma once

#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zelbo::tolm::common {

// Nanoseconds from the CPU time-stamp counter, calibrated once per process
// against CLOCK_MONOTONIC; CLOCK_MONOTONIC itself when calibration fails or
// has not run. Only differences of two readings taken after Init mean
// anything.
class PerfClock {
 public:
  PerfClock() = delete;

  // Calibrates once per process (later and concurrent calls wait for the
  // first one). Logs a warning and stays on CLOCK_MONOTONIC on failure.
  // A rate in QUARNODE_TSC_CYCLES_PER_MSEC (what `tsc_rate` prints) is
  // taken instead once a short measurement confirms it (TakeKnownRate):
  // calibration spins for about a third of a second, in every process.
  static void Init();

  static uint64_t FioNow() {
    // Acquire pairs with the release store that ends calibration: a reader
    // that sees the rate also sees every other clock constant.
    if (cycles_per_msec.load(std::memory_order_acquire) == 0) {
      return MonoNow();
    }
    uint64_t t = __builtin_ia32_rdtsc() - cycles_start;
    return (t >> max_cycles_shift) * nsecs_for_max_cycles + (((t & max_cycles_mask) * clock_mult) >> clock_shift);
  }

  static uint64_t MonoNow() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
  }

  // One measurement of TSC cycles per millisecond over at least 1.28 ms.
  static uint64_t GetClocksPerMsec();
  // 0 on success (every clock constant set), 1 on failure (nothing set).
  static int CalibrateCpuClock();
  // Sets the clock from a rate found before on this machine (decimal cycles
  // per millisecond, as `tsc_rate` prints it) when one of up to three
  // measurements of GetClocksPerMsec lies within 1 % of it: 0 then, as
  // CalibrateCpuClock. 1, with nothing set, for a text that is not such a
  // rate or a rate the counter does not confirm.
  static int TakeKnownRate(std::string_view rate);
  // CPU frequency in Hz from /proc/cpuinfo when the TSC is invariant, else 0.
  static int64_t FetchCpuFrequency();

  // The arithmetic of calibration, apart from the hardware.
  struct ClockParams {
    uint64_t cycles_per_msec = 0;
    uint64_t clock_mult = 0;
    uint32_t clock_shift = 0;
    uint32_t max_cycles_shift = 0;
    uint64_t max_cycles_mask = 0;
    uint64_t nsecs_for_max_cycles = 0;
  };
  static constexpr size_t kCalibrationSamples = 256;
  // Trimmed mean of the samples (those within one standard deviation of the
  // mean); 0 when the counter does not run.
  static uint64_t TrimmedMeanCycles(const uint64_t (&cycles)[kCalibrationSamples]);
  // Scale constants for a rate; cycles_per_msec must not be 0.
  static ClockParams ComputeClockParams(uint64_t cycles_per_msec);
  static uint64_t CyclesToNs(const ClockParams& p, uint64_t cycles) {
    return (cycles >> p.max_cycles_shift) * p.nsecs_for_max_cycles +
           (((cycles & p.max_cycles_mask) * p.clock_mult) >> p.clock_shift);
  }
  // Hz from the text of /proc/cpuinfo (the first "cpu MHz" line), or 0 unless
  // "constant_tsc" and "nonstop_tsc" follow the first "flags".
  static int64_t ParseCpuFrequency(std::string_view cpuinfo);

 private:
  // Sets every clock constant for the rate, the rate itself last.
  static void Publish(uint64_t cycles_per_msec);

 public:
  // Published last; 0 means not calibrated.
  static inline std::atomic<uint64_t> cycles_per_msec{0};
  static inline uint64_t cycles_start = 0;
  static inline uint64_t clock_mult = 0;
  static inline uint32_t clock_shift = 0;
  static inline uint32_t max_cycles_shift = 0;
  static inline uint64_t max_cycles_mask = 0;
  static inline uint64_t nsecs_for_max_cycles = 0;
  static inline std::atomic<int64_t> invariant_cpu_freq{0};
};

struct PerfStat {
  uint64_t avg_time = 0;
  uint64_t count_in = 0;
  uint64_t count_out = 0;
  uint64_t max_time = 0;
  uint64_t percents[5] = {};  // p50, p90, p99, p99.9, p99.99
};

// One latency statistics point. It belongs to one thread, which records,
// summarises and resets it without locking. About 14 KB, so that the points
// a request records into stay in cache.
//
// Recording: count_in += 1 when an operation starts; on completion, with the
// latency in ns, count_out += 1, total_time += latency, max_time = max,
// buckets[PlatVal2Idx(latency)] += 1 (see Record).
//
// Buckets: one per ns below 256 ns; above, 128 per power of two up to 2^34
// ns (about 17 s), and everything longer in the last bucket. A bucket's
// value is its middle, so a percentile is off the exact (nearest-rank)
// sample by at most 1/256 (0.4 %) of it below 2^34 ns. Counts, sum and
// maximum are exact.
struct PerfPoint {
  static constexpr uint32_t kGroupBits = 7;
  static constexpr uint32_t kGroupSize = 1u << kGroupBits;  // 128
  static constexpr uint32_t kGroups = 28;
  static constexpr uint32_t kBuckets = kGroups * kGroupSize;  // 3,584
  // Latencies from here on share the last bucket.
  static constexpr uint64_t kClampNs = 1ULL << (kGroups + kGroupBits - 1);  // 2^34
  static constexpr double PERCENT_LIST[5] = {5000, 9000, 9900, 9990, 9999};

  uint64_t count_in = 0;
  uint64_t count_out = 0;
  uint64_t total_time = 0;
  uint64_t max_time = 0;
  uint32_t buckets[kBuckets] = {};

  static uint32_t PlatVal2Idx(uint64_t value) {
    if (value < 2 * kGroupSize) {
      return static_cast<uint32_t>(value);
    }
    if (value >= kClampNs) {
      return kBuckets - 1;
    }
    // With the highest bit at m, the top kGroupBits + 1 bits are
    // kGroupSize + the step within group m - kGroupBits + 1.
    const uint32_t shift = 63 - static_cast<uint32_t>(__builtin_clzll(value)) - kGroupBits;
    return (shift << kGroupBits) + static_cast<uint32_t>(value >> shift);
  }
  static uint64_t PlatIdx2Val(uint32_t idx);

  void Record(uint64_t latency) {
    ++count_out;
    total_time += latency;
    if (latency > max_time) {
      max_time = latency;
    }
    ++buckets[PlatVal2Idx(latency)];
  }

  // New period: in-flight operations (count_in - count_out) carry over.
  void Reset();
  // Whether the value reaches the bucket where the top 1 % begins; false with
  // fewer than 256 samples.
  bool IsP99(uint64_t value) const;
  void CalcPercent(uint64_t (&percents)[5]) const;
  void GetPerfStat(PerfStat& stat) const;
};
static_assert(sizeof(PerfPoint) <= 16 * 1024, "a request's points should stay in a core's cache");

}  // namespace zelbo::tolm::common
