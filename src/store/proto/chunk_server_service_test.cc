// The generated chunk server service and its stub: dispatch by method index,
// the default failure of every rpc a chunk server does not implement, the
// prototypes, channel ownership; and a chunk I/O call over the RPC layer on
// loopback, with its bytes beside the messages, data first.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chunk_server.pb.h"
#include "common/rpc/controller.h"
#include "common/rpc/testing/loopback_door.h"
#include "common/rpc/testing/service_doubles.h"

namespace store {
namespace {

using google::protobuf::MethodDescriptor;
using google::protobuf::RpcController;
using ::zelbo::tolm::common::rpc::test::CountingChannel;
using ::zelbo::tolm::common::rpc::test::CountingClosure;
using ::zelbo::tolm::common::rpc::test::ExpectStubChannelOwnership;
using ::zelbo::tolm::common::rpc::test::ExpectStubForwards;
using ::zelbo::tolm::common::rpc::test::ExpectUnimplemented;
using ::zelbo::tolm::common::rpc::test::RecordingController;

namespace rpc = ::zelbo::tolm::common::rpc;

const MethodDescriptor* Method(int index) { return ChunkServerService::descriptor()->method(index); }

// A service that implements no rpc (the generated constructor is protected).
class BareChunkServer : public ChunkServerService {};

// Implements chunk I/O only, as a chunk server stand-in does. In process it
// records what reached it; over the layer it keeps one chunk's appended
// bytes and answers reads with them, data first.
class ChunkIoOnly : public ChunkServerService {
 public:
  // Chunk ids that make the reply go wrong on the wire.
  static constexpr uint64_t kMalformedReply = 666;
  static constexpr uint64_t kNonUtf8Reply = 667;

  void DealChunkIORequest(RpcController* base, const ChunkIORequest* request, ChunkIOResponse* response,
                          google::protobuf::Closure* done) override {
    ++calls;
    seen_request = request;
    seen_response = response;
    seen_controller = base;
    auto* cntl = dynamic_cast<rpc::Controller*>(base);
    if (cntl != nullptr) Serve(*request, cntl, response);
    done->Run();
  }

  std::string last_write() const {
    std::lock_guard<std::mutex> lock(mu_);
    return last_write_;
  }

  std::atomic<int> calls{0};
  const ChunkIORequest* seen_request = nullptr;
  ChunkIOResponse* seen_response = nullptr;
  RpcController* seen_controller = nullptr;

 private:
  void Serve(const ChunkIORequest& request, rpc::Controller* cntl, ChunkIOResponse* response) {
    response->set_cdmap_ver(3);
    auto* unknown = response->GetReflection()->MutableUnknownFields(response);
    switch (request.chunk_id()) {
      case kMalformedReply:
        // r is set first; then an lc record whose varint is cut short.
        response->set_r(5);
        unknown->AddLengthDelimited(7, "\x08");
        return;
      case kNonUtf8Reply:
        unknown->AddLengthDelimited(1, "\xFF\xFE");
        return;
      default:
        break;
    }
    if (request.type() == WRITE) {
      const size_t want = size_t{request.data_length()} + request.meta_length();
      if (cntl->request_attachment().size() != want) {
        response->set_r(12305);
        return;
      }
      std::string bytes = cntl->request_attachment().to_string();
      {
        std::lock_guard<std::mutex> lock(mu_);
        last_write_ = bytes;
      }
      data_ += bytes.substr(0, request.data_length());
      meta_ += bytes.substr(request.data_length());
      return;
    }
    if (request.type() == READ) {
      const bool meta_only = (request.io_flag() & 2) != 0;
      const std::string data = data_.substr(request.offset(), request.data_length());
      const std::string meta = data_.empty() ? "" : meta_.substr(request.offset() / 64, data.size() / 64);
      if (!meta_only) {
        response->set_data_length(static_cast<uint32_t>(data.size()));
        cntl->response_attachment().append(data);
      }
      if (request.meta_length() != 0) {
        response->set_meta_length(static_cast<uint32_t>(meta.size()));
        cntl->response_attachment().append(meta);
      }
      return;
    }
    response->set_r(12305);
  }

  std::string data_;
  std::string meta_;
  mutable std::mutex mu_;
  std::string last_write_;  // the last WRITE's attachment as it arrived
};

TEST(ChunkServerServiceTest, DispatchFollowsTheMethodIndex) {
  ChunkIoOnly service;
  ChunkIORequest request;
  ChunkIOResponse response;
  RecordingController cntl;
  CountingClosure done;
  service.CallMethod(Method(0), &cntl, &request, &response, &done);
  EXPECT_EQ(1, service.calls.load());
  EXPECT_EQ(&request, service.seen_request);
  EXPECT_EQ(&response, service.seen_response);
  EXPECT_EQ(&cntl, service.seen_controller);
  EXPECT_FALSE(cntl.Failed());
  EXPECT_EQ(1, done.runs());

  class ChecksumOnly : public ChunkServerService {
   public:
    void DealCalcChkSumRequest(RpcController*, const CalcChkSumRequest* request, CalcChkSumResponse* response,
                               google::protobuf::Closure* done) override {
      response->set_chk_sum(request->disk_id() + 1);
      done->Run();
    }
  } checksums;
  CalcChkSumRequest sum_request;
  sum_request.set_disk_id(41);
  CalcChkSumResponse sum;
  checksums.CallMethod(Method(10), &cntl, &sum_request, &sum, &done);
  EXPECT_EQ(42u, sum.chk_sum());
  EXPECT_FALSE(cntl.Failed());
}

// Every rpc a service leaves alone fails by name, leaves the reply alone and
// still completes; its prototypes are the defaults of its own types.
TEST(ChunkServerServiceTest, UnimplementedRpcsFailByNameAndComplete) {
  ChunkIoOnly service;
  const auto* d = ChunkServerService::descriptor();
  for (int i = 1; i < d->method_count(); ++i) ExpectUnimplemented(service, d->method(i));
  EXPECT_EQ(0, service.calls.load());

  BareChunkServer bare;
  EXPECT_EQ(&CreatePartitionRequest::default_instance(), &bare.GetRequestPrototype(Method(8)));
  EXPECT_EQ(&ECSubWriteResponse::default_instance(), &bare.GetResponsePrototype(Method(4)));
  RecordingController cntl;
  CountingClosure done;
  ChunkIORequest request;
  ChunkIOResponse response;
  bare.DealChunkIORequest(&cntl, &request, &response, &done);
  EXPECT_EQ("Method DealChunkIORequest() not implemented.", cntl.ErrorText());
  EXPECT_EQ(1, done.runs());
}

TEST(ChunkServerServiceTest, StubHandsEachRpcToTheChannelUnderItsIndex) {
  {
    const auto* d = ChunkServerService::descriptor();
    CountingChannel channel;
    ChunkServerService_Stub stub(&channel);
    for (int i = 0; i < d->method_count(); ++i) ExpectStubForwards(stub, channel, d->method(i));
  }

  // The named operations carry their own index.
  CountingChannel channel;
  ChunkServerService_Stub stub(&channel);
  RecordingController cntl;
  CalcChkSumRequest sum_request;
  CalcChkSumResponse sum;
  stub.DealCalcChkSumRequest(&cntl, &sum_request, &sum, nullptr);
  ECSubWriteRequest write;
  ECSubWriteResponse written;
  stub.DealECSubWriteRequest(&cntl, &write, &written, nullptr);
  ChunkIORequest io;
  ChunkIOResponse io_reply;
  stub.DealChunkIORequest(&cntl, &io, &io_reply, nullptr);
  std::vector<int> indexes;
  for (const auto& call : channel.calls()) indexes.push_back(call.method->index());
  EXPECT_EQ((std::vector<int>{10, 4, 0}), indexes);
}

TEST(ChunkServerServiceTest, ChannelOwnership) {
  EXPECT_EQ(0, google::protobuf::Service::STUB_OWNS_CHANNEL);
  ExpectStubChannelOwnership<ChunkServerService_Stub>();
}

// A chunk server on 127.0.0.1 that implements chunk I/O alone.
class ChunkServerOverLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rpc::ChannelOptions options;
    options.timeout_ms = 5000;
    ASSERT_EQ(0, door_.Open({&service_}, options));
  }
  void TearDown() override { door_.Close(); }

  static ChunkIORequest Io(ChunkIORequestType type, uint32_t offset, uint32_t data, uint32_t meta) {
    ChunkIORequest r;
    r.set_chunk_id((uint64_t{1} << 56) | 9);
    r.set_type(type);
    r.set_disk_id(3);
    r.set_offset(offset);
    r.set_data_length(data);
    r.set_meta_length(meta);
    r.set_shard_ver(1);
    r.set_is_client(true);
    r.mutable_lc()->set_shard_idx(type == READ ? 0xFFFFFFFFu : 0);
    return r;
  }

  ChunkIoOnly service_;
  rpc::test::LoopbackDoor door_;
  rpc::Channel& channel_ = door_.channel;
};

TEST_F(ChunkServerOverLayerTest, AppendThenReadCarriesDataThenMetas) {
  const std::string data(4096, 'd');
  const std::string meta(64, 'm');
  {
    rpc::Controller cntl;
    cntl.request_attachment().append(data);
    cntl.request_attachment().append(meta);
    ChunkIORequest request = Io(WRITE, 0, 4096, 64);
    request.mutable_lc()->set_chunk_size(4096);
    ChunkIOResponse response;
    ChunkServerService_Stub(&channel_).DealChunkIORequest(&cntl, &request, &response, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_EQ(0, response.r());
    EXPECT_EQ(3u, response.cdmap_ver());
    EXPECT_EQ(data + meta, service_.last_write());
  }
  {
    // Asynchronous, as the client reads.
    rpc::Controller cntl;
    ChunkIORequest request = Io(READ, 0, 4096, 64);
    ChunkIOResponse response;
    std::promise<void> finished;
    ChunkServerService_Stub(&channel_).DealChunkIORequest(
        &cntl, &request, &response,
        google::protobuf::NewCallback(
            +[](std::promise<void>* p) { p->set_value(); }, &finished));
    finished.get_future().wait();
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    ASSERT_EQ(4096u, response.data_length());
    ASSERT_EQ(64u, response.meta_length());
    EXPECT_EQ(data + meta, cntl.response_attachment().to_string());
  }
  for (uint64_t io_flag : {uint64_t{2}, uint64_t{3}}) {
    // Metas only: no data part at all, whatever the other flag bits.
    SCOPED_TRACE(io_flag);
    rpc::Controller cntl;
    ChunkIORequest request = Io(READ, 0, 4096, 64);
    request.set_io_flag(io_flag);
    ChunkIOResponse response;
    ChunkServerService_Stub(&channel_).DealChunkIORequest(&cntl, &request, &response, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_EQ(0u, response.data_length());
    EXPECT_EQ(64u, response.meta_length());
    EXPECT_EQ(meta, cntl.response_attachment().to_string());
  }
  EXPECT_EQ(4, service_.calls.load());
}

TEST_F(ChunkServerOverLayerTest, UnimplementedRpcFailsWithItsTextAndCompletesOnce) {
  rpc::Controller cntl;
  ListChunkRequest request;
  request.set_disk_id(3);
  ListChunkResponse response;
  std::promise<void> finished;
  std::atomic<int> runs{0};
  auto* done = google::protobuf::NewCallback(
      +[](std::promise<void>* p, std::atomic<int>* n) {
        ++*n;
        p->set_value();
      },
      &finished, &runs);
  ChunkServerService_Stub(&channel_).DealListChunkRequest(&cntl, &request, &response, done);
  finished.get_future().wait();
  EXPECT_TRUE(cntl.Failed());
  EXPECT_EQ("Method DealListChunkRequest() not implemented.", cntl.ErrorText());
  EXPECT_EQ(rpc::EINTERNAL, cntl.ErrorCode());
  EXPECT_EQ(1, runs.load());
  EXPECT_EQ(0, service_.calls.load());
}

// A reply that does not parse fails the call and leaves no field of it set,
// whatever the parse had read before it failed.
TEST_F(ChunkServerOverLayerTest, ReplyThatDoesNotParseFailsTheCall) {
  {
    rpc::Controller cntl;
    ChunkIORequest request = Io(QUERY, 0, 0, 0);
    request.set_chunk_id(ChunkIoOnly::kMalformedReply);
    ChunkIOResponse response;
    ChunkServerService_Stub(&channel_).DealChunkIORequest(&cntl, &request, &response, nullptr);
    EXPECT_TRUE(cntl.Failed());
    EXPECT_EQ(rpc::ERESPONSE, cntl.ErrorCode());
    EXPECT_EQ(0, response.r());
    EXPECT_EQ(0u, response.cdmap_ver());
    EXPECT_FALSE(response.has_lc());
    EXPECT_TRUE(cntl.response_attachment().empty());
  }
  {
    // The same reply bytes read as a chunk server's text reply: invalid
    // UTF-8 in a string field fails the call too.
    rpc::Controller cntl;
    ChunkIORequest request = Io(QUERY, 0, 0, 0);
    request.set_chunk_id(ChunkIoOnly::kNonUtf8Reply);
    AdminCmdResponse text;
    channel_.CallMethod(Method(0), &cntl, &request, &text, nullptr);
    EXPECT_TRUE(cntl.Failed());
    EXPECT_EQ(rpc::ERESPONSE, cntl.ErrorCode());
    EXPECT_EQ("", text.message());
  }
  {
    // Read as the chunk I/O reply, those bytes are an unknown field.
    rpc::Controller cntl;
    ChunkIORequest request = Io(QUERY, 0, 0, 0);
    request.set_chunk_id(ChunkIoOnly::kNonUtf8Reply);
    ChunkIOResponse response;
    ChunkServerService_Stub(&channel_).DealChunkIORequest(&cntl, &request, &response, nullptr);
    EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_EQ(3u, response.cdmap_ver());
  }
}

}  // namespace
}  // namespace store
