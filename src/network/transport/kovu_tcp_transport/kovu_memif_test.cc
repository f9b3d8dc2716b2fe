// Two processes of the user-space TCP transport over a memif pair
// (tools/kovu_peer): the framework without hugepages, PCI or telemetry, a
// file prefix of each process's own, the stack's addresses only on that
// link. The control link goes 127.0.0.1 -> 127.0.0.2, so the same-host
// switch stays off.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/temp_dir.h"
#include "network/transport/testing/posix_peer.h"
#include "network/transport/testing/raw_peer.h"

namespace zelbo::tolm::network::transport {
namespace {

// CPU numbers the calling thread may run on, ascending; empty when the affinity cannot be read,
// which SetUp turns into a failure.
std::vector<int> AllowedCpus() {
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
  return cpus;
}

// Writes the two files a peer reads from its --conf-dir. The rpc socket path lies inside dir, so
// two peers with directories of their own do not collide on it. Both streams are temporaries,
// closed at the end of their statements, so the files are complete before a peer starts.
void WriteStackConf(const std::string& dir, const std::string& ip) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/wytcp.conf") << "global = { port_min = 30720; port_max = 32767; sock_snd_seg = 65536; "
                                        "nb_descs = 512; max_concurrency = 256; tcp_timewait = 1; rpc = \""
                                     << dir << "/wytcp.sock\"; };\n";
  std::ofstream(dir + "/port.conf") << "portinfo = ( { vlan_id = 0; ip = \"" << ip
                                    << "\"; prefix = 24; ifname = \"net_memif0\"; } );\n";
}

class QxKovuMemif : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing directory is no reason to skip; one that exists without write access is.
    if (std::filesystem::exists("/var/run/dpdk") && access("/var/run/dpdk", W_OK) != 0) {
      GTEST_SKIP() << "the framework needs a writable /var/run/dpdk";
    }
    dir_ = zelbo::tolm::test::MakeTempDir("kovu-memif");
    tag_ = std::to_string(getpid());
    std::vector<int> cpus = AllowedCpus();
    ASSERT_FALSE(cpus.empty());
    // The peers get the two highest allowed CPUs, or share one when there is no other: {0,1,2,3}
    // gives 3 to the server and 2 to the client.
    server_cpu_ = cpus.back();
    client_cpu_ = cpus.size() > 1 ? cpus[cpus.size() - 2] : cpus.back();
    WriteStackConf(dir_ + "/s", "10.78.0.1");
    WriteStackConf(dir_ + "/c", "10.78.0.2");
  }
  void TearDown() override {
    // Peers that Wait has reaped are at -1 and are passed over.
    for (pid_t* p : {&server_, &client_}) {
      if (*p > 0) {
        ::kill(*p, SIGKILL);
        ::waitpid(*p, nullptr, 0);
        *p = -1;
      }
    }
    // A killed process leaves its framework run directory behind.
    std::error_code ec;
    for (const char* p : {"kovu_s_", "kovu_c_"}) {
      std::filesystem::remove_all("/var/run/dpdk/" + std::string(p) + tag_, ec);
    }
    // Still empty when SetUp skipped, since TearDown runs then too.
    if (!dir_.empty()) {
      zelbo::tolm::test::RemoveTempDir(dir_);
    }
  }
  // Arguments common to both roles. side is "s" or "c" and picks the configuration directory, the
  // stack address, the memif role and the file prefix, which must keep matching the names TearDown
  // removes: side s with tag 4711 gives kovu_s_4711. Both sides name the same memif.sock, which is
  // what joins them.
  std::vector<std::string> Peer(const char* side, int cpu, const std::string& role) const {
    std::string eal = "-l " + std::to_string(cpu) +
                      " --no-huge -m 512 --no-pci --no-telemetry --log-level=lib.eal:error --file-prefix=kovu_" +
                      side + "_" + tag_ + " --vdev=net_memif0,role=" + (side[0] == 's' ? "server" : "client") +
                      ",socket=" + dir_ + "/memif.sock,socket-abstract=no";
    return {"--eal", eal, "--conf-dir", dir_ + "/" + side, "--stack-ip", side[0] == 's' ? "10.78.0.1" : "10.78.0.2",
            "--role", role};
  }
  // The exit status, -1 when it had to be killed after `seconds`.
  static int Wait(pid_t* pid, int seconds) {
    // Polls with WNOHANG so that the wait can end. A reaped pid is set to -1 so that TearDown does
    // not signal a number the system may have given to another process. On a timeout the pid stays
    // and TearDown kills the process; death by a signal also reads as -1.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
      if (::waitpid(*pid, &status, WNOHANG) == *pid) {
        *pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  std::string Out(const char* name) const { return qx_peer::ReadFileText(dir_ + "/" + name); }

  std::string dir_, tag_;
  int server_cpu_ = 0, client_cpu_ = 0;
  pid_t server_ = -1, client_ = -1;
};

TEST_F(QxKovuMemif, TwoProcessPingPong) {
  uint16_t port = test::PickFreePort("127.0.0.2");
  std::vector<std::string> echo = Peer("s", server_cpu_, "echo");
  echo.insert(echo.end(), {"--ctrl", "127.0.0.2", "--port", std::to_string(port), "--seconds", "90"});
  server_ = qx_peer::SpawnTestPeer(KOVU_PEER_BIN, echo, dir_ + "/echo.out");
  ASSERT_GT(server_, 0);
  // The loop ends when the echo peer listens, when it exits or when 30 seconds have passed; the
  // checks on its output below tell these apart.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Out("echo.out").find("listening") == std::string::npos && std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (::waitpid(server_, &status, WNOHANG) == server_) {
      server_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string started = Out("echo.out");
  // Tested before the listening check, so that a machine unable to start the framework gives a
  // skip and not a failure.
  if (started.find("framework start failed") != std::string::npos) {
    GTEST_SKIP() << "the framework cannot start here (no memif or memory): " << started;
  }
  ASSERT_NE(started.find("listening"), std::string::npos) << started;
  std::vector<std::string> ping = Peer("c", client_cpu_, "ping");
  ping.insert(ping.end(), {"--ctrl", "127.0.0.2", "--port", std::to_string(port), "--count", "1000", "--size", "4096",
                           "--seconds", "60"});
  client_ = qx_peer::SpawnTestPeer(KOVU_PEER_BIN, ping, dir_ + "/ping.out");
  ASSERT_GT(client_, 0);
  // Longer than the 60 seconds given to the peer itself, so a stalled run can end on its own and
  // leave its counts in the output.
  int rc = Wait(&client_, 90);
  const std::string out = Out("ping.out");
  size_t at = out.find("kovu pingpong:");
  ASSERT_NE(at, std::string::npos) << out;
  std::printf("%s\n", out.substr(at, out.find('\n', at) - at).c_str());
  EXPECT_NE(out.find("kovu pingpong: sent=1000 received=1000 returned=1000 done=1000 errors=0"), std::string::npos)
      << out;
  EXPECT_EQ(rc, 0) << out;
  // Every message came back and was returned: the channel is freed at once.
  EXPECT_NE(out.find("recvIO:1000,returnIO 1000,sndIO:1000,tcp_flow_cnt:0"), std::string::npos) << out;
  ::kill(server_, SIGTERM);
  // A zero status means that the echo peer ended normally on SIGTERM and was not killed by the
  // signal.
  EXPECT_EQ(Wait(&server_, 30), 0) << Out("echo.out");
  const std::string served = Out("echo.out");
  EXPECT_NE(served.find("recvIO:1000,returnIO 1000,sndIO:1000"), std::string::npos) << served;
  // Clean ends leave no framework run directory.
  EXPECT_FALSE(std::filesystem::exists("/var/run/dpdk/kovu_s_" + tag_));
  EXPECT_FALSE(std::filesystem::exists("/var/run/dpdk/kovu_c_" + tag_));
}

}  // namespace
}  // namespace zelbo::tolm::network::transport
