#include <gtest/gtest.h>

#include "common/log_limit.h"

namespace {

// Limited log lines are counted per statement over the process: a case that
// counts limited lines must not find its limit used up by an earlier case
// (a shuffled or repeated run puts any case first).
class FreshLogLimiters : public testing::EmptyTestEventListener {
 public:
  void OnTestStart(const testing::TestInfo&) override { zelbo::tolm::common::ResetLogLimiters(); }
};

}  // namespace

// The server's tests run worker threads and executors. A death-test child
// forked from such a process can hang for ever on a lock another thread held
// at the fork (allocator, logger); re-executing the binary for the child is
// slower but always safe. A command-line flag still overrides this.
int main(int argc, char** argv) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new FreshLogLimiters);
  return RUN_ALL_TESTS();
}
