#include "network/ustk/cores.h"

#include <gtest/gtest.h>
#include <rte_lcore.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "network/ustk/testing/eal.h"

namespace zelbo::tolm::network::ustk {
namespace {

// The environment runs the main lcore on the first allowed CPU and one
// worker lcore of the highest id.
TEST(UstkCores, TheLcoresOfTheEnvironmentAnswer) {
  ASSERT_TRUE(test::StartEal());
  const int main_lcore = test::EalLcores()[0];
  const int worker = test::EalLcores()[1];
  ASSERT_EQ(main_lcore, test::AllowedCpus()[0]);
  ASSERT_EQ(worker, RTE_MAX_LCORE - 1);
  EXPECT_EQ(ustk_get_system_core_count(), static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_EQ(ustk_get_core_count(), 2);
  EXPECT_EQ(ustk_get_first_core(), main_lcore);
  EXPECT_EQ(ustk_get_next_core(main_lcore), worker);
  EXPECT_EQ(ustk_get_next_core(main_lcore + 1), worker) << "an id between the two";
  EXPECT_EQ(ustk_get_next_core(worker), -1);
  EXPECT_EQ(ustk_get_last_core(), worker);
  EXPECT_EQ(ustk_get_current_core(), main_lcore);

  int from_thread = -2;
  std::thread([&] { from_thread = ustk_get_current_core(); }).join();
  EXPECT_EQ(from_thread, main_lcore) << "a foreign thread answers the main lcore";

  EXPECT_GE(ustk_get_socket_id(main_lcore), 0);
  EXPECT_GE(ustk_get_socket_id(worker), 0);
  for (int id : {-1, RTE_MAX_LCORE, 256, 100000}) EXPECT_EQ(ustk_get_socket_id(id), -1) << id;
}

int RecordCore(void* arg) {
  static_cast<std::atomic<int>*>(arg)->store(ustk_get_current_core());
  return 0;
}

TEST(UstkCores, LaunchPinnedRunsOnTheWorkerLcore) {
  ASSERT_TRUE(test::StartEal());
  const std::vector<int> cpus = test::EalLcores();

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
