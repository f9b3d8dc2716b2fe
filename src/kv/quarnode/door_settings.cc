/*
 * Turns environment variables into one DoorSettings value, checks its TLS part for a
 * contradiction, and raises the process's descriptor limit. ReadDoorSettings starts from the
 * defaults and overwrites a field only when its variable holds an acceptable value, so a bad
 * number costs a log line, not the start. GetDoorSettings caches the first result in s_settings
 * under s_mu, and later changes to the environment go unseen. ClientTlsProblem is separate:
 * reading does not call it, so a caller has to ask before it starts.
 */
#include "kv/quarnode/door_settings.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/mutex.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn {

namespace {

// Accepts decimal text in lo..hi, both ends included. The whole string must be used up: "12x"
// stops at the x and is refused.
std::optional<int64_t> ParseCount(const char* text, int64_t lo, int64_t hi) {
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would refuse
  // a good number.
  errno = 0;
  const long long v = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE || v < lo || v > hi) return std::nullopt;
  return v;
}

// "master,gc" (commas or blanks between the names): the kinds or'ed; empty
// for an unknown name or no name at all.
std::optional<uint32_t> ParseClientKinds(std::string_view text) {
  static const std::pair<std::string_view, uint32_t> kNames[] = {
      {"master", kClientMaster}, {"gc", kClientGc}, {"peers", kClientPeers}, {"storage", kClientStorage}};
  uint32_t kinds = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    // Without the min, the last name would give npos, and pos = end + 1 would wrap to 0 and start
    // over. "peers, gc" yields "peers", an empty piece between comma and blank, then "gc": 4 | 2 =
    // 6.
    const size_t end = std::min(text.find_first_of(", ", pos), text.size());
    const std::string_view name = text.substr(pos, end - pos);
    pos = end + 1;
    if (name.empty()) continue;
    auto it = std::find_if(std::begin(kNames), std::end(kNames), [name](const auto& n) { return n.first == name; });
    if (it == std::end(kNames)) return std::nullopt;
    kinds |= it->second;
  }
  if (kinds == 0) return std::nullopt;
  return kinds;
}

common::Mutex s_mu;
// Empty until the first GetDoorSettings or SetDoorSettingsForTest.
std::optional<DoorSettings> s_settings GUARDED_BY(s_mu);

}  // namespace

DoorSettings ReadDoorSettings(const EnvLookup& env_in) {
  const EnvLookup env = env_in ? env_in : [](const char* name) -> const char* { return std::getenv(name); };
  DoorSettings s;
  // Unset and empty both keep the default without a log line. The cast goes to the field's own
  // type, int or int64_t, so the upper bound of an int field must fit an int.
  auto count = [&env](const char* name, int64_t lo, int64_t hi, auto* out) {
    const char* text = env(name);
    if (text == nullptr || text[0] == '\0') return;
    if (std::optional<int64_t> v = ParseCount(text, lo, hi)) {
      *out = static_cast<std::remove_pointer_t<decltype(out)>>(*v);
    } else {
      TLOG_ERROR(slot_logger, "{}: '{}' is not a number in {}..{}, default kept", name, text, lo, hi);
    }
  };
  count("QUARNODE_RPC_MAX_CONNECTIONS", 1, 1 << 20, &s.max_connections);
  count("QUARNODE_RPC_MAX_CONNECTIONS_PER_PEER", 1, 1 << 20, &s.max_connections_per_peer);
  count("QUARNODE_RPC_FULL_EVICT_IDLE_MS", 0, 24 * 3600 * 1000, &s.evict_idle_after_ms);
  count("QUARNODE_RPC_MAX_REQUEST_BYTES", 4096, int64_t{256} << 20, &s.max_request_bytes);
  count("QUARNODE_RPC_MAX_HELD_REQUEST_BYTES", 4096, int64_t{1} << 40, &s.max_held_request_bytes);
  // A 0 from the environment is below the range; only the default supplies the 0 that means twice
  // max_held_request_bytes.
  count("QUARNODE_RPC_MEMORY_QUOTA_BYTES", int64_t{16} << 20, int64_t{1} << 40, &s.memory_quota_bytes);
  count("QUARNODE_RPC_MAX_STREAMS_PER_CONNECTION", 1, 1 << 16, &s.max_streams_per_connection);
  count("QUARNODE_RPC_MAX_PEER_CANCELS", 0, 1 << 20, &s.max_peer_cancels_per_second);
  count("QUARNODE_RPC_REQUEST_BODY_TIMEOUT_MS", 100, 3600 * 1000, &s.request_body_timeout_ms);
  count("QUARNODE_RPC_IDLE_TIMEOUT_MS", 1000, 24 * 3600 * 1000, &s.idle_timeout_ms);
  count("QUARNODE_RPC_HANDSHAKE_TIMEOUT_MS", 100, 600 * 1000, &s.handshake_timeout_ms);
  count("QUARNODE_RPC_QUEUE_POLLERS", 1, 64, &s.queue_pollers);
  count("QUARNODE_RPC_DOOR_QUEUES", 0, 64, &s.door_queues);
  count("QUARNODE_RPC_REPLY_SPIN_US", 0, 1000, &s.reply_spin_us);
  auto text = [&env](const char* name, std::string* out) {
    if (const char* v = env(name)) *out = v;
  };
  text("QUARNODE_RPC_TLS_CERT", &s.tls_cert);
  text("QUARNODE_RPC_TLS_KEY", &s.tls_key);
  text("QUARNODE_RPC_TLS_CA", &s.tls_ca);
  text("QUARNODE_RPC_CLIENT_TLS_CERT", &s.client_tls_cert);
  text("QUARNODE_RPC_CLIENT_TLS_KEY", &s.client_tls_key);
  text("QUARNODE_RPC_CLIENT_TLS_CA", &s.client_tls_ca);
  if (const char* v = env("QUARNODE_RPC_CLIENT_TLS_TO"); v != nullptr && v[0] != '\0') {
    if (std::optional<uint32_t> kinds = ParseClientKinds(v)) {
      s.client_tls_to = *kinds;
    } else {
      TLOG_ERROR(slot_logger,
                 "QUARNODE_RPC_CLIENT_TLS_TO: '{}' is not a list of master, gc, peers and storage; every channel "
                 "kept",
                 v);
    }
  }
  if (const char* v = env("QUARNODE_CONSOLE_REMOTE_CHANGES")) s.console_remote_changes = std::string(v) == "1";
  if (const char* v = env("QUARNODE_RPC_CLIENT_PLAINTEXT"); v != nullptr && v[0] != '\0') {
    s.client_plaintext = std::string(v) == "1";
    if (!s.client_plaintext && std::string(v) != "0") {
      TLOG_ERROR(slot_logger, "QUARNODE_RPC_CLIENT_PLAINTEXT: '{}' is neither 1 nor 0; taken as 0", v);
    }
  }
  return s;
}

common::Error ClientTlsProblem(const DoorSettings& s) {
  // Refused whatever the door speaks; one client TLS file is enough. client_tls_to plays no part
  // in either check.
  if (s.client_plaintext && s.client_tls()) {
    return common::Error(error::kErrorInvalidArguments,
                         "QUARNODE_RPC_CLIENT_PLAINTEXT=1 asks for plain-text channels, but "
                         "QUARNODE_RPC_CLIENT_TLS_CERT, _KEY or _CA give them TLS: set one of the two");
  }
  if (s.tls() && !s.client_tls() && !s.client_plaintext) {
    return common::Error(error::kErrorInvalidArguments,
                         "the RPC door speaks TLS (QUARNODE_RPC_TLS_*), but the server's own channels to the master, "
                         "GC servers, peers and storage would speak plain text: give them "
                         "QUARNODE_RPC_CLIENT_TLS_CERT, QUARNODE_RPC_CLIENT_TLS_KEY and QUARNODE_RPC_CLIENT_TLS_CA "
                         "(the door's files serve where the certificate may act as a client), or set "
                         "QUARNODE_RPC_CLIENT_PLAINTEXT=1 for plain text");
  }
  return common::Error();
}

const DoorSettings& GetDoorSettings() {
  common::MutexLock l(s_mu);
  // Read under the lock, so two first callers cannot both fill it. The reference returned points
  // into s_settings and outlives the lock.
  if (!s_settings) s_settings = ReadDoorSettings();
  return *s_settings;
}

void SetDoorSettingsForTest(const DoorSettings& settings) {
  common::MutexLock l(s_mu);
  s_settings = settings;
}

// With soft 1024 and hard 4096 it returns 4096. If setrlimit fails it returns the unchanged soft
// limit, and 0 only if the limits cannot be read.
uint64_t RaiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      TLOG_INFO(slot_logger, "open descriptor limit raised from {} to {}", lim.rlim_cur, raised.rlim_cur);
      return raised.rlim_cur;
    }
  }
  return lim.rlim_cur;
}

}  // namespace zelbo::tolm::kv::qn
