/*
 * Drives the calling thread's LocalTimer by hand: the tests start timers, call Process and compare
 * the hook calls noted by a Recorder with an expected list. Deadlines are either already due or
 * far ahead, so no test has to sleep. The instance is destroyed after each test, which is why
 * literal ids starting at 1 can be expected.
 */
#include "common/executor/local_timer.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

namespace zelbo::tolm::common {
namespace {

// Records hooks as (id, fired) and runs an optional action inside Run.
class Recorder : public LocalTimerContext {
 public:
  struct Event {
    uint64_t id;
    bool fired;  // Run (true) or Cancel (false)
    bool operator==(const Event&) const = default;
  };
  void Run(uint64_t id) override {
    // The event is stored before on_run acts, so a Cancel that the action causes is listed after
    // this Run.
    events.push_back({id, true});
    if (on_run) {
      on_run(id);
    }
  }
  void Cancel(uint64_t id) override { events.push_back({id, false}); }

  std::vector<Event> events;
  std::function<void(uint64_t)> on_run;
};

class LocalTimerTest : public ::testing::Test {
 protected:
  void TearDown() override { LocalTimer::Destroy(); }
  LocalTimer* t_ = LocalTimer::GetInstance();
  Recorder rec_;
};

TEST_F(LocalTimerTest, EqualDeadlinesShiftByOneNanosecondAndFireInStartOrder) {
  const uint64_t d = LocalTimer::NowNs() - 1000;
  uint64_t a = t_->StartTimerAtInternal(d, &rec_);
  uint64_t b = t_->StartTimerAtInternal(d, &rec_);
  // The walk finds d and d + 1 taken and settles on d + 2, which is still due because d lies 1000
  // ns back.
  uint64_t c = t_->StartTimerAtInternal(d, &rec_);
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
  EXPECT_EQ(c, 3u);
  EXPECT_EQ(t_->GetTimestampNs(a), d);
  EXPECT_EQ(t_->GetTimestampNs(b), d + 1);
  EXPECT_EQ(t_->GetTimestampNs(c), d + 2);
  t_->Process();
  EXPECT_EQ(rec_.events, (std::vector<Recorder::Event>{{1, true}, {2, true}, {3, true}}));
}

TEST_F(LocalTimerTest, OnlyDueTimersFireAndUnitsConvert) {
  uint64_t now_ms = LocalTimer::NowNs() / 1000000;
  uint64_t due = t_->StartTimer(0, &rec_);
  uint64_t later = t_->StartTimer(60000, &rec_);
  uint64_t later_us = t_->StartTimerUs(60000000, &rec_);
  uint64_t at_ms = t_->StartTimerAt(now_ms + 3600000, &rec_);
  // 5 us becomes a deadline of 5000 ns, far earlier than the one set with delay 0, so this timer
  // fires first although it was started last.
  uint64_t at_us = t_->StartTimerAtUs(5, &rec_);  // long past
  EXPECT_EQ(t_->GetTimestampNs(at_ms), (now_ms + 3600000) * 1000000);
  EXPECT_EQ(t_->GetTimestampNs(at_us), 5000u);
  t_->Process();
  EXPECT_EQ(rec_.events, (std::vector<Recorder::Event>{{at_us, true}, {due, true}}));
  EXPECT_TRUE(t_->Exist(later));
  EXPECT_TRUE(t_->Exist(later_us));
  EXPECT_FALSE(t_->Exist(due));
  EXPECT_EQ(t_->size(), 3u);
}

TEST_F(LocalTimerTest, CancelCallsTheHookOnceAndOnlyForPendingTimers) {
  uint64_t id = t_->StartTimer(60000, &rec_);
  t_->CancelTimer(id);
  t_->CancelTimer(id);     // gone already
  t_->CancelTimer(12345);  // never issued
  uint64_t fired = t_->StartTimer(0, &rec_);
  t_->Process();
  t_->CancelTimer(fired);  // fired already
  EXPECT_EQ(rec_.events, (std::vector<Recorder::Event>{{id, false}, {fired, true}}));
}

TEST_F(LocalTimerTest, TimerIsGoneInsideItsOwnRun) {
  uint64_t id = t_->StartTimer(0, &rec_);
  bool existed = true;
  uint64_t ts = 1;
  rec_.on_run = [&](uint64_t) {
    existed = t_->Exist(id);
    ts = t_->GetTimestampNs(id);
  };
  t_->Process();
  EXPECT_FALSE(existed);
  EXPECT_EQ(ts, 0u);
}

TEST_F(LocalTimerTest, RunCancellingALaterDueTimerOfTheSamePassPreventsItsRun) {
  const uint64_t d = LocalTimer::NowNs() - 1000;
  uint64_t first = t_->StartTimerAtInternal(d, &rec_);
  uint64_t second = t_->StartTimerAtInternal(d + 10, &rec_);
  uint64_t third = t_->StartTimerAtInternal(d + 20, &rec_);
  rec_.on_run = [&](uint64_t id) {
    if (id == first) {
      // Process starts again from the front after each Run, so erasing a later timer here cannot
      // leave it with a stale iterator.
      t_->CancelTimer(second);
    }
  };
  t_->Process();
  EXPECT_EQ(rec_.events, (std::vector<Recorder::Event>{{first, true}, {second, false}, {third, true}}));
}

TEST_F(LocalTimerTest, TimersStartedInsideRunWaitForTheNextPass) {
  uint64_t started = 0;
  rec_.on_run = [&](uint64_t) {
    if (started == 0) {
      // Deadline 1 sorts to the front of the map, yet the new id is not below the next_id_ saved
      // when the pass began, so Process steps over it until the next call.
      started = t_->StartTimerAtInternal(1, &rec_);  // already due
    }
  };
  uint64_t first = t_->StartTimer(0, &rec_);
  t_->Process();
  EXPECT_EQ(rec_.events, (std::vector<Recorder::Event>{{first, true}}));
  t_->Process();
  EXPECT_EQ(rec_.events, (std::vector<Recorder::Event>{{first, true}, {started, true}}));
}

TEST_F(LocalTimerTest, DestroyDropsTimersSilentlyAndANewInstanceRestartsIds) {
  t_->StartTimer(0, &rec_);
  t_->StartTimer(60000, &rec_);
  LocalTimer::Destroy();
  LocalTimer* fresh = LocalTimer::GetInstance();
  EXPECT_EQ(fresh->size(), 0u);
  EXPECT_EQ(fresh->StartTimer(0, &rec_), 1u);
  fresh->Process();
  EXPECT_EQ(rec_.events, (std::vector<Recorder::Event>{{1, true}}));
  // Destroy deleted the instance that t_ pointed to, so the fixture must take the new one.
  t_ = fresh;
}

TEST_F(LocalTimerTest, EachThreadHasItsOwnInstance) {
  LocalTimer* other = nullptr;
  std::thread th([&] {
    other = LocalTimer::GetInstance();
    LocalTimer::Destroy();
  });
  th.join();
  // The other instance is already deleted, so just its address is compared; it was alive at the
  // same time as t_, so the two must differ.
  EXPECT_NE(other, t_);
  EXPECT_EQ(LocalTimer::GetInstance(), t_);
}

}  // namespace
}  // namespace zelbo::tolm::common
