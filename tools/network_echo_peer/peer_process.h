// Starting and stopping network_echo_peer for the loopback test and the
// benchmark: the peer on 127.0.0.2 at a port free when it starts.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "network/network.h"
#include "network/transport/posix_tcp_transport.h"
#include "network/transport/transport.h"
#include "tools/standin_common/ports.h"

extern char** environ;

namespace echo_peer {

inline constexpr const char* kPeerIp = "127.0.0.2";
inline constexpr const char* kClientIp = "127.0.0.1";

// The kernel TCP transport installed and the message library's options of
// one worker at `ip` with both checksums on (the peer runs the same);
// `service_type` 1 for the client end, 2 for the peer.
inline zelbo::tolm::network::InitNetOption LoopbackNetOptions(const char* ip, uint32_t service_type) {
  zelbo::tolm::network::transport::qx_install_transport_core();
  zelbo::tolm::network::transport::qx_install_posix_tcp_transport();
  zelbo::tolm::network::InitNetOption o;
  o.data_network_addr = ip;
  o.data_network_type = "kernel-tcp";
  o.max_io_worker_num = 1;
  o.enable_head_crc = true;
  o.enable_data_crc = true;
  o.data_crc_method = "sample";
  o.domains = {{service_type, 0, 0, service_type == 1 ? 4096u : 1024u}};
  o.tcp_mem = 128 << 20;
  return o;
}

// The message library started with `o`, this thread attached to it as a
// client end (service type 1) and `dispatcher` handling what comes back:
// the thread's sub-queue, or -1 (the reason printed).
inline int AttachLoopbackClient(const zelbo::tolm::network::InitNetOption& o,
                                zelbo::tolm::network::Dispatcher* dispatcher) {
  namespace net = zelbo::tolm::network;
  if (!net::GlobalInit(o).ok()) {
    std::printf("init failed\n");
    return -1;
  }
  const auto sub = static_cast<uint16_t>(net::GetTlsSubQueueId());
  net::ThreadInitNetOption t;
  t.sub_queue = sub;
  t.service_types = {1};
  if (!net::ThreadLocalInit(t).ok()) {
    std::printf("thread init failed\n");
    return -1;
  }
  net::DispatcherQueue::GetDispatcherQueue()->AddDispatch(dispatcher);
  return sub;
}

// A thread that AttachLoopbackClient attached is a transport worker: the
// transport ends the process once it stopped polling for 30 s. Runs `work`
// (a wait, a baseline of seconds) on a thread of its own while this one
// polls its sub-queue; work's result.
template <typename F>
auto PollingWhile(uint16_t sub, F work) -> decltype(work()) {
  auto done = std::async(std::launch::async, std::move(work));
  while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    zelbo::tolm::network::PollCompletion(sub, 1, 0, 64);
  }
  return done.get();
}

class PeerProcess {
 public:
  ~PeerProcess() { Stop(SIGKILL); }

  // Runs the peer, its output into a file of its own (read back for
  // the "listening" line and kept for a failing case), and waits up to 20 s
  // for that line; the reason on failure.
  std::string Start(const std::string& bin, int port, std::vector<std::string> extra = {}) {
    char path[] = "/tmp/network_echo_peer_XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) return "no output file";
    path_ = path;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fd, 1);
    posix_spawn_file_actions_adddup2(&fa, fd, 2);
    const std::string p = std::to_string(port);
    std::vector<std::string> args = {bin, "--local", kPeerIp, "--port", p, "--seconds", "120"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fd);
    if (rc != 0) {
      pid_ = -1;
      return "spawn failed";
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      const std::string text = Output();
      if (text.find("listening\n") != std::string::npos) return std::string();
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return "peer ended: " + text;
      }
      if (std::chrono::steady_clock::now() > deadline) return "no listening line: " + text;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Start at a port ListenPort picks; a peer that ends before it listens
  // (another process bound the port first) is started again at another,
  // up to five times. The port in *port.
  std::string StartAtFreePort(const std::string& bin, int* port, std::vector<std::string> extra = {}) {
    std::string why = "no free port on " + std::string(kPeerIp);
    for (int tries = 0; tries < 5; ++tries) {
      *port = zelbo::tolm::tools::standin_common::ListenPort(kPeerIp);
      if (*port <= 0) continue;
      Stop(SIGKILL);
      why = Start(bin, *port, extra);
      if (why.empty() || pid_ > 0) return why;
    }
    return why;
  }

  // What the peer printed; after Stop, what it printed before it ended.
  std::string Output() const {
    if (path_.empty()) return last_output_;
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Signals the peer and reaps it; its output stays readable until
  // Forget (or the next Start).
  void Stop(int sig = SIGTERM) {
    if (pid_ > 0) {
      ::kill(pid_, sig);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    last_output_ = Output();
    if (!path_.empty()) {
      ::unlink(path_.c_str());
      path_.clear();
    }
  }

 private:
  pid_t pid_ = -1;
  std::string path_;
  std::string last_output_;
};

}  // namespace echo_peer
