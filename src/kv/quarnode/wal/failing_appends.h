// The regions whose log the chunk store keeps failing, process-wide, for
// the console's health. An appender enters at the first failure of a run
// (an append or a refill), leaves when an append lands, when it closes and
// when it is destroyed. A run the log's time-out ended stays listed for a
// while (`linger_until_ns`): the writes that wait next fail again at once
// while the store is away, and a time-out is no sign that it is back. Only
// transitions lock; an append that lands while nothing failed touches none
// of this.
#pragma once

#include <cstdint>

namespace zelbo::tolm::kv::qn::wal {

// The perf clock's ns, as the appenders time their failures.
void EnterFailingAppends(const void* log, int64_t since_ns);
void EndFailingAppends(const void* log, int64_t linger_until_ns);
void LeaveFailingAppends(const void* log);

struct FailingAppends {
  int regions = 0;
  int64_t longest_ns = 0;  // how long the oldest of their runs lasts
};
FailingAppends FailingAppendsAt(int64_t now_ns);
FailingAppends FailingAppendsNow();

}  // namespace zelbo::tolm::kv::qn::wal
