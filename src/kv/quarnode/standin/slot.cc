// Placeholder of the slot service's region creation and deletion: no slot opens yet, so every slot-bound call is
// answered "slot not found" (the checks that come first are the real ones).
#include <utility>

#include "common/error.h"
#include "kv/quarnode/slot/slot_request.h"
#include "kv/quarnode/slot/slot_service.h"
#include "kv/quarnode/standin/standin.h"

namespace zelbo::tolm::kv::qn {

namespace {
void InUse() { QN_STANDIN_IN_USE("slot"); }
}  // namespace

void SlotService::CreateSlotRegion(int32_t slot_sn,
                                   std::vector<slotserverpb::CreateSlotRegionRequest_RegionParameters> params,
                                   std::function<void(common::Error)> complete) {
  InUse();
  if (auto settled = SettleRegionBatch(slot_sn, params.size())) return complete(*settled);
  complete(common::Error(error::kErrorSSSlotNotFound));
}

void SlotService::DeleteSlotRegion(int32_t slot_sn, std::unordered_set<int64_t> regions,
                                   std::function<void(common::Error)> complete) {
  InUse();
  if (auto settled = SettleRegionBatch(slot_sn, regions.size())) return complete(*settled);
  complete(common::Error(error::kErrorSSSlotNotFound));
}

void SlotService::NewRegion(const slotserverpb::NewRegionRequest& request,
                            const std::function<void(common::Error)>& complete) {
  CreateSlotRegion(request.slot_sn(), CreateBatchOf(request), complete);
}

void SlotService::MarkRegionDeleted(const slotserverpb::DeleteRegionRequest& request,
                                    const std::function<void(common::Error)>& complete) {
  DeleteSlotRegion(request.slot_sn(), DeleteBatchOf(request), complete);
}

}  // namespace zelbo::tolm::kv::qn
