// What a dispatcher gets with each message: on the client side a reply's
// outcome, channel and data; on the server side a request's connection,
// channel and data, and the place for the reply's data.
#pragma once

#include <cstdint>
#include <memory>

#include "common/buffer/ioslice.h"

namespace zelbo::tolm::network {

struct Controller {
  // 0 when a reply was delivered, else the library's error (a negative code,
  // e.g. -11824 when the reply timer fired). Whoever makes a controller for
  // a failure sets it.
  int32_t error_code = 0;
  int32_t channel_priority = 0;
  uint64_t conn = 0;  // server side: the connection the request came on
  // Server side: the request came through a receive gate, which could have
  // held its peer back (TcpSetRecvGate, RdmaSetRecvGate).
  bool gated = false;

  int32_t ErrorCode() const { return error_code; }
  void SetErrorCode(int32_t code) { error_code = code; }
  int32_t ChannelPriority() const { return channel_priority; }

  // Server side, set by the handler: runs once, on the worker, when the
  // reply has left (its send completed or failed) or will never go, which
  // for a peer that does not read its socket is long after the handler
  // answered. A handler counts what the reply holds against the peer till
  // then.
  void (*reply_gone)(void* arg) = nullptr;
  void* reply_gone_arg = nullptr;
  // What the handler keeps for its reply_gone till then (the hook may take
  // the controller as its argument): nothing to allocate for it.
  std::shared_ptr<void> reply_hold;
  uint64_t reply_hold_value = 0;
  // Runs the hook, if set, and clears it.
  void ReplyGone() {
    void (*fn)(void*) = reply_gone;
    reply_gone = nullptr;
    if (fn != nullptr) fn(reply_gone_arg);
  }

  common::IOSlice& RequestAttachment() { return request_attachment_; }
  // The reply's data part.
  common::IOSlice& ResponseAttachment() { return response_attachment_; }

 private:
  common::IOSlice request_attachment_;
  common::IOSlice response_attachment_;
};

}  // namespace zelbo::tolm::network
