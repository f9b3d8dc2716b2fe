/*
 * Checks the block index calls of SlotDB, and the batched deletion of listed entries, against a
 * database opened by the shared fixture. Tests mostly plant records with raw puts, make one call,
 * then look at its result, at single stored blocks or at a dump of the whole database; equal dumps
 * before and after show that a refused call wrote nothing. The deletion tests add two scheduler
 * workers and an executor that only queues its tasks. The test runs those tasks one by one, so it
 * can look at the state between two batches.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "kv/communal/db/slot_catalog.h"
#include "kv/quarnode/cache/index_cache.h"
#include "kv/quarnode/metaindex/meta_index.h"
#include "kv/quarnode/metaindex/meta_runtime.h"
#include "kv/quarnode/scheduler/io_worker.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/slot/data_index_batch.h"
#include "kv/quarnode/slot/db_instance.h"
#include "kv/quarnode/slot/slot_db.h"
#include "kv/quarnode/testing/slot_db_fixture.h"
#include "kv/quarnode/testing/test_workers.h"
#include "kv/tolmdb/db/db.h"

namespace zelbo::tolm::kv::qn {
namespace {

namespace catalog = communal::db;
using test::CountLogs;
using test::ScopedLogCapture;
using Block = slotdbpb::RegionBlock;
using Source = slotdbpb::RegionBlock::Chunk::Source;

// (LBA, version, chunk id) of each entry of a read's result, in LBA order.
using Found = std::vector<std::tuple<uint32_t, int64_t, uint64_t>>;

// With the default source and CRC the serialized block equals what UpdateDataIndex stores, and its
// test compares the two byte for byte.
Block Chunk(uint64_t id, uint32_t lba = 0, Source source = slotdbpb::RegionBlock::Chunk::REGION, uint32_t crc = 0) {
  Block b;
  b.mutable_chunk()->set_chunk_id(id);
  b.mutable_chunk()->set_chunk_lba(lba);
  b.mutable_chunk()->set_source(source);
  b.mutable_chunk()->set_crc32(crc);
  return b;
}

// A block that has a case but is no chunk. Even Blank(0) counts as having a case, so the writes
// accept it.
Block Blank(uint32_t byte) {
  Block b;
  b.mutable_blank()->set_byte(byte);
  return b;
}

Found Summary(const object::VersionBlocks& blocks) {
  Found out;
  // For a block that is no chunk, chunk() gives the default message, so a blank shows up with
  // chunk id 0.
  for (const auto& [lba, entry] : blocks) out.emplace_back(lba, entry.first, entry.second.chunk().chunk_id());
  return out;
}

// Adds raw access to index entries beside the calls under test, so that a test can plant what
// those calls would refuse and can check their writes without trusting their reads.
class SlotDbIndexTest : public test::SlotDbTest {
 protected:
  // Goes round SlotDB's own checks and writes no version or checkpoint record. A failed ASSERT
  // here leaves just this helper; the test itself runs on.
  void PutEntry(int64_t region, uint32_t lba, int64_t version, const Block& block) {
    ASSERT_EQ(RawPut(catalog::RegionDataIndexVersionKey(region, lba, version, kv::db::kKeyTypeValue),
                     block.SerializeAsString())
                  .Code(),
              0);
  }
  // The stored block of (region, lba, version); false when there is none.
  bool GetEntry(int64_t region, uint32_t lba, int64_t version, Block* block) {
    std::string v;
    if (!RawGet(catalog::RegionDataIndexVersionKey(region, lba, version, kv::db::kKeyTypeValue), &v).ok()) {
      return false;
    }
    EXPECT_TRUE(block->ParseFromString(v));
    return true;
  }
  // Every key and value of the database, in key order.
  std::vector<std::pair<std::string, std::string>> Dump() {
    std::vector<std::pair<std::string, std::string>> out;
    rocksdb::ReadOptions ro;
    ro.total_order_seek = true;  // across prefixes, in tables too
    EXPECT_TRUE(slotdb_->db_instance()
                    ->Iterate(ro, "",
                              [&](rocksdb::Iterator* it) {
                                for (; it->Valid(); it->Next()) {
                                  out.emplace_back(it->key().ToString(), it->value().ToString());
                                }
                              })
                    .ok());
    return out;
  }
  // The prefixes under which the region has at least one key, sorted.
  std::string Records(int64_t region) {
    std::set<char> tags;
    for (const auto& [key, value] : Dump()) {
      // Rebuilds the region key under the key's own first character, so a record counts whatever
      // its prefix. The size test comes first to keep out short keys that belong to no region.
      if (key.size() >= catalog::kRegionKeyBytes && key.compare(0, 9, catalog::RegionKey(key[0], region)) == 0) {
        tags.insert(key[0]);
      }
    }
    return std::string(tags.begin(), tags.end());
  }
  // Block-index entries of the region.
  int IndexEntries(int64_t region) {
    const std::string prefix = catalog::RegionKey(catalog::kRegionDataIndexPrefix, region);
    int n = 0;
    // Counts versions, not LBAs: one LBA with two versions adds 2.
    for (const auto& [key, value] : Dump()) n += key.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    return n;
  }
  // Reads go to a read-only handle from now on; writes are refused.
  void MakeReadOnly() {
    // Plant all records before this call, as raw puts are refused afterwards too. Dump still
    // works, since it reads through the handle switched to here.
    ASSERT_EQ(slotdb_->MakeUnwritable().Code(), 0);
    std::shared_ptr<MetaIndexDB> previous;
    ASSERT_EQ(slotdb_->SwitchToReadOnly(OpenHandle(true), &previous).Code(), 0);
  }
};

// ---------------------------------------------------------------- reads

TEST_F(SlotDbIndexTest, ReadBlockIndexKeepsTheNewestVisibleVersion) {
  constexpr int64_t kRegion = 7;
  // Chunk ids spell out their origin: 504 is LBA 5 at version 4, and 8503 is region 8, LBA 5,
  // version 3. A wrong entry in a result can so be told from its id.
  for (int64_t v : {2, 4, 7}) PutEntry(kRegion, 5, v, Chunk(500 + v));
  PutEntry(kRegion, 4, 1, Chunk(401));
  PutEntry(kRegion, 6, 3, Chunk(603));
  PutEntry(kRegion, UINT32_MAX, 1, Chunk(999));
  PutEntry(kRegion + 1, 5, 3, Chunk(8503));  // the next region
  PutEntry(kRegion - 1, 5, 3, Chunk(6503));  // the region before

  struct Case {
    const char* what;
    uint32_t lba;
    uint32_t count;
    int64_t version;
    std::vector<int64_t> filter;
    Found want;
    int64_t newest;  // stored for the range, above the read version too
  };
  // The stored versions of LBA 5 are 2, 4 and 7. The range row covers LBAs 4 to 6 at version 2, so
  // LBA 6, which has only version 3, is missing from the result while newest still reports 7. The
  // last row starts at 6 and ends exactly at 2^32.
  const std::vector<Case> cases = {
      {"below every version", 5, 1, 1, {}, {}, 7},
      {"between versions", 5, 1, 5, {}, {{5, 4, 504}}, 7},
      {"at the newest", 5, 1, 7, {}, {{5, 7, 507}}, 7},
      {"above the newest", 5, 1, 100, {}, {{5, 7, 507}}, 7},
      {"filter hides 4", 5, 1, 5, {4}, {{5, 2, 502}}, 7},
      {"filter hides 7", 5, 1, 100, {7}, {{5, 4, 504}}, 4},
      {"filter hides all", 5, 1, 100, {2, 4, 7}, {}, 0},
      {"range", 4, 3, 2, {}, {{4, 1, 401}, {5, 2, 502}}, 7},
      {"end excludes its LBA", 4, 1, 100, {}, {{4, 1, 401}}, 1},
      {"no entries", 100, 50, 100, {}, {}, 0},
      {"up to the last LBA", 6, UINT32_MAX - 5, 100, {}, {{6, 3, 603}, {UINT32_MAX, 1, 999}}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VersionFilter filter;
    for (int64_t v : c.filter) filter.insert(v);
    object::VersionBlocks got;
    ASSERT_EQ(slotdb_->ReadBlockIndex(kRegion, c.lba, c.version, c.count, filter, &got).Code(), 0);
    EXPECT_EQ(Summary(got), c.want);
    object::VersionBlocks again;
    // Starts at -1, a value the read does not produce here, so an expected 0 proves that the call
    // wrote it. The read is repeated to show that asking for newest does not change the blocks.
    int64_t newest = -1;
    ASSERT_EQ(slotdb_->ReadBlockIndex(kRegion, c.lba, c.version, c.count, filter, &again, &newest).Code(), 0);
    EXPECT_EQ(Summary(again), c.want);
    EXPECT_EQ(newest, c.newest);
  }
}

TEST_F(SlotDbIndexTest, ReadsKeepTheCallersEntries) {
  for (int64_t v : {2, 4}) PutEntry(3, 5, v, Chunk(500 + v));
  PutEntry(3, 4, 1, Chunk(401));
  PutEntry(3, 6, 1, Chunk(601));
  VersionFilter none;
  // Both reads share the merge step, so one expectation holds for both: LBA 5 keeps the caller's
  // version 9 though version 4 is stored, while LBAs 4 and 6 are filled in.
  for (bool limited : {false, true}) {
    SCOPED_TRACE(limited ? "limit" : "range");
    object::VersionBlocks blocks;
    blocks[5] = {9, Chunk(999)};  // newer, from the write cache
    common::Error err = limited ? slotdb_->ReadBlockIndexLimit(3, 4, 10, 10, none, &blocks)
                                : slotdb_->ReadBlockIndex(3, 4, 10, 3, none, &blocks);
    ASSERT_EQ(err.Code(), 0) << err;
    EXPECT_EQ(Summary(blocks), (Found{{4, 1, 401}, {5, 9, 999}, {6, 1, 601}}));
  }
}

TEST_F(SlotDbIndexTest, ReadsRefuseBadArguments) {
  PutEntry(3, 5, 1, Chunk(501));
  VersionFilter none;
  object::VersionBlocks blocks;
  // An entry that is in the map beforehand, at an LBA the reads do not ask for. Finding it alone
  // after each call shows that a refused read neither adds nor clears.
  blocks[1] = {1, Chunk(11)};
  struct Case {
    const char* what;
    std::function<common::Error()> read;
  };
  const std::vector<Case> cases = {
      {"region 0", [&] { return slotdb_->ReadBlockIndex(0, 5, 9, 1, none, &blocks); }},
      {"region -3", [&] { return slotdb_->ReadBlockIndex(-3, 5, 9, 1, none, &blocks); }},
      {"count 0", [&] { return slotdb_->ReadBlockIndex(3, 5, 9, 0, none, &blocks); }},
      {"no map", [&] { return slotdb_->ReadBlockIndex(3, 5, 9, 1, none, nullptr); }},
      // The 32-bit end would be 4 and the read would find nothing.
      {"range past the last LBA", [&] { return slotdb_->ReadBlockIndex(3, 5, 9, UINT32_MAX, none, &blocks); }},
      {"limit: region 0", [&] { return slotdb_->ReadBlockIndexLimit(0, 5, 9, 1, none, &blocks); }},
      {"limit 0", [&] { return slotdb_->ReadBlockIndexLimit(3, 5, 9, 0, none, &blocks); }},
      {"limit -1", [&] { return slotdb_->ReadBlockIndexLimit(3, 5, 9, -1, none, &blocks); }},
      {"limit: no map", [&] { return slotdb_->ReadBlockIndexLimit(3, 5, 9, 1, none, nullptr); }},
  };
  for (const auto& c : cases) {
    // -22 is the code of kInvalidArgument.
    EXPECT_EQ(c.read().Code(), -22) << c.what;
    EXPECT_EQ(Summary(blocks), (Found{{1, 1, 11}})) << c.what;
  }
}

TEST_F(SlotDbIndexTest, BrokenEntriesFailTheWholeRead) {
  auto key = [](int64_t region, uint32_t lba, int64_t version, kv::db::KeyType type) {
    return catalog::RegionDataIndexVersionKey(region, lba, version, type);
  };
  struct Case {
    const char* what;
    std::string key;  // of an entry after LBA 5, within the read
    std::string value;
    int code;
  };
  // Each row has a region of its own, counted from 11 in row order, and its key must name that
  // region: the loop derives the number from the row index. A row put in the middle shifts the
  // regions of those after it.
  const std::vector<Case> cases = {
      {"empty value", key(11, 6, 1, kv::db::kKeyTypeValue), "", -13116},
      {"unparsable value", key(12, 6, 1, kv::db::kKeyTypeValue), "\xff\xff\xff", -13116},
      // A 12-byte user key: region and three bytes, then 06 .. 01 01.
      {"short key", catalog::RegionKey('D', 13) + std::string("\0\0\0\x06\0\0\0\0\0\0\x01\x01", 12), "x", -13115},
      {"deletion marker, never parsed", key(14, 6, 1, kv::db::kKeyTypeDeletion), "", 0},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const int64_t region = 11 + static_cast<int64_t>(i);
    // This valid entry sorts before the broken one, so the scan has already accepted it when it
    // fails. The result must still be empty, which shows that a read delivers all or nothing.
    PutEntry(region, 5, 1, Chunk(501));
    ASSERT_EQ(RawPut(c.key, c.value).Code(), 0);
    VersionFilter none;
    for (bool limited : {false, true}) {
      object::VersionBlocks blocks;
      // A fresh capture for each read, so the count below is one error line per failed read and
      // not a running total.
      ScopedLogCapture logs;
      common::Error err = limited ? slotdb_->ReadBlockIndexLimit(region, 5, 9, 10, none, &blocks)
                                  : slotdb_->ReadBlockIndex(region, 5, 9, 3, none, &blocks);
      EXPECT_EQ(err.Code(), c.code) << err;
      EXPECT_EQ(Summary(blocks), c.code == 0 ? (Found{{5, 1, 501}}) : Found{}) << limited;
      EXPECT_EQ(CountLogs(logs.Records(), "kv err="), c.code == 0 ? 0 : 1) << limited;
    }
  }
}

TEST_F(SlotDbIndexTest, ReadsOfADetachedDatabaseFail) {
  PutEntry(3, 5, 1, Chunk(501));
  // After Close both reads must return an error. An empty success would look like a region without
  // entries.
  slotdb_->Close();
  VersionFilter none;
  object::VersionBlocks blocks;
  EXPECT_EQ(slotdb_->ReadBlockIndex(3, 5, 9, 1, none, &blocks).Code(), -13122);
  EXPECT_EQ(slotdb_->ReadBlockIndexLimit(3, 5, 9, 1, none, &blocks).Code(), -13122);
  EXPECT_TRUE(blocks.empty());
}

TEST_F(SlotDbIndexTest, ReadsWhileReopeningFailAndStartNoSecondReopen) {
  PutEntry(3, 5, 1, Chunk(501));
  // With 0 the very next append fails, so the entry put above is stored and the raw put below is
  // not.
  env_->fault().FailAppendsAfter(0);
  ASSERT_EQ(RawPut("@x", "1").Code(), -5);  // the database stops; a reopen is pending
  ASSERT_TRUE(handle_->reopening());
  ASSERT_EQ(env_->timer.size(), 1u);

  VersionFilter none;
  object::VersionBlocks blocks;
  common::Error err = slotdb_->ReadBlockIndex(3, 5, 9, 1, none, &blocks);
  EXPECT_EQ(err.Code(), -5);
  // The code -5 is also that of the failed put, so the message is what shows that the read was
  // turned away because of the reopening.
  EXPECT_NE(std::string(err.Message()).find("db reopening"), std::string::npos) << err;
  err = slotdb_->ReadBlockIndexLimit(3, 5, 9, 1, none, &blocks);
  EXPECT_NE(std::string(err.Message()).find("db reopening"), std::string::npos) << err;
  EXPECT_TRUE(blocks.empty());
  EXPECT_EQ(env_->timer.size(), 1u);  // still the one reopen

  HealAndReopen();
  // The same read succeeds once the database is back, and the map, left empty by the failures, now
  // gets the entry written before the fault.
  ASSERT_EQ(slotdb_->ReadBlockIndex(3, 5, 9, 1, none, &blocks).Code(), 0);
  EXPECT_EQ(Summary(blocks), (Found{{5, 1, 501}}));
}

TEST_F(SlotDbIndexTest, ReadBlockIndexLimitReturnsWholeLbas) {
  constexpr int64_t kRegion = 4;
  PutEntry(kRegion, 10, 1, Chunk(1001));
  PutEntry(kRegion, 10, 3, Chunk(1003));
  PutEntry(kRegion, 11, 2, Chunk(1102));
  PutEntry(kRegion, 12, 1, Chunk(1201));
  PutEntry(kRegion, 12, 5, Chunk(1205));
  PutEntry(kRegion, 13, 9, Chunk(1309));
  PutEntry(kRegion, 20, 1, Blank(0));  // not a chunk: still returned
  // This scan has no upper key bound, so entries right behind region 4 check that it stops at the
  // region's end even when the limit is not reached.
  PutEntry(kRegion + 1, 0, 1, Chunk(9001));
  PutEntry(kRegion + 1, 12, 1, Chunk(9121));

  struct Case {
    const char* what;
    uint32_t lba;
    int64_t version;
    int64_t limit;
    std::vector<int64_t> filter;
    Found want;
  };
  // Trace of the second row, from LBA 12 at version 4 with limit 2: LBA 12 gives version 1 as 5 is
  // too new, LBA 13 has only version 9 and is not counted, LBA 20 fills the page. The first row
  // ends on reaching LBA 12 with 10 and 11 found.
  const std::vector<Case> cases = {
      {"first page", 10, 4, 2, {}, {{10, 3, 1003}, {11, 2, 1102}}},
      {"next page", 12, 4, 2, {}, {{12, 1, 1201}, {20, 1, 0}}},
      {"one LBA, newest version", 12, 100, 1, {}, {{12, 5, 1205}}},
      {"too new entries do not count", 13, 4, 1, {}, {{20, 1, 0}}},
      {"filtered", 10, 100, 1, {3}, {{10, 1, 1001}}},
      {"past the region's last entry", 21, 100, 5, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VersionFilter filter;
    for (int64_t v : c.filter) filter.insert(v);
    object::VersionBlocks got;
    ASSERT_EQ(slotdb_->ReadBlockIndexLimit(kRegion, c.lba, c.version, c.limit, filter, &got).Code(), 0);
    EXPECT_EQ(Summary(got), c.want);
  }
}

// --------------------------------------------------------------- writes

TEST_F(SlotDbIndexTest, WriteDataIndexWritesCheckpointRecordsOnlyWhenSet) {
  struct Case {
    const char* what;
    bool entries;
    int64_t version;
    uint64_t chunk;
    int64_t lsn;
    bool version_record;
    bool checkpoint;
  };
  // The version record depends on the version alone and the checkpoint on both chunk and LSN, so
  // each row but the last switches off one input. Without entries neither record is written,
  // although all three numbers are set.
  const std::vector<Case> cases = {
      {"no entries", false, 5, 9, 7, false, false}, {"version 0", true, 0, 9, 7, false, true},
      {"LSN 0", true, 5, 9, 0, true, false},        {"chunk 0", true, 5, 0, 7, true, false},
      {"all set", true, 5, 9, 7, true, true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    // A region for each row, so a record left by one row cannot satisfy the check of another.
    const int64_t region = 20 + static_cast<int64_t>(i);
    indexcache::BlockByLbaVersion entries;
    if (c.entries) {
      // Two versions of LBA 1 and one of LBA 2 make the three index entries expected below.
      entries[{1, 4}] = Chunk(14);
      entries[{1, 5}] = Chunk(15);
      entries[{2, 5}] = Blank(7);
    }
    ASSERT_EQ(slotdb_->WriteDataIndex(region, entries, c.version, c.chunk, c.lsn).Code(), 0);
    EXPECT_EQ(IndexEntries(region), c.entries ? 3 : 0);
    Block b;
    if (c.entries) {
      ASSERT_TRUE(GetEntry(region, 2, 5, &b));
      EXPECT_EQ(b.blank().byte(), 7u);
    }
    std::string v;
    ASSERT_EQ(RawGet(catalog::RegionVersionKey(region), &v).ok(), c.version_record);
    slotdbpb::CheckPointVersion version;
    if (c.version_record) {
      ASSERT_TRUE(version.ParseFromString(v));
      EXPECT_EQ(version.version(), c.version);
    }
    ASSERT_EQ(RawGet(catalog::RegionCheckPointKey(region), &v).ok(), c.checkpoint);
    slotdbpb::CheckPoint checkpoint;
    if (c.checkpoint) {
      ASSERT_TRUE(checkpoint.ParseFromString(v));
      EXPECT_EQ(checkpoint.chunk_id(), c.chunk);
      EXPECT_EQ(checkpoint.lsn(), c.lsn);
    }
  }
  EXPECT_EQ(slotdb_->WriteDataIndex(0, {{{1, 1}, Chunk(1)}}, 1, 1, 1).Code(), -22);
  // Region 0 must have no record of any kind: the refusal comes before the first write.
  EXPECT_EQ(Records(0), "");
}

TEST_F(SlotDbIndexTest, FailedCheckpointWriteKeepsTheEntries) {
  env_->fault().FailAppendsAfter(1);  // the batch goes through, the checkpoint does not
  // The call returns an error and has stored data all the same, because entries and checkpoint are
  // two writes. A caller cannot take an error to mean that nothing changed.
  common::Error err = slotdb_->WriteDataIndex(6, {{{1, 4}, Chunk(14)}}, 4, 9, 7);
  EXPECT_EQ(err.Code(), -5) << err;
  HealAndReopen();
  Block b;
  ASSERT_TRUE(GetEntry(6, 1, 4, &b));
  EXPECT_EQ(b.chunk().chunk_id(), 14u);
  // D is the index entry and A the version record from the same batch; a checkpoint would add a
  // third letter.
  EXPECT_EQ(Records(6), "AD");
}

TEST_F(SlotDbIndexTest, WritesToAReadOnlyDatabaseChangeNothing) {
  // UpdateDataIndex looks the entry up before it writes, so LBA 5 version 1 must exist for its row
  // to reach the refused Put. Otherwise it would end with not found.
  PutEntry(3, 5, 1, Chunk(501));
  ASSERT_EQ(RawPut(catalog::RegionMetaKey(3), "m").Code(), 0);
  MakeReadOnly();
  const auto before = Dump();
  object::VersionBlocks blocks;
  blocks[5] = {1, Chunk(777)};
  struct Case {
    const char* what;
    std::function<common::Error()> write;
  };
  // All arguments are valid, so the refusal can only come from the write itself. The empty list is
  // included because it still sends an empty batch to the database.
  const std::vector<Case> cases = {
      {"WriteDataIndex",
       [&] {
         return slotdb_->WriteDataIndex(3, {{{5, 2}, Chunk(502)}}, 2, 9, 7);
       }},
      {"WriteRegionVersionBlocks", [&] { return slotdb_->WriteRegionVersionBlocks(3, 2, blocks); }},
      {"WriteRegionRollbackVersionData", [&] { return slotdb_->WriteRegionRollbackVersionData(3, 2, blocks); }},
      {"ModifyDataIndex",
       [&] {
         return slotdb_->ModifyDataIndex(3, {{5, 1, Chunk(8), Chunk(501)}});
       }},
      {"UpdateDataIndex", [&] { return slotdb_->UpdateDataIndex(3, 5, 1, 8, 8); }},
      {"ClearDataIndex", [&] { return slotdb_->ClearDataIndex(3); }},
      {"ClearRegionDataIndex", [&] { return slotdb_->ClearRegionDataIndex({3}); }},
      {"ClearRegionDataIndex, empty list", [&] { return slotdb_->ClearRegionDataIndex({}); }},
      {"ClearRegion", [&] { return slotdb_->ClearRegion(3); }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.write().Code(), -13123) << c.what;
    EXPECT_EQ(Dump(), before) << c.what;
  }
}

TEST_F(SlotDbIndexTest, BlocksWithoutCaseAreNotWritten) {
  PutEntry(3, 5, 1, Chunk(501));
  const auto before = Dump();
  object::VersionBlocks blocks;
  // The good block comes at the lower LBA and is visited first. The dump then shows that it is not
  // stored either: a list with one caseless block is refused as a whole.
  blocks[4] = {1, Chunk(401)};
  blocks[5] = {1, Block()};
  struct Case {
    const char* what;
    std::function<common::Error()> write;
  };
  const std::vector<Case> cases = {
      {"WriteDataIndex",
       [&] {
         return slotdb_->WriteDataIndex(3, {{{4, 2}, Chunk(402)}, {{5, 2}, Block()}}, 2, 9, 7);
       }},
      {"WriteRegionVersionBlocks", [&] { return slotdb_->WriteRegionVersionBlocks(3, 2, blocks); }},
      {"WriteRegionRollbackVersionData", [&] { return slotdb_->WriteRegionRollbackVersionData(3, 2, blocks); }},
      {"ModifyDataIndex",
       [&] {
         return slotdb_->ModifyDataIndex(3, {{4, 1, Chunk(8), Chunk(401)}, {5, 1, Block(), Chunk(501)}});
       }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.write().Code(), -22) << c.what;
    EXPECT_EQ(Dump(), before) << c.what;
  }
  // What stays readable.
  VersionFilter none;
  // Reads LBAs 4 and 5 at a version above all writes tried. Had an empty value been stored, this
  // read would fail; instead it returns just the entry put at the start.
  object::VersionBlocks got;
  ASSERT_EQ(slotdb_->ReadBlockIndex(3, 4, 9, 2, none, &got).Code(), 0);
  EXPECT_EQ(Summary(got), (Found{{5, 1, 501}}));
}

TEST_F(SlotDbIndexTest, VersionBlockWritesUseTheVersionArgument) {
  object::VersionBlocks blocks;
  // The map versions 3, 5 and 8 all differ from the 9 passed to the call, so finding three entries
  // at version 9 shows which of the two is used.
  blocks[1] = {3, Chunk(13, 1, slotdbpb::RegionBlock::Chunk::COPY)};
  blocks[2] = {5, Blank(2)};
  blocks[3] = {8, Chunk(38, 3, slotdbpb::RegionBlock::Chunk::ROLLBACK)};
  using Write = common::Error (SlotDB::*)(int64_t, int64_t, const object::VersionBlocks&);
  // The two calls have the same signature and must store blocks alike, so one body checks both
  // through member pointers, each in its own region.
  const std::vector<std::pair<const char*, Write>> writes = {
      {"WriteRegionVersionBlocks", &SlotDB::WriteRegionVersionBlocks},
      {"WriteRegionRollbackVersionData", &SlotDB::WriteRegionRollbackVersionData},
  };
  for (size_t i = 0; i < writes.size(); ++i) {
    SCOPED_TRACE(writes[i].first);
    const int64_t region = 30 + static_cast<int64_t>(i);
    ASSERT_EQ(((*slotdb_).*writes[i].second)(region, 9, blocks).Code(), 0);
    EXPECT_EQ(IndexEntries(region), 3);
    Block b;
    ASSERT_TRUE(GetEntry(region, 1, 9, &b));
    EXPECT_EQ(b.chunk().source(), slotdbpb::RegionBlock::Chunk::COPY);  // as given
    ASSERT_TRUE(GetEntry(region, 2, 9, &b));
    EXPECT_EQ(b.blank().byte(), 2u);
    ASSERT_TRUE(GetEntry(region, 3, 9, &b));
    EXPECT_EQ(b.chunk().source(), slotdbpb::RegionBlock::Chunk::ROLLBACK);
    EXPECT_EQ(((*slotdb_).*writes[i].second)(region, 10, {}).Code(), 0);  // an empty batch
  }
}

TEST_F(SlotDbIndexTest, VersionBlocksOfNoRegionStopTheProcess) {
  // The process runs database threads: the child must not just fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The empty block map leaves the region check as the only thing that can stop the process.
  EXPECT_DEATH(slotdb_->WriteRegionVersionBlocks(0, 9, {}), "");
}

TEST_F(SlotDbIndexTest, ModifyDataIndexMarksChunksMovedByGc) {
  PutEntry(3, 1, 2, Chunk(6));  // not the old block the change names
  PutEntry(3, 2, 2, Chunk(7));
  // The first change names chunk 5 as the old block while chunk 6 is stored, and it is applied all
  // the same. The third comes with source COPY and must end up as GC like the first.
  const std::vector<SlotDB::IndexRelocation> changes = {
      {1, 2, Chunk(77, 70), Chunk(5)},
      {2, 2, Blank(0xab), Chunk(7)},
      {3, 4, Chunk(88, 80, slotdbpb::RegionBlock::Chunk::COPY), Chunk(8)},  // no entry yet
  };
  ASSERT_EQ(slotdb_->ModifyDataIndex(3, changes).Code(), 0);
  Block b;
  ASSERT_TRUE(GetEntry(3, 1, 2, &b));
  EXPECT_EQ(b.chunk().chunk_id(), 77u);
  EXPECT_EQ(b.chunk().chunk_lba(), 70u);
  EXPECT_EQ(b.chunk().source(), slotdbpb::RegionBlock::Chunk::GC);
  ASSERT_TRUE(GetEntry(3, 2, 2, &b));
  // Compared as bytes to show that a blank stays a blank, without a chunk or a source added to it.
  EXPECT_EQ(b.SerializeAsString(), Blank(0xab).SerializeAsString());
  ASSERT_TRUE(GetEntry(3, 3, 4, &b));
  EXPECT_EQ(b.chunk().source(), slotdbpb::RegionBlock::Chunk::GC);
  EXPECT_EQ(slotdb_->ModifyDataIndex(3, {}).Code(), 0);

  const auto before = Dump();
  EXPECT_EQ(slotdb_->ModifyDataIndex(0, changes).Code(), -22);
  // The first relocation is valid and the second has version -1. An unchanged dump shows that the
  // check of the whole list comes before any write.
  EXPECT_EQ(slotdb_->ModifyDataIndex(3, {{1, 2, Chunk(9), Chunk(77)}, {1, -1, Chunk(9), Chunk(9)}}).Code(), -22);
  EXPECT_EQ(Dump(), before);
}

TEST_F(SlotDbIndexTest, UpdateDataIndexRepointsAnExistingEntry) {
  // Source and CRC are set to something other than the defaults, so the comparison below would
  // show if either were carried over from the old block.
  PutEntry(3, 5, 2, Chunk(6, 60, slotdbpb::RegionBlock::Chunk::GC, 0x1234));
  const uint64_t kChunk = (uint64_t{1} << 40) + 5;  // needs all 64 bits
  ASSERT_EQ(slotdb_->UpdateDataIndex(3, 5, 2, kChunk, 17).Code(), 0);
  Block b;
  ASSERT_TRUE(GetEntry(3, 5, 2, &b));
  EXPECT_EQ(b.SerializeAsString(), Chunk(kChunk, 17).SerializeAsString());  // no CRC, source REGION

  const auto before = Dump();
  ScopedLogCapture logs;
  EXPECT_EQ(slotdb_->UpdateDataIndex(3, 5, 3, 9, 9).Code(), -1);  // no such version
  EXPECT_EQ(slotdb_->UpdateDataIndex(3, 6, 2, 9, 9).Code(), -1);  // no such LBA
  EXPECT_EQ(slotdb_->UpdateDataIndex(3, 5, -2, 9, 9).Code(), -22);
  EXPECT_EQ(Dump(), before);
  // Matches the failed lookup at LBA 5 version 3 alone: the one at LBA 6 logs another LBA, and the
  // negative version is refused with a different text before any lookup.
  EXPECT_EQ(CountLogs(logs.Records(), "update index, get err, region=3,lba=5,version=3"), 1);
}

// --------------------------------------------------------------- clears

class SlotDbClearTest : public SlotDbIndexTest {
 protected:
  // The prefixes written by PutRegion, in the sorted order that Records returns. A record kind
  // added there needs its letter here, at its place in that order.
  static constexpr const char* kAll = "@ABDEGHIJKLOPQR";

  // Two keys of every range record, one of every other.
  void PutRegion(int64_t region) {
    // The first and the last LBA, so a range delete that starts late or stops short leaves an
    // entry behind.
    for (uint32_t lba : {0u, UINT32_MAX}) PutEntry(region, lba, 1, Chunk(1));
    for (char p : std::string("@AEJKOPQR")) ASSERT_EQ(RawPut(catalog::RegionKey(p, region), "v").Code(), 0);
    // 0 and -1 are all bits clear and all bits set, to put one key at each extreme of the second
    // key part.
    for (int64_t second : {int64_t{0}, int64_t{-1}}) {
      for (char p : std::string("BHIL")) ASSERT_EQ(RawPut(catalog::RegionKey(p, region, second), "v").Code(), 0);
      ASSERT_EQ(RawPut(catalog::RegionChunkListKey(region, static_cast<int32_t>(second), second), "v").Code(), 0);
    }
  }
};

TEST_F(SlotDbClearTest, ClearsRemoveTheirRecordsOnly) {
  // Regions 4 and 6 lie directly on both sides of the cleared one and show whether a range delete
  // reaches beyond its region.
  for (int64_t r : {4, 5, 6}) PutRegion(r);
  ASSERT_EQ(slotdb_->ClearDataIndex(5).Code(), 0);
  // A, B, D and E are gone, and the rest must wait for ClearRegion. J, O, P and R outlive both
  // calls.
  EXPECT_EQ(Records(5), "@GHIJKLOPQR");
  ASSERT_EQ(slotdb_->ClearRegion(5).Code(), 0);
  EXPECT_EQ(Records(5), "JOPR");
  EXPECT_EQ(Records(4), kAll);
  EXPECT_EQ(Records(6), kAll);

  const auto before = Dump();
  EXPECT_EQ(slotdb_->ClearDataIndex(0).Code(), -22);
  EXPECT_EQ(slotdb_->ClearRegion(-3).Code(), -22);
  EXPECT_EQ(Dump(), before);
}

TEST_F(SlotDbClearTest, LastRegionIsClearedWhole) {
  // No region number follows this one, so adding 1 to form the end of the range would overflow.
  // The region's keys must go all the same, and those of the region before it must stay.
  constexpr int64_t kLast = std::numeric_limits<int64_t>::max();
  PutRegion(kLast - 1);
  PutRegion(kLast);
  ASSERT_EQ(slotdb_->ClearDataIndex(kLast).Code(), 0);
  ASSERT_EQ(slotdb_->ClearRegion(kLast).Code(), 0);
  EXPECT_EQ(Records(kLast), "JOPR");
  EXPECT_EQ(Records(kLast - 1), kAll);
}

TEST_F(SlotDbClearTest, ClearRegionDataIndexSkipsRegionsBelowOne) {
  for (int64_t r : {5, 6, 7}) PutRegion(r);
  // The numbers to skip stand between two valid regions, so clearing 7 shows that they do not end
  // the loop. Region 6 is not listed and keeps everything.
  ASSERT_EQ(slotdb_->ClearRegionDataIndex({5, -1, 0, 7}).Code(), 0);
  EXPECT_EQ(Records(5), "@GHIJKLOPQR");
  EXPECT_EQ(Records(6), kAll);
  EXPECT_EQ(Records(7), "@GHIJKLOPQR");
  EXPECT_EQ(slotdb_->ClearRegionDataIndex({}).Code(), 0);
}

// ------------------------------------------------- deletion of listed entries

// Records which worker ran each invalidation.
class WorkerCache : public indexcache::LruCacheProxy {
 public:
  WorkerCache() : LruCacheProxy(0) {}
  struct Call {
    int worker;
    int64_t region;
    size_t entries;
    bool operator==(const Call&) const = default;
  };
  // Runs on the thread that carries out the invalidation, so the index read here names that
  // worker. It only records the call, and the lock is there because the test thread reads the
  // list.
  void Invalidate(int64_t region, const std::multimap<uint32_t, int64_t>& entries) override {
    std::lock_guard<std::mutex> g(mu_);
    calls_.push_back({scheduler::IoWorker::GetTlsIndex(), region, entries.size()});
  }
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<Call> calls_;  // guarded by mu_
};

// Lets GoogleTest print the calls in a failed comparison as text instead of raw bytes.
void PrintTo(const WorkerCache::Call& c, std::ostream* os) {
  *os << "{worker " << c.worker << ", region " << c.region << ", " << c.entries << " entries}";
}

// A started scheduler of two workers and a general executor that runs one
// posted task at a time, when the test says so.
class DeleteDataIndexBatchTest : public SlotDbIndexTest {
 protected:
  static constexpr int64_t kRegion = 9;
  static constexpr uint64_t kWorkerKey = 5;  // worker 1 of 2
  static constexpr int kWorker = 1;

  void SetUp() override {
    SlotDbIndexTest::SetUp();
    scheduler::Scheduler::SetHardwareConcurrencyForTest(16);
    workers_.Install();
    ASSERT_EQ(scheduler::GetScheduler()->SetWorkerCount(2), 2);
    ASSERT_EQ(scheduler::GetScheduler()->Start().Code(), 0);
    // Stands in for the general executor: a task is kept, not run, until the test calls Step.
    // Returning false tells the caller that the task was not taken.
    meta_runtime::SetGeneralExecutor([this](meta_runtime::Task&& t) {
      std::lock_guard<std::mutex> g(mu_);
      if (refuse_) return false;
      steps_.push_back(std::move(t));
      return true;
    });
  }
  void TearDown() override {
    // The workers go first, as a task still running on one could otherwise meet a database that
    // the base class is taking down.
    workers_.Shutdown();
    scheduler::Scheduler::SetHardwareConcurrencyForTest(0);
    SlotDbIndexTest::TearDown();
  }

  // Entries at LBAs 0 .. n-1, version 1.
  std::multimap<uint32_t, int64_t> Stored(int n) {
    // Returns the list of exactly what it wrote, ready for Start. A test that wants another list
    // calls it just to fill the region.
    object::VersionBlocks blocks;
    std::multimap<uint32_t, int64_t> entries;
    for (int i = 0; i < n; ++i) {
      blocks[static_cast<uint32_t>(i)] = {1, Chunk(static_cast<uint64_t>(i) + 1)};
      entries.emplace(static_cast<uint32_t>(i), 1);
    }
    EXPECT_EQ(slotdb_->WriteRegionVersionBlocks(kRegion, 1, blocks).Code(), 0);
    return entries;
  }
  // Batches run on a thread of their own each, as on the executor: the log
  // limits count per thread, and every step starts with none spent.
  static void OnNewThread(const std::function<void()>& f) { std::thread(f).join(); }
  void Start(std::multimap<uint32_t, int64_t> entries) {
    // Comes back after the first batch has been deleted, since that batch runs on the joined
    // thread. Later batches wait in steps_ until Step runs them.
    OnNewThread([&] {
      DeleteDataIndexBatch(
          kRegion, kWorkerKey, std::move(entries), [this](const common::Error& e) { results_.push_back(e.Code()); }, 0,
          slotdb_->db_instance(), cache_);
    });
  }
  size_t Queued() {
    std::lock_guard<std::mutex> g(mu_);
    return steps_.size();
  }
  void Step() {
    // The task is taken out under the lock but run after it is released. It may post the next
    // batch, and the executor locks mu_ too, so running it under the lock would hang.
    meta_runtime::Task t;
    {
      std::lock_guard<std::mutex> g(mu_);
      ASSERT_FALSE(steps_.empty());
      t = std::move(steps_.front());
      steps_.pop_front();
    }
    OnNewThread(t);
  }
  // Holds for tasks posted from now on, so it must come before the step whose follow-up is to be
  // turned away.
  void Refuse() {
    std::lock_guard<std::mutex> g(mu_);
    refuse_ = true;
  }
  // The invalidations, once every one posted so far has run.
  std::vector<WorkerCache::Call> Invalidations() {
    std::promise<void> done;
    // Posts a marker with the same worker key as the invalidations and waits for it. As it queues
    // behind those posted before, they have run when it does, and no sleep is needed.
    EXPECT_TRUE(scheduler::GetScheduler()->Schedule(kWorkerKey, __FILE__, __LINE__, [&] { done.set_value(); }));
    done.get_future().wait();
    return cache_->calls();
  }

  std::shared_ptr<WorkerCache> cache_ = std::make_shared<WorkerCache>();
  // Needs no lock: the threads that add to it are joined before the test looks at it.
  std::vector<int> results_;
  std::mutex mu_;
  std::deque<meta_runtime::Task> steps_;  // guarded by mu_
  bool refuse_ = false;                   // guarded by mu_
  test::TestWorkers workers_;
};

TEST_F(DeleteDataIndexBatchTest, DeletesInBatchesOfAtMost2000) {
  struct Case {
    int entries;
    std::vector<size_t> batches;
  };
  // 2000 is the edge: exactly 2000 entries finish in one batch with no empty one after it, and
  // 2001 need a second batch for a single entry.
  const std::vector<Case> cases = {{4500, {2000, 2000, 500}}, {2000, {2000}}, {2001, {2000, 1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries);
    results_.clear();
    // The cache lives for the whole test, so the calls of earlier rows are counted here and left
    // out of the comparison below.
    const size_t invalidated = Invalidations().size();
    ScopedLogCapture logs;
    Start(Stored(c.entries));
    int left = c.entries;
    for (size_t b = 0; b < c.batches.size(); ++b) {
      // Batch 0 already ran inside Start. For 4500 entries the loop therefore steps twice and sees
      // 2500, 500 and 0 entries left.
      if (b > 0) Step();
      left -= static_cast<int>(c.batches[b]);
      EXPECT_EQ(IndexEntries(kRegion), left) << "after batch " << b;
      const bool last = b + 1 == c.batches.size();
      EXPECT_EQ(Queued(), last ? 0u : 1u) << "after batch " << b;
      // The callback must stay silent between batches and answer once, after the last one.
      EXPECT_EQ(results_, last ? std::vector<int>{0} : std::vector<int>{}) << "after batch " << b;
    }
    std::vector<WorkerCache::Call> want;
    for (size_t n : c.batches) want.push_back({kWorker, kRegion, n});
    const auto calls = Invalidations();
    EXPECT_EQ(std::vector<WorkerCache::Call>(calls.begin() + static_cast<long>(invalidated), calls.end()), want);
    EXPECT_EQ(
        CountLogs(logs.Records(),
                  fmt::format("delete data index for region=9 version compaction ok. {} index deleted.", c.entries)),
        1);
    // A batch reports the count before it, one line a second over the
    // process: the first batch's line, and a later one's only after a second.
    EXPECT_EQ(CountLogs(logs.Records(), "delete index count=0, success."), 1);
    const int lines = CountLogs(logs.Records(), "delete index count=");
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, static_cast<int>(c.batches.size()));
  }
}

TEST_F(DeleteDataIndexBatchTest, ListedTwiceCountsTwice) {
  Stored(3);
  ScopedLogCapture logs;
  // Three listed items name two stored entries. Deleting the same key again is no error, so one
  // entry remains, while the invalidation and the final log line both count 3.
  Start({{1, 1}, {1, 1}, {2, 1}});
  EXPECT_EQ(results_, std::vector<int>{0});
  EXPECT_EQ(IndexEntries(kRegion), 1);
  EXPECT_EQ(Invalidations(), (std::vector<WorkerCache::Call>{{kWorker, kRegion, 3}}));
  EXPECT_EQ(CountLogs(logs.Records(), "version compaction ok. 3 index deleted."), 1);
}

TEST_F(DeleteDataIndexBatchTest, FailedBatchEndsTheRunWithUnwritable) {
  Start(Stored(4500));
  ASSERT_EQ(IndexEntries(kRegion), 2500);
  // The switch happens between two batches: 2000 entries are already deleted, and the queued
  // second batch is the first to be refused.
  MakeReadOnly();
  ScopedLogCapture logs;
  Step();
  EXPECT_EQ(results_, std::vector<int>{-13123});
  EXPECT_EQ(Queued(), 0u);  // no third batch
  EXPECT_EQ(IndexEntries(kRegion), 2500);
  // Only the batch that was written has an invalidation; the refused one must not add a second
  // call.
  EXPECT_EQ(Invalidations(), (std::vector<WorkerCache::Call>{{kWorker, kRegion, 2000}}));
  EXPECT_EQ(CountLogs(logs.Records(), "version compaction failed, err={code: -13123"), 1);
  EXPECT_EQ(CountLogs(logs.Records(), ". 2000 index deleted."), 1);
}

TEST_F(DeleteDataIndexBatchTest, RefusedNextBatchAnswersShutdownOnce) {
  // Set before Start, so the first batch runs on the caller's thread as usual and its attempt to
  // queue the second is refused.
  Refuse();
  Start(Stored(2500));
  // One result, not two: the refusal is the final answer even though the batch before it
  // succeeded.
  EXPECT_EQ(results_, std::vector<int>{-13003});
  EXPECT_EQ(IndexEntries(kRegion), 500);  // the first batch stays deleted
  EXPECT_EQ(Invalidations(), (std::vector<WorkerCache::Call>{{kWorker, kRegion, 2000}}));
}

TEST_F(DeleteDataIndexBatchTest, NegativeVersionDeletesNothing) {
  Stored(3);
  // The negative version stands in the middle, after a valid item. That all three entries remain
  // shows that the valid ones around it are not deleted either.
  Start({{0, 1}, {1, -1}, {2, 1}});
  EXPECT_EQ(results_, std::vector<int>{-22});
  EXPECT_EQ(IndexEntries(kRegion), 3);
  EXPECT_TRUE(Invalidations().empty());
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn
