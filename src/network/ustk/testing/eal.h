// Starts the packet framework's environment once per process for tests: no
// hugepages, no PCI, one CPU this process may use, a prefix of its own whose
// run directory is removed at exit.
#pragma once

#include <vector>

namespace zelbo::tolm::network::ustk::test {

// The CPUs this process may run on.
std::vector<int> AllowedCpus();

// Starts the environment on `cpus` (the first is the main lcore) unless it
// already runs; false when it cannot start.
bool StartEal(const std::vector<int>& cpus);
// StartEal on the first CPU this process may use.
bool StartEalOnFirstCpu();

}  // namespace zelbo::tolm::network::ustk::test
