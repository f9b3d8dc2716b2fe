/*
 * Fills a small RocksDB database by hand and checks what FindSlotDb and ReadRegionRecords make of
 * it. The fixture gives each case a fresh directory laid out as pool, file system and slot; the
 * first case writes its records there, closes the database and only then reads it back. Records of
 * regions 2 and 3 and of several kinds are mixed, so a record put in the wrong list or taken from
 * the wrong region shows up as a wrong size or number.
 */
#include "tools/gcserver_standin/slot_records.h"

#include <gtest/gtest.h>
#include <rocksdb/db.h>

#include <filesystem>
#include <memory>

namespace zelbo::tolm::tools::gcserver {
namespace {

std::string ChunkListRecord(std::vector<uint64_t> ids) {
  slotdbpb::ChunkList l;
  for (uint64_t id : ids) l.add_chunk_id(id);
  return l.SerializeAsString();
}

class SlotRecordsTest : public ::testing::Test {
 protected:
  // The process id and the case's name keep parallel runs apart. Removing the directory first
  // clears what a killed run may have left, since its TearDown never ran.
  void SetUp() override {
    root_ =
        std::filesystem::path(::testing::TempDir()) / ("gcs_records_" + std::to_string(::getpid()) + "_" +
                                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    dir_ = (root_ / "pool-1" / "fs" / "index-3").string();
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path root_;
  std::string dir_;
};

TEST_F(SlotRecordsTest, ReadsOneRegionsRecordsAndNothingOfItsNeighbours) {
  {
    rocksdb::Options o;
    o.create_if_missing = true;
    rocksdb::DB* raw = nullptr;
    ASSERT_TRUE(rocksdb::DB::Open(o, dir_, &raw).ok());
    // Owning the handle here closes the database at the end of the block, before ReadRegionRecords
    // opens the same directory.
    std::unique_ptr<rocksdb::DB> db(raw);
    slotdbpb::RegionBlock b;
    b.mutable_chunk()->set_chunk_id(77);
    b.mutable_chunk()->set_chunk_lba(5);
    const rocksdb::WriteOptions w;
    ASSERT_TRUE(db->Put(w, DataIndexKey(2, 9, 4, false), b.SerializeAsString()).ok());
    ASSERT_TRUE(db->Put(w, DataIndexKey(2, 9, 6, true), "").ok());
    ASSERT_TRUE(db->Put(w, DataIndexKey(2, 1, 1, false), b.SerializeAsString()).ok());
    ASSERT_TRUE(db->Put(w, DataIndexKey(3, 1, 1, false), b.SerializeAsString()).ok());
    // Written as 2, then 1, and expected back with 1 first: the lists come out in key order, not
    // in write order.
    ASSERT_TRUE(db->Put(w, ChunkListKey(2, 0, 2), ChunkListRecord({13})).ok());
    ASSERT_TRUE(db->Put(w, ChunkListKey(2, 0, 1), ChunkListRecord({11, 12})).ok());
    // The second key part is 1 instead of 0, which sends chunk 50 to other_lists and leaves
    // wal_lists at two.
    ASSERT_TRUE(db->Put(w, ChunkListKey(2, 1, 1), ChunkListRecord({50})).ok());
    ASSERT_TRUE(db->Put(w, ChunkIdKey('H', 2, 40), ChunkListRecord({40, 41})).ok());
    ASSERT_TRUE(db->Put(w, RegionPrefix('J', 2), ChunkListRecord({30})).ok());
    ASSERT_TRUE(db->Put(w, ChunkIdKey('I', 2, 20), ChunkListRecord({20})).ok());
    ASSERT_TRUE(db->Put(w, RegionPrefix('J', 3), ChunkListRecord({99})).ok());
    // Left unflushed: the read-only view replays the write-ahead log.
  }
  std::string why;
  ASSERT_EQ(FindSlotDb(root_.string(), 3, &why), dir_) << why;
  EXPECT_EQ(FindSlotDb(root_.string(), 4, &why), "");
  EXPECT_NE(why.find("no index-4"), std::string::npos);

  RegionRecords r;
  ASSERT_EQ(ReadRegionRecords(dir_, 2, &r), "");
  ASSERT_EQ(r.entries.size(), 3u);
  EXPECT_EQ(r.entries[0].lba, 1u);
  EXPECT_EQ(r.entries[1].lba, 9u);
  EXPECT_EQ(r.entries[1].version, 4);
  EXPECT_EQ(r.entries[1].block.chunk().chunk_lba(), 5u);
  EXPECT_TRUE(r.entries[2].deletion);
  ASSERT_EQ(r.wal_lists.size(), 2u);
  EXPECT_EQ(r.wal_lists[0].first, 1);
  EXPECT_EQ(r.wal_lists[0].second, (std::vector<uint64_t>{11, 12}));
  EXPECT_EQ(r.other_lists, std::vector<uint64_t>{50});
  EXPECT_EQ(r.gc_appended, (std::vector<uint64_t>{40, 41}));
  EXPECT_EQ(r.gc_last, std::vector<uint64_t>{30});
  EXPECT_EQ(r.released, std::vector<uint64_t>{20});
}

TEST_F(SlotRecordsTest, UnreadableDatabaseSaysWhy) {
  RegionRecords r;
  // The directory exists but holds no database, so the open itself has to fail.
  EXPECT_NE(ReadRegionRecords(dir_, 2, &r), "");
}

}  // namespace
}  // namespace zelbo::tolm::tools::gcserver
