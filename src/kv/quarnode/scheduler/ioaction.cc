/*
 * Times a closure on the thread that runs it and logs the posting site when the run was slow.
 */
#include "kv/quarnode/scheduler/ioaction.h"

#include "common/perf_clock/perf_clock.h"
#include "kv/quarnode/conf.h"
#include "kv/quarnode/log_limits.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::scheduler {

void IOAction::Do() {
  uint64_t t = common::PerfClock::FioNow();
  closure();
  WarnIfSlow(caller, line, common::PerfClock::FioNow() - t);
}

void IOAction::WarnIfSlow(std::string_view caller, int32_t line, uint64_t elapsed) {
  // Below 1 ms the live setting is not even read, which keeps short actions cheap.
  if (elapsed < 1000000) return;
  long slow_ms;
  { slow_ms = LiveSettings::Get().ss_io_action_slow_ms; }
  // The setting is in milliseconds: at 20, an elapsed 19,999,999 ns stays silent and 20,000,000 ns
  // warns.
  if (static_cast<int64_t>(elapsed) < slow_ms * 1000000) return;
  std::string_view base = caller;
  if (auto slash = base.rfind('/'); slash != std::string_view::npos) base = base.substr(slash + 1);
  TLOG_LIMIT(slot_logger, warning, kEverySecondLogLimit.interval_s, kEverySecondLogLimit.max,
             "slow action by \"{}:{}\" cost {} ms.", base, line, elapsed / 1000000);
}

}  // namespace zelbo::tolm::kv::qn::scheduler
