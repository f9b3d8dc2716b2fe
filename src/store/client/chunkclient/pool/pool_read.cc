// The pool's reads, normal and sparse: the entries with their checks, the
// replicated read that tries one replica after another, the erasure-coded
// read that counts its shards' replies, decodes as soon as enough are in
// and falls back once to reading every shard, the synchronous form and the
// stripe width.
//
// Every step is one template over the context type (a normal or a sparse
// read); `ReadFamily` holds what differs between the two and nothing else.
// Sparse shard reads have no data-path form: they go over the RPC layer
// whatever route the core's normal reads take, in the entry and in both
// retries, so that every accepted read completes.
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
#include "store/client/chunkclient/chunkclientimpl.h"
#include "store/client/chunkclient/io/chunkiorequest.h"
#include "store/client/chunkclient/io/constants.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "store/client/chunkclient/pgbackend/ec_backend.h"
#include "store/client/chunkclient/pgbackend/pg_backend.h"
#include "store/client/chunkclient/pool.h"
#include "store/client/chunkclient/pool/pool_read_level.h"
#include "store/client/common/chunkserverclient/chunk_server_client.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::store::cc {

namespace {

constexpr uint64_t kNsPerSec = 1000000000;
// A store that is down fails every read: each failure line writes this many
// lines per this many seconds, then says how many it left out.
constexpr long kFailLogIntervalS = 10;
constexpr unsigned long kFailLogLines = 3;

// Chunk I/O over the RPC layer when the core or the settings it was given
// ask for it.
bool ReadOverBrpc(ChunkClientImpl* core) {
  return core->use_brpc() || (core->options() != nullptr && core->options()->use_brpc);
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

// What differs between the normal and the sparse read, by context type.
template <typename Ctx>
struct ReadFamily;

template <>
struct ReadFamily<AioReadChunkContext> {
  using Ctx = AioReadChunkContext;
  using Req = SingleChunkIORequest;
  using Group = ChunkGroupIORequest;
  static constexpr bool kSparse = false;

  static Group* ReplicaGroupOf(const Req* req) { return GroupOf(req); }
  static Group* ECGroupOf(const Req* req) { return GroupOf(req); }
  static Req* At(const Group* g, uint32_t i) { return g->GetSingleChunkIORequest(i); }
  static std::vector<Req*> Requests(const Group* g) { return g->sck_io_req_list_; }
  static uint32_t Count(const Group* g) { return g->TotalCount(); }
  static bool IsEC(const Req* first) { return first->GetReqType() != kReplicaReq; }

  // Sends one shard read; one that cannot be sent is handed back as that
  // shard's failed reply.
  static void Send(ChunkClientImpl* core, Req* req, Ctx* ctx) {
    ReadChunkCallback done = [core](int32_t ret, Req* r, void* arg) { core->ReceiveReadChunkResponse(ret, r, arg); };
    ChunkServerClient* cs = core->cs_client();
    const int r = ReadOverBrpc(core) ? cs->AioReadChunkWithBrpc(req, std::move(done), ctx)
                                     : cs->AioReadChunkWithRDMA(req, std::move(done), ctx);
    if (r != 0) core->ReceiveReadChunkResponse(r, req, ctx);
  }
  static void Complete(Ctx* ctx, int ret) {
    ctx->ret = ret;
    ctx->callback_complete(ctx);
  }
  static void NoteLatency(Group* g, const Req* req) {
    if (req->latency > g->max_latency_ns_) g->max_latency_ns_ = req->latency;
  }
  // The group's last reply was handled: its latency sample, then it goes.
  static void Finish(ChunkClientImpl* core, Group* g, const Req* last) {
    core->AddMaxShardReadReplyLat(ReplySecond(last), g->max_latency_ns_);
    delete g;
  }
  // What a failed assembly or a short read leaves behind, dropped before
  // the next try.
  static void Drop(Ctx* ctx, Group* /*g*/) {
    ctx->data.clear();
    ctx->meta.clear();
  }
  // A normal assembly replaces what the context held: nothing to clear
  // before or after a failed one.
  static void BeforeAssembly(Ctx* /*ctx*/, Group* /*g*/) {}
  static void AfterFailedAssembly(Ctx* /*ctx*/, Group* /*g*/) {}
  static bool WholeEarly(const Ctx* ctx, const Group* /*g*/) { return Delivered(ctx) == ctx->length && !Short(ctx); }
  static bool Whole(const Ctx* ctx, const Group* /*g*/) { return !Short(ctx); }
  static Group* AllShardsGroup(ECBackend* ec, Ctx* ctx, const std::set<int>& to_read, uint16_t /*stage*/) {
    return ec->GenerateAllShardsReadRequest(ctx, to_read);
  }
};

template <>
struct ReadFamily<AioSparseReadChunkContext> {
  using Ctx = AioSparseReadChunkContext;
  using Req = SparseChunkIORequest;
  using Group = ChunkGroupSparseIORequest;
  static constexpr bool kSparse = true;

  static RepChunkGroupSparseIORequest* ReplicaGroupOf(const Req* req) {
    return dynamic_cast<RepChunkGroupSparseIORequest*>(GroupOf(req));
  }
  static ECChunkGroupSparseIORequest* ECGroupOf(const Req* req) {
    return dynamic_cast<ECChunkGroupSparseIORequest*>(GroupOf(req));
  }
  static Req* At(const Group* g, uint32_t i) { return g->GetSparseIORequest(i); }
  static std::vector<Req*> Requests(const Group* g) { return g->sparse_req_list_; }
  static uint32_t Count(const Group* g) { return g->SparseIORequestNum(); }
  static bool IsEC(const Req* first) { return first->is_ec; }

  static void Send(ChunkClientImpl* core, Req* req, Ctx* ctx) {
    SparseReadChunkCallback done = [core](int32_t ret, Req* r, void* arg) {
      core->ReceiveSparseReadChunkResponse(ret, r, arg);
    };
    const int r = core->cs_client()->AioSparseReadChunkWithBrpc(req, std::move(done), ctx);
    if (r != 0) core->ReceiveSparseReadChunkResponse(r, req, ctx);
  }
  static void Complete(Ctx* ctx, int ret) {
    ctx->ret = ret;
    if (ctx->callback_complete != nullptr) ctx->callback_complete(ctx);
  }
  static void NoteLatency(Group* /*g*/, const Req* /*req*/) {}
  // Only destroyed: a sparse group keeps no reply latency.
  static void Finish(ChunkClientImpl* /*core*/, Group* g, const Req* /*last*/) { delete g; }
  // Empties every segment and the group's delivered length, so that the
  // next assembly of the group is all the segments hold.
  static void Drop(Ctx* ctx, Group* g) {
    for (ReadSegment* seg : ctx->segments) {
      seg->data.clear();
      seg->meta.clear();
    }
    g->read_len_ = 0;
  }
  // Assemblies append to the segments: each starts and a failed one ends
  // with them empty.
  static void BeforeAssembly(Ctx* ctx, Group* g) { Drop(ctx, g); }
  static void AfterFailedAssembly(Ctx* ctx, Group* g) { Drop(ctx, g); }
  static bool WholeEarly(const Ctx* /*ctx*/, const Group* g) { return g->read_len_ >= g->expected_len_; }
  static bool Whole(const Ctx* /*ctx*/, const Group* g) { return g->read_len_ >= g->expected_len_; }
  static Group* AllShardsGroup(ECBackend* ec, Ctx* ctx, const std::set<int>& to_read, uint16_t stage) {
    return ec->GenerateFullStripeSparseReadRequest(ctx, to_read, stage);
  }
};

// Sends every request of the group, in index order.
template <typename Ctx>
void SendAll(ChunkClientImpl* core, typename ReadFamily<Ctx>::Group* group, Ctx* ctx) {
  // Taken before the first send: the group may be gone after the last one.
  const auto reqs = ReadFamily<Ctx>::Requests(group);
  for (auto* req : reqs) ReadFamily<Ctx>::Send(core, req, ctx);
}

// The group's backend for a read of `chunk_id`, with enough active shards
// for its level; else null with `*refusal` set.
PGBackend* ReadBackend(Pool* pool, uint64_t chunk_id, int* refusal, bool log_shard_count) {
  ChunkDistributionMap* map = pool->client()->cdmap();
  const uint32_t pg_id = map->GetPGIdByChunkId(chunk_id);
  *refusal = -error::kErrorCmPoolAlreadyDeleted;
  if (pg_id == 0) return nullptr;
  *refusal = -error::kErrorChunkClientNotEnoughShards;
  std::vector<ProtectLevel>* levels = nullptr;
  uint32_t level_cnt = 0;
  const ProtectLevel* level = ReadLevel(map, pg_id, chunk_id, &levels, &level_cnt);
  if (level == nullptr) return nullptr;
  const uint32_t min_shard_cnt = level->min_shard_cnt;
  PGBackend* backend = pool->GetPGBackend(pg_id, levels, level_cnt);
  if (backend == nullptr) return nullptr;
  const size_t active = backend->active_shards().size();
  if (min_shard_cnt > active) {
    if (log_shard_count) {
      TLOG_WARN(chunkclient_logger, "chunk_id={} have not enough shard, shard count={} min shard count={}", chunk_id,
                active, min_shard_cnt);
    }
    return nullptr;
  }
  return backend;
}

// Plans the read and sends its first requests: every shard of an
// erasure-coded plan, the first replica of a replicated one; then the
// send latency from `start` (0: from the end of the plan).
template <typename Ctx>
int StartRead(Pool* pool, Ctx* ctx, uint64_t start) {
  using F = ReadFamily<Ctx>;
  const uint64_t chunk_id = ctx->chunk_id;
  int refusal = 0;
  PGBackend* backend = ReadBackend(pool, chunk_id, &refusal, !F::kSparse);
  if (backend == nullptr) return refusal;
  typename F::Group* group = nullptr;
  if constexpr (F::kSparse) {
    group = backend->GenerateChunkSparseIORequest(ctx);
  } else {
    group = backend->GenerateChunkIORequest(ctx);
  }
  if (group == nullptr) return -error::kErrorChunkClientNotEnoughShards;
  if (F::Count(group) == 0) {
    // A group without shards: nothing could complete the read.
    if constexpr (!F::kSparse) {
      TLOG_WARN(chunkclient_logger, "chunk_id={} have not enough shard, shard count=0", chunk_id);
    }
    delete group;
    return -error::kErrorChunkClientNotEnoughShards;
  }
  if constexpr (F::kSparse) {
    TLOG_DEBUG(chunkclient_logger, "sparse read chunk_id={} total request num={}", chunk_id, F::Count(group));
  } else {
    TLOG_DEBUG(chunkclient_logger, "chunk_id={} total request num={}", chunk_id, F::Count(group));
  }
  ChunkClientImpl* core = pool->client();
  if (start == 0) start = CoreClockNow();
  // By the plan's kind, as its replies are handled: a replicated read has
  // one replica out at a time.
  typename F::Req* first = F::At(group, 0);
  if (F::IsEC(first)) {
    SendAll(core, group, ctx);
  } else {
    F::Send(core, first, ctx);
  }
  core->AddSendReadIOReqLat(core->NowSec(), CoreClockNow() - start);
  return 0;
}

// --- Replicated reads. ---

template <typename Ctx>
void RetryReplica(Pool* pool, typename ReadFamily<Ctx>::Group* group, Ctx* ctx) {
  const uint32_t i = group->failed_cnt_;
  if constexpr (ReadFamily<Ctx>::kSparse) {
    TLOG_DEBUG(chunkclient_logger, "chunk_id={} retry sparse read replica chunk, cur_index={}", group->chunk_id_, i);
  } else {
    TLOG_DEBUG(chunkclient_logger, "chunk_id={} retry read replica chunk, cur_index={}", group->chunk_id_, i);
  }
  ReadFamily<Ctx>::Send(pool->client(), ReadFamily<Ctx>::At(group, i), ctx);
}

template <typename Ctx>
void OnReplicaReply(Pool* pool, int32_t ret, typename ReadFamily<Ctx>::Req* req, Ctx* ctx) {
  using F = ReadFamily<Ctx>;
  auto* g = F::ReplicaGroupOf(req);
  TOLM_ASSERT(g != nullptr);
  const uint64_t chunk_id = g->chunk_id_;
  F::NoteLatency(g, req);
  if (ret == 0) {
    PGBackend* backend = pool->GetPGBackend(pool->client()->cdmap()->GetPGIdByChunkId(chunk_id));
    if (backend == nullptr) {
      ret = -error::kErrorCmPoolAlreadyDeleted;
    } else {
      backend->ConstructReadData(ctx, req);
      if constexpr (!F::kSparse) {
        // The backend delivers nothing of a reply that breaks its contract:
        // that replica failed, it did not read short.
        const bool data_lost = !IsMetaOnly(ctx->io_flag) && !req->GetReadData().empty() && ctx->data.empty();
        const bool metas_lost = !req->GetReadMeta().empty() && ctx->meta.empty();
        if (data_lost || metas_lost) {
          F::Drop(ctx, g);
          ret = -error::kErrorChunkClientConnectFail;
        }
      }
    }
  }
  if (ret != 0) {
    if constexpr (F::kSparse) {
      TLOG_WARN(chunkclient_logger, "chunk_id={} sparse read replica chunk failed, ret={} retry cnt={}", chunk_id, ret,
                g->failed_cnt_);
    } else {
      TLOG_WARN(chunkclient_logger, "chunk_id={} read replica chunk failed, ret={} retry cnt={}", chunk_id, ret,
                g->failed_cnt_);
    }
    g->ret_ = ret;
    ++g->failed_cnt_;
    if (g->failed_cnt_ + g->success_cnt_ < g->total_cnt_) {
      RetryReplica(pool, g, ctx);
      return;
    }
    if constexpr (F::kSparse) {
      TLOG_WARN(chunkclient_logger, "chunk_id={} sparse read replica chunk failed, ret={}", chunk_id, g->ret_);
    } else {
      TLOG_WARN(chunkclient_logger, "chunk_id={} read replica chunk failed, ret={}", chunk_id, g->ret_);
    }
    F::Complete(ctx, g->ret_);
    F::Finish(pool->client(), g, req);
    return;
  }
  if (!F::Whole(ctx, g)) {
    ++g->failed_cnt_;
    const bool finished = g->failed_cnt_ + g->success_cnt_ == g->total_cnt_;
    if constexpr (F::kSparse) {
      TLOG_WARN(chunkclient_logger,
                "chunk_id={} sparse read data length less than expected, read len={} expected len={} is_finished={}",
                chunk_id, g->read_len_, g->expected_len_, finished ? 1 : 0);
    } else {
      TLOG_WARN(chunkclient_logger,
                "chunk_id={} read data length less than expected, read data len={} expected data len={} read meta "
                "len={} is_finished={}",
                chunk_id, Delivered(ctx), ctx->length, ctx->meta.size(), finished ? 1 : 0);
    }
    if (!finished) {
      F::Drop(ctx, g);
      RetryReplica(pool, g, ctx);
      return;
    }
    // The last replica's short bytes are what the read has: the caller
    // compares their size with what it asked.
    if constexpr (F::kSparse) {
      TLOG_WARN(chunkclient_logger, "chunk_id={} read less but is finished, will callback, read length={}", chunk_id,
                g->read_len_);
    } else {
      TLOG_WARN(chunkclient_logger, "chunk_id={} read less but is finished, will callback, data length={}", chunk_id,
                Delivered(ctx));
    }
  } else {
    ++g->success_cnt_;
  }
  F::Complete(ctx, 0);
  delete g;
}

// --- Erasure-coded reads. ---

// Reads every available shard (stage 3, the only stage accepted, checked
// before anything is looked up).
template <typename Ctx>
int RetryAllShards(Pool* pool, Ctx* ctx, uint16_t stage) {
  using F = ReadFamily<Ctx>;
  if (stage != kReadStageAllShards) return -error::kErrorChunkClientWrongParameters;
  ChunkDistributionMap* map = pool->client()->cdmap();
  const uint64_t chunk_id = ctx->chunk_id;
  const uint32_t pg_id = map->GetPGIdByChunkId(chunk_id);
  if (pg_id == 0) return -error::kErrorCmPoolAlreadyDeleted;
  std::vector<ProtectLevel>* levels = nullptr;
  uint32_t level_cnt = 0;
  const ProtectLevel* level = ReadLevel(map, pg_id, chunk_id, &levels, &level_cnt);
  if (level == nullptr) return -error::kErrorChunkClientNotEnoughShards;
  auto* ec = dynamic_cast<ECBackend*>(pool->GetPGBackend(pg_id));
  if (ec == nullptr) {
    TLOG_WARN(chunkclient_logger, "chunk_id={} pg_id={} has no erasure-coded backend to retry with", chunk_id, pg_id);
    return -error::kErrorChunkClientNotEnoughShards;
  }
  if (level->min_shard_cnt > ec->active_shards().size()) return -error::kErrorChunkClientNotEnoughShards;
  std::set<int> want;
  ec->GetWantToReadShards(&want);
  std::set<int> to_read;
  // Fewer than k shards can never decode: the retry would end with
  // nothing.
  if (ec->GetMinAvailToReadShards(want, true, false, &to_read) != 0 || to_read.size() < ec->GetDataShardCnt()) {
    if constexpr (F::kSparse) {
      TLOG_WARN(chunkclient_logger, "chunk_id={} have not enough shards", chunk_id);
    } else {
      TLOG_WARN(chunkclient_logger, "chunk_id={} have not enough shards to retry, can read shard count={}", chunk_id,
                to_read.size());
    }
    return -error::kErrorChunkClientNotEnoughShards;
  }
  typename F::Group* group = F::AllShardsGroup(ec, ctx, to_read, stage);
  if constexpr (F::kSparse) {
    TLOG_DEBUG(chunkclient_logger, "chunk_id={} retry sparse read, read stage={} total request num={}", chunk_id, stage,
               F::Count(group));
  } else {
    TLOG_DEBUG(chunkclient_logger, "chunk_id={} retry read, read stage={} total request num={}", chunk_id,
               group->stage_, F::Count(group));
  }
  SendAll(pool->client(), group, ctx);
  return 0;
}

PGBackend* BackendOfChunk(Pool* pool, uint64_t chunk_id) {
  return pool->GetPGBackend(pool->client()->cdmap()->GetPGIdByChunkId(chunk_id));
}

// Counts one shard's reply into its group.
template <typename Ctx, typename Group>
void CountECReply(int32_t ret, typename ReadFamily<Ctx>::Req* req, Group* g) {
  constexpr bool kSparse = ReadFamily<Ctx>::kSparse;
  const uint64_t chunk_id = g->chunk_id_;
  if (ret == 0) {
    ++g->success_cnt_;
  } else if (ret == -error::kErrorChunkNotExist || ret == -error::kErrorChunkAlreadyDeleted) {
    ++g->not_exist_cnt_;
    ++g->success_cnt_;
  } else {
    if constexpr (kSparse) {
      TLOG_INFO(chunkclient_logger, "sparse read failed, chunk_id={} shard_id={} ret={}", chunk_id, req->shard_idx,
                ret);
    } else {
      TLOG_LIMIT(chunkclient_logger, warning, 60, 20,
                 "read failed, chunk_id={}, shard_id={}, ret={}, shard off={}, shard len={}, curr not exist cnt={}",
                 chunk_id, req->GetShardIndex(), ret, req->offset, req->data_length, g->not_exist_cnt_);
    }
    g->ret_ = ret;
    ++g->failed_cnt_;
  }
}

// A reply before the group's last: decodes early when enough shards have
// answered before the slowest.
template <typename Ctx, typename Group>
void DecodeEarly(Pool* pool, typename ReadFamily<Ctx>::Req* req, Ctx* ctx, Group* g) {
  using F = ReadFamily<Ctx>;
  constexpr bool kSparse = F::kSparse;
  const uint64_t chunk_id = g->chunk_id_;
  if (!g->IsSuccess() || g->IsCallback()) return;
  if (g->not_exist_cnt_ == g->success_cnt_) {
    TLOG_DEBUG(chunkclient_logger, "chunk_id={} have no data to construct", chunk_id);
    return;
  }
  TLOG_DEBUG(chunkclient_logger,
             "chunk_id={} response shard cnt is enough to construct read data, total cnt={} fail cnt={} success "
             "cnt={} not exist cnt={}",
             chunk_id, g->total_cnt_, g->failed_cnt_, g->success_cnt_, g->not_exist_cnt_);
  PGBackend* backend = BackendOfChunk(pool, chunk_id);
  if (backend == nullptr) return;  // the last reply reports it
  F::BeforeAssembly(ctx, g);
  const int r = backend->ConstructReadData(ctx, req);
  if (r != 0) {
    TLOG_WARN(chunkclient_logger, "chunk_id={} try to decode early failed, ret={}", chunk_id, r);
    F::AfterFailedAssembly(ctx, g);
    return;
  }
  if (F::WholeEarly(ctx, g)) {
    TLOG_DEBUG(chunkclient_logger, "chunk_id={} try to decode early success", chunk_id);
    g->is_callback_ = true;
    F::Complete(ctx, 0);
    return;
  }
  if constexpr (kSparse) {
    TLOG_WARN(chunkclient_logger, "chunk_id={} try to decode early, but data is less, read len={} expected len={}",
              chunk_id, g->read_len_, g->expected_len_);
  } else {
    TLOG_WARN(chunkclient_logger,
              "chunk_id={} try to decode early, but data is less, read data len={} expected data len={} read meta "
              "len={} aioctx->offset={}",
              chunk_id, Delivered(ctx), ctx->length, ctx->meta.size(), ctx->offset);
  }
  F::Drop(ctx, g);
}

// The group's last reply, `ret` its result.
template <typename Ctx, typename Group>
void OnLastECReply(Pool* pool, int32_t ret, typename ReadFamily<Ctx>::Req* req, Ctx* ctx, Group* g) {
  using F = ReadFamily<Ctx>;
  constexpr bool kSparse = F::kSparse;
  const uint64_t chunk_id = g->chunk_id_;
  // The context is completed unless it was early
  // or a stage-3 group takes the read over; then the group goes.
  if constexpr (kSparse) {
    TLOG_DEBUG(chunkclient_logger, "chunk_id={} is finished, total cnt={} fail cnt={} success cnt={} not exist cnt={}",
               chunk_id, g->total_cnt_, g->failed_cnt_, g->success_cnt_, g->not_exist_cnt_);
  } else {
    TLOG_DEBUG(chunkclient_logger,
               "chunk_id={} group_req={} is finished total cnt={} fail cnt={} success cnt={} not exist cnt={}",
               chunk_id, static_cast<const void*>(g), g->total_cnt_, g->failed_cnt_, g->success_cnt_,
               g->not_exist_cnt_);
  }
  const uint16_t stage = g->stage_;
  const auto complete = [&](int result) {
    g->is_callback_ = true;
    F::Complete(ctx, result);
  };
  // Reads every shard; the stage-3 group is out whole before this one
  // goes. `short_read`: this group delivered too little (else it failed).
  const auto retry = [&](bool short_read) {
    const int rr = RetryAllShards(pool, ctx, kReadStageAllShards);
    if (rr == 0) return;
    if constexpr (kSparse) {
      if (short_read) {
        TLOG_WARN(chunkclient_logger, "retry sparse read EC failed, chunk_id={} res={}", chunk_id, rr);
      } else {
        TLOG_INFO(chunkclient_logger, "sparse retry read EC failed, chunk_id={} ret={}", chunk_id, rr);
      }
    } else {
      TLOG_INFO(chunkclient_logger, "retry read EC failed, chunk_id={} {}={}", chunk_id, short_read ? "res" : "ret",
                rr);
    }
    complete(rr);
  };
  // Only a partial or full-stripe plan falls back; the all-shards one is
  // the last.
  const bool can_retry = stage == kReadStagePartial || stage == kReadStageFullStripe;
  if (g->not_exist_cnt_ == g->total_cnt_ && g->total_cnt_ >= g->data_shard_cnt_) {
    TLOG_WARN(chunkclient_logger, "chunk_id={} is not exist", chunk_id);
    g->ret_ = ret;
    complete(ret);
  } else if (g->IsSuccess()) {
    if (!g->IsCallback()) {
      PGBackend* backend = BackendOfChunk(pool, chunk_id);
      int r = -error::kErrorCmPoolAlreadyDeleted;
      if (backend != nullptr) {
        F::BeforeAssembly(ctx, g);
        r = backend->ConstructReadData(ctx, req);
      }
      if (r != 0) {
        if constexpr (kSparse) {
          TLOG_WARN(chunkclient_logger, "construct data error, not retry, chunk_id={} res={} curr read stage={}",
                    chunk_id, r, stage);
        } else {
          TLOG_WARN(chunkclient_logger,
                    "construct data error, not retry, chunk_id={} res={} aioctx->offset={} aioctx->length={} curr "
                    "read stage={}",
                    chunk_id, r, ctx->offset, ctx->length, stage);
        }
        F::AfterFailedAssembly(ctx, g);
        complete(r);
      } else if (F::Whole(ctx, g)) {
        complete(0);
      } else {
        if constexpr (kSparse) {
          TLOG_WARN(chunkclient_logger,
                    "read chunk data length is less than expected, chunk_id={} real read data len={} expected data "
                    "len={} curr read stage={}",
                    chunk_id, g->read_len_, g->expected_len_, stage);
        } else {
          TLOG_WARN(chunkclient_logger,
                    "read chunk data length is less than expected, chunk_id={} real read data len={} expected data "
                    "len={} real read meta len={} aioctx->offset={} curr read stage={}",
                    chunk_id, Delivered(ctx), ctx->length, ctx->meta.size(), ctx->offset, stage);
        }
        if (can_retry) {
          if constexpr (kSparse) {
            TLOG_WARN(chunkclient_logger, "retry sparse read EC, chunk_id={}", chunk_id);
          } else {
            TLOG_WARN(chunkclient_logger, "retry read EC, chunk_id={}", chunk_id);
          }
          F::Drop(ctx, g);
          retry(true);
        } else {
          // The final stage's short bytes are what the read has: the caller
          // compares their size with what it asked.
          if constexpr (kSparse) {
            TLOG_WARN(chunkclient_logger, "sparse read EC failed, chunk_id={} res={}", chunk_id, 0);
          } else {
            TLOG_WARN(chunkclient_logger, "read EC failed, chunk_id={} res={} aioctx->offset={} aioctx->length={}",
                      chunk_id, 0, ctx->offset, ctx->length);
          }
          complete(0);
        }
      }
    }
  } else {
    TOLM_ASSERT(g->IsCallback() == false);
    if (can_retry) {
      if constexpr (kSparse) {
        TLOG_PEER_LIMIT(chunkclient_logger, warning, 0, kFailLogIntervalS, kFailLogLines,
                        "sparse read EC chunk not success yet, need retry, chunk_id={} next read stage={}", chunk_id,
                        kReadStageAllShards);
      } else {
        TLOG_PEER_LIMIT(chunkclient_logger, warning, 0, kFailLogIntervalS, kFailLogLines,
                        "read EC chunk not success yet, need retry, chunk_id={} next read stage={}", chunk_id,
                        kReadStageAllShards);
      }
      retry(false);
    } else {
      if constexpr (kSparse) {
        TLOG_PEER_LIMIT(chunkclient_logger, warning, 0, kFailLogIntervalS, kFailLogLines,
                        "sparse read EC chunk failed, chunk_id={} read stage={} ret={}", chunk_id, stage, g->ret_);
      } else {
        TLOG_PEER_LIMIT(chunkclient_logger, warning, 0, kFailLogIntervalS, kFailLogLines,
                        "read EC chunk failed, chunk_id={} read stage={} ret={} aioctx->offset={} aioctx->length={}",
                        chunk_id, stage, g->ret_, ctx->offset, ctx->length);
      }
      // A group that failed without a failing shard had too few shards to
      // succeed: that, not 0 with nothing.
      complete(g->ret_ != 0 ? g->ret_ : -error::kErrorChunkClientNotEnoughShards);
    }
  }
}

template <typename Ctx>
void OnECReply(Pool* pool, int32_t ret, typename ReadFamily<Ctx>::Req* req, Ctx* ctx) {
  using F = ReadFamily<Ctx>;
  auto* g = F::ECGroupOf(req);
  TOLM_ASSERT(g != nullptr);
  F::NoteLatency(g, req);
  CountECReply<Ctx>(ret, req, g);
  if (g->success_cnt_ + g->failed_cnt_ < g->total_cnt_) {
    DecodeEarly(pool, req, ctx, g);
    return;
  }
  OnLastECReply(pool, ret, req, ctx, g);
  F::Finish(pool->client(), g, req);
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
  if (level->protect_policy != consts::kPolicyEC && level->protect_policy != consts::kPolicyRep) {
    TLOG_WARN(chunkclient_logger, "chunk_id={} pg_id={} has protect policy={}, neither erasure-coded nor replicated",
              chunk_id, pg_id, level->protect_policy);
    return nullptr;
  }
  return level;
}

// --- Entries. ---

int Pool::AioReadChunk(AioReadChunkContext* ctx) {
  const uint64_t start = CoreClockNow();
  ChunkDistributionMap* map = client_->cdmap();
  const uint64_t chunk_size = map->GetChunkSizeByPoolId(static_cast<uint8_t>(GetPoolID()));
  if (uint64_t{ctx->offset} + ctx->length > chunk_size) return -error::kErrorChunkClientExceedLength;
  if (ctx->length == 0) return -error::kErrorChunkClientWrongParameters;
  // Metas come only for whole blocks: such a read would ask none and end
  // with nothing after trying every shard.
  if (IsMetaOnly(ctx->io_flag) && (ctx->offset % consts::kBlockSize != 0 || ctx->length % consts::kBlockSize != 0)) {
    TLOG_WARN(chunkclient_logger, "chunk_id={} metas-only read offset={} length={} is not of whole blocks",
              ctx->chunk_id, ctx->offset, ctx->length);
    return -error::kErrorChunkClientWrongParameters;
  }
  return StartRead(this, ctx, start);
}

int Pool::AioSparseReadChunk(AioSparseReadChunkContext* ctx) {
  if (const int r = CheckSparseReadContext(ctx); r != 0) {
    TLOG_WARN(chunkclient_logger, "check sparse read context failed, chunk_id={}, res={}", ctx->chunk_id, r);
    return r;
  }
  return StartRead(this, ctx, uint64_t{0});
}

void Pool::HandleReadChunkResponse(int32_t ret, SingleChunkIORequest* req, void* arg) {
  auto* ctx = static_cast<AioReadChunkContext*>(arg);
  if (req->GetReqType() == kReplicaReq) {
    HandleReadReplicaChunkResponse(ret, req, ctx);
  } else {
    HandleReadECChunkResponse(ret, req, ctx);
  }
}

void Pool::HandleSparseReadChunkResponse(int32_t ret, SparseChunkIORequest* req, void* arg) {
  auto* ctx = static_cast<AioSparseReadChunkContext*>(arg);
  if (req->is_ec) {
    HandleSparseReadECChunkResponse(ret, req, ctx);
  } else {
    HandleSparseReadReplicaChunkResponse(ret, req, ctx);
  }
}

void Pool::RetryReadReplica(ChunkGroupIORequest* group, AioReadChunkContext* ctx) { RetryReplica(this, group, ctx); }

int Pool::RetrySparseReadReplica(RepChunkGroupSparseIORequest* group, AioSparseReadChunkContext* ctx) {
  RetryReplica(this, static_cast<ChunkGroupSparseIORequest*>(group), ctx);
  return 0;
}

void Pool::HandleReadReplicaChunkResponse(int32_t ret, SingleChunkIORequest* req, AioReadChunkContext* ctx) {
  OnReplicaReply(this, ret, req, ctx);
}

void Pool::HandleSparseReadReplicaChunkResponse(int32_t ret, SparseChunkIORequest* req,
                                                AioSparseReadChunkContext* ctx) {
  OnReplicaReply(this, ret, req, ctx);
}

int Pool::RetryReadEC(AioReadChunkContext* ctx, uint16_t stage) { return RetryAllShards(this, ctx, stage); }

int Pool::RetrySparseReadEC(AioSparseReadChunkContext* ctx, uint16_t stage) { return RetryAllShards(this, ctx, stage); }

void Pool::HandleReadECChunkResponse(int32_t ret, SingleChunkIORequest* req, AioReadChunkContext* ctx) {
  OnECReply(this, ret, req, ctx);
}

void Pool::HandleSparseReadECChunkResponse(int32_t ret, SparseChunkIORequest* req, AioSparseReadChunkContext* ctx) {
  OnECReply(this, ret, req, ctx);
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
  if (level.protect_policy == consts::kPolicyEC) return uint32_t{level.data_shard_cnt} * level.stripe_unit_size;
  if (level.protect_policy == consts::kPolicyRep) return level.stripe_unit_size;
  return 0;
}

}  // namespace zelbo::tolm::store::cc
