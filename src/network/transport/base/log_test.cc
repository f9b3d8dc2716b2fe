/*
 * Checks the log front end through QX_LOG: the start-up state, filtering by level and switch, what
 * a handler receives, and the exact layout of the standard output line. Level, switch and handler
 * are process-wide, so the fixture puts the defaults back after each case.
 */
#include "network/transport/base/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "network/transport/testing/net_log_lines.h"

namespace zelbo::tolm::network::transport {
namespace {

// Every case leaves the process's log state as it found it.
class QxLog : public testing::Test {
 protected:
  // Also runs when an ASSERT has ended the case early, so the next case still starts from the
  // defaults.
  void TearDown() override {
    SetNetLogLevels(kQxLogInfo);
    EnableNetLog(1);
    SetNetLogHandler(&NetLogHandlerStdOut);
  }
};

TEST_F(QxLog, StartsAtInfoAndOn) {
  EXPECT_EQ(GetNetLogLevels(), kQxLogInfo);
  test::NetLogLines lines;
  QX_LOG(kQxLogDebug, "not yet\n");
  QX_LOG(kQxLogInfo, "info line\n");
  ASSERT_EQ(lines.Lines().size(), 1u);
  EXPECT_EQ(lines.Lines()[0].text, "info line\n");
}

TEST_F(QxLog, LinesBelowTheLevelOrWhileSwitchedOffAreDropped) {
  struct Case {
    int level;
    uint8_t enabled;
    int line_level;
    bool kept;
  };
  // Lines below, at and above the level are covered. With the switch at 0 even a fatal line is
  // dropped, and the value 2 shows that logging is on for more than just 1.
  const Case cases[] = {
      {kQxLogWarn, 1, kQxLogInfo, false},  {kQxLogWarn, 1, kQxLogWarn, true},    {kQxLogWarn, 1, kQxLogFatal, true},
      {kQxLogWarn, 0, kQxLogFatal, false}, {kQxLogTrace, 1, kQxLogTrace, true},  {kQxLogTrace, 0, kQxLogTrace, false},
      {kQxLogDebug, 2, kQxLogDebug, true}, {kQxLogFatal, 1, kQxLogError, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << c.level << " enabled " << int{c.enabled} << " line "
                                    << c.line_level);
    test::NetLogLines lines;
    SetNetLogLevels(c.level);
    EnableNetLog(c.enabled);
    QX_LOG(c.line_level, "line %d\n", c.line_level);
    EnableNetLog(1);
    std::vector<test::NetLogLine> got = lines.Lines();
    // Has to be an ASSERT: with no line captured, got[0] below would read past the end.
    ASSERT_EQ(got.size(), c.kept ? 1u : 0u);
    if (c.kept) {
      EXPECT_EQ(got[0].text, "line " + std::to_string(c.line_level) + "\n");
      EXPECT_EQ(got[0].level, c.line_level);
    }
  }
}

// These keep bare pointers after the handler has returned. That works because they point into the
// strings of __FILE__ and __func__, which live as long as the program.
const char* g_seen_file = nullptr;
const char* g_seen_func = nullptr;
int g_first_calls = 0;

int FirstHandler(const char*, const char*, int, int, const char*, va_list) { return ++g_first_calls; }

TEST_F(QxLog, HandlerGetsTheFileWithoutDirectoriesAndTheFunction) {
  // Only a lambda without captures converts to the plain function pointer, so the results go out
  // through globals.
  SetNetLogHandler([](const char* func, const char* file, int, int, const char*, va_list) {
    g_seen_file = file;
    g_seen_func = func;
    return 0;
  });
  QX_LOG(kQxLogInfo, "where\n");
  EXPECT_STREQ(g_seen_file, "log_test.cc");
  EXPECT_STREQ(g_seen_func, "TestBody");
}

TEST_F(QxLog, NullHandlerKeepsTheInstalledOne) {
  // The counter outlives the case, so a repeated run in the same process must start again from
  // zero.
  g_first_calls = 0;
  SetNetLogHandler(&FirstHandler);
  SetNetLogHandler(nullptr);
  QX_LOG(kQxLogError, "still mine\n");
  EXPECT_EQ(g_first_calls, 1);
}

TEST_F(QxLog, StdOutLineCarriesTimeThreadLevelPlaceAndFunction) {
  struct Case {
    int level;
    const char* name;
  };
  // Level 9 is above fatal: it passes the filter but has no name, so empty brackets are expected.
  const Case cases[] = {{kQxLogTrace, "trace"},
                        {kQxLogDebug, "debug"},
                        {kQxLogInfo, "info"},
                        {kQxLogWarn, "warning"},
                        {kQxLogError, "error"},
                        {kQxLogFatal, "fatal"},
                        {9, ""}};
  // At the default info level the trace and debug lines would be dropped and nothing captured.
  SetNetLogLevels(kQxLogTrace);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    testing::internal::CaptureStdout();
    QX_LOG(c.level, "value %d of %s\n", 7, "x");
    std::string out = testing::internal::GetCapturedStdout();
    // The thread field is padded to exactly 16 hex digits. The line number is matched loosely, so
    // edits above do not break the case.
    std::regex line(std::string(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[0x[0-9a-f]{16}\] \[)") + c.name +
                    R"(\] \[log_test\.cc:\d+\] \[TestBody\(\)\] value 7 of x\n)");
    EXPECT_TRUE(std::regex_match(out, line)) << out;
  }
}

}  // namespace
}  // namespace zelbo::tolm::network::transport
