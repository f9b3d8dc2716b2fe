// The pool's control operations: delete (every shard at once), seal (one
// shard at a time, with timed retries), query (the first good answer) and
// the chunk attributes, which change nothing.
//
// A send that fails at once is handed to the core's receiver as that
// shard's answer. A core that finds its queue full drains it on the spot,
// so the answer may be handled, the operation completed and its group and
// context freed before the receiver returns: every send takes what it
// logs or loops over before the first send, and reads nothing after a
// failure it handed back.
#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/executor/local_timer.h"
#include "common/thread_pool/pool.h"
#include "store/chunk_distribution/chunk_distribution_map.h"
#include "store/client/chunkclient/chunk/chunk.h"
#include "store/client/chunkclient/chunkclientimpl.h"
#include "store/client/chunkclient/io/constants.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "store/client/chunkclient/managerequest.h"
#include "store/client/chunkclient/pool.h"
#include "store/client/common/chunkserverclient/chunk_server_client.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::store::cc {

namespace {

// The next shard of a zero-length seal is asked this much later.
constexpr uint64_t kSealNextShardDelayMs = 1000;
// The transaction time-out before the options are applied.
constexpr uint64_t kDefaultSealTxnTimeoutMs = 5000;

// The completion of a synchronous control form: clears the context's `priv`.
template <typename Ctx>
void DoneWaiting(Ctx* ctx) {
  ctx->priv = nullptr;
}

// A synchronous form: submits `ctx` with `submit`, returns a refusal at
// once, else polls the core until the completion ran and returns its code.
template <typename Ctx, typename Submit>
int SubmitAndWait(ChunkClientImpl* core, Ctx* ctx, Submit submit) {
  ctx->priv = ctx;
  ctx->callback_complete = DoneWaiting<Ctx>;
  const int ret = submit(ctx);
  if (ret != 0) return ret;
  core->PollUntil([ctx] { return ctx->priv == nullptr; });
  return ctx->ret;
}

// The shards of a chunk, copied out of the map's buffer (the next lookup
// refills it).
std::vector<ShardInfoS> CopyShards(const std::vector<ShardInfoS>* list, uint32_t n) {
  if (list == nullptr) return {};
  const size_t count = std::min<size_t>(n, list->size());
  return std::vector<ShardInfoS>(list->begin(), list->begin() + static_cast<std::ptrdiff_t>(count));
}

// The policy of the chunk's last protect level when it is one a chunk can
// have; map data comes from a peer, so anything else refuses the operation
// instead of stopping the process.
bool LastLevelPolicy(ChunkDistributionMap* map, uint64_t chunk_id, uint8_t* policy) {
  std::vector<ProtectLevel>* levels = nullptr;
  const uint32_t n = map->GetProtectInfoByChunkId(chunk_id, &levels);
  if (n == 0 || levels == nullptr || levels->size() < n) {
    TLOG_WARN(chunkclient_logger, " chunk_id={} has no protect level in the map", chunk_id);
    return false;
  }
  *policy = (*levels)[n - 1].protect_policy;
  if (*policy != consts::kPolicyEC && *policy != consts::kPolicyRep) {
    TLOG_WARN(chunkclient_logger, " chunk_id={} has protect policy={}, neither erasure-coded nor replicated", chunk_id,
              *policy);
    return false;
  }
  return true;
}

bool AppendInFlight(Pool* pool, uint64_t chunk_id) {
  Chunk* chunk = pool->GetChunk(chunk_id);
  return chunk != nullptr && chunk->appending();
}

// Sends one shard's seal; a failed send is handed back as its answer.
void SendSealShard(ChunkClientImpl* core, SingleChunkSealRequest* req, AioSealChunkContext* ctx) {
  const uint64_t chunk_id = req->chunk_id;
  const uint32_t index = req->index;
  SealChunkCallback done = [core](int ret, SingleChunkSealRequest* r, void* arg) {
    core->ReceiveSealChunkResponse(ret, r, arg);
  };
  const int r = core->cs_client()->AioSealChunk(req, std::move(done), ctx);
  if (r != 0) {
    TLOG_WARN(chunkclient_logger, " AioSealChunk error, ret ={} chunk_id={} index={}", r, chunk_id, index);
    core->ReceiveSealChunkResponse(r, req, ctx);
    return;
  }
  TLOG_DEBUG(chunkclient_logger, " chunk_id={} Send Seal Zero Request again, next_index={}", chunk_id, index);
}

void SendQueryShard(ChunkClientImpl* core, SingleChunkQueryRequest* req, AioQueryChunkContext* ctx, bool first) {
  const uint64_t chunk_id = req->chunk_id;
  const uint32_t index = req->index;
  QueryChunkCallback done = [core](int ret, SingleChunkQueryRequest* r, void* arg) {
    core->ReceiveQueryChunkResponse(ret, r, arg);
  };
  const int r = core->cs_client()->AioQueryChunk(req, std::move(done), ctx);
  if (r != 0) {
    if (first) {
      TLOG_WARN(chunkclient_logger, "send query request failed, chunk_id = {}, ret = {}", chunk_id, r);
    } else {
      TLOG_WARN(chunkclient_logger, " retry send query request failed, chunk_id = {}, ret = {}", chunk_id, r);
    }
    core->ReceiveQueryChunkResponse(r, req, ctx);
    return;
  }
  if (!first) {
    TLOG_DEBUG(chunkclient_logger, "chunk_id={}, send query request again, next_index={}", chunk_id, index);
  }
}

}  // namespace

// A seal waiting for its timer to ask the shard at `next_index_`. It owns
// nothing: the group stays the seal's.
class RetrySealContext final : public common::LocalTimerContext {
 public:
  RetrySealContext(Pool* pool, AioSealChunkContext* ctx, ChunkGroupSealRequest* group, uint32_t next_index)
      : ctx_(ctx), group_req_(group), client_(pool->client()), next_index_(next_index), pool_(pool) {}

  void Run(uint64_t /*id*/) override {
    pool_->seal_retries_.erase(this);
    SendSealShard(client_, group_req_->GetSingleChunkSealRequest(next_index_), ctx_);
    delete this;
  }
  // Nothing cancels a seal's retry but the close (FailSealRetries).
  void Cancel(uint64_t /*id*/) override { delete this; }

  AioSealChunkContext* ctx_;
  ChunkGroupSealRequest* group_req_;
  ChunkClientImpl* client_;
  uint64_t timer_id_ = 0;
  uint32_t next_index_;
  Pool* pool_;
};

void Pool::FailSealRetries(int code) {
  // A pending retry outliving its pool would fire into freed memory, and
  // its seal would never complete. A completion may start another seal
  // (refused while the core closes): each pass takes what is pending.
  while (!seal_retries_.empty()) {
    std::set<RetrySealContext*> pending;
    pending.swap(seal_retries_);
    for (RetrySealContext* retry : pending) {
      ChunkGroupSealRequest* group = retry->group_req_;
      AioSealChunkContext* ctx = retry->ctx_;
      TLOG_WARN(chunkclient_logger, " chunk_id={} seal waiting to retry ends with ret={}: the chunk client is closing",
                group->chunk_id_, code);
      // Cancel deletes the retry.
      common::LocalTimer::GetInstance()->CancelTimer(retry->timer_id_);
      ctx->ret = code;
      CompleteSeal(group, ctx);
    }
  }
}

// --- Delete. ---

int Pool::AioDeleteChunk(AioDeleteChunkContext* ctx) {
  const uint64_t chunk_id = ctx->chunk_id;
  if (AppendInFlight(this, chunk_id)) {
    TLOG_WARN(chunkclient_logger, "chunk is appending, chunk id={}", chunk_id);
    return -error::kErrorChunkClientInflightIo;
  }
  ChunkDistributionMap* map = client_->cdmap();
  std::vector<ShardInfoS>* list = nullptr;
  int32_t err = 0;
  const uint32_t n = map->GetAddrsByChunkId(chunk_id, &list, &err);
  if (err != 0) {
    TLOG_WARN(chunkclient_logger, "chunk is not find pg, chunk id ={}", chunk_id);
    return -err;
  }
  const std::vector<ShardInfoS> shards = CopyShards(list, n);
  if (shards.empty()) {
    TLOG_WARN(chunkclient_logger, "not enough shard, chunk_id={}", chunk_id);
    return -error::kErrorChunkClientNotEnoughShards;
  }
  ChunkServerClient* cs = client_->cs_client();
  auto* group = new ChunkGroupDeleteRequest;
  group->chunk_id_ = chunk_id;
  for (uint32_t i = 0; i < shards.size(); ++i) {
    auto* req = new SingleChunkDeleteRequest;
    req->chunk_id = chunk_id;
    cs->GetControlLocalDiskAddr(shards[i], &req->disk);
    req->disk.shard_gen = shards[i].shard_gen;
    req->index = i;
    group->AddSingleChunkDeleteRequest(req);
  }
  // The group may be gone once the last failure was handed back.
  const std::vector<SingleChunkDeleteRequest*> reqs = group->sck_delete_req_list_;
  ChunkClientImpl* core = client_;
  for (SingleChunkDeleteRequest* req : reqs) {
    DeleteChunkCallback done = [core](int ret, SingleChunkDeleteRequest* r, void* arg) {
      core->ReceiveDeleteChunkResponse(ret, r, arg);
    };
    const int r = cs->AioDeleteChunk(req, std::move(done), ctx);
    if (r != 0) {
      TLOG_WARN(chunkclient_logger, " AioDeleteChunk error, ret ={} chunk_id={} index={}", r, chunk_id, req->index);
      core->ReceiveDeleteChunkResponse(r, req, ctx);
    }
  }
  return 0;
}

void Pool::HandleDeleteChunkResponse(int32_t ret, SingleChunkDeleteRequest* req, void* arg) {
  auto* group = static_cast<ChunkGroupDeleteRequest*>(req->group_req);
  auto* ctx = static_cast<AioDeleteChunkContext*>(arg);
  if (ret != 0 && ret != -error::kErrorChunkAlreadyDeleted) {
    ++group->failed_cnt_;
    TLOG_WARN(chunkclient_logger, "delete chunk shard failed, ret={}, chunk_id={}, request idx={}", ret,
              group->chunk_id_, req->index);
    group->ret_ = ret;
  } else {
    TLOG_DEBUG(chunkclient_logger, "delete chunk shard sucessful, ret={}, chunk_id={}, request idx={}", ret,
               group->chunk_id_, req->index);
    ++group->success_cnt_;
  }
  if (group->success_cnt_ + group->failed_cnt_ < group->total_cnt_) return;
  ctx->ret = group->success_cnt_ == group->total_cnt_ ? 0 : group->ret_;
  const uint64_t chunk_id = group->chunk_id_;
  DeleteGroupAndRequests(group);
  // Dropped before the caller learns the result: an append its callback
  // starts finds no chunk instead of one released under it.
  ClearChunk(chunk_id);
  ctx->callback_complete(ctx);
}

int Pool::DeleteChunk(uint64_t chunk_id) {
  auto ctx = std::make_unique<AioDeleteChunkContext>();
  ctx->chunk_id = chunk_id;
  return SubmitAndWait(client_, ctx.get(), [this](AioDeleteChunkContext* c) { return AioDeleteChunk(c); });
}

// --- Attributes: no chunk request carries them, so none is kept. ---

namespace {

// Reporting success for attributes nobody stores would lose them unseen.
int RefuseAttributes(uint64_t chunk_id, const std::map<std::string, std::string>& attrs) {
  if (attrs.empty()) return 0;
  TLOG_LIMIT(chunkclient_logger, warning, 1, 1, "chunk_id={} {} chunk attributes refused: chunks keep none", chunk_id,
             attrs.size());
  return -error::kErrorChunkClientWrongParameters;
}

}  // namespace

int Pool::SetChunkAttr(uint64_t chunk_id, std::map<std::string, std::string> attrs) {
  return RefuseAttributes(chunk_id, attrs);
}

int Pool::AioSetChunkAttr(AioSetChunkAttrContext* ctx) {
  if (const int r = RefuseAttributes(ctx->chunk_id, ctx->attrs); r != 0) return r;
  // Completed once, by a job of the core's queue: never before this returns.
  client_->SubmitAsyncManageJob(new Task([ctx] {
    ctx->ret = 0;
    ctx->callback_complete(ctx);
  }));
  return 0;
}

// --- Seal. ---

uint64_t Pool::SealTxnTimeoutMs() const {
  return client_->options() != nullptr ? client_->options()->seal_txn_timeout_ms : kDefaultSealTxnTimeoutMs;
}

int Pool::AioSealChunk(AioSealChunkContext* ctx) {
  const uint64_t chunk_id = ctx->chunk_id;
  if (AppendInFlight(this, chunk_id)) {
    TLOG_WARN(chunkclient_logger, " chunk is appending, chunk id ={}", chunk_id);
    return -error::kErrorChunkClientInflightIo;
  }
  ChunkDistributionMap* map = client_->cdmap();
  ctx->ret = 0;
  std::vector<ShardInfoS>* list = nullptr;
  const uint32_t n = map->GetAddrsByChunkId(chunk_id, &list);
  const std::vector<ShardInfoS> shards = CopyShards(list, n);
  if (shards.empty()) {
    TLOG_WARN(chunkclient_logger, "chunk have not enough shard, chunk_id={} size={}", chunk_id, 0);
    return -error::kErrorChunkClientNotEnoughShards;
  }
  uint8_t policy = 0;
  if (!LastLevelPolicy(map, chunk_id, &policy)) return -error::kErrorChunkClientNotEnoughShards;
  ChunkServerClient* cs = client_->cs_client();
  auto* group = new ChunkGroupSealRequest;
  group->chunk_id_ = chunk_id;
  group->seal_zero_ = true;
  for (uint32_t i = 0; i < shards.size(); ++i) {
    auto* req = new SingleChunkSealRequest;
    req->chunk_id = chunk_id;
    req->length = ctx->length;
    cs->GetControlLocalDiskAddr(shards[i], &req->disk);
    req->disk.shard_gen = shards[i].shard_gen;
    req->shard_idx = policy == consts::kPolicyEC ? shards[i].shard_idx : consts::kNoShardIdx;
    req->index = i;
    group->AddSingleChunkSealRequest(req);
  }
  // The seal may be complete and freed once a failed send was handed back.
  const size_t replicas = shards.size();
  const uint32_t length = ctx->length;
  SendSealShard(client_, group->GetSingleChunkSealRequest(0), ctx);
  TLOG_DEBUG(chunkclient_logger, " Submit AioSealChunk Request, replica_size={} chunk_id={} begin_idx={} seal len={}",
             replicas, chunk_id, 0, length);
  return 0;
}

void Pool::HandleSealChunkResponse(int32_t ret, SingleChunkSealRequest* req, void* arg) {
  auto* group = static_cast<ChunkGroupSealRequest*>(req->group_req);
  auto* ctx = static_cast<AioSealChunkContext*>(arg);
  TOLM_ASSERT(group->SealZero() == true);
  if (ret == 0) {
    ++group->success_cnt_;
    TLOG_DEBUG(chunkclient_logger, "seal chunk success, chunk_id={} seal length={} sealed length={}", group->chunk_id_,
               ctx->length, req->length);
    ctx->ret = 0;
    ctx->length = static_cast<uint32_t>(req->length);
    CompleteSeal(group, ctx);
    return;
  }
  ++group->failed_cnt_;
  group->ret_ = ret;
  const uint32_t failed = group->failed_cnt_;
  const uint32_t total = group->total_cnt_;
  if (ret == -error::kErrorChunkSealRepeated) {
    TLOG_WARN(chunkclient_logger, "chunk already sealed, chunk_id={} sealed length={}", group->chunk_id_, req->length);
    ctx->length = static_cast<uint32_t>(req->length);
    ctx->ret = group->ret_;
    CompleteSeal(group, ctx);
    return;
  }
  if (failed >= total) {
    TLOG_LIMIT(chunkclient_logger, warning, 1, 10, "seal chunk failed, chunk_id={} ret={} seal length={}",
               group->chunk_id_, group->ret_, ctx->length);
    ctx->ret = group->ret_;
    CompleteSeal(group, ctx);
    return;
  }
  if (ret == -error::kErrorChunkRecoveryTransactionFailed) {
    // The same shard once more, as the last chance.
    const uint64_t wait_ms = SealTxnTimeoutMs();
    StartSealRetry(ctx, group, failed - 1, wait_ms);
    TLOG_INFO(chunkclient_logger,
              " get recovery txn failed, will retry seal at current shard, retry internal_ms={}, chunk_id={}, failed "
              "cnt={}",
              wait_ms, group->chunk_id_, failed);
    group->failed_cnt_ = total - 1;
    return;
  }
  if (ctx->length != 0) {
    SendSealShard(client_, group->GetSingleChunkSealRequest(failed), ctx);
    return;
  }
  StartSealRetry(ctx, group, failed, kSealNextShardDelayMs);
  TLOG_LIMIT(chunkclient_logger, info, 1, 10, " will retry seal at next shard after 1000ms chunk_id={}",
             group->chunk_id_);
}

void Pool::StartSealRetry(AioSealChunkContext* ctx, ChunkGroupSealRequest* group, uint32_t index, uint64_t delay_ms) {
  auto* retry = new RetrySealContext(this, ctx, group, index);
  seal_retries_.insert(retry);
  retry->timer_id_ = common::LocalTimer::GetInstance()->StartTimer(delay_ms, retry);
}

void Pool::CompleteSeal(ChunkGroupSealRequest* group, AioSealChunkContext* ctx) {
  const uint64_t chunk_id = group->chunk_id_;
  delete group;
  // Dropped before the caller learns the result: an append its callback
  // starts finds no chunk instead of one released under it.
  ClearChunk(chunk_id);
  ctx->callback_complete(ctx);
}

int Pool::SealChunk(uint64_t chunk_id, uint32_t length) {
  auto ctx = std::make_unique<AioSealChunkContext>();
  ctx->chunk_id = chunk_id;
  ctx->length = length;
  return SubmitAndWait(client_, ctx.get(), [this](AioSealChunkContext* c) { return AioSealChunk(c); });
}

// --- Query. ---

int Pool::AioQueryChunk(AioQueryChunkContext* ctx) {
  const uint64_t chunk_id = ctx->chunk_id;
  ChunkDistributionMap* map = client_->cdmap();
  std::vector<ShardInfoS>* list = nullptr;
  int32_t err = 0;
  const uint32_t n = map->GetAddrsByChunkId(chunk_id, &list, &err);
  if (err != 0) {
    TLOG_WARN(chunkclient_logger, " chunk is not find pg, chunk id ={}", chunk_id);
    return -err;
  }
  const std::vector<ShardInfoS> shards = CopyShards(list, n);
  uint8_t policy = 0;
  if (!LastLevelPolicy(map, chunk_id, &policy)) return -error::kErrorChunkClientNotEnoughShards;
  if (shards.empty()) {
    TLOG_WARN(chunkclient_logger, " AioQueryChunk error, ret = {}", -error::kErrorChunkClientNotEnoughShards);
    return -error::kErrorChunkClientNotEnoughShards;
  }
  ChunkServerClient* cs = client_->cs_client();
  auto* group = new ChunkGroupQueryRequest;
  group->chunk_id_ = chunk_id;
  for (const ShardInfoS& shard : shards) {
    auto* req = new SingleChunkQueryRequest;
    req->chunk_id = chunk_id;
    cs->GetControlLocalDiskAddr(shard, &req->disk);
    req->disk.shard_gen = shard.shard_gen;
    group->AddSingleChunkQueryRequest(req);
  }
  SendQueryShard(client_, group->GetSingleChunkQueryRequest(0), ctx, /*first=*/true);
  return 0;
}

void Pool::HandleQueryChunkResponse(int32_t ret, SingleChunkQueryRequest* req, void* arg) {
  auto* group = static_cast<ChunkGroupQueryRequest*>(req->group_req);
  auto* ctx = static_cast<AioQueryChunkContext*>(arg);
  if (ret == 0) {
    TLOG_DEBUG(chunkclient_logger, " GetChunkGroupQueryRequest sucessful, ret = {} index={}", ret, req->index);
    ++group->success_cnt_;
    ctx->ret = 0;
    ctx->info = req->info;
    DeleteGroupAndRequests(group);
    ctx->callback_complete(ctx);
    return;
  }
  // A chunk never made, or one GC purged from every shard (the lists of
  // chunk usage still name those): the answer, and no failure.
  if (ret == -error::kErrorChunkNotExist || ret == -error::kErrorChunkAlreadyDeleted) {
    ctx->ret = ret;
    DeleteGroupAndRequests(group);
    ctx->callback_complete(ctx);
    return;
  }
  TLOG_LIMIT(chunkclient_logger, warning, 1, 10, "GetChunkGroupQueryRequest failed, ret={} chunk_id={} index={}", ret,
             group->chunk_id_, req->index);
  const uint32_t failed = ++group->failed_cnt_;
  group->ret_ = ret;
  if (group->success_cnt_ + failed >= group->total_cnt_) {
    ctx->ret = ret;
    DeleteGroupAndRequests(group);
    ctx->callback_complete(ctx);
    return;
  }
  SendQueryShard(client_, group->GetSingleChunkQueryRequest(failed), ctx, /*first=*/false);
}

int Pool::QueryChunk(uint64_t chunk_id, ChunkInfo* info) {
  auto ctx = std::make_unique<AioQueryChunkContext>();
  ctx->chunk_id = chunk_id;
  bool refused = false;
  const int ret = SubmitAndWait(client_, ctx.get(), [this, &refused](AioQueryChunkContext* c) {
    const int r = AioQueryChunk(c);
    refused = r != 0;
    return r;
  });
  // Also a failed query's (all zero); not a refused one's.
  if (!refused && info != nullptr) *info = ctx->info;
  return ret;
}

}  // namespace zelbo::tolm::store::cc
