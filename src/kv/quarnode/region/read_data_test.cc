/*
 * Builds reads by hand, with no region or index behind them: a helper sets the window through Init
 * and puts generated blocks straight into blocks_, and the tests compare the full, sparse and
 * valid views with bytes worked out separately. The generated bytes depend on their region offset
 * and are never zero, so a misplaced piece and a zero-filled hole both show. One test follows a
 * chunk message from a destroyed read to its next use on the same thread, and the death tests
 * match the text of the failed assertion.
 */
#include "kv/quarnode/region/read_data.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kv/quarnode/testing/kept_chunks.h"

namespace zelbo::tolm::kv::qn {
namespace {

constexpr uint32_t kBlock = 4096;

// n blocks of region data starting at lba: every byte tells its region
// offset, so a view cut at the wrong place shows.
std::string RegionBytes(uint32_t lba, uint32_t n) {
  std::string s(uint64_t{n} * kBlock, '\0');
  for (size_t i = 0; i < s.size(); ++i) {
    const uint64_t pos = uint64_t{lba} * kBlock + i;
    // The remainder is 0 to 250, so the byte is 1 to 251. One block further on, the sum grows by 7
    // x 4096 + 1, which is 59 modulo 251, so neighbouring blocks differ at every position.
    s[i] = static_cast<char>(1 + (pos * 7 + pos / kBlock) % 251);  // never 0: holes stand out
  }
  return s;
}

// A read of (offset, length) whose lookup found pieces of n blocks at the
// given LBAs.
ReadData Read(int64_t offset, uint64_t length, const std::map<uint32_t, uint32_t>& pieces) {
  ReadData rd;
  rd.Init(offset, length);
  // A run of n blocks becomes one entry under its first LBA. Nothing here checks that it fits the
  // window, which lets the death tests plant bad pieces.
  for (const auto& [lba, n] : pieces) rd.blocks_[lba].append(RegionBytes(lba, n));
  return rd;
}

TEST(ReadDataTest, InitSetsTheBlockWindow) {
  struct Case {
    int64_t offset;
    uint64_t length;
    int64_t aligned_offset, aligned_end;
    uint32_t first_lba, last_lba;
  };
  // In the first case 3584 + 1024 = 4608 rounds up to 8192, so 1024 bytes need two blocks. The
  // last case starts at byte 2^32 and would fail if an offset were cut to 32 bits.
  const Case cases[] = {
      {3584, 1024, 0, 8192, 0, 2},
      {0, 4096, 0, 4096, 0, 1},
      {512, 1024, 0, 4096, 0, 1},
      {8192, 1, 8192, 12288, 2, 3},
      {int64_t{4096} * 1048576, 4096, int64_t{4096} * 1048576, int64_t{4096} * 1048577, 1048576, 1048577},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    ReadData rd;
    rd.Init(c.offset, c.length);
    EXPECT_EQ(c.offset, rd.offset_);
    EXPECT_EQ(c.length, rd.length_);
    EXPECT_EQ(c.aligned_offset, rd.aligned_offset_);
    EXPECT_EQ(c.aligned_end, rd.aligned_end_);
    EXPECT_EQ(c.first_lba, rd.first_lba_);
    EXPECT_EQ(c.last_lba, rd.last_lba_);
  }
}

TEST(ReadDataTest, FullViewAcrossABlockBoundary) {
  // The window holds 8192 bytes; dropping 3584 from the front and cutting to 1024 leaves 512 bytes
  // from each block.
  const ReadData rd = Read(3584, 1024, {{0, 1}, {1, 1}});
  const std::string b0 = RegionBytes(0, 1), b1 = RegionBytes(1, 1);
  EXPECT_EQ(b0.substr(3584) + b1.substr(0, 512), rd.MergeFullData().to_string());
}

TEST(ReadDataTest, FullView) {
  struct Case {
    const char* name;
    int64_t offset;
    uint64_t length;
    std::map<uint32_t, uint32_t> pieces;  // lba -> blocks
  };
  // With offset 100 and length 20480 the end, 20580, rounds up to 24576: six blocks, of which 2
  // and 3 are present, leaving holes at 0-1 and 4-5.
  const Case cases[] = {
      {"never written block", 0, 4096, {}},
      {"one block", 0, 4096, {{0, 1}}},
      {"sector-aligned inside a block", 512, 1024, {{0, 1}}},
      {"piece in the middle", 0, 5 * 4096, {{2, 1}}},
      {"multi-block piece", 4096, 4 * 4096, {{2, 2}}},
      {"unaligned window, holes at both ends", 100, 5 * 4096, {{2, 1}, {3, 1}}},
      {"no piece, unaligned", 100, 10000, {}},
      {"window far into the region", int64_t{4096} * 1048576 + 512, 8192, {{1048577, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadData rd = Read(c.offset, c.length, c.pieces);
    // The window's image: the pieces' bytes, zeros elsewhere.
    std::string image(uint64_t{rd.last_lba_ - rd.first_lba_} * kBlock, '\0');
    for (const auto& [lba, n] : c.pieces)
      image.replace(uint64_t{lba - rd.first_lba_} * kBlock, uint64_t{n} * kBlock, RegionBytes(lba, n));
    const std::string want = image.substr(c.offset - rd.aligned_offset_, c.length);
    const std::string got = rd.MergeFullData().to_string();
    // An empty answer, which the view gives when its zero fill fails, stops here before the
    // contents are compared.
    ASSERT_EQ(c.length, got.size());
    EXPECT_TRUE(want == got);
  }
}

TEST(ReadDataTest, SparseView) {
  struct Case {
    const char* name;
    int64_t offset;
    uint64_t length;
    std::map<uint32_t, uint32_t> pieces;
    std::vector<uint8_t> want_bitmap;  // the rest of the 16 bytes is 0
    std::string want_data;
  };
  // Bits count from the window's first block, not from LBA 0: with the window at 10, LBAs 18, 19
  // and 21 are indexes 8, 9 and 11, so byte 1 holds 1 + 2 + 8 = 0x0B.
  const Case cases[] = {
      {"blocks 0 and 2 of 3", 0, 3 * 4096, {{0, 1}, {2, 1}}, {0x05}, RegionBytes(0, 1) + RegionBytes(2, 1)},
      {"window off block 0, multi-block piece",
       10 * 4096,
       12 * 4096,
       {{18, 2}, {21, 1}},
       {0x00, 0x0B},
       RegionBytes(18, 2) + RegionBytes(21, 1)},
      {"not trimmed to the request", 512, 1024, {{0, 1}}, {0x01}, RegionBytes(0, 1)},
      {"last of 128 blocks",
       0,
       128 * 4096,
       {{127, 1}},
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80},
       RegionBytes(127, 1)},
      {"no piece", 0, 3 * 4096, {}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadData rd = Read(c.offset, c.length, c.pieces);
    uint8_t bitmap[16];
    // Starting from all ones shows that the call clears the whole bitmap, including the bytes
    // beyond the window.
    std::fill(std::begin(bitmap), std::end(bitmap), 0xFF);
    const std::string got = rd.GetSparseData(bitmap, sizeof(bitmap)).to_string();
    std::vector<uint8_t> want_bitmap = c.want_bitmap;
    want_bitmap.resize(16, 0);
    EXPECT_EQ(want_bitmap, std::vector<uint8_t>(std::begin(bitmap), std::end(bitmap)));
    EXPECT_TRUE(c.want_data == got);
  }
}

TEST(ReadDataTest, ValidViewAddsAbsoluteLbas) {
  const ReadData rd = Read(10 * 4096, 8 * 4096, {{10, 2}, {13, 1}});
  // The preset 1000 must survive, as the view adds to the set. LBA 12 is a hole and contributes
  // neither an entry nor zero bytes.
  std::set<int64_t> lbas = {1000};
  const std::string got = rd.GetValidData(&lbas).to_string();
  EXPECT_EQ((std::set<int64_t>{10, 11, 13, 1000}), lbas);
  EXPECT_TRUE(RegionBytes(10, 2) + RegionBytes(13, 1) == got);

  std::set<int64_t> untouched = {7};
  EXPECT_TRUE(Read(0, 4096, {}).GetValidData(&untouched).empty());
  EXPECT_EQ(std::set<int64_t>{7}, untouched);
}

// The end of a read leaves its chunk messages to the thread's next lookup
// (a lookup then allocates none).
TEST(ReadDataTest, AFinishedReadLeavesItsChunkMessagesToTheThread) {
  // Has to come first: a message kept from earlier work on this thread could otherwise be the one
  // handed out below.
  test::DrainKeptChunks();
  const slotdbpb::RegionBlock::Chunk* kept = nullptr;
  {
    ReadData read;
    read.locations_.emplace_back();
    object::SetChunk(&read.locations_[0].block, 8, 80);
    // Once the read is gone this address is only compared, never followed.
    kept = &read.locations_[0].block.chunk();
  }
  // Takes the freed memory if the read gave its message back to the
  // allocator instead.
  const auto decoy = std::make_unique<slotdbpb::RegionBlock::Chunk>();
  EXPECT_NE(decoy.get(), kept);
  slotdbpb::RegionBlock block;
  object::SetChunk(&block, 3, 4);
  EXPECT_EQ(&block.chunk(), kept);
  EXPECT_EQ(block.chunk().chunk_id(), 3u);
  EXPECT_EQ(block.chunk().chunk_lba(), 4u);
}

TEST(ReadDataDeathTest, ProgramErrorsStopTheProcess) {
  // The threadsafe style starts the test binary anew for each death statement. There, dup2(2, 1)
  // points standard output at standard error, the stream EXPECT_DEATH matches, so a message
  // written to either is found.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A bitmap too small for the window: the door must refuse such a read.
  EXPECT_DEATH(
      {
        ::dup2(2, 1);
        uint8_t bitmap[16];
        Read(0, 129 * 4096, {}).GetSparseData(bitmap, sizeof(bitmap));
      },
      "last_lba_ - first_lba_ <= _bm_bytes \\* 8");
  // The window is [0, 2), so LBA 2 is the first one outside it.
  EXPECT_DEATH(
      {
        ::dup2(2, 1);
        Read(0, 2 * 4096, {{2, 1}}).MergeFullData();
      },
      "lba >= first_lba_ && lba < last_lba_");
  // This piece starts inside the window and passes the LBA check, but its 8192 bytes exceed the
  // 4096 expected.
  EXPECT_DEATH(
      {
        ::dup2(2, 1);
        Read(0, 4096, {{0, 2}}).MergeFullData();
      },
      "full_data.size\\(\\) <= expected_size");
  EXPECT_DEATH(
      {
        ::dup2(2, 1);
        Read(4096, 0, {}).Check();
      },
      "offset_ >= 0 && length_ != 0");
  // The piece is not empty, so the size check passes, but 100 % 4096 is 100 and the whole-block
  // check fails.
  EXPECT_DEATH(
      {
        ::dup2(2, 1);
        ReadData rd = Read(0, 4096, {});
        rd.blocks_[0].append(std::string(100, 'x'));
        std::set<int64_t> lbas;
        rd.GetValidData(&lbas);
      },
      "slice_size %");
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn
