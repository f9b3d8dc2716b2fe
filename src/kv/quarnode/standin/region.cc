// Placeholder of the region: the server holds none, so nothing calls it yet.
#include "kv/quarnode/region/region.h"

#include "kv/quarnode/standin/standin.h"

namespace zelbo::tolm::kv::qn::region {

void Region::ClearStatistic() { QN_STANDIN_IN_USE("region"); }

int64_t Region::get_region_sn() const { return 0; }
int32_t Region::get_slot_sn() const { return 0; }
int Region::state() const { return 0; }
bool Region::IsMetaDeleted() const { return false; }
uint64_t Region::worker_key() const { return 0; }
// No GC state, so no garbage bitmap.
bool Region::GetBitmapInitStatus() const { return false; }

void Region::StartQueryChunkAmount(std::function<void(int, const RegionChunkAmount&)> callback) {
  QN_STANDIN_IN_USE("region");
  callback(0, RegionChunkAmount{});
}

void Region::Close(std::function<void(const common::Error&)> complete, bool /*flush_index*/) {
  QN_STANDIN_IN_USE("region");
  complete(common::Error::NoError());
}

void Region::ListVersion(int64_t /*offset*/, const std::function<void(int, const std::vector<int64_t>&)>& callback) {
  QN_STANDIN_IN_USE("region");
  callback(0, {});
}

void Region::SetValidCapacity(uint64_t /*capacity*/) { QN_STANDIN_IN_USE("region"); }
void Region::SetCapacityWithoutSnap(uint64_t /*capacity*/) { QN_STANDIN_IN_USE("region"); }

// No normal-GC state: the outputs stay as they are.
void Region::GetGcIOCount(uint64_t* /*count*/, bool* /*use_bitmap*/) { QN_STANDIN_IN_USE("region"); }

}  // namespace zelbo::tolm::kv::qn::region
