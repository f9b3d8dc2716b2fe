// Shared pieces of the "meta" sub-commands: the rendezvous with the slot's
// I/O worker, the region lookup there, list parsing and answer rendering.
#pragma once

#include <google/protobuf/map.h>

#include <algorithm>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/console/format_print.h"
#include "common/error.h"
#include "common/string_to_number.h"
#include "common/synchronize.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/slot/slot_service.h"

namespace zelbo::tolm::kv::qn::cli {

// The rendezvous was given up: the work could not be posted.
inline constexpr int kCancelled = 125;

using Args = google::protobuf::Map<std::string, std::string>;

template <typename T>
using Rendezvous = common::Synchronize<std::pair<common::Error, T>>;
template <typename T>
using RendezvousPtr = std::shared_ptr<Rendezvous<T>>;

// The wait for the work passed its limit (ETIMEDOUT, answered as -110); the
// work goes on.
inline constexpr int kTimedOut = 110;

// Waits up to `limit` for what the work stores; a cancelled rendezvous is
// error 125, one that did not answer in time 110, each with an empty value.
// A late answer lands in the rendezvous the work still holds.
template <typename T>
std::pair<common::Error, T> Await(const RendezvousPtr<T>& sync, std::chrono::milliseconds limit) {
  auto [v, timed_out] = sync->WaitForValue(limit);
  if (timed_out) return {common::Error(kTimedOut), T{}};
  if (!v) return {common::Error(kCancelled), T{}};
  return std::move(*v);
}

// Calls `start(store)` on this thread, `store` being a completion that hands
// (error, value) to the rendezvous, and waits for it up to `limit`.
template <typename T, typename Start>
std::pair<common::Error, T> CallAndWait(std::chrono::milliseconds limit, Start start) {
  auto sync = std::make_shared<Rendezvous<T>>();
  start([sync](common::Error err, T value) { sync->SetValue({std::move(err), std::move(value)}); });
  return Await<T>(sync, limit);
}

// Runs `work(rendezvous)` on I/O worker `worker` of `sched` and waits up to
// `limit` for what it (or a completion it starts) stores. A post the worker
// refuses (or no scheduler) cancels the wait: error 125 with an empty value.
template <typename T, typename Work>
std::pair<common::Error, T> RunOnWorker(std::chrono::milliseconds limit, scheduler::Scheduler* sched, size_t worker,
                                        Work work) {
  auto sync = std::make_shared<Rendezvous<T>>();
  if (sched == nullptr || !sched->Schedule(worker, __FILE__, __LINE__, [sync, work]() mutable { work(sync); })) {
    sync->Stop();
  }
  return Await<T>(sync, limit);
}

// A set of ids for a log line: "{11, 12}", or the first few and the count,
// "{1, 2, 3, 4, 5, 6, 7, 8, ...} (300)": a console call may name thousands.
inline std::string FewOf(const std::set<int64_t>& ids) {
  constexpr size_t kShown = 8;
  std::string out = "{";
  size_t n = 0;
  for (int64_t id : ids) {
    if (n == kShown) {
      out += ", ...";
      break;
    }
    if (n++ > 0) out += ", ";
    out += std::to_string(id);
  }
  out += "}";
  if (ids.size() > kShown) out += " (" + std::to_string(ids.size()) + ")";
  return out;
}

// The slot worker of the region: 0, or -kErrorSSRegionNotFound.
inline int LocateWorker(const SlotService* slots, int64_t region_sn, size_t* worker) {
  if (slots == nullptr) return -error::kErrorSSRegionNotFound;
  const int32_t slot_sn = slots->GetRegionSlot(region_sn);
  if (slot_sn < 1 || !slots->GetSlotIoWorker(slot_sn, worker)) return -error::kErrorSSRegionNotFound;
  return 0;
}

// The region on its worker; on a failure stores the error with an empty value.
template <typename T>
std::shared_ptr<region::Region> WorkerRegion(const SlotService* slots, int64_t region_sn, size_t worker,
                                             const RendezvousPtr<T>& sync) {
  std::shared_ptr<region::Region> region;
  // The region's own slot: the console names regions alone.
  if (int rc = slots->GetIoWorkerRegion(region_sn, slots->GetRegionSlot(region_sn), worker, &region); rc != 0) {
    sync->SetValue({common::Error(rc), T{}});
    return nullptr;
  }
  return region;
}

inline std::string Render(std::string_view format, const boost::json::object& reply) {
  std::ostringstream os;
  common::util::FormatPrintResult(os, format, reply, common::util::FormatPrintOptions{});
  return std::move(os).str();
}

inline bool IsJsonFormat(std::string_view format) {
  return format.size() == 4 && std::equal(format.begin(), format.end(), "json", [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

// A reply in the default text (any format but json) never comes out empty:
// a single value prints alone on its line, an empty list as "no entries".
inline std::string RenderResult(std::string_view format, boost::json::value result) {
  if (!IsJsonFormat(format)) {
    if (!result.is_array() && !result.is_object()) return boost::json::serialize(result) + "\n";
    if (result.is_array() && result.get_array().empty()) return "no entries\n";
  }
  boost::json::object reply;
  reply["err_code"] = 0;
  reply["result"] = std::move(result);
  return Render(format, reply);
}

// {"err_code": code, "err_msg": message} for a failure, {"err_code": 0}
// otherwise.
inline boost::json::object StatusReply(const common::Error& err) {
  boost::json::object reply;
  reply["err_code"] = err.Code();
  if (!err.ok()) reply["err_msg"] = err.Message();
  return reply;
}

// The items between runs of "," and ";", blanks trimmed; empty items are
// left out.
inline std::vector<std::string_view> SplitVersions(std::string_view text) {
  std::vector<std::string_view> items;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t next = text.find_first_of(",;", pos);
    if (next == std::string_view::npos) next = text.size();
    std::string_view item = text.substr(pos, next - pos);
    const size_t b = item.find_first_not_of(" \t");
    if (b != std::string_view::npos) {
      const size_t e = item.find_last_not_of(" \t");
      items.push_back(item.substr(b, e - b + 1));
    }
    pos = next + 1;
  }
  return items;
}

// The whole numbers of a list, in order, duplicates kept; pieces that do not
// convert are left out.
inline std::vector<int64_t> ParseInt64List(std::string_view text) {
  std::vector<int64_t> out;
  for (std::string_view piece : SplitVersions(text)) {
    int64_t v = 0;
    if (common::StringToInt64(piece, &v)) out.push_back(v);
  }
  return out;
}

}  // namespace zelbo::tolm::kv::qn::cli
