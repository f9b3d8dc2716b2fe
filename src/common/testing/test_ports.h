// Ports the process tests reserve for the servers they start: a lock on a
// file of the port's own under ${TMPDIR:-/tmp}/quarnode-test-ports, the one
// the shell tests' pick_ports takes (free_ports.sh). A port stays reserved
// while its server restarts, so no other test's server takes it meanwhile.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace zelbo::tolm::test {

inline std::filesystem::path TestPortLockFile(int port) {
  const char* tmp = std::getenv("TMPDIR");
  return std::filesystem::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") / "quarnode-test-ports" /
         std::to_string(port);
}

// Takes the lock: the descriptor holding it (closing it gives the port back),
// -1 when another holds it.
inline int ReserveTestPort(int port) {
  const std::filesystem::path file = TestPortLockFile(port);
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether a test holds the port's lock now; creates nothing.
inline bool TestPortReserved(int port) {
  const int fd = ::open(TestPortLockFile(port).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

}  // namespace zelbo::tolm::test
