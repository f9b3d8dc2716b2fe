// Captures the log records written while the object lives.
#pragma once

#include <string>

#include "common/testing/log_capture.h"

namespace zelbo::tolm::kv::qn::test {

class LogCapture {
 public:
  // Ends the capture and returns the messages, one a line, each prefixed
  // with its severity number and a blank.
  std::string Take() {
    std::string out;
    for (const auto& r : capture_.Records()) out += std::to_string(r.severity) + " " + r.message + "\n";
    return out;
  }

 private:
  ::zelbo::tolm::test::ScopedCapture capture_;
};

// Number of non-overlapping occurrences of `needle` in `text`.
inline int CountOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
  return n;
}

}  // namespace zelbo::tolm::kv::qn::test
