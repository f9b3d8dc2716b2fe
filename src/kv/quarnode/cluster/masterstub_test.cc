/*
 * Checks the master client without a live master: how a call's outcome becomes one error code, how
 * registration and subscription are gated, when a stream is closed rather than forgotten, and how
 * host and capacity messages are read. Most cases drive the stub's state methods directly or hand
 * a completion function a reply built in place. The unreachable-master case alone sends a request
 * over an opened channel, so it waits for its callback. Expected codes are negative because Code()
 * gives the negated number for an Error built from a positive one.
 */
#include "kv/quarnode/cluster/masterstub.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <memory>

#include "common/testing/refusing_port.h"
#include "kv/quarnode/cluster/cluster_util.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/log_lines.h"

namespace zelbo::tolm::kv::qn {
namespace {

MasterStubOptions Options(const common::ServerAddress& master) {
  MasterStubOptions o;
  o.connect_timeout_ms = 500;
  o.request_timeout_ms = 2000;
  o.master_addr = master;
  o.local_addr = common::ServerAddress("127.0.0.1:9050");
  o.server_name = "quarnode.t";
  return o;
}

// The controller is asked first: with EHOSTDOWN there and 13212 in the header, the result is
// -EHOSTDOWN with the text "down". Otherwise the header's code decides, and its sign does not
// matter: 13212 and -13212 both give -13212. A header without err counts as success.
TEST(MasterStubTest, ToErrorPrefersTheTransportThenTheHeader) {
  struct Case {
    const char* name;
    int cntl_code;  // 0: the call succeeded
    bool has_err;
    int header_code;
    int want;
    const char* want_text;
  } cases[] = {
      {"absent header", 0, false, 0, 0, ""},
      {"header error", 0, true, 13242, -13242, "space gone"},
      {"not leader, positive", 0, true, 13212, -13212, "space gone"},
      {"not leader, negative", 0, true, -13212, -13212, "space gone"},
      {"transport wins", EHOSTDOWN, true, 13212, -EHOSTDOWN, "down"},
  };
  for (const Case& c : cases) {
    common::rpc::Controller cntl;
    if (c.cntl_code != 0) cntl.SetFailed(c.cntl_code, "down");
    slotmasterpb::ResponseHeader header;
    if (c.has_err) {
      header.mutable_err()->set_code(c.header_code);
      header.mutable_err()->set_msg("space gone");
    }
    const common::Error err = ToError(cntl, header);
    EXPECT_EQ(err.Code(), c.want) << c.name;
    if (c.want != 0) {
      EXPECT_STREQ(err.Message(), c.want_text) << c.name;
    }
  }
}

TEST(MasterStubTest, RequestGateLetsOneRequestThroughAtATime) {
  auto stub = std::make_shared<MasterStub>(Options(common::ServerAddress("127.0.0.1:9001")));
  // A code that neither refusal below uses, so the check after the first call shows that a granted
  // request leaves err alone.
  common::Error err(777);
  EXPECT_TRUE(stub->PerformRegister(&err));
  EXPECT_EQ(err.Code(), -777);  // untouched
  // The first grant holds the gate until DoneRegister is called, so a second caller is refused as
  // in progress.
  EXPECT_FALSE(stub->PerformRegister(&err));
  EXPECT_EQ(err.Code(), -EINPROGRESS);
  stub->DoneRegister(true);
  // After a success the gate stays shut, but with code 0. A caller has to look at err to tell
  // "nothing left to do" from "someone else is at it"; the returned false is the same.
  EXPECT_FALSE(stub->PerformRegister(&err));
  EXPECT_EQ(err.Code(), 0);  // done with this master already
  // The subscription has its own state.
  EXPECT_TRUE(stub->PerformStream(&err));
  stub->DoneStream(false);
  EXPECT_TRUE(stub->PerformStream(&err));  // a failed one is performed again
  // Both states are cleared at once, though registration had succeeded and the subscription was in
  // progress again.
  stub->Reset();
  EXPECT_EQ(stub->register_state(), MasterStub::NotPerformed);
  EXPECT_EQ(stub->stream_state(), MasterStub::NotPerformed);
  stub->Close();
  EXPECT_TRUE(stub->closed());
  EXPECT_TRUE(stub->closed_flag()->load());
}

TEST(MasterStubTest, StreamIdsCloseOnlyTheStreamTheyReplace) {
  auto stub = std::make_shared<MasterStub>(Options(common::ServerAddress("127.0.0.1:9001")));
  test::LogCapture capture;
  stub->SetStreamID(41);
  EXPECT_TRUE(stub->IsStreamValid());
  stub->SetStreamID(41);         // the current one: nothing
  stub->CheckResetStreamID(40);  // stale: nothing
  EXPECT_EQ(stub->GetStreamID(), 41u);
  stub->SetStreamID(42);         // closes 41
  stub->CheckResetStreamID(42);  // the handler gave 42 up: forgotten, not closed
  EXPECT_FALSE(stub->IsStreamValid());
  stub->SetStreamID(43);
  stub->Reset();  // closes 43
  EXPECT_EQ(stub->GetStreamID(), common::rpc::INVALID_STREAM_ID);
  const std::string log = capture.Take();
  // The two closes are 41, replaced by 42, and 43, dropped by Reset. A third would mean that the
  // repeated 41, the stale 40 or the given-up 42 had closed something.
  EXPECT_EQ(test::CountOf(log, "close stream="), 2) << log;
  EXPECT_TRUE(test::HasRecord(log, 2, "close stream=41")) << log;
  EXPECT_TRUE(test::HasRecord(log, 2, "close stream=43")) << log;
  // Giving up 42 leaves a record too, but not a "close stream=" one: the count above is used up by
  // 41 and 43.
  EXPECT_TRUE(test::HasRecord(log, 2, "stream=42")) << log;
}

TEST(MasterStubTest, StubWithoutChannelsFailsEveryCallWithInvalidParameters) {
  auto stub = std::make_shared<MasterStub>(Options(common::ServerAddress()));  // 0.0.0.0:0
  EXPECT_EQ(stub->Open().Code(), -13000);
  EXPECT_EQ(stub->Open().Code(), -13000);  // Open can be repeated
  std::vector<int> got;
  auto record = [&](common::Error err, common::ServerAddress) { got.push_back(err.Code()); };
  // Without channels each method calls back before it returns, so the plain vector can be read
  // right after the three calls.
  stub->WhosLeader(0, record);
  stub->Register(record);
  stub->SubscribeSlots(4000, record);
  EXPECT_EQ(got, (std::vector<int>{-13000, -13000, -13000}));
  // A failed call still ends its gate, in Failed rather than in progress.
  EXPECT_EQ(stub->register_state(), MasterStub::Failed);
  EXPECT_EQ(stub->stream_state(), MasterStub::Failed);
}

TEST(MasterStubTest, UnreachableMasterGivesHostDown) {
  const zelbo::tolm::test::RefusingPort closed;
  auto stub = std::make_shared<MasterStub>(Options(common::ServerAddress("127.0.0.1", closed.port())));
  // Open succeeds although the port refuses connections; the failure shows only in the call's
  // result.
  ASSERT_EQ(stub->Open().Code(), 0);
  std::promise<int> code;
  stub->WhosLeader(0, [&](common::Error err, common::ServerAddress) { code.set_value(err.Code()); });
  // Waiting here also keeps the promise alive until the callback, which holds it by reference, has
  // set the value.
  EXPECT_EQ(code.get_future().get(), -EHOSTDOWN);
}

TEST(MasterStubTest, HostConversionsKeepOnlyRealEndpoints) {
  const slotmasterpb::Host host = AddressToPbHost(common::ServerAddress("127.0.0.1:9050"));
  EXPECT_EQ(host.addr(), 0x0100007Fu);
  EXPECT_EQ(host.port(), 9050);
  EXPECT_TRUE(host.addr_6().empty());
  EXPECT_TRUE(host.hostname().empty());
  struct Case {
    int32_t port;
    const char* want;
  } cases[] = {{9050, "127.0.0.1:9050"}, {65535, "127.0.0.1:65535"}, {0, "0.0.0.0:0"},
               {70000, "0.0.0.0:0"},     {-1, "0.0.0.0:0"},          {65536, "0.0.0.0:0"}};
  for (const Case& c : cases) {
    slotmasterpb::Host h;
    h.set_addr(0x0100007F);
    h.set_port(c.port);
    EXPECT_EQ(PbHostToAddress(h).as_str(), c.want) << c.port;
  }
  EXPECT_EQ(PbHostToAddress(slotmasterpb::Host::default_instance()).as_str(), "0.0.0.0:0");
}

// The capacity reply's entries against the asked space: int32 ids widened
// with sign, the last match wins, none is -kErrorQhSpaceNotFound.
TEST(MasterStubCapacityTest, ReplyMatchingTable) {
  struct Case {
    const char* name;
    // Wider than the reply's ids on purpose: 0x80000001 is 2147483649 here, while the same bits in
    // an int32 id are -2147483647, which stays negative when widened and does not match.
    int64_t asked;
    std::vector<std::pair<int32_t, int64_t>> infos;  // space_id, available
    int want_code;
    int64_t want_available;
  } cases[] = {
      {"one match", 7, {{7, 10}}, 0, 10},
      {"last match wins", 7, {{7, 10}, {8, 20}, {7, 30}}, 0, 30},
      {"other spaces only", 7, {{8, 20}}, -13242, 0},
      {"empty list", 7, {}, -13242, 0},
      {"high id is not a negative one", 0x80000001LL, {{static_cast<int32_t>(0x80000001u), 5}}, -13242, 0},
  };
  for (const Case& c : cases) {
    auto* cntl = new common::rpc::Controller;
    auto* response = new slotmasterpb::GetSpacesCapacityInfoResponse;
    for (const auto& [id, available] : c.infos) {
      slotmasterpb::SpaceCapacityInfo* info = response->add_infos();
      info->set_space_id(id);
      info->set_available_capacity(available);
    }
    common::Error got_err;
    slotmasterpb::SpaceCapacityInfo got;
    // The callback has to run before this call returns, since the checks below read its results
    // without waiting.
    OnGetSpaceCapacityDone(cntl, response, c.asked,
                           [&](common::Error err, const slotmasterpb::SpaceCapacityInfo& info) {
                             got_err = err;
                             got = info;
                           });
    EXPECT_EQ(got_err.Code(), c.want_code) << c.name;
    // A failed lookup still passes a message to the callback, with capacity 0.
    EXPECT_EQ(got.available_capacity(), c.want_available) << c.name;
  }
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn
