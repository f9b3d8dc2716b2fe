// Latencies in microseconds in log-linear buckets (16 per power of two,
// under 7% wide), so percentiles of millions of calls cost a fixed table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zelbo::tolm::quarload {

class LatencyHistogram {
 public:
  void Add(uint64_t us);
  void Merge(const LatencyHistogram& other);
  uint64_t count() const { return count_; }
  uint64_t max() const { return max_; }
  // The smallest bucket bound with at least p (0..1) of the values at or
  // below it, never above the largest value seen; 0 when empty.
  uint64_t Percentile(double p) const;

  static size_t BucketOf(uint64_t us);
  static uint64_t UpperBound(size_t bucket);

 private:
  static constexpr size_t kLinear = 32;
  static constexpr size_t kPerOctave = 16;
  static constexpr size_t kBuckets = kLinear + (64 - 5) * kPerOctave;
  std::array<uint64_t, kBuckets> buckets_{};
  uint64_t count_ = 0;
  uint64_t max_ = 0;
};

}  // namespace zelbo::tolm::quarload
