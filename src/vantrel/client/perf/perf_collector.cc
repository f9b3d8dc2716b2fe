/*
 * Loops on the thread it is spawned on: sleep a period, log that thread's counters if any hold
 * samples, reset them, then look at the stop flag.
 */
#include "vantrel/client/perf/perf_collector.h"

#include <sstream>
#include <string>
#include <thread>

#include "tolm_log/tolm_log.h"
#include "vantrel/client/perf/perf_counter.h"

namespace zelbo::tolm::vantrel::client {

uint32_t CoClientPerfCollector::PeriodMs(uint64_t period_sec) {
  if (period_sec == 0) {
    TLOG_WARN(vantrelclient_logger, "vtl_client_perf_collect_period_sec=0 cannot work, using 1 s");
    period_sec = 1;
  }
  // Checked before multiplying: 4294967 s gives 4294967000 ms and fits, while 4294968 s would not.
  if (period_sec > UINT32_MAX / 1000) return UINT32_MAX;
  return static_cast<uint32_t>(period_sec * 1000);
}

int CoClientPerfCollector::CoEntry(std::weak_ptr<common::coroutine::CoroutineBase>) {
  ThreadPerf* perf = ThreadPerf::GetInstance();
  const uint32_t period_ms = PeriodMs(period_sec_);
  perf->ResetAll();
  if (stop_.load(std::memory_order_relaxed)) return 0;
  for (;;) {
    SleepMs(period_ms);
    const std::string report = perf->Report();
    if (!report.empty() && logger::ShouldLog(logger::level::info)) {
      std::ostringstream head;
      head << std::this_thread::get_id();
      TLOG_INFO(vantrelclient_logger, "Vantrel Client Perf (#{}):\n{}", head.str(), report);
    }
    // Runs whether or not a report was logged, so samples left out while info is off never show up
    // in a later period.
    perf->ResetAll();
    if (stop_.load(std::memory_order_relaxed)) return 0;
  }
}

}  // namespace zelbo::tolm::vantrel::client
