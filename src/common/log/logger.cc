// The log statements' path to the module loggers and the core's filter; the
// file sink and its settings are in logger_setup.cc.
#include <time.h>

#include <algorithm>
#include <boost/log/attributes/scoped_attribute.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sources/global_logger_storage.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/log/log_settings.h"
#include "common/log/tsan_ignore.h"
#include "common/mutex.h"
#include "common/sysutils.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm {

namespace logging = boost::log;
using logging::trivial::severity_level;

// The module loggers: Boost.Log global loggers, built on first use.
namespace global_loggers {
#define TOLM_DEFINE_GLOBAL_LOGGER(tag, channel_name) \
  BOOST_LOG_INLINE_GLOBAL_LOGGER_CTOR_ARGS(tag, ::zelbo::tolm::logger::ModuleLogger, (std::string(channel_name)))
TOLM_LOG_MODULES(TOLM_DEFINE_GLOBAL_LOGGER)
#undef TOLM_DEFINE_GLOBAL_LOGGER
}  // namespace global_loggers

// Boost.Log's first-use check of a global logger reads its flag without
// ordering, so a thread could use a logger that another one is still
// building. A static of ours is initialised once, and every later caller is
// ordered after that.
#define TOLM_DEFINE_MODULE_GET(tag, channel)                            \
  logger::ModuleLogger& tag::get() {                                    \
    static logger::ModuleLogger& instance = global_loggers::tag::get(); \
    return instance;                                                    \
  }
TOLM_LOG_MODULES(TOLM_DEFINE_MODULE_GET)
#undef TOLM_DEFINE_MODULE_GET

namespace logger {

namespace {

// Attribute of audit records.
constexpr const char* kAuditAttr = "Audit";

// The level the core filter lets through (Logger::SetCoreSeverityLvl).
std::atomic<int> s_filter_level{0};

// The core's filter: audit records always pass; others need the enabled
// switch and the level. The core's own switch stays on, or audit records
// could not pass it.
void InstallCoreFilter() {
  logging::core::get()->set_filter([](const logging::attribute_value_set& attrs) {
    if (attrs.find(kAuditAttr) != attrs.end()) return true;
    if (!s_enabled_hint.load(std::memory_order_relaxed)) return false;
    auto sev = logging::extract<severity_level>("Severity", attrs);
    return sev && static_cast<int>(*sev) >= s_filter_level.load(std::memory_order_relaxed);
  });
}

const char* Basename(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

// "[tid] [file:line] [func()] " and, for limited statements, the limit text.
void AppendPrefix(fmt::memory_buffer& buf, const char* file, int line, const char* func, long interval_s,
                  unsigned long max_count, unsigned long count) {
  fmt::format_to(fmt::appender(buf), "[{}] [{}:{}] [{}()] ", GetSysTid(), Basename(file), line, func);
  if (interval_s > 0) {
    fmt::format_to(fmt::appender(buf), "{} ", common::MakeLimitStr(interval_s, max_count, count));
  }
}

void PushRecord(ModuleLogger& lg, logging::record& rec, const fmt::memory_buffer& buf) {
  {
    logging::record_ostream strm(rec);
    strm.write(buf.data(), static_cast<std::streamsize>(buf.size()));
    strm.flush();
  }
#if defined(QN_TSAN)
  // The statement's own reference to the record may be the last one: Boost
  // then frees the record inside the library, after the sink thread dropped
  // its reference, ordered by a count TSan does not see there. A TSan build
  // does not record this thread's accesses while it hands the record over
  // (locks still are); the sink thread's side is covered by SinkQueue.
  IgnoredHere ignored;
#endif
  lg.push_record(std::move(rec));
}

}  // namespace

long GetSysTid() { return static_cast<long>(common::sysutils::GetTid()); }

namespace {

// One record: the prefix, the formatted text and, when lines were left out
// before it, their count.
void WriteFormatted(LoggerGetter get, int lvl, const char* file, int line, const char* func, long interval_s,
                    unsigned long max_count, unsigned long count, uint64_t left_out, long span_s,
                    fmt::string_view format, fmt::format_args args) noexcept {
  try {
    ModuleLogger& lg = get();
    logging::record rec = lg.open_record(logging::keywords::severity = static_cast<severity_level>(lvl));
    if (!rec) {
      return;
    }
    fmt::memory_buffer buf;
    AppendPrefix(buf, file, line, func, interval_s, max_count, count);
    fmt::vformat_to(fmt::appender(buf), format, args);
    if (left_out != 0) {
      fmt::format_to(fmt::appender(buf), " ({} more like this in the last {} s)", left_out, span_s);
    }
    PushRecord(lg, rec, buf);
  } catch (...) {
    // A log statement never fails the operation that logs.
  }
}

}  // namespace

void VWrite(LoggerGetter get, int lvl, const char* file, int line, const char* func, long interval_s,
            unsigned long max_count, unsigned long count, fmt::string_view format, fmt::format_args args) noexcept {
  WriteFormatted(get, lvl, file, line, func, interval_s, max_count, count, 0, 0, format, args);
}

void VWriteLeftOut(LoggerGetter get, int lvl, const char* file, int line, const char* func, uint64_t left_out,
                   long span_s, fmt::string_view format, fmt::format_args args) noexcept {
  WriteFormatted(get, lvl, file, line, func, 0, 0, 0, left_out, span_s, format, args);
}

void WriteText(LoggerGetter get, int lvl, const char* file, int line, const char* func, long interval_s,
               unsigned long max_count, unsigned long count, std::string_view message) noexcept {
  try {
    ModuleLogger& lg = get();
    logging::record rec = lg.open_record(logging::keywords::severity = static_cast<severity_level>(lvl));
    if (!rec) {
      return;
    }
    fmt::memory_buffer buf;
    AppendPrefix(buf, file, line, func, interval_s, max_count, count);
    buf.append(message.data(), message.data() + message.size());
    PushRecord(lg, rec, buf);
  } catch (...) {
  }
}

void WriteBare(LoggerGetter get, int lvl, std::string_view message) noexcept {
  if (!ShouldLog(lvl)) return;
  try {
    ModuleLogger& lg = get();
    logging::record rec = lg.open_record(logging::keywords::severity = static_cast<severity_level>(lvl));
    if (!rec) {
      return;
    }
    fmt::memory_buffer buf;
    buf.append(message.data(), message.data() + message.size());
    PushRecord(lg, rec, buf);
  } catch (...) {
  }
}

void VWriteAudit(LoggerGetter get, const char* file, int line, const char* func, fmt::string_view format,
                 fmt::format_args args) noexcept {
  try {
    // The thread's tag lets the record past the core filter's level and
    // enabled tests (see InstallCoreFilter).
    BOOST_LOG_SCOPED_THREAD_TAG(kAuditAttr, true);
    ModuleLogger& lg = get();
    logging::record rec = lg.open_record(logging::keywords::severity = severity_level::warning);
    if (!rec) {
      return;
    }
    fmt::memory_buffer buf;
    AppendPrefix(buf, file, line, func, 0, 0, 0);
    fmt::vformat_to(fmt::appender(buf), format, args);
    PushRecord(lg, rec, buf);
  } catch (...) {
  }
}

bool StreamRecord::Limited() { return common::LogShouldLimit(file_, line_, interval_s_, max_count_, &count_); }

void StreamRecord::Push(LoggerGetter get, const char* func) {
  std::string message = os_->str();
  os_.reset();
  WriteText(get, lvl_, file_, line_, func, interval_s_, max_count_, count_, message);
}

}  // namespace logger

void Logger::Init(log_service_type type) {
  static std::once_flag s_init_once;
  std::call_once(s_init_once, [type] { Initialize(type); });
}

void Logger::Deinitialize() {
  logger::s_log_stopped.store(true, std::memory_order_relaxed);
  // Let statements already past their tests finish.
  struct timespec req = {0, 1000000};
  struct timespec rem;
  while (::nanosleep(&req, &rem) != 0 && errno == EINTR) {
    req = rem;
  }
}

void Logger::SetEnabled(bool enabled) {
  logger::s_enabled_hint.store(enabled, std::memory_order_relaxed);
  logger::InstallCoreFilter();
}

bool Logger::Enabled() { return logger::s_enabled_hint.load(std::memory_order_relaxed); }

void Logger::SetCoreSeverityLvl(int level) {
  core_severity_level.store(level, std::memory_order_relaxed);
  logger::s_filter_level.store(level, std::memory_order_relaxed);
  logger::InstallCoreFilter();
}

bool Logger::Flush(int64_t limit_ms) {
  struct Done {
    common::Mutex mu;
    common::CondVar cv;
    bool done GUARDED_BY(mu) = false;
  };
  auto state = std::make_shared<Done>();
  try {
    std::thread([state] {
      logging::core::get()->flush();
      common::MutexLock l(state->mu);
      state->done = true;
      state->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare (a failing process may be short of them).
    logging::core::get()->flush();
    return true;
  }
  // The sink's feeding thread has been seen asleep with a flush asked of it;
  // waking it again lets it carry the flush out.
  constexpr auto kWakeEvery = std::chrono::milliseconds(20);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<int64_t>(limit_ms, 0));
  common::MutexLock l(state->mu);
  while (!state->cv.wait_for(l, kWakeEvery, [&state]() EXCLUSIVE_LOCKS_REQUIRED(state->mu) { return state->done; })) {
    if (std::chrono::steady_clock::now() >= deadline) {
      std::fprintf(stderr, "log flush did not finish within %lld ms; going on without it\n",
                   static_cast<long long>(limit_ms));
      return false;
    }
    l.unlock();
    logger::WakeSinks();
    l.lock();
  }
  return true;
}

}  // namespace zelbo::tolm
