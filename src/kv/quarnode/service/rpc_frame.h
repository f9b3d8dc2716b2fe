// The frame every handler of the RPC door shares: the peer check at the
// door, the guard that owns a call's done closure, and the call's stamps
// (remote, latency since receipt, start on the performance clock).
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/service.h>

#include <atomic>
#include <cstdint>
#include <string_view>

#include "common/rpc/controller.h"
#include "common/server_address.h"

namespace zelbo::tolm::kv::qn::service {

// Owns a call's done closure; running done sends the reply. Shared by the
// handler and the work it posts: whoever completes the call calls Run().
// When the last reference goes while done is still held (the posted work
// was destroyed unrun, as when the workers stop), the call is failed at the
// RPC level with ELOGOFF "request dropped: server stopping" before done
// runs, so no caller ever reads an empty reply as a success.
class ReplyGuard {
 public:
  static constexpr const char* kDroppedText = "request dropped: server stopping";

  ReplyGuard(google::protobuf::Closure* done, google::protobuf::RpcController* cntl) : done_(done), cntl_(cntl) {}
  ~ReplyGuard();
  ReplyGuard(const ReplyGuard&) = delete;
  ReplyGuard& operator=(const ReplyGuard&) = delete;

  // Runs done once; later calls do nothing.
  void Run();
  bool holds_done() const { return done_.load(std::memory_order_acquire) != nullptr; }

 private:
  std::atomic<google::protobuf::Closure*> done_;
  google::protobuf::RpcController* cntl_;
};

// Values stamped at handler entry and carried into the completion.
struct CallFrame {
  common::ServerAddress remote;
  int64_t latency_us = 0;  // receipt of the request to handler entry
  int64_t start_us = 0;    // performance clock at handler entry
  uint64_t log_id = 0;
  uint64_t worker = 0;
};

// Entry stamps: remote, latency and start (log id and worker are the
// handler's).
CallFrame StampCall(const google::protobuf::RpcController* cntl);
// Performance-clock microseconds.
int64_t PerfNowUs();
// Microseconds from `start_us` to now.
inline int64_t CostUs(int64_t start_us) { return PerfNowUs() - start_us; }

// The door's check, run by each service before dispatching a call: true to
// serve it. A peer outside the configured allow-list (Conf's
// rpc_allowed_peers) is refused: the call fails with ERPCAUTH, done runs
// and a warning names the peer. `audit` calls (those that change regions,
// slots or GC) log their method and caller, every one of them.
bool AdmitCall(const google::protobuf::MethodDescriptor* method, google::protobuf::RpcController* cntl,
               google::protobuf::Closure* done, bool audit);

}  // namespace zelbo::tolm::kv::qn::service
