/*
 * Filters printf-style transport lines by level and an on/off switch, strips the directories from
 * the file name, and passes what remains to the installed handler or, with none, to the process
 * log. The three settings are separate atomics, so they can change while other threads log.
 */
#include "network/transport/log.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::network::transport {
namespace {

std::atomic<NetLogHandler> g_net_log_handler{nullptr};
std::atomic<int> g_net_log_level{kQxLogDebug};
std::atomic<bool> g_net_log_enabled{true};

// Formats into a fixed 1024-byte buffer and cuts longer lines: vsnprintf returns the length it
// wanted, so a 1500-character line gives n = 1500 and min keeps 1023.
void WriteToProcessLog(const char* func, const char* file, int line, int level, const char* format, va_list args) {
  char text[1024];
  int n = std::vsnprintf(text, sizeof(text), format, args);
  if (n < 0) {
    return;
  }
  std::string_view message(text, std::min<size_t>(static_cast<size_t>(n), sizeof(text) - 1));
  // The transport's lines end in a newline; the process log adds its own.
  while (!message.empty() && message.back() == '\n') {
    message.remove_suffix(1);
  }
  logger::WriteText(&network_logger::get, level, file, line, func, 0, 0, 0, message);
}

}  // namespace

void SetNetLogHandler(NetLogHandler handler) { g_net_log_handler.store(handler, std::memory_order_release); }
void SetNetLogLevel(int level) { g_net_log_level.store(level, std::memory_order_relaxed); }
int GetNetLogLevel() { return g_net_log_level.load(std::memory_order_relaxed); }
void SetNetLogEnabled(bool enabled) { g_net_log_enabled.store(enabled, std::memory_order_relaxed); }

void NetLogRedirect(const char* func, const char* file, int line, int level, const char* format, ...) {
  if (level < GetNetLogLevel() || !g_net_log_enabled.load(std::memory_order_relaxed)) {
    return;
  }
  const char* slash = std::strrchr(file, '/');
  const char* base = slash != nullptr ? slash + 1 : file;
  // Loaded once, so the null test and the call below see the same handler.
  NetLogHandler handler = g_net_log_handler.load(std::memory_order_acquire);
  va_list args;
  va_start(args, format);
  if (handler != nullptr) {
    handler(func, base, line, level, format, args);
  } else {
    WriteToProcessLog(func, base, line, level, format, args);
  }
  va_end(args);
}

}  // namespace zelbo::tolm::network::transport
