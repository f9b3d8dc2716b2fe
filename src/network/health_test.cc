/*
 * Checks the health callback by letting it kill a child process, and the log hook by capturing the
 * records it writes. The death cases can judge only the child's signal and its stderr, since
 * nothing the child changes in memory reaches the parent. The log case calls the hook through a
 * variadic helper with a fixed source position, and the last case reads the buffer statistics
 * while no transport is installed.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "common/testing/log_capture.h"
#include "network/network.h"
#include "network/protocol/env.h"
#include "network/testing/fake_network_start.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::network {
namespace {

using test::NetStartFixture;

class NetTransportHooks : public NetStartFixture {};

// The death cases re-run the program: its long-lived test workers and the
// logger's threads are not in a forked child.
TEST_F(NetTransportHooks, HealthEventZeroEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With a handler: it runs with 0 before the process is killed.
  EXPECT_EXIT(
      {
        RegisterExceptionHandler([](int e) { std::fprintf(stderr, "first handler %d\n", e); });
        RegisterExceptionHandler([](int e) { std::fprintf(stderr, "second handler %d\n", e); });
        TransportHealthCallback(0, nullptr);
      },
      testing::KilledBySignal(SIGKILL), "^second handler 0\n");
  // Without one, too.
  EXPECT_EXIT(
      {
        ::dup2(2, 1);
        TransportHealthCallback(0, nullptr);
      },
      testing::KilledBySignal(SIGKILL), "transport fatal!");
}

TEST_F(NetTransportHooks, TransportReportsThroughTheCallbackItWasGiven) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::FakeTransport* fake = Start();
  int calls = 0;
  RegisterExceptionHandler([&](int) { ++calls; });
  ASSERT_TRUE(fake->TriggerHealth(1));
  ASSERT_TRUE(fake->TriggerHealth(7));
  EXPECT_EQ(calls, 0) << "events other than 0 are ignored";
  // The empty pattern matches whatever is on stderr, so only the signal decides.
  EXPECT_EXIT(fake->TriggerHealth(0), testing::KilledBySignal(SIGKILL), "");
  // The handler refers to the local counter, so it is dropped before that counter goes out of
  // scope.
  RegisterExceptionHandler(nullptr);
}

// Builds the va_list that the hook expects. The function name, file and line are fixed so that the
// records can be searched for them.
int CallLogHook(int level, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const int rc = NetLogHandler("qx_poll", "transport/poller.c", 42, level, fmt, args);
  va_end(args);
  return rc;
}

TEST(NetLogHook, RecordsAtTheTransportsLevelAndPosition) {
  const int saved = Logger::GetCoreSeverityLvl();
  Logger::SetCoreSeverityLvl(logger::level::info);
  tolm::test::ScopedCapture capture;
  // Below the info level: the hook returns 0 and writes nothing, which is why only two records are
  // expected later.
  EXPECT_EQ(CallLogHook(logger::level::debug, "below %d", 1), 0);
  EXPECT_EQ(CallLogHook(logger::level::warning, "poller %s stalled %d ms", "rx", 12), 0);
  // A wide text that cannot be converted fails the formatting.
  const wchar_t bad[] = {static_cast<wchar_t>(0xD800), 0};
  EXPECT_EQ(CallLogHook(logger::level::error, "bad %ls", bad), 1);
  // The level is process-wide, so it is put back before the assertion below, which may leave the
  // test early.
  Logger::SetCoreSeverityLvl(saved);

  const auto records = capture.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].severity, logger::level::warning);
  EXPECT_EQ(records[0].channel, "network");
  EXPECT_NE(records[0].message.find("poller rx stalled 12 ms"), std::string::npos) << records[0].message;
  EXPECT_NE(records[0].message.find("poller.c:42"), std::string::npos) << records[0].message;
  EXPECT_NE(records[0].message.find("qx_poll"), std::string::npos) << records[0].message;
  EXPECT_EQ(records[1].severity, logger::level::error);
}

TEST(NetBufferEnvironment, DumpWithoutTransport) {
  ASSERT_EQ(TransportInterface::Get(), nullptr);
  const std::string text = protocol::DumpBufStats();
  // A reverse search from position 0 can match only at the start of the text, which makes this a
  // prefix check.
  EXPECT_EQ(text.rfind("allocate buf failed. IOSlice.memory=", 0), 0u) << text;
  EXPECT_NE(text.find(". qx_buf_stats: cur_used=0, max_used=0. worker_stats: ."), std::string::npos) << text;
}

}  // namespace
}  // namespace zelbo::tolm::network
