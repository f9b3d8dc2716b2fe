#include "fakes.h"

#include <cctype>
#include <cstdio>

namespace slotmasterpb::test {

CountingChannel::~CountingChannel() {
  if (destroyed_ != nullptr) ++*destroyed_;
}

void CountingChannel::CallMethod(const google::protobuf::MethodDescriptor* method,
                                 google::protobuf::RpcController* controller, const google::protobuf::Message* request,
                                 google::protobuf::Message* response, google::protobuf::Closure* done) {
  calls_.push_back({method, controller, request, response, done});
  if (done != nullptr) done->Run();
}

void RecordingController::Reset() {
  failures_ = 0;
  error_text_.clear();
}

void RecordingController::SetFailed(const std::string& reason) {
  ++failures_;
  error_text_ = reason;
}

std::string Hex(std::string_view bytes) {
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    std::snprintf(buf, sizeof(buf), "%02X", c);
    out += buf;
  }
  return out;
}

std::string Unhex(std::string_view hex) {
  std::string out;
  int high = -1;
  for (char c : hex) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (std::isspace(u)) continue;
    const int v = std::isdigit(u) ? u - '0' : std::toupper(u) - 'A' + 10;
    if (high < 0) {
      high = v;
    } else {
      out += static_cast<char>(high * 16 + v);
      high = -1;
    }
  }
  return out;
}

}  // namespace slotmasterpb::test
