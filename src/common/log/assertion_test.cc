/*
 * Tests what failing assertions and checks print, log and raise. Death tests run the failing
 * statement in a child process, match its output and signal, and then read the log file that the
 * child left behind. The remaining tests stay in one process: a SIGABRT handler that returns lets
 * execution go on after the failure, so message texts, the number of signals and the evaluation of
 * operands can be checked directly.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "common/testing/files.h"
#include "common/testing/log_capture.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::ScopedCapture;

// Puts a backslash before characters special in a regex, so expected text matches literally:
// "f(int)" becomes "f\(int\)".
std::string EscapeRegex(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (std::strchr(".[]{}()\\*+?^$|", c) != nullptr) {
      out += '\\';
    }
    out += c;
  }
  return out;
}

class AssertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so it needs this writable string.
    std::string tmpl = ::testing::TempDir() + "tolm_assert_XXXXXX";
    dir_ = ::mkdtemp(tmpl.data());
    records_ = dir_ / "records";
  }
  void TearDown() override {
    // With an error code, a failed cleanup does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
  fs::path records_;
};

// The failing statements live in plain functions so that their lines and
// signatures are known here.
// The compilers name the unnamed namespace differently in signatures.
#if defined(__clang__)
#define QN_UNNAMED_NS "(anonymous namespace)"
#else
#define QN_UNNAMED_NS "{anonymous}"
#endif
// Holds the number of the next line, so the function must stay directly below it and on one line.
constexpr int kAssertLine = __LINE__ + 1;
// Kept out of line so that the function has its own frame and its name shows up in the stack.
[[gnu::noinline]] void FailAssert(int x) { TOLM_ASSERT(x == 1); }
constexpr const char* kAssertPretty = "void zelbo::tolm::" QN_UNNAMED_NS "::FailAssert(int)";

constexpr int kCheckLine = __LINE__ + 1;
// The parameter's name is part of the expected message, `_limit > 0', so renaming it changes the
// text.
[[gnu::noinline]] void FailCheck(int _limit) { TOLM_CHECK_GT(_limit, 0); }
constexpr const char* kCheckPretty = "void zelbo::tolm::" QN_UNNAMED_NS "::FailCheck(int)";
#undef QN_UNNAMED_NS

// stdout is joined to stderr so that the death test sees the printed line.
void JoinStdoutToStderr() { ::dup2(2, 1); }

TEST_F(AssertTest, AbortModePrintsTheLineAndStackLogsAndRaisesSigabrt) {
  const std::string line =
      fmt::format("tolm abort `x == 1' failed at assertion_test.cc:{}: {}.\n", kAssertLine, kAssertPretty);
  // The statement runs in a child process, so its records reach this process only through the
  // file.
  EXPECT_EXIT(
      {
        JoinStdoutToStderr();
        ScopedCapture capture(records_.string());
        FailAssert(2);
      },
      ::testing::KilledBySignal(SIGABRT),
      EscapeRegex(line) + ".*FailAssert.* at [^ ]*assertion_test\\.cc:" + std::to_string(kAssertLine));
  // The child has died by its signal by now, so finding the record also shows that it was flushed
  // before the raise.
  const std::string record = ReadFile(records_);
  EXPECT_TRUE(
      std::regex_search(record, std::regex("^\\[[0-9]+\\] \\[assertion_test\\.cc:" + std::to_string(kAssertLine) +
                                           "\\] \\[FailAssert\\(\\)\\] tolm abort `x == 1':\n 0# ")))
      << record;
  EXPECT_NE(record.find("FailAssert"), std::string::npos);
}

TEST_F(AssertTest, FatalModeEndsWithSigkill) {
  const std::string line =
      fmt::format("tolm fatal `x == 1' failed at assertion_test.cc:{}: {}.\n", kAssertLine, kAssertPretty);
  // The flag is changed in the child only; the parent and later tests keep their setting.
  EXPECT_EXIT(
      {
        JoinStdoutToStderr();
        ScopedCapture capture(records_.string());
        common::assertion::SetRaiseAbort(false);
        FailAssert(3);
      },
      ::testing::KilledBySignal(SIGKILL), EscapeRegex(line) + ".*FailAssert");
  EXPECT_NE(ReadFile(records_).find("tolm fatal `x == 1':\n"), std::string::npos);
}

TEST_F(AssertTest, FailedCheckPrintsBothValues) {
  const std::string head =
      fmt::format("tolm check failed at assertion_test.cc:{} {}: `_limit > 0' (-5 vs 0)\n", kCheckLine, kCheckPretty);
  // No joining of stdout is needed here, because a failed check prints to stderr.
  EXPECT_EXIT(
      {
        ScopedCapture capture(records_.string());
        FailCheck(-5);
      },
      ::testing::KilledBySignal(SIGABRT), EscapeRegex(head) + ".*FailCheck.* at [^ ]*assertion_test\\.cc:");
  const std::string record = ReadFile(records_);
  EXPECT_NE(record.find(fmt::format("[assertion_test.cc:{}] [FailCheck()] tolm check failed: `_limit > 0' (-5 vs 0)\n",
                                    kCheckLine)),
            std::string::npos)
      << record;
  // Zero is the boundary: 0 > 0 fails too. This also covers the SIGKILL choice for checks.
  EXPECT_EXIT(
      {
        ScopedCapture capture;
        common::assertion::SetRaiseAbort(false);
        FailCheck(0);
      },
      ::testing::KilledBySignal(SIGKILL), "\\(0 vs 0\\)");
}

TEST_F(AssertTest, AfterDeinitializeTheTextsStayButNoRecord) {
  const std::string line = fmt::format("tolm fatal `x == 1' failed at assertion_test.cc:{}", kAssertLine);
  // The logger is shut down before the failure, so the record is skipped while the printed line
  // and stack still appear.
  EXPECT_EXIT(
      {
        JoinStdoutToStderr();
        ScopedCapture capture(records_.string());
        common::assertion::SetRaiseAbort(false);
        Logger::Deinitialize();
        FailAssert(2);
      },
      ::testing::KilledBySignal(SIGKILL), EscapeRegex(line) + ".*FailAssert.* at ");
  EXPECT_FALSE(fs::exists(records_));
}

// With a SIGABRT handler that returns, a failed check returns too; that lets
// the message texts be checked without a child process.
volatile sig_atomic_t g_aborts = 0;
// Returning from the handler makes raise() return, which lets the failed statement return too. The
// counter's type is one that a signal handler may write.
void CountAbort(int) { g_aborts = g_aborts + 1; }

class AssertCheckTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::signal(SIGABRT, CountAbort);
    g_aborts = 0;
    // The failure texts and stacks are checked by the death tests above.
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
  }
  void TearDown() override {
    // Without this, children of later death tests would inherit the counting handler and survive
    // SIGABRT.
    std::signal(SIGABRT, old_);
    ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();
  }

  // The message of the only fatal record since the start.
  std::string OnlyMessage() {
    auto records = capture_.Records();
    if (records.size() != 1) {
      // A wrong count is returned as text, so the caller's comparison fails and shows the number.
      return "records: " + std::to_string(records.size());
    }
    const std::string& m = records[0].message;
    // Skips the four characters "()] " that end the function field; the message then runs to the
    // first newline, where the stack begins.
    size_t start = m.find("()] ") + 4;
    return m.substr(start, m.find('\n') - start);
  }

  void (*old_)(int) = SIG_DFL;
  ScopedCapture capture_;
};

// A scoped enum has no stream output of its own; the expected text shows its underlying number, 3.
enum class Color { kRed = 3 };
// Has no stream operator, and its equality is false even for the same object, so an equality check
// on it fails.
struct NoStream {
  bool operator==(const NoStream&) const { return false; }
};

TEST_F(AssertCheckTextTest, ValuesAreStreamedAndOperandsEvaluatedOnce) {
  int n = 0;
  TOLM_CHECK_EQ(++n, 5);
  // The operand is needed both for the comparison and for the text; evaluating it for each would
  // leave 2.
  EXPECT_EQ(n, 1);
  EXPECT_EQ(OnlyMessage(), "tolm check failed: `++n == 5' (1 vs 5)");
  EXPECT_EQ(g_aborts, 1);
}

TEST_F(AssertCheckTextTest, BoolsEnumsStringsAndUnprintables) {
  // Each case holds one failing check and the exact message it must log.
  struct Case {
    std::function<void()> check;
    const char* want;
  } cases[] = {
      {[] {
         bool flag = true;
         TOLM_CHECK_EQ(flag, false);
       },
       "tolm check failed: `flag == false' (1 vs 0)"},
      {[] {
         std::string s = "ab";
         TOLM_CHECK_NE(s, "ab");
       },
       "tolm check failed: `s != \"ab\"' (ab vs ab)"},
      {[] {
         Color c = Color::kRed;
         TOLM_CHECK_NE(c, Color::kRed);
       },
       "tolm check failed: `c != Color::kRed' (3 vs 3)"},
      {[] {
         NoStream a, b;
         TOLM_CHECK_EQ(a, b);
       },
       "tolm check failed: `a == b' (<unprintable> vs <unprintable>)"},
      {[] {
         // 2 to the power 40 does not fit in 32 bits, so the text would show a narrowed value.
         long big = 1L << 40;
         TOLM_CHECK_LT(big, 5);
       },
       "tolm check failed: `big < 5' (1099511627776 vs 5)"},
      {[] { TOLM_CHECK_LE(2, 1); }, "tolm check failed: `2 <= 1' (2 vs 1)"},
      {[] { TOLM_CHECK_GE(-1, 0); }, "tolm check failed: `-1 >= 0' (-1 vs 0)"},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so the count below covers that case alone.
    ScopedCapture capture;
    c.check();
    auto records = capture.Records();
    ASSERT_EQ(records.size(), 1u) << c.want;
    const std::string& m = records[0].message;
    EXPECT_EQ(records[0].severity, 5);
    // The same cut as in OnlyMessage, written as a length: newline position minus the position of
    // "()] " minus 4.
    EXPECT_EQ(m.substr(m.find("()] ") + 4, m.find('\n') - m.find("()] ") - 4), c.want);
  }
  // One signal for each of the seven cases.
  EXPECT_EQ(g_aborts, 7);
}

TEST_F(AssertCheckTextTest, PassingChecksAndAssertionsDoNothing) {
  int n = 0;
  TOLM_CHECK_EQ(++n, 1);
  TOLM_CHECK_NE(n, 0);
  TOLM_CHECK_LT(n, 2);
  TOLM_CHECK_LE(n, 1);
  TOLM_CHECK_GT(n, 0);
  TOLM_CHECK_GE(n, 1);
  TOLM_ASSERT(n == 1);
  int v = (TOLM_ASSERT(n > 0), 7);  // usable as an expression
  EXPECT_EQ(v, 7);
  // The passing check evaluated ++n once as well.
  EXPECT_EQ(n, 1);
  EXPECT_EQ(g_aborts, 0);
  EXPECT_TRUE(capture_.Records().empty());
}

TEST_F(AssertCheckTextTest, AssertionContinuesWhenTheHandlerReturns) {
  bool reached = false;
  // Fails because the value is still false. The handler returns, so control goes on to the next
  // statement.
  TOLM_ASSERT(reached);
  reached = true;
  EXPECT_TRUE(reached);
  EXPECT_EQ(g_aborts, 1);
  // The colon belongs to the assertion's record, which puts it before the stack; a check's message
  // ends without one.
  EXPECT_EQ(OnlyMessage(), "tolm abort `reached':");
}

}  // namespace
}  // namespace zelbo::tolm
