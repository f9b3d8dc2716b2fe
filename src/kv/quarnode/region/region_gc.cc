// What the garbage collector asks of a region: its idle-GC trigger, the GC
// server's bitmap and the GC check record written once every older write
// has completed.
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/executor/executor.h"
#include "kv/quarnode/region/normal_gc.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/region/region_index.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::region {

namespace {

// Answers the GC manager exactly once. A launch dropped unrun (its drained
// in-flight entry removed, or the region's GC state gone) answers "closed"
// when its last holder lets go, so the manager never waits forever.
class GcLaunchAnswer {
 public:
  explicit GcLaunchAnswer(std::function<void(int32_t)> callback) : callback_(std::move(callback)) {}
  GcLaunchAnswer(const GcLaunchAnswer&) = delete;
  GcLaunchAnswer& operator=(const GcLaunchAnswer&) = delete;
  ~GcLaunchAnswer() { Answer(-error::kErrorSSRegionClosed); }

  void Answer(int32_t code) {
    if (answered_.exchange(true)) return;
    if (callback_) callback_(code);
  }

 private:
  std::function<void(int32_t)> callback_;
  std::atomic<bool> answered_{false};
};

// The general executor the region's index was made with; null before it
// has one.
common::Executor* GeneralExecutor(const Region& region) {
  const RegionIndex* index = region.region_index();
  return index != nullptr ? index->threads().general : nullptr;
}

}  // namespace

void Region::GetCheckInfo(std::function<void(int32_t, const slotdbpb::CheckPoint&, int64_t)> callback) {
  std::weak_ptr<Region> weak = weak_from_this();
  auto job = [weak, callback]() {
    slotdbpb::CheckPoint checkpoint;
    std::shared_ptr<Region> self = weak.lock();
    RegionIndex* index = self ? self->region_index() : nullptr;
    if (index == nullptr) {
      // The console must not wait for a region that is gone.
      callback(-error::kErrorSSRegionClosed, checkpoint, 0);
      return;
    }
    common::Error err = index->LoadCheckPoint(&checkpoint);
    if (!err.ok()) {
      TLOG_ERROR(slot_logger, "get check info, read checkpoint error.region_sn={}, err={}", self->get_region_sn(), err);
      callback(err.Code(), slotdbpb::CheckPoint(), 0);
      return;
    }
    int64_t version = 0;
    err = index->LoadCheckPointVersion(&version);
    if (!err.ok()) {
      TLOG_ERROR(slot_logger, "get check info, load check version error.region_sn={}, err={}", self->get_region_sn(),
                 err);
    }
    callback(err.Code(), checkpoint, version);
  };
  common::Executor* executor = GeneralExecutor(*this);
  if (executor == nullptr || !executor->DoExecute(__FILE__, __LINE__, std::move(job))) {
    // Refused at shutdown: answer here rather than never.
    callback(-error::kErrorSSRegionClosed, slotdbpb::CheckPoint(), 0);
  }
}

bool Region::IsIdleGcNeedRun() {
  // A region marked deleted has no GC state left.
  if (!normal_gc_) return false;
  return normal_gc_->JudgeIdleGc(capacity_withoutsnap_);
}

void Region::SetBitmapFromIndex(const std::string& index) {
  if (!normal_gc_) {
    TLOG_INFO(slot_logger, "normal gc pointer is nullptr.");
    return;
  }
  normal_gc_->SetBitmapFromIndex(index);
  TLOG_INFO(slot_logger, "set bitmap according to index from gc");
}

void Region::GetGcIOCount(uint64_t* count, bool* use_bitmap) {
  if (state() != kStateReady) return;
  if (std::shared_ptr<gc::NormalGc> gc = std::atomic_load(&normal_gc_)) gc->GetGcIOCount(count, use_bitmap);
}

bool Region::GetBitmapInitStatus() const {
  std::shared_ptr<gc::NormalGc> gc = std::atomic_load(&normal_gc_);
  return !gc || gc->GetBitmapInitStatus();
}

bool Region::GcGarbage(uint64_t* blocks) const {
  std::shared_ptr<gc::NormalGc> gc = std::atomic_load(&normal_gc_);
  *blocks = gc ? gc->pending_garbage() : 0;
  return gc && gc->garbage_known();
}

uint64_t Region::TakeGcGarbage() {
  std::shared_ptr<gc::NormalGc> gc = std::atomic_load(&normal_gc_);
  return gc ? gc->TakePendingGarbage() : 0;
}

void Region::GiveGcGarbageBack(uint64_t blocks) {
  if (std::shared_ptr<gc::NormalGc> gc = std::atomic_load(&normal_gc_)) gc->GivePendingGarbageBack(blocks);
}

void Region::WriteGcCheckInfo(int32_t slot_sn, int64_t region_sn, int64_t version, int64_t master_version,
                              const std::vector<uint64_t>& chunk_ids, int32_t job_level,
                              std::function<void(int32_t)> callback) {
  const int current = state();
  if (current != kStateReady) {
    const int32_t code = current == kStateClosed ? -error::kErrorSSRegionClosed : -error::kErrorSSRegionNotReady;
    if (callback) callback(code);
    return;
  }
  // The record stores the raise: past a running rollback's new version it
  // would fail the job whenever a restart runs it again.
  const RegionIndex* rollback_index = region_index();
  if (rollback_index != nullptr &&
      rollback_index->RollbackRefusesStoredVersion(std::max({core_->version, master_version, version + 1}))) {
    TLOG_WARN(slot_logger, "region={}: gc check of version={} (master version={}) refused, rollback to new version={}",
              region_sn, version, master_version, rollback_index->rollback_meta().new_version);
    if (callback) callback(-error::kErrorSSRollbackInProgress);
    return;
  }
  // The recovery sets the version it recovers to when it lands, under the
  // raise: writes at or below the GC's version would be taken again.
  if (recoveries_running_ > 0) {
    TLOG_WARN(slot_logger, "region={}: gc check of version={} refused, version recovery running", region_sn, version);
    if (callback) callback(-error::kErrorSSRegionUpdatingVersion);
    return;
  }
  // The master's version: writers learn it there.
  UpdateVersion(master_version);
  // Every write admitted from now on is above the GC's version.
  UpdateVersion(version + 1);
  // The record stores the raised version: the job goes on only once a
  // reopened region would refuse what is below it.
  const int64_t raised = core_->version;
  auto answer = std::make_shared<GcLaunchAnswer>(std::move(callback));
  // Runs on this region's worker, from its own write completion or right
  // here, so the region exists whenever it runs.
  auto launch = [this, slot_sn, region_sn, version, chunk_ids, job_level, raised, answer] {
    RegionIndex* index = region_index();
    if (index == nullptr) {
      answer->Answer(-error::kErrorSSRegionNotReady);
      return;
    }
    index->WriteGcCheckInfo(slot_sn, region_sn, version, chunk_ids, job_level, raised,
                            [answer](int32_t code) { answer->Answer(code); });
  };
  if (normal_gc_) {
    normal_gc_->CheckInflightIoLazyLaunchGC(version, std::move(launch));
  } else {
    launch();
  }
}

bool Region::RefuseGcIndexChange(const char* what, size_t count, int64_t job_recoveries,
                                 const std::function<void(const common::Error&)>& done) {
  const int64_t started = recoveries_started_.load();
  if (recoveries_running_ > 0 || (job_recoveries != kNoRecoveryCount && job_recoveries != started)) {
    TLOG_WARN(slot_logger,
              "region={}: gc {} of {} entries refused, version recovery running or run since the job started "
              "(recoveries: job={}, region={})",
              get_region_sn(), what, count, job_recoveries, started);
    done(common::Error(error::kErrorSSRegionUpdatingVersion));
    return true;
  }
  if (region_index() == nullptr) {
    done(common::Error(error::kErrorSSRegionNotReady));
    return true;
  }
  return false;
}

void Region::ModifyDataIndex(std::vector<object::IndexRelocation> relocations, int64_t job_recoveries,
                             std::function<void(const common::Error&)> done) {
  if (RefuseGcIndexChange("index move", relocations.size(), job_recoveries, done)) return;
  region_index()->ModifyDataIndex(std::move(relocations), std::move(done));
}

void Region::DeleteDataIndex(std::multimap<uint32_t, int64_t> entries, int64_t job_recoveries,
                             std::function<void(const common::Error&)> done) {
  if (RefuseGcIndexChange("index drop", entries.size(), job_recoveries, done)) return;
  std::shared_ptr<std::atomic<int>> in_flight = gc_drops_in_flight_;
  ++*in_flight;
  region_index()->DeleteDataIndex(std::move(entries), [in_flight, done = std::move(done)](const common::Error& err) {
    --*in_flight;
    done(err);
  });
}

}  // namespace zelbo::tolm::kv::qn::region
