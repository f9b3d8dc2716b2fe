// Logger::Initialize: the asynchronous file sink and the settings file that
// configures it.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/log/core.hpp>
#include <boost/log/sinks/async_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/sinks/unbounded_fifo_queue.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/log/utility/setup/formatter_parser.hpp>
#include <boost/log/utility/setup/settings_parser.hpp>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/log/log_settings.h"
#include "common/log/tsan_ignore.h"
#include "common/mutex.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm {

namespace logging = boost::log;
using logging::trivial::severity_level;

namespace {
constexpr mode_t kLogFileMode = 0640;

std::atomic<int> g_lost_wakeups{0};
// File sinks' feeding threads waiting for records now, and the waits begun.
std::atomic<int> g_waiting_feeders{0};
std::atomic<int64_t> g_feeder_waits{0};

#if defined(QN_TSAN)
using logger::IgnoredHere;
#endif

// Boost's unbounded queue, with a wake-up that flushes can repeat (see
// Logger::Flush). Under TSan it also holds the record last taken until the
// next take, so that the sink loop's own release of it is never the last one.
class SinkQueue : public logging::sinks::unbounded_fifo_queue {
  using Base = logging::sinks::unbounded_fifo_queue;

 public:
  // Makes the feeding thread's wait return; it then feeds what is queued and
  // a flush it was asked for.
  void Wake() { interrupt_dequeue(); }

 protected:
  SinkQueue() = default;
  template <typename ArgsT>
  explicit SinkQueue(const ArgsT& args) : Base(args) {}
#if defined(QN_TSAN)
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
#endif
  // The feeding thread's wait for records: it looks at a flush asked of it
  // only before and after.
  bool dequeue_ready(logging::record_view& rec) {
    g_feeder_waits.fetch_add(1, std::memory_order_relaxed);
    g_waiting_feeders.fetch_add(1, std::memory_order_relaxed);
#if defined(QN_TSAN)
    IgnoredHere ignored;
    held_ = logging::record_view();
    const bool taken = Hold(Base::dequeue_ready(rec), rec);
#else
    const bool taken = Base::dequeue_ready(rec);
#endif
    g_waiting_feeders.fetch_sub(1, std::memory_order_relaxed);
    return taken;
  }
  void interrupt_dequeue() {
    int lost = g_lost_wakeups.load(std::memory_order_relaxed);
    while (lost > 0) {
      if (g_lost_wakeups.compare_exchange_weak(lost, lost - 1, std::memory_order_relaxed)) return;
    }
    Base::interrupt_dequeue();
  }

#if defined(QN_TSAN)
 private:
  bool Hold(bool taken, const logging::record_view& rec) {
    if (taken) held_ = rec;
    return taken;
  }

  // One feeding operation at a time (the frontend's own rule) touches it.
  logging::record_view held_;
#endif
};

using FileSink = logging::sinks::asynchronous_sink<logging::sinks::text_file_backend, SinkQueue>;

// Every file sink set up, for WakeSinks; a sink taken out of the core is
// dropped here when it is gone.
common::Mutex g_sinks_mu;
std::vector<boost::weak_ptr<FileSink>> g_sinks GUARDED_BY(g_sinks_mu);

// Whether `pid` names no process: a file of that run is closed for good. A
// process we may not signal is running (and may still write its file).
bool RunEnded(long pid) {
  if (pid <= 0 || pid > INT_MAX || pid == ::getpid()) return false;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// The files that runs of `service` ended without closing (killed, or
// stopped before their files were closed) left in `file_dir` go to the
// collector as if rotated: they count against its bound like the others.
// The run's process id in a file name SERVICE_PID_YYYYMMDD_HHMMSS_N.log of
// `service`, 0 for any other name. (Read by hand: <regex> cost this unit
// a third of its compile time.)
long RunOfFile(std::string_view file, std::string_view service) {
  if (!file.starts_with(service) || !file.ends_with(".log")) return 0;
  file.remove_prefix(service.size());
  file.remove_suffix(4);
  // `_` and a run of digits, `min` to `max` of them, taken off the front.
  auto digits = [&file](size_t min, size_t max, long* value) {
    if (file.empty() || file.front() != '_') return false;
    size_t n = 1;
    while (n < file.size() && file[n] >= '0' && file[n] <= '9') ++n;
    if (n - 1 < min || n - 1 > max) return false;
    if (value != nullptr) *value = std::strtol(std::string(file.substr(1, n - 1)).c_str(), nullptr, 10);
    file.remove_prefix(n);
    return true;
  };
  long pid = 0;
  const bool ok = digits(1, 10, &pid) && digits(8, 8, nullptr) && digits(6, 6, nullptr) &&
                  digits(1, std::string_view::npos, nullptr) && file.empty();
  return ok ? pid : 0;
}

void StoreFilesOfEndedRuns(logging::sinks::file::collector& collector, const std::string& file_dir,
                           const std::string& service) {
  std::vector<std::filesystem::path> ended;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(file_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    const long pid = RunOfFile(file, service);
    if (pid != 0 && RunEnded(pid)) {
      ended.push_back(it->path());
    }
  }
  for (const std::filesystem::path& path : ended) {
    try {
      collector.store_file(path.string());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "log file %s of an ended run stays where it is: %s\n", path.c_str(), e.what());
    }
  }
}
}  // namespace

void Logger::Initialize(const std::string& settings_file, log_service_type type) {
  namespace sinks = logging::sinks;
  namespace keywords = logging::keywords;

  auto core = logging::core::get();
  logging::add_common_attributes();
  // For %Severity% in Format. No filter factory: the Filter key is the
  // server's own level (ParseFilterLevel), never handed to Boost's filter
  // parser, whose factory costs the build some 2 s of templates.
  logging::register_simple_formatter_factory<severity_level, char>("Severity");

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
  auto sink = boost::make_shared<FileSink>(backend);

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
    auto collector = sinks::file::make_collector(keywords::target = *target, keywords::max_size = max_size,
                                                 keywords::min_free_space = min_free_space);
    backend->set_file_collector(collector);
    // The backend's own scan finds only this process's files (its pattern
    // names the pid): the files of every run count against the bound.
    backend->scan_for_files();
    collector->scan_for_files(sinks::file::scan_matching,
                              fmt::format("{}/{}_%N_%Y%m%d_%H%M%S_%N.log", *target, logger::ServiceName(type)));
    StoreFilesOfEndedRuns(*collector, *file_dir, logger::ServiceName(type));
  } else {
    // Throws "File collector is not set".
    backend->scan_for_files();
  }
  {
    common::MutexLock l(g_sinks_mu);
    g_sinks.push_back(sink);
  }
  core->add_sink(sink);
}

void Logger::Close() {
  Deinitialize();
  // A feeding thread that could not write what was queued may still be
  // writing: its file stays open where it is.
  if (!Flush()) return;
  std::vector<boost::shared_ptr<FileSink>> live;
  {
    common::MutexLock l(g_sinks_mu);
    for (const boost::weak_ptr<FileSink>& w : g_sinks) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
    g_sinks.clear();
  }
  for (const boost::shared_ptr<FileSink>& sink : live) {
    logging::core::get()->remove_sink(sink);
    sink->stop();
    try {
      sink->locked_backend()->rotate_file();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "closing the log file failed: %s\n", e.what());
    }
  }
}

namespace logger {

void WakeSinks() {
  std::vector<boost::shared_ptr<FileSink>> live;
  {
    common::MutexLock l(g_sinks_mu);
    std::erase_if(g_sinks, [&live](const boost::weak_ptr<FileSink>& w) {
      auto s = w.lock();
      if (!s) return true;
      live.push_back(std::move(s));
      return false;
    });
  }
  for (auto& s : live) s->Wake();
}

void LoseSinkWakeupsForTest(int count) { g_lost_wakeups.store(count, std::memory_order_relaxed); }

int64_t SinkFeederWaitForTest() {
  const int64_t begun = g_feeder_waits.load(std::memory_order_relaxed);
  return g_waiting_feeders.load(std::memory_order_relaxed) > 0 ? begun : -1;
}

}  // namespace logger

}  // namespace zelbo::tolm
