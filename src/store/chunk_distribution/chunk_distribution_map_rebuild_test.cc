// Installing the chunk masters' answers: a pool's map replaced in place,
// vdisks kept once described, and malformed answers refused whole.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/testing/log_capture.h"
#include "store/chunk_distribution/chunk_distribution_map.h"
#include "store/chunk_distribution/testing/cdmap_answers.h"

namespace zelbo::tolm::store {
namespace {

using testing::AddPg;
using testing::AddShard;
using testing::AddVdisk;
using testing::Answer;
using testing::ChunkId;
using testing::Dump;
using testing::FullAnswer;
using testing::Pg;
using testing::PoolAnswer;
using tolm::test::ScopedCapture;

constexpr uint32_t kPool = 7;
constexpr uint32_t Pg7(uint32_t idx) { return PgIdOf(kPool, idx); }

// Keeps the stored order, so comparing the result with a list also checks that each shard sits at
// the index of its position.
std::vector<uint32_t> Vdisks(const std::vector<ShardIdInfS>& shards) {
  std::vector<uint32_t> ids;
  for (const auto& s : shards) ids.push_back(s.vdisk_id);
  return ids;
}

// Records below severity 4 are left out, so a test can ask for an exact number of error lines
// whatever else the map logs.
std::vector<std::string> ErrorLines(ScopedCapture& capture) {
  std::vector<std::string> lines;
  for (const auto& r : capture.Records()) {
    if (r.severity >= 4) lines.push_back(r.message);
  }
  return lines;
}

class ChunkDistributionMapRebuildTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(map_.Init()); }
  ChunkDistributionMap map_;
};

// Pool 7 over three answers: the first with PGs out of order, a second that
// shrinks the table and carries a lower version, a third that adds a
// thousand vdisks.
TEST_F(ChunkDistributionMapRebuildTest, PoolSevenSequence) {
  Answer first = PoolAnswer(kPool, 10, 8, 4);
  // The PGs arrive as 3, 1, 0, 2, yet each must land in the slot of its own index; ids and
  // generations are compared below. PG 0 is on vdisk 301, PGs 2 and 3 on 42 and 43.
  for (uint32_t idx : {3u, 1u, 0u, 2u}) {
    Pg* pg = AddPg(first, idx, {idx == 0 ? 301u : 40u + idx});
    if (idx != 1) continue;
    // Positions listed 2, 0, 1; authoritative 0 and 2.
    pg->clear_init_set();
    pg->clear_auth_set();
    AddShard(pg->mutable_init_set(), 302, 2, 5);
    AddShard(pg->mutable_init_set(), 300, 0, 5);
    AddShard(pg->mutable_init_set(), 301, 1, 5);
    // The authoritative entries name vdisk 0 while the shards at positions 0 and 2 are on vdisks
    // 300 and 302. They are matched by position alone, so the flags land on those two shards.
    AddShard(pg->mutable_auth_set(), 0, 0);
    AddShard(pg->mutable_auth_set(), 0, 2);
    AddShard(pg->mutable_recovery_set(), 50, 1);
    // Two migration shards share position 1 and both are kept: the rule against repeated positions
    // holds for the init_set, not for this list.
    AddShard(pg->mutable_migration_set(), 60, 1);
    AddShard(pg->mutable_migration_set(), 61, 1);
  }
  AddVdisk(first, 300, "A");
  ASSERT_TRUE(map_.InstallCDMap(first));

  EXPECT_EQ(map_.GetCDMapVer(kPool), 10u);
  for (uint32_t idx = 0; idx < 4; ++idx) {
    const PgEntryS* pg = map_.GetPgEntryByPGID(Pg7(idx));
    ASSERT_NE(pg, nullptr);
    EXPECT_EQ(pg->pg_id, Pg7(idx));
    EXPECT_EQ(pg->pg_gen, 1000 + idx);
  }
  // Sequence 13 is PG index 5, beyond the table of 4.
  const uint64_t chunk13 = ChunkId(kPool, 13);
  // With pg_cnt 8 the mask is 7, and 13 & 7 is 5. The id follows from the pool's settings, so it
  // is returned though no slot 5 exists; lookups that need the entry find none.
  EXPECT_EQ(map_.GetPGIdByChunkId(chunk13), Pg7(5));
  EXPECT_EQ(map_.GetPgEntryByPGID(Pg7(5)), nullptr);
  EXPECT_FALSE(map_.CanChunkBeReaded(chunk13));
  std::vector<ShardInfoS>* shards = nullptr;
  // Starts at 0 so that the code compared below must have been set by the lookup, which reports a
  // PG beyond the table with the error of a deleted pool.
  int32_t error_no = 0;
  EXPECT_EQ(map_.GetAddrsByChunkId(chunk13, &shards, &error_no), 0u);
  EXPECT_EQ(error_no, error::kErrorCmPoolAlreadyDeleted);

  const PgEntryS* pg1 = map_.GetPgEntryByPGID(Pg7(1));
  EXPECT_EQ(Vdisks(pg1->init_set), (std::vector<uint32_t>{300, 301, 302}));
  EXPECT_EQ(pg1->init_set[0].is_auth, 1);
  EXPECT_EQ(pg1->init_set[1].is_auth, 0);
  EXPECT_EQ(pg1->init_set[2].is_auth, 1);
  EXPECT_EQ(pg1->init_set[2].shard_idx, 2);
  EXPECT_EQ(Vdisks(pg1->recovery_set), (std::vector<uint32_t>{50}));
  EXPECT_EQ(Vdisks(pg1->migration_set), (std::vector<uint32_t>{60, 61}));

  // Vdisk 301 no answer described yet: a shard lookup adds it empty.
  std::vector<ShardInfoS> pg0;
  // The rest of the test depends on this lookup: the empty entry it adds counts as the first
  // description of 301, so the text C in the second answer will not replace it.
  ASSERT_EQ(map_.GetAddrsByPGId(Pg7(0), &pg0), 1u);
  EXPECT_EQ(*pg0[0].io_address, "");
  // The pointer is held across both later installs and compared as an address, which shows that
  // the entry itself does not move.
  const std::string* addr300 = map_.GetVdiskAddrByVdiskId(kPool, 300);

  Answer second = PoolAnswer(kPool, 8, 8, 2);
  AddPg(second, 0, {301});
  Pg* pg = AddPg(second, 1, {302, 300});
  AddShard(pg->mutable_recovery_set(), 51, 0);
  AddShard(pg->mutable_migration_set(), 62, 0);
  AddVdisk(second, 300, "B", 9);
  AddVdisk(second, 301, "C", 9);
  ASSERT_TRUE(map_.InstallCDMap(second));

  EXPECT_EQ(map_.GetCDMapVer(kPool), 8u);  // lower, installed all the same
  EXPECT_NE(map_.GetPgEntryByPGID(Pg7(1)), nullptr);
  EXPECT_EQ(map_.GetPgEntryByPGID(Pg7(2)), nullptr);
  EXPECT_EQ(map_.GetPgEntryByPGID(Pg7(3)), nullptr);
  // pg1 pointed into the table that the second answer replaced. An entry is valid only until the
  // next answer for its pool, so it must be fetched again before use.
  pg1 = map_.GetPgEntryByPGID(Pg7(1));
  EXPECT_EQ(Vdisks(pg1->init_set), (std::vector<uint32_t>{302, 300}));
  EXPECT_EQ(pg1->init_set[1].is_auth, 1);
  // Replaced, never merged; migration shards only in the migration set.
  EXPECT_EQ(Vdisks(pg1->recovery_set), (std::vector<uint32_t>{51}));
  EXPECT_EQ(Vdisks(pg1->migration_set), (std::vector<uint32_t>{62}));
  EXPECT_FALSE(map_.IsPGIdStoredInVdiskId(Pg7(1), 60));
  // The first description of a vdisk stays, the empty one too.
  EXPECT_EQ(map_.GetVdiskAddrByVdiskId(kPool, 300), addr300);
  EXPECT_EQ(*addr300, "A");
  EXPECT_EQ(map_.GetVdiskSessionByVdiskId(kPool, 300), 0u);
  EXPECT_EQ(*map_.GetVdiskAddrByVdiskId(kPool, 301), "");

  // Texts handed out stay where they are while the vdisk table grows.
  std::vector<ShardInfoS> held;
  ASSERT_EQ(map_.GetAddrsByPGId(Pg7(1), &held), 2u);
  const std::string* held_addr = held[1].io_address;
  Answer third = FullAnswer(kPool, 12, 8, 2);
  // A thousand new keys make the hash table grow. Its entries are separate nodes that keep their
  // address; a flat table would move them and leave addr300 and held_addr dangling. Odd ids get a
  // one-character text, even ones 40 letters plus 4 digits, so short and long strings are both
  // present.
  for (uint32_t v = 5000; v < 6000; ++v) {
    AddVdisk(third, v, v % 2 ? "x" : std::string(40, 'a' + v % 26) + std::to_string(v));
  }
  ASSERT_TRUE(map_.InstallCDMap(third));
  EXPECT_EQ(*map_.GetVdiskAddrByVdiskId(kPool, 5001), "x");
  EXPECT_EQ(map_.GetVdiskAddrByVdiskId(kPool, 300), addr300);
  EXPECT_EQ(*addr300, "A");
  EXPECT_EQ(*held_addr, "A");
}

TEST_F(ChunkDistributionMapRebuildTest, AnswersThatChangeNothing) {
  ASSERT_TRUE(map_.InstallCDMap(FullAnswer(3, 4, 4, 4)));
  const std::string before = Dump(map_);
  // Opened after the good install, so that the empty record list at the end speaks only of the
  // calls below.
  ScopedCapture capture;

  Answer no_map;
  no_map.set_r(0);
  EXPECT_FALSE(map_.InstallCDMap(no_map));
  // 256 cut to 8 bits would be pool 0. The answer must be turned away before its id is narrowed,
  // which is why the version of pool 0 is looked at below.
  Answer pool256 = FullAnswer(256, 9, 4, 4);
  EXPECT_FALSE(map_.InstallCDMap(pool256));
  map_.NotifyCDMapChanged(pool256);

  EXPECT_EQ(Dump(map_), before);
  EXPECT_EQ(map_.GetCDMapVer(0), 0u);
  EXPECT_TRUE(capture.Records().empty());
}

// One broken limit per row. Each is refused whole with one error line that
// names the check: the pool's previous map (or its absence), its version
// and the vdisk table are as they were.
TEST_F(ChunkDistributionMapRebuildTest, MalformedAnswersTable) {
  struct Case {
    const char* name;
    // Turns a valid answer into one that breaks a limit; the check field is the text that the
    // error line must then carry.
    std::function<void(::store::ChunkDistributionMap&)> breakit;
    const char* check;
  };
  auto pg = [](::store::ChunkDistributionMap& m, int i) { return m.mutable_pgs_set()->mutable_pgs(i); };
  auto widen = [&pg](::store::ChunkDistributionMap& m, uint32_t positions) {
    auto* p = pg(m, 1);
    // Both sets are emptied first so that the counts are exact: callers add their own
    // authoritative shards, and 128 of them must stay 128. The new shards take positions from 0
    // and vdisks from 500 up.
    p->clear_init_set();
    p->clear_auth_set();
    for (uint32_t i = 0; i < positions; ++i) AddShard(p->mutable_init_set(), 500 + i, i);
    return p;
  };
  // A second protect info of one erasure-coded level (k, m, stripe unit).
  auto ec = [](::store::ChunkDistributionMap& m, uint32_t k, uint32_t parity, uint32_t unit) {
    // The level goes into a new protect info that no PG has as its cur_protect_idx. Its limits are
    // checked all the same, so the whole table counts, not just the levels in force.
    auto* l = m.mutable_pool()->add_protect_table()->add_protect_level();
    l->set_protect_policy(::store::PROTECT_POLICY_EC);
    l->set_data_shard_cnt(k);
    l->set_parity_shard_cnt(parity);
    // The unit is limited by the stripe over all shards, parity included. With 2 + 2 shards of 1
    // << 30 the data alone is 2147483648 and fits 32 bits, but the whole is 4294967296, one above
    // UINT32_MAX.
    l->set_stripe_unit_size(unit);
    return l;
  };
  const Case cases[] = {
      {"pg_cnt 0", [](auto& m) { m.mutable_pool()->set_total_pg_cnt(0); }, "pg_cnt != 0"},
      {"pg_cnt not a power of two", [](auto& m) { m.mutable_pool()->set_total_pg_cnt(6); },
       "(cdmap_.pool_map[pool_id]->pg_cnt & (cdmap_.pool_map[pool_id]->pg_cnt - 1)) == 0"},
      {"available above pg_cnt", [](auto& m) { m.mutable_pool()->set_avail_pg_cnt(9); }, "available_pg_cnt <= pg_cnt"},
      {"available above 65536",
       [](auto& m) {
         // The total is raised to 131072 first, so that 65537 passes the comparison with pg_cnt
         // and meets the limit of 65536. The PG list still has 4 entries; its count is compared
         // only after these limits.
         m.mutable_pool()->set_total_pg_cnt(1u << 17);
         m.mutable_pool()->set_avail_pg_cnt(65537);
       },
       "available_pg_cnt <= CM_MAX_PG_IDX"},
      {"PG count differs", [](auto& m) { m.mutable_pgs_set()->mutable_pgs()->RemoveLast(); },
       "(uint32_t)response.cdmap().pgs_set().pgs().size() == cdmap_.pool_map[pool_id]->available_pg_cnt"},
      {"PG index beyond pg_cnt", [&](auto& m) { pg(m, 3)->set_pg_id(PgIdOf(6, 8)); },
       "(pg_idx < cdmap_.pool_map[pool_id]->pg_cnt) && (pg_idx < CM_MAX_PG_IDX)"},
      {"PG index beyond the table", [&](auto& m) { pg(m, 3)->set_pg_id(PgIdOf(6, 5)); }, "pg_idx < available_pg_cnt"},
      {"PG index repeated", [&](auto& m) { pg(m, 3)->set_pg_id(PgIdOf(6, 0)); }, "pg_idx is not repeated"},
      {"protect info without levels", [](auto& m) { m.mutable_pool()->add_protect_table(); },
       "protect_info.size() > 0"},
      {"more than 4 levels",
       [](auto& m) {
         auto* info = m.mutable_pool()->mutable_protect_table(0);
         for (int i = 0; i < 4; ++i) info->add_protect_level()->set_data_shard_cnt(1);
       },
       "protect_info.size() <= CM_MAX_PROTECT_LEVELS"},
      {"cur_protect_idx outside the table", [&](auto& m) { pg(m, 2)->set_cur_protect_idx(1); },
       "cur_protect_idx < cdmap_.pool_map[pool_id]->protect_table.size()"},
      {"cur_protect_idx beyond 8 bits",
       [&](auto& m) {
         // With at least 300 protect infos, 256 is inside the table and only its width is wrong:
         // kept in 8 bits it would become 0 and pick another info.
         for (int i = 0; i < 300; ++i) m.mutable_pool()->add_protect_table()->add_protect_level();
         pg(m, 2)->set_cur_protect_idx(256);
       },
       "cur_protect_idx < cdmap_.pool_map[pool_id]->protect_table.size()"},
      {"init_set position out of range", [&](auto& m) { pg(m, 1)->mutable_init_set(2)->set_shard_idx(3); },
       "shard_idx < (uint32_t)n.init_set().size()"},
      {"init_set position repeated", [&](auto& m) { pg(m, 1)->mutable_init_set(2)->set_shard_idx(1); },
       "init_set shard_idx is not repeated"},
      {"auth_set position outside init_set", [&](auto& m) { pg(m, 1)->mutable_auth_set(0)->set_shard_idx(3); },
       "auth shard_idx < (uint32_t)n.init_set().size()"},
      {"more than 128 authoritative shards",
       [&](auto& m) {
         // 200 positions leave room for 129 authoritative ones, 0 to 128. The count is checked
         // before the positions, so this row expects the limit on the count although position 128
         // is over its own limit too.
         auto* p = widen(m, 200);
         for (uint32_t i = 0; i <= 128; ++i) AddShard(p->mutable_auth_set(), 0, i);
       },
       "auth_set.size() <= CM_MAX_AUTH_SHARDS"},
      {"authoritative position 128 or above", [&](auto& m) { AddShard(widen(m, 200)->mutable_auth_set(), 0, 130); },
       "auth shard_idx < CM_MAX_AUTH_SHARDS"},
      // A level's fields are kept in 8 bits: 260 data shards would read as 4.
      {"data_shard_cnt beyond 8 bits", [&](auto& m) { ec(m, 260, 2, 4096); }, "protect level fields <= 255"},
      {"ec_type beyond 8 bits", [&](auto& m) { ec(m, 4, 2, 4096)->set_ec_type(static_cast<::store::ECType>(257)); },
       "protect level fields <= 255"},
      {"ec stripe unit 0", [&](auto& m) { ec(m, 4, 2, 0); }, "ec stripe_unit_size > 0"},
      {"ec without data shards", [&](auto& m) { ec(m, 0, 2, 4096); },
       "ec 0 < data_shard_cnt && 0 < parity_shard_cnt && data_shard_cnt + parity_shard_cnt <= CM_MAX_AUTH_SHARDS"},
      {"ec without parity", [&](auto& m) { ec(m, 4, 0, 4096); },
       "ec 0 < data_shard_cnt && 0 < parity_shard_cnt && data_shard_cnt + parity_shard_cnt <= CM_MAX_AUTH_SHARDS"},
      {"ec shards beyond 128", [&](auto& m) { ec(m, 120, 9, 4096); },
       "ec 0 < data_shard_cnt && 0 < parity_shard_cnt && data_shard_cnt + parity_shard_cnt <= CM_MAX_AUTH_SHARDS"},
      // k x unit wraps to 0 in 32 bits: every stripe computation divides by it.
      {"ec stripe width beyond 32 bits", [&](auto& m) { ec(m, 4, 1, 1u << 30); },
       "ec (data_shard_cnt + parity_shard_cnt) * stripe_unit_size <= UINT32_MAX"},
      {"ec stripe of every shard beyond 32 bits", [&](auto& m) { ec(m, 2, 2, 1u << 30); },
       "ec (data_shard_cnt + parity_shard_cnt) * stripe_unit_size <= UINT32_MAX"},
  };

  ASSERT_TRUE(map_.InstallCDMap(FullAnswer(6, 20, 8, 4)));
  for (const Case& c : cases) {
    // Pool 6 has a map; pool 9 has none, and the second round goes through
    // the interface.
    for (uint32_t pool_id : {6u, 9u}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", pool " << pool_id);
      // Built anew each round because breakit changes it. Version 21 differs from the installed
      // 20, so an install that went through would show in GetCDMapVer.
      Answer a = FullAnswer(6, 21, 8, 4);
      // The map does not know this vdisk; finding it afterwards would mean that part of a refused
      // answer was installed.
      AddVdisk(a, 999, "new");
      c.breakit(*a.mutable_cdmap());
      a.mutable_cdmap()->mutable_pool()->set_pool_id(pool_id);
      const std::string before = Dump(map_);
      ScopedCapture capture;
      if (pool_id == 6) {
        EXPECT_FALSE(map_.InstallCDMap(a));
      } else {
        static_cast<CDMAPInterface&>(map_).NotifyCDMapChanged(a);
      }
      const auto errors = ErrorLines(capture);
      // Exactly one line, because checking stops at the first limit that fails. The assertion has
      // to end the test here, as errors[0] is read next.
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_NE(errors[0].find(std::string("check failed: ") + c.check), std::string::npos) << errors[0];
      EXPECT_NE(errors[0].find("pool " + std::to_string(pool_id) + " version 21"), std::string::npos) << errors[0];
      EXPECT_EQ(Dump(map_), before);
      EXPECT_EQ(map_.GetCDMapVer(6), 20u);
      EXPECT_EQ(map_.GetCDMapVer(9), 0u);
      EXPECT_EQ(map_.GetVdiskAddrByVdiskId(0, 999), nullptr);
    }
  }
  // The same answers, mended, install.
  Answer ok = FullAnswer(6, 22, 8, 4);
  widen(*ok.mutable_cdmap(), 200);
  // The widest erasure-coded stripe that fits.
  ec(*ok.mutable_cdmap(), 4, 2, 0x2AAAAA80u);
  for (uint32_t i = 0; i < 128; ++i)
    AddShard(ok.mutable_cdmap()->mutable_pgs_set()->mutable_pgs(1)->mutable_auth_set(), 0, i);
  ASSERT_TRUE(map_.InstallCDMap(ok));
  EXPECT_EQ(map_.GetCDMapVer(6), 22u);
  std::vector<ShardInfoS>* shards = nullptr;
  EXPECT_EQ(map_.GetAddrsByPGId(PgIdOf(6, 1), &shards), 128u);
  // The list is the map's own reused one, whose size need not equal the count; with 128 shards it
  // is filled to the end. The other 72 positions of the init_set are not authoritative and are not
  // returned.
  EXPECT_EQ(shards->size(), CM_MAX_AUTH_SHARDS);
}

}  // namespace
}  // namespace zelbo::tolm::store
