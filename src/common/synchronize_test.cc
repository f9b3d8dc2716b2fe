/*
 * Producers and waiters are run in both orders, on one thread where the outcome is already settled
 * and on two where a wait has to be woken. The cases pin down which event wins: the first
 * hand-over beats later ones, and a stop beats a value already stored.
 */
#include "common/synchronize.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

namespace zelbo::tolm::common {
namespace {

using std::chrono::milliseconds;

TEST(SynchronizeTest, HandOverBeforeOrAfterTheWait) {
  auto early = std::make_shared<Synchronize<std::string>>();
  early->SetValue("early");
  EXPECT_EQ(early->WaitValue(), std::optional<std::string>("early"));

  auto late = std::make_shared<Synchronize<std::string>>();
  // The lambda copies the shared pointer, so the object outlives whichever thread finishes first.
  std::thread producer([late] {
    std::this_thread::sleep_for(milliseconds(5));
    late->SetValue("late");
  });
  EXPECT_EQ(late->WaitValue(), std::optional<std::string>("late"));
  producer.join();
}

TEST(SynchronizeTest, OnlyTheFirstHandOverCounts) {
  Synchronize<int> s;
  s.SetValue(1);
  s.SetValue(2);
  s.SetValue();
  EXPECT_EQ(s.WaitValue(), std::optional<int>(1));

  Synchronize<int> empty_first;
  empty_first.SetValue();
  // The empty hand-over already set the ready flag, so this 3 is dropped rather than filling the
  // gap.
  empty_first.SetValue(3);
  EXPECT_EQ(empty_first.WaitValue(), std::nullopt);
}

TEST(SynchronizeTest, WaitForValueTellsValueEmptyAndTimeout) {
  Synchronize<int> with_value;
  with_value.SetValue(7);
  auto [v1, t1] = with_value.WaitForValue(std::chrono::seconds(1));
  EXPECT_EQ(v1, std::optional<int>(7));
  EXPECT_FALSE(t1);

  Synchronize<int> no_value;
  no_value.SetValue();
  auto [v2, t2] = no_value.WaitForValue(std::chrono::seconds(1));
  EXPECT_EQ(v2, std::nullopt);
  EXPECT_FALSE(t2);

  Synchronize<int> nothing;
  // Taken before the call computes its deadline on the same steady clock, so the elapsed time
  // cannot come out below 30 ms.
  auto start = std::chrono::steady_clock::now();
  auto [v3, t3] = nothing.WaitForValue(milliseconds(30));
  EXPECT_EQ(v3, std::nullopt);
  EXPECT_TRUE(t3);
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(30));
}

TEST(SynchronizeTest, StopEndsWaitsEmptyEvenWithAValue) {
  Synchronize<int> s;
  s.SetValue(5);
  s.Stop();
  EXPECT_EQ(s.WaitValue(), std::nullopt);
  // The stop flag satisfies the wait at once, which is why this counts as finished and not as
  // timed out.
  auto [v, timed_out] = s.WaitForValue(std::chrono::seconds(1));
  EXPECT_EQ(v, std::nullopt);
  EXPECT_FALSE(timed_out);

  auto blocked = std::make_shared<Synchronize<int>>();
  std::thread waiter([blocked] { EXPECT_EQ(blocked->WaitValue(), std::nullopt); });
  // Gives the waiter time to block first. The result does not depend on it, because the stop flag
  // stays set for a wait that begins later.
  std::this_thread::sleep_for(milliseconds(5));
  blocked->Stop();
  waiter.join();
}

TEST(SynchronizeTest, ValueIsMovedOutNotCopied) {
  Synchronize<std::unique_ptr<int>> s;
  s.SetValue(std::make_unique<int>(9));
  auto got = s.WaitValue();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, 9);
}

TEST(SynchronizeTest, LastReferenceDroppedWithoutHandOverDoesNotBlock) {
  // A producer closure destroyed unrun: whoever drops the last reference
  // (here the closure's owner) must not wait for a value that never comes.
  auto sync = std::make_shared<Synchronize<int>>();
  std::function<void()> producer = [sync] { sync->SetValue(1); };
  // From here the closure alone keeps the object alive, so clearing it in the other thread runs
  // the destructor there.
  sync.reset();
  std::thread dropper([p = std::move(producer)]() mutable { p = nullptr; });
  dropper.join();  // returns: the destructor did not wait
  SUCCEED();
}

}  // namespace
}  // namespace zelbo::tolm::common
