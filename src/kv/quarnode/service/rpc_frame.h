// The frame every handler of the RPC door shares: the peer check at the
// door, the guard that owns a call's done closure, and the call's stamps
// (remote, latency since receipt, start on the performance clock).
#pragma once

#include <absl/container/flat_hash_map.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/service.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <utility>

#include "common/mutex.h"
#include "common/rpc/controller.h"
#include "common/server_address.h"
#include "kv/quarnode/service/service_settings.h"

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

// Bounds the audit trail of the calls that change regions, slots or GC: per
// method and peer address, at most `burst` lines a window; the calls beyond
// are counted, and the next line of that method and peer says how many
// went unlogged. Every peer's own calls stay in the trail however much
// another one sends. At most `max_keys` pairs are followed; a pair beyond
// them (their windows all open) is logged through the statement's own
// limiter instead.
class CallAudit {
 public:
  struct Limits {
    int64_t window_ms = 10'000;
    uint64_t burst = 5;
    size_t max_keys = 4096;
  };
  enum class Verdict { kLog, kSkip, kUntracked };
  struct Answer {
    Verdict verdict = Verdict::kLog;
    uint64_t unlogged = 0;  // with kLog: the calls of the pair not logged since its last line
    bool last = false;      // with kLog: the window's calls after this one are counted only
  };

  CallAudit() = default;
  explicit CallAudit(Limits limits) : limits_(limits) {}
  Answer Check(const void* method, uint32_t peer_ip, int64_t now_ms);
  const Limits& limits() const { return limits_; }
  void Clear() {
    common::MutexLock l(mu_);
    pairs_.clear();
  }

 private:
  struct Pair {
    int64_t window_start_ms = 0;
    uint64_t logged = 0;    // lines in the current window
    uint64_t unlogged = 0;  // calls skipped since the last line
  };
  struct Key {
    const void* method;
    uint32_t ip;
    bool operator==(const Key& o) const { return method == o.method && ip == o.ip; }
    template <class H>
    friend H AbslHashValue(H h, const Key& k) {
      return H::combine(std::move(h), k.method, k.ip);
    }
  };
  const Limits limits_{};
  common::Mutex mu_;
  absl::flat_hash_map<Key, Pair> pairs_ GUARDED_BY(mu_);
};

// The door's check, run by each service before dispatching a call: true to
// serve it. A peer outside the service's allow-list (settings.allowed_peers)
// is refused: the call fails with ERPCAUTH, done runs and a warning names
// the peer. `audit` calls (those that change regions, slots or GC) log their
// method and caller through one process-wide CallAudit.
bool AdmitCall(const ServiceSettings& settings, const google::protobuf::MethodDescriptor* method,
               google::protobuf::RpcController* cntl, google::protobuf::Closure* done, bool audit);
// The trail AdmitCall logs through.
CallAudit& DoorAudit();

}  // namespace zelbo::tolm::kv::qn::service
