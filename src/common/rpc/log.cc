/*
 * Lines from gRPC and from the layer's macros meet in LogLine, which offers them to the installed
 * sink and otherwise writes them to network_logger. gRPC's lines arrive only after EnsureInit has
 * hooked GrpcLog in. The sink is one atomic pointer, so it can be swapped while other threads log.
 */
#include "common/rpc/log.h"

#include <grpc/support/log.h>

#include <atomic>
#include <mutex>

#include "common/rpc/log_sink.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::common::rpc {

namespace {

std::atomic<logging::LogSink*> g_sink{nullptr};

// The output without a sink: a record on network_logger at the program's
// level for the severity.
void DefaultOutput(int brpc_severity, const char* file, int line, const char* func, std::string_view content) {
  const int lvl = logging::ToTolmSeverity(brpc_severity);
  if (!logger::ShouldLog(lvl)) return;
  logger::WriteText(&network_logger::get, lvl, file, line, func, 0, 0, 0, content);
}

// gRPC's severities as brpc's: debug -> verbose, info -> info, error -> error.
int BrpcSeverityOf(gpr_log_severity severity) {
  switch (severity) {
    case GPR_LOG_SEVERITY_DEBUG:
      return logging::BLOG_VERBOSE;
    case GPR_LOG_SEVERITY_INFO:
      return logging::BLOG_INFO;
    case GPR_LOG_SEVERITY_ERROR:
      return logging::BLOG_ERROR;
  }
  return logging::BLOG_INFO;
}

void GrpcLog(gpr_log_func_args* args) {
  const char* file = args->file != nullptr ? args->file : "";
  const char* message = args->message != nullptr ? args->message : "";
  internal::LogLine(BrpcSeverityOf(args->severity), file, args->line, "grpc", message);
}

}  // namespace

namespace logging {

int ToTolmSeverity(int brpc_severity) {
  // Indexed by severity + 1, as the lowest is -1: BLOG_WARNING (2) reads index 3, level 3. INFO
  // and NOTICE share level 2.
  static constexpr int kLevels[6] = {1, 2, 2, 3, 4, 5};
  const int i = brpc_severity + 1;
  return i < 0 || i > 5 ? 0 : kLevels[i];
}

LogSink* SetLogSink(LogSink* sink) { return g_sink.exchange(sink, std::memory_order_acq_rel); }
LogSink* GetLogSink() { return g_sink.load(std::memory_order_acquire); }

}  // namespace logging

namespace internal {

// The program's level applies even with a sink installed, so a macro line below it never reaches
// the sink. GrpcLog skips this test, so its lines do.
bool ShouldLog(int brpc_severity) { return logger::ShouldLog(logging::ToTolmSeverity(brpc_severity)); }

void LogLine(int brpc_severity, const char* file, int line, const char* func, std::string_view content) {
  if (file == nullptr) file = "";
  // Loaded once: the null test and the call must use the same pointer even if SetLogSink swaps it
  // in between.
  logging::LogSink* sink = g_sink.load(std::memory_order_acquire);
  if (sink != nullptr && sink->OnLogMessage(brpc_severity, file, line, content)) return;
  DefaultOutput(brpc_severity, file, line, func, content);
}

void EnsureInit() {
  static std::once_flag once;
  std::call_once(once, [] { gpr_set_log_function(&GrpcLog); });
}

}  // namespace internal

void GlobalInitializeOrDie() { internal::EnsureInit(); }

}  // namespace zelbo::tolm::common::rpc
