// Placeholder of the region: the server holds none, so nothing calls it yet.
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/standin/standin.h"

namespace zelbo::tolm::kv::qn::region {

void Region::ClearStatistic() { QN_STANDIN_IN_USE("region"); }

// No normal-GC state: the outputs stay as they are.
void Region::GetGcIOCount(uint64_t* /*count*/, bool* /*use_bitmap*/) { QN_STANDIN_IN_USE("region"); }

}  // namespace zelbo::tolm::kv::qn::region
