// A limit on how many of something may run at once, read anew at each call
// so that a changed setting takes effect at once.
#pragma once

#include <cstdint>

namespace zelbo::tolm::common::sync {

class ConcurrencyLimit {
 public:
  virtual ~ConcurrencyLimit() = default;
  // The most that may run at once; 0 or less means no limit.
  virtual int64_t Limit() const = 0;
};

}  // namespace zelbo::tolm::common::sync
