// Placeholder of the region: the server holds none, so nothing calls it yet.
#include "kv/quarnode/region/region.h"

#include "kv/quarnode/standin/standin.h"

namespace zelbo::tolm::kv::qn::region {

void Region::ClearStatistic() { QN_STANDIN_IN_USE("region"); }

int64_t Region::get_region_sn() const { return 0; }
int Region::state() const { return 0; }
bool Region::IsMetaDeleted() const { return false; }
uint64_t Region::worker_key() const { return 0; }

void Region::StartQueryChunkAmount(std::function<void(int, const RegionChunkAmount&)> callback) {
  QN_STANDIN_IN_USE("region");
  callback(0, RegionChunkAmount{});
}

// No normal-GC state: the outputs stay as they are.
void Region::GetGcIOCount(uint64_t* /*count*/, bool* /*use_bitmap*/) { QN_STANDIN_IN_USE("region"); }

}  // namespace zelbo::tolm::kv::qn::region
