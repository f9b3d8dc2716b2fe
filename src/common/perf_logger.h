// A named set of latency points, addressed by point id.
//
// Point id k is element k - first_id of the main points; a logger made for
// ids (first, last) holds last - first - 1 points. With a small-I/O
// threshold set, requests of at most that many bytes record into a second
// set of points instead. One thread records into a logger; collectors copy
// or merge it on that thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/perf_clock/perf_clock.h"

namespace zelbo::tolm::common {

class PerfLogger {
 public:
  // Enabled, threshold 0 (no small points).
  PerfLogger(std::string name, int first_id, int last_id);
  // A snapshot: everything copied, but the copy is disabled.
  PerfLogger(const PerfLogger& other);
  PerfLogger& operator=(const PerfLogger& other);

  const std::string& name() const { return name_; }
  int first_id() const { return first_id_; }
  int last_id() const { return last_id_; }
  bool enabled() const { return enabled_.load(std::memory_order_relaxed); }
  void set_enabled(bool on) { enabled_.store(on, std::memory_order_relaxed); }
  int small_threshold() const { return small_threshold_; }

  // Points of the main and of the small set; null for an id outside the
  // set.
  PerfPoint* Point(int id) {
    const int i = id - first_id_;
    return i >= 0 && static_cast<size_t>(i) < points_.size() ? &points_[i] : nullptr;
  }
  const PerfPoint* Point(int id) const { return const_cast<PerfLogger*>(this)->Point(id); }
  PerfPoint* SmallPoint(int id);
  const PerfPoint* SmallPoint(int id) const;
  size_t PointCount() const { return points_.size(); }
  size_t SmallPointCount() const { return small_points_.size(); }

  // A request of point `id` begins: issued + 1 on the main point.
  void Begin(int id) {
    if (PerfPoint* p = Point(id)) ++p->count_in;
  }
  // A request of `bytes` bytes completed after `latency_ns`: recorded into
  // the small point when a threshold is set and bytes are at most it, else
  // into the main point. Ids outside the set are ignored. Inline: it runs
  // several times per request on the I/O workers.
  void Record(int id, uint64_t latency_ns, uint64_t bytes) {
    const int i = id - first_id_;
    if (i < 0 || static_cast<size_t>(i) >= points_.size()) return;
    // Small points never outnumber the main ones (a merge may leave fewer).
    const bool small = small_threshold_ != 0 && bytes <= static_cast<uint64_t>(small_threshold_) &&
                       static_cast<size_t>(i) < small_points_.size();
    (small ? small_points_[i] : points_[i]).Record(latency_ns);
  }
  // A latency of the main point only.
  void Record(int id, uint64_t latency_ns) {
    if (PerfPoint* p = Point(id)) p->Record(latency_ns);
  }

  // Adopts a threshold in bytes: non-zero allocates the small points (as
  // many as the main ones) when there are none; 0 frees them.
  void SetSmallThreshold(int bytes);
  // Starts a new period on every point (in-flight requests carry over).
  void ResetPoints();
  // Adds `other` in: this logger becomes disabled, grows to other's point
  // count, and every point of other is added (counts and sums added, maxima
  // kept, histograms added bucket by bucket). Small points are merged too
  // when other has a threshold, and this threshold becomes 1.
  void Merge(const PerfLogger& other);

 private:
  std::string name_;
  int first_id_;
  int last_id_;
  std::vector<PerfPoint> points_;
  std::atomic<bool> enabled_{true};
  int small_threshold_ = 0;
  std::vector<PerfPoint> small_points_;
};

}  // namespace zelbo::tolm::common
