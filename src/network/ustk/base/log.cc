/*
 * Filters, formats and writes the stack's log lines, and keeps the list of named debug flags. The
 * USTK_LOG macro enters through ustk_log, which hands its arguments to ustk_vlog; there a line
 * goes either to the installed callback or, by two separate thresholds, to stderr and syslog. The
 * settings are process-wide globals, and only the callback pointer is atomic. Flags are linked
 * into one sorted list by a static object during start-up, and setting or clearing them walks that
 * list.
 */
#include "network/ustk/base/log.h"

#include <strings.h>
#include <sys/time.h>
#include <syslog.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <ctime>

namespace zelbo::tolm::network::ustk {

// The registrar below passes each name on with its flag and thereby fills in the null next
// pointer. These are constant initialisers, so the values are in place before the registrar's
// constructor runs.
ustk_log_flag USTK_LOG_API{nullptr, "api", false};
ustk_log_flag USTK_LOG_STATE{nullptr, "state", false};
ustk_log_flag USTK_LOG_EPOLL{nullptr, "epoll", false};
ustk_log_flag USTK_LOG_FLOW{nullptr, "flow", false};
ustk_log_flag USTK_LOG_RPC_CLIENT{nullptr, "rpc_client", false};
ustk_log_flag USTK_LOG_RPC{nullptr, "rpc", false};
ustk_log_flag USTK_LOG_JSON_UTIL{nullptr, "json_util", false};
ustk_log_flag USTK_LOG_LOG{nullptr, "log", false};
ustk_log_flag USTK_LOG_LPORT{nullptr, "lport", false};
ustk_log_flag USTK_LOG_NEIGHBOUR{nullptr, "neighbour", false};
ustk_log_flag USTK_LOG_TCPIN{nullptr, "tcpin", false};
ustk_log_flag USTK_LOG_TCPOUT{nullptr, "tcpout", false};
ustk_log_flag USTK_LOG_FSTAT{nullptr, "fstat", false};
ustk_log_flag USTK_LOG_ZC_BUF{nullptr, "zcbuf", false};
ustk_log_flag USTK_LOG_ROUND{nullptr, "round", false};

namespace {

// Includes the terminating null, so at most 1023 characters of a message survive.
constexpr size_t kLogMessageBytes = 1024;

// A line passes a threshold when its level is not above it, as lower numbers are more severe. With
// kUstkLogNone (-1) no named level passes.
int g_log_level = kUstkLogNotice;
int g_print_level = kUstkLogNone;
int g_backtrace_level = kUstkLogNone;
// Set and cleared while other threads log.
std::atomic<UstkLogCallback> g_log_callback{nullptr};

// Head of an intrusive list: it links the flag objects themselves, so a registered flag must stay
// alive as long as the list is used.
ustk_log_flag* g_flag_head = nullptr;

// Both tables are indexed by level, 0 to 4. Check a level with LevelInRange before indexing; a new
// level needs an entry in each.
const char* const kLineNames[] = {"USTK ERROR", "USTK WARNING", "USTK NOTICE", "USTK INFO", "USTK DEBUG"};
const char* const kMethodNames[] = {"ERROR", "WARNING", "NOTICE", "INFO", "DEBUG"};

bool LevelInRange(int level) { return level >= kUstkLogError && level <= kUstkLogDebug; }

int SyslogPriority(int level) {
  switch (level) {
    case kUstkLogError:
      return LOG_ERR;
    case kUstkLogWarning:
      return LOG_WARNING;
    case kUstkLogNotice:
      return LOG_NOTICE;
    // Info and debug share this priority, so syslog tells them apart only by the name in the text.
    default:
      return LOG_INFO;
  }
}

// Ignores case, like the sort order of the list. The name must not be null, since strcasecmp reads
// it; callers check first.
ustk_log_flag* FindFlag(const char* name) {
  for (ustk_log_flag* f = g_flag_head; f != nullptr; f = f->next) {
    if (strcasecmp(f->name, name) == 0) return f;
  }
  return nullptr;
}

int SetAllOrOne(const char* name, bool value) {
  if (name == nullptr) return -1;
  // "all" is tested before the lookup, so it always means the whole list, and it succeeds even
  // when the list is empty.
  if (strcasecmp(name, "all") == 0) {
    for (ustk_log_flag* f = g_flag_head; f != nullptr; f = f->next) f->enabled = value;
    return 0;
  }
  ustk_log_flag* f = FindFlag(name);
  if (f == nullptr) return -1;
  f->enabled = value;
  return 0;
}

// Registration order of the stack's flags; the list itself is sorted by name.
struct StackFlagsRegistrar {
  StackFlagsRegistrar() {
    ustk_log_flag* const flags[] = {&USTK_LOG_API,        &USTK_LOG_STATE,     &USTK_LOG_EPOLL,     &USTK_LOG_FLOW,
                                    &USTK_LOG_RPC_CLIENT, &USTK_LOG_RPC,       &USTK_LOG_JSON_UTIL, &USTK_LOG_LOG,
                                    &USTK_LOG_LPORT,      &USTK_LOG_NEIGHBOUR, &USTK_LOG_TCPIN,     &USTK_LOG_TCPOUT,
                                    &USTK_LOG_FSTAT,      &USTK_LOG_ZC_BUF,    &USTK_LOG_ROUND};
    for (ustk_log_flag* f : flags) ustk_log_register_flag(f->name, f);
  }
};
// Its constructor does the registering during static initialisation. The list head and the flags
// are constant-initialised, so they are ready by then.
const StackFlagsRegistrar g_stack_flags_registrar;

}  // namespace

void ustk_vlog(int level, const char* file, int line, const char* function, const char* format, va_list args) {
  // Out-of-range levels have no name to print; drop them rather than index past the tables.
  if (level != kUstkLogNone && !LevelInRange(level)) return;
  // The pointer is loaded once, so a concurrent ustk_log_close cannot turn it null between the
  // test and the call. The callback gets the raw format and arguments, and also lines of level
  // kUstkLogNone, which the code below drops.
  if (const UstkLogCallback cb = g_log_callback.load(std::memory_order_acquire); cb != nullptr) {
    cb(level, file, line, function, format, args);
    return;
  }
  // With the defaults (stderr -1, syslog 2) a notice (2) goes on and an info line (3) stops here,
  // before any formatting. kUstkLogNone needs its own test: -1 is not above the stderr default of
  // -1 and would otherwise index the name table at -1.
  if (level == kUstkLogNone || (level > g_print_level && level > g_log_level)) return;

  char message[kLogMessageBytes];
  // Formatted once for both outputs, because a va_list cannot be read a second time without a
  // copy.
  vsnprintf(message, sizeof(message), format, args);

  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  char when[64];
  struct tm local {};
  if (localtime_r(&tv.tv_sec, &local) == nullptr || strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S", &local) == 0) {
    // Keeps the buffer a valid string when the time cannot be converted.
    snprintf(when, sizeof(when), "0-0-0 0:0:0");
  }
  const char* name = kLineNames[level];
  // The message is always an argument, never a format: it may hold '%' from outside.
  if (level <= g_print_level) {
    // No newline is added: it comes from the caller's message. Microseconds are cut to
    // milliseconds, so 45678 prints as 045.
    fprintf(stderr, "[%s.%03d %s]: %s:%4d:%s: %s", when, static_cast<int>(tv.tv_usec / 1000), name, file, line,
            function, message);
  }
  if (level <= g_log_level) {
    syslog(SyslogPriority(level), "%s %s:%4d:%s: %s", name, file, line, function, message);
  }
}

void ustk_log(int level, const char* file, int line, const char* function, const char* format, ...) {
  va_list args;
  va_start(args, format);
  ustk_vlog(level, file, line, function, format, args);
  va_end(args);
}

void ustk_log_open(UstkLogCallback callback) {
  if (callback == nullptr) {
    openlog("wytcp", LOG_PID, LOG_LOCAL7);
  } else {
    g_log_callback.store(callback, std::memory_order_release);
  }
}

void ustk_log_close() {
  // Tested before the store below, which would make the pointer null in every case.
  if (g_log_callback.load(std::memory_order_acquire) == nullptr) {
    closelog();
  }
  g_log_callback.store(nullptr, std::memory_order_release);
}

// The level is not range-checked: 100 simply lets all named levels through. The returned address
// is that of the live setting, so a write through it changes the threshold too.
int* ustk_log_set_level(int level) {
  g_log_level = level;
  return &g_log_level;
}
int* ustk_log_set_print_level(int level) {
  g_print_level = level;
  return &g_print_level;
}
int* ustk_log_set_backtrace_level(int level) {
  g_backtrace_level = level;
  return &g_backtrace_level;
}
int ustk_log_get_level() { return g_log_level; }
int ustk_log_get_print_level() { return g_print_level; }
int ustk_log_get_backtrace_level() { return g_backtrace_level; }

const char* ustk_log_level_line_name(int level) { return LevelInRange(level) ? kLineNames[level] : nullptr; }
const char* ustk_log_level_name(int level) { return LevelInRange(level) ? kMethodNames[level] : nullptr; }

void ustk_log_dump(FILE* out, const char* title, const void* data, uint32_t length) {
  constexpr uint32_t kPerLine = 16;
  const auto* bytes = static_cast<const unsigned char*>(data);
  fprintf(out, "%s\n", title);
  uint32_t offset = 0;
  auto chars = [&](uint32_t from, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      const unsigned char c = bytes[from + i];
      // isprint is defined only for EOF and values that fit an unsigned char, hence the unsigned
      // type of c.
      fputc(isprint(c) ? c : '.', out);
    }
  };
  // Full lines only. For 20 bytes this runs once and leaves offset at 16, with 4 bytes for the
  // short line below.
  for (; offset + kPerLine <= length; offset += kPerLine) {
    fprintf(out, "%08x ", offset);
    for (uint32_t i = 0; i < kPerLine; ++i) fprintf(out, "%s%02x ", (i == 0 || i == 8) ? " " : "", bytes[offset + i]);
    fputc(' ', out);
    chars(offset, kPerLine);
    fputc('\n', out);
  }
  const uint32_t rest = length - offset;
  if (rest > 0) {
    fprintf(out, "%08x ", offset);
    for (uint32_t i = 0; i < kPerLine; ++i) {
      const char* extra = (i == 0 || i == 8) ? " " : "";
      if (i < rest) {
        fprintf(out, "%s%02x ", extra, bytes[offset + i]);
      } else {
        // Three spaces stand in for the two digits and the space of a missing byte, which keeps
        // the columns aligned.
        fprintf(out, "%s   ", extra);
      }
    }
    fputs("  ", out);
    chars(offset, rest);
    // A length that is a non-zero multiple of 16 ends without a further line; only an empty dump
    // gets the blank one below.
    fputc('\n', out);
  } else if (length == 0) {
    fputs("  \n", out);
  }
  fflush(out);
}

void ustk_log_register_flag(const char* name, ustk_log_flag* flag) {
  if (name == nullptr || flag == nullptr) {
    USTK_LOG(kUstkLogError, "missing ustk_log_flag parameters\n");
    return;
  }
  // Also catches a flag registered twice under one name, before its next pointer is overwritten.
  if (FindFlag(name) != nullptr) {
    USTK_LOG(kUstkLogError, "duplicate ustk_log_flag '%s'\n", name);
    return;
  }
  flag->name = name;
  // Walks the address of the pointer to change, so inserting at the head needs no special case.
  // With "api" and "state" in the list, "epoll" stops at the link that leads to "state".
  ustk_log_flag** link = &g_flag_head;
  while (*link != nullptr && strcasecmp((*link)->name, name) <= 0) link = &(*link)->next;
  flag->next = *link;
  *link = flag;
}

int ustk_log_get_flag(const char* name) {
  if (name == nullptr) return 0;
  ustk_log_flag* f = FindFlag(name);
  // Zero covers a null name, an unknown name and a flag that is off; only the set and clear calls
  // report an unknown name, with -1.
  return f != nullptr && f->enabled ? 1 : 0;
}

int ustk_log_set_flag(const char* name) { return SetAllOrOne(name, true); }
int ustk_log_clear_flag(const char* name) { return SetAllOrOne(name, false); }

ustk_log_flag* ustk_log_get_first_flag() { return g_flag_head; }
ustk_log_flag* ustk_log_get_next_flag(ustk_log_flag* flag) { return flag == nullptr ? nullptr : flag->next; }

void ustk_log_usage(FILE* out, const char* option) {
  fprintf(out,
          " %s, --logflag <flag>    enable debug log flag (not supported - must reconfigure with --enable-debug)\n",
          option);
}

}  // namespace zelbo::tolm::network::ustk
