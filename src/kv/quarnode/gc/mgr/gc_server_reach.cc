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
  // The last time the master was asked which GC server to probe.
  bool find_tried GUARDED_BY(mu) = false;
  int64_t find_tried_ns GUARDED_BY(mu) = 0;
};

// The channels of the endpoints asked lately, one each, kept from ask to ask.
struct KeptChannel {
  std::shared_ptr<common::rpc::Channel> channel;
  int64_t used_ns = 0;
};
struct Channels {
  common::Mutex mu;
  std::map<std::string, KeptChannel> by_endpoint GUARDED_BY(mu);
};

Channels& KeptChannels() {
  static auto* c = new Channels;  // outlives every ask
  return *c;
}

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

namespace {

// A literal IPv4 endpoint only, as the job's channel takes.
bool LiteralEndpoint(const std::string& endpoint) {
  uint16_t n_port = 0;
  const uint32_t n_ip = common::StrToInAddr(endpoint, &n_port);
  return n_ip != 0 && n_port != 0 && common::InAddrToStr(n_ip, n_port) == endpoint;
}

// The kept channel to `endpoint`, made when there is none; null when it
// cannot be made. Those no ask used for kGcReachForgetNs go.
std::shared_ptr<common::rpc::Channel> ChannelTo(const std::string& endpoint, int64_t now_ns) {
  Channels& c = KeptChannels();
  common::MutexLock lock(c.mu);
  std::erase_if(c.by_endpoint, [&](const auto& kept) {
    return kept.first != endpoint && now_ns - kept.second.used_ns > kGcReachForgetNs;
  });
  KeptChannel& kept = c.by_endpoint[endpoint];
  kept.used_ns = now_ns;
  if (!kept.channel) {
    common::rpc::ChannelOptions options;
    options.peer_kind = kGcPeerKind;  // the jobs' TLS
    auto channel = std::make_shared<common::rpc::Channel>();
    if (channel->Init(endpoint, &options) != 0) {
      c.by_endpoint.erase(endpoint);
      return nullptr;
    }
    kept.channel = std::move(channel);
  }
  return kept.channel;
}

}  // namespace

common::Error AskGcServer(const std::string& endpoint, int timeout_ms) {
  if (!LiteralEndpoint(endpoint)) return common::Error(error::kErrorKvInvalidParameters);
  std::shared_ptr<common::rpc::Channel> channel = ChannelTo(endpoint, Now());
  if (!channel) return common::Error(error::kErrorKvInvalidParameters);
  gcservicepb::GCService_Stub stub(channel.get());
  common::rpc::Controller cntl;
  cntl.set_timeout_ms(timeout_ms);
  // Only a call that could not connect is tried again, within the time-out:
  // a kept channel whose server came back connects on that try.
  cntl.set_max_retry(1);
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
  return ProbeGcServer({}, reach, now_ns);
}

bool ProbeGcServer(const GcServerFinder& find, const std::function<common::Error(const std::string&)>& reach,
                   int64_t now_ns) {
  Registry& r = Get();
  std::string endpoint;
  bool ask_master = false;
  {
    common::MutexLock lock(r.mu);
    if (r.probing) return false;
    if (r.named.empty()) {
      if (!find || (r.find_tried && now_ns - r.find_tried_ns < kGcProbeEveryNs)) return false;
      ask_master = true;
    } else {
      if (now_ns - r.named_tried_ns < kGcProbeEveryNs) return false;
      ask_master = find && !r.named_reached;
    }
    if (ask_master) {
      r.find_tried = true;
      r.find_tried_ns = now_ns;
    }
    r.probing = true;
    endpoint = r.named;
  }
  // Without the lock: a call may take its whole time-out.
  if (ask_master) {
    std::string found;
    const common::Error err = find(&found);
    common::MutexLock lock(r.mu);
    if (r.named != endpoint) {
      // A job named one meanwhile: its word is newer.
      r.probing = false;
      return true;
    }
    // "0.0.0.0:0": the master has none to name.
    if (err.ok() && LiteralEndpoint(found)) {
      r.named = found;
      endpoint = found;
    }
    if (endpoint.empty()) {
      r.probing = false;
      return true;
    }
  }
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

bool ProbeNamedGcServerNow(const GcServerFinder& find) {
  return ProbeGcServer(
      find, [](const std::string& e) { return AskGcServer(e, kGcProbeTimeoutMs); }, Now());
}

NamedGcServer NamedGcServerAt(int64_t now_ns) {
  Registry& r = Get();
  common::MutexLock lock(r.mu);
  if (r.named.empty()) return {};
  return {r.named, r.named_reached, std::max<int64_t>(0, now_ns - r.named_tried_ns)};
}

NamedGcServer NamedGcServerNow() { return NamedGcServerAt(Now()); }

void ResetGcServerReach() {
  {
    Registry& r = Get();
    common::MutexLock lock(r.mu);
    r.endpoints.clear();
    r.named.clear();
    r.named_reached = false;
    r.named_tried_ns = 0;
    r.find_tried = false;
    r.find_tried_ns = 0;
  }
  Channels& c = KeptChannels();
  common::MutexLock lock(c.mu);
  c.by_endpoint.clear();
}

}  // namespace zelbo::tolm::kv::qn::gc
