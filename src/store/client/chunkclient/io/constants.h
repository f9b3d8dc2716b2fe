// Constants shared by the chunk objects and the backends. Kept in a
// namespace of their own: the client's sources build as one unit. Error
// codes are the catalogue's (common/error.h), used as they are.
#pragma once

#include <cstdint>

namespace zelbo::tolm::store::cc::consts {

// store.ProtectPolicy.
constexpr uint8_t kPolicyEC = 1;
constexpr uint8_t kPolicyRep = 2;

constexpr uint32_t kBlockSize = 4096;
// Logical shard index of a request that is not for one shard of a stripe.
constexpr uint32_t kNoShardIdx = 0xFFFFFFFFu;
constexpr uint64_t kDefaultIdleMs = 86400000;

}  // namespace zelbo::tolm::store::cc::consts
