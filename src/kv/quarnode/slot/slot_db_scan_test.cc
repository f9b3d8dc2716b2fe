/*
 * Stores hand-made block-index entries in a slot database and checks what the region scans make of
 * them: the lowest or highest located LBA, the LBAs that differ between two versions, the image a
 * rollback restores, and the extent and LBA counts. Entries go in through raw puts under
 * catalog-built keys, so a test can also plant deletion markers, empty or unparsable values and a
 * key without an LBA. The scans then run over that data, and out-parameters often start with
 * marker values, which shows whether a failed or empty scan wrote to them. Failures are told apart
 * by code: -13116 for a bad value, -13115 for the short key, -22 for refused arguments and, in
 * most scans, -13122 once the database is closed.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kv/communal/db/slot_catalog.h"
#include "kv/quarnode/slot/slot_db.h"
#include "kv/quarnode/testing/published_conf.h"
#include "kv/quarnode/testing/slot_db_fixture.h"
#include "kv/tolmdb/db/db.h"

namespace zelbo::tolm::kv::qn {
namespace {

namespace catalog = communal::db;
using test::CountLogs;
using test::ScopedLogCapture;
using Block = slotdbpb::RegionBlock;
using Source = slotdbpb::RegionBlock::Chunk::Source;

constexpr auto kValue = kv::db::kKeyTypeValue;
constexpr auto kDeletion = kv::db::kKeyTypeDeletion;

// The defaults make a plain region chunk, so a test spells out just the fields it compares. An id
// of 0 still sets the chunk member of the block, but the location queries and the LBA counts treat
// such a block as not located.
Block Chunk(uint64_t id, uint32_t lba = 0, Source source = slotdbpb::RegionBlock::Chunk::REGION, uint32_t crc = 0) {
  Block b;
  b.mutable_chunk()->set_chunk_id(id);
  b.mutable_chunk()->set_chunk_lba(lba);
  b.mutable_chunk()->set_source(source);
  b.mutable_chunk()->set_crc32(crc);
  return b;
}

// The byte matters to the diff: Blank(4) against Blank(5) differs, while a blank with any byte
// tested here equals an absent entry.
Block Blank(uint32_t byte) {
  Block b;
  b.mutable_blank()->set_byte(byte);
  return b;
}

// An empty sequence still sets the repeated member, so "repeated but empty" and "absent" are
// separate inputs for the diff.
Block Repeated(const std::string& sequence) {
  Block b;
  b.mutable_repeated()->set_sequence(sequence);
  return b;
}

// (LBA, version, chunk id, chunk source) of each image entry, in LBA order.
using Image = std::vector<std::tuple<uint32_t, int64_t, uint64_t, int>>;

// Flattens an image into tuples that compare and print in one step. The last field does two jobs:
// for a chunk it is the chunk's source, for another kind it is the negated oneof case. A blank
// stored at version 5 for LBA 4 thus becomes (4, 5, 0, kBlankCase).
Image Summary(const object::VersionBlocks& blocks) {
  Image out;
  for (const auto& [lba, entry] : blocks) {
    const Block& b = entry.second;
    out.emplace_back(lba, entry.first, b.has_chunk() ? b.chunk().chunk_id() : 0,
                     b.has_chunk() ? static_cast<int>(b.chunk().source()) : -static_cast<int>(b.block_case()));
  }
  return out;
}

// A key 9 bytes shorter than an index key: its user key holds no LBA.
std::string ShortKey(int64_t region) {
  std::string key = catalog::RegionKey('D', region);
  // The length is passed because the literal starts with a zero byte; without it append would stop
  // there and add nothing. After the region the bytes read 00 00 00 06, so the key sorts behind
  // the entries of LBA 5 and a forward scan meets the lower LBAs first.
  key.append("\0\0\0\x06\0\0\0\0\0\0\x01\x01", 12);
  return key;
}

// Common base of the test groups below. Its helpers write past the database's own block-writing
// methods, so nothing there can refuse, reorder or complete what a test stores.
class BlockIndexScanTest : public test::SlotDbTest {
 protected:
  // A deletion entry carries a complete block as its value as well. A scan that overlooked the key
  // type would therefore take the marker for a located block and fail the test.
  void Put(int64_t region, uint32_t lba, int64_t version, const Block& block, kv::db::KeyType type = kValue) {
    PutRaw(catalog::RegionDataIndexVersionKey(region, lba, version, type), block.SerializeAsString());
  }
  // ASSERT in a void helper leaves just the helper. The test goes on after a failed put, but is
  // already marked as failed.
  void PutRaw(const std::string& key, const std::string& value) { ASSERT_EQ(RawPut(key, value).Code(), 0); }
  // Pairs a well-formed key with arbitrary value bytes, so that a failure can come from the value
  // alone.
  void PutValue(int64_t region, uint32_t lba, int64_t version, const std::string& value) {
    PutRaw(catalog::RegionDataIndexVersionKey(region, lba, version, kValue), value);
  }
};

// ------------------------------------------------------ location queries

class BlockIndexQueryTest : public BlockIndexScanTest {
 protected:
  // The plain queries take the version as an upper bound, with 0 meaning no bound. The
  // single-version ones look for entries of exactly that version, so asking for 4 finds nothing
  // when an LBA has versions 2, 5 and 9.
  enum Query { kMin, kMinSingle, kMax, kMaxSingle };

  // Lets a table row name its query as data, so that one loop can run the four methods with the
  // same checks.
  common::Error Run(Query q, int64_t region, int64_t version, object::DataLocation* location) {
    switch (q) {
      case kMin:
        return slotdb_->QueryRegionMinLocation(region, version, location);
      case kMinSingle:
        return slotdb_->QueryRegionMinLocationSingleVersion(region, version, location);
      case kMax:
        return slotdb_->QueryRegionMaxLocation(region, version, location);
      case kMaxSingle:
        return slotdb_->QueryRegionMaxLocationSingleVersion(region, version, location);
    }
    return common::Error::NoError();
  }
  // LBA 99 and version -7 are results no entry in these tests can produce, so finding them
  // afterwards proves that the query did not write. The length is set too, because even a
  // successful query is expected to leave it alone.
  static object::DataLocation Untouched() {
    object::DataLocation l;
    l.lba = 99;
    l.length = 4096;
    l.version = -7;
    return l;
  }
};

// Entries carry the chunk id LBA * 100 + version, so the returned block shows which entry it came
// from: LBA 7 at version 5 holds chunk 705. The stored regions lie next to each other so that a
// scan running over its region's edge would pick up a wrong chunk.
TEST_F(BlockIndexQueryTest, LocationsFollowTheBoundAndTheDirection) {
  constexpr int64_t kMaxRegion = std::numeric_limits<int64_t>::max();
  // Region 3: LBA 7 at versions 2, 5 and 9.
  for (int64_t v : {2, 5, 9}) Put(3, 7, v, Chunk(700 + v));
  // Region 4: LBA 3 at 8, LBA 10 at 2.
  Put(4, 3, 8, Chunk(308));
  Put(4, 10, 2, Chunk(1002));
  // Region 5: only LBA 4 at version 2 is located.
  Put(5, 1, 1, Blank(0));
  // A chunk with id 0 counts as unlocated, just like the blank and the repeated block around it.
  // The min scan has to pass these three LBAs before it reaches LBA 4.
  Put(5, 2, 1, Chunk(0));
  Put(5, 3, 1, Repeated("ab"));
  Put(5, 4, 2, Chunk(402));
  // This marker is newer than the located entry at version 2. The max query, coming from above,
  // must step over it and still answer version 2.
  Put(5, 4, 3, Chunk(403), kDeletion);
  Put(5, 9, 1, Blank(1));
  Put(6, 0, 1, Chunk(601));  // the neighbours bound the scans
  Put(2, 50, 1, Chunk(251));
  // No region number follows this one, so region + 1 cannot serve as the upper end of a scan here.
  // The backward scan must still start at the region's last entry.
  Put(kMaxRegion, 5, 1, Chunk(501));
  Put(kMaxRegion, 9, 2, Chunk(902));
  // Lies directly below the highest region. The max query there must not slip back into it.
  Put(kMaxRegion - 1, 20, 3, Chunk(2003));
  ASSERT_EQ(slotdb_->Flush().Code(), 0);  // backward seeks over table files too
  Put(4, 10, 2, Chunk(1002));             // and over the memtable at once

  struct Case {
    const char* what;
    Query query;
    int64_t region;
    int64_t version;
    int code;
    std::optional<std::pair<uint32_t, int64_t>> want;  // none: untouched
  };
  // The two directions report "nothing found" differently: min queries return -1, max queries
  // return 0 and leave the location as it was, so a max caller has to look at the location. The
  // bound is applied per entry, not per LBA. In region 4 with bound 5, LBA 3 exists at version 8
  // alone and is passed over, so min and max both end at LBA 10, version 2.
  const std::vector<Case> cases = {
      {"min, bound 6", kMin, 3, 6, 0, {{7, 2}}},
      {"min, any version", kMin, 3, 0, 0, {{7, 2}}},
      {"max, bound 6", kMax, 3, 6, 0, {{7, 5}}},
      {"max, any version", kMax, 3, 0, 0, {{7, 9}}},
      {"min single 5", kMinSingle, 3, 5, 0, {{7, 5}}},
      {"max single 5", kMaxSingle, 3, 5, 0, {{7, 5}}},
      {"min single 4: none", kMinSingle, 3, 4, -1, std::nullopt},
      {"max single 4: none", kMaxSingle, 3, 4, 0, std::nullopt},
      {"min below the bound", kMin, 3, 1, -1, std::nullopt},
      {"min, higher LBA within the bound", kMin, 4, 5, 0, {{10, 2}}},
      {"max, lower LBA within the bound", kMax, 4, 5, 0, {{10, 2}}},
      {"min single 8", kMinSingle, 4, 8, 0, {{3, 8}}},
      {"max single 8", kMaxSingle, 4, 8, 0, {{3, 8}}},
      {"min passes unlocated blocks", kMin, 5, 0, 0, {{4, 2}}},
      {"max passes unlocated blocks and markers", kMax, 5, 0, 0, {{4, 2}}},
      {"max single of a marker's version", kMaxSingle, 5, 3, 0, std::nullopt},
      {"min, empty region", kMin, 20, 0, -1, std::nullopt},
      {"max, empty region", kMax, 20, 0, 0, std::nullopt},
      {"min, region 0", kMin, 0, 0, -1, std::nullopt},
      {"max, region -1", kMax, -1, 0, 0, std::nullopt},
      {"max of the highest region", kMax, kMaxRegion, 0, 0, {{9, 2}}},
      {"max single of the highest region", kMaxSingle, kMaxRegion, 1, 0, {{5, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Made anew for each row, so a result left by the row before cannot pass for this one's.
    object::DataLocation location = Untouched();
    common::Error err = Run(c.query, c.region, c.version, &location);
    EXPECT_EQ(err.Code(), c.code) << err;
    if (c.want) {
      EXPECT_EQ(location.lba, c.want->first);
      EXPECT_EQ(location.version, c.want->second);
      // Rebuilds the chunk id from the expected position, for example 10 * 100 + 2 = 1002, and so
      // ties the returned block to the same entry as the LBA and version.
      EXPECT_EQ(location.block.chunk().chunk_id(), static_cast<uint64_t>(c.want->first * 100 + c.want->second))
          << "the entry's block";
    } else {
      EXPECT_EQ(location.lba, 99u);
      EXPECT_EQ(location.version, -7);
      EXPECT_FALSE(location.block.has_chunk());
    }
    EXPECT_EQ(location.length, 4096u) << "never written";
  }
}

// A bad entry fails a scan only if the scan reaches it, so the outcome depends on the direction.
// All rows run with version 0, which means no bound.
TEST_F(BlockIndexQueryTest, BrokenEntriesEndTheScans) {
  // Region 3: a good entry, then an empty value at the same LBA, which the
  // min query still reads after recording the first.
  Put(3, 5, 1, Chunk(501));
  PutValue(3, 5, 2, "");
  // Region 4: an unparsable value at the region's top.
  Put(4, 5, 1, Chunk(501));
  PutValue(4, 6, 1, "\xff\xff\xff");
  // Region 5: a key without an LBA.
  PutRaw(ShortKey(5), "x");

  struct Case {
    const char* what;
    Query query;
    int64_t region;
    int code;
    bool recorded;
  };
  // In region 3 the min query records (5, 1), goes on through the versions of LBA 5 and fails on
  // version 2 with the location already filled. The code must therefore be checked before the
  // location is used. In region 4 it stops on seeing LBA 6 in the key and never parses that value,
  // so it succeeds.
  const std::vector<Case> cases = {
      {"min records, then meets the empty value", kMin, 3, -13116, true},
      {"max meets the empty value first", kMax, 3, -13116, false},
      {"min stops at the next LBA before the bad value", kMin, 4, 0, true},
      {"max meets the bad value first", kMax, 4, -13116, false},
      {"min, short key", kMin, 5, -13115, false},
      {"max, short key", kMax, 5, -13115, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    object::DataLocation location = Untouched();
    ScopedLogCapture logs;
    EXPECT_EQ(Run(c.query, c.region, 0, &location).Code(), c.code);
    EXPECT_EQ(location.lba, c.recorded ? 5u : 99u);
    // The two directions log different texts. A failure is expected to log one line, a success
    // none.
    const char* line = c.query == kMin ? "kv err=" : "err=";
    EXPECT_EQ(CountLogs(logs.Records(), line), c.code == 0 ? 0 : 1);
  }

  std::map<int64_t, std::set<uint32_t>> counted;
  // The map is filled while scanning. LBA 5 is already filed under version 1 when the value of LBA
  // 6 fails, and it is not taken out again.
  EXPECT_EQ(slotdb_->CountRegionLBAs(4, 0, &counted).Code(), -13116);
  EXPECT_EQ(counted, (std::map<int64_t, std::set<uint32_t>>{{1, {5}}})) << "what was found before stays";
  object::Locations found;
  EXPECT_EQ(slotdb_->QueryRegionIndexByChunk(5, 501, &found).Code(), -13115);
}

// After Close the min queries answer -1, the same code as for an empty region, and log nothing.
// The other scans report -13122 and log one line each.
TEST_F(BlockIndexQueryTest, DetachedDatabase) {
  Put(3, 5, 1, Chunk(501));
  slotdb_->Close();
  for (Query q : {kMin, kMinSingle}) {
    object::DataLocation location = Untouched();
    ScopedLogCapture logs;
    EXPECT_EQ(Run(q, 3, 1, &location).Code(), -1) << "none, as the callers compare it";
    EXPECT_EQ(CountLogs(logs.Records(), "err="), 0);
    EXPECT_EQ(location.lba, 99u);
  }
  std::map<int64_t, std::set<uint32_t>> counted;
  object::Locations found;
  // Each call is wrapped in a function without arguments, so the loop can check code and log count
  // in one place. The maps are captured by reference and inspected after the loop.
  const std::vector<std::function<common::Error()>> others = {
      [&] {
        object::DataLocation location = Untouched();
        return Run(kMax, 3, 1, &location);
      },
      [&] {
        object::DataLocation location = Untouched();
        return Run(kMaxSingle, 3, 1, &location);
      },
      [&] { return slotdb_->CountRegionLBAs(3, 0, &counted); },
      [&] { return slotdb_->QueryRegionIndexByChunk(3, 501, &found); },
  };
  for (size_t i = 0; i < others.size(); ++i) {
    ScopedLogCapture logs;
    EXPECT_EQ(others[i]().Code(), -13122) << i;
    EXPECT_EQ(CountLogs(logs.Records(), "err="), 1) << i;
  }
  EXPECT_TRUE(counted.empty());
  EXPECT_TRUE(found.empty());
}

// LBAs are grouped under the version of each entry, so an LBA with two versions shows up twice:
// LBA 3 is filed under 1 and under 4. The blank, the chunk with id 0 and the deletion marker are
// not counted.
TEST_F(BlockIndexQueryTest, CountRegionLbasGroupsByVersion) {
  Put(3, 3, 1, Chunk(31));
  Put(3, 3, 4, Chunk(34));
  Put(3, 4, 4, Chunk(44));
  Put(3, 6, 7, Chunk(67));
  Put(3, 8, 2, Blank(0));
  Put(3, 9, 3, Chunk(0));
  Put(3, 10, 2, Chunk(102), kDeletion);
  Put(4, 0, 1, Chunk(401));

  // The call adds to the map it is given. LBA 9 was there before under version 1 and must still be
  // there next to LBA 3. With bound 5, version 7 of LBA 6 stays out.
  std::map<int64_t, std::set<uint32_t>> counted = {{1, {9}}};
  ASSERT_EQ(slotdb_->CountRegionLBAs(3, 5, &counted).Code(), 0);
  EXPECT_EQ(counted, (std::map<int64_t, std::set<uint32_t>>{{1, {3, 9}}, {4, {3, 4}}}));

  // Needed because the next call would otherwise merge its result with the one above.
  counted.clear();
  ASSERT_EQ(slotdb_->CountRegionLBAs(3, 0, &counted).Code(), 0);
  EXPECT_EQ(counted, (std::map<int64_t, std::set<uint32_t>>{{1, {3}}, {4, {3, 4}}, {7, {6}}}));
}

// Matches come in key order, LBA first and version second. The chunk LBAs 11 to 20 differ per
// entry and so identify which entries were returned.
TEST_F(BlockIndexQueryTest, IndexByChunkInKeyOrder) {
  constexpr uint64_t kChunk = 77;
  Put(3, 1, 3, Chunk(kChunk, 11));
  Put(3, 2, 1, Chunk(kChunk, 12));
  Put(3, 5, 2, Chunk(78, 15));
  Put(3, 6, 1, Chunk(0, 16));
  Put(3, 7, 1, Chunk(kChunk, 17), kDeletion);
  Put(4, 0, 1, Chunk(kChunk, 20));  // the next region

  object::Locations found(1);  // kept
  ASSERT_EQ(slotdb_->QueryRegionIndexByChunk(3, kChunk, &found).Code(), 0);
  ASSERT_EQ(found.size(), 3u);
  // The element that was in the vector before keeps its default version of -1, which shows that
  // results are appended behind it.
  EXPECT_EQ(found[0].version, -1);
  std::vector<std::tuple<uint32_t, int64_t, uint32_t, uint32_t>> got;
  // Starts behind that first element. The third field collected here is the length, which the
  // query leaves at 0.
  for (size_t i = 1; i < found.size(); ++i) {
    got.emplace_back(found[i].lba, found[i].version, found[i].length, found[i].block.chunk().chunk_lba());
  }
  EXPECT_EQ(got, (std::vector<std::tuple<uint32_t, int64_t, uint32_t, uint32_t>>{{1, 3, 0, 11}, {2, 1, 0, 12}}));

  // LBA 6 does hold a chunk with id 0, yet searching for id 0 must not return it.
  object::Locations none;
  ASSERT_EQ(slotdb_->QueryRegionIndexByChunk(3, 0, &none).Code(), 0);
  EXPECT_TRUE(none.empty()) << "chunk id 0 locates nothing";
}

// ---------------------------------------------------------- version diff

class BlockIndexDiffTest : public BlockIndexScanTest {};

// Each row places one source block and one target block at the same LBA so that a version sees
// just its own, and then diffs a window of that single LBA.
TEST_F(BlockIndexDiffTest, BlocksCompareAsTheRuleSays) {
  const Block chunk = Chunk(7, 3, slotdbpb::RegionBlock::Chunk::REGION, 1);
  struct Case {
    const char* what;
    std::optional<Block> source;  // none: no entry at or below the source version
    std::optional<Block> target;
    bool differ;
  };
  // The rule is not symmetric: a blank source equals an empty repeated target, but the reverse
  // pair differs. Absent equals a blank or an empty repeated block on either side. Two chunks are
  // equal when chunk id and chunk LBA agree, whatever their CRC and source. A repeated block with
  // a pattern differs even from an identical one.
  const std::vector<Case> cases = {
      {"absent, absent", std::nullopt, std::nullopt, false},
      {"absent, blank", std::nullopt, Blank(0), false},
      {"absent, empty repeated", std::nullopt, Repeated(""), false},
      {"absent, repeated", std::nullopt, Repeated("ab"), true},
      {"absent, chunk", std::nullopt, chunk, true},
      {"blank, absent", Blank(3), std::nullopt, false},
      {"empty repeated, absent", Repeated(""), std::nullopt, false},
      {"repeated, absent", Repeated("ab"), std::nullopt, true},
      {"chunk, absent", chunk, std::nullopt, true},
      {"blank, same blank", Blank(4), Blank(4), false},
      {"blank, other blank", Blank(4), Blank(5), true},
      {"blank, empty repeated", Blank(4), Repeated(""), false},
      {"empty repeated, blank", Repeated(""), Blank(4), true},
      {"empty repeated, empty repeated", Repeated(""), Repeated(""), false},
      {"repeated, same repeated", Repeated("ab"), Repeated("ab"), true},
      {"blank, chunk", Blank(0), chunk, true},
      {"chunk, blank", chunk, Blank(0), true},
      {"same chunk, other CRC and source", chunk, Chunk(7, 3, slotdbpb::RegionBlock::Chunk::GC, 2), false},
      {"other chunk LBA", chunk, Chunk(7, 4), true},
      {"other chunk", chunk, Chunk(8, 3), true},
  };
  int64_t region = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A region per row keeps the entries of earlier rows out of the diff.
    ++region;
    // Each block is the newest at or below its version only: the source at 3
    // (source 4, target 2), the target at 1, or the target at 3 (source 2,
    // target 4) when the source has none.
    int64_t source_version = 4;
    int64_t target_version = 2;
    if (c.source) Put(region, 5, 3, *c.source);
    if (c.target) {
      if (c.source) {
        // Read at target version 2, the newest entry is this one at 1. Read at source version 4,
        // the entry at 3 hides it, so each side sees its own block.
        Put(region, 5, 1, *c.target);
      } else {
        // With source version 2 and target version 4, the entry at 3 is visible to the target
        // alone, which is how a row expresses an absent source.
        std::swap(source_version, target_version);
        Put(region, 5, 3, *c.target);
      }
    }
    Put(region, 5, 9, Chunk(99));  // above both: never compared
    std::set<uint32_t> lbas;
    ASSERT_EQ(slotdb_->DiffRegionVersion(region, source_version, target_version, 5, 1, &lbas).Code(), 0);
    EXPECT_EQ(lbas, c.differ ? std::set<uint32_t>{5} : std::set<uint32_t>{});
  }

  // One version against itself: a repeated block with a pattern is never known equal.
  Put(40, 5, 2, Repeated("ab"));
  Put(40, 6, 2, Chunk(6));
  std::set<uint32_t> lbas;
  // Both sides resolve to the entries stored at version 2. The chunk at LBA 6 equals itself and is
  // left out.
  ASSERT_EQ(slotdb_->DiffRegionVersion(40, 3, 3, 0, 10, &lbas).Code(), 0);
  EXPECT_EQ(lbas, (std::set<uint32_t>{5}));
}

// The window is half-open, from lba up to but excluding lba + count. The next region has an entry
// at LBA 5 so that a scan leaving its region would show.
TEST_F(BlockIndexDiffTest, WindowBoundsTheDiff) {
  for (uint32_t lba : {4u, 5u, 6u, std::numeric_limits<uint32_t>::max()}) Put(3, lba, 2, Chunk(lba + 1));
  Put(4, 5, 2, Chunk(9));  // the next region
  struct Case {
    const char* what;
    uint32_t lba;
    uint32_t count;
    int code;
    std::set<uint32_t> want;
  };
  const uint32_t kLast = std::numeric_limits<uint32_t>::max();
  // From LBA 6, a count of kLast - 6 + 1 ends at 2^32, one past the last LBA, and is still
  // accepted. That end does not fit into 32 bits, so the sum has to be formed in a wider type. A
  // count of kLast would end at 2^32 + 5 and is refused with -22.
  const std::vector<Case> cases = {
      {"one LBA", 5, 1, 0, {5}},
      {"three LBAs", 4, 3, 0, {4, 5, 6}},
      {"count 0", 5, 0, 0, {}},
      {"up to the last LBA", 6, kLast - 6 + 1, 0, {6, kLast}},
      {"past the last LBA", 6, kLast, -22, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The entries are at version 2, so source version 1 sees nothing there. Both forms must then
    // list the same chunk LBAs and refuse the same window.
    for (int64_t source : {1, 0}) {  // 0: the valid-offset form
      std::set<uint32_t> lbas;
      EXPECT_EQ(slotdb_->DiffRegionVersion(3, source, 3, c.lba, c.count, &lbas).Code(), c.code) << source;
      EXPECT_EQ(lbas, c.want) << source;
    }
  }
}

// With source 0 the passed set is edited in place rather than built up from nothing: an LBA whose
// newest entry at the target is a chunk is added, one whose newest entry is blank is taken out.
TEST_F(BlockIndexDiffTest, SourceZeroListsChunkBlocksAtTheTarget) {
  Put(3, 1, 2, Chunk(12));
  Put(3, 2, 2, Repeated("ab"));  // differs from nothing in a real diff, not here
  Put(3, 3, 5, Chunk(35));       // above the target
  Put(3, 4, 1, Chunk(41));
  Put(3, 4, 3, Blank(0));  // the newest at the target is blank: removed
  // LBA 4 is in the set to be removed, 7 has no entry, and 100 lies outside the window of LBAs 0
  // to 9. The last two must survive the call.
  std::set<uint32_t> lbas = {4, 7, 100};
  ASSERT_EQ(slotdb_->DiffRegionVersion(3, 0, 4, 0, 10, &lbas).Code(), 0);
  EXPECT_EQ(lbas, (std::set<uint32_t>{1, 7, 100})) << "LBAs without entries and outside the window stay";

  // The same data with source version 1 gives a true comparison. LBA 2 now counts, as a pattern
  // against nothing, and so does LBA 4, as chunk 41 against a blank.
  std::set<uint32_t> real;
  ASSERT_EQ(slotdb_->DiffRegionVersion(3, 1, 4, 0, 10, &real).Code(), 0);
  EXPECT_EQ(real, (std::set<uint32_t>{1, 2, 4}));
}

// A diff answers at most qn_read_index_max_entries LBAs: a whole region's
// 2^32 differing blocks would be a reply of 32 GiB. Past it the diff is
// refused with nothing listed; below 1 there is no bound.
TEST_F(BlockIndexDiffTest, TheAnswerIsBoundedByTheIndexReadBound) {
  for (uint32_t lba : {4u, 5u, 6u}) Put(3, lba, 2, Chunk(lba + 1));
  Put(3, 7, 1, Chunk(71));
  Put(3, 7, 2, Blank(0));  // the newest at the target is blank: not listed by the source-0 form
  struct Case {
    const char* bound;
    int code;
  };
  // Three LBAs differ, so a bound of 3 is just met, 2 is exceeded, and 0 switches the bound off.
  for (const Case& c : {Case{"3", 0}, Case{"2", -13191}, Case{"0", 0}}) {
    SCOPED_TRACE(c.bound);
    test::PublishConf({{"qn_read_index_max_entries", c.bound}});
    std::set<uint32_t> lbas;
    EXPECT_EQ(slotdb_->DiffRegionVersion(3, 0, 3, 0, 10, &lbas).Code(), c.code);
    const std::set<uint32_t> want = c.code == 0 ? std::set<uint32_t>{4, 5, 6} : std::set<uint32_t>{};
    EXPECT_EQ(lbas, want);
    std::set<uint32_t> real;
    // The window covers LBAs 4 to 6. LBA 7 would differ here too, as a chunk against a blank, and
    // would push the answer past the bound of 3.
    EXPECT_EQ(slotdb_->DiffRegionVersion(3, 1, 3, 4, 3, &real).Code(), c.code);
    EXPECT_EQ(real, want);
  }
  // The checks in the loop are EXPECTs, so this line is reached after a mismatch as well and the
  // table's last setting is replaced in any case.
  test::PublishConf({});
}

// Both forms of the diff must fail on a bad entry within the window. In region 3 the readable
// version 1 of LBA 5 does not make up for the empty value at version 2.
TEST_F(BlockIndexDiffTest, BrokenEntriesFailTheDiff) {
  Put(3, 4, 1, Chunk(41));
  Put(3, 5, 1, Chunk(51));
  PutValue(3, 5, 2, "");
  Put(3, 6, 1, Chunk(61));
  Put(4, 4, 1, Chunk(41));
  PutRaw(ShortKey(4), "x");
  struct Case {
    int64_t region;
    int64_t source;
    int code;
  };
  for (const Case& c : std::vector<Case>{{3, 2, -13116}, {3, 0, -13116}, {4, 2, -13115}, {4, 0, -13115}}) {
    SCOPED_TRACE(::testing::Message() << "region " << c.region << " source " << c.source);
    std::set<uint32_t> lbas;
    ScopedLogCapture logs;
    EXPECT_EQ(slotdb_->DiffRegionVersion(c.region, c.source, 3, 0, 10, &lbas).Code(), c.code);
    EXPECT_EQ(CountLogs(logs.Records(), "iter decode key err,err="), 1);
    // LBA 6 of region 3 sorts behind the bad entry and would be listed if the scan had gone on.
    // What was found before the failure is not checked.
    EXPECT_EQ(lbas.count(6), 0u) << "the scan stopped";
  }
}

// -------------------------------------------------------- rollback image

class BlockIndexRollbackTest : public BlockIndexScanTest {};

constexpr int kRollback = slotdbpb::RegionBlock::Chunk::ROLLBACK;
constexpr int kRegionSource = slotdbpb::RegionBlock::Chunk::REGION;
// Negated in the same way as in Summary, so the expected tuples can name it.
constexpr int kBlankCase = -static_cast<int>(slotdbpb::RegionBlock::kBlank);

// An LBA enters the image if it has an unfiltered value entry above version 10. It then gets its
// newest unfiltered entry at or below 10, or a blank at version 0 if there is none. LBAs with
// nothing above 10 are left out, since they already show the wanted state. Restored chunks are
// marked with the source ROLLBACK.
TEST_F(BlockIndexRollbackTest, ImageAtVersionTen) {
  Put(3, 1, 4, Chunk(14));
  Put(3, 1, 12, Chunk(112));  // -> (4, ROLLBACK)
  Put(3, 2, 12, Chunk(212));
  Put(3, 2, 15, Chunk(215));  // -> (0, blank)
  Put(3, 3, 3, Chunk(33));
  Put(3, 3, 10, Chunk(310));  // -> nothing
  Put(3, 4, 5, Blank(0));
  Put(3, 4, 11, Chunk(411));  // -> (5, blank)
  Put(3, 5, 6, Chunk(56));
  Put(3, 5, 13, Chunk(513));  // filtered -> nothing
  Put(3, 6, 7, Chunk(67));
  Put(3, 6, 9, Chunk(69));  // filtered: not the rollback block
  Put(3, 6, 14, Chunk(614));
  Put(3, 7, 2, Chunk(72));
  Put(3, 7, 12, Chunk(712), kDeletion);  // a marker hides nothing
  Put(3, 8, 12, Chunk(812));             // the last LBA -> (0, blank)
  Put(4, 0, 12, Chunk(9));               // the next region

  // Filtered versions count as if they were not stored. Without 13, LBA 5 has nothing above
  // version 10 and drops out; without 9, LBA 6 falls back to version 7.
  VersionFilter filter;
  filter.insert(13);
  filter.insert(9);
  object::VersionBlocks image;
  image[1] = {1, Chunk(1)};   // overwritten
  image[50] = {1, Chunk(5)};  // kept
  ScopedLogCapture logs;
  ASSERT_EQ(slotdb_->ReadRegionRollbackVersionBlocks(3, 10, filter, &image).Code(), 0);
  EXPECT_EQ(Summary(image), (Image{{1, 4, 14, kRollback},
                                   {2, 0, 0, kBlankCase},
                                   {4, 5, 0, kBlankCase},
                                   {6, 7, 67, kRollback},
                                   {8, 0, 0, kBlankCase},
                                   {50, 1, 5, kRegionSource}}));
  EXPECT_EQ(image[2].second.blank().byte(), 0u);
  // LBAs 1, 4 and 6 were restored from an entry, 2 and 8 had none to restore. The blank stored at
  // LBA 4 counts as restored, not as one of the blanks filled in.
  EXPECT_EQ(CountLogs(logs.Records(), "inset rollback_lba_num=3, max_lba=8, blank_lba_num=2"), 1);
}

// The entry of region 4 is the first key after region 3's range and must not be read into its
// image.
TEST_F(BlockIndexRollbackTest, EmptyRegion) {
  Put(4, 0, 12, Chunk(9));
  VersionFilter none;
  object::VersionBlocks image;
  ScopedLogCapture logs;
  ASSERT_EQ(slotdb_->ReadRegionRollbackVersionBlocks(3, 10, none, &image).Code(), 0);
  EXPECT_TRUE(image.empty());
  EXPECT_EQ(CountLogs(logs.Records(), "inset rollback_lba_num=0, max_lba=0, blank_lba_num=0"), 1);
}

// LBA 1 alone would yield an image entry, and it is scanned before the bad one. It must still not
// reach the caller: the image is handed over as a whole or not at all.
TEST_F(BlockIndexRollbackTest, UnreadableEntriesFailAndDeliverNothing) {
  struct Case {
    const char* what;
    std::function<void(int64_t region)> put;  // after LBA 1's (4, 12)
    int code;
  };
  const std::vector<Case> cases = {
      {"empty value", [&](int64_t r) { PutValue(r, 2, 5, ""); }, -13116},
      {"unparsable value", [&](int64_t r) { PutValue(r, 2, 5, "\xff\xff\xff"); }, -13116},
      {"short key", [&](int64_t r) { PutRaw(ShortKey(r), "x"); }, -13115},
  };
  int64_t region = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++region;
    Put(region, 1, 4, Chunk(14));
    Put(region, 1, 12, Chunk(112));
    c.put(region);
    VersionFilter none;
    object::VersionBlocks image;
    // Seeds the image, to show that a failed call neither adds to it nor clears it.
    image[7] = {1, Chunk(7)};
    ScopedLogCapture logs;
    EXPECT_EQ(slotdb_->ReadRegionRollbackVersionBlocks(region, 10, none, &image).Code(), c.code);
    EXPECT_EQ(Summary(image), (Image{{7, 1, 7, kRegionSource}}));
    EXPECT_EQ(CountLogs(logs.Records(), "read rollback block, region=" + std::to_string(region)), 1);
  }
  // Entries that the image leaves out anyway do not fail it.
  Put(20, 1, 12, Chunk(112));
  // An empty value fails the scan in the table above, but not here, because the filter drops
  // version 13 before its value matters. The empty deletion marker after it is passed over in the
  // same way.
  PutValue(20, 2, 13, "");  // filtered
  PutRaw(catalog::RegionDataIndexVersionKey(20, 3, 1, kDeletion), "");
  VersionFilter filter;
  filter.insert(13);
  object::VersionBlocks image;
  ASSERT_EQ(slotdb_->ReadRegionRollbackVersionBlocks(20, 10, filter, &image).Code(), 0);
  EXPECT_EQ(Summary(image), (Image{{1, 0, 0, kBlankCase}}));
}

// A negative version or a null image is refused with -22 while the database is still open. The
// same scan after Close gives -13122 and one log line.
TEST_F(BlockIndexRollbackTest, RefusedAndFailedScans) {
  Put(3, 1, 12, Chunk(112));
  VersionFilter none;
  object::VersionBlocks image;
  EXPECT_EQ(slotdb_->ReadRegionRollbackVersionBlocks(3, -1, none, &image).Code(), -22);
  EXPECT_EQ(slotdb_->ReadRegionRollbackVersionBlocks(3, 10, none, nullptr).Code(), -22);
  slotdb_->Close();
  ScopedLogCapture logs;
  EXPECT_EQ(slotdb_->ReadRegionRollbackVersionBlocks(3, 10, none, &image).Code(), -13122);
  EXPECT_EQ(CountLogs(logs.Records(), "db err="), 1);
  EXPECT_TRUE(image.empty());
}

// ------------------------------------------------------------ capacities

class BlockIndexCapacityTest : public BlockIndexScanTest {
 protected:
  // The fields start at -1, a value no count can have, so a call that failed to write its result
  // shows up in the comparison. The defaulted operator compares the members in turn.
  struct Counts {
    int64_t capacity = -1;
    std::map<int64_t, int64_t> ranges;
    int64_t current = -1;
    int64_t total = -1;
    bool operator==(const Counts&) const = default;
  };
  // Runs three counts over the same versions, so that a table row can state their results
  // together. EXPECT is used because ASSERT cannot return from a function with a result.
  Counts CountAll(int64_t region, const std::set<int64_t>& versions) {
    Counts c;
    EXPECT_EQ(slotdb_->ComputerVersionCapacity(region, versions, &c.capacity).Code(), 0);
    // The map's keys are the input and its values the output. The 1000 must be replaced, not added
    // to.
    for (int64_t v : versions) c.ranges[v] = 1000;  // overwritten
    EXPECT_EQ(slotdb_->ComputerVersionRangeValidLba(region, &c.ranges, &c.current).Code(), 0);
    EXPECT_EQ(slotdb_->ComputerRegionTotalLba(region, &c.total).Code(), 0);
    return c;
  }
};

// The requested versions cut the history into ranges, each ending at its version inclusive: with
// {5, 10}, version 3 belongs to 5, version 7 to 10, and 11 is current. The capacity counts an
// extent once per range it is used in, leaving out the current part. Ranges and current count
// distinct LBAs, while the total counts entries.
TEST_F(BlockIndexCapacityTest, CountsPerRange) {
  // Too large for 32 bits, so a version cut down to an int on the way would end up in the wrong
  // range.
  constexpr int64_t kHuge = int64_t{1} << 40;
  struct Entry {
    uint32_t lba;
    int64_t version;
    Block block;
    kv::db::KeyType type = kValue;
  };
  struct Case {
    const char* what;
    std::set<int64_t> versions;
    std::vector<Entry> entries;
    Counts want;
  };
  // The expected values are listed as capacity, LBAs per range, current, total. LBAs 1024 and 2047
  // share an extent: with both entries in the range of 5 the capacity is 1, with versions 3 and 7
  // it is 2. An entry at version 0 counts nowhere.
  const std::vector<Case> cases = {
      {"v3 counts for 5, v7 for 10, v11 is current",
       {5, 10},
       {{1, 3, Chunk(1)}, {2, 7, Chunk(2)}, {3, 11, Chunk(3)}},
       {2, {{5, 1}, {10, 1}}, 1, 3}},
      {"one extent in one range counts once",
       {5, 10},
       {{1024, 3, Chunk(1)}, {2047, 4, Chunk(2)}},
       {1, {{5, 2}, {10, 0}}, 0, 2}},
      {"one extent in two ranges counts twice",
       {5, 10},
       {{1024, 3, Chunk(1)}, {2047, 7, Chunk(2)}},
       {2, {{5, 1}, {10, 1}}, 0, 2}},
      {"one LBA, two versions of a range", {5}, {{9, 2, Chunk(1)}, {9, 4, Chunk(2)}}, {1, {{5, 1}}, 0, 2}},
      {"one LBA, two current versions", {5}, {{9, 7, Chunk(1)}, {9, 8, Chunk(2)}}, {0, {{5, 0}}, 1, 2}},
      {"current and ranged versions of one LBA, then another",
       {5, 10},
       {{1, 3, Chunk(1)}, {1, 7, Chunk(2)}, {1, 11, Chunk(3)}, {1, 12, Chunk(4)}, {2, 11, Chunk(5)}},
       {2, {{5, 1}, {10, 1}}, 2, 5}},
      {"LBA 0 only", {5, 10}, {{0, 3, Chunk(1)}}, {1, {{5, 1}, {10, 0}}, 0, 1}},
      {"LBAs from 8,388,608 count in their own extents",
       {5},
       {{0, 3, Chunk(1)}, {8388608, 3, Chunk(2)}, {4294967295u, 3, Chunk(3)}},
       {3, {{5, 3}}, 0, 3}},
      {"uncounted kinds",
       {5, 10},
       {{1, 3, Blank(0)}, {2, 3, Repeated("ab")}, {3, 3, Chunk(3), kDeletion}, {4, 0, Chunk(4)}, {5, 3, Chunk(5)}},
       {1, {{5, 1}, {10, 0}}, 0, 1}},
      {"no requested version: all current", {}, {{1, 3, Chunk(1)}, {2, 7, Chunk(2)}}, {0, {}, 2, 2}},
      {"a huge requested version",
       {5, kHuge},
       {{1, 3, Chunk(1)}, {2, 7, Chunk(2)}, {3, kHuge + 1, Chunk(3)}},
       {2, {{5, 1}, {kHuge, 1}}, 1, 3}},
      {"empty region", {5, 10}, {}, {0, {{5, 0}, {10, 0}}, 0, 0}},
  };
  int64_t region = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++region;
    for (const Entry& e : c.entries) Put(region, e.lba, e.version, e.block, e.type);
    // The offset of 100 lies beyond the regions this table uses, so the extra entry never becomes
    // part of another row.
    Put(region + 100, 1, 3, Chunk(9));  // another region
    EXPECT_EQ(CountAll(region, c.versions), c.want);
  }
}

// Base LBAs have no version of their own and are counted as used in the lowest requested range.
// LBA 5000 shares an extent with LBA 4100: a block there at version 3 falls into the same range
// and gives 1, at version 7 it belongs to the range of 10 and gives 2.
TEST_F(BlockIndexCapacityTest, BaseLbasCountForTheLowestRange) {
  struct Case {
    const char* what;
    std::set<int64_t> versions;
    int64_t block_version;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"same extent, same range", {5, 10}, 3, 1},
      {"same extent, other range", {5, 10}, 7, 2},
      {"no requested version", {}, 3, 0},
  };
  int64_t region = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++region;
    Put(region, 4100, c.block_version, Chunk(1));
    int64_t capacity = -1;
    ASSERT_EQ(slotdb_->ComputerVersionCapacityWithBaseLba(region, c.versions, {5000}, &capacity).Code(), 0);
    EXPECT_EQ(capacity, c.want);
  }
}

// Both ends of the range are included and an LBA counts once. For 3..4, LBA 1 has two matching
// versions and LBA 2 one, which gives 2. A reversed range gives 0 and no error.
TEST_F(BlockIndexCapacityTest, LbasBetweenTwoVersions) {
  Put(3, 1, 3, Chunk(1));
  Put(3, 1, 4, Chunk(2));
  Put(3, 2, 3, Chunk(3));
  Put(3, 3, 5, Chunk(4));
  Put(3, 4, 3, Blank(0));
  struct Case {
    int64_t start;
    int64_t end;
    int64_t want;
  };
  for (const Case& c : std::vector<Case>{{3, 3, 2}, {3, 4, 2}, {1, 10, 3}, {4, 5, 2}, {5, 3, 0}}) {
    int64_t count = -1;
    ASSERT_EQ(slotdb_->ComputerVersionRangeValidLba(3, c.start, c.end, &count).Code(), 0);
    EXPECT_EQ(count, c.want) << c.start << ".." << c.end;
  }
}

// The counts are more lenient than the queries and diffs above: an empty value and the short key
// are skipped without an error.
TEST_F(BlockIndexCapacityTest, UnreadableAndSkippedEntries) {
  Put(3, 1, 3, Chunk(1));
  PutValue(3, 2, 3, "");  // skipped by every count
  PutRaw(ShortKey(3), "x");
  Put(4, 1, 3, Chunk(1));
  PutValue(4, 2, 3, "\xff\xff\xff");

  Counts skipped = CountAll(3, {5});
  EXPECT_EQ(skipped, (Counts{1, {{5, 1}}, 0, 1}));

  // An unparsable value is passed over by the extent count and fails the
  // others, which then deliver nothing.
  int64_t capacity = -1;
  ASSERT_EQ(slotdb_->ComputerVersionCapacity(4, {5}, &capacity).Code(), 0);
  EXPECT_EQ(capacity, 1);
  ScopedLogCapture logs;
  // These start values stand in for results the caller already has and must come through the
  // failed calls unchanged.
  std::map<int64_t, int64_t> ranges = {{5, 7}};
  int64_t current = -1;
  int64_t count = -1;
  int64_t total = -1;
  EXPECT_EQ(slotdb_->ComputerVersionRangeValidLba(4, &ranges, &current).Code(), -13116);
  EXPECT_EQ(slotdb_->ComputerVersionRangeValidLba(4, 1, 5, &count).Code(), -13116);
  EXPECT_EQ(slotdb_->ComputerRegionTotalLba(4, &total).Code(), -13116);
  EXPECT_EQ(ranges, (std::map<int64_t, int64_t>{{5, 7}}));
  EXPECT_EQ(current, -1);
  EXPECT_EQ(count, -1);
  EXPECT_EQ(total, -1);
  // Each of the three failing calls logs the position of the entry that stopped it.
  EXPECT_EQ(CountLogs(logs.Records(), "region=4 lba=2 version=3"), 3);
}

// A region below 1 is refused before the outputs are touched, and a closed database must leave
// them alone as well.
TEST_F(BlockIndexCapacityTest, RefusedAndFailedScansWriteNothing) {
  Put(3, 1, 3, Chunk(1));
  for (int64_t region : {0, -2}) {
    int64_t capacity = -1;
    std::map<int64_t, int64_t> ranges = {{5, 7}};
    int64_t current = -1;
    int64_t count = -1;
    EXPECT_EQ(slotdb_->ComputerVersionCapacityWithBaseLba(region, {5}, {1}, &capacity).Code(), -22);
    EXPECT_EQ(slotdb_->ComputerVersionCapacity(region, {5}, &capacity).Code(), -22);
    EXPECT_EQ(slotdb_->ComputerVersionRangeValidLba(region, &ranges, &current).Code(), -22);
    EXPECT_EQ(slotdb_->ComputerVersionRangeValidLba(region, 1, 5, &count).Code(), -22);
    EXPECT_EQ(slotdb_->ComputerRegionTotalLba(region, &count).Code(), -22);
    EXPECT_EQ(capacity, -1);
    EXPECT_EQ(ranges, (std::map<int64_t, int64_t>{{5, 7}}));
    EXPECT_EQ(current, -1);
    EXPECT_EQ(count, -1);
  }
  slotdb_->Close();
  // Fresh outputs for the calls after Close, so that these checks do not lean on the loop above.
  int64_t capacity = -1;
  std::map<int64_t, int64_t> ranges = {{5, 7}};
  int64_t current = -1;
  int64_t count = -1;
  EXPECT_EQ(slotdb_->ComputerVersionCapacity(3, {5}, &capacity).Code(), -13122);
  EXPECT_EQ(slotdb_->ComputerVersionRangeValidLba(3, &ranges, &current).Code(), -13122);
  EXPECT_EQ(slotdb_->ComputerVersionRangeValidLba(3, 1, 5, &count).Code(), -13122);
  EXPECT_EQ(slotdb_->ComputerRegionTotalLba(3, &count).Code(), -13122);
  EXPECT_EQ(capacity, -1);
  EXPECT_EQ(ranges, (std::map<int64_t, int64_t>{{5, 7}}));
  EXPECT_EQ(current, -1);
  EXPECT_EQ(count, -1);
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn
