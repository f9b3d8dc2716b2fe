// Small helpers shared by the schema tests.
#pragma once

#include <google/protobuf/message.h>

#include <string>
#include <string_view>

namespace zelbo::tolm::kv::qn::proto::test {

// "0A 06 0A 04" style hex of the bytes.
std::string Hex(std::string_view bytes);
// Bytes from "0A 06 0A 04" style hex (blanks ignored).
std::string Unhex(std::string_view hex);
// Serialized bytes of a message as hex.
std::string WireHex(const google::protobuf::Message& msg);

}  // namespace zelbo::tolm::kv::qn::proto::test
