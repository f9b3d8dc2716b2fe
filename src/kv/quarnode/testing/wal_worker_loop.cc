#include "kv/quarnode/testing/wal_worker_loop.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "kv/quarnode/conf.h"
#include "kv/quarnode/scheduler/chunk_routine.h"
#include "kv/quarnode/scheduler/executor.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/scheduler/timer.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::test {

namespace {

// Stops and joins the timer and the executors, once.
void StopExecutorAndTimer() {
  static std::once_flag once;
  std::call_once(once, [] {
    timer::StopTimer();
    timer::JoinTimer();
    executor::StopExecutor();
    executor::JoinExecutor();
  });
}

// Stops the threads when the test run ends, before main returns: the
// static objects they use are all still alive then. (A handler of atexit
// runs after the statics made later than its registration are destroyed,
// while the threads may still use them.)
class ExecutorStopper : public ::testing::Environment {
 public:
  void TearDown() override {
    // Environments torn down after every round: the executors cannot start
    // again, so they stay up until the exit.
    if (GTEST_FLAG_GET(recreate_environments_when_repeating) || GTEST_FLAG_GET(repeat) < 0) return;
    StopExecutorAndTimer();
  }
};

// The executors cannot be started twice in a process; they and the timer
// stay up until the test run ends. Programs without a test run (the
// benchmarks) stop them at exit.
void StartExecutorAndTimerOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    TOLM_CHECK_EQ(executor::InitializeExecutor(), 0);
    TOLM_CHECK_EQ(timer::InitializeTimer(executor::GetExecutor()), 0);
    TOLM_CHECK_EQ(executor::StartExecutor().Code(), 0);
    TOLM_CHECK_EQ(timer::GetTimer()->Start(), 0);
    ::testing::AddGlobalTestEnvironment(new ExecutorStopper);
    std::atexit(StopExecutorAndTimer);
  });
}

}  // namespace

WalWorkerLoop::WalWorkerLoop() {
  Env::get_env()->memstore = 1;
  Env::get_env()->nop = 0;
  StartExecutorAndTimerOnce();
  scheduler::InitializeScheduler();
  scheduler::Scheduler* s = scheduler::GetScheduler();
  s->SetWorkerCount(1);
  s->AddRoutineFactor([] { return std::make_unique<ChunkRoutine>(); });
  TOLM_CHECK_EQ(s->Start().Code(), 0);
}

WalWorkerLoop::~WalWorkerLoop() { scheduler::ShutdownScheduler(); }

bool WalWorkerLoop::Post(std::function<void()> fn) {
  return scheduler::GetScheduler()->Schedule(kWorkerKey, __FILE__, __LINE__, std::move(fn));
}

void WalWorkerLoop::Run(std::function<void()> fn) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ran = done->get_future();
  TOLM_ASSERT(Post([fn = std::move(fn), done] {
    fn();
    done->set_value();
  }));
  ran.get();
}

bool WalWorkerLoop::WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool ok = false;
    Run([&] { ok = pred(); });
    if (ok || std::chrono::steady_clock::now() >= deadline) return ok;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace zelbo::tolm::kv::qn::test
