// Region control requests as the slot service takes them: what is settled on
// the calling thread before a slot's worker is asked, and the one-region
// requests in their batch form. Every SlotService, whatever serves the slots,
// answers through these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

#include "common/error.h"
#include "slotserverrpc.pb.h"

namespace zelbo::tolm::kv::qn {

// The answer of a region create or delete batch that needs no worker:
// kErrorKvInvalidParameters for a slot sn below 1, then success for an empty
// batch. Empty when the slot's worker has to be asked.
std::optional<common::Error> SettleRegionBatch(int32_t slot_sn, size_t batch_size);

// The code of a region lookup that needs no region map: -kErrorSSSlotNotFound
// when this server does not hold the slot, then -kErrorKvInvalidParameters for
// a region sn below 1. 0 when the slot's region map has to be read.
int SettleRegionLookup(bool slot_held, int64_t region_sn);

// NewRegion as a create batch of one: {region_sn, region_size,
// initial_version}.
std::vector<slotserverpb::CreateSlotRegionRequest_RegionParameters> CreateBatchOf(
    const slotserverpb::NewRegionRequest& request);
// MarkRegionDeleted as a delete batch of one: {region_sn}.
std::unordered_set<int64_t> DeleteBatchOf(const slotserverpb::DeleteRegionRequest& request);

}  // namespace zelbo::tolm::kv::qn
