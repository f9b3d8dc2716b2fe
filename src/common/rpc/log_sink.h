// Where the RPC layer's log lines go: gRPC's own lines and the layer's
// diagnostics. Both carry brpc's severity numbers (below) and the source file
// and line of the call site. Without an installed sink, or when the sink
// declines a line, the line is written to the program's log on
// `network_logger` as before.
#pragma once

#include <string_view>

namespace zelbo::tolm::common::rpc {

namespace logging {

// Severities of a log line, brpc's numbers.
inline constexpr int BLOG_VERBOSE = -1;
inline constexpr int BLOG_INFO = 0;
inline constexpr int BLOG_NOTICE = 1;
inline constexpr int BLOG_WARNING = 2;
inline constexpr int BLOG_ERROR = 3;
inline constexpr int BLOG_FATAL = 4;

// A severity above as the system's log level (trace 0 .. fatal 5);
// anything else is trace.
int ToTolmSeverity(int brpc_severity);

class LogSink {
 public:
  virtual ~LogSink() = default;
  // One line. `file` is the call site's path as the compiler gave it; it is
  // never null. True means the line is handled and nothing else writes it.
  // Called from any thread, concurrently.
  virtual bool OnLogMessage(int severity, const char* file, int line, std::string_view content) = 0;
};

// Installs `sink` for every later line (null: back to the default output)
// and returns the previous sink. The sink is never freed by the layer and
// must live until the process ends: a line may be on its way to it while it
// is replaced.
LogSink* SetLogSink(LogSink* sink);
LogSink* GetLogSink();

}  // namespace logging

// Process-wide set-up of the layer, once; later calls do nothing. Routes
// gRPC's log through the sink above. Servers and channels run it themselves
// on first use; the server calls it at start-up after installing its sink,
// so that gRPC's lines from the very start reach the server log.
void GlobalInitializeOrDie();

}  // namespace zelbo::tolm::common::rpc
