// Two kovu_peer processes over a memif pair, for the user-space TCP
// transport's two-process tests and its benchmark: a directory of their
// own with the memif socket and each stack's configuration, the framework
// without hugepages, PCI or telemetry, a file prefix per process, and the
// stack addresses 10.78.0.1 (server side) and 10.78.0.2 (client side) that
// exist only on that link. Everything started is ended, and every run
// directory removed, by the destructor.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zelbo::tolm::network::transport::kovu_rig {

inline constexpr const char* kServerIp = "10.78.0.1";
inline constexpr const char* kClientIp = "10.78.0.2";

class MemifPair {
 public:
  explicit MemifPair(const std::string& name);
  ~MemifPair();
  MemifPair(const MemifPair&) = delete;
  MemifPair& operator=(const MemifPair&) = delete;

  // Starts the server side with `role` arguments and waits for its
  // "listening". False with the reason in `why`; `no_framework` tells that
  // the framework could not start here at all.
  bool StartServer(const std::vector<std::string>& role, std::string* why, bool* no_framework = nullptr);
  // Runs the client side to its end: its exit status, -1 when it had to be
  // killed after `seconds`.
  int RunClient(const std::vector<std::string>& role, int seconds);
  // SIGTERM and wait: the server's exit status, -1 when killed.
  int StopServer(int seconds);
  // True once the server's output holds `text` (at most `seconds`).
  bool WaitServerText(const std::string& text, int seconds) const;
  std::string ServerOut() const;
  std::string ClientOut() const;
  // A framework run directory of this pair is still there.
  bool RunDirLeft() const;

 private:
  std::vector<std::string> Args(bool server, const std::vector<std::string>& role) const;
  std::string dir_;
  std::string tag_;
  int server_cpu_ = 0;
  int client_cpu_ = 0;
  pid_t server_ = -1;
  pid_t client_ = -1;
  int runs_ = 0;
};

// The value after "key=" in `text`, or -1.
double Field(const std::string& text, const std::string& key);

}  // namespace zelbo::tolm::network::transport::kovu_rig
