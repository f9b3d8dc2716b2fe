// The sleep of a polling loop's quiet turn, shared by the server's I/O
// workers and the load tool's jobs.
#pragma once

#include <algorithm>
#include <chrono>

namespace zelbo::tolm::common {

// A loop quiet for `quiet` sleeps `base` a turn, growing to an eighth of the
// quiet (a call after a long quiet waits at most an eighth longer), at most
// eight times `base`.
inline std::chrono::nanoseconds IdleTurnSleep(std::chrono::microseconds base, std::chrono::nanoseconds quiet) {
  const std::chrono::nanoseconds low = base;
  return std::clamp<std::chrono::nanoseconds>(quiet / 8, low, 8 * low);
}

}  // namespace zelbo::tolm::common
