#include <gtest/gtest.h>

// The server's tests run worker threads and executors. A death-test child
// forked from such a process can hang for ever on a lock another thread held
// at the fork (allocator, logger); re-executing the binary for the child is
// slower but always safe. A command-line flag still overrides this.
int main(int argc, char** argv) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
