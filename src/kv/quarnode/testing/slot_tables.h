// Fills a real SlotService's tables without opening slots: slots with a slot
// database and a balancer assignment on a chosen worker, regions in a
// worker's map, and the runners of its closing steps.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "kv/quarnode/metaindex/slot_status.h"
#include "kv/quarnode/slot/slot_service.h"

namespace zelbo::tolm::kv::qn::test {

class SlotTables {
 public:
  // A slot in the table in `state`, with a new SlotDB unless one is given.
  // `worker` set: the balancer assigns the slot to that I/O worker (and some
  // writer), recorded in the slot; empty: the balancer does not know it.
  static std::shared_ptr<Slot> AddSlot(SlotService& service, int32_t slot_sn, std::optional<size_t> worker,
                                       SlotStatus_State state = SlotStatus_State_READY,
                                       std::shared_ptr<SlotDB> db = nullptr);
  // Drops the slot from the table and the balancer.
  static void RemoveSlot(SlotService& service, int32_t slot_sn);
  // The region in `worker`'s map, and in the slot's region set when the slot
  // is in the table.
  static void AddRegion(SlotService& service, int32_t slot_sn, int64_t region_sn,
                        std::shared_ptr<region::Region> region, size_t worker);
  // What the meta service's state report calls.
  static void Report(SlotService& service, int32_t slot_sn, SlotStatus_State state);
  // Where closing runs its slot-writer step (0: queued) and its fallback
  // (false: refused), and how long the plain CloseAllSlots waits.
  static void SetRunners(SlotService& service, std::function<int(size_t, std::function<void()>)> post_writer,
                         std::function<bool(std::function<void()>)> post_general,
                         std::chrono::nanoseconds close_all_wait = SlotService::kCloseAllWait);
  // Both closing steps run at once on the caller's thread.
  static void SetInlineRunners(SlotService& service) {
    SetRunners(
        service,
        [](size_t, std::function<void()> fn) {
          fn();
          return 0;
        },
        [](std::function<void()> fn) {
          fn();
          return true;
        });
  }
  // Stores the view version as it is (a negative value included).
  static void SetViewVersion(SlotService& service, int64_t version) { service.view_version_.store(version); }
  static size_t SubMapCount(const SlotService& service) { return service.sub_maps_.size(); }
  // What closing a slot calls to drop its regions' GC records.
  static void DropGcInfo(SlotService& service, const std::vector<int64_t>& regions) {
    if (service.drop_gc_info_) service.drop_gc_info_(regions);
  }
  // What an opening calls to read the slot's stored GC records.
  static void LoadGcInfo(SlotService& service, int32_t slot_sn) {
    if (service.load_gc_info_) service.load_gc_info_(slot_sn);
  }
  static MetaService* meta_service(const SlotService& service) { return service.meta_service_; }
};

}  // namespace zelbo::tolm::kv::qn::test
