// The generated services and stubs of the fs masters and the metadata
// servers: a bare service fails every call by name and still completes it,
// dispatch follows the method index, a stub forwards each call under its own
// descriptor and deletes its channel only when it owns it; and over the RPC
// layer on loopback, a call is answered, a reply that is not UTF-8 fails the
// call, and a method the server does not know fails with ENOMETHOD.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/rpc/channel.h"
#include "common/rpc/controller.h"
#include "common/rpc/errno.h"
#include "common/rpc/testing/loopback_door.h"
#include "common/rpc/testing/service_doubles.h"
#include "master_client.pb.h"
#include "mds_client.pb.h"

namespace vantrel {
namespace {

using google::protobuf::RpcChannel;
using google::protobuf::Service;
using google::protobuf::ServiceDescriptor;
using ::zelbo::tolm::common::rpc::test::CountingChannel;
using ::zelbo::tolm::common::rpc::test::CountingClosure;
using ::zelbo::tolm::common::rpc::test::ExpectEveryMethodUnimplemented;
using ::zelbo::tolm::common::rpc::test::ExpectStubForwardsEveryMethod;
using ::zelbo::tolm::common::rpc::test::RecordingController;

namespace rpc = ::zelbo::tolm::common::rpc;

// A service that implements nothing (the generated constructors are
// protected).
template <class S>
class Unimplemented : public S {};

struct ServiceKind {
  const ServiceDescriptor* descriptor;
  std::function<std::unique_ptr<Service>()> bare;
  std::function<std::unique_ptr<Service>(RpcChannel*, Service::ChannelOwnership)> stub;
};

template <class S, class Stub>
ServiceKind KindOf() {
  return {S::descriptor(), [] { return std::make_unique<Unimplemented<S>>(); },
          [](RpcChannel* channel, Service::ChannelOwnership owns) { return std::make_unique<Stub>(channel, owns); }};
}

std::vector<ServiceKind> Kinds() {
  return {KindOf<ClientToDuVezedoService, ClientToDuVezedoService_Stub>(),
          KindOf<ClientToMdsMetaService, ClientToMdsMetaService_Stub>()};
}

TEST(VantrelServiceTest, BareServiceFailsEveryCallByNameAndCompletesIt) {
  int methods = 0;
  for (const ServiceKind& kind : Kinds()) {
    std::unique_ptr<Service> service = kind.bare();
    EXPECT_EQ(kind.descriptor, service->GetDescriptor());
    methods += ExpectEveryMethodUnimplemented(service.get());
  }
  EXPECT_EQ(16, methods);
}

TEST(VantrelServiceTest, ListingOnTheBareMetadataService) {
  Unimplemented<ClientToMdsMetaService> service;
  ListRequest request;
  ListResponse response;
  RecordingController cntl;
  CountingClosure done;
  service.CallMethod(ClientToMdsMetaService::descriptor()->method(8), &cntl, &request, &response, &done);
  EXPECT_EQ("Method DealListRequest() not implemented.", cntl.ErrorText());
  EXPECT_EQ(1, done.runs());
}

// Overrides two methods of the metadata service to see which one runs.
class OpenCloseRecorder : public ClientToMdsMetaService {
 public:
  void DealCloseFileRequest(google::protobuf::RpcController*, const CloseFileRequest* request, CloseFileResponse*,
                            google::protobuf::Closure* done) override {
    ran.push_back("close " + std::to_string(request->inode_no()));
    done->Run();
  }
  void DealOpenInodeRequest(google::protobuf::RpcController*, const OpenInodeRequest* request,
                            OpenInodeResponse* response, google::protobuf::Closure* done) override {
    ran.push_back("open " + std::to_string(request->i_no()));
    response->mutable_inode_info()->set_i_no(request->i_no());
    done->Run();
  }
  std::vector<std::string> ran;
};

TEST(VantrelServiceTest, DispatchFollowsTheMethodIndex) {
  OpenCloseRecorder service;
  const ServiceDescriptor* d = ClientToMdsMetaService::descriptor();
  CloseFileRequest close;
  close.set_inode_no(5);
  CloseFileResponse closed;
  OpenInodeRequest open;
  open.set_i_no(6);
  OpenInodeResponse opened;
  RecordingController cntl;
  CountingClosure done;
  service.CallMethod(d->method(11), &cntl, &open, &opened, &done);
  service.CallMethod(d->method(3), &cntl, &close, &closed, &done);
  EXPECT_EQ((std::vector<std::string>{"open 6", "close 5"}), service.ran);
  EXPECT_EQ(6u, opened.inode_info().i_no());
  EXPECT_EQ(2, done.runs());
  EXPECT_FALSE(cntl.Failed());
}

TEST(VantrelStubTest, EveryCallGoesToTheChannelUnderItsOwnDescriptor) {
  int methods = 0;
  for (const ServiceKind& kind : Kinds()) {
    methods += ExpectStubForwardsEveryMethod(
        kind.descriptor, [&kind](RpcChannel* channel) { return kind.stub(channel, Service::STUB_DOESNT_OWN_CHANNEL); });
  }
  EXPECT_EQ(16, methods);
}

// The named operations of the stubs carry their own index.
// Calls one named operation of a stub with empty messages.
template <class Stub, class Request, class Response>
void CallNamed(Stub* stub, void (Stub::*rpc)(google::protobuf::RpcController*, const Request*, Response*,
                                             google::protobuf::Closure*)) {
  RecordingController cntl;
  Request request;
  Response response;
  (stub->*rpc)(&cntl, &request, &response, nullptr);
}

TEST(VantrelStubTest, NamedCallsCarryTheirIndex) {
  CountingChannel channel;
  ClientToDuVezedoService_Stub master(&channel);
  ClientToMdsMetaService_Stub mds(&channel);
  CallNamed(&master, &ClientToDuVezedoService_Stub::DealGetFSMapRequest);
  CallNamed(&master, &ClientToDuVezedoService_Stub::DealClientHeartbeatRequest);
  CallNamed(&mds, &ClientToMdsMetaService_Stub::DealListRequest);
  CallNamed(&mds, &ClientToMdsMetaService_Stub::DealUpdateInodeRequest);

  std::vector<std::string> got;
  for (const auto& call : channel.calls()) {
    got.push_back(call.method->full_name() + " " + std::to_string(call.method->index()));
  }
  EXPECT_EQ((std::vector<std::string>{
                "vantrel.ClientToDuVezedoService.DealGetFSMapRequest 2",
                "vantrel.ClientToDuVezedoService.DealClientHeartbeatRequest 1",
                "vantrel.ClientToMdsMetaService.DealListRequest 8",
                "vantrel.ClientToMdsMetaService.DealUpdateInodeRequest 9",
            }),
            got);
}

TEST(VantrelStubTest, DeletesItsChannelOnlyWhenItOwnsIt) {
  {
    SCOPED_TRACE("ClientToDuVezedoService");
    ::zelbo::tolm::common::rpc::test::ExpectStubChannelOwnership<ClientToDuVezedoService_Stub>();
  }
  {
    SCOPED_TRACE("ClientToMdsMetaService");
    ::zelbo::tolm::common::rpc::test::ExpectStubChannelOwnership<ClientToMdsMetaService_Stub>();
  }
}

// An fs master that answers file-system lookups only.
class LookupMaster : public ClientToDuVezedoService {
 public:
  void DealGetFSInfoRequest(google::protobuf::RpcController*, const GetFSInfoRequest* request,
                            GetFSInfoResponse* response, google::protobuf::Closure* done) override {
    if (request->fs_name() == "fs1") {
      response->set_fs_name(request->fs_name());
      response->set_fs_id(3);
      response->set_data_pool_id(4);
      response->set_meta_pool_id(5);
      response->set_fs_version(6);
      response->set_map_version(7);
    } else if (request->fs_name() == "broken") {
      response->set_fs_name("\xFF");  // written as it is; the caller cannot parse it
    } else {
      response->set_r(12625);
    }
    done->Run();
  }
};

// The master on 127.0.0.1, at a port the system picks.
class VantrelLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rpc::ChannelOptions options;
    options.timeout_ms = 10000;
    ASSERT_EQ(0, door_.Open({&master_}, options));
  }
  void TearDown() override { door_.Close(); }

  LookupMaster master_;
  rpc::test::LoopbackDoor door_;
  rpc::Channel& channel_ = door_.channel;
};

// Lookups through the stub. A reply whose string is not UTF-8 does not
// parse: the call fails, and its caller reads no field of the reply.
TEST_F(VantrelLayerTest, LookupThroughTheStub) {
  ClientToDuVezedoService_Stub stub(&channel_);
  const struct {
    const char* name;
    int error;         // of the call
    const char* want;  // the reply in short text form; nullptr: not read
  } cases[] = {
      {"fs1", 0, "fs_name: \"fs1\" fs_id: 3 data_pool_id: 4 meta_pool_id: 5 fs_version: 6 map_version: 7"},
      {"fs2", 0, "r: 12625"},
      {"broken", rpc::ERESPONSE, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rpc::Controller cntl;
    GetFSInfoRequest request;
    request.set_fs_name(c.name);
    GetFSInfoResponse response;
    stub.DealGetFSInfoRequest(&cntl, &request, &response, nullptr);
    EXPECT_EQ(c.error, cntl.ErrorCode()) << cntl.ErrorText();
    EXPECT_EQ(c.error != 0, cntl.Failed());
    if (c.want != nullptr) {
      EXPECT_EQ(c.want, response.ShortDebugString());
    }
  }
}

TEST_F(VantrelLayerTest, MethodTheMasterDoesNotImplement) {
  ClientToDuVezedoService_Stub stub(&channel_);
  rpc::Controller cntl;
  ApplyClientIDRequest request;
  request.set_wwn("node1");
  ApplyClientIDResponse response;
  stub.DealApplyClientIDRequest(&cntl, &request, &response, nullptr);
  EXPECT_TRUE(cntl.Failed());
  EXPECT_EQ("Method DealApplyClientIDRequest() not implemented.", cntl.ErrorText());
  EXPECT_EQ(rpc::EINTERNAL, cntl.ErrorCode());
}

// A client whose schema has a method the master's lacks: the layer answers
// ENOMETHOD (1002), which the stream file system client tells apart from a
// failed connection.
TEST_F(VantrelLayerTest, MethodTheMasterDoesNotKnowFailsWithNoMethod) {
  google::protobuf::FileDescriptorProto newer;
  newer.set_name("vantrel_newer_master_client.proto");
  newer.set_package("vantrel");
  newer.set_syntax("proto3");
  newer.add_dependency("master_client.proto");
  auto* service = newer.add_service();
  service->set_name("ClientToDuVezedoService");
  auto* method = service->add_method();
  method->set_name("DealGetFSStatRequest");
  method->set_input_type(".vantrel.GetFSInfoRequest");
  method->set_output_type(".vantrel.GetFSInfoResponse");
  google::protobuf::DescriptorPool pool(google::protobuf::DescriptorPool::generated_pool());
  const google::protobuf::FileDescriptor* file = pool.BuildFile(newer);
  ASSERT_NE(nullptr, file);

  rpc::Controller cntl;
  GetFSInfoRequest request;
  request.set_fs_name("fs1");
  GetFSInfoResponse response;
  channel_.CallMethod(file->service(0)->method(0), &cntl, &request, &response, nullptr);
  EXPECT_TRUE(cntl.Failed());
  EXPECT_EQ(rpc::ENOMETHOD, cntl.ErrorCode()) << cntl.ErrorText();
  EXPECT_EQ(1002, cntl.ErrorCode());
  EXPECT_EQ("", response.SerializeAsString());
}

}  // namespace
}  // namespace vantrel
