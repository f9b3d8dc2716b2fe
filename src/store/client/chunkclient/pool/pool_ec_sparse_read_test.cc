// The pool's erasure-coded sparse reads: reply counting, the early decode,
// the outcome at a group's last reply, the one retry over every shard and
// its refusals, on cores of both routes. The plans are the real backend's;
// what the replies assemble to is scripted, so that each outcome can be had
// on demand.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/erasure_code/erasure_code.h"
#include "common/error.h"
#include "common/testing/log_capture.h"
#include "store/client/chunkclient/pgbackend/ec_backend.h"
#include "store/client/chunkclient/pool/pool_sparse_read_fixture.h"

namespace zelbo::tolm::store::cc::read_test::ec_sparse {
namespace {

using zelbo::tolm::store::cc::test::LinesWith;
using zelbo::tolm::test::ScopedCapture;

constexpr int kDecodeFailed = -5;

using Segs = std::vector<std::pair<uint32_t, uint32_t>>;

// Segments in stripe 0, stripe 3 and across stripes 4 and 5 (W 16384).
const Segs kSegs = {{1000, 2000}, {50000, 100}, {60000, 10000}};
constexpr uint32_t kAsked = 12100;

// The bytes segment `i` of `seg` holds when the read delivers in full.
std::string SegBytes(const std::pair<uint32_t, uint32_t>& seg) {
  return Pattern(seg.second, static_cast<char>('A' + seg.first % 23));
}

// An erasure-coded backend whose sparse assembly is scripted: it appends
// (never clears, so that a second assembly the pool did not empty for shows
// twice) each segment's bytes, in full when the group's good replies reach
// what it needs, else the first half of the segments only.
class ScriptedSparseEC : public ECBackend {
 public:
  ScriptedSparseEC(Pool* pool, common::ErasureCodeInterfaceRef impl, uint16_t k)
      : ECBackend(pool, std::move(impl), k, 4096) {}

  int ConstructReadData(AioSparseReadChunkContext* ctx, SparseChunkIORequest* req) override {
    ++constructs;
    stages.push_back(static_cast<ECChunkGroupSparseIORequest*>(GroupOf(req))->stage_);
    if (hook) return hook(ctx, req, constructs);
    return Deliver(ctx, req, Good(req) >= Group(req)->need_cnt_);
  }
  static ECChunkGroupSparseIORequest* Group(SparseChunkIORequest* req) {
    return static_cast<ECChunkGroupSparseIORequest*>(GroupOf(req));
  }
  static uint32_t Good(SparseChunkIORequest* req) {
    uint32_t n = 0;
    for (const SparseChunkIORequest* r : Group(req)->sparse_req_list_) n += r->replied && r->ret == 0 ? 1 : 0;
    return n;
  }
  // Every segment in full, or only the first one.
  static int Deliver(AioSparseReadChunkContext* ctx, SparseChunkIORequest* req, bool whole) {
    uint32_t n = 0;
    for (size_t i = 0; i < ctx->segments.size() && (whole || i == 0); ++i) {
      ReadSegment* seg = ctx->segments[i];
      seg->data.append(SegBytes({seg->offset, seg->length}));
      seg->meta.append(Pattern(seg->length >> 6, 'm'));
      n += seg->length;
    }
    Group(req)->read_len_ += n;
    return 0;
  }

  int constructs = 0;
  std::vector<uint16_t> stages;
  std::function<int(AioSparseReadChunkContext*, SparseChunkIORequest*, int)> hook;
};

class PoolECSparseRead : public PoolSparseReadFixture {
 protected:
  void SetUp() override {
    PoolSparseReadFixture::SetUp();
    if (HasFatalFailure()) return;
    common::ErasureCodeInterfaceRef impl;
    ASSERT_EQ(common::ErasureCodePluginRegistry::instance()->factory("isa", "reed_sol_van", 4, 2, &impl), 0);
    Pool* pool = core_->GetPool(kECPool);
    ec_ = new ScriptedSparseEC(pool, impl, 4);
    ec_->UpdateActiveShardInfo(PgOf(kECPool, 0), core_->cdmap());
    pool->SetPGBackendForTest(PgOf(kECPool, 0), ec_);
  }
  void AnswerAll(size_t from, size_t to, const ShardReply& reply) {
    for (size_t i = from; i < to; ++i) AnswerSparse(i, reply);
  }
  static ShardReply Ok() { return ShardReply{}; }
  void Down(const std::vector<int>& shards) {
    MockDownSettings down;
    down.shards = shards;
    ec_->set_mock_down(down);
  }
  // The shard indexes of sends [from, to) and their stage.
  std::vector<uint32_t> ShardsOf(size_t from, size_t to, uint16_t stage) {
    std::vector<uint32_t> out;
    const std::vector<SparseSend> sends = sparse_.Sends();
    for (size_t i = from; i < to && i < sends.size(); ++i) {
      out.push_back(sends[i].shard_idx);
      EXPECT_TRUE(sends[i].is_ec);
      EXPECT_EQ(sends[i].segs, (Segs{{0, 4096}, {12288, 8192}})) << "send " << i;
      EXPECT_EQ(static_cast<ECChunkGroupSparseIORequest*>(GroupOf(sends[i].req))->stage_, stage) << "send " << i;
    }
    return out;
  }
  static void ExpectWhole(const SparseDone& d) {
    for (size_t i = 0; i < kSegs.size(); ++i) {
      EXPECT_EQ(d.segs[i].data.to_string(), SegBytes(kSegs[i])) << "segment " << i;
      EXPECT_EQ(d.segs[i].meta.size(), kSegs[i].second >> 6) << "segment " << i;
    }
  }
  static bool AllEmpty(const SparseDone& d) {
    for (const ReadSegment& s : d.segs) {
      if (!s.data.empty() || !s.meta.empty()) return false;
    }
    return true;
  }
  std::string Id() const { return std::to_string(kECChunk); }

  ScriptedSparseEC* ec_ = nullptr;
};

// Stage 2 reads the k data shards; one failing leaves the group
// unsuccessful at its last reply and the read goes on over every available
// shard, where k good replies complete it before the last.
TEST_P(PoolECSparseRead, AFailedStage2GoesOnToEveryAvailableShard) {
  struct Case {
    const char* what;
    std::vector<int> down;
    std::vector<uint32_t> first, retry;
  };
  for (const Case& c : std::vector<Case>{{"every shard up", {}, {0, 1, 2, 3}, {0, 1, 2, 3, 4, 5}},
                                         {"shard 2 down", {2}, {0, 1, 3, 4}, {0, 1, 3, 4, 5}}}) {
    SCOPED_TRACE(c.what);
    ScopedCapture capture;
    Down(c.down);
    const size_t base = sparse_.Count();
    SparseDone d(kECChunk, kSegs);
    ASSERT_EQ(core_->AioSparseReadChunk(&d.ctx), 0);
    ASSERT_EQ(sparse_.Count(), base + 4);
    EXPECT_EQ(ShardsOf(base, base + 4, kReadStageFullStripe), c.first);
    auto* g2 = static_cast<ECChunkGroupSparseIORequest*>(GroupOf(sparse_.Sends()[base].req));
    EXPECT_EQ(g2->expected_len_, kAsked);
    AnswerSparse(base, Ok());
    AnswerSparse(base + 1, Error(-error::kErrorChunkClientConnectFail));
    AnswerSparse(base + 2, Ok());
    EXPECT_EQ(sparse_.Count(), base + 4) << "nothing more before the group's last reply";
    AnswerSparse(base + 3, Ok());
    const size_t n = c.retry.size();
    ASSERT_EQ(sparse_.Count(), base + 4 + n);
    EXPECT_EQ(ShardsOf(base + 4, base + 4 + n, kReadStageAllShards), c.retry);
    EXPECT_EQ(
        LinesWith(capture, "sparse read EC chunk not success yet, need retry, chunk_id=" + Id() + " next read stage=3")
            .size(),
        1u);
    EXPECT_EQ(LinesWith(capture, "sparse read failed, chunk_id=" + Id() + " shard_id=" + std::to_string(c.first[1]) +
                                     " ret=-12308")
                  .size(),
              1u);
    EXPECT_EQ(d.calls, 0);
    EXPECT_EQ(ec_->constructs, 0) << "an unsuccessful group assembles nothing";
    AnswerAll(base + 4, base + 7, Ok());
    EXPECT_EQ(d.calls, 0);
    AnswerSparse(base + 7, Ok());  // the k-th good reply
    ASSERT_EQ(d.calls, 1);
    EXPECT_EQ(d.ret, 0);
    ExpectWhole(d);
    AnswerAll(base + 8, base + 4 + n, Ok());  // only counted
    EXPECT_EQ(d.calls, 1);
    EXPECT_EQ(ec_->constructs, 1);
    ec_->constructs = 0;
  }
}

// The outcome of one read whose stage-2 group ends as scripted, and of
// the stage-3 group that may follow.
TEST_P(PoolECSparseRead, LastReplyOutcomesByStage) {
  struct Case {
    const char* what;
    std::vector<int> stage2;  // reply codes of the four stage-2 shards
    int assemble2;            // stage-2 assembly: 0 as scripted, 1 short, else its error
    std::vector<int> stage3;  // reply codes of the six stage-3 shards; empty: no stage 3
    int assemble3;
    int ret;
    bool whole;            // the segments hold every byte
    const char* log_line;  // a line the read must leave
  };
  const std::vector<Case> cases = {
      {"stage 2 whole", {0, 0, 0, 0}, 0, {}, 0, 0, true, nullptr},
      {"not exist",
       {-error::kErrorChunkNotExist, -error::kErrorChunkAlreadyDeleted, -error::kErrorChunkNotExist,
        -error::kErrorChunkAlreadyDeleted},
       0,
       {},
       0,
       -error::kErrorChunkAlreadyDeleted,
       false,
       "chunk_id=% is not exist"},
      {"decode error, no retry",
       {0, 0, 0, 0},
       kDecodeFailed,
       {},
       0,
       kDecodeFailed,
       false,
       "construct data error, not retry, chunk_id=% res=-5 curr read stage=2"},
      {"short, then whole", {0, 0, 0, 0}, 1, {0, 0, 0, 0, 0, 0}, 0, 0, true, "retry sparse read EC, chunk_id=%"},
      {"short at both stages",
       {0, 0, 0, 0},
       1,
       {0, 0, 0, 0, 0, 0},
       1,
       0,
       false,
       "sparse read EC failed, chunk_id=% res=0"},
      {"stage 3 unsuccessful: the latest failing code",
       {0, -error::kErrorChunkClientConnectFail, 0, 0},
       0,
       {-error::kErrorChunkClientConnectFail, -error::kErrorChunkNotExist, -error::kErrorChunkClientConnectFail, 0, 0,
        -error::kErrorChunkInsufficientShards},
       0,
       -error::kErrorChunkInsufficientShards,
       false,
       "sparse read EC chunk failed, chunk_id=% read stage=3 ret=-12118"},
      {"stage 3 decode error",
       {0, 0, 0, -error::kErrorChunkClientConnectFail},
       0,
       {0, 0, 0, 0, -error::kErrorChunkClientConnectFail, -error::kErrorChunkClientConnectFail},
       kDecodeFailed,
       kDecodeFailed,
       false,
       "construct data error, not retry, chunk_id=% res=-5 curr read stage=3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedCapture capture;
    ec_->constructs = 0;
    ec_->stages.clear();
    ec_->hook = [&](AioSparseReadChunkContext* ctx, SparseChunkIORequest* req, int) {
      const int how = ScriptedSparseEC::Group(req)->stage_ == kReadStageFullStripe ? c.assemble2 : c.assemble3;
      if (how == 0) return ScriptedSparseEC::Deliver(ctx, req, true);
      if (how == 1) return ScriptedSparseEC::Deliver(ctx, req, false);
      return how;
    };
    const size_t base = sparse_.Count();
    SparseDone d(kECChunk, kSegs);
    ASSERT_EQ(core_->AioSparseReadChunk(&d.ctx), 0);
    for (size_t i = 0; i < 4; ++i) {
      AnswerSparse(base + i, c.stage2[i] != 0 ? Error(c.stage2[i]) : Ok());
    }
    ASSERT_EQ(sparse_.Count(), base + 4 + c.stage3.size()) << "stage 3 only when due";
    size_t answered = base + 4;
    if (!c.stage3.empty()) {
      EXPECT_EQ(d.calls, 0);
      EXPECT_TRUE(AllEmpty(d)) << "a short stage 2 leaves nothing behind";
      for (size_t i = 0; i < c.stage3.size() && d.calls == 0; ++i, ++answered) {
        AnswerSparse(answered, c.stage3[i] != 0 ? Error(c.stage3[i]) : Ok());
      }
    }
    ASSERT_EQ(d.calls, 1);
    EXPECT_EQ(d.ret, c.ret);
    if (c.whole) {
      ExpectWhole(d);
    } else if (c.ret == 0) {
      EXPECT_EQ(d.segs[0].data.to_string(), SegBytes(kSegs[0])) << "the short result is kept";
      EXPECT_TRUE(d.segs[1].data.empty());
    } else {
      EXPECT_TRUE(AllEmpty(d));
    }
    if (c.log_line != nullptr) {
      std::string line = c.log_line;
      line.replace(line.find('%'), 1, Id());
      EXPECT_EQ(LinesWith(capture, line).size(), 1u) << line;
    }
    // The replies still due of a stage-3 group that completed early.
    for (; answered < sparse_.Count(); ++answered) AnswerSparse(answered, Ok());
    EXPECT_EQ(d.calls, 1);
  }
  ec_->hook = nullptr;
}

// Each assembly of a group starts from empty segments: a short early
// decode, then a whole one, leave every byte once.
TEST_P(PoolECSparseRead, AShortEarlyDecodeIsEmptiedBeforeTheNext) {
  ScopedCapture capture;
  const size_t base = sparse_.Count();
  SparseDone d(kECChunk, kSegs);
  ASSERT_EQ(core_->AioSparseReadChunk(&d.ctx), 0);
  AnswerSparse(base, Error(-error::kErrorChunkClientConnectFail));
  AnswerAll(base + 1, base + 4, Ok());
  ASSERT_EQ(sparse_.Count(), base + 10);
  ec_->hook = [](AioSparseReadChunkContext* ctx, SparseChunkIORequest* req, int n) {
    return ScriptedSparseEC::Deliver(ctx, req, n > 1);
  };
  AnswerSparse(base + 4, Error(-error::kErrorChunkClientConnectFail));
  AnswerAll(base + 5, base + 8, Ok());
  EXPECT_EQ(ec_->constructs, 0) << "three good replies of six: not enough";
  AnswerSparse(base + 8, Ok());
  EXPECT_EQ(ec_->constructs, 1);
  EXPECT_EQ(d.calls, 0);
  EXPECT_TRUE(AllEmpty(d));
  auto* g3 = static_cast<ECChunkGroupSparseIORequest*>(GroupOf(sparse_.Sends()[base + 4].req));
  EXPECT_EQ(g3->read_len_, 0u);
  EXPECT_EQ(LinesWith(capture, "chunk_id=" + Id() +
                                   " try to decode early, but data is less, read len=2000 expected "
                                   "len=12100")
                .size(),
            1u);
  AnswerSparse(base + 9, Ok());  // the last reply assembles again, in full
  ASSERT_EQ(d.calls, 1);
  EXPECT_EQ(d.ret, 0);
  ExpectWhole(d);
  EXPECT_EQ(ec_->constructs, 2);
  EXPECT_EQ(ec_->stages, (std::vector<uint16_t>{kReadStageAllShards, kReadStageAllShards}));
  ec_->hook = nullptr;
}

TEST_P(PoolECSparseRead, RetryRefusals) {
  Pool* pool = core_->GetPool(kECPool);
  {
    // The stage is checked first, even for a chunk without a group.
    SparseDone d(answers::ChunkId(9, 16), {{0, 4096}});
    EXPECT_EQ(pool->RetrySparseReadEC(&d.ctx, kReadStageFullStripe), -error::kErrorChunkClientWrongParameters);
    EXPECT_EQ(pool->RetrySparseReadEC(&d.ctx, kReadStagePartial), -error::kErrorChunkClientWrongParameters);
    EXPECT_EQ(pool->RetrySparseReadEC(&d.ctx, kReadStageAllShards), -error::kErrorCmPoolAlreadyDeleted);
  }
  ScopedCapture capture;
  Down({0, 4, 5});
  SparseDone d(kECChunk, kSegs);
  EXPECT_EQ(pool->RetrySparseReadEC(&d.ctx, kReadStageAllShards), -error::kErrorChunkClientNotEnoughShards);
  EXPECT_EQ(LinesWith(capture, "chunk_id=" + Id() + " have not enough shards").size(), 1u);
  EXPECT_EQ(sparse_.Count(), 0u);
  EXPECT_EQ(d.calls, 0) << "the retry never completes the context";
}

// Shards lost while stage 2 is out: the retry has fewer than k to read
// (the active shards still meet the level's minimum) and the read ends
// with -12301, whether stage 2 failed or read short.
TEST_P(PoolECSparseRead, TooFewShardsForTheRetryEndTheRead) {
  for (bool short_read : {false, true}) {
    SCOPED_TRACE(short_read ? "stage 2 short" : "stage 2 failed");
    ScopedCapture capture;
    Down({});
    ec_->hook = [](AioSparseReadChunkContext* ctx, SparseChunkIORequest* req, int) {
      return ScriptedSparseEC::Deliver(ctx, req, false);
    };
    const size_t base = sparse_.Count();
    SparseDone d(kECChunk, kSegs);
    ASSERT_EQ(core_->AioSparseReadChunk(&d.ctx), 0);
    Down({1, 2, 3});
    for (size_t i = 0; i < 4; ++i)
      AnswerSparse(base + i, !short_read && i == 2 ? Error(-error::kErrorChunkClientConnectFail) : Ok());
    EXPECT_EQ(sparse_.Count(), base + 4) << "nothing sent";
    ASSERT_EQ(d.calls, 1);
    EXPECT_EQ(d.ret, -error::kErrorChunkClientNotEnoughShards);
    EXPECT_TRUE(AllEmpty(d));
    const std::string line = short_read ? "retry sparse read EC failed, chunk_id=" + Id() + " res=-12301"
                                        : "sparse retry read EC failed, chunk_id=" + Id() + " ret=-12301";
    EXPECT_EQ(LinesWith(capture, line).size(), 1u);
  }
  ec_->hook = nullptr;
}

// Sends that fail at once are those shards' failed replies; a context
// without a callback completes silently.
TEST_P(PoolECSparseRead, FailedSendsAndNoCallback) {
  sparse_.FailSend(1, -error::kErrorChunkClientConnectFail);
  SparseDone d(kECChunk, kSegs, 0, /*callback=*/false);
  ASSERT_EQ(core_->AioSparseReadChunk(&d.ctx), 0);
  Drain();
  AnswerSparse(0, Ok());
  AnswerSparse(2, Ok());
  AnswerSparse(3, Ok());
  ASSERT_EQ(sparse_.Count(), 10u) << "the failed send ended stage 2 unsuccessful";
  AnswerAll(4, 10, Ok());
  EXPECT_EQ(d.ctx.ret, 0);
  ExpectWhole(d);
  EXPECT_EQ(d.calls, 0);
}

INSTANTIATE_TEST_SUITE_P(Routes, PoolECSparseRead, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "rpc_core" : "data_path_core"; });

}  // namespace
}  // namespace zelbo::tolm::store::cc::read_test::ec_sparse
