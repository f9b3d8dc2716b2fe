// RegionIndex: the write-cache layers, the checkpoint and the plain
// forwarders to the backend. Flushing is in region_index_flush.cc.
#include "kv/quarnode/region/region_index.h"

#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "common/mutex.h"
#include "common/perf_clock/perf_clock.h"
#include "kv/quarnode/conf.h"
#include "kv/quarnode/region/region_index_put_entry.h"
#include "kv/quarnode/region/util.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::kv::qn::region {

// ------------------------------------------------------ backend defaults

common::Error IndexBackend::QueryIndexByChunk(uint64_t /*chunk_id*/, object::Locations* /*locations*/) {
  // Success with *locations left as the caller passed it: a backend without this query looks the
  // same as one that found nothing. The location and count queries below behave alike, so callers
  // must initialise what they pass in.
  return common::Error();
}
common::Error IndexBackend::QueryMinLocation(int64_t /*version*/, object::DataLocation* /*location*/) {
  return common::Error();
}
common::Error IndexBackend::QuerySingleVersionMinLocation(int64_t /*version*/, object::DataLocation* /*location*/) {
  return common::Error();
}
common::Error IndexBackend::QueryMaxLocation(int64_t /*version*/, object::DataLocation* /*location*/) {
  return common::Error();
}
common::Error IndexBackend::QuerySingleVersionMaxLocation(int64_t /*version*/, object::DataLocation* /*location*/) {
  return common::Error();
}
common::Error IndexBackend::CountLBAs(int64_t /*version*/, std::map<int64_t, std::set<uint32_t>>* /*version_lbas*/) {
  return common::Error();
}
common::Error IndexBackend::ReadRollbackInfo(qnslotdbpb::RollbackInfo* /*info*/) { return common::Error(); }
// The default stores nothing and still reports success; a backend that has to keep rollback state
// overrides both the read and the write.
common::Error IndexBackend::WriteRollbackInfo(const qnslotdbpb::RollbackInfo& /*info*/) { return common::Error(); }

// ------------------------------------------------------------ construction

RegionIndexOptions RegionIndexOptions::FromConf(const Conf& conf) {
  // Only the snapshot settings come from the configuration. The threads member keeps its default,
  // so a caller that wants executors sets it on the result.
  RegionIndexOptions options;
  options.snapshot_batch_write_num = static_cast<uint32_t>(conf.qn_slot_snapshot_batch_write_num);
  options.snapshot_write_interval_ms = static_cast<uint32_t>(conf.qn_slot_snapshot_write_interval);
  return options;
}

// The backend must not be null. The region number is read through the member because the parameter
// has been moved from by then, so backend_ has to stay declared before region_sn_.
RegionIndex::RegionIndex(std::unique_ptr<IndexBackend> backend, const RegionIndexOptions& options)
    : backend_(std::move(backend)),
      region_sn_(backend_->RegionSn()),
      snapshot_batch_write_num_(options.snapshot_batch_write_num),
      snapshot_write_interval_(options.snapshot_write_interval_ms),
      threads_(options.threads) {}

uint64_t RegionIndex::NowSeconds() { return common::PerfClock::FioNow() / 1000000000ULL; }

// ------------------------------------------------------------ write cache

LayerBlock::LayerBlock(const slotdbpb::RegionBlock& block) : case_(block.block_case()) {
  switch (case_) {
    case slotdbpb::RegionBlock::kChunk:
      chunk_id_ = block.chunk().chunk_id();
      chunk_lba_ = block.chunk().chunk_lba();
      crc32_ = block.chunk().crc32();
      source_ = block.chunk().source();
      break;
    case slotdbpb::RegionBlock::kBlank:
      // A blank has no chunk, so its byte borrows the chunk_lba_ field; ToBlock tells the two
      // meanings apart by case_.
      chunk_lba_ = block.blank().byte();
      break;
    case slotdbpb::RegionBlock::kRepeated:
      // An empty sequence allocates nothing. The null pointer together with the kRepeated case
      // still converts back to a repeated block.
      if (!block.repeated().sequence().empty()) sequence_ = std::make_unique<std::string>(block.repeated().sequence());
      break;
    case slotdbpb::RegionBlock::BLOCK_NOT_SET:
      break;
  }
}

LayerBlock::LayerBlock(const LayerBlock& other)
    : chunk_id_(other.chunk_id_),
      chunk_lba_(other.chunk_lba_),
      crc32_(other.crc32_),
      source_(other.source_),
      case_(other.case_),
      sequence_(other.sequence_ ? std::make_unique<std::string>(*other.sequence_) : nullptr) {}

LayerBlock& LayerBlock::operator=(const LayerBlock& other) {
  // Assigning from a temporary selects the move assignment; without one this line would call
  // itself. The copy is finished before this object changes, so a failed allocation leaves it as
  // it was.
  if (this != &other) *this = LayerBlock(other);
  return *this;
}

LayerBlock LayerBlock::Chunk(uint64_t chunk_id, uint32_t chunk_lba) {
  // The checksum and the source keep their default values; only the position in the chunk is known
  // here.
  LayerBlock b;
  b.case_ = slotdbpb::RegionBlock::kChunk;
  b.chunk_id_ = chunk_id;
  b.chunk_lba_ = chunk_lba;
  return b;
}

void LayerBlock::ToBlock(slotdbpb::RegionBlock* block) const {
  // The in-place path needs a message without unknown fields of its own: clearing just the chunk
  // would leave them behind, while the full Clear below removes them.
  if (case_ == slotdbpb::RegionBlock::kChunk && block->has_chunk() &&
      block->GetReflection()->GetUnknownFields(*block).empty()) {
    // Every field is set again and Clear keeps the chunk message's memory.
    slotdbpb::RegionBlock::Chunk* chunk = block->mutable_chunk();
    chunk->Clear();
    chunk->set_chunk_id(chunk_id_);
    chunk->set_chunk_lba(chunk_lba_);
    chunk->set_crc32(crc32_);
    chunk->set_source(static_cast<slotdbpb::RegionBlock::Chunk::Source>(source_));
    return;
  }
  // Nothing of a used message may stay (a fresh one has nothing to clear).
  block->Clear();
  switch (case_) {
    case slotdbpb::RegionBlock::kChunk: {
      // A read's lookup makes one per block it finds here.
      object::SetChunk(block, chunk_id_, chunk_lba_);
      slotdbpb::RegionBlock::Chunk* chunk = block->mutable_chunk();
      chunk->set_crc32(crc32_);
      chunk->set_source(static_cast<slotdbpb::RegionBlock::Chunk::Source>(source_));
      break;
    }
    case slotdbpb::RegionBlock::kBlank:
      block->mutable_blank()->set_byte(chunk_lba_);
      break;
    case slotdbpb::RegionBlock::kRepeated:
      if (sequence_) {
        block->mutable_repeated()->set_sequence(*sequence_);
      } else {
        // The call is made for its side effect: it selects the repeated case, which would
        // otherwise read back as not set.
        block->mutable_repeated();
      }
      break;
    case slotdbpb::RegionBlock::BLOCK_NOT_SET:
      break;
  }
}

slotdbpb::RegionBlock LayerBlock::ToBlock() const {
  slotdbpb::RegionBlock block;
  ToBlock(&block);
  return block;
}

PointBlocks ToPointBlocks(const LayerBlocks& blocks) {
  PointBlocks out;
  // The map creates an empty message for each key and ToBlock fills it where it lies, so no
  // message is copied.
  for (const auto& [key, block] : blocks) block.ToBlock(&out[key]);
  return out;
}

std::vector<lbapage_cache::PutEntry> ToPutEntries(const LayerBlocks& blocks) {
  std::vector<lbapage_cache::PutEntry> out;
  out.reserve(blocks.size());
  // The version half of the key is dropped, so an LBA held under two versions gives two entries.
  // Checksum and source are not carried over either.
  for (const auto& [key, block] : blocks) out.push_back({key.first, block.chunk_lba(), block.chunk_id()});
  return out;
}

void RegionIndex::PutDataIndex(const object::DataLocation& location, int64_t lsn) {
  PutDataIndex(location, LayerBlock(location.block), lsn);
}

void RegionIndex::PutDataIndex(object::DataLocation&& location, int64_t lsn) {
  PutDataIndex(location, LayerBlock(location.block), lsn);
  // The block was already converted, so its contents can go. The caller's LBA, version and length
  // stay as they were.
  location.block.Clear();
}

// Spreads one run over single-block entries of the mutable layer. With LBA 100, chunk LBA 40 and a
// count of 3, the keys are LBAs 100, 101 and 102 at the same version, pointing to chunk LBAs 40,
// 41 and 42. A key already in the layer is overwritten, so the last put wins.
void RegionIndex::PutDataIndex(const object::DataLocation& location, LayerBlock&& first, int64_t lsn) {
  TOLM_ASSERT(location.length > 0);
  TOLM_ASSERT(location.version > 0);
  const uint32_t count = util::OffsetToLBA(location.length);
  if (!data_index_cache_) data_index_cache_ = std::make_shared<BlockIndexPoint>();
  TOLM_ASSERT(data_index_cache_);
  BlockIndexPoint& layer = *data_index_cache_;
  LayerBlock block = std::move(first);
  // Read before the loop, since the loop rewrites the block's own value and finally moves the
  // block away.
  const uint32_t chunk_lba = block.chunk_lba();
  if (block.has_chunk()) layer.chunk_id = block.chunk_id();
  for (uint32_t k = 0; k < count; ++k) {
    block.set_chunk_lba(chunk_lba + k);
    const BlockKey key{location.lba + k, location.version};
    // The last entry takes the block itself: a one-block run copies nothing.
    if (k + 1 == count) {
      layer.blocks.insert_or_assign(key, std::move(block));
    } else {
      layer.blocks.insert_or_assign(key, block);
    }
  }
  if (location.version > layer.max_version) layer.max_version = location.version;
  // An LSN of zero or below carries no log position and leaves the layer's maximum alone. Like the
  // version, the maximum never goes down on a late, lower value.
  if (lsn > 0 && lsn > layer.max_lsn) layer.max_lsn = lsn;
}

void RegionIndex::SwitchMutable() {
  // The newest layer goes to the front, so a walk from the front meets newer layers before older
  // ones. Only the pointer moves; the blocks stay in place.
  if (data_index_cache_) immutable_index_.push_front(std::move(data_index_cache_));
  data_index_cache_ = std::make_shared<BlockIndexPoint>();
}

// Two triggers close the mutable layer: its size on any call, or the time since the last flush on
// an idle call. The size trigger returns true whatever the flush start reports, while the idle one
// passes that result on.
bool RegionIndex::CheckImmutable(bool idle) {
  // Read from the live settings each time, so a changed batch applies from the next call. The size
  // compared with it counts distinct (LBA, version) keys, so overwriting a key does not bring the
  // switch nearer.
  const uint32_t batch = static_cast<uint32_t>(LiveSettings::Get().qn_slot_write_cache_batch);
  if (data_index_cache_ && data_index_cache_->blocks.size() >= batch) {
    SwitchMutable();
    StartFlushImmutable();
    return true;
  }
  if (idle && !flushing_) {
    // Both times are whole seconds, rounded down, so the difference must reach 3. A stamp of 10
    // and a reading of 12 does not switch; a reading of 13 does, though little more than two real
    // seconds may have passed.
    const uint64_t now = NowSeconds();
    // Unsigned on purpose: a clock reading below the stamp never switches.
    if (now > last_flush_time_ && now - last_flush_time_ > 2) {
      SwitchMutable();
      if (!immutable_index_.empty()) return StartFlushImmutable();
    }
  }
  return false;
}

bool RegionIndex::IsWriteCacheStall() const {
  const int64_t limit = LiveSettings::Get().qn_slot_write_cache_layers;
  const int64_t layers = GetWriteCacheLayers();
  // A limit of zero or below turns the stall off. The mutable layer counts too: with a limit of 4,
  // three immutable layers and the mutable one pass, and a fourth immutable layer stalls.
  if (limit > 0 && layers > limit) {
    TLOG_LIMIT(slot_logger, warning, 10, 1, "region={} write stall: cache_layers > limit_layers ({} > {})", region_sn_,
               layers, limit);
    return true;
  }
  return false;
}

int64_t RegionIndex::GetWriteCacheLayers() const {
  // The mutable layer counts as soon as it exists, even with no blocks in it, so after a switch
  // the result is at least 2 until a layer is flushed.
  return static_cast<int64_t>(immutable_index_.size()) + (data_index_cache_ ? 1 : 0);
}

// ------------------------------------------------------------- checkpoint

common::Error RegionIndex::LoadCheckPointVersion(int64_t* version) {
  {
    common::ReaderMutexLock l(checkpoint_lock_);
    // Zero means no version is known yet. A region whose stored version is zero therefore goes to
    // the backend on each call.
    if (checkpoint_version_ > 0) {
      *version = checkpoint_version_;
      return common::Error();
    }
  }
  int64_t stored = 0;
  // The backend is read with the lock released, so other users of the checkpoint do not wait for
  // storage.
  common::Error err = backend_->ReadRegionVersion(&stored);
  if (!err.ok()) return err;
  common::MutexLock l(checkpoint_lock_);
  // StoreCheckPoint may have raised the version during the read, so the larger one wins: if 7 was
  // read while 9 was set, 9 stays and is returned.
  if (stored > checkpoint_version_) checkpoint_version_ = stored;
  *version = checkpoint_version_;
  return common::Error();
}

bool RegionIndex::GetCheckPoint(slotdbpb::CheckPoint* checkpoint) const {
  common::ReaderMutexLock l(checkpoint_lock_);
  // Without a checkpoint the output is left untouched and false is returned.
  if (has_checkpoint_) *checkpoint = checkpoint_;
  return has_checkpoint_;
}

void RegionIndex::SetCheckPoint(const slotdbpb::CheckPoint& checkpoint) {
  common::MutexLock l(checkpoint_lock_);
  // The held checkpoint only moves forward by LSN. One with an equal or lower LSN is ignored, so a
  // slow backend read cannot replace a newer checkpoint stored meanwhile.
  if (!has_checkpoint_ || checkpoint.lsn() > checkpoint_.lsn()) {
    checkpoint_ = checkpoint;
    has_checkpoint_ = true;
  }
}

void RegionIndex::StoreCheckPoint(int64_t version, uint64_t chunk_id, int64_t lsn) {
  common::MutexLock l(checkpoint_lock_);
  // The version and the log position advance separately. With version 5 and LSN 60 held, a call
  // with version 8 and LSN 50 raises the version to 8 but keeps the chunk and LSN of the older
  // call.
  if (version > checkpoint_version_) checkpoint_version_ = version;
  if (!has_checkpoint_ || lsn > checkpoint_.lsn()) {
    checkpoint_.set_chunk_id(chunk_id);
    checkpoint_.set_lsn(lsn);
    has_checkpoint_ = true;
  }
}

common::Error RegionIndex::LoadCheckPoint(slotdbpb::CheckPoint* checkpoint) {
  if (GetCheckPoint(checkpoint)) return common::Error();
  slotdbpb::CheckPoint stored;
  common::Error err = backend_->ReadCheckPoint(&stored);
  if (!err.ok()) return err;
  SetCheckPoint(stored);
  // Copied from the held checkpoint, not from what was read, because a newer one may have arrived
  // in between and SetCheckPoint then kept that.
  GetCheckPoint(checkpoint);
  return common::Error();
}

// Makes an empty checkpoint count as present, so LoadCheckPoint answers from memory instead of
// reading the backend. A checkpoint already held at LSN 0 or above stays.
void RegionIndex::CreateEmptyCheckPoint() { SetCheckPoint(slotdbpb::CheckPoint()); }

// ----------------------------------------------------- backend forwarders

void RegionIndex::UpdateCache(int64_t version, const PointBlocks& blocks) { backend_->UpdateCache(version, blocks); }

void RegionIndex::UpdateCache(int64_t version, const object::VersionBlocks& blocks, int64_t newest_stored) {
  backend_->InsertNewCache(version, blocks, newest_stored);
}

void RegionIndex::InvalidateCache(const std::multimap<uint32_t, int64_t>& entries) {
  backend_->InvalidateCache(entries);
}

void RegionIndex::InvalidRegionCache(int64_t first_version, int64_t end_version) {
  // Counted before the backend is called, so a drop under way already shows in the counter.
  cache_drops_.fetch_add(1, std::memory_order_acq_rel);
  backend_->InvalidateCacheVersion(first_version, end_version);
}

// Turns an inclusive range into the exclusive end InvalidRegionCache takes: 5 through 9 becomes 5
// and 10. An end at the largest int64 has no successor, so adding one would overflow; that version
// is dropped by a call of its own. An empty range drops and counts nothing.
void RegionIndex::InvalidRegionCacheThrough(int64_t first_version, int64_t last_version) {
  if (first_version > last_version) return;
  constexpr int64_t kTop = std::numeric_limits<int64_t>::max();
  if (last_version < kTop) {
    InvalidRegionCache(first_version, last_version + 1);
    return;
  }
  if (first_version < kTop) InvalidRegionCache(first_version, kTop);
  InvalidRegionCache(kTop, kTop);  // equal bounds: that version alone
}

void RegionIndex::DeleteRegionCache() {
  cache_drops_.fetch_add(1, std::memory_order_acq_rel);
  backend_->DeleteRegionCache();
}

void RegionIndex::SetLatestVersionToCache(int64_t version) { backend_->SetLatestVersionToCache(version); }

// True only when the backend holds exactly this copied block. A failed read also gives false, so
// false does not prove that the block is absent. The write-cache layers are not consulted.
bool RegionIndex::StoresCopiedBlock(uint32_t lba, int64_t version, uint64_t chunk_id, uint32_t chunk_lba) const {
  object::VersionBlocks found;
  if (!backend_->ReadBlockIndex(lba, version, 1, VersionFilter(), &found, nullptr).ok()) return false;
  auto it = found.find(lba);
  if (it == found.end() || it->second.first != version || !it->second.second.has_chunk()) return false;
  const slotdbpb::RegionBlock_Chunk& chunk = it->second.second.chunk();
  return chunk.source() == slotdbpb::RegionBlock_Chunk_Source_COPY && chunk.chunk_id() == chunk_id &&
         chunk.chunk_lba() == chunk_lba;
}

common::Error RegionIndex::MarkDeleted() {
  common::Error err = backend_->MarkDeleted();
  // Set only after the backend has recorded the deletion, so a failed attempt leaves the region
  // unmarked and can be repeated.
  if (err.ok()) deleted_.store(true, std::memory_order_release);
  return err;
}

common::Error RegionIndex::ReadGCChunkList(std::vector<uint64_t>* chunk_ids) {
  return backend_->ReadGCChunkList(chunk_ids);
}

common::Error RegionIndex::ReadLastGCChunkList(std::vector<uint64_t>* chunk_ids) {
  return backend_->ReadLastGCChunkList(chunk_ids);
}

void RegionIndex::DeleteDataIndex(std::multimap<uint32_t, int64_t> entries,
                                  std::function<void(const common::Error&)> callback) {
  backend_->DeleteDataIndex(io_worker_, std::move(entries), std::move(callback));
}

common::Error RegionIndex::UpdateDataIndex(uint32_t lba, int64_t version, uint64_t chunk_id, uint32_t chunk_lba) {
  // Goes directly to the backend; an entry for the same LBA and version in a write-cache layer
  // here is not changed.
  return backend_->UpdateDataIndex(lba, version, chunk_id, chunk_lba);
}

common::Error RegionIndex::WriteDataIndex(int64_t version, const object::VersionBlocks& blocks) {
  return backend_->WriteRegionVersionBlocks(version, blocks);
}

}  // namespace zelbo::tolm::kv::qn::region
