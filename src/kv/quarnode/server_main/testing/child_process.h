// Programs started by the process tests: their output in files, their end
// waited for with the waits of slow (sanitized) builds scaled up.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/files.h"
#include "common/testing/temp_dir.h"
#include "common/testing/test_ports.h"

namespace zelbo::tolm::kv::qn::test {

using ::zelbo::tolm::test::ReadFile;

class TempDir {
 public:
  TempDir() { path_ = ::zelbo::tolm::test::MakeTempDir("qn_process_test"); }
  ~TempDir() { ::zelbo::tolm::test::RemoveTempDir(path_.string()); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A started program whose standard output and error go to files.
struct Process {
  pid_t pid = -1;
  std::filesystem::path out;
  std::filesystem::path err;
};

// Starts argv[0] in `dir` with `env` added; its output goes to dir/<name>.out
// and dir/<name>.err (name "stdout"/"stderr" when empty).
inline Process Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::filesystem::path& dir, const std::string& name = "") {
  Process p;
  p.out = dir / (name.empty() ? "stdout" : name + ".out");
  p.err = dir / (name.empty() ? "stderr" : name + ".err");
  p.pid = ::fork();
  if (p.pid == 0) {
    const int o = ::open(p.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(p.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(o, 1);
    ::dup2(e, 2);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    for (const auto& kv : env) ::putenv(const_cast<char*>(kv.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return p;
}

// Sanitized builds run slower: ctest sets how many times longer the waits
// for the server program are.
inline int WaitScale() {
  const char* s = std::getenv("QN_TEST_WAIT_SCALE");
  const int n = s != nullptr ? std::atoi(s) : 1;
  return n > 0 ? n : 1;
}

// Exit status, or 128 + the signal that ended it; -1 when it did not end in
// time (it is then killed).
inline int Wait(const Process& p, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit * WaitScale();
  int status = 0;
  while (::waitpid(p.pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(p.pid, SIGKILL);
      ::waitpid(p.pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Kills a program still running (a failed test's leftover).
inline void KillIfRunning(Process* p) {
  if (p->pid > 0 && ::kill(p->pid, 0) == 0) {
    ::kill(p->pid, SIGKILL);
    ::waitpid(p->pid, nullptr, 0);
  }
  p->pid = -1;
}

// A port p with p and p + 1 free on 127.0.0.1 (the control and data doors),
// both reserved (common/testing/test_ports.h) until the process ends: a shell
// test's port, free for a moment while its server restarted, was taken by a
// case here, and the restarted server could not bind it. The ports lie below
// the kernel's ephemeral range: a port from it (as a bind to port 0 gives)
// may be taken as the local end of any outgoing connection between this
// check and the server's bind.
inline int FreePortPair() {
  int low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  const int span = std::max(1000, low - 2 - 20000);
  std::mt19937 rng(std::random_device{}());
  auto bindable = [](int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(fd);
    return bound;
  };
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = 20000 + static_cast<int>(rng() % static_cast<unsigned>(span));
    const int first = ::zelbo::tolm::test::ReserveTestPort(port);
    const int second = first >= 0 ? ::zelbo::tolm::test::ReserveTestPort(port + 1) : -1;
    if (second >= 0 && bindable(port) && bindable(port + 1)) return port;
    if (first >= 0) ::close(first);
    if (second >= 0) ::close(second);
  }
  return 0;
}

// Polls `done` every 100 ms for up to `limit` (scaled); false when it never
// held or `alive` turned false first.
template <typename Done, typename Alive>
bool WaitFor(Done done, Alive alive, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit * WaitScale();
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    if (!alive()) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

}  // namespace zelbo::tolm::kv::qn::test
