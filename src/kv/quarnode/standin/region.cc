// Placeholder of the region's version listing: the server holds no region
// yet, so nothing calls it.
#include "kv/quarnode/region/region.h"

#include "kv/quarnode/standin/standin.h"

namespace zelbo::tolm::kv::qn::region {

void Region::ListVersion(int64_t /*offset*/, const std::function<void(int, const std::vector<int64_t>&)>& callback) {
  QN_STANDIN_IN_USE("region");
  callback(0, {});
}

}  // namespace zelbo::tolm::kv::qn::region
