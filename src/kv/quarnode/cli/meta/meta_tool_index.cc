// The "meta" sub-commands on single block-index entries: reads along one of
// three paths, overwrites, deletes, additions and cache invalidation.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli.pb.h"
#include "common/block_size.h"
#include "common/error.h"
#include "kv/quarnode/cli/console_change.h"
#include "kv/quarnode/cli/meta/meta_tool_command.h"
#include "kv/quarnode/cli/meta/meta_tool_util.h"
#include "kv/quarnode/cli/meta_tool_cmd.h"
#include "kv/quarnode/region/data_locaction.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/slot/slot_service.h"
#include "slotdbpb.pb.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::cli {

namespace {

// Index entries are keyed by block number, so byte offsets from the command line are divided by
// this and LBAs are multiplied by it on the way out.
constexpr int64_t kBlock = common::BLOCK_SIZE;

// Says nothing about the sign: -4096 % 4096 is 0, so a negative multiple passes and has to be
// refused by a separate test, as DelInplace does.
bool Aligned(int64_t bytes) { return bytes % kBlock == 0; }

// How long an index read may walk before it is refused: the console tool
// gives up on an answer after 19 to 20 s (LocalCliSender), and a whole
// 16 TiB region's walk beside a read load took 50 s, answered to no one.
constexpr std::chrono::seconds kIndexWalkTime{15};

// A byte offset whose block number does not fit the index's 32-bit LBAs.
bool BeyondLbas(int64_t bytes) { return bytes / kBlock > std::numeric_limits<uint32_t>::max(); }

// Keys are inserted in the order they are printed, because boost::json::object keeps insertion
// order. Reordering them changes the JSON text and also the columns of the plain line form. The
// length is the caller's whole asked range repeated in each object, not the size of this entry.
boost::json::object EntryToJSON(uint32_t lba, int64_t length, int64_t version, const slotdbpb::RegionBlock& block) {
  boost::json::object o;
  // Computed in 64 bits: LBA 1048576 is already byte 4294967296, past what 32 bits hold.
  o["offset"] = static_cast<int64_t>(lba) * kBlock;
  o["length"] = length;
  if (block.has_chunk()) {
    const auto& chunk = block.chunk();
    o["version"] = version;
    // Kept at 64 bits, since chunk ids of 2^32 and above occur and a narrower cast would print
    // another chunk's id.
    o["chunk_id"] = static_cast<uint64_t>(chunk.chunk_id());
    o["chunk_offset"] = static_cast<int64_t>(chunk.chunk_lba()) * kBlock;
    o["chunk_crc"] = static_cast<uint32_t>(chunk.crc32());
    o["source"] = slotdbpb::RegionBlock_Chunk_Source_Name(chunk.source());
    return o;
  }
  // An entry without a chunk prints zeros, its version included, whatever version it was stored
  // at. With chunk_type in the place of source it still has seven values, so the line form keeps
  // the same number of columns.
  o["version"] = 0;
  o["chunk_id"] = 0;
  o["chunk_offset"] = 0;
  o["chunk_crc"] = 0;
  // Whatever is neither a chunk nor repeated is printed as blank, including a block with no kind
  // set.
  o["chunk_type"] = block.has_repeated() ? "repeated" : "blank";
  return o;
}

}  // namespace

// The three reads share their checks, time limit and rendering, and differ only in the
// ReadIndexType passed down.
int MetaToolCmd::GetMeta(const ::cli::Command& cmd, std::string* output) {
  return GetMetaInplace(cmd, output, kReadIndexMeta);
}
int MetaToolCmd::GetCacheMeta(const ::cli::Command& cmd, std::string* output) {
  return GetMetaInplace(cmd, output, kReadIndexCacheMeta);
}
int MetaToolCmd::GetDBMeta(const ::cli::Command& cmd, std::string* output) {
  return GetMetaInplace(cmd, output, kReadIndexDbMeta);
}
// As with the reads, the UpdateIndexType alone tells the three overwrites apart.
int MetaToolCmd::SetMeta(const ::cli::Command& cmd, std::string* output) {
  return SetMetaInplace(cmd, output, kUpdateIndexMeta);
}
int MetaToolCmd::SetCacheMeta(const ::cli::Command& cmd, std::string* output) {
  return SetMetaInplace(cmd, output, kUpdateIndexCacheMeta);
}
int MetaToolCmd::SetDBMeta(const ::cli::Command& cmd, std::string* output) {
  return SetMetaInplace(cmd, output, kUpdateIndexDbMeta);
}
// The three deletions likewise differ only in the DeleteIndexType.
int MetaToolCmd::DelMeta(const ::cli::Command& cmd, std::string* output) {
  return DelInplace(cmd, output, kDeleteIndexMeta);
}
int MetaToolCmd::DelCacheMeta(const ::cli::Command& cmd, std::string* output) {
  return DelInplace(cmd, output, kDeleteIndexCacheMeta);
}
int MetaToolCmd::DelDBMeta(const ::cli::Command& cmd, std::string* output) {
  return DelInplace(cmd, output, kDeleteIndexDbMeta);
}

// A failed argument check returns early with output untouched, while a failure of the read itself
// is rendered here. Both give the caller a non-zero code.
int MetaToolCmd::GetMetaInplace(const ::cli::Command& cmd, std::string* output, ReadIndexType type) {
  const Args& args = cmd.args();
  const int64_t region_sn = utils::GetArgInt64(args, "region", 0);
  const int64_t offset = utils::GetArgInt64(args, "offset", 0);
  const int64_t length = utils::GetArgInt64(args, "length", 0);
  const int64_t version = utils::GetArgInt64(args, "version", 0);
  SlotService* slots = Slots();
  // Looked up ahead of the checks because the start line logs it. Without a slot service it stays
  // 0 and the read below answers with slot not found.
  const int32_t slot_sn = slots != nullptr ? slots->GetRegionSlot(region_sn) : 0;
  TLOG_INFO(slot_logger,
            "MetaToolCmd::GetMetaInplace start, from={}, region_sn={}, slot_sn={}, offset={}, version={}, length={}",
            static_cast<int>(type), region_sn, slot_sn, offset, version, length);
  // The ranges come before the alignment, so region 0 with offset 4095 is reported as invalid
  // parameters. A zero length or version passes.
  if (region_sn < 1 || offset < 0 || length < 0 || version < 0) return -error::kErrorKvInvalidParameters;
  if (!Aligned(offset)) return -error::kErrorSSOffsetUnaligned;
  if (!Aligned(length)) return -error::kErrorSSLengthUnaligned;

  // The outer lambda captures by reference, but the callback given to ReadIndex holds just its
  // copy of store and touches no local of this function when it runs.
  auto [err, found] = CallAndWait<ReadIndexResult>(wait_, [&](auto store) {
    // Stored as an error instead of returned, so that a missing slot service is rendered and
    // logged like an error of the read.
    if (slots == nullptr) return store(common::Error(error::kErrorSSSlotNotFound), ReadIndexResult{});
    slots->ReadIndex(
        slot_sn, region_sn, version, offset, length, type,
        [store](int code, ReadIndexResult r) { store(common::Error(code), std::move(r)); },
        std::chrono::steady_clock::now() + kIndexWalkTime);
  });
  const std::string& format = utils::GetArg(args, "format");
  size_t entries = 0;
  if (!err.ok()) {
    *output = Render(format, StatusReply(err));
  } else {
    boost::json::array result;
    for (const auto& [lba, entry] : found.blocks) {
      // An entry at version 0 or below is left out of the answer and of the logged count.
      if (entry.first <= 0) continue;
      result.emplace_back(EntryToJSON(lba, length, entry.first, entry.second));
    }
    // Taken before the move below, after which result no longer holds the entries.
    entries = result.size();
    *output = RenderResult(format, std::move(result));
  }
  // A whole-region walk answers megabytes: the log keeps only its size.
  TLOG_INFO(slot_logger,
            "MetaToolCmd::GetMetaInplace finish, from={}, region_sn={}, slot_sn={}, code={}, entries={}, bytes={}",
            static_cast<int>(type), region_sn, slot_sn, err.Code(), entries, output->size());
  return err.Code();
}

// Overwrites the entry at one offset and version. Version 0 and chunk id 0 pass the checks here;
// chunk 0 is then refused by the slot service, and that error is rendered below.
int MetaToolCmd::SetMetaInplace(const ::cli::Command& cmd, std::string* output, UpdateIndexType type) {
  const Args& args = cmd.args();
  const int64_t region_sn = utils::GetArgInt64(args, "region", 0);
  const int64_t offset = utils::GetArgInt64(args, "offset", 0);
  const int64_t version = utils::GetArgInt64(args, "version", 0);
  const int64_t chunk_id = utils::GetArgInt64(args, "chunk_id", 0);
  const int64_t chunk_offset = utils::GetArgInt64(args, "chunk_offset", 0);
  TLOG_INFO(slot_logger,
            "MetaToolCmd::SetMetaInplace start, type={}, region_sn={}, offset={}, version={}, chunk_id={}, "
            "chunk_offset={}",
            static_cast<int>(type), region_sn, offset, version, chunk_id, chunk_offset);
  if (region_sn < 1 || version < 0 || chunk_id < 0 || chunk_offset < 0) return -error::kErrorKvInvalidParameters;
  // The two misalignments are reported differently: a bad offset gives an error code, while a bad
  // chunk_offset such as 6000 (remainder 1904) gives -1 with its own text.
  if (!Aligned(offset)) return -error::kErrorSSOffsetUnaligned;
  if (!Aligned(chunk_offset)) {
    *output = "chunk_offset/TOLM_BLOCK_SIZE is not 0";
    return -1;
  }
  // The stored chunk LBA is 32 bits: a larger one would point elsewhere.
  if (BeyondLbas(chunk_offset)) return -error::kErrorKvInvalidParameters;
  SlotService* slots = Slots();
  if (slots == nullptr) return -error::kErrorSSSlotNotFound;

  // Comes after the last early return, so a command refused above leaves no change line in the
  // log.
  LogConsoleChange(cmd);
  // UpdateIndex answers with an error alone; the int 0 merely fills the value slot that
  // CallAndWait carries.
  auto [err, unused] = CallAndWait<int>(wait_, [&](auto store) {
    slots->UpdateIndex(region_sn, offset, version, static_cast<uint64_t>(chunk_id),
                       static_cast<uint32_t>(chunk_offset / kBlock), type,
                       [store](common::Error e) { store(std::move(e), 0); });
  });
  *output = Render(utils::GetArg(args, "format"), StatusReply(err));
  TLOG_INFO(slot_logger, "MetaToolCmd::SetMetaInplace finish, type={}, region_sn={}, result={}", static_cast<int>(type),
            region_sn, *output);
  return err.Code();
}

// Deletes the cross product of the two lists in one call: versions 5,7,8 with offsets 0,4096 make
// six pairs. The whole offset list is checked first, so one bad offset refuses the command with
// nothing deleted.
int MetaToolCmd::DelInplace(const ::cli::Command& cmd, std::string* output, DeleteIndexType type) {
  const Args& args = cmd.args();
  const int64_t region_sn = utils::GetArgInt64(args, "region", 0);
  if (region_sn < 1) return -error::kErrorKvInvalidParameters;
  TLOG_INFO(slot_logger, "MetaToolCmd::DelInplace start, region_sn={}, dtype={}", region_sn, static_cast<int>(type));
  // Only a missing key is an error. A list that is present but yields no numbers, such as "abc",
  // goes on with an empty selector.
  auto versions_it = args.find("versions");
  if (versions_it == args.end()) {
    *output = "versions num should bigger than 0";
    return -1;
  }
  const std::vector<int64_t> versions = ParseInt64List(versions_it->second);
  auto offsets_it = args.find("offsets");
  if (offsets_it == args.end()) {
    *output = "offsets num should bigger than 0";
    return -1;
  }
  IndexEntrySelector entries;
  for (int64_t offset : ParseInt64List(offsets_it->second)) {
    if (!Aligned(offset)) {
      *output = "offset/4096 is not 0";
      return -1;
    }
    // A negative or too large offset would wrap to another block's LBA.
    if (offset < 0 || BeyondLbas(offset)) return -error::kErrorKvInvalidParameters;
    // The cast keeps the value because the line above refused what would wrap: -4096 would become
    // LBA 4294967295, and 2^44 would become LBA 0.
    for (int64_t v : versions) entries.emplace(static_cast<uint32_t>(offset / kBlock), v);
  }
  SlotService* slots = Slots();
  if (slots == nullptr) return -error::kErrorSSSlotNotFound;

  LogConsoleChange(cmd);
  auto [err, unused] = CallAndWait<int>(wait_, [&](auto store) {
    // The selector is moved out, so this lambda can be run only once.
    slots->DeleteIndex(region_sn, std::move(entries), type, [store](common::Error e) { store(std::move(e), 0); });
  });
  *output = Render(utils::GetArg(args, "format"), StatusReply(err));
  TLOG_INFO(slot_logger, "MetaToolCmd::DelInplace finish, region_sn={}, dtype={}, result={}", region_sn,
            static_cast<int>(type), *output);
  return err.Code();
}

// Puts the entry into the region's index itself, on the worker that owns the region, instead of
// going through a slot service call. Checks that need the region therefore run inside the worker's
// lambda and answer through sync.
int MetaToolCmd::AddMeta(const ::cli::Command& cmd, std::string* output) {
  const Args& args = cmd.args();
  const int64_t region_sn = utils::GetArgInt64(args, "region", 0);
  const int64_t offset = utils::GetArgInt64(args, "offset", 0);
  const int64_t version = utils::GetArgInt64(args, "version", 0);
  const int64_t chunk_id = utils::GetArgInt64(args, "chunk_id", 0);
  const int64_t chunk_offset = utils::GetArgInt64(args, "chunk_offset", 0);
  TLOG_INFO(slot_logger, "MetaToolCmd::AddMeta start, region={}, offset={}, version={}, chunk_id={}, chunk_offset={}",
            region_sn, offset, version, chunk_id, chunk_offset);
  // Chunk 0 names no chunk: the entry would point at nothing readable.
  if (region_sn < 1 || offset < 0 || version < 1 || chunk_id < 1 || chunk_offset < 0) {
    return -error::kErrorKvInvalidParameters;
  }
  // Here a misaligned chunk_offset gets the same code as a misaligned offset, unlike in
  // SetMetaInplace.
  if (!Aligned(offset) || !Aligned(chunk_offset)) return -error::kErrorSSOffsetUnaligned;
  if (BeyondLbas(chunk_offset)) return -error::kErrorKvInvalidParameters;
  const SlotService* slots = Slots();
  size_t worker = 0;
  if (int rc = LocateWorker(slots, region_sn, &worker); rc != 0) return rc;

  // The region's size and its rollback are tested later, on the worker, so this line can also
  // stand for a command that is then refused.
  LogConsoleChange(cmd);
  // The lambda runs on another thread and takes its values by copy. Each path through it has to
  // set sync, or the waiting caller gets no answer.
  auto [err, unused] = RunOnWorker<int>(
      wait_, workers_, worker,
      [slots, region_sn, worker, offset, version, chunk_id, chunk_offset](const RendezvousPtr<int>& sync) {
        auto region = WorkerRegion(slots, region_sn, worker, sync);
        // Sets nothing itself: it relies on WorkerRegion having answered through the sync passed
        // to it.
        if (!region) return;
        region::RegionIndex* index = region->region_index();
        if (index == nullptr) return sync->SetValue({common::Error(error::kErrorSSRegionNotReady), 0});
        // An entry past the region's end names a block no read reaches.
        if (offset >= region->get_region_size()) {
          return sync->SetValue({common::Error(error::kErrorSSOffsetOutOfRange), 0});
        }
        // As a write: the job undoes an entry at its new version, and one
        // above, once flushed, fails the job whenever a restart runs it again.
        if (index->RollbackHoldsVersion(version)) {
          return sync->SetValue({common::Error(error::kErrorSSRollbackInProgress), 0});
        }
        object::DataLocation location;
        // Bounded by the region-size check above: in a 16 TiB region the last block is LBA
        // 4294967295, which just fits.
        location.lba = static_cast<uint32_t>(offset / kBlock);
        location.length = static_cast<uint32_t>(kBlock);
        location.version = version;
        auto* chunk = location.block.mutable_chunk();
        chunk->set_chunk_id(static_cast<uint64_t>(chunk_id));
        chunk->set_chunk_lba(static_cast<uint32_t>(chunk_offset / kBlock));
        // The command has no crc argument, so a later read shows chunk_crc 0 for this entry.
        chunk->set_crc32(0);
        chunk->set_source(slotdbpb::RegionBlock_Chunk_Source_REGION);
        index->PutDataIndex(location, region->get_current_lsn());
        sync->SetValue({common::Error(), 0});
      });
  *output = Render(utils::GetArg(args, "format"), StatusReply(err));
  TLOG_INFO(slot_logger, "MetaToolCmd::AddMeta finish, result={}", *output);
  return err.Code();
}

// Takes no offset or version: the call covers the region's cache as a whole. For a region in no
// open slot the error comes from the slot service and is rendered below.
int MetaToolCmd::InvalidCacheMeta(const ::cli::Command& cmd, std::string* output) {
  const Args& args = cmd.args();
  const int64_t region_sn = utils::GetArgInt64(args, "region", 0);
  SlotService* slots = Slots();
  const int32_t slot_sn = slots != nullptr ? slots->GetRegionSlot(region_sn) : 0;
  TLOG_INFO(slot_logger, "MetaToolCmd::InvalidCacheMeta start, region_sn={}, slot_sn={}", region_sn, slot_sn);
  if (region_sn < 1) return -error::kErrorKvInvalidParameters;
  if (slots == nullptr) return -error::kErrorSSSlotNotFound;

  LogConsoleChange(cmd);
  auto [err, unused] = CallAndWait<int>(wait_, [&](auto store) {
    slots->InvalidRegionCache(region_sn, slot_sn, [store](common::Error e) { store(std::move(e), 0); });
  });
  *output = Render(utils::GetArg(args, "format"), StatusReply(err));
  TLOG_INFO(slot_logger, "MetaToolCmd::InvalidCacheMeta finish, region_sn={}, slot_sn={}, result={}", region_sn,
            slot_sn, *output);
  return err.Code();
}

}  // namespace zelbo::tolm::kv::qn::cli
