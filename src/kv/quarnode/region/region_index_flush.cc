// RegionIndex: writing the sealed write-cache layers to the slot database,
// oldest first, one at a time, on the slot's writer thread; answering the
// flush waiters; retrying failed writes.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>
#include <utility>

#include "common/executor/timed_executor.h"
#include "common/mutex.h"
#include "common/perf_clock/perf_clock.h"
#include "common/thread_pool/pool.h"
#include "kv/quarnode/conf.h"
#include "kv/quarnode/region/region_env.h"
#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/region/region_index_put_entry.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::region {

namespace {

// Errors after which the slot cannot be written any more: no retry.
bool StopsFlushing(const common::Error& err) {
  return err.Is(error::kErrorSSSlotAlreadyClosed) || err.Is(error::kErrorSSSlotUnwritable);
}

// Whole seconds in [5, 10], from a generator per thread seeded once per
// thread from one shared device.
int RetryDelaySeconds() {
  static common::Mutex device_mu;
  static std::random_device device GUARDED_BY(device_mu)("default");
  thread_local std::mt19937 gen([] {
    common::MutexLock l(device_mu);
    return device();
  }());
  return std::uniform_int_distribution<int>(5, 10)(gen);
}

std::string_view BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Posts to the region's worker; at shutdown the closure may be dropped.
void PostFlushStep(uint64_t key, int line, std::function<void()>&& closure) {
  scheduler::Scheduler* s = region::WorkerScheduler();
  if (s == nullptr || !s->Schedule(key, __FILE__, line, std::move(closure))) {
    TLOG_LIMIT(slot_logger, warning, 1, 1, "region index: worker={} refused a flush step", key);
  }
}

}  // namespace

bool RegionIndex::StartFlushImmutable() {
  if (flushing_) return false;
  if (immutable_index_.empty()) return false;
  last_flush_time_ = NowSeconds();
  StartFlushPoint(immutable_index_.back());
  return true;
}

void RegionIndex::StartFlushPoint(const Point& point) {
  flushing_ = true;
  std::weak_ptr<RegionIndex> weak = weak_from_this();
  const uint64_t worker = io_worker_;
  const int ret = common::threadpool::SubmitAsync(threads_.slot_writer, writer_, [weak, point, worker] {
    std::function<void()> step;
    {
      std::shared_ptr<RegionIndex> self = weak.lock();
      if (!self) return;
      step = self->DoFlushPoint(point);
    }
    // Posted only once this job let go of the index: a step that could still
    // lock it here would answer the waiters of an index its owner dropped.
    PostFlushStep(worker, __LINE__, std::move(step));
  });
  if (ret == 0) return;
  // A stopped writer pool (the server stopping) refuses the layer: the
  // layers stay for the next flush, the waiters hear the refusal.
  TLOG_LIMIT(slot_logger, warning, 1, 1, "region={} slot writer {} refused a flush, ret={}", region_sn_, writer_, ret);
  flushing_ = false;
  NotifyFlushDone(common::Error(error::kErrorKvShutdown));
}

std::function<void()> RegionIndex::DoFlushPoint(const Point& point) {
  // Everything but the cache's own stores is done here, off the I/O worker:
  // the worker's step reads the layer's entries in the cache's form, 16
  // bytes each and back to back, and frees one buffer.
  auto entries = std::make_shared<const std::vector<lbapage_cache::PutEntry>>(ToPutEntries(point->blocks));
  common::Error err = backend_->WriteLayerIndex(point);
  if (!err.ok()) return HandleFlushPointErr(err);
  // The stored version record now holds the raises of the layer's GC check
  // records too.
  int64_t version = point->max_version;
  for (const GcCheckContext& c : point->gc_check_contexts) version = std::max(version, c.region_version);
  // The backend answers the layer's GC check records from here on; nobody
  // else may. Only this job touches a layer while it is written.
  point->gc_check_contexts.clear();
  StoreCheckPoint(version, point->chunk_id, point->max_lsn);
  std::weak_ptr<RegionIndex> weak = weak_from_this();
  return [weak, point, entries] {
    if (std::shared_ptr<RegionIndex> self = weak.lock()) self->FlushPointClosure(point, *entries);
  };
}

void RegionIndex::FlushPointClosure(const Point& point, const std::vector<lbapage_cache::PutEntry>& entries) {
  TOLM_CHECK_EQ((immutable_index_.empty()), false);
  TOLM_CHECK_EQ(immutable_index_.back(), point);
  last_flush_time_ = NowSeconds();
  const uint64_t start = common::PerfClock::FioNow();
  UpdateLayerCache(*point, entries);
  const uint64_t cost_ms = (common::PerfClock::FioNow() - start) / 1000000;
  if (cost_ms > 9) {
    TLOG_LIMIT(slot_logger, warning, 10, 1, "slow update cache: {} ms. index_size={}.", cost_ms, point->blocks.size());
  }
  immutable_index_.pop_back();
  if (!immutable_index_.empty()) {
    StartFlushPoint(immutable_index_.back());
    return;
  }
  flushing_ = false;
  NotifyFlushDone(common::Error());
}

void RegionIndex::UpdateLayerCache(const BlockIndexPoint& layer, const std::vector<lbapage_cache::PutEntry>& entries) {
  const int64_t hidden_from = copied_above_;
  const auto below = [hidden_from](const auto& entry) { return entry.first.second < hidden_from; };
  if (hidden_from == 0 || std::none_of(layer.blocks.begin(), layer.blocks.end(), below)) {
    backend_->UpdateCacheFromLayer(layer.max_version, layer, entries);
    return;
  }
  // Blocks written below a version copied in above them are not the
  // region's latest ones where the copy put entries.
  PointBlocks current;
  PointBlocks hidden;
  for (const auto& entry : layer.blocks) entry.second.ToBlock(&(below(entry) ? hidden : current)[entry.first]);
  backend_->UpdateCacheBelowCopy(layer.max_version, current, hidden, hidden_from);
}

std::function<void()> RegionIndex::HandleFlushPointErr(const common::Error& error) {
  const bool stop = StopsFlushing(error);
  if (!stop) {
    RetryFlushDataIndex(error);
  } else {
    TLOG_LIMIT(slot_logger, warning, 1, 1,
               "flush region index failed: region={}, err={}. stop flushing and won't try it anymore.", region_sn_,
               error);
  }
  std::weak_ptr<RegionIndex> weak = weak_from_this();
  return [weak, error, stop] {
    std::shared_ptr<RegionIndex> self = weak.lock();
    if (!self) return;
    if (stop) {
      self->flush_stop_error_ = error;
      // No layer is written any more: their GC jobs must not wait forever.
      self->AnswerGcCheckRecords(error.Code());
    }
    self->NotifyFlushDone(error);
  };
}

void RegionIndex::RetryFlushDataIndex(const common::Error& error) {
  const int delay = RetryDelaySeconds();
  TLOG_LIMIT(slot_logger, warning, 1, 1, "region={} flush index err={}. retry after {}s.", region_sn_, error, delay);
  common::TimedExecutor* timer = threads_.timer;
  const uint64_t key = io_worker_;
  std::weak_ptr<RegionIndex> weak = weak_from_this();
  auto fire = [key, weak] {
    PostFlushStep(key, __LINE__, [weak] {
      std::shared_ptr<RegionIndex> self = weak.lock();
      if (!self) return;
      self->flushing_ = false;
      self->StartFlushImmutable();
    });
  };
  if (timer == nullptr ||
      timer->DoExecuteAt(__FILE__, __LINE__, std::chrono::steady_clock::now() + std::chrono::seconds(delay),
                         std::move(fire)) == 0) {
    TLOG_LIMIT(slot_logger, error, 1, 1, "region={} flush index retry not armed: no timer", region_sn_);
  }
}

void RegionIndex::NotifyFlushDone(const common::Error& error) {
  std::vector<FlushDone> waiters = std::move(flush_waiters_);
  flush_waiters_.clear();
  for (FlushDone& waiter : waiters) waiter(error);
}

void RegionIndex::Flush(std::string_view caller, int line, FlushDone done) {
  if (data_index_cache_ && !data_index_cache_->blocks.empty()) SwitchMutable();
  FlushDone waiter = [caller = std::string(BaseName(caller)), line, done = std::move(done)](common::Error error) {
    const uint64_t start = common::PerfClock::FioNow();
    done(error);
    const uint64_t cost_ms = (common::PerfClock::FioNow() - start) / 1000000;
    if (cost_ms < 1) return;
    const int64_t slow_ms = LiveSettings::Get().ss_io_action_slow_ms;
    if (static_cast<int64_t>(cost_ms) >= slow_ms) {
      TLOG_LIMIT(slot_logger, warning, 1, 1, "slow flush notify by \"{}:{}\" cost {} ms.", caller, line, cost_ms);
    }
  };
  if (!flush_stop_error_.ok()) {
    waiter(flush_stop_error_);
    return;
  }
  if (flushing_) {
    flush_waiters_.push_back(std::move(waiter));
    return;
  }
  if (immutable_index_.empty()) {
    waiter(common::Error());
    return;
  }
  flush_waiters_.push_back(std::move(waiter));
  StartFlushImmutable();
}

}  // namespace zelbo::tolm::kv::qn::region
