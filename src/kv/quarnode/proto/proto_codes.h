// Catalogue codes that the schema helpers hand back. The helpers return them
// negated (0 is success), as every reply header carries them.
#pragma once

#include <cstdint>

namespace zelbo::tolm::kv::qn::proto {

inline constexpr int kEinval = 22;  // system EINVAL
inline constexpr int kInvalidParameters = 13000;
inline constexpr int kParseMessageFailed = 13004;
inline constexpr int kSerializeFailed = 13005;
inline constexpr int kTooManyRegions = 13117;
inline constexpr int kBadRegionIndexValue = 13116;
inline constexpr int kSlotNotFound = 13151;
inline constexpr int kRegionNotFound = 13153;
inline constexpr int kOffsetOutOfRange = 13158;
inline constexpr int kLengthOutOfRange = 13159;
inline constexpr int kOffsetUnaligned = 13160;
inline constexpr int kLengthUnaligned = 13161;
inline constexpr int kWriteZeroLength = 13162;
inline constexpr int kRollbackVersionLess = 13175;

// Region geometry shared by every message.
inline constexpr int64_t kBlockSize = 4096;
inline constexpr int64_t kSectorSize = 512;

}  // namespace zelbo::tolm::kv::qn::proto
