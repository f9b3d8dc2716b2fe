#include "network/ustk/cores.h"

#include <gtest/gtest.h>
#include <rte_lcore.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "network/ustk/testing/eal.h"

namespace zelbo::tolm::network::ustk {
namespace {

TEST(UstkCores, OneLcoreAnswers) {
  const auto cpus = test::AllowedCpus();
  ASSERT_FALSE(cpus.empty());
  ASSERT_TRUE(test::StartEal({cpus[0]}));
  EXPECT_EQ(ustk_get_system_core_count(), static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_EQ(ustk_get_core_count(), 1);
  EXPECT_EQ(ustk_get_first_core(), cpus[0]);
  EXPECT_EQ(ustk_get_last_core(), cpus[0]);
  EXPECT_EQ(ustk_get_next_core(cpus[0]), -1);
  EXPECT_EQ(ustk_get_current_core(), cpus[0]);

  int from_thread = -2;
  std::thread([&] { from_thread = ustk_get_current_core(); }).join();
  EXPECT_EQ(from_thread, static_cast<int>(rte_get_main_lcore())) << "a foreign thread answers the main lcore";

  EXPECT_GE(ustk_get_socket_id(cpus[0]), 0);
  for (int id : {-1, RTE_MAX_LCORE, 256, 100000}) EXPECT_EQ(ustk_get_socket_id(id), -1) << id;
}

int RecordCore(void* arg) {
  static_cast<std::atomic<int>*>(arg)->store(ustk_get_current_core());
  return 0;
}

TEST(UstkCores, LaunchPinnedRunsOnTheWorkerLcore) {
  const auto cpus = test::AllowedCpus();
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs this process may use";
  ASSERT_TRUE(test::StartEal({cpus[0], cpus[1]}));
  EXPECT_EQ(ustk_get_core_count(), 2);
  EXPECT_EQ(ustk_get_next_core(cpus[0]), cpus[1]);
  EXPECT_EQ(ustk_get_last_core(), cpus[1]);

  std::atomic<int> seen{-1};
  ASSERT_EQ(ustk_thread_launch_pinned(cpus[1], RecordCore, &seen), 0);
  EXPECT_EQ(ustk_thread_wait(cpus[1]), 0);
  EXPECT_EQ(seen.load(), cpus[1]);
  // What the launched function wrote plainly is the waiter's after the wait
  // (a ThreadSanitizer build reports it otherwise); its return value too.
  struct Result {
    int core = -1;
    int runs = 0;
  } result;
  auto record = [](void* p) {
    auto* r = static_cast<Result*>(p);
    r->core = ustk_get_current_core();
    ++r->runs;
    return 7;
  };
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(ustk_thread_launch_pinned(cpus[1], record, &result), 0);
    EXPECT_EQ(ustk_thread_wait(cpus[1]), 7);
    EXPECT_EQ(result.core, cpus[1]);
    EXPECT_EQ(result.runs, round + 1);
  }
  EXPECT_EQ(ustk_thread_launch_pinned(cpus[1], nullptr, &result), -EINVAL);
  EXPECT_EQ(ustk_thread_launch_pinned(RTE_MAX_LCORE, record, &result), -EINVAL);
}

}  // namespace
}  // namespace zelbo::tolm::network::ustk
