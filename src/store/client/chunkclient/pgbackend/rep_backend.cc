/*
 * Plans replicated reads as groups of equal requests that differ only in their target shard, and
 * checks each reply before its bytes reach the caller's context. The generators build the group; a
 * ConstructReadData overload later gets one of its requests back with the reply filled in. A
 * refused reply leaves the context as it was and still returns 0, so the delivered length, not the
 * code, tells success. Sparse replies are checked against the merged segments held by the request,
 * then spread over the context's own segments.
 */
#include "store/client/chunkclient/pgbackend/rep_backend.h"

#include <algorithm>
#include <vector>

#include "store/client/chunkclient/io/chunkiorequest.h"
#include "store/client/chunkclient/io/constants.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::store::cc {

namespace {

void FillTarget(const ShardInfoS& s, LocalDiskAddress* disk) {
  disk->disk_id = s.vdisk_id;
  disk->shard_idx = s.shard_idx;
  disk->shard_gen = s.shard_gen;
  disk->addr.clear();
}

// A replica's reply keeps the contract: at most `asked` data bytes and, when
// metas were asked, exactly 64 bytes of meta per 4096 bytes of data (none
// when none were asked). Metas only: no more metas than asked.
bool WellFormed(uint64_t data, uint64_t meta, uint64_t asked, bool metas_asked, bool meta_only) {
  // The data length is not looked at, since metas-only delivery passes on no data; 8192 bytes
  // asked allow up to 128 bytes of metas.
  if (meta_only) return meta <= (asked >> kFooterOrder);
  if (data > asked) return false;
  return metas_asked ? meta == (data >> kFooterOrder) : meta == 0;
}

// The metas a sparse reply of `data` bytes carries: 64 bytes of metas per
// 4096 bytes of data within each read segment, each segment rounding down
// on its own (the same count as WellFormed's for whole blocks).
uint64_t SparseReplyMetas(const std::vector<ReadSegment>& segs, uint64_t data) {
  uint64_t metas = 0;
  for (const ReadSegment& s : segs) {
    // Data fills the segments in order, so a short reply leaves the later ones with 0. Rounding is
    // per segment: 200 bytes over two segments of 100 give 1 + 1 = 2, where one segment of 200
    // gives 3.
    const uint64_t n = std::min<uint64_t>(data, s.length);
    metas += n >> kFooterOrder;
    data -= n;
  }
  return metas;
}

}  // namespace

ChunkGroupIORequest* RepBackend::GenerateChunkIORequest(AioReadChunkContext* ctx) {
  auto* group = new RepChunkGroupIORequest(OP_READ, ctx->chunk_id);
  // Metas are asked only for whole blocks: offset 4096 with length 1000 asks none.
  // ConstructReadData repeats this test to judge the reply, so the two must change together.
  const bool aligned = ctx->offset % consts::kBlockSize == 0 && ctx->length % consts::kBlockSize == 0;
  const uint32_t meta_length = aligned ? ctx->length >> kFooterOrder : 0;
  for (const ShardInfoS& s : shards_) {
    auto* req = new SingleChunkIORequest;
    req->op_ = OP_READ;
    req->chunk_id = ctx->chunk_id;
    FillTarget(s, &req->disk);
    req->offset = ctx->offset;
    req->data_length = ctx->length;
    req->meta_length = meta_length;
    req->chunk_size = 0;
    // The replica's own index travels in disk.shard_idx; this field gets the no-shard value.
    req->shard_idx = consts::kNoShardIdx;
    req->io_flag = ctx->io_flag;
    req->priority = ctx->priority;
    group->AddSingleChunkIORequest(req);
  }
  return group;
}

int RepBackend::ConstructReadData(AioReadChunkContext* ctx, SingleChunkIORequest* req) {
  const bool meta_only = IsMetaOnly(ctx->io_flag);
  const bool aligned = ctx->offset % consts::kBlockSize == 0 && ctx->length % consts::kBlockSize == 0;
  const uint64_t data = req->GetReadData().size();
  const uint64_t meta = req->GetReadMeta().size();
  if (!WellFormed(data, meta, ctx->length, aligned, meta_only)) {
    TLOG_WARN(chunkclient_logger,
              " chunk_id={} replica idx={} reply not well formed, data_len={} meta_len={} asked len={}, not delivered",
              ctx->chunk_id, req->index, data, meta, ctx->length);
    return 0;
  }
  // A short reply that passes the check is delivered as it is, such as 4096 bytes with 64 of metas
  // when 8192 were asked.
  if (!meta_only) ctx->data.append(req->GetReadData());
  ctx->meta.append(req->GetReadMeta());
  return 0;
}

// Keeps one open run in `cur` and closes it when the next segment does not start at cur_end. Only
// neighbours in the list are compared, so merging counts on ascending segments.
void RepBackend::GetSparseReadSegs(const AioSparseReadChunkContext* ctx, RepChunkGroupSparseIORequest* group,
                                   std::vector<ReadSegment>& segs) const {
  uint64_t total = 0;
  ReadSegment cur;
  uint64_t cur_end = 0;
  bool have = false;
  const auto add = [&](const ReadSegment& s) {
    TLOG_DEBUG(chunkclient_logger, "add read seg, chunk_id={}, offset={}, length={}", ctx->chunk_id, s.offset,
               s.length);
    ReadSegment& out = segs.emplace_back();
    out.offset = s.offset;
    out.length = s.length;
  };
  for (const ReadSegment* seg : ctx->segments) {
    if (!have) {
      cur.offset = seg->offset;
      cur.length = seg->length;
      have = true;
    } else if (seg->offset == cur_end) {
      cur.length += seg->length;
    } else {
      add(cur);
      cur.offset = seg->offset;
      cur.length = seg->length;
    }
    // Added in 64 bits: 4294963200 + 4096 would wrap to 0 in 32 bits and no longer be the true
    // end.
    cur_end = uint64_t{seg->offset} + seg->length;
    total += seg->length;
  }
  // The last run has no successor to close it; an empty context has no run and adds nothing.
  if (have) add(cur);
  group->expected_len_ = static_cast<uint32_t>(total);
}

ChunkGroupSparseIORequest* RepBackend::GenerateChunkSparseIORequest(AioSparseReadChunkContext* ctx) {
  auto* group = new RepChunkGroupSparseIORequest(ctx->chunk_id);
  std::vector<ReadSegment> segs;
  GetSparseReadSegs(ctx, group, segs);
  for (const ShardInfoS& s : shards_) {
    auto* req = new SparseChunkIORequest;
    req->chunk_id = ctx->chunk_id;
    FillTarget(s, &req->disk);
    req->group_req = group;
    // Only offset and length are copied, into a list of the request's own, so changing one
    // replica's list leaves the others alone.
    for (const ReadSegment& seg : segs) {
      ReadSegment& copy = req->segments.emplace_back();
      copy.offset = seg.offset;
      copy.length = seg.length;
    }
    req->shard_idx = consts::kNoShardIdx;
    req->decode_in_ec = false;
    req->io_flag = ctx->io_flag;
    group->AddSparseIORequest(req);
  }
  return group;
}

int RepBackend::ConstructReadData(AioSparseReadChunkContext* ctx, SparseChunkIORequest* req) {
  ChunkGroupSparseIORequest* group = GroupOf(req);
  const bool meta_only = IsMetaOnly(ctx->io_flag);
  uint64_t asked = 0;
  for (const ReadSegment* seg : ctx->segments) asked += seg->length;
  const uint64_t data = req->data.size();
  const uint64_t meta = req->meta.size();
  // Metas are counted over the request's merged segments, the list the replica was sent, not over
  // the context's.
  const bool well_formed = meta_only ? WellFormed(data, meta, asked, true, true)
                                     : data <= asked && meta == SparseReplyMetas(req->segments, data);
  if (!well_formed) {
    TLOG_WARN(chunkclient_logger,
              " chunk_id={} sparse reply not well formed, data_len={} meta_len={} asked len={}, not delivered",
              ctx->chunk_id, data, meta, asked);
    // Clears any length stored before, so a refused reply counts as nothing delivered.
    if (group != nullptr) group->read_len_ = 0;
    return 0;
  }
  uint64_t real_len = 0;
  for (ReadSegment* seg : ctx->segments) {
    uint64_t n = 0;
    const uint64_t meta_want = seg->length >> kFooterOrder;
    if (!meta_only) {
      n = req->data.append_to(&seg->data, seg->length, real_len);
      req->meta.append_to(&seg->meta, meta_want, real_len >> kFooterOrder);
    } else {
      // Progress is derived from the metas here: 64 meta bytes count as 4096 data bytes, which
      // keeps real_len and the short-segment test in data bytes.
      n = req->meta.append_to(&seg->meta, meta_want, real_len >> kFooterOrder) << kFooterOrder;
    }
    real_len += n;
    if (n < seg->length) {
      TLOG_DEBUG(chunkclient_logger, " chunk_id={} sparse reply ends at {}, segment offset={} length={}", ctx->chunk_id,
                 real_len, seg->offset, seg->length);
      break;
    }
  }
  if (group != nullptr) group->read_len_ = static_cast<uint32_t>(real_len);
  return 0;
}

}  // namespace zelbo::tolm::store::cc
