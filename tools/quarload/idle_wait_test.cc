#include "tools/quarload/idle_wait.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <thread>

namespace zelbo::tolm::quarload {
namespace {

// A busy-polling job (sleep 0: no more jobs than CPUs) and the thread that
// answers it share one CPU, as a server's worker on the client's host may:
// a quiet turn lets the answering thread run, so each answer is seen a few
// turns after it is asked for, not after the job's whole time slice.
TEST(IdleWait, ABusyPollingJobLetsAThreadOnItsCpuAnswer) {
  cpu_set_t mine;
  ASSERT_EQ(::pthread_getaffinity_np(::pthread_self(), sizeof(mine), &mine), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &mine)) ++cpu;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof(one), &one), 0);
  constexpr int kCalls = 200;
  std::atomic<int> asked{0};
  std::atomic<int> answered{0};
  std::atomic<bool> done{false};
  // Started after the pin: it inherits the CPU.
  std::thread server([&] {
    while (!done.load()) {
      if (answered.load() < asked.load()) {
        answered.fetch_add(1);
      } else {
        std::this_thread::yield();
      }
    }
  });
  IdleWait idle(std::chrono::microseconds(10), std::chrono::microseconds(0));
  long turns = 0;
  for (int i = 1; i <= kCalls; ++i) {
    asked.store(i);
    while (answered.load() < i) {
      ++turns;
      idle.Turn(false);
    }
    idle.Turn(true);
  }
  done = true;
  server.join();
  ::pthread_setaffinity_np(::pthread_self(), sizeof(mine), &mine);
  EXPECT_LT(turns, kCalls * 50) << turns << " quiet turns for " << kCalls << " answers on CPU " << cpu;
}

}  // namespace
}  // namespace zelbo::tolm::quarload
