// The pool's erasure-coded reads: reply counting, the early decode, the
// completion at a group's last reply and the one retry over every shard,
// over both routes. The groups' plans are the real backend's; what the
// replies decode to is scripted, so that each outcome of the completion
// can be had on demand.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "chunk_server.pb.h"
#include "common/erasure_code/erasure_code.h"
#include "common/error.h"
#include "common/rpc/controller.h"
#include "common/testing/log_capture.h"
#include "store/chunk_distribution/chunk_distribution_map.h"
#include "store/client/chunkclient/pgbackend/ec_backend.h"
#include "store/client/chunkclient/pool/pool_read_fixture.h"

namespace zelbo::tolm::store::cc::read_test {
namespace {

using test::LinesWith;
using zelbo::tolm::test::ScopedCapture;

constexpr int kDecodeFailed = -5;
// Scripted completions of the stage table.
constexpr int kAsScripted = 1;
constexpr int kHalf = 2;
constexpr int kShortFirst = 3;
constexpr int kShortMetasFirst = 4;
constexpr int kShortMetas = 5;

// An erasure-coded backend whose completion is scripted: by default it
// delivers the whole range once the group's good replies reach what the
// group needs, else half of it.
class ScriptedEC : public ECBackend {
 public:
  ScriptedEC(Pool* pool, common::ErasureCodeInterfaceRef impl, uint16_t k)
      : ECBackend(pool, std::move(impl), k, 4096) {}

  int ConstructReadData(AioReadChunkContext* ctx, SingleChunkIORequest* req) override {
    ++constructs;
    if (hook) return hook(ctx, req, constructs);
    return Deliver(ctx, req);
  }
  static uint32_t Good(const ChunkGroupIORequest* g) {
    uint32_t n = 0;
    for (const SingleChunkIORequest* r : g->sck_io_req_list_) n += r->replied && r->ret == 0 ? 1 : 0;
    return n;
  }
  static int Deliver(AioReadChunkContext* ctx, SingleChunkIORequest* req, bool whole = false, bool half = false,
                     bool half_metas = false) {
    const ChunkGroupIORequest* g = GroupOf(req);
    const uint32_t n = !half && (whole || Good(g) >= g->need_cnt_) ? ctx->length : ctx->length / 2;
    if (!IsMetaOnly(ctx->io_flag)) ctx->data.append(Pattern(n, 'e'));
    ctx->meta.append(Pattern((half_metas ? n / 2 : n) >> 6, 'f'));
    return 0;
  }

  int constructs = 0;
  std::function<int(AioReadChunkContext*, SingleChunkIORequest*, int)> hook;
};

class PoolECRead : public PoolReadFixture {
 protected:
  void SetUp() override {
    PoolReadFixture::SetUp();
    if (HasFatalFailure()) return;
    ec4_ = Install(kECPool, 4, 2);
    ec2_ = Install(kEC2Pool, 2, 2);
  }
  ScriptedEC* Install(uint32_t pool_id, uint16_t k, uint16_t m) {
    common::ErasureCodeInterfaceRef impl;
    EXPECT_EQ(common::ErasureCodePluginRegistry::instance()->factory("isa", "reed_sol_van", k, m, &impl), 0);
    Pool* pool = core_->GetPool(pool_id);
    auto* b = new ScriptedEC(pool, impl, k);
    b->UpdateActiveShardInfo(PgOf(pool_id, 0), core_->cdmap());
    pool->SetPGBackendForTest(PgOf(pool_id, 0), b);
    return b;
  }
  // Answers sends [from, to) with `reply`.
  void AnswerAll(size_t from, size_t to, const ShardReply& reply) {
    for (size_t i = from; i < to; ++i) Answer(i, reply);
  }
  ShardReply Ok(uint64_t latency_ns = 1000000) const {
    ShardReply r;
    r.latency_ns = latency_ns;
    return r;
  }

  ScriptedEC* ec4_ = nullptr;
  ScriptedEC* ec2_ = nullptr;
};

// A stage-1 read of shards 0 and 1 whose second shard fails: the retry
// reads all six shards, every one of them handed over before the stage-1
// group went (its going adds the latency sample).
TEST_P(PoolECRead, AFailedPartialReadGoesOnToEveryShardThenDecodesEarly) {
  ScopedCapture capture;
  ReadDone d(kECChunk, 0, 8192);
  std::vector<uint64_t> sample_at_send;
  reads_.on_send = [&](const ReadSend&) { sample_at_send.push_back(core_->GetMaxShardReadReplyLat()); };
  ASSERT_EQ(core_->AioReadChunk(&d.ctx), 0);
  ASSERT_EQ(reads_.Count(), 2u);
  EXPECT_EQ(GroupOf(reads_.Sends()[0].req)->stage_, kReadStagePartial);
  Answer(0, Ok());
  Answer(1, Error(-error::kErrorChunkClientConnectFail, 1000000));
  ASSERT_EQ(reads_.Count(), 8u);
  EXPECT_EQ(LinesWith(capture, "read EC chunk not success yet, need retry, chunk_id=" + std::to_string(kECChunk) +
                                   " next read stage=3")
                .size(),
            1u);
  for (size_t i = 2; i < 8; ++i) {
    EXPECT_EQ(sample_at_send[i], 0u) << "send " << i << " came after the stage-1 group went";
    const ReadSend s = reads_.Sends()[i];
    EXPECT_EQ(s.shard_idx, i - 2);
    EXPECT_EQ(s.offset, 0u);
    EXPECT_EQ(s.data_length, 4096u) << "the one stripe that holds the range";
    EXPECT_EQ(GroupOf(s.req)->stage_, kReadStageAllShards);
  }
  EXPECT_EQ(core_->GetMaxShardReadReplyLat(), 1000000u) << "the stage-1 group's sample";
  EXPECT_EQ(d.calls, 0);
  EXPECT_TRUE(d.ctx.data.empty());

  // Four (k) good replies complete the read; the last two only count, and
  // the last one adds the stage-3 group's sample.
  AnswerAll(2, 5, Ok());
  EXPECT_EQ(d.calls, 0);
  Answer(5, Ok());
  EXPECT_EQ(d.calls, 1);
  EXPECT_EQ(d.ret, 0);
  EXPECT_EQ(d.ctx.data.to_string(), Pattern(8192, 'e'));
  EXPECT_EQ(d.ctx.meta.size(), 128u);
  const int constructs = ec4_->constructs;
  Answer(6, Ok());
  EXPECT_EQ(core_->GetMaxShardReadReplyLat(), 1000000u) << "no sample before the last reply";
  Answer(7, Ok(7000000));
  EXPECT_EQ(d.calls, 1) << "completed once";
  EXPECT_EQ(ec4_->constructs, constructs) << "a completed read is not decoded again";
  EXPECT_EQ(core_->GetMaxShardReadReplyLat(), 4000000u) << "two samples: 1 ms and the stage-3 group's 7 ms";
  EXPECT_EQ(reads_.Count(), 8u);
}

// A store that is down fails every read, first its stage and then the retry
// over every shard: the first reads' lines come whole, then each of the two
// lines stays bounded in time however many reads fail.
TEST_P(PoolECRead, ReadsFailingOnADownStoreLogBoundedLines) {
  ScopedCapture capture;
  constexpr int kReads = 40;
  for (int i = 0; i < kReads; ++i) {
    ReadDone d(kECChunk, 0, 8192);
    const size_t before = reads_.Count();
    ASSERT_EQ(core_->AioReadChunk(&d.ctx), 0);
    AnswerAll(before, reads_.Count(), Error(-error::kErrorChunkClientConnectFail));
    const size_t retry = reads_.Count();
    ASSERT_EQ(retry, before + 8) << "read " << i << ": stage 1, then every shard";
    AnswerAll(before + 2, retry, Error(-error::kErrorChunkClientConnectFail));
    ASSERT_EQ(d.calls, 1) << "read " << i;
    EXPECT_EQ(d.ret, -error::kErrorChunkClientConnectFail);
  }
  const std::string chunk = "chunk_id=" + std::to_string(kECChunk);
  for (const char* line : {"read EC chunk not success yet, need retry, ", "read EC chunk failed, "}) {
    const auto lines = LinesWith(capture, std::string(line) + chunk);
    ASSERT_FALSE(lines.empty()) << line << ": the first failure is logged";
    EXPECT_EQ(lines[0].find(" more like this"), std::string::npos) << lines[0];
    EXPECT_LE(lines.size(), 3u) << line << " logged for each of the " << kReads << " reads";
  }
}

TEST_P(PoolECRead, NotFoundRepliesCountButGiveNoDataToDecode) {
  ScopedCapture capture;
  ReadDone d(kEC2Chunk, 0, 8192);
  ASSERT_EQ(core_->AioReadChunk(&d.ctx), 0);
  ASSERT_EQ(reads_.Count(), 2u) << "a full stripe of the two data shards";
  AnswerAll(0, 2, Error(-error::kErrorChunkClientConnectFail));
  ASSERT_EQ(reads_.Count(), 6u) << "then every shard";
  Answer(2, Error(-error::kErrorChunkNotExist));
  Answer(3, Error(-error::kErrorChunkAlreadyDeleted));
  EXPECT_EQ(ec2_->constructs, 0);
  EXPECT_EQ(LinesWith(capture, "chunk_id=" + std::to_string(kEC2Chunk) + " have no data to construct").size(), 1u);
  Answer(4, Ok());
  EXPECT_EQ(ec2_->constructs, 1) << "the good reply starts an early decode";
  EXPECT_EQ(d.calls, 0) << "which is short: one data shard";
  EXPECT_TRUE(d.ctx.data.empty()) << "and emptied";
  EXPECT_EQ(LinesWith(capture, " try to decode early, but data is less, read data len=4096").size(), 1u);
  Answer(5, Ok());
  EXPECT_EQ(ec2_->constructs, 2);
  EXPECT_EQ(d.ret, 0);
  EXPECT_EQ(d.ctx.data.to_string(), Pattern(8192, 'e')) << "decoded once more from all replies, not appended";
}

TEST_P(PoolECRead, EveryShardNotFoundEndsTheReadWithTheirCode) {
  ScopedCapture capture;
  ReadDone d(kECChunk, 0, 16384);
  ASSERT_EQ(core_->AioReadChunk(&d.ctx), 0);
  ASSERT_EQ(reads_.Count(), 4u);
  AnswerAll(0, 4, Error(-error::kErrorChunkAlreadyDeleted));
  EXPECT_EQ(d.ret, -error::kErrorChunkAlreadyDeleted);
  EXPECT_EQ(reads_.Count(), 4u) << "no retry";
  EXPECT_EQ(ec4_->constructs, 0);
  EXPECT_EQ(LinesWith(capture, "chunk_id=" + std::to_string(kECChunk) + " is not exist").size(), 1u);

  // A partial group has fewer than k requests: all of them not found is a
  // successful group, decoded (short here), then every shard is read.
  ReadDone p(kECChunk, 0, 8192);
  ASSERT_EQ(core_->AioReadChunk(&p.ctx), 0);
  ASSERT_EQ(reads_.Count(), 6u);
  AnswerAll(4, 6, Error(-error::kErrorChunkNotExist));
  EXPECT_EQ(ec4_->constructs, 1);
  ASSERT_EQ(reads_.Count(), 12u);
  AnswerAll(6, 12, Error(-error::kErrorChunkNotExist));
  EXPECT_EQ(p.ret, -error::kErrorChunkNotExist);
}

TEST_P(PoolECRead, TheLastReplyDecidesByStage) {
  struct Case {
    const char* what;
    uint32_t offset, length;  // of kECChunk: 8192 partial, 16384 full stripe
    std::vector<int> first;   // the first group's reply codes
    // The completion: kAsScripted, kHalf (always short), kShortFirst (short
    // once, then whole), else the code it returns (delivering nothing).
    int construct;
    std::vector<int> retry;  // stage-3 reply codes; empty: no retry expected
    int ret;
    uint32_t data_len;
    const char* log_line;
    uint32_t meta_len = ~0u;  // the metas the read holds; all ones: not checked
  };
  const std::vector<Case> cases = {
      {"decode error at stage 1",
       0,
       8192,
       {0, 0},
       kDecodeFailed,
       {},
       kDecodeFailed,
       0,
       "construct data error, not retry, chunk_id="},
      {"full at stage 2", 0, 16384, {0, 0, 0, 0}, kAsScripted, {}, 0, 16384, nullptr},
      {"short at stage 2, full at stage 3",
       0,
       16384,
       {0, 0, 0, 0},
       kShortFirst,
       {0, 0, 0, 0, 0, 0},
       0,
       16384,
       "retry read EC, chunk_id="},
      {"stage 3 short: kept",
       0,
       16384,
       {-error::kErrorChunkClientConnectFail, 0, 0, 0},
       kHalf,
       {0, 0, 0, -error::kErrorChunkClientConnectFail, -error::kErrorChunkClientConnectFail, 0},
       0,
       8192,
       " res=0 aioctx->offset=0 aioctx->length=16384"},
      // Whole data with half its metas is a short read too: the region
      // reader would refuse every block without its meta.
      {"metas short at stage 2, whole at stage 3",
       0,
       16384,
       {0, 0, 0, 0},
       kShortMetasFirst,
       {0, 0, 0, 0, 0, 0},
       0,
       16384,
       "retry read EC, chunk_id=",
       256},
      {"metas short at stage 3: kept short",
       0,
       16384,
       {-error::kErrorChunkClientConnectFail, 0, 0, 0},
       kShortMetas,
       {0, 0, 0, -error::kErrorChunkClientConnectFail, -error::kErrorChunkClientConnectFail, 0},
       0,
       16384,
       " res=0 aioctx->offset=0 aioctx->length=16384",
       128},
      {"stage 3 unsuccessful",
       0,
       16384,
       {-error::kErrorChunkClientConnectFail, 0, 0, 0},
       kAsScripted,
       {0, 0, 0, -12118, -error::kErrorChunkClientConnectFail, -error::kErrorChunkClientConnectFail},
       -error::kErrorChunkClientConnectFail,
       0,
       "read EC chunk failed, chunk_id="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedCapture capture;
    ec4_->constructs = 0;
    ec4_->hook = [&c](AioReadChunkContext* ctx, SingleChunkIORequest* req, int n) {
      if (c.construct == kAsScripted) return ScriptedEC::Deliver(ctx, req);
      if (c.construct == kHalf) return ScriptedEC::Deliver(ctx, req, false, true);
      if (c.construct == kShortFirst) return ScriptedEC::Deliver(ctx, req, n != 1, n == 1);
      if (c.construct == kShortMetasFirst) return ScriptedEC::Deliver(ctx, req, true, false, n == 1);
      if (c.construct == kShortMetas) return ScriptedEC::Deliver(ctx, req, true, false, true);
      return c.construct;
    };
    const size_t first = reads_.Count();
    ReadDone d(kECChunk, c.offset, c.length);
    ASSERT_EQ(core_->AioReadChunk(&d.ctx), 0);
    ASSERT_EQ(reads_.Count(), first + c.first.size());
    for (size_t i = 0; i < c.first.size(); ++i) Answer(first + i, c.first[i] == 0 ? Ok() : Error(c.first[i]));
    ASSERT_EQ(reads_.Count(), first + c.first.size() + c.retry.size());
    if (!c.retry.empty()) {
      EXPECT_TRUE(d.ctx.data.empty()) << "emptied before the retry";
      EXPECT_EQ(d.calls, 0);
    }
    for (size_t i = 0; i < c.retry.size(); ++i) {
      const size_t n = first + c.first.size() + i;
      Answer(n, c.retry[i] == 0 ? Ok() : Error(c.retry[i]));
    }
    EXPECT_EQ(d.calls, 1);
    EXPECT_EQ(d.ret, c.ret);
    EXPECT_EQ(d.ctx.data.size(), c.data_len);
    if (c.meta_len != ~0u) {
      EXPECT_EQ(d.ctx.meta.size(), c.meta_len);
    }
    if (c.log_line != nullptr) {
      EXPECT_EQ(LinesWith(capture, c.log_line).size(), 1u) << c.log_line;
    }
  }
  ec4_->hook = nullptr;
}

TEST_P(PoolECRead, AFailedEarlyDecodeWaitsForTheNextReply) {
  ReadDone d(kECChunk, 0, 16384);
  ASSERT_EQ(core_->AioReadChunk(&d.ctx), 0);
  Answer(0, Error(-error::kErrorChunkClientConnectFail));
  AnswerAll(1, 4, Ok());
  ASSERT_EQ(reads_.Count(), 10u);
  ec4_->hook = [](AioReadChunkContext* ctx, SingleChunkIORequest* req, int n) {
    return n == 1 ? kDecodeFailed : ScriptedEC::Deliver(ctx, req);
  };
  AnswerAll(4, 8, Ok());
  EXPECT_EQ(d.calls, 0) << "the early decode at the fourth good reply failed";
  Answer(8, Ok());
  EXPECT_EQ(d.calls, 1);
  EXPECT_EQ(d.ret, 0);
  EXPECT_EQ(d.ctx.data.size(), 16384u);
  Answer(9, Ok());
  EXPECT_EQ(d.calls, 1);
  ec4_->hook = nullptr;
}

TEST_P(PoolECRead, TheRetryRefusesWhatCouldNeverSucceed) {
  struct Case {
    const char* what;
    uint16_t stage;
    std::vector<int> down;
    bool pool_gone;
    int want;
  };
  const std::vector<Case> cases = {
      {"stage 2", kReadStageFullStripe, {}, false, -error::kErrorChunkClientWrongParameters},
      {"stage 1", kReadStagePartial, {}, false, -error::kErrorChunkClientWrongParameters},
      {"three of six shards down", kReadStageAllShards, {0, 4, 5}, false, -error::kErrorChunkClientNotEnoughShards},
      {"stage 3", kReadStageAllShards, {}, false, 0},
      {"the pool left the map", kReadStageAllShards, {}, true, -error::kErrorCmPoolAlreadyDeleted},
  };
  Pool* pool = core_->GetPool(kECPool);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MockDownSettings down;
    down.shards = c.down;
    ec4_->set_mock_down(down);
    if (c.pool_gone) core_->cdmap()->ClearPoolsCdmap({static_cast<uint8_t>(kECPool)});
    const size_t before = reads_.Count();
    ReadDone d(kECChunk, 0, 8192);
    EXPECT_EQ(pool->RetryReadEC(&d.ctx, c.stage), c.want);
    EXPECT_EQ(reads_.Count(), before + (c.want == 0 ? 6 : 0));
    if (c.want == 0) AnswerAll(before, before + 6, Ok());
    EXPECT_EQ(d.calls, c.want == 0 ? 1 : 0) << "a refused retry completes nothing itself";
  }
}

TEST_P(PoolECRead, AGroupWhosePoolLeftTheMapEndsWithItsCode) {
  ReadDone d(kECChunk, 0, 8192);
  ASSERT_EQ(core_->AioReadChunk(&d.ctx), 0);
  core_->cdmap()->ClearPoolsCdmap({static_cast<uint8_t>(kECPool)});
  Answer(0, Error(-error::kErrorChunkClientConnectFail));
  Answer(1, Ok());
  EXPECT_EQ(d.calls, 1);
  EXPECT_EQ(d.ret, -error::kErrorCmPoolAlreadyDeleted);
  EXPECT_EQ(reads_.Count(), 2u);
}

// A final group of fewer than k shards that all answered well can never
// decode: its read ends with -12301, not with 0 and nothing.
TEST_P(PoolECRead, AFinalGroupTooSmallToDecodeEndsWithNotEnoughShards) {
  ReadDone d(kECChunk, 0, 8192);
  ChunkGroupIORequest* group = ec4_->GenerateAllShardsReadRequest(&d.ctx, {0, 1});
  ASSERT_EQ(group->TotalCount(), 2u);
  ASSERT_EQ(group->need_cnt_, 4u);
  Pool* pool = core_->GetPool(kECPool);
  for (uint32_t i = 0; i < 2; ++i) {
    SingleChunkIORequest* req = group->GetSingleChunkIORequest(i);
    req->replied = true;
    pool->HandleReadChunkResponse(0, req, &d.ctx);
  }
  EXPECT_EQ(d.calls, 1);
  EXPECT_EQ(d.ret, -error::kErrorChunkClientNotEnoughShards);
  EXPECT_EQ(ec4_->constructs, 0);
}

INSTANTIATE_TEST_SUITE_P(Routes, PoolECRead, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "rpc" : "datapath"; });

// Over the RPC layer a reply is written into its record on the RPC thread
// and then handed to the core's queue. The core, completing the read from
// the other shards meanwhile, must not count a reply it has not been handed:
// its record may still be being written.
class PoolECReadRpc : public PoolECRead {};

TEST_P(PoolECReadRpc, AReplyNotYetHandedToTheCoreIsNotCountedReplied) {
  ReadDone d(kEC2Chunk, 0, 8192);
  ASSERT_EQ(core_->AioReadChunk(&d.ctx), 0);
  ASSERT_EQ(reads_.Count(), 2u);
  // Stage 1 fails: every shard is read.
  Answer(0, Ok());
  Answer(1, Error(-error::kErrorChunkClientConnectFail));
  ASSERT_EQ(reads_.Count(), 6u);
  const std::vector<ReadSend> sends = reads_.Sends();

  // Runs the client's own RPC completion on another thread; the hand-off
  // to the core is kept for later.
  const auto complete_on_rpc_thread = [](const ReadSend& s, bool call_failed) {
    std::function<void()> hand_over;
    std::thread rpc([&] {
      common::rpc::Controller cntl;
      ::store::ChunkIOResponse rsp;
      if (call_failed) {
        cntl.SetFailed("gone");
      } else {
        rsp.set_data_length(s.data_length);
        rsp.set_meta_length(s.meta_length);
        cntl.response_attachment().append(Pattern(s.data_length, 'b'));
        cntl.response_attachment().append(Pattern(s.meta_length, 'c'));
      }
      ReadChunkCallback keep = [&hand_over, cb = s.cb](int32_t ret, SingleChunkIORequest* r, void* u) {
        hand_over = [cb, ret, r, u] { cb(ret, r, u); };
      };
      HandleAioRead(&cntl, &rsp, keep, s.req, s.user);
    });
    rpc.join();
    return hand_over;
  };

  std::vector<bool> held_seen_replied;
  ec2_->hook = [&](AioReadChunkContext* ctx, SingleChunkIORequest* req, int) {
    held_seen_replied.push_back(sends[2].req->replied);
    return ScriptedEC::Deliver(ctx, req);
  };
  std::function<void()> held = complete_on_rpc_thread(sends[2], false);
  ASSERT_TRUE(held);
  EXPECT_FALSE(sends[2].req->replied) << "marked on the RPC thread";

  // A failed call reaches the core and stays not replied.
  std::function<void()> failed = complete_on_rpc_thread(sends[3], true);
  ASSERT_TRUE(failed);
  failed();
  Drain();
  EXPECT_FALSE(sends[3].req->replied);
  EXPECT_EQ(sends[3].req->ret, -error::kErrorChunkClientConnectFail);

  // Two good replies handed over: the read decodes early, without the
  // held one.
  Answer(4, Ok());
  EXPECT_EQ(d.calls, 0);
  Answer(5, Ok());
  EXPECT_EQ(d.calls, 1);
  EXPECT_EQ(d.ret, 0);
  EXPECT_EQ(held_seen_replied, std::vector<bool>{false});

  // The held reply is the group's last: it ends the group, the read stays
  // completed once.
  held();
  Drain();
  EXPECT_EQ(d.calls, 1);
  EXPECT_EQ(held_seen_replied.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Routes, PoolECReadRpc, ::testing::Values(true),
                         [](const auto& info) { return info.param ? "rpc" : "datapath"; });

}  // namespace
}  // namespace zelbo::tolm::store::cc::read_test
