// A coroutine environment that a call in flight can hold: its completion,
// which arrives on another thread, may come after the environment's owner
// is gone.
#pragma once

#include <memory>

namespace zelbo::tolm::vantrel::client {

struct ClientSettings;

class SharedCoroutineEnv {
 public:
  virtual ~SharedCoroutineEnv() = default;
  // A reference that keeps the environment (not its owner) alive.
  virtual std::shared_ptr<void> Hold() = 0;
  // The settings of the client that owns the environment; null for none.
  // They live as long as the environment.
  virtual const ClientSettings* settings() const { return nullptr; }
};

}  // namespace zelbo::tolm::vantrel::client
