/*
 * Exercises the window arithmetic and merge of ReadRegionData and the block checks of VerifyIO
 * through tables of cases, each run under its own trace name. Broken preconditions run in a child
 * process that must abort with the matching assertion text. VerifyIO failures must instead return
 * a code and leave one error record in the log, so those cases check both.
 */
#include "kv/communal/region_chunk/read_region_data.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/buffer/checksum.h"
#include "common/buffer/io_meta.h"
#include "common/testing/log_capture.h"
#include "kv/communal/testing/chunk_test_util.h"

namespace zelbo::tolm::kv::communal::regionchunk {
namespace {

using chunk::test::Pattern;
using chunk::test::Slice;

using chunk::test::kBlock;

using chunk::test::Zeros;

struct Piece {
  uint32_t lba;
  std::string bytes;
};

TEST(ReadRegionDataTest, InitBoundsAndMergedWindow) {
  const std::string two = Pattern(2 * kBlock, 1);
  const std::string one = Pattern(kBlock, 2);
  const std::string a = Pattern(kBlock, 4);
  const std::string b = Pattern(kBlock, 5);
  const std::string three = Pattern(3 * kBlock, 6);
  const std::string d = Pattern(kBlock, 7);
  // The offset does not fit in 32 bits: a mask that cleared the upper half would round it to 4096
  // instead of 2^32 + 4096.
  constexpr int64_t kHigh = (int64_t{1} << 32) + 5000;
  // This comes to 1048577, so the LBA still fits in 32 bits although the byte offset does not.
  constexpr uint32_t kHighLba = static_cast<uint32_t>(((int64_t{1} << 32) + 4096) / 4096);
  struct Case {
    const char* name;
    int64_t offset;
    uint64_t length;
    std::vector<Piece> pieces;
    int64_t aligned_offset;
    int64_t aligned_end;
    uint32_t first_lba;
    uint32_t last_lba;
    bool aligned;
    std::string want;
  };
  // The 904 in several cases is 5000 - 4096, the distance of the requested offset from the start
  // of its block. In the overhang case three blocks are stored at LBA 10 and one at 11: block 10
  // survives, 11 is replaced, and 12 reads as zeros even though the longer piece had bytes for it.
  const std::vector<Case> cases = {
      {"aligned two blocks", 8192, 8192, {{2, two}}, 8192, 16384, 2, 4, true, two},
      {"inside one block", 5000, 100, {{1, one}}, 4096, 8192, 1, 2, false, one.substr(904, 100)},
      {"block start, short", 4096, 100, {{1, one}}, 4096, 8192, 1, 2, false, one.substr(0, 100)},
      {"across a block boundary", 5000, 4096, {{1, two}}, 4096, 12288, 1, 3, false, two.substr(904, 4096)},
      {"no pieces", 5000, 100, {}, 4096, 8192, 1, 2, false, Zeros(100)},
      {"gaps read as zeros",
       8192,
       16384,
       {{2, a}, {4, b}},
       8192,
       24576,
       2,
       6,
       true,
       a + Zeros(kBlock) + b + Zeros(kBlock)},
      {"a later piece cuts an overhang",
       40960,
       12288,
       {{10, three}, {11, d}},
       40960,
       53248,
       10,
       13,
       true,
       three.substr(0, kBlock) + d + Zeros(kBlock)},
      {"offset above 4 GiB",
       kHigh,
       100,
       {{kHighLba, one}},
       (int64_t{1} << 32) + 4096,
       (int64_t{1} << 32) + 8192,
       kHighLba,
       kHighLba + 1,
       false,
       one.substr(904, 100)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadRegionData data;
    data.Init(c.offset, c.length);
    data.Check();
    for (const Piece& p : c.pieces) data.PutPiece(p.lba, Slice(p.bytes));
    EXPECT_EQ(data.offset(), c.offset);
    EXPECT_EQ(data.length(), c.length);
    EXPECT_EQ(data.aligned_offset(), c.aligned_offset);
    EXPECT_EQ(data.aligned_end(), c.aligned_end);
    EXPECT_EQ(data.first_lba(), c.first_lba);
    EXPECT_EQ(data.last_lba(), c.last_lba);
    EXPECT_EQ(data.IsAligned(), c.aligned);
    const common::IOSlice merged = data.MergeData();
    EXPECT_EQ(merged.size(), c.length);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing kilobytes of binary data, as
    // EXPECT_EQ would.
    EXPECT_TRUE(merged.to_string() == c.want);
    // Merging is a read: a second merge gives the same bytes.
    EXPECT_TRUE(data.MergeData().to_string() == c.want);
  }
}

using chunk::test::JoinStdoutToStderr;

// Init takes any window and PutPiece any LBA without complaint; the assertions fire later, in
// Check or in MergeData.
TEST(ReadRegionDataDeathTest, CallerFaultsAreAssertions) {
  // In this style the child re-executes the test binary and runs this test again up to the death
  // statement, so the code before it must be repeatable.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::function<void()> run;
    // Used as part of a regular expression, hence the escaped parentheses in the last case.
    const char* expression;
  };
  const std::vector<Case> cases = {
      {"length 0",
       [] {
         ReadRegionData data;
         data.Init(4096, 0);
         data.Check();
       },
       "offset_ >= 0 && length_ > 0"},
      {"negative offset",
       [] {
         ReadRegionData data;
         data.Init(-4096, 100);
         data.Check();
       },
       "offset_ >= 0 && length_ > 0"},
      {"piece before the window",
       [] {
         ReadRegionData data;
         data.Init(8192, 4096);
         data.PutPiece(1, Slice(Pattern(kBlock, 1)));
         data.MergeData();
       },
       "lba >= first_lba_ && lba < last_lba_"},
      {"piece past the window's end",
       [] {
         ReadRegionData data;
         data.Init(8192, 4096);
         // LBA 2 itself lies in the one-block window, so the range assertion passes and the size
         // assertion catches the second block.
         data.PutPiece(2, Slice(Pattern(2 * kBlock, 1)));
         data.MergeData();
       },
       "merged.size\\(\\) <= expected_size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pattern is matched against the child's stderr, so stdout is joined to it before the case
    // runs. The child must die of SIGABRT; an ordinary exit fails the test.
    EXPECT_EXIT(
        {
          JoinStdoutToStderr();
          c.run();
        },
        ::testing::KilledBySignal(SIGABRT), std::string("tolm abort `") + c.expression + "' failed at");
  }
}

// Block metas carrying these LBAs and CRCs (0 where none is given).
std::string Metas(const std::vector<uint32_t>& lbas, const std::vector<uint32_t>& crcs = {}) {
  std::string out(lbas.size() * 64, '\0');
  for (size_t i = 0; i < lbas.size(); ++i) {
    common::WriteIOMetaLBA(lbas[i], &out[i * 64], 64);
    if (i < crcs.size()) common::WriteIOMetaCRC32(crcs[i], &out[i * 64], 64);
  }
  return out;
}

class VerifyIOTest : public ::testing::Test {
 protected:
  // Runs once ahead of the suite's tests, which compute checksums themselves while building their
  // tables.
  static void SetUpTestSuite() { common::crc32_init(); }
};

TEST_F(VerifyIOTest, CountsLbasAndCrcs) {
  const std::string data = Pattern(2 * kBlock, 3);
  const uint32_t crc0 = common::crc32v(data.data(), kBlock);
  const uint32_t crc1 = common::crc32v(data.data() + kBlock, kBlock);
  // One byte more than a block, so the second block is a single byte and its CRC covers that byte
  // alone, without padding.
  const std::string odd = Pattern(kBlock + 1, 4);
  const uint32_t odd0 = common::crc32v(odd.data(), kBlock);
  const uint32_t odd1 = common::crc32v(odd.data() + kBlock, 1);
  struct Case {
    const char* name;
    uint32_t lba;
    uint32_t lba_count;
    std::string data;
    std::string meta;
    bool verify_crc;
    int want;
    std::string log;  // the error record, empty for none
  };
  // The cases pin the order of the checks as well as their results: empty data wins over empty
  // metas, and with a wrong LBA and a wrong CRC in the same meta the LBA is reported. One 64-byte
  // meta plus 36 bytes makes the 100 that 64 does not divide. XOR with 1 flips a single bit, which
  // guarantees a CRC that differs. The decimal 1491335712 in the last log text is 0x58E3FA20, the
  // value the case before it stores as correct.
  const std::vector<Case> cases = {
      {"LBAs match", 7, 2, data, Metas({7, 8}), false, 0, ""},
      {"more blocks expected", 7, 3, data, Metas({7, 8}), false, -13164,
       "block_count: 2 not match to lba_count: 3 or meta_count: 2."},
      {"more metas than blocks", 7, 2, data, Metas({7, 8, 9}), false, -13164,
       "block_count: 2 not match to lba_count: 2 or meta_count: 3."},
      {"empty data before empty metas", 7, 0, "", "", false, -13163, "empty data."},
      {"empty metas", 7, 1, data.substr(0, kBlock), "", false, -13164, "empty metadata."},
      {"100 bytes of metas", 7, 1, data.substr(0, kBlock), Metas({7}) + std::string(36, '\0'), false, -13164,
       "metadata size: 100 not aligned to 64."},
      {"4097 bytes are two blocks", 7, 2, odd, Metas({7, 8}), false, 0, ""},
      {"4097 bytes are not one block", 7, 1, odd, Metas({7}), false, -13164,
       "block_count: 2 not match to lba_count: 1 or meta_count: 1."},
      {"second LBA wrong", 7, 2, data, Metas({7, 9}), false, -13165, "data lba: 8 not match to meta lba: 9."},
      {"wrong CRC passes without verify_crc", 7, 2, data, Metas({7, 8}, {crc0, crc1 ^ 1}), false, 0, ""},
      {"CRCs match", 7, 2, data, Metas({7, 8}, {crc0, crc1}), true, 0, ""},
      {"short last block hashed over its bytes", 7, 2, odd, Metas({7, 8}, {odd0, odd1}), true, 0, ""},
      {"wrong CRC", 7, 2, data, Metas({7, 8}, {crc0, crc1 ^ 1}), true, -13167,
       "data crc32: " + std::to_string(crc1) + " not match to meta crc32: " + std::to_string(crc1 ^ 1) + "."},
      {"stored CRC 0 is compared", 7, 2, data, Metas({7, 8}, {0, crc1}), true, -13167,
       "data crc32: " + std::to_string(crc0) + " not match to meta crc32: 0."},
      {"LBA before CRC", 7, 2, data, Metas({5, 8}, {0, 0}), true, -13165, "data lba: 7 not match to meta lba: 5."},
      {"CRC-32C from 0, not inverted", 3, 1, "123456789", Metas({3}, {0x58E3FA20}), true, 0, ""},
      {"the published CRC-32C is not this one", 3, 1, "123456789", Metas({3}, {0xE3069283}), true, -13167,
       "data crc32: 1491335712 not match to meta crc32: 3808858755."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::zelbo::tolm::test::ScopedCapture capture;
    EXPECT_EQ(VerifyIO(c.lba, c.lba_count, Slice(c.data), Slice(c.meta), c.verify_crc), c.want);
    std::vector<std::string> errors;
    for (const auto& r : capture.Records()) {
      // Other channels and severities are skipped, so unrelated log output cannot fail a case.
      if (r.channel == "kv" && r.severity == 4) errors.push_back(r.message);
    }
    if (c.log.empty()) {
      // The streamed front() is evaluated only when the expectation fails, so it never runs on an
      // empty vector.
      EXPECT_TRUE(errors.empty()) << errors.front();
    } else {
      // A fatal check, because the next line reads errors[0]; it also ends the remaining cases.
      ASSERT_EQ(errors.size(), 1u);
      // Only the end is compared, which leaves room for a prefix before the message.
      EXPECT_TRUE(errors[0].ends_with(c.log)) << errors[0];
    }
  }
}

}  // namespace
}  // namespace zelbo::tolm::kv::communal::regionchunk
