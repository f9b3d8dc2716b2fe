// The stack in a process of its own (tools/ustk_e2e) on a tap device in a
// network namespace the test makes and removes, with the kernel of that
// namespace as its peer. Needs root and /dev/net/tun.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/temp_dir.h"
#include "network/ustk/testing/eal.h"

extern char** environ;

namespace zelbo::tolm::network::ustk {
namespace {

// Output and exit status of a shell command.
struct Result {
  int status = -1;
  std::string output;
};
Result Shell(const std::string& command) {
  Result r;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[512];
  while (fgets(buf, sizeof(buf), p) != nullptr) r.output += buf;
  r.status = pclose(p);
  return r;
}

class TapEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and a tap device";
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/net/tun for a tap device";
    ns_ = "ustke2e" + std::to_string(getpid());
    const Result add = Shell("ip netns add " + ns_);
    if (add.status != 0) GTEST_SKIP() << "cannot make a network namespace: " << add.output;
    made_ns_ = true;
    dir_ = zelbo::tolm::test::MakeTempDir("ustk-e2e");
  }
  void TearDown() override {
    StopStack();
    if (made_ns_) Shell("ip netns del " + ns_);
    if (!dir_.empty()) zelbo::tolm::test::RemoveTempDir(dir_);
  }

  // The stack on a tap named ustk0 in the namespace, address 10.88.0.2/24.
  void StartStack() {
    std::ofstream(dir_ + "/wytcp.conf") << "global = { port_min = 30720; port_max = 32767; sock_snd_seg = 65536; "
                                           "nb_descs = 512; max_concurrency = 64; rte_flow = \"disable\"; rpc = \""
                                        << dir_ << "/wytcp.sock\"; };\n";
    std::ofstream(dir_ + "/port.conf")
        << "portinfo = ( { vlan_id = 0; ip = \"10.88.0.2\"; prefix = 24; ifname = \"ustk0\"; } );\n";
    const std::vector<int> cpus = test::AllowedCpus();
    ASSERT_FALSE(cpus.empty());
    const std::string eal = "-l " + std::to_string(cpus.back()) +
                            " --no-huge -m 256 --no-pci --no-telemetry --log-level=lib.eal:error --file-prefix=e2e_t_" +
                            std::to_string(getpid()) + " --vdev=net_tap0,iface=ustk0";
    std::vector<std::string> args = {"ip",         "netns", "exec",         ns_,     USTK_E2E_BIN, "--eal", eal,
                                     "--conf-dir", dir_,    "--ready-file", Ready(), "--seconds",  "60",    "idle"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(posix_spawnp(&pid_, "ip", &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(Ready())) {
      int status = 0;
      ASSERT_EQ(waitpid(pid_, &status, WNOHANG), 0) << "the stack ended before it was ready: " << Log("stderr");
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "the stack is not ready: " << Log("stderr");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The exit status of the stack's process after SIGTERM.
  int StopStack() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        status = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    return status;
  }
  std::string Ready() const { return dir_ + "/ready"; }
  std::string Log(const char* name) const {
    std::ifstream in(dir_ + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The port's MAC from the ready file ("port <id> <mac> <ip>").
  std::string PortMac() const {
    std::ifstream in(Ready());
    std::string word, id, mac;
    in >> word >> id >> mac;
    return mac;
  }

  std::string ns_;
  bool made_ns_ = false;
  std::string dir_;
  pid_t pid_ = -1;
};

TEST_F(TapEndToEndTest, AnIdleStackAnswersTheKernelsPingsAndTheKernelLearnsItsMac) {
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(StartStack());
  const std::string mac = PortMac();
  ASSERT_EQ(mac.size(), 17u) << Log("stderr");
  for (const char* step : {"link set lo up", "addr add 10.88.0.1/24 dev ustk0", "link set ustk0 up"}) {
    const Result r = Shell("ip -n " + ns_ + " " + step);
    ASSERT_EQ(r.status, 0) << step << ": " << r.output;
  }
  const Result ping = Shell("ip netns exec " + ns_ + " ping -c 3 -W 1 10.88.0.2");
  EXPECT_NE(ping.output.find("3 packets transmitted, 3 received"), std::string::npos) << ping.output;
  const Result neigh = Shell("ip -n " + ns_ + " neigh show 10.88.0.2");
  EXPECT_NE(neigh.output.find("lladdr " + mac), std::string::npos) << neigh.output;
  const int status = StopStack();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << Log("stderr");
  EXPECT_NE(Log("stdout").find("PASS idle"), std::string::npos);
}

}  // namespace
}  // namespace zelbo::tolm::network::ustk
