// In-process doubles for generated generic services and their stubs: a
// channel that records calls and reports its own deletion, a controller that
// records failures, a closure that counts its runs; and the checks every
// generated service and stub must pass. Header-only, so that the schema
// modules' test binaries use them without linking this module's test
// helpers.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/service.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zelbo::tolm::common::rpc::test {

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
  ~CountingChannel() override {
    if (destroyed_ != nullptr) ++*destroyed_;
  }

  // Records the call and completes it at once: runs done when given.
  void CallMethod(const google::protobuf::MethodDescriptor* method, google::protobuf::RpcController* controller,
                  const google::protobuf::Message* request, google::protobuf::Message* response,
                  google::protobuf::Closure* done) override {
    calls_.push_back({method, controller, request, response, done});
    if (done != nullptr) done->Run();
  }

  const std::vector<Call>& calls() const { return calls_; }

 private:
  int* destroyed_;
  std::vector<Call> calls_;
};

class RecordingController : public google::protobuf::RpcController {
 public:
  void Reset() override {
    failures_ = 0;
    error_text_.clear();
  }
  bool Failed() const override { return failures_ > 0; }
  std::string ErrorText() const override { return error_text_; }
  void StartCancel() override {}
  void SetFailed(const std::string& reason) override {
    ++failures_;
    error_text_ = reason;
  }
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

inline const google::protobuf::Message& GeneratedPrototype(const google::protobuf::Descriptor* d) {
  return *google::protobuf::MessageFactory::generated_factory()->GetPrototype(d);
}

// Calls `method` through `stub`, whose channel is `channel`, with fresh
// messages: the channel must get the call under that very descriptor, with
// the controller, messages and closure unchanged.
inline void ExpectStubForwards(google::protobuf::Service& stub, const CountingChannel& channel,
                               const google::protobuf::MethodDescriptor* method) {
  SCOPED_TRACE(method->full_name());
  EXPECT_EQ(method->service(), stub.GetDescriptor());
  std::unique_ptr<google::protobuf::Message> request(GeneratedPrototype(method->input_type()).New());
  std::unique_ptr<google::protobuf::Message> response(GeneratedPrototype(method->output_type()).New());
  RecordingController cntl;
  CountingClosure done;
  const size_t before = channel.calls().size();
  stub.CallMethod(method, &cntl, request.get(), response.get(), &done);
  ASSERT_EQ(before + 1, channel.calls().size());
  const CountingChannel::Call& call = channel.calls().back();
  EXPECT_EQ(method, call.method);
  EXPECT_EQ(&cntl, call.controller);
  EXPECT_EQ(request.get(), call.request);
  EXPECT_EQ(response.get(), call.response);
  EXPECT_EQ(&done, call.done);
  EXPECT_EQ(1, done.runs());
  EXPECT_FALSE(cntl.Failed());
}

// Calls `method` on a service that does not implement it, the response
// first filled by `mark` when given: the prototypes must be the generated
// defaults of the method's types, and the call must fail with the method's
// name, leave the response as it was and complete once.
inline void ExpectUnimplemented(google::protobuf::Service& service, const google::protobuf::MethodDescriptor* method,
                                const std::function<void(google::protobuf::Message*)>& mark = nullptr) {
  SCOPED_TRACE(method->full_name());
  EXPECT_EQ(&GeneratedPrototype(method->input_type()), &service.GetRequestPrototype(method));
  EXPECT_EQ(&GeneratedPrototype(method->output_type()), &service.GetResponsePrototype(method));
  std::unique_ptr<google::protobuf::Message> request(service.GetRequestPrototype(method).New());
  std::unique_ptr<google::protobuf::Message> response(service.GetResponsePrototype(method).New());
  if (mark) mark(response.get());
  const std::string before = response->SerializeAsString();
  RecordingController cntl;
  CountingClosure done;
  service.CallMethod(method, &cntl, request.get(), response.get(), &done);
  EXPECT_EQ(1, cntl.failures());
  EXPECT_EQ("Method " + method->name() + "() not implemented.", cntl.ErrorText());
  EXPECT_EQ(1, done.runs());
  EXPECT_EQ(before, response->SerializeAsString());
}

// Every method of a service that overrides none must fail as unimplemented
// (see ExpectUnimplemented). Returns the number of methods called.
inline int ExpectEveryMethodUnimplemented(google::protobuf::Service* service,
                                          const std::function<void(google::protobuf::Message*)>& mark = nullptr) {
  const google::protobuf::ServiceDescriptor* d = service->GetDescriptor();
  for (int i = 0; i < d->method_count(); ++i) ExpectUnimplemented(*service, d->method(i), mark);
  return d->method_count();
}

// Every method of the stub that make_stub builds over a fresh recording
// channel must reach the channel (see ExpectStubForwards). Returns the number
// of methods called.
inline int ExpectStubForwardsEveryMethod(
    const google::protobuf::ServiceDescriptor* service,
    const std::function<std::unique_ptr<google::protobuf::Service>(google::protobuf::RpcChannel*)>& make_stub) {
  for (int i = 0; i < service->method_count(); ++i) {
    CountingChannel channel;
    std::unique_ptr<google::protobuf::Service> stub = make_stub(&channel);
    EXPECT_EQ(service, stub->GetDescriptor());
    ExpectStubForwards(*stub, channel, service->method(i));
  }
  return service->method_count();
}

// A stub destroys its channel only when it owns it: when built with
// STUB_OWNS_CHANNEL, never when built with the channel alone.
template <class Stub>
void ExpectStubChannelOwnership() {
  using google::protobuf::RpcChannel;
  using google::protobuf::Service;
  const struct {
    const char* name;
    std::function<std::unique_ptr<Service>(RpcChannel*)> make;
    int deleted;
  } cases[] = {
      {"owns", [](RpcChannel* c) { return std::make_unique<Stub>(c, Service::STUB_OWNS_CHANNEL); }, 1},
      {"does not own", [](RpcChannel* c) { return std::make_unique<Stub>(c, Service::STUB_DOESNT_OWN_CHANNEL); }, 0},
      {"channel alone", [](RpcChannel* c) { return std::make_unique<Stub>(c); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int destroyed = 0;
    auto* channel = new CountingChannel(&destroyed);
    c.make(channel).reset();
    EXPECT_EQ(c.deleted, destroyed);
    if (destroyed == 0) delete channel;
  }
  // An owning stub over no channel deletes nothing.
  Stub nothing(nullptr, Service::STUB_OWNS_CHANNEL);
}

}  // namespace zelbo::tolm::common::rpc::test
