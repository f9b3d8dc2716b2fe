/*
 * Builds, copies, resets and merges loggers, the work done around recording rather than during it.
 * Both point sets are indexed by id minus first_id_, so one index names the same request kind in
 * either set. A collector typically copies a logger or merges several into one; copy, assignment
 * and merge all leave the destination disabled.
 */
#include "common/perf_logger.h"

#include <algorithm>

namespace zelbo::tolm::common {

namespace {
void AddPoint(PerfPoint& a, const PerfPoint& b) {
  a.count_in += b.count_in;
  a.count_out += b.count_out;
  a.total_time += b.total_time;
  a.max_time = std::max(a.max_time, b.max_time);
  for (uint32_t i = 0; i < PerfPoint::kBuckets; ++i) a.buckets[i] += b.buckets[i];
}

// Pairs points by position, so both sets must start at the same id. Growing `a` invalidates
// pointers obtained from it earlier.
void MergePoints(std::vector<PerfPoint>& a, const std::vector<PerfPoint>& b) {
  if (a.size() < b.size()) a.resize(b.size());
  for (size_t i = 0; i < b.size(); ++i) AddPoint(a[i], b[i]);
}
}  // namespace

// Both bounds are exclusive of the count: ids (10, 13) give 2 points, while (3, 3) gives -1,
// clamped to 0 before the cast can wrap to a huge size.
PerfLogger::PerfLogger(std::string name, int first_id, int last_id)
    : name_(std::move(name)),
      first_id_(first_id),
      last_id_(last_id),
      points_(last_id - first_id - 1 > 0 ? static_cast<size_t>(last_id - first_id - 1) : 0) {}

PerfLogger::PerfLogger(const PerfLogger& other)
    : name_(other.name_),
      first_id_(other.first_id_),
      last_id_(other.last_id_),
      points_(other.points_),
      enabled_(false),
      small_threshold_(other.small_threshold_),
      small_points_(other.small_points_) {}

PerfLogger& PerfLogger::operator=(const PerfLogger& other) {
  // Without this, self-assignment would disable a live logger.
  if (this == &other) return *this;
  name_ = other.name_;
  first_id_ = other.first_id_;
  last_id_ = other.last_id_;
  points_ = other.points_;
  enabled_.store(false, std::memory_order_relaxed);
  small_threshold_ = other.small_threshold_;
  small_points_ = other.small_points_;
  return *this;
}

PerfPoint* PerfLogger::SmallPoint(int id) {
  int i = id - first_id_;
  return i >= 0 && static_cast<size_t>(i) < small_points_.size() ? &small_points_[i] : nullptr;
}

const PerfPoint* PerfLogger::SmallPoint(int id) const { return const_cast<PerfLogger*>(this)->SmallPoint(id); }

void PerfLogger::SetSmallThreshold(int bytes) {
  small_threshold_ = bytes;
  if (bytes == 0) {
    // Swapping with an empty vector releases the memory, which clear() would keep as capacity.
    std::vector<PerfPoint>().swap(small_points_);
  } else if (small_points_.size() != points_.size()) {
    small_points_.resize(points_.size());
  }
}

void PerfLogger::ResetPoints() {
  for (PerfPoint& p : points_) p.Reset();
  for (PerfPoint& p : small_points_) p.Reset();
}

void PerfLogger::Merge(const PerfLogger& other) {
  enabled_.store(false, std::memory_order_relaxed);
  MergePoints(points_, other.points_);
  if (other.small_threshold_ != 0) {
    // Just a non-zero mark that small points exist; the byte limit of `other` is not carried over.
    small_threshold_ = 1;
    MergePoints(small_points_, other.small_points_);
  }
}

}  // namespace zelbo::tolm::common
