// Test helper: collects what the protobuf runtime logs (invalid UTF-8 in a
// string field, for one) while alive, instead of printing it.
#pragma once

#include <google/protobuf/stubs/logging.h>

#include <string>
#include <vector>

namespace zelbo::tolm::common::test {

class ProtobufLogCapture {
 public:
  ProtobufLogCapture() : previous_(google::protobuf::SetLogHandler(&ProtobufLogCapture::Handle)) { lines_ = &lines; }
  ~ProtobufLogCapture() {
    google::protobuf::SetLogHandler(previous_);
    lines_ = nullptr;
  }
  ProtobufLogCapture(const ProtobufLogCapture&) = delete;
  ProtobufLogCapture& operator=(const ProtobufLogCapture&) = delete;

  std::vector<std::string> lines;

 private:
  static void Handle(google::protobuf::LogLevel, const char*, int, const std::string& message) {
    if (lines_ != nullptr) lines_->push_back(message);
  }
  static inline std::vector<std::string>* lines_ = nullptr;
  google::protobuf::LogHandler* previous_;
};

}  // namespace zelbo::tolm::common::test
