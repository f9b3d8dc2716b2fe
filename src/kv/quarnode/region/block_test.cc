/*
 * Tests the chunk read check and the block splitting, mostly with tables of cases. Written builds
 * a good read and ChunkAt a location to go with it; a failing case then damages a copy of the read
 * or gives it the wrong size, and names the error code, the LSN left behind and the log line it
 * expects. Neighbouring blocks are filled with different letters, so a block that lands at the
 * wrong LBA shows up in the comparison.
 */
#include "kv/quarnode/region/block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/buffer/checksum.h"
#include "common/log_limit.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/wal/types.h"

namespace zelbo::tolm::kv::qn {
namespace {

using wal::blockmeta::IOBlockMeta;

// Spelled out as numbers, so a change to the values VerifyIO returns fails these tests.
constexpr int kZeroLength = -13163;
constexpr int kIncorrectMeta = -13164;
constexpr int kIncorrectLba = -13165;
constexpr int kIncorrectCrc = -13167;

// 2^56 + 9, which the log lines below show as 72057594037927945; an id cut to 32 bits would appear
// there as 9.
constexpr uint64_t kChunk = 0x0100000000000009;

// Data of `bytes` bytes whose block i is filled with 'a' + i, and the metas a
// log writes for it at `lba` (LSN 40 + i, version 3).
struct Read {
  std::string data;
  std::vector<IOBlockMeta> metas;
  std::string meta_bytes;  // when set, used instead of metas

  common::IOSlice Data() const {
    common::IOSlice s;
    if (!data.empty()) s.append(data);
    return s;
  }
  // meta_bytes wins over metas, so a case can supply a length that is not a multiple of 64.
  common::IOSlice Metas() const {
    common::IOSlice s;
    if (!meta_bytes.empty()) {
      s.append(meta_bytes);
      return s;
    }
    for (const IOBlockMeta& m : metas) s.append(reinterpret_cast<const char*>(m.bytes()), wal::kBlockMetaSize);
    return s;
  }
};

// 6000 bytes give two blocks, 4096 of 'a' and 1904 of 'b', and the second meta's CRC covers just
// the 1904.
Read Written(uint32_t lba, uint32_t bytes) {
  Read r;
  const uint32_t blocks = (bytes + 4095) / 4096;
  for (uint32_t i = 0; i < blocks; ++i) {
    const uint32_t n = std::min<uint32_t>(4096, bytes - i * 4096);
    const std::string block(n, static_cast<char>('a' + i));
    r.data += block;
    IOBlockMeta m;
    m.set_op(wal::kIOWrite);
    // Counts the blocks still to follow: 2, 1, 0 for three blocks.
    m.set_nremains(static_cast<uint16_t>(blocks - 1 - i));
    m.set_crc32(common::crc32v(block));
    m.set_lsn(40 + i);
    m.set_version(3);
    m.set_lba(lba + i);
    r.metas.push_back(m);
  }
  return r;
}

// The chunk LBA differs from the region LBAs in the table, so a log line that mixed the two up
// would not match. The CRC of 77 is only looked for in log lines; good reads pass with it whatever
// their data.
object::DataLocation ChunkAt(uint32_t lba, uint32_t length, uint32_t chunk_lba = 7) {
  object::DataLocation l;
  l.lba = lba;
  l.length = length;
  l.version = 3;
  l.block.mutable_chunk()->set_chunk_id(kChunk);
  l.block.mutable_chunk()->set_chunk_lba(chunk_lba);
  l.block.mutable_chunk()->set_crc32(77);
  return l;
}

TEST(BlockTest, VerifyIOTable) {
  struct Case {
    std::string name;
    object::DataLocation location;
    Read read;
    int want;
    int64_t want_lsn;  // the caller presets -1
    std::string line;  // the one line logged ("" = none)
  };
  // Three locations without a chunk: they pass with an empty read and leave the preset LSN alone.
  object::DataLocation blank;
  blank.length = 4096;
  blank.block.mutable_blank();
  object::DataLocation repeated;
  repeated.block.mutable_repeated()->set_sequence("xyz");
  object::DataLocation unset;
  unset.length = 4096;

  // Takes the read by value and returns the changed copy, so that a table row can be a single
  // expression.
  auto with = [](Read r, const std::function<void(Read*)>& change) {
    change(&r);
    return r;
  };
  // LSNs run 40, 41, 42, so want_lsn tells how far the check got: 42 after three good blocks, 40
  // when the second one fails, -1 when none passed. An expected line may stop early, for instance
  // before a computed CRC, because it is searched for within the logged line.
  const std::vector<Case> cases = {
      {"blank", blank, {}, 0, -1, ""},
      {"repeated", repeated, {}, 0, -1, ""},
      {"unset", unset, {}, 0, -1, ""},
      {"three good blocks", ChunkAt(100, 12288), Written(100, 12288), 0, 42, ""},
      {"short last block", ChunkAt(100, 6000), Written(100, 6000), 0, 41, ""},
      {"empty data", ChunkAt(100, 4096), with(Written(100, 4096), [](Read* r) { r->data.clear(); }), kZeroLength, -1,
       "read empty data: region=9 lba=100, chunk={id: 72057594037927945, lba: 7}."},
      {"empty meta", ChunkAt(100, 4096), with(Written(100, 4096), [](Read* r) { r->metas.clear(); }), kIncorrectMeta,
       -1, "read empty meta: region=9 lba=100, chunk={id: 72057594037927945, lba: 7}."},
      {"more data than the location", ChunkAt(100, 4096), Written(100, 8192), kIncorrectMeta, -1, ""},
      {"unaligned meta", ChunkAt(100, 4096),
       with(Written(100, 4096), [](Read* r) { r->meta_bytes = std::string(100, '\1'); }), kIncorrectMeta, -1,
       "read unaligned meta: region=9 lba=100, chunk={id: 72057594037927945, lba: 7}, meta size=100 unaligned."},
      {"3 blocks, 2 metas", ChunkAt(100, 12288), with(Written(100, 12288), [](Read* r) { r->metas.pop_back(); }),
       kIncorrectMeta, -1,
       "read block/meta count not match: region=9 lba=100, chunk={id: 72057594037927945, lba: 7}, block count=3 != "
       "meta count=2."},
      {"second meta names another LBA", ChunkAt(100, 12288),
       with(Written(100, 12288), [](Read* r) { r->metas[1].set_lba(102); }), kIncorrectLba, 40,
       "read lba not match: region=9 lba=101, chunk={id: 72057594037927945, lba: 8, crc32: 77}, meta={lba: 102, "
       "version: 3, crc32: "},
      {"op 170 before a wrong LBA", ChunkAt(100, 4096),
       with(Written(100, 4096),
            [](Read* r) {
              // Both the op and the LBA are wrong; the incorrect meta code shows that the
              // plausibility check comes first.
              r->metas[0].set_op(170);
              r->metas[0].set_lba(5);
            }),
       kIncorrectMeta, -1,
       "read invalid meta: region=9 lba=100, chunk={id: 72057594037927945, lba: 7, crc: 77}, meta={lba: 5, version: "
       "3, crc: "},
      {"version 0 before a wrong LBA", ChunkAt(100, 4096),
       with(Written(100, 4096),
            [](Read* r) {
              // Again two faults at once: the version has to be refused before the LBA is looked
              // at.
              r->metas[0].set_version(0);
              r->metas[0].set_lba(5);
            }),
       kIncorrectMeta, -1, "read invalid meta: region=9 lba=100"},
      {"op 0", ChunkAt(100, 4096), with(Written(100, 4096), [](Read* r) { r->metas[0].set_op(0); }), kIncorrectMeta, -1,
       "read invalid meta: region=9 lba=100"},
      {"lsn 0 in the second block", ChunkAt(100, 8192),
       with(Written(100, 8192), [](Read* r) { r->metas[1].set_lsn(0); }), kIncorrectMeta, 40,
       "read invalid meta: region=9 lba=101, chunk={id: 72057594037927945, lba: 8"},
      {"crc 0 is not compared", ChunkAt(100, 8192),
       with(Written(100, 8192),
            [](Read* r) {
              // Byte 5000 is byte 904 of the second block. With that block's stored CRC at 0 the
              // change goes unnoticed, and LSN 41 is reported.
              r->data[5000] ^= 1;
              r->metas[1].set_crc32(0);
            }),
       0, 41, ""},
      {"flipped byte", ChunkAt(100, 8192), with(Written(100, 8192), [](Read* r) { r->data[5000] ^= 1; }), kIncorrectCrc,
       40,
       "read crc32 not match: region=9 lba=101 version=3, chunk={id: 72057594037927945, lba: 8, crc32: 77}, "
       "calc_crc32: "},
      {"meta version differs from the location's", ChunkAt(100, 4096),
       with(Written(100, 4096), [](Read* r) { r->metas[0].set_version(99); }), 0, 40, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases log the same message; without the reset the limit could hold back a later one.
    common::ResetLogLimiters();
    test::LogCapture capture;
    int64_t lsn = -1;
    EXPECT_EQ(VerifyIO(9, c.location, c.read.Data(), c.read.Metas(), &lsn), c.want);
    EXPECT_EQ(lsn, c.want_lsn);
    const std::string lines = capture.Take();
    if (c.line.empty()) {
      // This covers a failing case too: data longer than the location is refused without a line.
      EXPECT_EQ(lines, "");
    } else {
      EXPECT_EQ(test::CountOf(lines, "\n"), 1) << lines;
      // rfind with position 0 matches only at the very start of the text.
      EXPECT_EQ(lines.rfind("4 ", 0), 0u) << "error severity: " << lines;
      EXPECT_NE(lines.find(c.line), std::string::npos) << lines;
    }
    // Without an LSN output the answer is the same.
    common::ResetLogLimiters();
    EXPECT_EQ(VerifyIO(9, c.location, c.read.Data(), c.read.Metas(), nullptr), c.want);
  }
}

// The caller's slices are left whole: the check walks copies.
TEST(BlockTest, VerifyIOLeavesTheSlicesWhole) {
  const Read r = Written(10, 12288);
  const common::IOSlice data = r.Data();
  const common::IOSlice metas = r.Metas();
  ASSERT_EQ(VerifyIO(1, ChunkAt(10, 12288), data, metas, nullptr), 0);
  EXPECT_EQ(data.to_string(), r.data);
  // Had the check cut the caller's own slice, fewer than 3 * 64 = 192 bytes would be left.
  EXPECT_EQ(metas.size(), 3u * wal::kBlockMetaSize);
}

TEST(BlockTest, SplitDataSetBlockTable) {
  // Bytes of one value: block i of it filled with (seed + i).
  auto value = [](uint32_t bytes, char seed) {
    std::string s;
    // Stops at the exact end: 8192 bytes make two blocks with no empty third, and 10000 make 4096,
    // 4096 and 1808.
    for (uint32_t i = 0; i * 4096 < bytes; ++i) s += std::string(std::min<uint32_t>(4096, bytes - i * 4096), seed + i);
    return s;
  };
  struct Case {
    std::string name;
    std::vector<std::pair<uint32_t, std::string>> in;
    std::vector<std::pair<uint32_t, std::string>> want;
  };
  const std::string a12 = value(12288, 'a');
  const std::string a10 = value(10000, 'a');
  const std::string a8 = value(8192, 'a');
  const std::vector<Case> cases = {
      {"three blocks", {{5, a12}}, {{5, a12.substr(0, 4096)}, {6, a12.substr(4096, 4096)}, {7, a12.substr(8192)}}},
      {"short last block", {{5, a10}}, {{5, a10.substr(0, 4096)}, {6, a10.substr(4096, 4096)}, {7, a10.substr(8192)}}},
      {"a piece replaces the entry there",
       {{5, a8}, {6, value(4096, 'x')}},
       {{5, a8.substr(0, 4096)}, {6, a8.substr(4096)}}},
      {"single blocks stay",
       {{1, value(4096, 'q')}, {3, value(100, 'r')}},
       {{1, value(4096, 'q')}, {3, value(100, 'r')}}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataSet set;
    for (const auto& [lba, bytes] : c.in) set[lba].append(bytes);
    SplitDataSetBlock(&set);
    std::vector<std::pair<uint32_t, std::string>> got;
    // The map iterates in ascending LBA order, so the rows of `want` have to be listed that way
    // too.
    for (const auto& [lba, slice] : set) got.emplace_back(lba, slice.to_string());
    EXPECT_EQ(got, c.want);
  }
}

TEST(BlockTest, BlankBuffer) {
  EXPECT_TRUE(GetBlankBuffer(0).empty());
  const common::IOSlice b = GetBlankBuffer(4096);
  EXPECT_EQ(b.to_string(), std::string(4096, '\0'));
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn
