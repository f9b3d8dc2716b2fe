// Replicated appends over a core whose sends are recorded.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/executor/local_timer.h"
#include "common/testing/log_capture.h"
#include "store/chunk_distribution/chunk_distribution_map.h"
#include "store/client/chunkclient/chunk/chunk.h"
#include "store/client/chunkclient/testing/chunk_fixture.h"

namespace zelbo::tolm::store::cc::rep_chunk_test {

using test::Append;
using test::FakePools;
using test::LinesWith;
using zelbo::tolm::test::ScopedCapture;

// A replicated chunk whose append state a test can set.
class StatefulRepChunk : public cc::RepChunk {
 public:
  // Writes the fields directly, so a case can start from a state such as in flight and failed
  // together without driving real appends into it.
  void Set(uint64_t written, bool appending, bool failed) {
    writed_length_ = written;
    appending_ = appending;
    last_append_failed_ = failed;
  }
};

class RepChunk : public test::ChunkFixture {
 protected:
  // Answers every replica of the last recorded append in order with
  // `results`, running the core's queue after each.
  void Answer(const std::vector<int32_t>& results) {
    ASSERT_FALSE(sends_.sends.empty());
    // All replicas share this request, and it is freed when the last reply is handled. The results
    // passed over one or more calls must therefore not outnumber the replies still expected.
    ReplicaChunkIORequest* req = sends_.sends.back().replica;
    for (int32_t r : results) {
      core_->ReceiveReplicaAppendReply(r, req);
      Drain();
    }
  }
};

// Runs one append per case on a fresh chunk. Refused cases must leave the chunk's state as it was
// and send nothing; accepted ones are followed from the three sends to the single completion.
TEST_F(RepChunk, AppendChecksTable) {
  struct Case {
    std::string name;
    uint64_t chunk_id;
    uint64_t max_len;
    uint64_t written;
    bool appending, failed;
    uint32_t offset, data_len, meta_len;
    int want;
    Pool* (*pool)(ChunkClientImpl&) = nullptr;  // null: the replicated pool
  };
  // Stands for wherever the chunk ends: with 4096 bytes written, the request goes out with offset
  // 4096.
  const uint32_t any = kAppendAnyOffset;
  // The maximum is inclusive: 8192 written plus 8192 fits, one byte more does not. Metas are 64
  // bytes for 4096 of data, so 32 are refused, and 96 for 6144 are refused although the ratio is
  // right, because the data ends inside a block. Cases with two faults fix the order of the
  // checks: offset before in flight, length before failure, in flight before failure.
  const std::vector<Case> cases = {
      {"offset all-ones", kChunkPg0, kMaxLen, 4096, false, false, any, 4096, 64, 0},
      {"offset equal", kChunkPg0, kMaxLen, 4096, false, false, 4096, 4096, 64, 0},
      {"offset other", kChunkPg0, kMaxLen, 4096, false, false, 0, 4096, 64, -12305},
      {"end at the maximum", kChunkPg0, kMaxLen, 8192, false, false, any, 8192, 0, 0},
      {"one past the maximum", kChunkPg0, kMaxLen, 8192, false, false, any, 8193, 0, -12304},
      {"maximum 0", kChunkPg0, 0, 0, false, false, any, 1, 0, -12304},
      {"in flight", kChunkPg0, kMaxLen, 0, true, false, any, 4096, 0, -12303},
      {"after a failure", kChunkPg0, kMaxLen, 0, false, true, any, 4096, 0, -12312},
      {"PG without levels", kChunkPg2, kMaxLen, 0, false, false, any, 4096, 0, -12205},
      {"too few shards", kChunkPg1, kMaxLen, 0, false, false, any, 4096, 0, -12301},
      {"metas not 64 per block", kChunkPg0, kMaxLen, 0, false, false, any, 4096, 32, -12305},
      {"metas on a partial block", kChunkPg0, kMaxLen, 0, false, false, any, 6144, 96, -12305},
      {"offset and in flight: the offset", kChunkPg0, kMaxLen, 4096, true, false, 0, 4096, 0, -12305},
      {"length and failed: the length", kChunkPg0, kMaxLen, 8192, false, true, any, 12288, 0, -12304},
      {"in flight and failed: in flight", kChunkPg0, kMaxLen, 0, true, true, any, 4096, 0, -12303},
      {"unknown pool", test::answers::ChunkId(2, 8), kMaxLen, 0, false, false, any, 4096, 0, -12205,
       [](ChunkClientImpl& core) { return core.GetPool(2); }},
      {"level of another kind", kECChunkId, kMaxLen, 0, false, false, any, 4096, 0, -12305,
       [](ChunkClientImpl& core) { return core.GetPool(3); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sends_.sends.clear();
    StatefulRepChunk chunk;
    chunk.Init(c.pool ? c.pool(*core_) : pool_, c.chunk_id, c.max_len);
    chunk.Set(c.written, c.appending, c.failed);
    // Replies find their chunk by id through the pool, so the local object has to be registered
    // there. The entry is erased before the object goes out of scope, on the refused path as well.
    FakePools::Get().chunks[c.chunk_id] = &chunk;
    Append a(c.chunk_id, c.data_len, c.meta_len, c.offset);
    ASSERT_EQ(chunk.AioAppendChunk(&a.ctx), c.want);
    if (c.want != 0) {
      // A refusal sends nothing and changes nothing.
      EXPECT_TRUE(sends_.sends.empty());
      EXPECT_EQ(chunk.writed_length(), c.written);
      EXPECT_EQ(chunk.appending(), c.appending);
      EXPECT_EQ(chunk.last_append_failed(), c.failed);
      // Runs whatever might have been queued, to show that a refused append does not call back
      // later either.
      Drain();
      EXPECT_EQ(a.calls, 0);
      FakePools::Get().chunks.erase(c.chunk_id);
      continue;
    }
    ASSERT_EQ(sends_.sends.size(), 3u);
    EXPECT_TRUE(chunk.appending());
    const ReplicaChunkIORequest* req = sends_.sends[0].replica;
    EXPECT_EQ(req->op_, OP_APPEND);
    EXPECT_EQ(req->chunk_id, c.chunk_id);
    EXPECT_EQ(req->offset, c.written);
    EXPECT_EQ(req->data_length, c.data_len);
    EXPECT_EQ(req->meta_length, c.meta_len);
    EXPECT_EQ(req->chunk_size, c.written + c.data_len);
    // A request shared by the replicas names no shard; the shard index travels in the target of
    // each send.
    EXPECT_EQ(req->shard_idx, 0xFFFFFFFFu);
    EXPECT_EQ(req->pool_ver, core_->cdmap()->GetPoolVerByPoolId(1));
    EXPECT_EQ(req->expected_replies, 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(sends_.sends[i].replica, req) << "one request serves every replica";
      // The group's disks are 11, 12 and 13, holding shards 0, 1 and 2 in that order.
      EXPECT_EQ(sends_.sends[i].target.disk_id, 11 + i);
      EXPECT_EQ(sends_.sends[i].target.shard_idx, i);
      EXPECT_EQ(sends_.sends[i].target.shard_gen, 1u);
      EXPECT_EQ(sends_.sends[i].data_size, c.data_len);
      EXPECT_FALSE(sends_.sends[i].brpc);
    }
    // Two of three replies must not complete the append, even though both report success.
    Answer({0, 0});
    EXPECT_EQ(a.calls, 0) << "a replica is still missing";
    Answer({0});
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(a.ret, 0);
    EXPECT_EQ(a.ctx.chunk_length, c.written + c.data_len);
    EXPECT_EQ(chunk.writed_length(), c.written + c.data_len);
    EXPECT_FALSE(chunk.appending());
    FakePools::Get().chunks.erase(c.chunk_id);
  }
}

TEST_F(RepChunk, SecondReplicaSendFailsCompletesWith12306) {
  pool_->AddChunk({kChunkPg0});
  Chunk* chunk = pool_->GetChunk(kChunkPg0);
  ASSERT_NE(chunk, nullptr);
  // The index counts from 0, so this is the second of three sends; the loop must still go on to
  // the third, on disk 13.
  sends_.FailSend(1);
  Append a(kChunkPg0, 4096, 64);
  ASSERT_EQ(chunk->AioAppendChunk(&a.ctx), 0);
  // Every replica was sent to, and nothing has completed inside the call.
  ASSERT_EQ(sends_.sends.size(), 3u);
  EXPECT_EQ(sends_.sends[2].target.disk_id, 13u);
  EXPECT_EQ(a.calls, 0);
  EXPECT_TRUE(chunk->appending());
  Drain();  // the local failure's reply
  EXPECT_EQ(a.calls, 0);
  ReplicaChunkIORequest* req = sends_.sends[0].replica;
  // Stands for the replies of the two replicas that were reached. The local failure was handled
  // first, and the successes that follow must not hide it.
  core_->ReceiveReplicaAppendReply(0, req);
  Drain();
  EXPECT_EQ(a.calls, 0);
  core_->ReceiveReplicaAppendReply(0, req);
  Drain();
  EXPECT_EQ(a.calls, 1);
  EXPECT_EQ(a.ret, -12306);
  EXPECT_EQ(chunk->writed_length(), 0u);
  EXPECT_TRUE(chunk->last_append_failed());
  EXPECT_FALSE(chunk->appending());

  Append next(kChunkPg0, 4096);
  sends_.sends.clear();
  // Refused with the code for a chunk whose last append failed, before any replica is contacted.
  EXPECT_EQ(chunk->AioAppendChunk(&next.ctx), -12312);
  EXPECT_TRUE(sends_.sends.empty());
}

TEST_F(RepChunk, EverySendFailingStillCompletesOnceLater) {
  pool_->AddChunk({kChunkPg0});
  Chunk* chunk = pool_->GetChunk(kChunkPg0);
  // No replica will answer here, so the three replies the request waits for are all local ones.
  // They must add up to one callback, made while the queue is drained.
  for (size_t i = 0; i < 3; ++i) sends_.FailSend(i);
  Append a(kChunkPg0, 4096);
  ASSERT_EQ(chunk->AioAppendChunk(&a.ctx), 0);
  EXPECT_EQ(a.calls, 0);
  Drain();
  EXPECT_EQ(a.calls, 1);
  EXPECT_EQ(a.ret, -12306);
}

// With a queue that takes one task, posting a local failure runs the
// queued ones on the spot; the append still completes only later.
class RepChunkFullQueue : public RepChunk {
 protected:
  // With three failed sends, the second post finds the queue full and runs the first failure, and
  // the third post runs the second. The last one stays queued, which is why completion has to wait
  // for the next drain.
  RepChunkFullQueue() { queue_capacity_ = 1; }
};

TEST_F(RepChunkFullQueue, LocalFailuresNeverCompleteInsideTheAppend) {
  pool_->AddChunk({kChunkPg0});
  Chunk* chunk = pool_->GetChunk(kChunkPg0);
  for (size_t i = 0; i < 3; ++i) sends_.FailSend(i);
  Append a(kChunkPg0, 4096);
  ASSERT_EQ(chunk->AioAppendChunk(&a.ctx), 0);
  EXPECT_EQ(a.calls, 0);
  EXPECT_TRUE(chunk->appending());
  Drain();
  EXPECT_EQ(a.calls, 1);
  EXPECT_EQ(a.ret, -12306);
}

TEST_F(RepChunk, TheLastErrorDecidesTheResult) {
  struct Case {
    std::vector<int32_t> replies;
    int want;
    bool failed;  // the chunk refuses the next append (-12312)
  };
  // Of the errors here, -12107 is reported as itself, while -5 and -12308 become -12306. The later
  // error wins: -5 then -12107 gives -12107, and the reverse order gives -12306. A success after
  // an error changes nothing. Three times -12107 means no replica took the data, so the chunk
  // stays usable.
  for (const Case& c : std::vector<Case>{{{0, -5, -12107}, -12107, true},
                                         {{0, -12107, -5}, -12306, true},
                                         {{-12107, 0, 0}, -12107, true},
                                         {{-12107, -12107, -5}, -12306, true},
                                         {{-12107, -12107, -12107}, -12107, false},
                                         {{-12308, 0, 0}, -12306, true},
                                         {{0, 0, 0}, 0, false}}) {
    SCOPED_TRACE(::testing::PrintToString(c.replies));
    sends_.sends.clear();
    StatefulRepChunk chunk;
    chunk.Init(pool_, kChunkPg0, kMaxLen);
    FakePools::Get().chunks[kChunkPg0] = &chunk;
    Append a(kChunkPg0, 4096);
    ASSERT_EQ(chunk.AioAppendChunk(&a.ctx), 0);
    Answer(c.replies);
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(a.ret, c.want);
    EXPECT_EQ(chunk.last_append_failed(), c.failed);
    EXPECT_EQ(chunk.writed_length(), c.want == 0 ? 4096u : 0u);
    // Refused for space by every replica: the retry goes to the same
    // offset of the same chunk.
    Append again(kChunkPg0, 4096);
    ASSERT_EQ(chunk.AioAppendChunk(&again.ctx), c.failed ? -12312 : 0);
    if (!c.failed) {
      // After a success the next append starts at 4096; after a refusal by all replicas it starts
      // at 0 again.
      EXPECT_EQ(sends_.sends.back().replica->offset, c.want == 0 ? 4096u : 0u);
      Answer({0, 0, 0});
      EXPECT_EQ(again.ret, 0);
    }
    FakePools::Get().chunks.erase(kChunkPg0);
  }
}

TEST_F(RepChunk, RpcTransportSendsWithACallback) {
  // The append reads this option each time it runs, so it takes effect without a core built for
  // RPC.
  options_.use_brpc = true;
  pool_->AddChunk({kChunkPg0});
  Append a(kChunkPg0, 4096);
  ASSERT_EQ(pool_->GetChunk(kChunkPg0)->AioAppendChunk(&a.ctx), 0);
  ASSERT_EQ(sends_.sends.size(), 3u);
  for (const auto& s : sends_.sends) EXPECT_TRUE(s.brpc);
  // The RPC answers come back through the core's queue.
  for (int i = 0; i < 3; ++i) core_->ReceiveAppendChunkResponse(0, sends_.sends[0].replica, nullptr, nullptr);
  Drain();
  EXPECT_EQ(a.calls, 1);
  EXPECT_EQ(a.ret, 0);
}

class ChunkIdle : public test::ChunkFixture {
 protected:
  // Runs the thread's timers until `done` or 5 s.
  bool RunTimersUntil(const std::function<bool()>& done) {
    // Bounds the wait, so a timer that does not fire makes the caller's assertion fail instead of
    // hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // Timers run on the calling thread and just inside this call; sleeping alone would not fire
      // them.
      common::LocalTimer::GetInstance()->Process();
    }
    return true;
  }
};

TEST_F(ChunkIdle, ExpiryRemovesTheChunk) {
  // Short enough to expire within the limit of RunTimersUntil. The log line expected below speaks
  // of 24 hours whatever the option holds.
  options_.chunk_not_append_timeout = 2;
  ScopedCapture capture;
  pool_->AddChunk({kChunkPg0});
  ASSERT_NE(pool_->GetChunk(kChunkPg0), nullptr);
  ASSERT_TRUE(RunTimersUntil([&] { return pool_->GetChunk(kChunkPg0) == nullptr; }));
  EXPECT_EQ(
      LinesWith(capture, " chunk=" + std::to_string(kChunkPg0) + " not append for 24 hours, will recycle it").size(),
      1u);
  size_t clears = 0;
  // Removal has to go through the pool's ClearChunk exactly once, and the empty timer list
  // afterwards shows that the expired chunk left no timer armed.
  for (const auto& call : FakePools::Get().Calls()) clears += call.op == "ClearChunk" ? 1 : 0;
  EXPECT_EQ(clears, 1u);
  EXPECT_EQ(common::LocalTimer::GetInstance()->size(), 0u);
}

TEST_F(ChunkIdle, ExpiryMidAppendKeepsTheChunkUntilItCompletes) {
  options_.chunk_not_append_timeout = 2;
  pool_->AddChunk({kChunkPg0});
  Chunk* chunk = pool_->GetChunk(kChunkPg0);
  // Arming again gives the timer a new id, so a changed id shows that the expiry ran and chose to
  // keep the chunk.
  const uint64_t first_timer = chunk->timer_id();
  Append a(kChunkPg0, 4096);
  ASSERT_EQ(chunk->AioAppendChunk(&a.ctx), 0);
  // The timer fires during the append and is armed again.
  ASSERT_TRUE(RunTimersUntil([&] { return chunk->timer_id() != first_timer; }));
  EXPECT_EQ(pool_->GetChunk(kChunkPg0), chunk);
  EXPECT_NE(chunk->timer_id(), 0u);
  EXPECT_TRUE(common::LocalTimer::GetInstance()->Exist(chunk->timer_id()));
  // All replies are queued before the drain, since handling the last of them frees the request
  // they point to.
  for (int i = 0; i < 3; ++i) core_->ReceiveReplicaAppendReply(0, sends_.sends[0].replica);
  Drain();
  EXPECT_EQ(a.calls, 1);
  EXPECT_EQ(a.ret, 0);
  // Idle again: the next expiry recycles it.
  ASSERT_TRUE(RunTimersUntil([&] { return pool_->GetChunk(kChunkPg0) == nullptr; }));
}

}  // namespace zelbo::tolm::store::cc::rep_chunk_test
