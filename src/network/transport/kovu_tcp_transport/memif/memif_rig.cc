#include "network/transport/kovu_tcp_transport/memif/memif_rig.h"

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "network/transport/testing/posix_peer.h"

namespace zelbo::tolm::network::transport::kovu_rig {
namespace {

using Clock = std::chrono::steady_clock;

void WriteStackConf(const std::string& dir, const std::string& ip) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/wytcp.conf") << "global = { port_min = 30720; port_max = 32767; sock_snd_seg = 65536; "
                                        "nb_descs = 512; max_concurrency = 256; tcp_timewait = 1; rpc = \""
                                     << dir << "/wytcp.sock\"; };\n";
  std::ofstream(dir + "/port.conf") << "portinfo = ( { vlan_id = 0; ip = \"" << ip
                                    << "\"; prefix = 24; ifname = \"net_memif0\"; } );\n";
}

// The exit status, -1 when it had to be killed after `seconds`.
int Wait(pid_t* pid, int seconds) {
  if (*pid <= 0) {
    return -1;
  }
  auto end = Clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  while (Clock::now() < end) {
    if (::waitpid(*pid, &status, WNOHANG) == *pid) {
      *pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(*pid, SIGKILL);
  ::waitpid(*pid, nullptr, 0);
  *pid = -1;
  return -1;
}

std::string RunDir(const std::string& prefix) { return "/var/run/dpdk/" + prefix; }

std::string MakeDir(const std::string& name) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
  return ::mkdtemp(tmpl.data()) != nullptr ? tmpl : std::string();
}

}  // namespace

MemifPair::MemifPair(const std::string& name) : dir_(MakeDir(name)), tag_(std::to_string(::getpid())) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    for (int i = 0; i < CPU_SETSIZE; ++i) {
      if (CPU_ISSET(i, &set)) {
        cpus.push_back(i);
      }
    }
  }
  // Spread by process id: parallel test processes poll other CPUs.
  if (!cpus.empty()) {
    size_t at = static_cast<size_t>(::getpid()) % cpus.size();
    server_cpu_ = cpus[at];
    client_cpu_ = cpus[(at + 1) % cpus.size()];
  }
  WriteStackConf(dir_ + "/s", kServerIp);
  WriteStackConf(dir_ + "/c", kClientIp);
}

MemifPair::~MemifPair() {
  for (pid_t* p : {&server_, &client_}) {
    if (*p > 0) {
      ::kill(*p, SIGKILL);
      ::waitpid(*p, nullptr, 0);
      *p = -1;
    }
  }
  // A killed process leaves its framework run directory behind.
  std::error_code ec;
  for (int r = 0; r <= runs_; ++r) {
    for (const char* side : {"s", "c"}) {
      std::filesystem::remove_all(RunDir("kovu_" + std::string(side) + std::to_string(r) + "_" + tag_), ec);
    }
  }
  if (!dir_.empty()) {
    std::filesystem::remove_all(dir_, ec);
  }
}

std::vector<std::string> MemifPair::Args(bool server, const std::vector<std::string>& role) const {
  const char* side = server ? "s" : "c";
  std::string eal = "-l " + std::to_string(server ? server_cpu_ : client_cpu_) +
                    " --no-huge -m 512 --no-pci --no-telemetry --log-level=lib.eal:error --file-prefix=kovu_" + side +
                    std::to_string(runs_) + "_" + tag_ + " --vdev=net_memif0,role=" + (server ? "server" : "client") +
                    ",socket=" + dir_ + "/memif.sock,socket-abstract=no";
  std::vector<std::string> args = {"--eal",           eal,          "--conf-dir",
                                   dir_ + "/" + side, "--stack-ip", server ? kServerIp : kClientIp};
  // The server's link comes up only when the client connects, after the
  // server listens: its start does not wait for it.
  if (server) args.insert(args.end(), {"--link-wait-ms", "0"});
  args.insert(args.end(), role.begin(), role.end());
  return args;
}

bool MemifPair::StartServer(const std::vector<std::string>& role, std::string* why, bool* no_framework) {
  if (no_framework != nullptr) {
    *no_framework = false;
  }
  if (server_ > 0) {
    StopServer(30);
  }
  ++runs_;
  server_ = qx_peer::SpawnTestPeer(KOVU_PEER_BIN, Args(true, role), dir_ + "/server.out");
  if (server_ <= 0) {
    *why = "cannot start kovu_peer";
    return false;
  }
  auto end = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < end) {
    std::string out = ServerOut();
    if (out.find("listening") != std::string::npos) {
      return true;
    }
    int status = 0;
    if (::waitpid(server_, &status, WNOHANG) == server_) {
      server_ = -1;
      if (no_framework != nullptr) {
        *no_framework = out.find("framework start failed") != std::string::npos;
      }
      *why = out;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  *why = "no \"listening\" in 30 s: " + ServerOut();
  return false;
}

int MemifPair::RunClient(const std::vector<std::string>& role, int seconds) {
  client_ = qx_peer::SpawnTestPeer(KOVU_PEER_BIN, Args(false, role), dir_ + "/client.out");
  return Wait(&client_, seconds);
}

int MemifPair::StopServer(int seconds) {
  if (server_ > 0) {
    ::kill(server_, SIGTERM);
  }
  return Wait(&server_, seconds);
}

bool MemifPair::WaitServerText(const std::string& text, int seconds) const {
  auto end = Clock::now() + std::chrono::seconds(seconds);
  while (ServerOut().find(text) == std::string::npos) {
    if (Clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string MemifPair::ServerOut() const { return qx_peer::ReadFileText(dir_ + "/server.out"); }
std::string MemifPair::ClientOut() const { return qx_peer::ReadFileText(dir_ + "/client.out"); }

bool MemifPair::RunDirLeft() const {
  for (const char* side : {"s", "c"}) {
    if (std::filesystem::exists(RunDir("kovu_" + std::string(side) + std::to_string(runs_) + "_" + tag_))) {
      return true;
    }
  }
  return false;
}

double Field(const std::string& text, const std::string& key) {
  size_t at = text.find(key + "=");
  return at == std::string::npos ? -1 : std::strtod(text.c_str() + at + key.size() + 1, nullptr);
}

}  // namespace zelbo::tolm::network::transport::kovu_rig
