/*
 * Completes calls synchronously and keeps raw pointers to the caller's objects, which must outlive
 * any use of the records.
 */
#include "common/testing/service_doubles.h"

namespace zelbo::tolm::common::test {

CountingChannel::~CountingChannel() {
  if (destroyed_ != nullptr) ++*destroyed_;
}

void CountingChannel::CallMethod(const google::protobuf::MethodDescriptor* method,
                                 google::protobuf::RpcController* controller, const google::protobuf::Message* request,
                                 google::protobuf::Message* response, google::protobuf::Closure* done) {
  // Recorded before done runs, so the closure already finds this call in calls().
  calls_.push_back({method, controller, request, response, done});
  if (done != nullptr) done->Run();
}

void RecordingController::Reset() {
  failures_ = 0;
  error_text_.clear();
}

void RecordingController::SetFailed(const std::string& reason) {
  // Counted, not flagged: failing twice gives 2 and the later reason.
  ++failures_;
  error_text_ = reason;
}

}  // namespace zelbo::tolm::common::test
