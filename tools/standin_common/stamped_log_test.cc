#include "tools/standin_common/stamped_log.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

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

// A full disk must not stop the copy: the program whose output it is would
// die of SIGPIPE on its next line.
TEST_F(StampedLogTest, CopyLinesReadsItsWholeInputWhileTheFileTakesNothing) {
  StampedLogOptions o = Options();
  o.path = "/dev/full";
  StampedLog log(o);
  ASSERT_EQ("", log.Open());
  int fds[2];
  ASSERT_EQ(0, ::pipe(fds));
  std::string input;
  for (int i = 0; i < 500; ++i) input += "chunkstore: journal vdisk-1.journal: No space left on device\n";
  ASSERT_EQ(static_cast<ssize_t>(input.size()), ::write(fds[1], input.data(), input.size()));
  ::close(fds[1]);
  std::vector<std::string> losses;
  EXPECT_EQ("", CopyLines(fds[0], &log, 65536, [&](const std::string& why) { losses.push_back(why); }));
  char c;
  EXPECT_EQ(0, ::read(fds[0], &c, 1));  // nothing left unread
  ::close(fds[0]);
  // Said once for the whole run of failures, not once a line.
  ASSERT_EQ(1u, losses.size());
  EXPECT_EQ("log /dev/full: No space left on device", losses[0]);
}

// The file size limit stands in for a disk that fills and gets room again.
TEST_F(StampedLogTest, LinesLostWhileTheFileWasFullAreCountedWhenItTakesLinesAgain) {
  const StampedLogOptions o = Options();
  const std::string stamp = " @2026-12-30T20:20:06.648\n";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit was{};
    ::getrlimit(RLIMIT_FSIZE, &was);
    rlimit small = was;
    small.rlim_cur = 3 * (4 + stamp.size()) + 10;  // three lines and part of a fourth
    StampedLog log(o);
    int bad = log.Open().empty() ? 0 : 1;
    ::setrlimit(RLIMIT_FSIZE, &small);
    for (int i = 1; i <= 5; ++i) bad |= log.Write("l=" + std::to_string(i) + ".").empty() != (i <= 3);
    ::setrlimit(RLIMIT_FSIZE, &was);
    bad |= log.Write("l=6.").empty() ? 0 : 2;
    ::_exit(bad);
  }
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // No torn line: what did not fit whole is not there.
  EXPECT_EQ("l=1." + stamp + "l=2." + stamp + "l=3." + stamp + "standin_log: 2 lines lost: log " + o.path +
                ": File too large" + stamp + "l=6." + stamp,
            LogText(o.path));
}

}  // namespace
}  // namespace zelbo::tolm::tools::standin_common
