// The layer's own log lines: they go through the installed log sink like
// gRPC's lines (see log_sink.h), with brpc's severity numbers.
#pragma once

#include <fmt/format.h>

#include <string_view>

#include "common/rpc/log_sink.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::common::rpc::internal {

// Whether a line of this severity would be written at all (the program
// log's minimum level, stopped and enabled switches); checked before a line
// is formatted.
bool ShouldLog(int brpc_severity);
// Hands one line to the sink; without one, or when the sink declines it,
// writes it on network_logger with `func` as the record's function.
void LogLine(int brpc_severity, const char* file, int line, const char* func, std::string_view content);

}  // namespace zelbo::tolm::common::rpc::internal

#define RPC_LOG(severity, ...)                                                                  \
  do {                                                                                          \
    const int rpc_log_sev_ = ::zelbo::tolm::common::rpc::logging::severity;                     \
    if (::zelbo::tolm::common::rpc::internal::ShouldLog(rpc_log_sev_)) {                        \
      ::zelbo::tolm::common::rpc::internal::LogLine(rpc_log_sev_, __FILE__, __LINE__, __func__, \
                                                    ::fmt::format(__VA_ARGS__));                \
    }                                                                                           \
  } while (0)

// At most `max` lines of this call site per `interval_s` seconds and thread,
// prefixed with the limiter's count text.
#define RPC_LOG_LIMIT(severity, interval_s, max, fmt_text, ...)                                                 \
  do {                                                                                                          \
    const int rpc_log_sev_ = ::zelbo::tolm::common::rpc::logging::severity;                                     \
    unsigned long rpc_log_cnt_ = 0;                                                                             \
    if (::zelbo::tolm::common::rpc::internal::ShouldLog(rpc_log_sev_) &&                                        \
        !::zelbo::tolm::common::LogShouldLimit(__FILE__, __LINE__, (interval_s), (max), &rpc_log_cnt_)) {       \
      ::zelbo::tolm::common::rpc::internal::LogLine(                                                            \
          rpc_log_sev_, __FILE__, __LINE__, __func__,                                                           \
          ::fmt::format("{} " fmt_text, ::zelbo::tolm::common::MakeLimitStr((interval_s), (max), rpc_log_cnt_), \
                        __VA_ARGS__));                                                                          \
    }                                                                                                           \
  } while (0)
