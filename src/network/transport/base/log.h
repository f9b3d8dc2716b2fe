// The transport's log output. Transport code writes printf-style lines with
// a level (0 trace, 1 debug, 2 info, 3 warning, 4 error, 5 fatal);
// NetLogRedirect drops lines below the transport level or while transport
// logging is off and hands the rest to the installed handler. By default
// lines go to standard output; the message library installs a handler that
// writes them into the process log.
//
// The state is read without a lock on every line: set it at start-up.
#pragma once

#include <cstdarg>
#include <cstdint>

namespace zelbo::tolm::network::transport {

inline constexpr int kQxLogTrace = 0;
inline constexpr int kQxLogDebug = 1;
inline constexpr int kQxLogInfo = 2;
inline constexpr int kQxLogWarn = 3;
inline constexpr int kQxLogError = 4;
inline constexpr int kQxLogFatal = 5;

// Receives the function name, the file name without directories, the line,
// the level and the unformatted line. The result is not used.
using NetLogHandler = int (*)(const char* func, const char* file, int line, int level, const char* format,
                              va_list args);

// Non-zero: lines at or above the level reach the handler (initially on).
void EnableNetLog(uint8_t on);
// Initially kQxLogInfo.
void SetNetLogLevels(int level);
int GetNetLogLevels();
// A null handler is ignored: the installed one stays.
void SetNetLogHandler(NetLogHandler handler);

// The default handler: one line on standard output,
// "[date time] [thread] [level] [file:line] [func()] message".
int NetLogHandlerStdOut(const char* func, const char* file, int line, int level, const char* format, va_list args);
// Writes the line into the process log (channel "network"), without its
// trailing newline.
int NetLogHandlerProcessLog(const char* func, const char* file, int line, int level, const char* format, va_list args);

void NetLogRedirect(const char* func, const char* file, int line, int level, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

#define QX_LOG(level, ...) \
  ::zelbo::tolm::network::transport::NetLogRedirect(__func__, __FILE__, __LINE__, (level), __VA_ARGS__)

}  // namespace zelbo::tolm::network::transport
