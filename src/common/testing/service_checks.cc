/*
 * Walks a service descriptor by index and drives each method through CallMethod, either on the
 * service itself or through a stub over a CountingChannel. Each pass builds its own messages,
 * controller and closure, so a count of one belongs to that method alone. Mismatches are non-fatal
 * expectations, and the loop goes on to the next method.
 */
#include "common/testing/service_checks.h"

#include <gtest/gtest.h>

#include <string>

#include "common/testing/service_doubles.h"

namespace zelbo::tolm::common::test {

using google::protobuf::Message;
using google::protobuf::MethodDescriptor;

namespace {

// The generated factory keeps one prototype per type, so callers can compare addresses, not
// contents. The descriptor must come from the generated pool: GetPrototype gives null for others.
const Message& DefaultOf(const google::protobuf::Descriptor* d) {
  return *google::protobuf::MessageFactory::generated_factory()->GetPrototype(d);
}

}  // namespace

int ExpectEveryMethodUnimplemented(google::protobuf::Service* service, const std::function<void(Message*)>& mark) {
  const google::protobuf::ServiceDescriptor* d = service->GetDescriptor();
  for (int i = 0; i < d->method_count(); ++i) {
    const MethodDescriptor* method = d->method(i);
    SCOPED_TRACE(method->full_name());
    EXPECT_EQ(&DefaultOf(method->input_type()), &service->GetRequestPrototype(method));
    EXPECT_EQ(&DefaultOf(method->output_type()), &service->GetResponsePrototype(method));
    std::unique_ptr<Message> request(service->GetRequestPrototype(method).New());
    std::unique_ptr<Message> response(service->GetResponsePrototype(method).New());
    if (mark) mark(response.get());
    // Taken after mark, so a method that merely cleared the response shows too.
    const std::string before = response->SerializeAsString();
    RecordingController cntl;
    CountingClosure done;
    service->CallMethod(method, &cntl, request.get(), response.get(), &done);
    EXPECT_EQ(1, cntl.failures());
    EXPECT_EQ("Method " + method->name() + "() not implemented.", cntl.ErrorText());
    EXPECT_EQ(1, done.runs());
    EXPECT_EQ(before, response->SerializeAsString());
  }
  return d->method_count();
}

int ExpectStubForwardsEveryMethod(
    const google::protobuf::ServiceDescriptor* service,
    const std::function<std::unique_ptr<google::protobuf::Service>(google::protobuf::RpcChannel*)>& make_stub) {
  for (int i = 0; i < service->method_count(); ++i) {
    const MethodDescriptor* method = service->method(i);
    SCOPED_TRACE(method->full_name());
    CountingChannel channel;
    std::unique_ptr<google::protobuf::Service> stub = make_stub(&channel);
    EXPECT_EQ(service, stub->GetDescriptor());
    std::unique_ptr<Message> request(DefaultOf(method->input_type()).New());
    std::unique_ptr<Message> response(DefaultOf(method->output_type()).New());
    RecordingController cntl;
    CountingClosure done;
    stub->CallMethod(method, &cntl, request.get(), response.get(), &done);
    EXPECT_EQ(1u, channel.calls().size());
    // The expectation above does not stop the pass; without this, calls()[0] could read an empty
    // vector.
    if (channel.calls().size() != 1) continue;
    const CountingChannel::Call& call = channel.calls()[0];
    EXPECT_EQ(method, call.method);
    EXPECT_EQ(&cntl, call.controller);
    EXPECT_EQ(request.get(), call.request);
    EXPECT_EQ(response.get(), call.response);
    EXPECT_EQ(&done, call.done);
    // The channel has already run done once, so a stub that ran it as well would give 2.
    EXPECT_EQ(1, done.runs());
    EXPECT_FALSE(cntl.Failed());
  }
  return service->method_count();
}

}  // namespace zelbo::tolm::common::test
