// Test fixture: every block made during a test is freed by its end (after the
// thread's block cache is released).
#pragma once

#include <gtest/gtest.h>

#include "common/buffer/ioslice.h"

namespace zelbo::tolm::common::test {

class BlockLeakCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    crc32_init();
    ioslice::remove_tls_block_chain();
    blocks_before_ = IOSlice::block_count();
    memory_before_ = IOSlice::block_memory();
  }
  void TearDown() override {
    ioslice::remove_tls_block_chain();
    EXPECT_EQ(IOSlice::block_count(), blocks_before_) << "blocks leaked";
    EXPECT_EQ(IOSlice::block_memory(), memory_before_) << "block memory leaked";
  }

 private:
  int64_t blocks_before_ = 0;
  int64_t memory_before_ = 0;
};

}  // namespace zelbo::tolm::common::test
