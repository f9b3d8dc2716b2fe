// Routes the RPC layer's log lines (gRPC's and the layer's own) into the
// program's log: each line becomes a record of the module logger `Logger`
// at the program's level for its severity, with the layer's call site as
// file and line and "BrpcLog" as the function.
#pragma once

#include <string_view>

#include "common/rpc/brpcutil/brpc_stream_util.h"
#include "common/rpc/log_sink.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::common::brpcutil {

template <typename Logger>
class TolmLogSink : public rpc::logging::LogSink {
 public:
  // The process-wide sink, built on first use and never freed: the layer
  // may hand it a line at any time until the process ends.
  static TolmLogSink* GetInstance() {
    static TolmLogSink* const instance = new TolmLogSink;
    return instance;
  }

  // Every line counts as handled, so the layer's default output never
  // writes it a second time.
  bool OnLogMessage(int severity, const char* file, int line, std::string_view content) override {
    BrpcLog(severity, file, line, content);
    return true;
  }

  void BrpcLog(int severity, const char* file, int line, std::string_view content) {
    const int lvl = ToTolmSeverity(severity);
    if (!logger::ShouldLog(lvl)) return;
    if (file == nullptr) file = "";
    unsigned long count = 0;
    // A window of 0 never suppresses and adds no count text.
    if (common::LogShouldLimit(file, line, 0, 0, &count)) return;
    logger::WriteText(&Logger::get, lvl, file, line, "BrpcLog", 0, 0, count, content);
  }

 private:
  TolmLogSink() = default;
};

}  // namespace zelbo::tolm::common::brpcutil
