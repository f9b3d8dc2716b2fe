// Placeholder of the slot service's region creation and deletion, index
// reads, versions and capacities: no slot opens yet, so every slot-bound call
// is answered "slot not found" (the checks that come first are the real
// ones).
#include <utility>

#include "common/error.h"
#include "kv/quarnode/slot/read_data.h"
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

// The plain data forms submit the real requests; they stay here while the
// door tests link their fakes.
void SlotService::Write(int32_t priority, int32_t slot_sn, int64_t region_sn, int64_t version, int64_t offset,
                        const common::IOSlice& data, std::function<void(int32_t, uint32_t)> callback) {
  Write(NewWriteRequest(priority, slot_sn, region_sn, version, offset, data, std::move(callback)));
}

void SlotService::Read(int32_t priority, int32_t slot_sn, int64_t region_sn, int64_t version, int64_t offset,
                       uint32_t length, std::function<void(int32_t, const ReadData&)> callback) {
  Read(NewReadRequest(priority, slot_sn, region_sn, version, offset, length, std::move(callback)));
}

void SlotService::Discard(int32_t slot_sn, int64_t region_sn, int64_t version, int64_t offset, int64_t length,
                          std::function<void(int32_t, const DiscardCallbackInfo&)> callback) {
  Write(NewDiscardRequest(slot_sn, region_sn, version, offset, length, std::move(callback)));
}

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

void SlotService::ReadIndexLimit(int32_t /*slot_sn*/, int64_t /*region_sn*/, int64_t /*version*/, int64_t /*offset*/,
                                 bool /*flush*/, int64_t /*limit*/,
                                 std::function<void(common::Error, std::shared_ptr<RegionIndexEntries>)> complete) {
  InUse();
  complete(common::Error(error::kErrorSSSlotNotFound), nullptr);
}

void SlotService::ReadIndex(int32_t /*slot_sn*/, int64_t /*region_sn*/, int64_t /*version*/, int64_t /*offset*/,
                            int64_t /*length*/, ReadIndexType /*type*/,
                            std::function<void(int, const ReadIndexResult&)> complete) {
  InUse();
  complete(-error::kErrorSSSlotNotFound, ReadIndexResult{});
}

}  // namespace zelbo::tolm::kv::qn
