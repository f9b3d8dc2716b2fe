#include "store/client/chunkclient/chunkclientimpl.h"

#include <gtest/gtest.h>

#include <atomic>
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
#include "store/client/chunkclient/testing/bounded_queue.h"
#include "store/client/chunkclient/testing/client_test_util.h"
#include "store/client/chunkclient/testing/fake_network.h"
#include "store/client/chunkclient/testing/fake_pool.h"
#include "store/client/common/chunkmasterclient/chunk_master_client.h"
#include "store/client/common/chunkmasterclient/testing/scripted_chunk_master.h"
#include "store/client/common/chunkserverclient/chunk_server_client.h"
#include "store/client/common/chunkserverclient/chunk_server_client_impl.h"
#include "store/client/common/inflight_calls.h"

namespace zelbo::tolm::store::cc {
namespace {

using test::FakeNetwork;
using test::FakePools;
using test::LinesWith;
using test::NetPoll;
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
    options_ = TestOptions({store_->master_address().as_str()});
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

TEST_F(ChunkClientCoreTest, TasksLeftAtDestructionAreFreedUnrun) {
  ChunkClientImpl& core = StartCore();
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  bool ran = false;
  core.SubmitAsyncJob(NewTask([held, &ran] { ran = true; }));
  core.SubmitAsyncManageJob(NewTask([held, &ran] { ran = true; }));
  held.reset();
  EXPECT_FALSE(watch.expired());
  core_.reset();
  EXPECT_FALSE(ran);
  EXPECT_TRUE(watch.expired());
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

}  // namespace
}  // namespace zelbo::tolm::store::cc
