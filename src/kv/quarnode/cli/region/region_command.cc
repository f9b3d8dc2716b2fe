// The console command "region": dispatch, usage, and the sub-commands that
// list regions, show their write statistics, create and delete them, reset
// their chunk-amount limit and run a version recovery.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <strings.h>

#include <algorithm>
#include <boost/json/object.hpp>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli.pb.h"
#include "common/console/format_print.h"
#include "common/error.h"
#include "common/mutex.h"
#include "kv/quarnode/cli/console_change.h"
#include "kv/quarnode/cli/region/region_command_util.h"
#include "kv/quarnode/cli/region_cmd.h"
#include "kv/quarnode/perf/reducer.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/slot/slot_service.h"
#include "slotserverrpc.pb.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::cli {

using region_cmd::ArgInt;
using region_cmd::ArgInt64;
using region_cmd::Args;
using region_cmd::BadArg;
using region_cmd::ErrorText;
using region_cmd::FindArg;
using region_cmd::kUsageCode;
using region_cmd::OptionalArg;
using region_cmd::RegionArg;
using region_cmd::SlotOption;

namespace {

// ETIMEDOUT and ECANCELED, as the console tools read them: a recovery,
// create or delete that did not answer in time, one whose worker refused it.
constexpr int kRecoveryTimedOut = -110;
constexpr int kRecoveryCanceled = -125;

constexpr const char* kUsage =
    "region [--help]\n"
    "  [--list [--slot=<slot sn>] [--format=json|table]]\n"
    "  [--delete=<region sn> [--slot=<slot sn>]]\n"
    "  [--create=<region sn> --pool=<pool id> --slot=<slot sn> --size=<region size>]\n"
    "  [--read=<region sn> [--offset=<offset> | --lba=<block>] [--length=<read length>] [--version=<version>]]\n"
    "  [--write=<region sn> [--offset=<offset> | --lba=<block>] [--version=<version>] --data=<some text>]\n"
    "  [--list-version=<region sn> [--offset=<offset> | --lba=<block>]]\n"
    "  [--counter]\n"
    "  [--recovery --version=<version> --regions=<region sn,region sn;...>]\n"
    "  [--remove-limit[=<region sn>]]\n";

using Handler = int (RegionCmd::*)(const ::cli::Command&, std::string*);

// The first option present wins, in this order.
const std::vector<std::pair<std::string, Handler>>& DispatchTable() {
  static const std::vector<std::pair<std::string, Handler>> kTable = {
      {"list", &RegionCmd::List},
      {"create", &RegionCmd::Create},
      {"delete", &RegionCmd::Delete},
      {"read", &RegionCmd::Read},
      {"write", &RegionCmd::Write},
      {"counter", &RegionCmd::Counter},
      {"list-version", &RegionCmd::ListVersion},
      {"recovery", &RegionCmd::RecoveryVersion},
      {"remove-limit", &RegionCmd::RemoveLimit},
  };
  return kTable;
}

// A non-empty `format` as given, an empty one "table"; without it "json"
// when the `json` key is there, else "table".
std::string FormatName(const Args& args) {
  if (const std::string* f = FindArg(args, "format")) return f->empty() ? "table" : *f;
  return args.contains("json") ? "json" : "table";
}
bool IsJson(std::string_view name) { return name.size() == 4 && strncasecmp(name.data(), "json", 4) == 0; }

// Rows gathered from the I/O workers: each group's task adds its rows, and
// the group counts as answered when the last copy of its task is gone, run
// or not, so a refused or dropped task never holds the console.
template <class Row>
class WorkerRows {
 public:
  explicit WorkerRows(size_t groups) : pending_(groups) {}

  void Add(std::vector<Row> rows) {
    common::MutexLock l(mu_);
    for (Row& r : rows) rows_.push_back(std::move(r));
  }
  // One group answered; the wake-up is issued under the mutex, after the
  // count changed, so the waiter cannot miss it.
  void Done() {
    common::MutexLock l(mu_);
    if (pending_ > 0 && --pending_ == 0) cv_.notify_one();
  }
  std::vector<Row> Wait() {
    common::MutexLock l(mu_);
    cv_.wait(l, [this]() EXCLUSIVE_LOCKS_REQUIRED(mu_) { return pending_ == 0; });
    return std::move(rows_);
  }

  // Held by a group's task: its last copy ends the group's share.
  struct Token {
    explicit Token(std::shared_ptr<WorkerRows> r) : rows(std::move(r)) {}
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    ~Token() { rows->Done(); }
    std::shared_ptr<WorkerRows> rows;
  };

 private:
  common::Mutex mu_;
  common::CondVar cv_;
  size_t pending_ GUARDED_BY(mu_);
  std::vector<Row> rows_ GUARDED_BY(mu_);
};

// Posts `fn` to the worker; false when it did not take it.
bool Post(scheduler::Scheduler* s, size_t worker, int line, std::function<void()> fn) {
  return s != nullptr && s->Schedule(worker, __FILE__, line, std::move(fn));
}

// A region's row as its state and stored metadata say; on its worker.
RegionListRow ListRow(uint32_t worker, const region::Region& r) {
  const int state = r.state();
  const slotdbpb::RegionMeta& meta = r.core()->meta;
  const bool deleted = state == region::Region::kStateDeleting || (meta.has_deleted() && meta.deleted().deleted());
  return {worker, r.get_region_sn(), r.get_slot_sn(), state == region::Region::kStateReady, deleted};
}
// The same from the atomics alone, for a region no worker reads.
RegionListRow ListRowAnyThread(uint32_t worker, const region::Region& r) {
  const int state = r.state();
  return {worker, r.get_region_sn(), r.get_slot_sn(), state == region::Region::kStateReady,
          state == region::Region::kStateDeleting || r.IsMetaDeleted()};
}

RegionCounter CounterRow(const region::Region& r) {
  const int64_t now = perf::NowSecond();
  RegionCounter c;
  c.region_sn = r.get_region_sn();
  c.total_bytes = r.io_bytes().WindowSum(now);
  c.count = r.io_count().WindowSum(now);
  c.average_bytes = c.count < 1 ? 0 : c.total_bytes / c.count;
  c.maximum_bytes = r.io_max_bytes().WindowMax(now);
  const region::RegionIndex* index = r.region_index();
  c.cache_layers = index == nullptr ? 0 : static_cast<uint64_t>(index->GetWriteCacheLayers());
  return c;
}

// The worker of the region's slot, else the one the region was given.
size_t RegionWorker(const SlotService& slots, const region::Region& r) {
  size_t w = 0;
  return slots.GetSlotIoWorker(r.get_slot_sn(), &w) ? w : r.worker_key();
}

// The answer of a slot-service call the console waits for up to a limit:
// the completion writes the text and its code, then signals under the mutex;
// one that comes later lands in a copy nobody reads.
class Answer {
 public:
  void Set(std::string text, int code) {
    common::MutexLock l(mu_);
    text_ = std::move(text);
    code_ = code;
    done_ = true;
    cv_.notify_one();
  }
  // The command's code: the slot service's error, 0 on success; past
  // `limit`, -110 and `waiting` followed by the change that may still run.
  int Wait(std::chrono::milliseconds limit, const std::string& waiting, std::string* text) {
    common::MutexLock l(mu_);
    if (!cv_.wait_for(l, limit, [this]() EXCLUSIVE_LOCKS_REQUIRED(mu_) { return done_; })) {
      *text = fmt::format("{}: no answer within {} ms (it may still run)", waiting, limit.count());
      return kRecoveryTimedOut;
    }
    *text = std::move(text_);
    return code_;
  }

 private:
  common::Mutex mu_;
  common::CondVar cv_;
  bool done_ GUARDED_BY(mu_) = false;
  std::string text_ GUARDED_BY(mu_);
  int code_ GUARDED_BY(mu_) = 0;
};

// The recoveries' answers, one per region: each is set once, by the
// region's callback or by a refused hand-off; the console waits for all of
// them up to a limit, and a later answer lands in a copy nobody reads.
class RecoveryAnswers {
 public:
  void Set(int64_t region_sn, int code) {
    common::MutexLock l(mu_);
    if (!codes_.emplace(region_sn, code).second) return;
    cv_.notify_one();
  }
  // Region sn -> code for those that answered within `wait`.
  std::map<int64_t, int> Wait(size_t expected, std::chrono::milliseconds wait) {
    common::MutexLock l(mu_);
    cv_.wait_for(l, wait, [&]() EXCLUSIVE_LOCKS_REQUIRED(mu_) { return codes_.size() >= expected; });
    return codes_;
  }

 private:
  common::Mutex mu_;
  common::CondVar cv_;
  std::map<int64_t, int> codes_ GUARDED_BY(mu_);
};

}  // namespace

boost::json::array RegionListToJson(const std::vector<RegionListRow>& rows, size_t* ready, size_t* deleted) {
  boost::json::array arr;
  *ready = 0;
  *deleted = 0;
  for (const auto& [worker, region_sn, slot_sn, is_ready, is_deleted] : rows) {
    boost::json::object o;
    o["region_sn"] = region_sn;
    o["slot_sn"] = slot_sn;
    o["ready"] = is_ready;
    o["deleted"] = is_deleted;
    arr.emplace_back(std::move(o));
    if (is_ready) ++*ready;
    if (is_deleted) ++*deleted;
  }
  return arr;
}

boost::json::array RegionCounterListToJson(const std::vector<RegionCounter>& rows) {
  boost::json::array arr;
  for (const RegionCounter& c : rows) {
    boost::json::object o;
    o["region_sn"] = c.region_sn;
    o["count"] = c.count;
    o["total_bytes"] = c.total_bytes;
    o["average_bytes"] = c.average_bytes;
    o["maximum_bytes"] = c.maximum_bytes;
    o["cache_layers"] = c.cache_layers;
    arr.emplace_back(std::move(o));
  }
  return arr;
}

SlotService* RegionCmd::Slots() const { return slots_; }

int RegionCmd::Execute(const ::cli::Command& cmd, std::string* output) {
  const Args& args = cmd.args();
  for (const auto& [key, handler] : DispatchTable()) {
    if (!args.contains(key)) continue;
    if (Slots() == nullptr) {
      // Before the server has its slots there is nothing to act on.
      const common::Error err(error::kErrorSSSlotNotFound);
      *output = "err=" + ErrorText(err);
      return err.Code();
    }
    return (this->*handler)(cmd, output);
  }
  *output = kUsage;
  return kUsageCode;
}

int RegionCmd::List(const ::cli::Command& cmd, std::string* output) {
  const Args& args = cmd.args();
  SlotService& slots = *Slots();
  const std::optional<int> slot = ArgInt(args, "slot");
  const std::vector<std::shared_ptr<region::Region>> regions = slot ? slots.ListRegion(*slot) : slots.ListRegion();

  // State and stored metadata belong to the region's worker: read them there.
  std::map<size_t, std::vector<std::shared_ptr<region::Region>>> groups;
  std::vector<RegionListRow> rows;
  for (const auto& r : regions) {
    size_t worker = 0;
    if (slots.GetSlotIoWorker(r->get_slot_sn(), &worker)) {
      groups[worker].push_back(r);
    } else {
      rows.push_back(ListRowAnyThread(0, *r));
    }
  }
  auto collected = std::make_shared<WorkerRows<RegionListRow>>(groups.size());
  for (auto& entry : groups) {
    const size_t worker = entry.first;
    const std::vector<std::shared_ptr<region::Region>>& group = entry.second;
    auto token = std::make_shared<WorkerRows<RegionListRow>::Token>(collected);
    const bool posted = Post(workers_, worker, __LINE__, [token, worker, group] {
      std::vector<RegionListRow> out;
      for (const auto& r : group) out.push_back(ListRow(static_cast<uint32_t>(worker), *r));
      token->rows->Add(std::move(out));
    });
    if (!posted) {
      // The worker is gone: nothing changes the regions any more.
      for (const auto& r : group) rows.push_back(ListRowAnyThread(static_cast<uint32_t>(worker), *r));
    }
  }
  for (RegionListRow& r : collected->Wait()) rows.push_back(r);
  std::sort(rows.begin(), rows.end());

  size_t ready = 0;
  size_t deleted = 0;
  const boost::json::array arr = RegionListToJson(rows, &ready, &deleted);
  const std::string format = FormatName(args);
  const bool json = IsJson(format);
  const std::string summary = fmt::format("  {} regions, {} ready, {} deleted", rows.size(), ready, deleted);
  std::ostringstream os;
  if (!json) os << summary << ":\n\n";
  common::util::FormatPrint(os, format, arr);
  if (!json) os << summary << ".";
  *output = std::move(os).str();
  return 0;
}

int RegionCmd::Counter(const ::cli::Command& cmd, std::string* output) {
  SlotService& slots = *Slots();
  std::map<size_t, std::vector<std::shared_ptr<region::Region>>> groups;
  for (const auto& r : slots.ListRegion()) groups[RegionWorker(slots, *r)].push_back(r);

  // Statistics and index belong to the region's worker: a group whose worker
  // refuses the task is left out.
  auto collected = std::make_shared<WorkerRows<RegionCounter>>(groups.size());
  for (auto& entry : groups) {
    const std::vector<std::shared_ptr<region::Region>>& group = entry.second;
    auto token = std::make_shared<WorkerRows<RegionCounter>::Token>(collected);
    Post(workers_, entry.first, __LINE__, [token, group] {
      std::vector<RegionCounter> out;
      for (const auto& r : group) out.push_back(CounterRow(*r));
      token->rows->Add(std::move(out));
    });
  }
  std::vector<RegionCounter> rows = collected->Wait();
  std::sort(rows.begin(), rows.end(),
            [](const RegionCounter& a, const RegionCounter& b) { return a.region_sn < b.region_sn; });
  std::ostringstream os;
  common::util::FormatPrint(os, FormatName(cmd.args()), RegionCounterListToJson(rows));
  *output = std::move(os).str();
  return 0;
}

int RegionCmd::Create(const ::cli::Command& cmd, std::string* output) {
  const Args& args = cmd.args();
  const std::optional<int64_t> region = RegionArg(args, "create");
  if (!region) return BadArg(output, "invalid region.");
  const std::optional<int> slot = ArgInt(args, "slot");
  if (!slot || *slot < 1) return BadArg(output, "invalid slot.");
  const std::optional<int> pool = ArgInt(args, "pool");
  if (!pool) return BadArg(output, "invalid pool.");
  const std::optional<int64_t> size = ArgInt64(args, "size");
  if (!size) return BadArg(output, "invalid region size.");
  slotserverpb::NewRegionRequest request;
  request.set_region_sn(*region);
  request.set_slot_sn(*slot);
  request.set_pool_id(*pool);
  request.set_region_size(*size);
  request.set_object_size(*size);

  LogConsoleChange(cmd);
  auto answer = std::make_shared<Answer>();
  const std::string what = fmt::format("create region: {{sn={}, size={}}} on slot={}, pool id={}", request.region_sn(),
                                       request.region_size(), request.slot_sn(), request.pool_id());
  Slots()->NewRegion(request, [answer, what](common::Error err) {
    answer->Set(what + (err.ok() ? " OK." : " err=" + ErrorText(err)), err.Code());
  });
  return answer->Wait(recovery_wait_, what, output);
}

int RegionCmd::Delete(const ::cli::Command& cmd, std::string* output) {
  const Args& args = cmd.args();
  const std::optional<int64_t> region = RegionArg(args, "delete");
  if (!region) return BadArg(output, "invalid region");
  SlotService& slots = *Slots();
  bool bad = false;
  const std::optional<int64_t> slot = SlotOption(args, &bad);
  if (bad) return BadArg(output, "invalid slot.");
  slotserverpb::DeleteRegionRequest request;
  request.set_region_sn(*region);
  request.set_slot_sn(slot ? static_cast<int32_t>(*slot) : slots.GetRegionSlot(*region));

  LogConsoleChange(cmd);
  auto answer = std::make_shared<Answer>();
  const std::string what = fmt::format("delete region={}, slot={}", request.region_sn(), request.slot_sn());
  slots.MarkRegionDeleted(request, [answer, what](common::Error err) {
    answer->Set(what + (err.ok() ? " OK." : " err=" + ErrorText(err)), err.Code());
  });
  return answer->Wait(recovery_wait_, what, output);
}

int RegionCmd::RemoveLimit(const ::cli::Command& cmd, std::string* output) {
  const Args& args = cmd.args();
  SlotService* slots = Slots();
  // No value, or 0: every region.
  int64_t region = 0;
  if (const std::string* v = FindArg(args, "remove-limit"); v != nullptr && !v->empty()) {
    bool bad = false;
    region = OptionalArg(args, "remove-limit", 0, std::numeric_limits<int64_t>::max(), &bad).value_or(0);
    if (bad) return BadArg(output, "invalid region.");
  }
  std::vector<std::pair<int, int64_t>> targets;
  if (region < 1) {
    targets = slots->ListRegionSn();
  } else {
    targets.emplace_back(slots->GetRegionSlot(region), region);
  }

  LogConsoleChange(cmd);
  for (const auto& [slot_sn, region_sn] : targets) {
    size_t worker = 0;
    if (!slots->GetSlotIoWorker(slot_sn, &worker)) worker = 0;
    Post(workers_, worker, __LINE__, [slots, worker, slot_sn = slot_sn, region_sn = region_sn] {
      std::shared_ptr<region::Region> r;
      slots->GetIoWorkerRegion(region_sn, slot_sn, worker, &r);
      if (r) r->ResetChunkAmount();
    });
  }
  *output = "ok.";
  return 0;
}

int RegionCmd::RecoveryVersion(const ::cli::Command& cmd, std::string* output) {
  const Args& args = cmd.args();
  // Versions start at 1: below that no stored entry is left to recover to.
  const std::optional<int64_t> version = ArgInt64(args, "version");
  if (!version || *version < 1) return BadArg(output, "invalid version.");
  const std::string* list = FindArg(args, "regions");
  if (list == nullptr) {
    *output = "regions num should bigger than 0";
    return -1;
  }
  std::set<int64_t> wanted;
  size_t start = 0;
  while (start <= list->size()) {
    size_t end = list->find_first_of(",;", start);
    if (end == std::string::npos) end = list->size();
    std::string_view item(list->data() + start, end - start);
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.front()))) item.remove_prefix(1);
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.back()))) item.remove_suffix(1);
    int64_t n = 0;
    if (common::StringToInt64(item, &n)) wanted.insert(n);
    start = end + 1;
  }

  SlotService* slots = Slots();
  std::map<int64_t, int> held;  // region sn -> slot sn
  for (const auto& [slot_sn, region_sn] : slots->ListRegionSn()) {
    if (wanted.contains(region_sn)) held[region_sn] = slot_sn;
  }

  LogConsoleChange(cmd);
  // Each region answers on its worker or the general executor; the console
  // waits for those answers, not only for the start.
  auto answers = std::make_shared<RecoveryAnswers>();
  std::vector<int64_t> processed;
  for (const int64_t region_sn : wanted) {
    processed.push_back(region_sn);
    const auto found = held.find(region_sn);
    // Not here: what a client's call for it gets, not a success.
    if (found == held.end()) {
      answers->Set(region_sn, -error::kErrorSSRegionNotFound);
      continue;
    }
    const int slot_sn = found->second;
    size_t worker = 0;
    if (!slots->GetSlotIoWorker(slot_sn, &worker)) {
      answers->Set(region_sn, -error::kErrorSSSlotNotFound);
      continue;
    }
    const int64_t v = *version;
    const bool posted = Post(workers_, worker, __LINE__, [slots, answers, worker, v, r = region_sn, s = slot_sn] {
      std::shared_ptr<region::Region> region;
      if (const int rc = slots->GetIoWorkerRegion(r, s, worker, &region); rc != 0) {
        answers->Set(r, rc);
        return;
      }
      region->RecoveryVersion(v, [answers, r, s](int code, int64_t valid_version, int64_t recovered) {
        if (code == 0) {
          TLOG_INFO(slot_logger,
                    "recovery region version success, sn={}, slot_sn={}, valid_version={}, recovery_num={}", r, s,
                    valid_version, recovered);
        }
        answers->Set(r, code);
      });
    });
    if (!posted) answers->Set(region_sn, kRecoveryCanceled);
  }
  const std::map<int64_t, int> codes = answers->Wait(processed.size(), recovery_wait_);
  std::vector<std::string> failures;
  int code = 0;
  for (int64_t region_sn : processed) {
    auto it = codes.find(region_sn);
    const int rc = it == codes.end() ? kRecoveryTimedOut : it->second;
    if (rc == 0) continue;
    if (code == 0) code = rc;
    failures.push_back(it == codes.end() ? fmt::format("region {}: no answer within {} ms (it may still run)",
                                                       region_sn, recovery_wait_.count())
                                         : fmt::format("region {}: err={}", region_sn, ErrorText(common::Error(rc))));
  }
  if (failures.empty()) {
    *output = fmt::format("recovery version success, process {} regions: {}", processed.size(), processed);
    return 0;
  }
  *output = fmt::format("recovery version failed on {} of {} regions: {}; {}", failures.size(), processed.size(),
                        processed, fmt::join(failures, "; "));
  return code;
}

}  // namespace zelbo::tolm::kv::qn::cli
