// Pools and their maps: the built-in pools and the example file, every map
// keeping the invariants its readers rely on, and pool files that break one
// refused with the invariant named.
#include "tools/chunkstore_standin/pool_map.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "common/testing/temp_dir.h"

namespace zelbo::tolm::tools::chunkstore::test {
namespace {

// Ids count from 1 while the vector counts from 0: Vdisks(4) gives ids 1 to 4 at ports 40001 to
// 40004, and entry 0 is vdisk 1.
std::vector<VdiskAddress> Vdisks(uint32_t n) {
  std::vector<VdiskAddress> v;
  for (uint32_t i = 1; i <= n; ++i) v.push_back({i, "127.0.0.1:" + std::to_string(40000 + i)});
  return v;
}

// Gives each test a directory of its own, removed in TearDown whether or not the test passed.
class ChunkStoreStandinPoolFile : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = zelbo::tolm::test::MakeTempDir("chunkstore_pools"); }
  void TearDown() override { zelbo::tolm::test::RemoveTempDir(dir_); }

  // The temporary stream closes at the end of its statement, so the text is on disk before the
  // path is returned. A further call truncates the same file, so a test can write one case after
  // another.
  std::string Write(const std::string& text) {
    const std::string path = dir_ + "/pools.ini";
    std::ofstream(path) << text;
    return path;
  }

  std::string dir_;
};

TEST(ChunkStoreStandinPoolMap, BuiltInPoolsAndTheirMaps) {
  const std::vector<PoolSpec> pools = DefaultPools();
  ASSERT_EQ(pools.size(), 2u);
  for (const PoolSpec& p : pools) {
    EXPECT_EQ(CheckPoolSpec(p, 4), "") << p.pool_id;
    // Vdisk 2 is the second entry, so with four vdisks and three shards it is in the groups where
    // g mod 4 is 0, 1 or 3. The second round thus meets 12 degraded groups and 4 active ones, and
    // both outcomes of on_down are checked.
    for (const std::set<uint32_t>& down : {std::set<uint32_t>{}, std::set<uint32_t>{2}}) {
      const store::ChunkDistributionMap map = BuildMap(p, Vdisks(4), down, 7);
      EXPECT_EQ(CheckMap(map), "");
      EXPECT_EQ(map.cdmap_ver(), 7u);
      EXPECT_EQ(map.pool().pool_id(), p.pool_id);
      EXPECT_EQ(map.pool().chunk_size(), 64u << 20);
      ASSERT_EQ(map.pgs_set().pgs_size(), 16);
      EXPECT_EQ(map.vdisks_set().vdisks_set_size(), 4);
      EXPECT_EQ(map.vdisks_set().vdisks_set(0).io_address(), "127.0.0.1:40001");
      const auto& level = map.pool().protect_table(0).protect_level(0);
      EXPECT_EQ(level.stripe_unit_size(), 4096u);
      for (int g = 0; g < 16; ++g) {
        const auto& pg = map.pgs_set().pgs(g);
        // The pool id fills the top 8 bits and the group's index the rest: group 5 of pool 2 is
        // 33554432 + 5 = 33554437.
        EXPECT_EQ(pg.pg_id(), (p.pool_id << 24) | static_cast<uint32_t>(g));
        std::set<uint32_t> vdisks;
        bool on_down = false;
        for (const auto& s : pg.init_set()) {
          vdisks.insert(s.vdisk_id());
          EXPECT_GE(s.shard_gen(), 1u);
          on_down |= down.count(s.vdisk_id()) != 0;
        }
        // The set drops repeats, so its size reaches the shard count only when no vdisk holds two
        // shards of the group.
        EXPECT_EQ(vdisks.size(), p.shard_cnt()) << "distinct vdisks in group " << g;
        EXPECT_EQ(pg.pg_status(), on_down ? store::PG_STATUS_DEGRADE : store::PG_STATUS_ACTIVE);
        // The shards sit on distinct vdisks and at most one vdisk is down, so a degraded group
        // lacks exactly one shard.
        EXPECT_EQ(pg.auth_set_size(), pg.init_set_size() - (on_down ? 1 : 0));
        for (const auto& s : pg.auth_set()) EXPECT_EQ(down.count(s.vdisk_id()), 0u);
      }
    }
  }
  EXPECT_EQ(pools[0].shard_cnt(), 3u);
  EXPECT_FALSE(pools[0].erasure_coded());
  EXPECT_TRUE(pools[1].erasure_coded());
  EXPECT_EQ(pools[1].data_shard_cnt, 2u);
  EXPECT_EQ(pools[1].parity_shard_cnt, 1u);
}

TEST(ChunkStoreStandinPoolMap, ShardLengthsAndPlaces) {
  PoolSpec ec = DefaultPools()[1];  // k=2, u=4096
  struct Case {
    uint32_t position, logical, want;
  };
  // The stripe width is 2 * 4096 = 8192. At 10000 bytes one stripe is full and 1808 bytes are
  // left, which go to shard 0: 4096 + 1808, while shard 1 stays at 4096. Parity counts full
  // stripes only: none at 4096, one at 12288, two at 16384.
  for (const Case c :
       {Case{0, 4096, 4096}, Case{1, 4096, 0}, Case{2, 4096, 0}, Case{0, 12288, 8192}, Case{1, 12288, 4096},
        Case{2, 12288, 4096}, Case{0, 10000, 4096 + 1808}, Case{1, 10000, 4096}, Case{2, 16384, 8192}}) {
    EXPECT_EQ(ShardLength(ec, c.position, c.logical), c.want) << c.position << " at " << c.logical;
  }
  // A replica holds the whole logical length, even one that is no multiple of the stripe unit.
  EXPECT_EQ(ShardLength(DefaultPools()[0], 2, 12345), 12345u);

  MapSet maps;
  for (const PoolSpec& p : DefaultPools()) {
    auto view = std::make_shared<PoolView>();
    view->params = p;
    view->map = BuildMap(p, Vdisks(4), {}, 1);
    maps[p.pool_id] = view;
  }
  ShardPlace place;
  // Sequence 21 is group 5: shards on vdisks 2, 3, 4 (group g starts at vdisk g mod 4 + 1).
  ASSERT_TRUE(FindShard(maps, (uint64_t{2} << 56) | 21, 4, &place));
  EXPECT_EQ(place.group->pg_id(), (2u << 24) | 5);
  // The group's shards are on vdisks 2, 3 and 4, so vdisk 4 is at position 2. With k = 2,
  // positions from 2 up hold parity, hence the code shard below.
  EXPECT_EQ(place.position, 2u);
  EXPECT_TRUE(place.code_shard());
  EXPECT_FALSE(FindShard(maps, (uint64_t{2} << 56) | 21, 1, &place));  // not in the group
  // Vdisk 0 skips the search for a shard, so only the missing pool can make this fail.
  EXPECT_FALSE(FindShard(maps, (uint64_t{9} << 56) | 21, 0, &place));  // no such pool
}

TEST_F(ChunkStoreStandinPoolFile, TheExampleIsTheBuiltIn) {
  std::vector<PoolSpec> pools;
  std::string why;
  ASSERT_TRUE(LoadPoolFile(std::string(CHUNKSTORE_STANDIN_SOURCE_DIR) + "/pools.example.ini", &pools, &why)) << why;
  const std::vector<PoolSpec> built_in = DefaultPools();
  ASSERT_EQ(pools.size(), built_in.size());
  for (size_t i = 0; i < pools.size(); ++i) {
    // Both maps get the same vdisks and version, so a difference in the bytes comes from the
    // pool's settings. Only settings that BuildMap carries into the map are compared.
    EXPECT_EQ(BuildMap(pools[i], Vdisks(4), {}, 1).SerializeAsString(),
              BuildMap(built_in[i], Vdisks(4), {}, 1).SerializeAsString())
        << "pool " << pools[i].pool_id;
  }
}

TEST_F(ChunkStoreStandinPoolFile, BrokenPoolsAreNamed) {
  // The base for cases that append the lines to be refused, which keeps each of them to one cause.
  const std::string rep = "[pool 1]\npolicy = rep\nreplicas = 3\n";
  struct Case {
    std::string text;
    std::string why;  // found in the reason
  };
  // Some limits depend on other values: k = 3 makes a stripe of 12288 bytes, which does not divide
  // a chunk of 16384, and five replicas are too many only because the check below is given four
  // vdisks.
  const std::vector<Case> cases = {
      {"[pool 300]\npolicy = rep\nreplicas = 3\n", "invariant 1"},
      {rep + "total_pg_cnt = 12\navail_pg_cnt = 12\n", "invariant 2"},
      {rep + "avail_pg_cnt = 32\n", "invariant 2"},
      {rep + "total_pg_cnt = 131072\navail_pg_cnt = 70000\n", "invariant 2"},
      {"[pool 1]\npolicy = 3\nk = 1\nm = 1\n", "invariant 5"},
      {"[pool 1]\npolicy = ec\nk = 300\nm = 1\n", "invariant 7"},
      {"[pool 1]\npolicy = ec\nk = 2\nm = 1\nec_type = 2\n", "ec_type 2"},
      {rep + "stripe_unit = 8192\n", "stripe_unit must be 4096"},
      {"[pool 1]\npolicy = ec\nk = 3\nm = 1\nchunk_size = 16384\n", "multiple of the stripe width"},
      {"[pool 1]\npolicy = rep\nreplicas = 5\n", "need as many servers"},
      {"[pool 0]\npolicy = rep\nreplicas = 3\n", "pools are 1 to 255"},
      {rep + "type = 9\n", "type must be 1 to 5"},
      {rep + "avail_pg_cnt = 0\n", "no group"},
      {rep + "room_percent = 100\n", "room_percent must be 0 to 99"},
      {rep + "colour = blue\n", "unknown key 'colour'"},
      {rep + "chunk_size = lots\n", "is no number"},
      {"[pool 1]\npolicy = rep\nk = 2\n", "a rep pool takes replicas"},
      {"[pool 1]\npolicy = ec\nreplicas = 2\n", "an ec pool takes k and m"},
      {"[pools]\nname = x\n", "sections are named"},
      {rep + "[pool 1]\n", "duplicate section name"},
      {"", "no pool"},
  };
  for (const Case& c : cases) {
    std::vector<PoolSpec> pools;
    std::string why;
    // Either step may refuse: the loader, or CheckPoolSpec for a file that loads. The second runs
    // only after the first succeeds, so it never overwrites the loader's reason.
    bool refused = !LoadPoolFile(Write(c.text), &pools, &why);
    if (!refused) {
      for (const PoolSpec& p : pools) {
        // Each pool overwrites the reason, so the loop stops at the first one refused; a good pool
        // after it would clear the reason.
        why = CheckPoolSpec(p, 4);
        if (!why.empty()) break;
      }
      refused = !why.empty();
    }
    EXPECT_TRUE(refused) << c.text;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.text << "\nreason: " << why;
  }
}

TEST(ChunkStoreStandinPoolMap, MapsThatBreakAnInvariant) {
  // The unbroken map must pass first, so that a failure below comes from the one change made to
  // it.
  const store::ChunkDistributionMap good = BuildMap(DefaultPools()[0], Vdisks(4), {}, 1);
  ASSERT_EQ(CheckMap(good), "");
  struct Case {
    const char* want;
    std::function<void(store::ChunkDistributionMap*)> breaks;
  };
  // Each change leaves the rest of the map as built. Giving init_set entry 1 the index 0, for
  // instance, makes two shards share an index, and removing the last vdisk leaves groups that
  // still name vdisk 4.
  const std::vector<Case> cases = {
      {"invariant 1", [](auto* m) { m->mutable_pgs_set()->mutable_pgs(3)->set_pg_id((2u << 24) | 3); }},
      {"invariant 3", [](auto* m) { m->mutable_pgs_set()->mutable_pgs()->RemoveLast(); }},
      {"invariant 3", [](auto* m) { m->mutable_pgs_set()->mutable_pgs(3)->set_pg_id((1u << 24) | 4); }},
      {"invariant 4", [](auto* m) { m->mutable_pgs_set()->mutable_pgs(0)->mutable_init_set(1)->set_shard_idx(0); }},
      {"invariant 4", [](auto* m) { m->mutable_pgs_set()->mutable_pgs(0)->mutable_auth_set(2)->set_shard_idx(3); }},
      {"invariant 5", [](auto* m) { m->mutable_pgs_set()->mutable_pgs(0)->set_cur_protect_idx(1); }},
      {"invariant 5", [](auto* m) { m->mutable_pgs_set()->mutable_pgs(0)->mutable_auth_set()->RemoveLast(); }},
      {"invariant 5",
       [](auto* m) {
         m->mutable_pool()->mutable_protect_table(0)->add_protect_level()->set_protect_policy(
             store::PROTECT_POLICY_REP);
       }},
      {"invariant 6", [](auto* m) { m->mutable_vdisks_set()->mutable_vdisks_set()->RemoveLast(); }},
      {"invariant 7",
       [](auto* m) { m->mutable_pool()->mutable_protect_table(0)->mutable_protect_level(0)->set_folding_size(-1); }},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, or the breaks would add up and an earlier one could be reported
    // instead.
    store::ChunkDistributionMap map = good;
    c.breaks(&map);
    EXPECT_NE(CheckMap(map).find(c.want), std::string::npos) << c.want << ": " << CheckMap(map);
  }
}

}  // namespace
}  // namespace zelbo::tolm::tools::chunkstore::test
