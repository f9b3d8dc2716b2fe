// The control door: every control operation of the transport enters through
// rpc_call, which runs the core's control function under one process-wide
// spin read-write lock, rpc_lock. Statistics dumps take the shared side,
// everything else (the connection thread's event batches included) the
// exclusive side. The data path never touches the lock.
//
// The lock is not re-entrant: a control function, and any callback that the
// transport runs while one runs, must not call back into the door.
#pragma once

#include <atomic>
#include <cstdint>

#include "network/transport/transport.h"

namespace zelbo::tolm::network::transport {

// 0 free, n > 0 held shared by n callers, -1 held exclusively.
extern std::atomic<int32_t> rpc_lock;

// The door's entries, in table order.
enum class QxRpc : uint32_t {
  kDumpStat = 0,
  kInit,
  kExit,
  kWorkerInit,
  kWorkerExit,
  kSet,
  kRegisterMem,
  kUnregisterMem,
  kRegisterMems,
  kUnregisterMems,
  kStartServer,
  kStopServer,
  kOpenConnection,
  kCloseConnection,
  kResetConnection,
  kProcConnectionEvent,
  kCount,
};

// Runs the control function of `which` under its side of the lock with the
// generic arguments and returns its converted result. An entry outside the
// table yields 0 without touching the lock; an entry whose control function
// the core has not installed yields -1700 (a handle of 0 for
// kOpenConnection).
int64_t rpc_call(QxRpc which, uint64_t a1 = 0, uint64_t a2 = 0, uint64_t a3 = 0, uint64_t a4 = 0, uint64_t a5 = 0);

// For code already under the exclusive side: let others in around a slow
// device call. Transport state may change in between.
void rpc_write_unlock();
void rpc_write_lock();

// The public control API. Results: 0 or a negative transport code.
// QxInit: 0; -1759 up without the user-space TCP transport; -1711 refused
// while a transport runs (which goes on); any other value is a failure after
// which no transport is left (QxExit and qx_exit run).
int QxInit(InitOptions* options, unsigned mask);
int QxSet(SetOptions* options, unsigned mask);
int QxDumpStat(char* buffer, int length);
int QxWorkerInit(uint16_t worker, WorkerInitOptions* options);
int QxWorkerExit(uint16_t worker);
int RegisterMem(void* start, uint64_t length, int flags);
int UnRegisterMem(int id);
int RegisterMems(void* start, uint64_t length);
int UnRegisterMems(int first_id);
int StartServer(EntityAddrT* addr, int server_workers, QxAcceptCallback cb, void* ctx);
int StopServer(EntityAddrT* addr);
uint64_t OpenConnection(EntityAddrT* addr, ConnOptions* options, QxStatusCallback cb, void* ctx);
int CloseConnection(uint64_t handle);
int ResetConnection(uint64_t handle);
// The connection thread's calls.
int qx_proc_connection_event(qx_ctx* ctx, epoll_event* events, int count);
int qx_exit();

}  // namespace zelbo::tolm::network::transport
