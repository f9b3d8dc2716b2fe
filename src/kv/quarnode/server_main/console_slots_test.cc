// A memory-store server and the stand-in master as separate programs on free
// loopback ports; the console tool lists the server's slots both ways and
// opens one over the network.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <string>
#include <vector>

#include "kv/quarnode/server_main/testing/child_process.h"
#include "kv/quarnode/server_main/testing/standin_node.h"

namespace zelbo::tolm::kv::qn {
namespace {

using test::Process;
using test::ReadFile;

class ConsoleSlotsTest : public ::testing::Test {
 protected:
  void TearDown() override { node_.Kill(); }

  // The stand-in master assigning slot 1, then the server joining it.
  void StartBoth() { ASSERT_NO_FATAL_FAILURE(node_.Start("1", name_, 1)); }
  // SIGTERM to the server, then to the master: both end cleanly.
  void StopBoth() { node_.Stop(); }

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
  const std::string name_ = "slots" + std::to_string(::getpid());
  test::StandinNode node_{dir_.path()};
};

TEST_F(ConsoleSlotsTest, SlotListShowsTheAssignedSlotReady) {
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  for (const std::string& target : {name_, "--server=127.0.0.1:" + std::to_string(node_.port())}) {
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
  const std::string remote = "--server=127.0.0.1:" + std::to_string(node_.port());
  EXPECT_EQ("try open slot=1\n", Tool(remote, {"slot", "--open=1"}).second);
  std::string endpoint;
  EXPECT_TRUE(test::WaitFor(
      [&] {
        const std::string log = ReadFile(node_.server().out);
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
      [&] { return test::StandinNode::Running(node_.server()); }))
      << ReadFile(node_.server().out);
  EXPECT_EQ(0u, endpoint.rfind("tolm-rpc-", 0)) << endpoint;
  StopBoth();
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn
