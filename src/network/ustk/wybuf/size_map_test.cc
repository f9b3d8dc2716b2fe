/*
 * Checks the table of size classes: a few listed requests with their class size, span length and
 * batch, then the mapping over the range of small sizes, and last the order of the classes and the
 * waste in their spans.
 */
#include <gtest/gtest.h>

#include "network/ustk/wybuf/wybuf_internal.h"

namespace zelbo::tolm::network::ustk {
namespace {

TEST(WybufSizeMap, ClassesFollowTheWasteRule) {
  wybuf_size_map_init();
  EXPECT_EQ(g_size_map.num_classes, 109) << "108 classes and the reserved class 0";

  struct Listed {
    uint32_t request;
    uint32_t size;
    uint32_t pages;
    uint32_t batch;
  };
  // The batches equal 64 KiB over the class size, held between 4 and 32. Size 11264 needs 2 pages
  // because one would waste 9216 bytes, above the 8192 allowed; two waste 7168 of 16384.
  const Listed listed[] = {
      {8, 8, 1, 32},
      {1024, 1024, 1, 32},
      {1025, 1152, 1, 32},
      {2048, 2048, 1, 32},
      {2304, 2304, 1, 28},
      {11000, 11264, 2, 5},
      {12288, 12288, 1, 5},
      {65536, 65536, 4, 4},
      {1u << 20, 1u << 20, 64, 4},
      {1u << 21, 1u << 21, 128, 4},
  };
  for (const Listed& c : listed) {
    SCOPED_TRACE(c.request);
    const uint32_t cls = wybuf_size_class(c.request);
    EXPECT_EQ(g_size_map.sizes[cls], c.size);
    EXPECT_EQ(g_size_map.pages[cls], c.pages);
    EXPECT_EQ(g_size_map.move_num[cls], c.batch);
  }
  const uint32_t top = wybuf_size_class(1u << 21);
  EXPECT_EQ((g_size_map.pages[top] << kWybufPageShift) / g_size_map.sizes[top], 4u) << "four 2 MiB buffers a span";

  // Every request maps to the smallest class that holds it.
  for (uint32_t s = 1; s <= kWybufMaxSmall; s += (s < 4096 ? 1 : 61)) {
    const uint32_t cls = wybuf_size_class(s);
    ASSERT_GE(cls, 1u) << s;
    ASSERT_LT(static_cast<int>(cls), g_size_map.num_classes) << s;
    ASSERT_GE(g_size_map.sizes[cls], s) << s;
    // For class 1 this reads the reserved class 0, whose size must therefore be 0.
    ASSERT_LT(g_size_map.sizes[cls - 1], s) << s;
  }
  for (int c = 2; c < g_size_map.num_classes; ++c) {
    ASSERT_GT(g_size_map.sizes[c], g_size_map.sizes[c - 1]);
    const uint64_t span = static_cast<uint64_t>(g_size_map.pages[c]) << kWybufPageShift;
    // A 12288-byte class leaves 4096 of 65536 bytes, within the limit of 8192.
    EXPECT_LE(span % g_size_map.sizes[c], span / 8) << "class " << c << " wastes more than 1/8";
  }
}

}  // namespace
}  // namespace zelbo::tolm::network::ustk
