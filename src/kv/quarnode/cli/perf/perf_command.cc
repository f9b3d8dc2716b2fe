// The console command "perf" over the performance dumps.
#include <sstream>
#include <string>
#include <string_view>

#include "cli.pb.h"
#include "common/string_to_number.h"
#include "common/text.h"
#include "kv/quarnode/cli/perf_cmd.h"
#include "kv/quarnode/log_limits.h"
#include "kv/quarnode/node/quarnode.h"
#include "kv/quarnode/perf_report/dump.h"
#include "kv/quarnode/slot/slot_service.h"
#include "kv/quarnode/space/space_cache.h"
#include "network/network.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::cli {

using common::EqualsIgnoringCase;

namespace {

constexpr const char* kUsage =
    "perf [--help] [--worker] [--lat] [--slot=<slot sn>] [--read] [--write] [--net] [--net=<worker>] [--store] "
    "[--reset]\n"
    "perf transport start\n"
    "perf transport stop";
constexpr int kUsageCode = 22;

#define PERF_CMD_DEBUG(...) TLOG_LIMIT(slot_logger, debug, kBurstLogLimit.interval_s, kBurstLogLimit.max, __VA_ARGS__)

// The server's slots, or none before the server exists.
const SlotService& ServerSlots() {
  static const SlotService kNoSlots;
  const SlotService* slots = QuarNode::GetServer().slot_service();
  return slots != nullptr ? *slots : kNoSlots;
}

template <typename Dump>
std::string DumpText(Dump dump) {
  std::ostringstream os;
  dump(os);
  return std::move(os).str();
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
  const SlotService& slots = slots_ != nullptr ? *slots_ : ServerSlots();
  if (args.contains("worker")) {
    *output = DumpText([](std::ostream& os) { perf::DumpWorkers(os); });
    PERF_CMD_DEBUG("perf --worker: {}", *output);
    return 0;
  }
  if (args.contains("lat")) {
    *output = DumpText([&](std::ostream& os) { perf::DumpLatency(os, slots); });
    PERF_CMD_DEBUG("perf --lat: {}", *output);
    return 0;
  }
  if (auto it = args.find("slot"); it != args.end()) {
    const std::string& v = it->second;
    if (v.empty()) {
      *output = DumpText([&](std::ostream& os) { perf::DumpSlot(os, slots); });
      PERF_CMD_DEBUG("perf --slot: {}", *output);
      return 0;
    }
    int slot_sn = -1;
    if (!common::StringToInt(v, &slot_sn)) {
      *output = "invalid slot: " + v + ".";
      return 0;
    }
    *output = DumpText([&](std::ostream& os) { perf::DumpSlot(os, slots, slot_sn); });
    PERF_CMD_DEBUG("perf --slot={}: {}", slot_sn, *output);
    return 0;
  }
  if (args.contains("read")) {
    *output = DumpText([&](std::ostream& os) { perf::DumpRead(os, slots); });
    return 0;
  }
  if (args.contains("write")) {
    *output = DumpText([&](std::ostream& os) { perf::DumpWrite(os, slots); });
    return 0;
  }
  if (auto it = args.find("net"); it != args.end()) {
    const std::string& v = it->second;
    int worker = -1;
    if (v.empty()) {
      *output = DumpText([](std::ostream& os) { perf::DumpNetwork(os); });
    } else if (common::StringToInt(v, &worker)) {
      *output = DumpText([worker](std::ostream& os) { perf::DumpNetwork(os, worker); });
    } else {
      // The digits read before the first other character.
      *output = "invalid worker: " + std::to_string(worker) + ".";
    }
    PERF_CMD_DEBUG("perf --net: {}", *output);
    return 0;
  }
  if (args.contains("store")) {
    const SpaceCache* cache = space_ != nullptr ? space_ : QuarNode::GetServer().space_cache();
    *output = cache != nullptr ? cache->FillLine() : std::string("store: unknown; the server has no space cache");
    return 0;
  }
  if (args.contains("reset")) {
    perf::Reset(slots);
    return 0;
  }
  *output = kUsage;
  return kUsageCode;
}

}  // namespace zelbo::tolm::kv::qn::cli
