// Placeholder of the region: the server holds none, so nothing calls it yet.
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/standin/standin.h"

namespace zelbo::tolm::kv::qn::region {

void Region::ClearStatistic() { QN_STANDIN_IN_USE("region"); }

}  // namespace zelbo::tolm::kv::qn::region
