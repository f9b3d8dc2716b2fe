// Unaligned writes: the blocks a write covers only partly are looked up in
// the index at the write's version, read, and handed to the pending op,
// which is then written as whole blocks.
#include <fmt/format.h>

#include <map>
#include <utility>

#include "common/block_size.h"
#include "kv/communal/region_chunk/region_chunk.h"
#include "kv/quarnode/region/object.h"
#include "kv/quarnode/region/region.h"
#include "kv/quarnode/region/region_index.h"
#include "kv/quarnode/region/region_io.h"
#include "kv/quarnode/region/write_buffer.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::region {

namespace {

// The set is ordered, so blocks 10 and 20 come out as {10, 20}. The opening brace alone makes the
// size 1, so a separator goes in only from the second number on; an empty set gives {}.
std::string LbaList(const absl::btree_set<uint32_t>& lbas) {
  std::string out = "{";
  for (uint32_t lba : lbas) {
    if (out.size() > 1) out += ", ";
    out += std::to_string(lba);
  }
  return out + "}";
}

}  // namespace

// The op must be waiting in kOpTryPadding. This starts a chain of callbacks that ends in
// DoWriteOp, in HandleWriteDone, or in io->Commit once the region is gone. The op pointer is not
// carried along the chain: only its wsn is, and PadOp gives the op back for that wsn in
// FillReadPadding.
void Region::DoWriteUnalignedIO(aligned::WriteOp* op, WriteIO* io) {
  TOLM_ASSERT(op->state() == aligned::kOpTryPadding);
  if (!io->unaligned_) {
    io->unaligned_ = std::make_unique<WriteIO::Unaligned>();
  } else {
    io->unaligned_->need_paddings_.clear();  // a clone write's brought bytes stay
  }
  absl::btree_set<uint32_t>& need_paddings = io->unaligned_->need_paddings_;
  const bool has_padding = op->get_pad_lba(&need_paddings);
  TOLM_ASSERT(has_padding);
  TOLM_ASSERT(!need_paddings.empty());
  TLOG_DEBUG(slot_logger, "io={} wsn={} priority={} version={} padding={}", static_cast<const void*>(io), op->wsn(),
             io->priority_, io->version_, LbaList(need_paddings));
  QueryPaddingIndex(io, op->wsn());
}

// Runs once for a write, and a second time if HandlePaddingRead finds a chunk gone. need_paddings_
// must survive until then, because the second pass looks up the same blocks.
void Region::QueryPaddingIndex(WriteIO* io, int64_t wsn) {
  TOLM_ASSERT(io && io->unaligned_);
  TOLM_ASSERT(!io->unaligned_->need_paddings_.empty());
  uint32_t first = 0;
  // One range spans the lowest to the highest padding block: for blocks 10 and 20, first is 10 and
  // count is 11.
  const uint32_t count = io->padding_lba_range(&first);
  // retried_ is false on the first pass. On the second it is true, so that the query goes past the
  // cache that supplied the stale entry.
  core_->index->QueryDataIndex(
      io->version_, first, count, io->unaligned_->retried_,
      [weak = weak_from_this(), io, wsn](common::Error err, RegionIndex::IndexPtr blocks, bool /*partial*/) {
        // Only a weak reference is held, so the region may be gone by now. Then HandleWriteDone is
        // out of reach and io is answered directly, with the query's own error if there is one.
        std::shared_ptr<Region> self = weak.lock();
        if (!self) {
          io->Commit(err.ok() ? -error::kErrorSSRegionClosed : err.Code());
          return;
        }
        if (!err.ok()) {
          self->HandleWriteDone(io, err.Code(), 0, wsn);
          return;
        }
        self->HandlePaddingIndex(io, wsn, blocks);
      });
}

// Finds a source for each needed block: the index, then bytes the request brought, then zeros if
// io allows them. The index is tried first so that a stored block wins. Null blocks count as
// nothing stored, and entries between the needed blocks are ignored.
void Region::HandlePaddingIndex(WriteIO* io, int64_t wsn, const std::shared_ptr<object::VersionBlocks>& blocks) {
  WriteIO::Unaligned& u = *io->unaligned_;
  TOLM_ASSERT(!u.need_paddings_.empty());
  for (uint32_t lba : u.need_paddings_) {
    if (blocks) {
      auto it = blocks->find(lba);
      // Anything but a blank block is read (a block of no kind too: the
      // read refuses it).
      if (it != blocks->end() && it->second.second.block_case() != slotdbpb::RegionBlock::kBlank) {
        u.padding_index_[lba] = it->second;
        continue;
      }
    }
    if (u.padding_data_.contains(lba)) continue;  // the request brought it
    if (io->should_fill_blanks()) continue;       // never written: zeros
    // One block without a source fails the whole write before any read is issued.
    HandleWriteDone(io, -error::kErrorSSDataNeedPadding, 0, wsn);
    return;
  }
  // This is also reached with padding_index_ empty, when brought bytes or zeros supply every
  // block, so those writes pass through the same read callback on their way to PadOp.
  ReadPadding(io, wsn);
}

void Region::ReadPadding(WriteIO* io, int64_t wsn) {
  TOLM_ASSERT(io);
  object::Locations locations;
  object::ToVersionDataLocations(io->unaligned_->padding_index_, &locations);
  TOLM_ASSERT(core_->object);
  // The callback keeps its own list: the read may answer inside this call.
  auto read = std::make_shared<object::Locations>(std::move(locations));
  core_->object->Read(io->priority_, *read,
                      [weak = weak_from_this(), io, wsn, read](DataSet&& data, int64_t /*lsn*/, int error) {
                        std::shared_ptr<Region> self = weak.lock();
                        if (!self) {
                          // A read error takes precedence over the closed region.
                          io->Commit(error != 0 ? error : -error::kErrorSSRegionClosed);
                          return;
                        }
                        self->HandlePaddingRead(io, wsn, *read, std::move(data), error);
                      });
}

void Region::HandlePaddingRead(WriteIO* io, int64_t wsn, const object::Locations& locations, DataSet&& data,
                               int error) {
  if (error == 0) {
    FillReadPadding(io, wsn, locations, std::move(data));
    return;
  }
  if (!communal::regionchunk::IsChunkNotFound(error)) {
    HandleWriteDone(io, error, 0, wsn);
    return;
  }
  // The chunk went (GC moved its blocks) after the index was read.
  TOLM_ASSERT(io->unaligned_);
  WriteIO::Unaligned& u = *io->unaligned_;
  // A block and its version name one cached entry, such as 5 and 1. The error code does not tell
  // which chunk was missing, so every entry just read is dropped. This happens before the retried_
  // test, so a second failure clears the cache as well.
  std::multimap<uint32_t, int64_t> stale;
  for (const auto& [lba, entry] : u.padding_index_) stale.emplace(lba, entry.first);
  core_->index->InvalidateCache(stale);
  if (u.retried_) {
    HandleWriteDone(io, error, 0, wsn);
    return;
  }
  // HandlePaddingIndex only adds or overwrites entries, so an old one would be read again even if
  // the new answer lacks that block. The brought bytes go too: a write that may not fill blanks
  // now depends on the index alone.
  u.padding_index_.clear();
  u.padding_data_.clear();
  u.retried_ = true;
  TLOG_WARN(slot_logger,
            "region={} versoin={} chunk not found, maybe deleted by GC, re-query index and try again once.",
            io->region_sn_, io->version_);
  QueryPaddingIndex(io, wsn);
}

void Region::FillReadPadding(WriteIO* io, int64_t wsn, const object::Locations& locations, DataSet data) {
  // The split has to come first, because the loop below takes each entry as exactly one block.
  SplitDataSetBlock(&data);
  const WriteIO::Unaligned& u = *io->unaligned_;
  DataSet padding(u.padding_data_.begin(), u.padding_data_.end());
  for (auto& [lba, block] : data) {
    TOLM_CHECK_EQ(block.size(), static_cast<size_t>(TOLM_BLOCK_SIZE));
    padding[lba] = std::move(block);  // stored blocks win over brought bytes
  }
  aligned::WriteOp* op = nullptr;
  const bool padded = unaligned_wbuf_->PadOp(wsn, padding, io->should_fill_blanks(), &op);
  if (!padded) {
    // HandlePaddingIndex let the write through only with a source for each block, so a refusal by
    // PadOp breaks an invariant. The inputs are printed ahead of the assert; chunk id 0 there
    // marks an entry without a chunk.
    for (uint32_t lba : u.need_paddings_) fmt::print("need padding: {}\n", lba);
    for (const auto& [lba, entry] : u.padding_index_) {
      fmt::print("padding index: {}, {}\n", lba, entry.second.has_chunk() ? entry.second.chunk().chunk_id() : 0);
    }
    for (const object::DataLocation& l : locations) {
      fmt::print("location: {}, {}\n", l.lba, l.block.has_chunk() ? l.block.chunk().chunk_id() : 0);
    }
    for (const auto& [lba, bytes] : u.padding_data_) fmt::print("padding data: {}, {}\n", lba, bytes.size());
    for (const auto& [lba, bytes] : padding) fmt::print("data_set: {}, {}\n", lba, bytes.size());
    TOLM_ASSERT(padded);
  }
  DoWriteOp(op);
}

}  // namespace zelbo::tolm::kv::qn::region
