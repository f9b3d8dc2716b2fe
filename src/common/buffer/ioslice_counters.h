// Process-wide counters of the buffer module (internal to common/buffer).
#pragma once

#include <cstdint>

namespace zelbo::tolm::common::ioslice::detail {

void CountBlockCreated(uint32_t capacity);
void CountBlockFreed(uint32_t capacity);
void CountNewBigview();
void CountTlsThresholdHit();

}  // namespace zelbo::tolm::common::ioslice::detail
