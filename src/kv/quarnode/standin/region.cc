// Placeholder of the region's GC hooks and capacities: the
// server holds no region yet, so nothing calls them.
#include "kv/quarnode/region/region.h"

#include "kv/quarnode/standin/standin.h"

namespace zelbo::tolm::kv::qn::region {

// No GC bitmap is merged in yet.
bool Region::GetBitmapInitStatus() const { return false; }

void Region::SetValidCapacity(uint64_t /*capacity*/) { QN_STANDIN_IN_USE("region"); }
void Region::SetCapacityWithoutSnap(uint64_t /*capacity*/) { QN_STANDIN_IN_USE("region"); }

// The outputs stay as they are.
void Region::GetGcIOCount(uint64_t* /*count*/, bool* /*use_bitmap*/) { QN_STANDIN_IN_USE("region"); }

}  // namespace zelbo::tolm::kv::qn::region
