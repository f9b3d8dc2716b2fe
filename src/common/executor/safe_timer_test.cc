#include "common/executor/safe_timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "common/testing/wait_until.h"

namespace {

using zelbo::tolm::common::test::WaitUntil;

// Shared record of what the contexts of one test did.
struct Journal {
  std::mutex mu;
  std::vector<int> finished;  // tags, in completion order
  std::vector<int> results;   // the r each Finish got
  std::atomic<int> alive{0};

  std::vector<int> Finished() {
    std::lock_guard lk(mu);
    return finished;
  }
};

class Tagged : public Context {
 public:
  Tagged(Journal* j, int tag) : j_(j), tag_(tag) { ++j_->alive; }
  ~Tagged() override { --j_->alive; }
  void Finish(int r) override {
    std::lock_guard lk(j_->mu);
    j_->finished.push_back(tag_);
    j_->results.push_back(r);
  }

 protected:
  Journal* j_;
  int tag_;
};

class SafeTimerTest : public ::testing::Test {
 protected:
  SafeTimer::Clock::time_point Soon(int ms) { return SafeTimer::Clock::now() + std::chrono::milliseconds(ms); }
  Journal j_;
};

TEST_F(SafeTimerTest, CompletesInDeadlineOrderAndEqualDeadlinesInAddOrder) {
  SafeTimer timer;
  auto same = Soon(30);
  timer.AddEventAt(same, new Tagged(&j_, 1));
  timer.AddEventAt(Soon(60), new Tagged(&j_, 4));
  timer.AddEventAt(same, new Tagged(&j_, 2));
  timer.AddEventAt(Soon(5), new Tagged(&j_, 0));
  timer.AddEventAt(same, new Tagged(&j_, 3));
  ASSERT_TRUE(WaitUntil([&] { return j_.Finished().size() == 5; }));
  EXPECT_EQ(j_.Finished(), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(j_.results, (std::vector<int>(5, 0)));
  // A context is deleted right after its Finish returns.
  EXPECT_TRUE(WaitUntil([&] { return j_.alive == 0; }));
  timer.ShutDown();
}

TEST_F(SafeTimerTest, PastAndNegativeDeadlinesCompleteAtOnce) {
  SafeTimer timer;
  // A far event first, so the thread sleeps on a deadline when these arrive.
  timer.AddEventAfter(60000, new Tagged(&j_, 9));
  timer.AddEventAfter(-1000, new Tagged(&j_, 1));
  timer.AddEventAt(SafeTimer::Clock::now() - std::chrono::seconds(5), new Tagged(&j_, 2));
  ASSERT_TRUE(WaitUntil([&] { return j_.Finished().size() == 2; }, std::chrono::milliseconds(2000)));
  auto done = j_.Finished();
  std::sort(done.begin(), done.end());
  EXPECT_EQ(done, (std::vector<int>{1, 2}));
  timer.ShutDown();
  EXPECT_EQ(j_.Finished().size(), 2u);  // the far one was deleted unrun
  EXPECT_EQ(j_.alive, 0);
}

TEST_F(SafeTimerTest, CancelDeletesUnrunAndOnlyOnce) {
  SafeTimer timer;
  Context* far = timer.AddEventAfter(60000, new Tagged(&j_, 1));
  ASSERT_NE(far, nullptr);
  EXPECT_EQ(j_.alive, 1);
  EXPECT_TRUE(timer.CancelEvent(far));
  EXPECT_EQ(j_.alive, 0);
  EXPECT_FALSE(timer.CancelEvent(far));

  Context* done = timer.AddEventAfter(0, new Tagged(&j_, 2));
  ASSERT_TRUE(WaitUntil([&] { return j_.alive == 0; }));
  EXPECT_FALSE(timer.CancelEvent(done));  // completed already
  EXPECT_EQ(j_.Finished(), (std::vector<int>{2}));

  for (int i = 0; i < 4; ++i) {
    timer.AddEventAfter(60000 + i, new Tagged(&j_, 10 + i));
  }
  EXPECT_EQ(timer.PendingCount(), 4u);
  timer.CancelAllEvents();
  EXPECT_EQ(timer.PendingCount(), 0u);
  EXPECT_EQ(j_.alive, 0);
  EXPECT_EQ(j_.Finished(), (std::vector<int>{2}));
  timer.ShutDown();
}

// The thread sleeps on the first event's deadline; cancelling that event
// frees it while the thread sleeps, and a new first event wakes the thread.
// Only the new one finishes (and under ASan the woken wait must not read the
// freed event).
TEST_F(SafeTimerTest, CancellingTheEventTheThreadSleepsOnThenWakingIt) {
  SafeTimer timer;
  for (int round = 0; round < 5; ++round) {
    Context* first = timer.AddEventAfter(60000, new Tagged(&j_, 100 + round));
    // Long enough for the thread to be waiting on its deadline.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(timer.CancelEvent(first));
    timer.AddEventAfter(0, new Tagged(&j_, round));
    ASSERT_TRUE(WaitUntil([&] { return j_.Finished().size() == static_cast<size_t>(round + 1); }));
  }
  EXPECT_EQ(j_.Finished(), (std::vector<int>{0, 1, 2, 3, 4}));
  // Once more with every event cancelled at once, then the wake of ShutDown.
  timer.AddEventAfter(60000, new Tagged(&j_, 9));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  timer.CancelAllEvents();
  timer.ShutDown();
  EXPECT_TRUE(WaitUntil([&] { return j_.alive == 0; }));
  EXPECT_EQ(j_.Finished().size(), 5u);
}

// A Finish that cancels another event due at the same moment: that event is
// deleted and never finishes.
class Canceller : public Tagged {
 public:
  Canceller(Journal* j, int tag, SafeTimer* t) : Tagged(j, tag), t_(t) {}
  void Finish(int r) override {
    Tagged::Finish(r);
    cancelled = t_->CancelEvent(victim);
  }
  SafeTimer* t_;
  Context* victim = nullptr;
  static inline std::atomic<bool> cancelled{false};
};

TEST_F(SafeTimerTest, FinishCanCancelAnotherDueEvent) {
  SafeTimer timer;
  auto when = Soon(20);
  auto* c = new Canceller(&j_, 1, &timer);
  Context* victim = new Tagged(&j_, 2);
  c->victim = victim;
  timer.AddEventAt(when, c);
  timer.AddEventAt(when, victim);
  ASSERT_TRUE(WaitUntil([&] { return j_.alive == 0; }));
  EXPECT_TRUE(Canceller::cancelled);
  EXPECT_EQ(j_.Finished(), (std::vector<int>{1}));
  timer.ShutDown();
}

TEST_F(SafeTimerTest, AddAfterShutDownDeletesTheContext) {
  SafeTimer timer;
  timer.AddEventAfter(60000, new Tagged(&j_, 1));
  timer.ShutDown();
  EXPECT_EQ(j_.alive, 0);
  EXPECT_EQ(timer.AddEventAfter(0, new Tagged(&j_, 2)), nullptr);
  EXPECT_EQ(j_.alive, 0);
  EXPECT_TRUE(j_.Finished().empty());
  timer.ShutDown();  // a second call is harmless
}

// Re-arms itself on every pass, like the pool watchdog.
class Rearming : public Context {
 public:
  Rearming(SafeTimer* t, std::atomic<int>* alive, std::atomic<int>* passes) : t_(t), alive_(alive), passes_(passes) {
    ++*alive_;
  }
  ~Rearming() override { --*alive_; }
  void Finish(int) override {
    ++*passes_;
    t_->AddEventAfter(0, new Rearming(t_, alive_, passes_));
  }
  SafeTimer* t_;
  std::atomic<int>* alive_;
  std::atomic<int>* passes_;
};

TEST_F(SafeTimerTest, ShutDownWhileAFinishRearmsLeaksNothing) {
  std::atomic<int> alive{0};
  std::atomic<int> passes{0};
  {
    SafeTimer timer;
    timer.AddEventAfter(0, new Rearming(&timer, &alive, &passes));
    ASSERT_TRUE(WaitUntil([&] { return passes > 50; }));
    timer.ShutDown();
    EXPECT_EQ(alive, 0);
  }
  EXPECT_EQ(alive, 0);
}

// Waits until the timer is stopping (an add is refused), then shuts it down
// itself, from its Finish.
class ShutsDownWhenStopping : public Context {
 public:
  ShutsDownWhenStopping(SafeTimer* t, Journal* j, std::atomic<bool>* started, std::atomic<bool>* done)
      : t_(t), j_(j), started_(started), done_(done) {}
  void Finish(int) override {
    *started_ = true;
    while (t_->AddEventAfter(60000, new Tagged(j_, 9)) != nullptr) std::this_thread::yield();
    t_->ShutDown();
    *done_ = true;
  }
  SafeTimer* t_;
  Journal* j_;
  std::atomic<bool>* started_;
  std::atomic<bool>* done_;
};

TEST_F(SafeTimerTest, FinishMayShutDownWhileAnotherThreadIsInShutDown) {
  std::atomic<bool> started{false};
  std::atomic<bool> done{false};
  SafeTimer timer;
  timer.AddEventAfter(0, new ShutsDownWhenStopping(&timer, &j_, &started, &done));
  ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
  timer.ShutDown();  // joins the thread whose Finish calls ShutDown
  EXPECT_TRUE(done);
  EXPECT_EQ(j_.alive, 0);
  EXPECT_EQ(timer.PendingCount(), 0u);
}

TEST_F(SafeTimerTest, DestroyWithoutShutDownDeletesPendingEvents) {
  {
    SafeTimer timer;
    timer.AddEventAfter(60000, new Tagged(&j_, 1));
    timer.AddEventAfter(0, new Tagged(&j_, 2));
  }
  EXPECT_EQ(j_.alive, 0);
}

}  // namespace
