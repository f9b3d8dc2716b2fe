// Cost of recording a latency the way an I/O worker does: one record after
// another into about 20 points in turn, with spread-out latencies, so each
// record lands in another point's histogram. The peer is the point layout
// of 1/8192 precision (22 groups of 8192 buckets, about 720 KB a point),
// whose histograms do not fit in a core's cache together.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/perf_clock/perf_clock.h"
#include "common/perf_logger.h"

namespace zelbo::tolm::common {
namespace {

constexpr int kPoints = 20;

// The 1/8192 point: the peer.
struct FinePoint {
  static constexpr uint32_t kGroupBits = 13;
  static constexpr uint32_t kGroupSize = 1u << kGroupBits;
  static constexpr uint32_t kBuckets = 22 * kGroupSize;

  uint64_t count_in = 0;
  uint64_t count_out = 0;
  uint64_t total_time = 0;
  uint64_t max_time = 0;
  uint32_t buckets[kBuckets] = {};

  static uint32_t PlatVal2Idx(uint64_t value) {
    if (value < 2 * kGroupSize) return static_cast<uint32_t>(value);
    uint32_t m = 63 - static_cast<uint32_t>(__builtin_clzll(value));
    uint64_t idx = static_cast<uint64_t>(m - 12) * kGroupSize + ((value >> (m - kGroupBits)) & (kGroupSize - 1));
    return idx > kBuckets - 1 ? kBuckets - 1 : static_cast<uint32_t>(idx);
  }
  void Record(uint64_t latency) {
    ++count_out;
    total_time += latency;
    if (latency > max_time) max_time = latency;
    ++buckets[PlatVal2Idx(latency)];
  }
};

// Latencies spread over 256 ns .. 4 ms, a power of two picked evenly and a
// value evenly within it: a generator rather than a table, so the run reads
// no memory but the points'.
class Latencies {
 public:
  uint64_t Next() {
    x_ ^= x_ << 13;
    x_ ^= x_ >> 7;
    x_ ^= x_ << 17;
    const uint64_t base = 256ULL << ((x_ >> 59) % 14);
    return base + ((x_ >> 8) & (base - 1));
  }

 private:
  uint64_t x_ = 0x9e3779b97f4a7c15ULL;
};

template <class Point>
void BM_RecordRoundRobin(benchmark::State& state) {
  std::vector<std::unique_ptr<Point>> points;
  for (int i = 0; i < kPoints; ++i) points.push_back(std::make_unique<Point>());
  Latencies lat;
  int k = 0;
  for (auto _ : state) {
    points[k]->Record(lat.Next());
    k = k + 1 == kPoints ? 0 : k + 1;
  }
  benchmark::DoNotOptimize(points[0]->count_out);
  state.SetLabel(std::to_string(sizeof(Point) / 1024) + " KB a point");
}
BENCHMARK(BM_RecordRoundRobin<PerfPoint>);
BENCHMARK(BM_RecordRoundRobin<FinePoint>);

// Through the logger with a small-I/O threshold, as the data door records.
void BM_PerfLoggerRecordSmall(benchmark::State& state) {
  PerfLogger logger("", 0, kPoints + 1);
  logger.SetSmallThreshold(4096);
  Latencies lat;
  int k = 0;
  for (auto _ : state) {
    logger.Record(k, lat.Next(), 4096);
    k = k + 1 == kPoints ? 0 : k + 1;
  }
  benchmark::DoNotOptimize(logger.SmallPoint(0)->count_out);
}
BENCHMARK(BM_PerfLoggerRecordSmall);

}  // namespace
}  // namespace zelbo::tolm::common
