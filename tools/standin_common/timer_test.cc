#include "tools/standin_common/timer.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <utility>

namespace zelbo::tolm::tools::standin_common {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

TEST(StandinTimer, RunsDueTasksOnItsThreadAndTheRestAtStop) {
  Timer timer;
  timer.Start();
  std::promise<std::thread::id> ran;
  timer.Schedule(milliseconds(0), [&] { ran.set_value(std::this_thread::get_id()); });
  auto on = ran.get_future();
  ASSERT_EQ(std::future_status::ready, on.wait_for(std::chrono::seconds(30)));
  EXPECT_NE(std::this_thread::get_id(), on.get());

  // Not due for long: still pending, answered by Stop on its caller's thread.
  std::thread::id late;
  timer.Schedule(std::chrono::duration_cast<milliseconds>(hours(1)), [&] { late = std::this_thread::get_id(); });
  EXPECT_EQ(1u, timer.pending());
  timer.Stop();
  EXPECT_EQ(std::this_thread::get_id(), late);
  EXPECT_EQ(0u, timer.pending());

  // Once stopped, a task runs at once.
  bool now = false;
  timer.Schedule(std::chrono::duration_cast<milliseconds>(hours(1)), [&] { now = true; });
  EXPECT_TRUE(now);
  timer.Stop();  // again: nothing
}

TEST(StandinTimer, StopRunsWhatIsLeftInDueOrder) {
  Timer timer;  // never started: everything waits for Stop
  std::string order;
  // Due an hour apart, so that the order does not hang on how fast this runs.
  const std::pair<char, int> tasks[] = {{'c', 3}, {'a', 1}, {'b', 2}};
  for (const auto& [name, h] : tasks) {
    timer.Schedule(std::chrono::duration_cast<milliseconds>(hours(h)), [&order, name = name] { order += name; });
  }
  EXPECT_EQ(3u, timer.pending());
  timer.Stop();
  EXPECT_EQ("abc", order);
}

}  // namespace
}  // namespace zelbo::tolm::tools::standin_common
