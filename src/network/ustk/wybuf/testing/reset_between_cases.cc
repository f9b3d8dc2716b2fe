// The allocator is set up once per process; each case of the allocator's
// test binary sets up its own, so the set-up of the one before goes when a
// case ends.
#include <gtest/gtest.h>

#include "network/ustk/wybuf/wybuf_internal.h"

namespace zelbo::tolm::network::ustk::test {
namespace {

class ResetBetweenCases : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override { wybuf_test_reset(); }
};

[[maybe_unused]] const bool kInstalled = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ResetBetweenCases);
  return true;
}();

}  // namespace
}  // namespace zelbo::tolm::network::ustk::test
