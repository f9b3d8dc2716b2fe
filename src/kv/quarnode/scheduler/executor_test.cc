/*
 * Tests the sizing as plain computation over tables of keys, and then the pools themselves. Keys
 * holds the settings a case can change, MakeConf puts them into a Conf, and Sizes computes the
 * pool sizes for the machine at hand. As the pools are process-wide, one long test takes a first
 * set from creation to deletion and then makes a second, which the fixture's teardown removes.
 * Sizes that end the process are tried in child processes.
 */
#include "kv/quarnode/scheduler/executor.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/thread_pool/thread_pool_pthread.h"
#include "config/configs.h"
#include "kv/quarnode/conf.h"
#include "kv/quarnode/scheduler/timer.h"

namespace zelbo::tolm::kv::qn::executor {
namespace {

// The starting values of a case, which then edits only the fields it is about. They are written
// out here instead of read from Conf::Defaults, so the expected figures in the tables do not move
// with the configuration.
struct Keys {
  long signal = 48;
  long flush = 12;
  long slot_io = 32;
  long writer = 24;
  long copy = 20;
  long timeout = 90;
};

std::shared_ptr<Conf> MakeConf(const Keys& k) {
  auto c = std::make_shared<Conf>("quarnode");
  c->qn_signal_threads_max = k.signal;
  c->qn_slot_flush_worker = k.flush;
  c->qn_slot_io_executor = k.slot_io;
  c->qn_slot_write_worker = k.writer;
  c->qn_slot_copy_woker = k.copy;
  c->qn_slot_write_timeout = k.timeout;
  // Keys that size nothing.
  c->qn_slot_capacity_woker = 1;
  // No case expects a capacity or snapshot size of 1, so a size taken from either of these two
  // keys would show up in the table.
  c->qn_slot_snapshot_woker = 1;
  return c;
}

// The sizes the server hands the executors for these keys.
ExecutorSizes Sizes(const Keys& k) { return ComputeExecutorSizes(*MakeConf(k), std::thread::hardware_concurrency()); }

// A small set of pools for the lifecycle tests.
Keys SmallKeys() {
  Keys k;
  k.signal = 2;
  k.flush = 1;
  k.slot_io = 2;
  // The writer pool gets 3 threads and the I/O pool 2, so swapped sizes would be noticed.
  k.writer = 3;
  k.copy = 1;
  // A negative value makes the two pools' timeouts differ, 4294967295 for slot I/O and 0 for the
  // writer, so one lifecycle covers both conversions.
  k.timeout = -1;
  return k;
}

std::string ThreadName() {
  // Zeroed, so a failed lookup gives an empty name, which then fails the prefix checks. Linux
  // thread names fit in 16 bytes with their terminator.
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

TEST(ExecutorSet, SizesFromTheSnapshot) {
  struct Case {
    const char* what;
    Keys keys;
    // Passed in instead of asked from the machine, so the expected sizes hold wherever the test
    // runs.
    unsigned hw;
    // Filled in field order: general, flusher, slot I/O, writer, copy, capacity, snapshot, then
    // the I/O and writer timeouts.
    ExecutorSizes want;
  };
  auto keys = [](auto edit) {
    Keys k;
    edit(k);
    return k;
  };
  // With the defaults, 16 hardware threads cap both the signal key of 48 and the copy key of 20 at
  // 16, while 64 leave them as given. The flusher keeps its 100 even on 8 hardware threads,
  // because that size has no cap.
  const Case cases[] = {
      {"defaults, 16 threads", Keys{}, 16, {16, 12, 32, 24, 16, 16, 16, 90, 90}},
      {"defaults, 64 threads", Keys{}, 64, {48, 12, 32, 24, 20, 48, 48, 90, 90}},
      {"signal 0", keys([](Keys& k) { k.signal = 0; }), 16, {16, 12, 32, 24, 16, 5, 5, 90, 90}},
      {"signal -3", keys([](Keys& k) { k.signal = -3; }), 16, {16, 12, 32, 24, 16, 5, 5, 90, 90}},
      {"signal above hw", keys([](Keys& k) { k.signal = 100; }), 8, {8, 12, 32, 24, 8, 8, 8, 90, 90}},
      {"signal low 32 bits", keys([](Keys& k) { k.signal = (1L << 32) + 2; }), 16, {2, 12, 32, 24, 16, 2, 2, 90, 90}},
      {"copy 0", keys([](Keys& k) { k.copy = 0; }), 16, {16, 12, 32, 24, 5, 16, 16, 90, 90}},
      {"copy 3", keys([](Keys& k) { k.copy = 3; }), 16, {16, 12, 32, 24, 3, 16, 16, 90, 90}},
      {"flusher above hw", keys([](Keys& k) { k.flush = 100; }), 8, {8, 100, 32, 24, 8, 8, 8, 90, 90}},
      {"timeout -1", keys([](Keys& k) { k.timeout = -1; }), 16, {16, 12, 32, 24, 16, 16, 16, 4294967295u, 0}},
      {"timeout 0", keys([](Keys& k) { k.timeout = 0; }), 16, {16, 12, 32, 24, 16, 16, 16, 0, 0}},
  };
  for (const Case& c : cases) {
    const ExecutorSizes s = ComputeExecutorSizes(*MakeConf(c.keys), c.hw);
    const ExecutorSizes& w = c.want;
    // Compared field by field, so that a failure names the size as well as the case.
    EXPECT_EQ(s.general, w.general) << c.what;
    EXPECT_EQ(s.flusher, w.flusher) << c.what;
    EXPECT_EQ(s.slot_io, w.slot_io) << c.what;
    EXPECT_EQ(s.writer, w.writer) << c.what;
    EXPECT_EQ(s.copy, w.copy) << c.what;
    EXPECT_EQ(s.capacity, w.capacity) << c.what;
    EXPECT_EQ(s.snapshot, w.snapshot) << c.what;
    EXPECT_EQ(s.slot_io_timeout_secs, w.slot_io_timeout_secs) << c.what;
    EXPECT_EQ(s.writer_timeout_secs, w.writer_timeout_secs) << c.what;
  }
}

// The counts the pools do not take as given are said, each with its key, its
// value and what is used; those taken as given are not.
TEST(ExecutorSet, FallbacksAndCapsAreSaid) {
  struct Case {
    const char* what;
    Keys keys;
    unsigned hw;
    std::vector<SizeFallback> want;
  };
  auto keys = [](auto edit) {
    Keys k;
    edit(k);
    return k;
  };
  // The key 2^32 is a large positive number, yet its low half is 0, so it counts as a fallback and
  // not as a cap. Keys of 8 on 8 hardware threads are taken as given and produce no text.
  const Case cases[] = {
      {"defaults, 64 threads", Keys{}, 64, {}},
      {"signal 0",
       keys([](Keys& k) { k.signal = 0; }),
       64,
       {{true,
         "qn_signal_threads_max = 0: 0 or less, the general executor gets 64 threads (the hardware threads), the "
         "capacity and snapshot executors 5 each"}}},
      {"signal low 32 bits 0",
       keys([](Keys& k) { k.signal = 1L << 32; }),
       64,
       {{true,
         "qn_signal_threads_max = 4294967296 (low 32 bits 0): 0 or less, the general executor gets 64 threads (the "
         "hardware threads), the capacity and snapshot executors 5 each"}}},
      {"copy -1",
       keys([](Keys& k) { k.copy = -1; }),
       64,
       {{true, "qn_slot_copy_woker = -1: 0 or less, the copy executor gets 5 threads"}}},
      {"defaults, 16 threads",
       Keys{},
       16,
       {{false,
         "qn_signal_threads_max = 48: above the 16 hardware threads, the general, capacity and snapshot executors "
         "get 16 each"},
        {false, "qn_slot_copy_woker = 20: above the 16 hardware threads, the copy executor gets 16"}}},
      {"at the hardware threads", keys([](Keys& k) { k.signal = k.copy = 8; }), 8, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<SizeFallback> got = SizeFallbacks(*MakeConf(c.keys), c.hw);
    // Ends the test on a mismatch, because the loop below indexes both lists by the length of one.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].fallback, c.want[i].fallback) << i;
      EXPECT_EQ(got[i].text, c.want[i].text) << i;
    }
  }
}

// The executors are process-wide: each lifecycle makes them, and its
// teardown deletes them, after a failed expectation too.
class ExecutorLifecycle : public ::testing::Test {
 protected:
  // Also runs when the test has already shut everything down, or never made a second timer, so
  // each call here has to cope with empty holders. Both stops come before the joins, and the joins
  // before the deletions.
  void TearDown() override {
    timer::StopTimer();
    StopExecutor();
    timer::JoinTimer();
    JoinExecutor();
    timer::ShutdownTimer();
    ShutdownExecutor();
  }
};

TEST_F(ExecutorLifecycle, StartRunStopAndASecondSetAfterShutdown) {
  // Nothing exists before InitializeExecutor.
  EXPECT_EQ(GetExecutor(), nullptr);
  EXPECT_EQ(GetSlotWriter(), nullptr);
  EXPECT_EQ(GetSlotIOExecutor(), nullptr);
  EXPECT_EQ(GetSlotWriterCount(), 0);

  ASSERT_EQ(InitializeExecutor(Sizes(SmallKeys())), 0);
  // Kept to compare with the accessors after the second initialisation: index 0 is the general
  // executor and index 4 the snapshot executor.
  common::Executor* const executors[] = {GetExecutor(), GetSlotFlusher(), GetCopyExecutor(), GetCapacityExecutor(),
                                         GetSnapshotExecutor()};
  for (common::Executor* e : executors) ASSERT_NE(e, nullptr);
  common::threadpool::Pool* const writer = GetSlotWriter();
  common::threadpool::Pool* const slot_io = GetSlotIOExecutor();
  ASSERT_NE(writer, nullptr);
  ASSERT_NE(slot_io, nullptr);
  EXPECT_EQ(GetSlotWriterCount(), 3);

  // An unchecked cast, which relies on the pool factory making a ThreadPoolPthread.
  auto* writer_pool = static_cast<common::ThreadPoolPthread*>(writer->pool);
  auto* io_pool = static_cast<common::ThreadPoolPthread*>(slot_io->pool);
  EXPECT_EQ(writer_pool->thread_cnt(), 3u);
  EXPECT_EQ(io_pool->thread_cnt(), 2u);
  // qn_slot_write_timeout -1: the writer pool falls back to the global
  // watchdog setting, the I/O pool reads it as an unsigned number.
  Configs global("global");
  global.ReadConfFile(global.config_file);
  // Compared with a fresh read of the global configuration, so the check holds for whatever value
  // is set there.
  EXPECT_EQ(writer_pool->thread_timeout_secs(), global.thread_timeout_secs);
  EXPECT_EQ(io_pool->thread_timeout_secs(), 4294967295u);

  // The pools run from their creation; the fixed-size executors only after
  // StartExecutor.
  std::promise<int> on_writer;
  // The task refers to a promise on this stack; the wait on the next line keeps the test from
  // moving on before the value is set.
  ASSERT_EQ(common::threadpool::SubmitAsyncHighPri(writer, 2, [&] { on_writer.set_value(7); }), 0);
  EXPECT_EQ(on_writer.get_future().get(), 7);
  std::promise<int> on_io;
  ASSERT_EQ(common::threadpool::SubmitAsync(slot_io, [&] { on_io.set_value(8); }), 0);
  EXPECT_EQ(on_io.get_future().get(), 8);
  EXPECT_FALSE(GetExecutor()->DoExecute(__FILE__, __LINE__, [] {}));

  // A second initialisation creates nothing, whatever the sizes say.
  Keys other = SmallKeys();
  // Differs from the 3 in use, so a replaced pool or count would be seen. The same keys size the
  // second set at the end.
  other.writer = 9;
  ASSERT_EQ(InitializeExecutor(Sizes(other)), 0);
  EXPECT_EQ(GetSlotWriter(), writer);
  EXPECT_EQ(GetExecutor(), executors[0]);
  EXPECT_EQ(GetSnapshotExecutor(), executors[4]);
  EXPECT_EQ(GetSlotWriterCount(), 3);

  // Start order of the server: executors, then the timer posting into the
  // general executor.
  ASSERT_EQ(timer::InitializeTimer(GetExecutor()), 0);
  ASSERT_EQ(StartExecutor().Code(), 0);
  // The general executor accepts work by now; had the timer been started first, a task falling due
  // could have been refused, as the DoExecute before StartExecutor was.
  ASSERT_EQ(timer::GetTimer()->Start(), 0);
  for (common::Executor* e : executors) {
    std::promise<std::string> ran;
    ASSERT_TRUE(e->DoExecute(__FILE__, __LINE__, [&] { ran.set_value(ThreadName()); }));
    // A search from position 0 backwards can match only at the start, so a result of 0 means that
    // the name begins with the prefix.
    EXPECT_EQ(ran.get_future().get().rfind("exec-", 0), 0u);
  }
  std::promise<std::string> due;
  ASSERT_NE(timer::GetTimer()->DoExecuteAt(__FILE__, __LINE__,
                                           std::chrono::steady_clock::now() + std::chrono::milliseconds(2),
                                           [&] { due.set_value(ThreadName()); }),
            0u);
  const std::string due_on = due.get_future().get();
  EXPECT_EQ(due_on.rfind("exec-", 0), 0u) << due_on;
  // A name beginning with exec-timer: would pass the check above as well, so this one is needed to
  // show that the task did not run on such a thread.
  EXPECT_NE(due_on.rfind("exec-timer:", 0), 0u) << due_on;

  // Work still running when the server stops has ended when the join
  // returns, on every executor.
  std::atomic<int> finished{0};
  for (common::Executor* e : executors) {
    // Long enough that a join which does not wait returns first.
    const auto busy = e == GetCopyExecutor() || e == GetCapacityExecutor() || e == GetSnapshotExecutor()
                          ? std::chrono::milliseconds(300)
                          : std::chrono::milliseconds(0);
    // The delay is captured by value because it ends with this pass of the loop; the counter is
    // captured by reference and is still in scope when JoinExecutor returns.
    ASSERT_TRUE(e->DoExecute(__FILE__, __LINE__, [&finished, busy] {
      std::this_thread::sleep_for(busy);
      finished.fetch_add(1);
    }));
  }

  // Stop order of the server: timer before the executors it posts into.
  timer::StopTimer();
  StopExecutor();
  // Stopping sets the flag but deletes nothing, so the pointers taken earlier can still be read
  // until ShutdownExecutor.
  EXPECT_TRUE(writer->stopped);
  EXPECT_TRUE(slot_io->stopped);
  StopExecutor();  // each pool is stopped once; a second call changes nothing
  EXPECT_TRUE(writer->stopped);
  timer::JoinTimer();
  JoinExecutor();
  // One task went to each of the five executors. If the three sleeping ones were not waited for,
  // the count would most likely still be 2 here.
  EXPECT_EQ(finished.load(), static_cast<int>(std::size(executors)));
  EXPECT_FALSE(GetExecutor()->DoExecute(__FILE__, __LINE__, [] {}));
  timer::ShutdownTimer();
  ShutdownExecutor();
  // The pools go with the shutdown; every pool thread with them.
  EXPECT_EQ(timer::GetTimer(), nullptr);
  EXPECT_EQ(GetExecutor(), nullptr);
  EXPECT_EQ(GetSlotFlusher(), nullptr);
  EXPECT_EQ(GetCopyExecutor(), nullptr);
  EXPECT_EQ(GetCapacityExecutor(), nullptr);
  EXPECT_EQ(GetSnapshotExecutor(), nullptr);
  EXPECT_EQ(GetSlotIOExecutor(), nullptr);
  EXPECT_EQ(GetSlotWriter(), nullptr);
  EXPECT_EQ(GetSlotWriterCount(), 0);
  // The accessor gives null after the shutdown, and the submission answers -4 instead of queueing
  // the task.
  EXPECT_EQ(common::threadpool::SubmitAsync(GetSlotWriter(), [] {}), -4);

  // The next server's initialisation makes pools of its own sizes, which
  // start and run.
  ASSERT_EQ(InitializeExecutor(Sizes(other)), 0);
  // The 9 that was ignored while the first set existed now takes effect, because the shutdown
  // emptied the holders and zeroed the count.
  EXPECT_EQ(GetSlotWriterCount(), 9);
  EXPECT_EQ(static_cast<common::ThreadPoolPthread*>(GetSlotWriter()->pool)->thread_cnt(), 9u);
  // The test itself does not shut this second set down; TearDown stops, joins and deletes it.
  ASSERT_EQ(StartExecutor().Code(), 0);
  std::promise<std::string> ran;
  ASSERT_TRUE(GetExecutor()->DoExecute(__FILE__, __LINE__, [&] { ran.set_value(ThreadName()); }));
  EXPECT_EQ(ran.get_future().get().rfind("exec-", 0), 0u);
}

TEST(ExecutorSet, BadSizesEndTheProcess) {
  // In this style each child starts the test program afresh instead of continuing from a fork,
  // which could inherit locks held by threads that do not exist in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    Keys keys;
    const char* assertion;
  };
  auto keys = [](auto edit) {
    // Starts from the small set, so a child makes few threads before the assertion under test ends
    // it.
    Keys k = SmallKeys();
    edit(k);
    return k;
  };
  // 0xFFFFFFF0 is positive as a long, but its low 32 bits read as -16, so MakePool refuses it like
  // any negative count.
  const Case cases[] = {
      {"flush 0", keys([](Keys& k) { k.flush = 0; }), "flush_worker > 0"},
      {"flush -1", keys([](Keys& k) { k.flush = -1; }), "flush_worker > 0"},
      {"slot io 0", keys([](Keys& k) { k.slot_io = 0; }), "s_slot_io_executor"},
      {"slot io -1", keys([](Keys& k) { k.slot_io = -1; }), "s_slot_io_executor"},
      {"slot io low 32 bits negative", keys([](Keys& k) { k.slot_io = 0xFFFFFFF0L; }), "s_slot_io_executor"},
      {"write worker 0", keys([](Keys& k) { k.writer = 0; }), "s_slot_writer"},
      {"write worker -2", keys([](Keys& k) { k.writer = -2; }), "s_slot_writer"},
  };
  for (const Case& c : cases) {
    // The expected text is searched for in the child's stderr; dup2 sends stdout there too, so the
    // assertion is found whichever of the two it is written to.
    EXPECT_DEATH(
        {
          ::dup2(2, 1);
          InitializeExecutor(Sizes(c.keys));
        },
        c.assertion)
        << c.what;
  }
  // Pools made in the children above never reach this process, so the general executor's holder is
  // empty and the first assertion in StartExecutor fails.
  EXPECT_DEATH(
      {
        ::dup2(2, 1);
        StartExecutor();
      },
      "s_executor");
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::executor
