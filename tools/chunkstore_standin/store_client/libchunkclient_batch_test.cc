// The facade's pool, capacity and cluster calls, and its batch read and
// batch delete on the fake pools.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/testing/log_capture.h"
#include "common/testing/wait_until.h"
#include "common/thread_pool/pool.h"
#include "store/chunk_distribution/testing/cdmap_answers.h"
#include "store/client/chunkclient/chunkclientimpl.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "store/client/chunkclient/testing/client_test_util.h"
#include "store/client/chunkclient/testing/fake_pool.h"
#include "store/client/common/chunkmasterclient/testing/scripted_chunk_master.h"
#include "tools/chunkstore_standin/store_client/testing/start_standin.h"

namespace zelbo::tolm::store::cc {
namespace {

using test::FakePools;
using test::LinesWith;
using test::PoolCall;
using test::ScriptedChunkMaster;
using zelbo::tolm::test::ScopedCapture;
namespace answers = zelbo::tolm::store::testing;

constexpr int kWrongParameters = -error::kErrorChunkClientWrongParameters;

// A facade over the RPC layer on the process-wide options, which are put
// back afterwards (other cases of this process read them).
class FacadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakePools::Get().Reset();
    saved_ = *ChunkClientOptions::GetInstance();
  }
  void TearDown() override {
    client_.reset();
    *ChunkClientOptions::GetInstance() = saved_;
    FakePools::Get().Reset();
  }

  ChunkClient& StartClient(const std::string& master) {
    ChunkClientOptions* o = ChunkClientOptions::GetInstance();
    o->use_brpc = true;
    o->cm_addr_list = {master};
    o->cm_rpc_timeout_ms = 1000;
    o->cs_rpc_timeout_ms = 1000;
    client_ = std::make_unique<ChunkClient>();
    EXPECT_EQ(client_->Init(), 0);
    return *client_;
  }
  bool PollUntil(const std::function<bool()>& done) {
    return common::test::WaitUntil([&] {
      client_->ProcessCompletion(16);
      return done();
    });
  }

  ChunkClientOptions saved_;
  std::unique_ptr<ChunkClient> client_;
};

class ChunkClientPoolsFacadeTest : public FacadeTest {};

TEST_F(ChunkClientPoolsFacadeTest, PoolCapacityAndClusterCallsReachTheCore) {
  auto store = test::StartStandin();
  ChunkClient& client = StartClient(store->master_address().as_str());
  PoolInfo info;
  ASSERT_EQ(client.OpenPool(1, &info), 0);
  EXPECT_EQ(info.pool_ver, store->Map(1)->pool().pool_ver());
  EXPECT_EQ(client.OpenPool(256, &info), kWrongParameters);
  EXPECT_TRUE(client.impl()->IsPoolValid(1));

  int done = 0;
  AioOpenPoolContext open;
  open.pool_id = 2;
  open.priv = &done;
  open.callback_complete = [](AioOpenPoolContext* c) { ++*static_cast<int*>(c->priv); };
  AioListPoolsInfoContext list;
  list.priv = &done;
  list.callback_complete = [](AioListPoolsInfoContext* c) { ++*static_cast<int*>(c->priv); };
  AioGetPoolsCapContext cap;
  cap.pool_ids = {2};
  cap.priv = &done;
  cap.callback_complete = [](AioGetPoolsCapContext* c) { ++*static_cast<int*>(c->priv); };
  AioGetClusterInfoContext cluster;
  cluster.priv = &done;
  cluster.callback_complete = [](AioGetClusterInfoContext* c) { ++*static_cast<int*>(c->priv); };
  ASSERT_EQ(client.AioOpenPool(&open), 0);
  ASSERT_EQ(client.AioListPoolsInfo(&list), 0);
  ASSERT_EQ(client.AioGetPoolsCap(&cap), 0);
  ASSERT_EQ(client.AioGetClusterInfo(&cluster), 0);
  ASSERT_TRUE(PollUntil([&] { return done == 4; }));
  EXPECT_EQ(open.ret, 0);
  EXPECT_TRUE(client.impl()->IsPoolValid(2));
  EXPECT_EQ(list.pools.size(), 2u);
  ASSERT_EQ(cap.info.pool_cap_infos.size(), 1u);
  EXPECT_EQ(cap.info.pool_cap_infos[0].pool_id, 2u);
  EXPECT_EQ(cluster.info.wwn, "chunkstore-standin");

  std::vector<PoolInfo> pools;
  EXPECT_EQ(client.ListPoolsInfo(&pools), 0);
  EXPECT_EQ(pools.size(), 2u);
  CapicityInfo caps;
  EXPECT_EQ(client.GetCapicityInfo({1, 2}, &caps), 0);
  EXPECT_EQ(caps.pool_cap_infos.size(), 2u);
}

// Batches of members of pool 1 on the fake pools: what a member's submission
// returns is the table's, its completion comes when the test says.
class ChunkClientBatchTest : public FacadeTest {
 protected:
  void SetUp() override {
    FacadeTest::SetUp();
    StartClient(master_.address());
    // Pool 1 open, every group active: the core passes the members on.
    answers::Answer map = answers::PoolAnswer(1, 3, 4, 4);
    for (uint32_t pg = 0; pg < 4; ++pg) answers::AddPg(map, pg, {11, 12, 13});
    for (uint32_t v : {11u, 12u, 13u}) answers::AddVdisk(map, v, "127.0.0.1:1");
    ASSERT_TRUE(client_->impl()->NotifyCDMapChanged(&map));
    FakePools::Get().on_call = [this](const PoolCall& call) { return OnPoolCall(call); };
  }
  void TearDown() override {
    FakePools::Get().on_call = nullptr;
    FacadeTest::TearDown();
  }

  static uint64_t MemberId(size_t i) { return answers::ChunkId(1, i); }

  // What the pool returns for a member: its refusal code, else 0 after the
  // hook of the case ran.
  int OnPoolCall(const PoolCall& call) {
    if (call.op != "AioReadChunk" && call.op != "AioDeleteChunk") return 0;
    const size_t i = static_cast<size_t>(call.chunk_id & 0xFFFFFF);
    if (during_) during_(call, i);
    return i < refusals_.size() ? refusals_[i] : 0;
  }
  // The owner drains its queues, as when a queue it pushes to is full.
  void Drain() { client_->ProcessCompletion(10); }
  // A member's completion, queued as a pool's would be.
  template <typename Member>
  void QueueCompletion(Member* member, int code) {
    client_->impl()->SubmitAsyncJob(new Task([member, code] {
      member->ret = code;
      member->callback_complete(member);
    }));
  }

  ScriptedChunkMaster master_;
  std::vector<int> refusals_;
  std::function<void(const PoolCall&, size_t)> during_;
};

// The pool calls of that operation so far.
size_t CallsOf(const std::string& op) {
  size_t n = 0;
  for (const PoolCall& c : FakePools::Get().Calls()) n += c.op == op ? 1 : 0;
  return n;
}

struct BatchCase {
  const char* name;
  std::vector<int> refusals;  // what each member's submission returns
  int submit_ret;
  size_t reached_pool;                              // members handed to the pool
  uint32_t failed_at_once;                          // failed count once submitted
  std::vector<std::pair<size_t, int>> completions;  // member and its code, in order
  size_t callback_after;                            // completions before the callback; 0: none comes
  int ret;
  uint32_t success;
  uint32_t failed;
};

template <typename Batch>
void CountCallback(Batch* batch) {
  ++*static_cast<int*>(batch->priv_);
}

template <typename Batch, typename Member>
void RunBatch(ChunkClient& client, std::vector<int>* refusals, const BatchCase& c,
              int32_t (ChunkClient::*submit)(Batch*), void (*member_done)(Member*), const char* op) {
  SCOPED_TRACE(c.name);
  {
    std::lock_guard<std::mutex> l(FakePools::Get().mu);
    FakePools::Get().calls.clear();
  }
  *refusals = c.refusals;
  std::vector<Member> members(c.refusals.size());
  Batch batch;
  int callbacks = 0;
  batch.priv_ = &callbacks;
  batch.callback_complete_ = CountCallback<Batch>;
  for (size_t i = 0; i < members.size(); ++i) {
    members[i].chunk_id = answers::ChunkId(1, i);
    members[i].priv = &members;  // taken over by the batch
    batch.contexts.push_back(&members[i]);
  }
  EXPECT_EQ((client.*submit)(&batch), c.submit_ret);
  EXPECT_EQ(CallsOf(op), c.reached_pool);
  EXPECT_EQ(batch.failed_cnt, c.failed_at_once);
  EXPECT_EQ(batch.success_cnt, 0u);
  EXPECT_EQ(callbacks, 0);
  for (size_t i = 0; i < c.reached_pool; ++i) {
    EXPECT_EQ(members[i].priv, &batch) << "member " << i;
    EXPECT_EQ(members[i].callback_complete, member_done) << "member " << i;
  }
  size_t k = 0;
  for (auto [m, code] : c.completions) {
    ++k;
    members[m].ret = code;
    members[m].callback_complete(&members[m]);
    EXPECT_EQ(callbacks, c.callback_after != 0 && k >= c.callback_after ? 1 : 0) << "after completion " << k;
  }
  EXPECT_EQ(callbacks, c.callback_after == 0 ? 0 : 1);
  EXPECT_EQ(batch.ret, c.ret);
  EXPECT_EQ(batch.success_cnt, c.success);
  EXPECT_EQ(batch.failed_cnt, c.failed);
}

TEST_F(ChunkClientBatchTest, ReadTable) {
  const BatchCase cases[] = {
      {"all complete, in reverse order", {0, 0, 0}, 0, 3, 0, {{2, 0}, {1, 0}, {0, 0}}, 3, 0, 3, 0},
      {"first refused", {-12301, 0, 0}, -12301, 1, 0, {}, 0, 0, 0, 0},
      {"third of five refused", {0, 0, -12301, 0, 0}, 0, 3, 3, {{1, 0}, {0, 0}}, 2, -12301, 2, 3},
      {"third of five refused, then a failure", {0, 0, -12301, 0, 0}, 0, 3, 3, {{0, -12308}, {1, 0}}, 2, -12308, 1, 4},
      {"a later failure overwrites ret", {0, 0, 0}, 0, 3, 0, {{0, -12102}, {2, -12308}, {1, 0}}, 3, -12308, 1, 2},
      {"one member failing", {0}, 0, 1, 0, {{0, -12102}}, 1, -12102, 0, 1},
  };
  for (const BatchCase& c : cases) {
    RunBatch<AioBatchReadChunkContext, AioReadChunkContext>(*client_, &refusals_, c, &ChunkClient::AioBatchReadChunk,
                                                            HandleBatchReadChunkResponse, "AioReadChunk");
  }
}

TEST_F(ChunkClientBatchTest, DeleteTable) {
  const BatchCase cases[] = {
      {"second of three refused", {0, -12301, 0}, 0, 3, 1, {{2, 0}, {0, 0}}, 2, -12301, 2, 1},
      {"first refused, a later failure", {-12310, 0, 0}, 0, 3, 1, {{1, 0}, {2, -12102}}, 2, -12102, 1, 2},
      {"all refused", {-12301, -12308, -12302}, -12302, 3, 3, {}, 0, -12302, 0, 3},
      {"a later failure overwrites ret", {0, 0, 0}, 0, 3, 0, {{1, -12117}, {0, -12308}, {2, 0}}, 3, -12308, 1, 2},
  };
  ScopedCapture capture;
  for (const BatchCase& c : cases) {
    RunBatch<AioBatchDeleteChunkContext, AioDeleteChunkContext>(
        *client_, &refusals_, c, &ChunkClient::AioBatchDeleteChunk, HandleBatchDeleteChunkResponse, "AioDeleteChunk");
  }
  // A refused member carries its code and is counted at once.
  EXPECT_EQ(
      LinesWith(capture, fmt::format("delete chunk failed, chunk_id={}, ret=-12301, curr failed cnt=1", MemberId(1)))
          .size(),
      1u);
  EXPECT_EQ(
      LinesWith(capture, fmt::format("delete chunk failed, chunk_id={}, ret=-12302, curr failed cnt=3", MemberId(2)))
          .size(),
      1u);
}

TEST_F(ChunkClientBatchTest, RefusedMembersKeepTheirCodes) {
  refusals_ = {0, -12301, -12308};
  std::vector<AioDeleteChunkContext> members(3);
  AioBatchDeleteChunkContext batch;
  for (size_t i = 0; i < 3; ++i) {
    members[i].chunk_id = MemberId(i);
    batch.contexts.push_back(&members[i]);
  }
  ASSERT_EQ(client_->AioBatchDeleteChunk(&batch), 0);
  EXPECT_EQ(members[1].ret, -12301);
  EXPECT_EQ(members[2].ret, -12308);
  EXPECT_EQ(batch.ret, -12308);
  // A read refused after the first: nothing further is submitted.
  refusals_ = {0, -12301, 0};
  FakePools::Get().Reset();
  FakePools::Get().on_call = [this](const PoolCall& call) { return OnPoolCall(call); };
  std::vector<AioReadChunkContext> reads(3);
  AioBatchReadChunkContext read_batch;
  for (size_t i = 0; i < 3; ++i) {
    reads[i].chunk_id = MemberId(i);
    read_batch.contexts.push_back(&reads[i]);
  }
  ScopedCapture capture;
  ASSERT_EQ(client_->AioBatchReadChunk(&read_batch), 0);
  EXPECT_EQ(CallsOf("AioReadChunk"), 2u);
  EXPECT_EQ(read_batch.failed_cnt, 2u);
  // The refused member and the one never submitted are failures in their
  // own contexts too.
  EXPECT_EQ(reads[1].ret, -12301);
  EXPECT_EQ(reads[2].ret, -12301);
  EXPECT_EQ(
      LinesWith(capture, fmt::format("batch read failed, chunk_id={} r=-12301 i=1 will async callback", MemberId(1)))
          .size(),
      1u);
}

TEST_F(ChunkClientBatchTest, EmptyOrNullBatchesAreRefused) {
  AioBatchReadChunkContext reads;
  AioBatchDeleteChunkContext deletes;
  EXPECT_EQ(client_->AioBatchReadChunk(nullptr), kWrongParameters);
  EXPECT_EQ(client_->AioBatchReadChunk(&reads), kWrongParameters);
  EXPECT_EQ(client_->AioBatchDeleteChunk(nullptr), kWrongParameters);
  EXPECT_EQ(client_->AioBatchDeleteChunk(&deletes), kWrongParameters);
  EXPECT_TRUE(FakePools::Get().Calls().empty());
}

// What a batch's callback saw.
struct Outcome {
  int callbacks = 0;
  int32_t ret = 0;
  uint32_t success = 0;
  uint32_t failed = 0;
};

// Submits a heap batch of the members whose callback records the outcome
// and frees the batch, as its owner may.
template <typename Batch, typename Member>
int SubmitFreedInItsCallback(ChunkClient* client, Outcome* outcome, std::vector<Member>& members,
                             int32_t (ChunkClient::*submit)(Batch*)) {
  auto* batch = new Batch;
  batch->priv_ = outcome;
  batch->callback_complete_ = [](Batch* b) {
    auto* o = static_cast<Outcome*>(b->priv_);
    *o = {o->callbacks + 1, b->ret, b->success_cnt, b->failed_cnt};
    delete b;
  };
  for (size_t i = 0; i < members.size(); ++i) {
    members[i].chunk_id = answers::ChunkId(1, i);
    batch->contexts.push_back(&members[i]);
  }
  return (client->*submit)(batch);
}

// Members that all complete while the batch is still being submitted: the
// owner runs their completions when a queue it pushes to is full. The batch
// calls back exactly once, and its owner may free it in the callback.
TEST_F(ChunkClientBatchTest, MembersDoneDuringTheSubmission) {
  const struct {
    const char* name;
    bool read;
    bool last_refused;  // else the last completes inside its own submission
  } cases[] = {
      {"read, the last refused", true, true},
      {"read, the last done inside its submission", true, false},
      {"delete, the last refused", false, true},
      {"delete, the last done inside its submission", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePools::Get().Reset();
    FakePools::Get().on_call = [this](const PoolCall& call) { return OnPoolCall(call); };
    constexpr size_t kMembers = 3;
    refusals_ = {0, 0, c.last_refused ? -12301 : 0};
    Outcome outcome;
    std::vector<AioReadChunkContext> reads(kMembers);
    std::vector<AioDeleteChunkContext> deletes(kMembers);
    during_ = [&](const PoolCall& call, size_t i) {
      Drain();
      if (i == kMembers - 1 && c.last_refused) return;
      // The first member fails: counted before the refusal's bookkeeping.
      const int code = i == 0 ? -12102 : 0;
      if (c.read) {
        QueueCompletion(static_cast<AioReadChunkContext*>(const_cast<void*>(call.req)), code);
      } else {
        QueueCompletion(static_cast<AioDeleteChunkContext*>(const_cast<void*>(call.req)), code);
      }
      if (i == kMembers - 1) Drain();
    };
    const int ret = c.read ? SubmitFreedInItsCallback<AioBatchReadChunkContext>(client_.get(), &outcome, reads,
                                                                                &ChunkClient::AioBatchReadChunk)
                           : SubmitFreedInItsCallback<AioBatchDeleteChunkContext>(client_.get(), &outcome, deletes,
                                                                                  &ChunkClient::AioBatchDeleteChunk);
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(outcome.callbacks, 1);
    EXPECT_EQ(outcome.ret, c.last_refused ? -12301 : -12102);
    EXPECT_EQ(outcome.success, c.last_refused ? 1u : 2u);
    EXPECT_EQ(outcome.failed, c.last_refused ? 2u : 1u);
    during_ = nullptr;
    while (client_->ProcessCompletion(10) > 0) {
    }
    EXPECT_EQ(outcome.callbacks, 1);
  }
}

}  // namespace
}  // namespace zelbo::tolm::store::cc
