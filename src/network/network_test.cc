/*
 * Checks that a thread's sub-queue id stays the same across calls and differs from other threads'
 * ids.
 */
#include "network/network.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace zelbo::tolm::network {
namespace {

TEST(SubQueueId, OnePerThreadStableWithinTheThread) {
  const int mine = GetTlsSubQueueId();
  EXPECT_GE(mine, 0);
  EXPECT_EQ(GetTlsSubQueueId(), mine);

  constexpr int kThreads = 8;
  std::vector<int> first(kThreads), second(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      first[i] = GetTlsSubQueueId();
      second[i] = GetTlsSubQueueId();
    });
  }
  // Workers write unlocked, each to its own elements; joining makes those writes visible to the
  // reads below.
  for (auto& t : threads) t.join();

  // Duplicates collapse in the set, so eight workers plus this thread must leave nine.
  std::set<int> ids{mine};
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(first[i], second[i]);
    ids.insert(first[i]);
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads + 1)) << "ids are drawn once per thread, never shared";
}

}  // namespace
}  // namespace zelbo::tolm::network
