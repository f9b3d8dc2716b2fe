#include "common/log_limit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/log_capture.h"

namespace zelbo::tolm::common {
namespace {

constexpr std::string_view kFile = "src/kv/some_file.cc";

TEST(LogLimitTest, MakeLimitStr) {
  struct Case {
    long interval;
    unsigned long max;
    unsigned long count;
    const char* want;
  } cases[] = {
      {0, 20, 3, ""},
      {-1, 20, 3, ""},
      {60, 20, 3, "[20/60:3]"},
      {1, 1, 1, "[1/1:1]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MakeLimitStr(c.interval, c.max, c.count), c.want) << c.interval << " " << c.max << " " << c.count;
  }
}

// One attempt of a sequence: at `at` seconds, expect suppression or a count.
struct Attempt {
  long at;
  bool suppressed;
  unsigned long count;  // when not suppressed
};

void RunSequence(long interval, unsigned long max, const std::vector<Attempt>& attempts) {
  LogLimitRecorder recorder;
  const long base = 1000;
  for (size_t i = 0; i < attempts.size(); ++i) {
    const Attempt& a = attempts[i];
    unsigned long count = 12345;
    bool limited = recorder.ShouldLimitAt(kFile, 10, interval, max, &count, base + a.at);
    EXPECT_EQ(limited, a.suppressed) << "attempt " << i << " at +" << a.at;
    if (a.suppressed) {
      EXPECT_EQ(count, 12345u) << "attempt " << i;
    } else {
      EXPECT_EQ(count, a.count) << "attempt " << i;
    }
  }
}

TEST(LogLimitTest, SuppressesRepeatsAndCountsThemInTheNextInterval) {
  // (60, 1): one record, five suppressed, then the next interval shows 7.
  RunSequence(60, 1,
              {{0, false, 1}, {1, true, 0}, {2, true, 0}, {10, true, 0}, {30, true, 0}, {59, true, 0}, {60, false, 7}});
  // (1, 1): an attempt exactly one second later starts a new interval.
  RunSequence(1, 1, {{0, false, 1}, {0, true, 0}, {1, false, 3}, {1, true, 0}, {5, false, 3}});
  // (60, 3): the first three of an interval pass with their counts.
  RunSequence(60, 3, {{0, false, 1}, {1, false, 2}, {2, false, 3}, {3, true, 0}, {70, false, 5}});
  // Maximum 0: the first attempt of each interval still logs.
  RunSequence(10, 0, {{0, false, 1}, {1, true, 0}, {2, true, 0}, {10, false, 4}, {11, true, 0}});
}

TEST(LogLimitTest, ZeroOrNegativeIntervalNeverLimits) {
  LogLimitRecorder recorder;
  for (long interval : {0L, -1L}) {
    for (int i = 0; i < 3; ++i) {
      unsigned long count = 77;
      EXPECT_FALSE(recorder.ShouldLimitAt(kFile, 10, interval, 0, &count, 1000));
      EXPECT_EQ(count, 77u);
      EXPECT_FALSE(LogShouldLimit(kFile, 10, interval, 0, &count));
      EXPECT_EQ(count, 77u);
    }
  }
}

TEST(LogLimitTest, EntriesAreKeyedByPathAndLine) {
  LogLimitRecorder recorder;
  unsigned long count = 0;
  EXPECT_FALSE(recorder.ShouldLimitAt("a/x.cc", 1, 60, 1, &count, 100));
  EXPECT_TRUE(recorder.ShouldLimitAt("a/x.cc", 1, 60, 1, &count, 100));
  // Same base name in another directory, and another line: own entries.
  EXPECT_FALSE(recorder.ShouldLimitAt("b/x.cc", 1, 60, 1, &count, 100));
  EXPECT_FALSE(recorder.ShouldLimitAt("a/x.cc", 2, 60, 1, &count, 100));
  // Keys compare by content, not by address.
  std::string copy = "a/x.cc";
  EXPECT_TRUE(recorder.ShouldLimitAt(copy, 1, 60, 1, &count, 100));
}

// One statement's lines are counted over the process: a second thread finds
// the interval the first one used up, and eight threads attempting a
// statement at once write its limit between them, once.
TEST(LogLimitTest, ThreadsShareOneCountPerStatement) {
  ResetLogLimiters();  // an earlier run of this case started the intervals
  unsigned long first = 0;
  bool later_limited = false;
  std::thread a([&] { EXPECT_FALSE(LogShouldLimit(kFile, 4242, 600, 1, &first)); });
  a.join();
  std::thread b([&] {
    unsigned long count = 0;
    later_limited = LogShouldLimit(kFile, 4242, 600, 1, &count);
  });
  b.join();
  EXPECT_EQ(first, 1u);
  EXPECT_TRUE(later_limited);

  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        unsigned long count = 0;
        if (!LogShouldLimit(kFile, 4343, 600, 10, &count)) {
          passed.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(passed.load(), 10);
}

// A reset made on one thread reaches a thread that outlives it (a pool
// thread of the process) and had used its limit up, and nothing else.
TEST(LogLimitTest, ResetReachesEveryThreadsLimiter) {
  std::mutex mu;
  std::condition_variable cv;
  int step = 0;  // 1: the worker used its limit; 2: reset; 3: worker done
  bool limited_before = false, limited_after = false, limited_again = false;
  std::thread worker([&] {
    unsigned long count = 0;
    EXPECT_FALSE(LogShouldLimit(kFile, 5150, 600, 1, &count));
    limited_before = LogShouldLimit(kFile, 5150, 600, 1, &count);
    std::unique_lock<std::mutex> lock(mu);
    step = 1;
    cv.notify_all();
    cv.wait(lock, [&] { return step == 2; });
    limited_after = LogShouldLimit(kFile, 5150, 600, 1, &count);
    limited_again = LogShouldLimit(kFile, 5150, 600, 1, &count);
    step = 3;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return step == 1; });
    ResetLogLimiters();
    step = 2;
    cv.notify_all();
    cv.wait(lock, [&] { return step == 3; });
  }
  worker.join();
  EXPECT_TRUE(limited_before);
  EXPECT_FALSE(limited_after);
  EXPECT_TRUE(limited_again);
}

TEST(LogLimitTest, ProcessWideLimiterWindow) {
  // (10, 1): an attempt exactly 10 s after the start is still suppressed.
  FileLineFrequency freq;
  const int64_t base = 5000;
  EXPECT_TRUE(freq.Check(kFile, 7, 10, 1, base));
  for (int s = 1; s <= 10; ++s) {
    EXPECT_FALSE(freq.Check(kFile, 7, 10, 1, base + s)) << "+" << s;
  }
  EXPECT_TRUE(freq.Check(kFile, 7, 10, 1, base + 11));
  EXPECT_FALSE(freq.Check(kFile, 7, 10, 1, base + 12));
  // Another line is its own key; max 3 lets three through.
  EXPECT_TRUE(freq.Check(kFile, 8, 30, 3, base));
  EXPECT_TRUE(freq.Check(kFile, 8, 30, 3, base + 1));
  EXPECT_TRUE(freq.Check(kFile, 8, 30, 3, base + 2));
  EXPECT_FALSE(freq.Check(kFile, 8, 30, 3, base + 3));
}

TEST(LogLimitTest, ProcessWideLimiterBoundsAllThreadsTogether) {
  FileLineFrequency freq;
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        if (freq.Check(kFile, 99, 60, 5, 100)) {
          passed.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(passed.load(), 5);
}

TEST(LogLimitTest, WithFileLineFrequencyOnTheProcessClock) {
  ResetLogLimiters();  // an earlier run of this case started the interval
  int passed = 0;
  for (int i = 0; i < 5; ++i) {
    if (WithFileLineFrequency(kFile, 31337, 600, 1)) {
      ++passed;
    }
  }
  EXPECT_EQ(passed, 1);
}

// One statement, two peers, (10 s, 2 lines): a peer's lines are its own, a
// busy peer never keeps another's first failure out, and the first line of
// a later interval tells how many were left out since the last one written.
TEST(LogLimitTest, PeerLimiterCountsWhatItLeavesOutPerPeer) {
  struct Step {
    long at;
    uint64_t peer;
    bool pass;
    uint64_t left_out;
    long span;
  } steps[] = {
      {0, 1, true, 0, 0},   {0, 1, true, 0, 0},   {1, 1, false, 0, 0},  {5, 1, false, 0, 0},  {5, 2, true, 0, 0},
      {9, 1, false, 0, 0},  {10, 1, true, 3, 10}, {10, 1, true, 0, 0},  {11, 1, false, 0, 0}, {12, 2, true, 0, 0},
      {40, 1, true, 1, 30}, {41, 1, true, 0, 0},  {41, 1, false, 0, 0}, {60, 1, true, 1, 19}, {60, 2, true, 0, 0},
  };
  PeerLogLimiter limiter;
  const long base = 1000;
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    uint64_t left_out = 99;
    long span = 99;
    EXPECT_EQ(limiter.PassAt(kFile, 10, s.peer, 10, 2, base + s.at, &left_out, &span), s.pass) << "step " << i;
    EXPECT_EQ(left_out, s.left_out) << "step " << i;
    EXPECT_EQ(span, s.span) << "step " << i;
  }
  // Another line of the same file is its own statement.
  uint64_t left_out = 0;
  long span = 0;
  EXPECT_TRUE(limiter.PassAt(kFile, 11, 1, 10, 2, base + 60, &left_out, &span));
}

// Peers are keyed by what names them, a connection handle that a reconnect
// renews: peers that came and went make room, and a flood of new ones
// within one interval shares a single count per statement.
TEST(LogLimitTest, PeerLimiterHoldsABoundedNumberOfPeers) {
  PeerLogLimiter limiter;
  constexpr uint64_t kPeers = 3 * PeerLogLimiter::kMaxEntries;
  uint64_t left_out = 0;
  long span = 0;
  for (uint64_t p = 1; p <= kPeers; ++p) {  // a new peer every 10 ms
    ASSERT_TRUE(limiter.PassAt(kFile, 10, p, 10, 2, 1000 + static_cast<long>(p / 100), &left_out, &span));
  }
  EXPECT_LE(limiter.Entries(), PeerLogLimiter::kMaxEntries);
  int passed = 0;
  for (uint64_t p = kPeers + 1; p <= 2 * kPeers; ++p) {  // all at once
    passed += limiter.PassAt(kFile, 10, p, 10, 2, 5000, &left_out, &span) ? 1 : 0;
  }
  EXPECT_LE(limiter.Entries(), PeerLogLimiter::kMaxEntries + 1);
  EXPECT_LE(passed, static_cast<int>(PeerLogLimiter::kMaxEntries) + 2);
  // A peer already known keeps its own count.
  EXPECT_TRUE(limiter.PassAt(kFile, 10, kPeers + 1, 10, 2, 5000, &left_out, &span));
  EXPECT_FALSE(limiter.PassAt(kFile, 10, kPeers + 1, 10, 2, 5000, &left_out, &span));
}

// Through the statement: many threads failing against two peers write the
// limit of each peer once, the first line whole; a line written after some
// were left out ends with their count.
TEST(LogLimitTest, PeerLimitedStatementWritesItsLimitPerPeerAndTheCount) {
  test::ScopedCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) {
        TLOG_PEER_LIMIT(common_logger, warning, static_cast<uint64_t>(i % 2 + 1), 600, 3, "peer {} failed", i % 2 + 1);
      }
    });
  }
  for (auto& t : threads) t.join();
  logger::WriteLeftOut(&common_logger::get, logger::level::warning, __FILE__, __LINE__, __func__, 7, 10,
                       "peer {} failed", 3);
  int per_peer[4] = {0, 0, 0, 0};
  std::string summary;
  for (const auto& r : capture.Records()) {
    for (int p = 1; p <= 3; ++p) {
      if (r.message.find("peer " + std::to_string(p) + " failed") == std::string::npos) continue;
      ++per_peer[p];
      if (p == 3) summary = r.message;
      if (p != 3) EXPECT_EQ(r.message.find("more like this"), std::string::npos) << r.message;
    }
  }
  EXPECT_EQ(per_peer[1], 3);
  EXPECT_EQ(per_peer[2], 3);
  EXPECT_NE(summary.find("peer 3 failed (7 more like this in the last 10 s)"), std::string::npos) << summary;
}

}  // namespace
}  // namespace zelbo::tolm::common
