// RegionIndex checkpoint: the region's log chunks, the last chunk, the apply
// LSN across the write-cache layers, and the check info written after a
// flush.
#include <mutex>
#include <utility>

#include "common/executor/executor.h"
#include "common/mutex.h"
#include "kv/quarnode/region/region_env.h"
#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::region {

namespace {

// Holds a check-info callback across the flush and the write. The flush
// drops its waiters when the index goes away; a callback never taken is then
// answered "region closed" when the last holder lets go.
class CheckInfoAnswer {
 public:
  explicit CheckInfoAnswer(RegionIndex::CheckInfoDone done) : done_(std::move(done)) {}
  CheckInfoAnswer(const CheckInfoAnswer&) = delete;
  CheckInfoAnswer& operator=(const CheckInfoAnswer&) = delete;
  ~CheckInfoAnswer() {
    if (done_) done_(common::Error(error::kErrorSSRegionClosed));
  }
  RegionIndex::CheckInfoDone Take() { return std::exchange(done_, nullptr); }

 private:
  RegionIndex::CheckInfoDone done_;
};

}  // namespace

common::Error RegionIndex::ReadChunkList(std::vector<uint64_t>* chunks, uint64_t* checkpoint_chunk) {
  int64_t sequence = 0;
  common::Error err = backend_->ReadChunkList(chunks, &sequence);
  if (!err.ok()) return err;
  if (checkpoint_chunk != nullptr) {
    slotdbpb::CheckPoint stored;
    err = backend_->ReadCheckPoint(&stored);
    if (!err.ok()) return err;
    *checkpoint_chunk = stored.chunk_id();
  }
  return common::Error();
}

common::Error RegionIndex::GetLastChunk(uint64_t* last_chunk) {
  if (data_index_cache_ && data_index_cache_->chunk_id != 0) {
    *last_chunk = data_index_cache_->chunk_id;
    return common::Error();
  }
  for (const Point& point : immutable_index_) {
    TOLM_ASSERT(point);
    if (point->chunk_id != 0) {
      *last_chunk = point->chunk_id;
      return common::Error();
    }
  }
  slotdbpb::CheckPoint checkpoint;
  common::Error err = LoadCheckPoint(&checkpoint);
  if (err.ok()) *last_chunk = checkpoint.chunk_id();
  return err;
}

common::Error RegionIndex::WriteLastChunk(uint64_t last_chunk) {
  TOLM_ASSERT(last_chunk > 0);
  slotdbpb::CheckPoint checkpoint;
  common::Error err = LoadCheckPoint(&checkpoint);
  if (!err.ok()) return err;
  checkpoint.set_chunk_id(last_chunk);
  err = backend_->WriteCheckPoint(checkpoint);
  if (!err.ok()) return err;
  common::MutexLock l(checkpoint_lock_);
  if (!has_checkpoint_) {
    checkpoint_ = checkpoint;
    has_checkpoint_ = true;
  } else if (checkpoint_.lsn() == checkpoint.lsn()) {
    checkpoint_.set_chunk_id(last_chunk);
  }
  return common::Error();
}

int64_t RegionIndex::GetApplyLsn() {
  if (data_index_cache_ && data_index_cache_->max_lsn > 0) return data_index_cache_->max_lsn;
  for (const Point& point : immutable_index_) {
    TOLM_ASSERT(point);
    if (point->max_lsn > 0) return point->max_lsn;
  }
  slotdbpb::CheckPoint checkpoint;
  return LoadCheckPoint(&checkpoint).ok() ? checkpoint.lsn() : 0;
}

void RegionIndex::WriteCheckInfo(const slotdbpb::CheckPoint& checkpoint, int64_t version, CheckInfoDone done) {
  auto answer = std::make_shared<CheckInfoAnswer>(std::move(done));
  std::weak_ptr<RegionIndex> weak = weak_from_this();
  Flush(__FILE__, __LINE__,
        [answer, weak, checkpoint, version, backend = backend_, worker_key = io_worker_, region_sn = region_sn_,
         executor = threads_.general](common::Error flushed) {
          if (!flushed.ok()) {
            // The checkpoint would cover index entries that never reached
            // the database: a replay from it would lose them.
            TLOG_ERROR(slot_logger, "region={} check info not written: flush failed: {}", region_sn, flushed);
            if (CheckInfoDone d = answer->Take()) d(flushed);
            return;
          }
          auto write = [answer, weak, checkpoint, version, backend, worker_key, region_sn] {
            common::Error err = backend->WriteCheckInfo(checkpoint, version);
            if (!err.ok()) {
              TLOG_ERROR(slot_logger, "region={} write check info failed: {}", region_sn, err);
              if (CheckInfoDone d = answer->Take()) d(err);
              return;
            }
            auto merge = [answer, weak, checkpoint, version] {
              if (std::shared_ptr<RegionIndex> self = weak.lock()) {
                self->StoreCheckPoint(version, checkpoint.chunk_id(), checkpoint.lsn());
              }
              if (CheckInfoDone d = answer->Take()) d(common::Error());
            };
            scheduler::Scheduler* s = region::WorkerScheduler();
            if (s == nullptr || !s->Schedule(worker_key, __FILE__, __LINE__, merge)) {
              // The database holds the check info; only the cache merge is
              // lost with the worker.
              if (CheckInfoDone d = answer->Take()) d(common::Error());
            }
          };
          if (executor == nullptr || !executor->DoExecute(__FILE__, __LINE__, std::move(write))) {
            if (CheckInfoDone d = answer->Take()) d(common::Error(error::kErrorKvShutdown));
          }
        });
}

}  // namespace zelbo::tolm::kv::qn::region
