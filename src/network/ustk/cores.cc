#include "network/ustk/cores.h"

#include <rte_launch.h>
#include <rte_lcore.h>
#include <unistd.h>

namespace zelbo::tolm::network::ustk {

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
  return rte_eal_remote_launch(fn, arg, static_cast<unsigned>(core));
}

}  // namespace zelbo::tolm::network::ustk
