// A coroutine environment that a call in flight can hold: its completion,
// which arrives on another thread, may come after the environment's owner
// is gone.
#pragma once

#include <memory>

namespace zelbo::tolm::vantrel::client {

class SharedCoroutineEnv {
 public:
  virtual ~SharedCoroutineEnv() = default;
  // A reference that keeps the environment (not its owner) alive.
  virtual std::shared_ptr<void> Hold() = 0;
};

}  // namespace zelbo::tolm::vantrel::client
