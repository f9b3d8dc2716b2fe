#include "common/mutex.h"

#include <gtest/gtest.h>

#include <thread>

namespace zelbo::tolm::common {
namespace {

using namespace std::chrono_literals;

struct Box {
  Mutex mu;
  CondVar cv;
  int value GUARDED_BY(mu) = 0;
};

// A wait, with or without its time limit, returns with the lock held again:
// the waiter's write after it must not race the setter.
TEST(CondVarTest, WaitsReturnHoldingTheLock) {
  Box box;
  std::thread setter([&] {
    for (int i = 0; i < 1000; i++) {
      MutexLock lk(box.mu);
      box.value++;
      box.cv.notify_all();
    }
  });
  {
    MutexLock lk(box.mu);
    box.cv.wait(lk, [&]() EXCLUSIVE_LOCKS_REQUIRED(box.mu) { return box.value >= 10; });
    EXPECT_TRUE(lk.owns_lock());
    box.value += 10000;
    EXPECT_TRUE(box.cv.wait_for(lk, 10s, [&]() EXCLUSIVE_LOCKS_REQUIRED(box.mu) { return box.value >= 10500; }));
    box.value += 10000;
  }
  setter.join();
  MutexLock lk(box.mu);
  EXPECT_EQ(box.value, 21000);
}

TEST(CondVarTest, TimedWaitsGiveUpAtTheirLimit) {
  Box box;
  MutexLock lk(box.mu);
  EXPECT_FALSE(box.cv.wait_for(lk, 5ms, [&]() EXCLUSIVE_LOCKS_REQUIRED(box.mu) { return box.value > 0; }));
  EXPECT_FALSE(box.cv.wait_until(lk, std::chrono::steady_clock::now() + 5ms,
                                 [&]() EXCLUSIVE_LOCKS_REQUIRED(box.mu) { return box.value > 0; }));
  EXPECT_TRUE(lk.owns_lock());
  // Still held: another thread cannot take it.
  std::thread other([&] { EXPECT_FALSE(box.mu.try_lock()); });
  other.join();
}

// A predicate that throws leaves the lock held once, for the scope's own
// release: no double unlock.
TEST(CondVarTest, ThrowingPredicateKeepsOneHold) {
  Box box;
  {
    MutexLock lk(box.mu);
    EXPECT_THROW(box.cv.wait(lk, []() -> bool { throw 1; }), int);
    EXPECT_TRUE(lk.owns_lock());
  }
  if (box.mu.try_lock()) {
    box.mu.unlock();
  } else {
    ADD_FAILURE() << "the lock is still held";
  }
}

TEST(MutexLockTest, UnlockAndRelockHandTheLockOver) {
  Box box;
  MutexLock lk(box.mu);
  lk.unlock();
  std::thread other([&] {
    MutexLock inner(box.mu);
    box.value = 7;
  });
  other.join();
  lk.lock();
  EXPECT_EQ(box.value, 7);
}

}  // namespace
}  // namespace zelbo::tolm::common
