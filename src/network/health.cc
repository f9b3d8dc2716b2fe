// The transport's log hook and health callback, and the upper layer's
// health handler.
#include <syslog.h>

#include <cstdio>
#include <string>
#include <utility>

#include "network/network.h"
#include "tolm_log/fatal_assert.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::network {

namespace {
// Holds one handler at most: a later registration replaces the earlier one, and a null function
// removes it.
std::function<void(int)> exception_handler;
}  // namespace

void RegisterExceptionHandler(std::function<void(int)> handler) { exception_handler = std::move(handler); }

void TransportHealthCallback(int event, void* /*ctx*/) {
  if (event != 0) return;
  // The handler comes first, while the process still runs, so what it logs is covered by the flush
  // below.
  if (exception_handler) exception_handler(0);
  TLOG_ERROR(network_logger, "The process will be force reboot for event: {}", event);
  Logger::Flush();
  common::assertion::AssertFatalFailed("transport fatal!", __FILE__, __LINE__, __func__, __PRETTY_FUNCTION__);
}

int NetLogHandler(const char* func, const char* file, int line, int level, const char* fmt, va_list args) {
  if (!logger::ShouldLog(level)) return 0;
  int result = 0;
  std::string text;
  // Reading a va_list uses it up, so each pass takes its own copy. This one has no buffer and only
  // measures the length.
  va_list probe;
  va_copy(probe, args);
  const int n = std::vsnprintf(nullptr, 0, fmt, probe);
  va_end(probe);
  // A negative length means the arguments could not be converted. The text then stays empty, but a
  // record is still written below.
  if (n < 0) {
    va_list again;
    va_copy(again, args);
    vsyslog(LOG_NOTICE, fmt, again);
    va_end(again);
    result = 1;
  } else {
    // One byte more for the terminating zero: 23 characters need a buffer of 24, and the second
    // resize drops the zero again.
    text.resize(static_cast<size_t>(n) + 1);
    va_list fill;
    va_copy(fill, args);
    std::vsnprintf(text.data(), text.size(), fmt, fill);
    va_end(fill);
    text.resize(static_cast<size_t>(n));
  }
  // The usual record prefix, with the transport's own source position.
  logger::WriteText(&network_logger::get, level, file, line, func, 0, 0, 0, text);
  return result;
}

}  // namespace zelbo::tolm::network
