#include "kv/quarnode/gc/mgr/gc_server_reach.h"

#include <map>

#include "common/mutex.h"
#include "common/perf_clock/perf_clock.h"

namespace zelbo::tolm::kv::qn::gc {

namespace {

struct Failing {
  int64_t since_ns = 0;
  int64_t last_try_ns = 0;
};

struct Registry {
  common::Mutex mu;
  std::map<std::string, Failing> endpoints GUARDED_BY(mu);
};

Registry& Get() {
  // Never destroyed: jobs may still try while the process exits.
  static auto* r = new Registry;
  return *r;
}

int64_t Now() { return static_cast<int64_t>(common::PerfClock::FioNow()); }

}  // namespace

void NoteGcServerReach(const std::string& endpoint, const common::Error& result, int64_t now_ns) {
  Registry& r = Get();
  common::MutexLock lock(r.mu);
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

}  // namespace zelbo::tolm::kv::qn::gc
