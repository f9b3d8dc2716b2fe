#include "network/transport/door.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/testing/wait_until.h"
#include "network/transport/testing/net_log_lines.h"

namespace zelbo::tolm::network::transport {
namespace {

using common::test::WaitUntil;

// What the control functions of the fake core saw; reset per case.
struct DoorProbe {
  std::atomic<int> dumps_in{0};
  std::atomic<int> max_dumps_in{0};
  std::atomic<bool> release{false};
  std::atomic<bool> batch_running{false};
  std::atomic<int> closed{0};
  std::atomic<int> dumps_seen_by_close{-1};
  std::atomic<int> set_calls{0};
  std::atomic<bool> set_saw_batch{false};
  std::atomic<int> lock_seen_by_set{0};
  std::atomic<int> init_result{0};
  std::atomic<bool> ctx_alive{false};
  std::atomic<int> exit_requests{0};
  std::atomic<int> exits{0};
  std::atomic<uint32_t> worker_seen{0};
  std::atomic<bool> unlock_inside{false};
};
DoorProbe* g_probe = nullptr;
qx_ctx g_door_ctx;

int FakeDumpStat(char*, int) {
  int now = g_probe->dumps_in.fetch_add(1) + 1;
  int prev = g_probe->max_dumps_in.load();
  while (now > prev && !g_probe->max_dumps_in.compare_exchange_weak(prev, now)) {
  }
  while (!g_probe->release.load()) {
    std::this_thread::yield();
  }
  g_probe->dumps_in.fetch_sub(1);
  return -5;
}

void FakeClose(uint64_t) {
  g_probe->dumps_seen_by_close.store(g_probe->dumps_in.load());
  g_probe->closed.fetch_add(1);
}

int FakeSet(SetOptions*, unsigned) {
  g_probe->set_saw_batch.store(g_probe->batch_running.load());
  g_probe->lock_seen_by_set.store(rpc_lock.load());
  g_probe->set_calls.fetch_add(1);
  return 0;
}

void FakeProcEvents(qx_ctx*, epoll_event*, int) {
  g_probe->batch_running.store(true);
  while (!g_probe->release.load()) {
    std::this_thread::yield();
  }
  g_probe->batch_running.store(false);
}

int FakeInit(InitOptions*, unsigned) {
  // Like a start that failed half way, the context is still there.
  g_probe->ctx_alive.store(true);
  return g_probe->init_result.load();
}

void FakeExit() {
  g_probe->exits.fetch_add(1);
  g_probe->ctx_alive.store(false);
}

int FakeWorkerInit(uint16_t worker, WorkerInitOptions*) {
  g_probe->worker_seen.store(worker);
  return 0;
}

// Lets another control call in around a slow step, as the XRC transport
// does around device calls.
int FakeRegisterMem(void*, uint64_t, int) {
  rpc_write_unlock();
  g_probe->unlock_inside.store(true);
  WaitUntil([] { return g_probe->set_calls.load() > 0; });
  rpc_write_lock();
  return 7;
}

uint64_t FakeOpen(EntityAddrT*, ConnOptions*, QxStatusCallback, void*) { return static_cast<uint64_t>(-1701); }

class DoorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_probe = &probe_;
    QxCoreTable core;
    core.control.dump_stat = &FakeDumpStat;
    core.control.close_connection = &FakeClose;
    core.control.set = &FakeSet;
    core.control.proc_connection_event = &FakeProcEvents;
    core.control.init = &FakeInit;
    core.control.exit = &FakeExit;
    core.control.worker_init = &FakeWorkerInit;
    core.control.worker_exit = [](uint16_t w) -> int { return -static_cast<int>(w); };
    core.control.register_mem = &FakeRegisterMem;
    core.control.open_connection = &FakeOpen;
    core.get_ctx = []() -> qx_ctx* { return g_probe->ctx_alive.load() ? &g_door_ctx : nullptr; };
    core.exit_request = [] { g_probe->exit_requests.fetch_add(1); };
    qx_install_core(&core);
  }
  void TearDown() override {
    qx_install_core(nullptr);
    EXPECT_EQ(rpc_lock.load(), 0);
  }

  DoorProbe probe_;
};

TEST_F(DoorTest, DumpsOverlapAndAControlCallWaitsForBoth) {
  std::thread d1([] { EXPECT_EQ(QxDumpStat(nullptr, 0), -5); });
  std::thread d2([] { EXPECT_EQ(QxDumpStat(nullptr, 0), -5); });
  ASSERT_TRUE(WaitUntil([&] { return probe_.dumps_in.load() == 2; }));
  EXPECT_EQ(rpc_lock.load(), 2);
  std::thread closer([] { EXPECT_EQ(CloseConnection(1), 0); });
  // The close spins on the shared holders; give it time to slip in if the
  // lock let it.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(probe_.closed.load(), 0);
  probe_.release.store(true);
  d1.join();
  d2.join();
  closer.join();
  EXPECT_EQ(probe_.max_dumps_in.load(), 2);
  EXPECT_EQ(probe_.closed.load(), 1);
  EXPECT_EQ(probe_.dumps_seen_by_close.load(), 0);
}

TEST_F(DoorTest, ControlCallWaitsForARunningEventBatch) {
  std::thread conn([] { EXPECT_EQ(qx_proc_connection_event(&g_door_ctx, nullptr, 0), 0); });
  ASSERT_TRUE(WaitUntil([&] { return probe_.batch_running.load(); }));
  EXPECT_EQ(rpc_lock.load(), -1);
  std::thread setter([] {
    SetOptions opts;
    EXPECT_EQ(QxSet(&opts, 1), 0);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(probe_.set_calls.load(), 0);
  probe_.release.store(true);
  conn.join();
  setter.join();
  EXPECT_EQ(probe_.set_calls.load(), 1);
  EXPECT_FALSE(probe_.set_saw_batch.load());
  EXPECT_EQ(probe_.lock_seen_by_set.load(), -1);
}

TEST_F(DoorTest, WriteUnlockInsideAControlFunctionLetsOthersIn) {
  std::thread reg([] { EXPECT_EQ(RegisterMem(nullptr, 4096, 0), 7); });
  ASSERT_TRUE(WaitUntil([&] { return probe_.unlock_inside.load(); }));
  SetOptions opts;
  EXPECT_EQ(QxSet(&opts, 1), 0);
  reg.join();
  EXPECT_EQ(probe_.lock_seen_by_set.load(), -1);
}

TEST_F(DoorTest, InitFailureLeavesNoTransportButTheFallbackKeepsIt) {
  struct Case {
    int result;
    bool keeps_ctx;
  };
  const Case cases[] = {
      {0, true}, {kQxErrKovuDropped, true}, {kQxErrPolicy, false}, {kQxErrWorkerNum, false}, {kQxErrNoMemory, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    probe_.exits.store(0);
    probe_.exit_requests.store(0);
    probe_.ctx_alive.store(false);
    probe_.init_result.store(c.result);
    EXPECT_EQ(QxInit(nullptr, 0), c.result);
    EXPECT_EQ(get_qx_ctx() != nullptr, c.keeps_ctx);
    EXPECT_EQ(probe_.exit_requests.load(), c.keeps_ctx ? 0 : 1);
    EXPECT_EQ(probe_.exits.load(), c.keeps_ctx ? 0 : 1);
    if (!c.keeps_ctx) {
      probe_.init_result.store(0);
      EXPECT_EQ(QxInit(nullptr, 0), 0);
      EXPECT_NE(get_qx_ctx(), nullptr);
    }
  }
}

TEST_F(DoorTest, ResultsAndArgumentsPassTheDoorConverted) {
  // Worker ids keep their low 16 bits.
  EXPECT_EQ(rpc_call(QxRpc::kWorkerInit, 0x10003, 0), 0);
  EXPECT_EQ(probe_.worker_seen.load(), 3u);
  EXPECT_EQ(rpc_call(QxRpc::kWorkerExit, 0x20005), -5);
  // A handle passes unchanged, also the out-of-memory value.
  EXPECT_EQ(OpenConnection(nullptr, nullptr, nullptr, nullptr), static_cast<uint64_t>(-1701));
  // Functions without a result answer 0.
  EXPECT_EQ(CloseConnection(9), 0);
  EXPECT_EQ(qx_exit(), 0);
}

TEST_F(DoorTest, UnknownEntryAnswersZeroWithoutTheLock) {
  // Held exclusively here: an unknown entry must not wait for it.
  rpc_write_lock();
  EXPECT_EQ(rpc_call(static_cast<QxRpc>(16), 1, 2, 3, 4, 5), 0);
  EXPECT_EQ(rpc_call(static_cast<QxRpc>(1000)), 0);
  EXPECT_EQ(rpc_lock.load(), -1);
  rpc_write_unlock();
}

TEST_F(DoorTest, UninstalledControlFunctionFails) {
  test::NetLogLines lines;
  EXPECT_EQ(UnRegisterMem(3), kQxErrInvalid);
  EXPECT_EQ(StopServer(nullptr), kQxErrInvalid);
  EXPECT_EQ(RegisterMems(nullptr, 1 << 20), kQxErrInvalid);
  qx_install_core(nullptr);
  EXPECT_EQ(OpenConnection(nullptr, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(QxDumpStat(nullptr, 0), kQxErrInvalid);
  EXPECT_EQ(lines.Count("is not installed", kQxLogError), 5);
}

}  // namespace
}  // namespace zelbo::tolm::network::transport
