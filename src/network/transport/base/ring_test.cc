/*
 * Exercises the pointer ring first on one thread, for sizing, the capacity limit, bulk rules,
 * wrap-around and refused requests, then with producers and consumers running at once. The ring
 * never follows the pointers it stores, so the cases use small numbers as items and compare them
 * on the way out.
 */
#include "network/transport/base/ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace zelbo::tolm::network::transport {
namespace {

// The ring is built by placement new in memory from aligned_alloc, so the default delete would not
// match; qx_ring_free runs the destructor and then std::free.
struct RingDeleter {
  void operator()(qx_ring* r) const { qx_ring_free(r); }
};
using RingPtr = std::unique_ptr<qx_ring, RingDeleter>;

void* Item(uintptr_t v) { return reinterpret_cast<void*>(v); }

TEST(RingTest, SizeIsThePowerOfTwoAboveTheCountAndCapacityTheCount) {
  struct Case {
    unsigned count;
    uint32_t size;
  };
  // The size is strictly above the count, even for a power of two: 8 has its lower bits filled to
  // 15, and one more gives 16. A count of 0 gives size 1 and mask 0.
  for (const Case& c : {Case{1, 2}, Case{8, 16}, Case{128, 256}, Case{5, 8}, Case{0, 1}}) {
    RingPtr r(qx_ring_create(c.count));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->size, c.size) << c.count;
    EXPECT_EQ(r->mask, c.size - 1);
    EXPECT_EQ(r->capacity, c.count);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(r.get()) % 64, 0u);
  }
  // The index pairs sit apart from the size fields and from each other.
  EXPECT_GE(offsetof(qx_ring, prod_head), 128u);
  EXPECT_GE(offsetof(qx_ring, cons_head) - offsetof(qx_ring, prod_head), 128u);
}

// The ring has two slots here, but capacity sets the limit: after one enqueue the room is 1 + 0 -
// 1 = 0, so the second is refused.
TEST(RingTest, ACountOfOneHoldsOneEntry) {
  RingPtr r(qx_ring_create(1));
  EXPECT_EQ(qx_ring_enqueue(r.get(), Item(1)), 0);
  EXPECT_EQ(qx_ring_enqueue(r.get(), Item(2)), -1);
  EXPECT_EQ(qx_ring_count(r.get()), 1u);
  void* got = nullptr;
  EXPECT_EQ(qx_ring_dequeue(r.get(), &got), 0);
  EXPECT_EQ(got, Item(1));
  EXPECT_EQ(qx_ring_dequeue(r.get(), &got), -1);
}

TEST(RingTest, BulkEnqueueIsAllOrNoneAndBulkDequeueTakesWhatIsThere) {
  RingPtr r(qx_ring_create(4));
  void* two[] = {Item(1), Item(2)};
  ASSERT_EQ(qx_ring_enqueue_bulk(r.get(), two, 2), 2u);
  EXPECT_EQ(qx_ring_free_count(r.get()), 2u);
  void* three[] = {Item(3), Item(4), Item(5)};
  // Three do not fit in the two free places, so the reservation fails before any index moves and
  // the count stays at 2.
  EXPECT_EQ(qx_ring_enqueue_bulk(r.get(), three, 3), 0u);
  EXPECT_EQ(qx_ring_count(r.get()), 2u);
  void* out[4] = {};
  EXPECT_EQ(qx_ring_dequeue_burst(r.get(), out, 4), 2u);
  EXPECT_EQ(out[0], Item(1));
  EXPECT_EQ(out[1], Item(2));
  EXPECT_EQ(qx_ring_dequeue_burst(r.get(), out, 4), 0u);
  // Indices run on past the size: the ring wraps.
  for (uintptr_t i = 0; i < 40; ++i) {
    // The ring has 8 slots and each round moves the indices by 3, from 2 up to 122. Some batches
    // therefore run across the end, such as the one in slots 6, 7 and 0.
    ASSERT_EQ(qx_ring_enqueue_bulk(r.get(), three, 3), 3u);
    ASSERT_EQ(qx_ring_dequeue_burst(r.get(), out, 4), 3u);
    ASSERT_EQ(out[2], Item(5));
  }
}

TEST(RingTest, BadSizesAndAlignmentsGetNoMemory) {
  testing::internal::CaptureStdout();
  // 48 & 47 is 32, not zero, so 48 is no power of two.
  EXPECT_EQ(qx_alloc_ring_aligned(100, 48), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("qx_alloc_ring_aligned(): Invalid alignment: 48\n"),
            std::string::npos);
  // Refused before rounding: adding 63 to this size would wrap around to 52.
  EXPECT_EQ(qx_alloc_ring_aligned(UINT64_MAX - 10, 64), nullptr);
  // No power of two above 2^31 fits the ring's 32-bit indices.
  testing::internal::CaptureStdout();
  EXPECT_EQ(qx_ring_create(1u << 31), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Cannot reserve memory\n");
  // Alignment 0 is accepted and falls back to that of the ring header, so one byte becomes a
  // 128-byte block.
  void* p = qx_alloc_ring_aligned(1, 0);
  ASSERT_NE(p, nullptr);
  std::free(p);
  qx_ring_free(nullptr);
}

// Four producers and four consumers, single and bulk calls mixed: every item
// comes out exactly once.
TEST(RingTest, ManyProducersAndConsumersDeliverEveryItemOnce) {
  constexpr int kThreads = 4;
  constexpr uintptr_t kPerProducer = 25000;
  RingPtr r(qx_ring_create(64));
  std::vector<std::atomic<uint8_t>> seen(kThreads * kPerProducer);
  std::atomic<uint64_t> consumed{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < kThreads; ++p) {
    threads.emplace_back([&, p] {
      uintptr_t next = 0;
      while (next < kPerProducer) {
        void* batch[3];
        // Batches of three start at even positions while three items are left, so next runs 0, 3,
        // 4, 7, 8 and both enqueue calls get used.
        uint32_t n = (next % 2 == 0 && next + 3 <= kPerProducer) ? 3 : 1;
        for (uint32_t i = 0; i < n; ++i) {
          // The added one keeps the very first item from being a null pointer; consumers take it
          // off again. Producer 1 starts with 25001, which is counted at index 25000.
          batch[i] = Item(p * kPerProducer + next + i + 1);
        }
        bool ok = n == 3 ? qx_ring_enqueue_bulk(r.get(), batch, 3) == 3 : qx_ring_enqueue(r.get(), batch[0]) == 0;
        // A refused call has stored nothing, so next stays put and the same batch is built again.
        if (ok) {
          next += n;
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  for (int c = 0; c < kThreads; ++c) {
    threads.emplace_back([&, c] {
      void* out[5];
      // An empty ring does not mean the producers have finished, so consumers stop on the shared
      // total instead.
      while (consumed.load(std::memory_order_relaxed) < kThreads * kPerProducer) {
        uint32_t k = 0;
        if (c % 2 == 0) {
          k = qx_ring_dequeue_burst(r.get(), out, 5);
        } else if (qx_ring_dequeue(r.get(), &out[0]) == 0) {
          k = 1;
        }
        for (uint32_t i = 0; i < k; ++i) {
          uintptr_t v = reinterpret_cast<uintptr_t>(out[i]) - 1;
          seen[v].fetch_add(1, std::memory_order_relaxed);
        }
        if (k == 0) {
          std::this_thread::yield();
        }
        consumed.fetch_add(k, std::memory_order_relaxed);
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  size_t wrong = 0;
  for (auto& s : seen) {
    // Catches both kinds of error: a lost item leaves 0, one delivered twice leaves 2.
    wrong += s.load() != 1;
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(qx_ring_count(r.get()), 0u);
}

}  // namespace
}  // namespace zelbo::tolm::network::transport
