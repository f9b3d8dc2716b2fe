// The pool's sparse reads: the checks of the segment list, the entry, the
// replicated read that asks one replica after another and the
// erasure-coded read that counts its shards' replies, decodes as soon as
// enough are in and falls back once to reading every shard.
//
// Sparse shard reads have no data-path form: they go over the RPC layer
// whatever route the core's normal reads take, in the entry and in both
// retries, so that every accepted read completes.
//
// A send that fails at once is handed to the core's receiver as that
// shard's reply, and a core that finds its queue full drains it on the
// spot: every send loop copies its requests before the first send, and
// nothing reads the context after its completion ran.
#include <set>
#include <utility>
#include <vector>

#include "common/error.h"
#include "store/chunk_distribution/chunk_distribution_map.h"
#include "store/client/chunkclient/chunk/codes.h"
#include "store/client/chunkclient/chunkclientimpl.h"
#include "store/client/chunkclient/chunkiorequest.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "store/client/chunkclient/pgbackend/ec_backend.h"
#include "store/client/chunkclient/pgbackend/pg_backend.h"
#include "store/client/chunkclient/pool.h"
#include "store/client/chunkclient/pool/pool_read_level.h"
#include "store/client/common/chunkserverclient/chunk_server_client.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::store::cc {

namespace {

constexpr int kSparseReadNotExist = -error::kErrorChunkNotExist;
constexpr int kSparseReadAlreadyDeleted = -error::kErrorChunkAlreadyDeleted;

// Sends one sparse shard read; one that cannot be sent is handed back as
// that shard's failed reply.
void SendSparseShardRead(ChunkClientImpl* core, SparseChunkIORequest* req, AioSparseReadChunkContext* ctx) {
  SparseReadChunkCallback done = [core](int32_t ret, SparseChunkIORequest* r, void* arg) {
    core->ReceiveSparseReadChunkResponse(ret, r, arg);
  };
  const int r = core->cs_client()->AioSparseReadChunkWithBrpc(req, std::move(done), ctx);
  if (r != 0) core->ReceiveSparseReadChunkResponse(r, req, ctx);
}

// Sends every request of the group, in index order.
void SendAllSparseShardReads(ChunkClientImpl* core, ChunkGroupSparseIORequest* group, AioSparseReadChunkContext* ctx) {
  // Taken before the first send: the group may be gone after the last one.
  const std::vector<SparseChunkIORequest*> reqs = group->sparse_req_list_;
  for (SparseChunkIORequest* req : reqs) SendSparseShardRead(core, req, ctx);
}

void CompleteSparse(AioSparseReadChunkContext* ctx, int ret) {
  ctx->ret = ret;
  if (ctx->callback_complete != nullptr) ctx->callback_complete(ctx);
}

// Empties every segment and the group's delivered length, so that the
// next assembly of the group is all the segments hold.
void ClearSegments(AioSparseReadChunkContext* ctx, ChunkGroupSparseIORequest* g) {
  for (ReadSegment* seg : ctx->segments) {
    seg->data.clear();
    seg->meta.clear();
  }
  g->read_len_ = 0;
}

}  // namespace

// --- Checks and entry. ---

int Pool::CheckSparseReadContext(AioSparseReadChunkContext* ctx) {
  const uint64_t chunk_id = ctx->chunk_id;
  const std::vector<ReadSegment*>& segs = ctx->segments;
  if (segs.empty()) return codes::kWrongParameters;
  const ChunkClientOptions* o = client_->options() != nullptr ? client_->options() : ChunkClientOptions::GetInstance();
  if (segs.size() > o->max_sparse_io_cnt) {
    TLOG_WARN(chunkclient_logger, "sparse read io count is more than {}, chunk_id={}", o->max_sparse_io_cnt, chunk_id);
    return codes::kWrongParameters;
  }
  const uint64_t chunk_size = client_->cdmap()->GetChunkSizeByPoolId(static_cast<uint8_t>(GetPoolID()));
  uint64_t total = 0;
  for (size_t i = 0; i < segs.size(); ++i) {
    const ReadSegment* seg = segs[i];
    if (seg == nullptr) {
      TLOG_WARN(chunkclient_logger, "sparse read context segment {} is null, chunk_id={}", i, chunk_id);
      return codes::kWrongParameters;
    }
    if (seg->length == 0) {
      TLOG_WARN(chunkclient_logger, "sparse read context length is not allow 0, chunk_id={}", chunk_id);
      return codes::kWrongParameters;
    }
    total += seg->length;
    if (total > o->max_sparse_io_size) {
      TLOG_WARN(chunkclient_logger, "sparse read io size is more than {}, chunk_id={}", o->max_sparse_io_size,
                chunk_id);
      return codes::kWrongParameters;
    }
    // In 64 bits: an end past 2^32 is past every chunk size, not a wrap.
    const uint64_t end = uint64_t{seg->offset} + seg->length;
    if (i + 1 == segs.size()) {
      if (end > chunk_size) {
        TLOG_WARN(chunkclient_logger, "sparse read is exceed chunk max size {}, chunk_id={}, pre_end={}", chunk_size,
                  chunk_id, end);
        return codes::kExceedLength;
      }
      return 0;
    }
    const ReadSegment* next = segs[i + 1];
    if (next == nullptr) continue;  // reported as that segment's own
    if (next->offset <= seg->offset) {
      TLOG_WARN(chunkclient_logger, "sparse read context offset is not in order, chunk_id={}, pre_start={}, offset={}",
                chunk_id, seg->offset, next->offset);
      return codes::kWrongParameters;
    }
    if (next->offset < end) {
      TLOG_WARN(chunkclient_logger, "sparse read context is not allow to recover, chunk_id={}, pre_end={}, offset={}",
                chunk_id, end, next->offset);
      return codes::kWrongParameters;
    }
  }
  return 0;
}

int Pool::AioSparseReadChunk(AioSparseReadChunkContext* ctx) {
  const uint64_t chunk_id = ctx->chunk_id;
  if (const int r = CheckSparseReadContext(ctx); r != 0) {
    TLOG_WARN(chunkclient_logger, "check sparse read context failed, chunk_id={}, res={}", chunk_id, r);
    return r;
  }
  ChunkDistributionMap* map = client_->cdmap();
  const uint32_t pg_id = map->GetPGIdByChunkId(chunk_id);
  if (pg_id == 0) return codes::kNoPool;
  std::vector<ProtectLevel>* levels = nullptr;
  uint32_t level_cnt = 0;
  const ProtectLevel* level = ReadLevel(map, pg_id, chunk_id, &levels, &level_cnt);
  if (level == nullptr) return codes::kNotEnoughShards;
  const uint32_t min_shard_cnt = level->min_shard_cnt;
  PGBackend* backend = GetPGBackend(pg_id, levels, level_cnt);
  if (backend == nullptr) return codes::kNotEnoughShards;
  if (min_shard_cnt > backend->active_shards().size()) return codes::kNotEnoughShards;
  ChunkGroupSparseIORequest* group = backend->GenerateChunkSparseIORequest(ctx);
  if (group == nullptr) return codes::kNotEnoughShards;
  if (group->SparseIORequestNum() == 0) {
    // A group without shards: nothing could complete the read.
    delete group;
    return codes::kNotEnoughShards;
  }
  TLOG_DEBUG(chunkclient_logger, "sparse read chunk_id={} total request num={}", chunk_id, group->SparseIORequestNum());
  const uint64_t start = CoreClockNow();
  // By the plan's kind, as its replies are routed: a replicated read has
  // one replica out at a time.
  SparseChunkIORequest* first = group->GetSparseIORequest(0);
  if (first->is_ec) {
    SendAllSparseShardReads(client_, group, ctx);
  } else {
    SendSparseShardRead(client_, first, ctx);
  }
  client_->AddSendReadIOReqLat(client_->NowSec(), CoreClockNow() - start);
  return 0;
}

void Pool::HandleSparseReadChunkResponse(int32_t ret, SparseChunkIORequest* req, void* arg) {
  auto* ctx = static_cast<AioSparseReadChunkContext*>(arg);
  if (req->is_ec) {
    HandleSparseReadECChunkResponse(ret, req, ctx);
  } else {
    HandleSparseReadReplicaChunkResponse(ret, req, ctx);
  }
}

// --- Replicated sparse reads. ---

int Pool::RetrySparseReadReplica(RepChunkGroupSparseIORequest* group, AioSparseReadChunkContext* ctx) {
  const uint32_t i = group->failed_cnt_;
  TLOG_DEBUG(chunkclient_logger, "chunk_id={} retry sparse read replica chunk, cur_index={}", group->chunk_id_, i);
  SendSparseShardRead(client_, group->GetSparseIORequest(i), ctx);
  return 0;
}

void Pool::HandleSparseReadReplicaChunkResponse(int32_t ret, SparseChunkIORequest* req,
                                                AioSparseReadChunkContext* ctx) {
  auto* g = dynamic_cast<RepChunkGroupSparseIORequest*>(GroupOf(req));
  TOLM_ASSERT(g != nullptr);
  const uint64_t chunk_id = g->chunk_id_;
  if (ret == 0) {
    PGBackend* backend = GetPGBackend(client_->cdmap()->GetPGIdByChunkId(chunk_id));
    if (backend == nullptr) {
      ret = codes::kNoPool;
    } else {
      backend->ConstructReadData(ctx, req);
    }
  }
  if (ret != 0) {
    TLOG_WARN(chunkclient_logger, "chunk_id={} sparse read replica chunk failed, ret={} retry cnt={}", chunk_id, ret,
              g->failed_cnt_);
    g->ret_ = ret;
    ++g->failed_cnt_;
    if (g->failed_cnt_ + g->success_cnt_ < g->total_cnt_) {
      RetrySparseReadReplica(g, ctx);
      return;
    }
    TLOG_WARN(chunkclient_logger, "chunk_id={} sparse read replica chunk failed, ret={}", chunk_id, g->ret_);
    CompleteSparse(ctx, g->ret_);
    delete g;
    return;
  }
  if (g->read_len_ < g->expected_len_) {
    ++g->failed_cnt_;
    const bool finished = g->failed_cnt_ + g->success_cnt_ == g->total_cnt_;
    TLOG_WARN(chunkclient_logger,
              "chunk_id={} sparse read data length less than expected, read len={} expected len={} is_finished={}",
              chunk_id, g->read_len_, g->expected_len_, finished ? 1 : 0);
    if (!finished) {
      ClearSegments(ctx, g);
      RetrySparseReadReplica(g, ctx);
      return;
    }
    // The last replica's short segments are what the read has: the caller
    // compares their sizes with what it asked.
    TLOG_WARN(chunkclient_logger, "chunk_id={} read less but is finished, will callback, read length={}", chunk_id,
              g->read_len_);
  } else {
    ++g->success_cnt_;
  }
  CompleteSparse(ctx, 0);
  delete g;
}

// --- Erasure-coded sparse reads. ---

int Pool::RetrySparseReadEC(AioSparseReadChunkContext* ctx, uint16_t stage) {
  if (stage != kReadStageAllShards) return codes::kWrongParameters;
  ChunkDistributionMap* map = client_->cdmap();
  const uint64_t chunk_id = ctx->chunk_id;
  const uint32_t pg_id = map->GetPGIdByChunkId(chunk_id);
  if (pg_id == 0) return codes::kNoPool;
  std::vector<ProtectLevel>* levels = nullptr;
  uint32_t level_cnt = 0;
  const ProtectLevel* level = ReadLevel(map, pg_id, chunk_id, &levels, &level_cnt);
  if (level == nullptr) return codes::kNotEnoughShards;
  auto* ec = dynamic_cast<ECBackend*>(GetPGBackend(pg_id));
  if (ec == nullptr) {
    TLOG_WARN(chunkclient_logger, "chunk_id={} pg_id={} has no erasure-coded backend to retry with", chunk_id, pg_id);
    return codes::kNotEnoughShards;
  }
  if (level->min_shard_cnt > ec->active_shards().size()) return codes::kNotEnoughShards;
  std::set<int> want;
  ec->GetWantToReadShards(&want);
  std::set<int> to_read;
  ec->GetMinAvailToReadShards(want, true, false, &to_read);
  if (ec->GetDataShardCnt() > to_read.size()) {
    TLOG_WARN(chunkclient_logger, "chunk_id={} have not enough shards", chunk_id);
    return codes::kNotEnoughShards;
  }
  ECChunkGroupSparseIORequest* group = ec->GenerateFullStripeSparseReadRequest(ctx, to_read, stage);
  TLOG_DEBUG(chunkclient_logger, "chunk_id={} retry sparse read, read stage={} total request num={}", chunk_id, stage,
             group->SparseIORequestNum());
  SendAllSparseShardReads(client_, group, ctx);
  return 0;
}

void Pool::HandleSparseReadECChunkResponse(int32_t ret, SparseChunkIORequest* req, AioSparseReadChunkContext* ctx) {
  auto* g = dynamic_cast<ECChunkGroupSparseIORequest*>(GroupOf(req));
  TOLM_ASSERT(g != nullptr);
  const uint64_t chunk_id = g->chunk_id_;
  if (ret == 0) {
    ++g->success_cnt_;
  } else if (ret == kSparseReadNotExist || ret == kSparseReadAlreadyDeleted) {
    ++g->not_exist_cnt_;
    ++g->success_cnt_;
  } else {
    TLOG_INFO(chunkclient_logger, "sparse read failed, chunk_id={} shard_id={} ret={}", chunk_id, req->shard_idx, ret);
    g->ret_ = ret;
    ++g->failed_cnt_;
  }

  if (g->success_cnt_ + g->failed_cnt_ < g->total_cnt_) {
    // Decode early: enough shards may have answered before the slowest.
    if (!g->IsSuccess() || g->IsCallback()) return;
    if (g->not_exist_cnt_ == g->success_cnt_) {
      TLOG_DEBUG(chunkclient_logger, "chunk_id={} have no data to construct", chunk_id);
      return;
    }
    TLOG_DEBUG(chunkclient_logger,
               "chunk_id={} response shard cnt is enough to construct read data, total cnt={} fail cnt={} success "
               "cnt={} not exist cnt={}",
               chunk_id, g->total_cnt_, g->failed_cnt_, g->success_cnt_, g->not_exist_cnt_);
    PGBackend* backend = GetPGBackend(client_->cdmap()->GetPGIdByChunkId(ctx->chunk_id));
    if (backend == nullptr) return;  // the last reply reports it
    ClearSegments(ctx, g);
    const int r = backend->ConstructReadData(ctx, req);
    if (r != 0) {
      TLOG_WARN(chunkclient_logger, "chunk_id={} try to decode early failed, ret={}", chunk_id, r);
      ClearSegments(ctx, g);
      return;
    }
    if (g->read_len_ >= g->expected_len_) {
      TLOG_DEBUG(chunkclient_logger, "chunk_id={} try to decode early success", chunk_id);
      g->is_callback_ = true;
      CompleteSparse(ctx, 0);
      return;
    }
    TLOG_WARN(chunkclient_logger, "chunk_id={} try to decode early, but data is less, read len={} expected len={}",
              chunk_id, g->read_len_, g->expected_len_);
    ClearSegments(ctx, g);
    return;
  }

  // The group's last reply: the context is completed unless it was early
  // or a stage-3 group takes the read over; then the group goes.
  TLOG_DEBUG(chunkclient_logger, "chunk_id={} is finished, total cnt={} fail cnt={} success cnt={} not exist cnt={}",
             chunk_id, g->total_cnt_, g->failed_cnt_, g->success_cnt_, g->not_exist_cnt_);
  const uint16_t stage = g->stage_;
  const auto complete = [&](int result) {
    g->is_callback_ = true;
    CompleteSparse(ctx, result);
  };
  if (g->not_exist_cnt_ == g->total_cnt_ && g->total_cnt_ >= g->data_shard_cnt_) {
    TLOG_WARN(chunkclient_logger, "chunk_id={} is not exist", chunk_id);
    g->ret_ = ret;
    complete(ret);
  } else if (g->IsSuccess()) {
    if (!g->IsCallback()) {
      PGBackend* backend = GetPGBackend(client_->cdmap()->GetPGIdByChunkId(ctx->chunk_id));
      int r = codes::kNoPool;
      if (backend != nullptr) {
        ClearSegments(ctx, g);
        r = backend->ConstructReadData(ctx, req);
      }
      if (r != 0) {
        TLOG_WARN(chunkclient_logger, "construct data error, not retry, chunk_id={} res={} curr read stage={}",
                  chunk_id, r, stage);
        ClearSegments(ctx, g);
        complete(r);
      } else if (g->read_len_ >= g->expected_len_) {
        complete(0);
      } else {
        TLOG_WARN(chunkclient_logger,
                  "read chunk data length is less than expected, chunk_id={} real read data len={} expected data "
                  "len={} curr read stage={}",
                  chunk_id, g->read_len_, g->expected_len_, stage);
        if (stage != kReadStageAllShards) {
          TLOG_WARN(chunkclient_logger, "retry sparse read EC, chunk_id={}", chunk_id);
          ClearSegments(ctx, g);
          const int rr = RetrySparseReadEC(ctx, kReadStageAllShards);
          if (rr != 0) {
            TLOG_WARN(chunkclient_logger, "retry sparse read EC failed, chunk_id={} res={}", chunk_id, rr);
            complete(rr);
          }
        } else {
          // The final stage's short segments are what the read has: the
          // caller compares their sizes with what it asked.
          TLOG_WARN(chunkclient_logger, "sparse read EC failed, chunk_id={} res={}", chunk_id, 0);
          complete(0);
        }
      }
    }
  } else {
    TOLM_ASSERT(g->IsCallback() == false);
    if (stage == kReadStageFullStripe) {
      TLOG_WARN(chunkclient_logger, "sparse read EC chunk not success yet, need retry, chunk_id={} next read stage={}",
                chunk_id, kReadStageAllShards);
      const int rr = RetrySparseReadEC(ctx, kReadStageAllShards);
      if (rr != 0) {
        TLOG_INFO(chunkclient_logger, "sparse retry read EC failed, chunk_id={} ret={}", chunk_id, rr);
        complete(rr);
      }
    } else {
      TLOG_WARN(chunkclient_logger, "sparse read EC chunk failed, chunk_id={} read stage={} ret={}", chunk_id, stage,
                g->ret_);
      // A group that failed without a failing shard had too few shards to
      // succeed: that, not 0 with nothing.
      complete(g->ret_ != 0 ? g->ret_ : codes::kNotEnoughShards);
    }
  }
  // Only destroyed: a sparse group keeps no reply latency.
  delete g;
}

}  // namespace zelbo::tolm::store::cc
