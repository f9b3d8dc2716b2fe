// Per-call state in brpc's style: time-out, error, attachments, peer.
//
// Client side: fill the request attachment and the time-out, pass the
// controller to a stub call, read the error and the response attachment
// when the call is done. A controller serves one call at a time; Reset() it
// before reusing it.
// Server side: the handler receives one; it reads the request attachment,
// fills the response attachment and calls SetFailed to fail the call.
#pragma once

#include <google/protobuf/service.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/mutex.h"
#include "common/rpc/errno.h"
#include "common/rpc/iobuf.h"
#include "common/server_address.h"

namespace zelbo::tolm::common::rpc {

class Channel;
class StreamImpl;
struct StreamOptions;
using StreamId = uint64_t;

namespace internal {
class ClientCall;
class ServerStreamCall;
struct ControllerAccess;
}  // namespace internal

class Controller : public google::protobuf::RpcController {
 public:
  Controller();
  ~Controller() override;
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // google::protobuf::RpcController
  void Reset() override;
  bool Failed() const override { return error_code_ != 0; }
  std::string ErrorText() const override { return error_text_; }
  // Client: cancels the call in flight; it then ends with ECANCELED.
  void StartCancel() override;
  // Fails with EINTERNAL and this text.
  void SetFailed(const std::string& reason) override;
  // Server: true once the client cancelled or went away.
  bool IsCanceled() const override { return canceled_.load(); }
  // Server: runs callback once, when the call is cancelled (at once when it
  // already is). At most one callback.
  void NotifyOnCancel(google::protobuf::Closure* callback) override;

  // A code of 0 becomes EINTERNAL; the text is printf-formatted.
  void SetFailed(int error_code, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  int ErrorCode() const { return error_code_; }

  // Client: whole-call time-out including retries; < 0 takes the channel's.
  void set_timeout_ms(int64_t ms) { timeout_ms_ = ms; }
  int64_t timeout_ms() const { return timeout_ms_; }
  // Client: retries on connection failures; < 0 takes the channel's.
  void set_max_retry(int n) { max_retry_ = n; }
  int max_retry() const { return max_retry_; }
  int retried_count() const { return retried_count_; }
  // Client, asynchronous calls: the caller's `done` never blocks, so an
  // answer that needs no retry runs it on the completion queue's thread
  // instead of handing it to the worker pool (a hand-off per call, and the
  // pool's threads spinning for it).
  void set_done_does_not_block(bool v) { done_does_not_block_ = v; }
  bool done_does_not_block() const { return done_does_not_block_; }

  IOBuf& request_attachment() { return request_attachment_; }
  IOBuf& response_attachment() { return response_attachment_; }
  const IOBuf& request_attachment() const { return request_attachment_; }
  const IOBuf& response_attachment() const { return response_attachment_; }

  // Client: the server's address. Server: the client's address.
  const ServerAddress& remote_side() const { return remote_side_; }
  // Server: the address the server listens on.
  const ServerAddress& local_side() const { return local_side_; }
  int64_t latency_us() const { return latency_us_; }

  // Client: an id the caller picks for its call, sent with it (0: none).
  // Server: the id the caller sent, 0 when none.
  void set_log_id(uint64_t id) { log_id_ = id; }
  uint64_t log_id() const { return log_id_; }
  // Server: when the call was received, in microseconds of CLOCK_MONOTONIC
  // (std::chrono::steady_clock). Client: when the call began.
  int64_t begin_time_us() const { return begin_us_; }

 private:
  friend class Channel;
  friend class internal::ClientCall;
  friend class internal::ServerStreamCall;
  friend struct internal::ControllerAccess;
  friend int StreamCreate(StreamId*, Controller&, const StreamOptions*);
  friend int StreamAccept(StreamId*, Controller&, const StreamOptions*);

  void SetCanceledAndNotify();

  int error_code_ = 0;
  std::string error_text_;
  int64_t timeout_ms_ = -1;
  int max_retry_ = -1;
  int retried_count_ = 0;
  bool done_does_not_block_ = false;
  IOBuf request_attachment_;
  IOBuf response_attachment_;
  ServerAddress remote_side_;
  ServerAddress local_side_;
  int64_t begin_us_ = 0;
  int64_t latency_us_ = 0;
  uint64_t log_id_ = 0;

  std::atomic<bool> canceled_{false};
  common::Mutex mu_;
  internal::ClientCall* current_call_ GUARDED_BY(mu_) = nullptr;  // client: for StartCancel
  bool cancel_requested_ GUARDED_BY(mu_) = false;
  google::protobuf::Closure* cancel_callback_ GUARDED_BY(mu_) = nullptr;

  // Streams.
  std::shared_ptr<StreamImpl> request_stream_;         // client: StreamCreate
  internal::ServerStreamCall* server_call_ = nullptr;  // server: the call of a stream request
  std::shared_ptr<StreamImpl> accepted_stream_;        // server: StreamAccept
};

}  // namespace zelbo::tolm::common::rpc
