/*
 * Hands out the log's chunk ids from a queue and fetches new ones in a chain of asynchronous
 * steps: choose a pool, allocate chunks in it, commit the list to the log's meta, then call the
 * callback given to Apply. The pending calls hold a shared pointer to the Allocation, which keeps
 * it alive until they answer. Answers of the pool choice and the retry timer are posted to the
 * region's worker. Allocating and committing are each tried at most twice, with kRetryDelayMs
 * between.
 */
#include "kv/quarnode/wal/chunklist.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <utility>

#include "common/error.h"
#include "common/executor/timed_executor.h"
#include "common/mutex.h"
#include "common/perf_clock/perf_clock.h"
#include "common/perf_logger.h"
#include "kv/quarnode/conf.h"
#include "kv/quarnode/log_limits.h"
#include "kv/quarnode/perf/counter.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/wal/chunk.h"
#include "kv/quarnode/wal/wal.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::wal {

// --- ChunkList ---

bool ChunkList::Next(uint64_t* chunk_id) {
  TOLM_ASSERT(chunk_id);
  // 0 stands for no chunk. Clearing current_ makes GetChunk look at the queue again once AddChunk
  // has filled it.
  if (queue_.empty()) {
    current_ = 0;
    *chunk_id = 0;
    return false;
  }
  current_ = queue_.front();
  queue_.pop_front();
  *chunk_id = current_;
  return true;
}

// Gives the same chunk until Next moves on: with 5 and 7 queued, two calls give 5 and 5, then Next
// gives 7.
bool ChunkList::GetChunk(uint64_t* chunk_id) {
  TOLM_ASSERT(chunk_id);
  if (current_ != 0) {
    *chunk_id = current_;
    return true;
  }
  return Next(chunk_id);
}

void ChunkList::AddChunk(const std::vector<uint64_t>& ids) { queue_.insert(queue_.end(), ids.begin(), ids.end()); }

namespace chunk {

namespace {

int64_t Now() { return static_cast<int64_t>(common::PerfClock::FioNow()); }

// Times are in nanoseconds and the result is cut to whole ms: 25999999 gives 25. A start of 0
// means the step was not timed, so its cost is 0.
int64_t CostMs(int64_t start) { return start > 0 ? (Now() - start) / 1000000 : 0; }

// The log's logger while no counters are attached: per thread, disabled.
common::PerfLogger* DefaultPerfLogger() {
  thread_local std::unique_ptr<common::PerfLogger> logger;
  if (!logger) {
    logger = std::make_unique<common::PerfLogger>("wal", 0, kWALPointCount + 1);
    logger->set_enabled(false);
  }
  return logger.get();
}

uint32_t SeedFromDevice() {
  // One device serves every thread, so the mutex guards each draw; a thread comes here once, to
  // seed its generator.
  static common::Mutex mu;
  static std::random_device device GUARDED_BY(mu)("default");
  common::MutexLock lock(mu);
  return device();
}

}  // namespace

Allocation::Allocation(std::shared_ptr<WALMeta> wal_meta) : wal_meta_(std::move(wal_meta)) {}

common::PerfLogger* Allocation::perf_logger() const { return perf_ ? &perf_->perf_logger : DefaultPerfLogger(); }

int Allocation::GetAllocNum() {
  // Read on each call, so a changed setting counts from the next allocation; 0 or less gives 3.
  const long v = LiveSettings::Get().qn_alloc_chunk_list_num;
  const auto n = static_cast<int32_t>(v);
  return n <= 0 ? 3 : n;
}

int Allocation::GetAllocThreshold() {
  const auto n = static_cast<uint32_t>(GetAllocNum());
  // The result is drawn from n / 4 to n / 4 + 2, both included, with a lower end of at least 1: 20
  // gives 5 to 7, 3 gives 1 to 3. Two calls may differ.
  uint32_t lo = n / 4;
  if (lo == 0) lo = 1;
  thread_local std::mt19937 gen(SeedFromDevice());
  std::uniform_int_distribution<uint32_t> dist(lo, lo + 2);
  return static_cast<int>(dist(gen));
}

void Allocation::Apply(Done done) {
  // done_ doubles as the busy mark: a call during a running refill is dropped and its callback is
  // not called.
  if (done_) {
    TLOG_LIMIT(slot_logger, info, kBurstLogLimit.interval_s, kBurstLogLimit.max, "repeated apply");
    return;
  }
  done_ = std::move(done);
  common::PerfLogger* perf = perf_logger();
  if (perf->enabled()) {
    perf->Begin(kPointSelect);
    start_ns_ = Now();
  } else {
    start_ns_ = 0;
  }
  TOLM_ASSERT(wal_meta_);
  auto self = shared_from_this();
  // The pool choice may answer on any thread; the allocation must use the
  // region worker's chunk client.
  wal_meta_->GetDataPool([self](int error, int pool_id) {
    self->PostToWorker([error, pool_id](Allocation* a) { a->HandlePool(error, pool_id); });
  });
}

void Allocation::HandlePool(int error, int pool_id) {
  common::PerfLogger* perf = perf_logger();
  // The start is checked too, since the logger may have been enabled after Apply left it at 0.
  if (perf->enabled() && start_ns_ != 0) perf->Record(kPointSelect, static_cast<uint64_t>(Now() - start_ns_));
  // A failed pool choice is not retried.
  if (error != 0) {
    DoneFailed(error);
    return;
  }
  Allocate(pool_id, 0);
}

// retry is 0 on the first attempt and the delay waited on the second; HandleAllocated gives up
// when it is not 0.
void Allocation::Allocate(int pool_id, uint32_t retry) {
  if (closed_) {
    DoneFailed(-error::kErrorSSRegionClosed);
    return;
  }
  // A pool id from the space configuration is outside input: refuse it
  // instead of stopping the server.
  if (pool_id <= 0) {
    TLOG_ERROR(slot_logger, "alloc chunk failed: invalid data pool id={}.", pool_id);
    DoneFailed(-error::kErrorChunkClientWrongParameters);
    return;
  }
  common::PerfLogger* perf = perf_logger();
  int64_t start = 0;
  if (perf->enabled()) {
    perf->Begin(kPointAlloc);
    start = Now();
  }
  const int n = GetAllocNum();
  auto self = shared_from_this();
  chunkagent::AllocChunk(pool_id, n, [self, start, pool_id, retry](int result, std::vector<uint64_t> ids) {
    common::PerfLogger* p = self->perf_logger();
    if (p->enabled() && start != 0) p->Record(kPointAlloc, static_cast<uint64_t>(Now() - start));
    self->HandleAllocated(pool_id, result, std::move(ids), retry, start);
  });
}

void Allocation::HandleAllocated(int pool_id, int result, std::vector<uint64_t> ids, uint32_t retry, int64_t start) {
  if (closed_) {
    DoneFailed(-error::kErrorSSRegionClosed);
    return;
  }
  const int64_t cost = CostMs(start);
  // Fewer chunks than asked for are still used: 7 of 20 go on to the commit.
  if ((result == 0 || result == -error::kErrorCmAllocChunksTooFew) && !ids.empty()) {
    if (cost > kSlowStepMs) TLOG_LIMIT(slot_logger, warning, 10, 1, "time cost={}ms.", cost);
    // Kept in the object because a second Commit sends the same ids again.
    chunk_list_ = std::move(ids);
    Commit(0);
    return;
  }
  // A success without any id would leave the appender asking forever.
  const int error = result == 0 ? -error::kErrorCmAllocChunksTooFew : result;
  if (retry != 0) {
    TLOG_ERROR(slot_logger, "alloc chunk failed: err={}, {} chunks, time cost={}ms, retry={}", common::Error(error),
               ids.size(), cost, retry);
    DoneFailed(error);
    return;
  }
  TLOG_ERROR(slot_logger, "alloc chunk failed: err={}, {} chunks, time cost={}ms, retry={}", common::Error(error),
             ids.size(), cost, kRetryDelayMs);
  if (!RetryLater([pool_id](Allocation* a) { a->Allocate(pool_id, kRetryDelayMs); }))
    DoneFailed(-error::kErrorKvShutdown);
}

void Allocation::Commit(int retry) {
  if (closed_) {
    DoneFailed(-error::kErrorSSRegionClosed);
    return;
  }
  common::PerfLogger* perf = perf_logger();
  int64_t start = 0;
  if (perf->enabled()) {
    perf->Begin(kPointCommit);
    start = Now();
  }
  TOLM_ASSERT(!chunk_list_.empty());
  TOLM_ASSERT(wal_meta_);
  auto self = shared_from_this();
  wal_meta_->AppendChunkList(chunk_list_, [self, start, retry](int result) {
    common::PerfLogger* p = self->perf_logger();
    if (p->enabled() && start != 0) p->Record(kPointCommit, static_cast<uint64_t>(Now() - start));
    self->HandleCommitted(result, retry, start);
  });
}

void Allocation::HandleCommitted(int result, int retry, int64_t start) {
  const int64_t cost = CostMs(start);
  // Checked before closed_: a list that was committed is reported as a success even if a close
  // came meanwhile.
  if (result == 0) {
    DoneSuccess();
    if (start > 0 && cost > kSlowStepMs) TLOG_LIMIT(slot_logger, warning, 10, 1, "time cost={}ms.", cost);
    return;
  }
  if (closed_) {
    TLOG_ERROR(slot_logger, "commit chunk list failed: err={} time_cost={}ms. closed.", common::Error(result), cost);
    DoneFailed(result);
    return;
  }
  if (retry > 0) {
    TLOG_ERROR(slot_logger, "commit chunk list failed: err={} time_cost={}ms. reached max retry time.",
               common::Error(result), cost);
    DoneFailed(result);
    return;
  }
  TLOG_ERROR(slot_logger, "commit chunk list failed: err={} time_cost={}ms, {} chunks, retry={}ms",
             common::Error(result), cost, chunk_list_.size(), kRetryDelayMs);
  if (!RetryLater([](Allocation* a) { a->Commit(static_cast<int>(kRetryDelayMs)); }))
    DoneFailed(-error::kErrorKvShutdown);
}

// Ends the refill with an error; with no done_ left it does nothing. The ids of a failed commit go
// to the callback together with the error.
void Allocation::DoneFailed(int result) {
  if (!done_) return;
  std::vector<uint64_t> ids = std::move(chunk_list_);
  chunk_list_.clear();
  done_(result, std::move(ids));
  // Cleared only now: an Apply from inside done is a repeated apply.
  done_ = nullptr;
}

// False means nothing was scheduled and step will not run: the caller must end the refill itself,
// or done_ would stay set and block later calls of Apply.
bool Allocation::RetryLater(std::function<void(Allocation*)> step) {
  common::TimedExecutor* timer = wal_meta_->timer();
  if (timer == nullptr) {
    TLOG_ERROR(slot_logger, "alloc chunk: no timer for the retry.");
    return false;
  }
  auto self = shared_from_this();
  const uint64_t id = timer->DoExecuteAt(
      __FILE__, __LINE__, std::chrono::steady_clock::now() + std::chrono::milliseconds(kRetryDelayMs),
      [self, step = std::move(step)]() mutable { self->PostToWorker(std::move(step)); });
  if (id == 0) TLOG_ERROR(slot_logger, "alloc chunk: the timer refused the retry.");
  return id != 0;
}

void Allocation::PostToWorker(std::function<void(Allocation*)> step) {
  const uint64_t key = wal_meta_->io_worker();
  scheduler::Scheduler* s = wal::WorkerScheduler();
  auto self = shared_from_this();
  // If the worker takes the step, self keeps the object alive until it ran. Otherwise done_ runs
  // right here, on the calling thread, which may be the timer's or the one that chose the pool.
  if (s != nullptr && s->started() &&
      s->Schedule(key, __FILE__, __LINE__, [self, step = std::move(step)] { step(self.get()); })) {
    return;
  }
  // The worker is stopped: nothing else touches this refill any more.
  TLOG_ERROR(slot_logger, "alloc chunk: region worker={} is gone.", key);
  DoneFailed(-error::kErrorKvShutdown);
}

}  // namespace chunk
}  // namespace zelbo::tolm::kv::qn::wal
