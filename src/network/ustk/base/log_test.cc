/*
 * Checks the log through its public functions: thresholds, message limits, the callback, the flag
 * list and the hex dump. Output is observed either on stderr through a StderrPipe or as lines
 * collected by a LogLines object. The settings are process-wide, so the fixture puts back the ones
 * the tests change.
 */
#include "network/ustk/base/log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "network/ustk/base/testing/log_capture.h"

namespace zelbo::tolm::network::ustk {
namespace {

class UstkLogTest : public ::testing::Test {
 protected:
  // Without this a raised stderr threshold or an enabled flag would carry over into the next test
  // in the same process.
  void TearDown() override {
    ustk_log_set_level(kUstkLogNotice);
    ustk_log_set_print_level(kUstkLogNone);
    ustk_log_clear_flag("all");
  }
};

TEST_F(UstkLogTest, ThresholdsDecideWhatReachesStderr) {
  test::StderrPipe err;
  // Defaults: notices go to syslog only, info nowhere.
  USTK_LOG(kUstkLogNotice, "notice by default\n");
  USTK_LOG(kUstkLogInfo, "info by default\n");
  EXPECT_EQ(err.Take(), "");

  ustk_log_set_print_level(kUstkLogNotice);
  USTK_LOG(kUstkLogNotice, "shown %d\n", 2);
  USTK_LOG(kUstkLogInfo, "hidden %d\n", 3);
  const std::string out = err.Take();
  // The macro passes __FILE_NAME__, which has no directory part, so the file name directly follows
  // the level.
  EXPECT_NE(out.find(" USTK NOTICE]: log_test.cc:"), std::string::npos) << out;
  // __func__ inside a gtest body is TestBody, the method that the macro generates.
  EXPECT_NE(out.find(":TestBody: shown 2\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("hidden"), std::string::npos) << out;
  EXPECT_EQ(out.front(), '[');
}

TEST_F(UstkLogTest, MessageIsTextNeverAFormatAndOddLevelsAreDropped) {
  test::StderrPipe err;
  // Higher than any named level, so that level 5 would pass this threshold; the range check alone
  // has to stop it.
  ustk_log_set_print_level(100);
  // The conversions arrive as an argument. If the finished message were used as a format again, %n
  // and %s would read arguments that do not exist.
  USTK_LOG(kUstkLogError, "%s", "100%n%s%x\n");
  EXPECT_NE(err.Take().find(": 100%n%s%x\n"), std::string::npos);

  for (int level : {-2, 5, 1000}) {
    ustk_log(level, "f.cc", 1, "fn", "odd level %d\n", level);
    EXPECT_EQ(err.Take(), "") << level;
  }
  // Level -1 passes the range check, unlike the odd levels above, yet must print nothing while no
  // callback is installed.
  ustk_log(kUstkLogNone, "f.cc", 1, "fn", "never\n");
  EXPECT_EQ(err.Take(), "");
}

TEST_F(UstkLogTest, LongMessagesAreCutAt1024Bytes) {
  test::StderrPipe err;
  ustk_log_set_print_level(kUstkLogDebug);
  const std::string big(3000, 'x');
  USTK_LOG(kUstkLogDebug, "%s", big.c_str());
  const std::string out = err.Take();
  // 1024 bytes less the terminating null. The message has no newline, so the run of x reaches the
  // end of the output.
  EXPECT_EQ(out.size() - out.find("xxx"), 1023u);
}

TEST_F(UstkLogTest, CallbackTakesEveryLineWhateverTheThresholds) {
  test::LogLines lines;
  // Debug (4) is above both default thresholds (-1 and 2), so its arrival shows that the callback
  // bypasses them.
  USTK_LOG(kUstkLogDebug, "debug %d\n", 4);
  ASSERT_EQ(lines.lines.size(), 1u);
  EXPECT_EQ(lines.lines[0].level, kUstkLogDebug);
  EXPECT_EQ(lines.lines[0].text, "debug 4\n");
}

// Stack threads (the capture dumper, the cores) log while a test's thread
// does: every line of each is kept.
TEST_F(UstkLogTest, CallbackKeepsTheLinesOfThreadsLoggingAtOnce) {
  test::LogLines lines;
  // Four threads at this count make 80000 calls; a line lost to a race would leave one thread's
  // total short.
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) USTK_LOG(kUstkLogDebug, "thread %d line\n", t);
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(lines.Count("thread " + std::to_string(t) + " line"), size_t{kEach}) << t;
}

TEST_F(UstkLogTest, FlagsAreSortedUniqueAndSwitchable) {
  std::vector<std::string> names;
  for (ustk_log_flag* f = ustk_log_get_first_flag(); f != nullptr; f = ustk_log_get_next_flag(f)) {
    names.push_back(f->name);
  }
  // Alphabetical, unlike the registration order, which starts api, state, epoll. "rpc" comes
  // before "rpc_client" because a prefix sorts first.
  const std::vector<std::string> expected = {"api",        "epoll", "flow",      "fstat",  "json_util",
                                             "log",        "lport", "neighbour", "round",  "rpc",
                                             "rpc_client", "state", "tcpin",     "tcpout", "zcbuf"};
  EXPECT_EQ(names, expected);

  {
    test::LogLines lines;
    // Static because the list stores addresses: were the flag accepted by mistake, it would still
    // exist after this block.
    static ustk_log_flag duplicate;
    // Differs from the registered "epoll" only in case, which is enough to be refused.
    ustk_log_register_flag("Epoll", &duplicate);
    ustk_log_register_flag(nullptr, &duplicate);
    ASSERT_EQ(lines.lines.size(), 2u);
    EXPECT_EQ(lines.lines[0].level, kUstkLogError);
    EXPECT_EQ(lines.lines[0].text, "duplicate ustk_log_flag 'Epoll'\n");
    EXPECT_EQ(lines.lines[1].text, "missing ustk_log_flag parameters\n");
  }
  size_t count = 0;
  for (ustk_log_flag* f = ustk_log_get_first_flag(); f != nullptr; f = f->next) ++count;
  // Still the stack's own 15: neither refused call linked anything.
  EXPECT_EQ(count, 15u);

  EXPECT_EQ(ustk_log_set_flag("TCPIN"), 0);
  EXPECT_TRUE(USTK_LOG_TCPIN.enabled);
  EXPECT_EQ(ustk_log_get_flag("tcpin"), 1);
  EXPECT_EQ(ustk_log_get_flag("state"), 0);
  EXPECT_EQ(ustk_log_set_flag("no_such_flag"), -1);
  EXPECT_EQ(ustk_log_get_flag("no_such_flag"), 0);
  EXPECT_EQ(ustk_log_set_flag("ALL"), 0);
  for (ustk_log_flag* f = ustk_log_get_first_flag(); f != nullptr; f = f->next) EXPECT_TRUE(f->enabled) << f->name;
  EXPECT_EQ(ustk_log_clear_flag("all"), 0);
  for (ustk_log_flag* f = ustk_log_get_first_flag(); f != nullptr; f = f->next) EXPECT_FALSE(f->enabled) << f->name;
}

// Captures a dump as a string. The stream must be closed before buf and size are read, as
// open_memstream only guarantees them after a flush or close; the buffer then belongs to the
// caller and is freed here.
std::string Dump(const char* title, const void* data, uint32_t length) {
  char* buf = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&buf, &size);
  ustk_log_dump(out, title, data, length);
  fclose(out);
  std::string text(buf, size);
  free(buf);
  return text;
}

TEST_F(UstkLogTest, DumpPrintsSixteenBytesALineAndPadsTheLast) {
  unsigned char data[20];
  // Consecutive letters from 'A', with two unprintable bytes put in, one in each row, that must
  // show as dots.
  for (int i = 0; i < 20; ++i) data[i] = static_cast<unsigned char>(0x41 + i);
  data[3] = 0x00;
  data[17] = 0xff;
  // The short line keeps the columns of a full one; its characters start one further right.
  const std::string padded(12 + 1 + 8 * 3 + 2, ' ');
  // The second row holds 4 bytes. Its padding is 12 spaces for the other four of the first half, 1
  // for the gap, 24 for the second half and 2 before the characters.
  EXPECT_EQ(Dump("pkt", data, 20),
            "pkt\n"
            "00000000  41 42 43 00 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  ABC.EFGHIJKLMNOP\n"
            "00000010  51 ff 53 54 " +
                padded + "Q.ST\n");
  EXPECT_EQ(Dump("empty", data, 0), "empty\n  \n");
}

}  // namespace
}  // namespace zelbo::tolm::network::ustk
