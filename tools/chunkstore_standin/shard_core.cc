#include "tools/chunkstore_standin/shard_core.h"

#include <fmt/format.h>
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "common/error.h"
#include "common/mutex.h"
#include "tools/chunkstore_standin/ec_codec.h"
#include "tools/standin_common/chunk_io_flags.h"

namespace zelbo::tolm::tools::chunkstore {

namespace {

constexpr int kOk = 0;
constexpr int kNotExist = error::kErrorChunkNotExist;           // 12102
constexpr int kIoError = error::kErrorChunkIoError;             // 12104
constexpr int kDiskFull = error::kErrorChunkDiskFull;           // 12107
constexpr int kDeleted = error::kErrorChunkAlreadyDeleted;      // 12117
constexpr int kCdmapCheck = error::kErrorCdmapCheck;            // 12122
constexpr int kSealed = error::kErrorChunkSealRepeated;         // 12132
constexpr int kTooLong = error::kErrorChunkClientExceedLength;  // 12304
constexpr int kBad = error::kErrorChunkClientWrongParameters;   // 12305

// io_flag bit: a read wants block metas only.
constexpr uint64_t kMetaOnly = 2;
constexpr uint32_t kBlock = 4096;

using ReadFn = BlockCache::ReadFn;

// [off, end) of a shard of `length` bytes read within `limit`: its end.
uint64_t ClipEnd(uint64_t off, uint64_t len, uint64_t limit, uint64_t length) {
  const uint64_t end = std::min<uint64_t>({off + len, limit, length});
  return off >= end ? off : end;
}

}  // namespace

template <typename Piece>
static bool ReadPieceBytes(const std::vector<Piece>& pieces, uint64_t off, size_t n, char* out, const ReadFn& read) {
  auto it =
      std::upper_bound(pieces.begin(), pieces.end(), off, [](uint64_t o, const Piece& p) { return o < p.offset; });
  if (n == 0) return true;
  if (it == pieces.begin()) return false;
  for (--it; n > 0 && it != pieces.end(); ++it) {
    const uint64_t inside = off - it->offset;
    if (inside >= it->length) return false;
    const size_t take = std::min<uint64_t>(n, it->length - inside);
    if (!read(it->data_pos + static_cast<int64_t>(inside), take, out)) return false;
    off += take;
    out += take;
    n -= take;
  }
  return n == 0;
}

template <typename Piece>
static bool ReadPieceMetas(const std::vector<Piece>& pieces, uint64_t moff, size_t n, char* out, const ReadFn& read) {
  std::fill(out, out + n, '\0');
  // Each piece's metas stand at offset / 64 of the shard's metas.
  auto it = std::partition_point(pieces.begin(), pieces.end(),
                                 [&](const Piece& p) { return (p.offset >> 6) + (p.length >> 6) <= moff; });
  for (; it != pieces.end() && (it->offset >> 6) < moff + n; ++it) {
    if (it->metas_pos < 0) continue;
    const uint64_t from = std::max<uint64_t>(it->offset >> 6, moff);
    const uint64_t to = std::min<uint64_t>((it->offset >> 6) + (it->length >> 6), moff + n);
    if (from >= to) continue;
    if (!read(it->metas_pos + static_cast<int64_t>(from - (it->offset >> 6)), to - from, out + (from - moff))) {
      return false;
    }
  }
  return true;
}

ShardCore::ShardCore(const std::vector<uint32_t>& vdisks, uint64_t disk_bytes, uint64_t cache_bytes,
                     uint64_t reserve_bytes, std::map<uint32_t, uint64_t> own_rooms)
    : disk_bytes_(disk_bytes), reserve_bytes_(std::min(reserve_bytes, disk_bytes)), cache_(cache_bytes) {
  uint64_t own = 0;
  for (const auto& [pool, bytes] : own_rooms) {
    if (pool < own_room_.size()) own_room_[pool] = bytes;
    own += bytes;
  }
  shared_bytes_ = disk_bytes_ - std::min(own, disk_bytes_);
  for (uint32_t v : vdisks) {
    auto disk = std::make_unique<Vdisk>();
    disk->id = v;
    vdisks_.emplace(v, std::move(disk));
  }
}

ShardCore::~ShardCore() {
  // Appends waiting for their force are forced and answered first.
  StopForcers();
  // A compaction under way finishes (its journal stays whole either way);
  // those queued behind it are dropped with the core.
  {
    common::MutexLock l(compact_mu_);
    compact_stop_ = true;
  }
  compact_cv_.notify_all();
  if (compactor_.joinable()) compactor_.join();
}

void ShardCore::SetMaps(std::shared_ptr<const MapSet> maps) {
  common::MutexLock l(maps_mu_);
  maps_ = std::move(maps);
}

std::shared_ptr<const MapSet> ShardCore::maps() const {
  common::MutexLock l(maps_mu_);
  return maps_;
}

void ShardCore::set_check_shard_ver(bool check) {
  common::MutexLock l(maps_mu_);
  check_shard_ver_ = check;
}

void ShardCore::set_allocated(std::function<bool(uint64_t)> allocated) {
  common::MutexLock l(maps_mu_);
  allocated_ = std::move(allocated);
}

void ShardCore::set_sync_hook(JournalSyncHook hook) { sync_hook_ = std::move(hook); }

ShardCore::Vdisk* ShardCore::Find(uint32_t vdisk) const {
  auto it = vdisks_.find(vdisk);
  return it == vdisks_.end() ? nullptr : it->second.get();
}

bool ShardCore::OpenJournals(const std::string& dir, std::vector<std::string>* notes, std::string* error,
                             std::chrono::milliseconds unsafe_ack_delay) {
  if (!cache_.ok(error)) return false;
  std::vector<uint32_t> ids;
  for (const auto& [id, disk] : vdisks_) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  for (uint32_t id : ids) {
    Vdisk& disk = *vdisks_.at(id);
    // Names come from the numeric id alone.
    const std::string path = fmt::format("{}/vdisk-{}.journal", dir, id);
    std::string note;
    common::MutexLock l(disk.mu);
    common::MutexLock c(chunks_mu_);
    disk.journal = Journal::Open(
        path,
        [&](const JournalRecord& r) EXCLUSIVE_LOCKS_REQUIRED(disk.mu, chunks_mu_) {
          ApplyShardLocked(disk, r, r.data.size(), r.metas.size(), r.data_pos);
          ApplyChunkLocked(r);
        },
        &note, error, sync_hook_);
    if (!disk.journal) return false;
    disk.journal->set_unsafe_ack_delay(unsafe_ack_delay);
    if (!note.empty()) notes->push_back(note);
    for (int lane = 0; lane < 2; ++lane) {
      disk.forcers[lane].thread = std::thread([this, d = &disk, lane] { ForcerLoop(*d, lane); });
    }
    disk.writer = std::thread([this, d = &disk] { WriterLoop(*d); });
  }
  return true;
}

bool ShardCore::OpenMemoryJournals(std::string* error) {
  for (auto& [id, disk] : vdisks_) {
    common::MutexLock l(disk->mu);
    disk->journal = Journal::OpenInMemory(fmt::format("vdisk-{}.journal", id), error);
    if (!disk->journal) return false;
  }
  return true;
}

uint64_t ShardCore::CacheFile(const Vdisk& disk) const {
  return (uint64_t{disk.id} << 32) | (disk.journal->generation() & 0xffffffffu);
}

namespace {

// Adds `length` bytes at data_pos as the next piece of a shard (or extent).
template <typename Piece>
void AddPiece(std::vector<Piece>* pieces, uint32_t* end, int64_t data_pos, int64_t metas_pos, uint64_t length) {
  if (length == 0) return;
  Piece p;
  p.data_pos = data_pos;
  p.metas_pos = metas_pos;
  p.offset = *end;
  p.length = static_cast<uint32_t>(length);
  pieces->push_back(p);
  *end += static_cast<uint32_t>(length);
}

}  // namespace

void ShardCore::ApplyShardLocked(Vdisk& disk, const JournalRecord& r, uint64_t data_len, uint64_t metas_length,
                                 int64_t data_pos) {
  ShardState& s = disk.shards[r.chunk_id];
  const uint64_t before = s.bytes();
  const uint64_t pieces_before = s.pieces.size() + s.extent.size();
  switch (r.kind) {
    case JournalRecord::kWrite: {
      const int64_t metas_pos = metas_length == 0 ? -1 : data_pos + static_cast<int64_t>(data_len);
      if (!r.has_tx) {
        AddPiece(&s.pieces, &s.length, data_pos, metas_pos, data_len);
        break;
      }
      // A code shard's append: parity first, then the open stripe's bytes.
      const uint64_t parity = data_len - r.tx_length;
      const uint64_t parity_metas = metas_length == 0 ? 0 : parity >> 6;
      AddPiece(&s.pieces, &s.length, data_pos, metas_pos, parity);
      if (parity > 0 || s.extent_length == 0) {
        s.extent_offset = r.tx_offset;
        s.extent.clear();
        s.extent.shrink_to_fit();
        s.extent_length = 0;
      }
      AddPiece(&s.extent, &s.extent_length, data_pos + static_cast<int64_t>(parity),
               metas_pos < 0 ? -1 : metas_pos + static_cast<int64_t>(parity_metas), r.tx_length);
      break;
    }
    case JournalRecord::kSeal:
      break;
    case JournalRecord::kPurge: {
      // Its bytes and what the core kept of them go: the cached blocks and
      // the index give their memory back now, the journal its disk at the
      // next compaction.
      if (disk.journal && !disk.journal->in_memory()) {
        const uint64_t file = CacheFile(disk);
        for (const auto* list : {&s.pieces, &s.extent}) {
          for (const Piece& p : *list) {
            cache_.Drop(file, p.data_pos, p.data_pos + p.length);
            if (p.metas_pos >= 0) cache_.Drop(file, p.metas_pos, p.metas_pos + (p.length >> 6));
          }
        }
      }
      disk.flipped.erase(disk.flipped.lower_bound({r.chunk_id, 0}), disk.flipped.lower_bound({r.chunk_id + 1, 0}));
      s = ShardState();
      s.tombstone = true;
      break;
    }
  }
  disk.used = disk.used - before + s.bytes();
  uint64_t& pool_used = disk.pool_used[r.chunk_id >> 56];
  pool_used = pool_used - before + s.bytes();
  disk.pieces = disk.pieces - pieces_before + s.pieces.size() + s.extent.size();
}

void ShardCore::ApplyChunkLocked(const JournalRecord& r) {
  if (r.kind == JournalRecord::kPurge) return;
  ChunkState& c = chunks_[r.chunk_id];
  c.known = true;
  if (r.kind == JournalRecord::kWrite) {
    c.logical_size = std::max(c.logical_size, r.lc_chunk_size);
  } else {
    c.sealed = true;
    c.sealed_length = r.sealed_length;
  }
}

void ShardCore::WaitShardLocked(Vdisk& disk, common::MutexLock<common::Mutex>& l, uint64_t chunk_id) {
  disk.cv.wait(l,
               [&]() EXCLUSIVE_LOCKS_REQUIRED(disk.mu) { return disk.quiesce == 0 && !disk.busy.contains(chunk_id); });
}

int ShardCore::BeginLocked(Vdisk& disk, const JournalRecord& record, Pending* p) {
  std::string why = "no journal open";
  if (!disk.journal || !disk.journal->Write(record, &p->data_pos, &p->ticket, &why)) {
    fmt::print(stderr, "chunkstore: {}\n", why);
    return kIoError;
  }
  ReserveLocked(disk, record, p);
  return kOk;
}

int ShardCore::WriteReserved(Vdisk& disk, const JournalRecord& record, Pending* p) {
  std::string why;
  bool no_space = false;
  if (disk.journal->Write(record, &p->data_pos, &p->ticket, &why, &no_space)) return kOk;
  fmt::print(stderr, "chunkstore: {}\n", why);
  // Not forced, never applied: as if it had not begun.
  Finish(disk, *p, false);
  // The journal's own disk out of room is a full store to the writer: it
  // waits or goes elsewhere, as for the vdisk's limit, instead of taking a
  // chunk that failed.
  return no_space ? kDiskFull : kIoError;
}

void ShardCore::ReserveLocked(Vdisk& disk, const JournalRecord& record, Pending* p) {
  p->record = record;
  p->data_length = record.data.size();
  p->metas_length = record.metas.size();
  p->record.data = {};
  p->record.metas = {};
  disk.busy.insert(record.chunk_id);
  ++disk.pending;
  disk.pending_bytes += p->data_length + p->metas_length;
  disk.pool_pending[record.chunk_id >> 56] += p->data_length + p->metas_length;
}

bool ShardCore::Forced(const Vdisk& disk, const Pending& p) const {
  std::string unused;
  // A journal in memory forces nothing, and answers at once.
  return disk.journal->in_memory() && disk.journal->SyncTo(p.ticket, &unused);
}

void ShardCore::Finish(Vdisk& disk, const Pending& p, bool forced, bool* compact) {
  {
    common::MutexLock l(disk.mu);
    if (forced) {
      ApplyShardLocked(disk, p.record, p.data_length, p.metas_length, p.data_pos);
      common::MutexLock c(chunks_mu_);
      ApplyChunkLocked(p.record);
    }
    disk.busy.erase(p.record.chunk_id);
    --disk.pending;
    disk.pending_bytes -= p.data_length + p.metas_length;
    disk.pool_pending[p.record.chunk_id >> 56] -= p.data_length + p.metas_length;
    if (compact != nullptr) *compact = forced && NeedsCompactionLocked(disk);
  }
  disk.cv.notify_all();
}

void ShardCore::ForcerLoop(Vdisk& disk, int lane) {
  Vdisk::Forcer& f = disk.forcers[lane];
  common::MutexLock l(f.mu);
  for (;;) {
    f.cv.wait(l, [&]() EXCLUSIVE_LOCKS_REQUIRED(f.mu) { return f.stop || !f.to_force.empty(); });
    if (f.to_force.empty()) return;  // stopping, nothing left
    std::deque<std::unique_ptr<Pending>> batch;
    batch.swap(f.to_force);
    l.unlock();
    // The last written reaches furthest: one force covers the batch.
    Journal::Ticket last = batch.front()->ticket;
    for (const auto& p : batch) {
      if (p->ticket.generation > last.generation ||
          (p->ticket.generation == last.generation && p->ticket.end > last.end)) {
        last = p->ticket;
      }
    }
    std::string why;
    const bool forced = disk.journal->SyncTo(last, &why);
    if (!forced) fmt::print(stderr, "chunkstore: {}\n", why);
    for (const auto& p : batch) {
      // A purge may leave the journal mostly dead: its rewrite is queued
      // before the answer, and runs after it.
      bool compact = false;
      Finish(disk, *p, forced, p->record.kind == JournalRecord::kPurge ? &compact : nullptr);
      if (compact) QueueCompaction(disk);
      p->done(forced ? kOk : kIoError);
    }
    l.lock();
  }
}

void ShardCore::WriterLoop(Vdisk& disk) {
  common::MutexLock l(disk.write_mu);
  for (;;) {
    disk.write_cv.wait(
        l, [&]() EXCLUSIVE_LOCKS_REQUIRED(disk.write_mu) { return disk.write_stop || !disk.to_write.empty(); });
    if (disk.to_write.empty()) return;  // stopping, nothing left
    std::function<void()> next = std::move(disk.to_write.front());
    disk.to_write.pop_front();
    l.unlock();
    next();
    l.lock();
  }
}

void ShardCore::StopForcers() {
  // The writers hand what they hold to the forcers first.
  for (auto& [id, disk] : vdisks_) {
    {
      common::MutexLock l(disk->write_mu);
      disk->write_stop = true;
    }
    disk->write_cv.notify_all();
    if (disk->writer.joinable()) disk->writer.join();
  }
  for (auto& [id, disk] : vdisks_) {
    for (Vdisk::Forcer& f : disk->forcers) {
      {
        common::MutexLock l(f.mu);
        f.stop = true;
      }
      f.cv.notify_all();
      if (f.thread.joinable()) f.thread.join();
    }
  }
}

ShardCore::Quiet ShardCore::QuiesceLocked(Vdisk& disk, common::MutexLock<common::Mutex>& l) {
  ++disk.quiesce;
  disk.cv.wait(l, [&]() EXCLUSIVE_LOCKS_REQUIRED(disk.mu) { return disk.pending == 0; });
  return Quiet(&disk);
}

ShardCore::Quiet::~Quiet() {
  --disk_->quiesce;
  disk_->cv.notify_all();
}

bool ShardCore::ReadBytes(const Vdisk& disk, const std::vector<Piece>& pieces, uint64_t off, size_t n,
                          char* out) const {
  const Journal& j = *disk.journal;
  if (j.in_memory()) {
    return ReadPieceBytes(pieces, off, n, out, [&](int64_t pos, size_t k, char* o) { return j.Read(pos, k, o); });
  }
  const uint64_t file = CacheFile(disk);
  return ReadPieceBytes(pieces, off, n, out, [&](int64_t pos, size_t k, char* o) {
    return cache_.Read(file, pos, k, o, j.EndOf(pos), [&](int64_t p, size_t m, char* x) { return j.Read(p, m, x); });
  });
}

bool ShardCore::ReadMetas(const Vdisk& disk, const std::vector<Piece>& pieces, uint64_t moff, size_t n,
                          std::string* out) const {
  const size_t at = out->size();
  out->resize(at + n);
  const Journal& j = *disk.journal;
  if (j.in_memory()) {
    return ReadPieceMetas(pieces, moff, n, out->data() + at,
                          [&](int64_t pos, size_t k, char* o) { return j.Read(pos, k, o); });
  }
  const uint64_t file = CacheFile(disk);
  return ReadPieceMetas(pieces, moff, n, out->data() + at, [&](int64_t pos, size_t k, char* o) {
    return cache_.Read(file, pos, k, o, j.EndOf(pos), [&](int64_t p, size_t m, char* x) { return j.Read(p, m, x); });
  });
}

bool ShardCore::NeedsCompactionLocked(const Vdisk& disk) const {
  if (!disk.journal) return false;
  // Rewritten once the dead records pass a quarter of the live state and a
  // slack: the journal stays within 1.25 times what it holds (a rewrite
  // costs writing the live state once).
  constexpr int64_t kSlack = 4 << 20;
  const int64_t size = disk.journal->size();
  const auto used = static_cast<int64_t>(disk.used);
  return size - used > used / 4 + kSlack;
}

void ShardCore::QueueCompaction(Vdisk& disk) {
  common::MutexLock l(compact_mu_);
  if (compact_stop_ || disk.compaction_queued) return;
  disk.compaction_queued = true;
  compact_queue_.push_back(&disk);
  if (!compactor_.joinable()) compactor_ = std::thread([this] { CompactorLoop(); });
  compact_cv_.notify_all();
}

void ShardCore::CompactorLoop() {
  common::MutexLock l(compact_mu_);
  for (;;) {
    compact_cv_.wait(l,
                     [&]() EXCLUSIVE_LOCKS_REQUIRED(compact_mu_) { return compact_stop_ || !compact_queue_.empty(); });
    if (compact_stop_) break;
    Vdisk* disk = compact_queue_.front();
    compact_queue_.pop_front();
    // A purge meanwhile queues the vdisk again: its threshold is checked
    // afresh once this rewrite is over.
    disk->compaction_queued = false;
    compacting_ = true;
    l.unlock();
    Compact(*disk);
    l.lock();
    compacting_ = false;
    compact_cv_.notify_all();
  }
  compact_queue_.clear();
  compact_cv_.notify_all();
}

void ShardCore::WaitForCompactions() {
  common::MutexLock l(compact_mu_);
  compact_cv_.wait(l, [&]() EXCLUSIVE_LOCKS_REQUIRED(compact_mu_) {
    return compact_stop_ || (compact_queue_.empty() && !compacting_);
  });
}

namespace {

// One shard as a compaction found it, and where the new journal put it.
template <typename Piece>
struct ShardCopy {
  uint64_t chunk_id = 0;
  bool known = false;  // the chunk had a change applied
  uint32_t lc_chunk_size = 0;
  bool tombstone = false;
  bool sealed = false;
  uint32_t sealed_length = 0;
  uint32_t length = 0;
  std::vector<Piece> pieces;
  uint32_t extent_offset = 0;
  uint32_t extent_length = 0;
  std::vector<Piece> extent;
  int64_t new_data_pos = -1;
  int64_t new_extent_pos = -1;
};

template <typename Piece>
bool AnyMetas(const std::vector<Piece>& pieces) {
  return std::any_of(pieces.begin(), pieces.end(), [](const Piece& p) { return p.metas_pos >= 0; });
}

// The new place of pieces after a rewrite: those written before `base`
// (before `large_base` in the large file) are the `length` bytes the
// rewrite put in one record at new_pos (metas after them when any came),
// the later ones moved by `shift` (by `large_shift` in the large file).
template <typename Piece>
void MovePieces(std::vector<Piece>* pieces, int64_t base, int64_t large_base, int64_t shift, int64_t large_shift,
                int64_t new_pos, uint32_t length, bool metas) {
  auto old = [&](const Piece& p) {
    return p.data_pos >= kJournalLargeLane ? p.data_pos < large_base : p.data_pos < base;
  };
  size_t copied = 0;
  while (copied < pieces->size() && old((*pieces)[copied])) ++copied;
  std::vector<Piece> moved;
  moved.reserve(pieces->size() - copied + 1);
  if (copied > 0 && new_pos >= 0 && length > 0) {
    Piece whole;
    whole.data_pos = new_pos;
    whole.metas_pos = metas ? new_pos + length : -1;
    whole.offset = 0;
    whole.length = length;
    moved.push_back(whole);
  }
  for (size_t i = copied; i < pieces->size(); ++i) {
    Piece p = (*pieces)[i];
    const int64_t by = p.data_pos >= kJournalLargeLane ? large_shift : shift;
    p.data_pos += by;
    if (p.metas_pos >= 0) p.metas_pos += by;
    moved.push_back(p);
  }
  pieces->swap(moved);
}

}  // namespace

void ShardCore::Compact(Vdisk& disk) {
  if (!disk.journal) return;
  int64_t size = 0;
  int64_t base = 0;
  int64_t large_base = 0;
  std::vector<ShardCopy<Piece>> copies;
  std::string why;
  {
    // The state the new journal rebuilds, noted while it holds still: where
    // each shard's bytes are, not the bytes. The writing and forcing run
    // without these locks, so that the store goes on serving meanwhile,
    // and the journal carries over what is appended.
    common::MutexLock l(disk.mu);
    // Changes written and not yet applied would be in the journal before
    // base but not in the state noted.
    const Quiet quiet = QuiesceLocked(disk, l);
    common::MutexLock c(chunks_mu_);
    if (!NeedsCompactionLocked(disk)) return;
    size = disk.journal->size();
    if (!disk.journal->BeginRewrite(&base, &why, &large_base)) {
      if (!why.empty()) fmt::print(stderr, "chunkstore: compaction: {}\n", why);
      return;
    }
    copies.reserve(disk.shards.size());
    for (const auto& [id, s] : disk.shards) {
      ShardCopy<Piece> copy;
      copy.chunk_id = id;
      copy.tombstone = s.tombstone;
      copy.length = s.length;
      copy.pieces = s.pieces;
      copy.extent_offset = s.extent_offset;
      copy.extent_length = s.extent_length;
      copy.extent = s.extent;
      if (auto ch = chunks_.find(id); ch != chunks_.end() && ch->second.known) {
        copy.known = true;
        copy.lc_chunk_size = ch->second.logical_size;
        copy.sealed = ch->second.sealed;
        copy.sealed_length = ch->second.sealed_length;
      }
      copies.push_back(std::move(copy));
    }
  }
  std::function<void()> hold;
  {
    common::MutexLock l(maps_mu_);
    hold = compaction_hold_;
  }
  // Per shard: its bytes and logical size (an empty record for a purged
  // one: another vdisk may answer for the chunk by it), its open extent,
  // its purge, and the chunk's seal, which holds on every vdisk.
  const bool ok = disk.journal->Rewrite(
      [&](Journal::Sink& sink) {
        const ReadFn old = [&](int64_t pos, size_t n, char* out) { return sink.ReadOld(pos, n, out); };
        // A shard's (or extent's) bytes, then its metas when any came.
        auto add = [&](const JournalRecord& r, const std::vector<Piece>& pieces, uint32_t len, int64_t* at) {
          const uint32_t metas = AnyMetas(pieces) ? len >> 6 : 0;
          return sink.Add(
              r, len, metas,
              [&](uint64_t from, size_t n, char* out) {
                const size_t data = from < len ? static_cast<size_t>(std::min<uint64_t>(n, len - from)) : 0;
                if (data > 0 && !ReadPieceBytes(pieces, from, data, out, old)) return false;
                return data == n || ReadPieceMetas(pieces, from + data - len, n - data, out + data, old);
              },
              at);
        };
        for (ShardCopy<Piece>& copy : copies) {
          JournalRecord r;
          r.chunk_id = copy.chunk_id;
          if (copy.known || copy.length > 0 || copy.extent_length > 0) {
            r.kind = JournalRecord::kWrite;
            r.lc_chunk_size = copy.lc_chunk_size;
            if (!add(r, copy.pieces, copy.length, &copy.new_data_pos)) return false;
          }
          if (copy.extent_length > 0) {
            JournalRecord x = r;
            x.has_tx = true;
            x.tx_offset = copy.extent_offset;
            x.tx_length = copy.extent_length;
            if (!add(x, copy.extent, copy.extent_length, &copy.new_extent_pos)) return false;
          }
          if (copy.tombstone) {
            JournalRecord purge;
            purge.kind = JournalRecord::kPurge;
            purge.chunk_id = copy.chunk_id;
            int64_t unused = 0;
            if (!sink.Add(purge, &unused)) return false;
          }
          if (copy.sealed) {
            JournalRecord seal;
            seal.kind = JournalRecord::kSeal;
            seal.chunk_id = copy.chunk_id;
            seal.sealed_length = copy.sealed_length;
            int64_t unused = 0;
            if (!sink.Add(seal, &unused)) return false;
          }
        }
        return true;
      },
      &why, hold);
  if (!ok) {
    fmt::print(stderr, "chunkstore: compaction: {}\n", why);
    return;
  }
  {
    // Swapped in while nothing is appended or read on this vdisk and no
    // change waits for its force: every piece then names its place in the
    // new journal.
    common::MutexLock l(disk.mu);
    const Quiet quiet = QuiesceLocked(disk, l);
    const uint64_t old_file = CacheFile(disk);
    int64_t shift = 0;
    int64_t large_shift = 0;
    if (!disk.journal->FinishRewrite(&shift, &why, &large_shift)) {
      fmt::print(stderr, "chunkstore: compaction: {}\n", why);
      return;
    }
    cache_.DropFile(old_file);
    absl::flat_hash_map<uint64_t, const ShardCopy<Piece>*> by_id;
    by_id.reserve(copies.size());
    for (const auto& copy : copies) by_id.emplace(copy.chunk_id, &copy);
    uint64_t pieces = 0;
    for (auto& [id, s] : disk.shards) {
      auto it = by_id.find(id);
      const ShardCopy<Piece>* copy = it == by_id.end() ? nullptr : it->second;
      if (!s.tombstone) {
        MovePieces(&s.pieces, base, large_base, shift, large_shift, copy ? copy->new_data_pos : -1,
                   copy ? copy->length : 0, copy && AnyMetas(copy->pieces));
        MovePieces(&s.extent, base, large_base, shift, large_shift, copy ? copy->new_extent_pos : -1,
                   copy ? copy->extent_length : 0, copy && AnyMetas(copy->extent));
      }
      pieces += s.pieces.size() + s.extent.size();
    }
    disk.pieces = pieces;
  }
  copies.clear();
  copies.shrink_to_fit();
  // The memory the old pieces and the copies took goes back to the system.
  ::malloc_trim(0);
  fmt::print(stderr, "chunkstore: journal compacted from {} to {} bytes\n", size, disk.journal->size());
}

void ShardCore::Serve(uint32_t served, const store::ChunkIORequest& req, std::string_view attachment,
                      store::ChunkIOResponse* resp, std::string* reply, const std::set<uint32_t>* flip_blocks) {
  common::Mutex mu;
  common::CondVar cv;
  bool answered = false;
  Serve(served, req, attachment, resp, reply, flip_blocks, [&] {
    common::MutexLock l(mu);
    answered = true;
    cv.notify_all();
  });
  common::MutexLock l(mu);
  cv.wait(l, [&]() EXCLUSIVE_LOCKS_REQUIRED(mu) { return answered; });
}

void ShardCore::Serve(uint32_t served, const store::ChunkIORequest& req, std::string_view attachment,
                      store::ChunkIOResponse* resp, std::string* reply, const std::set<uint32_t>* flip_blocks,
                      Done done) {
  reply->clear();
  std::shared_ptr<const MapSet> maps;
  bool check_ver = true;
  {
    common::MutexLock l(maps_mu_);
    maps = maps_;
    check_ver = check_shard_ver_;
  }
  ShardPlace place;
  const bool placed = maps != nullptr && FindShard(*maps, req.chunk_id(), req.disk_id(), &place);
  if (maps) {
    auto it = maps->find(static_cast<uint32_t>(req.chunk_id() >> 56));
    if (it != maps->end()) resp->set_cdmap_ver(it->second->map.cdmap_ver());
  }
  auto answer = [resp, reply, done = std::move(done)](int r) {
    resp->set_r(r);
    if (r != kOk) reply->clear();
    done();
  };
  switch (req.type()) {
    case store::READ:
    case store::WRITE:
    case store::SEAL:
    case store::QUERY:
    case store::PURGE:
    case store::ATTR:
    case store::SPARSE_READ:
      break;
    default:
      return answer(kBad);
  }
  Vdisk* disk = req.disk_id() == served ? Find(served) : nullptr;
  if (disk == nullptr || !placed) return answer(kCdmapCheck);
  if (check_ver && req.shard_ver() != place.shard_gen) return answer(kCdmapCheck);
  switch (req.type()) {
    case store::WRITE:
      return Write(*disk, place, req, attachment, std::move(answer));
    case store::READ:
    case store::SPARSE_READ:
      return answer(Read(*disk, place, req, resp, reply, flip_blocks));
    case store::SEAL:
      return Seal(*disk, req, resp, std::move(answer));
    case store::QUERY:
      return answer(Query(*disk, req, resp));
    case store::PURGE:
      return Purge(*disk, req, std::move(answer));
    default:  // ATTR: no attributes travel
      return answer(kOk);
  }
}

void ShardCore::Write(Vdisk& disk, const ShardPlace& place, const store::ChunkIORequest& req,
                      std::string_view attachment, std::function<void(int)> done) {
  const uint64_t data_len = req.data_length();
  const uint64_t meta_len = req.meta_length();
  if (attachment.size() != data_len + meta_len) return done(kBad);
  if (meta_len != 0 && meta_len != data_len / 64) return done(kBad);
  const bool tx = req.has_tx();
  // Code shards, and only they, take extents.
  if (tx != place.code_shard()) return done(kBad);
  if (tx && req.tx().length() > data_len) return done(kBad);
  const uint64_t parity = tx ? data_len - req.tx().length() : data_len;
  if (tx && meta_len != 0 && meta_len != (parity >> 6) + (req.tx().length() >> 6)) return done(kBad);

  const uint64_t id = req.chunk_id();
  // Counted among the chunk's appends under way, once no seal of it is: a
  // seal then waits for this append, so that it is either refused or within
  // the sealed length. Waited for before the vdisk's lock, which a seal
  // needs.
  {
    common::MutexLock c(chunks_mu_);
    chunks_cv_.wait(c, [&]() EXCLUSIVE_LOCKS_REQUIRED(chunks_mu_) {
      auto it = chunks_.find(id);
      return it == chunks_.end() || !it->second.sealing;
    });
    ++chunks_[id].writers;
  }
  if (!disk.writer.joinable()) return WriteShard(disk, place, req, attachment, std::move(done));
  {
    // An append that would wait (a change of its shard under way or queued,
    // a compaction noting the vdisk's state) goes to the vdisk's writer,
    // which takes them in the order they came; the caller goes on. So does
    // a large one: copying its bytes into the page cache may take long (the
    // kernel holds writers back while much is dirty), and the caller's
    // next requests, small ones among them, would wait behind it. The
    // others are written here, without a thread's hand-over.
    common::MutexLock w(disk.write_mu);
    bool waits = disk.queued.contains(id) || attachment.size() >= kJournalLargeRecordBytes;
    if (!waits) {
      common::MutexLock l(disk.mu);
      waits = disk.quiesce != 0 || disk.busy.contains(id);
    }
    if (waits) {
      ++disk.queued[id];
      disk.to_write.push_back([this, d = &disk, place, req, bytes = std::string(attachment), done = std::move(done)] {
        WriteShard(*d, place, req, bytes, done);
        common::MutexLock l(d->write_mu);
        auto it = d->queued.find(req.chunk_id());
        if (--it->second == 0) d->queued.erase(it);
      });
      disk.write_cv.notify_one();
      return;
    }
  }
  WriteShard(disk, place, req, attachment, std::move(done));
}

void ShardCore::WriteShard(Vdisk& disk, const ShardPlace& place, const store::ChunkIORequest& req,
                           std::string_view attachment, std::function<void(int)> done) {
  const PoolSpec& pool = place.pool->params;
  const uint64_t data_len = req.data_length();
  const uint64_t meta_len = req.meta_length();
  const bool tx = req.has_tx();
  const uint64_t parity = tx ? data_len - req.tx().length() : data_len;
  const uint64_t id = req.chunk_id();
  auto pending = std::make_unique<Pending>();
  JournalRecord r;
  const bool group_short =
      (req.io_flag() & standin_common::kIoFlagUseReserve) == 0 && GroupShortOfRoom(disk, place, id);
  const int rc = [&] {
    common::MutexLock l(disk.mu);
    WaitShardLocked(disk, l, id);
    if (!disk.journal) return kIoError;
    auto sit = disk.shards.find(id);
    const ShardState* s = sit == disk.shards.end() ? nullptr : &sit->second;
    if (s != nullptr && s->tombstone) return kDeleted;
    {
      common::MutexLock c(chunks_mu_);
      if (chunks_[id].sealed) return kSealed;
    }
    const uint64_t stored = s == nullptr ? 0 : s->length;
    if (req.offset() != stored) return kBad;
    if (tx && s != nullptr && parity == 0 && s->extent_length > 0 &&
        req.tx().chunk_offset() != uint64_t{s->extent_offset} + s->extent_length) {
      return kBad;
    }
    // A shard holds at most its share of a whole chunk; a code shard's
    // extent at most one stripe.
    const uint64_t shard_cap = pool.erasure_coded() ? pool.chunk_size / pool.data_shard_cnt : pool.chunk_size;
    if (req.lc().chunk_size() > pool.chunk_size || stored + parity > shard_cap) return kTooLong;
    if (!pool.erasure_coded() && req.lc().chunk_size() != uint64_t{req.offset()} + data_len) return kBad;
    if (tx) {
      const uint64_t extent = (parity > 0 || s == nullptr ? 0 : s->extent_length) + req.tx().length();
      if (extent > pool.stripe_width()) return kTooLong;
    }
    const uint32_t pool_id = static_cast<uint32_t>(id >> 56);
    const uint64_t room = Space(pool_id, (req.io_flag() & standin_common::kIoFlagUseReserve) != 0);
    if (group_short || HeldLocked(disk, pool_id) + data_len + meta_len > room) return kDiskFull;

    r.kind = JournalRecord::kWrite;
    r.chunk_id = id;
    r.offset = req.offset();
    r.lc_chunk_size = req.lc().chunk_size();
    r.has_tx = tx;
    r.tx_offset = tx ? req.tx().chunk_offset() : 0;
    r.tx_length = tx ? req.tx().length() : 0;
    r.data = attachment.substr(0, data_len);
    r.metas = attachment.substr(data_len);
    ReserveLocked(disk, r, pending.get());
    return kOk;
  }();
  // Written without the vdisk's lock, so that its reads go on meanwhile.
  const int written = rc != kOk ? rc : WriteReserved(disk, r, pending.get());
  if (written != kOk) {
    EndWriter(id);
    return done(written);
  }
  pending->done = [this, id, done = std::move(done)](int r) {
    EndWriter(id);
    done(r);
  };
  Hand(disk, std::move(pending));
}

bool ShardCore::GroupShortOfRoom(Vdisk& disk, const ShardPlace& place, uint64_t chunk_id) const {
  const uint32_t pool_id = static_cast<uint32_t>(chunk_id >> 56);
  const uint64_t space = client_space(pool_id);
  const uint64_t least = std::max<uint64_t>(1, std::min(space / 64, kGroupRoomBytes));
  uint64_t own = 0;
  {
    common::MutexLock l(disk.mu);
    if (auto it = disk.shards.find(chunk_id); it != disk.shards.end()) own = it->second.bytes();
  }
  for (const store::ShardInfo& shard : place.group->init_set()) {
    Vdisk* u = Find(shard.vdisk_id());
    if (u == nullptr) continue;
    common::MutexLock l(u->mu);
    auto it = u->shards.find(chunk_id);
    const uint64_t mine = it == u->shards.end() ? 0 : it->second.bytes();
    // The chunk's shards count as long as this one is: the other shards of
    // this append find the same whether or not it reached them first.
    const uint64_t used = HeldLocked(*u, pool_id, false);
    if (used - std::min(used, mine) + own + least > space) return true;
  }
  return false;
}

void ShardCore::Hand(Vdisk& disk, std::unique_ptr<Pending> pending) {
  if (Forced(disk, *pending)) {
    bool compact = false;
    Finish(disk, *pending, true, pending->record.kind == JournalRecord::kPurge ? &compact : nullptr);
    if (compact) QueueCompaction(disk);
    pending->done(kOk);
    return;
  }
  // Answered once the forcer of its journal file has forced it, with
  // whatever else was written there meanwhile.
  Vdisk::Forcer& f = disk.forcers[pending->ticket.lane == 1 ? 1 : 0];
  {
    common::MutexLock l(f.mu);
    f.to_force.push_back(std::move(pending));
  }
  f.cv.notify_one();
}

void ShardCore::EndWriter(uint64_t id) {
  {
    common::MutexLock c(chunks_mu_);
    auto it = chunks_.find(id);
    --it->second.writers;
    if (!it->second.known && it->second.writers == 0 && !it->second.sealing) chunks_.erase(it);
  }
  chunks_cv_.notify_all();
}

int ShardCore::Read(Vdisk& disk, const ShardPlace& place, const store::ChunkIORequest& req,
                    store::ChunkIOResponse* resp, std::string* reply, const std::set<uint32_t>* flip_blocks) {
  const bool sparse = req.type() == store::SPARSE_READ;
  const bool meta_only = (req.io_flag() & kMetaOnly) != 0;
  // Segments to read: one for READ, the request's for SPARSE_READ.
  std::vector<std::pair<uint32_t, uint32_t>> segs;
  if (sparse) {
    if (req.read_segs_size() > kMaxSparseSegments) return kBad;
    uint64_t total = 0;
    for (const auto& seg : req.read_segs()) {
      total += seg.length();
      segs.emplace_back(seg.offset(), seg.length());
    }
    if (total > kMaxSparseBytes) return kBad;
  } else {
    if (req.meta_length() != 0 && req.meta_length() != req.data_length() / 64) return kBad;
    segs.emplace_back(req.offset(), req.data_length());
  }
  const bool want_metas = sparse || req.meta_length() != 0;

  common::MutexLock l(disk.mu);
  if (!disk.journal) return kIoError;
  auto sit = disk.shards.find(req.chunk_id());
  if (sit == disk.shards.end()) return kNotExist;
  const ShardState& s = sit->second;
  if (s.tombstone) return kDeleted;
  const PoolSpec& pool = place.pool->params;
  const bool code = place.code_shard();
  uint64_t limit = UINT64_MAX;
  uint64_t extent_limit = s.extent_length;
  {
    common::MutexLock c(chunks_mu_);
    if (auto cit = chunks_.find(req.chunk_id()); cit != chunks_.end() && cit->second.sealed) {
      const uint32_t sealed = cit->second.sealed_length;
      limit = ShardLength(pool, place.position, sealed);
      extent_limit = sealed > s.extent_offset ? std::min<uint64_t>(s.extent_length, sealed - s.extent_offset) : 0;
    }
  }
  const uint64_t metas_end = s.length >> 6;
  std::string data;
  std::string metas;
  // The reply is the data with the metas behind it: room for both at once,
  // so that appending the metas copies no data.
  {
    // No more than the shard holds: the lengths asked for are the peer's.
    uint64_t bound = code ? s.extent_length : 0;
    for (const auto& seg : segs) bound += std::min<uint64_t>(seg.second, s.length);
    data.reserve(bound + (bound >> 6));
  }
  bool with_extent = false;
  for (const auto& [off, len] : segs) {
    const uint64_t end = ClipEnd(off, len, limit, s.length);
    const uint64_t n = end - off;
    if (!meta_only && n > 0) {
      const size_t at = data.size();
      data.resize(at + n);
      if (!ReadBytes(disk, s.pieces, off, n, data.data() + at)) return kIoError;
      for (auto f = disk.flipped.lower_bound({req.chunk_id(), off});
           f != disk.flipped.end() && f->first == req.chunk_id() && f->second < end; ++f) {
        data[at + (f->second - off)] ^= 0x01;
      }
      if (flip_blocks != nullptr) {
        for (uint32_t b : *flip_blocks) {
          const uint64_t pos = uint64_t{b} * kBlock;
          if (pos >= off && pos < end) data[at + (pos - off)] ^= 0x01;
        }
      }
    }
    if (want_metas) {
      const uint64_t from = off >> 6;
      const uint64_t to = std::min<uint64_t>(from + (n >> 6), metas_end);
      if (from < to && !ReadMetas(disk, s.pieces, from, to - from, &metas)) return kIoError;
    }
    // A code shard's range past its parity reaches the stripe not yet coded.
    if (code && uint64_t{off} + len > s.length) with_extent = true;
  }
  if (with_extent && extent_limit > 0) {
    if (!meta_only) {
      const size_t at = data.size();
      data.resize(at + extent_limit);
      if (!ReadBytes(disk, s.extent, 0, extent_limit, data.data() + at)) return kIoError;
    }
    const uint64_t extent_metas = std::min<uint64_t>(extent_limit >> 6, s.extent_length >> 6);
    if (want_metas && extent_metas > 0 && !ReadMetas(disk, s.extent, 0, extent_metas, &metas)) return kIoError;
    resp->set_ex_length(static_cast<uint32_t>(extent_limit));
  }
  resp->set_data_length(static_cast<uint32_t>(data.size()));
  resp->set_meta_length(static_cast<uint32_t>(metas.size()));
  *reply = std::move(data);
  reply->append(metas);
  return kOk;
}

int ShardCore::FindChunkLocked(Vdisk& disk, uint64_t chunk_id, const ChunkState** chunk) const {
  auto cit = chunks_.find(chunk_id);
  if (cit == chunks_.end() || !cit->second.known) return kNotExist;
  if (auto sit = disk.shards.find(chunk_id); sit != disk.shards.end() && sit->second.tombstone) return kDeleted;
  *chunk = &cit->second;
  return kOk;
}

void ShardCore::Seal(Vdisk& disk, const store::ChunkIORequest& req, store::ChunkIOResponse* resp,
                     std::function<void(int)> answer) {
  // Asked before the locks: the master's side takes its own.
  std::function<bool(uint64_t)> allocated;
  if (req.data_length() == 0) {
    common::MutexLock l(maps_mu_);
    allocated = allocated_;
  }
  const uint64_t id = req.chunk_id();
  const bool handed_out = allocated && allocated(id);
  // One seal of a chunk at a time, once the appends of it under way on any
  // vdisk are in; new ones wait for it. Waited for before the vdisk's lock,
  // which those appends need.
  {
    common::MutexLock c(chunks_mu_);
    chunks_cv_.wait(c, [&]() EXCLUSIVE_LOCKS_REQUIRED(chunks_mu_) {
      auto it = chunks_.find(id);
      return it == chunks_.end() || !it->second.sealing;
    });
    chunks_[id].sealing = true;
    chunks_cv_.wait(c, [&]() EXCLUSIVE_LOCKS_REQUIRED(chunks_mu_) { return chunks_[id].writers == 0; });
  }
  auto pending = std::make_unique<Pending>();
  const int rc = [&] {
    common::MutexLock l(disk.mu);
    WaitShardLocked(disk, l, id);
    if (!disk.journal) return kIoError;
    JournalRecord r;
    r.kind = JournalRecord::kSeal;
    r.chunk_id = id;
    {
      common::MutexLock c(chunks_mu_);
      const ChunkState* found = nullptr;
      if (int rc = FindChunkLocked(disk, id, &found); rc != kOk) {
        // An id handed out and never written (a log's last chunk after a
        // crash): sealed empty, so that it takes no write from now on. Any
        // other length, or an id never handed out, is no chunk.
        if (rc != kNotExist || !handed_out) return rc;
        if (auto sit = disk.shards.find(id); sit != disk.shards.end() && sit->second.tombstone) return kDeleted;
        r.sealed_length = 0;
      } else {
        const ChunkState& chunk = *found;
        if (chunk.sealed) {
          resp->set_data_length(chunk.sealed_length);
          return kSealed;
        }
        const uint32_t len = req.data_length() == 0 ? chunk.logical_size : req.data_length();
        if (len > chunk.logical_size) return kBad;
        r.sealed_length = len;
      }
    }
    return BeginLocked(disk, r, pending.get());
  }();
  if (rc != kOk) {
    EndSeal(id);
    return answer(rc);
  }
  // Forced as appends are, off the caller's thread: the seal holds up the
  // chunk's new appends until then, and no other request.
  pending->done = [this, id, resp, length = pending->record.sealed_length, answer = std::move(answer)](int r) {
    if (r == kOk) resp->set_data_length(length);
    EndSeal(id);
    answer(r);
  };
  Hand(disk, std::move(pending));
}

void ShardCore::EndSeal(uint64_t id) {
  {
    common::MutexLock c(chunks_mu_);
    auto it = chunks_.find(id);
    it->second.sealing = false;
    if (!it->second.known && it->second.writers == 0) chunks_.erase(it);
  }
  chunks_cv_.notify_all();
}

int ShardCore::Query(Vdisk& disk, const store::ChunkIORequest& req, store::ChunkIOResponse* resp) {
  common::MutexLock l(disk.mu);
  common::MutexLock c(chunks_mu_);
  const ChunkState* found = nullptr;
  if (int rc = FindChunkLocked(disk, req.chunk_id(), &found); rc != kOk) return rc;
  const ChunkState& chunk = *found;
  resp->set_is_sealed(chunk.sealed);
  resp->mutable_lc()->set_chunk_size(chunk.sealed ? std::min(chunk.sealed_length, chunk.logical_size)
                                                  : chunk.logical_size);
  return kOk;
}

int ShardCore::PurgeShard(Vdisk& disk, const store::ChunkIORequest& req, Pending* pending) {
  common::MutexLock l(disk.mu);
  WaitShardLocked(disk, l, req.chunk_id());
  if (!disk.journal) return kIoError;
  auto sit = disk.shards.find(req.chunk_id());
  if (sit != disk.shards.end() && sit->second.tombstone) return kDeleted;
  // A vdisk that got no bytes of a written chunk (an EC shard past a short
  // chunk's end) still answers for it: it keeps a tombstone too, or the
  // chunk would stay there after every shard was purged.
  if (sit == disk.shards.end()) {
    common::MutexLock c(chunks_mu_);
    auto cit = chunks_.find(req.chunk_id());
    if (cit == chunks_.end() || !cit->second.known) return kDeleted;
  }
  JournalRecord r;
  r.kind = JournalRecord::kPurge;
  r.chunk_id = req.chunk_id();
  return BeginLocked(disk, r, pending);
}

void ShardCore::Purge(Vdisk& disk, const store::ChunkIORequest& req, std::function<void(int)> answer) {
  auto pending = std::make_unique<Pending>();
  if (int rc = PurgeShard(disk, req, pending.get()); rc != kOk) return answer(rc);
  // Deleted chunks give their space back: once forced, a journal mostly
  // made of dead records is rewritten from the vdisk's state, queued before
  // this answer and run after it (Hand, the forcer).
  pending->done = std::move(answer);
  Hand(disk, std::move(pending));
}

void ShardCore::set_compaction_hold(std::function<void()> hold) {
  common::MutexLock l(maps_mu_);
  compaction_hold_ = std::move(hold);
}

bool ShardCore::ShardBytes(const Vdisk& disk, uint64_t chunk_id, const ShardState& s, ShardView* view) const {
  view->tombstone = s.tombstone;
  view->data.resize(s.length);
  view->metas.clear();
  view->extent_offset = s.extent_offset;
  view->extent.resize(s.extent_length);
  view->extent_metas.clear();
  if (!disk.journal) return s.length == 0 && s.extent_length == 0;
  if (!ReadBytes(disk, s.pieces, 0, s.length, view->data.data()) ||
      !ReadMetas(disk, s.pieces, 0, s.length >> 6, &view->metas) ||
      !ReadBytes(disk, s.extent, 0, s.extent_length, view->extent.data()) ||
      !ReadMetas(disk, s.extent, 0, s.extent_length >> 6, &view->extent_metas)) {
    return false;
  }
  for (auto f = disk.flipped.lower_bound({chunk_id, 0}); f != disk.flipped.end() && f->first == chunk_id; ++f) {
    view->data[f->second] ^= 0x01;
  }
  return true;
}

std::optional<ShardCore::ShardView> ShardCore::Shard(uint32_t vdisk, uint64_t chunk_id) const {
  Vdisk* disk = Find(vdisk);
  if (disk == nullptr) return std::nullopt;
  common::MutexLock l(disk->mu);
  auto it = disk->shards.find(chunk_id);
  if (it == disk->shards.end()) return std::nullopt;
  ShardView view;
  if (!ShardBytes(*disk, chunk_id, it->second, &view)) return std::nullopt;
  return view;
}

std::optional<ShardCore::ChunkView> ShardCore::Chunk(uint64_t chunk_id) const {
  common::MutexLock c(chunks_mu_);
  auto it = chunks_.find(chunk_id);
  if (it == chunks_.end() || !it->second.known) return std::nullopt;
  return ChunkView{it->second.logical_size, it->second.sealed, it->second.sealed_length};
}

uint64_t ShardCore::used_bytes(uint32_t vdisk) const {
  Vdisk* disk = Find(vdisk);
  if (disk == nullptr) return 0;
  common::MutexLock l(disk->mu);
  return disk->used;
}

uint64_t ShardCore::Space(uint32_t pool_id, bool gc_copy) const {
  if (pool_id < own_room_.size() && own_room_[pool_id] != 0) return own_room_[pool_id];
  return gc_copy ? shared_bytes_ : shared_bytes_ - std::min(reserve_bytes_, shared_bytes_);
}

uint64_t ShardCore::HeldLocked(const Vdisk& disk, uint32_t pool_id, bool pending) const {
  const auto& used = disk.pool_used;
  const auto& waiting = disk.pool_pending;
  if (pool_id < own_room_.size() && own_room_[pool_id] != 0) return used[pool_id] + (pending ? waiting[pool_id] : 0);
  // What the pools with rooms of their own hold is theirs, even past their
  // rooms (as a start with other rooms than before finds it).
  uint64_t held = disk.used + (pending ? disk.pending_bytes : 0);
  for (size_t p = 0; p < own_room_.size(); ++p) {
    if (own_room_[p] != 0) held -= std::min(held, used[p] + (pending ? waiting[p] : 0));
  }
  return held;
}

uint64_t ShardCore::client_space(uint32_t pool_id) const { return Space(pool_id, false); }

uint64_t ShardCore::pool_space(uint32_t pool_id) const { return Space(pool_id, true); }

uint64_t ShardCore::room(uint32_t vdisk, uint32_t pool_id, bool gc_copy) const {
  Vdisk* disk = Find(vdisk);
  if (disk == nullptr) return 0;
  const uint64_t space = Space(pool_id, gc_copy);
  common::MutexLock l(disk->mu);
  const uint64_t held = HeldLocked(*disk, pool_id);
  return held < space ? space - held : 0;
}

uint64_t ShardCore::client_room(const store::ChunkDistributionMap& map) const {
  const uint32_t pool_id = map.pool().pool_id();
  const uint64_t space = client_space(pool_id);
  const uint64_t least = std::max<uint64_t>(1, std::min(space / 64, kGroupRoomBytes));
  std::map<uint32_t, uint64_t> rooms;
  auto room_of = [&](uint32_t v) {
    auto [it, fresh] = rooms.try_emplace(v, 0);
    if (fresh) it->second = room(v, pool_id, false);
    return it->second;
  };
  std::set<uint32_t> taking;
  for (const store::ChunkProtectGroup& group : map.pgs_set().pgs()) {
    bool open = group.init_set_size() > 0;
    for (const store::ShardInfo& shard : group.init_set()) open = open && room_of(shard.vdisk_id()) >= least;
    if (!open) continue;
    for (const store::ShardInfo& shard : group.init_set()) taking.insert(shard.vdisk_id());
  }
  uint64_t sum = 0;
  for (uint32_t v : taking) sum += rooms[v];
  return sum;
}

bool ShardCore::FlipStoredByte(uint32_t vdisk, uint64_t chunk_id, uint32_t offset) {
  Vdisk* disk = Find(vdisk);
  if (disk == nullptr) return false;
  common::MutexLock l(disk->mu);
  auto it = disk->shards.find(chunk_id);
  if (it == disk->shards.end() || offset >= it->second.length) return false;
  const std::pair<uint64_t, uint32_t> at{chunk_id, offset};
  if (disk->flipped.erase(at) == 0) disk->flipped.insert(at);
  return true;
}

ShardCore::Footprint ShardCore::footprint() const {
  Footprint f;
  for (const auto& [id, disk] : vdisks_) {
    common::MutexLock l(disk->mu);
    f.shards += disk->shards.size();
    f.used_bytes += disk->used;
    f.pieces += disk->pieces;
    if (disk->journal) f.journal_bytes += static_cast<uint64_t>(disk->journal->size());
    // The map's slots and what each shard's lists hold.
    f.index_bytes += disk->shards.capacity() * (sizeof(uint64_t) + sizeof(ShardState) + 1);
    for (const auto& [chunk, s] : disk->shards) {
      if (s.tombstone) ++f.tombstones;
      f.index_bytes += (s.pieces.capacity() + s.extent.capacity()) * sizeof(Piece);
    }
  }
  {
    common::MutexLock c(chunks_mu_);
    f.chunks = chunks_.size();
    f.index_bytes += chunks_.capacity() * (sizeof(uint64_t) + sizeof(ChunkState) + 1);
  }
  f.cache_bytes = cache_.resident();
  f.cache_capacity = cache_.capacity();
  return f;
}

bool ShardCore::VerifyParity(uint64_t chunk_id, std::string* why) const {
  ShardPlace place;
  const std::shared_ptr<const MapSet> set = maps();
  if (!set || !FindShard(*set, chunk_id, 0, &place) || !place.erasure_coded()) {
    *why = "not a chunk of an erasure-coded pool";
    return false;
  }
  const PoolSpec& pool = place.pool->params;
  std::string codec_why;
  std::unique_ptr<EcCodec> codec = EcCodec::Make(pool.data_shard_cnt, pool.parity_shard_cnt, pool.ec_type, &codec_why);
  if (!codec) {
    *why = codec_why;
    return false;
  }
  const auto chunk = Chunk(chunk_id);
  if (!chunk) {
    *why = "chunk never written";
    return false;
  }
  const uint32_t n = pool.shard_cnt();
  std::vector<ShardView> shards(n);
  for (const auto& s : place.group->init_set()) {
    if (s.shard_idx() >= n) continue;
    if (auto v = Shard(s.vdisk_id(), chunk_id)) shards[s.shard_idx()] = std::move(*v);
  }
  const uint32_t u = pool.stripe_unit_size;
  const uint32_t mu = u >> 6;
  const uint32_t stripes = chunk->logical_size / pool.stripe_width();
  std::vector<uint8_t> parity(size_t{u} * pool.parity_shard_cnt);
  std::vector<uint8_t> meta_parity(size_t{mu} * pool.parity_shard_cnt);
  for (uint32_t st = 0; st < stripes; ++st) {
    for (const bool metas : {false, true}) {
      const uint32_t len = metas ? mu : u;
      std::vector<const uint8_t*> in;
      std::vector<uint8_t*> out;
      for (uint32_t i = 0; i < n; ++i) {
        const std::string& bytes = metas ? shards[i].metas : shards[i].data;
        if (bytes.size() < uint64_t{st + 1} * len) {
          *why = fmt::format("stripe {}: shard {} holds {} {} bytes", st, i, bytes.size(), metas ? "meta" : "data");
          return false;
        }
        if (i < pool.data_shard_cnt) in.push_back(reinterpret_cast<const uint8_t*>(bytes.data()) + size_t{st} * len);
      }
      for (uint32_t j = 0; j < pool.parity_shard_cnt; ++j) {
        out.push_back((metas ? meta_parity.data() : parity.data()) + size_t{j} * len);
      }
      codec->Encode(in, len, out);
      for (uint32_t j = 0; j < pool.parity_shard_cnt; ++j) {
        const std::string& stored =
            metas ? shards[pool.data_shard_cnt + j].metas : shards[pool.data_shard_cnt + j].data;
        if (stored.compare(size_t{st} * len, len, reinterpret_cast<const char*>(out[j]), len) != 0) {
          *why = fmt::format("stripe {}: {}parity of shard {} does not match its data", st, metas ? "meta " : "",
                             pool.data_shard_cnt + j);
          return false;
        }
      }
    }
  }
  return true;
}

}  // namespace zelbo::tolm::tools::chunkstore
