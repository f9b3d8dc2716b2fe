// Test sinks for the logging front end: one keeps records in memory, one
// appends them to a file (for records written by a death-test child).
// Boost.Log stays in log_capture.cc: most test files include this header.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace zelbo::tolm::test {

struct CapturedRecord {
  int severity = -1;
  std::string channel;
  std::string message;
};

// Adds a capturing sink to the logging core for its lifetime. With a path,
// each message is also appended to that file as it arrives. A capture
// starts with fresh log limiters: the limited lines it is to see are not
// kept out by those an earlier case or row of the process wrote (the
// limiters count a statement over the whole process).
class ScopedCapture {
 public:
  explicit ScopedCapture(std::string path = std::string());
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  // The records captured so far, in the order they arrived.
  std::vector<CapturedRecord> Records();

 private:
  struct Sink;
  std::unique_ptr<Sink> sink_;
};

}  // namespace zelbo::tolm::test
