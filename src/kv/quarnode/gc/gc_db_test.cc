#include "kv/quarnode/gc/gc_db.h"

#include <gtest/gtest.h>
#include <rocksdb/iterator.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kv/communal/db/slot_catalog.h"
#include "kv/quarnode/metaindex/meta_index.h"
#include "kv/quarnode/testing/slot_db_fixture.h"
#include "kv/tolmdb/db/db.h"
#include "slotdbpb.pb.h"

namespace zelbo::tolm::kv::qn::gc {
namespace {

namespace catalog = kv::communal::db;
using Ids = std::vector<uint64_t>;

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

class GcDbTest : public test::SlotDbTest {
 protected:
  void SetUp() override {
    test::SlotDbTest::SetUp();
    db_ = std::make_shared<GcDB>(handle_);
  }

  // Every record whose key starts with `prefix`: key -> chunk ids of the value.
  std::map<std::string, Ids> Lists(const std::string& prefix) {
    std::map<std::string, Ids> out;
    rocksdb::Status s = handle_->SafeOp([&](kv::db::DB* db) {
      std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(kv::db::kDefaultReadOptions, db->DefaultColumnFamily()));
      for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) {
        slotdbpb::ChunkList list;
        EXPECT_TRUE(list.ParseFromArray(it->value().data(), static_cast<int>(it->value().size())));
        out[it->key().ToString()] = Ids(list.chunk_id().begin(), list.chunk_id().end());
      }
      return it->status();
    });
    EXPECT_TRUE(s.ok()) << s.ToString();
    return out;
  }

  void PutList(const std::string& key, const Ids& ids) {
    slotdbpb::ChunkList list;
    list.mutable_chunk_id()->Add(ids.begin(), ids.end());
    ASSERT_EQ(RawPut(key, list.SerializeAsString()).Code(), 0);
  }

  // Sequence numbers of the log chunk lists of one region and kind.
  std::vector<int64_t> WalSeqs(int64_t region, int32_t kind) {
    std::vector<int64_t> seqs;
    for (const auto& [key, ids] : Lists(catalog::RegionChunkListPrefix(region, kind))) {
      kv::db::StringReader reader(key);
      int64_t seq = 0;
      EXPECT_TRUE(reader.Seekg(13) && reader.Read(&seq));
      seqs.push_back(seq);
    }
    return seqs;
  }

  std::shared_ptr<GcDB> db_;
};

TEST_F(GcDbTest, AppendGcChunkListKeysByRegionAndFirstId) {
  ASSERT_EQ(db_->AppendGcChunkList(7, {30, 10, 20}), 0);
  auto lists = Lists("H");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(Hex(lists.begin()->first),
            "48"
            "0000000000000007"
            "000000000000001E");
  EXPECT_EQ(lists.begin()->second, (Ids{30, 10, 20}));

  struct Case {
    int64_t region;
    Ids ids;
  };
  for (const Case& c : std::vector<Case>{{0, {1}}, {-1, {1}}, {8, {}}}) {
    EXPECT_EQ(db_->AppendGcChunkList(c.region, c.ids), 0) << c.region;
  }
  EXPECT_EQ(Lists("H").size(), 1u);
}

TEST_F(GcDbTest, LastChunkListFlushIsOneBatchOverTheRegionOnly) {
  PutList(catalog::RegionGcChunkListKey(7, 1), {1});
  PutList(catalog::RegionGcChunkListKey(7, 9), {9});
  PutList(catalog::RegionGcChunkListKey(8, 1), {81});
  PutList(catalog::RegionGcReleasedChunkListKey(7, 3), {3, 4});
  for (int64_t region : {7, 8}) {
    for (int32_t kind = 0; kind < 4; ++kind) {
      for (int64_t seq = 0; seq < 7; ++seq) PutList(catalog::RegionChunkListKey(region, kind, seq), {100});
    }
  }

  ASSERT_EQ(db_->WriteGcLastChunkList(7, {}, {40, 41}, {5, 0, 3}), 0);

  // 'J' with an empty value for an empty last list.
  std::string value = "x";
  ASSERT_EQ(RawGet(catalog::RegionLastGcChunkListKey(7), &value).Code(), 0);
  EXPECT_TRUE(value.empty());
  // The older delete list stays beside the new one.
  EXPECT_EQ(Lists(catalog::RegionKey('I', 7)),
            (std::map<std::string, Ids>{{catalog::RegionGcReleasedChunkListKey(7, 3), {3, 4}},
                                        {catalog::RegionGcReleasedChunkListKey(7, 40), {40, 41}}}));
  // Only this region's GC chunk lists go.
  EXPECT_TRUE(Lists(catalog::RegionKey('H', 7)).empty());
  EXPECT_EQ(Lists(catalog::RegionKey('H', 8)).size(), 1u);
  // Kind 0 below 5 and kind 2 below 3 go; kinds 1 and 3 and region 8 stay.
  EXPECT_EQ(WalSeqs(7, 0), (std::vector<int64_t>{5, 6}));
  EXPECT_EQ(WalSeqs(7, 1), (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(WalSeqs(7, 2), (std::vector<int64_t>{3, 4, 5, 6}));
  EXPECT_EQ(WalSeqs(7, 3), (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6}));
  for (int32_t kind = 0; kind < 4; ++kind) EXPECT_EQ(WalSeqs(8, kind).size(), 7u) << kind;

  // A later flush whose delete list starts with the same id replaces it; an
  // empty delete list writes none.
  ASSERT_EQ(db_->WriteGcLastChunkList(7, {50, 51}, {40, 42}, {}), 0);
  ASSERT_EQ(db_->WriteGcLastChunkList(7, {50, 51}, {}, {}), 0);
  EXPECT_EQ(Lists(catalog::RegionKey('I', 7)),
            (std::map<std::string, Ids>{{catalog::RegionGcReleasedChunkListKey(7, 3), {3, 4}},
                                        {catalog::RegionGcReleasedChunkListKey(7, 40), {40, 42}}}));
  EXPECT_EQ(Lists(catalog::RegionLastGcChunkListKey(7)).begin()->second, (Ids{50, 51}));
}

TEST_F(GcDbTest, DeleteListsReadBackByFirstIdAndAreReplacedWhole) {
  ASSERT_EQ(db_->WriteDelChunkLegacy(5, {9, 1}), 0);
  ASSERT_EQ(db_->WriteGcLastChunkList(5, {}, {4, 7}, {}), 0);
  ASSERT_EQ(db_->WriteDelChunkLegacy(6, {60}), 0);

  Ids ids = {77};
  ASSERT_EQ(db_->ReadGcDeleteChunkList(5, &ids), 0);
  EXPECT_EQ(ids, (Ids{77, 4, 7, 9, 1}));

  ASSERT_EQ(db_->WriteDelChunkLegacy(5, {2}), 0);
  ids.clear();
  ASSERT_EQ(db_->ReadGcDeleteChunkList(5, &ids), 0);
  EXPECT_EQ(ids, (Ids{2}));

  ASSERT_EQ(db_->WriteDelChunkLegacy(5, {}), 0);
  ids.clear();
  ASSERT_EQ(db_->ReadGcDeleteChunkList(5, &ids), 0);
  EXPECT_TRUE(ids.empty());
  ASSERT_EQ(db_->ReadGcDeleteChunkList(6, &ids), 0);
  EXPECT_EQ(ids, (Ids{60}));

  // A damaged list fails the read, not the process; the good lists still come.
  ASSERT_EQ(RawPut(catalog::RegionGcReleasedChunkListKey(6, 2), "\xFF").Code(), 0);
  ids.clear();
  test::ScopedLogCapture logs;
  EXPECT_EQ(db_->ReadGcDeleteChunkList(6, &ids), -2);
  EXPECT_EQ(ids, (Ids{60}));
  EXPECT_EQ(test::CountLogs(logs.Records(), "parse ChunkList error"), 1);
}

// No GC record is in the region's log: each is on the disk before its
// write returns, since the GC server goes on (moves, deletes chunks) once it
// is answered.
TEST_F(GcDbTest, RecordsAreSyncedBeforeTheWriteReturns) {
  slotserverpb::GcInfo info;
  info.set_region_sn(7);
  const std::vector<std::pair<const char*, std::function<int()>>> cases = {
      {"GC information", [&] { return db_->WriteGcInfo(7, info); }},
      {"GC chunk list",
       [&] {
         return db_->AppendGcChunkList(7, {30, 10});
       }},
      {"last GC chunk list", [&] { return db_->WriteGcLastChunkList(7, {31}, {10}, {2}); }},
      {"delete chunk lists",
       [&] {
         return db_->WriteDelChunkLegacy(7, {11, 12});
       }},
  };
  for (const auto& [name, write] : cases) {
    SCOPED_TRACE(name);
    const int64_t before = env_->fault().sync_calls.load();
    ASSERT_EQ(write(), 0);
    EXPECT_GT(env_->fault().sync_calls.load(), before);
  }
}

TEST_F(GcDbTest, BatchWritesRefuseRegionsBelowOne) {
  for (int64_t region : {0, -3}) {
    EXPECT_EQ(db_->WriteGcLastChunkList(region, {1}, {2}, {4}), 22) << region;
    EXPECT_EQ(db_->WriteDelChunkLegacy(region, {2}), 22) << region;
  }
  EXPECT_TRUE(Lists("J").empty());
  EXPECT_TRUE(Lists("I").empty());
}

TEST_F(GcDbTest, GcInfoRecords) {
  slotserverpb::GcInfo info;
  info.set_region_sn(12);
  EXPECT_EQ(db_->ReadGcInfo(3, &info), 1);  // absent: untouched
  EXPECT_EQ(info.region_sn(), 12);

  ASSERT_EQ(db_->WriteGcInfo(3, slotserverpb::GcInfo()), 0);  // an empty value
  EXPECT_EQ(db_->ReadGcInfo(3, &info), 0);
  EXPECT_EQ(info.ByteSizeLong(), 0u);

  ASSERT_EQ(RawPut(catalog::RegionGcInfoKey(4), std::string("\xFF\xFF", 2)).Code(), 0);
  EXPECT_EQ(db_->ReadGcInfo(4, &info), 13004);
}

TEST_F(GcDbTest, ReadAllGcInfoFindsTheRegionRecords) {
  for (int64_t region : {3, 9}) {
    slotserverpb::GcInfo info;
    info.set_slot_sn(kSlot);
    info.set_region_sn(region);
    info.set_valid_data_num(static_cast<int32_t>(region * 10));
    ASSERT_EQ(db_->WriteGcInfo(region, info), 0);
  }
  ASSERT_EQ(db_->WriteGcInfo(5, slotserverpb::GcInfo()), 0);                   // empty value: skipped
  ASSERT_EQ(RawPut(catalog::RegionGcInfoKey(6), "\xFF").Code(), 0);            // no GcInfo: skipped
  ASSERT_EQ(RawPut(catalog::RegionGcInfoKey(7) + "x", "\x08\x01").Code(), 0);  // not a region record

  std::vector<slotserverpb::GcInfo> infos(1);
  ASSERT_EQ(db_->ReadAllGcInfo(&infos), 0);
  ASSERT_EQ(infos.size(), 3u);
  EXPECT_EQ(infos[1].region_sn(), 3);
  EXPECT_EQ(infos[1].valid_data_num(), 30);
  EXPECT_EQ(infos[2].region_sn(), 9);
  EXPECT_EQ(infos[2].slot_sn(), kSlot);
}

TEST_F(GcDbTest, EveryOperationFailsWhileTheDatabaseReopens) {
  env_->fault().FailAppendsAfter(0);
  ASSERT_EQ(RawPut("@x", "1").Code(), -5);  // the database stops; a reopen is pending
  ASSERT_TRUE(handle_->reopening());
  ASSERT_EQ(env_->timer.size(), 1u);

  slotserverpb::GcInfo info;
  Ids ids;
  std::vector<slotserverpb::GcInfo> infos;
  EXPECT_EQ(db_->WriteGcInfo(3, info), 5);
  EXPECT_EQ(db_->AppendGcChunkList(3, {1}), -error::kErrorSSRecordGcChunkListFailed);
  EXPECT_EQ(db_->ReadGcInfo(3, &info), 5);
  EXPECT_EQ(db_->WriteGcLastChunkList(3, {1}, {2}, {1}), -error::kErrorSSRecordGcDeleteChunkListFailed);
  EXPECT_EQ(db_->WriteDelChunkLegacy(3, {2}), -error::kErrorSSRecordGcDeleteChunkListFailed);
  EXPECT_EQ(db_->ReadGcDeleteChunkList(3, &ids), -5);
  EXPECT_EQ(db_->ReadAllGcInfo(&infos), -5);
  EXPECT_EQ(env_->timer.size(), 1u);  // no second reopen

  HealAndReopen();
  EXPECT_EQ(db_->AppendGcChunkList(3, {1}), 0);
}

// After a slot moved away its old owner's handle is read-only, then closed,
// while the GC server may still send the job's tasks: their answers are the
// slot's named codes, negative like every other failure the server is
// answered with, never a database library's own numbers.
TEST_F(GcDbTest, ChunkListWritesOfAMovedSlotAnswerTheSlotsCodes) {
  const struct {
    const char* what;
    std::function<int(GcDB&)> write;
  } writes[] = {
      {"append gc chunk list", [](GcDB& db) { return db.AppendGcChunkList(3, {1}); }},
      {"write last gc chunk list", [](GcDB& db) { return db.WriteGcLastChunkList(3, {1}, {2}, {1}); }},
      {"write delete chunk legacy", [](GcDB& db) { return db.WriteDelChunkLegacy(3, {2}); }},
  };
  GcDB read_only(OpenHandle(true));
  for (const auto& w : writes) EXPECT_EQ(w.write(read_only), -error::kErrorSSSlotUnwritable) << w.what;

  slotdb_->Close();
  handle_->Close();
  for (const auto& w : writes) EXPECT_EQ(w.write(*db_), -error::kErrorSSSlotAlreadyClosed) << w.what;
  slotserverpb::GcInfo info;
  Ids ids;
  std::vector<slotserverpb::GcInfo> infos;
  EXPECT_EQ(db_->WriteGcInfo(3, info), -error::kErrorSSSlotAlreadyClosed);
  EXPECT_EQ(db_->ReadGcInfo(3, &info), -error::kErrorSSSlotAlreadyClosed);
  EXPECT_EQ(db_->ReadGcDeleteChunkList(3, &ids), -error::kErrorSSSlotAlreadyClosed);
  EXPECT_EQ(db_->ReadAllGcInfo(&infos), -error::kErrorSSSlotAlreadyClosed);
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::gc
