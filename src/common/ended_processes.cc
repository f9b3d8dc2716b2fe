/*
 * Scans one directory and removes each entry whose name is the prefix plus the decimal id of a
 * process that no longer exists.
 */
#include "common/ended_processes.h"

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace zelbo::tolm::common {

int RemoveEntriesOfEndedProcesses(const std::string& dir, const std::string& prefix) {
  int removed = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    char* end = nullptr;
    const long pid = std::strtol(name.c_str() + prefix.size(), &end, 10);
    if (end == nullptr || *end != '\0' || pid <= 0) continue;
    // Signal 0 delivers nothing and only probes. A live process of another user fails with EPERM,
    // so ESRCH alone counts as ended.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      std::error_code rm;
      std::filesystem::remove_all(e.path(), rm);
      removed += rm ? 0 : 1;
    }
  }
  return removed;
}

}  // namespace zelbo::tolm::common
