/*
 * Carries out the controller's reset, failure reporting and cancellation. Cancelling works in two
 * directions that share mu_: StartCancel passes a request on to the call in flight, while
 * SetCanceledAndNotify records a cancel and runs the callback that NotifyOnCancel stored. The
 * error fields are plain members written without that lock.
 */
#include "common/rpc/controller.h"

#include <cstdarg>
#include <cstdio>

#include "common/mutex.h"
#include "common/rpc/client_call.h"
#include "common/rpc/stream_impl.h"

namespace zelbo::tolm::common::rpc {

Controller::Controller() = default;

Controller::~Controller() {
  // A stream created for a call that was never issued would stay open.
  if (request_stream_) request_stream_->FailBeforeStart();
}

void Controller::Reset() {
  if (request_stream_) request_stream_->FailBeforeStart();
  error_code_ = 0;
  error_text_.clear();
  timeout_ms_ = -1;
  max_retry_ = -1;
  retried_count_ = 0;
  done_does_not_block_ = false;
  request_attachment_.clear();
  response_attachment_.clear();
  remote_side_ = ServerAddress();
  local_side_ = ServerAddress();
  begin_us_ = latency_us_ = 0;
  log_id_ = 0;
  canceled_ = false;
  {
    common::MutexLock l(mu_);
    current_call_ = nullptr;
    cancel_requested_ = false;
    cancel_callback_ = nullptr;
  }
  request_stream_.reset();
  server_call_ = nullptr;
  accepted_stream_.reset();
}

void Controller::SetFailed(const std::string& reason) {
  error_code_ = EINTERNAL;
  error_text_ = reason;
}

void Controller::SetFailed(int error_code, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  // The first vsnprintf uses up ap, so a second formatting pass needs its own copy.
  va_copy(ap2, ap);
  char buf[512];
  const int n = std::vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  // vsnprintf returns the full length without the terminator. A 600-character text gives n = 600,
  // so the string is resized to 600 and formatted again, with the terminator landing on the
  // string's own.
  if (n >= 0 && static_cast<size_t>(n) >= sizeof(buf)) {
    error_text_.resize(static_cast<size_t>(n));
    std::vsnprintf(error_text_.data(), static_cast<size_t>(n) + 1, fmt, ap2);
  } else {
    error_text_.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
  }
  va_end(ap2);
  error_code_ = error_code == 0 ? EINTERNAL : error_code;
}

void Controller::StartCancel() {
  common::MutexLock l(mu_);
  cancel_requested_ = true;
  if (current_call_ != nullptr) current_call_->Cancel();
}

void Controller::NotifyOnCancel(google::protobuf::Closure* callback) {
  {
    common::MutexLock l(mu_);
    // The flag is tested and the callback stored under the lock SetCanceledAndNotify takes, so a
    // cancel either finds the callback or is seen here. Both run it after unlocking, so it may
    // call back into the controller.
    if (!canceled_.load()) {
      cancel_callback_ = callback;
      return;
    }
  }
  callback->Run();
}

void Controller::SetCanceledAndNotify() {
  google::protobuf::Closure* cb;
  {
    common::MutexLock l(mu_);
    canceled_ = true;
    cb = cancel_callback_;
    // Clearing the pointer keeps a second cancel from running the callback again.
    cancel_callback_ = nullptr;
  }
  if (cb != nullptr) cb->Run();
}

}  // namespace zelbo::tolm::common::rpc
