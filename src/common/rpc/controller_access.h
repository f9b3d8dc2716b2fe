// The layer's access to a controller's private state.
#pragma once

#include <memory>
#include <string>

#include "common/mutex.h"
#include "common/rpc/client_call.h"
#include "common/rpc/controller.h"
#include "common/rpc/runtime.h"

namespace zelbo::tolm::common::rpc::internal {

// Controller names this struct a friend, so code that includes it can change private call state
// through these functions.
struct ControllerAccess {
  static void Fail(Controller* c, int code, std::string text) {
    c->error_code_ = code;
    c->error_text_ = std::move(text);
  }
  // Leaves the time-out, the request attachment and cancel_requested_ as the caller set them, so a
  // cancel asked for before the call still shows in SetCall.
  static void BeginClientCall(Controller* c) {
    c->begin_us_ = NowUs();
    c->latency_us_ = 0;
    c->error_code_ = 0;
    c->error_text_.clear();
    c->retried_count_ = 0;
    c->response_attachment_.clear();
  }
  static void BeginServerCall(Controller* c, const ServerAddress& remote, const ServerAddress& local,
                              int64_t received_us, uint64_t log_id) {
    c->begin_us_ = received_us;
    c->remote_side_ = remote;
    c->local_side_ = local;
    c->log_id_ = log_id;
  }
  // Microseconds since begin_us_; for a server call that is the receipt time given to
  // BeginServerCall.
  static void EndCall(Controller* c) { c->latency_us_ = NowUs() - c->begin_us_; }
  static void SetRemote(Controller* c, const ServerAddress& a) { c->remote_side_ = a; }
  static void CountRetry(Controller* c) { ++c->retried_count_; }
  // False when the caller already asked to cancel.
  static bool SetCall(Controller* c, ClientCall* call) {
    // Shares the lock with StartCancel: a cancel is either seen here or reaches the call through
    // current_call_. The call is stored even when the result is false; passing null detaches it
    // and gives true.
    common::MutexLock l(c->mu_);
    c->current_call_ = call;
    return call == nullptr || !c->cancel_requested_;
  }
  // The move leaves request_stream_ null, so a later Reset or destruction no longer fails the
  // stream.
  static std::shared_ptr<StreamImpl> TakeRequestStream(Controller* c) { return std::move(c->request_stream_); }
  static bool HasRequestStream(const Controller* c) { return c->request_stream_ != nullptr; }
  static void SetCanceled(Controller* c) { c->SetCanceledAndNotify(); }
  static void SetServerCall(Controller* c, ServerStreamCall* call) { c->server_call_ = call; }
  static std::shared_ptr<StreamImpl> AcceptedStream(Controller* c) { return c->accepted_stream_; }
};

}  // namespace zelbo::tolm::common::rpc::internal
