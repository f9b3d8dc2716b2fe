/*
 * Exercises the logger in three ways: records caught in memory by a ScopedCapture, settings text
 * handed straight to the parsers, and child processes that run the real set-up and leave log files
 * behind. The in-process cases share one switch and one level, which the fixture puts back after
 * each case. Initialize, Init, Close and Deinitialize change a process lastingly, so they run
 * inside EXPECT_EXIT children, which report through stderr or through files in a directory the
 * parent owns. Some expected texts contain source line numbers worked out from `__LINE__`, so the
 * distance between those constants and their log statements must not change.
 */
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/log/sources/logger.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/log/log_settings.h"
#include "common/log_limit.h"
#include "common/testing/files.h"
#include "common/testing/log_capture.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm {
namespace {

namespace fs = std::filesystem;
using test::CapturedRecord;
using test::ReadFile;
using test::ScopedCapture;

// The kernel's id of the calling thread, which the log layout prints in its first brackets;
// std::thread::id would not give that number.
int KernelTid() { return static_cast<int>(::syscall(SYS_gettid)); }

// Replaces the file's content. The stream closes on return, so a child started afterwards reads
// the full text. It creates no directories and reports no failure: a caller has to make the parent
// directory first.
void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

// A fresh directory for one test, removed with everything in it at the end of the scope. Children
// of EXPECT_EXIT inherit a copy of the object but leave through `_exit`, which runs no
// destructors, so only the parent removes the directory, after it has read what the child left.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X's in place, so the template has to be a writable string and not
    // a literal.
    std::string tmpl = ::testing::TempDir() + "tolm_log_XXXXXX";
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the whole test program.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Restores the process-wide switches that the in-process tests change.
class LoggerRecordTest : public ::testing::Test {
 protected:
  // Limited statements count from a fresh interval in every run of a case.
  void SetUp() override { common::ResetLogLimiters(); }
  void TearDown() override {
    Logger::SetEnabled(true);
    Logger::SetCoreSeverityLvl(logger::level::trace);
  }
  // A member, so it is in place before SetUp runs and is still there during TearDown: each case
  // sees the records of its own statements only.
  ScopedCapture capture_;
};

// Pins the text of a record: thread id, file and line, function, then the message, for the plain,
// limited, stream and explicit-level macros.
TEST_F(LoggerRecordTest, RecordLayoutIsExact) {
  const int tid = KernelTid();
  // Each `__LINE__ + 1` names the line of the statement right below it. Nothing, not even a
  // comment, may come between the two, or the expected number is off by one.
  const int line_fmt = __LINE__ + 1;
  TLOG_INFO(slot_logger, "slot {} opened at {:.1f}", 7, 1.25);
  const int line_limit = __LINE__ + 1;
  TLOG_LIMIT(slot_logger, warning, 60, 20, "stall on {}", "r1");
  const int line_stream = __LINE__ + 1;
  TLOG_STREAM(kv_logger, error) << "streamed " << 42 << ' ' << true;
  const int line_lvl = __LINE__ + 1;
  TLOG(db_logger, fatal, "no args");

  auto records = capture_.Records();
  ASSERT_EQ(records.size(), 4u);
  // 1.25 is exact in binary and lies halfway between 1.2 and 1.3; formatting with one digit rounds
  // the tie to the even digit, hence 1.2.
  EXPECT_EQ(records[0].message,
            fmt::format("[{}] [logger_test.cc:{}] [TestBody()] slot 7 opened at 1.2", tid, line_fmt));
  // A limited record starts with maximum, interval and running count: the arguments 60, 20 give
  // `[20/60:1]` for the first record of the interval.
  EXPECT_EQ(records[1].message,
            fmt::format("[{}] [logger_test.cc:{}] [TestBody()] [20/60:1] stall on r1", tid, line_limit));
  // The stream form follows ostream rules, so `true` comes out as 1; a `{}` placeholder would
  // print the word.
  EXPECT_EQ(records[2].message, fmt::format("[{}] [logger_test.cc:{}] [TestBody()] streamed 42 1", tid, line_stream));
  EXPECT_EQ(records[3].message, fmt::format("[{}] [logger_test.cc:{}] [TestBody()] no args", tid, line_lvl));
  // Severities are compared as numbers: trace is 0, debug 1, info 2, warning 3, error 4 and fatal
  // 5.
  EXPECT_EQ(records[0].severity, 2);
  EXPECT_EQ(records[1].severity, 3);
  EXPECT_EQ(records[2].severity, 4);
  EXPECT_EQ(records[3].severity, 5);
  EXPECT_EQ(records[0].channel, "slotserver");
  EXPECT_EQ(records[2].channel, "kv");
  EXPECT_EQ(records[3].channel, "tolmdb");
}

// The channel is a name of its own and cannot be derived from the logger's identifier: `gc_logger`
// writes to `reapnode` and `index_logger` to `indexserver`.
TEST_F(LoggerRecordTest, ModuleLoggersCarryTheirChannels) {
  TLOG_INFO(common_logger, "a");
  TLOG_INFO(index_logger, "b");
  TLOG_INFO(gc_logger, "c");
  TLOG_INFO(chunkmaster_agent_logger, "d");
  TLOG_INFO(vantrelmds_logger, "e");
  std::vector<std::string> channels;
  for (const auto& r : capture_.Records()) {
    channels.push_back(r.channel);
  }
  EXPECT_EQ(channels, (std::vector<std::string>{"common", "indexserver", "reapnode", "chunkmasteragent", "mds"}));
  // Both calls must return the same object, so a module has one logger however many statements use
  // it.
  EXPECT_EQ(&common_logger::get(), &common_logger::get());
}

// Counts how often Counted ran. Used as a log argument, its side effect shows whether a statement
// evaluated its arguments at all.
int g_evaluations = 0;
int Counted() { return ++g_evaluations; }

// Seven statements run with the minimum at info. The trace, debug and debug stream ones are
// skipped, which leaves four evaluations and the severities 2 to 5. Code must therefore not rely
// on side effects in log arguments.
TEST_F(LoggerRecordTest, SeverityFilteringStopsBelowTheMinimum) {
  Logger::SetCoreSeverityLvl(logger::level::info);
  EXPECT_EQ(Logger::GetCoreSeverityLvl(), 2);
  g_evaluations = 0;
  TLOG_TRACE(common_logger, "t {}", Counted());
  TLOG_DEBUG(common_logger, "d {}", Counted());
  TLOG_STREAM(common_logger, debug) << "s " << Counted();
  TLOG_INFO(common_logger, "i {}", Counted());
  TLOG_WARN(common_logger, "w {}", Counted());
  TLOG_ERROR(common_logger, "e {}", Counted());
  TLOG_FATAL(common_logger, "f {}", Counted());
  // Arguments of filtered statements are never evaluated.
  EXPECT_EQ(g_evaluations, 4);
  std::vector<int> severities;
  for (const auto& r : capture_.Records()) {
    severities.push_back(r.severity);
  }
  EXPECT_EQ(severities, (std::vector<int>{2, 3, 4, 5}));
}

// The level is tested twice: by the macros against `core_severity_level`, and by a filter in the
// Boost core. SetCoreSeverityLvl sets both; storing 0 in the atomic opens the first test alone, so
// what disappears here was dropped by the core.
TEST_F(LoggerRecordTest, CoreFilterDropsRecordsBelowTheLevelAndWithoutSeverity) {
  Logger::SetCoreSeverityLvl(logger::level::warning);
  // A statement that got past the front end's own test still meets the core
  // filter.
  Logger::core_severity_level.store(0);
  TLOG_INFO(common_logger, "below");
  TLOG_ERROR(common_logger, "above");
  // This Boost source attaches no severity attribute, and the core filter drops such a record
  // instead of letting it pass.
  boost::log::sources::logger plain;
  BOOST_LOG(plain) << "no severity";
  auto records = capture_.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].message.find("above"), std::string::npos);
}

// Even fatal is dropped while the switch is off, in both the format and the stream form. Switching
// back on restores logging, unlike Deinitialize.
TEST_F(LoggerRecordTest, DisabledLoggingWritesNothing) {
  Logger::SetEnabled(false);
  EXPECT_FALSE(Logger::Enabled());
  TLOG_FATAL(common_logger, "dropped");
  TLOG_STREAM(common_logger, fatal) << "dropped";
  Logger::SetEnabled(true);
  EXPECT_TRUE(Logger::Enabled());
  TLOG_INFO(common_logger, "kept");
  auto records = capture_.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].message.find("kept"), std::string::npos);
}

// Console changes must leave a line whatever the switches say: audit
// records pass the disabled switch and both level tests; a stopped logger
// still drops them (see LoggerDeinitTest).
TEST_F(LoggerRecordTest, AuditRecordsPassTheSwitchAndTheLevel) {
  struct Case {
    bool enabled;
    int level;
  };
  // The plain warning is stopped in each case for a different reason: by the switch, by the level
  // (warning 3 is below fatal 5), and by both. Only the audit record is left to be captured.
  const Case cases[] = {{false, logger::level::trace}, {true, logger::level::fatal}, {false, logger::level::fatal}};
  for (const Case& c : cases) {
    Logger::SetEnabled(c.enabled);
    Logger::SetCoreSeverityLvl(c.level);
    TLOG_WARN(slot_logger, "plain");
    TLOG_AUDIT(slot_logger, "audit {} {}", c.enabled, c.level);
    // Put back within the loop so that each case starts from the open state and depends on its own
    // two settings alone.
    Logger::SetEnabled(true);
    Logger::SetCoreSeverityLvl(logger::level::trace);
  }
  // The thread's tag ends with the statement: a later plain record is not
  // let through by it.
  Logger::SetEnabled(false);
  TLOG_WARN(slot_logger, "plain after");
  Logger::SetEnabled(true);
  std::vector<std::string> got;
  for (const auto& r : capture_.Records()) {
    EXPECT_EQ(r.severity, logger::level::warning);
    EXPECT_EQ(r.channel, "slotserver");
    // Cuts off the thread, source and function prefix. The function part ends in `()] `, four
    // characters, and the message starts right after them.
    got.push_back(r.message.substr(r.message.find("()] ") + 4));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"audit false 0", "audit true 5", "audit false 5"}));
}

// Each statement keeps its own count. Over five passes the first may write twice and the other two
// once each, so pass 0 yields three records, pass 1 one more, and passes 2 to 4 none. TLOG_EVERY
// writes its message without the count prefix.
TEST_F(LoggerRecordTest, LimitedStatementsWriteAtMostMaxPerInterval) {
  for (int i = 0; i < 5; ++i) {
    TLOG_LIMIT(common_logger, info, 600, 2, "try {}", i);
    TLOG_STREAM_LIMIT(common_logger, info, 600, 1) << "stream try " << i;
    TLOG_EVERY(common_logger, info, 600, 1, "every {}", i);
  }
  std::vector<std::string> tails;
  for (const auto& r : capture_.Records()) {
    tails.push_back(r.message.substr(r.message.find("()] ") + 4));
  }
  EXPECT_EQ(tails,
            (std::vector<std::string>{"[2/600:1] try 0", "[1/600:1] stream try 0", "every 0", "[2/600:2] try 1"}));
}

// The operator `>` moves to the next level up, so `> warning` gives error (4), while `> fatal`
// stays at 5 because nothing lies above it. Names are case-sensitive, and an unknown one gives 0,
// which lets everything through; it is not advanced either, as `> Info` shows. A bare name works
// without the `%Severity%` part, and `warn` and `err` are accepted as short forms.
TEST(LoggerSettingsTest, FilterLevel) {
  struct Case {
    const char* value;
    int level;
  } cases[] = {
      {"%Severity% >= info", 2},
      {"%Severity% > warning", 4},
      {"%Severity% > error", 5},
      {"%Severity% > fatal", 5},
      {"%Severity% >= verbose", 0},
      {"Info", 0},
      {"%Severity% > Info", 0},
      {"warn", 3},
      {"%Severity%   >=\tdebug", 1},
      {"err", 4},
      {"", 0},
      {"%Severity% >= trace", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logger::ParseFilterLevel(c.value), c.level) << c.value;
  }
  using boost::log::trivial::severity_level;
  EXPECT_EQ(logger::AdvanceLogLevel(boost::log::trivial::trace), boost::log::trivial::debug);
  EXPECT_EQ(logger::AdvanceLogLevel(boost::log::trivial::fatal), boost::log::trivial::fatal);
}

// Runs `f` and returns the text of the std::runtime_error it threw. An exception of another type
// is not caught here and fails the test, so the parsers are held to that type as well as to the
// wording.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(LoggerSettingsTest, NumbersAndSwitches) {
  // The extra parentheses are needed because the preprocessor would otherwise split the macro's
  // arguments at the comma between the template arguments.
  EXPECT_EQ((param_cast_to_int<unsigned long, char>("RotationSize", "0")), 0u);
  EXPECT_EQ((param_cast_to_int<unsigned long, char>("RotationSize", "007")), 7u);
  // The largest 64-bit value, 2^64 - 1, still parses; one more, 18446744073709551616, is among the
  // bad values below. The 32-bit pair is 4294967295 and 4294967296.
  EXPECT_EQ((param_cast_to_int<unsigned long, char>("MaxSize", "18446744073709551615")), ~0UL);
  EXPECT_EQ((param_cast_to_int<unsigned int, char>("AutoFlush", "4294967295")), 4294967295u);
  struct Bad {
    bool wide;
    const char* value;
  } bad[] = {{true, "12k"},
             {true, ""},
             {true, " 1"},
             {true, "1 "},
             {true, "+1"},
             {true, "-1"},
             {true, "18446744073709551616"},
             {false, "4294967296"},
             {false, "0x10"}};
  // `wide` selects the target type, because 4294967296 overflows unsigned int but would fit
  // unsigned long. Signs, surrounding blanks, suffixes and hexadecimal are rejected for both;
  // nothing is trimmed or cut short.
  for (const auto& b : bad) {
    std::string v = b.value;
    std::string err = b.wide ? ErrorOf([&] { param_cast_to_int<unsigned long, char>("RotationSize", v); })
                             : ErrorOf([&] { param_cast_to_int<unsigned int, char>("RotationSize", v); });
    // The message carries the key and the value exactly as given, with no space before the key;
    // SettingsFileCases matches the same wording.
    EXPECT_EQ(err, "invalid value ofRotationSize:" + v);
  }

  struct Switch {
    const char* value;
    bool on;
  } switches[] = {{"true", true}, {"TRUE", true}, {"tRuE", true}, {"false", false},    {"FALSE", false},
                  {"0", false},   {"1", true},    {"2", true},    {"4294967295", true}};
  // A switch is `true` or `false` in any letter case, or an unsigned 32-bit number of which only 0
  // means off. So `2` is on, and `4294967296` is an error and does not wrap round to 0.
  for (const auto& s : switches) {
    EXPECT_EQ(logger::ParseSwitch("DisableLogging", s.value), s.on) << s.value;
  }
  for (const char* v : {"yes", "on", "", "4294967296", " true"}) {
    EXPECT_EQ(ErrorOf([&] { logger::ParseSwitch("DisableLogging", v); }),
              std::string("invalid value ofDisableLogging:") + v);
  }
}

TEST(LoggerSettingsTest, RotationTimePoint) {
  using K = RotationTimeSpec;
  struct Good {
    const char* value;
    K::Kind kind;
    int day, h, m, s;
  } good[] = {
      {"Sun 02:00:00", K::kWeekly, 0, 2, 0, 0},    {"Sunday02:00:00", K::kWeekly, 0, 2, 0, 0},
      {"Mon 23:59:59", K::kWeekly, 1, 23, 59, 59}, {"Saturday \t00:00:00", K::kWeekly, 6, 0, 0, 0},
      {"Wed03:04:05", K::kWeekly, 3, 3, 4, 5},     {"02:30:00", K::kDaily, 0, 2, 30, 0},
      {"15 02:00:00", K::kMonthly, 15, 2, 0, 0},   {"1\t04:05:06", K::kMonthly, 1, 4, 5, 6},
      {"31  00:00:00", K::kMonthly, 31, 0, 0, 0},  {"07 12:00:00", K::kMonthly, 7, 12, 0, 0},
  };
  // The meaning of `day` depends on the kind: for weekly it counts from Sunday as 0, for monthly
  // it is the day of the month from 1 to 31, and for daily it stays 0. A weekday may be short or
  // written in full, with or without blanks before the time.
  for (const auto& g : good) {
    RotationTimeSpec tp = ParseRotationTimeSpec("RotationTimePoint", g.value);
    EXPECT_EQ(tp.kind, g.kind) << g.value;
    EXPECT_EQ(tp.day, g.day) << g.value;
    EXPECT_EQ(tp.hour, g.h) << g.value;
    EXPECT_EQ(tp.minute, g.m) << g.value;
    EXPECT_EQ(tp.second, g.s) << g.value;
    // Runs the conversion into Boost's rotation point too, so that a text the parser accepts
    // cannot still be refused at set-up.
    EXPECT_NO_THROW(param_cast_to_rotation_time_point<char>("RotationTimePoint", g.value)) << g.value;
  }
  // Near misses of each form: wrong case, a cut-off weekday (`Sunda` is not read as `Sun` plus a
  // rest), one-digit hours, blanks at either end, and the first value past each range, such as 24
  // hours, 60 minutes and days 0 and 32.
  for (const char* v : {"sun 02:00:00",
                        "Sun 2:00:00",
                        "Sun 02:00:00 ",
                        "123 02:00:00",
                        "Sunday 02:00",
                        "Funday 02:00:00",
                        "Sunda 02:00:00",
                        "",
                        " 02:00:00",
                        "24:00:00",
                        "00:60:00",
                        "00:00:60",
                        "0 02:00:00",
                        "32 02:00:00",
                        "12",
                        "12x02:00:00",
                        "Sun 02:00:0a",
                        "Sun 02-00-00",
                        "2:00:00",
                        ":02:00:00"}) {
    std::string value = v;
    EXPECT_EQ(ErrorOf([&] { param_cast_to_rotation_time_point<char>("RotationTimePoint", value); }),
              "invalid value ofRotationTimePoint:" + value);
  }
}

TEST(LoggerSettingsTest, ServiceNames) {
  // Initialize puts this name at the front of log file names, and later runs find the files of
  // earlier ones by it. Renaming a service would leave its old files outside the collector's
  // count.
  EXPECT_STREQ(logger::ServiceName(log_service_type::quarhead), "quarhead");
  EXPECT_STREQ(logger::ServiceName(log_service_type::quarnode), "quarnode");
  EXPECT_STREQ(logger::ServiceName(log_service_type::tolm_cc), "tolm_cc");
  EXPECT_STREQ(logger::ServiceName(log_service_type::db_cli), "db_cli");
}

// Initialize changes the process for good, so each case runs in a child that
// reports what it found on stderr.
void InitAndReport(const std::string& settings_path) {
  std::string error = "none";
  try {
    Logger::Initialize(settings_path, log_service_type::quarnode);
  } catch (const std::exception& e) {
    error = e.what();
  }
  // Whether the core filter is installed: let a trace statement past the front
  // end's own level test and see if it reaches a sink.
  int level = Logger::GetCoreSeverityLvl();
  // Level and switch are read before the probe below overwrites them; the report must show what
  // Initialize left.
  bool enabled = Logger::Enabled();
  Logger::core_severity_level.store(0);
  // With DisableLogging set the switch alone would stop the probe, and the result would say
  // nothing about the core filter.
  Logger::SetEnabled(true);
  ScopedCapture capture;
  TLOG_TRACE(common_logger, "probe");
  // No captured record means the core dropped the probe, reported as core_filter=1. A set-up that
  // failed before it installed the filter lets the probe through and reports 0.
  std::fprintf(stderr, "error=%s level=%d enabled=%d core_filter=%d\n", error.c_str(), level, enabled ? 1 : 0,
               capture.Records().empty() ? 1 : 0);
  // `_exit` does not flush stdio buffers, so the report is pushed out first.
  std::fflush(stderr);
  ::_exit(0);
}

// The cases also pin the order of steps in Initialize, because a failure leaves the earlier steps
// in force. Without FileDir the level is already 5, from `> error`. A bad RotationSize stops
// before the core filter is installed (core_filter=0), whereas the missing target is only noticed
// after it (core_filter=1).
TEST(LoggerInitTest, SettingsFileCases) {
  TempDir dir;
  const std::string d = dir.path().string();
  const std::string target = "Target=\"" + d + "/target\"\n";
  // Holds the two required keys and ends inside the Core section, so whatever a case appends
  // becomes a Core key. The target is kept apart so that one case can leave it out.
  const std::string base = "[Core]\nFilter=\"%Severity% >= info\"\nFileDir=\"" + d + "/active\"\n";
  struct Case {
    std::string settings;
    std::string want;
  } cases[] = {
      {base + target, "error=none level=2 enabled=1 core_filter=1"},
      {"[Sinks.x]\nFilter=x\n", "error=No Core section specified in settings level=0 enabled=1 core_filter=0"},
      {"[Core]\nFileDir=/tmp\n", "error=No Filter specified in settings level=0 enabled=1 core_filter=0"},
      {"[Core]\nFilter=\"%Severity% > error\"\n", "error=No FileDir specified in settings level=5 enabled=1"},
      // Without a target the set-up fails at the file scan, after the level
      // and the core filter are in place.
      {base, "error=File collector is not set level=2 enabled=1 core_filter=1"},
      // A malformed value stops the set-up at its step.
      {base + target + "RotationSize=12k\n", "error=invalid value ofRotationSize:12k level=2 enabled=1 core_filter=0"},
      {base + target + "DisableLogging=TRUE\n", "error=none level=2 enabled=0"},
      {base + target + "DisableLogging=0\n", "error=none level=2 enabled=1"},
      {base + target + "DisableLogging=2\n", "error=none level=2 enabled=0"},
      {base + target + "DisableLogging=yes\n", "error=invalid value ofDisableLogging:yes level=2 enabled=1"},
      {"[Core]\nFilter=Info\nFileDir=\"" + d + "/active\"\n" + target, "error=none level=0 enabled=1"},
      {base + target + "AutoFlush=maybe\n", "error=invalid value ofAutoFlush:maybe level=2"},
      {base + target + "RotationTimePoint=\"sun 02:00:00\"\n",
       "error=invalid value ofRotationTimePoint:sun 02:00:00 level=2"},
      {base + target + "MaxSize=-1\n", "error=invalid value ofMaxSize:-1 level=2"},
      {base + target + "RotationTimePoint=\"Sun 02:00:00\"\nAutoFlush=true\nMaxSize=1000000\nMinFreeSpace=0\n",
       "error=none level=2 enabled=1 core_filter=1"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string path = d + "/settings" + std::to_string(n++) + ".ini";
    WriteFile(path, c.settings);
    // `want` is a regular expression searched for in the child's stderr, so a case may give only
    // the beginning of the report. Each case has its own child, and no setting carries over to the
    // next.
    EXPECT_EXIT(InitAndReport(path), ::testing::ExitedWithCode(0), c.want) << c.settings;
  }
  EXPECT_EXIT(InitAndReport(d + "/missing.ini"), ::testing::ExitedWithCode(0),
              "error=The input stream for parsing settings is not valid");
}

TEST(LoggerInitTest, ConfigurationNamesTheSettingsFile) {
  // Without a system configuration file the default settings path is used.
  if (fs::exists("/etc/tolm/tolm.conf") || fs::exists("/etc/tolm/tolm_log.conf")) {
    GTEST_SKIP() << "this machine has a tolm configuration";
  }
  // Init finds the settings path by itself, unlike Initialize. The exception is caught inside the
  // child, because one that escaped would count as a failed death test whatever its text.
  EXPECT_EXIT(
      {
        try {
          Logger::Init(log_service_type::quarnode);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "error=%s\n", e.what());
        }
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "error=The input stream for parsing settings is not valid");
}

// Follows the whole chain: SetConfigFile names the program's configuration, its `log_config_file`
// key names the settings file, and a record then has to turn up in that file's FileDir.
TEST(LoggerInitTest, ProgramsConfigurationFileNamesTheSettingsFile) {
  TempDir dir;
  const fs::path settings = dir.path() / "log.ini";
  WriteFile(settings, "[Core]\nFilter=\"%Severity% >= info\"\nFileDir=\"" + (dir.path() / "active").string() +
                          "\"\nTarget=\"" + (dir.path() / "target").string() + "\"\n");
  const fs::path conf = dir.path() / "program.conf";
  WriteFile(conf, "[global]\nlog_config_file=" + settings.string() + "\n");
  EXPECT_EXIT(
      {
        Logger::SetConfigFile(conf.string());
        Logger::Init(log_service_type::quarnode);
        TLOG_INFO(common_logger, "from the program's file");
        Logger::Flush();
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir.path() / "active")) files.push_back(e.path());
  // The file is still in the active directory because the child flushed and left through `_exit`:
  // it was never closed, and only a closed or rotated file moves to the target.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(ReadFile(files[0]).find("from the program's file"), std::string::npos);
}

// Sample statements for the file test; their lines are counted from here.
constexpr int kSampleLine = __LINE__ + 2;
void WriteSampleRecords() {
  TLOG_INFO(common_logger, "hello {}", 42);
  TLOG_DEBUG(common_logger, "filtered");
  TLOG_LIMIT(slot_logger, info, 60, 20, "limited {}", "x");
}

// Compares a log file byte for byte. The child has to flush before `_exit`, since a separate
// thread writes the records and those still queued would be lost with the process.
TEST(LoggerFileTest, RecordsReachTheFileWithTheExactLayout) {
  TempDir dir;
  const fs::path settings = dir.path() / "log.ini";
  WriteFile(settings, "[Core]\nFilter=\"%Severity% >= info\"\nFileDir=\"" + (dir.path() / "active").string() +
                          "\"\nTarget=\"" + (dir.path() / "target").string() + "\"\n");
  EXPECT_EXIT(
      {
        Logger::Initialize(settings.string(), log_service_type::quarnode);
        WriteSampleRecords();
        Logger::Flush();
        WriteFile(dir.path() / "child", fmt::format("{} {}", ::getpid(), KernelTid()));
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  int pid = 0;
  int tid = 0;
  // The file name contains the child's process id and the records its thread id. The parent cannot
  // see either, so the child leaves them in a file; if it never got that far, pid stays 0 and the
  // next check stops the test.
  std::istringstream(ReadFile(dir.path() / "child")) >> pid >> tid;
  ASSERT_GT(pid, 0);
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir.path() / "active")) {
    files.push_back(e.path());
  }
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  // After service and process id come the date in eight digits, the time in six and the file
  // counter, which is 0 for the first file with an empty target.
  EXPECT_TRUE(std::regex_match(name, std::regex("quarnode_" + std::to_string(pid) + "_[0-9]{8}_[0-9]{6}_0\\.log")))
      << name;
  // `kSampleLine` is the line of the first sample statement, and the limited one is expected two
  // lines further down, past the debug line that the filter drops. No line may be inserted from
  // the constant to the last of these statements.
  EXPECT_EQ(ReadFile(files[0]), fmt::format("[{0}] [logger_test.cc:{1}] [WriteSampleRecords()] hello 42\n"
                                            "[{0}] [logger_test.cc:{2}] [WriteSampleRecords()] [20/60:1] limited x\n",
                                            tid, kSampleLine, kSampleLine + 2));
  std::cout << "checked log file " << files[0].string() << std::endl;
}

TEST(LoggerFileTest, RotatesPastTheSizeLimit) {
  TempDir dir;
  const fs::path settings = dir.path() / "log.ini";
  WriteFile(settings,
            "[Core]\nFilter=\"%Severity% >= trace\"\nFormat=\"%Severity%: %Message%\"\nRotationSize=200\n"
            "FileDir=\"" +
                (dir.path() / "active").string() + "\"\nTarget=\"" + (dir.path() / "target").string() + "\"\n");
  EXPECT_EXIT(
      {
        Logger::Initialize(settings.string(), log_service_type::chunkserver);
        for (int i = 0; i < 20; ++i) {
          TLOG_WARN(chunkserver_logger, "record {:02}", i);
        }
        Logger::Flush();
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::set<std::string> lines;
  // Twenty records with at most four to a file of 200 bytes need five files or more.
  int file_count = 0;
  // Rotated files are in the target, while the last one is still in the active directory because
  // the child does not close its log. Both are needed to find all the records.
  for (const char* sub : {"active", "target"}) {
    for (const auto& e : fs::directory_iterator(dir.path() / sub)) {
      ++file_count;
      EXPECT_EQ(e.path().filename().string().rfind("chunkserver_", 0), 0u) << e.path();
      // Readable by the server's user and group only, rotated files too.
      EXPECT_EQ(fs::status(e.path()).permissions(),
                fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read)
          << e.path();
      // The file is rotated before a record that would take it past the limit, not after, so the
      // size never exceeds 200 here.
      EXPECT_LE(fs::file_size(e.path()), 200u) << e.path();
      std::istringstream in(ReadFile(e.path()));
      for (std::string line; std::getline(in, line);) {
        // Joins the nine characters of `warning: ` to the text after the prefix, giving for
        // example `warning: record 00`, without the thread id and line number.
        lines.insert(line.substr(0, 9) + line.substr(line.find("()] ") + 4));
      }
    }
  }
  // About 55 bytes a line: at least five files of at most 200 bytes.
  EXPECT_GE(file_count, 5);
  // A lost record would leave the set short of 20. The numbers are padded to two digits, so the
  // set's text order is also the numeric order and its ends must be 00 and 19.
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(*lines.begin(), "warning: record 00");
  EXPECT_EQ(*lines.rbegin(), "warning: record 19");
}

// A process that ended: the files named for it are closed for good.
int EndedPid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  // Waiting is essential: until it is reaped, an ended child still occupies its process id, and
  // the `kill(pid, 0)` probe in RunEnded would find it as if it were running.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// The files of a run land in the target, counted against its bound with the
// files of every earlier run: the one being written when the run closes its
// log, and at the next start those that a killed run left behind. A file of
// a process still running stays where it is.
TEST(LoggerFileTest, ClosedAndLeftFilesGoToTheTargetWithinItsBound) {
  TempDir dir;
  const fs::path active = dir.path() / "active";
  const fs::path target = dir.path() / "target";
  // Made by hand because files are placed in both directories before Initialize runs.
  fs::create_directories(active);
  fs::create_directories(target);
  const fs::path settings = dir.path() / "log.ini";
  WriteFile(settings, "[Core]\nFilter=\"%Severity% >= info\"\nFileDir=\"" + active.string() + "\"\nTarget=\"" +
                          target.string() + "\"\nMaxSize=2500\n");
  const std::string ended = std::to_string(EndedPid());
  // Seven of the eight date digits; the last is added where a name is built, so 1 gives
  // `_20200101`.
  const std::string day = "_2020010";
  // Three files of an earlier run in the target, oldest first, and the one
  // that run was writing when it was killed.
  std::vector<fs::path> earlier;
  for (int i = 1; i <= 3; ++i) {
    earlier.push_back(target /
                      ("quarnode_" + ended + day + std::to_string(i) + "_000000_" + std::to_string(i) + ".log"));
    WriteFile(earlier.back(), std::string(1000, 'a'));
    // The collector deletes by age, so the write times are set explicitly: 99, 98 and 97 hours
    // ago, and 90 for the file left in the active directory.
    fs::last_write_time(earlier.back(), fs::file_time_type::clock::now() - std::chrono::hours(100 - i));
  }
  const fs::path left = active / ("quarnode_" + ended + day + "4_000000_4.log");
  WriteFile(left, std::string(500, 'b'));
  fs::last_write_time(left, fs::file_time_type::clock::now() - std::chrono::hours(90));
  // This test's own process runs on, and so does another program's file.
  const fs::path running = active / ("quarnode_" + std::to_string(::getpid()) + "_20200101_000000_0.log");
  const fs::path other = active / ("quarhead_" + ended + "_20200101_000000_0.log");
  // The first name has the id of this test process, which is alive while the child checks it. The
  // second has the ended id but another service's prefix. Neither may be moved.
  WriteFile(running, "r");
  WriteFile(other, "o");
  // Names of the ended run's id that are not of a log file's form stay too.
  const std::vector<std::string> near = {
      "quarnode_" + ended + "_2020010_000000_0.log", "quarnode_" + ended + "_20200101_000000_.log",
      "quarnode_" + ended + "_20200101_000000_0.log.1", "quarnode_" + ended + "x_20200101_000000_0.log"};
  // Each name breaks one rule of RunOfFile: a date of seven digits, no counter, text after `.log`,
  // and a letter directly after the process id.
  for (const std::string& n : near) WriteFile(active / n, "n");
  EXPECT_EXIT(
      {
        Logger::Initialize(settings.string(), log_service_type::quarnode);
        TLOG_INFO(common_logger, "the last line");
        Logger::Close();
        TLOG_INFO(common_logger, "after the close");
        WriteFile(dir.path() / "child", std::to_string(::getpid()));
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::set<std::string> in_active;
  for (const auto& e : fs::directory_iterator(active)) in_active.insert(e.path().filename().string());
  std::set<std::string> stay = {running.filename().string(), other.filename().string()};
  stay.insert(near.begin(), near.end());
  // Equality covers both directions: the left file and the child's own file are gone from here,
  // and nothing that should stay was taken.
  EXPECT_EQ(in_active, stay);

  std::string closed;
  uintmax_t bytes = 0;
  std::set<std::string> in_target;
  for (const auto& e : fs::directory_iterator(target)) {
    const std::string name = e.path().filename().string();
    in_target.insert(name);
    bytes += fs::file_size(e.path());
    // Picks the file of the child's run by the process id the child wrote down.
    if (name.rfind("quarnode_" + ReadFile(dir.path() / "child") + "_", 0) == 0) closed = ReadFile(e.path());
  }
  // Ending on this line also shows that the statement after Close reached no file.
  EXPECT_TRUE(closed.ends_with("] the last line\n")) << closed;
  // The target starts with 3000 bytes. Taking in the left file of 500 costs the oldest, and 2000 +
  // 500 just meets the bound of 2500. The file stored by Close then pushes out the second one,
  // leaving 1000 + 500 and one short log line.
  EXPECT_LE(bytes, 2500u);
  // The oldest went to keep the bound; the left file is kept as the newest
  // of the earlier ones.
  EXPECT_EQ(in_target.count(earlier[0].filename().string()), 0u);
  EXPECT_EQ(in_target.count(earlier[2].filename().string()), 1u);
  EXPECT_EQ(in_target.count(left.filename().string()), 1u);
}

// A flush whose wake-up of the sink's feeding thread is lost still ends: the
// wake-up is repeated while it waits, and past its limit it gives up and says
// so instead of holding the process (a shutdown stuck on its log).
TEST(LoggerFlushTest, LostWakeUpsNeitherHangAFlushNorLoseRecords) {
  // The child prints its five flush results as digits, and 11011 means that only the third failed.
  // One lost wake-up is made good by the next; 1 << 30 of them outlast the 200 ms limit.
  TempDir dir;
  const fs::path settings = dir.path() / "log.ini";
  WriteFile(settings, "[Core]\nFilter=\"%Severity% >= info\"\nFormat=\"%Message%\"\nFileDir=\"" +
                          (dir.path() / "active").string() + "\"\nTarget=\"" + (dir.path() / "target").string() +
                          "\"\n");
  EXPECT_EXIT(
      {
        ::alarm(60);  // a flush that never ends fails the case instead of holding it
        Logger::Initialize(settings.string(), log_service_type::quarnode);
        TLOG_INFO(common_logger, "first");
        const bool plain = Logger::Flush();
        // Once the feeding thread is back in its wait, only a wake-up lets it
        // see a flush (before that it would see the flush by itself).
        // A wait that a wake-up left over from the flush ends at once is
        // begun again: the same wait for 10 ms is the settled one.
        auto asleep = [] {
          // Has no limit of its own; the alarm set at the start of the child ends it if the
          // feeding thread never settles.
          for (;;) {
            // The number of waits begun so far, or -1 while no feeding thread is waiting.
            const int64_t wait = logger::SinkFeederWaitForTest();
            std::this_thread::sleep_for(std::chrono::milliseconds(wait < 0 ? 1 : 10));
            // The number grows with each new wait, so the same one after 10 ms means the thread
            // has stayed in a single wait.
            if (wait >= 0 && logger::SinkFeederWaitForTest() == wait) return;
          }
        };
        asleep();
        logger::LoseSinkWakeupsForTest(1);
        const bool one_lost = Logger::Flush();
        asleep();
        logger::LoseSinkWakeupsForTest(1 << 30);
        const bool all_lost = Logger::Flush(200);
        logger::LoseSinkWakeupsForTest(0);
        // Statements wait while a flush is under way: this one ends it.
        const bool ended = Logger::Flush();
        TLOG_INFO(common_logger, "second");
        const bool after = Logger::Flush();
        std::fprintf(stderr, "flushed=%d%d%d%d%d\n", plain, one_lost, all_lost, ended, after);
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "log flush did not finish within 200 ms(.|\n)*flushed=11011");
  std::string text;
  for (const char* sub : {"active", "target"}) {
    // A directory that was never created is passed over, since iterating it would throw.
    if (!fs::exists(dir.path() / sub)) continue;
    for (const auto& e : fs::directory_iterator(dir.path() / sub)) {
      text += ReadFile(e.path());
    }
  }
  EXPECT_NE(text.find("first"), std::string::npos) << text;
  // `second` was logged after the flush that gave up, so its presence shows that logging works
  // again once a later flush has completed.
  EXPECT_NE(text.find("second"), std::string::npos) << text;
}

// Deinitialize cannot be undone: SetEnabled(true) turns the switch back on (enabled=1), yet the
// stopped state still drops the fatal record, and only `before` is counted. It needs a child,
// because later tests in this process could no longer log.
TEST(LoggerDeinitTest, StopsEveryStatementForGood) {
  EXPECT_EXIT(
      {
        ScopedCapture capture;
        TLOG_INFO(common_logger, "before");
        Logger::Deinitialize();
        TLOG_FATAL(common_logger, "after");
        TLOG_STREAM(common_logger, fatal) << "after";
        Logger::SetEnabled(true);
        TLOG_FATAL(common_logger, "after");
        std::fprintf(stderr, "records=%zu enabled=%d stopped=%d\n", capture.Records().size(), Logger::Enabled() ? 1 : 0,
                     logger::IsStopped() ? 1 : 0);
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "records=1 enabled=1 stopped=1");
}

}  // namespace
}  // namespace zelbo::tolm
