// RegionIndex: the rollback job. Every block of the region as it stood at
// rollback_version is written again under new_version, in paced batches on
// the slot-writer thread; nothing moves in the chunks.
#include <chrono>
#include <limits>
#include <utility>

#include "common/executor/executor.h"
#include "common/executor/timed_executor.h"
#include "common/thread_pool/pool.h"
#include "kv/quarnode/region/region_env.h"
#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::region {

namespace {

// Not found in the slot database, carried negated.
constexpr int kNotFound = -1;

using HelperPtr = std::shared_ptr<VersionRollbackHelper>;

}  // namespace

// Copies the entries, in map order, into batches of at most batch_size and replaces what batches
// held before. With batch_size 10000, 25000 entries become 10000, 10000 and 5000. Empty input
// leaves batches empty, which ReadRollbackData takes as nothing to restore.
void VersionRollbackHelper::SplitBlock(const object::VersionBlocks& blocks) {
  batches.clear();
  object::VersionBlocks current;
  // The unsigned cast makes a negative size a huge limit: -1 becomes 4294967295, so everything
  // lands in one batch.
  const auto limit = static_cast<uint32_t>(batch_size);
  for (const auto& [lba, entry] : blocks) {
    // Checked before the insert, so a full batch is closed only when another entry follows:
    // exactly 10000 entries give one batch, 10001 give two.
    if (current.size() >= limit) {
      batches.push_back(std::move(current));
      current = object::VersionBlocks();
    }
    current.emplace(lba, entry);
  }
  if (!current.empty()) batches.push_back(std::move(current));
  batch_count = static_cast<int64_t>(batches.size());
}

// Reached from slot-writer and snapshot steps, so it only queues the change:
// rollback_version_meta_ is written on the region's worker, and the caller returns before the
// status has changed.
void RegionIndex::SetRollbackFailed(int64_t rollback_version, int64_t new_version) {
  std::weak_ptr<RegionIndex> weak = weak_from_this();
  scheduler::Scheduler* s = region::WorkerScheduler();
  auto step = [weak, rollback_version, new_version] {
    std::shared_ptr<RegionIndex> self = weak.lock();
    if (!self) return;
    RollbackVersionMeta& meta = self->rollback_version_meta_;
    // Logged before the fields are overwritten, so the line shows the state the failure met.
    TLOG_INFO(slot_logger, "rollback failed. region={}, options={}", self->region_sn_, meta);
    // Kept for one answer to the same pair; the request after starts again.
    meta.processing = false;
    meta.rollback_version = rollback_version;
    meta.new_version = new_version;
    meta.status = slotserverpb::kError_Rollback;
    // A failure in a later step comes after RollbackVersion has already queued this call with true
    // for the same pair.
    self->RollbackStored(rollback_version, new_version, false);
  };
  if (s == nullptr || !s->Schedule(io_worker_, __FILE__, __LINE__, std::move(step))) {
    TLOG_LIMIT(slot_logger, warning, 1, 1, "region index: worker={} refused a version step", io_worker_);
  }
}

void RegionIndex::FailRollback(const HelperPtr& helper) {
  SetRollbackFailed(helper->rollback_version, helper->new_version);
}

// Submits `step` with the state to the region's slot-writer thread; the step
// is skipped (the state freed) when the index is gone by then.
bool RegionIndex::SubmitRollbackStep(HelperPtr helper, void (RegionIndex::*step)(HelperPtr)) {
  std::weak_ptr<RegionIndex> weak = weak_from_this();
  // A nonzero result means the step will not run, so the caller has to fail the job itself.
  const int ret =
      common::threadpool::SubmitAsync(threads_.slot_writer, writer_, [weak, helper = std::move(helper), step] {
        // The locked pointer keeps the index alive until the step returns, even if its last other
        // owner lets go meanwhile.
        if (std::shared_ptr<RegionIndex> self = weak.lock()) (self.get()->*step)(helper);
      });
  return ret == 0;
}

// Tells a new job from a repeat, checks the versions, stores the PROCESSING record and only then
// queues WriteRollbackVersion. Each early return goes through FailRollback first, so the request
// is not left in processing.
void RegionIndex::RollbackVersion(HelperPtr helper) {
  helper->start_ms = VersionRollbackHelper::NowMs();
  qnslotdbpb::RollbackInfo stored;
  common::Error err = backend_->ReadRollbackInfo(&stored);
  bool found = true;
  // A missing record is normal and means a new job. Any other read error ends the job, since a
  // repeat could not be told from a new one.
  if (err.Code() == kNotFound) {
    found = false;
    stored.Clear();
  } else if (!err.ok()) {
    TLOG_ERROR(slot_logger, "read region rollback info error, info={}, err={}", *helper, err);
    FailRollback(helper);
    return;
  }
  // Both numbers must match; the stored status is not looked at. A stored 2 to 6 makes a request
  // for 2 to 5 a new job.
  const bool first_rollback =
      !(found && stored.rollback_version() == helper->rollback_version && stored.new_version() == helper->new_version);
  int64_t region_version = 0;
  err = backend_->ReadRegionVersion(&region_version);
  if (!err.ok()) {
    TLOG_ERROR(slot_logger, "read region version error, info={}, err={}", *helper, err);
    FailRollback(helper);
    return;
  }
  // A repeat may already have stored new_version before it was interrupted.
  const bool passes = first_rollback ? helper->new_version > region_version : helper->new_version >= region_version;
  if (!passes) {
    TLOG_ERROR(slot_logger,
               "rollback new_version less than region_version, info={}, region_version={}, first_rollback={}, err={}",
               *helper, region_version, first_rollback, common::Error(error::kErrorSSRollbackVersionLess));
    FailRollback(helper);
    return;
  }
  TLOG_INFO(slot_logger,
            "rollback version check success, info={}, first_rollback={}, rollback_info.rollback_version={}, "
            "rollback_info.new_version={}, rollback_info.rollback_status={}",
            *helper, first_rollback, stored.rollback_version(), stored.new_version(),
            static_cast<int>(stored.rollback_status()));
  qnslotdbpb::RollbackInfo record;
  record.set_region_sn(helper->region_sn);
  record.set_rollback_version(helper->rollback_version);
  record.set_new_version(helper->new_version);
  record.set_rollback_status(qnslotdbpb::RollbackInfo::PROCESSING);
  // Must be stored before the region version is raised. Were the version raised to 5 with no
  // record, a rerun to 5 would count as a new job and fail the check above.
  err = backend_->WriteRollbackInfo(record);
  if (!err.ok()) {
    TLOG_ERROR(slot_logger, "write region rollback info error, info={}, err={}", *helper, err);
    FailRollback(helper);
    return;
  }
  // From here a restart runs the job again at its new version: the request
  // is answered now, not before (it would lose the version it was told).
  std::weak_ptr<RegionIndex> weak = weak_from_this();
  scheduler::Scheduler* s = region::WorkerScheduler();
  if (s == nullptr || !s->Schedule(io_worker_, __FILE__, __LINE__,
                                   [weak, rollback = helper->rollback_version, target = helper->new_version] {
                                     if (std::shared_ptr<RegionIndex> self = weak.lock())
                                       self->RollbackStored(rollback, target, true);
                                   })) {
    TLOG_LIMIT(slot_logger, warning, 1, 1, "region index: worker={} refused a version step", io_worker_);
  }
  // The helper is passed as a copy, not moved, because the failure branch still reads it.
  if (!SubmitRollbackStep(helper, &RegionIndex::WriteRollbackVersion)) {
    TLOG_ERROR(slot_logger, "rollback version step refused by the slot writer, info={}", *helper);
    FailRollback(helper);
  }
}

// Raises the stored region version before any block is read or written, then leaves the slot
// writer for the snapshot executor. Later failures do not undo the raise.
void RegionIndex::WriteRollbackVersion(HelperPtr helper) {
  common::Error err = backend_->WriteRegionVersion(helper->new_version);
  if (!err.ok()) {
    TLOG_ERROR(slot_logger, "rollback update region version error, info={}, err={}", *helper, err);
    FailRollback(helper);
    return;
  }
  std::weak_ptr<RegionIndex> weak = weak_from_this();
  common::Executor* snapshot = threads_.snapshot;
  if (snapshot == nullptr || !snapshot->DoExecute(__FILE__, __LINE__, [weak, helper] {
        if (std::shared_ptr<RegionIndex> self = weak.lock()) self->ReadRollbackData(helper);
      })) {
    TLOG_ERROR(slot_logger, "rollback read step refused by the snapshot executor, info={}", *helper);
    FailRollback(helper);
  }
}

void RegionIndex::ReadRollbackData(HelperPtr helper) {
  TLOG_INFO(slot_logger, "start read rollback version block, info={}", *helper);
  object::VersionBlocks blocks;
  common::Error err = backend_->ReadRegionRollbackVersionBlocks(helper->rollback_version, version_filter_, &blocks);
  helper->block_count = static_cast<int64_t>(blocks.size());
  helper->read_end_ms = VersionRollbackHelper::NowMs();
  if (!err.ok()) {
    TLOG_ERROR(slot_logger, "read rollback block error, info={}, err={}", *helper, err);
    FailRollback(helper);
    return;
  }
  TLOG_INFO(slot_logger, "start split rollback version block, info={}", *helper);
  helper->SplitBlock(blocks);
  // Ends here with the version already raised; no FINISH record is written and the cache is not
  // touched.
  if (helper->batches.empty()) {
    TLOG_INFO(slot_logger, "rollback finish, info={}", *helper);
    SetRollbackFinish();
    return;
  }
  // Set before the submit: once the step is queued, the slot writer may be using the helper at the
  // same time.
  helper->split_end_ms = VersionRollbackHelper::NowMs();
  if (!SubmitRollbackStep(helper, &RegionIndex::WriteRollbackData)) {
    TLOG_ERROR(slot_logger, "rollback write step refused by the slot writer, info={}", *helper);
    FailRollback(helper);
  }
}

// Each call writes one batch and arms the timer for the next call; the call after the last batch
// stores the FINISH record. Three batches therefore take four calls and three timer waits.
void RegionIndex::WriteRollbackData(HelperPtr helper) {
  if (helper->batch_index < static_cast<int64_t>(helper->batches.size())) {
    auto& batch = helper->batches[static_cast<size_t>(helper->batch_index)];
    common::Error err = backend_->WriteRegionRollbackVersionData(helper->new_version, batch);
    if (!err.ok()) {
      TLOG_ERROR(slot_logger, "write rollback version blocks data error, rollback_info={}, err:{}", *helper, err);
      FailRollback(helper);
      return;
    }
    // The written batch is no longer needed while the job waits.
    batch = object::VersionBlocks();
    // Advanced before the timer is armed, since the next call may start on another thread and
    // reads this index to pick its batch.
    ++helper->batch_index;
    // Paced: the next batch, or the finish record, one interval later; also
    // through the timer when the interval is 0.
    std::weak_ptr<RegionIndex> weak = weak_from_this();
    // Holds the job state strongly and the index weakly while waiting. It only resubmits, so the
    // write itself stays on the slot-writer thread.
    auto fire = [weak, helper] {
      std::shared_ptr<RegionIndex> self = weak.lock();
      if (!self) return;
      if (!self->SubmitRollbackStep(helper, &RegionIndex::WriteRollbackData)) {
        TLOG_ERROR(slot_logger, "rollback write step refused by the slot writer, info={}", *helper);
        self->FailRollback(helper);
      }
    };
    common::TimedExecutor* timer = threads_.timer;
    // Counted from the end of this write, not its start: a 50 ms write with a 200 ms interval puts
    // batch starts about 250 ms apart.
    const auto when = std::chrono::steady_clock::now() + std::chrono::milliseconds(helper->write_interval_ms);
    // An id of 0 means the closure was not taken, so nothing would continue the job.
    if (timer == nullptr || timer->DoExecuteAt(__FILE__, __LINE__, when, std::move(fire)) == 0) {
      TLOG_ERROR(slot_logger, "rollback next batch not armed: no timer, info={}", *helper);
      FailRollback(helper);
    }
    return;
  }
  qnslotdbpb::RollbackInfo record;
  record.set_region_sn(helper->region_sn);
  record.set_rollback_version(helper->rollback_version);
  record.set_new_version(helper->new_version);
  // Written only after every batch has succeeded, so a failed batch leaves the record at
  // PROCESSING.
  record.set_rollback_status(qnslotdbpb::RollbackInfo::FINISH);
  common::Error err = backend_->WriteRollbackInfo(record);
  if (!err.ok()) {
    TLOG_ERROR(slot_logger, "write rollback info error, rollback_info={}, err:{}", *helper, err);
    FailRollback(helper);
    return;
  }
  std::weak_ptr<RegionIndex> weak = weak_from_this();
  scheduler::Scheduler* s = region::WorkerScheduler();
  if (s == nullptr || !s->Schedule(io_worker_, __FILE__, __LINE__, [weak, helper] {
        if (std::shared_ptr<RegionIndex> self = weak.lock()) self->FinishRollback(helper);
      })) {
    TLOG_ERROR(slot_logger, "rollback finish step refused by the worker, rollback_info={}", *helper);
  }
}

// Runs on the region's worker. The finish is reported last, after the latest version is set and
// the stale cache entries are dropped.
void RegionIndex::FinishRollback(HelperPtr helper) {
  helper->write_end_ms = VersionRollbackHelper::NowMs();
  SetLatestVersionToCache(helper->new_version);
  DeleteRegionCache();
  // Adding 1 to the largest int64_t would overflow, and no version lies above it. For a rollback
  // from 2 to 5, versions 3 through 5 are dropped and 2 stays.
  if (helper->rollback_version < std::numeric_limits<int64_t>::max()) {
    InvalidRegionCacheThrough(helper->rollback_version + 1, helper->new_version);
  }
  helper->update_cache_end_ms = VersionRollbackHelper::NowMs();
  helper->finish_ms = helper->update_cache_end_ms;
  TLOG_INFO(slot_logger, "rollback finish, rollback_info={}", *helper);
  SetRollbackFinish();
}

}  // namespace zelbo::tolm::kv::qn::region
