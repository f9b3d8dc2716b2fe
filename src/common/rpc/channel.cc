#include "common/rpc/channel.h"

#include <grpc/grpc.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/async_stream.h>
#include <grpcpp/support/async_unary_call.h>
#include <grpcpp/support/channel_arguments.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <string_view>
#include <unordered_map>

#include "common/mutex.h"
#include "common/rpc/controller_access.h"
#include "common/rpc/errno.h"
#include "common/rpc/log.h"
#include "common/rpc/protocol.h"
#include "common/rpc/queue.h"
#include "common/rpc/runtime.h"
#include "common/rpc/settings.h"
#include "common/rpc/stream_impl.h"
#include "common/rpc/tsan_handoff.h"

namespace zelbo::tolm::common::rpc {

using internal::ControllerAccess;
using internal::InsideGrpc;
using internal::NowUs;
using internal::Workers;

namespace {

using SysClock = std::chrono::system_clock;

struct MethodInfo {
  std::string path;
  std::string stream_path;
  std::unique_ptr<grpc::internal::RpcMethod> unary;
};

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

bool Retryable(int code) { return code == EFAILEDSOCKET || code == EHOSTDOWN || code == ELOGOFF; }

// The transport's TCP connection was made but the server did not finish the
// handshake (its HTTP/2 settings) within the attempt's time: a server that
// is there and slow (a loaded machine), not one that refused. The request
// never left; with brpc the call would just be waiting on its connection.
bool SlowHandshake(const Controller* cntl) {
  return cntl->ErrorCode() == EHOSTDOWN && cntl->ErrorText().find("before receiving SETTINGS") != std::string::npos;
}

// A text made of digits, dots and colons names an IPv4 endpoint; anything
// else is a host name or a gRPC target.
bool NumericTarget(std::string_view text) { return text.find_first_not_of("0123456789.:") == std::string_view::npos; }

// A numeric target must be a valid endpoint; anything else goes to gRPC.
bool NumericTargetValid(const std::string& text) {
  if (!NumericTarget(text)) return true;
  uint16_t n_port = 0;
  const uint32_t n_ip = StrToInAddr(text, &n_port);
  return n_port != 0 && (n_ip != 0 || text.compare(0, 8, "0.0.0.0:") == 0);
}

// gRPC fails a call at once, with UNAVAILABLE, while its channel cannot
// connect: that call never reached the server.
bool CouldNotConnect(const grpc::Status& st, grpc::Channel* ch) {
  if (st.error_code() != grpc::StatusCode::UNAVAILABLE) return false;
  if (st.error_message().find("ailed to connect") != std::string::npos) return true;
  return ch != nullptr && ch->GetState(false) == GRPC_CHANNEL_TRANSIENT_FAILURE;
}

// What a TCP connection to `server` met before `until` (at most a connect
// time-out's worth of waiting is asked for by the caller): a refusal, a
// server that accepted, or no answer in time.
enum class Knock { kRefused, kAccepted, kNoAnswer };

Knock KnockAt(const ServerAddress& server, SysClock::time_point until) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Knock::kNoAnswer;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = server.n_port();
  sa.sin_addr.s_addr = server.n_ip();
  Knock knock = Knock::kAccepted;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
    int err = errno;
    if (err == EINPROGRESS) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SysClock::now()).count();
      pollfd pfd{fd, POLLOUT, 0};
      int n = 0;
      do {
        n = ::poll(&pfd, 1, static_cast<int>(std::clamp<int64_t>(left, 0, INT32_MAX)));
      } while (n < 0 && errno == EINTR);
      socklen_t len = sizeof(err);
      if (n != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = ETIMEDOUT;
    }
    knock = err == 0 ? Knock::kAccepted : err == ECONNREFUSED ? Knock::kRefused : Knock::kNoAnswer;
  }
  ::close(fd);
  return knock;
}

}  // namespace

struct Channel::Impl {
  ChannelOptions opts;
  std::string target;
  ServerAddress server;
  std::shared_ptr<grpc::Channel> ch;
  std::unique_ptr<grpc::GenericStub> stub;
  common::RwMutex mu;
  std::unordered_map<const google::protobuf::MethodDescriptor*, std::unique_ptr<MethodInfo>> methods GUARDED_BY(mu);
  std::atomic<int64_t> inflight_bytes{0};
  bool probe_refusals = false;        // a numeric endpoint: WaitForReconnect may ask it
  std::atomic<bool> knocking{false};  // a call asks whether anybody listens

  const MethodInfo& GetMethod(const google::protobuf::MethodDescriptor* md) {
    {
      common::ReaderMutexLock l(mu);
      auto it = methods.find(md);
      if (it != methods.end()) return *it->second;
    }
    common::MutexLock l(mu);
    auto& slot = methods[md];
    if (!slot) {
      auto mi = std::make_unique<MethodInfo>();
      mi->path = internal::MethodPath(md);
      mi->stream_path = mi->path + internal::kStreamPathSuffix;
      mi->unary =
          std::make_unique<grpc::internal::RpcMethod>(mi->path.c_str(), grpc::internal::RpcMethod::NORMAL_RPC, ch);
      slot = std::move(mi);
    }
    return *slot;
  }

  // Before a retry: let the channel try to connect at once and wait, at most
  // until `until`, for the outcome. A channel that failed keeps reporting
  // that failure while it reconnects (only a connection that works changes
  // it), so a server that stays down would cost the whole wait every retry:
  // a numeric endpoint is asked first whether anybody listens (unless the
  // caller just did), and one that refuses ends the wait at once, as the
  // failed connection it is.
  void WaitForReconnect(SysClock::time_point until, bool listening = false) {
    grpc::experimental::ChannelResetConnectionBackoff(ch.get());
    grpc_connectivity_state st = ch->GetState(true);
    bool attempted = st != GRPC_CHANNEL_TRANSIENT_FAILURE;
    if (!attempted && !listening && probe_refusals && KnockAt(server, until) == Knock::kRefused) return;
    while (SysClock::now() < until) {
      if (st == GRPC_CHANNEL_READY || st == GRPC_CHANNEL_SHUTDOWN) return;
      if (st == GRPC_CHANNEL_TRANSIENT_FAILURE && attempted) return;
      if (!ch->WaitForStateChange(st, until)) return;
      st = ch->GetState(true);
      if (st == GRPC_CHANNEL_CONNECTING || st == GRPC_CHANNEL_IDLE) attempted = true;
    }
  }

  // In its reconnect back-off the channel fails every call at once, also
  // once the server listens again, and only a retry ends the back-off: a
  // call that allows none (a lease's heartbeat, a stream) would fail for
  // seconds against a server that is back. A call about to start on such a
  // channel asks first (one call at a time; the others fail at once as
  // before) whether anybody listens; if so, the back-off ends and the call
  // waits for the connection. Nothing was sent yet: it is no resend.
  bool TakeKnock() {
    if (!probe_refusals || ch->GetState(false) != GRPC_CHANNEL_TRANSIENT_FAILURE) return false;
    return !knocking.exchange(true, std::memory_order_acq_rel);
  }
  void KnockFirst(SysClock::time_point until) {
    if (KnockAt(server, until) == Knock::kAccepted) WaitForReconnect(until, /*listening=*/true);
    knocking.store(false, std::memory_order_release);
  }
};

namespace internal {
namespace {

void PrepareContext(grpc::ClientContext* ctx, const Controller* cntl, SysClock::time_point deadline,
                    bool has_deadline) {
  const IOBuf& attachment = cntl->request_attachment();
  if (!attachment.empty()) ctx->AddMetadata(kAttachmentSizeKey, std::to_string(attachment.size()));
  if (cntl->log_id() != 0) ctx->AddMetadata(kLogIdKey, std::to_string(cntl->log_id()));
  if (has_deadline) ctx->set_deadline(deadline);
}

// Fills the controller from a finished unary call or the RPC part of a
// stream call.
void FinishFromStatus(Controller* cntl, grpc::ClientContext* ctx, const grpc::Status& st, const grpc::ByteBuffer& body,
                      google::protobuf::Message* resp, int64_t timeout_ms, const ServerAddress& server,
                      grpc::Channel* ch = nullptr) {
  ControllerAccess::EndCall(cntl);
  ControllerAccess::Fail(cntl, 0, std::string());  // an earlier attempt's error
  const ServerAddress peer = ParsePeer(ctx->peer());
  ControllerAccess::SetRemote(cntl, peer.ip() != 0 ? peer : server);
  if (!st.ok()) {
    const Metadata& tr = ctx->GetServerTrailingMetadata();
    bool has_code = false, has_text = false;
    const std::string code_text = MetaValue(tr, kErrorCodeKey, &has_code);
    const std::string text = MetaValue(tr, kErrorTextKey, &has_text);
    int code = 0;
    if (has_code) code = std::atoi(code_text.c_str());
    if (code == 0) code = FromGrpcCode(st.error_code());
    std::string msg = has_text ? DecodeErrorText(text) : st.error_message();
    if (code == ERPCTIMEDOUT && !has_code) msg = "Reached timeout=" + std::to_string(timeout_ms) + "ms";
    if (st.error_code() == grpc::StatusCode::UNAVAILABLE && !has_code) {
      msg = "Fail to reach " + server.as_str() + ": " + st.error_message();
      if (CouldNotConnect(st, ch)) code = EHOSTDOWN;
    }
    ControllerAccess::Fail(cntl, code, std::move(msg));
    return;
  }
  const int64_t att = AttachmentSize(ctx->GetServerInitialMetadata());
  if (att < -1 || !ParseBody(body, att, resp, &cntl->response_attachment())) {
    // A parse that failed half way leaves fields of the reply set: the
    // caller gets none of them.
    resp->Clear();
    ControllerAccess::Fail(cntl, ERESPONSE, "Fail to parse response");
  }
}

struct SyncWait {
  common::Mutex m;
  common::CondVar cv;
  bool done = false;
  void Signal() {
    common::MutexLock l(m);
    done = true;
    cv.notify_one();
  }
  void Wait() {
    common::MutexLock l(m);
    cv.wait(l, [this]() EXCLUSIVE_LOCKS_REQUIRED(m) { return done; });
  }
};

struct CallSpec {
  std::shared_ptr<Channel::Impl> ch;
  const MethodInfo* mi = nullptr;
  Controller* cntl = nullptr;
  google::protobuf::Message* resp = nullptr;
  google::protobuf::Closure* done = nullptr;
  grpc::ByteBuffer req;
  int64_t timeout_ms = 0;
  bool has_deadline = false;
  SysClock::time_point deadline;
  int max_retry = 0;
  int64_t bytes = 0;
};

// A slow handshake of a call with a time-out is tried again while the time
// lasts, and uses up no retry: only a connection that failed counts.
bool RetryFree(const CallSpec* cs) { return cs->has_deadline && SlowHandshake(cs->cntl); }

// Whether a failed attempt is tried again, time permitting.
bool TryAgain(const CallSpec* cs) {
  const Controller* cntl = cs->cntl;
  if (!cntl->Failed()) return false;
  return RetryFree(cs) || (Retryable(cntl->ErrorCode()) && cntl->retried_count() < cs->max_retry);
}

class SyncAttempt final : public ClientCall {
 public:
  void Cancel() override { ctx.TryCancel(); }
  grpc::ClientContext ctx;
};

// Runs attempts one after another on this thread until one succeeds, fails
// for a reason other than the connection, or retries or time run out.
void RunSyncAttempts(CallSpec* cs, bool first_done) {
  Controller* cntl = cs->cntl;
  for (;;) {
    if (first_done) {
      if (!RetryFree(cs)) {
        ControllerAccess::CountRetry(cntl);
        Stats().client_retries.fetch_add(1, std::memory_order_relaxed);
      }
      const auto until =
          std::min(cs->has_deadline ? cs->deadline : SysClock::time_point::max(),
                   SysClock::now() + std::chrono::milliseconds(std::max(1, cs->ch->opts.connect_timeout_ms)));
      cs->ch->WaitForReconnect(until);
      // Out of time while the server stays unreachable: the call never got
      // through, which is what the caller learns.
      if (cs->has_deadline && SysClock::now() >= cs->deadline) {
        if (cntl->ErrorCode() != EHOSTDOWN) {
          ControllerAccess::Fail(cntl, ERPCTIMEDOUT, "Reached timeout=" + std::to_string(cs->timeout_ms) + "ms");
        }
        return;
      }
    }
    first_done = true;
    SyncAttempt attempt;
    PrepareContext(&attempt.ctx, cntl, cs->deadline, cs->has_deadline);
    grpc::ByteBuffer resp;
    grpc::Status st;
    if (!ControllerAccess::SetCall(cntl, &attempt)) {
      st = grpc::Status(grpc::StatusCode::CANCELLED, "Cancelled by the caller");
    } else {
      SendOnDoor(cs->ch->server.port());
      {
        InsideGrpc grpc_code;
        st = grpc::internal::BlockingUnaryCall(cs->ch->ch.get(), *cs->mi->unary, &attempt.ctx, cs->req, &resp);
      }
      ReceivedOnDoor(cs->ch->server.port());
    }
    ControllerAccess::SetCall(cntl, nullptr);
    cntl->response_attachment().clear();
    FinishFromStatus(cntl, &attempt.ctx, st, resp, cs->resp, cs->timeout_ms, cs->ch->server, cs->ch->ch.get());
    if (!TryAgain(cs)) return;
    if (cs->has_deadline && SysClock::now() >= cs->deadline) {
      if (cntl->ErrorCode() != EHOSTDOWN) {
        ControllerAccess::Fail(cntl, ERPCTIMEDOUT, "Reached timeout=" + std::to_string(cs->timeout_ms) + "ms");
      }
      return;
    }
  }
}

void EndClientCall(CallSpec* cs) {
  cs->ch->inflight_bytes.fetch_sub(cs->bytes, std::memory_order_relaxed);
  if (cs->cntl->Failed()) Stats().client_failures.fetch_add(1, std::memory_order_relaxed);
}

// First attempt of an asynchronous unary call, on the process's queue (its
// completion runs on the queue's threads); retries continue on a worker
// thread.
class AsyncUnary final : public ClientCall, public CqTag {
 public:
  explicit AsyncUnary(CallSpec cs) : spec_(std::move(cs)) {}
  void Cancel() override {
    InsideGrpc grpc_code;
    ctx_.TryCancel();
  }

  void Start() {
    Controller* cntl = spec_.cntl;
    PrepareContext(&ctx_, cntl, spec_.deadline, spec_.has_deadline);
    if (!ControllerAccess::SetCall(cntl, this)) {
      ControllerAccess::SetCall(cntl, nullptr);
      OnDone(grpc::Status(grpc::StatusCode::CANCELLED, "Cancelled by the caller"));
      return;
    }
    SendOnDoor(spec_.ch->server.port());
    HandOffToGrpc(static_cast<CqTag*>(this));
    InsideGrpc grpc_code;
    grpc::ClientAsyncResponseReader<grpc::ByteBuffer>* reader =
        grpc::internal::ClientAsyncResponseReaderHelper::Create<grpc::ByteBuffer>(spec_.ch->ch.get(), ProcessQueue(),
                                                                                  *spec_.mi->unary, &ctx_, spec_.req);
    reader->StartCall();
    reader->Finish(&resp_, &status_, static_cast<CqTag*>(this));
  }

  // The finish, on the queue's thread.
  void Proceed(bool) override {
    ReceivedOnDoor(spec_.ch->server.port());
    OnDone(std::move(status_));
  }

 private:
  void OnDone(grpc::Status st) {
    Controller* cntl = spec_.cntl;
    ControllerAccess::SetCall(cntl, nullptr);
    FinishFromStatus(cntl, &ctx_, st, resp_, spec_.resp, spec_.timeout_ms, spec_.ch->server, spec_.ch->ch.get());
    const bool retry = TryAgain(&spec_) && (!spec_.has_deadline || SysClock::now() < spec_.deadline);
    // The caller's closure does not block: run it here, saving the hand-off.
    if (!retry && cntl->done_does_not_block()) {
      EndClientCall(&spec_);
      google::protobuf::Closure* done = spec_.done;
      delete this;
      done->Run();
      return;
    }
    // Leave the queue's thread: the user's closure and retries may block.
    AsyncUnary* self = this;
    Workers::Instance().Submit([self, retry] {
      if (retry) RunSyncAttempts(&self->spec_, true);
      EndClientCall(&self->spec_);
      google::protobuf::Closure* done = self->spec_.done;
      delete self;
      done->Run();
    });
  }

  CallSpec spec_;
  grpc::ClientContext ctx_;
  grpc::ByteBuffer resp_;
  grpc::Status status_;
};

// A call that creates a stream: a bidirectional gRPC call whose first
// messages are the request and the response; then the stream's frames. Its
// events come on the process's queue. The call is over (the stream told,
// the object deleted) once the status came, both flows of the stream
// ended, and no operation is out.
class ClientStreamCall final : public StreamTransport, public ClientCall {
 public:
  ClientStreamCall(CallSpec cs, std::shared_ptr<StreamImpl> stream, SyncWait* sync)
      : spec_(std::move(cs)), sync_(sync), stream_(std::move(stream)) {
    // The queue's thread reads an event (its type, its call) before the
    // event's Proceed takes the call back: the events' construction is
    // marked on each of them.
    for (Event* e : {&on_read_, &on_write_, &on_writes_done_, &on_finish_}) HandOffToGrpc(e);
  }

  void Start() {
    Controller* cntl = spec_.cntl;
    stream_->AttachTransport(this, /*request_in_flight=*/true);
    // No gRPC deadline: it would bound the stream's whole life. The RPC part
    // is timed by the layer's timer and ended with TryCancel.
    PrepareContext(&ctx_, cntl, spec_.deadline, false);
    ctx_.AddMetadata(kStreamCreateKey, "1");
    const bool cancelled = !ControllerAccess::SetCall(cntl, this);
    // The headers go with the request's write (the start's own operation
    // would share the write's).
    ctx_.set_initial_metadata_corked(true);
    // The two flows of the stream, and the request's write and the first
    // read, out from here (the status is asked for, and counted, once the
    // first read is back); and this start's own: a call refused at once can
    // end on the queue's threads before the operations are all handed over,
    // and its end deletes the call that is still arming its timeout here.
    refs_.store(5, std::memory_order_relaxed);
    ToGrpc();
    {
      InsideGrpc grpc_code;
      if (cancelled) ctx_.TryCancel();
      rw_ = spec_.ch->stub->PrepareCall(&ctx_, spec_.mi->stream_path, ProcessQueue());
      rw_->StartCall(nullptr);
      rw_->Write(spec_.req, &on_write_);
      rw_->Read(&read_buf_, &on_read_);
    }
    if (spec_.timeout_ms > 0) stream_->ArmRpcTimeout(spec_.timeout_ms);
    Unref();
  }

  void Cancel() override {
    InsideGrpc grpc_code;
    ctx_.TryCancel();
  }

  // StreamTransport (stream mutex held): what ends the call here goes on
  // to a worker, since the end tells the stream.
  void TWrite(grpc::ByteBuffer* msg) override {
    refs_.fetch_add(1, std::memory_order_relaxed);
    ToGrpc();
    InsideGrpc grpc_code;
    rw_->Write(*msg, &on_write_);
  }
  void TRead() override {
    refs_.fetch_add(1, std::memory_order_relaxed);
    ToGrpc();
    InsideGrpc grpc_code;
    rw_->Read(&read_buf_, &on_read_);
  }
  void TCloseWrite(bool graceful) override {
    if (graceful) {  // the write flow ends when the half-close is done
      ToGrpc();
      InsideGrpc grpc_code;
      rw_->WritesDone(&on_writes_done_);
    } else {
      UnrefLocked();
    }
  }
  void TReadFlowEnded() override { UnrefLocked(); }
  void TRpcTimeout() override {
    if (rpc_done_.exchange(true)) return;
    ControllerAccess::EndCall(spec_.cntl);
    ControllerAccess::Fail(spec_.cntl, ERPCTIMEDOUT, "Reached timeout=" + std::to_string(spec_.timeout_ms) + "ms");
    CompleteRpc();
    InsideGrpc grpc_code;
    ctx_.TryCancel();
  }

 private:
  struct Event : CqTag {
    ClientStreamCall* call;
    void (ClientStreamCall::*fn)(bool);
    Event(ClientStreamCall* c, void (ClientStreamCall::*f)(bool)) : call(c), fn(f) {}
    void Proceed(bool ok) override {
      call->FromGrpc();
      (call->*fn)(ok);
    }
  };

  void OnReadDone(bool ok) {
    if (!got_response_) {
      got_response_ = true;
      OnResponse(ok);
      // The initial metadata came with this read (or never will): the
      // status may be asked for now without a second read of it. Asked
      // for only now, so that its event never overtakes the response.
      refs_.fetch_add(1, std::memory_order_relaxed);
      ToGrpc();
      {
        InsideGrpc grpc_code;
        rw_->Finish(&status_, &on_finish_);
      }
    } else {
      stream_->OnReadDone(ok, &read_buf_);
    }
    Unref();
  }

  void OnResponse(bool ok) {
    if (!ok) {  // no response: the status comes with the finish
      stream_->OnReadDone(false, nullptr);
      return;
    }
    if (rpc_done_.exchange(true)) {  // timed out already
      stream_->Connect(nullptr, /*accepted=*/false);
      return;
    }
    stream_->DisarmRpcTimeout();
    Controller* cntl = spec_.cntl;
    const bool accepted = HasKey(ctx_.GetServerInitialMetadata(), kStreamAcceptedKey);
    FinishFromStatus(cntl, &ctx_, grpc::Status::OK, read_buf_, spec_.resp, spec_.timeout_ms, spec_.ch->server);
    const bool open = accepted && !cntl->Failed();
    read_buf_.Clear();
    CompleteRpc();  // the controller and response are the caller's again
    stream_->Connect(nullptr, open);
  }

  void OnWriteDone(bool ok) {
    stream_->OnWriteDone(ok);
    Unref();
  }
  void OnWritesDone(bool) { Unref(); }

  // The status came; the call ends once the stream's flows ended too.
  void OnFinish(bool) {
    if (!rpc_done_.exchange(true)) {
      stream_->DisarmRpcTimeout();
      const grpc::Status s =
          status_.ok() ? grpc::Status(grpc::StatusCode::INTERNAL, "Stream call ended without a response") : status_;
      FinishFromStatus(spec_.cntl, &ctx_, s, grpc::ByteBuffer(), spec_.resp, spec_.timeout_ms, spec_.ch->server,
                       spec_.ch->ch.get());
      CompleteRpc();
    }
    Unref();
  }

  void Unref() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) End();
  }
  // With the stream's mutex held: the end, which tells the stream, runs on
  // a worker.
  void UnrefLocked() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    ClientStreamCall* self = this;
    Workers::Instance().Submit([self] { self->End(); });
  }
  void End() {
    stream_->OnTransportDone();
    // The call may hold the last reference to its channel: the channel is
    // dropped on a worker, never on the queue's threads.
    ClientStreamCall* self = this;
    Workers::Instance().Submit([self] { delete self; });
  }

  // The order gRPC gives between handing it an operation and its event,
  // marked on the call itself (read before anything else of the call in an
  // event), and on the door.
  void ToGrpc() {
    HandOffToGrpc(this);
    SendOnDoor(spec_.ch->server.port());
  }
  void FromGrpc() {
    TakeBackFromGrpc(this);
    ReceivedOnDoor(spec_.ch->server.port());
  }

  void CompleteRpc() {
    ControllerAccess::SetCall(spec_.cntl, nullptr);
    EndClientCall(&spec_);
    if (spec_.done != nullptr) {
      google::protobuf::Closure* d = spec_.done;
      Workers::Instance().Submit([d] { d->Run(); });
    } else {
      sync_->Signal();
    }
  }

  CallSpec spec_;
  SyncWait* sync_;
  std::shared_ptr<StreamImpl> stream_;
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> rw_;
  grpc::ByteBuffer read_buf_;
  grpc::Status status_;
  Event on_read_{this, &ClientStreamCall::OnReadDone};
  Event on_write_{this, &ClientStreamCall::OnWriteDone};
  Event on_writes_done_{this, &ClientStreamCall::OnWritesDone};
  Event on_finish_{this, &ClientStreamCall::OnFinish};
  // The status, the stream's read and write flows, and one per operation out.
  std::atomic<int> refs_{0};
  bool got_response_ = false;  // the queue's threads only
  std::atomic<bool> rpc_done_{false};
};

// Starts the call of `cs` (with its stream, if any); a synchronous one is
// over on return.
void StartCall(CallSpec cs, std::shared_ptr<StreamImpl> stream) {
  if (stream) {
    SyncWait sync;
    const bool sync_call = cs.done == nullptr;
    auto* call = new ClientStreamCall(std::move(cs), std::move(stream), sync_call ? &sync : nullptr);
    call->Start();
    if (sync_call) sync.Wait();
    return;
  }
  if (cs.done == nullptr) {
    RunSyncAttempts(&cs, false);
    EndClientCall(&cs);
    return;
  }
  (new AsyncUnary(std::move(cs)))->Start();
}

}  // namespace
}  // namespace internal

Channel::Channel() = default;
Channel::~Channel() = default;

const ChannelOptions& Channel::options() const {
  static const ChannelOptions kDefault;
  return impl_ ? impl_->opts : kDefault;
}

namespace {

struct TlsFiles {
  std::string cert_file;
  std::string key_file;
  std::string ca_file;
};
common::Mutex s_default_tls_mu;
TlsFiles s_default_tls GUARDED_BY(s_default_tls_mu);
std::unordered_map<std::string, TlsFiles> s_kind_tls GUARDED_BY(s_default_tls_mu);

}  // namespace

void SetDefaultChannelTls(const std::string& cert_file, const std::string& key_file, const std::string& ca_file) {
  common::MutexLock l(s_default_tls_mu);
  s_default_tls = TlsFiles{cert_file, key_file, ca_file};
}

void SetChannelTlsFor(const std::string& peer_kind, const std::string& cert_file, const std::string& key_file,
                      const std::string& ca_file) {
  common::MutexLock l(s_default_tls_mu);
  s_kind_tls[peer_kind] = TlsFiles{cert_file, key_file, ca_file};
}

void ResetChannelTls() {
  common::MutexLock l(s_default_tls_mu);
  s_default_tls = TlsFiles{};
  s_kind_tls.clear();
}

int Channel::Init(const ServerAddress& server, const ChannelOptions* options) {
  return Init(server.as_str().c_str(), options);
}

int Channel::Init(const char* ip, int port, const ChannelOptions* options) {
  if (ip == nullptr || port <= 0 || port > 65535) return -1;
  return Init((std::string(ip) + ":" + std::to_string(port)).c_str(), options);
}

int Channel::Init(const char* server_addr_and_port, const ChannelOptions* options) {
  if (server_addr_and_port == nullptr || server_addr_and_port[0] == '\0') return -1;
  if (!NumericTargetValid(server_addr_and_port)) {
    RPC_LOG(BLOG_ERROR, "rpc channel: '{}' is not a valid ip:port", server_addr_and_port);
    return -1;
  }
  internal::EnsureInit();
  auto impl = std::make_shared<Impl>();
  if (options != nullptr) impl->opts = *options;
  if (impl->opts.cert_file.empty() && impl->opts.key_file.empty() && impl->opts.ca_file.empty()) {
    common::MutexLock l(s_default_tls_mu);
    auto kind = impl->opts.peer_kind.empty() ? s_kind_tls.end() : s_kind_tls.find(impl->opts.peer_kind);
    const TlsFiles& tls = kind != s_kind_tls.end() ? kind->second : s_default_tls;
    impl->opts.cert_file = tls.cert_file;
    impl->opts.key_file = tls.key_file;
    impl->opts.ca_file = tls.ca_file;
  }
  const ChannelOptions& o = impl->opts;
  impl->target = internal::ToGrpcTarget(server_addr_and_port);
  impl->server = ServerAddress(server_addr_and_port);
  // Checked valid above: its address and port are the ones to ask.
  impl->probe_refusals = NumericTarget(server_addr_and_port);

  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(internal::kMaxMessageSize);
  args.SetMaxSendMessageSize(internal::kMaxMessageSize);
  // Nothing reads channelz (see the server's options).
  args.SetInt(GRPC_ARG_ENABLE_CHANNELZ, 0);
  const int reconnect_ms = static_cast<int>(std::min<int64_t>(FlagHealthCheckInterval() * 1000, 3600 * 1000));
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, reconnect_ms);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, reconnect_ms);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, std::max(1, o.connect_timeout_ms));
  if (!o.connection_group.empty()) {
    // A pool of its own, and an argument the default group's channels lack,
    // so that no connection is shared with them.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    args.SetString("zelbo.rpc.connection_group", o.connection_group);
  }

  std::shared_ptr<grpc::ChannelCredentials> creds;
  const int tls_parts = !o.cert_file.empty() + !o.key_file.empty() + !o.ca_file.empty();
  if (tls_parts == 3) {
    grpc::SslCredentialsOptions ssl;
    if (!ReadFile(o.ca_file, &ssl.pem_root_certs) || !ReadFile(o.key_file, &ssl.pem_private_key) ||
        !ReadFile(o.cert_file, &ssl.pem_cert_chain)) {
      RPC_LOG(BLOG_ERROR, "rpc channel to {}: cannot read the TLS files", server_addr_and_port);
      return -1;
    }
    creds = grpc::SslCredentials(ssl);
    if (!o.tls_server_name.empty()) args.SetSslTargetNameOverride(o.tls_server_name);
  } else if (tls_parts == 0) {
    static std::once_flag once;
    std::call_once(once, [] { RPC_LOG(BLOG_WARNING, "rpc channels run without TLS (plain text)"); });
    creds = grpc::InsecureChannelCredentials();
  } else {
    RPC_LOG(BLOG_ERROR, "rpc channel to {}: TLS needs cert_file, key_file and ca_file together", server_addr_and_port);
    return -1;
  }
  impl->ch = grpc::CreateCustomChannel(impl->target, creds, args);
  if (!impl->ch) return -1;
  impl->stub = std::make_unique<grpc::GenericStub>(impl->ch);
  impl_ = std::move(impl);
  return 0;
}

void Channel::CallMethod(const google::protobuf::MethodDescriptor* method, google::protobuf::RpcController* controller,
                         const google::protobuf::Message* request, google::protobuf::Message* response,
                         google::protobuf::Closure* done) {
  auto* cntl = static_cast<Controller*>(controller);
  ControllerAccess::BeginClientCall(cntl);
  internal::Stats().client_calls.fetch_add(1, std::memory_order_relaxed);
  auto fail_now = [&](int code, std::string text) {
    ControllerAccess::Fail(cntl, code, std::move(text));
    internal::Stats().client_failures.fetch_add(1, std::memory_order_relaxed);
    if (auto s = ControllerAccess::TakeRequestStream(cntl)) s->FailBeforeStart();
    if (done != nullptr) Workers::Instance().Submit([done] { done->Run(); });
  };
  if (!impl_) {
    fail_now(EINTERNAL, "Channel is not initialised");
    return;
  }

  internal::CallSpec cs;
  cs.ch = impl_;
  cs.mi = &impl_->GetMethod(method);
  cs.cntl = cntl;
  cs.resp = response;
  cs.done = done;
  cs.timeout_ms = cntl->timeout_ms() >= 0 ? cntl->timeout_ms() : impl_->opts.timeout_ms;
  cs.max_retry = std::max(0, cntl->max_retry() >= 0 ? cntl->max_retry() : impl_->opts.max_retry);
  cs.has_deadline = cs.timeout_ms > 0;
  if (cs.has_deadline) cs.deadline = SysClock::now() + std::chrono::milliseconds(cs.timeout_ms);
  cs.req = internal::SerializeBody(*request, cntl->request_attachment());
  cs.bytes = static_cast<int64_t>(cs.req.Length());

  // Too much already in flight on this channel: refuse rather than queue.
  const int64_t before = impl_->inflight_bytes.fetch_add(cs.bytes, std::memory_order_relaxed);
  if (before > 0 && before + cs.bytes > FlagSocketMaxUnwrittenBytes()) {
    impl_->inflight_bytes.fetch_sub(cs.bytes, std::memory_order_relaxed);
    fail_now(EOVERCROWDED, "Too many bytes in flight on the channel to " + impl_->server.as_str());
    return;
  }

  std::shared_ptr<StreamImpl> stream = ControllerAccess::TakeRequestStream(cntl);
  if (impl_->TakeKnock()) {
    const auto until =
        std::min(cs.has_deadline ? cs.deadline : SysClock::time_point::max(),
                 SysClock::now() + std::chrono::milliseconds(std::max(1, impl_->opts.connect_timeout_ms)));
    if (done == nullptr) {
      impl_->KnockFirst(until);
    } else {
      // The caller's thread does not wait for the answer.
      Workers::Instance().Submit([cs = std::move(cs), stream = std::move(stream), until]() mutable {
        cs.ch->KnockFirst(until);
        internal::StartCall(std::move(cs), std::move(stream));
      });
      return;
    }
  }
  internal::StartCall(std::move(cs), std::move(stream));
}

}  // namespace zelbo::tolm::common::rpc
