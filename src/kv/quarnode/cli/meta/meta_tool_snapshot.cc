// The "meta" sub-commands on a region's versions: snapshot capacities,
// differences between two versions and rollbacks.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cli.pb.h"
#include "common/block_size.h"
#include "common/error.h"
#include "common/string_to_number.h"
#include "kv/quarnode/cli/console_change.h"
#include "kv/quarnode/cli/meta/meta_tool_command.h"
#include "kv/quarnode/cli/meta/meta_tool_util.h"
#include "kv/quarnode/cli/meta_tool_cmd.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/slot/slot_service.h"
#include "slotserverrpc.pb.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::cli {

namespace {

// The value under `key` as a whole decimal int32; 0 when absent or when it
// does not convert (also outside the int32 range).
int32_t GetArgInt32(const Args& args, const std::string& key) {
  auto it = args.find(key);
  int v = 0;
  // The failure path returns a literal 0, so nothing hangs on what a failed StringToInt left in v.
  // In RollbackVersion a rollback-version of 3000000000 thus becomes 0, passes the check against a
  // new-version of 9 and is left to the slot service to refuse.
  if (it == args.end() || !common::StringToInt(it->second, &v)) return 0;
  return v;
}

}  // namespace

// Blocks in CallAndWait until the slot service has answered, then renders the figure or the error.
// A parameter error returns a negative code and leaves the output untouched for the caller to
// fill.
int MetaToolCmd::GetSingleSnapshotCapacity(const ::cli::Command& cmd, std::string* output) {
  const Args& args = cmd.args();
  const int64_t region_sn = utils::GetArgInt64(args, "region", 0);
  const int64_t start = utils::GetArgInt64(args, "start-version", 0);
  const int64_t end = utils::GetArgInt64(args, "end-version", 0);
  SlotService* slots = Slots();
  const int32_t slot_sn = slots != nullptr ? slots->GetRegionSlot(region_sn) : 0;
  TLOG_INFO(slot_logger,
            "MetaToolCmd::GetSingleSnapshotCapacity start,, region_sn={}, slot_sn={}, start_version={}, "
            "end_version={}",
            region_sn, slot_sn, start, end);
  // Equal versions are refused because the range between them is empty: 3 to 5 passes, 3 to 3 does
  // not. An absent start-version reads as 0 and is accepted.
  if (region_sn < 1 || start < 0 || end < 0 || end <= start) return -error::kErrorKvInvalidParameters;

  const std::pair<common::Error, int64_t> answer = CallAndWait<int64_t>(wait_, [&](auto store) {
    // A null service answers through store like a real one, so both paths end in the same pair and
    // share the rendering and the finish line below.
    if (slots == nullptr) return store(common::Error(error::kErrorSSSlotNotFound), 0);
    slots->GetSingleSnapshotCapacity(region_sn, slot_sn, start, end, store);
  });
  const auto& [err, bytes] = answer;
  const std::string& format = utils::GetArg(args, "format");
  *output = err.ok() ? RenderResult(format, boost::json::object{{"capacity(byte)", bytes}})
                     : Render(format, StatusReply(err));
  TLOG_INFO(slot_logger,
            "MetaToolCmd::GetSingleSnapshotCapacity finish,, region_sn={}, slot_sn={}, start_version={}, "
            "end_version={}, result={}",
            region_sn, slot_sn, start, end, *output);
  return err.Code();
}

// Asks for all versions in one call and waits for the map of version to bytes. The region is
// checked before the version list, so a bad region wins over an empty list.
int MetaToolCmd::GetAllSnapshotCapacity(const ::cli::Command& cmd, std::string* output) {
  using Capacities = std::map<int64_t, int64_t>;
  const Args& args = cmd.args();
  const int64_t region_sn = utils::GetArgInt64(args, "region", 0);
  SlotService* slots = Slots();
  const int32_t slot_sn = slots != nullptr ? slots->GetRegionSlot(region_sn) : 0;
  TLOG_INFO(slot_logger, "MetaToolCmd::GetAllSnapshotCapacity start,, region_sn={}, slot_sn={}", region_sn, slot_sn);
  if (region_sn < 1) return -error::kErrorKvInvalidParameters;
  std::set<int64_t> versions;
  if (auto it = args.find("versions"); it != args.end()) {
    // The set drops repeats and sorts: "7;3,3" becomes {3, 7}. Text with no number in it, such as
    // "x,y", leaves the set empty and ends in the error below.
    for (int64_t v : ParseInt64List(it->second)) versions.insert(v);
  }
  // This test has to come before the sign check, which dereferences begin(). That check can look
  // at the smallest version alone because the set is ascending.
  if (versions.empty()) {
    *output = "error: versions len is 0";
    return -1;
  }
  // As a single capacity's versions: a negative one names no version.
  if (*versions.begin() < 0) return -error::kErrorKvInvalidParameters;

  const std::pair<common::Error, Capacities> answer = CallAndWait<Capacities>(wait_, [&](auto store) {
    if (slots == nullptr) return store(common::Error(error::kErrorSSSlotNotFound), Capacities{});
    // store is captured by copy: it is a parameter of the enclosing lambda, which may have
    // returned by the time the service calls back.
    slots->GetAllSnapshotCapacity(region_sn, slot_sn, versions, [store](common::Error err, const Capacities& found) {
      store(std::move(err), found);
    });
  });
  const auto& [err, capacities] = answer;
  const std::string& format = utils::GetArg(args, "format");
  if (!err.ok()) {
    *output = Render(format, StatusReply(err));
  } else {
    boost::json::array result;
    for (const auto& [version, bytes] : capacities) {
      result.emplace_back(boost::json::object{{"region_sn:", version}, {"capacity(byte)", bytes}});
    }
    *output = RenderResult(format, std::move(result));
  }
  // How many and how big: one figure per asked version would make the line
  // as long as the answer.
  TLOG_INFO(slot_logger,
            "MetaToolCmd::GetAllSnapshotCapacity finish,, region_sn={}, slot_sn={}, code={}, entries={}, bytes={}",
            region_sn, slot_sn, err.Code(), capacities.size(), output->size());
  return err.Code();
}

// Lists the LBAs that differ between two versions within a byte range. Signs and version order are
// checked first, then alignment, then the service is asked; a length of 0 passes the checks.
int MetaToolCmd::DiffSnapshot(const ::cli::Command& cmd, std::string* output) {
  const Args& args = cmd.args();
  const int64_t region_sn = utils::GetArgInt64(args, "region", 0);
  const int64_t offset = utils::GetArgInt64(args, "offset", 0);
  const int64_t length = utils::GetArgInt64(args, "length", 0);
  const int64_t source = utils::GetArgInt64(args, "source-version", 0);
  const int64_t target = utils::GetArgInt64(args, "target-version", 0);
  SlotService* slots = Slots();
  const int32_t slot_sn = slots != nullptr ? slots->GetRegionSlot(region_sn) : 0;
  TLOG_INFO(slot_logger,
            "MetaToolCmd::DiffSnapshot start, region_sn={}, slot_sn={}, offset={}, length={}, source_version={}, "
            "target_version={}",
            region_sn, slot_sn, offset, length, source, target);
  // These checks must precede the alignment ones: -4096 % 4096 is 0, so a negative offset of one
  // whole block would otherwise count as aligned.
  if (region_sn < 1 || offset < 0 || length < 0 || source < 0 || target < 0 || target <= source) {
    return -error::kErrorKvInvalidParameters;
  }
  // Offset and length stay in bytes but must cover whole blocks. With 4096-byte blocks an offset
  // of 100 leaves a remainder and is refused; when both are unaligned, the offset's code is
  // returned.
  if (offset % common::BLOCK_SIZE != 0) return -error::kErrorSSOffsetUnaligned;
  if (length % common::BLOCK_SIZE != 0) return -error::kErrorSSLengthUnaligned;

  slotserverpb::DiffRegionVersionRequest request;
  request.set_slot_sn(slot_sn);
  request.set_region_sn(region_sn);
  request.set_offset(offset);
  request.set_length(length);
  request.set_source_version(source);
  request.set_target_version(target);
  auto [err, lbas] = CallAndWait<std::set<uint32_t>>(wait_, [&](auto store) {
    if (slots == nullptr) return store(common::Error(error::kErrorSSSlotNotFound), std::set<uint32_t>{});
    slots->DiffRegionVersion(request, [store](common::Error e, const std::set<uint32_t>& found) { store(e, found); });
  });
  const std::string& format = utils::GetArg(args, "format");
  if (!err.ok()) {
    *output = Render(format, StatusReply(err));
  } else if (IsJsonFormat(format)) {
    boost::json::array result;
    for (uint32_t lba : lbas) result.emplace_back(static_cast<uint64_t>(lba));
    boost::json::object reply;
    reply["err_code"] = 0;
    reply["result(lba)"] = std::move(result);
    *output = Render(format, reply);
  } else {
    // The text forms print only "result": rows of their own, one LBA each,
    // or the answer would be empty whatever differs.
    boost::json::array rows;
    for (uint32_t lba : lbas) rows.emplace_back(boost::json::object{{"lba", static_cast<uint64_t>(lba)}});
    *output = RenderResult(format, std::move(rows));
  }
  TLOG_INFO(slot_logger,
            "MetaToolCmd::DiffSnapshot finish,, region_sn={}, slot_sn={}, offset={}, length={}, source_version={}, "
            "target_version={}, code={}, entries={}, bytes={}",
            region_sn, slot_sn, offset, length, source, target, err.Code(), lbas.size(), output->size());
  return err.Code();
}

// Rolls a list of regions back to one rollback version and gives them the same new version, in a
// single request run on the slot's worker. A failed region can still turn a successful call into
// an error.
int MetaToolCmd::RollbackVersion(const ::cli::Command& cmd, std::string* output) {
  using Result = slotserverpb::RollbackRegionsVersionResponse_RollbackResult;
  const Args& args = cmd.args();
  const int32_t slot_sn = GetArgInt32(args, "slot");
  const int32_t rollback_version = GetArgInt32(args, "rollback-version");
  const int32_t new_version = GetArgInt32(args, "new-version");
  auto regions_it = args.find("regions");
  // This covers an absent argument alone. One that is present but holds no number, such as "abc",
  // goes on with an empty set, and the slot service refuses the empty request.
  if (regions_it == args.end()) {
    *output = "regions num should bigger than 0";
    return -1;
  }
  // Ascending, each region once: the order of the request and of the log.
  std::set<int64_t> regions;
  for (int64_t r : ParseInt64List(regions_it->second)) regions.insert(r);
  TLOG_INFO(slot_logger,
            "MetaToolCmd::RollbackVersion start,, region_set={}, slot_sn={}, rollback_version={}, new_version={}",
            FewOf(regions), slot_sn, rollback_version, new_version);
  if (slot_sn < 0 || rollback_version < 0 || new_version < 0 || rollback_version >= new_version) {
    return -error::kErrorKvInvalidParameters;
  }
  SlotService* slots = Slots();
  if (slots == nullptr) return -error::kErrorSSSlotNotFound;

  slotserverpb::RollbackRegionsVersionRequest request;
  request.set_slot_sn(slot_sn);
  for (int64_t region_sn : regions) {
    auto* p = request.add_rollback_paremeters();
    p->set_region_sn(region_sn);
    p->set_rollback_version(rollback_version);
    p->set_new_version(new_version);
  }
  // Recorded after the argument checks and before the call: arguments refused above leave no
  // console change, while a rollback that then fails is still on record.
  LogConsoleChange(cmd);
  size_t worker = 0;
  // A slot without a worker falls back to worker 0, so the request is still posted and the service
  // itself answers that the slot is not found.
  if (!slots->GetSlotIoWorker(slot_sn, &worker)) worker = 0;
  // The task runs on the worker, so it holds its own copy of the request. sync is copied into the
  // callback in turn, to be there when the answer comes after the task has returned.
  auto [err, results] = RunOnWorker<std::vector<Result>>(
      wait_, workers_, worker, [slots, request](const RendezvousPtr<std::vector<Result>>& sync) {
        slots->RollbackRegionsVersion(request, [sync](int code, const std::vector<Result>& done) {
          sync->SetValue({common::Error(code), done});
        });
      });
  boost::json::array rolled;
  for (const Result& r : results) {
    rolled.emplace_back(
        boost::json::object{{"region_sn", r.region_sn()}, {"status", slotserverpb::RollbackStatus_Name(r.status())}});
    // The call answers 0 whatever a region's job met: a script reading only
    // the code would take a failed region as rolled back.
    if (err.ok() && r.status() == slotserverpb::kError_Rollback) {
      // Guarded by err.ok(), so an error of the call itself is kept and the first failed region
      // sets the code once.
      err = common::Error(error::kErrorSSUpdateVersionFailed);
    }
  }
  boost::json::object reply = StatusReply(err);
  // Regions before a failing one keep their rollback: name them beside the
  // error so the operator sees what changed.
  if (err.ok() || !rolled.empty()) reply["result"] = std::move(rolled);
  *output = Render(utils::GetArg(args, "format"), reply);
  // Counts results and not rolled, which may have been moved into the reply by now.
  TLOG_INFO(slot_logger,
            "MetaToolCmd::RollbackVersion finish,, region_set={}, slot_sn={}, rollback_version={}, new_version={}, "
            "code={}, rolled={}, bytes={}",
            FewOf(regions), slot_sn, rollback_version, new_version, err.Code(), results.size(), output->size());
  return err.Code();
}

}  // namespace zelbo::tolm::kv::qn::cli
