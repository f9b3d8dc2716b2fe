// The console command RPC service behind a real RPC server on 127.0.0.1,
// with the local console service (command fakes behind it) for forwarding.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli.pb.h"
#include "common/rpc/channel.h"
#include "common/rpc/controller.h"
#include "common/rpc/server.h"
#include "common/rpc/testing/loopback_door.h"
#include "kv/quarnode/cli/cli_service.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/service/command_service_impl.h"
#include "kv/quarnode/service/config_command.h"
#include "kv/quarnode/slot/slot_service.h"
#include "kv/quarnode/testing/command_service_fixture.h"
#include "kv/quarnode/testing/fake_console_commands.h"
#include "kv/quarnode/testing/fake_slot_io.h"
#include "kv/quarnode/testing/log_capture.h"
#include "kv/quarnode/testing/log_lines.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::service {
namespace {

using cmd_testing::CommandServiceTest;
using cmd_testing::ConsoleCase;
using cmd_testing::ForwardedCases;
using namespace std::chrono_literals;
using test::FakeConsoleCommands;

TEST_F(CommandServiceTest, OtherCommandsAreForwardedToTheLocalConsole) {
  // Without the local console service the channel cannot be reached.
  EXPECT_EQ(0u, Call({"slot", "--list"}).rfind("Command failed, error code is: -1\n", 0));

  cli::CliService local(name_, scheduler::GetScheduler(), "");
  ASSERT_EQ(0, local.Start().Code());
  EXPECT_EQ("SlotCmd slot list=,slot=3", Call({"slot", "--list", "--slot=3"}));
  // A text no handler knows comes back under the invalid-command text.
  const std::string unknown = Call({"config", "list"});
  EXPECT_EQ(
      0u, unknown.rfind(
              "Invalid command, execute \"tolm quarnode --help\" for help info. msg=usage:\n  tolm " + name_ + " [", 0))
      << unknown;
  FakeConsoleCommands::Program("MemCmd", [](const ::cli::Command&, std::string* out) {
    *out = "profiler busy";
    return 16;
  });
  EXPECT_EQ("Command failed, error code is: 16\nprofiler busy", Call({"mem", "--release"}));

  // A heap profiler switch is recorded with its caller, even with the log off.
  Logger::SetEnabled(false);
  test::LogCapture capture;
  Call({"mem", "--heap-profiler=start"});
  // The handler does not stop at --help; --status comes before the switch.
  Call({"mem", "--heap-profiler=stop", "--help"});
  Call({"mem", "--status"});
  Call({"mem", "--status", "--heap-profiler=start"});
  Logger::SetEnabled(true);
  const std::string log = capture.Take();
  EXPECT_TRUE(test::HasRecord(log, 3, "console rpc 'mem --heap-profiler=start' from 127.0.0.1:")) << log;
  EXPECT_TRUE(test::HasRecord(log, 3, "console rpc 'mem --heap-profiler=stop --help' from 127.0.0.1:")) << log;
  EXPECT_EQ(1, test::CountOf(log, "--heap-profiler=start' from")) << log;
  EXPECT_EQ(log.find("'mem --status"), std::string::npos) << log;
}

// The local console sees only this door as the sender: a forwarded command
// that changes state or data is recorded here with its peer and the reply
// endpoint, the name the local console logs it under.
TEST_F(CommandServiceTest, ForwardedChangesAreRecordedWithTheirPeerAndEndpoint) {
  // Declared before the console: its thread, which runs the handlers, is
  // joined before they go.
  std::mutex mu;
  std::vector<std::string> endpoints;  // guarded by mu
  cli::CliService local(name_, scheduler::GetScheduler(), "");
  ASSERT_EQ(0, local.Start().Code());
  for (const char* command_class : {"SlotCmd", "RegionCmd", "MetaToolCmd", "MemCmd", "PerfCmd", "GcCmd"}) {
    FakeConsoleCommands::Program(command_class, [&](const ::cli::Command& cmd, std::string* out) {
      std::lock_guard<std::mutex> l(mu);
      endpoints.push_back(cmd.cli_name());
      *out = "done";
      return 0;
    });
  }
  const std::string pid = fmt::format("({})", ::getpid());
  for (const ConsoleCase& c : ForwardedCases()) {
    const std::string line = fmt::format("{}", fmt::join(c.words, " "));
    test::LogCapture capture;
    Call(c.words);
    const std::string log = capture.Take();
    if (!c.changes) {
      EXPECT_EQ(log.find("console rpc '"), std::string::npos) << line << "\n" << log;
      continue;
    }
    std::string endpoint;
    {
      std::lock_guard<std::mutex> l(mu);
      ASSERT_FALSE(endpoints.empty()) << line;
      endpoint = endpoints.back();
    }
    EXPECT_NE(endpoint.find(pid), std::string::npos) << endpoint;
    EXPECT_EQ(1, test::CountOf(log, "console rpc '")) << log;
    EXPECT_TRUE(test::HasRecord(log, 3, "console rpc '" + line + "' from 127.0.0.1:")) << log;
    EXPECT_TRUE(test::HasRecord(log, 3, ", reply endpoint " + endpoint)) << log;
  }
}

TEST_F(CommandServiceTest, ConcurrentForwardedCommandsEachGetTheirOwnAnswer) {
  cli::CliService local(name_, scheduler::GetScheduler(), "");
  ASSERT_EQ(0, local.Start().Code());
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < 6; ++i) {
    answers.push_back(std::async(std::launch::async, [this, i] {
      return Call({"region", "--list=" + std::to_string(i)});
    }));
  }
  for (int i = 0; i < 6; ++i) EXPECT_EQ("RegionCmd region list=" + std::to_string(i), answers[i].get());
}

// Commands of many pieces from concurrent senders (each numbering from 1)
// are put together per sender: every one gets its own answer.
TEST_F(CommandServiceTest, ConcurrentLargeForwardedCommandsAllAnswer) {
  cli::CliService local(name_, scheduler::GetScheduler(), "");
  ASSERT_EQ(0, local.Start().Code());
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < 12; ++i) {
    answers.push_back(std::async(std::launch::async, [this, i] {
      return Call({"region", "--list=" + std::to_string(i) + std::string(50 * 1024, 'x')});
    }));
  }
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ("RegionCmd region list=" + std::to_string(i) + std::string(50 * 1024, 'x'), answers[i].get()) << i;
  }
}

TEST_F(CommandServiceTest, ForwardedCommandWithoutAnswerTimesOut) {
  cli::CliService local(name_, scheduler::GetScheduler(), "");
  ASSERT_EQ(0, local.Start().Code());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  FakeConsoleCommands::Program("PerfCmd", [released](const ::cli::Command&, std::string* out) {
    released.wait();
    *out = "late";
    return 0;
  });
  service_->SetForwardReplyWait(200ms);
  const std::string result = Call({"perf", "--lat"});
  release.set_value();
  EXPECT_EQ(0u, result.rfind("Command failed: timeout. msg=", 0)) << result;
}

// A stopping server does not wait out a forwarded command's 20 s: the
// command answers at once and the door's join is not held.
TEST_F(CommandServiceTest, ForwardedCommandStopsWaitingWhenTheServerStops) {
  cli::CliService local(name_, scheduler::GetScheduler(), "");
  ASSERT_EQ(0, local.Start().Code());
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  FakeConsoleCommands::Program("PerfCmd", [&entered, released](const ::cli::Command&, std::string* out) {
    entered.set_value();
    released.wait();
    *out = "late";
    return 0;
  });
  auto answer = std::async(std::launch::async, [this] { return Call({"perf", "--lat"}); });
  entered.get_future().wait();
  service_->Stop();
  const std::string result = answer.get();
  EXPECT_EQ(0u, result.rfind("Command failed: server stopping. msg=", 0)) << result;
  rpc_.Close();
  release.set_value();
}

// A forwarded command larger than the local console takes is answered at
// once instead of being dropped there and timing out.
TEST_F(CommandServiceTest, ForwardedCommandPastTheConsoleBoundIsAnswered) {
  cli::CliService local(name_, scheduler::GetScheduler(), "");
  ASSERT_EQ(0, local.Start().Code());
  service_->SetForwardReplyWait(5s);
  const std::string result = Call({"region", "--list=" + std::string(9 << 20, 'x')});
  EXPECT_EQ(0u, result.rfind("Command failed, error code is: 7\ncommand of ", 0)) << result.substr(0, 200);
  EXPECT_TRUE(FakeConsoleCommands::Calls().empty());
  // The channel still serves.
  EXPECT_EQ("RegionCmd region list=1", Call({"region", "--list=1"}));
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::service
