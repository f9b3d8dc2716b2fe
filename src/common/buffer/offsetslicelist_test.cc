/*
 * Each piece is filled with one repeated character, so every byte read back shows which step put
 * it there. The table test replays fills and overwrites, then compares both the piece boundaries
 * and the resulting bytes, reading the bytes through complete_slice. The remaining tests put
 * ranges to both queries, count blocks across a joined read, and check clearing and the asserted
 * preconditions.
 */
#include "common/buffer/offsetslicelist.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "common/testing/block_leak_check.h"
#include "common/testing/death.h"

namespace zelbo::tolm::common {
namespace {

using Info = std::vector<std::pair<int64_t, uint32_t>>;

OffsetSlice Fill(int64_t offset, size_t n, char c) {
  IOSlice data;
  data.append(std::string(n, c));
  return OffsetSlice(offset, std::move(data));
}

// Which fill character each byte of the list holds, '.' in holes, over [0, end).
std::string Picture(const OffsetSliceList& l, int64_t end) {
  // Holes keep the '.', so no step may use it as its fill character.
  std::string pic(static_cast<size_t>(end), '.');
  for (const auto& [off, n] : l.dump_info()) {
    OffsetSlice piece;
    // A piece that dump_info reports must be complete over exactly its own range, so each picture
    // also tests complete_slice.
    EXPECT_TRUE(l.complete_slice(off, off + n, &piece));
    pic.replace(static_cast<size_t>(off), n, piece.data().to_string());
  }
  // A piece reaching past end makes replace lengthen the string; this cuts it back to the window.
  // A piece must still start no later than end, as replace throws beyond the string's size.
  pic.resize(static_cast<size_t>(end));
  return pic;
}

// A compact picture: runs of "<char>x<count>".
std::string Runs(const std::string& pic) {
  // "aab" becomes "ax2 bx1". The inner loop always takes at least one character, so i moves on
  // each round.
  std::string out;
  for (size_t i = 0; i < pic.size();) {
    size_t j = i;
    while (j < pic.size() && pic[j] == pic[i]) ++j;
    if (!out.empty()) out += ' ';
    out += std::string(1, pic[i]) + "x" + std::to_string(j - i);
    i = j;
  }
  return out;
}

class OffsetSliceListTest : public test::BlockLeakCheck {};

TEST_F(OffsetSliceListTest, FillPadAndOverwriteShapes) {
  // One call on the list: overwrite when the flag is set, fill_pad otherwise. With n == 0 it
  // passes an empty slice, which must leave no piece behind.
  struct Step {
    bool overwrite;
    int64_t offset;
    size_t n;
    char c;
  };
  // Both expectations are needed: pieces pins down which neighbours were joined, while runs shows
  // whose bytes won. A wrong winner could leave the same boundaries.
  struct Case {
    const char* what;
    std::vector<Step> steps;
    Info pieces;
    std::string runs;  // over [0, 12288)
  };
  // The steps run in order, so later rows build on overlaps. In "newest overwrite wins", a and b
  // first form [0, 150); c at [25, 75) then takes 25 bytes in front to become [0, 75), and the
  // last 75 bytes stay a piece of their own.
  const Case cases[] = {
      {"fill into empty", {{false, 100, 50, 'a'}}, {{100, 50}}, ".x100 ax50 .x12138"},
      {"fill in front of a piece joins it",
       {{false, 4096, 4096, 'a'}, {false, 0, 8192, 'b'}},
       {{0, 8192}},
       "bx4096 ax4096 .x4096"},
      {"fill past a piece's end becomes an adjacent piece",
       {{false, 0, 8192, 'a'}, {false, 4096, 8192, 'b'}},
       {{0, 8192}, {8192, 4096}},
       "ax8192 bx4096"},
      {"fill inside a piece changes nothing",
       {{false, 0, 8192, 'a'}, {false, 100, 200, 'b'}},
       {{0, 8192}},
       "ax8192 .x4096"},
      {"fill touching a piece's front",
       {{false, 100, 100, 'a'}, {false, 0, 100, 'b'}},
       {{0, 200}},
       "bx100 ax100 .x12088"},
      {"fill before a piece with a gap",
       {{false, 100, 100, 'a'}, {false, 0, 50, 'b'}},
       {{0, 50}, {100, 100}},
       "bx50 .x50 ax100 .x12088"},
      {"fill spanning holes between pieces",
       {{false, 100, 100, 'a'}, {false, 300, 100, 'c'}, {false, 0, 500, 'b'}},
       {{0, 200}, {200, 200}, {400, 100}},
       "bx100 ax100 bx100 cx100 bx100 .x11788"},
      {"overwrite inside a piece",
       {{false, 0, 8192, 'a'}, {true, 2048, 4096, 'b'}},
       {{0, 6144}, {6144, 2048}},
       "ax2048 bx4096 ax2048 .x4096"},
      {"overwrite over several pieces",
       {{false, 0, 200, 'a'}, {false, 300, 100, 'c'}, {true, 50, 400, 'z'}},
       {{0, 450}},
       "ax50 zx400 .x11838"},
      {"overwrite into empty", {{true, 10, 10, 'z'}}, {{10, 10}}, ".x10 zx10 .x12268"},
      {"newest overwrite wins",
       {{true, 0, 100, 'a'}, {true, 50, 100, 'b'}, {true, 25, 50, 'c'}},
       {{0, 75}, {75, 75}},
       "ax25 cx50 bx75 .x12138"},
      {"empty slices add nothing", {{false, 0, 0, 'a'}, {true, 5, 0, 'b'}}, {}, ".x12288"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OffsetSliceList l;
    for (const Step& s : c.steps) {
      if (s.overwrite) {
        l.overwrite(Fill(s.offset, s.n, s.c));
      } else {
        l.fill_pad(Fill(s.offset, s.n, s.c));
      }
    }
    EXPECT_EQ(l.dump_info(), c.pieces);
    EXPECT_EQ(Runs(Picture(l, 12288)), c.runs);
  }
}

TEST_F(OffsetSliceListTest, QueriesOverAdjacentPiecesShareTheBlocks) {
  OffsetSliceList l;
  l.fill_pad(Fill(0, 4096, 'a'));
  l.fill_pad(Fill(4096, 4096, 'b'));
  // The second fill touches only the end of the first, so two pieces must remain. Stops the test
  // otherwise, because the range below would no longer cross a boundary.
  ASSERT_EQ(l.dump_info(), (Info{{0, 4096}, {4096, 4096}}));
  EXPECT_TRUE(l.is_complete(100, 8000));
  EXPECT_TRUE(l.is_complete(0, 8192));
  EXPECT_FALSE(l.is_complete(0, 8193));

  // Taken after the fills and just before the query, so the difference is due to complete_slice
  // alone.
  const int64_t blocks = IOSlice::block_count();
  OffsetSlice out;
  ASSERT_TRUE(l.complete_slice(100, 8000, &out));
  EXPECT_EQ(IOSlice::block_count(), blocks) << "no bytes copied";
  EXPECT_EQ(out.offset(), 100);
  EXPECT_EQ(out.offset_end(), 8000);
  EXPECT_EQ(out.data().to_string(), std::string(3996, 'a') + std::string(3904, 'b'));
}

TEST_F(OffsetSliceListTest, RangesWithHolesAreIncomplete) {
  OffsetSliceList l;
  l.fill_pad(Fill(100, 3996, 'a'));   // [100, 4096)
  l.fill_pad(Fill(5000, 3192, 'b'));  // [5000, 8192)
  struct Case {
    int64_t begin, end;
    bool complete;
  };
  // The ranges sit on and around the edges of both pieces. 4000..5001 has its first and last byte
  // covered but crosses the hole, so checking the ends alone would not do. 8191..8192 is the last
  // byte held and 8192..8193 the first one missing. Empty ranges pass even inside the hole (4500)
  // and past all data (9000).
  const Case cases[] = {
      {100, 4096, true},   {200, 300, true},    {5000, 8192, true}, {50, 150, false},    {100, 8192, false},
      {4000, 5001, false}, {4096, 4097, false}, {8191, 8192, true}, {8192, 8193, false}, {0, 1, false},
      {99, 100, false},    {100, 101, true},    {7, 7, true},       {9000, 9000, true},  {4500, 4500, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.begin) + ".." + std::to_string(c.end));
    EXPECT_EQ(l.is_complete(c.begin, c.end), c.complete);
    // Starts with a wrong offset and leftover bytes, so the checks below fail unless
    // complete_slice resets both, on success and on failure alike.
    OffsetSlice out(-1, IOSlice());
    out.data().append("stale");
    EXPECT_EQ(l.complete_slice(c.begin, c.end, &out), c.complete);
    EXPECT_EQ(out.offset(), c.begin);
    EXPECT_EQ(out.data().size(), c.complete ? static_cast<uint64_t>(c.end - c.begin) : 0u);
  }
}

TEST_F(OffsetSliceListTest, OneByteRangeNeedsItsByte) {
  OffsetSliceList empty;
  OffsetSlice out;
  EXPECT_TRUE(empty.is_complete(5, 5));
  EXPECT_TRUE(empty.complete_slice(5, 5, &out));
  EXPECT_TRUE(out.data().empty());
  EXPECT_FALSE(empty.is_complete(5, 6));
  EXPECT_FALSE(empty.complete_slice(5, 6, &out));

  OffsetSliceList l;
  IOSlice data;
  data.append("0123456789");
  l.overwrite(OffsetSlice(0, std::move(data)));
  // The piece starts at offset 0, so each digit equals its own offset and [3, 4) must yield "3".
  ASSERT_TRUE(l.complete_slice(3, 4, &out));
  EXPECT_EQ(out.data().to_string(), "3");
  // Offset 10 is one past the last of the ten bytes.
  EXPECT_FALSE(l.is_complete(10, 11));
}

TEST_F(OffsetSliceListTest, ClearReleasesThePieces) {
  OffsetSliceList l;
  l.fill_pad(Fill(0, 100, 'a'));
  l.fill_pad(Fill(200, 100, 'b'));
  EXPECT_EQ(l.size(), 2u);
  l.clear();
  EXPECT_TRUE(l.empty());
  // Asks an emptied list for a non-empty range, which must be refused before the last piece is
  // looked at.
  EXPECT_FALSE(l.is_complete(0, 10));
}

TEST(OffsetSliceListDeathTest, BrokenPreconditions) {
  // The threadsafe style runs the test binary again for each death check instead of carrying on
  // from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  OffsetSliceList l;
  OffsetSlice out;
  TOLM_EXPECT_ASSERTION_FAILS(l.is_complete(10, 5), "_end >= _offset");
  TOLM_EXPECT_ASSERTION_FAILS(l.complete_slice(10, 5, &out), "_end >= _offset");
  // The range itself is valid here, so only the null output can trip the assertion.
  TOLM_EXPECT_ASSERTION_FAILS(l.complete_slice(0, 5, nullptr), "_slice");
}

}  // namespace
}  // namespace zelbo::tolm::common
