// The transport's log front end. Transport code writes printf-style lines
// with a level (1 debug, 2 info, 3 warning, 4 error, 5 fatal: the system's
// severities); NetLogRedirect drops lines below the transport level or while
// transport logging is off and hands the rest to the installed handler (by
// default the process log, channel "network").
#pragma once

#include <cstdarg>

namespace zelbo::tolm::network::transport {

inline constexpr int kQxLogDebug = 1;
inline constexpr int kQxLogInfo = 2;
inline constexpr int kQxLogWarn = 3;
inline constexpr int kQxLogError = 4;
inline constexpr int kQxLogFatal = 5;

// Receives the function name, the file name without directories, the line,
// the level and the unformatted line.
using NetLogHandler = void (*)(const char* func, const char* file, int line, int level, const char* format,
                               va_list args);

// Null restores the default handler.
void SetNetLogHandler(NetLogHandler handler);
void SetNetLogLevel(int level);
int GetNetLogLevel();
void SetNetLogEnabled(bool enabled);

void NetLogRedirect(const char* func, const char* file, int line, int level, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

#define QX_LOG(level, ...) \
  ::zelbo::tolm::network::transport::NetLogRedirect(__func__, __FILE__, __LINE__, (level), __VA_ARGS__)

}  // namespace zelbo::tolm::network::transport
