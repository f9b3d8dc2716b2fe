#include "kv/quarnode/memstore_budget.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn {

namespace {
constexpr const char* kBudgetEnv = "QUARNODE_MEMSTORE_MAX_BYTES";
constexpr const char* kPrefaultEnv = "QUARNODE_MEMSTORE_PREFAULT_BYTES";
constexpr const char* kBufferPrefaultEnv = "QUARNODE_BUFFER_PREFAULT_BYTES";

// The byte count `name` in the environment, within lo..hi: digits, with a
// K, M, G or T (binary) after them as the run script's QN_STORE_BYTES
// takes; unset: `fallback`; anything else is logged and gives `fallback`.
uint64_t ReadBytes(const EnvLookup& env_in, const char* name, uint64_t lo, uint64_t hi, uint64_t fallback) {
  const EnvLookup env = env_in ? env_in : [](const char* n) -> const char* { return std::getenv(n); };
  const char* text = env(name);
  if (text == nullptr || text[0] == '\0') return fallback;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 10);
  int shift = 0;
  if (end != text && *end != '\0' && end[1] == '\0') {
    const char* at = std::strchr("KMGT", *end);
    if (at != nullptr && *at != '\0') {
      shift = 10 * static_cast<int>(at - "KMGT" + 1);
      ++end;
    }
  }
  const bool fits = shift == 0 || v <= (~0ULL >> shift);
  if (text[0] < '0' || text[0] > '9' || *end != '\0' || errno == ERANGE || !fits || (v << shift) < lo ||
      (v << shift) > hi) {
    TLOG_ERROR(slot_logger, "{}: '{}' is not a size in {}..{} (bytes, or with K, M, G or T), {} kept", name, text, lo,
               hi, fallback);
    return fallback;
  }
  return v << shift;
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
