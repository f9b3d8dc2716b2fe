// The server-wide write rate limit, taken per 4096-byte block, and the
// server-wide limit of regions loading at once.
#pragma once

#include <cstdint>

#include "common/concurrency_limit.h"

namespace zelbo::tolm::kv::qn::ratelimit {

// Whether writing `blocks` blocks now passes the server's write rate; when it
// does not, *rate is the limiter's rate and the answer is true. While no
// limit is set the answer is false and *rate is left alone.
bool IsWriteRateLimit(uint64_t blocks, int64_t* rate);

}  // namespace zelbo::tolm::kv::qn::ratelimit

namespace zelbo::tolm::kv::qn::region {

// ss_region_loading_concurrency of the current configuration snapshot.
class LoadingConcurrencyLimit : public common::sync::ConcurrencyLimit {
 public:
  int64_t Limit() const override;
};

}  // namespace zelbo::tolm::kv::qn::region
