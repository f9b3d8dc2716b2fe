// Test helper: tables of wire bytes for generated messages, checked both
// ways (built message to bytes and back) and as decodings of what a peer may
// send, with what the protobuf runtime logs meanwhile.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/hex.h"
#include "common/testing/protobuf_log.h"

namespace zelbo::tolm::common::test {

// A message of type M filled by `fill`.
template <class M>
std::unique_ptr<google::protobuf::Message> Built(const std::function<void(M*)>& fill) {
  auto m = std::make_unique<M>();
  fill(m.get());
  return m;
}

struct WireRoundTrip {
  const char* name;
  std::function<std::unique_ptr<google::protobuf::Message>()> build;
  const char* hex;
};

// Each message encodes to exactly its bytes, and the bytes decode back to an
// equal message.
template <size_t N>
void ExpectRoundTrips(const WireRoundTrip (&cases)[N]) {
  for (const WireRoundTrip& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<google::protobuf::Message> built = c.build();
    EXPECT_EQ(c.hex, Hex(built->SerializeAsString()));
    std::unique_ptr<google::protobuf::Message> parsed(built->New());
    ASSERT_TRUE(parsed->ParseFromString(Unhex(c.hex)));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*built, *parsed)) << parsed->ShortDebugString();
  }
}

struct WireDecode {
  const char* name;
  const char* type;  // message name within the package
  const char* hex;
  const char* want;       // ShortDebugString of the result; nullptr: the decode fails
  const char* reencoded;  // bytes written again; nullptr: not checked
  const char* logged;     // text the runtime's report contains; nullptr: none expected
};

// Decodes each case's bytes as package.type from the generated pool.
template <size_t N>
void ExpectDecodings(const std::string& package, const WireDecode (&cases)[N]) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  auto* factory = google::protobuf::MessageFactory::generated_factory();
  for (const WireDecode& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* d = pool->FindMessageTypeByName(package + "." + c.type);
    ASSERT_NE(nullptr, d) << c.type;
    std::unique_ptr<google::protobuf::Message> m(factory->GetPrototype(d)->New());
    ProtobufLogCapture log;
    const bool ok = m->ParseFromString(Unhex(c.hex));
    ASSERT_EQ(c.want != nullptr, ok);
    if (ok) {
      EXPECT_EQ(c.want, m->ShortDebugString());
      if (c.reencoded != nullptr) {
        EXPECT_EQ(c.reencoded, Hex(m->SerializeAsString()));
      }
    }
    if (c.logged != nullptr) {
      ASSERT_EQ(1u, log.lines.size());
      EXPECT_NE(std::string::npos, log.lines[0].find(c.logged)) << log.lines[0];
    } else if (ok) {
      EXPECT_TRUE(log.lines.empty()) << log.lines[0];
    }
  }
}

}  // namespace zelbo::tolm::common::test
