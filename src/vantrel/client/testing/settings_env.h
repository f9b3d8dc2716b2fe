// A test's coroutine environment that runs its coroutines with settings of
// the test's making, as a client's loop runs them with the client's.
#pragma once

#include <memory>
#include <utility>

#include "common/coroutine/testing/toy_env.h"
#include "vantrel/client/client/client_configs.h"
#include "vantrel/client/client/shared_env.h"

namespace zelbo::tolm::vantrel::client::test {

class SettingsEnv : public common::coroutine::test::ToyEnv, public SharedCoroutineEnv {
 public:
  explicit SettingsEnv(ClientSettings settings) : settings_(std::move(settings)) {}
  // The test keeps the environment for as long as its calls run.
  std::shared_ptr<void> Hold() override { return nullptr; }
  const ClientSettings* settings() const override { return &settings_; }

 private:
  const ClientSettings settings_;
};

}  // namespace zelbo::tolm::vantrel::client::test
