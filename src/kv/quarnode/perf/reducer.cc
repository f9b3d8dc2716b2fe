/*
 * Implements the ring behind the per-second counters. AddAt maps a second to a slot by modulo and
 * stamps the slot with that second; the readers scan the whole ring and use the stamps to decide
 * which values count, so old slots need no clearing. The Window readings take their range from
 * LowerBound, the Recent ones share Fold. A stamp of -1 marks a slot never written.
 */
#include "kv/quarnode/perf/reducer.h"

#include <algorithm>

#include "common/perf_clock/perf_clock.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::perf {

namespace {
// Null selects the performance clock.
std::atomic<SecondsFn> s_now_second{nullptr};
}  // namespace

int64_t NowSecond() {
  if (const SecondsFn fn = s_now_second.load(std::memory_order_acquire)) return fn();
  return static_cast<int64_t>(common::PerfClock::FioNow() / 1000000000ULL);
}

void SetNowSecondForTest(SecondsFn fn) { s_now_second.store(fn, std::memory_order_release); }

template <typename T, typename Op>
Reducer<T, Op>::Reducer(int window_secs) : w_(window_secs <= 0 ? 120 : window_secs) {
  TOLM_ASSERT(!w_.empty());
}

template <typename T, typename Op>
Reducer<T, Op>::Reducer(const Reducer& other) : w_(other.w_) {}

template <typename T, typename Op>
Reducer<T, Op>& Reducer<T, Op>::operator=(const Reducer& other) {
  // Takes over the other ring's size too and may reallocate, so no other thread may use this
  // reducer meanwhile.
  w_ = other.w_;
  return *this;
}

template <typename T, typename Op>
void Reducer<T, Op>::AddAt(T x, int64_t sec) {
  // One writer per ring: plain load-then-store, no read-modify-write.
  Slot& s = w_[static_cast<uint64_t>(sec) % w_.size()];
  if (s.sec.load(std::memory_order_relaxed) == sec) {
    s.value.store(Op::Apply(s.value.load(std::memory_order_relaxed), x), std::memory_order_relaxed);
  } else {
    // The slot holds another second, so its value is replaced, not folded: with 120 slots, second
    // 125 overwrites second 5. A reader between the two stores can see the new value under the old
    // second.
    s.value.store(x, std::memory_order_relaxed);
    s.sec.store(sec, std::memory_order_relaxed);
  }
}

template <typename T, typename Op>
int64_t Reducer<T, Op>::LowerBound(int64_t now) const {
  int64_t n = static_cast<int64_t>(w_.size());
  // With 120 slots, now = 300 gives 180 and now = 100 gives 100. Subtracting in the second case
  // would give -20 and let unwritten slots at -1 pass.
  return now < n ? now : now - n;
}

template <typename T, typename Op>
T Reducer<T, Op>::WindowSum(int64_t now) const {
  int64_t lo = LowerBound(now);
  T sum = 0;
  for (const Slot& s : w_) {
    // Only the lower end is tested, so a slot stamped later than `now` counts too, unlike in Fold.
    if (s.sec.load(std::memory_order_relaxed) >= lo) sum += s.value.load(std::memory_order_relaxed);
  }
  return sum;
}

template <typename T, typename Op>
T Reducer<T, Op>::WindowMax(int64_t now) const {
  int64_t lo = LowerBound(now);
  bool any = false;
  T best = 0;
  for (const Slot& s : w_) {
    if (s.sec.load(std::memory_order_relaxed) < lo) continue;
    T v = s.value.load(std::memory_order_relaxed);
    // The first value in the window is taken as it is, so a maximum below zero is not hidden by
    // the initial 0.
    if (!any || best < v) best = v;
    any = true;
  }
  return best;
}

template <typename T, typename Op>
int64_t Reducer<T, Op>::Used() const {
  int64_t used = 0;
  for (const Slot& s : w_) {
    if (s.sec.load(std::memory_order_relaxed) >= 0) ++used;
  }
  return used;
}

template <typename T, typename Op>
T Reducer<T, Op>::PerSecond(int64_t now) const {
  int64_t used = Used();
  if (used == 0) return 0;
  return static_cast<T>(WindowSum(now) / used);
}

template <typename T, typename Op>
T Reducer<T, Op>::PerElapsedSecond(int64_t now) const {
  const int64_t lo = std::max<int64_t>(0, now - static_cast<int64_t>(w_.size()) + 1);
  // Stays at now + 1 when no slot qualifies. With 30 at second 7 and 10 at second 9, now = 10
  // gives 40 / 4 = 10.
  int64_t first = now + 1;
  T sum = 0;
  for (const Slot& s : w_) {
    const int64_t sec = s.sec.load(std::memory_order_relaxed);
    if (sec < lo || sec > now) continue;
    sum += s.value.load(std::memory_order_relaxed);
    first = std::min(first, sec);
  }
  if (first > now) return 0;
  return static_cast<T>(sum / (now - first + 1));
}

template <typename T, typename Op>
typename Reducer<T, Op>::Recent Reducer<T, Op>::Fold(int64_t now) const {
  const int64_t lo = std::max<int64_t>(0, now - static_cast<int64_t>(w_.size()) + 1);
  Recent r;
  for (const Slot& s : w_) {
    const int64_t sec = s.sec.load(std::memory_order_relaxed);
    if (sec < lo || sec > now) continue;
    const T v = s.value.load(std::memory_order_relaxed);
    r.sum += v;
    if (r.written == 0 || r.max < v) r.max = v;
    ++r.written;
  }
  return r;
}

template <typename T, typename Op>
T Reducer<T, Op>::RecentSum(int64_t now) const {
  return Fold(now).sum;
}

template <typename T, typename Op>
T Reducer<T, Op>::RecentMax(int64_t now) const {
  return Fold(now).max;
}

template <typename T, typename Op>
T Reducer<T, Op>::RecentPerSecond(int64_t now) const {
  const Recent r = Fold(now);
  // Divides by written seconds only: the 30 and 10 of the example above give 40 / 2 = 20 here.
  return r.written == 0 ? 0 : static_cast<T>(r.sum / r.written);
}

template <typename T, typename Op>
void Reducer<T, Op>::Merge(const Reducer& other) {
  // Slots pair by index, and values are folded even when their seconds differ. This side is loaded
  // and then stored, so nothing else may write to it during the merge.
  size_t n = std::min(w_.size(), other.w_.size());
  for (size_t i = 0; i < n; ++i) {
    Slot& a = w_[i];
    const Slot& b = other.w_[i];
    a.value.store(Op::Apply(a.value.load(std::memory_order_relaxed), b.value.load(std::memory_order_relaxed)),
                  std::memory_order_relaxed);
    int64_t sa = a.sec.load(std::memory_order_relaxed);
    int64_t sb = b.sec.load(std::memory_order_relaxed);
    // -1 would win a plain minimum, so it is tested apart: -1 with 7 gives 7 either way round, 7
    // with 5 gives 5.
    if (sa < 0 || (sb >= 0 && sb < sa)) a.sec.store(sb, std::memory_order_relaxed);
  }
}

template <typename T, typename Op>
void Reducer<T, Op>::Reset() {
  for (Slot& s : w_) {
    s.value.store(0, std::memory_order_relaxed);
    s.sec.store(-1, std::memory_order_relaxed);
  }
}

// The member bodies are visible only here, so another type or operation needs its own line, or its
// users fail to link.
template class Reducer<long, AddOp<long>>;
template class Reducer<long, MaxOp<long>>;
template class Reducer<int, AddOp<int>>;
template class AverageCounter<long>;

}  // namespace zelbo::tolm::kv::qn::perf
