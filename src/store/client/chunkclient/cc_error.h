// The chunk store client's result codes as the system's error: the one
// conversion for callers that carry errors rather than the store's ints.
#pragma once

#include <cstdint>

#include "common/error.h"

namespace zelbo::tolm::store::cc {

// 0 is success. Any other result is the failure of that code, with the
// code's catalogue text: the store's codes are negative, and a positive one
// (which breaks that convention) is the failure of the same code. Inline:
// test binaries that stand in for the facade must not pull its objects in.
inline common::Error ToError(int32_t rc) { return rc == 0 ? common::Error() : common::Error(rc); }

}  // namespace zelbo::tolm::store::cc
