#include "kv/quarnode/proto/testing/schema_test_util.h"

namespace zelbo::tolm::kv::qn::proto::test {

std::string WireHex(const google::protobuf::Message& msg) { return Hex(msg.SerializeAsString()); }

}  // namespace zelbo::tolm::kv::qn::proto::test
