/*
 * Serves three region calls on raw byte buffers rather than parsed messages, so block bytes can
 * follow the protobuf message inside one gRPC body. Each handler splits the body with SplitBody,
 * parses the front part, calls the BlockMap that all calls share, and answers through Reply. A
 * refusal by the map travels in the reply's header under gRPC status OK; a body that cannot be
 * split or parsed ends as INVALID_ARGUMENT. The map and the service must outlive the running
 * server, which is why Shutdown waits for it.
 */
#include "tools/plain_block_store/plain_region_service.h"

#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/method_handler.h>

#include <charconv>
#include <vector>

#include "common/error.h"
#include "slotserverrpc.pb.h"

namespace zelbo::tolm::plainstore {
namespace {

constexpr char kAttachmentSizeKey[] = "x-attachment-size";
// 64 << 20 is 67,108,864 bytes. The limit covers message and attachment together, since both share
// one body; gRPC's default for receiving is only 4 MiB.
constexpr int kMaxMessageBytes = 64 << 20;

// The body as one string and the length of its trailing attachment; false
// when the header is malformed or claims more than the body holds.
bool SplitBody(const grpc::ServerContext& ctx, const grpc::ByteBuffer& body, std::string* bytes, size_t* attachment) {
  std::vector<grpc::Slice> slices;
  bytes->clear();
  if (body.Valid() && body.Length() > 0) {
    if (!body.Dump(&slices).ok()) return false;
    bytes->reserve(body.Length());
    // The slices are joined because the protobuf parser and the map's Write both take one
    // contiguous range.
    for (const grpc::Slice& s : slices) bytes->append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  *attachment = 0;
  const auto& md = ctx.client_metadata();
  auto it = md.find(kAttachmentSizeKey);
  if (it == md.end()) return true;
  // Metadata values are not null-terminated, so the number is parsed between explicit ends.
  const char* b = it->second.data();
  const char* e = b + it->second.size();
  auto [p, ec] = std::from_chars(b, e, *attachment);
  // The end check refuses "12x", and the size check keeps body.size() - att from wrapping: of 100
  // bytes, a header of 40 leaves a 60-byte message, while 101 is refused.
  return ec == std::errc() && p == e && *attachment <= bytes->size();
}

// The reply: its message, then the attachment (announced in the header).
void Reply(grpc::ServerContext* ctx, const google::protobuf::Message& msg, const std::string& attachment,
           grpc::ByteBuffer* out) {
  const std::string pb = msg.SerializeAsString();
  std::vector<grpc::Slice> slices;
  // This Slice constructor copies the bytes, so pb and the caller's attachment may go away before
  // gRPC sends the reply.
  slices.emplace_back(pb.data(), pb.size());
  if (!attachment.empty()) {
    // Initial metadata has to be set before the handler returns, as it goes out ahead of the reply
    // body.
    ctx->AddInitialMetadata(kAttachmentSizeKey, std::to_string(attachment.size()));
    slices.emplace_back(attachment.data(), attachment.size());
  }
  grpc::ByteBuffer buf(slices.data(), slices.size());
  out->Swap(&buf);
}

template <typename Response>
void SetError(Response* resp, int code) {
  resp->mutable_header()->mutable_err()->set_code(code);
}

}  // namespace

class PlainRegionServer::Service : public grpc::Service {
 public:
  explicit Service(BlockMap* map) : map_(map) {
    Add("/slotserverpb.RegionService/NewRegion", &Service::NewRegion);
    Add("/slotserverpb.RegionService/WriteRegion", &Service::WriteRegion);
    Add("/slotserverpb.RegionService/ReadRegion", &Service::ReadRegion);
  }

 private:
  using Method = grpc::Status (Service::*)(grpc::ServerContext*, const grpc::ByteBuffer*, grpc::ByteBuffer*);

  // The service takes ownership of the method object, and that of its handler. The lambda captures
  // m by value because it runs long after Add has returned.
  void Add(const char* path, Method m) {
    AddMethod(new grpc::internal::RpcServiceMethod(
        path, grpc::internal::RpcMethod::NORMAL_RPC,
        new grpc::internal::RpcMethodHandler<Service, grpc::ByteBuffer, grpc::ByteBuffer>(
            [m](Service* s, grpc::ServerContext* ctx, const grpc::ByteBuffer* req, grpc::ByteBuffer* resp) {
              return (s->*m)(ctx, req, resp);
            },
            this)));
  }

  static grpc::Status BadRequest() { return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "malformed request"); }

  grpc::Status NewRegion(grpc::ServerContext* ctx, const grpc::ByteBuffer* in, grpc::ByteBuffer* out) {
    std::string body;
    size_t att = 0;
    slotserverpb::NewRegionRequest req;
    // SplitBody has to come first: it sets att, which the parse then subtracts to stop before the
    // attachment.
    if (!SplitBody(*ctx, *in, &body, &att) || !req.ParseFromArray(body.data(), static_cast<int>(body.size() - att))) {
      return BadRequest();
    }
    slotserverpb::NewRegionResponse resp;
    const int code = map_->NewRegion(req.slot_sn(), req.region_sn(), req.region_size());
    if (code != 0) SetError(&resp, code);
    Reply(ctx, resp, "", out);
    return grpc::Status::OK;
  }

  grpc::Status WriteRegion(grpc::ServerContext* ctx, const grpc::ByteBuffer* in, grpc::ByteBuffer* out) {
    std::string body;
    size_t att = 0;
    slotserverpb::WriteRegionRequest req;
    if (!SplitBody(*ctx, *in, &body, &att) || !req.ParseFromArray(body.data(), static_cast<int>(body.size() - att))) {
      return BadRequest();
    }
    slotserverpb::WriteRegionResponse resp;
    resp.set_region_sn(req.region_sn());
    resp.set_offset(req.offset());
    resp.set_length(req.length());
    // The code starts out as a refusal, so the map is reached only when the stated length equals
    // the attachment's. Length 8192 with 4096 bytes attached stores nothing.
    int code = -error::kErrorKvInvalidParameters;
    if (req.length() == static_cast<int64_t>(att)) {
      // The block data is the tail of the body: with 4130 bytes and an attachment of 4096 it
      // starts at offset 34.
      code = map_->Write(req.slot_sn(), req.region_sn(), req.offset(), body.data() + (body.size() - att), req.length());
    }
    if (code != 0) {
      SetError(&resp, code);
    } else {
      resp.set_written(req.length());
    }
    Reply(ctx, resp, "", out);
    return grpc::Status::OK;
  }

  grpc::Status ReadRegion(grpc::ServerContext* ctx, const grpc::ByteBuffer* in, grpc::ByteBuffer* out) {
    std::string body;
    size_t att = 0;
    slotserverpb::ReadRegionRequest req;
    if (!SplitBody(*ctx, *in, &body, &att) || !req.ParseFromArray(body.data(), static_cast<int>(body.size() - att))) {
      return BadRequest();
    }
    slotserverpb::ReadRegionResponse resp;
    resp.set_region_sn(req.region_sn());
    resp.set_offset(req.offset());
    resp.set_length(req.length());
    std::string data;
    const int code = map_->Read(req.slot_sn(), req.region_sn(), req.offset(), req.length(), &data);
    if (code != 0) {
      SetError(&resp, code);
      // Drops whatever Read may have left, so a failed read sends neither block bytes nor a size
      // header.
      data.clear();
    } else {
      resp.set_read_length(static_cast<int64_t>(data.size()));
    }
    Reply(ctx, resp, data, out);
    return grpc::Status::OK;
  }

  BlockMap* const map_;
};

// map_ is declared before service_, so it exists when its address is taken and is destroyed after
// the service.
PlainRegionServer::PlainRegionServer() : service_(std::make_unique<Service>(&map_)) {}

PlainRegionServer::~PlainRegionServer() { Shutdown(); }

int PlainRegionServer::Start(const std::string& address) {
  int port = 0;
  grpc::ServerBuilder b;
  // port is filled in during BuildAndStart, not here, so it must stay alive until then.
  b.AddListeningPort(address, grpc::InsecureServerCredentials(), &port);
  b.SetMaxReceiveMessageSize(kMaxMessageBytes);
  b.SetMaxSendMessageSize(kMaxMessageBytes);
  b.RegisterService(service_.get());
  server_ = b.BuildAndStart();
  if (server_ == nullptr) return 0;
  return port;
}

void PlainRegionServer::Shutdown() {
  // Null before Start, after a failed one and after an earlier Shutdown, which lets the destructor
  // call this again.
  if (server_ == nullptr) return;
  server_->Shutdown();
  server_->Wait();
  server_.reset();
}

}  // namespace zelbo::tolm::plainstore
