// The stored key layouts of a slot database, byte for byte, and the order
// and bounds the scans rely on.
#include "kv/communal/db/slot_catalog.h"

#include <gtest/gtest.h>
#include <rocksdb/write_batch.h>

#include "kv/quarnode/slot/slot_db_util.h"
#include "kv/quarnode/testing/slot_db_fixture.h"

namespace zelbo::tolm::kv::qn {
namespace {

namespace catalog = communal::db;
using slotdb_util::ToHex;

class SlotKeySpaceTest : public test::SlotDbTest {};

TEST_F(SlotKeySpaceTest, EveryKeyByteForByte) {
  struct Case {
    const char* what;
    std::string key;
    const char* hex;
  };
  // Each key is one prefix byte and then the region in 8 big-endian bytes, with any further fields
  // after it. The "D" key reads 44, region 0000000000000005, 00000007 in 4 bytes, version
  // 0000000000000003 and the type byte 01: 22 bytes in all.
  const std::vector<Case> cases = {
      {"@", catalog::RegionMetaKey(5), "400000000000000005"},
      {"A", catalog::RegionVersionKey(5), "410000000000000005"},
      {"B", catalog::RegionGcVersionKey(5, 3), "4200000000000000050000000000000003"},
      {"D", catalog::RegionDataIndexVersionKey(5, 7, 3, kv::db::kKeyTypeValue),
       "44000000000000000500000007000000000000000301"},
      {"E", catalog::RegionCheckPointKey(5), "450000000000000005"},
      {"G", catalog::RegionChunkListKey(5, 1, 2),
       "47000000000000000500000001"
       "0000000000000002"},
      {"H", catalog::RegionGcChunkListKey(5, 0x0102030405060708ull), "4800000000000000050102030405060708"},
      {"I", catalog::RegionGcReleasedChunkListKey(5, 9), "4900000000000000050000000000000009"},
      {"J", catalog::RegionLastGcChunkListKey(5), "4a0000000000000005"},
      {"K", catalog::RegionGcInfoKey(5), "4b0000000000000005"},
      {"L", catalog::RegionGcCheckKey(5, 3), "4c00000000000000050000000000000003"},
      {"O", catalog::RegionVersionCapacityKey(5), "4f0000000000000005"},
      {"P", catalog::RegionRollbackKey(5), "500000000000000005"},
      {"Q", catalog::RegionKey(catalog::kRegionQPrefix, 5), "510000000000000005"},
      {"R", catalog::RegionBaseLbaKey(5), "520000000000000005"},
      // Two's complement, no sign flip: a negative region sorts last.
      {"@-1", catalog::RegionMetaKey(-1), "40ffffffffffffffff"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToHex(c.key), c.hex) << c.what;
  // 1 prefix byte, 8 for the region and 4 for the kind; the 8-byte sequence number is left off, so
  // the prefix covers the whole list of one kind.
  EXPECT_EQ(catalog::RegionChunkListPrefix(5, 1).size(), 13u);
  // Keys compare as unsigned bytes: ff after the prefix sorts above the 7f that INT64_MAX starts
  // with.
  EXPECT_GT(catalog::RegionMetaKey(-1), catalog::RegionMetaKey(INT64_MAX));
}

TEST_F(SlotKeySpaceTest, NegativeIndexVersionStops) {
  // The process runs database threads: the child must not just fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The empty pattern matches any output, so only the death itself is checked, not its message.
  EXPECT_DEATH(catalog::RegionDataIndexVersionKey(5, 7, -1, kv::db::kKeyTypeValue), "");
}

TEST_F(SlotKeySpaceTest, RegionScanIsInNumericOrder) {
  // Written out of order, with values that tell the byte orders apart: in little-endian keys 256
  // (00 01) would come before 1 (01 00).
  for (int64_t region : {256, 1, 255}) {
    slotdbpb::RegionMeta meta;
    meta.set_region_sn(region);
    ASSERT_EQ(slotdb_->WriteRegionMeta(meta).Code(), 0);
  }
  // Neighbouring prefixes stay out of the scan.
  ASSERT_EQ(RawPut(catalog::RegionVersionKey(2), "").Code(), 0);
  // "?" is 0x3f, one below the "@" (0x40) of the meta keys, and the version key's "A" is 0x41, one
  // above: a scan that overruns either bound picks up a foreign key.
  ASSERT_EQ(RawPut("?", "x").Code(), 0);
  std::vector<int64_t> regions;
  ASSERT_EQ(slotdb_->ListRegion(&regions).Code(), 0);
  EXPECT_EQ(regions, (std::vector<int64_t>{1, 255, 256}));
}

TEST_F(SlotKeySpaceTest, RegionRangeDeletionKeepsNeighbours) {
  for (int64_t region : {4, 5, 6}) {
    for (int32_t kind : {0, 1}) {
      for (int64_t seq : {1, 2}) {
        // The id encodes region and sequence number, such as 502 for region 5, sequence 2, so a
        // surviving entry shows where it came from.
        ASSERT_EQ(slotdb_->AppendChunkList(region, kind, seq, {static_cast<uint64_t>(region * 100 + seq)}).Code(), 0);
      }
    }
  }
  rocksdb::WriteBatch batch;
  // DeleteRange leaves its end key out. The end here is the bare prefix plus region 6, shorter
  // than any chunk list key of region 6 and so sorted before them all; one range thus takes both
  // kinds of region 5 and nothing of region 6.
  ASSERT_TRUE(batch
                  .DeleteRange(catalog::RegionKey(catalog::kRegionChunkListPrefix, 5),
                               catalog::RegionKey(catalog::kRegionChunkListPrefix, 6))
                  .ok());
  ASSERT_EQ(slotdb_->db_instance()->Write(kv::db::kDefaultWriteOptions, &batch).Code(), 0);
  for (int64_t region : {4, 5, 6}) {
    for (int32_t kind : {0, 1}) {
      std::vector<uint64_t> ids;
      int64_t max_seq = -1;
      ASSERT_EQ(slotdb_->ReadChunkList(region, kind, &ids, &max_seq).Code(), 0);
      if (region == 5) {
        EXPECT_TRUE(ids.empty());
        // max_seq went in as -1, so 0 proves that ReadChunkList sets it for an empty list too.
        EXPECT_EQ(max_seq, 0);
      } else {
        EXPECT_EQ(ids, (std::vector<uint64_t>{static_cast<uint64_t>(region * 100 + 1),
                                              static_cast<uint64_t>(region * 100 + 2)}));
        EXPECT_EQ(max_seq, 2);
      }
    }
  }
}

TEST_F(SlotKeySpaceTest, GcMarkRangeExcludesItsEnd) {
  for (int64_t v : {3, 4, 5, 9}) ASSERT_EQ(RawPut(catalog::RegionGcVersionKey(5, v), "").Code(), 0);
  // Version 4 lies inside the range deleted below but belongs to another region, so it must
  // survive.
  ASSERT_EQ(RawPut(catalog::RegionGcVersionKey(6, 4), "").Code(), 0);
  std::vector<int64_t> versions;
  ASSERT_EQ(slotdb_->ListRegionGcVersion(5, &versions).Code(), 0);
  EXPECT_EQ(versions, (std::vector<int64_t>{3, 4, 5, 9}));
  // Takes versions 3 and 4; 5 is the end and stays.
  ASSERT_EQ(slotdb_->DeleteGcVersionRange(5, 3, 5).Code(), 0);
  versions.clear();
  ASSERT_EQ(slotdb_->ListRegionGcVersion(5, &versions).Code(), 0);
  EXPECT_EQ(versions, (std::vector<int64_t>{5, 9}));
  versions.clear();
  ASSERT_EQ(slotdb_->ListRegionGcVersion(6, &versions).Code(), 0);
  EXPECT_EQ(versions, (std::vector<int64_t>{4}));
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn
