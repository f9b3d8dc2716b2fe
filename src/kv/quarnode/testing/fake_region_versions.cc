/*
 * Puts real regions into the slot service with an index whose chunk lists have the lengths a test
 * asked for. AddRegion files the numbers under the region's address, and ChunkListBackend looks
 * them up there at each list read, so changing region_infos changes what later reads return. Reset
 * also installs the clock that makes repeated checks count again, so it has to run before the
 * first scan. FakeSlotIo's service must be set before AddRegion is called.
 */
#include "kv/quarnode/testing/fake_region_versions.h"

#include <atomic>
#include <utility>
#include <vector>

#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/testing/fake_index_backend.h"
#include "kv/quarnode/testing/fake_slot_io.h"
#include "kv/quarnode/testing/process_executors.h"
#include "kv/quarnode/testing/slot_tables.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::test {

FakeVersionOps& FakeVersionOps::Get() {
  static FakeVersionOps* f = new FakeVersionOps;
  return *f;
}

namespace {

// The chunk lists of a region added by AddRegion: read on the slot I/O pool
// by the region's real chunk-amount check, from the region's info.
class ChunkListBackend : public FakeIndexBackend {
 public:
  // Holds the region by plain pointer, since the region is given the index that owns this backend
  // and a shared pointer back would form a cycle.
  ChunkListBackend(const region::Region* region, int64_t region_sn) : FakeIndexBackend(region_sn), region_(region) {}

  common::Error ReadChunkList(std::vector<uint64_t>* chunk_ids, int64_t* max_seq) override {
    *max_seq = 0;
    FakeVersionOps& f = FakeVersionOps::Get();
    FakeVersionOps::RegionInfo info;
    std::function<void(const FakeVersionOps::RegionInfo&)> hook;
    {
      std::lock_guard<std::mutex> l(f.mu);
      // operator[] creates an entry for a region that has none, for instance after Reset, and such
      // a region reads as empty lists with code 0.
      FakeVersionOps::RegionInfo& stored = f.region_infos[region_];
      ++stored.queries;
      // Copied after the increment, so the hook sees this read included in `queries`; the first
      // read shows 1.
      info = stored;
      hook = f.on_query;
    }
    // Runs without the lock, so a hook that blocks does not stop other threads from using the
    // shared maps.
    if (hook) hook(info);
    if (info.query_code != 0) return common::Error(info.query_code);
    // Only the length carries meaning: with chunk_num 3 the list has three entries, and no real
    // ids are filled in.
    chunk_ids->resize(static_cast<size_t>(info.amount.chunk_num));
    return common::Error();
  }
  common::Error ReadGCChunkList(std::vector<uint64_t>* chunk_ids) override {
    chunk_ids->resize(static_cast<size_t>(Info().amount.gc_chunk_num));
    return common::Error();
  }
  common::Error ReadLastGCChunkList(std::vector<uint64_t>* chunk_ids) override {
    chunk_ids->resize(static_cast<size_t>(Info().amount.last_gc_chunk_num));
    return common::Error();
  }

 private:
  // Takes a fresh copy for each garbage list, so numbers changed between two reads of one count
  // show up in the later read. Neither garbage list looks at query_code.
  FakeVersionOps::RegionInfo Info() const {
    FakeVersionOps& f = FakeVersionOps::Get();
    std::lock_guard<std::mutex> l(f.mu);
    return f.region_infos[region_];
  }

  const region::Region* const region_;
};

// Every check of the doors' regions finds its interval passed, so each scan
// counts the lists again.
int64_t AdvancingClock() {
  static std::atomic<int64_t> now{0};
  // fetch_add returns the old value, so adding the step again gives each caller its own new time:
  // 1000000 first, then 2000000, also when threads race.
  return now.fetch_add(1000000) + 1000000;
}

}  // namespace

void FakeVersionOps::Reset() {
  region::CheckRegionChunkAmount::SetClockForTest(&AdvancingClock);
  std::lock_guard<std::mutex> l(mu);
  region_infos.clear();
  // Drops this object's references only; the slot service's tables are not touched here.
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
    // Filed before the region gets its index and enters the service's tables, so a scan that finds
    // the region also finds its numbers.
    region_infos[r.get()] = info;
    // This shared reference keeps the region alive until Reset, which keeps its address valid as a
    // key.
    slot_regions[slot_sn].push_back(r);
  }
  r->set_region_index(std::make_shared<region::RegionIndex>(std::make_unique<ChunkListBackend>(r.get(), region_sn),
                                                            test::WithProcessThreads(region::RegionIndexOptions())));
  SlotService* service = FakeSlotIo::Get().service;
  TOLM_ASSERT(service);
  SlotTables::AddRegion(*service, slot_sn, region_sn, r, worker_key);
  return r;
}

void FakeVersionOps::SetState(region::Region* region, int state) { region->core()->state.store(state); }

}  // namespace zelbo::tolm::kv::qn::test
