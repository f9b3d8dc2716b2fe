#include "tools/chunkstore_standin/shard_core.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "common/error.h"
#include "tools/chunkstore_standin/ec_codec.h"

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

// metas follow their data at 64 bytes per 4096: keeps metas at data / 64
// after `data` grew, zeros standing in for metas that never came.
void AppendMetas(const std::string& data, std::string* metas, std::string_view added) {
  metas->append(added);
  metas->resize(data.size() >> 6, '\0');
}

// [off, off + len) of `bytes`, clipped to `limit` and to its size.
std::string_view Clip(const std::string& bytes, uint64_t off, uint64_t len, uint64_t limit) {
  const uint64_t end = std::min<uint64_t>({off + len, limit, bytes.size()});
  if (off >= end) return {};
  return std::string_view(bytes).substr(off, end - off);
}

}  // namespace

ShardCore::ShardCore(const std::vector<uint32_t>& vdisks, uint64_t disk_bytes) : disk_bytes_(disk_bytes) {
  for (uint32_t v : vdisks) vdisks_.emplace(v, std::make_unique<Vdisk>());
}

ShardCore::~ShardCore() {
  // A compaction under way finishes (its journal stays whole either way);
  // those queued behind it are dropped with the core.
  {
    std::lock_guard<std::mutex> l(compact_mu_);
    compact_stop_ = true;
  }
  compact_cv_.notify_all();
  if (compactor_.joinable()) compactor_.join();
}

void ShardCore::SetMaps(std::shared_ptr<const MapSet> maps) {
  std::lock_guard<std::mutex> l(maps_mu_);
  maps_ = std::move(maps);
}

std::shared_ptr<const MapSet> ShardCore::maps() const {
  std::lock_guard<std::mutex> l(maps_mu_);
  return maps_;
}

void ShardCore::set_check_shard_ver(bool check) {
  std::lock_guard<std::mutex> l(maps_mu_);
  check_shard_ver_ = check;
}

void ShardCore::set_allocated(std::function<bool(uint64_t)> allocated) {
  std::lock_guard<std::mutex> l(maps_mu_);
  allocated_ = std::move(allocated);
}

ShardCore::Vdisk* ShardCore::Find(uint32_t vdisk) const {
  auto it = vdisks_.find(vdisk);
  return it == vdisks_.end() ? nullptr : it->second.get();
}

bool ShardCore::OpenJournals(const std::string& dir, std::vector<std::string>* notes, std::string* error,
                             std::chrono::milliseconds unsafe_ack_delay) {
  std::vector<uint32_t> ids;
  for (const auto& [id, disk] : vdisks_) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  for (uint32_t id : ids) {
    Vdisk& disk = *vdisks_.at(id);
    // Names come from the numeric id alone.
    const std::string path = fmt::format("{}/vdisk-{}.journal", dir, id);
    std::string note;
    std::lock_guard<std::mutex> l(disk.mu);
    std::lock_guard<std::mutex> c(chunks_mu_);
    disk.journal = Journal::Open(
        path, [&](const JournalRecord& r) { ApplyLocked(disk, r); }, &note, error);
    if (!disk.journal) return false;
    disk.journal->set_unsafe_ack_delay(unsafe_ack_delay);
    if (!note.empty()) notes->push_back(note);
  }
  return true;
}

void ShardCore::ApplyLocked(Vdisk& disk, const JournalRecord& r) {
  ShardState& s = disk.shards[r.chunk_id];
  const uint64_t before = s.bytes();
  switch (r.kind) {
    case JournalRecord::kWrite: {
      if (!r.has_tx) {
        s.data.append(r.data);
        AppendMetas(s.data, &s.metas, r.metas);
      } else {
        const size_t parity = r.data.size() - r.tx_length;
        const std::string_view tail = r.data.substr(parity);
        const size_t parity_metas = r.metas.empty() ? 0 : parity >> 6;
        s.data.append(r.data.substr(0, parity));
        AppendMetas(s.data, &s.metas, r.metas.substr(0, parity_metas));
        if (parity > 0 || s.extent.empty()) {
          s.extent_offset = r.tx_offset;
          s.extent.clear();
          s.extent_metas.clear();
        }
        s.extent.append(tail);
        AppendMetas(s.extent, &s.extent_metas, r.metas.substr(parity_metas));
      }
      ChunkState& c = chunks_[r.chunk_id];
      c.logical_size = std::max(c.logical_size, r.lc_chunk_size);
      break;
    }
    case JournalRecord::kSeal: {
      ChunkState& c = chunks_[r.chunk_id];
      c.sealed = true;
      c.sealed_length = r.sealed_length;
      break;
    }
    case JournalRecord::kPurge:
      s = ShardState();
      s.tombstone = true;
      break;
  }
  disk.used = disk.used - before + s.bytes();
}

int ShardCore::CommitLocked(Vdisk& disk, const JournalRecord& record) {
  if (disk.journal) {
    std::string why;
    if (!disk.journal->Append(record, &why)) {
      fmt::print(stderr, "chunkstore: {}\n", why);
      return kIoError;
    }
  }
  ApplyLocked(disk, record);
  return kOk;
}

namespace {

// A record that owns its bytes.
struct HeldRecord {
  JournalRecord record;
  std::string data;
  std::string metas;
};

}  // namespace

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
  std::lock_guard<std::mutex> l(compact_mu_);
  if (compact_stop_ || disk.compaction_queued) return;
  disk.compaction_queued = true;
  compact_queue_.push_back(&disk);
  if (!compactor_.joinable()) compactor_ = std::thread([this] { CompactorLoop(); });
  compact_cv_.notify_all();
}

void ShardCore::CompactorLoop() {
  std::unique_lock<std::mutex> l(compact_mu_);
  for (;;) {
    compact_cv_.wait(l, [&] { return compact_stop_ || !compact_queue_.empty(); });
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
  std::unique_lock<std::mutex> l(compact_mu_);
  compact_cv_.wait(l, [&] { return compact_stop_ || (compact_queue_.empty() && !compacting_); });
}

void ShardCore::Compact(Vdisk& disk) {
  if (!disk.journal) return;
  int64_t size = 0;
  int64_t base = 0;
  std::vector<HeldRecord> held;
  std::string why;
  {
    // The state the new journal rebuilds, copied while it holds still; the
    // writing and forcing run without these locks, so that the store goes
    // on serving meanwhile, and the journal carries over what is appended.
    std::lock_guard<std::mutex> l(disk.mu);
    std::lock_guard<std::mutex> c(chunks_mu_);
    if (!NeedsCompactionLocked(disk)) return;
    size = disk.journal->size();
    if (!disk.journal->BeginRewrite(&base, &why)) {
      if (!why.empty()) fmt::print(stderr, "chunkstore: compaction: {}\n", why);
      return;
    }
    auto add = [&](JournalRecord r, std::string_view data = {}, std::string_view metas = {}) {
      held.push_back(HeldRecord{r, std::string(data), std::string(metas)});
    };
    for (const auto& [id, s] : disk.shards) {
      JournalRecord r;
      r.chunk_id = id;
      if (s.tombstone) {
        r.kind = JournalRecord::kPurge;
        add(r);
        continue;
      }
      auto ch = chunks_.find(id);
      r.kind = JournalRecord::kWrite;
      r.lc_chunk_size = ch == chunks_.end() ? 0 : ch->second.logical_size;
      add(r, s.data, s.metas);
      if (!s.extent.empty()) {
        r.has_tx = true;
        r.tx_offset = s.extent_offset;
        r.tx_length = static_cast<uint32_t>(s.extent.size());
        add(r, s.extent, s.extent_metas);
      }
      if (ch != chunks_.end() && ch->second.sealed) {
        JournalRecord seal;
        seal.kind = JournalRecord::kSeal;
        seal.chunk_id = id;
        seal.sealed_length = ch->second.sealed_length;
        add(seal);
      }
    }
  }
  std::function<void()> hold;
  {
    std::lock_guard<std::mutex> l(maps_mu_);
    hold = compaction_hold_;
  }
  const bool ok = disk.journal->Rewrite(
      base,
      [&](const Journal::Sink& sink) {
        for (HeldRecord& h : held) {
          h.record.data = h.data;
          h.record.metas = h.metas;
          if (!sink(h.record)) return false;
        }
        return true;
      },
      &why, hold);
  if (!ok) {
    fmt::print(stderr, "chunkstore: compaction: {}\n", why);
    return;
  }
  fmt::print(stderr, "chunkstore: journal compacted from {} to {} bytes\n", size, disk.journal->size());
}

void ShardCore::Serve(uint32_t served, const store::ChunkIORequest& req, std::string_view attachment,
                      store::ChunkIOResponse* resp, std::string* reply, const std::set<uint32_t>* flip_blocks) {
  reply->clear();
  std::shared_ptr<const MapSet> maps;
  bool check_ver = true;
  {
    std::lock_guard<std::mutex> l(maps_mu_);
    maps = maps_;
    check_ver = check_shard_ver_;
  }
  ShardPlace place;
  const bool placed = maps != nullptr && FindShard(*maps, req.chunk_id(), req.disk_id(), &place);
  if (maps) {
    auto it = maps->find(static_cast<uint32_t>(req.chunk_id() >> 56));
    if (it != maps->end()) resp->set_cdmap_ver(it->second->map.cdmap_ver());
  }
  auto done = [&](int r) {
    resp->set_r(r);
    if (r != kOk) reply->clear();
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
      return done(kBad);
  }
  Vdisk* disk = req.disk_id() == served ? Find(served) : nullptr;
  if (disk == nullptr || !placed) return done(kCdmapCheck);
  if (check_ver && req.shard_ver() != place.shard_gen) return done(kCdmapCheck);
  switch (req.type()) {
    case store::WRITE:
      return done(Write(*disk, place, req, attachment));
    case store::READ:
    case store::SPARSE_READ:
      return done(Read(*disk, place, req, resp, reply, flip_blocks));
    case store::SEAL:
      return done(Seal(*disk, req, resp));
    case store::QUERY:
      return done(Query(*disk, req, resp));
    case store::PURGE:
      return done(Purge(*disk, req));
    default:  // ATTR: no attributes travel
      return done(kOk);
  }
}

int ShardCore::Write(Vdisk& disk, const ShardPlace& place, const store::ChunkIORequest& req,
                     std::string_view attachment) {
  const PoolSpec& pool = place.pool->params;
  const uint64_t data_len = req.data_length();
  const uint64_t meta_len = req.meta_length();
  if (attachment.size() != data_len + meta_len) return kBad;
  if (meta_len != 0 && meta_len != data_len / 64) return kBad;
  const bool tx = req.has_tx();
  // Code shards, and only they, take extents.
  if (tx != place.code_shard()) return kBad;
  if (tx && req.tx().length() > data_len) return kBad;
  const uint64_t parity = tx ? data_len - req.tx().length() : data_len;
  if (tx && meta_len != 0 && meta_len != (parity >> 6) + (req.tx().length() >> 6)) return kBad;

  std::lock_guard<std::mutex> l(disk.mu);
  std::lock_guard<std::mutex> c(chunks_mu_);
  auto sit = disk.shards.find(req.chunk_id());
  const ShardState* s = sit == disk.shards.end() ? nullptr : &sit->second;
  if (s != nullptr && s->tombstone) return kDeleted;
  auto cit = chunks_.find(req.chunk_id());
  if (cit != chunks_.end() && cit->second.sealed) return kSealed;
  const uint64_t stored = s == nullptr ? 0 : s->data.size();
  if (req.offset() != stored) return kBad;
  if (tx && s != nullptr && parity == 0 && !s->extent.empty() &&
      req.tx().chunk_offset() != uint64_t{s->extent_offset} + s->extent.size()) {
    return kBad;
  }
  // A shard holds at most its share of a whole chunk; a code shard's extent
  // at most one stripe.
  const uint64_t shard_cap = pool.erasure_coded() ? pool.chunk_size / pool.data_shard_cnt : pool.chunk_size;
  if (req.lc().chunk_size() > pool.chunk_size || stored + parity > shard_cap) return kTooLong;
  if (!pool.erasure_coded() && req.lc().chunk_size() != uint64_t{req.offset()} + data_len) return kBad;
  if (tx) {
    const uint64_t extent = (parity > 0 || s == nullptr ? 0 : s->extent.size()) + req.tx().length();
    if (extent > pool.stripe_width()) return kTooLong;
  }
  if (disk.used + data_len + meta_len > disk_bytes_) return kDiskFull;

  JournalRecord r;
  r.kind = JournalRecord::kWrite;
  r.chunk_id = req.chunk_id();
  r.offset = req.offset();
  r.lc_chunk_size = req.lc().chunk_size();
  r.has_tx = tx;
  r.tx_offset = tx ? req.tx().chunk_offset() : 0;
  r.tx_length = tx ? req.tx().length() : 0;
  r.data = attachment.substr(0, data_len);
  r.metas = attachment.substr(data_len);
  return CommitLocked(disk, r);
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

  std::lock_guard<std::mutex> l(disk.mu);
  std::lock_guard<std::mutex> c(chunks_mu_);
  auto sit = disk.shards.find(req.chunk_id());
  if (sit == disk.shards.end()) return kNotExist;
  const ShardState& s = sit->second;
  if (s.tombstone) return kDeleted;
  const PoolSpec& pool = place.pool->params;
  const bool code = place.code_shard();
  uint64_t limit = UINT64_MAX;
  uint64_t extent_limit = s.extent.size();
  if (auto cit = chunks_.find(req.chunk_id()); cit != chunks_.end() && cit->second.sealed) {
    const uint32_t sealed = cit->second.sealed_length;
    limit = ShardLength(pool, place.position, sealed);
    extent_limit = sealed > s.extent_offset ? std::min<uint64_t>(s.extent.size(), sealed - s.extent_offset) : 0;
  }
  std::string data;
  std::string metas;
  bool with_extent = false;
  for (const auto& [off, len] : segs) {
    const std::string_view piece = Clip(s.data, off, len, limit);
    if (!meta_only) {
      const size_t at = data.size();
      data.append(piece);
      if (flip_blocks != nullptr) {
        for (uint32_t b : *flip_blocks) {
          const uint64_t pos = uint64_t{b} * kBlock;
          if (pos >= off && pos < uint64_t{off} + piece.size()) data[at + (pos - off)] ^= 0x01;
        }
      }
    }
    if (want_metas) metas.append(Clip(s.metas, off >> 6, piece.size() >> 6, UINT64_MAX));
    // A code shard's range past its parity reaches the stripe not yet coded.
    if (code && uint64_t{off} + len > s.data.size()) with_extent = true;
  }
  if (with_extent && extent_limit > 0) {
    if (!meta_only) data.append(s.extent, 0, extent_limit);
    if (want_metas) metas.append(Clip(s.extent_metas, 0, extent_limit >> 6, UINT64_MAX));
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
  if (cit == chunks_.end()) return kNotExist;
  if (auto sit = disk.shards.find(chunk_id); sit != disk.shards.end() && sit->second.tombstone) return kDeleted;
  *chunk = &cit->second;
  return kOk;
}

int ShardCore::Seal(Vdisk& disk, const store::ChunkIORequest& req, store::ChunkIOResponse* resp) {
  // Asked before the locks: the master's side takes its own.
  std::function<bool(uint64_t)> allocated;
  if (req.data_length() == 0) {
    std::lock_guard<std::mutex> l(maps_mu_);
    allocated = allocated_;
  }
  const bool handed_out = allocated && allocated(req.chunk_id());
  std::lock_guard<std::mutex> l(disk.mu);
  std::lock_guard<std::mutex> c(chunks_mu_);
  const ChunkState* found = nullptr;
  if (int rc = FindChunkLocked(disk, req.chunk_id(), &found); rc != kOk) {
    // An id handed out and never written (a log's last chunk after a
    // crash): sealed empty, so that it takes no write from now on. Any
    // other length, or an id never handed out, is no chunk.
    if (rc != kNotExist || !handed_out) return rc;
    if (auto sit = disk.shards.find(req.chunk_id()); sit != disk.shards.end() && sit->second.tombstone) {
      return kDeleted;
    }
    JournalRecord r;
    r.kind = JournalRecord::kSeal;
    r.chunk_id = req.chunk_id();
    r.sealed_length = 0;
    if (int commit = CommitLocked(disk, r); commit != kOk) return commit;
    resp->set_data_length(0);
    return kOk;
  }
  const ChunkState& chunk = *found;
  if (chunk.sealed) {
    resp->set_data_length(chunk.sealed_length);
    return kSealed;
  }
  const uint32_t len = req.data_length() == 0 ? chunk.logical_size : req.data_length();
  if (len > chunk.logical_size) return kBad;
  JournalRecord r;
  r.kind = JournalRecord::kSeal;
  r.chunk_id = req.chunk_id();
  r.sealed_length = len;
  if (int rc = CommitLocked(disk, r); rc != kOk) return rc;
  resp->set_data_length(len);
  return kOk;
}

int ShardCore::Query(Vdisk& disk, const store::ChunkIORequest& req, store::ChunkIOResponse* resp) {
  std::lock_guard<std::mutex> l(disk.mu);
  std::lock_guard<std::mutex> c(chunks_mu_);
  const ChunkState* found = nullptr;
  if (int rc = FindChunkLocked(disk, req.chunk_id(), &found); rc != kOk) return rc;
  const ChunkState& chunk = *found;
  resp->set_is_sealed(chunk.sealed);
  resp->mutable_lc()->set_chunk_size(chunk.sealed ? std::min(chunk.sealed_length, chunk.logical_size)
                                                  : chunk.logical_size);
  return kOk;
}

int ShardCore::PurgeShard(Vdisk& disk, const store::ChunkIORequest& req, bool* compact) {
  std::lock_guard<std::mutex> l(disk.mu);
  std::lock_guard<std::mutex> c(chunks_mu_);
  auto sit = disk.shards.find(req.chunk_id());
  if (sit != disk.shards.end() && sit->second.tombstone) return kDeleted;
  // A vdisk that got no bytes of a written chunk (an EC shard past a short
  // chunk's end) still answers for it: it keeps a tombstone too, or the
  // chunk would stay there after every shard was purged.
  if (sit == disk.shards.end() && chunks_.count(req.chunk_id()) == 0) return kDeleted;
  JournalRecord r;
  r.kind = JournalRecord::kPurge;
  r.chunk_id = req.chunk_id();
  const int rc = CommitLocked(disk, r);
  *compact = rc == kOk && NeedsCompactionLocked(disk);
  return rc;
}

int ShardCore::Purge(Vdisk& disk, const store::ChunkIORequest& req) {
  bool compact = false;
  const int rc = PurgeShard(disk, req, &compact);
  // Deleted chunks give their space back: a journal mostly made of dead
  // records is rewritten from the vdisk's state, after this answer.
  if (compact) QueueCompaction(disk);
  return rc;
}

void ShardCore::set_compaction_hold(std::function<void()> hold) {
  std::lock_guard<std::mutex> l(maps_mu_);
  compaction_hold_ = std::move(hold);
}

std::optional<ShardCore::ShardView> ShardCore::Shard(uint32_t vdisk, uint64_t chunk_id) const {
  Vdisk* disk = Find(vdisk);
  if (disk == nullptr) return std::nullopt;
  std::lock_guard<std::mutex> l(disk->mu);
  auto it = disk->shards.find(chunk_id);
  if (it == disk->shards.end()) return std::nullopt;
  const ShardState& s = it->second;
  return ShardView{s.tombstone, s.data, s.metas, s.extent_offset, s.extent, s.extent_metas};
}

std::optional<ShardCore::ChunkView> ShardCore::Chunk(uint64_t chunk_id) const {
  std::lock_guard<std::mutex> c(chunks_mu_);
  auto it = chunks_.find(chunk_id);
  if (it == chunks_.end()) return std::nullopt;
  return ChunkView{it->second.logical_size, it->second.sealed, it->second.sealed_length};
}

uint64_t ShardCore::used_bytes(uint32_t vdisk) const {
  Vdisk* disk = Find(vdisk);
  if (disk == nullptr) return 0;
  std::lock_guard<std::mutex> l(disk->mu);
  return disk->used;
}

bool ShardCore::FlipStoredByte(uint32_t vdisk, uint64_t chunk_id, uint32_t offset) {
  Vdisk* disk = Find(vdisk);
  if (disk == nullptr) return false;
  std::lock_guard<std::mutex> l(disk->mu);
  auto it = disk->shards.find(chunk_id);
  if (it == disk->shards.end() || offset >= it->second.data.size()) return false;
  it->second.data[offset] ^= 0x01;
  return true;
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
