// Holds a spin flag for a scope: for the few-instruction critical sections of
// the transport's control side.
#pragma once

#include <atomic>

namespace zelbo::tolm::network::transport {

class QxSpinGuard {
 public:
  explicit QxSpinGuard(std::atomic_flag& flag) : flag_(flag) {
    while (flag_.test_and_set(std::memory_order_acquire)) {
      __builtin_ia32_pause();
    }
  }
  ~QxSpinGuard() { flag_.clear(std::memory_order_release); }
  QxSpinGuard(const QxSpinGuard&) = delete;
  QxSpinGuard& operator=(const QxSpinGuard&) = delete;

 private:
  std::atomic_flag& flag_;
};

}  // namespace zelbo::tolm::network::transport
