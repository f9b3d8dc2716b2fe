/*
 * Checks the path of a log line from gRPC or the RPC layer through the installed sink into the
 * program's log. Some cases call TolmLogSink directly and read the resulting records from a
 * ScopedCapture; others install a sink and log through gRPC, to see what reaches the sink and what
 * falls through to the default output. Level, enabled switch and installed sink are process-wide,
 * so each case that runs in this process starts with a LogStateGuard.
 */
#include "common/rpc/brpcutil/tolm_log_sink.h"

#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "common/rpc/log_sink.h"
#include "common/rpc/server.h"
#include "common/testing/log_capture.h"

namespace zelbo::tolm::common::brpcutil {
namespace {

using brpcutil::TolmLogSink;
using Sink = TolmLogSink<network_logger>;
using Capture = ::zelbo::tolm::test::ScopedCapture;

// Restores the minimum level, the enabled switch and the installed sink.
class LogStateGuard {
 public:
  LogStateGuard() : level_(Logger::GetCoreSeverityLvl()), sink_(rpc::logging::GetLogSink()) {}
  // The enabled switch is not saved: it is set to true whatever it was before. The sink is put
  // back by pointer, so an installed sink must outlive the guard.
  ~LogStateGuard() {
    Logger::SetCoreSeverityLvl(level_);
    Logger::SetEnabled(true);
    rpc::logging::SetLogSink(sink_);
  }

 private:
  int level_;
  rpc::logging::LogSink* sink_;
};

// The expected start of a record's text, such as "[4711] [socket.cpp:12] [BrpcLog()] " on thread
// 4711. It uses the calling thread's id, so it fits only lines logged on the test's own thread.
std::string Prefix(const std::string& file_line) {
  return "[" + std::to_string(logger::GetSysTid()) + "] [" + file_line + "] [BrpcLog()] ";
}

TEST(RpcLogSink, RecordLayoutAndSeverityMapping) {
  LogStateGuard guard;
  Logger::SetCoreSeverityLvl(0);
  struct Case {
    int severity;
    const char* file;
    int line;
    int level;
    const char* file_line;
  };
  const Case cases[] = {
      {2, "a/b/socket.cpp", 12, 3, "socket.cpp:12"},  // warning
      {-1, "x.cc", 1, 1, "x.cc:1"},                   // verbose -> debug
      {0, "/src/y.cpp", 2, 2, "y.cpp:2"},             // info
      {1, "y.cpp", 3, 2, "y.cpp:3"},                  // notice -> info
      {3, "dir/z.cc", 4, 4, "z.cc:4"},                // error
      {4, "dir/z.cc", 5, 5, "z.cc:5"},                // fatal
      {7, "dir/z.cc", 6, 0, "z.cc:6"},                // unknown -> trace
      {-2, "dir/", 7, 0, ":7"},                       // unknown, empty base name
  };
  for (const Case& c : cases) {
    // A new capture for each row, so the count below is that row's alone.
    Capture capture;
    EXPECT_TRUE(Sink::GetInstance()->OnLogMessage(c.severity, c.file, c.line, "content 1"));
    auto records = capture.Records();
    // Stops the test here when the count is wrong, since records[0] is read next.
    ASSERT_EQ(records.size(), 1u) << c.severity;
    EXPECT_EQ(records[0].severity, c.level) << c.severity;
    EXPECT_EQ(records[0].channel, "network");
    EXPECT_EQ(records[0].message, Prefix(c.file_line) + "content 1");
  }
}

TEST(RpcLogSink, DropsLinesTheLogWouldNotWrite) {
  LogStateGuard guard;
  // Level 3 is warning: severities 0 and 1 map to level 2 and the unknown 7 to level 0, all below
  // it, while severity 2 maps to 3 and passes.
  Logger::SetCoreSeverityLvl(3);
  {
    Capture capture;
    Sink::GetInstance()->BrpcLog(0, "a.cc", 1, "info below warning");
    Sink::GetInstance()->BrpcLog(7, "a.cc", 2, "trace below warning");
    // Handled all the same: the default output must not write it either.
    EXPECT_TRUE(Sink::GetInstance()->OnLogMessage(1, "a.cc", 3, "notice below warning"));
    Sink::GetInstance()->BrpcLog(2, "a.cc", 4, "warning");
    auto records = capture.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].severity, 3);
  }
  // The switch overrides the level: severity 4 maps to level 5, above the minimum of 3, and is
  // dropped all the same.
  Logger::SetEnabled(false);
  Capture capture;
  Sink::GetInstance()->BrpcLog(4, "a.cc", 5, "fatal while disabled");
  EXPECT_TRUE(capture.Records().empty());
}

TEST(RpcLogSink, NeverRateLimited) {
  LogStateGuard guard;
  Logger::SetCoreSeverityLvl(0);
  Capture capture;
  // One file and line throughout, because the limiter is given the call site; with a window of 0
  // all 50 lines come out, and the last carries no count text.
  for (int i = 0; i < 50; ++i) Sink::GetInstance()->BrpcLog(2, "same.cc", 9, "again");
  auto records = capture.Records();
  ASSERT_EQ(records.size(), 50u);
  EXPECT_EQ(records.back().message, Prefix("same.cc:9") + "again");
}

// A sink that keeps what it is handed.
class RecordingSink : public rpc::logging::LogSink {
 public:
  struct Line {
    int severity;
    std::string file;
    int line;
    std::string content;
  };
  // The value is what OnLogMessage returns: true claims the line, false leaves it to the layer's
  // default output.
  explicit RecordingSink(bool handled) : handled_(handled) {}
  bool OnLogMessage(int severity, const char* file, int line, std::string_view content) override {
    // gRPC may log from threads of its own while the test reads, so the lines are guarded.
    std::lock_guard<std::mutex> l(mu_);
    lines_.push_back({severity, file, line, std::string(content)});
    return handled_;
  }
  std::vector<Line> Lines() {
    std::lock_guard<std::mutex> l(mu_);
    // Returns a copy, made before the lock is released; the caller can walk it while more lines
    // arrive.
    return lines_;
  }
  // The sinks live for the process: each run of a case starts empty.
  void Clear() {
    std::lock_guard<std::mutex> l(mu_);
    lines_.clear();
  }

 private:
  bool handled_;
  std::mutex mu_;
  std::vector<Line> lines_;
};

// Lets gRPC's debug and info lines through its own filter for a test.
class GrpcVerbose {
 public:
  // Initialises gRPC and holds it until the destructor's matching shutdown. The destructor sets
  // the verbosity to ERROR and does not bring back an earlier value.
  GrpcVerbose() {
    grpc_init();
    gpr_set_log_verbosity(GPR_LOG_SEVERITY_DEBUG);
  }
  ~GrpcVerbose() {
    gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
    grpc_shutdown();
  }
};

TEST(RpcLogSink, GrpcAndLayerLinesReachTheInstalledSink) {
  LogStateGuard guard;
  Logger::SetCoreSeverityLvl(0);
  rpc::GlobalInitializeOrDie();
  GrpcVerbose verbose;
  // Leaked like the real sink: a late gRPC line may still reach it.
  static RecordingSink* sink = new RecordingSink(true);
  sink->Clear();
  rpc::logging::SetLogSink(sink);
  Capture capture;

  // Passed to gRPC explicitly, so all three lines below report this same number.
  const int line = __LINE__ + 1;
  gpr_log(__FILE__, line, GPR_LOG_SEVERITY_ERROR, "boom %d", 7);
  gpr_log(__FILE__, line, GPR_LOG_SEVERITY_INFO, "info");
  gpr_log(__FILE__, line, GPR_LOG_SEVERITY_DEBUG, "debug");
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 3u);
  // gRPC's ERROR, INFO and DEBUG arrive as the layer's severities 3, 0 and -1, and "boom %d"
  // arrives already formatted.
  EXPECT_EQ(lines[0].severity, 3);
  EXPECT_EQ(lines[0].file, __FILE__);
  EXPECT_EQ(lines[0].line, line);
  EXPECT_EQ(lines[0].content, "boom 7");
  EXPECT_EQ(lines[1].severity, 0);
  EXPECT_EQ(lines[2].severity, -1);

  // The layer's own diagnostics take the same way.
  rpc::Server server;
  // The address is expected not to belong to the test machine, so listening fails and the layer
  // logs an error.
  EXPECT_NE(server.Start("10.255.255.1:0", nullptr), 0);
  bool seen = false;
  // The lines are searched rather than indexed: the three from above are still in the sink, and
  // gRPC may add its own about the failed bind.
  for (const auto& l : sink->Lines()) {
    if (l.content.find("rpc server cannot listen on 10.255.255.1:0") != std::string::npos) {
      seen = true;
      EXPECT_EQ(l.severity, 3);
      EXPECT_NE(l.file.find("server.cc"), std::string::npos);
    }
  }
  EXPECT_TRUE(seen);
  // A handled line is written nowhere else.
  EXPECT_TRUE(capture.Records().empty());
}

TEST(RpcLogSink, DeclinedLinesGoToTheDefaultOutput) {
  LogStateGuard guard;
  Logger::SetCoreSeverityLvl(0);
  rpc::GlobalInitializeOrDie();
  GrpcVerbose verbose;
  // A static of its own, separate from the handling sink of the case above, because its answer is
  // fixed at construction.
  static RecordingSink* sink = new RecordingSink(false);
  sink->Clear();
  rpc::logging::SetLogSink(sink);
  Capture capture;
  gpr_log("p/q/chttp2.cc", 33, GPR_LOG_SEVERITY_ERROR, "declined");
  ASSERT_EQ(sink->Lines().size(), 1u);
  auto records = capture.Records();
  ASSERT_EQ(records.size(), 1u);
  // Error severity 3 becomes level 4 here too, but the function reads "grpc", not "BrpcLog": the
  // record came from the default output and not from TolmLogSink.
  EXPECT_EQ(records[0].severity, 4);
  EXPECT_NE(records[0].message.find("[chttp2.cc:33] [grpc()] declined"), std::string::npos);
}

TEST(RpcLogSink, ServerSinkTurnsGrpcLinesIntoRecords) {
  LogStateGuard guard;
  Logger::SetCoreSeverityLvl(0);
  rpc::GlobalInitializeOrDie();
  GrpcVerbose verbose;
  // The whole route with the real sink: gRPC's error becomes severity 3, TolmLogSink claims it,
  // and exactly one record at level 4 results, so the default output did not write it again.
  rpc::logging::SetLogSink(Sink::GetInstance());
  Capture capture;
  gpr_log("src/core/ext/transport/chttp2/transport/chttp2_transport.cc", 1200, GPR_LOG_SEVERITY_ERROR, "%s",
          "connection reset");
  auto records = capture.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].severity, 4);
  EXPECT_EQ(records[0].message, Prefix("chttp2_transport.cc:1200") + "connection reset");
}

TEST(RpcLogSinkDeathTest, NothingOnceLoggingHasStopped) {
  // In this style the child runs the test binary afresh up to the death test, rather than going on
  // from a fork of a process that may have gRPC threads. The child reports through its exit code,
  // 0 when nothing was captured, and leaves by _Exit, which skips static destructors.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Stopping the log is for good, so it happens in a child process.
  EXPECT_EXIT(
      {
        Logger::SetCoreSeverityLvl(0);
        Capture capture;
        Logger::Deinitialize();
        Sink::GetInstance()->BrpcLog(4, "a/b.cc", 1, "after the stop");
        std::_Exit(capture.Records().empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zelbo::tolm::common::brpcutil
