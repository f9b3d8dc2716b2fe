// The console command "slot" over the slot service.
#include <fmt/format.h>
#include <rocksdb/db.h>

#include <algorithm>
#include <boost/json/object.hpp>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli.pb.h"
#include "common/console/format_print.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/string_to_number.h"
#include "kv/quarnode/cli/console_change.h"
#include "kv/quarnode/cli/slot_cmd.h"
#include "kv/quarnode/slot/slot_db.h"
#include "kv/quarnode/slot/slot_service.h"
#include "slotmasterrpc.pb.h"

namespace zelbo::tolm::kv::qn::cli {

namespace {

constexpr const char* kSlotUsage =
    "slot [--help] [--list] [--open=<slot sn>] [--close=<slot sn>] [--status=<slot sn>] [--db_stats=<slot sn>]";
constexpr int kSlotUsageCode = 22;

using Args = google::protobuf::Map<std::string, std::string>;
using Handler = int (SlotCmd::*)(const ::cli::Command&, std::string*);

// The slot of a sub-command: option "slot" when given, else the
// sub-command's own value. False when the one taken is not a slot serial
// number (at least 1).
bool SlotOf(const Args& args, const std::string& own, int* slot_sn) {
  auto it = args.find("slot");
  if (it == args.end()) it = args.find(own);
  int v = 0;
  if (it == args.end() || !common::StringToInt(it->second, &v) || v < 1) return false;
  *slot_sn = v;
  return true;
}

std::string OwnUsage(const std::string& own) { return "slot --" + own + "=<slot sn>"; }

// "format" as given when not empty, "table" when empty; without it "json"
// when "json" is present, else "table".
std::string FormatOf(const Args& args) {
  if (auto it = args.find("format"); it != args.end()) return it->second.empty() ? "table" : it->second;
  return args.contains("json") ? "json" : "table";
}

bool IsJson(std::string_view format) {
  return format.size() == 4 &&
         std::equal(format.begin(), format.end(), "json", [](char a, char b) { return (a | 0x20) == b; });
}

// The texts of the properties the slot's database provides, each ended by a
// line feed, `first_prefix` before the first one's, into *out; 0. When the
// slot has no database: "get index=N failed, ret=CODE" and that code.
int Properties(const SlotService& slots, int slot_sn, const std::vector<std::string>& names,
               std::string_view first_prefix, std::string* out) {
  std::shared_ptr<SlotDB> db;
  if (const int rc = slots.GetSlotDB(slot_sn, &db); rc != 0) {
    *out = fmt::format("get index={} failed, ret={}", slot_sn, rc);
    return rc;
  }
  out->clear();
  for (size_t i = 0; i < names.size(); ++i) {
    std::string value;
    if (!db->GetProperty(names[i], &value)) continue;
    if (i == 0) *out += first_prefix;
    *out += value;
    *out += '\n';
  }
  return 0;
}

}  // namespace

namespace slotcmd {

boost::json::array SlotListToJSON(const std::vector<SlotEntry>& entries, int* ready) {
  boost::json::array arr;
  int n = 0;
  for (const SlotEntry& e : entries) {
    boost::json::object row;
    row["slot_sn"] = e.slot_sn;
    row["state"] = slotmasterpb::SlotStatus_State_Name(static_cast<slotmasterpb::SlotStatus_State>(e.state));
    row["thread"] = e.thread;
    arr.emplace_back(std::move(row));
    if (e.state == slotmasterpb::SlotStatus_State_READY) ++n;
  }
  *ready = n;
  return arr;
}

}  // namespace slotcmd

SlotService* SlotCmd::Slots() const { return slots_; }

int SlotCmd::Execute(const ::cli::Command& cmd, std::string* output) {
  static const std::pair<const char*, Handler> kDispatch[] = {
      {"list", &SlotCmd::List},     {"open", &SlotCmd::Load},        {"close", &SlotCmd::Unload},
      {"status", &SlotCmd::Status}, {"db_stats", &SlotCmd::DBStats},
  };
  for (const auto& [key, handler] : kDispatch) {
    if (!cmd.args().contains(key)) continue;
    if (Slots() == nullptr) {
      // The console may answer before the server made its slot service.
      const common::Error err(error::kErrorKvNotInitialized);
      *output = err.Message();
      return err.Code();
    }
    return (this->*handler)(cmd, output);
  }
  *output = kSlotUsage;
  return kSlotUsageCode;
}

int SlotCmd::List(const ::cli::Command& cmd, std::string* output) {
  const SlotService& slots = *Slots();
  std::vector<slotcmd::SlotEntry> rows;
  for (int sn : slots.ListSlot()) {
    slotcmd::SlotEntry row{.slot_sn = sn};
    std::shared_ptr<Slot> slot;
    if (slots.GetSlot(sn, &slot) == 0) {
      row.state = static_cast<int>(slot->state.load());
      row.thread = static_cast<uint32_t>(slot->io_worker());
    }
    rows.push_back(row);
  }
  std::sort(rows.begin(), rows.end(), [](const slotcmd::SlotEntry& a, const slotcmd::SlotEntry& b) {
    return a.thread != b.thread ? a.thread < b.thread : a.slot_sn < b.slot_sn;
  });
  int ready = 0;
  const boost::json::array arr = slotcmd::SlotListToJSON(rows, &ready);
  const std::string format = FormatOf(cmd.args());
  const bool json = IsJson(format);
  std::ostringstream os;
  if (!json) os << fmt::format("  {} slots, {} ready:\n\n", rows.size(), ready);
  common::util::FormatPrint(os, format, arr);
  if (!json) os << fmt::format("\n  {} slots, {} ready.", rows.size(), ready);
  *output = std::move(os).str();
  return 0;
}

int SlotCmd::Load(const ::cli::Command& cmd, std::string* output) {
  int slot_sn = 0;
  if (!SlotOf(cmd.args(), "open", &slot_sn)) {
    *output = OwnUsage("open");
    return kSlotUsageCode;
  }
  LogConsoleChange(cmd);
  // The slot service reports the outcome to the master and its log.
  Slots()->OpenSlot(slot_sn, true, std::function<void(common::Error)>());
  *output = fmt::format("try open slot={}", slot_sn);
  return 0;
}

int SlotCmd::Unload(const ::cli::Command& cmd, std::string* output) {
  int slot_sn = 0;
  if (!SlotOf(cmd.args(), "close", &slot_sn)) {
    *output = OwnUsage("close");
    return kSlotUsageCode;
  }
  LogConsoleChange(cmd);
  // A refusal (no such slot, one still opening) comes before CloseSlot
  // returns, and is the command's answer; a close under way reports its
  // outcome later, to the log and the master.
  struct AtOnce {
    common::Mutex mu;
    bool returned GUARDED_BY(mu) = false;
    bool answered GUARDED_BY(mu) = false;
    common::Error err GUARDED_BY(mu);
    SlotStatus_State state GUARDED_BY(mu) = SlotStatus_State_UNDEFINED;
  };
  auto at_once = std::make_shared<AtOnce>();
  SlotService::CloseSlotOptions options;
  options.flush_index = true;
  options.refuse_opening = true;
  options.callback = [at_once](common::Error err, SlotStatus_State state) {
    common::MutexLock lock(at_once->mu);
    if (at_once->returned) return;
    at_once->answered = true;
    at_once->err = std::move(err);
    at_once->state = state;
  };
  Slots()->CloseSlot(slot_sn, options);
  common::MutexLock lock(at_once->mu);
  at_once->returned = true;
  if (at_once->answered && !at_once->err.ok()) {
    *output = fmt::format("close slot={} refused: {} (state {})", slot_sn, at_once->err,
                          slotmasterpb::SlotStatus_State_Name(static_cast<int>(at_once->state)));
    return at_once->err.Code();
  }
  *output = fmt::format("try close slot={}", slot_sn);
  return 0;
}

int SlotCmd::Status(const ::cli::Command& cmd, std::string* output) {
  int slot_sn = 0;
  if (!SlotOf(cmd.args(), "status", &slot_sn)) {
    *output = OwnUsage("status");
    return kSlotUsageCode;
  }
  return Properties(*Slots(), slot_sn, {rocksdb::DB::Properties::kSSTables, rocksdb::DB::Properties::kStats}, "",
                    output);
}

int SlotCmd::DBStats(const ::cli::Command& cmd, std::string* output) {
  int slot_sn = 0;
  if (!SlotOf(cmd.args(), "db_stats", &slot_sn)) {
    *output = OwnUsage("db_stats");
    return kSlotUsageCode;
  }
  return Properties(*Slots(), slot_sn,
                    {rocksdb::DB::Properties::kEstimateNumKeys, rocksdb::DB::Properties::kLevelStats,
                     rocksdb::DB::Properties::kDBStats},
                    "estimate num keys: ", output);
}

}  // namespace zelbo::tolm::kv::qn::cli
