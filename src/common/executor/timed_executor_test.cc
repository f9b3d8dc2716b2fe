/*
 * Tests the timer against a real thread and the steady clock, mostly with closures that run on the
 * timer thread itself. Closures append tags to a locked list, and the test thread polls that list
 * until the expected number has run. Deadlines 60 seconds away stand for closures that must not
 * come due during a test. Where timing would decide the result, a gate closure holds the timer
 * thread until the queue is set up. The last test hands closures to a fake executor instead.
 */
#include "common/executor/timed_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/executor/os_thread.h"
#include "common/testing/wait_until.h"

namespace zelbo::tolm::common {
namespace {

using test::WaitUntil;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Runs what it accepts on the caller's thread and remembers the call sites.
class FakeExecutor : public Executor {
 public:
  int Start() override { return 0; }
  void Stop() override { accepting = false; }
  void Join() override {}
  void Shutdown() override {}
  bool DoExecute(const std::string_view& site, int line, std::function<void()>&& fn) override {
    if (!accepting) {
      return false;
    }
    {
      // Released before the closure runs, so the closure is not called under this lock.
      std::lock_guard lk(mu);
      sites.push_back(std::string(site) + ":" + std::to_string(line));
    }
    auto f = std::move(fn);
    f();
    return true;
  }
  std::atomic<bool> accepting{true};
  std::mutex mu;
  std::vector<std::string> sites;
};

// Collects the tags of closures in the order they run.
struct Order {
  std::mutex mu;
  std::vector<int> tags;
  // Nothing is recorded until the returned closure runs. It keeps a plain pointer to this Order,
  // which must still exist then.
  std::function<void()> Add(int tag) {
    return [this, tag] {
      std::lock_guard lk(mu);
      tags.push_back(tag);
    };
  }
  std::vector<int> Get() {
    std::lock_guard lk(mu);
    return tags;
  }
};

class TimedExecutorTest : public ::testing::Test {
 protected:
  // There is no matching TearDown: the timer's destructor joins the thread and drops closures
  // still scheduled.
  void SetUp() override { ASSERT_EQ(timer_.Start(), 0); }
  static Clock::time_point In(int ms) { return Clock::now() + milliseconds(ms); }
  uint64_t At(Clock::time_point when, std::function<void()> fn) {
    return timer_.DoExecuteAt(__FILE__, __LINE__, when, std::move(fn));
  }

  TimedExecutorImpl timer_{nullptr};
  Order order_;
};

TEST_F(TimedExecutorTest, RunsInDeadlineOrderAndEqualDeadlinesInScheduleOrder) {
  // Computed once so that the three closures share exactly the same key; separate calls to In(40)
  // could read different clock values.
  auto same = In(40);
  At(In(60), order_.Add(5));
  At(same, order_.Add(2));
  At(In(10), order_.Add(1));
  At(same, order_.Add(3));
  At(same, order_.Add(4));
  At(Clock::now() - milliseconds(1), order_.Add(0));  // past: runs at once
  ASSERT_TRUE(WaitUntil([&] { return order_.Get().size() == 6; }));
  EXPECT_EQ(order_.Get(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST_F(TimedExecutorTest, IdsCountAcceptedClosuresOnly) {
  EXPECT_EQ(At(In(60000), [] {}), 1u);
  EXPECT_EQ(At(In(60000), [] {}), 2u);
  timer_.Stop();
  std::function<void()> kept = [] {};
  // A refusal comes before the id is counted, so the next accepted closure gets 3 and not 4.
  EXPECT_EQ(timer_.DoExecuteAt(__FILE__, __LINE__, In(0), std::move(kept)), 0u);
  EXPECT_TRUE(static_cast<bool>(kept));  // still the caller's
  // Join clears the stop flag; until then the timer refuses closures.
  timer_.Join();
  ASSERT_EQ(timer_.Start(), 0);
  EXPECT_EQ(At(In(60000), [] {}), 3u);
}

TEST_F(TimedExecutorTest, CancelledClosuresNeverRun) {
  auto token = std::make_shared<int>(0);
  uint64_t far = At(In(60000), [token] {});
  uint64_t soon = At(In(20), order_.Add(1));
  uint64_t cancelled = At(In(10), order_.Add(99));
  // One reference is the local one, the other belongs to the scheduled closure.
  EXPECT_EQ(token.use_count(), 2);
  EXPECT_TRUE(timer_.Cancel(far));
  EXPECT_EQ(token.use_count(), 1);  // the closure is destroyed unrun
  EXPECT_FALSE(timer_.Cancel(far));
  EXPECT_TRUE(timer_.Cancel(cancelled));
  // Ids start at 1, so 0 is never found.
  EXPECT_FALSE(timer_.Cancel(0));
  ASSERT_TRUE(WaitUntil([&] { return order_.Get().size() == 1; }));
  EXPECT_FALSE(timer_.Cancel(soon));  // ran already
  EXPECT_EQ(order_.Get(), (std::vector<int>{1}));
  EXPECT_EQ(timer_.ScheduledCount(), 0u);
}

TEST_F(TimedExecutorTest, ACallbackCanCancelAnotherDueClosure) {
  // Hold the timer thread so both closures are due when it comes back.
  std::promise<void> release;
  // Shared because std::function needs a copyable closure, and a plain future can only be moved.
  auto gate = release.get_future().share();
  At(In(0), [gate] { gate.wait(); });
  std::atomic<uint64_t> victim{0};
  std::atomic<bool> cancelled{false};
  auto when = In(0);
  // The id is read when this closure runs, not when it is scheduled. The gate keeps the thread
  // busy until the id has been stored by the next statement.
  At(when, [&] { cancelled = timer_.Cancel(victim); });
  victim = At(when, order_.Add(99));
  At(when, order_.Add(1));
  release.set_value();
  ASSERT_TRUE(WaitUntil([&] { return order_.Get().size() == 1; }));
  // The cancelling closure ran before the one with tag 1 on the same thread, so its result is
  // already stored.
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(order_.Get(), (std::vector<int>{1}));
}

TEST_F(TimedExecutorTest, AnEarlierClosureWakesTheSleepingThread) {
  At(In(60000), order_.Add(2));
  std::this_thread::sleep_for(milliseconds(5));  // let the thread start its long wait
  auto t0 = Clock::now();
  At(In(10), order_.Add(1));
  ASSERT_TRUE(WaitUntil([&] { return order_.Get().size() == 1; }));
  // Far below the 60 second wait, yet wide enough for a slow machine.
  EXPECT_LT(Clock::now() - t0, milliseconds(5000));
  EXPECT_EQ(order_.Get(), (std::vector<int>{1}));
}

TEST_F(TimedExecutorTest, StopRunsWhatIsDueAndJoinDiscardsTheRest) {
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<bool> holding{false};
  At(In(0), [&holding, gate] {
    holding = true;
    gate.wait();
  });
  // From here the thread is inside the gate closure, so what is scheduled next stays queued until
  // the release.
  ASSERT_TRUE(WaitUntil([&] { return holding.load(); }));
  auto token = std::make_shared<int>(0);
  At(In(0), order_.Add(1));                            // due when the thread comes back
  At(In(60000), [token, this] { order_.Add(99)(); });  // not due
  // Comes after the scheduling, as a stopped timer would refuse both closures.
  timer_.Stop();
  release.set_value();
  timer_.Join();
  EXPECT_EQ(order_.Get(), (std::vector<int>{1}));
  EXPECT_EQ(token.use_count(), 1);  // discarded, unrun
  EXPECT_EQ(timer_.ScheduledCount(), 0u);

  // A joined timer starts again.
  ASSERT_EQ(timer_.Start(), 0);
  At(In(0), order_.Add(2));
  ASSERT_TRUE(WaitUntil([&] { return order_.Get().size() == 2; }));
}

TEST_F(TimedExecutorTest, ShutdownRefusesWorkForGood) {
  At(In(60000), [] {});
  timer_.Shutdown();
  EXPECT_EQ(timer_.ScheduledCount(), 0u);
  // Join inside Shutdown clears the stop flag, so it is the separate shutdown flag that refuses
  // here.
  EXPECT_EQ(At(In(0), [] {}), 0u);
  EXPECT_EQ(timer_.Start(), -1);
}

TEST_F(TimedExecutorTest, TimerThreadIsNamed) {
  std::promise<std::string> name;
  At(In(0), [&name] { name.set_value(os_thread::GetSelfName()); });
  std::string got = name.get_future().get();
  // Searching backwards from position 0 tests for a prefix. The number after it is left open
  // because one counter serves all timers of the process.
  EXPECT_EQ(got.rfind("exec-timer:", 0), 0u) << got;
}

TEST(TimedExecutorHandOff, DueClosuresGoToTheExecutorWithTheirCallSite) {
  FakeExecutor exec;
  auto timer = NewTimer(&exec);
  ASSERT_EQ(timer->Start(), 0);
  std::atomic<int> ran{0};
  // The timer keeps the call site as a view, so its text must outlive the task; a literal does.
  timer->DoExecuteAt("dir/sub/name.cc", 117, Clock::now(), [&] { ++ran; });
  ASSERT_TRUE(WaitUntil([&] { return ran == 1; }));
  {
    std::lock_guard lk(exec.mu);
    EXPECT_EQ(exec.sites, (std::vector<std::string>{"dir/sub/name.cc:117"}));
  }

  // A stopped executor drops the closure; it is destroyed, never run.
  exec.accepting = false;
  auto token = std::make_shared<int>(0);
  timer->DoExecuteAt("x.cc", 1, Clock::now(), [&ran, token] { ++ran; });
  // Nothing runs after the refusal, so the captured token's release is the sign to wait for.
  ASSERT_TRUE(WaitUntil([&] { return token.use_count() == 1; }));
  EXPECT_EQ(ran, 1);
  // The counter and token are declared after the timer and die before it, so the thread is ended
  // while they still exist.
  timer->Shutdown();
}

}  // namespace
}  // namespace zelbo::tolm::common
