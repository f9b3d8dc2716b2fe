#include "kv/quarnode/testing/fake_slot_io.h"

#include <utility>

#include "common/error.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/slot/slot_request.h"
#include "kv/quarnode/slot/slot_service.h"

namespace zelbo::tolm::kv::qn::test {

FakeSlotIo& FakeSlotIo::Get() {
  static FakeSlotIo* f = new FakeSlotIo;
  return *f;
}

void FakeSlotIo::Reset() {
  std::lock_guard<std::mutex> l(mu);
  slot_workers.clear();
  lifecycle_code = 0;
  created.clear();
  deleted.clear();
  lifecycle_calls.clear();
  drop_callbacks = false;
}

}  // namespace zelbo::tolm::kv::qn::test

namespace zelbo::tolm::kv::qn {

using test::FakeSlotIo;

// ---- region control: the pre-checks are the real ones ----

namespace {

// Runs the worker part of a region create or delete: on the slot's worker,
// with the programmed code.
void FinishOnWorker(int32_t slot_sn, std::function<void(common::Error)> complete) {
  FakeSlotIo& f = FakeSlotIo::Get();
  size_t worker = 0;
  int code = 0;
  bool drop = false;
  {
    std::lock_guard<std::mutex> l(f.mu);
    auto it = f.slot_workers.find(slot_sn);
    if (it == f.slot_workers.end()) {
      code = -error::kErrorSSSlotNotFound;
    } else {
      worker = it->second;
      code = f.lifecycle_code;
    }
    drop = f.drop_callbacks;
  }
  if (drop) return;
  if (code == -error::kErrorSSSlotNotFound) {  // refused on the calling thread
    complete(common::Error(code));
    return;
  }
  scheduler::GetScheduler()->Schedule(worker, __FILE__, __LINE__,
                                      [complete = std::move(complete), code] { complete(common::Error(code)); });
}

}  // namespace

void SlotService::CreateSlotRegion(int32_t slot_sn,
                                   std::vector<slotserverpb::CreateSlotRegionRequest_RegionParameters> params,
                                   std::function<void(common::Error)> complete) {
  FakeSlotIo& f = FakeSlotIo::Get();
  {
    std::lock_guard<std::mutex> l(f.mu);
    f.lifecycle_calls.push_back("CreateSlotRegion");
    std::vector<int64_t> sns;
    for (const auto& p : params) sns.push_back(p.region_sn());
    f.created.emplace_back(slot_sn, std::move(sns));
  }
  if (auto settled = SettleRegionBatch(slot_sn, params.size())) return complete(*settled);
  FinishOnWorker(slot_sn, std::move(complete));
}

void SlotService::DeleteSlotRegion(int32_t slot_sn, std::unordered_set<int64_t> regions,
                                   std::function<void(common::Error)> complete) {
  FakeSlotIo& f = FakeSlotIo::Get();
  {
    std::lock_guard<std::mutex> l(f.mu);
    f.lifecycle_calls.push_back("DeleteSlotRegion");
    f.deleted.emplace_back(slot_sn, std::set<int64_t>(regions.begin(), regions.end()));
  }
  if (auto settled = SettleRegionBatch(slot_sn, regions.size())) return complete(*settled);
  FinishOnWorker(slot_sn, std::move(complete));
}

void SlotService::NewRegion(const slotserverpb::NewRegionRequest& request,
                            const std::function<void(common::Error)>& complete) {
  {
    FakeSlotIo& f = FakeSlotIo::Get();
    std::lock_guard<std::mutex> l(f.mu);
    f.lifecycle_calls.push_back("NewRegion");
  }
  slotserverpb::CreateSlotRegionRequest_RegionParameters p;
  p.set_region_sn(request.region_sn());
  p.set_region_size(request.region_size());
  p.set_initial_version(request.initial_version());
  CreateSlotRegion(request.slot_sn(), {p}, complete);
}

void SlotService::MarkRegionDeleted(const slotserverpb::DeleteRegionRequest& request,
                                    const std::function<void(common::Error)>& complete) {
  {
    FakeSlotIo& f = FakeSlotIo::Get();
    std::lock_guard<std::mutex> l(f.mu);
    f.lifecycle_calls.push_back("MarkRegionDeleted");
  }
  DeleteSlotRegion(request.slot_sn(), {request.region_sn()}, complete);
}

}  // namespace zelbo::tolm::kv::qn
