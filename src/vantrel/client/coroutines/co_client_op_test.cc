#include "vantrel/client/coroutines/co_client_op.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/coroutine/testing/toy_env.h"
#include "vantrel/client/client/client.h"
#include "vantrel/client/filesystem.h"
#include "vantrel/client/testing/mem_chunk_client_wrapper.h"

namespace zelbo::tolm::vantrel::client {
namespace {

using common::coroutine::CoroutineBase;
using common::coroutine::test::ToyEnv;
using test::MemChunkClientWrapper;

constexpr int kRunning = -1;

// Answers each refresh from a queued job, like a file system whose map
// request completes later.
class ScriptedFs : public FileSystem {
 public:
  ScriptedFs(ToyEnv* env, int answer)
      : FileSystem(1, "fs", store::cc::PoolInfo{}, std::weak_ptr<Client>(), nullptr), env_(env), answer_(answer) {}
  int UpdateMapAsync(WaitMapUpdateCtx* ctx) override {
    ++refreshes;
    return env_->Run([this, ctx] { ctx->cb(answer_, 2, 2); });
  }
  int refreshes = 0;

 private:
  ToyEnv* env_;
  int answer_;
};

class ScriptedOp : public CoClientOP {
 public:
  ScriptedOp(std::shared_ptr<Client> client, const std::shared_ptr<FileSystem>& fs, uint32_t limit,
             std::vector<int> script)
      : CoClientOP(std::move(client), fs), limit_(limit), script_(std::move(script)) {}
  int Entry(std::weak_ptr<CoroutineBase>) override {
    const int r = attempts < static_cast<int>(script_.size()) ? script_[attempts] : 0;
    ++attempts;
    if (attempts == kill_after) client_->SetDead(true);
    return r;
  }
  int Done(int r) override {
    ++dones;
    return r;
  }
  uint32_t MaxRetries() override { return limit_; }
  void OnReachedMaxRetry(int r) override { hooks.push_back(r); }

  int attempts = 0;
  int kill_after = -1;
  int dones = 0;
  std::vector<int> hooks;

 private:
  uint32_t limit_;
  std::vector<int> script_;
};

TEST(CoClientOpRetryTest, RetryLoopTable) {
  struct Row {
    const char* what;
    uint32_t limit;
    std::vector<int> script;
    int kill_after;  // the attempt after which the client is dead
    bool with_fs;
    int result;
    int attempts;
    std::vector<int> hooks;
    int refreshes;
  };
  std::vector<int> fifty_then_ok(50, 12535);
  const Row rows[] = {
      {"limit 3, three retryable failures", 3, {12308, 12308, 12308}, -1, true, 12308, 3, {12308}, 0},
      {"12538 again at once", 30, {12538, 12538, 0}, -1, true, 0, 3, {}, 0},
      {"a map error refreshes once; the refresh is no attempt", 2, {12613, 0}, -1, true, 0, 2, {}, 1},
      {"a map error on the last attempt: hook, no refresh", 2, {12308, 12615}, -1, true, 12615, 2, {12615}, 0},
      {"the client dies between attempts", 30, {12308, 0}, 1, true, 12537, 1, {}, 0},
      {"no limit: 50 retries, then success", 0, fifty_then_ok, -1, true, 0, 51, {}, 0},
      {"a code that is not retried ends at once", 30, {12122, 0}, -1, true, 12122, 1, {}, 0},
      {"not retried on the last attempt still calls the hook", 1, {12122}, -1, true, 12122, 1, {12122}, 0},
      {"map refresh without a file system", 30, {12607, 0}, -1, false, 12504, 1, {}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ToyEnv env;
    auto client = Client::CreateInstance("host");
    auto fs = std::make_shared<ScriptedFs>(&env, 0);
    auto op = std::make_shared<ScriptedOp>(client, row.with_fs ? fs : nullptr, row.limit, row.script);
    op->kill_after = row.kill_after;
    ScriptedOp* raw = op.get();
    int result = kRunning;
    ASSERT_EQ(env.Spawn(std::shared_ptr<CoroutineBase>(op), [&](CoroutineBase*, int r) { result = r; }), 0);
    env.Drain();
    for (int i = 0; i < 200 && result == kRunning; ++i) env.Advance(1000);
    ASSERT_EQ(result, row.result);
    EXPECT_EQ(raw->attempts, row.attempts);
    EXPECT_EQ(raw->hooks, row.hooks);
    EXPECT_EQ(raw->dones, 1);
    EXPECT_EQ(fs->refreshes, row.refreshes);
  }
}

TEST(CoClientOpRetryTest, ImmediateRetryDoesNotSuspend) {
  ToyEnv env;
  auto op =
      std::make_shared<ScriptedOp>(Client::CreateInstance("host"), nullptr, 30, std::vector<int>{12538, 12538, 0});
  int result = kRunning;
  ASSERT_EQ(env.Spawn(std::move(op), [&](CoroutineBase*, int r) { result = r; }), 0);
  // The start job alone runs the whole operation.
  ASSERT_TRUE(env.RunOne());
  EXPECT_EQ(result, 0);
  EXPECT_EQ(env.Queued(), 0u);
}

TEST(CoClientOpRetryTest, FailedRefreshIsTheAttemptsCode) {
  ToyEnv env;
  auto client = Client::CreateInstance("host");
  auto fs = std::make_shared<ScriptedFs>(&env, 12504);
  auto op = std::make_shared<ScriptedOp>(client, fs, 30, std::vector<int>{12613, 0});
  ScriptedOp* raw = op.get();
  int result = kRunning;
  ASSERT_EQ(env.Spawn(std::shared_ptr<CoroutineBase>(op), [&](CoroutineBase*, int r) { result = r; }), 0);
  env.Drain();
  for (int i = 0; i < 10 && result == kRunning; ++i) env.Advance(1000);
  EXPECT_EQ(result, 12504);
  EXPECT_EQ(raw->attempts, 1);
  EXPECT_EQ(fs->refreshes, 1);
}

// Runs a chunk operation of the base as a coroutine body.
class ChunkOp : public CoClientOP {
 public:
  using Body = std::function<int(CoClientOP&)>;
  ChunkOp(std::shared_ptr<Client> client, Body body) : CoClientOP(std::move(client), nullptr), body_(std::move(body)) {}
  int CoEntry(std::weak_ptr<CoroutineBase>) override { return body_(*this); }
  int Entry(std::weak_ptr<CoroutineBase>) override { return 0; }

 private:
  Body body_;
};

class ChunkWorkTest : public ::testing::Test {
 protected:
  int Run(ChunkOp::Body body) {
    int result = kRunning;
    EXPECT_EQ(
        env_.Spawn(std::make_shared<ChunkOp>(client_, std::move(body)), [&](CoroutineBase*, int r) { result = r; }), 0);
    for (int i = 0; i < 100 && result == kRunning; ++i) {
      env_.Drain();
      mem_->ProcessCompletion(100);
    }
    // Seals still running after an early return finish too.
    for (int i = 0; i < 10; ++i) {
      env_.Drain();
      mem_->ProcessCompletion(100);
    }
    return result;
  }
  int SealAll(Inode& inode) {
    return Run([this, &inode](CoClientOP& op) { return op.SealAllUnsealedChunks(mem_, inode, true); });
  }
  int QueryAll(Inode& inode) {
    return Run([this, &inode](CoClientOP& op) { return op.QueryMetaForUnsealedChunks(mem_, inode); });
  }
  static Inode MakeInode(std::vector<FileChunkInfo> chunks) {
    Inode inode;
    inode.chunks = std::move(chunks);
    return inode;
  }

  ToyEnv env_;
  std::shared_ptr<Client> client_ = Client::CreateInstance("host");
  std::shared_ptr<MemChunkClientWrapper> mem_ = std::make_shared<MemChunkClientWrapper>();
};

TEST_F(ChunkWorkTest, ParallelSealTable) {
  struct Row {
    const char* what;
    uint32_t len;  // the chunk's recorded length
    int answer;    // scripted seal completion for chunk 2 (0: none)
    int result;
    bool sealed;
  };
  const Row rows[] = {
      {"an empty chunk that is gone counts as sealed", 0, -12102, 0, true},
      {"an empty chunk partially purged counts as sealed", 0, -12148, 0, true},
      {"a chunk with data that is gone is retried", 5, -12102, 12535, false},
      {"recovery transaction failure", 5, -12141, 12141, false},
      {"already sealed", 5, -12132, 0, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    mem_ = std::make_shared<MemChunkClientWrapper>();
    mem_->PutChunk(1, "abc", false);
    mem_->PutChunk(2, std::string(row.len, 'x'), false);
    if (row.answer != 0) mem_->Answer(MemChunkClientWrapper::kSeal, 2, row.answer, row.len);
    Inode inode = MakeInode({{1, 3, false}, {2, row.len, false}});
    EXPECT_EQ(SealAll(inode), row.result);
    EXPECT_EQ(inode.chunks[1].is_sealed, row.sealed);
    EXPECT_EQ(mem_->Submitted(MemChunkClientWrapper::kSeal), 2);
  }
}

TEST_F(ChunkWorkTest, SealUpdatesLengthsAndSkipsSealedChunks) {
  mem_->PutChunk(1, "abcdef", false);
  mem_->PutChunk(2, "xy", false);
  mem_->PutChunk(3, "sealed", true);
  Inode inode = MakeInode({{1, 6, false}, {3, 6, true}, {2, 2, false}});
  EXPECT_EQ(SealAll(inode), 0);
  EXPECT_EQ(mem_->Submitted(MemChunkClientWrapper::kSeal), 2);
  for (const FileChunkInfo& c : inode.chunks) EXPECT_TRUE(c.is_sealed);
  EXPECT_EQ(inode.chunks[0].len, 6u);
  EXPECT_EQ(inode.chunks[2].len, 2u);

  // Nothing unsealed, or nothing at all: no request.
  mem_ = std::make_shared<MemChunkClientWrapper>();
  EXPECT_EQ(SealAll(inode), 0);
  EXPECT_EQ(QueryAll(inode), 0);
  Inode empty;
  EXPECT_EQ(SealAll(empty), 0);
  EXPECT_EQ(mem_->Submitted(MemChunkClientWrapper::kSeal) + mem_->Submitted(MemChunkClientWrapper::kQuery), 0);
}

TEST_F(ChunkWorkTest, EveryStartRefusedFailsTheSealForARetry) {
  mem_->PutChunk(1, "a", false);
  mem_->PutChunk(2, "b", false);
  Inode inode = MakeInode({{1, 1, false}, {2, 1, false}});
  int result = kRunning;
  ASSERT_EQ(env_.Spawn(std::make_shared<ChunkOp>(client_,
                                                 [&](CoClientOP& op) {
                                                   env_.RefuseRuns(2);
                                                   return op.SealAllUnsealedChunks(mem_, inode, true);
                                                 }),
                       [&](CoroutineBase*, int r) { result = r; }),
            0);
  env_.Drain();
  EXPECT_EQ(result, 12535);
  EXPECT_EQ(mem_->Submitted(MemChunkClientWrapper::kSeal), 0);
  EXPECT_FALSE(inode.chunks[0].is_sealed);
}

TEST_F(ChunkWorkTest, AlreadySealedWithAShortLengthTakesTheQueriedOne) {
  struct Row {
    const char* what;
    bool parallel;
    int64_t reported;
  };
  const Row rows[] = {
      {"single, reported 0", false, 0},
      {"single, reported short", false, 40},
      {"parallel, reported 0", true, 0},
      {"parallel, reported short", true, 40},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    mem_ = std::make_shared<MemChunkClientWrapper>();
    mem_->PutChunk(1, std::string(100, 'x'), true);
    mem_->Answer(MemChunkClientWrapper::kSeal, 1, -12132, row.reported);
    Inode inode = MakeInode({{1, 100, false}});
    if (row.parallel) {
      EXPECT_EQ(SealAll(inode), 0);
    } else {
      EXPECT_EQ(Run([&](CoClientOP& op) { return op.SealChunk(mem_, &inode.chunks[0], 100, true); }), 0);
    }
    EXPECT_EQ(inode.chunks[0].len, 100u);
    EXPECT_TRUE(inode.chunks[0].is_sealed);
    EXPECT_EQ(mem_->Submitted(MemChunkClientWrapper::kQuery), 1);
  }
}

TEST_F(ChunkWorkTest, SealChunkKeepsTheRecordOnFailure) {
  mem_->PutChunk(1, "abc", false);
  mem_->Answer(MemChunkClientWrapper::kSeal, 1, -12141);
  FileChunkInfo chunk{1, 3, false};
  EXPECT_EQ(Run([&](CoClientOP& op) { return op.SealChunk(mem_, &chunk, 3, true); }), 12141);
  EXPECT_FALSE(chunk.is_sealed);
  EXPECT_EQ(chunk.len, 3u);
  // A refused start is the caller's code: not retried here.
  EXPECT_EQ(Run([&](CoClientOP& op) {
              env_.RefuseRuns(1);
              return op.SealChunk(mem_, &chunk, 3, true);
            }),
            12530);
}

TEST_F(ChunkWorkTest, ParallelQueryTable) {
  mem_->PutChunk(1, "abcd", true);
  mem_->PutChunk(3, "xyz", false);
  Inode inode = MakeInode({{1, 0, false}, {2, 9, true}, {7, 9, false}, {3, 0, false}});
  // Chunk 7 is gone: length 0, unsealed, and the query goes on.
  EXPECT_EQ(QueryAll(inode), 0);
  EXPECT_EQ(inode.chunks[0].len, 4u);
  EXPECT_TRUE(inode.chunks[0].is_sealed);
  EXPECT_EQ(inode.chunks[1].len, 9u);  // sealed: not asked
  EXPECT_EQ(inode.chunks[2].len, 0u);
  EXPECT_FALSE(inode.chunks[2].is_sealed);
  EXPECT_EQ(inode.chunks[3].len, 3u);
  EXPECT_EQ(mem_->Submitted(MemChunkClientWrapper::kQuery), 3);

  mem_->Answer(MemChunkClientWrapper::kQuery, 3, -12122);
  inode.chunks[3].len = 1;
  EXPECT_EQ(QueryAll(inode), 12122);
  EXPECT_EQ(inode.chunks[3].len, 1u);
}

}  // namespace
}  // namespace zelbo::tolm::vantrel::client
