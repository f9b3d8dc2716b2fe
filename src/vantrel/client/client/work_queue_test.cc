#include "vantrel/client/client/work_queue.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/executor/local_timer.h"
#include "vantrel/client/client/client.h"

namespace zelbo::tolm::vantrel::client {
namespace {

// Records which jobs ran, in order.
struct Trace {
  std::vector<std::string> ran;
  std::function<void()> Job(std::string tag) {
    return [this, tag] { ran.push_back(tag); };
  }
  int Count(char prio) const {
    int n = 0;
    for (const auto& t : ran) n += t[0] == prio;
    return n;
  }
};

TEST(WorkQueuePassTest, PriorityTable) {
  constexpr uint64_t n = 10;
  struct Row {
    const char* what;
    int prio0;
    int prio1;
    std::vector<int> prio1_per_pass;  // priority-1 jobs run by each pass
  };
  const Row rows[] = {
      {"prio 0 empty: at most n prio-1 jobs a pass", 0, 25, {10, 10, 5, 0}},
      {"2n prio-0 jobs: the next two passes run no prio-1 job", 2 * n, 5, {0, 0, 5}},
      {"prio-0 jobs go first within a pass", 3, 20, {7, 10, 3}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    WorkQueue wq;
    Trace trace;
    for (int i = 0; i < row.prio1; ++i) ASSERT_TRUE(wq.SubmitJob(trace.Job("1"), kJobPrio1));
    for (int i = 0; i < row.prio0; ++i) ASSERT_TRUE(wq.SubmitJob(trace.Job("0"), kJobPrio0));
    for (int expected : row.prio1_per_pass) {
      const int before1 = trace.Count('1');
      const size_t before = trace.ran.size();
      const uint64_t done = wq.Process(n);
      EXPECT_EQ(trace.Count('1') - before1, expected);
      EXPECT_EQ(done, trace.ran.size() - before);
      EXPECT_LE(done, n);
    }
    EXPECT_EQ(trace.Count('0'), row.prio0);
    EXPECT_EQ(trace.Count('1'), row.prio1);
  }
}

// Counts the copies of a job alive, and the runs.
struct Probe {
  std::shared_ptr<int> token = std::make_shared<int>(0);
  int runs = 0;
  std::function<void()> Job() {
    return [this, t = token] { ++runs; };
  }
};

TEST(WorkQueueCapacityTest, BoundedQueuesAcceptExactlyTheirCapacity) {
  WorkQueue wq;
  EXPECT_EQ(WorkQueue::Capacity(kJobPrio0), 65536u);
  EXPECT_EQ(WorkQueue::Capacity(kJobPrio1), 512u);
  Client::CoroutineEnvImpl env(std::shared_ptr<WorkQueue>(&wq, [](WorkQueue*) {}));
  Probe probe;
  int accepted0 = 0;
  while (env.Run(probe.Job()) == 0 && accepted0 <= 70000) ++accepted0;
  EXPECT_EQ(accepted0, 65536);
  // The refused one is destroyed, unrun: only the queued copies hold the token.
  EXPECT_EQ(probe.token.use_count(), 1 + 65536);
  EXPECT_EQ(env.Run(probe.Job()), 12530);
  int accepted1 = 0;
  while (wq.SubmitJob(probe.Job(), kJobPrio1) && accepted1 <= 1000) ++accepted1;
  EXPECT_EQ(accepted1, 512);
  EXPECT_EQ(probe.token.use_count(), 1 + 65536 + 512);
  EXPECT_FALSE(wq.SubmitJob(probe.Job(), static_cast<JobPrio>(2)));
  std::printf("accepted prio0=%d prio1=%d, next push refused\n", accepted0, accepted1);

  // Resumptions still arrive with the priority-0 queue full, after it and
  // before any priority-1 job.
  std::vector<int> order;
  env.RunResume([&order] { order.push_back(1); });
  env.RunResume([&order] { order.push_back(2); });
  EXPECT_EQ(probe.runs, 0);
  wq.Process(65536);
  EXPECT_EQ(probe.runs, 65536);
  EXPECT_TRUE(order.empty());
  wq.Process(3);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(probe.runs, 65537);
}

// Resumptions that find the priority-0 queue full run in their turn even
// when every job run queues another, so the queue is full again at once:
// exactly the jobs queued before them go first, in both kinds of pass.
TEST(WorkQueueCapacityTest, OverflowedResumptionsRunInTheirTurnWhileTheQueueRefills) {
  const auto cap = static_cast<int64_t>(WorkQueue::Capacity(kJobPrio0));
  struct Row {
    const char* what;
    bool own_pass;
  };
  for (const Row& row : {Row{"Process", false}, Row{"ProcessOwn", true}}) {
    SCOPED_TRACE(row.what);
    WorkQueue wq;
    int64_t runs = 0;
    std::function<void()> job = [&] {
      ++runs;
      (void)wq.SubmitJob(job, kJobPrio0);
    };
    while (wq.SubmitJob(job, kJobPrio0)) {
    }
    std::vector<std::pair<char, int64_t>> resumed;  // which, after how many jobs
    wq.SubmitResume([&] { resumed.emplace_back('a', runs); });
    wq.SubmitResume([&] { resumed.emplace_back('b', runs); });
    for (int pass = 0; pass < 3 && resumed.size() < 2; ++pass) {
      if (row.own_pass) {
        wq.ProcessOwn(static_cast<uint64_t>(cap));
      } else {
        wq.Process(static_cast<uint64_t>(cap));
      }
    }
    EXPECT_EQ(resumed, (std::vector<std::pair<char, int64_t>>{{'a', cap}, {'b', cap}}));
    // The refilling jobs go on after them.
    wq.Process(10);
    EXPECT_GT(runs, cap);
  }
}

TEST(WorkQueueCapacityTest, QueuedJobsAreDestroyedUnrunWithTheQueue) {
  Probe probe;
  {
    auto wq = std::make_shared<WorkQueue>();
    Client::CoroutineEnvImpl env(wq);
    for (int i = 0; i < 65536; ++i) ASSERT_EQ(env.Run(probe.Job()), 0);
    env.RunResume(probe.Job());
    ASSERT_TRUE(wq->SubmitJob(probe.Job(), kJobPrio1));
  }
  EXPECT_EQ(probe.token.use_count(), 1);
  EXPECT_EQ(probe.runs, 0);
}

TEST(WorkQueueTimerTest, TimerFiresInProcessBeforeItsJobs) {
  WorkQueue wq;
  Client::CoroutineEnvImpl env(std::shared_ptr<WorkQueue>(&wq, [](WorkQueue*) {}));
  std::vector<std::string> ran;
  EXPECT_EQ(env.AddTimer([&] { ran.push_back("timer"); }, 0), 0);
  ASSERT_TRUE(wq.SubmitJob([&] { ran.push_back("job"); }, kJobPrio0));
  // Due timers only fire inside Process.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(wq.Process(10), 2u);
  EXPECT_EQ(ran, (std::vector<std::string>{"timer", "job"}));
  EXPECT_EQ(wq.Process(10), 0u);
}

// After the loop's stop only the client's own jobs run: a caller's queued
// job and a due timer stay unrun.
TEST(WorkQueueTimerTest, OwnPassRunsNoCallersJobNorTimer) {
  WorkQueue wq;
  Trace trace;
  wq.AddTimer(0, trace.Job("timer"));
  ASSERT_TRUE(wq.SubmitJob(trace.Job("1-caller"), kJobPrio1));
  ASSERT_TRUE(wq.SubmitJob(trace.Job("0-start"), kJobPrio0));
  wq.SubmitResume(trace.Job("0-resume"));
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(wq.ProcessOwn(1), 1u);
  EXPECT_EQ(wq.ProcessOwn(10), 1u);
  EXPECT_EQ(wq.ProcessOwn(10), 0u);
  EXPECT_EQ(trace.ran, (std::vector<std::string>{"0-start", "0-resume"}));
  wq.CancelTimers();
}

TEST(WorkQueueTimerTest, TimerArmedOnAnotherThreadNeverFiresHere) {
  WorkQueue wq;
  bool fired = false;
  std::thread other([&] {
    wq.AddTimer(0, [&] { fired = true; });
    // That thread's timers are its own: only it can free them.
    wq.CancelTimers();
    common::LocalTimer::Destroy();
  });
  other.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  wq.Process(10);
  EXPECT_FALSE(fired);
}

TEST(WorkQueueTimerTest, CancelledTimerFreesItsFunctionUnrun) {
  WorkQueue wq;
  Probe probe;
  const uint64_t id = wq.AddTimer(1000, probe.Job());
  EXPECT_EQ(probe.token.use_count(), 2);
  common::LocalTimer::GetInstance()->CancelTimer(id);
  EXPECT_EQ(probe.token.use_count(), 1);
  EXPECT_EQ(probe.runs, 0);
}

TEST(WorkQueueTimerTest, CancelTimersFreesOnlyThisThreadsPendingOnes) {
  WorkQueue wq;
  Probe mine, fired;
  wq.AddTimer(0, fired.Job());
  wq.AddTimer(60000, mine.Job());
  wq.AddTimer(60000, mine.Job());
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  wq.Process(1);
  EXPECT_EQ(fired.runs, 1);
  EXPECT_EQ(mine.token.use_count(), 3);
  wq.CancelTimers();
  EXPECT_EQ(mine.token.use_count(), 1);
  EXPECT_EQ(mine.runs, 0);
  EXPECT_EQ(common::LocalTimer::GetInstance()->size(), 0u);
}

TEST(WorkQueueConcurrencyTest, ProducersOnManyThreadsLoseNothing) {
  auto wq = std::make_shared<WorkQueue>();
  Client::CoroutineEnvImpl env(wq);
  std::atomic<int> runs{0};
  constexpr int kThreads = 4, kEach = 20000;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) env.RunResume([&runs] { runs.fetch_add(1, std::memory_order_relaxed); });
    });
  }
  // Draining while they push, past the bounded queue's size.
  while (runs.load() < kThreads * kEach) wq->Process(64);
  for (auto& p : producers) p.join();
  wq->Process(64);
  EXPECT_EQ(runs.load(), kThreads * kEach);
}

}  // namespace
}  // namespace zelbo::tolm::vantrel::client
