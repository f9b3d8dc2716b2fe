// Constants of the schema helpers. The helpers hand back catalogue codes
// (error::ErrorCode) negated (0 is success), as every reply header carries
// them.
#pragma once

#include <cstdint>

#include "common/error.h"

namespace zelbo::tolm::kv::qn::proto {

inline constexpr int kEinval = 22;  // system EINVAL

// Region geometry shared by every message.
inline constexpr int64_t kBlockSize = 4096;
inline constexpr int64_t kSectorSize = 512;

}  // namespace zelbo::tolm::kv::qn::proto
