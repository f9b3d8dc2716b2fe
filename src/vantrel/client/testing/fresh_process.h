// Runs a check in a fresh process: the client's settings are read once per
// process, so each case of a table gets its own (a death-test child, which
// also keeps repeated and shuffled runs apart). The check returns what went
// wrong, empty when nothing did; the child prints it and exits 1.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "common/testing/temp_dir.h"

namespace zelbo::tolm::vantrel::client::test {

inline void ExpectInFreshProcess(const std::function<std::string()>& check) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string what = check();
        if (!what.empty()) std::fprintf(stderr, "%s\n", what.c_str());
        std::fflush(stderr);
        std::_Exit(what.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // What the child made below its parent's folder (its settings file).
  ::zelbo::tolm::test::RemoveTempDir("");
}

}  // namespace zelbo::tolm::vantrel::client::test
