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
// Runs fn(arg) on the worker lcore `core` (the framework's remote launch).
int ustk_thread_launch_pinned(int core, int (*fn)(void*), void* arg);
// Waits until the lcore's launched function returned; its return value.
// What that function wrote is visible after it (the framework's wait is
// marked for ThreadSanitizer here, so wait through this, not the framework).
int ustk_thread_wait(int core);

}  // namespace zelbo::tolm::network::ustk
