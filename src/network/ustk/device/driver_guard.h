// The memif driver handles its peer's control messages in callbacks on the
// framework's interrupt thread, and when the peer leaves, one of them
// unmaps the peer's rings and frees their regions while a stack core may be
// inside a receive or send burst reading them (a SIGSEGV in the burst).
// The driver offers no hook of its own, so the interrupt-callback calls it
// makes are taken here (the programs export them): its callbacks run only
// while no core is inside a burst of a guarded port, and a core starts no
// burst on such a port while one of them runs.
#pragma once

#include <cstdint>

struct rte_intr_handle;

namespace zelbo::tolm::network::ustk {

// A core about to burst on a guarded port: true when it may go ahead
// (LeaveDriverBurst must follow), false while a driver callback runs.
bool EnterDriverBurst(int cpu);
void LeaveDriverBurst(int cpu);

// Ports whose driver's callbacks are guarded (memif).
bool DriverPortGuarded(int port);
// EnterDriverBurst for `port`, false also while the port is not started
// again after its server left (below).
bool EnterPortBurst(int cpu, int port);

// The memif driver dials a client port's server only when the port
// starts: once that server left (a killed process that came back), the
// link stays down for good. A watched client port whose link is down is
// stopped and started again behind the guard, every two seconds, until
// it attaches. True for a memif client port.
bool MemifClientPort(uint16_t port);
void WatchMemifClient(uint16_t port);
// Before the watched ports stop: no start runs after it returns.
void ForgetMemifClients();

// Runs `fn(arg)` where the driver's callbacks run (the framework's
// interrupt thread), one at a time with them and behind the guard, and
// returns its result (-errno when it cannot be handed over). A memif port
// stopped, started or removed on another thread is torn down under a
// callback of its driver that runs then (a SIGSEGV in the callback); on
// the interrupt thread `fn` runs at once.
int RunOnDriverThread(int (*fn)(void*), void* arg);
template <typename F>
int RunOnDriverThread(F& f) {
  return RunOnDriverThread([](void* p) { return (*static_cast<F*>(p))(); }, &f);
}
// rte_eth_dev_stop and rte_eth_dev_start, on the driver's thread for a
// memif port.
int StopDriverPort(uint16_t port);
int StartDriverPort(uint16_t port);

// For tests: `hold` runs once, on the next guarded callback, before the
// driver's code (a thread stopped there for a while).
void HoldNextGuardedCallback(void (*hold)());

// Registers `cb` on `handle` to run behind the guard, as the driver's own
// registrations do; unregistering takes the same (handle, cb, arg).
int RegisterGuardedCallback(const rte_intr_handle* handle, void (*cb)(void*), void* arg);
// Callbacks registered behind the guard and not yet unregistered.
int GuardedCallbacks();
// Unregisters what the driver left registered (its listening socket
// outlives its devices). Call before the framework's clean-up: woken by
// it, the interrupt thread reads each source's handle while the clean-up
// unmaps the memory those handles live in.
void DropDriverCallbacks();

}  // namespace zelbo::tolm::network::ustk
