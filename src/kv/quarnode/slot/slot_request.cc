/*
 * Gives the early answers to region requests from the arguments alone and turns single create and
 * delete requests into batches of one. A bad slot outranks whatever the batch or region would say.
 */
#include "kv/quarnode/slot/slot_request.h"

#include "common/error.h"

namespace zelbo::tolm::kv::qn {

std::optional<common::Error> SettleRegionBatch(int32_t slot_sn, size_t batch_size) {
  // Tested ahead of the batch size, so slot 0 with an empty batch is an error, not a success.
  if (slot_sn < 1) return common::Error(error::kErrorKvInvalidParameters);
  if (batch_size == 0) return common::Error::NoError();
  return std::nullopt;
}

int SettleRegionLookup(bool slot_held, int64_t region_sn) {
  if (!slot_held) return -error::kErrorSSSlotNotFound;
  if (region_sn < 1) return -error::kErrorKvInvalidParameters;
  return 0;
}

std::vector<slotserverpb::CreateSlotRegionRequest_RegionParameters> CreateBatchOf(
    const slotserverpb::NewRegionRequest& request) {
  slotserverpb::CreateSlotRegionRequest_RegionParameters p;
  p.set_region_sn(request.region_sn());
  p.set_region_size(request.region_size());
  p.set_initial_version(request.initial_version());
  return {p};
}

std::unordered_set<int64_t> DeleteBatchOf(const slotserverpb::DeleteRegionRequest& request) {
  return {request.region_sn()};
}

}  // namespace zelbo::tolm::kv::qn
