/*
 * Sets readers to chosen epochs, queues numbered releases and compares which numbers come out and
 * in what order. Domain 0 belongs to the fixture and is created for each test; the table test uses
 * domain 1. The last test runs a real worker thread against a loop that swaps, postpones and
 * frees.
 */
#include "network/transport/rcu.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>
#include <vector>

#include "network/transport/testing/net_log_lines.h"

namespace zelbo::tolm::network::transport {
namespace {

// A release callback gets only its arg, so it finds the current test's vector through this
// pointer. The arg is the number itself and is not dereferenced.
std::vector<int>* g_released = nullptr;
void RecordRelease(void* arg) { g_released->push_back(static_cast<int>(reinterpret_cast<intptr_t>(arg))); }

class RcuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_released = &released_;
    ASSERT_EQ(rcu_init(&ctx_, 0), 0);
  }
  void TearDown() override {
    if (ctx_.rcu[0] != nullptr) {
      rcu_destroy(&ctx_, 0);
    }
  }

  // Postpones objects 1..n, stamped 1..n.
  void Postpone(int n) {
    for (intptr_t i = 1; i <= n; ++i) {
      ASSERT_EQ(rcu_postpone(&ctx_, 0, &RecordRelease, reinterpret_cast<void*>(i)), 0);
    }
  }

  qx_ctx ctx_;
  std::vector<int> released_;
};

TEST_F(RcuTest, ReleasesWhatEveryActiveReaderHasMovedPast) {
  struct Case {
    std::vector<uint64_t> seen;  // a reader each; 0 a stopped one
    std::vector<int> released;
  };
  // The lowest non-zero epoch is the limit: {0, 3} skips the stopped reader and releases 1 and 2.
  // Each case creates its domain afresh, so stamps restart at 1 and object i carries stamp i.
  const Case cases[] = {
      {{5, 7}, {1, 2, 3, 4}},    {{7, 5}, {1, 2, 3, 4}}, {{0, 3}, {1, 2}},
      {{0, 0}, {1, 2, 3, 4, 5}}, {{}, {1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(rcu_init(&ctx_, 1), 0);
    std::deque<qx_rcu_reader> readers(c.seen.size());
    for (size_t i = 0; i < c.seen.size(); ++i) {
      ASSERT_EQ(register_rcu_thread(&ctx_, 1, &readers[i]), 0);
      readers[i].seen_epoch.store(c.seen[i]);
    }
    released_.clear();
    for (intptr_t i = 1; i <= 5; ++i) {
      ASSERT_EQ(rcu_postpone(&ctx_, 1, &RecordRelease, reinterpret_cast<void*>(i)), 0);
    }
    rcu_try_free(&ctx_, 1, 0);
    EXPECT_EQ(released_, c.released);
    EXPECT_EQ(ctx_.rcu[1]->postponed_num, 5 - c.released.size());
    for (qx_rcu_reader& r : readers) {
      unregister_rcu_thread(&ctx_, 1, &r);
    }
    {
      qx_rcu_domain* d = ctx_.rcu[1];
      // The lock lives in the domain record, so its scope must end before rcu_destroy.
      QxSpinGuard lock(d->reader_lock);
      EXPECT_EQ(d->reader_num, 0u);
    }
    rcu_destroy(&ctx_, 1);
  }
}

TEST_F(RcuTest, CleanReleasesEverythingWhateverTheReaders) {
  qx_rcu_reader reader;
  ASSERT_EQ(register_rcu_thread(&ctx_, 0, &reader), 0);
  start_rcu_thread(&reader);
  Postpone(3);
  // The started reader is at 1 and the stamps are 1 to 3: none is below 1, so nothing runs.
  rcu_try_free(&ctx_, 0, 0);
  EXPECT_TRUE(released_.empty());
  rcu_clean(&ctx_, 0);
  EXPECT_EQ(released_, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(ctx_.rcu[0]->postponed_num, 0u);
  // Stopped: it holds nothing back any more.
  Postpone(1);
  stop_rcu_thread(&reader);
  rcu_try_free(&ctx_, 0, 0);
  EXPECT_EQ(released_.size(), 4u);
  unregister_rcu_thread(&ctx_, 0, &reader);
}

TEST_F(RcuTest, DomainIdsAboveThreeAreRefused) {
  test::NetLogLines lines;
  qx_rcu_reader reader;
  EXPECT_EQ(rcu_init(&ctx_, 4), -1);
  EXPECT_EQ(lines.Count("rcu init failed valid rcu id 4, max rcu num 4.\n", kQxLogError), 1);
  EXPECT_EQ(rcu_postpone(&ctx_, 4, &RecordRelease, nullptr), -1);
  EXPECT_EQ(register_rcu_thread(&ctx_, 4, &reader), -1);
  rcu_try_free(&ctx_, 4, 1);
  // Within range but never created.
  EXPECT_EQ(rcu_postpone(&ctx_, 2, &RecordRelease, nullptr), -1);
  // Postpone, register and try_free each log this line for id 4; the message from rcu_init ends in
  // the same text and makes the fourth match.
  EXPECT_EQ(lines.Count("valid rcu id 4, max rcu num 4.\n", kQxLogError), 4);
  EXPECT_EQ(lines.Count("valid rcu id 2, max rcu num 4.\n", kQxLogError), 1);
}

// A worker polls objects through a shared pointer while the control side
// swaps them and postpones the old one's release: no object is released
// while the worker can still hold it.
TEST_F(RcuTest, WorkerNeverSeesAReleasedObject) {
  // A release only clears the flag and the memory stays valid, so one that comes too early is
  // counted in bad.
  struct Obj {
    std::atomic<bool> alive{true};
  };
  constexpr int kSwaps = 20000;
  std::deque<Obj> objs(kSwaps + 1);
  std::atomic<Obj*> current{&objs[0]};
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> bad{0};
  qx_rcu_reader reader;
  ASSERT_EQ(register_rcu_thread(&ctx_, 0, &reader), 0);
  start_rcu_thread(&reader);
  std::thread worker([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      Obj* o = current.load(std::memory_order_acquire);
      for (int i = 0; i < 4; ++i) {
        bad.fetch_add(o->alive.load(std::memory_order_acquire) ? 0 : 1, std::memory_order_relaxed);
      }
      // Must follow the last use of o: once the newer epoch is published, the control loop may
      // release that object.
      rcu_publish(&ctx_, 0, &reader);
    }
  });
  auto kill = [](void* arg) { static_cast<Obj*>(arg)->alive.store(false, std::memory_order_release); };
  for (int i = 1; i <= kSwaps; ++i) {
    // The exchange comes before the postpone: otherwise the worker could publish the raised epoch
    // and then still load the old object.
    Obj* old = current.exchange(&objs[i], std::memory_order_acq_rel);
    ASSERT_EQ(rcu_postpone(&ctx_, 0, kill, old), 0);
    rcu_try_free(&ctx_, 0, 0);
  }
  stop.store(true);
  worker.join();
  EXPECT_EQ(bad.load(), 0u);
  // The worker's last publish may predate the final swaps; leaving the domain lets the remaining
  // releases run.
  stop_rcu_thread(&reader);
  rcu_try_free(&ctx_, 0, 0);
  EXPECT_EQ(ctx_.rcu[0]->postponed_num, 0u);
  unregister_rcu_thread(&ctx_, 0, &reader);
}

}  // namespace
}  // namespace zelbo::tolm::network::transport
