// tsc_rate: prints the time-stamp counter's cycles per millisecond from a
// full calibration, the value QUARNODE_TSC_CYCLES_PER_MSEC takes. Exit
// status 1, with nothing on standard output, when the counter cannot be
// calibrated.
#include <cstdio>

#include "common/perf_clock/perf_clock.h"

int main() {
  using zelbo::tolm::common::PerfClock;
  if (PerfClock::CalibrateCpuClock() != 0) {
    std::fprintf(stderr, "tsc_rate: the time-stamp counter does not run\n");
    return 1;
  }
  std::printf("%llu\n", static_cast<unsigned long long>(PerfClock::cycles_per_msec.load()));
  return 0;
}
