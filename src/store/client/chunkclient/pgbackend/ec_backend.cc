/*
 * Splits chunk operations into one request per shard of an erasure-coded group and cuts the joined
 * replies to what the caller asked for. In an append, full stripes give each code shard a parity
 * unit; the bytes of an unfilled last stripe go to the code shards as plain copies and into the
 * chunk's writing caches, and the append that fills the stripe encodes it from the data cache.
 * Reads shorter than a stripe go straight to the shards holding them if these are available; other
 * reads, sparse ones included, take whole stripes. The stage and stripe records set while planning
 * steer how replies are cut.
 */
#include "store/client/chunkclient/pgbackend/ec_backend.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "common/buffer/aligned.h"
#include "common/buffer/ioslice_stream.h"
#include "common/error.h"
#include "store/client/chunkclient/io/cache_slice.h"
#include "store/client/chunkclient/io/chunk_core.h"
#include "store/client/chunkclient/io/chunkiorequest.h"
#include "store/client/chunkclient/io/constants.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::store::cc {

namespace {

constexpr size_t kScratchAlign = 64;
// Code shards that get more bytes than this take them in one area.
constexpr uint32_t kPieceLimit = 0x7fff;

int64_t Sec(uint64_t ns) { return static_cast<int64_t>(ns / 1000000000); }

}  // namespace

// The working state of one append split.
struct ECBackend::AppendWork {
  AioAppendChunkContext* ctx = nullptr;
  ChunkAppendState* chunk = nullptr;
  ChunkCore* core = nullptr;
  // There are k data shards of n in all; a unit is u data bytes with mu meta bytes, and w = k * u
  // is one stripe. The examples below use k = 4, n = 6 and u = 4096, so w = 16384.
  uint32_t k = 0, n = 0, u = 0, w = 0, mu = 0;
  uint32_t len = 0;
  bool have_meta = false;
  std::vector<common::IOSlice> data;
  std::vector<common::IOSlice> meta;
  std::vector<char*> areas;  // write pointer per code shard, or none
  uint32_t wait_for_ec_len = 0;
  // Set when the append completes a stripe that earlier appends began; the data shard requests are
  // then counted as the first batch.
  bool in_batches = false;
  int allocs = 0;  // buffers asked for so far
};

ECBackend::ECBackend(ChunkPool* pool, common::ErasureCodeInterfaceRef ec_impl, uint16_t data_shard_cnt,
                     uint32_t stripe_unit)
    : PGBackend(pool), ec_impl_(std::move(ec_impl)) {
  sinfo_.data_shard_cnt = data_shard_cnt;
  sinfo_.stripe_unit = stripe_unit;
  // The offsets below rely on this product: a stripe's start divided by the number of data shards
  // is its offset on a shard.
  sinfo_.stripe_width = data_shard_cnt * stripe_unit;
  sinfo_.meta_unit = stripe_unit >> kFooterOrder;
}

ECBackend::~ECBackend() = default;

// The code shards set the limit, as they get a parity unit per full stripe and a copy of the tail.
// With up to w - 1 bytes cached, an append of len bytes gives a code shard less than len / k + u +
// w, so u + w is taken off the shard's room before multiplying by k.
uint32_t ECBackend::MaxAppendLength(uint32_t message_bound) const {
  const uint64_t k = sinfo_.data_shard_cnt;
  const uint64_t u = sinfo_.stripe_unit;
  const uint64_t w = sinfo_.stripe_width;
  // Shard data whose metas (1/64 of it) fit beside it.
  const uint64_t shard = uint64_t{message_bound} * 64 / 65;
  if (k == 0 || shard <= u + w) return 0;
  uint64_t len = std::min<uint64_t>(k * (shard - u - w), UINT32_MAX);
  // Rounded down to whole units or blocks, whichever is larger. A bound of 1048576 gives shard =
  // 1032444 and len = 4 * 1011964 = 4047856; with a step of 4096 the result is 4046848.
  len -= len % std::max<uint64_t>(u, consts::kBlockSize);
  return static_cast<uint32_t>(len);
}

// A normal read's completion: the replies joined by the group's stage,
// then cut to the caller's range. It only appends to the context, so a
// caller that runs it again (an early try, then the last reply) empties
// the context first.
int ECBackend::ConstructReadData(AioReadChunkContext* ctx, SingleChunkIORequest* req) {
  // A null request or a group of another kind gives null here, and the call ends with an error
  // before any stage is read.
  auto* group = req != nullptr ? dynamic_cast<ECChunkGroupIORequest*>(GroupOf(req)) : nullptr;
  if (group == nullptr) {
    TLOG_ERROR(chunkclient_logger, " chunk_id={} shard reply without an erasure-coded group", ctx->chunk_id);
    return -error::kErrorChunkClientWrongParameters;
  }
  common::IOSlice data, meta;
  int r = 0;
  switch (group->stage_) {
    case kReadStagePartial:
      r = CollectPartialReadData(group, &data, &meta);
      break;
    case kReadStageFullStripe:
      r = CollectFullStripeData(group, &data, &meta);
      break;
    default:
      r = CollectAllShardsReadData(group, &data, &meta);
      break;
  }
  if (r == 0) FillAioData(ctx, data, meta, group->stage_);
  TLOG_DEBUG(chunkclient_logger,
             "chunk_id={} after construct response data, ret={} user data_len={} user meta_len={} user expect data "
             "len={}",
             ctx->chunk_id, r, ctx->data.size(), ctx->meta.size(), ctx->length);
  return r;
}

ChunkGroupSparseIORequest* ECBackend::GenerateChunkSparseIORequest(AioSparseReadChunkContext* ctx) {
  // The stripe bounds are 32-bit: segments whose last stripe would end past
  // 2^32 (or none at all) get no plan. Checked segments ascend, so the last
  // one ends furthest.
  const uint32_t W = sinfo_.stripe_width;
  const ReadSegment* last = ctx->segments.empty() ? nullptr : ctx->segments.back();
  const uint64_t end = last == nullptr ? 0 : uint64_t{last->offset} + last->length;
  if (last == nullptr || (end + W - 1) / W * W > UINT32_MAX) {
    TLOG_WARN(chunkclient_logger, "chunk_id={} sparse read segments out of range, end={}, no plan", ctx->chunk_id, end);
    return nullptr;
  }
  std::set<int> want_to_read;
  GetWantToReadShards(&want_to_read);
  std::set<int> real_to_read;
  GetMinAvailToReadShards(want_to_read, false, false, &real_to_read);
  if (real_to_read.size() < GetDataShardCnt()) {
    TLOG_WARN(chunkclient_logger, "chunk_id={} have not enough shards, real_to_read.size()={}", ctx->chunk_id,
              real_to_read.size());
    return nullptr;
  }
  return GenerateFullStripeSparseReadRequest(ctx, real_to_read, kReadStageFullStripe);
}

ECChunkGroupSparseIORequest* ECBackend::GenerateFullStripeSparseReadRequest(AioSparseReadChunkContext* ctx,
                                                                            const std::set<int>& shards,
                                                                            uint16_t stage) {
  const uint64_t chunk_id = ctx->chunk_id;
  const uint32_t k = sinfo_.data_shard_cnt;
  auto* group = new ECChunkGroupSparseIORequest(chunk_id);
  std::vector<ReadSegment> read_segs;
  // Needed before the loop: it yields the shard ranges each request copies, and records in the
  // group where each caller segment lies in the joined stripes, which FillAioData reads later.
  GetSparseReadSegs(ctx, group, &read_segs);
  for (const ReadSegment& seg : read_segs) {
    TLOG_DEBUG(chunkclient_logger, "chunk_id={}, shard seg offset={}, length={}", chunk_id, seg.offset, seg.length);
  }
  for (const SegStripe& rec : group->seg_stripes_) {
    TLOG_DEBUG(chunkclient_logger,
               "chunk_id={}, stripe seg stripe index offset={}, seg stripe count={}, read ctx offset={}, read ctx "
               "length={}",
               chunk_id, rec.array_idx_, rec.count_, rec.segment->offset, rec.segment->length);
  }
  for (int shard : shards) {
    const ShardInfoS* info = GetShardInfoById(static_cast<uint8_t>(shard));
    TOLM_ASSERT(info != nullptr);
    auto* req = new SparseChunkIORequest;
    req->chunk_id = chunk_id;
    req->disk.disk_id = info->vdisk_id;
    req->disk.shard_idx = info->shard_idx;
    req->disk.shard_gen = info->shard_gen;
    req->group_req = group;
    req->segments.reserve(read_segs.size());
    for (const ReadSegment& seg : read_segs) {
      ReadSegment& copy = req->segments.emplace_back();
      copy.offset = seg.offset;
      copy.length = seg.length;
    }
    req->shard_idx = static_cast<uint32_t>(shard);
    req->is_ec = true;
    req->decode_in_ec = false;
    req->io_flag = ctx->io_flag;
    if (static_cast<uint32_t>(shard) >= k) group->have_code_shard_request_ = true;
    TLOG_DEBUG(chunkclient_logger, "sparse read chunk_id={}, shard index={}, io_flag={}, decode_in_ec={}", chunk_id,
               shard, req->io_flag, false);
    group->AddSparseIORequest(req);
  }
  group->need_cnt_ = k;
  group->data_shard_cnt_ = k;
  group->stage_ = stage;
  return group;
}

// The first k entries of `units` are input and the rest receive parity, `length` bytes each.
// Callers point all n into one buffer, unit after unit.
int ECBackend::Encode(std::vector<void*>* units, uint32_t length) { return ec_impl_->encode(units, length); }

// ---- Append ----

bool ECBackend::AllocAllowed(AppendWork* w) {
  if (fail_alloc_ < 0 || w->allocs++ != fail_alloc_) return true;
  fail_alloc_ = -1;
  return false;
}

// Adds one parity unit to a code shard. A reserved area is filled through a write pointer that
// moves on by u, so units must come in stripe order. Areas are numbered from the first code shard:
// shard 4 uses areas[0].
void ECBackend::PutParity(AppendWork* w, uint32_t shard, const char* unit, const char* meta_unit) {
  if (!w->areas.empty()) {
    char*& p = w->areas[shard - w->k];
    std::memcpy(p, unit, w->u);
    p += w->u;
  } else {
    w->data[shard].append(unit, w->u);
  }
  if (meta_unit != nullptr) w->meta[shard].append(meta_unit, w->mu);
}

// Encodes the first stripe in the chunk's cache buffers, which EncodeShards has just filled up to
// a whole stripe, and hands out only the bytes new in this append. The parity lands behind the
// data in the same buffers, so they need room for n units. The cache length is still the old one
// and tells where the new bytes begin.
void ECBackend::EncodeHead(AppendWork* w) {
  CacheSlice* dc = w->chunk->GetDataCache();
  CacheSlice* mc = w->chunk->GetMetaCache();
  const uint32_t c = static_cast<uint32_t>(dc->len());
  char* buf = dc->buf();
  char* mbuf = w->have_meta ? mc->buf() : nullptr;
  std::vector<void*> units(w->n);
  for (uint32_t i = 0; i < w->n; ++i) units[i] = buf + size_t{i} * w->u;
  uint64_t t = CoreClockNow();
  Encode(&units, w->u);
  if (mbuf != nullptr) {
    for (uint32_t i = 0; i < w->n; ++i) units[i] = mbuf + size_t{i} * w->mu;
    Encode(&units, w->mu);
  }
  ec_encode_time_ns_ += CoreClockNow() - t;

  // Units before h are full already and get nothing. With c = 6000, h = 1 and r = 1904: shard 1
  // gets the 2192 bytes that finish its unit, and shard 2 starts at position 2192 of the append.
  const uint32_t h = c / w->u;
  const uint32_t r = c % w->u;
  uint32_t pos = 0;
  uint32_t i = h;
  if (r != 0) {
    const bool have_meta = w->have_meta;
    // Metas are handed out by whole units below, so with metas the cached length must lie on a
    // unit boundary.
    TOLM_ASSERT(have_meta == false);
    w->ctx->data.append_to(&w->data[h], w->u - r, 0);
    pos = w->u - r;
    ++i;
  }
  for (; i < w->n; ++i) {
    if (i < w->k) {
      w->ctx->data.append_to(&w->data[i], w->u, pos);
      if (w->have_meta) w->ctx->meta.append_to(&w->meta[i], w->mu, pos >> kFooterOrder);
      pos += w->u;
    } else {
      PutParity(w, i, buf + size_t{i} * w->u, mbuf != nullptr ? mbuf + size_t{i} * w->mu : nullptr);
    }
  }
}

// Encodes one stripe that lies wholly in the append. The scratch holds n data units and then, with
// metas, n meta units, which here begin at byte 6 * 4096 = 24576. Data and metas are encoded in
// separate passes because their units differ in size. The data shards are served from the append
// itself, the code shards from the scratch.
void ECBackend::EncodeStripe(AppendWork* w, char* scratch, uint32_t data_off) {
  char* mscratch = w->have_meta ? scratch + size_t{w->n} * w->u : nullptr;
  w->ctx->data.copy_to(scratch, w->w, data_off);
  std::vector<void*> units(w->n);
  for (uint32_t i = 0; i < w->n; ++i) units[i] = scratch + size_t{i} * w->u;
  uint64_t t = CoreClockNow();
  Encode(&units, w->u);
  ec_encode_time_ns_ += CoreClockNow() - t;
  if (mscratch != nullptr) {
    w->ctx->meta.copy_to(mscratch, w->w >> kFooterOrder, data_off >> kFooterOrder);
    for (uint32_t i = 0; i < w->n; ++i) units[i] = mscratch + size_t{i} * w->mu;
    t = CoreClockNow();
    Encode(&units, w->mu);
    ec_encode_time_ns_ += CoreClockNow() - t;
  }
  for (uint32_t i = 0; i < w->n; ++i) {
    const uint32_t p = data_off + i * w->u;
    if (i < w->k) {
      w->ctx->data.append_to(&w->data[i], w->u, p);
      if (w->have_meta) w->ctx->meta.append_to(&w->meta[i], w->mu, p >> kFooterOrder);
    } else {
      PutParity(w, i, scratch + size_t{i} * w->u, mscratch != nullptr ? mscratch + size_t{i} * w->mu : nullptr);
    }
  }
}

// Places the append's bytes from data_off to its end without encoding, for a stripe that does not
// fill. Each data shard takes its part, each code shard a copy of the entire range, and the
// writing caches keep it too. cached_len is what the stripe already holds: 0 for a tail after
// encoded stripes, the cache length for an append that stays within its stripe.
void ECBackend::EncodeInRep(AppendWork* w, uint32_t data_off, uint32_t cached_len, bool use_areas) {
  const uint32_t rep_len = w->len - data_off;
  const uint32_t u = w->u;
  // With cached_len = 6000 and rep_len = 5000: f = 1, e = 2 and e_rem = 2808. Shard 1 gets 2192
  // bytes up to the end of its unit, shard 2 the other 2808.
  const uint32_t f = cached_len / u;
  const uint32_t e = (cached_len + rep_len) / u;
  const uint32_t e_rem = (cached_len + rep_len) % u;
  const bool have_meta = w->have_meta;
  uint32_t appended_off = data_off;
  auto put = [&](uint32_t shard, uint32_t n) {
    w->ctx->data.append_to(&w->data[shard], n, appended_off);
    if (have_meta) w->ctx->meta.append_to(&w->meta[shard], n >> kFooterOrder, appended_off >> kFooterOrder);
    appended_off += n;
  };
  // The range begins and ends in one unit, so a single shard takes it whole. With metas this may
  // happen only for an empty range, which the check enforces.
  if (f == e) {
    if (rep_len != 0) {
      TOLM_ASSERT(have_meta == false);
      put(f, rep_len);
    }
  } else {
    uint32_t i = f;
    if (cached_len % u != 0) {
      TOLM_ASSERT(have_meta == false);
      put(f, u - cached_len % u);
      ++i;
    }
    // If the range ends on a unit boundary, e names the unit after the last one filled, and an
    // e_rem of 0 keeps it from being written.
    for (; i < e; ++i) put(i, u);
    if (e_rem != 0) {
      TOLM_ASSERT(have_meta == false);
      put(e, e_rem);
    }
  }
  for (uint32_t i = w->k; i < w->n; ++i) {
    // The write pointer stands right behind the parity of the stripes encoded before, so the
    // copies follow it in the code shard's data.
    if (use_areas && !w->areas.empty()) {
      char*& p = w->areas[i - w->k];
      w->ctx->data.copy_to(p, rep_len, data_off);
      p += rep_len;
    } else {
      w->ctx->data.append_to(&w->data[i], rep_len, data_off);
    }
    if (have_meta) w->ctx->meta.append_to(&w->meta[i], rep_len >> kFooterOrder, data_off >> kFooterOrder);
  }
  TOLM_ASSERT(appended_off == w->ctx->data.size());
  CacheSlice* wd = w->chunk->GetWritingDataCache();
  // The writing cache takes this append's unencoded bytes without the cached_len bytes before
  // them, and must be empty when they arrive. EncodeShards empties it again when the append fails.
  TOLM_ASSERT(w->chunk->GetWritingDataCache()->len() == 0);
  TOLM_ASSERT(rep_len <= wd->capacity());
  w->ctx->data.copy_to(wd->buf(), rep_len, data_off);
  wd->set_len(rep_len);
  if (have_meta) {
    CacheSlice* wm = w->chunk->GetWritingMetaCache();
    w->ctx->meta.copy_to(wm->buf(), rep_len >> kFooterOrder, data_off >> kFooterOrder);
    wm->set_len(rep_len >> kFooterOrder);
  }
}

// Splits the append into a head that completes the cached stripe, stripes lying wholly in the
// append, and an unencoded tail. With c = 4096 and 40960 new bytes these are 12288, one stripe of
// 16384, and 12288. False means that a buffer could not be had; the data and meta caches then keep
// their old lengths, so the same append can be tried again.
bool ECBackend::EncodeShards(AppendWork* w) {
  const uint64_t written = w->chunk->writed_length();
  const uint32_t cached_data_len = static_cast<uint32_t>(written % w->w);
  TOLM_ASSERT(cached_data_len == w->chunk->GetDataCache()->len());
  const uint32_t c = cached_data_len;
  const uint32_t total = c + w->len;
  if (total < w->w) {
    TLOG_DEBUG(chunkclient_logger, "encode head stripe in rep, cached_data_len={} wait_for_ec_len={}", c, w->len);
    EncodeInRep(w, 0, c, false);
    w->wait_for_ec_len = w->len;
    return true;
  }
  const uint64_t encode_start = CoreClockNow();
  // What one code shard receives: a parity unit per full stripe plus a copy of the tail. For total
  // = 45056 that is 2 * 4096 + 12288 = 20480 bytes, which is what PutParity and EncodeInRep
  // together write into an area.
  const uint32_t code_shard_data_len = (total / w->w) * w->u + total % w->w;
  const uint32_t middle_num = (total - w->w) / w->w;
  // The code shards' blocks come from the buffers the data path's requests
  // and replies share, which may all be taken: the append then fails (the
  // caller tries again later) instead of the process.
  common::ioslice::AllocFailureScope tolerate;

  // Every buffer first: a split that cannot get one leaves nothing behind.
  char* scratch = nullptr;
  size_t scratch_bytes = 0;
  // The head stripe is encoded in the cache buffer, so only middle stripes need scratch memory,
  // and one buffer serves them in turn.
  if (middle_num >= 1) {
    scratch_bytes = size_t{w->n} * w->u;
    if (w->have_meta) scratch_bytes += scratch_bytes >> kFooterOrder;
    if (AllocAllowed(w)) scratch = static_cast<char*>(common::AlignedAlloc(kScratchAlign, scratch_bytes));
    if (scratch == nullptr) {
      TLOG_ERROR(chunkclient_logger, " chunk_id={} no memory for a stripe of {} bytes", w->ctx->chunk_id,
                 scratch_bytes);
      return false;
    }
  }
  if (code_shard_data_len > kPieceLimit) {
    for (uint32_t i = w->k; i < w->n; ++i) {
      common::IOSliceArea area(&w->data[i]);
      void* area_mem = AllocAllowed(w) ? area.reserve(code_shard_data_len) : nullptr;
      if (area_mem == nullptr) {
        TLOG_ERROR(chunkclient_logger, " chunk_id={} no memory for {} code shard bytes", w->ctx->chunk_id,
                   code_shard_data_len);
        common::AlignedFree(scratch);
        return false;
      }
      w->areas.push_back(static_cast<char*>(area_mem));
    }
    TLOG_LIMIT(chunkclient_logger, trace, 60, 1,
               " chunk_id={}, code shard use ioarea mem for reduce piece, areas_mem.size()={}, code_shard_data_len={}",
               w->ctx->chunk_id, w->areas.size(), code_shard_data_len);
  }
  // Counted only once every buffer is there, so the failure returns above have no count to undo.
  // RemoveCacheSlice takes off the same number after the last middle stripe.
  if (scratch != nullptr && w->core != nullptr) w->core->AddCacheSlice(scratch_bytes);

  w->in_batches = c != 0;
  CacheSlice* dc = w->chunk->GetDataCache();
  // Written past the cache's length, which is not raised here: after a failure the cache still
  // counts c bytes, and the next try writes over the same place.
  w->ctx->data.copy_to(dc->buf() + c, w->w - c, 0);
  if (w->have_meta) {
    w->ctx->meta.copy_to(w->chunk->GetMetaCache()->buf() + (c >> kFooterOrder), (w->w - c) >> kFooterOrder, 0);
  }
  ec_encode_time_ns_ = 0;
  TLOG_DEBUG(chunkclient_logger, "encode head stripe in ec, data_off=0, cached_data_len={}, code_shard_data_len={}", c,
             code_shard_data_len);
  EncodeHead(w);

  uint32_t data_off = w->w - c;
  TLOG_DEBUG(chunkclient_logger, "encode middle stripe in ec, data_off={} cached_data_len={} middle_num={}", data_off,
             c, middle_num);
  for (uint32_t s = 0; s < middle_num; ++s, data_off += w->w) EncodeStripe(w, scratch, data_off);
  if (scratch != nullptr) {
    common::AlignedFree(scratch);
    if (w->core != nullptr) w->core->RemoveCacheSlice(scratch_bytes);
  }

  // Less than a stripe, as middle_num took all the whole ones: 45056 - 16384 - 16384 = 12288. This
  // stripe has nothing cached, hence the cached_len of 0 below.
  const uint32_t wait_for_ec_len = total - w->w - middle_num * w->w;
  if (wait_for_ec_len != 0) {
    TOLM_ASSERT(wait_for_ec_len == w->ctx->data.size() - data_off);
    TLOG_DEBUG(chunkclient_logger, "encode tail stripe in rep, data_off={} cached_data_len=0", data_off);
    EncodeInRep(w, data_off, 0, true);
  }
  if (tolerate.failures() != 0) {
    // The chunk's caches keep what they held: the tail waits for the next
    // try.
    TLOG_LIMIT(chunkclient_logger, error, 1, 1, " chunk_id={} no memory for the code shards' {} bytes",
               w->ctx->chunk_id, code_shard_data_len);
    w->chunk->GetWritingDataCache()->set_len(0);
    if (w->have_meta) w->chunk->GetWritingMetaCache()->set_len(0);
    return false;
  }
  w->wait_for_ec_len = wait_for_ec_len;
  const uint64_t now = CoreClockNow();
  if (w->core != nullptr) {
    w->core->AddECEncodeLat(Sec(now), ec_encode_time_ns_);
    w->core->AddEncodeLat(Sec(now), now - encode_start);
  }
  return true;
}

// Builds an append's group: EncodeShards fills the slices per shard, then the loop turns them into
// requests. Null means that the split found no memory; the group is deleted before any request was
// added. The chunk's written length is read here but not moved.
ChunkGroupIORequest* ECBackend::GenerateChunkIORequest(AioAppendChunkContext* ctx, ChunkAppendState* chunk) {
  ChunkCore* core = ChunkPool::CoreOf(pool_);
  new_req_time_ns_ = 0;
  uint64_t t = CoreClockNow();
  auto* group = new ECChunkGroupIORequest(OP_APPEND, ctx->chunk_id);
  new_req_time_ns_ += CoreClockNow() - t;

  AppendWork w;
  w.ctx = ctx;
  w.chunk = chunk;
  w.core = core;
  w.k = sinfo_.data_shard_cnt;
  w.n = ec_impl_->get_chunk_count();
  w.u = sinfo_.stripe_unit;
  w.w = sinfo_.stripe_width;
  w.mu = sinfo_.meta_unit;
  w.len = static_cast<uint32_t>(ctx->data.size());
  w.have_meta = !ctx->meta.empty();
  w.data.resize(w.n);
  w.meta.resize(w.n);
  if (!EncodeShards(&w)) {
    delete group;
    return nullptr;
  }

  const uint64_t written = chunk->writed_length();
  // The current stripe's offset on a shard; `share` is what each data shard already has of that
  // stripe. For written = 22384, base = 4096 and 6000 bytes remain, so the shares are 4096, 1904,
  // 0 and 0. Shard 1 then continues at 4096 + 1904 = 6000, while the code shards use 4096.
  const uint32_t base = static_cast<uint32_t>(written / w.w) * w.u;
  std::vector<uint32_t> share(w.k, 0);
  uint32_t tmp_len = static_cast<uint32_t>(written % w.w);
  for (uint32_t i = 0; i < w.k; ++i) {
    share[i] = std::min(tmp_len, w.u);
    tmp_len -= share[i];
  }
  TOLM_ASSERT(tmp_len == 0);
  const uint32_t size = static_cast<uint32_t>(written + w.len);
  TOLM_ASSERT(shards_.size() >= w.n);
  for (uint32_t i = 0; i < w.n; ++i) {
    const bool code = i >= w.k;
    // A data shard without new bytes gets no request; a code shard gets one regardless.
    if (!code && w.data[i].empty()) continue;
    const ShardInfoS& shard_info = shards_[i];
    // The list is addressed by position, so its first n entries must be in shard order without
    // gaps.
    TOLM_ASSERT(shard_info.shard_idx == i);
    const uint32_t offset = code ? base : base + share[i];
    const uint32_t ext_len = code ? w.wait_for_ec_len : 0;
    TLOG_DEBUG(chunkclient_logger,
               "append chunk_id={} shard_idx={} shard_ver={} shard offset={} shard data len={} shard meta len={} "
               "logical chunk size={} extent info offset={} extent info len={}",
               ctx->chunk_id, i, shard_info.shard_gen, offset, w.data[i].size(), w.meta[i].size(), size,
               code ? size - ext_len : 0, ext_len);
    t = CoreClockNow();
    auto* req = new ECSingleChunkIORequest;
    req->op_ = OP_APPEND;
    req->chunk_id = ctx->chunk_id;
    req->disk.disk_id = shard_info.vdisk_id;
    req->disk.shard_idx = shard_info.shard_idx;
    req->disk.shard_gen = shard_info.shard_gen;
    req->offset = offset;
    req->data_length = static_cast<uint32_t>(w.data[i].size());
    req->meta_length = static_cast<uint32_t>(w.meta[i].size());
    req->data = std::move(w.data[i]);
    req->meta = std::move(w.meta[i]);
    req->chunk_size = size;
    req->shard_idx = i;
    req->io_flag = ctx->io_flag;
    req->priority = ctx->priority;
    req->req_type = code ? kECCodeShardReq : kECDataShardReq;
    if (code) {
      // The copied bytes are the chunk's last ones, so they start at the new size less their
      // count. Appending 5000 bytes at 22384 fills no stripe: the size is 27384 and the extent is
      // 5000 bytes from 22384. An append ending on a stripe boundary has length 0 here.
      req->extent_chunk_offset = size - ext_len;
      req->extent_length = ext_len;
    }
    group->AddSingleChunkIORequest(req);
    new_req_time_ns_ += CoreClockNow() - t;
    if (!code && w.in_batches) ++group->first_batch_cnt_;
  }
  group->second_batch_pending_ = w.in_batches;
  if (core != nullptr) core->AddNewReqLat(Sec(CoreClockNow()), new_req_time_ns_);
  return group;
}

// ---- Read plans ----

bool ECBackend::GetWantToReadShards(const AioReadChunkContext* ctx, std::set<int>* want) const {
  const uint32_t W = sinfo_.stripe_width;
  const uint32_t U = sinfo_.stripe_unit;
  const int k = sinfo_.data_shard_cnt;
  const uint32_t o = ctx->offset;
  const uint32_t n = ctx->length;
  if (n >= W) {
    GetWantToReadShards(want);
    return false;
  }
  const int begin_idx = static_cast<int>((o % W) / U);
  const uint32_t e = o + n - 1;
  const int end_idx = static_cast<int>((e % W) / U);
  const bool cross = e / W != o / W;
  TLOG_DEBUG(chunkclient_logger, "chunk_id={} offset={} length={} begin_idx={} end_idx={} cross_stripe={}",
             ctx->chunk_id, o, n, begin_idx, end_idx, cross ? 1 : 0);
  if (!cross) {
    for (int i = begin_idx; i <= end_idx; ++i) want->insert(i);
  } else {
    // A range shorter than a stripe that enters the next one ends no further than the unit index
    // it began at. For o = 14000 and n = 5000, begin_idx is 3 and the last byte, 18999, lies in
    // unit 0 of the next stripe, so shards 3 and 0 are wanted.
    TOLM_ASSERT(begin_idx >= end_idx);
    for (int i = begin_idx; i < k; ++i) want->insert(i);
    for (int i = 0; i <= end_idx; ++i) want->insert(i);
  }
  return true;
}

void ECBackend::GetWantToReadShards(std::set<int>* want) const {
  for (int i = 0; i < sinfo_.data_shard_cnt; ++i) want->insert(i);
}

// Fills `down`, which must come in empty as its size is counted, with the shards to treat as down.
// False means no mocking: nothing is set, or the settings do not fit the shard counts. Without
// `random`, data_cnt = 2 and code_cnt = 1 give shards 0, 1 and 4; with it, a repeated draw does
// not grow the set and the loop draws again.
bool ECBackend::GetMockDownInfo(std::set<int>* down) const {
  const MockDownSettings& s = mock_down_;
  if (s.data_cnt == 0 && s.code_cnt == 0 && s.shards.empty()) return false;
  const uint32_t k = sinfo_.data_shard_cnt;
  const uint32_t n = ec_impl_->get_chunk_count();
  const uint32_t m = n - k;
  // Only the last listed shard is compared with n, which covers a list that ascends. The count
  // limits let the loops below end, since a set cannot gather more than k distinct data shards.
  // With m = 0 the second loop is not entered, so nothing is taken modulo 0.
  if (s.data_cnt > k || s.code_cnt > m || (!s.shards.empty() && static_cast<uint32_t>(s.shards.back()) >= n)) {
    return false;
  }
  int next = 0;
  while (down->size() < s.data_cnt) down->insert(s.random ? rand() % static_cast<int>(k) : next++);  // NOLINT
  next = static_cast<int>(k);
  while (down->size() < size_t{s.data_cnt} + s.code_cnt) {
    down->insert(s.random ? static_cast<int>(k) + rand() % static_cast<int>(m) : next++);  // NOLINT
  }
  for (int i : s.shards) down->insert(i);
  for (int i : *down) TLOG_LIMIT(chunkclient_logger, info, 60, 30, "mock down shard id = {}", i);
  return true;
}

// Chooses the shards to read among those not mocked down. A partial read needs exactly the wanted
// ones, as it decodes nothing; read_all takes all that are available; otherwise the erasure code
// picks the set. The callers here do not use the returned code but judge by `to_read`, which a
// failed partial check leaves untouched.
int ECBackend::GetMinAvailToReadShards(const std::set<int>& want, bool read_all, bool partial,
                                       std::set<int>* to_read) const {
  std::set<int> down;
  const bool mocked = GetMockDownInfo(&down);
  std::set<int> avail;
  for (const ShardInfoS& s : shards_) {
    if (!mocked || down.count(s.shard_idx) == 0) avail.insert(s.shard_idx);
  }
  if (partial) {
    for (int i : want) {
      if (avail.count(i) == 0) return -error::kErrorChunkClientNotEnoughShards;
    }
    *to_read = want;
    return 0;
  }
  if (read_all) {
    *to_read = avail;
    return 0;
  }
  return ec_impl_->minimum_to_decode(want, avail, to_read);
}

// Picks one of three plans. A range shorter than a stripe is read directly from its shards; if one
// of them is unavailable, all available shards are asked for whole stripes. A longer range reads
// whole stripes from the set the erasure code chose. With fewer than k shards there is no plan.
ChunkGroupIORequest* ECBackend::GenerateChunkIORequest(AioReadChunkContext* ctx) {
  const uint32_t W = sinfo_.stripe_width;
  // A range the 32-bit plan cannot express (nothing to read, or stripes
  // ending past 2^32) gets no plan.
  const uint64_t end = uint64_t{ctx->offset} + ctx->length;
  const uint64_t aligned_end = (end + W - 1) / W * W;
  if (ctx->length == 0 || aligned_end > UINT32_MAX) {
    TLOG_WARN(chunkclient_logger, "chunk_id={} read offset={} length={} out of range, no plan", ctx->chunk_id,
              ctx->offset, ctx->length);
    return nullptr;
  }
  const uint32_t m = GetDataShardCnt();
  std::set<int> want_to_read;
  const bool partial = GetWantToReadShards(ctx, &want_to_read);
  TOLM_ASSERT(want_to_read.size() <= m);
  std::set<int> real_to_read;
  GetMinAvailToReadShards(want_to_read, false, partial, &real_to_read);
  // An empty set here is the sign that a wanted shard was missing.
  if (partial && !real_to_read.empty()) return GeneratePartialReadRequest(ctx);
  if (partial) {
    want_to_read.clear();
    GetWantToReadShards(&want_to_read);
    TLOG_DEBUG(chunkclient_logger, "chunk_id={} partial shards down, try to read all active shards", ctx->chunk_id);
    GetMinAvailToReadShards(want_to_read, true, false, &real_to_read);
  }
  if (real_to_read.size() < m) {
    TLOG_WARN(chunkclient_logger, "chunk_id={} have not enough shards, can read shard count={}", ctx->chunk_id,
              real_to_read.size());
    return nullptr;
  }
  if (real_to_read.size() == m) return GenerateFullStripeReadRequest(ctx, real_to_read);
  return GenerateAllShardsReadRequest(ctx, real_to_read);
}

// Offset and length are in the shard's own bytes, not the chunk's. Metas cover the same range,
// scaled down by kFooterOrder. The caller adds the request to a group.
SingleChunkIORequest* ECBackend::NewReadRequest(const AioReadChunkContext* ctx, int shard, uint32_t off, uint32_t len,
                                                bool metas) const {
  const ShardInfoS* info = GetShardInfoById(static_cast<uint8_t>(shard));
  TOLM_ASSERT(info != nullptr);
  auto* req = new ECSingleChunkIORequest;
  req->op_ = OP_READ;
  req->chunk_id = ctx->chunk_id;
  req->disk.disk_id = info->vdisk_id;
  req->disk.shard_idx = info->shard_idx;
  req->disk.shard_gen = info->shard_gen;
  req->offset = off;
  req->data_length = len;
  req->meta_length = metas ? len >> kFooterOrder : 0;
  req->chunk_size = 0;
  req->shard_idx = static_cast<uint32_t>(shard);
  req->decode_in_ec = false;
  req->io_flag = ctx->io_flag;
  req->priority = ctx->priority;
  req->req_type = shard < sinfo_.data_shard_cnt ? kECDataShardReq : kECCodeShardReq;
  return req;
}

// Reads just the range, with one request per shard, walking unit by unit: p is the position in the
// stripe, base the stripe's offset on a shard, r what remains. For o = 14000 and n = 5000, shard 3
// is read at 1712 for 2384 bytes, then shard 0 at 4096 for 2616. The range must be shorter than a
// stripe and not empty.
ChunkGroupIORequest* ECBackend::GeneratePartialReadRequest(AioReadChunkContext* ctx) {
  const uint32_t W = sinfo_.stripe_width;
  const uint32_t U = sinfo_.stripe_unit;
  const uint32_t k = sinfo_.data_shard_cnt;
  const uint32_t m = k;
  const uint32_t o = ctx->offset;
  const uint32_t n = ctx->length;
  auto* group = new ECChunkGroupIORequest(OP_READ, ctx->chunk_id);
  uint32_t base = U * (o / W);
  uint32_t p = o % W;
  const uint32_t b = p / U;
  const uint32_t t = ((o + n - 1) % W) / U;
  // The range runs into the next stripe and ends in the shard where it began. A shard's units of
  // neighbouring stripes are adjacent, so one request serves both ends. For o = 2000 and n =
  // 15000, shard 0 gives 15000 - 3 * 4096 = 2712 bytes, 2096 of the first stripe and 616 of the
  // next; shards 1 to 3 give whole units.
  const bool wrap = b == t && n > U;
  const bool metas = ReadWantsMetas(ctx);
  uint32_t curr_idx = b;
  uint32_t r = n;
  bool first = true;
  while (r > 0) {
    TOLM_ASSERT(curr_idx < m);
    const int64_t off = int64_t{p} - int64_t{curr_idx} * U;
    const int64_t stripe_unit = U;
    TOLM_ASSERT(off >= 0 && off < stripe_unit);
    const uint32_t shard_off = base + static_cast<uint32_t>(off);
    const uint32_t len = first && wrap ? n - U * (k - 1) : std::min(U * (curr_idx + 1) - p, r);
    TLOG_DEBUG(chunkclient_logger, "partial read chunk_id={}, shard index={}, shard_off={}, shard_len={}",
               ctx->chunk_id, curr_idx, shard_off, len);
    group->AddSingleChunkIORequest(NewReadRequest(ctx, static_cast<int>(curr_idx), shard_off, len, metas));
    if (curr_idx == k - 1) {
      curr_idx = 0;
      p = 0;
      base += U;
    } else {
      // After a first read that served both ends, p goes to the start of the next unit; adding len
      // would also count the bytes of the following stripe.
      p = first && wrap ? U * (curr_idx + 1) : p + len;
      ++curr_idx;
    }
    r -= len;
    first = false;
  }
  group->stage_ = kReadStagePartial;
  // The range enters a second stripe when it ends at an earlier unit than it began, or wraps to
  // the same one. Every reply is needed, since this plan has no spare shard to decode from.
  group->stripe_cnt_ = b > t || wrap ? 2 : 1;
  group->need_cnt_ = group->TotalCount();
  group->data_shard_cnt_ = k;
  group->have_code_shard_ = false;
  return group;
}

// Widens a range with an exclusive end to whole stripes; an end already on a boundary stays. 14000
// to 19000 becomes 0 to 32768, two stripes. The rounding is done in 32 bits, so the planners
// refuse ranges whose last stripe would end beyond that.
void ECBackend::GetReadBoundary(uint32_t start, uint32_t end, uint32_t* out_start, uint32_t* out_end,
                                uint32_t* stripe_cnt) const {
  const uint32_t W = sinfo_.stripe_width;
  *out_start = start - start % W;
  *out_end = end % W == 0 ? end : end + W - end % W;
  *stripe_cnt = (*out_end - *out_start) / W;
}

// Asks each chosen shard for the same range, its units of the stripes the read touches: for 14000
// to 19000 that is offset 0 and 8192 bytes. This is more than the caller wants, and FillAioData
// cuts it.
ChunkGroupIORequest* ECBackend::StripeRead(AioReadChunkContext* ctx, const std::set<int>& to_read, uint16_t stage) {
  const uint32_t W = sinfo_.stripe_width;
  const uint32_t U = sinfo_.stripe_unit;
  auto* group = new ECChunkGroupIORequest(OP_READ, ctx->chunk_id);
  uint32_t S = 0, E = 0, cnt = 0;
  GetReadBoundary(ctx->offset, ctx->offset + ctx->length, &S, &E, &cnt);
  const uint32_t shard_off = (S / W) * U;
  const uint32_t len = cnt * U;
  const bool metas = ReadWantsMetas(ctx);
  TLOG_DEBUG(chunkclient_logger,
             "{} chunk_id={}, read start={}, read end={}, read len={}, real read start={}, real read end={}, "
             "total_stripe_cnt={}, decode_in_ec=0",
             stage == kReadStageFullStripe ? "full stripe read" : "all shards read", ctx->chunk_id, ctx->offset,
             ctx->offset + ctx->length, ctx->length, S, E, cnt);
  for (int shard : to_read) {
    SingleChunkIORequest* req = NewReadRequest(ctx, shard, shard_off, len, metas);
    if (shard >= sinfo_.data_shard_cnt) group->have_code_shard_ = true;
    TLOG_DEBUG(chunkclient_logger, "read chunk_id={}, shard index={}, shard_off={}, shard_len={}", ctx->chunk_id, shard,
               shard_off, len);
    group->AddSingleChunkIORequest(req);
  }
  group->stage_ = stage;
  group->stripe_cnt_ = cnt;
  // Stays at k when more shards are asked, so the surplus replies are not required.
  group->need_cnt_ = sinfo_.data_shard_cnt;
  group->data_shard_cnt_ = sinfo_.data_shard_cnt;
  return group;
}

ChunkGroupIORequest* ECBackend::GenerateFullStripeReadRequest(AioReadChunkContext* ctx,
                                                              const std::set<int>& real_to_read) {
  const size_t m = sinfo_.data_shard_cnt;
  TOLM_ASSERT(real_to_read.size() == m);
  return StripeRead(ctx, real_to_read, kReadStageFullStripe);
}

ChunkGroupIORequest* ECBackend::GenerateAllShardsReadRequest(AioReadChunkContext* ctx, const std::set<int>& to_read) {
  return StripeRead(ctx, to_read, kReadStageAllShards);
}

// A partial read has joined exactly the range, so it is passed on whole. Stripe reads begin at the
// start of the first stripe, so q bytes are skipped: offset 14000 and length 5000 take bytes 14000
// to 18999 of the 32768 joined.
void ECBackend::FillAioData(AioReadChunkContext* ctx, const common::IOSlice& data, const common::IOSlice& meta,
                            uint16_t stage) const {
  const bool meta_only = IsMetaOnly(ctx->io_flag);
  if (stage == kReadStagePartial) {
    if (!meta_only && !data.empty()) ctx->data.append(data);
    if (!meta.empty()) ctx->meta.append(meta);
    return;
  }
  const uint64_t q = ctx->offset % sinfo_.stripe_width;
  uint64_t len = 0;
  if (meta_only) {
    // A read of metas only has no data to measure by, so the limit comes from the metas, scaled
    // back to data bytes.
    len = std::min<uint64_t>(ctx->length, meta.size() << kFooterOrder);
  } else {
    len = std::min<uint64_t>(ctx->length, data.size());
    if (!data.empty()) data.append_to(&ctx->data, len, q);
  }
  if (!meta.empty()) meta.append_to(&ctx->meta, len >> kFooterOrder, q >> kFooterOrder);
}

// ---- Sparse reads ----

void ECBackend::GetSparseReadSegs(AioSparseReadChunkContext* ctx, ECChunkGroupSparseIORequest* group,
                                  std::vector<ReadSegment>* read_segs) const {
  const uint32_t W = sinfo_.stripe_width;
  const uint32_t U = sinfo_.stripe_unit;
  const uint32_t k = sinfo_.data_shard_cnt;
  uint32_t run_off = 0, run_len = 0, pre_start = 0, pre_end = 0, total = 0, idx = 0, requested = 0;
  auto emit = [&]() {
    ReadSegment s;
    s.offset = run_off;
    s.length = run_len;
    read_segs->push_back(std::move(s));
  };
  // Segments 0 to 5000, 10000 to 20000 and 60000 to 61000 give stripe 0, then a run of stripes 0
  // and 1, then a new run at stripe 3. The shard ranges are 8192 bytes at 0 and 4096 bytes at
  // 12288; idx is 0, 0 and 2, and total ends at 3.
  for (size_t i = 0; i < ctx->segments.size(); ++i) {
    ReadSegment* seg = ctx->segments[i];
    uint32_t cs = 0, ce = 0, cc = 0;
    GetReadBoundary(seg->offset, seg->offset + seg->length, &cs, &ce, &cc);
    if (i == 0) {
      run_off = cs / k;
      run_len = cc * U;
      pre_start = cs;
      pre_end = ce;
      total = cc;
      idx = 0;
    } else {
      const char* what = nullptr;
      if (cs > pre_end) {
        what = "pre head < pre tail < curr head < curr tail";
        emit();
        run_off = cs / k;
        run_len = cc * U;
        idx = total;
        total += cc;
        pre_start = cs;
        pre_end = ce;
      } else if (cs == pre_end) {
        what = "pre head < pre tail = curr head < curr tail";
        run_len += cc * U;
        idx = total;
        total += cc;
        pre_start = cs;
        pre_end = ce;
      } else if (ce > pre_end) {
        what = "pre head <= curr head < pre tail < curr tail";
        // Only the stripes beyond the run's end are new. The segment's number is counted on from
        // the previous segment's first stripe, which lies in the same run.
        const uint32_t x = (ce - pre_end) / W;
        run_len += x * U;
        total += x;
        idx += (cs - pre_start) / W;
        pre_start = cs;
        pre_end = ce;
      } else {
        if (ce == pre_end) {
          what = cs == pre_start ? "pre head = curr head < curr tail = pre tail"
                                 : "pre head < curr head < curr tail = pre tail";
        } else {
          what = cs == pre_start ? "pre head = curr head < curr tail < pre tail"
                                 : "pre head < curr head < curr tail < pre tail";
        }
        idx += (cs - pre_start) / W;
        // pre_end is left alone, as it marks the end of the run, which reaches at least as far as
        // this segment.
        pre_start = cs;
      }
      TLOG_DEBUG(chunkclient_logger, "{}", what);
    }
    TLOG_DEBUG(chunkclient_logger,
               "ctx->offset={}, ctx->end={}, stripe_seg.start_={}, stripe_seg.end_={}, stripe_seg.count_={}, "
               "pre_start={}, pre_end={}, curr_shard_offset={}, curr_shard_length={}, curr_stripe_array_idx={}, "
               "total_stripe_cnt={}",
               seg->offset, seg->offset + seg->length, cs, ce, cc, pre_start, pre_end, run_off, run_len, idx, total);
    SegStripe rec;
    rec.array_idx_ = idx;
    rec.count_ = cc;
    rec.start_ = cs;
    rec.end_ = ce;
    rec.segment = seg;
    group->seg_stripes_.push_back(rec);
    requested += seg->length;
  }
  // The last run is still open when the loop ends.
  if (!ctx->segments.empty()) emit();
  group->expected_len_ = requested;
  group->stripe_cnt_ = total;
}

// Copies each segment out of the joined stripes by the stripe number recorded for it. The segment
// at 60000 with array_idx_ 2 starts at q = 2 * 16384 + 10848 = 43616. Filling stops at the first
// segment that comes up short; later ones get nothing, and read_len_ tells how much was filled.
void ECBackend::FillAioData(AioSparseReadChunkContext* ctx, ECChunkGroupSparseIORequest* group,
                            const common::IOSlice& data, const common::IOSlice& meta) const {
  const uint32_t W = sinfo_.stripe_width;
  const bool meta_only = IsMetaOnly(ctx->io_flag);
  uint64_t data_total = 0, meta_total = 0;
  bool stopped = false;
  for (const SegStripe& rec : group->seg_stripes_) {
    ReadSegment* seg = rec.segment;
    const uint64_t q = uint64_t{rec.array_idx_} * W + seg->offset % W;
    bool short_data = false;
    if (!meta_only) {
      const uint64_t got = data.append_to(&seg->data, seg->length, q);
      data_total += got;
      if (got < seg->length) {
        TLOG_WARN(chunkclient_logger,
                  "sparse read less than expected, chunk_id={} ctx offset={} ctx length={} real ctx length={}",
                  ctx->chunk_id, seg->offset, seg->length, got);
        short_data = true;
      }
    }
    if (!meta.empty()) {
      const uint64_t want = seg->length >> kFooterOrder;
      const uint64_t got = meta.append_to(&seg->meta, want, q >> kFooterOrder);
      meta_total += got;
      if (got < want) {
        TLOG_WARN(chunkclient_logger,
                  "sparse read less than expected, chunk_id={} ctx offset={} ctx meta length={} real ctx length={}",
                  ctx->chunk_id, seg->offset, want, got);
        stopped = true;
        break;
      }
    }
    // Tested after the metas, so a segment short of data still gets its metas before the loop
    // ends.
    if (short_data) {
      stopped = true;
      break;
    }
  }
  if (stopped) {
    TLOG_WARN(chunkclient_logger,
              "sparse read less than expected, chunk_id={}, need fill data={}, expect data len={}, real read data "
              "len={}, real read meta len={}",
              ctx->chunk_id, meta_only ? 0 : 1, group->expected_len_, data_total, meta_total);
  }
  // Kept in data bytes in both cases, the measure of expected_len_; a read of metas only scales
  // their bytes up.
  group->read_len_ = static_cast<uint32_t>(meta_only ? meta_total << kFooterOrder : data_total);
}

}  // namespace zelbo::tolm::store::cc
