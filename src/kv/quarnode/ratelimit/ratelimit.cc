#include "kv/quarnode/ratelimit/ratelimit.h"

#include "common/block_size.h"
#include "common/mutex.h"
#include "kv/quarnode/conf.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::ratelimit {

namespace {

constexpr int64_t kBytesPerMib = 1048576;

// Written only by its own thread, by the change broadcast.
thread_local bool t_enabled = false;
// The bucket this thread checks against and the epoch it was loaded at.
thread_local std::shared_ptr<WriteBucket> t_bucket;
thread_local int64_t t_bucket_epoch = 0;

}  // namespace

int64_t BlocksPerSecond(int64_t mib) {
  if (mib < 1) return 0;
  mib = std::min(mib, std::numeric_limits<int64_t>::max() / kBytesPerMib);
  return mib * kBytesPerMib / common::BLOCK_SIZE;
}

GlobalRateLimit& GlobalRateLimit::Get() {
  static GlobalRateLimit* limit = new GlobalRateLimit;
  return *limit;
}

int64_t GlobalRateLimit::SetLimit(int64_t mib) {
  const int64_t new_rate = BlocksPerSecond(mib);
  common::MutexLock l(mu_);
  if (new_rate == rate_) return 0;
  std::shared_ptr<WriteBucket> fresh = new_rate >= 1 ? std::make_shared<WriteBucket>(new_rate) : nullptr;
  // Threads still holding the old bucket finish their check on it.
  bucket_.store(std::move(fresh));
  rate_ = new_rate;
  ++epoch_;
  published_epoch_.store(epoch_, std::memory_order_release);
  return epoch_;
}

int64_t GlobalRateLimit::rate() const {
  common::MutexLock l(mu_);
  return rate_;
}

int64_t GlobalRateLimit::epoch() const {
  common::MutexLock l(mu_);
  return epoch_;
}

bool IsWriteRateLimit(uint64_t blocks, int64_t* rate) {
  if (!t_enabled) return false;
  GlobalRateLimit& limit = GlobalRateLimit::Get();
  const int64_t epoch = limit.published_epoch();
  if (epoch != t_bucket_epoch) {
    t_bucket = limit.bucket();
    t_bucket_epoch = epoch;
  }
  WriteBucket* bucket = t_bucket.get();
  if (bucket == nullptr) return false;
  if (bucket->TryAcquire(blocks)) return false;
  if (rate != nullptr) *rate = bucket->rate();
  return true;
}

bool IsWriteRateLimitEnabled() { return t_enabled; }

void EnableWriteRateLimitOnThisThread(bool on) { t_enabled = on; }

void SetServerWriteRateLimit(scheduler::Scheduler* s, int64_t mib) {
  const int64_t epoch = GlobalRateLimit::Get().SetLimit(mib);
  if (epoch == 0) {
    if (mib < 1) {
      TLOG_LIMIT(slot_logger, info, 10, 1, "repeated disable rate limit.");
    } else {
      TLOG_LIMIT(slot_logger, info, 10, 1, "repeated set rate limit to {} MiB.", mib);
    }
    return;
  }
  if (mib < 1) {
    TLOG_INFO(slot_logger, "rate limit disabled. epoch={}", epoch);
  } else {
    TLOG_INFO(slot_logger, "rate limit to {} MiB. epoch={}", mib, epoch);
  }
  if (s == nullptr || !s->started()) return;
  for (int i = 0; i < s->WorkerCount(); ++i) {
    s->Schedule(static_cast<size_t>(i), __FILE__, __LINE__, [mib, i, epoch] {
      EnableWriteRateLimitOnThisThread(mib > 0);
      if (mib > 0) {
        TLOG_INFO(slot_logger, "worker {} rate limit to {} MiB. epoch={}", i, mib, epoch);
      } else {
        TLOG_INFO(slot_logger, "worker {} rate limit disabled. epoch={}", i, epoch);
      }
    });
  }
}

}  // namespace zelbo::tolm::kv::qn::ratelimit

namespace zelbo::tolm::kv::qn::region {

int64_t LoadingConcurrencyLimit::Limit() const { return LiveSettings::Get().ss_region_loading_concurrency; }

}  // namespace zelbo::tolm::kv::qn::region
