// The pool's normal reads: the entry with its checks, the replicated read
// that tries one replica after another, the erasure-coded read that counts
// its shards' replies, decodes as soon as enough are in and falls back once
// to reading every shard, the synchronous form and the stripe width.
//
// A send that fails at once is handed to the core's receiver as that
// shard's reply. A core that finds its queue full drains it on the spot,
// so a read may complete (and its caller free the context) before a send
// returns: every send loop takes its requests and what it logs before the
// first send, and nothing reads the context after its completion ran.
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

constexpr int kReadNotExist = -error::kErrorChunkNotExist;
constexpr int kReadAlreadyDeleted = -error::kErrorChunkAlreadyDeleted;
constexpr uint64_t kNsPerSec = 1000000000;

// Chunk I/O over the RPC layer when the core or the process asks for it;
// decided anew at every send.
bool ReadOverBrpc(ChunkClientImpl* core) {
  if (core->use_brpc()) return true;
  if (core->options() != nullptr && core->options()->use_brpc) return true;
  return ChunkClientOptions::GetInstance()->use_brpc;
}

// Sends one shard read; one that cannot be sent is handed back as that
// shard's failed reply.
void SendShardRead(ChunkClientImpl* core, SingleChunkIORequest* req, AioReadChunkContext* ctx) {
  ReadChunkCallback done = [core](int32_t ret, SingleChunkIORequest* r, void* arg) {
    core->ReceiveReadChunkResponse(ret, r, arg);
  };
  ChunkServerClient* cs = core->cs_client();
  const int r = ReadOverBrpc(core) ? cs->AioReadChunkWithBrpc(req, std::move(done), ctx)
                                   : cs->AioReadChunkWithRDMA(req, std::move(done), ctx);
  if (r != 0) core->ReceiveReadChunkResponse(r, req, ctx);
}

// Sends every request of the group, in index order.
void SendAllShardReads(ChunkClientImpl* core, ChunkGroupIORequest* group, AioReadChunkContext* ctx) {
  // Taken before the first send: the group may be gone after the last one.
  const std::vector<SingleChunkIORequest*> reqs = group->sck_io_req_list_;
  for (SingleChunkIORequest* req : reqs) SendShardRead(core, req, ctx);
}

// What a read has delivered: the data, or for a metas-only read the bytes
// its metas stand for.
uint64_t Delivered(const AioReadChunkContext* ctx) {
  return IsMetaOnly(ctx->io_flag) ? ctx->meta.size() << kFooterOrder : ctx->data.size();
}

// Fewer bytes than asked, or the data whole but fewer metas than a read of
// whole blocks asked for: the reader refuses blocks without their metas, so
// either is a short read.
bool Short(const AioReadChunkContext* ctx) {
  if (Delivered(ctx) < ctx->length) return true;
  return !IsMetaOnly(ctx->io_flag) && ReadWantsMetas(ctx) && ctx->meta.size() < (uint64_t{ctx->length} >> kFooterOrder);
}

// The second in which the request's reply arrived.
int64_t ReplySecond(const SingleChunkIORequest* req) {
  return static_cast<int64_t>((req->send_time + req->latency) / kNsPerSec);
}

void Complete(AioReadChunkContext* ctx, int ret) {
  ctx->ret = ret;
  ctx->callback_complete(ctx);
}

}  // namespace

// The group's level, when the map gives the PG one a read can serve; map
// data comes from a peer, so anything else refuses instead of stopping
// the process.
const ProtectLevel* ReadLevel(ChunkDistributionMap* map, uint32_t pg_id, uint64_t chunk_id,
                              std::vector<ProtectLevel>** levels, uint32_t* level_cnt) {
  *levels = nullptr;
  *level_cnt = map->GetProtectInfoByPGId(pg_id, levels);
  if (*level_cnt == 0 || *levels == nullptr || (*levels)->size() < *level_cnt) {
    TLOG_WARN(chunkclient_logger, "chunk_id={} pg_id={} has no protect level in the map", chunk_id, pg_id);
    return nullptr;
  }
  const ProtectLevel* level = &(**levels)[*level_cnt - 1];
  if (level->protect_policy != codes::kPolicyEC && level->protect_policy != codes::kPolicyRep) {
    TLOG_WARN(chunkclient_logger, "chunk_id={} pg_id={} has protect policy={}, neither erasure-coded nor replicated",
              chunk_id, pg_id, level->protect_policy);
    return nullptr;
  }
  return level;
}

// --- Entry. ---

int Pool::AioReadChunk(AioReadChunkContext* ctx) {
  const uint64_t start = CoreClockNow();
  ChunkDistributionMap* map = client_->cdmap();
  const uint64_t chunk_id = ctx->chunk_id;
  const uint64_t chunk_size = map->GetChunkSizeByPoolId(static_cast<uint8_t>(GetPoolID()));
  if (uint64_t{ctx->offset} + ctx->length > chunk_size) return codes::kExceedLength;
  if (ctx->length == 0) return codes::kWrongParameters;
  // Metas come only for whole blocks: such a read would ask none and end
  // with nothing after trying every shard.
  if (IsMetaOnly(ctx->io_flag) && (ctx->offset % codes::kBlockSize != 0 || ctx->length % codes::kBlockSize != 0)) {
    TLOG_WARN(chunkclient_logger, "chunk_id={} metas-only read offset={} length={} is not of whole blocks", chunk_id,
              ctx->offset, ctx->length);
    return codes::kWrongParameters;
  }
  const uint32_t pg_id = map->GetPGIdByChunkId(chunk_id);
  if (pg_id == 0) return codes::kNoPool;
  std::vector<ProtectLevel>* levels = nullptr;
  uint32_t level_cnt = 0;
  const ProtectLevel* level = ReadLevel(map, pg_id, chunk_id, &levels, &level_cnt);
  if (level == nullptr) return codes::kNotEnoughShards;
  const uint32_t min_shard_cnt = level->min_shard_cnt;
  PGBackend* backend = GetPGBackend(pg_id, levels, level_cnt);
  if (backend == nullptr) return codes::kNotEnoughShards;
  const size_t active = backend->active_shards().size();
  if (min_shard_cnt > active) {
    TLOG_WARN(chunkclient_logger, "chunk_id={} have not enough shard, shard count={} min shard count={}", chunk_id,
              active, min_shard_cnt);
    return codes::kNotEnoughShards;
  }
  ChunkGroupIORequest* group = backend->GenerateChunkIORequest(ctx);
  if (group == nullptr) return codes::kNotEnoughShards;
  if (group->TotalCount() == 0) {
    // A group without shards: nothing could complete the read.
    TLOG_WARN(chunkclient_logger, "chunk_id={} have not enough shard, shard count=0", chunk_id);
    delete group;
    return codes::kNotEnoughShards;
  }
  TLOG_DEBUG(chunkclient_logger, "chunk_id={} total request num={}", chunk_id, group->TotalCount());
  // By the plan's kind, as its replies are handled: a replicated read has
  // one replica out at a time.
  if (group->GetSingleChunkIORequest(0)->GetReqType() == kReplicaReq) {
    SendShardRead(client_, group->GetSingleChunkIORequest(0), ctx);
  } else {
    SendAllShardReads(client_, group, ctx);
  }
  client_->AddSendReadIOReqLat(client_->NowSec(), CoreClockNow() - start);
  return 0;
}

void Pool::HandleReadChunkResponse(int32_t ret, SingleChunkIORequest* req, void* arg) {
  auto* ctx = static_cast<AioReadChunkContext*>(arg);
  if (req->GetReqType() == kReplicaReq) {
    HandleReadReplicaChunkResponse(ret, req, ctx);
  } else {
    HandleReadECChunkResponse(ret, req, ctx);
  }
}

// --- Replicated reads. ---

void Pool::RetryReadReplica(ChunkGroupIORequest* group, AioReadChunkContext* ctx) {
  const uint32_t i = group->failed_cnt_;
  TLOG_DEBUG(chunkclient_logger, "chunk_id={} retry read replica chunk, cur_index={}", group->chunk_id_, i);
  SendShardRead(client_, group->GetSingleChunkIORequest(i), ctx);
}

void Pool::HandleReadReplicaChunkResponse(int32_t ret, SingleChunkIORequest* req, AioReadChunkContext* ctx) {
  ChunkGroupIORequest* g = GroupOf(req);
  TOLM_ASSERT(g != nullptr);
  const uint64_t chunk_id = g->chunk_id_;
  if (req->latency > g->max_latency_ns_) g->max_latency_ns_ = req->latency;
  if (ret == 0) {
    PGBackend* backend = GetPGBackend(client_->cdmap()->GetPGIdByChunkId(chunk_id));
    if (backend == nullptr) {
      ret = codes::kNoPool;
    } else {
      backend->ConstructReadData(ctx, req);
      // The backend delivers nothing of a reply that breaks its contract:
      // that replica failed, it did not read short.
      const bool data_lost = !IsMetaOnly(ctx->io_flag) && !req->GetReadData().empty() && ctx->data.empty();
      const bool metas_lost = !req->GetReadMeta().empty() && ctx->meta.empty();
      if (data_lost || metas_lost) {
        ctx->data.clear();
        ctx->meta.clear();
        ret = codes::kConnectFail;
      }
    }
  }
  if (ret != 0) {
    TLOG_WARN(chunkclient_logger, "chunk_id={} read replica chunk failed, ret={} retry cnt={}", chunk_id, ret,
              g->failed_cnt_);
    g->ret_ = ret;
    ++g->failed_cnt_;
    if (g->failed_cnt_ + g->success_cnt_ < g->total_cnt_) {
      RetryReadReplica(g, ctx);
      return;
    }
    TLOG_WARN(chunkclient_logger, "chunk_id={} read replica chunk failed, ret={}", chunk_id, g->ret_);
    const int64_t second = ReplySecond(req);
    const uint64_t latency = g->max_latency_ns_;
    Complete(ctx, g->ret_);
    client_->AddMaxShardReadReplyLat(second, latency);
    delete g;
    return;
  }
  const uint64_t delivered = Delivered(ctx);
  if (Short(ctx)) {
    ++g->failed_cnt_;
    const bool finished = g->failed_cnt_ + g->success_cnt_ == g->total_cnt_;
    TLOG_WARN(chunkclient_logger,
              "chunk_id={} read data length less than expected, read data len={} expected data len={} read meta "
              "len={} is_finished={}",
              chunk_id, delivered, ctx->length, ctx->meta.size(), finished ? 1 : 0);
    if (!finished) {
      ctx->data.clear();
      ctx->meta.clear();
      RetryReadReplica(g, ctx);
      return;
    }
    // The last replica's short bytes are what the read has: the caller
    // compares their size with what it asked.
    TLOG_WARN(chunkclient_logger, "chunk_id={} read less but is finished, will callback, data length={}", chunk_id,
              delivered);
  } else {
    ++g->success_cnt_;
  }
  Complete(ctx, 0);
  delete g;
}

// --- Erasure-coded reads. ---

int Pool::RetryReadEC(AioReadChunkContext* ctx, uint16_t stage) {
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
  if (stage != kReadStageAllShards) return codes::kWrongParameters;
  std::set<int> to_read;
  const int r = ec->GetMinAvailToReadShards(want, true, false, &to_read);
  TOLM_ASSERT(r == 0);
  // Fewer than k shards can never decode: the retry would end with
  // nothing.
  if (to_read.size() < ec->GetDataShardCnt()) {
    TLOG_WARN(chunkclient_logger, "chunk_id={} have not enough shards to retry, can read shard count={}", chunk_id,
              to_read.size());
    return codes::kNotEnoughShards;
  }
  ChunkGroupIORequest* group = ec->GenerateAllShardsReadRequest(ctx, to_read);
  TLOG_DEBUG(chunkclient_logger, "chunk_id={} retry read, read stage={} total request num={}", chunk_id, group->stage_,
             group->TotalCount());
  SendAllShardReads(client_, group, ctx);
  return 0;
}

namespace {

// After the group's last reply: its latency sample, then the group goes.
void FinishECGroup(ChunkClientImpl* core, ChunkGroupIORequest* g, const SingleChunkIORequest* last) {
  core->AddMaxShardReadReplyLat(ReplySecond(last), g->max_latency_ns_);
  delete g;
}

}  // namespace

void Pool::HandleReadECChunkResponse(int32_t ret, SingleChunkIORequest* req, AioReadChunkContext* ctx) {
  ChunkGroupIORequest* g = GroupOf(req);
  TOLM_ASSERT(g != nullptr);
  const uint64_t chunk_id = g->chunk_id_;
  if (req->latency > g->max_latency_ns_) g->max_latency_ns_ = req->latency;
  if (ret == 0) {
    ++g->success_cnt_;
  } else if (ret == kReadNotExist || ret == kReadAlreadyDeleted) {
    ++g->not_exist_cnt_;
    ++g->success_cnt_;
  } else {
    TLOG_LIMIT(chunkclient_logger, warning, 60, 20,
               "read failed, chunk_id={}, shard_id={}, ret={}, shard off={}, shard len={}, curr not exist cnt={}",
               chunk_id, req->GetShardIndex(), ret, req->offset, req->data_length, g->not_exist_cnt_);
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
    PGBackend* backend = GetPGBackend(client_->cdmap()->GetPGIdByChunkId(chunk_id));
    if (backend == nullptr) return;  // the last reply reports it
    const int r = backend->ConstructReadData(ctx, req);
    if (r != 0) {
      TLOG_WARN(chunkclient_logger, "chunk_id={} try to decode early failed, ret={}", chunk_id, r);
      return;
    }
    const uint64_t delivered = Delivered(ctx);
    if (delivered == ctx->length && !Short(ctx)) {
      TLOG_DEBUG(chunkclient_logger, "chunk_id={} try to decode early success", chunk_id);
      g->is_callback_ = true;
      Complete(ctx, 0);
      return;
    }
    TLOG_WARN(chunkclient_logger,
              "chunk_id={} try to decode early, but data is less, read data len={} expected data len={} read meta "
              "len={} aioctx->offset={}",
              chunk_id, delivered, ctx->length, ctx->meta.size(), ctx->offset);
    ctx->data.clear();
    ctx->meta.clear();
    return;
  }

  // The group's last reply: the context is completed unless it was early
  // or a stage-3 group takes the read over; then the group goes.
  TLOG_DEBUG(chunkclient_logger,
             "chunk_id={} group_req={} is finished total cnt={} fail cnt={} success cnt={} not exist cnt={}", chunk_id,
             static_cast<const void*>(g), g->total_cnt_, g->failed_cnt_, g->success_cnt_, g->not_exist_cnt_);
  const uint16_t stage = g->stage_;
  const auto complete = [&](int result) {
    g->is_callback_ = true;
    Complete(ctx, result);
  };
  // Reads every shard; the stage-3 group is out whole before this one goes.
  const auto retry = [&](const char* code_name) {
    const int rr = RetryReadEC(ctx, kReadStageAllShards);
    if (rr != 0) {
      TLOG_INFO(chunkclient_logger, "retry read EC failed, chunk_id={} {}={}", chunk_id, code_name, rr);
      complete(rr);
    }
  };
  const bool can_retry = stage == kReadStagePartial || stage == kReadStageFullStripe;
  if (g->not_exist_cnt_ == g->total_cnt_ && g->total_cnt_ >= g->data_shard_cnt_) {
    TLOG_WARN(chunkclient_logger, "chunk_id={} is not exist", chunk_id);
    g->ret_ = ret;
    complete(ret);
  } else if (g->IsSuccess()) {
    if (!g->IsCallback()) {
      PGBackend* backend = GetPGBackend(client_->cdmap()->GetPGIdByChunkId(chunk_id));
      const int r = backend == nullptr ? codes::kNoPool : backend->ConstructReadData(ctx, req);
      const uint64_t delivered = Delivered(ctx);
      if (r != 0) {
        TLOG_WARN(chunkclient_logger,
                  "construct data error, not retry, chunk_id={} res={} aioctx->offset={} aioctx->length={} curr read "
                  "stage={}",
                  chunk_id, r, ctx->offset, ctx->length, stage);
        complete(r);
      } else if (!Short(ctx)) {
        complete(0);
      } else {
        TLOG_WARN(chunkclient_logger,
                  "read chunk data length is less than expected, chunk_id={} real read data len={} expected data "
                  "len={} real read meta len={} aioctx->offset={} curr read stage={}",
                  chunk_id, delivered, ctx->length, ctx->meta.size(), ctx->offset, stage);
        if (can_retry) {
          TLOG_WARN(chunkclient_logger, "retry read EC, chunk_id={}", chunk_id);
          ctx->data.clear();
          ctx->meta.clear();
          retry("res");
        } else {
          // The final stage's short bytes are what the read has: the caller
          // compares their size with what it asked.
          TLOG_WARN(chunkclient_logger, "read EC failed, chunk_id={} res={} aioctx->offset={} aioctx->length={}",
                    chunk_id, 0, ctx->offset, ctx->length);
          complete(0);
        }
      }
    }
  } else {
    TOLM_ASSERT(g->IsCallback() == false);
    if (can_retry) {
      TLOG_WARN(chunkclient_logger, "read EC chunk not success yet, need retry, chunk_id={} next read stage={}",
                chunk_id, kReadStageAllShards);
      retry("ret");
    } else {
      TLOG_WARN(chunkclient_logger,
                "read EC chunk failed, chunk_id={} read stage={} ret={} aioctx->offset={} aioctx->length={}", chunk_id,
                stage, g->ret_, ctx->offset, ctx->length);
      // A group that failed without a failing shard had too few shards to
      // succeed: that, not 0 with nothing.
      complete(g->ret_ != 0 ? g->ret_ : codes::kNotEnoughShards);
    }
  }
  FinishECGroup(client_, g, req);
}

// --- Synchronous read and the stripe width. ---

int Pool::ReadChunk(uint64_t chunk_id, uint32_t offset, uint32_t length, bool meta_only, common::IOSlice* data,
                    common::IOSlice* meta) {
  auto* ctx = new AioReadChunkContext;
  ctx->ret = 0;
  ctx->chunk_id = chunk_id;
  ctx->offset = offset;
  ctx->length = length;
  ctx->io_flag = meta_only ? kIoFlagMetaOnly : 0;
  ctx->priority = 0;
  ctx->priv = ctx;
  ctx->callback_complete = [](AioReadChunkContext* c) { c->priv = nullptr; };
  const int ret = AioReadChunk(ctx);
  if (ret != 0) {
    delete ctx;
    return ret;
  }
  client_->PollUntil([ctx] { return ctx->priv == nullptr; });
  const int result = ctx->ret;
  if (result == 0) {
    if (data != nullptr) *data = ctx->data;
    if (meta != nullptr) *meta = ctx->meta;
  }
  delete ctx;
  return result;
}

uint32_t Pool::GetStripeWidth(uint32_t pg_id) {
  if (PGBackend* b = GetPGBackend(pg_id)) return b->GetStripeWidth();
  // Computed from the level: asking the width builds no backend.
  std::vector<ProtectLevel>* levels = nullptr;
  const uint32_t n = client_->cdmap()->GetProtectInfoByPGId(pg_id, &levels);
  if (n == 0 || levels == nullptr || levels->size() < n) return 0;
  const ProtectLevel& level = (*levels)[n - 1];
  if (level.protect_policy == codes::kPolicyEC) return uint32_t{level.data_shard_cnt} * level.stripe_unit_size;
  if (level.protect_policy == codes::kPolicyRep) return level.stripe_unit_size;
  return 0;
}

}  // namespace zelbo::tolm::store::cc
