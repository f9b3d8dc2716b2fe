/*
 * Values are counted by BucketOf and read back through UpperBound, so the two must change
 * together; nothing here locks, so threads sharing a histogram need a lock of their own.
 */
#include "tools/quarload/latency_histogram.h"

#include <algorithm>
#include <cmath>

namespace zelbo::tolm::quarload {

size_t LatencyHistogram::BucketOf(uint64_t us) {
  if (us < kLinear) return us;
  // The return above also keeps 0 away from __builtin_clzll, undefined for it.
  const int msb = 63 - __builtin_clzll(us);  // 5 or more
  const int shift = msb - 4;                 // us >> shift in [16, 32)
  // 100 has msb 6 and shift 2: 32 + 16 + (25 - 16) = bucket 57, whose UpperBound is 103.
  return kLinear + static_cast<size_t>(msb - 5) * kPerOctave + ((us >> shift) - kPerOctave);
}

uint64_t LatencyHistogram::UpperBound(size_t bucket) {
  if (bucket < kLinear) return bucket;
  const size_t octave = (bucket - kLinear) / kPerOctave;
  const uint64_t sub = (bucket - kLinear) % kPerOctave + kPerOctave;
  const int shift = static_cast<int>(octave) + 1;
  // (31 + 1) << 59 would be 2^64, past uint64_t.
  if (octave == 64 - 5 - 1 && sub == 2 * kPerOctave - 1) return UINT64_MAX;
  return ((sub + 1) << shift) - 1;
}

void LatencyHistogram::Add(uint64_t us) {
  ++buckets_[BucketOf(us)];
  ++count_;
  max_ = std::max(max_, us);
}

void LatencyHistogram::Merge(const LatencyHistogram& other) {
  for (size_t i = 0; i < kBuckets; ++i) buckets_[i] += other.buckets_[i];
  count_ += other.count_;
  max_ = std::max(max_, other.max_);
}

uint64_t LatencyHistogram::Percentile(double p) const {
  if (count_ == 0) return 0;
  const double clamped = std::clamp(p, 0.0, 1.0);
  // At least 1, or p = 0 would stop at bucket 0 even when empty.
  const uint64_t rank = std::max<uint64_t>(1, static_cast<uint64_t>(std::ceil(clamped * static_cast<double>(count_))));
  uint64_t seen = 0;
  for (size_t i = 0; i < kBuckets; ++i) {
    seen += buckets_[i];
    // A lone 100 reads as 100, not 103.
    if (seen >= rank) return std::min(UpperBound(i), max_);
  }
  return max_;
}

}  // namespace zelbo::tolm::quarload
