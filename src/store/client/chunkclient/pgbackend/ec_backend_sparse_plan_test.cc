// Erasure-coded sparse read plans (k 4, m 2, unit 4096): which shards the
// first plan reads, what every shard request carries, the stage-3 plan over
// given shards, the refusals; and the two lookups a distribution map
// inherits when it does not answer them itself.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/testing/log_capture.h"
#include "store/client/chunkclient/io/chunkiorequest.h"
#include "store/client/chunkclient/pgbackend/ec_backend.h"
#include "store/client/chunkclient/testing/ec_fixture.h"
#include "store/client/chunkclient/testing/fake_cdmap.h"

namespace zelbo::tolm::store::cc::ec_sparse_plan_test {
namespace {

using zelbo::tolm::test::ScopedCapture;

constexpr int kWarning = 3;

class ECSparsePlan : public test::ECFixture {
 protected:
  // Segments (1000, 2000), (50000, 100), (60000, 10000): read segments
  // (0, 4096) and (12288, 8192) on every shard.
  void SetUp() override {
    ECFixture::SetUp();
    const uint32_t at[3][2] = {{1000, 2000}, {50000, 100}, {60000, 10000}};
    segs_.resize(3);
    for (size_t i = 0; i < 3; ++i) {
      segs_[i].offset = at[i][0];
      segs_[i].length = at[i][1];
      ctx_.segments.push_back(&segs_[i]);
    }
    ctx_.chunk_id = kChunk;
    ctx_.io_flag = kIoFlagMetaOnly | 0x100;
  }
  static std::vector<uint32_t> Shards(const ChunkGroupSparseIORequest& g) {
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < g.SparseIORequestNum(); ++i) out.push_back(g.GetSparseIORequest(i)->shard_idx);
    return out;
  }
  // Each request of `g` as the pool would send it: its own copy of the
  // read segments, the chunk's shard, the context's flags, no decode.
  void ExpectRequests(ECChunkGroupSparseIORequest* g) {
    const std::vector<std::pair<uint32_t, uint32_t>> want = {{0, 4096}, {12288, 8192}};
    for (uint32_t i = 0; i < g->SparseIORequestNum(); ++i) {
      SparseChunkIORequest* r = g->GetSparseIORequest(i);
      SCOPED_TRACE("shard " + std::to_string(r->shard_idx));
      std::vector<std::pair<uint32_t, uint32_t>> got;
      for (const ReadSegment& s : r->segments) got.emplace_back(s.offset, s.length);
      EXPECT_EQ(got, want);
      if (i > 0) {
        EXPECT_NE(r->segments.data(), g->GetSparseIORequest(0)->segments.data()) << "a copy of its own";
      }
      EXPECT_EQ(r->chunk_id, kChunk);
      EXPECT_EQ(r->disk.disk_id, 51u + r->shard_idx);
      EXPECT_EQ(r->disk.shard_idx, r->shard_idx);
      EXPECT_EQ(r->group_req, g);
      EXPECT_TRUE(r->is_ec);
      EXPECT_FALSE(r->decode_in_ec);
      EXPECT_EQ(r->io_flag, ctx_.io_flag);
      EXPECT_TRUE(r->data.empty());
      EXPECT_TRUE(r->meta.empty());
    }
    EXPECT_EQ(g->expected_len_, 12100u);
    EXPECT_EQ(g->stripe_cnt_, 3u);
    ASSERT_EQ(g->seg_stripes_.size(), 3u);
    EXPECT_EQ(g->need_cnt_, kK);
    EXPECT_EQ(g->data_shard_cnt_, kK);
  }

  std::vector<ReadSegment> segs_;
  AioSparseReadChunkContext ctx_;
};

TEST_F(ECSparsePlan, FirstPlanReadsTheMinimumSetAtStage2) {
  struct Case {
    const char* what;
    std::vector<int> down;
    std::vector<uint32_t> shards;
    bool code_shard;
  };
  const std::vector<Case> cases = {
      {"every data shard up", {}, {0, 1, 2, 3}, false},
      {"a code shard down", {4}, {0, 1, 2, 3}, false},
      {"data shard 1 down", {1}, {0, 2, 3, 4}, true},
      {"data shard 3 and code shard 4 down", {3, 4}, {0, 1, 2, 5}, true},
      {"two data shards down", {0, 2}, {1, 3, 4, 5}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MockDownSettings down;
    down.shards = c.down;
    backend_->set_mock_down(down);
    std::unique_ptr<ChunkGroupSparseIORequest> plan(backend_->GenerateChunkSparseIORequest(&ctx_));
    auto* g = dynamic_cast<ECChunkGroupSparseIORequest*>(plan.get());
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(Shards(*g), c.shards);
    EXPECT_EQ(g->HaveCodeShardRequest(), c.code_shard);
    EXPECT_EQ(g->stage_, kReadStageFullStripe);
    EXPECT_EQ(g->total_cnt_, kK);
    EXPECT_EQ(g->success_cnt_ + g->failed_cnt_ + g->not_exist_cnt_, 0u);
    EXPECT_FALSE(g->IsCallback());
    ExpectRequests(g);
  }
}

TEST_F(ECSparsePlan, FewerThanKShardsOrStripesPast32BitsGiveNoPlan) {
  {
    // The codec's minimum set of too few shards is empty.
    ScopedCapture capture;
    MockDownSettings down;
    down.shards = {0, 4, 5};
    backend_->set_mock_down(down);
    EXPECT_EQ(backend_->GenerateChunkSparseIORequest(&ctx_), nullptr);
    std::vector<std::string> warnings;
    for (const auto& r : capture.Records()) {
      if (r.severity == kWarning) warnings.push_back(r.message);
    }
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("chunk_id=" + std::to_string(kChunk) + " have not enough shards, real_to_read.size()=0"),
              std::string::npos)
        << warnings[0];
  }
  backend_->set_mock_down({});
  // The stripe of a segment in the last 16384 bytes below 2^32 would end
  // at 2^32; the whole stripe before it still fits.
  segs_.back().offset = 0xFFFFF000u;
  segs_.back().length = 96;
  EXPECT_EQ(backend_->GenerateChunkSparseIORequest(&ctx_), nullptr);
  segs_.back().offset = 0xFFFF8000u;
  segs_.back().length = 0x4000u;
  std::unique_ptr<ChunkGroupSparseIORequest> g(backend_->GenerateChunkSparseIORequest(&ctx_));
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->GetSparseIORequest(0)->segments.back().offset, 0xFFFF8000u / kK);
  AioSparseReadChunkContext empty;
  empty.chunk_id = kChunk;
  EXPECT_EQ(backend_->GenerateChunkSparseIORequest(&empty), nullptr);
}

// The stage-3 plan takes the shards it is given, code shards included.
TEST_F(ECSparsePlan, FullStripePlanOverGivenShards) {
  struct Case {
    const char* what;
    std::set<int> shards;
    uint16_t stage;
    bool code_shard;
  };
  for (const Case& c : std::vector<Case>{{"every shard", {0, 1, 2, 3, 4, 5}, kReadStageAllShards, true},
                                         {"data shards", {0, 1, 2, 3}, kReadStageFullStripe, false},
                                         {"a data shard missing", {0, 2, 3, 4, 5}, kReadStageAllShards, true}}) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<ECChunkGroupSparseIORequest> g(
        backend_->GenerateFullStripeSparseReadRequest(&ctx_, c.shards, c.stage));
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(Shards(*g), std::vector<uint32_t>(c.shards.begin(), c.shards.end()));
    EXPECT_EQ(g->HaveCodeShardRequest(), c.code_shard);
    EXPECT_EQ(g->stage_, c.stage);
    ExpectRequests(g.get());
  }
}

// A map that answers neither lookup itself gets 0, its output untouched.
TEST(CDMapInterfaceDefaults, PGLookupsAnswerNothing) {
  test::ListedShardsMap map;
  map.pg_id = 7;
  map.shard_cnt = 3;
  map.listed.resize(3);
  CDMAPInterface& base = map;
  std::vector<ShardInfoS> mine;
  std::vector<ShardInfoS>* out = &mine;
  EXPECT_EQ(base.CDMAPInterface::GetAddrsByPGId(7, &out), 0u);
  EXPECT_EQ(out, &mine);
  EXPECT_EQ(base.CDMAPInterface::GetShardCntByPGId(7), 0u);
  // The overriding map answers both.
  EXPECT_EQ(base.GetAddrsByPGId(7, &out), 3u);
  EXPECT_EQ(out, &map.listed);
  EXPECT_EQ(base.GetShardCntByPGId(7), 3u);
}

}  // namespace
}  // namespace zelbo::tolm::store::cc::ec_sparse_plan_test
