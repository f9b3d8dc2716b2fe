/*
 * Checks the sampled CRC functions and the text dump of the samples against values built
 * separately from flat strings. The fixture turns a string into an IOSlice of a chosen piece size,
 * so the same bytes can be read through different layouts. One test pins the sample offsets, the
 * next compares the two CRC forms over many sizes and parameters, and the others cover changed
 * bytes, empty input, zero samples and a zero step.
 */
#include "common/buffer/sample_crc.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "common/buffer/ioslice.h"
#include "common/testing/block_leak_check.h"
#include "common/testing/death.h"
#include "common/testing/random_bytes.h"

namespace zelbo::tolm::common {
namespace {

using test::RandomBytes;

std::string Hex(const std::string& bytes) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string out;
  // The loop variable is unsigned so that a byte of 0x80 or more gives an index from 0 to 15 and
  // not a negative one; 0xAF becomes "AF".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

class SampleCrcTest : public test::BlockLeakCheck {
 protected:
  // The bytes in pieces of `piece` bytes that do not merge.
  IOSlice Pieces(const std::string& bytes, size_t piece) {
    IOSlice s;
    for (size_t off = 0; off < bytes.size(); off += piece) {
      s.append(bytes.data() + off, std::min(piece, bytes.size() - off));
      // The byte added to junk_ between two appends keeps neighbouring pieces apart; without it
      // they could join and the layouts would no longer differ.
      junk_.push_back('j');
    }
    return s;
  }
  void TearDown() override {
    // junk_ still holds its bytes here, so it is emptied before the base class's TearDown runs.
    junk_.clear();
    test::BlockLeakCheck::TearDown();
  }
  IOSlice junk_;
};

TEST_F(SampleCrcTest, SamplePositions) {
  // len 4, step 1024. Offsets of the samples, worked out by hand.
  struct Case {
    size_t size;
    std::vector<size_t> offsets;  // empty with size > 0: the whole slice
  };
  // The last sample ends at the last byte and may overlap the one before: size 5 gives 0 and 5 - 4
  // = 1. At 1028 the tail offset is 1024, already a step offset, so it appears once.
  const Case cases[] = {
      {0, {}},
      {3, {}},
      {4, {}},
      {5, {0, 1}},
      {1028, {0, 1024}},
      {1029, {0, 1024, 1025}},
      {4096, {0, 1024, 2048, 3072, 4092}},
      {4100, {0, 1024, 2048, 3072, 4096}},
      {4101, {0, 1024, 2048, 3072, 4096, 4097}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size));
    const std::string bytes = RandomBytes(c.size, static_cast<uint32_t>(c.size));
    const IOSlice s = Pieces(bytes, 333);
    std::string samples;
    std::string text = " len: " + std::to_string(c.size) + ", data: \"";
    if (c.offsets.empty()) {
      samples = bytes;
      text += Hex(bytes);
    } else {
      for (size_t i = 0; i < c.offsets.size(); ++i) {
        samples += bytes.substr(c.offsets[i], 4);
        text += Hex(bytes.substr(c.offsets[i], 4));
        if (i + 1 < c.offsets.size()) text += ' ';
      }
    }
    text += '"';
    EXPECT_EQ(GetSampleData_1k(s), text);
    const uint32_t want = c.size == 0 ? 0 : crc32v(samples);
    EXPECT_EQ(SampleCrc32v1_1k(s), want);
    EXPECT_EQ(SampleCrc32v2_1k(s), want);
  }
}

TEST_F(SampleCrcTest, BothFormsAgreeOverLayouts) {
  const std::string bytes = RandomBytes(70001, 1);
  struct Params {
    uint64_t len, step;
  };
  const Params params[] = {{4, 1024}, {4, 2048}, {4, 512}, {100, 1000}, {1, 97}, {3000, 4096}, {0, 100}};
  for (size_t size : {size_t{1}, size_t{4}, size_t{4096}, size_t{8191}, size_t{70001}}) {
    // The first piece size leaves each slice whole. With 7 bytes a piece ends at 2050, so the
    // sample at 2048 to 2051 crosses into the next piece.
    for (size_t piece : {size_t{1000000}, size_t{1023}, size_t{7}}) {
      const IOSlice s = Pieces(bytes.substr(0, size), piece);
      for (const Params& p : params) {
        for (uint32_t seed : {0u, 0xFFFFFFFFu}) {
          ASSERT_EQ(SampleCrc32c(seed, s, p.len, p.step), SampleCrc32c2(seed, s, p.len, p.step))
              << "size " << size << " piece " << piece << " len " << p.len << " step " << p.step;
        }
      }
    }
  }
  const IOSlice s = Pieces(bytes, 5000);
  EXPECT_EQ(SampleCrc32v1_2k(s), SampleCrc32v2_2k(s));
  EXPECT_EQ(SampleCrc32v2_512(s), SampleCrc32c(0, s, 4, 512));
  EXPECT_EQ(GetSampleData_2k(s), GetSampleData(s, 4, 2048));
}

TEST_F(SampleCrcTest, DetectsChangedSampledBytesOnly) {
  const std::string bytes = RandomBytes(8192, 2);
  IOSlice a = Pieces(bytes, 8192);
  IOSlice b = Pieces(bytes, 100);
  EXPECT_EQ(SampleCrc32v2_1k(a), SampleCrc32v2_1k(b));

  // These are the first byte of the first sample, the last byte of the sample at 1024, and the
  // last byte of the tail sample at 8188.
  for (size_t pos : {size_t{0}, size_t{1027}, size_t{8191}}) {  // sampled bytes
    std::string changed = bytes;
    changed[pos] ^= 0x40;
    EXPECT_NE(SampleCrc32v2_1k(Pieces(changed, 100)), SampleCrc32v2_1k(a)) << pos;
    EXPECT_NE(SampleCrc32v1_1k(Pieces(changed, 100)), SampleCrc32v1_1k(a)) << pos;
  }
  std::string unsampled = bytes;
  unsampled[500] ^= 0x40;
  EXPECT_EQ(SampleCrc32v2_1k(Pieces(unsampled, 100)), SampleCrc32v2_1k(a));
}

TEST_F(SampleCrcTest, EmptyAndZeroSamples) {
  const IOSlice empty;
  // The seed 7 shows that an empty slice gives 0 and not the seed.
  EXPECT_EQ(SampleCrc32c(7, empty, 4, 1024), 0u);
  EXPECT_EQ(SampleCrc32c2(7, empty, 4, 1024), 0u);
  EXPECT_EQ(GetSampleData_1k(empty), " len: 0, data: \"\"");

  // Zero samples from 0 give 0 whatever the other bytes are.
  std::string bytes(4096, '\x55');
  for (size_t off : {0, 1024, 2048, 3072, 4092}) bytes.replace(off, 4, 4, '\0');
  const IOSlice s = Pieces(bytes, 4096);
  EXPECT_EQ(SampleCrc32v1_1k(s), 0u);
  EXPECT_EQ(SampleCrc32v2_1k(s), 0u);
}

TEST(SampleCrcDeathTest, StepZeroIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  IOSlice s;
  s.append(std::string(100, 'x'));
  TOLM_EXPECT_ASSERTION_FAILS(SampleCrc32c(0, s, 4, 0), "step > 0");
  TOLM_EXPECT_ASSERTION_FAILS(SampleCrc32c2(0, s, 4, 0), "step > 0");
  TOLM_EXPECT_ASSERTION_FAILS(GetSampleData(s, 4, 0), "step > 0");
}

}  // namespace
}  // namespace zelbo::tolm::common
