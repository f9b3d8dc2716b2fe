/*
 * Tracks one region's GC as two messages under one mutex, cur_info_ for the running job and
 * last_info_ for the last one that succeeded. A job starts with SetCurInfo, which hands out a
 * mark, is fed by the UpdateCurInfo calls, and ends in SetLastInfo(FinishJob) or, with no finish,
 * in EndCutShort. A successful finish moves cur_info_ into last_info_ and may post the region's
 * new capacities through env_. The stored record and the region size are fetched lazily, on first
 * need.
 */
#include "kv/quarnode/gc/gc_info.h"

#include <utility>

#include "common/mutex.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::gc {

namespace {
// Turns a valid-data count into bytes; being 64-bit, it keeps the product out of int32 range
// limits.
constexpr int64_t kBlockBytes = 4096;
}  // namespace

// Until the first SetCurInfo the current information carries just the ids and the queueing status,
// so a reader sees queueing even when no job was submitted.
GcInfo::GcInfo(int32_t pool_id, int32_t slot_sn, int64_t region_sn, std::shared_ptr<GcDB> db, GcInfoEnv env)
    : pool_id_(pool_id), slot_sn_(slot_sn), region_sn_(region_sn), gc_db_(std::move(db)), env_(std::move(env)) {
  cur_info_.set_slot_sn(slot_sn_);
  cur_info_.set_region_sn(region_sn_);
  cur_info_.set_gc_status(slotserverpb::GcInfo::kStatusQueueing);
}

void GcInfo::SetLastInfo(const slotserverpb::GcInfo& info) {
  common::MutexLock g(mutex_);
  TLOG_DEBUG(gc_logger, "pool={} ,slot={}, region={}", pool_id_, slot_sn_, region_sn_);
  // Marks the record as loaded, so LoadLastInfo will not read the database over the value given
  // here.
  last_info_loaded_ = true;
  last_info_ = info;
}

// Swapped under mutex_ because the record reads and writes use gc_db_ under the same lock. Last
// information that is already loaded stays; it is not read again from the new database.
void GcInfo::SetDb(std::shared_ptr<GcDB> db) {
  common::MutexLock g(mutex_);
  TLOG_DEBUG(gc_logger, "pool={} ,slot={}, region={}", pool_id_, slot_sn_, region_sn_);
  gc_db_ = std::move(db);
}

void GcInfo::SetSlotSn(int32_t slot_sn) {
  common::MutexLock g(mutex_);
  TLOG_DEBUG(gc_logger, "pool={}, slot={}, set slot={}, region={}", pool_id_, slot_sn_, slot_sn, region_sn_);
  slot_sn_ = slot_sn;
  // Kept in step with slot_sn_: a finish copies cur_info_ and posts the capacities under the slot
  // found in that copy. last_info_ keeps the slot it was recorded with.
  cur_info_.set_slot_sn(slot_sn);
}

uint64_t GcInfo::SetCurInfo(const gcservicepb::SubmitGcInfo& info, std::string host, slotserverpb::GcLevel level) {
  common::MutexLock g(mutex_);
  TLOG_DEBUG(gc_logger, "pool={} ,slot={}, region={}", pool_id_, slot_sn_, region_sn_);
  cur_info_.set_gc_status(slotserverpb::GcInfo::kStatusQueueing);
  cur_info_.set_error_code(0);
  // The ids are filled in again for each job because a successful finish clears the whole message.
  cur_info_.set_slot_sn(slot_sn_);
  cur_info_.set_region_sn(region_sn_);
  cur_info_.set_valid_data_num(info.valid_data_num());
  cur_info_.set_valid_data_num_withoutsnap(info.valid_data_num_withoutsnap());
  cur_info_.set_chunk_num_before_gc(info.chunk_num_before_gc());
  cur_info_.set_chunk_num_after_gc(info.chunk_num_after_gc());
  cur_info_.set_plan_move_data_num(info.plan_move_data_num());
  cur_info_.set_plan_remove_chunk_num(info.plan_remove_chunk_num());
  cur_info_.set_plan_alloc_chunk_num(info.plan_alloc_chunk_num());
  cur_info_.set_level(level);
  cur_info_.set_host(std::move(host));
  // Incremented before it is returned, so the first job gets 1 and 0 never names a job.
  return ++cur_mark_;
}

void GcInfo::EndCutShort(uint64_t mark, const common::Error& error) {
  common::MutexLock g(mutex_);
  // Example: job 1 is replaced by job 2, then the stream of job 1 ends; mark 1 no longer equals
  // cur_mark_ 2, so job 2 is left alone. A status that is already an error also stays, which keeps
  // the code and message recorded first.
  if (mark == 0 || mark != cur_mark_ || cur_info_.gc_status() == slotserverpb::GcInfo::kStatusError) return;
  TLOG_WARN(gc_logger, "region={}: its gc job ended with no finish: {}", region_sn_, error);
  cur_info_.set_gc_status(slotserverpb::GcInfo::kStatusError);
  cur_info_.set_error_code(error.Code());
  cur_info_.set_error_message(error.Message());
}

// Reads the stored record at most once per entry. The flag is set before the read and whatever its
// result, so a failed read is not tried again.
void GcInfo::LoadLastInfo() {
  if (last_info_loaded_) return;
  last_info_loaded_ = true;
  // Absent or unreadable: the entry keeps what the read left, for its life.
  (void)gc_db_->ReadGcInfo(region_sn_, &last_info_);
  TLOG_DEBUG(gc_logger, "region={}", region_sn_);
}

void GcInfo::GetCurInfo(slotserverpb::GcInfo* info) {
  common::MutexLock g(mutex_);
  TLOG_DEBUG(gc_logger, "pool={} ,slot={}, region={}", pool_id_, slot_sn_, region_sn_);
  *info = cur_info_;
  LoadLastInfo();
}

// The moved counts are stored before the status is looked at, so a report with an unknown status
// still updates them and leaves the previous status in place.
void GcInfo::UpdateCurInfoLocked(int32_t moved_to_hot, int32_t moved_to_warm, int32_t moved_to_cold,
                                 gcservicepb::JobStatusReport_Status status) {
  TLOG_DEBUG(gc_logger, "pool={}, slot={}, region={}, status={}", pool_id_, slot_sn_, region_sn_,
             static_cast<int>(status));
  cur_info_.set_moved_data_num2hot(moved_to_hot);
  cur_info_.set_moved_data_num2warm(moved_to_warm);
  cur_info_.set_moved_data_num2cold(moved_to_cold);
  switch (status) {
    case gcservicepb::JobStatusReport::kStatusQueueing:  // the server has started it
    case gcservicepb::JobStatusReport::kStatusScanning:
      cur_info_.set_gc_status(slotserverpb::GcInfo::kStatusScanning);
      break;
    case gcservicepb::JobStatusReport::kStatusReplaying:
      cur_info_.set_gc_status(slotserverpb::GcInfo::kStatusReplaying);
      break;
    case gcservicepb::JobStatusReport::kStatusDone:
      cur_info_.set_gc_status(slotserverpb::GcInfo::kStatusDone);
      break;
    case gcservicepb::JobStatusReport::kStatusError:
      cur_info_.set_gc_status(slotserverpb::GcInfo::kStatusError);
      break;
    default:
      TLOG_ERROR(gc_logger, "gc task is unknown status={}", static_cast<int>(status));
      break;
  }
}

void GcInfo::UpdateCurInfo(int32_t moved_to_hot, int32_t moved_to_warm, int32_t moved_to_cold,
                           gcservicepb::JobStatusReport_Status status) {
  common::MutexLock g(mutex_);
  UpdateCurInfoLocked(moved_to_hot, moved_to_warm, moved_to_cold, status);
}

void GcInfo::UpdateCurInfoWithMilestone(int32_t moved_to_hot, int32_t moved_to_warm, int32_t moved_to_cold,
                                        gcservicepb::JobStatusReport_Status status, int64_t join_queue_time,
                                        int64_t start_time, int64_t start_loading_chunk_time,
                                        int64_t start_loading_index_time, int64_t start_scanning_time,
                                        int64_t start_replaying_time) {
  // Called before the lock below is taken, because UpdateCurInfo locks mutex_ itself.
  UpdateCurInfo(moved_to_hot, moved_to_warm, moved_to_cold, status);
  common::MutexLock g(mutex_);
  cur_info_.set_gc_join_queue_time(join_queue_time);
  cur_info_.set_gc_start_time(start_time);
  cur_info_.set_gc_start_loading_chunk_time(start_loading_chunk_time);
  cur_info_.set_gc_start_loading_index_time(start_loading_index_time);
  cur_info_.set_gc_start_scanning_time(start_scanning_time);
  cur_info_.set_gc_start_replaying_time(start_replaying_time);
}

// Settles the finished job in memory; the FinishJob overload then writes last_info_ to the
// database. On an error last_info_ is untouched and the failure shows in cur_info_. Without the
// load first, an entry that had not yet read its record would have an empty message written over
// the stored one.
void GcInfo::SetLastInfo(const common::Error& error) {
  // A failed job then stores again the record that was there.
  LoadLastInfo();
  if (!error.ok()) {
    cur_info_.set_gc_status(slotserverpb::GcInfo::kStatusError);
    cur_info_.set_error_code(error.Code());
    cur_info_.set_error_message(error.Message());
    return;
  }
  // From here on the job's values are read from last_info_, since cur_info_ is emptied for the
  // next job.
  last_info_ = cur_info_;
  cur_info_.Clear();
  // Widened first: chunk counts near the int32 limits must not wrap.
  const int64_t freed =
      static_cast<int64_t>(last_info_.chunk_num_before_gc()) - static_cast<int64_t>(last_info_.chunk_num_after_gc());
  // With 10 chunks before and 7 after, 3 were freed and the capacities are posted; 10 and 10, or
  // 10 and 12, free none, so the job ends as not needed and posts nothing.
  if (freed <= 0) {
    last_info_.set_gc_status(slotserverpb::GcInfo::kStatusNotNeedGc);
    return;
  }
  const int64_t valid = last_info_.valid_data_num();
  const int64_t valid_without_snap = last_info_.valid_data_num_withoutsnap();
  if (valid < 0 || valid_without_snap < 0) {
    // A negative count would become a huge capacity.
    TLOG_ERROR(gc_logger, "region={} negative valid count={} withoutsnap={}: capacity left as it is", region_sn_, valid,
               valid_without_snap);
  } else {
    // Either callback may be empty, and calling an empty std::function throws. For 100 valid
    // blocks the posted value is 100 * 4096 = 409600 bytes.
    if (env_.set_capacity) {
      env_.set_capacity(last_info_.slot_sn(), last_info_.region_sn(), static_cast<uint64_t>(valid * kBlockBytes));
    }
    if (env_.set_capacity_without_snap) {
      env_.set_capacity_without_snap(last_info_.slot_sn(), last_info_.region_sn(),
                                     static_cast<uint64_t>(valid_without_snap * kBlockBytes));
    }
  }
  // Reached for negative counts too: the job itself succeeded, just its capacities were not
  // posted.
  last_info_.set_gc_status(slotserverpb::GcInfo::kStatusDone);
}

void GcInfo::SetLastInfo(const gcservicepb::FinishJob& job) {
  common::MutexLock g(mutex_);
  TLOG_DEBUG(gc_logger, "pool={} ,slot={}, region={}", pool_id_, slot_sn_, region_sn_);
  // Set before the call below so that the end time travels with cur_info_ into last_info_ on
  // success, or stays beside the error on failure.
  cur_info_.set_gc_end_time(job.gc_end_time());
  // A job without a header reads as error code 0, the protobuf default, and so counts as a
  // success.
  SetLastInfo(common::Error(job.header().error_code()));
  int rc = gc_db_->WriteGcInfo(region_sn_, last_info_);
  // A failed write is logged and not returned; the entry goes on answering with the new last
  // information from memory.
  if (rc != 0) TLOG_ERROR(gc_logger, "write last gc info failed: region={} rc={}", region_sn_, rc);
}

void GcInfo::GetInfo(slotserverpb::GcInfo* last_info, slotserverpb::GcInfo* cur_info, int64_t* region_size,
                     int32_t pool_id, int32_t slot_sn, int64_t region_sn) {
  common::MutexLock g(mutex_);
  TLOG_DEBUG(gc_logger, "pool={} ,slot={}, region={}", pool_id_, slot_sn_, region_sn_);
  // The pool and slot of a request are informational: the entry answers for
  // its own region.
  if (pool_id != pool_id_ || slot_sn != slot_sn_ || region_sn != region_sn_) {
    TLOG_WARN(gc_logger, "gc info asked for pool={} slot={} region={}, entry has pool={} slot={} region={}", pool_id,
              slot_sn, region_sn, pool_id_, slot_sn_, region_sn_);
  }
  LoadLastInfo();
  // Just a successful lookup is cached. After a failure the caller gets region_size_ as it stands,
  // 0, and the next call asks again. The lookup uses the entry's own ids, and an empty callback is
  // treated as a failed one.
  if (!region_size_loaded_) {
    int64_t bytes = 0;
    int rc = env_.region_size ? env_.region_size(region_sn_, slot_sn_, &bytes) : -error::kErrorKvInvalidParameters;
    if (rc == 0) {
      region_size_ = bytes;
      region_size_loaded_ = true;
    } else {
      common::Error err(rc);
      TLOG_ERROR(gc_logger, "get region={} failed: err={}", region_sn_, err.Message());
    }
  }
  *region_size = region_size_;
  *last_info = last_info_;
  *cur_info = cur_info_;
}

}  // namespace zelbo::tolm::kv::qn::gc
