// The transport's nanosecond clock for short intervals on hot paths (poller
// run times, rendezvous round trips): the process's calibrated time-stamp
// counter (common::PerfClock), or the monotonic clock when calibration
// failed.
#pragma once

#include <cstdint>

#include "common/perf_clock/perf_clock.h"

namespace zelbo::tolm::network::transport {

// The last step of a successful transport start: calibrates once per process
// and warns when the clock or the CPU frequency falls back.
void qx_perf_clock_init();

inline uint64_t qx_perf_now() { return common::PerfClock::FioNow(); }

}  // namespace zelbo::tolm::network::transport
