// The data sub-commands of the console command "region": write a text into a
// region, read a byte range back in hexadecimal, list the versions stored for
// a block. Each waits a bounded time for the slot service.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cli.pb.h"
#include "common/block_size.h"
#include "common/buffer/ioslice.h"
#include "common/cli/segment.h"
#include "common/error.h"
#include "common/synchronize.h"
#include "kv/quarnode/cli/console_change.h"
#include "kv/quarnode/cli/region/region_command_util.h"
#include "kv/quarnode/cli/region_cmd.h"
#include "kv/quarnode/region/read_data.h"
#include "kv/quarnode/scheduler/scheduler.h"
#include "kv/quarnode/slot/slot_service.h"
#include "slotdbpb.pb.h"

namespace zelbo::tolm::kv::qn::cli {

using region_cmd::Args;
using region_cmd::BadArg;
using region_cmd::ErrorText;
using region_cmd::FindArg;
using region_cmd::OptionalArg;
using region_cmd::RegionArg;
using region_cmd::SlotOption;

namespace {

constexpr int64_t kBlock = common::BLOCK_SIZE;
// A read answers in hex, two bytes a byte, within the console's one answer; a
// block is left for the summary. Longer reads could never be answered.
constexpr int64_t kMaxConsoleRead = static_cast<int64_t>(common::cli::kMaxMessageBytes / 2) - kBlock;
// ETIMEDOUT and ECANCELED, as the console tools read them.
constexpr int kTimedOut = -110;
constexpr int kCanceled = -125;

struct WriteResult {
  int code = 0;
  uint32_t written = 0;
  int64_t version = 0;
};

// Where the first located block of a read lies.
struct ReadSummary {
  int64_t current_version = 0;
  int64_t index_version = 0;
  uint64_t chunk_id = 0;
  int32_t chunk_offset = 0;
  int32_t source = 0;
  int64_t lsn = 0;
};

struct ReadResult {
  int code = 0;
  std::string data;  // the requested bytes; empty on error
  ReadSummary summary;
};

struct ListVersionResult {
  common::Error error;
  std::vector<int64_t> versions;
};

// The slot of the region: option `slot`, else the one holding the region;
// empty when the option is not a slot serial number.
std::optional<int> SlotArg(const SlotService& slots, const Args& args, int64_t region) {
  bool bad = false;
  const std::optional<int64_t> slot = SlotOption(args, &bad);
  if (bad) return std::nullopt;
  return slot ? static_cast<int>(*slot) : slots.GetRegionSlot(region);
}

// A region named without `slot` that no slot here holds: the lookup found
// none, and a call on that "slot" would answer slot not found.
bool RegionNotHeld(const Args& args, int slot) { return slot < 1 && !args.contains("slot"); }

// Option `offset` in bytes, else `lba` blocks, else 0; empty when the one
// given is not a number, is negative or has no byte offset.
std::optional<int64_t> OffsetArg(const Args& args) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  bool bad = false;
  if (args.contains("offset")) return OptionalArg(args, "offset", 0, kMax, &bad);
  if (args.contains("lba")) {
    const std::optional<int64_t> lba = OptionalArg(args, "lba", 0, kMax / kBlock, &bad);
    if (!lba) return std::nullopt;
    return *lba * kBlock;
  }
  return 0;
}

// Option `version` (at least 0), else `fallback`; empty when it is given and
// not such a number.
std::optional<int64_t> VersionArg(const Args& args, int64_t fallback) {
  bool bad = false;
  const std::optional<int64_t> version = OptionalArg(args, "version", 0, std::numeric_limits<int64_t>::max(), &bad);
  if (bad) return std::nullopt;
  return version.value_or(fallback);
}

std::string SourceName(int32_t source) {
  if (!slotdbpb::RegionBlock_Chunk_Source_IsValid(source)) return "";
  return slotdbpb::RegionBlock_Chunk_Source_Name(static_cast<slotdbpb::RegionBlock_Chunk_Source>(source));
}

std::string Hex(const std::string& data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xf]);
  }
  return out;
}

// The rendezvous' answer: the value, or the code of a wait that ended
// without one.
template <typename T>
std::pair<std::optional<T>, int> WaitAnswer(common::Synchronize<T>& sync, std::chrono::milliseconds limit) {
  auto [value, timed_out] = sync.WaitForValue(limit);
  if (timed_out) return {std::nullopt, kTimedOut};
  if (!value) return {std::nullopt, kCanceled};
  return {std::move(value), 0};
}

}  // namespace

int RegionCmd::ListVersion(const ::cli::Command& cmd, std::string* output) {
  const Args& args = cmd.args();
  const std::optional<int64_t> region = RegionArg(args, "list-version");
  if (!region) return BadArg(output, "invalid region.");
  const std::optional<int64_t> offset_arg = OffsetArg(args);
  if (!offset_arg) return BadArg(output, "invalid offset.");
  SlotService* slots = Slots();
  const std::optional<int> slot = SlotArg(*slots, args, *region);
  if (!slot) return BadArg(output, "invalid slot.");
  // Versions are kept per block, by a 32-bit block number: a block past it
  // would be listed as the block its number wraps to.
  if (*offset_arg / kBlock > std::numeric_limits<uint32_t>::max()) return BadArg(output, "invalid offset.");
  const int64_t offset = *offset_arg / kBlock * kBlock;
  std::string text = fmt::format("list version region={}, slot={}, offset={}: ", *region, *slot, offset);

  if (RegionNotHeld(args, *slot)) {
    const common::Error err(error::kErrorSSRegionNotFound);
    *output = text + "err=" + ErrorText(err);
    return err.Code();
  }
  auto sync = std::make_shared<common::Synchronize<ListVersionResult>>();
  slots->ListVersion(*region, *slot, offset, [sync](int code, const std::vector<int64_t>& versions) {
    sync->SetValue(ListVersionResult{common::Error(code), versions});
  });
  auto [result, code] = WaitAnswer(*sync, data_wait_);
  if (code == kTimedOut) {
    text += "timedout.";
  } else if (code == kCanceled) {
    text += "canceled.";
  } else if (!result->error.ok()) {
    text += "err=" + ErrorText(result->error);
    code = result->error.Code();
  } else {
    text += fmt::format("version list={}", result->versions);
  }
  *output = std::move(text);
  return code;
}

int RegionCmd::Write(const ::cli::Command& cmd, std::string* output) {
  const Args& args = cmd.args();
  const std::optional<int64_t> region = RegionArg(args, "write");
  if (!region) return BadArg(output, "invalid region.");
  const std::optional<int64_t> offset = OffsetArg(args);
  if (!offset) return BadArg(output, "invalid offset.");
  const std::optional<int64_t> version_arg = VersionArg(args, 1);
  if (!version_arg) return BadArg(output, "invalid version.");
  const int64_t version = *version_arg;
  SlotService* slots = Slots();
  const std::optional<int> slot_arg = SlotArg(*slots, args, *region);
  if (!slot_arg) return BadArg(output, "invalid slot.");
  const int slot = *slot_arg;
  const std::string* data_arg = FindArg(args, "data");
  std::string data = data_arg == nullptr ? std::string() : *data_arg;
  std::string text = fmt::format("write slot={} region={} version={} offset={} length={}: ", slot, *region, version,
                                 *offset, data.size());

  size_t worker = 0;
  int code = 0;
  std::optional<WriteResult> result;
  if (RegionNotHeld(args, slot)) {
    code = -error::kErrorSSRegionNotFound;
  } else if (!slots->GetSlotIoWorker(slot, &worker)) {
    code = -error::kErrorSSSlotNotFound;
  } else {
    LogConsoleChange(cmd);
    auto sync = std::make_shared<common::Synchronize<WriteResult>>();
    // The slice is built on the worker: its blocks come from the cache of
    // the thread that uses them.
    auto task = [slots, sync, slot, region = *region, version, offset = *offset, data = std::move(data)] {
      common::IOSlice slice;
      if (slice.append(data) != 0) {
        sync->SetValue(WriteResult{-error::kErrorNoMemory, 0, version});
        return;
      }
      slots->Write(0, slot, region, version, offset, slice, [sync, version](int32_t rc, uint32_t written) {
        sync->SetValue(WriteResult{rc, written, version});
      });
    };
    scheduler::Scheduler* s = workers_;
    if (s == nullptr || !s->Schedule(worker, __FILE__, __LINE__, std::move(task))) sync->SetValue();
    std::tie(result, code) = WaitAnswer(*sync, data_wait_);
    if (code == 0) code = result->code;
  }
  if (code != 0) {
    text += "err=" + ErrorText(common::Error(code));
  } else {
    text += fmt::format("written={}, version={}", result->written, result->version);
  }
  *output = std::move(text);
  return code;
}

int RegionCmd::Read(const ::cli::Command& cmd, std::string* output) {
  const Args& args = cmd.args();
  const std::optional<int64_t> region = RegionArg(args, "read");
  if (!region) return BadArg(output, "invalid region.");
  const std::optional<int64_t> offset = OffsetArg(args);
  if (!offset) return BadArg(output, "invalid offset.");
  const std::string length_key = args.contains("length") ? "length" : "len";
  bool bad = false;
  std::optional<int64_t> length = OptionalArg(args, length_key, 0, std::numeric_limits<int64_t>::max(), &bad);
  if (bad) return BadArg(output, "invalid length.");
  if (!length) length = kBlock;
  // The slot service takes the block-aligned window in 32 bits: a wider one
  // would read another range.
  int64_t end = 0;
  if (*length < 0 || __builtin_add_overflow(*offset, *length, &end) ||
      end > std::numeric_limits<int64_t>::max() - kBlock) {
    return BadArg(output, "invalid length.");
  }
  const int64_t start = *offset / kBlock * kBlock;
  const int64_t aligned_end = (end + kBlock - 1) / kBlock * kBlock;
  if (aligned_end - start > static_cast<int64_t>(std::numeric_limits<uint32_t>::max()))
    return BadArg(output, "invalid length.");
  const uint32_t aligned_length = static_cast<uint32_t>(aligned_end - start);
  if (*length > kMaxConsoleRead) {
    return BadArg(output,
                  fmt::format("invalid length: a read gives at most {} bytes (its hex fills the console's answer).",
                              kMaxConsoleRead));
  }

  const std::optional<int64_t> version_arg = VersionArg(args, 0);
  if (!version_arg) return BadArg(output, "invalid version.");
  const int64_t version = *version_arg;
  SlotService* slots = Slots();
  const std::optional<int> slot_arg = SlotArg(*slots, args, *region);
  if (!slot_arg) return BadArg(output, "invalid slot.");
  const int slot = *slot_arg;
  std::string text =
      fmt::format("read slot={} region={} version={} offset={} length={}: ", slot, *region, version, *offset, *length);

  if (RegionNotHeld(args, slot)) {
    const common::Error err(error::kErrorSSRegionNotFound);
    *output = text + "err=" + ErrorText(err);
    return err.Code();
  }
  auto sync = std::make_shared<common::Synchronize<ReadResult>>();
  const uint64_t skip = static_cast<uint64_t>(*offset - start);
  const uint64_t want = static_cast<uint64_t>(*length);
  slots->Read(0, slot, *region, version, start, aligned_length, [sync, skip, want](int32_t rc, const ReadData& rd) {
    ReadResult r;
    r.code = rc;
    r.summary =
        ReadSummary{rd.current_version_, rd.index_version_, rd.chunk_id_, rd.chunk_offset_, rd.chunk_source_, rd.lsn_};
    if (rc == 0) {
      const common::IOSlice merged = rd.MergeFullData();
      if (merged.copy_to(&r.data, want, skip) != want) {
        // The zero fill of the holes could not get memory.
        r.code = -error::kErrorNoMemory;
        r.data.clear();
      }
    }
    sync->SetValue(std::move(r));
  });
  auto [result, code] = WaitAnswer(*sync, data_wait_);
  ReadResult r;
  if (code == 0) {
    r = std::move(*result);
    code = r.code;
  }
  text += fmt::format(
      "chunk={{id: {}, offset: {}, source: {}}}, read version={}, current version={}, "
      "index version={}, lsn={}",
      r.summary.chunk_id, r.summary.chunk_offset, SourceName(r.summary.source), version, r.summary.current_version,
      r.summary.index_version, r.summary.lsn);
  if (code != 0) {
    text += ", err=" + ErrorText(common::Error(code));
  } else {
    text += "\nhex=\"\n" + Hex(r.data) + "\n\"";
  }
  *output = std::move(text);
  return code;
}

}  // namespace zelbo::tolm::kv::qn::cli
