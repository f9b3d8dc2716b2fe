// Region loading within a slot's opening or completion.
#include <fmt/format.h>

#include <memory>
#include <utility>
#include <vector>

#include "common/error.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/slot/sequential_slot_jobs.h"
#include "kv/quarnode/slot/slot_service.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn {

namespace {

const char* NullCallback(const std::function<void(common::Error)>& complete) {
  return complete ? "" : ", callback=null";
}

// A close that overtook the loading: it took the slot out of the table or
// is taking it out. Regions handed out now would stay in the worker's map
// after the close had emptied it.
bool LoadingOvertaken(const SlotService& service, const std::shared_ptr<Slot>& slot) {
  const SlotStatus_State state = slot->state.load();
  if (state == SlotStatus_State_CLOSING || state == SlotStatus_State_DOWN) return true;
  std::shared_ptr<Slot> held;
  return service.GetSlot(slot->slot_sn, &held) != 0 || held != slot;
}

// The region's open ended, on its worker.
std::function<void(common::Error)> OpenEnded(int64_t region_sn, int32_t slot_sn,
                                             const std::function<void(common::Error)>& complete) {
  return [region_sn, slot_sn, complete](common::Error err) {
    if (!err.ok()) {
      TLOG_ERROR(slot_logger, "open region={}, slot={}: callback err={}", region_sn, slot_sn, err);
    } else {
      TLOG_INFO(slot_logger, "open region={}, slot={}: callback success", region_sn, slot_sn);
    }
    if (complete) complete(std::move(err));
  };
}

}  // namespace

void SlotService::OpenSlotRegionClosure::Finish(int code) {
  if (done_) done_(common::Error(code));
}

namespace {

// Hands out regions from `pending` while a load place is free: `start`
// starts one with its completion. Both log records follow.
template <class Pending, class SnOf, class Start>
void HandOut(SequentialSlotJobs& jobs, const std::shared_ptr<SequentialSlotJobs>& shared_jobs,
             const std::shared_ptr<SlotService::OpenSlotRegionClosure>& closure, Pending& pending, SnOf sn_of,
             Start start) {
  const int32_t slot_sn = closure->slot_->slot_sn;
  std::vector<int64_t> started;
  while (!pending.empty()) {
    if (!jobs.TryInc()) break;
    auto item = std::move(pending.front());
    pending.pop_front();
    started.push_back(sn_of(item));
    // May run at once, inside start.
    start(item, [shared_jobs, closure](common::Error err) {
      shared_jobs->Dec();
      // A region whose chunks were lost stays in the map, answering the
      // loss: the slot's other regions, and new ones, serve.
      closure->Done(err.Is(error::kErrorSSChunkLost) ? 0 : err.Code());
    });
  }
  TLOG_INFO(slot_logger, "slot={} start to open {} regions: [{}].", slot_sn, started.size(), fmt::join(started, ", "));
  if (!pending.empty()) {
    TLOG_INFO(slot_logger, "slot={} concurrency: {}, try {} regions later.", slot_sn, jobs.Concurrency(),
              pending.size());
  }
}

// Counts every region not handed out as failed: the slot closes under the
// loading.
template <class Pending>
void Abandon(const std::shared_ptr<SlotService::OpenSlotRegionClosure>& closure, Pending& pending) {
  TLOG_WARN(slot_logger, "slot={} closing, {} regions not opened.", closure->slot_->slot_sn, pending.size());
  while (!pending.empty()) {
    pending.pop_front();
    closure->Done(-error::kErrorSSSlotClosing);
  }
}

}  // namespace

void SlotService::OpenSlotRegions(const std::shared_ptr<OpenSlotRegionClosure>& closure) {
  if (LoadingOvertaken(*this, closure->slot_)) return Abandon(closure, closure->pending_metas_);
  const std::shared_ptr<Slot> slot = closure->slot_;
  const bool full_open = closure->full_open_;
  HandOut(
      *slot_jobs_, slot_jobs_, closure, closure->pending_metas_,
      [](const slotdbpb::RegionMeta& meta) { return meta.region_sn(); },
      [this, &slot, full_open](const slotdbpb::RegionMeta& meta, std::function<void(common::Error)> done) {
        OpenRegion(meta, slot, full_open, done);
      });
}

void SlotService::CompleteOpenSlotRegions(const std::shared_ptr<OpenSlotRegionClosure>& closure,
                                          const std::shared_ptr<std::deque<int64_t>>& regions) {
  if (LoadingOvertaken(*this, closure->slot_)) return Abandon(closure, *regions);
  const int32_t slot_sn = closure->slot_->slot_sn;
  const size_t worker = closure->slot_->io_worker();
  HandOut(
      *slot_jobs_, slot_jobs_, closure, *regions, [](int64_t sn) { return sn; },
      [this, slot_sn, worker](int64_t region_sn, std::function<void(common::Error)> done) {
        CompleteOpenRegion(region_sn, slot_sn, worker, done);
      });
}

void SlotService::OpenRegion(const slotdbpb::RegionMeta& meta, const std::shared_ptr<Slot>& slot, bool full_open,
                             const std::function<void(common::Error)>& complete) {
  const int32_t slot_sn = meta.slot_sn();
  const int64_t region_sn = meta.region_sn();
  // A stored meta naming another slot would put a region of that slot into
  // this slot's map.
  if (slot_sn < 1 || region_sn < 1 || !slot || slot->slot_sn != slot_sn) {
    TLOG_ERROR(slot_logger, "open region={}, slot={}: invalid parameters{}", region_sn, slot_sn,
               NullCallback(complete));
    if (complete) complete(common::Error(error::kErrorKvInvalidParameters));
    return;
  }
  SubMap* map = GetIoWorkerSubMap(slot->io_worker());
  TOLM_ASSERT(map);
  std::shared_ptr<region::Region> region;
  map->regions.find(region_sn, [&region](const auto& entry) { region = entry.second; });
  if (region && region->get_slot_sn() != slot_sn) {
    // Another slot on this worker holds the sn: its region is not this one's
    // to open, reuse or replace.
    TLOG_ERROR(slot_logger, "open region={}, slot={}: the sn is held by slot={}", region_sn, slot_sn,
               region->get_slot_sn());
    if (complete) complete(common::Error(error::kErrorSSRegionAlreadyOpen));
    return;
  }
  if (region) {
    const int state = region->state();
    if (state == region::Region::kStateReady) {
      TLOG_WARN(slot_logger, "open region={}, slot={}: region ready yet, region_size={}", region_sn, slot_sn,
                region->get_region_size());
      TOLM_ASSERT(region->get_slot_sn() == slot_sn);
      if (complete) complete(common::Error(error::kErrorSSRegionAlreadyOpen));
      return;
    }
    if (state == region::Region::kStateDeleting || region->IsMetaDeleted()) {
      TLOG_INFO(slot_logger, "open region={}, slot={}: deleted.", region_sn, slot_sn);
      if (complete) complete(common::Error::NoError());
      return;
    }
    if (state != region::Region::kStatePartial) {
      TLOG_WARN(slot_logger, "open region={}, slot={}: region in loading, region_size={}", region_sn, slot_sn,
                region->get_region_size());
      if (complete) complete(common::Error(error::kErrorSSRegionNotReady));
      return;
    }
    // The mapped object is the one that serves: a fresh one would replay
    // the same log beside it and never be reached.
  } else {
    region = std::make_shared<region::Region>(region_sn, slot_sn);
    region->set_worker_key(slot->io_worker());
    region->set_writer_index(static_cast<int64_t>(slot->writer()));
    region->set_slot_counters(slot->counters);
    (void)region->InitMeta(meta);  // a new object is never ready
    map->regions.emplace(region_sn, region);
  }
  region::Region::OpenOptions options;
  options.full_load = full_open;
  region->Open(options, OpenEnded(region_sn, slot_sn, complete));
}

void SlotService::CompleteOpenRegion(int64_t region_sn, int32_t slot_sn, size_t worker,
                                     const std::function<void(common::Error)>& complete) {
  TLOG_DEBUG(slot_logger, "region={}, slot={}", region_sn, slot_sn);
  if (region_sn < 1 || slot_sn < 1) {
    TLOG_ERROR(slot_logger, "open region={}, slot={} complete: invalid parameters{}", region_sn, slot_sn,
               NullCallback(complete));
    if (complete) complete(common::Error(error::kErrorKvInvalidParameters));
    return;
  }
  const SubMap* map = GetIoWorkerSubMap(worker);
  std::shared_ptr<region::Region> region;
  if (map != nullptr) map->regions.find(region_sn, [&region](const auto& entry) { region = entry.second; });
  if (!region || region->get_slot_sn() != slot_sn) {
    TLOG_ERROR(slot_logger, "open region={}, slot={} complete: region not found", region_sn, slot_sn);
    if (complete) complete(common::Error(error::kErrorSSRegionNotFound));
    return;
  }
  const int state = region->state();
  if (state == region::Region::kStateDeleting || region->IsMetaDeleted()) {
    TLOG_INFO(slot_logger, "open region={}, slot={} complete: deleted.", region_sn, slot_sn);
    if (complete) complete(common::Error::NoError());
    return;
  }
  if (state == region::Region::kStateReady) {
    TLOG_WARN(slot_logger, "open region={}, slot={} complete: ready yet.", region_sn, slot_sn);
    if (complete) complete(common::Error(error::kErrorSSRegionAlreadyOpen));
    return;
  }
  if (region->ChunksLost()) {
    TLOG_WARN(slot_logger, "open region={}, slot={} complete: its chunks are lost.", region_sn, slot_sn);
    if (complete) complete(common::Error(error::kErrorSSChunkLost));
    return;
  }
  if (state != region::Region::kStatePartial) {
    TLOG_ERROR(slot_logger, "open region={}, slot={} complete: not open first.", region_sn, slot_sn);
    if (complete) complete(common::Error(error::kErrorSSRegionNotReady));
    return;
  }
  region::Region::OpenOptions options;
  options.full_load = true;
  region->Open(options, OpenEnded(region_sn, slot_sn, complete));
}

}  // namespace zelbo::tolm::kv::qn
