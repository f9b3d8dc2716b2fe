#include "vantrel/client/client/client.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/sysutils.h"
#include "common/testing/log_capture.h"
#include "network/network.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "store/client/chunkclient/testing/fake_network.h"
#include "vantrel/client/client/async_context.h"
#include "vantrel/client/client/client_configs.h"
#include "vantrel/client/client/work_queue.h"
#include "vantrel/client/coroutines/co_store.h"
#include "vantrel/client/testing/mem_chunk_client_wrapper.h"

namespace zelbo::tolm::vantrel::client {
namespace {

using test::MemChunkClientWrapper;

class ClientLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ChunkClientWrapper::SetFactoryForTest([this] {
      auto* mem = new MemChunkClientWrapper;
      mems_.push_back(mem);
      return mem;
    });
  }
  void TearDown() override { ChunkClientWrapper::SetFactoryForTest(nullptr); }

  // Runs `fn` on the client's loop as a caller's job and waits for it.
  template <typename F>
  static auto OnLoop(Client& client, F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto done = task.get_future();
    auto* t = &task;
    EXPECT_TRUE(client.work_queue()->SubmitJob([t] { (*t)(); }, kJobPrio1));
    return done.get();
  }

  std::vector<MemChunkClientWrapper*> mems_;  // owned by their clients
};

std::string ThreadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

TEST_F(ClientLoopTest, ThreadNamesAndTheLoopsName) {
  auto first = Client::CreateInstance("host");
  auto second = Client::CreateInstance("host");
  EXPECT_EQ(first->instance_num(), 0);
  EXPECT_EQ(second->instance_num(), 1);
  EXPECT_EQ(first->state().load(), Client::kStateCreated);
  first->Start();
  second->Start();
  EXPECT_EQ(first->state().load(), Client::kStateNeedClientId);
  EXPECT_EQ(OnLoop(*first, [] { return ThreadName(); }), "fsclient:0");
  EXPECT_EQ(OnLoop(*second, [] { return ThreadName(); }), "fsclient:1");
  const std::string name = OnLoop(*first, [&] { return first->name(); });
  const int tid = OnLoop(*first, [] { return common::sysutils::GetTid(); });
  EXPECT_EQ(name, "host_" + std::to_string(getpid()) + "_" + std::to_string(tid));
  // The chunk store door is made and initialised on the loop.
  ASSERT_EQ(mems_.size(), 2u);
  EXPECT_EQ(mems_[0]->inits() + mems_[1]->inits(), 2);
  first->Stop();
  second.reset();
  EXPECT_EQ(Client::instance_num_.load(), 1);
  first.reset();
  EXPECT_EQ(Client::instance_num_.load(), 0);
}

TEST_F(ClientLoopTest, SlowChunkPollingIsWarnedOncePerTenSeconds) {
  tolm::test::ScopedCapture capture;
  auto client = Client::CreateInstance("host");
  // Each pass reads the clock four times; the chunk poll of every pass
  // seems to take 51 ms, the job poll nothing.
  auto calls = std::make_shared<std::atomic<uint64_t>>(0);
  client->SetClock([calls] { return 51000000ull * ((calls->fetch_add(1) + 3) / 4); });
  client->Start();
  for (int i = 0; i < 5; ++i) OnLoop(*client, [] { return 0; });
  client->Stop();
  int chunk_warnings = 0, queue_warnings = 0;
  for (const auto& rec : capture.Records()) {
    if (rec.message.find("ms was costed to poll chunkclient.") != std::string::npos) {
      ++chunk_warnings;
      EXPECT_NE(rec.message.find("51ms was costed"), std::string::npos) << rec.message;
    }
    if (rec.message.find("ms was costed to poll work queue.") != std::string::npos) ++queue_warnings;
  }
  EXPECT_GE(calls->load(), 4u);
  // The limit is the call site's, for the process: a repeated run within
  // ten seconds may see none.
  static bool first_run = true;
  if (first_run) {
    EXPECT_EQ(chunk_warnings, 1);
  } else {
    EXPECT_LE(chunk_warnings, 1);
  }
  first_run = false;
  EXPECT_EQ(queue_warnings, 0);
}

TEST_F(ClientLoopTest, StopUnstartedOrTwiceIsHarmless) {
  auto client = Client::CreateInstance("host");
  client->Stop();
  client->Stop();
  client->Start();
  EXPECT_EQ(OnLoop(*client, [] { return 1; }), 1);
  client->Stop();
  client->Stop();
}

TEST_F(ClientLoopTest, ChunkCompletionsResumeCoroutinesOnTheLoop) {
  auto client = Client::CreateInstance("host");
  client->Start();
  OnLoop(*client, [&] {
    static_cast<MemChunkClientWrapper*>(client->chunk_client().get())->PutChunk(5, "abcd", false);
    return 0;
  });
  std::promise<std::pair<int, uint32_t>> done;
  uint32_t final_len = 0;
  // Coroutines are made on the loop thread they run on.
  ASSERT_EQ(OnLoop(*client,
                   [&] {
                     auto co = std::make_shared<CoSealChunk_Store>(client->chunk_client(), 5, 0, &final_len);
                     return client->env()->Spawn(std::move(co), [&](common::coroutine::CoroutineBase*, int r) {
                       done.set_value({r, final_len});
                     });
                   }),
            0);
  auto [r, len] = done.get_future().get();
  EXPECT_EQ(r, 0);
  EXPECT_EQ(len, 4u);
  client->Stop();
}

TEST_F(ClientLoopTest, IdleLoopDoesNotBurnACore) {
  auto client = Client::CreateInstance("host");
  client->Start();
  auto cpu_ns = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  };
  const int64_t cpu0 = OnLoop(*client, cpu_ns);
  const auto wall0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const int64_t cpu1 = OnLoop(*client, cpu_ns);
  const int64_t wall =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - wall0).count();
  std::printf("loop cpu %.3f s over %.3f s\n", (cpu1 - cpu0) / 1e9, wall / 1e9);
  EXPECT_LT(cpu1 - cpu0, wall / 2);
  client->Stop();
}

TEST_F(ClientLoopTest, LastReferenceDroppedOnTheLoopDetachesIt) {
  auto client = Client::CreateInstance("host");
  client->Start();
  const pid_t loop = OnLoop(*client, [] { return static_cast<pid_t>(common::sysutils::GetTid()); });
  std::promise<void> destroyed;
  Client* raw = client.get();
  std::weak_ptr<WorkQueue> queue = client->work_queue();
  // The job holds the last reference once the test lets go of its own.
  ASSERT_TRUE(raw->work_queue()->SubmitJob(
      [c = std::move(client), &destroyed]() mutable {
        c.reset();
        destroyed.set_value();
      },
      kJobPrio1));
  destroyed.get_future().get();
  EXPECT_EQ(Client::instance_num_.load(), 0) << "client not destroyed";
  // The loop saw the stop and ends on its own, letting go of the queue
  // last; the detached thread is gone before the next case (or the
  // process's end) runs.
  const std::string task = "/proc/self/task/" + std::to_string(loop);
  for (int i = 0; i < 500 && (!queue.expired() || ::access(task.c_str(), F_OK) == 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(queue.expired()) << "the loop did not end";
  EXPECT_NE(::access(task.c_str(), F_OK), 0) << "the loop's thread did not end";
}

TEST_F(ClientLoopTest, StartsAreRefusedButResumptionsAreNotWhenTheQueueIsFull) {
  auto client = Client::CreateInstance("host");
  auto& env = *client->env();
  int filled = 0;
  while (env.Run([] {}) == 0) ++filled;
  EXPECT_EQ(filled, 65536);
  auto co = std::make_shared<common::coroutine::AnonymousCoroutine>(
      [](std::weak_ptr<common::coroutine::CoroutineBase>) { return 0; });
  EXPECT_EQ(env.Spawn(co, nullptr), 12530);
  std::promise<void> resumed;
  env.RunResume([&] { resumed.set_value(); });
  client->Start();
  resumed.get_future().get();
  client->Stop();
}

// The loop thread leaves the data-path network when its loop ends, and only
// when its chunk store client uses the data path. The door joins the loop
// thread to the network in its Init, as the chunk store client does.
TEST_F(ClientLoopTest, TheLoopLeavesTheDataPathNetworkAtItsEnd) {
  struct Joining : MemChunkClientWrapper {
    int Init() override {
      network::ThreadInitNetOption option;
      option.sub_queue = network::GetTlsSubQueueId();
      option.service_types = {1};
      sub_queue = option.sub_queue;
      return network::ThreadLocalInit(option).ok() ? MemChunkClientWrapper::Init() : -1;
    }
    std::atomic<uint32_t> sub_queue{0};
  };
  store::cc::test::FakeNetwork& net = store::cc::test::FakeNetwork::Get();
  bool& use_rdma = ClientConfigs::GetInstance()->options->vantrelclient_use_rdma;
  const bool saved = use_rdma;
  for (const bool rdma : {true, false}) {
    SCOPED_TRACE(rdma ? "data path" : "RPC layer");
    net.Reset();
    use_rdma = rdma;
    Joining* door = nullptr;
    ChunkClientWrapper::SetFactoryForTest([&door] { return door = new Joining; });
    auto client = Client::CreateInstance("host");
    client->Start();
    const uint32_t loop_queue = OnLoop(*client, [&door] { return door->sub_queue.load(); });
    ASSERT_EQ(net.thread_inits.size(), 1u);
    EXPECT_EQ(net.thread_inits[0].sub_queue, loop_queue);
    EXPECT_NE(loop_queue, network::GetTlsSubQueueId());
    EXPECT_TRUE(net.ThreadClears().empty());  // not while the loop runs
    client->Stop();
    EXPECT_EQ(net.ThreadClears(), rdma ? std::vector<uint32_t>{loop_queue} : std::vector<uint32_t>{});
  }
  use_rdma = saved;
}

}  // namespace
}  // namespace zelbo::tolm::vantrel::client
