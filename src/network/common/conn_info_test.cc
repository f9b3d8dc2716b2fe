// The three descriptions of one connection, with and without a transport
// and for a connection the transport cannot describe.
#include "network/common/conn_info.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <cstring>
#include <string>

#include "common/testing/log_capture.h"
#include "network/interface.h"
#include "network/network.h"
#include "network/testing/fake_transport.h"
#include "network/transport/transport.h"

namespace zelbo::tolm::network::test {
namespace conn_export {
namespace {

transport::EntityAddrT Addr(const char* ip, uint16_t port) {
  transport::EntityAddrT a;
  inet_pton(AF_INET, ip, a.addr);
  a.port = htons(port);
  return a;
}

bool Logged(zelbo::tolm::test::ScopedCapture& capture, int severity, const std::string& text) {
  for (const auto& r : capture.Records()) {
    if (r.severity == severity && r.message.find(text) != std::string::npos) return true;
  }
  return false;
}

class NetConnExport : public ::testing::Test {
 protected:
  void TearDown() override { TransportInterface::Clear(); }
  FakeTransport* Install() {
    auto* fake = new FakeTransport;
    TransportInterface::SetMockPtr(fake);
    return fake;
  }
};

TEST_F(NetConnExport, DescribedConnectionInAllThreeForms) {
  FakeTransport* fake = Install();
  // A listener bound to every address reports 0.0.0.0 as its local end.
  fake->SetConnInfo(0xABCDEF, {Addr("127.0.0.2", 40001), Addr("0.0.0.0", 9000)});
  EXPECT_EQ(ExportConnInfo(0xABCDEF), " conn: abcdef [local addr: 0.0.0.0:9000, peer addr: 127.0.0.2:40001]");

  // The JSON form replaces what the object held; members in this order.
  boost::json::object o;
  o["stale"] = 1;
  o["no."] = "old";
  ASSERT_EQ(ExportConnInfoJson(0xABCDEF, &o), 0);
  EXPECT_EQ(boost::json::serialize(o), R"({"no.":11259375,"local":"0.0.0.0:9000","peer":"127.0.0.2:40001"})");
  EXPECT_TRUE(o["no."].is_uint64() || o["no."].is_int64());

  ConnDetail d;
  d.conn_id = 0xABCDEF;
  d.role = 1;
  ASSERT_EQ(ExportConnDetail(&d), 0);
  EXPECT_EQ(d.local_addr, 0u);
  EXPECT_EQ(d.local_port, htons(9000));
  EXPECT_EQ(d.peer_port, htons(40001));
  uint32_t peer = 0;
  inet_pton(AF_INET, "127.0.0.2", &peer);
  EXPECT_EQ(d.peer_addr, peer);
  EXPECT_EQ(d.conn_id, 0xABCDEFu);
  EXPECT_EQ(d.role, 1) << "the caller's fields are left alone";
}

TEST_F(NetConnExport, FailuresLeaveTheTargetsAndLogTheReason) {
  struct Case {
    const char* name;
    bool transport;  // installed
    int code;        // of the JSON and detail forms
    const char* reason;
  };
  const Case cases[] = {
      {"no transport", false, -11839, "can't get conn detail info. conn: 1a2b, transport is uninitialized."},
      // The transport's -1 in the same hexadecimal base as the handle.
      {"not described", true, -11838, "can't get conn detail info. conn: 1a2b, ret: ffffffff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransportInterface::Clear();
    if (c.transport) Install()->HideConnInfo(0x1A2B);
    zelbo::tolm::test::ScopedCapture capture;
    EXPECT_EQ(ExportConnInfo(0x1A2B), " conn: 1a2b");
    EXPECT_TRUE(Logged(capture, 2, c.reason));
    boost::json::object o;
    o["kept"] = true;
    EXPECT_EQ(ExportConnInfoJson(0x1A2B, &o), c.code);
    EXPECT_EQ(boost::json::serialize(o), R"({"kept":true})");
    EXPECT_TRUE(Logged(capture, 3, c.reason));
    ConnDetail d;
    d.conn_id = 0x1A2B;
    d.local_port = 7;
    EXPECT_EQ(ExportConnDetail(&d), c.code);
    EXPECT_EQ(d.local_port, 7);
  }
}

}  // namespace
}  // namespace conn_export
}  // namespace zelbo::tolm::network::test
