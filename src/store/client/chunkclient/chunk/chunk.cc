/*
 * Settles a chunk's appends from the replies of its shards. CheckAppend and FindLevels can refuse
 * an append before any chunk state changes; after that, the reply handlers count answers in a
 * shared request or group, and the deciding reply updates the written length, clears appending_
 * and calls the caller's callback. An erasure-coded append can go out in two batches, with the
 * last reply of the first batch sending the rest through SendECRequests and PostLocalFailures.
 * BeginAppend has to run before the completion, which merges the partial-stripe caches by the
 * width it stored. The state is plain fields without locks and relies on the single thread of the
 * pool's core.
 */
#include "store/client/chunkclient/chunk/chunk.h"

#include <utility>

#include "common/error.h"
#include "store/chunk_distribution/chunk_distribution_map.h"
#include "store/client/chunkclient/io/chunk_core.h"
#include "store/client/chunkclient/io/chunkiorequest.h"
#include "store/client/chunkclient/io/constants.h"
#include "store/client/common/chunk_client_options.h"
#include "store/client/common/chunkserverclient/chunk_server_client.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::store::cc {

namespace {

// Turns a data length into its meta length: 4096 >> 6 = 64 bytes for one block.
constexpr uint32_t kMetaShift = 6;

// Only a full disk reaches the caller as it is; every other failure asks
// for a seal.
int AppendResult(int32_t last_error) {
  // Only the last failure counts, so the order of replies matters: -12107 followed by -5 gives
  // -12306, while -5 followed by -12107 gives -12107.
  return last_error == -error::kErrorChunkDiskFull ? -error::kErrorChunkDiskFull : -error::kErrorChunkClientNeedSeal;
}

// Every shard that answered refused for space and none took the bytes: the
// chunk is as it was and takes the next append at the same offset, instead
// of asking its writer for a new chunk on every retry of a full store.
bool NothingStored(uint32_t succeeded, uint32_t failed, uint32_t full) { return succeeded == 0 && full == failed; }

}  // namespace

// Leaves kind_ alone, so a reused object keeps the kind it was built with. The timer id is only
// forgotten, not cancelled: no timer may still be running for the object at this point.
void Chunk::Init(ChunkPool* pool, uint64_t chunk_id, uint64_t max_chunk_length) {
  pool_ = pool;
  chunk_id_ = chunk_id;
  writed_length_ = 0;
  max_chunk_length_ = max_chunk_length;
  timer_id_ = 0;
  appending_ = false;
  last_append_failed_ = false;
  append_stripe_width_ = 0;
}

ChunkCore* Chunk::Client() const { return ChunkPool::CoreOf(pool_); }

void Chunk::Run(uint64_t /*timer_id*/) {
  // The timer that fired is spent, so its id is dropped first; the re-arm below stores a new one.
  timer_id_ = 0;
  if (appending_) {
    // The replies of the append in flight must find the chunk: wait a full
    // idle time more.
    ChunkCore* core = Client();
    // Without a core or its options the default idle time applies, so the chunk still gets a timer
    // and is not kept forever.
    const uint64_t idle_ms = core != nullptr && core->options() != nullptr ? core->options()->chunk_not_append_timeout
                                                                           : consts::kDefaultIdleMs;
    timer_id_ = common::LocalTimer::GetInstance()->StartTimer(idle_ms, this);
    TLOG_INFO(chunkclient_logger, " chunk={} idle but appending, recycle later", chunk_id_);
    return;
  }
  TLOG_INFO(chunkclient_logger, " chunk={} not append for 24 hours, will recycle it", chunk_id_);
  // Destroys this object.
  pool_->ClearChunk(chunk_id_);
}

int Chunk::SetChunkAttr(std::map<std::string, std::string> /*attrs*/) { return 0; }

int Chunk::AioSetChunkAttr(AioSetChunkAttrContext* /*ctx*/) { return 0; }

// The width is stored here because the cluster map may change while the append is in flight, and a
// lookup at completion could then give another width or none.
void Chunk::BeginAppend(uint32_t stripe_width) {
  append_stripe_width_ = stripe_width;
  appending_ = true;
}

// Changes nothing, and the order of the checks decides the code: a wrong offset during an append
// in flight is reported as wrong parameters, not as appending.
int Chunk::CheckAppend(const AioAppendChunkContext* ctx) const {
  const uint64_t data_len = ctx->data.size();
  // An append goes only to the end of the chunk. kAppendAnyOffset skips the comparison for callers
  // that do not track the length.
  if (ctx->offset != kAppendAnyOffset && ctx->offset != writed_length_) {
    TLOG_WARN(chunkclient_logger, " chunk={} request offset mismatch, can not append writed_length_={} req offset={}",
              chunk_id_, writed_length_, ctx->offset);
    return -error::kErrorChunkClientWrongParameters;
  }
  const uint64_t meta_len = ctx->meta.size();
  // Metas are optional, but when given they must cover whole blocks: 8192 data bytes need 128. The
  // remainder test is needed as well, since 4097 >> 6 is also 64 and would pass the length test
  // alone.
  if (meta_len != 0 && (data_len % consts::kBlockSize != 0 || meta_len != data_len >> kMetaShift)) {
    TLOG_WARN(chunkclient_logger, " chunk={} meta length={} does not match data length={}, can not append", chunk_id_,
              meta_len, data_len);
    return -error::kErrorChunkClientWrongParameters;
  }
  // Filling the chunk exactly is allowed: with 4096 written and a maximum of 8192, 4096 more bytes
  // pass and 4097 do not.
  if (writed_length_ + data_len > max_chunk_length_) {
    TLOG_WARN(chunkclient_logger,
              " chunk={} excceed max chunk length, can not append writed_length_={} will_append_length={} "
              "max_chunk_length={}",
              chunk_id_, writed_length_, data_len, max_chunk_length_);
    return -error::kErrorChunkClientExceedLength;
  }
  if (appending_) {
    TLOG_WARN(chunkclient_logger, " chunk={} is appending, can not append now", chunk_id_);
    return -error::kErrorChunkClientAppending;
  }
  // After an append that failed partway the shards may disagree about the bytes past
  // writed_length_, so nothing more may be put behind them.
  if (last_append_failed_) {
    TLOG_WARN(chunkclient_logger, " chunk={} last append error, can't append now", chunk_id_);
    return -error::kErrorChunkClientLastAppendChunk;
  }
  return 0;
}

// The outputs are filled in step by step, even on the way to a refusal, so callers may use them
// only after a 0.
int Chunk::FindLevels(CDMAPInterface* map, uint32_t* pg_id, std::vector<ProtectLevel>** levels,
                      uint32_t* level_cnt) const {
  *pg_id = map->GetPGIdByChunkId(chunk_id_);
  if (*pg_id == 0) {
    TLOG_WARN(chunkclient_logger, "can not find pg, chunk_id={}", chunk_id_);
    return -error::kErrorCmPoolAlreadyDeleted;
  }
  // The map's data decide these: refuse rather than stop the process.
  *levels = nullptr;
  *level_cnt = map->GetProtectInfoByPGId(*pg_id, levels);
  // The count and the vector are separate answers. A count of 3 with a vector of 2 is refused,
  // because reading the last level by the count would run past the end.
  if (*level_cnt == 0 || *levels == nullptr || (*levels)->size() < *level_cnt) {
    TLOG_WARN(chunkclient_logger, "no protect level of pg={}, chunk_id={}", *pg_id, chunk_id_);
    return -error::kErrorCmPoolAlreadyDeleted;
  }
  return 0;
}

// Nanoseconds become whole seconds, so an answer at 5300000000 is booked in second 5. Without a
// core the sample is dropped.
void Chunk::RecordMaxShardLatency(uint64_t answered_ns, uint64_t latency) {
  ChunkCore* core = Client();
  if (core == nullptr) return;
  core->AddMaxShardAppendReplyLat(static_cast<int64_t>(answered_ns / 1000000000), latency);
}

// Waits for every expected reply even after a failure, because the replicas share `req` and an
// early delete would leave later replies a dangling pointer. With 3 replicas, two successes and
// one failure end in the failure branch.
void Chunk::HandleReplicaAppendReply(int32_t ret, ReplicaChunkIORequest* req) {
  if (ret != 0) {
    ++req->failed_replies;
    if (ret == -error::kErrorChunkDiskFull) ++req->full_replies;
    req->last_error = ret;
  } else {
    ++req->success_replies;
  }
  auto* ctx = static_cast<AioAppendChunkContext*>(req->ctx);
  if (req->success_replies == req->expected_replies) {
    ctx->ret = 0;
    // The length moves only once all replicas hold the bytes, so it never covers data that one of
    // them lacks.
    writed_length_ += ctx->data.size();
    ctx->chunk_length = static_cast<uint32_t>(writed_length_);
    // Cleared before the callback, so that an append started from inside it is not refused as
    // already in flight.
    appending_ = false;
    ctx->callback_complete(ctx);
    req->completed = true;
  } else if (req->success_replies + req->failed_replies == req->expected_replies) {
    TOLM_ASSERT(!req->completed);
    TLOG_LIMIT(chunkclient_logger, warning, 60, 1, " chunk_id={} success_count={} fail_count={}", chunk_id_,
               req->success_replies, req->failed_replies);
    ctx->ret = AppendResult(req->last_error);
    appending_ = false;
    // Three -12107 replies leave the chunk writable; one success and two -12107 close it, since
    // one replica now holds bytes the others do not.
    last_append_failed_ = !NothingStored(req->success_replies, req->failed_replies, req->full_replies);
    ctx->callback_complete(ctx);
    req->completed = true;
  } else {
    return;
  }
  RecordMaxShardLatency(req->send_time + req->latency, req->latency);
  delete req;
}

std::vector<SingleChunkIORequest*> Chunk::SendECRequests(ChunkGroupIORequest* group, uint32_t from, uint32_t to,
                                                         void* ctx) {
  std::vector<SingleChunkIORequest*> failed;
  ChunkCore* core = Client();
  ChunkServerClient* cs = core->cs_client();
  const bool brpc = core->use_brpc() || (core->options() != nullptr && core->options()->use_brpc);
  for (uint32_t i = from; i < to; ++i) {
    SingleChunkIORequest* req = group->GetSingleChunkIORequest(i);
    int r = 0;
    if (brpc) {
      // The callback captures the core and not this chunk, so it holds no pointer to a chunk that
      // may be recycled before the reply comes.
      r = cs->SendECAppendChunkRequestWithBrpc(
          req,
          [core](int32_t ret, common::rpc::Controller* cntl, SingleChunkIORequest* shard, ::store::ChunkIOResponse* rsp,
                 void* user) { core->ReceiveAppendECChunkResponse(ret, cntl, shard, rsp, user); },
          ctx);
    } else {
      r = cs->SendECAppendChunkRequest(req, ctx);
    }
    TLOG_DEBUG(chunkclient_logger, " chunk_id={} idx={} ret={}", chunk_id_, i, r);
    // A failed send does not stop the loop: the other shards still get their requests, and the
    // failure is answered later by PostLocalFailures.
    if (r != 0) failed.push_back(req);
  }
  return failed;
}

// Every request needs exactly one answer. Without these the group's count would never reach its
// total and the append would stay in flight.
void Chunk::PostLocalFailures(const std::vector<SingleChunkIORequest*>& failed, void* ctx) {
  ChunkCore* core = Client();
  // Each goes through the core's queue: the last one posted is still
  // queued when this returns, so the append cannot complete inside it.
  for (SingleChunkIORequest* req : failed) core->ReceiveECAppendReply(-error::kErrorChunkClientConnectFail, req, ctx);
}

// Counts one shard's answer and then does one of three things: waits for more, sends the second
// batch, or finishes the append. Replies may come in any order, because only the counts matter.
void Chunk::HandleAppendChunkResponse(int32_t ret, SingleChunkIORequest* req, void* arg) {
  ChunkGroupIORequest* g = GroupOf(req);
  TOLM_ASSERT(g != nullptr);
  auto* ctx = static_cast<AioAppendChunkContext*>(arg);
  if (req->latency > g->max_latency_ns_) g->max_latency_ns_ = req->latency;
  if (ret != 0) {
    TLOG_LIMIT(chunkclient_logger, warning, 60, 1, "append failed chunk_id={} r={}", chunk_id_, ret);
    ++g->failed_cnt_;
    if (ret == -error::kErrorChunkDiskFull) ++g->full_cnt_;
    g->ret_ = ret;
  } else {
    ++g->success_cnt_;
  }
  const uint32_t done = g->success_cnt_ + g->failed_cnt_;
  const uint64_t answered_ns = req->send_time + req->latency;
  const uint64_t latency = g->max_latency_ns_;
  // With 2 data shards and 1 code shard the first batch ends at the second reply, when done is 2
  // of 3.
  if (g->IsInBatchs() && done == g->first_batch_cnt_) {
    TOLM_ASSERT(g->IsFinished() == false);
    // Ends the batched state before the code shards go out, so that their replies count towards
    // the total below.
    g->second_batch_pending_ = false;
    if (g->failed_cnt_ == 0) {
      const std::vector<SingleChunkIORequest*> failed = SendECRequests(g, g->first_batch_cnt_, g->total_cnt_, ctx);
      PostLocalFailures(failed, ctx);
      return;
    }
    TLOG_LIMIT(chunkclient_logger, warning, 60, 1,
               "chunk_id={} append data shards failed, stop send, failed cnt={} success cnt={} current logical chunk "
               "length={}",
               chunk_id_, g->failed_cnt_, g->success_cnt_, writed_length_);
    // Drops the tail of the failed append. The data and meta caches stay untouched and so still
    // match the unchanged written length.
    if (CacheSlice* c = GetWritingDataCache()) c->set_len(0);
    if (CacheSlice* c = GetWritingMetaCache()) c->set_len(0);
    RecordMaxShardLatency(answered_ns, latency);
    appending_ = false;
    last_append_failed_ = !NothingStored(g->success_cnt_, g->failed_cnt_, g->full_cnt_);
    // The result is read from the group before the group is deleted, and the callback comes last
    // because it may start the next append on this chunk.
    ctx->ret = AppendResult(g->ret_);
    delete g;
    ctx->callback_complete(ctx);
    return;
  }
  if (done < g->total_cnt_) return;

  int result = 0;
  if (g->IsSuccess()) {
    CacheSlice* data_cache = GetDataCache();
    CacheSlice* writing_data = GetWritingDataCache();
    // A chunk without caches, such as a replicated one, only moves its length.
    if (data_cache != nullptr && writing_data != nullptr) {
      const uint32_t stripe_width = append_stripe_width_;
      TOLM_ASSERT(stripe_width > 0);
      const uint64_t old_len = writed_length_;
      writed_length_ += ctx->data.size();
      CacheSlice* meta_cache = GetMetaCache();
      CacheSlice* writing_meta = GetWritingMetaCache();
      // Compares stripe numbers before and after. With a width of 8192, going from 1000 to 3000
      // stays in stripe 0, so the new tail is added to the cached head; going from 7000 to 9000
      // enters stripe 1, so only the 808 bytes past 8192 remain to be cached.
      if (old_len / stripe_width == writed_length_ / stripe_width) {
        // The split keeps a stripe's tail within the cache's capacity.
        const bool data_fits = data_cache->Append(writing_data->buf(), writing_data->len());
        const bool meta_fits = meta_cache->Append(writing_meta->buf(), writing_meta->len());
        TOLM_ASSERT(data_fits && meta_fits);
      } else {
        // The swap makes the new tail the cached one without copying. The old stripe's bytes land
        // in the writing caches and are emptied below.
        data_cache->Swap(*writing_data);
        meta_cache->Swap(*writing_meta);
      }
    } else {
      writed_length_ += ctx->data.size();
    }
  } else {
    TLOG_LIMIT(chunkclient_logger, warning, 60, 1, " chunk_id={} success_count={} fail_count={}", chunk_id_,
               g->success_cnt_, g->failed_cnt_);
    last_append_failed_ = !NothingStored(g->success_cnt_, g->failed_cnt_, g->full_cnt_);
    result = AppendResult(g->ret_);
  }
  if (CacheSlice* c = GetWritingDataCache()) c->set_len(0);
  if (CacheSlice* c = GetWritingMetaCache()) c->set_len(0);
  RecordMaxShardLatency(answered_ns, latency);
  delete g;
  appending_ = false;
  ctx->ret = result;
  // Set on failure too, where it reports the length that did not move.
  ctx->chunk_length = static_cast<uint32_t>(writed_length_);
  ctx->callback_complete(ctx);
}

// Sets only the capacities, for example 12288 data bytes and 192 meta bytes; the memory comes with
// AllocCache.
void ECChunk::Init(ChunkPool* pool, uint64_t chunk_id, uint64_t max_chunk_length, uint32_t data_capacity) {
  Chunk::Init(pool, chunk_id, max_chunk_length);
  data_cache_.Reset(data_capacity);
  meta_cache_.Reset(data_capacity >> kMetaShift);
  writing_data_cache_.Reset(data_capacity);
  writing_meta_cache_.Reset(data_capacity >> kMetaShift);
}

bool ECChunk::AllocCache() {
  // Each one, even when an earlier one failed.
  const bool data = data_cache_.Alloc();
  const bool meta = meta_cache_.Alloc();
  const bool writing_data = writing_data_cache_.Alloc();
  const bool writing_meta = writing_meta_cache_.Alloc();
  // The results are kept in variables because && over the calls themselves would stop at the first
  // failure.
  return data && meta && writing_data && writing_meta;
}

}  // namespace zelbo::tolm::store::cc
