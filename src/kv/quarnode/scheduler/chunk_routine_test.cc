/*
 * Checks the chunk routine in two settings: directly on fresh threads, where each case starts
 * without a thread-local client, and inside a scheduler with one worker. A factory hook puts a
 * recording client in place of the store-backed one; the client and the tests meet in g_store,
 * whose counters and scripted answers the fixture resets before each test. Poll results gather in
 * polls_, which the worker writes and the tests read only after joining it.
 */
#include "kv/quarnode/scheduler/chunk_routine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kv/communal/chunk/chunk_client.h"
#include "kv/communal/chunk/memchunk.h"
#include "kv/quarnode/conf.h"
#include "kv/quarnode/perf/thread_counters.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "network/network.h"

namespace zelbo::tolm::kv::qn {
namespace {

namespace chunk = communal::chunk;

// What the store-backed factory and its clients saw.
struct StoreRecord {
  std::mutex mu;
  int factory_calls = 0;
  chunk::InitFlag flag = chunk::kInitMemory;
  int depth = 0;
  // Stays at -100 until a client's Init stores the id it was given.
  int sub_queue_id = -100;
  int init_result = 0;        // what Init answers
  int completion_result = 0;  // what Completion answers when not 0
  int closed = 0;
  int destroyed = 0;
};
StoreRecord g_store;

// Stands in for the store-backed client: records its set-up and teardown and
// can answer Completion with a scripted count.
class RecordingStoreClient : public chunk::MemChunk {
 public:
  RecordingStoreClient() : MemChunk(chunk::kInitMemory, 1 << 20) {}
  ~RecordingStoreClient() override {
    std::lock_guard<std::mutex> lock(g_store.mu);
    ++g_store.destroyed;
  }
  int Init(int sub_queue_id) override {
    std::lock_guard<std::mutex> lock(g_store.mu);
    g_store.sub_queue_id = sub_queue_id;
    return g_store.init_result;
  }
  int Completion(int max) override {
    int scripted = g_store.completion_result;
    // A scripted count bypasses the in-memory client, so that poll delivers nothing; 0 lets the
    // in-memory client run and answer with its own count.
    return scripted != 0 ? scripted : MemChunk::Completion(max);
  }
  void Close() override {
    {
      // The lock ends with this block, so g_store.mu is not held while the base class closes.
      std::lock_guard<std::mutex> lock(g_store.mu);
      ++g_store.closed;
    }
    MemChunk::Close();
  }
};

chunk::ChunkClient* MakeStoreClient(chunk::InitFlag flag, int depth) {
  std::lock_guard<std::mutex> lock(g_store.mu);
  ++g_store.factory_calls;
  g_store.flag = flag;
  g_store.depth = depth;
  // The new client is owned by whoever called the factory; the destructor's count lets a test see
  // that it was deleted.
  return new RecordingStoreClient();
}

void PublishCompletionNum(long n) {
  auto c = std::make_shared<Conf>("quarnode");
  c->qn_chunk_completion_num = n;
  Conf::UpdateConf(std::move(c));
}

// Queues `n` deliveries on the calling thread's client; each bumps *done.
void QueueDeliveries(int n, std::shared_ptr<std::atomic<int>> done) {
  auto client = chunk::GetTlsClient();
  // A failed assertion returns from this function only; the caller goes on.
  ASSERT_TRUE(client);
  for (int i = 0; i < n; ++i) {
    // The ids differ by i, so no two deletes name the same chunk. Each callback holds its own
    // share of the counter, which therefore lasts as long as any undelivered callback.
    ASSERT_EQ(client->DeleteChunk(0x0100000000000000ULL + 1 + i, [done](int) { done->fetch_add(1); }), 0);
  }
}

// Records the non-zero poll results of its worker.
class RecordingChunkRoutine : public ChunkRoutine {
 public:
  explicit RecordingChunkRoutine(std::vector<int>* polls) : polls_(polls) {}
  int CycleRun() override {
    // Turns that reap nothing are left out below, since their number depends on timing and could
    // not be compared with a fixed list.
    int r = ChunkRoutine::CycleRun();
    if (r != 0) polls_->push_back(r);  // worker thread only; read after Join
    return r;
  }

 private:
  std::vector<int>* polls_;
};

// Sum of a per-second counter over every second it recorded.
long Total(const perf::Reducer<int, perf::AddOp<int>>& r) {
  long sum = 0;
  for (size_t i = 0; i < r.Size(); ++i) {
    if (r.SecondAt(i) >= 0) sum += r.ValueAt(i);
  }
  return sum;
}

class ChunkRoutineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Env is process-wide and SetMode writes to it, so a copy is kept for TearDown to put back.
    saved_env_ = *Env::get_env();
    chunk::SetStoreChunkFactory(&MakeStoreClient);
    {
      std::lock_guard<std::mutex> lock(g_store.mu);
      g_store.factory_calls = 0;
      g_store.sub_queue_id = -100;
      g_store.init_result = 0;
      g_store.completion_result = 0;
      g_store.closed = 0;
      g_store.destroyed = 0;
    }
    scheduler::Scheduler::SetHardwareConcurrencyForTest(16);
    PublishCompletionNum(128);
  }
  void TearDown() override {
    // The scheduler goes before the counter buckets, because its worker's routine adds to a bucket
    // when a poll reaps something.
    sched_.reset();
    perf::ThreadCounters::DestroyBuckets();
    scheduler::Scheduler::SetHardwareConcurrencyForTest(0);
    chunk::SetStoreChunkFactory(nullptr);
    *Env::get_env() = saved_env_;
  }

  void SetMode(bool memstore, bool nop) {
    // Must be set before the routine's Init, which is where the mode is read.
    Env::get_env()->memstore = memstore ? 1 : 0;
    Env::get_env()->nop = nop ? 1 : 0;
  }

  // One worker with a recording chunk routine and a counter bucket.
  common::Error StartWorker() {
    // Made before the worker starts: the tests read the worker's counter without a null check.
    perf::ThreadCounters::InitBuckets(1);
    sched_ = std::make_unique<scheduler::Scheduler>();
    sched_->SetWorkerCount(1);
    sched_->AddRoutineFactor([this] { return std::make_unique<RecordingChunkRoutine>(&polls_); });
    return sched_->Start();
  }

  // Runs fn on worker 0 and blocks for its result, so calling it from that worker would wait
  // forever. The promise is shared because the action may still be inside set_value when the
  // waiting thread wakes and returns.
  template <typename T>
  T OnWorker(std::function<T()> fn) {
    auto p = std::make_shared<std::promise<T>>();
    EXPECT_TRUE(sched_->Schedule(0, __FILE__, __LINE__, [p, fn] { p->set_value(fn()); }));
    return p->get_future().get();
  }

  Env saved_env_{};
  // Declared before sched_ and so destroyed after it: the worker's routine holds a pointer to this
  // vector.
  std::vector<int> polls_;
  std::unique_ptr<scheduler::Scheduler> sched_;
};

TEST_F(ChunkRoutineTest, InitMakesTheClientOfTheProcessMode) {
  struct Case {
    bool memstore;
    bool nop;
    bool store_backed;
    chunk::InitFlag memory_flag;
  };
  const Case cases[] = {
      {false, false, true, chunk::kInitMemory},
      {false, true, true, chunk::kInitMemory},  // nop alone changes nothing
      {true, false, false, chunk::kInitMemory},
      {true, true, false, chunk::kInitMemoryNop},
  };
  for (const Case& c : cases) {
    SetMode(c.memstore, c.nop);
    g_store.factory_calls = 0;
    // A new thread has no client left over from the case before. The join ends each case before
    // the next one changes the mode and the record.
    std::thread([&] {
      ChunkRoutine routine;
      ASSERT_EQ(routine.Init(0), 0);
      auto client = chunk::GetTlsClient();
      ASSERT_TRUE(client);
      if (c.store_backed) {
        EXPECT_EQ(g_store.factory_calls, 1);
        EXPECT_EQ(g_store.flag, chunk::kInitStore);
        EXPECT_EQ(g_store.depth, 10);
        EXPECT_EQ(g_store.sub_queue_id, network::GetTlsSubQueueId());
      } else {
        EXPECT_EQ(g_store.factory_calls, 0);
        // The recording client is a MemChunk as well, so this cast alone would not tell the two
        // apart; the factory count of 0 does.
        auto* mem = dynamic_cast<chunk::MemChunk*>(client.get());
        ASSERT_NE(mem, nullptr);
        EXPECT_EQ(mem->flag(), c.memory_flag);
      }
      // Dropped first, so that this handle does not keep the client alive past Destroy.
      client.reset();
      routine.Destroy();
      EXPECT_FALSE(chunk::GetTlsClient());
    }).join();
  }
}

TEST_F(ChunkRoutineTest, FailedClientInitFailsTheWorkerStart) {
  SetMode(false, false);
  // Set before the worker starts, as the client's Init answers with it during the start.
  g_store.init_result = -12001;
  EXPECT_EQ(StartWorker().Code(), -12001);
}

TEST_F(ChunkRoutineTest, PollsReapAtMostTheConfiguredNumber) {
  SetMode(true, false);
  ASSERT_EQ(StartWorker().Code(), 0);
  auto done = std::make_shared<std::atomic<int>>(0);
  // All 300 are queued inside one action, so the polls that follow see them
  // all ready at once.
  OnWorker<int>([done] {
    QueueDeliveries(300, done);
    return 0;
  });
  while (done->load() < 300) std::this_thread::yield();
  // The counter belongs to the worker's thread, so it is read there. The last callback runs inside
  // the third poll, before that poll adds its time; the worker ends that turn before it takes this
  // action, so the third time is included.
  const long polls_timed =
      OnWorker<long>([] { return Total(perf::ThreadCounters::GetTlCounter()->chunk_completion_time_.count()); });
  sched_->Join();
  // With 300 ready and a limit of 128, two full polls take 256 and the third takes the remaining
  // 44.
  EXPECT_EQ(polls_, (std::vector<int>{128, 128, 44}));
  EXPECT_EQ(polls_timed, 3);
}

TEST_F(ChunkRoutineTest, NegativeCountIsNotRecordedAndTheLoopGoesOn) {
  SetMode(false, false);
  g_store.completion_result = -3;
  ASSERT_EQ(StartWorker().Code(), 0);
  // The loop keeps turning: later actions still run.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(OnWorker<int>([] { return 7; }), 7);
  const long polls_timed =
      OnWorker<long>([] { return Total(perf::ThreadCounters::GetTlCounter()->chunk_completion_time_.count()); });
  // Time is added only for counts above 0, so polls answering -3 leave the total at 0.
  EXPECT_EQ(polls_timed, 0);
  sched_->Join();
  // The loop below would pass on an empty list.
  ASSERT_FALSE(polls_.empty());
  for (int r : polls_) EXPECT_EQ(r, -3);
}

TEST_F(ChunkRoutineTest, WorkerEndClosesAndReleasesTheClient) {
  SetMode(false, false);
  ASSERT_EQ(StartWorker().Code(), 0);
  EXPECT_EQ(g_store.closed, 0);
  sched_->Join();
  // Join has waited for the worker's Destroy, so the counts are final; exactly 1 rules out both a
  // second close and a client left behind.
  EXPECT_EQ(g_store.closed, 1);
  EXPECT_EQ(g_store.destroyed, 1);
}

TEST_F(ChunkRoutineTest, LimitComesFromTheSnapshotAsA32BitValue) {
  SetMode(true, false);
  struct Case {
    long configured;
    int first_poll;
  };
  // 2^32 + 5 loses its high half in the cast and polls with 5. The 300 queued operations exceed
  // each positive limit here, so the first poll shows the limit itself.
  const Case cases[] = {
      {128, 128}, {50, 50}, {(1L << 32) + 5, 5}, {0, 1},  // the in-memory client reads 0 as one
      {-1, 300},                                          // and a negative number as all
  };
  for (const Case& c : cases) {
    PublishCompletionNum(c.configured);
    // A fresh thread takes the published snapshot on its first read.
    std::thread([&] {
      ChunkRoutine routine;
      ASSERT_EQ(routine.Init(0), 0);
      // With a limit of 1, 299 deliveries are still queued when Destroy runs; no count of them is
      // needed, as the poll's return value is what is checked.
      QueueDeliveries(300, std::make_shared<std::atomic<int>>(0));
      EXPECT_EQ(routine.CycleRun(), c.first_poll) << "qn_chunk_completion_num=" << c.configured;
      routine.Destroy();
    }).join();
  }
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn
