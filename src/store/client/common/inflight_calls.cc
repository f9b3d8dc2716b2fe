/*
 * Keeps attached controllers in a set and detached completions as a bare count, under one mutex;
 * the tracker is idle only when both are zero. Begin adds a controller, which then leaves through
 * End, or through Detach followed by EndDetached. Those last steps signal the condition that
 * WaitIdle sleeps on.
 */
#include "store/client/common/inflight_calls.h"

#include <chrono>

#include "common/mutex.h"
#include "common/rpc/controller.h"

namespace zelbo::tolm::store::cc {

void InflightCalls::Begin(common::rpc::Controller* cntl) {
  common::MutexLock l(mu_);
  calls_.insert(cntl);
  ++started_;
}

void InflightCalls::End(common::rpc::Controller* cntl) {
  common::MutexLock l(mu_);
  calls_.erase(cntl);
  if (calls_.empty() && detached_ == 0) idle_.notify_all();
}

void InflightCalls::Detach(common::rpc::Controller* cntl) {
  common::MutexLock l(mu_);
  if (calls_.erase(cntl) != 0) ++detached_;
}

void InflightCalls::EndDetached() {
  common::MutexLock l(mu_);
  if (detached_ > 0) --detached_;
  if (calls_.empty() && detached_ == 0) idle_.notify_all();
}

void InflightCalls::CancelAll() {
  // The layer runs no completion inside StartCancel, so the lock keeps each
  // controller alive while it is cancelled.
  common::MutexLock l(mu_);
  for (common::rpc::Controller* cntl : calls_) cntl->StartCancel();
}

bool InflightCalls::WaitIdle(uint64_t timeout_ms, uint64_t (*now_ns)()) {
  const uint64_t start_ms = now_ns() / 1000000;
  common::MutexLock l(mu_);
  while (!calls_.empty() || detached_ != 0) {
    if (now_ns() / 1000000 - start_ms > timeout_ms) return false;
    // The 10 ms bound brings the loop back to read now_ns even if nothing signals, so the timeout
    // is noticed.
    idle_.wait_for(l, std::chrono::milliseconds(10));
  }
  return true;
}

size_t InflightCalls::in_flight() const {
  common::MutexLock l(mu_);
  return calls_.size() + detached_;
}

uint64_t InflightCalls::started() const {
  common::MutexLock l(mu_);
  return started_;
}

}  // namespace zelbo::tolm::store::cc
