/*
 * Checks the log front end through QX_LOG: filtering by level and switch against captured lines,
 * and the file name passed to a handler of the test's own.
 */
#include "network/transport/log.h"

#include <gtest/gtest.h>

#include "network/transport/testing/net_log_lines.h"

namespace zelbo::tolm::network::transport {
namespace {

TEST(NetLogTest, LinesBelowTheLevelOrWhileSwitchedOffAreDropped) {
  test::NetLogLines lines;
  SetNetLogLevel(kQxLogWarn);
  QX_LOG(kQxLogInfo, "info %d\n", 1);
  QX_LOG(kQxLogWarn, "warn %d\n", 2);
  QX_LOG(kQxLogFatal, "fatal %s\n", "x");
  SetNetLogEnabled(false);
  QX_LOG(kQxLogFatal, "switched off\n");
  SetNetLogEnabled(true);
  SetNetLogLevel(kQxLogDebug);
  QX_LOG(kQxLogDebug, "debug again\n");
  std::vector<test::NetLogLine> got = lines.Lines();
  // Of five lines, the info one is below the warning level and another is written while logging is
  // off, which leaves three.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].text, "warn 2\n");
  EXPECT_EQ(got[0].level, kQxLogWarn);
  EXPECT_EQ(got[1].text, "fatal x\n");
  EXPECT_EQ(got[2].text, "debug again\n");
}

// The handler is a plain function pointer, so its lambda cannot capture and reports through these.
const char* g_seen_file = nullptr;
const char* g_seen_func = nullptr;

TEST(NetLogTest, HandlerGetsTheFileWithoutDirectories) {
  SetNetLogHandler([](const char* func, const char* file, int, int, const char*, va_list) {
    g_seen_file = file;
    g_seen_func = func;
  });
  QX_LOG(kQxLogInfo, "where\n");
  SetNetLogHandler(nullptr);
  EXPECT_STREQ(g_seen_file, "log_test.cc");
  EXPECT_STREQ(g_seen_func, "TestBody");
}

}  // namespace
}  // namespace zelbo::tolm::network::transport
