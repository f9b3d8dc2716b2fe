// Per-thread counters of the stream file system client: the latency of each
// chunk store request and metadata server call, and the bytes read and
// appended. Each thread owns its group (ThreadPerf); the collector coroutine
// on the client's event loop reports that thread's group once a period.
// Nothing here takes a lock: a group is touched only by its own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace zelbo::tolm::vantrel::client {

template <typename T>
class PerfCounter {
 public:
  virtual ~PerfCounter() = default;
  // Starts a new measuring period.
  virtual void Reset() = 0;
  virtual void Put(T value) = 0;
  // Max, Min and Aver are 0 for a period without samples.
  virtual T Max() const = 0;
  virtual T Min() const = 0;
  virtual T Sum() const = 0;
  virtual T Aver() const = 0;
  virtual T Samples() const = 0;
  // What the report prints (the key, with its unit).
  virtual const std::string& Name() const = 0;
};

// The average per sample.
template <typename T>
class SampleAverageCounter : public PerfCounter<T> {
 public:
  explicit SampleAverageCounter(std::string name) : name_(std::move(name)) {}

  void Reset() override {
    max_ = 0;
    min_ = std::numeric_limits<T>::max();
    sum_ = 0;
    samples_ = 0;
  }
  void Put(T value) override {
    ++samples_;
    sum_ += value;
    if (value > max_) max_ = value;
    if (value < min_) min_ = value;
  }
  T Max() const override { return samples_ == 0 ? 0 : max_; }
  T Min() const override { return samples_ == 0 ? 0 : min_; }
  T Sum() const override { return sum_; }
  T Aver() const override { return samples_ == 0 ? 0 : sum_ / samples_; }
  T Samples() const override { return samples_; }
  const std::string& Name() const override { return name_; }

 protected:
  std::string name_;
  T max_ = 0;
  T min_ = std::numeric_limits<T>::max();
  T sum_ = 0;
  T samples_ = 0;
};

// Nanoseconds of the steady clock.
inline uint64_t SteadyNowNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// The average is the sum per second (kScale per millisecond) since the last
// Reset; 0 before a whole millisecond has passed.
template <typename T, T kScale>
class TimeAveragePerfCounter : public SampleAverageCounter<T> {
 public:
  using NowFn = uint64_t (*)();
  explicit TimeAveragePerfCounter(std::string name, NowFn now = &SteadyNowNs)
      : SampleAverageCounter<T>(std::move(name)), now_(now) {}

  void Reset() override {
    SampleAverageCounter<T>::Reset();
    start_time_ = now_();
  }
  T Aver() const override {
    if (this->samples_ == 0) return 0;
    const uint64_t ms = (now_() - start_time_) / 1000000;
    if (ms == 0) return 0;
    return static_cast<T>(this->sum_ * kScale / ms);
  }

 private:
  NowFn now_;
  uint64_t start_time_ = 0;
};

class ThreadPerf {
 public:
  using Group = std::map<std::string, std::unique_ptr<PerfCounter<uint64_t>>>;

  // The calling thread's group, made and filled on its first use and
  // destroyed when the thread ends.
  static ThreadPerf* GetInstance();
  // The calling thread's counter of `key`; null for a key not in the table.
  static PerfCounter<uint64_t>* GetCounter(const std::string& key);
  // The calling thread's counters, in key order.
  static Group& GetPerfGroup();

  // The 24 counters; a key already present keeps its counter.
  void InitPerfCounters();
  // One line per counter with samples, in key order:
  // "<name>: samples:n max:n min:n sum:n aver:n\n".
  std::string Report() const;
  void ResetAll();

 private:
  Group group_;
};

}  // namespace zelbo::tolm::vantrel::client
