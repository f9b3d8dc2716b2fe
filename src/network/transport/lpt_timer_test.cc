/*
 * Drives the timer list with a settable clock instead of real waiting. Arm queues a named timer,
 * ScanAt sets the test time, refreshes the cached clock and runs the poller, and a firing adds its
 * letter to a shared trace, so the expected order reads as a string. Expiries are microseconds
 * from a start of 1000000, while time-outs are milliseconds.
 */
#include "network/transport/lpt_timer.h"

#include <gtest/gtest.h>

#include <string>

#include "network/transport/testing/net_log_lines.h"

namespace zelbo::tolm::network::transport {
namespace {

std::atomic<uint64_t> g_timer_test_us{1000000};

bool TimerTestClock(uint64_t* us) {
  *us = g_timer_test_us.load();
  return true;
}

// Each firing appends the timer's name to the trace; the result is the
// timer's `fail` value.
struct Fired {
  std::string trace;
};
struct NamedTimer {
  lpt_timer timer;
  char name = '?';
  int fail = 0;
  Fired* fired = nullptr;
};
int RecordFiring(qx_ctx*, qx_worker*, void* arg) {
  auto* t = static_cast<NamedTimer*>(arg);
  t->fired->trace += t->name;
  return t->fail;
}

class LptTimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lpt_set_time_source(&TimerTestClock);
    g_timer_test_us.store(1000000);
    ASSERT_EQ(lpt_timer_init(&ctx_), 0);
  }
  void TearDown() override {
    // Timers still armed here were locals of the finished test body; lpt_timer_clean frees the
    // clock without walking the list, so they are not touched.
    lpt_timer_clean(&ctx_);
    lpt_set_time_source(nullptr);
  }

  void Arm(NamedTimer& t, char name, uint16_t timeout_ms, uint8_t type = LPT_TIMER_ONESHOT) {
    t.name = name;
    t.fired = &fired_;
    t.timer.timeout_ms = timeout_ms;
    t.timer.type = type;
    t.timer.callback = &RecordFiring;
    // RecordFiring casts this back to the whole record, which must therefore stay in place while
    // it is armed.
    t.timer.arg = &t;
    ASSERT_EQ(register_lpt_timer(&ctx_, &t.timer), 0);
  }
  // The connection thread's refresh, then the timer poller.
  void ScanAt(uint64_t us) {
    g_timer_test_us.store(us);
    update_clock(&ctx_);
    EXPECT_EQ(qx_poller_run_timer(&ctx_, &worker_, 0, ctx_.clock, 64), 0);
  }

  qx_ctx ctx_;
  qx_worker worker_;
  Fired fired_;
};

TEST_F(LptTimerTest, BadTimersAreRefusedAndStayUnlinked) {
  test::NetLogLines lines;
  struct Case {
    uint16_t timeout_ms;
    uint8_t type;
    bool callback;
    int result;
    const char* message;
  };
  const Case cases[] = {
      {4, LPT_TIMER_ONESHOT, true, kQxErrTimer, "Not support timer timeout 4ms less than 5ms.\n"},
      {10, 2, true, kQxErrTimer, "timer type 2 not supported.\n"},
      {10, LPT_TIMER_PERIODIC, false, kQxErrTimer, "There is no timer function.\n"},
      {5, LPT_TIMER_ONESHOT, true, 0, nullptr},
  };
  for (const Case& c : cases) {
    NamedTimer t;
    t.timer.timeout_ms = c.timeout_ms;
    t.timer.type = c.type;
    t.timer.callback = c.callback ? &RecordFiring : nullptr;
    EXPECT_EQ(register_lpt_timer(&ctx_, &t.timer), c.result);
    if (c.message != nullptr) {
      EXPECT_EQ(lines.Count(c.message, kQxLogError), 1) << c.message;
      // A refused timer leaves the list empty, and the accepted case unlinks its own, so the next
      // case starts from zero.
      EXPECT_EQ(ctx_.clock->timer_num, 0u);
      EXPECT_EQ(ctx_.clock->head, nullptr);
    } else {
      EXPECT_EQ(ctx_.clock->timer_num, 1u);
      // 5 ms is the smallest time-out the clock takes, and the test time has not moved, so the
      // expiry is exact.
      EXPECT_EQ(t.timer.expiry.load(), 1000000u + 5000u);
      unregister_lpt_timer(&ctx_, &t.timer);
    }
  }
  qx_ctx no_clock;
  NamedTimer t;
  t.timer.timeout_ms = 10;
  t.timer.callback = &RecordFiring;
  EXPECT_EQ(register_lpt_timer(&no_clock, &t.timer), kQxErrNotInit);
}

TEST_F(LptTimerTest, DueTimersFireByExpiryThenArmingOrder) {
  NamedTimer a, b, c, d, late;
  Arm(a, 'a', 10);
  Arm(b, 'b', 10);
  Arm(late, 'z', 50);
  Arm(c, 'c', 10);
  // Armed last but due first: d expires at 1005000, ahead of a, b and c at 1010000, while late at
  // 1050000 stays out of the scan.
  Arm(d, 'd', 5);
  ScanAt(1000000 + 10000);
  EXPECT_EQ(fired_.trace, "dabc");
  // One-shot timers are unlinked after firing; disarming them changes
  // nothing.
  EXPECT_EQ(ctx_.clock->timer_num, 1u);
  unregister_lpt_timer(&ctx_, &a.timer);
  EXPECT_EQ(ctx_.clock->timer_num, 1u);
  EXPECT_EQ(ctx_.clock->head, &late.timer);
  // late has become the head, so unlinking the timers before it must have cleared its back link.
  EXPECT_EQ(late.timer.prev, nullptr);
}

TEST_F(LptTimerTest, FailingPeriodicTimerFiresOncePerScanAndStaysArmed) {
  test::NetLogLines lines;
  NamedTimer p;
  p.fail = -3;
  Arm(p, 'p', 10, LPT_TIMER_PERIODIC);
  // Far behind: one firing, no catching up.
  ScanAt(1000000 + 100000);
  EXPECT_EQ(fired_.trace, "p");
  EXPECT_EQ(lines.Count("process failed, errno -3.\n", kQxLogError), 1);
  EXPECT_EQ(ctx_.clock->timer_num, 1u);
  // Counted from the scan at 1100000, not from the missed expiry at 1010000.
  EXPECT_EQ(p.timer.expiry.load(), 1000000u + 100000u + 10000u);
  // The next expiry is 1110000, so this scan at 1105000 finds nothing due.
  ScanAt(1000000 + 105000);
  EXPECT_EQ(fired_.trace, "p");
  ScanAt(1000000 + 110000);
  EXPECT_EQ(fired_.trace, "pp");
  unregister_lpt_timer(&ctx_, &p.timer);
  EXPECT_EQ(ctx_.clock->timer_num, 0u);
}

TEST_F(LptTimerTest, UnchangedClockSkipsTheScanUntilATimerIsForced) {
  NamedTimer first, forced;
  Arm(first, 'f', 20);
  Arm(forced, 'x', 50);
  ScanAt(1000000 + 30000);
  // The other timer expires at 1050000, after this scan at 1030000.
  EXPECT_EQ(fired_.trace, "f");
  // Due now, but the clock has not moved since the last scan: no scan.
  forced.timer.expiry.store(ctx_.clock->now.load());
  EXPECT_EQ(qx_poller_run_timer(&ctx_, &worker_, 0, ctx_.clock, 64), 0);
  EXPECT_EQ(fired_.trace, "f");
  // Forced while the clock stands still: the next scan runs anyway.
  lpt_timer_force_expired(&ctx_, &forced.timer);
  EXPECT_EQ(qx_poller_run_timer(&ctx_, &worker_, 0, ctx_.clock, 64), 0);
  EXPECT_EQ(fired_.trace, "fx");
  EXPECT_EQ(ctx_.clock->timer_num, 0u);
}

TEST_F(LptTimerTest, ForcedTimerWaitsForTheTimersAheadOfIt) {
  NamedTimer ahead, forced;
  Arm(ahead, 'a', 40);
  Arm(forced, 'x', 60);
  ScanAt(1000000 + 10000);
  lpt_timer_force_expired(&ctx_, &forced.timer);
  // Forcing sets x to 1010000 but leaves it behind a, which is due at 1040000, and a scan stops at
  // the first timer that is not due.
  EXPECT_EQ(qx_poller_run_timer(&ctx_, &worker_, 0, ctx_.clock, 64), 0);
  EXPECT_EQ(fired_.trace, "");
  ScanAt(1000000 + 40000);
  // At 1040000 a is due, and x right behind it is reached in the same scan.
  EXPECT_EQ(fired_.trace, "ax");
}

}  // namespace
}  // namespace zelbo::tolm::network::transport
