// Console command lines, the log command and the configuration checks.
#include "common/cli/console_request.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "common/testing/log_capture.h"
#include "tolm_log/tolm_log.h"
#include "tolmconsole.pb.h"

namespace zelbo::tolm::common::console {
namespace {

::console::CommandRequest Request(const std::vector<std::string>& words) {
  ::console::CommandRequest req;
  // Each word goes in as given, with no splitting or quoting; an empty list makes a request
  // without words.
  for (const auto& w : words) req.add_command(w);
  return req;
}

TEST(ParsingCommandRequestTest, SplitsCommandTextAndOptions) {
  struct Case {
    std::vector<std::string> words;
    bool ok;
    std::string cmd;
    CommandOptions options;
    bool help;
  };
  // In the row with "-a" and "--b=1", "-a" sees a dash in the next word, keeps an empty value and
  // leaves that word for the next pass, which splits it into "b" and "1".
  const Case cases[] = {
      {{"config", "set", "--qn_cntl_port=9050"}, true, "config set", {{"qn_cntl_port", "9050"}}, false},
      {{"slot", "-open", "7"}, true, "slot", {{"open", "7"}}, false},
      {{"perf", "--slot=3", "--read"}, true, "perf", {{"slot", "3"}, {"read", ""}}, false},
      {{"perf", "transport", "start"}, true, "perf transport start", {}, false},
      // A dash anywhere ends the command words; a single-dash word loses
      // its first character.
      {{"region", "io-count"}, true, "region", {{"o-count", ""}}, false},
      // A single-dash option takes no value that has a dash.
      {{"slot", "-a", "-b"}, true, "slot", {{"a", ""}, {"b", ""}}, false},
      {{"slot", "-a", "--b=1"}, true, "slot", {{"a", ""}, {"b", "1"}}, false},
      // The first occurrence wins.
      {{"meta", "--format=json", "--format=table"}, true, "meta", {{"format", "json"}}, false},
      {{"meta", "-format", "table", "--format=json"}, true, "meta", {{"format", "table"}}, false},
      // "=" inside the value stays in the value.
      {{"x", "--k=a=b"}, true, "x", {{"k", "a=b"}}, false},
      {{"slot", "-h"}, true, "slot", {{"h", ""}}, true},
      {{"slot", "--help"}, true, "slot", {{"help", ""}}, true},
      {{"--list"}, true, "", {{"list", ""}}, false},
      // Refused: a plain word after a double-dash option; outputs keep what
      // was filled so far.
      {{"slot", "--list", "7"}, false, "slot", {{"list", ""}}, false},
      {{}, false, "", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const auto req = Request(c.words);
    // The outputs start with leftovers, and help starts as true, so a row fails if the parser does
    // not reset them before it fills them.
    std::string cmd = "stale";
    CommandOptions options{{"stale", "1"}};
    bool help = true;
    EXPECT_EQ(ParsingCommandRequest(&req, &cmd, &options, &help), c.ok);
    // Compared for refused rows too: "slot --list 7" returns false but must leave "slot" and the
    // key "list" behind.
    EXPECT_EQ(cmd, c.cmd);
    EXPECT_EQ(options, c.options);
    EXPECT_EQ(help, c.help);
  }
}

TEST(ParsingCommandRequestTest, NullArgumentsAreRefusedUntouched) {
  const auto req = Request({"slot"});
  std::string cmd = "keep";
  CommandOptions options{{"keep", ""}};
  bool help = true;
  // Each call has exactly one null argument. The outputs are checked after all four calls, so a
  // parser that cleared them before testing its arguments would fail here.
  EXPECT_FALSE(ParsingCommandRequest(nullptr, &cmd, &options, &help));
  EXPECT_FALSE(ParsingCommandRequest(&req, nullptr, &options, &help));
  EXPECT_FALSE(ParsingCommandRequest(&req, &cmd, nullptr, &help));
  EXPECT_FALSE(ParsingCommandRequest(&req, &cmd, &options, nullptr));
  EXPECT_EQ(cmd, "keep");
  EXPECT_EQ(options.size(), 1u);
  EXPECT_TRUE(help);
}

// The log command drives the logging front end's switches; each case starts
// from logging on at trace.
class LogCommandTest : public ::testing::Test {
 protected:
  // The switches belong to the process and not to this fixture, so their values are saved here and
  // put back in TearDown; otherwise a test that disables logging would affect those that run after
  // it.
  void SetUp() override {
    saved_enabled_ = Logger::Enabled();
    saved_level_ = Logger::GetCoreSeverityLvl();
    Reset();
  }
  // Separate from SetUp so that a table test can also call it before each row.
  static void Reset() {
    Logger::SetEnabled(true);
    Logger::SetCoreSeverityLvl(0);
  }
  void TearDown() override {
    Logger::SetEnabled(saved_enabled_);
    Logger::SetCoreSeverityLvl(saved_level_);
  }
  bool saved_enabled_ = true;
  int saved_level_ = 0;
};

// The strings in console_request.cc have internal linkage and cannot be used here, so a change to
// either usage text must be made in both places.
constexpr const char* kLogUsage = "log [--disable] [--enable] [--status] [--get_level] [--set_level]";
constexpr const char* kSetLevelUsage = "log [--set_level=trace/debug/info/warning/error/fatal]";

TEST_F(LogCommandTest, Commands) {
  // The last two fields are the Logger's state after the call, which shows that a refused command
  // changes nothing.
  struct Case {
    CommandOptions options;
    int code;
    std::string output;
    bool enabled_after;
    int level_after;
  };
  // Levels are indexes into the name table, so "warning" gives 3 and "fatal" 5. Names must match
  // in full: "warn" gets the usage text. "disable" ignores its value, and paired with "status" it
  // is refused with logging still on.
  const Case cases[] = {
      {{{"disable", ""}}, 0, "log disabled", false, 0},
      {{{"disable", "whatever"}}, 0, "log disabled", false, 0},
      {{{"enable", ""}}, 0, "log enabled", true, 0},
      {{{"status", ""}}, 0, "enabled", true, 0},
      {{{"set_level", "warning"}}, 0, "log level set to warning", true, 3},
      {{{"set_level", "fatal"}}, 0, "log level set to fatal", true, 5},
      {{{"set_level", "warn"}}, 22, kSetLevelUsage, true, 0},
      {{{"set_level", ""}}, 22, kSetLevelUsage, true, 0},
      {{{"get_level", ""}}, 0, "trace", true, 0},
      {{{"level", "info"}}, 22, kLogUsage, true, 0},
      {{}, 22, kLogUsage, true, 0},
      {{{"enable", ""}, {"status", ""}}, 22, kLogUsage, true, 0},
      {{{"disable", ""}, {"status", ""}}, 22, kLogUsage, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    // The first rows switch logging off; without a reset the "status" row would read "disabled".
    Reset();
    std::string out;
    EXPECT_EQ(ExecuteLogCommand(&c.options, &out), c.code);
    EXPECT_EQ(out, c.output);
    EXPECT_EQ(Logger::Enabled(), c.enabled_after);
    EXPECT_EQ(Logger::GetCoreSeverityLvl(), c.level_after);
  }
}

TEST_F(LogCommandTest, StatusAndLevelReadBackWhatWasSet) {
  std::string out;
  const CommandOptions disable{{"disable", ""}}, status{{"status", ""}}, get{{"get_level", ""}},
      set_error{{"set_level", "error"}};
  ASSERT_EQ(ExecuteLogCommand(&disable, &out), 0);
  ASSERT_EQ(ExecuteLogCommand(&status, &out), 0);
  EXPECT_EQ(out, "disabled");
  // The level can be set and read back while logging is off, as the on/off switch and the level
  // are separate settings.
  ASSERT_EQ(ExecuteLogCommand(&set_error, &out), 0);
  ASSERT_EQ(ExecuteLogCommand(&get, &out), 0);
  EXPECT_EQ(out, "error");
  EXPECT_EQ(ExecuteLogCommand(nullptr, &out), -1);
  EXPECT_EQ(ExecuteLogCommand(&get, nullptr), -1);
}

// Switching the log off from the console must not hide the switch itself
// nor what follows: each change leaves a line naming its caller.
TEST_F(LogCommandTest, EveryChangeIsLoggedWhateverTheSwitches) {
  // Created before the first command so that the line about switching off is captured as well.
  test::ScopedCapture capture;
  std::string out;
  const CommandOptions disable{{"disable", ""}}, enable{{"enable", ""}}, status{{"status", ""}},
      set_fatal{{"set_level", "fatal"}};
  ASSERT_EQ(ExecuteLogCommand(&disable, &out, "console rpc 10.1.2.3:4000"), 0);
  // Logging is already off at this point, yet the expected list holds a line for this change.
  ASSERT_EQ(ExecuteLogCommand(&set_fatal, &out, "console rpc 10.1.2.3:4000"), 0);
  // A query changes nothing and must leave no line: four commands run, but three lines are
  // expected.
  ASSERT_EQ(ExecuteLogCommand(&status, &out, "console rpc 10.1.2.3:4000"), 0);
  // Called without a caller, so the line must name "(unknown)".
  ASSERT_EQ(ExecuteLogCommand(&enable, &out), 0);
  std::vector<std::string> got;
  // Keeps only the text after the "()] " that ends the prefix; the 4 is the length of that marker.
  for (const auto& r : capture.Records()) got.push_back(r.message.substr(r.message.find("()] ") + 4));
  EXPECT_EQ(got, (std::vector<std::string>{"log disabled by console rpc 10.1.2.3:4000",
                                           "log level set from trace to fatal by console rpc 10.1.2.3:4000",
                                           "log enabled by (unknown)"}));
}

TEST(PreProcessConfigCommandTest, ChecksOptionsAgainstTheRegistry) {
  struct Case {
    std::string cmd;
    CommandOptions options;
    bool help;
    bool ok;
    std::string output;
  };
  // With help set, even "config dump --format=table" passes, since help is tested first. The
  // "slot" row shows that "format" is accepted for the dump alone: for other commands it is looked
  // up in the registry and not found.
  const Case cases[] = {
      {"config dump", {}, false, true, ""},
      {"config dump", {{"format", "json"}}, false, true, ""},
      {"config dump",
       {{"format", "table"}},
       false,
       false,
       "Command failed: config dump only support parameter: --format=json"},
      {"config dump",
       {{"json", ""}},
       false,
       false,
       "Command failed: config dump only support parameter: --format=json"},
      {"config dump", {{"format", "table"}}, true, true, ""},
      {"config get", {{"qn_cntl_port", ""}}, false, true, ""},
      {"config get",
       {{"no_such_key", ""}},
       false,
       false,
       "Command failed: configuration item \"no_such_key\" does not exist"},
      {"slot", {{"format", "json"}}, false, false, "Command failed: configuration item \"format\" does not exist"},
      {"config set", {{"qn_cntl_port", "9051"}}, false, true, ""},
      {"config set",
       {{"qn_cntl_port", "ninety"}},
       false,
       false,
       "Command failed: invalid value with key \"qn_cntl_port\""},
      // Keys are checked first, all of them, in key order.
      {"config set",
       {{"qn_cntl_port", "bad"}, {"zz_unknown", "1"}},
       false,
       false,
       "Command failed: configuration item \"zz_unknown\" does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd + " " + ::testing::PrintToString(c.options));
    // Starts empty, so the accepted rows also show that nothing is written to the output on
    // success.
    std::string out;
    EXPECT_EQ(PreProcessConfigCommand(c.cmd, c.options, c.help, &out), c.ok);
    EXPECT_EQ(out, c.output);
  }
}

class CheckAddressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time from writing or removing each
    // other's file.
    path_ = ::testing::TempDir() + "check_address_" + std::to_string(::getpid()) + ".conf";
    // The stream is local to SetUp, so it is flushed and closed before the test body reads the
    // file.
    std::ofstream f(path_);
    // qh_addr_list stands under [global] although the table names the section "quarhead" for it,
    // so the quarhead rows also depend on global values being visible from a program's own
    // section. The port 9150 differs from the default 9050 to show which one is used.
    f << "[global]\nqh_addr_list = \"10.0.0.1:9001,10.0.0.2:9001\"\n"
         "[quarnode]\nqn_cntl_port = 9150\n"
         "[chunkserver]\ncs_cntl_port = 9430\n";
  }
  void TearDown() override { std::remove(path_.c_str()); }
  std::string path_;
};

TEST_F(CheckAddressTest, MastersByAddressListServersByPort) {
  struct Case {
    std::string program;
    std::vector<std::string> addresses;
    bool ok;
  };
  // One address that does not match refuses the whole list, as "g:9431" does. For "nosuchprogram"
  // the list is empty, which would give true for a known program; false shows that the program is
  // looked up first.
  const Case cases[] = {
      {"quarhead", {"10.0.0.1:9001", "10.0.0.2:9001"}, true},
      {"quarhead", {"10.0.0.3:9001"}, false},
      {"quarhead", {"10.0.0.1"}, false},   // no port
      {"quarhead", {"10.0.0.1:"}, false},  // empty port
      {"quarhead", {}, true},
      {"quarnode", {"1.2.3.4:9150"}, true},
      {"quarnode", {"1.2.3.4:9050"}, false},  // the default, overridden by the file
      {"chunkserver", {"h:9430", "g:9430"}, true},
      {"chunkserver", {"h:9430", "g:9431"}, false},
      {"reapnode", {"h:9060"}, true},  // default port, not in the file
      {"chunkmaster", {"127.0.0.1:9210"}, true},
      {"fsmaster", {"127.0.0.1:9399"}, true},
      {"indexserver", {"h:9070"}, true},
      {"mds", {"h:9398"}, true},
      {"nosuchprogram", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " " + ::testing::PrintToString(c.addresses));
    // Passing path_ selects the overload that reads the fixture's file, so the result does not
    // depend on the system configuration file of the machine.
    EXPECT_EQ(CheckAddressIfMatch(c.program, c.addresses, path_), c.ok);
  }
}

}  // namespace
}  // namespace zelbo::tolm::common::console
