// Region creation and the mark phase of region deletion on the slot service.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/block_size.h"
#include "kv/communal/chunk/memchunk.h"
#include "kv/quarnode/log_limits.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/region/util.h"
#include "kv/quarnode/scheduler/io_worker.h"
#include "kv/quarnode/slot/control.h"
#include "kv/quarnode/slot/slot_request.h"
#include "kv/quarnode/slot/slot_service.h"
#include "kv/quarnode/slot/slot_state.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn {

namespace {

// Two independent signs count as deleted: the in-memory state and the flag in the region's
// metadata. Creation uses this both to discount regions from the slot's limit and to refuse
// reusing their sn.
bool MarkedDeleted(const region::Region& region) {
  return region.state() == region::Region::kStateDeleting || region.IsMetaDeleted();
}

// The slot on its worker: -kErrorSSSlotNotFound, or -kErrorSSSlotNotReady
// unless READY.
int GetReadySlot(const SlotService& service, int32_t slot_sn, std::shared_ptr<Slot>* slot) {
  // A failed lookup returns its own code unchanged, so *slot may be used only after a 0 result.
  if (const int rc = service.GetSlot(slot_sn, slot); rc != 0) return rc;
  return (*slot)->state.load() == SlotStatus_State_READY ? 0 : -error::kErrorSSSlotNotReady;
}

}  // namespace

// Moves the batch onto an I/O worker and hands it to CreateSlotRegionInplace. An early refusal
// calls complete before this returns, so a caller must not hold a lock that its completion also
// takes.
void SlotService::CreateSlotRegion(int32_t slot_sn,
                                   std::vector<slotserverpb::CreateSlotRegionRequest_RegionParameters> params,
                                   std::function<void(common::Error)> complete) {
  TOLM_ASSERT(complete);
  // Both branches only log. The answer for these inputs comes from SettleRegionBatch below.
  if (slot_sn < 1) {
    TLOG_LIMIT(slot_logger, warning, kBurstLogLimit.interval_s, kBurstLogLimit.max, "invalid parameter: slot={}",
               slot_sn);
  } else if (params.empty()) {
    TLOG_LIMIT(slot_logger, warning, kBurstLogLimit.interval_s, kBurstLogLimit.max,
               "slot={}, empty region params, return ok.", slot_sn);
  }
  // An engaged result ends the call before any slot lookup. That is why an empty batch for a slot
  // that does not exist, such as 99 in the tests, still answers 0, while slot 0 with entries
  // answers -13000.
  if (auto settled = SettleRegionBatch(slot_sn, params.size())) return complete(*settled);
  // A non-negative index means the calling thread is itself an I/O worker, so the batch runs here
  // without being queued.
  if (scheduler::IoWorker::GetTlsIndex() >= 0) return CreateSlotRegionInplace(slot_sn, params, std::move(complete));
  size_t worker = 0;
  if (!GetSlotIoWorker(slot_sn, &worker)) {
    TLOG_LIMIT(slot_logger, warning, kBurstLogLimit.interval_s, kBurstLogLimit.max, "slot={} not found.", slot_sn);
    // This code is passed positive while the in-place path passes negative ones. Callers see a
    // negative value from Code() either way: slot 99 yields -13151.
    return complete(common::Error(error::kErrorSSSlotNotFound));
  }
  // A refused post destroys the closure unrun: the completion stays here.
  auto shared = std::make_shared<std::function<void(common::Error)>>(std::move(complete));
  // The closure keeps a bare this, so the service must outlive the posted work. The lambda is not
  // mutable, yet the completion can still be moved out because the constness stops at the shared
  // pointer.
  if (!Post(worker, [this, slot_sn, params = std::move(params), shared] {
        CreateSlotRegionInplace(slot_sn, params, std::move(*shared));
      })) {
    (*shared)(common::Error(error::kErrorKvShutdown));
  }
}

// Checks the slot and its region limit, then validates entries one by one, putting each into the
// worker's map as it passes, and starts the transaction only when all have passed. The batch is
// all or nothing: one bad entry takes the earlier ones out again.
void SlotService::CreateSlotRegionInplace(
    int32_t slot_sn, const std::vector<slotserverpb::CreateSlotRegionRequest_RegionParameters>& params,
    std::function<void(common::Error)> complete) {
  std::shared_ptr<Slot> slot;
  // The slot is looked up here even if the caller already found its worker, because it can change
  // or go away while the batch waits in the queue.
  if (const int rc = GetReadySlot(*this, slot_sn, &slot); rc != 0) {
    TLOG_LIMIT(slot_logger, warning, kBurstLogLimit.interval_s, kBurstLogLimit.max, "slot={}, err={}", slot_sn, rc);
    return complete(common::Error(rc));
  }
  SubMap* map = GetIoWorkerSubMap(slot->io_worker());
  TOLM_ASSERT(map);
  const std::vector<int64_t> held = slot->ListRegions();
  int32_t deleted = 0;
  // Only regions found in the map can be counted as deleted; a held sn without a map entry still
  // weighs on the limit. In the tests 498 such entries plus a batch of 2 pass, and plus a batch of
  // 3 are refused with -13117.
  for (int64_t sn : held) {
    map->regions.find(sn, [&deleted](const auto& entry) {
      if (MarkedDeleted(*entry.second)) ++deleted;
    });
  }
  if (const int rc = CheckSlotRegionLimit(slot_sn, static_cast<int32_t>(held.size()), deleted,
                                          static_cast<int32_t>(params.size()));
      rc != 0) {
    return complete(common::Error(rc));
  }

  std::vector<std::shared_ptr<region::Region>> placed;
  std::vector<int64_t> sns;
  std::vector<std::tuple<int64_t, int64_t, int64_t>> args;
  // sns lists only entries this batch inserted itself, so a clash with an existing region never
  // erases that region. The lambda uses complete by reference and must not be called once complete
  // has been moved into the transaction's callback.
  auto refuse = [&](int code) {
    for (int64_t sn : sns) map->regions.erase(sn);
    complete(common::Error(code));
  };
  // In memory-store mode a region must fit what is left of the store's
  // memory budget (0: none set, no check).
  const uint64_t budget = communal::chunk::MemChunk::MemoryBudget();
  const uint64_t in_use = communal::chunk::MemChunk::HeldBytes();
  // The clamp to 0 keeps the unsigned subtraction from wrapping to a huge allowance when more is
  // held than the budget permits.
  const uint64_t budget_left = budget > in_use ? budget - in_use : 0;
  uint64_t batch_bytes = 0;
  for (const auto& p : params) {
    const int64_t sn = p.region_sn();
    const int64_t size = p.region_size();
    // Range comes before alignment, so size 0 is an invalid parameter, while 4095 passes here and
    // is refused as unaligned below. The upper bound also keeps the sum in batch_bytes to sizes
    // already checked.
    if (sn < 1 || size < 1 || size > region::util::kMaxRegionSize) {
      TLOG_LIMIT(slot_logger, warning, kBurstLogLimit.interval_s, kBurstLogLimit.max,
                 "invalid parameters: region={}, slot={}, region_size={}", sn, slot_sn, size);
      return refuse(-error::kErrorKvInvalidParameters);
    }
    if (!common::IsAlignedBlock(size)) {
      TLOG_LIMIT(slot_logger, warning, kBurstLogLimit.interval_s, kBurstLogLimit.max,
                 "unaligned size: region={}, slot={}, region_size={}", sn, slot_sn, size);
      return refuse(-error::kErrorSSLengthUnaligned);
    }
    batch_bytes += static_cast<uint64_t>(size);
    // The running sum is compared, not the single size: with 2 MiB left, three regions of 1 MiB
    // fail at the third. Nothing is reserved, so regions created earlier but not yet written do
    // not reduce what a later batch may ask for.
    if (budget != 0 && batch_bytes > budget_left) {
      TLOG_LIMIT(slot_logger, warning, kBurstLogLimit.interval_s, kBurstLogLimit.max,
                 "region={}, slot={}, region_size={}: the batch needs {} bytes, the memory store has {} of {} left", sn,
                 slot_sn, size, batch_bytes, budget_left, budget);
      return refuse(-error::kErrorNoMemory);
    }
    std::shared_ptr<region::Region> found;
    map->regions.find(sn, [&found](const auto& entry) { found = entry.second; });
    // Deletion is tested first because the metadata flag can be set whatever the state is. What is
    // neither deleted nor ready is still loading, and that includes an sn repeated within this
    // batch: the second entry finds the first one and answers -13155.
    if (found) {
      if (MarkedDeleted(*found)) {
        TLOG_LIMIT(slot_logger, warning, kBurstLogLimit.interval_s, kBurstLogLimit.max,
                   "try create a deleted region={}: current region info: slot={}, sn={}, size={}", sn,
                   found->get_slot_sn(), found->get_region_sn(), found->get_region_size());
        return refuse(-error::kErrorSSRegionDeleting);
      }
      if (found->state() == region::Region::kStateReady) {
        TLOG_LIMIT(slot_logger, warning, kBurstLogLimit.interval_s, kBurstLogLimit.max,
                   "try create an existing region={}: current region info: slot={}, sn={}, size={}", sn,
                   found->get_slot_sn(), found->get_region_sn(), found->get_region_size());
        return refuse(-error::kErrorSSRegionAlreadyOpen);
      }
      TLOG_LIMIT(slot_logger, warning, kBurstLogLimit.interval_s, kBurstLogLimit.max,
                 "try create an existing loading region={}: current region info: slot={}, sn={}, size={}", sn,
                 found->get_slot_sn(), found->get_region_sn(), found->get_region_size());
      return refuse(-error::kErrorSSRegionNotReady);
    }
    slotdbpb::RegionMeta meta;
    meta.set_slot_sn(slot_sn);
    meta.set_region_sn(sn);
    meta.set_region_size(size);
    // Touching the submessage marks it as present, with its fields left at their defaults.
    meta.mutable_creation();
    auto region = std::make_shared<region::Region>(sn, slot_sn);
    region->set_worker_key(slot->io_worker());
    region->set_writer_index(static_cast<int64_t>(slot->writer()));
    region->set_slot_counters(slot->counters);
    // The region is not in the map yet, so on failure it is simply dropped and refuse removes only
    // the entries before it.
    if (const int rc = region->InitMeta(meta); rc != 0) {
      TLOG_LIMIT(slot_logger, warning, kBurstLogLimit.interval_s, kBurstLogLimit.max,
                 "region={}, slot={}: init meta err={}", sn, slot_sn, rc);
      return refuse(rc);
    }
    // Versions start at 1: a request for 0 gives 1, and a request for 4 stays 4.
    const int64_t version = p.initial_version() < 1 ? 1 : p.initial_version();
    region->UpdateVersion(version);
    // The region becomes visible to lookups before it is ready, which reserves its sn against
    // other creations while the transaction runs. The insert must precede the move into placed,
    // which empties the local pointer.
    map->regions.emplace(sn, region);
    placed.push_back(std::move(region));
    sns.push_back(sn);
    args.emplace_back(sn, size, version);
  }

  TLOG_INFO(slot_logger, "start create region: slot={}, region_args<region_sn, size, initial_version>={}", slot_sn,
            args);
  auto tx = std::make_shared<region::CreateSlotRegionTransaction>(slot_sn, slot->io_worker(), slot->writer());
  const size_t worker = slot->io_worker();
  tx->Start(std::move(placed), [this, slot_sn, worker, sns, complete = std::move(complete)](const common::Error& err) {
    if (err.ok()) {
      // The slot's set is filled before the answer, so a caller told of success already finds the
      // regions listed there.
      AddSlotRegion(slot_sn, sns);
      return complete(err);
    }
    // The regions that never became ready leave again on the worker.
    std::unordered_set<int64_t> set(sns.begin(), sns.end());
    (void)Post(worker, [this, worker, slot_sn, set = std::move(set)] {
      // The clean-up result is ignored and the answer below does not wait for it. The regions end
      // up marked deleted in the map, not erased, so creating the same sn again is then refused
      // with -13157. They were never added to the slot's set.
      DeleteSlotRegionInplace(worker, slot_sn, set, [](common::Error) {});
    });
    complete(err);
  });
}

// Returns how many entries were new: one already present adds nothing, and a slot that is not
// found gives 0.
size_t SlotService::AddSlotRegion(int32_t slot_sn, const std::vector<int64_t>& regions) {
  std::shared_ptr<Slot> slot;
  if (GetSlot(slot_sn, &slot) != 0) return 0;
  size_t added = 0;
  for (int64_t sn : regions) added += slot->regions.insert(sn) ? 1 : 0;
  return added;
}

size_t SlotService::RemoveSlotRegion(int32_t slot_sn, const std::vector<int64_t>& regions) {
  std::shared_ptr<Slot> slot;
  if (GetSlot(slot_sn, &slot) != 0) return 0;
  size_t removed = 0;
  for (int64_t sn : regions) removed += slot->regions.erase(sn);
  return removed;
}

void SlotService::DeleteSlotRegion(int32_t slot_sn, std::unordered_set<int64_t> regions,
                                   std::function<void(common::Error)> complete) {
  TOLM_ASSERT(complete);
  if (slot_sn < 1) {
    TLOG_LIMIT(slot_logger, warning, kBurstLogLimit.interval_s, kBurstLogLimit.max, "invalid parameter: slot={}",
               slot_sn);
  } else if (regions.empty()) {
    TLOG_LIMIT(slot_logger, warning, kBurstLogLimit.interval_s, kBurstLogLimit.max,
               "slot={}, empty region set, return ok.", slot_sn);
  }
  if (auto settled = SettleRegionBatch(slot_sn, regions.size())) return complete(*settled);
  if (const int self = scheduler::IoWorker::GetTlsIndex(); self >= 0) {
    // The calling worker's own index is passed on, and the region lookups use it.
    return DeleteSlotRegionInplace(static_cast<size_t>(self), slot_sn, std::move(regions), std::move(complete));
  }
  size_t worker = 0;
  if (!GetSlotIoWorker(slot_sn, &worker)) return complete(common::Error(error::kErrorSSSlotNotFound));
  auto shared = std::make_shared<std::function<void(common::Error)>>(std::move(complete));
  if (!Post(worker, [this, worker, slot_sn, regions = std::move(regions), shared] {
        DeleteSlotRegionInplace(worker, slot_sn, regions, std::move(*shared));
      })) {
    (*shared)(common::Error(error::kErrorKvShutdown));
  }
}

// Every region is looked up before the transaction starts, so one refusal leaves the whole set
// unchanged: deleting {1, 3} with 3 missing answers -13153 and region 1 stays ready. A region
// already marked deleted is refused with -13157. The slot's set is not touched here, so marked
// regions stay listed in it.
void SlotService::DeleteSlotRegionInplace(size_t worker, int32_t slot_sn, std::unordered_set<int64_t> regions,
                                          std::function<void(common::Error)> complete) {
  std::shared_ptr<Slot> slot;
  if (const int rc = GetReadySlot(*this, slot_sn, &slot); rc != 0) {
    TLOG_LIMIT(slot_logger, warning, kBurstLogLimit.interval_s, kBurstLogLimit.max, "slot={}, err={}", slot_sn, rc);
    return complete(common::Error(rc));
  }
  std::vector<std::shared_ptr<region::Region>> taken;
  std::vector<int64_t> sns;
  for (int64_t sn : regions) {
    std::shared_ptr<region::Region> region;
    const int rc = GetIoWorkerRegion(sn, slot_sn, worker, &region);
    if (rc != 0) {
      TLOG_LIMIT(slot_logger, warning, kBurstLogLimit.interval_s, kBurstLogLimit.max, "region={}, slot={} err={}", sn,
                 slot_sn, rc);
      // Neither a loading region nor one whose chunks were lost is kept.
      if (rc != -error::kErrorSSRegionNotReady && rc != -error::kErrorSSChunkLost) return complete(common::Error(rc));
    }
    // The two tolerated codes also arrive here, which relies on the lookup having filled in region
    // along with the code.
    taken.push_back(std::move(region));
    sns.push_back(sn);
  }
  TLOG_LIMIT(slot_logger, info, kBurstLogLimit.interval_s, kBurstLogLimit.max,
             "start delete region: slot={}, regions=[{}]", slot_sn, fmt::join(sns, ", "));
  // Every region of a slot carries the slot's writer.
  auto tx = std::make_shared<region::DeleteSlotRegionTransaction>(slot_sn, worker, slot->writer());
  tx->Start(std::move(taken), [complete = std::move(complete)](const common::Error& err) { complete(err); });
}

// Runs as a batch of one, so every check and answer of CreateSlotRegion applies. The completion is
// copied, leaving the caller's own intact.
void SlotService::NewRegion(const slotserverpb::NewRegionRequest& request,
                            const std::function<void(common::Error)>& complete) {
  CreateSlotRegion(request.slot_sn(), CreateBatchOf(request), complete);
}

void SlotService::MarkRegionDeleted(const slotserverpb::DeleteRegionRequest& request,
                                    const std::function<void(common::Error)>& complete) {
  DeleteSlotRegion(request.slot_sn(), DeleteBatchOf(request), complete);
}

}  // namespace zelbo::tolm::kv::qn
