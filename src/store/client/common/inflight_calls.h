// The asynchronous RPC calls a chunk store client core has in flight. Their
// completions run on the RPC layer's threads and may come after the core is
// gone, so the core cancels what is left when it closes and waits until
// every completion has run. The set is shared with the completions: it
// outlives the core when a completion is late.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_set>

#include "common/mutex.h"

namespace zelbo::tolm::common::rpc {
class Controller;
}  // namespace zelbo::tolm::common::rpc

namespace zelbo::tolm::store::cc {

class InflightCalls {
 public:
  // Before the call starts.
  void Begin(common::rpc::Controller* cntl);
  // Last thing of the call's completion, after its callback has run and
  // before the controller is freed.
  void End(common::rpc::Controller* cntl);
  // For a completion that hands its controller on to its callback, which
  // may free it at once: Detach before the callback (no cancel reaches the
  // controller after), EndDetached as the completion's last step.
  void Detach(common::rpc::Controller* cntl);
  void EndDetached();
  // Asks the RPC layer to cancel every call in flight; their completions
  // still run, with a failed controller.
  void CancelAll();
  // Until no call is in flight, or `timeout_ms` of `now_ns` (nanoseconds)
  // have passed. True when none is left.
  bool WaitIdle(uint64_t timeout_ms, uint64_t (*now_ns)());

  size_t in_flight() const;
  // Calls begun in all.
  uint64_t started() const;

 private:
  mutable common::Mutex mu_;
  common::CondVar idle_;
  std::unordered_set<common::rpc::Controller*> calls_ GUARDED_BY(mu_);
  uint64_t started_ GUARDED_BY(mu_) = 0;
  size_t detached_ GUARDED_BY(mu_) = 0;
};

}  // namespace zelbo::tolm::store::cc
