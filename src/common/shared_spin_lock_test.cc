#include "common/shared_spin_lock.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <boost/thread/condition_variable.hpp>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace zelbo::tolm::common {
namespace {

// Spins until the lock word reaches `want`; the state transitions under test
// are deterministic, so this never waits on a timer.
void WaitForState(const SharedSpinLock& l, uint32_t want) {
  while (l.state() != want) std::this_thread::yield();
}

TEST(SharedSpinLockTest, SharedHoldersAreCountedInTheWord) {
  SharedSpinLock l;
  constexpr int kThreads = 6;
  std::atomic<int> entered{0};
  std::atomic<bool> release{false};
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i) {
    ts.emplace_back([&] {
      l.lock_shared();
      entered.fetch_add(1);
      while (!release.load()) std::this_thread::yield();
      l.unlock_shared();
    });
  }
  while (entered.load() != kThreads) std::this_thread::yield();
  EXPECT_EQ(l.state(), static_cast<uint32_t>(kThreads));
  EXPECT_FALSE(l.try_lock());
  release = true;
  for (auto& t : ts) t.join();
  EXPECT_EQ(l.state(), 0u);
}

TEST(SharedSpinLockTest, WaitingWriterKeepsNewReadersOut) {
  SharedSpinLock l;
  l.lock_shared();

  std::atomic<bool> writer_in{false};
  std::atomic<bool> writer_release{false};
  std::atomic<int32_t> writer_tid{-1};
  std::thread writer([&] {
    l.lock();
    writer_tid = static_cast<int32_t>(::syscall(SYS_gettid));
    writer_in = true;
    while (!writer_release.load()) std::this_thread::yield();
    l.unlock();
  });
  WaitForState(l, 0x10001);  // one announced writer, one shared holder
  EXPECT_FALSE(writer_in.load());

  std::atomic<bool> reader_in{false};
  std::thread reader([&] {
    l.lock_shared();
    reader_in = true;
    l.unlock_shared();
  });
  // The reader cannot enter while the writer is announced.
  EXPECT_FALSE(l.try_lock_shared());
  EXPECT_FALSE(l.try_lock_upgrade());
  EXPECT_FALSE(reader_in.load());

  l.unlock_shared();
  WaitForState(l, 0x80010000);  // writer holds the lock
  while (!writer_in.load()) std::this_thread::yield();
  EXPECT_FALSE(reader_in.load());
  EXPECT_EQ(l.owner(), writer_tid.load());

  writer_release = true;
  writer.join();
  reader.join();
  EXPECT_TRUE(reader_in.load());
  EXPECT_EQ(l.state(), 0u);
}

TEST(SharedSpinLockTest, UpgradeAdmitsReadersAndWaitsForThemToLeave) {
  SharedSpinLock l;
  std::atomic<bool> go_upgrade{false};
  std::atomic<bool> exclusive{false};
  std::atomic<bool> release{false};
  std::thread upgrader([&] {
    UpgradeLock u(l);
    while (!go_upgrade.load()) std::this_thread::yield();
    u.upgrade();
    exclusive = true;
    while (!release.load()) std::this_thread::yield();
  });
  WaitForState(l, 0x8001);

  // Shared holders still enter; a second upgrade holder does not.
  l.lock_shared();
  EXPECT_EQ(l.state(), 0x8002u);
  EXPECT_FALSE(l.try_lock_upgrade());

  go_upgrade = true;
  WaitForState(l, 0x18002);  // announced, waiting for our shared hold
  EXPECT_FALSE(exclusive.load());
  l.unlock_shared();
  WaitForState(l, 0x80010000);
  while (!exclusive.load()) std::this_thread::yield();

  release = true;
  upgrader.join();
  EXPECT_EQ(l.state(), 0u);
}

TEST(SharedSpinLockTest, SecondUpgradeWaitsForTheFirst) {
  SharedSpinLock l;
  l.lock_upgrade();
  std::atomic<bool> second_in{false};
  std::thread t([&] {
    l.lock_upgrade();
    second_in = true;
    l.unlock_upgrade();
  });
  EXPECT_FALSE(l.try_lock_upgrade());
  EXPECT_FALSE(second_in.load());
  EXPECT_EQ(l.state(), 0x8001u);
  l.unlock_upgrade();
  t.join();
  EXPECT_TRUE(second_in.load());
  EXPECT_EQ(l.state(), 0u);
}

TEST(SharedSpinLockTest, DowngradeLetsAWaitingReaderIn) {
  SharedSpinLock l;
  UpgradeLock u(l);
  u.upgrade();
  std::atomic<bool> reader_in{false};
  std::atomic<bool> reader_leave{false};
  std::thread reader([&] {
    l.lock_shared();
    reader_in = true;
    while (!reader_leave.load()) std::this_thread::yield();
    l.unlock_shared();
  });
  EXPECT_FALSE(l.try_lock_shared());
  EXPECT_FALSE(reader_in.load());

  u.downgrade();
  EXPECT_FALSE(u.exclusive());
  // The reader enters while the upgrade hold stays: the word counts both.
  while (!reader_in.load()) std::this_thread::yield();
  EXPECT_EQ(l.state(), 0x8002u);
  EXPECT_FALSE(l.try_lock_upgrade());
  EXPECT_FALSE(l.try_lock());

  // The hold can be raised again once the reader has left.
  reader_leave = true;
  reader.join();
  u.upgrade();
  EXPECT_EQ(l.state(), 0x80010000u);
  u.downgrade();
  u.downgrade();  // not exclusive: nothing changes
  EXPECT_EQ(l.state(), 0x8001u);
  u.unlock();
  EXPECT_EQ(l.state(), 0u);
}

TEST(SharedSpinLockTest, DowngradeKeepsAnAnnouncedWriterAhead) {
  SharedSpinLock l;
  UpgradeLock u(l);
  u.upgrade();
  std::atomic<bool> writer_in{false};
  std::thread writer([&] {
    std::lock_guard g(l);
    writer_in = true;
  });
  WaitForState(l, 0x80020000);  // ours plus the announced writer
  u.downgrade();
  EXPECT_EQ(l.state(), 0x18001u);
  // Readers stay out while the writer waits for our hold to go.
  EXPECT_FALSE(l.try_lock_shared());
  EXPECT_FALSE(writer_in.load());
  u.unlock();
  writer.join();
  EXPECT_TRUE(writer_in.load());
  EXPECT_EQ(l.state(), 0u);
}

TEST(SharedSpinLockTest, OwnerIsTheKernelThreadIdOfTheLastWriter) {
  SharedSpinLock l;
  EXPECT_EQ(l.owner(), 0);
  int32_t thread_tid = 0;
  std::thread t([&] {
    thread_tid = static_cast<int32_t>(::syscall(SYS_gettid));
    std::lock_guard g(l);
  });
  t.join();
  EXPECT_EQ(l.owner(), thread_tid);

  {
    UpgradeLock u(l);
    u.upgrade();
  }
  EXPECT_EQ(l.owner(), static_cast<int32_t>(::syscall(SYS_gettid)));
  EXPECT_EQ(SharedSpinLock::GetTid(), static_cast<int32_t>(::syscall(SYS_gettid)));
  EXPECT_EQ(l.state(), 0u);  // the owner is kept after release
}

TEST(SharedSpinLockTest, TryOperationsRespectEveryMode) {
  struct Case {
    const char* name;
    void (*hold)(SharedSpinLock&);
    bool shared, upgrade, exclusive;
  };
  const Case cases[] = {
      {"free", [](SharedSpinLock&) {}, true, true, true},
      {"shared", [](SharedSpinLock& l) NO_THREAD_SAFETY_ANALYSIS { l.lock_shared(); }, true, true, false},
      {"upgrade", [](SharedSpinLock& l) NO_THREAD_SAFETY_ANALYSIS { l.lock_upgrade(); }, true, false, false},
      {"exclusive", [](SharedSpinLock& l) NO_THREAD_SAFETY_ANALYSIS { l.lock(); }, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedSpinLock l;
    c.hold(l);
    const uint32_t before = l.state();
    if (l.try_lock_shared()) {
      EXPECT_TRUE(c.shared);
      l.unlock_shared();
    } else {
      EXPECT_FALSE(c.shared);
    }
    if (l.try_lock_upgrade()) {
      EXPECT_TRUE(c.upgrade);
      l.unlock_upgrade();
    } else {
      EXPECT_FALSE(c.upgrade);
    }
    if (l.try_lock()) {
      EXPECT_TRUE(c.exclusive);
      l.unlock();
    } else {
      EXPECT_FALSE(c.exclusive);
    }
    EXPECT_EQ(l.state(), before);  // failed tries leave no trace
  }
}

// Readers, upgraders and writers together: writers and upgraded holders
// keep two fields in step, readers must never see them apart, and no
// increment is lost.
TEST(SharedSpinLockTest, ReadersUpgradersAndWritersExcludeEachOther) {
  SharedSpinLock l;
  int64_t a = 0, b = 0;  // plain fields, guarded by `l` only
  std::atomic<int> torn{0};
  constexpr int kIters = 20000;

  auto writer = [&] {
    for (int i = 0; i < kIters; ++i) {
      std::unique_lock g(l);
      ++a;
      ++b;
    }
  };
  auto upgrader = [&] {
    for (int i = 0; i < kIters; ++i) {
      UpgradeLock u(l);
      if (a != b) torn.fetch_add(1);
      u.upgrade();
      ++a;
      ++b;
    }
  };
  auto reader = [&] {
    for (int i = 0; i < kIters; ++i) {
      std::shared_lock g(l);
      if (a != b) torn.fetch_add(1);
    }
  };
  std::vector<std::thread> ts;
  ts.emplace_back(writer);
  ts.emplace_back(writer);
  ts.emplace_back(upgrader);
  ts.emplace_back(upgrader);
  ts.emplace_back(reader);
  ts.emplace_back(reader);
  for (auto& t : ts) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(a, 4 * kIters);
  EXPECT_EQ(b, 4 * kIters);
  EXPECT_EQ(l.state(), 0u);
}

TEST(SharedSpinLockTest, SharedLockWorksWithConditionVariable) {
  SharedSpinLock l;
  boost::condition_variable_any cv;
  std::atomic<bool> ready{false};
  std::atomic<bool> holding{false};
  std::thread waiter([&] {
    SharedLock g(l);
    holding = true;
    // The wait must drop the shared hold, or the notifier's exclusive lock
    // below could never be taken.
    cv.wait(g, [&] { return ready.load(); });
    EXPECT_TRUE(g.owns_lock());
  });
  while (!holding.load()) std::this_thread::yield();
  {
    std::unique_lock g(l);  // waits until the waiter sleeps without the hold
    ready = true;
  }
  cv.notify_all();
  waiter.join();
  EXPECT_EQ(l.state(), 0u);
}

}  // namespace
}  // namespace zelbo::tolm::common
