/*
 * Surrounds an RPC with its entry check, its entry stamps and a closure that runs once. AdmitCall
 * comes before the handler; when it returns false it has already completed the call, so done must
 * not be touched again. A ReplyGuard takes the closure out by atomic exchange, so an explicit Run
 * and the destructor cannot both run it. Audited calls meet in the one CallAudit of DoorAudit,
 * whose table is guarded by its own mutex.
 */
#include "kv/quarnode/service/rpc_frame.h"

#include <fmt/format.h>
#include <time.h>

#include <string>

#include "common/mutex.h"
#include "common/perf_clock/perf_clock.h"
#include "common/rpc/errno.h"
#include "kv/quarnode/log_limits.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::service {

ReplyGuard::~ReplyGuard() {
  google::protobuf::Closure* done = done_.exchange(nullptr, std::memory_order_acq_rel);
  if (done == nullptr) return;
  if (cntl_ != nullptr) {
    auto* cntl = static_cast<common::rpc::Controller*>(cntl_);
    cntl->SetFailed(common::rpc::ELOGOFF, "%s", kDroppedText);
  }
  done->Run();
}

void ReplyGuard::Run() {
  // The exchange leaves null behind, so of two threads racing here one gets the closure and the
  // other finds nothing to run.
  google::protobuf::Closure* done = done_.exchange(nullptr, std::memory_order_acq_rel);
  if (done != nullptr) done->Run();
}

int64_t PerfNowUs() { return static_cast<int64_t>(common::PerfClock::FioNow() / 1000); }

namespace {

// The clock of the controller's receipt time.
int64_t MonotonicNowUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Milliseconds of the monotonic clock.
int64_t MonotonicNowMs() { return MonotonicNowUs() / 1000; }

}  // namespace

CallAudit::Answer CallAudit::Check(const void* method, uint32_t peer_ip, int64_t now_ms) {
  common::MutexLock l(mu_);
  auto it = pairs_.find(Key{method, peer_ip});
  if (it == pairs_.end()) {
    // The sweep over the table is paid only when a new pair meets a full one.
    if (pairs_.size() >= limits_.max_keys) {
      // Pairs whose window ended and that owe no count go first.
      absl::erase_if(pairs_, [&](const auto& entry) {
        return entry.second.unlogged == 0 && now_ms - entry.second.window_start_ms >= limits_.window_ms;
      });
      if (pairs_.size() >= limits_.max_keys) return Answer{Verdict::kUntracked, 0};
    }
    it = pairs_.emplace(Key{method, peer_ip}, Pair{now_ms, 0, 0}).first;
  }
  Pair& p = it->second;
  // unlogged survives the change of window so that the next line can report it. With a 10 s window
  // and a burst of 3, calls at 0, 1 and 2 ms are logged, those at 3 and 9999 ms are skipped, and
  // the one at 10000 ms is logged with unlogged 2.
  if (now_ms - p.window_start_ms >= limits_.window_ms) {
    p.window_start_ms = now_ms;
    p.logged = 0;
  }
  if (p.logged >= limits_.burst) {
    ++p.unlogged;
    return Answer{Verdict::kSkip, 0};
  }
  ++p.logged;
  const uint64_t unlogged = p.unlogged;
  p.unlogged = 0;
  return Answer{Verdict::kLog, unlogged, p.logged == limits_.burst};
}

CallAudit& DoorAudit() {
  static CallAudit trail;
  return trail;
}

CallFrame StampCall(const google::protobuf::RpcController* cntl_base) {
  const auto* cntl = static_cast<const common::rpc::Controller*>(cntl_base);
  CallFrame f;
  f.remote = cntl->remote_side();
  // The call is still being served, so its end is now.
  f.latency_us = MonotonicNowUs() - cntl->begin_time_us();
  // Kept on the performance clock because CostUs subtracts it from PerfNowUs; a monotonic stamp
  // would not match.
  f.start_us = PerfNowUs();
  return f;
}

bool AdmitCall(const ServiceSettings& settings, const google::protobuf::MethodDescriptor* method,
               google::protobuf::RpcController* cntl_base, google::protobuf::Closure* done, bool audit) {
  auto* cntl = static_cast<common::rpc::Controller*>(cntl_base);
  const common::ServerAddress& remote = cntl->remote_side();
  if (!settings.allowed_peers.Allows(remote.ip())) {
    TLOG_LIMIT(slot_logger, warning, kBurstLogLimit.interval_s, kBurstLogLimit.max,
               "refused {} from {}: peer not in the allowed list", method->full_name(), remote);
    // Fail first, then run done: the reply goes out with done, and a failure set later would miss
    // it.
    cntl->SetFailed(common::rpc::ERPCAUTH, "peer %s is not allowed", remote.as_str().c_str());
    done->Run();
    return false;
  }
  if (!audit) return true;
  CallAudit& trail = DoorAudit();
  const CallAudit::Answer a = trail.Check(method, remote.ip(), MonotonicNowMs());
  switch (a.verdict) {
    case CallAudit::Verdict::kLog:
      TLOG_INFO(slot_logger, "{} from {}{}{}", method->full_name(), remote,
                a.unlogged == 0 ? std::string() : fmt::format(" ({} more from this peer not logged)", a.unlogged),
                a.last ? fmt::format("; its further calls within {} s are counted, not logged",
                                     trail.limits().window_ms / 1000)
                       : std::string());
      break;
    case CallAudit::Verdict::kSkip:
      break;
    case CallAudit::Verdict::kUntracked:
      TLOG_LIMIT(slot_logger, info, kBurstLogLimit.interval_s, kBurstLogLimit.max, "{} from {}", method->full_name(),
                 remote);
      break;
  }
  return true;
}

}  // namespace zelbo::tolm::kv::qn::service
