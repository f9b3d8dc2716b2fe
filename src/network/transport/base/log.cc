/*
 * Filters the transport's log lines and passes the remaining ones to a replaceable handler.
 * NetLogRedirect checks the switch and the level, cuts the directories off the file name and calls
 * the handler, which does the formatting itself. Switch, level and handler are separate atomics,
 * so a line logged during a change may see one new value and one old.
 */
#include "network/transport/base/log.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::network::transport {
namespace {

std::atomic<NetLogHandler> g_net_log_handler{&NetLogHandlerStdOut};
std::atomic<int> g_net_log_level{kQxLogInfo};
std::atomic<uint8_t> g_net_log_enabled{1};

// A level outside the table gives an empty name instead of an out-of-range read: level 9 prints as
// "[]".
const char* LevelName(int level) {
  static const char* const kNames[] = {"trace", "debug", "info", "warning", "error", "fatal"};
  return level >= kQxLogTrace && level <= kQxLogFatal ? kNames[level] : "";
}

}  // namespace

void EnableNetLog(uint8_t on) { g_net_log_enabled.store(on, std::memory_order_relaxed); }
void SetNetLogLevels(int level) { g_net_log_level.store(level, std::memory_order_relaxed); }
int GetNetLogLevels() { return g_net_log_level.load(std::memory_order_relaxed); }

void SetNetLogHandler(NetLogHandler handler) {
  if (handler != nullptr) {
    // Pairs with the acquire load in NetLogRedirect, so a logging thread that sees the new handler
    // also sees what was written before it was installed.
    g_net_log_handler.store(handler, std::memory_order_release);
  }
}

int NetLogHandlerStdOut(const char* func, const char* file, int line, int level, const char* format, va_list args) {
  time_t now = std::time(nullptr);
  struct tm t = {};
  localtime_r(&now, &t);
  // One line at a time, whole, however many threads log.
  flockfile(stdout);
  // tm_year counts from 1900 and tm_mon from 0: 124 and 0 print as 2024-01.
  std::fprintf(stdout, "[%d-%02d-%02d %02d:%02d:%02d] [0x%016lx] [%s] [%s:%d] [%s()] ", t.tm_year + 1900, t.tm_mon + 1,
               t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<unsigned long>(pthread_self()), LevelName(level),
               file, line, func);
  std::vfprintf(stdout, format, args);
  funlockfile(stdout);
  return 0;
}

int NetLogHandlerProcessLog(const char* func, const char* file, int line, int level, const char* format, va_list args) {
  char text[1024];
  int n = std::vsnprintf(text, sizeof(text), format, args);
  if (n < 0) {
    return 0;
  }
  // vsnprintf returns the length of the whole text, not of what it stored: a line of 3000 bytes
  // gives n = 3000, and the view is cut to the 1023 held.
  std::string_view message(text, std::min<size_t>(static_cast<size_t>(n), sizeof(text) - 1));
  // The transport's lines end in a newline; the process log adds its own.
  while (!message.empty() && message.back() == '\n') {
    message.remove_suffix(1);
  }
  logger::WriteText(&network_logger::get, level, file, line, func, 0, 0, 0, message);
  return 0;
}

void NetLogRedirect(const char* func, const char* file, int line, int level, const char* format, ...) {
  if (g_net_log_enabled.load(std::memory_order_relaxed) == 0 || level < GetNetLogLevels()) {
    return;
  }
  // "a/b/ring.cc" is passed on as "ring.cc", a name without a slash as it is. The result points
  // into file, so nothing is copied.
  const char* slash = std::strrchr(file, '/');
  const char* base = slash != nullptr ? slash + 1 : file;
  NetLogHandler handler = g_net_log_handler.load(std::memory_order_acquire);
  va_list args;
  va_start(args, format);
  handler(func, base, line, level, format, args);
  va_end(args);
}

}  // namespace zelbo::tolm::network::transport
