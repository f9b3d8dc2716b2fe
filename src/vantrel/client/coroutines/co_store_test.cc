/*
 * Exercises the chunk store coroutines against an in-memory wrapper that can be told to refuse a
 * request or answer it with a chosen code. RunToEnd alternates between draining the coroutine
 * environment and processing the store's completions, so everything advances by explicit polling.
 * The tests then compare results, output parameters and perf counters, above all the difference
 * between a refused submission and a failed completion. The last two tests need no coroutine and
 * check the wrapper's factory and the code conversion directly.
 */
#include "vantrel/client/coroutines/co_store.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "common/coroutine/testing/toy_env.h"
#include "config/configs.h"
#include "vantrel/client/client/client_configs.h"
#include "vantrel/client/perf/perf_counter.h"
#include "vantrel/client/testing/mem_chunk_client_wrapper.h"
#include "vantrel/client/testing/settings_env.h"

namespace zelbo::tolm::vantrel::client {
namespace {

using common::coroutine::CoroutineBase;
using test::MemChunkClientWrapper;

// Can serve as the "not finished" mark because finished requests give 0 or a positive code.
constexpr int kRunning = -1;

// The perf counters belong to a shared instance and outlive a test, so SetUp resets them;
// otherwise the exact sample counts below would depend on which tests ran before.
class StoreCoroutineTest : public ::testing::Test {
 protected:
  void SetUp() override { ThreadPerf::GetInstance()->ResetAll(); }
  // Spawns `co` in `env` (the fixture's when null) and polls until it
  // finishes; its result.
  int RunToEnd(std::shared_ptr<CoroutineBase> co, common::coroutine::test::ToyEnv* env = nullptr) {
    if (env == nullptr) env = &env_;
    int result = kRunning;
    weak_ = co;
    EXPECT_EQ(env->Spawn(std::move(co), [&result](CoroutineBase*, int r) { result = r; }), 0);
    // Each round runs the coroutine up to its suspension and then lets the store complete
    // requests. The limit of 100 turns a coroutine that never finishes into a failed comparison
    // with kRunning instead of a hang.
    for (int i = 0; i < 100 && result == kRunning; ++i) {
      env->Drain();
      mem_->ProcessCompletion(10);
    }
    // A completion merely queues the resumption, so work queued in the last round still needs this
    // pass.
    env->Drain();
    return result;
  }
  // The counter pointer is used unchecked here, so pass only names that have a counter.
  static uint64_t Samples(const char* name) { return ThreadPerf::GetCounter(name)->Samples(); }
  static uint64_t Sum(const char* name) { return ThreadPerf::GetCounter(name)->Sum(); }

  common::coroutine::test::ToyEnv env_;
  std::shared_ptr<MemChunkClientWrapper> mem_ = std::make_shared<MemChunkClientWrapper>();
  std::weak_ptr<CoroutineBase> weak_;
};

TEST_F(StoreCoroutineTest, RefusedSubmissionLeavesOutputsAndRecordsNothing) {
  mem_->PutChunk(7, "abc", false);
  mem_->Refuse(MemChunkClientWrapper::kSeal, -12310);
  uint32_t final_len = 777;
  auto co = std::make_shared<CoSealChunk_Store>(mem_, 7, 3, &final_len);
  // co is moved into Spawn below, so the raw pointer is for use inside the finish callback and the
  // weak one for checking destruction afterwards.
  CoSealChunk_Store* raw = co.get();
  std::weak_ptr<CoroutineBase> weak = co;
  int result = kRunning;
  ASSERT_EQ(env_.Spawn(std::move(co),
                       [&](CoroutineBase*, int r) {
                         result = r;
                         EXPECT_EQ(raw->r(), -12310);
                       }),
            0);
  // Draining without ProcessCompletion is enough, which shows that a refused request does not
  // suspend.
  env_.Drain();
  EXPECT_EQ(result, 12310);
  EXPECT_EQ(final_len, 777u);
  EXPECT_EQ(Samples("cc_seal_lat"), 0u);
  EXPECT_EQ(mem_->Pending(), 0u);
  // Expires only if the extra reference CoEntry allocated was released on the refusal path.
  EXPECT_TRUE(weak.expired());
}

TEST_F(StoreCoroutineTest, FailedCompletionStillReportsTheLengthAndTheLatency) {
  mem_->PutChunk(7, "abc", false);
  // The request is accepted and then completes with -12141 and length 55, so DealResponse runs
  // despite the failure.
  mem_->Answer(MemChunkClientWrapper::kSeal, 7, -12141, 55);
  uint32_t final_len = 0;
  auto co = std::make_shared<CoSealChunk_Store>(mem_, 7, 3, &final_len);
  CoSealChunk_Store* raw = co.get();
  // co is passed as a copy, which keeps the object alive for the raw->r() check after the run.
  EXPECT_EQ(RunToEnd(co), 12141);
  EXPECT_EQ(raw->r(), 12141);
  EXPECT_EQ(final_len, 55u);
  EXPECT_EQ(Samples("cc_seal_lat"), 1u);
}

TEST_F(StoreCoroutineTest, PositiveStoreCodesAreFailures) {
  mem_->PutChunk(7, "abc", false);
  // Covers both ways a code can arrive: first a refusal with 5, then a completion with 6. Neither
  // may be turned negative.
  mem_->Refuse(MemChunkClientWrapper::kQuery, 5);
  uint32_t len = 9;
  EXPECT_EQ(RunToEnd(std::make_shared<CoQueryChunk_Store>(mem_, 7, &len, nullptr)), 5);
  mem_->Answer(MemChunkClientWrapper::kQuery, 7, 6);
  EXPECT_EQ(RunToEnd(std::make_shared<CoQueryChunk_Store>(mem_, 7, &len, nullptr)), 6);
}

TEST_F(StoreCoroutineTest, SealQueryAllocOpen) {
  mem_->PutChunk(7, "abcdef", false);
  uint32_t final_len = 0;
  // The length passed is 0, yet 6 comes back: the result is the stored size of "abcdef", not an
  // echo of the request.
  EXPECT_EQ(RunToEnd(std::make_shared<CoSealChunk_Store>(mem_, 7, 0, &final_len)), 0);
  EXPECT_EQ(final_len, 6u);
  // Sealing a second time fails on completion, and still adds to the latency samples checked at
  // the end.
  EXPECT_EQ(RunToEnd(std::make_shared<CoSealChunk_Store>(mem_, 7, 0, &final_len)), 12132);
  uint32_t len = 0;
  bool sealed = false;
  EXPECT_EQ(RunToEnd(std::make_shared<CoQueryChunk_Store>(mem_, 7, &len, &sealed)), 0);
  EXPECT_EQ(len, 6u);
  EXPECT_TRUE(sealed);
  // Null outputs are skipped.
  EXPECT_EQ(RunToEnd(std::make_shared<CoQueryChunk_Store>(mem_, 7, nullptr, nullptr)), 0);
  EXPECT_EQ(RunToEnd(std::make_shared<CoQueryChunk_Store>(mem_, 8, &len, &sealed)), 12102);

  auto alloc = std::make_shared<CoAllocChunk_Store>(mem_, 3, 4);
  EXPECT_EQ(RunToEnd(alloc), 0);
  ASSERT_EQ(alloc->chunk_ids().size(), 4u);
  // Ids from the in-memory store carry the pool id from bit 56 up, so pool 3 shows after the
  // shift.
  for (uint64_t id : alloc->chunk_ids()) EXPECT_EQ(id >> 56, 3u);

  store::cc::PoolInfo info;
  EXPECT_EQ(RunToEnd(std::make_shared<CoOpenPool_Store>(mem_, 3, &info)), 0);
  EXPECT_EQ(info.pool_id, 3u);
  EXPECT_EQ(RunToEnd(std::make_shared<CoOpenPool_Store>(mem_, 3, nullptr)), 0);
  // Failed completions are included: two seals with one failure, and three queries of which the
  // one for chunk 8 failed.
  EXPECT_EQ(Samples("cc_seal_lat"), 2u);
  EXPECT_EQ(Samples("cc_query_lat"), 3u);
  EXPECT_EQ(Samples("cc_alloc_lat"), 1u);
  EXPECT_EQ(Samples("cc_open_pool_lat"), 2u);
}

TEST_F(StoreCoroutineTest, ReadNeverReportsMoreThanItCopied) {
  mem_->PutChunk(7, "0123456789abcdef", false);
  // Makes the store deliver more than was asked, to test the limit in DealResponse. The last 4
  // bytes of buf are filled with '#' to reveal a write past the 8 requested.
  mem_->SetReadExtra(6);
  char buf[8 + 4];
  std::memset(buf, '#', sizeof(buf));
  uint32_t out_len = 0;
  EXPECT_EQ(RunToEnd(std::make_shared<CoReadChunk_Store>(mem_, 7, 2, 8, buf, &out_len)), 0);
  EXPECT_EQ(out_len, 8u);
  EXPECT_EQ(std::string(buf, 8), "23456789");
  EXPECT_EQ(std::string(buf + 8, 4), "####");
  // Short data: what there is.
  EXPECT_EQ(RunToEnd(std::make_shared<CoReadChunk_Store>(mem_, 7, 14, 8, buf, &out_len)), 0);
  // Offset 14 in a chunk of 16 bytes leaves 2 to read.
  EXPECT_EQ(out_len, 2u);
  // A failed read still counts the requested bytes.
  EXPECT_EQ(RunToEnd(std::make_shared<CoReadChunk_Store>(mem_, 9, 0, 5, buf, &out_len)), 12102);
  // The sum is over requested lengths, so the short read adds 8 and not 2, and the failed one adds
  // its 5.
  EXPECT_EQ(Sum("cc_read"), 8u + 8u + 5u);
  EXPECT_EQ(Samples("cc_read_lat"), 3u);
}

TEST_F(StoreCoroutineTest, AppendCopiesTheBytesAndSetsTheBackgroundFlagBySetting) {
  mem_->PutChunk(7, "", false);
  std::string data = "hello";
  EXPECT_EQ(RunToEnd(std::make_shared<CoAppendChunk_Store>(mem_, 7, 0, 5, data.data())), 0);
  ClientSettings foreground = ClientSettings::Defaults();
  // The settings reach their Configs through a pointer, so a copy is edited and swapped in,
  // leaving the default object unchanged.
  auto configs = std::make_shared<Configs>(*foreground.configs);
  configs->vtl_client_use_backgroud_io = false;
  foreground.configs = configs;
  test::SettingsEnv env(foreground);
  char buf[5];
  EXPECT_EQ(RunToEnd(std::make_shared<CoReadChunk_Store>(mem_, 7, 0, 5, buf, nullptr), &env), 0);
  EXPECT_EQ(RunToEnd(std::make_shared<CoAppendChunk_Store>(mem_, 7, 5, 5, data.data()), &env), 0);
  EXPECT_EQ(std::string(buf, 5), "hello");
  const std::vector<uint64_t> flags = mem_->IoFlags();
  // One entry per request in order: the append in the fixture's environment with the flag, then
  // the read and the second append in the foreground environment without it.
  EXPECT_EQ(flags, (std::vector<uint64_t>{store::cc::kIoFlagBackground, 0, 0}));
  MemChunkClientWrapper::Chunk chunk;
  ASSERT_TRUE(mem_->GetChunk(7, &chunk));
  EXPECT_EQ(chunk.data, "hellohello");
  EXPECT_EQ(Sum("cc_append"), 10u);
}

TEST(ChunkClientWrapperTest, BareWrapperAndFactory) {
  struct Bare : test::MemChunkClientWrapper {
    // Calls the base class directly, so the bare wrapper's own answer is seen instead of the
    // in-memory one.
    int Init() override { return ChunkClientWrapper::Init(); }
  };
  Bare bare;
  EXPECT_EQ(bare.Init(), 12614);
  EXPECT_EQ(bare.ClearAllocatedChunk(1), 12614);
  // CreateInstance returns a raw pointer that the caller owns, hence the unique_ptr. With no test
  // factory set, it is expected to be a ChunkClientProxy.
  std::unique_ptr<ChunkClientWrapper> proxy(ChunkClientWrapper::CreateInstance(false));
  EXPECT_NE(dynamic_cast<ChunkClientProxy*>(proxy.get()), nullptr);
  ChunkClientWrapper::SetFactoryForTest([] { return new test::MemChunkClientWrapper; });
  std::unique_ptr<ChunkClientWrapper> mem(ChunkClientWrapper::CreateInstance(false));
  EXPECT_NE(dynamic_cast<test::MemChunkClientWrapper*>(mem.get()), nullptr);
  // The factory is static state, so it is cleared for later tests. The checks above use EXPECT,
  // which does not return on failure, so this line is still reached.
  ChunkClientWrapper::SetFactoryForTest(nullptr);
}

// Every path from a chunk store answer to this client's positive codes
// (the coroutines' refusals and completions, the close's clean-up) goes
// through ClientCode; a negative result would read as success upstream.
TEST(ChunkClientWrapperTest, ClientCodeIsPositiveForEveryFailure) {
  // The INT_MIN row is the edge case: its negation, 2147483648, does not fit in a 32-bit int, so
  // the largest int is expected instead.
  const struct {
    int32_t store_rc;
    int client_code;
  } cases[] = {
      {0, 0},
      {-12310, 12310},
      {-12307, 12307},
      {-1, 1},
      {12141, 12141},  // a positive store code is the same failure
      {INT_MIN, INT_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(ClientCode(c.store_rc), c.client_code) << c.store_rc;
}

}  // namespace
}  // namespace zelbo::tolm::vantrel::client
