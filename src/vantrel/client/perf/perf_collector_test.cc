/*
 * Checks the collector in two ways: its period conversion by direct calls, and its loop by
 * spawning it in an environment whose clock the test moves with Advance. Collector and test share
 * the counters of one thread, so a sample put by the test lands in the next report. Log records
 * are captured and compared as text. The longer tests run in a lambda that returns the first
 * failure as a string, empty for success, so the environment and the capture are gone before the
 * expectation runs.
 */
#include "vantrel/client/perf/perf_collector.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/coroutine/testing/toy_env.h"
#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"
#include "config/configs.h"
#include "tolm_log/tolm_log.h"
#include "vantrel/client/client/client_configs.h"
#include "vantrel/client/perf/perf_counter.h"
#include "vantrel/client/testing/settings_env.h"

namespace zelbo::tolm::vantrel::client {
namespace {

using common::coroutine::CoroutineBase;
using ::zelbo::tolm::test::CapturedRecord;
using ::zelbo::tolm::test::ScopedCapture;

// Settings whose period is `period` (null: no file, the default).
// The file is read at once and its directory goes with it.
ClientSettings WithPeriod(const char* period) {
  const std::string dir = ::zelbo::tolm::test::MakeTempDir("vtl-perf");
  const std::string path = dir + "/tolm.conf";
  if (period != nullptr)
    std::ofstream(path) << "[vantrel_client]\nvtl_client_perf_collect_period_sec = " << period << "\n";
  ClientSettings settings = ClientSettings::FromFile(path);
  ::zelbo::tolm::test::RemoveTempDir(dir);
  return settings;
}

// A collector with the period of the environment's settings, as the client
// makes its own.
std::shared_ptr<CoClientPerfCollector> CollectorFor(const test::SettingsEnv& env) {
  return std::make_shared<CoClientPerfCollector>(env.settings()->configs->vtl_client_perf_collect_period_sec);
}

// Returns every report since the capture began, since reading does not use records up: a later
// call sees the earlier reports again, so tests compare totals. Text before the marker is cut off,
// which lets a whole report be compared for equality.
std::vector<std::string> Reports(ScopedCapture& capture) {
  std::vector<std::string> out;
  for (const CapturedRecord& r : capture.Records()) {
    if (r.message.find("Vantrel Client Perf (#") != std::string::npos) {
      EXPECT_EQ(r.severity, 2);
      EXPECT_EQ(r.channel, "vantrelclient");
      out.push_back(r.message.substr(r.message.find("Vantrel Client Perf (#")));
    }
  }
  return out;
}

// Formats the id just as the collector does for its heading. The two match because the environment
// runs the coroutine on the test's own thread.
std::string ThisThread() {
  std::ostringstream os;
  os << std::this_thread::get_id();
  return os.str();
}

TEST(VtlPerfCollector, PeriodsAreWholeSecondsClampedTo32BitMilliseconds) {
  ScopedCapture capture;
  // 4294967 is UINT32_MAX / 1000 rounded down, the last value that is multiplied. UINT64_MAX shows
  // that the clamp comes before the product, which would wrap even in 64 bits.
  const struct {
    uint64_t sec;
    uint32_t ms;
  } cases[] = {{1, 1000}, {60, 60000}, {4294967, 4294967000u}, {4294968, UINT32_MAX}, {UINT64_MAX, UINT32_MAX}};
  for (const auto& c : cases) EXPECT_EQ(CoClientPerfCollector::PeriodMs(c.sec), c.ms) << c.sec;
  // Must come before the call with 0, the one period that warns; after that call exactly one
  // record is expected.
  EXPECT_TRUE(capture.Records().empty());
  EXPECT_EQ(CoClientPerfCollector::PeriodMs(0), 1000u) << "0 would never give the loop back";
  const auto records = capture.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].severity, 3);
  EXPECT_NE(records[0].message.find("vtl_client_perf_collect_period_sec=0"), std::string::npos);
}

// One period's samples make one report, in key order; a period without
// samples makes none; the counters start afresh after each period.
TEST(VtlPerfCollector, ReportsEachPeriodsSamplesOnce) {
  const std::string what = [] {
    test::SettingsEnv env(WithPeriod(nullptr));  // no file: 60 s
    ScopedCapture capture;
    auto collector = CollectorFor(env);
    ThreadPerf::GetCounter("cc_seal_lat")->Put(99);  // before the start: reset away
    env.Spawn(std::shared_ptr<CoroutineBase>(collector), nullptr);
    env.Drain();
    // Drain has run the coroutine up to its first sleep. Comparing the whole list also shows that
    // no second timer is pending.
    if (env.TimerDeadlines() != std::vector<uint64_t>{60000}) return std::string("no 60 s sleep");
    ThreadPerf::GetCounter("mds_open_lat")->Put(30);
    ThreadPerf::GetCounter("mds_open_lat")->Put(10);
    ThreadPerf::GetCounter("cc_alloc_lat")->Put(7);
    // Stops 1 ms short of the deadline, so the next Advance(1) pins the report to exactly 60000
    // ms.
    env.Advance(59999);
    if (!Reports(capture).empty()) return std::string("reported before the period ended");
    env.Advance(1);
    std::vector<std::string> reports = Reports(capture);
    // cc_alloc_lat comes first although it was recorded last, as the order is by key. For
    // mds_open_lat, 30 and 10 give sum 40 and average 40 / 2 = 20. The 99 put into cc_seal_lat
    // before the spawn must be absent.
    const std::string want = "Vantrel Client Perf (#" + ThisThread() +
                             "):\n"
                             "cc_alloc_lat(us): samples:1 max:7 min:7 sum:7 aver:7\n"
                             "mds_open_lat(us): samples:2 max:30 min:10 sum:40 aver:20\n";
    if (reports.size() != 1 || reports[0] != want) {
      return "first period: " + std::to_string(reports.size()) + " reports" +
             (reports.empty() ? std::string() : ", the first:\n" + reports[0]);
    }
    if (ThreadPerf::GetCounter("mds_open_lat")->Samples() != 0) return std::string("not reset after the report");
    env.Advance(60000);
    // Still 1, the report of the first period: the second one added nothing.
    if (Reports(capture).size() != 1) return std::string("a period without samples was reported");
    // The collector is asleep here and reads the flag only after waking, so a sample put after
    // Stop is still reported before the coroutine ends.
    collector->Stop();
    ThreadPerf::GetCounter("cc_read_lat")->Put(1);
    env.Advance(60000);
    reports = Reports(capture);
    if (reports.size() != 2 || reports[1].find("cc_read_lat(us): samples:1") == std::string::npos) {
      return std::string("the period the stop fell in was not reported");
    }
    if (collector->state() != CoroutineBase::kFinished) return std::string("did not end after the stop");
    if (!env.TimerDeadlines().empty()) return std::string("still sleeping");
    return std::string();
  }();
  EXPECT_EQ(what, "");
  ::zelbo::tolm::test::RemoveTempDir("");
}

TEST(VtlPerfCollector, StopBeforeTheFirstSleepAndQuietInfoLevel) {
  const std::string what = [] {
    test::SettingsEnv env(WithPeriod("0"));
    ScopedCapture capture;
    auto stopped = CollectorFor(env);
    stopped->Stop();
    env.Spawn(std::shared_ptr<CoroutineBase>(stopped), nullptr);
    env.Drain();
    // An early stop returns ahead of the loop, so no timer may have been set.
    if (stopped->state() != CoroutineBase::kFinished || !env.TimerDeadlines().empty()) {
      return std::string("a collector stopped before its start slept");
    }
    auto collector = CollectorFor(env);
    env.Spawn(std::shared_ptr<CoroutineBase>(collector), nullptr);
    env.Drain();
    if (env.TimerDeadlines() != std::vector<uint64_t>{1000}) return std::string("period 0 did not become 1 s");
    // With the level at warning the collector's info check fails, so the sample is neither logged
    // nor kept.
    Logger::SetCoreSeverityLvl(logger::level::warning);
    ThreadPerf::GetCounter("cc_query_lat")->Put(4);
    env.Advance(1000);
    // Set before the checks below, because they return early and would otherwise leave the raised
    // level to later tests.
    Logger::SetCoreSeverityLvl(logger::level::trace);
    if (!Reports(capture).empty()) return std::string("reported with info records off");
    if (ThreadPerf::GetCounter("cc_query_lat")->Samples() != 0) return std::string("not reset with info off");
    return std::string();
  }();
  EXPECT_EQ(what, "");
  ::zelbo::tolm::test::RemoveTempDir("");
}

}  // namespace
}  // namespace zelbo::tolm::vantrel::client
