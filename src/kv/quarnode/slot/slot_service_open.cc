// Slot opening, completion of a partial opening, and the slot view.
#include "common/error.h"
#include "kv/quarnode/slot/slot_service.h"

namespace zelbo::tolm::kv::qn {

// Not built yet: every opening is refused.
void SlotService::OpenSlot(int32_t /*slot_sn*/, bool /*full_open*/, ReportSlotStatusRetry callback) {
  if (callback) callback(common::Error(error::kErrorKvNotInitialized), SlotStatus_State_UNDEFINED, 0);
}

void SlotService::OpenSlot(int32_t slot_sn, bool /*full_open*/, std::function<void(common::Error)> callback) {
  OpenSlot(slot_sn, true, [callback = std::move(callback)](common::Error err, SlotStatus_State, int) {
    if (callback) callback(err);
  });
}

void SlotService::OpenSlotInternal(int32_t slot_sn, bool full_open, ReportSlotStatusRetry callback) {
  OpenSlot(slot_sn, full_open, std::move(callback));
}

void SlotService::CompleteOpenSlot(int32_t /*slot_sn*/, ReportSlotStatus callback) {
  if (callback) callback(common::Error(error::kErrorKvNotInitialized), SlotStatus_State_UNDEFINED);
}

std::vector<slotmasterpb::SlotStatus> SlotService::UpdateSlotView(const slotmasterpb::UpdateSlotView& /*view*/,
                                                                  const SlotViewCallback& /*callback*/) {
  return ListSlotStatus({});
}

}  // namespace zelbo::tolm::kv::qn
