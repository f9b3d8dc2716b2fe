#include "network/ustk/cores.h"

#include <gtest/gtest.h>
#include <rte_lcore.h>
#include <unistd.h>

#include <atomic>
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
  EXPECT_EQ(rte_eal_wait_lcore(static_cast<unsigned>(cpus[1])), 0);
  EXPECT_EQ(seen.load(), cpus[1]);
}

}  // namespace
}  // namespace zelbo::tolm::network::ustk
