// Whether the GC servers the master names could be reached, process-wide,
// for the console's health: a job whose GC server cannot be reached never
// runs, while the pressure scheduler goes on counting the jobs it starts.
// Each reach attempt notes its outcome; an endpoint that failed counts as
// unreachable from its first failure in a row until an attempt reaches it,
// and is forgotten once no attempt tried it for kGcReachForgetNs (the master
// named another one, or no job asked).
#pragma once

#include <cstdint>
#include <functional>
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

// Whether the GC server at "ip:port" answers a call within timeout_ms: the
// listing of its jobs, which starts, stops and takes none. A connection
// alone says nothing: a stopped or wedged server's kernel still takes it.
// The asks of one endpoint share one kept channel (one connection while it
// stands): a channel per ask opened and closed a connection each time.
common::Error AskGcServer(const std::string& endpoint, int timeout_ms);

// Health need not wait for a job to learn that the GC server went away: the
// endpoint the master named last is tried again once no try of it came for
// kGcProbeEveryNs, one probe at a time (a caller that finds one running, or
// none due, returns at once). Its outcome is noted like a job's. Runs
// `reach` on the calling thread; false when nothing was tried.
inline constexpr int64_t kGcProbeEveryNs = int64_t{5} * 1000 * 1000 * 1000;
bool ProbeNamedGcServer(const std::function<common::Error(const std::string&)>& reach, int64_t now_ns);

// The master's word on which GC server takes the node's regions ("ip:port"):
// a node that never ran a job knows no other, and a GC server that was
// never up would never be named. When given, a due probe asks it first
// while none is named (at most once per kGcProbeEveryNs) or while the one
// named was not reached (the master may name another by then).
using GcServerFinder = std::function<common::Error(std::string* endpoint)>;
bool ProbeGcServer(const GcServerFinder& find, const std::function<common::Error(const std::string&)>& reach,
                   int64_t now_ns);
// With AskGcServer and the perf clock.
bool ProbeNamedGcServerNow(const GcServerFinder& find = {});

// The endpoint named last, whether it was reached, and how long ago it was
// last tried; empty: none named yet.
struct NamedGcServer {
  std::string endpoint;
  bool reached = false;
  int64_t tried_ns_ago = 0;
};
NamedGcServer NamedGcServerAt(int64_t now_ns);
NamedGcServer NamedGcServerNow();

// Forgets every endpoint, try and kept channel (tests).
void ResetGcServerReach();

}  // namespace zelbo::tolm::kv::qn::gc
