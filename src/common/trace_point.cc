#include "common/trace_point.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#if __has_include("common/perf_clock/perf_clock.h")
#include "common/perf_clock/perf_clock.h"
#define TOLM_TRACE_HAVE_PERF_CLOCK 1
#else
#include <time.h>
#endif

namespace zelbo::tolm::common::trace {

namespace {
// The process clock of latency measurements.
int64_t Now() {
#ifdef TOLM_TRACE_HAVE_PERF_CLOCK
  return static_cast<int64_t>(PerfClock::FioNow());
#else
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
#endif
}
}  // namespace

void TraceStack::record(TracePoint point) {
  last_active = Now();
  ring.push_front(point);
}

int64_t TraceStack::past_active() const {
  if (last_active <= 0) return 0;
  return Now() - last_active;
}

std::string TraceStack::str() const {
  boost::json::array stack;
  stack.reserve(ring.size());
  for (uint32_t i = 0; i < ring.size(); ++i) {
    const TracePoint& p = ring[i];
    boost::json::object point;
    point["func"] = p.func;
    point["file"] = p.file;
    point["line"] = p.line;
    stack.emplace_back(std::move(point));
  }
  boost::json::object obj;
  obj["past_active"] = past_active();
  obj["stack"] = std::move(stack);
  return boost::json::serialize(obj);
}

}  // namespace zelbo::tolm::common::trace
