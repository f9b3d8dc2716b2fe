// Processor core queries over the packet framework's lcores. Call them only
// after the framework's environment is initialised.
#pragma once

namespace zelbo::tolm::network::ustk {

int ustk_get_system_core_count();
int ustk_get_core_count();
// A thread the framework did not create answers the main lcore.
int ustk_get_current_core();
int ustk_get_first_core();
// -1 after the last lcore.
int ustk_get_next_core(int core);
int ustk_get_last_core();
// -1 for ids beyond the framework's lcore table.
int ustk_get_socket_id(int core);
int ustk_thread_launch_pinned(int core, int (*fn)(void*), void* arg);

}  // namespace zelbo::tolm::network::ustk
