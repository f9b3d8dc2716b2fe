// The process-wide executors and timer of the tests: started once, stopped
// when the test run ends.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "kv/quarnode/scheduler/executor.h"
#include "kv/quarnode/scheduler/threads.h"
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

// The server's sizes capped to a few threads each: the defaults make some
// 130 threads on a 16-CPU machine, which every case started and stopped in
// a process of its own. Two slot writers at least, as the cases that spread
// slots over them need.
inline executor::ExecutorSizes TestExecutorSizes() {
  executor::ExecutorSizes s = executor::DefaultExecutorSizes();
  for (int32_t* n : {&s.general, &s.slot_io, &s.writer}) *n = std::min(*n, 4);
  for (int32_t* n : {&s.flusher, &s.copy, &s.capacity, &s.snapshot}) *n = std::min(*n, 2);
  return s;
}

// The process-wide timer and executors, as the node hands its own down (null
// before they are made).
inline executor::Threads ProcessThreads() {
  executor::Threads t;
  t.timer = timer::GetTimer();
  t.general = executor::GetExecutor();
  t.slot_flusher = executor::GetSlotFlusher();
  t.copy = executor::GetCopyExecutor();
  t.capacity = executor::GetCapacityExecutor();
  t.snapshot = executor::GetSnapshotExecutor();
  t.slot_io = executor::GetSlotIOExecutor();
  t.slot_writer = executor::GetSlotWriter();
  t.slot_writers = executor::GetSlotWriterCount();
  return t;
}

// `options` with the process-wide timer and executors as its threads.
template <class Options>
Options WithProcessThreads(Options options) {
  options.threads = ProcessThreads();
  return options;
}

// A cell naming them, as the node hands its own to what outlives them.
inline std::shared_ptr<const executor::ThreadsCell> ProcessThreadsCell() {
  struct Held {
    executor::Threads threads = ProcessThreads();
    executor::ThreadsCell cell{&threads};
  };
  auto held = std::make_shared<Held>();
  return std::shared_ptr<const executor::ThreadsCell>(held, &held->cell);
}

// The executors cannot be started twice in a process; they and the timer stay
// up until the test run ends. Programs without a test run (the benchmarks)
// stop them at exit. False when they did not start.
inline bool StartProcessExecutorsOnce() {
  static const bool started = [] {
    if (executor::InitializeExecutor(TestExecutorSizes()) != 0) return false;
    if (timer::InitializeTimer(executor::GetExecutor()) != 0) return false;
    if (!executor::StartExecutor().ok() || timer::GetTimer()->Start() != 0) return false;
    ::testing::AddGlobalTestEnvironment(new ProcessExecutorStopper);
    std::atexit(StopProcessExecutors);
    return true;
  }();
  return started;
}

}  // namespace zelbo::tolm::kv::qn::test
