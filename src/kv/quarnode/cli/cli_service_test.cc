// The local console service through the real local console channel: a
// sender of this process talks to the service's receiver thread.
#include "kv/quarnode/cli/cli_service.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli.pb.h"
#include "common/cli/local_cli_sender.h"
#include "kv/quarnode/cluster/cluster.h"
#include "kv/quarnode/conf.h"
#include "kv/quarnode/slot/slot_service.h"
#include "kv/quarnode/space/space_cache.h"
#include "kv/quarnode/testing/fake_console_commands.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/log_lines.h"

namespace zelbo::tolm::kv::qn::cli {
namespace {

using test::FakeConsoleCommands;

std::string UniqueServerName() {
  static int n = 0;
  return fmt::format("quarnode.clitest{}x{}", ::getpid(), ++n);
}

struct Answer {
  int code;
  std::string text;
};

// Sends one command line (words after the program and server names).
Answer Send(const std::string& server, std::vector<std::string> words) {
  std::vector<const char*> argv = {"tolm", server.c_str()};
  for (const auto& w : words) argv.push_back(w.c_str());
  common::cli::LocalCliSender sender("clitest");
  sender.SetReplyWait(std::chrono::milliseconds(3000));
  Answer a;
  a.code = sender.ExecuteCommand(static_cast<int>(argv.size()), argv.data(), &a.text);
  return a;
}

class CliServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeConsoleCommands::Reset();
    auto conf = std::make_shared<Conf>("quarnode");
    conf->qn_io_threads = 5;
    Conf::UpdateConf(std::move(conf));
    service_ = std::make_unique<CliService>(name_, nullptr, "", ServerObjects{&slots_, &cluster_, &space_, ""});
    ASSERT_EQ(0, service_->Start().Code());
  }
  void TearDown() override { FakeConsoleCommands::Reset(); }

  std::string name_ = UniqueServerName();
  // The server's objects the commands are handed (declared before the
  // service, which outlives none of them).
  SlotService slots_;
  Cluster cluster_;
  SpaceCache space_;
  std::unique_ptr<CliService> service_;
};

TEST_F(CliServiceTest, CommandTextPicksTheCommandAndOptionsReachIt) {
  struct Case {
    std::vector<std::string> words;
    std::string command_class;
    std::string cmd;
    std::map<std::string, std::string> args;
    // The server's objects the command is made with: the slot service (s),
    // the cluster (c), the space cache (p).
    std::string held;
  };
  const std::vector<Case> cases = {
      {{"perf", "transport", "start"}, "PerfCmd", "perf transport start", {}, "sp"},
      {{"perf", "transport", "stop"}, "PerfCmd", "perf transport stop", {}, "sp"},
      {{"perf", "--worker"}, "PerfCmd", "perf", {{"worker", ""}}, "sp"},
      {{"slot", "-x", "1"}, "SlotCmd", "slot", {{"x", "1"}}, "s"},
      {{"slot", "--list", "--slot=7"}, "SlotCmd", "slot", {{"list", ""}, {"slot", "7"}}, "s"},
      {{"region", "--list"}, "RegionCmd", "region", {{"list", ""}}, "s"},
      {{"gc", "--info", "--region=3"}, "GcCmd", "gc", {{"info", ""}, {"region", "3"}}, "c"},
      {{"mem", "--release"}, "MemCmd", "mem", {{"release", ""}}, ""},
      {{"meta", "--region-version", "--region=5"},
       "MetaToolCmd",
       "meta",
       {{"region-version", ""}, {"region", "5"}},
       "s"},
  };
  auto held = [](const std::string& which, char c, const void* object) {
    return which.find(c) != std::string::npos ? object : nullptr;
  };
  for (const auto& c : cases) {
    FakeConsoleCommands::Reset();
    Answer a = Send(name_, c.words);
    EXPECT_EQ(0, a.code) << c.cmd;
    const auto calls = FakeConsoleCommands::Calls();
    ASSERT_EQ(1u, calls.size()) << c.cmd;
    EXPECT_EQ(c.command_class, calls[0].command_class);
    EXPECT_EQ(c.cmd, calls[0].cmd);
    EXPECT_EQ(c.args, calls[0].args) << c.cmd;
    EXPECT_EQ(calls[0].slots, held(c.held, 's', &slots_)) << c.cmd;
    EXPECT_EQ(calls[0].cluster, held(c.held, 'c', &cluster_)) << c.cmd;
    EXPECT_EQ(calls[0].space, held(c.held, 'p', &space_)) << c.cmd;
    EXPECT_EQ(0u, a.text.find(c.command_class + " " + c.cmd)) << a.text;
  }
}

TEST_F(CliServiceTest, CodesAndUsageOfACommandComeBackUnchanged) {
  FakeConsoleCommands::Program("GcCmd", [](const ::cli::Command&, std::string* out) {
    *out = "gc [--help]\n";
    return 22;
  });
  FakeConsoleCommands::Program("SlotCmd", [](const ::cli::Command&, std::string* out) {
    *out = "slot 9 not held";
    return -13151;
  });
  Answer gc = Send(name_, {"gc", "--help"});
  EXPECT_EQ(22, gc.code);
  EXPECT_EQ("usage:\n  tolm " + name_ + " gc [--help]\n", gc.text);
  Answer slot = Send(name_, {"slot", "--status=9"});
  EXPECT_EQ(-13151, slot.code);
  EXPECT_EQ("slot 9 not held", slot.text);
}

TEST_F(CliServiceTest, UnknownCommandTextIsRefusedWithTheBoundNames) {
  // "perf transport" is not a command of its own.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"perf", "transport"}, std::vector<std::string>{"config", "list"}}) {
    Answer a = Send(name_, words);
    EXPECT_EQ(22, a.code);
    const size_t open = a.text.find('[');
    const size_t close = a.text.rfind(']');
    ASSERT_TRUE(open != std::string::npos && close != std::string::npos) << a.text;
    std::set<std::string> names;
    std::istringstream list(a.text.substr(open + 1, close - open - 1));
    for (std::string name; std::getline(list, name, '/');) names.insert(name);
    EXPECT_EQ((std::set<std::string>{"perf transport start", "perf transport stop", "perf", "slot", "region", "log",
                                     "gc", "mem", "meta", "config dump", "config get", "config set", "health"}),
              names);
  }
  EXPECT_TRUE(FakeConsoleCommands::Calls().empty());
}

// The local channel answers "health" from the server's facts (it works
// when the RPC door does not), its code by the state: what the console
// tool exits with.
TEST(CliServiceHealthTest, HealthAnswersFromTheGivenFactsWithItsState) {
  const std::string name = UniqueServerName();
  {
    CliService unchecked(name, nullptr, "");
    ASSERT_EQ(0, unchecked.Start().Code());
    Answer a = Send(name, {"health"});
    EXPECT_EQ(1, a.code);
    EXPECT_EQ("unknown: no health check", a.text);
  }
  CliService service(name, nullptr, "");
  std::atomic<bool> serving{false};  // read on the receiver thread
  service.SetHealthCheck([&serving] {
    HealthFacts f;
    f.rpc.serving = f.data.listening = serving.load();
    f.slots = {.held = 1, .ready = 1};
    return f;
  });
  ASSERT_EQ(0, service.Start().Code());
  Answer a = Send(name, {"health"});
  EXPECT_EQ(1, a.code);
  EXPECT_EQ(0u, a.text.rfind("unhealthy: the rpc door is not serving; the data door is not serving;", 0)) << a.text;
  serving = true;
  a = Send(name, {"health", "--format=json"});
  EXPECT_EQ(0, a.code);
  EXPECT_EQ(0u, a.text.rfind("{\"state\":\"fine\"", 0)) << a.text;
  a = Send(name, {"health", "--all"});
  EXPECT_EQ(22, a.code);
  EXPECT_NE(std::string::npos, a.text.find(kHealthUsage)) << a.text;
}

TEST_F(CliServiceTest, LogCommandRunsTheLoggingCommand) {
  Answer a = Send(name_, {"log", "--get_level"});
  EXPECT_EQ(0, a.code) << a.text;
  EXPECT_FALSE(a.text.empty());
  Answer bad = Send(name_, {"log", "--set_level=loud"});
  EXPECT_EQ(22, bad.code);
}

TEST_F(CliServiceTest, ConfigCommandsAnswerFromTheSnapshot) {
  Answer get = Send(name_, {"config", "get", "--qn_io_threads"});
  EXPECT_EQ(0, get.code);
  EXPECT_EQ("qn_io_threads=5\n", get.text);
  // A key that is none fails the command, the others still answered.
  get = Send(name_, {"config", "get", "--qn_io_threads", "--no_such_key"});
  EXPECT_EQ(1, get.code);
  EXPECT_EQ("get 'no_such_key' error: no such key\nqn_io_threads=5\n", get.text);

  test::LogCapture capture;
  Answer set = Send(name_, {"config", "set", "--qn_wal_io_timeout_ms=7"});
  EXPECT_EQ(0, set.code);
  EXPECT_EQ("qn_wal_io_timeout_ms=7\n", set.text);
  EXPECT_EQ(7, Conf::GetConf()->qn_wal_io_timeout_ms);
  // The change is logged at warning with who asked, the old and the new value.
  const std::string log = capture.Take();
  EXPECT_TRUE(test::HasRecord(log, 3,
                              "config set by local console clitest(" + std::to_string(::getpid()) +
                                  "): qn_wal_io_timeout_ms changed from '3607' to '7'"))
      << log;
  // A key read at start only is refused, and the command with it.
  set = Send(name_, {"config", "set", "--qn_io_threads=7"});
  EXPECT_EQ(1, set.code);
  EXPECT_EQ(0u, set.text.rfind("set 'qn_io_threads=7' error: read at start only", 0)) << set.text;
  EXPECT_EQ(5, Conf::GetConf()->qn_io_threads);

  Answer dump = Send(name_, {"config", "dump"});
  EXPECT_EQ(0, dump.code);
  EXPECT_NE(std::string::npos, dump.text.find("\nqn_wal_io_timeout_ms=7\n"));
  Answer help = Send(name_, {"config", "dump", "-h"});
  EXPECT_EQ(22, help.code);
  EXPECT_EQ("usage:\n  tolm " + name_ + " cmd: tolm quarnode --server=ip:port config dump [--format=json]", help.text);
}

TEST_F(CliServiceTest, SecondStartLeavesTheRunningThreadAndStopEndsAnswers) {
  EXPECT_EQ(0, service_->Start().Code());
  EXPECT_EQ(0, Send(name_, {"slot", "--list"}).code);
  service_->Stop();
  service_->Join();
  common::cli::LocalCliSender sender("clitest");
  sender.SetReplyWait(std::chrono::milliseconds(300));
  std::vector<const char*> argv = {"tolm", name_.c_str(), "slot", "--list"};
  std::string out;
  // The queue stays until the service goes, but nobody reads it.
  EXPECT_EQ(110, sender.ExecuteCommand(4, argv.data(), &out));
}

TEST(CliServiceLifeTest, StopAndJoinBeforeStartReturnAtOnceAndLeaveItStartable) {
  FakeConsoleCommands::Reset();
  const std::string name = UniqueServerName();
  CliService service(name, nullptr, "");
  service.Stop();  // nothing runs: returns, and Join does not wait
  service.Join();
  // An early stop is not remembered: the service starts and answers.
  ASSERT_EQ(0, service.Start().Code());
  EXPECT_EQ(0, Send(name, {"slot", "--list"}).code);
  service.Stop();
  service.Join();
  service.Stop();  // a second stop and join are harmless
  service.Join();
  FakeConsoleCommands::Reset();
}

TEST(CliServiceLifeTest, SecondServiceOfTheSameNameCannotTakeTheQueue) {
  const std::string name = UniqueServerName();
  CliService first(name, nullptr, "");
  ASSERT_EQ(0, first.Start().Code());
  {
    CliService second(name, nullptr, "");
    EXPECT_NE(0, second.Start().Code());
  }
  // The live server's queue survived the second one.
  EXPECT_EQ(0, Send(name, {"slot", "--list"}).code);
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::cli
