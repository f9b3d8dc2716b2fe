/*
 * Calibrates the shared PerfClock, then tests the cycle rate and the CPU frequency separately, so
 * one call can log both warnings and a later call repeats them while the values stay zero.
 */
#include "network/transport/perf_clock.h"

#include "network/transport/base/log.h"

namespace zelbo::tolm::network::transport {

void qx_perf_clock_init() {
  common::PerfClock::Init();
  if (common::PerfClock::cycles_per_msec.load(std::memory_order_acquire) == 0) {
    QX_LOG(kQxLogWarn, "CPU clock calibration failed, transport times use the monotonic clock.\n");
  }
  if (common::PerfClock::invariant_cpu_freq.load(std::memory_order_relaxed) == 0) {
    QX_LOG(kQxLogWarn, "No invariant CPU frequency, transport times use the monotonic clock.\n");
  }
}

}  // namespace zelbo::tolm::network::transport
