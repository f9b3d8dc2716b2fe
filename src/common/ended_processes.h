// Files a process leaves under its own id ("<prefix><pid>") when it is
// killed: found and removed once that process has ended.
#pragma once

#include <string>

namespace zelbo::tolm::common {

// Removes (recursively) the entries of `dir` named `prefix` followed by a
// process id whose process has ended; others stay. The entries removed.
int RemoveEntriesOfEndedProcesses(const std::string& dir, const std::string& prefix);

}  // namespace zelbo::tolm::common
