#include "kv/quarnode/testing/fake_region_versions.h"

#include <utility>

#include "kv/quarnode/scheduler/io_worker.h"
#include "kv/quarnode/testing/fake_region_chunk_amount.h"
#include "kv/quarnode/testing/fake_slot_io.h"
#include "kv/quarnode/testing/slot_tables.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::test {

FakeVersionOps& FakeVersionOps::Get() {
  static FakeVersionOps* f = new FakeVersionOps;
  return *f;
}

namespace {

// The chunk-amount query of a region added by AddRegion answers from its
// info.
void AnswerChunkQuery(const region::RegionChunkAmount& amount, int /*interval_s*/,
                      const region::CheckRegionChunkAmount::Callback& callback) {
  FakeVersionOps& f = FakeVersionOps::Get();
  FakeVersionOps::RegionInfo info;
  std::function<void(const FakeVersionOps::RegionInfo&)> hook;
  {
    std::lock_guard<std::mutex> l(f.mu);
    for (auto& [region, stored] : f.region_infos) {
      if (stored.region_sn != amount.region_sn) continue;
      ++stored.queries;
      stored.query_workers.push_back(scheduler::IoWorker::GetTlsIndex());
      info = stored;
      break;
    }
    hook = f.on_query;
  }
  if (hook) hook(info);
  if (callback) callback(info.query_code, info.amount);
}

}  // namespace

void FakeVersionOps::Reset() {
  FakeChunkAmounts& amounts = FakeChunkAmounts::Get();
  amounts.Reset();
  {
    std::lock_guard<std::mutex> l(amounts.mu);
    amounts.on_query = AnswerChunkQuery;
  }
  std::lock_guard<std::mutex> l(mu);
  region_infos.clear();
  slot_regions.clear();
  on_query = nullptr;
}

std::shared_ptr<region::Region> FakeVersionOps::AddRegion(int slot_sn, int64_t region_sn, uint64_t worker_key,
                                                          uint64_t chunks, int64_t gc_chunks, int64_t last_gc_chunks,
                                                          int state, bool meta_deleted, int query_code) {
  // Plain GC counting: the garbage shows without a bitmap set up.
  region::RegionOptions options;
  options.normal_gc_use_bitmap = false;
  auto r = std::make_shared<region::Region>(region_sn, slot_sn, options);
  r->set_worker_key(worker_key);
  r->core()->state.store(state);
  if (meta_deleted) r->core()->MarkMetaDeleted();
  RegionInfo info;
  info.slot_sn = slot_sn;
  info.region_sn = region_sn;
  info.query_code = query_code;
  info.amount = region::RegionChunkAmount{slot_sn, region_sn, static_cast<int64_t>(chunks), gc_chunks, last_gc_chunks};
  {
    std::lock_guard<std::mutex> l(mu);
    region_infos[r.get()] = info;
    slot_regions[slot_sn].push_back(r);
  }
  SlotService* service = FakeSlotIo::Get().service;
  TOLM_ASSERT(service);
  SlotTables::AddRegion(*service, slot_sn, region_sn, r, worker_key);
  return r;
}

void FakeVersionOps::SetState(region::Region* region, int state) { region->core()->state.store(state); }

}  // namespace zelbo::tolm::kv::qn::test
