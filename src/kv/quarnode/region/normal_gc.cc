/*
 * Decides when a region has gathered enough garbage for a normal GC job, and holds callbacks back
 * until older writes have landed. Completed writes and compactions feed a plain counter or the
 * bitmap; a check turns the count into a percentage of a base in blocks, compares it with a
 * threshold drawn from the space's free share, and posts the start through the environment. The
 * write gate is separate: a map ordered by version, along which waiting work moves from older to
 * newer entries. Init must come first, as both decisions answer false without a bitmap.
 */
#include "kv/quarnode/region/normal_gc.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

#include "common/executor/executor.h"
#include "common/mutex.h"
#include "kv/quarnode/conf.h"
#include "kv/quarnode/log_limits.h"
#include "kv/quarnode/space/space_cache.h"
#include "slotmasterrpc.pb.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::gc {

namespace {

common::Mutex s_env_mu;
std::shared_ptr<const NormalGcEnv> s_default_env GUARDED_BY(s_env_mu);

// The keys the decisions read, from the calling thread's snapshot.
struct Keys {
  uint64_t check_threshold;
  int64_t shift1, shift2, shift3;
  int64_t avail_shift1, avail_shift2;
  int64_t idle;
};

Keys ReadKeys() {
  const LiveSettings& c = LiveSettings::Get();
  // Positional: the order must match the fields of Keys, whose shifts share a type and would swap
  // without a compile error.
  return Keys{c.qn_gc_check_threshold,      c.qn_gc_normal_triger_shift1, c.qn_gc_normal_triger_shift2,
              c.qn_gc_normal_triger_shift3, c.gc_space_avail_rate_shift1, c.gc_space_avail_rate_shift2,
              c.qn_gc_idle_triger};
}

// In percent: 30 garbage blocks on a base of 200 give 15. Callers rule out a base of 0 first.
float Ratio(uint64_t garbage, uint64_t base) { return static_cast<float>(garbage) * 100.0f / static_cast<float>(base); }

}  // namespace

bool ReadSpaceCapacity(const SpaceCache& cache, SpaceCapacity* out) {
  slotmasterpb::SpaceCapacityInfo info;
  if (!cache.GetSpaceCapacity(&info)) return false;
  out->space_id = info.space_id();
  out->available_capacity = info.available_capacity();
  out->total_capacity = info.total_capacity();
  return true;
}

NormalGcEnv NormalGcEnv::Builtin(std::shared_ptr<const executor::ThreadsCell> threads) {
  NormalGcEnv env;
  env.post = [threads = std::move(threads)](std::function<void()> work) {
    common::Executor* executor = executor::Load(threads).general;
    return executor != nullptr && executor->DoExecute(__FILE__, __LINE__, std::move(work));
  };
  env.start_gc = [](int32_t, int32_t, int64_t, slotserverpb::GcLevel, const std::string&) {
    return common::Error(error::kErrorKvNotInitialized);
  };
  return env;
}

void SetDefaultNormalGcEnv(std::shared_ptr<const NormalGcEnv> env) {
  common::MutexLock l(s_env_mu);
  s_default_env = std::move(env);
}

std::shared_ptr<const NormalGcEnv> DefaultNormalGcEnv() {
  common::MutexLock l(s_env_mu);
  if (!s_default_env) s_default_env = std::make_shared<const NormalGcEnv>(NormalGcEnv::Builtin());
  return s_default_env;
}

NormalGc::NormalGc(int32_t slot_sn, int64_t region_sn, bool use_bitmap, std::shared_ptr<const NormalGcEnv> env)
    : slot_sn_(slot_sn),
      region_sn_(region_sn),
      use_bitmap_(use_bitmap),
      env_(env ? std::move(env) : DefaultNormalGcEnv()) {}

common::Error NormalGc::Init(int32_t pool_id, int64_t region_size) {
  return Init(pool_id, region_size, LiveSettings::Get().qn_gc_bitmap_cluster);
}

common::Error NormalGc::Init(int32_t pool_id, int64_t region_size, int64_t cluster_bytes) {
  pool_id_ = pool_id;
  region_size_ = region_size;
  TLOG_INFO(gc_logger, "normal gc init, pool id:{} slot={}, region={}", pool_id_, slot_sn_, region_sn_);
  // Logged but not fatal. The division below rounds down: 10000 bytes become 2 blocks, and 2048
  // become 0, which the bitmap takes as one block.
  if (cluster_bytes < kBlockBytes || cluster_bytes % kBlockBytes != 0) {
    TLOG_ERROR(gc_logger, "region={}: gc bitmap cluster of {} bytes is no multiple of {}.", region_sn_, cluster_bytes,
               kBlockBytes);
  }
  const int64_t blocks = region_size / kBlockBytes;
  std::shared_ptr<GcBitmap> bitmap;
  if (blocks <= 0 || blocks > std::numeric_limits<uint32_t>::max()) {
    TLOG_ERROR(gc_logger, "region={}: no gc bitmap for a region of {} bytes.", region_sn_, region_size);
  } else {
    const int64_t cluster = std::clamp<int64_t>(cluster_bytes / kBlockBytes, 0, std::numeric_limits<uint32_t>::max());
    bitmap = std::make_shared<GcBitmap>(static_cast<uint32_t>(blocks), static_cast<uint32_t>(cluster));
  }
  // Atomic because other threads load the pointer; a reader that took the earlier bitmap keeps it
  // alive until it is done.
  std::atomic_store(&bitmap_, std::move(bitmap));
  return common::Error::NoError();
}

void NormalGc::StatisticRegionWrite(uint32_t lba, int32_t count, bool discard) {
  // Must precede the casts to unsigned, where -1 would become a huge block count.
  if (count < 0) {
    TLOG_LIMIT(gc_logger, error, kEverySecondLogLimit.interval_s, kEverySecondLogLimit.max,
               "region={}: negative block count {} ignored (lba={}).", region_sn_, count, lba);
    return;
  }
  if (!use_bitmap_) {
    new_garbage_.fetch_add(static_cast<uint64_t>(count), std::memory_order_relaxed);
    pending_garbage_.fetch_add(static_cast<uint64_t>(count), std::memory_order_relaxed);
    return;
  }
  if (!bitmap_) return;
  // Set returns nothing, so the garbage it found is the difference around the call. That holds
  // because the count changes on this worker only.
  const int64_t before = bitmap_->garbage_count();
  bitmap_->Set(lba, static_cast<uint32_t>(count), discard);
  const int64_t added = bitmap_->garbage_count() - before;
  if (added > 0) pending_garbage_.fetch_add(static_cast<uint64_t>(added), std::memory_order_relaxed);
}

// Bitmap mode adds the entries as IO alone, which can make a held-back garbage report due, hence
// the check here. Plain mode counts them as garbage and leaves the check to the caller.
void NormalGc::StatisticCompaction(uint64_t count, uint64_t capacity) {
  if (!use_bitmap_) {
    new_garbage_.fetch_add(count, std::memory_order_relaxed);
    return;
  }
  if (!bitmap_) return;
  bitmap_->AddIOCount(count);
  (void)CheckGarbage(capacity);
}

// The garbage is read before the IO reset: the reset clears the IO count, so doing it first would
// leave no distance to the report mark and hold the report back. Both decisions draw on the same
// report, so one taken by JudgeIdleGc is gone for the next CheckGarbage.
NormalGc::Sample NormalGc::Measure(GcBitmap* bm, uint64_t capacity) {
  Sample s;
  s.garbage = use_bitmap_ ? static_cast<uint64_t>(bm->GetGarbage()) : new_garbage_.load(std::memory_order_relaxed);
  // Happens once per object, at the first non-zero capacity; a capacity of 0 does not use it up.
  // The load spares later calls the exchange.
  if (capacity != 0 && !io_count_reset_.load(std::memory_order_relaxed) &&
      !io_count_reset_.exchange(true, std::memory_order_relaxed)) {
    bm->ResetIoCount();
  }
  s.base = capacity / static_cast<uint64_t>(kBlockBytes) + static_cast<uint64_t>(bm->io_count());
  return s;
}

bool NormalGc::CheckGarbage(uint64_t capacity) {
  GcBitmap* bm = bitmap_.get();
  if (bm == nullptr) return false;
  const Sample s = Measure(bm, capacity);
  const int32_t threshold = GetThreshold();
  const Keys keys = ReadKeys();
  if (s.base == 0) return false;
  // Both tests must pass. On a base of 1000 blocks, with a threshold of 10 percent and a check
  // threshold of 100, 150 garbage blocks start a job; 100 reach the ratio but not the strict count
  // limit.
  if (Ratio(s.garbage, s.base) < static_cast<float>(threshold) || s.garbage <= keys.check_threshold) return false;
  TLOG_INFO(gc_logger, "region={}, use_bitmap={}, garbage={},  valid_lba=={}, threshold={}", region_sn_,
            use_bitmap_ ? 1 : 0, s.garbage, s.base, threshold);
  // The task holds the environment and copies of the ids, not this object, which may be gone when
  // it runs.
  const bool posted = env_->post && env_->post([env = env_, pool = pool_id_, slot = slot_sn_, region = region_sn_] {
    StartNormalGc(*env, pool, slot, region);
  });
  ClearAll();
  return posted;
}

bool NormalGc::JudgeIdleGc(uint64_t capacity) {
  GcBitmap* bm = bitmap_.get();
  if (bm == nullptr) return false;
  const Sample s = Measure(bm, capacity);
  const Keys keys = ReadKeys();
  if (s.base == 0) return false;
  return Ratio(s.garbage, s.base) >= static_cast<float>(keys.idle) && s.garbage > keys.check_threshold;
}

int32_t NormalGc::GetThreshold() {
  SpaceCapacity cap;
  if (!env_->space_capacity || !env_->space_capacity(&cap)) {
    TLOG_LIMIT(gc_logger, info, kRegionWarnLogLimit.interval_s, kRegionWarnLogLimit.max, "can not get space capacity.");
    return threshold_;
  }
  if (cap.total_capacity <= 0) {
    TLOG_LIMIT(gc_logger, info, kRegionWarnLogLimit.interval_s, kRegionWarnLogLimit.max,
               "unavailable cache space capacity: {{\"space_id\":{},\"available_capacity\":{},\"total_capacity\":{}}}",
               cap.space_id, cap.available_capacity, cap.total_capacity);
    return threshold_;
  }
  // Dividing first keeps available * 100 from overflowing. A total under 100 bytes gives 0 here,
  // which must not reach the next division. Rounding can push the rate past 100: 1099 of 1099
  // bytes gives 1099 / 10 = 109.
  const int64_t hundredth = cap.total_capacity / 100;
  if (hundredth == 0) return threshold_;
  const int64_t rate = cap.available_capacity / hundredth;
  space_avail_rate_ = static_cast<int32_t>(
      std::clamp<int64_t>(rate, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
  const Keys keys = ReadKeys();
  // With limits of 20 and 50, a rate of 20 takes shift1, 21 to 50 take shift2 and 51 takes shift3.
  int64_t chosen = keys.shift2;
  if (rate <= keys.avail_shift1) {
    chosen = keys.shift1;
  } else if (rate > keys.avail_shift2) {
    chosen = keys.shift3;
  }
  threshold_ = static_cast<int32_t>(chosen);
  return threshold_;
}

void NormalGc::ClearAll() {
  if (!use_bitmap_) {
    new_garbage_.exchange(0, std::memory_order_relaxed);
    return;
  }
  if (bitmap_) bitmap_->ResetGarbageCount();
}

void NormalGc::GetGcIOCount(uint64_t* count, bool* use_bitmap) const {
  if (use_bitmap_) {
    const std::shared_ptr<GcBitmap> bm = std::atomic_load(&bitmap_);
    *count = bm ? static_cast<uint64_t>(bm->io_count()) : 0;
  } else {
    *count = new_garbage_.load(std::memory_order_relaxed);
  }
  *use_bitmap = use_bitmap_;
}

bool NormalGc::GetBitmapInitStatus() const {
  const std::shared_ptr<GcBitmap> bm = std::atomic_load(&bitmap_);
  // No bitmap means nothing to wait for, hence true; garbage_known answers false there in bitmap
  // mode, since the garbage then goes uncounted.
  return !bm || bm->is_init();
}

void NormalGc::SetBitmapFromIndex(const std::string& text) {
  if (bitmap_) bitmap_->SetBitmapFromIndex(text);
}

void NormalGc::MarkBitmapComplete() {
  if (bitmap_) bitmap_->MarkInit();
}

bool NormalGc::garbage_known() const {
  if (!use_bitmap_) return true;
  const std::shared_ptr<GcBitmap> bm = std::atomic_load(&bitmap_);
  return bm && bm->is_init();
}

void NormalGc::IncreaseInflightIO(int64_t version) { ++mvinflight_context_[version].inflight_io_count; }

void NormalGc::DecreaseInflightIO(int64_t version, int64_t current) {
  auto iter = mvinflight_context_.find(version);
  TOLM_ASSERT(iter != mvinflight_context_.end());
  // At the current version an entry that reaches 0 stays, since more writes of it may still
  // arrive; CheckInflightIoLazyLaunchGC drops it once asked about that version or a newer one.
  if (--iter->second.inflight_io_count != 0 || version >= current) return;
  // Taken out before the erase destroys the entry; the erase then yields the next newer version,
  // where the search goes on.
  std::vector<WaitingWork> moved = std::move(iter->second.callbacks);
  iter = mvinflight_context_.erase(iter);
  if (moved.empty()) return;
  HandOn(iter, std::move(moved));
}

void NormalGc::CheckInflightIoLazyLaunchGC(int64_t version, std::function<void()> work) {
  // Oldest version first: the work waits at the oldest entry still in
  // flight and is handed on to newer ones, up to its version, as they drain.
  // Drained entries at or below the version go; work they still hold goes
  // first.
  std::vector<WaitingWork> moved;
  auto iter = mvinflight_context_.begin();
  auto first = mvinflight_context_.end();
  while (iter != mvinflight_context_.end() && iter->first <= version) {
    if (iter->second.inflight_io_count != 0) {
      if (first == mvinflight_context_.end()) first = iter;
      ++iter;
      continue;
    }
    for (auto& w : iter->second.callbacks) moved.push_back(std::move(w));
    iter = mvinflight_context_.erase(iter);
  }
  // With writes in flight for versions 3 and 5, work for 5 waits at 3, moves to 5 when 3 drains,
  // and runs when 5 does.
  moved.push_back(WaitingWork{version, std::move(work)});
  HandOn(first == mvinflight_context_.end() ? iter : first, std::move(moved));
}

void NormalGc::HandOn(std::map<int64_t, InflightIOContext>::iterator it, std::vector<WaitingWork> moved) {
  std::vector<std::function<void()>> ready;
  for (WaitingWork& w : moved) {
    auto target = it;
    while (target != mvinflight_context_.end() && target->first <= w.version && target->second.inflight_io_count == 0) {
      ++target;
    }
    // Past the newest entry or past the work's own version: no write it waits for remains.
    if (target == mvinflight_context_.end() || target->first > w.version) {
      ready.push_back(std::move(w.fn));
      continue;
    }
    TLOG_INFO(gc_logger, "version={} already have inflightio={}", target->first, target->second.inflight_io_count);
    target->second.callbacks.push_back(std::move(w));
  }
  // Run last: work may enter the gate again.
  for (auto& fn : ready) fn();
}

// An unset start_gc gives the same error as the built-in environment; a refusal is not retried
// here.
void NormalGc::StartNormalGc(const NormalGcEnv& env, int32_t pool_id, int32_t slot_sn, int64_t region_sn) {
  const common::Error err = env.start_gc ? env.start_gc(pool_id, slot_sn, region_sn, slotserverpb::kNormal, "")
                                         : common::Error(error::kErrorKvNotInitialized);
  if (!err.ok()) TLOG_ERROR(gc_logger, "error={}", err);
}

}  // namespace zelbo::tolm::kv::qn::gc
