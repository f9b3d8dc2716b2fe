#include "kv/quarnode/ratelimit/ratelimit.h"

namespace zelbo::tolm::kv::qn::ratelimit {

// No limit can be set yet: every write passes.
bool IsWriteRateLimit(uint64_t /*blocks*/, int64_t* /*rate*/) { return false; }

}  // namespace zelbo::tolm::kv::qn::ratelimit
