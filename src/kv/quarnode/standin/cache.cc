// Placeholder of the full block-index cache's memory: nothing is reserved.
#include "kv/quarnode/cache/full_cache_resource.h"
#include "kv/quarnode/standin/standin.h"

namespace zelbo::tolm::kv::qn::lbapage_cache {

void FullCacheResource::InitResource() { QN_STANDIN_IN_USE("cache"); }

}  // namespace zelbo::tolm::kv::qn::lbapage_cache
