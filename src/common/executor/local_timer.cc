#include "common/executor/local_timer.h"

#include "common/perf_clock/perf_clock.h"

namespace zelbo::tolm::common {

thread_local LocalTimer* LocalTimer::p_instance = nullptr;

namespace {

// A thread that exits without Destroy still frees its timer.
struct InstanceReaper {
  ~InstanceReaper() { LocalTimer::Destroy(); }
};

}  // namespace

LocalTimer* LocalTimer::GetInstance() {
  if (p_instance == nullptr) {
    static thread_local InstanceReaper reaper;
    (void)reaper;
    p_instance = new LocalTimer();
  }
  return p_instance;
}

void LocalTimer::Destroy() {
  delete p_instance;
  p_instance = nullptr;
}

uint64_t LocalTimer::NowNs() { return PerfClock::FioNow(); }

uint64_t LocalTimer::StartTimer(uint64_t delay_ms, LocalTimerContext* ctx) {
  return StartTimerInternal(NowNs() + delay_ms * 1000000ULL, ctx);
}

uint64_t LocalTimer::StartTimerUs(uint64_t delay_us, LocalTimerContext* ctx) {
  return StartTimerInternal(NowNs() + delay_us * 1000ULL, ctx);
}

uint64_t LocalTimer::StartTimerAt(uint64_t at_ms, LocalTimerContext* ctx) {
  return StartTimerInternal(at_ms * 1000000ULL, ctx);
}

uint64_t LocalTimer::StartTimerAtUs(uint64_t at_us, LocalTimerContext* ctx) {
  return StartTimerInternal(at_us * 1000ULL, ctx);
}

uint64_t LocalTimer::StartTimerAtInternal(uint64_t at_ns, LocalTimerContext* ctx) {
  return StartTimerInternal(at_ns, ctx);
}

uint64_t LocalTimer::StartTimerInternal(uint64_t deadline_ns, LocalTimerContext* ctx) {
  uint64_t id = next_id_++;
  // Deadlines are unique keys; walk past the ones already taken.
  auto it = timers_.lower_bound(deadline_ns);
  while (it != timers_.end() && it->first == deadline_ns) {
    ++deadline_ns;
    ++it;
  }
  timers_.emplace_hint(it, deadline_ns, Pending{id, ctx});
  timer_deadlines_[id] = deadline_ns;
  return id;
}

void LocalTimer::CancelTimer(uint64_t id) {
  auto dit = timer_deadlines_.find(id);
  if (dit == timer_deadlines_.end()) {
    return;
  }
  auto tit = timers_.find(dit->second);
  LocalTimerContext* ctx = tit->second.ctx;
  timers_.erase(tit);
  timer_deadlines_.erase(dit);
  // The timer is gone already, so the hook may start a new one.
  ctx->Cancel(id);
}

bool LocalTimer::Exist(uint64_t id) const { return timer_deadlines_.contains(id); }

uint64_t LocalTimer::GetTimestampNs(uint64_t id) const {
  auto it = timer_deadlines_.find(id);
  return it == timer_deadlines_.end() ? 0 : it->second;
}

void LocalTimer::Process() {
  if (timers_.empty()) {
    return;
  }
  const uint64_t now = NowNs();
  if (timers_.begin()->first > now) {
    return;
  }
  // Ids grow monotonically: anything at or above this was started during
  // this pass and waits for the next one.
  const uint64_t first_new_id = next_id_;
  auto it = timers_.begin();
  while (it != timers_.end() && it->first <= now) {
    if (it->second.id >= first_new_id) {
      ++it;
      continue;
    }
    Pending p = it->second;
    timers_.erase(it);
    timer_deadlines_.erase(p.id);
    p.ctx->Run(p.id);
    // The hook may have started or cancelled timers; look again from the
    // front, where only the timers started in this pass can be skipped.
    it = timers_.begin();
  }
}

}  // namespace zelbo::tolm::common
