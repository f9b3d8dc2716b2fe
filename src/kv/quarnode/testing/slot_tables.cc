/*
 * Writes straight into the tables of a SlotService, so tests can start from a given state without
 * opening slots. AddSlot fills the slot table and, if a worker is wanted, steers the balancer to
 * it; AddRegion then ties regions to that slot and to a worker's map. The service must be open
 * before a worker is asked for or a region is added, as the assertions require.
 */
#include "kv/quarnode/testing/slot_tables.h"

#include <utility>
#include <vector>

#include "kv/quarnode/slot/slot_db.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::test {

std::shared_ptr<Slot> SlotTables::AddSlot(SlotService& service, int32_t slot_sn, std::optional<size_t> worker,
                                          SlotStatus_State state, std::shared_ptr<SlotDB> db) {
  auto slot = std::make_shared<Slot>(slot_sn, db ? std::move(db) : std::make_shared<SlotDB>());
  slot->state.store(state);
  if (worker) {
    TOLM_ASSERT(service.balancer_);  // Open first
    // The balancer places a slot on the least loaded worker: fill the others
    // with stand-in slots (negative sns) until it picks the wanted one.
    Balancer& b = *service.balancer_;
    std::vector<int32_t> fillers;
    uint64_t got = 0;
    uint64_t writer = 0;
    b.AddSlot(slot_sn, &got, &writer);
    // The wanted index wraps at the number of sub maps: with 2 of them, worker 5 means worker 1.
    // If the first try lands on 0, the slot is taken out, filler -1000 takes up room there, and
    // the next try can land on 1.
    while (got != *worker % service.sub_maps_.size()) {
      b.RemoveSlot(slot_sn);
      const int32_t filler = -1000 - static_cast<int32_t>(fillers.size());
      b.AddSlot(filler, nullptr, nullptr);
      fillers.push_back(filler);
      b.AddSlot(slot_sn, &got, &writer);
    }
    // The fillers go only after the slot has its place, so they leave no load behind for later
    // placements.
    for (int32_t f : fillers) b.RemoveSlot(f);
    slot->SetWorkers(static_cast<size_t>(got), static_cast<size_t>(writer));
  }
  service.slots_.emplace(slot_sn, slot);
  return slot;
}

void SlotTables::RemoveSlot(SlotService& service, int32_t slot_sn) {
  // There may be no balancer yet, as AddSlot without a worker does not need one.
  if (service.balancer_) service.balancer_->RemoveSlot(slot_sn);
  service.slots_.erase(slot_sn);
}

void SlotTables::AddRegion(SlotService& service, int32_t slot_sn, int64_t region_sn,
                           std::shared_ptr<region::Region> region, size_t worker) {
  std::shared_ptr<Slot> slot;
  if (service.GetSlot(slot_sn, &slot) == 0) slot->regions.emplace(region_sn);
  SlotService::SubMap* map = service.GetIoWorkerSubMap(worker);
  TOLM_ASSERT(map);
  // The callback ignores whether the entry is new, so adding a region_sn again replaces the region
  // in the map.
  map->regions.upsert(region_sn, [&region](auto& entry, bool) { entry.second = std::move(region); });
}

void SlotTables::Report(SlotService& service, int32_t slot_sn, SlotStatus_State state) {
  service.OnSlotState(slot_sn, state);
}

void SlotTables::SetRunners(SlotService& service, std::function<int(size_t, std::function<void()>)> post_writer,
                            std::function<bool(std::function<void()>)> post_general,
                            std::chrono::nanoseconds close_all_wait) {
  // Each call replaces all three settings, so leaving out close_all_wait brings back the default
  // wait. No lock is taken here: set the runners before any closing starts.
  service.runners_.post_writer = std::move(post_writer);
  service.runners_.post_general = std::move(post_general);
  service.runners_.close_all_wait = close_all_wait;
}

}  // namespace zelbo::tolm::kv::qn::test
