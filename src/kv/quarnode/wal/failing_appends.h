// The regions whose log the chunk store keeps failing, process-wide, for
// the console's health. An appender enters at the first failure of a run
// (an append or a refill), leaves when an append lands, when it closes and
// when it is destroyed. A run the log's time-out ended stays listed for a
// while (`linger_until_ns`): the writes that wait next fail again at once
// while the store is away, and a time-out is no sign that it is back. Only
// transitions lock; an append that lands while nothing failed touches none
// of this.
//
// Each log also shows when its append in flight was sent (0: none), so that
// a store that hangs, answering nothing, is seen before the chunk client's
// time-out turns the append into a failure. The log owns the clock and
// stores into it; it registers it once while it lives.
#pragma once

#include <atomic>
#include <cstdint>

namespace zelbo::tolm::kv::qn::wal {

// The perf clock's ns, as the appenders time their failures.
void EnterFailingAppends(const void* log, int64_t since_ns);
void EndFailingAppends(const void* log, int64_t linger_until_ns);
void LeaveFailingAppends(const void* log);

void RegisterAppendClock(const void* log, const std::atomic<int64_t>* sent_ns);
void UnregisterAppendClock(const void* log);

// Every answered append, with when it was sent: a store that answers, only
// slowly, fails nothing and leaves nothing unanswered for a second.
void NoteAppendAnswered(int64_t sent_ns, int64_t answered_ns);

struct FailingAppends {
  int regions = 0;
  int64_t longest_ns = 0;  // how long the oldest of their runs lasts
  // The logs whose append in flight was sent at least `unanswered_after_ns`
  // ago, and the oldest one's wait.
  int unanswered_regions = 0;
  int64_t longest_unanswered_ns = 0;
  // Appends answered within the last kSlowAppendsWindowNs that took
  // kSlowAppendAnswerNs or more, and the slowest of them.
  int slow_appends = 0;
  int64_t slowest_ns = 0;
};
// Appends unanswered for less than this are not counted.
inline constexpr int64_t kUnansweredAfterNs = 1000 * 1000 * 1000;
// A durable append takes a few milliseconds; one of this long holds every
// write of its region behind it.
inline constexpr int64_t kSlowAppendAnswerNs = 200 * 1000 * 1000;
inline constexpr int64_t kSlowAppendsWindowNs = int64_t{10} * 1000 * 1000 * 1000;
FailingAppends FailingAppendsAt(int64_t now_ns);
FailingAppends FailingAppendsNow();

}  // namespace zelbo::tolm::kv::qn::wal
