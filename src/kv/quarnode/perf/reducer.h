// Per-second counters over a ring of one-second slots.
//
// A Reducer keeps, for each of the last n seconds of the performance clock,
// one value folded with its operation (a sum or a maximum). Its owner thread
// records with plain loads and stores; any thread may read it at the same
// time, because every slot word is a relaxed atomic. A reading may then mix
// neighbouring seconds, which the readers accept.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

namespace zelbo::tolm::kv::qn::perf {

// Seconds of the performance clock: nanoseconds / 10^9.
int64_t NowSecond();
// What NowSecond gives instead; null puts the performance clock back.
// Process-wide, for tests.
using SecondsFn = int64_t (*)();
void SetNowSecondForTest(SecondsFn fn);

template <typename T>
struct AddOp {
  static T Apply(T a, T b) { return a + b; }
};

template <typename T>
struct MaxOp {
  static T Apply(T a, T b) { return a < b ? b : a; }
};

template <typename T, typename Op>
class Reducer {
 public:
  // `window_secs` slots; 0 or less gives 120.
  explicit Reducer(int window_secs = -1);
  Reducer(const Reducer& other);
  Reducer& operator=(const Reducer& other);

  // Folds x into the slot of second `sec` (the current second for Add).
  // Owner thread only.
  void Add(T x) { AddAt(x, NowSecond()); }
  void AddAt(T x, int64_t sec);

  // Readings at second `now`. The window is [now - n, now], except that
  // during the first n seconds of the clock only `now` itself counts.
  T WindowSum(int64_t now) const;
  T WindowMax(int64_t now) const;
  // Slots ever written, in or out of the window.
  int64_t Used() const;
  // WindowSum / Used, 0 when nothing was ever written.
  T PerSecond(int64_t now) const;
  // The sum of the last n seconds up to `now`, [now - n + 1, now] from the
  // clock's first second on, over the seconds from the earliest of them
  // written to `now` (both counted): a rate that reads true from the first
  // second of the clock and counts seconds without a record as 0. 0 when
  // none of them was written.
  T PerElapsedSecond(int64_t now) const;
  // The seconds [now - n + 1, now] from the clock's first second on, at any
  // age of the clock (the window above is the current second alone while the
  // clock, which starts with the process, is younger than n seconds): their
  // sum, their maximum, and the sum over the number of them written.
  T RecentSum(int64_t now) const;
  T RecentMax(int64_t now) const;
  T RecentPerSecond(int64_t now) const;
  T WindowSum() const { return WindowSum(NowSecond()); }
  T WindowMax() const { return WindowMax(NowSecond()); }
  T PerSecond() const { return PerSecond(NowSecond()); }
  T PerElapsedSecond() const { return PerElapsedSecond(NowSecond()); }

  // Folds `other` in slot by slot over the common length; a slot keeps the
  // smaller of the two seconds that are not negative.
  void Merge(const Reducer& other);
  // Every slot back to (0, -1).
  void Reset();

  size_t Size() const { return w_.size(); }
  // Slot i as (value, second); for tests and dumps.
  T ValueAt(size_t i) const { return w_[i].value.load(std::memory_order_relaxed); }
  int64_t SecondAt(size_t i) const { return w_[i].sec.load(std::memory_order_relaxed); }

 private:
  struct Slot {
    std::atomic<T> value{0};
    std::atomic<int64_t> sec{-1};
    Slot() = default;
    Slot(const Slot& o) : value(o.value.load(std::memory_order_relaxed)), sec(o.sec.load(std::memory_order_relaxed)) {}
    Slot& operator=(const Slot& o) {
      value.store(o.value.load(std::memory_order_relaxed), std::memory_order_relaxed);
      sec.store(o.sec.load(std::memory_order_relaxed), std::memory_order_relaxed);
      return *this;
    }
  };
  int64_t LowerBound(int64_t now) const;
  struct Recent {
    T sum = 0;
    T max = 0;
    int64_t written = 0;
  };
  Recent Fold(int64_t now) const;

  std::vector<Slot> w_;
};

// Samples per second: their sum, their number and their maximum, all three
// kept at the same second.
template <typename T>
class AverageCounter {
 public:
  explicit AverageCounter(int window_secs = -1) : sum_(window_secs), count_(window_secs), max_(window_secs) {}

  void Add(T v) { AddAt(v, NowSecond()); }
  void AddAt(T v, int64_t sec) {
    sum_.AddAt(v, sec);
    count_.AddAt(1, sec);
    max_.AddAt(v, sec);
  }
  void Merge(const AverageCounter& other) {
    sum_.Merge(other.sum_);
    count_.Merge(other.count_);
    max_.Merge(other.max_);
  }
  void Reset() {
    sum_.Reset();
    count_.Reset();
    max_.Reset();
  }
  // Window sum of the samples over the window number of samples; 0 when the
  // window holds no sample.
  T WindowAverage(int64_t now) const {
    int n = count_.WindowSum(now);
    return n < 1 ? 0 : sum_.WindowSum(now) / n;
  }

  const Reducer<T, AddOp<T>>& sum() const { return sum_; }
  const Reducer<int, AddOp<int>>& count() const { return count_; }
  const Reducer<T, MaxOp<T>>& max() const { return max_; }

 private:
  Reducer<T, AddOp<T>> sum_;
  Reducer<int, AddOp<int>> count_;
  Reducer<T, MaxOp<T>> max_;
};

extern template class Reducer<long, AddOp<long>>;
extern template class Reducer<long, MaxOp<long>>;
extern template class Reducer<int, AddOp<int>>;
extern template class AverageCounter<long>;

}  // namespace zelbo::tolm::kv::qn::perf
