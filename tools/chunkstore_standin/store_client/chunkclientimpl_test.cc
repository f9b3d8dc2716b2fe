#include "store/client/chunkclient/chunkclientimpl.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chunk_master.pb.h"
#include "common/error.h"
#include "common/testing/log_capture.h"
#include "common/testing/wait_until.h"
#include "common/thread_pool/pool.h"
#include "store/chunk_distribution/testing/cdmap_answers.h"
#include "store/client/chunkclient/chunk/chunk.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "store/client/chunkclient/pool.h"
#include "store/client/chunkclient/testing/bounded_queue.h"
#include "store/client/chunkclient/testing/client_test_util.h"
#include "store/client/chunkclient/testing/fake_network.h"
#include "store/client/chunkclient/testing/fake_pool.h"
#include "store/client/common/chunkmasterclient/chunk_master_client.h"
#include "store/client/common/chunkmasterclient/testing/scripted_chunk_master.h"
#include "store/client/common/chunkserverclient/chunk_server_client.h"
#include "store/client/common/chunkserverclient/chunk_server_client_impl.h"
#include "store/client/common/inflight_calls.h"
#include "tools/chunkstore_standin/store_client/testing/start_standin.h"

namespace zelbo::tolm::store::cc {
namespace {

using test::FakeNetwork;
using test::FakePools;
using test::LinesWith;
using test::NetPoll;
using test::PoolCall;
using test::PoolEvent;
using test::ScriptedChunkMaster;
using test::StartStandin;
using test::TestOptions;
using zelbo::tolm::test::ScopedCapture;
namespace answers = zelbo::tolm::store::testing;

constexpr uint64_t kMs = 1000000;
constexpr uint64_t kSec = 1000000000;

// The test clock; `g_step` is added on every reading (0: it stands still).
std::atomic<uint64_t> g_now{0};
std::atomic<uint64_t> g_step{0};
uint64_t TestNow() { return g_now.fetch_add(g_step.load()); }
void SetNow(uint64_t ns) { g_now = ns; }

using test::BoundedQueue;

Task* NewTask(std::function<void()> fn) { return new Task(std::move(fn)); }

class ChunkClientCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeNetwork::Get().Reset();
    FakePools::Get().Reset();
    SetNow(1 * kMs);
    g_step = 0;
    store_ = StartStandin();
    // Cases count the stand-in's leader asks, the first one Init's own,
    // which waits for its answer: on a loaded machine 1 s was too short
    // for it on a fresh connection.
    options_ = TestOptions({store_->master_address().as_str()}, 10000);
  }
  void TearDown() override {
    core_.reset();
    store_.reset();
  }

  // A started core on the stand-in, on the test clock.
  ChunkClientImpl& StartCore(bool use_brpc = true, CoreEnv env = TestEnv(), int32_t sub_queue = 7) {
    core_ = std::make_unique<ChunkClientImpl>(options_.cm_addr_list, sub_queue, use_brpc, std::move(env));
    EXPECT_EQ(core_->Init(&options_), 0);
    return *core_;
  }
  static CoreEnv TestEnv() {
    CoreEnv env;
    env.now_ns = TestNow;
    return env;
  }

  // Polls until `done` holds (10 s at most).
  bool PollUntil(const std::function<bool()>& done) {
    return common::test::WaitUntil([&] {
      core_->ProcessCompletion(16);
      return done();
    });
  }
  // Until no call is in flight and no answer waits in a queue (a call is
  // counted until its answer is queued; running one may start another).
  bool Settle() {
    const auto& calls = core_->inflight_calls();
    return common::test::WaitUntil([&] {
      const bool idle = calls->in_flight() == 0;
      return core_->ProcessCompletion(16) == 0 && idle;
    });
  }

  std::unique_ptr<tools::chunkstore::StandinChunkStore> store_;
  ChunkClientOptions options_;
  std::unique_ptr<ChunkClientImpl> core_;
};

TEST_F(ChunkClientCoreTest, InitStartsItsPartsAndProbesOnce) {
  ScopedCapture capture;
  ChunkClientImpl& core = StartCore(/*use_brpc=*/false, TestEnv(), 5);
  EXPECT_EQ(ChunkClientImpl::p_instance, &core);
  EXPECT_TRUE(core.cm_client()->inited());
  ASSERT_NE(core.cs_client(), nullptr);
  ASSERT_NE(core.cs_client()->impl(), nullptr);
  EXPECT_EQ(core.cs_client()->impl()->sub_queue(), 5);
  // The chunk server calls are among those the core cancels when it goes.
  EXPECT_EQ(core.cs_client()->impl()->inflight_calls(), core.inflight_calls());
  EXPECT_NE(core.cdmap(), nullptr);
  EXPECT_EQ(store_->CallCount("ask"), 1);
  EXPECT_EQ(LinesWith(capture, " ChunkClient init finish, use_brpc=false subqueue_id=5").size(), 1u);
  core_.reset();
  EXPECT_EQ(ChunkClientImpl::p_instance, nullptr);
}

TEST_F(ChunkClientCoreTest, InitFailuresComeFromTheMasterClient) {
  const struct {
    std::vector<std::string> masters;
    int ret;
  } cases[] = {
      {{}, -error::kErrorChunkClientWrongParameters},
      {{"dns:chunkmaster:9210"}, -error::kErrorChunkClientConnectFail},
  };
  for (const auto& c : cases) {
    ScopedCapture capture;
    options_.cm_addr_list = c.masters;
    {
      ChunkClientImpl core(c.masters, 0, true, TestEnv());
      EXPECT_EQ(core.Init(&options_), c.ret);
      EXPECT_EQ(LinesWith(capture, "chunk_master_client init failed, ret=" + std::to_string(c.ret)).size(), 1u);
      EXPECT_EQ(core.cs_client(), nullptr);
    }  // a core whose start failed goes away cleanly
  }
}

TEST_F(ChunkClientCoreTest, ForeignThreadsTasksRunOnceOnTheOwner) {
  ChunkClientImpl& core = StartCore();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 10000;
  std::vector<std::atomic<int>> runs(kThreads * kPerThread);
  std::atomic<int> elsewhere{0};
  const std::thread::id owner = std::this_thread::get_id();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const int id = t * kPerThread + i;
        Task* task = NewTask([&, id, owner] {
          runs[id].fetch_add(1);
          if (std::this_thread::get_id() != owner) elsewhere.fetch_add(1);
        });
        EXPECT_TRUE(i % 2 == 0 ? core.SubmitAsyncJob(task) : core.SubmitAsyncManageJob(task));
      }
    });
  }
  int ran = 0;
  while (ran < kThreads * kPerThread) {
    const int n = core.ProcessCompletion(16);
    ASSERT_LE(n, 32);
    ran += n;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(core.ProcessCompletion(16), 0);
  EXPECT_EQ(elsewhere.load(), 0);
  for (size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << "task " << i;
}

// The synchronous forms' wait: while nothing comes it pauses between polls
// instead of spinning (this thread's CPU time stays a small part of the
// wait), and what does come still runs on this thread and ends it.
TEST_F(ChunkClientCoreTest, PollUntilPausesWhileNothingComes) {
  ChunkClientImpl& core = StartCore();
  bool ran = false;
  std::thread::id ran_on;
  // Before the submitter starts its 300 ms: the wait below lasts at least
  // that long from here.
  const auto t0 = std::chrono::steady_clock::now();
  std::thread late([&core, &ran, &ran_on] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    core.SubmitAsyncJob(NewTask([&ran, &ran_on] {
      ran_on = std::this_thread::get_id();
      ran = true;
    }));
  });
  auto thread_cpu_us = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
  };
  const int64_t cpu0 = thread_cpu_us();
  core.PollUntil([&] { return ran; });
  const auto wall_us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
  const int64_t cpu_us = thread_cpu_us() - cpu0;
  late.join();
  EXPECT_TRUE(ran);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_GE(wall_us, 300000);
  // Spinning takes the whole wait whenever the thread has a core.
  EXPECT_LT(cpu_us * 4, wall_us) << "CPU " << cpu_us << " us of " << wall_us << " us";
}

TEST_F(ChunkClientCoreTest, AtMostNOfEachQueuePerCallDataJobsFirst) {
  ChunkClientImpl& core = StartCore();
  std::vector<std::string> order;
  for (int i = 0; i < 25; ++i) {
    core.SubmitAsyncJob(NewTask([&, i] { order.push_back("io" + std::to_string(i)); }));
    core.SubmitAsyncManageJob(NewTask([&, i] { order.push_back("m" + std::to_string(i)); }));
  }
  EXPECT_EQ(core.ProcessCompletion(10), 20);
  ASSERT_EQ(order.size(), 20u);
  EXPECT_EQ(order[0], "io0");
  EXPECT_EQ(order[9], "io9");
  EXPECT_EQ(order[10], "m0");
  EXPECT_EQ(order[19], "m9");
  EXPECT_EQ(core.ProcessCompletion(10), 20);
  EXPECT_EQ(core.ProcessCompletion(10), 10);
  EXPECT_EQ(core.ProcessCompletion(10), 0);
  EXPECT_EQ(core.PollingAsyncIOJobs(10), 0u);
}

TEST_F(ChunkClientCoreTest, AFullQueueIsDrainedByItsOwnerAndWaitedForByOthers) {
  CoreEnv env = TestEnv();
  env.make_queue = [](size_t) { return std::make_unique<BoundedQueue>(4); };
  ChunkClientImpl& core = StartCore(true, std::move(env));
  std::vector<int> order;
  // The owner fills its own queue: it runs what is queued to make room.
  for (int i = 0; i < 100; ++i) core.SubmitAsyncJob(NewTask([&, i] { order.push_back(i); }));
  EXPECT_GE(order.size(), 96u);
  while (core.ProcessCompletion(10) > 0) {
  }
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);

  // Another thread waits for room while the owner polls.
  std::atomic<int> ran{0};
  std::thread other([&] {
    for (int i = 0; i < 50; ++i) core.SubmitAsyncManageJob(NewTask([&] { ran.fetch_add(1); }));
  });
  while (ran.load() < 50) core.ProcessCompletion(10);
  other.join();
  EXPECT_EQ(ran.load(), 50);
}

// A task left in a queue is an answer someone waits for: the close runs it
// (once, on the closing thread), then frees it.
TEST_F(ChunkClientCoreTest, TasksLeftAtDestructionRunOnceThere) {
  ChunkClientImpl& core = StartCore();
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  std::vector<std::thread::id> ran;
  core.SubmitAsyncJob(NewTask([held, &ran] { ran.push_back(std::this_thread::get_id()); }));
  core.SubmitAsyncManageJob(NewTask([held, &ran] { ran.push_back(std::this_thread::get_id()); }));
  held.reset();
  EXPECT_FALSE(watch.expired());
  core_.reset();
  EXPECT_EQ(ran, std::vector<std::thread::id>(2, std::this_thread::get_id()));
  EXPECT_TRUE(watch.expired());
}

// What the close finds in flight completes once, with its code, on the
// closing thread: shard answers queued and not polled yet reach their pool
// (which frees the requests they own), and a master call the stand-in
// holds is cut short and completes its context. An operation that a
// completion's callback asks for then is refused: nothing would end it.
TEST_F(ChunkClientCoreTest, EverythingInFlightAtCloseCompletesOnce) {
  ChunkClientImpl& core = StartCore();
  core.GetPool(3);
  SingleChunkIORequest read;
  read.chunk_id = answers::ChunkId(3, 1);
  SingleChunkQueryRequest query;
  query.chunk_id = answers::ChunkId(3, 2);
  std::thread([&] {
    core.ReceiveReadChunkResponse(-error::kErrorChunkClientConnectFail, &read, nullptr);
    core.ReceiveQueryChunkResponse(-error::kErrorChunkNotExist, &query, nullptr);
  }).join();

  struct Listing {
    ChunkClientImpl* core = nullptr;
    int completions = 0;
    int asked_then = 0;
    std::thread::id where;
  } listing;
  listing.core = &core;
  store_->SetDelay("pool_list", 60000);
  AioListPoolsInfoContext list;
  list.priv = &listing;
  list.callback_complete = [](AioListPoolsInfoContext* ctx) {
    auto* l = static_cast<Listing*>(ctx->priv);
    ++l->completions;
    l->where = std::this_thread::get_id();
    AioListPoolsInfoContext again;
    again.callback_complete = [](AioListPoolsInfoContext*) { ADD_FAILURE() << "a refused listing completed"; };
    l->asked_then = l->core->AioListPoolsInfo(&again);
  };
  ASSERT_EQ(core.AioListPoolsInfo(&list), 0);
  ASSERT_TRUE(common::test::WaitUntil([&] { return store_->CallCount("pool_list") == 1; }));
  std::shared_ptr<InflightCalls> calls = core.inflight_calls();
  EXPECT_EQ(calls->in_flight(), 1u);

  core_.reset();
  EXPECT_EQ(listing.completions, 1);
  EXPECT_NE(list.ret, 0);
  EXPECT_EQ(listing.where, std::this_thread::get_id());
  EXPECT_EQ(listing.asked_then, -error::kErrorChunkClientConnectFail);
  EXPECT_EQ(calls->in_flight(), 0u);
  const struct {
    const char* op;
    const void* req;
    int32_t ret;
  } answered[] = {
      {"HandleReadChunkResponse", &read, -error::kErrorChunkClientConnectFail},
      {"HandleQueryChunkResponse", &query, -error::kErrorChunkNotExist},
  };
  const std::vector<PoolCall> pool_calls = FakePools::Get().Calls();
  for (const auto& a : answered) {
    SCOPED_TRACE(a.op);
    int n = 0;
    for (const PoolCall& c : pool_calls) {
      if (c.op != a.op || c.req != a.req) continue;
      ++n;
      EXPECT_EQ(c.ret, a.ret);
      EXPECT_EQ(c.thread, std::this_thread::get_id());
    }
    EXPECT_EQ(n, 1);
  }
  store_->Stop();
}

TEST_F(ChunkClientCoreTest, NetworkPolledOnlyForTheDataPath) {
  const struct {
    bool use_brpc;
    bool high_priority;
    std::vector<NetPoll> polls;
  } cases[] = {
      {true, true, {}},
      {false, false, {{7, 1, 0, 10}}},
      {false, true, {{7, 1, 1, 20}, {7, 1, 0, 10}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "use_brpc=" << c.use_brpc << " high=" << c.high_priority);
    core_.reset();  // the close of the last case's core polls too
    FakeNetwork::Get().Reset();
    options_.high_priority_channel = c.high_priority;
    ChunkClientImpl& core = StartCore(c.use_brpc);
    core.ProcessCompletion(10);
    EXPECT_EQ(FakeNetwork::Get().Polls(), c.polls);
  }
}

TEST_F(ChunkClientCoreTest, FirstProbeStrictlyAfterTheInterval) {
  // A leader that lists no pool: its answers start nothing else.
  ScriptedChunkMaster master;
  options_.cm_addr_list = {master.address()};
  ChunkClientImpl& core = StartCore();
  const auto& calls = core.inflight_calls();
  const struct {
    uint64_t now_ms;
    uint64_t probes;
  } steps[] = {{3000, 0}, {3001, 1}, {3002, 1}, {6001, 1}, {6002, 2}, {6002, 2}, {9003, 3}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.now_ms);
    SetNow(s.now_ms * kMs);
    core.ProcessCompletion(1);
    EXPECT_EQ(calls->started(), s.probes);
  }
  EXPECT_TRUE(Settle());
  EXPECT_EQ(master.Calls("ask").size(), 4u);  // the start's own probe and three
  EXPECT_EQ(master.Calls().size(), 4u);
}

TEST_F(ChunkClientCoreTest, RecordLogAtMostOncePerIntervalWithItsAlarm) {
  ChunkClientImpl& core = StartCore();
  for (int i = 0; i < 8195; ++i) core.AddCacheSlice(4096);
  ScopedCapture capture;
  const struct {
    uint64_t now_s;
    size_t records;
    size_t alarms;
    int slices_after;  // added after the step
  } steps[] = {{120, 0, 0, 0}, {121, 1, 0, 0}, {241, 1, 0, 1}, {242, 2, 1, 0}, {362, 2, 1, 0}, {363, 3, 2, -2}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.now_s);
    SetNow(s.now_s * kSec);
    core.PrintRecordLog();
    EXPECT_EQ(LinesWith(capture, " RepNum=0 ECNum=0 SegNum=").size(), s.records);
    EXPECT_EQ(LinesWith(capture, "alarm_code: 4006, Too many appending EC chunks, cnt=").size(), s.alarms);
    for (int i = 0; i < s.slices_after; ++i) core.AddCacheSlice(4096);
    for (int i = 0; i < -s.slices_after; ++i) core.RemoveCacheSlice(4096);
  }
  EXPECT_EQ(LinesWith(capture, " RepNum=0 ECNum=0 SegNum=8195").size(), 1u);
  const auto alarms = LinesWith(capture, "alarm_code: 4006, Too many appending EC chunks, cnt=2049 used mem=32784KiB");
  EXPECT_EQ(alarms.size(), 2u);
  EXPECT_EQ(core.seg_num(), 8194u);
  // And through the polling step.
  SetNow(484 * kSec);
  core.ProcessCompletion(1);
  EXPECT_EQ(LinesWith(capture, " RepNum=0 ECNum=0 SegNum=8194").size(), 1u);
  EXPECT_EQ(LinesWith(capture, "alarm_code: 4006").size(), 2u);
}

TEST(LatencyWindowTest, FifteenSecondsOfSamples) {
  const struct {
    std::vector<std::pair<int64_t, uint64_t>> samples;
    int64_t read_at;
    uint64_t average;
  } cases[] = {
      {{{100, 500}}, 114, 500},
      {{{100, 500}}, 115, 0},
      {{{100, 30}, {100, 50}}, 100, 40},
      {{{100, 30}, {101, 50}}, 101, 40},
      {{{100, 30}, {110, 50}}, 115, 50},
      {{{100, 900}, {130, 10}}, 130, 10},  // a window's slot reused 30 s later
      {{}, 100, 0},
  };
  for (const auto& c : cases) {
    LatencyWindow w;
    for (auto [t, v] : c.samples) w.Add(t, v);
    EXPECT_EQ(w.Average(c.read_at), c.average) << "read at " << c.read_at;
  }
}

TEST_F(ChunkClientCoreTest, LatenciesReadOnTheCoreClock) {
  ChunkClientImpl& core = StartCore();
  core.AddSendAppendIOReqLat(100, 1);
  core.AddSendReadIOReqLat(100, 2);
  core.AddWaitInCompleteQueueLat(100, 3);
  core.cs_client()->impl()->AddCreateAppendReqLatency(4);  // at the core clock's second
  core.SetCreateReadIOReqLat(5);
  core.AddEncodeLat(100, 6);
  core.AddDecodeLat(100, 7);
  core.AddECEncodeLat(100, 8);
  core.AddECDecodeLat(100, 9);
  core.AddNewReqLat(100, 10);
  core.AddMaxShardAppendReplyLat(100, 11);
  core.AddMaxShardReadReplyLat(100, 12);
  core.AddMaxShardReadReplyLat(100, 14);
  SetNow(114 * kSec);
  ChunkClientLatencies l;
  core.GetChunkClientLatencies(&l);
  // The create-request samples were taken at second 0: long gone.
  const uint64_t got[] = {l.send_append_req_lat,
                          l.send_read_req_lat,
                          l.wait_in_complete_queue_lat,
                          l.create_append_req_lat,
                          l.create_read_req_lat,
                          l.encode_lat,
                          l.decode_lat,
                          l.ec_encode_lat,
                          l.ec_decode_lat,
                          l.new_req_lat,
                          l.max_shard_append_reply_lat,
                          l.max_shard_read_reply_lat};
  const uint64_t want[] = {1, 2, 3, 0, 0, 6, 7, 8, 9, 10, 11, 13};
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(got[i], want[i]) << "field " << i;
  SetNow(114 * kSec + 999 * kMs);
  core.SetCreateReadIOReqLat(20);
  EXPECT_EQ(core.GetCreateReadReqLat(), 20u);
  SetNow(115 * kSec);
  EXPECT_EQ(core.GetSendAppendReqLat(), 0u);
  EXPECT_EQ(core.GetMaxShardReadReplyLat(), 0u);
  EXPECT_EQ(core.GetCreateReadReqLat(), 20u);
  core.GetChunkClientLatencies(nullptr);
}

TEST_F(ChunkClientCoreTest, ALeadersNewerMapsAreFetchedOnce) {
  ChunkClientImpl& core = StartCore();
  EXPECT_FALSE(core.IsPoolValid(1));
  SetNow(3001 * kMs);
  ASSERT_TRUE(PollUntil([&] { return core.IsPoolValid(1) && core.IsPoolValid(2); }));
  ASSERT_TRUE(Settle());
  for (uint32_t pool : {1u, 2u}) {
    EXPECT_EQ(core.cdmap_state(pool).cdmap_ver, store_->Map(pool)->cdmap_ver());
    EXPECT_FALSE(core.cdmap_state(pool).refreshing);
  }
  EXPECT_TRUE(core.IsPoolValid((uint64_t{7} << 8) | 1));  // the low 8 bits
  EXPECT_EQ(store_->CallCount("map"), 2);
  auto events = FakePools::Get().Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), PoolEvent{PoolEvent::kMade, 1, 0}), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), PoolEvent{PoolEvent::kPoolInfo, 2, 2}), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), PoolEvent{PoolEvent::kUpdatePGShards, 2, 0}), 1);
  EXPECT_EQ(core.pool_count(), 2u);

  // The same versions again: nothing to fetch.
  SetNow(6002 * kMs);
  core.ProcessCompletion(1);
  ASSERT_TRUE(Settle());
  EXPECT_EQ(store_->CallCount("map"), 2);

  // A vdisk down moves the maps on: each changed pool is fetched once more.
  ASSERT_EQ(store_->SetVdiskDown(1, true), "");
  SetNow(9003 * kMs);
  core.ProcessCompletion(1);
  ASSERT_TRUE(Settle());
  EXPECT_EQ(store_->CallCount("map"), 4);
  EXPECT_EQ(core.cdmap_state(1).cdmap_ver, store_->Map(1)->cdmap_ver());
  EXPECT_EQ(core.pool_count(), 2u);
}

TEST_F(ChunkClientCoreTest, AnswersTheMapDoesNotTakeChangeNothing) {
  ChunkClientImpl& core = StartCore();
  ScopedCapture capture;
  // A leader answer naming a pool no chunk id can carry.
  ::store::AskChunkMasterResponse ask;
  ask.set_success(true);
  auto* info = ask.add_cdmap_info();
  info->set_pool_id(300);
  info->set_cdmap_ver(5);
  core.HandleAskMasterResponse(ask, store_->master_address().as_str());
  EXPECT_EQ(LinesWith(capture, "pool_id=300 of the leader's answer is out of range, skipped").size(), 1u);
  EXPECT_EQ(core.inflight_calls()->started(), 0u);

  const struct {
    const char* name;
    int ret;
    answers::Answer answer;
  } cases[] = {
      {"failed", -12308, answers::PoolAnswer(5, 3, 4, 0)},
      {"no map", 0, answers::Answer()},
      {"another pool's map", 0, answers::PoolAnswer(6, 3, 4, 0)},
      {"malformed", 0, answers::PoolAnswer(5, 3, 0, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CDMapRefresh refresh{0, 0, 5, 0};
    answers::Answer answer = c.answer;
    core.HandleGetCDMAPResponse(c.ret, &answer, &refresh);
    EXPECT_FALSE(core.cdmap_state(5).refreshing);
    EXPECT_EQ(core.cdmap_state(5).cdmap_ver, 0u);
    EXPECT_FALSE(core.IsPoolValid(5));
    EXPECT_FALSE(core.IsPoolValid(6));
  }
  EXPECT_EQ(core.pool_count(), 0u);

  CDMapRefresh refresh{0, 0, 5, 0};
  answers::Answer good = answers::PoolAnswer(5, 3, 4, 0);
  core.HandleGetCDMAPResponse(0, &good, &refresh);
  EXPECT_EQ(core.cdmap_state(5).cdmap_ver, 3u);
  EXPECT_TRUE(core.IsPoolValid(5));
  EXPECT_EQ(LinesWith(capture, " UpdateCDMap Success pool_id=5 new version=3").size(), 1u);
  EXPECT_EQ(core.pool_count(), 1u);
}

TEST_F(ChunkClientCoreTest, PoolListConversion) {
  ChunkClientImpl& core = StartCore();
  ::store::PoolListResponse rsp;
  const int32_t wire_types[] = {0, 1, 2, 3, 4, 5, 6};
  const int32_t local_types[] = {2, 1, 2, 3, 4, 5, 2};
  for (int32_t t : wire_types) {
    ::store::PoolInfo* p = rsp.add_pool_infos();
    p->set_pool_id(static_cast<uint32_t>(10 + t));
    p->set_pool_ver(100 + t);
    p->set_pool_name("pool" + std::to_string(t));
    p->set_pool_type(static_cast<::store::PoolSLAType>(t));
    p->set_chunk_size(1000 + t);
    p->set_available_capacity(2000 + t);
    p->set_total_capacity(3000 + t);
    p->set_topo_id(40 + t);
  }
  std::vector<PoolInfo> pools(1);
  core.GetLocalPoolInfo(&rsp, &pools);
  ASSERT_EQ(pools.size(), 8u);
  for (size_t i = 0; i < 7; ++i) {
    const PoolInfo& p = pools[i + 1];
    const int32_t t = wire_types[i];
    EXPECT_EQ(p.pool_type, local_types[i]) << "wire type " << t;
    EXPECT_EQ(p.pool_id, static_cast<uint32_t>(10 + t));
    EXPECT_EQ(p.pool_ver, static_cast<uint64_t>(100 + t));
    EXPECT_EQ(p.pool_name, "pool" + std::to_string(t));
    EXPECT_EQ(p.chunk_size, static_cast<uint32_t>(1000 + t));
    EXPECT_EQ(p.available_capacity, static_cast<uint32_t>(2000 + t));
    EXPECT_EQ(p.total_capacity, static_cast<uint32_t>(3000 + t));
    EXPECT_EQ(p.topo_id, static_cast<uint32_t>(40 + t));
  }
  ::store::PoolListResponse empty;
  core.GetLocalPoolInfo(&empty, &pools);
  EXPECT_EQ(pools.size(), 8u);
}

TEST_F(ChunkClientCoreTest, DestructionFreesPoolsAndCachedChunks) {
  ChunkClientImpl& core = StartCore();
  core.GetPool(3);
  core.GetPool(3);
  core.GetPool(4);
  EXPECT_EQ(core.pool_count(), 2u);
  for (uint32_t i = 0; i < ChunkObjectCache<RepChunk>::kCapacity + 1; ++i)
    core.CacheRepChunk(new test::CountedRepChunk);
  for (int i = 0; i < 3; ++i) core.CacheECChunk(new test::CountedECChunk);
  EXPECT_EQ(core.cached_rep_chunks(), 2048u);
  EXPECT_EQ(FakePools::Get().chunks_gone, 1);  // the one the full cache could not keep
  RepChunk* reused = core.TakeCachedRepChunk();
  ASSERT_NE(reused, nullptr);
  core.CacheRepChunk(reused);
  core_.reset();
  EXPECT_EQ(FakePools::Get().chunks_gone, 2049 + 3);
  auto events = FakePools::Get().Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), PoolEvent{PoolEvent::kMade, 3, 0}), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), PoolEvent{PoolEvent::kGone, 3, 0}), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), PoolEvent{PoolEvent::kGone, 4, 0}), 1);
}

// The probe's answer is held back by the stand-in when the core goes: the
// destructor cancels the call and waits for its completion, which frees
// the answer (ASan and LSan builds check that nothing is touched after it
// is freed and nothing leaks).
TEST_F(ChunkClientCoreTest, DestroyedWhileTheStandinHoldsItsProbe) {
  ChunkClientImpl& core = StartCore();
  store_->SetDelay("ask", 60000);
  SetNow(3001 * kMs);
  core.ProcessCompletion(1);
  std::shared_ptr<InflightCalls> calls = core.inflight_calls();
  EXPECT_EQ(calls->started(), 1u);
  ASSERT_TRUE(common::test::WaitUntil([&] { return store_->CallCount("ask") == 2; }));
  EXPECT_EQ(calls->in_flight(), 1u);
  core_.reset();
  EXPECT_EQ(calls->in_flight(), 0u);
  store_->Stop();  // answers the held call to a client that is gone
}

// A refresh of a pool that has a map is waited for (about 2 s of the core
// clock), then cancelled; its answer is freed where it arrives.
TEST_F(ChunkClientCoreTest, DestroyedDuringAMapRefresh) {
  g_step = 1 * kMs;  // every reading of the clock takes a millisecond
  ChunkClientImpl& core = StartCore();
  ASSERT_TRUE(PollUntil([&] { return core.IsPoolValid(1) && core.IsPoolValid(2); }));
  ASSERT_TRUE(Settle());
  const uint64_t before = core.cdmap_state(1).cdmap_ver;
  store_->SetDelay("map", 60000);
  ASSERT_EQ(store_->SetVdiskDown(1, true), "");
  ASSERT_TRUE(PollUntil([&] { return core.cdmap_state(1).refreshing; }));
  std::shared_ptr<InflightCalls> calls = core.inflight_calls();
  const size_t pools_set = FakePools::Get().Events().size();
  ScopedCapture capture;
  core_.reset();
  EXPECT_EQ(calls->in_flight(), 0u);
  EXPECT_EQ(FakePools::Get().Events().size(), pools_set + 2);  // only the two pools' ends
  EXPECT_EQ(LinesWith(capture, " UpdateCDMap Success").size(), 0u);
  EXPECT_NE(store_->Map(1)->cdmap_ver(), before);
  store_->Stop();
}

// --- Opening pools, following the master's maps, pool, capacity and
// cluster queries. ---

class ChunkClientPoolsTest : public ChunkClientCoreTest {
 protected:
  static int Count(const std::vector<PoolEvent>& events, PoolEvent e) {
    return static_cast<int>(std::count(events.begin(), events.end(), e));
  }
  // A leader's answer listing (pool, version) pairs.
  static ::store::AskChunkMasterResponse Leader(std::vector<std::pair<uint32_t, uint64_t>> pools) {
    ::store::AskChunkMasterResponse rsp;
    rsp.set_success(true);
    for (auto [pool, ver] : pools) {
      ::store::CDMapInfo* info = rsp.add_cdmap_info();
      info->set_pool_id(pool);
      info->set_cdmap_ver(ver);
    }
    return rsp;
  }
  // What the stand-in serves for the pool, as an answer.
  answers::Answer StandinAnswer(uint32_t pool) {
    answers::Answer a;
    *a.mutable_cdmap() = *store_->Map(pool);
    return a;
  }
  // A read the core takes or refuses at once (nothing reaches a pool then).
  static int ReadOf(ChunkClientImpl& core, uint32_t pool) {
    AioReadChunkContext ctx;
    ctx.chunk_id = answers::ChunkId(pool, 1);
    ctx.length = 4096;
    ctx.callback_complete = [](AioReadChunkContext*) { ADD_FAILURE() << "a refused read completed"; };
    return core.AioReadChunk(&ctx);
  }
  // The disk table knows the vdisk (a channel can be made to it).
  static bool DiskKnown(ChunkClientImpl& core, uint32_t vdisk) {
    return core.cs_client()->impl()->GetOrCreateCSChannel(vdisk) != nullptr;
  }
};

TEST_F(ChunkClientPoolsTest, OpeningAgainstTheStandin) {
  ChunkClientImpl& core = StartCore();
  ScopedCapture capture;
  constexpr int kNoPool = -error::kErrorCmPoolAlreadyDeleted;
  constexpr int kNotOpened = -error::kErrorChunkClientPoolNotOpened;

  // A pool the master does not know stays closed.
  PoolInfo info;
  EXPECT_EQ(core.OpenPool(9, &info), kNoPool);
  EXPECT_EQ(LinesWith(capture, " GetCDMAP failed pool_id=9 ret=-12205").size(), 1u);
  EXPECT_EQ(ReadOf(core, 9), kNotOpened);
  EXPECT_EQ(core.DeleteChunk(answers::ChunkId(9, 1)), kNotOpened);
  EXPECT_EQ(info.pool_id, 0u);
  // No chunk id can carry pool 300: refused before the master is asked.
  const int64_t maps_asked = store_->CallCount("map");
  EXPECT_EQ(core.OpenPool(300, &info), -error::kErrorChunkClientWrongParameters);
  AioOpenPoolContext far;
  far.pool_id = 300;
  far.callback_complete = [](AioOpenPoolContext*) { ADD_FAILURE() << "a refused open completed"; };
  EXPECT_EQ(core.AioOpenPool(&far), -error::kErrorChunkClientWrongParameters);
  EXPECT_EQ(store_->CallCount("map"), maps_asked);
  EXPECT_EQ(core.pool_count(), 0u);

  // Pool 1, twice: one engine, given the map each time.
  const ::store::ChunkDistributionMap map1 = *store_->Map(1);
  EXPECT_FALSE(DiskKnown(core, 1));
  for (int round = 0; round < 2; ++round) {
    info = PoolInfo();
    ASSERT_EQ(core.OpenPool(1, &info), 0);
    EXPECT_EQ(info.pool_id, 1u);
    EXPECT_EQ(info.pool_ver, map1.pool().pool_ver());
    EXPECT_EQ(info.pool_type, static_cast<int32_t>(map1.pool().pool_type()));
    EXPECT_EQ(info.chunk_size, map1.pool().chunk_size());
    EXPECT_EQ(info.available_capacity, map1.pool().available_capacity());
    EXPECT_EQ(info.total_capacity, map1.pool().total_capacity());
  }
  EXPECT_TRUE(core.IsPoolValid(1));
  EXPECT_EQ(core.cdmap()->GetCDMapVer(1), map1.cdmap_ver());
  EXPECT_TRUE(DiskKnown(core, 1));
  // The refresh table keeps what the last refresh brought: nothing yet.
  EXPECT_EQ(core.cdmap_state(1).cdmap_ver, 0u);
  EXPECT_EQ(core.pool_count(), 1u);
  auto events = FakePools::Get().Events();
  EXPECT_EQ(Count(events, {PoolEvent::kMade, 1, 0}), 1);
  EXPECT_EQ(Count(events, {PoolEvent::kPoolInfo, 1, 1}), 2);
  EXPECT_EQ(Count(events, {PoolEvent::kUpdatePGShards, 1, 0}), 2);
  const std::string open_line =
      fmt::format(" Open Pool=1 pool_type={} chunk_size={} available_capaicty={} total_capacity={}",
                  static_cast<int>(map1.pool().pool_type()), map1.pool().chunk_size(), map1.pool().available_capacity(),
                  map1.pool().total_capacity());
  EXPECT_EQ(LinesWith(capture, open_line).size(), 2u);

  // The asynchronous form: the caller's version and name stay.
  struct Done {
    static void Count(AioOpenPoolContext* ctx) { ++*static_cast<int*>(ctx->priv); }
  };
  const ::store::ChunkDistributionMap map2 = *store_->Map(2);
  int done = 0;
  AioOpenPoolContext ctx;
  ctx.pool_id = 2;
  ctx.info.pool_ver = 77;
  ctx.info.pool_name = "mine";
  ctx.priv = &done;
  ctx.callback_complete = Done::Count;
  ASSERT_EQ(core.AioOpenPool(&ctx), 0);
  EXPECT_FALSE(core.IsPoolValid(2));  // until the answer is handled here
  ASSERT_TRUE(PollUntil([&] { return done == 1; }));
  EXPECT_EQ(ctx.ret, 0);
  EXPECT_EQ(ctx.info.pool_id, 2u);
  EXPECT_EQ(ctx.info.pool_ver, 77u);
  EXPECT_EQ(ctx.info.pool_name, "mine");
  EXPECT_EQ(ctx.info.pool_type, static_cast<int32_t>(map2.pool().pool_type()));
  EXPECT_EQ(ctx.info.chunk_size, map2.pool().chunk_size());
  EXPECT_TRUE(core.IsPoolValid(2));
  EXPECT_EQ(core.cdmap_state(2).cdmap_ver, 0u);
  EXPECT_EQ(core.pool_count(), 2u);

  // An unknown pool's answer completes with the master's code.
  AioOpenPoolContext unknown;
  unknown.pool_id = 9;
  unknown.priv = &done;
  unknown.callback_complete = Done::Count;
  ASSERT_EQ(core.AioOpenPool(&unknown), 0);
  ASSERT_TRUE(PollUntil([&] { return done == 2; }));
  EXPECT_EQ(unknown.ret, kNoPool);
  EXPECT_FALSE(core.IsPoolValid(9));
  EXPECT_EQ(core.pool_count(), 2u);
  ASSERT_TRUE(Settle());
  EXPECT_EQ(done, 2);
}

// Every map the stand-in serves, healthy or degraded, passes the map's
// checks, so the client can open and follow it.
TEST_F(ChunkClientPoolsTest, EveryStandinMapPassesTheMapsChecks) {
  for (bool down : {false, true}) {
    if (down) {
      ASSERT_EQ(store_->SetVdiskDown(2, true), "");
    }
    const auto maps = store_->maps();
    ASSERT_EQ(maps->size(), 2u);
    for (const auto& [pool, view] : *maps) {
      SCOPED_TRACE(::testing::Message() << "pool " << pool << " down=" << down);
      ChunkDistributionMap map;
      ASSERT_TRUE(map.Init());
      answers::Answer a;
      *a.mutable_cdmap() = view->map;
      EXPECT_TRUE(map.InstallCDMap(a));
      EXPECT_EQ(map.GetCDMapVer(static_cast<uint8_t>(pool)), view->map.cdmap_ver());
      EXPECT_NE(view->map.cdmap_ver(), 0u);
    }
  }
}

// Answers the stand-in never gives, from the scripted master, through both
// forms of the open.
TEST_F(ChunkClientPoolsTest, ScriptedMapAnswersOfAnOpen) {
  ScriptedChunkMaster master;
  options_.cm_addr_list = {master.address()};
  auto typed = [](int32_t pool_type, uint64_t cdmap_ver) {
    answers::Answer a = answers::PoolAnswer(5, cdmap_ver, 4, 1);
    a.mutable_cdmap()->mutable_pool()->set_pool_type(static_cast<::store::PoolSLAType>(pool_type));
    a.mutable_cdmap()->mutable_pool()->set_available_capacity(11);
    a.mutable_cdmap()->mutable_pool()->set_total_capacity(22);
    answers::AddPg(a, 0, {41});
    answers::AddVdisk(a, 41, "127.0.0.1:1,127.0.0.1:2");
    return a;
  };
  answers::Answer malformed = typed(3, 4);
  malformed.mutable_cdmap()->mutable_pool()->set_total_pg_cnt(3);
  answers::Answer foreign = typed(3, 4);
  foreign.mutable_cdmap()->mutable_pool()->set_pool_id(6);
  constexpr int kRefused = -error::kErrorCdmapCheck;
  const struct {
    const char* name;
    answers::Answer answer;
    int code;  // the master's r
    int ret;
    int32_t pool_type;  // when ret is 0
    bool open;          // chunk operations taken
  } cases[] = {
      {"type 0", typed(0, 3), 0, 0, TYPE_CAPACITY, true},
      {"type 6", typed(6, 3), 0, 0, TYPE_CAPACITY, true},
      {"type 4 kept", typed(4, 3), 0, 0, TYPE_HIGHPERFORM, true},
      {"version 0", typed(2, 0), 0, 0, TYPE_EFFICIENCY, false},
      {"malformed", malformed, 0, kRefused, 0, false},
      {"another pool's", foreign, 0, kRefused, 0, false},
      {"no map", answers::Answer(), 0, kRefused, 0, false},
      {"master's code", typed(3, 3), 12203, -12203, 0, false},
  };
  for (bool async : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << (async ? " async" : " sync"));
      // Each case on a core of its own: nothing left from the one before.
      ChunkClientImpl& fresh = StartCore();
      FakePools::Get().Reset();
      master.SetMap(c.answer);
      master.SetCode(c.code);
      PoolInfo info;
      info.pool_ver = 99;
      int ret = 0;
      if (async) {
        AioOpenPoolContext ctx;
        ctx.pool_id = 5;
        ctx.info = info;
        ctx.callback_complete = [](AioOpenPoolContext* x) { x->priv = x; };
        ASSERT_EQ(fresh.AioOpenPool(&ctx), 0);
        ASSERT_TRUE(PollUntil([&] { return ctx.priv != nullptr; }));
        ret = ctx.ret;
        info = ctx.info;
      } else {
        ret = fresh.OpenPool(5, &info);
      }
      EXPECT_EQ(ret, c.ret);
      EXPECT_EQ(fresh.IsPoolValid(5), c.open);
      EXPECT_EQ(ReadOf(fresh, 5) == -error::kErrorChunkClientPoolNotOpened, !c.open);
      EXPECT_EQ(fresh.cdmap_state(5).cdmap_ver, 0u);
      if (c.ret == 0) {
        EXPECT_EQ(info.pool_id, 5u);
        EXPECT_EQ(info.pool_type, c.pool_type);
        EXPECT_EQ(info.available_capacity, 11u);
        EXPECT_EQ(info.total_capacity, 22u);
        EXPECT_EQ(info.pool_ver, async ? 99u : c.answer.cdmap().pool().pool_ver());
        EXPECT_EQ(fresh.pool_count(), 1u);
        EXPECT_TRUE(DiskKnown(fresh, 41));
      } else {
        // Refused whole: no engine, no disk, the caller's record untouched.
        EXPECT_EQ(info.pool_id, 0u);
        EXPECT_EQ(info.pool_ver, 99u);
        EXPECT_EQ(fresh.pool_count(), 0u);
        EXPECT_FALSE(DiskKnown(fresh, 41));
        EXPECT_TRUE(FakePools::Get().Events().empty());
      }
    }
  }

  // The list converts as the master's pools come: type 0 lists as 2.
  ::store::PoolListResponse pools;
  for (int32_t t : {0, 6, 5}) {
    ::store::PoolInfo* p = pools.add_pool_infos();
    p->set_pool_id(static_cast<uint32_t>(20 + t));
    p->set_pool_type(static_cast<::store::PoolSLAType>(t));
  }
  master.SetMap(answers::Answer());
  master.SetCode(0);
  master.SetPoolList(pools);
  std::vector<PoolInfo> listed(1);
  EXPECT_EQ(core_->ListPoolsInfo(&listed), 0);
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[1].pool_id, 20u);
  EXPECT_EQ(listed[1].pool_type, TYPE_EFFICIENCY);
  EXPECT_EQ(listed[2].pool_type, TYPE_EFFICIENCY);
  EXPECT_EQ(listed[3].pool_type, TYPE_EXTREME_HIGHPERFORM);
  master.SetCode(12204);
  EXPECT_EQ(core_->ListPoolsInfo(&listed), -12204);
  EXPECT_EQ(listed.size(), 4u);
}

// Crafted leader answers against the refresh table of pool 1; the scripted
// master serves the map of each refresh.
TEST_F(ChunkClientPoolsTest, LeaderAnswersAndRefreshes) {
  ScriptedChunkMaster master;
  options_.cm_addr_list = {master.address()};
  ChunkClientImpl& core = StartCore();
  const std::string addr = master.address();
  auto map_of = [](uint32_t pool, uint64_t ver) {
    answers::Answer a = answers::PoolAnswer(pool, ver, 4, 1);
    answers::AddPg(a, 0, {31});
    answers::AddVdisk(a, 31, "127.0.0.1:5");
    return a;
  };
  answers::Answer malformed = map_of(1, 4);
  malformed.mutable_cdmap()->mutable_pool()->set_avail_pg_cnt(2);  // one PG listed
  answers::AddVdisk(malformed, 32, "127.0.0.1:6");
  ScopedCapture capture;
  const struct {
    const char* what;
    std::function<void()> act;
    uint64_t refreshes;  // map requests started by the step
    bool refreshing;     // pool 1 after the step
    uint64_t table_ver;  // pool 1's refresh table version after the step
    uint64_t map_ver;    // pool 1's installed map version after the step
  } steps[] = {
      {"higher version: one refresh",
       [&] {
         master.SetMap(map_of(1, 2));
         core.HandleAskMasterResponse(Leader({{1, 2}}), addr);
       },
       1, true, 0, 0},
      {"again before the map came: none",
       [&] {
         core.HandleAskMasterResponse(Leader({{1, 2}}), addr);
       },
       0, true, 0, 0},
      {"the map comes", [&] { ASSERT_TRUE(Settle()); }, 0, false, 2, 2},
      {"equal version: none",
       [&] {
         core.HandleAskMasterResponse(Leader({{1, 2}}), addr);
       },
       0, false, 2, 2},
      {"lower version: none",
       [&] {
         core.HandleAskMasterResponse(Leader({{1, 1}}), addr);
       },
       0, false, 2, 2},
      {"pool 300: skipped",
       [&] {
         core.HandleAskMasterResponse(Leader({{300, 9}}), addr);
       },
       0, false, 2, 2},
      {"a refresh that fails",
       [&] {
         master.SetCode(12203);
         core.HandleAskMasterResponse(Leader({{1, 3}}), addr);
         ASSERT_TRUE(Settle());
       },
       1, false, 2, 2},
      {"the next answer retries",
       [&] {
         master.SetCode(0);
         master.SetMap(map_of(1, 3));
         core.HandleAskMasterResponse(Leader({{1, 3}}), addr);
         ASSERT_TRUE(Settle());
       },
       1, false, 3, 3},
      {"a map the map refuses",
       [&] {
         master.SetMap(malformed);
         core.HandleAskMasterResponse(Leader({{1, 4}}), addr);
         ASSERT_TRUE(Settle());
       },
       1, false, 3, 3},
  };
  const auto& calls = core.inflight_calls();
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    const uint64_t before = calls->started();
    s.act();
    EXPECT_EQ(calls->started() - before, s.refreshes);
    EXPECT_EQ(core.cdmap_state(1).refreshing, s.refreshing);
    EXPECT_EQ(core.cdmap_state(1).cdmap_ver, s.table_ver);
    EXPECT_EQ(core.cdmap()->GetCDMapVer(1), s.map_ver);
  }
  EXPECT_EQ(master.Calls("map").size(), 4u);
  EXPECT_EQ(LinesWith(capture, "pool_id=1 old_cdmap_ver=0 new_cdmap_ver=2 need Get From ChunkMaster").size(), 1u);
  EXPECT_EQ(LinesWith(capture, "pool_id=300 of the leader's answer is out of range, skipped").size(), 1u);
  // The refused map reached neither the pool's engine nor the disk table.
  auto events = FakePools::Get().Events();
  EXPECT_EQ(Count(events, {PoolEvent::kPoolInfo, 1, 1}), 2);
  EXPECT_EQ(core.pool_count(), 1u);
  EXPECT_TRUE(DiskKnown(core, 31));
  EXPECT_FALSE(DiskKnown(core, 32));

  // After an open the table still says 0: the next answer listing the pool
  // fetches its map once.
  master.SetMap(map_of(2, 6));
  PoolInfo info;
  ASSERT_EQ(core.OpenPool(2, &info), 0);
  EXPECT_EQ(core.cdmap()->GetCDMapVer(2), 6u);
  EXPECT_EQ(core.cdmap_state(2).cdmap_ver, 0u);
  const uint64_t before = calls->started();
  core.HandleAskMasterResponse(Leader({{2, 6}}), addr);
  core.HandleAskMasterResponse(Leader({{2, 6}}), addr);
  EXPECT_EQ(calls->started() - before, 1u);
  ASSERT_TRUE(Settle());
  EXPECT_EQ(core.cdmap_state(2).cdmap_ver, 6u);
  core.HandleAskMasterResponse(Leader({{2, 6}}), addr);
  EXPECT_EQ(calls->started() - before, 1u);
}

// Leader and refresh answers that run once the core has begun to close
// change nothing: they are run by the destructor's wait for a refresh of a
// pool with a map.
TEST_F(ChunkClientPoolsTest, AnswersDuringClosingChangeNothing) {
  g_step = 1 * kMs;  // the destructor's wait passes on the test clock
  ChunkClientImpl& core = StartCore();
  const std::string addr = store_->master_address().as_str();
  core.HandleAskMasterResponse(Leader({{1, store_->Map(1)->cdmap_ver()}}), addr);
  ASSERT_TRUE(Settle());
  ASSERT_NE(core.cdmap_state(1).cdmap_ver, 0u);
  // A refresh of a pool with a map is held: the destructor waits for it,
  // running the answers queued meanwhile.
  store_->SetDelay("map", 60000);
  ASSERT_EQ(store_->SetVdiskDown(1, true), "");
  core.HandleAskMasterResponse(Leader({{1, store_->Map(1)->cdmap_ver()}}), addr);
  ASSERT_TRUE(core.cdmap_state(1).refreshing);

  // But for the closing, pool 5 would be refreshed and its map installed.
  auto ask = std::make_shared<::store::AskChunkMasterResponse>(Leader({{5, 9}}));
  auto map5 = std::make_shared<answers::Answer>(answers::PoolAnswer(5, 9, 4, 0));
  auto refresh5 = std::make_shared<CDMapRefresh>(CDMapRefresh{0, 0, 5, 0});
  ChunkClientImpl* raw = &core;
  core.SubmitAsyncManageJob(NewTask([raw, ask, addr] { raw->HandleAskMasterResponse(*ask, addr); }));
  core.SubmitAsyncManageJob(
      NewTask([raw, map5, refresh5] { raw->HandleGetCDMAPResponse(0, map5.get(), refresh5.get()); }));
  std::shared_ptr<InflightCalls> calls = core.inflight_calls();
  const uint64_t started = calls->started();
  const size_t events = FakePools::Get().Events().size();
  ScopedCapture capture;
  core_.reset();
  EXPECT_EQ(LinesWith(capture, " ChunkClient will delete, should not Update CDMap").size(), 1u);
  EXPECT_EQ(LinesWith(capture, "need Get From ChunkMaster").size(), 0u);
  EXPECT_EQ(LinesWith(capture, " UpdateCDMap Success").size(), 0u);
  EXPECT_EQ(calls->started(), started);
  EXPECT_EQ(calls->in_flight(), 0u);
  // Only pool 1's engine went; none was made for pool 5.
  auto after = FakePools::Get().Events();
  ASSERT_EQ(after.size(), events + 1);
  EXPECT_EQ(after.back(), (PoolEvent{PoolEvent::kGone, 1, 0}));
  store_->Stop();
}

// The client follows the stand-in: a vdisk marked down reaches the client
// within one probe interval of the test clock.
TEST_F(ChunkClientPoolsTest, FollowsTheStandinsMaps) {
  ChunkClientImpl& core = StartCore();
  PoolInfo info;
  ASSERT_EQ(core.OpenPool(1, &info), 0);
  const uint32_t pg0 = PgIdOf(1, 0);
  auto auth_vdisks = [&] {
    std::vector<uint32_t> out;
    for (const ShardIdInfS& s : core.cdmap()->GetPgEntryByPGID(pg0)->init_set) {
      if (s.is_auth != 0) out.push_back(s.vdisk_id);
    }
    return out;
  };
  ASSERT_NE(core.cdmap()->GetPgEntryByPGID(pg0), nullptr);
  EXPECT_EQ(core.cdmap()->GetPgEntryByPGID(pg0)->pg_status, ::store::PG_STATUS_ACTIVE);
  ASSERT_EQ(auth_vdisks().size(), 3u);
  EXPECT_EQ(core.cdmap()->GetCDMapVer(1), 1u);

  ScopedCapture capture;
  ASSERT_EQ(store_->SetVdiskDown(1, true), "");
  const uint64_t down_ver = store_->Map(1)->cdmap_ver();
  ASSERT_EQ(down_ver, 2u);
  SetNow((1 + options_.updatecdmap_intervel_ms + 1) * kMs);  // one interval after the mark
  core.ProcessCompletion(1);
  ASSERT_TRUE(Settle());
  EXPECT_EQ(core.cdmap()->GetCDMapVer(1), down_ver);
  EXPECT_EQ(core.cdmap_state(1).cdmap_ver, down_ver);
  const PgEntryS* pg = core.cdmap()->GetPgEntryByPGID(pg0);
  ASSERT_NE(pg, nullptr);
  EXPECT_EQ(pg->pg_status, ::store::PG_STATUS_DEGRADE);
  const std::vector<uint32_t> auth = auth_vdisks();
  EXPECT_EQ(auth.size(), 2u);
  EXPECT_EQ(std::count(auth.begin(), auth.end(), 1u), 0);
  EXPECT_EQ(LinesWith(capture, "pool_id=1 old_cdmap_ver=0 new_cdmap_ver=2 need Get From ChunkMaster").size(), 1u);
  // The next probe finds nothing newer for pool 1.
  SetNow((2 + 2 * options_.updatecdmap_intervel_ms + 2) * kMs);
  core.ProcessCompletion(1);
  ASSERT_TRUE(Settle());
  EXPECT_EQ(LinesWith(capture, "pool_id=1 old_cdmap_ver=").size(), 1u);
}

TEST_F(ChunkClientPoolsTest, CapacitiesClusterInformationAndPoolLists) {
  ChunkClientImpl& core = StartCore();
  const PoolCapacityInfo kept{77, 1, 2, 3};
  auto check = [&](const CapicityInfo& info, size_t rounds) {
    ASSERT_EQ(info.pool_cap_infos.size(), 1 + 2 * rounds);
    EXPECT_EQ(info.pool_cap_infos[0].pool_id, kept.pool_id);
    EXPECT_EQ(info.pool_cap_infos[0].available_capacity, kept.available_capacity);
    EXPECT_EQ(info.total_cluster_capacity, (uint64_t{1} << 30) * 3 >> 20);
    EXPECT_EQ(info.available_cluster_capacity, info.total_cluster_capacity);
    for (size_t i = 0; i < rounds; ++i) {
      // Pool 9 is none of the stand-in's: it answers for 1 and 2 only.
      const PoolCapacityInfo& a = info.pool_cap_infos[1 + 2 * i];
      const PoolCapacityInfo& b = info.pool_cap_infos[2 + 2 * i];
      EXPECT_EQ(a.pool_id, 1u);
      EXPECT_EQ(b.pool_id, 2u);
      EXPECT_EQ(a.total_capacity, info.total_cluster_capacity / 3);      // three replicas
      EXPECT_EQ(b.total_capacity, info.total_cluster_capacity * 2 / 3);  // 2 + 1: two of three shards hold data
      EXPECT_EQ(a.available_capacity, a.total_capacity);
    }
  };
  CapicityInfo info;
  info.pool_cap_infos.push_back(kept);
  ASSERT_EQ(core.GetCapicityInfo({1, 9, 2}, &info), 0);
  check(info, 1);
  ASSERT_EQ(core.GetCapicityInfo({1, 9, 2}, &info), 0);
  check(info, 2);

  int done = 0;
  AioGetPoolsCapContext cap;
  cap.pool_ids = {1, 9, 2};
  cap.info.pool_cap_infos.push_back(kept);
  cap.priv = &done;
  cap.callback_complete = [](AioGetPoolsCapContext* c) { ++*static_cast<int*>(c->priv); };
  ASSERT_EQ(core.AioGetPoolsCap(&cap), 0);
  ASSERT_TRUE(PollUntil([&] { return done == 1; }));
  EXPECT_EQ(cap.ret, 0);
  check(cap.info, 1);

  AioGetClusterInfoContext cluster;
  cluster.priv = &done;
  cluster.callback_complete = [](AioGetClusterInfoContext* c) { ++*static_cast<int*>(c->priv); };
  ASSERT_EQ(core.AioGetClusterInfo(&cluster), 0);
  ASSERT_TRUE(PollUntil([&] { return done == 2; }));
  EXPECT_EQ(cluster.ret, 0);
  EXPECT_EQ(cluster.info.wwn, "chunkstore-standin");

  std::vector<PoolInfo> pools;
  ASSERT_EQ(core.ListPoolsInfo(&pools), 0);
  ASSERT_EQ(pools.size(), 2u);
  EXPECT_EQ(pools[0].pool_name, store_->Map(1)->pool().pool_name());
  AioListPoolsInfoContext list;
  list.priv = &done;
  list.callback_complete = [](AioListPoolsInfoContext* c) { ++*static_cast<int*>(c->priv); };
  ASSERT_EQ(core.AioListPoolsInfo(&list), 0);
  ASSERT_TRUE(PollUntil([&] { return done == 3; }));
  EXPECT_EQ(list.ret, 0);
  ASSERT_EQ(list.pools.size(), 2u);
  EXPECT_EQ(list.pools[1].pool_id, 2u);

  // The master's failures: the code, nothing filled, the callback still runs.
  ScopedCapture capture;
  store_->SetReplyCode("pool_cap", 12204, 2);
  store_->SetReplyCode("cluster_info", 12204, 1);
  store_->SetReplyCode("pool_list", 12204, 2);
  EXPECT_EQ(core.GetCapicityInfo({1}, &info), -12204);
  check(info, 2);
  EXPECT_EQ(LinesWith(capture, "get pool capacity info from chunkmaster failed, ret=-12204").size(), 1u);
  AioGetPoolsCapContext cap_failed;
  cap_failed.pool_ids = {1};
  cap_failed.priv = &done;
  cap_failed.callback_complete = cap.callback_complete;
  AioGetClusterInfoContext cluster_failed;
  cluster_failed.info.wwn = "before";
  cluster_failed.priv = &done;
  cluster_failed.callback_complete = cluster.callback_complete;
  AioListPoolsInfoContext list_failed;
  list_failed.priv = &done;
  list_failed.callback_complete = list.callback_complete;
  ASSERT_EQ(core.AioGetPoolsCap(&cap_failed), 0);
  ASSERT_EQ(core.AioGetClusterInfo(&cluster_failed), 0);
  ASSERT_EQ(core.AioListPoolsInfo(&list_failed), 0);
  ASSERT_TRUE(PollUntil([&] { return done == 6; }));
  EXPECT_EQ(cap_failed.ret, -12204);
  EXPECT_TRUE(cap_failed.info.pool_cap_infos.empty());
  EXPECT_EQ(cap_failed.info.total_cluster_capacity, 0u);
  EXPECT_EQ(cluster_failed.ret, -12204);
  EXPECT_EQ(cluster_failed.info.wwn, "before");
  EXPECT_EQ(list_failed.ret, -12204);
  EXPECT_TRUE(list_failed.pools.empty());
  EXPECT_EQ(core.ListPoolsInfo(&pools), -12204);
  EXPECT_EQ(pools.size(), 2u);
}

// The master's allocation answer, received on another thread, is handed to
// the pool on the owning thread; the pool's code lands in the context.
TEST_F(ChunkClientPoolsTest, AllocationAnswerGoesToItsPool) {
  ChunkClientImpl& core = StartCore();
  core.GetPool(1);
  const struct {
    int master_ret;
    int pool_ret;
  } cases[] = {{0, 0}, {0, -12208}, {-12308, -12308}};
  const std::thread::id owner = std::this_thread::get_id();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.master_ret << " " << c.pool_ret);
    FakePools::Get().Reset();
    FakePools::Get().result = c.pool_ret;
    AioAllocChunkContext ctx;
    ctx.pool_id = 1;
    ctx.count = 4;
    ctx.ret = 12345;
    ctx.callback_complete = [](AioAllocChunkContext* x) { x->priv = x; };
    std::thread([&] { core.ReceiveAllocChunkResponse(c.master_ret, new ::store::ChunkAllocResponse, &ctx); }).join();
    EXPECT_EQ(ctx.priv, nullptr);  // not before the owner polls
    ASSERT_TRUE(PollUntil([&] { return ctx.priv != nullptr; }));
    EXPECT_EQ(ctx.ret, c.pool_ret);
    const auto calls = FakePools::Get().Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].op, "HandleAllocChunkResponse");
    EXPECT_EQ(calls[0].ret, c.master_ret);
    EXPECT_EQ(calls[0].req, &ctx);
    EXPECT_EQ(calls[0].thread, owner);
  }
}

// A refused delete or seal drops the chunk from its pool's cache, but not
// while an append of it is in flight: that append's replies look the chunk
// up when they come.
TEST_F(ChunkClientCoreTest, ARefusedDeleteOrSealKeepsAnAppendingChunk) {
  ChunkClientImpl& core = StartCore();
  answers::Answer a = answers::PoolAnswer(1, 5, 4, 4);
  for (uint32_t pg = 0; pg < 4; ++pg) answers::AddPg(a, pg, {11, 12, 13});
  answers::AddVdisk(a, 11, "127.0.0.1:7011");
  answers::AddVdisk(a, 12, "127.0.0.1:7012");
  answers::AddVdisk(a, 13, "127.0.0.1:7013");
  ASSERT_TRUE(core.NotifyCDMapChanged(&a));
  const uint64_t chunk_id = answers::ChunkId(1, 4);
  const int refused = -error::kErrorChunkClientWrongParameters;
  for (const bool appending : {true, false}) {
    SCOPED_TRACE(appending ? "appending" : "idle");
    FakePools::Get().Reset();
    RepChunk chunk;
    chunk.Init(core.GetPool(1), chunk_id, 1 << 20);
    if (appending) chunk.BeginAppend(0);
    FakePools::Get().chunks[chunk_id] = &chunk;
    FakePools::Get().result = refused;
    AioDeleteChunkContext del;
    del.chunk_id = chunk_id;
    AioSealChunkContext seal;
    seal.chunk_id = chunk_id;
    EXPECT_EQ(core.AioDeleteChunk(&del), refused);
    EXPECT_EQ(core.AioSealChunk(&seal), refused);
    size_t cleared = 0;
    for (const auto& call : FakePools::Get().Calls()) cleared += call.op == "ClearChunk" ? 1 : 0;
    EXPECT_EQ(cleared, appending ? 0u : 2u);
    FakePools::Get().chunks.clear();
  }
}

}  // namespace
}  // namespace zelbo::tolm::store::cc
