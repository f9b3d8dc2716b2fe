// Regions for the doors' tests whose chunk lists (read by the real
// chunk-amount check through a fake index backend) hold programmable
// numbers of chunks. AddRegion puts a real region in the real tables of
// FakeSlotIo's slot service. One process-wide instance; Reset() between
// tests.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/slot/slot_service.h"
#include "slotserverrpc.pb.h"

namespace zelbo::tolm::kv::qn::test {

struct FakeVersionOps {
  static FakeVersionOps& Get();
  void Reset();

  std::mutex mu;

  // ---- scan ----
  struct RegionInfo {
    int32_t slot_sn = 0;
    int64_t region_sn = 0;
    int query_code = 0;
    region::RegionChunkAmount amount;
    int queries = 0;  // chunk-list counts started
  };
  std::map<const region::Region*, RegionInfo> region_infos;
  std::map<int, std::vector<std::shared_ptr<region::Region>>> slot_regions;
  // Runs inside each count's first list read, on the slot I/O pool (tests
  // block or count there).
  std::function<void(const RegionInfo&)> on_query;

  // Adds a region to the slot service of FakeSlotIo: in its slot's region
  // set and in the map of worker `worker_key`, with an index whose chunk
  // lists hold the counts of `amount`; a query_code fails the first read.
  std::shared_ptr<region::Region> AddRegion(int slot_sn, int64_t region_sn, uint64_t worker_key, uint64_t chunks,
                                            int64_t gc_chunks = 0, int64_t last_gc_chunks = 0,
                                            int state = region::Region::kStateReady, bool meta_deleted = false,
                                            int query_code = 0);
  // Changes a region's state.
  static void SetState(region::Region* region, int state);
};

}  // namespace zelbo::tolm::kv::qn::test
