#include "kv/quarnode/cache/full_cache_resource.h"

namespace zelbo::tolm::kv::qn::lbapage_cache {

FullCacheResource* FullCacheResource::GetInstance() {
  static FullCacheResource* instance = new FullCacheResource;
  return instance;
}

}  // namespace zelbo::tolm::kv::qn::lbapage_cache
