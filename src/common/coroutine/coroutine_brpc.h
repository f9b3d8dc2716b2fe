// A coroutine that makes one asynchronous RPC through a generated stub
// method and suspends until the call is over.
//
// BRPCCallCoroutineBase<&Stub::Method> holds the call: controller, request
// and response (members, so nothing is copied between the coroutine and the
// RPC layer), the wake-up and the mapping of the outcome to a result code.
// Subclasses say where the channel comes from (GetChannel), fill the request
// (SetRequestParam) and read the reply (DealRespons). The coroutine never
// retries: the channel's retry count works below it, its callers above it.
//
// The completion runs on a thread of the RPC layer; it only queues the
// resumption on the coroutine's environment, through the path that never
// refuses, so a full queue cannot leave the coroutine waiting for good.
// Users link tolm_rpc.
#pragma once

#include <google/protobuf/service.h>
#include <google/protobuf/stubs/callback.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/coroutine/coroutine.h"
#include "common/error.h"
#include "common/rpc/controller.h"
#include "common/rpc/errno.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::common::coroutine {

// The stub, request and response types of a generated stub method.
template <typename M>
struct StubMethodTraits;

template <typename S, typename Req, typename Resp>
struct StubMethodTraits<void (S::*)(google::protobuf::RpcController*, const Req*, Resp*, google::protobuf::Closure*)> {
  using Stub = S;
  using Request = Req;
  using Response = Resp;
};

template <auto Method>
class BRPCCallCoroutineBase : public CoroutineBase {
 public:
  using Traits = StubMethodTraits<decltype(Method)>;
  using Stub = typename Traits::Stub;
  using Request = typename Traits::Request;
  using Response = typename Traits::Response;

  explicit BRPCCallCoroutineBase(const std::string& addr) : addr_(addr), log_id_(GenLogId()) {
    cntl_.set_log_id(log_id_);
  }

  // 0; 11301 when the server does not serve the method; 12308 for any
  // other failed call or when there is no channel; otherwise what
  // DealRespons left in result_ (the server's code).
  int CoEntry(std::weak_ptr<CoroutineBase> /*self*/) override {
    const uint32_t sign = GetSign();
    std::shared_ptr<CoroutineBase> self = shared_from_this();
    std::shared_ptr<google::protobuf::RpcChannel> channel = GetChannel(addr_);
    if (!channel) {
      if (!quiet_channel_) TLOG_WARN(common_logger, "Failed to get BRPC Channel for addr={}.", addr_);
      return error::kErrorChunkClientConnectFail;
    }
    SetRequestParam(&request_);
    if (max_retry_ > 0) cntl_.set_max_retry(max_retry_);
    if (timeout_s_ > 0) cntl_.set_timeout_ms(static_cast<int64_t>(timeout_s_) * 1000);
    google::protobuf::Closure* done =
        google::protobuf::NewCallback(this, &BRPCCallCoroutineBase::Completed, std::move(self), sign);
    {
      // The stub does not own the channel; `channel` keeps it for the call.
      Stub stub(channel.get());
      (stub.*Method)(&cntl_, &request_, &response_, done);
    }
    Suspend(sign);
    if (cntl_.Failed()) {
      TLOG_ERROR(common_logger, "Send BRPC Request failed! err={}", cntl_.ErrorText());
      result_ = cntl_.ErrorCode() == rpc::ENOMETHOD ? error::kErrorRpcNoMethod : error::kErrorChunkClientConnectFail;
      OnBRPCFailed();
      return result_;
    }
    DealRespons(&response_);
    return result_;
  }

  // Hook after a failed call; may change result_.
  virtual void OnBRPCFailed() {}
  // Fills the request from the coroutine's arguments, just before the call.
  virtual void SetRequestParam(Request* request) = 0;
  // Reads a reply (only of a call that succeeded) and sets result_.
  virtual void DealRespons(Response* response) = 0;
  // The channel to `addr`; empty when none can be had.
  virtual std::shared_ptr<google::protobuf::RpcChannel> GetChannel(const std::string& addr) = 0;

  // Queues the resumption on the environment the coroutine was spawned on.
  int AsyncResume(std::shared_ptr<CoroutineBase> co, uint32_t sign) { return env()->AsyncResume(std::move(co), sign); }

  // One counter per stub method, shared by the whole process, from 0.
  static uint64_t GenLogId() { return log_id_counter_.fetch_add(1, std::memory_order_relaxed); }

  const std::string& addr() const { return addr_; }
  uint64_t log_id() const { return log_id_; }
  const Request& request() const { return request_; }
  const Response& response() const { return response_; }
  Response& response() { return response_; }
  bool quiet_channel() const { return quiet_channel_; }
  // Set by callers that ask many servers at once: no warning when a
  // server's channel cannot be had.
  void set_quiet_channel(bool quiet) { quiet_channel_ = quiet; }

 protected:
  rpc::Controller cntl_;
  std::string addr_;
  int32_t timeout_s_ = -1;  // > 0: this call's time-out in seconds
  int32_t max_retry_ = -1;  // > 0: this call's retry count
  uint64_t log_id_;
  int32_t result_ = 0;
  Request request_;
  Response response_;
  bool quiet_channel_ = false;

 private:
  // On a thread of the RPC layer: only queue the resumption.
  void Completed(std::shared_ptr<CoroutineBase> self, uint32_t sign) { AsyncResume(std::move(self), sign); }

  static inline std::atomic<uint64_t> log_id_counter_{0};
};

}  // namespace zelbo::tolm::common::coroutine
