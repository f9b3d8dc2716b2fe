// Placeholder of the slot service's versions and capacities: every
// slot-bound call is answered "slot not found".
#include <utility>

#include "common/error.h"
#include "kv/quarnode/slot/slot_service.h"
#include "kv/quarnode/standin/standin.h"

namespace zelbo::tolm::kv::qn {

namespace {
void InUse() { QN_STANDIN_IN_USE("slot"); }
}  // namespace

void SlotService::GetRegionsVersionsCapacity(
    const slotserverpb::GetRegionsVersionCapacityRequest& /*request*/,
    std::function<void(int, const std::vector<slotserverpb::GetRegionsVersionCapacityResponse_CapacityResult>&)>
        complete) {
  InUse();
  complete(-error::kErrorSSSlotNotFound, {});
}

void SlotService::RollbackRegionsVersion(
    const slotserverpb::RollbackRegionsVersionRequest& /*request*/,
    std::function<void(int, const std::vector<slotserverpb::RollbackRegionsVersionResponse_RollbackResult>&)>
        complete) {
  InUse();
  complete(-error::kErrorSSSlotNotFound, {});
}

void SlotService::CopyRegionsVersion(
    const slotserverpb::CopyRegionsVersionRequest& /*request*/,
    std::function<void(int, const std::vector<slotserverpb::CopyRegionsVersionResponse_CopyResult>&)> complete) {
  InUse();
  complete(-error::kErrorSSSlotNotFound, {});
}

void SlotService::GetRegionsCapacity(
    const slotserverpb::GetRegionsCapacityRequest& /*request*/,
    std::function<void(int, const std::vector<slotserverpb::GetRegionsCapacityResponse_CapacityResult>&)> complete) {
  InUse();
  complete(-error::kErrorSSSlotNotFound, {});
}

void SlotService::CompactRegionVersion(const slotserverpb::CompactRegionVersionRequest& /*request*/,
                                       std::function<void(common::Error, int)> complete) {
  InUse();
  complete(common::Error(error::kErrorSSSlotNotFound), -1);
}

void SlotService::DiffRegionVersion(const slotserverpb::DiffRegionVersionRequest& /*request*/,
                                    std::function<void(common::Error, const std::set<uint32_t>&)> complete) {
  InUse();
  complete(common::Error(error::kErrorSSSlotNotFound), {});
}

}  // namespace zelbo::tolm::kv::qn
