#include "common/rpc/server.h"

#include <grpc/grpc.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/impl/codegen/server_callback_handlers.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/async_unary_call.h>
#include <grpcpp/support/server_callback.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/rpc/errno.h"
#include "common/rpc/internal/controller_access.h"
#include "common/rpc/internal/log.h"
#include "common/rpc/internal/protocol.h"
#include "common/rpc/internal/runtime.h"
#include "common/rpc/internal/stream_impl.h"
#include "common/rpc/internal/tsan_handoff.h"
#include "common/rpc/settings.h"
#include "common/rpc/stream.h"

namespace zelbo::tolm::common::rpc {

using internal::ControllerAccess;
using internal::Workers;

namespace {

struct MethodEntry {
  google::protobuf::Service* service;
  const google::protobuf::MethodDescriptor* method;
  std::string path;
};

// Requests kept posted per method; each arriving call posts a new one.
constexpr int kRequestsPerMethod = 4;

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

}  // namespace

struct Server::Impl {
  ServerOptions opts;
  std::unordered_map<std::string, std::unique_ptr<MethodEntry>> methods;
  std::unordered_set<std::string> service_names;
  std::vector<google::protobuf::Service*> services;
  std::vector<std::unique_ptr<google::protobuf::Service>> owned;
  std::vector<std::unique_ptr<grpc::Service>> registered;
  // Unary calls: the completion queue and the threads that poll it and run
  // the handlers.
  std::unique_ptr<grpc::ServerCompletionQueue> cq;
  std::vector<std::thread> pollers;
  std::unique_ptr<grpc::CallbackGenericService> generic;
  std::unique_ptr<grpc::Server> server;
  ServerAddress address;
  std::atomic<int> in_flight{0};
  bool stopped = false;

  const MethodEntry* Find(const std::string& path) const {
    auto it = methods.find(path);
    return it == methods.end() ? nullptr : it->second.get();
  }
  // ENOSERVICE or ENOMETHOD for a path nobody serves.
  int MissingCode(const std::string& path) const {
    const size_t slash = path.find('/', 1);
    const std::string svc = slash == std::string::npos ? std::string() : path.substr(1, slash - 1);
    return service_names.count(svc) ? ENOMETHOD : ENOSERVICE;
  }
  // False when max_concurrency is reached; the caller then refuses the call.
  bool Admit() {
    const int n = in_flight.fetch_add(1, std::memory_order_relaxed) + 1;
    internal::Stats().server_calls.fetch_add(1, std::memory_order_relaxed);
    return opts.max_concurrency <= 0 || n <= opts.max_concurrency;
  }
  void Leave() { in_flight.fetch_sub(1, std::memory_order_relaxed); }
  void Poll();
  void PollUntilShutdown() { Poll(); }
};

namespace internal {
namespace {

void AddErrorTrailers(grpc::ServerContextBase* ctx, int code, const std::string& text) {
  ctx->AddTrailingMetadata(kErrorCodeKey, std::to_string(code));
  ctx->AddTrailingMetadata(kErrorTextKey, EncodeErrorText(text));
}

grpc::Status ErrorStatus(int code, const std::string& text, bool from_handler) {
  internal::Stats().server_failures.fetch_add(1, std::memory_order_relaxed);
  return grpc::Status(ToGrpcCode(code, from_handler), text);
}

// Completion-queue events of the unary path.
class CqTag {
 public:
  virtual ~CqTag() = default;
  virtual void Proceed(bool ok) = 0;
};

class AsyncUnaryService;

// One unary call on a registered method, served through the server's
// completion queue: the polling thread that receives the request runs the
// handler, so a steady flow of calls costs no thread hand-off. The object
// lives until both the finish and the done notification came back.
class UnaryCall final {
 public:
  UnaryCall(Server::Impl* server, AsyncUnaryService* svc, int index, const MethodEntry* entry);
  // Asks gRPC for the next call of this method.
  void Request();

 private:
  struct Event : CqTag {
    UnaryCall* call;
    void (UnaryCall::*fn)(bool);
    Event(UnaryCall* c, void (UnaryCall::*f)(bool)) : call(c), fn(f) {}
    void Proceed(bool ok) override { (call->*fn)(ok); }
  };
  struct Done : google::protobuf::Closure {
    explicit Done(UnaryCall* c) : call(c) {}
    void Run() override { call->SendResponse(); }
    UnaryCall* call;
  };

  void OnRequest(bool ok);
  void OnFinished(bool ok);
  void OnCallDone(bool ok);
  void Unref();
  void FinishWithError(int code, const std::string& text, bool from_handler);
  void SendResponse();
  // Marks what this call wrote as seen by whichever event comes back next.
  void HandOff() {
    internal::HandOffToGrpc(&on_request_);
    internal::HandOffToGrpc(&on_finished_);
    internal::HandOffToGrpc(&on_call_done_);
  }

  Server::Impl* server_;
  AsyncUnaryService* svc_;
  const int index_;
  const MethodEntry* entry_;
  grpc::ServerContext ctx_;
  grpc::ByteBuffer req_buf_;
  grpc::ServerAsyncResponseWriter<grpc::ByteBuffer> responder_{&ctx_};
  Controller cntl_;
  std::unique_ptr<google::protobuf::Message> req_, resp_;
  Done done_{this};
  Event on_request_{this, &UnaryCall::OnRequest};
  Event on_finished_{this, &UnaryCall::OnFinished};
  Event on_call_done_{this, &UnaryCall::OnCallDone};
  std::atomic<int> refs_{2};  // the finish and the done notification
  bool admitted_ = false;
};

// One raw asynchronous unary method per protobuf method, as generated code
// does with WithRawMethod_.
class AsyncUnaryService final : public grpc::Service {
 public:
  explicit AsyncUnaryService(const std::vector<const MethodEntry*>& entries) : entries_(entries) {
    for (size_t i = 0; i < entries.size(); ++i) {
      AddMethod(new grpc::internal::RpcServiceMethod(entries[i]->path.c_str(), grpc::internal::RpcMethod::NORMAL_RPC,
                                                     nullptr));
      MarkMethodRaw(static_cast<int>(i));
    }
  }
  void RequestCall(int index, grpc::ServerContext* ctx, grpc::ByteBuffer* req,
                   grpc::ServerAsyncResponseWriter<grpc::ByteBuffer>* responder, grpc::ServerCompletionQueue* cq,
                   void* tag) {
    RequestAsyncUnary(index, ctx, req, responder, cq, cq, tag);
  }
  const std::vector<const MethodEntry*>& entries() const { return entries_; }

 private:
  std::vector<const MethodEntry*> entries_;
};

UnaryCall::UnaryCall(Server::Impl* server, AsyncUnaryService* svc, int index, const MethodEntry* entry)
    : server_(server), svc_(svc), index_(index), entry_(entry) {}

void UnaryCall::Request() {
  ctx_.AsyncNotifyWhenDone(&on_call_done_);
  HandOff();
  svc_->RequestCall(index_, &ctx_, &req_buf_, &responder_, server_->cq.get(), &on_request_);
}

void UnaryCall::OnRequest(bool ok) {
  if (!ok) {  // the server is shutting down; no call came
    delete this;
    return;
  }
  const int64_t received_us = internal::NowUs();
  // Keep one request posted for the next call.
  (new UnaryCall(server_, svc_, index_, entry_))->Request();
  admitted_ = true;
  if (!server_->Admit()) {
    FinishWithError(ELIMIT, "Reached server's max_concurrency", false);
    return;
  }
  req_.reset(entry_->service->GetRequestPrototype(entry_->method).New());
  resp_.reset(entry_->service->GetResponsePrototype(entry_->method).New());
  const int64_t att = AttachmentSize(ctx_.client_metadata());
  const bool parsed = att >= -1 && ParseBody(req_buf_, att, req_.get(), &cntl_.request_attachment());
  req_buf_.Clear();
  if (!parsed) {
    FinishWithError(EREQUEST, "Fail to parse request", false);
    return;
  }
  ControllerAccess::BeginServerCall(&cntl_, ParsePeer(ctx_.peer()), server_->address, received_us,
                                    LogId(ctx_.client_metadata()));
  entry_->service->CallMethod(entry_->method, &cntl_, req_.get(), resp_.get(), &done_);
}

void UnaryCall::FinishWithError(int code, const std::string& text, bool from_handler) {
  AddErrorTrailers(&ctx_, code, text);
  HandOff();
  responder_.FinishWithError(ErrorStatus(code, text, from_handler), &on_finished_);
}

// done->Run(): any thread, any time.
void UnaryCall::SendResponse() {
  if (cntl_.Failed()) {
    FinishWithError(cntl_.ErrorCode(), cntl_.ErrorText(), true);
    return;
  }
  if (!cntl_.response_attachment().empty()) {
    ctx_.AddInitialMetadata(kAttachmentSizeKey, std::to_string(cntl_.response_attachment().size()));
  }
  const grpc::ByteBuffer bb = SerializeBody(*resp_, cntl_.response_attachment());
  HandOff();
  responder_.Finish(bb, grpc::Status::OK, &on_finished_);
}

void UnaryCall::OnFinished(bool) { Unref(); }

void UnaryCall::OnCallDone(bool) {
  if (ctx_.IsCancelled()) ControllerAccess::SetCanceled(&cntl_);
  Unref();
}

void UnaryCall::Unref() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (admitted_) server_->Leave();
  delete this;
}

// Refuses a call to a path nobody serves.
class RefusedCall final : public grpc::ServerGenericBidiReactor {
 public:
  RefusedCall(grpc::GenericCallbackServerContext* ctx, int code, const std::string& text) {
    AddErrorTrailers(ctx, code, text);
    Finish(ErrorStatus(code, text, false));
  }
  void OnDone() override { delete this; }
};

}  // namespace

// A call that carries a stream: request and response first, then the
// stream's frames on the same bidirectional call.
class ServerStreamCall final : public grpc::ServerGenericBidiReactor, public StreamTransport {
 public:
  ServerStreamCall(Server::Impl* server, const MethodEntry* entry, grpc::GenericCallbackServerContext* ctx)
      : server_(server), entry_(entry), ctx_(ctx), done_(this) {
    if (!server_->Admit()) {
      FinishWithError(ELIMIT, "Reached server's max_concurrency", false);
      return;
    }
    if (!HasKey(ctx_->client_metadata(), kStreamCreateKey)) {
      FinishWithError(EREQUEST, "Stream call without stream-create", false);
      return;
    }
    StartRead(&read_buf_);
  }

  void OnReadDone(bool ok) override {
    if (stream_) {  // stream phase
      stream_->OnReadDone(ok, &read_buf_);
      return;
    }
    if (!ok) {
      FinishWithError(EREQUEST, "Missing request", false);
      return;
    }
    const int64_t received_us = NowUs();
    req_.reset(entry_->service->GetRequestPrototype(entry_->method).New());
    resp_.reset(entry_->service->GetResponsePrototype(entry_->method).New());
    const int64_t att = AttachmentSize(ctx_->client_metadata());
    if (att < -1 || !ParseBody(read_buf_, att, req_.get(), &cntl_.request_attachment())) {
      FinishWithError(EREQUEST, "Fail to parse request", false);
      return;
    }
    read_buf_.Clear();
    ControllerAccess::BeginServerCall(&cntl_, ParsePeer(ctx_->peer()), server_->address, received_us,
                                      LogId(ctx_->client_metadata()));
    ControllerAccess::SetServerCall(&cntl_, this);
    Workers::Instance().Submit(
        [this] { entry_->service->CallMethod(entry_->method, &cntl_, req_.get(), resp_.get(), &done_); });
  }

  void OnWriteDone(bool ok) override {
    if (stream_) stream_->OnWriteDone(ok);
  }
  void OnCancel() override { ControllerAccess::SetCanceled(&cntl_); }
  void OnDone() override {
    if (stream_) stream_->OnTransportDone();
    server_->Leave();
    delete this;
  }

  // StreamTransport (stream mutex held).
  void TWrite(grpc::ByteBuffer* msg) override { StartWrite(msg); }
  void TRead() override { StartRead(&read_buf_); }
  void TCloseWrite(bool) override { Finish(grpc::Status::OK); }
  void TReadFlowEnded() override {}
  void TRpcTimeout() override {}

  std::shared_ptr<StreamImpl> Accept(const StreamOptions* options) {
    auto s = NewStream(/*is_client=*/false, options);
    s->AttachTransport(this, /*request_in_flight=*/false);
    return s;
  }

 private:
  struct Done : google::protobuf::Closure {
    explicit Done(ServerStreamCall* c) : call(c) {}
    void Run() override { call->SendResponse(); }
    ServerStreamCall* call;
  };

  void FinishWithError(int code, const std::string& text, bool from_handler) {
    AddErrorTrailers(ctx_, code, text);
    Finish(ErrorStatus(code, text, from_handler));
  }

  void SendResponse() {
    std::shared_ptr<StreamImpl> accepted = ControllerAccess::AcceptedStream(&cntl_);
    if (cntl_.Failed()) {
      if (accepted) {  // OnDone must still close it
        stream_ = accepted;
        stream_->Abandon();
      }
      FinishWithError(cntl_.ErrorCode(), cntl_.ErrorText(), true);
      return;
    }
    if (!cntl_.response_attachment().empty()) {
      ctx_->AddInitialMetadata(kAttachmentSizeKey, std::to_string(cntl_.response_attachment().size()));
    }
    write_buf_ = SerializeBody(*resp_, cntl_.response_attachment());
    if (accepted) {
      ctx_->AddInitialMetadata(kStreamAcceptedKey, "1");
      stream_ = accepted;  // reads and writes belong to the stream from now on
      accepted->Connect(&write_buf_, /*accepted=*/true);
      return;
    }
    StartWriteAndFinish(&write_buf_, grpc::WriteOptions(), grpc::Status::OK);
  }

  Server::Impl* server_;
  const MethodEntry* entry_;
  grpc::GenericCallbackServerContext* ctx_;
  grpc::ByteBuffer read_buf_;
  grpc::ByteBuffer write_buf_;
  Controller cntl_;
  std::unique_ptr<google::protobuf::Message> req_, resp_;
  Done done_;
  std::shared_ptr<StreamImpl> stream_;
};

namespace {

class GenericService final : public grpc::CallbackGenericService {
 public:
  explicit GenericService(Server::Impl* s) : server_(s) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    const std::string& path = ctx->method();
    constexpr size_t n = sizeof(kStreamPathSuffix) - 1;
    if (path.size() > n && path.compare(path.size() - n, n, kStreamPathSuffix) == 0) {
      const std::string base = path.substr(0, path.size() - n);
      if (const MethodEntry* e = server_->Find(base)) return new ServerStreamCall(server_, e, ctx);
      return new RefusedCall(ctx, server_->MissingCode(base), "No method " + base);
    }
    return new RefusedCall(ctx, server_->MissingCode(path), "No method " + path);
  }

 private:
  Server::Impl* server_;
};

}  // namespace
}  // namespace internal

void Server::Impl::Poll() {
  void* tag = nullptr;
  bool ok = false;
  while (cq->Next(&tag, &ok)) {
    internal::TakeBackFromGrpc(tag);
    static_cast<internal::CqTag*>(tag)->Proceed(ok);
  }
}

int StreamAccept(StreamId* response_stream, Controller& cntl, const StreamOptions* options) {
  if (cntl.server_call_ == nullptr || cntl.accepted_stream_) return EINVAL;
  cntl.accepted_stream_ = cntl.server_call_->Accept(options);
  *response_stream = cntl.accepted_stream_->id();
  return 0;
}

Server::Server() : impl_(std::make_unique<Impl>()) {}

Server::~Server() {
  Stop(0);
  Join();
}

int Server::AddService(google::protobuf::Service* service, ServiceOwnership ownership) {
  if (service == nullptr || impl_->server) return -1;
  const auto* sd = service->GetDescriptor();
  std::vector<std::unique_ptr<MethodEntry>> entries;
  for (int i = 0; i < sd->method_count(); ++i) {
    auto e = std::make_unique<MethodEntry>();
    e->service = service;
    e->method = sd->method(i);
    e->path = internal::MethodPath(e->method);
    if (impl_->methods.count(e->path)) return -1;
    entries.push_back(std::move(e));
  }
  for (auto& e : entries) {
    const std::string path = e->path;
    impl_->methods[path] = std::move(e);
  }
  impl_->service_names.insert(sd->full_name());
  impl_->services.push_back(service);
  if (ownership == SERVER_OWNS_SERVICE) impl_->owned.emplace_back(service);
  return 0;
}

int Server::Start(const ServerAddress& address, const ServerOptions* options) {
  return Start(address.as_str().c_str(), options);
}

int Server::Start(const char* ip_and_port, const ServerOptions* options) {
  if (ip_and_port == nullptr || impl_->server || impl_->stopped) return -1;
  internal::EnsureInit();
  if (options != nullptr) impl_->opts = *options;
  const ServerOptions& o = impl_->opts;

  std::shared_ptr<grpc::ServerCredentials> creds;
  const int tls_parts = !o.cert_file.empty() + !o.key_file.empty() + !o.ca_file.empty();
  if (tls_parts == 3) {
    grpc::SslServerCredentialsOptions ssl(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    grpc::SslServerCredentialsOptions::PemKeyCertPair pair;
    if (!ReadFile(o.ca_file, &ssl.pem_root_certs) || !ReadFile(o.key_file, &pair.private_key) ||
        !ReadFile(o.cert_file, &pair.cert_chain)) {
      RPC_LOG(BLOG_ERROR, "rpc server on {}: cannot read the TLS files", ip_and_port);
      return -1;
    }
    ssl.pem_key_cert_pairs.push_back(std::move(pair));
    creds = grpc::SslServerCredentials(ssl);
  } else if (tls_parts == 0) {
    static std::once_flag once;
    std::call_once(once, [] { RPC_LOG(BLOG_WARNING, "rpc servers run without TLS (plain text)"); });
    creds = grpc::InsecureServerCredentials();
  } else {
    RPC_LOG(BLOG_ERROR, "rpc server on {}: TLS needs cert_file, key_file and ca_file together", ip_and_port);
    return -1;
  }

  grpc::ServerBuilder b;
  int port = 0;
  b.AddListeningPort(ip_and_port, creds, &port);
  b.SetMaxReceiveMessageSize(internal::kMaxMessageSize);
  b.SetMaxSendMessageSize(internal::kMaxMessageSize);
  // Without this a second server could bind the same port and silently take
  // half of the connections.
  b.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  for (auto* svc : impl_->services) {
    std::vector<const MethodEntry*> entries;
    const auto* sd = svc->GetDescriptor();
    for (int i = 0; i < sd->method_count(); ++i) entries.push_back(impl_->Find(internal::MethodPath(sd->method(i))));
    impl_->registered.push_back(std::make_unique<internal::AsyncUnaryService>(entries));
    b.RegisterService(impl_->registered.back().get());
  }
  impl_->generic = std::make_unique<internal::GenericService>(impl_.get());
  b.RegisterCallbackGenericService(impl_->generic.get());
  impl_->cq = b.AddCompletionQueue();
  impl_->server = b.BuildAndStart();
  if (!impl_->server || port <= 0) {
    impl_->server.reset();
    impl_->cq->Shutdown();
    impl_->PollUntilShutdown();
    impl_->cq.reset();
    impl_->registered.clear();
    RPC_LOG(BLOG_ERROR, "rpc server cannot listen on {}", ip_and_port);
    return -1;
  }
  ServerAddress addr(ip_and_port);
  addr.set_port(static_cast<uint16_t>(port));
  impl_->address = addr;
  for (auto& svc : impl_->registered) {
    auto* async = static_cast<internal::AsyncUnaryService*>(svc.get());
    for (size_t i = 0; i < async->entries().size(); ++i) {
      for (int k = 0; k < kRequestsPerMethod; ++k) {
        (new internal::UnaryCall(impl_.get(), async, static_cast<int>(i), async->entries()[i]))->Request();
      }
    }
  }
  const int threads = static_cast<int>(std::clamp<int64_t>(FlagBthreadConcurrency(), 1, 256));
  for (int i = 0; i < threads; ++i) impl_->pollers.emplace_back([this] { impl_->Poll(); });
  RPC_LOG(BLOG_INFO, "rpc server listens on {}", addr);
  return 0;
}

int Server::Stop(int closewait_ms) {
  if (!impl_->server || impl_->stopped) return impl_->server ? 0 : -1;
  impl_->stopped = true;
  impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(std::max(0, closewait_ms)));
  return 0;
}

int Server::Join() {
  if (!impl_->server) return -1;
  impl_->server->Wait();
  // Handlers still holding `done` finish through the queue: keep polling
  // until every call is over.
  while (impl_->in_flight.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  impl_->cq->Shutdown();
  for (auto& t : impl_->pollers) t.join();
  impl_->pollers.clear();
  impl_->cq.reset();
  impl_->server.reset();
  impl_->registered.clear();
  impl_->generic.reset();
  impl_->stopped = false;  // may start again
  return 0;
}

bool Server::IsRunning() const { return impl_->server != nullptr && !impl_->stopped; }

Server::Status Server::status() const {
  if (impl_->server != nullptr) return impl_->stopped ? STOPPING : RUNNING;
  return impl_->services.empty() ? UNINITIALIZED : READY;
}
ServerAddress Server::listen_address() const { return impl_->address; }
int Server::listen_port() const { return impl_->address.port(); }

}  // namespace zelbo::tolm::common::rpc
