// Whether the GC servers the master names could be reached, process-wide,
// for the console's health: a job whose GC server cannot be reached never
// runs, while the pressure scheduler goes on counting the jobs it starts.
// Each reach attempt notes its outcome; an endpoint that failed counts as
// unreachable from its first failure in a row until an attempt reaches it,
// and is forgotten once no attempt tried it for kGcReachForgetNs (the master
// named another one, or no job asked).
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

namespace zelbo::tolm::kv::qn::gc {

inline constexpr int64_t kGcReachForgetNs = int64_t{60} * 1000 * 1000 * 1000;

// The perf clock's ns.
void NoteGcServerReach(const std::string& endpoint, const common::Error& result, int64_t now_ns);
void NoteGcServerReach(const std::string& endpoint, const common::Error& result);

struct GcServerReach {
  std::string endpoint;  // empty: every endpoint tried lately was reached
  int64_t unreachable_ns = 0;
};
// The endpoint unreachable the longest.
GcServerReach UnreachableGcServerAt(int64_t now_ns);
GcServerReach UnreachableGcServerNow();

}  // namespace zelbo::tolm::kv::qn::gc
