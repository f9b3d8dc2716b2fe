/*
 * Checks the block store through its public calls: one test follows data through a write and a
 * wider read, the other goes through the refusals and their codes. Each test builds its own map,
 * so no regions carry over between them.
 */
#include "tools/plain_block_store/block_map.h"

#include <gtest/gtest.h>

#include <string>

#include "common/error.h"

namespace zelbo::tolm::plainstore {
namespace {

TEST(BlockMapTest, WritesReadBackAndUnwrittenBlocksAreZeros) {
  BlockMap m;
  ASSERT_EQ(0, m.NewRegion(1, 7, 4 * kBlock));
  const std::string two = std::string(kBlock, 'a') + std::string(kBlock, 'b');
  // Fills blocks 1 and 2 of 0 to 3, so the full read below has an unwritten block on either side.
  ASSERT_EQ(0, m.Write(1, 7, kBlock, two.data(), 2 * kBlock));
  std::string out;
  ASSERT_EQ(0, m.Read(1, 7, 0, 4 * kBlock, &out));
  EXPECT_EQ(std::string(kBlock, '\0') + two + std::string(kBlock, '\0'), out);
  // The same numbers in another slot are another region.
  EXPECT_EQ(-error::kErrorSSRegionNotFound, m.Read(2, 7, 0, kBlock, &out));
}

TEST(BlockMapTest, RefusesWhatTheRegionCannotTake) {
  BlockMap m;
  ASSERT_EQ(0, m.NewRegion(1, 7, 4 * kBlock));
  // A region of 2^40 bytes costs no block memory until written, and leaves the per-call limit as
  // the sole reason to refuse the last case.
  ASSERT_EQ(0, m.NewRegion(1, 10, int64_t{1} << 40));
  EXPECT_EQ(-error::kErrorQhRegionAlreadyExists, m.NewRegion(1, 7, 4 * kBlock));
  EXPECT_EQ(-error::kErrorKvInvalidParameters, m.NewRegion(1, 8, 100));
  EXPECT_EQ(-error::kErrorKvInvalidParameters, m.NewRegion(1, 9, 0));
  struct Case {
    const char* what;
    int64_t region, offset, len;
    int code;
  };
  // Region 8 was refused above for its size of 100, so the first case also shows that a failed
  // NewRegion leaves no entry. "past the end" starts inside the region: 12288 + 8192 = 20480, over
  // its 16384 bytes.
  const Case cases[] = {
      {"unknown region", 8, 0, kBlock, -error::kErrorSSRegionNotFound},
      {"unaligned offset", 7, 512, kBlock, -error::kErrorKvInvalidParameters},
      {"unaligned length", 7, 0, 100, -error::kErrorKvInvalidParameters},
      {"empty", 7, 0, 0, -error::kErrorKvInvalidParameters},
      {"negative offset", 7, -kBlock, kBlock, -error::kErrorKvInvalidParameters},
      {"past the end", 7, 3 * kBlock, 2 * kBlock, -error::kErrorKvInvalidParameters},
      {"offset past the end", 7, 8 * kBlock, kBlock, -error::kErrorKvInvalidParameters},
      // Inside a large region, but more than one call may hold in memory.
      {"too long for one call", 10, 0, kMaxIoBytes + kBlock, -error::kErrorKvInvalidParameters},
  };
  const std::string data(2 * kBlock, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A refused Read must return before it resizes or fills the output.
    std::string out = "kept";
    EXPECT_EQ(c.code, m.Read(1, c.region, c.offset, c.len, &out));
    EXPECT_EQ("kept", out);
    // Write gets a pointer without a buffer size, so the case longer than these 8192 bytes is
    // tried with Read alone.
    if (c.len <= static_cast<int64_t>(data.size())) {
      EXPECT_EQ(c.code, m.Write(1, c.region, c.offset, data.data(), c.len));
    }
  }
}

}  // namespace
}  // namespace zelbo::tolm::plainstore
