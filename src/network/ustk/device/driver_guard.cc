#include "network/ustk/device/driver_guard.h"

#include <dlfcn.h>
#include <rte_alarm.h>
#include <rte_dev.h>
#include <rte_devargs.h>
#include <rte_ethdev.h>
#include <rte_interrupts.h>
#include <rte_pause.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "network/ustk/base/log.h"
#include "network/ustk/core.h"
#include "network/ustk/device/dpdk_module.h"

#if defined(QN_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace zelbo::tolm::network::ustk {
namespace {

using RegisterFn = int (*)(const rte_intr_handle*, rte_intr_callback_fn, void*);
using UnregisterFn = int (*)(const rte_intr_handle*, rte_intr_callback_fn, void*);
using PendingFn = int (*)(const rte_intr_handle*, rte_intr_callback_fn, void*, rte_intr_unregister_callback_fn);

// The framework's own functions, past this program's.
template <typename Fn>
Fn Next(const char* name, const char* version) {
  void* f = dlvsym(RTLD_NEXT, name, version);
  if (f == nullptr) f = dlsym(RTLD_NEXT, name);
  return reinterpret_cast<Fn>(f);
}
RegisterFn RealRegister() {
  static const RegisterFn f = Next<RegisterFn>("rte_intr_callback_register", "DPDK_23");
  return f;
}
UnregisterFn RealUnregister() {
  static const UnregisterFn f = Next<UnregisterFn>("rte_intr_callback_unregister", "DPDK_23");
  return f;
}
PendingFn RealPending() {
  static const PendingFn f = Next<PendingFn>("rte_intr_callback_unregister_pending", "EXPERIMENTAL");
  return f;
}

// Cores inside a burst of a guarded port, one counter per CPU on a line
// of its own; a writer is a driver callback running.
struct alignas(64) BurstSlot {
  std::atomic<int> inside{0};
};
BurstSlot g_slots[kUstkMaxCores];
std::atomic<int> g_writer{0};
// Guards no data: it runs the driver callbacks one at a time, so that one
// ending (g_writer back to 0) cannot let the cores in while another runs.
common::Mutex g_writer_mutex;

// A callback registered behind the guard: the framework holds the entry
// as its argument.
struct Entry {
  int fd;
  rte_intr_callback_fn cb;
  void* arg;
  rte_intr_unregister_callback_fn ucb;
};
common::Mutex g_table_mutex;
std::vector<Entry*> g_table GUARDED_BY(g_table_mutex);

// The writer's side: `f` runs while no core is inside a burst.
template <typename F>
void BehindGuard(F&& f) {
  common::MutexLock lock(g_writer_mutex);
  g_writer.store(1, std::memory_order_seq_cst);
  for (BurstSlot& s : g_slots) {
    while (s.inside.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  }
  f();
  g_writer.store(0, std::memory_order_release);
}

std::atomic<void (*)()> g_hold{nullptr};

void RunGuarded(void* p) {
  auto* e = static_cast<Entry*>(p);
#if defined(QN_TSAN)
  // The framework's lock orders the registration before this run, and this
  // run before a successful unregister frees the entry; the framework is
  // not built for ThreadSanitizer, so both are marked on the entry.
  __tsan_acquire(e);
#endif
  // The callback may unregister itself: nothing of the entry is read after.
  const rte_intr_callback_fn cb = e->cb;
  void* const arg = e->arg;
#if defined(QN_TSAN)
  __tsan_release(e);
#endif
  if (void (*hold)() = g_hold.exchange(nullptr)) hold();
  BehindGuard([&] { cb(arg); });
}

// A function handed to the interrupt thread; the caller waits for it.
struct DriverJob {
  int (*fn)(void*) = nullptr;
  void* arg = nullptr;
  common::Mutex mutex;
  common::CondVar done_cond;
  bool done GUARDED_BY(mutex) = false;
  int rc GUARDED_BY(mutex) = 0;
};

void RunDriverJob(void* p) {
  auto* job = static_cast<DriverJob*>(p);
#if defined(QN_TSAN)
  // Handed over through the framework's alarm list, which is not built for
  // ThreadSanitizer.
  __tsan_acquire(job);
#endif
  int rc = 0;
  BehindGuard([&] { rc = job->fn(job->arg); });
  common::MutexLock lock(job->mutex);
  job->rc = rc;
  job->done = true;
  job->done_cond.notify_all();
}

bool IsMemif(uint16_t port) {
  rte_eth_dev_info info{};
  return rte_eth_dev_info_get(port, &info) == 0 && info.driver_name != nullptr &&
         std::strcmp(info.driver_name, "net_memif") == 0;
}

void Forget(Entry* e) {
  common::MutexLock lock(g_table_mutex);
  g_table.erase(std::remove(g_table.begin(), g_table.end(), e), g_table.end());
}

void AfterPendingUnregister(rte_intr_handle* handle, void* p) {
  auto* e = static_cast<Entry*>(p);
  Forget(e);
  if (e->ucb != nullptr) e->ucb(handle, e->arg);
  delete e;
}

// With `ucb`, the matching entries take it as theirs (under the lock: a
// pending unregistration may end an entry meanwhile).
std::vector<Entry*> Matching(const rte_intr_handle* handle, rte_intr_callback_fn cb, void* arg,
                             rte_intr_unregister_callback_fn ucb = nullptr) {
  const int fd = rte_intr_fd_get(handle);
  std::vector<Entry*> out;
  common::MutexLock lock(g_table_mutex);
  for (Entry* e : g_table) {
    if (e->fd == fd && e->cb == cb && (arg == reinterpret_cast<void*>(-1) || e->arg == arg)) {
      if (ucb != nullptr) e->ucb = ucb;
      out.push_back(e);
    }
  }
  return out;
}

// Registrations made by the memif driver's own code.
bool FromGuardedDriver(const void* caller) {
  Dl_info info{};
  return dladdr(caller, &info) != 0 && info.dli_fname != nullptr &&
         std::strstr(info.dli_fname, "librte_net_memif") != nullptr;
}

// Watched memif client ports. The alarm runs on the interrupt thread, as
// the driver's callbacks do, so a start never overlaps their handshake.
constexpr uint64_t kReattachUs = 1000000;
// Down this many ticks running: a start's handshake had its time.
constexpr int kDownTicks = 2;
common::Mutex g_watch_mutex;
bool g_watched[kUstkMaxPorts] GUARDED_BY(g_watch_mutex) = {};
int g_down_ticks[kUstkMaxPorts] GUARDED_BY(g_watch_mutex) = {};
bool g_armed GUARDED_BY(g_watch_mutex) = false;
// A port whose start failed stays stopped; set and cleared behind the
// guard only, read by cores inside a burst.
std::atomic<bool> g_stopped[kUstkMaxPorts] = {};

void Reattach(uint16_t port) EXCLUSIVE_LOCKS_REQUIRED(g_watch_mutex) {
  rte_eth_link link{};
  const bool down =
      g_stopped[port].load() || (rte_eth_link_get_nowait(port, &link) == 0 && link.link_status == RTE_ETH_LINK_DOWN);
  g_down_ticks[port] = down ? g_down_ticks[port] + 1 : 0;
  if (g_down_ticks[port] < kDownTicks) return;
  g_down_ticks[port] = 0;
  int rc = 0;
  BehindGuard([&] {
    if (!g_stopped[port].load()) {
      rte_eth_dev_stop(port);
      g_stopped[port].store(true);
    }
    rc = rte_eth_dev_start(port);
    if (rc == 0) g_stopped[port].store(false);
  });
  if (rc == 0) {
    USTK_LOG(kUstkLogNotice, "port%u: its memif server left, the port dials it again.\n", port);
  }
}

void ReattachTick(void*) {
  common::MutexLock lock(g_watch_mutex);
  if (!g_armed) return;
  for (uint16_t p = 0; p < kUstkMaxPorts; ++p) {
    if (g_watched[p]) Reattach(p);
  }
  if (rte_eal_alarm_set(kReattachUs, &ReattachTick, nullptr) != 0) {
    USTK_LOG(kUstkLogError, "memif client ports: no alarm, a server that leaves is not dialled again.\n");
    g_armed = false;
  }
}

}  // namespace

int RunOnDriverThread(int (*fn)(void*), void* arg) {
  if (rte_thread_is_intr()) {
    int rc = 0;
    BehindGuard([&] { rc = fn(arg); });
    return rc;
  }
  DriverJob job;
  job.fn = fn;
  job.arg = arg;
#if defined(QN_TSAN)
  __tsan_release(&job);
#endif
  const int set = rte_eal_alarm_set(1, &RunDriverJob, &job);
  if (set != 0) return set;
  common::MutexLock lock(job.mutex);
  while (!job.done) job.done_cond.wait(lock);
  return job.rc;
}

int StopDriverPort(uint16_t port) {
  if (!IsMemif(port)) return rte_eth_dev_stop(port);
  auto stop = [port] { return rte_eth_dev_stop(port); };
  return RunOnDriverThread(stop);
}

int StartDriverPort(uint16_t port) {
  if (!IsMemif(port)) return rte_eth_dev_start(port);
  auto start = [port] { return rte_eth_dev_start(port); };
  return RunOnDriverThread(start);
}

void HoldNextGuardedCallback(void (*hold)()) { g_hold.store(hold); }

bool EnterPortBurst(int cpu, int port) {
  if (!EnterDriverBurst(cpu)) return false;
  if (port >= 0 && port < kUstkMaxPorts && g_stopped[port].load(std::memory_order_relaxed)) {
    LeaveDriverBurst(cpu);
    return false;
  }
  return true;
}

bool MemifClientPort(uint16_t port) {
  rte_eth_dev_info info{};
  if (port >= kUstkMaxPorts || rte_eth_dev_info_get(port, &info) != 0 || info.driver_name == nullptr ||
      std::strcmp(info.driver_name, "net_memif") != 0 || info.device == nullptr) {
    return false;
  }
  const rte_devargs* args = rte_dev_devargs(info.device);
  return args != nullptr && args->args != nullptr && std::strstr(args->args, "role=client") != nullptr;
}

void WatchMemifClient(uint16_t port) {
  if (port >= kUstkMaxPorts) return;
  common::MutexLock lock(g_watch_mutex);
  g_watched[port] = true;
  g_down_ticks[port] = 0;
  if (!g_armed) g_armed = rte_eal_alarm_set(kReattachUs, &ReattachTick, nullptr) == 0;
}

void ForgetMemifClients() {
  {
    common::MutexLock lock(g_watch_mutex);
    if (!g_armed) return;
    g_armed = false;
    for (bool& w : g_watched) w = false;
  }
  rte_eal_alarm_cancel(&ReattachTick, nullptr);
}

bool EnterDriverBurst(int cpu) {
  std::atomic<int>& inside = g_slots[static_cast<unsigned>(cpu) % kUstkMaxCores].inside;
  inside.fetch_add(1, std::memory_order_seq_cst);
  if (g_writer.load(std::memory_order_seq_cst) == 0) return true;
  inside.fetch_sub(1, std::memory_order_release);
  return false;
}

void LeaveDriverBurst(int cpu) {
  g_slots[static_cast<unsigned>(cpu) % kUstkMaxCores].inside.fetch_sub(1, std::memory_order_release);
}

bool DriverPortGuarded(int port) {
  if (port < 0 || port >= kUstkMaxPorts) return false;
  const char* name = port_dev_info[port].driver_name;
  return name != nullptr && std::strcmp(name, "net_memif") == 0;
}

int RegisterGuardedCallback(const rte_intr_handle* handle, void (*cb)(void*), void* arg) {
  RegisterFn real = RealRegister();
  if (real == nullptr) return -ENOSYS;
  auto* e = new Entry{rte_intr_fd_get(handle), cb, arg, nullptr};
  {
    common::MutexLock lock(g_table_mutex);
    g_table.push_back(e);
  }
  // Never under the table's lock: the framework calls back into it (after
  // a pending unregistration) while holding its own.
#if defined(QN_TSAN)
  __tsan_release(e);
#endif
  const int rc = real(handle, RunGuarded, e);
  if (rc != 0) {
    Forget(e);
    delete e;
  }
  return rc;
}

int GuardedCallbacks() {
  common::MutexLock lock(g_table_mutex);
  return static_cast<int>(g_table.size());
}

void DropDriverCallbacks() {
  UnregisterFn real = RealUnregister();
  if (real == nullptr) return;
  std::vector<Entry*> left;
  {
    common::MutexLock lock(g_table_mutex);
    left.swap(g_table);
  }
  for (Entry* e : left) {
    rte_intr_handle* handle = rte_intr_instance_alloc(RTE_INTR_INSTANCE_F_PRIVATE);
    if (handle == nullptr || rte_intr_fd_set(handle, e->fd) != 0) {
      rte_intr_instance_free(handle);
      continue;
    }
    // A callback running now ends soon; the framework matches by descriptor.
    int rc = real(handle, RunGuarded, e);
    for (int tries = 0; tries < 1000 && rc == -EAGAIN; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      rc = real(handle, RunGuarded, e);
    }
    rte_intr_instance_free(handle);
    if (rc > 0) delete e;
  }
}

}  // namespace zelbo::tolm::network::ustk

namespace us = zelbo::tolm::network::ustk;

// The framework's interrupt-callback calls, taken for the driver's own use
// (these programs export them, so the driver, loaded later, calls these).
extern "C" int rte_intr_callback_register(const rte_intr_handle* intr_handle, rte_intr_callback_fn cb, void* cb_arg) {
  if (us::FromGuardedDriver(__builtin_return_address(0))) {
    return us::RegisterGuardedCallback(intr_handle, cb, cb_arg);
  }
  us::RegisterFn real = us::RealRegister();
  return real != nullptr ? real(intr_handle, cb, cb_arg) : -ENOSYS;
}

extern "C" int rte_intr_callback_unregister(const rte_intr_handle* intr_handle, rte_intr_callback_fn cb, void* cb_arg) {
  us::UnregisterFn real = us::RealUnregister();
  if (real == nullptr) return -ENOSYS;
  const std::vector<us::Entry*> mine = us::Matching(intr_handle, cb, cb_arg);
  if (mine.empty()) return real(intr_handle, cb, cb_arg);
  int removed = 0;
  int failed = -ENOENT;
  for (us::Entry* e : mine) {
    const int rc = real(intr_handle, us::RunGuarded, e);
    if (rc > 0) {
      removed += rc;
      us::Forget(e);
#if defined(QN_TSAN)
      __tsan_acquire(e);
#endif
      delete e;
    } else {
      failed = rc;
    }
  }
  return removed > 0 ? removed : failed;
}

extern "C" int rte_intr_callback_unregister_pending(const rte_intr_handle* intr_handle, rte_intr_callback_fn cb_fn,
                                                    void* cb_arg, rte_intr_unregister_callback_fn ucb_fn) {
  us::PendingFn real = us::RealPending();
  if (real == nullptr) return -ENOSYS;
  const std::vector<us::Entry*> mine = us::Matching(intr_handle, cb_fn, cb_arg, ucb_fn);
  if (mine.empty()) return real(intr_handle, cb_fn, cb_arg, ucb_fn);
  int marked = 0;
  int failed = -ENOENT;
  for (us::Entry* e : mine) {
    const int rc = real(intr_handle, us::RunGuarded, e, us::AfterPendingUnregister);
    if (rc > 0) {
      marked += rc;
    } else {
      failed = rc;
    }
  }
  return marked > 0 ? marked : failed;
}

#if defined(QN_TSAN)
// The framework's heap, seen by ThreadSanitizer. A guarded driver callback
// frees heap memory on the interrupt thread (the framework clears it as it
// frees) and a stack core's set-up is handed the same memory next; the
// framework's heap lock orders the two, but the framework is not built for
// ThreadSanitizer. In that build only, these programs take the heap's calls
// (exported, so the framework's drivers call these too) and hold one lock of
// their own around each, which the sanitizer follows. Nothing else is taken
// under it, and it guards no data of ours (the framework's heap is behind
// it); recursive, as the framework may call its own entry points.
namespace {

zelbo::tolm::common::RecursiveMutex g_heap_mutex;

template <typename Fn>
Fn RealHeap(const char* name) {
  return us::Next<Fn>(name, "DPDK_23");
}

}  // namespace

extern "C" {

void* rte_malloc_socket(const char* type, size_t size, unsigned align, int socket) {
  static const auto real = RealHeap<void* (*)(const char*, size_t, unsigned, int)>("rte_malloc_socket");
  zelbo::tolm::common::MutexLock lock(g_heap_mutex);
  return real(type, size, align, socket);
}

void* rte_zmalloc_socket(const char* type, size_t size, unsigned align, int socket) {
  static const auto real = RealHeap<void* (*)(const char*, size_t, unsigned, int)>("rte_zmalloc_socket");
  zelbo::tolm::common::MutexLock lock(g_heap_mutex);
  return real(type, size, align, socket);
}

void* rte_calloc_socket(const char* type, size_t num, size_t size, unsigned align, int socket) {
  static const auto real = RealHeap<void* (*)(const char*, size_t, size_t, unsigned, int)>("rte_calloc_socket");
  zelbo::tolm::common::MutexLock lock(g_heap_mutex);
  return real(type, num, size, align, socket);
}

void* rte_realloc_socket(void* ptr, size_t size, unsigned align, int socket) {
  static const auto real = RealHeap<void* (*)(void*, size_t, unsigned, int)>("rte_realloc_socket");
  zelbo::tolm::common::MutexLock lock(g_heap_mutex);
  return real(ptr, size, align, socket);
}

void* rte_malloc(const char* type, size_t size, unsigned align) { return rte_malloc_socket(type, size, align, -1); }

void* rte_zmalloc(const char* type, size_t size, unsigned align) { return rte_zmalloc_socket(type, size, align, -1); }

void* rte_calloc(const char* type, size_t num, size_t size, unsigned align) {
  return rte_calloc_socket(type, num, size, align, -1);
}

void* rte_realloc(void* ptr, size_t size, unsigned align) { return rte_realloc_socket(ptr, size, align, -1); }

void rte_free(void* ptr) {
  static const auto real = RealHeap<void (*)(void*)>("rte_free");
  zelbo::tolm::common::MutexLock lock(g_heap_mutex);
  real(ptr);
}

}  // extern "C"
#endif
