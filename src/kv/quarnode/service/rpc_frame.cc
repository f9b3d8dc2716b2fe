#include "kv/quarnode/service/rpc_frame.h"

#include <time.h>

#include "common/perf_clock/perf_clock.h"
#include "common/rpc/errno.h"
#include "kv/quarnode/conf.h"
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

}  // namespace

CallFrame StampCall(const google::protobuf::RpcController* cntl_base) {
  const auto* cntl = static_cast<const common::rpc::Controller*>(cntl_base);
  CallFrame f;
  f.remote = cntl->remote_side();
  // The call is still being served, so its end is now.
  f.latency_us = MonotonicNowUs() - cntl->begin_time_us();
  f.start_us = PerfNowUs();
  return f;
}

bool AdmitCall(const google::protobuf::MethodDescriptor* method, google::protobuf::RpcController* cntl_base,
               google::protobuf::Closure* done, bool audit) {
  auto* cntl = static_cast<common::rpc::Controller*>(cntl_base);
  const common::ServerAddress& remote = cntl->remote_side();
  const std::shared_ptr<Conf>& conf = Conf::GetConf();
  if (conf && !conf->rpc_allowed_peers.Allows(remote.ip())) {
    TLOG_LIMIT(slot_logger, warning, kBurstLogLimit.interval_s, kBurstLogLimit.max,
               "refused {} from {}: peer not in the allowed list", method->full_name(), remote);
    cntl->SetFailed(common::rpc::ERPCAUTH, "peer %s is not allowed", remote.as_str().c_str());
    done->Run();
    return false;
  }
  if (audit) TLOG_INFO(slot_logger, "{} from {}", method->full_name(), remote);
  return true;
}

}  // namespace zelbo::tolm::kv::qn::service
