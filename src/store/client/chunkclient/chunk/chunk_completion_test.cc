// The completion of erasure-coded appends on hand-built groups: batches,
// failures, result codes and the partial-stripe caches.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/client/chunkclient/chunk/chunk.h"
#include "store/client/chunkclient/io/chunkiorequest.h"
#include "store/client/chunkclient/testing/chunk_fixture.h"

namespace zelbo::tolm::store::cc::chunk_completion_test {

using test::Append;
using test::FakePools;
namespace answers = ::zelbo::tolm::store::testing;

// k 2, m 1, stripe unit 4096: a stripe is 8192 bytes of data.
constexpr uint32_t kStripeWidth = 8192;
// 12288 bytes, more than one stripe of 8192, so an incomplete stripe's tail fits the data cache.
constexpr uint32_t kCapacity = 3 * 4096;

// Opens the protected written length, so that a test can begin in the middle of a stripe without
// running earlier appends.
class StatefulECChunk : public ECChunk {
 public:
  void SetWritten(uint64_t written) { writed_length_ = written; }
};

class ChunkCompletion : public test::ChunkFixture {
 protected:
  // The base fixture goes first, because the pool is taken from its core. The chunk is then
  // registered under its id for lookups through the fake pools.
  void SetUp() override {
    test::ChunkFixture::SetUp();
    ec_pool_ = core_->GetPool(kECPool);
    chunk_.Init(ec_pool_, kECChunkId, kMaxLen, kCapacity);
    chunk_.AllocCache();
    FakePools::Get().chunks[kECChunkId] = &chunk_;
  }
  // The chunk is unregistered first, so that no lookup by id finds it while its caches are being
  // released.
  void TearDown() override {
    FakePools::Get().chunks.erase(kECChunkId);
    // The caches are charged to the client: they go before it does.
    for (CacheSlice* c :
         {chunk_.GetWritingMetaCache(), chunk_.GetWritingDataCache(), chunk_.GetMetaCache(), chunk_.GetDataCache()}) {
      // chunk_ is a member of the fixture and is destroyed only after TearDown, so leaving this to
      // its destructor would be too late.
      c->Reset(0);
    }
    test::ChunkFixture::TearDown();
  }

  // A group of `data` data-shard and `code` code-shard requests; batched:
  // the code shards wait for the data shards.
  ECChunkGroupIORequest* Group(uint32_t data, uint32_t code, bool batched) {
    // The reply handler deletes the group when the append finishes, so a test has to deliver
    // enough replies to finish it and must not touch the group afterwards.
    auto* g = new ECChunkGroupIORequest(OP_APPEND, kECChunkId);
    for (uint32_t i = 0; i < data + code; ++i) {
      auto* r = new ECSingleChunkIORequest;
      r->op_ = OP_APPEND;
      r->chunk_id = kECChunkId;
      // Data shards come first, so with 2 data shards index 2 is the first code shard.
      r->req_type = i < data ? kECDataShardReq : kECCodeShardReq;
      r->shard_idx = i;
      g->AddSingleChunkIORequest(r);
    }
    // Set for unbatched groups as well; there the pending flag keeps the handler from stopping at
    // this count.
    g->first_batch_cnt_ = data;
    g->second_batch_pending_ = batched;
    g->have_code_shard_ = code != 0;
    return g;
  }
  // Starts the hand-built append: the writing caches get `tail` bytes.
  void Start(const std::string& tail) {
    // Plays the part of the split that a real append does before sending. The metas are the tail's
    // length over 64, rounded down: 808 bytes give 12.
    ASSERT_TRUE(chunk_.GetWritingDataCache()->Append(tail.data(), tail.size()));
    const std::string metas(tail.size() >> 6, 'M');
    ASSERT_TRUE(chunk_.GetWritingMetaCache()->Append(metas.data(), metas.size()));
    chunk_.BeginAppend(kStripeWidth);
  }
  // Calls the handler directly, not through the core's queue, so the effects of a reply can be
  // checked as soon as this returns.
  void Reply(ECChunkGroupIORequest* g, uint32_t i, int32_t r, Append& a) {
    chunk_.HandleAppendChunkResponse(r, g->GetSingleChunkIORequest(i), &a.ctx);
  }
  static std::string Cached(CacheSlice* c) { return std::string(c->buf(), c->len()); }

  Pool* ec_pool_ = nullptr;
  StatefulECChunk chunk_;
};

TEST_F(ChunkCompletion, CodeShardsGoOnlyAfterTheLastDataReply) {
  ECChunkGroupIORequest* g = Group(2, 1, true);
  Append a(kECChunkId, 4096);
  Start("");
  Reply(g, 0, 0, a);
  // One of two data replies is in, so the code shard must still wait.
  EXPECT_TRUE(sends_.sends.empty());
  Reply(g, 1, 0, a);
  ASSERT_EQ(sends_.sends.size(), 1u);
  EXPECT_EQ(sends_.sends[0].shard, g->GetSingleChunkIORequest(2));
  EXPECT_EQ(sends_.sends[0].user, &a.ctx);
  EXPECT_EQ(a.calls, 0);
  // The batch is over although the append is not, so the next reply counts towards all three
  // shards.
  EXPECT_FALSE(g->IsInBatchs());
  Reply(g, 2, 0, a);
  EXPECT_EQ(a.calls, 1);
  EXPECT_EQ(a.ret, 0);
  EXPECT_EQ(a.ctx.chunk_length, 4096u);
  EXPECT_EQ(chunk_.writed_length(), 4096u);
  EXPECT_FALSE(chunk_.appending());
}

TEST_F(ChunkCompletion, ADataShardFailureSendsNoCodeShard) {
  struct Case {
    int32_t first, second;
    int want;
    bool failed = true;  // the chunk refuses the next append
  };
  // Each row holds the two data replies and the expected result. The later failure decides the
  // code, which is why swapping -5 and -12107 changes it. Only the row where both shards were full
  // leaves the chunk writable.
  for (const Case& c : std::vector<Case>{{0, -5, -12306},
                                         {-12107, 0, -12107},
                                         {-5, -12107, -12107},
                                         {-12107, -5, -12306},
                                         {0, -12308, -12306},
                                         {-12107, -12107, -12107, false}}) {
    SCOPED_TRACE(std::to_string(c.first) + "," + std::to_string(c.second));
    sends_.sends.clear();
    // Clears the length, the flags and the caches, so that a failure in one row does not carry
    // over to the next.
    chunk_.Init(ec_pool_, kECChunkId, kMaxLen, kCapacity);
    chunk_.AllocCache();
    // The written length and the cached head have to agree: 1000 bytes into the first stripe means
    // 1000 bytes in the data cache.
    chunk_.SetWritten(1000);
    const std::string head(1000, 'h');
    ASSERT_TRUE(chunk_.GetDataCache()->Append(head.data(), head.size()));
    ECChunkGroupIORequest* g = Group(2, 1, true);
    Append a(kECChunkId, 2000);
    Start(std::string(2000, 't'));
    Reply(g, 0, c.first, a);
    Reply(g, 1, c.second, a);
    EXPECT_TRUE(sends_.sends.empty());
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(a.ret, c.want);
    EXPECT_EQ(chunk_.writed_length(), 1000u);
    EXPECT_EQ(Cached(chunk_.GetDataCache()), head);
    EXPECT_EQ(chunk_.GetWritingDataCache()->len(), 0u);
    EXPECT_EQ(chunk_.GetWritingMetaCache()->len(), 0u);
    // Only when no shard took its part is the chunk as it was.
    EXPECT_EQ(chunk_.last_append_failed(), c.failed);
    EXPECT_FALSE(chunk_.appending());
  }
}

// With 2 data and 2 code shards, the append needs four answers, one of which is the local send
// failure.
TEST_F(ChunkCompletion, ASecondBatchSendFailureCompletesLaterThroughTheQueue) {
  ECChunkGroupIORequest* g = Group(2, 2, true);
  sends_.FailSend(0);  // the first code shard
  Append a(kECChunkId, 4096);
  Start("");
  Reply(g, 0, 0, a);
  Reply(g, 1, 0, a);
  // Both code shards were sent to; the failure waits in the queue.
  ASSERT_EQ(sends_.sends.size(), 2u);
  EXPECT_EQ(a.calls, 0);
  Drain();
  // The drained failure is answer 3 of 4, so the callback still waits for the other code shard.
  EXPECT_EQ(a.calls, 0);
  Reply(g, 3, 0, a);
  EXPECT_EQ(a.calls, 1);
  // The -12308 of the failed send is not a full disk, so the caller is asked for a seal.
  EXPECT_EQ(a.ret, -12306);
  EXPECT_EQ(chunk_.writed_length(), 0u);
}

TEST_F(ChunkCompletion, AFailedShardAfterTheBatchesKeepsTheWrittenLength) {
  ECChunkGroupIORequest* g = Group(2, 1, false);
  chunk_.SetWritten(4096);
  Append a(kECChunkId, 4096);
  Start(std::string(4096, 't'));
  Reply(g, 0, 0, a);
  // Shard 2 answers before shard 1. The failure alone does not finish the append, since one
  // request is still out.
  Reply(g, 2, -5, a);
  EXPECT_EQ(a.calls, 0);
  Reply(g, 1, 0, a);
  EXPECT_EQ(a.calls, 1);
  // The last reply is a success, but the earlier failure still decides the result.
  EXPECT_EQ(a.ret, -12306);
  EXPECT_EQ(a.ctx.chunk_length, 4096u);
  EXPECT_EQ(chunk_.writed_length(), 4096u);
  EXPECT_EQ(chunk_.GetWritingDataCache()->len(), 0u);
}

// In the third row three shards failed but only two of them for space. The -5 does not prove that
// nothing was stored, so the chunk is closed.
TEST_F(ChunkCompletion, OnlyAnAppendNoShardTookLeavesTheChunkWritable) {
  struct Case {
    std::vector<int32_t> replies;
    bool failed;
  };
  for (const Case& c : std::vector<Case>{
           {{-12107, -12107, -12107}, false}, {{0, -12107, -12107}, true}, {{-12107, -12107, -5}, true}}) {
    SCOPED_TRACE(::testing::PrintToString(c.replies));
    chunk_.Init(ec_pool_, kECChunkId, kMaxLen, kCapacity);
    chunk_.AllocCache();
    chunk_.SetWritten(4096);
    ECChunkGroupIORequest* g = Group(2, 1, false);
    Append a(kECChunkId, 4096);
    Start(std::string(4096, 't'));
    // The loop is bounded by the replies and not by the group, which is gone after the last one.
    for (uint32_t i = 0; i < c.replies.size(); ++i) Reply(g, i, c.replies[i], a);
    EXPECT_EQ(a.calls, 1);
    EXPECT_NE(a.ret, 0);
    EXPECT_EQ(chunk_.writed_length(), 4096u);
    EXPECT_EQ(chunk_.last_append_failed(), c.failed);
  }
}

// The tails follow from a width of 8192: 7000 + 2000 = 9000 leaves 808, 4096 + 4096 ends the
// stripe and leaves nothing, and 100 + 20000 = 20100 leaves 3716 after two whole stripes.
TEST_F(ChunkCompletion, CachesMergeWithinAStripeAndSwapOnCompletingOne) {
  struct Case {
    std::string name;
    uint64_t written;     // before the append
    std::string cached;   // the data cache before
    uint32_t append_len;  // the append's data length
    std::string tail;     // what the split left in the writing cache
    std::string want;     // the data cache after
  };
  const std::vector<Case> cases = {
      {"within a stripe", 1000, std::string(1000, 'a'), 2000, std::string(2000, 'b'),
       std::string(1000, 'a') + std::string(2000, 'b')},
      {"completes a stripe", 7000, std::string(7000, 'a'), 2000, std::string(808, 'c'), std::string(808, 'c')},
      {"ends on the boundary", 4096, std::string(4096, 'a'), 4096, "", ""},
      {"spans stripes", 100, std::string(100, 'a'), 20000, std::string(3716, 'e'), std::string(3716, 'e')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chunk_.Init(ec_pool_, kECChunkId, kMaxLen * 4, kCapacity);
    chunk_.AllocCache();
    chunk_.SetWritten(c.written);
    ASSERT_TRUE(chunk_.GetDataCache()->Append(c.cached.data(), c.cached.size()));
    const std::string metas(c.cached.size() >> 6, 'N');
    ASSERT_TRUE(chunk_.GetMetaCache()->Append(metas.data(), metas.size()));
    ECChunkGroupIORequest* g = Group(2, 1, false);
    Append a(kECChunkId, c.append_len);
    Start(c.tail);
    for (uint32_t i = 0; i < 3; ++i) Reply(g, i, 0, a);
    ASSERT_EQ(a.calls, 1);
    EXPECT_EQ(a.ret, 0);
    EXPECT_EQ(chunk_.writed_length(), c.written + c.append_len);
    EXPECT_EQ(Cached(chunk_.GetDataCache()), c.want);
    // In the first case the metas are merged like the data: 1000 >> 6 is 15 and 2000 >> 6 is 31,
    // together 46, which is also 3000 >> 6.
    EXPECT_EQ(chunk_.GetMetaCache()->len(), c.want.size() >> 6);
    // The swap exchanges whole caches, so both of a pair need the same capacity for this to hold.
    EXPECT_EQ(chunk_.GetDataCache()->capacity(), kCapacity);
    // After a swap the writing cache holds the old stripe, so a length of 0 shows that it was
    // emptied afterwards.
    EXPECT_EQ(chunk_.GetWritingDataCache()->len(), 0u);
    EXPECT_EQ(chunk_.GetWritingMetaCache()->len(), 0u);
  }
}

TEST_F(ChunkCompletion, TheStripeWidthIsTheOneTheAppendStartedWith) {
  // The map loses the chunk's PG while the append is in flight: the
  // completion still merges by the width of the append's start.
  chunk_.SetWritten(7000);
  const std::string head(7000, 'a');
  ASSERT_TRUE(chunk_.GetDataCache()->Append(head.data(), head.size()));
  ECChunkGroupIORequest* g = Group(2, 1, false);
  Append a(kECChunkId, 2000);
  // The append runs from 7000 to 9000 and so completes the first stripe, leaving 808 bytes.
  Start(std::string(808, 'c'));
  answers::Answer gone = answers::PoolAnswer(kECPool, 9, 4, 0, {{2, 1}});
  ASSERT_TRUE(core_->NotifyCDMapChanged(&gone));
  for (uint32_t i = 0; i < 3; ++i) Reply(g, i, 0, a);
  ASSERT_EQ(a.calls, 1);
  EXPECT_EQ(a.ret, 0);
  // Merging as if the stripe were still open would leave 7808 bytes here instead.
  EXPECT_EQ(Cached(chunk_.GetDataCache()), std::string(808, 'c'));
}

TEST_F(ChunkCompletion, CachesAreCountedInTheCore) {
  const uint64_t before = core_->seg_num();
  const uint64_t mem = core_->seg_mem();
  {
    ECChunk fresh;
    fresh.Init(ec_pool_, kECChunkId + 1, kMaxLen, kCapacity);
    EXPECT_EQ(core_->seg_num(), before) << "nothing is allocated before the first append";
    fresh.AllocCache();
    fresh.AllocCache();
    // The second AllocCache adds nothing: four caches are counted, not eight.
    EXPECT_EQ(core_->seg_num(), before + 4);
    // Two data caches of 12288 and two meta caches of 192 add 24960 bytes.
    EXPECT_EQ(core_->seg_mem(), mem + 2 * kCapacity + 2 * (kCapacity >> 6));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(fresh.GetDataCache()->buf()) % 64, 0u);
  }
  // Leaving the scope destroyed the chunk, and its caches gave back both the count and the bytes.
  EXPECT_EQ(core_->seg_num(), before);
  EXPECT_EQ(core_->seg_mem(), mem);
}

TEST_F(ChunkCompletion, Kinds) {
  RepChunk rep;
  EXPECT_EQ(rep.kind(), Chunk::kKindRep);
  EXPECT_EQ(rep.GetType(), 2);
  // The missing cache is what makes a completion move only the written length.
  EXPECT_EQ(rep.GetDataCache(), nullptr);
  EXPECT_EQ(chunk_.kind(), Chunk::kKindEC);
  EXPECT_EQ(chunk_.GetType(), 1);
  EXPECT_EQ(rep.SetChunkAttr({{"k", "v"}}), 0);
  AioSetChunkAttrContext attr;
  // Set so that a call would show up as a test failure; a result of 0 here promises no callback.
  attr.callback_complete = [](AioSetChunkAttrContext*) { FAIL() << "no callback"; };
  EXPECT_EQ(rep.AioSetChunkAttr(&attr), 0);
}

}  // namespace zelbo::tolm::store::cc::chunk_completion_test
