/*
 * Checks the region backend against a real slot database from the fixture, with either a recording
 * cache or the real cache types behind it. Most checks compare texts: ReadAll and the Str helpers
 * turn stored or cached state into strings, so two regions or two moments can be compared whole.
 * Work that the slot database hands to executors waits in the fixture's queues until a test runs
 * them, which lets a test look at the state before and after. Tests that choose a cache type set
 * the factory first and call InitCache after it.
 */
#include "kv/quarnode/slot/region_db.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kv/communal/db/slot_catalog.h"
#include "kv/quarnode/cache/index_cache.h"
#include "kv/quarnode/region/region_index_put_entry.h"
#include "kv/quarnode/testing/slot_db_fixture.h"
#include "kv/quarnode/testing/small_full_cache.h"

namespace zelbo::tolm::kv::qn {
namespace {

// A block in its chunk form, the location being the chunk's id and an LBA inside that chunk.
slotdbpb::RegionBlock Chunk(uint64_t id, uint32_t lba) {
  slotdbpb::RegionBlock b;
  b.mutable_chunk()->set_chunk_id(id);
  b.mutable_chunk()->set_chunk_lba(lba);
  return b;
}

// Each entry ends in a space, so the texts of single entries can be joined into the text of a
// larger result.
std::string Str(const object::VersionBlocks& blocks) {
  std::string s;
  for (const auto& [lba, vb] : blocks) s += fmt::format("{}@{}:{} ", lba, vb.first, vb.second.ShortDebugString());
  return s;
}

std::string Str(const object::DataLocation& l) {
  return fmt::format("{}@{}:{}", l.lba, l.version, l.block.ShortDebugString());
}

// Everything the backend reads of its region, in one text.
std::string ReadAll(RegionDB& db) {
  // Failed reads do not fail the test here: the code goes into the text, so a missing record
  // compares like any other state.
  std::string s;
  // The read runs before its output is shown.
  auto add = [&s](const char* what, const common::Error& e, const auto& show) {
    s += fmt::format("{}={} {}\n", what, e.Code(), show());
  };
  slotdbpb::RegionMeta meta;
  add("meta", db.ReadRegionMeta(&meta), [&] { return meta.ShortDebugString(); });
  int64_t version = 0;
  add("version", db.ReadRegionVersion(&version), [&] { return std::to_string(version); });
  slotdbpb::CheckPoint cp;
  add("checkpoint", db.ReadCheckPoint(&cp), [&] { return cp.ShortDebugString(); });
  std::vector<uint64_t> chunks;
  int64_t seq = 0;
  add("chunks", db.ReadChunkList(&chunks, &seq), [&] { return fmt::format("{} seq {}", fmt::join(chunks, ","), seq); });
  qnslotdbpb::VersionCapacity capacity;
  add("capacity", db.ReadVersionCapacity(&capacity), [&] { return capacity.ShortDebugString(); });
  std::set<uint32_t> base;
  add("base", db.ReadBaseLbas(&base), [&] { return fmt::format("{}", fmt::join(base, ",")); });
  qnslotdbpb::RollbackInfo rollback;
  add("rollback", db.ReadRollbackInfo(&rollback), [&] { return rollback.ShortDebugString(); });
  // A filter left as constructed. The version bound of 100 lies above the versions written before
  // ReadAll runs, the highest being 9, and LBAs 0 to 15 cover the blocks written, so the whole
  // region is in view.
  const VersionFilter none;
  object::VersionBlocks blocks;
  add("blocks", db.ReadBlockIndex(0, 100, 16, none, &blocks), [&] { return Str(blocks); });
  object::VersionBlocks limited;
  add("limit", db.ReadBlockIndexLimit(0, 100, 10, none, &limited), [&] { return Str(limited); });
  std::vector<int64_t> versions;
  // LBA 1 is the one that gets more than one version, both in the steps and in MixedLayer.
  add("versions", db.ListVersion(1, none, &versions), [&] { return fmt::format("{}", fmt::join(versions, ",")); });
  std::map<int64_t, std::set<uint32_t>> lbas;
  add("count", db.CountLBAs(100, &lbas), [&] { return fmt::format("{}", lbas); });
  int64_t total = 0;
  add("total", db.ComputerTotalLba(&total), [&] { return std::to_string(total); });
  int64_t range = 0;
  add("range", db.ComputerVersionRangeValidLba(1, 100, &range), [&] { return std::to_string(range); });
  int64_t cap = 0;
  add("extent", db.ComputerVersionCapacity({100}, &cap), [&] { return std::to_string(cap); });
  object::DataLocation min, max;
  add("min", db.QueryMinLocation(100, &min), [&] { return Str(min); });
  add("max", db.QueryMaxLocation(100, &max), [&] { return Str(max); });
  // The steps put LBAs 1 and 3 into chunk 11 and later move them to chunks 12 and 13, so the
  // number found for this chunk shows the moves.
  object::Locations by_chunk;
  add("by chunk", db.QueryIndexByChunk(11, &by_chunk), [&] { return std::to_string(by_chunk.size()); });
  std::set<uint32_t> diff;
  add("diff", db.DiffRegionVersion(0, 100, 0, 16, &diff), [&] { return fmt::format("{}", fmt::join(diff, ",")); });
  return s;
}

// Two neighbouring regions, so that an operation under the wrong sn would show in the other's
// records.
class RegionDbTest : public test::SlotDbTest {
 protected:
  static constexpr int64_t kRegion = 7;
  static constexpr int64_t kOther = 8;
};

// Two backends over one database: what one writes, only it reads back.
TEST_F(RegionDbTest, EveryOperationCarriesItsRegion) {
  RegionDB db(kRegion, slotdb_);
  RegionDB other(kOther, slotdb_);
  EXPECT_EQ(kRegion, db.RegionSn());
  // Gives the other region a record of its own: its text then also shows a loss, not just an
  // addition.
  ASSERT_EQ(0, slotdb_->AppendChunkList(kOther, 0, 1, {99}).Code());
  const std::string other_before = ReadAll(other);

  slotdbpb::CheckPoint cp;
  cp.set_chunk_id(9);
  cp.set_lsn(4);
  qnslotdbpb::VersionCapacity capacity;
  capacity.set_version(3);
  capacity.set_capacity(4096);
  qnslotdbpb::RollbackInfo rollback;
  rollback.set_region_sn(kRegion);
  rollback.set_new_version(6);
  // One block, LBA 3 at version 5 in chunk 11; the relocation step below names exactly this block
  // as its old one.
  auto layer = std::make_shared<region::BlockIndexPoint>();
  layer->blocks[{3, 5}] = region::LayerBlock(Chunk(11, 30));
  layer->max_version = 5;
  struct Step {
    const char* what;
    std::function<common::Error()> write;
  };
  // The order matters. Each step has to change what ReadAll shows, so later ones build on records
  // of earlier ones: the entry update and the relocation need stored entries, and the deletion
  // needs the metadata.
  const Step steps[] = {
      {"meta",
       [&] {
         slotdbpb::RegionMeta meta;
         meta.set_region_sn(kRegion);
         meta.set_region_size(1 << 20);
         return db.WriteRegionMeta(meta);
       }},
      {"version", [&] { return db.WriteRegionVersion(4); }},
      {"checkpoint", [&] { return db.WriteCheckPoint(cp); }},
      {"check info",
       [&] {
         // The LSN goes from 4 to 8, otherwise the checkpoint would read the same as after the
         // step before.
         cp.set_lsn(8);
         return db.WriteCheckInfo(cp, 6);
       }},
      {"log chunk list", [&] { return slotdb_->AppendChunkList(kRegion, 0, 1, {21}); }},
      {"capacity", [&] { return db.WriteVersionCapacity(capacity); }},
      {"base",
       [&] {
         return db.WriteBaseLbas({2, 3});
       }},
      {"rollback", [&] { return db.WriteRollbackInfo(rollback); }},
      {"version blocks",
       [&] {
         return db.WriteRegionVersionBlocks(2, {{1, {2, Chunk(11, 10)}}});
       }},
      {"layer", [&] { return db.WriteBlockIndex(layer, region::ToPointBlocks(layer->blocks)); }},
      {"update entry", [&] { return db.UpdateDataIndex(1, 2, 12, 20); }},
      {"relocation",
       [&] {
         // New block first, then the old one: LBA 3 at version 5 goes from chunk 11, LBA 30, to
         // chunk 13, LBA 40.
         return db.ModifyDataIndex({{3, 5, Chunk(13, 40), Chunk(11, 30)}});
       }},
      {"rollback data",
       [&] {
         return db.WriteRegionRollbackVersionData(9, {{4, {9, Chunk(14, 1)}}});
       }},
      {"newer version blocks",
       [&] {
         // LBA 1 now has versions 2 and 3, which gives the compaction of 1 to 3 something to
         // merge.
         return db.WriteRegionVersionBlocks(3, {{1, {3, Chunk(15, 1)}}});
       }},
      {"compaction",
       [&] {
         int32_t count = 0;
         return db.RegionCompactVersion(1, 3, &count);
       }},
      {"recovery",
       [&] {
         // The rollback data left LBA 4 at version 9, above the 5 given here, so there is a newer
         // entry for the recovery to deal with.
         int64_t lbas = 0, valid = 0;
         return db.RecoveryVersion(5, &lbas, &valid);
       }},
      {"deleted", [&] { return db.MarkDeleted(); }},
  };
  std::string before = ReadAll(db);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    ASSERT_EQ(0, s.write().Code());
    const std::string after = ReadAll(db);
    // Without this a step that wrote nothing, or wrote to a region that neither text shows, would
    // pass.
    EXPECT_NE(before, after);
    before = after;
    // Compared after each step and not once at the end, so the trace names the step that touched
    // the other region.
    EXPECT_EQ(other_before, ReadAll(other));
  }
}

// A GC check record says its chunks' entries are durable: it is written only
// after the layer's entries were.
TEST_F(RegionDbTest, LayerWriteStoresGcRecordsOnlyAfterItsEntries) {
  // Inputs first, then what must be stored. The two stored flags are separate because GC records
  // may be stored when there are no entries.
  struct Case {
    const char* what;
    bool entries;
    bool bad_entry;  // a block without a case: the index write fails
    bool gc;
    int code;
    bool stored_version;
    bool stored_gc;
  };
  const Case cases[] = {
      {"empty layer", false, false, false, 0, false, false},
      {"GC records only", false, false, true, 0, false, true},
      {"entries and GC records", true, false, true, 0, true, true},
      {"failed index write", true, true, true, -22, false, false},
  };
  // Raised before each use: the four cases in two forms take regions 11 to 18, so no record of an
  // earlier case can satisfy a later one.
  int64_t region = 10;
  for (const bool by_layer : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (by_layer ? ", layer form" : ", message form"));
      ++region;
      RegionDB db(region, slotdb_);
      auto layer = std::make_shared<region::BlockIndexPoint>();
      layer->max_version = 6;
      // In the failing case this good entry comes first in key order, so the test also covers a
      // write that fails after an entry was accepted.
      if (c.entries) layer->blocks[{1, 6}] = region::LayerBlock(Chunk(11, 1));
      if (c.bad_entry) layer->blocks[{2, 6}] = region::LayerBlock();
      std::vector<int32_t> notified;
      if (c.gc) {
        GcCheckContext gc;
        gc.slot = kSlot;
        gc.region_sn = region;
        gc.version = 6;
        gc.chunk_ids = {11};
        // Refers to a local of this round, so the flush queue has to be run before the round ends.
        gc.callback = [&notified](int32_t code) { notified.push_back(code); };
        layer->gc_check_contexts.push_back(gc);
      }
      EXPECT_EQ(c.code,
                (by_layer ? db.WriteLayerIndex(layer) : db.WriteBlockIndex(layer, region::ToPointBlocks(layer->blocks)))
                    .Code());
      int64_t version = 0;
      ASSERT_EQ(0, db.ReadRegionVersion(&version).Code());
      // The index write stores max_version as the region's version along with the entries. Without
      // entries it stays 0 although max_version is 6, and the failed write leaves 0 as well.
      EXPECT_EQ(c.stored_version ? 6 : 0, version);
      std::string value;
      // Looked up by raw key, at the version in the GC context; -1 is the answer for a key that is
      // not there.
      EXPECT_EQ(c.stored_gc ? 0 : -1, RawGet(communal::db::RegionGcCheckKey(region, 6), &value).Code());
      // Storing the record queues one flush; a layer without GC contexts, or one whose index write
      // failed, queues none.
      EXPECT_EQ(c.stored_gc ? 1u : 0u, env_->slot_flush.size());
      env_->slot_flush.RunAll();
      // Exactly one call with 0 where the record was stored. After the failed write the callback
      // stays silent, as the caller already has the error.
      EXPECT_EQ(c.stored_gc ? std::vector<int32_t>{0} : std::vector<int32_t>{}, notified);
    }
  }
}

// A layer of every block form, an LBA of it twice.
std::shared_ptr<region::BlockIndexPoint> MixedLayer(int64_t version) {
  // LBA 1 gets two versions, LBAs 2 to 5 one each: a chunk block with extra fields, a blank, a
  // repeated sequence and a large chunk LBA. LBA 6 is left out, so a test can check that an entry
  // outside the layer survives.
  auto layer = std::make_shared<region::BlockIndexPoint>();
  layer->max_version = version;
  slotdbpb::RegionBlock moved = Chunk(12, 7);
  // The checksum and the source go beyond what Chunk() fills in; a compact block form that kept
  // just id and LBA would lose them.
  moved.mutable_chunk()->set_crc32(0xDEADBEEF);
  moved.mutable_chunk()->set_source(slotdbpb::RegionBlock::Chunk::GC);
  slotdbpb::RegionBlock blank;
  blank.mutable_blank()->set_byte(0xAB);
  slotdbpb::RegionBlock repeated;
  repeated.mutable_repeated()->set_sequence("ab");
  // Built straight from id and LBA, while the blocks below are converted from messages, so both
  // ways of making a layer block are covered.
  layer->blocks[{1, version - 1}] = region::LayerBlock::Chunk(11, 1);
  layer->blocks[{1, version}] = region::LayerBlock::Chunk(11, 2);
  layer->blocks[{2, version}] = region::LayerBlock(moved);
  layer->blocks[{3, version}] = region::LayerBlock(blank);
  layer->blocks[{4, version}] = region::LayerBlock(repeated);
  // 0x10000 is 65536, the first chunk LBA that needs more than 16 bits, so a narrowed field would
  // read back as 0.
  layer->blocks[{5, version}] = region::LayerBlock(Chunk(11, 0x10000));
  return layer;
}

// The layer form of the index write stores the records the message form
// does, key and value byte for byte.
TEST_F(RegionDbTest, LayerWriteStoresTheMessagesRecords) {
  const auto layer = MixedLayer(6);
  RegionDB by_layer(kRegion, slotdb_);
  ASSERT_EQ(0, by_layer.WriteLayerIndex(layer).Code());
  // Compares with the messages themselves rather than with a second write, so both write forms
  // being wrong in the same way would still be noticed.
  for (const auto& [key, block] : region::ToPointBlocks(layer->blocks)) {
    SCOPED_TRACE(block.ShortDebugString());
    std::string value;
    ASSERT_EQ(0, RawGet(communal::db::RegionDataIndexVersionKey(kRegion, key.first, key.second, kv::db::kKeyTypeValue),
                        &value)
                     .Code());
    EXPECT_EQ(block.SerializeAsString(), value);
  }
  RegionDB by_messages(kOther, slotdb_);
  ASSERT_EQ(0, by_messages.WriteBlockIndex(layer, region::ToPointBlocks(layer->blocks)).Code());
  // The two regions can have equal texts because neither has metadata or rollback records, which
  // would name the region.
  EXPECT_EQ(ReadAll(by_messages), ReadAll(by_layer));
}

// A written layer leaves every cache type as its messages do: the types
// with a full cache store the entries' form, the others (and a released
// full cache) get the messages.
TEST_F(RegionDbTest, WrittenLayerLeavesTheCacheAsItsMessagesDo) {
  test::LoadSmallFullCache();
  // Each case is a factory and whether the cache is released before the updates.
  const struct {
    const char* type;
    indexcache::IndexCache::Factory factory;
    bool released;
  } cases[] = {
      {"2q", [](unsigned n) { return std::make_shared<indexcache::TwoQCache>(n, false, false); }, false},
      {"2q, deduplicating", [](unsigned n) { return std::make_shared<indexcache::TwoQCache>(n, true, false); }, false},
      {"2q released", [](unsigned n) { return std::make_shared<indexcache::TwoQCache>(n, false, false); }, true},
      {"full cache",
       [](unsigned) {
         return std::make_shared<indexcache::FullCacheProxy>(
             std::make_shared<lbapage_cache::SlotFullCache>(false, false));
       },
       false},
      {"lru", [](unsigned n) { return std::make_shared<indexcache::LruCacheProxy>(n); }, false},
  };
  const auto layer = MixedLayer(6);
  int64_t region = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // The factory is used when InitCache makes the slot's cache, so it has to be set before that
    // call.
    indexcache::IndexCache::SetFactory(c.factory);
    slotdb_->InitCache(kSlot);
    if (c.released) slotdb_->ReleaseCache();
    // Two fresh regions in one cache, 21 and 22 for the first case, 29 and 30 for the last: the
    // same cache answers for both forms.
    RegionDB by_messages(++region, slotdb_);
    RegionDB by_layer(++region, slotdb_);
    // Cached before: the layer's blank and repeated blocks must drop these.
    for (RegionDB* db : {&by_messages, &by_layer}) {
      // LBAs 3 and 4 become a blank and a repeated block in the layer, while LBA 6 is not in it
      // and keeps its older entry.
      db->UpdateCache(4, region::PointBlocks{{{3, 4}, Chunk(9, 3)}, {{4, 4}, Chunk(9, 4)}, {{6, 4}, Chunk(9, 6)}});
    }
    // The same layer in both forms: as messages for one region, as cache entries with the layer
    // behind them for the other.
    by_messages.UpdateCache(6, region::ToPointBlocks(layer->blocks));
    by_layer.UpdateCacheFromLayer(6, *layer, region::ToPutEntries(layer->blocks));
    // Below the layer, at its older version of LBA 1, at its newest version, and above it.
    for (const int64_t version : {4, 5, 6, 7}) {
      SCOPED_TRACE(version);
      object::VersionBlocks want, got;
      EXPECT_EQ(by_messages.QueryCacheBlockIndex(0, version, 8, &want),
                by_layer.QueryCacheBlockIndex(0, version, 8, &got));
      EXPECT_EQ(Str(want), Str(got));
      // Two empty answers would be equal too; at the layer's own version something has to be
      // found.
      if (version == 6) EXPECT_FALSE(got.empty());
    }
    // Each round gives its cache back before the next factory is set. The released case releases a
    // second time here, so that has to be harmless.
    slotdb_->ReleaseCache();
    test::RecycleReleasedFullCaches();
  }
}

// A legacy region of exactly 2^32 blocks: the range of its last window ends
// at 2^32, which a 32-bit end read as 0, so the cache missed there.
TEST_F(RegionDbTest, TheLastBlocksOfTheLargestRegionAreAnsweredByTheCache) {
  indexcache::IndexCache::SetFactory([](unsigned n) { return std::make_shared<indexcache::LruCacheProxy>(n); });
  slotdb_->InitCache(kSlot);
  RegionDB db(kRegion, slotdb_);
  // 4294967295, the highest LBA that 32 bits hold.
  constexpr uint32_t kLast = 0xFFFFFFFFu;
  db.UpdateCache(4, region::PointBlocks{{{kLast - 1, 4}, Chunk(9, 1)}, {{kLast, 4}, Chunk(9, 2)}});
  // The trailing space matches what Str puts after each entry, so the first read can expect the
  // two texts joined.
  const std::string below = fmt::format("{}@4:{} ", kLast - 1, Chunk(9, 1).ShortDebugString());
  const std::string last = fmt::format("{}@4:{} ", kLast, Chunk(9, 2).ShortDebugString());
  struct Read {
    uint32_t lba, count;
    std::string want;
  };
  // The first two ranges end at 4294967280 + 16 and 4294967295 + 1, both 4294967296. The third
  // ends at 4294967295, so it must leave the last block out.
  for (const Read& r : {Read{kLast - 15, 16, below + last}, Read{kLast, 1, last}, Read{kLast - 15, 15, below}}) {
    SCOPED_TRACE(r.lba);
    object::VersionBlocks got;
    db.QueryCacheBlockIndex(r.lba, 4, r.count, &got);
    EXPECT_EQ(r.want, Str(got));
  }
}

// A move's freeze of the database is what a region's jobs stop at.
TEST_F(RegionDbTest, TakesWritesUntilAMoveFreezesTheDatabase) {
  RegionDB db(kRegion, slotdb_);
  EXPECT_TRUE(db.TakesWrites());
  // The same backend object is asked before and after, which shows that it keeps no copy of the
  // state.
  ASSERT_TRUE(slotdb_->MakeUnwritable().ok());
  EXPECT_FALSE(db.TakesWrites());
}

TEST_F(RegionDbTest, RecordEdges) {
  RegionDB db(kRegion, slotdb_);
  // Only the log's chunk lists.
  ASSERT_EQ(0, slotdb_->AppendChunkList(kRegion, 1, 1, {5}).Code());
  // The list of kind 0 gets sequence 2 and the one of kind 1 sequence 1, so the sequence read back
  // belongs to the right kind.
  ASSERT_EQ(0, slotdb_->AppendChunkList(kRegion, 0, 2, {6}).Code());
  std::vector<uint64_t> chunks;
  int64_t seq = 0;
  ASSERT_EQ(0, db.ReadChunkList(&chunks, &seq).Code());
  EXPECT_EQ(std::vector<uint64_t>{6}, chunks);
  EXPECT_EQ(2, seq);

  // Deleting a region without metadata writes nothing; twice is fine.
  EXPECT_EQ(-13153, db.MarkDeleted().Code());
  std::string value;
  // The refused deletion must not leave a record that would make the region look known.
  EXPECT_EQ(-1, RawGet(communal::db::RegionMetaKey(kRegion), &value).Code());
  slotdbpb::RegionMeta meta;
  meta.set_region_sn(kRegion);
  // Touching the mutable field is enough to mark the creation state as present.
  meta.mutable_creation();
  ASSERT_EQ(0, db.WriteRegionMeta(meta).Code());
  EXPECT_EQ(0, db.MarkDeleted().Code());
  EXPECT_EQ(0, db.MarkDeleted().Code());
  ASSERT_EQ(0, db.ReadRegionMeta(&meta).Code());
  EXPECT_TRUE(meta.has_deleted());
  // The same message object held the creation state before the read, so this also shows that the
  // read replaces the old content.
  EXPECT_FALSE(meta.has_creation());

  // A record goes under its own region sn.
  meta.Clear();
  // Written through the backend of region 7 although the record names region 8; a backend of
  // region 8 must find it.
  meta.set_region_sn(kOther);
  ASSERT_EQ(0, db.WriteRegionMeta(meta).Code());
  RegionDB other(kOther, slotdb_);
  slotdbpb::RegionMeta read;
  EXPECT_EQ(0, other.ReadRegionMeta(&read).Code());
  EXPECT_EQ(kOther, read.region_sn());
}

// The cache operations reach only the cache, with the backend's region.
TEST_F(RegionDbTest, CacheOperationsCarryTheRegion) {
  slotdb_->InitCache(kSlot);
  RegionDB db(kRegion, slotdb_);
  object::VersionBlocks out;
  EXPECT_EQ(0, db.QueryCacheBlockIndex(1, 5, 0, &out));  // nothing asked
  // Neither this call nor the one above appears in the recorded list below, so both return before
  // the cache is asked.
  EXPECT_EQ(0, db.QueryCacheBlockIndex(1, 5, 2, nullptr));
  db.SetLatestVersionToCache(4);  // the block is not above it
  EXPECT_EQ(0, db.InsertNewCache(4, {{1, {4, Chunk(1, 1)}}}, 0));
  EXPECT_EQ(0, db.UpdateCache(5, region::PointBlocks{{{1, 5}, Chunk(1, 1)}, {{2, 5}, Chunk(1, 2)}}));
  // The 7 is the recording cache's own answer handed through; it has nothing to do with the region
  // sn of the same value.
  EXPECT_EQ(7, db.QueryCacheBlockIndex(1, 5, 2, &out));
  EXPECT_EQ(0, db.InvalidateCache({{1, 5}}));
  EXPECT_EQ(0, db.InvalidateCacheVersion(2, 4));
  EXPECT_EQ(0, db.ModifyCache({{1, 5, Chunk(2, 1), Chunk(1, 1)}}));
  EXPECT_EQ(0, db.DeleteRegionCache());
  // The leading 7 in all but the first text is the region. One InvalidateCache makes two calls,
  // for the versioned entry and for the current one, and the two early queries make none.
  const std::vector<std::string> want = {
      "InitCacheResource 3",   "InsertNew 7 4 1 true",    "Put 7 5 2",  "Get 7 5 1 3 true false", "Invalidate 7 1@5",
      "InvalidateCurrent 7 1", "InvalidateVersion 7 2 4", "Update 7 1", "DeleteRegionCache 7",
  };
  ASSERT_EQ(1u, caches_.size());
  EXPECT_EQ(want, caches_[0]->Calls());
  // Not part of the recorded calls, so it is checked by asking the cache for the region's version.
  db.SetLatestVersionToCache(12);
  EXPECT_EQ(12, caches_[0]->GetRegionLatestVersion(kRegion));
  int64_t version = 0;
  ASSERT_EQ(0, db.ReadRegionVersion(&version).Code());
  EXPECT_EQ(0, version);  // the database untouched
}

TEST_F(RegionDbTest, DeletionsRunInBatchesOfAtMost2000) {
  slotdb_->InitCache(kSlot);
  RegionDB db(kRegion, slotdb_);
  std::vector<int> answers;
  db.DeleteDataIndex(0, {}, [&answers](const common::Error& e) { answers.push_back(e.Code()); });
  // Checked without running a queue first: an empty deletion makes no job.
  EXPECT_EQ(std::vector<int>{0}, answers);  // before the call returned

  object::VersionBlocks stored;
  std::multimap<uint32_t, int64_t> entries;
  for (uint32_t lba = 0; lba < 4001; ++lba) {
    stored[lba] = {1, Chunk(3, lba)};
    entries.emplace(lba, 1);
  }
  // Stored for real, so the final read can tell deleted entries from ones that were never there.
  ASSERT_EQ(0, db.WriteRegionVersionBlocks(1, stored).Code());
  answers.clear();
  db.DeleteDataIndex(0, std::move(entries), [&answers](const common::Error& e) { answers.push_back(e.Code()); });
  // Nothing is deleted until the queue runs. It runs three jobs, one per batch: 2000 + 2000 + 1 =
  // 4001.
  EXPECT_EQ(3, env_->general.RunAll());
  // One answer for the three batches, not one for each.
  EXPECT_EQ(std::vector<int>{0}, answers);
  std::vector<size_t> batches;
  for (const std::string& call : caches_[0]->Calls()) {
    // A match at position 0, with the space after the region: the InvalidateCurrent calls of the
    // same batches are thereby not counted. Each entry is written as lba@version, so the number of
    // @ signs is the batch size.
    if (call.rfind("Invalidate 7 ", 0) == 0)
      batches.push_back(static_cast<size_t>(std::count(call.begin(), call.end(), '@')));
  }
  EXPECT_EQ((std::vector<size_t>{2000, 2000, 1}), batches);
  object::VersionBlocks left;
  // The count of 4001 takes in the last batch's single LBA, 4000.
  ASSERT_EQ(0, db.ReadBlockIndex(0, 1, 4001, VersionFilter(), &left).Code());
  EXPECT_TRUE(left.empty());
}

// A relocation is (LBA, version, new block, old block): the full cache moves
// an entry only when it holds the old block.
TEST_F(RegionDbTest, RelocationMovesTheFullCachesOldBlock) {
  test::LoadSmallFullCache();
  indexcache::IndexCache::SetFactory([](unsigned) {
    return std::make_shared<indexcache::FullCacheProxy>(std::make_shared<lbapage_cache::SlotFullCache>(false, true));
  });
  slotdb_->InitCache(kSlot);
  RegionDB db(kRegion, slotdb_);
  // Three different locations: the one cached, the one moved to, and one that must not appear in
  // the cache.
  const slotdbpb::RegionBlock old_block = Chunk(30, 3), new_block = Chunk(40, 4), other = Chunk(50, 5);
  db.UpdateCache(10, region::PointBlocks{{{7, 10}, old_block}});
  // Starts from an empty result each time, so a block from an earlier query cannot pass for a
  // cached one; a missing entry reads as none.
  auto cached = [&db] {
    object::VersionBlocks out;
    EXPECT_EQ(1, db.QueryCacheBlockIndex(7, 10, 1, &out));
    return out.count(7) ? out[7].second.ShortDebugString() : std::string("none");
  };
  ASSERT_EQ(old_block.ShortDebugString(), cached());
  db.ModifyCache({{7, 10, other, new_block}});  // from a block the cache does not hold: stale
  EXPECT_EQ(old_block.ShortDebugString(), cached());
  // Now the old block is the one cached, so the entry moves from chunk 30 to chunk 40.
  db.ModifyCache({{7, 10, new_block, old_block}});
  EXPECT_EQ(new_block.ShortDebugString(), cached());
  slotdb_->ReleaseCache();
  test::RecycleReleasedFullCaches();
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn
