// The stack in processes of its own (ustk_e2e): two stacks over a memif
// pair and one stack talking to itself over a ring port that loops back
// (no privileges needed for either), and a stack on a tap device in a network
// namespace the test makes and removes, with the kernel of that namespace
// as its peer (needs root and /dev/net/tun). Each instance has its own
// temporary directory, configuration, management socket path and
// framework file prefix; every process the test starts is ended by it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/temp_dir.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Sanitized builds run the stacks several times slower: ctest sets how many
// times longer every wait on the processes, and their own limits, are.
int WaitScale() {
  const char* s = std::getenv("QN_TEST_WAIT_SCALE");
  const int n = s != nullptr ? std::atoi(s) : 1;
  return n > 0 ? n : 1;
}
// A process's own limits (its --seconds, and --idle-seconds, the 10 s
// without progress after which a client fails), scaled the same way.
std::string Limit(int seconds) { return std::to_string(seconds * WaitScale()); }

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

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &set)) cpus.push_back(i);
  }
  return cpus;
}

// A number after "key=" in the text, -1 when absent.
long long Field(const std::string& text, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(key + "=([0-9]+)"))) return -1;
  return std::stoll(m[1].str());
}

// One process with its output in files of the test's directory.
class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { Kill(); }

  bool Start(std::vector<std::string> args, const std::string& out) {
    out_ = out;
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (out + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (out + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }
  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == 0) return true;
    status_ = status;
    pid_ = -1;
    return false;
  }
  // The exit status, -1 when it had to be killed after `seconds`.
  int Wait(int seconds) {
    const auto end = Clock::now() + std::chrono::seconds(seconds) * WaitScale();
    while (Running()) {
      if (Clock::now() > end) {
        Kill();
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }
  int Stop(int seconds = 30) {
    if (pid_ > 0) kill(pid_, SIGTERM);
    return Wait(seconds);
  }
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
    pid_ = -1;
  }
  std::string Out() const { return ReadFile(out_ + ".out"); }
  std::string Err() const { return ReadFile(out_ + ".err"); }
  std::string Log() const { return Out() + Err(); }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  std::string out_;
};

// The configuration of one stack instance in `dir`.
void WriteConf(const std::string& dir, const std::string& ip, const std::string& ifname, const std::string& extra) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/wytcp.conf") << "global = { port_min = 30720; port_max = 32767; sock_snd_seg = 65536; "
                                        "nb_descs = 512; max_concurrency = 256; tcp_timewait = 1; rpc = \""
                                     << dir << "/wytcp.sock\"; " << extra << " };\n";
  std::ofstream(dir + "/port.conf") << "portinfo = ( { vlan_id = 0; ip = \"" << ip << "\"; prefix = 24; ifname = \""
                                    << ifname << "\"; } );\n";
}

std::string Eal(const std::string& cpus, const std::string& prefix, const std::string& vdev) {
  return "-l " + cpus + " --no-huge -m 512 --no-pci --no-telemetry --log-level=lib.eal:error --file-prefix=" + prefix +
         " --vdev=" + vdev;
}

bool WaitForText(Process& p, const std::string& text, int seconds) {
  const auto end = Clock::now() + std::chrono::seconds(seconds) * WaitScale();
  while (p.Out().find(text) == std::string::npos) {
    if (!p.Running() || Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class MemifEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = zelbo::tolm::test::MakeTempDir("ustk-memif");
    const std::vector<int> cpus = AllowedCpus();
    ASSERT_FALSE(cpus.empty());
    cpus_ = cpus;
    server_cpus_ = std::to_string(cpus.back());
    client_cpus_ = std::to_string(cpus.size() > 1 ? cpus[cpus.size() - 2] : cpus.back());
    tag_ = std::to_string(getpid());
    WriteConf(dir_ + "/s", "10.77.0.1", "net_memif0", "");
    WriteConf(dir_ + "/c", "10.77.0.2", "net_memif0", "");
  }
  void TearDown() override {
    server_.Stop(10);
    client_.Stop(10);
    // A killed process leaves its framework run-time directory.
    std::error_code ec;
    for (const char* p : {"e2e_s_", "e2e_c_"})
      std::filesystem::remove_all("/var/run/dpdk/" + std::string(p) + tag_, ec);
    if (!dir_.empty()) zelbo::tolm::test::RemoveTempDir(dir_);
  }
  bool RunDirLeft(const char* prefix) const {
    return std::filesystem::exists("/var/run/dpdk/" + std::string(prefix) + tag_);
  }
  std::string Vdev(const char* role) const {
    return std::string("net_memif0,role=") + role + ",socket=" + dir_ + "/memif.sock,socket-abstract=no";
  }
  // The server's link comes up only when the client connects, after the
  // server listens: its start does not wait for it (the stack's own wait
  // would spin its whole 9 s each case).
  void StartServer(const std::string& mode = "--echo") {
    ASSERT_TRUE(server_.Start(
        {USTK_E2E_BIN, "--eal", Eal(server_cpus_, "e2e_s_" + tag_, Vdev("server")), "--conf-dir", dir_ + "/s",
         "--seconds", Limit(120), "--link-wait-ms", "0", "server", "--ip", "10.77.0.1", "--port", "30800", mode},
        dir_ + "/server"));
    ASSERT_TRUE(WaitForText(server_, "listening", 30)) << server_.Log();
  }
  // The client's exit status.
  int RunClient(const std::vector<std::string>& args, int seconds = 90) {
    if (!client_.Start(ClientCommand(args), dir_ + "/client")) return -1;
    return client_.Wait(seconds);
  }
  // The same, for a case that stops the server after the client: the
  // client lingers without polling once done and the server is stopped
  // first (its status is what server_.Stop() answers afterwards). Neither
  // stack then polls a memif port whose peer has gone: the driver unmaps
  // the rings of a peer that left while a receive may be reading them.
  int RunClientThenStopServer(std::vector<std::string> args, int seconds = 90) {
    args.push_back("--linger");
    if (!client_.Start(ClientCommand(args), dir_ + "/client")) return -1;
    if (!WaitForText(client_, "lingering", seconds)) {
      client_.Kill();
      return -1;
    }
    server_.Stop();
    return client_.Stop();
  }
  std::vector<std::string> ClientCommand(const std::vector<std::string>& args) const {
    std::vector<std::string> all = {USTK_E2E_BIN, "--eal",          Eal(client_cpus_, "e2e_c_" + tag_, Vdev("client")),
                                    "--conf-dir", dir_ + "/c",      "--seconds",
                                    Limit(60),    "--idle-seconds", Limit(10),
                                    "client"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }

  std::string dir_, tag_;
  std::vector<int> cpus_;
  std::string server_cpus_, client_cpus_;  // framework lcore lists
  Process server_, client_;
};

TEST_F(MemifEndToEndTest, SixtyFourMiBEachWayAreVerifiedAndTheFlowsEndAfterTimeWait) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_EQ(RunClientThenStopServer({"--connect", "10.77.0.1:30800", "--bytes", "64M", "--verify"}), 0)
      << client_.Log();
  const std::string out = client_.Out();
  EXPECT_NE(out.find("PASS bytes=67108864 flows=0 "), std::string::npos) << out;
  // TIME_WAIT is 1 s here; the flows are gone within 3 s of it.
  EXPECT_LE(Field(out, "drain_ms"), 4000) << out;
  ASSERT_EQ(server_.Stop(), 0) << server_.Log();
  EXPECT_NE(server_.Out().find("PASS bytes=67108864 flows=0 "), std::string::npos) << server_.Out();
  // Clean ends leave no framework run-time directory.
  EXPECT_FALSE(RunDirLeft("e2e_s_"));
  EXPECT_FALSE(RunDirLeft("e2e_c_"));
}

TEST_F(MemifEndToEndTest, ZeroCopySendsGiveEveryBufferBack) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_EQ(RunClientThenStopServer({"--connect", "10.77.0.1:30800", "--bytes", "16M", "--verify", "--zc"}), 0)
      << client_.Log();
  const std::string out = client_.Out();
  EXPECT_NE(out.find("PASS bytes=16777216 flows=0 "), std::string::npos) << out;
  const long long sent = Field(out, "buffers_sent");
  EXPECT_GT(sent, 0) << out;
  EXPECT_EQ(Field(out, "released"), sent) << out;
}

TEST_F(MemifEndToEndTest, AHundredConnectionsAtOnce) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_EQ(RunClientThenStopServer({"--connect", "10.77.0.1:30800", "--bytes", "1M", "--verify", "--conns", "100"}), 0)
      << client_.Log();
  EXPECT_NE(client_.Out().find("PASS bytes=104857600 flows=0 "), std::string::npos) << client_.Out();
  ASSERT_EQ(server_.Stop(), 0) << server_.Log();
  EXPECT_EQ(Field(server_.Out(), "served"), 100) << server_.Out();
  EXPECT_EQ(Field(server_.Out(), "flows"), 0) << server_.Out();
}

TEST_F(MemifEndToEndTest, AClosedPortEndsTheConnectWithEconnreset) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  EXPECT_EQ(RunClient({"--connect", "10.77.0.1:30801", "--bytes", "1M"}), 1) << client_.Log();
  EXPECT_NE(client_.Out().find("FAIL connect error=104"), std::string::npos) << client_.Out();
}

TEST_F(MemifEndToEndTest, AServerKilledMidTransferEndsTheClientOnItsOwnTimeout) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  std::vector<std::string> all = {USTK_E2E_BIN,
                                  "--eal",
                                  Eal(client_cpus_, "e2e_c_" + tag_, Vdev("client")),
                                  "--conf-dir",
                                  dir_ + "/c",
                                  "client",
                                  "--connect",
                                  "10.77.0.1:30800",
                                  "--bytes",
                                  "1G",
                                  "--read-delay",
                                  "1",
                                  "--idle-seconds",
                                  "3"};
  ASSERT_TRUE(client_.Start(all, dir_ + "/client"));
  // Killed while data flows: once connected the client sends at once, and
  // a gigabyte takes far longer than the half second given here.
  ASSERT_TRUE(WaitForText(client_, "connected conns=1", 60)) << client_.Log();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(client_.Running()) << client_.Log();
  server_.Kill();
  EXPECT_EQ(client_.Wait(60), 1) << client_.Log();
  const std::string out = client_.Out();
  EXPECT_NE(out.find("FAIL no progress for 3 s"), std::string::npos) << out;
  // Its core still loops after the failure.
  EXPECT_GT(Field(out, "after"), Field(out, "loops")) << out;
}

TEST_F(MemifEndToEndTest, TwoCoresPerProcessWithSymmetricHashing) {
  if (cpus_.size() < 4) GTEST_SKIP() << "needs 4 CPUs for two stack cores per process, has " << cpus_.size();
  const size_t n = cpus_.size();
  server_cpus_ = std::to_string(cpus_[n - 1]) + "," + std::to_string(cpus_[n - 2]);
  client_cpus_ = std::to_string(cpus_[n - 3]) + "," + std::to_string(cpus_[n - 4]);
  // memif maps queue i to queue i, so each core's connections stay with
  // the peer's core of the same queue; every core listens on the port.
  WriteConf(dir_ + "/s", "10.77.0.1", "net_memif0", "hwq_num = 2; s_hash = \"enable\";");
  WriteConf(dir_ + "/c", "10.77.0.2", "net_memif0", "hwq_num = 2; s_hash = \"enable\";");
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_EQ(RunClientThenStopServer({"--connect", "10.77.0.1:30800", "--bytes", "8M", "--verify", "--conns", "8"}), 0)
      << client_.Log();
  const std::string out = client_.Out();
  EXPECT_NE(out.find("PASS bytes=67108864 flows=0 retransmits="), std::string::npos) << out;
  EXPECT_NE(out.find(" served=0 cores=2"), std::string::npos) << out;
  // Two processes: a peer kept off its core (a loaded machine) lets its
  // rings fill and frames drop, which only retransmissions mend. A flow
  // hashed to the wrong core would never finish at all.
  EXPECT_LE(Field(out, "retransmits"), 1000) << out;
  ASSERT_EQ(server_.Stop(), 0) << server_.Log();
  EXPECT_NE(server_.Out().find("served=8 cores=2"), std::string::npos) << server_.Out();
}

TEST_F(MemifEndToEndTest, TheManagementClientReadsCountersCapturesAndLogsItsCaller) {
  const std::string logs = dir_ + "/s/logs";
  std::filesystem::create_directories(logs);
  std::filesystem::permissions(logs, std::filesystem::perms::owner_all);
  WriteConf(dir_ + "/s", "10.77.0.1", "net_memif0",
            "log_dir = \"" + logs + "\"; pcap_pool_size = 1024; pcap_data_room = 2176;");
  // The server's warnings on its stderr.
  setenv("USTK_E2E_PRINT_LEVEL", "1", 1);
  StartServer();
  unsetenv("USTK_E2E_PRINT_LEVEL");
  if (HasFatalFailure()) return;
  ASSERT_EQ(RunClient({"--connect", "10.77.0.1:30800", "--bytes", "1M", "--verify"}), 0) << client_.Log();
  const std::string cli = std::string(USTK_RPC_CLI_BIN) + " -s " + dir_ + "/s/wytcp.sock ";
  const Result stats = Shell(cli + "rpc_tcp_stats");
  ASSERT_EQ(stats.status, 0) << stats.output;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(stats.output, m, std::regex("\"tcp\":\\{\"tcp_in\":([0-9]+)"))) << stats.output;
  EXPECT_GT(std::stoll(m[1].str()), 0) << stats.output;
  const Result set = Shell(cli + "log_set_level '{\"level\":\"notice\"}'");
  EXPECT_NE(set.output.find("\"result\":true"), std::string::npos) << set.output;
  const std::string err = server_.Err();
  size_t callers = 0;
  for (size_t at = err.find("RPC log_set_level called by uid"); at != std::string::npos;
       at = err.find("RPC log_set_level called by uid", at + 1)) {
    ++callers;
  }
  EXPECT_EQ(callers, 1u) << err;

  // Ten received packets captured while a second client runs.
  const Result create = Shell(cli +
                              "rpc_pcap_create '{\"capture_point\":\"PKT_CAPTURE_DRIVER_RX\",\"file\":\"rx.pcap\","
                              "\"count\":10,\"src\":0,\"dst\":0,\"src_port\":0,\"dst_port\":0,\"cpu\":" +
                              std::to_string(cpus_.front()) + "}'");
  ASSERT_TRUE(std::regex_search(create.output, m, std::regex("\"result\":([0-9]+)"))) << create.output;
  const std::string id = m[1].str();
  ASSERT_EQ(RunClient({"--connect", "10.77.0.1:30800", "--bytes", "1M", "--verify"}), 0) << client_.Log();
  const Result destroy = Shell(cli + "rpc_pcap_destroy '{\"session_id\":" + id + "}'");
  EXPECT_NE(destroy.output.find("\"result\":0"), std::string::npos) << destroy.output;
  // Gone from the list once the dumper closed the file (the dumper runs on
  // one of this test's CPUs; 60 s as for the other waits on the processes,
  // the whole case takes several times its usual 25 s on a loaded machine).
  const auto end = Clock::now() + std::chrono::seconds(60) * WaitScale();
  while (Shell(cli + "rpc_pcap_list_sessions").output.find("\"result\":[]") == std::string::npos) {
    ASSERT_LT(Clock::now(), end) << "the session is still listed\n" << server_.Log();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  char errbuf[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline((logs + "/rx.pcap").c_str(), errbuf);
  ASSERT_NE(p, nullptr) << errbuf;
  int records = 0;
  pcap_pkthdr* hdr = nullptr;
  const u_char* data = nullptr;
  while (pcap_next_ex(p, &hdr, &data) == 1) ++records;
  pcap_close(p);
  EXPECT_EQ(records, 10);
  EXPECT_EQ(std::filesystem::status(logs + "/rx.pcap").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// One stack whose echo server and client share its core, over a ring
// port whose wire loops each frame back as a copy.
class RingLoopEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = zelbo::tolm::test::MakeTempDir("ustk-ring");
    const std::vector<int> cpus = AllowedCpus();
    ASSERT_FALSE(cpus.empty());
    cpu_ = std::to_string(cpus.back());
    prefix_ = "e2e_r_" + std::to_string(getpid());
    WriteConf(dir_ + "/r", "10.66.0.1", "net_ring_loop", "");
  }
  void TearDown() override {
    stack_.Stop(10);
    std::error_code ec;
    std::filesystem::remove_all("/var/run/dpdk/" + prefix_, ec);
    if (!dir_.empty()) zelbo::tolm::test::RemoveTempDir(dir_);
  }
  std::string LoopEal() const {
    return "-l " + cpu_ +
           " --no-huge -m 512 --no-pci --no-telemetry --log-level=lib.eal:error --file-prefix=" + prefix_;
  }
  // The exit status of one loop run.
  int RunLoop(std::vector<std::string> args) {
    std::vector<std::string> all = {USTK_E2E_BIN, "--eal",     LoopEal(),        "--conf-dir", dir_ + "/r",
                                    "--seconds",  Limit(60),   "--idle-seconds", Limit(10),    "loop",
                                    "--ip",       "10.66.0.1", "--port",         "30800",      "--verify"};
    all.insert(all.end(), args.begin(), args.end());
    if (!stack_.Start(all, dir_ + "/stack")) return -1;
    return stack_.Wait(90);
  }

  std::string dir_, cpu_, prefix_;
  Process stack_;
};

TEST_F(RingLoopEndToEndTest, SixtyFourMiBEachWayOnOneCoreAndTheFlowsEndAfterTimeWait) {
  ASSERT_EQ(RunLoop({"--bytes", "64M"}), 0) << stack_.Log();
  const std::string out = stack_.Out();
  // Both ends' streams are this core's: none is left.
  EXPECT_NE(out.find("PASS bytes=67108864 flows=0 retransmits=0 served=1"), std::string::npos) << out;
  EXPECT_LE(Field(out, "drain_ms"), 4000) << out;
  EXPECT_FALSE(std::filesystem::exists("/var/run/dpdk/" + prefix_));
}

TEST_F(RingLoopEndToEndTest, ManyConnectionsAndZeroCopySends) {
  ASSERT_EQ(RunLoop({"--bytes", "1M", "--conns", "50"}), 0) << stack_.Log();
  const std::string many = stack_.Out();
  EXPECT_NE(many.find("PASS bytes=52428800 flows=0 retransmits="), std::string::npos) << many;
  EXPECT_EQ(Field(many, "served"), 50) << many;
  // A frame looped back is never lost: a retransmission is a timer that
  // fired before the core came round to answer. A sanitized core (scaled
  // waits) is several times too slow for the peer's timer with 50 flows.
  if (WaitScale() == 1) {
    EXPECT_EQ(Field(many, "retransmits"), 0) << many;
  }
  ASSERT_EQ(RunLoop({"--bytes", "16M", "--zc"}), 0) << stack_.Log();
  const std::string out = stack_.Out();
  EXPECT_NE(out.find("PASS bytes=16777216 flows=0 "), std::string::npos) << out;
  const long long sent = Field(out, "buffers_sent");
  EXPECT_GT(sent, 0) << out;
  EXPECT_EQ(Field(out, "released"), sent) << out;
}

TEST_F(RingLoopEndToEndTest, AClosedPortEndsTheConnectWithEconnreset) {
  // The client of the loop connects to the port it listens on; a stack
  // with no listener on the port answers with a reset.
  std::vector<std::string> all = {USTK_E2E_BIN, "--eal",     LoopEal(),         "--conf-dir", dir_ + "/r",
                                  "--seconds",  Limit(60),   "--idle-seconds",  Limit(10),    "--loop-port",
                                  "client",     "--connect", "10.66.0.1:30801", "--bytes",    "1M"};
  ASSERT_TRUE(stack_.Start(all, dir_ + "/stack"));
  EXPECT_EQ(stack_.Wait(60), 1) << stack_.Log();
  EXPECT_NE(stack_.Out().find("FAIL connect error=104"), std::string::npos) << stack_.Out();
}

// The tap cases share one namespace per case.
class TapEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and a tap device";
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/net/tun for a tap device";
    ns_ = "ustke2e" + std::to_string(getpid());
    const Result add = Shell("ip netns add " + ns_);
    if (add.status != 0) GTEST_SKIP() << "cannot make a network namespace: " << add.output;
    made_ns_ = true;
    dir_ = zelbo::tolm::test::MakeTempDir("ustk-tap");
    WriteConf(dir_ + "/t", "10.88.0.2", "ustk0", "rte_flow = \"disable\";");
    const std::vector<int> cpus = AllowedCpus();
    ASSERT_FALSE(cpus.empty());
    cpu_ = cpus.back();
  }
  void TearDown() override {
    stack_.Kill();
    kernel_.Kill();
    // A killed stack leaves its framework run-time directory.
    std::error_code ec;
    std::filesystem::remove_all("/var/run/dpdk/e2e_t_" + std::to_string(getpid()), ec);
    if (made_ns_) Shell("ip netns del " + ns_);
    if (!dir_.empty()) zelbo::tolm::test::RemoveTempDir(dir_);
  }
  // The stack on a tap named ustk0 in the namespace (10.88.0.2/24); the
  // kernel's side (10.88.0.1/24) is configured once the tap exists, then
  // the stack's mode starts.
  void StartStack(std::vector<std::string> mode) {
    std::vector<std::string> args = {
        "ip",
        "netns",
        "exec",
        ns_,
        USTK_E2E_BIN,
        "--eal",
        Eal(std::to_string(cpu_), "e2e_t_" + std::to_string(getpid()), "net_tap0,iface=ustk0"),
        "--conf-dir",
        dir_ + "/t",
        "--ready-file",
        Ready(),
        "--wait-file",
        dir_ + "/go",
        "--seconds",
        Limit(90),
        "--idle-seconds",
        Limit(10)};
    args.insert(args.end(), mode.begin(), mode.end());
    ASSERT_TRUE(stack_.Start(args, dir_ + "/stack"));
    const auto end = Clock::now() + std::chrono::seconds(60) * WaitScale();
    while (!std::filesystem::exists(Ready())) {
      ASSERT_TRUE(stack_.Running()) << "the stack ended before it was ready: " << stack_.Log();
      ASSERT_LT(Clock::now(), end) << "the stack is not ready: " << stack_.Log();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (const char* step : {"link set lo up", "addr add 10.88.0.1/24 dev ustk0", "link set ustk0 up"}) {
      const Result r = Shell("ip -n " + ns_ + " " + step);
      ASSERT_EQ(r.status, 0) << step << ": " << r.output;
    }
  }
  void Go() { std::ofstream(dir_ + "/go") << "go\n"; }
  void StartKernel(std::vector<std::string> args) {
    std::vector<std::string> all = {"ip",        "netns",   "exec",           ns_,       USTK_E2E_BIN,
                                    "--seconds", Limit(90), "--idle-seconds", Limit(10), "kpeer"};
    all.insert(all.end(), args.begin(), args.end());
    ASSERT_TRUE(kernel_.Start(all, dir_ + "/kernel"));
  }
  // False when the kernel has no netem queueing discipline.
  bool Netem() {
    const Result r = Shell("tc -n " + ns_ + " qdisc add dev ustk0 root netem loss 3% delay 5ms 2ms reorder 10%");
    if (r.status != 0 && r.output.find("qdisc kind is unknown") != std::string::npos) return false;
    EXPECT_EQ(r.status, 0) << r.output;
    return r.status == 0;
  }
  std::string Ready() const { return dir_ + "/ready"; }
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
  int cpu_ = 0;
  Process stack_, kernel_;
};

TEST_F(TapEndToEndTest, AnIdleStackAnswersTheKernelsPingsAndTheKernelLearnsItsMac) {
  ASSERT_NO_FATAL_FAILURE(StartStack({"idle"}));
  Go();
  const std::string mac = PortMac();
  ASSERT_EQ(mac.size(), 17u) << stack_.Log();
  const Result ping = Shell("ip netns exec " + ns_ + " ping -c 3 -W 1 10.88.0.2");
  EXPECT_NE(ping.output.find("3 packets transmitted, 3 received"), std::string::npos) << ping.output;
  const Result neigh = Shell("ip -n " + ns_ + " neigh show 10.88.0.2");
  EXPECT_NE(neigh.output.find("lladdr " + mac), std::string::npos) << neigh.output;
  EXPECT_EQ(stack_.Stop(), 0) << stack_.Log();
  EXPECT_NE(stack_.Out().find("PASS idle"), std::string::npos);
}

TEST_F(TapEndToEndTest, KernelToStackSixteenMiBVerifiedWithTimestampsAndWindowScale) {
  ASSERT_NO_FATAL_FAILURE(StartStack({"server", "--ip", "10.88.0.2", "--port", "30800", "--echo"}));
  Go();
  ASSERT_TRUE(WaitForText(stack_, "listening", 30)) << stack_.Log();
  // A slow reader keeps the connection open long enough to look at it.
  ASSERT_NO_FATAL_FAILURE(
      StartKernel({"client", "--connect", "10.88.0.2:30800", "--bytes", "16M", "--verify", "--read-delay", "2"}));
  // Established: a socket still in SYN-SENT is listed too, without the
  // options the handshake settles.
  std::string ss;
  const auto end = Clock::now() + std::chrono::seconds(20) * WaitScale();
  while (ss.find("10.88.0.2:30800") == std::string::npos && Clock::now() < end && kernel_.Running()) {
    ss = Shell("ip netns exec " + ns_ + " ss -tin state established dst 10.88.0.2").output;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The stack's window scale as the kernel took it. Timestamps: "ts" when
  // this ss prints the option flags at all (some builds print none, not
  // even between two kernel sockets).
  EXPECT_NE(ss.find("wscale:7,"), std::string::npos) << ss;
  if (ss.find(" sack") != std::string::npos || ss.find(" ts ") != std::string::npos) {
    EXPECT_NE(ss.find(" ts "), std::string::npos) << ss;
  }
  EXPECT_EQ(kernel_.Wait(90), 0) << kernel_.Log();
  EXPECT_NE(kernel_.Out().find("PASS bytes=16777216"), std::string::npos) << kernel_.Out();
  EXPECT_EQ(stack_.Stop(), 0) << stack_.Log();
}

TEST_F(TapEndToEndTest, StackToKernelSixteenMiBVerified) {
  ASSERT_NO_FATAL_FAILURE(StartKernel({"server", "--listen", "10.88.0.1:5001", "--echo"}));
  ASSERT_NO_FATAL_FAILURE(StartStack({"client", "--connect", "10.88.0.1:5001", "--bytes", "16M", "--verify"}));
  ASSERT_TRUE(WaitForText(kernel_, "listening", 30)) << kernel_.Log();
  Go();
  EXPECT_EQ(stack_.Wait(90), 0) << stack_.Log();
  EXPECT_NE(stack_.Out().find("PASS bytes=16777216 flows=0 "), std::string::npos) << stack_.Out();
}

TEST_F(TapEndToEndTest, ClosedPortsAreRefusedBothWays) {
  ASSERT_NO_FATAL_FAILURE(StartStack({"client", "--connect", "10.88.0.1:5002", "--bytes", "1M"}));
  Go();
  EXPECT_EQ(stack_.Wait(60), 1) << stack_.Log();
  EXPECT_NE(stack_.Out().find("FAIL connect error=104"), std::string::npos) << stack_.Out();
  stack_.Kill();
  std::filesystem::remove(Ready());
  std::filesystem::remove(dir_ + "/go");
  ASSERT_NO_FATAL_FAILURE(StartStack({"server", "--ip", "10.88.0.2", "--port", "30800", "--echo"}));
  Go();
  ASSERT_TRUE(WaitForText(stack_, "listening", 30)) << stack_.Log();
  ASSERT_NO_FATAL_FAILURE(StartKernel({"client", "--connect", "10.88.0.2:30801", "--bytes", "1M"}));
  EXPECT_EQ(kernel_.Wait(30), 1) << kernel_.Log();
  EXPECT_NE(kernel_.Out().find("FAIL connect error=111"), std::string::npos) << kernel_.Out();
}

TEST_F(TapEndToEndTest, LossDelayAndReorderBothWaysStillVerifyWithRetransmissions) {
  ASSERT_NO_FATAL_FAILURE(StartStack({"server", "--ip", "10.88.0.2", "--port", "30800", "--echo"}));
  if (!Netem()) {
    Go();
    GTEST_SKIP() << "needs the kernel's netem queueing discipline (sch_netem)";
  }
  Go();
  ASSERT_TRUE(WaitForText(stack_, "listening", 30)) << stack_.Log();
  ASSERT_NO_FATAL_FAILURE(StartKernel({"client", "--connect", "10.88.0.2:30800", "--bytes", "4M", "--verify"}));
  EXPECT_EQ(kernel_.Wait(90), 0) << kernel_.Log();
  EXPECT_NE(kernel_.Out().find("PASS bytes=4194304"), std::string::npos) << kernel_.Out();
  EXPECT_EQ(stack_.Stop(), 0) << stack_.Log();
  // The stack's echo went through the lossy link as well.
  EXPECT_GT(Field(stack_.Out(), "retransmits"), 0) << stack_.Out();
  EXPECT_GT(Field(kernel_.Out(), "retransmits"), 0) << kernel_.Out();
}

}  // namespace
