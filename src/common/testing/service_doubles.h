// In-process doubles for generated generic services: a channel that records
// calls and reports its own deletion, a controller that records failures, a
// closure that counts its runs.
#pragma once

#include <google/protobuf/message.h>
#include <google/protobuf/service.h>

#include <string>
#include <vector>

namespace zelbo::tolm::common::test {

class CountingChannel : public google::protobuf::RpcChannel {
 public:
  struct Call {
    const google::protobuf::MethodDescriptor* method;
    google::protobuf::RpcController* controller;
    const google::protobuf::Message* request;
    google::protobuf::Message* response;
    google::protobuf::Closure* done;
  };

  // destroyed, when given, is incremented by the destructor.
  explicit CountingChannel(int* destroyed = nullptr) : destroyed_(destroyed) {}
  ~CountingChannel() override;

  // Records the call and completes it at once: runs done when given.
  void CallMethod(const google::protobuf::MethodDescriptor* method, google::protobuf::RpcController* controller,
                  const google::protobuf::Message* request, google::protobuf::Message* response,
                  google::protobuf::Closure* done) override;

  const std::vector<Call>& calls() const { return calls_; }

 private:
  int* destroyed_;
  std::vector<Call> calls_;
};

class RecordingController : public google::protobuf::RpcController {
 public:
  void Reset() override;
  bool Failed() const override { return failures_ > 0; }
  std::string ErrorText() const override { return error_text_; }
  void StartCancel() override {}
  void SetFailed(const std::string& reason) override;
  bool IsCanceled() const override { return false; }
  void NotifyOnCancel(google::protobuf::Closure* /*callback*/) override {}

  int failures() const { return failures_; }

 private:
  int failures_ = 0;
  std::string error_text_;
};

class CountingClosure : public google::protobuf::Closure {
 public:
  void Run() override { ++runs_; }
  int runs() const { return runs_; }

 private:
  int runs_ = 0;
};

}  // namespace zelbo::tolm::common::test
