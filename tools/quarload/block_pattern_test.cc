#include "tools/quarload/block_pattern.h"

#include <gtest/gtest.h>

#include <string>

namespace zelbo::tolm::quarload {
namespace {

TEST(BlockPatternTest, EncodedBlocksPassAndOthersFail) {
  std::string data(4 * kUnit, '\0');
  EncodeBlocks(5, 100, 2, 77, data.data(), data.size());
  EXPECT_EQ(0, CountMismatches(5, 100, Expect::Exactly(2, 77), data.data(), data.size()));
  // Every unit is checked on its own LBA.
  EXPECT_EQ(BlockCheck::kOk, CheckUnit(5, 103, Expect::Exactly(2, 77), data.data() + 3 * kUnit));
  UnitHead head;
  ASSERT_TRUE(ReadUnit(data.data() + kUnit, &head));
  EXPECT_EQ(5, head.region);
  EXPECT_EQ(101, head.lba);
  EXPECT_EQ(2, head.version);
  EXPECT_EQ(77u, head.seed);

  struct Case {
    const char* name;
    int64_t region, lba;
    Expect want;
    BlockCheck got;
  };
  const Case cases[] = {
      {"another region", 6, 100, Expect::Exactly(2, 77), BlockCheck::kWrongRegion},
      {"another LBA", 5, 101, Expect::Exactly(2, 77), BlockCheck::kWrongLba},
      {"another version", 5, 100, Expect::Exactly(1, 77), BlockCheck::kWrongVersion},
      {"another write at the version", 5, 100, Expect::Exactly(2, 78), BlockCheck::kWrongSeed},
      {"older than the oldest allowed", 5, 100, Expect{3, 9, true, 0}, BlockCheck::kWrongVersion},
      {"newer than the newest allowed", 5, 100, Expect{1, 1, true, 0}, BlockCheck::kWrongVersion},
      {"inside the range, any seed", 5, 100, Expect{1, 2, true, 0}, BlockCheck::kOk},
      {"at the version, any seed", 5, 100, Expect::AtVersion(2), BlockCheck::kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, CheckUnit(c.region, c.lba, c.want, data.data()));
    // Every unit of the block gets the same verdict.
    EXPECT_EQ(c.got == BlockCheck::kOk ? 0 : 4, CountMismatches(c.region, c.lba, c.want, data.data(), data.size()));
  }
  // Two writes of the same place and version differ in their bytes.
  std::string other(kUnit, '\0');
  EncodeBlocks(5, 100, 2, 78, other.data(), other.size());
  EXPECT_NE(0, data.compare(0, kUnit, other));
  EXPECT_NE(SeedOf(1, 0), SeedOf(1, 1));
  EXPECT_NE(SeedOf(1, 0), SeedOf(2, 0));
}

TEST(BlockPatternTest, CorruptedOrUnwrittenUnitsFail) {
  std::string data(2 * kUnit, '\0');
  for (size_t at : {size_t{0}, size_t{20}, size_t{36}, size_t{1000}, kUnit - 1}) {
    SCOPED_TRACE(at);
    EncodeBlocks(1, 0, 1, 9, data.data(), data.size());
    data[kUnit + at] = static_cast<char>(data[kUnit + at] ^ 0x10);
    EXPECT_EQ(BlockCheck::kBadChecksum, CheckUnit(1, 1, Expect::AtVersion(1), data.data() + kUnit));
    EXPECT_EQ(1, CountMismatches(1, 0, Expect::AtVersion(1), data.data(), data.size()));
    UnitHead head;
    EXPECT_FALSE(ReadUnit(data.data() + kUnit, &head));
  }
  // A hole reads as zeros, whose raw CRC-32C is zero as well: it passes only
  // where a hole is expected, and a damaged unit never does.
  const std::string zeros(kUnit, '\0');
  EXPECT_EQ(BlockCheck::kBadChecksum, CheckUnit(0, 0, Expect{0, 0, true, 0}, zeros.data()));
  Expect or_hole = Expect::AtVersion(1);
  or_hole.hole = true;
  EXPECT_EQ(BlockCheck::kOk, CheckUnit(0, 0, or_hole, zeros.data()));
  EXPECT_EQ(BlockCheck::kBadChecksum, CheckUnit(1, 1, or_hole, data.data() + kUnit));
  std::string almost(zeros);
  almost[kUnit - 1] = 1;
  EXPECT_EQ(BlockCheck::kBadChecksum, CheckUnit(0, 0, or_hole, almost.data()));
}

}  // namespace
}  // namespace zelbo::tolm::quarload
