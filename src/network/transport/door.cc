/*
 * Carries control calls from typed wrappers to the installed core's functions. A wrapper packs its
 * arguments into 64-bit integers and hands them to rpc_call, which picks a row of kRegisteredRpc,
 * takes the row's side of rpc_lock and runs its trampoline; that unpacks the arguments and calls
 * through g_qx_core. The core must be installed first, as a row left empty ends in a logged error.
 * QxInit goes further than the other wrappers: after most failures it also tears down what the
 * start left behind.
 */
#include "network/transport/door.h"

#include <cstdint>
#include <type_traits>

#include "network/transport/base/log.h"

namespace zelbo::tolm::network::transport {

std::atomic<int32_t> rpc_lock{0};

namespace {

QxCoreTable g_qx_core;

inline void DoorPause() { __builtin_ia32_pause(); }

// Spins while the value is negative, then tries to raise the count by one. The compare-exchange
// fails if another caller changed the value since the load, or spuriously, and the loop then
// starts over from a fresh load.
void RpcReadLock() {
  for (;;) {
    int32_t v = rpc_lock.load(std::memory_order_relaxed);
    if (v < 0) {
      DoorPause();
      continue;
    }
    if (rpc_lock.compare_exchange_weak(v, v + 1, std::memory_order_seq_cst, std::memory_order_relaxed)) {
      return;
    }
  }
}

// The release order makes what this caller did under the lock visible to the exclusive holder that
// later finds the count at 0.
void RpcReadUnlock() { rpc_lock.fetch_sub(1, std::memory_order_release); }

// Undoes DoorArgOf on the far side. Narrow types keep the low bits, so 0xfffffffffffffffe becomes
// the int -2 again.
template <typename T>
T DoorArgAs(uint64_t a) {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<T>(static_cast<uintptr_t>(a));
  } else {
    return static_cast<T>(a);
  }
}

// What a trampoline reports when the core left its row out.
constexpr int64_t kRowMissing = INT64_MIN;

// A nonzero shared selects the shared side in rpc_call; the trampoline itself takes no lock and
// relies on rpc_call holding it.
struct RpcEntry {
  uint64_t shared;
  int64_t (*trampoline)(const QxControlTable& t, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4);
};

// Result conversions: ints are sign-extended, the handle passes unchanged,
// the functions without a result answer 0; worker ids keep their low 16
// bits.
#define QX_ROW(row) \
  if (t.row == nullptr) return kRowMissing
// Rows are found by the numeric value of QxRpc, so their order must follow the enum exactly; a
// swapped pair would run the wrong function with the wrong argument types. A row too few still
// compiles and leaves a null trampoline at the end.
constexpr RpcEntry kRegisteredRpc[static_cast<int>(QxRpc::kCount)] = {
    {1,
     [](const QxControlTable& t, uint64_t a1, uint64_t a2, uint64_t, uint64_t) -> int64_t {
       QX_ROW(dump_stat);
       return t.dump_stat(DoorArgAs<char*>(a1), DoorArgAs<int>(a2));
     }},
    {0,
     [](const QxControlTable& t, uint64_t a1, uint64_t a2, uint64_t, uint64_t) -> int64_t {
       QX_ROW(init);
       return t.init(DoorArgAs<InitOptions*>(a1), DoorArgAs<unsigned>(a2));
     }},
    {0,
     [](const QxControlTable& t, uint64_t, uint64_t, uint64_t, uint64_t) -> int64_t {
       QX_ROW(exit);
       t.exit();
       return 0;
     }},
    {0,
     [](const QxControlTable& t, uint64_t a1, uint64_t a2, uint64_t, uint64_t) -> int64_t {
       QX_ROW(worker_init);
       return t.worker_init(DoorArgAs<uint16_t>(a1), DoorArgAs<WorkerInitOptions*>(a2));
     }},
    {0,
     [](const QxControlTable& t, uint64_t a1, uint64_t, uint64_t, uint64_t) -> int64_t {
       QX_ROW(worker_exit);
       return t.worker_exit(DoorArgAs<uint16_t>(a1));
     }},
    {0,
     [](const QxControlTable& t, uint64_t a1, uint64_t a2, uint64_t, uint64_t) -> int64_t {
       QX_ROW(set);
       return t.set(DoorArgAs<SetOptions*>(a1), DoorArgAs<unsigned>(a2));
     }},
    {0,
     [](const QxControlTable& t, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t) -> int64_t {
       QX_ROW(register_mem);
       return t.register_mem(DoorArgAs<void*>(a1), a2, DoorArgAs<int>(a3));
     }},
    {0,
     [](const QxControlTable& t, uint64_t a1, uint64_t, uint64_t, uint64_t) -> int64_t {
       QX_ROW(unregister_mem);
       t.unregister_mem(DoorArgAs<int>(a1));
       return 0;
     }},
    {0,
     [](const QxControlTable& t, uint64_t a1, uint64_t a2, uint64_t, uint64_t) -> int64_t {
       QX_ROW(register_mems);
       return t.register_mems(DoorArgAs<void*>(a1), a2);
     }},
    {0,
     [](const QxControlTable& t, uint64_t a1, uint64_t, uint64_t, uint64_t) -> int64_t {
       QX_ROW(unregister_mems);
       t.unregister_mems(DoorArgAs<int>(a1));
       return 0;
     }},
    {0,
     [](const QxControlTable& t, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4) -> int64_t {
       QX_ROW(start_server);
       return t.start_server(DoorArgAs<EntityAddrT*>(a1), DoorArgAs<int>(a2), DoorArgAs<QxAcceptCallback>(a3), DoorArgAs<void*>(a4));
     }},
    {0,
     [](const QxControlTable& t, uint64_t a1, uint64_t, uint64_t, uint64_t) -> int64_t {
       QX_ROW(stop_server);
       t.stop_server(DoorArgAs<EntityAddrT*>(a1));
       return 0;
     }},
    {0,
     [](const QxControlTable& t, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4) -> int64_t {
       QX_ROW(open_connection);
       return static_cast<int64_t>(t.open_connection(DoorArgAs<EntityAddrT*>(a1), DoorArgAs<ConnOptions*>(a2),
                                                     DoorArgAs<QxStatusCallback>(a3), DoorArgAs<void*>(a4)));
     }},
    {0,
     [](const QxControlTable& t, uint64_t a1, uint64_t, uint64_t, uint64_t) -> int64_t {
       QX_ROW(close_connection);
       t.close_connection(a1);
       return 0;
     }},
    {0,
     [](const QxControlTable& t, uint64_t a1, uint64_t, uint64_t, uint64_t) -> int64_t {
       QX_ROW(reset_connection);
       t.reset_connection(a1);
       return 0;
     }},
    {0,
     [](const QxControlTable& t, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t) -> int64_t {
       QX_ROW(proc_connection_event);
       t.proc_connection_event(DoorArgAs<qx_ctx*>(a1), DoorArgAs<epoll_event*>(a2), DoorArgAs<int>(a3));
       return 0;
     }},
};
#undef QX_ROW

}  // namespace

// Copies the table, so the caller's may be a local that goes away afterwards; null puts an empty
// table back. It takes no lock, so no control call may be running meanwhile.
void qx_install_core(const QxCoreTable* table) { g_qx_core = table != nullptr ? *table : QxCoreTable{}; }

const QxCoreTable& qx_core() { return g_qx_core; }

qx_ctx* get_qx_ctx() { return g_qx_core.get_ctx != nullptr ? g_qx_core.get_ctx() : nullptr; }

void rpc_write_lock() {
  for (;;) {
    // Set anew on each pass, because a failed compare-exchange overwrites it with the value found.
    // If it kept a 2 from two shared holders, the next try would swap 2 for -1 and run alongside
    // them.
    int32_t expected = 0;
    if (rpc_lock.compare_exchange_weak(expected, -1, std::memory_order_seq_cst, std::memory_order_relaxed)) {
      return;
    }
    DoorPause();
  }
}

// A plain store is enough because nobody else changes the value while it is -1. Called without the
// exclusive side, it would wipe out the count of shared holders.
void rpc_write_unlock() { rpc_lock.store(0, std::memory_order_release); }

int64_t rpc_call(QxRpc which, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5) {
  (void)a5;  // no control function takes a fifth argument
  auto index = static_cast<uint32_t>(which);
  if (index >= static_cast<uint32_t>(QxRpc::kCount)) {
    return 0;
  }
  // The row is known to exist here: the unsigned comparison above has turned away index 16 and
  // beyond.
  const RpcEntry& entry = kRegisteredRpc[index];
  int64_t result;
  if (entry.shared != 0) {
    RpcReadLock();
    result = entry.trampoline(g_qx_core.control, a1, a2, a3, a4);
    RpcReadUnlock();
  } else {
    rpc_write_lock();
    result = entry.trampoline(g_qx_core.control, a1, a2, a3, a4);
    rpc_write_unlock();
  }
  // Checked once the lock is released, so the error is logged outside it. Results converted from
  // int reach down only to -2147483648 and cannot be mistaken for kRowMissing.
  if (result == kRowMissing) {
    QX_LOG(kQxLogError, "Control function %u is not installed.\n", index);
    return which == QxRpc::kOpenConnection ? 0 : kQxErrInvalid;
  }
  return result;
}

namespace {
// Widens one argument for the trip through rpc_call. A negative int is sign-extended, so -2
// travels as 0xfffffffffffffffe.
template <typename T>
uint64_t DoorArgOf(T v) {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<uintptr_t>(v);
  } else {
    return static_cast<uint64_t>(v);
  }
}
}  // namespace

int QxInit(InitOptions* options, unsigned mask) {
  // If the init row is empty, this yields kQxErrInvalid, which takes the teardown path below like
  // other failures.
  int ret = static_cast<int>(rpc_call(QxRpc::kInit, DoorArgOf(options), mask));
  // A second start is refused without touching the running transport.
  if (ret != 0 && ret != kQxErrKovuDropped && ret != kQxErrAlreadyInit) {
    // Whatever the failed start left running goes.
    if (g_qx_core.exit_request != nullptr) {
      // Runs before qx_exit and outside the lock, as rpc_call has already let go of it. For the
      // same reason qx_exit can take the exclusive side again without waiting on itself.
      g_qx_core.exit_request();
    }
    qx_exit();
  }
  // The caller gets the start's own error; the result of qx_exit is dropped.
  return ret;
}

int QxSet(SetOptions* options, unsigned mask) {
  return static_cast<int>(rpc_call(QxRpc::kSet, DoorArgOf(options), mask));
}
int QxDumpStat(char* buffer, int length) {
  return static_cast<int>(rpc_call(QxRpc::kDumpStat, DoorArgOf(buffer), DoorArgOf(length)));
}
int QxWorkerInit(uint16_t worker, WorkerInitOptions* options) {
  return static_cast<int>(rpc_call(QxRpc::kWorkerInit, worker, DoorArgOf(options)));
}
int QxWorkerExit(uint16_t worker) { return static_cast<int>(rpc_call(QxRpc::kWorkerExit, worker)); }
int RegisterMem(void* start, uint64_t length, int flags) {
  return static_cast<int>(rpc_call(QxRpc::kRegisterMem, DoorArgOf(start), length, DoorArgOf(flags)));
}
// The core's function has no result, so 0 says only that it was installed and ran, not that the id
// was known. The same holds for the other wrappers whose trampoline answers 0.
int UnRegisterMem(int id) { return static_cast<int>(rpc_call(QxRpc::kUnregisterMem, DoorArgOf(id))); }
int RegisterMems(void* start, uint64_t length) {
  return static_cast<int>(rpc_call(QxRpc::kRegisterMems, DoorArgOf(start), length));
}
int UnRegisterMems(int first_id) { return static_cast<int>(rpc_call(QxRpc::kUnregisterMems, DoorArgOf(first_id))); }
int StartServer(EntityAddrT* addr, int server_workers, QxAcceptCallback cb, void* ctx) {
  return static_cast<int>(
      rpc_call(QxRpc::kStartServer, DoorArgOf(addr), DoorArgOf(server_workers), DoorArgOf(cb), DoorArgOf(ctx)));
}
int StopServer(EntityAddrT* addr) { return static_cast<int>(rpc_call(QxRpc::kStopServer, DoorArgOf(addr))); }
uint64_t OpenConnection(EntityAddrT* addr, ConnOptions* options, QxStatusCallback cb, void* ctx) {
  return static_cast<uint64_t>(
      rpc_call(QxRpc::kOpenConnection, DoorArgOf(addr), DoorArgOf(options), DoorArgOf(cb), DoorArgOf(ctx)));
}
int CloseConnection(uint64_t handle) { return static_cast<int>(rpc_call(QxRpc::kCloseConnection, handle)); }
int ResetConnection(uint64_t handle) { return static_cast<int>(rpc_call(QxRpc::kResetConnection, handle)); }
// The exclusive side is held for the whole batch, so a long batch delays the other control calls,
// dumps included.
int qx_proc_connection_event(qx_ctx* ctx, epoll_event* events, int count) {
  return static_cast<int>(rpc_call(QxRpc::kProcConnectionEvent, DoorArgOf(ctx), DoorArgOf(events), DoorArgOf(count)));
}
int qx_exit() { return static_cast<int>(rpc_call(QxRpc::kExit)); }

}  // namespace zelbo::tolm::network::transport
