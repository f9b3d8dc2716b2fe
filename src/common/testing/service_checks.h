// Test helpers: the checks every generated generic service and stub must
// pass, method by method, with the doubles of service_doubles.h.
#pragma once

#include <google/protobuf/message.h>
#include <google/protobuf/service.h>

#include <functional>
#include <memory>

namespace zelbo::tolm::common::test {

// Calls every method of a service that overrides none: each must fail its
// controller once with "Method <name>() not implemented.", run done once and
// leave the response as it was (mark, when given, fills it first, so that
// a write would show). Its prototypes must be the default instances of the
// method's own types. Returns the number of methods called.
int ExpectEveryMethodUnimplemented(google::protobuf::Service* service,
                                   const std::function<void(google::protobuf::Message*)>& mark = nullptr);

// Calls every method of the stub that make_stub builds over a recording
// channel: each must reach the channel once, under its own descriptor, with
// the caller's controller, request, response and done. Returns the number of
// methods called.
int ExpectStubForwardsEveryMethod(
    const google::protobuf::ServiceDescriptor* service,
    const std::function<std::unique_ptr<google::protobuf::Service>(google::protobuf::RpcChannel*)>& make_stub);

}  // namespace zelbo::tolm::common::test
