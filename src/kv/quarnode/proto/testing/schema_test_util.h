// Small helpers shared by the schema tests.
#pragma once

#include <google/protobuf/message.h>

#include <string>
#include <string_view>

#include "common/testing/hex.h"

namespace zelbo::tolm::kv::qn::proto::test {

using ::zelbo::tolm::common::test::Hex;
using ::zelbo::tolm::common::test::Unhex;
// Serialized bytes of a message as hex.
std::string WireHex(const google::protobuf::Message& msg);

}  // namespace zelbo::tolm::kv::qn::proto::test
