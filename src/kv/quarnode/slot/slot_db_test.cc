/*
 * Drives a slot database through its public methods and checks flushing and its notifications, the
 * index cache hooks, the per-region records, chunk lists, version recovery, GC check records and
 * the stored key layout. Results are read back through the class or, where the stored form
 * matters, through raw gets and puts on catalog-built keys. Posted work waits in the environment's
 * general and slot_flush executors until a test calls RunAll, so the state between posting and
 * running can be checked. Time comes from now_ns_ and write errors from the fault hook, after
 * which the tests reopen the database before they look at what was stored.
 */
#include "kv/quarnode/slot/slot_db.h"

#include <gtest/gtest.h>
#include <rocksdb/write_batch.h>

#include <functional>
#include <limits>

#include "kv/communal/db/slot_catalog.h"
#include "kv/quarnode/cache/index_cache.h"
#include "kv/quarnode/conf.h"
#include "kv/quarnode/metaindex/meta_index.h"
#include "kv/quarnode/slot/db_instance.h"
#include "kv/quarnode/slot/slot_db_util.h"
#include "kv/quarnode/testing/slot_db_fixture.h"
#include "kv/tolmdb/db/db.h"

namespace zelbo::tolm::kv::qn {
namespace {

namespace catalog = communal::db;
using Store = ::zelbo::tolm::kv::qn::SlotDB;
using slotdb_util::ToHex;

// Adds index-entry helpers to the shared fixture of the same name. Inside this namespace the plain
// name means this class, while the key-space tests at the end derive from the shared one directly.
class SlotDbTest : public test::SlotDbTest {
 protected:
  static constexpr int64_t kSecond = 1'000'000'000;

  // Source and CRC stay unset; the tests tell blocks apart by the chunk id.
  slotdbpb::RegionBlock ChunkBlock(uint64_t chunk_id, uint32_t chunk_lba) {
    slotdbpb::RegionBlock block;
    block.mutable_chunk()->set_chunk_id(chunk_id);
    block.mutable_chunk()->set_chunk_lba(chunk_lba);
    return block;
  }
  // A block-index entry as the block-index store writes it.
  void PutIndex(int64_t region, uint32_t lba, int64_t version, uint64_t chunk_id,
                kv::db::KeyType type = kv::db::kKeyTypeValue) {
    // The block's chunk LBA repeats the index LBA. A deletion entry gets a full block too, so a
    // reader that ignored the key type would take it for data.
    ASSERT_EQ(RawPut(catalog::RegionDataIndexVersionKey(region, lba, version, type),
                     ChunkBlock(chunk_id, lba).SerializeAsString())
                  .Code(),
              0);
  }
  // Chunk id of the entry (region, lba, version); 0 when there is none.
  uint64_t IndexChunk(int64_t region, uint32_t lba, int64_t version) {
    std::string v;
    // Any failed read gives 0, not just a missing key, so the tests use nonzero chunk ids for the
    // entries they look up.
    if (RawGet(catalog::RegionDataIndexVersionKey(region, lba, version, kv::db::kKeyTypeValue), &v).Code() != 0) {
      return 0;
    }
    slotdbpb::RegionBlock block;
    EXPECT_TRUE(block.ParseFromString(v));
    return block.chunk().chunk_id();
  }
  // Lists with an empty filter and in stored order, which is ascending by version. Deletion
  // markers and version 0 do not show up here.
  std::vector<int64_t> Versions(int64_t region, uint32_t lba) {
    VersionFilter none;
    std::vector<int64_t> out;
    EXPECT_EQ(slotdb_->ListVersion(region, lba, none, &out).Code(), 0);
    return out;
  }
};

// ------------------------------------------------------- flush timing

// A copied batch above the region's stored version leaves the highest such
// version for the region's next open; one at or below it, or below the
// mark, leaves the mark; clearing the region's index clears it too.
TEST_F(SlotDbTest, CopiedBatchesAboveTheRegionsVersionAreMarked) {
  constexpr int64_t kRegion = 6;
  object::VersionBlocks blocks;
  blocks[0] = {0, ChunkBlock(9, 0)};
  // Starts from -1, so a result of 0 proves that the call wrote "no mark" and did not just leave
  // the variable alone.
  auto mark = [&] {
    int64_t v = -1;
    EXPECT_EQ(slotdb_->ReadRegionCopiedAbove(kRegion, &v).Code(), 0);
    return v;
  };
  EXPECT_EQ(mark(), 0);
  ASSERT_EQ(slotdb_->WriteRegionVersion(kRegion, 3).Code(), 0);
  // The stored version is 3. Batches 3 and 2 are not above it and leave no mark, 7 sets the mark,
  // 5 is above the stored version but below the mark and changes nothing, and 9 raises it.
  const struct {
    int64_t batch;
    int64_t want;
  } steps[] = {{3, 0}, {2, 0}, {7, 7}, {5, 7}, {9, 9}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.batch);
    ASSERT_EQ(slotdb_->WriteRegionVersionBlocks(kRegion, step.batch, blocks).Code(), 0);
    EXPECT_EQ(mark(), step.want);
  }
  // After the region's index is cleared there are no copied blocks left for the mark to speak of.
  ASSERT_EQ(slotdb_->ClearDataIndex(kRegion).Code(), 0);
  EXPECT_EQ(mark(), 0);
}

// Runs the requests against one database in sequence. A plain request flushes if a notification is
// queued, a forced one flushes regardless, and a timed one waits until enough time has passed.
TEST_F(SlotDbTest, MaybeFlushFollowsTimeQueueAndForce) {
  struct Row {
    const char* what;
    // Counted from the moment the test starts, not from the row before.
    int64_t since_open_s;
    int queued;
    bool force;
    bool by_time;
    bool flushes;
  };
  // The timed request at 1 s is too early and the one at 15 s is due. The flush at 15 s does not
  // put off the next one: the request at 16 s flushes too.
  const std::vector<Row> rows = {
      {"by time, too early", 1, 1, false, true, false}, {"nothing queued", 1, 0, false, false, false},
      {"one queued", 1, 1, false, false, true},         {"forced, nothing queued", 1, 0, true, false, true},
      {"by time, due", 15, 1, false, true, true},       {"by time, due again", 16, 1, false, true, true},
  };
  const int64_t opened = now_ns_.load();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    now_ns_ = opened + row.since_open_s * kSecond;
    std::vector<int> got;
    for (int i = 0; i < row.queued; ++i) {
      slotdb_->RegisterFlushNotify(i, [&got](int code) { got.push_back(code); });
    }
    // Puts an entry into the memtable, so that an empty memtable afterwards proves that this row
    // flushed.
    ASSERT_EQ(RawPut(catalog::RegionMetaKey(1), row.what).Code(), 0);
    ASSERT_EQ(slotdb_->MaybeFlush(row.force, row.by_time).Code(), 0);
    env_->general.RunAll();
    EXPECT_EQ(MemtableEntries() == 0, row.flushes);
    if (row.flushes) {
      // One call with code 0 per queued notification; the forced row has none queued and expects
      // an empty list.
      EXPECT_EQ(got, std::vector<int>(row.queued, 0));
    } else {
      EXPECT_TRUE(got.empty());
    }
    // A request that did not flush leaves the queue as it was.
    EXPECT_EQ(slotdb_->PopFlushNotifies().size(), row.flushes ? 0u : static_cast<size_t>(row.queued));
  }
}

// A failed flush must not lose, call or reorder what is waiting, because each notification stands
// for somebody who relies on the data being on disk.
TEST_F(SlotDbTest, FailedFlushKeepsNotificationsInOrder) {
  std::vector<char> order;
  // Records the letter for code 0 and '!' otherwise, so a notification called with an error could
  // not pass for a good one.
  auto note = [&order](char c) { return [&order, c](int code) { order.push_back(code == 0 ? c : '!'); }; };
  slotdb_->RegisterFlushNotify(1, note('A'));
  slotdb_->RegisterFlushNotify(2, note('B'));
  ASSERT_EQ(RawPut(catalog::RegionMetaKey(1), "x").Code(), 0);
  // With 0 appends allowed, the flush already fails on its first file append.
  env_->fault().FailAppendsAfter(0);
  common::Error err = slotdb_->MaybeFlush(false, false);
  EXPECT_NE(err.Code(), 0) << err;  // the failure is reported, not hidden
  // Registered after the failure, so it must line up behind A and B, which went back into the
  // queue.
  slotdb_->RegisterFlushNotify(3, note('C'));
  env_->general.RunAll();
  EXPECT_TRUE(order.empty());

  // The reopening gives the same slot database a working store again. The queue must outlive it.
  HealAndReopen();
  ASSERT_EQ(slotdb_->MaybeFlush(false, false).Code(), 0);
  env_->general.RunAll();
  EXPECT_EQ(order, (std::vector<char>{'A', 'B', 'C'}));
}

TEST_F(SlotDbTest, FlushAfterCloseFailsAndKeepsNotifications) {
  int called = 0;
  // Adds 1 for success and 100 for an error code, so the final value of 1 proves a single
  // successful call.
  slotdb_->RegisterFlushNotify(1, [&](int code) { called += code == 0 ? 1 : 100; });
  slotdb_->Close();
  // Even a forced flush is refused with -13123 once the database is closed, and the notification
  // stays queued.
  EXPECT_EQ(slotdb_->MaybeFlush(true, false).Code(), -13123);
  env_->general.RunAll();
  EXPECT_EQ(called, 0);
  // Reopens the same object with a new handle; the queue belongs to the object, so the next flush
  // serves it.
  ASSERT_EQ(slotdb_->Open(OpenHandle()).Code(), 0);
  ASSERT_EQ(slotdb_->MaybeFlush(false, false).Code(), 0);
  env_->general.RunAll();
  EXPECT_EQ(called, 1);
}

TEST_F(SlotDbTest, RefusedNotificationsRunInline) {
  int called = -1;
  slotdb_->RegisterFlushNotify(1, [&](int code) { called = code; });
  // The executor now takes no tasks. The callback has to run within MaybeFlush itself, since there
  // is nothing a later RunAll could run.
  env_->general.refuse = true;
  ASSERT_EQ(slotdb_->MaybeFlush(false, false).Code(), 0);
  EXPECT_EQ(called, 0);
}

// --------------------------------------------------------- cache hooks

TEST_F(SlotDbTest, CacheCapacityFollowsTheLruSize) {
  struct Case {
    int64_t lru;
    unsigned capacity;
  };
  // The capacity is the size divided by 105, rounded down: 1000 gives 9, 104 gives 0 and 105 gives
  // 1. Negative sizes give 0, and a quotient too large for 32 bits is held at the highest value
  // instead of wrapping.
  for (const Case& c : std::vector<Case>{{1000, 9},
                                         {104, 0},
                                         {105, 1},
                                         {536870912, 5113056},
                                         {-1, 0},
                                         {INT64_MIN, 0},
                                         {int64_t{1} << 45, std::numeric_limits<uint32_t>::max()}}) {
    EXPECT_EQ(Store::LruCapacity(c.lru), c.capacity) << c.lru;
  }

  env_->UpdateConf([](Configs* c) { c->qn_slot_lru_size = 1000; });
  // A separate database, so that its cache is created under the size of 1000 set just before.
  auto db = std::make_shared<Store>();
  db->InitCache(kSlot);
  db->InitCache(kSlot);  // once only
  ASSERT_EQ(caches_.size(), 1u);
  EXPECT_EQ(caches_[0]->created_capacity, 9u);

  // A changed size has no effect by itself; the next cache call picks it up. This update carries
  // no blocks, so the new capacity is all it sends to the cache.
  env_->UpdateConf([](Configs* c) { c->qn_slot_lru_size = 104; });
  db->UpdateCache(1, 1, {});
  // Unlike in the plain calculation above, a negative configured size does not become 0 here. The
  // capacity last set stays in force.
  env_->UpdateConf([](Configs* c) { c->qn_slot_lru_size = -5; });  // ignored
  db->InvalidateCacheVersion(1, 2, 3);
  env_->UpdateConf([](Configs* c) { c->qn_slot_lru_size = int64_t{1} << 45; });
  db->InvalidateCache(1, {});
  // The order shows when the size is applied: the calls for the invalidation come first, the new
  // capacity after them. InvalidateCache makes two calls even for an empty list.
  EXPECT_EQ(caches_[0]->Calls(),
            (std::vector<std::string>{"InitCacheResource 3", "SetLruCapacity 0", "InvalidateVersion 1 2 3",
                                      "Invalidate 1", "InvalidateCurrent 1 ", "SetLruCapacity 4294967295"}));

  // The console's `config set` publishes the live keys alone; the
  // databases' own configuration source stays as it was.
  Configs live("quarnode");
  live.qn_slot_lru_size = 1050;
  LiveSettings::Publish(live);
  // 1050 / 105 = 10, which shows that the published value was used and not the 2^45 still held by
  // the database's own source.
  db->UpdateCache(1, 1, {});
  EXPECT_EQ(caches_[0]->Calls().back(), "SetLruCapacity 10");
}

TEST_F(SlotDbTest, CacheHooksForwardTheirArguments) {
  slotdb_->InitCache(kSlot);
  ASSERT_EQ(caches_.size(), 1u);
  auto& cache = *caches_[0];
  indexcache::VersionBlockByLba out;
  // A count of 0, a region of 0 and a null output each return 0 without asking the cache. The
  // recorded calls below hold a single Get, from the fourth query.
  EXPECT_EQ(slotdb_->QueryCacheBlockIndex(2, 10, 6, 0, &out), 0);
  EXPECT_EQ(slotdb_->QueryCacheBlockIndex(0, 10, 6, 4, &out), 0);
  EXPECT_EQ(slotdb_->QueryCacheBlockIndex(2, 10, 6, 4, nullptr), 0);
  // LBA 10 with count 4 reaches the cache as the half-open range 10 to 14. The 7 is the recording
  // cache's own answer, passed through.
  EXPECT_EQ(slotdb_->QueryCacheBlockIndex(2, 10, 6, 4, &out), 7);
  // A block above the region's latest version is not cached.
  slotdb_->SetRegionLatestVersionToCache(2, 6);
  EXPECT_EQ(slotdb_->InsertNewCache(2, 6, {{1, {6, slotdbpb::RegionBlock()}}}, 0), 5);
  // Stored above the region's latest version (6 here): not the latest.
  EXPECT_EQ(slotdb_->InsertNewCache(2, 6, {{1, {6, slotdbpb::RegionBlock()}}}, 8), 5);
  // An update without blocks is not forwarded; the single recorded Put stems from the next call.
  EXPECT_EQ(slotdb_->UpdateCache(2, 6, {}), 0);
  EXPECT_EQ(slotdb_->UpdateCache(2, 6, {{{1, 6}, slotdbpb::RegionBlock()}}), 0);
  EXPECT_EQ(slotdb_->ModifyCache(2, {indexcache::BlockChange{}}), 0);
  EXPECT_EQ(slotdb_->DeleteRegionCache(2), 3);
  // The entries go to the cache twice, once as LBA and version pairs and once as bare LBAs for the
  // current view. LBA 4 appears twice in the second list, so duplicates are passed on as they are.
  EXPECT_EQ(slotdb_->InvalidateCache(2, {{4, 1}, {4, 2}, {9, 1}}), 0);
  slotdb_->SetRegionLatestVersionToCache(2, 11);
  slotdb_->ReleaseCache();
  EXPECT_EQ(cache.Calls(), (std::vector<std::string>{"InitCacheResource 3", "Get 2 6 10 14 true false",
                                                     "InsertNew 2 6 1 true", "InsertNew 2 6 1 false", "Put 2 6 1",
                                                     "Update 2 1", "DeleteRegionCache 2", "Invalidate 2 4@1 4@2 9@1",
                                                     "InvalidateCurrent 2 4,4,9", "ReleaseCacheResource"}));
  int64_t latest = 0;
  // Setting the latest version leaves no trace in the recorded calls, so it is read back from the
  // cache object.
  ASSERT_TRUE(cache.GetRegionLatestVersion(2, &latest));
  EXPECT_EQ(latest, 11);
}

// The fixed keys reach a database made with the options of a configuration;
// one made without options has the configuration's defaults.
TEST_F(SlotDbTest, FixedKeysFromTheOptionsItIsMadeWith) {
  EXPECT_EQ(slotdb_->blockcache_max_level(), 3);
  EXPECT_EQ(slotdb_->index_cache_options().type, "2q");
  EXPECT_FALSE(slotdb_->index_cache_options().ck_deduplication);

  struct Case {
    const char* name;
    std::function<void(Configs*)> change;
    int32_t blockcache_max_level;
    const char* type;
    bool ck_deduplication;
  };
  // A level of 0 or below falls back to 7, which is not the default of 3 that an untouched
  // configuration gives.
  const std::vector<Case> cases = {
      {"defaults", [](Configs*) {}, 3, "2q", false},
      {"level 9", [](Configs* c) { c->db_blockcache_max_level = 9; }, 9, "2q", false},
      {"level 0 keeps 7", [](Configs* c) { c->db_blockcache_max_level = 0; }, 7, "2q", false},
      {"level -1 keeps 7", [](Configs* c) { c->db_blockcache_max_level = -1; }, 7, "2q", false},
      {"type", [](Configs* c) { c->qn_slot_index_cache_type = "LRU"; }, 3, "LRU", false},
      {"deduplication", [](Configs* c) { c->qn_slot_full_cache_type_ckdeduplication = true; }, 3, "2q", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configs conf("quarnode");
    c.change(&conf);
    // The options are copied out of the configuration when the database is made, so each row needs
    // a database of its own.
    auto db = std::make_shared<Store>(SlotDBOptions::FromConf(conf));
    EXPECT_EQ(db->blockcache_max_level(), c.blockcache_max_level);
    EXPECT_EQ(db->index_cache_options().type, c.type);
    EXPECT_EQ(db->index_cache_options().ck_deduplication, c.ck_deduplication);
  }

  // A fixed key changed after the database was made changes nothing in it:
  // its cache is of the type it was made with.
  Configs conf("quarnode");
  conf.qn_slot_index_cache_type = "lru";
  auto db = std::make_shared<Store>(SlotDBOptions::FromConf(conf));
  env_->UpdateConf([](Configs* c) { c->qn_slot_index_cache_type = "full_cache"; });
  // Without the recording factory InitCache builds a real cache, whose class can then be examined.
  indexcache::IndexCache::SetFactory(nullptr);
  db->InitCache(kSlot);
  // The cast succeeds for the LRU proxy, the type given at construction. Had the database read the
  // changed configuration, the cache would follow "full_cache" instead.
  EXPECT_NE(dynamic_cast<indexcache::LruCacheProxy*>(db->index_cache().get()), nullptr);
}

// ------------------------------------------------------- region records

TEST_F(SlotDbTest, RegionRecordsRoundTrip) {
  // Works through the record kinds of one region. Where serialized bytes are compared, a field
  // dropped on the way through the store would show even if no check names it.
  slotdbpb::RegionMeta meta;
  meta.set_region_sn(4);
  meta.set_slot_sn(kSlot);
  meta.set_region_size(1 << 20);
  // Sets the empty creation submessage. Its presence alone carries information, and the byte
  // comparison below covers it.
  meta.mutable_creation();
  ASSERT_EQ(slotdb_->WriteRegionMeta(meta).Code(), 0);
  slotdbpb::RegionMeta read_meta;
  ASSERT_EQ(slotdb_->ReadRegionMeta(4, &read_meta).Code(), 0);
  EXPECT_EQ(read_meta.SerializeAsString(), meta.SerializeAsString());

  ASSERT_EQ(slotdb_->WriteRegionVersion(4, 12).Code(), 0);
  int64_t version = -1;
  ASSERT_EQ(slotdb_->ReadRegionVersion(4, &version).Code(), 0);
  EXPECT_EQ(version, 12);

  slotdbpb::CheckPoint cp;
  cp.set_chunk_id(77);
  cp.set_lsn(9);
  ASSERT_EQ(slotdb_->WriteCheckPoint(4, cp).Code(), 0);
  slotdbpb::CheckPoint read_cp;
  ASSERT_EQ(slotdb_->ReadCheckPoint(4, &read_cp).Code(), 0);
  EXPECT_EQ(read_cp.chunk_id(), 77u);
  EXPECT_EQ(read_cp.lsn(), 9);

  qnslotdbpb::VersionCapacity cap;
  cap.set_version(3);
  cap.set_capacity(4096);
  cap.set_sn(2);
  ASSERT_EQ(slotdb_->WriteVersionCapacity(4, cap).Code(), 0);
  qnslotdbpb::VersionCapacity read_cap;
  ASSERT_EQ(slotdb_->ReadVersionCapacity(4, &read_cap).Code(), 0);
  EXPECT_EQ(read_cap.SerializeAsString(), cap.SerializeAsString());

  qnslotdbpb::RollbackInfo rb;
  rb.set_region_sn(4);
  rb.set_rollback_version(2);
  rb.set_new_version(5);
  ASSERT_EQ(slotdb_->WriteRegionRollbackInfo(4, rb).Code(), 0);
  qnslotdbpb::RollbackInfo read_rb;
  ASSERT_EQ(slotdb_->ReadRegionRollbackInfo(4, &read_rb).Code(), 0);
  EXPECT_EQ(read_rb.SerializeAsString(), rb.SerializeAsString());

  ASSERT_EQ(slotdb_->WriteBaseLbas(4, {5, 3}).Code(), 0);
  std::string raw;
  ASSERT_EQ(RawGet(catalog::RegionBaseLbaKey(4), &raw).Code(), 0);
  slotdbpb::BaseLba stored;
  ASSERT_TRUE(stored.ParseFromString(raw));
  // The base LBAs were passed as 5, 3 and are stored in ascending order.
  EXPECT_EQ(std::vector<uint32_t>(stored.lbas().begin(), stored.lbas().end()), (std::vector<uint32_t>{3, 5}));
  // The read adds to the set it is given: 9 is not stored, yet remains next to 3 and 5.
  std::set<uint32_t> lbas{9};
  ASSERT_EQ(slotdb_->ReadBaseLbas(4, &lbas).Code(), 0);
  EXPECT_EQ(lbas, (std::set<uint32_t>{3, 5, 9}));

  // One write holds both the checkpoint and the version.
  cp.set_lsn(10);
  ASSERT_EQ(slotdb_->WriteCheckInfo(4, cp, 13).Code(), 0);
  ASSERT_EQ(slotdb_->ReadCheckPoint(4, &read_cp).Code(), 0);
  ASSERT_EQ(slotdb_->ReadRegionVersion(4, &version).Code(), 0);
  EXPECT_EQ(read_cp.lsn(), 10);
  EXPECT_EQ(version, 13);

  ASSERT_EQ(slotdb_->DeleteRegionMeta(4).Code(), 0);
  // A missing region is an error when it is read, but deleting it a second time succeeds, so a
  // deletion can be repeated.
  EXPECT_EQ(slotdb_->ReadRegionMeta(4, &read_meta).Code(), -13153);
  EXPECT_EQ(slotdb_->DeleteRegionMeta(4).Code(), 0);
}

// Records the region's log cannot rebuild (which chunks hold its writes,
// the region itself, its version and checkpoint, a recovery, the GC marks
// dealt with) are on the disk when the write returns: a power cut after the
// server acknowledged writes in a new chunk must not lose the list that
// names it. Index entries, which replay rebuilds, need no sync of their own;
// nor do GC check records, answered only after the flush that follows them.
TEST_F(SlotDbTest, RecordsTheLogCannotRebuildAreSyncedBeforeTheWriteReturns) {
  slotdbpb::RegionMeta meta;
  meta.set_region_sn(4);
  meta.mutable_creation();
  slotdbpb::CheckPoint checkpoint;
  // Each row performs one write and returns its error; the loop does the checking. The rows share
  // one database, so later ones run on top of what earlier ones stored.
  const std::vector<std::pair<const char*, std::function<common::Error()>>> cases = {
      {"chunk list", [&] { return slotdb_->AppendChunkList(4, 0, 1, {7}); }},
      {"chunk lists of regions",
       [&] {
         return slotdb_->AppendChunkList(2, {{4, {8}}, {5, {9}}});
       }},
      {"region meta", [&] { return slotdb_->WriteRegionMeta(meta); }},
      {"region metas", [&] { return slotdb_->WriteRegionsMeta({meta}); }},
      {"region deleted", [&] { return slotdb_->WriteRegionMetaDeleted(meta); }},
      {"region meta removed", [&] { return slotdb_->DeleteRegionMeta(4); }},
      {"region version", [&] { return slotdb_->WriteRegionVersion(4, 9); }},
      {"checkpoint", [&] { return slotdb_->WriteCheckPoint(4, checkpoint); }},
      {"checkpoint and version", [&] { return slotdb_->WriteCheckInfo(4, checkpoint, 9); }},
      {"rollback info", [&] { return slotdb_->WriteRegionRollbackInfo(4, qnslotdbpb::RollbackInfo()); }},
      // The console's recovery: the log holds the entries it removed.
      {"recovery",
       [&] {
         // Recovery to version 5 needs one entry below it to recover to and one above it to
         // remove. With nothing to do it would not exercise the rewrite.
         PutIndex(4, 7, 3, 73);
         PutIndex(4, 7, 6, 76);
         int64_t lbas = 0;
         int64_t valid = 0;
         return slotdb_->RecoveryVersion(4, 5, &lbas, &valid);
       }},
      // Marks a GC compaction dealt with: synced, the compaction's index
      // writes before them reach the disk too.
      {"GC marks removed", [&] { return slotdb_->DeleteGcVersionRange(4, 3, 5); }},
  };
  for (const auto& [name, write] : cases) {
    SCOPED_TRACE(name);
    // Taken right before the write and compared for growth only, since a write may sync more than
    // once.
    const int64_t before = env_->fault().sync_calls.load();
    ASSERT_EQ(write().Code(), 0);
    EXPECT_GT(env_->fault().sync_calls.load(), before);
  }
}

TEST_F(SlotDbTest, MissingAndUnparsableRecords) {
  struct Row {
    const char* what;
    std::string key;
    std::function<common::Error()> read;
    int missing;
  };
  // The outputs live outside the rows and are captured by reference, so what a read wrote can be
  // checked after the loop. The version starts at 5 to make a reset to 0 visible.
  slotdbpb::RegionMeta meta;
  int64_t version = 5;
  slotdbpb::CheckPoint cp;
  qnslotdbpb::VersionCapacity cap;
  qnslotdbpb::RollbackInfo rb;
  std::set<uint32_t> lbas;
  // A missing record is not the same thing for each kind. Version and checkpoint succeed and yield
  // an empty value, meta and capacity give -13153, rollback info and base LBAs give -1. Callers
  // depend on these differences.
  const std::vector<Row> rows = {
      {"meta", catalog::RegionMetaKey(8), [&] { return slotdb_->ReadRegionMeta(8, &meta); }, -13153},
      {"version", catalog::RegionVersionKey(8), [&] { return slotdb_->ReadRegionVersion(8, &version); }, 0},
      {"checkpoint", catalog::RegionCheckPointKey(8), [&] { return slotdb_->ReadCheckPoint(8, &cp); }, 0},
      {"capacity", catalog::RegionVersionCapacityKey(8), [&] { return slotdb_->ReadVersionCapacity(8, &cap); }, -13153},
      {"rollback", catalog::RegionRollbackKey(8), [&] { return slotdb_->ReadRegionRollbackInfo(8, &rb); }, -1},
      {"base lbas", catalog::RegionBaseLbaKey(8), [&] { return slotdb_->ReadBaseLbas(8, &lbas); }, -1},
  };
  // Gives the checkpoint a nonzero LSN, so the check below can tell a cleared output from an
  // untouched one.
  cp.set_lsn(4);
  for (const auto& row : rows) EXPECT_EQ(row.read().Code(), row.missing) << row.what;
  EXPECT_EQ(version, 0);
  EXPECT_EQ(cp.lsn(), 0);  // cleared
  EXPECT_TRUE(lbas.empty());

  // A truncated length-delimited field parses as nothing.
  test::ScopedLogCapture logs;
  for (const auto& row : rows) {
    ASSERT_EQ(RawPut(row.key, std::string("\x0a\xff", 2)).Code(), 0);
    // A record that does not parse gives the same code for each kind, also where a missing one
    // counts as success.
    EXPECT_EQ(row.read().Code(), -13004) << row.what;
  }
  EXPECT_EQ(test::CountLogs(logs.Records(), "parse region=8 meta failed: value='0aff"), 1);
  EXPECT_EQ(test::CountLogs(logs.Records(), "parse BaseLba failed: region=8, value='0aff"), 1);
  std::string raw;
  ASSERT_EQ(RawGet(catalog::RegionMetaKey(8), &raw).Code(), 0);
  EXPECT_EQ(raw, std::string("\x0a\xff", 2));  // left as it was
}

// Regions start at 1. A refusal covers the whole call, so one bad region in a batch keeps the good
// ones from being stored.
TEST_F(SlotDbTest, WritesRefuseRegionsBelowOne) {
  slotdbpb::RegionMeta meta;
  meta.set_region_sn(0);
  slotdbpb::RegionMeta ok;
  ok.set_region_sn(2);
  EXPECT_EQ(slotdb_->WriteRegionMeta(meta).Code(), -22);
  // Region 2 stands first in the batch and is valid by itself; the listing below shows that it was
  // not stored ahead of the failure.
  EXPECT_EQ(slotdb_->WriteRegionsMeta({ok, meta}).Code(), -22);
  EXPECT_EQ(slotdb_->WriteRegionVersion(-3, 1).Code(), -22);
  EXPECT_EQ(slotdb_->WriteCheckInfo(0, slotdbpb::CheckPoint(), 1).Code(), -22);
  EXPECT_EQ(slotdb_->AppendChunkList(0, 0, 1, {1}).Code(), -22);
  EXPECT_EQ(slotdb_->AppendChunkList(1, {{2, {1}}, {-1, {2}}}).Code(), -22);
  std::vector<int64_t> regions;
  ASSERT_EQ(slotdb_->ListRegion(&regions).Code(), 0);
  EXPECT_TRUE(regions.empty());  // the batch with region 2 was not written either
  std::vector<uint64_t> ids;
  // A refused list leaves no key behind, so the read of region 2 succeeds with nothing in it.
  int64_t seq = 0;
  ASSERT_EQ(slotdb_->ReadChunkList(2, 0, &ids, &seq).Code(), 0);
  EXPECT_TRUE(ids.empty());
}

// Covers the three ways to mark a region deleted: a batch, which also changes the caller's
// records; a single record, which does not; and a bare number, which has to read the stored record
// first.
TEST_F(SlotDbTest, DeletedMarks) {
  slotdbpb::RegionMeta a;
  a.set_region_sn(1);
  a.mutable_creation();
  slotdbpb::RegionMeta b;
  b.set_region_sn(2);
  std::vector<slotdbpb::RegionMeta> metas{a, b};
  ASSERT_EQ(slotdb_->WriteRegionsMetaDeleted(metas).Code(), 0);
  for (const auto& m : metas) EXPECT_TRUE(m.has_deleted() && m.deleted().deleted());  // changed in place

  slotdbpb::RegionMeta c;
  c.set_region_sn(3);
  c.mutable_creation();
  ASSERT_EQ(slotdb_->WriteRegionMetaDeleted(c).Code(), 0);
  EXPECT_TRUE(c.has_creation());  // the caller's copy stays
  slotdbpb::RegionMeta read;
  ASSERT_EQ(slotdb_->ReadRegionMeta(3, &read).Code(), 0);
  EXPECT_TRUE(read.deleted().deleted());

  // By number: marks a live region; an already deleted one is left alone,
  // whatever its flag says.
  slotdbpb::RegionMeta d;
  d.set_region_sn(4);
  d.mutable_creation();
  ASSERT_EQ(slotdb_->WriteRegionMeta(d).Code(), 0);
  // The explicit int64_t picks the variant that takes a region number.
  ASSERT_EQ(slotdb_->WriteRegionMetaDeleted(int64_t{4}).Code(), 0);
  ASSERT_EQ(slotdb_->ReadRegionMeta(4, &read).Code(), 0);
  EXPECT_TRUE(read.deleted().deleted());
  slotdbpb::RegionMeta e;
  e.set_region_sn(5);
  // The submessage is present while its flag says false. Presence is what counts as deleted, so
  // the call below succeeds and leaves the false flag in place.
  e.mutable_deleted()->set_deleted(false);
  ASSERT_EQ(slotdb_->WriteRegionMeta(e).Code(), 0);
  ASSERT_EQ(slotdb_->WriteRegionMetaDeleted(int64_t{5}).Code(), 0);
  ASSERT_EQ(slotdb_->ReadRegionMeta(5, &read).Code(), 0);
  EXPECT_FALSE(read.deleted().deleted());
  // With nothing stored there is no record to mark, and none is made up.
  EXPECT_EQ(slotdb_->WriteRegionMetaDeleted(int64_t{6}).Code(), -13153);

  // An empty batch is a success, not a refusal.
  EXPECT_EQ(slotdb_->WriteRegionsMeta({}).Code(), 0);
}

// One bad record must not hide the other regions, so the listing logs and skips it while still
// returning 0.
TEST_F(SlotDbTest, ListRegionMetaSkipsWhatItCannotRead) {
  for (int64_t region : {1, 2, 3}) {
    slotdbpb::RegionMeta m;
    m.set_region_sn(region);
    m.set_region_size(region * 4096);
    ASSERT_EQ(slotdb_->WriteRegionMeta(m).Code(), 0);
  }
  ASSERT_EQ(RawPut(catalog::RegionMetaKey(2), std::string("\x0a\xff", 2)).Code(), 0);
  ASSERT_EQ(RawPut(catalog::RegionMetaKey(4), "").Code(), 0);  // empty: skipped
  // Begins with the prefix byte of region meta keys and therefore lies inside the scanned range,
  // but has too few bytes for a region number.
  ASSERT_EQ(RawPut("@short", "x").Code(), 0);                  // too short for a region
  std::vector<slotdbpb::RegionMeta> metas;
  test::ScopedLogCapture logs;
  ASSERT_EQ(slotdb_->ListRegionMeta(&metas).Code(), 0);
  auto records = logs.Records();
  EXPECT_EQ(test::CountLogs(records, "parse region=2 meta failed"), 1);
  EXPECT_EQ(test::CountLogs(records, "region=4 meta value empty."), 1);
  EXPECT_EQ(test::CountLogs(records, "read region_sn from iter key='4073686f7274' failed"), 1);
  ASSERT_EQ(metas.size(), 2u);
  EXPECT_EQ(metas[0].region_sn(), 1);
  EXPECT_EQ(metas[1].region_sn(), 3);
  // This listing works from the keys alone. Regions 2 and 4 appear although their values are
  // unreadable, and the short key is left out. Results are added behind the 99 already there.
  std::vector<int64_t> regions{99};
  ASSERT_EQ(slotdb_->ListRegion(&regions).Code(), 0);
  EXPECT_EQ(regions, (std::vector<int64_t>{99, 1, 2, 3, 4}));
}

// Follows one LBA through compaction and deletion, with the same LBA in region 5 as a check that
// neither crosses regions.
TEST_F(SlotDbTest, CompactionAndDeletionOfIndexEntries) {
  for (int64_t v : {1, 2, 3}) PutIndex(6, 7, v, 100 + v);
  PutIndex(5, 7, 1, 51);  // another region
  int count = 0;
  // The end version is excluded: 1 and 2 go, 3 stays, and the count reports the two removed
  // entries.
  ASSERT_EQ(slotdb_->RegionCompactVersion(6, 1, 3, &count).Code(), 0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(Versions(6, 7), (std::vector<int64_t>{3}));
  EXPECT_EQ(Versions(5, 7), (std::vector<int64_t>{1}));

  // From here on the recording cache exists, so the deletion's invalidation can be observed.
  slotdb_->InitCache(kSlot);
  common::Error got(1);
  // Refused arguments and an empty list are answered through the callback before the call returns.
  // Real work is posted, and its callback comes later.
  slotdb_->DeleteDataIndex(0, 1, {{7, 3}}, [&](const common::Error& e) { got = e; });
  EXPECT_EQ(got.Code(), -22);  // at once
  slotdb_->DeleteDataIndex(6, 1, {}, [&](const common::Error& e) { got = e; });
  EXPECT_EQ(got.Code(), 0);
  got = common::Error(1);
  slotdb_->DeleteDataIndex(6, 1, {{7, 3}}, [&](const common::Error& e) { got = e; });
  // The -1 is the code of the Error(1) assigned above, so the callback has not been called yet.
  EXPECT_EQ(got.Code(), -1);  // posted, not yet run
  EXPECT_EQ(env_->general.RunAll(), 1);
  EXPECT_EQ(got.Code(), 0);
  EXPECT_TRUE(Versions(6, 7).empty());
  // The cache must drop the entry together with the store; otherwise a read could still be served
  // the deleted block.
  EXPECT_EQ(caches_[0]->Calls().back(), "Invalidate 6 7@3");
}

// ---------------------------------------------------------- chunk lists

TEST_F(SlotDbTest, ChunkListsReadBackInOrder) {
  // Written out of order on purpose: the list with sequence number 2 goes in before 1. Reading
  // follows the keys, so the ids come back by sequence number.
  ASSERT_EQ(slotdb_->AppendChunkList(5, 0, 2, {3, 4}).Code(), 0);
  ASSERT_EQ(slotdb_->AppendChunkList(5, 0, 1, {1, 2}).Code(), 0);
  ASSERT_EQ(slotdb_->AppendChunkList(5, 0, 3, {5}).Code(), 0);
  ASSERT_EQ(slotdb_->AppendChunkList(5, 1, 1, {90}).Code(), 0);
  ASSERT_EQ(slotdb_->AppendChunkList(6, 0, 1, {60}).Code(), 0);
  // An empty list uses up no sequence number in the store, hence the highest number found for this
  // list is 3 and not 4.
  ASSERT_EQ(slotdb_->AppendChunkList(5, 0, 4, {}).Code(), 0);  // nothing written

  struct Case {
    int64_t region;
    int32_t kind;
    std::vector<uint64_t> ids;
    int64_t max_seq;
  };
  // Regions and kinds are separate lists. A list that was never written reads as empty with a
  // highest number of 0 and is not an error.
  for (const Case& c :
       std::vector<Case>{{5, 0, {1, 2, 3, 4, 5}, 3}, {5, 1, {90}, 1}, {6, 0, {60}, 1}, {5, 2, {}, 0}, {7, 0, {}, 0}}) {
    std::vector<uint64_t> ids;
    int64_t max_seq = -1;
    ASSERT_EQ(slotdb_->ReadChunkList(c.region, c.kind, &ids, &max_seq).Code(), 0);
    EXPECT_EQ(ids, c.ids) << c.region << "/" << c.kind;
    EXPECT_EQ(max_seq, c.max_seq) << c.region << "/" << c.kind;
  }
}

TEST_F(SlotDbTest, HighestSequenceNumber) {
  ASSERT_EQ(slotdb_->AppendChunkList(8, 0, 0, {1}).Code(), 0);
  std::vector<uint64_t> ids;
  int64_t max_seq = -1;
  ASSERT_EQ(slotdb_->ReadChunkList(8, 0, &ids, &max_seq).Code(), 0);
  // Sequence number 0 is a valid place for a list, but the reported highest number then equals
  // that of a list that does not exist. The ids tell the two apart.
  EXPECT_EQ(max_seq, 0);

  // Stored in two's complement, -2 begins with 0xff bytes and sorts behind 4. The highest number
  // must therefore come from comparing the numbers, not from the last key read.
  ASSERT_EQ(slotdb_->AppendChunkList(9, 0, -2, {2}).Code(), 0);
  ASSERT_EQ(slotdb_->AppendChunkList(9, 0, 4, {4}).Code(), 0);
  ids.clear();
  ASSERT_EQ(slotdb_->ReadChunkList(9, 0, &ids, &max_seq).Code(), 0);
  EXPECT_EQ(ids, (std::vector<uint64_t>{4, 2}));  // a negative number sorts last
  EXPECT_EQ(max_seq, 4);
}

TEST_F(SlotDbTest, ChunkListsOfSeveralRegionsInOneWrite) {
  // One sequence number is used for all the regions in the map. Region 6 comes with no ids and
  // gets no key.
  ASSERT_EQ(slotdb_->AppendChunkList(1, {{7, {70}}, {5, {50, 51}}, {6, {}}}).Code(), 0);
  std::string v;
  EXPECT_EQ(RawGet(catalog::RegionChunkListKey(5, 0, 1), &v).Code(), 0);
  EXPECT_EQ(RawGet(catalog::RegionChunkListKey(7, 0, 1), &v).Code(), 0);
  EXPECT_EQ(RawGet(catalog::RegionChunkListKey(6, 0, 1), &v).Code(), -1);
  EXPECT_EQ(slotdb_->AppendChunkList(2, {}).Code(), 0);
  EXPECT_EQ(slotdb_->AppendChunkList(2, {{6, {}}}).Code(), 0);  // an empty batch
  std::vector<uint64_t> ids;
  int64_t max_seq = 0;
  ASSERT_EQ(slotdb_->ReadChunkList(5, 0, &ids, &max_seq).Code(), 0);
  EXPECT_EQ(ids, (std::vector<uint64_t>{50, 51}));
}

TEST_F(SlotDbTest, GcChunkLists) {
  auto list = [](std::vector<uint64_t> ids) {
    slotdbpb::ChunkList l;
    for (uint64_t id : ids) l.add_chunk_id(id);
    return l.SerializeAsString();
  };
  // Stored in the order 30, 10, 20. The second key part is an unsigned number in byte order, so
  // the read returns the lists sorted by it.
  for (uint64_t first : {30, 10, 20}) {
    ASSERT_EQ(RawPut(catalog::RegionGcChunkListKey(4, first), list({first, first + 1})).Code(), 0);
  }
  // The neighbouring region's list must not appear in the result for region 4.
  ASSERT_EQ(RawPut(catalog::RegionGcChunkListKey(5, 1), list({1})).Code(), 0);
  std::vector<uint64_t> ids;
  ASSERT_EQ(slotdb_->ReadGCChunkList(4, &ids).Code(), 0);
  EXPECT_EQ(ids, (std::vector<uint64_t>{10, 11, 20, 21, 30, 31}));

  ids = {1};
  // The last GC list is a single record that may well be missing; that is a success and adds
  // nothing.
  ASSERT_EQ(slotdb_->ReadLastGCChunkList(4, &ids).Code(), 0);
  EXPECT_EQ(ids, (std::vector<uint64_t>{1}));  // missing: untouched
  ASSERT_EQ(RawPut(catalog::RegionLastGcChunkListKey(4), list({8, 9})).Code(), 0);
  ASSERT_EQ(slotdb_->ReadLastGCChunkList(4, &ids).Code(), 0);
  // The ids are added behind the 1 that was there before.
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 8, 9}));
  ASSERT_EQ(RawPut(catalog::RegionLastGcChunkListKey(4), std::string("\x0a\xff", 2)).Code(), 0);
  EXPECT_EQ(slotdb_->ReadLastGCChunkList(4, &ids).Code(), -13004);
  // The failed parse adds nothing, so the vector still has the three ids from before.
  EXPECT_EQ(ids.size(), 3u);
}

// A damaged stored list fails the read (no crash, no partial list), and the
// neighbouring regions still read.
TEST_F(SlotDbTest, UnparsableChunkListFailsTheRead) {
  const std::string broken("\x0a\xff", 2);
  slotdbpb::ChunkList good;
  good.add_chunk_id(7);
  // This good list sorts before the broken one and is read first. Its id 7 must still not be
  // handed out, because a partial list would look like a complete one.
  ASSERT_EQ(RawPut(catalog::RegionChunkListKey(4, 0, 1), good.SerializeAsString()).Code(), 0);
  ASSERT_EQ(RawPut(catalog::RegionChunkListKey(4, 0, 2), broken).Code(), 0);
  ASSERT_EQ(RawPut(catalog::RegionGcChunkListKey(4, 1), good.SerializeAsString()).Code(), 0);
  ASSERT_EQ(RawPut(catalog::RegionGcChunkListKey(4, 2), broken).Code(), 0);
  ASSERT_EQ(slotdb_->AppendChunkList(5, 0, 1, {50}).Code(), 0);
  ASSERT_EQ(RawPut(catalog::RegionGcChunkListKey(5, 1), good.SerializeAsString()).Code(), 0);

  struct Case {
    const char* name;
    int64_t region;
    std::function<common::Error(int64_t, std::vector<uint64_t>*)> read;
    int code;
    std::vector<uint64_t> ids;
  };
  auto region_list = [&](int64_t region, std::vector<uint64_t>* ids) {
    // A failed read sets the highest number to 0 and does not leave this -1 standing.
    int64_t max_seq = -1;
    common::Error err = slotdb_->ReadChunkList(region, 0, ids, &max_seq);
    if (!err.ok()) {
      EXPECT_EQ(max_seq, 0);
    }
    return err;
  };
  auto gc_list = [&](int64_t region, std::vector<uint64_t>* ids) { return slotdb_->ReadGCChunkList(region, ids); };
  // Each read starts with 99 in the vector. A failure must leave just that, a success appends to
  // it.
  for (const Case& c : std::vector<Case>{{"region list", 4, region_list, -13004, {99}},
                                         {"gc list", 4, gc_list, -13004, {99}},
                                         {"other region list", 5, region_list, 0, {99, 50}},
                                         {"other gc list", 5, gc_list, 0, {99, 7}}}) {
    std::vector<uint64_t> ids{99};
    EXPECT_EQ(c.read(c.region, &ids).Code(), c.code) << c.name;
    EXPECT_EQ(ids, c.ids) << c.name;
  }
}

// ---------------------------------------------------------- versions

TEST_F(SlotDbTest, ListVersionOfOneLba) {
  // Five versions of LBA 7, of which two are listed: 0 is passed over, 2 is filtered, 3 is a
  // deletion marker. LBAs 6 and 8 border the scan on both sides.
  PutIndex(4, 7, 0, 10);
  PutIndex(4, 7, 1, 11);
  PutIndex(4, 7, 2, 12);
  PutIndex(4, 7, 3, 13, kv::db::kKeyTypeDeletion);
  PutIndex(4, 7, 4, 14);
  PutIndex(4, 8, 1, 21);
  PutIndex(4, 6, 5, 31);
  VersionFilter filter;
  filter.insert(2);
  std::vector<int64_t> versions;
  ASSERT_EQ(slotdb_->ListVersion(4, 7, filter, &versions).Code(), 0);
  EXPECT_EQ(versions, (std::vector<int64_t>{1, 4}));

  // The last LBA of a region is bounded by the next region.
  const uint32_t last = std::numeric_limits<uint32_t>::max();
  // For this LBA, lba + 1 would wrap to 0 in 32 bits, so the scan's end cannot be built from the
  // next LBA.
  PutIndex(4, last, 1, 41);
  PutIndex(4, last, 6, 46);
  PutIndex(5, 0, 1, 51);
  EXPECT_EQ(Versions(4, last), (std::vector<int64_t>{1, 6}));

  ASSERT_EQ(RawPut(catalog::RegionDataIndexVersionKey(4, 9, 1, kv::db::kKeyTypeValue), "").Code(), 0);
  versions.clear();
  // An empty value fails the listing instead of being skipped, so a version cannot drop out of the
  // result unnoticed.
  EXPECT_EQ(slotdb_->ListVersion(4, 9, filter, &versions).Code(), -13116);
}

// Recovery to 5 looks for the newest version at or below 5, here 3. The newest block of LBA 7,
// chunk 78 at version 8, moves under 3, and the entries at 6 and 8 go. LBA 9 has nothing above 5
// and stays as it is.
TEST_F(SlotDbTest, RecoveryRewritesNewerBlocksUnderTheValidVersion) {
  PutIndex(4, 7, 3, 73);
  PutIndex(4, 7, 6, 76);
  PutIndex(4, 7, 8, 78);
  PutIndex(4, 9, 2, 92);
  PutIndex(5, 7, 9, 579);  // another region
  int64_t count = 0;
  int64_t valid = 0;
  ASSERT_EQ(slotdb_->RecoveryVersion(4, 5, &count, &valid).Code(), 0);
  // Counts the rewritten LBAs, not the removed entries: two versions of LBA 7 went, and the count
  // is 1.
  EXPECT_EQ(count, 1);
  EXPECT_EQ(valid, 3);
  EXPECT_EQ(Versions(4, 7), (std::vector<int64_t>{3}));
  EXPECT_EQ(IndexChunk(4, 7, 3), 78u);  // the newest block, under the valid version
  EXPECT_EQ(Versions(4, 9), (std::vector<int64_t>{2}));
  EXPECT_EQ(IndexChunk(4, 9, 2), 92u);
  EXPECT_EQ(Versions(5, 7), (std::vector<int64_t>{9}));
  int64_t version = 0;
  ASSERT_EQ(slotdb_->ReadRegionVersion(4, &version).Code(), 0);
  // The record gets the version that was asked for, 5, and not the valid version 3 under which the
  // block is stored.
  EXPECT_EQ(version, 5);

  // Nothing newer: only the version record.
  count = 0;
  // The version record goes down from 5 to 4 here. Recovery sets it outright, while the flush of
  // an older layer cannot lower it.
  ASSERT_EQ(slotdb_->RecoveryVersion(4, 4, &count, &valid).Code(), 0);
  EXPECT_EQ(count, 0);
  ASSERT_EQ(slotdb_->ReadRegionVersion(4, &version).Code(), 0);
  EXPECT_EQ(version, 4);
}

TEST_F(SlotDbTest, RecoveryWithNothingToRecoverToWritesNothing) {
  PutIndex(4, 7, 6, 76);
  PutIndex(4, 7, 8, 78);
  int64_t count = 0;
  int64_t valid = 0;
  // The entries are all above 5, so there is no version to put the newest block under. Going ahead
  // would mean losing the region's data, hence the refusal.
  EXPECT_EQ(slotdb_->RecoveryVersion(4, 5, &count, &valid).Code(), -22);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(Versions(4, 7), (std::vector<int64_t>{6, 8}));
  EXPECT_EQ(IndexChunk(4, 7, 0), 0u);
  std::string v;
  EXPECT_EQ(RawGet(catalog::RegionVersionKey(4), &v).Code(), -1);
  EXPECT_EQ(slotdb_->RecoveryVersion(0, 5, &count, &valid).Code(), -22);
}

// A region without entries (a fresh one) has nothing to lose: a recovery to
// any version is a success that rewrites nothing and stores the version.
TEST_F(SlotDbTest, RecoveryOfARegionWithoutEntriesSucceeds) {
  PutIndex(5, 7, 1, 571);  // the next region only
  // The second pass finds the region still without entries, now with version 1 on record, and must
  // raise that record to 5.
  for (const int64_t version : {1, 5}) {
    int64_t count = 0;
    int64_t valid = 0;
    ASSERT_EQ(slotdb_->RecoveryVersion(4, version, &count, &valid).Code(), 0) << version;
    EXPECT_EQ(count, 0);
    EXPECT_EQ(valid, 0);
    int64_t stored = 0;
    ASSERT_EQ(slotdb_->ReadRegionVersion(4, &stored).Code(), 0);
    EXPECT_EQ(stored, version);
  }
  EXPECT_EQ(Versions(4, 7), (std::vector<int64_t>{}));
  EXPECT_EQ(Versions(5, 7), (std::vector<int64_t>{1}));
}

// Versions 3 and 5 are both at or below 6, so the newest of them, 5, takes the newest block, chunk
// 79. The older version 3 is left alone.
TEST_F(SlotDbTest, RecoveryKeepsDeletionMarksAndTheNextRegion) {
  PutIndex(4, 7, 3, 73);
  PutIndex(4, 7, 5, 75);
  PutIndex(4, 7, 8, 78);
  PutIndex(4, 7, 9, 79);
  PutIndex(4, 8, 7, 87, kv::db::kKeyTypeDeletion);
  PutIndex(5, 0, 9, 509);
  int64_t count = 0;
  int64_t valid = 0;
  ASSERT_EQ(slotdb_->RecoveryVersion(4, 6, &count, &valid).Code(), 0);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(valid, 5);
  EXPECT_EQ(Versions(4, 7), (std::vector<int64_t>{3, 5}));
  // Chunk 75 was here before. The block under the valid version is replaced, not added beside it.
  EXPECT_EQ(IndexChunk(4, 7, 5), 79u);
  std::string v;
  EXPECT_EQ(RawGet(catalog::RegionDataIndexVersionKey(4, 8, 7, kv::db::kKeyTypeDeletion), &v).Code(), 0)
      << "a marker is neither removed nor kept";
  // Version 9 in region 5 is above 6 as well, but belongs to another region.
  EXPECT_EQ(Versions(5, 0), (std::vector<int64_t>{9}));
}

// LBA 7 could be recovered in each row, and it sorts before the broken entry at LBA 9. It must
// stay as it was all the same, because a recovery takes effect for the whole region or not at all.
TEST_F(SlotDbTest, RecoveryOverUnreadableValuesWritesNothing) {
  struct Case {
    const char* what;
    int64_t version;  // of the broken entry; the recovery version is 5
    std::string value;
  };
  const std::vector<Case> cases = {
      {"empty value at or below the version", 2, ""},
      {"unparsable value above it", 8, "\xff\xff\xff"},
  };
  int64_t region = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++region;
    PutIndex(region, 7, 3, 73);
    PutIndex(region, 7, 6, 76);
    ASSERT_EQ(RawPut(catalog::RegionDataIndexVersionKey(region, 9, c.version, kv::db::kKeyTypeValue), c.value).Code(),
              0);
    int64_t count = 0;
    int64_t valid = 0;
    // An unreadable value stops the recovery on either side of the version, even at or below it,
    // where nothing would be rewritten.
    EXPECT_EQ(slotdb_->RecoveryVersion(region, 5, &count, &valid).Code(), -13116);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(Versions(region, 7), (std::vector<int64_t>{3, 6}));
    std::string v;
    EXPECT_EQ(RawGet(catalog::RegionVersionKey(region), &v).Code(), -1);
  }
}

// Here the failure comes from the write itself. After reopening, the moved block, the removals and
// the version record must all be missing.
TEST_F(SlotDbTest, FailedRecoveryWriteChangesNothing) {
  PutIndex(4, 7, 3, 73);
  PutIndex(4, 7, 6, 76);
  env_->fault().FailAppendsAfter(0);
  int64_t count = 0;
  int64_t valid = 0;
  EXPECT_NE(slotdb_->RecoveryVersion(4, 5, &count, &valid).Code(), 0);
  // Reopening reads the state from the files, so the checks below see what reached the disk and
  // not what the failed write left in memory.
  HealAndReopen();
  EXPECT_EQ(Versions(4, 7), (std::vector<int64_t>{3, 6}));
  EXPECT_EQ(IndexChunk(4, 7, 3), 73u);
  std::string v;
  EXPECT_EQ(RawGet(catalog::RegionVersionKey(4), &v).Code(), -1);
}

// ----------------------------------------------------- GC check records

GcCheckContext Context(int64_t region, int64_t version, std::vector<int32_t>* codes) {
  // Builds a check whose chunk ids derive from the region: region 5 gives 50 and 51. The callback
  // keeps a plain pointer to the codes, so the vector has to outlive each posted flush.
  GcCheckContext ctx;
  ctx.slot = 3;
  ctx.region_sn = region;
  ctx.version = version;
  ctx.chunk_ids = {static_cast<uint64_t>(region * 10), static_cast<uint64_t>(region * 10 + 1)};
  ctx.job_level = 2;
  ctx.callback = [codes](int32_t code) { codes->push_back(code); };
  return ctx;
}

TEST_F(SlotDbTest, GcCheckRecordsAreConfirmedAfterTheFlush) {
  std::vector<int32_t> codes;
  // Two checks go into one call. The RunAll result of 1 below shows that they share a single
  // flush.
  ASSERT_EQ(slotdb_->WriteGCCheckInfoAndFlush({Context(4, 6, &codes), Context(5, 7, &codes)}).Code(), 0);
  std::string v;
  ASSERT_EQ(RawGet(catalog::RegionGcCheckKey(5, 7), &v).Code(), 0);
  slotdbpb::GcCheckInfo info;
  ASSERT_TRUE(info.ParseFromString(v));
  EXPECT_EQ(info.gc_level(), 2);
  EXPECT_EQ(info.slot_sn(), 3);
  EXPECT_EQ(info.region_sn(), 5);
  EXPECT_EQ(info.version(), 7);
  EXPECT_EQ(std::vector<uint64_t>(info.current_chunk_id().begin(), info.current_chunk_id().end()),
            (std::vector<uint64_t>{50, 51}));
  ASSERT_EQ(RawGet(catalog::RegionGcCheckKey(4, 6), &v).Code(), 0);

  EXPECT_TRUE(codes.empty());  // not durable yet
  // The records can already be read but sit in the memtable, which is why the callbacks have not
  // been called.
  EXPECT_NE(MemtableEntries(), 0u);
  ASSERT_EQ(env_->slot_flush.RunAll(), 1);
  EXPECT_EQ(MemtableEntries(), 0u);
  EXPECT_EQ(codes, (std::vector<int32_t>{0, 0}));
}

// A reopened region starts at its version record: a GC raise (stored with
// the job's check record) or a rollback's must survive every later flush
// of an older layer, and no layer's flush may take it back.
TEST_F(SlotDbTest, VersionRecordOnlyGoesUp) {
  constexpr int64_t kRegion = 4;
  auto stored = [&] {
    int64_t v = -1;
    EXPECT_EQ(slotdb_->ReadRegionVersion(kRegion, &v).Code(), 0);
    return v;
  };
  // Writes one block at the given version together with the region version, as a layer would.
  auto flush_layer = [&](int64_t version) {
    return slotdb_->WriteDataIndex(kRegion, {{{1, version}, ChunkBlock(9, 1)}}, version, 9, version);
  };
  std::vector<int32_t> codes;
  // Raises the record through a GC check and runs the posted flush at once, so each step below is
  // complete when it returns.
  auto gc_raise = [&](int64_t region_version) {
    GcCheckContext ctx = Context(kRegion, region_version - 1, &codes);
    ctx.region_version = region_version;
    common::Error err = slotdb_->WriteGCCheckInfoAndFlush({ctx});
    EXPECT_EQ(env_->slot_flush.RunAll(), 1);
    // The raise is in the flushed files before its job hears of it.
    EXPECT_EQ(MemtableEntries(), 0u);
    return err;
  };
  struct Step {
    const char* what;
    std::function<common::Error()> write;
    int64_t want;
  };
  // The steps build on each other, so their order matters. The record goes 3, 6, stays 6 on layer
  // 4, goes to 8, stays 8 on a raise to 7, goes to 20 and stays there. A raise of 0 means that the
  // check carries no region version.
  const std::vector<Step> steps = {
      {"first layer", [&] { return flush_layer(3); }, 3},
      {"GC raise", [&] { return gc_raise(6); }, 6},
      {"older layer after the raise", [&] { return flush_layer(4); }, 6},
      {"newer layer", [&] { return flush_layer(8); }, 8},
      {"GC raise below the record", [&] { return gc_raise(7); }, 8},
      {"rollback raise", [&] { return slotdb_->WriteRegionVersion(kRegion, 20); }, 20},
      {"layer written before the rollback", [&] { return flush_layer(9); }, 20},
      {"GC raise without a version", [&] { return gc_raise(0); }, 20},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    ASSERT_EQ(s.write().Code(), 0);
    EXPECT_EQ(stored(), s.want);
  }
  // One success per GC raise, including the two that did not move the record: the callback answers
  // for the flush, not for a change.
  EXPECT_EQ(codes, (std::vector<int32_t>{0, 0, 0}));
}

TEST_F(SlotDbTest, GcCheckRecordsWithABadRegionWriteNothing) {
  std::vector<int32_t> codes;
  // The error return is the sole answer here. No callback is called, so a caller must not wait for
  // one after a failed call.
  EXPECT_EQ(slotdb_->WriteGCCheckInfoAndFlush({Context(4, 6, &codes), Context(0, 7, &codes)}).Code(), -22);
  std::string v;
  EXPECT_EQ(RawGet(catalog::RegionGcCheckKey(4, 6), &v).Code(), -1);
  EXPECT_EQ(env_->slot_flush.size(), 0u);
  EXPECT_TRUE(codes.empty());
}

// The flush task still runs after Close, but cannot put the records into files. The callbacks stay
// silent, since a 0 would promise something that did not happen.
TEST_F(SlotDbTest, GcCheckCallbacksWaitForASuccessfulFlush) {
  std::vector<int32_t> codes;
  ASSERT_EQ(slotdb_->WriteGCCheckInfoAndFlush({Context(4, 6, &codes)}).Code(), 0);
  slotdb_->Close();  // the flush can no longer succeed
  ASSERT_EQ(env_->slot_flush.RunAll(), 1);
  EXPECT_TRUE(codes.empty());
}

TEST_F(SlotDbTest, GcCheckCallbacksLearnWhenTheSlotIsGone) {
  std::vector<int32_t> codes;
  ASSERT_EQ(slotdb_->WriteGCCheckInfoAndFlush({Context(4, 6, &codes)}).Code(), 0);
  slotdb_->Close();
  // Drops the test's reference while the flush is still queued. The task does not keep the
  // database alive; it finds it gone and tells its callbacks so with -13122.
  slotdb_.reset();
  ASSERT_EQ(env_->slot_flush.RunAll(), 1);
  EXPECT_EQ(codes, (std::vector<int32_t>{-13122}));
}

TEST_F(SlotDbTest, GcCheckCallbacksLearnWhenNoFlushCanBeScheduled) {
  std::vector<int32_t> codes;
  // The records are written but no flush can be posted. The call still returns 0, and the failure
  // reaches each check through its callback with -13123.
  env_->slot_flush.refuse = true;
  EXPECT_EQ(slotdb_->WriteGCCheckInfoAndFlush({Context(4, 6, &codes), Context(5, 6, &codes)}).Code(), 0);
  EXPECT_EQ(codes, (std::vector<int32_t>{-13123, -13123}));
}

// -------------------------------------------------------------- life

TEST_F(SlotDbTest, EmigrationKeepsReadsAndStopsWrites) {
  ASSERT_EQ(slotdb_->WriteRegionVersion(4, 8).Code(), 0);
  EXPECT_EQ(slotdb_->index_sn(), kSlot);
  // The order matters: writes stop first, then the handle is switched. A write let in between
  // would go to the old handle and be missing from the read-only one.
  ASSERT_EQ(slotdb_->MakeUnwritable().Code(), 0);
  EXPECT_EQ(slotdb_->GetState(), kDBStateFlushedNotWritable);
  EXPECT_EQ(slotdb_->WriteRegionVersion(4, 9).Code(), -13123);
  auto ro = OpenHandle(true);
  std::shared_ptr<MetaIndexDB> previous;
  ASSERT_EQ(slotdb_->SwitchToReadOnly(ro, &previous).Code(), 0);
  // The old handle is given back to the caller, who decides when to let go of it.
  EXPECT_EQ(previous, handle_);
  std::string prop;
  EXPECT_TRUE(slotdb_->GetProperty("rocksdb.estimate-num-keys", &prop));
  int64_t version = 0;
  ASSERT_EQ(slotdb_->ReadRegionVersion(4, &version).Code(), 0);
  EXPECT_EQ(version, 8);
  // After the switch, reads keep working on the read-only handle while a flush is refused with the
  // same code as a write.
  EXPECT_EQ(slotdb_->Flush().Code(), -13123);
  ASSERT_EQ(slotdb_->Close().Code(), 0);
  // Close takes away the index number and the properties, which still worked in the read-only
  // state.
  EXPECT_EQ(slotdb_->index_sn(), -1);
  EXPECT_FALSE(slotdb_->GetProperty("rocksdb.estimate-num-keys", &prop));
}

// ------------------------------------------------------- key space
// The stored key layouts of a slot database, byte for byte, and the order
// and bounds the scans rely on.

class SlotKeySpaceTest : public test::SlotDbTest {};

TEST_F(SlotKeySpaceTest, EveryKeyByteForByte) {
  struct Case {
    const char* what;
    std::string key;
    const char* hex;
  };
  // The keys are a prefix byte followed by big-endian numbers, so that comparing bytes compares
  // the numbers. The 'D' key holds region 5 in eight bytes, LBA 7 in four, version 3 in eight and
  // the key type in one. A changed layout would leave existing databases unreadable.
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
  // One prefix byte, eight for the region and four for the kind. The sequence number that follows
  // is what a scan over this prefix walks through.
  EXPECT_EQ(catalog::RegionChunkListPrefix(5, 1).size(), 13u);
  EXPECT_GT(catalog::RegionMetaKey(-1), catalog::RegionMetaKey(INT64_MAX));
}

TEST_F(SlotKeySpaceTest, NegativeIndexVersionStops) {
  // The process runs database threads: the child must not just fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in a child process, which must die. Stored in two's complement, a negative
  // version would sort behind the positive ones and break the order the scans rely on.
  EXPECT_DEATH(catalog::RegionDataIndexVersionKey(5, 7, -1, kv::db::kKeyTypeValue), "");
}

TEST_F(SlotKeySpaceTest, RegionScanIsInNumericOrder) {
  // Chosen to expose a wrong byte order: with the low byte first, 256 would start with 00 and sort
  // before 1.
  for (int64_t region : {256, 1, 255}) {
    slotdbpb::RegionMeta meta;
    meta.set_region_sn(region);
    ASSERT_EQ(slotdb_->WriteRegionMeta(meta).Code(), 0);
  }
  // Neighbouring prefixes stay out of the scan.
  ASSERT_EQ(RawPut(catalog::RegionVersionKey(2), "").Code(), 0);
  // '?' is the byte right before '@', and the version key above starts with 'A', the byte right
  // after it. Both edges of the scanned prefix thus have a neighbour.
  ASSERT_EQ(RawPut("?", "x").Code(), 0);
  std::vector<int64_t> regions;
  ASSERT_EQ(slotdb_->ListRegion(&regions).Code(), 0);
  EXPECT_EQ(regions, (std::vector<int64_t>{1, 255, 256}));
}

TEST_F(SlotKeySpaceTest, RegionRangeDeletionKeepsNeighbours) {
  for (int64_t region : {4, 5, 6}) {
    for (int32_t kind : {0, 1}) {
      for (int64_t seq : {1, 2}) {
        ASSERT_EQ(slotdb_->AppendChunkList(region, kind, seq, {static_cast<uint64_t>(region * 100 + seq)}).Code(), 0);
      }
    }
  }
  // Deletes from region 5's prefix up to region 6's, with the end excluded. That covers both kinds
  // and all sequence numbers of region 5 without naming them.
  rocksdb::WriteBatch batch;
  ASSERT_TRUE(batch
                  .DeleteRange(catalog::RegionKey(catalog::kRegionChunkListPrefix, 5),
                               catalog::RegionKey(catalog::kRegionChunkListPrefix, 6))
                  .ok());
  // Goes straight to the underlying instance, since the batch is made by hand here.
  ASSERT_EQ(slotdb_->db_instance()->Write(kv::db::kDefaultWriteOptions, &batch).Code(), 0);
  for (int64_t region : {4, 5, 6}) {
    for (int32_t kind : {0, 1}) {
      std::vector<uint64_t> ids;
      int64_t max_seq = -1;
      ASSERT_EQ(slotdb_->ReadChunkList(region, kind, &ids, &max_seq).Code(), 0);
      // The emptied region reads like one that never had a list, while regions 4 and 6 on both
      // sides keep their two lists per kind.
      if (region == 5) {
        EXPECT_TRUE(ids.empty());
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
  // The marks carry an empty value; the version is read from the key.
  for (int64_t v : {3, 4, 5, 9}) ASSERT_EQ(RawPut(catalog::RegionGcVersionKey(5, v), "").Code(), 0);
  // Version 4 lies within the deleted range by number, but in another region, so it has to
  // survive.
  ASSERT_EQ(RawPut(catalog::RegionGcVersionKey(6, 4), "").Code(), 0);
  std::vector<int64_t> versions;
  ASSERT_EQ(slotdb_->ListRegionGcVersion(5, &versions).Code(), 0);
  EXPECT_EQ(versions, (std::vector<int64_t>{3, 4, 5, 9}));
  // Removes 3 and 4 and keeps 5, the excluded end. A caller that wants the mark of 5 gone as well
  // has to pass 6.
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
