// The client's process-wide settings as a process starts with them, for a
// case's time: the registry and the chunk store client's set-up reset
// (ClientConfigs::ResetForTest) when it begins and when it ends, so that
// cases that set the library up, name its files or change its registry
// share one process.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "vantrel/client/client/client_configs.h"

namespace zelbo::tolm::vantrel::client::test {

class FreshClientSettings {
 public:
  FreshClientSettings() { ClientConfigs::ResetForTest(); }
  ~FreshClientSettings() { ClientConfigs::ResetForTest(); }
  FreshClientSettings(const FreshClientSettings&) = delete;
  FreshClientSettings& operator=(const FreshClientSettings&) = delete;
};

// Runs `check` with fresh settings; it returns what went wrong, empty when
// nothing did.
inline void ExpectWithFreshSettings(const std::function<std::string()>& check) {
  FreshClientSettings fresh;
  EXPECT_EQ(check(), "");
}

}  // namespace zelbo::tolm::vantrel::client::test
