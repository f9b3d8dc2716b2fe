/*
 * Serves the echo calls and streams that the tests drive, and records what a stream end receives.
 * Payloads come from a deterministic generator and can be compared by checksum. Request fields and
 * optional gates decide whether a call fails, stalls or returns extra data. Stream callbacks
 * update the collector under its mutex and wake waiting tests through its condition variable,
 * while gates and hooks run outside that mutex.
 */
#include "common/rpc/testing/echo_service.h"

#include <grpcpp/server_context.h>

#include <thread>

namespace zelbo::tolm::common::rpc::test {

// The bytes depend only on the seed and position, so a shorter result is a prefix of a longer one
// with the same seed.
std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    // The high byte is taken because the low bits of a generator modulo 2^32 repeat after short
    // periods.
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

const rpc::IOBuf& CachedAttachment(size_t n) {
  static std::mutex mu;
  static std::vector<std::pair<size_t, rpc::IOBuf>>* cache = new std::vector<std::pair<size_t, rpc::IOBuf>>;
  std::lock_guard<std::mutex> l(mu);
  for (auto& [size, buf] : *cache)
    if (size == n) return buf;
  // Callers keep references into the vector, so capacity is set before the first insert: adding
  // entries up to the sixteenth moves none of the earlier ones. Later calls to reserve change
  // nothing.
  cache->reserve(16);
  rpc::IOBuf b;
  b.append(Pattern(n, 7));
  cache->emplace_back(n, std::move(b));
  return cache->back().second;
}

namespace {
uint32_t Fnv(uint32_t h, std::string_view s) {
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}
}  // namespace

uint32_t Checksum(const rpc::IOBuf& buf) {
  uint32_t h = 2166136261u;
  // The running hash passes from block to block, so the result depends on the bytes and not on how
  // they are split; it equals the string overload's result for the same content.
  for (size_t i = 0; i < buf.backing_block_num(); ++i) h = Fnv(h, buf.backing_block(i));
  return h;
}
uint32_t Checksum(const std::string& s) { return Fnv(2166136261u, s); }

int Collector::on_received_messages(rpc::StreamId id, rpc::IOBuf* const m[], size_t n) {
  std::vector<std::string> got;
  got.reserve(n);
  // The buffers are valid only during this call, so their contents are copied out, before the lock
  // is taken.
  for (size_t i = 0; i < n; ++i) got.push_back(m[i]->to_string());
  size_t nb;
  {
    std::lock_guard<std::mutex> l(mu);
    batches.push_back(n);
    msgs.insert(msgs.end(), got.begin(), got.end());
    nb = batches.size();
    cv.notify_all();
  }
  // Runs after the batch is recorded and the mutex released: a test can already see these messages
  // while the gate blocks. Until this returns, the batch counts as unconsumed, which lets the
  // writer's window fill.
  if (first_batch_gate && nb == 1) first_batch_gate();
  if (hook)
    for (auto& s : got) hook(id, s);
  return 0;
}

void Collector::on_idle_timeout(rpc::StreamId) {
  std::lock_guard<std::mutex> l(mu);
  ++idle;
  cv.notify_all();
}

// Notified under the lock: a waiter that sees `closed` may destroy the
// collector at once, so nothing here may touch it after the unlock.
void Collector::on_closed(rpc::StreamId) {
  std::lock_guard<std::mutex> l(mu);
  closed = true;
  cv.notify_all();
}

// The predicate runs with mu held, so it may read the fields directly but must not lock mu itself.
// On timeout the result is the predicate's final value.
bool Collector::WaitFor(const std::function<bool(Collector&)>& pred, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mu);
  return cv.wait_for(l, timeout, [&] { return pred(*this); });
}

namespace {
void RunLater(google::protobuf::Closure* done, int ms) {
  std::thread([done, ms] {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    done->Run();
  }).detach();
}
}  // namespace

void EchoImpl::Echo(google::protobuf::RpcController* base, const EchoRequest* req, EchoResponse* resp,
                    google::protobuf::Closure* done) {
  auto* cntl = static_cast<rpc::Controller*>(base);
  resp->set_message(req->message());
  resp->set_attachment_size(static_cast<int64_t>(cntl->request_attachment().size()));
  resp->set_remote_side(cntl->remote_side().as_str());
  if (req->checksum()) {
    // A non-empty payload takes precedence; the attachment is hashed only when the payload is
    // empty.
    resp->set_attachment_crc(req->payload().empty() ? Checksum(cntl->request_attachment()) : Checksum(req->payload()));
  }
  if (req->echo_attachment()) cntl->response_attachment().append(cntl->request_attachment());
  if (req->resp_attachment_size() > 0) {
    cntl->response_attachment().append(CachedAttachment(static_cast<size_t>(req->resp_attachment_size())));
  }
  if (req->resp_payload_size() > 0) {
    resp->set_payload(CachedAttachment(static_cast<size_t>(req->resp_payload_size())).to_string());
  }
  if (req->fail_code() != 0) cntl->SetFailed(req->fail_code(), "failed on purpose: %s", req->message().c_str());
  if (echo_gate) {
    // The gate is copied into the thread, so the handler can return while the call stays open
    // until the gate does. A gated call ignores sleep_ms.
    std::thread([gate = echo_gate, done] {
      gate();
      done->Run();
    }).detach();
    return;
  }
  if (req->sleep_ms() > 0) {
    RunLater(done, req->sleep_ms());
    return;
  }
  done->Run();
}

void EchoImpl::Stream(google::protobuf::RpcController* base, const EchoRequest* req, EchoResponse* resp,
                      google::protobuf::Closure* done) {
  auto* cntl = static_cast<rpc::Controller*>(base);
  rpc::StreamOptions opts;
  opts.handler = server_collector;
  opts.max_buf_size = server_max_buf_size;
  rpc::StreamId sid;
  if (rpc::StreamAccept(&sid, *cntl, &opts) != 0) {
    cntl->SetFailed(rpc::EREQUEST, "StreamAccept failed");
    done->Run();
    return;
  }
  // Any positive stream_replies acts as a switch: 1 and 5 both give one reply per message. The
  // hook captures this service, which must outlive its use.
  if (server_collector != nullptr && req->stream_replies() > 0) {
    // Reply to every message, waiting out back-pressure.
    server_collector->hook = [this](rpc::StreamId id, const std::string& s) {
      rpc::IOBuf m;
      m.append("r" + s);
      for (;;) {
        const int rc = rpc::StreamWrite(id, m);
        if (rc == 0) return;
        // EAGAIN leads to an unlimited wait and then a retry of the same buffer, keeping replies
        // in order. Any other write error, or a failed wait, counts once and abandons this reply.
        if (rc != EAGAIN || rpc::StreamWait(id, nullptr) != 0) {
          ++writer_errors;
          return;
        }
        ++server_eagain;
      }
    };
  }
  resp->set_message("accepted");
  // The stream is already accepted here but the response is not sent, so a blocking gate holds the
  // RPC open with a live server end.
  if (stream_gate) stream_gate();
  if (req->sleep_ms() > 0) {
    RunLater(done, req->sleep_ms());
    return;
  }
  done->Run();
}

const google::protobuf::ServiceDescriptor* PlainDescriptorService::GetDescriptor() {
  return google::protobuf::DescriptorPool::generated_pool()->FindServiceByName("zelbo.tolm.rpcplain.PlainEcho");
}

void PlainDescriptorService::CallMethod(const google::protobuf::MethodDescriptor*,
                                        google::protobuf::RpcController* controller,
                                        const google::protobuf::Message* request, google::protobuf::Message* response,
                                        google::protobuf::Closure* done) {
  // The casts rely on the two prototype methods below returning these same message types. The
  // method descriptor is ignored, so any method reaches Echo.
  impl_->Echo(controller, static_cast<const EchoRequest*>(request), static_cast<EchoResponse*>(response), done);
}

const google::protobuf::Message& PlainDescriptorService::GetRequestPrototype(
    const google::protobuf::MethodDescriptor*) const {
  return EchoRequest::default_instance();
}

const google::protobuf::Message& PlainDescriptorService::GetResponsePrototype(
    const google::protobuf::MethodDescriptor*) const {
  return EchoResponse::default_instance();
}

namespace {
void FillPlain(const EchoRequest* req, EchoResponse* resp) {
  resp->set_message(req->message());
  resp->set_attachment_size(static_cast<int64_t>(req->payload().size()));
  if (req->resp_payload_size() > 0) {
    static const std::string* big = new std::string(Pattern(1 << 20, 7));
    // substr stops at the end of the 1 MiB pattern: a request for 2000000 bytes yields 1048576.
    resp->set_payload(big->substr(0, static_cast<size_t>(req->resp_payload_size())));
  }
}
}  // namespace

grpc::Status PlainSyncEcho::Echo(grpc::ServerContext*, const EchoRequest* req, EchoResponse* resp) {
  FillPlain(req, resp);
  // Only ENOENT maps to an error status; other fail codes still return OK.
  if (req->fail_code() == ENOENT) return grpc::Status(grpc::StatusCode::NOT_FOUND, "plain not found");
  return grpc::Status::OK;
}

grpc::ServerUnaryReactor* PlainCallbackEcho::Echo(grpc::CallbackServerContext* ctx, const EchoRequest* req,
                                                  EchoResponse* resp) {
  FillPlain(req, resp);
  auto* r = ctx->DefaultReactor();
  // The response must be filled before Finish, which lets gRPC send it.
  r->Finish(grpc::Status::OK);
  return r;
}

}  // namespace zelbo::tolm::common::rpc::test
