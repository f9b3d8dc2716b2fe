// Join of a known number of asynchronous sub-operations: the owner sets how
// many completions to expect before it starts the first one, every
// sub-operation reports once through Done, and the completion that reaches
// the expected count calls Finish with the first failure (0 when none).
//
// Done may be called from any thread and even before the starter returns
// (a sub-operation that ends at once): because the count is fixed first, an
// early completion never ends the join too soon. Completions beyond the
// expected count are ignored, so Finish runs at most once.
//
// Hold the join in a std::shared_ptr shared by the starter and by every
// outstanding completion; whoever lets go last destroys it.
#pragma once

#include <cstdint>

#include "common/shared_spin_lock.h"

namespace zelbo::tolm::common {

class AsyncConcurrency {
 public:
  AsyncConcurrency() = default;
  AsyncConcurrency(const AsyncConcurrency&) = delete;
  AsyncConcurrency& operator=(const AsyncConcurrency&) = delete;
  virtual ~AsyncConcurrency() = default;

  // The number of completions to expect; set before the first one starts.
  void set_total(int32_t total) { total_ = total; }

  // Counts one completion with its result. Finish runs on the calling
  // thread, outside the lock, when this is the last expected completion.
  void Done(int result);

  // Called once, with the first non-zero result counted or 0.
  virtual void Finish(int result) = 0;

  int32_t total() const { return total_; }
  int32_t finished();
  int32_t first_error();

 private:
  int32_t total_ = 0;
  int32_t finished_ GUARDED_BY(lock_) = 0;
  SharedSpinLock lock_;
  int32_t first_error_ GUARDED_BY(lock_) = 0;
};

}  // namespace zelbo::tolm::common
