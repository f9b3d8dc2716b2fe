#include "kv/quarnode/gc/mgr/gc_server_reach.h"

#include <algorithm>
#include <map>
#include <memory>

#include "common/mutex.h"
#include "common/perf_clock/perf_clock.h"
#include "common/rpc/channel.h"
#include "common/rpc/controller.h"
#include "common/server_address.h"
#include "gcservicerpc.pb.h"
#include "kv/quarnode/door_settings.h"

namespace zelbo::tolm::kv::qn::gc {

namespace {

struct Failing {
  int64_t since_ns = 0;
  int64_t last_try_ns = 0;
};

struct Registry {
  common::Mutex mu;
  std::map<std::string, Failing> endpoints GUARDED_BY(mu);
  // The endpoint tried last (by a job or a probe), and its outcome.
  std::string named GUARDED_BY(mu);
  bool named_reached GUARDED_BY(mu) = false;
  int64_t named_tried_ns GUARDED_BY(mu) = 0;
  bool probing GUARDED_BY(mu) = false;
};

Registry& Get() {
  // Never destroyed: jobs may still try while the process exits.
  static auto* r = new Registry;
  return *r;
}

int64_t Now() { return static_cast<int64_t>(common::PerfClock::FioNow()); }

// As a job's reach check waits.
constexpr int kGcProbeTimeoutMs = 1000;

}  // namespace

void NoteGcServerReach(const std::string& endpoint, const common::Error& result, int64_t now_ns) {
  Registry& r = Get();
  common::MutexLock lock(r.mu);
  r.named = endpoint;
  r.named_reached = result.ok();
  r.named_tried_ns = now_ns;
  if (result.ok()) {
    r.endpoints.erase(endpoint);
    return;
  }
  auto [it, added] = r.endpoints.try_emplace(endpoint, Failing{now_ns, now_ns});
  if (!added) it->second.last_try_ns = now_ns;
}

void NoteGcServerReach(const std::string& endpoint, const common::Error& result) {
  NoteGcServerReach(endpoint, result, Now());
}

GcServerReach UnreachableGcServerAt(int64_t now_ns) {
  Registry& r = Get();
  common::MutexLock lock(r.mu);
  GcServerReach out;
  for (auto it = r.endpoints.begin(); it != r.endpoints.end();) {
    if (now_ns - it->second.last_try_ns > kGcReachForgetNs) {
      it = r.endpoints.erase(it);
      continue;
    }
    if (const int64_t age = now_ns - it->second.since_ns; out.endpoint.empty() || age > out.unreachable_ns) {
      out.endpoint = it->first;
      out.unreachable_ns = age;
    }
    ++it;
  }
  return out;
}

GcServerReach UnreachableGcServerNow() { return UnreachableGcServerAt(Now()); }

common::Error AskGcServer(const std::string& endpoint, int timeout_ms) {
  // A literal IPv4 endpoint only, as the job's channel takes.
  uint16_t n_port = 0;
  const uint32_t n_ip = common::StrToInAddr(endpoint, &n_port);
  if (n_ip == 0 || n_port == 0 || common::InAddrToStr(n_ip, n_port) != endpoint) {
    return common::Error(error::kErrorKvInvalidParameters);
  }
  common::rpc::ChannelOptions options;
  options.timeout_ms = timeout_ms;
  options.max_retry = 0;
  options.peer_kind = kGcPeerKind;  // the jobs' TLS
  auto channel = std::make_unique<common::rpc::Channel>();
  if (channel->Init(endpoint, &options) != 0) return common::Error(error::kErrorKvInvalidParameters);
  gcservicepb::GCService_Stub stub(channel.get());
  common::rpc::Controller cntl;
  gcservicepb::ListGCJobsRequest request;
  gcservicepb::ListGCJobsResponse response;
  stub.ListGCJobs(&cntl, &request, &response, nullptr);
  if (!cntl.Failed()) return common::Error::NoError();
  // A refusal is an answer all the same: a server that does not list its
  // jobs still runs them.
  switch (cntl.ErrorCode()) {
    case common::rpc::ENOSERVICE:
    case common::rpc::ENOMETHOD:
    case common::rpc::EREQUEST:
    case common::rpc::EINTERNAL:
      return common::Error::NoError();
    default:
      return common::Error(cntl.ErrorCode(), cntl.ErrorText().c_str());
  }
}

bool ProbeNamedGcServer(const std::function<common::Error(const std::string&)>& reach, int64_t now_ns) {
  Registry& r = Get();
  std::string endpoint;
  {
    common::MutexLock lock(r.mu);
    if (r.named.empty() || r.probing || now_ns - r.named_tried_ns < kGcProbeEveryNs) return false;
    r.probing = true;
    endpoint = r.named;
  }
  // Without the lock: a call may take its whole time-out.
  const common::Error result = reach(endpoint);
  common::MutexLock lock(r.mu);
  r.probing = false;
  // A job that named another endpoint meanwhile has the newer word.
  if (r.named != endpoint) return true;
  r.named_reached = result.ok();
  r.named_tried_ns = std::max(r.named_tried_ns, now_ns);
  if (result.ok()) {
    r.endpoints.erase(endpoint);
  } else {
    auto [it, added] = r.endpoints.try_emplace(endpoint, Failing{now_ns, now_ns});
    if (!added) it->second.last_try_ns = std::max(it->second.last_try_ns, now_ns);
  }
  return true;
}

bool ProbeNamedGcServerNow() {
  return ProbeNamedGcServer([](const std::string& e) { return AskGcServer(e, kGcProbeTimeoutMs); }, Now());
}

NamedGcServer NamedGcServerAt(int64_t now_ns) {
  Registry& r = Get();
  common::MutexLock lock(r.mu);
  if (r.named.empty()) return {};
  return {r.named, r.named_reached, std::max<int64_t>(0, now_ns - r.named_tried_ns)};
}

NamedGcServer NamedGcServerNow() { return NamedGcServerAt(Now()); }

}  // namespace zelbo::tolm::kv::qn::gc
