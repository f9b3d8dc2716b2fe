/*
 * Adds up the bytes of the chunks held by a set of regions of one slot. SlotRegionChunkUsage moves
 * the work to the general executor, where one RegionChnunkUsage per region reads three chunk lists
 * and queries each chunk's length on the slot's I/O worker. Answers are counted under each
 * object's mutex_; the last one, or the first error, calls the done callback, which is cleared so
 * that it runs at most once. Both types must be owned by a shared_ptr, through which queued steps
 * keep them alive.
 */
#include "kv/quarnode/slot/region_chunk_usage.h"

#include <utility>

#include "common/executor/executor.h"
#include "common/mutex.h"
#include "kv/communal/chunk/chunk_client.h"
#include "kv/communal/region_chunk/region_chunk.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/slot/slot_db.h"
#include "kv/quarnode/slot/slot_service.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::region {

RegionChnunkUsage::RegionChnunkUsage(int64_t region_sn, int32_t slot_sn, int32_t io_worker,
                                     const std::shared_ptr<SlotDB>& slot_db, const Done& done)
    : region_sn_(region_sn), slot_sn_(slot_sn), io_worker_(io_worker), slot_db_(slot_db), done_(done) {}

bool RegionChnunkUsage::Issue(const common::Error& read, const std::vector<uint64_t>& ids) {
  if (!read.ok()) {
    TLOG_ERROR(slot_logger, "region chunk usage: read chunk list error, slot={}, region={}, err={}", slot_sn_,
               region_sn_, read);
    Finish(read.Code());
    return false;
  }
  // Changed without mutex_: other threads read expected_ only after committed_ is set under the
  // lock, and no list is issued after that.
  expected_ += ids.size();
  for (uint64_t id : ids) QueryChunk(id);
  return true;
}

bool RegionChnunkUsage::Run() {
  // Throws bad_weak_ptr when no shared_ptr holds this object.
  std::shared_ptr<RegionChnunkUsage> self = shared_from_this();
  std::vector<uint64_t> ids;
  int64_t max_seq = 0;
  if (!Issue(slot_db_->ReadChunkList(region_sn_, 0, &ids, &max_seq), ids)) return false;
  ids.clear();
  if (!Issue(slot_db_->ReadGCChunkList(region_sn_, &ids), ids)) return false;
  ids.clear();
  if (!Issue(slot_db_->ReadLastGCChunkList(region_sn_, &ids), ids)) return false;
  // Before this, matching counts prove nothing: with lists of 2, 1 and 0 ids, both answers to the
  // first may arrive before the second is read, and answered_ 2 would equal expected_ 2 with one
  // query still to come.
  SetCommitted();
  return true;
}

void RegionChnunkUsage::QueryChunk(uint64_t chunk_id) {
  auto step = [self = shared_from_this(), chunk_id] {
    // The client is thread-local, so it is fetched inside the step, on the worker that uses it.
    std::shared_ptr<communal::chunk::ChunkClient> client = communal::chunk::GetTlsClient();
    if (!client) {
      self->Finish(-error::kErrorKvShutdown);
      return;
    }
    const int rc = client->QueryChunk(chunk_id, [self](int code, const store::cc::ChunkInfo& info) {
      if (code == 0) {
        self->Comeback(info.length);
      } else if (communal::regionchunk::IsChunkNotFound(code)) {
        // A chunk that is gone adds no bytes but must still count as answered, or the region would
        // never finish.
        self->Comeback(0);
      } else {
        self->Finish(code);
      }
    });
    if (rc != 0) self->Finish(rc);
  };
  scheduler::Scheduler* s = region::WorkerScheduler();
  if (s == nullptr || !s->Schedule(static_cast<size_t>(io_worker_), __FILE__, __LINE__, std::move(step))) {
    Finish(-error::kErrorKvShutdown);
  }
}

void RegionChnunkUsage::Comeback(uint64_t bytes) {
  common::MutexLock l(mutex_);
  total_ += bytes;
  ++answered_;
  // committed_ is tested first, so that expected_ is not read while Issue may still add to it.
  if (!committed_ || answered_ < expected_) return;
  l.unlock();
  Finish(0);
}

// Finishes the region itself when the answers all came before the commit, or when the three lists
// were empty and no answer will ever come.
void RegionChnunkUsage::SetCommitted() {
  common::MutexLock l(mutex_);
  committed_ = true;
  if (answered_ < expected_) return;
  l.unlock();
  Finish(0);
}

// After an error, late answers are still counted, but done_ is empty by then and nothing is
// reported twice. The callback runs with mutex_ held; a region's callback takes the slot object's
// mutex_ inside it, so the locks nest in that order.
void RegionChnunkUsage::Finish(int code) {
  common::MutexLock l(mutex_);
  if (!done_) return;
  Done done = std::move(done_);
  done_ = nullptr;
  done(code, total_);
}

SlotRegionChunkUsage::SlotRegionChunkUsage(const SlotService* slots, int32_t slot_sn,
                                           const std::set<int64_t>& region_sns, const Done& done)
    : slots_(slots), slot_sn_(slot_sn), region_sns_(region_sns), done_(done) {}

void SlotRegionChunkUsage::Run() {
  std::shared_ptr<SlotRegionChunkUsage> self = shared_from_this();
  // With no regions no callback would ever arrive, so the empty result is reported at once.
  if (region_sns_.empty()) return Finish(0);
  std::shared_ptr<Slot> slot;
  size_t worker = 0;
  if (int rc = slots_->GetSlot(slot_sn_, &slot); rc != 0) return Finish(rc);
  if (!slots_->GetSlotIoWorker(slot_sn_, &worker)) return Finish(-error::kErrorSSSlotNotFound);
  auto job = [self, worker, db = slot->db] {
    for (int64_t region_sn : self->region_sns_) {
      auto usage = std::make_shared<RegionChnunkUsage>(region_sn, self->slot_sn_, static_cast<int32_t>(worker), db,
                                                       [self, region_sn](int code, uint64_t bytes) {
                                                         if (code != 0) {
                                                           self->Finish(code);
                                                         } else {
                                                           self->ComeBackOne(region_sn, bytes);
                                                         }
                                                       });
      // Run has already passed the failed read to the callback, which ended the whole request, so
      // the remaining regions are not queried.
      if (!usage->Run()) break;
    }
  };
  common::Executor* executor = slots_->threads().general;
  if (executor == nullptr || !executor->DoExecute(__FILE__, __LINE__, std::move(job))) {
    Finish(-error::kErrorKvShutdown);
  }
}

void SlotRegionChunkUsage::ComeBackOne(int64_t region_sn, uint64_t bytes) {
  common::MutexLock l(mutex_);
  usage_[region_sn] = bytes;
  // Each region succeeds at most once under its own key, so the map's size counts finished
  // regions: of three, the third entry completes the request.
  if (usage_.size() < region_sns_.size()) return;
  l.unlock();
  Finish(0);
}

void SlotRegionChunkUsage::Finish(int code) {
  common::MutexLock l(mutex_);
  if (!done_) return;
  Done done = std::move(done_);
  done_ = nullptr;
  done(code, usage_);
}

}  // namespace zelbo::tolm::kv::qn::region
