// Breadcrumbs for long-lived state machines: an object keeps a TraceStack
// and records a TracePoint at each step, so that a hung or slow object can
// show where it last was and how long ago:
//
//   trace_ += TOLM_TRACE_POINT;
//   TLOG_WARN(slot_logger, "wal stuck: {}", trace_.str());
//
// A stack belongs to its owner's thread; recording is lock- and
// allocation-free.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zelbo::tolm::common::trace {

struct TracePoint {
  std::string_view func;  // the recording function's pretty-function text
  std::string_view file;  // simplified source path
  int32_t line = 0;

  // The path after its first "src/" (paths of 4 characters or more), else
  // after its last '/', else the whole path. Points into `path`.
  static constexpr std::string_view simplify_file(std::string_view path) {
    if (path.empty()) return {};
    if (path.size() >= 4) {
      size_t pos = path.find("src/");
      if (pos != std::string_view::npos) return path.substr(pos + 4);
    }
    size_t slash = path.rfind('/');
    if (slash != std::string_view::npos) return path.substr(slash + 1);
    return path;
  }
  // simplify_file evaluated by the compiler, for the macro below.
  static consteval std::string_view simplify_literal(std::string_view path) { return simplify_file(path); }
};

// The last `capacity` points, newest first. Owns its storage; the capacity
// never changes, and a new point replaces the oldest when full.
class TraceRing {
 public:
  explicit TraceRing(uint32_t capacity)
      : slots_(capacity ? std::make_unique<TracePoint[]>(capacity) : nullptr), capacity_(capacity) {}

  void push_front(const TracePoint& p) {
    if (capacity_ == 0) return;
    head_ = head_ == 0 ? capacity_ - 1 : head_ - 1;
    slots_[head_] = p;
    if (size_ < capacity_) ++size_;
  }
  // 0 is the newest point.
  const TracePoint& operator[](uint32_t i) const { return slots_[(head_ + i) % capacity_]; }
  uint32_t size() const { return size_; }
  uint32_t capacity() const { return capacity_; }

 private:
  std::unique_ptr<TracePoint[]> slots_;
  uint32_t capacity_;
  uint32_t head_ = 0;
  uint32_t size_ = 0;
};

class TraceStack {
 public:
  explicit TraceStack(uint32_t capacity = 10) : ring(capacity) {}

  // Stamps last_active and keeps the point (a stack of capacity 0 only
  // stamps).
  void record(TracePoint point);
  TraceStack& operator+=(TracePoint point) {
    record(point);
    return *this;
  }
  // Nanoseconds since the last record; 0 before the first one.
  int64_t past_active() const;
  // {"past_active":N,"stack":[{"func":...,"file":...,"line":N},...]},
  // newest point first.
  std::string str() const;

  int64_t last_active = 0;  // process clock time of the last record, ns
  TraceRing ring;
};

}  // namespace zelbo::tolm::common::trace

// The point of the calling site.
#define TOLM_TRACE_POINT                     \
  (::zelbo::tolm::common::trace::TracePoint{ \
      __PRETTY_FUNCTION__, ::zelbo::tolm::common::trace::TracePoint::simplify_literal(__FILE__), __LINE__})
