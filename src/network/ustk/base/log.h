// The user-space stack's own log: numbered levels to stderr and syslog, each
// with its threshold, or everything to one installed callback; and named
// debug flags that the stack's areas test before they log.
//
// ustk_log may be called from any thread without a lock: the thresholds and
// flags are plain values that a change reaches on the next call.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace zelbo::tolm::network::ustk {

enum UstkLogLevel : int {
  kUstkLogNone = -1,
  kUstkLogError = 0,
  kUstkLogWarning = 1,
  kUstkLogNotice = 2,
  kUstkLogInfo = 3,
  kUstkLogDebug = 4,
};

// Receives every line while installed; the thresholds do not apply then.
using UstkLogCallback = void (*)(int level, const char* file, int line, const char* function, const char* format,
                                 va_list args);

// Levels outside -1..4 are dropped. The message is formatted into 1024 bytes.
void ustk_log(int level, const char* file, int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
void ustk_vlog(int level, const char* file, int line, const char* function, const char* format, va_list args);

#define USTK_LOG(level, ...) \
  ::zelbo::tolm::network::ustk::ustk_log((level), __FILE_NAME__, __LINE__, __func__, __VA_ARGS__)

// Null: opens syslog ("wytcp", pid, LOG_LOCAL7). Otherwise installs `callback`.
void ustk_log_open(UstkLogCallback callback);
// Closes syslog when no callback is installed; removes the callback.
void ustk_log_close();

// Syslog threshold (default 2), stderr threshold (default -1: none) and the
// stored backtrace level (default -1). The setters return the setting's address.
int* ustk_log_set_level(int level);
int* ustk_log_set_print_level(int level);
int* ustk_log_set_backtrace_level(int level);
int ustk_log_get_level();
int ustk_log_get_print_level();
int ustk_log_get_backtrace_level();

// Name of a level in log lines ("USTK ERROR"...) and in the management
// methods ("ERROR"...); null outside 0..4.
const char* ustk_log_level_line_name(int level);
const char* ustk_log_level_name(int level);

// Hex dump of `data` to `out`, 16 bytes a line with their characters.
void ustk_log_dump(FILE* out, const char* title, const void* data, uint32_t length);

struct ustk_log_flag {
  ustk_log_flag* next = nullptr;
  const char* name = nullptr;
  bool enabled = false;
};

// Adds `flag` to the list ordered by name without regard to case; a null
// argument or a name already there is refused with a level-0 line.
void ustk_log_register_flag(const char* name, ustk_log_flag* flag);
// The flag's value; 0 for an unknown name.
int ustk_log_get_flag(const char* name);
// 0, or -1 for an unknown name; "all" changes every flag.
int ustk_log_set_flag(const char* name);
int ustk_log_clear_flag(const char* name);
ustk_log_flag* ustk_log_get_first_flag();
ustk_log_flag* ustk_log_get_next_flag(ustk_log_flag* flag);
void ustk_log_usage(FILE* out, const char* option);

// The stack's flags, registered before main.
extern ustk_log_flag USTK_LOG_API;
extern ustk_log_flag USTK_LOG_STATE;
extern ustk_log_flag USTK_LOG_EPOLL;
extern ustk_log_flag USTK_LOG_FLOW;
extern ustk_log_flag USTK_LOG_RPC_CLIENT;
extern ustk_log_flag USTK_LOG_RPC;
extern ustk_log_flag USTK_LOG_JSON_UTIL;
extern ustk_log_flag USTK_LOG_LOG;
extern ustk_log_flag USTK_LOG_LPORT;
extern ustk_log_flag USTK_LOG_NEIGHBOUR;
extern ustk_log_flag USTK_LOG_TCPIN;
extern ustk_log_flag USTK_LOG_TCPOUT;
extern ustk_log_flag USTK_LOG_FSTAT;
extern ustk_log_flag USTK_LOG_ZC_BUF;
extern ustk_log_flag USTK_LOG_ROUND;

// A line gated by `flag`: logged only while the flag is on, then still
// subject to the thresholds.
#define USTK_LOG_FLAG(flag, level, ...)               \
  do {                                                \
    if ((flag).enabled) USTK_LOG(level, __VA_ARGS__); \
  } while (0)

}  // namespace zelbo::tolm::network::ustk
