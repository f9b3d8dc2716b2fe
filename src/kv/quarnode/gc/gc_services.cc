/*
 * Keeps one process-wide set of factories for the GC manager and the idle-GC scheduler.
 * InstallGcMakers replaces the whole set, and the Make functions assert that their factory is
 * present, so installing comes first.
 */
#include "kv/quarnode/gc/gc_services.h"

#include <mutex>
#include <utility>

#include "common/mutex.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::gc {

namespace {

struct Installed {
  common::Mutex mu;
  GcMakers makers GUARDED_BY(mu);
};

Installed& Makers() {
  // Never deleted, so it stays usable while other static objects are destroyed at exit.
  static Installed* installed = new Installed;
  return *installed;
}

GcMakers Current() {
  Installed& m = Makers();
  common::MutexLock l(m.mu);
  return m.makers;
}

}  // namespace

void InstallGcMakers(GcMakers makers) {
  Installed& m = Makers();
  common::MutexLock l(m.mu);
  m.makers = std::move(makers);
}

std::unique_ptr<GcManager> MakeGcManager() {
  // Works on a copy, so the factory runs without the mutex held and may itself use these
  // functions.
  const GcMakers makers = Current();
  TOLM_ASSERT(makers.manager && "no GC manager installed: the server's gc_makers, or a test's fake");
  return makers.manager();
}

std::unique_ptr<IdleGcScheduler> MakeIdleGcScheduler() {
  const GcMakers makers = Current();
  TOLM_ASSERT(makers.idle && "no idle-GC scheduler installed: the server's gc_makers, or a test's fake");
  return makers.idle();
}

}  // namespace zelbo::tolm::kv::qn::gc
