// The quarnode program as an operator runs it: its command line, a start the
// way the README says (scripts/run-server.sh), console commands over the
// local channel and the console RPC, and the stop on SIGTERM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/cli/local_cli_sender.h"
#include "common/rpc/channel.h"
#include "common/rpc/controller.h"
#include "common/rpc/testing/test_certificates.h"
#include "kv/quarnode/server_main/testing/child_process.h"
#include "tolmconsole.pb.h"

namespace zelbo::tolm::kv::qn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::Process;
using test::ReadFile;
using test::Spawn;
using test::TempDir;
using test::Wait;
using test::WaitScale;

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

Outcome RunQuarnode(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  TempDir dir;
  std::vector<std::string> argv = {QN_QUARNODE_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  Process p = Spawn(argv, env, dir.path());
  Outcome o;
  o.status = Wait(p);
  o.out = ReadFile(p.out);
  o.err = ReadFile(p.err);
  return o;
}

using test::FreePortPair;

// Whether an IPv4 address of this host lies in "a.b.c.d/bits".
bool HasLocalAddressIn(const std::string& cidr) {
  const size_t slash = cidr.find('/');
  in_addr net{};
  ::inet_pton(AF_INET, cidr.substr(0, slash).c_str(), &net);
  const int bits = std::stoi(cidr.substr(slash + 1));
  const uint32_t mask = bits == 0 ? 0 : htonl(~0u << (32 - bits));
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return true;
  bool found = false;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    const uint32_t a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    if ((a & mask) == (net.s_addr & mask)) found = true;
  }
  ::freeifaddrs(list);
  return found;
}

std::string UniqueNode(const char* tag) { return std::string(tag) + std::to_string(::getpid()); }

// The full block-index cache's small budget and the data path of
// scripts/run-server.sh; the defaults' tables and transport memory exceed
// the memory of most test machines.
constexpr const char* kSmallFullCache =
    "qn_full_cache_rs_region_num = 64\nqn_full_cache_rs_table_cap = 67108864\nqn_full_cache_rs_slot_pool_num = 4\n"
    "qn_slot_full_cache_rs_region_num = 2\nqn_slot_full_cache_rs_table_num = 4\n"
    "qn_data_network_type = kernel-tcp\nqn_tcp_mem = 268435456\nqn_fc_io_depth = 256\ncc_fc_io_depth = "
    "256\ndata_network_addr = 127.0.0.1\n";

TEST(QuarnodeCommandLine, InformationRequestsAndBadOptions) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_has;    // in standard output
    std::string out_lacks;  // never in standard output
    std::string err_has;    // in standard error ("" : error output empty)
  };
  const std::vector<Case> cases = {
      {{"--help"}, 0, "QuarNode options:", "built time", ""},
      {{"-v"}, 0, "quarnode built time: ", "QuarNode options:", ""},
      // Help wins; nothing is logged for an information request.
      {{"-h", "-v"}, 0, "node name of server", "built time", ""},
      {{"--bogus"},
       1,
       "parse argument failed.",
       "built time",
       "Parse command line arguments error: unrecognised option '--bogus'"},
      {{"--memstore=maybe"}, 1, "QuarNode options:", "Starting", "Parse command line arguments error: "},
      {{"-n"}, 1, "QuarNode options:", "Starting", "Parse command line arguments error: "},
  };
  for (const auto& c : cases) {
    Outcome o = RunQuarnode(c.args);
    const std::string what = c.args[0];
    EXPECT_EQ(c.status, o.status) << what << "\n" << o.out << o.err;
    EXPECT_NE(std::string::npos, o.out.find(c.out_has)) << what << "\n" << o.out;
    EXPECT_EQ(std::string::npos, o.out.find(c.out_lacks)) << what << "\n" << o.out;
    if (c.err_has.empty()) {
      EXPECT_EQ("", o.err) << what;
    } else {
      EXPECT_NE(std::string::npos, o.err.find(c.err_has)) << what << "\n" << o.err;
    }
    if (c.status == 0) {
      EXPECT_EQ(std::string::npos, o.out.find("[info]")) << what << "\n" << o.out;
    }
  }
  // The banner: three lines, a line end after the last.
  Outcome v = RunQuarnode({"--version"});
  std::istringstream lines(v.out);
  std::string l1, l2, l3, rest;
  std::getline(lines, l1);
  std::getline(lines, l2);
  std::getline(lines, l3);
  std::getline(lines, rest);
  EXPECT_EQ(0u, l1.rfind("quarnode built time: ", 0)) << v.out;
  EXPECT_EQ(40u, l1.size()) << l1;  // YYYY-MM-DD HH:MM:SS
  EXPECT_NE(std::string::npos, l2.find(" (")) << l2;
  EXPECT_EQ(0u, l3.rfind("transport ", 0)) << l3;
  EXPECT_EQ("", rest);
}

TEST(QuarnodeCommandLine, FailedStartExitsWithOne) {
  TempDir dir;
  const fs::path conf = dir.path() / "quarnode.conf";
  // A network that holds no local address; the start fails before anything
  // listens.
  const char* network = nullptr;
  for (const char* candidate : {"198.51.100.0/24", "203.0.113.0/24", "10.254.253.0/24"}) {
    if (!HasLocalAddressIn(candidate)) {
      network = candidate;
      break;
    }
  }
  if (network == nullptr) GTEST_SKIP() << "every candidate network holds a local address";
  // No logging settings file: the log goes to standard output.
  std::ofstream(conf) << "[global]\nlog_config_file = " << (dir.path() / "none.conf").string()
                      << "\ncluster_network = " << network << "\nqn_cntl_port = " << FreePortPair()
                      << "\nqn_io_threads = 1\nqn_cpu_set =\n"
                      << kSmallFullCache;
  Outcome o = RunQuarnode({"-m", "-n", UniqueNode("failstart")}, {"QUARNODE_CONFIG_FILE=" + conf.string()});
  EXPECT_EQ(1, o.status) << o.out << o.err;
  EXPECT_NE(std::string::npos, o.out.find("start failed: ")) << o.out;
  EXPECT_NE(std::string::npos, o.out.find("======== Stopped. ========")) << o.out;
}

// A start that cannot go on says why, on standard error as well as in the
// log, before anything is served: the configuration file's refused lines
// (with file, line and the key meant), a door port that is none, the port
// held by another process, a TLS door whose own channels would fall back to
// plain text unasked.
TEST(QuarnodeCommandLine, ARefusedStartNamesItsCause) {
  TempDir dir;
  const int port = FreePortPair();
  ASSERT_GT(port, 0);
  const fs::path conf = dir.path() / "quarnode.conf";
  auto file = [&](const std::string& data_port, const std::string& extra_line) {
    return "[global]\nlog_config_file = " + (dir.path() / "none.conf").string() +
           "\ncluster_network = 127.0.0.1/32\n[quarnode]\nqn_cntl_port = " + std::to_string(port) +
           "\nqn_data_port = " + data_port +
           "\nqn_io_threads = 1\nqn_cpu_set =\nqn_signal_threads_max = 2\nqn_slot_flush_worker = 1\n"
           "qn_slot_io_executor = 1\nqn_slot_write_worker = 1\nqn_slot_copy_woker = 1\n" +
           kSmallFullCache + extra_line;
  };
  const std::string data_port = std::to_string(port + 1);
  // Where a line added to the file stands.
  const std::string base = file(data_port, "");
  const std::string at =
      conf.string() + ":" + std::to_string(std::count(base.begin(), base.end(), '\n') + 1) + ": [quarnode] ";
  const std::vector<std::string> tls_door = {"QUARNODE_RPC_TLS_CERT=/none/srv.pem",
                                             "QUARNODE_RPC_TLS_KEY=/none/srv.key", "QUARNODE_RPC_TLS_CA=/none/ca.pem"};
  struct Case {
    const char* what;
    std::string file;
    std::vector<std::string> env;
    bool hold_port;
    std::string cause;
  };
  // A pool of no threads ended the start at an assertion naming no key.
  auto pools = [&](const std::string& io, const std::string& writer) {
    std::string f = base;
    f.replace(f.find("qn_slot_io_executor = 1"), 23, "qn_slot_io_executor = " + io);
    f.replace(f.find("qn_slot_write_worker = 1"), 24, "qn_slot_write_worker = " + writer);
    return f;
  };
  auto tcp_mem = [&](const std::string& bytes) {
    std::string f = base;
    f.replace(f.find("qn_tcp_mem = 268435456"), 22, "qn_tcp_mem = " + bytes);
    return f;
  };
  auto depth = [&](const std::string& entries) {
    std::string f = base;
    f.replace(f.find("qn_fc_io_depth = 256"), 20, "qn_fc_io_depth = " + entries);
    return f;
  };
  const std::vector<Case> cases = {
      {"no slot I/O threads", pools("0", "1"), {}, false, "qn_slot_io_executor = 0: out of range: 1..2147483647"},
      {"negative writers", pools("2", "-3"), {}, false, "qn_slot_write_worker = -3: out of range: 1..2147483647"},
      {"unknown key",
       file(data_port, "qn_io_thread = 3\n"),
       {},
       false,
       at + "qn_io_thread: no such configuration key (did you mean qn_io_threads?)"},
      {"bad value",
       file(data_port, "qn_wal_io_timeout_ms = two\n"),
       {},
       false,
       at + "qn_wal_io_timeout_ms = two: not a whole number (int: decimal digits with an optional sign"},
      {"no port", file("90500", ""), {}, false, "start refused: qn_data_port = 90500 is not a port (1..65535)"},
      // Once returned as the start's code: -1 read "Operation not permitted".
      {"negative transport memory", tcp_mem("-1"), {}, false, "network parameter is wrong"},
      // Once "failed to init network", after the workers had started.
      {"no transport depth", depth("0"), {}, false, "qn_fc_io_depth = 0: out of range: 1..2147483647"},
      {"tls door, plain channels", base, tls_door, false,
       "start refused: the RPC door speaks TLS (QUARNODE_RPC_TLS_*), but the server's own channels"},
      {"port taken",
       base,
       {},
       true,
       "start manage rpc server: 127.0.0.1:" + std::to_string(port) + " failed: Address already in use."},
      {"one port for both doors",
       file(std::to_string(port), ""),
       {},
       false,
       "start manage rpc server: 127.0.0.1:" + std::to_string(port) +
           " failed: Address already in use; the data door listens on it (qn_data_port = " + std::to_string(port) +
           "): give each door a port of its own."},
      {"data port taken",
       base,
       {},
       true,
       "the data door's 127.0.0.1:" + std::to_string(port + 1) + ": Address already in use."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string& cause = c.cause;
    std::ofstream(conf) << c.file;
    int held = -1;
    if (c.hold_port) {
      held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(std::string(c.what) == "port taken" ? port : port + 1));
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(0, ::bind(held, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)));
      ASSERT_EQ(0, ::listen(held, 1));
    }
    std::vector<std::string> env = {"QUARNODE_CONFIG_FILE=" + conf.string()};
    env.insert(env.end(), c.env.begin(), c.env.end());
    Outcome o = RunQuarnode({"-m", "-n", UniqueNode("refused")}, env);
    if (held >= 0) ::close(held);
    EXPECT_EQ(1, o.status) << o.out << o.err;
    EXPECT_NE(std::string::npos, o.err.find("quarnode: ")) << o.err;
    EXPECT_NE(std::string::npos, o.err.find(cause)) << o.err;
    // The log's first fatal line is the cause itself; the data door's own
    // line comes before the start's, which names the port's holder.
    size_t fatal = o.out.find("[fatal]");
    if (std::string(c.what) == "data port taken") fatal = o.out.find("[fatal]", fatal + 1);
    ASSERT_NE(std::string::npos, fatal) << o.out;
    EXPECT_NE(std::string::npos, o.out.substr(fatal, o.out.find('\n', fatal) - fatal).find(cause)) << o.out;
  }
}

// The server started by scripts/run-server.sh in a directory of its own.
class RunServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreePortPair();
    ASSERT_GT(port_, 0);
    // The stand-in master beside the server, on a third free port.
    do {
      master_port_ = FreePortPair();
    } while (master_port_ == port_ || master_port_ == port_ + 1);
    ASSERT_GT(master_port_, 0);
    node_ = UniqueNode("ptest");
    server_ = "quarnode." + node_;
    run_dir_ = dir_.path() / "run";
    // The memory run: the durable default starts a chunk store and a GC
    // server on fixed ports.
    std::vector<std::string> env = {"SKIP_SETUP=1", "SKIP_BUILD=1", "QN_STORE=memory", "RUN_DIR=" + run_dir_.string(),
                                    "QN_CNTL_PORT=" + std::to_string(port_),
                                    "QN_MASTER_PORT=" + std::to_string(master_port_), "QN_NODE=" + node_,
                                    std::string("QUARNODE_BIN=") + QN_QUARNODE_BIN,
                                    // This build's, not the script's default build directory.
                                    std::string("STANDIN_BIN=") + QN_STANDIN_BIN};
    const std::vector<std::string> extra = ExtraEnv();
    env.insert(env.end(), extra.begin(), extra.end());
    server_process_ = Spawn({"/bin/bash", std::string(QN_SOURCE_DIR) + "/scripts/run-server.sh"}, env, dir_.path());
    ASSERT_TRUE(WaitForLog("started successfully, listening: 127.0.0.1:" + std::to_string(port_) + "."))
        << Log() << ReadFile(server_process_.err);
  }
  void TearDown() override {
    // SIGTERM first: the script then stops the master too, which runs in a
    // session of its own and would outlive a killed script.
    if (server_process_.pid > 0 && ::kill(server_process_.pid, SIGTERM) == 0) (void)Wait(server_process_);
  }

  // The stand-in master's output beside the server.
  std::string MasterLog() const { return ReadFile(run_dir_ / "standin.log"); }
  bool SlotsReady() const {
    const std::string log = MasterLog();
    for (int slot = 1; slot <= 4; ++slot) {
      if (log.find("standin: slot_state host=127.0.0.1:" + std::to_string(port_) + " slot=" + std::to_string(slot) +
                   " state=READY(3)") == std::string::npos) {
        return false;
      }
    }
    return true;
  }

  // Every log file of the server (the final rotation moves it to log/old).
  std::string Log() const {
    std::string all;
    for (const char* sub : {"log", "log/old"}) {
      if (!fs::exists(run_dir_ / sub)) continue;
      for (const auto& e : fs::directory_iterator(run_dir_ / sub)) {
        if (e.is_regular_file()) all += ReadFile(e.path());
      }
    }
    return all;
  }
  bool WaitForLog(const std::string& text) {
    for (int i = 0; i < 300 * WaitScale(); ++i) {
      if (Log().find(text) != std::string::npos) return true;
      if (::waitpid(server_process_.pid, nullptr, WNOHANG) != 0) return false;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // One console command over the local channel: code and text.
  std::pair<int, std::string> Local(std::vector<std::string> words) {
    std::vector<const char*> argv = {"tolm", server_.c_str()};
    for (const auto& w : words) argv.push_back(w.c_str());
    common::cli::LocalCliSender sender("ptest");
    std::string out;
    const int code = sender.ExecuteCommand(static_cast<int>(argv.size()), argv.data(), &out);
    return {code, out};
  }
  // One console command over the console RPC service, with the channel
  // options `co` (plain text by default); the error code of the call.
  std::string Remote(std::vector<std::string> words, const common::rpc::ChannelOptions& co, int* error_code) {
    common::rpc::Channel channel;
    if (channel.Init("127.0.0.1:" + std::to_string(port_), &co) != 0) {
      *error_code = -1;
      return "";
    }
    ::console::CommandService_Stub stub(&channel);
    ::console::CommandRequest req;
    for (const auto& w : words) req.add_command(w);
    ::console::CommandResponse resp;
    common::rpc::Controller cntl;
    stub.DealCommand(&cntl, &req, &resp, nullptr);
    *error_code = cntl.ErrorCode();
    return resp.result();
  }
  std::string Remote(std::vector<std::string> words) {
    common::rpc::ChannelOptions co;
    co.timeout_ms = 30000;
    int code = 0;
    std::string result = Remote(std::move(words), co, &code);
    EXPECT_EQ(0, code);
    return result;
  }

  // Environment of the server beyond what the run script sets.
  virtual std::vector<std::string> ExtraEnv() const { return {}; }

  TempDir dir_;
  fs::path run_dir_;
  int port_ = 0;
  int master_port_ = 0;
  std::string node_;
  std::string server_;
  Process server_process_;
};

TEST_F(RunServerTest, AnswersConsoleCommandsBothWaysAndStopsOnSigterm) {
  // The three services of the RPC door, in order.
  const std::string started = Log();
  const size_t region = started.find("add rpc region service done.");
  const size_t gc = started.find("add rpc gc service done.");
  const size_t command = started.find("add command service done.");
  EXPECT_TRUE(region != std::string::npos && gc != std::string::npos && command != std::string::npos && region < gc &&
              gc < command)
      << started;

  // The full cache's pools loaded in one pass at start.
  const size_t loaded = started.find("LoadResource all done.");
  const size_t load_done = started.find(" FullCacheResource LoadResource done.");
  EXPECT_TRUE(loaded != std::string::npos && load_done != std::string::npos && loaded < load_done) << started;
  EXPECT_EQ(std::string::npos, started.find("table need load: ")) << started;

  const std::string port_line = "qn_cntl_port=" + std::to_string(port_) + "\n";
  EXPECT_EQ(std::make_pair(0, port_line), Local({"config", "get", "--qn_cntl_port"}));
  EXPECT_EQ(port_line, Remote({"config", "get", "--qn_cntl_port"}));
  EXPECT_EQ("cluster_network=127.0.0.1/32\n", Remote({"config", "get", "--cluster_network"}));

  // One snapshot behind both doors: a change over RPC is seen locally.
  EXPECT_EQ("ss_io_action_slow_ms=77\n", Remote({"config", "set", "--ss_io_action_slow_ms=77"}));
  EXPECT_EQ(std::make_pair(0, std::string("ss_io_action_slow_ms=77\n")),
            Local({"config", "get", "--ss_io_action_slow_ms"}));
  EXPECT_TRUE(WaitForLog("ss_io_action_slow_ms changed from '50' to '77'")) << Log();
  // A usage answer comes back through the RPC under the invalid-command text.
  auto slot = Local({"slot", "--help"});
  EXPECT_EQ(22, slot.first);
  EXPECT_NE(std::string::npos, slot.second.find("slot [--help] [--list]")) << slot.second;
  EXPECT_EQ(0u, Remote({"gc", "--help"}).rfind("Invalid command, execute \"tolm quarnode --help\"", 0));
  // The master beside the server assigns it slots 1-4, which open; no
  // region is there yet.
  EXPECT_TRUE(test::WaitFor([this] { return SlotsReady(); }, [] { return true; })) << MasterLog() << Log();
  slot = Local({"slot", "--list"});
  EXPECT_EQ(0, slot.first);
  EXPECT_NE(std::string::npos, slot.second.find("\n  4 slots, 4 ready.")) << slot.second;
  EXPECT_EQ("Get Region failed.", Remote({"gc", "io", "count", "--slot=1", "--region=1"}));

  // Both doors answer the health of the RPC door and the data door.
  const auto health = Local({"health"});
  EXPECT_EQ(0, health.first);
  EXPECT_EQ(0u, health.second.rfind("fine; open connections: ", 0)) << health.second;
  EXPECT_NE(std::string::npos, health.second.find("; data door: open connections: ")) << health.second;
  EXPECT_EQ(0u, Remote({"health"}).rfind("fine; open connections: ", 0));

  // The counters of the two I/O workers of scripts/run-server.sh, and the
  // allocator the program runs on.
  const auto workers = Local({"perf", "--worker"});
  EXPECT_EQ(0, workers.first);
  const std::string worker_table = workers.second.substr(0, workers.second.find("[Chunk Latency"));
  size_t rows = 0;
  for (size_t at = worker_table.find("\n| "); at != std::string::npos; at = worker_table.find("\n| ", at + 1)) ++rows;
  EXPECT_EQ(rows, 1u + 2u + 1u) << workers.second;  // heading, two workers, TOTAL
  EXPECT_NE(std::string::npos, worker_table.find("TOTAL")) << workers.second;
  const auto mem = Local({"mem", "--status"});
  EXPECT_EQ(0, mem.first);
#if QN_WITH_TCMALLOC
  EXPECT_NE(std::string::npos, mem.second.find("MALLOC")) << mem.second;
#endif

  // The console tool reaches the server both ways.
  for (const std::string& target : {node_, std::string("--server=127.0.0.1:") + std::to_string(port_)}) {
    TempDir tool_dir;
    Process tool = Spawn({QN_QUARCLI_BIN, target, "config", "get", "--qn_cntl_port"}, {}, tool_dir.path());
    EXPECT_EQ(0, Wait(tool)) << ReadFile(tool.err);
    EXPECT_EQ(port_line, ReadFile(tool.out)) << target;
  }

  // A second server of the same name cannot take the console queue.
  {
    TempDir other;
    const int other_port = FreePortPair();
    std::ofstream(other.path() / "quarnode.conf")
        << "[global]\nlog_config_file = " << (other.path() / "none.conf").string()
        << "\ncluster_network = 127.0.0.1/32\n[quarnode]\nqn_cntl_port = " << other_port
        << "\nqn_data_port = " << other_port + 1
        << "\nqn_io_threads = 1\nqn_cpu_set =\nqn_signal_threads_max = 2\nqn_slot_flush_worker = 1\n"
           "qn_slot_io_executor = 1\nqn_slot_write_worker = 1\nqn_slot_copy_woker = 1\n"
        << kSmallFullCache;
    Process second = Spawn({QN_QUARNODE_BIN, "-m", "-n", node_},
                           {"QUARNODE_CONFIG_FILE=" + (other.path() / "quarnode.conf").string()}, other.path());
    EXPECT_EQ(1, Wait(second)) << ReadFile(second.out);
    EXPECT_NE(std::string::npos, ReadFile(second.out).find("start cli service failed")) << ReadFile(second.out);
    EXPECT_EQ(std::make_pair(0, port_line), Local({"config", "get", "--qn_cntl_port"}));
  }

  ASSERT_EQ(0, ::kill(server_process_.pid, SIGTERM));
  EXPECT_EQ(0, Wait(server_process_));
  server_process_.pid = -1;
  const std::string log = Log();
  size_t at = 0;
  for (const char* step : {"stopping...", "stopped.", "rpc server stopped.", "stopping...", "stopped.",
                           "explicit stop rpc server with status=1.", "rpc server stopped.", "cli service stopped.",
                           "quarnode pointer destructed.", "======== Stopped. ========"}) {
    const size_t found = log.find(step, at);
    ASSERT_NE(std::string::npos, found) << "step '" << step << "' missing or out of order\n" << log;
    at = found + 1;
  }
  // The stop closed the run's log file into log/old, as a rotation does:
  // none is left in log/, where each run's last file used to stay.
  for (const auto& e : fs::directory_iterator(run_dir_ / "log")) {
    EXPECT_FALSE(e.is_regular_file() && e.path().filename().string().rfind("quarnode_", 0) == 0) << e.path();
  }
  std::string closed;
  for (const auto& e : fs::directory_iterator(run_dir_ / "log/old")) closed += ReadFile(e.path());
  EXPECT_NE(std::string::npos, closed.find("======== Stopped. ========")) << closed;
  // The console queue went with the server.
  EXPECT_FALSE(fs::exists("/dev/shm/tolmlocalcli-" + server_));
  // The master stopped after the server had unregistered from it.
  const std::string master = MasterLog();
  const size_t unregistered = master.find("standin: unregister host=127.0.0.1:" + std::to_string(port_));
  const size_t master_stop = master.find("standin: stop");
  EXPECT_TRUE(unregistered != std::string::npos && master_stop != std::string::npos && unregistered < master_stop)
      << master;
}

// The server started with mutual TLS at its RPC door (certificates made
// with the openssl tool): a client without a certificate, or with one of
// another CA, is refused; one with a certificate of the CA is served; the
// server joins its plain-text master when plain text is asked for.
class RunTlsServerTest : public RunServerTest {
 protected:
  static void SetUpTestSuite() { certs_ = new common::rpc::test::TestCertificates(); }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override {
    if (!certs_->made()) GTEST_SKIP() << "no openssl tool to make certificates";
    RunServerTest::SetUp();
  }
  std::vector<std::string> ExtraEnv() const override {
    // The stand-in master speaks plain text: the server's own channels ask
    // for it.
    return {"QUARNODE_RPC_TLS_CERT=" + F("srv.pem"), "QUARNODE_RPC_TLS_KEY=" + F("srv.key"),
            "QUARNODE_RPC_TLS_CA=" + F("ca.pem"), "QUARNODE_RPC_CLIENT_PLAINTEXT=1"};
  }
  static std::string F(const char* name) { return certs_->File(name); }

  static inline common::rpc::test::TestCertificates* certs_ = nullptr;
};

TEST_F(RunTlsServerTest, DoorRefusesClientsWithoutACertificateOfItsCa) {
  common::rpc::ChannelOptions tls;
  tls.timeout_ms = 10000;
  tls.max_retry = 0;
  tls.cert_file = F("cli.pem");
  tls.key_file = F("cli.key");
  tls.ca_file = F("ca.pem");
  int code = -1;
  EXPECT_EQ("qn_cntl_port=" + std::to_string(port_) + "\n", Remote({"config", "get", "--qn_cntl_port"}, tls, &code));
  EXPECT_EQ(0, code);

  common::rpc::ChannelOptions plain;
  plain.timeout_ms = 10000;
  plain.max_retry = 0;
  common::rpc::ChannelOptions rogue = tls;
  rogue.cert_file = F("rogue.pem");
  rogue.key_file = F("rogue.key");
  for (const auto* co : {&plain, &rogue}) {
    code = 0;
    EXPECT_EQ("", Remote({"config", "get", "--qn_cntl_port"}, *co, &code));
    EXPECT_NE(0, code);
  }
  // Asked for, the server's own channels to the plain-text stand-in master
  // register it and bring its slots; healthy once they are ready.
  EXPECT_TRUE(test::WaitFor([this] { return SlotsReady(); }, [] { return true; })) << MasterLog() << Log();
  EXPECT_EQ(0u, Remote({"health"}, tls, &code).rfind("fine; ", 0));

  ASSERT_EQ(0, ::kill(server_process_.pid, SIGTERM));
  EXPECT_EQ(0, Wait(server_process_));
  server_process_.pid = -1;
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn
