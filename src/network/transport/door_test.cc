/*
 * Checks the door against a fake core whose functions record what they saw. The DoorTest cases
 * install a partial core and use a DoorProbe to hold calls inside the lock, so that overlap,
 * exclusion and the cleanup after a failed start can be observed from other threads. A separate
 * table test installs the full set of rows and compares lock side, arguments and result for each
 * entry. Both kinds uninstall the core at the end, because the core table and the lock are shared
 * by the whole process.
 */
#include "network/transport/door.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "common/testing/wait_until.h"
#include "network/transport/testing/net_log_lines.h"

namespace zelbo::tolm::network::transport {
namespace {

using common::test::WaitUntil;

// What the control functions of the fake core saw; reset per case.
struct DoorProbe {
  // Counts the dumps inside FakeDumpStat at this moment, while max_dumps_in keeps the highest
  // number reached.
  std::atomic<int> dumps_in{0};
  std::atomic<int> max_dumps_in{0};
  // Gate for FakeDumpStat and FakeProcEvents: both stay inside the lock until a case sets it.
  std::atomic<bool> release{false};
  std::atomic<bool> batch_running{false};
  std::atomic<int> closed{0};
  // Starts at -1 so that a close that never ran differs from one that saw 0 dumps.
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
// The core's rows are plain function pointers and cannot capture the fixture, so the fakes reach
// the current case's probe through this pointer.
DoorProbe* g_probe = nullptr;
qx_ctx g_door_ctx;

int FakeDumpStat(char*, int) {
  int now = g_probe->dumps_in.fetch_add(1) + 1;
  int prev = g_probe->max_dumps_in.load();
  // Raises the maximum without a lock. A failed exchange reloads prev, so the loop ends either
  // with this value stored or with one at least as large already there.
  while (now > prev && !g_probe->max_dumps_in.compare_exchange_weak(prev, now)) {
  }
  while (!g_probe->release.load()) {
    std::this_thread::yield();
  }
  g_probe->dumps_in.fetch_sub(1);
  // A negative value, so the callers also check that the sign survives the way through int64_t and
  // back.
  return -5;
}

void FakeClose(uint64_t) {
  // Reads the number of running dumps from inside the exclusive side, where it has to be 0.
  g_probe->dumps_seen_by_close.store(g_probe->dumps_in.load());
  g_probe->closed.fetch_add(1);
}

int FakeSet(SetOptions*, unsigned) {
  g_probe->set_saw_batch.store(g_probe->batch_running.load());
  // Taken while QxSet is in progress, so it shows the side that call holds.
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
  // Legal only because rpc_call holds the exclusive side here. The lock must be taken back before
  // returning: rpc_call will store 0 afterwards, which would otherwise release a lock some other
  // caller holds.
  rpc_write_unlock();
  g_probe->unlock_inside.store(true);
  // Waits for a QxSet that can complete only while the lock is open, which proves that another
  // control call got in.
  WaitUntil([] { return g_probe->set_calls.load() > 0; });
  rpc_write_lock();
  return 7;
}

// A handle with its high bits set; a conversion through int or an error check along the way would
// show up in the result.
uint64_t FakeOpen(EntityAddrT*, ConnOptions*, QxStatusCallback, void*) { return static_cast<uint64_t>(-1701); }

class DoorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_probe = &probe_;
    // A local is enough, as installing copies it. The rows not set below, such as unregister_mem
    // and stop_server, are the ones UninstalledControlFunctionFails calls.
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
    // The lock outlives the case, so one left held would make calls in later cases spin.
    EXPECT_EQ(rpc_lock.load(), 0);
  }

  DoorProbe probe_;
};

TEST_F(DoorTest, DumpsOverlapAndAControlCallWaitsForBoth) {
  std::thread d1([] { EXPECT_EQ(QxDumpStat(nullptr, 0), -5); });
  std::thread d2([] { EXPECT_EQ(QxDumpStat(nullptr, 0), -5); });
  // Both dumps can be inside together only if the lock is truly shared. They stay there until
  // release is set, which keeps the count at 2 for the next check.
  ASSERT_TRUE(WaitUntil([&] { return probe_.dumps_in.load() == 2; }));
  EXPECT_EQ(rpc_lock.load(), 2);
  std::thread closer([] { EXPECT_EQ(CloseConnection(1), 0); });
  // The close spins on the shared holders; give it time to slip in if the
  // lock let it.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // Still 0 because the close needs the count to be exactly 0 and finds 2.
  EXPECT_EQ(probe_.closed.load(), 0);
  probe_.release.store(true);
  d1.join();
  d2.join();
  closer.join();
  EXPECT_EQ(probe_.max_dumps_in.load(), 2);
  EXPECT_EQ(probe_.closed.load(), 1);
  // FakeDumpStat lowers dumps_in before its caller gives up the shared side, so a close that
  // waited for both dumps sees 0.
  EXPECT_EQ(probe_.dumps_seen_by_close.load(), 0);
}

TEST_F(DoorTest, ControlCallWaitsForARunningEventBatch) {
  std::thread conn([] { EXPECT_EQ(qx_proc_connection_event(&g_door_ctx, nullptr, 0), 0); });
  ASSERT_TRUE(WaitUntil([&] { return probe_.batch_running.load(); }));
  // The batch runs on the exclusive side, unlike the dumps of the case above, which show as a
  // positive count.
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
  // False means that the batch had finished when FakeSet ran, not merely that both calls
  // completed.
  EXPECT_FALSE(probe_.set_saw_batch.load());
  EXPECT_EQ(probe_.lock_seen_by_set.load(), -1);
}

TEST_F(DoorTest, WriteUnlockInsideAControlFunctionLetsOthersIn) {
  std::thread reg([] { EXPECT_EQ(RegisterMem(nullptr, 4096, 0), 7); });
  ASSERT_TRUE(WaitUntil([&] { return probe_.unlock_inside.load(); }));
  SetOptions opts;
  // If RegisterMem kept the lock, this call would spin while FakeRegisterMem waits for it.
  EXPECT_EQ(QxSet(&opts, 1), 0);
  reg.join();
  // The set ran under an exclusive hold of its own, not in the gap without one.
  EXPECT_EQ(probe_.lock_seen_by_set.load(), -1);
}

TEST_F(DoorTest, InitFailureLeavesNoTransportButTheFallbackKeepsIt) {
  struct Case {
    int result;
    bool keeps_ctx;
  };
  // The first three results leave a transport in place: a clean start, a start without one
  // transport, and a refused second start. The others are failures that must run the teardown.
  const Case cases[] = {
      {0, true},
      {kQxErrKovuDropped, true},
      {kQxErrAlreadyInit, true},
      {kQxErrPolicy, false},
      {kQxErrWorkerNum, false},
      {kQxErrNoMemory, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    probe_.exits.store(0);
    probe_.exit_requests.store(0);
    // Cleared for each case, so a context found after QxInit comes from this start and not from
    // the case before.
    probe_.ctx_alive.store(false);
    probe_.init_result.store(c.result);
    EXPECT_EQ(QxInit(nullptr, 0), c.result);
    EXPECT_EQ(get_qx_ctx() != nullptr, c.keeps_ctx);
    // The exit request and the exit go together: one each after a failure, none when the context
    // is kept.
    EXPECT_EQ(probe_.exit_requests.load(), c.keeps_ctx ? 0 : 1);
    EXPECT_EQ(probe_.exits.load(), c.keeps_ctx ? 0 : 1);
    if (!c.keeps_ctx) {
      // After the teardown a new start must work and bring a context back.
      probe_.init_result.store(0);
      EXPECT_EQ(QxInit(nullptr, 0), 0);
      EXPECT_NE(get_qx_ctx(), nullptr);
    }
  }
}

TEST_F(DoorTest, ResultsAndArgumentsPassTheDoorConverted) {
  // Worker ids keep their low 16 bits.
  EXPECT_EQ(rpc_call(QxRpc::kWorkerInit, 0x10003, 0), 0);
  // 0x10003 loses its upper bits and arrives as 3; in the next call 0x20005 arrives as 5 and comes
  // back negated.
  EXPECT_EQ(probe_.worker_seen.load(), 3u);
  EXPECT_EQ(rpc_call(QxRpc::kWorkerExit, 0x20005), -5);
  // A handle passes unchanged, also the out-of-memory value.
  EXPECT_EQ(OpenConnection(nullptr, nullptr, nullptr, nullptr), static_cast<uint64_t>(-1701));
  // Functions without a result answer 0.
  EXPECT_EQ(CloseConnection(9), 0);
  EXPECT_EQ(qx_exit(), 0);
}

// What the last control function of the full table below saw.
struct EntrySeen {
  int32_t lock = 0;
  std::vector<uint64_t> args;
};
EntrySeen g_entry_seen;
// Records the lock and the arguments from inside a control function. Ints are widened with their
// sign, so -2 compares equal to the value that DoorArgOf produces.
template <typename... A>
void SeeEntry(A... args) {
  g_entry_seen.lock = rpc_lock.load();
  g_entry_seen.args = {static_cast<uint64_t>(args)...};
}
uint64_t P(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Every entry of the door with every row installed: the side of the lock it
// runs under, its arguments in order and its result as converted.
TEST(DoorTableTest, EveryEntryRunsOnItsSideWithItsArgumentsAndConvertedResult) {
  QxCoreTable core;
  QxControlTable& t = core.control;
  t.dump_stat = [](char* b, int n) {
    SeeEntry(P(b), n);
    return -3;
  };
  t.init = [](InitOptions* o, unsigned m) {
    SeeEntry(P(o), m);
    // Must be 0: on a failure QxInit would call qx_exit, whose SeeEntry() would overwrite what was
    // recorded here.
    return 0;
  };
  t.exit = [] { SeeEntry(); };
  t.worker_init = [](uint16_t w, WorkerInitOptions* o) {
    SeeEntry(w, P(o));
    return 4;
  };
  t.worker_exit = [](uint16_t w) {
    SeeEntry(w);
    return kQxErrNotInit;
  };
  t.set = [](SetOptions* o, unsigned m) {
    SeeEntry(P(o), m);
    return kQxErrNotInit;
  };
  t.register_mem = [](void* p, uint64_t n, int f) {
    SeeEntry(P(p), n, f);
    return 12;
  };
  t.unregister_mem = [](int id) { SeeEntry(id); };
  t.register_mems = [](void* p, uint64_t n) {
    SeeEntry(P(p), n);
    return 9;
  };
  t.unregister_mems = [](int id) { SeeEntry(id); };
  t.start_server = [](EntityAddrT* a, int n, QxAcceptCallback cb, void* c) {
    SeeEntry(P(a), n, P(reinterpret_cast<void*>(cb)), P(c));
    return kQxErrBind;
  };
  t.stop_server = [](EntityAddrT* a) { SeeEntry(P(a)); };
  t.open_connection = [](EntityAddrT* a, ConnOptions* o, QxStatusCallback cb, void* c) {
    SeeEntry(P(a), P(o), P(reinterpret_cast<void*>(cb)), P(c));
    // Needs all 64 bits, so a narrowing anywhere on the way back changes it.
    return uint64_t{0xabcdef0123456789};
  };
  t.close_connection = [](uint64_t h) { SeeEntry(h); };
  t.reset_connection = [](uint64_t h) { SeeEntry(h); };
  t.proc_connection_event = [](qx_ctx* c, epoll_event* e, int n) { SeeEntry(P(c), P(e), n); };
  qx_install_core(&core);

  char buf[8];
  // The pointers made from buf are only compared, not followed. Distinct offsets give distinct
  // addresses, so swapped arguments are noticed.
  InitOptions* init_opts = reinterpret_cast<InitOptions*>(buf + 1);
  WorkerInitOptions wopts;
  SetOptions sopts;
  auto* addr = reinterpret_cast<EntityAddrT*>(buf + 2);
  auto* conn_opts = reinterpret_cast<ConnOptions*>(buf + 3);
  QxAcceptCallback accept = [](uint64_t, void*, int, void*) { return 0; };
  QxStatusCallback status = [](void*, uint64_t, int) { return 0; };
  auto* events = reinterpret_cast<epoll_event*>(buf + 4);
  uint64_t neg = static_cast<uint64_t>(-2);  // how a negative int argument travels
  struct Case {
    const char* name;
    std::function<int64_t()> call;
    int64_t result;
    int32_t lock;
    std::vector<uint64_t> args;
  };
  const Case cases[] = {
      {"QxDumpStat", [&] { return QxDumpStat(buf, 77); }, -3, 1, {P(buf), 77}},
      {"QxInit", [&] { return QxInit(init_opts, 0x1000); }, 0, -1, {P(init_opts), 0x1000}},
      {"qx_exit", [&] { return qx_exit(); }, 0, -1, {}},
      {"QxWorkerInit", [&] { return QxWorkerInit(7, &wopts); }, 4, -1, {7, P(&wopts)}},
      {"QxWorkerExit", [&] { return QxWorkerExit(65535); }, kQxErrNotInit, -1, {65535}},
      {"QxSet", [&] { return QxSet(&sopts, 1); }, kQxErrNotInit, -1, {P(&sopts), 1}},
      {"RegisterMem", [&] { return RegisterMem(buf, 8192, -2); }, 12, -1, {P(buf), 8192, neg}},
      {"UnRegisterMem", [&] { return UnRegisterMem(-2); }, 0, -1, {neg}},
      {"RegisterMems", [&] { return RegisterMems(buf, 1 << 20); }, 9, -1, {P(buf), 1 << 20}},
      {"UnRegisterMems", [&] { return UnRegisterMems(3); }, 0, -1, {3}},
      {"StartServer",
       [&] { return StartServer(addr, 2, accept, buf); },
       kQxErrBind,
       -1,
       {P(addr), 2, P(reinterpret_cast<void*>(accept)), P(buf)}},
      {"StopServer", [&] { return StopServer(addr); }, 0, -1, {P(addr)}},
      {"OpenConnection",
       [&] { return static_cast<int64_t>(OpenConnection(addr, conn_opts, status, buf)); },
       static_cast<int64_t>(uint64_t{0xabcdef0123456789}),
       -1,
       {P(addr), P(conn_opts), P(reinterpret_cast<void*>(status)), P(buf)}},
      {"CloseConnection", [&] { return CloseConnection(0xffff000000000001); }, 0, -1, {0xffff000000000001}},
      {"ResetConnection", [&] { return ResetConnection(42); }, 0, -1, {42}},
      {"qx_proc_connection_event",
       [&] { return qx_proc_connection_event(&g_door_ctx, events, 16); },
       0,
       -1,
       {P(&g_door_ctx), P(events), 16}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_entry_seen = EntrySeen{};
    // No call in this test brings the lock to 99, so an entry that never reached its control
    // function fails the comparison below.
    g_entry_seen.lock = 99;
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(g_entry_seen.lock, c.lock);
    EXPECT_EQ(g_entry_seen.args, c.args);
    // Each entry must release its side before the next one runs.
    EXPECT_EQ(rpc_lock.load(), 0);
  }
  qx_install_core(nullptr);
}

TEST_F(DoorTest, UnknownEntryAnswersZeroWithoutTheLock) {
  // Held exclusively here: an unknown entry must not wait for it.
  rpc_write_lock();
  // 16 equals kCount, the first value past the table. This thread already holds the lock, so an
  // attempt to take it would never return.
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
  // From here on the whole table is empty, so rows that were set in SetUp fail as well.
  qx_install_core(nullptr);
  EXPECT_EQ(OpenConnection(nullptr, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(QxDumpStat(nullptr, 0), kQxErrInvalid);
  // One line for each of the five calls above: three on missing rows and two on the empty table.
  EXPECT_EQ(lines.Count("is not installed", kQxLogError), 5);
}

}  // namespace
}  // namespace zelbo::tolm::network::transport
