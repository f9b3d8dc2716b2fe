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
}  // namespace

uint64_t PhysicalMemoryBytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
}

uint64_t ReadMemStoreBudget(const EnvLookup& env_in, uint64_t physical) {
  const EnvLookup env = env_in ? env_in : [](const char* name) -> const char* { return std::getenv(name); };
  // The rest of the server (caches, databases, buffers) needs memory too.
  const uint64_t fallback = std::max(physical / 2, kMinMemStoreBudget);
  const char* text = env(kBudgetEnv);
  if (text == nullptr || text[0] == '\0') return fallback;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (text[0] == '-' || end == text || *end != '\0' || errno == ERANGE || v < kMinMemStoreBudget ||
      v > kMaxMemStoreBudget) {
    TLOG_ERROR(slot_logger, "{}: '{}' is not a number in {}..{}, {} kept", kBudgetEnv, text, kMinMemStoreBudget,
               kMaxMemStoreBudget, fallback);
    return fallback;
  }
  return v;
}

uint64_t ReadMemStorePrefault(uint64_t budget, const EnvLookup& env_in) {
  const EnvLookup env = env_in ? env_in : [](const char* name) -> const char* { return std::getenv(name); };
  uint64_t want = kDefaultMemStorePrefault;
  const char* text = env(kPrefaultEnv);
  if (text != nullptr && text[0] != '\0') {
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (text[0] == '-' || end == text || *end != '\0' || errno == ERANGE || v > kMaxMemStoreBudget) {
      TLOG_ERROR(slot_logger, "{}: '{}' is not a number in 0..{}, {} kept", kPrefaultEnv, text, kMaxMemStoreBudget,
                 want);
    } else {
      want = v;
    }
  }
  return std::min(want, budget / 2);
}

}  // namespace zelbo::tolm::kv::qn
