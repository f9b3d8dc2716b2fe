#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <boost/log/attributes/scoped_attribute.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/async_frontend.hpp>
#include <boost/log/sinks/unbounded_fifo_queue.hpp>
#include <boost/log/sources/global_logger_storage.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/log/utility/setup/filter_parser.hpp>
#include <boost/log/utility/setup/formatter_parser.hpp>
#include <boost/log/utility/setup/settings_parser.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "common/log/log_settings.h"
#include "common/sysutils.h"
#include "tolm_log/tolm_log.h"

#if defined(QN_TSAN)
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

namespace zelbo::tolm {

namespace logging = boost::log;
using logging::trivial::severity_level;

namespace {
constexpr mode_t kLogFileMode = 0640;

#if defined(QN_TSAN)
// The file sink's thread takes each record from a queue inside Boost.Log, and
// whichever thread drops a record's last reference frees it there too: both
// orders are kept by code not built for TSan, so they cannot be marked on the
// record. A TSan build does not record the sink thread's accesses to a record
// it was handed (taking it, formatting it, dropping it); everything else the
// sink and the statements do stays checked.
class IgnoredHere {
 public:
  IgnoredHere() { __tsan_ignore_thread_begin(); }
  ~IgnoredHere() { __tsan_ignore_thread_end(); }
  IgnoredHere(const IgnoredHere&) = delete;
  IgnoredHere& operator=(const IgnoredHere&) = delete;
};

// Boost's unbounded queue; it holds the record last taken until the next
// take, so that the sink loop's own release of it is never the last one.
class SinkQueue : public logging::sinks::unbounded_fifo_queue {
  using Base = logging::sinks::unbounded_fifo_queue;

 protected:
  SinkQueue() = default;
  template <typename ArgsT>
  explicit SinkQueue(const ArgsT& args) : Base(args) {}
  ~SinkQueue() {
    IgnoredHere ignored;
    held_ = logging::record_view();
  }

  bool try_dequeue_ready(logging::record_view& rec) {
    IgnoredHere ignored;
    held_ = logging::record_view();
    return Hold(Base::try_dequeue_ready(rec), rec);
  }
  bool try_dequeue(logging::record_view& rec) {
    IgnoredHere ignored;
    held_ = logging::record_view();
    return Hold(Base::try_dequeue(rec), rec);
  }
  bool dequeue_ready(logging::record_view& rec) {
    IgnoredHere ignored;
    held_ = logging::record_view();
    return Hold(Base::dequeue_ready(rec), rec);
  }

 private:
  bool Hold(bool taken, const logging::record_view& rec) {
    if (taken) held_ = rec;
    return taken;
  }

  // One feeding operation at a time (the frontend's own rule) touches it.
  logging::record_view held_;
};
#else
using SinkQueue = logging::sinks::unbounded_fifo_queue;
#endif
}  // namespace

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

void VWrite(LoggerGetter get, int lvl, const char* file, int line, const char* func, long interval_s,
            unsigned long max_count, unsigned long count, fmt::string_view format, fmt::format_args args) noexcept {
  try {
    ModuleLogger& lg = get();
    logging::record rec = lg.open_record(logging::keywords::severity = static_cast<severity_level>(lvl));
    if (!rec) {
      return;
    }
    fmt::memory_buffer buf;
    AppendPrefix(buf, file, line, func, interval_s, max_count, count);
    fmt::vformat_to(fmt::appender(buf), format, args);
    PushRecord(lg, rec, buf);
  } catch (...) {
    // A log statement never fails the operation that logs.
  }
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

void Logger::Initialize(const std::string& settings_file, log_service_type type) {
  namespace sinks = logging::sinks;
  namespace keywords = logging::keywords;
  using file_sink = sinks::asynchronous_sink<sinks::text_file_backend, SinkQueue>;

  auto core = logging::core::get();
  logging::add_common_attributes();
  logging::register_simple_formatter_factory<severity_level, char>("Severity");
  logging::register_simple_filter_factory<severity_level, char>("Severity");

  std::ifstream in(settings_file);
  logging::settings settings = logging::parse_settings(in);
  if (!settings.has_section("Core")) {
    throw std::runtime_error("No Core section specified in settings");
  }
  // A section reference extends its own path on every [], so look each key up
  // from the top.
  auto value = [&settings](const char* key) -> boost::optional<std::string> { return settings["Core"][key].get(); };

  boost::optional<std::string> filter = value("Filter");
  if (!filter) {
    throw std::runtime_error("No Filter specified in settings");
  }
  core_severity_level.store(logger::ParseFilterLevel(*filter), std::memory_order_relaxed);

  bool disabled = false;
  if (auto v = value("DisableLogging")) {
    disabled = logger::ParseSwitch("DisableLogging", *v);
  }
  SetEnabled(!disabled);

  boost::optional<std::string> file_dir = value("FileDir");
  if (!file_dir) {
    throw std::runtime_error("No FileDir specified in settings");
  }
  unsigned long rotation_size = 4294967295UL;
  if (auto v = value("RotationSize")) {
    rotation_size = param_cast_to_int<unsigned long, char>("RotationSize", *v);
  }
  std::string pattern = fmt::format("{}/{}_{}_%Y%m%d_%H%M%S_%N.log", *file_dir, logger::ServiceName(type), ::getpid());

  auto backend = boost::make_shared<sinks::text_file_backend>(
      keywords::file_name = pattern, keywords::rotation_size = rotation_size,
      keywords::open_mode = std::ios_base::out | std::ios_base::trunc,
      keywords::auto_newline_mode = sinks::insert_if_missing, keywords::enable_final_rotation = true);
  // Log lines name peers, callers and configuration values: the files are
  // for the server's user and its group, not for every local user.
  sinks::text_file_backend* raw_backend = backend.get();
  backend->set_open_handler(
      [raw_backend](std::ostream&) { (void)::chmod(raw_backend->get_current_file_name().c_str(), kLogFileMode); });
  auto sink = boost::make_shared<file_sink>(backend);

  // Unset, a formatter writes the message alone.
  logging::formatter format;
  if (auto v = value("Format")) {
    format = logging::parse_formatter(*v);
  }
#if defined(QN_TSAN)
  // The sink thread's reads of the record it formats (see SinkQueue).
  sink->set_formatter([format](const logging::record_view& rec, logging::formatting_ostream& strm) {
    IgnoredHere ignored;
    format(rec, strm);
  });
#else
  sink->set_formatter(format);
#endif
  if (filter) {
    SetCoreSeverityLvl(GetCoreSeverityLvl());
  }
  if (auto v = value("AutoFlush")) {
    backend->auto_flush(logger::ParseSwitch("AutoFlush", *v));
  }
  if (auto v = value("RotationTimePoint")) {
    backend->set_time_based_rotation(param_cast_to_rotation_time_point<char>("RotationTimePoint", *v));
  }
  if (auto target = value("Target")) {
    unsigned long max_size = ~0UL;
    unsigned long min_free_space = 0;
    if (auto v = value("MaxSize")) {
      max_size = param_cast_to_int<unsigned long, char>("MaxSize", *v);
    }
    if (auto v = value("MinFreeSpace")) {
      min_free_space = param_cast_to_int<unsigned long, char>("MinFreeSpace", *v);
    }
    backend->set_file_collector(sinks::file::make_collector(keywords::target = *target, keywords::max_size = max_size,
                                                            keywords::min_free_space = min_free_space));
  }
  // Throws "File collector is not set" without a target.
  backend->scan_for_files();
  core->add_sink(sink);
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

void Logger::Flush() { logging::core::get()->flush(); }

}  // namespace zelbo::tolm
