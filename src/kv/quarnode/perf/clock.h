// The clock of every counter and turn time stamp of the server frame.
#pragma once

#include <time.h>

#include <cstdint>

namespace zelbo::tolm::kv::qn::perf {

// Nanoseconds of the process performance clock.
inline uint64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace zelbo::tolm::kv::qn::perf
