// RegionIndex: whole-version work (counts, diffs, recovery, compaction, the
// cached capacity computation), the rollback status, the cache hooks that
// flush first, version listings, LBA counts and GC check records.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>
#include <mutex>
#include <utility>

#include "common/block_size.h"
#include "common/executor/executor.h"
#include "common/mutex.h"
#include "common/text.h"
#include "kv/quarnode/log_limits.h"
#include "kv/quarnode/region/region_env.h"
#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/region/util.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::region {

using common::Escaped;

namespace {

// Posts to the region's worker; at shutdown the closure may be dropped.
void PostVersionStep(uint64_t key, int line, std::function<void()>&& closure) {
  // A missing worker or a refused Schedule leaves just a warning behind. The closure is not run
  // and the caller gets no result, so the state that the step was to change stays as it was.
  scheduler::Scheduler* s = region::WorkerScheduler();
  if (s == nullptr || !s->Schedule(key, __FILE__, line, std::move(closure))) {
    TLOG_LIMIT(slot_logger, warning, 1, 1, "region index: worker={} refused a version step", key);
  }
}

// False means that the job was not taken, and a null executor counts as a refusal. The caller then
// has to settle whatever the job was meant to settle, because nothing is retried here.
bool PostTo(common::Executor* executor, int line, std::function<void()>&& fn) {
  return executor != nullptr && executor->DoExecute(__FILE__, line, std::move(fn));
}

std::string SetText(const std::set<int64_t>& values) { return util::VersionsText(values, ", "); }

// {3: 10, 5: 20}; past the first few entries "..." and the count, for a
// caller may ask hundreds of versions.
std::string MapText(const std::map<int64_t, int64_t>& values) {
  // Bounds the length of a log line. A map of 10 versions prints its 8 lowest keys, then ", ..."
  // and " (10)" after the brace; a map of 8 prints in full without a count.
  constexpr size_t kShown = 8;
  std::string out = "{";
  size_t n = 0;
  for (const auto& [k, v] : values) {
    // Tested before the entry is appended, so the ellipsis appears only when a ninth entry really
    // exists.
    if (n == kShown) {
      out += ", ...";
      break;
    }
    if (n++ > 0) out += ", ";
    out += std::to_string(k) + ": " + std::to_string(v);
  }
  out += "}";
  if (values.size() > kShown) out += " (" + std::to_string(values.size()) + ")";
  return out;
}

}  // namespace

// ------------------------------------------------------------- printers

std::ostream& operator<<(std::ostream& os, const RollbackVersionMeta& meta) {
  // The status goes out as its number, so a log line has to be read against the enum;
  // kProcessing_Rollback shows as 2.
  return os << "{processing=" << (meta.processing ? 1 : 0) << ", rollback_version=" << meta.rollback_version
            << ", new_version=" << meta.new_version << ", status=" << static_cast<int>(meta.status) << "}";
}

std::ostream& operator<<(std::ostream& os, const VersionCapacityComputerOptions& options) {
  // The address is the one free text in these options. Escaping turns a newline into \x0a, so one
  // request cannot spread over several log lines.
  return os << "{clone=" << (options.clone ? 1 : 0) << ", remote_slot_addr=" << Escaped(options.remote_slot_addr)
            << ", versions=" << SetText(options.versions) << ",clone_slot_sn=" << options.clone_slot_sn
            << ",clone_region_sn=" << options.clone_region_sn << ",clone_version=" << options.clone_version << "}";
}

VersionRollbackHelper::VersionRollbackHelper(int64_t region, int64_t rollback, int64_t target, int32_t batch,
                                             int64_t interval_ms)
    : region_sn(region),
      rollback_version(rollback),
      new_version(target),
      batch_size(batch),
      write_interval_ms(interval_ms) {
  // Every stamp starts at the same instant, so a helper printed before its job runs shows 0 for
  // each cost rather than a difference against an unset value.
  const int64_t now = NowMs();
  create_ms = start_ms = read_end_ms = split_end_ms = write_end_ms = update_cache_end_ms = finish_ms = now;
}

// A steady clock, so the stamps are good for differences within this process and do not jump with
// the system time. They cannot be read as a time of day.
int64_t VersionRollbackHelper::NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::ostream& operator<<(std::ostream& os, const VersionRollbackHelper& h) {
  // Each phase cost is the distance between two neighbouring stamps, so the stamps must be set in
  // phase order. The total starts at start_ms and leaves out the queueing: with phases of 2, 3, 4,
  // 5 and a last 6 ms it is 20, however long the job waited.
  return os << "{region_sn=" << h.region_sn << ", rollback_version=" << h.rollback_version
            << ", new_version=" << h.new_version
            << ", push_rollback_task_to_thread_time=0, thread_queuing_cost(ms)=" << h.start_ms - h.create_ms
            << ", read_cost(ms)=" << h.read_end_ms - h.start_ms << ", split_cost(ms)=" << h.split_end_ms - h.read_end_ms
            << ", write_cost(ms)=" << h.write_end_ms - h.split_end_ms
            << ", update_cache_cost(ms)=" << h.update_cache_end_ms - h.write_end_ms
            << ", total_cost(ms)=" << h.finish_ms - h.start_ms << ", rollback_block_num=" << h.block_count
            << ", write_rollback_data_batch_num_per=" << h.batch_size
            << ", write_rollback_data_interval=" << h.write_interval_ms << ", write_batchs_index=" << h.batch_index
            << ", all_write_batchs_num_=" << h.batch_count << "}";
}

// ------------------------------------------------------ version counts

common::Error RegionIndex::RecoveryVersion(int64_t recovery_version, int64_t* recovery_lba_num,
                                           int64_t* valid_version) {
  // The backend call runs before checkpoint_lock_ is taken, so the lock is not held across it. On
  // an error the stored checkpoint version is left as it was.
  common::Error err = backend_->RecoveryVersion(recovery_version, recovery_lba_num, valid_version);
  if (!err.ok()) {
    TLOG_ERROR(slot_logger, "RecoveryVersion recovery data version err, region={} recovery_version={}, err={}",
               region_sn_, recovery_version, err);
    return err;
  }
  TLOG_INFO(slot_logger,
            "RecoveryVersion recovery data version success, region={} recovery_version={} valid_version={}, "
            "recovery_lba_num={}",
            region_sn_, recovery_version, *valid_version, *recovery_lba_num);
  // Taken for the assignment and released on return. With a checkpoint version of 9 and a valid
  // version of 4, later readers get 4.
  common::MutexLock l(checkpoint_lock_);
  // The recovered version rules, also when it is lower.
  checkpoint_version_ = *valid_version;
  return err;
}

common::Error RegionIndex::ComputerVersionRangeValidLba(int64_t start_version, int64_t end_version, int64_t* lba_num) {
  common::Error err = backend_->ComputerVersionRangeValidLba(start_version, end_version, lba_num);
  if (!err.ok()) {
    TLOG_ERROR(slot_logger, "computer region range valid lba err: region={}, start_version={},end_version={}, err={}",
               region_sn_, start_version, end_version, err);
    return err;
  }
  TLOG_INFO(slot_logger,
            "computer region range valid lba success: region={}, start_version={},end_version={}, lba_num={}",
            region_sn_, start_version, end_version, *lba_num);
  return err;
}

// The map is handed through to the backend and is printed as the backend left it, on success and
// on failure alike. MapText keeps the line short when many versions are asked for.
common::Error RegionIndex::ComputerVersionRangeValidLba(std::map<int64_t, int64_t>* version_counts, int64_t* lba_num) {
  common::Error err = backend_->ComputerVersionRangeValidLba(version_counts, lba_num);
  if (!err.ok()) {
    TLOG_ERROR(slot_logger, "computer region range valid lba err: region={}, versions={}, err={}", region_sn_,
               MapText(*version_counts), err);
    return err;
  }
  TLOG_INFO(slot_logger, "computer region range valid lba success: region={}, versions={}, current_lba={}", region_sn_,
            MapText(*version_counts), *lba_num);
  return err;
}

// Passes the backend's error straight back and logs nothing, unlike the range counts above.
common::Error RegionIndex::ComputerTotalLba(int64_t* lba_num) { return backend_->ComputerTotalLba(lba_num); }

common::Error RegionIndex::DiffVersion(int64_t source_version, int64_t target_version, uint32_t lba, uint32_t count,
                                       std::set<uint32_t>* lbas) {
  return backend_->DiffRegionVersion(source_version, target_version, lba, count, lbas);
}

// ------------------------------------------------------------ compaction

common::Error RegionIndex::CompactVersionPrepare(int64_t first_version, int64_t last_version,
                                                 CompactVersionStatus* status, bool* new_task) {
  // Registers a range so that one caller gets to compact it. A new range sets *new_task and leaves
  // *status alone; a known one sets *status and leaves *new_task alone. The caller must therefore
  // initialise both before the call.
  bool found = false;
  CompactVersionStatus current = kCompactProcessing;
  {
    common::MutexLock l(compact_lock_);
    // Lookup and insert are one step under the lock, so of two callers racing on (2, 4) exactly
    // one sees inserted. The key is the exact pair: (2, 5) is another entry even though it
    // overlaps (2, 4).
    auto [it, inserted] = compact_versions_.try_emplace({first_version, last_version}, kCompactProcessing);
    found = !inserted;
    current = it->second;
  }
  // Logged outside the spin lock.
  if (found) {
    *status = current;
    TLOG_INFO(slot_logger, "region compact version exist. region={}, first_version={},last_version={},status={}",
              region_sn_, first_version, last_version, current);
  } else {
    *new_task = true;
    TLOG_INFO(slot_logger,
              "write region compact version success. region={}, first_version={},last_version:{},status:processing",
              region_sn_, first_version, last_version);
  }
  return common::Error();
}

common::Error RegionIndex::CompactVersionCommit(int64_t first_version, int64_t last_version, int32_t* count) {
  // Runs without compact_lock_, so Prepare calls are not blocked during the compaction; they find
  // the entry still in processing. No check is made that the range was prepared.
  common::Error err = backend_->RegionCompactVersion(first_version, last_version, count);
  TLOG_INFO(slot_logger, "compact region version. region={}, first_version={},last_version={},err={}", region_sn_,
            first_version, last_version, err);
  {
    common::MutexLock l(compact_lock_);
    // A finished entry stays, and later Prepare calls are answered from it without new work. A
    // failed one is erased, so the next Prepare reports a new task instead of a compaction that
    // nobody is running.
    if (err.ok()) {
      // The subscript also inserts, so a commit without a prior Prepare is recorded as finished
      // too.
      compact_versions_[{first_version, last_version}] = kCompactFinished;
    } else {
      compact_versions_.erase({first_version, last_version});
    }
  }
  if (err.ok()) {
    TLOG_INFO(slot_logger, "write compact region version finish result. reigon={}, first_version={},last_version={}",
              region_sn_, first_version, last_version);
  } else {
    TLOG_ERROR(slot_logger,
               "region version compact error, erase it, will be retry next call. region={}, "
               "first_version={},last_version={},err={}",
               region_sn_, first_version, last_version, err);
  }
  return err;
}

// Removes the entry whatever its status, a finished one included, so the next Prepare for this
// range reports a new task. An unknown range is a no-op.
void RegionIndex::CompactVersionCancel(int64_t first_version, int64_t last_version) {
  common::MutexLock l(compact_lock_);
  compact_versions_.erase({first_version, last_version});
}

// -------------------------------------------------------------- capacity

common::Error RegionIndex::ReadVersionCapacity(const VersionCapacityComputerOptions& options,
                                               slotserverpb::CapacityStatus* status, int64_t* capacity) {
  // capacity_versions_ names the set that capacity_status_ belongs to. While {3, 5} is being
  // computed, {3, 5} gets that status and {3, 7} is told processing; both see the last finished
  // capacity. No lock is taken, so calls must be serialized with whatever else touches these
  // fields.
  if (capacity_computing_) {
    if (capacity_versions_ == options.versions) {
      *status = capacity_status_;
    } else {
      // One computation at a time; the request is not queued.
      TLOG_LIMIT(slot_logger, warning, kBurstLogLimit.interval_s, kBurstLogLimit.max,
                 "other version computer processing. other.versions={}, capacity={}, options={}",
                 SetText(capacity_versions_), capacity_, options);
      *status = slotserverpb::kProcessing_Capacity;
    }
    *capacity = capacity_;
    return common::Error();
  }
  // Idle and the same set: the cached answer is returned without a flush or a count, even if
  // entries were put since. On a fresh index the empty set matches the initial state, which gives
  // the init status and 0.
  if (capacity_versions_ == options.versions) {
    *status = capacity_status_;
    *capacity = capacity_;
    return common::Error();
  }
  TLOG_LIMIT(slot_logger, info, kBurstLogLimit.interval_s, kBurstLogLimit.max,
             "capacity not exists,create thread to computer capacity. region={}, versions={}", region_sn_,
             SetText(options.versions));
  // The computation is claimed before Flush is called, so a request or a callback that comes soon
  // after finds the state already set.
  capacity_computing_ = true;
  capacity_versions_ = options.versions;
  capacity_status_ = slotserverpb::kProcessing_Capacity;
  *status = slotserverpb::kProcessing_Capacity;
  *capacity = capacity_;  // the previous result until this one finishes
  // A weak reference, so a pending flush does not keep the region index alive.
  std::weak_ptr<RegionIndex> weak = weak_from_this();
  // The count is done from the database, so entries still held in memory have to be written first
  // or they would be missing from it.
  Flush(__FILE__, __LINE__, [weak, options, region = region_sn_](common::Error err) {
    std::shared_ptr<RegionIndex> self = weak.lock();
    if (!self) return;
    if (!err.ok()) {
      TLOG_ERROR(slot_logger, "computer region version capacity: region={}, flush point error, err={}", region, err);
      // Without the reset capacity_computing_ would stay true, and each later request would be
      // answered as processing with nothing running.
      self->PostCapacityReset();
      return;
    }
    // The job locks its own weak reference when it runs. Capturing self would keep the index alive
    // for as long as the job is queued.
    auto job = [weak, options] {
      if (std::shared_ptr<RegionIndex> index = weak.lock()) index->ComputerVersionCapacity(options);
    };
    if (!PostTo(self->threads_.capacity, __LINE__, std::move(job))) {
      TLOG_ERROR(slot_logger, "computer region version capacity: region={}, capacity executor refused the job", region);
      self->PostCapacityReset();
    }
  });
  return common::Error();
}

// -------------------------------------------------------------- rollback

common::Error RegionIndex::ReadRollbackVersion(int64_t rollback_version, int64_t new_version,
                                               slotserverpb::RollbackStatus* status) {
  // (0, 0) would match the idle pair and be answered "init" forever.
  if (rollback_version < 1 || new_version < 1) {
    TLOG_ERROR(slot_logger, "invalid rollback request. region={}, rollback_version={}, new_version={}", region_sn_,
               rollback_version, new_version);
    return common::Error(-EINVAL);
  }
  RollbackVersionMeta& meta = rollback_version_meta_;
  // The pair identifies a rollback. A client repeats its request with the same two versions to
  // poll for the status.
  const bool same = meta.rollback_version == rollback_version && meta.new_version == new_version;
  if (meta.processing) {
    if (same) {
      TLOG_LIMIT(slot_logger, info, kBurstLogLimit.interval_s, kBurstLogLimit.max,
                 "same rollback is running. region={}, options={}", region_sn_, meta);
      *status = meta.status;
      // Restored at the load and not started yet: the repeat starts it.
      if (rollback_restored_) {
        // Cleared before the start, so a further repeat or ResumeRollback does not start a second
        // job for the same pair.
        rollback_restored_ = false;
        StartRollbackJob(rollback_version, new_version);
      }
      return common::Error();
    }
    TLOG_ERROR(slot_logger, "others rollback is running. region={}, options={}, rollback_version={}, new_version={}",
               region_sn_, meta, rollback_version, new_version);
    // Just one rollback runs at a time. *status is not written on this path; the error code is the
    // whole answer.
    return common::Error(error::kErrorSSRollbackInProgress);
  }
  if (same && meta.status == slotserverpb::kError_Rollback) {
    // Reported once; the next request with this pair starts the job again.
    TLOG_ERROR(slot_logger, "same rollback failed. region={}, options={}", region_sn_, meta);
    *status = meta.status;
    // Clears the pair after the status was copied out. The next request with these versions no
    // longer counts as the same one and falls through to a new start.
    meta = RollbackVersionMeta();
    return common::Error();
  }
  // Reached when the pair is kept but nothing is processing, which is how SetRollbackFinish leaves
  // it. After a finished rollback 3 -> 8, asking for (3, 8) again reports the result and does no
  // work.
  if (same) {
    TLOG_INFO(slot_logger, "same rollback finish. region={}, options={}", region_sn_, meta);
    *status = meta.status;
    return common::Error();
  }
  *status = slotserverpb::kProcessing_Rollback;
  // The rollback is recorded before StartRollbackJob, because without a gate the start runs inside
  // this very call and must find the state in place.
  meta.processing = true;
  meta.rollback_version = rollback_version;
  meta.new_version = new_version;
  meta.status = slotserverpb::kProcessing_Rollback;
  // No record of this pair has been confirmed yet, so WhenRollbackStored queues its callers until
  // RollbackStored reports back.
  rollback_stored_ = false;
  StartRollbackJob(rollback_version, new_version);
  return common::Error();
}

void RegionIndex::StartRollbackJob(int64_t rollback_version, int64_t new_version) {
  auto start = [weak = weak_from_this(), rollback_version, new_version] {
    if (std::shared_ptr<RegionIndex> self = weak.lock()) self->FlushForRollback(rollback_version, new_version);
  };
  // A gate, when set, receives the start and decides when it runs. The closure holds a weak
  // reference, so it does nothing if the index is gone by then.
  if (rollback_start_gate_) {
    rollback_start_gate_(std::move(start));
  } else {
    start();
  }
}

void RegionIndex::FlushForRollback(int64_t rollback_version, int64_t new_version) {
  std::weak_ptr<RegionIndex> weak = weak_from_this();
  // Entries still in memory are written before the rollback works on the stored data. The batch
  // size, interval and executor are captured now, so the callback does not need the index to be
  // alive to use them.
  Flush(__FILE__, __LINE__,
        [weak, region = region_sn_, rollback_version, new_version, batch = snapshot_batch_write_num_,
         interval = snapshot_write_interval_, snapshot = threads_.snapshot](common::Error err) {
          // Created once the flush has answered, so the queueing cost measures the wait for the
          // snapshot executor and not the flush.
          auto helper = std::make_shared<VersionRollbackHelper>(region, rollback_version, new_version,
                                                                static_cast<int32_t>(batch), interval);
          // A flush error travels into the job as well, so both the failure and the rollback
          // itself run on the snapshot executor.
          auto job = [weak, helper, err] {
            helper->start_ms = VersionRollbackHelper::NowMs();
            if (!err.ok()) {
              TLOG_ERROR(slot_logger, "rollback flush point error. helper={}, err={}", *helper, err);
              if (std::shared_ptr<RegionIndex> self = weak.lock()) self->FailRollback(helper);
              return;
            }
            TLOG_INFO(slot_logger, "rollback flush success. info={}", *helper);
            if (std::shared_ptr<RegionIndex> self = weak.lock()) self->RollbackVersion(helper);
          };
          // A refused job would leave the rollback marked as processing with nothing running, so
          // the failure is reported from here.
          if (!PostTo(snapshot, __LINE__, std::move(job))) {
            TLOG_ERROR(slot_logger, "rollback not started: snapshot executor refused it. helper={}", *helper);
            if (std::shared_ptr<RegionIndex> self = weak.lock()) self->FailRollback(helper);
          }
        });
}

common::Error RegionIndex::RestoreRollback() {
  qnslotdbpb::RollbackInfo stored;
  common::Error err = backend_->ReadRollbackInfo(&stored);
  // Not found (-1): no rollback ever ran on the region.
  if (err.Code() == -1) return common::Error();
  // Any other read error goes back to the caller, and the rollback state is left untouched.
  if (!err.ok()) return err;
  // An empty record reads as PROCESSING (0) with the pair (0, 0).
  if (stored.rollback_status() != qnslotdbpb::RollbackInfo::PROCESSING || stored.rollback_version() < 1 ||
      stored.new_version() < 1)
    return common::Error();
  TLOG_INFO(slot_logger, "region={}: rollback {} -> {} was cut short, it runs again once the slot serves", region_sn_,
            stored.rollback_version(), stored.new_version());
  RollbackVersionMeta& meta = rollback_version_meta_;
  // Rebuilds the state of an accepted request but starts nothing. The job is started later by
  // ResumeRollback or by a repeated request, whichever comes first.
  meta.processing = true;
  meta.rollback_version = stored.rollback_version();
  meta.new_version = stored.new_version();
  meta.status = slotserverpb::kProcessing_Rollback;
  rollback_restored_ = true;
  // The record was just read from the database, so callers of WhenRollbackStored are answered at
  // once.
  rollback_stored_ = true;
  return common::Error();
}

// The callback gets true when no rollback is running or its record is already stored, and may then
// run inside this call. Otherwise it waits for RollbackStored, or gets false from the destructor.
void RegionIndex::WhenRollbackStored(std::function<void(bool)> done) {
  if (!rollback_version_meta_.processing || rollback_stored_) {
    done(true);
    return;
  }
  rollback_store_waiters_.push_back(std::move(done));
}

void RegionIndex::RollbackStored(int64_t rollback_version, int64_t new_version, bool stored) {
  const RollbackVersionMeta& meta = rollback_version_meta_;
  // The pair is compared so that a late answer for an earlier rollback does not mark the current
  // one as stored.
  if (stored && meta.processing && meta.rollback_version == rollback_version && meta.new_version == new_version)
    rollback_stored_ = true;
  std::vector<std::function<void(bool)>> waiters;
  // The list is swapped out first because a callback may call WhenRollbackStored again. That would
  // grow the vector during the loop; now the new waiter is kept for the next answer.
  waiters.swap(rollback_store_waiters_);
  for (auto& done : waiters) done(stored);
}

void RegionIndex::ResumeRollback() {
  std::weak_ptr<RegionIndex> weak = weak_from_this();
  PostVersionStep(io_worker_, __LINE__, [weak] {
    std::shared_ptr<RegionIndex> self = weak.lock();
    // Checked on the worker, not when posting: a repeated request may have started the restored
    // rollback in the meantime and cleared the flag.
    if (!self || !self->rollback_restored_) return;
    self->rollback_restored_ = false;
    const RollbackVersionMeta& meta = self->rollback_version_meta_;
    if (!meta.processing) return;
    TLOG_INFO(slot_logger, "region={}: the rollback cut short starts again, options={}", self->region_sn_, meta);
    self->StartRollbackJob(meta.rollback_version, meta.new_version);
  });
}

void RegionIndex::SetRollbackFinish() {
  std::weak_ptr<RegionIndex> weak = weak_from_this();
  // Posted to the region's worker instead of changing the fields here, so the update runs in turn
  // with the other steps of that worker.
  PostVersionStep(io_worker_, __LINE__, [weak] {
    std::shared_ptr<RegionIndex> self = weak.lock();
    if (!self) return;
    // The pair stays: the same request is answered "finished".
    self->rollback_version_meta_.processing = false;
    self->rollback_version_meta_.status = slotserverpb::kFinish_Rollback;
  });
}

void RegionIndex::ResetRollbackVariables() {
  std::weak_ptr<RegionIndex> weak = weak_from_this();
  PostVersionStep(io_worker_, __LINE__, [weak] {
    std::shared_ptr<RegionIndex> self = weak.lock();
    if (!self) return;
    // Logged before the reset, while the pair and status of the failed run are still there.
    TLOG_INFO(slot_logger, "reset rollback status. region={}, options={}", self->region_sn_,
              self->rollback_version_meta_);
    // The same request starts the rollback again.
    self->rollback_version_meta_ = RollbackVersionMeta();
  });
}

// ----------------------------------------------------------- cache hooks

void RegionIndex::DelCache(const std::multimap<uint32_t, int64_t>& entries,
                           std::function<void(common::Error)> callback) {
  // Nothing to delete: the callback runs inside this call and no flush is made.
  if (entries.empty()) {
    callback(common::Error());
    return;
  }
  std::weak_ptr<RegionIndex> weak = weak_from_this();
  // The entries are copied into the closure because the flush may answer after the caller's map is
  // gone. They are invalidated only after a successful flush; on an error the cache keeps them.
  Flush(__FILE__, __LINE__, [weak, region = region_sn_, entries, callback = std::move(callback)](common::Error err) {
    if (err.ok()) {
      if (std::shared_ptr<RegionIndex> self = weak.lock()) self->InvalidateCache(entries);
    } else {
      TLOG_ERROR(slot_logger, "delete region cache, flush error. region={}, err={}", region, err);
    }
    // Runs on both outcomes, and also when the index is gone by then, so the caller gets its
    // answer either way.
    callback(err);
  });
}

void RegionIndex::InvalidRegionCache(std::function<void(common::Error)> callback) {
  std::weak_ptr<RegionIndex> weak = weak_from_this();
  Flush(__FILE__, __LINE__, [weak, region = region_sn_, callback = std::move(callback)](common::Error err) {
    if (err.ok()) {
      if (std::shared_ptr<RegionIndex> self = weak.lock()) {
        // Two steps because one does not cover all cache kinds. The range from 0 to the largest
        // int64 takes in every version that is not negative.
        self->DeleteRegionCache();
        // The LRU kinds keep their entries on a region drop.
        self->InvalidRegionCacheThrough(0, std::numeric_limits<int64_t>::max());
      }
    } else {
      TLOG_ERROR(slot_logger, "invalid region cache, flush error. region={}, err={}", region, err);
    }
    callback(err);
  });
}

// ------------------------------------------------------------- listings

uint32_t RegionIndex::ListBufferVersion(uint32_t lba, std::vector<int64_t>* versions) const {
  const VersionFilter none;
  // The layer being filled comes first, then the sealed ones in queue order, which is newest
  // first, so the list runs from new to old. Versions are appended to what the caller already has,
  // and the return value counts just those added here.
  uint32_t added = ListBufferPointVersion(data_index_cache_, none, lba, versions);
  for (const Point& point : immutable_index_) {
    TOLM_ASSERT(point);
    added += ListBufferPointVersion(point, none, lba, versions);
  }
  return added;
}

common::Error RegionIndex::ListVersion(uint32_t lba, ListVersionFromDB* from_db) {
  TOLM_ASSERT(from_db);
  std::vector<int64_t> buffered;
  // The memory part is listed now and the database part when from_db is called. Versions put after
  // this call are therefore absent, and the closure uses a copy of backend_ without touching the
  // index, so it can run elsewhere.
  ListBufferVersion(lba, &buffered);
  *from_db = [lba, backend = backend_, buffered = std::move(buffered)](std::vector<int64_t>* versions) {
    TOLM_ASSERT(versions);
    // Copied, not moved, so that the closure gives the same buffered versions if it is called
    // again.
    versions->insert(versions->end(), buffered.begin(), buffered.end());
    const VersionFilter none;
    return backend->ListVersion(lba, none, versions);
  };
  return common::Error();
}

void RegionIndex::CountBufferLBAs(int64_t version, VersionLbas* version_lbas) const {
  TLOG_DEBUG(slot_logger, "version={}", version);
  // Takes in the versions up to the given one: for version 4, an entry at version 3 counts and one
  // at 5 does not.
  CountBufferPointLBAs(data_index_cache_, version, version_lbas);
  for (const Point& point : immutable_index_) CountBufferPointLBAs(point, version, version_lbas);
}

void RegionIndex::CountVersionLBAs(int64_t version, const CountDone& complete) const {
  TOLM_ASSERT(complete);
  // Shared because the layers are counted here and the database later adds to the same object on
  // another thread. The LBAs are kept in sets, so one found in both places counts once.
  auto version_lbas = std::make_shared<VersionLbas>();
  CountBufferLBAs(version, version_lbas.get());
  auto job = [backend = backend_, version, version_lbas, complete] {
    common::Error err = backend->CountLBAs(version, version_lbas.get());
    // Called after an error too, with whatever was gathered until then, so the receiver has to
    // look at err before using the counts.
    complete(*version_lbas, err);
  };
  if (!PostTo(threads_.general, __LINE__, std::move(job))) {
    TLOG_LIMIT(slot_logger, warning, 1, 1, "region={} general executor refused an LBA count", region_sn_);
  }
}

// ------------------------------------------------------- GC check records

void RegionIndex::WriteGcCheckInfo(int32_t slot_sn, int64_t region_sn, int64_t version,
                                   const std::vector<uint64_t>& chunk_ids, int32_t job_level, int64_t region_version,
                                   GcCheckContext::OnFlushNotify notify) {
  TLOG_INFO(slot_logger, "WriteGcCheckInfo slot={} region={} version={}.", slot_sn, region_sn, version);
  GcCheckContext context{slot_sn, region_sn, version, chunk_ids, job_level, region_version, std::move(notify)};
  if (!flush_stop_error_.ok()) {
    // No layer is written any more: waiting would be forever.
    std::vector<GcCheckContext> one;
    // Moved in with push_back; an initializer list would copy the context with its chunk ids.
    one.push_back(std::move(context));
    TLOG_WARN(slot_logger, "WriteGcCheckInfo region={} version={}: flushing stopped, err={}", region_sn, version,
              flush_stop_error_);
    AnswerGcChecks(std::move(one), flush_stop_error_.Code());
    return;
  }
  // The record travels with a layer, so one is created even when no entry is waiting to be
  // written.
  if (!data_index_cache_) data_index_cache_ = std::make_shared<BlockIndexPoint>();
  TOLM_ASSERT(data_index_cache_);
  data_index_cache_->gc_check_contexts.push_back(std::move(context));
  // Layers are written oldest first: the record lands after every entry
  // put before this call.
  SwitchMutable();
  // Called after the switch, since the flush works on the sealed layers and the record has just
  // joined them.
  StartFlushImmutable();
}

void RegionIndex::AnswerGcCheckRecords(int32_t code) {
  std::vector<GcCheckContext> contexts;
  // Takes the records out of a layer and clears its list, so a second call finds nothing and no
  // notify is answered twice.
  auto take = [&contexts](const Point& point) {
    if (!point) return;
    for (GcCheckContext& c : point->gc_check_contexts) contexts.push_back(std::move(c));
    point->gc_check_contexts.clear();
  };
  take(data_index_cache_);
  for (const Point& point : immutable_index_) take(point);
  if (contexts.empty()) return;
  // The count is logged before the contexts are moved away on the next step.
  TLOG_WARN(slot_logger, "region={} answers {} GC check records that are never written: err={}", region_sn_,
            contexts.size(), common::Error(code));
  AnswerGcChecks(std::move(contexts), code);
}

void RegionIndex::AnswerGcChecks(std::vector<GcCheckContext> contexts, int32_t code) const {
  if (contexts.empty()) return;
  // GC's continuation calls the master synchronously: never on the worker.
  std::function<void()> answer = [contexts = std::move(contexts), code] {
    for (const GcCheckContext& c : contexts) {
      // A record may come without a notify.
      if (c.callback) c.callback(code);
    }
  };
  if (PostTo(threads_.slot_flusher, __LINE__, std::move(answer))) return;
  // The flusher stops only when the server does: answered late beats never.
  TLOG_WARN(slot_logger, "slot flusher refused GC check answers: err={}; answered here", common::Error(code));
  answer();
}

RegionIndex::~RegionIndex() {
  // Nobody can write the remaining records after this point, so those waiting for them are told
  // that the region closed.
  AnswerGcCheckRecords(-error::kErrorSSRegionClosed);
  // These waiters run directly in the destructor and are told that the record was not stored. They
  // must not use the index.
  for (auto& done : rollback_store_waiters_) done(false);
}

}  // namespace zelbo::tolm::kv::qn::region
