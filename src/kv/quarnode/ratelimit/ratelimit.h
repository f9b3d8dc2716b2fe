// The server-wide write rate limit, taken per 4096-byte block, and the
// server-wide limit of regions loading at once.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>

namespace zelbo::tolm::common::ratelimit {

// A token bucket over a clock's nanoseconds, shared by many threads without a
// lock: the cursor is the time up to which tokens are spent, and a request
// of n tokens moves it n intervals ahead by compare-and-swap. A bucket holds
// at most one second's worth of tokens (capacity = rate) and starts full.
template <typename Clock = std::chrono::steady_clock>
class AtomicTokenBucket {
 public:
  // `rate` tokens per second, at least 1.
  explicit AtomicTokenBucket(int64_t rate)
      : rate_(rate), capacity_(rate), interval_(1000000000 / rate), window_(capacity_ * interval_) {
    cursor_.store(Now() - window_, std::memory_order_relaxed);
  }
  AtomicTokenBucket(const AtomicTokenBucket&) = delete;
  AtomicTokenBucket& operator=(const AtomicTokenBucket&) = delete;

  // Takes `tokens` now, or nothing: true when they were taken. A refusal
  // leaves the bucket as it was. More than the capacity is always refused,
  // before the cost is computed, so that a huge count cannot overflow into
  // a small or negative cost.
  bool TryAcquire(uint64_t tokens) {
    if (tokens > static_cast<uint64_t>(capacity_)) return false;
    const int64_t cost = static_cast<int64_t>(tokens) * interval_;
    const int64_t now = Now();
    int64_t cursor = cursor_.load(std::memory_order_relaxed);
    for (;;) {
      const int64_t next = std::max(cursor, now - window_) + cost;
      if (now < next) return false;
      if (cursor_.compare_exchange_weak(cursor, next, std::memory_order_relaxed)) return true;
    }
  }

  int64_t rate() const { return rate_; }
  int64_t capacity() const { return capacity_; }
  int64_t interval() const { return interval_; }  // ns per token
  int64_t window() const { return window_; }      // ns
  int64_t cursor() const { return cursor_.load(std::memory_order_relaxed); }

  static int64_t Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  }

 private:
  const int64_t rate_;
  const int64_t capacity_;
  const int64_t interval_;
  const int64_t window_;
  std::atomic<int64_t> cursor_;
};

}  // namespace zelbo::tolm::common::ratelimit

#include "common/concurrency_limit.h"
#include "common/mutex.h"

namespace zelbo::tolm::kv::qn::scheduler {
class Scheduler;
}

namespace zelbo::tolm::kv::qn::ratelimit {

using WriteBucket = common::ratelimit::AtomicTokenBucket<std::chrono::steady_clock>;

// Blocks per second of a limit of `mib` MiB/s: 0 below 1 MiB/s; a limit so
// large that its bytes would not fit 64 bits counts as the largest that
// does.
int64_t BlocksPerSecond(int64_t mib);

// The process-wide write limit: one bucket, replaced as a whole when the
// limit changes, so that writers never lock.
class GlobalRateLimit {
 public:
  GlobalRateLimit() = default;
  GlobalRateLimit(const GlobalRateLimit&) = delete;
  GlobalRateLimit& operator=(const GlobalRateLimit&) = delete;

  // Made on first use and never destroyed: workers may still ask while the
  // process exits.
  static GlobalRateLimit& Get();

  // The new epoch after an effective change (a new, full bucket, or none
  // for a limit below 1), 0 when the limit is already `mib`: the bucket then
  // keeps its state.
  int64_t SetLimit(int64_t mib);

  // Null while no limit is set.
  std::shared_ptr<WriteBucket> bucket() const { return bucket_.load(); }
  // Raised after every bucket change: checkers keep the bucket they loaded
  // until it moves, so that a check touches no shared reference count.
  int64_t published_epoch() const { return published_epoch_.load(std::memory_order_acquire); }
  int64_t rate() const;
  int64_t epoch() const;

 private:
  std::atomic<std::shared_ptr<WriteBucket>> bucket_;
  std::atomic<int64_t> published_epoch_{0};
  mutable common::Mutex mu_;
  int64_t rate_ GUARDED_BY(mu_) = 0;
  int64_t epoch_ GUARDED_BY(mu_) = 0;
};

// Whether writing `blocks` blocks now exceeds the server's write rate; when
// it does, *rate (unless null) is the limit in blocks per second and the
// answer is true. Only threads that the last change reached as I/O workers
// are limited; every other thread, and every thread while no limit is set,
// passes without touching the bucket.
bool IsWriteRateLimit(uint64_t blocks, int64_t* rate);

// Sets the server's limit in MiB/s (below 1: no limit) and, when it
// changed, tells every I/O worker of `workers` (the server's scheduler;
// none, or not started: no worker is told) to switch its check on or off.
void SetServerWriteRateLimit(scheduler::Scheduler* workers, int64_t mib);

// Whether the calling thread checks writes against the limit, and the switch
// itself, which the change broadcast flips on each I/O worker.
bool IsWriteRateLimitEnabled();
void EnableWriteRateLimitOnThisThread(bool on);

}  // namespace zelbo::tolm::kv::qn::ratelimit

namespace zelbo::tolm::kv::qn::region {

// ss_region_loading_concurrency of the current configuration snapshot.
class LoadingConcurrencyLimit : public common::sync::ConcurrencyLimit {
 public:
  int64_t Limit() const override;
};

}  // namespace zelbo::tolm::kv::qn::region
