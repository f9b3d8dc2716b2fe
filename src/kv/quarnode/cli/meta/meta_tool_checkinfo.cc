// The "meta" sub-commands on a region's log checkpoint and its version.
#include <boost/json/object.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "cli.pb.h"
#include "common/error.h"
#include "kv/quarnode/cli/console_change.h"
#include "kv/quarnode/cli/meta/meta_tool_command.h"
#include "kv/quarnode/cli/meta/meta_tool_util.h"
#include "kv/quarnode/cli/meta_tool_cmd.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/slot/slot_service.h"
#include "slotdbpb.pb.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::cli {

namespace {

// Joins the two values the slot service's callback delivers, because CallAndWait hands back a
// single value beside the error.
struct CheckInfo {
  slotdbpb::CheckPoint checkpoint;
  int64_t version = 0;
};

}  // namespace

// Turns the slot service's callback into a blocking call: the callback stores its error and
// values, and CallAndWait returns them here to be rendered. A failed lookup is rendered as a
// status reply, and its code is also the return value.
int MetaToolCmd::GetCheckInfo(const ::cli::Command& cmd, std::string* output) {
  const Args& args = cmd.args();
  const int64_t region_sn = utils::GetArgInt64(args, "region", 0);
  SlotService* slots = Slots();
  // A null slot service yields slot 0, so the range check below refuses it too and the call
  // further down can use the pointer unchecked.
  const int32_t slot_sn = slots != nullptr ? slots->GetRegionSlot(region_sn) : 0;
  TLOG_INFO(slot_logger, "MetaToolCmd::GetCheckInfo start, region_sn={}, slot_sn={}", region_sn, slot_sn);
  if (region_sn < 1 || slot_sn < 1) return -error::kErrorKvInvalidParameters;

  const std::pair<common::Error, CheckInfo> answer = CallAndWait<CheckInfo>(wait_, [&](auto store) {
    // The callback captures only `store`, by value, and copies the checkpoint, so it holds no
    // reference into this frame.
    slots->GetCheckInfo(region_sn, slot_sn,
                        [store](common::Error err, const slotdbpb::CheckPoint& checkpoint, int64_t version) {
                          store(std::move(err), CheckInfo{checkpoint, version});
                        });
  });
  const auto& [err, info] = answer;
  const std::string& format = utils::GetArg(args, "format");
  if (!err.ok()) {
    *output = Render(format, StatusReply(err));
  } else {
    boost::json::object result;
    // The order of these inserts is visible to the user: without a format the values print bare in
    // this order, such as "4294967299, 77, 6".
    result["chunk_id"] = static_cast<uint64_t>(info.checkpoint.chunk_id());
    result["lsn"] = static_cast<int64_t>(info.checkpoint.lsn());
    result["check_version"] = info.version;
    *output = RenderResult(format, std::move(result));
  }
  TLOG_INFO(slot_logger, "MetaToolCmd::GetCheckInfo finish, result ={}", *output);
  return err.Code();
}

// Options left out count as 0 and are written as such: a command with only a region resets the
// chunk id, the lsn and the version to 0.
int MetaToolCmd::SetCheckInfo(const ::cli::Command& cmd, std::string* output) {
  const Args& args = cmd.args();
  const int64_t region_sn = utils::GetArgInt64(args, "region", 0);
  const int64_t chunk_id = utils::GetArgInt64(args, "chunk_id", 0);
  const int64_t lsn = utils::GetArgInt64(args, "lsn", 0);
  const int64_t check_version = utils::GetArgInt64(args, "check_version", 0);
  TLOG_INFO(slot_logger, "MetaToolCmd::SetCheckInfo start, region={}, chunk_id={}, lsn={}, check_version={}", region_sn,
            chunk_id, lsn, check_version);
  // Negative values must be stopped before the cast below, where a chunk_id of -2 would become
  // 18446744073709551614.
  if (region_sn < 1 || chunk_id < 0 || lsn < 0 || check_version < 0) return -error::kErrorKvInvalidParameters;
  const SlotService* slots = Slots();
  size_t worker = 0;
  if (int rc = LocateWorker(slots, region_sn, &worker); rc != 0) return rc;

  // Reached only once the arguments are valid and the worker is found. The worker can still refuse
  // the change after this line is logged.
  LogConsoleChange(cmd);
  slotdbpb::CheckPoint checkpoint;
  checkpoint.set_chunk_id(static_cast<uint64_t>(chunk_id));
  checkpoint.set_lsn(lsn);
  // The index is touched on the region's own worker while this thread waits. Each path through the
  // lambda has to answer through `sync`, or the wait gets no result. The int is a placeholder, as
  // only the error matters.
  auto [err, unused] = RunOnWorker<int>(
      wait_, workers_, worker, [slots, region_sn, worker, checkpoint, check_version](const RendezvousPtr<int>& sync) {
        auto region = WorkerRegion(slots, region_sn, worker, sync);
        // Returns without an answer of its own, relying on WorkerRegion, which was given `sync`,
        // to have reported the failure.
        if (!region) return;
        region::RegionIndex* index = region->region_index();
        if (index == nullptr) return sync->SetValue({common::Error(error::kErrorSSRegionNotReady), 0});
        // Stored above a running rollback's new version, it would fail the
        // job whenever a restart runs it again.
        if (index->RollbackRefusesStoredVersion(check_version))
          return sync->SetValue({common::Error(error::kErrorSSRollbackInProgress), 0});
        // The write finishes through its callback, so errors met on the way, such as a failed
        // flush of index entries, also reach the waiting console thread.
        index->WriteCheckInfo(checkpoint, check_version, [sync](const common::Error& e) { sync->SetValue({e, 0}); });
      });
  *output = Render(utils::GetArg(args, "format"), StatusReply(err));
  TLOG_INFO(slot_logger, "MetaToolCmd::SetCheckInfo finish, result={}", *output);
  return err.Code();
}

}  // namespace zelbo::tolm::kv::qn::cli
