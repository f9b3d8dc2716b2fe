/*
 * Counts completions under a lock and lets the call that reaches the total run Finish.
 */
#include "common/async_concurrency.h"

#include <mutex>

#include "common/mutex.h"

namespace zelbo::tolm::common {

void AsyncConcurrency::Done(int result) {
  bool last = false;
  int32_t first_error = 0;
  {
    MutexLock guard(lock_);
    if (finished_ >= total_) return;
    ++finished_;
    if (result != 0 && first_error_ == 0) first_error_ = result;
    last = finished_ == total_;
    first_error = first_error_;
  }
  // lock_ is already released, so Finish may call finished() or first_error(), which take it.
  if (last) Finish(first_error);
}

int32_t AsyncConcurrency::finished() {
  MutexLock guard(lock_);
  return finished_;
}

int32_t AsyncConcurrency::first_error() {
  MutexLock guard(lock_);
  return first_error_;
}

}  // namespace zelbo::tolm::common
