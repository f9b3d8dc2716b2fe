#include "tools/standin_common/stamped_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/testing/temp_dir.h"

namespace zelbo::tolm::tools::standin_common {
namespace {

std::string LogText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class StampedLogTest : public ::testing::Test {
 protected:
  StampedLogOptions Options() {
    StampedLogOptions o;
    o.path = dir_ + "/standin.log";
    // 2026-12-30 20:20:06.648 local time, whatever the zone.
    std::tm tm{};
    tm.tm_year = 126;
    tm.tm_mon = 11;
    tm.tm_mday = 30;
    tm.tm_hour = 20;
    tm.tm_min = 20;
    tm.tm_sec = 6;
    tm.tm_isdst = -1;
    const auto t = std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(648);
    o.clock = [t] { return t; };
    return o;
  }
  void TearDown() override { test::RemoveTempDir(dir_); }
  const std::string dir_ = test::MakeTempDir("stamped_log");
};

TEST_F(StampedLogTest, LinesKeepTheirStartGetTheirTimeAndARestartAppends) {
  const StampedLogOptions o = Options();
  for (const char* line : {"standin: listen 127.0.0.1:9001", "standin: stop"}) {
    StampedLog log(o);
    ASSERT_EQ("", log.Open());
    ASSERT_EQ("", log.Write(line));
  }
  EXPECT_EQ(
      "standin: listen 127.0.0.1:9001 @2026-12-30T20:20:06.648\n"
      "standin: stop @2026-12-30T20:20:06.648\n",
      LogText(o.path));
}

TEST_F(StampedLogTest, RotationKeepsTheNewestFilesWhole) {
  StampedLogOptions o = Options();
  const std::string stamp = " @2026-12-30T20:20:06.648\n";
  o.max_bytes = static_cast<int64_t>(2 * (4 + stamp.size()));  // two lines a file
  o.keep = 2;
  StampedLog log(o);
  ASSERT_EQ("", log.Open());
  for (int i = 1; i <= 7; ++i) ASSERT_EQ("", log.Write("l=" + std::to_string(i) + "."));
  EXPECT_EQ("l=7." + stamp, LogText(o.path));
  EXPECT_EQ("l=5." + stamp + "l=6." + stamp, LogText(o.path + ".1"));
  EXPECT_EQ("l=3." + stamp + "l=4." + stamp, LogText(o.path + ".2"));
  EXPECT_FALSE(std::filesystem::exists(o.path + ".3"));
}

TEST_F(StampedLogTest, CopyLinesWritesEveryLineOfItsInput) {
  struct Case {
    std::string input;
    std::string lines;  // what the file holds, stamps left out
  };
  const Case cases[] = {
      {"a\nb\n", "a|b|"},
      {"a\n\nb", "a||b|"},  // an empty line, and a last one without its newline
      {"0123456789ab\n", "01234|56789|ab|"},
      {"", ""},
  };
  const std::string stamp = " @2026-12-30T20:20:06.648\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    StampedLogOptions o = Options();
    std::filesystem::remove(o.path);
    StampedLog log(o);
    ASSERT_EQ("", log.Open());
    int fds[2];
    ASSERT_EQ(0, ::pipe(fds));
    ASSERT_EQ(static_cast<ssize_t>(c.input.size()), ::write(fds[1], c.input.data(), c.input.size()));
    ::close(fds[1]);
    EXPECT_EQ("", CopyLines(fds[0], &log, 5));
    ::close(fds[0]);
    std::string got = LogText(o.path);
    for (size_t at; (at = got.find(stamp)) != std::string::npos;) got.replace(at, stamp.size(), "|");
    EXPECT_EQ(c.lines, got);
  }
}

}  // namespace
}  // namespace zelbo::tolm::tools::standin_common
