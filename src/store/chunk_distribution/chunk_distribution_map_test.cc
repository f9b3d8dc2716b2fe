// Lookups of the chunk distribution map: chunk to PG, the chunk rules, the
// authoritative shards and their addresses, protection and shard counts.
#include "store/chunk_distribution/chunk_distribution_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/testing/death.h"
#include "store/chunk_distribution/testing/cdmap_answers.h"

namespace zelbo::tolm::store {
namespace {

using testing::AddPg;
using testing::AddShard;
using testing::AddVdisk;
using testing::Answer;
using testing::ChunkId;
using testing::FullAnswer;
using testing::PoolAnswer;

// Feeds hand-built master answers into a real ChunkDistributionMap and checks what its lookups
// return on hits, misses and after pools are dropped. The fixture initialises a fresh map per
// test, Install loads an answer, and the lookups then read that state by chunk, PG or vdisk. Some
// lookups fill a list the caller owns, while others hand out a pointer to a list inside the map,
// which later lookups reuse. AuthShardsTest builds on the fixture with one irregular PG, and the
// last two tests create their own map, one of them without Init.
class ChunkDistributionMapTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(map_.Init()); }
  // A failed install is a fatal failure that returns only from this helper, so the calling test
  // still runs on and may report follow-on failures.
  void Install(const Answer& a) { ASSERT_TRUE(map_.InstallCDMap(a)); }
  ChunkDistributionMap map_;
};

// Chunk 300 of pool 3 lies in PG index 44 of a 256-PG pool: found only when
// the pool's table reaches index 44. A chunk of a pool without a map finds
// nothing, not pool 0's PG 0, also when pool 0 has a map.
TEST_F(ChunkDistributionMapTest, ChunkToPgTable) {
  // pg_id and cdmap_ver are expected apart from found, because a pool with too short a table still
  // yields both. With 44 entries the last index is 43, so chunk 300 still gives index 44 and
  // version 5, but no entry.
  struct Case {
    const char* name;
    uint32_t pool3_avail;
    bool pool0_mapped;
    uint64_t chunk;
    uint32_t pg_id;
    bool found;
    uint64_t cdmap_ver;
  };
  const uint64_t c3 = ChunkId(3, 300);
  // Bit 55 is the top bit of the sequence, right below the pool id. It must not leak into the
  // pool, and as 2^55 is a multiple of 256 the index stays 300 % 256 = 44.
  const uint64_t c3_high = ChunkId(3, (uint64_t{1} << 55) | 300);
  const uint64_t c9 = ChunkId(9, 300);
  const Case cases[] = {
      {"all PGs present", 256, false, c3, (3u << 24) | 44, true, 5},
      {"high sequence bits", 256, false, c3_high, (3u << 24) | 44, true, 5},
      {"table one short", 44, false, c3, (3u << 24) | 44, false, 5},
      {"table just long enough", 45, false, c3, (3u << 24) | 44, true, 5},
      {"pool without a map", 256, false, c9, 0, false, 0},
      {"pool without a map, pool 0 mapped", 256, true, c9, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one map, so the pools of the case before are dropped first. Otherwise a
    // 256-entry table could answer for the 44-entry one.
    map_.Exit();
    Install(FullAnswer(3, 5, 256, c.pool3_avail));
    if (c.pool0_mapped) Install(FullAnswer(0, 9, 256, 256));

    // The divisor is the pool's total PG count, not the number of PGs present: 300 % 45 would give
    // 30 instead of 44.
    EXPECT_EQ(map_.GetPGIdByChunkId(c.chunk), c.pg_id);
    EXPECT_EQ(map_.GetCDMapVerByChunkId(c.chunk), c.cdmap_ver);
    // Id 0 is both the answer for a chunk without a pool and the real id of pool 0's first PG. In
    // the last case the lookup by id therefore succeeds while the chunk lookups must still miss.
    EXPECT_EQ(map_.GetPgEntryByPGID(c.pg_id) != nullptr, c.found || (c.pg_id == 0 && c.pool0_mapped));
    EXPECT_EQ(map_.CanChunkBeWriten(c.chunk), c.found);
    EXPECT_EQ(map_.CanChunkBeReaded(c.chunk), c.found);
    EXPECT_EQ(map_.CanChunkBeDelete(c.chunk), c.found);
    EXPECT_EQ(map_.GetShardCntByChunkId(c.chunk), c.found ? 3u : 0u);

    std::vector<ShardInfoS>* shards = nullptr;
    // Starting at -1 shows that error_no is written on both paths: 0 on a hit, the error code on a
    // miss.
    int32_t error_no = -1;
    EXPECT_EQ(map_.GetAddrsByChunkId(c.chunk, &shards, &error_no), c.found ? 3u : 0u);
    // A table that is too short reports the same code as a pool that has no map at all.
    EXPECT_EQ(error_no, c.found ? 0 : error::kErrorCmPoolAlreadyDeleted);
    EXPECT_EQ(shards != nullptr, c.found);  // untouched on a miss
    if (c.found) {
      // PG index 44 sits on vdisks from 10 * (44 + 1) = 450 upwards.
      EXPECT_EQ((*shards)[0].vdisk_id, 450u);
    }

    std::vector<ShardInfoS> init, recov, migra;
    EXPECT_EQ(map_.GetAllShardsByChunkId(c.chunk, &init, &recov, &migra), c.found);
    EXPECT_EQ(init.size(), c.found ? 3u : 0u);

    std::vector<ShardInfoS> mine;
    EXPECT_EQ(map_.GetAddrsByChunkId(c.chunk, &mine), c.found ? 3u : 0u);
    std::vector<ProtectLevel>* levels = nullptr;
    EXPECT_EQ(map_.GetProtectInfoByChunkId(c.chunk, &levels), c.found ? 1u : 0u);
  }
}

// Statuses 0-4 and one without a name, against write, read (pool flag 0
// and 1) and delete.
TEST_F(ChunkDistributionMapTest, ChunkRulesTable) {
  struct Case {
    uint32_t status;
    bool write, read_flag0, read_flag1, del;
  };
  // Only status 1 allows writes, only status 3 depends on the pool flag, and 3 and 4 forbid
  // deletion. The value without a name behaves like 0 and 2: no writes, but reads and deletes.
  const Case cases[] = {
      {0, false, true, true, true},     // INVALID
      {1, true, true, true, true},      // ACTIVE
      {2, false, true, true, true},     // DEGRADE
      {3, false, false, true, false},   // UNCERTAIN
      {4, false, true, true, false},    // RECONSTRUCTION
      {0xFF, false, true, true, true},  // no name
  };
  // 1 % 2 picks PG index 1, which carries the status under test, while PG 0 stays active.
  const uint64_t chunk = ChunkId(5, 1);
  for (const Case& c : cases) {
    for (uint32_t flag : {0u, 1u}) {
      SCOPED_TRACE(::testing::Message() << "status " << c.status << " flag " << flag);
      // All twelve answers carry version 1 and no Exit comes between them, so an answer with an
      // unchanged version has to replace the PG status and the pool flag.
      Answer a = PoolAnswer(5, 1, 2, 2);
      a.mutable_cdmap()->mutable_pool()->set_uncertain_read_flag(flag);
      AddPg(a, 0, {1, 2, 3});
      AddPg(a, 1, {4, 5, 6}, static_cast<::store::ChunkProtectGroupStatus>(c.status));
      Install(a);
      EXPECT_EQ(map_.CanChunkBeWriten(chunk), c.write);
      EXPECT_EQ(map_.CanChunkBeReaded(chunk), flag ? c.read_flag1 : c.read_flag0);
      EXPECT_EQ(map_.CanChunkBeDelete(chunk), c.del);
      // Shards are handed out exactly when the chunk may be read.
      std::vector<ShardInfoS>* shards = nullptr;
      EXPECT_EQ(map_.GetAddrsByChunkId(chunk, &shards), map_.CanChunkBeReaded(chunk) ? 3u : 0u);
    }
  }
}

// A PG with positions 0..5 of which 0 and 2..5 are authoritative, a
// recovery and a migration shard, on a pool protected by (3+0)(4+2).
class AuthShardsTest : public ChunkDistributionMapTest {
 protected:
  static constexpr uint32_t kPg = (4u << 24) | 1;
  void SetUp() override {
    ChunkDistributionMapTest::SetUp();
    // Four PGs in total but only two present, so index 3 is a valid position in the pool without
    // an entry.
    Answer a = PoolAnswer(4, 2, 4, 2, {{3, 0}, {4, 2}});
    AddPg(a, 0, {1});
    auto* pg = AddPg(a, 1);
    for (uint32_t pos = 0; pos < 6; ++pos) AddShard(pg->mutable_init_set(), 100 + pos, pos, 7 + pos);
    // These entries carry vdisk 0 and generation 1. The ids and generations the tests expect, such
    // as 102 and 9 for position 2, must therefore come from the initial shard at the same
    // position.
    for (uint32_t pos : {0, 2, 3, 4, 5}) AddShard(pg->mutable_auth_set(), 0, pos);
    // Vdisk 103 is also the initial shard at position 3, so the index and generation returned
    // reveal which set was searched first.
    AddShard(pg->mutable_recovery_set(), 103, 9, 70);
    AddShard(pg->mutable_migration_set(), 200, 1, 80);
    for (uint32_t pos = 0; pos < 6; ++pos) AddVdisk(a, 100 + pos, "10.0.0." + std::to_string(pos) + ":9000");
    Install(a);
  }
  const uint64_t chunk_ = ChunkId(4, 5);  // PG index 5 % 4 = 1
};

TEST_F(AuthShardsTest, ShardRecordsAreCompactAndCarryPositions) {
  // The caller's list grows when too short and keeps what lies beyond.
  for (size_t presized : {0u, 2u, 8u}) {
    SCOPED_TRACE(presized);
    ShardInfoS sentinel;
    sentinel.vdisk_id = 999;
    std::vector<ShardInfoS> shards(presized, sentinel);
    ASSERT_EQ(map_.GetAddrsByPGId(kPg, &shards), 5u);
    ASSERT_EQ(shards.size(), std::max<size_t>(presized, 5));
    // Records are packed without a gap for position 1: record 1 describes position 2, so callers
    // must read shard_idx rather than take the list index as the position.
    const uint8_t positions[] = {0, 2, 3, 4, 5};
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(shards[i].shard_idx, positions[i]);
      EXPECT_EQ(shards[i].vdisk_id, 100u + positions[i]);
      EXPECT_EQ(shards[i].shard_gen, 7u + positions[i]);
      ASSERT_NE(shards[i].io_address, nullptr);
      EXPECT_EQ(*shards[i].io_address, "10.0.0." + std::to_string(positions[i]) + ":9000");
    }
    for (size_t i = 5; i < shards.size(); ++i) EXPECT_EQ(shards[i].vdisk_id, 999u);
  }
  std::vector<ShardInfoS>* buf = nullptr;
  EXPECT_EQ(map_.GetAddrsByChunkId(chunk_, &buf), 5u);
  std::vector<ShardInfoS>* pg_buf = nullptr;
  EXPECT_EQ(map_.GetAddrsByPGId(kPg, &pg_buf), 5u);
  // The lookups by chunk and by PG share one list inside the map, so a later call overwrites what
  // an earlier one handed out.
  EXPECT_EQ(pg_buf, buf);
  EXPECT_EQ((*buf)[1].shard_idx, 2);
  // A miss still hands out the map's list.
  std::vector<ShardInfoS>* miss = nullptr;
  EXPECT_EQ(map_.GetAddrsByPGId((4u << 24) | 3, &miss), 0u);
  EXPECT_EQ(miss, buf);
}

TEST_F(AuthShardsTest, AddressListsLeaveOtherPositionsAlone) {
  const std::string mark = "untouched";
  for (size_t presized : {6u, 2u}) {
    SCOPED_TRACE(presized);
    std::vector<const std::string*> addrs(presized, &mark);
    ASSERT_EQ(map_.GetAddrsByChunkId(chunk_, &addrs), 5u);
    // Address lists are indexed by position, unlike shard records: five addresses are found, but
    // the highest position, 5, needs six slots.
    ASSERT_EQ(addrs.size(), 6u);
    // Slot 1 exists at both starting sizes, so its mark must also survive the growth from 2 to 6.
    EXPECT_EQ(addrs[1], presized > 1 ? &mark : nullptr);
    for (uint32_t pos : {0, 2, 3, 4, 5}) {
      ASSERT_NE(addrs[pos], nullptr);
      EXPECT_EQ(*addrs[pos], "10.0.0." + std::to_string(pos) + ":9000");
    }
  }
  std::vector<const std::string*> by_pg(6, &mark);
  EXPECT_EQ(map_.GetAddrsByPGId(kPg, &by_pg), 5u);
  EXPECT_EQ(by_pg[1], &mark);

  std::vector<const std::string*>* buf = nullptr;
  ASSERT_EQ(map_.GetAddrsByChunkId(chunk_, &buf), 5u);
  // The map's own list keeps its full capacity, so the number of addresses is the return value and
  // not the list's size.
  ASSERT_EQ(buf->size(), CM_MAX_AUTH_SHARDS);
  EXPECT_EQ(*(*buf)[5], "10.0.0.5:9000");
}

TEST_F(AuthShardsTest, VdiskSetsAndAllShards) {
  std::vector<uint32_t> ids(9, 77);
  ASSERT_EQ(map_.GetVdiskIdSetByPGId(kPg, ids), 6u);
  // Here the list is cut from nine entries to six and the gap at position 1 is overwritten with 0,
  // whereas the address lists leave that slot alone.
  EXPECT_EQ(ids, (std::vector<uint32_t>{100, 0, 102, 103, 104, 105}));

  std::vector<ShardInfoS> init, recov, migra;
  ASSERT_TRUE(map_.GetAllShardsByChunkId(chunk_, &init, &recov, &migra));
  ASSERT_EQ(init.size(), 6u);
  EXPECT_EQ(init[1].vdisk_id, 101u);  // not authoritative, listed all the same
  ASSERT_EQ(recov.size(), 1u);
  EXPECT_EQ(recov[0].vdisk_id, 103u);
  EXPECT_EQ(recov[0].shard_gen, 70u);
  ASSERT_EQ(migra.size(), 1u);
  EXPECT_EQ(migra[0].vdisk_id, 200u);

  // The recovery set comes first: vdisk 103 is found as recovery shard 9.
  ShardInfoS info;
  ASSERT_TRUE(map_.GetShardInfo(kPg, 103, info));
  EXPECT_EQ(info.shard_idx, 9);
  EXPECT_EQ(info.shard_gen, 70u);
  EXPECT_EQ(*info.io_address, "10.0.0.3:9000");
  ASSERT_TRUE(map_.GetShardInfo(kPg, 101, info));
  EXPECT_EQ(info.shard_idx, 1);
  // The marker shows that a miss leaves the caller's record as it was.
  info.vdisk_id = 5555;
  EXPECT_FALSE(map_.GetShardInfo(kPg, 4242, info));
  EXPECT_EQ(info.vdisk_id, 5555u);

  // Vdisk 200 appears only in the migration set and 101 only in the initial set; both count as
  // storing the PG.
  EXPECT_TRUE(map_.IsPGIdStoredInVdiskId(kPg, 200));
  EXPECT_TRUE(map_.IsPGIdStoredInVdiskId(kPg, 101));
  EXPECT_FALSE(map_.IsPGIdStoredInVdiskId(kPg, 4242));
  EXPECT_FALSE(map_.IsPGIdStoredInVdiskId((4u << 24) | 0, 101));
}

TEST_F(AuthShardsTest, ProtectionAndShardCount) {
  // The levels multiply: (3 + 0) * (4 + 2) = 18 shards.
  EXPECT_EQ(map_.GetShardCntByPGId(kPg), 18u);
  EXPECT_EQ(map_.GetShardCntByChunkId(chunk_), 18u);
  std::vector<ProtectLevel>* levels = nullptr;
  ASSERT_EQ(map_.GetProtectInfoByPGId(kPg, &levels), 2u);
  // The list is longer than the two levels in use, so callers must go by the returned count.
  EXPECT_EQ(levels->size(), CM_MAX_PROTECT_LEVELS);
  EXPECT_EQ((*levels)[1].data_shard_cnt, 4);
  EXPECT_EQ((*levels)[1].parity_shard_cnt, 2);
  EXPECT_EQ((*levels)[1].protect_policy, ::store::PROTECT_POLICY_EC);
  EXPECT_EQ((*levels)[0].protect_policy, ::store::PROTECT_POLICY_REP);

  // PG ids with bits above 31 name no pool.
  const uint64_t wide = (uint64_t{1} << 32) | kPg;
  std::vector<ProtectLevel>* untouched = nullptr;
  EXPECT_EQ(map_.GetShardCntByPGId(wide), 0u);
  EXPECT_EQ(map_.GetProtectInfoByPGId(wide, &untouched), 0u);
  EXPECT_EQ(untouched, nullptr);
  EXPECT_EQ(map_.GetPgEntryByPGID(wide), nullptr);
  EXPECT_EQ(map_.GetShardCntByPGId((5u << 24) | 1), 0u);
}

// Vdisk lookups never add; shard lookups add an empty entry for a vdisk no
// answer described.
TEST_F(ChunkDistributionMapTest, VdiskLookups) {
  Answer a = PoolAnswer(2, 1, 1, 1);
  AddPg(a, 0, {7, 8});
  AddVdisk(a, 7, "a:1,b:2", 77, "cma:7");
  Install(a);
  // The pool ids 0, 200 and 9 have no map here, yet vdisk 7 is found: vdisks are looked up by
  // their own id across pools.
  EXPECT_EQ(*map_.GetVdiskAddrByVdiskId(0, 7), "a:1,b:2");
  EXPECT_EQ(*map_.GetVdiskCMAAddrByVdiskId(200, 7), "cma:7");
  EXPECT_EQ(map_.GetVdiskSessionByVdiskId(9, 7), 77u);

  EXPECT_EQ(map_.GetVdiskAddrByVdiskId(2, 8), nullptr);
  EXPECT_EQ(map_.GetVdiskAddrByVdiskId(2, 8), nullptr);  // the miss added nothing
  std::vector<ShardInfoS> shards;
  ASSERT_EQ(map_.GetAddrsByPGId(2u << 24, &shards), 2u);
  ASSERT_NE(shards[1].io_address, nullptr);
  EXPECT_EQ(*shards[1].io_address, "");
  // The same pointer comes back, so the shard record and the vdisk lookup refer to one shared
  // entry.
  EXPECT_EQ(map_.GetVdiskAddrByVdiskId(2, 8), shards[1].io_address);
  EXPECT_EQ(map_.GetVdiskSessionByVdiskId(2, 8), 0u);
}

TEST_F(ChunkDistributionMapTest, PoolsDropAndRefill) {
  Install(FullAnswer(1, 3, 4, 4));
  Install(FullAnswer(2, 4, 4, 4));
  EXPECT_EQ(map_.GetChunkSizeByPoolId(1), 64u << 20);
  EXPECT_EQ(map_.GetPoolVerByPoolId(2), 104u);
  map_.FreePool(9);  // no map: nothing happens
  map_.ClearPoolsCdmap({1});
  EXPECT_EQ(map_.GetCDMapVer(1), 0u);
  EXPECT_EQ(map_.GetCDMapVer(2), 4u);
  EXPECT_FALSE(map_.CanChunkBeReaded(ChunkId(1, 1)));
  // Dropping a pool keeps the vdisks.
  EXPECT_NE(map_.GetVdiskAddrByVdiskId(0, 10), nullptr);

  std::vector<const std::string*>* addrs = nullptr;
  ASSERT_EQ(map_.GetAddrsByChunkId(ChunkId(2, 1), &addrs), 3u);
  map_.Exit();
  // Nothing left in the map's lists points at the texts just freed.
  EXPECT_EQ((*addrs)[0], nullptr);
  EXPECT_EQ(map_.GetCDMapVer(2), 0u);
  EXPECT_EQ(map_.GetVdiskAddrByVdiskId(0, 10), nullptr);
  // The map takes answers again after Exit without another Init.
  Install(FullAnswer(2, 6, 4, 4));
  EXPECT_EQ(map_.GetCDMapVer(2), 6u);
  EXPECT_TRUE(map_.CanChunkBeWriten(ChunkId(2, 3)));
}

// A map that was never initialised still answers without writing past its
// lists.
TEST(ChunkDistributionMapNoInit, LookupsGrowTheirLists) {
  ChunkDistributionMap map;
  ASSERT_TRUE(map.InstallCDMap(FullAnswer(1, 1, 2, 2)));
  std::vector<const std::string*>* addrs = nullptr;
  EXPECT_EQ(map.GetAddrsByChunkId(ChunkId(1, 1), &addrs), 3u);
  std::vector<ProtectLevel>* levels = nullptr;
  EXPECT_EQ(map.GetProtectInfoByChunkId(ChunkId(1, 1), &levels), 1u);
}

// Callers' broken arguments stop the process with the check's text.
TEST(ChunkDistributionMapDeathTest, CallerArgumentChecks) {
  // In this style the child process runs the test again from its start up to the failing
  // statement, so the setup below is repeated for each check.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ChunkDistributionMap map;
  map.Init();
  ASSERT_TRUE(map.InstallCDMap(FullAnswer(1, 1, 2, 2)));
  std::vector<ShardInfoS>* shards = nullptr;
  TOLM_EXPECT_ASSERTION_FAILS(map.GetAddrsByChunkId(ChunkId(1, 1), &shards, nullptr), "error_no != nullptr");
  std::vector<ShardInfoS> a, b, c;
  TOLM_EXPECT_ASSERTION_FAILS(map.GetAllShardsByChunkId(CM_INVALID_CHUNK_ID, &a, &b, &c),
                              ".*CM_INVALID_CHUNK_ID != chunk_id.*");
  TOLM_EXPECT_ASSERTION_FAILS(map.CalculateShardCnt(nullptr), "protect_info != nullptr");
  // A protect info without levels passes the null check and is stopped by the size check instead.
  ProtectInfoS empty;
  TOLM_EXPECT_ASSERTION_FAILS(map.CalculateShardCnt(&empty), "protect_info->protect_info.size\\(\\) > 0");
}

}  // namespace
}  // namespace zelbo::tolm::store
