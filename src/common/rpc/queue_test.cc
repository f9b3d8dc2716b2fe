// The process queue's threads, run here on a completion queue of their own.
#include "common/rpc/queue.h"

#include <grpc/support/time.h>
#include <grpcpp/alarm.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "common/rpc/runtime.h"
#include "common/rpc/tsan_handoff.h"
#include "common/testing/wait_until.h"

namespace zelbo::tolm::common::rpc::internal {
namespace {

using ::zelbo::tolm::common::test::WaitUntil;

// An event queued at once on `cq`.
struct Event final : CqTag {
  explicit Event(std::function<void()> f) : fn(std::move(f)) {}
  void Post(grpc::CompletionQueue* cq) {
    HandOffToGrpc(this);
    InsideGrpc grpc_code;
    alarm.Set(cq, gpr_inf_past(GPR_CLOCK_MONOTONIC), this);
  }
  void Proceed(bool) override { fn(); }
  std::function<void()> fn;
  grpc::Alarm alarm;
};

// An Event that deletes itself once run.
struct OneShot final : CqTag {
  explicit OneShot(std::function<void()> f) : event(std::move(f)) {}
  void Proceed(bool ok) override {
    event.Proceed(ok);
    delete this;
  }
  Event event;
};

struct Counted final : Deferred {
  explicit Counted(std::atomic<int>* n) : runs(n) {}
  void RunDeferred() override { runs->fetch_add(1); }
  std::atomic<int>* runs;
};

// With two pollers both blocked in handlers, the watchdog hands their turns
// to the waiting threads: later events still run, and so does what is
// deferred meanwhile (the blocked pollers no longer count as about to look
// for it).
TEST(QueueThreadsTest, BlockedPollersHoldUpNeitherEventsNorDeferredWork) {
  grpc::CompletionQueue cq;
  QueueThreads threads(&cq, 4, 2);
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::atomic<int> blocked{0};
  std::atomic<int> ran{0};
  std::atomic<int> deferred_runs{0};
  std::vector<std::unique_ptr<Event>> events;
  for (int i = 0; i < 2; ++i) {
    events.push_back(std::make_unique<Event>([&] {
      blocked.fetch_add(1);
      gate.wait();
    }));
    events.back()->Post(&cq);
  }
  ASSERT_TRUE(WaitUntil([&] { return blocked.load() == 2; }));
  events.push_back(std::make_unique<Event>([&] { ran.fetch_add(1); }));
  events.back()->Post(&cq);
  ASSERT_TRUE(WaitUntil([&] { return ran.load() == 1; }));
  // Deferred once the threads that took the turns wait in the queue again
  // (given time to get back there).
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<std::unique_ptr<Counted>> items;
  for (int i = 0; i < 50; ++i) {
    items.push_back(std::make_unique<Counted>(&deferred_runs));
    threads.Defer(items.back().get());
  }
  EXPECT_TRUE(WaitUntil([&] { return deferred_runs.load() == 50; })) << deferred_runs.load();
  EXPECT_EQ(2, blocked.load());
  open.set_value();
  cq.Shutdown();
  threads.Join();
}

// The number of polling turns follows the setting on a running queue: a
// raise lets waiting threads poll at once; after a cut the extra holders
// give their turns back as their next events end, and every event still
// runs.
TEST(QueueThreadsTest, PollingTurnsFollowTheSetting) {
  grpc::CompletionQueue cq;
  QueueThreads threads(&cq, 4, 1);
  ASSERT_TRUE(WaitUntil([&] { return threads.holders() == 1; }));
  threads.SetPollers(3);
  EXPECT_TRUE(WaitUntil([&] { return threads.holders() == 3; })) << threads.holders();
  threads.SetPollers(99);  // at most one turn per thread
  EXPECT_TRUE(WaitUntil([&] { return threads.holders() == 4; })) << threads.holders();
  threads.SetPollers(1);
  EXPECT_EQ(4, threads.holders());  // no holder had an event since
  std::atomic<int> ran{0};
  std::vector<std::unique_ptr<Event>> events;
  // Events until three holders got one each (which one gets an event is the
  // transport's choice).
  EXPECT_TRUE(WaitUntil([&] {
    if (threads.holders() == 1) return true;
    events.push_back(std::make_unique<Event>([&] { ran.fetch_add(1); }));
    events.back()->Post(&cq);
    return false;
  })) << threads.holders();
  EXPECT_TRUE(WaitUntil([&] { return ran.load() == static_cast<int>(events.size()); }));
  // The one turn left serves the events that follow.
  for (int i = 0; i < 20; ++i) {
    events.push_back(std::make_unique<Event>([&] { ran.fetch_add(1); }));
    events.back()->Post(&cq);
  }
  EXPECT_TRUE(WaitUntil([&] { return ran.load() == static_cast<int>(events.size()); }));
  EXPECT_EQ(1, threads.holders());
  cq.Shutdown();
  threads.Join();
}

// Following the load, an idle queue is polled by one thread; while the
// holders keep finding events waiting, more turns open, up to the setting;
// once the events stop, the turns beyond the first are given back. Every
// event runs, and with the following off all turns are held again.
TEST(QueueThreadsTest, TurnsBeyondTheFirstFollowTheLoad) {
  grpc::CompletionQueue cq;
  QueueThreads threads(&cq, 4, 3, /*follow_load=*/true);
  ASSERT_TRUE(WaitUntil([&] { return threads.holders() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(1, threads.holders());  // idle: no second turn

  // Each event takes 50 us and keeps eight events waiting while the load
  // is on.
  constexpr int kBacklog = 8;
  std::atomic<bool> load{true};
  std::atomic<int> posted{0};
  std::atomic<int> ran{0};
  std::atomic<int> outstanding{0};
  std::function<void()> post;
  auto work = [&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
    while (std::chrono::steady_clock::now() < until) {
    }
    ran.fetch_add(1);
    outstanding.fetch_sub(1);
    while (load.load() && outstanding.load() < kBacklog) post();
  };
  post = [&] {
    outstanding.fetch_add(1);
    posted.fetch_add(1);
    auto* e = new OneShot(work);
    HandOffToGrpc(e);
    InsideGrpc grpc_code;
    e->event.alarm.Set(&cq, gpr_inf_past(GPR_CLOCK_MONOTONIC), e);
  };
  for (int i = 0; i < kBacklog; ++i) post();
  EXPECT_TRUE(WaitUntil([&] { return threads.holders() == 3; })) << threads.holders();
  load.store(false);
  EXPECT_TRUE(WaitUntil([&] { return outstanding.load() == 0; })) << outstanding.load();
  EXPECT_EQ(posted.load(), ran.load());
  EXPECT_TRUE(WaitUntil([&] { return threads.holders() == 1; })) << threads.holders();

  threads.SetFollowLoad(false);
  EXPECT_TRUE(WaitUntil([&] { return threads.holders() == 3; })) << threads.holders();
  cq.Shutdown();
  threads.Join();
}

// A reply queued while it is due, once the only poller came back from its
// event to an empty queue: with the look off the poller waits at once and
// the reply raises a queue event to wake it; with the look on (long enough
// that only the reply ends it) the looking poller runs the reply itself,
// no event raised, and then waits.
TEST(QueueThreadsTest, AReplyQueuedWhilePollerLooksForItNeedsNoWakeUp) {
  struct Case {
    const char* what;
    int64_t spin_us;
    uint64_t wakes;
  };
  const Case cases[] = {
      {"look off", 0, 1},
      {"look on", 60 * 1000 * 1000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    grpc::CompletionQueue cq;
    QueueThreads threads(&cq, 2, 1);
    threads.SetReplySpinUs(c.spin_us);
    std::atomic<int> ran{0};
    std::atomic<int> replies{0};
    ASSERT_TRUE(WaitUntil([&] { return threads.waiting() == 1; }));
    threads.ReplyDue();
    Event event([&] { ran.fetch_add(1); });
    const uint64_t wakes_before = Stats().server_reply_wakes.load();
    const uint64_t spins_before = Stats().server_reply_spins.load();
    event.Post(&cq);
    ASSERT_TRUE(WaitUntil([&] { return ran.load() == 1; }));
    if (c.spin_us == 0) {
      ASSERT_TRUE(WaitUntil([&] { return threads.waiting() == 1; }));
    } else {
      // Looking, the poller does not wait.
      EXPECT_EQ(0, threads.waiting());
    }
    Counted reply(&replies);
    threads.Defer(&reply);
    threads.ReplyCame();
    EXPECT_TRUE(WaitUntil([&] { return replies.load() == 1; }));
    // With nothing due the look ends long before its limit.
    EXPECT_TRUE(WaitUntil([&] { return threads.waiting() == 1; }));
    EXPECT_EQ(c.wakes, Stats().server_reply_wakes.load() - wakes_before);
    EXPECT_EQ(c.spin_us > 0 ? 1u : 0u, Stats().server_reply_spins.load() - spins_before);
    cq.Shutdown();
    threads.Join();
  }
}

// A reply that stays due (its handler never answers, or answers slowly):
// each of the first kSpinMisses quiet spells is looked through in full and
// sees nothing come, then the poller looks only every kSpinRetryEvery-th
// time; with nothing due it never looks.
TEST(QueueThreadsTest, LooksThatSeeNoReplyComeStopButForARetryNowAndThen) {
  grpc::CompletionQueue cq;
  QueueThreads threads(&cq, 2, 1);
  threads.SetReplySpinUs(200);
  ASSERT_TRUE(WaitUntil([&] { return threads.waiting() == 1; }));
  std::atomic<int> ran{0};
  Event event([&] { ran.fetch_add(1); });
  // One event at a time, each once the poller waits again after the last:
  // every event is followed by a quiet spell.
  auto quiet_spells = [&](int n) {
    for (int i = 0; i < n; ++i) {
      const int want = ran.load() + 1;
      event.Post(&cq);
      ASSERT_TRUE(WaitUntil([&] { return ran.load() == want && threads.waiting() == 1; })) << i;
    }
  };
  threads.ReplyDue();
  const uint64_t spins_before = Stats().server_reply_spins.load();
  // The misses, the spells skipped up to the retry, the retry, two more.
  const int spells = QueueThreads::kSpinMisses + static_cast<int>(QueueThreads::kSpinRetryEvery) + 2;
  ASSERT_NO_FATAL_FAILURE(quiet_spells(spells));
  EXPECT_EQ(static_cast<uint64_t>(QueueThreads::kSpinMisses + 1), Stats().server_reply_spins.load() - spins_before);
  threads.ReplyCame();
  const uint64_t spins_due = Stats().server_reply_spins.load();
  ASSERT_NO_FATAL_FAILURE(quiet_spells(QueueThreads::kSpinRetryEvery + 1));
  EXPECT_EQ(spins_due, Stats().server_reply_spins.load());
  cq.Shutdown();
  threads.Join();
}

}  // namespace
}  // namespace zelbo::tolm::common::rpc::internal
