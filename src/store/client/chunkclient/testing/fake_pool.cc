/*
 * Implements Pool so that most operations only log a PoolCall or PoolEvent in the shared FakePools
 * and return a programmed result. Chunks and backends are the exception: AddChunk and GetPGBackend
 * build real objects, which FakePools owns until ClearChunk, the pool's destructor or Reset drops
 * them. Requests and answers pass through one of two helpers, and only Call consults the on_call
 * hook. Objects are taken out of the maps under the mutex but mostly destroyed after it is
 * released, since destructors and hooks may lock it again.
 */
#include "store/client/chunkclient/testing/fake_pool.h"

#include <cstdint>
#include <string>
#include <utility>

#include "chunk_distribution_map.pb.h"
#include "common/executor/local_timer.h"
#include "store/chunk_distribution/chunk_distribution_map.h"
#include "store/client/chunkclient/chunk/chunk.h"
#include "store/client/chunkclient/chunkclientimpl.h"
#include "store/client/chunkclient/libchunkclient.h"
#include "store/client/chunkclient/pool.h"
#include "store/client/common/chunkserverclient/chunk_server_client.h"
#include "tolm_log/tolm_log.h"

namespace zelbo::tolm::store::cc {

namespace {
// info_pool_id stays 0 for events other than kPoolInfo, so expected events must carry 0 there to
// compare equal.
void Record(test::PoolEvent::Kind kind, uint64_t pool_id, uint32_t info_pool_id = 0) {
  test::FakePools& f = test::FakePools::Get();
  std::lock_guard<std::mutex> l(f.mu);
  f.events.push_back({kind, pool_id, info_pool_id});
}

void CountChunk(bool made) {
  test::FakePools& f = test::FakePools::Get();
  std::lock_guard<std::mutex> l(f.mu);
  ++(made ? f.chunks_made : f.chunks_gone);
}
// Logs the call first, then answers with on_call if it is set and with result otherwise. The hook
// is copied and run without the lock, so it may use Calls() and finds its own call already there,
// or call back into a pool.
int Call(const char* op, uint64_t pool_id, uint64_t chunk_id, const void* req = nullptr, int32_t ret = 0,
         void* arg = nullptr) {
  test::FakePools& f = test::FakePools::Get();
  std::function<int(const test::PoolCall&)> hook;
  test::PoolCall call{op, pool_id, chunk_id, ret, req, arg, std::this_thread::get_id(), std::string()};
  {
    std::lock_guard<std::mutex> l(f.mu);
    f.calls.push_back(call);
    if (!f.on_call) return f.result;
    hook = f.on_call;
  }
  return hook(call);
}
// A synchronous operation with its other arguments, pointers by address.
int CallWith(const char* op, uint64_t pool_id, uint64_t chunk_id, std::string args) {
  // on_call is not consulted on this path: these operations return result even when a hook is set.
  test::FakePools& f = test::FakePools::Get();
  std::lock_guard<std::mutex> l(f.mu);
  f.calls.push_back({op, pool_id, chunk_id, 0, nullptr, nullptr, std::this_thread::get_id(), std::move(args)});
  return f.result;
}
// Gives the address in decimal, so a test can check which object was passed by formatting its own
// pointer the same way.
std::string Addr(const void* p) { return std::to_string(reinterpret_cast<uintptr_t>(p)); }
}  // namespace

namespace test {

FakePools& FakePools::Get() {
  static FakePools* f = new FakePools;
  return *f;
}

void FakePools::Reset() {
  // Declared outside the locked block so that the objects die after mu is released. A chunk
  // destructor such as CountedRepChunk's locks mu and would deadlock inside it.
  std::map<uint64_t, std::unique_ptr<Chunk>> gone;
  std::map<std::pair<uint64_t, uint32_t>, std::unique_ptr<PGBackend>> gone_backends;
  {
    std::lock_guard<std::mutex> l(mu);
    events.clear();
    chunks_made = 0;
    chunks_gone = 0;
    calls.clear();
    result = 0;
    on_call = nullptr;
    // Holds plain pointers only: chunks the test owns survive this, while those made by AddChunk
    // go through owned_chunks.
    chunks.clear();
    gone.swap(owned_chunks);
    gone_backends.swap(backends);
    backends_made = 0;
  }
  for (auto& [id, chunk] : gone) {
    // The timer was started with a raw pointer to the chunk, so it has to be cancelled before the
    // chunk is destroyed. Id 0 means no timer was set.
    if (chunk->timer_id() != 0) common::LocalTimer::GetInstance()->CancelTimer(chunk->timer_id());
  }
}

int RecordingChunk::AioAppendChunk(AioAppendChunkContext* ctx) {
  // The pool id is worked out from the chunk id, so the recording chunk needs no pool of its own.
  return Call("Chunk::AioAppendChunk", GetPoolId(ctx->chunk_id), ctx->chunk_id, ctx);
}
void RecordingChunk::HandleReplicaAppendReply(int32_t ret, ReplicaChunkIORequest* req) {
  // The reply has no return value, so whatever the hook or result gives is dropped here.
  Call("Chunk::HandleReplicaAppendReply", GetPoolId(req->chunk_id), req->chunk_id, req, ret);
}
void RecordingChunk::HandleAppendChunkResponse(int32_t ret, SingleChunkIORequest* req, void* arg) {
  Call("Chunk::HandleAppendChunkResponse", GetPoolId(req->chunk_id), req->chunk_id, req, ret, arg);
}

CountedRepChunk::CountedRepChunk() { CountChunk(true); }
CountedRepChunk::~CountedRepChunk() { CountChunk(false); }
CountedECChunk::CountedECChunk() { CountChunk(true); }
CountedECChunk::~CountedECChunk() { CountChunk(false); }

}  // namespace test

ChunkCore* Pool::core() const { return client_; }

Pool::Pool(uint64_t pool_id, ChunkClientImpl* client) : pool_id_(pool_id), client_(client) {
  Record(test::PoolEvent::kMade, pool_id_);
}

// Records kGone first, then drops what FakePools holds for this pool. Chunks are matched by their
// pool pointer and backends by pool id. Chunks that a test put only into the lookup map stay
// there.
Pool::~Pool() {
  Record(test::PoolEvent::kGone, pool_id_);
  std::vector<std::unique_ptr<Chunk>> gone;
  std::vector<std::unique_ptr<PGBackend>> gone_backends;
  test::FakePools& f = test::FakePools::Get();
  {
    std::lock_guard<std::mutex> l(f.mu);
    for (auto it = f.owned_chunks.begin(); it != f.owned_chunks.end();) {
      if (it->second->pool() != this) {
        ++it;
        continue;
      }
      f.chunks.erase(it->first);
      gone.push_back(std::move(it->second));
      // erase returns the next entry, so the iterator is advanced by hand only for entries that
      // are kept.
      it = f.owned_chunks.erase(it);
    }
    for (auto it = f.backends.begin(); it != f.backends.end();) {
      if (it->first.first != pool_id_) {
        ++it;
        continue;
      }
      gone_backends.push_back(std::move(it->second));
      it = f.backends.erase(it);
    }
  }
  for (auto& chunk : gone) {
    if (chunk->timer_id() != 0) common::LocalTimer::GetInstance()->CancelTimer(chunk->timer_id());
  }
}

int Pool::SetPoolInfo(const ::store::PoolInfo& info) {
  // Logs the pool's own id next to the one in the description, so a description handed to the
  // wrong pool shows up.
  Record(test::PoolEvent::kPoolInfo, pool_id_, info.pool_id());
  return 0;
}

void Pool::UpdatePGShards() { Record(test::PoolEvent::kUpdatePGShards, pool_id_); }

int Pool::AllocChunk(uint32_t count, std::vector<uint64_t>* chunk_ids) {
  // No chunk id exists yet, so the requested count takes the chunk_id place in the record.
  return CallWith("AllocChunk", pool_id_, count, Addr(chunk_ids));
}
int Pool::DeleteChunk(uint64_t chunk_id) { return Call("DeleteChunk", pool_id_, chunk_id); }
int Pool::SealChunk(uint64_t chunk_id, uint32_t length) {
  return CallWith("SealChunk", pool_id_, chunk_id, std::to_string(length));
}
int Pool::QueryChunk(uint64_t chunk_id, ChunkInfo* info) {
  return CallWith("QueryChunk", pool_id_, chunk_id, Addr(info));
}
int Pool::ReadChunk(uint64_t chunk_id, uint32_t offset, uint32_t length, bool meta_only, common::IOSlice* data,
                    common::IOSlice* meta) {
  // The text is offset, length, meta_only as 0 or 1, then the two addresses: offset 0, length 4096
  // and meta_only true begin "0,4096,1,".
  return CallWith("ReadChunk", pool_id_, chunk_id,
                  std::to_string(offset) + "," + std::to_string(length) + "," + std::to_string(meta_only) + "," +
                      Addr(data) + "," + Addr(meta));
}
int Pool::AppendChunk(uint64_t chunk_id, const common::IOSlice& data, const common::IOSlice& meta, uint32_t* length) {
  // Logs the addresses of the slices, not their bytes.
  return CallWith("AppendChunk", pool_id_, chunk_id, Addr(&data) + "," + Addr(&meta) + "," + Addr(length));
}
int Pool::SetChunkAttr(uint64_t chunk_id, std::map<std::string, std::string> attrs) {
  std::string text;
  // std::map iterates in key order, so the text does not depend on insertion order: b=2 and a=1
  // give "a=1;b=2;". An empty map gives empty text.
  for (const auto& [key, value] : attrs) text += key + "=" + value + ";";
  return CallWith("SetChunkAttr", pool_id_, chunk_id, text);
}
int Pool::ClearAllocatedChunk(uint64_t chunk_id) { return Call("ClearAllocatedChunk", pool_id_, chunk_id); }
void Pool::ClearChunk(uint64_t chunk_id) {
  // Logged before the lookup, so clearing an unknown chunk is recorded too.
  Call("ClearChunk", pool_id_, chunk_id);
  std::unique_ptr<Chunk> gone;
  {
    test::FakePools& f = test::FakePools::Get();
    std::lock_guard<std::mutex> l(f.mu);
    auto it = f.owned_chunks.find(chunk_id);
    // A chunk the test registered itself has no owned entry, so it also stops here and remains
    // visible to GetChunk.
    if (it == f.owned_chunks.end()) return;
    gone = std::move(it->second);
    f.owned_chunks.erase(it);
    f.chunks.erase(chunk_id);
  }
  if (gone->timer_id() != 0) common::LocalTimer::GetInstance()->CancelTimer(gone->timer_id());
}

// Builds a real chunk for each new id from the core's map, arms its idle timer and stores it in
// both maps. Returns 0 throughout; a programmed result or hook value does not stop a chunk from
// being made.
int Pool::AddChunk(const std::vector<uint64_t>& chunk_ids) {
  CDMAPInterface* map = client_->cdmap();
  // Without client options the idle time falls back to 86400000 ms, which is 24 hours.
  const uint64_t idle_ms = client_->options() != nullptr ? client_->options()->chunk_not_append_timeout : 86400000;
  for (uint64_t id : chunk_ids) {
    Call("AddChunk", pool_id_, id);
    {
      test::FakePools& f = test::FakePools::Get();
      std::lock_guard<std::mutex> l(f.mu);
      // Looks in chunks rather than owned_chunks, so a chunk registered by the test also keeps its
      // place. An id repeated in one call finds the chunk made the first time.
      if (f.chunks.count(id) != 0) {
        TLOG_WARN(chunkclient_logger, " chunk={} cached already, keep it", id);
        continue;
      }
    }
    std::vector<ProtectLevel>* levels = nullptr;
    const uint32_t pg_id = map->GetPGIdByChunkId(id);
    // PG id 0 counts as not found. It leaves n at 0 and levels null, which leads to a RepChunk
    // below.
    const uint32_t n = pg_id == 0 ? 0 : map->GetProtectInfoByPGId(pg_id, &levels);
    const uint64_t max_len = map->GetChunkSizeByPoolId(static_cast<uint8_t>(GetPoolID()));
    std::unique_ptr<Chunk> chunk;
    // n and levels are tested before the first level is read; when there is no protection info,
    // the replicated kind is chosen.
    if (n != 0 && levels != nullptr && (*levels)[0].protect_policy == 1) {
      const ProtectLevel& level = (*levels)[0];
      auto ec = std::make_unique<ECChunk>();
      ec->Init(this, id, max_len, (uint32_t{level.data_shard_cnt} + level.parity_shard_cnt) * level.stripe_unit_size);
      chunk = std::move(ec);
    } else {
      chunk = std::make_unique<RepChunk>();
      chunk->Init(this, id, max_len);
    }
    // Started only after Init, so the timer never refers to an unprepared chunk. The id is kept in
    // the chunk for whoever drops it to cancel.
    chunk->set_timer_id(common::LocalTimer::GetInstance()->StartTimer(idle_ms, chunk.get()));
    test::FakePools& f = test::FakePools::Get();
    std::lock_guard<std::mutex> l(f.mu);
    // The plain pointer is taken before the move on the next line, which leaves chunk null. Both
    // maps must gain and lose the entry together, or GetChunk would return a destroyed object.
    f.chunks[id] = chunk.get();
    f.owned_chunks[id] = std::move(chunk);
  }
  return 0;
}

// A pure lookup: it creates nothing, records nothing and gives null for a PG with no backend yet.
PGBackend* Pool::GetPGBackend(uint32_t pg_id) {
  test::FakePools& f = test::FakePools::Get();
  std::lock_guard<std::mutex> l(f.mu);
  auto it = f.backends.find({pool_id_, pg_id});
  return it == f.backends.end() ? nullptr : it->second.get();
}

PGBackend* Pool::GetPGBackend(uint32_t pg_id, std::vector<ProtectLevel>* levels, uint32_t level_cnt) {
  // An existing backend is returned whatever levels holds, so null levels matter only for the
  // first request. The lookup locks mu itself, hence it runs before the lock below.
  if (PGBackend* b = GetPGBackend(pg_id)) return b;
  if (levels == nullptr || level_cnt == 0) return nullptr;
  PGBackend* b = PGBackend::Create(this, (*levels)[level_cnt - 1]);
  if (b == nullptr) return nullptr;
  // Done before the backend enters the map, so a lookup cannot find one whose shard info was never
  // filled in.
  b->UpdateActiveShardInfo(pg_id);
  test::FakePools& f = test::FakePools::Get();
  std::lock_guard<std::mutex> l(f.mu);
  ++f.backends_made;
  f.backends[{pool_id_, pg_id}].reset(b);
  return b;
}
// Takes ownership of backend and destroys the one it replaces, so pointers obtained earlier for
// that PG become invalid. backends_made is unchanged, as it counts only those built by
// GetPGBackend.
void Pool::SetPGBackendForTest(uint32_t pg_id, PGBackend* backend) {
  test::FakePools& f = test::FakePools::Get();
  std::lock_guard<std::mutex> l(f.mu);
  f.backends[{pool_id_, pg_id}].reset(backend);
}
uint32_t Pool::GetStripeWidth(uint32_t pg_id) {
  // The PG id sits in the chunk_id place of the record. The value from Call is ignored, so neither
  // result nor on_call changes the answer.
  Call("GetStripeWidth", pool_id_, pg_id);
  return 3;
}
// Lookups are not logged. The pointer stays owned by FakePools or the test, and is valid for an
// AddChunk chunk only until it is cleared.
Chunk* Pool::GetChunk(uint64_t chunk_id) {
  test::FakePools& f = test::FakePools::Get();
  std::lock_guard<std::mutex> l(f.mu);
  auto it = f.chunks.find(chunk_id);
  return it == f.chunks.end() ? nullptr : it->second;
}
// There is no chunk id before allocation, so 0 is recorded; tests identify the call by its
// context.
int Pool::AioAllocChunk(AioAllocChunkContext* ctx) { return Call("AioAllocChunk", pool_id_, 0, ctx); }
int Pool::AioDeleteChunk(AioDeleteChunkContext* ctx) { return Call("AioDeleteChunk", pool_id_, ctx->chunk_id, ctx); }
int Pool::AioSealChunk(AioSealChunkContext* ctx) { return Call("AioSealChunk", pool_id_, ctx->chunk_id, ctx); }
int Pool::AioQueryChunk(AioQueryChunkContext* ctx) { return Call("AioQueryChunk", pool_id_, ctx->chunk_id, ctx); }
int Pool::AioReadChunk(AioReadChunkContext* ctx) { return Call("AioReadChunk", pool_id_, ctx->chunk_id, ctx); }
int Pool::AioAppendChunk(AioAppendChunkContext* ctx) { return Call("AioAppendChunk", pool_id_, ctx->chunk_id, ctx); }
int Pool::AioSparseReadChunk(AioSparseReadChunkContext* ctx) {
  return Call("AioSparseReadChunk", pool_id_, ctx->chunk_id, ctx);
}
void Pool::HandleReadChunkResponse(int32_t ret, SingleChunkIORequest* req, void* arg) {
  Call("HandleReadChunkResponse", pool_id_, req->chunk_id, req, ret, arg);
}
void Pool::HandleSparseReadChunkResponse(int32_t ret, SparseChunkIORequest* req, void* arg) {
  Call("HandleSparseReadChunkResponse", pool_id_, req->chunk_id, req, ret, arg);
}
void Pool::HandleReadReplicaChunkResponse(int32_t ret, SingleChunkIORequest* req, AioReadChunkContext* ctx) {
  Call("HandleReadReplicaChunkResponse", pool_id_, req->chunk_id, req, ret, ctx);
}
void Pool::HandleReadECChunkResponse(int32_t ret, SingleChunkIORequest* req, AioReadChunkContext* ctx) {
  Call("HandleReadECChunkResponse", pool_id_, req->chunk_id, req, ret, ctx);
}
void Pool::RetryReadReplica(ChunkGroupIORequest* /*group*/, AioReadChunkContext* ctx) {
  Call("RetryReadReplica", pool_id_, ctx->chunk_id, ctx);
}
int Pool::RetryReadEC(AioReadChunkContext* ctx, uint16_t stage) {
  // The stage travels in the record's ret field: a retry with stage 2 appears as ret == 2.
  return Call("RetryReadEC", pool_id_, ctx->chunk_id, ctx, stage);
}
int Pool::CheckSparseReadContext(AioSparseReadChunkContext* ctx) {
  return Call("CheckSparseReadContext", pool_id_, ctx->chunk_id, ctx);
}
void Pool::HandleSparseReadReplicaChunkResponse(int32_t ret, SparseChunkIORequest* req,
                                                AioSparseReadChunkContext* ctx) {
  Call("HandleSparseReadReplicaChunkResponse", pool_id_, req->chunk_id, req, ret, ctx);
}
void Pool::HandleSparseReadECChunkResponse(int32_t ret, SparseChunkIORequest* req, AioSparseReadChunkContext* ctx) {
  Call("HandleSparseReadECChunkResponse", pool_id_, req->chunk_id, req, ret, ctx);
}
int Pool::RetrySparseReadReplica(RepChunkGroupSparseIORequest* /*group*/, AioSparseReadChunkContext* ctx) {
  return Call("RetrySparseReadReplica", pool_id_, ctx->chunk_id, ctx);
}
int Pool::RetrySparseReadEC(AioSparseReadChunkContext* ctx, uint16_t stage) {
  return Call("RetrySparseReadEC", pool_id_, ctx->chunk_id, ctx, stage);
}
void Pool::HandleQueryChunkResponse(int32_t ret, SingleChunkQueryRequest* req, void* arg) {
  Call("HandleQueryChunkResponse", pool_id_, req->chunk_id, req, ret, arg);
}
void Pool::HandleDeleteChunkResponse(int32_t ret, SingleChunkDeleteRequest* req, void* arg) {
  Call("HandleDeleteChunkResponse", pool_id_, req->chunk_id, req, ret, arg);
}
int Pool::HandleAllocChunkResponse(int32_t ret, ::store::ChunkAllocResponse* rsp, AioAllocChunkContext* ctx) {
  // The response is gone before the call is logged, so a hook sees only ctx and ret. Deleting a
  // null response does nothing.
  delete rsp;  // the pool's from here on
  return Call("HandleAllocChunkResponse", pool_id_, 0, ctx, ret);
}
void Pool::HandleSealChunkResponse(int32_t ret, SingleChunkSealRequest* req, void* arg) {
  Call("HandleSealChunkResponse", pool_id_, req->chunk_id, req, ret, arg);
}
// The seal's own steps: the fake never schedules a retry.
uint64_t Pool::SealTxnTimeoutMs() const { return 0; }
// These seal steps leave no entry in calls, so a test cannot observe them there.
void Pool::FailSealRetries(int /*code*/) {}
void Pool::StartSealRetry(AioSealChunkContext* /*ctx*/, ChunkGroupSealRequest* /*group*/, uint32_t /*index*/,
                          uint64_t /*delay_ms*/) {}
void Pool::CompleteSeal(ChunkGroupSealRequest* /*group*/, AioSealChunkContext* /*ctx*/) {}

}  // namespace zelbo::tolm::store::cc
