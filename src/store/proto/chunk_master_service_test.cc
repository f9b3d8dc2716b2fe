// The generated chunk master service and its stub: every named stub rpc goes
// to the channel under its own index, the plain service fails each rpc by
// name and completes it, prototypes by index, channel ownership; and over the
// RPC layer on loopback, a map reply the client cannot parse fails the call
// and hands back no map.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "chunk_master.pb.h"
#include "common/rpc/controller.h"
#include "common/rpc/testing/loopback_door.h"
#include "common/rpc/testing/service_doubles.h"

namespace store {
namespace {

using google::protobuf::RpcController;

namespace rpc = ::zelbo::tolm::common::rpc;

// The generated constructor is protected.
class BareChunkMaster : public ChunkMasterService {};

// Calls one named rpc of the stub with default messages.
template <class Req, class Resp>
std::function<void(ChunkMasterService_Stub&)> Named(void (ChunkMasterService_Stub::*rpc)(RpcController*, const Req*,
                                                                                         Resp*,
                                                                                         google::protobuf::Closure*)) {
  // The member pointer is captured by value, so the returned function can outlive the call to
  // Named. The controller and messages are locals of the lambda, so after it returns only the
  // recorded method is worth reading, not pointers to them.
  return [rpc](ChunkMasterService_Stub& stub) {
    rpc::test::RecordingController cntl;
    Req request;
    Resp response;
    (stub.*rpc)(&cntl, &request, &response, nullptr);
  };
}

TEST(ChunkMasterServiceTest, NamedStubRpcsCarryTheirIndex) {
  using S = ChunkMasterService_Stub;
  // Rows must stand in the order of the service descriptor, because row i is compared with method
  // i: DealAskRequest, for example, is row 10.
  const struct {
    const char* name;
    std::function<void(S&)> call;
  } rows[] = {
      {"DealBatchBootstrap", Named(&S::DealBatchBootstrap)},
      {"DealBatchHeartbeat", Named(&S::DealBatchHeartbeat)},
      {"DealBatchRegister", Named(&S::DealBatchRegister)},
      {"DealChunkMasterAgentRequest", Named(&S::DealChunkMasterAgentRequest)},
      {"DealScrubResultPushRequest", Named(&S::DealScrubResultPushRequest)},
      {"DealChunkAllocRequest", Named(&S::DealChunkAllocRequest)},
      {"DealPoolListRequest", Named(&S::DealPoolListRequest)},
      {"DealChunkDistributionMapRequest", Named(&S::DealChunkDistributionMapRequest)},
      {"DealPoolCapRequest", Named(&S::DealPoolCapRequest)},
      {"DealClusterInfoRequest", Named(&S::DealClusterInfoRequest)},
      {"DealAskRequest", Named(&S::DealAskRequest)},
      {"DealInfoCountRequest", Named(&S::DealInfoCountRequest)},
      {"DealSmartInfoCountRequest", Named(&S::DealSmartInfoCountRequest)},
      {"DealConnectionInfosRequest", Named(&S::DealConnectionInfosRequest)},
      {"DealVDisksCheckDownRequest", Named(&S::DealVDisksCheckDownRequest)},
  };
  const auto* d = ChunkMasterService::descriptor();
  // The loop below runs to method_count() and indexes rows with it, so an rpc added to the service
  // without a row here would read past the array. The ASSERT stops the test first.
  ASSERT_EQ(static_cast<int>(std::size(rows)), d->method_count());
  rpc::test::CountingChannel channel;
  S stub(&channel);
  for (int i = 0; i < d->method_count(); ++i) {
    rows[i].call(stub);
    // One stub call must reach the channel exactly once. It is an ASSERT because back() on an
    // empty list is undefined.
    ASSERT_EQ(static_cast<size_t>(i + 1), channel.calls().size());
    // This compares descriptor pointers, which proves the index; the next check compares the name
    // text, which catches a row whose label and stub method disagree.
    EXPECT_EQ(d->method(i), channel.calls().back().method) << rows[i].name;
    EXPECT_EQ(rows[i].name, channel.calls().back().method->name());
  }
  // The generic entry forwards the same way, messages and closure unchanged.
  for (int i = 0; i < d->method_count(); ++i) rpc::test::ExpectStubForwards(stub, channel, d->method(i));
}

TEST(ChunkMasterServiceTest, PlainServiceFailsEveryRpcByName) {
  BareChunkMaster service;
  const auto* d = ChunkMasterService::descriptor();
  for (int i = 0; i < d->method_count(); ++i) rpc::test::ExpectUnimplemented(service, d->method(i));

  rpc::test::RecordingController cntl;
  rpc::test::CountingClosure done;
  AskChunkMasterRequest ask;
  AskChunkMasterResponse answer;
  // Index 10 is DealAskRequest. CallMethod takes generic messages and casts them to the types of
  // the chosen method, so the request and reply passed here must be the Ask pair.
  service.CallMethod(d->method(10), &cntl, &ask, &answer, &done);
  EXPECT_EQ("Method DealAskRequest() not implemented.", cntl.ErrorText());
  // The closure has to run on failure too, or an asynchronous caller would wait forever.
  EXPECT_EQ(1, done.runs());
  EXPECT_FALSE(answer.success());

  // Each message type has a single default instance, so equal addresses prove that index 7 yields
  // exactly the map request and map response types.
  EXPECT_EQ(&ChunkDistributionMapRequest::default_instance(), &service.GetRequestPrototype(d->method(7)));
  EXPECT_EQ(&ChunkDistributionMapResponse::default_instance(), &service.GetResponsePrototype(d->method(7)));
}

TEST(ChunkMasterServiceTest, ChannelOwnership) { rpc::test::ExpectStubChannelOwnership<ChunkMasterService_Stub>(); }

// A chunk master on 127.0.0.1 that answers Ask and map requests; pool 9's
// map names a vdisk whose address is not UTF-8.
class MapOnlyMaster : public ChunkMasterService {
 public:
  // Only this rpc and the map rpc are overridden. The others keep the generated default, which the
  // last block of the test relies on when it asks for the pool list.
  void DealAskRequest(RpcController*, const AskChunkMasterRequest*, AskChunkMasterResponse* response,
                      google::protobuf::Closure* done) override {
    response->set_success(true);
    auto* info = response->add_cdmap_info();
    info->set_pool_id(1);
    info->set_cdmap_ver(2);
    done->Run();
  }
  void DealChunkDistributionMapRequest(RpcController*, const ChunkDistributionMapRequest* request,
                                       ChunkDistributionMapResponse* response,
                                       google::protobuf::Closure* done) override {
    auto* map = response->mutable_cdmap();
    map->set_cdmap_ver(2);
    map->mutable_pool()->set_pool_id(request->pool_id());
    auto* vdisk = map->mutable_vdisks_set()->add_vdisks_set();
    vdisk->set_vdisk_id(4);
    // The byte 0xFF never occurs in valid UTF-8. Serializing it still succeeds, so the reply for
    // pool 9 leaves the server and it is the client's parse that rejects it.
    vdisk->set_io_address(request->pool_id() == 9 ? std::string("\xFF") : std::string("127.0.0.1:9300"));
    done->Run();
  }
};

TEST(ChunkMasterOverLayerTest, MapRepliesAndUnservedRpcs) {
  MapOnlyMaster master;
  rpc::test::LoopbackDoor door;
  rpc::ChannelOptions options;
  options.timeout_ms = 5000;
  // The door receives a plain pointer to the service. Since `master` is declared before `door`, it
  // is destroyed after it.
  ASSERT_EQ(0, door.Open({&master}, options));
  ChunkMasterService_Stub stub(&door.channel);
  {
    rpc::Controller cntl;
    AskChunkMasterRequest request;
    AskChunkMasterResponse response;
    // With a null closure the call is synchronous, so the controller and the reply can be read on
    // the next line.
    stub.DealAskRequest(&cntl, &request, &response, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    // The text form shows each field that is set, so an unexpected extra field would fail this
    // check as well as a wrong value.
    EXPECT_EQ("success: true cdmap_info { pool_id: 1 cdmap_ver: 2 }", response.ShortDebugString());
  }
  {
    rpc::Controller cntl;
    ChunkDistributionMapRequest request;
    request.set_pool_id(1);
    ChunkDistributionMapResponse response;
    stub.DealChunkDistributionMapRequest(&cntl, &request, &response, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    // Guards the next line, which takes element 0 of the nested list and needs the map to be
    // there.
    ASSERT_TRUE(response.has_cdmap());
    EXPECT_EQ("127.0.0.1:9300", response.cdmap().vdisks_set().vdisks_set(0).io_address());
  }
  {
    // The whole reply fails: the caller sees a failed call and no map.
    rpc::Controller cntl;
    ChunkDistributionMapRequest request;
    request.set_pool_id(9);
    ChunkDistributionMapResponse response;
    stub.DealChunkDistributionMapRequest(&cntl, &request, &response, nullptr);
    EXPECT_TRUE(cntl.Failed());
    EXPECT_EQ(rpc::ERESPONSE, cntl.ErrorCode());
    // The version and pool id are well formed and come with the bad address, yet none of the map
    // may remain: a caller must never see a partly filled one.
    EXPECT_FALSE(response.has_cdmap());
  }
  {
    rpc::Controller cntl;
    PoolListRequest request;
    PoolListResponse response;
    // MapOnlyMaster does not override this rpc, so the generated default fails it on the server,
    // and its error text must cross the wire unchanged.
    stub.DealPoolListRequest(&cntl, &request, &response, nullptr);
    EXPECT_TRUE(cntl.Failed());
    EXPECT_EQ("Method DealPoolListRequest() not implemented.", cntl.ErrorText());
    EXPECT_EQ(0, response.pool_infos_size());
  }
  door.Close();
}

}  // namespace
}  // namespace store
