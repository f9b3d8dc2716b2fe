/*
 * Holds the pattern encoder and checker to a second, plain encoder kept here. RefUnit builds a
 * unit one word at a time, and the first test compares its bytes with what EncodeBlocks and
 * EncodeUnits write, whatever the grouping. The second test damages such a unit and recomputes its
 * checksum, so ReadUnit has to reject it by the magic or the body. The last two work on encoded
 * blocks and go through the verdicts of CheckUnit, the counts of CountMismatches and the treatment
 * of holes.
 */
#include "tools/quarload/block_pattern.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/buffer/checksum.h"

namespace zelbo::tolm::quarload {
namespace {

// The unit as the first encoder wrote it, one mix after another: the bytes
// every ack log and every block written so far hold.
uint64_t RefMix(uint64_t x) {
  // A separate copy of the encoder's Mix: if only one of the two changes, the byte comparison
  // fails. Sums and products wrap modulo 2^64.
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

std::string RefUnit(int64_t region, int64_t lba, int64_t version, uint64_t seed) {
  std::string unit(kUnit, '\0');
  // Five 8-byte words make the 40-byte header, so the body starts at offset 40.
  const uint64_t head[5] = {0x324b4c42444c51ULL, static_cast<uint64_t>(region), static_cast<uint64_t>(lba),
                            static_cast<uint64_t>(version), seed};
  std::memcpy(unit.data(), head, sizeof(head));
  // The nesting order has to match BodyStart, or the whole body differs. This start value is not
  // stored itself; the first body word is its mix.
  uint64_t state = RefMix(seed ^ RefMix(static_cast<uint64_t>(region) ^
                                        RefMix(static_cast<uint64_t>(lba) ^ RefMix(static_cast<uint64_t>(version)))));
  // The last step is at 40 + 506 * 8 = 4088, where only 4092 - 4088 = 4 bytes are left before the
  // checksum, so min cuts the word in half.
  for (size_t at = sizeof(head); at < kUnit - 4; at += sizeof(uint64_t)) {
    state = RefMix(state);
    std::memcpy(unit.data() + at, &state, std::min(sizeof(uint64_t), kUnit - 4 - at));
  }
  const uint32_t crc = common::crc32c(0, unit.data(), kUnit - 4);
  std::memcpy(unit.data() + kUnit - 4, &crc, sizeof(crc));
  return unit;
}

struct Place {
  int64_t region, lba, version;
  uint64_t seed;
};
// Seven entries let the EncodeUnits loop below reach a group of four with three left over.
// Starting from LBA -1, the second unit has LBA 0; starting from 2^32 - 1, it needs more than 32
// bits.
const Place kPlaces[] = {
    {0, 0, 0, 0},
    {1, 0, 1, 9},
    {5, 100, 2, 77},
    {7, 123456789, 3, 0xffffffffffffffffULL},
    {-1, -1, -1, 1},
    {1LL << 40, (1LL << 32) - 1, 1LL << 62, 0x8000000000000000ULL},
    {3, 42, 9, 0x0123456789abcdefULL},
};

TEST(BlockPatternTest, SameBytesAsTheSerialEncoder) {
  // One unit a call, several consecutive units (grouped four at a time,
  // and a group left over) and units of several writes together.
  for (const Place& p : kPlaces) {
    SCOPED_TRACE(testing::Message() << p.region << "/" << p.lba << "/" << p.version << "/" << p.seed);
    for (size_t units : {size_t{1}, size_t{4}, size_t{7}}) {
      // The filler is not zero, so a byte the encoder skips shows up in the comparison.
      std::string data(units * kUnit, 'x');
      EncodeBlocks(p.region, p.lba, p.version, p.seed, data.data(), data.size());
      for (size_t i = 0; i < units; ++i) {
        const std::string want = RefUnit(p.region, p.lba + static_cast<int64_t>(i), p.version, p.seed);
        EXPECT_EQ(want, data.substr(i * kUnit, kUnit)) << "unit " << i << " of " << units;
        UnitHead head;
        ASSERT_TRUE(ReadUnit(want.data(), &head));
        EXPECT_EQ(p.lba + static_cast<int64_t>(i), head.lba);
        EXPECT_EQ(p.seed, head.seed);
      }
    }
  }
  // Sizes 1 to 3 use the small groups alone, 4 the full group, and 5 to 7 the full group followed
  // by each small one.
  for (size_t n = 1; n <= std::size(kPlaces); ++n) {
    std::vector<UnitHead> heads;
    // All buffers exist before their addresses are taken and the vector does not grow afterwards,
    // so the pointers in units stay valid.
    std::vector<std::string> bufs(n, std::string(kUnit, 'x'));
    std::vector<char*> units;
    for (size_t i = 0; i < n; ++i) {
      heads.push_back(UnitHead{kPlaces[i].region, kPlaces[i].lba, kPlaces[i].version, kPlaces[i].seed});
      units.push_back(bufs[i].data());
    }
    EncodeUnits(heads.data(), units.data(), n);
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(RefUnit(kPlaces[i].region, kPlaces[i].lba, kPlaces[i].version, kPlaces[i].seed), bufs[i])
          << "unit " << i << " of " << n;
    }
  }
}

TEST(BlockPatternTest, OnlyTheEncodedBytesRead) {
  // The check compares each body word with the mix of the stored word
  // before it: a unit whose checksum was made over wrong bytes must still
  // fail wherever they are.
  const Place& p = kPlaces[2];
  const std::string good = RefUnit(p.region, p.lba, p.version, p.seed);
  // Works on a copy and makes the checksum match the altered bytes, which gets the unit past
  // ReadUnit's CRC comparison.
  const auto with_crc = [](std::string unit) {
    const uint32_t crc = common::crc32c(0, unit.data(), kUnit - 4);
    std::memcpy(unit.data() + kUnit - 4, &crc, sizeof(crc));
    return unit;
  };
  std::string shifted = good;  // the right chain, one mix on
  uint64_t word = 0;
  std::memcpy(&word, good.data() + 40, sizeof(word));
  // Mixing before storing puts the second body word in the first one's place, and so on. Each word
  // still follows from its predecessor, so only the comparison of the first word with the header's
  // start value can reject this unit.
  for (size_t at = 40; at < kUnit - 4; at += sizeof(word)) {
    word = RefMix(word);
    std::memcpy(shifted.data() + at, &word, std::min(sizeof(word), kUnit - 4 - at));
  }
  std::string other_body = RefUnit(p.region, p.lba + 1, p.version, p.seed);
  other_body.replace(0, 40, good, 0, 40);
  struct Case {
    const char* name;
    std::string unit;
  };
  std::vector<Case> cases = {{"another unit's body under this header", with_crc(other_body)},
                             {"the chain one mix on", with_crc(shifted)}};
  // The offsets hit the first word twice, the second, one in the middle (40 + 245 * 8 = 2000), the
  // last whole word, and the first and last bytes of the 4-byte tail.
  for (size_t at : {size_t{40}, size_t{41}, size_t{48}, size_t{2000}, size_t{40 + 505 * 8}, size_t{40 + 506 * 8},
                    size_t{kUnit - 5}}) {
    std::string bad = good;
    bad[at] = static_cast<char>(bad[at] ^ 0x01);
    cases.push_back({"a body byte changed, checksum made anew", with_crc(bad)});
  }
  // The body does not depend on the magic, so its chain still matches and only the magic
  // comparison fails.
  std::string bad_magic = good;
  bad_magic[0] = static_cast<char>(bad_magic[0] ^ 0x01);
  cases.push_back({"another magic, checksum made anew", with_crc(bad_magic)});
  UnitHead head;
  ASSERT_TRUE(ReadUnit(good.data(), &head));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(testing::Message() << cases[i].name << " #" << i);
    EXPECT_FALSE(ReadUnit(cases[i].unit.data(), &head));
    // CheckUnit gives this verdict for any unit ReadUnit refuses, even when the CRC itself
    // matches.
    EXPECT_EQ(BlockCheck::kBadChecksum,
              CheckUnit(p.region, p.lba, Expect::Exactly(p.version, p.seed), cases[i].unit.data()));
  }
}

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
  // CheckUnit compares region, LBA, version and seed in that order and returns the first
  // difference. Each failing case changes one of them, so the verdict must name that one.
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
  // Mix is one-to-one, so two write numbers under one run seed cannot give the same seed.
  EXPECT_NE(SeedOf(1, 0), SeedOf(1, 1));
  EXPECT_NE(SeedOf(1, 0), SeedOf(2, 0));
}

TEST(BlockPatternTest, CorruptedOrUnwrittenUnitsFail) {
  std::string data(2 * kUnit, '\0');
  // These fall in the magic, the LBA, the seed, the body and the stored checksum.
  for (size_t at : {size_t{0}, size_t{20}, size_t{36}, size_t{1000}, kUnit - 1}) {
    SCOPED_TRACE(at);
    // Encoding again undoes the flip of the round before.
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
  // Version 0 is allowed and the zero fields would match region 0 and LBA 0, so the refusal comes
  // from the magic; hole stays false by default.
  EXPECT_EQ(BlockCheck::kBadChecksum, CheckUnit(0, 0, Expect{0, 0, true, 0}, zeros.data()));
  Expect or_hole = Expect::AtVersion(1);
  or_hole.hole = true;
  EXPECT_EQ(BlockCheck::kOk, CheckUnit(0, 0, or_hole, zeros.data()));
  // The second unit still carries the loop's last flip, in its checksum.
  EXPECT_EQ(BlockCheck::kBadChecksum, CheckUnit(1, 1, or_hole, data.data() + kUnit));
  std::string almost(zeros);
  // One nonzero byte ends the hole exception, and the unit is then judged like any other.
  almost[kUnit - 1] = 1;
  EXPECT_EQ(BlockCheck::kBadChecksum, CheckUnit(0, 0, or_hole, almost.data()));
}

}  // namespace
}  // namespace zelbo::tolm::quarload
