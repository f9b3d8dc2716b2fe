// A memory-store server and the stand-in master as separate programs on free
// loopback ports; the console tool lists the server's slots both ways and
// opens one over the network.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <string>
#include <vector>

#include "kv/quarnode/server_main/testing/child_process.h"

namespace zelbo::tolm::kv::qn {
namespace {

namespace fs = std::filesystem;
using test::Process;
using test::ReadFile;

class ConsoleSlotsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    test::KillIfRunning(&server_);
    test::KillIfRunning(&master_);
  }

  // The stand-in master assigning slot 1, then the server joining it.
  void StartBoth() {
    master_ = test::Spawn({QN_STANDIN_BIN, "--listen=127.0.0.1:0", "--slots=1"}, {}, dir_.path(), "standin");
    std::string master_address;
    ASSERT_TRUE(test::WaitFor(
        [&] {
          const std::string out = ReadFile(master_.out);
          const size_t at = out.find("standin: listen ");
          if (at == std::string::npos || out.find('\n', at) == std::string::npos) return false;
          master_address = out.substr(at + 16, out.find('\n', at) - at - 16);
          return true;
        },
        [&] { return ::kill(master_.pid, 0) == 0; }))
        << ReadFile(master_.err);

    port_ = test::FreePortPair();
    ASSERT_GT(port_, 0);
    const fs::path conf = dir_.path() / "quarnode.conf";
    std::ofstream(conf) << "[global]\nlog_config_file = " << (dir_.path() / "none.conf").string()
                        << "\ncluster_network = 127.0.0.1/32\n[quarnode]\nqn_cntl_port = " << port_
                        << "\nqn_data_port = " << port_ + 1
                        << "\nqn_io_threads = 2\nqn_cpu_set =\nqn_signal_threads_max = 4\nqn_slot_flush_worker = 2\n"
                           "qn_slot_io_executor = 2\nqn_slot_write_worker = 2\nqn_slot_copy_woker = 2\n"
                           "qn_full_cache_rs_region_num = 64\nqn_full_cache_rs_table_cap = 67108864\n"
                           "qn_full_cache_rs_slot_pool_num = 4\nqn_slot_full_cache_rs_region_num = 2\n"
                           "qn_slot_full_cache_rs_table_num = 4\n[quarhead]\nqh_addr_list = "
                        << master_address << "\n";
    server_ = test::Spawn({QN_QUARNODE_BIN, "-m", "-n", node_}, {"QUARNODE_CONFIG_FILE=" + conf.string()}, dir_.path(),
                          "quarnode");
    ASSERT_TRUE(test::WaitFor(
        [&] {
          return ReadFile(master_.out)
                     .find("standin: slot_state host=127.0.0.1:" + std::to_string(port_) + " slot=1 state=READY(3)") !=
                 std::string::npos;
        },
        [&] { return ::kill(server_.pid, 0) == 0; }))
        << ReadFile(master_.out) << ReadFile(server_.out);
  }

  // SIGTERM to the server, then to the master: both end cleanly.
  void StopBoth() {
    ASSERT_EQ(0, ::kill(server_.pid, SIGTERM));
    EXPECT_EQ(0, test::Wait(server_)) << ReadFile(server_.out);
    server_.pid = -1;
    ASSERT_EQ(0, ::kill(master_.pid, SIGTERM));
    EXPECT_EQ(0, test::Wait(master_)) << ReadFile(master_.err);
    master_.pid = -1;
  }

  // quarcli's exit status and standard output for one command line.
  std::pair<int, std::string> Tool(const std::string& target, const std::vector<std::string>& words) {
    test::TempDir tool_dir;
    std::vector<std::string> argv = {QN_QUARCLI_BIN, target};
    argv.insert(argv.end(), words.begin(), words.end());
    Process tool = test::Spawn(argv, {}, tool_dir.path());
    const int status = test::Wait(tool);
    EXPECT_EQ(0, status) << ReadFile(tool.err);
    return {status, ReadFile(tool.out)};
  }

  test::TempDir dir_;
  const std::string node_ = "slots" + std::to_string(::getpid());
  int port_ = 0;
  Process master_;
  Process server_;
};

TEST_F(ConsoleSlotsTest, SlotListShowsTheAssignedSlotReady) {
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  for (const std::string& target : {node_, "--server=127.0.0.1:" + std::to_string(port_)}) {
    const auto json = Tool(target, {"slot", "--list", "--json"});
    EXPECT_EQ(0u, json.second.rfind(R"([{"slot_sn":1,"state":"READY","thread":)", 0)) << target << ": " << json.second;
    ASSERT_GT(json.second.size(), 3u) << target;
    EXPECT_EQ("}]\n", json.second.substr(json.second.size() - 3)) << json.second;

    const auto table = Tool(target, {"slot", "--list"});
    EXPECT_EQ(0u, table.second.rfind("  1 slots, 1 ready:\n\n+", 0)) << target << ": " << table.second;
    EXPECT_NE(std::string::npos, table.second.find("| READY |")) << table.second;
    const std::string tail = "+\n\n  1 slots, 1 ready.\n";
    ASSERT_GT(table.second.size(), tail.size());
    EXPECT_EQ(tail, table.second.substr(table.second.size() - tail.size())) << table.second;
  }

  StopBoth();
}

// An open over the network traces to the peer: the door names it with the
// reply endpoint, under which the local console logs the change. Slot 1 is
// held already, so the slot service refuses the opening.
TEST_F(ConsoleSlotsTest, RemoteOpenIsLoggedWithThePeerAndItsEndpoint) {
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  const std::string remote = "--server=127.0.0.1:" + std::to_string(port_);
  EXPECT_EQ("try open slot=1\n", Tool(remote, {"slot", "--open=1"}).second);
  std::string endpoint;
  EXPECT_TRUE(test::WaitFor(
      [&] {
        const std::string log = ReadFile(server_.out);
        const std::string door = "console rpc 'slot --open=1' from 127.0.0.1:";
        const size_t at = log.find(door);
        if (at == std::string::npos) return false;
        const std::string via = ", reply endpoint ";
        const size_t named = log.find(via, at);
        const size_t end = log.find('\n', at);
        if (named == std::string::npos || end == std::string::npos || named > end) return false;
        endpoint = log.substr(named + via.size(), end - named - via.size());
        return log.find("console " + endpoint + ": slot --open=1", end) != std::string::npos &&
               log.find("open slot=1 already exists.", end) != std::string::npos;
      },
      [&] { return ::kill(server_.pid, 0) == 0; }))
      << ReadFile(server_.out);
  EXPECT_EQ(0u, endpoint.rfind("tolm-rpc-", 0)) << endpoint;
  StopBoth();
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn
