// The GC progress entry of one region: the job in progress (current
// information) and the last finished job (last information), behind one
// mutex. The GC manager owns the entries; a job's GC client and stream
// handler share them while the job runs.
//
// Lock order: the GC manager's mutex, then mutex_, then the slot database's
// shared lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/error.h"
#include "common/mutex.h"
#include "gcservicerpc.pb.h"
#include "kv/quarnode/gc/gc_db.h"
#include "slotserverrpc.pb.h"

namespace zelbo::tolm::kv::qn::gc {

// What an entry needs of the slot service.
struct GcInfoEnv {
  // The region's size in bytes: 0 and *bytes, or a negative code.
  std::function<int(int64_t region_sn, int32_t slot_sn, int64_t* bytes)> region_size;
  // Post the region's valid capacity and its capacity without snapshots.
  std::function<void(int32_t slot_sn, int64_t region_sn, uint64_t bytes)> set_capacity;
  std::function<void(int32_t slot_sn, int64_t region_sn, uint64_t bytes)> set_capacity_without_snap;
};

class GcInfo {
 public:
  GcInfo(int32_t pool_id, int32_t slot_sn, int64_t region_sn, std::shared_ptr<GcDB> db, GcInfoEnv env);
  GcInfo(const GcInfo&) = delete;
  GcInfo& operator=(const GcInfo&) = delete;

  // A record loaded at slot open becomes the last information.
  void SetLastInfo(const slotserverpb::GcInfo& info);
  void SetDb(std::shared_ptr<GcDB> db);
  void SetSlotSn(int32_t slot_sn);
  // Starts the current information of a job; the job's mark, which the
  // next start changes.
  uint64_t SetCurInfo(const gcservicepb::SubmitGcInfo& info, std::string host, slotserverpb::GcLevel level);
  // A job whose stream ended with no finish: its current information reads
  // as failed, unless a later job (another `mark`) took it over.
  void EndCutShort(uint64_t mark, const common::Error& error);
  void GetCurInfo(slotserverpb::GcInfo* info);
  void UpdateCurInfo(int32_t moved_to_hot, int32_t moved_to_warm, int32_t moved_to_cold,
                     gcservicepb::JobStatusReport_Status status);
  void UpdateCurInfoWithMilestone(int32_t moved_to_hot, int32_t moved_to_warm, int32_t moved_to_cold,
                                  gcservicepb::JobStatusReport_Status status, int64_t join_queue_time,
                                  int64_t start_time, int64_t start_loading_chunk_time,
                                  int64_t start_loading_index_time, int64_t start_scanning_time,
                                  int64_t start_replaying_time);
  // The end of a job: moves the current information to the last one (on
  // success) and stores the last information.
  void SetLastInfo(const gcservicepb::FinishJob& job);
  // The last and current information and the region's size. The ids are the
  // caller's; the answer always comes from this entry.
  void GetInfo(slotserverpb::GcInfo* last_info, slotserverpb::GcInfo* cur_info, int64_t* region_size, int32_t pool_id,
               int32_t slot_sn, int64_t region_sn);

 private:
  // Caller holds mutex_.
  void SetLastInfo(const common::Error& error) EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void LoadLastInfo() EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void UpdateCurInfoLocked(int32_t moved_to_hot, int32_t moved_to_warm, int32_t moved_to_cold,
                           gcservicepb::JobStatusReport_Status status) EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  const int32_t pool_id_;
  int32_t slot_sn_ GUARDED_BY(mutex_);
  const int64_t region_sn_;
  std::shared_ptr<GcDB> gc_db_ GUARDED_BY(mutex_);
  const GcInfoEnv env_;
  common::Mutex mutex_;
  slotserverpb::GcInfo last_info_ GUARDED_BY(mutex_);
  slotserverpb::GcInfo cur_info_ GUARDED_BY(mutex_);
  uint64_t cur_mark_ GUARDED_BY(mutex_) = 0;
  bool last_info_loaded_ GUARDED_BY(mutex_) = false;
  bool region_size_loaded_ GUARDED_BY(mutex_) = false;
  int64_t region_size_ GUARDED_BY(mutex_) = 0;
};

}  // namespace zelbo::tolm::kv::qn::gc
