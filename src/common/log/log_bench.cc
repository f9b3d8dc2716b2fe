// Cost of log statements (suppressed and written) and of the process clock.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_channel_logger.hpp>
#include <boost/log/trivial.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/perf_clock/perf_clock.h"
#include "common/sysutils.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm {
namespace {

// Takes each record and drops it, so a written statement's cost is the front
// end's and the core's, not the disk's.
class NullBackend : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
 public:
  void consume(const boost::log::record_view& rec) {
    auto m = rec["Message"].extract<std::string>();
    benchmark::DoNotOptimize(m);
  }
};

class ScopedNullSink {
 public:
  ScopedNullSink() : sink_(boost::make_shared<Sink>(boost::make_shared<NullBackend>())) {
    boost::log::core::get()->add_sink(sink_);
  }
  ~ScopedNullSink() { boost::log::core::get()->remove_sink(sink_); }

 private:
  using Sink = boost::log::sinks::synchronous_sink<NullBackend>;
  boost::shared_ptr<Sink> sink_;
};

void BM_LogFilteredByLevel(benchmark::State& state) {
  Logger::SetCoreSeverityLvl(logger::level::info);
  int i = 0;
  for (auto _ : state) {
    TLOG_DEBUG(slot_logger, "slot {} region {} offset {}", i, 7, 4096);
    ++i;
  }
  Logger::SetCoreSeverityLvl(logger::level::trace);
}
BENCHMARK(BM_LogFilteredByLevel);

void BM_LogSuppressedByThreadLimiter(benchmark::State& state) {
  ScopedNullSink sink;
  int i = 0;
  for (auto _ : state) {
    TLOG_LIMIT(slot_logger, warning, 3600, 1, "slot {} region {} offset {}", i, 7, 4096);
    ++i;
  }
}
BENCHMARK(BM_LogSuppressedByThreadLimiter);

void BM_LogSuppressedProcessWide(benchmark::State& state) {
  ScopedNullSink sink;
  int i = 0;
  for (auto _ : state) {
    TLOG_EVERY(slot_logger, warning, 3600, 1, "slot {} region {} offset {}", i, 7, 4096);
    ++i;
  }
}
BENCHMARK(BM_LogSuppressedProcessWide)->Threads(1)->Threads(4);

void BM_LogWrittenNullSink(benchmark::State& state) {
  ScopedNullSink sink;
  int i = 0;
  for (auto _ : state) {
    TLOG_INFO(slot_logger, "slot {} region {} offset {}", i, 7, 4096);
    ++i;
  }
}
BENCHMARK(BM_LogWrittenNullSink);

// Peer: the same record through plain Boost.Log, message built by fmt.
void BM_PlainBoostLogWrittenNullSink(benchmark::State& state) {
  ScopedNullSink sink;
  boost::log::sources::severity_channel_logger_mt<boost::log::trivial::severity_level, std::string> lg(
      boost::log::keywords::channel = std::string("slotserver"));
  int i = 0;
  for (auto _ : state) {
    BOOST_LOG_SEV(lg, boost::log::trivial::info)
        << fmt::format("[{}] [{}:{}] [{}()] slot {} region {} offset {}", common::sysutils::GetTid(), "log_bench.cc",
                       __LINE__, __func__, i, 7, 4096);
    ++i;
  }
}
BENCHMARK(BM_PlainBoostLogWrittenNullSink);

// The real asynchronous file sink: the statement only queues its record, and
// every 4096 statements the run waits for the writer to catch up, so the queue
// stays bounded and the figure is a rate the writer can sustain.
void BM_LogWrittenAsyncFile(benchmark::State& state) {
  static std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tolm_log_bench_XXXXXX").string();
    std::string d = ::mkdtemp(tmpl.data());
    std::ofstream(d + "/log.ini") << "[Core]\nFilter=\"%Severity% >= info\"\nFileDir=\"" << d << "/active\"\nTarget=\""
                                  << d << "/target\"\nRotationSize=67108864\n";
    return d;
  }();
  static bool initialized = [] {
    Logger::Initialize(dir + "/log.ini", log_service_type::quarnode);
    std::atexit([] {
      // Drop the sink first: it rotates its file one last time on the way out.
      Logger::Flush();
      boost::log::core::get()->remove_all_sinks();
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    return true;
  }();
  benchmark::DoNotOptimize(initialized);
  int i = 0;
  for (auto _ : state) {
    TLOG_INFO(slot_logger, "slot {} region {} offset {}", i, 7, 4096);
    if ((++i & 4095) == 0) Logger::Flush();
  }
  Logger::Flush();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogWrittenAsyncFile);

void BM_PerfClockFioNow(benchmark::State& state) {
  common::PerfClock::Init();
  for (auto _ : state) {
    benchmark::DoNotOptimize(common::PerfClock::FioNow());
  }
  state.SetLabel(common::PerfClock::cycles_per_msec.load() != 0 ? "tsc" : "monotonic");
}
BENCHMARK(BM_PerfClockFioNow);

// Peer: CLOCK_MONOTONIC through the vDSO.
void BM_PerfClockMonoNow(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(common::PerfClock::MonoNow());
  }
}
BENCHMARK(BM_PerfClockMonoNow);

void BM_GetTid(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(common::sysutils::GetTid());
  }
}
BENCHMARK(BM_GetTid);

}  // namespace
}  // namespace zelbo::tolm
