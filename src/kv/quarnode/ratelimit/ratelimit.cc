#include "kv/quarnode/ratelimit/ratelimit.h"

#include "kv/quarnode/conf.h"

namespace zelbo::tolm::kv::qn::ratelimit {

// No limit can be set yet: every write passes.
bool IsWriteRateLimit(uint64_t /*blocks*/, int64_t* /*rate*/) { return false; }

}  // namespace zelbo::tolm::kv::qn::ratelimit

namespace zelbo::tolm::kv::qn::region {

int64_t LoadingConcurrencyLimit::Limit() const { return Conf::GetConf()->ss_region_loading_concurrency; }

}  // namespace zelbo::tolm::kv::qn::region
