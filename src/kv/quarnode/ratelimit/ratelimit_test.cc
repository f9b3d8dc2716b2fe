/*
 * Checks the write rate limit at three levels: the token bucket itself, the process-wide holder
 * that replaces its bucket when the limit really changes, and the workers of a running scheduler,
 * which are limited while other threads are not. The bucket tests are exact because time stands
 * still unless FakeClock::ns is moved. The later tests don't run on that clock, so the amounts
 * they ask for are chosen to have one answer however much time passes.
 */
#include "kv/quarnode/ratelimit/ratelimit.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "common/log_limit.h"
#include "kv/quarnode/scheduler/io_worker.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/testing/log_capture.h"

namespace zelbo::tolm::kv::qn::ratelimit {
namespace {

// A steady clock that moves only when the test moves it.
struct FakeClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<FakeClock>;
  [[maybe_unused]] static constexpr bool is_steady = true;
  // Starts at 1000 s, so the cursor of a full bucket, one window of about a second earlier, is
  // still positive. Atomic because the concurrent test reads it from four threads.
  static inline std::atomic<int64_t> ns{1'000'000'000'000};
  static time_point now() { return time_point(duration(ns.load())); }
};

using Bucket = common::ratelimit::AtomicTokenBucket<FakeClock>;

class TokenBucketTest : public ::testing::Test {
 protected:
  // The count is static and keeps what an earlier test added to it.
  void SetUp() override { FakeClock::ns = 1'000'000'000'000; }
  static std::unique_ptr<Bucket> ForMib(int64_t mib) { return std::make_unique<Bucket>(BlocksPerSecond(mib)); }
};

// For 3 MiB/s: 3 * 256 = 768 blocks of 4096 bytes, an interval of 1000000000 / 768 = 1302083 ns
// rounded down, and a window of 768 * 1302083 = 999999744 ns.
TEST_F(TokenBucketTest, NumbersOfALimit) {
  struct Case {
    int64_t mib;
    int64_t rate;
    int64_t interval;
    int64_t window;
  };
  // 3 MiB/s: the window falls short of a second by the division's remainder.
  const Case cases[] = {
      {1, 256, 3906250, 1000000000},
      {3, 768, 1302083, 999999744},
      {10, 2560, 390625, 1000000000},
  };
  for (const Case& c : cases) {
    auto b = ForMib(c.mib);
    EXPECT_EQ(b->rate(), c.rate) << c.mib;
    EXPECT_EQ(b->capacity(), c.rate) << c.mib;
    EXPECT_EQ(b->interval(), c.interval) << c.mib;
    EXPECT_EQ(b->window(), c.window) << c.mib;
    EXPECT_EQ(b->cursor(), FakeClock::ns - c.window) << c.mib;  // starts full
  }
}

TEST_F(TokenBucketTest, AFreshBucketAdmitsExactlyItsRate) {
  for (int64_t mib : {1, 3}) {
    SCOPED_TRACE(mib);
    auto whole = ForMib(mib);
    const int64_t rate = whole->rate();
    EXPECT_TRUE(whole->TryAcquire(static_cast<uint64_t>(rate)));
    EXPECT_FALSE(whole->TryAcquire(1));

    auto singles = ForMib(mib);
    for (int64_t i = 0; i < rate; ++i) ASSERT_TRUE(singles->TryAcquire(1)) << i;
    EXPECT_FALSE(singles->TryAcquire(1));

    // One second's worth at most, however long it stood idle.
    auto idle = ForMib(mib);
    FakeClock::ns += 3600'000'000'000;
    // The oversized request goes first: if its refusal took anything, the full rate asked for next
    // would fail.
    EXPECT_FALSE(idle->TryAcquire(static_cast<uint64_t>(rate + 1)));
    EXPECT_TRUE(idle->TryAcquire(static_cast<uint64_t>(rate)));
  }
}

TEST_F(TokenBucketTest, TokensComeBackOnePerInterval) {
  auto b = ForMib(1);
  ASSERT_TRUE(b->TryAcquire(256));
  // One nanosecond short of three intervals, 11718749 ns at 3906250 each, gives back two tokens.
  // The missing nanosecond then completes the third, so taking two must not throw away the part
  // already waited.
  FakeClock::ns += 3 * b->interval() - 1;
  EXPECT_TRUE(b->TryAcquire(2));
  EXPECT_FALSE(b->TryAcquire(1));
  FakeClock::ns += 1;
  EXPECT_TRUE(b->TryAcquire(1));
  EXPECT_FALSE(b->TryAcquire(1));
}

// At 3906250 ns a block, a 64-bit product for 2^63 + 1 blocks would wrap to the cost of a single
// block, and the one for UINT64_MAX to minus one interval. Either would look affordable with 10
// blocks left.
TEST_F(TokenBucketTest, RefusalsLeaveTheBucketAlone) {
  struct Case {
    const char* what;
    uint64_t blocks;
  };
  // Counts whose cost in nanoseconds would wrap around 64 bits must not
  // come out small or negative and pass.
  const Case cases[] = {
      {"more than what is left", 20},        {"more than the capacity", 257}, {"2^62", uint64_t{1} << 62},
      {"2^63 + 1", (uint64_t{1} << 63) + 1}, {"largest", UINT64_MAX},
  };
  for (const Case& c : cases) {
    auto b = ForMib(1);
    // Leaves 256 - 246 = 10 blocks, so 20 is refused although it is under the capacity.
    ASSERT_TRUE(b->TryAcquire(246));
    const int64_t cursor = b->cursor();
    EXPECT_FALSE(b->TryAcquire(c.blocks)) << c.what;
    EXPECT_EQ(b->cursor(), cursor) << c.what;
    EXPECT_TRUE(b->TryAcquire(10)) << c.what;  // what is left still passes
    EXPECT_TRUE(b->TryAcquire(0)) << c.what;   // nothing always passes
    EXPECT_FALSE(b->TryAcquire(1)) << c.what;
  }
}

TEST_F(TokenBucketTest, ConcurrentTakersShareExactlyTheCapacity) {
  auto b = ForMib(4);  // 1024 blocks; the clock stands still
  std::atomic<int64_t> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        if (b->TryAcquire(3)) taken.fetch_add(3);
      }
    });
  }
  for (auto& t : threads) t.join();
  // The threads ask for 12000 blocks in all, far more than there are. 341 takes of 3 make 1023,
  // and the one block left is too few for another, so the total is the same for every
  // interleaving.
  EXPECT_EQ(taken.load(), 1023);
  EXPECT_TRUE(b->TryAcquire(1));
  EXPECT_FALSE(b->TryAcquire(1));
}

TEST(BlocksPerSecond, LimitsBelowOneAndAbsurdOnes) {
  EXPECT_EQ(BlocksPerSecond(0), 0);
  EXPECT_EQ(BlocksPerSecond(-7), 0);
  EXPECT_EQ(BlocksPerSecond(1), 256);
  // Bytes per second saturate instead of wrapping to a negative rate.
  const int64_t largest = BlocksPerSecond(INT64_MAX);
  EXPECT_GT(largest, 0);
  // The clamp falls on whole MiB: 2^43 - 1 of them times 256 is 2^51 - 256 blocks. One MiB more
  // would be 2^63 bytes, just past INT64_MAX, and gives the same rate.
  EXPECT_EQ(largest, (INT64_MAX / 1048576) * 256);
  EXPECT_EQ(BlocksPerSecond(INT64_MAX / 1048576 + 1), largest);
}

// SetLimit returns the new epoch when the limit changed and 0 when it did not.
TEST(GlobalRateLimit, OnlyEffectiveChangesReplaceTheBucket) {
  GlobalRateLimit limit;
  EXPECT_EQ(limit.SetLimit(0), 0);  // no limit already
  EXPECT_EQ(limit.bucket(), nullptr);

  EXPECT_EQ(limit.SetLimit(5), 1);
  // This reference keeps the old bucket alive, so its address cannot be reused and the pointer
  // comparisons below are reliable.
  std::shared_ptr<WriteBucket> bucket = limit.bucket();
  ASSERT_NE(bucket, nullptr);
  EXPECT_EQ(limit.rate(), 1280);
  ASSERT_TRUE(bucket->TryAcquire(1000));
  const int64_t cursor = bucket->cursor();

  // The same limit keeps the bucket with what was taken from it.
  EXPECT_EQ(limit.SetLimit(5), 0);
  EXPECT_EQ(limit.bucket(), bucket);
  EXPECT_EQ(bucket->cursor(), cursor);
  EXPECT_EQ(limit.epoch(), 1);

  // A new limit starts full.
  EXPECT_EQ(limit.SetLimit(6), 2);
  ASSERT_NE(limit.bucket(), bucket);
  EXPECT_TRUE(limit.bucket()->TryAcquire(1536));

  // A negative limit and 0 both mean none: -1 removes the bucket and counts as a change, the 0
  // after it does not.
  EXPECT_EQ(limit.SetLimit(-1), 3);
  EXPECT_EQ(limit.bucket(), nullptr);
  EXPECT_EQ(limit.rate(), 0);
  EXPECT_EQ(limit.SetLimit(0), 0);
  EXPECT_EQ(limit.epoch(), 3);
}

constexpr int kWorkers = 2;

// The process-wide limit over a started process-wide scheduler.
class WriteRateLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scheduler::Scheduler::SetHardwareConcurrencyForTest(16);
    scheduler::InitializeScheduler();
    sched_ = scheduler::GetScheduler();
    ASSERT_EQ(sched_->SetWorkerCount(kWorkers), kWorkers);
    ASSERT_EQ(sched_->Start().Code(), 0);
    // Lines logged by an earlier test could otherwise use up the allowance of the ones counted
    // here.
    common::ResetLogLimiters();
  }
  void TearDown() override {
    // The limit is process-wide and would outlive this test; it is removed while there is still a
    // scheduler to pass.
    SetServerWriteRateLimit(sched_, 0);
    scheduler::ShutdownScheduler();
    scheduler::Scheduler::SetHardwareConcurrencyForTest(0);
  }

  struct WorkerView {
    bool enabled;
    bool limited;
    int64_t rate;
  };
  // What each worker sees of `blocks` once every earlier post to it has run.
  std::vector<WorkerView> OnWorkers(uint64_t blocks) {
    std::vector<std::future<WorkerView>> answers;
    for (int i = 0; i < kWorkers; ++i) {
      auto p = std::make_shared<std::promise<WorkerView>>();
      answers.push_back(p->get_future());
      EXPECT_TRUE(sched_->Schedule(i, __FILE__, __LINE__, [p, blocks] {
        WorkerView v{IsWriteRateLimitEnabled(), false, -1};
        v.limited = IsWriteRateLimit(blocks, &v.rate);
        p->set_value(v);
      }));
    }
    std::vector<WorkerView> out;
    // Blocks until the worker has answered; the futures are in worker order, so out[i] is worker
    // i's view.
    for (auto& a : answers) out.push_back(a.get());
    return out;
  }

  scheduler::Scheduler* sched_ = nullptr;
};

TEST_F(WriteRateLimitTest, ChangesReachEveryWorkerAndNoOtherThread) {
  GlobalRateLimit& limit = GlobalRateLimit::Get();
  ASSERT_EQ(limit.bucket(), nullptr);
  // The epoch may already have moved in this process, so the checks below count from here.
  const int64_t epoch = limit.epoch();

  {
    test::LogCapture capture;
    SetServerWriteRateLimit(sched_, 0);
    for (const WorkerView& v : OnWorkers(1)) EXPECT_FALSE(v.enabled);
    const std::string log = capture.Take();
    EXPECT_EQ(test::CountOf(log, "repeated disable rate limit."), 1) << log;
    EXPECT_EQ(test::CountOf(log, "worker "), 0) << log;  // nothing posted
    EXPECT_EQ(limit.epoch(), epoch);
  }

  {
    test::LogCapture capture;
    SetServerWriteRateLimit(sched_, 10);
    // One block over the capacity of 2560 is refused at any time and takes nothing, so both
    // workers get the same answer.
    for (const WorkerView& v : OnWorkers(2561)) {
      EXPECT_TRUE(v.enabled);
      EXPECT_TRUE(v.limited);
      EXPECT_EQ(v.rate, 2560);  // blocks per second, not MiB
    }
    // Any other thread passes, whatever it asks for.
    int64_t rate = -1;
    EXPECT_FALSE(IsWriteRateLimitEnabled());
    EXPECT_FALSE(IsWriteRateLimit(1u << 20, &rate));
    EXPECT_EQ(rate, -1);
    const std::string log = capture.Take();
    // The text also occurs in each worker's own line: two of the three come from workers, one has
    // no worker prefix.
    EXPECT_EQ(test::CountOf(log, fmt::format("rate limit to 10 MiB. epoch={}", epoch + 1)), 3) << log;
    for (int i = 0; i < kWorkers; ++i) {
      EXPECT_EQ(test::CountOf(log, fmt::format("worker {} rate limit to 10 MiB. epoch={}", i, epoch + 1)), 1) << log;
    }
  }

  {
    std::shared_ptr<WriteBucket> bucket = limit.bucket();
    test::LogCapture capture;
    SetServerWriteRateLimit(sched_, 10);
    SetServerWriteRateLimit(sched_, 10);  // limited to one line per 10 s
    // The answers are ignored; the call waits for the workers, so that a line they logged would be
    // in the capture.
    OnWorkers(0);
    EXPECT_EQ(limit.bucket(), bucket);
    const std::string log = capture.Take();
    EXPECT_EQ(test::CountOf(log, "repeated set rate limit to 10 MiB."), 1) << log;
    EXPECT_EQ(test::CountOf(log, "worker "), 0) << log;
  }

  {
    test::LogCapture capture;
    SetServerWriteRateLimit(sched_, -3);
    for (const WorkerView& v : OnWorkers(UINT64_MAX)) {
      EXPECT_FALSE(v.enabled);
      EXPECT_FALSE(v.limited);
    }
    EXPECT_EQ(limit.bucket(), nullptr);
    const std::string log = capture.Take();
    // Two past the start: one change for setting 10 and one for removing it, none for the repeats.
    EXPECT_EQ(test::CountOf(log, fmt::format("rate limit disabled. epoch={}", epoch + 2)), 3) << log;
    EXPECT_EQ(test::CountOf(log, fmt::format("worker 1 rate limit disabled. epoch={}", epoch + 2)), 1) << log;
  }
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::ratelimit
