#include "kv/quarnode/gc/mgr/gc_server_reach.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "common/mutex.h"
#include "common/perf_clock/perf_clock.h"
#include "common/server_address.h"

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

common::Error ConnectGcServer(const std::string& endpoint, int timeout_ms) {
  uint16_t n_port = 0;
  const uint32_t n_ip = common::StrToInAddr(endpoint, &n_port);
  if (n_ip == 0 || n_port == 0) return common::Error(error::kErrorKvInvalidParameters);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::Error(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = n_ip;
  addr.sin_port = n_port;
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0 ? 0 : errno;
  if (rc == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, timeout_ms);
    if (ready == 0) {
      rc = ETIMEDOUT;
    } else if (ready < 0) {
      rc = errno;
    } else {
      socklen_t len = sizeof(rc);
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &rc, &len) != 0) rc = errno;
    }
  }
  ::close(fd);
  return common::Error(rc);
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
  // Without the lock: a connection may take its whole time-out.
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
  return ProbeNamedGcServer([](const std::string& e) { return ConnectGcServer(e, kGcProbeTimeoutMs); }, Now());
}

NamedGcServer NamedGcServerAt(int64_t now_ns) {
  Registry& r = Get();
  common::MutexLock lock(r.mu);
  if (r.named.empty()) return {};
  return {r.named, r.named_reached, std::max<int64_t>(0, now_ns - r.named_tried_ns)};
}

NamedGcServer NamedGcServerNow() { return NamedGcServerAt(Now()); }

}  // namespace zelbo::tolm::kv::qn::gc
