// The process-wide executors and timer of the tests: started once, stopped
// when the test run ends.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "kv/quarnode/scheduler/executor.h"
#include "kv/quarnode/scheduler/timer.h"

namespace zelbo::tolm::kv::qn::test {

// Stops and joins the timer and the executors, once.
inline void StopProcessExecutors() {
  static std::once_flag once;
  std::call_once(once, [] {
    timer::StopTimer();
    timer::JoinTimer();
    executor::StopExecutor();
    executor::JoinExecutor();
  });
}

// Stops the threads when the test run ends, before main returns: the static
// objects they use are all still alive then. (A handler of atexit runs after
// the statics made later than its registration are destroyed, while the
// threads may still use them.)
class ProcessExecutorStopper : public ::testing::Environment {
 public:
  void TearDown() override {
    // Environments torn down after every round: the executors cannot start
    // again, so they stay up until the exit.
    if (GTEST_FLAG_GET(recreate_environments_when_repeating) || GTEST_FLAG_GET(repeat) < 0) return;
    StopProcessExecutors();
  }
};

// The executors cannot be started twice in a process; they and the timer stay
// up until the test run ends. Programs without a test run (the benchmarks)
// stop them at exit. False when they did not start.
inline bool StartProcessExecutorsOnce() {
  static const bool started = [] {
    if (executor::InitializeExecutor() != 0) return false;
    if (timer::InitializeTimer(executor::GetExecutor()) != 0) return false;
    if (!executor::StartExecutor().ok() || timer::GetTimer()->Start() != 0) return false;
    ::testing::AddGlobalTestEnvironment(new ProcessExecutorStopper);
    std::atexit(StopProcessExecutors);
    return true;
  }();
  return started;
}

}  // namespace zelbo::tolm::kv::qn::test
