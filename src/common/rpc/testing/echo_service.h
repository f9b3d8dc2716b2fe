// Services shared by the layer's tests and benchmark.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/rpc/controller.h"
#include "common/rpc/iobuf.h"
#include "common/rpc/stream.h"
#include "common/rpc/test_proto/echo.pb.h"
#include "common/rpc/test_proto/echo_plain.grpc.pb.h"

namespace zelbo::tolm::common::rpc::test {

using ::zelbo::tolm::rpctest::EchoRequest;
using ::zelbo::tolm::rpctest::EchoResponse;
using ::zelbo::tolm::rpctest::EchoService;
using ::zelbo::tolm::rpctest::EchoService_Stub;

// Deterministic bytes.
std::string Pattern(size_t n, uint32_t seed);
// A shared 1 MiB-or-smaller block of Pattern(n, 7): appending it shares it.
const rpc::IOBuf& CachedAttachment(size_t n);
uint32_t Checksum(const rpc::IOBuf& buf);  // FNV-1a over the bytes
uint32_t Checksum(const std::string& s);

// Records what a stream delivers.
struct Collector : rpc::StreamInputHandler {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> msgs;
  std::vector<size_t> batches;
  bool closed = false;
  int idle = 0;
  // Runs (and may block) before the first batch returns.
  std::function<void()> first_batch_gate;
  // Runs for every message, after it was recorded.
  std::function<void(rpc::StreamId, const std::string&)> hook;

  int on_received_messages(rpc::StreamId id, rpc::IOBuf* const m[], size_t n) override;
  void on_idle_timeout(rpc::StreamId) override;
  void on_closed(rpc::StreamId) override;
  bool WaitFor(const std::function<bool(Collector&)>& pred, std::chrono::milliseconds timeout);
  size_t Count() {
    std::lock_guard<std::mutex> l(mu);
    return msgs.size();
  }
};

// The generic service under test.
//   Echo: see the request fields in echo.proto.
//   Stream: accepts the client's stream into `server_handler` (a Collector
//   made per call when null) and, when stream_replies > 0, writes
//   "r<message>" back for every message it receives.
class EchoImpl : public EchoService {
 public:
  int64_t server_max_buf_size = 2 * 1024 * 1024;
  Collector* server_collector = nullptr;
  std::atomic<int> writer_errors{0};
  std::atomic<int> server_eagain{0};
  // Runs in Stream once the stream is accepted, before the answer (for
  // tests that must know the server has the request).
  std::function<void()> stream_gate;
  // When set, Echo answers once it returned, on a thread of its own so that
  // the server's threads stay free (for tests that must know a call reached
  // the server and hold it there).
  std::function<void()> echo_gate;

  void Echo(google::protobuf::RpcController* base, const EchoRequest* req, EchoResponse* resp,
            google::protobuf::Closure* done) override;
  void Stream(google::protobuf::RpcController* base, const EchoRequest* req, EchoResponse* resp,
              google::protobuf::Closure* done) override;
};

// The plain service's descriptor served by the layer, so that a plain
// generated stub of PlainEcho can call the layer's server.
class PlainDescriptorService : public google::protobuf::Service {
 public:
  explicit PlainDescriptorService(EchoImpl* impl) : impl_(impl) {}
  const google::protobuf::ServiceDescriptor* GetDescriptor() override;
  void CallMethod(const google::protobuf::MethodDescriptor* method, google::protobuf::RpcController* controller,
                  const google::protobuf::Message* request, google::protobuf::Message* response,
                  google::protobuf::Closure* done) override;
  const google::protobuf::Message& GetRequestPrototype(const google::protobuf::MethodDescriptor*) const override;
  const google::protobuf::Message& GetResponsePrototype(const google::protobuf::MethodDescriptor*) const override;

 private:
  EchoImpl* impl_;
};

// The baseline: a plain generated gRPC service (bulk in `payload`).
class PlainSyncEcho final : public rpcplain::PlainEcho::Service {
 public:
  grpc::Status Echo(grpc::ServerContext*, const EchoRequest* req, EchoResponse* resp) override;
};

class PlainCallbackEcho final : public rpcplain::PlainEcho::CallbackService {
 public:
  grpc::ServerUnaryReactor* Echo(grpc::CallbackServerContext* ctx, const EchoRequest* req, EchoResponse* resp) override;
};

}  // namespace zelbo::tolm::common::rpc::test
