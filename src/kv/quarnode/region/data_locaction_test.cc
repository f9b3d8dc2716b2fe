/*
 * Covers the comparison operators, the JSON form, the range still to read, equality between
 * versions, merging into runs and back, and the reuse of chunk messages. Most tests walk a table
 * of cases, and SCOPED_TRACE puts the case name into a failure. Block equality leaves out crc32
 * and source, and location equality also leaves out the version, so tests that care about those
 * compare the version and the serialized bytes as well. The tests of kept chunk messages use state
 * that belongs to the thread, so they drain it before they rely on which message comes back.
 */
#include "kv/quarnode/region/data_locaction.h"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kv/quarnode/testing/kept_chunks.h"

namespace zelbo::tolm::kv::qn::object {
namespace {

using slotdbpb::RegionBlock;
using Source = slotdbpb::RegionBlock::Chunk::Source;

// The default arguments serve cases where crc32 and source do not matter; cases that show they are
// ignored, or are carried along, pass them.
RegionBlock Chunk(uint64_t id, uint32_t chunk_lba, uint32_t crc = 0,
                  Source source = slotdbpb::RegionBlock::Chunk::REGION) {
  RegionBlock b;
  b.mutable_chunk()->set_chunk_id(id);
  b.mutable_chunk()->set_chunk_lba(chunk_lba);
  b.mutable_chunk()->set_crc32(crc);
  b.mutable_chunk()->set_source(source);
  return b;
}

// mutable_blank selects the kind even when the byte is 0, so Blank(0) is a blank block and not an
// unset one.
RegionBlock Blank(uint32_t byte) {
  RegionBlock b;
  b.mutable_blank()->set_byte(byte);
  return b;
}

// An empty sequence still selects the repeated kind. LbaBlockVersionEqual treats that form much
// like a missing block, while a non-empty one equals nothing there.
RegionBlock Repeated(const std::string& sequence) {
  RegionBlock b;
  b.mutable_repeated()->set_sequence(sequence);
  return b;
}

using test::DrainKeptChunks;

TEST(DataLocationTest, BlockOrderAndEquality) {
  struct Case {
    const char* name;
    RegionBlock a, b;
    bool a_below_b, b_below_a, equal;
  };
  // Two of the kind rows give the lower kind the larger payload, as Blank(255) against an empty
  // repeated block, so only the kind can decide. The unsigned rows would turn round under a signed
  // comparison: an id of all ones would be -1, below 1.
  const Case cases[] = {
      {"crc and source do not count", Chunk(42, 100, 1), Chunk(42, 100, 2, slotdbpb::RegionBlock::Chunk::GC), false,
       false, true},
      {"chunk lba", Chunk(42, 100), Chunk(42, 101), true, false, false},
      {"chunk id before chunk lba", Chunk(41, 200), Chunk(42, 100), true, false, false},
      {"chunk id unsigned", Chunk(1, 0), Chunk(~uint64_t{0}, 0), true, false, false},
      {"repeated bytes unsigned", Repeated("\x01"), Repeated("\xff"), true, false, false},
      {"repeated shorter first", Repeated("ab"), Repeated("abc"), true, false, false},
      {"repeated same", Repeated("ab"), Repeated("ab"), false, false, true},
      {"blank byte", Blank(0), Blank(7), true, false, false},
      {"kinds: blank before repeated", Blank(255), Repeated(""), true, false, false},
      {"kinds: repeated before chunk", Repeated("\xff"), Chunk(0, 0), true, false, false},
      {"kinds: unset before blank", RegionBlock(), Blank(0), true, false, false},
      {"both unset", RegionBlock(), RegionBlock(), false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a_below_b, c.a < c.b);
    EXPECT_EQ(c.b_below_a, c.b < c.a);
    // Equality is checked from both sides, as the two operands could otherwise be treated
    // differently without a failure.
    EXPECT_EQ(c.equal, c.a == c.b);
    EXPECT_EQ(c.equal, c.b == c.a);
  }
}

TEST(DataLocationTest, LocationOrderIgnoresVersion) {
  struct Case {
    const char* name;
    DataLocation a, b;
    bool a_below_b, b_below_a, equal;
  };
  // Where keys disagree, the earlier one must win: LBA 5 with chunk 99 and 8192 bytes is below LBA
  // 6 with chunk 1 and 4096 bytes. The last row also varies the crc, so length decides only if the
  // blocks still count as equal.
  const Case cases[] = {
      {"versions differ", {5, 4096, 3, Chunk(42, 100)}, {5, 4096, 4, Chunk(42, 100)}, false, false, true},
      {"lba first", {5, 8192, 3, Chunk(99, 0)}, {6, 4096, 3, Chunk(1, 0)}, true, false, false},
      {"block before length", {5, 8192, 3, Chunk(42, 100)}, {5, 4096, 3, Chunk(42, 101)}, true, false, false},
      {"length last", {5, 4096, 3, Chunk(42, 100, 1)}, {5, 8192, 3, Chunk(42, 100, 2)}, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a_below_b, c.a < c.b);
    EXPECT_EQ(c.b_below_a, c.b < c.a);
    EXPECT_EQ(c.equal, c.a == c.b);
  }
}

TEST(DataLocationTest, ToJSON) {
  struct Case {
    DataLocation location;
    const char* want;
  };
  // The 64-bit chunk_id is printed as a string and the 32-bit fields as numbers, as protobuf's
  // JSON mapping does; the sequence is bytes and so base64. Blank(0) keeps its empty member, which
  // tells it from an unset block, while its default byte is left out.
  const Case cases[] = {
      {{5, 8192, 3, Blank(7)}, R"({"lba":5,"length":8192,"version":3,"blank":{"byte":7}})"},
      {{5, 8192, 3, Blank(0)}, R"({"lba":5,"length":8192,"version":3,"blank":{}})"},
      {{4294967295u, 4096, -1, Chunk(42, 100, 9, slotdbpb::RegionBlock::Chunk::GC)},
       R"({"lba":4294967295,"length":4096,"version":-1,"chunk":{"chunk_id":"42","chunk_lba":100,"crc32":9,"source":"GC"}})"},
      {{1, 4096, 2, Repeated("ab")}, R"({"lba":1,"length":4096,"version":2,"repeated":{"sequence":"YWI="}})"},
      {{0, 0, -1, RegionBlock()}, R"({"lba":0,"length":0,"version":-1})"},
  };
  // Comparing the serialized text fixes the order of the members too.
  for (const Case& c : cases) EXPECT_EQ(c.want, boost::json::serialize(ToJSON(c.location)));
}

TEST(DataLocationTest, CalcToReadBack) {
  struct Case {
    const char* name;
    std::vector<uint32_t> found;
    uint32_t want_lba, want_count;
  };
  // The range is [10, 18). In the last row 10 and 11 go from the head and 16 and 17 from the tail,
  // leaving [12, 16), so 4 blocks; 13 was found but is read again because it lies inside.
  const Case cases[] = {
      {"both ends found", {10, 11, 17}, 12, 5},
      {"inside only: nothing dropped", {13}, 10, 8},
      {"nothing found", {}, 10, 8},
      {"all found", {10, 11, 12, 13, 14, 15, 16, 17}, 0, 0},
      {"outside the range", {9}, 10, 8},
      {"tail only", {16, 17}, 10, 6},
      {"head run with an inner hole", {10, 11, 13, 16, 17}, 12, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VersionBlocks found;
    for (uint32_t lba : c.found) found[lba] = {1, Blank(0)};
    // No case expects 777, so an output left unwritten fails, also when nothing is left and 0 is
    // due.
    uint32_t read_lba = 777;
    EXPECT_EQ(c.want_count, CalcToReadBack(10, 8, found, &read_lba));
    EXPECT_EQ(c.want_lba, read_lba);
  }
}

// A range that ends at 2^32, the end of a region of 2^44 bytes: the ends
// are found in 64 bits, not wrapped to LBA 0.
TEST(DataLocationTest, CalcToReadBackUpToTheLastLba) {
  constexpr uint32_t kLast = 0xFFFFFFFFu;
  struct Case {
    const char* name;
    uint32_t lba, count;
    std::vector<uint32_t> found;
    uint32_t want_lba, want_count;
  };
  // kLast - 7 plus 8 is 2^32, which a uint32_t would hold as 0. The last row reaches the same end
  // with a count of 2^31, and dropping its first block leaves 2^31 - 1.
  const Case cases[] = {
      {"head found", kLast - 7, 8, {kLast - 7}, kLast - 6, 7},
      {"last found", kLast - 7, 8, {kLast}, kLast - 7, 7},
      {"inside found", kLast - 7, 8, {kLast - 3}, kLast - 7, 8},
      {"all found", kLast - 1, 2, {kLast - 1, kLast}, 0, 0},
      {"upper half, its first found", 1u << 31, 1u << 31, {1u << 31}, (1u << 31) + 1, (1u << 31) - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VersionBlocks found;
    for (uint32_t lba : c.found) found[lba] = {1, Blank(0)};
    uint32_t read_lba = 777;
    EXPECT_EQ(c.want_count, CalcToReadBack(c.lba, c.count, found, &read_lba));
    EXPECT_EQ(c.want_lba, read_lba);
  }
}

TEST(DataLocationTest, LbaBlockVersionEqual) {
  // Source entries sit at LBA 11, target entries at LBA 22, so the out value
  // tells which side was reported.
  constexpr uint32_t kUntouched = 999;
  struct Case {
    const char* name;
    std::optional<RegionBlock> source, target;
    bool want;
    uint32_t want_lba;
  };
  // The relation is neither symmetric nor reflexive: a blank source equals an empty repeated
  // target but not the reverse, and a repeated "ab" differs from itself. An entry that is present
  // but unset is not the same as a missing one, so unset against missing reports LBA 11.
  const Case cases[] = {
      {"both missing", std::nullopt, std::nullopt, true, kUntouched},
      {"missing / blank", std::nullopt, Blank(3), true, kUntouched},
      {"missing / empty repeated", std::nullopt, Repeated(""), true, kUntouched},
      {"missing / chunk: the target's lba", std::nullopt, Chunk(42, 1), false, 22},
      {"missing / repeated", std::nullopt, Repeated("ab"), false, 22},
      {"blank / missing", Blank(3), std::nullopt, true, kUntouched},
      {"empty repeated / missing", Repeated(""), std::nullopt, true, kUntouched},
      {"chunk / missing", Chunk(42, 1), std::nullopt, false, 11},
      {"chunk / same chunk, other crc and source", Chunk(42, 1, 5), Chunk(42, 1, 6, slotdbpb::RegionBlock::Chunk::COPY),
       true, kUntouched},
      {"chunk / other chunk lba", Chunk(42, 1), Chunk(42, 2), false, 11},
      {"chunk / blank", Chunk(42, 1), Blank(0), false, 11},
      {"blank / same byte", Blank(7), Blank(7), true, kUntouched},
      {"blank / other byte", Blank(7), Blank(8), false, 11},
      {"blank / empty repeated", Blank(0), Repeated(""), true, kUntouched},
      {"empty repeated / blank", Repeated(""), Blank(0), false, 11},
      {"empty repeated / empty repeated", Repeated(""), Repeated(""), true, kUntouched},
      {"repeated / the same repeated", Repeated("ab"), Repeated("ab"), false, 11},
      {"unset / unset", RegionBlock(), RegionBlock(), true, kUntouched},
      {"unset / blank", RegionBlock(), Blank(0), false, 11},
      {"unset / missing", RegionBlock(), std::nullopt, false, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LbaVersionBlocks blocks;
    blocks[99] = {33, Chunk(1, 1)};  // another version: never consulted
    // A side without a value gets no map entry at all, which is what missing means here; storing
    // an unset block instead would test a different case.
    if (c.source) blocks[3] = {11, *c.source};
    if (c.target) blocks[8] = {22, *c.target};
    uint32_t lba = kUntouched;
    EXPECT_EQ(c.want, LbaBlockVersionEqual(blocks, 3, 8, &lba));
    EXPECT_EQ(c.want_lba, lba);
  }
  // Here the map is empty, while the table's missing cases still hold the entry of version 99.
  uint32_t lba = kUntouched;
  EXPECT_TRUE(LbaBlockVersionEqual(LbaVersionBlocks(), 3, 8, &lba));
  EXPECT_EQ(kUntouched, lba);
}

TEST(DataLocationTest, ToVersionDataLocations) {
  struct Case {
    const char* name;
    VersionBlocks blocks;
    Locations want;  // compared with versions and the kept block's every field
  };
  // In the first row three blocks at chunk LBAs 100 to 102 make one run of 3 * 4096 = 12288 bytes
  // that keeps the first crc, 7. In the LBA gap row the chunk LBA moves on by 2 just as the LBA
  // does, yet the run breaks, since its blocks must be consecutive.
  const Case cases[] = {
      {"one chunk run",
       {{5, {3, Chunk(42, 100, 7)}}, {6, {3, Chunk(42, 101, 8)}}, {7, {3, Chunk(42, 102, 9)}}},
       {{5, 12288, 3, Chunk(42, 100, 7)}}},
      {"chunk lba gap",
       {{5, {3, Chunk(42, 100)}}, {6, {3, Chunk(42, 102)}}},
       {{5, 4096, 3, Chunk(42, 100)}, {6, 4096, 3, Chunk(42, 102)}}},
      {"other chunk",
       {{5, {3, Chunk(42, 100)}}, {6, {3, Chunk(43, 101)}}},
       {{5, 4096, 3, Chunk(42, 100)}, {6, 4096, 3, Chunk(43, 101)}}},
      {"versions differ",
       {{5, {3, Chunk(42, 100)}}, {6, {4, Chunk(42, 101)}}},
       {{5, 4096, 3, Chunk(42, 100)}, {6, 4096, 4, Chunk(42, 101)}}},
      {"lba gap",
       {{5, {3, Chunk(42, 100)}}, {7, {3, Chunk(42, 102)}}},
       {{5, 4096, 3, Chunk(42, 100)}, {7, 4096, 3, Chunk(42, 102)}}},
      {"blank runs ignore the fill byte", {{5, {3, Blank(0)}}, {6, {3, Blank(7)}}}, {{5, 8192, 3, Blank(0)}}},
      {"repeated joins on the same sequence",
       {{5, {3, Repeated("ab")}}, {6, {3, Repeated("ab")}}, {7, {3, Repeated("ac")}}},
       {{5, 8192, 3, Repeated("ab")}, {7, 4096, 3, Repeated("ac")}}},
      {"kind change",
       {{5, {3, Blank(0)}}, {6, {3, Chunk(42, 1)}}},
       {{5, 4096, 3, Blank(0)}, {6, 4096, 3, Chunk(42, 1)}}},
  };
  // Generic in got because the runs come as Locations or as ReadLocations. A failed ASSERT returns
  // from the lambda only, which protects the indexing below it, and the test goes on with the next
  // check.
  auto expect_runs = [](const Locations& want, const auto& got) {
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(want[i], got[i]);
      // Location equality passes over the version, the crc and the source, so the version and the
      // block's bytes are compared on their own.
      EXPECT_EQ(want[i].version, got[i].version);
      EXPECT_EQ(want[i].block.SerializeAsString(), got[i].block.SerializeAsString());
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Locations got = {{1, 4096, 1, Blank(1)}};  // stale content is cleared
    ToVersionDataLocations(c.blocks, &got);
    expect_runs(c.want, got);
    // A read's list, copied and moved: the same runs, though a run's later
    // blocks are compared after its first was moved out of the map.
    ReadLocations copied = {{1, 4096, 1, Blank(1)}};
    ToVersionDataLocations(c.blocks, &copied);
    expect_runs(c.want, copied);
    // The case is const, and std::move on it would pick the copying overload; a mutable copy is
    // needed to reach the moving one.
    VersionBlocks source = c.blocks;
    ReadLocations moved = {{1, 4096, 1, Blank(1)}};
    ToVersionDataLocations(std::move(source), &moved);
    expect_runs(c.want, moved);
  }
  Locations got = {{1, 4096, 1, Blank(1)}};
  ToVersionDataLocations(VersionBlocks(), &got);
  EXPECT_TRUE(got.empty());
}

// A chunk message a read gives back carries nothing of that read into the
// next block made with it, whatever the next block held before, and the
// other kinds of block a read kept are left as they were.
TEST(DataLocationTest, KeptChunksCarryNothingOfTheirRead) {
  DrainKeptChunks();
  // A chunk with every field, and one with a field this server does not
  // know (field 9 of the chunk).
  RegionBlock unknown;
  // The length is given because the bytes contain zeros, at which a string built from a bare
  // literal would end.
  ASSERT_TRUE(unknown.ParseFromString(std::string("\x1a\x0b\x09\x01\x00\x00\x00\x00\x00\x00\x00\x48\x01", 13)));
  RegionBlock unset;
  const struct {
    std::string name;
    RegionBlock block;
  } forms[] = {
      {"chunk with every field", Chunk(7, 70, 0xDEADBEEF, slotdbpb::RegionBlock::Chunk::COPY)},
      {"chunk with an unknown field", unknown},
      {"blank", Blank(0xAB)},
      {"discarded", Repeated("")},
      {"repeated", Repeated(std::string("ab\0cd", 5))},
      {"missing", unset},
  };
  RegionBlock want;
  // Just the id and chunk LBA are set, so a crc32, source or unknown field left from an earlier
  // use shows up as a difference in the bytes.
  want.mutable_chunk()->set_chunk_id(5);
  want.mutable_chunk()->set_chunk_lba(6);
  for (const auto& target : forms) {
    SCOPED_TRACE(target.name);
    ReadLocations read;
    std::vector<const RegionBlock::Chunk*> given;
    for (const auto& form : forms) {
      read.push_back(DataLocation{.lba = 1, .length = 4096, .version = 2, .block = form.block});
      // Records the address of the chunk message, not of the block. The message is a separate
      // allocation that moves along with its block when the list grows, so the address still
      // identifies it after KeepChunks has taken it.
      if (form.block.has_chunk()) given.push_back(&read.back().block.chunk());
    }
    KeepChunks(&read);
    ASSERT_EQ(read.size(), std::size(forms));
    for (size_t i = 0; i < read.size(); ++i) {
      // Only chunk blocks give something up and become unset; the other forms must keep their
      // bytes.
      const RegionBlock& left = forms[i].block.has_chunk() ? unset : forms[i].block;
      EXPECT_EQ(read[i].block.SerializeAsString(), left.SerializeAsString()) << forms[i].name;
    }
    // The last message kept is the first taken again, and every one taken is
    // a fresh chunk; a block that is a chunk already keeps its own.
    for (size_t taken = 0; taken < given.size(); ++taken) {
      RegionBlock block = target.block;
      // Two of the forms are chunks, so a target that is not a chunk gets given[1] first and
      // given[0] second.
      const RegionBlock::Chunk* own = block.has_chunk() ? &block.chunk() : given[given.size() - 1 - taken];
      SetChunk(&block, 5, 6);
      EXPECT_EQ(&block.chunk(), own);
      EXPECT_EQ(block.SerializeAsString(), want.SerializeAsString());
    }
    // A target that is a chunk already takes nothing from the store, so both messages are still
    // there; left in place, they would upset the addresses expected for later targets.
    DrainKeptChunks();
  }
  // With none kept, a block gets a new one.
  RegionBlock block;
  SetChunk(&block, 5, 6);
  EXPECT_EQ(block.SerializeAsString(), want.SerializeAsString());
}

// The thread keeps a bounded number: one read of many chunk blocks leaves
// at most kKeptChunksPerThread behind, and the first ones it gave.
TEST(DataLocationTest, KeptChunksAreBounded) {
  DrainKeptChunks();
  ReadLocations read;
  // Three blocks more than the limit: with 64 kept, the blocks at index 64, 65 and 66 hold on to
  // their chunk.
  for (uint32_t i = 0; i < kKeptChunksPerThread + 3; ++i) {
    read.push_back(DataLocation{.lba = i, .length = 4096, .version = 1, .block = Chunk(1, i)});
  }
  std::vector<const RegionBlock::Chunk*> given;
  for (const DataLocation& l : read) given.push_back(&l.block.chunk());
  KeepChunks(&read);
  for (size_t i = 0; i < read.size(); ++i) {
    EXPECT_EQ(read[i].block.has_chunk(), i >= kKeptChunksPerThread) << i;
  }
  // Runs from the last kept index down to 0, the order in which SetChunk hands messages out.
  // Testing before the decrement lets the unsigned index reach 0 without wrapping.
  for (size_t i = kKeptChunksPerThread; i-- > 0;) {
    RegionBlock block;
    SetChunk(&block, 1, 1);
    EXPECT_EQ(&block.chunk(), given[i]) << i;
  }
}

TEST(DataLocationTest, DataToVersionBlockLocations) {
  // Round trip: runs back to per-block entries.
  const VersionBlocks original = {
      {5, {3, Chunk(42, 100)}}, {6, {3, Chunk(42, 101)}}, {7, {3, Chunk(42, 102)}}, {8, {4, Chunk(42, 103)}},
      {9, {4, Blank(0)}},       {10, {4, Blank(0)}},      {20, {4, Repeated("x")}},
  };
  Locations runs;
  ToVersionDataLocations(original, &runs);
  ASSERT_EQ(4u, runs.size());
  VersionBlocks back;
  EXPECT_EQ(7 * 4096, DataToVersionBlockLocations(runs, &back));
  ASSERT_EQ(original.size(), back.size());
  for (const auto& [lba, entry] : original) {
    SCOPED_TRACE(lba);
    ASSERT_TRUE(back.contains(lba));
    EXPECT_EQ(entry.first, back.at(lba).first);
    EXPECT_EQ(entry.second.SerializeAsString(), back.at(lba).second.SerializeAsString());
  }

  // A partial block counts as a block; entries already there are kept.
  VersionBlocks out = {{6, {9, Blank(5)}}};
  // 5000 bytes are one whole block and 904 bytes more, so LBAs 5 and 6 are covered; 6 keeps its
  // version 9 entry. The result is the plain sum of lengths, not rounded up to blocks.
  EXPECT_EQ(5000, DataToVersionBlockLocations({{5, 5000, 3, Chunk(42, 100)}}, &out));
  ASSERT_EQ(2u, out.size());
  EXPECT_EQ(3, out.at(5).first);
  EXPECT_EQ(100u, out.at(5).second.chunk().chunk_lba());
  EXPECT_EQ(9, out.at(6).first);
  EXPECT_EQ(5u, out.at(6).second.blank().byte());
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::object
