#include "kv/quarnode/wal/failing_appends.h"

#include <algorithm>
#include <deque>
#include <map>
#include <utility>

#include "common/mutex.h"
#include "common/perf_clock/perf_clock.h"

namespace zelbo::tolm::kv::qn::wal {

namespace {

struct Run {
  int64_t since_ns = 0;
  int64_t linger_until_ns = 0;  // 0: going on
};

struct Registry {
  common::Mutex mu;
  std::map<const void*, Run> runs GUARDED_BY(mu);
  std::map<const void*, const std::atomic<int64_t>*> clocks GUARDED_BY(mu);
  // The slow appends' answers and waits, oldest first.
  std::deque<std::pair<int64_t, int64_t>> slow GUARDED_BY(mu);
};

// A store slow for every region at once notes many: the newest say it.
constexpr size_t kSlowAppendsKept = 4096;

void DropSlowBefore(Registry& r, int64_t from_ns) EXCLUSIVE_LOCKS_REQUIRED(r.mu) {
  while (!r.slow.empty() && r.slow.front().first < from_ns) r.slow.pop_front();
}

Registry& Get() {
  // Never destroyed: appenders may leave it while the process exits.
  static auto* r = new Registry;
  return *r;
}

bool Listed(const Run& run, int64_t now_ns) { return run.linger_until_ns == 0 || now_ns <= run.linger_until_ns; }

}  // namespace

void EnterFailingAppends(const void* log, int64_t since_ns) {
  Registry& r = Get();
  common::MutexLock lock(r.mu);
  auto [it, added] = r.runs.try_emplace(log, Run{since_ns, 0});
  if (added) return;
  // A run its time-out ended goes on when the failures did; one that
  // lingered out is over, and this failure begins another.
  if (!Listed(it->second, since_ns)) it->second.since_ns = since_ns;
  it->second.linger_until_ns = 0;
}

void EndFailingAppends(const void* log, int64_t linger_until_ns) {
  Registry& r = Get();
  common::MutexLock lock(r.mu);
  if (auto it = r.runs.find(log); it != r.runs.end()) it->second.linger_until_ns = linger_until_ns;
}

void LeaveFailingAppends(const void* log) {
  Registry& r = Get();
  common::MutexLock lock(r.mu);
  r.runs.erase(log);
}

void RegisterAppendClock(const void* log, const std::atomic<int64_t>* sent_ns) {
  Registry& r = Get();
  common::MutexLock lock(r.mu);
  r.clocks[log] = sent_ns;
}

void UnregisterAppendClock(const void* log) {
  Registry& r = Get();
  common::MutexLock lock(r.mu);
  r.clocks.erase(log);
}

void NoteAppendAnswered(int64_t sent_ns, int64_t answered_ns) {
  // Only slow ones lock.
  if (sent_ns <= 0 || answered_ns - sent_ns < kSlowAppendAnswerNs) return;
  Registry& r = Get();
  common::MutexLock lock(r.mu);
  DropSlowBefore(r, answered_ns - kSlowAppendsWindowNs);
  if (r.slow.size() >= kSlowAppendsKept) r.slow.pop_front();
  r.slow.emplace_back(answered_ns, answered_ns - sent_ns);
}

FailingAppends FailingAppendsAt(int64_t now_ns) {
  Registry& r = Get();
  common::MutexLock lock(r.mu);
  FailingAppends f;
  for (const auto& [answered, took] : r.slow) {
    if (answered < now_ns - kSlowAppendsWindowNs) continue;
    ++f.slow_appends;
    f.slowest_ns = std::max(f.slowest_ns, took);
  }
  // A log unregisters under the lock before its clock goes.
  for (const auto& [log, clock] : r.clocks) {
    const int64_t sent = clock->load(std::memory_order_relaxed);
    if (sent == 0 || now_ns - sent < kUnansweredAfterNs) continue;
    ++f.unanswered_regions;
    f.longest_unanswered_ns = std::max(f.longest_unanswered_ns, now_ns - sent);
  }
  for (auto it = r.runs.begin(); it != r.runs.end();) {
    if (!Listed(it->second, now_ns)) {
      it = r.runs.erase(it);
      continue;
    }
    ++f.regions;
    f.longest_ns = std::max(f.longest_ns, now_ns - it->second.since_ns);
    ++it;
  }
  return f;
}

FailingAppends FailingAppendsNow() { return FailingAppendsAt(static_cast<int64_t>(common::PerfClock::FioNow())); }

}  // namespace zelbo::tolm::kv::qn::wal
