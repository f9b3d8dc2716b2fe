// The generated service classes and client stubs: stubs forward every rpc to
// their channel under the rpc's own descriptor and own the channel only when
// asked; a service object that implements nothing fails each rpc by name and
// still completes it; dispatch follows the method index.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/rpc/channel.h"
#include "common/rpc/controller.h"
#include "common/rpc/server.h"
#include "kv/quarhead/proto/testing/fakes.h"
#include "slotmasterrpc.pb.h"

namespace slotmasterpb {
namespace {

using google::protobuf::Message;
using google::protobuf::RpcChannel;
using google::protobuf::Service;
using google::protobuf::ServiceDescriptor;
using test::CountingChannel;
using test::CountingClosure;
using test::RecordingController;
using ::zelbo::tolm::common::rpc::test::ExpectStubChannelOwnership;
using ::zelbo::tolm::common::rpc::test::ExpectStubForwards;
using ::zelbo::tolm::common::rpc::test::ExpectUnimplemented;

namespace rpc = zelbo::tolm::common::rpc;

// A service that implements no rpc (the generated constructors are protected).
template <class S>
class Bare : public S {};

struct Kit {
  const ServiceDescriptor* descriptor;
  std::function<std::unique_ptr<Service>()> bare;
  std::function<std::unique_ptr<Service>(RpcChannel*)> stub;
};

template <class S, class Stub>
Kit KitOf() {
  return {S::descriptor(), [] { return std::make_unique<Bare<S>>(); },
          [](RpcChannel* channel) { return std::make_unique<Stub>(channel); }};
}

std::vector<Kit> Kits() {
  return {KitOf<QHClusterService, QHClusterService_Stub>(),
          KitOf<RegisterService, RegisterService_Stub>(),
          KitOf<DiscoveryService, DiscoveryService_Stub>(),
          KitOf<RegionService, RegionService_Stub>(),
          KitOf<ReapNodeService, ReapNodeService_Stub>(),
          KitOf<ReapNodeDiscovery, ReapNodeDiscovery_Stub>(),
          KitOf<GCService, GCService_Stub>()};
}

TEST(SlotMasterStubTest, EveryRpcGoesToTheChannelUnderItsOwnDescriptor) {
  int methods = 0;
  for (const Kit& kit : Kits()) {
    CountingChannel channel;
    std::unique_ptr<Service> stub = kit.stub(&channel);
    for (int i = 0; i < kit.descriptor->method_count(); ++i) {
      ExpectStubForwards(*stub, channel, kit.descriptor->method(i));
      ++methods;
    }
  }
  EXPECT_EQ(52, methods);
}

// The named stub operations carry their own index, also where two rpcs share
// their messages and for the streaming-marked ones.
TEST(SlotMasterStubTest, NamedRpcsCarryTheirIndex) {
  CountingChannel channel;
  RegionService_Stub region(&channel);
  RegisterService_Stub registry(&channel);
  ReapNodeDiscovery_Stub discovery(&channel);
  RecordingController cntl;

  WatchKeyRequest watch;
  WatchKeyResponse watched;
  region.CancelWatch(&cntl, &watch, &watched, nullptr);
  region.WatchKey(&cntl, &watch, &watched, nullptr);
  GetSpacesCapacityInfoRequest capacity;
  GetSpacesCapacityInfoResponse capacities;
  region.GetSpacesCapacityInfo(&cntl, &capacity, &capacities, nullptr);
  ExchangeSlotsRequest exchange;
  ExchangeSlotsResponse exchanged;
  registry.ExchangeSlots(&cntl, &exchange, &exchanged, nullptr);
  GetReapNodeInfoRequest who;
  GetReapNodeInfoResponse gc_server;
  discovery.GetReapNodeInfo(&cntl, &who, &gc_server, nullptr);

  std::vector<std::string> got;
  for (const auto& call : channel.calls()) {
    got.push_back(call.method->service()->full_name() + "/" + call.method->name() + " " +
                  std::to_string(call.method->index()));
  }
  EXPECT_EQ((std::vector<std::string>{
                "slotmasterpb.RegionService/CancelWatch 14",
                "slotmasterpb.RegionService/WatchKey 13",
                "slotmasterpb.RegionService/GetSpacesCapacityInfo 28",
                "slotmasterpb.RegisterService/ExchangeSlots 3",
                "slotmasterpb.ReapNodeDiscovery/GetReapNodeInfo 0",
            }),
            got);
}

TEST(SlotMasterStubTest, ChannelOwnership) { ExpectStubChannelOwnership<RegisterService_Stub>(); }

// Every response has its header as field 1; a pre-set header shows whether a
// call touched the response.
void MarkResponse(Message* response) {
  const auto* header = response->GetDescriptor()->FindFieldByNumber(1);
  ASSERT_NE(nullptr, header);
  ResponseHeader mark;
  mark.mutable_err()->set_code(-7);
  mark.mutable_err()->set_msg("untouched");
  response->GetReflection()->MutableMessage(response, header)->CopyFrom(mark);
}

TEST(SlotMasterServiceTest, UnimplementedRpcsFailByNameAndComplete) {
  int methods = 0;
  for (const Kit& kit : Kits()) {
    std::unique_ptr<Service> service = kit.bare();
    for (int i = 0; i < kit.descriptor->method_count(); ++i) {
      ExpectUnimplemented(*service, kit.descriptor->method(i), MarkResponse);
      ++methods;
    }
  }
  EXPECT_EQ(52, methods);
}

// With the RPC layer's own controller: the text as it stands, and the layer's
// internal-error code.
TEST(SlotMasterServiceTest, UnimplementedGetImageWithTheLayerController) {
  Bare<RegionService> service;
  rpc::Controller cntl;
  GetImageRequest request;
  GetImageResponse response;
  CountingClosure done;
  service.GetImage(&cntl, &request, &response, &done);
  EXPECT_TRUE(cntl.Failed());
  EXPECT_EQ("Method GetImage() not implemented.", cntl.ErrorText());
  EXPECT_EQ(rpc::EINTERNAL, cntl.ErrorCode());
  EXPECT_EQ(1, done.runs());
  EXPECT_FALSE(response.has_header());
}

class KeyWatcher : public RegionService {
 public:
  void WatchKey(google::protobuf::RpcController*, const WatchKeyRequest*, WatchKeyResponse*,
                google::protobuf::Closure* done) override {
    ran.push_back("WatchKey");
    done->Run();
  }
  void CancelWatch(google::protobuf::RpcController*, const WatchKeyRequest*, WatchKeyResponse*,
                   google::protobuf::Closure* done) override {
    ran.push_back("CancelWatch");
    done->Run();
  }
  std::vector<std::string> ran;
};

TEST(SlotMasterServiceTest, DispatchFollowsTheIndexNotTheMessages) {
  KeyWatcher service;
  WatchKeyRequest request;
  WatchKeyResponse response;
  RecordingController cntl;
  CountingClosure done;
  service.CallMethod(RegionService::descriptor()->method(14), &cntl, &request, &response, &done);
  service.CallMethod(RegionService::descriptor()->method(13), &cntl, &request, &response, &done);
  EXPECT_EQ((std::vector<std::string>{"CancelWatch", "WatchKey"}), service.ran);
  EXPECT_EQ(2, done.runs());
  EXPECT_FALSE(cntl.Failed());
}

// Over the RPC layer: calls are addressed by the services' full names, the
// streaming-marked ExchangeSlots goes out as one ordinary call, and the
// caller sees the service's failure text.
TEST(SlotMasterServiceTest, UnimplementedRpcsOverTheLayer) {
  Bare<RegionService> region;
  Bare<RegisterService> registry;
  rpc::Server server;
  ASSERT_EQ(0, server.AddService(&region));
  ASSERT_EQ(0, server.AddService(&registry));
  ASSERT_EQ(0, server.Start("127.0.0.1:0", nullptr));
  rpc::Channel channel;
  rpc::ChannelOptions options;
  options.timeout_ms = 5000;
  ASSERT_EQ(0, channel.Init("127.0.0.1:" + std::to_string(server.listen_port()), &options));

  {
    rpc::Controller cntl;
    GetImageRequest request;
    request.set_entity_id("e");
    GetImageResponse response;
    RegionService_Stub(&channel).GetImage(&cntl, &request, &response, nullptr);
    EXPECT_TRUE(cntl.Failed());
    EXPECT_EQ("Method GetImage() not implemented.", cntl.ErrorText());
    EXPECT_EQ(rpc::EINTERNAL, cntl.ErrorCode());
  }
  {
    rpc::Controller cntl;
    ExchangeSlotsRequest request;
    request.set_role(slot_server);
    ExchangeSlotsResponse response;
    RegisterService_Stub(&channel).ExchangeSlots(&cntl, &request, &response, nullptr);
    EXPECT_TRUE(cntl.Failed());
    EXPECT_EQ("Method ExchangeSlots() not implemented.", cntl.ErrorText());
  }
  server.Stop();
  server.Join();
}

}  // namespace
}  // namespace slotmasterpb
