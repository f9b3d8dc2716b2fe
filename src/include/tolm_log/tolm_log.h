// Logging and assertion front end.
//
// Log statements take a module tag (one of the module loggers below), a level
// (trace, debug, info, warning, error, fatal) and a "{}" format with its
// arguments:
//   TLOG_INFO(slot_logger, "slot {} opened", slot_id);
//   TLOG(slot_logger, warning, "write stall on region {}", id);
//   TLOG_LIMIT(slot_logger, warning, 5, 10, "write stall on region {}", id);
//   TLOG_STREAM(slot_logger, info) << "slot " << slot_id;
// TLOG_LIMIT lets at most `max` records of that call site through per
// `interval_sec` seconds over all threads, and prefixes the limit text
// "[max/interval:count] ". TLOG_EVERY bounds a call site across all threads
// (no count is printed). TLOG_PEER_LIMIT bounds a call site per peer and
// tells how many lines it left out.
//
// Every statement tests, in this order, the minimum level, the stopped flag
// and the enabled switch (all three cheap loads), then the per-thread limiter;
// only then are the arguments formatted and a record opened. A record's
// message is "[tid] [file.cc:line] [func()] " followed by the message.
//
// Assertions: TOLM_ASSERT(cond), TOLM_CHECK_EQ(a, b) and its siblings. A
// failure prints the expression and a stack trace, logs a fatal record,
// flushes the log and raises SIGABRT (default) or SIGKILL (after
// common::assertion::SetRaiseAbort(false)).
//
// The setup (Logger::Init, the settings file) is done once by the program's
// start-up.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

namespace zelbo::tolm {

// Module logger tags. Each names the channel its records carry; get() returns
// the module's process-wide logger (created on first use).
#define TOLM_LOG_MODULES(X)                       \
  X(common_logger, "common")                      \
  X(coordinator_logger, "coordinator")            \
  X(indexclient_logger, "indexclient")            \
  X(index_logger, "indexserver")                  \
  X(chunkmaster_logger, "chunkmaster")            \
  X(chunkclient_logger, "chunkclient")            \
  X(chunkserver_logger, "chunkserver")            \
  X(network_logger, "network")                    \
  X(kv_logger, "kv")                              \
  X(ql_logger, "quarlink")                        \
  X(qh_logger, "quarhead")                        \
  X(gc_logger, "reapnode")                        \
  X(duvezedo_logger, "duvezedo")                  \
  X(slot_logger, "slotserver")                    \
  X(store_logger, "store")                        \
  X(vantrelclient_logger, "vantrelclient")        \
  X(chunkmaster_agent_logger, "chunkmasteragent") \
  X(blkclient_logger, "blkclient")                \
  X(vantrelmds_logger, "mds")                     \
  X(db_logger, "tolmdb")

namespace logger {
// A Boost.Log severity-and-channel logger (multi-thread variant); defined in
// the logging library so that this header stays light.
class ModuleLogger;
using LoggerGetter = ModuleLogger& (*)();
}  // namespace logger

#define TOLM_DECLARE_MODULE_TAG(tag, channel)          \
  struct tag {                                         \
    static constexpr const char* kChannel = channel;   \
    static ::zelbo::tolm::logger::ModuleLogger& get(); \
  };
TOLM_LOG_MODULES(TOLM_DECLARE_MODULE_TAG)
#undef TOLM_DECLARE_MODULE_TAG

// The program whose log files these are; the value picks the file name prefix
// ("quarhead", "quarnode", ...).
enum class log_service_type : int {
  quarhead = 0,
  quarnode = 1,
  indexserver = 2,
  reapnode = 3,
  chunkmaster = 4,
  duvezedo = 5,
  chunkserver = 6,
  quarlink = 7,
  tolm_cc = 8,
  tolm_fc = 9,
  tolmdb_bench = 10,
  mds = 11,
  db_cli = 12,
};

// Process-wide set-up and switches of logging. Levels are the values of
// boost::log::trivial::severity_level: 0 trace, 1 debug, 2 info, 3 warning,
// 4 error, 5 fatal.
class Logger {
 public:
  Logger() = delete;

  // Runs Initialize(type) once per process; later calls do nothing. Throws what
  // Initialize throws (and then a later call tries again).
  static void Init(log_service_type type);
  // Reads "log_config_file" of the section "global" from the configuration
  // file (SetConfigFile's, else config_file's default), then sets up from the
  // logging settings file named there.
  static void Initialize(log_service_type type);
  // The configuration file that Initialize(type) reads, for programs started
  // on another file than the system's; empty restores the default. Before
  // Init.
  static void SetConfigFile(const std::string& path);
  // Sets up attributes, minimum level, enabled switch and the asynchronous
  // rotating file sink from the "Core" section of a settings file. Throws
  // std::runtime_error on a missing or malformed key; the steps before the
  // failing one stay in effect.
  static void Initialize(const std::string& settings_file, log_service_type type);
  // Stops every later statement for good; the sink and its queue stay.
  static void Deinitialize();
  // Deinitialize, then writes what is queued (Flush) and closes each log file
  // as a rotation does: into the settings' Target, within its bounds. A
  // flush that does not finish leaves the files open where they are.
  static void Close();

  // The enabled switch: off, only audit records (TLOG_AUDIT) are written.
  static void SetEnabled(bool enabled);
  static bool Enabled();
  // Stores the minimum level and installs the matching core filter.
  static void SetCoreSeverityLvl(int level);
  static int GetCoreSeverityLvl() { return core_severity_level.load(std::memory_order_relaxed); }
  // Blocks until every queued record is written, or until `limit_ms` has
  // passed: then says so on stderr and returns false (the records may still
  // reach the file later). A shutdown must not hang on its log.
  static bool Flush(int64_t limit_ms = kFlushLimitMs);
  static constexpr int64_t kFlushLimitMs = 10000;

  static inline std::atomic<int> core_severity_level{0};
};

namespace logger {

namespace level {
inline constexpr int trace = 0;
inline constexpr int debug = 1;
inline constexpr int info = 2;
inline constexpr int warning = 3;
inline constexpr int warn = 3;
inline constexpr int error = 4;
inline constexpr int fatal = 5;
}  // namespace level

inline std::atomic<bool> s_log_stopped{false};
// Mirror of the core's enabled switch kept by Logger, so that a statement need
// not take a reference on the core; the core still filters on its own switch.
inline std::atomic<bool> s_enabled_hint{true};

long GetSysTid();
inline bool IsStopped() { return s_log_stopped.load(std::memory_order_relaxed); }

// The three cheap tests of a statement: level first.
inline bool ShouldLog(int lvl) {
  return lvl >= Logger::GetCoreSeverityLvl() && !IsStopped() && s_enabled_hint.load(std::memory_order_relaxed);
}

// Opens a record on the module's logger and writes the message layout into
// it. Never throws.
void VWrite(LoggerGetter get, int lvl, const char* file, int line, const char* func, long interval_s,
            unsigned long max_count, unsigned long count, fmt::string_view format, fmt::format_args args) noexcept;
void WriteText(LoggerGetter get, int lvl, const char* file, int line, const char* func, long interval_s,
               unsigned long max_count, unsigned long count, std::string_view message) noexcept;

// A record of only `message`: no thread, source or function prefix and no
// per-call-site limiter (for messages of other libraries that carry their own
// layout). The level and the core's filter still apply. Never throws.
void WriteBare(LoggerGetter get, int lvl, std::string_view message) noexcept;

// An audit record at warning: written whatever the minimum level and the
// enabled switch say (only a stopped logger drops it), so that changes made
// from the console (configuration, log switches) always leave a line.
void VWriteAudit(LoggerGetter get, const char* file, int line, const char* func, fmt::string_view format,
                 fmt::format_args args) noexcept;

template <typename... Args>
inline void Audit(LoggerGetter get, const char* file, int line, const char* func, fmt::format_string<Args...> format,
                  Args&&... args) {
  if (IsStopped()) return;
  VWriteAudit(get, file, line, func, format, fmt::make_format_args(args...));
}

template <typename... Args>
inline void Write(LoggerGetter get, int lvl, const char* file, int line, const char* func, long interval_s,
                  unsigned long max_count, unsigned long count, fmt::format_string<Args...> format, Args&&... args) {
  VWrite(get, lvl, file, line, func, interval_s, max_count, count, format, fmt::make_format_args(args...));
}

// As Write, ending the message with " (N more like this in the last S s)"
// when left_out is N > 0.
void VWriteLeftOut(LoggerGetter get, int lvl, const char* file, int line, const char* func, uint64_t left_out,
                   long span_s, fmt::string_view format, fmt::format_args args) noexcept;

template <typename... Args>
inline void WriteLeftOut(LoggerGetter get, int lvl, const char* file, int line, const char* func, uint64_t left_out,
                         long span_s, fmt::format_string<Args...> format, Args&&... args) {
  VWriteLeftOut(get, lvl, file, line, func, left_out, span_s, format, fmt::make_format_args(args...));
}

// The record of a stream statement; active only when the statement's tests
// let it through.
class StreamRecord {
 public:
  StreamRecord(int lvl, const char* file, int line, long interval_s, unsigned long max_count)
      : lvl_(lvl), file_(file), line_(line), interval_s_(interval_s), max_count_(max_count) {
    if (ShouldLog(lvl) && (interval_s <= 0 || !Limited())) {
      os_.emplace();
    }
  }
  StreamRecord(const StreamRecord&) = delete;
  StreamRecord& operator=(const StreamRecord&) = delete;

  bool Active() const { return os_.has_value(); }
  std::ostream& Stream() { return *os_; }
  // Writes the record and ends the statement.
  void Push(LoggerGetter get, const char* func);

 private:
  bool Limited();

  int lvl_;
  const char* file_;
  int line_;
  long interval_s_;
  unsigned long max_count_;
  unsigned long count_ = 0;
  std::optional<std::ostringstream> os_;
};

}  // namespace logger

namespace common {

// Limiter of a call site (file path and line), counted over every thread of
// the process: true means suppress.
// With interval_s <= 0 it never limits and leaves *count_out alone; otherwise
// a passing call stores the attempt count shown in the limit text.
bool LogShouldLimit(const std::string_view& file, int line, long interval_s, unsigned long max_count,
                    unsigned long* count_out);
// "[max/interval:count]", or "" when interval_s <= 0.
std::string MakeLimitStr(long interval_s, unsigned long max_count, unsigned long count);
// Limiter of a call site and a peer, over every thread: true means log. A
// line logged after some were left out gets their number in *left_out and
// the seconds since the last logged one in *span_s (else both are 0).
bool LogPeerPass(std::string_view file, int line, uint64_t peer, long interval_s, unsigned long max_count,
                 uint64_t* left_out, long* span_s);
// Process-wide limiter of a call site: true means go on and log.
bool WithFileLineFrequency(std::string_view file, unsigned int line, unsigned int interval_s, unsigned int max_count);

namespace assertion {

// True: failed assertions and checks raise SIGABRT; false: SIGKILL.
bool RaiseAbort();
void SetRaiseAbort(bool raise_abort);

// The failure sequences. They return only when a SIGABRT handler returns.
void AssertFailed(const char* cond, const char* file, int line, const char* func, const char* pretty);
void CheckFailed(const std::string& message, const char* file, int line, const char* func, const char* pretty);

// The empty asm keeps the failure call out of tail position, so the function
// holding the assertion stays in the stack trace.
inline void AssertFailedAt(const char* cond, const char* file, int line, const char* func, const char* pretty) {
  AssertFailed(cond, file, line, func, pretty);
  __asm__ volatile("");
}

template <typename T>
void StreamCheckValue(std::ostream& os, const T& v) {
  if constexpr (requires { os << v; }) {
    os << v;
  } else if constexpr (std::is_enum_v<T>) {
    os << +static_cast<std::underlying_type_t<T>>(v);
  } else {
    os << "<unprintable>";
  }
}

template <typename A, typename B>
[[gnu::cold, gnu::noinline]] void CheckOpFailed(const A& a, const B& b, const char* text, const char* file, int line,
                                                const char* func, const char* pretty) {
  std::ostringstream os;
  os << text << " (";
  StreamCheckValue(os, a);
  os << " vs ";
  StreamCheckValue(os, b);
  os << ')';
  CheckFailed(os.str(), file, line, func, pretty);
}

// Evaluates each operand once.
template <typename A, typename B, typename Cmp>
inline void CheckOp(const A& a, const B& b, Cmp cmp, const char* text, const char* file, int line, const char* func,
                    const char* pretty) {
  if (__builtin_expect(!cmp(a, b), 0)) {
    CheckOpFailed(a, b, text, file, line, func, pretty);
    __asm__ volatile("");
  }
}

}  // namespace assertion
}  // namespace common

namespace assertion = common::assertion;

}  // namespace zelbo::tolm

// A statement at a level value with a limit (interval 0: no limit).
#define TLOG_AT_(tag, lvl_value, interval_s, max_count, ...)                                                      \
  do {                                                                                                            \
    const int tlog_lvl_ = (lvl_value);                                                                            \
    if (::zelbo::tolm::logger::ShouldLog(tlog_lvl_)) {                                                            \
      const long tlog_iv_ = (interval_s);                                                                         \
      const unsigned long tlog_max_ = (max_count);                                                                \
      unsigned long tlog_cnt_ = 0;                                                                                \
      if (tlog_iv_ <= 0 ||                                                                                        \
          !::zelbo::tolm::common::LogShouldLimit(__FILE__, __LINE__, tlog_iv_, tlog_max_, &tlog_cnt_)) {          \
        ::zelbo::tolm::logger::Write(&::zelbo::tolm::tag::get, tlog_lvl_, __FILE__, __LINE__, __func__, tlog_iv_, \
                                     tlog_max_, tlog_cnt_, __VA_ARGS__);                                          \
      }                                                                                                           \
    }                                                                                                             \
  } while (0)

#define TLOG(tag, lvl, ...) TLOG_AT_(tag, ::zelbo::tolm::logger::level::lvl, 0, 0, __VA_ARGS__)
#define TLOG_LIMIT(tag, lvl, interval_sec, max, ...) \
  TLOG_AT_(tag, ::zelbo::tolm::logger::level::lvl, interval_sec, max, __VA_ARGS__)
#define TLOG_TRACE(tag, ...) TLOG(tag, trace, __VA_ARGS__)
#define TLOG_DEBUG(tag, ...) TLOG(tag, debug, __VA_ARGS__)
#define TLOG_INFO(tag, ...) TLOG(tag, info, __VA_ARGS__)
#define TLOG_WARN(tag, ...) TLOG(tag, warning, __VA_ARGS__)
#define TLOG_ERROR(tag, ...) TLOG(tag, error, __VA_ARGS__)
#define TLOG_FATAL(tag, ...) TLOG(tag, fatal, __VA_ARGS__)

// An audit statement (see logger::VWriteAudit): TLOG_AUDIT(slot_logger, "...", args).
#define TLOG_AUDIT(tag, ...) \
  ::zelbo::tolm::logger::Audit(&::zelbo::tolm::tag::get, __FILE__, __LINE__, __func__, __VA_ARGS__)

// At most `max` lines per `interval_sec` seconds from the statement for one
// peer (a uint64_t naming it, such as a connection; 0 where the line names
// none), over all threads: a peer's first failures are logged whole however
// busy another peer keeps the statement, and the next line logged after
// some were left out says how many.
#define TLOG_PEER_LIMIT(tag, lvl, peer, interval_sec, max, ...)                                                  \
  do {                                                                                                           \
    const int tlog_lvl_ = ::zelbo::tolm::logger::level::lvl;                                                     \
    if (::zelbo::tolm::logger::ShouldLog(tlog_lvl_)) {                                                           \
      uint64_t tlog_left_out_ = 0;                                                                               \
      long tlog_span_ = 0;                                                                                       \
      if (::zelbo::tolm::common::LogPeerPass(__FILE__, __LINE__, (peer), (interval_sec), (max), &tlog_left_out_, \
                                             &tlog_span_)) {                                                     \
        ::zelbo::tolm::logger::WriteLeftOut(&::zelbo::tolm::tag::get, tlog_lvl_, __FILE__, __LINE__, __func__,   \
                                            tlog_left_out_, tlog_span_, __VA_ARGS__);                            \
      }                                                                                                          \
    }                                                                                                            \
  } while (0)

// Process-wide bound: at most `max` attempts per interval across all threads
// reach the statement; the limiter is asked before the level test.
#define TLOG_EVERY(tag, lvl, interval_sec, max, ...)                                               \
  do {                                                                                             \
    if (::zelbo::tolm::common::WithFileLineFrequency(__FILE__, __LINE__, (interval_sec), (max))) { \
      TLOG(tag, lvl, __VA_ARGS__);                                                                 \
    }                                                                                              \
  } while (0)

// Stream statements: TLOG_STREAM(kv_logger, info) << "a " << a;
#define TLOG_STREAM_LIMIT(tag, lvl, interval_sec, max)                                                      \
  for (::zelbo::tolm::logger::StreamRecord tlog_rec_(::zelbo::tolm::logger::level::lvl, __FILE__, __LINE__, \
                                                     (interval_sec), (max));                                \
       tlog_rec_.Active(); tlog_rec_.Push(&::zelbo::tolm::tag::get, __func__))                              \
  tlog_rec_.Stream()
#define TLOG_STREAM(tag, lvl) TLOG_STREAM_LIMIT(tag, lvl, 0, 0)

#define TOLM_ASSERT(cond)                       \
  (__builtin_expect(static_cast<bool>(cond), 1) \
       ? (void)0                                \
       : ::zelbo::tolm::common::assertion::AssertFailedAt(#cond, __FILE__, __LINE__, __func__, __PRETTY_FUNCTION__))

#define TOLM_CHECK_OP_(a, b, op)                                                                     \
  ::zelbo::tolm::common::assertion::CheckOp(                                                         \
      (a), (b), [](const auto& tolm_x_, const auto& tolm_y_) -> bool { return tolm_x_ op tolm_y_; }, \
      "`" #a " " #op " " #b "'", __FILE__, __LINE__, __func__, __PRETTY_FUNCTION__)
#define TOLM_CHECK_EQ(a, b) TOLM_CHECK_OP_(a, b, ==)
#define TOLM_CHECK_NE(a, b) TOLM_CHECK_OP_(a, b, !=)
#define TOLM_CHECK_LT(a, b) TOLM_CHECK_OP_(a, b, <)
#define TOLM_CHECK_LE(a, b) TOLM_CHECK_OP_(a, b, <=)
#define TOLM_CHECK_GT(a, b) TOLM_CHECK_OP_(a, b, >)
#define TOLM_CHECK_GE(a, b) TOLM_CHECK_OP_(a, b, >=)
