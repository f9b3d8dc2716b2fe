// Captures what the log front end writes while the object lives.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace zelbo::tolm::kv::qn::testing {

class LogCapture {
 public:
  LogCapture() { ::testing::internal::CaptureStderr(); }
  ~LogCapture() {
    if (!done_) ::testing::internal::GetCapturedStderr();
  }
  // Ends the capture and returns everything written.
  std::string Take() {
    done_ = true;
    return ::testing::internal::GetCapturedStderr();
  }

 private:
  bool done_ = false;
};

// Number of non-overlapping occurrences of `needle` in `text`.
inline int CountOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
  return n;
}

}  // namespace zelbo::tolm::kv::qn::testing
