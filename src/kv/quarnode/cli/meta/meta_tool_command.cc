// The console command "meta" over the slot service: dispatch, the region
// information sub-commands, chunk lists, capacities and index listings.
#include "kv/quarnode/cli/meta/meta_tool_command.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <exception>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli.pb.h"
#include "common/block_size.h"
#include "common/console/format_print.h"
#include "common/synchronize.h"
#include "kv/quarnode/cli/meta/meta_tool_chunks.h"
#include "kv/quarnode/cli/meta/meta_tool_util.h"
#include "kv/quarnode/cli/meta_tool_cmd.h"
#include "kv/quarnode/region/data_locaction.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/region/util.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/slot/slot_db.h"
#include "kv/quarnode/slot/slot_service.h"
#include "slotserverrpc.pb.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::utils {

const std::string& EmptyArg() {
  static const std::string kEmpty;
  return kEmpty;
}

}  // namespace zelbo::tolm::kv::qn::utils

namespace zelbo::tolm::kv::qn::cli {

namespace {

constexpr const char* kUsage =
    "meta [--help]\n"
    "  [--getCheckInfo --region=<region_sn>] \n"
    "  [--setCheckInfo --region=<region_sn> --chunk_id=<chunk_id> --lsn=<lsn> --check_version=<check_version>] \n"
    "  [--addMeta --region=<region_sn> --offset=<offset> --version=<version> --chunk_id=<chunk_id> "
    "--chunk_offset=<chunk_offset>] \n"
    "  [--delMeta --region=<region_sn> --versions=<version1,version2,...> --offsets=<offset1,offset2,...>] \n"
    "  [--delDbmeta --region=<region sn> --versions=<version1,version2,...> --offsets=<offset1,offset2,...>] \n"
    "  [--delCachemeta --region=<region sn> --versions=<version1,version2,...> --offsets=<offset1,offset2,...>] \n"
    "  [--invalidCachemeta --region=<region sn>] \n"
    "  [--setMeta --region=<region sn> --offset=<offset> --version=<version> --chunk_id=<chunk_id>  "
    "--chunk_offset=<chunk_offset>] \n"
    "  [--setDbmeta --region=<region sn> --offset=<offset> --version=<version> --chunk_id=<chunk_id>  "
    "--chunk_offset=<chunk_offset>] \n"
    "  [--setCachemeta --region=<region sn> --offset=<offset> --version=<version> --chunk_id=<chunk_id>  "
    "--chunk_offset=<chunk_offset>] \n"
    "  [--getMeta --region=<region sn> --offset=<offset> --length=<length> --version=<version>] \n"
    "  [--getDbmeta --region=<region sn> --offset=<offset> --length=<length> --version=<version>] \n"
    "  [--getCachemeta --region=<region sn> --offset=<offset> --length=<length> --version=<version>] \n"
    "  [--allSnapshotCapacity --region=<region sn> --versions=<version1,version2,...>] \n"
    "  [--singleSnapshotCapacity --region=<region sn> --start-version=<start-version> --end-version=<end-version>] \n"
    "  [--diffSnapshot --region=<region sn> --offset=<offset> --length=<length> --source-version=<source-version> "
    "--target-version=<target-version>] \n"
    "  [--rollback --slot=<slot sn> --regions=<region sn1,region sn2,...> --rollback-version=<rollback-version> "
    "--new-version=<new-version>] \n"
    "  [--region-chunklist --region=<region sn>] \n"
    "  [--region-chunkmeta --region=<region sn> --chunk=<chunk>]\n"
    "  [--region-version --region=<region sn>]\n"
    "  [--region-offset --region=<region sn>] \n"
    "  [--region-written-bytes --region=<region sn>] \n"
    "  [--region-range-index --region=<region sn> --offset=<offset> --end=<end>]";
constexpr int kUsageCode = 22;
using Handler = int (MetaToolCmd::*)(const ::cli::Command&, std::string*);

// Every sub-command in the order the keys are tried; the ones not served yet
// answer the usage text.
const std::vector<std::pair<std::string, Handler>>& DispatchTable() {
  static const std::vector<std::pair<std::string, Handler>> kTable = {
      {"getCheckInfo", &MetaToolCmd::GetCheckInfo},
      {"setCheckInfo", &MetaToolCmd::SetCheckInfo},
      {"addMeta", &MetaToolCmd::AddMeta},
      {"delMeta", &MetaToolCmd::DelMeta},
      {"delDbmeta", &MetaToolCmd::DelDBMeta},
      {"delCachemeta", &MetaToolCmd::DelCacheMeta},
      {"invalidCachemeta", &MetaToolCmd::InvalidCacheMeta},
      {"setMeta", &MetaToolCmd::SetMeta},
      {"setDbmeta", &MetaToolCmd::SetDBMeta},
      {"setCachemeta", &MetaToolCmd::SetCacheMeta},
      {"getMeta", &MetaToolCmd::GetMeta},
      {"getDbmeta", &MetaToolCmd::GetDBMeta},
      {"getCachemeta", &MetaToolCmd::GetCacheMeta},
      {"allSnapshotCapacity", &MetaToolCmd::GetAllSnapshotCapacity},
      {"singleSnapshotCapacity", &MetaToolCmd::GetSingleSnapshotCapacity},
      {"diffSnapshot", &MetaToolCmd::DiffSnapshot},
      {"rollback", &MetaToolCmd::RollbackVersion},
      {"regionCapacity", &MetaToolCmd::RegionCapacity},
      {"region-chunklist", &MetaToolCmd::RegionChunkList},
      {"region-chunkmeta", &MetaToolCmd::RegionChunkMeta},
      {"region-version", &MetaToolCmd::RegionVersion},
      {"region-offset", &MetaToolCmd::RegionOffset},
      {"region-written-bytes", &MetaToolCmd::RegionWrittenBytes},
      {"region-range-index", &MetaToolCmd::RegionRangeIndex},
  };
  return kTable;
}

// A required argument; its absence escapes to Execute as an exception.
const std::string& RequiredArg(const Args& args, const std::string& key) {
  auto it = args.find(key);
  if (it == args.end()) throw std::out_of_range("missing argument: " + key);
  return it->second;
}

boost::json::array LocationsToJSON(const std::vector<object::DataLocation>& locations) {
  boost::json::array arr;
  for (const object::DataLocation& l : locations) arr.emplace_back(object::ToJSON(l));
  return arr;
}

}  // namespace

SlotService* MetaToolCmd::Slots() const { return slots_; }

int MetaToolCmd::Execute(const ::cli::Command& cmd, std::string* output) {
  output->clear();
  try {
    const Args& args = cmd.args();
    for (const auto& [key, handler] : DispatchTable()) {
      if (!args.contains(key)) continue;
      int rc = 0;
      std::string bad_arg;
      try {
        rc = (this->*handler)(cmd, output);
      } catch (const utils::BadArgument& e) {
        TLOG_WARN(slot_logger, "meta --{}: {}", key, e.what());
        output->clear();
        rc = -error::kErrorKvInvalidParameters;
        bad_arg = e.what();
      }
      if (rc == 0 || !output->empty()) return rc;
      const common::Error err = bad_arg.empty()
                                    ? common::Error(rc)
                                    : common::Error::WithMessage(rc, ("invalid parameter: " + bad_arg).c_str());
      std::ostringstream os;
      common::util::FormatPrint(os, utils::GetArg(args, "format"), err);
      *output = std::move(os).str();
      return err.Code();
    }
  } catch (const std::exception& e) {
    TLOG_ERROR(slot_logger, "=== exception={}", e.what());
    std::cerr << e.what() << "\n";
  }
  *output = kUsage;
  return kUsageCode;
}

int MetaToolCmd::Unavailable(const ::cli::Command& /*cmd*/, std::string* output) {
  *output = kUsage;
  return kUsageCode;
}

int MetaToolCmd::RegionVersion(const ::cli::Command& cmd, std::string* output) {
  const Args& args = cmd.args();
  const int64_t region_sn = utils::GetArgInt64(args, "region", 0);
  if (region_sn < 1) return -error::kErrorKvInvalidParameters;
  const SlotService* slots = Slots();
  size_t worker = 0;
  if (int rc = LocateWorker(slots, region_sn, &worker); rc != 0) return rc;
  auto [err, version] =
      RunOnWorker<int64_t>(wait_, workers_, worker, [slots, region_sn, worker](const RendezvousPtr<int64_t>& sync) {
        if (auto region = WorkerRegion(slots, region_sn, worker, sync))
          sync->SetValue({common::Error(), region->get_version()});
      });
  if (!err.ok()) return err.Code();
  *output = RenderResult(utils::GetArg(args, "format"), version);
  return 0;
}

int MetaToolCmd::RegionWrittenBytes(const ::cli::Command& cmd, std::string* output) {
  const Args& args = cmd.args();
  const int64_t region_sn = utils::GetArgInt64(args, "region", 0);
  if (region_sn < 1) return -error::kErrorKvInvalidParameters;
  const SlotService* slots = Slots();
  size_t worker = 0;
  if (int rc = LocateWorker(slots, region_sn, &worker); rc != 0) return rc;
  const int64_t version = utils::GetArgInt64(args, "version", 0);
  struct Written {
    std::vector<std::pair<int64_t, uint64_t>> versions;
    int64_t total = 0;
  };
  auto [err, written] = RunOnWorker<Written>(
      wait_, workers_, worker, [slots, region_sn, worker, version](const RendezvousPtr<Written>& sync) {
        auto region = WorkerRegion(slots, region_sn, worker, sync);
        if (!region) return;
        const int64_t upto = version < 1 ? region->get_version() : version;
        region->region_index()->CountVersionLBAs(upto, [sync](const region::VersionLbas& lbas, common::Error e) {
          Written w;
          for (const auto& [v, set] : lbas) {
            const uint64_t bytes = static_cast<uint64_t>(set.size()) * common::BLOCK_SIZE;
            w.versions.emplace_back(v, bytes);
            w.total += static_cast<int64_t>(bytes);
          }
          sync->SetValue({std::move(e), std::move(w)});
        });
      });
  if (!err.ok()) return err.Code();
  boost::json::array result;
  for (const auto& [v, bytes] : written.versions) {
    result.emplace_back(boost::json::object{{"version", v}, {"type", "single"}, {"bytes", bytes}});
  }
  result.emplace_back(
      boost::json::object{{"version", version}, {"type", "total"}, {"bytes", static_cast<uint64_t>(written.total)}});
  *output = RenderResult(utils::GetArg(args, "format"), std::move(result));
  return 0;
}

int MetaToolCmd::RegionOffset(const ::cli::Command& cmd, std::string* output) {
  const Args& args = cmd.args();
  const int64_t region_sn = utils::GetArgInt64(args, "region", 0);
  if (region_sn < 1) return -error::kErrorKvInvalidParameters;
  const SlotService* slots = Slots();
  size_t worker = 0;
  if (int rc = LocateWorker(slots, region_sn, &worker); rc != 0) return rc;
  const int64_t version = utils::GetArgInt64(args, "version", 0);
  const bool single = args.contains("single");
  using MinMax = std::pair<object::DataLocation, object::DataLocation>;
  auto [err, found] = RunOnWorker<MinMax>(
      wait_, workers_, worker, [slots, region_sn, worker, version, single](const RendezvousPtr<MinMax>& sync) {
        auto region = WorkerRegion(slots, region_sn, worker, sync);
        if (!region) return;
        const int64_t at = version < 1 ? region->get_version() : version;
        region->region_index()->QueryMinMaxLocation(
            at, single, [sync](const object::DataLocation& min, const object::DataLocation& max, common::Error e) {
              sync->SetValue({std::move(e), MinMax{min, max}});
            });
      });
  // The index's -1 is "no entry": as a bare code it would read as the
  // system's "Operation not permitted".
  if (err.Is(-1)) {
    const std::string at = version < 1 ? "the current version" : fmt::format("version {}", version);
    std::ostringstream os;
    common::util::FormatPrint(os, utils::GetArg(args, "format"),
                              common::Error::WithMessage(-1, ("no block-index entry at " + at).c_str()));
    *output = std::move(os).str();
    return -1;
  }
  if (!err.ok()) return err.Code();
  *output = RenderResult(utils::GetArg(args, "format"), LocationsToJSON({found.first, found.second}));
  return 0;
}

int MetaToolCmd::RegionRangeIndex(const ::cli::Command& cmd, std::string* output) {
  const Args& args = cmd.args();
  const int64_t region_sn = utils::GetArgInt64(args, "region", 0);
  const int64_t offset = utils::GetArgInt64(args, "offset", 0);
  const int64_t end = utils::GetArgInt64(args, "end", 0);
  if (region_sn < 1 || offset < 0 || offset >= end) return -error::kErrorKvInvalidParameters;
  if (!common::IsAlignedBlock(offset) || !common::IsAlignedBlock(end)) return -error::kErrorSSOffsetUnaligned;
  // LBAs are 32-bit: a range ending beyond them would be cut short.
  if (end / common::BLOCK_SIZE > std::numeric_limits<uint32_t>::max()) return -error::kErrorKvInvalidParameters;
  const SlotService* slots = Slots();
  size_t worker = 0;
  if (int rc = LocateWorker(slots, region_sn, &worker); rc != 0) return rc;
  const int64_t version = utils::GetArgInt64(args, "version", 0);
  const bool bypass_cache = args.contains("bypass-cache");
  const uint32_t lba = region::util::OffsetToLBA(offset);
  const uint32_t count = region::util::OffsetToLBA(end - offset);
  auto [err, entries] = RunOnWorker<object::VersionBlocks>(
      wait_, workers_, worker,
      [slots, region_sn, worker, version, lba, count, bypass_cache](const RendezvousPtr<object::VersionBlocks>& sync) {
        auto region = WorkerRegion(slots, region_sn, worker, sync);
        if (!region) return;
        region->region_index()->QueryDataIndex(
            version, lba, count, bypass_cache,
            [sync](common::Error e, region::RegionIndex::IndexPtr found, bool /*from_db*/) {
              object::VersionBlocks blocks;
              if (found) blocks = std::move(*found);
              sync->SetValue({std::move(e), std::move(blocks)});
            });
      });
  if (!err.ok()) return err.Code();
  boost::json::array result;
  for (const auto& [entry_lba, vb] : entries) {
    object::DataLocation l;
    l.lba = entry_lba;
    l.length = 0;
    l.version = vb.first;
    l.block = vb.second;
    result.emplace_back(object::ToJSON(l));
  }
  *output = RenderResult(utils::GetArg(args, "format"), std::move(result));
  return 0;
}

int MetaToolCmd::RegionChunkMeta(const ::cli::Command& cmd, std::string* output) {
  const Args& args = cmd.args();
  const int64_t region_sn = utils::GetArgInt64(args, "region", 0);
  auto it = args.find("chunk");
  uint64_t chunk_id = 0;
  if (it == args.end() || !common::StringToUint64(it->second, &chunk_id)) return -error::kErrorKvInvalidParameters;
  if (chunk_id == 0 || region_sn < 1) return -error::kErrorKvInvalidParameters;
  const SlotService* slots = Slots();
  size_t worker = 0;
  if (int rc = LocateWorker(slots, region_sn, &worker); rc != 0) return rc;
  auto [err, locations] = RunOnWorker<object::Locations>(
      wait_, workers_, worker, [slots, region_sn, worker, chunk_id](const RendezvousPtr<object::Locations>& sync) {
        auto region = WorkerRegion(slots, region_sn, worker, sync);
        if (!region) return;
        region->region_index()->QueryIndexByChunk(
            chunk_id, [sync](const std::vector<object::DataLocation>& found, common::Error e) {
              sync->SetValue({std::move(e), found});
            });
      });
  if (!err.ok()) return err.Code();
  *output = RenderResult(utils::GetArg(args, "format"), LocationsToJSON(locations));
  return 0;
}

int MetaToolCmd::RegionCapacity(const ::cli::Command& cmd, std::string* output) {
  using Result = slotserverpb::GetRegionsCapacityResponse_CapacityResult;
  const Args& args = cmd.args();
  const int64_t region_sn = utils::GetArgInt64(args, "region", 0);
  const std::string& type = RequiredArg(args, "type");
  slotserverpb::GetRegionsCapacityRequest request;
  std::set<int64_t> logged_versions;
  if (auto it = args.find("versions"); it != args.end()) {
    for (std::string_view item : SplitVersions(it->second)) {
      int64_t v = 0;
      if (!common::StringToInt64(item, &v)) continue;
      request.add_versions(v);
      logged_versions.insert(v);
    }
  }
  SlotService* slots = Slots();
  const int32_t slot_sn = slots != nullptr ? slots->GetRegionSlot(region_sn) : 0;
  TLOG_INFO(slot_logger, "MetaToolCmd::RegionCapacity start, region_sn={}, slot_sn={}, ctype_str={}, versions={}",
            region_sn, slot_sn, type, logged_versions);
  if (region_sn < 1) return -error::kErrorKvInvalidParameters;
  slotserverpb::RegionCapacityType ctype = slotserverpb::kChunkCapacity;
  if (type == "total") {
    ctype = slotserverpb::kTotalCapacity;
  } else if (type == "valid") {
    ctype = slotserverpb::kValidCapacity;
  }
  request.set_slot_sn(slot_sn);
  request.add_region_sns(region_sn);
  request.set_capacity_type(ctype);

  std::pair<common::Error, std::vector<Result>> answer;
  size_t worker = 0;
  if (slots == nullptr) {
    answer.first = common::Error(error::kErrorSSSlotNotFound);
  } else if (!slots->GetSlotIoWorker(slot_sn, &worker)) {
    // Answered at once, before the slot's worker would be needed.
    slots->GetRegionsCapacity(request, [&answer](int code, const std::vector<Result>& results) {
      answer = {common::Error(code), results};
    });
  } else {
    // The regions and their figures belong to the slot's worker.
    answer = RunOnWorker<std::vector<Result>>(
        wait_, workers_, worker, [slots, request](const RendezvousPtr<std::vector<Result>>& sync) {
          slots->GetRegionsCapacity(request, [sync](int code, const std::vector<Result>& results) {
            sync->SetValue({common::Error(code), results});
          });
        });
  }
  const common::Error& err = answer.first;
  const std::string& format = utils::GetArg(args, "format");
  boost::json::object reply;
  boost::json::array results;
  for (const Result& r : answer.second) {
    results.emplace_back(boost::json::object{{"region_sn", r.region_sn()}, {"capacity(byte)", r.capacity()}});
  }
  if (!err.ok()) {
    reply["err_code"] = err.Code();
    reply["err_msg"] = err.Message();
    *output = Render(format, reply);
  } else if (IsJsonFormat(format)) {
    reply["err_code"] = 0;
    reply["results"] = std::move(results);
    *output = Render(format, reply);
  } else {
    // The text forms print only "result", which "results" is not.
    *output = RenderResult(format, std::move(results));
  }
  TLOG_INFO(slot_logger, "MetaToolCmd::RegionCapacity finish,, region_sn={}, slot_sn={}, ctype_str={}, result={}",
            region_sn, slot_sn, type, *output);
  return err.Code();
}

int MetaToolCmd::RegionChunkList(const ::cli::Command& cmd, std::string* output) {
  const Args& args = cmd.args();
  const int64_t region_sn = utils::GetArgInt64(args, "region", 0);
  if (region_sn < 1) return -error::kErrorKvInvalidParameters;
  const SlotService* slots = Slots();
  const int32_t slot_sn = slots != nullptr ? slots->GetRegionSlot(region_sn) : 0;
  if (slot_sn < 1) return -error::kErrorSSRegionNotFound;
  std::shared_ptr<Slot> slot;
  if (int rc = slots->GetSlot(slot_sn, &slot); rc != 0) return rc;
  std::vector<cli::ChunkGroup> groups;
  if (common::Error err = cli::GetRegionChunkStatus(workers_, region_sn, slot->db, slot->io_worker(), &groups);
      !err.ok()) {
    return err.Code();
  }
  return cli::RenderChunkGroups(groups, utils::GetArg(args, "format"), output);
}

}  // namespace zelbo::tolm::kv::qn::cli
