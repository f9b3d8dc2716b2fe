/*
 * Exercises both rings through their public functions, with made-up pointers in place of streams.
 * The parameterized tests first move the start of the ring forward, then fill it to its size,
 * provoke one refusal and drain it, so order, capacity and wrap-around are checked together.
 * Removal is compared with a vector that models the expected content, and a last test runs the
 * lock-free ring between two threads. The fixtures bring up the DPDK environment first, because
 * the queues are allocated from its memory.
 */
#include "network/ustk/tcp/tcp_stream_queue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "network/ustk/base/testing/log_capture.h"
#include "network/ustk/testing/eal.h"

namespace zelbo::tolm::network::ustk {
namespace {

// Distinct stream pointers; the queues never look behind them.
tcp_stream* S(uintptr_t i) { return reinterpret_cast<tcp_stream*>((i + 1) * 64); }

// One number serves for both fields: the queue refuses an entry once its count has reached its
// size, so a full queue of 3 reports 3 and 3.
std::string Overflow(int n) {
  return "[WARNING] Queue overflow. Set larger queue size! count: " + std::to_string(n) +
         ", size: " + std::to_string(n);
}

class StreamQueueTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { ASSERT_TRUE(test::StartEal()); }
};

TEST_P(StreamQueueTest, HoldsExactlyItsSizeInOrderAcrossTheWrap) {
  const int n = GetParam();
  stream_queue* q = CreateStreamQueue(n);
  ASSERT_NE(q, nullptr);
  // Shift the ring's start so that the n entries wrap past its end.
  for (int i = 0; i < n / 2 + 1; ++i) {
    // For n = 3 the loop runs twice and leaves head and tail at slot 2 of 4, so the three entries
    // below land in slots 2, 3 and 0.
    ASSERT_EQ(StreamEnqueue(q, S(0)), 0);
    ASSERT_EQ(StreamDequeue(q), S(0));
  }
  EXPECT_TRUE(StreamQueueIsEmpty(q));
  for (int i = 0; i < n; ++i) ASSERT_EQ(StreamEnqueue(q, S(i)), 0) << i;
  {
    // The capture is confined to this block, so the count covers the one refused enqueue.
    test::LogLines log;
    EXPECT_EQ(StreamEnqueue(q, S(n)), -1);
    EXPECT_EQ(log.Count("Exceed capacity of stream queue!\n"), 1u);
  }
  EXPECT_FALSE(StreamQueueIsEmpty(q));
  for (int i = 0; i < n; ++i) ASSERT_EQ(StreamDequeue(q), S(i)) << i;
  EXPECT_EQ(StreamDequeue(q), nullptr);
  EXPECT_TRUE(StreamQueueIsEmpty(q));
  DestroyStreamQueue(q);
}

TEST_P(StreamQueueTest, TheInternalQueueHoldsItsSizeAndWarnsWithCountAndSize) {
  const int n = GetParam();
  internal_stream_queue* q = CreateInternalStreamQueue(n);
  ASSERT_NE(q, nullptr);
  for (int i = 0; i < n / 2 + 1; ++i) {
    // This ring has exactly n slots: for n = 3 two rounds leave both indices at 2, and the entries
    // below fill slots 2, 0 and 1.
    ASSERT_EQ(StreamInternalEnqueue(q, S(0)), 0);
    ASSERT_EQ(StreamInternalDequeue(q), S(0));
  }
  for (int i = 0; i < n; ++i) ASSERT_EQ(StreamInternalEnqueue(q, S(i)), 0) << i;
  {
    test::LogLines log;
    EXPECT_EQ(StreamInternalEnqueue(q, S(n)), -1);
    EXPECT_EQ(log.Count(Overflow(n)), 1u);
  }
  for (int i = 0; i < n; ++i) ASSERT_EQ(StreamInternalDequeue(q), S(i)) << i;
  EXPECT_EQ(StreamInternalDequeue(q), nullptr);
  DestroyInternalStreamQueue(q);
}

// Size 1 is the tightest case: the internal ring wraps at every step and the lock-free one
// alternates between two slots. Size 3 shows that wrapping does not depend on a power of two.
INSTANTIATE_TEST_SUITE_P(Sizes, StreamQueueTest, ::testing::Values(1, 3, 64, 10240),
                         ::testing::PrintToStringParamName());

struct RemoveCase {
  const char* name;
  int shift;        // entries passed through first, so that the ring wraps
  int count;        // entries queued
  uintptr_t which;  // entry taken out; >= count: one never queued
};
void PrintTo(const RemoveCase& c, std::ostream* os) { *os << c.name; }

class StreamQueueRemoveTest : public ::testing::TestWithParam<RemoveCase> {
 protected:
  void SetUp() override { ASSERT_TRUE(test::StartEal()); }
};

TEST_P(StreamQueueRemoveTest, TakesOneStreamOutAndKeepsTheOthersInOrder) {
  const RemoveCase& c = GetParam();
  constexpr int kSize = 5;
  stream_queue* q = CreateStreamQueue(kSize);
  ASSERT_NE(q, nullptr);
  for (int i = 0; i < c.shift; ++i) {
    // 99 lies outside the values queued later, so a leftover from the shifting would show up in
    // the final comparison.
    ASSERT_EQ(StreamEnqueue(q, S(99)), 0);
    ASSERT_EQ(StreamDequeue(q), S(99));
  }
  for (int i = 0; i < c.count; ++i) ASSERT_EQ(StreamEnqueue(q, S(static_cast<uintptr_t>(i))), 0);
  const bool present = c.which < static_cast<uintptr_t>(c.count);
  EXPECT_EQ(StreamQueueRemove(q, S(c.which)), present ? 1 : 0);
  std::vector<tcp_stream*> expected;
  for (int i = 0; i < c.count; ++i) {
    if (static_cast<uintptr_t>(i) != c.which) expected.push_back(S(static_cast<uintptr_t>(i)));
  }
  // The freed slot takes a new entry: the queue holds its size again.
  const int room = kSize - static_cast<int>(expected.size());
  // Filling up to kSize proves that the removal moved the tail back: four entries less one leave
  // three, two more fit, and the next is refused.
  for (int i = 0; i < room; ++i) {
    ASSERT_EQ(StreamEnqueue(q, S(static_cast<uintptr_t>(50 + i))), 0);
    expected.push_back(S(static_cast<uintptr_t>(50 + i)));
  }
  EXPECT_EQ(StreamEnqueue(q, S(60)), -1);
  std::vector<tcp_stream*> got;
  while (tcp_stream* s = StreamDequeue(q)) got.push_back(s);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(StreamQueueRemove(nullptr, S(0)), 0);
  DestroyStreamQueue(q);
}

// In AcrossTheWrap the five entries lie in slots 4, 5, 0, 1 and 2 of six. Taking out the one in
// slot 5 pulls the entry of slot 0 back over the end of the array, and the tail moves from 3 to 2.
INSTANTIATE_TEST_SUITE_P(Cases, StreamQueueRemoveTest,
                         ::testing::Values(RemoveCase{"TheHead", 0, 4, 0}, RemoveCase{"TheMiddle", 0, 4, 2},
                                           RemoveCase{"TheTail", 0, 4, 3}, RemoveCase{"TheOnlyOne", 0, 1, 0},
                                           RemoveCase{"AcrossTheWrap", 4, 5, 1}, RemoveCase{"NotThere", 3, 3, 7},
                                           RemoveCase{"FromAnEmptyQueue", 2, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StreamQueueHandOffTest, AProducerAndAConsumerOnTwoThreadsPassEveryStreamInOrder) {
  ASSERT_TRUE(test::StartEal());
  // A ring this small against 200000 streams wraps thousands of times and lets both ends run into
  // the full and the empty state.
  stream_queue* q = CreateStreamQueue(16);
  ASSERT_NE(q, nullptr);
  constexpr uintptr_t kCount = 200000;
  // The full queue's lines go nowhere.
  ustk_log_open([](int, const char*, int, const char*, const char*, va_list) {});
  std::thread producer([q] {
    for (uintptr_t i = 0; i < kCount; ++i) {
      while (StreamEnqueue(q, S(i)) != 0) std::this_thread::yield();
    }
  });
  uintptr_t next = 0;
  bool in_order = true;
  // The consumer stops by count, so the loop ends once 200000 streams have come through, whatever
  // their order.
  while (next < kCount) {
    tcp_stream* s = StreamDequeue(q);
    if (s == nullptr) {
      std::this_thread::yield();
      continue;
    }
    in_order = in_order && s == S(next);
    ++next;
  }
  producer.join();
  ustk_log_close();
  EXPECT_TRUE(in_order);
  // An entry delivered twice would leave something behind after the counted ones; the check comes
  // after the join, when the tail can no longer move.
  EXPECT_TRUE(StreamQueueIsEmpty(q));
  DestroyStreamQueue(q);
}

}  // namespace
}  // namespace zelbo::tolm::network::ustk
