// Backend set-up and the shard view.
#include "store/client/chunkclient/pgbackend/pg_backend.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/testing/death.h"
#include "store/client/chunkclient/io/chunkiorequest.h"
#include "store/client/chunkclient/pgbackend/ec_backend.h"
#include "store/client/chunkclient/pgbackend/rep_backend.h"
#include "store/client/chunkclient/testing/chunk_fixture.h"
#include "store/client/chunkclient/testing/fake_cdmap.h"

namespace zelbo::tolm::store::cc::pg_backend_test {

namespace answers = ::zelbo::tolm::store::testing;

using test::FakePools;

// Cases that leave out the generation show it as the trailing "/1" in the strings View returns.
ShardInfoS Shard(uint8_t idx, uint32_t vdisk, uint64_t gen = 1) {
  ShardInfoS s;
  s.shard_idx = idx;
  s.vdisk_id = vdisk;
  s.shard_gen = gen;
  return s;
}

// (shard index, vdisk, generation) of each active entry.
std::vector<std::string> View(const PGBackend& b) {
  std::vector<std::string> out;
  for (const ShardInfoS& s : b.active_shards()) {
    out.push_back(std::to_string(s.shard_idx) + "/" + std::to_string(s.vdisk_id) + "/" + std::to_string(s.shard_gen));
  }
  return out;
}

using test::Level;

class PgBackend : public test::ChunkFixture {};

// Follows one cached backend through the pool: the view it starts with, repeated lookups that must
// return the same object, and a map change that takes its group away.
TEST_F(PgBackend, ShardViewOfAGroupWithAShardWithoutDisk) {
  Pool* pool = core_->GetPool(kGapPool);
  const uint32_t pg = PgIdOf(kGapPool, 0);
  std::vector<ProtectLevel>* levels = nullptr;
  const uint32_t n = core_->cdmap()->GetProtectInfoByPGId(pg, &levels);
  PGBackend* b = pool->GetPGBackend(pg, levels, n);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(View(*b), (std::vector<std::string>{"0/21/7", "1/22/7", "3/23/7"}));
  EXPECT_EQ(b->GetShardInfoById(2), nullptr);
  // Lookup goes by shard index and not by position: index 2 has no entry, so index 3 sits at
  // position 2 of the list.
  EXPECT_EQ(b->GetShardInfoById(3), &b->active_shards()[2]);
  EXPECT_EQ(b->GetShardInfoById(0), &b->active_shards()[0]);
  EXPECT_EQ(b->GetShardInfoById(4), nullptr);
  // Cached: the same backend, whatever levels come with later calls.
  std::vector<ProtectLevel> other = {Level(1, 4, 2, 4096)};
  // The levels passed here are erasure-coded and differ from those the backend was made with, so a
  // pool that built again would return another pointer and raise the count checked below.
  EXPECT_EQ(pool->GetPGBackend(pg, &other, 1), b);
  EXPECT_EQ(pool->GetPGBackend(pg), b);
  EXPECT_EQ(FakePools::Get().backends_made, 1);

  // A map that lost the PG empties the list.
  answers::Answer gone = answers::PoolAnswer(kGapPool, 8, 1, 0, {{4, 0}});
  ASSERT_TRUE(core_->NotifyCDMapChanged(&gone));
  // With no map argument the update reads the map of the thread's current core, which is how the
  // answer just delivered reaches the backend.
  b->UpdateActiveShardInfo(pg);
  EXPECT_TRUE(b->active_shards().empty());
  EXPECT_EQ(b->GetShardInfoById(0), nullptr);
}

// Feeds hand-written shard lists straight into the update, so that order, range, duplicates and
// missing disks are each seen on their own.
TEST_F(PgBackend, ShardViewOfListedShards) {
  struct Case {
    std::string name;
    uint32_t shard_cnt;
    std::vector<ShardInfoS> listed;
    std::vector<std::string> want;
  };
  // In the duplicate case slot 1 first takes vdisk 11 and is then overwritten by vdisk 21 of
  // generation 2, giving "1/21/2". With a count of 3, index 3 is out of range and dropped, while
  // the unlisted index 1 leaves no entry. With a count of 0 there are no slots, so even index 0 is
  // skipped.
  const std::vector<Case> cases = {
      {"unsorted", 4, {Shard(3, 13), Shard(0, 10), Shard(1, 11)}, {"0/10/1", "1/11/1", "3/13/1"}},
      {"index at the count", 3, {Shard(0, 10), Shard(3, 13), Shard(2, 12)}, {"0/10/1", "2/12/1"}},
      {"duplicate: the later wins", 3, {Shard(1, 11, 1), Shard(0, 10), Shard(1, 21, 2)}, {"0/10/1", "1/21/2"}},
      {"no vdisk", 3, {Shard(0, 0), Shard(1, 11), Shard(2, 0)}, {"1/11/1"}},
      {"no shard count", 0, {Shard(0, 10)}, {}},
  };
  // The pool must carry the same id as the PG ids used below, or the update's assertion would stop
  // the test.
  Pool pool(kRepPool, core_.get());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ListedShardsMap map;
    map.pg_id = PgIdOf(kRepPool, 5);
    map.shard_cnt = c.shard_cnt;
    map.listed = c.listed;
    RepBackend b(&pool, 4096);
    b.UpdateActiveShardInfo(map.pg_id, &map);
    EXPECT_EQ(View(b), c.want);
    // Copies: a later change of the map's list does not show.
    map.listed.clear();
    EXPECT_EQ(View(b), c.want);
    // A PG the map does not know: empty.
    b.UpdateActiveShardInfo(PgIdOf(kRepPool, 6), &map);
    EXPECT_TRUE(b.active_shards().empty());
  }
}

TEST_F(PgBackend, AShardViewOfAnotherPoolStops) {
  Pool pool(kRepPool, core_.get());
  RepBackend b(&pool, 4096);
  test::ListedShardsMap map;
  // The pool check comes before any use of the map, so an unfilled map is enough here. The
  // parentheses are escaped because the expected output is matched as a pattern.
  TOLM_EXPECT_DEATH_OUTPUT(b.UpdateActiveShardInfo(PgIdOf(2, 0), &map), "`pool_id == pool_->GetPoolID\\(\\)'");
}

// A backend with nothing of its own.
class BareBackend : public PGBackend {
 public:
  using PGBackend::PGBackend;
  // The stubs exist because these methods are pure virtual in the base; without them the class
  // could not be instantiated.
  int ConstructReadData(AioReadChunkContext*, SingleChunkIORequest*) override { return 0; }
  int ConstructReadData(AioSparseReadChunkContext*, SparseChunkIORequest*) override { return 0; }
  // Overriding this overload hides the base's append overload of the same name, which the
  // using-declaration below makes visible again.
  ChunkGroupIORequest* GenerateChunkIORequest(AioReadChunkContext*) override { return nullptr; }
  using PGBackend::GenerateChunkIORequest;
  ChunkGroupSparseIORequest* GenerateChunkSparseIORequest(AioSparseReadChunkContext*) override { return nullptr; }
};

// Runs Create over accepted and refused levels, then checks that an erasure-coded backend took its
// shard counts and units from the level.
TEST_F(PgBackend, CreateByLevel) {
  struct Case {
    std::string name;
    ProtectLevel level;
    bool made;
    uint32_t stripe_width;
  };
  // An erasure-coded stripe is the data shard count times the unit: 4 * 4096 = 16384 and 2 * 65536
  // = 131072. A replicated backend reports the unit itself, so a unit of 0 is accepted and gives
  // width 0.
  const std::vector<Case> cases = {
      {"replicated", Level(2, 3, 0, 4096), true, 4096},
      {"replicated without stripe unit", Level(2, 3, 0, 0), true, 0},
      {"reed-solomon k4 m2", Level(1, 4, 2, 4096, 0), true, 16384},
      {"cauchy k2 m1", Level(1, 2, 1, 65536, 1), true, 131072},
      {"hec is not built here", Level(1, 4, 2, 4096, 2), false, 0},
      {"unknown ec_type", Level(1, 4, 2, 4096, 9), false, 0},
      {"stripe unit 0", Level(1, 4, 2, 0), false, 0},
      {"stripe unit not a multiple of 64", Level(1, 4, 2, 100), false, 0},
      {"unknown policy", Level(0, 4, 2, 4096), false, 0},
  };
  Pool pool(kRepPool, core_.get());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Create returns a raw pointer that the caller owns, so it goes straight into a unique_ptr.
    std::unique_ptr<PGBackend> b(PGBackend::Create(&pool, c.level));
    ASSERT_EQ(b != nullptr, c.made);
    if (!b) continue;
    EXPECT_EQ(b->GetStripeWidth(), c.stripe_width);
    EXPECT_TRUE(b->active_shards().empty());
    auto* ec = dynamic_cast<ECBackend*>(b.get());
    if (ec == nullptr) {
      AioAppendChunkContext append;
      EXPECT_EQ(b->GenerateChunkIORequest(&append, nullptr), nullptr) << "no append plan";
    }
    if (ec != nullptr) {
      EXPECT_EQ(ec->GetDataShardCnt(), c.level.data_shard_cnt);
      EXPECT_EQ(ec->sinfo().stripe_unit, c.level.stripe_unit_size);
      // One 64-byte meta per 4096 bytes makes the meta unit the stripe unit shifted right by 6:
      // 4096 gives 64 and 65536 gives 1024.
      EXPECT_EQ(ec->sinfo().meta_unit, c.level.stripe_unit_size >> 6);
      ASSERT_NE(ec->ec_impl(), nullptr);
      EXPECT_EQ(ec->ec_impl()->get_data_chunk_count(), c.level.data_shard_cnt);
      // Data and parity shards together: 6 for k4 m2 and 3 for k2 m1.
      EXPECT_EQ(ec->ec_impl()->get_chunk_count(), uint32_t{c.level.data_shard_cnt} + c.level.parity_shard_cnt);
      // A read of nothing gets no plan, sparse or not; the completions
      // refuse a reply without a group.
      AioReadChunkContext read;
      AioSparseReadChunkContext sparse;
      EXPECT_EQ(ec->GenerateChunkIORequest(&read), nullptr);
      EXPECT_EQ(ec->GenerateChunkSparseIORequest(&sparse), nullptr);
      EXPECT_EQ(ec->ConstructReadData(&read, nullptr), -12305);
      EXPECT_EQ(ec->ConstructReadData(&sparse, nullptr), -12305);
    }
  }
  // Shows the base's own answer, since the bare class does not override the stripe width.
  BareBackend bare(&pool);
  EXPECT_EQ(bare.GetStripeWidth(), 0u);
}

// A refusal must leave nothing behind in the pool: the second call brings no levels and still gets
// null, and the count of backends made stays 0.
TEST_F(PgBackend, APoolGetsNoBackendForARefusedLevel) {
  Pool* pool = core_->GetPool(kECPool);
  std::vector<ProtectLevel> bad = {Level(1, 2, 1, 0)};
  EXPECT_EQ(pool->GetPGBackend(PgIdOf(kECPool, 0), &bad, 1), nullptr);
  EXPECT_EQ(pool->GetPGBackend(PgIdOf(kECPool, 0)), nullptr);
  EXPECT_EQ(FakePools::Get().backends_made, 0);
}

}  // namespace zelbo::tolm::store::cc::pg_backend_test
