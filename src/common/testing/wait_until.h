// Test helper: poll a condition instead of sleeping a fixed time.
#pragma once

#include <chrono>
#include <thread>

namespace zelbo::tolm::common::test {

// Polls `pred` every 200 us until it holds or `limit` passes; returns its
// last value.
template <typename Pred>
bool WaitUntil(Pred&& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return pred();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace zelbo::tolm::common::test
