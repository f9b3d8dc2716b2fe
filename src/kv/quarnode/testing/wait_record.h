// Replies go out before their result lines are written: a test that got the
// reply waits for the line.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "kv/quarnode/testing/log_capture.h"

namespace zelbo::tolm::kv::qn::test {

// The captured records once one holds `text`, or after 5 seconds.
inline std::string WaitForRecord(LogCapture& cap, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::string logs = cap.Take();
  while (logs.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    logs = cap.Take();
  }
  return logs;
}

}  // namespace zelbo::tolm::kv::qn::test
