// The console command "gc" over the cluster client's GC records.

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <sstream>
#include <string>

#include "cli.pb.h"
#include "common/error.h"
#include "common/string_to_number.h"
#include "common/text.h"
#include "kv/quarnode/cli/gc_cmd.h"
#include "kv/quarnode/cluster/cluster.h"
#include "slotserverrpc.pb.h"

namespace zelbo::tolm::kv::qn::cli {

namespace {

constexpr const char* kGcUsage =
    "gc [--help]\n"
    "  [--info --pool=<pool id> --slot=<slot sn> --region=<region sn>]\n";
constexpr int kGcUsageCode = 22;

// A missing or bad option is a bad usage, as in the other commands: the
// console prints the usage, and the reason on the line after it.
int BadValue(std::string* output, const char* why) {
  *output = std::string(kGcUsage) + why;
  return kGcUsageCode;
}

using Args = google::protobuf::Map<std::string, std::string>;

// False for an absent option as well as for one that does not parse, so the caller gives one
// reason for both.
bool IntArg(const Args& args, const std::string& key, int* out) {
  auto it = args.find(key);
  return it != args.end() && common::StringToInt(it->second, out);
}

bool Int64Arg(const Args& args, const std::string& key, int64_t* out) {
  auto it = args.find(key);
  return it != args.end() && common::StringToInt64(it->second, out);
}

}  // namespace

int GcCmd::Execute(const ::cli::Command& cmd, std::string* output) {
  // Only the presence of "info" counts, not its value. Other options without it, such as a lone
  // pool, slot and region, get the usage.
  if (cmd.args().contains("info")) return Info(cmd, output);
  *output = kGcUsage;
  return kGcUsageCode;
}

int GcCmd::Info(const ::cli::Command& cmd, std::string* output) {
  const Args& args = cmd.args();
  int pool_id = 0;
  // Options are read in the order pool, slot, region, and the first bad one gives the reason. This
  // comes before the cluster check, so a bad command line answers 22 even when there is no cluster
  // client.
  if (!IntArg(args, "pool", &pool_id)) return BadValue(output, "invalid pool id.");
  int slot_sn = 0;
  if (!IntArg(args, "slot", &slot_sn)) return BadValue(output, "invalid slot.");
  int64_t region_sn = 0;
  if (!Int64Arg(args, "region", &region_sn)) return BadValue(output, "invalid region.");
  Cluster* cluster = cluster_;
  if (cluster == nullptr) {
    const common::Error err(error::kErrorKvNotInitialized);
    *output = err.Message();
    return err.Code();
  }
  slotserverpb::GcInfo first;
  slotserverpb::GcInfo second;
  int64_t region_size = 0;
  // The out-parameters come in the order last, current: `first` is printed below as "last_info"
  // and `second` as "cur_info". Swapping them would still compile and would silently exchange the
  // two records.
  const common::Error err = cluster->GetGcInfo(&first, &second, pool_id, slot_sn, region_sn, &region_size);
  if (err.Code() != 0) {
    *output = err.Message();
    return err.Code();
  }
  // A property tree keeps values as text, so write_json prints numbers in quotes: pool 3 becomes
  // "pool_id": "3". A reader of the output has to expect strings. Keys appear in the order they
  // are put.
  boost::property_tree::ptree tree;
  tree.put("pool_id", pool_id);
  tree.put("slot_sn", slot_sn);
  tree.put("region_sn", region_sn);
  tree.put("region_size", region_size);
  SaveGcInfo(second, "cur_info", &tree);
  SaveGcInfo(first, "last_info", &tree);
  std::ostringstream os;
  boost::property_tree::write_json(os, tree, true);
  *output = std::move(os).str();
  return 0;
}

void GcCmd::SaveGcInfo(const slotserverpb::GcInfo& info, const std::string& key, boost::property_tree::ptree* tree) {
  boost::property_tree::ptree child;
  // A start time of 0 marks a record that was not filled in. The child then stays empty, and
  // write_json prints it as "" instead of an object.
  if (info.gc_start_time() != 0) {
    child.put("gc_start_time", common::LocalTimeText(info.gc_start_time()));
    child.put("valid_data_num", info.valid_data_num());
    child.put("valid_data_num_withoutsnap", info.valid_data_num_withoutsnap());
    child.put("chunk_num_before_gc", info.chunk_num_before_gc());
    child.put("chunk_num_after_gc", info.chunk_num_after_gc());
    child.put("plan_move_data_num", info.plan_move_data_num());
    child.put("plan_alloc_chunk_num", info.plan_alloc_chunk_num());
    child.put("moved_data_num2hot", info.moved_data_num2hot());
    child.put("moved_data_num2warm", info.moved_data_num2warm());
    child.put("moved_data_num2cold", info.moved_data_num2cold());
    child.put("slot_sn", info.slot_sn());
    // Status is put last, with the error's code and message after it only for kStatusError. A
    // value without a case here prints "Error" with a capital E, which keeps it apart from the
    // "error" of a failed job.
    switch (info.gc_status()) {
      case slotserverpb::GcInfo::kStatusQueueing:
        child.put("status", std::string("queueing"));
        break;
      case slotserverpb::GcInfo::kStatusScanning:
        child.put("status", std::string("scanning"));
        break;
      case slotserverpb::GcInfo::kStatusReplaying:
        child.put("status", std::string("replaying"));
        break;
      case slotserverpb::GcInfo::kStatusDone:
      // A job that finished without freeing a chunk: done, not an error.
      case slotserverpb::GcInfo::kStatusNotNeedGc:
        child.put("status", std::string("done"));
        break;
      case slotserverpb::GcInfo::kStatusError:
        child.put("status", std::string("error"));
        child.put("error_code", info.error_code());
        child.put("error_message", info.error_message());
        break;
      default:
        child.put("status", std::string("Error"));
        break;
    }
  }
  // Added even when empty, so both keys are present in every successful answer. The key is read as
  // a path split at dots, so it must not contain one.
  tree->add_child(key, child);
}

}  // namespace zelbo::tolm::kv::qn::cli
