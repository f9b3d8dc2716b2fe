// Starts the packet framework's environment once per process for tests: no
// hugepages, no PCI, a prefix of its own whose run directory is removed at
// exit. It cannot start twice in a process (not even after its clean-up),
// so every case of a test binary shares the one start; what a case leaves
// in it goes when the case ends (reset_between_cases.cc).
#pragma once

#include <string>
#include <vector>

namespace zelbo::tolm::network::ustk::test {

// The CPUs this process could run on when it began: the framework's start
// pins the main thread to its first lcore, after which the thread's own
// mask shows that one CPU alone.
const std::vector<int>& AllowedCpus();

// The environment's lcores: the main lcore, whose id is the first allowed
// CPU it runs on, and one worker lcore of the highest id, on the last
// allowed CPU. The worker's id lies above the names the stack tests give
// their cores (the first CPU and the ones after it), so a thread that
// registers with the framework takes the lowest free id just as beside the
// main lcore alone.
const std::vector<int>& EalLcores();

// Starts the environment with EalLcores() unless it already runs; false
// when it cannot start.
bool StartEal();
bool EalStarted();
// The environment's run directory (below /var/run/dpdk when run by root,
// else below XDG_RUNTIME_DIR or /tmp); a process about to die without its
// exit handlers removes it first (the environment goes on without it).
const std::string& EalRunDir();
void RemoveEalRunDir();

}  // namespace zelbo::tolm::network::ustk::test
