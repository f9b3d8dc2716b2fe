#include "kv/quarnode/scheduler/ioswitch.h"

#include <atomic>
#include <mutex>

#include "common/mutex.h"
#include "kv/quarnode/scheduler/io_worker.h"
#include "kv/quarnode/scheduler/scheduler.h"

namespace zelbo::tolm::kv::qn::ioswitch {

namespace {

std::atomic<bool> s_io_off{false};
// Held over read, swap and posting: two opposite changes made at the same
// moment would otherwise post their updates in either order per worker and
// could leave a worker out of step with the process-wide state.
common::Mutex s_switch_mutex;
// Written and read only on its own worker.
thread_local bool tls_io_off = false;
std::atomic<uint64_t> s_applied_updates{0};

}  // namespace

void SwitchOff(scheduler::Scheduler* sched, bool off) {
  common::MutexLock lock(s_switch_mutex);
  bool current = s_io_off.load();
  if (current == off) return;
  if (!s_io_off.compare_exchange_strong(current, off)) return;

  // Before the workers exist there is nobody to tell (the cluster client
  // runs only once the scheduler has started).
  if (sched == nullptr || !sched->started()) return;
  const int n = sched->WorkerCount();
  for (int i = 0; i < n; ++i) {
    // A stopped worker refuses the update; it runs no more actions anyway.
    sched->Schedule(static_cast<size_t>(i), __FILE__, __LINE__, [off] { SwitchOffThread(off); });
  }
}

void SwitchOffThread(bool off) {
  if (scheduler::IoWorker::GetTlsWorker() == nullptr) return;
  tls_io_off = off;
  s_applied_updates.fetch_add(1, std::memory_order_relaxed);
}

bool IsIOAllowed() { return !s_io_off.load(); }

bool IsThreadIOAllowed() { return !tls_io_off; }

uint64_t AppliedUpdatesForTest() { return s_applied_updates.load(); }

}  // namespace zelbo::tolm::kv::qn::ioswitch
