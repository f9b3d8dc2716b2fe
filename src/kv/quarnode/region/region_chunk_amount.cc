/*
 * Keeps a region's chunk totals fresh and turns them into a pass or refuse answer for writes. An
 * estimate judges the stored totals and, when they are due, starts a query that reads three lists
 * one after another on the slot I/O pool. The result is scheduled back to the region's I/O worker,
 * which stores it and answers the parked callbacks. Counts, error, time and waiters carry no lock,
 * so they rely on staying on that worker.
 */
#include "kv/quarnode/region/region_chunk_amount.h"

#include <atomic>
#include <chrono>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/thread_pool/pool.h"
#include "kv/quarnode/conf.h"
#include "kv/quarnode/region/region_env.h"
#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::region {

namespace {

// A failed count is retried within this many seconds, and an interval
// that is not positive stands for it.
constexpr int kRetryIntervalS = 60;

int64_t SteadySeconds() {
  // Truncates to whole seconds, so a measured 60 can be little more than 59 real seconds: 0.9
  // reads as 0 and 60.0 as 60.
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::atomic<CheckRegionChunkAmount::ClockFn> s_clock{nullptr};

int64_t NowS() {
  // Loaded once, so the null check and the call use the same pointer even if the clock is swapped
  // in between.
  const CheckRegionChunkAmount::ClockFn clock = s_clock.load(std::memory_order_acquire);
  return clock != nullptr ? clock() : SteadySeconds();
}

}  // namespace

void CheckRegionChunkAmount::SetClockForTest(ClockFn clock) { s_clock.store(clock, std::memory_order_release); }

// ------------------------------------------------------------------ checker

void CheckRegionChunkAmount::Reset() {
  amount_.chunk_num = 0;
  amount_.gc_chunk_num = 0;
  amount_.last_gc_chunk_num = 0;
  last_err_ = 0;
  // Setting the time, rather than clearing it, makes the next count wait a full interval; with the
  // error cleared, the shorter retry interval does not apply.
  last_query_s_ = NowS();
}

void CheckRegionChunkAmount::MaybeStartQuery(int interval_s, Callback callback) {
  if (querying_) {
    if (callback) waiters_.push_back(std::move(callback));
    return;
  }
  int interval = interval_s;
  // After a failure 600 becomes 60 but 30 stays 30; 0 becomes 60 either way.
  if (interval <= 0 || (last_err_ != 0 && interval > kRetryIntervalS)) interval = kRetryIntervalS;
  // With a count stored at 1000 and an interval of 600, a check at 1599 gets the stored result and
  // one at 1600 starts a new count.
  if (last_query_s_ && NowS() - *last_query_s_ < interval) {
    if (callback) callback(last_err_, amount_);
    return;
  }
  // Park the callback and set the flag before Start: if both pool and worker refuse, the whole
  // completion runs inside Start, and a flag set afterwards would never be cleared.
  if (callback) waiters_.push_back(std::move(callback));
  querying_ = true;
  TOLM_ASSERT(index_);
  // Seeded with the stored counts, so a list that is not reached keeps its previous number.
  auto query = std::make_shared<QueryRegionChunkAmount>(amount_, index_);
  std::shared_ptr<CheckRegionChunkAmount> self = shared_from_this();
  query->Start([self](int code, const RegionChunkAmount& amount) { self->FinishQuery(code, amount); });
}

int CheckRegionChunkAmount::Estimate() {
  const LiveSettings& c = LiveSettings::Get();
  MaybeStartQuery(static_cast<int>(c.ss_region_chunk_check_interval_sec), nullptr);
  const int64_t total = amount_.chunk_num + amount_.gc_chunk_num + amount_.last_gc_chunk_num;
  const bool over_limit = total >= c.ss_region_chunk_limit;
  // The limit is tested too, so a refusal is logged even when the limit is set below the warning.
  if (total >= c.ss_region_chunk_warn || over_limit) {
    TLOG_ERROR(slot_logger,
               "alarm_code: 3189; error_msg: too many chunks; params: slot={} region={} chunk_num={} gc_chunk_num={}",
               amount_.slot_sn, amount_.region_sn, amount_.chunk_num, amount_.gc_chunk_num + amount_.last_gc_chunk_num);
  }
  return over_limit ? error::kErrorSSWriteChunkLimit : 0;
}

void CheckRegionChunkAmount::FinishQuery(int code, const RegionChunkAmount& amount) {
  std::shared_ptr<CheckRegionChunkAmount> self = shared_from_this();
  // Captures the counts by value, since the reference points into the query, which may be gone
  // when the worker runs this.
  auto finish = [self, code, amount] { self->WorkerFinishQuery(code, amount); };
  scheduler::Scheduler* s = region::WorkerScheduler();
  if (s != nullptr && s->Schedule(index_->io_worker(), __FILE__, __LINE__, finish)) return;
  // The worker is gone (shutting down): nothing else runs there any more,
  // and the parked callers still get their one answer.
  TLOG_WARN(slot_logger, "slot={} region={} chunk count finished off its worker, code={}", amount.slot_sn,
            amount.region_sn, code);
  finish();
}

void CheckRegionChunkAmount::WorkerFinishQuery(int code, const RegionChunkAmount& amount) {
  amount_ = amount;
  last_err_ = code;
  // The interval runs from the end of a count, failed ones included, not from its start.
  last_query_s_ = NowS();
  querying_ = false;
  std::list<Callback> waiters;
  // The state is final and the list detached before any callback runs, so a callback may call
  // MaybeStartQuery again without changing the list being walked.
  waiters.swap(waiters_);
  for (Callback& cb : waiters) cb(code, amount);
}

// -------------------------------------------------------------------- query

void QueryRegionChunkAmount::Start(Callback done) {
  done_ = std::move(done);
  Submit(&QueryRegionChunkAmount::ReadRegionChunks);
}

void QueryRegionChunkAmount::Submit(void (QueryRegionChunkAmount::*step)()) {
  // The step's closure owns the query; nothing else keeps it alive between steps.
  std::shared_ptr<QueryRegionChunkAmount> self = shared_from_this();
  if (common::threadpool::SubmitAsync(index_->threads().slot_io, [self, step] { ((*self).*step)(); }) == 0) {
    return;
  }
  // Refused: end the count here, so that the checker leaves its querying
  // state and answers its waiters; the next check counts again.
  TLOG_WARN(slot_logger, "slot={} region={} slot I/O executor refused a chunk count step", amount_.slot_sn,
            amount_.region_sn);
  Done(-error::kErrorKvShutdown);
}

void QueryRegionChunkAmount::Done(int code) {
  // Moving the callback out lets it run once at most and drops the query's hold on the checker
  // when this returns.
  Callback done = std::move(done_);
  done_ = nullptr;
  if (done) done(code, amount_);
}

void QueryRegionChunkAmount::ReadRegionChunks() {
  TOLM_ASSERT(index_);
  std::vector<uint64_t> ids;
  const common::Error err = index_->ReadChunkList(&ids, nullptr);
  if (!err.ok()) {
    TLOG_EVERY(slot_logger, warning, 30, 1, "read chunklist failed: slot={} region={}, err={}", amount_.slot_sn,
               amount_.region_sn, err);
    Done(err.Code());
    return;
  }
  amount_.chunk_num = static_cast<int64_t>(ids.size());
  SubmitReadGCChunks();
}

void QueryRegionChunkAmount::SubmitReadGCChunks() { Submit(&QueryRegionChunkAmount::ReadGCChunks); }

void QueryRegionChunkAmount::ReadGCChunks() {
  std::vector<uint64_t> ids;
  const common::Error err = index_->ReadGCChunkList(&ids);
  if (!err.ok()) {
    TLOG_EVERY(slot_logger, warning, 30, 1, "read chunklist failed: slot={} region={}, err={}", amount_.slot_sn,
               amount_.region_sn, err);
    // The chunk count is already new here while both GC counts are still the seeded ones: stored
    // 1, 2, 1 and a new chunk list of 5 report 5, 2, 1.
    Done(err.Code());
    return;
  }
  amount_.gc_chunk_num = static_cast<int64_t>(ids.size());
  SubmitReadLastGCChunks();
}

void QueryRegionChunkAmount::SubmitReadLastGCChunks() { Submit(&QueryRegionChunkAmount::ReadLastGCChunks); }

void QueryRegionChunkAmount::ReadLastGCChunks() {
  std::vector<uint64_t> ids;
  const common::Error err = index_->ReadLastGCChunkList(&ids);
  if (!err.ok()) {
    TLOG_EVERY(slot_logger, warning, 30, 1, "read chunklist failed: slot={} region={}, err={}", amount_.slot_sn,
               amount_.region_sn, err);
    Done(err.Code());
    return;
  }
  amount_.last_gc_chunk_num = static_cast<int64_t>(ids.size());
  Done(0);
}

}  // namespace zelbo::tolm::kv::qn::region
