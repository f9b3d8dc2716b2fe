// The pool itself: its description, the placement-group backends, the
// cache of chunk objects with their idle timers, allocation and append.
#include "store/client/chunkclient/pool.h"

#include <algorithm>
#include <utility>

#include "chunk_distribution_map.pb.h"
#include "chunk_master.pb.h"
#include "common/error.h"
#include "common/executor/local_timer.h"
#include "store/chunk_distribution/chunk_distribution_map.h"
#include "store/client/chunkclient/chunk/chunk.h"
#include "store/client/chunkclient/chunkclientimpl.h"
#include "store/client/chunkclient/io/constants.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "store/client/chunkclient/pgbackend/pg_backend.h"
#include "store/client/common/chunkmasterclient/chunk_master_client.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::store::cc {

namespace {

// The codec types this build can serve: Reed-Solomon and Cauchy over ISA-L;
// the third type's codec exists on Arm builds only.
bool CodecTypeServed(uint8_t ec_type) {
#if defined(__aarch64__)
  // An ec_type of 2 passes here but is refused by the other branch; GetPGBackend then refuses the
  // whole group.
  return ec_type <= 2;
#else
  return ec_type <= 1;
#endif
}

// The completion of a synchronous form: clears the context's `priv`.
template <typename Ctx>
void ClearPriv(Ctx* ctx) {
  // `priv` is the done flag: AppendChunk points it at the context itself and polls until it is
  // null. The context is not freed here, because the waiter still reads its `ret` and
  // `chunk_length`.
  ctx->priv = nullptr;
}

}  // namespace

ChunkCore* Pool::core() const { return client_; }

Pool::Pool(uint64_t pool_id, ChunkClientImpl* client) : pool_id_(pool_id), client_(client) {
  // The seeded engine serves HandleAllocChunkResponse, which shuffles the allocated ids with it.
  std::random_device device;
  random_engine_.seed(device());
  TLOG_DEBUG(chunkclient_logger, "init pool: {}", pool_id_);
  pool_info_ = new ::store::PoolInfo;
}

// The order matters. Ending a waiting seal runs ClearChunk and the caller's callback, which need
// the chunk map and the client, so that comes first. The chunks then go back to the client's
// caches, so the client must outlive its pools.
Pool::~Pool() {
  // Only a pool freed without its core's close has any left.
  FailSealRetries(-error::kErrorChunkClientConnectFail);
  delete pool_info_;
  pool_info_ = nullptr;
  for (auto& [id, chunk] : chunk_map_) {
    // A timer id of 0 means no timer is pending. The timer holds the raw chunk pointer, so it is
    // cancelled before the object is handed on for reuse.
    if (chunk->timer_id() != 0) {
      common::LocalTimer::GetInstance()->CancelTimer(chunk->timer_id());
      chunk->set_timer_id(0);
    }
    ReleaseChunk(chunk);
  }
  chunk_map_.clear();
  for (auto& [pg, backend] : pg_backend_map_) delete backend;
  pg_backend_map_.clear();
}

int Pool::SetPoolInfo(const ::store::PoolInfo& info) {
  pool_info_->CopyFrom(info);
  return 0;
}

// Backends are refreshed in place and not rebuilt, so pointers handed out by GetPGBackend survive
// a map update. The client's map must already be the new one when this runs.
void Pool::UpdatePGShards() {
  for (auto& [pg_id, backend] : pg_backend_map_) {
    TLOG_DEBUG(chunkclient_logger, "pool UpdatePGShards, pool_id={}, pg_id={}", pool_id_, pg_id);
    backend->UpdateActiveShardInfo(pg_id, client_->cdmap());
  }
}

// Read anew at each timer start, so a changed option affects later timers and not those already
// running. The default covers the time before the options are set.
uint64_t Pool::IdleTimeoutMs() const {
  return client_->options() != nullptr ? client_->options()->chunk_not_append_timeout : consts::kDefaultIdleMs;
}

void Pool::RefusePG(uint32_t pg_id, const char* why) {
  // The set limits the log to one error per group, even if a later reason differs. It does not
  // block the group: GetPGBackend checks the levels afresh on each call.
  if (!refused_pgs_.insert(pg_id).second) return;
  TLOG_ERROR(chunkclient_logger, "pool_id={} pg_id={} {}, its chunks are refused", pool_id_, pg_id, why);
}

PGBackend* Pool::GetPGBackend(uint32_t pg_id) {
  auto it = pg_backend_map_.find(pg_id);
  return it == pg_backend_map_.end() ? nullptr : it->second;
}

// Builds the group's backend on first use; later calls return it without looking at `levels`. The
// pool keeps ownership of the result. A refusal returns null and stores no backend, so a later
// call with valid levels can still succeed.
PGBackend* Pool::GetPGBackend(uint32_t pg_id, std::vector<ProtectLevel>* levels, uint32_t level_cnt) {
  if (PGBackend* b = GetPGBackend(pg_id)) return b;
  // Map data comes from a peer: a level the client cannot serve refuses
  // the group's operations, it never stops the process.
  if (levels == nullptr || level_cnt == 0 || levels->size() < level_cnt) {
    RefusePG(pg_id, "has no protect level");
    return nullptr;
  }
  if (level_cnt != 1) {
    RefusePG(pg_id, "has more than one protect level");
    return nullptr;
  }
  // `level_cnt` is 1 by now, so this is entry 0, the same one AddChunk reads.
  const ProtectLevel& level = (*levels)[level_cnt - 1];
  if (level.protect_policy != consts::kPolicyRep && level.protect_policy != consts::kPolicyEC) {
    RefusePG(pg_id, "has a protect policy neither erasure-coded nor replicated");
    return nullptr;
  }
  // The codec matters to erasure-coded groups only; a replicated level passes whatever its ec_type
  // holds.
  if (level.protect_policy == consts::kPolicyEC && !CodecTypeServed(level.ec_type)) {
    RefusePG(pg_id, "has an ec_type this build has no codec for");
    return nullptr;
  }
  PGBackend* b = PGBackend::Create(this, level);
  if (b == nullptr) {
    RefusePG(pg_id, "has a protect level no backend can serve");
    return nullptr;
  }
  // The shards are filled in before the backend enters the map, so a lookup never finds one that
  // was not yet updated.
  b->UpdateActiveShardInfo(pg_id, client_->cdmap());
  pg_backend_map_.emplace(pg_id, b);
  return b;
}

void Pool::SetPGBackendForTest(uint32_t pg_id, PGBackend* backend) {
  // Takes ownership of `backend`. emplace leaves an existing entry untouched, so the old backend
  // is deleted and overwritten by hand.
  auto [it, added] = pg_backend_map_.emplace(pg_id, backend);
  if (!added) {
    delete it->second;
    it->second = backend;
  }
}

Chunk* Pool::GetChunk(uint64_t chunk_id) {
  auto it = chunk_map_.find(chunk_id);
  return it == chunk_map_.end() ? nullptr : it->second;
}

// Caches an object for each id it can. A refused id does not stop the rest, and the result is the
// error if at least one was refused. For ids {5, 5, 9} with valid levels, the second 5 is skipped
// with a warning and the result is still 0.
int Pool::AddChunk(const std::vector<uint64_t>& chunk_ids) {
  ChunkDistributionMap* map = client_->cdmap();
  int ret = 0;
  for (uint64_t id : chunk_ids) {
    if (chunk_map_.count(id) != 0) {
      // A second object would leak the first, whose timer would later drop
      // the second.
      TLOG_WARN(chunkclient_logger, " chunk={} is cached already, keep it", id);
      continue;
    }
    const uint32_t pg_id = map->GetPGIdByChunkId(id);
    std::vector<ProtectLevel>* levels = nullptr;
    const uint32_t level_cnt = map->GetProtectInfoByChunkId(id, &levels);
    if (GetPGBackend(pg_id, levels, level_cnt) == nullptr) {
      ret = -error::kErrorChunkClientNotEnoughShards;
      continue;
    }
    // A backend built from an older map is found without the levels; the
    // current map may have lost the group's.
    if (levels == nullptr || levels->empty() || level_cnt == 0) {
      RefusePG(pg_id, "has no protect level");
      ret = -error::kErrorChunkClientNotEnoughShards;
      continue;
    }
    const ProtectLevel& level = (*levels)[0];
    const uint64_t max_len = map->GetChunkSizeByPoolId(static_cast<uint8_t>(GetPoolID()));
    Chunk* chunk = nullptr;
    if (level.protect_policy == consts::kPolicyRep) {
      client_->AddRepNum(1);
      // A recycled object is preferred to a new one. Both go through Init, which binds them to
      // this pool and chunk id.
      RepChunk* rep = client_->TakeCachedRepChunk();
      if (rep == nullptr) rep = new RepChunk;
      rep->Init(this, id, max_len);
      chunk = rep;
    } else {
      client_->AddECNum(1);
      ECChunk* ec = client_->TakeCachedECChunk();
      if (ec == nullptr) ec = new ECChunk;
      // The last argument is the full stripe with parity: 4 data and 2 parity shards with a unit
      // of 4096 give 6 * 4096 = 24576.
      ec->Init(this, id, max_len, (uint32_t{level.data_shard_cnt} + level.parity_shard_cnt) * level.stripe_unit_size);
      chunk = ec;
    }
    chunk_map_.emplace(id, chunk);
    // The id is kept so that an append can restart the timer and a release can cancel it.
    chunk->set_timer_id(common::LocalTimer::GetInstance()->StartTimer(IdleTimeoutMs(), chunk));
  }
  return ret;
}

// Undoes AddChunk: lowers the matching counter, detaches the object from the pool and gives it to
// the client for reuse. The caller must have cancelled the timer and must drop its map entry,
// since the object may next serve another chunk.
void Pool::ReleaseChunk(Chunk* chunk) {
  if (chunk->kind() == Chunk::kKindRep) {
    client_->AddRepNum(-1);
    auto* rep = static_cast<RepChunk*>(chunk);
    rep->Init(nullptr, 0, 0);
    client_->CacheRepChunk(rep);
  } else {
    client_->AddECNum(-1);
    auto* ec = static_cast<ECChunk*>(chunk);
    // Frees the partial-stripe caches now, not when the object is reused.
    ec->Init(nullptr, 0, 0, 0);
    client_->CacheECChunk(ec);
  }
}

// Drops the chunk without asking whether an append is running; ClearAllocatedChunk is the form
// that asks. An unknown id is ignored, so a seal or delete may finish for a chunk that was never
// cached.
void Pool::ClearChunk(uint64_t chunk_id) {
  auto it = chunk_map_.find(chunk_id);
  if (it == chunk_map_.end()) return;
  Chunk* chunk = it->second;
  if (chunk->timer_id() != 0) {
    common::LocalTimer::GetInstance()->CancelTimer(chunk->timer_id());
    chunk->set_timer_id(0);
  }
  TLOG_DEBUG(chunkclient_logger, " clear chunk={}", chunk_id);
  // Erased first, so that no lookup can find an object that is already back in the client's cache.
  chunk_map_.erase(it);
  ReleaseChunk(chunk);
}

int Pool::ClearAllocatedChunk(uint64_t chunk_id) {
  auto it = chunk_map_.find(chunk_id);
  // A chunk that is not cached counts as cleared, so repeating the call succeeds.
  if (it == chunk_map_.end()) return 0;
  Chunk* chunk = it->second;
  if (chunk->appending()) {
    TLOG_WARN(chunkclient_logger, "chunk is appending, chunk id ={}", chunk_id);
    return -error::kErrorChunkClientInflightIo;
  }
  if (chunk->timer_id() != 0) {
    common::LocalTimer::GetInstance()->CancelTimer(chunk->timer_id());
    chunk->set_timer_id(0);
  }
  TLOG_DEBUG(chunkclient_logger, "clear chunk={}", chunk_id);
  chunk_map_.erase(it);
  ReleaseChunk(chunk);
  return 0;
}

// --- Allocation. ---

namespace {

// The ids of `rsp` that belong to `pool_byte`; the others are logged and
// counted in `dropped`.
std::vector<uint64_t> OwnIds(const ::store::ChunkAllocResponse& rsp, uint32_t pool_byte, uint32_t* dropped) {
  std::vector<uint64_t> ids;
  ids.reserve(static_cast<size_t>(rsp.chunk_id_size()));
  for (uint64_t id : rsp.chunk_id()) {
    if (GetPoolId(id) != pool_byte) {
      TLOG_ERROR(chunkclient_logger, "alloc answer for pool_id={} carries chunk_id={} of pool_id={}, dropped",
                 pool_byte, id, GetPoolId(id));
      // If pool 3 gets ids of pools 3, 4 and 3, two ids are returned and `dropped` is 1. Both
      // allocation paths then report too few chunks but still cache and hand over the two.
      ++*dropped;
      continue;
    }
    ids.push_back(id);
  }
  return ids;
}

}  // namespace

// Blocks for the master's answer. Ids are appended and cached even when the result is an error, so
// the vector can grow on failure. The first error wins: the master's, then dropped ids, then
// AddChunk's.
int Pool::AllocChunk(uint32_t count, std::vector<uint64_t>* chunk_ids) {
  if (!client_->IsPoolValid(pool_id_)) {
    // Ids of a pool without a map could find no level to be cached with.
    TLOG_WARN(chunkclient_logger, " pool_id={} Not Update CDMap Success yet", pool_id_);
    return -error::kErrorChunkClientPoolNotOpened;
  }
  ::store::ChunkAllocResponse rsp;
  const uint8_t pool_byte = static_cast<uint8_t>(GetPoolID());
  int ret = client_->cm_client()->AllocChunk(client_->cdmap()->GetCDMapVer(pool_byte), GetPoolID(), count, &rsp);
  if (ret != 0) TLOG_WARN(chunkclient_logger, "AllocChunk error, ret = {} pool_id= {}", ret, pool_id_);
  uint32_t dropped = 0;
  const std::vector<uint64_t> ids = OwnIds(rsp, GetPoolID(), &dropped);
  if (ret == 0 && dropped != 0) ret = -error::kErrorCmAllocChunksTooFew;
  chunk_ids->insert(chunk_ids->end(), ids.begin(), ids.end());
  // Only this answer's ids: whatever the vector held before stays as it was.
  const int added = AddChunk(ids);
  if (ret == 0) ret = added;
  TLOG_DEBUG(chunkclient_logger, "Finish AllocChunk, ret = {}", ret);
  return ret;
}

int Pool::AioAllocChunk(AioAllocChunkContext* ctx) {
  // Once the request is accepted, the answer travels through the core to HandleAllocChunkResponse,
  // which deletes it; a refused request deletes it below.
  auto* rsp = new ::store::ChunkAllocResponse;
  ChunkClientImpl* core = client_;
  AllocChunkCallback done = [core](int ret, ::store::ChunkAllocResponse* answer, void* arg) {
    core->ReceiveAllocChunkResponse(ret, answer, arg);
  };
  const uint8_t pool_byte = static_cast<uint8_t>(GetPoolID());
  const int ret = client_->cm_client()->AioAllocChunk(client_->cdmap()->GetCDMapVer(pool_byte), GetPoolID(), ctx->count,
                                                      rsp, std::move(done), ctx);
  if (ret != 0) {
    TLOG_WARN(chunkclient_logger, " AioAllocChunk error, ret = {}", ret);
    delete rsp;
    return ret;
  }
  TLOG_DEBUG(chunkclient_logger, "Finish AioAllocChunk, ret = {}", ret);
  return 0;
}

// Takes ownership of `rsp`, which may be null, and fills `ctx`. It does not run the caller's
// callback but returns the final code.
int Pool::HandleAllocChunkResponse(int32_t ret, ::store::ChunkAllocResponse* rsp, AioAllocChunkContext* ctx) {
  if (ret != 0) TLOG_WARN(chunkclient_logger, "HandleAllocChunkResponse error, ret = {}", ret);
  uint32_t dropped = 0;
  std::vector<uint64_t> ids;
  if (rsp != nullptr) ids = OwnIds(*rsp, GetPoolID(), &dropped);
  if (ret == 0 && dropped != 0) ret = -error::kErrorCmAllocChunksTooFew;
  // Changes the order in which the caller sees the ids; the synchronous AllocChunk keeps the
  // master's order.
  if (!ids.empty()) std::shuffle(ids.begin(), ids.end(), random_engine_);
  for (uint64_t id : ids) TLOG_DEBUG(chunkclient_logger, "alloc chunk_id={}", id);
  // Cached before the caller's callback learns the ids.
  const int added = AddChunk(ids);
  if (ret == 0) ret = added;
  // Replaces whatever the context held, unlike AllocChunk, which appends.
  ctx->chunk_ids = std::move(ids);
  delete rsp;
  TLOG_DEBUG(chunkclient_logger, "Finish HandleAllocChunkResponse, ret = {}", ret);
  return ret;
}

// --- Append. ---

int Pool::AioAppendChunk(AioAppendChunkContext* ctx) {
  TLOG_DEBUG(chunkclient_logger, "start AioAppendChunk, chunk_id = {}", ctx->chunk_id);
  Chunk* chunk = GetChunk(ctx->chunk_id);
  if (chunk == nullptr) {
    TLOG_WARN(chunkclient_logger,
              " chunk={}, chunk info not cached, can not append, Reason maybe: chunk is 24h not append, chunk is "
              "sealed, chunk is deleted",
              ctx->chunk_id);
    return -error::kErrorChunkClientNoChunkToAppend;
  }
  // Every append that reaches the chunk keeps it cached a full idle time
  // more, also one refused below.
  if (chunk->timer_id() != 0) {
    common::LocalTimer* timer = common::LocalTimer::GetInstance();
    // Cancelling before starting leaves one pending timer per chunk. A second would fire with a
    // chunk pointer that nobody could cancel any more.
    timer->CancelTimer(chunk->timer_id());
    chunk->set_timer_id(timer->StartTimer(IdleTimeoutMs(), chunk));
  }
  if (ctx->data.size() == 0) return -error::kErrorChunkClientWrongParameters;
  return chunk->AioAppendChunk(ctx);
}

// Blocking form of AioAppendChunk: it submits a context of its own and polls the core until the
// completion has run.
int Pool::AppendChunk(uint64_t chunk_id, const common::IOSlice& data, const common::IOSlice& meta, uint32_t* length) {
  auto* ctx = new AioAppendChunkContext;
  ctx->ret = 0;
  ctx->chunk_id = chunk_id;
  ctx->data = data;
  ctx->meta = meta;
  ctx->offset = kAppendAnyOffset;
  ctx->chunk_length = 0;
  ctx->io_flag = 0;
  ctx->priority = 0;
  // Set before submitting, since the wait below ends as soon as `priv` is null.
  ctx->priv = ctx;
  ctx->callback_complete = ClearPriv<AioAppendChunkContext>;
  const int ret = AioAppendChunk(ctx);
  // A refused append gets no completion, so waiting would not end; the context is freed here and
  // `length` stays untouched.
  if (ret != 0) {
    delete ctx;
    return ret;
  }
  client_->PollUntil([ctx] { return ctx->priv == nullptr; });
  // Written for a failed append too, so the caller must check the result before using it.
  if (length != nullptr) *length = ctx->chunk_length;
  const int result = ctx->ret;
  delete ctx;
  return result;
}

}  // namespace zelbo::tolm::store::cc
