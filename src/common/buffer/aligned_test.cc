#include "common/buffer/aligned.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

namespace zelbo::tolm::common {
namespace {

TEST(AlignedAlloc, ReturnsAlignedUnroundedMemory) {
  struct Case {
    size_t alignment, size;
  };
  for (const Case& c : {Case{4096, 4096}, Case{4096, 100}, Case{8, 1}, Case{64, 12345}, Case{1 << 21, 10}}) {
    void* p = AlignedAlloc(c.alignment, c.size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.alignment, 0u) << c.alignment;
    std::memset(p, 0xAB, c.size);  // the whole size is usable
    AlignedFree(p);
  }
  AlignedFree(nullptr);
}

TEST(AlignedAlloc, BlockMemPackagesTheAllocation) {
  BlockMem m = BlockMem_AllocateAligned(8192, 4096);
  ASSERT_NE(m.data, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(m.data) % 4096, 0u);
  EXPECT_EQ(m.size, 8192u);
  EXPECT_EQ(m.deleter, &AlignedFree);
  EXPECT_EQ(m.meta, 0u);
  m.deleter(m.data);
}

TEST(AlignedAllocDeathTest, RefusesBadArguments) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(AlignedAlloc(12, 64), ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_EXIT(AlignedAlloc(4, 64), ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_EXIT(AlignedAlloc(64, 0), ::testing::KilledBySignal(SIGABRT), "");
}

}  // namespace
}  // namespace zelbo::tolm::common
