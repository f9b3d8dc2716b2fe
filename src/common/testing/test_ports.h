// Ports the process tests reserve for the servers they start: a lock on a
// file of the port's own under ${QN_TEST_PORTS_DIR:-/tmp/quarnode-test-ports},
// the one the shell tests' pick_ports takes (free_ports.sh). A port stays
// reserved while its server restarts, so no other test's server takes it
// meanwhile. The directory is the host's, not $TMPDIR's: the ports are, and
// a run under a TMPDIR of its own neither saw the other runs' locks nor
// showed them its own. Runs as several users share it as they share /tmp
// (see TestPortsDirAt).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <system_error>

namespace zelbo::tolm::test {

// Whether `dir` names a directory itself (no symlink followed), this user's
// when `own`, that this user may make files in; one of its own is first
// given `mode` (an earlier run made it under its umask).
inline bool UsableLockDir(const std::filesystem::path& dir, mode_t mode, bool own) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && (!own || st.st_uid == ::geteuid());
  if (ok && st.st_uid == ::geteuid() && (st.st_mode & 07777) != mode) ok = ::fchmod(fd, mode) == 0;
  ok = ok && ::faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) == 0;
  ::close(fd);
  return ok;
}

// The lock directory for `shared`: `shared` itself, made 1777 whatever the
// umask, when this user can use it; else one of this user's own beside it
// (`shared`-<uid>, 0700), as when another user made `shared` 0755 or planted
// a symlink there. Users apart no longer see each other's locks: a port both
// pick fails the second one's bind. Empty when neither can be used.
inline std::filesystem::path TestPortsDirAt(const std::filesystem::path& shared) {
  ::mkdir(shared.c_str(), 01777);
  if (UsableLockDir(shared, 01777, false)) return shared;
  std::filesystem::path own = shared;
  own += "-" + std::to_string(::geteuid());
  ::mkdir(own.c_str(), 0700);
  if (UsableLockDir(own, 0700, true)) return own;
  return {};
}

inline std::filesystem::path TestPortLockFile(int port) {
  const char* dir = std::getenv("QN_TEST_PORTS_DIR");
  if (dir != nullptr && *dir != '\0') return std::filesystem::path(dir) / std::to_string(port);
  const std::filesystem::path shared = TestPortsDirAt("/tmp/quarnode-test-ports");
  return shared.empty() ? shared : shared / std::to_string(port);
}

// Takes the lock of a port (its file): the descriptor holding it (closing it gives the port back),
// -1 when another holds it. Opened for reading, so that another user's
// runs can lock a file this one made, and without O_CREAT when it is there
// (protected_regular refuses that in a sticky directory); never through a
// symlink.
inline int ReserveTestPortAt(const std::filesystem::path& file) {
  if (file.empty()) return -1;
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}
inline int ReserveTestPort(int port) { return ReserveTestPortAt(TestPortLockFile(port)); }

// Whether a test holds the port's lock now; creates no lock file.
inline bool TestPortReserved(int port) {
  const int fd = ::open(TestPortLockFile(port).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

// Whether a socket binds `port` of `ip` now (nothing listens there nor holds
// it bound).
inline bool PortBinds(const in_addr& ip, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr = ip;
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

// Keeps a reservation of ReserveTestPort until the process ends: its
// listener (or its child's) may bind the port any time later. The newest
// 512 are kept, so that a process picking ports all day keeps its
// descriptors bounded.
inline void HoldTestPort(int fd) {
  static std::mutex mu;
  static std::deque<int> held;
  std::lock_guard<std::mutex> l(mu);
  held.push_back(fd);
  if (held.size() > 512) {
    ::close(held.front());
    held.pop_front();
  }
}

// A port of `ip` (IPv4, dotted) that binds now, picked at random below the
// kernel's ephemeral range (a port of that range may be taken as the local
// end of any outgoing connection before the listener binds it), reserved
// for the rest of the process (HoldTestPort). 0 when none. The lock comes
// before the check, as in pick_ports: a port picked here while a shell test
// checked it would otherwise be both tests' once either bound it.
inline int PickReservedPort(const char* ip) {
  in_addr addr{};
  if (ip == nullptr || ::inet_pton(AF_INET, ip, &addr) != 1) return 0;
  int low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  constexpr int kLowest = 20000;
  const int span = std::max(1000, low - kLowest);
  std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = kLowest + static_cast<int>(rng() % static_cast<unsigned>(span));
    const int fd = ReserveTestPort(port);
    if (fd < 0) continue;
    if (!PortBinds(addr, port)) {
      ::close(fd);
      continue;
    }
    HoldTestPort(fd);
    return port;
  }
  return 0;
}

}  // namespace zelbo::tolm::test
