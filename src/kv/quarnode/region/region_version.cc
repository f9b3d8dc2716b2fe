// Region: the operations on versions rather than data: listing the versions
// of a block, the diff of two versions, recovery to an older version, the
// rollback and the compaction of a version range. The region checks the
// state and the versions and hands the work over; the index and its backend
// do it.
#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

#include "common/block_size.h"
#include "common/executor/executor.h"
#include "kv/quarnode/log_limits.h"
#include "kv/quarnode/region/normal_gc.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/region/util.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::region {

namespace {

// The environment's general executor, else the one the index was made with.
bool PostToGeneral(const RegionEnv& env, const RegionIndex* index, int line, std::function<void()>&& fn) {
  if (env.run_general) return env.run_general(std::move(fn));
  common::Executor* executor = index != nullptr ? index->threads().general : nullptr;
  return executor != nullptr && executor->DoExecute(__FILE__, line, std::move(fn));
}

// 0, or why a byte offset (or length) cannot be turned into LBAs: the
// conversion stops the process on a negative or partial-block value.
int CheckWholeBlocks(int64_t value, int unaligned_code) {
  if (value < 0) return -error::kErrorKvInvalidParameters;
  if (value % common::BLOCK_SIZE != 0) return -unaligned_code;
  return 0;
}

}  // namespace

common::Error Region::CheckReady() const {
  const int s = state();
  if (s == kStateReady && core_->index) return common::Error();
  return common::Error(s == kStateClosed ? error::kErrorSSRegionClosed : error::kErrorSSRegionNotReady);
}

// ------------------------------------------------------------------ list

void Region::ListVersion(int64_t offset, const std::function<void(int, const std::vector<int64_t>&)>& callback) {
  if (const int rc = CheckWholeBlocks(offset, error::kErrorSSOffsetUnaligned); rc != 0) {
    // A client's request: its repeats log a few lines.
    TLOG_LIMIT(slot_logger, error, kBurstLogLimit.interval_s, kBurstLogLimit.max,
               "list version refused. region={}, offset={}, err={}", get_region_sn(), offset, common::Error(rc));
    callback(rc, {});
    return;
  }
  // Any state, but not before the region has an index.
  RegionIndex* index = region_index();
  if (index == nullptr) {
    callback(-error::kErrorSSRegionNotReady, {});
    return;
  }
  RegionIndex::ListVersionFromDB from_db;
  (void)index->ListVersion(util::OffsetToLBA(offset), &from_db);
  auto job = [from_db = std::move(from_db), callback] {
    std::vector<int64_t> versions;
    common::Error err = from_db(&versions);
    if (!err.ok()) {
      callback(err.Code(), {});
      return;
    }
    // A layer just flushed is in both the write cache and the database: one
    // version is listed once.
    std::sort(versions.begin(), versions.end());
    versions.erase(std::unique(versions.begin(), versions.end()), versions.end());
    callback(0, versions);
  };
  if (!PostToGeneral(*env_, index, __LINE__, std::move(job))) callback(-error::kErrorKvShutdown, {});
}

// ------------------------------------------------------------------ diff

void Region::DiffVersion(const DiffVersionOptions& options,
                         const std::function<void(common::Error, const std::set<uint32_t>&)>& callback) {
  if (common::Error err = CheckReady(); !err.ok()) {
    callback(err, {});
    return;
  }
  int rc = CheckWholeBlocks(options.offset, error::kErrorSSOffsetUnaligned);
  if (rc == 0) rc = CheckWholeBlocks(options.length, error::kErrorSSLengthUnaligned);
  if (rc != 0) {
    TLOG_LIMIT(slot_logger, error, kBurstLogLimit.interval_s, kBurstLogLimit.max,
               "diff version refused. region={}, offset={}, length={}, err={}", get_region_sn(), options.offset,
               options.length, common::Error(rc));
    callback(common::Error(rc), {});
    return;
  }
  // Cut at the region's end: no block lies past it, and a larger offset or
  // length would wrap in 32-bit LBAs onto the region's first blocks.
  const int64_t size = std::max<int64_t>(util::AddressableSize(get_region_size()), 0);
  const int64_t begin = std::min(options.offset, size);
  const int64_t end = begin + std::min(options.length, size - begin);
  const uint32_t lba = util::OffsetToLBA(begin);
  const uint32_t count = util::OffsetToLBA(end - begin);
  // The region stays until the diff has answered.
  std::shared_ptr<Region> self = shared_from_this();
  std::shared_ptr<RegionIndex> index = core_->index;
  index->Flush(__FILE__, __LINE__, [self, index, options, lba, count, callback](common::Error err) {
    const RegionEnv& env = *self->env_;
    if (!err.ok()) {
      TLOG_ERROR(slot_logger, "diff version flush db error. region={}, source_version={}, target_version={}, err={}",
                 options.region_sn, options.source_version, options.target_version, err);
      callback(common::Error(error::kErrorSSSlotFlushDb), {});
      return;
    }
    auto job = [self, index, options, lba, count, callback] {
      std::set<uint32_t> lbas;
      common::Error diff = index->DiffVersion(options.source_version, options.target_version, lba, count, &lbas);
      if (!diff.ok()) {
        TLOG_ERROR(slot_logger, "diff version error. region={}, source_version={}, target_version={}, err={}",
                   options.region_sn, options.source_version, options.target_version, diff);
      }
      callback(diff, lbas);
    };
    if (!PostToGeneral(env, index.get(), __LINE__, std::move(job)))
      callback(common::Error(error::kErrorKvShutdown), {});
  });
}

// -------------------------------------------------------------- recovery

void Region::RecoveryVersion(int64_t recovery_version, const std::function<void(int, int64_t, int64_t)>& callback) {
  // Read here, on the worker, for the logs that follow on the executor.
  const int64_t current = core_->version;
  if (current <= 0 || !core_->index) {
    // Not loaded yet: there is no version to compare with.
    callback(-error::kErrorSSRegionNotReady, 0, 0);
    return;
  }
  TLOG_INFO(slot_logger, "region recovery version start, region_sn={}, recovery_version={}, old_current_version={}",
            get_region_sn(), recovery_version, current);
  // The job's batches land at its new version, which a recovery would undo
  // and store a version under; a restart would leave the image half done.
  if (core_->index->rollback_meta().processing) {
    TLOG_ERROR(slot_logger, "region recovery version refused: rollback running, region_sn={}, rollback={}",
               get_region_sn(), core_->index->rollback_meta());
    callback(-error::kErrorSSRollbackInProgress, 0, 0);
    return;
  }
  // A copy job stores its batches at its version as they land: the rewrite
  // would undo the ones stored so far and leave the later ones above the
  // version it recovers to.
  if (copy_helper_ && copy_helper_->Status() == slotserverpb::kProcessing_Copy) {
    TLOG_ERROR(slot_logger, "region recovery version refused: version copy running, region_sn={}, copy_options={}",
               get_region_sn(), copy_helper_->options());
    callback(-error::kErrorSSCopyInProgress, 0, 0);
    return;
  }
  // Each recovery sets the version it found when its rewrite lands: a second
  // one in between would set it back over the first's rewrite.
  if (recoveries_running_ > 0) {
    TLOG_ERROR(slot_logger, "region recovery version refused: another recovery running, region_sn={}, version={}",
               get_region_sn(), recovery_version);
    callback(-error::kErrorSSRegionUpdatingVersion, 0, 0);
    return;
  }
  // A drop lands whenever its executor runs it: after the rewrite it could
  // delete the entry the rewrite stored.
  if (gc_drops_in_flight_->load() > 0) {
    TLOG_ERROR(slot_logger, "region recovery version refused: gc drops of entries running, region_sn={}, version={}",
               get_region_sn(), recovery_version);
    callback(-error::kErrorSSRegionUpdatingVersion, 0, 0);
    return;
  }
  if (current < recovery_version) {
    TLOG_INFO(slot_logger, "region recovery version no work, region={}, current_version={} recovery_version={}",
              get_region_sn(), current, recovery_version);
    // Nothing to undo: the current version stays valid.
    callback(0, current, 0);
    return;
  }
  // Held until the answer: a rollback started in between is refused.
  ++recoveries_running_;
  // The GC jobs started before may no longer change the index.
  ++recoveries_started_;
  auto job = [weak = weak_from_this(), region_sn = get_region_sn(), recovery_version, current, callback] {
    std::shared_ptr<Region> self = weak.lock();
    if (!self) {
      callback(-error::kErrorSSRegionClosed, 0, 0);
      return;
    }
    int64_t lba_num = 0;
    int64_t valid_version = 0;
    common::Error err = self->core_->index->RecoveryVersion(recovery_version, &lba_num, &valid_version);
    if (!err.ok()) {
      TLOG_ERROR(slot_logger, "region recovery version error, region_sn={}, recovery_version={}, err={}", region_sn,
                 recovery_version, err);
      --self->recoveries_running_;
      callback(err.Code(), 0, lba_num);
      return;
    }
    TLOG_INFO(slot_logger,
              "region recovery version success, region_sn={}, recovery_version={}, recovery_lba_num={}, "
              "old_current_version={}, valid_version={}",
              region_sn, recovery_version, lba_num, current, valid_version);
    const uint64_t worker_key = self->worker_key_;
    auto apply = [self, valid_version, lba_num, callback] {
      RegionIndex* index = self->region_index();
      index->DeleteRegionCache();
      // The LRU kinds keep their entries on a region drop; one read from the
      // database before the rewrite may stand for the version it moved to.
      index->InvalidRegionCacheThrough(0, std::numeric_limits<int64_t>::max());
      if (valid_version > 0) {
        index->SetLatestVersionToCache(valid_version);
        // Set, not raised: the recovered version may be the lower one.
        self->core_->version = valid_version;
      }
      --self->recoveries_running_;
      callback(0, valid_version, lba_num);
    };
    scheduler::Scheduler* s = region::WorkerScheduler();
    if (s == nullptr || !s->Schedule(worker_key, __FILE__, __LINE__, std::move(apply))) {
      TLOG_ERROR(slot_logger, "region recovery version: worker refused the update, region_sn={}", region_sn);
      --self->recoveries_running_;
      callback(-error::kErrorKvShutdown, valid_version, lba_num);
    }
  };
  // The scan sees only the slot database: the newest entries may still sit
  // in the write cache, where they would outlive the recovery (and a restart
  // would replay them). Flushed, they are in the database and out of the
  // cache's layers.
  auto flushed = [weak = weak_from_this(), region_sn = get_region_sn(), recovery_version, job = std::move(job),
                  callback](common::Error err) {
    std::shared_ptr<Region> self = weak.lock();
    if (!self) {
      callback(-error::kErrorSSRegionClosed, 0, 0);
      return;
    }
    if (!err.ok()) {
      TLOG_ERROR(slot_logger, "region recovery version flush db error, region_sn={}, recovery_version={}, err={}",
                 region_sn, recovery_version, err);
      --self->recoveries_running_;
      callback(-error::kErrorSSSlotFlushDb, 0, 0);
      return;
    }
    // GC moves handed to the slot writer before the recovery started are
    // stored before its scan; later ones are refused until it answered.
    std::shared_ptr<RegionIndex> index = self->core_->index;
    auto scan = [weak, env = self->env_, index, job, callback] {
      if (PostToGeneral(*env, index.get(), __LINE__, std::function<void()>(job))) return;
      if (std::shared_ptr<Region> region = weak.lock()) --region->recoveries_running_;
      callback(-error::kErrorKvShutdown, 0, 0);
    };
    if (!index->AfterQueuedWrites(std::move(scan))) {
      --self->recoveries_running_;
      callback(-error::kErrorKvShutdown, 0, 0);
    }
  };
  // Writes admitted before are indexed once they complete: the flush waits
  // for them, so none lands after it.
  auto flush = [index = core_->index, flushed = std::move(flushed)]() mutable {
    index->Flush(__FILE__, __LINE__, std::move(flushed));
  };
  if (inflight_io_ == 0) {
    flush();
  } else {
    recovery_waiting_ = {std::move(flush), callback};
  }
}

// -------------------------------------------------------------- rollback

common::Error Region::CheckRollback(int64_t rollback_version, int64_t new_version) const {
  if (common::Error err = CheckReady(); !err.ok()) return err;
  // A recovery's rewrite runs off the worker and sets the version when it
  // lands: a rollback in between would meet it.
  if (recoveries_running_ > 0) {
    TLOG_ERROR(slot_logger, "rollback refused: recovery running. region={}, rollback_version={}, new_version={}",
               get_region_sn(), rollback_version, new_version);
    return common::Error(error::kErrorSSRegionUpdatingVersion);
  }
  const int64_t current = get_version();
  if (new_version < current) {
    TLOG_ERROR(slot_logger,
               "rollback new_version less current_version error. region={}, rollback_version={}, new_version={}, "
               "current_version={}",
               get_region_sn(), rollback_version, new_version, current);
    return common::Error(error::kErrorSSRollbackVersionLess);
  }
  const RollbackVersionMeta& meta = core_->index->rollback_meta();
  if (meta.processing && (meta.rollback_version != rollback_version || meta.new_version != new_version)) {
    TLOG_ERROR(slot_logger, "others rollback is running. region={}, options={}, rollback_version={}, new_version={}",
               get_region_sn(), meta, rollback_version, new_version);
    return common::Error(error::kErrorSSRollbackInProgress);
  }
  return common::Error();
}

common::Error Region::RollbackVersion(int64_t rollback_version, int64_t new_version,
                                      slotserverpb::RollbackStatus* status) {
  if (common::Error err = CheckRollback(rollback_version, new_version); !err.ok()) return err;
  common::Error err = core_->index->ReadRollbackVersion(rollback_version, new_version, status);
  if (!err.ok()) {
    TLOG_ERROR(slot_logger, "read rollback version error. region={}, rollback_version={}, new_version={}, err={}",
               get_region_sn(), rollback_version, new_version, err);
    return err;
  }
  // Raised once the job's record is stored, before the job reads anything:
  // shown earlier, a restart in between would load the region below it.
  // Writes are refused meanwhile, then those below it as older.
  if (*status == slotserverpb::kProcessing_Rollback || *status == slotserverpb::kFinish_Rollback) {
    core_->index->WhenRollbackStored([weak = weak_from_this(), new_version](bool stored) {
      std::shared_ptr<Region> self = weak.lock();
      if (stored && self) self->UpdateVersion(new_version);
    });
  }
  TLOG_LIMIT(slot_logger, info, kBurstLogLimit.interval_s, kBurstLogLimit.max,
             "read rollback status success. region={}, rollback_version={}, new_version={}", get_region_sn(),
             rollback_version, new_version);
  return err;
}

// ------------------------------------------------------------ compaction

void Region::CompactRegionVersion(const CompactRegionVersionOptions& options,
                                  const std::function<void(common::Error, int)>& callback) {
  if (common::Error err = CheckReady(); !err.ok()) {
    callback(err, -1);
    return;
  }
  RegionIndex* index = core_->index.get();
  CompactVersionStatus status = kCompactProcessing;
  bool first = false;
  common::Error err = index->CompactVersionPrepare(options.start_version, options.end_version, &status, &first);
  if (!err.ok()) {
    TLOG_ERROR(slot_logger, "region compact version prepare error.first_version:{}, last_version={}, region={}, err:{}",
               options.start_version, options.end_version, get_region_sn(), err);
    callback(err, -1);
    return;
  }
  if (first) {
    TLOG_INFO(slot_logger, "region compact version first.first_version:{}, last_version={}, region={}, compact={}",
              options.start_version, options.end_version, get_region_sn(), first);
    auto context = std::make_shared<CompactRegionVersionContext>();
    context->region_sn = options.region_sn;
    context->slot_sn = options.slot_sn;
    context->start_version = options.start_version;
    context->end_version = options.end_version;
    context->core = core_;
    // The context holds this callback: a strong reference back would keep
    // both, with the region's core and index, forever.
    context->callback = [gc = normal_gc_, weak = std::weak_ptr<CompactRegionVersionContext>(context),
                         capacity = capacity_withoutsnap_](const common::Error& result) {
      std::shared_ptr<CompactRegionVersionContext> ctx = weak.lock();
      if (!result.ok() || !gc || !ctx) return;
      gc->StatisticCompaction(static_cast<uint64_t>(ctx->count), capacity);
    };
    if (!PostToGeneral(*env_, index, __LINE__, [context] { HandleCompactVersion(context); })) {
      // Never started: forget it, so that the next request starts it.
      index->CompactVersionCancel(options.start_version, options.end_version);
      callback(common::Error(error::kErrorKvShutdown), -1);
      return;
    }
  } else {
    TLOG_INFO(slot_logger,
              "region compact version already exist.first_version:{}, last_version={}, region={}, status={}, "
              "compact={}",
              options.start_version, options.end_version, get_region_sn(), status, first);
  }
  callback(common::Error(), status == kCompactFinished ? 1 : 0);
}

void HandleCompactVersion(const std::shared_ptr<CompactRegionVersionContext>& context) {
  TOLM_ASSERT(context);
  TLOG_INFO(slot_logger, "start handle compact version.region={}, first_version={}, last_version={}",
            context->region_sn, context->start_version, context->end_version);
  int32_t count = 0;
  RegionIndex* index = context->core ? context->core->index.get() : nullptr;
  common::Error err = index != nullptr
                          ? index->CompactVersionCommit(context->start_version, context->end_version, &count)
                          : common::Error(error::kErrorSSRegionClosed);
  if (err.ok()) {
    TLOG_INFO(slot_logger, "end compact version success, start_version={},end_version={},region={},count={}",
              context->start_version, context->end_version, context->region_sn, count);
    context->count = count;
  } else {
    TLOG_ERROR(slot_logger, "end compact version error, start_version={}, end_version={}, region={}, error={}",
               context->start_version, context->end_version, context->region_sn, err);
  }
  if (context->callback) context->callback(err);
}

}  // namespace zelbo::tolm::kv::qn::region
