// Codes and constants shared by the chunk objects and the backends. Kept in
// a namespace of their own: the client's sources build as one unit.
#pragma once

#include <cstdint>

#include "common/error.h"

namespace zelbo::tolm::store::cc::codes {

constexpr int kChunkDiskFull = -error::kErrorChunkDiskFull;
constexpr int kNeedSeal = -error::kErrorChunkClientNeedSeal;
constexpr int kConnectFail = -error::kErrorChunkClientConnectFail;
constexpr int kWrongParameters = -error::kErrorChunkClientWrongParameters;
constexpr int kExceedLength = -error::kErrorChunkClientExceedLength;
constexpr int kAppending = -error::kErrorChunkClientAppending;
constexpr int kLastAppendFailed = -error::kErrorChunkClientLastAppendChunk;
constexpr int kNoPool = -error::kErrorCmPoolAlreadyDeleted;
constexpr int kNotEnoughShards = -error::kErrorChunkClientNotEnoughShards;
constexpr int kNewObjectMem = -error::kErrorChunkClientNewObjectMem;

// store.ProtectPolicy.
constexpr uint8_t kPolicyEC = 1;
constexpr uint8_t kPolicyRep = 2;

constexpr uint32_t kBlockSize = 4096;
// Logical shard index of a request that is not for one shard of a stripe.
constexpr uint32_t kNoShardIdx = 0xFFFFFFFFu;
constexpr uint64_t kDefaultIdleMs = 86400000;

}  // namespace zelbo::tolm::store::cc::codes
