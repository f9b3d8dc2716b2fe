#include "network/ustk/cores.h"

#include <rte_launch.h>
#include <rte_lcore.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#if defined(QN_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace zelbo::tolm::network::ustk {
namespace {

// The framework hands a launch to its lcore over a pipe, which
// ThreadSanitizer follows, but reports the end through a state word inside
// the library, which it cannot see: the end is marked on the lcore's slot.
struct Launch {
  int (*fn)(void*);
  void* arg;
  unsigned core;
};
[[maybe_unused]] char g_ended[RTE_MAX_LCORE];

int RunLaunched(void* p) {
  Launch* l = static_cast<Launch*>(p);
  const int rc = l->fn(l->arg);
#if defined(QN_TSAN)
  __tsan_release(&g_ended[l->core]);
#endif
  delete l;
  return rc;
}

}  // namespace

int ustk_get_system_core_count() { return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)); }

int ustk_get_core_count() { return static_cast<int>(rte_lcore_count()); }

int ustk_get_current_core() {
  const unsigned id = rte_lcore_id();
  return id == LCORE_ID_ANY ? static_cast<int>(rte_get_main_lcore()) : static_cast<int>(id);
}

int ustk_get_first_core() { return static_cast<int>(rte_get_next_lcore(static_cast<unsigned>(-1), 0, 0)); }

int ustk_get_next_core(int core) {
  const unsigned next = rte_get_next_lcore(static_cast<unsigned>(core), 0, 0);
  return next >= RTE_MAX_LCORE ? -1 : static_cast<int>(next);
}

int ustk_get_last_core() {
  int last = ustk_get_first_core();
  if (last >= RTE_MAX_LCORE) return -1;
  for (int next = ustk_get_next_core(last); next != -1; next = ustk_get_next_core(next)) last = next;
  return last;
}

int ustk_get_socket_id(int core) {
  if (core < 0 || core >= RTE_MAX_LCORE) return -1;
  return static_cast<int>(rte_lcore_to_socket_id(static_cast<unsigned>(core)));
}

int ustk_thread_launch_pinned(int core, int (*fn)(void*), void* arg) {
  if (core < 0 || core >= RTE_MAX_LCORE || fn == nullptr) return -EINVAL;
  auto* l = new (std::nothrow) Launch{fn, arg, static_cast<unsigned>(core)};
  if (l == nullptr) return -ENOMEM;
  const int rc = rte_eal_remote_launch(RunLaunched, l, static_cast<unsigned>(core));
  if (rc != 0) delete l;
  return rc;
}

int ustk_thread_wait(int core) {
  if (core < 0 || core >= RTE_MAX_LCORE) return -EINVAL;
  const int rc = rte_eal_wait_lcore(static_cast<unsigned>(core));
#if defined(QN_TSAN)
  __tsan_acquire(&g_ended[core]);
#endif
  return rc;
}

}  // namespace zelbo::tolm::network::ustk
