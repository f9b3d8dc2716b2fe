#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli.pb.h"
#include "common/perf_clock/perf_clock.h"
#include "common/rpc/server.h"
#include "kv/quarnode/cli/health.h"
#include "kv/quarnode/cli/perf_cmd.h"
#include "kv/quarnode/cluster/context.h"
#include "kv/quarnode/gc/mgr/gc_server_reach.h"
#include "kv/quarnode/perf_report/report.h"
#include "kv/quarnode/space/space_cache.h"
#include "kv/quarnode/testing/perf_workers.h"

namespace zelbo::tolm::kv::qn::cli {
namespace {

using test::FakeNetwork;

constexpr const char* kPerfUsage =
    "perf [--help] [--worker] [--lat] [--slot=<slot sn>] [--read] [--write] [--net] [--net=<worker>] [--store] "
    "[--reset] [--format=json|table]\n"
    "perf transport start\n"
    "perf transport stop";

::cli::Command Command(const std::string& text, const std::vector<std::pair<std::string, std::string>>& args) {
  ::cli::Command c;
  c.set_cmd(text);
  for (const auto& [k, v] : args) (*c.mutable_args())[k] = v;
  return c;
}

class PerfCmdTest : public test::PerfWorkersTest {
 protected:
  int Run(const std::string& text, const std::vector<std::pair<std::string, std::string>>& args, std::string* out) {
    *out = "stale";
    return PerfCmd(sched_, slots_.get()).Execute(Command(text, args), out);
  }
};

TEST_F(PerfCmdTest, OptionsPickTheirDumps) {
  AddSlot(7, 1);
  FakeNetwork::Get().SetWorkerStat([] { return std::string("tls"); });
  FakeNetwork::Get().SetGlobalStat("global");
  struct Case {
    std::vector<std::pair<std::string, std::string>> args;
    int code;
    std::string output;  // exact, or the start when `prefix` (after the window's line: "Window: ...\n")
    bool prefix;
  };
  const std::string dashes(110, '-');
  const Case cases[] = {
      {{}, 22, kPerfUsage, false},
      {{{"help", ""}}, 22, kPerfUsage, false},
      {{{"bogus", "1"}}, 22, kPerfUsage, false},
      // "worker" is looked at first, "reset" last.
      {{{"worker", ""}, {"lat", ""}}, 0, "[Workers Performance 120s. Units: us, MiB]:\n", true},
      {{{"lat", ""}, {"slot", ""}}, 0, "[Slots Composite Performance]:\n\n", true},
      {{{"slot", ""}}, 0, "[Slots Composite Performance]:\n R", true},
      {{{"slot", "7"}, {"read", ""}}, 0, "[Slot 7 Performance]:\n", true},
      {{{"slot", "abc"}}, 22, "invalid slot: abc.", false},
      {{{"slot", "7 "}}, 22, "invalid slot: 7 .", false},
      // Slot serial numbers start at 1.
      {{{"slot", "-1"}}, 22, "invalid slot: -1 (--slot takes a slot serial number, 1 or more).", false},
      {{{"slot", "0"}}, 22, "invalid slot: 0 (--slot takes a slot serial number, 1 or more).", false},
      {{{"read", ""}, {"write", ""}}, 0, " Read Performance | Index Cache hints:\n", true},
      {{{"write", ""}, {"net", ""}}, 0, " Write Performance | WAL Latencies (ns):\n", true},
      {{{"net", ""}, {"reset", ""}}, 0, "[Network Performance]:\n" + dashes + "\ntransport stat: \nglobal\n\n", false},
      // The worker's latency table, then its statistics (checked below).
      {{{"net", "1"}}, 0, "[Network Performance worker 1]:\n" + dashes + "\n" + fmt::format("{:>32}", "name"), true},
      // A worker that is no number is named as given, not as the digits
      // read before the first other character (0 is a worker).
      {{{"net", "abc"}}, 22, "invalid worker: abc (--net takes an I/O worker from 0 to 2).", false},
      {{{"net", "12x"}}, 22, "invalid worker: 12x (--net takes an I/O worker from 0 to 2).", false},
      {{{"net", "1x"}}, 22, "invalid worker: 1x (--net takes an I/O worker from 0 to 2).", false},
      {{{"net", "99999999999"}}, 22, "invalid worker: 99999999999 (--net takes an I/O worker from 0 to 2).", false},
      // Only the server's workers (three here).
      {{{"net", "99999"}}, 22, "invalid worker: 99999 (--net takes an I/O worker from 0 to 2).", false},
      {{{"net", "3"}}, 22, "invalid worker: 3 (--net takes an I/O worker from 0 to 2).", false},
      {{{"net", "-1"}}, 22, "invalid worker: -1 (--net takes an I/O worker from 0 to 2).", false},
      {{{"net", "2"}}, 0, "[Network Performance worker 2]:\n", true},
      {{{"reset", ""}}, 0, "", false},
  };
  for (const Case& c : cases) {
    std::string args;
    for (const auto& [k, v] : c.args) args += " --" + k + "=" + v;
    std::string out;
    EXPECT_EQ(Run("perf", c.args, &out), c.code) << args;
    if (c.prefix) {
      // The slot dumps state their window first.
      if (out.rfind("Window: ", 0) == 0) out.erase(0, out.find('\n') + 1);
      EXPECT_EQ(out.substr(0, c.output.size()), c.output) << args;
    } else {
      EXPECT_EQ(out, c.output) << args;
    }
  }
  EXPECT_EQ(std::string(kPerfUsage).size(), 178u);
  EXPECT_TRUE(FakeNetwork::Get().TransportPerf().empty());
  std::string worker;
  ASSERT_EQ(Run("perf", {{"net", "1"}}, &worker), 0);
  EXPECT_NE(worker.find("net poll interval"), std::string::npos) << worker;
  EXPECT_NE(worker.find("SendMsgCtxPool: used="), std::string::npos) << worker;
  const std::string tail = "transport stat, thread id: ";
  ASSERT_NE(worker.find(tail), std::string::npos) << worker;
  EXPECT_EQ(worker.substr(worker.size() - 5), "tls\n\n") << worker;
}

// Each slot dump says first what its counters cover, since the report to
// the master restarts them every cycle, and says it when they counted
// nothing: a reading a minute after a load is no longer a wall of zeros.
TEST_F(PerfCmdTest, SlotDumpsStateTheirWindow) {
  std::shared_ptr<Slot> slot = AddSlot(7, 1);
  perf::ReportTask::ResetForTest();
  const std::vector<std::pair<std::string, std::string>> dumps[] = {
      {{"slot", ""}}, {{"slot", "7"}}, {{"lat", ""}}, {{"read", ""}}, {{"write", ""}}};
  for (const auto& args : dumps) {
    std::string out;
    ASSERT_EQ(Run("perf", args, &out), 0);
    EXPECT_EQ(0u, out.rfind("Window: the slot tables since each slot opened (no report to the master resets them); "
                            "the worker tables the last 120 s; nothing counted in the window\n",
                            0))
        << args[0].first << ": " << out;
  }
  // A report armed (its first cycle 60 s on): the window runs from the start.
  perf::ReportOptions options;
  options.post_at = [](std::chrono::seconds, std::function<void()>&&) { return true; };
  perf::StartReport(std::move(options));
  OnWorker(1, [slot] {
    slot->counters->read_logger.Begin(0);
    slot->counters->read_logger.Record(0, 1000);
  });
  std::string out;
  ASSERT_EQ(Run("perf", {{"slot", "7"}}, &out), 0);
  EXPECT_EQ(0u, out.rfind("Window: the slot tables the last 0 s, since the server started (each report to the master, "
                          "every 60 s, restarts them); the worker tables the last 120 s\n[Slot 7 Performance]:\n",
                          0))
      << out;
  perf::ReportTask::ResetForTest();
}

// Every table as JSON with --format=json: one object, its tables under their
// keys and, for the slot dumps, their window.
TEST_F(PerfCmdTest, EveryTableAsJson) {
  AddSlot(7, 1);
  const struct {
    std::vector<std::pair<std::string, std::string>> args;
    std::vector<const char*> keys;
  } cases[] = {
      {{{"worker", ""}}, {"window_s", "workers", "chunk_latency_ns"}},
      {{{"lat", ""}}, {"slots", "read_latency_ns", "write_latency_ns", "inflights", "worker_latency_ns", "window"}},
      {{{"slot", "7"}}, {"slots", "read_latency_ns", "write_latency_ns", "inflights", "window"}},
      {{{"read", ""}}, {"index_cache", "read_sizes", "window"}},
      {{{"write", ""}}, {"wal_latency_ns", "wal_batch_bytes", "window"}},
      {{{"net", ""}}, {"network"}},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.emplace_back("format", "json");
    std::string out;
    ASSERT_EQ(Run("perf", args, &out), 0) << out;
    boost::json::object o;
    ASSERT_NO_THROW(o = boost::json::parse(out).as_object()) << out;
    std::vector<std::string> keys;
    for (const auto& kv : o) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, std::vector<std::string>(c.keys.begin(), c.keys.end())) << out;
  }
  std::string out;
  auto cache = std::make_shared<SpaceCache>();
  ASSERT_EQ(
      PerfCmd(sched_, slots_.get(), cache.get()).Execute(Command("perf", {{"store", ""}, {"format", "json"}}), &out),
      0);
  // With the chunk store's last answer, whatever the asks before left.
  boost::json::object store = boost::json::parse(out).as_object();
  EXPECT_EQ(1u, store.erase("chunk_store")) << out;
  // The GC server's reach is said without a capacity too (null: nothing tried).
  EXPECT_EQ(boost::json::serialize(store),
            R"({"kind":"chunk store","state":"unknown","gc_server_unreachable":null,"gc_server":null})");
  EXPECT_EQ(Run("perf", {{"worker", ""}, {"format", "xml"}}, &out), 22);
  EXPECT_EQ(out, kPerfUsage);
}

// "--store": the store's fill as the space cache holds it.
TEST_F(PerfCmdTest, StoreOptionShowsTheFill) {
  auto cache = std::make_shared<SpaceCache>();
  std::string out;
  ASSERT_EQ(PerfCmd(sched_, slots_.get(), cache.get()).Execute(Command("perf", {{"store", ""}}), &out), 0);
  // The chunk store's last ask, if any in this process, follows.
  EXPECT_EQ(0u, out.rfind("store: unknown; the master has not told the space's capacity yet", 0)) << out;
  slotmasterpb::SpaceCapacityInfo capacity;
  capacity.set_total_capacity(int64_t{8} << 30);
  capacity.set_available_capacity(int64_t{1} << 30);
  cache->SetSpaceCapacity(capacity);
  SpacePressure pressure;
  pressure.free_percent = 12;
  pressure.gc_below_percent = 20;
  pressure.gc = true;
  pressure.gc_starts = 3;
  cache->set_pressure(pressure);
  ASSERT_EQ(PerfCmd(sched_, slots_.get(), cache.get()).Execute(Command("perf", {{"store", ""}}), &out), 0);
  // The capacity's age is the clock's: only the parts around it.
  EXPECT_EQ(0u, out.find("store: short of free space; used 7.0 GiB of 8.0 GiB, 12% free (capacity ")) << out;
  EXPECT_NE(std::string::npos,
            out.find(" s old); gc under pressure at 20% free or less: collecting (3 jobs so far); writes not limited"))
      << out;
}

// "--store" says what health says of the store: a fill the master told
// before the store went silent reads "fine" no more, and the GC server a
// job could not reach is named.
TEST_F(PerfCmdTest, StoreOptionAgreesWithHealth) {
  constexpr int64_t kMs = 1000 * 1000;
  static int run = 0;  // the probe's and the reach's state are process-wide
  ++run;
  const std::string masters = fmt::format("10.0.1.{}:9210", run);
  // A later probe of the GC server named here finds it answering: the
  // server lives as long as the process.
  static auto* answering = [] {
    auto* server = new common::rpc::Server;
    EXPECT_EQ(0, server->Start("127.0.0.1:0", nullptr));
    return server;
  }();
  const std::string gc_server = "127.0.0.1:" + std::to_string(answering->listen_port());
  auto cache = std::make_shared<SpaceCache>();
  slotmasterpb::SpaceCapacityInfo capacity;
  capacity.set_total_capacity(int64_t{8} << 30);
  capacity.set_available_capacity(int64_t{6} << 30);
  cache->SetSpaceCapacity(capacity);
  const struct {
    const char* what;
    bool answered;
    bool gc_reached;
    const char* starts;
    const char* has;  // also in the line; empty: nothing of the GC server
    const char* json_state;
  } cases[] = {
      {"answering", true, true, "store: fine; used 2.0 GiB of 8.0 GiB", "", "fine"},
      {"not answering", false, true, "store: not answering for 3.", "", "not answering"},
      {"GC server away", true, false, "store: fine; used 2.0 GiB", "; the GC server 127.0.0.1:", "fine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t now = common::context::Context::NowNs();
    // A new set of masters is asked at once: silent since 3.2 s ago.
    const std::string asked = masters + (c.answered ? "" : ",10.0.2.1:9210");
    ASSERT_TRUE(ProbeChunkStore(
        asked, [&](const std::string&) { return c.answered ? common::Error() : common::Error(1008); },
        now - 3200 * kMs));
    const int64_t perf_now = static_cast<int64_t>(common::PerfClock::FioNow());
    if (!c.gc_reached) {
      // Failing for 45 s, tried last just now (no probe is due).
      gc::NoteGcServerReach(gc_server, common::Error(1008), perf_now - 45000 * kMs);
      gc::NoteGcServerReach(gc_server, common::Error(1008), perf_now);
    }
    std::string out;
    ASSERT_EQ(PerfCmd(sched_, slots_.get(), cache.get()).Execute(Command("perf", {{"store", ""}}), &out), 0);
    EXPECT_EQ(0u, out.rfind(c.starts, 0)) << out;
    EXPECT_EQ(*c.has == '\0', out.find("GC server") == std::string::npos) << out;
    if (*c.has != '\0') {
      EXPECT_NE(std::string::npos, out.find(c.has)) << out;
      EXPECT_NE(std::string::npos, out.find(" not reached for 45.")) << out;
    }
    ASSERT_EQ(
        PerfCmd(sched_, slots_.get(), cache.get()).Execute(Command("perf", {{"store", ""}, {"format", "json"}}), &out),
        0);
    const boost::json::object o = boost::json::parse(out).as_object();
    EXPECT_EQ(c.json_state, o.at("state").as_string()) << out;
    const boost::json::value* answer = o.if_contains("chunk_store");
    EXPECT_TRUE(answer != nullptr && answer->is_object() && answer->at("answered").as_bool() == c.answered) << out;
    const boost::json::value* reach = o.if_contains("gc_server_unreachable");
    EXPECT_TRUE(reach != nullptr && reach->is_null() == c.gc_reached) << out;
    // Answering and reached again, for the cases after.
    ASSERT_TRUE(ProbeChunkStore(
        masters + ",10.0.3.1:9210", [](const std::string&) { return common::Error(); }, now));
    gc::NoteGcServerReach(gc_server, common::Error(), perf_now);
  }
}

TEST_F(PerfCmdTest, WorkerAndLatencyOptionsTogetherDumpTheWorkersOnly) {
  std::string out;
  ASSERT_EQ(Run("perf", {{"lat", ""}, {"worker", ""}}, &out), 0);
  EXPECT_NE(out.find("[Chunk Latency. Unit: ns]:"), std::string::npos);
  EXPECT_EQ(out.find("[Worker Latency (ns)]:"), std::string::npos);
  EXPECT_EQ(out.find("[Slots Composite Performance]"), std::string::npos);
}

TEST_F(PerfCmdTest, TransportSwitchesMatchTheCommandTextInAnyCase) {
  FakeNetwork::Get().transport()->ScriptSet(-5);  // ignored
  std::string out;
  EXPECT_EQ(Run("PERF TRANSPORT START", {{"worker", ""}}, &out), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(Run("perf Transport stop", {}, &out), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(Run("perf transport sto", {}, &out), 22);
  EXPECT_EQ(FakeNetwork::Get().TransportPerf(), (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace zelbo::tolm::kv::qn::cli
