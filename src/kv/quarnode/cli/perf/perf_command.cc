// The console command "perf" over the performance dumps.
#include <fmt/format.h>

#include <boost/json.hpp>
#include <sstream>
#include <string>
#include <string_view>

#include "cli.pb.h"
#include "common/string_to_number.h"
#include "common/text.h"
#include "kv/quarnode/cli/health.h"
#include "kv/quarnode/cli/perf_cmd.h"
#include "kv/quarnode/log_limits.h"
#include "kv/quarnode/perf_report/dump.h"
#include "kv/quarnode/perf_report/report.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/slot/slot_service.h"
#include "kv/quarnode/space/space_cache.h"
#include "network/network.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::cli {

using common::EqualsIgnoringCase;

namespace {

constexpr const char* kUsage =
    "perf [--help] [--worker] [--lat] [--slot=<slot sn>] [--read] [--write] [--net] [--net=<worker>] [--store] "
    "[--reset] [--format=json|table]\n"
    "perf transport start\n"
    "perf transport stop";
constexpr int kUsageCode = 22;

#define PERF_CMD_DEBUG(...) TLOG_LIMIT(slot_logger, debug, kBurstLogLimit.interval_s, kBurstLogLimit.max, __VA_ARGS__)

// Before the server made its slot service.
const SlotService& NoSlots() {
  static const SlotService kNoSlots;
  return kNoSlots;
}

template <typename Dump>
std::string DumpText(Dump dump) {
  std::ostringstream os;
  dump(os);
  return std::move(os).str();
}

// What the slot tables cover: the report to the master resets their
// counters every cycle. `counted`: whether they hold any request.
std::string WindowLine(const perf::CounterWindow& w, bool counted) {
  std::string line;
  if (!w.running) {
    line = "Window: the slot tables since each slot opened (no report to the master resets them)";
  } else {
    line = fmt::format(
        "Window: the slot tables the last {} s, since {} (each report to the master, every {} s, "
        "restarts them)",
        w.seconds, w.reset ? "the last report" : "the server started", w.every_s);
  }
  line += "; the worker tables the last 120 s";
  if (!counted) line += "; nothing counted in the window";
  return line + "\n";
}

boost::json::object WindowJson(const perf::CounterWindow& w, bool counted) {
  boost::json::object o{{"slot_tables_since", !w.running ? "slot opened"
                                              : w.reset  ? "last report"
                                                         : "server start"},
                        {"worker_tables_s", 120},
                        {"counted", counted}};
  if (w.running) {
    o["slot_tables_s"] = w.seconds;
    o["report_every_s"] = w.every_s;
  }
  return o;
}

// A dump of the slots' counters, its window stated before it (text) or
// beside it (JSON).
template <typename Dump>
std::string SlotDump(bool json, Dump dump) {
  perf::TableSink out(json);
  dump(out);
  const perf::CounterWindow w = perf::SlotCounterWindow();
  out.Put("window", WindowJson(w, out.counted()));
  const bool counted = out.counted();
  std::string tables = out.Take();
  return json ? tables : WindowLine(w, counted) + tables;
}

}  // namespace

int PerfCmd::Execute(const ::cli::Command& cmd, std::string* output) {
  output->clear();
  if (EqualsIgnoringCase(cmd.cmd(), "perf transport start")) {
    network::StartTransportPerf();
    return 0;
  }
  if (EqualsIgnoringCase(cmd.cmd(), "perf transport stop")) {
    network::StopTransportPerf();
    return 0;
  }
  const auto& args = cmd.args();
  const SlotService& slots = slots_ != nullptr ? *slots_ : NoSlots();
  // Every table also as JSON; any other format is refused.
  bool json = false;
  if (auto it = args.find("format"); it != args.end()) {
    if (it->second != "json" && it->second != "table") {
      *output = kUsage;
      return kUsageCode;
    }
    json = it->second == "json";
  }
  if (args.contains("worker")) {
    perf::TableSink out(json);
    perf::DumpWorkers(out, workers_);
    *output = out.Take();
    PERF_CMD_DEBUG("perf --worker: {}", *output);
    return 0;
  }
  if (args.contains("lat")) {
    *output = SlotDump(json, [&](perf::TableSink& out) { perf::DumpLatency(out, workers_, slots); });
    PERF_CMD_DEBUG("perf --lat: {}", *output);
    return 0;
  }
  if (auto it = args.find("slot"); it != args.end()) {
    const std::string& v = it->second;
    if (v.empty()) {
      *output = SlotDump(json, [&](perf::TableSink& out) { perf::DumpSlot(out, workers_, slots); });
      PERF_CMD_DEBUG("perf --slot: {}", *output);
      return 0;
    }
    int slot_sn = -1;
    if (!common::StringToInt(v, &slot_sn)) {
      *output = "invalid slot: " + v + ".";
      return kUsageCode;
    }
    // Slot serial numbers start at 1: a lower one names no slot and its
    // tables would be all zeros.
    if (slot_sn < 1) {
      *output = fmt::format("invalid slot: {} (--slot takes a slot serial number, 1 or more).", slot_sn);
      return kUsageCode;
    }
    *output = SlotDump(json, [&](perf::TableSink& out) { perf::DumpSlot(out, workers_, slots, slot_sn); });
    PERF_CMD_DEBUG("perf --slot={}: {}", slot_sn, *output);
    return 0;
  }
  if (args.contains("read")) {
    *output = SlotDump(json, [&](perf::TableSink& out) { perf::DumpRead(out, workers_, slots); });
    return 0;
  }
  if (args.contains("write")) {
    *output = SlotDump(json, [&](perf::TableSink& out) { perf::DumpWrite(out, workers_, slots); });
    return 0;
  }
  if (auto it = args.find("net"); it != args.end()) {
    const std::string& v = it->second;
    int worker = -1;
    const int count = workers_ != nullptr && workers_->started() ? workers_->WorkerCount() : 0;
    if (v.empty()) {
      *output = DumpText([](std::ostream& os) { perf::DumpNetwork(os); });
    } else if (!common::StringToInt(v, &worker) || worker < 0 || worker >= count) {
      // The collection posts to the worker numbered modulo the count: a
      // number past the workers would show another worker's tables under
      // its own heading, a negative one nothing. Named as given: the digits
      // before a stray character may be a worker.
      *output = count > 0 ? fmt::format("invalid worker: {} (--net takes an I/O worker from 0 to {}).", v, count - 1)
                          : fmt::format("invalid worker: {} (--net: the server runs no I/O worker).", v);
      return kUsageCode;
    } else {
      *output = DumpText([this, worker](std::ostream& os) { perf::DumpNetwork(os, workers_, worker); });
    }
    // The statistics are the network library's text: in JSON, one string.
    if (json) *output = boost::json::serialize(boost::json::object{{"network", *output}});
    PERF_CMD_DEBUG("perf --net: {}", *output);
    return 0;
  }
  if (args.contains("store")) {
    HealthFacts facts;
    GatherStore(&facts, space_);
    *output = json ? StoreJson(facts) : StoreLine(facts);
    return 0;
  }
  if (args.contains("reset")) {
    perf::Reset(workers_, slots);
    return 0;
  }
  *output = kUsage;
  return kUsageCode;
}

}  // namespace zelbo::tolm::kv::qn::cli
