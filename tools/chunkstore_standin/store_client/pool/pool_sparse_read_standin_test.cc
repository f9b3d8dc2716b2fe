// Sparse reads through the real client and pool against the stand-in chunk
// store on loopback: a k 4, m 2 chunk of five stripes and a tail read back
// by fixed and seeded segment lists with no shard, one and two shards out
// of the map, failing or hanging; the 3-replica pool with a failing
// replica; and a core whose normal reads take the data path, whose sparse
// reads still go over the RPC layer and complete.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tools/chunkstore_standin/store_client/pool/pool_read_standin_fixture.h"

namespace zelbo::tolm::store::cc::read_standin::sparse {
namespace {

// Five stripes (W 16384) and an 8192-byte tail.
constexpr uint32_t kChunkLen = 5 * 4 * kUnit + 2 * kUnit;

using Segs = std::vector<std::pair<uint32_t, uint32_t>>;

// `n` ascending, non-overlapping segments of [0, len) from `seed`: some
// touching, some inside one stripe, some across stripes and into the tail;
// offsets and lengths multiples of `grain`.
Segs Seeded(uint32_t seed, size_t n, uint32_t len, uint32_t grain) {
  std::mt19937 rng(seed);
  Segs out;
  uint32_t at = 0;
  while (out.size() < n) {
    const uint32_t gap = rng() % 3 == 0 ? 0 : (rng() % 3000) / grain * grain;
    const uint32_t size = std::max<uint32_t>(grain, (rng() % 9000) / grain * grain);
    if (at + gap + size > len) break;
    out.emplace_back(at + gap, size);
    at += gap + size;
  }
  return out;
}

class SparseStandinBase : public ReadStandinBase {
 protected:
  // Reads `segs` of `chunk` sparsely; every segment must hold the bytes
  // and metas written there.
  void ExpectSparseReadBack(uint64_t chunk, const Segs& segs, const std::string& data, const std::string& meta) {
    // On the heap: a read that never completes keeps them, so that a late
    // completion finds them still there.
    struct Wait {
      AioSparseReadChunkContext ctx;
      std::vector<ReadSegment> segs;
      bool done = false;
    };
    auto owned = std::make_unique<Wait>();
    Wait& w = *owned;
    std::vector<ReadSegment>& s = w.segs;
    s.resize(segs.size());
    for (size_t i = 0; i < segs.size(); ++i) {
      s[i].offset = segs[i].first;
      s[i].length = segs[i].second;
      w.ctx.segments.push_back(&s[i]);
    }
    w.ctx.chunk_id = chunk;
    w.ctx.ret = 1;
    w.ctx.priv = &w;
    w.ctx.callback_complete = [](AioSparseReadChunkContext* c) { static_cast<Wait*>(c->priv)->done = true; };
    ASSERT_EQ(core_->AioSparseReadChunk(&w.ctx), 0);
    const bool done = common::test::WaitUntil(
        [&] {
          core_->ProcessCompletion(16);
          return w.done;
        },
        std::chrono::seconds(60));
    if (!done) owned.release();  // NOLINT(bugprone-unused-return-value): left to the late completion
    ASSERT_TRUE(done) << "the read completes";
    ASSERT_EQ(w.ctx.ret, 0);
    for (size_t i = 0; i < segs.size(); ++i) {
      const auto [off, len] = segs[i];
      ASSERT_EQ(s[i].data.to_string(), data.substr(off, len)) << "segment " << i << " at " << off << " of " << len;
      ASSERT_EQ(s[i].meta.to_string(), meta.substr(off >> 6, len >> 6)) << "segment " << i << " metas";
    }
  }
};

const Segs kFixed = {{1000, 2000}, {50000, 100}, {60000, 10000}};

class PoolSparseReadStandin : public SparseStandinBase, public ::testing::WithParamInterface<DownCase> {
 protected:
  void SetUp() override {
    SparseStandinBase::SetUp();
    if (HasFatalFailure()) return;
    chunk_ = OpenAndAlloc(kEC42Pool);
    ASSERT_NE(chunk_, 0u);
    data_ = Bytes(kChunkLen, 17);
    meta_ = Bytes(kChunkLen >> 6, 18);
    Write(chunk_, data_, meta_, 6 * kUnit);
    vdisks_ = Vdisks(kEC42Pool, chunk_, 6);
  }
  void TakeDown(const DownCase& c) { TakeShardsDown(c, kEC42Pool, chunk_, vdisks_); }

  uint64_t chunk_ = 0;
  std::string data_, meta_;
  std::vector<uint32_t> vdisks_;
};

TEST_P(PoolSparseReadStandin, EverySegmentReadsBackAsWritten) {
  TakeDown(GetParam());
  {
    SCOPED_TRACE("fixed segments");
    ExpectSparseReadBack(chunk_, kFixed, data_, meta_);
  }
  {
    SCOPED_TRACE("a seeded set of many");
    const Segs many = Seeded(31, 40, kChunkLen, 1);
    ASSERT_GE(many.size(), 12u);
    ExpectSparseReadBack(chunk_, many, data_, meta_);
  }
  {
    SCOPED_TRACE("the tail alone and the whole chunk");
    ExpectSparseReadBack(chunk_, {{kChunkLen - 8192, 8192}}, data_, meta_);
    ExpectSparseReadBack(chunk_, {{0, kChunkLen}}, data_, meta_);
  }
}

std::vector<DownCase> DownCases() {
  return {{Down::kMarked, {}},     {Down::kMarked, {1}},    {Down::kMarked, {4}},     {Down::kMarked, {0, 2}},
          {Down::kMarked, {3, 5}}, {Down::kFailing, {2}},   {Down::kFailing, {0, 3}}, {Down::kFailing, {1, 4}},
          {Down::kHanging, {1}},   {Down::kHanging, {2, 5}}};
}

INSTANTIATE_TEST_SUITE_P(Shards, PoolSparseReadStandin, ::testing::ValuesIn(DownCases()),
                         [](const auto& info) { return Name(info.param); });

using PoolSparseReadStandinRep = SparseStandinBase;

TEST_F(PoolSparseReadStandinRep, AFailingReplicaIsPassedOver) {
  const uint64_t chunk = OpenAndAlloc(kRepPool);
  ASSERT_NE(chunk, 0u);
  const std::string data = Bytes(kChunkLen, 5), meta = Bytes(kChunkLen >> 6, 6);
  Write(chunk, data, meta, 5 * kUnit);
  const std::vector<uint32_t> vdisks = Vdisks(kRepPool, chunk, 3);
  StartCore(kShortTimeoutMs);
  PoolInfo info;
  ASSERT_EQ(core_->OpenPool(kRepPool, &info), 0);
  ASSERT_EQ(store_->SetServerGone(vdisks[0], true), "");
  const int64_t before = store_->CallCount("sparse_read");
  ExpectSparseReadBack(chunk, kFixed, data, meta);
  EXPECT_EQ(store_->CallCount("sparse_read") - before, 1) << "the gone server received nothing";
  // Metas per segment hold exactly when every segment is of whole 64-byte
  // units: the replica's metas follow its data back to back.
  ExpectSparseReadBack(chunk, Seeded(47, 40, kChunkLen, 64), data, meta);
  store_->SetReplyCode("sparse_read", 12118, 1);  // the second replica fails too
  ExpectSparseReadBack(chunk, kFixed, data, meta);
}

// Sparse shard reads have no data-path form: a core whose normal reads
// take the data path still reads them over the RPC layer.
TEST_F(PoolSparseReadStandinRep, ADataPathCoreReadsOverTheRPCLayer) {
  const uint64_t ec_chunk = OpenAndAlloc(kEC42Pool);
  const uint64_t rep_chunk = OpenAndAlloc(kRepPool);
  const std::string data = Bytes(kChunkLen, 9), meta = Bytes(kChunkLen >> 6, 10);
  Write(ec_chunk, data, meta, 6 * kUnit);
  Write(rep_chunk, data, meta, 6 * kUnit);
  const std::vector<uint32_t> vdisks = Vdisks(kEC42Pool, ec_chunk, 6);
  StartCore(kShortTimeoutMs, false);
  PoolInfo info;
  ASSERT_EQ(core_->OpenPool(kEC42Pool, &info), 0);
  ASSERT_EQ(core_->OpenPool(kRepPool, &info), 0);
  const int64_t before = store_->CallCount("sparse_read");
  ExpectSparseReadBack(rep_chunk, kFixed, data, meta);
  ExpectSparseReadBack(ec_chunk, kFixed, data, meta);
  // A failing data shard: the stage-3 retry goes over the RPC layer too.
  ASSERT_EQ(store_->SetServerGone(vdisks[1], true), "");
  ExpectSparseReadBack(ec_chunk, kFixed, data, meta);
  Quiesce();  // the stage-3 reply after the early decode
  EXPECT_EQ(store_->CallCount("sparse_read") - before, 1 + 4 + 3 + 5);
  EXPECT_TRUE(test::FakeNetwork::Get().Sends().empty()) << "nothing took the data path";
}

}  // namespace
}  // namespace zelbo::tolm::store::cc::read_standin::sparse
