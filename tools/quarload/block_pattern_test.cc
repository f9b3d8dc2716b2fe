#include "tools/quarload/block_pattern.h"

#include <gtest/gtest.h>

#include <string>

namespace zelbo::tolm::quarload {
namespace {

TEST(BlockPatternTest, EncodedBlocksPassAndOthersFail) {
  std::string data(4 * kUnit, '\0');
  EncodeBlocks(5, 100, 2, data.data(), data.size());
  EXPECT_EQ(0, CountMismatches(5, 100, 2, data.data(), data.size()));
  // Every unit is checked on its own LBA.
  EXPECT_EQ(BlockCheck::kOk, CheckUnit(5, 103, 2, data.data() + 3 * kUnit));

  struct Case {
    const char* name;
    int64_t region, lba, version;
    BlockCheck want;
  };
  const Case cases[] = {
      {"another region", 6, 100, 2, BlockCheck::kWrongRegion},
      {"another LBA", 5, 101, 2, BlockCheck::kWrongLba},
      {"another version", 5, 100, 1, BlockCheck::kWrongVersion},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, CheckUnit(c.region, c.lba, c.version, data.data()));
    // Every unit of the block fails.
    EXPECT_EQ(4, CountMismatches(c.region, c.lba, c.version, data.data(), data.size()));
  }
}

TEST(BlockPatternTest, CorruptedOrUnwrittenUnitsFail) {
  std::string data(2 * kUnit, '\0');
  for (size_t at : {size_t{0}, size_t{20}, size_t{1000}, kUnit - 1}) {
    SCOPED_TRACE(at);
    EncodeBlocks(1, 0, 1, data.data(), data.size());
    data[kUnit + at] = static_cast<char>(data[kUnit + at] ^ 0x10);
    EXPECT_EQ(BlockCheck::kBadChecksum, CheckUnit(1, 1, 1, data.data() + kUnit));
    EXPECT_EQ(1, CountMismatches(1, 0, 1, data.data(), data.size()));
  }
  // A hole reads as zeros, whose raw CRC-32C is zero as well.
  const std::string zeros(kUnit, '\0');
  EXPECT_EQ(BlockCheck::kBadChecksum, CheckUnit(0, 0, 0, zeros.data()));
}

}  // namespace
}  // namespace zelbo::tolm::quarload
