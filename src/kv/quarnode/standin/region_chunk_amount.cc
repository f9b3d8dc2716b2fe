// Placeholder of the region chunk-amount check: no chunk list is counted yet,
// so the counts stay 0 and no write is ever refused for its chunks.
#include "kv/quarnode/region/region_chunk_amount.h"

#include "kv/quarnode/standin/standin.h"

namespace zelbo::tolm::kv::qn::region {

void CheckRegionChunkAmount::Reset() {
  amount_.chunk_num = 0;
  amount_.gc_chunk_num = 0;
  amount_.last_gc_chunk_num = 0;
}

void CheckRegionChunkAmount::MaybeStartQuery(int /*interval_s*/, Callback callback) {
  if (callback) callback(0, amount_);
}

int CheckRegionChunkAmount::Estimate() {
  QN_STANDIN_IN_USE("region_chunk_amount");
  return 0;
}

void CheckRegionChunkAmount::FinishQuery(int code, const RegionChunkAmount& amount) { WorkerFinishQuery(code, amount); }

void CheckRegionChunkAmount::WorkerFinishQuery(int code, const RegionChunkAmount& amount) {
  last_err_ = code;
  if (code == 0) amount_ = amount;
}

}  // namespace zelbo::tolm::kv::qn::region
