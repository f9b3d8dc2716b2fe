// Placeholder of the region's GC hooks, capacities and version listing: the
// server holds no region yet, so nothing calls them.
#include "kv/quarnode/region/region.h"

#include "kv/quarnode/standin/standin.h"

namespace zelbo::tolm::kv::qn::region {

// No GC bitmap is merged in yet.
bool Region::GetBitmapInitStatus() const { return false; }

void Region::ListVersion(int64_t /*offset*/, const std::function<void(int, const std::vector<int64_t>&)>& callback) {
  QN_STANDIN_IN_USE("region");
  callback(0, {});
}

void Region::SetValidCapacity(uint64_t /*capacity*/) { QN_STANDIN_IN_USE("region"); }
void Region::SetCapacityWithoutSnap(uint64_t /*capacity*/) { QN_STANDIN_IN_USE("region"); }

// The outputs stay as they are.
void Region::GetGcIOCount(uint64_t* /*count*/, bool* /*use_bitmap*/) { QN_STANDIN_IN_USE("region"); }

}  // namespace zelbo::tolm::kv::qn::region
