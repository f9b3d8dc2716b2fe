#include "kv/quarnode/memstore_budget.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn {

namespace {
constexpr const char* kBudgetEnv = "QUARNODE_MEMSTORE_MAX_BYTES";
constexpr const char* kPrefaultEnv = "QUARNODE_MEMSTORE_PREFAULT_BYTES";
constexpr const char* kBufferPrefaultEnv = "QUARNODE_BUFFER_PREFAULT_BYTES";

// The byte count `name` in the environment, within lo..hi; unset:
// `fallback`; anything else is logged and gives `fallback`.
uint64_t ReadBytes(const EnvLookup& env_in, const char* name, uint64_t lo, uint64_t hi, uint64_t fallback) {
  const EnvLookup env = env_in ? env_in : [](const char* n) -> const char* { return std::getenv(n); };
  const char* text = env(name);
  if (text == nullptr || text[0] == '\0') return fallback;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (text[0] == '-' || end == text || *end != '\0' || errno == ERANGE || v < lo || v > hi) {
    TLOG_ERROR(slot_logger, "{}: '{}' is not a number in {}..{}, {} kept", name, text, lo, hi, fallback);
    return fallback;
  }
  return v;
}

}  // namespace

uint64_t PhysicalMemoryBytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
}

uint64_t ReadMemStoreBudget(const EnvLookup& env, uint64_t physical) {
  // The rest of the server (caches, databases, buffers) needs memory too.
  const uint64_t fallback = std::max(physical / 2, kMinMemStoreBudget);
  return ReadBytes(env, kBudgetEnv, kMinMemStoreBudget, kMaxMemStoreBudget, fallback);
}

uint64_t ReadMemStorePrefault(uint64_t budget, const EnvLookup& env) {
  return std::min(ReadBytes(env, kPrefaultEnv, 0, kMaxMemStoreBudget, kDefaultMemStorePrefault), budget / 2);
}

uint64_t ReadBufferPrefault(const EnvLookup& env) {
  return ReadBytes(env, kBufferPrefaultEnv, 0, kMaxMemStoreBudget, kDefaultBufferPrefault);
}

}  // namespace zelbo::tolm::kv::qn
