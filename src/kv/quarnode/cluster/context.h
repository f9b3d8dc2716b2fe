// The shared state of one asynchronous master operation: every step of the
// operation holds it and records its outcome in it.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>

#include "common/error.h"
#include "common/mutex.h"
#include "common/shared_spin_lock.h"

namespace zelbo::tolm::common::context {

class Context {
 public:
  static constexpr int64_t kNoDeadline = std::numeric_limits<int64_t>::max();

  // `deadline_ns`: steady-clock nanoseconds, kNoDeadline for none.
  explicit Context(int64_t deadline_ns = kNoDeadline) : deadline_(deadline_ns) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  int64_t deadline() const { return deadline_; }
  bool has_deadline() const { return deadline_ != kNoDeadline; }

  Error error() const {
    SharedLock l(lock_);
    return error_;
  }
  void set_error(const Error& err) {
    common::MutexLock l(lock_);
    error_ = err;
  }

  bool flag() const { return flag_; }
  void set_flag(bool f) { flag_ = f; }

  static int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

 private:
  const int64_t deadline_;
  mutable SharedSpinLock lock_;
  Error error_ GUARDED_BY(lock_);
  bool flag_ = false;
};

}  // namespace zelbo::tolm::common::context
