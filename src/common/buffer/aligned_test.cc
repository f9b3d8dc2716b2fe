/*
 * Checks the alignment, usable size and release of aligned memory, its BlockMem package, and the
 * assertions that stop bad arguments.
 */
#include "common/buffer/aligned.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

#include "common/testing/death.h"

namespace zelbo::tolm::common {
namespace {

TEST(AlignedAlloc, ReturnsAlignedUnroundedMemory) {
  struct Case {
    size_t alignment, size;
  };
  // The sizes include ones far below the alignment, such as 10 bytes at 2 MiB.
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
  // 12 is no power of two: 12 & 11 = 8. The next case, 4, is one but fails the pointer-size test
  // where pointers take 8 bytes.
  TOLM_EXPECT_ASSERTION_FAILS(AlignedAlloc(12, 64), "!\\(alignment & \\(alignment - 1\\)\\)");
  TOLM_EXPECT_ASSERTION_FAILS(AlignedAlloc(4, 64), "alignment % sizeof\\(void\\*\\) == 0");
  TOLM_EXPECT_ASSERTION_FAILS(AlignedAlloc(64, 0), "size > 0");
}

}  // namespace
}  // namespace zelbo::tolm::common
