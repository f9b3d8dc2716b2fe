/*
 * Keeps the server's single timer in one file-level owner that the functions here act on. Stopping
 * and joining leave the timer in place, so GetTimer stays non-null until ShutdownTimer empties the
 * owner.
 */
#include "kv/quarnode/scheduler/timer.h"

#include <memory>

#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::timer {

namespace {
std::unique_ptr<common::TimedExecutor> s_timer;
}  // namespace

int InitializeTimer(common::Executor* executor) {
  if (!s_timer) {
    s_timer = common::NewTimer(executor);
    TOLM_ASSERT(s_timer);
  }
  return 0;
}

common::TimedExecutor* GetTimer() { return s_timer.get(); }

void StopTimer() {
  if (s_timer) s_timer->Stop();
}

void JoinTimer() {
  if (s_timer) s_timer->Join();
}

void ShutdownTimer() {
  // Readers see null before the timer goes away.
  std::unique_ptr<common::TimedExecutor> timer = std::move(s_timer);
  s_timer.reset();
  timer.reset();
}

}  // namespace zelbo::tolm::kv::qn::timer
